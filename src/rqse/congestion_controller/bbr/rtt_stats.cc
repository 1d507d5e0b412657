/*
 * Keeps running round-trip and loss statistics from individual measurements. RttStats turns each
 * valid sample into a minimum, a smoothed value and a mean deviation, using zero to mean that no
 * sample has come yet. FeedbackLossFilter sums packet counts over several reports and publishes a
 * loss rate only when enough packets and time have accumulated.
 */
#include "rqse/congestion_controller/bbr/rtt_stats.h"

#include <algorithm>
#include <cstdint>

#include "base/rtc_base/logging.h"

namespace webrtc_qos {
namespace bbr {

void RttStats::UpdateRtt(Duration send_delta, Duration ack_delay) {
  if (!send_delta.IsFinite() || send_delta <= Duration(0)) {
    RTC_LOG(LS_WARNING) << "<RQSE> Ignoring measured send_delta, because it's "
                           "is either infinite, zero, or negative.  "
                           "send_delta = "
                        << send_delta.value;
    return;
  }
  // The minimum uses the raw delta, before any ack delay is taken off. Zero can stand for "none
  // yet" because zero deltas were rejected above.
  if (min_rtt_.value == 0 || min_rtt_ > send_delta)
    min_rtt_ = send_delta;
  previous_srtt_ = smoothed_rtt_;
  // An ack delay as large as the delta would leave nothing or a negative time, so the delta is
  // then used whole.
  const Duration sample =
      send_delta > ack_delay ? send_delta - ack_delay : send_delta;
  latest_rtt_ = sample;
  if (smoothed_rtt_.value == 0) {
    smoothed_rtt_ = sample;
    mean_deviation_ = Duration(sample.value / 2);
    return;
  }
  // Must be taken before smoothed_rtt_ changes. With 100 ms smoothed and a 60 ms sample the
  // difference is 40 ms, and the new smoothed value is 87.5 + 7.5 = 95 ms.
  const Duration diff =
      smoothed_rtt_ > sample ? smoothed_rtt_ - sample : sample - smoothed_rtt_;
  mean_deviation_ = mean_deviation_ * 0.75 + diff * 0.25;
  smoothed_rtt_ = smoothed_rtt_ * 0.875 + sample * 0.125;
  RTC_LOG(LS_VERBOSE) << "<RQSE>  smoothed_rtt ms: " << ToMs(smoothed_rtt_)
                      << " mean_deviation ms: " << ToMs(mean_deviation_)
                      << " rtt_sample ms : " << ToMs(sample) << " min_rtt ms "
                      << ToMs(min_rtt_);
}

void RttStats::Reset() {
  latest_rtt_ = min_rtt_ = smoothed_rtt_ = mean_deviation_ = Duration(0);
  initial_rtt_ = kInitialRtt;
}

void FeedbackLossFilter::Update(int64_t now_ms,
                                int32_t expected,
                                int32_t lost) {
  // Saturating: a report cannot count more than 2^31 packets, but a flood
  // of reports between two publications must not wrap the counters.
  const int64_t e = static_cast<int64_t>(expected_since_update_) + expected;
  const int64_t l = static_cast<int64_t>(lost_since_update_) + lost;
  expected_since_update_ =
      static_cast<int32_t>(std::min<int64_t>(e, INT32_MAX));
  lost_since_update_ = static_cast<int32_t>(std::min<int64_t>(l, INT32_MAX));
  // Returning here keeps the counts, so small reports add up: 15 expected with 1 lost, then 10
  // with 2 lost, publish 3 / 25 = 0.12 if the time has come. The minimum of 20 also rules out
  // division by zero.
  if (expected_since_update_ < 20 || now_ms < next_update_ms_)
    return;
  loss_rate_ = static_cast<double>(lost_since_update_) /
               static_cast<double>(expected_since_update_);
  last_lost_ = lost_since_update_;
  last_expected_ = expected_since_update_;
  next_update_ms_ = SaturatingAdd(now_ms, 1000);
  lost_since_update_ = expected_since_update_ = 0;
}

}  // namespace bbr
}  // namespace webrtc_qos
