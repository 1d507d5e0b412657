// Camera controls through the engine's camera settings, with the real
// plugins and nginx with the rtmp module: the synthetic camera's centre
// square (its sync flash, a fifth of the shorter side) spans twice the
// pixels after a zoom of 2, and the torch lifts the recording's luma; an
// engine set up for landscape right turns the camera's connection to it,
// and the recording shows the sensor's picture unturned.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cloud_config.h"
#include "gtest/gtest.h"
#include "output/rtmp/rtmp_pusher_plugin.h"
#include "platform/capture/capture_device.h"
#include "platform/capture/capture_source.h"
#include "platform/capture/synthetic_picture.h"
#include "platform/gl/display_layer.h"
#include "platform/testing/headless_gl.h"
#include "pusher/native_live_pusher.h"
#include "pusher/real_plugin_set.h"
#include "testing/log_recorder.h"
#include "testing/media_probe.h"
#include "testing/nginx_rtmp.h"
#include "testing/peer_check.h"
#include "testing/temp_dir.h"

namespace engine {
namespace {

constexpr int kCtlW = 368, kCtlH = 640;

class CtlEvents {
 public:
  static void OnEvent(int id, avcore::LivePusherCallbackData&, void* me) {
    auto* self = static_cast<CtlEvents*>(me);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->ids_.push_back(static_cast<uint32_t>(id));
    self->cv_.notify_all();
  }
  bool WaitForCount(uint32_t id, size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      return static_cast<size_t>(std::count(ids_.begin(), ids_.end(), id)) >=
             count;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<uint32_t> ids_;
};

// The widest runs of near-white luma on the middle row and the middle
// column of each picture that shows the square; the mean luma and the
// black level (the 5th percentile of luma) of all pictures; how many
// pictures show the orientation marker, and how many of those show it
// upright.
struct CtlFigures {
  std::vector<int> square_widths;
  std::vector<int> square_heights;
  double mean_luma = 0;
  int black_level = 0;
  int markers = 0;
  int upright = 0;
};

CtlFigures Measure(const std::string& gray, int width, int height) {
  CtlFigures f;
  const size_t frame = static_cast<size_t>(width) * height;
  const size_t frames = gray.size() / frame;
  double sum = 0;
  std::vector<size_t> histogram(256, 0);
  for (size_t i = 0; i < frames; ++i) {
    const auto* y = reinterpret_cast<const uint8_t*>(gray.data()) + i * frame;
    for (size_t p = 0; p < frame; ++p) {
      sum += y[p];
      ++histogram[y[p]];
    }
    const uint8_t* row = y + static_cast<size_t>(height / 2) * width;
    int best = 0, run = 0;
    for (int x = 0; x < width; ++x) {
      run = row[x] >= 245 ? run + 1 : 0;
      best = std::max(best, run);
    }
    if (best >= std::min(width, height) / 8) {
      f.square_widths.push_back(best);
      int tallest = 0;
      run = 0;
      for (int r = 0; r < height; ++r) {
        run =
            y[static_cast<size_t>(r) * width + width / 2] >= 245 ? run + 1 : 0;
        tallest = std::max(tallest, run);
      }
      f.square_heights.push_back(tallest);
    }
    int turns = 0;
    bool mirrored = false;
    if (platform::ReadSyntheticPictureOrientation(y, width, width, height,
                                                  &turns, &mirrored)) {
      ++f.markers;
      if (turns == 0 && !mirrored)
        ++f.upright;
    }
  }
  f.mean_luma = frames ? sum / (frames * frame) : 0;
  size_t below = 0;
  while (f.black_level < 255 &&
         (below += histogram[f.black_level]) * 20 < frames * frame) {
    ++f.black_level;
  }
  return f;
}

TEST(CameraControlsPipelineTest, ZoomTorchAndOrientationShowInTheRecording) {
  TAVO_REQUIRE_PEERS(test::NginxRtmp::MissingReason());
  TAVO_REQUIRE_PEERS(test::MediaToolsMissingReason());
  platform::testing::UseHeadlessGl();
  ::test::ScopedTempDir home;
  std::optional<std::string> old_home;
  if (const char* h = getenv("HOME"))
    old_home = h;
  setenv("HOME", home.path().c_str(), 1);
  avcore::CloudConfigManager::ResetForTesting();
  platform::AVCaptureDevice::SetDevicesForTesting(
      {platform::AVCaptureDevice::Create(
          "Back Camera", "synthetic:back",
          platform::AVCaptureDevicePositionBack,
          platform::AVCaptureDevice::SyntheticFormats(),
          &platform::CreateSyntheticFrameSource)});
  // The square shows in the first picture past each whole second.
  platform::SetSyntheticCaptureFlash([](uint64_t) {});
  auto server = test::NginxRtmp::Start();
  ASSERT_TRUE(server) << "nginx did not start";

  CtlEvents events;
  avcore::LivePusherConfig config;
  config.width = kCtlW;
  config.height = kCtlH;
  config.orientation = 0;
  config.cameraPosition = 0;
  config.audioSample = 48000;
  auto layer = std::make_unique<platform::DisplayLayer>(kCtlW / 2, kCtlH / 2);
  auto pusher = std::make_unique<NativeLivePusher>(MakeRealPluginSet());
  ASSERT_EQ(0, pusher->InitWithConfig(config, &CtlEvents::OnEvent, &events));
  if (pusher->StartPreview(layer.get(), kCtlW / 2, kCtlH / 2, true) != 0) {
    EXPECT_EQ(0, pusher->UnInit());
    platform::SetSyntheticCaptureFlash({});
    TAVO_REQUIRE_PEERS(
        platform::testing::NoGlReason("the render plugin has none"));
  }

  struct Phase {
    const char* name;
    float zoom;
    bool torch;
  };
  const Phase kPhases[] = {
      {"plain", 1.0f, false}, {"zoom2", 2.0f, false}, {"torch", 1.0f, true}};
  size_t pushes = 0;
  for (const Phase& p : kPhases) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(0, pusher->camera().SetCameraZoom(p.zoom));
    EXPECT_EQ(0, pusher->camera().SetFlash(p.torch));
    // Settings reach the pictures on the camera queue: let them settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(0, pusher->StartPush(server->Url(p.name).c_str(), true));
    ASSERT_TRUE(
        events.WaitForCount(avcore::kRtmpEventPushStarted, ++pushes, 15000))
        << server->ErrorLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(3300));
    ASSERT_EQ(0, pusher->StopPush());
    ASSERT_TRUE(
        events.WaitForCount(avcore::kRtmpEventPushStopped, pushes, 15000));
  }
  EXPECT_EQ(0, pusher->StopPreview());
  EXPECT_EQ(0, pusher->UnInit());
  pusher.reset();

