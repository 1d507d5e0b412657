/*
 * Checks the allocator's splitting, reuse, merging, groups and release, first with hand-worked
 * sizes and then against a second implementation driven by the same random calls. The memory
 * source underneath records requests and tracks the blocks not yet given back, so a test can tell
 * reuse from a new block and see that nothing is left over. The allocators here align to 64 bytes,
 * which fixes the offsets and sizes expected below.
 */
#include "ulmo/core/buffer_allocator.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/core/tensor.h"

namespace Ulmo {
namespace {

// A heap source that records what it is asked for and what comes back.
class RecordingAllocatorSource : public BufferAllocator::MemorySource {
 public:
  BufferChunk obtain(int32_t size) override {
    requests.push_back(size);
    if (fail || size < 0)
      return {};
    void* p = allocAligned(static_cast<size_t>(size), 64);
    live.insert(p);
    return {p, 0};
  }
  void giveBack(BufferChunk chunk) override {
    // Only whole source blocks come back, never split pieces, so the offset must be 0.
    EXPECT_EQ(chunk.offset, 0);
    EXPECT_EQ(live.erase(chunk.base), 1u) << "given back twice or unknown";
    freeAligned(chunk.base);
  }
  std::vector<int32_t> requests;
  std::set<void*> live;
  bool fail = false;
};

struct AllocatorFixture {
  std::shared_ptr<RecordingAllocatorSource> source =
      std::make_shared<RecordingAllocatorSource>();
  std::unique_ptr<BufferAllocator> allocator =
      std::make_unique<BufferAllocator>(source, 64);

