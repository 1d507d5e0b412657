// rtc::TimeCostCounter: how long a code section takes, summarised in one
// log line (count, sum, average, maximum, minimum) every ten seconds.
// rtc::ScopedTimeCost times one run of a scope. Not thread-safe.
#ifndef BASE_RTC_BASE_TIME_COST_COUNTER_H_
#define BASE_RTC_BASE_TIME_COST_COUNTER_H_

#include <cstdint>
#include <string>

namespace rtc {

class TimeCostCounter {
 public:
  static constexpr int64_t kWindowMs = 10000;

  TimeCostCounter();

  void SetName(const std::string& name) { name_ = name; }
  // Adds one run from `start_ms` to `end_ms` (wall-clock ms).
  void AddTimeCost(int64_t start_ms, int64_t end_ms);

 private:
  int64_t window_start_ms_;
  int64_t sum_ms_;
  int64_t max_ms_;
  int64_t min_ms_;
  int64_t count_;
  bool started_;
  std::string name_;
};

class ScopedTimeCost {
 public:
  explicit ScopedTimeCost(TimeCostCounter* counter);
  ~ScopedTimeCost();
  ScopedTimeCost(const ScopedTimeCost&) = delete;
  ScopedTimeCost& operator=(const ScopedTimeCost&) = delete;

 private:
  TimeCostCounter* const counter_;
  const int64_t start_ms_;
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_TIME_COST_COUNTER_H_
