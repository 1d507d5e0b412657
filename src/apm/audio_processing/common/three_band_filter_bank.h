// Polyphase cosine-modulated filter bank: splits a 48 kHz frame into three
// critically sampled 16 kHz bands and joins them back.
#ifndef APM_AUDIO_PROCESSING_COMMON_THREE_BAND_FILTER_BANK_H_
#define APM_AUDIO_PROCESSING_COMMON_THREE_BAND_FILTER_BANK_H_

#include <stddef.h>

#include <memory>
#include <vector>

#include "apm/audio_processing/common/sparse_fir_filter.h"

namespace vantel_apm {

constexpr size_t kNumBands = 3;

// a / b; stops the process when b does not divide a.
size_t CheckedDivExact(size_t a, size_t b);

class ThreeBandFilterBank {
 public:
  // `length` (480 in the system) must be divisible by 3.
  explicit ThreeBandFilterBank(size_t length);
  ~ThreeBandFilterBank();

  // `length` input samples in, three bands of length / 3 out.
  void Analysis(const float* in, size_t length, float* const* out);
  // Three bands of `split_length` in, 3 * split_length samples out.
  void Synthesis(const float* const* in, size_t split_length, float* out);

 private:
  std::vector<float> in_buffer_;
  std::vector<float> out_buffer_;
  std::vector<std::unique_ptr<SparseFirFilter>> analysis_filters_;
  std::vector<std::unique_ptr<SparseFirFilter>> synthesis_filters_;
  float modulation_[12][kNumBands];
};

}  // namespace vantel_apm

#endif  // APM_AUDIO_PROCESSING_COMMON_THREE_BAND_FILTER_BANK_H_
