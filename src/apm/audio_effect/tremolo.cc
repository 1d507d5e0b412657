/*
 * Multiplies each sample by a sine-driven gain, carrying the phase from one call to the next so
 * that block boundaries are seamless.
 */
#include "apm/audio_effect/tremolo.h"

#include <math.h>

#include <algorithm>

using webrtc::Tremolo;

void Tremolo_Init(Tremolo* t) {
  if (t == nullptr)
    return;
  t->frequency = 30.0f / 44100.0f;
  t->depth = 0.5f;
  t->rate = 44100;
  t->counter = 0;
  t->phase = 0.0;
  t->step = 30.0 / 44100.0;
}

int Tremolo_Config(Tremolo* t, int rate, float frequency_hz, float depth) {
  if (t == nullptr || rate <= 0)
    return -1;
  t->rate = rate;
  t->frequency = frequency_hz / static_cast<float>(rate);
  t->step = static_cast<double>(frequency_hz) / rate;
  t->depth = depth;
  return 0;
}

int Tremolo_Process(Tremolo* t,
                    const int16_t* in,
                    int n,
                    int16_t* out,
                    int* out_count) {
  if (t == nullptr || in == nullptr || out == nullptr || n <= 0)
    return 0;
  const double step = t->step;
  for (int i = 0; i < n; ++i) {
    // The phase is computed from the block's start rather than summed per sample, which avoids
    // accumulating rounding errors.
    double p = t->phase + step * i;
    p -= floor(p);
    // At depth 0.5 the gain swings between 0.2 and 1.2, so loud input can exceed 16 bits and needs
    // the clamp below.
    const float g = sinf(static_cast<float>(p * 6.283185)) * t->depth + 0.7f;
    const float y = in[i] * g;
    out[i] = static_cast<int16_t>(std::clamp(y, -32767.0f, 32767.0f));
  }
  t->phase += step * n;
  t->phase -= floor(t->phase);
  t->counter += static_cast<uint32_t>(n);
  if (out_count != nullptr)
    *out_count = n;
  return n;
}
