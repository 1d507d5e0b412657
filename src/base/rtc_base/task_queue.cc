#include "base/rtc_base/task_queue.h"

#include <pthread.h>

#include "base/rtc_base/checks.h"

namespace rtc {

namespace {

// The queue whose task the calling pthread runs; no destructor, the value is
// only a borrowed pointer.
pthread_key_t g_queue_ptr_tls = 0;
pthread_once_t init_once = PTHREAD_ONCE_INIT;

void InitializeTls() {
  RTC_CHECK(pthread_key_create(&g_queue_ptr_tls, nullptr) == 0);
}

pthread_key_t GetQueuePtrTls() {
  RTC_CHECK(pthread_once(&init_once, &InitializeTls) == 0);
  return g_queue_ptr_tls;
}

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
  return static_cast<TaskQueue*>(pthread_getspecific(GetQueuePtrTls()));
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

  const pthread_key_t key = GetQueuePtrTls();
  void* previous = pthread_getspecific(key);
  pthread_setspecific(key, queue_ctx->queue);
  if (!task->Run())
    task.release();  // The task has taken charge of its own lifetime.
  pthread_setspecific(key, previous);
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
