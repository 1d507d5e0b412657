/*
 * Formats printf-style text into a string, first in a 128-character buffer and, when that is too
 * small, once more at the exact length.
 */
#include "marlo/engine/base_types.h"

#include <stdarg.h>
#include <stdio.h>

namespace marlo {

std::string StringFormat(const char* format, ...) {
  std::string result(128, '\0');
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so a second pass needs this copy.
  va_copy(again, args);
  const int n = vsnprintf(result.data(), result.size() + 1, format, args);
  va_end(args);
  if (n <= 0) {
    va_end(again);
    return std::string();
  }
  if (static_cast<size_t>(n) <= result.size()) {
    result.resize(static_cast<size_t>(n));
  } else {
    result.assign(static_cast<size_t>(n), '\0');
    vsnprintf(result.data(), result.size() + 1, format, again);
  }
  va_end(again);
  return result;
}

}  // namespace marlo
