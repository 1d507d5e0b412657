// Events per second over a sliding window of time stamps: the send rates
// of the statistics (one sample per sent frame).
#ifndef CORE_RATE_COUNTER_H_
#define CORE_RATE_COUNTER_H_

#include <stdint.h>

#include <deque>

namespace avcore {

class RateCounter {
 public:
  // `window_us`: how far back samples count (users pass 1000000).
  explicit RateCounter(int64_t window_us);

  // `now_us` in microseconds (avbase::NowUs).
  void AddSample(int64_t now_us);
  // 0 with fewer than two samples or when they span less than 5 ms;
  // otherwise one second divided by the mean sample interval.
  float Rate() const;
  void Reset();

 private:
  int64_t window_us_;
  std::deque<int64_t> samples_;  // oldest first
};

}  // namespace avcore

#endif  // CORE_RATE_COUNTER_H_
