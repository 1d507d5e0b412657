/*
 * Smooths a vector in place with two chained low-pass stages. Each step takes the rate of change
 * from the previous raw input, smooths it in the derivative stage, turns its size into a cutoff
 * per value, and lets the value stage blend with factors made from those cutoffs. The stages read
 * their factors through raw pointers into arrays that OneEuroFilter owns, so new factors must be
 * written before the value stage runs.
 */
#include "pose/one_euro_filter.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "pose/pose_log.h"

namespace {

constexpr float kTwoPi = 6.283186f;

std::unique_ptr<float[]> ZeroedFloats(int n) {
  return std::unique_ptr<float[]>(new float[n > 0 ? n : 0]());
}

}  // namespace

LowPassFilter::LowPassFilter(int num, const float* factors)
    : num_(num > 0 ? num : 0),
      factors_(factors),
      previous_input_(ZeroedFloats(num_)),
      previous_output_(ZeroedFloats(num_)),
      output_(ZeroedFloats(num_)) {}

const float* LowPassFilter::filter(const float* input) {
  float* out = output_.get();
  // Each output moves from the last one towards the input by its factor: from 10 towards 20 with
  // factor 0.25 gives 12.5. The first step has no history and copies the input.
  if (initialised_) {
    const float* prev = previous_output_.get();
    for (int i = 0; i < num_; ++i)
      out[i] = (input[i] - prev[i]) * factors_[i] + prev[i];
  } else {
    if (num_ > 0)
      std::memcpy(out, input, sizeof(float) * num_);
    initialised_ = true;
  }
  if (num_ > 0) {
    std::memcpy(previous_input_.get(), input, sizeof(float) * num_);
    std::memcpy(previous_output_.get(), out, sizeof(float) * num_);
  }
  return out;
}

void LowPassFilter::reset() {
  initialised_ = false;
  if (num_ > 0) {
    std::memset(previous_input_.get(), 0, sizeof(float) * num_);
    std::memset(previous_output_.get(), 0, sizeof(float) * num_);
  }
}

OneEuroFilter::OneEuroFilter(int num,
                             float freq,
                             float mincutoff,
                             float beta,
                             float dcutoff) {
  if (num <= 0)
    PosePrint("num should be > 0");
  if (freq <= 0)
    PosePrint("freq should be > 0");
  if (mincutoff <= 0)
    PosePrint("mincutoff should be > 0");
  if (dcutoff <= 0)
    PosePrint("dcutoff should be > 0");
  // A negative count would make the allocations fail: it filters nothing.
  num_ = num > 0 ? num : 0;
  freq_ = freq;
  beta_ = beta;
  mincutoff_ = mincutoff;
  dcutoff_ = dcutoff;
  cutoff_ = ZeroedFloats(num_);
  derivative_ = ZeroedFloats(num_);
  derivative_factors_ = ZeroedFloats(num_);
  value_factors_ = ZeroedFloats(num_);
  const float valueAlpha = alpha(mincutoff_);
  for (int i = 0; i < num_; ++i)
    value_factors_[i] = valueAlpha;
  // The stage keeps the bare pointer, so value_factors_ is allocated first and afterwards only
  // rewritten in place.
  value_stage_ = std::make_unique<LowPassFilter>(num_, value_factors_.get());
  const float derivativeAlpha = alpha(dcutoff_);
  for (int i = 0; i < num_; ++i)
    derivative_factors_[i] = derivativeAlpha;
  derivative_stage_ =
      std::make_unique<LowPassFilter>(num_, derivative_factors_.get());
}

OneEuroFilter::~OneEuroFilter() = default;

float OneEuroFilter::alpha(float cutoff) const {
  // At freq_ 30 a cutoff of 1 gives 6.28 / 36.28, about 0.17; a higher cutoff brings the factor
  // nearer to 1, which smooths less.
  const float w = cutoff * kTwoPi;
  return w / (freq_ + w);
}

void OneEuroFilter::filter(float* values) {
  if (num_ == 0 || !values)
    return;
  float* d = derivative_.get();
  // The previous input must be read before the value stage runs, since that call overwrites it
  // with the current values.
  if (value_stage_->initialised()) {
    const float* prev = value_stage_->previousInput();
    for (int i = 0; i < num_; ++i)
      d[i] = (values[i] - prev[i]) * freq_;
  } else {
    std::memset(d, 0, sizeof(float) * num_);
  }
  const float* smoothed = derivative_stage_->filter(d);
  for (int i = 0; i < num_; ++i) {
    cutoff_[i] = std::fabs(smoothed[i]) * beta_ + mincutoff_;
    value_factors_[i] = alpha(cutoff_[i]);
  }
  const float* result = value_stage_->filter(values);
  std::memcpy(values, result, sizeof(float) * num_);
}

void OneEuroFilter::reset() {
  // The factors cleared below are recomputed by the next filter() call, whose value stage copies
  // its input anyway.
  value_stage_->reset();
  if (num_ > 0) {
    std::memset(cutoff_.get(), 0, sizeof(float) * num_);
    std::memset(derivative_.get(), 0, sizeof(float) * num_);
    std::memset(value_factors_.get(), 0, sizeof(float) * num_);
  }
}
