// Deterministic time for tests: installs a simulated clock as the process-wide
// clock (rtc::SetClockForTesting) for the lifetime of the object, so that
// rtc::TimeMillis/TimeMicros/TimeNanos/TimeUTCMicros and the real-time
// webrtc::Clock read it. Time moves only when the test advances it.
//
//   rtc::ScopedSimulatedClock clock(/*start_ms=*/1000);
//   ...
//   clock.AdvanceMs(999);
//
// Advancing does not wake threads that wait in real time (condition
// variables, poll); a test waits for their reaction on an event as usual.
//
// Threads the test did not stop may still be reading the clock when the
// object goes: the clock itself is never freed (the next object reuses
// it), so such a read sees a simulated time instead of freed memory.
#ifndef TESTING_SIMULATED_CLOCK_H_
#define TESTING_SIMULATED_CLOCK_H_

#include <stdint.h>

#include "base/rtc_base/time_utils.h"
#include "base/system_wrappers/clock.h"

namespace rtc {

class ScopedSimulatedClock {
 public:
  // The clock starts at `start_ms` (monotonic time; also the Unix wall time
  // in ms). Installs itself, remembering the clock installed before.
  explicit ScopedSimulatedClock(int64_t start_ms = 1000);
  // Reinstalls the clock that was installed before.
  ~ScopedSimulatedClock();
  ScopedSimulatedClock(const ScopedSimulatedClock&) = delete;
  ScopedSimulatedClock& operator=(const ScopedSimulatedClock&) = delete;

  void AdvanceMs(int64_t ms);
  void AdvanceUs(int64_t us);

  int64_t TimeMs() const;
  int64_t TimeUs() const;

  // The simulated clock as a webrtc::Clock, for code that takes one.
  webrtc::SimulatedClock* clock() { return clock_; }

 private:
  webrtc::SimulatedClock* const clock_;
  rtc::ClockInterface* previous_;
};

}  // namespace rtc

#endif  // TESTING_SIMULATED_CLOCK_H_
