/*
 * Answers Darwin's time calls from the system clocks, with CLOCK_MONOTONIC nanoseconds as ticks
 * and hence a 1/1 timebase.
 */
#include "platform/dispatch/mach_time.h"

#include <time.h>

namespace platform {

uint64_t mach_absolute_time() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 5 s and 20 ns give 5000000020 ticks.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull +
         static_cast<uint64_t>(ts.tv_nsec);
}

int mach_timebase_info(mach_timebase_info_data_t* info) {
  if (!info)
    return 4;  // KERN_INVALID_ARGUMENT
  // mach_absolute_time above already counts nanoseconds.
  info->numer = 1;
  info->denom = 1;
  return 0;
}

int gettimeofday(struct timeval* tv) {
  return ::gettimeofday(tv, nullptr);
}

}  // namespace platform
