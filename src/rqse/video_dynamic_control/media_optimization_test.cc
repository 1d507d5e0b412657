#include "rqse/video_dynamic_control/media_optimization.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos {
namespace test_media_optimization {

TEST(MediaOptimizationTest, DropPatternFollowsTheDropRatio) {
  testing::ScopedRqseState state;
  gray_switches.adapt_resolution_framerate = false;
  const struct {
    float ratio;
    const char* pattern;  // D dropped, K kept
  } kCases[] = {{0.75f, "DDDKDDDK"}, {0.25f, "DKKKDKKK"}, {0.0f, "KKKK"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ratio);
    FrameDropper dropper(nullptr);
    dropper.SetDropRatioForTesting(c.ratio);
    std::string seen;
    for (size_t i = 0; i < std::string(c.pattern).size(); ++i)
      seen += dropper.ShouldDrop() ? 'D' : 'K';
    EXPECT_EQ(c.pattern, seen);
  }
}

TEST(MediaOptimizationTest, KeyFrameSpreadsOverFifteenLeaks) {
  testing::ScopedRqseState state;
  gray_switches.adapt_resolution_framerate = false;
  rtc::ScopedSimulatedClock clock(10000);
  FrameDropper dropper(nullptr);
  dropper.UpdateRates(300, 20);                // 15 kbit expected per frame
  dropper.Fill(37500, /*delta_frame=*/false);  // 300 kbit
  EXPECT_EQ(15, dropper.large_frame_accumulation_count());
  EXPECT_FLOAT_EQ(20.0f, dropper.large_frame_accumulation_chunk_size());
  EXPECT_FLOAT_EQ(0.0f, dropper.accumulator());
  for (int i = 0; i < 15; ++i) {
    dropper.Leak(20);  // each leak adds 20 and drains 15
    clock.AdvanceMs(50);
  }
  EXPECT_EQ(0, dropper.large_frame_accumulation_count());
  EXPECT_NEAR(75.0f, dropper.accumulator(), 1e-3);
  dropper.Leak(20);
  EXPECT_NEAR(60.0f, dropper.accumulator(), 1e-3);

  // A 100 KB key frame is counted whole: 800 kbit over the spread.
  FrameDropper big(nullptr);
  big.Fill(100000, false);
  EXPECT_NEAR(800.0f / 15, big.large_frame_accumulation_chunk_size(), 1e-3);

  // A second key frame while the first is still spread joins the spread
  // instead of landing in the bucket at once (an encoder that opens with two
  // key frames): 5 chunks of 20 left + 300 over a fresh spread of 10.
  FrameDropper twice(nullptr);
  twice.UpdateRates(2000, 20);
  twice.Fill(37500, false);
  for (int i = 0; i < 10; ++i) {
    twice.Leak(20);  // the spread becomes 10 at 20 fps
    clock.AdvanceMs(50);
  }
  ASSERT_EQ(5, twice.large_frame_accumulation_count());
  twice.Fill(37500, false);
  EXPECT_EQ(10, twice.large_frame_accumulation_count());
  EXPECT_NEAR(40.0f, twice.large_frame_accumulation_chunk_size(), 1e-3);
  EXPECT_LE(twice.accumulator(), 0.0f);
}

// The bucket drains the target per second of time, whatever the frame rate
// the caller measured: that rate trails a change by seconds, and drained per
// frame the bucket filled at a halved frame rate though the encoder sent no
// more than its target.
TEST(MediaOptimizationTest, BucketDrainsTheTargetOverTime) {
  testing::ScopedRqseState state;
  gray_switches.adapt_resolution_framerate = false;
  const struct {
    int interval_ms;        // real time between frames
    uint32_t measured_fps;  // what the caller passes (stale)
  } kCases[] = {{40, 25}, {80, 25}, {24, 25}, {80, 12}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.interval_ms);
    rtc::ScopedSimulatedClock clock(10000);
    FrameDropper dropper(nullptr);
    dropper.UpdateRates(300, 25);
    dropper.Leak(c.measured_fps);  // the first leak sets the time
    // Each frame carries exactly its share of 300 kbit/s at the real rate.
    const size_t bytes = static_cast<size_t>(300 * c.interval_ms / 8);
    dropper.Fill(bytes * 4, /*delta_frame=*/true);  // 4 frames' worth
    for (int i = 0; i < 40; ++i) {
      clock.AdvanceMs(c.interval_ms);
      dropper.Fill(bytes, /*delta_frame=*/true);
      dropper.Leak(c.measured_fps);
    }
    // The head start is still there, neither grown nor gone.
    EXPECT_NEAR(300.0f * c.interval_ms * 4 / 1000, dropper.accumulator(),
                0.01f);
  }
}

