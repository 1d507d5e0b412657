// A vector allocator that leaves new elements default-initialised: for byte
// buffers of megabytes that are written whole (or only where used) before
// they are read, where a zero fill would be a wasted pass over every page.
#ifndef BASE_RTC_BASE_UNINITIALISED_ALLOCATOR_H_
#define BASE_RTC_BASE_UNINITIALISED_ALLOCATOR_H_

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace webrtc {

template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using UninitialisedBytes =
    std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

}  // namespace webrtc

#endif  // BASE_RTC_BASE_UNINITIALISED_ALLOCATOR_H_
