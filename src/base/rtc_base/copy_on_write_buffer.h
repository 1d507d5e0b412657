// A byte buffer that copies share until one of them changes it: the payload
// store of RTP packets, cheap to pass between threads.
#ifndef BASE_RTC_BASE_COPY_ON_WRITE_BUFFER_H_
#define BASE_RTC_BASE_COPY_ON_WRITE_BUFFER_H_

#include <cstddef>
#include <cstdint>

#include "base/rtc_base/buffer.h"
#include "base/rtc_base/ref_counted_object.h"
#include "base/rtc_base/scoped_refptr.h"

namespace rtc {

class CopyOnWriteBuffer {
 public:
  CopyOnWriteBuffer();
  // No storage for size 0; otherwise `size` uninitialised bytes.
  explicit CopyOnWriteBuffer(size_t size);
  CopyOnWriteBuffer(size_t size, size_t capacity);
  CopyOnWriteBuffer(const uint8_t* data, size_t size);
  // Shares the storage.
  CopyOnWriteBuffer(const CopyOnWriteBuffer& buf);
  CopyOnWriteBuffer(CopyOnWriteBuffer&& buf) noexcept;
  CopyOnWriteBuffer& operator=(const CopyOnWriteBuffer& buf);
  CopyOnWriteBuffer& operator=(CopyOnWriteBuffer&& buf) noexcept;
  ~CopyOnWriteBuffer();

  // Read access never copies.
  const uint8_t* cdata() const { return buffer_ ? buffer_->data() : nullptr; }
  const uint8_t* data() const { return cdata(); }
  // Write access makes the storage private first.
  uint8_t* MutableData();

  size_t size() const { return buffer_ ? buffer_->size() : 0; }
  size_t capacity() const { return buffer_ ? buffer_->capacity() : 0; }
  bool empty() const { return size() == 0; }
  uint8_t operator[](size_t index) const { return cdata()[index]; }

  void SetData(const uint8_t* data, size_t size);
  void AppendData(const uint8_t* data, size_t size);
  // Keeps the first min(old, new) bytes; never touches another holder's
  // bytes or size.
  void SetSize(size_t size);
  // Makes the storage private with at least `capacity` bytes when it is
  // shared (or absent); the size is kept.
  void EnsureCapacity(size_t capacity);
  void EnsureUniqueCapacity(size_t capacity);
  // Size 0; private storage keeps its capacity, shared storage is let go.
  void Clear();

  bool operator==(const CopyOnWriteBuffer& buf) const;
  bool operator!=(const CopyOnWriteBuffer& buf) const {
    return !(*this == buf);
  }

  // True when this holder shares its storage with another one (tests).
  bool IsShared() const { return buffer_ && !buffer_->HasOneRef(); }

 private:
  using RefCountedBuffer = RefCountedObject<Buffer>;

  // A private buffer holding the first min(size, new_size) bytes.
  void UnshareAndEnsureCapacity(size_t capacity);

  scoped_refptr<RefCountedBuffer> buffer_;
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_COPY_ON_WRITE_BUFFER_H_
