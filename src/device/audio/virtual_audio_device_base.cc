#include "device/audio/virtual_audio_device_base.h"

#include <algorithm>

#include "device/audio/audio_device_log.h"

namespace webrtc {

void VirtualBlockPacer::BeginPass(int64_t now,
                                  const char* name,
                                  const void* owner) {
  if (first_pass_) {
    blocks_in_window_ = 0;
    window_start_ = block_clock_base_ = now;
    first_pass_ = false;
  }
  if (now - window_start_ >= 1000) {
    window_start_ += 1000;
    block_clock_base_ += 10 * blocks_in_window_;
    RTC_LOG(LS_VERBOSE) << "<A> [" << owner << "] [Func:" << name << "] "
                        << name
                        << ": 1000ms total print index=" << blocks_in_window_
                        << ",leftTime=" << now - window_start_
                        << ",currentTime=" << now << ",process_left="
                        << window_start_ - block_clock_base_;
    blocks_in_window_ = 0;
  }
}

int VirtualBlockPacer::TakeBlock(int64_t now) {
  lag_ = now - block_clock_base_ - 10 * static_cast<int64_t>(blocks_in_window_);
  ++blocks_in_window_;
  return static_cast<int>(std::clamp<int64_t>(lag_ / 10, 0, 3));
}

}  // namespace webrtc
