/*
 * Computes a 16-bit CRC one byte at a time from a 256-entry table built at compile time.
 */
#include "base/rtc_base/crc.h"

#include <array>

namespace rtc {
namespace {

constexpr std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Eight shifts, lowest bit first, reduce one byte value; for 1 the first shift gives 0xA001
    // and the eighth 0xC0C1.
    for (int bit = 0; bit < 8; ++bit)
      c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
    table[i] = static_cast<uint16_t>(c);
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrc16Table = MakeCrc16Table();
static_assert(kCrc16Table[1] == 0xC0C1);

}  // namespace

uint16_t Crc16Update(uint16_t start, const void* buf, size_t len) {
  const uint8_t* bytes = static_cast<const uint8_t*>(buf);
  uint16_t crc = start;
  for (size_t i = 0; i < len; ++i)
    crc = static_cast<uint16_t>((crc >> 8) ^
                                kCrc16Table[(crc ^ bytes[i]) & 0xFF]);
  return crc;
}

}  // namespace rtc
