#include "ulmo/core/buffer_allocator.h"

#include <limits>
#include <utility>

#include "ulmo/core/tensor.h"

namespace Ulmo {

namespace {

class HeapMemorySource : public BufferAllocator::MemorySource {
 public:
  BufferChunk obtain(int32_t size) override {
    if (size < 0)
      return {};
    return {allocAligned(static_cast<size_t>(size), 64), 0};
  }
  void giveBack(BufferChunk chunk) override { freeAligned(chunk.base); }
};

class ParentAllocatorSource : public BufferAllocator::MemorySource {
 public:
  explicit ParentAllocatorSource(BufferAllocator* parent) : parent_(parent) {}
  BufferChunk obtain(int32_t size) override {
    return parent_->alloc(size, false);
  }
  void giveBack(BufferChunk chunk) override { parent_->free(chunk); }

 private:
  BufferAllocator* parent_;
};

}  // namespace

std::shared_ptr<BufferAllocator::MemorySource>
BufferAllocator::MemorySource::createHeapSource() {
  return std::make_shared<HeapMemorySource>();
}

std::shared_ptr<BufferAllocator::MemorySource>
BufferAllocator::MemorySource::createParentSource(BufferAllocator* parent) {
  return std::make_shared<ParentAllocatorSource>(parent);
}

BufferAllocator::Node::~Node() {
  // Only a root gives memory back; pieces live inside their root's block.
  if (!parent && source && chunk.base)
    source->giveBack(chunk);
}

BufferAllocator::BufferAllocator(std::shared_ptr<MemorySource> source,
                                 int32_t alignment)
    : source_(std::move(source)), alignment_(alignment > 0 ? alignment : 1) {}

BufferAllocator::~BufferAllocator() {
  release(true);
  current_group_ = nullptr;
  groups_.clear();
}

BufferChunk BufferAllocator::takeFromList(FreeList& list,
                                          int32_t size,
                                          bool split) {
  auto it = list.lower_bound(static_cast<uint64_t>(size));
  if (it == list.end())
    return {};
  std::shared_ptr<Node> found = it->second;
  // Rounded in 64 bits: near INT32_MAX the 32-bit sum would wrap and make a
  // head larger than its parent. alloc() has refused such sizes already.
  int64_t aligned = static_cast<int64_t>(size) + alignment_ - 1;
  aligned -= aligned % alignment_;
  if (split && found->parent)
    found->parent->usedPieces++;
  if (split && static_cast<int64_t>(it->first) > aligned) {
    auto head = std::make_shared<Node>();
    head->parent = found;
    head->size = static_cast<int32_t>(aligned);
    head->chunk = found->chunk;
    head->source = source_.get();
    used_chunks_.emplace(head->chunk, head);
    found->usedPieces++;
    auto tail = std::make_shared<Node>();
    tail->parent = found;
    tail->source = source_.get();
    tail->size = found->size - static_cast<int32_t>(aligned);
    tail->chunk.base = found->chunk.base;
    tail->chunk.offset = found->chunk.offset + static_cast<int32_t>(aligned);
    list.erase(it);
    list.emplace(static_cast<uint64_t>(static_cast<int64_t>(tail->size)), tail);
  } else {
    used_chunks_.emplace(found->chunk, found);
    list.erase(it);
  }
  return found->chunk;
}

BufferChunk BufferAllocator::alloc(int32_t size, bool separate) {
  if (size < 0)
    return {};
  // A zero-byte request would split off an empty head at the tail's own
  // address, and the next one would be handed that same chunk again.
  if (size == 0)
    size = 1;
  // A size whose aligned form does not fit in 32 bits cannot be split or
  // recorded as a node size.
  int64_t aligned = static_cast<int64_t>(size) + alignment_ - 1;
  aligned -= aligned % alignment_;
  if (aligned > std::numeric_limits<int32_t>::max())
    return {};
  if (!separate) {
    BufferChunk chunk;
    if (current_group_)
      chunk = takeFromList(*current_group_, size, false);
    if (chunk.null())
      chunk = takeFromList(free_list_, size, true);
    if (!chunk.null())
      return chunk;
  }
  BufferChunk chunk = source_->obtain(size);
  if (chunk.null())
    return chunk;
  total_size_ += size;
  auto node = std::make_shared<Node>();
  node->size = size;
  node->chunk = chunk;
  node->source = source_.get();
  used_chunks_[chunk] = node;
  return chunk;
}

void BufferAllocator::returnToList(FreeList& list,
                                   std::shared_ptr<Node> node,
                                   bool merge) {
  list.emplace(static_cast<uint64_t>(static_cast<int64_t>(node->size)), node);
  if (!node->parent || !merge)
    return;
  Node* p = node->parent.get();
  node.reset();
  if (--p->usedPieces != 0)
    return;
  while (true) {
    // Keep p alive while its pieces, which may hold the last references,
    // leave the list.
    std::shared_ptr<Node> keep;
    for (auto it = list.begin(); it != list.end();) {
      if (it->second->parent.get() == p) {
        keep = it->second->parent;
        it = list.erase(it);
      } else {
        ++it;
      }
    }
    if (!keep)
      return;  // no piece of p was free: nothing to merge into
    list.emplace(static_cast<uint64_t>(static_cast<int64_t>(p->size)), keep);
    if (!p->parent)
      return;
    p = p->parent.get();
    if (--p->usedPieces != 0)
      return;
  }
}

bool BufferAllocator::free(BufferChunk chunk) {
  auto it = used_chunks_.find(chunk);
  if (it == used_chunks_.end())
    return false;
  std::shared_ptr<Node> node = std::move(it->second);
  used_chunks_.erase(it);
  if (current_group_)
    returnToList(*current_group_, std::move(node), false);
  else
    returnToList(free_list_, std::move(node), true);
  return true;
}

void BufferAllocator::release(bool allRelease) {
  if (allRelease) {
    used_chunks_.clear();
    free_list_.clear();
    total_size_ = 0;
    return;
  }
  for (auto& [size, node] : free_list_) {
    if (!node->parent)
      total_size_ -= static_cast<int64_t>(size);
  }
  free_list_.clear();
}

void BufferAllocator::openFreeListGroup() {
  groups_.push_back(std::make_shared<FreeList>());
  current_group_ = groups_.back().get();
}

void BufferAllocator::mergeParallelFreeLists() {
  for (auto& group : groups_) {
    std::vector<std::shared_ptr<Node>> nodes;
    nodes.reserve(group->size());
    for (auto& [size, node] : *group)
      nodes.push_back(node);
    for (auto& node : nodes)
      returnToList(free_list_, node, true);
  }
  // The groups may still be named by current_group_; only forget the ones
  // that are not current.
  if (current_group_) {
    for (auto& group : groups_) {
      if (group.get() == current_group_) {
        group->clear();
        auto kept = group;
        groups_.clear();
        groups_.push_back(kept);
        return;
      }
    }
  }
  groups_.clear();
}

int64_t BufferAllocator::freeBytes() const {
  int64_t bytes = 0;
  for (const auto& entry : free_list_)
    bytes += static_cast<int64_t>(entry.first);
  return bytes;
}

}  // namespace Ulmo
