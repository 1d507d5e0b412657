/*
 * Connects the log core to the file sinks. The constructor registers the source at a severity
 * derived from its file level; the core then calls OnLogMessage, which prefixes the line with the
 * time and passes it to the sinks in the order they were added. The sink list is guarded by lock_,
 * while the level is atomic and read without it.
 */
#include "core/logger_source.h"

#include <stdio.h>
#include <time.h>

#include <algorithm>

#include "base/rtc_base/time_utils.h"

namespace Banyo {
namespace {

constexpr int64_t kPrefixZoneOffsetSeconds = 8 * 3600;

}  // namespace

rtc::LoggingSeverity SeverityForLevel(int level) {
  switch (level) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
      return static_cast<rtc::LoggingSeverity>(level);
    case 6:
      return rtc::LS_ERROR;
    case 7:
      return rtc::LS_NONE;
    default:
      return rtc::LS_WARNING;
  }
}

std::string FileLinePrefix(int64_t utc_micros) {
  // The shift is added before gmtime_r, so the device's zone never matters: 1500000 µs becomes
  // second 28801 and prints as "08:00:01.500 ".
  const time_t seconds =
      static_cast<time_t>(utc_micros / 1000000 + kPrefixZoneOffsetSeconds);
  const int millis = static_cast<int>((utc_micros / 1000) % 1000);
  struct tm shifted;
  gmtime_r(&seconds, &shifted);
  char text[32];
  const size_t n = strftime(text, sizeof(text), "%H:%M:%S.", &shifted);
  // strftime returns the length without the terminator, so the milliseconds continue right after
  // the dot; the 13 characters fit well within text.
  snprintf(text + n, sizeof(text) - n, "%03d ", millis);
  return text;
}

LoggerSource::LoggerSource(int module, int level)
    : rtc::LogSink(module), level_(level) {
  rtc::LogMessage::SetThreadPrefix(true);
  rtc::LogMessage::AddLogToStream(this, SeverityForLevel(level));
}

LoggerSource::~LoggerSource() {
  // Once removed, the log core (which calls sinks under its lock) can no
  // longer be inside OnLogMessage.
  rtc::LogMessage::RemoveLogToStream(this);
  rtc::CritScope cs(&lock_);
  sinks_.clear();
}

void LoggerSource::SetLevel(int level) {
  // The core takes the severity at registration, so a new level means registering again.
  rtc::LogMessage::RemoveLogToStream(this);
  rtc::LogMessage::AddLogToStream(this, SeverityForLevel(level));
  level_.store(level);
}

void LoggerSource::AddSink(std::shared_ptr<LoggerSinkInterface> sink) {
  if (!sink)
    return;
  rtc::CritScope cs(&lock_);
  // A sink added twice gets each line twice; RemoveSink erases all its entries at once.
  sinks_.push_back(std::move(sink));
}

void LoggerSource::RemoveSink(
    const std::shared_ptr<LoggerSinkInterface>& sink) {
  rtc::CritScope cs(&lock_);
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}

void LoggerSource::OnLogMessage(const std::string& message) {
  // Level 7 silences the source here as well, independently of the severity it registered with.
  if (level_.load() == kLevelNone)
    return;
  const std::string line = FileLinePrefix(rtc::TimeUTCMicros()) + message;
  rtc::CritScope cs(&lock_);
  // An index with the size read anew on each pass, and no iterator that a change to the list could
  // invalidate.
  for (size_t i = 0; i < sinks_.size(); ++i) {
    // Held during the call, so a sink removed meanwhile dies afterwards.
    std::shared_ptr<LoggerSinkInterface> sink = sinks_[i];
    sink->OnMessage(line);
  }
}

}  // namespace Banyo
