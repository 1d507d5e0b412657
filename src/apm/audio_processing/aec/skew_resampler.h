// Clock-skew compensation of the echo canceller's far end: a linear
// interpolator that stretches far-end frames by a relative skew, and an
// estimator that turns 400 raw per-frame skew reports of the sound card
// into one robust skew figure (least-squares slope of their running sum).
#ifndef APM_AUDIO_PROCESSING_AEC_SKEW_RESAMPLER_H_
#define APM_AUDIO_PROCESSING_AEC_SKEW_RESAMPLER_H_

#include <stddef.h>
#include <stdint.h>

namespace webrtc {

constexpr int kSkewFrameLength = 160;
constexpr int kSkewBufferSize = 640;
constexpr int kSkewEstimateFrames = 400;

struct SkewResampler {
  float buffer[kSkewBufferSize];  // 160 samples of history, then new input
  float position;                 // fractional read offset carried over
  int32_t device_rate;            // sound-card rate in Hz
  int32_t skew_data[kSkewEstimateFrames];
  int32_t skew_index;  // reports stored; 401 once the estimate is made
  float skew_estimate;
};

}  // namespace webrtc

// Allocates a record (not cleared; call SkewResampler_Init). Null when out
// of memory.
webrtc::SkewResampler* SkewResampler_Create();

// 0. Clears the buffer, position, reports, index and estimate.
int SkewResampler_Init(webrtc::SkewResampler* r, int device_rate);
void SkewResampler_Free(webrtc::SkewResampler* r);  // null allowed

// Resamples `count` samples (at most 160) by the factor 1 + skew into
// `out`, which needs room for count / (1 + skew) + 2 samples; the number
// written goes to `out_count`. Output runs one sample behind the input.
void SkewResampler_ResampleLinear(webrtc::SkewResampler* r,
                                  const float* in,
                                  size_t count,
                                  float* out,
                                  size_t* out_count,
                                  float skew);

// Feeds one raw skew report. While collecting (the first 400 reports)
// returns 0 and leaves `skew` alone; the 401st call makes the estimate and
// returns -1 (estimate 0) when no usable report was seen; later calls
// return the stored estimate.
int SkewResampler_GetSkew(webrtc::SkewResampler* r, int raw_skew, float* skew);

#endif  // APM_AUDIO_PROCESSING_AEC_SKEW_RESAMPLER_H_
