// Serial task queues: the unit of concurrency of the push pipeline. A queue
// keeps two FIFO lists, command tasks and data tasks, and hands them one at a
// time to the thread behind it; command tasks always go first. All state of a
// queue's owner is touched only by tasks on that queue.
//
//   auto q = std::make_shared<avcore::SerialTaskQueue>(1, "engine_tid",
//                                                     nullptr, nullptr);
//   q->PostTask(avcore::CoreTask::create(RTC_FROM_HERE, "work", 0, [] {...}));
//   q->InvokeInternal(RTC_FROM_HERE, [&] { ... });   // runs on q, waits
//   q->Stop();                                       // before the last release
#ifndef CORE_SERIAL_TASK_QUEUE_H_
#define CORE_SERIAL_TASK_QUEUE_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/rtc_base/event.h"
#include "base/rtc_base/function_view.h"
#include "base/rtc_base/location.h"
#include "core/task_base_thread.h"
#include "core/task_queue_monitor.h"

namespace avcore {

class DispatcherLooperId;

// Task types. Only kTaskData is a data task; every other value is a command.
enum CoreTaskType : int {
  kTaskInvoke = 0,   // invoke tasks and the engine's own posted tasks
  kTaskMessage = 1,  // message delivery of the message centre
  kTaskData = 2,     // media handed to a plugin
  kTaskLink = 3,     // link and unlink tasks of the micro core
  kTaskLooper = 4,   // periodic looper runs
  kTaskFlushMarker = 6,
};

// The abstract task; always held by shared pointers.
class CoreTask {
 public:
  CoreTask(const rtc::Location& location, std::string name, int type);
  virtual ~CoreTask();
  CoreTask(const CoreTask&) = delete;
  CoreTask& operator=(const CoreTask&) = delete;

  // Runs the task; every implementation returns true.
  virtual bool Run() = 0;

  // A task with `body`, or null when it cannot be made (callers test it).
  static std::shared_ptr<CoreTask> create(const rtc::Location& location,
                                          std::string name,
                                          int type,
                                          std::function<void()> body);

  const std::string& name() const { return name_; }
  // "function@file:line" of the creating call site; formatted on demand,
  // since only drop reports need the text.
  std::string location() const { return location_.ToString(); }
  const rtc::Location& source_location() const { return location_; }
  int type() const { return type_; }
  bool is_data() const { return type_ == kTaskData; }

  // Clock time in µs of the latest PostTask of this task, as of the system's
  // last timer tick (rtc::CoarseTimeMicros); 0 before.
  int64_t enqueued_us() const {
    return enqueued_us_.load(std::memory_order_relaxed);
  }
  void set_enqueued_us(int64_t us) {
    enqueued_us_.store(us, std::memory_order_relaxed);
  }

  // Run by Stop for a command task that was still queued; may be empty.
  // Set before the task is posted.
  std::function<void()> on_drop;

 private:
  friend class SerialTaskQueue;

  const std::string name_;
  const rtc::Location location_;
  const int type_;
  // A task waiting in a queue's inbox holds itself, linked to the task
  // posted before it. `in_inbox_` keeps a task posted twice at once from
  // being linked twice.
  std::atomic<bool> in_inbox_{false};
  std::atomic<int64_t> enqueued_us_{0};
  CoreTask* inbox_next_ = nullptr;
  std::shared_ptr<CoreTask> inbox_self_;
};

class CoreTaskImpl : public CoreTask {
 public:
  CoreTaskImpl(const rtc::Location& location,
               std::string name,
               int type,
               std::function<void()> body);
  ~CoreTaskImpl() override;
  bool Run() override;

 private:
  std::function<void()> body_;
};

// Marks a point in a list for Flush. Its signal is fulfilled when it runs, or
// when it is destroyed without having run (a Stop discarded it), so a Flush
// never waits for a marker that is gone.
class FlushCoreTaskImpl : public CoreTask {
 public:
  explicit FlushCoreTaskImpl(const rtc::Location& location);
  ~FlushCoreTaskImpl() override;
  bool Run() override;

  std::shared_ptr<rtc::Event> signal() const { return signal_; }

 private:
  const std::shared_ptr<rtc::Event> signal_;
  std::atomic<bool> done_{false};
};

// A mutex that spins a moment before it sleeps: the queue's lock is held for
// a list push or swap, far shorter than a sleep and a wake-up.
class SpinningMutex {
 public:
  SpinningMutex();
  ~SpinningMutex();
  SpinningMutex(const SpinningMutex&) = delete;
  SpinningMutex& operator=(const SpinningMutex&) = delete;
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

