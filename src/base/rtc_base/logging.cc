/*
 * Builds log lines in LogMessage objects and delivers them from the destructor. A constructor
 * writes the prefix, the caller streams its text, and the destructor appends the error part and a
 * newline, masks secrets, then offers the line to the console and to each registered sink. The
 * process-wide LogState holds the sinks and the minimum severities. Whatever changes a minimum
 * must end in UpdateMinLogSeverity, because IsLoggable reads only the combined value and the
 * logging macros skip a line when it says no.
 */
#include "base/rtc_base/logging.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iomanip>
#include <utility>
#include <vector>

#include "base/rtc_base/critical_section.h"
#include "base/rtc_base/platform_thread_types.h"
#include "base/rtc_base/secret_redaction.h"
#include "base/rtc_base/time_utils.h"

namespace rtc {
namespace {

struct SinkEntry {
  LogSink* sink;
  int min_severity;
};

// Process-wide state. Never destroyed: lines may be logged during exit, and
// the log core is used from static initialisers of other files.
struct LogState {
  // Held while sinks are called. It has to be recursive, since a sink may log from its callback.
  CriticalSection lock;
  std::vector<SinkEntry> sinks;  // guarded by `lock`
  // Written by the configuring thread, read by every logging thread.
  std::atomic<int> console_min{LS_NONE};
  // The lowest of `console_min` and the sinks' minimums, cached so that IsLoggable needs neither
  // the lock nor a walk over the sinks.
  std::atomic<int> min_wanted{LS_NONE};
  std::atomic<bool> thread_prefix{false};
};

LogState& State() {
  static LogState* state = new LogState();
  return *state;
}

// Indexed by severity, so the order must follow LoggingSeverity.
const char* const kSeverityLabels[] = {"SENSITIVE", "V", "D",   "I",
                                       "W",         "E", "NONE"};

// getpid is a system call here; ask once per process (again after a fork).
pid_t ProcessId() {
  static std::atomic<pid_t> cached{0};
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { cached.store(0); });
    return true;
  }();
  (void)registered;
  // Relaxed order is enough: threads that race here all store the same process id.
  pid_t pid = cached.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = getpid();
    cached.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

const char* BaseName(const char* file) {
  const char* slash = strrchr(file, '/');
  const char* backslash = strrchr(file, '\\');
  // The later separator wins, so "a/b\c" yields "c"; without a separator the whole text is the
  // name.
  const char* last = slash > backslash ? slash : backslash;
  return last ? last + 1 : file;
}

}  // namespace

const char* SeverityLabel(int severity) {
  if (severity < 0 || severity > LS_NONE)
    return "?";
  return kSeverityLabels[severity];
}

LogMessage::LogMessage(const char* file,
                       int line,
                       LoggingSeverity sev,
                       LogErrorContext err_ctx,
                       int err,
                       int32_t channel) {
  Begin(file, line, sev, err_ctx, err, channel);
}

LogMessage::LogMessage(const char* file,
                       int line,
                       LoggingSeverity sev,
                       const std::string& tag,
                       int32_t channel) {
  Begin(file, line, sev, ERRCTX_NONE, 0, channel);
  // Follows Begin, so the tag lands after the severity label and location.
  print_stream_ << tag << ": ";
}

LogMessage::LogMessage(const char* file,
                       int line,
                       LoggingSeverity sev,
                       const std::string& tag,
                       const std::string& label,
                       int32_t channel) {
  Begin(file, line, sev, ERRCTX_NONE, 0, channel);
  if (label.empty())
    print_stream_ << tag << ": ";
  else
    print_stream_ << tag << "_" << label << ": ";
}

// The forwarded line gets no severity label, yet `severity_` still decides who receives it. The
// optional prefix here has the thread id without the process id.
LogMessage::LogMessage(LoggingSeverity sev) : severity_(sev), channel_(0) {
  if (State().thread_prefix.load(std::memory_order_relaxed))
    print_stream_ << "[" << CurrentThreadId() << "] ";
}

void LogMessage::Begin(const char* file,
                       int line,
                       LoggingSeverity sev,
                       LogErrorContext err_ctx,
                       int err,
                       int32_t channel) {
  severity_ = sev;
  channel_ = channel;
  if (State().thread_prefix.load(std::memory_order_relaxed))
    print_stream_ << "[" << ProcessId() << ":" << CurrentThreadId() << "] ";
  print_stream_ << "[" << SeverityLabel(sev) << "] ";
  if (file)
    print_stream_ << "(" << BaseName(file) << ":" << line << "): ";
  if (err_ctx != ERRCTX_NONE) {
    char code[16];
    // The cast prints negative codes as their bit pattern: -1 becomes "ffffffff".
    snprintf(code, sizeof(code), "%08x", static_cast<unsigned>(err));
    // Kept aside because the caller's text is streamed after this returns; the destructor puts it
    // at the end of the line.
    extra_ = std::string("[0x") + code + "]";
    if (err_ctx == ERRCTX_ERRNO) {
      char buf[256];
      // GNU strerror_r may return a static string instead of filling `buf`.
      const char* text = strerror_r(err, buf, sizeof(buf));
      extra_ += " ";
      extra_ += text;
    }
  }
}

