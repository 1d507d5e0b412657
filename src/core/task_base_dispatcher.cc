/*
 * Runs callbacks at fixed periods on serial task queues. RegisterLooper stores a looper, and
 * ThreadMain sleeps for at most one tick interval before Tick posts the due loopers' tasks to
 * their queues, where LooperCoreTaskImpl::Run calls the body. A pending count shared by Tick and
 * Run keeps a slow looper from piling up runs. Start must come before RegisterLooper, and its
 * calls are counted against Stop. Where locks nest, start_stop_lock_ is taken first, then lock_,
 * then wait_lock_.
 */
#include "core/task_base_dispatcher.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/rtc_base/platform_thread_types.h"
#include "base/rtc_base/time_utils.h"
#include "core/core_log.h"
#include "platform/crash_support/alt_signal_stack.h"

namespace avcore {

namespace {

// Shared by all dispatcher instances. Ids start at 1, so the 0 logged for a null id matches no
// looper.
std::atomic<int64_t> g_next_looper_id{1};

}  // namespace

LooperCoreTaskImpl::LooperCoreTaskImpl(const rtc::Location& location,
                                       std::function<void()> body)
    : CoreTask(location, "loop", kTaskLooper), body_(std::move(body)) {}

LooperCoreTaskImpl::~LooperCoreTaskImpl() = default;

// Cancellation is checked only on entry, so a body that has already begun runs to its end.
bool LooperCoreTaskImpl::Run() {
  if (cancelled.load(std::memory_order_acquire))
    return true;
  if (body_)
    body_();
  // Lowered after the body, so Tick treats a run as pending both while it is queued and while it
  // executes. The test keeps the count from going below zero when Tick did not raise it.
  if (pending.load(std::memory_order_acquire) > 0)
    pending.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

TaskBaseDispatcher* TaskBaseDispatcher::Instance() {
  // Never destroyed: queues may unregister from static destructors.
  static TaskBaseDispatcher* const instance = new TaskBaseDispatcher(true);
  return instance;
}

TaskBaseDispatcher::TaskBaseDispatcher(bool with_thread)
    : with_thread_(with_thread) {}

// Shuts down whatever the user count is. The loopers are swapped out under lock_ and destroyed
// after it is released, because that may drop the last reference to a queue or to what a body
// captured.
TaskBaseDispatcher::~TaskBaseDispatcher() {
  std::vector<std::shared_ptr<LooperInfo>> dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    users_ = 0;
    running_.store(false, std::memory_order_release);
    dropped.swap(loopers_);
  }
  Wake();
  std::lock_guard<std::mutex> start_stop(start_stop_lock_);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
}

// Only the first user starts the thread; two Start calls need two Stop calls. Holding
// start_stop_lock_ keeps a new start from overlapping a Stop that is still joining.
void TaskBaseDispatcher::Start() {
  std::lock_guard<std::mutex> start_stop(start_stop_lock_);
  std::lock_guard<std::mutex> guard(lock_);
  if (users_++ != 0 || running_.load(std::memory_order_relaxed))
    return;
  // Must be set before the thread exists, since ThreadMain leaves its loop as soon as it reads
  // false.
  running_.store(true, std::memory_order_release);
  {
    // Clears a wake left from before the start; UnregisterQueue, for one, calls Wake even when
    // nothing is running.
    std::lock_guard<std::mutex> wait_guard(wait_lock_);
    wake_ = false;
  }
  // Without a thread nothing here calls Tick, so the caller has to drive it.
  if (!with_thread_)
    return;
  // Throws std::system_error when the platform refuses a thread.
  thread_ = std::thread([this] { ThreadMain(); });
  AVCORE_LOG(LS_INFO) << "dispatcher start thread.id=" << thread_.get_id();
}

void TaskBaseDispatcher::Stop() {
  std::lock_guard<std::mutex> start_stop(start_stop_lock_);
  std::vector<std::shared_ptr<LooperInfo>> dropped;  // released unlocked
  {
    // lock_ is held only for this block: Tick takes it too, so joining the thread with it held
    // would deadlock.
    std::lock_guard<std::mutex> guard(lock_);
    if (users_ <= 0) {
      AVCORE_LOG(LS_ERROR) << "dispatcher stop without start";
      return;
    }
    if (users_-- != 1 || !running_.load(std::memory_order_relaxed))
      return;
    AVCORE_LOG(LS_INFO) << "dispatcher stop begin";
    running_.store(false, std::memory_order_release);
    // Runs already posted stay in their queues.
    dropped.swap(loopers_);
  }
  {
    std::lock_guard<std::mutex> wait_guard(wait_lock_);
    wake_ = false;
  }
  wait_cond_.notify_all();
  if (thread_.joinable()) {
    // A thread cannot join itself, so a Stop that arrives on the dispatcher thread detaches it.
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
  AVCORE_LOG(LS_INFO) << "dispatcher stop end";
}

// The shortest registered period, raised to kMinTickMs when it is smaller.
int32_t TaskBaseDispatcher::TickIntervalMs() const {
  int32_t mini = looper_mini_wait_ms_.load(std::memory_order_relaxed);
  return mini < kMinTickMs + 1 ? kMinTickMs : mini;
}

void TaskBaseDispatcher::ThreadMain() {
  // Crash handlers need a stack even when this thread overflows its own.
  platform::ScopedAltSignalStack alt_stack;
  rtc::SetCurrentThreadName("task_base_dispatcher");
  while (running_.load(std::memory_order_acquire)) {
    {
      std::unique_lock<std::mutex> wait_lock(wait_lock_);
      // A wake that came while the thread was not waiting is consumed here, so the thread ticks at
      // once instead of sleeping through it.
      if (wake_) {
        wake_ = false;
      } else {
        // A notification ends the wait early; wake_ then stays set, so the
        // next wait returns at once and re-reads the tick interval.
        wait_cond_.wait_for(wait_lock,
                            std::chrono::milliseconds(TickIntervalMs()));
      }
    }
    if (!running_.load(std::memory_order_acquire))
      break;
    Tick();
  }
}

// Collects the due loopers under lock_, then posts from shared copies, so a looper unregistered in
// between stays alive until this pass ends.
void TaskBaseDispatcher::Tick() {
  const int64_t now = rtc::TimeMillis();
  std::vector<std::shared_ptr<LooperInfo>> due;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& looper : loopers_) {
      if (looper->next_run_ms.load(std::memory_order_relaxed) <= now)
        due.push_back(looper);
    }
  }
  // Posting happens without the dispatcher lock: a queue's lock is never
  // taken while it is held.
  for (const auto& looper : due) {
    const int64_t next = looper->next_run_ms.load(std::memory_order_relaxed);
    if (next >= now)
      continue;  // due exactly now: runs at the next tick
    LooperCoreTaskImpl& task = *looper->task;
    // The new due time counts from now and so shifts the grid: with a period of 100, due at 1000
    // and seen at 1030, it becomes 1130.
    if (task.pending.load(std::memory_order_acquire) > 0) {
      // The previous run is still pending: skip this period.
      looper->next_run_ms.store(now + looper->loop_ms,
                                std::memory_order_relaxed);
      continue;
    }
    // Raised before posting, because the queue may run the task before PostTask returns. Raised
    // afterwards, the count would stay at 1 and every later period would be skipped. A refused
    // task never reaches Run, so the failure branch takes the count back.
    task.pending.fetch_add(1, std::memory_order_acq_rel);
    if (looper->queue->PostTask(looper->task) != 0)
      task.pending.fetch_sub(1, std::memory_order_acq_rel);
    // Stay on the grid of the first due time.
    const int64_t periods =
        (now - next + looper->loop_ms - 1) / looper->loop_ms;
    // Rounds up to whole periods, and missed ones are not made up. With a period of 100 and due at
    // 1000, now 1030 gives 1100 and now 1250 gives 1300.
    looper->next_run_ms.store(next + periods * looper->loop_ms,
                              std::memory_order_relaxed);
  }
}

