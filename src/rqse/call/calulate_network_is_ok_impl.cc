/*
 * Feeds each measurement into its own sliding window and judges the link by the windowed values,
 * not by the newest sample alone. Every IsNetworkOK call updates the filters before reading them,
 * so the verdict includes its own input. Changing the bandwidth threshold through set leaves the
 * gathered samples in place.
 */
#include "rqse/call/calulate_network_is_ok_impl.h"

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"

namespace webrtc_qos {

// The filters start at their zero value, so the first real sample replaces all three estimates
// whatever its size.
CalulateNetWorkIsOKImpl::CalulateNetWorkIsOKImpl(const std::string& track_id,
                                                 int64_t rtt_threshold,
                                                 int64_t loss_threshold,
                                                 int64_t bandwidth_threshold)
    : track_id_(track_id),
      k_rtt_threshold_(rtt_threshold),
      k_loss_threshold_(loss_threshold),
      k_bandwidth_threshold_(bandwidth_threshold),
      bandwidth_filter_(kBandwidthWindowMs, 0, rtc::TimeMillis()),
      rtt_filter_(kRttWindowMs, 0, rtc::TimeMillis()),
      loss_filter_(kLossWindowMs, 0, rtc::TimeMillis()) {}

bool CalulateNetWorkIsOKImpl::set(int32_t value) {
  k_bandwidth_threshold_ = value;
  RTC_LOG(LS_INFO) << "calc_net::set bw_th " << value << " track_id "
                   << track_id_;
  return true;
}

bool CalulateNetWorkIsOKImpl::IsNetworkOK(int64_t rtt_ms,
                                          float loss,
                                          int64_t bandwidth) {
  const int64_t now = rtc::TimeMillis();
  // The filters hold 32-bit samples.
  bandwidth_filter_.Update(static_cast<int32_t>(bandwidth), now);
  rtt_filter_.Update(static_cast<int32_t>(rtt_ms), now);
  // The cast drops the fraction: a loss of 10.9 counts as 10 and passes a threshold of 10.
  loss_filter_.Update(static_cast<int32_t>(loss), now);

  // This filter orders by minimum, so max_bd is the smallest bandwidth in the window.
  const int32_t max_bd = bandwidth_filter_.GetBest();
  const int32_t max_rtt = rtt_filter_.GetBest();
  // The third estimate: a single spike decides for a quarter of the window
  // at most, not the whole of it.
  const int32_t max_loss = loss_filter_.GetThirdBest();

  bool ok = (k_loss_threshold_ <= 0 || k_loss_threshold_ >= max_loss) &&
            (k_rtt_threshold_ <= 0 || k_rtt_threshold_ >= max_rtt);
  // A threshold of 500 gives a floor of 450. The current bandwidth must be positive for the test
  // to run, even if low samples came before.
  const double bw_floor = 0.9 * static_cast<double>(k_bandwidth_threshold_);
  if (bandwidth > 0 && k_bandwidth_threshold_ > 0 && bw_floor > max_bd)
    ok = false;

  RTC_LOG(LS_VERBOSE) << "IsNetworkOK: ret " << ok << " max_bd " << max_bd
                      << " max_rtt " << max_rtt << " max_loss " << max_loss
                      << " track_id " << track_id_ << " k_rtt_threshold_ "
                      << k_rtt_threshold_ << " k_loss_threshold_ "
                      << k_loss_threshold_ << " k_bandwidth_threshold_ "
                      << bw_floor << " in:bandwidth " << bandwidth
                      << " in:rtt_ms " << rtt_ms << " in:loss " << loss;
  return ok;
}

}  // namespace webrtc_qos