  // Landscape right: the engine's orientation 2 is the camera's mode 90,
  // which turns the connection to the sensor's own orientation, so the
  // camera's 640x480 picture arrives unturned and fills 640x368 as the
  // portrait one filled 368x640. A connection left in portrait would hand
  // over 480x640, whose square the fill would scale by 4/3.
  test::LogRecorder log;
  config.width = kCtlH;
  config.height = kCtlW;
  config.orientation = 2;
  // Unmirrored, so that the marker reads upright.
  config.pushMirror = false;
  layer = std::make_unique<platform::DisplayLayer>(kCtlH / 2, kCtlW / 2);
  pusher = std::make_unique<NativeLivePusher>(MakeRealPluginSet());
  ASSERT_EQ(0, pusher->InitWithConfig(config, &CtlEvents::OnEvent, &events));
  ASSERT_EQ(0, pusher->StartPreview(layer.get(), kCtlH / 2, kCtlW / 2, true));
  ASSERT_EQ(0, pusher->StartPush(server->Url("turn90").c_str(), true));
  ASSERT_TRUE(
      events.WaitForCount(avcore::kRtmpEventPushStarted, ++pushes, 15000))
      << server->ErrorLog();
  // Longer than a second: at least one picture with the square.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(0, pusher->StopPush());
  ASSERT_TRUE(
      events.WaitForCount(avcore::kRtmpEventPushStopped, pushes, 15000));
  EXPECT_EQ(0, pusher->StopPreview());
  EXPECT_EQ(0, pusher->UnInit());
  EXPECT_GE(log.Count("UpdateOrientation=3"), 1);
  EXPECT_EQ(0, log.Count("UpdateOrientation=1"));
  server->Stop();
  platform::SetSyntheticCaptureFlash({});
  platform::AVCaptureDevice::ResetDevicesForTesting();
  avcore::CloudConfigManager::ResetForTesting();
  if (old_home)
    setenv("HOME", old_home->c_str(), 1);

  CtlFigures figures[3];
  for (int i = 0; i < 3; ++i) {
    std::string err;
    const std::string gray = test::DecodeRawVideo(
        server->Recording(kPhases[i].name), "gray", "", &err);
    ASSERT_EQ("", err);
    figures[i] = Measure(gray, kCtlW, kCtlH);
  }
  std::string err;
  const std::string turned =
      test::DecodeRawVideo(server->Recording("turn90"), "gray", "", &err);
  ASSERT_EQ("", err);
  const CtlFigures landscape = Measure(turned, kCtlH, kCtlW);

  ASSERT_FALSE(figures[0].square_widths.empty()) << "no square at zoom 1";
  ASSERT_FALSE(figures[1].square_widths.empty()) << "no square at zoom 2";
  const double plain = figures[0].square_widths.front();
  for (int w : figures[1].square_widths)
    EXPECT_NEAR(2.0, w / plain, 0.1) << w << " against " << plain;
  // The torch lifts every luma level alike (but near white), and the
  // chain carries the lift unchanged: the camera's full-range levels go
  // into the stream as limited range (40 levels as 34) and ffmpeg's gray
  // stretches them back. The means of the two pushes differ by more, as
  // the moving pattern shows other pictures in each; the pattern's black
  // background, a large share of every picture at zoom 1 and clear of
  // white, shows the lift alone.
  const int lift = figures[2].black_level - figures[0].black_level;
  printf("square %g -> %d px; torch lift %d at black, means %.1f -> %.1f\n",
         plain, figures[1].square_widths.front(), lift, figures[0].mean_luma,
         figures[2].mean_luma);
  RecordProperty("torch_lift", std::to_string(lift));
  EXPECT_NEAR(platform::kTorchLumaLift, lift, 4);

  // The landscape recording: the square as wide and as tall as in the
  // portrait one, and the pattern upright.
  ASSERT_FALSE(landscape.square_widths.empty()) << "no square in landscape";
  for (size_t i = 0; i < landscape.square_widths.size(); ++i) {
    EXPECT_NEAR(1.0, landscape.square_widths[i] / plain, 0.05)
        << landscape.square_widths[i] << " against " << plain;
    EXPECT_NEAR(1.0, landscape.square_heights[i] / plain, 0.05)
        << landscape.square_heights[i] << " against " << plain;
  }
  EXPECT_GT(landscape.markers, 0);
  EXPECT_GE(landscape.upright * 10, landscape.markers * 9)
      << landscape.upright << " upright of " << landscape.markers;
}

}  // namespace
}  // namespace engine
