/*
 * Frees a buffer's bytes the way they were allocated, if it owns them, and wraps malloc'd blocks
 * in counted buffers.
 */
#include "core/buffer.h"

#include <cstdlib>

namespace avbase {

Buffer::Buffer(uint8_t* data, int32_t size, bool owns_data, bool new_array)
    : data_(data),
      size_(size),
      capacity_(size),
      new_array_(new_array),
      owns_data_(owns_data) {}

Buffer::~Buffer() {
  if (owns_data_ && data_) {
    if (new_array_)
      delete[] data_;
    else
      free(data_);
  }
  data_ = nullptr;
}

ReferCountedObject<Buffer>* AdoptMallocBuffer(void* data, uint32_t size) {
  auto* buffer = new ReferCountedObject<Buffer>(
      static_cast<uint8_t*>(data), static_cast<int32_t>(size),
      /*owns_data=*/true, /*new_array=*/false);
  // A new object's count is 0, so this creates the caller's reference; one matching Release
  // destroys the buffer.
  buffer->AddRef();
  return buffer;
}

}  // namespace avbase
