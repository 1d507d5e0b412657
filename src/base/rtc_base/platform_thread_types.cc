/*
 * Forwards thread identity and naming to pthread and the platform layer, with no state of its own.
 */
#include "base/rtc_base/platform_thread_types.h"

#include "platform/dispatch/thread.h"

namespace rtc {

PlatformThreadId CurrentThreadId() {
  return platform::CurrentThreadId();
}

PlatformThreadRef CurrentThreadRef() {
  return pthread_self();
}

bool IsThreadRefEqual(const PlatformThreadRef& a, const PlatformThreadRef& b) {
  return pthread_equal(a, b) != 0;
}

// A null name leaves the current one in place.
void SetCurrentThreadName(const char* name) {
  if (name)
    platform::SetCurrentThreadName(name);
}

}  // namespace rtc