 private:
  pthread_mutex_t mutex_;
};

class SerialTaskQueue : public avbase::ThreadTaskInterface,
                        public std::enable_shared_from_this<SerialTaskQueue> {
 public:
  enum Mode : int {
    kModeSharedThread = 0,
    kModeOwnThread = 1,
    kModeNoThread = 2,
    kModeSharedThread2 = 3,
  };

  // Bounds on the tasks of a kind posted and not yet started or dropped,
  // those a Flush holds included; a post beyond is dropped.
  static constexpr int kDataTaskLimit = 256;
  static constexpr int kCommandTaskLimit = 100000;
  // At most one drop line per kind and queue in this period.
  static constexpr int64_t kDropLogIntervalMs = 2000;
  // Tasks timed together by one pair of clock reads.
  static constexpr int64_t kTimedRunBatch = 32;
  // Pause instructions a drain that ran dry spends waiting for a new task
  // (about a microsecond) before the queue goes idle.
  static constexpr int kLingerSpins = 64;
  // PostTask on a queue that was stopped.
  static constexpr int kErrNotValid = static_cast<int>(0x800003e9);

  // Must be owned by a shared pointer (make_shared): its thread holds it
  // weakly while it runs. Mode 1 starts a worker thread named `name`; mode 2,
  // and a queue with no thread to run on, runs tasks on the posting thread.
  SerialTaskQueue(int mode,
                  const std::string& name,
                  std::shared_ptr<avbase::TaskBaseThreadInterface> thread,
                  std::shared_ptr<TaskQueueMonitor> monitor);
  // Stops the queue if its owner did not.
  ~SerialTaskQueue() override;
  SerialTaskQueue(const SerialTaskQueue&) = delete;
  SerialTaskQueue& operator=(const SerialTaskQueue&) = delete;

  // 0 queued; -1 dropped (list full) or refused by the thread; kErrNotValid
  // once stopped (silently).
  int PostTask(std::shared_ptr<CoreTask> task);

  // Runs `fn` on the queue and waits for it; inline when called from a task
  // of this queue (or on a queue that runs inline). Returns whether `fn`
  // ran: false when the queue is stopped, or the task was dropped or
  // discarded by Stop before it ran.
  bool InvokeInternal(const rtc::Location& location,
                      rtc::FunctionView<void()> fn);

  // Runs what is queued of the chosen kinds now and waits; tasks posted
  // meanwhile are held and run after them, in posting order.
  void Flush(bool commands, bool data);

  // Final: discards queued tasks (command tasks' on_drop runs), removes the
  // queue's loopers and stops its thread. No task starts after it returns
  // (except when called from the queue's own thread, where the current task
  // finishes).
  void Stop();
  // Returns once a drain in progress (on another thread) has finished.
  void WaitCurrentTaskExit();

  void ClearDataTasks();
  int PendingDataTasks();
  int PendingCommandTasks();

  // Periodic tasks of this queue, run by the process-wide dispatcher.
  std::shared_ptr<DispatcherLooperId> StartLooperTask(int loop_ms,
                                                      std::function<void()> fn);
  int RemoveLooperTask(const std::shared_ptr<DispatcherLooperId>& id);

  // avbase::ThreadTaskInterface; called by the thread behind the queue.
  void RunTasks() override;

  int mode() const { return mode_; }
  const std::string& name() const { return name_; }
  const std::shared_ptr<TaskQueueMonitor>& monitor() const { return monitor_; }
  const std::shared_ptr<avbase::TaskBaseThreadInterface>& thread() const {
    return thread_;
  }
  bool is_valid() const { return is_valid_.load(std::memory_order_acquire); }
  // True on the thread that is draining this queue right now.
  bool IsCurrent() const;

 private:
  using TaskList = std::deque<std::shared_ptr<CoreTask>>;

  // The queue's own command counts, added in by its monitor when read.
  class CommandCounts final : public CommandCountSource {
   public:
    explicit CommandCounts(const SerialTaskQueue* queue) : queue_(queue) {}
    int64_t CommandsQueued() const override;
    int64_t CommandsDone() const override;

   private:
    const SerialTaskQueue* const queue_;
  };

  // A post that needs the queue lock: an inline queue, a task already
  // waiting in an inbox, or a list near its limit.
  int PostLocked(std::shared_ptr<CoreTask> task, bool credit_taken);
  // Counts a post against its list's limit without the lock; false when the
  // posts not yet retired that the posters know of reach the limit.
  bool TryTakeCredit(bool data);
  // Brings the posters' view of retired tasks up to date.
  void RefreshRetiredLocked(bool data);
  // Moves the inboxes' tasks to the end of their lists (the held ones while
  // a Flush holds posts), oldest first.
  void AbsorbInboxesLocked();
  void AbsorbInboxLocked(std::atomic<CoreTask*>& inbox, bool data);
  bool InboxesEmpty() const;
  // A post that reached an inbox after Stop emptied it: takes what is there.
  void DiscardInboxesAfterStop();
  int DropLocked(const CoreTask& task);
  // Runs tasks until both live lists are empty or the queue is stopped.
  // `clear_scheduled`: a thread's drain marks the queue idle at the end; an
  // inline drain of Flush leaves that to the drain it runs inside.
  void Drain(bool clear_scheduled);
  // Takes a live list into `batch_` under the queue lock; false when both
  // are empty (the queue lock is held by the caller).
  bool TakeBatchLocked();
  // Hands what is left of a data batch back in front of its list.
  void ReturnDataBatch();
  // Drops what is left of the batch (the queue was stopped, or its data
  // `cleared`); command tasks' on_drop runs.
  void DropBatch(bool cleared);
  void RemoveQueuedTask(const CoreTask* task);
  int HandToThread();
  void BumpPostSeqLocked();
  void BumpCommandSeqLocked();
  // Tasks of the running batch not yet started, when it is of that kind.
  size_t BatchLeftLocked(bool data) const;

  std::atomic<bool> is_valid_{true};
  bool is_stopped_ = false;  // guarded by queue_lock_
  const int mode_;
  const std::string name_;
  std::shared_ptr<avbase::TaskBaseThreadInterface> thread_;
  // Tasks run on the posting thread (mode 2, or no thread to hand them to).
  bool runs_inline_ = false;
  std::shared_ptr<TaskQueueMonitor> monitor_;

  // Posting threads and the draining thread each write their own cache
  // lines: a line shared between them would change hands on every task.
  //
  // Written by posts, without a lock. Each kind has an inbox, a stack of
  // tasks linked newest first that the drain takes whole; a post is one
  // compare-and-swap there and one on its kind's count.
  alignas(64) std::atomic<CoreTask*> command_inbox_{nullptr};
  std::atomic<CoreTask*> data_inbox_{nullptr};
  // Posts accepted, by kind (data counts Flush's data markers too).
  std::atomic<int64_t> command_posted_{0};
  std::atomic<int64_t> data_posted_{0};
  // Tasks started or discarded as the posters last learnt it (under the
  // queue lock): never more than the truth, so a post that fits by it fits.
  std::atomic<int64_t> command_retired_seen_{0};
  std::atomic<int64_t> data_retired_seen_{0};
  // The queue is handed to its thread or being drained. Set by the post
  // that finds an inbox empty and the queue idle.
  std::atomic<bool> scheduled_{false};

  // Written by the drain alone (under run_lock_): tasks started, by kind,
  // flush markers only in the data count.
  alignas(64) std::atomic<int64_t> command_started_{0};
  std::atomic<int64_t> data_started_{0};

  alignas(64) SpinningMutex queue_lock_;
  // Tasks dropped before they started (guarded by queue_lock_).
  int64_t command_discarded_ = 0;
  int64_t data_discarded_ = 0;
  // Counts additions to the lists made under the lock; lets a lingering
  // drain see new work without it.
  std::atomic<uint64_t> post_seq_{0};
  // Counts commands reaching the live list (and flush markers): a data
  // batch in progress yields to them. Written under the queue lock.
  std::atomic<uint64_t> command_seq_{0};
  // Counts ClearDataTasks calls: a data batch in progress is dropped then.
  // Written under the queue lock.
  std::atomic<uint64_t> data_epoch_{0};
  TaskList data_tasks_;         // guarded by queue_lock_
  TaskList command_tasks_;      // guarded by queue_lock_
  bool hold_data_ = false;      // guarded by queue_lock_
  bool hold_commands_ = false;  // guarded by queue_lock_

  // Written by the drain. The list it took in one lock round trip, run from
  // `batch_pos_` on. Touched only by the thread holding run_lock_ (nested
  // drains on that thread continue the same batch, so that order is kept).
  alignas(64) TaskList batch_;
  size_t batch_pos_ = 0;
  bool batch_is_data_ = false;  // written under queue_lock_
  uint64_t batch_command_seq_ = 0;
  uint64_t batch_data_epoch_ = 0;
  // Tasks of `batch_` not yet started; written by the drain, read under the
  // queue lock for the Pending counts. ClearDataTasks takes a data batch's
  // rest by setting it to 0, so each task is either started or cleared.
  std::atomic<int> batch_left_{0};

  // Held by the thread that drains the queue, for the whole drain.
  alignas(64) std::mutex run_lock_;
  std::atomic<pthread_t> running_thread_{0};
  std::mutex flush_lock_;
  TaskList held_command_tasks_;  // guarded by queue_lock_
  TaskList held_data_tasks_;     // guarded by queue_lock_

  int64_t data_drop_log_ms_ = 0;     // guarded by queue_lock_
  int64_t data_drop_count_ = 0;      // guarded by queue_lock_
  int64_t command_drop_log_ms_ = 0;  // guarded by queue_lock_
  int64_t command_drop_count_ = 0;   // guarded by queue_lock_

  CommandCounts command_counts_{this};
};

}  // namespace avcore

#endif  // CORE_SERIAL_TASK_QUEUE_H_
