/*
 * Pins the NTP conversions to exact values, then checks that the real and simulated clocks agree
 * with them. Table cases cover rounding, carries and the era wrap. The real clock is first
 * compared with live time, where only bounds and tolerances can hold, and then run under a scoped
 * test clock, where exact results are possible.
 */
#include "base/system_wrappers/clock.h"

#include <sys/time.h>

#include "base/rtc_base/time_utils.h"
#include "gtest/gtest.h"
#include "testing/simulated_clock.h"

namespace webrtc {
namespace {

// One reading and its expected conversions; ntp_fraction counts units of 1/2^32 second, so half a
// second is 2147483648.
struct NtpCase {
  int64_t sec;
  int64_t usec;
  uint32_t ntp_seconds;
  uint32_t ntp_fraction;
  int64_t ntp_ms;
};

TEST(ClockTest, NtpFromTimeVal) {
  const NtpCase kCases[] = {
      {0, 500000, 2208988800u, 2147483648u, 2208988800500},
      {0, 0, 2208988800u, 0u, 2208988800000},
      {1, 250000, 2208988801u, 1073741824u, 2208988801250},
      {0, 999999, 2208988800u, 4294963001u, 2208988801000},
      // Out-of-range microseconds are carried into the seconds.
      {0, 1000000, 2208988801u, 0u, 2208988801000},
      {0, -500000, 2208988799u, 2147483648u, 2208988799500},
      // NTP seconds wrap in February 2036 (the next NTP era).
      {2085978496, 0, 0u, 0u, 0},
  };
  // The last case sums to 2085978496 + 2208988800 = 2^32, so both the seconds and the milliseconds
  // restart at zero.
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.sec << " s " << c.usec << " us");
    timeval tv;
    tv.tv_sec = c.sec;
    tv.tv_usec = c.usec;
    NtpTime ntp = TimeValToNtp(tv);
    EXPECT_EQ(c.ntp_seconds, ntp.seconds());
    EXPECT_EQ(c.ntp_fraction, ntp.fractions());
    EXPECT_EQ(c.ntp_ms, TimeValToNtpMs(tv));
  }
}

TEST(ClockTest, NtpTimeToMs) {
  EXPECT_EQ(1500, NtpTime(1, 0x80000000u).ToMs());
  // The largest fraction rounds up to a whole second.
  EXPECT_EQ(1000, NtpTime(0, 0xFFFFFFFFu).ToMs());
  // One millisecond is about 4294967.3 units, so this value lies just below 2 ms and truncation
  // would give 1.
  EXPECT_EQ(2, NtpTime(0, 4294967u * 2).ToMs());
  EXPECT_FALSE(NtpTime().Valid());
  EXPECT_TRUE(NtpTime(0, 1).Valid());
  // The 64-bit form keeps the seconds in the upper half and the fraction in the lower.
  EXPECT_EQ(0x0000000100000002ull, static_cast<uint64_t>(NtpTime(1, 2)));
}

TEST(ClockTest, MicrosToTimeValFloors) {
  timeval tv = MicrosToTimeVal(-1);
  EXPECT_EQ(-1, tv.tv_sec);
  EXPECT_EQ(999999, tv.tv_usec);
  tv = MicrosToTimeVal(1500000);
  EXPECT_EQ(1, tv.tv_sec);
  EXPECT_EQ(500000, tv.tv_usec);
}

TEST(ClockTest, RealTimeClockIsOneProcessWideObject) {
  Clock* clock = Clock::GetRealTimeClock();
  ASSERT_NE(nullptr, clock);
  EXPECT_EQ(clock, Clock::GetRealTimeClock());
}

TEST(ClockTest, RealTimeClockReadsTheBaseClockFunctions) {
  Clock* clock = Clock::GetRealTimeClock();
  // The order of these reads matters: the clock's reading must fall between the two direct ones.
  const int64_t before_ms = rtc::TimeMillis();
  const int64_t ms = clock->TimeInMilliseconds();
  const int64_t after_us = rtc::TimeMicros();
  EXPECT_LE(before_ms, ms);
  const int64_t clock_us = clock->TimeInMicroseconds();
  EXPECT_LE(clock_us, rtc::TimeMicros());
  // Dividing drops the part below a millisecond, so the extra 1 leaves room for rounding.
  EXPECT_LE(ms, after_us / 1000 + 1);

  // NTP time follows the wall clock.
  timeval now;
  gettimeofday(&now, nullptr);
  NtpTime ntp = clock->CurrentNtpTime();
  // The wall clock is read separately for each value, so the comparison allows two seconds of
  // difference.
  EXPECT_NEAR(static_cast<double>(now.tv_sec + kNtpJan1970),
              static_cast<double>(ntp.seconds()), 2.0);
  EXPECT_NEAR(static_cast<double>(ntp.ToMs()),
              static_cast<double>(clock->CurrentNtpInMilliseconds()), 2000.0);
}

TEST(ClockTest, RealTimeClockHonoursTheTestClock) {
  rtc::ScopedSimulatedClock simulated(/*start_ms=*/500);
  Clock* clock = Clock::GetRealTimeClock();
  EXPECT_EQ(500, clock->TimeInMilliseconds());
  EXPECT_EQ(500000, clock->TimeInMicroseconds());
  NtpTime ntp = clock->CurrentNtpTime();
  // The test clock's 500 ms are taken as Unix time, giving the 1970 offset and half a second.
  EXPECT_EQ(2208988800u, ntp.seconds());
  EXPECT_EQ(2147483648u, ntp.fractions());
  EXPECT_EQ(2208988800500, clock->CurrentNtpInMilliseconds());
  simulated.AdvanceMs(1750);
  // 500 + 1750 = 2250 ms, which moves the NTP time by the same amount to 2208988802.25 s.
  EXPECT_EQ(2250, clock->TimeInMilliseconds());
  EXPECT_EQ(2208988802250, clock->CurrentNtpInMilliseconds());
  EXPECT_EQ(2208988802u, clock->CurrentNtpTime().seconds());
}

TEST(SimulatedClockTest, MovesOnlyWhenAdvanced) {
  // The constructor takes microseconds, so the clock starts at 1 ms.
  SimulatedClock clock(1000);
  EXPECT_EQ(1000, clock.TimeInMicroseconds());
  EXPECT_EQ(1, clock.TimeInMilliseconds());
  clock.AdvanceTimeMilliseconds(5);
  EXPECT_EQ(6000, clock.TimeInMicroseconds());
  clock.AdvanceTimeMicroseconds(500000);
  // 1000 + 5000 + 500000 us make 506 ms, and the nanosecond and NTP readings below follow from the
  // same total.
  EXPECT_EQ(506, clock.TimeInMilliseconds());
  EXPECT_EQ(506000000, clock.TimeNanos());
  EXPECT_EQ(2208988800u, clock.CurrentNtpTime().seconds());
  EXPECT_EQ(2208988800506, clock.CurrentNtpInMilliseconds());
  // The simulated clock does not replace the process clock on its own.
  EXPECT_NE(rtc::TimeMicros(), clock.TimeInMicroseconds());
}

}  // namespace
}  // namespace webrtc
