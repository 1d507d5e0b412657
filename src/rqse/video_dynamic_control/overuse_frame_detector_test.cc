/*
 * Checks how the overuse detector turns frame timings into an encode usage percentage, and how a
 * field trial can replace that figure with a simulated one. Frames are fed as FrameCaptured and
 * FrameSent calls with explicit microsecond times, so the measured results do not depend on the
 * real clock. RecordingMetrics collects what the detector reports, and the tests compare its
 * vectors and the count of pending frames. The trial test instead steps a simulated clock and
 * samples UsagePercent.
 */
#include "rqse/video_dynamic_control/overuse_frame_detector.h"

#include <utility>
#include <vector>

#include "base/system_wrappers/field_trial.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos {
namespace test_overuse_detector {

// Keeps the two values of one report at the same index, in order of arrival, so front() is the
// first report and back() the latest.
class RecordingMetrics : public CpuOveruseMetricsObserver {
 public:
  void OnEncodeMetrics(int encode_ms, const CpuOveruseMetrics& m) override {
    encode_ms_seen.push_back(encode_ms);
    usage.push_back(m.encode_usage_percent);
  }
  std::vector<int> encode_ms_seen;
  std::vector<int> usage;
};

// Installs a trial string for the scope of a test.
class ScopedTrials {
 public:
  explicit ScopedTrials(const char* trials) {
    webrtc::field_trial::InitFieldTrialsFromString(trials);
  }
  // Clears the trials again, so that a later block or test in the same process does not inherit
  // them.
  ~ScopedTrials() { webrtc::field_trial::InitFieldTrialsFromString(nullptr); }
};

// The rate is capped at 30 fps, so 60 gives the same 1000 / 30 = 33 ms as 30 does. At the low end
// the interval stops growing at 142 ms, although the stored rate stays 5 or 0. The allowed sample
// difference is 1.35 intervals in each row, for example 66 * 1.35 = 89.1.
TEST(OveruseFrameDetectorTest, TargetFrameRateBoundsTheFrameInterval) {
  const struct {
    int fps, stored, interval_ms;
    float max_diff_ms;
  } kCases[] = {{60, 30, 33, 44.55f},
                {30, 30, 33, 44.55f},
                {15, 15, 66, 89.1f},
                {5, 5, 142, 191.7f},
                {0, 0, 142, 191.7f}};
  OveruseFrameDetector detector(CpuOveruseOptions(), nullptr, nullptr, nullptr);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fps);
    EXPECT_EQ(c.interval_ms, detector.SetTargetFrameRate(c.fps));
    EXPECT_EQ(c.stored, detector.max_framerate());
    EXPECT_NEAR(c.max_diff_ms, detector.max_sample_diff_ms(), 1e-3);
  }
}

TEST(OveruseFrameDetectorTest, MeasuresUsageAfterEnoughSamples) {
  RecordingMetrics metrics;
  OveruseFrameDetector detector(CpuOveruseOptions(), nullptr, nullptr,
                                &metrics);
  EXPECT_EQ(64, detector.UsagePercent());  // (42 + 85) / 2, rounded
  constexpr int64_t kIntervalUs = 33333;
  int64_t now = 5000000;
  for (int i = 0; i < 1500; ++i, now += kIntervalUs) {
    detector.FrameCaptured({640, 360, static_cast<uint32_t>(now / 1000), i},
                           now);
    detector.FrameSent(i, now + 10000, 10000);
  }
  // Frames are measured once a second old: about 1470 of 1500.
  ASSERT_GT(metrics.usage.size(), 1400u);
  // The first report comes before enough samples are in, so it still carries the starting value.
  EXPECT_EQ(64, metrics.usage.front());
  EXPECT_EQ(10, metrics.encode_ms_seen.back());
  // 10 ms of encoding per 33.3 ms frame interval, once the slow filter has
  // forgotten its start.
  EXPECT_NEAR(30, metrics.usage.back(), 2);
}

