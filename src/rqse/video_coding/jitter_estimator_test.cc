/*
 * Exercises the jitter estimator, and the timing class that consumes a jitter delay, on a
 * simulated clock, so that frame intervals and waits are exact. The estimator tests compare
 * readings with one another, either from one filter state or from a fresh and a fed instance,
 * instead of fixing absolute jitter values. The timing test walks one object through a sequence in
 * which later expectations depend on the delays set earlier.
 */
#include "rqse/video_coding/jitter_estimator.h"

#include "base/system_wrappers/clock.h"
#include "base/system_wrappers/field_trial.h"
#include "gtest/gtest.h"
#include "rqse/utility/timestamp_extrapolator.h"
#include "rqse/video_coding/timing.h"

namespace webrtc_qos {
namespace test_jitter_estimator {

// The reduced-delay answer can be switched for one call, so that the same
// filter state is read scaled and unscaled.
class SwitchableEstimator : public VCMJitterEstimator {
 public:
  using VCMJitterEstimator::VCMJitterEstimator;
  // The base class asks this both when it updates noise and when it estimates, so reduced_ must
  // stay the same while frames are fed; otherwise the filter state itself would differ.
  bool IsReducedJitterDelayEnabled() override {
    return reduced_ && VCMJitterEstimator::IsReducedJitterDelayEnabled();
  }
  bool reduced_ = true;
};

// Frames of alternating size with jittery delays at `fps`.
void Feed(webrtc::SimulatedClock* clock,
          VCMJitterEstimator* estimator,
          double fps,
          int frames) {
  const int64_t interval_us = static_cast<int64_t>(1e6 / fps);
  for (int i = 0; i < frames; ++i) {
    clock->AdvanceTimeMicroseconds(interval_us);
    // The delays 40, -20, -20 sum to zero, which builds up variance without a steady drift. Sixty
    // frames also run past the estimator's 30 startup frames.
    estimator->AddFrameSample(i % 3 == 0 ? 40 : -20, i % 2 ? 9000 : 3000);
  }
}

TEST(JitterEstimatorTest, LowFrameRatesScaleTheJitterDown) {
  const struct {
    double fps;
    double factor;  // of the unscaled jitter; 0: the extra delay alone
  } kCases[] = {{4.0, 0.0}, {7.5, 0.5}, {30.0, 1.0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fps);
    webrtc::SimulatedClock clock(1000000);
    SwitchableEstimator estimator(&clock);
    Feed(&clock, &estimator, c.fps, 60);
    estimator.reduced_ = false;
    const int unscaled = estimator.JitterEstimate(0.0);
    estimator.reduced_ = true;
    const int scaled = estimator.JitterEstimate(0.0);
    // Makes sure the jitter is large enough for the tolerance of 1 ms below to tell half from
    // whole.
    ASSERT_GT(unscaled, 20);
    EXPECT_NEAR(scaled, unscaled * c.factor, 1.0);
    estimator.SetExtraDelay(7);
    if (c.factor == 0.0)
      EXPECT_EQ(estimator.JitterEstimate(0.0), 7);
  }
}

TEST(JitterEstimatorTest, FirstFrameOnlyRecordsItsSize) {
  webrtc::SimulatedClock clock(1000000);
  VCMJitterEstimator fresh(&clock);
  VCMJitterEstimator fed(&clock);
  fed.AddFrameSample(5000, 500);  // an absurd delay: would move the filter
  // Both read 11: the noise floor of 1 plus the fixed 10.
  EXPECT_EQ(fed.JitterEstimate(0.0), fresh.JitterEstimate(0.0));
  fed.AddFrameSample(5000, 500);
  // The second delay is an outlier, limited to 30 ms. That makes the variance 900 and the reading
  // 49, against 11 for the fresh estimator.
  EXPECT_GT(fed.JitterEstimate(0.0), fresh.JitterEstimate(0.0));
}

TEST(JitterEstimatorTest, ExtraDelayRangeAndTrial) {
  webrtc::SimulatedClock clock(1000000);
  VCMJitterEstimator estimator(&clock);
  estimator.SetExtraDelay(120);
  // The three calls from here fall just outside or below the accepted range and must leave the 120
  // in place.
  estimator.SetExtraDelay(10000);
  estimator.SetExtraDelay(0);
  estimator.SetExtraDelay(-5);
  EXPECT_EQ(estimator.ExtraDelay(), 120);
  estimator.Reset();
  EXPECT_EQ(estimator.ExtraDelay(), 120);
  // No trial string: enabled. Only exactly "Disabled" turns it off.
  EXPECT_TRUE(estimator.IsReducedJitterDelayEnabled());
  const struct {
    const char* trials;
    bool enabled;
  } kCases[] = {{"WebRTC-ReducedJitterDelay/Disabled/", false},
                {"WebRTC-ReducedJitterDelay/Disabledx/", true},
                {"WebRTC-ReducedJitterDelay/Enabled/", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.trials);
    webrtc::field_trial::InitFieldTrialsFromString(c.trials);
    // A new estimator is needed per case, since an instance keeps its first answer.
    VCMJitterEstimator e(&clock);
    EXPECT_EQ(e.IsReducedJitterDelayEnabled(), c.enabled);
    webrtc::field_trial::InitFieldTrialsFromString(nullptr);
    EXPECT_EQ(e.IsReducedJitterDelayEnabled(), c.enabled);  // read once
  }
}

TEST(TimingTest, RenderTimeAndWait) {
  webrtc::SimulatedClock clock(1000000);
  VCMTiming timing(&clock);
  const int64_t now = clock.TimeInMilliseconds();
  timing.SetMinimumDelay(0);
  timing.SetMaximumDelay(0);
  EXPECT_EQ(timing.ComputeRenderTime(9000, now, 0), now);

  // The first non-zero jitter delay becomes the current delay.
  timing.SetJitterDelay(300);
  EXPECT_EQ(timing.CurrentDelay(), 300);
  timing.SetJitterDelay(300);
  // A smaller jitter delay must not pull the current delay down at once.
  timing.SetJitterDelay(50);
  EXPECT_EQ(timing.CurrentDelay(), 300);

  // Fed the same single sample as the timing object, so the expected render time needs no
  // hand-computed clock mapping.
  TimestampExtrapolator reference(now);
  timing.IncomingTimestamp(9000, now);
  reference.Update(now, 9000);
  timing.SetMinimumDelay(100);
  timing.SetMaximumDelay(200);
  clock.AdvanceTimeMilliseconds(10);
  const int64_t later = clock.TimeInMilliseconds();
  // The current delay of 300 exceeds the maximum, so 200 is what gets added.
  EXPECT_EQ(timing.ComputeRenderTime(9900, later, 0),
            reference.ExtrapolateLocalTime(9900, later, 0) + 200);

  EXPECT_EQ(timing.WaitTimeUntilDecode(later - 500, later), 0);
  // Render delay 10 by default.
  EXPECT_EQ(timing.WaitTimeUntilDecode(later + 100, later), 90);
  int v[7];
  // No delays are reported until a frame has been decoded.
  EXPECT_FALSE(
      timing.GetDelays(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]));
  timing.OnFrameDecoded(5, later, later);
  EXPECT_TRUE(
      timing.GetDelays(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]));
  EXPECT_EQ(v[0], 5);
  timing.Reset();
  EXPECT_EQ(timing.CurrentDelay(), 0);
}

}  // namespace test_jitter_estimator
}  // namespace webrtc_qos
