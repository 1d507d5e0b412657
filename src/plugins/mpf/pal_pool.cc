/*
 * Splits a row range into chunks that the calling thread and pooled workers claim from one atomic
 * counter. parallel_rows admits one loop at a time through a process-wide flag and runs the others
 * on their callers. For an admitted loop the pool adjusts its worker list, publishes a job, wakes
 * the workers and executes chunks on the caller too. Workers count themselves in and out of the
 * job, and the caller waits until the counts balance, because the job holds only a pointer to the
 * body.
 */
#include "plugins/mpf/pal_pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "plugins/mpf/mpf_log.h"

namespace mpf {
namespace {

constexpr int kCallerSpins = 10000;
constexpr int kWorkerSpins = 2000;

std::atomic<bool> g_loop_running{false};
std::atomic<int32_t> g_failing_worker{0};
std::atomic<int32_t> g_max_threads_override{0};

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// One step of an active wait: short pauses first and on odd steps, a yield
// of the processor otherwise.
inline void SpinStep(int i) {
  if (i < 16 || (i & 1)) {
    for (int p = 0; p < 16; ++p)
      CpuPause();
  } else {
    sched_yield();
  }
}

class PalPool;

class PalJob {
 public:
  PalJob(PalPool* pool,
         const PalLoop* body,
         const Range& range,
         int32_t nstripes,
         int32_t active_threads)
      : pool_(pool),
        body_(body),
        range_(range),
        nstripes_(nstripes),
        active_threads_(active_threads) {}

  int32_t rows() const { return range_.end - range_.start; }
  bool HasRowsLeft() const { return next_row.load() < rows(); }

  // Takes chunks until the range is handed out.
  void Execute() {
    const int32_t total = rows();
    const int32_t n = active_threads_;
    // Four threads give 16 parts and 30 give 100; above 50 threads it is twice the thread count,
    // so 60 give 120.
    int32_t multiplier = std::max(std::min(4 * n, 100), 2 * n);
    // A positive stripe count bounds the chunks; zero or negative leaves
    // them to the pool (a zero bound would divide by zero below).
    if (nstripes_ > 0 && nstripes_ < multiplier)
      multiplier = nstripes_;
    for (;;) {
      // Another thread may claim rows between this read and the fetch_add, so the chunk size is
      // only an estimate. The atomic claim keeps chunks disjoint, and the end is clamped to total.
      const int32_t left = total - next_row.load();
      const int32_t chunk = std::max(left / multiplier, 1);
      const int32_t first = next_row.fetch_add(chunk);
      if (first >= total)
        return;
      (*body_)(Range{range_.start + first,
                     range_.start + std::min(first + chunk, total)});
    }
  }

  PalPool* pool() const { return pool_; }

  std::atomic<int32_t> next_row{0};
  std::atomic<int32_t> workers_started{0};
  std::atomic<int32_t> workers_finished{0};
  std::atomic<bool> done{false};

 private:
  PalPool* const pool_;
  const PalLoop* const body_;
  const Range range_;
  const int32_t nstripes_;
  const int32_t active_threads_;
};

class PalWorkerThread {
 public:
  PalWorkerThread(PalPool* pool, int32_t id);
  ~PalWorkerThread();

  // Hands the job over and wakes the worker.
  void Wake(std::shared_ptr<PalJob> job);
  bool created() const { return created_; }

 private:
  void Run();

  PalPool* const pool_;
  const int32_t id_;
  std::thread thread_;
  bool created_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<PalJob> job_;  // guarded by mutex_
  bool stop_ = false;            // guarded by mutex_
  // Atomic so that the worker can spin on it without the lock. Writes still happen under mutex_,
  // or a wake could slip in between the wait's check and its sleep.
  std::atomic<bool> wake_{false};
  // False only from just before the condition wait until it returns, when Wake has to notify. True
  // while the worker spins or runs a job, since it then checks wake_ by itself.
  bool blocked_flag_ = true;  // guarded by mutex_
};

class PalPool {
 public:
  PalPool() : max_threads_(ProcessorsAvailable()) {}

  int32_t max_threads() const {
    const int32_t forced = g_max_threads_override.load();
    return forced > 0 ? forced : max_threads_;
  }

  ~PalPool() {
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.clear();
  }

  void Run(const Range& range,
           const PalLoop& body,
           int32_t threads,
           double nstripes);

  // Called by the worker whose finish completes the job.
  void SignalDone(PalJob* job) {
    // Setting done under done_mutex_ keeps the caller from missing the notification between its
    // check and its sleep. A worker that starts late can signal again, which the exchange absorbs.
    std::lock_guard<std::mutex> lock(done_mutex_);
    if (job->done.exchange(true))
      return;
    done_cv_.notify_all();
  }

  int32_t worker_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int32_t>(workers_.size());
  }

 private:
  void WaitDone(PalJob* job) {
    // Called after the caller's own Execute, when all rows are handed out. Workers count
    // themselves as started before claiming rows, so zero here means that none holds a chunk.
    if (job->done.load() || job->workers_started.load() == 0) {
      job->done.store(true);
      return;
    }
    for (int i = 0; i < kCallerSpins; ++i) {
      if (job->done.load())
        return;
      SpinStep(i);
    }
    std::unique_lock<std::mutex> lock(done_mutex_);
    done_cv_.wait(lock, [job] { return job->done.load(); });
  }

