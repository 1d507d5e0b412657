// The log core sink of the log files: puts the wall-clock prefix in front of
// each line and hands it to its own sinks (the log file serializer).
#ifndef CORE_LOGGER_SOURCE_H_
#define CORE_LOGGER_SOURCE_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/rtc_base/critical_section.h"
#include "base/rtc_base/logging.h"

namespace Banyo {

// File levels: 0 DUMP, 1 VERBOSE, 2 DEBUG, 3 INFO, 4 WARNING, 5 ERROR,
// 6 FATAL, 7 NONE (file output off).
inline constexpr int kLevelNone = 7;

// The log-core severity a source of `level` registers with: levels 0..5 map
// to themselves, 6 to 5 (errors still reach the file), 7 to 6, and anything
// else to 4.
rtc::LoggingSeverity SeverityForLevel(int level);

// "HH:MM:SS.mmm " of UTC+8, whatever the device's time zone: the layout the
// log readers expect.
std::string FileLinePrefix(int64_t utc_micros);

class LoggerSinkInterface {
 public:
  virtual ~LoggerSinkInterface() = default;
  // A complete, prefixed line, newline included.
  virtual void OnMessage(const std::string& line) = 0;
};

class LoggerSource : public rtc::LogSink {
 public:
  // Registers with the log core on channel `module` and turns on the core's
  // process and thread prefix.
  LoggerSource(int module, int level);
  ~LoggerSource() override;
  LoggerSource(const LoggerSource&) = delete;
  LoggerSource& operator=(const LoggerSource&) = delete;

  void SetLevel(int level);
  int level() const { return level_.load(); }
  void AddSink(std::shared_ptr<LoggerSinkInterface> sink);
  void RemoveSink(const std::shared_ptr<LoggerSinkInterface>& sink);

  // rtc::LogSink. Called by the log core under its lock.
  void OnLogMessage(const std::string& message) override;

 private:
  std::atomic<int> level_;
  rtc::CriticalSection lock_;
  std::vector<std::shared_ptr<LoggerSinkInterface>> sinks_;  // guarded by lock_
};

}  // namespace Banyo

#endif  // CORE_LOGGER_SOURCE_H_
