/*
 * Logs the elapsed milliseconds from the destructor, so the start passed in has to be a reading of
 * the same clock.
 */
#include "netsdk/qos/time_cost.h"

#include <utility>

#include "base/rtc_base/time_utils.h"
#include "netsdk/common/logger.h"

namespace zephnet {

TimeCost::TimeCost(int64_t start_ms, int64_t threshold_ms, std::string label)
    : start_ms_(start_ms),
      threshold_ms_(threshold_ms),
      label_(std::move(label)) {}

TimeCost::~TimeCost() {
  const int64_t elapsed = rtc::TimeMillis() - start_ms_;
  // With threshold 100, 100 ms stays silent and 101 ms is logged.
  if (threshold_ms_ <= 0 || elapsed > threshold_ms_)
    ZLOGI("%s=%lld", label_.c_str(), static_cast<long long>(elapsed));
}

}  // namespace zephnet
