// Signal generator: a sine or noise, alone, added to the input or (the
// sine) multiplied with it. Drives the ring modulator and the modulated
// echo's delay sweep.
#ifndef APM_AUDIO_EFFECT_AU2_GR_H_
#define APM_AUDIO_EFFECT_AU2_GR_H_

#include <stdint.h>

namespace webrtc {

enum Au2GrType {
  kAu2GrGaussian = 0,  // sum of twelve uniform draws
  kAu2GrUniform = 1,
  kAu2GrSine = 8,
};

struct Au2Gr {
  int noise_state;
  float phase;  // radians
  int started;
  float amplitude;
  float increment;  // radians per value
  int type;
  float level_db;
  float frequency;
  float start_phase;
  int rate;
  int channels;  // 1 or 2; for 2 one value serves a frame
  int multiply;  // 1: the sine multiplies the input, 0: values are added
};

}  // namespace webrtc

// Noise state 13579; phase, started flag, amplitude and increment zeroed.
// The settings (type, level, frequency, start phase, rate, channels, mode)
// are the owner's.
void AU2_gr_clear(webrtc::Au2Gr* gen);

// Amplitude from the level (types 0, 1, 8) and the sine's increment.
// Returns the type; an unsupported type changes nothing.
int AU2_gr_cfg(webrtc::Au2Gr* gen);

// n values (both channels counted for stereo) into out, from `in` when
// given; limited to the int16 range and truncated.
void AU2_gr_proc(webrtc::Au2Gr* gen, const int16_t* in, int n, int16_t* out);

// delays[t] = (int)(sin(phase) * amplitude + offset), advancing the sine.
void AU2_gr_sinmono_f_proc(webrtc::Au2Gr* gen,
                           int* delays,
                           int n,
                           float offset);

#endif  // APM_AUDIO_EFFECT_AU2_GR_H_