  // (size, offset) of the main free list in its order.
  std::vector<std::pair<uint64_t, int32_t>> freeEntries() const {
    std::vector<std::pair<uint64_t, int32_t>> out;
    for (auto& [size, node] : allocator->freeList())
      out.emplace_back(size, node->chunk.offset);
    return out;
  }
};

using Entries = std::vector<std::pair<uint64_t, int32_t>>;

TEST(BufferAllocatorTest, FirstAllocAsksSourceForExactSizeThenSplits) {
  AllocatorFixture f;
  BufferChunk a = f.allocator->alloc(100);
  ASSERT_FALSE(a.null());
  EXPECT_EQ(a.offset, 0);
  EXPECT_EQ(f.source->requests, std::vector<int32_t>{100});
  EXPECT_EQ(f.allocator->totalSize(), 100);

  ASSERT_TRUE(f.allocator->free(a));
  BufferChunk head = f.allocator->alloc(40);
  EXPECT_EQ(head.base, a.base);
  EXPECT_EQ(head.offset, 0);
  EXPECT_EQ(f.source->requests.size(), 1u);
  // 40 rounds up to 64, so the 100-byte block splits into a 64-byte head and a tail of 100 - 64 =
  // 36 bytes at offset 64.
  EXPECT_EQ(f.freeEntries(), (Entries{{36, 64}}));
  EXPECT_EQ(f.allocator->totalSize(), 100);

  // The head alone coming back merges the whole block again.
  ASSERT_TRUE(f.allocator->free(head));
  // Only the head was counted as used in the 100-byte block, so its return brings that count to 0
  // and the free tail is absorbed.
  EXPECT_EQ(f.freeEntries(), (Entries{{100, 0}}));
  // 90 rounds to 128, not below 100: served whole, unsplit.
  BufferChunk whole = f.allocator->alloc(90);
  EXPECT_EQ(whole, a);
  EXPECT_TRUE(f.freeEntries().empty());
}

TEST(BufferAllocatorTest, EqualSizesFirstInFirstOutAndSeparateAlwaysObtains) {
  AllocatorFixture f;
  BufferChunk a = f.allocator->alloc(128);
  BufferChunk b = f.allocator->alloc(128);
  ASSERT_TRUE(f.allocator->free(b));
  ASSERT_TRUE(f.allocator->free(a));
  // b was freed first, so it comes first among the two entries of size 128.
  EXPECT_EQ(f.allocator->alloc(128), b);
  EXPECT_EQ(f.allocator->alloc(128), a);

  ASSERT_TRUE(f.allocator->free(a));
  BufferChunk s = f.allocator->alloc(64, /*separate=*/true);
  EXPECT_NE(s.base, a.base);
  EXPECT_EQ(f.source->requests.back(), 64);
  EXPECT_EQ(f.allocator->totalSize(), 128 * 2 + 64);
  ASSERT_TRUE(f.allocator->free(s));
  EXPECT_EQ(f.freeEntries(), (Entries{{64, 0}, {128, 0}}));
}

TEST(BufferAllocatorTest, TwiceSplitChunkMergesBackLevelByLevel) {
  for (bool headFirst : {true, false}) {
    SCOPED_TRACE(headFirst);
    AllocatorFixture f;
    BufferChunk root = f.allocator->alloc(512);
    ASSERT_TRUE(f.allocator->free(root));
    BufferChunk a = f.allocator->alloc(64);   // [0,64) + tail [64,512)
    BufferChunk b = f.allocator->alloc(128);  // tail -> [64,192) + [192,512)
    EXPECT_EQ(a.offset, 0);
    EXPECT_EQ(b.offset, 64);
    // Taking the 448-byte tail marks a second used piece in the root, then splits the tail into
    // 128 and 448 - 128 = 320.
    EXPECT_EQ(f.freeEntries(), (Entries{{320, 192}}));
    ASSERT_TRUE(f.allocator->free(headFirst ? a : b));
    ASSERT_TRUE(f.allocator->free(headFirst ? b : a));
    // With a first, the root's count goes from 2 to 1 and nothing merges; b then restores the
    // 448-byte tail, which brings the root to 0. With b first, the tail is restored at once and
    // the root waits for a.
    EXPECT_EQ(f.freeEntries(), (Entries{{512, 0}}));
    EXPECT_EQ(f.allocator->usedChunkCount(), 0u);
  }
}

TEST(BufferAllocatorTest, GroupServesWholeChunksAndMergeReturnsThem) {
  AllocatorFixture f;
  BufferChunk big = f.allocator->alloc(256);
  f.allocator->startParallelPhase();
  f.allocator->openFreeListGroup();
  ASSERT_TRUE(f.allocator->free(big));
  EXPECT_TRUE(f.freeEntries().empty());
  EXPECT_EQ(f.allocator->alloc(64), big);  // unsplit, from the group
  ASSERT_TRUE(f.allocator->free(big));
  f.allocator->closeFreeListGroup();
  // Another execution's group cannot see it: a new block is obtained.
  f.allocator->openFreeListGroup();
  BufferChunk other = f.allocator->alloc(64);
  EXPECT_NE(other.base, big.base);
  ASSERT_TRUE(f.allocator->free(other));
  f.allocator->closeFreeListGroup();
  f.allocator->mergeParallelFreeLists();
  EXPECT_EQ(f.freeEntries(), (Entries{{64, 0}, {256, 0}}));
}

TEST(BufferAllocatorTest, MergeWhileGroupCurrentLeavesUsableGroup) {
  AllocatorFixture f;
  BufferChunk a = f.allocator->alloc(128);
  f.allocator->openFreeListGroup();
  ASSERT_TRUE(f.allocator->free(a));
  // The merge moves the group's chunk to the main list but must keep the group object, since the
  // allocator still points to it.
  f.allocator->mergeParallelFreeLists();  // group still current
  ASSERT_NE(f.allocator->currentGroup(), nullptr);
  EXPECT_TRUE(f.allocator->currentGroup()->empty());
  // Freeing into the still-current group must not touch freed memory.
  BufferChunk b = f.allocator->alloc(128);
  EXPECT_EQ(b, a);
  EXPECT_TRUE(f.allocator->free(b));
  EXPECT_EQ(f.allocator->currentGroup()->size(), 1u);
}

TEST(BufferAllocatorTest, ReleaseKeepingUsedDropsFreeTailThenHeadMerges) {
  AllocatorFixture f;
  BufferChunk root = f.allocator->alloc(200);
  ASSERT_TRUE(f.allocator->free(root));
  BufferChunk head = f.allocator->alloc(64);
  // This drops the 136-byte tail (200 - 64); the head still holds a reference to the root, so the
  // block is not given back.
  f.allocator->release(false);
  EXPECT_TRUE(f.freeEntries().empty());
  EXPECT_EQ(f.allocator->totalSize(), 200);  // only roots are counted off
  ASSERT_TRUE(f.allocator->free(head));
  // The root comes back at its full 200 bytes although its tail node is gone, because the merge
  // relists the root itself.
  EXPECT_EQ(f.freeEntries(), (Entries{{200, 0}}));

  // A free root is counted off and given back.
  f.allocator->release(false);
  EXPECT_EQ(f.allocator->totalSize(), 0);
  EXPECT_TRUE(f.source->live.empty());
}

TEST(BufferAllocatorTest, RefusedFreesAndSizesThatDoNotFit) {
  AllocatorFixture f;
  BufferChunk a = f.allocator->alloc(100);
  EXPECT_FALSE(f.allocator->free({a.base, 8}));
  EXPECT_FALSE(f.allocator->free({nullptr, 0}));
  EXPECT_TRUE(f.allocator->free(a));
  EXPECT_FALSE(f.allocator->free(a));
  EXPECT_EQ(f.freeEntries(), (Entries{{100, 0}}));

  // Rounding INT32_MAX up to 64 wraps in 32 bits: refused, not split.
  const size_t before = f.source->requests.size();
  // INT32_MAX - 62 is the smallest size refused for rounding: it becomes 2^31, while one byte less
  // is already a multiple of 64 and fits.
  for (int32_t size : {std::numeric_limits<int32_t>::max(),
                       std::numeric_limits<int32_t>::max() - 62, -1}) {
    EXPECT_TRUE(f.allocator->alloc(size).null()) << size;
  }
  EXPECT_EQ(f.source->requests.size(), before);
  // Zero-byte requests still get chunks of their own.
  BufferChunk z1 = f.allocator->alloc(0);
  // Each request is served as 1 byte, rounded to 64: z1 gets the head of the free 100-byte block
  // and z2 its 36-byte tail at offset 64.
  BufferChunk z2 = f.allocator->alloc(0);
  EXPECT_FALSE(z1.null());
  EXPECT_FALSE(z1 == z2);
  EXPECT_EQ(z1.base, z2.base);
  EXPECT_TRUE(f.allocator->free(z1));
  EXPECT_TRUE(f.allocator->free(z2));
  f.source->fail = true;
  // 4096 exceeds the free 100 bytes, so the source is asked; its refusal must leave the total and
  // the free list as they were.
  EXPECT_TRUE(f.allocator->alloc(4096).null());
  EXPECT_EQ(f.allocator->totalSize(), 100);
  EXPECT_EQ(f.freeEntries(), (Entries{{100, 0}}));
}

TEST(BufferAllocatorTest, ParentSourceReturnsBlocksOnRelease) {
  auto heap = BufferAllocator::MemorySource::createHeapSource();
  BufferAllocator parent(heap, 64);
  {
    BufferAllocator child(
        BufferAllocator::MemorySource::createParentSource(&parent), 64);
    BufferChunk c = child.alloc(1000);
    ASSERT_FALSE(c.null());
    EXPECT_EQ(parent.usedChunkCount(), 1u);
    child.release(true);
    EXPECT_EQ(parent.usedChunkCount(), 0u);
    EXPECT_EQ(parent.freeList().size(), 1u);
    // This chunk is still handed out when the child is destroyed, and the destructor must return
    // it to the parent.
    EXPECT_FALSE(child.alloc(10).null());
  }
  EXPECT_EQ(parent.usedChunkCount(), 0u);
}

// An independent model: nodes in a vector addressed by index, the free
// lists as vectors kept in (size, arrival) order.
class AllocatorModel {
 public:
  struct ModelNode {
    int root;  // which obtained block
    int32_t offset;
    int32_t size;
    int parent;  // -1 for a root
    int usedPieces = 0;
  };
  using List = std::vector<int>;  // node indices, sorted stable by size

