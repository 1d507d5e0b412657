// Test support, header only: an echo canceller core record set up just far
// enough for its stages (linear filter, suppressors) to run without the
// core's framing, and a kernel table whose gain entries can be pinned or
// recorded.
#ifndef APM_AUDIO_PROCESSING_TESTING_AEC_STAGE_FIXTURE_H_
#define APM_AUDIO_PROCESSING_TESTING_AEC_STAGE_FIXTURE_H_

#include <memory>
#include <random>
#include <vector>

#include "apm/audio_processing/aec/aec_core_state.h"
#include "apm/audio_processing/aec/aec_linear.h"
#include "apm/audio_processing/aec/aec_suppressor.h"
#include "apm/audio_processing/mdf/mdf.h"

namespace apm_test {

struct StageCoreDeleter {
  void operator()(webrtc::AecCore* c) const {
    mdf_free(c->mdf);
    delete c;
  }
};
using StageCore = std::unique_ptr<webrtc::AecCore, StageCoreDeleter>;

// A zeroed record with the stages' start values at `rate`; nlpmode 1,
// normal (not extended) filter, kernels `k` (null: the process table).
inline StageCore NewStageCore(int rate,
                              const webrtc::AecKernels* k = nullptr,
                              bool with_mdf = false) {
  StageCore c(new webrtc::AecCore());
  AecFft_Init(&c->fft, -1);
  c->kernels = k;
  c->sample_rate = rate;
  c->num_bands = rate == 8000 ? 1 : rate / 16000;
  c->rate_factor = c->num_bands > 1 ? 2 : rate / 8000;
  c->nlpmode = 1;
  c->extended_filter = 0;
  AecLinear_Reset(c.get());
  AecSuppressor_Reset(c.get());
  if (with_mdf)
    c->mdf = mdf_create(webrtc::kAecBlockLen, 5376, 1, 1);
  return c;
}

inline std::vector<float> Noise(size_t n, float rms, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, rms);
  std::vector<float> v(n);
  for (float& x : v)
    x = g(rng);
  return v;
}

}  // namespace apm_test

#endif  // APM_AUDIO_PROCESSING_TESTING_AEC_STAGE_FIXTURE_H_
