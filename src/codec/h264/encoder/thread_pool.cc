/*
 * Runs tasks on a process-wide pool of threads that is started by the first AddReference and
 * joined when the last reference is dropped. Workers take tasks in queue order, execute them and
 * report to the task's sink; CWelsTaskBatch is a sink that blocks its caller until all its tasks
 * have reported. RunIndexedOnPool instead lets the caller and some helper tasks claim indices from
 * a shared counter, and RunRangesOnPool builds on it. PoolLock() guards the pool pointer, the
 * reference count and the thread number, while each pool's mu_ guards its queue and stop flag.
 */
#include "codec/h264/encoder/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <new>
#include <utility>

namespace WelsCommon {

namespace thread_pool_internal {

std::mutex& PoolLock() {
  static std::mutex mu;
  return mu;
}
CWelsThreadPool* g_pool = nullptr;
int32_t g_refs = 0;
int32_t g_thread_num = 1;
std::atomic<int32_t> g_live{0};

}  // namespace thread_pool_internal

namespace tpi = thread_pool_internal;

int32_t CWelsThreadPool::SetThreadNum(int32_t n) {
  std::lock_guard<std::mutex> l(tpi::PoolLock());
  // The number is read only when a pool starts, so a change is refused with 1 while one is
  // referenced.
  if (tpi::g_refs > 0)
    return 1;
  tpi::g_thread_num = n > 0 ? n : 1;
  return 0;
}

int32_t CWelsThreadPool::GetThreadNum() {
  std::lock_guard<std::mutex> l(tpi::PoolLock());
  return tpi::g_thread_num;
}

bool CWelsThreadPool::IsReferenced() {
  std::lock_guard<std::mutex> l(tpi::PoolLock());
  return tpi::g_refs > 0;
}

int32_t CWelsThreadPool::LiveThreadsForTesting() {
  return tpi::g_live.load();
}

CWelsThreadPool* CWelsThreadPool::AddReference() {
  std::lock_guard<std::mutex> l(tpi::PoolLock());
  if (!tpi::g_pool) {
    auto* pool = new (std::nothrow) CWelsThreadPool;
    if (!pool)
      return nullptr;
    if (!pool->Start(tpi::g_thread_num)) {
      // Start may have failed after launching some threads. They have to be joined first, since
      // destroying a joinable std::thread terminates the process.
      pool->Stop();
      delete pool;
      return nullptr;
    }
    tpi::g_pool = pool;
  }
  ++tpi::g_refs;
  return tpi::g_pool;
}

void CWelsThreadPool::RemoveInstance() {
  CWelsThreadPool* last = nullptr;
  {
    std::lock_guard<std::mutex> l(tpi::PoolLock());
    if (tpi::g_refs <= 0 || tpi::g_pool != this)
      return;
    if (--tpi::g_refs == 0) {
      last = tpi::g_pool;
      tpi::g_pool = nullptr;
    }
  }
  if (last) {
    // The join happens outside PoolLock(), because a task still running may need that lock and
    // would otherwise never finish. The last reference must not be dropped from a worker, which
    // would then join itself.
    last->Stop();
    delete last;
  }
}

bool CWelsThreadPool::Start(int32_t n) {
  try {
    for (int32_t i = 0; i < n; ++i)
      threads_.emplace_back(&CWelsThreadPool::Work, this, i);
  } catch (...) {
    return false;
  }
  return true;
}

// Tasks queued before the flag is set are still executed, since workers leave only once the queue
// is empty; later ones are refused by QueueTask.
void CWelsThreadPool::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_)
    t.join();
  threads_.clear();
}

// On false the task was not taken and stays with the caller.
bool CWelsThreadPool::QueueTask(IWelsTask* task) {
  if (!task)
    return false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stop_)
      return false;
    queue_.push_back(task);
  }
  cv_.notify_one();
  return true;
}

void CWelsThreadPool::Work(int32_t index) {
  ++tpi::g_live;
  char name[16];
  std::snprintf(name, sizeof(name), "WelsPool%d", index);
  pthread_setname_np(pthread_self(), name);
  for (;;) {
    IWelsTask* task = nullptr;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty())
        break;  // stopping, and the queue has drained
      task = queue_.front();
      queue_.pop_front();
    }
    task->SetResult(task->Execute());
    // The sink may delete the task, as FreeingSink does, so the task must not be touched after
    // this call.
    if (IWelsTaskSink* sink = task->GetSink())
      sink->OnTaskExecuted(task);
  }
  --tpi::g_live;
}

