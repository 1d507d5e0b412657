/*
 * Supplies the three inner loops of the echo canceller as tables of function pointers, one in
 * plain C++ and one in SSE2. They sum filter-times-far products over the blocks, weigh the blocks
 * by their norms and form the step-weighted gradient. Spectra are packed as DC, (re, im) pairs,
 * Nyquist, with N even. MdfActiveKernels picks a table once per process; the other two accessors
 * return a given table, so that implementations can be compared.
 */
#include "apm/audio_processing/mdf/mdf_kernels.h"

#include <cmath>

#include "apm/audio_processing/common/apm_log_macros.h"
#include "apm/audio_processing/common/cpu_features.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using webrtc::CpuHasFeature;
using webrtc::kCpuSse2;
using webrtc::MdfActiveKernels;
using webrtc::MdfKernels;
using webrtc::MdfPlainKernels;
using webrtc::MdfSse2Kernels;

namespace {

// Clears acc and then adds X times Y for each of the M blocks, so acc may not overlap the inputs.
// DC and Nyquist are real and stand outside the complex loop.
void PlainSpectralMulAccum(const float* X,
                           const float* Y,
                           float* acc,
                           int N,
                           int M) {
  for (int i = 0; i < N; ++i)
    acc[i] = 0.0f;
  for (int j = 0; j < M; ++j) {
    acc[0] += X[0] * Y[0];
    for (int i = 1; i < N - 1; i += 2) {
      acc[i] += X[i] * Y[i] - X[i + 1] * Y[i + 1];
      acc[i + 1] += X[i + 1] * Y[i] + X[i] * Y[i + 1];
    }
    acc[N - 1] += X[N - 1] * Y[N - 1];
    X += N;
    Y += N;
  }
}

// Adds a tenth of the largest norm to each block, so weak blocks keep adapting, then scales the
// sum to below 0.99. Norms 1 and 3 become 1.3 and 3.3; with the initial 1 the sum is 5.6, giving
// about 0.23 and 0.58.
int FinishProp(float* prop, int M, int strongest, float max_sum) {
  float prop_sum = 1.0f;
  for (int i = 0; i < M; ++i) {
    prop[i] += 0.1f * max_sum;
    prop_sum += prop[i];
  }
  for (int i = 0; i < M; ++i)
    prop[i] = 0.99f * prop[i] / prop_sum;
  return strongest;
}

int PlainAdjustProp(const float* W, int N, int M, float* prop) {
  float max_sum = 1.0f;
  int strongest = 0;
  // Each norm is at least 1, so block 0 beats this start value. The strict comparison gives ties
  // to the lower index; a zeroed filter reports block 0.
  float best = -1.0f;
  for (int i = 0; i < M; ++i) {
    float tmp = 1.0f;
    const float* w = W + i * N;
    for (int j = 0; j < N; ++j)
      tmp += w[j] * w[j];
    prop[i] = std::sqrt(tmp);
    if (prop[i] > max_sum)
      max_sum = prop[i];
    if (prop[i] > best) {
      best = prop[i];
      strongest = i;
    }
  }
  return FinishProp(prop, M, strongest, max_sum);
}

// Computes conj(X) * Y, scaled per bin by p * w. w holds N/2 + 1 gains, one for each bin, and j is
// left at N/2 for the Nyquist value.
void PlainWeightedMulConj(const float* w,
                          float p,
                          const float* X,
                          const float* Y,
                          float* prod,
                          int N) {
  prod[0] = p * w[0] * X[0] * Y[0];
  int j = 1;
  for (int i = 1; i < N - 1; i += 2, ++j) {
    const float W = p * w[j];
    prod[i] = W * (X[i] * Y[i] + X[i + 1] * Y[i + 1]);
    prod[i + 1] = W * (-X[i + 1] * Y[i] + X[i] * Y[i + 1]);
  }
  prod[N - 1] = p * w[j] * X[N - 1] * Y[N - 1];
}

#if defined(__SSE2__)
// Two complex bins per step: [re0, im0, re1, im1].
inline __m128 ComplexMul(__m128 a, __m128 b) {
  const __m128 a_re = _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 2, 0, 0));
  const __m128 a_im = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 3, 1, 1));
  // Swaps re and im within each bin, so that a_im * b_sw holds [ai bi, ai br].
  const __m128 b_sw = _mm_shuffle_ps(b, b, _MM_SHUFFLE(2, 3, 0, 1));
  // _mm_set_ps lists the highest lane first, so the real lanes get -1 and the imaginary ones +1.
  const __m128 sign = _mm_set_ps(1.0f, -1.0f, 1.0f, -1.0f);
  return _mm_add_ps(_mm_mul_ps(a_re, b),
                    _mm_mul_ps(_mm_mul_ps(a_im, b_sw), sign));
}

