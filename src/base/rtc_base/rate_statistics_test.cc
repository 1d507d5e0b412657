#include "base/rtc_base/rate_statistics.h"

#include <cmath>

#include "base/rtc_base/exp_filter.h"
#include "base/rtc_base/random.h"
#include "base/rtc_base/rate_limiter.h"
#include "base/rtc_base/rate_tracker.h"
#include "base/rtc_base/time_cost_counter.h"
#include "gtest/gtest.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace webrtc {
namespace {

TEST(RateStatisticsTest, NeedsTwoSamplesOrAFullWindow) {
  RateStatistics stats(1000, 8000.0f);
  EXPECT_FALSE(stats.Rate(0));
  stats.Update(1000, 0);
  EXPECT_FALSE(stats.Rate(0));
  EXPECT_FALSE(stats.Rate(500));  // one sample, window not yet full
  stats.Update(1000, 1);
  EXPECT_TRUE(stats.Rate(1));
  // Older than the window's oldest bucket: ignored.
  stats.Update(5000, -1);
  EXPECT_EQ(8000u * 2000 / 2, *stats.Rate(1));
}

TEST(RateStatisticsTest, SteadyRateOverAFullWindow) {
  RateStatistics stats(1000, 8000.0f);
  for (int64_t t = 0; t < 2000; ++t)
    stats.Update(1000, t);  // 1000 bytes per ms
  EXPECT_NEAR(8000000.0, *stats.Rate(1999), 8000.0);
  // Nothing for longer than the window: the rate is gone.
  EXPECT_FALSE(stats.Rate(3100));
}

TEST(RateStatisticsTest, WindowSize) {
  RateStatistics stats(1000, 8000.0f);
  for (int64_t t = 0; t < 1000; ++t)
    stats.Update(t < 500 ? 0 : 100, t);
  EXPECT_FALSE(stats.SetWindowSize(0, 999));
  EXPECT_FALSE(stats.SetWindowSize(1001, 999));
  ASSERT_TRUE(stats.SetWindowSize(500, 999));
  EXPECT_NEAR(800000.0, *stats.Rate(999), 1000.0);
}

TEST(RateLimiterTest, LimitsAndNeverDividesByZero) {
  rtc::ScopedSimulatedClock clock(1000);
  RateLimiter limiter(clock.clock(), 1000);
  limiter.SetMaxRate(100000);  // 100 kbps over 1 s: 12500 bytes
  // Without a current rate every packet passes, however large: the first,
  // and the second (one sample is no rate yet).
  EXPECT_TRUE(limiter.TryUseRate(20000));
  clock.AdvanceMs(1);
  EXPECT_TRUE(limiter.TryUseRate(1000));
  clock.AdvanceMs(1);
  EXPECT_FALSE(limiter.TryUseRate(1000));  // would exceed
  // Once the window has emptied, packets pass again.
  clock.AdvanceMs(1100);
  EXPECT_TRUE(limiter.TryUseRate(1000));
  limiter.SetMaxRate(0xFFFFFFFFu);

  // A refused window leaves the old one in place: no division by zero.
  EXPECT_FALSE(limiter.SetWindowSize(0));
  EXPECT_FALSE(limiter.SetWindowSize(2000));
  clock.AdvanceMs(1);
  EXPECT_TRUE(limiter.TryUseRate(100));
  EXPECT_TRUE(limiter.SetWindowSize(500));
}

class TestRateTracker : public rtc::RateTracker {
 public:
  TestRateTracker() : RateTracker(100, 10) {}
  void Advance(int64_t ms) { now_ += ms; }

 protected:
  int64_t Time() const override { return now_; }

