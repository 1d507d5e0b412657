/*
 * Averages the packet count into a running Q8 level at each Update, then shifts the result by any
 * time-stretching. SetTargetLevel picks the weight of the old level, which takes effect at the
 * next Update.
 */
#include "rqse/neteq/buffer_level_filter.h"

#include <stdint.h>

#include <algorithm>
#include <limits>

namespace webrtc_qos {

BufferLevelFilter::BufferLevelFilter() {
  Reset();
}

BufferLevelFilter::~BufferLevelFilter() = default;

void BufferLevelFilter::Reset() {
  filtered_level_ = 0;
  level_factor_ = 253;
}

void BufferLevelFilter::Update(size_t buffer_size_packets,
                               int time_stretched_samples,
                               size_t packet_len_samples) {
  // The weights sum to 256, so a steady count draws the level towards count * 256. With factor
  // 253, 4 packets add 12 to a level of 0.
  filtered_level_ =
      ((level_factor_ * filtered_level_) >> 8) +
      (256 - level_factor_) * static_cast<int>(buffer_size_packets);
  if (time_stretched_samples != 0 && packet_len_samples > 0) {
    // Removing 480 samples with 960-sample packets takes off 128, half a packet.
    const int64_t level =
        filtered_level_ - (int64_t{time_stretched_samples} * 256) /
                              static_cast<int64_t>(packet_len_samples);
    filtered_level_ = static_cast<int>(
        std::clamp<int64_t>(level, 0, std::numeric_limits<int>::max()));
  }
}

void BufferLevelFilter::SetTargetLevel(int target_buffer_level) {
  if (target_buffer_level <= 1)
    level_factor_ = 251;
  else if (target_buffer_level <= 3)
    level_factor_ = 252;
  else if (target_buffer_level <= 7)
    level_factor_ = 253;
  else
    level_factor_ = 254;
}

int BufferLevelFilter::FilteredLevel() const {
  return filtered_level_;
}

}  // namespace webrtc_qos
