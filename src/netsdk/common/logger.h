// The network SDK's own logger: one process-wide instance that formats every
// line with a fixed prefix (time, level, module "NETSDK", optional tag, file,
// function and line) and hands it to the user's callback, or prints it to
// standard output while no callback is installed.
//
//   ZLOGI_T(trace_id, "stream id=%d", id);   // tagged INFO line
//   ZLOGE("register service is null");        // ERROR line without a tag
//
// The macros test IsEnabled first, so disabled levels cost no formatting.
#ifndef NETSDK_COMMON_LOGGER_H_
#define NETSDK_COMMON_LOGGER_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace zephnet {

enum LogLevel : int {
  kLogSensitive = 0,  // no name in the line; reaches a callback only at min 0
  kLogDebug = 1,
  kLogInfo = 2,
  kLogWarn = 3,
  kLogError = 4,
};

// Receives each finished line (no trailing newline). Called under the
// logger's mutex, so it is never entered twice at once and must not log
// through this logger itself.
using LogCallback = void (*)(void* user_data,
                             uint32_t level,
                             const char* line,
                             int32_t min_level);

class Logger {
 public:
  static Logger& Instance();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // True when `level` is below 5, logging is not off (-1) and `level` is at
  // or above the minimum level.
  bool IsEnabled(int level) const;

  // Builds one line and delivers it. `tag` may be null or empty (no tag).
  void Print(const char* file,
             int line,
             const char* function,
             int level,
             const char* tag,
             const char* format,
             ...) __attribute__((format(printf, 7, 8)));

  // Always announces the new parameters on standard output, then installs
  // them. A minimum level outside -1..4 keeps the previous one; -1 turns
  // logging off. A null callback sends lines to standard output again.
  void SetLogParam(void* user_data,
                   LogCallback callback,
                   int32_t min_level,
                   bool enable_time);

  int32_t min_level() const {
    return min_level_.load(std::memory_order_relaxed);
  }

 private:
  Logger() = default;

  std::mutex mutex_;
  LogCallback callback_ = nullptr;  // guarded by mutex_
  void* user_data_ = nullptr;       // guarded by mutex_
  // Written under mutex_, read without it by IsEnabled and Print.
  std::atomic<int32_t> min_level_{kLogDebug};
  std::atomic<bool> enable_time_{true};
};

}  // namespace zephnet

#define ZLOG_T(level, tag, ...)                                     \
  do {                                                              \
    ::zephnet::Logger& zlog_logger = ::zephnet::Logger::Instance(); \
    if (zlog_logger.IsEnabled(level))                               \
      zlog_logger.Print(__FILE__, __LINE__, __func__, level, tag,   \
                        __VA_ARGS__);                               \
  } while (0)

#define ZLOGD(...) ZLOG_T(::zephnet::kLogDebug, nullptr, __VA_ARGS__)
#define ZLOGI(...) ZLOG_T(::zephnet::kLogInfo, nullptr, __VA_ARGS__)
#define ZLOGW(...) ZLOG_T(::zephnet::kLogWarn, nullptr, __VA_ARGS__)
#define ZLOGE(...) ZLOG_T(::zephnet::kLogError, nullptr, __VA_ARGS__)
#define ZLOGD_T(tag, ...) ZLOG_T(::zephnet::kLogDebug, tag, __VA_ARGS__)
#define ZLOGI_T(tag, ...) ZLOG_T(::zephnet::kLogInfo, tag, __VA_ARGS__)
#define ZLOGW_T(tag, ...) ZLOG_T(::zephnet::kLogWarn, tag, __VA_ARGS__)
#define ZLOGE_T(tag, ...) ZLOG_T(::zephnet::kLogError, tag, __VA_ARGS__)

#endif  // NETSDK_COMMON_LOGGER_H_
