#include "marlo/engine/ref.h"

#include <thread>

namespace marlo {

void WeakBlock::Lock() {
  // Held for a handful of instructions; yield rather than burn a core when
  // a holder was preempted.
  while (busy.exchange(true, std::memory_order_acquire))
    std::this_thread::yield();
}

void WeakBlock::Unlock() {
  busy.store(false, std::memory_order_release);
}

void WeakBlock::Drop() {
  if (count.fetch_sub(1, std::memory_order_acq_rel) == 1)
    delete this;
}

Ref::Ref() : weak_block_(new WeakBlock(this)) {}

Ref::Ref(const Ref& other) : weak_block_(new WeakBlock(this)) {}

Ref::~Ref() {
  weak_block_->Lock();
  weak_block_->object.store(nullptr, std::memory_order_release);
  weak_block_->Unlock();
  weak_block_->Drop();
}

bool Ref::InitWithContext(CommonEntry* context) {
  context_ = context;
  return Init();
}

void Ref::Acquire() {
  ref_count_.fetch_add(1, std::memory_order_relaxed);
}

bool Ref::TryAcquire() {
  int32_t count = ref_count_.load(std::memory_order_relaxed);
  while (count > 0) {
    if (ref_count_.compare_exchange_weak(count, count + 1,
                                         std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void Ref::Release() {
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) > 1)
    return;
  // The count is gone: clear the block before the memory goes, so that a
  // locker that already read the pointer finishes before the delete.
  WeakBlock* block = weak_block_;
  block->Lock();
  block->object.store(nullptr, std::memory_order_release);
  block->Unlock();
  delete this;
}

}  // namespace marlo
