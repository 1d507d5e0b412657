// Recycled memory for task objects. Tasks are made on posting threads and
// released on queue threads, a pattern under which the general allocator
// keeps contending for its arena lock; blocks here move between threads in
// batches instead.
#ifndef BASE_RTC_BASE_TASK_BLOCK_POOL_H_
#define BASE_RTC_BASE_TASK_BLOCK_POOL_H_

#include <cstddef>
#include <new>

namespace rtc {
namespace internal {

// Requests up to this size come from the pool, larger ones from operator new.
inline constexpr size_t kTaskBlockSize = 256;

void* AllocateTaskBlock();
void FreeTaskBlock(void* block);

// An allocator for std::allocate_shared that draws on the pool.
template <class T>
class TaskAllocator {
 public:
  using value_type = T;

  TaskAllocator() = default;
  template <class U>
  TaskAllocator(const TaskAllocator<U>&) {}  // NOLINT(runtime/explicit)

  T* allocate(size_t n) {
    if (n * sizeof(T) <= kTaskBlockSize &&
        alignof(T) <= alignof(std::max_align_t))
      return static_cast<T*>(AllocateTaskBlock());
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) <= kTaskBlockSize &&
        alignof(T) <= alignof(std::max_align_t))
      FreeTaskBlock(p);
    else
      ::operator delete(p);
  }

  template <class U>
  bool operator==(const TaskAllocator<U>&) const {
    return true;
  }
};

}  // namespace internal
}  // namespace rtc

#endif  // BASE_RTC_BASE_TASK_BLOCK_POOL_H_
