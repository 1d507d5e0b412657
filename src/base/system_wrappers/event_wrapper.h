// Allocatable event interface for older callers; automatic reset.
#ifndef BASE_SYSTEM_WRAPPERS_EVENT_WRAPPER_H_
#define BASE_SYSTEM_WRAPPERS_EVENT_WRAPPER_H_

#include "base/rtc_base/event.h"

namespace webrtc {

enum EventTypeWrapper {
  kEventSignaled = 1,
  kEventError = 2,
  kEventTimeout = 3,
};

#define WEBRTC_EVENT_INFINITE 0xffffffff

class EventWrapper {
 public:
  // Owned by the caller.
  static EventWrapper* Create();

  virtual ~EventWrapper() = default;
  // Always true.
  virtual bool Set() = 0;
  // kEventSignaled or kEventTimeout; WEBRTC_EVENT_INFINITE waits forever.
  virtual EventTypeWrapper Wait(unsigned long max_time_ms) = 0;
};

class EventWrapperImpl : public EventWrapper {
 public:
  EventWrapperImpl() : event_(false, false) {}
  bool Set() override;
  EventTypeWrapper Wait(unsigned long max_time_ms) override;

 private:
  rtc::Event event_;
};

}  // namespace webrtc

#endif  // BASE_SYSTEM_WRAPPERS_EVENT_WRAPPER_H_