// With adaptation on, a frame is dropped exactly while the bucket is over
// its maximum: a modest overshoot is carried by the bucket however the
// one-second rate reads, what is over is paid back however low that rate
// reads, and drops stop as soon as the bucket has room, however high the
// smoothed drop ratio still is.
TEST(MediaOptimizationTest, DropsOnlyWhileTheBucketIsOverItsMaximum) {
  testing::ScopedRqseState state;
  gray_switches.adapt_resolution_framerate = true;
  rtc::ScopedSimulatedClock clock(10000);
  FrameDropper dropper(nullptr);
  dropper.UpdateRates(2000, 20);  // 100 kbit a frame, bucket maximum 1000
  dropper.Fill(80000, /*delta_frame=*/true);  // 640 kbit
  dropper.Leak(20);
  ASSERT_FLOAT_EQ(540.0f, dropper.accumulator());
  int drops_under_max = 0, drops_over_max = 0;
  for (int i = 1; i <= 80; ++i) {
    clock.AdvanceMs(50);
    dropper.Fill(13750, /*delta_frame=*/true);  // 110 kbit: 2.2 Mbit/s
    dropper.Leak(20);
    const bool over = dropper.accumulator() > dropper.accumulator_max();
    if (dropper.ShouldDrop())
      ++(over ? drops_over_max : drops_under_max);
  }
  EXPECT_EQ(0, drops_under_max);
  EXPECT_GT(drops_over_max, 0);

  // Over its maximum the bucket is paid back even while the last second's
  // rate reads under the target, as it does after a run of drops: 600 kbit
  // sent at once against 300 kbit/s, then a second of small frames.
  FrameDropper paying(nullptr);
  paying.UpdateRates(300, 20);  // 15 kbit a frame, bucket maximum 150
  paying.Fill(75000, /*delta_frame=*/true);
  paying.Leak(20);
  for (int i = 1; i <= 22; ++i) {
    clock.AdvanceMs(50);
    if (i % 4 == 0)
      paying.Fill(500, /*delta_frame=*/true);  // 4 kbit
    paying.Leak(20);
  }
  ASSERT_GT(paying.accumulator(), paying.accumulator_max());
  EXPECT_TRUE(paying.ShouldDrop());

  // A drop ratio left high by an earlier overflow drops nothing once the
  // bucket is back under its maximum.
  FrameDropper settled(nullptr);
  settled.UpdateRates(2000, 20);
  settled.SetDropRatioForTesting(0.75f);
  for (int i = 0; i < 4; ++i)
    EXPECT_FALSE(settled.ShouldDrop());
}

