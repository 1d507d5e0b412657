// Second-order sections from the audio-EQ cookbook on interleaved 16-bit
// blocks of one or two channels, and the power-complementary window the
// overlap-add stages share.
#ifndef APM_AUDIO_EFFECT_BIQUAD_H_
#define APM_AUDIO_EFFECT_BIQUAD_H_

#include <stdint.h>

namespace webrtc {

enum BiquadType {
  kBiquadLowPass = 0,
  kBiquadHighPass = 1,
  kBiquadPeaking = 2,
  kBiquadLowShelf = 3,
  kBiquadHighShelf = 4,
};

// Parameter forms: the Q field is a quality factor, or a shelf slope.
constexpr int kBiquadFormQ = 4;
constexpr int kBiquadFormSlope = 5;

struct Biquad {
  double gain_db;
  double freq;
  double q;  // Q, or the shelf slope
  int form;
  int type;
  double b0, b1, b2, a0, a1, a2;  // normalised by a0 (a0 kept as computed)
  int x1[2], x2[2];
  double y1[2], y2[2];
  int rate;
  int channels;
};

}  // namespace webrtc

// Null (and a log line) for a failed allocation, channels outside 1..2 or a
// refused design.
webrtc::Biquad* Biquad_Create(int rate,
                              int channels,
                              int type,
                              double freq,
                              double q,
                              double gain_db);

// The design's result (below); -1 for a null biquad.
int Biquad_Reinit(webrtc::Biquad* bq,
                  int rate,
                  int channels,
                  int type,
                  double freq,
                  double q,
                  double gain_db);

// Computes the coefficients from the stored settings and clears the
// histories. 0; 1 for a peaking or shelving section of exactly 0 dB; 3 for
// an unknown type; 4 for a rate <= 0; 5 when the frequency is at or above
// half the rate.
int rtcm_biquad_getopts(webrtc::Biquad* bq);

// Filters `frames` interleaved frames; a null biquad copies. Output is
// truncated and limited to +-32767; *out_count (if given) = frames.
int Biquad_Process(webrtc::Biquad* bq,
                   const int16_t* in,
                   int frames,
                   int16_t* out,
                   int* out_count);
void Biquad_Free(webrtc::Biquad* bq);

// Power-complementary window of `length` (even) floats:
// w[i]^2 + w[i + length/2]^2 = 1.
void EffectWindow_Build(float* w, int length);

#endif  // APM_AUDIO_EFFECT_BIQUAD_H_
