// Smoothed RTT, mean deviation and minimum RTT in the manner of TCP, and the
// long-term loss filter of the BBR controller. Both belong to the controller
// and are driven only by it.
#ifndef RQSE_CONGESTION_CONTROLLER_BBR_RTT_STATS_H_
#define RQSE_CONGESTION_CONTROLLER_BBR_RTT_STATS_H_

#include <cstdint>

#include "rqse/congestion_controller/bbr/network_types.h"

namespace webrtc_qos {
namespace bbr {

class RttStats {
 public:
  static constexpr Duration kInitialRtt{100000};

  // The controller passes an ack delay of 0. Infinite, zero or negative
  // deltas are refused with a warning.
  void UpdateRtt(Duration send_delta, Duration ack_delay);
  void Reset();

  Duration latest_rtt() const { return latest_rtt_; }
  Duration min_rtt() const { return min_rtt_; }  // 0: none yet
  Duration smoothed_rtt() const { return smoothed_rtt_; }
  Duration previous_srtt() const { return previous_srtt_; }
  Duration mean_deviation() const { return mean_deviation_; }
  Duration initial_rtt() const { return initial_rtt_; }

 private:
  Duration latest_rtt_;
  Duration min_rtt_;
  Duration smoothed_rtt_;
  Duration previous_srtt_;
  Duration mean_deviation_;
  Duration initial_rtt_ = kInitialRtt;
};

// Loss over intervals of at least one second and twenty packets.
class FeedbackLossFilter {
 public:
  void Update(int64_t now_ms, int32_t expected, int32_t lost);
  double loss_rate() const { return loss_rate_ < 1.0 ? loss_rate_ : 1.0; }
  int64_t last_lost() const { return last_lost_; }
  int64_t last_expected() const { return last_expected_; }

 private:
  int32_t lost_since_update_ = 0;
  int32_t expected_since_update_ = 0;
  double loss_rate_ = 0;
  int64_t next_update_ms_ = 0;
  int64_t last_lost_ = 0;
  int64_t last_expected_ = 0;
};

}  // namespace bbr
}  // namespace webrtc_qos

#endif  // RQSE_CONGESTION_CONTROLLER_BBR_RTT_STATS_H_
