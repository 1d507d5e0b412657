/*
 * Runs tasks one after another on a looper's thread and lets a poster either carry on or sleep
 * until its task is done. SendTask pushes to the queue, Loop takes the task on its own thread and
 * passes it to the handler's DispatchTask, and Finish releases the poster. A looper thread calls
 * Prepare, Loop and ReleaseMyLooper in that order. Discarded tasks are finished without being run.
 */
#include "resin/thread_task_looper.h"

#include <system_error>

#include "resin/resin_log.h"

namespace resin {

void ThreadTask::Finish() {
  std::lock_guard<std::mutex> lock(mutex);
  // Only a poster already in kWaiting needs a wake-up; one that has yet to lock the mutex will
  // find kDone and not sleep. The waiter cannot check the state before the mutex is released, so
  // notifying ahead of the store works.
  if (state == kWaiting)
    cond.notify_all();
  state = kDone;
}

ThreadTaskQueue::~ThreadTaskQueue() {
  Clear();
}

bool ThreadTaskQueue::Push(const std::shared_ptr<ThreadTask>& task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!quit_) {
      const bool was_empty = tasks_.empty();
      tasks_.push_back(task);
      // Take sleeps only while the list is empty, so with one looper thread taking, later pushes
      // need no signal.
      if (was_empty)
        cond_.notify_one();
      return true;
    }
  }
  task->Finish();
  return false;
}

std::shared_ptr<ThreadTask> ThreadTaskQueue::Take() {
  std::unique_lock<std::mutex> lock(mutex_);
  cond_.wait(lock, [this] { return quit_ || !tasks_.empty(); });
  if (quit_)
    return nullptr;
  std::shared_ptr<ThreadTask> task = std::move(tasks_.front());
  tasks_.pop_front();
  return task;
}

void ThreadTaskQueue::Quit() {
  std::list<std::shared_ptr<ThreadTask>> discarded;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    discarded.swap(tasks_);
    cond_.notify_all();
  }
  // A poster waiting for a discarded task would otherwise wait for ever.
  for (const auto& task : discarded)
    task->Finish();
}

void ThreadTaskQueue::Clear() {
  std::list<std::shared_ptr<ThreadTask>> discarded;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    discarded.swap(tasks_);
  }
  for (const auto& task : discarded)
    task->Finish();
}

ThreadTaskLooper::ThreadTaskLooper()
    : queue_(std::make_shared<ThreadTaskQueue>()) {}

void ThreadTaskLooper::Prepare() {
  std::shared_ptr<ThreadTaskLooper> looper =
      ThreadTaskLooperManager::Instance()->AddLooper(
          ThreadTaskLooperManager::CurrentThreadKey());
  RESIN_ASSERT(looper, "MyLooper is Prepare twice!");
}

std::shared_ptr<ThreadTaskLooper> ThreadTaskLooper::MyLooper() {
  std::shared_ptr<ThreadTaskLooper> looper =
      ThreadTaskLooperManager::Instance()->FindLooper(
          ThreadTaskLooperManager::CurrentThreadKey());
  RESIN_ASSERT(looper, "MyLooper is not Prepare");
  return looper;
}

void ThreadTaskLooper::Loop() {
  std::shared_ptr<ThreadTaskLooper> looper = MyLooper();
  if (!looper)
    return;
  while (!looper->IsQuit()) {
    std::shared_ptr<ThreadTask> task = looper->queue_->Take();
    // Take gives null once the queue has quit. A task without a handler is finished unrun, so that
    // nobody is left waiting for it.
    if (task && task->handler)
      task->handler->DispatchTask(task);
    else if (task)
      task->Finish();
  }
}

// Without this the registry would keep the looper after its thread ended, and a later thread given
// the same id would fail in Prepare.
void ThreadTaskLooper::ReleaseMyLooper() {
  ThreadTaskLooperManager::Instance()->RemoveLooper(
      ThreadTaskLooperManager::CurrentThreadKey());
}

bool ThreadTaskLooper::IsQuit() {
  std::lock_guard<std::mutex> lock(mutex_);
  return quit_;
}