// The first run is due one full period after registration. The looper shares ownership of the
// queue, keeping it alive until the looper is removed.
std::shared_ptr<DispatcherLooperId> TaskBaseDispatcher::RegisterLooper(
    const std::shared_ptr<SerialTaskQueue>& queue,
    int loop_ms,
    std::function<void()> body,
    const rtc::Location& location,
    bool compensate) {
  // Tick divides by loop_ms, so zero must not get in.
  if (loop_ms <= 0 || !queue) {
    AVCORE_LOG(LS_ERROR) << "register loop param err task_q=" << queue.get()
                         << ", loop_ms=" << loop_ms;
    return nullptr;
  }
  int64_t id;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!running_.load(std::memory_order_relaxed)) {
      AVCORE_LOG(LS_ERROR)
          << "TaskBaseDispatcher state error, running is false";
      return nullptr;
    }
    auto looper = std::make_shared<LooperInfo>();
    looper->queue = queue;
    looper->task =
        std::make_shared<LooperCoreTaskImpl>(location, std::move(body));
    looper->loop_ms = loop_ms;
    looper->id = id = g_next_looper_id.fetch_add(1);
    looper->next_run_ms.store(rtc::TimeMillis() + loop_ms,
                              std::memory_order_relaxed);
    looper->compensate = compensate;
    loopers_.push_back(looper);
    // The tick interval follows the shortest period ever registered.
    if (loop_ms < looper_mini_wait_ms_.load(std::memory_order_relaxed))
      looper_mini_wait_ms_.store(loop_ms, std::memory_order_relaxed);
    AVCORE_LOG(LS_INFO) << "register loop task_q " << queue.get() << " loop_ms "
                        << loop_ms << " size " << loopers_.size()
                        << "looper_mini_wait_ms_ "
                        << looper_mini_wait_ms_.load(std::memory_order_relaxed)
                        << " comensate " << (compensate ? 1 : 0) << " succ";
  }
  // Ends a wait that began with an older, longer interval.
  Wake();
  return std::make_shared<DispatcherLooperId>(id);
}

