#include "testing/simulated_clock.h"

namespace rtc {

ScopedSimulatedClock::ScopedSimulatedClock(int64_t start_ms)
    : clock_(start_ms * rtc::kNumMicrosecsPerMillisec),
      previous_(SetClockForTesting(&clock_)) {}

ScopedSimulatedClock::~ScopedSimulatedClock() {
  SetClockForTesting(previous_);
}

void ScopedSimulatedClock::AdvanceMs(int64_t ms) {
  clock_.AdvanceTimeMilliseconds(ms);
}

void ScopedSimulatedClock::AdvanceUs(int64_t us) {
  clock_.AdvanceTimeMicroseconds(us);
}

int64_t ScopedSimulatedClock::TimeMs() const {
  return clock_.TimeInMilliseconds();
}

int64_t ScopedSimulatedClock::TimeUs() const {
  return clock_.TimeInMicroseconds();
}

}  // namespace rtc
