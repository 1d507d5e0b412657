// The shared steps of the split-radix real FFTs: the bit-reversed input
// order, the radix-4 stages of the half-length complex transform (a first
// stage over groups of four adjacent values, then stages of span 8, 32,
// ...), and the step that turns that complex transform into the packed
// real spectrum. Interleaved complex values, n floats (n / 2 points);
// twiddles w and cosines c as the real transforms build them.
//
// The stage loops take their butterflies from a kit so that a vectorised
// kit runs the same loops: every kit must do the scalar kit's operations in
// the same order, so all kits give the same results bit for bit.
#ifndef APM_AUDIO_PROCESSING_COMMON_SPLIT_RADIX_FFT_H_
#define APM_AUDIO_PROCESSING_COMMON_SPLIT_RADIX_FFT_H_

#include <utility>

namespace webrtc {

// Bit-reverses the order of the n / 2 complex values (re, im pairs) of a.
inline void ComplexBitReverse(int n, float* a) {
  const int points = n >> 1;
  for (int i = 0, j = 0; i < points; ++i) {
    if (i < j) {
      std::swap(a[2 * i], a[2 * j]);
      std::swap(a[2 * i + 1], a[2 * j + 1]);
    }
    int bit = points >> 1;
    while (bit > 0 && (j & bit)) {
      j ^= bit;
      bit >>= 1;
    }
    j |= bit;
  }
}

// Twiddles of one butterfly group: w^k, w^2k, w^3k.
struct Radix4Twiddles {
  float k1r, k1i, k2r, k2i, k3r, k3i;
};

// The twiddles of group pair k1 (even group, then odd group).
inline void Radix4GroupTwiddles(const float* w,
                                int k1,
                                Radix4Twiddles* even,
                                Radix4Twiddles* odd) {
  const int k2 = 2 * k1;
  even->k2r = odd->k2r = w[k1];
  even->k2i = odd->k2i = w[k1 + 1];
  even->k1r = w[k2];
  even->k1i = w[k2 + 1];
  even->k3r = even->k1r - 2 * even->k2i * even->k1i;
  even->k3i = 2 * even->k2i * even->k1r - even->k1i;
  odd->k1r = w[k2 + 2];
  odd->k1i = w[k2 + 3];
  odd->k3r = odd->k1r - 2 * odd->k2r * odd->k1i;
  odd->k3i = 2 * odd->k2r * odd->k1r - odd->k1i;
}

// Scalar butterflies on the values at j, j + l, j + 2l, j + 3l.
struct Radix4Scalar {
  static constexpr int kStep = 2;  // floats per butterfly call

  // Sums and differences of the pairs (j, j + l) and (j + 2l, j + 3l).
  struct PairSums {
    float x0r, x0i, x1r, x1i, x2r, x2i, x3r, x3i;
  };
  static PairSums Sums(const float* a, int j, int l) {
    const int j1 = j + l, j2 = j1 + l, j3 = j2 + l;
    return {a[j] + a[j1],         a[j + 1] + a[j1 + 1], a[j] - a[j1],
            a[j + 1] - a[j1 + 1], a[j2] + a[j3],        a[j2 + 1] + a[j3 + 1],
            a[j2] - a[j3],        a[j2 + 1] - a[j3 + 1]};
  }

  // No twiddles (the first group of every stage).
  static void Butterfly(float* a, int j, int l) {
    const int j1 = j + l, j2 = j1 + l, j3 = j2 + l;
    auto [x0r, x0i, x1r, x1i, x2r, x2i, x3r, x3i] = Sums(a, j, l);
    a[j] = x0r + x2r;
    a[j + 1] = x0i + x2i;
    a[j2] = x0r - x2r;
    a[j2 + 1] = x0i - x2i;
    a[j1] = x1r - x3i;
    a[j1 + 1] = x1i + x3r;
    a[j3] = x1r + x3i;
    a[j3 + 1] = x1i - x3r;
  }

  // The second group, whose twiddles are the eighth roots of unity
  // (w1r = cos(pi / 4)).
  static void Eighth(float* a, int j, int l, float w1r) {
    const int j1 = j + l, j2 = j1 + l, j3 = j2 + l;
    auto [x0r, x0i, x1r, x1i, x2r, x2i, x3r, x3i] = Sums(a, j, l);
    a[j] = x0r + x2r;
    a[j + 1] = x0i + x2i;
    a[j2] = x2i - x0i;
    a[j2 + 1] = x0r - x2r;
    x0r = x1r - x3i;
    x0i = x1i + x3r;
    a[j1] = w1r * (x0r - x0i);
    a[j1 + 1] = w1r * (x0r + x0i);
    x0r = x3i + x1r;
    x0i = x3r - x1i;
    a[j3] = w1r * (x0i - x0r);
    a[j3 + 1] = w1r * (x0i + x0r);
  }

