// rtc::PlatformThread: a named pthread with a 1 MiB stack that calls a
// function once, or again and again until the function returns false or the
// thread is stopped, with priorities mapped onto the SCHED_FIFO range.
#ifndef BASE_RTC_BASE_PLATFORM_THREAD_H_
#define BASE_RTC_BASE_PLATFORM_THREAD_H_

#include <pthread.h>

#include <atomic>
#include <string>

#include "base/rtc_base/platform_thread_types.h"

namespace rtc {

enum ThreadPriority {
  kLowPriority = 1,
  kNormalPriority = 2,
  kHighPriority = 3,
  kHighestPriority = 4,
  kRealtimePriority = 5,
};

// Looping form: called until it returns false or Stop is called.
using ThreadLoopFunction = bool (*)(void*);
// Single-shot form: called once.
using ThreadRunFunction = void (*)(void*);

// The SCHED_FIFO priority for `priority` within [min_prio, max_prio], as the
// OS reports the range. False when either bound is -1 (the query failed) or
// the range has fewer than 3 steps.
bool MapThreadPriority(ThreadPriority priority,
                       int min_prio,
                       int max_prio,
                       int* sched_priority);

class PlatformThread {
 public:
  // Looping form, normal priority; a null name becomes "webrtc".
  PlatformThread(ThreadLoopFunction func, void* obj, const char* thread_name);
  // Single-shot form; `thread_name` must not be null. The priority is applied
  // on the new thread before `func` runs; a refusal is ignored.
  PlatformThread(ThreadRunFunction func,
                 void* obj,
                 const char* thread_name,
                 ThreadPriority priority = kNormalPriority);
  virtual ~PlatformThread();

  PlatformThread(const PlatformThread&) = delete;
  PlatformThread& operator=(const PlatformThread&) = delete;

  // Creates the thread; failure is fatal.
  void Start();
  bool IsRunning() const;
  // Looping form: raises the stop flag, which the loop reads after each call.
  // Both forms: joins the thread. Nothing when not running. The thread can be
  // started again afterwards.
  void Stop();

  // Puts the running thread under SCHED_FIFO at the mapped priority. False
  // when the range cannot be mapped or the OS refuses (no CAP_SYS_NICE).
  bool SetPriority(ThreadPriority priority);

  const std::string& name() const { return name_; }

 private:
  static void* StartThread(void* param);
  void Run();
  static bool SetPriorityOf(pthread_t thread, ThreadPriority priority);

  ThreadLoopFunction const loop_function_ = nullptr;
  ThreadRunFunction const run_function_ = nullptr;
  const ThreadPriority priority_ = kNormalPriority;
  void* const obj_;
  const std::string name_;
  std::atomic<int> stop_flag_{0};
  // Touched only by the controlling thread; the worker uses pthread_self().
  pthread_t thread_ = 0;
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_PLATFORM_THREAD_H_
