// webrtc::RateLimiter: whether sending a packet keeps the bitrate over a
// sliding window within a maximum (used to cap retransmissions).
// Thread-safe.
#ifndef BASE_RTC_BASE_RATE_LIMITER_H_
#define BASE_RTC_BASE_RATE_LIMITER_H_

#include <cstddef>
#include <cstdint>

#include "base/rtc_base/critical_section.h"
#include "base/rtc_base/rate_statistics.h"

namespace webrtc {

class Clock;

class RateLimiter {
 public:
  RateLimiter(Clock* clock, int64_t max_window_ms);
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // True, and the packet is counted, when it keeps the rate within the
  // maximum. Always true while the window has no rate yet.
  bool TryUseRate(size_t packet_size_bytes);

  void SetMaxRate(uint32_t max_rate_bps);
  // False, and the window stays, outside 1..max window.
  bool SetWindowSize(int64_t window_size_ms);

 private:
  Clock* const clock_;
  rtc::CriticalSection lock_;
  RateStatistics current_rate_;
  int64_t window_size_ms_;
  uint32_t max_rate_bps_;
};

}  // namespace webrtc

#endif  // BASE_RTC_BASE_RATE_LIMITER_H_
