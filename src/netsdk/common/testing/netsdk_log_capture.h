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
#include <memory>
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
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lines;
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    int n = 0;
    for (const std::string& line : state_->lines)
      n += line.find(text) != std::string::npos;
    return n;
  }
  // The first line containing `text`, or "".
  std::string Find(const std::string& text) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (const std::string& line : state_->lines) {
      if (line.find(text) != std::string::npos)
        return line;
    }
    return "";
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->lines.clear();
  }

 private:
  static void OnLine(void* self,
                     uint32_t level,
                     const char* line,
                     int32_t min_level) {
    auto* log = static_cast<ScopedNetsdkLog*>(self);
    std::lock_guard<std::mutex> lock(log->state_->mutex);
    log->state_->lines.push_back(line);
  }

  // On the heap: the logger calls OnLine under its own lock, and a
  // thread-sanitizer build keeps the lock order of every mutex it never saw
  // destroyed (std::mutex's destructor tells it nothing). On the stack, this
  // mutex would take the address, and so the lock order, of a mutex from an
  // earlier test's frame; freed heap memory is forgotten.
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::unique_ptr<State> state_ = std::make_unique<State>();
};

}  // namespace zephnet_test

#endif  // NETSDK_COMMON_TESTING_NETSDK_LOG_CAPTURE_H_
