// Single-precision real DFT of up to 512 points (a split-radix real
// transform with radix-4 stages): a configuration holds the bit-reversal and
// twiddle tables of one size, the forward transform works in place and
// leaves a packed spectrum, and an unpacking step expands it into full real
// and imaginary spectra.
#ifndef APM_AUDIO_PROCESSING_COMMON_REAL_FFT_H_
#define APM_AUDIO_PROCESSING_COMMON_REAL_FFT_H_

#include <stdint.h>

namespace webrtc {

constexpr int kOptRfftMaxSize = 512;

struct OptRfftConfig {
  int32_t n;         // points; 0 when not configured
  int32_t work[64];  // [0] twiddle count, [1] cosine count, bit reversal
  float table[256];  // twiddles (bit-reversed), then cosines
  float scale;       // 1 / (n / 2)
};

// Transform of n real samples in the packed layout of the echo canceller:
// out[0] = DC, out[2k - 1] and out[2k] = real and imaginary part of bin k
// (kernel e^(-2 pi i j k / n)) for k = 1 .. n/2 - 1, out[n - 1] = the value
// at n/2, all scaled by 1 / n. The inverse takes the same layout, so a
// forward followed by an inverse transform restores the input.
struct ApmRfft {
  float data[kOptRfftMaxSize];
  uint64_t work[256];
  float table[256];
  int32_t n;  // 0 until rfft_init succeeds
};

}  // namespace webrtc

// Builds the tables for `n` points. -1 (and an unconfigured record) unless
// n is a power of two from 4 to 512: larger sizes would overrun the tables.
int opt_rfftcfg(webrtc::OptRfftConfig* cfg, int n);

// Forward transform in place: data[0] = DC, data[1] = the value at n/2, and
// for k = 1..n/2-1 data[2k] = sum x[j] cos(2 pi j k / n), data[2k+1] =
// sum x[j] sin(2 pi j k / n). -1 when `n` is not the configured size.
int opt_rfft(const webrtc::OptRfftConfig* cfg, float* data, int n);

// Expands a packed spectrum into the ordinary DFT (kernel e^(-2 pi i j k/n)):
// n real and n imaginary values.
void opt_rfft_unpack(float* re, float* im, const float* packed, int n);

// The same transform on caller-owned tables, in both directions. `work`
// holds the sizes the tables were built for in its first two words (0: not
// built); the tables are built on the first call and again whenever a larger
// size is asked for, so `work` needs 2 words and `table` n / 2 floats.
// direction 1: forward, as opt_rfft. direction -1: the inverse, taking the
// same packed layout; forward then inverse multiplies by n / 2. -1 (data
// untouched) unless n is a power of two from 4 to 512 and direction is 1 or
// -1.
int ooura_rdft(int n, int direction, float* data, uint64_t* work, float* table);

// -1 (and an unusable state) unless n is a power of two from 4 to 512.
int rfft_init(webrtc::ApmRfft* state, int n);

// -1 for a state that rfft_init did not accept; `in` and `out` hold n floats
// and may be the same buffer.
int rfft_forward(webrtc::ApmRfft* state, const float* in, float* out);
int rfft_inverse(webrtc::ApmRfft* state, const float* in, float* out);

#endif  // APM_AUDIO_PROCESSING_COMMON_REAL_FFT_H_
