#include "resin/resin_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/rtc_base/logging.h"

namespace resin {

namespace {
constexpr int32_t kMinLogLevel = 5;
}  // namespace

int32_t GetResinMinLogLevel() {
  return kMinLogLevel;
}

const char* ResinLogFileName(const char* path) {
  // The names are kept in one table so that the pointers stay valid; there
  // are only as many as there are log sites' files.
  static std::mutex mutex;
  static std::vector<std::pair<const char*, std::string>>* names =
      new std::vector<std::pair<const char*, std::string>>();
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& entry : *names) {
    if (entry.first == path)
      return entry.second.c_str();
  }
  const char* slash = strrchr(path, '/');
  std::string name = slash ? slash + 1 : path;
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0)
    name.resize(dot);
  names->emplace_back(path, std::move(name));
  return names->back().second.c_str();
}

void LogMessage::Print(const char* format, ...) const {
  if (level < GetResinMinLogLevel() || level < kResinVerbose ||
      level > kResinFatal)
    return;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length < 0) {
    va_end(args);
    return;
  }
  std::string message(static_cast<size_t>(length) + 1, '\0');
  vsnprintf(message.data(), message.size(), format, args);
  va_end(args);
  message.resize(static_cast<size_t>(length));

  // A line of the SDK's log (which stamps it), never the application's
  // stderr.
  static constexpr rtc::LoggingSeverity kSeverity[] = {
      rtc::LS_VERBOSE, rtc::LS_DEBUG, rtc::LS_INFO,
      rtc::LS_WARNING, rtc::LS_ERROR, rtc::LS_ERROR};
  RTC_LOG_V(kSeverity[level - kResinVerbose])
      << "VDIWEF"[level - 2] << "/RESIN [" << file << ":" << line << "] "
      << message;
}

}  // namespace resin