  const int32_t max_threads_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<PalWorkerThread>> workers_;  // guarded by mutex_
  std::shared_ptr<PalJob> job_;                            // guarded by mutex_
  std::mutex done_mutex_;
  std::condition_variable done_cv_;
};

PalWorkerThread::PalWorkerThread(PalPool* pool, int32_t id)
    : pool_(pool), id_(id) {
  int ret = 0;
  if (g_failing_worker.load() == id) {
    ret = EAGAIN;
  } else {
    try {
      // Started in the constructor's body, once all members are initialised, because Run uses the
      // mutex and flags declared after thread_.
      thread_ = std::thread([this] { Run(); });
      created_ = true;
    } catch (const std::system_error& e) {
      ret = e.code().value();
    }
  }
  // A failed worker stays in the pool's list and Wake skips it; its share of rows goes to the
  // other threads.
  if (!created_)
    MPF_LOG(3, "PalWorkerThread", "id %d can not create thread, ret: %d", id_,
            ret);
}

PalWorkerThread::~PalWorkerThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    // The wait tests only wake_, so stop_ alone would not end it.
    wake_.store(true);
  }
  cv_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

void PalWorkerThread::Wake(std::shared_ptr<PalJob> job) {
  if (!created_)
    return;
  bool signal;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = std::move(job);
    wake_.store(true);
    signal = !blocked_flag_;
  }
  if (signal)
    cv_.notify_one();
}

void PalWorkerThread::Run() {
  pthread_setname_np(pthread_self(), "PalWorkerThread");
  for (;;) {
    for (int i = 0; i < kWorkerSpins && !wake_.load(); ++i)
      SpinStep(i);
    std::shared_ptr<PalJob> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      blocked_flag_ = false;
      cv_.wait(lock, [this] { return wake_.load(); });
      blocked_flag_ = true;
      if (stop_)
        return;
      job = std::move(job_);
      wake_.store(false);
    }
    if (job && job->HasRowsLeft()) {
      // A worker arriving after the last row was claimed may still pass the check above. It then
      // finds the counter past the end and never calls the body, which may already be gone; the
      // shared_ptr keeps the job itself alive.
      job->workers_started.fetch_add(1);
      job->Execute();
      // Completion counts only the workers that started, so one that never
      // ran cannot hold the caller.
      if (job->workers_finished.fetch_add(1) + 1 == job->workers_started.load())
        job->pool()->SignalDone(job.get());
    }
  }
}

void PalPool::Run(const Range& range,
                  const PalLoop& body,
                  int32_t threads,
                  double nstripes) {
  const int32_t active = std::min(max_threads(), threads);
  const int32_t rows = range.end - range.start;
  bool parallel = active >= 2;
  // A positive nstripes must yield at least two stripes over the whole range: 100 rows at 0.01
  // give 1 and run serially.
  if (parallel)
    parallel = rows * nstripes >= 2.0 || (nstripes <= 0 && rows >= 2);
  std::shared_ptr<PalJob> job;
  std::vector<std::shared_ptr<PalWorkerThread>> released;
  if (parallel) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!job_) {
      // The caller is one of the active threads, so four threads need three workers. Removing from
      // the back keeps the ids contiguous from 1.
      const size_t wanted = static_cast<size_t>(active - 1);
      while (workers_.size() > wanted) {
        released.push_back(std::move(workers_.back()));
        workers_.pop_back();
      }
      while (workers_.size() < wanted) {
        workers_.push_back(std::make_shared<PalWorkerThread>(
            this, static_cast<int32_t>(workers_.size()) + 1));
      }
      job = std::make_shared<PalJob>(this, &body, range,
                                     static_cast<int32_t>(nstripes), active);
      job_ = job;
    }
  }
  // Surplus workers stop and are joined outside the pool's lock.
  released.clear();
  if (!job) {
    body(range);
    return;
  }
  std::vector<std::shared_ptr<PalWorkerThread>> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers = workers_;
  }
  for (auto& worker : workers)
    worker->Wake(job);
  job->Execute();
  WaitDone(job.get());
  // Clearing job_ lets the next loop use the pool; while it is set, Run falls back to the caller.
  std::lock_guard<std::mutex> lock(mutex_);
  job_.reset();
}

PalPool& Pool() {
  static std::recursive_mutex creation_mutex;
  std::lock_guard<std::recursive_mutex> lock(creation_mutex);
  static PalPool pool;
  return pool;
}

// Clears the running-loop flag when the loop ends, also by an exception.
class LoopFlag {
 public:
  LoopFlag() : owner_(!g_loop_running.exchange(true)) {}
  ~LoopFlag() {
    if (owner_)
      g_loop_running.store(false);
  }
  bool owner() const { return owner_; }

 private:
  const bool owner_;
};

}  // namespace

int32_t ProcessorsAvailable() {
  const int32_t forced = g_max_threads_override.load();
  if (forced > 0)
    return forced;
  // The affinity mask comes first, so a process pinned to 2 of 16 processors gets 2. The online
  // count is the fallback.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0)
      return n;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int32_t>(online) : 1;
}

void parallel_rows(const Range& range,
                   const PalLoop& body,
                   int32_t threads,
                   double nstripes) {
  if (range.end <= range.start)
    return;
  LoopFlag flag;
  // A single-row loop also holds the flag while its body runs, so loops started from inside it are
  // serial too.
  if (!flag.owner() || range.end - range.start < 2) {
    body(range);
    return;
  }
  Pool().Run(range, body, threads, nstripes);
}

void SetWorkerStartFailureForTesting(int32_t worker_id) {
  g_failing_worker.store(worker_id);
}

void SetMaxThreadsForTesting(int32_t max_threads) {
  g_max_threads_override.store(max_threads);
}

int32_t PoolWorkerCountForTesting() {
  return Pool().worker_count();
}

}  // namespace mpf
