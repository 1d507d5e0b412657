#include "plugins/mpf/mpf_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/rtc_base/logging.h"

namespace mpf {
namespace {

constexpr int kLineBytes = 4096;

std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(const std::string&)>& Sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

// Set by the library's static initialisation; lines before it are dropped.
bool g_ready = false;
struct ReadyMarker {
  ReadyMarker() { g_ready = true; }
} g_ready_marker;

}  // namespace

void Log(int level, const char* tag, int line, const char* format, ...) {
  if (level < 1 || !g_ready)
    return;
  std::lock_guard<std::mutex> lock(LogMutex());
  char buffer[kLineBytes];
  int used = snprintf(buffer, sizeof(buffer), "[MPF-%s:%d]", tag, line);
  if (used < 0)
    return;
  if (used > kLineBytes - 1)
    used = kLineBytes - 1;
  va_list args;
  va_start(args, format);
  const int text = vsnprintf(buffer + used, kLineBytes - used, format, args);
  va_end(args);
  if (text > 0)
    used += text;
  // Room for the line end: cut at 4094 bytes when the text filled the buffer.
  if (used > kLineBytes - 2)
    used = kLineBytes - 2;
  buffer[used++] = '\n';
  buffer[used] = '\0';
  if (Sink()) {
    Sink()(std::string(buffer, used));
    return;
  }
  // Into the SDK's log (without the line end, which the log core adds):
  // the application's stdout is its own.
  RTC_LOG(LS_INFO) << std::string_view(buffer, used - 1);
}

void SetLogSinkForTesting(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(LogMutex());
  Sink() = std::move(sink);
}

}  // namespace mpf
