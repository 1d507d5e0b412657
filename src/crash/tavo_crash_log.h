// The crash module's own log entry. It writes only to a sink that a host
// installs; inside crash handlers it formats on the stack and takes no lock.
#ifndef CRASH_TAVO_CRASH_LOG_H_
#define CRASH_TAVO_CRASH_LOG_H_

#include <cstdint>

namespace avbase {
namespace crash {

// Receives each message: level, source location ("file.cc:123") and text.
using CrashLogSink = void (*)(void* context,
                              int32_t level,
                              const char* where,
                              const char* message);

class CrashLogger {
 public:
  static CrashLogger& Instance();

  // A null sink turns logging off.
  void SetSink(CrashLogSink sink, void* context);
  void SetMinLevel(int32_t level);
  int32_t min_level() const;

  void Log(int32_t level, const char* where, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

 private:
  CrashLogger() = default;
};

}  // namespace crash
}  // namespace avbase

#define TAVO_CRASH_STR2(x) #x
#define TAVO_CRASH_STR(x) TAVO_CRASH_STR2(x)
#define TAVO_CRASH_WHERE (__FILE_NAME__ ":" TAVO_CRASH_STR(__LINE__))

// CrashLog(level, format, ...): logs with the caller's file and line.
#define CrashLog(level, ...)                                              \
  ::avbase::crash::CrashLogger::Instance().Log((level), TAVO_CRASH_WHERE, \
                                               __VA_ARGS__)

#endif  // CRASH_TAVO_CRASH_LOG_H_
