#ifndef CORE_SAFE_MEMCPY_H_
#define CORE_SAFE_MEMCPY_H_

#include <cstdint>

namespace avbase {

// Copies `length` bytes when they fit into `dst_size`; overlapping ranges are
// handled. Returns the bytes copied: `length`, or 0 when nothing was copied
// (a null pointer, a zero size or length, or too little room).
uint32_t SafeMemcpy(void* dst,
                    uint32_t dst_size,
                    const void* src,
                    uint32_t length);

}  // namespace avbase

#endif  // CORE_SAFE_MEMCPY_H_
