/*
 * Puts condition variables and the deadlines computed for them on the same monotonic clock.
 */
#include "platform/dispatch/sync.h"

namespace platform {

timespec MonotonicNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

int InitMonotonicCond(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  int err = pthread_condattr_init(&attr);
  if (err != 0)
    return err;
  err = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (err == 0)
    err = pthread_cond_init(cond, &attr);
  // Destroying the attributes does not affect a condition variable already initialised from them.
  pthread_condattr_destroy(&attr);
  return err;
}

}  // namespace platform
