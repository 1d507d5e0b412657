// Bounded printf-style formatting into a fixed buffer.
#ifndef BASE_RTC_BASE_STRING_UTILS_H_
#define BASE_RTC_BASE_STRING_UTILS_H_

#include <cstddef>

namespace rtc {

// Formats into `buffer` and always terminates it. Returns the length
// written: the full length when it fits, else buflen - 1 (the text is cut).
// A zero-sized buffer is left alone and gives 0.
size_t sprintfn(char* buffer, size_t buflen, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace rtc

#endif  // BASE_RTC_BASE_STRING_UTILS_H_
