// A scope timer for calls into the SDK user's code: logs the label and the
// elapsed milliseconds when it goes out of scope, always (threshold 0 or
// below) or only when the call took longer than the threshold.
#ifndef NETSDK_QOS_TIME_COST_H_
#define NETSDK_QOS_TIME_COST_H_

#include <cstdint>
#include <string>

namespace zephnet {

class TimeCost {
 public:
  TimeCost(int64_t start_ms, int64_t threshold_ms, std::string label);
  ~TimeCost();
  TimeCost(const TimeCost&) = delete;
  TimeCost& operator=(const TimeCost&) = delete;

 private:
  const int64_t start_ms_;
  const int64_t threshold_ms_;
  const std::string label_;
};

}  // namespace zephnet

#endif  // NETSDK_QOS_TIME_COST_H_
