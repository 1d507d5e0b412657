// The residual kernels: forward transforms, quantisers, scans and
// coefficient statistics, dequantisers, inverse transforms with
// reconstruction. These portable routines are the reference; every SIMD
// kernel bound in their place returns exactly what they return.
//
// Layouts the callers rely on:
// - a 4x4 block is 16 coefficients in raster order; four blocks of an 8x8
//   area follow one another, top-left, top-right, bottom-left,
//   bottom-right; the sixteen luma blocks of a macroblock are in that
//   quadrant order too (kLuma4x4QuadrantOfRaster maps raster to it);
// - an 8x8 block is 64 coefficients column-major (index 8 x column + row);
// - a transform-skip block holds the residual reversed: (row, column) at
//   15 - (4 row + column).
#ifndef CODEC_H264_ENCODER_ENCODE_KERNELS_H_
#define CODEC_H264_ENCODER_ENCODE_KERNELS_H_

#include <cstdint>

#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

// Luma 4x4 block index in quadrant order for each raster position of the
// 4x4 grid of blocks.
inline constexpr uint8_t kLuma4x4QuadrantOfRaster[16] = {
    0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

// Offsets of the sixteen luma 4x4 blocks (quadrant order) and of the four
// 4x4 blocks of each chroma plane.
struct SBlockOffsets {
  int32_t iLuma[16];
  int32_t iChroma[2][4];
};
void FillBlockOffsets(SBlockOffsets* offsets,
                      int32_t luma_stride,
                      int32_t chroma_stride);

// The one-dimensional 8-point transforms of the 8x8 kernels (16-bit
// intermediates), for tests.
void ForwardTransform8(const int32_t* in, int32_t* out);
void InverseTransform8(const int32_t* in, int32_t* out);

// --- Forward ---
void ForwardTransformSkip4x4(int16_t* coef,
                             const uint8_t* src,
                             int32_t src_stride,
                             const uint8_t* pred,
                             int32_t pred_stride);
void Dct4x4(int16_t* coef,
            const uint8_t* src,
            int32_t src_stride,
            const uint8_t* pred,
            int32_t pred_stride);
void DctFour4x4(int16_t* coef,
                const uint8_t* src,
                int32_t src_stride,
                const uint8_t* pred,
                int32_t pred_stride);
// One 8x8 block, any strides (the building block of DctFour8x8).
void Dct8x8(int16_t* coef,
            const uint8_t* src,
            int32_t src_stride,
            const uint8_t* pred,
            int32_t pred_stride);
// Four 8x8 blocks of a 16x16 area: source at stride 16, prediction at 32.
void DctFour8x8(int16_t* coef, const uint8_t* src, const uint8_t* pred);
// The 4x4 Hadamard of 16 values in place, no scaling.
void Hadamard4x4InPlace(int16_t* v);

// --- Quantisation: level = sign(c) x (((|c| + f) x m) >> 16) ---
void Quant4x4(int16_t* coef, const int16_t* ff, const int16_t* mf);
void Quant4x4Flat(int16_t* coef, const int16_t* ff, const int16_t* mf);
void QuantFour4x4(int16_t* coef, const int16_t* ff, const int16_t* mf);
void QuantDc4x4(int16_t* coef, int16_t ff, int16_t mf);
void QuantFour4x4Max(int16_t* coef,
                     const int16_t* ff,
                     const int16_t* mf,
                     int16_t* max);
// Returns the largest level.
int16_t Quant4x4FlatMax(int16_t* coef, const int16_t* ff, const int16_t* mf);
// Multiplier row first; returns the OR of the 64 levels.
int32_t Quant8x8(int16_t* coef, const int16_t* mf, const int16_t* ff);
// The picture coder's quantiser of a 4x4 transform, raster positions:
// level = sign(c) x ((|c| x mf[i] + f) >> bits) in 32 bits, which a
// transform of 8-bit residuals (|c| <= 9180, mf < 2^14, f < 2^21) keeps
// clear of overflow.
void QuantLevels4x4(int32_t* levels,
                    const int16_t* coef,
                    const int16_t* mf,
                    int32_t f,
                    int32_t bits);
// The same over four blocks back to back (one multiplier row); bit k of
// the result is set when block k has a non-zero level.
uint32_t QuantLevelsFour4x4(int32_t* levels,
                            const int16_t* coef,
                            const int16_t* mf,
                            int32_t f,
                            int32_t bits);
// Chroma DC: reads and clears index 0 of the four blocks at 0, 16, 32, 48,
// writes the four quantised 2x2 Hadamard values (DC, horizontal, vertical,
// diagonal) to `dc` and `dc_copy`; returns how many are non-zero.
int32_t HadamardQuant2x2(int16_t* coef,
                         int16_t ff,
                         int16_t mf,
                         int16_t* dc,
                         int16_t* dc_copy);
bool ChromaDcHasNonZero(const int16_t* coef, int16_t ff, int16_t mf);
// The DCs of the sixteen luma blocks (quadrant order, every 16th of 256)
// through the 4x4 Hadamard, halved with rounding and saturated, in raster
// order of the block grid.
void HadamardLumaDc4x4(int16_t* luma_dc, const int16_t* coef);

// --- Scans and statistics ---
void ScanZigzag4x4(int16_t* out, const int16_t* in);
void ScanZigzag4x4Ac(int16_t* out, const int16_t* in);
// The same on 32-bit levels (the CABAC syntax's), all sixteen.
void ScanZigzag4x4Levels(int32_t* out, const int32_t* in);
#if defined(__SSE2__)
// By row shuffles (encode_kernels_x86.cc).
void ScanZigzag4x4LevelsSse2(int32_t* out, const int32_t* in);
#endif
void ScanTransformSkip4x4(int16_t* out, const int16_t* in);
void ScanZigzag8x8(int16_t* out, const int16_t* in);
inline constexpr uint8_t kZigzag4x4[16] = {0, 1,  4,  8,  5, 2,  3,  6,
                                           9, 12, 13, 10, 7, 11, 14, 15};
extern const uint8_t kZigzag8x8[64];  // column-major positions
int32_t CountNonZero16(const int16_t* v);
int32_t LastNonZero16(const int16_t* v);
int32_t LastNonZero15(const int16_t* v);
int32_t LastNonZero4(const int16_t* v);
int32_t LastNonZero64(const int16_t* v);
int32_t SingleCoefCost4x4(const int16_t* scanned);
int32_t SingleCoefCost8x8(const int16_t* scanned);

// --- Dequantisation ---
void Dequant4x4(int16_t* coef, const uint16_t* dq);
void Dequant4x4Flat(int16_t* coef, const uint16_t* dq);
void DequantFour4x4(int16_t* coef, const uint16_t* dq);
void Dequant8x8(int16_t* coef, const int32_t (*dq8)[64], int32_t qp);
// Inverse 4x4 Hadamard, then every value times `factor` (intra 16x16 luma
// DC above QP 11).
void DequantIHadamard4x4(int16_t* dc, uint16_t factor);
// Luma DC at QP 0..11, after Hadamard4x4InPlace.
void DequantLumaDcLowQp(int16_t* dc, int32_t qp);
// Chroma DC: levels in DC, horizontal, vertical, diagonal order in, block
// order out.
void DequantIHadamard2x2Dc(int16_t* dc, int32_t factor);

// --- Inverse transforms and reconstruction (clipped to 0..255) ---
void IdctAdd4x4(uint8_t* dst,
                int32_t dst_stride,
                const uint8_t* pred,
                int32_t pred_stride,
                int16_t* coef);
void IdctAddFour4x4(uint8_t* dst,
                    int32_t dst_stride,
                    const uint8_t* pred,
                    int32_t pred_stride,
                    int16_t* coef);
void ReconTransformSkip4x4(uint8_t* dst,
                           int32_t dst_stride,
                           const uint8_t* pred,
                           int32_t pred_stride,
                           int16_t* coef);
// Four 4x4 blocks of an 8x8 area (top left, top right, bottom left,
// bottom right) from their 32-bit levels, raster order per block: each
// coefficient is (level * scale[i]) << shift, saturated to 16 bits, then
// inverse-transformed and added to the prediction. With `dc`, coefficient
// 0 of block k is dc[k] as given (already scaled). A block whose
// coefficients are all zero is its prediction.
void ReconLevelsFour4x4(uint8_t* dst,
                        int32_t dst_stride,
                        const uint8_t* pred,
                        int32_t pred_stride,
                        const int32_t* levels,
                        const int32_t* scale,
                        int32_t shift,
                        const int32_t* dc);
// `dc`: one value per 4x4 block, raster order of the block grid.
void ReconLuma16x16DcOnly(uint8_t* dst,
                          int32_t dst_stride,
                          const uint8_t* pred,
                          int32_t pred_stride,
                          int16_t* dc);
// In place on a 32-byte-stride buffer that holds the prediction; the
// coefficients serve as scratch.
void IdctAdd8x8(uint8_t* rec, int16_t* coef);
void IdctAddFour8x8(uint8_t* rec, int16_t* coef);

using PIdctFunc =
    void (*)(uint8_t*, int32_t, const uint8_t*, int32_t, int16_t*);
using PCopyFunc = void (*)(uint8_t*, int32_t, const uint8_t*, int32_t);
using PIdct8x8Func = void (*)(uint8_t*, int16_t*);
using PReconLevelsFunc = void (*)(uint8_t*,
                                  int32_t,
                                  const uint8_t*,
                                  int32_t,
                                  const int32_t*,
                                  const int32_t*,
                                  int32_t,
                                  const int32_t*);
// Copies a 16x16 prediction into a 32-byte-stride buffer, runs `inverse`
// there, and copies the result to `dst`.
void WelsRecBlockThroughBuffer(uint8_t* dst,
                               int32_t dst_stride,
                               const uint8_t* pred,
                               int32_t pred_stride,
                               int16_t* coef,
                               PCopyFunc copy16x16,
                               PIdct8x8Func inverse);
// Calls an 8x8 reconstruction on the four quarters of a macroblock.
void ForEachBlock8x8OfMb(uint8_t* dst,
                         int32_t dst_stride,
                         const uint8_t* pred,
                         int32_t pred_stride,
                         int16_t* coef,
                         PIdctFunc kernel);

// --- Block copies and clearing ---
void Copy16x16(uint8_t* dst,
               int32_t dst_stride,
               const uint8_t* src,
               int32_t src_stride);
void Copy16x8(uint8_t* dst,
              int32_t dst_stride,
              const uint8_t* src,
              int32_t src_stride);
void Copy8x16(uint8_t* dst,
              int32_t dst_stride,
              const uint8_t* src,
              int32_t src_stride);
void Copy8x8(uint8_t* dst,
             int32_t dst_stride,
             const uint8_t* src,
             int32_t src_stride);
void Copy8x4(uint8_t* dst,
             int32_t dst_stride,
             const uint8_t* src,
             int32_t src_stride);
void Copy4x8(uint8_t* dst,
             int32_t dst_stride,
             const uint8_t* src,
             int32_t src_stride);
void Copy4x4(uint8_t* dst,
             int32_t dst_stride,
             const uint8_t* src,
             int32_t src_stride);
void ZeroBytes(void* dst, int32_t size);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_ENCODE_KERNELS_H_
