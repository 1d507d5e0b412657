#include "rqse/neteq/delay_peak_detector.h"

#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/neteq/delay_auto_adjust.h"
#include "rqse/neteq/tick_timer.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::delay_peak_test {

// The detector measures periods on the tick timer and peak times on the
// clock; both move together here, 10 ms a tick.
class PeakDetectorTest : public ::testing::Test {
 protected:
  void Advance(int ms) {
    clock_.AdvanceMs(ms);
    timer_.Increment(ms / 10);
  }
  std::unique_ptr<DelayPeakDetector> Make(bool optional, bool cap = false) {
    gray_switches.enable_audio_delay_peak_opt = optional;
    gray_switches.enable_audio_delay_peak_max_height_opt = cap;
    auto d = std::make_unique<DelayPeakDetector>(&timer_);
    d->SetPacketAudioLength(20);
    return d;
  }

  testing::ScopedRqseState state_;
  rtc::ScopedSimulatedClock clock_{100000};
  TickTimer timer_;
};

constexpr int kPeak = 20;  // 400 ms of 20 ms packets, well above target 1

TEST_F(PeakDetectorTest, ThreePeaksWithinTenSecondsAreFound) {
  auto d = Make(false);
  EXPECT_FALSE(d->Update(kPeak, 1));  // starts the period only
  Advance(5000);
  EXPECT_FALSE(d->Update(kPeak, 1));  // one record
  Advance(4000);
  EXPECT_TRUE(d->Update(kPeak, 1));
  EXPECT_EQ(5000u, d->MaxPeakPeriodMs());
  EXPECT_EQ(kPeak, d->MaxPeakHeight());
  // Held while the time since the last peak is at most twice the period.
  Advance(10000);
  EXPECT_TRUE(d->Update(1, 1));
  Advance(10);
  EXPECT_FALSE(d->Update(1, 1));
}

TEST_F(PeakDetectorTest, NinthPeakEvictsTheOldest) {
  auto d = Make(false);
  d->Update(kPeak, 1);
  Advance(9000);
  d->Update(kPeak, 1);  // the longest period, recorded first
  for (int i = 0; i < 7; ++i) {
    Advance(1000);
    d->Update(kPeak, 1);
  }
  EXPECT_EQ(9000u, d->MaxPeakPeriodMs());  // 8 records
  Advance(1000);
  d->Update(kPeak, 1);
  EXPECT_EQ(1000u, d->MaxPeakPeriodMs());
}

TEST_F(PeakDetectorTest, LongPeriodsRestartOrReset) {
  struct Row {
    bool optional;
    int gap_ms;
    bool reset;
  };
  const Row kRows[] = {
      {false, 15000, false},
      {false, 20010, true},
      {true, 25000, false},
      {true, 26010, true},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.gap_ms);
    auto d = Make(row.optional);
    d->Update(10, 1);
    Advance(3000);
    d->Update(10, 1);
    ASSERT_GT(d->MaxPeakPeriodMs(), 0u);
    Advance(row.gap_ms);
    d->Update(10, 1);
    // A restart records nothing; a reset empties the history.
    EXPECT_EQ(row.reset ? 0u : 3000u, d->MaxPeakPeriodMs());
    if (!row.reset) {
      Advance(2000);
      d->Update(10, 1);  // measured from the restart, not the last peak
      EXPECT_EQ(3000u, d->MaxPeakPeriodMs());
      Advance(4000);
      d->Update(10, 1);
      EXPECT_EQ(4000u, d->MaxPeakPeriodMs());
    }
  }
}

TEST_F(PeakDetectorTest, OptionalModeMergesPeaksWithinASecond) {
  auto d = Make(true);
  EXPECT_TRUE(d->Update(10, 1));  // a single peak suffices
  EXPECT_EQ(10, d->MaxPeakHeight());
  Advance(500);
  d->Update(12, 1);  // higher: replaces the record, periods summed
  EXPECT_EQ(12, d->MaxPeakHeight());
  EXPECT_EQ(500u, d->MaxPeakPeriodMs());
  Advance(300);
  d->Update(11, 1);  // lower, within the second: ignored
  EXPECT_EQ(12, d->MaxPeakHeight());
  EXPECT_EQ(500u, d->MaxPeakPeriodMs());
  Advance(1000);
  d->Update(11, 1);  // a second apart from the last kept peak: a new record
  EXPECT_EQ(1300u, d->MaxPeakPeriodMs());
  // 240 ms peaks stay in force for the longer effective period.
  EXPECT_EQ(25000, d->MaxEffectivePeriod());
}

