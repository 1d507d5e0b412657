// Method 8 of the video processing: adaptive quantisation. Per macroblock
// a delta QP that moves bits from busy texture, where coding noise hides,
// to flat areas, where it shows; and, with the MB-tree switch, an offset
// that spends more on macroblocks later frames will keep predicting from.
//
// Our design (the figures rate control reads are floats per macroblock):
// - texture: e = log2(variance + tuning), the variance per sample over the
//   macroblock's 16x16 luma and its two 8x8 chroma blocks (each block
//   around its own mean, a chroma sample weighing half a luma sample; luma
//   alone when the map has no chroma planes): the QP quantises all three,
//   and colour detail hides coding noise as luma detail does. The delta is
//   strength / 2 x (e - mean e), clipped to +-kAqMaxDelta. The tuning (16:
//   a +-4 wobble) keeps sensor noise in flat areas from counting as
//   texture and bounds how far a flat block is lowered.
// - motion texture (what the fixed-QP mode adds): log2 of (the luma
//   variance's square root plus the mean absolute difference against the
//   previous source) squared plus tuning, so fast-moving detail, which the
//   eye follows less, is coarsened a little more. Without a previous
//   picture it is the luma texture's delta.
// - MB-tree: f = 1 - min(inter / intra, 1) is the part of a macroblock a
//   next frame can predict (inter: mean absolute difference against the
//   previous source; intra: mean absolute deviation around the block's
//   mean, at least 1). A chain of frames each keeping f propagates
//   f / (1 - f) of the block forwards; the offset is
//   -strength / 2 x log2(1 + f / (1 - f)) = strength / 2 x log2(1 - f),
//   with 1 - f held at or above 1 / tuning (a chain of at most `tuning`
//   frames). Zero without a previous picture.
// Averages are taken over all macroblocks; rate control subtracts them
// from the picture QP so the picture's mean QP stays its own.
#ifndef CODEC_H264_ENCODER_ADAPTIVE_QUANT_H_
#define CODEC_H264_ENCODER_ADAPTIVE_QUANT_H_

#include <cstdint>

#include "codec/h264/encoder/video_processing.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsCommon {
class CWelsThreadPool;
}

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

constexpr float kAqMaxDelta = 8.0f;
// Screen content's strength: text and flat areas side by side; a strong
// shift would blur the glyphs.
constexpr float kAqScreenStrength = 0.2f;

struct SAdaptiveQuantAnalysis {
  float fStrength;  // the parameters' fAqStrength for camera content
  int32_t iTuning;  // below 1 counts as 1
  bool bMbTree;
  // Out, one float per macroblock (raster over the rectangle rounded up to
  // whole macroblocks); pMbtreeQp may be null without the MB-tree switch,
  // pMotionTextureIndexToDeltaQp when its deltas are not wanted (the
  // motion against the previous picture is then measured only for the
  // MB-tree).
  float* pDeltaQp;
  float* pMotionTextureIndexToDeltaQp;
  float* pMbtreeQp;
  int32_t iMbCount;  // the arrays' length; must cover the picture
  float fAverDeltaQp;
  float fAverMbtreeOffset;
};

// kVpOk, or kVpInvalidArg (no picture, arrays too short, a previous picture
// of another size). `prev` may be null (the first frame, or after a size
// change). With a pool the macroblocks are measured in row bands on it;
// the figures are the same as on one thread.
int32_t AdaptiveQuantI420(const SPixMap* cur,
                          const SPixMap* prev,
                          SAdaptiveQuantAnalysis* aq,
                          WelsCommon::CWelsThreadPool* pool = nullptr);

// The same analysis in two steps, for a caller that measures the rows
// where it already reads them: AdaptiveQuantMeasureRows measures the
// macroblocks of rows r0..r1-1 into `energies` alone (three doubles for
// each macroblock of the picture; aq's arrays are not touched); rows may
// be measured on any thread, each once. When every row is,
// AdaptiveQuantFinish fills aq's arrays and means as AdaptiveQuantI420
// does, with the same settings in `aq`.
int32_t AdaptiveQuantMeasureRows(const SPixMap* cur,
                                 const SPixMap* prev,
                                 const SAdaptiveQuantAnalysis* aq,
                                 int32_t r0,
                                 int32_t r1,
                                 double* energies);
int32_t AdaptiveQuantFinish(const SPixMap* cur,
                            SAdaptiveQuantAnalysis* aq,
                            const double* energies);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_ADAPTIVE_QUANT_H_
