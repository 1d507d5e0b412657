// Test support, header only: records the log lines written while it lives.
#ifndef BASE_TESTING_LOG_CAPTURE_H_
#define BASE_TESTING_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

#include "base/rtc_base/logging.h"

namespace tavo_test {

class ScopedLogCapture : public rtc::LogSink {
 public:
  ScopedLogCapture() { rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE); }
  ~ScopedLogCapture() override { rtc::LogMessage::RemoveLogToStream(this); }

  // Other threads may log while the test reads: Contains and All take the
  // lock that every added line takes. Read `lines` directly only once the
  // threads that log are quiet.
  void OnLogMessage(const std::string& message) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines.push_back(message);
  }
  bool Contains(const std::string& text) const {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos)
        return true;
    return false;
  }
  std::string All() const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::string all;
    for (const std::string& l : lines)
      all += l;
    return all;
  }

  std::vector<std::string> lines;

 private:
  mutable std::mutex mutex_;
};

}  // namespace tavo_test

#endif  // BASE_TESTING_LOG_CAPTURE_H_
