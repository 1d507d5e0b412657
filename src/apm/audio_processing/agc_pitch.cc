#include "apm/audio_processing/agc_pitch.h"

#include <math.h>
#include <string.h>

namespace {

constexpr int kMinLag = 32;   // 500 Hz
constexpr int kMaxLag = 320;  // 50 Hz
constexpr int kWindow = kPitchHistory - kMaxLag;
// Below about -50 dBFS RMS nothing counts as voiced.
constexpr double kMinEnergy = 100.0 * 100.0 * kWindow;

}  // namespace

void AgcPitch_Init(AgcPitch* p) {
  memset(p, 0, sizeof(*p));
}

float AgcPitch_Analyze(AgcPitch* p, const int16_t* frame) {
  memmove(p->history, p->history + kPitchFrame,
          (kPitchHistory - kPitchFrame) * sizeof(float));
  for (int i = 0; i < kPitchFrame; ++i)
    p->history[kPitchHistory - kPitchFrame + i] = frame[i];
  const float* x = p->history + kMaxLag;  // the newest kWindow samples
  double e0 = 0;
  for (int i = 0; i < kWindow; ++i) e0 += double(x[i]) * x[i];
  p->lag = 0;
  if (e0 < kMinEnergy) {
    p->prev_voiced = 0;
    return 0.f;
  }
  double corr[kMaxLag + 1] = {};
  double best = 0;
  for (int lag = kMinLag; lag <= kMaxLag; ++lag) {
    double c = 0, e1 = 0;
    for (int i = 0; i < kWindow; ++i) {
      c += double(x[i]) * x[i - lag];
      e1 += double(x[i - lag]) * x[i - lag];
    }
    corr[lag] = e1 > 0 ? c / sqrt(e0 * e1) : 0;
    if (corr[lag] > best) best = corr[lag];
  }
  // A voiced frame lowers the bar for the next one.
  const double threshold = p->prev_voiced ? 0.45 : 0.6;
  if (best < threshold) {
    p->prev_voiced = 0;
    return 0.f;
  }
  // The shortest lag close to the best avoids picking a multiple of the
  // period; it must be a local peak.
  for (int lag = kMinLag; lag <= kMaxLag; ++lag) {
    const bool peak = (lag == kMinLag || corr[lag] >= corr[lag - 1]) &&
                      (lag == kMaxLag || corr[lag] >= corr[lag + 1]);
    if (peak && corr[lag] >= 0.9 * best) {
      p->lag = lag;
      break;
    }
  }
  p->prev_voiced = 1;
  return p->lag / 16.f;
}
