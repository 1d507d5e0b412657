// Hexadecimal text of byte strings.
#ifndef BASE_RTC_BASE_STRING_ENCODE_H_
#define BASE_RTC_BASE_STRING_ENCODE_H_

#include <cstddef>
#include <string>

namespace rtc {

// Two lowercase digits per byte, `delimiter` (when not 0) between bytes, and
// a terminating zero that is not counted. Returns the characters written, or
// 0 when `buflen` cannot hold them and the terminator.
size_t hex_encode_with_delimiter(char* buffer,
                                 size_t buflen,
                                 const char* source,
                                 size_t srclen,
                                 char delimiter);

std::string hex_encode(const char* source, size_t srclen);
std::string hex_encode(const std::string& str);

}  // namespace rtc

#endif  // BASE_RTC_BASE_STRING_ENCODE_H_
