// Collects the lines written through the audio processing log sink while it
// lives, for tests that check what a unit logs. One capture at a time.
#ifndef APM_AUDIO_PROCESSING_TESTING_APM_LOG_CAPTURE_H_
#define APM_AUDIO_PROCESSING_TESTING_APM_LOG_CAPTURE_H_

#include <string>
#include <vector>

#include "apm/audio_processing/common/apm_log.h"

namespace webrtc {

class ApmLogCapture {
 public:
  ApmLogCapture() {
    current() = this;
    ApmLog_SetCallback(&Sink);
  }
  ~ApmLogCapture() {
    ApmLog_SetCallback(nullptr);
    current() = nullptr;
  }
  ApmLogCapture(const ApmLogCapture&) = delete;
  ApmLogCapture& operator=(const ApmLogCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  void Clear() { lines_.clear(); }
  // How many lines contain `needle`.
  int Count(const std::string& needle) const {
    int n = 0;
    for (const auto& l : lines_)
      n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  static ApmLogCapture*& current() {
    static ApmLogCapture* capture = nullptr;
    return capture;
  }
  static void Sink(const char* text, int length) {
    if (current() != nullptr)
      current()->lines_.emplace_back(text, length);
  }

  std::vector<std::string> lines_;
};

}  // namespace webrtc

#endif  // APM_AUDIO_PROCESSING_TESTING_APM_LOG_CAPTURE_H_
