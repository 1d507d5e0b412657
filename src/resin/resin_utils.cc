/*
 * Computes CRC-64 checksums over memory and files, and makes hex digests, random ids and a UTC
 * time text. FileCrc64 feeds a file block by block through Crc64Update, which looks its steps up
 * in tables built once on first use and read-only afterwards. Digests and ids both end in
 * BytesToHex, so they share one upper-case format.
 */
#include "resin/resin_utils.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <mutex>
#include <random>

#include "base/rtc_base/time_utils.h"
#include "core/md5.h"

namespace resin {

namespace {

constexpr uint64_t kCrc64Poly = 0xC96C5795D7870F42ULL;
constexpr size_t kFileBlock = 262144;

struct Crc64Tables {
  uint64_t t[8][256];
};

// t[0] holds the step for one byte; t[k][i] is the same byte i followed by k zero bytes, so each
// table is derived from the one before it. call_once lets several threads make the first call
// together.
const Crc64Tables& Tables() {
  static std::once_flag once;
  static Crc64Tables tables;
  std::call_once(once, [] {
    for (uint32_t i = 0; i < 256; ++i) {
      uint64_t c = i;
      for (int bit = 0; bit < 8; ++bit)
        c = (c & 1) ? (c >> 1) ^ kCrc64Poly : c >> 1;
      tables.t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k) {
      for (int i = 0; i < 256; ++i) {
        const uint64_t prev = tables.t[k - 1][i];
        tables.t[k][i] = (prev >> 8) ^ tables.t[0][prev & 255];
      }
    }
  });
  return tables;
}

}  // namespace

uint64_t Crc64Update(uint64_t crc, const void* data, size_t length) {
  const Crc64Tables& tables = Tables();
  const uint64_t(&t)[8][256] = tables.t;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t c = ~crc;
  // Single bytes until p is 8-byte aligned, then whole words; the last loop takes the 0 to 7 bytes
  // left.
  while (length > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    c = (c >> 8) ^ t[0][(c ^ *p++) & 255];
    --length;
  }
  while (length >= 8) {
    uint64_t word;
    memcpy(&word, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    c ^= word;
    // The lowest byte comes first in memory and has seven more after it in this word, hence t[7];
    // the last byte has none, hence t[0].
    c = t[7][c & 255] ^ t[6][(c >> 8) & 255] ^ t[5][(c >> 16) & 255] ^
        t[4][(c >> 24) & 255] ^ t[3][(c >> 32) & 255] ^ t[2][(c >> 40) & 255] ^
        t[1][(c >> 48) & 255] ^ t[0][c >> 56];
    p += 8;
    length -= 8;
  }
  while (length > 0) {
    c = (c >> 8) ^ t[0][(c ^ *p++) & 255];
    --length;
  }
  return ~c;
}

std::string FileCrc64(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file)
    return "0";
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kFileBlock]);
  uint64_t crc = 0;
  size_t n;
  while ((n = fread(buffer.get(), 1, kFileBlock, file)) > 0)
    crc = Crc64Update(crc, buffer.get(), n);
  fclose(file);
  return std::to_string(crc);
}

std::string BytesToHex(const void* data, size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  const uint8_t* p = static_cast<const uint8_t*>(data);
  std::string hex(length * 2, '0');
  for (size_t i = 0; i < length; ++i) {
    hex[2 * i] = kDigits[p[i] >> 4];
    hex[2 * i + 1] = kDigits[p[i] & 15];
  }
  return hex;
}

std::string Md5Hex(const void* data, size_t length) {
  const std::string digest = avbase::Md5Digest(data, length);
  return BytesToHex(digest.data(), digest.size());
}

std::string UtcTimeStamp() {
  // The division drops the fraction of a second, so the time is cut, not rounded.
  const time_t now = static_cast<time_t>(rtc::TimeUTCMicros() / 1000000);
  tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  snprintf(text, sizeof(text), "%04d_%02d_%02dT%02d_%02d_%02dZ",
           utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
           utc.tm_min, utc.tm_sec);
  return text;
}

std::string RandomHexId() {
  std::random_device device;
  std::mt19937 engine(device());
  // Drawn as int because the standard does not allow 8-bit types for this distribution.
  std::uniform_int_distribution<int> byte(0, 255);
  uint8_t bytes[16];
  for (uint8_t& b : bytes)
    b = static_cast<uint8_t>(byte(engine));
  return BytesToHex(bytes, sizeof(bytes));
}

}  // namespace resin
