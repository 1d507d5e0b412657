// The threads behind serial task queues. A queue does not loop by itself: it
// is handed to its thread (PostQueue) whenever it has work, and the thread
// calls its RunTasks. TaskBaseFixedThread is a dedicated named worker;
// TaskBaseNoThread runs the queue on the posting thread.
#ifndef CORE_TASK_BASE_THREAD_H_
#define CORE_TASK_BASE_THREAD_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace avbase {

// What a thread runs: a queue drains its tasks in RunTasks.
class ThreadTaskInterface {
 public:
  virtual ~ThreadTaskInterface() = default;
  virtual void RunTasks() = 0;
};

class TaskBaseThreadInterface {
 public:
  virtual ~TaskBaseThreadInterface() = default;
  // Stops the thread for good; later posts are refused.
  virtual void Stop() = 0;
  // Schedules one RunTasks call of `queue`: 0 accepted, -1 refused. The
  // thread holds the queue weakly, so a queue that is destroyed while
  // scheduled is skipped, and one that is running stays alive until its
  // RunTasks returns.
  virtual int PostQueue(std::weak_ptr<ThreadTaskInterface> queue) = 0;
  // Forgets every scheduled entry of `queue`; 0.
  virtual int RemoveQueue(const ThreadTaskInterface* queue) = 0;
  virtual void SetLoadMeasure(bool on) = 0;
  // Busy time as a percentage of busy plus idle time since the last call;
  // -1 when not measuring or nothing was measured.
  virtual int GetLoadPercent() = 0;
  virtual void ThreadMain() = 0;
};

// A dedicated worker thread named after its queue, started by the
// constructor.
class TaskBaseFixedThread final : public TaskBaseThreadInterface {
 public:
  // Throws std::system_error when the platform refuses a thread.
  explicit TaskBaseFixedThread(const std::string& name);
  // Stops the worker. From the worker itself (its queue released on its own
  // thread) the worker is detached and leaves after its current RunTasks.
  ~TaskBaseFixedThread() override;

  void Stop() override;
  int PostQueue(std::weak_ptr<ThreadTaskInterface> queue) override;
  int RemoveQueue(const ThreadTaskInterface* queue) override;
  void SetLoadMeasure(bool on) override;
  int GetLoadPercent() override;
  void ThreadMain() override;

  const std::string& name() const;
  // Kernel id of the worker; 0 until it has started.
  int worker_id() const;

 private:
  // Everything the worker touches. Shared with the worker so that the thread
  // object may be destroyed from its own worker without the worker's loop
  // reading freed memory.
  struct State;
  static void Loop(const std::shared_ptr<State>& state);

  const std::shared_ptr<State> state_;
  std::thread worker_;
  bool started_ = false;
};

// Runs the queue at once on the posting thread.
class TaskBaseNoThread final : public TaskBaseThreadInterface {
 public:
  void Stop() override {}
  int PostQueue(std::weak_ptr<ThreadTaskInterface> queue) override;
  int RemoveQueue(const ThreadTaskInterface* queue) override { return 0; }
  void SetLoadMeasure(bool on) override {}
  int GetLoadPercent() override { return -1; }
  void ThreadMain() override {}
};

}  // namespace avbase

#endif  // CORE_TASK_BASE_THREAD_H_
