/*
 * Keeps history_ and filter_ in step: a sample enters both and leaves both, so the percentile
 * covers just the queued samples.
 */
#include "rqse/utility/vcm_codec_timer.h"

namespace webrtc_qos {

VCMCodecTimer::VCMCodecTimer() : filter_(0.95f) {}

void VCMCodecTimer::AddTiming(int64_t decode_time_ms, int64_t now_ms) {
  if (num_decodes_ < kIgnoredSampleCount) {
    ++num_decodes_;
    return;
  }
  filter_.Insert(decode_time_ms);
  history_.push({decode_time_ms, now_ms});
  // Expiry runs only here, so the answer stays unchanged between calls.
  while (!history_.empty() &&
         now_ms - history_.front().sample_time_ms > kTimeLimitMs) {
    filter_.Erase(history_.front().decode_time_ms);
    history_.pop();
  }
}

int64_t VCMCodecTimer::RequiredDecodeTimeMs() const {
  return filter_.GetPercentileValue();
}

}  // namespace webrtc_qos
