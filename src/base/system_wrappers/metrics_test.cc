/*
 * Exercises the factories and recording macros while the store is off; both tests rely on Enable
 * not having been called earlier in the process.
 */
#include "base/system_wrappers/metrics.h"

#include "gtest/gtest.h"

namespace webrtc {
namespace {

TEST(MetricsTest, FactoriesReturnNull) {
  EXPECT_EQ(nullptr,
            metrics::HistogramFactoryGetCounts("WebRTC.Test", 1, 100, 50));
  EXPECT_EQ(nullptr,
            metrics::HistogramFactoryGetEnumeration("WebRTC.Test.Enum", 8));
  metrics::HistogramAdd(nullptr, 5);  // no effect
}

TEST(MetricsTest, RecordingMacrosSkipTheSample) {
  // A null handle is not cached, so each pass asks the factory again and skips the sample.
  for (int i = 0; i < 3; ++i) {
    RTC_HISTOGRAM_COUNTS_1000("WebRTC.Test.Counts", i);
    RTC_HISTOGRAM_COUNTS("WebRTC.Test.Counts2", i, 1, 10000, 50);
    RTC_HISTOGRAM_ENUMERATION("WebRTC.Video.H264.SpsValid", i, 8);
    RTC_HISTOGRAM_BOOLEAN("WebRTC.Test.Bool", i == 1);
    RTC_HISTOGRAM_PERCENTAGE("WebRTC.Test.Percent", i * 10);
  }
  SUCCEED();
}

}  // namespace
}  // namespace webrtc
