/*
 * Drives the scaler's two checks by hand and compares the adaptation requests that come out. All
 * tests but the last pass a null queue, so a decision can only come from an explicit CheckQP or
 * CheckBandwidth call. RecordingAdaptation turns each request into a number, which lets a test
 * compare a whole sequence at once. The last test uses a real task queue and follows the periodic
 * tasks through their log lines.
 */
#include "rqse/video_dynamic_control/quality_scaler.h"

#include <future>
#include <vector>

#include "base/rtc_base/task_queue.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/video_dynamic_control/adaptation_observer_interface.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos {
namespace test_quality_scaler {

// Records each request as +reason (up) or -(reason + 1) (down).
class RecordingAdaptation : public AdaptationObserverInterface {
 public:
  void AdaptUp(int reason) override { calls.push_back(reason); }
  // The extra 1 keeps a step down for reason 0 apart from a step up for reason 0.
  void AdaptDown(int reason) override { calls.push_back(-(reason + 1)); }
  std::vector<int> calls;
};
constexpr int kUpQp = 0, kDownQp = -1, kUpBw = 2, kDownBw = -3;

TEST(QualityScalerTest, AverageQpAgainstTheH264Thresholds) {
  struct Case {
    int qp;
    std::vector<int> expected;
  };
  // The thresholds lean different ways: 24 already goes up, while 37 does not yet go down.
  const Case kCases[] = {{24, {kUpQp}}, {25, {}}, {37, {}}, {38, {kDownQp}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.qp);
    RecordingAdaptation obs;
    QualityScaler scaler(&obs, /*codec=*/2, nullptr);
    scaler.ReportFPS(10);  // m = 30
    // One sample short of min(3 * 10, 30) = 30, so the first check has to stay silent.
    for (int i = 0; i < 29; ++i)
      scaler.ReportQP(c.qp);
    scaler.CheckQP();
    EXPECT_TRUE(obs.calls.empty());
    scaler.ReportQP(c.qp);
    scaler.CheckQP();
    EXPECT_EQ(c.expected, obs.calls);
  }
}

TEST(QualityScalerTest, FramesNeededFollowTheFrameRate) {
  const struct {
    int fps;
    int frames;
  } kCases[] = {{0, 5}, {1, 5}, {2, 6}, {5, 15}, {10, 30}, {60, 30}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fps);
    RecordingAdaptation obs;
    QualityScaler scaler(&obs, 2, nullptr);
    scaler.ReportFPS(c.fps);
    // QP 50 is well above the high threshold, so the number of samples alone decides when the
    // request comes.
    for (int i = 0; i < c.frames - 1; ++i)
      scaler.ReportQP(50);
    scaler.CheckQP();
    EXPECT_TRUE(obs.calls.empty());
    scaler.ReportQP(50);
    scaler.CheckQP();
    EXPECT_EQ(std::vector<int>{kDownQp}, obs.calls);
  }
}

TEST(QualityScalerTest, DropsForceDownAndTheCheckSlowsAfterwards) {
  RecordingAdaptation obs;
  QualityScaler scaler(&obs, 2, nullptr);
  scaler.ReportFPS(30);
  EXPECT_EQ(2000, scaler.GetSamplingPeriodMs());
  // 12 drops among 60 samples: a drop average of exactly 20 wins over a
  // QP that alone would adapt up.
  for (int i = 0; i < 60; ++i) {
    if (i % 5 == 0)
      scaler.ReportDroppedFrame();
    else
      scaler.ReportQP(10);
  }
  scaler.CheckQP();
  EXPECT_EQ(std::vector<int>{kDownQp}, obs.calls);
  EXPECT_EQ(5000, scaler.GetSamplingPeriodMs());
  // The averages were emptied: the next decision needs 30 new samples.
  for (int i = 0; i < 29; ++i)
    scaler.ReportQP(10);
  scaler.CheckQP();
  EXPECT_EQ(1u, obs.calls.size());
  scaler.ReportQP(10);
  scaler.CheckQP();
  EXPECT_EQ((std::vector<int>{kDownQp, kUpQp}), obs.calls);
}