void Sse2SpectralMulAccum(const float* X,
                          const float* Y,
                          float* acc,
                          int N,
                          int M) {
  for (int i = 0; i < N; ++i)
    acc[i] = 0.0f;
  // End of the part that fits whole groups of two bins. For N = 320 it is 317: the vector loop
  // covers 1 .. 316, the scalar loop the bin at 317 and 318, and 319 is Nyquist.
  const int pairs_end = 1 + ((N - 2) / 4) * 4;
  for (int j = 0; j < M; ++j) {
    acc[0] += X[0] * Y[0];
    int i = 1;
    for (; i < pairs_end; i += 4) {
      // The pairs start at index 1, so the loads and stores must be the unaligned kind.
      const __m128 p = ComplexMul(_mm_loadu_ps(X + i), _mm_loadu_ps(Y + i));
      _mm_storeu_ps(acc + i, _mm_add_ps(_mm_loadu_ps(acc + i), p));
    }
    for (; i < N - 1; i += 2) {
      acc[i] += X[i] * Y[i] - X[i + 1] * Y[i + 1];
      acc[i + 1] += X[i + 1] * Y[i] + X[i] * Y[i + 1];
    }
    acc[N - 1] += X[N - 1] * Y[N - 1];
    X += N;
    Y += N;
  }
}

// Sums each block's squares in four lanes over groups of eight values, then
// the lanes, then the tail, and adds the 1 last: the last bits may differ
// from the plain kernel's in-order sum.
int Sse2AdjustProp(const float* W, int N, int M, float* prop) {
  float max_sum = 1.0f;
  int strongest = 0;
  float best = -1.0f;
  for (int i = 0; i < M; ++i) {
    const float* w = W + i * N;
    __m128 lanes = _mm_setzero_ps();
    int j = 0;
    for (; j + 8 <= N; j += 8) {
      const __m128 a = _mm_loadu_ps(w + j);
      const __m128 b = _mm_loadu_ps(w + j + 4);
      lanes = _mm_add_ps(lanes, _mm_add_ps(_mm_mul_ps(a, a), _mm_mul_ps(b, b)));
    }
    float l[4];
    _mm_storeu_ps(l, lanes);
    float tmp = (l[0] + l[1]) + (l[2] + l[3]);
    // Takes what is left after the groups of eight; with N = 320 there is nothing.
    for (; j < N; ++j)
      tmp += w[j] * w[j];
    tmp += 1.0f;
    prop[i] = std::sqrt(tmp);
    if (prop[i] > max_sum)
      max_sum = prop[i];
    if (prop[i] > best) {
      best = prop[i];
      strongest = i;
    }
  }
  return FinishProp(prop, M, strongest, max_sum);
}

void Sse2WeightedMulConj(const float* w,
                         float p,
                         const float* X,
                         const float* Y,
                         float* prod,
                         int N) {
  prod[0] = p * w[0] * X[0] * Y[0];
  const int pairs_end = 1 + ((N - 2) / 4) * 4;
  const __m128 sign = _mm_set_ps(1.0f, -1.0f, 1.0f, -1.0f);
  int i = 1, j = 1;
  for (; i < pairs_end; i += 4, j += 2) {
    const __m128 x = _mm_loadu_ps(X + i);
    const __m128 y = _mm_loadu_ps(Y + i);
    // conj(x) * y = [xr yr + xi yi, xr yi - xi yr]
    const __m128 x_re = _mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 2, 0, 0));
    const __m128 x_im = _mm_shuffle_ps(x, x, _MM_SHUFFLE(3, 3, 1, 1));
    const __m128 y_sw = _mm_shuffle_ps(y, y, _MM_SHUFFLE(2, 3, 0, 1));
    // Subtracting the signed product, where ComplexMul adds it, is what conjugates x.
    const __m128 c = _mm_sub_ps(_mm_mul_ps(x_re, y),
                                _mm_mul_ps(_mm_mul_ps(x_im, y_sw), sign));
    // Each gain fills two lanes because a bin's re and im share it; the arguments run from the
    // highest lane down, so w[j] goes to the first bin.
    const __m128 g = _mm_set_ps(p * w[j + 1], p * w[j + 1], p * w[j], p * w[j]);
    _mm_storeu_ps(prod + i, _mm_mul_ps(g, c));
  }
  for (; i < N - 1; i += 2, ++j) {
    const float W = p * w[j];
    prod[i] = W * (X[i] * Y[i] + X[i + 1] * Y[i + 1]);
    prod[i + 1] = W * (-X[i + 1] * Y[i] + X[i] * Y[i + 1]);
  }
  prod[N - 1] = p * w[j] * X[N - 1] * Y[N - 1];
}
#endif

const MdfKernels kMdfPlain = {&PlainSpectralMulAccum, &PlainAdjustProp,
                              &PlainWeightedMulConj};
#if defined(__SSE2__)
const MdfKernels kMdfSse2 = {&Sse2SpectralMulAccum, &Sse2AdjustProp,
                             &Sse2WeightedMulConj};
#else
// Without SSE2 this name refers to the plain table, so MdfSse2Kernels still returns callable
// kernels.
const MdfKernels& kMdfSse2 = kMdfPlain;
#endif

const MdfKernels& ChooseKernels() {
  if (CpuHasFeature(kCpuSse2) != 0) {
    APM_LOGF("[MDF] use sse2 \n");
    return kMdfSse2;
  }
  return kMdfPlain;
}

}  // namespace

namespace webrtc {

const MdfKernels& MdfPlainKernels() {
  return kMdfPlain;
}
const MdfKernels& MdfSse2Kernels() {
  return kMdfSse2;
}

const MdfKernels& MdfActiveKernels() {
  // A function-local static is initialised once, even with several threads calling, so the CPU is
  // tested and the choice logged at most once. The tables live as long as the program, so a state
  // may keep a pointer to its table.
  static const MdfKernels& chosen = ChooseKernels();
  return chosen;
}

}  // namespace webrtc
