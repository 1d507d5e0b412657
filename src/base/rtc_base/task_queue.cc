#include "base/rtc_base/task_queue.h"

#include "base/rtc_base/checks.h"

namespace rtc {

namespace {

// The queue whose task the calling thread runs (a borrowed pointer). A plain
// thread_local: read and written around every task, where a pthread key's
// calls showed up.
thread_local TaskQueue* t_running_task_queue = nullptr;

// Key under which the dispatch queue carries its QueueContext, so that a
// running task finds the context of the queue it runs on.
const char kQueueContextKey = 0;

long DispatchPriority(TaskQueue::Priority priority) {
  switch (priority) {
    case TaskQueue::Priority::HIGH:
      return platform::DISPATCH_QUEUE_PRIORITY_HIGH;
    case TaskQueue::Priority::LOW:
      return platform::DISPATCH_QUEUE_PRIORITY_LOW;
    case TaskQueue::Priority::NORMAL:
      break;
  }
  return platform::DISPATCH_QUEUE_PRIORITY_DEFAULT;
}

}  // namespace

struct TaskQueue::QueueContext {
  explicit QueueContext(TaskQueue* q) : queue(q) {}

  TaskQueue* const queue;
  // Read and written only on the dispatch queue, so no lock: cleared by the
  // destructor's synchronous step, after which tasks are dropped unrun.
  bool is_active = true;
};

TaskQueue::TaskQueue(const char* queue_name, Priority priority)
    : queue_(platform::dispatch_queue_create(queue_name,
                                             platform::DISPATCH_QUEUE_SERIAL)),
      context_(new QueueContext(this)) {
  RTC_CHECK(queue_);
  platform::dispatch_set_context(queue_, context_);
  platform::dispatch_set_finalizer_f(queue_, &DeleteContext);
  platform::dispatch_queue_set_specific(queue_, &kQueueContextKey, context_,
                                        nullptr);
  platform::dispatch_set_target_queue(
      queue_,
      platform::dispatch_get_global_queue(DispatchPriority(priority), 0));
}

TaskQueue::~TaskQueue() {
  RTC_DCHECK(!IsCurrent());
  // Runs after every task already queued; everything after it is dropped.
  platform::dispatch_sync_f(queue_, context_, &SetNotActive);
  platform::dispatch_release(queue_);
}

// static
TaskQueue* TaskQueue::Current() {
  return t_running_task_queue;
}

bool TaskQueue::IsCurrent() const {
  RTC_DCHECK(queue_);
  return this == Current();
}

void TaskQueue::PostTask(std::unique_ptr<QueuedTask> task) {
  platform::dispatch_async_f(queue_, task.release(), &RunTask);
}

void TaskQueue::PostDelayedTask(std::unique_ptr<QueuedTask> task,
                                uint32_t milliseconds) {
  // 0 ms: DISPATCH_TIME_NOW queues the task behind everything posted before,
  // without reading the clock.
  const platform::dispatch_time_t when =
      milliseconds == 0
          ? platform::DISPATCH_TIME_NOW
          : platform::dispatch_time(
                platform::DISPATCH_TIME_NOW,
                static_cast<int64_t>(milliseconds) * platform::NSEC_PER_MSEC);
  platform::dispatch_after_f(when, queue_, task.release(), &RunTask);
}

// static
void TaskQueue::RunTask(void* queued_task) {
  std::unique_ptr<QueuedTask> task(static_cast<QueuedTask*>(queued_task));
  auto* queue_ctx = static_cast<QueueContext*>(
      platform::dispatch_get_specific(&kQueueContextKey));
  if (!queue_ctx->is_active)
    return;  // The task is deleted unrun.

  TaskQueue* const previous = t_running_task_queue;
  t_running_task_queue = queue_ctx->queue;
  if (!task->Run())
    task.release();  // The task has taken charge of its own lifetime.
  t_running_task_queue = previous;
}

// static
void TaskQueue::SetNotActive(void* queue_context) {
  static_cast<QueueContext*>(queue_context)->is_active = false;
}

// static
void TaskQueue::DeleteContext(void* queue_context) {
  delete static_cast<QueueContext*>(queue_context);
}

}  // namespace rtc
