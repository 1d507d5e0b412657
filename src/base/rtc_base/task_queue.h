// rtc::TaskQueue: a named serial queue of rtc::QueuedTask objects on a
// dispatch queue, with delayed posting in milliseconds and a per-thread
// "current queue".
//
// Destruction waits for every task posted before it, then destroys the tasks
// still waiting for their delay without running them.
//
// Each post hands the QueuedTask itself to the dispatch queue; the task finds
// its queue's context through a queue-specific key. (The original wraps each
// task with a pointer to that context in a second heap object; one
// allocation per post instead of two keeps posting as cheap as a plain
// mutex-and-condition-variable queue; closure tasks take that one from
// recycled task blocks.) It must not be called
// from a task of the same queue. Delays follow the OS monotonic clock, not a
// simulated clock installed for tests.
#ifndef BASE_RTC_BASE_TASK_QUEUE_H_
#define BASE_RTC_BASE_TASK_QUEUE_H_

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/rtc_base/queued_task.h"
#include "platform/dispatch/dispatch_queue.h"

namespace rtc {

class TaskQueue {
 public:
  enum class Priority {
    NORMAL = 0,
    HIGH,
    LOW,
  };

  explicit TaskQueue(const char* queue_name,
                     Priority priority = Priority::NORMAL);
  ~TaskQueue();

  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // The queue whose task the calling thread is running, or null.
  static TaskQueue* Current();
  bool IsCurrent() const;

  // Runs `task` after everything posted before.
  void PostTask(std::unique_ptr<QueuedTask> task);
  // Runs `task` no earlier than `milliseconds` from now.
  void PostDelayedTask(std::unique_ptr<QueuedTask> task, uint32_t milliseconds);

  template <class Closure,
            typename std::enable_if_t<
                !std::is_convertible_v<Closure, std::unique_ptr<QueuedTask>>>* =
                nullptr>
  void PostTask(Closure&& closure) {
    PostTask(NewClosure(std::forward<Closure>(closure)));
  }

  template <class Closure,
            typename std::enable_if_t<
                !std::is_convertible_v<Closure, std::unique_ptr<QueuedTask>>>* =
                nullptr>
  void PostDelayedTask(Closure&& closure, uint32_t milliseconds) {
    PostDelayedTask(NewClosure(std::forward<Closure>(closure)), milliseconds);
  }

 private:
  struct QueueContext;

  // Runs (or, once the queue is inactive, drops) one posted QueuedTask.
  static void RunTask(void* queued_task);
  static void SetNotActive(void* queue_context);
  static void DeleteContext(void* queue_context);

  platform::dispatch_queue_t queue_;
  // Owned by `queue_`: deleted by its finalizer, which may run after this
  // object is gone.
  QueueContext* const context_;
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_TASK_QUEUE_H_
