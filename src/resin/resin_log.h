// The download manager's own log lines, on standard error:
//   "2026-12-12 17:41:37.123: W/RESIN [file:line] message"
// and through the SDK's log front end with the tag "RESIN" (its log files),
// and to a callback when one is set. Levels 2 to 7 print the letters of
// "VDIWEF"; fatal lines are the front end's errors. Lines below the minimum
// level (5: warnings and worse) cost one comparison and are never formatted.
//
//   RESIN_LOG(kResinWarn, "ready %d", n);
#ifndef RESIN_RESIN_LOG_H_
#define RESIN_RESIN_LOG_H_

#include <cstdint>
#include <functional>

namespace resin {

enum ResinLogLevel : int32_t {
  kResinVerbose = 2,
  kResinDebug = 3,
  kResinInfo = 4,
  kResinWarn = 5,
  kResinError = 6,
  kResinFatal = 7,
};

// Lines below this level are not written. Nothing in the download manager
// changes it.
int32_t GetResinMinLogLevel();

struct LogMessage {
  const char* file;  // the log site's file name, without folders
  int32_t line;
  int32_t level;

  void Print(const char* format, ...) const
      __attribute__((format(printf, 2, 3)));
};

// Receives every line written, on the thread that writes it; null: none.
using ResinLogCallback = std::function<
    void(int32_t level, const char* file, int32_t line, const char* message)>;
void SetResinLogCallback(ResinLogCallback callback);

// "a/b/thread_task_looper.cc" -> "thread_task_looper".
const char* ResinLogFileName(const char* path);

}  // namespace resin

#define RESIN_LOG(level, ...)                                            \
  do {                                                                   \
    if ((level) >= ::resin::GetResinMinLogLevel())                       \
      ::resin::LogMessage{::resin::ResinLogFileName(__FILE__), __LINE__, \
                          (level)}                                       \
          .Print(__VA_ARGS__);                                           \
  } while (0)

// Assertions log and go on.
#define RESIN_ASSERT(condition, text)                            \
  do {                                                           \
    if (!(condition))                                            \
      RESIN_LOG(::resin::kResinWarn, "Assert failed: %s", text); \
  } while (0)

#endif  // RESIN_RESIN_LOG_H_
