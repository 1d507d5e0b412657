// Method 9 of the video processing: how costly a camera picture is to
// code, the figure rate control's QP models scale by. Designed as sums of
// absolute differences so that the three modes share one unit: against
// the reference at the zero vector for P pictures (the residual motion
// leaves to code), against each macroblock's own mean for I pictures (the
// texture intra prediction leaves to code).
#ifndef CODEC_H264_ENCODER_COMPLEXITY_ANALYSIS_H_
#define CODEC_H264_ENCODER_COMPLEXITY_ANALYSIS_H_

#include <cstdint>

#include "codec/h264/encoder/video_processing.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsCommon {
class CWelsThreadPool;
}

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

enum EComplexityMode : int32_t {
  kComplexityFrameSad = 0,      // one total, needs the reference
  kComplexityGomSad = -1,       // per group of macroblocks, needs it too
  kComplexityGomVariance = -2,  // per group, the picture alone
  kComplexityNone = 1,          // nothing is analysed
};

struct SComplexityAnalysis {
  int32_t iMode;
  // GOM modes: macroblocks (raster, over the rectangle rounded up to whole
  // macroblocks) per group, and one sum per group (groups past
  // iGomCount add into the last).
  int32_t iMbsPerGom;
  int32_t* pGomComplexity;
  int32_t iGomCount;
  int64_t iFrameComplexity;  // out: the sum over the picture
  // Optional: the four 8x8 SADs of each macroblock against `ref` (as the
  // statistics pass measures them), which the SAD modes then add up
  // instead of measuring the picture again.
  const int32_t* pSad8x8;
};

// kVpOk, or kVpInvalidArg (a missing picture or reference the mode needs,
// or a GOM mode without its buffer). Macroblocks reaching past the
// rectangle count only their samples inside it; the I-picture mean is the
// rounded mean of those samples.
// With a pool the macroblocks are measured in row bands on it.
int32_t ComplexityAnalysisI420(const SPixMap* cur,
                               const SPixMap* ref,
                               SComplexityAnalysis* analysis,
                               WelsCommon::CWelsThreadPool* pool = nullptr);

// The analysis rate control asks for: the frame SAD on P pictures in the
// quality mode, GOM SADs on P and GOM variances on I pictures in the
// bitrate and timestamp modes, nothing otherwise.
int32_t RcComplexityMode(int32_t rc_mode, bool intra);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_COMPLEXITY_ANALYSIS_H_
