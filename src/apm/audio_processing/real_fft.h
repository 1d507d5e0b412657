// Single-precision real DFT of up to 512 points (a split-radix real
// transform with radix-4 stages): a configuration holds the bit-reversal and
// twiddle tables of one size, the forward transform works in place and
// leaves a packed spectrum, and an unpacking step expands it into full real
// and imaginary spectra.
#ifndef APM_AUDIO_PROCESSING_REAL_FFT_H_
#define APM_AUDIO_PROCESSING_REAL_FFT_H_

#include <stdint.h>

constexpr int kOptRfftMaxSize = 512;

struct OptRfftConfig {
  int32_t n;             // points; 0 when not configured
  int32_t work[64];      // [0] twiddle count, [1] cosine count, bit reversal
  float table[256];      // twiddles (bit-reversed), then cosines
  float scale;           // 1 / (n / 2)
};

// Builds the tables for `n` points. -1 (and an unconfigured record) unless
// n is a power of two from 4 to 512: larger sizes would overrun the tables.
int opt_rfftcfg(OptRfftConfig* cfg, int n);

// Forward transform in place: data[0] = DC, data[1] = the value at n/2, and
// for k = 1..n/2-1 data[2k] = sum x[j] cos(2 pi j k / n), data[2k+1] =
// sum x[j] sin(2 pi j k / n). -1 when `n` is not the configured size.
int opt_rfft(const OptRfftConfig* cfg, float* data, int n);

// Expands a packed spectrum into the ordinary DFT (kernel e^(-2 pi i j k/n)):
// n real and n imaginary values.
void opt_rfft_unpack(float* re, float* im, const float* packed, int n);

#endif  // APM_AUDIO_PROCESSING_REAL_FFT_H_
