/*
 * Turns the platform's clock readings into nanoseconds, microseconds and milliseconds. The readers
 * other than the SystemTime pair look for the shared test clock first, so installing one moves
 * monotonic, coarse and wall time together.
 */
#include "base/rtc_base/time_utils.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>

#include "platform/dispatch/mach_time.h"

namespace rtc {
namespace {

std::atomic<ClockInterface*> g_test_clock{nullptr};

// The timebase is fetched once and cached for the life of the process.
const platform::mach_timebase_info_data_t& Timebase() {
  static const platform::mach_timebase_info_data_t timebase = [] {
    // If the query fails, a 1/1 ratio treats ticks as nanoseconds and keeps the divisor from being
    // zero.
    platform::mach_timebase_info_data_t info{1, 1};
    if (platform::mach_timebase_info(&info) != 0 || info.denom == 0)
      info = {1, 1};
    return info;
  }();
  return timebase;
}

}  // namespace

ClockInterface* SetClockForTesting(ClockInterface* clock) {
  // The swap is a single atomic step, and its release pairs with the acquire in the getter, so a
  // thread that sees the pointer also sees the clock's initialised state.
  return g_test_clock.exchange(clock, std::memory_order_acq_rel);
}

ClockInterface* GetClockForTesting() {
  return g_test_clock.load(std::memory_order_acquire);
}

int64_t SystemTimeNanos() {
  const auto& timebase = Timebase();
  // Unsigned 64-bit product, then the quotient: a product past 2^64 wraps,
  // which is defined, where a signed one would overflow.
  uint64_t ticks = platform::mach_absolute_time();
  // Multiplying first keeps precision: 10 ticks at 125/3 give 416, where dividing first would give
  // 375.
  return static_cast<int64_t>(ticks * timebase.numer / timebase.denom);
}

int64_t SystemTimeMillis() {
  return SystemTimeNanos() / kNumNanosecsPerMillisec;
}

int64_t TimeNanos() {
  if (ClockInterface* clock = GetClockForTesting())
    return clock->TimeNanos();
  return SystemTimeNanos();
}

int64_t TimeMicros() {
  return TimeNanos() / kNumNanosecsPerMicrosec;
}

int64_t TimeMillis() {
  return TimeNanos() / kNumNanosecsPerMillisec;
}

int64_t CoarseTimeMicros() {
  if (ClockInterface* clock = GetClockForTesting())
    return clock->TimeNanos() / kNumNanosecsPerMicrosec;
#if defined(CLOCK_MONOTONIC_COARSE)
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) == 0) {
    // Widened before multiplying, so the microsecond product is computed in 64 bits.
    return static_cast<int64_t>(ts.tv_sec) * kNumMicrosecsPerSec +
           ts.tv_nsec / kNumNanosecsPerMicrosec;
  }
#endif
  // Reached when the coarse clock is not defined or its call fails; the precise clock stands in.
  return SystemTimeNanos() / kNumNanosecsPerMicrosec;
}

int64_t TimeAfter(int64_t elapsed) {
  return TimeMillis() + elapsed;
}

int64_t TimeDiff(int64_t later, int64_t earlier) {
  // Negative once the first argument has passed, which lets callers test a deadline with <= 0.
  return later - earlier;
}

int64_t TimeUTCMicros() {
  if (ClockInterface* clock = GetClockForTesting())
    return clock->TimeNanos() / kNumNanosecsPerMicrosec;
  struct timeval tv;
  platform::gettimeofday(&tv);
  return static_cast<int64_t>(tv.tv_sec) * kNumMicrosecsPerSec + tv.tv_usec;
}

int64_t NowMs(TimeSource source) {
  switch (source) {
    case TimeSource::kMonotonic:
      return TimeMillis();
    case TimeSource::kWall:
      return TimeUTCMicros() / kNumMicrosecsPerMillisec;
  }
  // Reached only by a value outside the enumerators, which falls back to monotonic time.
  return TimeMillis();
}

}  // namespace rtc
