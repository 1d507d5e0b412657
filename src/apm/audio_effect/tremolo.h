// Amplitude modulation by a sine: gain = sin(2 pi f t) * depth + 0.7.
#ifndef APM_AUDIO_EFFECT_TREMOLO_H_
#define APM_AUDIO_EFFECT_TREMOLO_H_

#include <stdint.h>

namespace webrtc {

struct Tremolo {
  float frequency;  // cycles per sample
  float depth;
  int rate;
  uint32_t counter;  // samples processed (wraps; informational)
  // Modulation phase in cycles, kept within one period so the sine stays
  // exact however long the stream runs.
  double phase;
  double step;  // cycles per sample in double: a float step drifts in hours
};

}  // namespace webrtc

// 30 / 44100 cycles per sample, depth 0.5, 44100 Hz, phase 0.
void Tremolo_Init(webrtc::Tremolo* t);

// Keeps the phase. -1 for a null record or a rate <= 0, else 0.
int Tremolo_Config(webrtc::Tremolo* t,
                   int rate,
                   float frequency_hz,
                   float depth);

// out[i] = trunc(in[i] * gain) limited to +-32767; in and out may alias.
// Returns n (also in *out_count when given); 0 for null buffers.
int Tremolo_Process(webrtc::Tremolo* t,
                    const int16_t* in,
                    int n,
                    int16_t* out,
                    int* out_count);

#endif  // APM_AUDIO_EFFECT_TREMOLO_H_
