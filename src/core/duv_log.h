// The log front end of the push side: one printf-style call that writes
// "[tag]" and the formatted text as one line of the log core (channel 2, so
// the file sink of duv_log_adapter receives it).
//
//   DUV_LOGI("VideoRender", "size %dx%d", w, h);
//   DUV_LOG_STREAM(rtc::LS_ERROR) << "params null!!!";   // no tag
//
// The macros test the log core's lowest wanted severity first, so a line
// nobody listens to costs one comparison: no formatting, no argument
// evaluation.
#ifndef CORE_DUV_LOG_H_
#define CORE_DUV_LOG_H_

#include <stddef.h>

#include <array>

#include "base/rtc_base/logging.h"

namespace avbase {

// Size of the front end's line buffer, tag and terminating zero included.
inline constexpr size_t kLogPrintfBufferSize = 2048;

// The front end's severities, numbered as the log core's.
enum class LogLevel : int {
  kSensitive = rtc::LS_SENSITIVE,
  kVerbose = rtc::LS_VERBOSE,
  kDebug = rtc::LS_DEBUG,
  kInfo = rtc::LS_INFO,
  kWarning = rtc::LS_WARNING,
  kError = rtc::LS_ERROR,
  kNone = rtc::LS_NONE,
};

// Logs "[tag]" followed by the formatted text at severity `level` (a value
// outside the enumerators is clamped to them). A null tag counts as empty; a
// text longer than the buffer is cut. Never fails and never allocates before
// the log core.
void LogPrintf(LogLevel level,
               const char* tag,
               const char* file,
               int line,
               const char* format,
               ...) __attribute__((format(printf, 5, 6)));

namespace internal {

// The base name of a source path without its extension, at compile time:
// log lines name "native_live_pusher", not a build path.
template <size_t N>
constexpr std::array<char, N> SourceName(const char (&path)[N]) {
  size_t start = 0;
  for (size_t i = 0; i + 1 < N; ++i) {
    if (path[i] == '/' || path[i] == '\\')
      start = i + 1;
  }
  size_t end = N - 1;
  for (size_t i = N - 1; i > start; --i) {
    if (path[i - 1] == '.') {
      end = i - 1;
      break;
    }
  }
  std::array<char, N> out{};
  for (size_t i = start; i < end; ++i)
    out[i - start] = path[i];
  return out;
}

}  // namespace internal
}  // namespace avbase

#define DUV_LOG_FILE                                                        \
  ([]() -> const char* {                                                    \
    static constexpr auto kName = ::avbase::internal::SourceName(__FILE__); \
    return kName.data();                                                    \
  }())

#define DUV_LOG(level, tag, ...)                                  \
  do {                                                            \
    if (::rtc::LogMessage::IsLoggable(                            \
            static_cast<::rtc::LoggingSeverity>(level)))          \
      ::avbase::LogPrintf((level), (tag), DUV_LOG_FILE, __LINE__, \
                          __VA_ARGS__);                           \
  } while (0)

#define DUV_LOGV(tag, ...) \
  DUV_LOG(::avbase::LogLevel::kVerbose, tag, __VA_ARGS__)
#define DUV_LOGD(tag, ...) DUV_LOG(::avbase::LogLevel::kDebug, tag, __VA_ARGS__)
#define DUV_LOGI(tag, ...) DUV_LOG(::avbase::LogLevel::kInfo, tag, __VA_ARGS__)
#define DUV_LOGW(tag, ...) \
  DUV_LOG(::avbase::LogLevel::kWarning, tag, __VA_ARGS__)
#define DUV_LOGE(tag, ...) DUV_LOG(::avbase::LogLevel::kError, tag, __VA_ARGS__)

// A tag-less log-core line (channel 0) that names the source file the same
// way as the front end.
#define DUV_LOG_STREAM(sev)          \
  RTC_LOG_SEVERITY_PRECONDITION(sev) \
  ::rtc::LogMessage(DUV_LOG_FILE, __LINE__, sev).stream()

#endif  // CORE_DUV_LOG_H_
