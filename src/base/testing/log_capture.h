// Test support, header only: records the log lines written while it lives.
#ifndef BASE_TESTING_LOG_CAPTURE_H_
#define BASE_TESTING_LOG_CAPTURE_H_

#include <string>
#include <vector>

#include "base/rtc_base/logging.h"

namespace tavo_test {

class ScopedLogCapture : public rtc::LogSink {
 public:
  ScopedLogCapture() { rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE); }
  ~ScopedLogCapture() override { rtc::LogMessage::RemoveLogToStream(this); }

  void OnLogMessage(const std::string& message) override {
    lines.push_back(message);
  }
  bool Contains(const std::string& text) const {
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos)
        return true;
    return false;
  }
  std::string All() const {
    std::string all;
    for (const std::string& l : lines)
      all += l;
    return all;
  }

  std::vector<std::string> lines;
};

}  // namespace tavo_test

#endif  // BASE_TESTING_LOG_CAPTURE_H_
