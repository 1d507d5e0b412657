// libFuzzer target for the video jitter estimator: frame delays and sizes a
// peer's timestamps and frames decide (any sign and size), estimates,
// extra delays, resets and clock steps. The estimate must stay a finite
// delay within what the receiver may wait (ten seconds and the extra
// delay), whatever the samples were.
#include <stddef.h>
#include <stdint.h>

#include "base/rtc_base/checks.h"
#include "base/system_wrappers/clock.h"
#include "rqse/testing/fuzz_input.h"
#include "rqse/video_coding/jitter_estimator.h"

namespace {

using webrtc_qos::fuzz::FuzzInput;

// The longest wait a frame may be given (the frame buffer's render-delay
// limit) plus the largest extra delay the estimator takes.
constexpr int kMostEstimateMs = 10000 + 9999;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc_qos::fuzz::QuietLogsOnce();
  if (size > 16384)
    return 0;
  FuzzInput in(data, size);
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
