/*
 * Copies a block only if it fits whole, never a truncated part, choosing the copy routine by
 * overlap.
 */
#include "core/safe_memcpy.h"

#include <cstring>

namespace avbase {

uint32_t SafeMemcpy(void* dst,
                    uint32_t dst_size,
                    const void* src,
                    uint32_t length) {
  if (!dst || !src || dst_size == 0 || length == 0 || dst_size < length)
    return 0;
  const uintptr_t d = reinterpret_cast<uintptr_t>(dst);
  const uintptr_t s = reinterpret_cast<uintptr_t>(src);
  // Subtracting the smaller address avoids unsigned wrap: 100 and 96 with length 8 overlap, as 4 <
  // 8.
  const uintptr_t distance = d > s ? d - s : s - d;
  if (distance < length)
    memmove(dst, src, length);
  else
    memcpy(dst, src, length);
  return length;
}

}  // namespace avbase
