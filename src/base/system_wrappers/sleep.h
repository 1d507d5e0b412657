// webrtc::SleepMs.
#ifndef BASE_SYSTEM_WRAPPERS_SLEEP_H_
#define BASE_SYSTEM_WRAPPERS_SLEEP_H_

#include <time.h>

namespace webrtc {

// Blocks the calling thread for `msecs` ms with one nanosleep; an early
// wake-up (a signal) is not resumed. Sleeps in real time even when a test
// clock is installed.
void SleepMs(int msecs);

namespace internal {
// The interval SleepMs passes to nanosleep: msecs / 1000 s and
// (msecs mod 1000) × 1,000,000 ns.
timespec SleepMsInterval(int msecs);
}  // namespace internal

}  // namespace webrtc

#endif  // BASE_SYSTEM_WRAPPERS_SLEEP_H_
