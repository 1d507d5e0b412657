// Records the log lines of the real-time log core while it exists, so that
// a test can look for the lines a behaviour must (or must not) write.
//
//   test::LogRecorder log(rtc::LS_WARNING);
//   ...
//   EXPECT_EQ(1, log.Count("msgq_ size seems too large"));
#ifndef TESTING_LOG_RECORDER_H_
#define TESTING_LOG_RECORDER_H_

#include <mutex>
#include <string>
#include <vector>

#include "base/rtc_base/logging.h"

namespace test {

class LogRecorder : public rtc::LogSink {
 public:
  explicit LogRecorder(rtc::LoggingSeverity min_severity = rtc::LS_VERBOSE);
  ~LogRecorder() override;

  // Lines so far, newline included.
  std::vector<std::string> Lines() const;
  // Lines that contain `text`.
  int Count(const std::string& text) const;
  void Clear();

 private:
  void OnLogMessage(const std::string& message) override;

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace test

#endif  // TESTING_LOG_RECORDER_H_
