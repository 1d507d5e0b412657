#include "codec/h264/encoder/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

namespace {

// Unheld, a worker that just ran a task polls briefly (the next task of a
// batch is usually already queued); held, for up to a picture's gaps.
constexpr std::chrono::microseconds kPollUnheld{50};
constexpr std::chrono::microseconds kPollHeld{500};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Polls `ready` for up to `budget`, yielding the core now and then to any
// thread waiting for it; true once `ready` holds.
template <typename Ready>
bool PollUntil(std::chrono::microseconds budget, const Ready& ready) {
  if (ready())
    return true;
  const auto until = std::chrono::steady_clock::now() + budget;
  for (;;) {
    for (int32_t i = 0; i < 64; ++i) {
      CpuRelax();
      if (ready())
        return true;
    }
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::yield();
  }
}

}  // namespace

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
  max_pollers_ = std::max(1, n - 1);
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
    stopping_.store(true, std::memory_order_relaxed);
  }
  cv_.notify_all();
  for (std::thread& t : threads_)
    t.join();
  threads_.clear();
}

bool CWelsThreadPool::QueueTask(IWelsTask* task) {
  if (!task)
    return false;
  bool wake = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stop_)
      return false;
    queue_.push_back(task);
    const auto queued = static_cast<int32_t>(queue_.size());
    queued_.store(queued, std::memory_order_relaxed);
    // A polling worker takes `mu_` before it would sleep and then finds
    // the task: only tasks beyond the pollers need a sleeper woken.
    wake = queued > spinning_;
  }
  if (wake)
    cv_.notify_one();
  return true;
}

void CWelsThreadPool::Hold() {
  int32_t wake = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (holds_++ == 0)
      ++hold_round_;
    held_.store(holds_, std::memory_order_relaxed);
    wake = std::max(0, max_pollers_ - spinning_);
  }
  for (int32_t i = 0; i < wake; ++i)
    cv_.notify_one();
}

void CWelsThreadPool::Release() {
  std::lock_guard<std::mutex> l(mu_);
  if (holds_ > 0)
    --holds_;
  held_.store(holds_, std::memory_order_relaxed);
}

bool CWelsThreadPool::Poll(bool held) {
  const auto ready = [this, held] {
    return queued_.load(std::memory_order_relaxed) > 0 ||
           stopping_.load(std::memory_order_relaxed) ||
           (held && held_.load(std::memory_order_relaxed) == 0);
  };
  PollUntil(held ? kPollHeld : kPollUnheld, ready);
  return queued_.load(std::memory_order_relaxed) > 0;
}

void CWelsThreadPool::Work(int32_t index) {
  ++tpi::g_live;
  char name[16];
  std::snprintf(name, sizeof(name), "WelsPool%d", index);
  pthread_setname_np(pthread_self(), name);
  // The hold round this worker last polled for: a new one wakes it.
  uint32_t polled_round = 0;
  for (;;) {
    IWelsTask* task = nullptr;
    {
      std::unique_lock<std::mutex> l(mu_);
      // Polling workers stay fewer than the threads, the caller of a batch
      // being one: none takes a core from a thread with work.
      while (queue_.empty() && !stop_ && spinning_ < max_pollers_) {
        const bool held = holds_ > 0;
        if (held)
          polled_round = hold_round_;
        ++spinning_;
        l.unlock();
        const bool found = Poll(held);
        l.lock();
        --spinning_;
        // A hold that ended while polling leaves a short poll still due.
        if (found || !held || holds_ > 0)
          break;
      }
      cv_.wait(l, [this, &polled_round] {
        return stop_ || !queue_.empty() ||
               (holds_ > 0 && hold_round_ != polled_round &&
                spinning_ < max_pollers_);
      });
      if (queue_.empty() && !stop_)
        continue;  // woken by a hold: poll for its batches
      if (queue_.empty())
        break;  // stopping, and the queue has drained
      task = queue_.front();
      queue_.pop_front();
      queued_.store(static_cast<int32_t>(queue_.size()),
                    std::memory_order_relaxed);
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

// The indices of one RunIndexedOnPool call, shared with the helper tasks,
// which may outlive the call.
struct IndexedRun {
  const std::function<void(int32_t)>* fn = nullptr;  // only while claimable
  int32_t count = 0;
  std::atomic<int32_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  int32_t done = 0;
  std::atomic<int32_t> finished{0};  // `done`, for a caller polling it

  // Runs indices until none is left to claim.
  void Drain() {
    int32_t ran = 0;
    for (int32_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      (*fn)(i);
      ++ran;
    }
    if (ran == 0)
      return;
    std::lock_guard<std::mutex> l(mu);
    done += ran;
    finished.store(done, std::memory_order_release);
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
  run->Drain();
  // The helpers' last indices are under way: waiting briefly spares the
  // caller a wake-up.
  if (PollUntil(kPollUnheld * 4, [&run, count] {
        return run->finished.load(std::memory_order_acquire) == count;
      }))
    return;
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
                     fn(static_cast<int32_t>(int64_t{count} * i / parts),
                        static_cast<int32_t>(int64_t{count} * (i + 1) / parts));
                   });
}

}  // namespace WelsCommon
