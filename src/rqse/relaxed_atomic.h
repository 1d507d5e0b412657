#ifndef RQSE_RELAXED_ATOMIC_H_
#define RQSE_RELAXED_ATOMIC_H_

#include <atomic>

namespace webrtc_qos {

// A value written on one thread and read on others where only the value
// itself matters (no ordering with other data): switches and engine figures.
// Loads and stores are relaxed atomics, so a reader sees either the old or
// the new value, never a torn one. Copying copies the current value, which
// lets tests save and restore a whole record.
template <typename T>
class RelaxedAtomic {
 public:
  constexpr RelaxedAtomic() : value_(T{}) {}
  constexpr RelaxedAtomic(T value) : value_(value) {}  // NOLINT: implicit
  RelaxedAtomic(const RelaxedAtomic& other) : value_(other.load()) {}
  RelaxedAtomic& operator=(const RelaxedAtomic& other) {
    store(other.load());
    return *this;
  }
  RelaxedAtomic& operator=(T value) {
    store(value);
    return *this;
  }

  operator T() const { return load(); }  // NOLINT: implicit
  T load() const { return value_.load(std::memory_order_relaxed); }
  void store(T value) { value_.store(value, std::memory_order_relaxed); }
  T exchange(T value) {
    return value_.exchange(value, std::memory_order_relaxed);
  }

 private:
  std::atomic<T> value_;
};

}  // namespace webrtc_qos

#endif  // RQSE_RELAXED_ATOMIC_H_
