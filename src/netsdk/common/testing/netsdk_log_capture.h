// Test support, header only: installs a callback on the network SDK logger
// while it lives and keeps the lines; afterwards the logger prints to
// standard output again at its default minimum level.
//
//   zephnet_test::ScopedNetsdkLog log;          // every level
//   ...
//   EXPECT_EQ(1, log.Count("list is empty."));
//
//   zephnet_test::ScopedNetsdkLog quiet(-1);    // silence (stress tests)
#ifndef NETSDK_COMMON_TESTING_NETSDK_LOG_CAPTURE_H_
#define NETSDK_COMMON_TESTING_NETSDK_LOG_CAPTURE_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "netsdk/common/logger.h"

namespace zephnet_test {

class ScopedNetsdkLog {
 public:
  explicit ScopedNetsdkLog(int32_t min_level = zephnet::kLogSensitive,
                           bool enable_time = false) {
    zephnet::Logger::Instance().SetLogParam(this, &ScopedNetsdkLog::OnLine,
                                            min_level, enable_time);
  }
  ~ScopedNetsdkLog() {
    zephnet::Logger::Instance().SetLogParam(nullptr, nullptr,
                                            zephnet::kLogDebug, true);
  }
  ScopedNetsdkLog(const ScopedNetsdkLog&) = delete;
  ScopedNetsdkLog& operator=(const ScopedNetsdkLog&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& line : lines_)
      n += line.find(text) != std::string::npos;
    return n;
  }
  // The first line containing `text`, or "".
  std::string Find(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos)
        return line;
    }
    return "";
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  static void OnLine(void* self,
                     uint32_t level,
                     const char* line,
                     int32_t min_level) {
    auto* log = static_cast<ScopedNetsdkLog*>(self);
    std::lock_guard<std::mutex> lock(log->mutex_);
    log->lines_.push_back(line);
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace zephnet_test

#endif  // NETSDK_COMMON_TESTING_NETSDK_LOG_CAPTURE_H_
