#include "base/rtc_base/string_utils.h"

#include <cstdarg>
#include <cstdio>

namespace rtc {

size_t sprintfn(char* buffer, size_t buflen, const char* format, ...) {
  // Writing buffer[buflen - 1] with buflen 0 would write before the buffer.
  if (buflen == 0)
    return 0;
  va_list args;
  va_start(args, format);
  const int len = std::vsnprintf(buffer, buflen, format, args);
  va_end(args);
  if (len < 0 || static_cast<size_t>(len) > buflen - 1) {
    buffer[buflen - 1] = '\0';
    return buflen - 1;
  }
  return static_cast<size_t>(len);
}

}  // namespace rtc
