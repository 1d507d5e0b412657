// Syntax of the screen tools beyond H.264: luma 4x4 blocks coded with
// transform skip (the quantised spatial residual in CABAC contexts 460 to
// 478) and block-copy vectors, whose differences are coded in whole
// samples. Streams carrying them need a decoder that knows them; our own
// reader in the tests is that decoder.
//
//   int32_t coded[16];
//   TransformSkipOrder(residual_raster, coded);
//   WriteTransformSkipBlockCabac(&engine, cbf_ctx, true, coded);
#ifndef CODEC_H264_ENCODER_SCREEN_SYNTAX_H_
#define CODEC_H264_ENCODER_SCREEN_SYNTAX_H_

#include <cstdint>

#include "codec/h264/encoder/cabac_engine.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

inline constexpr int32_t kCtxTransformSkipFlag = 460;
inline constexpr int32_t kCtxTransformSkipSign = 461;
inline constexpr int32_t kCtxTransformSkipSig = 462;  // 462..464
inline constexpr int32_t kCtxTransformSkipGt1 = 465;
inline constexpr int32_t kCtxTransformSkipLevel = 466;  // 466..478

// The sixteen values of a block as coded: the 4x4 residual (raster order)
// rotated by 180 degrees and taken in the transform-skip scan.
void TransformSkipOrder(const int32_t raster[16], int32_t coded[16]);
// Back to raster order.
void TransformSkipRaster(const int32_t coded[16], int32_t raster[16]);

// The two earlier positions whose significance selects the context of
// position p (1..15): its left and upper neighbours in the coded order.
void TransformSkipSigPair(int32_t p, int32_t* a, int32_t* b);

// One luma 4x4 block in the transform-skip coding: coded_block_flag at
// `cbf_ctx`, then (when `flag_coded`, that is with block copy on) the
// transform-skip flag, the significance of every position, and the levels
// with their signs from the last non-zero value back. Returns the count of
// non-zero values.
int32_t WriteTransformSkipBlockCabac(CabacEngine* cabac,
                                     int32_t cbf_ctx,
                                     bool flag_coded,
                                     const int32_t coded[16]);

// A block-copy vector difference is coded in whole samples. A predictor
// that is not whole-sample leaves a remainder the decoder never sees, so
// the vector the encoder predicts and reconstructs from is the one the
// decoder rebuilds: pred + 4 * ((v - pred) >> 2).
struct BlockCopyMvd {
  int32_t iCodedX = 0, iCodedY = 0;  // whole samples, as written
  int32_t iMvX = 0, iMvY = 0;        // quarter samples, as rebuilt
};
BlockCopyMvd BlockCopyVector(int32_t mvx,
                             int32_t mvy,
                             int32_t pmx,
                             int32_t pmy);
// Whether the vector survives its coding unchanged.
bool BlockCopyVectorExact(int32_t mvx, int32_t mvy, int32_t pmx, int32_t pmy);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_SCREEN_SYNTAX_H_