LogMessage::~LogMessage() {
  if (!extra_.empty())
    print_stream_ << " : " << extra_;
  // Added before the text is copied out, so console and sinks both get the newline.
  print_stream_ << std::endl;
  std::string text = print_stream_.str();
  // Every sink and the console get the line with its secrets masked: lines
  // name push URLs, and a stream key must not reach a log file.
  if (MayHoldSecret(text))
    text = RedactSecrets(text);

  LogState& state = State();
  if (severity_ >= state.console_min.load(std::memory_order_relaxed))
    OutputToConsole(text);

  // Delivery under the lock means that RemoveLogToStream, called from another thread, returns only
  // after a running callback is done.
  CritScope cs(&state.lock);
  for (const SinkEntry& entry : state.sinks) {
    // Channel 0 reaches sinks of every channel, while a line on channel 2 reaches only sinks built
    // with channel 2.
    if ((channel_ == 0 || channel_ == entry.sink->channel()) &&
        severity_ >= entry.min_severity) {
      entry.sink->OnLogMessage(text);
    }
  }
}

bool LogMessage::IsLoggable(LoggingSeverity sev) {
  // With no sinks and the console at LS_NONE the minimum is 6, so LS_ERROR (5) is refused.
  return sev >= State().min_wanted.load(std::memory_order_relaxed);
}

int LogMessage::GetMinLogSeverity() {
  return State().min_wanted.load(std::memory_order_relaxed);
}

void LogMessage::AddLogToStream(LogSink* stream, LoggingSeverity min_sev) {
  LogState& state = State();
  CritScope cs(&state.lock);
  // Duplicates are not filtered: a sink added twice gets each line twice.
  state.sinks.push_back({stream, min_sev});
  UpdateMinLogSeverity();
}

void LogMessage::RemoveLogToStream(LogSink* stream) {
  LogState& state = State();
  CritScope cs(&state.lock);
  for (auto it = state.sinks.begin(); it != state.sinks.end(); ++it) {
    if (it->sink == stream) {
      // Takes out one registration only, so a sink added twice needs two removals. An unknown sink
      // falls through without effect.
      state.sinks.erase(it);
      break;
    }
  }
  UpdateMinLogSeverity();
}

void LogMessage::SetConsoleSeverity(LoggingSeverity min_sev) {
  LogState& state = State();
  state.console_min.store(min_sev, std::memory_order_relaxed);
  CritScope cs(&state.lock);
  UpdateMinLogSeverity();
}

int LogMessage::GetConsoleSeverity() {
  return State().console_min.load(std::memory_order_relaxed);
}

void LogMessage::SetThreadPrefix(bool on) {
  State().thread_prefix.store(on, std::memory_order_relaxed);
}

// The caller must hold `lock`, as this walks `sinks`. Recomputing from scratch lets the minimum
// rise again after a removal: console 6 with sinks at 3 and 1 gives 1, and 3 once the second sink
// is gone.
void LogMessage::UpdateMinLogSeverity() {
  LogState& state = State();
  int min_sev = state.console_min.load(std::memory_order_relaxed);
  for (const SinkEntry& entry : state.sinks)
    min_sev = std::min(min_sev, entry.min_severity);
  state.min_wanted.store(min_sev, std::memory_order_relaxed);
}

void LogMessage::OutputToConsole(const std::string& text) {
  const int64_t now_us = TimeUTCMicros();
  const time_t seconds = static_cast<time_t>(now_us / 1000000);
  // For 1234567890 microseconds, `seconds` is 1234 and `millis` is 567.
  const int millis = static_cast<int>((now_us % 1000000) / 1000);
  struct tm local;
  localtime_r(&seconds, &local);
  char stamp[120];
  snprintf(stamp, sizeof(stamp), "[%.4d-%.2d-%.2d %.2d:%.2d:%.2d.%.3d]",
           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
           local.tm_min, local.tm_sec, millis);
  // No newline in the format, since the text already ends with one.
  fprintf(stderr, "%s %s", stamp, text.c_str());
  fflush(stderr);
}

}  // namespace rtc
