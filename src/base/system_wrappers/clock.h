// webrtc::Clock, the injectable clock of the real-time stack, with its
// process-wide real-time implementation (monotonic time and NTP time for
// RTCP) and a simulated clock for tests.
#ifndef BASE_SYSTEM_WRAPPERS_CLOCK_H_
#define BASE_SYSTEM_WRAPPERS_CLOCK_H_

#include <stdint.h>
#include <sys/time.h>

#include <atomic>

#include "base/rtc_base/time_utils.h"
#include "base/system_wrappers/ntp_time.h"

namespace webrtc {

// Seconds from 1 January 1900 to 1 January 1970.
constexpr uint32_t kNtpJan1970 = 2208988800u;

// NTP time of the wall-clock reading `tv` (Algorithm 1). Pure; microseconds
// outside [0, 1e6) are carried into the seconds first.
NtpTime TimeValToNtp(const timeval& tv);
// The same reading as NTP milliseconds: NTP seconds × 1000 + the
// microseconds in ms, rounded.
int64_t TimeValToNtpMs(const timeval& tv);
// `micros` since the Unix epoch as a timeval (floor division).
timeval MicrosToTimeVal(int64_t micros);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t TimeInMilliseconds() const = 0;
  virtual int64_t TimeInMicroseconds() const = 0;
  virtual NtpTime CurrentNtpTime() const = 0;
  virtual int64_t CurrentNtpInMilliseconds() const = 0;

  // The process-wide UnixRealTimeClock; created on first use, never
  // destroyed, never null.
  static Clock* GetRealTimeClock();
};

// Monotonic time from rtc::TimeMillis/TimeMicros, NTP time from the wall
// clock that the subclass reads.
class RealTimeClock : public Clock {
 public:
  int64_t TimeInMilliseconds() const override;
  int64_t TimeInMicroseconds() const override;
  NtpTime CurrentNtpTime() const override;
  int64_t CurrentNtpInMilliseconds() const override;

 protected:
  // Wall-clock seconds and microseconds.
  virtual timeval CurrentTimeVal() const = 0;
};

// Reads the wall clock through rtc::TimeUTCMicros (gettimeofday). Like every
// clock read, it honours the process-wide test clock: with one installed
// (rtc::SetClockForTesting), the wall clock is the test clock's time taken as
// Unix time, so monotonic and NTP readings move together and reproducibly.
class UnixRealTimeClock : public RealTimeClock {
 protected:
  timeval CurrentTimeVal() const override;
};

// A clock whose time only moves when a test advances it. Its time is also
// read as Unix time for NTP. It can be installed as the process-wide clock
// (it is an rtc::ClockInterface); see testing/simulated_clock.h. Safe to read
// and advance from any thread.
class SimulatedClock : public Clock, public rtc::ClockInterface {
 public:
  explicit SimulatedClock(int64_t initial_time_us);
  ~SimulatedClock() override;

  int64_t TimeInMilliseconds() const override;
  int64_t TimeInMicroseconds() const override;
  NtpTime CurrentNtpTime() const override;
  int64_t CurrentNtpInMilliseconds() const override;
  // rtc::ClockInterface.
  int64_t TimeNanos() const override;

  void AdvanceTimeMilliseconds(int64_t milliseconds);
  void AdvanceTimeMicroseconds(int64_t microseconds);

 private:
  std::atomic<int64_t> time_us_;
};

}  // namespace webrtc

#endif  // BASE_SYSTEM_WRAPPERS_CLOCK_H_
