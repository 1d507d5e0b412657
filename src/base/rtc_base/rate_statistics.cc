/*
 * Keeps running totals over a ring of one-millisecond buckets, so that a rate needs no scan of the
 * window. Update and Rate both run EraseOld first, which takes expired buckets out of the totals
 * and moves the window's start forward. The start never moves back, so a sample timed before it is
 * dropped.
 */
#include "base/rtc_base/rate_statistics.h"

#include <cstring>
#include <limits>

#include "base/rtc_base/checks.h"

namespace webrtc {

RateStatistics::RateStatistics(int64_t max_window_size_ms, float scale)
    : buckets_(new Bucket[max_window_size_ms]()),
      accumulated_count_(0),
      num_samples_(0),
      oldest_time_(-max_window_size_ms),
      oldest_index_(0),
      scale_(scale),
      max_window_size_ms_(max_window_size_ms),
      current_window_size_ms_(max_window_size_ms) {
  RTC_CHECK_GT(max_window_size_ms, 0);
}

RateStatistics::~RateStatistics() = default;

void RateStatistics::Reset() {
  accumulated_count_ = 0;
  num_samples_ = 0;
  oldest_time_ = -max_window_size_ms_;
  oldest_index_ = 0;
  current_window_size_ms_ = max_window_size_ms_;
  std::memset(buckets_.get(), 0, sizeof(Bucket) * max_window_size_ms_);
}

bool RateStatistics::IsInitialized() const {
  return oldest_time_ != -max_window_size_ms_;
}

void RateStatistics::EraseOld(int64_t now_ms) const {
  if (!IsInitialized())
    return;
  const int64_t new_oldest_time = now_ms - current_window_size_ms_ + 1;
  if (new_oldest_time <= oldest_time_)
    return;
  // Stops early once no samples remain: the buckets are then all zero, so the start time can jump
  // a long gap while the index stays put.
  while (num_samples_ > 0 && oldest_time_ < new_oldest_time) {
    Bucket& oldest = buckets_[oldest_index_];
    accumulated_count_ -= oldest.sum;
    num_samples_ -= oldest.samples;
    oldest = Bucket{0, 0};
    if (++oldest_index_ >= max_window_size_ms_)
      oldest_index_ = 0;
    ++oldest_time_;
  }
  oldest_time_ = new_oldest_time;
}

void RateStatistics::Update(size_t count, int64_t now_ms) {
  if (now_ms < oldest_time_)
    return;
  EraseOld(now_ms);
  if (!IsInitialized())
    oldest_time_ = now_ms;
  // EraseOld has kept the offset below the window size, so one subtraction wraps the index: with
  // 1000 buckets, oldest index 990 and offset 20, 1010 becomes 10.
  uint32_t now_offset = static_cast<uint32_t>(now_ms - oldest_time_);
  uint32_t index = oldest_index_ + now_offset;
  if (index >= max_window_size_ms_)
    index -= static_cast<uint32_t>(max_window_size_ms_);
  buckets_[index].sum += count;
  ++buckets_[index].samples;
  accumulated_count_ += count;
  ++num_samples_;
}

std::optional<uint32_t> RateStatistics::Rate(int64_t now_ms) const {
  EraseOld(now_ms);
  const int64_t active_window_size = now_ms - oldest_time_ + 1;
  if (num_samples_ == 0 || active_window_size <= 1 ||
      (num_samples_ <= 1 && active_window_size < current_window_size_ms_)) {
    return std::nullopt;
  }
  // 1000 bytes at 0 ms and 1000 at 1 ms span 2 ms; with scale 8000 that gives 2000 * 4000 =
  // 8000000. The 0.5 rounds to nearest.
  const float scale = scale_ / active_window_size;
  const float rate = accumulated_count_ * scale + 0.5f;
  // Saturates: a rate past 2^32 has no uint32 value (converting it would be
  // undefined).
  if (rate >= 4294967295.0f)
    return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(rate);
}

bool RateStatistics::SetWindowSize(int64_t window_size_ms, int64_t now_ms) {
  if (window_size_ms <= 0 || window_size_ms > max_window_size_ms_)
    return false;
  // Shrinking expires buckets at once; growing keeps the start time, so the window lengthens only
  // as time passes.
  current_window_size_ms_ = window_size_ms;
  EraseOld(now_ms);
  return true;
}

}  // namespace webrtc