  // Returns (root, offset), or (-1, 0) for a fresh block to be obtained.
  std::pair<int, int32_t> alloc(int32_t size, bool separate) {
    if (!separate) {
      int n = -1;
      if (current >= 0)
        n = take(groups[current], size, false);
      if (n < 0)
        n = take(freeList, size, true);
      if (n >= 0)
        return {nodes[n].root, nodes[n].offset};
    }
    int idx = static_cast<int>(nodes.size());
    nodes.push_back({roots++, 0, size, -1});
    used[{nodes[idx].root, 0}] = idx;
    total += size;
    return {nodes[idx].root, 0};
  }
  bool free(int root, int32_t offset) {
    auto it = used.find({root, offset});
    if (it == used.end())
      return false;
    int n = it->second;
    used.erase(it);
    if (current >= 0)
      put(groups[current], n, false);
    else
      put(freeList, n, true);
    return true;
  }
  void releaseFree() {
    for (int n : freeList) {
      if (nodes[n].parent < 0)
        total -= nodes[n].size;
    }
    freeList.clear();
  }
  void merge() {
    for (auto& g : groups) {
      List copy = g;
      for (int n : copy)
        put(freeList, n, true);
    }
    groups.clear();
    // The old index is void once the groups are cleared, so the current group restarts as an empty
    // one at index 0.
    if (current >= 0) {
      groups.push_back({});
      current = 0;
    }
  }
  void open() {
    groups.push_back({});
    current = static_cast<int>(groups.size()) - 1;
  }

