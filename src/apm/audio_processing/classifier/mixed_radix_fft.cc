#include "apm/audio_processing/classifier/mixed_radix_fft.h"

#include <math.h>
#include <stdlib.h>

using webrtc::FftComplex;
using webrtc::kMixedFftMaxStages;
using webrtc::MixedRadixFft;

namespace {

// Factors out fours, then twos, then odd primes; a two found after two
// earlier stages is merged into a four and the plan keeps one two near the
// front. The order is then reversed so that the radix-4 stages come last.
bool Factor(int n, int16_t* factors, int* stages_out) {
  int p = 4;
  int stages = 0;
  const int total = n;
  do {
    while (n % p) {
      p = p == 4 ? 2 : p == 2 ? 3 : p + 2;
      if (p > 32000 || p * p > n)
        p = n;
    }
    n /= p;
    if (p > 5)
      return false;
    if (stages >= kMixedFftMaxStages)
      return false;
    factors[2 * stages] = static_cast<int16_t>(p);
    if (p == 2 && stages > 1) {
      factors[2 * stages] = 4;
      factors[2] = 2;
    }
    ++stages;
  } while (n > 1);
  for (int i = 0; i < stages / 2; ++i) {
    const int16_t t = factors[2 * i];
    factors[2 * i] = factors[2 * (stages - i - 1)];
    factors[2 * (stages - i - 1)] = t;
  }
  n = total;
  for (int i = 0; i < stages; ++i) {
    n /= factors[2 * i];
    factors[2 * i + 1] = static_cast<int16_t>(n);
  }
  *stages_out = stages;
  return true;
}

// Digit reversal: where each input sample goes before the in-place stages.
void BitReverse(int16_t* table,
                int start,
                int16_t** f,
                int fstride,
                const int16_t* factors) {
  const int p = factors[0];
  const int m = factors[1];
  if (m == 1) {
    for (int j = 0; j < p; ++j) {
      **f = static_cast<int16_t>(start + j);
      *f += fstride;
    }
    return;
  }
  for (int j = 0; j < p; ++j) {
    int16_t* g = *f;
    BitReverse(table, start, &g, fstride * p, factors + 2);
    *f += fstride;
    start += m;
  }
}

inline FftComplex Mul(FftComplex a, FftComplex b) {
  return {a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r};
}

// One radix-p stage over n_groups groups of p * m points. The radix is a
// template argument so the loops over it unroll; the twiddle of input k
// at position j is w^(j k fstride), whose exponent stays below n.
template <int p>
void Stage(FftComplex* data,
           int m,
           int n_groups,
           int fstride,
           const MixedRadixFft* fft) {
  const FftComplex* tw = fft->twiddles;
  // The radix-p DFT's own twiddles, w^((q k mod p) n / p).
  FftComplex dft[p][p];
  for (int q = 0; q < p; ++q)
    for (int k = 1; k < p; ++k)
      dft[q][k] = tw[((q * k) % p) * (fft->n / p)];
  for (int g = 0; g < n_groups; ++g) {
    FftComplex* base = data + g * p * m;
    for (int j = 0; j < m; ++j) {
      FftComplex x[p];
      x[0] = base[j];
      for (int k = 1; k < p; ++k)
        x[k] = Mul(base[j + k * m], tw[j * k * fstride]);
      for (int q = 0; q < p; ++q) {
        FftComplex s = x[0];
        for (int k = 1; k < p; ++k) {
          const FftComplex t = Mul(x[k], dft[q][k]);
          s.r += t.r;
          s.i += t.i;
        }
        base[j + q * m] = s;
      }
    }
  }
}

void RunStage(FftComplex* data,
              int p,
              int m,
              int n_groups,
              int fstride,
              const MixedRadixFft* fft) {
  switch (p) {
    case 2:
      return Stage<2>(data, m, n_groups, fstride, fft);
    case 3:
      return Stage<3>(data, m, n_groups, fstride, fft);
    case 4:
      return Stage<4>(data, m, n_groups, fstride, fft);
    case 5:
      return Stage<5>(data, m, n_groups, fstride, fft);
    default:  // a plan of one point has nothing to do
      return;
  }
}

}  // namespace

MixedRadixFft* MixedRadixFft_Create(int n) {
  if (n < 1 || n > 32767)
    return nullptr;
  MixedRadixFft* fft =
      static_cast<MixedRadixFft*>(calloc(1, sizeof(MixedRadixFft)));
  if (!fft)
    return nullptr;
  fft->n = n;
  fft->scale = 1.0f / n;
  if (n == 1) {
    fft->stages = 1;
    fft->factors[0] = 1;
    fft->factors[1] = 1;
  } else if (!Factor(n, fft->factors, &fft->stages)) {
    free(fft);
    return nullptr;
  }
  fft->bitrev = static_cast<int16_t*>(malloc(n * sizeof(int16_t)));
  fft->twiddles = static_cast<FftComplex*>(malloc(n * sizeof(FftComplex)));
  if (!fft->bitrev || !fft->twiddles) {
    MixedRadixFft_Free(fft);
    return nullptr;
  }
  for (int k = 0; k < n; ++k) {
    const double phase = -2.0 * M_PI * k / n;
    fft->twiddles[k] = {static_cast<float>(cos(phase)),
                        static_cast<float>(sin(phase))};
  }
  if (n == 1) {
    fft->bitrev[0] = 0;
  } else {
    int16_t* f = fft->bitrev;
    BitReverse(fft->bitrev, 0, &f, 1, fft->factors);
  }
  return fft;
}

void MixedRadixFft_Free(MixedRadixFft* fft) {
  if (!fft)
    return;
  free(fft->bitrev);
  free(fft->twiddles);
  free(fft);
}

void MixedRadixFft_Forward(const MixedRadixFft* fft,
                           const FftComplex* in,
                           FftComplex* out) {
  const int n = fft->n;
  for (int i = 0; i < n; ++i) {
    out[fft->bitrev[i]] = {in[i].r * fft->scale, in[i].i * fft->scale};
  }
  if (n == 1)
    return;
  // Stages run from the last radix to the first; stage i has as many
  // groups as the product of the radices before it.
  int fstride[kMixedFftMaxStages + 1];
  fstride[0] = 1;
  for (int i = 0; i < fft->stages; ++i)
    fstride[i + 1] = fstride[i] * fft->factors[2 * i];
  for (int i = fft->stages - 1; i >= 0; --i) {
    RunStage(out, fft->factors[2 * i], fft->factors[2 * i + 1], fstride[i],
             fstride[i], fft);
  }
}