  // `rotate` also multiplies the w^2k branch by -i (the odd groups).
  static void Twiddled(float* a,
                       int j,
                       int l,
                       const Radix4Twiddles& t,
                       bool rotate) {
    const int j1 = j + l, j2 = j1 + l, j3 = j2 + l;
    auto [x0r, x0i, x1r, x1i, x2r, x2i, x3r, x3i] = Sums(a, j, l);
    a[j] = x0r + x2r;
    a[j + 1] = x0i + x2i;
    x0r -= x2r;
    x0i -= x2i;
    if (rotate) {
      a[j2] = -t.k2i * x0r - t.k2r * x0i;
      a[j2 + 1] = -t.k2i * x0i + t.k2r * x0r;
    } else {
      a[j2] = t.k2r * x0r - t.k2i * x0i;
      a[j2 + 1] = t.k2r * x0i + t.k2i * x0r;
    }
    x0r = x1r - x3i;
    x0i = x1i + x3r;
    a[j1] = t.k1r * x0r - t.k1i * x0i;
    a[j1 + 1] = t.k1r * x0i + t.k1i * x0r;
    x0r = x1r + x3i;
    x0i = x1i - x3r;
    a[j3] = t.k3r * x0r - t.k3i * x0i;
    a[j3 + 1] = t.k3r * x0i + t.k3i * x0r;
  }
};

// The first stage: groups of four adjacent values (span 2), scalar.
inline void Radix4FirstStage(int n, float* a, const float* w) {
  using B = Radix4Scalar;
  B::Butterfly(a, 0, 2);
  B::Eighth(a, 8, 2, w[2]);
  for (int j = 16, k1 = 2; j < n; j += 16, k1 += 2) {
    Radix4Twiddles even, odd;
    Radix4GroupTwiddles(w, k1, &even, &odd);
    B::Twiddled(a, j, 2, even, false);
    B::Twiddled(a, j + 8, 2, odd, true);
  }
}

// The stage of span l with the kit's butterflies.
template <typename Kit>
void Radix4Stage(int n, int l, float* a, const float* w) {
  const int m = l << 2;
  for (int j = 0; j < l; j += Kit::kStep)
    Kit::Butterfly(a, j, l);
  for (int j = m; j < l + m; j += Kit::kStep)
    Kit::Eighth(a, j, l, w[2]);
  for (int k = 2 * m, k1 = 2; k < n; k += 2 * m, k1 += 2) {
    Radix4Twiddles even, odd;
    Radix4GroupTwiddles(w, k1, &even, &odd);
    for (int j = k; j < l + k; j += Kit::kStep)
      Kit::Twiddled(a, j, l, even, false);
    for (int j = k + m; j < l + k + m; j += Kit::kStep)
      Kit::Twiddled(a, j, l, odd, true);
  }
}

// Every radix-4 stage that fits below n / 4: the first stage, then spans
// 8, 32, ... with the kit's butterflies. Returns the span of the stage
// still to run: a radix-4 stage when it is n / 4, else a radix-2 stage.
template <typename Kit = Radix4Scalar>
int Radix4Stages(int n, float* a, const float* w) {
  int l = 2;
  if (n > 8) {
    Radix4FirstStage(n, a, w);
    l = 8;
    for (; (l << 2) < n; l <<= 2)
      Radix4Stage<Kit>(n, l, a, w);
  }
  return l;
}

// The radix-2 stage of span l that ends the transform when the radix-4
// stages stop at n / 8.
inline void Radix2Stage(int l, float* a) {
  for (int j = 0; j < l; j += 2) {
    const int j1 = j + l;
    const float x0r = a[j] - a[j1];
    const float x0i = a[j + 1] - a[j1 + 1];
    a[j] += a[j1];
    a[j + 1] += a[j1 + 1];
    a[j1] = x0r;
    a[j1 + 1] = x0i;
  }
}

// Turns the half-length complex transform into the packed real spectrum;
// c holds nc cosines.
inline void RealForwardStep(int n, float* a, int nc, const float* c) {
  const int m = n >> 1;
  const int ks = 2 * nc / m;
  for (int j = 2, kk = ks; j < m; j += 2, kk += ks) {
    const int k = n - j;
    const float wkr = 0.5f - c[nc - kk];
    const float wki = c[kk];
    const float xr = a[j] - a[k];
    const float xi = a[j + 1] + a[k + 1];
    const float yr = wkr * xr - wki * xi;
    const float yi = wkr * xi + wki * xr;
    a[j] -= yr;
    a[j + 1] -= yi;
    a[k] += yr;
    a[k + 1] -= yi;
  }
}

}  // namespace webrtc

#endif  // APM_AUDIO_PROCESSING_COMMON_SPLIT_RADIX_FFT_H_
