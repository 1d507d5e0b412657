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
#include <cstdlib>

#include "codec/h264/encoder/cabac_engine.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

inline constexpr int32_t kCtxTransformSkipFlag = 460;
inline constexpr int32_t kCtxTransformSkipSign = 461;
inline constexpr int32_t kCtxTransformSkipSig = 462;  // 462..464
inline constexpr int32_t kCtxTransformSkipGt1 = 465;
inline constexpr int32_t kCtxTransformSkipLevel = 466;  // 466..478
// Level bins after the greater-than-one bin that have contexts; larger
// levels go on in a second-order Exp-Golomb suffix.
inline constexpr int32_t kTransformSkipLevelBins = 13;

// The sixteen values of a block as coded: the 4x4 residual (raster order)
// rotated by 180 degrees and taken in the transform-skip scan.
void TransformSkipOrder(const int32_t raster[16], int32_t coded[16]);
// Back to raster order.
void TransformSkipRaster(const int32_t coded[16], int32_t raster[16]);

// The two earlier positions whose significance selects the context of
// position p (1..15): its left and upper neighbours in the coded order.
void TransformSkipSigPair(int32_t p, int32_t* a, int32_t* b);

// The bins of a transform-skip block after its coded_block_flag and
// transform-skip flag: the significance of every position, then the
// levels with their signs from the last non-zero value back. `sink` takes
// Decision(ctx, bin) and ExpGolombBypass(k, value), so the engine and the
// macroblock writer (with its tracer) share one description. At least one
// value must be non-zero.
template <class Sink>
void WriteTransformSkipBins(Sink& sink, const int32_t coded[16]) {
  int32_t last = -1;
  for (int32_t i = 0; i < 16; ++i)
    if (coded[i] != 0)
      last = i;
  bool any = false;
  for (int32_t p = 0; p < 16; ++p) {
    const bool sig = coded[p] != 0;
    // A last position reached with nothing before it must be the one.
    if (p == 15 && !any)
      break;
    int32_t g = 1;
    if (p > 0) {
      int32_t a, b;
      TransformSkipSigPair(p, &a, &b);
      g = (coded[a] != 0) + (coded[b] != 0);
    }
    sink.Decision(kCtxTransformSkipSig + g, sig);
    any |= sig;
  }
  for (int32_t p = last; p >= 0; --p) {
    const int32_t v = coded[p];
    if (v == 0)
      continue;
    const uint32_t a = static_cast<uint32_t>(std::abs(static_cast<int64_t>(v)));
    sink.Decision(kCtxTransformSkipGt1, a > 1);
    if (a > 1) {
      const uint32_t rest = a - 2;
      for (uint32_t k = 0; k < rest && k < kTransformSkipLevelBins; ++k)
        sink.Decision(kCtxTransformSkipLevel + static_cast<int32_t>(k), 1);
      if (rest < kTransformSkipLevelBins)
        sink.Decision(kCtxTransformSkipLevel + static_cast<int32_t>(rest), 0);
      else
        sink.ExpGolombBypass(2, a - 15);
    }
    sink.Decision(kCtxTransformSkipSign, v < 0);
  }
}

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
