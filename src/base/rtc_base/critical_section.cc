#include "base/rtc_base/critical_section.h"

#include <sched.h>

namespace rtc {

CriticalSection::CriticalSection() = default;
CriticalSection::~CriticalSection() = default;

bool CriticalSection::CurrentThreadIsOwner() const {
  // The owner clears `owner_` before it lets go, so a thread's own earlier
  // id can never be read back here: a relaxed read is enough.
  return pthread_equal(owner_.load(std::memory_order_relaxed), pthread_self());
}

void CriticalSection::Enter() const {
  bool acquired = false;
  for (int i = 0; i < kSpinRounds; ++i) {
    if (CurrentThreadIsOwner()) {
      lock_word_.fetch_add(1, std::memory_order_acq_rel);
      acquired = true;
      break;
    }
    int expected = 0;
    if (lock_word_.load(std::memory_order_relaxed) == 0 &&
        lock_word_.compare_exchange_strong(expected, 1,
                                           std::memory_order_acquire)) {
      acquired = true;
      break;
    }
    sched_yield();
  }
  if (!acquired) {
    // Announce ourselves; the owner's last leave hands the lock over.
    if (lock_word_.fetch_add(1, std::memory_order_acq_rel) + 1 > 1)
      semaphore_.Wait();
  }
  owner_.store(pthread_self(), std::memory_order_relaxed);
  ++recursion_;
}

bool CriticalSection::TryEnter() const {
  if (CurrentThreadIsOwner()) {
    lock_word_.fetch_add(1, std::memory_order_acq_rel);
  } else {
    int expected = 0;
    if (!lock_word_.compare_exchange_strong(expected, 1,
                                            std::memory_order_acquire)) {
      return false;
    }
    owner_.store(pthread_self(), std::memory_order_relaxed);
  }
  ++recursion_;
  return true;
}

void CriticalSection::Leave() const {
  const int recursion = --recursion_;
  if (recursion == 0)
    owner_.store(pthread_t{}, std::memory_order_relaxed);
  const int remaining = lock_word_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (remaining > 0 && recursion == 0)
    semaphore_.Signal();
}

}  // namespace rtc
