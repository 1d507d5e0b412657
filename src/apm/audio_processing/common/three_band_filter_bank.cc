/*
 * Splits a full-rate frame into three bands at a third of the rate, and joins three bands back,
 * with the 96-tap prototype cut into 12 sparse branches. Both directions number the branches m = i
 * + 3 * j, where i picks the phase of the full-rate samples and j is the filter's offset in band
 * samples. The filters carry history from call to call, so frames must arrive in stream order.
 * Analysis and synthesis have separate filters but share the two scratch buffers, so calls on one
 * object must not overlap.
 */
#include "apm/audio_processing/common/three_band_filter_bank.h"

#include <math.h>
#include <string.h>

#include "apm/audio_processing/common/check_failure.h"

namespace vantel_apm {
namespace {

constexpr size_t kSparsity = 4;
constexpr size_t kNumCoeffs = 8;

// The prototype lowpass, 96 taps: a sinc with its cutoff at 4 kHz (48 kHz
// rate, -6 dB there, so that neighbouring bands add up flat), under a
// Kaiser window with beta 8, scaled to unit gain at DC. Row m holds taps
// m, m + 12, ..., m + 84. Its stopband lies below -92 dB from 7 kHz on, so
// the images that joining the bands leaves (a band's content mirrored about
// the 16 kHz rate of the bands) stay below -80 dB; a 48-tap prototype left
// them near -57 dB, audible above 12 kHz on speech.
constexpr float kLowpassCoeffs[kNumBands * kSparsity][kNumCoeffs] = {
    {-0.00000406f, -0.00019617f, -0.00132272f, -0.00573570f, +0.16470091f,
     +0.00506472f, +0.00115818f, +0.00016003f},
    {-0.00002022f, -0.00065081f, -0.00411443f, -0.01781705f, +0.14949374f,
     +0.01225207f, +0.00276113f, +0.00035297f},
    {-0.00004462f, -0.00107049f, -0.00638163f, -0.02782713f, +0.12171671f,
     +0.01484582f, +0.00327890f, +0.00038466f},
    {-0.00006708f, -0.00127918f, -0.00722862f, -0.03205950f, +0.08607826f,
     +0.01318137f, +0.00283869f, +0.00030275f},
    {-0.00007032f, -0.00111121f, -0.00598188f, -0.02732324f, +0.04836267f,
     +0.00857009f, +0.00179097f, +0.00017173f},
    {-0.00003557f, -0.00047959f, -0.00247100f, -0.01181343f, +0.01424403f,
     +0.00278520f, +0.00056221f, +0.00004781f},
    {+0.00004781f, +0.00056221f, +0.00278520f, +0.01424403f, -0.01181343f,
     -0.00247100f, -0.00047959f, -0.00003557f},
    {+0.00017173f, +0.00179097f, +0.00857009f, +0.04836267f, -0.02732324f,
     -0.00598188f, -0.00111121f, -0.00007032f},
    {+0.00030275f, +0.00283869f, +0.01318137f, +0.08607826f, -0.03205950f,
     -0.00722862f, -0.00127918f, -0.00006708f},
    {+0.00038466f, +0.00327890f, +0.01484582f, +0.12171671f, -0.02782713f,
     -0.00638163f, -0.00107049f, -0.00004462f},
    {+0.00035297f, +0.00276113f, +0.01225207f, +0.14949374f, -0.01781705f,
     -0.00411443f, -0.00065081f, -0.00002022f},
    {+0.00016003f, +0.00115818f, +0.00506472f, +0.16470091f, -0.00573570f,
     -0.00132272f, -0.00019617f, -0.00000406f},
};

}  // namespace

size_t CheckedDivExact(size_t a, size_t b) {
  APM_CHECK_EQ(a % b, 0u) << a << " is not evenly divisible by " << b;
  return a / b;
}

// in_buffer_ is declared before out_buffer_, so its size is already set when the second
// initialiser reads it.
ThreeBandFilterBank::ThreeBandFilterBank(size_t length)
    : in_buffer_(CheckedDivExact(length, kNumBands)),
      out_buffer_(in_buffer_.size()) {
  for (size_t i = 0; i < kSparsity; ++i) {
    for (size_t j = 0; j < kNumBands; ++j) {
      const float* row = kLowpassCoeffs[i * kNumBands + j];
      // Pushed in the order of the branch index m = 3 * i + j. Branch 7 gets offset 2, so its tap
      // r lies 2 + 4 * r band samples back; with phase 1 that is 1 + 3 * (2 + 4 * r) = 7 + 12 * r
      // full-rate samples, the place of row 7 in the prototype.
      analysis_filters_.push_back(
          std::make_unique<SparseFirFilter>(row, kNumCoeffs, kSparsity, i));
      synthesis_filters_.push_back(
          std::make_unique<SparseFirFilter>(row, kNumCoeffs, kSparsity, i));
    }
  }
  // The cosine repeats every 12 taps because 2 * b + 1 is whole, so one factor serves all eight
  // taps of a branch. At 48 kHz the bands centre on 4, 12 and 20 kHz.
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
  // The branches add into the bands, so these must start at zero. They are cleared before the
  // input is read, so `out` must not overlap `in`.
  for (size_t b = 0; b < kNumBands; ++b)
    memset(out[b], 0, n * sizeof(float));
  for (size_t i = 0; i < kNumBands; ++i) {
    // Phase 0 reads samples 2, 5, 8, ... and phase 2 reads 0, 3, 6, ...: a higher phase means an
    // older sample, as a convolution needs.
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
      // Mixing the bands first takes one filter run per branch instead of one per band. The mix is
      // redone for each j because the cosines depend on m.
      for (size_t k = 0; k < split_length; ++k) {
        float acc = 0.f;
        for (size_t b = 0; b < kNumBands; ++b)
          acc += modulation_[m][b] * in[b][k];
        in_buffer_[k] = acc;
      }
      synthesis_filters_[m]->Filter(in_buffer_.data(), split_length,
                                    out_buffer_.data());
      // The factor 3 makes up for the level lost when band samples are spread over three times as
      // many output slots.
      for (size_t k = 0; k < split_length; ++k)
        out[kNumBands * k + i] += kNumBands * out_buffer_[k];
    }
  }
}

}  // namespace vantel_apm
