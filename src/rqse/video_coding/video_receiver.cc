/*
 * Runs the periodic work of a video receiver, turns bad decode results into key frame requests and
 * hands pulled frames to a sink. HandleDecodeResult only sets schedule_key_request_; a later
 * Process sends the request through the frame type callback, and RequestKeyFrame clears the flag
 * once that succeeds. SetDecodeState supplies the values that can hold such a request back. The
 * callbacks, the flag and the decode state are guarded by process_crit_, while delay settings go
 * straight to VCMTiming, which has its own lock.
 */
#include "rqse/video_coding/video_receiver.h"

#include <algorithm>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/trace_event.h"
#include "base/system_wrappers/clock.h"
#include "rqse/video_coding/frame_buffer.h"
#include "rqse/video_coding/frame_object.h"
#include "rqse/video_coding/timing.h"

namespace webrtc_qos {
namespace vcm {
namespace video_receiver_internal {

constexpr int64_t kReceiveStatsPeriodMs = 1000;
// Retransmissions are the NACK module's; the timer only keeps the period.
constexpr int64_t kRetransmissionPeriodMs = 10;
constexpr int64_t kKeyRequestPeriodMs = 500;

}  // namespace video_receiver_internal

// The period starts at construction, so the first expiry comes one full period later.
VCMProcessTimer::VCMProcessTimer(int64_t period_ms, webrtc::Clock* clock)
    : period_ms_(period_ms),
      clock_(clock),
      latest_ms_(clock->TimeInMilliseconds()) {}

int64_t VCMProcessTimer::TimeUntilProcess() const {
  // With a period of 500 last processed at 1000, this gives 300 at 1200 and 0, not -100, at 1600.
  return std::max<int64_t>(
      0, latest_ms_ + period_ms_ - clock_->TimeInMilliseconds());
}

void VCMProcessTimer::Processed() {
  // The next period counts from now, not from the missed due time, so a late tick is not followed
  // by a burst to catch up.
  latest_ms_ = clock_->TimeInMilliseconds();
}

VideoReceiver::VideoReceiver(webrtc::Clock* clock,
                             VCMTiming* timing,
                             PulledImageSink* sink,
                             const std::string& track_name)
    : clock_(clock),
      timing_(timing),
      sink_(sink),
      receive_stats_timer_(video_receiver_internal::kReceiveStatsPeriodMs,
                           clock),
      retransmission_timer_(video_receiver_internal::kRetransmissionPeriodMs,
                            clock),
      key_request_timer_(video_receiver_internal::kKeyRequestPeriodMs, clock),
      track_name_(track_name) {}

VideoReceiver::~VideoReceiver() = default;

int32_t VideoReceiver::SetReceiveStatisticsCallback(
    VCMReceiveStatisticsCallback* receive_stats) {
  rtc::CritScope lock(&process_crit_);
  receive_stats_callback_ = receive_stats;
  return 0;
}

int32_t VideoReceiver::SetFrameTypeCallback(
    VCMFrameTypeCallback* frame_type_callback) {
  rtc::CritScope lock(&process_crit_);
  frame_type_callback_ = frame_type_callback;
  return 0;
}

int32_t VideoReceiver::SetPacketRequestCallback(
    VCMPacketRequestCallback* callback) {
  rtc::CritScope lock(&process_crit_);
  packet_request_callback_ = callback;
  return 0;
}

int64_t VideoReceiver::TimeUntilNextProcess() {
  // The retransmission timer is left out, so its 10 ms period does not shorten the caller's wait.
  return std::min(receive_stats_timer_.TimeUntilProcess(),
                  key_request_timer_.TimeUntilProcess());
}

void VideoReceiver::Process() {
  if (receive_stats_timer_.TimeUntilProcess() == 0) {
    receive_stats_timer_.Processed();
    rtc::CritScope lock(&process_crit_);
    // The callback runs with process_crit_ held, so a setter called from another thread returns
    // only after a running call has ended.
    if (receive_stats_callback_)
      receive_stats_callback_->OnReceiveRatesUpdated(0, 0);
  }
  if (key_request_timer_.TimeUntilProcess() == 0) {
    key_request_timer_.Processed();
    bool request_key_frame = false;
    {
      // The lock covers just the check and is released before RequestKeyFrame, which takes it
      // itself.
      rtc::CritScope lock(&process_crit_);
      request_key_frame = schedule_key_request_ && frame_type_callback_;
    }
    if (request_key_frame)
      RequestKeyFrame();
  }
  if (retransmission_timer_.TimeUntilProcess() == 0)
    retransmission_timer_.Processed();
}

int32_t VideoReceiver::RequestKeyFrame() {
  webrtc::ScopedTraceEvent trace("webrtc", "RequestKeyFrame");
  rtc::CritScope lock(&process_crit_);
  // Checked again because the callback may have been cleared since Process looked. The flag stays
  // set, so the request goes out once a callback is back.
  if (!frame_type_callback_)
    return 0;
  const int32_t ret = frame_type_callback_->RequestKeyFrame();
  RTC_LOG(LS_INFO) << "<RQSE> [v][vrec]:: request keyframe ret:" << ret;
  // A failed request stays scheduled for the next tick.
  if (ret >= 0)
    schedule_key_request_ = false;
  return ret;
}

void VideoReceiver::SetDecodeState(int32_t last_idr_number,
                                   int32_t current_frame_number,
                                   int64_t rpsi_value,
                                   uint8_t send_rpsi) {
  // All four values change under one lock, so HandleDecodeResult never combines a new send_rpsi_
  // with an old rpsi_value_. The getters lock one at a time, so two calls in a row may see
  // different updates.
  rtc::CritScope lock(&process_crit_);
  last_idr_number_ = last_idr_number;
  current_frame_number_ = current_frame_number;
  rpsi_value_ = rpsi_value;
  send_rpsi_ = send_rpsi;
}

void VideoReceiver::SetLastCorrectlyDecodedFrameNumber(int32_t frame_number) {
  rtc::CritScope lock(&process_crit_);
  last_correctly_decoded_frame_number_ = frame_number;
}

int64_t VideoReceiver::rpsi_value() const {
  rtc::CritScope lock(&process_crit_);
  return rpsi_value_;
}

uint8_t VideoReceiver::send_rpsi() const {
  rtc::CritScope lock(&process_crit_);
  return send_rpsi_;
}

int32_t VideoReceiver::last_idr_number() const {
  rtc::CritScope lock(&process_crit_);
  return last_idr_number_;
}

int32_t VideoReceiver::current_frame_number() const {
  rtc::CritScope lock(&process_crit_);
  return current_frame_number_;
}

int32_t VideoReceiver::last_correctly_decoded_frame_number() const {
  rtc::CritScope lock(&process_crit_);
  return last_correctly_decoded_frame_number_;
}

// A good result for a complete frame returns at once, without the lock. Otherwise a key frame
// request may be scheduled, and an incomplete frame returns 0 whatever the result: -1 stays -1 if
// complete but becomes 0 if not.
int32_t VideoReceiver::HandleDecodeResult(int32_t result, bool complete) {
  if (result >= 0 && complete)
    return result;
  rtc::CritScope lock(&process_crit_);
  // With send_rpsi_ set and a value of at least kLtrRecoveryRpsi, no key frame is scheduled; a
  // request scheduled earlier is not withdrawn.
  const bool ltr_ack_pending = send_rpsi_ && rpsi_value_ >= kLtrRecoveryRpsi;
  if (!ltr_ack_pending) {
    schedule_key_request_ = true;
    RTC_LOG(LS_INFO) << "<RQSE> [v][vrec]:: decode error code "
                     << (result < 0 ? result : 0) << " idr " << last_idr_number_
                     << " need " << static_cast<int>(send_rpsi_) << " complete "
                     << complete << " rpsi " << rpsi_value_
                     << " set scheduleKeyRequest = true";
  }
  return complete ? result : 0;
}

bool VideoReceiver::key_request_scheduled() const {
  rtc::CritScope lock(&process_crit_);
  return schedule_key_request_;
}

void VideoReceiver::OnFramePulled(const video_coding::FrameObject& frame) {
  if (!sink_)
    return;
  // The image is a local that ends with this call, so the sink must not keep a pointer or
  // reference to it.
  const EncodedImage image = frame;
  sink_->OnPulledImage(image, frame.CodecSpecific());
}

void VideoReceiver::SetMinimumPlayoutDelay(int min_playout_delay_ms) {
  timing_->SetMinimumDelay(min_playout_delay_ms);
}

void VideoReceiver::SetRenderDelay(int render_delay_ms) {
  timing_->SetRenderDelay(render_delay_ms);
}

int VideoReceiver::CurrentDelay() const {
  // This is the target delay, the larger of the minimum playout delay and jitter plus decode plus
  // render delay, and not VCMTiming::CurrentDelay, which may still be below it.
  return timing_->TargetDelay();
}

}  // namespace vcm
}  // namespace webrtc_qos
