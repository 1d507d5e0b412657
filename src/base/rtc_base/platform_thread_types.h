// Identity and naming of the calling thread.
#ifndef BASE_RTC_BASE_PLATFORM_THREAD_TYPES_H_
#define BASE_RTC_BASE_PLATFORM_THREAD_TYPES_H_

#include <pthread.h>

namespace rtc {

// Kernel id of a thread (the Mach thread port on the original platform).
using PlatformThreadId = int;
// Handle that identifies a running thread for comparisons.
using PlatformThreadRef = pthread_t;

PlatformThreadId CurrentThreadId();
PlatformThreadRef CurrentThreadRef();
bool IsThreadRefEqual(const PlatformThreadRef& a, const PlatformThreadRef& b);

// Names the calling thread. The OS keeps at most 15 bytes of `name`; the
// caller keeps the full name for its logs.
void SetCurrentThreadName(const char* name);

}  // namespace rtc

#endif  // BASE_RTC_BASE_PLATFORM_THREAD_TYPES_H_
