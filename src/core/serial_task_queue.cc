#include "core/serial_task_queue.h"

#include <new>
#include <utility>

#include "base/rtc_base/platform_thread_types.h"
#include "base/rtc_base/task_block_pool.h"
#include "base/rtc_base/time_utils.h"
#include "core/core_log.h"
#include "core/task_base_dispatcher.h"

namespace avcore {

namespace {

// Tells the core it is spinning (cheaper for a sibling hyper-thread).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Puts `held` in front of `live`, keeping both orders, and empties `held`.
void PrependHeld(std::deque<std::shared_ptr<CoreTask>>& held,
                 std::deque<std::shared_ptr<CoreTask>>& live) {
  if (held.empty())
    return;
  for (auto it = live.begin(); it != live.end(); ++it)
    held.push_back(std::move(*it));
  live.swap(held);
  held.clear();
}

// The task of a cross-thread invoke: runs the caller's callable and signals
// the waiting caller; Stop signals it too when it discards the task.
class InvokeCoreTask final : public CoreTask {
 public:
  InvokeCoreTask(const rtc::Location& location, rtc::FunctionView<void()> fn)
      : CoreTask(location, "invoke", kTaskInvoke), fn_(fn) {
    on_drop = [this] { done_.Set(); };
  }
  bool Run() override {
    fn_();
    ran_ = true;
    done_.Set();
    return true;
  }
  // Whether the callable ran; read after Wait returned.
  bool Wait() {
    done_.Wait(rtc::Event::kForever);
    return ran_;
  }

