// Fuzz support, header only: reads a fuzz input as a script of numbers
// (zero past its end) and silences the log once per process.
#ifndef RQSE_TESTING_FUZZ_INPUT_H_
#define RQSE_TESTING_FUZZ_INPUT_H_

#include <stddef.h>
#include <stdint.h>

#include "base/rtc_base/logging.h"

namespace webrtc_qos {
namespace fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() << 8 | U8()); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) << 16 | U16(); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The log would cost more than the code under test.
inline void QuietLogsOnce() {
  static const bool quiet = [] {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    return true;
  }();
  (void)quiet;
}

}  // namespace fuzz
}  // namespace webrtc_qos

#endif  // RQSE_TESTING_FUZZ_INPUT_H_
