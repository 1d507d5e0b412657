// Maps the RTP timestamp of a received frame to its capture time on this
// side's NTP clock, from the sender's reports and the arrival times of
// those reports.
#ifndef RQSE_RTP_RTCP_REMOTE_NTP_TIME_ESTIMATOR_H_
#define RQSE_RTP_RTCP_REMOTE_NTP_TIME_ESTIMATOR_H_

#include <cstdint>
#include <memory>

#include "base/system_wrappers/rtp_to_ntp_estimator.h"

namespace webrtc {
class Clock;
}

namespace webrtc_qos {

class TimestampExtrapolator;

// Not thread-safe: the owner serialises the calls.
class RemoteNtpTimeEstimator {
 public:
  explicit RemoteNtpTimeEstimator(webrtc::Clock* clock);
  ~RemoteNtpTimeEstimator();
  RemoteNtpTimeEstimator(const RemoteNtpTimeEstimator&) = delete;
  RemoteNtpTimeEstimator& operator=(const RemoteNtpTimeEstimator&) = delete;

  // False for a report the line fit cannot use.
  bool UpdateRtcpTimestamp(int64_t rtt_ms,
                           uint32_t ntp_secs,
                           uint32_t ntp_frac,
                           uint32_t rtp_timestamp);
  // Capture time in NTP ms on this side's clock, or -1 while unknown.
  int64_t Estimate(uint32_t rtp_timestamp);

  // The sender's send time of a report, ms, the fraction rounded.
  static int64_t NtpToMs(uint32_t ntp_secs, uint32_t ntp_frac);

 private:
  webrtc::Clock* const clock_;
  std::unique_ptr<TimestampExtrapolator> ts_extrapolator_;
  webrtc::RtpToNtpEstimator rtp_to_ntp_;
  int64_t last_timing_log_ms_ = -1;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_REMOTE_NTP_TIME_ESTIMATOR_H_
