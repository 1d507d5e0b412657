// The reference queue the benchmarks measure our queues against: the
// textbook mutex + condition-variable design.
#ifndef BENCH_PLAIN_QUEUE_H_
#define BENCH_PLAIN_QUEUE_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/rtc_base/event.h"

namespace bench {

// The textbook queue: one worker, a FIFO of std::function, a heap of delayed
// work ordered by (due, seq), notify_one on every post, one item per lock.
class PlainQueue {
 public:
  PlainQueue() : thread_([this] { Loop(); }) {}
  ~PlainQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  void Post(std::function<void()> f) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fifo_.push_back(std::move(f));
    }
    cv_.notify_one();
  }

  // Runs `f` on the queue and waits for it.
  void Invoke(const std::function<void()>& f) {
    rtc::Event done(false, false);
    Post([&] {
      f();
      done.Set();
    });
    done.Wait(rtc::Event::kForever);
  }

  void PostDelayed(std::function<void()> f, uint32_t ms) {
    const auto due = Clock::now() + std::chrono::milliseconds(ms);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      delayed_.push_back(Delayed{due, seq_++, std::move(f)});
      std::push_heap(delayed_.begin(), delayed_.end(), Later());
    }
    cv_.notify_one();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Delayed {
    Clock::time_point due;
    uint64_t seq;
    std::function<void()> f;
  };
  struct Later {
    bool operator()(const Delayed& a, const Delayed& b) const {
      return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    }
  };

  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!delayed_.empty()) {
        const auto now = Clock::now();
        while (!delayed_.empty() && delayed_.front().due <= now) {
          std::pop_heap(delayed_.begin(), delayed_.end(), Later());
          fifo_.push_back(std::move(delayed_.back().f));
          delayed_.pop_back();
        }
      }
      if (!fifo_.empty()) {
        std::function<void()> f = std::move(fifo_.front());
        fifo_.pop_front();
        lock.unlock();
        f();
        lock.lock();
        continue;
      }
      if (stop_)
        return;  // pending delayed work is dropped unrun
      if (delayed_.empty())
        cv_.wait(lock);
      else
        cv_.wait_until(lock, delayed_.front().due);
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> fifo_;
  std::vector<Delayed> delayed_;
  uint64_t seq_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace bench

#endif  // BENCH_PLAIN_QUEUE_H_
