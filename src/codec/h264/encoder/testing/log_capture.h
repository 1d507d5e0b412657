// A trace object whose lines the test reads back, prefix stripped.
#ifndef CODEC_H264_ENCODER_TESTING_LOG_CAPTURE_H_
#define CODEC_H264_ENCODER_TESTING_LOG_CAPTURE_H_

#include <string>
#include <vector>

#include "codec/h264/encoder/wels_log.h"

namespace h264_testing {

// Makes itself the callback context of its own trace object, so that what is logged through log()
// is passed to Sink, which appends it to lines_ for the test to query or clear. The context is
// this object's address, so the object must stay in place while anything logs through it.
class LogCapture {
 public:
  LogCapture() : trace_(this) {
    trace_.SetTraceLevel(WelsEnc::WELS_LOG_DETAIL);
    trace_.SetTraceCallback(&LogCapture::Sink);
    trace_.SetTraceCallbackContext(this);
  }
  const WelsCommon::SLogContext* log() { return trace_.LogContext(); }

  // "Warning:text" for every line so far.
  const std::vector<std::string>& lines() const { return lines_; }
  bool Has(const std::string& line) const {
    for (const std::string& l : lines_) {
      if (l == line)
        return true;
    }
    return false;
  }
  std::string All() const {
    std::string all;
    for (const std::string& l : lines_)
      all += l + "\n";
    return all;
  }
  void Clear() { lines_.clear(); }

 private:
  static void Sink(void* context, int, const char* message) {
    auto* self = static_cast<LogCapture*>(context);
    std::string line(message);
    // Only the text up to the first ", " goes: "x, Warning:a, b" is kept as "Warning:a, b". A
    // message without that separator is kept whole.
    const size_t at = line.find(", ");
    self->lines_.push_back(at == std::string::npos ? line
                                                   : line.substr(at + 2));
  }

  WelsCommon::CWelsTrace trace_;
  std::vector<std::string> lines_;
};

}  // namespace h264_testing

#endif  // CODEC_H264_ENCODER_TESTING_LOG_CAPTURE_H_
