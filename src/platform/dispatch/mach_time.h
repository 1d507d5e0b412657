// Stand-ins for the Darwin time calls the base clock functions are built
// on: mach_absolute_time with its timebase, and gettimeofday.
//
// Only the base clock functions (base/rtc_base/time_utils) call these; every
// other part of the system reads time through those, so that tests can
// install a simulated clock.
#ifndef PLATFORM_DISPATCH_MACH_TIME_H_
#define PLATFORM_DISPATCH_MACH_TIME_H_

#include <stdint.h>
#include <sys/time.h>

namespace platform {

// Darwin's mach_timebase_info_data_t: ticks × numer / denom = nanoseconds.
struct mach_timebase_info_data_t {
  uint32_t numer;
  uint32_t denom;
};

// Monotonic ticks since an arbitrary origin (here: CLOCK_MONOTONIC in ns).
uint64_t mach_absolute_time();

// Fills the tick-to-nanosecond ratio; always 1/1 here. Returns 0
// (KERN_SUCCESS), or 4 (KERN_INVALID_ARGUMENT) for a null `info`.
int mach_timebase_info(mach_timebase_info_data_t* info);

// The wall clock: ::gettimeofday. Returns 0, or -1 on failure.
int gettimeofday(struct timeval* tv);

}  // namespace platform

#endif  // PLATFORM_DISPATCH_MACH_TIME_H_
