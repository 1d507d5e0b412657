// Counted engine objects. Every object of the effects engine derives from
// marlo::Ref: the engine context it belongs to and a weak-reference block,
// shared with every marlo::WeakRef to it, that holds the atomic count.
//
//   SharedRef<Node> node = CreateRef<Node>(context);  // count 1, Init() ran
//   WeakRef<Node> weak(node);
//   node.reset();                                     // destroyed
//   EXPECT_FALSE(weak.lock());
//
// Handles may be copied and dropped on any thread. A weak handle may be
// locked on any thread too: it only ever takes a count that is still above
// 0, so an object whose last handle is being dropped elsewhere is never
// brought back to life.
#ifndef MARLO_ENGINE_REF_H_
#define MARLO_ENGINE_REF_H_

#include <stdint.h>

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace marlo {

class CommonEntry;
class Ref;

// Shared by an object and the weak handles to it; freed when the object and
// every weak handle have let go of it. It also holds the object's count, so
// that a locker can test and raise the count without touching an object
// that may be freed under it.
struct WeakBlock {
  explicit WeakBlock(Ref* o) : object(o) {}

  // Drops one count; frees the block at 0.
  void Drop();

  std::atomic<Ref*> object;
  std::atomic<int32_t> count{1};
  // The object's count of handles and explicit acquisitions.
  std::atomic<int32_t> strong{0};
};

class Ref {
 public:
  Ref();
  // A copy is a new object: count 0, no context, its own weak block.
  Ref(const Ref& other);
  Ref& operator=(const Ref&) { return *this; }
  virtual ~Ref();

  // Stores the engine context (not counted), then runs the Init hook.
  bool InitWithContext(CommonEntry* context);
  CommonEntry* GetContext() const { return context_; }

  // Explicit acquire and release, as handles do. A release that leaves the
  // count at 0 or below destroys the object.
  void Acquire();
  void Release();
  int32_t RefCount() const {
    return weak_block_->strong.load(std::memory_order_relaxed);
  }
  WeakBlock* weak_block() const { return weak_block_; }

 protected:
  // Creates what needs the engine context (programs, textures). The base
  // has nothing to create.
  virtual bool Init() { return true; }

 private:
  CommonEntry* context_ = nullptr;
  WeakBlock* weak_block_;
};

namespace internal {
struct AdoptTag {};
}  // namespace internal

// Counted handle. Holds the object as a Ref, so that a handle to a class
// that is only declared can be stored and destroyed.
template <class T>
class SharedRef {
 public:
  SharedRef() = default;
  SharedRef(std::nullptr_t) {}                  // NOLINT
  SharedRef(T* object) : ref_(ToRef(object)) {  // NOLINT
    if (ref_)
      ref_->Acquire();
  }
  SharedRef(const SharedRef& other) : ref_(other.ref_) {
    if (ref_)
      ref_->Acquire();
  }
  SharedRef(SharedRef&& other) noexcept : ref_(other.ref_) {
    other.ref_ = nullptr;
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  SharedRef(const SharedRef<U>& other)  // NOLINT
      : SharedRef(other.get()) {}
  // Takes a count already raised (WeakRef::lock).
  SharedRef(T* object, internal::AdoptTag) : ref_(ToRef(object)) {}
  ~SharedRef() {
    if (ref_)
      ref_->Release();
  }

  SharedRef& operator=(const SharedRef& other) { return Assign(other.ref_); }
  SharedRef& operator=(SharedRef&& other) noexcept {
    if (this != &other) {
      Ref* old = ref_;
      ref_ = other.ref_;
      other.ref_ = nullptr;
      if (old)
        old->Release();
    }
    return *this;
  }
  SharedRef& operator=(T* object) { return Assign(ToRef(object)); }
  SharedRef& operator=(std::nullptr_t) {
    reset();
    return *this;
  }

  void reset() {
    Ref* old = ref_;
    ref_ = nullptr;
    if (old)
      old->Release();
  }

  T* get() const { return ref_ ? static_cast<T*>(ref_) : nullptr; }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const { return ref_ != nullptr; }
  bool operator==(const SharedRef& other) const { return ref_ == other.ref_; }
  bool operator==(std::nullptr_t) const { return ref_ == nullptr; }

 private:
  static Ref* ToRef(T* object) { return object; }

  // Same object: nothing. Otherwise release the old object, then acquire the
  // new one.
  SharedRef& Assign(Ref* object) {
    if (object == ref_)
      return *this;
    Ref* old = ref_;
    ref_ = nullptr;
    if (old)
      old->Release();
    ref_ = object;
    if (ref_)
      ref_->Acquire();
    return *this;
  }

  Ref* ref_ = nullptr;
};

// Non-owning handle over an object's weak block.
template <class T>
class WeakRef {
 public:
  WeakRef() = default;
  WeakRef(T* object) { Assign(object); }                         // NOLINT
  WeakRef(const SharedRef<T>& object) { Assign(object.get()); }  // NOLINT
  WeakRef(const WeakRef& other) { Take(other.block_); }
  ~WeakRef() { Take(nullptr); }

  WeakRef& operator=(const WeakRef& other) {
    Take(other.block_);
    return *this;
  }
  WeakRef& operator=(T* object) {
    Assign(object);
    return *this;
  }
  WeakRef& operator=(const SharedRef<T>& object) {
    Assign(object.get());
    return *this;
  }

  // A counted handle, or an empty one when the object is gone or dying.
  SharedRef<T> lock() const {
    if (!block_)
      return SharedRef<T>();
    // Raise the count only from above 0: a count at 0 means the object is
    // being destroyed (or was never counted) and must not come back.
    int32_t count = block_->strong.load(std::memory_order_relaxed);
    do {
      if (count <= 0)
        return SharedRef<T>();
    } while (!block_->strong.compare_exchange_weak(count, count + 1,
                                                   std::memory_order_acquire,
                                                   std::memory_order_relaxed));
    Ref* object = block_->object.load(std::memory_order_acquire);
    return SharedRef<T>(static_cast<T*>(object), internal::AdoptTag());
  }
  bool expired() const { return !lock(); }
  void reset() { Take(nullptr); }
  // Whether both handles refer to the same object's block.
  bool SameAs(const WeakRef& other) const { return block_ == other.block_; }

 private:
  void Assign(T* object) {
    Ref* ref = object;
    Take(ref ? ref->weak_block() : nullptr);
  }
  // Nothing when `block` is already held; otherwise drop the old block, then
  // count the new one.
  void Take(WeakBlock* block) {
    if (block == block_)
      return;
    WeakBlock* old = block_;
    block_ = block;
    if (block_)
      block_->count.fetch_add(1, std::memory_order_relaxed);
    if (old)
      old->Drop();
  }

  WeakBlock* block_ = nullptr;
};

// Allocates, constructs (count 0), holds (count 1), then InitWithContext.
// Empty when Init fails; the object is then released.
template <class T, class... Args>
SharedRef<T> CreateRef(CommonEntry* context, Args&&... args) {
  SharedRef<T> object(new T(std::forward<Args>(args)...));
  if (!object->InitWithContext(context))
    return SharedRef<T>();
  return object;
}

}  // namespace marlo

#endif  // MARLO_ENGINE_REF_H_
