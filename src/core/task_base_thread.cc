#include "core/task_base_thread.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>

#include "base/rtc_base/platform_thread_types.h"
#include "base/rtc_base/time_utils.h"
#include "core/core_log.h"
#include "platform/crash_support/alt_signal_stack.h"

namespace avbase {

namespace {

// The worker wakes at least this often even without work, so that a lost
// notification can never park it for good.
constexpr auto kIdleWait = std::chrono::seconds(1);

}  // namespace

struct TaskBaseFixedThread::State {
  struct Entry {
    const ThreadTaskInterface* key;
    std::weak_ptr<ThreadTaskInterface> queue;
  };

  explicit State(std::string n, const void* o) : name(std::move(n)), owner(o) {}

  const std::string name;
  // The thread object's address, for log lines only.
  const void* const owner;

  std::mutex lock;
  std::condition_variable cond;
  std::deque<Entry> scheduled;  // guarded by lock
  bool running = true;          // guarded by lock

  std::atomic<bool> measuring{false};
  std::atomic<int64_t> busy_us{0};
  std::atomic<int64_t> idle_us{0};
  std::atomic<int> worker_id{0};
};

TaskBaseFixedThread::TaskBaseFixedThread(const std::string& name)
    : state_(std::make_shared<State>(name, this)) {
  // The worker holds the state, not this object: see State.
  worker_ = std::thread([state = state_] { Loop(state); });
  started_ = true;
}

TaskBaseFixedThread::~TaskBaseFixedThread() {
  if (!worker_.joinable())
    return;
  if (worker_.get_id() == std::this_thread::get_id()) {
    {
      std::lock_guard<std::mutex> guard(state_->lock);
      state_->running = false;
      state_->scheduled.clear();
    }
    worker_.detach();
    return;
  }
  Stop();
}

const std::string& TaskBaseFixedThread::name() const {
  return state_->name;
}

int TaskBaseFixedThread::worker_id() const {
  return state_->worker_id.load(std::memory_order_acquire);
}

void TaskBaseFixedThread::ThreadMain() {
  Loop(state_);
}

void TaskBaseFixedThread::Loop(const std::shared_ptr<State>& state) {
  // Crash handlers need a stack even when this thread overflows its own.
  platform::ScopedAltSignalStack alt_stack;
  state->worker_id.store(rtc::CurrentThreadId(), std::memory_order_release);
  rtc::SetCurrentThreadName(state->name.c_str());
  int64_t last = rtc::TimeMicros();
  std::unique_lock<std::mutex> lock(state->lock);
  while (state->running) {
    if (state->scheduled.empty())
      state->cond.wait_for(lock, kIdleWait);
    const bool measuring = state->measuring.load(std::memory_order_relaxed);
    int64_t t = 0;
    if (measuring) {
      t = rtc::TimeMicros();
      state->idle_us.fetch_add(t - last, std::memory_order_relaxed);
    }
    while (state->running && !state->scheduled.empty()) {
      std::shared_ptr<ThreadTaskInterface> queue =
          state->scheduled.front().queue.lock();
      state->scheduled.pop_front();
      lock.unlock();
      if (queue)
        queue->RunTasks();
      // The last reference to a queue may go here; its destruction may
      // destroy the thread object too, which is why only `state` is used.
      queue.reset();
      lock.lock();
    }
    if (measuring) {
      last = rtc::TimeMicros();
      state->busy_us.fetch_add(last - t, std::memory_order_relaxed);
    }
  }
  lock.unlock();
  AVCORE_LOG(LS_INFO) << "thread this=" << state->owner
                      << ", name=" << state->name << " is stop compleate.";
}

int TaskBaseFixedThread::PostQueue(std::weak_ptr<ThreadTaskInterface> queue) {
  const ThreadTaskInterface* key = queue.lock().get();
  // Once the lock is released the thread may run the queue, and the
  // queue's owner destroy this object, before the notify below: the
  // state it needs is held here, and `this` is not touched again.
  const std::shared_ptr<State> state = state_;
  {
    std::lock_guard<std::mutex> guard(state->lock);
    if (!state->running)
      return -1;
    state->scheduled.push_back({key, std::move(queue)});
  }
  state->cond.notify_all();
  return 0;
}

int TaskBaseFixedThread::RemoveQueue(const ThreadTaskInterface* queue) {
  std::lock_guard<std::mutex> guard(state_->lock);
  std::erase_if(state_->scheduled,
                [queue](const State::Entry& e) { return e.key == queue; });
  return 0;
}

void TaskBaseFixedThread::Stop() {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->running = false;
    state_->scheduled.clear();
  }
  state_->cond.notify_all();
  if (worker_.joinable() && started_ &&
      worker_.get_id() != std::this_thread::get_id()) {
    AVCORE_LOG(LS_INFO) << "TaskBaseFixedThread::Stop(). this=" << this
                        << ", name=" << state_->name;
    worker_.join();
    return;
  }
  AVCORE_LOG(LS_ERROR) << "TaskBaseFixedThread::Stop() without join. this="
                       << this << ", name=" << state_->name
                       << ", worker joinable=" << worker_.joinable()
                       << ", worker tid=" << worker_id()
                       << ", caller tid=" << rtc::CurrentThreadId();
}

void TaskBaseFixedThread::SetLoadMeasure(bool on) {
  state_->measuring.store(on, std::memory_order_relaxed);
}

int TaskBaseFixedThread::GetLoadPercent() {
  int64_t busy = state_->busy_us.exchange(0, std::memory_order_relaxed);
  int64_t idle = state_->idle_us.exchange(0, std::memory_order_relaxed);
  if (!state_->measuring.load(std::memory_order_relaxed))
    return -1;
  if (busy < 0 || idle < 0 ||
      busy > std::numeric_limits<int64_t>::max() - idle) {
    return -1;
  }
  int64_t total = busy + idle;
  if (total == 0 || busy > std::numeric_limits<int64_t>::max() / 100)
    return -1;
  return static_cast<int>(busy * 100 / total);
}

int TaskBaseNoThread::PostQueue(std::weak_ptr<ThreadTaskInterface> queue) {
  if (std::shared_ptr<ThreadTaskInterface> q = queue.lock())
    q->RunTasks();
  return 0;
}

}  // namespace avbase
