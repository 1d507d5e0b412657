// rtc::QueuedTask: a unit of work owned by an rtc::TaskQueue until it runs.
#ifndef BASE_RTC_BASE_QUEUED_TASK_H_
#define BASE_RTC_BASE_QUEUED_TASK_H_

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "base/rtc_base/task_block_pool.h"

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

  // Made on the posting thread and freed on the queue's: recycled blocks
  // spare the general allocator that cross-thread pattern, its costliest.
  static void* operator new(size_t size) {
    return size <= internal::kTaskBlockSize ? internal::AllocateTaskBlock()
                                            : ::operator new(size);
  }
  static void operator delete(void* p, size_t size) {
    if (size <= internal::kTaskBlockSize)
      internal::FreeTaskBlock(p);
    else
      ::operator delete(p);
  }
  // Over-aligned closures keep the general allocator.
  static void* operator new(size_t size, std::align_val_t align) {
    return ::operator new(size, align);
  }
  static void operator delete(void* p, size_t, std::align_val_t align) {
    // The unsized form: clang offers the sized one only with
    // -fsized-deallocation.
    ::operator delete(p, align);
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
