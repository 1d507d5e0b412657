/*
 * Keeps a signed byte balance that time fills and sending empties, bounded by plus and minus the
 * bytes of one window at the target rate. Setting the rate comes first, since it fixes both the
 * refill speed and that bound. Sums are done in 64 bits and clamped back to 32.
 */
#include "rqse/pacing/interval_budget.h"

#include <algorithm>
#include <limits>

#include "base/rtc_base/logging.h"
#include "rqse/gray_config.h"

namespace webrtc_qos {

namespace {

int32_t ClampToInt32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max()));
}

}  // namespace

IntervalBudget::IntervalBudget(int32_t initial_target_rate_kbps) {
  set_target_rate_kbps(initial_target_rate_kbps);
}

void IntervalBudget::set_target_rate_kbps(int32_t target_rate_kbps) {
  target_rate_kbps_ = target_rate_kbps;
  const bool bbr = gray_switches.enable_bbr.load() != 0;
  const int64_t window_ms = bbr ? 100 : 500;
  // Kilobits per second times milliseconds is bits: 1000 kbit/s gives a cap of 12,500 bytes for
  // 100 ms and 62,500 for 500 ms.
  max_bytes_ = ClampToInt32(int64_t{target_rate_kbps} * window_ms / 8);
  bytes_remaining_ =
      std::min(std::max(bytes_remaining_, -max_bytes_), max_bytes_);
  // The zero test guards the division below. From 1000 to 500 kbit/s the share is 0.5, so a
  // balance of 4000 becomes 2000.
  if (bbr && last_target_rate_kbps_ != 0 &&
      target_rate_kbps < last_target_rate_kbps_) {
    // Single precision, as the balance has always been scaled: a drop to
    // half the rate leaves half the balance (a debt shrinks the same way).
    const float share =
        1.0f - static_cast<float>(last_target_rate_kbps_ - target_rate_kbps) /
                   static_cast<float>(last_target_rate_kbps_);
    bytes_remaining_ =
        static_cast<int32_t>(share * static_cast<float>(bytes_remaining_));
  }
  last_target_rate_kbps_ = target_rate_kbps;
}

void IntervalBudget::IncreaseBudget(int64_t delta_time_ms) {
  // 5 ms at 1000 kbit/s add 625 bytes; a fraction of a byte is dropped.
  const int32_t bytes =
      ClampToInt32(int64_t{target_rate_kbps_} * delta_time_ms / 8);
  const bool was_negative = bytes_remaining_ < 0;
  bytes_remaining_ = ClampToInt32(
      std::min<int64_t>(int64_t{bytes_remaining_} + bytes, max_bytes_));
  RTC_LOG(LS_VERBOSE) << "<RQSE> "
                      << (was_negative ? " send_rate IncreaseBudget "
                                       : " send_rate  IncreaseBudget ")
                      << " bytes " << bytes << " bytes_remaining_ "
                      << bytes_remaining_ << " delta_time_ms " << delta_time_ms
                      << " target_rate_kbps_ " << target_rate_kbps_
                      << " handle " << this;
}

void IntervalBudget::UseBudget(uint64_t bytes) {
  const int64_t used = static_cast<int64_t>(
      std::min<uint64_t>(bytes, std::numeric_limits<int32_t>::max()));
  bytes_remaining_ = ClampToInt32(std::max<int64_t>(
      int64_t{bytes_remaining_} - used, -int64_t{max_bytes_}));
  RTC_LOG(LS_VERBOSE) << " send_rate UseBudget "
                      << " bytes " << bytes << " bytes_remaining_ "
                      << bytes_remaining_ << " handle " << this;
}

int32_t IntervalBudget::bytes_remaining() const {
  // A debt reads as 0, so a caller sees an empty budget until refills have paid it off.
  return std::max<int32_t>(0, bytes_remaining_);
}

}  // namespace webrtc_qos
