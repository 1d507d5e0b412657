/*
 * Admits or refuses packets by adding each one's share of the window to the measured bitrate and
 * comparing the sum with the maximum. Accepted packets feed the statistics that later calls
 * measure; one lock covers these, the window and the limit.
 */
#include "base/rtc_base/rate_limiter.h"

#include <limits>

#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"

namespace webrtc {

RateLimiter::RateLimiter(Clock* clock, int64_t max_window_ms)
    : clock_(clock),
      current_rate_(max_window_ms, 8000.0f),
      window_size_ms_(max_window_ms),
      max_rate_bps_(std::numeric_limits<uint32_t>::max()) {}

RateLimiter::~RateLimiter() = default;

bool RateLimiter::TryUseRate(size_t packet_size_bytes) {
  rtc::CritScope cs(&lock_);
  // Read under the lock, so concurrent callers cannot hand their times to the statistics out of
  // order.
  const int64_t now_ms = clock_->TimeInMilliseconds();
  std::optional<uint32_t> current_rate = current_rate_.Rate(now_ms);
  if (current_rate) {
    // For example, 1200 bytes over a 1000 ms window add 9600 bps. The 64-bit type keeps the sum
    // below from wrapping at the 32-bit limit.
    const uint64_t bitrate_addition_bps =
        (packet_size_bytes * 8 * 1000) / static_cast<uint64_t>(window_size_ms_);
    if (*current_rate + bitrate_addition_bps > max_rate_bps_) {
      RTC_LOG(LS_VERBOSE) << "RateLimiter::TryUseRate "
                          << " current_rate " << *current_rate
                          << " bitrate_addition_bps " << bitrate_addition_bps
                          << " max_rate_bps " << max_rate_bps_
                          << " windows_size_ms " << window_size_ms_;
      // A refused packet is not counted, so refusals do not raise the measured rate.
      return false;
    }
  }
  current_rate_.Update(packet_size_bytes, now_ms);
  return true;
}

void RateLimiter::SetMaxRate(uint32_t max_rate_bps) {
  rtc::CritScope cs(&lock_);
  max_rate_bps_ = max_rate_bps;
}

bool RateLimiter::SetWindowSize(int64_t window_size_ms) {
  rtc::CritScope cs(&lock_);
  // The window divides the next addition: keep it only when the statistics
  // accept it, never 0.
  if (!current_rate_.SetWindowSize(window_size_ms,
                                   clock_->TimeInMilliseconds())) {
    return false;
  }
  window_size_ms_ = window_size_ms;
  return true;
}

}  // namespace webrtc
