// A byte budget that refills at a target rate and is drawn down by what is
// sent. The paced sender keeps three (media, padding, minimum pacing) and
// calls them under its lock.
#ifndef RQSE_PACING_INTERVAL_BUDGET_H_
#define RQSE_PACING_INTERVAL_BUDGET_H_

#include <stdint.h>

namespace webrtc_qos {

class IntervalBudget {
 public:
  explicit IntervalBudget(int32_t initial_target_rate_kbps);

  // The cap is the bytes of one window at the rate: 100 ms while
  // `enable_bbr` is set at the time of the call, else 500 ms. In BBR mode a
  // lower rate also scales the balance down in proportion.
  void set_target_rate_kbps(int32_t target_rate_kbps);
  void IncreaseBudget(int64_t delta_time_ms);
  // The balance never goes below minus the cap.
  void UseBudget(uint64_t bytes);
  // The balance when positive, else 0.
  int32_t bytes_remaining() const;

  int32_t target_rate_kbps() const { return target_rate_kbps_; }
  int32_t max_bytes() const { return max_bytes_; }
  // The signed balance, for tests and statistics.
  int32_t balance() const { return bytes_remaining_; }

 private:
  int32_t target_rate_kbps_ = 0;
  int32_t max_bytes_ = 0;
  int32_t bytes_remaining_ = 0;
  int32_t last_target_rate_kbps_ = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_PACING_INTERVAL_BUDGET_H_
