// Synchronisation stand-ins: the dispatch semaphore the recursive lock sleeps
// on, and the monotonic time that condition-variable deadlines are taken from.
#ifndef PLATFORM_DISPATCH_SYNC_H_
#define PLATFORM_DISPATCH_SYNC_H_

#include <pthread.h>
#include <time.h>

#include <semaphore>

namespace platform {

// A counting semaphore created with an initial count; wait without limit.
class DispatchSemaphore {
 public:
  explicit DispatchSemaphore(long initial) : sem_(initial) {}
  DispatchSemaphore(const DispatchSemaphore&) = delete;
  DispatchSemaphore& operator=(const DispatchSemaphore&) = delete;

  void Signal() { sem_.release(); }
  void Wait() { sem_.acquire(); }

 private:
  std::counting_semaphore<> sem_;
};

// The clock that condition variables created by InitMonotonicCond measure
// their deadlines against.
timespec MonotonicNow();

// Initialises `cond` to take absolute deadlines on the monotonic clock, so
// that wall-clock changes neither shorten nor stretch a timed wait.
int InitMonotonicCond(pthread_cond_t* cond);

}  // namespace platform

#endif  // PLATFORM_DISPATCH_SYNC_H_
