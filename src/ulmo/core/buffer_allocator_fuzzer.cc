// Buffer allocator under arbitrary operation sequences (alloc, separate
// alloc, free, wrong offsets, double frees, groups, merge, release, sizes
// near 2^31): no live chunk is handed out twice or overlaps another, frees
// answer true exactly for live chunks, every handed-out byte is writable,
// and every block goes back to the source in the end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "ulmo/core/buffer_allocator.h"
#include "ulmo/core/tensor.h"

namespace {

// Blocks of at most 1 MiB; larger requests are refused, as an exhausted
// heap would.
class CappedFuzzSource : public Ulmo::BufferAllocator::MemorySource {
 public:
  Ulmo::BufferChunk obtain(int32_t size) override {
    if (size < 0 || size > (1 << 20))
      return {};
    void* p = Ulmo::allocAligned(static_cast<size_t>(size), 64);
    live.insert(p);
    return {p, 0};
  }
  void giveBack(Ulmo::BufferChunk chunk) override {
    if (live.erase(chunk.base) != 1)
      std::abort();
    Ulmo::freeAligned(chunk.base);
  }
  std::set<void*> live;
};

struct LiveFuzzChunk {
  Ulmo::BufferChunk chunk;
  int32_t size;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto source = std::make_shared<CappedFuzzSource>();
  {
    Ulmo::BufferAllocator allocator(source, 64);
    std::vector<LiveFuzzChunk> live;
    size_t i = 0;
    auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
    while (i < size) {
      const uint8_t op = next() % 10;
      if (op <= 2) {
        int32_t n;
        const uint8_t kind = next();
        if (kind < 8) {
          const int32_t near[] = {std::numeric_limits<int32_t>::max(),
                                  std::numeric_limits<int32_t>::max() - 63,
                                  std::numeric_limits<int32_t>::min(),
                                  -1,
                                  0,
                                  1 << 30,
                                  (1 << 20) + 1,
                                  1 << 20};
          n = near[kind];
        } else {
          n = static_cast<int32_t>(next()) << (next() % 12);
        }
        Ulmo::BufferChunk c = allocator.alloc(n, op == 2);
        if (c.null())
          continue;
        if (n < 0)
          std::abort();
        auto* begin = static_cast<uint8_t*>(c.base) + c.offset;
        for (const LiveFuzzChunk& l : live) {
          if (l.chunk.base != c.base)
            continue;
          const int64_t a0 = l.chunk.offset, a1 = a0 + l.size;
          const int64_t b0 = c.offset, b1 = b0 + n;
          if (l.chunk == c || (a0 < b1 && b0 < a1 && n > 0 && l.size > 0))
            std::abort();
        }
        if (n > 0)
          std::memset(begin, 0x5A, static_cast<size_t>(n));
        live.push_back({c, n});
      } else if (op <= 4 && !live.empty()) {
        const size_t k = next() % live.size();
        if (!allocator.free(live[k].chunk))
          std::abort();
        live.erase(live.begin() + static_cast<long>(k));
      } else if (op == 5 && !live.empty()) {
        // A wrong offset, or a chunk freed already.
        Ulmo::BufferChunk c = live[next() % live.size()].chunk;
        c.offset += 1 + next() % 64;
        bool isLive = false;
        for (const LiveFuzzChunk& l : live)
          isLive |= l.chunk == c;
        if (allocator.free(c) != isLive)
          std::abort();
        if (isLive) {
          for (size_t k = 0; k < live.size(); ++k) {
            if (live[k].chunk == c) {
              live.erase(live.begin() + static_cast<long>(k));
              break;
            }
          }
        }
      } else if (op == 6) {
        allocator.openFreeListGroup();
      } else if (op == 7) {
        allocator.closeFreeListGroup();
      } else if (op == 8) {
        allocator.mergeParallelFreeLists();
      } else if (op == 9) {
        allocator.release(next() % 4 == 0);
        if (allocator.usedChunkCount() == 0)
          live.clear();
      }
    }
  }
  if (!source->live.empty())
    std::abort();
  return 0;
}
