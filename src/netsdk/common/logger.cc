/*
 * Formats log lines for the SDK and delivers them to one of two places. Print builds prefix and
 * message without holding the lock, then takes the mutex to look at the callback: if one is
 * installed the line goes there or is dropped, otherwise it goes to the RTC log. SetLogParam swaps
 * callback and user data under the same mutex, while the minimum level and the time switch are
 * atomics that can be read without it.
 */
#include "netsdk/common/logger.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string_view>
#include <vector>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"

namespace zephnet {

namespace {

constexpr char kModule[] = "NETSDK";

// Level 0 and levels out of range give an empty name, so their lines begin with "[]".
const char* LevelName(int level) {
  static const char* const kNames[] = {"", "DEBUG", "INFO", "WARN", "ERROR"};
  if (level < 0 || level > kLogError)
    return "";
  return kNames[level];
}

// "%d-%02d-%02d %02d:%02d:%02d.%03d" in local time, from the real-time clock
// (which a test may simulate).
void FormatTime(char* out, size_t size) {
  const int64_t now_us = rtc::TimeUTCMicros();
  const time_t seconds = static_cast<time_t>(now_us / rtc::kNumMicrosecsPerSec);
  struct tm local;
  // If the conversion fails, the zeroed fields print as 1900-01-00 00:00:00 instead of stack
  // garbage.
  if (!localtime_r(&seconds, &local))
    memset(&local, 0, sizeof(local));
  // For 1234000 microseconds the seconds are 1 and this is 1234 % 1000 = 234.
  const int millis = static_cast<int>((now_us / 1000) % 1000);
  snprintf(out, size, "%d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
           local.tm_sec, millis);
}

const char* BaseName(const char* path) {
  if (!path)
    return "";
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

Logger& Logger::Instance() {
  // Never deleted, so code that logs during process exit still finds a live logger.
  static Logger* const logger = new Logger();
  return *logger;
}

bool Logger::IsEnabled(int level) const {
  const int32_t min_level = min_level_.load(std::memory_order_relaxed);
  // -1 needs its own test, because levels from 0 up would otherwise all pass it as a minimum.
  return level < 5 && min_level != -1 && level >= min_level;
}

void Logger::Print(const char* file,
                   int line,
                   const char* function,
                   int level,
                   const char* tag,
                   const char* format,
                   ...) {
  char time_text[64] = "";
  const bool with_time = enable_time_.load(std::memory_order_relaxed);
  // Read once before both passes, so the measured and the written prefix have the same length.
  if (with_time)
    FormatTime(time_text, sizeof(time_text));
  const char* file_name = BaseName(file);
  const char* func = function ? function : "";
  const char* level_name = LevelName(level);
  const bool with_tag = tag && tag[0] != '\0';

  // Two measuring passes, then one zeroed buffer for prefix and message.
  auto write_prefix = [&](char* out, size_t size) {
    if (with_tag && with_time) {
      return snprintf(out, size, "[%s][%s]<%s>[%s][%s->%s:%d] ", time_text,
                      level_name, kModule, tag, file_name, func, line);
    }
    if (with_tag) {
      return snprintf(out, size, "[%s]<%s>[%s][%s->%s:%d] ", level_name,
                      kModule, tag, file_name, func, line);
    }
    if (with_time) {
      return snprintf(out, size, "[%s][%s]<%s>[%s->%s:%d] ", time_text,
                      level_name, kModule, file_name, func, line);
    }
    return snprintf(out, size, "[%s]<%s>[%s->%s:%d] ", level_name, kModule,
                    file_name, func, line);
  };
  const int prefix_len = write_prefix(nullptr, 0);
  va_list args;
  va_start(args, format);
  va_list measure;
  // Measuring uses up an argument list, so it works on a copy and leaves args for the real write.
  va_copy(measure, args);
  const int message_len = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (prefix_len < 0 || message_len < 0) {
    va_end(args);
    return;
  }
  // The extra byte holds the terminator. "[INFO]<NETSDK>[file.cc->Func:42] " is 33 characters and
  // "hello 7" is 7, giving 41.
  std::vector<char> text(static_cast<size_t>(prefix_len) + message_len + 1,
                         '\0');
  // The prefix's terminator lands at index prefix_len, where the message then overwrites it.
  write_prefix(text.data(), prefix_len + 1);
  vsnprintf(text.data() + prefix_len, message_len + 1, format, args);
  va_end(args);

  std::unique_lock<std::mutex> lock(mutex_);
  if (callback_) {
    const int32_t min_level = min_level_.load(std::memory_order_relaxed);
    // Repeats the level test because Print can be called without IsEnabled.
    if (level >= 0 && level <= kLogError && min_level != -1 &&
        level >= min_level) {
      callback_(user_data_, static_cast<uint32_t>(level), text.data(),
                min_level);
    }
    // Also reached by a filtered line: with a callback installed, nothing falls through to the RTC
    // log.
    return;
  }
  lock.unlock();
  // Without the host's callback the lines are the SDK's log lines, never
  // the application's stdout.
  static constexpr rtc::LoggingSeverity kSeverity[] = {
      rtc::LS_SENSITIVE, rtc::LS_DEBUG, rtc::LS_INFO, rtc::LS_WARNING,
      rtc::LS_ERROR};
  std::string_view shown(text.data());
  while (!shown.empty() && shown.back() == '\n')
    shown.remove_suffix(1);  // the log core ends the line itself
  RTC_LOG_V(level >= 0 && level <= kLogError ? kSeverity[level] : rtc::LS_ERROR)
      << shown;
}

void Logger::SetLogParam(void* user_data,
                         LogCallback callback,
                         int32_t min_level,
                         bool enable_time) {
  // A host that hands over a log callback owns where the SDK's lines go:
  // the announcement in the SDK's log is for the case without one, and
  // would be the one line such a host cannot silence.
  if (!callback) {
    char text[256];
    snprintf(text, sizeof(text),
             "<%s> set log param, user data=%p, callback=%p, min level=%d, "
             "enable time=%d",
             kModule, user_data, reinterpret_cast<void*>(callback), min_level,
             enable_time ? 1 : 0);
    RTC_LOG(LS_INFO) << text;
  }
  // Waits for a callback in progress, so once this returns the old callback no longer runs with
  // the old user data. Calling it from inside the callback would deadlock.
  std::lock_guard<std::mutex> lock(mutex_);
  user_data_ = user_data;
  callback_ = callback;
  // An out-of-range value keeps the old minimum: 7 after 3 leaves 3, though callback and time
  // switch still change.
  if (min_level >= -1 && min_level <= kLogError)
    min_level_.store(min_level, std::memory_order_relaxed);
  enable_time_.store(enable_time, std::memory_order_relaxed);
}

}  // namespace zephnet