 private:
  const rtc::FunctionView<void()> fn_;
  bool ran_ = false;  // written before done_ is set
  rtc::Event done_{/*manual_reset=*/true, /*initially_signaled=*/false};
};

}  // namespace

CoreTask::CoreTask(const rtc::Location& location, std::string name, int type)
    : name_(std::move(name)), location_(location), type_(type) {}

CoreTask::~CoreTask() = default;

std::shared_ptr<CoreTask> CoreTask::create(const rtc::Location& location,
                                           std::string name,
                                           int type,
                                           std::function<void()> body) {
  if (!body)
    return nullptr;
  try {
    return std::allocate_shared<CoreTaskImpl>(
        rtc::internal::TaskAllocator<CoreTaskImpl>(), location, std::move(name),
        type, std::move(body));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

CoreTaskImpl::CoreTaskImpl(const rtc::Location& location,
                           std::string name,
                           int type,
                           std::function<void()> body)
    : CoreTask(location, std::move(name), type), body_(std::move(body)) {}

CoreTaskImpl::~CoreTaskImpl() = default;

bool CoreTaskImpl::Run() {
  body_();
  return true;
}

FlushCoreTaskImpl::FlushCoreTaskImpl(const rtc::Location& location)
    : CoreTask(location, "flush_task", kTaskFlushMarker),
      signal_(std::make_shared<rtc::Event>(/*manual_reset=*/true,
                                           /*initially_signaled=*/false)) {}

FlushCoreTaskImpl::~FlushCoreTaskImpl() {
  if (!done_.exchange(true))
    signal_->Set();
}

bool FlushCoreTaskImpl::Run() {
  if (!done_.exchange(true))
    signal_->Set();
  return true;
}

SpinningMutex::SpinningMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
#if defined(__GLIBC__)
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}

SpinningMutex::~SpinningMutex() {
  pthread_mutex_destroy(&mutex_);
}

SerialTaskQueue::SerialTaskQueue(
    int mode,
    const std::string& name,
    std::shared_ptr<avbase::TaskBaseThreadInterface> thread,
    std::shared_ptr<TaskQueueMonitor> monitor)
    : mode_(mode), name_(name) {
  switch (mode) {
    case kModeOwnThread:
      thread_ = std::make_shared<avbase::TaskBaseFixedThread>(name);
      break;
    case kModeNoThread:
      thread_ = std::make_shared<avbase::TaskBaseNoThread>();
      runs_inline_ = true;
      break;
    case kModeSharedThread:
    case kModeSharedThread2:
      thread_ = std::move(thread);
      break;
    default:
      break;
  }
  if (!thread_) {
    // Nothing to hand the tasks to: run them on the posting thread rather
    // than queue them for ever.
    AVCORE_LOG(LS_WARNING) << "SerialTaskQueue " << name
                           << " has no thread (mode " << mode
                           << "), tasks run on the posting thread";
    thread_ = std::make_shared<avbase::TaskBaseNoThread>();
    runs_inline_ = true;
  }
  monitor_ =
      monitor ? std::move(monitor) : std::make_shared<TaskQueueMonitor>();
  monitor_->AttachCommandSource(&command_counts_);
  AVCORE_LOG(LS_INFO) << "SerialTaskQueue create: this=" << this
                      << ", thread=" << thread_.get() << ", name=" << name_;
}

SerialTaskQueue::~SerialTaskQueue() {
  bool stopped;
  {
    std::lock_guard<SpinningMutex> guard(queue_lock_);
    stopped = is_stopped_;
  }
  // An owner that forgot Stop must not leave a worker running on a destroyed
  // queue.
  if (!stopped)
    Stop();
  DiscardInboxesAfterStop();
  monitor_->DetachCommandSource(&command_counts_);
}

int64_t SerialTaskQueue::CommandCounts::CommandsQueued() const {
  return queue_->command_posted_.load(std::memory_order_relaxed);
}

int64_t SerialTaskQueue::CommandCounts::CommandsDone() const {
  // Acquire: a task seen started was seen posted.
  return queue_->command_started_.load(std::memory_order_acquire);
}

bool SerialTaskQueue::IsCurrent() const {
  pthread_t running = running_thread_.load(std::memory_order_acquire);
  return running != 0 && pthread_equal(running, pthread_self());
}

int SerialTaskQueue::PostTask(std::shared_ptr<CoreTask> task) {
  if (!task)
    return -1;
  if (!is_valid_.load(std::memory_order_acquire))
    return kErrNotValid;
  // The stamp is diagnostic: the tick-old clock is a tenth of the full
  // read's cost.
  task->set_enqueued_us(rtc::CoarseTimeMicros());
  const bool data = task->is_data();
  // An inline queue drains on every post; a task already in an inbox cannot
  // be linked twice.
  if (runs_inline_ || task->in_inbox_.exchange(true, std::memory_order_acquire))
    return PostLocked(std::move(task), /*credit_taken=*/false);
  if (!TryTakeCredit(data)) {
    task->in_inbox_.store(false, std::memory_order_relaxed);
    return PostLocked(std::move(task), /*credit_taken=*/false);
  }
  CoreTask* const raw = task.get();
  raw->inbox_self_ = std::move(task);
  std::atomic<CoreTask*>& inbox = data ? data_inbox_ : command_inbox_;
  CoreTask* top = inbox.load(std::memory_order_relaxed);
  do {
    raw->inbox_next_ = top;
  } while (!inbox.compare_exchange_weak(top, raw, std::memory_order_seq_cst,
                                        std::memory_order_relaxed));
  // Stop empties the inboxes after it marks the queue invalid: a post that
  // still sees it valid was taken by Stop or will be by the drain.
  if (!is_valid_.load(std::memory_order_seq_cst)) {
    DiscardInboxesAfterStop();
    return kErrNotValid;
  }
  // Only the post that finds an inbox empty may have to wake the thread:
  // the others' tasks go with its own.
  if (top != nullptr)
    return 0;
  if (scheduled_.load(std::memory_order_seq_cst) ||
      scheduled_.exchange(true, std::memory_order_seq_cst)) {
    return 0;
  }
  if (HandToThread() == 0)
    return 0;
  RemoveQueuedTask(raw);
  return -1;
}

int SerialTaskQueue::PostLocked(std::shared_ptr<CoreTask> task,
                                bool credit_taken) {
  const bool data = task->is_data();
  const CoreTask* raw = task.get();
  {
    std::unique_lock<SpinningMutex> lock(queue_lock_);
    if (!is_valid_.load(std::memory_order_relaxed))
      return kErrNotValid;
    // Earlier posts of this thread may wait in an inbox: they go first.
    AbsorbInboxesLocked();
    if (!credit_taken && !TryTakeCredit(data)) {
      RefreshRetiredLocked(data);
      if (!TryTakeCredit(data)) {
        // A dropped command still counts as queued.
        if (!data)
          monitor_->CountQueued(TaskQueueMonitor::kCommand);
        return DropLocked(*task);
      }
    }
    const bool holding = hold_data_ || hold_commands_;
    if (data) {
      (holding ? held_data_tasks_ : data_tasks_).push_back(std::move(task));
    } else if (holding) {
      held_command_tasks_.push_back(std::move(task));
    } else {
      command_tasks_.push_back(std::move(task));
      BumpCommandSeqLocked();
    }
    BumpPostSeqLocked();
    // A burst of posts wakes the thread once; an inline queue drains on
    // every post.
    if (runs_inline_)
      scheduled_.store(true, std::memory_order_seq_cst);
    else if (scheduled_.exchange(true, std::memory_order_seq_cst))
      return 0;
  }
  if (HandToThread() == 0)
    return 0;
  RemoveQueuedTask(raw);
  return -1;
}

bool SerialTaskQueue::TryTakeCredit(bool data) {
  std::atomic<int64_t>& posted = data ? data_posted_ : command_posted_;
  const std::atomic<int64_t>& seen =
      data ? data_retired_seen_ : command_retired_seen_;
  const int64_t limit = data ? kDataTaskLimit : kCommandTaskLimit;
  int64_t p = posted.load(std::memory_order_relaxed);
  do {
    if (p - seen.load(std::memory_order_relaxed) >= limit)
      return false;
  } while (!posted.compare_exchange_weak(p, p + 1, std::memory_order_relaxed));
  return true;
}

void SerialTaskQueue::RefreshRetiredLocked(bool data) {
  if (data) {
    data_retired_seen_.store(
        data_started_.load(std::memory_order_acquire) + data_discarded_,
        std::memory_order_relaxed);
  } else {
    command_retired_seen_.store(
        command_started_.load(std::memory_order_acquire) + command_discarded_,
        std::memory_order_relaxed);
  }
}

bool SerialTaskQueue::InboxesEmpty() const {
  return command_inbox_.load(std::memory_order_seq_cst) == nullptr &&
         data_inbox_.load(std::memory_order_seq_cst) == nullptr;
}

void SerialTaskQueue::AbsorbInboxesLocked() {
  AbsorbInboxLocked(command_inbox_, /*data=*/false);
  AbsorbInboxLocked(data_inbox_, /*data=*/true);
}

void SerialTaskQueue::AbsorbInboxLocked(std::atomic<CoreTask*>& inbox,
                                        bool data) {
  if (inbox.load(std::memory_order_relaxed) == nullptr)
    return;
  CoreTask* node = inbox.exchange(nullptr, std::memory_order_acquire);
  // Linked newest first: reverse into posting order.
  CoreTask* oldest = nullptr;
  while (node != nullptr) {
    CoreTask* next = node->inbox_next_;
    node->inbox_next_ = oldest;
    oldest = node;
    node = next;
  }
  const bool holding = hold_data_ || hold_commands_;
  TaskList& list = data ? (holding ? held_data_tasks_ : data_tasks_)
                        : (holding ? held_command_tasks_ : command_tasks_);
  for (node = oldest; node != nullptr;) {
    CoreTask* next = node->inbox_next_;
    node->inbox_next_ = nullptr;
    list.push_back(std::move(node->inbox_self_));
    // From here the task may be posted again.
    node->in_inbox_.store(false, std::memory_order_release);
    node = next;
  }
  if (!data && !holding)
    BumpCommandSeqLocked();
  BumpPostSeqLocked();
}

void SerialTaskQueue::DiscardInboxesAfterStop() {
  TaskList late;  // released after the lock
  {
    std::lock_guard<SpinningMutex> guard(queue_lock_);
    for (std::atomic<CoreTask*>* inbox : {&command_inbox_, &data_inbox_}) {
      CoreTask* node = inbox->exchange(nullptr, std::memory_order_acquire);
      while (node != nullptr) {
        CoreTask* next = node->inbox_next_;
        node->inbox_next_ = nullptr;
        late.push_back(std::move(node->inbox_self_));
        node->in_inbox_.store(false, std::memory_order_release);
        node = next;
      }
    }
  }
}

void SerialTaskQueue::BumpCommandSeqLocked() {
  command_seq_.store(command_seq_.load(std::memory_order_relaxed) + 1,
                     std::memory_order_release);
}

size_t SerialTaskQueue::BatchLeftLocked(bool data) const {
  if (batch_is_data_ != data)
    return 0;
  // Cleared: the drain drops the rest before its next task.
  if (data && data_epoch_.load(std::memory_order_relaxed) != batch_data_epoch_)
    return 0;
  return static_cast<size_t>(batch_left_.load(std::memory_order_relaxed));
}

void SerialTaskQueue::BumpPostSeqLocked() {
  // Written only under the queue lock: a plain increment suffices.
  post_seq_.store(post_seq_.load(std::memory_order_relaxed) + 1,
                  std::memory_order_relaxed);
}

int SerialTaskQueue::HandToThread() {
  return thread_->PostQueue(weak_from_this());
}

int SerialTaskQueue::DropLocked(const CoreTask& task) {
  const bool data = task.is_data();
  int64_t& count = data ? data_drop_count_ : command_drop_count_;
  int64_t& log_ms = data ? data_drop_log_ms_ : command_drop_log_ms_;
  ++count;
  const int64_t now = rtc::TimeMillis();
  if (log_ms == 0 || now - log_ms > kDropLogIntervalMs) {
    log_ms = now;
    if (data) {
      AVCORE_LOG(LS_ERROR) << "tq:" << this << ", name:" << name_
                           << ",data task queue is too long than "
                           << kDataTaskLimit << ", drop task:" << task.name()
                           << "-" << task.location() << ", total drop "
                           << count;
    } else {
      AVCORE_LOG(LS_ERROR) << "tq:" << this << ", name:" << name_
                           << "command task queue is too long than "
                           << "100000"
                           << ", drop task:" << task.name() << "-"
                           << task.location() << ", total drop " << count;
    }
  }
  return -1;
}

void SerialTaskQueue::RemoveQueuedTask(const CoreTask* task) {
  std::shared_ptr<CoreTask> removed;  // released after the lock
  {
    std::lock_guard<SpinningMutex> guard(queue_lock_);
    AbsorbInboxesLocked();
    for (TaskList* list : {&command_tasks_, &data_tasks_, &held_command_tasks_,
                           &held_data_tasks_}) {
      for (auto it = list->rbegin(); it != list->rend(); ++it) {
        if (it->get() == task) {
          removed = std::move(*it);
          list->erase(std::next(it).base());
          break;
        }
      }
      if (removed)
        break;
    }
    if (removed)
      ++(removed->is_data() ? data_discarded_ : command_discarded_);
    if (command_tasks_.empty() && data_tasks_.empty())
      scheduled_.store(false, std::memory_order_seq_cst);
  }
  if (removed) {
    AVCORE_LOG(LS_ERROR) << "tq:" << this << ", name:" << name_
                         << ", thread refused the queue, drop task:"
                         << removed->name() << "-" << removed->location();
  }
}

void SerialTaskQueue::RunTasks() {
  // A task of an inline queue that posts to its own queue: the drain it runs
  // inside takes the new task next.
  if (IsCurrent())
    return;
  std::lock_guard<std::mutex> run_guard(run_lock_);
  running_thread_.store(pthread_self(), std::memory_order_release);
  Drain(/*clear_scheduled=*/true);
  running_thread_.store(0, std::memory_order_release);
}

bool SerialTaskQueue::TakeBatchLocked() {
  AbsorbInboxesLocked();
  // Emptied by moves; clearing keeps the storage for the next swap.
  batch_.clear();
  batch_pos_ = 0;
  if (!command_tasks_.empty()) {
    batch_.swap(command_tasks_);
    batch_is_data_ = false;
    batch_left_.store(static_cast<int>(batch_.size()),
                      std::memory_order_relaxed);
    return true;
  }
  if (data_tasks_.empty())
    return false;
  batch_.swap(data_tasks_);
  batch_is_data_ = true;
  batch_command_seq_ = command_seq_.load(std::memory_order_relaxed);
  batch_data_epoch_ = data_epoch_.load(std::memory_order_relaxed);
  batch_left_.store(static_cast<int>(batch_.size()), std::memory_order_relaxed);
  return true;
}

void SerialTaskQueue::ReturnDataBatch() {
  std::lock_guard<SpinningMutex> guard(queue_lock_);
  AbsorbInboxesLocked();
  // A flush that runs commands only has moved the live data aside; what is
  // left of the batch is older than all of it.
  TaskList& list =
      hold_commands_ && !hold_data_ ? held_data_tasks_ : data_tasks_;
  batch_.erase(batch_.begin(),
               batch_.begin() + static_cast<ptrdiff_t>(batch_pos_));
  for (auto& task : list)
    batch_.push_back(std::move(task));
  list.swap(batch_);
  batch_.clear();
  batch_pos_ = 0;
  batch_left_.store(0, std::memory_order_relaxed);
}

void SerialTaskQueue::DropBatch(bool cleared) {
  TaskList rest;
  {
    std::lock_guard<SpinningMutex> guard(queue_lock_);
    // A cleared batch's rest was counted by ClearDataTasks.
    if (!cleared && batch_is_data_)
      data_discarded_ += static_cast<int64_t>(batch_.size() - batch_pos_);
    for (size_t i = batch_pos_; i < batch_.size(); ++i)
      rest.push_back(std::move(batch_[i]));
    batch_.clear();
    batch_pos_ = 0;
    batch_left_.store(0, std::memory_order_relaxed);
  }
  // Like Stop: an invoker waiting on one of them must be released.
  for (const auto& task : rest) {
    if (!task->is_data() && task->on_drop)
      task->on_drop();
  }
}

void SerialTaskQueue::Drain(bool clear_scheduled) {
  // The clock is read once per stretch of up to kTimedRunBatch tasks and the
  // time shared out among them: the monitor reports only the average, and a
  // clock read costs as much as a short task.
  int64_t start_us = rtc::TimeMicros();
  int64_t untimed = 0;
  auto record = [&] {
    const int64_t now_us = rtc::TimeMicros();
    monitor_->RecordRunTimes(now_us - start_us, untimed);
    start_us = now_us;
    untimed = 0;
  };
  // A thread's drain that runs dry waits a moment for more before the queue
  // goes idle: a producer posting in a steady stream then keeps the thread
  // awake instead of paying a sleep and a wake-up per task.
  bool may_linger = clear_scheduled && !runs_inline_;
  // Each lock round trip takes a whole list; posts meanwhile go to the
  // emptied list and do not contend with the tasks being run.
  while (is_valid_.load(std::memory_order_acquire)) {
    if (batch_pos_ == batch_.size()) {
      uint64_t seen_posts = 0;
      bool took;
      bool idle = false;
      {
        std::lock_guard<SpinningMutex> guard(queue_lock_);
        took = TakeBatchLocked();
        if (!took) {
          if (may_linger) {
            seen_posts = post_seq_.load(std::memory_order_relaxed);
          } else {
            if (clear_scheduled)
              scheduled_.store(false, std::memory_order_seq_cst);
            idle = true;
          }
        }
      }
      if (idle) {
        // A post that reached an inbox before the flag was cleared did not
        // wake the thread: its task is this drain's, unless another post
        // has handed the queue over since.
        if (!clear_scheduled || InboxesEmpty() ||
            scheduled_.exchange(true, std::memory_order_seq_cst)) {
          break;
        }
        continue;
      }
      if (!took) {
        may_linger = false;
        for (int i = 0;
             i < kLingerSpins &&
             post_seq_.load(std::memory_order_relaxed) == seen_posts &&
             command_inbox_.load(std::memory_order_relaxed) == nullptr &&
             data_inbox_.load(std::memory_order_relaxed) == nullptr;
             ++i) {
          CpuRelax();
        }
        continue;
      }
      may_linger = clear_scheduled && !runs_inline_;
    }
    if (batch_is_data_) {
      if (data_epoch_.load(std::memory_order_acquire) != batch_data_epoch_) {
        // ClearDataTasks ran: the rest of the batch goes with the list.
        DropBatch(/*cleared=*/true);
        continue;
      }
      if (command_seq_.load(std::memory_order_acquire) != batch_command_seq_ ||
          command_inbox_.load(std::memory_order_relaxed) != nullptr) {
        // Command tasks always go first.
        ReturnDataBatch();
        continue;
      }
      // Claims the task against a ClearDataTasks taking the batch's rest.
      int left = batch_left_.load(std::memory_order_relaxed);
      if (left == 0 || !batch_left_.compare_exchange_strong(
                           left, left - 1, std::memory_order_acq_rel)) {
        DropBatch(/*cleared=*/true);
        continue;
      }
      data_started_.store(data_started_.load(std::memory_order_relaxed) + 1,
                          std::memory_order_release);
    } else {
      batch_left_.store(static_cast<int>(batch_.size() - batch_pos_ - 1),
                        std::memory_order_relaxed);
    }
    std::shared_ptr<CoreTask> task = std::move(batch_[batch_pos_++]);
    if (!batch_is_data_ && task->type() != kTaskFlushMarker) {
      // Markers were never counted as queued.
      command_started_.store(
          command_started_.load(std::memory_order_relaxed) + 1,
          std::memory_order_release);
    }
    task->Run();
    if (++untimed == kTimedRunBatch)
      record();
  }
  // Stopped: nothing more of the batch may start.
  if (batch_pos_ < batch_.size() &&
      !is_valid_.load(std::memory_order_acquire)) {
    DropBatch(/*cleared=*/false);
  }
  if (untimed > 0)
    record();
}

bool SerialTaskQueue::InvokeInternal(const rtc::Location& location,
                                     rtc::FunctionView<void()> fn) {
  if (!is_valid_.load(std::memory_order_acquire)) {
    AVCORE_LOG(LS_ERROR)
        << "in SerialTaskQueue::InvokeInternal, state error, is_valid_=" << 0;
    return false;
  }
  if (IsCurrent()) {
    monitor_->CountQueued(TaskQueueMonitor::kCommand);
    const int64_t start_us = rtc::TimeMicros();
    fn();
    monitor_->CountDone(TaskQueueMonitor::kCommand);
    monitor_->RecordInlineRunTime(rtc::TimeMicros() - start_us);
    return true;
  }
  std::shared_ptr<InvokeCoreTask> task;
  try {
    task = std::allocate_shared<InvokeCoreTask>(
        rtc::internal::TaskAllocator<InvokeCoreTask>(), location, fn);
  } catch (const std::bad_alloc&) {
  }
  if (!task) {
    AVCORE_LOG(LS_ERROR) << "in SerialTaskQueue::InvokeInternal, this=" << this
                         << ", CoreTask::create fail.";
    return false;
  }
  // A dropped task is never waited for.
  if (PostTask(task) != 0)
    return false;
  return task->Wait();
}

void SerialTaskQueue::Flush(bool commands, bool data) {
  if (!commands && !data)
    return;
  std::unique_lock<std::mutex> flush_guard(flush_lock_, std::defer_lock);
  if (!IsCurrent()) {
    flush_guard.lock();
  } else if (!flush_guard.try_lock()) {
    // Another thread's flush holds the lock while it waits for this queue to
    // reach its markers; waiting for the lock here would hang both. Run the
    // live lists instead, which takes that flush's markers too.
    Drain(/*clear_scheduled=*/false);
    return;
  }
  std::vector<std::shared_ptr<rtc::Event>> signals;
  bool lists_empty;
  bool scheduled;
  {
    std::lock_guard<SpinningMutex> guard(queue_lock_);
    // Posted before the flush: ahead of its markers.
    AbsorbInboxesLocked();
    hold_commands_ = commands;
    hold_data_ = data;
    // What the queue's thread has taken and not started counts as queued.
    lists_empty = command_tasks_.empty() && data_tasks_.empty() &&
                  batch_left_.load(std::memory_order_relaxed) == 0;
    scheduled = scheduled_.load(std::memory_order_relaxed);
    if (!lists_empty) {
      auto mark = [&signals](TaskList& list) {
        auto marker = std::make_shared<FlushCoreTaskImpl>(
            RTC_FROM_HERE_WITH_FUNCTION("Flush"));
        signals.push_back(marker->signal());
        list.push_back(std::move(marker));
      };
      if (commands) {
        mark(command_tasks_);
        BumpCommandSeqLocked();
      } else
        held_command_tasks_.swap(command_tasks_);
      if (data) {
        // Counted against the data limit like the tasks around it.
        mark(data_tasks_);
        data_posted_.fetch_add(1, std::memory_order_relaxed);
      } else
        held_data_tasks_.swap(data_tasks_);
    }
  }
  if (!lists_empty) {
    if (IsCurrent()) {
      Drain(/*clear_scheduled=*/false);
    } else if (runs_inline_) {
      RunTasks();
    } else {
      for (const auto& signal : signals)
        signal->Wait(rtc::Event::kForever);
    }
  } else if (!IsCurrent() && scheduled) {
    WaitCurrentTaskExit();
  }

  bool hand = false;
  {
    std::lock_guard<SpinningMutex> guard(queue_lock_);
    // Posted during the flush: held.
    AbsorbInboxesLocked();
    PrependHeld(held_command_tasks_, command_tasks_);
    PrependHeld(held_data_tasks_, data_tasks_);
    BumpPostSeqLocked();
    if (!command_tasks_.empty())
      BumpCommandSeqLocked();
    hold_commands_ = false;
    hold_data_ = false;
    if (is_valid_.load(std::memory_order_relaxed) &&
        (!command_tasks_.empty() || !data_tasks_.empty()) &&
        !scheduled_.exchange(true, std::memory_order_seq_cst)) {
      hand = true;
    }
  }
  if (hand && HandToThread() != 0)
    scheduled_.store(false, std::memory_order_seq_cst);
}

void SerialTaskQueue::Stop() {
  TaskList commands;
  TaskList data;
  TaskList held_commands;
  TaskList held_data;
  {
    std::lock_guard<SpinningMutex> guard(queue_lock_);
    if (is_stopped_) {
      AVCORE_LOG(LS_ERROR)
          << "serial task queue stop, is_stopped_ is true, this=" << this;
      return;
    }
    is_stopped_ = true;
    // Before the inboxes are emptied: a post that reaches one later sees it.
    is_valid_.store(false, std::memory_order_seq_cst);
    AbsorbInboxesLocked();
    commands.swap(command_tasks_);
    data.swap(data_tasks_);
    // Tasks held by a Flush in progress are queued too: an invoker waiting
    // on one of them must be released like the others.
    held_commands.swap(held_command_tasks_);
    held_data.swap(held_data_tasks_);
  }
  AVCORE_LOG(LS_INFO) << "serial task queue stop begine: this=" << this
                      << ", thread=" << thread_.get()
                      << ",command_size=" << commands.size()
                      << ", data_size=" << data.size() + held_data.size();
  for (TaskList* list : {&commands, &held_commands}) {
    for (const auto& task : *list) {
      if (task->on_drop)
        task->on_drop();
    }
  }
  commands.clear();
  held_commands.clear();
  data.clear();
  held_data.clear();

  TaskBaseDispatcher::Instance()->UnregisterQueue(this);
  thread_->RemoveQueue(this);
  if (mode_ == kModeOwnThread)
    thread_->Stop();
  WaitCurrentTaskExit();
  AVCORE_LOG(LS_INFO) << "serial task queue stop success: this=" << this;
}

void SerialTaskQueue::WaitCurrentTaskExit() {
  if (IsCurrent()) {
    AVCORE_LOG(LS_ERROR)
        << "call WaitCurrentTaskExit in task queue thread , will dead lock!!!";
    return;
  }
  std::lock_guard<std::mutex> run_guard(run_lock_);
}

void SerialTaskQueue::ClearDataTasks() {
  TaskList dropped;  // released after the lock
  size_t taken = 0;  // taken by the queue's thread, dropped by it
  {
    std::lock_guard<SpinningMutex> guard(queue_lock_);
    AbsorbInboxesLocked();
    // The rest of a data batch is taken from the drain, which then drops it.
    if (batch_is_data_ &&
        data_epoch_.load(std::memory_order_relaxed) == batch_data_epoch_) {
      taken = static_cast<size_t>(
          batch_left_.exchange(0, std::memory_order_acq_rel));
    }
    dropped.swap(data_tasks_);
    data_discarded_ += static_cast<int64_t>(dropped.size() + taken);
    // A data batch being run stops before its next task.
    data_epoch_.store(data_epoch_.load(std::memory_order_relaxed) + 1,
                      std::memory_order_release);
  }
  if (!dropped.empty() || taken > 0) {
    AVCORE_LOG(LS_INFO) << "tq:" << this << ", name:" << name_
                        << ", clear data tasks, drop "
                        << dropped.size() + taken;
  }
}

int SerialTaskQueue::PendingDataTasks() {
  std::lock_guard<SpinningMutex> guard(queue_lock_);
  AbsorbInboxesLocked();
  return static_cast<int>(data_tasks_.size() + BatchLeftLocked(true));
}

int SerialTaskQueue::PendingCommandTasks() {
  std::lock_guard<SpinningMutex> guard(queue_lock_);
  AbsorbInboxesLocked();
  return static_cast<int>(command_tasks_.size() + BatchLeftLocked(false));
}

std::shared_ptr<DispatcherLooperId> SerialTaskQueue::StartLooperTask(
    int loop_ms,
    std::function<void()> fn) {
  return TaskBaseDispatcher::Instance()->RegisterLooper(
      shared_from_this(), loop_ms, std::move(fn),
      RTC_FROM_HERE_WITH_FUNCTION("StartLooperTask"), /*compensate=*/false);
}

int SerialTaskQueue::RemoveLooperTask(
    const std::shared_ptr<DispatcherLooperId>& id) {
  return TaskBaseDispatcher::Instance()->UnregisterLooper(shared_from_this(),
                                                          id);
}

}  // namespace avcore
