// Adds an atomic reference count to T. A new object starts at 0; whoever
// creates it takes the first reference (rtc::scoped_refptr does).
#ifndef BASE_RTC_BASE_REF_COUNTED_OBJECT_H_
#define BASE_RTC_BASE_REF_COUNTED_OBJECT_H_

#include <atomic>
#include <utility>

namespace rtc {

template <class T>
class RefCountedObject final : public T {
 public:
  template <class... Args>
  explicit RefCountedObject(Args&&... args) : T(std::forward<Args>(args)...) {}
  RefCountedObject(const RefCountedObject&) = delete;
  RefCountedObject& operator=(const RefCountedObject&) = delete;

  int AddRef() const {
    return ref_count_.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  int Release() const {
    const int count = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0)
      delete this;
    return count;
  }

  // True when the caller holds the only reference, so it may change the
  // object without another holder seeing it.
  bool HasOneRef() const {
    return ref_count_.load(std::memory_order_acquire) == 1;
  }

 private:
  // Only Release deletes.
  ~RefCountedObject() = default;

  mutable std::atomic<int> ref_count_{0};
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_REF_COUNTED_OBJECT_H_
