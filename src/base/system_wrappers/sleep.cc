/*
 * Turns a millisecond count into a timespec and blocks the calling thread on it.
 */
#include "base/system_wrappers/sleep.h"

namespace webrtc {

namespace internal {

timespec SleepMsInterval(int msecs) {
  timespec interval;
  interval.tv_sec = msecs / 1000;
  // The remainder stays below 1,000, which keeps tv_nsec under the 1,000,000,000 that nanosleep
  // rejects.
  interval.tv_nsec = (msecs % 1000) * 1000000L;
  return interval;
}

}  // namespace internal

void SleepMs(int msecs) {
  timespec interval = internal::SleepMsInterval(msecs);
  nanosleep(&interval, nullptr);
}

}  // namespace webrtc
