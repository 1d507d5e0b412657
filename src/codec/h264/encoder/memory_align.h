// The encoder's allocator: one per encoder context, every buffer aligned to
// the cache line, tagged with the name of what it holds, and counted, so the
// teardown can tell how many bytes are still live (and which buffers).
#ifndef CODEC_H264_ENCODER_MEMORY_ALIGN_H_
#define CODEC_H264_ENCODER_MEMORY_ALIGN_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "codec/h264/encoder/wels_namespace.h"

namespace WelsCommon {
inline namespace TAVO_WELS_ABI {

class CMemoryAlign {
 public:
  // `alignment` is rounded up to a power of two of at least 16.
  explicit CMemoryAlign(uint32_t alignment);
  ~CMemoryAlign();
  CMemoryAlign(const CMemoryAlign&) = delete;
  CMemoryAlign& operator=(const CMemoryAlign&) = delete;

  // Null when the allocation fails; `tag` must outlive the buffer (a
  // string literal).
  void* WelsMallocz(size_t size, const char* tag);
  void* WelsMalloc(size_t size, const char* tag);
  // Null is ignored.
  void WelsFree(void* buffer, const char* tag);

  // Bytes asked for by the buffers still live.
  int64_t WelsGetMemoryUsage() const;
  uint32_t WelsGetCacheLineSize() const { return alignment_; }
  // The tags of the live buffers, oldest first.
  std::vector<std::string> LiveTags() const;

  // Test seam: the k-th allocation from now fails (1 the next one); 0 never.
  void FailAllocationAt(uint32_t k);

 private:
  struct Header;
  void* Allocate(size_t size, const char* tag, bool zero);

  const uint32_t alignment_;
  mutable std::mutex mutex_;
  Header* live_ = nullptr;  // newest first
  int64_t live_bytes_ = 0;
  uint32_t fail_countdown_ = 0;
};

}  // namespace TAVO_WELS_ABI
}  // namespace WelsCommon

#endif  // CODEC_H264_ENCODER_MEMORY_ALIGN_H_
