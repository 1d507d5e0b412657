/*
 * Collects durations in a deque and condenses them into one log line on request. Begin stores a
 * start time that End subtracts from the current time, while AddSample takes a finished duration;
 * both paths append microseconds. Recording and reporting hinge on enabled_, which Begin and
 * AddSample refresh from the log level and End and Report only read. The scoped record keeps no
 * samples and logs from its destructor.
 */
#include "marlo/engine/profiler.h"

#include <algorithm>

#include "base/rtc_base/time_utils.h"
#include "marlo/engine/logger.h"

namespace marlo {

void CostTimeProfiler::Begin() {
  enabled_ = IsLogLevelEnabled(4);
  if (enabled_)
    start_ = rtc::TimeUTCMicros();
}

void CostTimeProfiler::End() {
  // Follows the level Begin saw, so enabling level 4 midway cannot pair this call with a stale
  // start_.
  if (!enabled_)
    return;
  // Wall-clock time can be set back between Begin and End; a negative span
  // counts as 0 rather than as an enormous unsigned duration.
  const int64_t span = rtc::TimeUTCMicros() - start_;
  samples_.push_back(span > 0 ? static_cast<uint64_t>(span) : 0);
}

void CostTimeProfiler::AddSample(uint64_t microseconds) {
  enabled_ = IsLogLevelEnabled(4);
  if (enabled_)
    samples_.push_back(microseconds);
}

void CostTimeProfiler::Report(bool clear_all, int keep) {
  if (!enabled_ || samples_.empty())
    return;
  const size_t count = samples_.size();
  double sum = 0;
  uint64_t max = samples_.front();
  uint64_t min = samples_.front();
  for (uint64_t s : samples_) {
    sum += static_cast<double>(s);
    max = std::max(max, s);
    min = std::min(min, s);
  }
  uint64_t average = static_cast<uint64_t>(sum) / count;
  uint64_t last = samples_.back();
  if (report_in_microseconds_) {
    MARLO_LOG(4,
              "%s cost time(microseconds):count %d Average %lld, Max %lld, "
              "Min %lld, last %lld",
              name_.c_str(), static_cast<int>(count),
              static_cast<long long>(average), static_cast<long long>(max),
              static_cast<long long>(min), static_cast<long long>(last));
  } else {
    // Samples stay in microseconds; the division truncates, so 1999 prints as 1.
    MARLO_LOG(4,
              "%s cost time(milliseconds):count %d Average %lld, Max %lld, "
              "Min %lld, last %lld",
              name_.c_str(), static_cast<int>(count),
              static_cast<long long>(average / 1000),
              static_cast<long long>(max / 1000),
              static_cast<long long>(min / 1000),
              static_cast<long long>(last / 1000));
  }
  if (clear_all) {
    samples_.clear();
    return;
  }
  // Leaves at most keep - 1 samples, so the next one fits: with keep 30, 30 held become 29. For
  // keep 0 or below the size test always holds and the empty test ends the loop.
  while (!samples_.empty() &&
         samples_.size() >= static_cast<size_t>(std::max(keep, 0)))
    samples_.pop_front();
}

AlgTimingRecord::AlgTimingRecord(std::string name, bool in_microseconds)
    : start_(rtc::TimeUTCMicros()),
      name_(std::move(name)),
      in_microseconds_(in_microseconds) {}

AlgTimingRecord::~AlgTimingRecord() {
  const long long elapsed =
      std::max<long long>(0, rtc::TimeUTCMicros() - start_);
  if (in_microseconds_)
    MARLO_LOG(4, "%s cost time(microseconds):%lld", name_.c_str(), elapsed);
  else
    MARLO_LOG(4, "%s cost time(milliseconds):%lld", name_.c_str(),
              elapsed / 1000);
}

}  // namespace marlo
