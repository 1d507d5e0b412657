// A growable array of trivially copyable elements that owns its memory.
// Appending grows the capacity by at least half of the old capacity, so a
// buffer filled piece by piece is copied O(log n) times.
#ifndef BASE_RTC_BASE_BUFFER_H_
#define BASE_RTC_BASE_BUFFER_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

namespace rtc {

template <typename T>
class BufferT {
  static_assert(std::is_trivially_copyable_v<T>, "plain data only");

 public:
  using value_type = T;

  BufferT() = default;
  explicit BufferT(size_t size) : BufferT(size, size) {}
  BufferT(size_t size, size_t capacity)
      : size_(size),
        capacity_(std::max(size, capacity)),
        data_(capacity_ > 0 ? new T[capacity_] : nullptr) {}
  BufferT(const T* data, size_t size) : BufferT(size) {
    if (size > 0)
      std::memcpy(data_.get(), data, size * sizeof(T));
  }
  BufferT(const BufferT&) = delete;
  BufferT& operator=(const BufferT&) = delete;
  BufferT(BufferT&& b) noexcept
      : size_(std::exchange(b.size_, 0)),
        capacity_(std::exchange(b.capacity_, 0)),
        data_(std::move(b.data_)) {}
  BufferT& operator=(BufferT&& b) noexcept {
    size_ = std::exchange(b.size_, 0);
    capacity_ = std::exchange(b.capacity_, 0);
    data_ = std::move(b.data_);
    return *this;
  }
  ~BufferT() = default;

  const T* data() const { return data_.get(); }
  T* data() { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }

  // Replaces the contents with a copy of `data`.
  void SetData(const T* data, size_t size) {
    size_ = 0;
    AppendData(data, size);
  }

  void AppendData(const T* data, size_t size) {
    if (size == 0)
      return;
    const size_t new_size = size_ + size;
    EnsureCapacityWithHeadroom(new_size, true);
    std::memcpy(data_.get() + size_, data, size * sizeof(T));
    size_ = new_size;
  }
  void AppendData(const T& value) { AppendData(&value, 1); }

  // Changes the size, growing the capacity (with headroom) when needed; new
  // elements are uninitialised.
  void SetSize(size_t size) {
    EnsureCapacityWithHeadroom(size, true);
    size_ = size;
  }

  // Exactly `capacity` when growing; never shrinks.
  void EnsureCapacity(size_t capacity) {
    EnsureCapacityWithHeadroom(capacity, false);
  }

  // Size 0; the capacity stays.
  void Clear() { size_ = 0; }

  // Nothing when the capacity suffices. Otherwise the new capacity is
  // max(capacity, 1.5 × old capacity) with headroom, else exactly `capacity`;
  // the first size() elements are kept.
  void EnsureCapacityWithHeadroom(size_t capacity, bool extra_headroom) {
    if (capacity <= capacity_)
      return;
    const size_t new_capacity =
        extra_headroom ? std::max(capacity, capacity_ + capacity_ / 2)
                       : capacity;
    std::unique_ptr<T[]> new_data(new T[new_capacity]);
    if (size_ > 0)
      std::memcpy(new_data.get(), data_.get(), size_ * sizeof(T));
    data_ = std::move(new_data);
    capacity_ = new_capacity;
  }

 private:
  size_t size_ = 0;
  size_t capacity_ = 0;
  std::unique_ptr<T[]> data_;
};

using Buffer = BufferT<uint8_t>;

}  // namespace rtc

#endif  // BASE_RTC_BASE_BUFFER_H_
