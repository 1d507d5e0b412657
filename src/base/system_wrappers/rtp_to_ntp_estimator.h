// Maps RTP timestamps of a received stream onto the sender's NTP clock from
// the (NTP time, RTP timestamp) pairs of its RTCP sender reports, for
// audio/video synchronisation. Owned by one receive stream, which
// serialises the calls.
#ifndef BASE_SYSTEM_WRAPPERS_RTP_TO_NTP_ESTIMATOR_H_
#define BASE_SYSTEM_WRAPPERS_RTP_TO_NTP_ESTIMATOR_H_

#include <stdint.h>

#include <list>

#include "base/system_wrappers/ntp_time.h"

namespace webrtc {

class RtpToNtpEstimator {
 public:
  RtpToNtpEstimator();
  ~RtpToNtpEstimator();

  // One sender report.
  struct RtcpMeasurement {
    RtcpMeasurement(uint32_t ntp_secs, uint32_t ntp_frac, uint32_t timestamp);
    // Same NTP time or same RTP timestamp.
    bool IsEqual(const RtcpMeasurement& other) const;

    NtpTime ntp_time;
    uint32_t rtp_timestamp;
  };

  // The fitted line: unwrapped RTP ticks = frequency_khz × NTP ms + offset.
  struct Parameters {
    double frequency_khz = 0.0;  // RTP ticks per millisecond
    double offset = 0.0;         // in RTP ticks
    bool calculated = false;
  };

  // Takes a sender report. Returns false when it is rejected (NTP time 0, or
  // an invalid report that is not yet the third in a row); true when it is
  // taken, with `*new_rtcp_sr` set, or already known (a held report has the
  // same NTP time or RTP timestamp), with `*new_rtcp_sr` false.
  bool UpdateMeasurements(uint32_t ntp_secs,
                          uint32_t ntp_frac,
                          uint32_t rtp_timestamp,
                          bool* new_rtcp_sr);

  // The sender's NTP time in ms of `rtp_timestamp`. False without a fitted
  // line, without measurements, for a timestamp behind the oldest held one
  // across a wrap, or for a result that is negative or out of range.
  bool Estimate(uint32_t rtp_timestamp, int64_t* rtp_timestamp_ms) const;

  const Parameters& params() const { return params_; }

  static constexpr int kMaxInvalidSamples = 3;

 private:
  void UpdateParameters();

  int consecutive_invalid_samples_;
  std::list<RtcpMeasurement> measurements_;  // newest first, at most 2
  Parameters params_;
};

// Wrap-around check of `new_timestamp` against `old_timestamp`: 1 when the new
// one wrapped forward (it is smaller, but less than 2^31 ahead modulo 2^32),
// -1 when it is a backward wrap (it is larger, but less than 2^31 behind
// modulo 2^32), 0 otherwise.
int CheckForWrapArounds(uint32_t new_timestamp, uint32_t old_timestamp);

// `new_timestamp` unwrapped against `old_timestamp` (2^32 added for a forward
// wrap). False for a backward wrap.
bool CompensateForWrapAround(uint32_t new_timestamp,
                             uint32_t old_timestamp,
                             int64_t* compensated_timestamp);

}  // namespace webrtc

#endif  // BASE_SYSTEM_WRAPPERS_RTP_TO_NTP_ESTIMATOR_H_