TEST(MediaOptimizationTest, RatesScaleTheAccumulatorAndBoundItsCredit) {
  testing::ScopedRqseState state;
  rtc::ScopedSimulatedClock clock(10000);
  FrameDropper dropper(nullptr);
  dropper.UpdateRates(200, 30);
  dropper.Fill(10000, /*delta_frame=*/true);  // 80 kbit, the first delta
  ASSERT_FLOAT_EQ(80.0f, dropper.accumulator());
  dropper.UpdateRates(100, 30);
  EXPECT_FLOAT_EQ(40.0f, dropper.accumulator());
  EXPECT_FLOAT_EQ(50.0f, dropper.accumulator_max());

  // On a good network with its switch the budget doubles.
  rqse_context context;
  testing::ScopedRqseState context_state(&context);
  context.g_is_network_ok = true;
  gray_switches.enable_dropframebpsx2_when_net_ok = true;
  FrameDropper doubled(&context);
  doubled.UpdateRates(100, 30);
  EXPECT_FLOAT_EQ(100.0f, doubled.accumulator_max());
  EXPECT_FLOAT_EQ(200.0f, doubled.target_bitrate());

  for (bool adapt : {false, true}) {
    SCOPED_TRACE(adapt);
    gray_switches.adapt_resolution_framerate = adapt;
    FrameDropper credit(nullptr);
    credit.UpdateRates(300, 30);
    for (int i = 0; i < 100; ++i) {
      credit.Leak(30);
      clock.AdvanceMs(33);
    }
    EXPECT_FLOAT_EQ(adapt ? -150.0f : 0.0f, credit.accumulator());
  }
}

TEST(MediaOptimizationTest, FrameRatesAndSentBitrate) {
  testing::ScopedRqseState state;
  rtc::ScopedSimulatedClock clock(10000);
  MediaOptimization mo(nullptr);
  mo.SetEncodingData(1000000, 500000, 640, 360, 20, 1, 1200);
  // Two images with one timestamp are one sample.
  mo.UpdateWithEncodedData(1000, 0, true);
  mo.UpdateWithEncodedData(1500, 0, true);
  clock.AdvanceMs(100);
  mo.UpdateWithEncodedData(1000, 100, false);
  EXPECT_EQ(20, mo.SentFrameRate());    // 2 samples over 100 ms
  EXPECT_EQ(280000, mo.SentBitRate());  // 3500 bytes over 100 ms
  clock.AdvanceMs(1101);
  EXPECT_EQ(0, mo.SentBitRate());  // every sample has aged out

  // One input time alone leaves the input rate as it was.
  EXPECT_EQ(0u, mo.InputFrameRate());
  mo.DropFrame();
  EXPECT_EQ(0u, mo.InputFrameRate());
  for (int i = 0; i < 40; ++i) {
    clock.AdvanceMs(50);
    mo.DropFrame();
  }
  EXPECT_EQ(20u, mo.InputFrameRate());
  EXPECT_EQ(500000, mo.SetTargetRates(500000));
  EXPECT_EQ(1000000, mo.SetTargetRates(3000000));
}

// An encoder that overshoots twice keeps near the target once the dropper
// has the frames it may drop (30 fps, 500 kbps, key frames every 2 s).
TEST(MediaOptimizationTest, DropperHoldsAnOvershootingEncoderNearTarget) {
  for (bool adapt : {false, true}) {
    SCOPED_TRACE(adapt);
    testing::ScopedRqseState state;
    gray_switches.adapt_resolution_framerate = adapt;
    rtc::ScopedSimulatedClock clock(10000);
    MediaOptimization mo(nullptr);
    constexpr int32_t kTarget = 500000;
    mo.SetEncodingData(kTarget, kTarget, 640, 360, 30, 1, 1200);
    mo.SetTargetRates(kTarget);
    constexpr size_t kDeltaBytes = 2 * kTarget / 8 / 30;
    uint64_t sent_bytes = 0;
    for (int i = 0; i < 300; ++i) {  // 10 s
      clock.AdvanceMs(i % 3 == 2 ? 34 : 33);
      if (mo.DropFrame())
        continue;
      const bool key = i % 60 == 0;
      const size_t bytes = key ? 8 * kDeltaBytes : kDeltaBytes;
      mo.UpdateWithEncodedData(bytes, static_cast<uint32_t>(clock.TimeMs()),
                               key);
      sent_bytes += bytes;
    }
    const double sent_bps = sent_bytes * 8 / 10.0;
    RecordProperty(adapt ? "sent_bps_adapt" : "sent_bps",
                   static_cast<int>(sent_bps));
    EXPECT_NEAR(kTarget, sent_bps, 0.15 * kTarget);
  }
}

}  // namespace test_media_optimization
}  // namespace webrtc_qos