 private:
  int64_t now_ = 1000;
};

TEST(RateTrackerTest, RatesOverIntervals) {
  TestRateTracker tracker;
  EXPECT_EQ(0.0, tracker.ComputeRate());
  tracker.AddSamples(10);
  EXPECT_EQ(0.0, tracker.ComputeRate());  // less than one bucket so far
  tracker.Advance(50);
  EXPECT_EQ(0.0, tracker.ComputeRateForInterval(1000));
  tracker.Advance(50);
  EXPECT_DOUBLE_EQ(100.0, tracker.ComputeRateForInterval(1000));
  EXPECT_DOUBLE_EQ(100.0, tracker.ComputeTotalRate());

  // A full second of 10 samples per 100 ms.
  for (int i = 0; i < 10; ++i) {
    tracker.AddSamples(10);
    tracker.Advance(100);
  }
  EXPECT_DOUBLE_EQ(100.0, tracker.ComputeRateForInterval(1000));
  EXPECT_EQ(110u, tracker.TotalSampleCount());
  // Long silence: the interval rate drops to 0, the total rate decays.
  tracker.Advance(5000);
  tracker.AddSamples(0);
  EXPECT_EQ(0.0, tracker.ComputeRateForInterval(1000));
  EXPECT_NEAR(110.0 * 1000 / 6100, tracker.ComputeTotalRate(), 1e-9);
}

TEST(RateTrackerDeathTest, RefusesEmptyBuckets) {
  EXPECT_DEATH(rtc::RateTracker(0, 10), "bucket_milliseconds > 0");
  EXPECT_DEATH(rtc::RateTracker(100, 0), "bucket_count > 0");
}

TEST(ExpFilterTest, SmoothsAndCaps) {
  rtc::ExpFilter filter(0.9f);
  EXPECT_EQ(rtc::ExpFilter::kValueUndefined, filter.filtered());
  EXPECT_FLOAT_EQ(100.0f, filter.Apply(1.0f, 100.0f));
  EXPECT_FLOAT_EQ(90.0f, filter.Apply(1.0f, 0.0f));  // 10 % of the way
  EXPECT_FLOAT_EQ(0.81f * 90.0f, filter.Apply(2.0f, 0.0f));
  filter.UpdateBase(0.5f);
  EXPECT_FLOAT_EQ(0.5f * 72.9f + 50.0f, filter.Apply(1.0f, 100.0f));
  filter.Reset(0.5f);
  EXPECT_FLOAT_EQ(7.0f, filter.Apply(1.0f, 7.0f));

  rtc::ExpFilter capped(0.5f, 100.0f);
  for (float sample : {50.0f, 500.0f, 1000.0f, 90.0f})
    EXPECT_LE(capped.Apply(1.0f, sample), 100.0f);
}

TEST(RandomTest, StaysInRangeAndIsReproducible) {
  Random a(42), b(42);
  EXPECT_EQ(5u, a.Rand(5, 5));
  b.Rand(5, 5);
  int hist[4] = {};
  for (int i = 0; i < 4000; ++i) {
    uint32_t v = a.Rand(10, 13);
    ASSERT_EQ(v, b.Rand(10, 13));
    ASSERT_GE(v, 10u);
    ASSERT_LE(v, 13u);
    ++hist[v - 10];
  }
  for (int count : hist)
    EXPECT_NEAR(1000, count, 150);
  EXPECT_LE(a.Rand(0, 0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST(TimeCostCounterTest, SummarisesEveryTenSeconds) {
  test::LogRecorder log(rtc::LS_INFO);
  rtc::TimeCostCounter counter;
  counter.SetName("encode");
  counter.AddTimeCost(0, 3);
  counter.AddTimeCost(100, 101);
  counter.AddTimeCost(9998, 10000);
  EXPECT_EQ(1, log.Count("encode du:10000 cnt:3 sum:6 avg:2 max:3 min:1"));
  // A new window starts at the end of the last one.
  counter.AddTimeCost(10000, 10005);
  counter.AddTimeCost(19990, 20000);
  EXPECT_EQ(1, log.Count("encode du:10000 cnt:2 sum:15 avg:7 max:10 min:5"));

  rtc::ScopedSimulatedClock clock(5000);
  rtc::TimeCostCounter scoped_counter;
  scoped_counter.SetName("scoped");
  {
    rtc::ScopedTimeCost cost(&scoped_counter);
    clock.AdvanceMs(10000);
  }
  EXPECT_EQ(1, log.Count("scoped du:10000 cnt:1 sum:10000"));
}

}  // namespace
}  // namespace webrtc
