#include "crash/tavo_crash_log.h"

#include <stdarg.h>
#include <stdio.h>

#include <atomic>

namespace avbase {
namespace crash {
namespace {

// The sink and its context change together; a handler reading them while a
// host swaps the sink sees either the old pair or the new one.
struct SinkPair {
  CrashLogSink sink;
  void* context;
};
SinkPair g_pairs[2];
std::atomic<int> g_current{-1};
std::atomic<int32_t> g_min_level{0};

}  // namespace

CrashLogger& CrashLogger::Instance() {
  static CrashLogger logger;
  return logger;
}

void CrashLogger::SetSink(CrashLogSink sink, void* context) {
  if (!sink) {
    g_current.store(-1, std::memory_order_release);
    return;
  }
  const int next = g_current.load(std::memory_order_acquire) == 0 ? 1 : 0;
  g_pairs[next] = {sink, context};
  g_current.store(next, std::memory_order_release);
}

void CrashLogger::SetMinLevel(int32_t level) {
  g_min_level.store(level, std::memory_order_relaxed);
}

int32_t CrashLogger::min_level() const {
  return g_min_level.load(std::memory_order_relaxed);
}

void CrashLogger::Log(int32_t level,
                      const char* where,
                      const char* format,
                      ...) {
  const int current = g_current.load(std::memory_order_acquire);
  if (current < 0 || level < g_min_level.load(std::memory_order_relaxed))
    return;
  const SinkPair pair = g_pairs[current];
  char message[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  pair.sink(pair.context, level, where, message);
}

}  // namespace crash
}  // namespace avbase
