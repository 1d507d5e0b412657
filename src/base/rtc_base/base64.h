// Base64 decoding as used for H.264 parameter sets carried as text. Only the
// strict option set is used; the looser flags are kept for the same calls.
#ifndef BASE_RTC_BASE_BASE64_H_
#define BASE_RTC_BASE_BASE64_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rtc {

class Base64 {
 public:
  enum DecodeOption {
    DO_PARSE_STRICT = 1,  // any character outside the alphabet stops
    DO_PARSE_WHITE = 2,   // white space is skipped
    DO_PARSE_ANY = 3,     // any unknown character is skipped
    DO_PARSE_MASK = 3,
    DO_PAD_YES = 4,  // a short last group must be padded
    DO_PAD_ANY = 8,  // padding is optional
    DO_PAD_NO = 12,  // padding is refused
    DO_PAD_MASK = 12,
    DO_TERM_BUFFER = 16,  // decoding must reach the end of the text
    DO_TERM_CHAR = 32,    // stopping at an unknown character is fine
    DO_TERM_ANY = 48,
    DO_TERM_MASK = 48,
    DO_STRICT = DO_PARSE_STRICT | DO_PAD_YES | DO_TERM_BUFFER,  // 21
  };
  using DecodeFlags = int;

  static std::string Encode(const uint8_t* data, size_t len);

  // Clears `result` and decodes into it; on failure it holds the bytes
  // decoded so far. `data_used` (may be null) receives the characters read.
  static bool DecodeFromArray(const char* data,
                              size_t len,
                              DecodeFlags flags,
                              std::vector<uint8_t>* result,
                              size_t* data_used);
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_BASE64_H_
