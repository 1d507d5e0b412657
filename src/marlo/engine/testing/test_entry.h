// A stand-in engine context for the base's tests: it owns a file utility
// (and no render device), as the engine context does.
#ifndef MARLO_ENGINE_TESTING_TEST_ENTRY_H_
#define MARLO_ENGINE_TESTING_TEST_ENTRY_H_

#include <stdio.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "marlo/engine/common_entry.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/logger.h"

namespace marlo {

class TestEntry : public CommonEntry {
 public:
  explicit TestEntry(
      SharedRef<FileUtil> file_util = SharedRef<FileUtil>(new FileUtil()))
      : file_util_(std::move(file_util)) {
    file_util_->InitWithContext(this);
  }
  SharedRef<FileUtil>& GetFileUtil() override { return file_util_; }
  SharedRef<RHIDevice>& GetDevice() override { return device_; }
  FileUtil* file_util() { return file_util_.get(); }

 private:
  SharedRef<FileUtil> file_util_;
  SharedRef<RHIDevice> device_;
};

// Records the engine's log messages (level and text, through the log
// callback) while alive; the console output goes to a scratch file.
class MarloLogCapture {
 public:
  MarloLogCapture() : console_(tmpfile()) {
    SetLogConsole(console_);
    SetLogCallback([state = state_](int level, const char*, int, const char*,
                                    int, const char*, const char* message) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->messages.emplace_back(level, message);
    });
  }
  ~MarloLogCapture() {
    SetLogCallback(nullptr);
    SetLogConsole(nullptr);
    if (console_)
      fclose(console_);
  }
  std::vector<std::pair<int, std::string>> Messages() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->messages;
  }
  // Messages equal to `text` at `level`.
  int Count(int level, const std::string& text) const {
    int n = 0;
    for (const auto& [l, m] : Messages())
      n += l == level && m == text;
    return n;
  }
  size_t size() const { return Messages().size(); }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> messages;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  FILE* console_;
};

}  // namespace marlo

#endif  // MARLO_ENGINE_TESTING_TEST_ENTRY_H_
