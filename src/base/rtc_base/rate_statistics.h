// webrtc::RateStatistics: a rate over a sliding window of one-millisecond
// buckets, scaled (8000 turns bytes per millisecond into bits per second).
// Not thread-safe.
#ifndef BASE_RTC_BASE_RATE_STATISTICS_H_
#define BASE_RTC_BASE_RATE_STATISTICS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace webrtc {

class RateStatistics {
 public:
  RateStatistics(int64_t max_window_size_ms, float scale);
  ~RateStatistics();
  RateStatistics(const RateStatistics&) = delete;
  RateStatistics& operator=(const RateStatistics&) = delete;

  void Reset();
  // Adds `count` at `now_ms`; samples older than the window are ignored.
  void Update(size_t count, int64_t now_ms);
  // Nothing until the window holds enough to tell a rate.
  std::optional<uint32_t> Rate(int64_t now_ms) const;
  // False (and nothing changes) outside 1..max window.
  bool SetWindowSize(int64_t window_size_ms, int64_t now_ms);

 private:
  void EraseOld(int64_t now_ms) const;
  bool IsInitialized() const;

  struct Bucket {
    uint64_t sum;
    uint64_t samples;
  };

  // Changed by the const Rate, which expires old buckets first.
  mutable std::unique_ptr<Bucket[]> buckets_;
  mutable uint64_t accumulated_count_;
  mutable uint64_t num_samples_;
  // -max_window_size_ms_ until the first sample.
  mutable int64_t oldest_time_;
  mutable uint32_t oldest_index_;
  const float scale_;
  const int64_t max_window_size_ms_;
  int64_t current_window_size_ms_;
};

}  // namespace webrtc

#endif  // BASE_RTC_BASE_RATE_STATISTICS_H_
