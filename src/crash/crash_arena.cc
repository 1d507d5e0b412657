/*
 * Hands out aligned slices of one mapped region by moving an offset forward.
 */
#include "crash/crash_arena.h"

#include <sys/mman.h>

#include <new>

namespace avbase {
namespace crash {

CrashArena::CrashArena(size_t capacity) {
  void* memory = mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory != MAP_FAILED) {
    base_ = static_cast<char*>(memory);
    capacity_ = capacity;
  }
}

CrashArena::~CrashArena() {
  if (base_)
    munmap(base_, capacity_);
}

void* CrashArena::do_allocate(size_t bytes, size_t alignment) {
  // Rounds up to a power-of-two alignment: used_ 13 with alignment 8 starts at 16.
  const size_t start = (used_ + alignment - 1) & ~(alignment - 1);
  // Comparing with the remaining space avoids a sum that could wrap.
  if (!base_ || start > capacity_ || bytes > capacity_ - start)
    throw std::bad_alloc();
  used_ = start + bytes;
  return base_ + start;
}

}  // namespace crash
}  // namespace avbase
