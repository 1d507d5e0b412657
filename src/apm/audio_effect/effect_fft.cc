/*
 * Computes a real FFT of n points with a complex FFT of half that size. EffectFft_Create checks
 * the size and builds the twiddle and bit-reversal tables; the forward and inverse calls load the
 * work array, run Transform on it in place and convert to or from the packed real spectrum. Both
 * directions use the same work array, so one instance must not run two transforms at once.
 */
#include "apm/audio_effect/effect_fft.h"

#include <math.h>

#include <complex>
#include <new>
#include <vector>

// An n/2-point complex radix-2 transform of the even/odd interleaved input,
// split into the n-point real spectrum.
struct EffectFft {
  int n;
  std::vector<std::complex<double>> twiddle;  // e^(-2 pi i k / n), k < n/2
  std::vector<int> bitrev;                    // for n/2 points
  std::vector<std::complex<double>> work;
};

namespace {

// No scaling is done here: a forward and an inverse pass together multiply the data by m, which
// the callers' factors take into account.
void Transform(EffectFft* f, bool inverse) {
  const int m = f->n / 2;
  auto& a = f->work;
  // Swap a pair once, from its lower index; a second swap from the other side would undo it.
  for (int i = 0; i < m; ++i)
    if (i < f->bitrev[i])
      std::swap(a[i], a[f->bitrev[i]]);
  for (int len = 2; len <= m; len <<= 1) {
    // For n = 8, m is 4: length 2 uses stride 4 and twiddle 0, length 4 uses stride 2 and twiddles
    // 0 and 2, the latter being -i.
    const int stride = f->n / len;  // twiddles of n points, every stride-th
    for (int i = 0; i < m; i += len) {
      for (int k = 0; k < len / 2; ++k) {
        std::complex<double> w = f->twiddle[k * stride];
        if (inverse)
          w = std::conj(w);
        const std::complex<double> u = a[i + k];
        const std::complex<double> v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

}  // namespace

EffectFft* EffectFft_Create(int n) {
  // n & (n - 1) clears the lowest set bit, so it is 0 for a power of two: 8 & 7 is 0, 12 & 11 is
  // 8.
  if (n < 4 || n > 65536 || (n & (n - 1)) != 0)
    return nullptr;
  EffectFft* f = new (std::nothrow) EffectFft;
  if (f == nullptr)
    return nullptr;
  f->n = n;
  const int m = n / 2;
  f->twiddle.resize(m);
  for (int k = 0; k < m; ++k)
    f->twiddle[k] = std::polar(1.0, -2.0 * M_PI * k / n);
  f->bitrev.resize(m);
  int bits = 0;
  while ((1 << bits) < m)
    ++bits;
  // With m = 4 there are 2 bits, so index 1 (01) maps to 2 (10), while 0 and 3 map to themselves.
  for (int i = 0; i < m; ++i) {
    int r = 0;
    for (int b = 0; b < bits; ++b)
      if (i & (1 << b))
        r |= 1 << (bits - 1 - b);
    f->bitrev[i] = r;
  }
  f->work.resize(m);
  return f;
}

void EffectFft_Free(EffectFft* fft) { delete fft; }

int EffectFft_Size(const EffectFft* fft) { return fft == nullptr ? 0 : fft->n; }

void EffectFft_Forward(EffectFft* f, const float* in, float* out) {
  const int n = f->n, m = n / 2;
  // The whole input is copied before out is written, which is what lets in and out be the same
  // buffer.
  for (int i = 0; i < m; ++i)
    f->work[i] = {in[2 * i], in[2 * i + 1]};
  Transform(f, false);
  const double scale = 1.0 / n;
  const auto z0 = f->work[0];
  // z0 holds the sum of the even samples as its real part and of the odd ones as its imaginary
  // part, so their sum is DC and their difference Nyquist. An all-ones input gives n * 1/n = 1.
  out[0] = static_cast<float>((z0.real() + z0.imag()) * scale);
  out[n - 1] = static_cast<float>((z0.real() - z0.imag()) * scale);
  // X[k] = (Z[k] + conj Z[m-k]) / 2 + W^k (Z[k] - conj Z[m-k]) / (2i).
  std::vector<std::complex<double>>& z = f->work;
  for (int k = 1; k < m; ++k) {
    const auto a = z[k], b = std::conj(z[m - k]);
    const auto even = (a + b) * 0.5;
    const auto odd = (a - b) * std::complex<double>(0, -0.5);
    const auto x = even + f->twiddle[k] * odd;
    out[2 * k - 1] = static_cast<float>(x.real() * scale);
    out[2 * k] = static_cast<float>(x.imag() * scale);
  }
}

void EffectFft_Inverse(EffectFft* f, const float* in, float* out) {
  const int n = f->n, m = n / 2;
  // DC and Nyquist have no stored imaginary part. The loop below needs both at k = 0, which pairs
  // with m - 0 = m.
  auto bin = [&](int k) -> std::complex<double> {
    if (k == 0)
      return {in[0], 0};
    if (k == m)
      return {in[n - 1], 0};
    return {in[2 * k - 1], in[2 * k]};
  };
  // Z[k] = E[k] + i O[k], E = (X[k] + conj X[m-k]) / 2,
  // O = (X[k] - conj X[m-k]) / 2 * conj W^k.
  std::vector<std::complex<double>>& z = f->work;
  for (int k = 0; k < m; ++k) {
    const auto a = bin(k), b = std::conj(bin(m - k));
    const auto even = (a + b) * 0.5;
    const auto odd = (a - b) * 0.5 * std::conj(f->twiddle[k]);
    z[k] = even + std::complex<double>(0, 1) * odd;
  }
  Transform(f, true);
  for (int i = 0; i < m; ++i) {
    // The forward call's 1/n times the m = n/2 gained in the two passes leaves one half; the
    // factor 2 restores the input.
    out[2 * i] = static_cast<float>(z[i].real() * 2.0);
    out[2 * i + 1] = static_cast<float>(z[i].imag() * 2.0);
  }
}
