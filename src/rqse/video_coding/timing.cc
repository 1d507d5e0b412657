/*
 * Keeps the delays that place a received frame on the local clock. IncomingTimestamp feeds the
 * extrapolator and OnFrameDecoded the codec timer; ComputeRenderTime adds a bounded delay to the
 * extrapolated time, and WaitTimeUntilDecode works back from a render time to the moment decoding
 * has to start. AdvanceCurrentDelay moves the current delay towards the target when frames run
 * late. The changing state is guarded by crit_, which the helpers ending in Locked expect their
 * caller to hold.
 */
#include "rqse/video_coding/timing.h"

#include <algorithm>

#include "base/system_wrappers/clock.h"
#include "rqse/utility/timestamp_extrapolator.h"
#include "rqse/utility/vcm_codec_timer.h"

namespace webrtc_qos {

VCMTiming::VCMTiming(webrtc::Clock* clock)
    : clock_(clock),
      ts_extrapolator_(
          std::make_unique<TimestampExtrapolator>(clock->TimeInMilliseconds())),
      codec_timer_(std::make_unique<VCMCodecTimer>()) {}

VCMTiming::~VCMTiming() = default;

void VCMTiming::Reset() {
  rtc::CritScope lock(&crit_);
  ts_extrapolator_->Reset(clock_->TimeInMilliseconds());
  codec_timer_ = std::make_unique<VCMCodecTimer>();
  // The maximum playout delay, the last decode time and the decoded-frame count are left as they
  // are, so GetDelays can still return true after a reset.
  render_delay_ms_ = 10;
  min_playout_delay_ms_ = 0;
  jitter_delay_ms_ = 0;
  current_delay_ms_ = 0;
}

void VCMTiming::SetRenderDelay(int delay_ms) {
  rtc::CritScope lock(&crit_);
  render_delay_ms_ = delay_ms;
}

void VCMTiming::SetMinimumDelay(int delay_ms) {
  rtc::CritScope lock(&crit_);
  min_playout_delay_ms_ = delay_ms;
}

void VCMTiming::SetMaximumDelay(int delay_ms) {
  rtc::CritScope lock(&crit_);
  max_playout_delay_ms_ = delay_ms;
}

void VCMTiming::SetJitterDelay(int delay_ms) {
  rtc::CritScope lock(&crit_);
  if (delay_ms == jitter_delay_ms_)
    return;
  jitter_delay_ms_ = delay_ms;
  if (current_delay_ms_ == 0)
    current_delay_ms_ = delay_ms;
}

void VCMTiming::AdvanceCurrentDelay(int64_t render_time_ms, int64_t now_ms) {
  rtc::CritScope lock(&crit_);
  // Lateness is measured against the latest decode start. For a render time of 1000, 20 ms of
  // decoding and 10 ms of render delay that is 970, so at 985 the frame is 15 ms late and a
  // current delay of 40 becomes 55, if the target allows it.
  const int64_t late =
      now_ms - (render_time_ms - RequiredDecodeTimeLocked() - render_delay_ms_);
  if (late < 0)
    return;
  // The cap also lowers the current delay when the target has dropped below it, even if late is 0.
  current_delay_ms_ = static_cast<int>(
      std::min<int64_t>(current_delay_ms_ + late, TargetDelayLocked()));
}

int32_t VCMTiming::OnFrameDecoded(int32_t decode_time_ms,
                                  int64_t now_ms,
                                  int64_t /*render_time_ms*/) {
  rtc::CritScope lock(&crit_);
  codec_timer_->AddTiming(decode_time_ms, now_ms);
  last_decode_ms_ = decode_time_ms;
  ++frames_decoded_;
  return 0;
}

void VCMTiming::IncomingTimestamp(uint32_t timestamp, int64_t now_ms) {
  rtc::CritScope lock(&crit_);
  ts_extrapolator_->Update(now_ms, timestamp);
}

int64_t VCMTiming::ComputeRenderTime(uint32_t timestamp,
                                     int64_t now_ms,
                                     int32_t frames_buffered) {
  rtc::CritScope lock(&crit_);
  // Always asked: the extrapolator keeps its catch-up state from it.
  const int64_t estimated = ts_extrapolator_->ExtrapolateLocalTime(
      timestamp, now_ms, frames_buffered);
  // With both limits at 0 no delay is wanted: the frame is due at once and the estimate goes
  // unused.
  if (min_playout_delay_ms_ == 0 && max_playout_delay_ms_ == 0)
    return now_ms;
  // An estimate of -1 means there is no usable extrapolation, so the delay counts from now.
  const int64_t base = estimated == -1 ? now_ms : estimated;
  // The maximum is applied last and so wins over a larger minimum.
  return base + std::min(max_playout_delay_ms_,
                         std::max(min_playout_delay_ms_, current_delay_ms_));
}

int32_t VCMTiming::WaitTimeUntilDecode(int64_t render_time_ms, int64_t now_ms) {
  rtc::CritScope lock(&crit_);
  // A frame to render at 1000 with 20 ms of decoding and 10 ms of render delay waits 70 ms at 900;
  // at 980 the result is -10 and is clamped to 0.
  const int64_t wait =
      render_time_ms - now_ms - RequiredDecodeTimeLocked() - render_delay_ms_;
  return static_cast<int32_t>(std::clamp<int64_t>(wait, 0, INT32_MAX));
}

bool VCMTiming::GetDelays(int* last_decode_ms,
                          int* required_decode_ms,
                          int* current_delay_ms,
                          int* target_delay_ms,
                          int* jitter_delay_ms,
                          int* min_playout_delay_ms,
                          int* render_delay_ms) {
  rtc::CritScope lock(&crit_);
  *last_decode_ms = last_decode_ms_;
  *required_decode_ms = RequiredDecodeTimeLocked();
  *current_delay_ms = current_delay_ms_;
  *target_delay_ms = TargetDelayLocked();
  *jitter_delay_ms = jitter_delay_ms_;
  *min_playout_delay_ms = min_playout_delay_ms_;
  *render_delay_ms = render_delay_ms_;
  // The outputs are filled in either way, so all seven pointers must be valid even when this
  // returns false.
  return frames_decoded_ > 0;
}

int VCMTiming::TargetDelay() const {
  rtc::CritScope lock(&crit_);
  return TargetDelayLocked();
}

int VCMTiming::CurrentDelay() const {
  rtc::CritScope lock(&crit_);
  return current_delay_ms_;
}

int VCMTiming::RequiredDecodeTimeLocked() const {
  return static_cast<int>(codec_timer_->RequiredDecodeTimeMs());
}

int VCMTiming::TargetDelayLocked() const {
  // Jitter 30, decoding 20 and render delay 10 give a target of 60; a minimum playout delay of 100
  // would raise it to 100.
  return std::max(
      min_playout_delay_ms_,
      jitter_delay_ms_ + RequiredDecodeTimeLocked() + render_delay_ms_);
}

}  // namespace webrtc_qos
