#include "core/duv_log.h"

#include <stdarg.h>
#include <stdio.h>

#include <algorithm>

namespace avbase {
namespace {

// The file sink of duv_log_adapter listens on this channel; channel-0 lines
// of the real-time side reach it too.
constexpr int32_t kFrontEndChannel = 2;

}  // namespace

void LogPrintf(LogLevel level,
               const char* tag,
               const char* file,
               int line,
               const char* format,
               ...) {
  const auto severity = static_cast<rtc::LoggingSeverity>(
      std::clamp(static_cast<int>(level), static_cast<int>(rtc::LS_SENSITIVE),
                 static_cast<int>(rtc::LS_NONE)));
  // The log core would drop the line at the end anyway; testing first keeps
  // a filtered-out call free of formatting.
  if (!rtc::LogMessage::IsLoggable(severity))
    return;

  char buffer[kLogPrintfBufferSize];
  const int written = snprintf(buffer, sizeof(buffer), "[%s]", tag ? tag : "");
  size_t used = written < 0 ? 0 : static_cast<size_t>(written);
  used = std::min(used, sizeof(buffer) - 1);
  buffer[used] = '\0';
  if (format && used < sizeof(buffer) - 1) {
    va_list args;
    va_start(args, format);
    vsnprintf(buffer + used, sizeof(buffer) - used, format, args);
    va_end(args);
  }

  rtc::LogMessage message(file, line, severity, rtc::ERRCTX_NONE, 0,
                          kFrontEndChannel);
  message.stream() << buffer;
}

}  // namespace avbase
