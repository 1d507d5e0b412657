/*
 * Checks the bitrate and pixel mappings first on AdaptiveResolutionAndFramerate alone, then
 * through VideoSourceProxy::Adapt. The direct tests hold the target and change time themselves and
 * pass in made-up times; in the proxy tests the simulated clock supplies the time, so advancing it
 * opens the 4000 ms gate. Tests that write gray_switches hold a ScopedRqseState, because those
 * switches are global and steer both the bits-per-frame scale and the quality mode.
 */
#include "rqse/video_dynamic_control/adaptive_resolution_and_framerate.h"

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/video_dynamic_control/video_source_proxy.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos {
namespace test_adaptive_resolution {

TEST(AdaptiveResolutionTest, DownMapsBitrateThroughTheTable) {
  const struct {
    int32_t bps;
    int32_t lowest;
    int32_t pixels;
  } kCases[] = {
      {50000, 16384, 97476},      // between (76800, 4000) and (103680, 5300)
      {15000, 16384, 20480},      // under the first row
      {15000, 172800, 172800},    // raised to the lowest
      {2000000, 16384, 2764800},  // above the table
      {40000, 16384, 76800},      // a row exactly
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bps);
    AdaptiveResolutionAndFramerate a;
    a.SetLowestResolution(c.lowest);
    // Above kMaxPixels, so even the 2764800 result is a shrink and Down returns it instead of -1.
    int32_t target = 3000000;
    int64_t changed = 0;
    EXPECT_EQ(c.pixels, a.Down(c.bps, 5000, &target, &changed));
    EXPECT_EQ(c.pixels, target);
    EXPECT_EQ(5000, changed);
  }
}

TEST(AdaptiveResolutionTest, UpsWaitFourSecondsAfterADown) {
  AdaptiveResolutionAndFramerate a;
  int32_t target = 307200;
  int64_t changed = 0;
  ASSERT_EQ(97476, a.Down(50000, 10000, &target, &changed));
  // 60000 / 10 hits the 6000-bit row, 135424 pixels. The target is already lower, so neither it
  // nor the stamp of 10000 changes.
  EXPECT_EQ(-1, a.Down(60000, 10001, &target, &changed));  // not lower
  // 14000 - 10000 is exactly 4000 and the gate wants more, so both ups are refused here, while one
  // passes at 14001.
  EXPECT_EQ(-1, a.BandwidthUp(1000000, 14000, &target, changed));
  EXPECT_EQ(-1, a.QualityUp(1000000, 14000, &target, changed));
  EXPECT_EQ(97476, target);
  const int32_t up = a.BandwidthUp(1000000, 14001, &target, changed);
  EXPECT_GT(up, 97476);
  EXPECT_EQ(up, target);
  // A second up is gated only by growing: the change time stayed.
  EXPECT_EQ(-1, a.BandwidthUp(1000000, 14002, &target, changed));
  // 2000000 / 15 exceeds the last row's 100000 bits, so this maps to kMaxPixels.
  EXPECT_GT(a.BandwidthUp(2000000, 14002, &target, changed), up);
  // Quality: unit x 15 fps; 165000 bps fits 11000 x 15 -> 176640.
  int32_t q_target = 0;
  EXPECT_EQ(176640, a.QualityUp(165000, 20000, &q_target, 0));
  a.SetFrameRatio(0.75f);  // 11000 x 15 x 0.75 is short: next step
  q_target = 0;
  EXPECT_EQ(307200, a.QualityUp(165000, 20000, &q_target, 0));
}

TEST(AdaptiveResolutionTest, BitsPerFrameAndQualityUnit) {
  testing::ScopedRqseState state;
  // Index 3 halves 22000 to 11000 but leaves the results for 36864 and 9000000 pixels alone, since
  // those sizes are answered before the scaling.
  const struct {
    int32_t ratio_index;
    int32_t pixels;
    int32_t bits;
  } kCases[] = {{0, 307200, 22000}, {0, 36864, 2000},     {0, 36865, 2000},
                {0, 271360, 19250}, {0, 9000000, 100000}, {3, 307200, 11000},
                {1, 307200, 17600}, {3, 36864, 2000},     {3, 9000000, 100000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.ratio_index << " " << c.pixels);
    gray_switches.enable_video_birate_perframe_ratio = c.ratio_index;
    EXPECT_EQ(
        c.bits,
        AdaptiveResolutionAndFramerate::ResolutionToBitratePerFrame(c.pixels));
  }
  EXPECT_EQ(1000, AdaptiveResolutionAndFramerate::QualityUnit(20480));
  EXPECT_EQ(5000, AdaptiveResolutionAndFramerate::QualityUnit(20481));
  EXPECT_EQ(11000, AdaptiveResolutionAndFramerate::QualityUnit(307200));
  EXPECT_EQ(50000, AdaptiveResolutionAndFramerate::QualityUnit(2764800));
}

// Kind 4 is set up as a screen, which the last test relies on to see adaptation refused.
VideoDynamicControl::EncoderConfig CameraConfig(int32_t kind,
                                                int32_t max_pixels) {
  VideoDynamicControl::EncoderConfig c;
  c.ssrc = 1111;
  c.stream_label = "halden_video_camera_large";
  c.track_kind = kind;
  c.is_screen = kind == 4 ? 1 : 0;
  c.max_bitrate = 1500000;
  c.min_bitrate = 100000;
  c.max_framerate = 15;
  c.max_pixel_count = max_pixels;
  return c;
}

TEST(AdaptiveResolutionTest, AdaptPicksResolutionAndFloorsTheFrameRate) {
  testing::ScopedRqseState state;
  rtc::ScopedSimulatedClock clock(100000);
  AdaptiveResolutionAndFramerate adaptive;
  // At 100000 bps and 10 fps a frame has 10000 bits, between the rows of 8000 and 16500: 176640 +
  // 58880 * 2000 / 8500 is cut to 190494.
  const struct {
    const char* name;
    int32_t kind;
    int32_t quality_mode;
    int32_t bps;
    int32_t pixels;
    int32_t fps;
  } kCases[] = {
      {"camera down", 2, 0, 100000, 190494, 10},
      {"camera halved", 2, 0, 50000, 97476, 10},
      // Stays at 307200: 22000 bits a frame, 4 fps, floored to 7.
      {"small camera keeps its size", 1, 0, 100000, 307200, 7},
      {"small camera below its floor", 1, 0, 20000, 307200, 7},
      // Quality mode 2 keeps the maximum; a camera's snapshot keeps 5 fps.
      {"quality mode 2 keeps the size", 2, 2, 50000, 307200, 5},
      {"quality mode 1", 2, 1, 15000, 20480, 7},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    gray_switches.video_quality_mode = c.quality_mode;
    VideoSourceProxy proxy(CameraConfig(c.kind, 307200));
    // One instance can serve all the proxies, since it holds parameters and no state between
    // calls.
    proxy.SetAdaptive(&adaptive);
    proxy.SetMaxResolution(307200);
    proxy.SetMaxFramerate(15);
    // Down moves a target only when it is above the mapped size, so each case starts from the full
    // 307200.
    proxy.SetLastResolution(307200);
    ASSERT_TRUE(proxy.Adapt(VideoSourceProxy::kDown, c.bps));
    const VideoSourceInfo info = proxy.GetSourceInfo();
    EXPECT_EQ(c.pixels, info.target_pixel_count);
    EXPECT_EQ(c.fps, info.max_framerate_fps);
  }
}

TEST(AdaptiveResolutionTest, ScreenRefusesAndUpsAreGatedAfterTheFirstDown) {
  testing::ScopedRqseState state;
  rtc::ScopedSimulatedClock clock(100000);
  AdaptiveResolutionAndFramerate adaptive;
  {
    tavo_test::ScopedLogCapture log;
    VideoSourceProxy screen(CameraConfig(4, 921600));
    screen.SetAdaptive(&adaptive);
    screen.SetMaxResolution(921600);
    EXPECT_FALSE(screen.AdaptationAllowed());
    EXPECT_FALSE(screen.Adapt(VideoSourceProxy::kDown, 50000));
    EXPECT_EQ(0, screen.GetSourceInfo().target_pixel_count);
    EXPECT_TRUE(log.Contains(
        "[CC][VDC] only for realtime video. encoder_config_.content_type=1"));
  }
  VideoSourceProxy proxy(CameraConfig(2, 921600));
  proxy.SetAdaptive(&adaptive);
  proxy.SetMaxResolution(921600);
  proxy.SetMaxFramerate(15);
  EXPECT_TRUE(proxy.AdaptationAllowed());
  // After a reset the first bandwidth up takes the ungated mapping.
  ASSERT_TRUE(proxy.Adapt(VideoSourceProxy::kBandwidthUp, 50000));
  EXPECT_EQ(66560, proxy.GetSourceInfo().target_pixel_count);  // 50000 / 15
  // The target is now 66560, below the 97476 that 50000 bps maps to on the way down, so it is
  // raised first to give the down something to lower.
  proxy.SetLastResolution(921600);
  ASSERT_TRUE(proxy.Adapt(VideoSourceProxy::kDown, 50000));
  EXPECT_EQ(97476, proxy.GetSourceInfo().target_pixel_count);
  clock.AdvanceMs(4000);
  // Adapt returns true although the gate holds the size, so its result does not tell whether the
  // target changed.
  ASSERT_TRUE(proxy.Adapt(VideoSourceProxy::kBandwidthUp, 1000000));
  EXPECT_EQ(97476, proxy.GetSourceInfo().target_pixel_count);  // gated
  clock.AdvanceMs(1);
  ASSERT_TRUE(proxy.Adapt(VideoSourceProxy::kBandwidthUp, 1000000));
  // The mapping alone gives about 1042773 pixels, which is cut to the 921600 set as the maximum.
  EXPECT_EQ(921600, proxy.GetSourceInfo().target_pixel_count);  // the maximum
}

}  // namespace test_adaptive_resolution
}  // namespace webrtc_qos
