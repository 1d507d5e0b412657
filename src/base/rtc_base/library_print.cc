/*
 * Formats a printf-style message into a string, then passes it to the sink if one is set, or else
 * to the log as a tagged warning.
 */
#include "base/rtc_base/library_print.h"

#include <stdio.h>

#include <string>
#include <string_view>

#include "base/rtc_base/logging.h"

namespace rtc {

void LibraryPrint::Print(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  VPrint(format, args);
  va_end(args);
}

void LibraryPrint::VPrint(const char* format, va_list args) const {
  va_list copy;
  // Measuring uses up a va_list, so it runs on a copy and args stays fresh for the real
  // formatting.
  va_copy(copy, args);
  const int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0)
    return;
  // The extra byte takes vsnprintf's terminating null; the resize below drops it.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(length));
  if (Sink sink = sink_.load(std::memory_order_acquire)) {
    sink(text.c_str());
    return;
  }
  std::string_view line = text;
  while (!line.empty() && line.back() == '\n')
    line.remove_suffix(1);
  if (!line.empty())
    RTC_LOG(LS_WARNING) << "[" << tag_ << "] " << line;
}

}  // namespace rtc
