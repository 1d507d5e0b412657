/*
 * Measures frame rate and bitrate over a window that is closed by reading rather than by a timer.
 * RecordFrame adds frames and bits to the open window, and Snapshot turns them into rates and
 * starts the next window. Both work under one mutex, so a snapshot never sees half a frame's
 * figures.
 */
#include "pusher/extern_video_packet_info.h"

#include "base/rtc_base/time_utils.h"

namespace avcore {

namespace {
constexpr int64_t kWindowMs = 1000;
}  // namespace

ExternVideoPacketInfo::ExternVideoPacketInfo(int32_t fps,
                                             int32_t max_bitrate_kbps)
    : fps_(fps), target_kbps_(max_bitrate_kbps) {
  figures_.target_kbps = max_bitrate_kbps;
}

void ExternVideoPacketInfo::RecordFrame(int32_t size,
                                        int32_t width,
                                        int32_t height,
                                        int64_t pts,
                                        int32_t frame_type) {
  if (frame_type == kUncountedFrameType)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The window opens with the first counted frame, so idle time before it does not lower the first
  // rates.
  if (window_start_ms_ < 0)
    window_start_ms_ = rtc::TimeMillis();
  ++figures_.total_frames;
  ++window_frames_;
  if (size > 0)
    window_bits_ += static_cast<int64_t>(size) * 8;
  figures_.width = width;
  figures_.height = height;
  if (first_pts_ < 0)
    first_pts_ = pts;
  last_pts_ = pts;
  last_size_ = size;
}

VideoEncodeFigures ExternVideoPacketInfo::Snapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (window_start_ms_ >= 0) {
    const int64_t now = rtc::TimeMillis();
    const int64_t elapsed = now - window_start_ms_;
    // A shorter window leaves the previous rates standing. With 30 frames and 2,000,000 bits after
    // 1500 ms, the integer divisions give 20 fps and 1,333,333 bit/s.
    if (elapsed > kWindowMs) {
      figures_.fps = static_cast<int32_t>(window_frames_ * 1000 / elapsed);
      figures_.real_bps = window_bits_ * 1000 / elapsed;
      window_start_ms_ = now;
      window_frames_ = 0;
      window_bits_ = 0;
    }
  }
  figures_.target_kbps = target_kbps_;
  return figures_;
}

void ExternVideoPacketInfo::SetTargetBitrate(int32_t kbps) {
  std::lock_guard<std::mutex> lock(mutex_);
  target_kbps_ = kbps;
}

int32_t ExternVideoPacketInfo::target_bitrate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return target_kbps_;
}

}  // namespace avcore
