#include "codec/h264/encoder/relabel_t0.h"

#include <cstring>

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

bool InsertRefMarkingBit(uint8_t* payload,
                         int32_t* len,
                         int32_t cap,
                         int32_t m,
                         int32_t e,
                         bool cabac) {
  if (!payload || !len || *len < 0 || m < 0 || e <= m ||
      static_cast<int64_t>(e) > static_cast<int64_t>(*len) * 8)
    return false;
  const int32_t last = e / 8;  // the byte that takes the bit pushed out
  if (e % 8 == 0) {
    if (*len >= cap)
      return false;
    std::memmove(payload + last + 1, payload + last,
                 static_cast<size_t>(*len - last));
    payload[last] = cabac ? 0xFF : 0x00;
    ++*len;
  }
  for (int32_t k = last; k > m / 8; --k) {
    payload[k] =
        static_cast<uint8_t>((payload[k] >> 1) | ((payload[k - 1] & 1) << 7));
  }
  // In the first byte the bits from m on move one place; m becomes 0.
  uint8_t& b = payload[m / 8];
  const int32_t pos = m % 8;
  const uint8_t keep = static_cast<uint8_t>(0xFF << (8 - pos));  // above m
  const uint8_t moved = static_cast<uint8_t>((b & ~keep & 0xFF) >> 1);
  b = static_cast<uint8_t>((b & keep) | (moved & ~(0x80 >> pos)));
  return true;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
