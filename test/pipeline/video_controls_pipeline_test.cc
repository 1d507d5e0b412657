// Camera controls through the engine's camera settings, with the real
// plugins and nginx with the rtmp module: the synthetic camera's centre
// square (its sync flash, a fifth of the shorter side) spans twice the
// pixels after a zoom of 2, and the torch lifts the recording's luma.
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
#include "platform/gl/display_layer.h"
#include "platform/testing/headless_gl.h"
#include "pusher/native_live_pusher.h"
#include "pusher/real_plugin_set.h"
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

// The widest run of near-white luma on the middle row of each picture that
// shows the square; and the mean luma of all pictures.
struct CtlFigures {
  std::vector<int> square_widths;
  double mean_luma = 0;
};

CtlFigures Measure(const std::string& gray, int width, int height) {
  CtlFigures f;
  const size_t frame = static_cast<size_t>(width) * height;
  const size_t frames = gray.size() / frame;
  double sum = 0;
  for (size_t i = 0; i < frames; ++i) {
    const auto* y = reinterpret_cast<const uint8_t*>(gray.data()) + i * frame;
    for (size_t p = 0; p < frame; ++p)
      sum += y[p];
    const uint8_t* row = y + static_cast<size_t>(height / 2) * width;
    int best = 0, run = 0;
    for (int x = 0; x < width; ++x) {
      run = row[x] >= 245 ? run + 1 : 0;
      best = std::max(best, run);
    }
    if (best >= width / 8)
      f.square_widths.push_back(best);
  }
  f.mean_luma = frames ? sum / (frames * frame) : 0;
  return f;
}

TEST(CameraControlsPipelineTest, ZoomAndTorchShowInTheRecording) {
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
    EXPECT_EQ(0, pusher->SetCameraZoom(p.zoom));
    EXPECT_EQ(0, pusher->SetFlash(p.torch));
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
  ASSERT_FALSE(figures[0].square_widths.empty()) << "no square at zoom 1";
  ASSERT_FALSE(figures[1].square_widths.empty()) << "no square at zoom 2";
  const double plain = figures[0].square_widths.front();
  for (int w : figures[1].square_widths)
    EXPECT_NEAR(2.0, w / plain, 0.1) << w << " against " << plain;
  const double lift = figures[2].mean_luma - figures[0].mean_luma;
  printf("square %g -> %d px; torch lift %.1f luma levels\n", plain,
         figures[1].square_widths.front(), lift);
  RecordProperty("torch_lift", std::to_string(lift));
  // The lift is kTorchLumaLift in the camera's luma, less where the picture
  // was already near white; the chain stretches it on its way to the
  // decoded recording (about (255 / 219)^2 today: 40 levels arrive as 53),
  // and the moving pattern shows other pictures in each push.
  EXPECT_GT(lift, platform::kTorchLumaLift * 0.5);
  EXPECT_LT(lift, platform::kTorchLumaLift * 1.5);
}

}  // namespace
}  // namespace engine
