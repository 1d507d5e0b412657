// The network SDK's monotonic clock. It reads the process clock (which a test
// may replace with a simulated one), never the OS clock directly.
#ifndef NETSDK_COMMON_FRAMEWORK_UTILS_H_
#define NETSDK_COMMON_FRAMEWORK_UTILS_H_

#include <cstdint>

namespace zephnet {

// Nanoseconds of the monotonic clock.
uint64_t ZephnetNowNanos();

// Milliseconds of the same clock.
int64_t ZephnetNowMillis();

}  // namespace zephnet

#endif  // NETSDK_COMMON_FRAMEWORK_UTILS_H_
