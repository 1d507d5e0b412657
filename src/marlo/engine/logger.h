// The effects engine's logger: one line per message,
//   "2026-12-12 17:41:37.123: W/MARLO [file.cc:42] text"
// to the console when one is set (never the application's stderr
// otherwise), to a log file and a callback when they are set, and to the
// SDK's log front end (tag "MARLO"), so that the line reaches the SDK's log
// files. Messages below the minimum level (5: warnings and above) are
// dropped before anything is formatted.
//
//   MARLO_LOG(5, "can not open file %s!", path.c_str());
//   MARLO_ASSERT_FAILED("must set file path");   // "Assert failed: %s", 5
//
// Levels: 2 V, 3 D, 4 I, 5 W, 6 E, 7 F. Lines from several threads never mix
// within a line.
#ifndef MARLO_ENGINE_LOGGER_H_
#define MARLO_ENGINE_LOGGER_H_

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <string>

namespace marlo {

class LogMessage {
 public:
  LogMessage(const char* file, int line, int level)
      : file_(file), line_(line), level_(level) {}
  void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  const char* file_;
  int line_;
  int level_;
};

bool IsLogLevelEnabled(int level);

// (level, tag "MARLO", -1, file, line, function "", message).
using LogCallback = std::function<void(int level,
                                       const char* tag,
                                       int unused,
                                       const char* file,
                                       int line,
                                       const char* function,
                                       const char* message)>;

// Hooks; each may be cleared again with an empty value. The caller keeps the
// files open while they are set.
void SetLogCallback(LogCallback callback);
void SetLogFile(FILE* file);
void SetLogConsole(FILE* console);  // null: the SDK's log

// The engine never changes its minimum level; tests lower it to see the
// timing reports. Returns the level before.
int SetMinLogLevelForTesting(int level);

}  // namespace marlo

#define MARLO_LOG(level, ...)                                                 \
  do {                                                                        \
    if (::marlo::IsLogLevelEnabled(level))                                    \
      ::marlo::LogMessage(__FILE_NAME__, __LINE__, level).Print(__VA_ARGS__); \
  } while (0)

#define MARLO_ASSERT_FAILED(text) MARLO_LOG(5, "Assert failed: %s", text)

#endif  // MARLO_ENGINE_LOGGER_H_
