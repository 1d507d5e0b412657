// Test and masking signals for 16-bit PCM: a sine, uniform white noise or
// near-Gaussian white noise, on its own or mixed into an input block, mono
// or interleaved stereo. The delay estimators add -85 dB of uniform noise to
// the far end so that digital silence still gives stable fingerprints.
#ifndef APM_AUDIO_PROCESSING_COMMON_SIGNAL_GENERATOR_H_
#define APM_AUDIO_PROCESSING_COMMON_SIGNAL_GENERATOR_H_

#include <stdint.h>

namespace webrtc {

enum SignalGeneratorKind : int32_t {
  kGeneratorGaussian = 0,  // sum of twelve uniform numbers
  kGeneratorUniform = 1,
  kGeneratorSine = 8,
};

// The owner fills kind, level_db, frequency, start_phase, sample_rate,
// channels and mult, then calls gr_cfg.
struct SignalGenerator {
  int32_t noise_state;  // 13579 after gr_reset
  float phase;          // radians, kept in [0, 2 pi)
  int32_t phase_started;
  float amplitude;    // peak, 16-bit units
  float phase_step;   // radians per sample
  int32_t kind;       // SignalGeneratorKind; other values generate nothing
  float level_db;     // relative to 32768
  float frequency;    // Hz
  float start_phase;  // radians
  int32_t sample_rate;
  int32_t channels;  // 1 mono; any other value interleaved stereo
  int32_t mult;      // sine with input: 1 multiplies, 0 adds
};

}  // namespace webrtc

// Restarts the signal: noise state 13579, phase and start flag 0. The
// amplitude and step that gr_cfg derived stay, so owners may reset after
// configuring.
void gr_reset(webrtc::SignalGenerator* g);

// Amplitude (and the sine's step) from the settings.
void gr_cfg(webrtc::SignalGenerator* g);

// `count` samples (both channels counted for stereo) into `out`, mixed with
// `in` when it is not null. Every result is limited to -32768..32767. A
// sine with an input and a `mult` other than 0 or 1 stops the process.
void gr_proc(webrtc::SignalGenerator* g,
             const int16_t* in,
             int count,
             int16_t* out);

#endif  // APM_AUDIO_PROCESSING_COMMON_SIGNAL_GENERATOR_H_
