/*
 * Checks how milliseconds split into seconds and nanoseconds, then that a sleep takes real time
 * under a simulated clock.
 */
#include "base/system_wrappers/sleep.h"

#include "base/rtc_base/time_utils.h"
#include "gtest/gtest.h"
#include "testing/simulated_clock.h"

namespace webrtc {
namespace {

TEST(SleepTest, IntervalSplitsSecondsAndNanoseconds) {
  timespec t = internal::SleepMsInterval(1500);
  EXPECT_EQ(1, t.tv_sec);
  EXPECT_EQ(500000000, t.tv_nsec);
  // 999 is the largest count that still gives zero whole seconds.
  t = internal::SleepMsInterval(999);
  EXPECT_EQ(0, t.tv_sec);
  EXPECT_EQ(999000000, t.tv_nsec);
  t = internal::SleepMsInterval(0);
  EXPECT_EQ(0, t.tv_sec);
  EXPECT_EQ(0, t.tv_nsec);
}

TEST(SleepTest, SleepsInRealTimeEvenUnderATestClock) {
  rtc::ScopedSimulatedClock clock(1000);
  const int64_t start = rtc::SystemTimeMillis();
  SleepMs(30);
  EXPECT_GE(rtc::SystemTimeMillis() - start, 30);
  // The simulated clock still reads its starting value, so sleeping did not advance it.
  EXPECT_EQ(1000, rtc::TimeMillis());
}

}  // namespace
}  // namespace webrtc
