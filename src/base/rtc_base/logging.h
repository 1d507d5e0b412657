// The log core: every line of the real-time side and of the log front end
// passes through here. A line is built in an rtc::LogMessage on the caller's
// stack and emitted when it is destroyed: to standard error when it reaches
// the console minimum, and to every registered sink that accepts it.
//
//   RTC_LOG(LS_INFO) << "started " << count;
//   RTC_LOG_ERRNO(LS_WARNING) << "connect";   // adds errno and its text
#ifndef BASE_RTC_BASE_LOGGING_H_
#define BASE_RTC_BASE_LOGGING_H_

#include <errno.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "base/rtc_base/checks.h"

namespace rtc {

enum LoggingSeverity {
  LS_SENSITIVE = 0,
  LS_VERBOSE = 1,
  LS_DEBUG = 2,
  LS_INFO = 3,
  LS_WARNING = 4,
  LS_ERROR = 5,
  LS_NONE = 6,
  INFO = LS_INFO,
  WARNING = LS_WARNING,
  LERROR = LS_ERROR,
};

// A fixed type: callers may pass contexts this code does not name.
enum LogErrorContext : int {
  ERRCTX_NONE = 0,
  ERRCTX_ERRNO = 1,  // the code is an errno value; its text is added
};

// Label printed for a severity ("SENSITIVE", "V", "D", "I", "W", "E",
// "NONE"); "?" for values outside 0..6.
const char* SeverityLabel(int severity);

// Receives finished lines, newline included. Sinks must remove themselves
// before they are destroyed: the log core holds plain pointers.
class LogSink {
 public:
  explicit LogSink(int32_t channel = 0) : channel_(channel) {}
  virtual ~LogSink() = default;
  virtual void OnLogMessage(const std::string& message) = 0;

  int32_t channel() const { return channel_; }

 private:
  int32_t channel_;
};

class LogMessage {
 public:
  // A null `file` leaves out the location part.
  LogMessage(const char* file,
             int line,
             LoggingSeverity sev,
             LogErrorContext err_ctx = ERRCTX_NONE,
             int err = 0,
             int32_t channel = 0);
  // Writes "<tag>: " after the prefix.
  LogMessage(const char* file,
             int line,
             LoggingSeverity sev,
             const std::string& tag,
             int32_t channel);
  // The tag is "<tag>_<label>", or just the tag when the label is empty.
  LogMessage(const char* file,
             int line,
             LoggingSeverity sev,
             const std::string& tag,
             const std::string& label,
             int32_t channel);
  // No label and no location: forwards another component's log line.
  explicit LogMessage(LoggingSeverity sev);

  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return print_stream_; }

  // Whether any sink or the console would take a line of `sev`. Costs one
  // comparison, so callers test it before building a line.
  static bool IsLoggable(LoggingSeverity sev);
  static int GetMinLogSeverity();

  static void AddLogToStream(LogSink* stream, LoggingSeverity min_sev);
  static void RemoveLogToStream(LogSink* stream);
  static void SetConsoleSeverity(LoggingSeverity min_sev);
  static int GetConsoleSeverity();
  static void SetThreadPrefix(bool on);

 private:
  void Begin(const char* file,
             int line,
             LoggingSeverity sev,
             LogErrorContext err_ctx,
             int err,
             int32_t channel);
  static void UpdateMinLogSeverity();
  static void OutputToConsole(const std::string& text);

  std::ostringstream print_stream_;
  LoggingSeverity severity_;
  int32_t channel_;
  std::string extra_;
};

}  // namespace rtc

#define RTC_LOG_SEVERITY_PRECONDITION(sev)                   \
  !(rtc::LogMessage::IsLoggable(sev)) ? static_cast<void>(0) \
                                      : rtc::LogMessageVoidify()&

#define RTC_LOG_V(sev)               \
  RTC_LOG_SEVERITY_PRECONDITION(sev) \
  rtc::LogMessage(__FILE__, __LINE__, sev).stream()

#define RTC_LOG(sev) RTC_LOG_V(rtc::sev)

#define RTC_LOG_F(sev) RTC_LOG(sev) << __FUNCTION__ << ": "

#define RTC_LOG_E(sev, ctx, err)                                          \
  RTC_LOG_SEVERITY_PRECONDITION(rtc::sev)                                 \
  rtc::LogMessage(__FILE__, __LINE__, rtc::sev, rtc::ERRCTX_##ctx, (err)) \
      .stream()

#define RTC_LOG_ERRNO_EX(sev, err) RTC_LOG_E(sev, ERRNO, err)
#define RTC_LOG_ERRNO(sev) RTC_LOG_ERRNO_EX(sev, errno)
#define RTC_LOG_ERR(sev) RTC_LOG_ERRNO(sev)

#define RTC_LOG_TAG(sev, tag)        \
  RTC_LOG_SEVERITY_PRECONDITION(sev) \
  rtc::LogMessage(nullptr, 0, sev, tag, 0).stream()

#endif  // BASE_RTC_BASE_LOGGING_H_
