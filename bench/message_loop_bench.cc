// Messages posted and dispatched per second through rtc::Thread, beside a
// plain std::mutex + std::condition_variable worker doing the same work.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/rtc_base/event.h"
#include "base/rtc_base/thread.h"
#include "benchmark/benchmark.h"

namespace {

// A large batch spreads the one wait at its end over 10000 messages.
constexpr int kBatch = 10000;

class CountingHandler : public rtc::MessageHandler {
 public:
  void OnMessage(rtc::Message*) override {
    // The count runs on across batches and is never reset, so equality holds once per batch: at
    // 10000, then 20000, and so on.
    if (++count_ == target_)
      done_.Set();
  }
  void Expect(int64_t target) { target_ = target; }
  rtc::Event& done() { return done_; }

 private:
  int64_t count_ = 0;  // touched by the thread only
  // Atomic because the benchmark thread raises it while the worker reads it.
  std::atomic<int64_t> target_{0};
  // Auto-reset and initially unset: each Wait consumes its signal, so the next batch blocks again.
  rtc::Event done_{false, false};
};

void BM_RtcThread_PostDispatch(benchmark::State& state) {
  rtc::Thread thread;
  thread.Start();
  CountingHandler handler;
  int64_t total = 0;
  for (auto _ : state) {
    total += kBatch;
    // The target must rise before the first post; otherwise the worker could count past it and the
    // wait would never end.
    handler.Expect(total);
    for (int i = 0; i < kBatch; ++i)
      thread.Post(RTC_FROM_HERE, &handler);
    handler.done().Wait(rtc::Event::kForever);
  }
  thread.Stop();
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RtcThread_PostDispatch)->UseRealTime();

// The textbook worker: a FIFO of messages under one mutex, notify_one per
// post.
class PlainLoop {
 public:
  PlainLoop() : thread_([this] { Run(); }) {}
  ~PlainLoop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex, so the worker cannot miss it between testing the predicate and going
      // to sleep.
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void Post(rtc::MessageHandler* handler) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(handler);
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      // Stopping wins over a non-empty queue: messages still waiting are dropped.
      if (stop_)
        return;
      rtc::MessageHandler* handler = queue_.front();
      queue_.pop_front();
      // The handler runs unlocked so that posting can go on meanwhile.
      lock.unlock();
      rtc::Message msg;
      handler->OnMessage(&msg);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<rtc::MessageHandler*> queue_;
  bool stop_ = false;
  // Declared last, so the mutex, condition and queue exist before Run starts using them.
  std::thread thread_;
};

void BM_PlainLoop_PostDispatch(benchmark::State& state) {
  PlainLoop loop;
  CountingHandler handler;
  int64_t total = 0;
  for (auto _ : state) {
    total += kBatch;
    handler.Expect(total);
    for (int i = 0; i < kBatch; ++i)
      loop.Post(&handler);
    handler.done().Wait(rtc::Event::kForever);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PlainLoop_PostDispatch)->UseRealTime();

}  // namespace
