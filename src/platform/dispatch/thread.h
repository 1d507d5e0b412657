// Thread identity, naming and scheduler queries of the OS, in the shape the
// real-time base (rtc::PlatformThread, rtc::SetCurrentThreadName) calls them.
// Stands in for the Mach thread port and the Darwin naming call.
#ifndef PLATFORM_DISPATCH_THREAD_H_
#define PLATFORM_DISPATCH_THREAD_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Linux keeps 16 bytes per thread name, the terminator included, and refuses
// longer names (ERANGE) without setting anything.
inline constexpr size_t kMaxThreadNameBytes = 15;

// `name` cut to at most kMaxThreadNameBytes bytes, never inside a UTF-8
// sequence.
std::string TruncateThreadName(std::string_view name);

// Gives the calling thread the OS name `name`, cut as above; the caller keeps
// the full name for its own logs. False when the OS refuses.
bool SetCurrentThreadName(std::string_view name);

// The OS name of the calling thread ("" when it cannot be read).
std::string CurrentThreadName();

// The kernel id of the calling thread (gettid), which stands in for the Mach
// thread port: unique among live threads of the system, small, printable.
// Cached per thread; a fork() resets the cache of the surviving thread.
int CurrentThreadId();

// Priority range of a scheduling policy as sched_get_priority_min/max report
// it; a field is -1 where the OS call failed.
struct SchedPriorityRange {
  int min;
  int max;
};
SchedPriorityRange QuerySchedPriorityRange(int policy);

// Tests only: QuerySchedPriorityRange answers with `fn` from now on (nullptr
// restores the OS calls). Returns the previous override.
using SchedPriorityRangeFn = SchedPriorityRange (*)(int policy);
SchedPriorityRangeFn SetSchedPriorityRangeForTesting(SchedPriorityRangeFn fn);

}  // namespace platform

#endif  // PLATFORM_DISPATCH_THREAD_H_
