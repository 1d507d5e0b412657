#include "apm/audio_processing/common/sparse_fir_filter.h"

#include <string.h>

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
  const size_t n = nonzero_coeffs_.size();
  for (size_t i = 0; i < length; ++i) {
    float acc = 0.f;
    size_t j = 0;
    for (; j < n && i >= offset_ + j * sparsity_; ++j)
      acc += in[i - offset_ - j * sparsity_] * nonzero_coeffs_[j];
    for (; j < n; ++j)
      acc += state_[i + (n - j - 1) * sparsity_] * nonzero_coeffs_[j];
    out[i] = acc;
  }
  const size_t s = state_.size();
  if (s == 0)
    return;
  if (length >= s) {
    memcpy(state_.data(), in + length - s, s * sizeof(float));
  } else {
    memmove(state_.data(), state_.data() + length,
            (s - length) * sizeof(float));
    memcpy(state_.data() + s - length, in, length * sizeof(float));
  }
}

}  // namespace vantel_apm