TEST(QualityScalerTest, BandwidthCheckNeedsALastBitrate) {
  testing::ScopedRqseState state;
  gray_switches.adapt_resolution_framerate = true;
  rtc::ScopedSimulatedClock clock(10000);
  RecordingAdaptation obs;
  QualityScaler scaler(&obs, 2, nullptr);
  scaler.ReportFPS(1);
  // Five samples are enough at 1 fps. This scaler is never told an encoded bitrate, so only the
  // comparison of the two bitrates can decide.
  for (int i = 0; i < 5; ++i)
    scaler.ReportQP(30);
  scaler.SetCurrentBitrate(500000);
  scaler.CheckBandwidth();  // last bitrate 0: no up, it becomes 500000
  EXPECT_TRUE(obs.calls.empty());
  for (int i = 0; i < 5; ++i)
    scaler.ReportQP(30);
  scaler.CheckBandwidth();
  EXPECT_EQ(std::vector<int>{kUpBw}, obs.calls);

  // Overshoot: 8 Mbit/s encoded against 1 Mbit/s, QP rising.
  gray_switches.adapt_resolution_framerate = true;
  QualityScaler over(&obs, 2, nullptr);
  obs.calls.clear();
  over.ReportFPS(1);
  over.SetCurrentBitrate(1000000);
  // After both loops the last five QPs are all 40, while the last fifteen mix ten 20s with five
  // 40s, so the short average lies above the long one. The overall average is (15 * 20 + 5 * 40) /
  // 20 = 25, under 32, which leaves the ratio of encoded to target bitrate to trigger the step
  // down.
  for (int i = 0; i < 15; ++i)
    over.ReportQP(20);
  for (int i = 0; i < 5; ++i) {
    over.ReportQP(40);
    // The check runs 1000 ms after the first report, when the one-second window holds four of the
    // five: 4 * 2000000 bits give the 8 Mbit/s.
    over.ReportEncodedBitrate(2000000, clock.TimeMs());
    clock.AdvanceMs(200);
  }
  over.CheckBandwidth();
  EXPECT_EQ(std::vector<int>{kDownBw}, obs.calls);
  EXPECT_EQ(5000, over.GetSamplingPeriodMs());

  // With the switch off neither bandwidth report reaches the observer.
  gray_switches.adapt_resolution_framerate = false;
  obs.calls.clear();
  for (int i = 0; i < 5; ++i)
    over.ReportQP(40);
  // The step down left the last bitrate at 1000000, equal to the current one, so this check takes
  // the up path and ends at the switch.
  over.CheckBandwidth();
  EXPECT_TRUE(obs.calls.empty());
}

TEST(QualityScalerTest, StopsItsTasksWhenDestroyed) {
  testing::ScopedRqseState state;
  gray_switches.adapt_resolution_framerate = true;
  tavo_test::ScopedLogCapture log;
  RecordingAdaptation obs;
  {
    // The inner scope makes the queue finish before the log and the observer are inspected, and
    // lets both outlive the tasks.
    rtc::TaskQueue queue("rqse_vdc_queue");
    std::promise<void> done;
    // Creating and destroying the scaler within one queue task means that neither check can start
    // in between, so both flags are set before the queue could reach them.
    queue.PostTask([&] {
      auto scaler = std::make_unique<QualityScaler>(&obs, 2, &queue);
      scaler.reset();
      done.set_value();
    });
    done.get_future().wait();
  }  // the queue deletes the stopped tasks unrun
  EXPECT_TRUE(log.Contains("CheckQPTask. "));
  EXPECT_TRUE(log.Contains("CheckBandwidthTask. "));
  EXPECT_TRUE(log.Contains("Stopping QPTask. "));
  EXPECT_TRUE(log.Contains("Stopping BandwidthTask. "));
  EXPECT_TRUE(obs.calls.empty());
}

}  // namespace test_quality_scaler
}  // namespace webrtc_qos
