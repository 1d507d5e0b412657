// A waitable flag. Automatic reset: each Set is consumed by exactly one
// successful Wait. Manual reset: stays set until Reset.
#ifndef BASE_RTC_BASE_EVENT_H_
#define BASE_RTC_BASE_EVENT_H_

#include <pthread.h>
#include <time.h>

namespace rtc {

class Event {
 public:
  static constexpr int kForever = -1;

  Event(bool manual_reset, bool initially_signaled);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();

  // True when signalled within `milliseconds` (kForever: no limit); false on
  // time-out or a wait error.
  bool Wait(int milliseconds);

  // The absolute deadline `milliseconds` after `now`, normalised so that the
  // nanoseconds stay below one second.
  static timespec Deadline(const timespec& now, int milliseconds);

 private:
  pthread_mutex_t event_mutex_;
  pthread_cond_t event_cond_;
  const bool is_manual_reset_;
  bool event_status_;
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_EVENT_H_
