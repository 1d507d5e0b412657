// rtc::QueuedTask: a unit of work owned by an rtc::TaskQueue until it runs.
#ifndef BASE_RTC_BASE_QUEUED_TASK_H_
#define BASE_RTC_BASE_QUEUED_TASK_H_

#include <memory>
#include <type_traits>
#include <utility>

namespace rtc {

class QueuedTask {
 public:
  QueuedTask() = default;
  virtual ~QueuedTask() = default;
  QueuedTask(const QueuedTask&) = delete;
  QueuedTask& operator=(const QueuedTask&) = delete;

  // True: the queue deletes the task after this returns. False: the task has
  // taken charge of its own lifetime (for example it re-posted itself).
  virtual bool Run() = 0;
};

// Runs one closure once.
template <class Closure>
class ClosureTask : public QueuedTask {
 public:
  explicit ClosureTask(Closure&& closure)
      : closure_(std::forward<Closure>(closure)) {}

  bool Run() override {
    closure_();
    return true;
  }

 private:
  std::decay_t<Closure> closure_;
};

template <class Closure>
std::unique_ptr<QueuedTask> NewClosure(Closure&& closure) {
  return std::make_unique<ClosureTask<Closure>>(std::forward<Closure>(closure));
}

}  // namespace rtc

#endif  // BASE_RTC_BASE_QUEUED_TASK_H_