int32_t CWelsTaskBatch::Run(CWelsThreadPool* pool,
                            const std::vector<IWelsTask*>& tasks) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // The full number is set before anything is queued. Counting up in the loop could reach zero
    // early, when a worker finishes the first task before the second is queued.
    waiting_ = static_cast<int32_t>(tasks.size());
    errors_ = 0;
  }
  if (tasks.empty())
    return 0;
  for (IWelsTask* task : tasks) {
    task->SetSink(this);
    // A task the pool refuses still reports, so the wait always ends.
    if (!pool || !pool->QueueTask(task))
      OnTaskCancelled(task);
  }
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return waiting_ <= 0; });
  return errors_;
}

void CWelsTaskBatch::Done(int32_t result) {
  std::lock_guard<std::mutex> l(mu_);
  // Results are combined bit by bit, so 1 and 2 come back from Run as 3, and 0 means that no task
  // reported an error.
  errors_ |= result;
  if (--waiting_ <= 0)
    cv_.notify_all();
}

int32_t CWelsTaskBatch::OnTaskExecuted(IWelsTask* task) {
  Done(task->Result());
  return 0;
}

int32_t CWelsTaskBatch::OnTaskCancelled(IWelsTask* task) {
  (void)task;
  Done(1);
  return 0;
}

namespace {

// The indices of one RunIndexedOnPool call, shared with the helper tasks,
// which may outlive the call.
struct IndexedRun {
  const std::function<void(int32_t)>* fn = nullptr;  // only while claimable
  int32_t count = 0;
  std::atomic<int32_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  int32_t done = 0;

  // Runs indices until none is left to claim.
  void Drain() {
    int32_t ran = 0;
    // Each index goes to one thread only. A helper that starts late gets a value of at least count
    // and so never touches fn, which may be gone by then.
    for (int32_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      (*fn)(i);
      ++ran;
    }
    if (ran == 0)
      return;
    std::lock_guard<std::mutex> l(mu);
    done += ran;
    if (done == count)
      cv.notify_all();
  }
};

class IndexedHelper : public IWelsTask {
 public:
  IndexedHelper(IWelsTaskSink* sink, std::shared_ptr<IndexedRun> run)
      : IWelsTask(sink), run_(std::move(run)) {}
  int32_t Execute() override {
    run_->Drain();
    return 0;
  }

 private:
  std::shared_ptr<IndexedRun> run_;
};

// Helpers belong to no batch: whoever reports one frees it.
class FreeingSink : public IWelsTaskSink {
 public:
  int32_t OnTaskExecuted(IWelsTask* task) override {
    delete task;
    return 0;
  }
  int32_t OnTaskCancelled(IWelsTask* task) override {
    delete task;
    return 0;
  }
};

FreeingSink& HelperSink() {
  // Static because a helper may still be queued after the call that made it has returned.
  static FreeingSink sink;
  return sink;
}

}  // namespace

void RunIndexedOnPool(CWelsThreadPool* pool,
                      int32_t count,
                      int32_t helpers,
                      const std::function<void(int32_t)>& fn) {
  if (count <= 0)
    return;
  // The caller works too, so 4 indices need at most 3 helpers.
  helpers = std::min(helpers, count - 1);
  std::shared_ptr<IndexedRun> run;
  if (pool && helpers > 0)
    run = std::shared_ptr<IndexedRun>(new (std::nothrow) IndexedRun);
  if (!run) {
    for (int32_t i = 0; i < count; ++i)
      fn(i);
    return;
  }
  run->fn = &fn;
  run->count = count;
  for (int32_t h = 0; h < helpers; ++h) {
    auto* task = new (std::nothrow) IndexedHelper(&HelperSink(), run);
    if (!task)
      break;
    if (!pool->QueueTask(task)) {
      delete task;
      break;
    }
  }
  // The caller claims whatever no helper has taken, so the work finishes even if no helper was
  // queued or all workers are busy. The wait below is only for indices already claimed by running
  // helpers.
  run->Drain();
  std::unique_lock<std::mutex> l(run->mu);
  run->cv.wait(l, [&run, count] { return run->done == count; });
}

void RunRangesOnPool(CWelsThreadPool* pool,
                     int32_t count,
                     int32_t parts,
                     const std::function<void(int32_t, int32_t)>& fn) {
  if (count <= 0)
    return;
  parts = std::clamp(parts, 1, count);
  RunIndexedOnPool(pool, parts, pool ? pool->ThreadCount() - 1 : 0,
                   [&](int32_t i) {
                     // Neighbouring ranges share their bound, so nothing is skipped or done twice:
                     // 10 items in 3 parts give 0..3, 3..6 and 6..10, ends excluded. The product
                     // is 64-bit because count * i can exceed int32_t.
                     fn(static_cast<int32_t>(int64_t{count} * i / parts),
                        static_cast<int32_t>(int64_t{count} * (i + 1) / parts));
                   });
}

}  // namespace WelsCommon
