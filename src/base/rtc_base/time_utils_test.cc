/*
 * Tests the time functions in two settings: with a test clock installed, where results are exact
 * numbers, and without one, where a read is bracketed by reads of the real clock. The installed
 * clock is one pointer shared by all threads, so a test that sets it has to put the old one back,
 * by hand or through the scope of a ScopedSimulatedClock. Two tests assert that they start with
 * none installed. Two others read the time while several threads run and look for a value that
 * goes backwards.
 */
#include "base/rtc_base/time_utils.h"

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/simulated_clock.h"

namespace rtc {
namespace {

// Stands still, so reads made one after another can be compared with constants. It is installed by
// address and must outlive its installation.
class FixedClock : public ClockInterface {
 public:
  explicit FixedClock(int64_t nanos) : nanos_(nanos) {}
  int64_t TimeNanos() const override { return nanos_; }

 private:
  int64_t nanos_;
};

TEST(TimeUtilsTest, TimeDiffIsLaterMinusEarlier) {
  EXPECT_EQ(-2, TimeDiff(5, 7));
  EXPECT_EQ(2, TimeDiff(7, 5));
  EXPECT_EQ(0, TimeDiff(7, 7));
}

TEST(TimeUtilsTest, UnitsTruncateFromNanoseconds) {
  // One nanosecond short of 2 s: rounding to the nearest unit would give 2000 ms, truncation gives
  // 1999.
  FixedClock clock(1999999999);  // 1.999999999 s
  ClockInterface* previous = SetClockForTesting(&clock);
  EXPECT_EQ(1999999999, TimeNanos());
  EXPECT_EQ(1999999, TimeMicros());
  EXPECT_EQ(1999, TimeMillis());
  // The delay is added to the truncated milliseconds: 1999 + 50.
  EXPECT_EQ(2049, TimeAfter(50));
  // An installed clock also replaces the wall clock, so both sources of NowMs agree below.
  EXPECT_EQ(1999999, TimeUTCMicros());
  EXPECT_EQ(1999, NowMs(TimeSource::kMonotonic));
  EXPECT_EQ(1999, NowMs(TimeSource::kWall));
  // Must run before `clock` goes out of scope, or later tests would read through a dangling
  // pointer.
  SetClockForTesting(previous);
}

TEST(TimeUtilsTest, TestClockIsInstalledAndRemoved) {
  ASSERT_EQ(nullptr, GetClockForTesting());
  FixedClock a(1000), b(2000);
  EXPECT_EQ(nullptr, SetClockForTesting(&a));
  EXPECT_EQ(&a, GetClockForTesting());
  // The setter hands back the clock it replaces, which is what lets callers nest and restore.
  EXPECT_EQ(&a, SetClockForTesting(&b));
  EXPECT_EQ(2000, TimeNanos());
  EXPECT_EQ(&b, SetClockForTesting(nullptr));
  EXPECT_EQ(nullptr, GetClockForTesting());
  EXPECT_NE(2000, TimeNanos());
}

TEST(TimeUtilsTest, SystemTimeIgnoresTestClock) {
  const int64_t before = SystemTimeMillis();
  ScopedSimulatedClock clock(/*start_ms=*/5);
  EXPECT_EQ(5, TimeMillis());
  const int64_t during = SystemTimeMillis();
  EXPECT_GE(during, before);
  // A real reading shows that the simulated 5 ms was not used.
  EXPECT_GT(during, 5);
  // Read after `during`, so once cut down to milliseconds it may be equal but not smaller.
  EXPECT_EQ(SystemTimeNanos() / 1000000 >= during, true);
}

TEST(TimeUtilsTest, TimeFollowsSystemClockWithoutTestClock) {
  const int64_t system_before = SystemTimeNanos();
  const int64_t now = TimeNanos();
  const int64_t system_after = SystemTimeNanos();
  EXPECT_LE(system_before, now);
  EXPECT_LE(now, system_after);
}

// The coarse read is the same clock a tick late: never ahead of TimeMicros,
// and behind it by less than a tick (well under 50 ms on any kernel; the
// smallest gap is taken, as a busy machine may preempt between the reads).
TEST(TimeUtilsTest, CoarseMicrosTrailsTimeMicrosByLessThanATick) {
  int64_t least_gap = INT64_MAX;
  for (int i = 0; i < 1000; ++i) {
    // The coarse read comes first: a pause between the two reads then only widens the gap and
    // cannot make `coarse` exceed `fine`.
    const int64_t coarse = CoarseTimeMicros();
    const int64_t fine = TimeMicros();
    ASSERT_LE(coarse, fine);
    least_gap = std::min(least_gap, fine - coarse);
  }
  EXPECT_LT(least_gap, 50000);
}

TEST(TimeUtilsTest, UtcMicrosIsWallClock) {
  struct timeval before, after;
  gettimeofday(&before, nullptr);
  const int64_t utc = TimeUTCMicros();
  gettimeofday(&after, nullptr);
  // The long long factor keeps the product in 64 bits even where tv_sec is narrower.
  EXPECT_LE(before.tv_sec * 1000000ll + before.tv_usec, utc);
  EXPECT_LE(utc, after.tv_sec * 1000000ll + after.tv_usec);
}

// Without a test clock the two sources are different clocks: the wall one
// counts from the Unix epoch, the monotonic one from an arbitrary start.
TEST(TimeUtilsTest, NowMsReadsTheNamedClock) {
  // Cut down to milliseconds like NowMs itself; an untruncated lower bound could lie above the
  // result.
  const int64_t wall_before = TimeUTCMicros() / 1000;
  const int64_t wall = NowMs(TimeSource::kWall);
  const int64_t wall_after = TimeUTCMicros() / 1000;
  EXPECT_LE(wall_before, wall);
  EXPECT_LE(wall, wall_after);

  const int64_t mono_before = SystemTimeMillis();
  const int64_t mono = NowMs(TimeSource::kMonotonic);
  const int64_t mono_after = SystemTimeMillis();
  EXPECT_LE(mono_before, mono);
  EXPECT_LE(mono, mono_after);
}

TEST(TimeUtilsTest, TimeMillisNeverDecreasesOnAnyThread) {
  // Every thread checks its own reads and the latest read any thread made
  // before its own.
  std::atomic<int64_t> latest{TimeMillis()};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      int64_t mine = TimeMillis();
      for (int i = 0; i < 20000; ++i) {
        // Loaded before the clock is read: only a value published before this thread's own read
        // has to be at or below `now`.
        const int64_t seen = latest.load();
        const int64_t now = TimeMillis();
        if (now < mine || now < seen)
          failed = true;
        mine = now;
        int64_t expected = seen;
        // Raises `latest` to `now` unless another thread has stored something later. A failed
        // exchange reloads `expected`, so the loop ends once that value reaches `now`.
        while (expected < now && !latest.compare_exchange_weak(expected, now)) {
        }
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_FALSE(failed);
}

TEST(ScopedSimulatedClockTest, DrivesEveryTimeFunction) {
  ScopedSimulatedClock clock(/*start_ms=*/1000);
  EXPECT_EQ(1000, TimeMillis());
  EXPECT_EQ(1000000, TimeMicros());
  EXPECT_EQ(1000000000, TimeNanos());
  EXPECT_EQ(1000000, TimeUTCMicros());
  EXPECT_EQ(1000000, CoarseTimeMicros());
  clock.AdvanceMs(999);
  EXPECT_EQ(1999, TimeMillis());
  // 1999 ms plus 1500 µs is 2000500 µs: the odd 500 µs are kept and only the millisecond reads
  // drop them.
  clock.AdvanceUs(1500);
  EXPECT_EQ(2000, TimeMillis());
  EXPECT_EQ(2000500, TimeMicros());
  EXPECT_EQ(2000, clock.TimeMs());
  EXPECT_EQ(2000500, clock.TimeUs());
  EXPECT_EQ(2000, clock.clock()->TimeInMilliseconds());
}

TEST(ScopedSimulatedClockTest, NestsAndRestores) {
  ASSERT_EQ(nullptr, GetClockForTesting());
  {
    ScopedSimulatedClock outer(100);
    {
      ScopedSimulatedClock inner(7);
      EXPECT_EQ(7, TimeMillis());
    }
    // The inner clock has to restore the one it replaced, not simply clear the pointer.
    EXPECT_EQ(100, TimeMillis());
  }
  EXPECT_EQ(nullptr, GetClockForTesting());
}

TEST(ScopedSimulatedClockTest, ReadableFromOtherThreads) {
  ScopedSimulatedClock clock(0);
  std::atomic<bool> stop{false};
  std::atomic<bool> went_back{false};
  std::thread reader([&] {
    int64_t last = 0;
    while (!stop) {
      const int64_t now = TimeMicros();
      if (now < last)
        went_back = true;
      last = now;
    }
  });
  for (int i = 0; i < 10000; ++i)
    clock.AdvanceUs(1);
  // Without this the reader would loop forever and join would not return.
  stop = true;
  reader.join();
  EXPECT_FALSE(went_back);
  EXPECT_EQ(10000, TimeMicros());
}

}  // namespace
}  // namespace rtc
