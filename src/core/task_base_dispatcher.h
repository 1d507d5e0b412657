// The process-wide looper dispatcher: one thread, "task_base_dispatcher",
// that posts each due run of a periodic task ("looper") as a command task to
// the queue that registered it, so the run executes on that queue's thread,
// in order with its other tasks. A run is skipped while the previous one is
// still pending, so periodic work never piles up in a queue.
#ifndef CORE_TASK_BASE_DISPATCHER_H_
#define CORE_TASK_BASE_DISPATCHER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/rtc_base/location.h"
#include "core/serial_task_queue.h"

namespace avcore {

// The task a looper posts again and again.
class LooperCoreTaskImpl : public CoreTask {
 public:
  LooperCoreTaskImpl(const rtc::Location& location, std::function<void()> body);
  ~LooperCoreTaskImpl() override;
  // Does nothing once cancelled; otherwise runs the body and then ends the
  // pending run.
  bool Run() override;

  std::atomic<int32_t> pending{0};
  std::atomic<bool> cancelled{false};

 private:
  const std::function<void()> body_;
};

struct LooperInfo {
  // Kept alive while the looper is registered.
  std::shared_ptr<SerialTaskQueue> queue;
  std::shared_ptr<LooperCoreTaskImpl> task;
  int32_t loop_ms = 0;
  int64_t id = 0;
  // Clock ms of the next due run; written only by the ticking thread.
  std::atomic<int64_t> next_run_ms{0};
  bool compensate = false;
};

// The handle a registration returns.
class DispatcherLooperId {
 public:
  explicit DispatcherLooperId(int64_t id) : id_(id) {}
  int64_t id() const { return id_; }

 private:
  const int64_t id_;
};

class TaskBaseDispatcher {
 public:
  static constexpr int kErrEmptyArgument = static_cast<int>(0x80000066);
  static constexpr int kErrNotRunning = static_cast<int>(0x800003e9);
  static constexpr int kErrNotFound = static_cast<int>(0x800003ea);
  // Longest and shortest tick interval.
  static constexpr int32_t kMaxTickMs = 40;
  static constexpr int32_t kMinTickMs = 5;

  // Made on first use, never destroyed.
  static TaskBaseDispatcher* Instance();

  // `with_thread` false makes a dispatcher that ticks only when Tick is
  // called, for tests that drive it with a simulated clock.
  explicit TaskBaseDispatcher(bool with_thread = true);
  ~TaskBaseDispatcher();
  TaskBaseDispatcher(const TaskBaseDispatcher&) = delete;
  TaskBaseDispatcher& operator=(const TaskBaseDispatcher&) = delete;

  // One Start per micro core; the thread runs while Starts outnumber Stops.
  void Start();
  void Stop();

  // Empty handle on failure (bad arguments, dispatcher not running).
  std::shared_ptr<DispatcherLooperId> RegisterLooper(
      const std::shared_ptr<SerialTaskQueue>& queue,
      int loop_ms,
      std::function<void()> body,
      const rtc::Location& location,
      bool compensate);
  // 0; kErrEmptyArgument; kErrNotFound; kErrNotRunning.
  int UnregisterLooper(const std::shared_ptr<SerialTaskQueue>& queue,
                       const std::shared_ptr<DispatcherLooperId>& id);
  // Removes every looper of `queue` (which may be in its destructor); 0.
  int UnregisterQueue(const SerialTaskQueue* queue);
  void Wake();

  // One pass of the dispatcher thread: posts every looper run that is due.
  void Tick();

  // Interval between ticks, in ms.
  int32_t TickIntervalMs() const;
  bool running() const { return running_.load(std::memory_order_acquire); }
  size_t LooperCount();
  // Next due time of a registered looper; -1 when there is none with `id`.
  int64_t NextRunMs(int64_t id);

 private:
  void ThreadMain();

  const bool with_thread_;
  // Serialises Start and Stop with the thread's creation and join.
  std::mutex start_stop_lock_;
  std::thread thread_;

  std::mutex lock_;
  int32_t users_ = 0;                                 // guarded by lock_
  std::atomic<bool> running_{false};                  // written under lock_
  std::vector<std::shared_ptr<LooperInfo>> loopers_;  // guarded by lock_
  std::atomic<int32_t> looper_mini_wait_ms_{kMaxTickMs};

  std::mutex wait_lock_;
  std::condition_variable wait_cond_;
  bool wake_ = false;  // guarded by wait_lock_
};

}  // namespace avcore

#endif  // CORE_TASK_BASE_DISPATCHER_H_
