/*
 * Turns printf-style messages into text and hands each one to a single process-wide callback.
 * RTMP_Log does no level check of its own, so a custom callback sees every message and must
 * filter; the default callback filters by the shared level and writes to the SDK log. The hex dump
 * checks that same level first, then sends its lines through RTMP_Log.
 */
#include "output/rtmp/rtmp_log.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "base/rtc_base/logging.h"

namespace avcore {
namespace {

const char* const kLevelNames[] = {"CRIT", "ERROR", "WARNING",
                                   "INFO", "DEBUG", "DEBUG2"};

std::atomic<int> g_log_level{RTMP_LOGERROR};

void DefaultLogCallback(int level, const char* format, va_list args) {
  char text[2048];
  vsnprintf(text, sizeof(text), format, args);
  // Property dumps of unnamed values are noise below the most verbose level.
  if (g_log_level.load(std::memory_order_relaxed) <= RTMP_LOGDEBUG2 &&
      strstr(text, "no-name"))
    return;
  // A higher number means more detail, so with the level at RTMP_LOGERROR (1) a warning (2) is
  // dropped here.
  if (level > g_log_level.load(std::memory_order_relaxed))
    return;
  const char* name = (level >= 0 && level < 6) ? kLevelNames[level] : "ALL";
  // The SDK's log, not the application's stderr.
  const rtc::LoggingSeverity severity =
      level <= RTMP_LOGERROR     ? rtc::LS_ERROR
      : level == RTMP_LOGWARNING ? rtc::LS_WARNING
      : level == RTMP_LOGINFO    ? rtc::LS_INFO
                                 : rtc::LS_VERBOSE;
  RTC_LOG_V(severity) << name << ": " << text;
}

std::atomic<RTMP_LogCallback*> g_log_callback{&DefaultLogCallback};

}  // namespace

void RTMP_SetLogCallback(RTMP_LogCallback* callback) {
  g_log_callback.store(callback ? callback : &DefaultLogCallback,
                       std::memory_order_relaxed);
}

void RTMP_SetLogLevel(int level) {
  g_log_level.store(level, std::memory_order_relaxed);
}

int RTMP_GetLogLevel() {
  return g_log_level.load(std::memory_order_relaxed);
}

void RTMP_Log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  g_log_callback.load(std::memory_order_relaxed)(level, format, args);
  va_end(args);
}

void RTMP_FormatHexLine(const uint8_t* data,
                        size_t count,
                        size_t offset,
                        char* line) {
  static const char kHex[] = "0123456789abcdef";
  memset(line, ' ', 78);
  line[78] = '\0';
  unsigned off = static_cast<unsigned>(offset % 65535);
  line[1] = kHex[(off >> 12) & 0xf];
  line[2] = kHex[(off >> 8) & 0xf];
  line[3] = kHex[(off >> 4) & 0xf];
  line[4] = kHex[off & 0xf];
  line[5] = ':';
  for (size_t i = 0; i < count && i < 16; ++i) {
    // Byte 7 lands at column 29 and byte 8 at column 33, since the second group of eight is
    // shifted by one extra space. Byte 15 ends at column 55, clear of the character column that
    // starts at 59.
    size_t col = 8 + 3 * i + (i >= 8 ? 1 : 0);
    line[col] = kHex[data[i] >> 4];
    line[col + 1] = kHex[data[i] & 0xf];
    line[59 + i] =
        (data[i] >= 0x20 && data[i] < 0x7f) ? static_cast<char>(data[i]) : '.';
  }
}

void RTMP_LogHex(int level, const uint8_t* data, size_t count) {
  if (!data || level > g_log_level.load(std::memory_order_relaxed))
    return;
  char line[79];
  // The count passed on may exceed 16; RTMP_FormatHexLine stops at 16 by itself, and a short last
  // line keeps its padding spaces.
  for (size_t i = 0; i < count; i += 16) {
    RTMP_FormatHexLine(data + i, count - i, i, line);
    RTMP_Log(level, "%s", line);
  }
}

}  // namespace avcore
