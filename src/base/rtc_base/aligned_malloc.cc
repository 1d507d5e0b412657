/*
 * Over-allocates with malloc, rounds the address up to the alignment and keeps malloc's own
 * pointer in the bytes just below the result, where AlignedFree finds it again to release the
 * block.
 */
#include "base/rtc_base/aligned_malloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace webrtc {

void* AlignedMalloc(size_t size, size_t alignment) {
  if (size == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0)
    return nullptr;
  // Room for the alignment and for the start pointer kept before the result.
  constexpr size_t kHeader = sizeof(uintptr_t);
  if (size > SIZE_MAX - alignment - kHeader)
    return nullptr;
  void* memory = std::malloc(size + alignment + kHeader - 1);
  if (!memory)
    return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(memory) + kHeader;
  // With 8-byte pointers, alignment 64 and malloc returning 0x1010, start is 0x1018, the result
  // 0x1040, and the kept pointer sits at 0x1038.
  const uintptr_t aligned = (start + alignment - 1) & ~(alignment - 1);
  std::memcpy(reinterpret_cast<void*>(aligned - kHeader), &memory,
              sizeof(memory));
  return reinterpret_cast<void*>(aligned);
}

void AlignedFree(void* aligned_pointer) {
  if (!aligned_pointer)
    return;
  void* memory;
  std::memcpy(&memory,
              static_cast<uint8_t*>(aligned_pointer) - sizeof(uintptr_t),
              sizeof(memory));
  std::free(memory);
}

}  // namespace webrtc