  std::vector<ModelNode> nodes;
  std::map<std::pair<int, int32_t>, int> used;
  List freeList;
  std::vector<List> groups;
  int current = -1;
  int roots = 0;
  int64_t total = 0;

 private:
  void insert(List& list, int n) {
    // upper_bound places a node after others of its size, as the allocator's multimap does.
    auto pos = std::upper_bound(list.begin(), list.end(), n, [&](int a, int b) {
      return nodes[a].size < nodes[b].size;
    });
    list.insert(pos, n);
  }
  int take(List& list, int32_t size, bool split) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](int n) { return nodes[n].size >= size; });
    if (it == list.end())
      return -1;
    int n = *it;
    list.erase(it);
    // A chunk freed into a group never lowered its parent's count, so taking it back from the
    // group must not raise it; only chunks from the main list are counted again.
    if (split && nodes[n].parent >= 0)
      nodes[nodes[n].parent].usedPieces++;
    int32_t aligned = (size + 63) / 64 * 64;
    // The test is strict: a 100-byte node asked for 90 bytes (rounded to 128) is served whole, and
    // one of exactly the rounded size leaves no empty tail.
    if (split && nodes[n].size > aligned) {
      ModelNode headNode{nodes[n].root, nodes[n].offset, aligned, n};
      ModelNode tailNode{nodes[n].root, nodes[n].offset + aligned,
                         nodes[n].size - aligned, n};
      nodes[n].usedPieces++;
      int h = static_cast<int>(nodes.size());
      // push_back may move the vector, so both pieces were built as copies and n is an index, not
      // a reference.
      nodes.push_back(headNode);
      nodes.push_back(tailNode);
      used[{headNode.root, headNode.offset}] = h;
      insert(list, h + 1);
      return h;
    }
    used[{nodes[n].root, nodes[n].offset}] = n;
    return n;
  }
  void put(List& list, int n, bool mergeAllowed) {
    insert(list, n);
    if (nodes[n].parent < 0 || !mergeAllowed)
      return;
    int p = nodes[n].parent;
    // The count covers pieces handed out, split further or parked in a group; at 0, the pieces of
    // p still listed can be replaced by p itself.
    if (--nodes[p].usedPieces != 0)
      return;
    while (true) {
      std::erase_if(list, [&](int m) { return nodes[m].parent == p; });
      insert(list, p);
      if (nodes[p].parent < 0)
        return;
      // With p free again, its own parent has one used piece less, so merging may climb another
      // level.
      p = nodes[p].parent;
      if (--nodes[p].usedPieces != 0)
        return;
    }
  }
};

