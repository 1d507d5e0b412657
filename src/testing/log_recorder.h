// Records the log lines of the real-time log core while it exists, so that
// a test can look for the lines a behaviour must (or must not) write.
//
//   test::LogRecorder log(rtc::LS_WARNING);
//   ...
//   EXPECT_EQ(1, log.Count("msgq_ size seems too large"));
//
// Lines of the push side's log front end travel on their own channel:
//   test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
#ifndef TESTING_LOG_RECORDER_H_
#define TESTING_LOG_RECORDER_H_

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/rtc_base/logging.h"

namespace test {

// The channel of the log front end's lines (DUV_LOG and friends).
inline constexpr int32_t kFrontEndLogChannel = 2;

class LogRecorder : public rtc::LogSink {
 public:
  // Records lines of channel 0 (every component) and of `channel`.
  explicit LogRecorder(rtc::LoggingSeverity min_severity = rtc::LS_VERBOSE,
                       int32_t channel = 0);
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
