// Owning smart pointer for intrusively counted objects (AddRef/Release).
#ifndef BASE_RTC_BASE_SCOPED_REFPTR_H_
#define BASE_RTC_BASE_SCOPED_REFPTR_H_

#include <cstddef>
#include <utility>

namespace rtc {

// Holds one reference on the object it points to: a copy or a raw pointer passed in adds a
// reference, a move hands over the existing one without touching the count, and destruction gives
// it back. Null is allowed and counts nothing. Since a raw pointer is not adopted, a caller that
// already owns a reference must still release its own.
template <class T>
class scoped_refptr {
 public:
  using element_type = T;

  scoped_refptr() = default;
  scoped_refptr(std::nullptr_t) {}  // NOLINT(runtime/explicit)
  scoped_refptr(T* p) : ptr_(p) {   // NOLINT(runtime/explicit)
    if (ptr_)
      ptr_->AddRef();
  }
  scoped_refptr(const scoped_refptr& r) : scoped_refptr(r.ptr_) {}
  template <class U>
  scoped_refptr(const scoped_refptr<U>& r)  // NOLINT(runtime/explicit)
      : scoped_refptr(r.get()) {}
  scoped_refptr(scoped_refptr&& r) noexcept : ptr_(r.release()) {}
  template <class U>
  scoped_refptr(scoped_refptr<U>&& r) noexcept  // NOLINT(runtime/explicit)
      : ptr_(r.release()) {}
  ~scoped_refptr() {
    if (ptr_)
      ptr_->Release();
  }

  T* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_; }

  // Gives up the reference without releasing it.
  T* release() {
    T* p = ptr_;
    ptr_ = nullptr;
    return p;
  }

  scoped_refptr& operator=(T* p) {
    // Adds before releasing: if the pointer already held is assigned again and this is its last
    // reference, the reverse order would delete the object.
    if (p)
      p->AddRef();
    if (ptr_)
      ptr_->Release();
    ptr_ = p;
    return *this;
  }
  scoped_refptr& operator=(const scoped_refptr& r) { return *this = r.ptr_; }
  scoped_refptr& operator=(scoped_refptr&& r) noexcept {
    // The temporary takes the pointer from r and leaves with the old one, which its destructor
    // releases. Moving a pointer onto itself therefore keeps the object.
    scoped_refptr(std::move(r)).swap(*this);
    return *this;
  }
  template <class U>
  scoped_refptr& operator=(scoped_refptr<U>&& r) noexcept {
    scoped_refptr(std::move(r)).swap(*this);
    return *this;
  }

  void swap(scoped_refptr& r) noexcept { std::swap(ptr_, r.ptr_); }

 private:
  T* ptr_ = nullptr;
};

template <class T, class U>
bool operator==(const scoped_refptr<T>& a, const scoped_refptr<U>& b) {
  return a.get() == b.get();
}
template <class T>
bool operator==(const scoped_refptr<T>& a, std::nullptr_t) {
  return a.get() == nullptr;
}

}  // namespace rtc

#endif  // BASE_RTC_BASE_SCOPED_REFPTR_H_
