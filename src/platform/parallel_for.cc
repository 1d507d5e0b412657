#include "platform/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/dispatch/thread.h"

namespace platform {
namespace {

// About 20-50 microseconds of polling before a worker sleeps.
constexpr int kSpinChecks = 2000;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Set on workers, and on a caller while it runs iterations: a nested call
// then runs inline instead of queueing behind its own parent.
thread_local bool t_inside_loop = false;

struct ParallelJob {
  const std::function<void(size_t)>* fn = nullptr;
  size_t n = 0;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::mutex mutex;
  std::condition_variable finished;
};

class Pool {
 public:
  Pool() {
    const unsigned cores = std::thread::hardware_concurrency();
    const int workers = cores > 1 ? static_cast<int>(cores) - 1 : 0;
    for (int i = 0; i < workers; ++i) {
      // The pool lives as long as the process; its workers are never
      // joined.
      std::thread([this] { WorkerLoop(); }).detach();
    }
    worker_count_ = workers;
  }

  int worker_count() const { return worker_count_; }

  void Run(size_t n, const std::function<void(size_t)>& fn) {
    auto job = std::make_shared<ParallelJob>();
    job->fn = &fn;
    job->n = n;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(job);
      queued_.fetch_add(1);
    }
    // Spinning workers see the job without a wake-up; sleeping ones check
    // the queue under the mutex before they sleep, so none is missed.
    if (sleepers_.load() > 0) {
      if (n - 1 >= static_cast<size_t>(worker_count_))
        wake_.notify_all();
      else
        for (size_t i = 0; i + 1 < n; ++i)
          wake_.notify_one();
    }
    t_inside_loop = true;
    RunIterations(job);
    t_inside_loop = false;
    std::unique_lock<std::mutex> lock(job->mutex);
    job->finished.wait(lock, [&job] { return job->done.load() == job->n; });
  }

 private:
  void WorkerLoop() {
    SetCurrentThreadName("parallel_for");
    t_inside_loop = true;
    for (;;) {
      // Loops often follow each other closely (one per operator): a short
      // spin spares the next one the wake-up latency, then the worker
      // sleeps.
      for (int spin = 0; spin < kSpinChecks && queued_.load() == 0; ++spin)
        CpuRelax();
      std::shared_ptr<ParallelJob> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (jobs_.empty()) {
          sleepers_.fetch_add(1);
          wake_.wait(lock, [this] { return !jobs_.empty(); });
          sleepers_.fetch_sub(1);
        }
        job = jobs_.front();
      }
      RunIterations(job);
    }
  }

  // Claims and runs iterations until none is left, then takes the job off
  // the queue (the job object lives on while anyone holds it).
  void RunIterations(const std::shared_ptr<ParallelJob>& job) {
    for (;;) {
      const size_t i = job->next.fetch_add(1);
      if (i >= job->n)
        break;
      (*job->fn)(i);
      if (job->done.fetch_add(1) + 1 == job->n) {
        std::lock_guard<std::mutex> lock(job->mutex);
        job->finished.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(jobs_.begin(), jobs_.end(), job);
    if (it != jobs_.end()) {
      jobs_.erase(it);
      queued_.fetch_sub(1);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<ParallelJob>> jobs_;
  std::atomic<int> queued_{0};    // jobs_.size(), readable without the lock
  std::atomic<int> sleepers_{0};  // workers waiting on wake_
  int worker_count_ = 0;
};

Pool& SharedPool() {
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace

void ParallelFor(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0)
    return;
  if (n == 1 || t_inside_loop || SharedPool().worker_count() == 0) {
    const bool was_inside = t_inside_loop;
    t_inside_loop = true;
    for (size_t i = 0; i < n; ++i)
      fn(i);
    t_inside_loop = was_inside;
    return;
  }
  SharedPool().Run(n, fn);
}

int ParallelForWorkerCount() {
  return SharedPool().worker_count();
}

}  // namespace platform
