// Clock helpers of the sharpening library, used by audio processing and
// effects. They read the base clock, so a test's simulated clock applies.
#ifndef PLUGINS_MPF_MPF_CLOCK_H_
#define PLUGINS_MPF_MPF_CLOCK_H_

#include <cstdint>

namespace mpf {

// Monotonic nanoseconds.
int64_t MonotonicNanos();
// MonotonicNanos() / 1000.
int64_t NowMicros();

}  // namespace mpf

#endif  // PLUGINS_MPF_MPF_CLOCK_H_
