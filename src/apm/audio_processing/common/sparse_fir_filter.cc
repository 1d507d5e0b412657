#include "apm/audio_processing/common/sparse_fir_filter.h"

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "apm/audio_processing/common/check_failure.h"

namespace vantel_apm {

SparseFirFilter::SparseFirFilter(const float* nonzero_coeffs,
                                 size_t num_nonzero_coeffs,
                                 size_t sparsity,
                                 size_t offset)
    : sparsity_(sparsity),
      offset_(offset),
      nonzero_coeffs_(nonzero_coeffs, nonzero_coeffs + num_nonzero_coeffs) {
  APM_CHECK_GE(num_nonzero_coeffs, 1u);
  APM_CHECK_GE(sparsity, 1u);
  state_.assign((num_nonzero_coeffs - 1) * sparsity + offset, 0.f);
}

void SparseFirFilter::Filter(const float* in, size_t length, float* out) {
  // The history and the block in one array: every tap then reads a plain
  // run of it, four outputs at a time. Each output still adds its taps
  // first to last from zero, so the sums are the ones a sample-by-sample
  // loop gives, bit for bit.
  const size_t n = nonzero_coeffs_.size();
  const size_t s = state_.size();
  window_.resize(s + length);
  if (s > 0)
    memcpy(window_.data(), state_.data(), s * sizeof(float));
  if (length > 0)
    memcpy(window_.data() + s, in, length * sizeof(float));
  // Tap j of output i reads window_[s - offset_ - j * sparsity_ + i]; the
  // history is long enough that the last tap starts at index 0.
  const float* const window = window_.data();
  const float* const coeffs = nonzero_coeffs_.data();
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= length; i += 4) {
    __m128 acc = _mm_setzero_ps();
    for (size_t j = 0; j < n; ++j) {
      const __m128 x = _mm_loadu_ps(window + s - offset_ - j * sparsity_ + i);
      acc = _mm_add_ps(acc, _mm_mul_ps(x, _mm_set1_ps(coeffs[j])));
    }
    _mm_storeu_ps(out + i, acc);
  }
#endif
  for (; i < length; ++i) {
    float acc = 0.f;
    for (size_t j = 0; j < n; ++j)
      acc += window[s - offset_ - j * sparsity_ + i] * coeffs[j];
    out[i] = acc;
  }
  if (s > 0)
    memcpy(state_.data(), window + length, s * sizeof(float));
}

}  // namespace vantel_apm
