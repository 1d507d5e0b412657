/*
 * Produces a signal one value at a time and writes it alone or combined with an input. The owner's
 * settings become an amplitude and a phase step in gr_cfg, gr_reset rewinds the running state, and
 * gr_proc draws values and hands them to the mixing step. Noise state and phase live in the struct
 * and carry over between calls, so consecutive blocks join without a seam.
 */
#include "apm/audio_processing/common/signal_generator.h"

#include <math.h>

#include "apm/audio_processing/common/check_failure.h"

using webrtc::kGeneratorGaussian;
using webrtc::kGeneratorSine;
using webrtc::kGeneratorUniform;
using webrtc::SignalGenerator;

namespace {

constexpr double kGeneratorTwoPi = 6.283185307179586;

// Truncates toward zero after limiting. A 0 dB sine peaks at 32768, which
// must not wrap to -32768.
int16_t GeneratorToS16(float v) {
  if (v >= 32767.0f)
    return 32767;
  if (v <= -32768.0f)
    return -32768;
  return static_cast<int16_t>(v);
}

float NextUniform(SignalGenerator* g) {
  // Keeps the state in 0..2^20 - 1, so the product stays below 2^31 (1048575 * 2045 = 2144335875).
  // From 13579 the next state is 506080, which is returned as about 0.483.
  g->noise_state = (g->noise_state * 2045 + 1) & ((1 << 20) - 1);
  return static_cast<float>(g->noise_state) / 1048576.0f;
}

float NextValue(SignalGenerator* g) {
  switch (g->kind) {
    case kGeneratorSine: {
      // The phase is wrapped per sample so that splitting a block into
      // smaller calls gives exactly the same samples.
      float p = g->phase + g->phase_step;
      // One subtraction is enough while the step is below a full cycle.
      if (p >= static_cast<float>(kGeneratorTwoPi))
        p -= static_cast<float>(kGeneratorTwoPi);
      g->phase = p;
      return sinf(p) * g->amplitude;
    }
    case kGeneratorUniform:
      return (2.0f * NextUniform(g) - 1.0f) * g->amplitude;
    // Only the Gaussian kind gets here, since gr_proc turns unknown kinds away. Twelve uniform
    // numbers have mean 6 and variance 1, so the amplitude acts as the standard deviation.
    default: {
      float sum = 0;
      for (int k = 0; k < 12; ++k)
        sum += NextUniform(g);
      return (sum - 6.0f) * g->amplitude;
    }
  }
}

void MixOne(const SignalGenerator* g,
            const int16_t* in,
            int i,
            float s,
            int16_t* out) {
  if (in == nullptr) {
    out[i] = GeneratorToS16(s);
  } else if (g->kind == kGeneratorSine && g->mult == 1) {
    // The sine keeps its 16-bit amplitude as a factor: at -6 dB an input of 2 reaches about 32846
    // and is limited.
    out[i] = GeneratorToS16(static_cast<float>(in[i]) * s);
  } else {
    out[i] = GeneratorToS16(static_cast<float>(in[i]) + s);
  }
}

}  // namespace

void gr_reset(SignalGenerator* g) {
  g->noise_state = 13579;
  g->phase = 0;
  g->phase_started = 0;
}

void gr_cfg(SignalGenerator* g) {
  switch (g->kind) {
    case kGeneratorSine:
      g->amplitude =
          static_cast<float>(pow(10.0, g->level_db / 20.0) * 32768.0);
      g->phase_step = static_cast<float>((1.0 / g->sample_rate) *
                                         kGeneratorTwoPi * g->frequency);
      break;
    case kGeneratorUniform:
      g->amplitude =
          static_cast<float>(pow(10.0, g->level_db / 20.0) * 32768.0);
      break;
    case kGeneratorGaussian:
      // Since this amplitude is a standard deviation, the 10 dB reduction leaves headroom: at 0 dB
      // it is about 10362, so three deviations still fit.
      g->amplitude =
          static_cast<float>(pow(10.0, (g->level_db - 10.0) / 20.0) * 32768.0);
      break;
    default:
      break;
  }
}

void gr_proc(SignalGenerator* g, const int16_t* in, int count, int16_t* out) {
  if (g->kind != kGeneratorSine && g->kind != kGeneratorUniform &&
      g->kind != kGeneratorGaussian)
    return;
  if (g->kind == kGeneratorSine) {
    if (in != nullptr && g->mult != 0 && g->mult != 1) {
      vantel_apm::AssertionFailed(
          "mGenerator->mult == 0 || mGenerator->mult == 1", __FILE__, __LINE__,
          "gr_proc");
    }
    // The start phase is read at the first sine block after a reset, so it may change until then.
    // The first sample lies one step beyond it.
    if (!g->phase_started) {
      g->phase = g->start_phase;
      g->phase_started = 1;
    }
  }
  if (count <= 0)
    return;
  if (g->channels == 1) {
    for (int i = 0; i < count; ++i)
      MixOne(g, in, i, NextValue(g), out);
  } else {
    // One value serves both channels of a frame; an odd last sample is not written.
    for (int k = 0; k + 1 < count; k += 2) {
      const float s = NextValue(g);
      MixOne(g, in, k, s, out);
      MixOne(g, in, k + 1, s, out);
    }
  }
  if (g->kind == kGeneratorSine &&
      (g->phase < 0 || g->phase >= static_cast<float>(kGeneratorTwoPi))) {
    // A negative start phase or frequency leaves the range; reduce it to
    // its fraction of a cycle.
    const double cycles = g->phase / kGeneratorTwoPi;
    g->phase = static_cast<float>((cycles - floor(cycles)) * kGeneratorTwoPi);
  }
}
