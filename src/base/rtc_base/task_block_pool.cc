#include "base/rtc_base/task_block_pool.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TASK_POOL_POISON(p) ASAN_POISON_MEMORY_REGION((p), kTaskBlockSize)
#define TASK_POOL_UNPOISON(p) ASAN_UNPOISON_MEMORY_REGION((p), kTaskBlockSize)
#else
#define TASK_POOL_POISON(p) ((void)(p))
#define TASK_POOL_UNPOISON(p) ((void)(p))
#endif

namespace rtc {
namespace internal {

// Named, not anonymous: the library is unity-built.
namespace task_pool {

// Blocks move between a thread and the depot a magazine at a time.
constexpr int kMagazineBlocks = 32;
// Beyond this many spare magazines (2.5 MB of blocks), freed blocks go back
// to the allocator. A burst of ten thousand commands (what a queue receives
// when a pipeline is rebuilt) then recycles whole instead of sending most of
// its blocks through malloc and free on two threads.
constexpr size_t kMaxDepotMagazines = 320;

struct Magazine {
  void* blocks[kMagazineBlocks] = {};
  int count = 0;
};

class Depot {
 public:
  // Swaps an empty `magazine` for a full one; false when there is none.
  bool TakeFull(Magazine* magazine) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (full_.empty())
      return false;
    *magazine = full_.back();
    full_.pop_back();
    return true;
  }
  // Takes a full magazine; the caller's is empty afterwards.
  void PutFull(Magazine* magazine) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (full_.size() < kMaxDepotMagazines) {
        full_.push_back(*magazine);
        magazine->count = 0;
        return;
      }
    }
    Release(magazine);
  }
  static void Release(Magazine* magazine) {
    for (int i = 0; i < magazine->count; ++i) {
      TASK_POOL_UNPOISON(magazine->blocks[i]);
      ::operator delete(magazine->blocks[i]);
    }
    magazine->count = 0;
  }

 private:
  std::mutex mutex_;
  std::vector<Magazine> full_;
};

// Never destroyed: threads hand their blocks back when they exit, which may
// be after static destructors have run.
Depot& GetDepot() {
  static Depot* const depot = new Depot();
  return *depot;
}

// Trivially destructible, so still usable while the thread's other
// thread-locals are destroyed; `t_exiting` then sends blocks to the
// allocator directly.
thread_local Magazine t_magazine;
thread_local bool t_exiting = false;

struct CacheFlusher {
  ~CacheFlusher() {
    t_exiting = true;
    if (t_magazine.count == kMagazineBlocks)
      GetDepot().PutFull(&t_magazine);
    Depot::Release(&t_magazine);
  }
};
thread_local CacheFlusher t_flusher;

}  // namespace task_pool

using task_pool::Depot;
using task_pool::GetDepot;
using task_pool::kMagazineBlocks;
using task_pool::Magazine;
using task_pool::t_exiting;
using task_pool::t_flusher;
using task_pool::t_magazine;

void* AllocateTaskBlock() {
  Magazine& m = t_magazine;
  if (m.count == 0) {
    if (t_exiting || !GetDepot().TakeFull(&m))
      return ::operator new(kTaskBlockSize);
    (void)&t_flusher;  // the thread now holds blocks: hand them back at exit
  }
  void* block = m.blocks[--m.count];
  TASK_POOL_UNPOISON(block);
  return block;
}

void FreeTaskBlock(void* block) {
  if (t_exiting) {
    ::operator delete(block);
    return;
  }
  (void)&t_flusher;  // registers the flush at thread exit
  Magazine& m = t_magazine;
  if (m.count == kMagazineBlocks)
    GetDepot().PutFull(&m);
  TASK_POOL_POISON(block);
  m.blocks[m.count++] = block;
}

}  // namespace internal
}  // namespace rtc
