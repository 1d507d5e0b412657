#include "marlo/engine/queue_task.h"

#include <exception>
#include <future>
#include <memory>
#include <system_error>
#include <utility>

#include "base/rtc_base/platform_thread_types.h"
#include "marlo/engine/logger.h"

namespace marlo {

bool QueueTask::Submit(Closure&& task, bool front) {
  if (!task)
    return false;
  // Counted before the closure is visible to the worker, so the worker's
  // decrement never runs ahead of it; and outside the lock, so that the
  // counter's cache line does not lengthen the time the lock is held.
  pending_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!stopped_) {
      if (front)
        tasks_.push_front(std::move(task));
      else
        tasks_.push_back(std::move(task));
      task = nullptr;
    }
  }
  if (task) {  // stopped: not queued
    pending_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  wake_.notify_one();
  return true;
}

void QueueTask::Async(Closure task, bool front) {
  Submit(std::move(task), front);
}

void QueueTask::Sync(Closure task, bool front) {
  if (!task)
    return;
  if (IsCurrent()) {
    task();
    return;
  }
  // The worker holds the promise too, so the caller may return and drop
  // its side while the worker is still inside set_value.
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> result = done->get_future();
  // Fulfilled however the closure ends, so that a throwing closure cannot
  // leave the caller waiting.
  struct Fulfil {
    std::promise<bool>* done;
    ~Fulfil() { done->set_value(true); }
  };
  const bool queued = Submit(
      [done, &task] {
        Fulfil fulfil{done.get()};
        task();
      },
      front);
  if (queued)
    result.wait();
}

void QueueTask::Run() {
  worker_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  for (;;) {
    Closure task;
    {
      std::unique_lock<std::mutex> guard(lock_);
      wake_.wait(guard, [this] { return stopped_ || !tasks_.empty(); });
      if (tasks_.empty())
        break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      pending_.fetch_sub(1, std::memory_order_relaxed);
    }
    try {
      task();
    } catch (const std::exception& e) {
      MARLO_LOG(6, "queue task threw: %s", e.what());
    } catch (...) {
      MARLO_LOG(6, "queue task threw");
    }
  }
  worker_.store(std::thread::id(), std::memory_order_relaxed);
}

void QueueTask::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = true;
  }
  wake_.notify_all();
}

bool QueueTask::IsStopped() const {
  std::lock_guard<std::mutex> guard(lock_);
  return stopped_;
}

bool QueueTask::IsCurrent() const {
  return worker_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

QueueTaskThread::QueueTaskThread(SharedRef<QueueTask> queue) {
  if (!queue)
    queue = SharedRef<QueueTask>(new QueueTask());
  Start(std::move(queue));
}

QueueTaskThread::~QueueTaskThread() {
  Join();
}

void QueueTaskThread::Join() {
  if (!queue_)
    return;
  // The worker drains what is queued before it sees the stop.
  queue_->Stop();
  if (!thread_.joinable())
    return;
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

bool QueueTaskThread::Start(SharedRef<QueueTask> queue) {
  if (started_)
    return false;
  if (queue.get() != queue_.get())
    queue_ = queue;
  if (!queue_)
    return false;
  try {
    thread_ = std::thread([queue = queue_] {
      rtc::SetCurrentThreadName(kThreadName);
      queue->Run();
    });
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "thread constructor failed");
  }
  started_ = true;
  return true;
}

}  // namespace marlo
