#include "apm/audio_processing/agc/agc_pitch.h"

#include <string.h>

#include "apm/audio_processing/agc/silk_pitch.h"

using webrtc::AgcPitch;
using webrtc::kAgcPitchReady;
using webrtc::kPitchFrame;
using webrtc::kPitchHistory;
using webrtc::kSilkPitchMaxSubframes;
using webrtc::SilkPitchAnalysisCore;
using webrtc::SilkPitchResidual;

namespace {

// Layout of the history: the residual is taken over 512 samples starting at
// kResidualStart (320 of long-term memory, the analysed 160 from place 480
// and 32 of look-ahead); new samples land at kNewStart and everything after
// them is cleared.
constexpr int kResidualStart = 160;
constexpr int kResidualLength = 512;
constexpr int kNewStart = 560;
constexpr int kLpcWindow = 224;
constexpr int kLpcTaper = 32;
constexpr int kLpcOrder = 10;
constexpr float kSearchThreshold1 = 0.74f;
constexpr int kComplexity = 2;
constexpr int kSubframes = 2;

}  // namespace

double AgcPitch_Threshold(int prev_unvoiced,
                          int speech_activity_q8,
                          int input_tilt_q15) {
  double thr = 0.596 - 0.15 * (1 - prev_unvoiced) -
               0.1 * speech_activity_q8 / 256.0 -
               0.1 * input_tilt_q15 / 32768.0;
  return thr < 0.0 ? 0.0 : thr > 1.0 ? 1.0 : thr;
}

void AgcPitch_Init(AgcPitch* p) {
  if (p->initialized == kAgcPitchReady)
    return;
  memset(p, 0, sizeof(*p));
  p->frame_length = kPitchFrame;
  p->fs_khz = 16;
  p->prev_unvoiced = 1;
  p->vad.frame_length = p->frame_length;
  p->vad.fs_khz = p->fs_khz;
  SilkVad_Init(&p->vad);
  p->initialized = kAgcPitchReady;
}

float AgcPitch_Analyze(AgcPitch* p, const int16_t* frame) {
  SilkVad_Process(&p->vad, frame);
  const double thr = AgcPitch_Threshold(
      p->prev_unvoiced, p->vad.speech_activity_q8, p->vad.input_tilt_q15);
  p->last_threshold = thr;

  memmove(p->history, p->history + kPitchFrame,
          (kPitchHistory - kPitchFrame) * sizeof(float));
  for (int i = 0; i < kPitchFrame; ++i)
    p->history[kNewStart + i] = frame[i];
  memset(p->history + kNewStart + kPitchFrame, 0,
         (kPitchHistory - kNewStart - kPitchFrame) * sizeof(float));

  float residual[kResidualLength];
  SilkPitchResidual(p->history + kResidualStart, kResidualLength, kLpcWindow,
                    kLpcTaper, kLpcOrder, residual);

  int lags[kSilkPitchMaxSubframes] = {};
  int8_t contour = 0;
  // The previous lag handed to the search is ten times the last contour
  // index, which keeps the previous-lag bias weak and bounded.
  p->prev_unvoiced = SilkPitchAnalysisCore(
      residual, lags, &p->lag_index, &contour, &p->ltp_corr,
      10 * p->contour_index, kSearchThreshold1, static_cast<float>(thr),
      p->fs_khz, kComplexity, kSubframes);
  p->contour_index = contour;
  p->lags[0] = lags[0];
  p->lags[1] = lags[1];
  return p->lags[0] / 16.f;
}
