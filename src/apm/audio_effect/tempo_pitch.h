// The effect chain's tempo and pitch stage: one time-stretcher per channel
// with an output ring, so that every call returns 0, one or two whole
// blocks.
#ifndef APM_AUDIO_EFFECT_TEMPO_PITCH_H_
#define APM_AUDIO_EFFECT_TEMPO_PITCH_H_

#include <stdint.h>

#include "apm/audio_effect/st_adapter.h"
#include "apm/audio_processing/common/ring_buffer.h"

namespace webrtc {

constexpr int kTempoPitchMaxBlock = 2048;

struct TempoPitchParams {
  float tempo_change;  // percent
  float pitch;         // ratio
  float rate_change;   // percent
};

struct TempoPitchStage {
  StTouch* st;
  RingBuf* ring;  // 4096 int16
  int channels;
};

}  // namespace webrtc

// Null when an allocation fails (nothing left allocated).
webrtc::TempoPitchStage* TempoPitch_Create(int rate, int channels);

// Tempo, pitch and rate, then the fixed seek settings. -1 for null.
int TempoPitch_SetParams(webrtc::TempoPitchStage* s,
                         const webrtc::TempoPitchParams* p);
int TempoPitch_SetTempoChange(webrtc::TempoPitchStage* s, float percent);
int TempoPitch_SetRateChange(webrtc::TempoPitchStage* s, float percent);

// Reports 0 (a silent block), n, or 2n when the output outlasts the input
// and two blocks are buffered; `out` must hold 2n samples. -1 for null
// arguments or n above 2048.
int TempoPitch_Process(webrtc::TempoPitchStage* s,
                       const int16_t* in,
                       int n,
                       int16_t* out,
                       int* out_count);
void TempoPitch_Clear(webrtc::TempoPitchStage* s);
float TempoPitch_Ratio(const webrtc::TempoPitchStage* s);
void TempoPitch_Free(webrtc::TempoPitchStage* s);

#endif  // APM_AUDIO_EFFECT_TEMPO_PITCH_H_
