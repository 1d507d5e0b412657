/*
 * Derives input and sent rates from frame times and encoded sizes, and drives a frame dropper with
 * them. For each input frame DropFrame records the time, leaks the dropper's bucket and then asks
 * for a verdict; UpdateWithEncodedData fills that bucket and keeps a one-second window of samples
 * for the sent rates. SetEncodingData resets the dropper and sets the maximum that caps later
 * SetTargetRates calls. The private helpers expect lock_ to be held already, since the mutex is
 * not recursive.
 */
#include "rqse/video_dynamic_control/media_optimization.h"

#include <algorithm>

#include "base/rtc_base/time_utils.h"

namespace webrtc_qos {

MediaOptimization::MediaOptimization(rqse_context* context)
    : context_(context),
      frame_dropper_(std::make_unique<FrameDropper>(context)) {
  // -1 marks a slot with no frame yet; ProcessIncomingFrameRate stops counting at the first one.
  std::fill(std::begin(incoming_frame_times_), std::end(incoming_frame_times_),
            -1);
}

MediaOptimization::~MediaOptimization() = default;

void MediaOptimization::SetEncodingData(int32_t max_bit_rate,
                                        int32_t target_bitrate,
                                        uint16_t width,
                                        uint16_t height,
                                        uint32_t frame_rate,
                                        int num_temporal_layers,
                                        int32_t mtu) {
  std::lock_guard<std::mutex> hold(lock_);
  max_bit_rate_ = max_bit_rate;
  target_bitrate_ = target_bitrate;
  codec_width_ = width;
  codec_height_ = height;
  user_frame_rate_ = static_cast<float>(frame_rate);
  num_layers_ = std::max(num_temporal_layers, 1);
  max_payload_size_ = mtu;
  frame_dropper_->Reset();
  frame_dropper_->UpdateRates(target_bitrate / 1000.0f, user_frame_rate_);
}

int32_t MediaOptimization::SetTargetRates(int32_t target_bitrate) {
  std::lock_guard<std::mutex> hold(lock_);
  // A maximum of 0 or less means no cap; with 1000000 set, a request for 3000000 becomes 1000000.
  target_bitrate_ = max_bit_rate_ > 0 ? std::min(target_bitrate, max_bit_rate_)
                                      : target_bitrate;
  // The measured rate is 0 until two distinct input times are known, so the configured rate stands
  // in.
  const float framerate =
      incoming_frame_rate_ == 0 ? user_frame_rate_ : incoming_frame_rate_;
  frame_dropper_->UpdateRates(target_bitrate_ / 1000.0f, framerate);
  return target_bitrate_;
}

void MediaOptimization::EnableFrameDropper(bool enable) {
  std::lock_guard<std::mutex> hold(lock_);
  frame_dropper_->Enable(enable);
}

void MediaOptimization::UpdateWithEncodedData(size_t length,
                                              uint32_t timestamp,
                                              bool key) {
  std::lock_guard<std::mutex> hold(lock_);
  const int64_t now_ms = rtc::TimeMillis();
  PurgeOldFrameSamples(now_ms);
  if (!encoded_frame_samples_.empty() &&
      encoded_frame_samples_.back().timestamp == timestamp) {
    // Layers or slices of one picture are one sample.
    encoded_frame_samples_.back().size_bytes += length;
    encoded_frame_samples_.back().time_complete_ms = now_ms;
  } else {
    encoded_frame_samples_.push_back({length, timestamp, now_ms});
  }
  UpdateSentBitrate(now_ms);
  UpdateSentFramerate();
  // An empty frame still counts as a sample for the sent frame rate but adds nothing to the
  // bucket.
  if (length > 0)
    frame_dropper_->Fill(length, !key);
}

bool MediaOptimization::DropFrame() {
  std::lock_guard<std::mutex> hold(lock_);
  const int64_t now_ms = rtc::TimeMillis();
  UpdateIncomingFrameRate(now_ms);
  frame_dropper_->Leak(static_cast<uint32_t>(incoming_frame_rate_ + 0.5f));
  return frame_dropper_->ShouldDrop();
}

uint32_t MediaOptimization::InputFrameRate() {
  std::lock_guard<std::mutex> hold(lock_);
  // Refreshes the rate without counting a frame. If the second newest time is already outside the
  // window, the last rate stays.
  ProcessIncomingFrameRate(rtc::TimeMillis());
  return static_cast<uint32_t>(incoming_frame_rate_ + 0.5f);
}

int32_t MediaOptimization::SentFrameRate() {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int32_t>(avg_sent_framerate_);
}

int32_t MediaOptimization::SentBitRate() {
  std::lock_guard<std::mutex> hold(lock_);
  // Purged here too: once frames stop, the rate falls to 0 instead of
  // decaying slowly from samples long gone.
  const int64_t now_ms = rtc::TimeMillis();
  PurgeOldFrameSamples(now_ms);
  UpdateSentBitrate(now_ms);
  return static_cast<int32_t>(avg_sent_bit_rate_bps_);
}

void MediaOptimization::UpdateIncomingFrameRate(int64_t now_ms) {
  if (incoming_frame_times_[0] != -1) {
    // The ranges overlap and move right, hence the backward copy; the oldest time falls off the
    // end.
    std::copy_backward(std::begin(incoming_frame_times_),
                       std::end(incoming_frame_times_) - 1,
                       std::end(incoming_frame_times_));
  }
  incoming_frame_times_[0] = now_ms;
  ProcessIncomingFrameRate(now_ms);
}

void MediaOptimization::ProcessIncomingFrameRate(int64_t now_ms) {
  int num = 0;
  int nr_of_frames = 0;
  // Slot 0 holds the newest time, so each older slot within 2000 ms adds one interval. With frames
  // every 50 ms, slot 40 is exactly 2000 ms old and still counts: 40 intervals over 2000 ms give
  // 20 fps.
  for (num = 1; num < kFrameCountHistorySize - 1; ++num) {
    if (incoming_frame_times_[num] <= 0 ||
        now_ms - incoming_frame_times_[num] > kFrameHistoryWinMs) {
      break;
    }
    ++nr_of_frames;
  }
  if (num > 1) {
    const int64_t diff =
        incoming_frame_times_[0] - incoming_frame_times_[num - 1];
    incoming_frame_rate_ = 0;
    if (diff > 0)
      incoming_frame_rate_ = nr_of_frames * 1000.0f / static_cast<float>(diff);
  }
}

void MediaOptimization::PurgeOldFrameSamples(int64_t now_ms) {
  // Samples are in order of completion, so the first recent one ends the purge; an age of exactly
  // 1000 ms stays.
  while (!encoded_frame_samples_.empty() &&
         now_ms - encoded_frame_samples_.front().time_complete_ms >
             kBitrateAverageWinMs) {
    encoded_frame_samples_.pop_front();
  }
}

void MediaOptimization::UpdateSentBitrate(int64_t now_ms) {
  if (encoded_frame_samples_.empty()) {
    avg_sent_bit_rate_bps_ = 0;
    return;
  }
  uint64_t framesize_sum = 0;
  for (const EncodedFrameSample& s : encoded_frame_samples_)
    framesize_sum += s.size_bytes;
  // The span runs from the oldest completion to now: 3500 bytes over 100 ms give 280000 bit/s.
  // Below 1 ms the plain sum of bits is used, which avoids dividing by zero.
  const float denom = static_cast<float>(
      now_ms - encoded_frame_samples_.front().time_complete_ms);
  if (denom >= 1.0f) {
    avg_sent_bit_rate_bps_ =
        static_cast<uint32_t>(framesize_sum * 8 * 1000 / denom + 0.5f);
  } else {
    avg_sent_bit_rate_bps_ = static_cast<uint32_t>(framesize_sum * 8);
  }
}

void MediaOptimization::UpdateSentFramerate() {
  const size_t n = encoded_frame_samples_.size();
  if (n <= 1) {
    avg_sent_framerate_ = static_cast<uint32_t>(n);
    return;
  }
  // Subtracting as unsigned before widening keeps the span right when the 32-bit stamp wraps. Two
  // samples 100 ms apart give 2 * 1000 / 100 = 20; equal stamps fall back to the sample count.
  const int64_t denom =
      static_cast<int64_t>(encoded_frame_samples_.back().timestamp -
                           encoded_frame_samples_.front().timestamp);
  avg_sent_framerate_ = denom > 0 ? static_cast<uint32_t>(n * 1000 / denom)
                                  : static_cast<uint32_t>(n);
}

}  // namespace webrtc_qos
