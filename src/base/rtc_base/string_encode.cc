/*
 * Turns bytes into lowercase hex text. The buffer version does the work and checks the room before
 * it writes; the string versions size a buffer for it and copy out the counted characters.
 */
#include "base/rtc_base/string_encode.h"

#include <vector>

namespace rtc {

size_t hex_encode_with_delimiter(char* buffer,
                                 size_t buflen,
                                 const char* csource,
                                 size_t srclen,
                                 char delimiter) {
  static const char kHex[] = "0123456789abcdef";
  if (buflen == 0)
    return 0;
  // Room for the digits, the delimiters and the terminator.
  const size_t needed = delimiter ? srclen * 3 : srclen * 2 + 1;
  // Three bytes with a delimiter need 9: six digits, two delimiters and the terminator.
  if (buflen < needed)
    return 0;
  const unsigned char* source = reinterpret_cast<const unsigned char*>(csource);
  size_t srcpos = 0;
  size_t bufpos = 0;
  while (srcpos < srclen) {
    unsigned char ch = source[srcpos++];
    buffer[bufpos] = kHex[(ch >> 4) & 0xF];
    buffer[bufpos + 1] = kHex[ch & 0xF];
    bufpos += 2;
    // `srcpos` has already moved past this byte, so the last byte gets no delimiter.
    if (delimiter && srcpos < srclen)
      buffer[bufpos++] = delimiter;
  }
  buffer[bufpos] = '\0';
  return bufpos;
}

std::string hex_encode(const char* source, size_t srclen) {
  // Three characters per byte also covers the terminator of an empty input.
  std::vector<char> buffer(srclen * 3 + 1);
  // Without a delimiter 2n + 1 characters suffice, so this buffer is never refused.
  size_t length = hex_encode_with_delimiter(buffer.data(), buffer.size(),
                                            source, srclen, 0);
  return std::string(buffer.data(), length);
}

std::string hex_encode(const std::string& str) {
  return hex_encode(str.data(), str.size());
}

}  // namespace rtc
