// Sample-cost routines of the function table (entries 24-79): sums of
// squared and absolute differences, the 4x4 Hadamard cost (SATD) and its
// 8x8 form, and the multi-position SADs of the motion search. Portable
// routines only; entries 74-78, the three-mode intra costs, have none and
// stay empty, so their callers try each mode in turn.
#ifndef CODEC_H264_ENCODER_SAMPLE_COSTS_H_
#define CODEC_H264_ENCODER_SAMPLE_COSTS_H_

#include <cstdint>

#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

using PSampleCostFunc = int32_t (*)(const uint8_t* a,
                                    int32_t a_stride,
                                    const uint8_t* b,
                                    int32_t b_stride);
// Several 4x4 results, raster order of the 4x4 blocks.
using PSampleCostsFunc = void (*)(const uint8_t* a,
                                  int32_t a_stride,
                                  const uint8_t* b,
                                  int32_t b_stride,
                                  int32_t* out);
// SAD at the four positions one sample above, below, left and right of
// `ref` (results in that order).
using PSadCross4Func = void (*)(const uint8_t* src,
                                int32_t src_stride,
                                const uint8_t* ref,
                                int32_t ref_stride,
                                int32_t* out);
// SAD of `src` (16-byte lines) against three or four candidate positions.
using PSadMultiFunc = void (*)(const uint8_t* src,
                               const uint8_t* const* refs,
                               int32_t ref_stride,
                               int32_t* out);
// The 4x4 SATD of `src` against each of nine contiguous predictions.
using PSatd4x4NineFunc = void (*)(const uint8_t* src,
                                  int32_t src_stride,
                                  const uint8_t pred[9][16],
                                  int32_t* out);
// Three-mode intra costs: no portable routine exists.
using PIntraThreeModeFunc = int32_t (*)(uint8_t* dec,
                                        int32_t dec_stride,
                                        uint8_t* enc,
                                        int32_t enc_stride,
                                        uint8_t* dst,
                                        int32_t* best_mode,
                                        int32_t lambda);

// Block sizes of the per-size sets, in table order.
enum : int32_t {
  BLOCK_16x16,
  BLOCK_16x8,
  BLOCK_8x16,
  BLOCK_8x8,
  BLOCK_4x4,
  BLOCK_8x4,
  BLOCK_4x8,
  BLOCK_SIZE_ALL
};
inline constexpr int32_t kBlockWidth[BLOCK_SIZE_ALL] = {16, 16, 8, 8, 4, 8, 4};
inline constexpr int32_t kBlockHeight[BLOCK_SIZE_ALL] = {16, 8, 16, 8, 4, 4, 8};

int32_t Ssd4x4(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs);
void Ssd16x16Four4x4(const uint8_t* a,
                     int32_t as,
                     const uint8_t* b,
                     int32_t bs,
                     int32_t* out);  // sixteen results
void Ssd8x8Four4x4(const uint8_t* a,
                   int32_t as,
                   const uint8_t* b,
                   int32_t bs,
                   int32_t* out);
void Ssd8x4Two4x4(const uint8_t* a,
                  int32_t as,
                  const uint8_t* b,
                  int32_t bs,
                  int32_t* out);
void Ssd4x8Two4x4(const uint8_t* a,
                  int32_t as,
                  const uint8_t* b,
                  int32_t bs,
                  int32_t* out);
// SAD and SATD by block size.
extern const PSampleCostFunc kSadFuncs[BLOCK_SIZE_ALL];
extern const PSampleCostFunc kSatdFuncs[BLOCK_SIZE_ALL];
extern const PSadCross4Func kSadCross4Funcs[BLOCK_SIZE_ALL];
extern const PSadMultiFunc kSad3Funcs[BLOCK_SIZE_ALL];
extern const PSadMultiFunc kSad4Funcs[BLOCK_SIZE_ALL];
// 16x16 cost from four 8x8 Hadamard transforms: (sum + 2) >> 2.
int32_t Satd8x8Transform16x16(const uint8_t* a,
                              int32_t as,
                              const uint8_t* b,
                              int32_t bs);
// The 4x4 SATD against each of nine predictions (nine results).
void Satd4x4Nine(const uint8_t* src,
                 int32_t src_stride,
                 const uint8_t pred[9][16],
                 int32_t* out);
// SAD of each 8x8 block of a 16x16 block (four results).
void Sad16x16Four8x8(const uint8_t* a,
                     int32_t as,
                     const uint8_t* b,
                     int32_t bs,
                     int32_t* out);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_SAMPLE_COSTS_H_
