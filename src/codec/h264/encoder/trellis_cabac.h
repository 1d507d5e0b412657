// CABAC trellis quantisation: the levels of a luma 4x4 or 8x8 block are
// chosen to minimise weighted squared reconstruction error plus lambda2
// times the CABAC bits they cost in the slice's current context states.
//
// Costs are in 1/256 bit and read converted states, (63 - pStateIdx) x 2 +
// valMPS (an encoder state XOR 0x7E). The kernels' cost model, which the
// tests' brute-force search repeats:
// - a coefficient c with level a reconstructs as r = (u a + 128) >> 8 (u
//   its dequantiser multiplier), compared at (r + 8) & ~15 with the sign of
//   c; its distortion is d^2 x w, w 800 for 4x4 and 256 for 8x8 blocks;
// - significance and last flags cost from fixed states (one per context);
// - levels are coded from the last one down through the
//   coeff_abs_level_minus1 contexts, whose states move bin by bin;
// - a choice costs 16 x distortion + lambda2 x bits; the candidates of a
//   coefficient are 0, |q| - 1 and |q| for its plain quantised level q.
// The search is exact for this model: partial choices that leave the same
// future (level-context node and the states of the contexts still to be
// used) are merged, nothing else.
#ifndef CODEC_H264_ENCODER_TRELLIS_CABAC_H_
#define CODEC_H264_ENCODER_TRELLIS_CABAC_H_

#include <cstdint>

#include "codec/h264/encoder/kernel_tables.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

struct SWelsFuncPtrList;

// The tables built once for all encoders (thread-safe, idempotent).
void InitTrellisCabacTables();
// PREFIXBITS / PREFIXSTATE: prefix length k = 0..14, converted state s.
uint16_t TrellisPrefixBits(int32_t k, int32_t s);
uint8_t TrellisPrefixState(int32_t k, int32_t s);
// Cost of `bin` in converted state s, and the state after it.
inline uint16_t TrellisBinCost(int32_t s, int32_t bin);
uint8_t TrellisNextState(int32_t s, int32_t bin);
inline uint8_t TrellisConvertState(uint8_t encoder_state) {
  return encoder_state ^ 0x7E;
}

// The kernel of slots 161 (n 16) and 162 (n 64). `orig` holds the
// unquantised coefficients and `out` receives the chosen levels, both at
// coefficient positions; `scanned` the plain levels in scan order and
// `zigzag` the scan. Level states: eight converted states packed little
// end first, then states 8 and 9. Returns non-zero when a level remains.
// `best_cost` (may be null) receives the minimum of the cost model.
using PTrellisFunc = int32_t (*)(const int32_t* dequant,
                                 const uint8_t* zigzag,
                                 int32_t lambda2,
                                 int32_t last,
                                 const int16_t* orig,
                                 const int16_t* scanned,
                                 int16_t* out,
                                 const uint8_t* sig_states,
                                 const uint8_t* last_states,
                                 uint64_t level_states,
                                 uint16_t level_states89,
                                 int32_t flag);
int32_t TrellisCabac4x4(const int32_t* dequant,
                        const uint8_t* zigzag,
                        int32_t lambda2,
                        int32_t last,
                        const int16_t* orig,
                        const int16_t* scanned,
                        int16_t* out,
                        const uint8_t* sig_states,
                        const uint8_t* last_states,
                        uint64_t level_states,
                        uint16_t level_states89,
                        int32_t flag);
int32_t TrellisCabac8x8(const int32_t* dequant,
                        const uint8_t* zigzag,
                        int32_t lambda2,
                        int32_t last,
                        const int16_t* orig,
                        const int16_t* scanned,
                        int16_t* out,
                        const uint8_t* sig_states,
                        const uint8_t* last_states,
                        uint64_t level_states,
                        uint16_t level_states89,
                        int32_t flag);
// Both sizes, with the minimum cost reported.
int32_t TrellisCabacSearch(int32_t n,
                           const int32_t* dequant,
                           const uint8_t* zigzag,
                           int32_t lambda2,
                           int32_t last,
                           const int16_t* orig,
                           const int16_t* scanned,
                           int16_t* out,
                           const uint8_t* sig_states,
                           const uint8_t* last_states,
                           const uint8_t* level_states10,
                           uint64_t* best_cost);

// Significance and last-flag context increments of 8x8 scan positions
// (frame coding).
extern const uint8_t kSig8x8CtxInc[63];
extern const uint8_t kLast8x8CtxInc[63];

// Block of a single first level: chooses |q| - 1 or |q| (slot 165).
int32_t TrellisDcShortcut(int32_t coef,
                          int32_t level,
                          int32_t dequant,
                          int32_t weight,
                          int32_t lambda2,
                          const uint8_t* level_states,
                          int32_t sig_cost);

// The entry: quantises `coef` (in place) with the table's quantisers, then
// lets the trellis choose. `cabac_states` are the slice's 481 encoder
// states; category 2 (4x4, mf/ff 8-entry rows) or 5 (8x8, 64-entry rows);
// n 16 or 64. Returns non-zero when a level remains.
int32_t QuantTrellisCabac(const SWelsFuncPtrList* table,
                          const uint8_t* cabac_states,
                          int16_t* coef,
                          const int16_t* mf,
                          const int16_t* ff,
                          const int32_t* dequant,
                          const uint8_t* zigzag,
                          int32_t category,
                          int32_t lambda2,
                          int32_t n);

inline uint16_t TrellisBinCost(int32_t s, int32_t bin) {
  return kTrellisBinCost[s ^ bin];
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_TRELLIS_CABAC_H_
