// Noise floor of a captured signal in dB, tracked from the peaks of its
// 10 ms frames.
#ifndef APM_AUDIO_PROCESSING_AGC_NOISE_FLOOR_H_
#define APM_AUDIO_PROCESSING_AGC_NOISE_FLOOR_H_

#include <stdint.h>

#include "apm/audio_processing/common/noise_level.h"
#include "apm/audio_processing/common/signal_helpers.h"

namespace webrtc {

struct NoiseFloor {
  int32_t channels;            // 1 or 2, set by the owner
  int32_t rate;                // set by the owner
  int32_t noise_up_threshold;  // peaks per collection, set by the owner
  float boost_threshold_db;    // speech guard, (-60, -35)
  Envelope env;
  float noise_db;
  int32_t count;
  float peaks[kNoiseUpThresholdMax];
};

}  // namespace webrtc

// Sets the guard to -56 dB and configures the envelope meter; the fields
// above it must be filled in. Invalid settings stop the process.
void NoiseFloor_Configure(webrtc::NoiseFloor* nf);
void NoiseFloor_Reset(webrtc::NoiseFloor* nf);

// One frame of `n` samples (interleaved when stereo); returns 1 when the
// estimate was set by this frame.
int GetNoiseLevel_proc(webrtc::NoiseFloor* nf, const int16_t* samples, int n);

#endif  // APM_AUDIO_PROCESSING_AGC_NOISE_FLOOR_H_
