/*
 * Derives microseconds from the base library's nanosecond clock by truncating division.
 */
#include "plugins/mpf/mpf_clock.h"

#include "base/rtc_base/time_utils.h"

namespace mpf {

int64_t MonotonicNanos() {
  return rtc::TimeNanos();
}

int64_t NowMicros() {
  return MonotonicNanos() / 1000;
}

}  // namespace mpf
