/*
 * Ends an object's life through its strong count and the weak block's through a separate count,
 * which starts at 1 for the object itself.
 */
#include "marlo/engine/ref.h"

namespace marlo {

void WeakBlock::Drop() {
  if (count.fetch_sub(1, std::memory_order_acq_rel) == 1)
    delete this;
}

Ref::Ref() : weak_block_(new WeakBlock(this)) {}

Ref::Ref(const Ref& other) : weak_block_(new WeakBlock(this)) {}

Ref::~Ref() {
  // Cleared first, because the following Drop may free the block.
  weak_block_->object.store(nullptr, std::memory_order_release);
  weak_block_->Drop();
}

bool Ref::InitWithContext(CommonEntry* context) {
  context_ = context;
  return Init();
}

void Ref::Acquire() {
  weak_block_->strong.fetch_add(1, std::memory_order_relaxed);
}

void Ref::Release() {
  if (weak_block_->strong.fetch_sub(1, std::memory_order_acq_rel) <= 1)
    delete this;
}

}  // namespace marlo
