#include "base/system_wrappers/rtp_to_ntp_estimator.h"

#include <cmath>

#include "base/rtc_base/logging.h"

namespace webrtc {
namespace {

constexpr int64_t kWrap = int64_t{1} << 32;

// Whether `new_measurement` may join the held ones, newest first; the first
// problem found decides.
bool IsValid(const std::list<RtpToNtpEstimator::RtcpMeasurement>& measurements,
             const RtpToNtpEstimator::RtcpMeasurement& new_measurement) {
  const int64_t ntp_ms_new = new_measurement.ntp_time.ToMs();
  for (const auto& measurement : measurements) {
    if (ntp_ms_new <= measurement.ntp_time.ToMs())
      return false;  // Not newer in NTP time.
    int64_t compensated;
    if (!CompensateForWrapAround(new_measurement.rtp_timestamp,
                                 measurement.rtp_timestamp, &compensated)) {
      return false;
    }
    if (compensated <= measurement.rtp_timestamp) {
      RTC_LOG(LS_WARNING)
          << "Newer RTCP SR report with older RTP timestamp, dropping";
      return false;
    }
  }
  return true;
}

}  // namespace

int CheckForWrapArounds(uint32_t new_timestamp, uint32_t old_timestamp) {
  if (new_timestamp < old_timestamp) {
    // A forward wrap leaves new − old, read as a signed 32-bit value,
    // positive (e.g. new = 1, old = 2^32 − 1 gives 2).
    if (static_cast<int32_t>(new_timestamp - old_timestamp) > 0)
      return 1;
  } else if (static_cast<int32_t>(old_timestamp - new_timestamp) > 0) {
    // Likewise for a step backwards across the wrap.
    return -1;
  }
  return 0;
}

bool CompensateForWrapAround(uint32_t new_timestamp,
                             uint32_t old_timestamp,
                             int64_t* compensated_timestamp) {
  const int wraps = CheckForWrapArounds(new_timestamp, old_timestamp);
  if (wraps < 0)
    return false;  // Reordered across the wrap: unusable.
  *compensated_timestamp = new_timestamp + wraps * kWrap;
  return true;
}

RtpToNtpEstimator::RtcpMeasurement::RtcpMeasurement(uint32_t ntp_secs,
                                                    uint32_t ntp_frac,
                                                    uint32_t timestamp)
    : ntp_time(ntp_secs, ntp_frac), rtp_timestamp(timestamp) {}

bool RtpToNtpEstimator::RtcpMeasurement::IsEqual(
    const RtcpMeasurement& other) const {
  return ntp_time == other.ntp_time || rtp_timestamp == other.rtp_timestamp;
}

RtpToNtpEstimator::RtpToNtpEstimator() : consecutive_invalid_samples_(0) {}

RtpToNtpEstimator::~RtpToNtpEstimator() = default;

bool RtpToNtpEstimator::UpdateMeasurements(uint32_t ntp_secs,
                                           uint32_t ntp_frac,
                                           uint32_t rtp_timestamp,
                                           bool* new_rtcp_sr) {
  *new_rtcp_sr = false;

  RtcpMeasurement new_measurement(ntp_secs, ntp_frac, rtp_timestamp);
  for (const auto& measurement : measurements_) {
    if (measurement.IsEqual(new_measurement))
      return true;  // Already known.
  }

  if (!new_measurement.ntp_time.Valid())
    return false;

  if (!IsValid(measurements_, new_measurement)) {
    // A sender that restarted its clocks sends nothing but "invalid" reports
    // from now on; after a few, start over with the new ones.
    if (++consecutive_invalid_samples_ < kMaxInvalidSamples)
      return false;
    RTC_LOG(LS_WARNING) << "Multiple consecutively invalid RTCP SR reports, "
                           "clearing measurements.";
    measurements_.clear();
  }
  consecutive_invalid_samples_ = 0;

  if (measurements_.size() == 2)
    measurements_.pop_back();
  measurements_.push_front(new_measurement);
  *new_rtcp_sr = true;

  UpdateParameters();
  return true;
}

void RtpToNtpEstimator::UpdateParameters() {
  if (measurements_.size() != 2)
    return;

  const RtcpMeasurement& new_measurement = measurements_.front();
  const RtcpMeasurement& old_measurement = measurements_.back();

  int64_t timestamp_new;
  if (!CompensateForWrapAround(new_measurement.rtp_timestamp,
                               old_measurement.rtp_timestamp, &timestamp_new)) {
    return;
  }
  const int64_t ntp_ms_new = new_measurement.ntp_time.ToMs();
  const int64_t ntp_ms_old = old_measurement.ntp_time.ToMs();
  if (ntp_ms_new <= ntp_ms_old)
    return;

  const uint32_t rtp_ticks =
      new_measurement.rtp_timestamp - old_measurement.rtp_timestamp;
  params_.frequency_khz = static_cast<double>(rtp_ticks) /
                          static_cast<double>(ntp_ms_new - ntp_ms_old);
  params_.offset = timestamp_new - params_.frequency_khz * ntp_ms_new;
  params_.calculated = true;
}

bool RtpToNtpEstimator::Estimate(uint32_t rtp_timestamp,
                                 int64_t* rtp_timestamp_ms) const {
  if (!params_.calculated || measurements_.empty())
    return false;

  int64_t rtp_timestamp_unwrapped;
  if (!CompensateForWrapAround(rtp_timestamp,
                               measurements_.back().rtp_timestamp,
                               &rtp_timestamp_unwrapped)) {
    return false;
  }

  const double rtp_ms =
      (static_cast<double>(rtp_timestamp_unwrapped) - params_.offset) /
          params_.frequency_khz +
      0.5;
  if (rtp_ms < 0)
    return false;
  // Sender reports are remote input: a degenerate line (a few ticks over a
  // long NTP span) could give a value that does not fit int64.
  if (!std::isfinite(rtp_ms) || rtp_ms >= 9.2e18)
    return false;
  *rtp_timestamp_ms = static_cast<int64_t>(rtp_ms);
  return true;
}

}  // namespace webrtc
