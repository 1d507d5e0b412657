#include "device/audio/audio_device_anomaly_detector.h"

#include <vector>

#include "device/audio/testing/event_recorder.h"
#include "gtest/gtest.h"
#include "testing/log_recorder.h"

namespace webrtc {
namespace {

// Feeds the detector one synthetic 5-second report at a time.
class AnomalyDetectorTest : public ::testing::Test {
 protected:
  AnomalyDetectorTest() {
    detector_.Connect(&slot_);
    detector_.SetRecordingState(true);
    detector_.SetPlayoutState(true);
  }
  ~AnomalyDetectorTest() override { detector_.Disconnect(&slot_); }

  // One report: `rec_blocks` new record callbacks with `level` peak measured
  // at `rec_rate`; playout the same with `play_blocks`.
  void Report(int rec_blocks,
              int16_t level,
              float rec_rate = 48000,
              int play_blocks = 500,
              float play_rate = 48000,
              size_t play_channels = 1) {
    BufferStats current = last_;
    current.rec_callbacks += rec_blocks;
    current.play_callbacks += play_blocks;
    current.max_rec_level = level;
    detector_.OnStates(current, last_, 48000, 48000, 1, rec_rate, play_rate,
                       play_channels);
    last_ = current;
  }
  // Record codes raised by the reports so far, by report number (1-based).
  std::vector<int> RunRecordReports(int count,
                                    int rec_blocks,
                                    int16_t level,
                                    float rate = 48000) {
    std::vector<int> when;
    for (int i = 1; i <= count; ++i) {
      const size_t before = slot_.record().size();
      Report(rec_blocks, level, rate);
      if (slot_.record().size() > before)
        when.push_back(i);
    }
    return when;
  }

  AudioDeviceAnomalyDetector detector_;
  test::EventRecorder slot_;
  BufferStats last_;
};

TEST_F(AnomalyDetectorTest, RecordAnomaliesByKind) {
  struct Case {
    const char* name;
    int blocks;
    int16_t level;
    float rate;
    std::vector<int> reports;  // reports that raise the code
    int code;
  };
  const Case kCases[] = {
      // Baseline at ~5 s, first anomaly at ~15 s, then every 10 s.
      {"silence", 500, 0, 48000, {3, 5, 7}, kRecordSilence},
      {"low level", 500, 29, 48000, {3, 5, 7}, kRecordLowLevel},
      {"level at bound", 500, 30, 48000, {}, -1},
      {"no data", 0, 0, 0, {3, 5, 7}, kRecordNoData},
      {"rate off 43000", 500, 1000, 43000, {3, 5, 7}, kRecordRateOff},
      {"rate ok 44000", 500, 1000, 44000, {}, -1},
      {"silence and rate", 500, 0, 43000, {3, 5, 7}, kRecordSilenceAndRateOff},
      {"low and rate", 500, 10, 43000, {3, 5, 7}, kRecordLowLevelAndRateOff},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    detector_.SetRecordingState(false);
    detector_.SetRecordingState(true);
    slot_.Clear();
    EXPECT_EQ(c.reports, RunRecordReports(7, c.blocks, c.level, c.rate));
    for (int code : slot_.record())
      EXPECT_EQ(c.code, code);
  }
}

TEST_F(AnomalyDetectorTest, NormalPeriodEndsARunOfSilence) {
  // Silent, normal, silent: never two bad reports in a row, so no anomaly.
  Report(500, 100);  // baseline
  for (int i = 0; i < 3; ++i) {
    Report(500, 0);
    Report(500, 1000);
  }
  EXPECT_TRUE(slot_.record().empty());
}

TEST_F(AnomalyDetectorTest, VirtualRecorderNeverRaises) {
  detector_.EnableRecordDetection(false);
  EXPECT_TRUE(RunRecordReports(7, 0, 0).empty());
}

TEST_F(AnomalyDetectorTest, InactiveDirectionNeverRaises) {
  detector_.SetRecordingState(false);
  EXPECT_TRUE(RunRecordReports(7, 500, 0).empty());
}

TEST_F(AnomalyDetectorTest, PlayoutAnomalies) {
  for (int i = 0; i < 3; ++i)
    Report(500, 1000, 48000, 0);
  Report(500, 1000, 48000, 500);
  for (int i = 0; i < 3; ++i)
    Report(500, 1000, 48000, 500, 40000);
  EXPECT_EQ((std::vector<int>{kPlayoutNoData, kPlayoutRateOff}),
            slot_.playout());
}

TEST_F(AnomalyDetectorTest, PlayoutFormatChangeClearsCounters) {
  Report(500, 1000, 48000, 0);
  Report(500, 1000, 48000, 0);  // first bad report
  ::test::LogRecorder log(rtc::LS_INFO);
  Report(500, 1000, 48000, 0, 48000, 2);  // new baseline instead of a second
  EXPECT_EQ(1, log.Count("new play_sample_rate: 48000 , play_channels: 2"));
  EXPECT_TRUE(slot_.playout().empty());
  Report(500, 1000, 48000, 0, 48000, 2);
  Report(500, 1000, 48000, 0, 48000, 2);
  EXPECT_EQ(std::vector<int>{kPlayoutNoData}, slot_.playout());
}

TEST_F(AnomalyDetectorTest, ThresholdsAreConfigurable) {
  AudioDeviceAnomalyThreshold threshold;
  threshold.record_silence_limit = 5;
  detector_.Configure(threshold);
  // A trigger leaves the next report evaluating at once: one bad report
  // each is enough now.
  EXPECT_EQ((std::vector<int>{2, 3, 4, 5, 6}), RunRecordReports(6, 500, 0));
}

}  // namespace
}  // namespace webrtc
