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
  dropper.UpdateRates(300, 30);                // 10 kbit expected per frame
  dropper.Fill(37500, /*delta_frame=*/false);  // 300 kbit
  EXPECT_EQ(15, dropper.large_frame_accumulation_count());
  EXPECT_FLOAT_EQ(20.0f, dropper.large_frame_accumulation_chunk_size());
  EXPECT_FLOAT_EQ(0.0f, dropper.accumulator());
  for (int i = 0; i < 15; ++i)
    dropper.Leak(30);  // each leak adds 20 and drains 10
  EXPECT_EQ(0, dropper.large_frame_accumulation_count());
  EXPECT_NEAR(150.0f, dropper.accumulator(), 1e-3);
  dropper.Leak(30);
  EXPECT_NEAR(140.0f, dropper.accumulator(), 1e-3);

  // A 100 KB key frame is counted whole: 800 kbit over the spread.
  FrameDropper big(nullptr);
  big.Fill(100000, false);
  EXPECT_NEAR(800.0f / 15, big.large_frame_accumulation_chunk_size(), 1e-3);
}

// The one-second rate is read only once a second of frames is in it: over
// the first frames it divides a large first picture by tens of
// milliseconds and reads many times the target. After that, a modest
// overshoot with the bucket still under its maximum is dropped by the rate.
TEST(MediaOptimizationTest, TheRateCountsOnlyOverAWholeSecond) {
  testing::ScopedRqseState state;
  gray_switches.adapt_resolution_framerate = true;
  rtc::ScopedSimulatedClock clock(10000);
  FrameDropper dropper(nullptr);
  dropper.UpdateRates(2000, 20);  // 100 kbit a frame, bucket maximum 1000
  dropper.Fill(80000, /*delta_frame=*/true);  // 640 kbit
  dropper.Leak(20);
  ASSERT_FLOAT_EQ(540.0f, dropper.accumulator());
  int64_t first_drop_ms = -1;
  for (int i = 1; i <= 30 && first_drop_ms < 0; ++i) {
    clock.AdvanceMs(50);
    dropper.Fill(13750, /*delta_frame=*/true);  // 110 kbit: 2.2 Mbit/s
    dropper.Leak(20);
    if (dropper.ShouldDrop())
      first_drop_ms = i * 50;
  }
  EXPECT_LT(dropper.accumulator(), dropper.accumulator_max());
  EXPECT_EQ(1000, first_drop_ms);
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
    for (int i = 0; i < 100; ++i)
      credit.Leak(30);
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
