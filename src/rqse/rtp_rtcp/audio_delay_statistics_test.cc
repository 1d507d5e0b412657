#include "rqse/rtp_rtcp/audio_delay_statistics.h"

#include <array>

#include "gtest/gtest.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos {
namespace {

struct UplinkFigures {
  int32_t max = -2, min = -2, avg = -2;
  uint32_t ssrc = 0;
};

UplinkFigures UplinkOf(const AudioDelayStatistics& stats) {
  UplinkFigures f;
  stats.GetUplinkDelay(&f.max, &f.min, &f.avg, &f.ssrc);
  return f;
}

class AudioDelayStatisticsTest : public ::testing::Test {
 protected:
  // Captures `ts` now and sends it `delay_ms` later, moving the clock.
  void CaptureAndSend(uint32_t ts, int64_t delay_ms, uint32_t ssrc = 7) {
    stats_.RecordCaptureTime(ts, clock_.TimeMs());
    clock_.AdvanceMs(delay_ms);
    stats_.OnPacketSent(ts, clock_.TimeMs(), ssrc);
  }

  rtc::ScopedSimulatedClock clock_{1000};
  AudioDelayStatistics stats_;
};

TEST_F(AudioDelayStatisticsTest, FirstSecondStartsTheTimerAndIsCountedNext) {
  CaptureAndSend(100, 40);  // captured at 1000, sent at 1040
  // A second packet of the same frame finds nothing.
  stats_.OnPacketSent(100, clock_.TimeMs() + 500, 7);
  EXPECT_EQ(-1, UplinkOf(stats_).min);
  clock_.AdvanceMs(500);
  CaptureAndSend(200, 10);
  clock_.AdvanceMs(450);
  CaptureAndSend(300, 30);  // sent at 2030: 990 ms after the first
  EXPECT_EQ(-1, UplinkOf(stats_).min);
  CaptureAndSend(400, 50, 9);  // sent at 2080
  const UplinkFigures f = UplinkOf(stats_);
  EXPECT_EQ(50, f.max);
  EXPECT_EQ(10, f.min);
  EXPECT_EQ((40 + 10 + 30 + 50) / 4, f.avg);
  EXPECT_EQ(9u, f.ssrc);
}

TEST_F(AudioDelayStatisticsTest, OneSecondOfDelays) {
  CaptureAndSend(1, 10);
  clock_.AdvanceMs(500);
  CaptureAndSend(2, 30);
  clock_.AdvanceMs(500);
  CaptureAndSend(3, 50);
  const UplinkFigures f = UplinkOf(stats_);
  EXPECT_EQ(50, f.max);
  EXPECT_EQ(10, f.min);
  EXPECT_EQ(30, f.avg);
  stats_.ResetUplink();
  const UplinkFigures reset = UplinkOf(stats_);
  EXPECT_EQ(0, reset.max);
  EXPECT_EQ(-1, reset.min);
  EXPECT_EQ(0u, reset.ssrc);
}

TEST_F(AudioDelayStatisticsTest, OffsetMovesTheEntryAcrossTheWrap) {
  stats_.RecordCaptureTime(4294967290u, clock_.TimeMs());
  stats_.ApplyTimestampOffset(10, 4294967290u);
  clock_.AdvanceMs(20);
  stats_.OnPacketSent(4294967290u, clock_.TimeMs(), 7);
  EXPECT_EQ(1u, stats_.PendingCaptureCountForTesting());
  stats_.OnPacketSent(4, clock_.TimeMs(), 7);  // starts the timer
  EXPECT_EQ(0u, stats_.PendingCaptureCountForTesting());
  clock_.AdvanceMs(1000);
  CaptureAndSend(5, 40);
  EXPECT_EQ(20, UplinkOf(stats_).min);
}

// Frames captured and never sent (ten minutes of them) hold at most five
// seconds of entries.
TEST_F(AudioDelayStatisticsTest, UnsentCapturesAreBounded) {
  for (uint32_t frame = 0; frame < 10 * 60 * 50; ++frame) {
    stats_.RecordCaptureTime(frame * 960, clock_.TimeMs());
    clock_.AdvanceMs(20);
  }
  EXPECT_LE(stats_.PendingCaptureCountForTesting(), 5000u / 20 + 1);
  // Recent ones still match.
  stats_.OnPacketSent((10 * 60 * 50 - 1) * 960, clock_.TimeMs(), 7);
  EXPECT_LE(stats_.PendingCaptureCountForTesting(), 5000u / 20);
}

TEST_F(AudioDelayStatisticsTest, DownlinkRollsOverPerSecond) {
  auto downlink = [&](uint32_t ssrc) {
    std::array<int32_t, 3> f = {-2, -2, -2};  // max, min, avg
    stats_.GetDownlinkDelay(ssrc, &f[0], &f[1], &f[2]);
    return f;
  };
  stats_.AddDownlinkDelay(100, 1);  // starts the period
  stats_.AddDownlinkDelay(60, 2);
  clock_.AdvanceMs(1000);
  stats_.AddDownlinkDelay(80, 1);  // closes it for both
  EXPECT_EQ((std::array<int32_t, 3>{100, 80, 90}), downlink(1));
  EXPECT_EQ((std::array<int32_t, 3>{60, 60, 60}), downlink(2));
  clock_.AdvanceMs(1000);
  stats_.AddDownlinkDelay(20, 1);
  // SSRC 2 was silent: max 0, min -1, its average kept.
  EXPECT_EQ((std::array<int32_t, 3>{0, -1, 60}), downlink(2));
  EXPECT_EQ((std::array<int32_t, 3>{-2, -2, -2}), downlink(3));

  stats_.RemoveStream(1);
  stats_.RemoveStream(2);
  stats_.AddDownlinkDelay(30, 3);  // a fresh period
  clock_.AdvanceMs(999);
  stats_.AddDownlinkDelay(50, 3);
  EXPECT_EQ((std::array<int32_t, 3>{0, -1, 0}), downlink(3));
  clock_.AdvanceMs(1);
  stats_.AddDownlinkDelay(70, 3);
  EXPECT_EQ((std::array<int32_t, 3>{70, 30, 50}), downlink(3));
}

}  // namespace
}  // namespace webrtc_qos
