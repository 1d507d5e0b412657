#include "base/rtc_base/event.h"

#include <errno.h>

#include "base/rtc_base/checks.h"
#include "platform/dispatch/sync.h"

namespace rtc {

Event::Event(bool manual_reset, bool initially_signaled)
    : is_manual_reset_(manual_reset), event_status_(initially_signaled) {
  RTC_CHECK(pthread_mutex_init(&event_mutex_, nullptr) == 0);
  // Deadlines run on the monotonic clock: a wall-clock step must not cut a
  // wait short or make it hang.
  RTC_CHECK(platform::InitMonotonicCond(&event_cond_) == 0);
}

Event::~Event() {
  pthread_mutex_destroy(&event_mutex_);
  pthread_cond_destroy(&event_cond_);
}

void Event::Set() {
  pthread_mutex_lock(&event_mutex_);
  event_status_ = true;
  pthread_cond_broadcast(&event_cond_);
  pthread_mutex_unlock(&event_mutex_);
}

void Event::Reset() {
  pthread_mutex_lock(&event_mutex_);
  event_status_ = false;
  pthread_mutex_unlock(&event_mutex_);
}

timespec Event::Deadline(const timespec& now, int milliseconds) {
  timespec ts;
  ts.tv_sec = now.tv_sec + milliseconds / 1000;
  ts.tv_nsec = now.tv_nsec + (milliseconds % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec++;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

bool Event::Wait(int milliseconds) {
  int error = 0;
  timespec deadline{};
  if (milliseconds != kForever)
    deadline = Deadline(platform::MonotonicNow(), milliseconds);

  pthread_mutex_lock(&event_mutex_);
  while (!event_status_ && error == 0) {
    if (milliseconds == kForever)
      error = pthread_cond_wait(&event_cond_, &event_mutex_);
    else
      error = pthread_cond_timedwait(&event_cond_, &event_mutex_, &deadline);
  }
  // A wake-up that races the deadline still counts when the flag is set.
  if (!event_status_) {
    pthread_mutex_unlock(&event_mutex_);
    return false;
  }
  if (!is_manual_reset_)
    event_status_ = false;
  pthread_mutex_unlock(&event_mutex_);
  return true;
}

}  // namespace rtc
