/*
 * Exercises the statistics calculator by feeding it events through its Add, Note and Record
 * methods, moving time with AdvanceTime, and comparing a report with values worked out by hand.
 * Samples passed to AdvanceTime form the period that rates are measured against, so most tests
 * advance the time before taking a report. Taking a report also clears the counts, so a second one
 * shows what was reset. Other cases run past one minute of audio, where rates restart and the
 * periodic histograms report, or read the diagnostic log line.
 */
#include "rqse/neteq/statistics_calculator.h"

#include <string>

#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/neteq/delay_manager.h"
#include "rqse/neteq/delay_peak_detector.h"
#include "rqse/neteq/tick_timer.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::statistics_calculator_test {

// Q14 writes 1.0 as 16384, so with a period of 16384 the ratio equals n. Anything at or above the
// period saturates: 20000 gives 16384, not 20000. A zero period gives full scale for a nonzero n
// but 0 for n = 0.
TEST(StatisticsCalculatorTest, Q14Ratios) {
  struct Row {
    size_t n;
    uint32_t period;
    uint16_t q14;
  };
  const Row kRows[] = {{0, 16384, 0},
                       {1, 16384, 0},
                       {2, 16384, 2},
                       {8192, 16384, 8192},
                       {16384, 16384, 16384},
                       {20000, 16384, 16384},
                       {5, 0, 16384},  // no output since the last report
                       {0, 0, 0}};
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.n);
    EXPECT_EQ(r.q14, StatisticsCalculator::CalculateQ14Ratio(r.n, r.period));
  }
}

class StatisticsTest : public ::testing::Test {
 protected:
  // The 800 samples at 8000 Hz are the 100 ms of buffer the first report test expects. Each call
  // ends the current reporting period, so a test that needs several fields must read them from one
  // result.
  NetworkStatistics Take(int fs = 8000) {
    NetworkStatistics s;
    calc_.TakeNetworkStatistics(fs, 800, 160, 40, dm_, 160, &s);
    return s;
  }

  testing::ScopedRqseState state_;
  rtc::ScopedSimulatedClock clock_{100000};
  // Declaration order matters here: the detector takes the timer's address and the delay manager
  // takes both addresses, so members are built in this order and destroyed in reverse.
  TickTimer timer_;
  DelayPeakDetector detector_{&timer_};
  DelayManager dm_{50, &detector_, &timer_};
  StatisticsCalculator calc_;
};

TEST_F(StatisticsTest, RecordFromCountersThenReset) {
  calc_.AdvanceTime(8000, 8000);  // a one-second period
  calc_.AddExpandedSpeech(800);
  calc_.AddExpandedNoise(400);
  calc_.CorrectExpandedNoise(-1000);  // would go below 0: stays at 0
  calc_.AddAcceleratedSamples(2000);
  calc_.AddLostSamples(1600);
  calc_.AddDiscardedPackets(5);
  calc_.NoteConsecutiveExpands(7);
  calc_.NoteConsecutiveExpands(3);
  for (int w : {4, 1, 3, 2})
    calc_.AddWaitingTime(w);
  calc_.min_audio_level = 40;
  const NetworkStatistics s = Take();
  EXPECT_EQ(100, s.current_buffer_size_ms);
  EXPECT_EQ(20 * (1024 >> 8), s.preferred_buffer_size_ms);
  // 800 x 16384 / 8000 = 1638.4, cut to 1638. It equals the speech rate because the noise count,
  // 400 - 1000, was held at 0 and did not take samples away from the speech.
  EXPECT_EQ(1638, s.expand_rate);  // 800 of 8000
  EXPECT_EQ(1638, s.speech_expand_rate);
  EXPECT_EQ(4096, s.accelerate_rate);
  EXPECT_EQ(3276, s.packet_loss_rate);
  EXPECT_EQ(1638, s.packet_discard_rate);  // 5 x 160
  // The longer run of 7 stays although 3 was noted after it; the runs are not summed.
  EXPECT_EQ(7, s.cumu_expand);
  // The values were added unsorted, so the median needs ordering: 1, 2, 3, 4 have 2 and 3 in the
  // middle and give 2. The mean, 10 / 4 = 2.5, is also cut to 2.
  EXPECT_EQ(2, s.median_waiting_time_ms);
  EXPECT_EQ(1, s.min_waiting_time_ms);
  EXPECT_EQ(4, s.max_waiting_time_ms);
  EXPECT_EQ(2, s.mean_waiting_time_ms);
  EXPECT_EQ(40, s.min_audio_level);

  // Nothing was added since the first report, so counts read 0, while values that have no
  // meaningful zero read -1.
  const NetworkStatistics next = Take();
  EXPECT_EQ(0, next.expand_rate);
  EXPECT_EQ(0, next.packet_loss_rate);
  EXPECT_EQ(-1, next.median_waiting_time_ms);
  EXPECT_EQ(-1, next.min_audio_level);
  EXPECT_EQ(-1, next.last_mode);
}

