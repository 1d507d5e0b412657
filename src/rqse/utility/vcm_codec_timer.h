// Decode-time tracker of the video timing: the 95th percentile of the decode
// times of the last 10 seconds, after the first five decodes. No lock: the
// video timing calls it under its own.
#ifndef RQSE_UTILITY_VCM_CODEC_TIMER_H_
#define RQSE_UTILITY_VCM_CODEC_TIMER_H_

#include <cstdint>
#include <queue>

#include "rqse/utility/percentile_filter.h"

namespace webrtc_qos {

class VCMCodecTimer {
 public:
  VCMCodecTimer();

  void AddTiming(int64_t decode_time_ms, int64_t now_ms);
  // 0 while nothing is tracked.
  int64_t RequiredDecodeTimeMs() const;

 private:
  // The first decodes of a stream are not representative.
  static constexpr int32_t kIgnoredSampleCount = 5;
  static constexpr int64_t kTimeLimitMs = 10000;

  struct Sample {
    int64_t decode_time_ms;
    int64_t sample_time_ms;
  };

  int32_t num_decodes_ = 0;
  std::queue<Sample> history_;
  PercentileFilter filter_;
};

}  // namespace webrtc_qos

#endif  // RQSE_UTILITY_VCM_CODEC_TIMER_H_
