#include "apm/audio_processing/common/three_band_filter_bank.h"

#include <math.h>
#include <string.h>

#include "apm/audio_processing/common/check_failure.h"

namespace vantel_apm {
namespace {

constexpr size_t kSparsity = 4;
constexpr size_t kNumCoeffs = 4;

// Low-pass prototype split into 12 polyphase rows of 4 taps.
constexpr float kLowpassCoeffs[kNumBands * kSparsity][kNumCoeffs] = {
    {-0.00047749f, -0.00496888f, +0.16547118f, +0.00425496f},
    {-0.00173287f, -0.01585778f, +0.14989004f, +0.00994113f},
    {-0.00304815f, -0.02536082f, +0.12154542f, +0.01157993f},
    {-0.00383509f, -0.02982767f, +0.08543175f, +0.00983212f},
    {-0.00346946f, -0.02587886f, +0.04760441f, +0.00607594f},
    {-0.00154717f, -0.01136076f, +0.01387458f, +0.00186353f},
    {+0.00186353f, +0.01387458f, -0.01136076f, -0.00154717f},
    {+0.00607594f, +0.04760441f, -0.02587886f, -0.00346946f},
    {+0.00983212f, +0.08543175f, -0.02982767f, -0.00383509f},
    {+0.01157993f, +0.12154542f, -0.02536082f, -0.00304815f},
    {+0.00994113f, +0.14989004f, -0.01585778f, -0.00173287f},
    {+0.00425496f, +0.16547118f, -0.00496888f, -0.00047749f}};

}  // namespace

size_t CheckedDivExact(size_t a, size_t b) {
  APM_CHECK_EQ(a % b, 0u) << a << " is not evenly divisible by " << b;
  return a / b;
}

ThreeBandFilterBank::ThreeBandFilterBank(size_t length)
    : in_buffer_(CheckedDivExact(length, kNumBands)),
      out_buffer_(in_buffer_.size()) {
  for (size_t i = 0; i < kSparsity; ++i) {
    for (size_t j = 0; j < kNumBands; ++j) {
      const float* row = kLowpassCoeffs[i * kNumBands + j];
      analysis_filters_.push_back(
          std::make_unique<SparseFirFilter>(row, kNumCoeffs, kSparsity, i));
      synthesis_filters_.push_back(
          std::make_unique<SparseFirFilter>(row, kNumCoeffs, kSparsity, i));
    }
  }
  for (size_t m = 0; m < 12; ++m)
    for (size_t b = 0; b < kNumBands; ++b)
      modulation_[m][b] = static_cast<float>(
          2.0 * cos(2.0 * M_PI * m * (2.0 * b + 1.0) / 12.0));
}

ThreeBandFilterBank::~ThreeBandFilterBank() = default;

void ThreeBandFilterBank::Analysis(const float* in,
                                   size_t length,
                                   float* const* out) {
  APM_CHECK(in_buffer_.size() == CheckedDivExact(length, kNumBands));
  const size_t n = in_buffer_.size();
  for (size_t b = 0; b < kNumBands; ++b)
    memset(out[b], 0, n * sizeof(float));
  for (size_t i = 0; i < kNumBands; ++i) {
    for (size_t k = 0; k < n; ++k)
      in_buffer_[k] = in[kNumBands * k + kNumBands - 1 - i];
    for (size_t j = 0; j < kSparsity; ++j) {
      const size_t m = i + kNumBands * j;
      analysis_filters_[m]->Filter(in_buffer_.data(), n, out_buffer_.data());
      for (size_t b = 0; b < kNumBands; ++b)
        for (size_t k = 0; k < n; ++k)
          out[b][k] += modulation_[m][b] * out_buffer_[k];
    }
  }
}

void ThreeBandFilterBank::Synthesis(const float* const* in,
                                    size_t split_length,
                                    float* out) {
  APM_CHECK(in_buffer_.size() == split_length);
  memset(out, 0, kNumBands * split_length * sizeof(float));
  for (size_t i = 0; i < kNumBands; ++i) {
    for (size_t j = 0; j < kSparsity; ++j) {
      const size_t m = i + kNumBands * j;
      for (size_t k = 0; k < split_length; ++k) {
        float acc = 0.f;
        for (size_t b = 0; b < kNumBands; ++b)
          acc += modulation_[m][b] * in[b][k];
        in_buffer_[k] = acc;
      }
      synthesis_filters_[m]->Filter(in_buffer_.data(), split_length,
                                    out_buffer_.data());
      for (size_t k = 0; k < split_length; ++k)
        out[kNumBands * k + i] += kNumBands * out_buffer_[k];
    }
  }
}

}  // namespace vantel_apm
