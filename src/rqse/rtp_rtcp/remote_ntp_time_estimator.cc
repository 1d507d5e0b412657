/*
 * Converts a sender's RTP timestamps to the receiver's NTP time in milliseconds. Sender reports
 * feed two mappings: RTP timestamp to sender NTP time, and sender time in 90 kHz ticks to the
 * local clock. Estimate applies them in that order and then shifts the result from the local clock
 * to NTP.
 */
#include "rqse/rtp_rtcp/remote_ntp_time_estimator.h"

#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "rqse/utility/timestamp_extrapolator.h"

namespace webrtc_qos {

namespace {
// 2^32 fraction units per second, divided by 1000.
constexpr double kNtpFracPerMs = 4.294967296E6;
constexpr int64_t kTimingLogIntervalMs = 10000;
}  // namespace

RemoteNtpTimeEstimator::RemoteNtpTimeEstimator(webrtc::Clock* clock)
    : clock_(clock),
      ts_extrapolator_(std::make_unique<TimestampExtrapolator>(
          clock->TimeInMilliseconds())) {}

RemoteNtpTimeEstimator::~RemoteNtpTimeEstimator() = default;

int64_t RemoteNtpTimeEstimator::NtpToMs(uint32_t ntp_secs, uint32_t ntp_frac) {
  // Adding 0.5 rounds to the nearest millisecond; a fraction of 2^31 gives 500.
  return static_cast<int64_t>(ntp_secs) * 1000 +
         static_cast<int64_t>(ntp_frac / kNtpFracPerMs + 0.5);
}

bool RemoteNtpTimeEstimator::UpdateRtcpTimestamp(int64_t rtt_ms,
                                                 uint32_t ntp_secs,
                                                 uint32_t ntp_frac,
                                                 uint32_t rtp_timestamp) {
  bool new_report = false;
  if (!rtp_to_ntp_.UpdateMeasurements(ntp_secs, ntp_frac, rtp_timestamp,
                                      &new_report)) {
    return false;
  }
  // A report that is not new still succeeds but must not reach the extrapolator, which would pair
  // an old send time with a later arrival.
  if (!new_report)
    return true;
  const int64_t receiver_arrival_ms = clock_->TimeInMilliseconds();
  const int64_t sender_send_ms = NtpToMs(ntp_secs, ntp_frac);
  // Half the round trip stands for the one-way delay, so this is the arrival time on the sender's
  // clock. The cast keeps the low 32 bits, which wrap after about 13 hours.
  const uint32_t timestamp_90k =
      static_cast<uint32_t>((sender_send_ms + rtt_ms / 2) * 90);
  ts_extrapolator_->Update(receiver_arrival_ms, timestamp_90k);
  return true;
}

int64_t RemoteNtpTimeEstimator::Estimate(uint32_t rtp_timestamp) {
  int64_t sender_capture_ntp_ms = 0;
  if (!rtp_to_ntp_.Estimate(rtp_timestamp, &sender_capture_ntp_ms))
    return -1;
  const uint32_t timestamp_90k =
      static_cast<uint32_t>(sender_capture_ntp_ms * 90);
  const int64_t now_ms = clock_->TimeInMilliseconds();
  const int64_t receiver_capture_ms =
      ts_extrapolator_->ExtrapolateLocalTime(timestamp_90k, now_ms, 0);
  // The extrapolator works in TimeInMilliseconds, so the current distance between that clock and
  // NTP is added.
  const int64_t ntp_offset =
      clock_->CurrentNtpInMilliseconds() - clock_->TimeInMilliseconds();
  const int64_t receiver_capture_ntp_ms = receiver_capture_ms + ntp_offset;
  if (now_ms - last_timing_log_ms_ > kTimingLogIntervalMs) {
    RTC_LOG(LS_INFO) << "RTP timestamp: " << rtp_timestamp
                     << " in NTP clock: " << sender_capture_ntp_ms
                     << " estimated time in receiver clock: "
                     << receiver_capture_ms
                     << " converted to NTP clock: " << receiver_capture_ntp_ms;
    last_timing_log_ms_ = now_ms;
  }
  return receiver_capture_ntp_ms;
}

}  // namespace webrtc_qos
