// Allocation at a power-of-two alignment, for video frame planes that SIMD
// kernels read in aligned blocks.
#ifndef BASE_RTC_BASE_ALIGNED_MALLOC_H_
#define BASE_RTC_BASE_ALIGNED_MALLOC_H_

#include <cstddef>

namespace webrtc {

// Null for size 0, an alignment that is not a power of two, or when the
// system has no memory. Free with AlignedFree.
void* AlignedMalloc(size_t size, size_t alignment);
// Null is ignored.
void AlignedFree(void* aligned_pointer);

}  // namespace webrtc

#endif  // BASE_RTC_BASE_ALIGNED_MALLOC_H_
