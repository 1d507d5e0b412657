// The reference-counted byte buffer in which media records keep their
// payloads. A record holds one reference and releases it when it goes.
#ifndef CORE_BUFFER_H_
#define CORE_BUFFER_H_

#include <atomic>
#include <cstdint>
#include <utility>

namespace avbase {

class ReferCountInterface {
 public:
  virtual void AddRef() = 0;
  // 0 when this call destroyed the object, 1 while references remain.
  virtual int Release() = 0;

 protected:
  virtual ~ReferCountInterface() = default;
};

class Buffer : public ReferCountInterface {
 public:
  // Adopts `data` (`size` bytes) when `owns_data` is set; it is released
  // with delete[] when `new_array` is set and with free otherwise.
  Buffer(uint8_t* data, int32_t size, bool owns_data, bool new_array);
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // A plain Buffer is not counted; ReferCountedObject<Buffer> is.
  void AddRef() override {}
  int Release() override { return 0; }

  uint8_t* data() const { return data_; }
  int32_t offset() const { return offset_; }
  int32_t size() const { return size_; }
  int32_t capacity() const { return capacity_; }
  // The used length, for buffers handed out to be filled.
  void set_size(int32_t size) { size_ = size; }
  bool owns_data() const { return owns_data_; }
  // The payload: data + offset, or null when there is no data.
  uint8_t* payload() const { return data_ ? data_ + offset_ : nullptr; }

 protected:
  ~Buffer() override;

 private:
  uint8_t* data_;
  int32_t offset_ = 0;
  int32_t size_;
  int32_t capacity_;
  bool new_array_;
  bool owns_data_;
};

template <class T>
class ReferCountedObject final : public T {
 public:
  template <class... Args>
  explicit ReferCountedObject(Args&&... args)
      : T(std::forward<Args>(args)...) {}

  void AddRef() override { count_.fetch_add(1, std::memory_order_relaxed); }
  int Release() override {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
      return 0;
    }
    return 1;
  }

 private:
  ~ReferCountedObject() override = default;

  std::atomic<int32_t> count_{0};
};

// A counted buffer adopting `data` (malloc'd, released with free), with one
// reference for the caller.
ReferCountedObject<Buffer>* AdoptMallocBuffer(void* data, uint32_t size);

}  // namespace avbase

#endif  // CORE_BUFFER_H_