void ThreadTaskLooper::Quit() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Loop stops on this flag, while a quit queue returns null at once, so quitting the queue alone
  // would leave Loop spinning.
  quit_ = true;
  queue_->Quit();
}

std::shared_ptr<ThreadTaskLooperManager> ThreadTaskLooperManager::Instance() {
  static auto* instance = new std::shared_ptr<ThreadTaskLooperManager>(
      new ThreadTaskLooperManager());
  return *instance;
}

int64_t ThreadTaskLooperManager::CurrentThreadKey() {
  return static_cast<int64_t>(
      std::hash<std::thread::id>()(std::this_thread::get_id()));
}

std::shared_ptr<ThreadTaskLooper> ThreadTaskLooperManager::AddLooper(
    int64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (loopers_.count(key))
    return nullptr;
  auto looper = std::make_shared<ThreadTaskLooper>();
  loopers_[key] = looper;
  return looper;
}

std::shared_ptr<ThreadTaskLooper> ThreadTaskLooperManager::FindLooper(
    int64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = loopers_.find(key);
  return it == loopers_.end() ? nullptr : it->second;
}

void ThreadTaskLooperManager::RemoveLooper(int64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  loopers_.erase(key);
}

ThreadTaskHandler::ThreadTaskHandler(std::shared_ptr<ThreadTaskLooper> looper,
                                     Callback callback)
    : looper_(std::move(looper)), callback_(std::move(callback)) {}

void ThreadTaskHandler::SendTask(const std::shared_ptr<ThreadTask>& task) {
  if (!looper_ || !task)
    return;
  // A raw pointer: the handler must stay alive until the task has been dispatched or discarded.
  task->handler = this;
  // On the looper's own thread a wait would be for ever: the task runs
  // here, now.
  if (task->wait &&
      ThreadTaskLooperManager::Instance()->FindLooper(
          ThreadTaskLooperManager::CurrentThreadKey()) == looper_) {
    DispatchTask(task);
    return;
  }
  looper_->queue()->Push(task);
  if (!task->wait)
    return;
  std::unique_lock<std::mutex> lock(task->mutex);
  // The task may have finished between Push and this lock. Overwriting kDone with kWaiting would
  // then sleep with nobody left to call Finish.
  if (task->state == ThreadTask::kPosted)
    task->state = ThreadTask::kWaiting;
  task->cond.wait(lock, [&task] { return task->state == ThreadTask::kDone; });
}

// The task's own function takes precedence over the handler's callback; with neither, the task is
// just finished.
void ThreadTaskHandler::DispatchTask(const std::shared_ptr<ThreadTask>& task) {
  if (task->function)
    task->function();
  else if (callback_)
    callback_(task);
  task->Finish();
}

HandlerThread::HandlerThread(bool detach)
    : shared_(std::make_shared<Shared>()) {
  std::shared_ptr<Shared> shared = shared_;
  try {
    thread_ = std::thread([shared] {
      std::shared_ptr<ThreadTaskLooperManager> manager =
          ThreadTaskLooperManager::Instance();
      ThreadTaskLooper::Prepare();
      {
        // The looper is published and stop is read under the mutex the destructor also takes, so
        // one of the two sides sees the other and calls Quit. A Quit ahead of Loop makes Loop
        // return at once.
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->looper = ThreadTaskLooper::MyLooper();
        // The owner went away before the looper was published.
        if (shared->stop && shared->looper)
          shared->looper->Quit();
      }
      ThreadTaskLooper::Loop();
      ThreadTaskLooper::ReleaseMyLooper();
    });
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "thread constructor failed");
  }
  if (detach)
    thread_.detach();
}

HandlerThread::~HandlerThread() {
  std::shared_ptr<ThreadTaskLooper> looper;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
    looper = shared_->looper;
  }
  if (looper)
    looper->Quit();
  if (thread_.joinable())
    thread_.join();
}

std::shared_ptr<ThreadTaskLooper> HandlerThread::GetLooper() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->looper;
}

}  // namespace resin
