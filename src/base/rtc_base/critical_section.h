// Recursive lock of the real-time base. It spins briefly, then sleeps on a
// semaphore; an uncontended enter and leave make no system call.
#ifndef BASE_RTC_BASE_CRITICAL_SECTION_H_
#define BASE_RTC_BASE_CRITICAL_SECTION_H_

#include <pthread.h>

#include <atomic>

#include "platform/dispatch/sync.h"

namespace rtc {

class CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() const;
  bool TryEnter() const;
  void Leave() const;

  // Rounds of sched_yield before a contending thread sleeps.
  static constexpr int kSpinRounds = 3000;

 private:
  bool CurrentThreadIsOwner() const;

  // 0 when free; otherwise 1 for the owner, plus one per nested entry and per
  // thread that announced it is about to sleep on the semaphore.
  mutable std::atomic<int> lock_word_{0};
  // Touched only by the owner.
  mutable int recursion_ = 0;
  mutable platform::DispatchSemaphore semaphore_{0};
  // The owning thread, or zero; atomic because every entering thread reads it.
  mutable std::atomic<pthread_t> owner_{};
};

class CritScope {
 public:
  explicit CritScope(const CriticalSection* cs) : cs_(cs) { cs_->Enter(); }
  ~CritScope() { cs_->Leave(); }
  CritScope(const CritScope&) = delete;
  CritScope& operator=(const CritScope&) = delete;

 private:
  const CriticalSection* const cs_;
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_CRITICAL_SECTION_H_
