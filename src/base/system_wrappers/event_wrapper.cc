/*
 * Adapts rtc::Event to the older interface, turning its boolean wait result into an event type.
 */
#include "base/system_wrappers/event_wrapper.h"

#include <climits>

namespace webrtc {

EventWrapper* EventWrapper::Create() {
  return new EventWrapperImpl();
}

bool EventWrapperImpl::Set() {
  event_.Set();
  return true;
}

EventTypeWrapper EventWrapperImpl::Wait(unsigned long max_time_ms) {
  int ms;
  // Tested before the clamp, which would otherwise make an endless wait a finite one of INT_MAX
  // ms.
  if (max_time_ms == WEBRTC_EVENT_INFINITE)
    ms = rtc::Event::kForever;
  else
    ms = max_time_ms > static_cast<unsigned long>(INT_MAX)
             ? INT_MAX
             : static_cast<int>(max_time_ms);
  return event_.Wait(ms) ? kEventSignaled : kEventTimeout;
}

}  // namespace webrtc
