// Streaming FIR filter whose non-zero taps are evenly spaced: tap j sits at
// delay offset + j * sparsity. Runs one polyphase branch of a long prototype
// without multiplying by the zero taps.
#ifndef APM_AUDIO_PROCESSING_COMMON_SPARSE_FIR_FILTER_H_
#define APM_AUDIO_PROCESSING_COMMON_SPARSE_FIR_FILTER_H_

#include <stddef.h>

#include <vector>

namespace vantel_apm {

class SparseFirFilter {
 public:
  // Stops the process when there is no tap or the sparsity is 0.
  SparseFirFilter(const float* nonzero_coeffs,
                  size_t num_nonzero_coeffs,
                  size_t sparsity,
                  size_t offset);
  SparseFirFilter(const SparseFirFilter&) = delete;
  SparseFirFilter& operator=(const SparseFirFilter&) = delete;

  // Filters `length` samples; `out` must not alias `in`. Consecutive calls
  // form one stream.
  void Filter(const float* in, size_t length, float* out);

 private:
  const size_t sparsity_;
  const size_t offset_;
  const std::vector<float> nonzero_coeffs_;
  std::vector<float> state_;   // oldest first
  std::vector<float> window_;  // the history, then the block being filtered
};

}  // namespace vantel_apm

#endif  // APM_AUDIO_PROCESSING_COMMON_SPARSE_FIR_FILTER_H_
