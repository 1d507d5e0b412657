/*
 * Holds one smoothed value between calls, which Apply updates and caps and Reset marks as
 * undefined.
 */
#include "base/rtc_base/exp_filter.h"

#include <math.h>

namespace rtc {

ExpFilter::ExpFilter(float alpha, float max) : max_(max) {
  Reset(alpha);
}

void ExpFilter::Reset(float alpha) {
  alpha_ = alpha;
  filtered_ = kValueUndefined;
}

float ExpFilter::Apply(float exp, float sample) {
  if (filtered_ == kValueUndefined) {
    filtered_ = sample;
  } else if (exp == 1.0f) {
    filtered_ = alpha_ * filtered_ + (1 - alpha_) * sample;
  } else {
    // With alpha_ 0.5 and exp 2 the old value weighs 0.25 and the sample 0.75.
    const float alpha = powf(alpha_, exp);
    filtered_ = alpha * filtered_ + (1 - alpha) * sample;
  }
  // The capped value is stored, so the next call smooths from it.
  if (max_ != kValueUndefined && filtered_ > max_)
    filtered_ = max_;
  return filtered_;
}

void ExpFilter::UpdateBase(float alpha) {
  alpha_ = alpha;
}

}  // namespace rtc
