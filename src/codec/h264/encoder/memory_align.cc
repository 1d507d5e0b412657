/*
 * Hands out aligned heap buffers, each with a bookkeeping header directly before it, so that
 * freeing needs only the buffer's address. The headers form a doubly linked list, newest first;
 * freeing unlinks one, and the destructor walks the list to release the rest. One mutex guards the
 * list, the byte count and the failure countdown.
 */
#include "codec/h264/encoder/memory_align.h"

#include <cstdlib>

namespace WelsCommon {
inline namespace TAVO_WELS_ABI {

// Sits just before every aligned buffer.
struct CMemoryAlign::Header {
  Header* prev;
  Header* next;
  void* raw;
  size_t size;
  const char* tag;
};

namespace {

// Anything up to 16 gives 16, 17 gives 32 and 64 stays 64; the cap at 1 << 30 keeps the shift from
// overflowing.
uint32_t RoundAlignment(uint32_t a) {
  uint32_t r = 16;
  while (r < a && r < (1u << 30))
    r <<= 1;
  return r;
}

}  // namespace

CMemoryAlign::CMemoryAlign(uint32_t alignment)
    : alignment_(RoundAlignment(alignment)) {}

CMemoryAlign::~CMemoryAlign() {
  // Whatever the owner leaked goes with the allocator.
  while (live_) {
    Header* h = live_;
    live_ = h->next;
    std::free(h->raw);
  }
}

void* CMemoryAlign::Allocate(size_t size, const char* tag, bool zero) {
  // Room for the header plus the furthest the buffer can slide, 63 bytes at alignment 64.
  const size_t overhead = sizeof(Header) + alignment_ - 1;
  if (size > SIZE_MAX - overhead)
    return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  // Reaching zero fails this one call and also disarms the countdown.
  if (fail_countdown_ != 0 && --fail_countdown_ == 0)
    return nullptr;
  // calloc rather than malloc and a clear: fresh pages of a large block
  // come zeroed from the system, so they are not touched until used.
  void* raw =
      zero ? std::calloc(1, size + overhead) : std::malloc(size + overhead);
  if (!raw)
    return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(raw) + sizeof(Header);
  // The mask is widened before it is inverted, so the upper address bits survive.
  uintptr_t aligned = (start + alignment_ - 1) & ~uintptr_t{alignment_ - 1};
  void* buffer = reinterpret_cast<void*>(aligned);
  Header* h = reinterpret_cast<Header*>(aligned) - 1;
  h->prev = nullptr;
  h->next = live_;
  h->raw = raw;
  h->size = size;
  h->tag = tag;
  if (live_)
    live_->prev = h;
  live_ = h;
  live_bytes_ += static_cast<int64_t>(size);
  return buffer;
}

void* CMemoryAlign::WelsMallocz(size_t size, const char* tag) {
  return Allocate(size, tag, true);
}

void* CMemoryAlign::WelsMalloc(size_t size, const char* tag) {
  return Allocate(size, tag, false);
}

void CMemoryAlign::WelsFree(void* buffer, const char* /*tag*/) {
  if (!buffer)
    return;
  Header* h = static_cast<Header*>(buffer) - 1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (h->prev)
      h->prev->next = h->next;
    else
      live_ = h->next;
    if (h->next)
      h->next->prev = h->prev;
    live_bytes_ -= static_cast<int64_t>(h->size);
  }
  // The block begins at raw, not at the buffer, which lies inside it.
  std::free(h->raw);
}

int64_t CMemoryAlign::WelsGetMemoryUsage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_bytes_;
}

std::vector<std::string> CMemoryAlign::LiveTags() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> tags;
  for (Header* h = live_; h; h = h->next)
    tags.emplace_back(h->tag ? h->tag : "");
  // The list runs newest first, so it is copied out backwards.
  return {tags.rbegin(), tags.rend()};
}

void CMemoryAlign::FailAllocationAt(uint32_t k) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_countdown_ = k;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsCommon
