/*
 * Adds up run times and logs a summary when a run ends at least one window length after the window
 * began. No timer is involved, so an idle window stays open until the next run is added.
 */
#include "base/rtc_base/time_cost_counter.h"

#include <algorithm>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"

namespace rtc {
namespace {

int64_t WallClockMs() {
  return TimeUTCMicros() / kNumMicrosecsPerMillisec;
}

}  // namespace

TimeCostCounter::TimeCostCounter()
    : window_start_ms_(0),
      sum_ms_(0),
      max_ms_(0),
      min_ms_(0),
      count_(0),
      started_(false) {}

void TimeCostCounter::AddTimeCost(int64_t start_ms, int64_t end_ms) {
  if (!started_) {
    // Only the first window opens at a run's start; later ones open at the end of the run that
    // closed the previous window.
    window_start_ms_ = start_ms;
    started_ = true;
  }
  const int64_t cost = end_ms - start_ms;
  sum_ms_ += cost;
  max_ms_ = std::max(max_ms_, cost);
  // The first run sets the minimum, since the 0 left by a reset would otherwise win.
  min_ms_ = count_ == 0 ? cost : std::min(min_ms_, cost);
  ++count_;
  if (end_ms - window_start_ms_ >= kWindowMs) {
    // count_ is at least 1 here: this call has just added a run.
    RTC_LOG(LS_INFO) << name_ << " du:" << (end_ms - window_start_ms_)
                     << " cnt:" << count_ << " sum:" << sum_ms_
                     << " avg:" << sum_ms_ / count_ << " max:" << max_ms_
                     << " min:" << min_ms_;
    sum_ms_ = 0;
    max_ms_ = 0;
    min_ms_ = 0;
    count_ = 0;
    window_start_ms_ = end_ms;
  }
}

ScopedTimeCost::ScopedTimeCost(TimeCostCounter* counter)
    : counter_(counter), start_ms_(WallClockMs()) {}

ScopedTimeCost::~ScopedTimeCost() {
  counter_->AddTimeCost(start_ms_, WallClockMs());
}

}  // namespace rtc
