/*
 * Produces blocks of sine or pseudo-random noise, carrying the phase and noise state from call to
 * call in the caller's struct. AU2_gr_clear comes before AU2_gr_cfg, since clearing zeroes the
 * amplitude and increment that AU2_gr_cfg derives from the settings. The sample and delay
 * functions step the same phase, so using both on one generator continues a single sine.
 */
#include "apm/audio_effect/au2_gr.h"

#include <math.h>

#include <algorithm>

using webrtc::Au2Gr;
using webrtc::kAu2GrGaussian;
using webrtc::kAu2GrSine;
using webrtc::kAu2GrUniform;

namespace {

constexpr float kTwoPi = 6.283185307f;

float Uniform(Au2Gr* g) {
  // The state stays below 2^20, so the largest step, 1048575 * 2045 + 1 = 2144335876, still fits
  // an int, and the result lies in [0, 1).
  g->noise_state = (g->noise_state * 2045 + 1) & ((1 << 20) - 1);
  return g->noise_state / 1048576.0f;
}

void StartSine(Au2Gr* g) {
  if (!g->started) {
    g->phase = g->start_phase;
    g->started = 1;
  }
}

float NextSine(Au2Gr* g) {
  // The phase moves first, so the first value is taken at start_phase + increment.
  g->phase += g->increment;
  return sinf(g->phase) * g->amplitude;
}

void WrapPhase(Au2Gr* g) {
  // fmodf keeps the sign, so a negative phase needs one more turn.
  g->phase = fmodf(g->phase, kTwoPi);
  if (g->phase < 0)
    g->phase += kTwoPi;
}

}  // namespace

void AU2_gr_clear(Au2Gr* gen) {
  if (gen == nullptr)
    return;
  gen->noise_state = 13579;
  gen->phase = 0;
  gen->started = 0;
  gen->amplitude = 0;
  gen->increment = 0;
}

int AU2_gr_cfg(Au2Gr* gen) {
  if (gen == nullptr)
    return -1;
  switch (gen->type) {
    case kAu2GrSine:
      gen->amplitude = powf(10.0f, gen->level_db / 20.0f) * 32768.0f;
      gen->increment =
          gen->rate > 0 ? kTwoPi * gen->frequency / gen->rate : 0.0f;
      break;
    case kAu2GrUniform:
      gen->amplitude = powf(10.0f, gen->level_db / 20.0f) * 32768.0f;
      break;
    case kAu2GrGaussian:
      gen->amplitude = powf(10.0f, (gen->level_db - 10.0f) / 20.0f) * 32768.0f;
      break;
    default:
      break;
  }
  return gen->type;
}

void AU2_gr_proc(Au2Gr* gen, const int16_t* in, int n, int16_t* out) {
  if (gen == nullptr || out == nullptr || n <= 0)
    return;
  const int ch = gen->channels == 2 ? 2 : 1;
  if (gen->type == kAu2GrSine)
    StartSine(gen);
  for (int i = 0; i < n; i += ch) {
    float v;
    switch (gen->type) {
      case kAu2GrSine:
        v = NextSine(gen);
        break;
      case kAu2GrUniform:
        v = (Uniform(gen) * 2.0f - 1.0f) * gen->amplitude;
        break;
      case kAu2GrGaussian: {
        float sum = 0;
        for (int k = 0; k < 12; ++k)
          sum += Uniform(gen);
        // Twelve draws have mean 6 and variance 1, so this is centred on zero with amplitude as
        // its standard deviation.
        v = (sum - 6.0f) * gen->amplitude;
        break;
      }
      default:
        v = 0;
    }
    // The second bound covers an odd n in stereo, where the last frame has one value.
    for (int c = 0; c < ch && i + c < n; ++c) {
      float y = v;
      if (in != nullptr)
        y = (gen->type == kAu2GrSine && gen->multiply) ? in[i + c] * v
                                                       : in[i + c] + v;
      out[i + c] = static_cast<int16_t>(std::clamp(y, -32768.0f, 32767.0f));
    }
  }
  if (gen->type == kAu2GrSine)
    WrapPhase(gen);
}

void AU2_gr_sinmono_f_proc(Au2Gr* gen, int* delays, int n, float offset) {
  if (gen == nullptr || delays == nullptr || n <= 0)
    return;
  StartSine(gen);
  for (int t = 0; t < n; ++t)
    delays[t] = static_cast<int>(NextSine(gen) + offset);
  WrapPhase(gen);
}
