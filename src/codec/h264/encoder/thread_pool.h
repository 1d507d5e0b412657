// The encoders' one process-wide pool of worker threads: reference
// counted, with a thread count that can change only while nothing holds a
// reference, and a sink call after every task it runs or cancels. The
// last release lets the queued tasks run, then stops and joins every
// thread, so no worker outlives the last encoder. A batch queues a list of
// tasks and waits until each has reported, whatever its result.
#ifndef CODEC_H264_ENCODER_THREAD_POOL_H_
#define CODEC_H264_ENCODER_THREAD_POOL_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace WelsCommon {

class IWelsTask;

class IWelsTaskSink {
 public:
  virtual ~IWelsTaskSink() = default;
  virtual int32_t OnTaskExecuted(IWelsTask* task) = 0;
  virtual int32_t OnTaskCancelled(IWelsTask* task) = 0;
};

class IWelsTask {
 public:
  explicit IWelsTask(IWelsTaskSink* sink) : sink_(sink) {}
  virtual ~IWelsTask() = default;
  virtual int32_t Execute() = 0;
  IWelsTaskSink* GetSink() const { return sink_; }
  void SetSink(IWelsTaskSink* sink) { sink_ = sink; }
  // What the last Execute returned.
  int32_t Result() const { return result_; }
  void SetResult(int32_t r) { result_ = r; }

 private:
  IWelsTaskSink* sink_;
  int32_t result_ = 0;
};

class CWelsThreadPool {
 public:
  // 0, or 1 while the pool is referenced (the count stays). A count of 0
  // or less becomes 1.
  static int32_t SetThreadNum(int32_t n);
  static int32_t GetThreadNum();
  static bool IsReferenced();
  // The pool, started on the first reference; null when no thread could
  // be started.
  static CWelsThreadPool* AddReference();
  void RemoveInstance();
  // Queues a task for a worker; false (nothing queued) once the pool is
  // stopping or for a null task.
  bool QueueTask(IWelsTask* task);
  // Worker threads alive in the process, for tests.
  static int32_t LiveThreadsForTesting();
  // The worker threads this pool started.
  int32_t ThreadCount() const { return static_cast<int32_t>(threads_.size()); }

 private:
  CWelsThreadPool() = default;
  bool Start(int32_t n);
  void Stop();
  void Work(int32_t index);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<IWelsTask*> queue_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

// Runs a list of tasks on the pool as one batch: returns once every task
// has reported to the batch (executed or cancelled), with the OR of their
// results. An empty list returns at once.
class CWelsTaskBatch : public IWelsTaskSink {
 public:
  int32_t Run(CWelsThreadPool* pool, const std::vector<IWelsTask*>& tasks);
  int32_t OnTaskExecuted(IWelsTask* task) override;
  int32_t OnTaskCancelled(IWelsTask* task) override;

 private:
  void Done(int32_t result);
  std::mutex mu_;
  std::condition_variable cv_;
  int32_t waiting_ = 0;
  int32_t errors_ = 0;
};

// Runs fn(i) for every i in [0, count), each once, claimed in order of i by
// the calling thread and by up to `helpers` pool workers, and returns once
// all have run. The caller works too: it is already running, where a woken
// worker may wait for a core, so a batch never stands still while the
// caller sleeps. A run may wait for an earlier index's progress: that index
// has been claimed by a thread that is running it. Workers that wake after
// every index is taken find nothing; nothing of the call is touched after it
// returns. Without a pool, or with no helpers, everything runs on the caller.
void RunIndexedOnPool(CWelsThreadPool* pool,
                      int32_t count,
                      int32_t helpers,
                      const std::function<void(int32_t index)>& fn);

// Runs fn(first, end) over [0, count) cut into `parts` runs of nearly equal
// length, on the calling thread and the pool's workers (RunIndexedOnPool),
// and returns once all have run. The runs are claimed in order, so a run may
// wait for an earlier run's progress. Without a pool everything runs on the
// caller.
void RunRangesOnPool(CWelsThreadPool* pool,
                     int32_t count,
                     int32_t parts,
                     const std::function<void(int32_t first, int32_t end)>& fn);

}  // namespace WelsCommon

#endif  // CODEC_H264_ENCODER_THREAD_POOL_H_
