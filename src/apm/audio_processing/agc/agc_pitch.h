// Voiced-speech detector for the gain control: every 10 ms at 16 kHz it
// reports the pitch period in milliseconds, 0 when the frame is unvoiced.
// Built from the SILK coder's voice activity detector, LPC residual front end
// and pitch analysis, searched over two 5 ms sub-frames.
#ifndef APM_AUDIO_PROCESSING_AGC_AGC_PITCH_H_
#define APM_AUDIO_PROCESSING_AGC_AGC_PITCH_H_

#include <stdint.h>

#include "apm/audio_processing/agc/silk_vad.h"

namespace webrtc {

constexpr int kPitchFrame = 160;
constexpr int kPitchHistory = 960;
constexpr int32_t kAgcPitchReady = 0x50544348;

struct AgcPitch {
  int32_t frame_length;  // 160
  int32_t fs_khz;        // 16
  int32_t initialized;   // kAgcPitchReady once set up
  float history[kPitchHistory];
  int32_t prev_unvoiced;  // result of the last search: 0 voiced, 1 unvoiced
  int32_t lags[2];        // per 5 ms sub-frame, samples; 0 when unvoiced
  int16_t lag_index;
  int32_t contour_index;
  float ltp_corr;  // normalised correlation, carried between calls
  SilkVad vad;
  double last_threshold;  // the voicing threshold of the last call
};

}  // namespace webrtc

// Sets the detector up once; a second call leaves the state alone.
void AgcPitch_Init(webrtc::AgcPitch* p);

// 160 samples at 16 kHz; returns the first lag / 16 (ms), 0 when unvoiced.
float AgcPitch_Analyze(webrtc::AgcPitch* p, const int16_t* frame);

// The voicing threshold for the given previous result and VAD outputs.
double AgcPitch_Threshold(int prev_unvoiced,
                          int speech_activity_q8,
                          int input_tilt_q15);

#endif  // APM_AUDIO_PROCESSING_AGC_AGC_PITCH_H_