TEST(OveruseFrameDetectorTest, UnsentFrameLeavesAfterASecondUncounted) {
  RecordingMetrics metrics;
  OveruseFrameDetector detector(CpuOveruseOptions(), nullptr, nullptr,
                                &metrics);
  detector.FrameCaptured({640, 360, 0, 1}, 1000000);
  detector.FrameCaptured({640, 360, 100, 2}, 1100000);
  // Frame 1 is 999999 us old here, one microsecond short of the limit, so both frames stay.
  detector.FrameSent(2, 1999999, 5000);
  EXPECT_EQ(2u, detector.pending_frames());
  detector.FrameSent(2, 2000000, 5000);  // frame 1 is a second old, unsent
  EXPECT_EQ(1u, detector.pending_frames());
  EXPECT_TRUE(metrics.usage.empty());
  // Frame 2 was captured at 1100000 and is now exactly a second old. It was sent, so it leaves
  // with a report of 5000 us = 5 ms.
  detector.FrameSent(2, 2100000, 5000);
  EXPECT_EQ(0u, detector.pending_frames());
  EXPECT_EQ(std::vector<int>{5}, metrics.encode_ms_seen);
  // A size change starts the measurement over.
  detector.FrameCaptured({640, 360, 0, 3}, 2200000);
  detector.FrameCaptured({320, 180, 0, 4}, 2233000);
  EXPECT_EQ(1u, detector.pending_frames());
}

TEST(OveruseFrameDetectorTest, SimulatedOveruseFromTheFieldTrial) {
  {
    tavo_test::ScopedLogCapture log;
    // The trial has to be in place before the detector is built, since the log is checked right
    // after construction.
    ScopedTrials trials("WebRTC-ForceSimulatedOveruseIntervalMs/5000-3000-0/");
    OveruseFrameDetector detector(CpuOveruseOptions(), nullptr, nullptr,
                                  nullptr);
    EXPECT_TRUE(log.Contains(
        "Invalid (non-positive) normal/overuse/underuse periods: 5000 / 3000 "
        "/ 0"));
    EXPECT_EQ(64, detector.UsagePercent());
  }
  {
    tavo_test::ScopedLogCapture log;
    ScopedTrials trials("WebRTC-ForceSimulatedOveruseIntervalMs/fast/");
    OveruseFrameDetector detector(CpuOveruseOptions(), nullptr, nullptr,
                                  nullptr);
    EXPECT_TRUE(log.Contains("Malformed toggling interval: fast"));
  }
  rtc::ScopedSimulatedClock clock(100000);
  ScopedTrials trials("WebRTC-ForceSimulatedOveruseIntervalMs/2000-1000-1000/");
  OveruseFrameDetector detector(CpuOveruseOptions(), nullptr, nullptr, nullptr);
  // Sampled every 100 ms for 8 s: 2 s measured, 1 s at 250, 1 s at 5.
  std::vector<int> seen;
  for (int i = 0; i <= 80; ++i, clock.AdvanceMs(100))
    seen.push_back(detector.UsagePercent());
  // Runs of equal values; a state changes once its period has passed, so
  // at 100 ms steps each run is one step longer than its period.
  std::vector<std::pair<int, int>> runs;
  for (int v : seen) {
    if (runs.empty() || runs.back().first != v)
      runs.push_back({v, 0});
    ++runs.back().second;
  }
  // resize would pad a shorter list with {0, 0}, so the length is asserted first.
  ASSERT_GE(runs.size(), 5u);
  const std::vector<std::pair<int, int>> expected = {
      {64, 21}, {250, 11}, {5, 11}, {64, 21}, {250, 11}};
  // The five full runs take 21 + 11 + 11 + 21 + 11 = 75 of the 81 samples. The other 6 form a run
  // cut short by the end of the loop, which is dropped here.
  runs.resize(5);
  EXPECT_EQ(expected, runs);
}

}  // namespace test_overuse_detector
}  // namespace webrtc_qos
