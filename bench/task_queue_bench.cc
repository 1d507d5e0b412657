// rtc::TaskQueue beside a plain std::mutex + std::condition_variable queue
// doing the same work, so that the ratio can be read from one run.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/rtc_base/event.h"
#include "base/rtc_base/task_queue.h"
#include "bench/plain_queue.h"
#include "benchmark/benchmark.h"

namespace {

constexpr int kBatch = 1000;

using bench::PlainQueue;

// CPU time of the whole process (poster and worker threads), which other
// load on the machine disturbs far less than wall time.
class ProcessCpu {
 public:
  ProcessCpu() : start_(Now()) {}
  // Reports the process CPU time per item as "cpu_ns_per_item".
  void Report(benchmark::State& state, int64_t items) const {
    state.counters["cpu_ns_per_item"] =
        items ? (Now() - start_) / static_cast<double>(items) : 0.0;
  }

 private:
  static double Now() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
  }
  const double start_;
};

// Touched only on the queue's thread.
struct Counter {
  int64_t value = 0;
};

// Delays spread over a minute, none due while the benchmark runs.
uint32_t FarDelayMs(int i) {
  return 60000 + static_cast<uint32_t>((i * 7919) % 60000);
}

// Throughput: post a batch of small tasks, wait for the last to run.
void BM_PostAndRun_TaskQueue(benchmark::State& state) {
  rtc::TaskQueue queue("bench_tq");
  Counter counter;
  rtc::Event done(false, false);
  ProcessCpu cpu;
  for (auto _ : state) {
    for (int i = 0; i < kBatch - 1; ++i)
      queue.PostTask([&counter] { ++counter.value; });
    queue.PostTask([&counter, &done] {
      ++counter.value;
      done.Set();
    });
    done.Wait(rtc::Event::kForever);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  cpu.Report(state, state.iterations() * kBatch);
}

void BM_PostAndRun_Plain(benchmark::State& state) {
  PlainQueue queue;
  Counter counter;
  rtc::Event done(false, false);
  ProcessCpu cpu;
  for (auto _ : state) {
    for (int i = 0; i < kBatch - 1; ++i)
      queue.Post([&counter] { ++counter.value; });
    queue.Post([&counter, &done] {
      ++counter.value;
      done.Set();
    });
    done.Wait(rtc::Event::kForever);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  cpu.Report(state, state.iterations() * kBatch);
}

// The plain queue again, with each closure too large for std::function's
// inline buffer, so that every post allocates once like a QueuedTask does:
// separates the allocator's cost from the queue's.
void BM_PostAndRun_PlainHeapTask(benchmark::State& state) {
  PlainQueue queue;
  Counter counter;
  rtc::Event done(false, false);
  ProcessCpu cpu;
  struct Padding {
    int64_t unused[3] = {};
  } pad;
  for (auto _ : state) {
    for (int i = 0; i < kBatch - 1; ++i)
      queue.Post([&counter, pad] {
        benchmark::DoNotOptimize(pad);
        ++counter.value;
      });
    queue.Post([&counter, &done] {
      ++counter.value;
      done.Set();
    });
    done.Wait(rtc::Event::kForever);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  cpu.Report(state, state.iterations() * kBatch);
}

// Latency: one task, wait for it, repeat (a wake-up each time).
void BM_RoundTrip_TaskQueue(benchmark::State& state) {
  rtc::TaskQueue queue("bench_tq_rt");
  rtc::Event done(false, false);
  ProcessCpu cpu;
  for (auto _ : state) {
    queue.PostTask([&done] { done.Set(); });
    done.Wait(rtc::Event::kForever);
  }
  state.SetItemsProcessed(state.iterations());
  cpu.Report(state, state.iterations());
}

void BM_RoundTrip_Plain(benchmark::State& state) {
  PlainQueue queue;
  rtc::Event done(false, false);
  ProcessCpu cpu;
  for (auto _ : state) {
    queue.Post([&done] { done.Set(); });
    done.Wait(rtc::Event::kForever);
  }
  state.SetItemsProcessed(state.iterations());
  cpu.Report(state, state.iterations());
}

// Scheduling cost of delayed work: post a batch with delays that do not come
// due; tearing the queue down (dropping the batch) is not timed.
void BM_PostDelayed_TaskQueue(benchmark::State& state) {
  Counter counter;
  for (auto _ : state) {
    state.PauseTiming();
    auto queue = std::make_unique<rtc::TaskQueue>("bench_tq_delay");
    state.ResumeTiming();
    for (int i = 0; i < kBatch; ++i)
      queue->PostDelayedTask([&counter] { ++counter.value; }, FarDelayMs(i));
    state.PauseTiming();
    queue.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_PostDelayed_Plain(benchmark::State& state) {
  Counter counter;
  for (auto _ : state) {
    state.PauseTiming();
    auto queue = std::make_unique<PlainQueue>();
    state.ResumeTiming();
    for (int i = 0; i < kBatch; ++i)
      queue->PostDelayed([&counter] { ++counter.value; }, FarDelayMs(i));
    state.PauseTiming();
    queue.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Delayed work that comes due at once (0 ms), mixed with immediate posts:
// the heap path end to end, without sleeping.
void BM_ZeroDelayMixed_TaskQueue(benchmark::State& state) {
  rtc::TaskQueue queue("bench_tq_zero");
  Counter counter;
  rtc::Event done(false, false);
  ProcessCpu cpu;
  for (auto _ : state) {
    for (int i = 0; i < kBatch - 1; ++i) {
      if (i & 1)
        queue.PostDelayedTask([&counter] { ++counter.value; }, 0);
      else
        queue.PostTask([&counter] { ++counter.value; });
    }
    queue.PostDelayedTask([&done] { done.Set(); }, 0);
    done.Wait(rtc::Event::kForever);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  cpu.Report(state, state.iterations() * kBatch);
}

void BM_ZeroDelayMixed_Plain(benchmark::State& state) {
  PlainQueue queue;
  Counter counter;
  rtc::Event done(false, false);
  ProcessCpu cpu;
  for (auto _ : state) {
    for (int i = 0; i < kBatch - 1; ++i) {
      if (i & 1)
        queue.PostDelayed([&counter] { ++counter.value; }, 0);
      else
        queue.Post([&counter] { ++counter.value; });
    }
    queue.PostDelayed([&done] { done.Set(); }, 0);
    done.Wait(rtc::Event::kForever);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  cpu.Report(state, state.iterations() * kBatch);
}

}  // namespace

BENCHMARK(BM_PostAndRun_TaskQueue)->UseRealTime();
BENCHMARK(BM_PostAndRun_Plain)->UseRealTime();
BENCHMARK(BM_PostAndRun_PlainHeapTask)->UseRealTime();
BENCHMARK(BM_RoundTrip_TaskQueue)->UseRealTime();
BENCHMARK(BM_RoundTrip_Plain)->UseRealTime();
BENCHMARK(BM_PostDelayed_TaskQueue);
BENCHMARK(BM_PostDelayed_Plain);
BENCHMARK(BM_ZeroDelayMixed_TaskQueue)->UseRealTime();
BENCHMARK(BM_ZeroDelayMixed_Plain)->UseRealTime();

namespace {

// The dispatch stand-in alone: no task objects, no allocation per post.
void BM_PostAndRun_DispatchOnly(benchmark::State& state) {
  platform::dispatch_queue_t q =
      platform::dispatch_queue_create("bench_dq", nullptr);
  Counter counter;
  rtc::Event done(false, false);
  ProcessCpu cpu;
  for (auto _ : state) {
    for (int i = 0; i < kBatch - 1; ++i)
      platform::dispatch_async_f(
          q, &counter, [](void* c) { ++static_cast<Counter*>(c)->value; });
    platform::dispatch_async_f(
        q, &done, [](void* e) { static_cast<rtc::Event*>(e)->Set(); });
    done.Wait(rtc::Event::kForever);
  }
  platform::dispatch_release(q);
  state.SetItemsProcessed(state.iterations() * kBatch);
  cpu.Report(state, state.iterations() * kBatch);
}

}  // namespace

BENCHMARK(BM_PostAndRun_DispatchOnly)->UseRealTime();
