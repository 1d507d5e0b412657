// Voiced-speech detector for the gain control: every 10 ms at 16 kHz it
// reports the pitch period in milliseconds, 0 when the frame is unvoiced.
#ifndef APM_AUDIO_PROCESSING_AGC_PITCH_H_
#define APM_AUDIO_PROCESSING_AGC_PITCH_H_

#include <stdint.h>

constexpr int kPitchFrame = 160;
constexpr int kPitchHistory = 480;

struct AgcPitch {
  float history[kPitchHistory];
  int32_t prev_voiced;
  int32_t lag;  // samples, 0 when unvoiced
};

void AgcPitch_Init(AgcPitch* p);
// 160 samples at 16 kHz; returns the first lag / 16 (ms), 0 when unvoiced.
float AgcPitch_Analyze(AgcPitch* p, const int16_t* frame);

#endif  // APM_AUDIO_PROCESSING_AGC_PITCH_H_