// Queue and id must both belong to the same looper. Success does not wait for a body that is
// already running.
int TaskBaseDispatcher::UnregisterLooper(
    const std::shared_ptr<SerialTaskQueue>& queue,
    const std::shared_ptr<DispatcherLooperId>& id) {
  if (!queue || !id) {
    AVCORE_LOG(LS_ERROR) << "unregister loop param err task_q " << queue.get()
                         << " task id " << (id ? id->id() : 0);
    return kErrEmptyArgument;
  }
  std::shared_ptr<LooperInfo> removed;  // released unlocked
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!running_.load(std::memory_order_relaxed)) {
      AVCORE_LOG(LS_ERROR)
          << "TaskBaseDispatcher state error, running is false";
      return kErrNotRunning;
    }
    auto it = std::find_if(loopers_.begin(), loopers_.end(),
                           [&](const std::shared_ptr<LooperInfo>& l) {
                             return l->queue == queue && l->id == id->id();
                           });
    if (it == loopers_.end()) {
      AVCORE_LOG(LS_ERROR) << "unregister loop task_q " << queue.get()
                           << " task_id " << id->id() << " not find";
      return kErrNotFound;
    }
    AVCORE_LOG(LS_INFO) << "unregister loop task_q " << queue.get()
                        << " task_id " << id->id() << " size "
                        << loopers_.size() << " succ";
    // A run already queued does nothing when it comes up.
    (*it)->task->cancelled.store(true, std::memory_order_release);
    removed = std::move(*it);
    loopers_.erase(it);
  }
  Wake();
  return 0;
}

// The pointer is only compared, never dereferenced. Finding no looper is still success, and the
// running state is not checked. Runs already posted are not cancelled here, unlike in
// UnregisterLooper.
int TaskBaseDispatcher::UnregisterQueue(const SerialTaskQueue* queue) {
  std::vector<std::shared_ptr<LooperInfo>> removed;  // released unlocked
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = loopers_.begin(); it != loopers_.end();) {
      if ((*it)->queue.get() == queue) {
        removed.push_back(std::move(*it));
        it = loopers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  Wake();
  return 0;
}

// Setting the flag under wait_lock_ means the thread either sees it before it sleeps or is already
// waiting for the notification.
void TaskBaseDispatcher::Wake() {
  {
    std::lock_guard<std::mutex> wait_guard(wait_lock_);
    wake_ = true;
  }
  wait_cond_.notify_all();
}

size_t TaskBaseDispatcher::LooperCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return loopers_.size();
}

// Returns -1 for an id that is not registered.
int64_t TaskBaseDispatcher::NextRunMs(int64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& looper : loopers_) {
    if (looper->id == id)
      return looper->next_run_ms.load(std::memory_order_relaxed);
  }
  return -1;
}

}  // namespace avcore
