/*
 * Registers itself with the log core for its lifetime and stores the messages it is handed, under
 * a mutex so that logging threads and the test can overlap.
 */
#include "testing/log_recorder.h"

namespace test {

LogRecorder::LogRecorder(rtc::LoggingSeverity min_severity, int32_t channel)
    : rtc::LogSink(channel) {
  rtc::LogMessage::AddLogToStream(this, min_severity);
}

LogRecorder::~LogRecorder() {
  // Runs before the members are destroyed, so the core drops its pointer while they still exist.
  rtc::LogMessage::RemoveLogToStream(this);
}

std::vector<std::string> LogRecorder::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

int LogRecorder::Count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& line : lines_) {
    // A line counts once, however often it contains the text.
    if (line.find(text) != std::string::npos)
      ++n;
  }
  return n;
}

void LogRecorder::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

void LogRecorder::OnLogMessage(const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(message);
}

}  // namespace test
