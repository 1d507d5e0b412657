// Voice "beautify": ten peaking sections (30 Hz .. 16 kHz) run in cascade on
// windowed, half-overlapping two-block segments and overlap-added, so the
// stage delays the signal by one block. Blocks are rate / 100 samples.
#ifndef APM_AUDIO_EFFECT_BEAUTIFY_H_
#define APM_AUDIO_EFFECT_BEAUTIFY_H_

#include <stdint.h>

#include "apm/audio_effect/biquad.h"

namespace webrtc {

constexpr int kBeautifyBands = 10;
constexpr int kBeautifyMaxBlock = 480;

struct Beautify {
  Biquad* bands[kBeautifyBands];  // null where the band lies above the rate
  int rate;
  float tail[kBeautifyMaxBlock];
  float window[2 * kBeautifyMaxBlock];
  int16_t history[2 * kBeautifyMaxBlock + 2];
};

// Band centres in Hz.
extern const double kBeautifyCentres[kBeautifyBands];

}  // namespace webrtc

// 0; -2 for a rate outside 8000/16000/24000/32000/44100/48000 (the record is
// then empty); -1 when a band cannot be created (nothing is left allocated).
// 8000 Hz has bands 0..7, 16000 Hz 0..8, 32000 and 48000 Hz all ten, 24000
// and 44100 Hz none (the stage then only delays).
int Beautify_Create(webrtc::Beautify* b, int rate);

// Sets a band to `gain_db` (+0.01 dB, since a peaking section refuses
// exactly 0 dB) with `q`, clearing its history. A band that does not exist
// at this rate is skipped (0). -1 for a band index outside 0..9, else the
// section's result.
int Beautify_SetBand(webrtc::Beautify* b, int band, float gain_db, float q);

// Returns n. A block whose length is not rate / 100 passes unchanged.
// in and out may alias.
int Beautify_Process(webrtc::Beautify* b,
                     const int16_t* in,
                     int n,
                     int16_t* out,
                     int* out_count);
void Beautify_Free(webrtc::Beautify* b);

#endif  // APM_AUDIO_EFFECT_BEAUTIFY_H_
