// Phaser: the ten-band FFT equaliser followed by a feedback delay line read
// at a sine-swept fractional delay. With sweep depth 0 it is a feedback comb
// of base + 1 samples.
#ifndef APM_AUDIO_EFFECT_PHASER_H_
#define APM_AUDIO_EFFECT_PHASER_H_

#include <stdint.h>

#include "apm/audio_effect/fft_eq.h"

namespace webrtc {

constexpr int kPhaserLine = 44100;

// New samples are written from here on; the history in front of it is the
// line's span. Blocks are processed in pieces that fit behind it.
constexpr int kPhaserWritePos = 43075;
constexpr int kPhaserMaxChunk = kPhaserLine - kPhaserWritePos;  // 1025

struct Phaser {
  int16_t line[kPhaserLine];
  int base;     // samples
  int depth;    // samples
  float sweep;  // cycles per sample
  float feedback;
  int16_t last;
  int span;  // base + 2 depth + 2
  FftEq eq;
  int write_pos;       // end of the last written piece
  double sweep_phase;  // cycles, carried across calls
};

extern const float kPhaserEqGains[kFftEqBands];

}  // namespace webrtc

// Base 573, depth 0, sweep 2 / 44100, feedback 0.8, the equaliser at
// 44100 Hz with the phaser gains. 0; -1 for null or a failed allocation.
int Phaser_Create(webrtc::Phaser* ph);

// 0; -1 (settings kept, log line) when the sweep depth exceeds the base
// delay, or the span would not fit the line, or rate <= 0.
int Phaser_Config(webrtc::Phaser* ph,
                  int rate,
                  float base_s,
                  float depth_s,
                  float sweep_hz,
                  float feedback);

// Returns n; in and out may alias.
int Phaser_Process(webrtc::Phaser* ph,
                   const int16_t* in,
                   int n,
                   int16_t* out,
                   int* out_count);
void Phaser_Free(webrtc::Phaser* ph);

#endif  // APM_AUDIO_EFFECT_PHASER_H_
