/*
 * Gives a reference-counted byte buffer value semantics. Copying adds a holder; a change is made
 * in place when HasOneRef holds, and otherwise this holder moves to a fresh buffer or lets go, so
 * the others see no change. A null buffer_ stands for empty without storage, so the methods handle
 * it before touching the storage.
 */
#include "base/rtc_base/copy_on_write_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace rtc {

CopyOnWriteBuffer::CopyOnWriteBuffer() = default;

CopyOnWriteBuffer::CopyOnWriteBuffer(size_t size)
    : buffer_(size > 0 ? new RefCountedBuffer(size) : nullptr) {}

CopyOnWriteBuffer::CopyOnWriteBuffer(size_t size, size_t capacity)
    : buffer_(size > 0 || capacity > 0 ? new RefCountedBuffer(size, capacity)
                                       : nullptr) {}

CopyOnWriteBuffer::CopyOnWriteBuffer(const uint8_t* data, size_t size)
    : buffer_(size > 0 ? new RefCountedBuffer(data, size) : nullptr) {}

CopyOnWriteBuffer::CopyOnWriteBuffer(const CopyOnWriteBuffer& buf) = default;
CopyOnWriteBuffer::CopyOnWriteBuffer(CopyOnWriteBuffer&& buf) noexcept =
    default;
CopyOnWriteBuffer& CopyOnWriteBuffer::operator=(const CopyOnWriteBuffer& buf) =
    default;
CopyOnWriteBuffer& CopyOnWriteBuffer::operator=(
    CopyOnWriteBuffer&& buf) noexcept = default;
CopyOnWriteBuffer::~CopyOnWriteBuffer() = default;

uint8_t* CopyOnWriteBuffer::MutableData() {
  if (!buffer_)
    return nullptr;
  // Passing the present capacity makes this a no-op for a sole holder and keeps the spare room
  // when a shared buffer is copied.
  UnshareAndEnsureCapacity(capacity());
  return buffer_->data();
}

void CopyOnWriteBuffer::SetData(const uint8_t* data, size_t size) {
  // All old bytes are replaced, so shared storage is let go without copying it.
  if (!buffer_ || !buffer_->HasOneRef()) {
    buffer_ = size > 0 ? new RefCountedBuffer(data, size) : nullptr;
    return;
  }
  buffer_->SetData(data, size);
}

void CopyOnWriteBuffer::AppendData(const uint8_t* data, size_t size) {
  if (size == 0)
    return;
  if (!buffer_) {
    buffer_ = new RefCountedBuffer(data, size);
    return;
  }
  // Unsharing and growing happen in one step, so the append below needs no second allocation: 4
  // shared bytes plus 4 give a private capacity of 8.
  UnshareAndEnsureCapacity(std::max(capacity(), this->size() + size));
  buffer_->AppendData(data, size);
}

void CopyOnWriteBuffer::SetSize(size_t size) {
  if (!buffer_) {
    if (size > 0)
      buffer_ = new RefCountedBuffer(size);
    return;
  }
  if (!buffer_->HasOneRef()) {
    // The other holders keep the old bytes and size.
    scoped_refptr<RefCountedBuffer> copy(new RefCountedBuffer(
        std::min(buffer_->size(), size), std::max(buffer_->capacity(), size)));
    if (copy->size() > 0)
      std::memcpy(copy->data(), buffer_->data(), copy->size());
    buffer_ = std::move(copy);
  }
  // After a shared 8-byte buffer is cut to 3, the copy already has size 3 and this changes
  // nothing; grown to 20, the copy has size 8 and capacity 20, and this adds 12 uninitialised
  // bytes.
  buffer_->SetSize(size);
}

void CopyOnWriteBuffer::EnsureCapacity(size_t capacity) {
  UnshareAndEnsureCapacity(capacity);
}

void CopyOnWriteBuffer::EnsureUniqueCapacity(size_t capacity) {
  UnshareAndEnsureCapacity(capacity);
}

void CopyOnWriteBuffer::UnshareAndEnsureCapacity(size_t capacity) {
  if (!buffer_) {
    // Holding nothing is the same as holding an empty private buffer.
    if (capacity > 0)
      buffer_ = new RefCountedBuffer(0, capacity);
    return;
  }
  if (buffer_->HasOneRef()) {
    buffer_->EnsureCapacity(capacity);
    return;
  }
  // A request below the current size must not cut off bytes, hence the larger of the two.
  scoped_refptr<RefCountedBuffer> copy(new RefCountedBuffer(
      buffer_->size(), std::max(buffer_->size(), capacity)));
  if (copy->size() > 0)
    std::memcpy(copy->data(), buffer_->data(), copy->size());
  buffer_ = std::move(copy);
}

void CopyOnWriteBuffer::Clear() {
  if (!buffer_)
    return;
  if (buffer_->HasOneRef())
    buffer_->Clear();
  else
    buffer_ = nullptr;
}

bool CopyOnWriteBuffer::operator==(const CopyOnWriteBuffer& buf) const {
  // Equal pointers with equal sizes mean the same bytes, and the zero test keeps null pointers out
  // of memcmp.
  return size() == buf.size() &&
         (cdata() == buf.cdata() || size() == 0 ||
          std::memcmp(cdata(), buf.cdata(), size()) == 0);
}

}  // namespace rtc
