/*
 * Checks interval boundaries, rounding and reset values of the counters with exact numbers. The
 * periodic counters run on a simulated clock that moves only when a test advances it, and a
 * recorder collects each reported value in order. As intervals close inside Add, a test advances
 * the clock and then adds a sample before it looks at the reports.
 */
#include "rqse/video/stats_counter.h"

#include <vector>

#include "gtest/gtest.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_stats_counter {

class MetricRecorder : public StatsCounterObserver {
 public:
  explicit MetricRecorder(std::vector<int32_t>* out) : out_(out) {}
  void OnMetricUpdated(int32_t sample) override { out_->push_back(sample); }

 private:
  // Borrowed: the counter owns the recorder, so the vector is declared before the counter and
  // outlives both.
  std::vector<int32_t>* out_;
};

TEST(StatsCounterTest, MaxCounterReportsWhenTheIntervalHasPassed) {
  rtc::ScopedSimulatedClock clock(0);
  std::vector<int32_t> reported;
  MaxCounter counter(clock.clock(), new MetricRecorder(&reported), 40000);
  for (int32_t s : {5, 9, 7}) {
    counter.Add(s);
    clock.AdvanceMs(13000);
  }
  EXPECT_TRUE(reported.empty());  // at 39000 ms
  clock.AdvanceMs(1000);
  counter.Add(3);  // at 40000: closes the first interval, opens the next
  EXPECT_EQ(std::vector<int32_t>{9}, reported);
  // 3.5 intervals of silence: the next interval starts at 40000 + 3 * 40000,
  // so an Add 0.5 interval later closes nothing more.
  clock.AdvanceMs(140000);
  // At 180000 this closes the interval holding 3. The two silent intervals after it report
  // nothing, because MaxCounter leaves empty ones out.
  counter.Add(4);
  EXPECT_EQ((std::vector<int32_t>{9, 3}), reported);
  clock.AdvanceMs(19999);  // 199999: still inside [160000, 200000)
  counter.Add(1);
  EXPECT_EQ(2u, reported.size());
  clock.AdvanceMs(1);
  counter.Add(1);
  EXPECT_EQ((std::vector<int32_t>{9, 3, 4}), reported);
  // The average is (9 + 3 + 4 + 1) / 3 = 5; the sample just added is in the open interval and not
  // counted.
  EXPECT_EQ("periodic_samples:3, {min:3, avg:5, max:9}",
            counter.GetStats().ToString());
  // The multiplier applies after rounding, hence 50 and not 53, and leaves the sample count alone.
  EXPECT_EQ("periodic_samples:3, {min:30, avg:50, max:90}",
            counter.GetStats().ToStringWithMultiplier(10));
}

TEST(StatsCounterTest, RateCounterRoundsPerSecondAndCountsEmptyIntervals) {
  rtc::ScopedSimulatedClock clock(0);
  std::vector<int32_t> reported;
  RateCounter counter(clock.clock(), new MetricRecorder(&reported), true);
  for (int i = 0; i < 3; ++i)
    counter.Add(100);
  clock.AdvanceMs(2000 * 3);  // one full interval, then two empty ones
  // The 1 triggers the reports but belongs to the fourth interval, so it appears in none of them.
  counter.Add(1);
  EXPECT_EQ((std::vector<int32_t>{150, 0, 0}), reported);
}

TEST(StatsCounterTest, SampleIntervalReadsAndResets) {
  SampleInterval interval;
  for (int32_t s : {4, 10, 7})
    interval.Add(s);
  SampleInterval::Result r = interval.Get();
  EXPECT_EQ(3, r.count);
  EXPECT_EQ(4, r.min);
  EXPECT_EQ(10, r.max);
  EXPECT_EQ(7, r.average);
  interval.Reset();
  r = interval.Get();
  EXPECT_EQ(0, r.count);
  EXPECT_EQ(-1, r.min);
  EXPECT_EQ(-1, r.max);
  EXPECT_EQ(0, r.average);
}

TEST(StatsCounterTest, HistoryLogCompletesEverySixtyFourValues) {
  HistoryIntervalLog log;
  // Starts above all the values so that the minimum can come down to them.
  log.min = 1000;
  log.low_threshold = 1;
  log.high_threshold = 50;
  log.num_extra_thresholds = 1;
  log.extra_thresholds[0] = 40;
  std::vector<int> completed;
  for (int i = 1; i <= 128; ++i) {
    // Every eighth value is 0 or negative and stored as 1.
    const int64_t v = i % 8 == 0 ? -(i % 16) : 40;
    if (log.Add(v))
      completed.push_back(i);
  }
  EXPECT_EQ((std::vector<int>{64, 128}), completed);
  EXPECT_EQ(1, log.min);
  EXPECT_EQ(40, log.max);
  // Slot 7 holds the 72nd value by now, -8 stored as 1, which replaced the 8th.
  EXPECT_EQ(1, log.window[7]);
  EXPECT_EQ(16, log.low_count);
  EXPECT_EQ(0, log.high_count);
  // Thresholds are inclusive: the 112 values of 40 reach 40, and the other 16 are stored as 1.
  EXPECT_EQ(112, log.extra_counts[0]);
  // The last window holds 56 values of 40 and 8 of 1: 2248 / 64 truncates to 35.
  EXPECT_EQ((56 * 40 + 8) / 64, log.average);
}

}  // namespace webrtc_qos::test_stats_counter
