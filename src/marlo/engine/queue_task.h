// A FIFO of closures run by one worker thread (marlo::QueueTaskThread), with
// asynchronous and waiting submission. Vision algorithms that run off the
// render thread own one each and submit a frame only when nothing is pending.
//
//   QueueTaskThread worker;                       // thread "MarloQueueTask"
//   SharedRef<QueueTask> queue = worker.GetQueueTask();
//   if (queue->PendingCount() == 0)
//     queue->Async([] { Detect(); }, /*front=*/false);
//   queue->Sync([&] { result = Read(); }, false);  // returns after it ran
//
// Destroying the QueueTaskThread (or Join) stops the queue after the closures
// already queued and returns once its worker has ended; afterwards every
// submission is dropped and Sync returns at once.
#ifndef MARLO_ENGINE_QUEUE_TASK_H_
#define MARLO_ENGINE_QUEUE_TASK_H_

#include <stddef.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "marlo/engine/ref.h"

namespace marlo {

class QueueTask : public Ref {
 public:
  using Closure = std::function<void()>;

  // Drops an empty closure, and any closure once stopped. `front` puts the
  // closure before the pending ones.
  void Async(Closure task, bool front);
  // Submits and returns after the closure ran. Returns at once, without
  // running it, on a stopped queue; runs it in place when called on the
  // queue's own worker (waiting there could never end).
  void Sync(Closure task, bool front);
  // Closures waiting (the running one not included); no lock taken.
  size_t PendingCount() const {
    return pending_.load(std::memory_order_relaxed);
  }
  // The worker loop: runs closures until stopped and drained.
  void Run();

  // Sets stopped: later submissions are dropped, the worker runs what is
  // queued and ends.
  void Stop();
  bool IsStopped() const;
  // Whether the caller is this queue's worker thread.
  bool IsCurrent() const;

 private:
  bool Submit(Closure&& task, bool front);

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Closure> tasks_;  // guarded by lock_
  bool stopped_ = false;       // guarded by lock_
  // Read by submitters without the lock; apart from what the lock guards.
  alignas(64) std::atomic<size_t> pending_{0};
  std::atomic<std::thread::id> worker_{};
};

class QueueTaskThread : public Ref {
 public:
  // The OS name of every worker thread.
  static constexpr char kThreadName[] = "MarloQueueTask";

  // Starts a worker on `queue`, or on a new queue when it is empty.
  explicit QueueTaskThread(SharedRef<QueueTask> queue = SharedRef<QueueTask>());
  // Join(). On the worker itself (a closure destroying its own thread) the
  // stop is posted and the worker detached: it cannot wait for itself.
  ~QueueTaskThread() override;

  // Stops the queue after the closures already queued and returns once the
  // worker has ended, whoever stopped the queue before; what a closure
  // touches may be freed right after. Called on the worker itself, it stops
  // the queue and detaches instead.
  void Join();

  // Starts the worker once: false when already started or `queue` is empty.
  // Throws std::system_error ("thread constructor failed") when no thread
  // can be made.
  bool Start(SharedRef<QueueTask> queue);
  SharedRef<QueueTask> GetQueueTask() const { return queue_; }

 private:
  SharedRef<QueueTask> queue_;
  bool started_ = false;
  // Kept so that the owner can wait for the worker to end: a closure may
  // still use what the owner is about to free.
  std::thread thread_;
};

}  // namespace marlo

#endif  // MARLO_ENGINE_QUEUE_TASK_H_
