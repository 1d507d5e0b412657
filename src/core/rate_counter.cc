#include "core/rate_counter.h"

namespace avcore {
namespace {

// Below this span the rate says more about timer jitter than about rate.
constexpr int64_t kMinSpanUs = 5000;

}  // namespace

RateCounter::RateCounter(int64_t window_us) : window_us_(window_us) {}

void RateCounter::AddSample(int64_t now_us) {
  while (!samples_.empty() && samples_.front() + window_us_ < now_us)
    samples_.pop_front();
  samples_.push_back(now_us);
}

float RateCounter::Rate() const {
  if (samples_.size() < 2)
    return 0;
  const int64_t span = samples_.back() - samples_.front();
  if (span < kMinSpanUs)
    return 0;
  const int64_t intervals = static_cast<int64_t>(samples_.size()) - 1;
  const int64_t interval = span / intervals;
  // More samples than microseconds in the span: the whole-microsecond mean
  // interval would be 0.
  if (interval == 0)
    return static_cast<float>(intervals * 1000000.0 / span);
  return static_cast<float>(1000000.0 / interval);
}

void RateCounter::Reset() {
  samples_.clear();
}

}  // namespace avcore
