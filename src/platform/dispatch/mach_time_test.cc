/*
 * Checks the time calls against the system clocks they read: the 1/1 timebase, ticks that match
 * CLOCK_MONOTONIC and do not go back, and a plausible wall clock.
 */
#include "platform/dispatch/mach_time.h"

#include <time.h>

#include "gtest/gtest.h"

namespace platform {
namespace {

TEST(MachTimeTest, TimebaseIsNanoseconds) {
  // Starts at 0/0 so that the ones must have been written by the call.
  mach_timebase_info_data_t info{0, 0};
  EXPECT_EQ(0, mach_timebase_info(&info));
  EXPECT_EQ(1u, info.numer);
  EXPECT_EQ(1u, info.denom);
  EXPECT_NE(0, mach_timebase_info(nullptr));
}

// Two direct clock readings bracket the call, so no tolerance is needed.
TEST(MachTimeTest, AbsoluteTimeFollowsMonotonicClock) {
  struct timespec before;
  clock_gettime(CLOCK_MONOTONIC, &before);
  uint64_t ticks = mach_absolute_time();
  struct timespec after;
  clock_gettime(CLOCK_MONOTONIC, &after);
  uint64_t lo = before.tv_sec * 1000000000ull + before.tv_nsec;
  uint64_t hi = after.tv_sec * 1000000000ull + after.tv_nsec;
  EXPECT_LE(lo, ticks);
  EXPECT_LE(ticks, hi);
}

TEST(MachTimeTest, AbsoluteTimeNeverDecreases) {
  uint64_t last = mach_absolute_time();
  for (int i = 0; i < 10000; ++i) {
    uint64_t now = mach_absolute_time();
    // Equal values pass, since two readings may fall on the same tick.
    ASSERT_LE(last, now);
    last = now;
  }
}

TEST(MachTimeTest, GetTimeOfDayIsWallClock) {
  struct timeval tv {};
  ASSERT_EQ(0, platform::gettimeofday(&tv));
  // Later than 2020-01-01 and microseconds within range.
  EXPECT_GT(tv.tv_sec, 1577836800);
  EXPECT_GE(tv.tv_usec, 0);
  EXPECT_LT(tv.tv_usec, 1000000);
}

}  // namespace
}  // namespace platform