TEST_F(StatisticsTest, WaitingTimesKeepTheNewestHundred) {
  // The 101st value pushes out the first, so the minimum becomes 2 while the maximum is the newest
  // value, 101.
  for (int w = 1; w <= 101; ++w)
    calc_.AddWaitingTime(w);
  const NetworkStatistics s = Take();
  EXPECT_EQ(2, s.min_waiting_time_ms);
  EXPECT_EQ(101, s.max_waiting_time_ms);
}

TEST_F(StatisticsTest, StuttersNotExplainedByTimestamps) {
  struct Row {
    uint32_t ts_step;
    int prev_speech_type;
    int32_t count;
    uint64_t total;
  };
  const Row kRows[] = {
      {48 * 480, 1, 0, 0},   // 480 ms of audio: 40 ms left, not a stutter
      {48 * 20, 1, 1, 500},  // 20 ms of audio: the whole gap
      {48 * 20, 2, 0, 0},    // after comfort noise: not measured
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.ts_step);
    StatisticsCalculator::Stutter st;
    st.OnDecodedPacket(1000, 7, 5000, 48000, r.prev_speech_type);
    st.OnDecodedPacket(1500, 8, 5000 + r.ts_step, 48000, 1);
    // Starting values that no row expects, so a Summary that left its outputs unwritten would
    // fail.
    int32_t count = -1;
    uint64_t total = 1;
    st.Summary(&count, &total);
    EXPECT_EQ(r.count, count);
    EXPECT_EQ(r.total, total);
  }
}

TEST_F(StatisticsTest, AdvanceTimeNeedsWholeMilliseconds) {
  // 441 samples at 44100 Hz are exactly 10 ms; 440 are about 9.98 ms and abort. The death check
  // runs in a child process, so this calculator is not changed by it.
  calc_.AdvanceTime(441, 44100);
  EXPECT_DEATH(calc_.AdvanceTime(440, 44100), "is not evenly divisible by");
}

TEST_F(StatisticsTest, RatesRestartAfterAMinute) {
  calc_.AddLostSamples(800);
  calc_.AddDiscardedPackets(3);
  // Without the restart, 800 lost samples in 480080 would still give a rate of 27, so the zeros
  // below are not a rounding effect.
  for (int i = 0; i < 6001; ++i)  // 60.01 s of 10 ms blocks
    calc_.AdvanceTime(80, 8000);
  const NetworkStatistics s = Take();
  EXPECT_EQ(0, s.packet_loss_rate);
  EXPECT_EQ(0, s.packet_discard_rate);
}

TEST_F(StatisticsTest, PeriodicHistogramsAndOutages) {
  EXPECT_EQ("WebRTC.Audio.DelayedPacketOutageEventsPerMinute",
            calc_.delayed_packet_outage_counter().name());
  EXPECT_EQ("WebRTC.Audio.AverageExcessBufferDelayMs",
            calc_.excess_buffer_delay().name());
  EXPECT_STREQ("WebRTC.Audio.DelayedPacketOutageEventMs",
               StatisticsCalculator::kOutageEventHistogram);
  for (int i = 0; i < 3; ++i)
    calc_.RecordOutage(120);
  calc_.AddWaitingTime(30);
  calc_.AddWaitingTime(50);
  // 5999 blocks are 59.99 s, one block short of a report. The next block completes the minute,
  // publishing 3 outages and a mean waiting time of (30 + 50) / 2 = 40.
  for (int i = 0; i < 5999; ++i)
    calc_.AdvanceTime(80, 8000);
  EXPECT_EQ(0, calc_.delayed_packet_outage_counter().reports());
  calc_.AdvanceTime(80, 8000);  // one minute
  EXPECT_EQ(1, calc_.delayed_packet_outage_counter().reports());
  EXPECT_EQ(3, calc_.delayed_packet_outage_counter().last_reported());
  EXPECT_EQ(40, calc_.excess_buffer_delay().last_reported());
}

TEST_F(StatisticsTest, DiagnosticsAveragesAreZeroBeforeAnyReportCounts) {
  gray_switches.enable_audio_25k_3red_nack = false;
  ::test::LogRecorder log;
  calc_.AdvanceTime(80, 8000);
  // 40 expanded samples in a block of 80 are the 50 percent logged as er.
  calc_.AddExpandedSpeech(40);
  Take();
  ASSERT_EQ(1, log.Count("NETEQSTA: er=50"));
  EXPECT_EQ(1, log.Count(", avger=0, tar=0, iatms=0, buf=0, arqlag=40, "
                         "excum=0, loss=0"));
  // An average over zero reports would be a division by zero and print as one of these words.
  EXPECT_EQ(0, log.Count("nan"));
  EXPECT_EQ(0, log.Count("inf"));

  gray_switches.enable_audio_25k_3red_nack = true;
  // Drops the first report's line, so the count below can only match the second one.
  log.Clear();
  calc_.AdvanceTime(80, 8000);
  calc_.AddExpandedSpeech(40);
  Take();
  EXPECT_EQ(1, log.Count(", avger=50, tar="));
}

}  // namespace webrtc_qos::statistics_calculator_test
