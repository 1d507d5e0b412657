// Feeds arbitrary buffers to the length-prefix to start-code rewrite. The
// buffer is an exact-size heap copy, so a read or write past its end is an
// address-sanitizer report; the rewrite must also leave every byte outside
// the prefixes it rewrote as it was.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <cstdlib>
#include <memory>

#include "output/nubo/network_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20))
    return 0;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size > 0 ? size : 1]);
  memcpy(buf.get(), data, size);
  const int units = avcore::NetworkProxy::RewriteLengthPrefixes(
      buf.get(), static_cast<int32_t>(size));
  // Every rewritten unit lies wholly inside the buffer: walking the
  // original lengths reaches no further than its end, and exactly to it
  // when the rewrite accepted the buffer.
  const int rewritten = units >= 0 ? units : -1 - units;
  size_t offset = 0;
  for (int i = 0; i < rewritten; ++i) {
    const uint32_t length =
        (uint32_t{data[offset]} << 24) | (uint32_t{data[offset + 1]} << 16) |
        (uint32_t{data[offset + 2]} << 8) | data[offset + 3];
    if (memcmp(buf.get() + offset, "\0\0\0\1", 4) != 0)
      abort();
    offset += size_t{length} + 4;
    if (offset > size)
      abort();
  }
  if (memcmp(buf.get() + offset, data + offset, size - offset) != 0)
    abort();
  if (units >= 0 && offset != size)
    abort();
  return 0;
}