// Random alloc/free/group sequences against the model, compared after every
// step; blocks are filled so ASan sees any chunk handed out beyond its block.
TEST(BufferAllocatorTest, RandomSequencesMatchModel) {
  const int steps = std::getenv("ULMO_ALLOCATOR_SOAK") ? 200000 : 4000;
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    AllocatorFixture f;
    AllocatorModel model;
    std::vector<void*> rootBases;
    struct Live {
      BufferChunk chunk;
      int root;
      int32_t size;
    };
    std::vector<Live> live;
    for (int step = 0; step < steps; ++step) {
      // Rolls under 45 allocate and 45 to 84 free; with nothing live, the latter fall through and
      // open a group.
      int op = rng() % 100;
      if (op < 45) {
        int32_t size = 1 + rng() % (rng() % 4 == 0 ? 4096 : 300);
        bool separate = rng() % 10 == 0;
        auto [root, offset] = model.alloc(size, separate);
        BufferChunk c = f.allocator->alloc(size, separate);
        ASSERT_FALSE(c.null());
        // Roots are numbered as they are obtained, so the number equals the count of known bases
        // only for a new block; a reused one must match its recorded base.
        if (root == static_cast<int>(rootBases.size()))
          rootBases.push_back(c.base);
        ASSERT_EQ(c.base, rootBases[root]) << step;
        ASSERT_EQ(c.offset, offset) << step;
        for (const Live& l : live) {
          ASSERT_FALSE(l.chunk == c) << "handed out twice at step " << step;
        }
        std::fill_n(static_cast<uint8_t*>(c.base) + c.offset, size, 0xAB);
        live.push_back({c, root, size});
      } else if (op < 85 && !live.empty()) {
        size_t i = rng() % live.size();
        ASSERT_TRUE(f.allocator->free(live[i].chunk));
        ASSERT_TRUE(model.free(live[i].root, live[i].chunk.offset));
        live.erase(live.begin() + i);
      } else if (op < 88) {
        model.open();
        f.allocator->openFreeListGroup();
      } else if (op < 92) {
        model.current = -1;
        f.allocator->closeFreeListGroup();
      } else if (op < 95) {
        model.merge();
        f.allocator->mergeParallelFreeLists();
      } else if (op < 97) {
        model.releaseFree();
        f.allocator->release(false);
      } else if (!live.empty()) {
        // A wrong offset or a double free changes nothing.
        BufferChunk c = live[rng() % live.size()].chunk;
        // Offsets handed out here are multiples of 64, so offset + 1 never names a chunk.
        ASSERT_FALSE(f.allocator->free({c.base, c.offset + 1}));
      }
      ASSERT_EQ(f.allocator->totalSize(), model.total) << step;
      ASSERT_EQ(f.allocator->usedChunkCount(), model.used.size()) << step;
      const auto& fl = f.allocator->freeList();
      ASSERT_EQ(fl.size(), model.freeList.size()) << step;
      size_t k = 0;
      for (auto& [size, node] : fl) {
        const auto& m = model.nodes[model.freeList[k++]];
        ASSERT_EQ(size, static_cast<uint64_t>(m.size)) << step;
        ASSERT_EQ(node->chunk.base, rootBases[m.root]) << step;
        ASSERT_EQ(node->chunk.offset, m.offset) << step;
      }
    }
    // Chunks may still be handed out or sit in groups; destruction must give their blocks back
    // too.
    f.allocator.reset();
    EXPECT_TRUE(f.source->live.empty());
  }
}

}  // namespace
}  // namespace Ulmo
