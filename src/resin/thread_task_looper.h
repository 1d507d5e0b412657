// The download manager's worker thread and the message loop under it: a
// looper per thread with a task queue, a registry that finds the calling
// thread's looper, and a handler through which other threads post tasks.
//
//   resin::HandlerThread thread(/*detach=*/false);
//   // wait until thread.GetLooper() is set
//   auto handler = std::make_shared<resin::ThreadTaskHandler>(
//       thread.GetLooper(), nullptr);
//   auto task = std::make_shared<resin::ThreadTask>();
//   task->function = [] { ... };
//   handler->SendTask(task);
#ifndef RESIN_THREAD_TASK_LOOPER_H_
#define RESIN_THREAD_TASK_LOOPER_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace resin {

class ThreadTaskHandler;

struct ThreadTask {
  enum State : uint8_t { kPosted = 0, kWaiting = 1, kDone = 2 };

  ThreadTaskHandler* handler = nullptr;  // set by the post
  std::function<void()> function;
  bool wait = false;  // the poster waits until the task has run
  uint8_t state = kPosted;
  std::mutex mutex;
  std::condition_variable cond;

  // Marks the task done and releases a waiting poster.
  void Finish();
};

class ThreadTaskQueue {
 public:
  ~ThreadTaskQueue();
  // False when the queue has quit: the task is dropped (and marked done, so
  // that a waiting poster is released).
  bool Push(const std::shared_ptr<ThreadTask>& task);
  // Blocks while empty; empty after Quit.
  std::shared_ptr<ThreadTask> Take();
  // Accepts nothing more and discards what is queued.
  void Quit();
  void Clear();

 private:
  std::list<std::shared_ptr<ThreadTask>> tasks_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool quit_ = false;
};

class ThreadTaskLooper {
 public:
  ThreadTaskLooper();

  // On the calling thread.
  static void Prepare();
  static std::shared_ptr<ThreadTaskLooper> MyLooper();
  static void Loop();
  static void ReleaseMyLooper();

  void Quit();
  const std::shared_ptr<ThreadTaskQueue>& queue() const { return queue_; }

 private:
  bool IsQuit();

  std::shared_ptr<ThreadTaskQueue> queue_;
  std::mutex mutex_;
  bool quit_ = false;
};

// One per process; never destroyed, so that detached looper threads may
// still use it while the process exits.
class ThreadTaskLooperManager {
 public:
  static std::shared_ptr<ThreadTaskLooperManager> Instance();
  static int64_t CurrentThreadKey();

  std::shared_ptr<ThreadTaskLooper> AddLooper(int64_t key);
  std::shared_ptr<ThreadTaskLooper> FindLooper(int64_t key);
  void RemoveLooper(int64_t key);

 private:
  std::mutex mutex_;
  std::map<int64_t, std::shared_ptr<ThreadTaskLooper>> loopers_;
};

class ThreadTaskHandler {
 public:
  using Callback = std::function<void(const std::shared_ptr<ThreadTask>&)>;

  ThreadTaskHandler(std::shared_ptr<ThreadTaskLooper> looper,
                    Callback callback);

  // Queues the task on the looper's thread; with `task->wait` set, returns
  // once it has run or was discarded.
  void SendTask(const std::shared_ptr<ThreadTask>& task);
  // On the looper's thread.
  void DispatchTask(const std::shared_ptr<ThreadTask>& task);

 private:
  std::shared_ptr<ThreadTaskLooper> looper_;
  Callback callback_;
};

class HandlerThread {
 public:
  explicit HandlerThread(bool detach);
  ~HandlerThread();
  HandlerThread(const HandlerThread&) = delete;
  HandlerThread& operator=(const HandlerThread&) = delete;

  // Empty until the thread has prepared its looper.
  std::shared_ptr<ThreadTaskLooper> GetLooper();

 private:
  struct Shared {
    std::mutex mutex;
    std::shared_ptr<ThreadTaskLooper> looper;
    bool stop = false;
  };

  // Shared with the thread, which may outlive this object when detached.
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace resin

#endif  // RESIN_THREAD_TASK_LOOPER_H_
