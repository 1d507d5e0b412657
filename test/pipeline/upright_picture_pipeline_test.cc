// The synthetic camera's picture stands upright where a phone's would: the
// engine pushes the back and the front camera in portrait, with each
// setting of the push and preview mirrors, and in landscape, to nginx with
// the rtmp module; the pattern's orientation marker is looked for in the
// decoded recording, in the engine's snapshot and in the preview's
// picture.
//
// The front camera's connection is mirrored (as the camera sets it up, like
// a phone's selfie view), and each of the render's mirrors flips its own
// picture again: the recording is mirrored when exactly one of the front
// camera and the push mirror is on, the snapshot and the preview likewise
// with the preview mirror.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/cloud_config.h"
#include "core/duv_video_frame.h"
#include "gtest/gtest.h"
#include "output/rtmp/rtmp_pusher_plugin.h"
#include "platform/capture/capture_device.h"
#include "platform/capture/capture_source.h"
#include "platform/capture/synthetic_picture.h"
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

using Clock = std::chrono::steady_clock;

constexpr int kUprightW = 368, kUprightH = 640;
// How many pictures in a row must show the new settings before they count
// as taken, which is also how many pictures at the start of each recording
// may still show the settings before.
constexpr int kSettleFrames = 10;
// Frames a push sends before it stops.
constexpr int kFramesPerPush = 30;

// How the marker was seen: turned clockwise by `turns` quarters, then
// mirrored; nullopt when it was not found.
struct Seen {
  int turns = 0;
  bool mirrored = false;
  bool operator==(const Seen&) const = default;
};
std::optional<Seen> Orientation(const uint8_t* luma,
                                int stride,
                                int width,
                                int height) {
  Seen s;
  if (!platform::ReadSyntheticPictureOrientation(luma, stride, width, height,
                                                 &s.turns, &s.mirrored)) {
    return std::nullopt;
  }
  return s;
}
std::optional<Seen> OrientationOfRgba(const uint8_t* rgba,
                                      int stride,
                                      int width,
                                      int height) {
  std::vector<uint8_t> luma(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = rgba + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = row + 4 * x;
      luma[static_cast<size_t>(y) * width + x] =
          static_cast<uint8_t>((77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8);
    }
  }
  return Orientation(luma.data(), width, width, height);
}
std::string Describe(const std::optional<Seen>& s) {
  if (!s)
    return "no marker";
  return "turned " + std::to_string(s->turns) +
         (s->mirrored ? " mirrored" : "");
}

class UprightApp {
 public:
  static void OnEvent(int id, avcore::LivePusherCallbackData&, void* me) {
    auto* app = static_cast<UprightApp*>(me);
    std::lock_guard<std::mutex> lock(app->mutex_);
    app->ids_.push_back(static_cast<uint32_t>(id));
    app->cv_.notify_all();
  }
  static void OnSnapshot(std::shared_ptr<duv::VideoFrame> image,
                         void* me,
                         int64_t) {
    auto* app = static_cast<UprightApp*>(me);
    std::lock_guard<std::mutex> lock(app->mutex_);
    if (image && image->data && image->format == avcore::kImageFormatRGBA) {
      app->snapshot_ = OrientationOfRgba(image->data, image->strides[0],
                                         image->width, image->height);
      ++app->snapshots_;
    }
    app->cv_.notify_all();
  }
  // Waits until event `id` was raised `count` times.
  bool WaitForCount(uint32_t id, size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      return static_cast<size_t>(std::count(ids_.begin(), ids_.end(), id)) >=
             count;
    });
  }
  // The orientation of snapshot number `count`, once it came.
  std::optional<std::optional<Seen>> WaitForSnapshot(int count,
                                                     int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [&] { return snapshots_ >= count; }))
      return std::nullopt;
    return snapshot_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<uint32_t> ids_;
  int snapshots_ = 0;
  std::optional<Seen> snapshot_;
};

template <typename T>
std::shared_ptr<T> UprightFind(NativeLivePusher& pusher, int type) {
  for (const auto& p : pusher.GetPluginList()) {
    if (p && p->id() == type)
      return std::dynamic_pointer_cast<T>(p);
  }
  return nullptr;
}

class UprightPictureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = getenv("HOME"))
      old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    avcore::CloudConfigManager::ResetForTesting();
    platform::AVCaptureDevice::SetDevicesForTesting(
        {platform::AVCaptureDevice::Create(
             "Back Camera", "synthetic:back",
             platform::AVCaptureDevicePositionBack,
             platform::AVCaptureDevice::SyntheticFormats(),
             &platform::CreateSyntheticFrameSource),
         platform::AVCaptureDevice::Create(
             "Front Camera", "synthetic:front",
             platform::AVCaptureDevicePositionFront,
             platform::AVCaptureDevice::SyntheticFormats(),
             &platform::CreateSyntheticFrameSource)});
  }
  void TearDown() override {
    platform::AVCaptureDevice::ResetDevicesForTesting();
    avcore::CloudConfigManager::ResetForTesting();
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
  }

  ::test::ScopedTempDir home_;
  std::optional<std::string> old_home_;
  UprightApp app_;
};