TEST_F(PeakDetectorTest, LargePeakIsCappedAfterItsPeriod) {
  auto d = Make(true, true);
  d->Update(10, 1);
  Advance(2000);
  d->Update(45, 1);  // 900 ms
  EXPECT_EQ(45, d->MaxPeakHeight());
  Advance(3990);
  EXPECT_EQ(45, d->MaxPeakHeight());
  Advance(10);  // twice the 2000 ms period has passed
  EXPECT_EQ(30, d->MaxPeakHeight());
}

TEST_F(PeakDetectorTest, NoPacketLengthMeansZeroThreshold) {
  gray_switches.enable_audio_delay_peak_opt = false;
  DelayPeakDetector d(&timer_);
  d.Update(4, 3);  // 4 > 3 + 0 starts a period
  Advance(1000);
  d.Update(4, 3);
  EXPECT_EQ(1000u, d.MaxPeakPeriodMs());
}

class AutoAdjustTest : public PeakDetectorTest {
 protected:
  void Configure(int window_200ms_index) {
    gray_switches.enable_audio_delay_auto_adjust_opt = true;
    gray_switches.audio_delay_commun_mode_auto_adjust_200ms =
        window_200ms_index;
  }
};

TEST_F(AutoAdjustTest, SwitchOffGivesNothing) {
  gray_switches.enable_audio_delay_auto_adjust_opt = false;
  gray_switches.enable_audio_play_fast_accelerate = true;
  DelayAutoAdjust a;
  a.SetPacketAudioLength(20);
  EXPECT_FALSE(a.Update(15 * 256, 15 * 256));
  a.EnableStreamMode(true);
  a.EnableStreamMode(false);
  EXPECT_EQ(0, a.TargetLevel());
  EXPECT_FALSE(a.AllowFastAccelerate());
}

TEST_F(AutoAdjustTest, TwoHundredMsLevel) {
  Configure(1);  // 10 s window
  struct Row {
    int iat_packets;
    int level;
    int floor_q8;
  };
  const Row kRows[] = {{5, 0, 0}, {8, 3, 8 * 256}, {15, 4, 10 * 256}};
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.iat_packets);
    DelayAutoAdjust a;
    a.SetPacketAudioLength(20);
    EXPECT_TRUE(a.Update(row.iat_packets * 256, 0));
    Advance(20);
    a.Update(256, 0);
    EXPECT_EQ(row.floor_q8, a.TargetLevel());
    EXPECT_EQ(row.level, a.LevelId());
  }
  // The floor falls back once the window passes without a new maximum.
  DelayAutoAdjust a;
  a.SetPacketAudioLength(20);
  a.Update(15 * 256, 0);
  for (int t = 0; t < 12000; t += 20) {
    Advance(20);
    a.Update(8 * 256, 0);
  }
  EXPECT_EQ(8 * 256, a.TargetLevel());
}

TEST_F(AutoAdjustTest, NoPacketLengthNoFloor) {
  gray_switches.enable_audio_delay_auto_adjust_opt = true;
  gray_switches.audio_delay_commun_mode_auto_adjust_100ms = 1;
  DelayAutoAdjust a;
  a.Update(3 * 256, 0);
  EXPECT_EQ(0, a.TargetLevel());
  a.SetPacketAudioLength(20);
  a.Update(3 * 256, 0);
  EXPECT_EQ(3 * 256, a.TargetLevel());  // 60 ms: below the 100 ms level
  EXPECT_EQ(1, a.LevelId());
}

TEST_F(AutoAdjustTest, StreamModeUsesTheLatenessSumAndOpensFastAccelerate) {
  Configure(0);
  gray_switches.audio_delay_stream_mode_auto_adjust_800ms = 1;
  gray_switches.enable_audio_play_fast_accelerate = true;
  DelayAutoAdjust a;
  a.SetPacketAudioLength(20);
  EXPECT_FALSE(a.AllowFastAccelerate());  // stream mode never ended
  a.EnableStreamMode(true);
  a.Update(256, 35 * 256);  // 700 ms of lateness, one-packet arrival
  EXPECT_EQ(35 * 256, a.TargetLevel());
  EXPECT_EQ(10, a.LevelId());
  a.EnableStreamMode(false);
  EXPECT_TRUE(a.AllowFastAccelerate());
  Advance(9990);
  EXPECT_TRUE(a.AllowFastAccelerate());
  Advance(10);
  EXPECT_FALSE(a.AllowFastAccelerate());
}

}  // namespace webrtc_qos::delay_peak_test
