// The process's clocks: monotonic time in ns/µs/ms, wall-clock time in µs,
// and millisecond arithmetic helpers.
//
// Every read of a clock in the system goes through these functions (or
// webrtc::Clock, which is built on them). Tests can install a simulated clock
// with SetClockForTesting (see testing/simulated_clock.h), which then drives
// every queue, timer and estimator deterministically.
#ifndef BASE_RTC_BASE_TIME_UTILS_H_
#define BASE_RTC_BASE_TIME_UTILS_H_

#include <stdint.h>

namespace rtc {

constexpr int64_t kNumMillisecsPerSec = 1000;
constexpr int64_t kNumMicrosecsPerSec = 1000000;
constexpr int64_t kNumNanosecsPerSec = 1000000000;
constexpr int64_t kNumMicrosecsPerMillisec = 1000;
constexpr int64_t kNumNanosecsPerMillisec = 1000000;
constexpr int64_t kNumNanosecsPerMicrosec = 1000;

// A source of monotonic time that can replace the system clock in tests.
class ClockInterface {
 public:
  virtual ~ClockInterface() = default;
  virtual int64_t TimeNanos() const = 0;
};

// Installs `clock` as the process-wide time source of TimeNanos, TimeMicros,
// TimeMillis, TimeAfter and TimeUTCMicros; null restores the system clock.
// Returns the clock that was installed before (for nesting). The caller keeps
// ownership and must uninstall the clock before destroying it. Tests only.
ClockInterface* SetClockForTesting(ClockInterface* clock);

// The installed test clock, or null.
ClockInterface* GetClockForTesting();

// The system's monotonic clock (mach_absolute_time scaled by the cached
// timebase). Never reads the test clock.
int64_t SystemTimeNanos();
int64_t SystemTimeMillis();

// The process's monotonic clock: the test clock when one is installed, else
// SystemTimeNanos. Divisions truncate.
int64_t TimeNanos();
int64_t TimeMicros();
int64_t TimeMillis();

// TimeMicros as of the system's last timer tick: a few nanoseconds to read
// where TimeMicros takes tens, and up to one tick (1-10 ms) behind it. For
// time stamps that are only ever compared at that scale. The test clock when
// one is installed.
int64_t CoarseTimeMicros();

// TimeMillis() + elapsed.
int64_t TimeAfter(int64_t elapsed);

// later − earlier.
int64_t TimeDiff(int64_t later, int64_t earlier);

// Wall-clock time in µs since the Unix epoch (gettimeofday). With a test clock
// installed it is that clock's time in µs, read as Unix time: wall and
// monotonic time then agree and NTP times derived from them are reproducible
// (the same convention as webrtc::SimulatedClock).
int64_t TimeUTCMicros();

// The clock a millisecond reading comes from. Durations and timeouts want the
// monotonic clock; times that leave the process (reports, capture and output
// stamps compared with other machines) want the wall clock.
enum class TimeSource {
  kMonotonic,  // TimeMillis()
  kWall,       // TimeUTCMicros() / 1000
};

// Milliseconds on `source`; both follow an installed test clock.
int64_t NowMs(TimeSource source);

}  // namespace rtc

#endif  // BASE_RTC_BASE_TIME_UTILS_H_
