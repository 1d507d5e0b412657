/*
 * Gives a caller's function its own pthread, in one of two forms told apart by which function
 * pointer is set. Start passes `this` to StartThread, which enters Run on the new thread, so the
 * object must outlive the worker. Stop raises the flag that the loop reads, joins the thread and
 * clears the handle, after which Start may be called again. Priorities set by the worker or by the
 * controlling thread both go through SetPriorityOf, which maps them onto the range reported by the
 * system.
 */
#include "base/rtc_base/platform_thread.h"

#include <sched.h>

#include <algorithm>
#include <optional>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/trace_event.h"
#include "platform/crash_support/alt_signal_stack.h"
#include "platform/dispatch/thread.h"

namespace rtc {

namespace {

// 1 MiB, as on the original platform: enough for the audio and transport
// loops, small enough for dozens of threads.
constexpr size_t kStackSize = 1024 * 1024;

// Named so that the fatal check reads "1 == AtomicOps::Increment(&stop_flag_)".
struct AtomicOps {
  // Returns the new value: the first raise gives 1, while a second raise without a reset would
  // give 2 and fail the check in Stop.
  static int Increment(std::atomic<int>* value) {
    return value->fetch_add(1, std::memory_order_acq_rel) + 1;
  }
};

}  // namespace

bool MapThreadPriority(ThreadPriority priority,
                       int min_prio,
                       int max_prio,
                       int* sched_priority) {
  if (min_prio == -1 || max_prio == -1)
    return false;
  if (max_prio - min_prio < 3)
    return false;
  // The range ends are never handed out. For 1..4, low is 2, normal is (1 + 4 - 1) / 2 = 2, high
  // and highest are 2, and realtime is 3.
  switch (priority) {
    case kLowPriority:
      *sched_priority = min_prio + 1;
      break;
    case kNormalPriority:
      *sched_priority = (min_prio + max_prio - 1) / 2;
      break;
    // In a range of three steps, max_prio - 3 equals min_prio, one below low; the floor lifts it
    // back to low's value.
    case kHighPriority:
      *sched_priority = std::max(max_prio - 3, min_prio + 1);
      break;
    case kHighestPriority:
      *sched_priority = std::max(max_prio - 2, min_prio + 1);
      break;
    case kRealtimePriority:
      *sched_priority = max_prio - 1;
      break;
    default:
      return false;
  }
  return true;
}

PlatformThread::PlatformThread(ThreadLoopFunction func,
                               void* obj,
                               const char* thread_name)
    : loop_function_(func),
      obj_(obj),
      name_(thread_name ? thread_name : "webrtc") {
  RTC_DCHECK(func);
}

PlatformThread::PlatformThread(ThreadRunFunction func,
                               void* obj,
                               const char* thread_name,
                               ThreadPriority priority)
    : run_function_(func), priority_(priority), obj_(obj), name_(thread_name) {
  RTC_DCHECK(func);
}

PlatformThread::~PlatformThread() {
  // The worker uses this object until it is joined.
  RTC_DCHECK(!IsRunning());
}

void* PlatformThread::StartThread(void* param) {
  static_cast<PlatformThread*>(param)->Run();
  return nullptr;
}

void PlatformThread::Start() {
  // A second Start would overwrite thread_, and the first thread could no longer be joined.
  RTC_DCHECK(!IsRunning());
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  RTC_CHECK_EQ(0, pthread_create(&thread_, &attr, &StartThread, this));
  pthread_attr_destroy(&attr);
}

// Stays true after the function has finished, until Stop has joined the thread.
bool PlatformThread::IsRunning() const {
  return thread_ != 0;
}

void PlatformThread::Stop() {
  if (!IsRunning())
    return;
  // Must come before the join: a loop whose function keeps returning true ends only through this
  // flag.
  if (loop_function_)
    RTC_CHECK_EQ(1, AtomicOps::Increment(&stop_flag_));
  RTC_CHECK_EQ(0, pthread_join(thread_, nullptr));
  // The worker is gone, so a relaxed store is enough. Left at 1, the flag would end a restarted
  // loop after one call and make the next Stop fail its check.
  if (loop_function_)
    stop_flag_.store(0, std::memory_order_relaxed);
  thread_ = 0;
}

void PlatformThread::Run() {
  // Crash handlers need a stack even when this thread overflows its own.
  platform::ScopedAltSignalStack alt_stack;
  rtc::SetCurrentThreadName(name_.c_str());

  if (run_function_) {
    // Uses pthread_self() because the new thread may get here before pthread_create has stored
    // thread_.
    SetPriorityOf(pthread_self(), priority_);
    run_function_(obj_);
    return;
  }

  // The pointer is looked up once and read again on each pass, so a change of the category's state
  // is seen without another lookup.
  const unsigned char* trace_enabled =
      webrtc::EventTracer::GetCategoryEnabled("webrtc");
  // The flag is tested after the call, so the function runs at least once even when Stop comes
  // first.
  do {
    // Lives for one pass, so an event covers a single call and the yield, and also ends on the
    // break.
    std::optional<webrtc::ScopedTraceEvent> trace;
    if (*trace_enabled)
      trace.emplace("webrtc", "PlatformThread::Run", "name", name_.c_str());
    if (!loop_function_(obj_))
      break;
    sched_yield();
  } while (stop_flag_.load(std::memory_order_acquire) == 0);
}

bool PlatformThread::SetPriority(ThreadPriority priority) {
  RTC_DCHECK(IsRunning());
  return SetPriorityOf(thread_, priority);
}

bool PlatformThread::SetPriorityOf(pthread_t thread, ThreadPriority priority) {
  const platform::SchedPriorityRange range =
      platform::QuerySchedPriorityRange(SCHED_FIFO);
  sched_param param{};
  if (!MapThreadPriority(priority, range.min, range.max,
                         &param.sched_priority)) {
    return false;
  }
  return pthread_setschedparam(thread, SCHED_FIFO, &param) == 0;
}

}  // namespace rtc
