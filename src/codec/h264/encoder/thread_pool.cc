#include "codec/h264/encoder/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>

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
    if (IWelsTaskSink* sink = task->GetSink())
      sink->OnTaskExecuted(task);
  }
  --tpi::g_live;
}

int32_t CWelsTaskBatch::Run(CWelsThreadPool* pool,
                            const std::vector<IWelsTask*>& tasks) {
  {
    std::lock_guard<std::mutex> l(mu_);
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

class RangeTask : public IWelsTask {
 public:
  RangeTask(const std::function<void(int32_t, int32_t)>* fn,
            int32_t first,
            int32_t end)
      : IWelsTask(nullptr), fn_(fn), first_(first), end_(end) {}
  int32_t Execute() override {
    (*fn_)(first_, end_);
    return 0;
  }

 private:
  const std::function<void(int32_t, int32_t)>* fn_;
  int32_t first_, end_;
};

// Counts the runs still out. A run cancelled rather than executed is run
// where it is reported, so every run has run when the count reaches 0.
class RangeSink : public IWelsTaskSink {
 public:
  explicit RangeSink(int32_t n) : waiting_(n) {}
  int32_t OnTaskExecuted(IWelsTask*) override {
    Done();
    return 0;
  }
  int32_t OnTaskCancelled(IWelsTask* task) override {
    task->Execute();
    Done();
    return 0;
  }
  void Done() {
    std::lock_guard<std::mutex> l(mu_);
    if (--waiting_ <= 0)
      cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return waiting_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int32_t waiting_;
};

}  // namespace

void RunRangesOnPool(CWelsThreadPool* pool,
                     int32_t count,
                     int32_t parts,
                     const std::function<void(int32_t, int32_t)>& fn) {
  if (count <= 0)
    return;
  parts = std::clamp(parts, 1, count);
  if (!pool || parts == 1) {
    fn(0, count);
    return;
  }
  std::vector<RangeTask> tasks;
  tasks.reserve(static_cast<size_t>(parts));
  for (int32_t i = 0; i < parts; ++i) {
    const int32_t first = static_cast<int32_t>(int64_t{count} * i / parts);
    const int32_t end = static_cast<int32_t>(int64_t{count} * (i + 1) / parts);
    tasks.emplace_back(&fn, first, end);
  }
  RangeSink sink(parts);
  for (RangeTask& t : tasks) {
    t.SetSink(&sink);
    if (!pool->QueueTask(&t)) {
      t.Execute();
      sink.Done();
    }
  }
  sink.Wait();
}

}  // namespace WelsCommon