TEST_F(UprightPictureTest, MarkerInPlaceForEachCameraAndMirror) {
  TAVO_REQUIRE_PEERS(test::NginxRtmp::MissingReason());
  TAVO_REQUIRE_PEERS(test::MediaToolsMissingReason());
  platform::testing::UseHeadlessGl();
  auto server = test::NginxRtmp::Start();
  ASSERT_TRUE(server) << "nginx did not start";

  // Rows of one orientation run on one pusher, in this order. Landscape
  // left turns the sensor's picture upside down.
  const struct Case {
    int orientation;  // the engine's: 0 portrait, 1 landscape left
    bool front;
    bool push_mirror;
    bool preview_mirror;
  } kCases[] = {
      {0, false, false, false}, {0, false, true, false},
      {0, false, false, true},  {0, false, true, true},
      {0, true, false, false},  {0, true, true, false},
      {0, true, false, true},   {0, true, true, true},
      {1, false, false, false}, {1, true, false, false},
  };
  auto name_of = [](const Case& c) {
    return std::string(c.orientation == 0 ? "portrait_" : "landscape_") +
           (c.front ? "front" : "back") + (c.push_mirror ? "_push" : "") +
           (c.preview_mirror ? "_preview" : "");
  };
  auto size_of = [](const Case& c) {
    return c.orientation == 0 ? std::pair{kUprightW, kUprightH}
                              : std::pair{kUprightH, kUprightW};
  };

  std::unique_ptr<NativeLivePusher> pusher;
  std::unique_ptr<platform::DisplayLayer> layer;
  bool front = false;
  int snapshots = 0;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    const std::string name = name_of(c);
    SCOPED_TRACE(name);
    const auto [width, height] = size_of(c);
    if (i == 0 || c.orientation != kCases[i - 1].orientation) {
      if (pusher) {
        EXPECT_EQ(0, pusher->StopPreview());
        EXPECT_EQ(0, pusher->UnInit());
      }
      avcore::LivePusherConfig config;
      config.width = width;
      config.height = height;
      config.orientation = c.orientation;
      config.cameraPosition = 0;
      config.pushMirror = false;
      config.previewMirror = false;
      config.audioSample = 48000;
      front = false;
      layer = std::make_unique<platform::DisplayLayer>(width / 2, height / 2);
      pusher = std::make_unique<NativeLivePusher>(MakeRealPluginSet());
      ASSERT_EQ(0, pusher->InitWithConfig(config, &UprightApp::OnEvent, &app_));
      pusher->hooks().SetSnapshotCallback(&UprightApp::OnSnapshot, &app_);
      if (pusher->StartPreview(layer.get(), width / 2, height / 2, true) != 0) {
        EXPECT_EQ(0, pusher->UnInit());
        TAVO_REQUIRE_PEERS(
            platform::testing::NoGlReason("the render plugin has none"));
      }
    }
    if (c.front != front) {
      ASSERT_EQ(0, pusher->camera().SwitchCamera());
      front = c.front;
    }
    pusher->video().SetPushMirror(c.push_mirror);
    pusher->video().SetPreviewMirror(c.preview_mirror);
    const Seen preview_want{0, c.front != c.preview_mirror};

    // The preview comes round to the new settings (a switched camera takes
    // a moment to start) ...
    std::optional<Seen> preview;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    int64_t presents = layer->PresentCount();
    int settled = 0;
    while (settled < kSettleFrames && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (layer->PresentCount() == presents)
        continue;
      presents = layer->PresentCount();
      const auto image = layer->LastPresented();
      preview = OrientationOfRgba(image.rgba.data(), image.width * 4,
                                  image.width, image.height);
      settled = preview == preview_want ? settled + 1 : 0;
    }
    EXPECT_EQ(Describe(preview_want), Describe(preview)) << "preview";
    // ... and so does the engine's snapshot.
    pusher->hooks().Snapshot(1, 0);
    const auto shot = app_.WaitForSnapshot(++snapshots, 10000);
    ASSERT_TRUE(shot) << "no snapshot";
    EXPECT_EQ(Describe(preview_want), Describe(*shot)) << "snapshot";

    // A push of its own for the recording.
    ASSERT_EQ(0, pusher->StartPush(server->Url(name).c_str(), true));
    ASSERT_TRUE(app_.WaitForCount(avcore::kRtmpEventPushStarted, i + 1, 15000))
        << server->ErrorLog();
    auto rtmp =
        UprightFind<avcore::RtmpPusherPlugin>(*pusher, kRtmpPusherPlugin);
    ASSERT_TRUE(rtmp);
    int64_t low = rtmp->context()->mVideoSendCount.load();
    const auto push_deadline = Clock::now() + std::chrono::seconds(30);
    while (rtmp->context()->mVideoSendCount.load() - low < kFramesPerPush &&
           Clock::now() < push_deadline) {
      low = std::min(low, rtmp->context()->mVideoSendCount.load());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(0, pusher->StopPush());
    ASSERT_TRUE(app_.WaitForCount(avcore::kRtmpEventPushStopped, i + 1, 15000));
  }
  EXPECT_EQ(0, pusher->StopPreview());
  EXPECT_EQ(0, pusher->UnInit());
  server->Stop();

  for (const Case& c : kCases) {
    const std::string name = name_of(c);
    SCOPED_TRACE(name);
    const auto [width, height] = size_of(c);
    const Seen want{0, c.front != c.push_mirror};
    std::string err;
    const std::string raw =
        test::DecodeRawVideo(server->Recording(name), "gray", "", &err);
    ASSERT_EQ("", err);
    const size_t frame = size_t(width) * height;
    const size_t frames = raw.size() / frame;
    ASSERT_GT(frames, size_t{kSettleFrames + 10});
    // Past the first frames, which may still show the settings before, the
    // marker is where it belongs in every picture that shows it, and most
    // show it.
    int in_place = 0, checked = 0;
    for (size_t f = kSettleFrames; f < frames; ++f, ++checked) {
      const auto seen =
          Orientation(reinterpret_cast<const uint8_t*>(raw.data()) + f * frame,
                      width, width, height);
      if (!seen)
        continue;
      ASSERT_EQ(Describe(want), Describe(seen)) << "frame " << f;
      ++in_place;
    }
    EXPECT_GE(in_place * 10, checked * 9);
  }
}

}  // namespace
}  // namespace engine
