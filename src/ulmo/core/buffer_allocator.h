// Ulmo::BufferAllocator: hands out the memory of tensors and of execution
// scratch buffers. It keeps every chunk it ever obtained from its memory
// source, reuses freed chunks by best fit (first in among equal sizes),
// splits a larger free chunk into an aligned head and a tail, and merges the
// pieces back level by level once all of them are free. Memory goes back to
// the source only through release() or destruction.
//
//   auto heap = Ulmo::BufferAllocator::MemorySource::createHeapSource();
//   Ulmo::BufferAllocator allocator(heap, 64);
//   Ulmo::BufferChunk chunk = allocator.alloc(4096, /*separate=*/false);
//   uint8_t* p = static_cast<uint8_t*>(chunk.base) + chunk.offset;
//   allocator.free(chunk);
//
// Not thread-safe: a session is planned from one thread. Free-list groups
// keep the memory of executions that later run in parallel apart.
#ifndef ULMO_CORE_BUFFER_ALLOCATOR_H_
#define ULMO_CORE_BUFFER_ALLOCATOR_H_

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace Ulmo {

struct BufferChunk {
  void* base = nullptr;
  int32_t offset = 0;

  bool null() const { return base == nullptr; }
  friend bool operator<(const BufferChunk& a, const BufferChunk& b) {
    auto x = reinterpret_cast<uintptr_t>(a.base);
    auto y = reinterpret_cast<uintptr_t>(b.base);
    return x != y ? x < y : a.offset < b.offset;
  }
  friend bool operator==(const BufferChunk& a, const BufferChunk& b) {
    return a.base == b.base && a.offset == b.offset;
  }
};

class BufferAllocator {
 public:
  class MemorySource {
   public:
    virtual ~MemorySource() = default;
    // A block of `size` bytes, or a null chunk.
    virtual BufferChunk obtain(int32_t size) = 0;
    virtual void giveBack(BufferChunk chunk) = 0;

    // 64-byte aligned blocks from the heap.
    static std::shared_ptr<MemorySource> createHeapSource();
    // Blocks allocated from `parent` (not owned; it must outlive every
    // block this source hands out).
    static std::shared_ptr<MemorySource> createParentSource(
        BufferAllocator* parent);
  };

  struct Node {
    ~Node();
    BufferChunk chunk;
    std::shared_ptr<Node> parent;  // empty for a block of the source
    int32_t size = 0;
    uint16_t usedPieces = 0;
    MemorySource* source = nullptr;  // not owned
  };
  // Size -> node; equal sizes keep their insertion order.
  using FreeList = std::multimap<uint64_t, std::shared_ptr<Node>>;

  BufferAllocator(std::shared_ptr<MemorySource> source, int32_t alignment);
  ~BufferAllocator();

  BufferAllocator(const BufferAllocator&) = delete;
  BufferAllocator& operator=(const BufferAllocator&) = delete;

  // At least `size` bytes, or a null chunk (the source has nothing, or the
  // size is negative or does not fit once rounded to the alignment).
  // `separate` always takes a new block from the source. A request of 0
  // bytes is served as 1.
  BufferChunk alloc(int32_t size, bool separate = false);
  // False when the chunk is not handed out (unknown, or freed already).
  bool free(BufferChunk chunk);
  // true: forget every chunk, handed out or free (blocks no piece still
  // references go back to the source). false: drop the free list only.
  void release(bool allRelease = true);

  void startParallelPhase() {}
  void openFreeListGroup();
  void closeFreeListGroup() { current_group_ = nullptr; }
  void mergeParallelFreeLists();

  // Bytes obtained from the source and not yet dropped.
  int64_t totalSize() const { return total_size_; }
  // Bytes in the free list (held, and ready for the next requests).
  int64_t freeBytes() const;
  int32_t alignment() const { return alignment_; }

  // Inspection, for tests.
  const FreeList& freeList() const { return free_list_; }
  size_t usedChunkCount() const { return used_chunks_.size(); }
  const FreeList* currentGroup() const { return current_group_; }

 private:
  BufferChunk takeFromList(FreeList& list, int32_t size, bool split);
  void returnToList(FreeList& list, std::shared_ptr<Node> node, bool merge);

  std::map<BufferChunk, std::shared_ptr<Node>> used_chunks_;
  FreeList free_list_;
  int64_t total_size_ = 0;
  FreeList* current_group_ = nullptr;
  std::vector<std::shared_ptr<FreeList>> groups_;
  std::shared_ptr<MemorySource> source_;
  int32_t alignment_ = 64;
};

}  // namespace Ulmo

#endif  // ULMO_CORE_BUFFER_ALLOCATOR_H_
