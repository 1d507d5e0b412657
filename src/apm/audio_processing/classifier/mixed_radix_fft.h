// Mixed-radix complex FFT (radices 4, 2, 3 and 5) in the decimation-in-time
// form used by the CELT layer of the Opus codec: a radix plan with the
// radix-4 stages last, a digit-reversal table for the input, twiddles
// exp(-2 pi i k / n), and a forward transform scaled by 1 / n.
#ifndef APM_AUDIO_PROCESSING_CLASSIFIER_MIXED_RADIX_FFT_H_
#define APM_AUDIO_PROCESSING_CLASSIFIER_MIXED_RADIX_FFT_H_

#include <stdint.h>

namespace webrtc {

struct FftComplex {
  float r;
  float i;
};

constexpr int kMixedFftMaxStages = 8;

struct MixedRadixFft {
  int n;
  float scale;
  int stages;
  int16_t factors[2 * kMixedFftMaxStages];  // radix, remaining length
  int16_t* bitrev;                          // [n]
  FftComplex* twiddles;                     // [n]
};

}  // namespace webrtc

// Builds the radix plan and tables for n points; null when n < 1, n has a
// prime factor above 5, or memory runs out.
webrtc::MixedRadixFft* MixedRadixFft_Create(int n);
void MixedRadixFft_Free(webrtc::MixedRadixFft* fft);

// Forward transform, out = (1/n) sum in[k] exp(-2 pi i k j / n); in and out
// must not overlap.
void MixedRadixFft_Forward(const webrtc::MixedRadixFft* fft,
                           const webrtc::FftComplex* in,
                           webrtc::FftComplex* out);

#endif  // APM_AUDIO_PROCESSING_CLASSIFIER_MIXED_RADIX_FFT_H_
