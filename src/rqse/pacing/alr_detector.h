// Watches what the pacer actually sends against the bandwidth estimate and
// records when an application-limited region starts and ends.
#ifndef RQSE_PACING_ALR_DETECTOR_H_
#define RQSE_PACING_ALR_DETECTOR_H_

#include <stdint.h>

#include <optional>

#include "base/rtc_base/rate_statistics.h"

namespace webrtc_qos {

class AlrDetector {
 public:
  // Reads the trial "WebRTC-ProbingScreenshareBwe" for the start and end
  // usage percents (60 and 70 otherwise).
  AlrDetector();

  // Bytes sent by one pacer pass, 0 included.
  void OnSent(uint64_t bytes, int64_t now_ms);
  void SetEstimate(int32_t bitrate_bps) { estimate_bps_ = bitrate_bps; }
  std::optional<int64_t> AlrStartTimeMs() const { return alr_start_ms_; }

  int32_t alr_start_usage_percent() const { return alr_start_usage_percent_; }
  int32_t alr_end_usage_percent() const { return alr_end_usage_percent_; }

 private:
  int32_t alr_start_usage_percent_ = 60;
  int32_t alr_end_usage_percent_ = 70;
  webrtc::RateStatistics send_rate_;
  int32_t estimate_bps_ = 0;
  std::optional<int64_t> alr_start_ms_;
};

}  // namespace webrtc_qos

#endif  // RQSE_PACING_ALR_DETECTOR_H_
