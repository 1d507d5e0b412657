// libFuzzer target for the video jitter estimator: frame delays and sizes a
// peer's timestamps and frames decide (any sign and size), estimates,
// extra delays, resets and clock steps. The estimate must stay a finite
// delay within what the receiver may wait (ten seconds and the extra
// delay), whatever the samples were.
#include <stddef.h>
#include <stdint.h>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "rqse/video_coding/jitter_estimator.h"

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() << 8 | U8()); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) << 16 | U16(); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The longest wait a frame may be given (the frame buffer's render-delay
// limit) plus the largest extra delay the estimator takes.
constexpr int kMostEstimateMs = 10000 + 9999;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    return true;
  }();
  (void)quiet;
  if (size > 16384)
    return 0;
  Reader in(data, size);
  webrtc::SimulatedClock clock(1000000);
  webrtc_qos::VCMJitterEstimator estimator(&clock);
  while (!in.empty()) {
    const uint8_t op = in.U8();
    switch (op % 6) {
      case 0:
      case 1:
      case 2: {
        // Mostly frame-like delays and sizes, now and then anything.
        const int64_t delay = (op & 0x80)
                                  ? static_cast<int32_t>(in.U32())
                                  : static_cast<int16_t>(in.U16()) % 500;
        const uint32_t bytes = (op & 0x40) ? in.U32() : in.U16() * 4u;
        clock.AdvanceTimeMilliseconds(1 + in.U8() % 66);
        estimator.AddFrameSample(delay, bytes);
        break;
      }
      case 3: {
        const int estimate = estimator.JitterEstimate(in.U8() / 64.0);
        RTC_CHECK_GE(estimate, 0);
        RTC_CHECK_LE(estimate, kMostEstimateMs);
        break;
      }
      case 4:
        estimator.SetExtraDelay((op & 0x80) ? static_cast<int32_t>(in.U32())
                                            : in.U16() % 12000);
        break;
      case 5:
        if ((op & 0xF0) == 0xF0)
          estimator.Reset();
        else
          clock.AdvanceTimeMilliseconds(in.U16());
        break;
    }
  }
  return 0;
}
