// The engine's video canvas steps and its mirror settings on the shipped
// render and canvas plugins, on a headless (surfaceless EGL) GL.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cloud_config.h"
#include "core/duv_video_frame.h"
#include "core/micro_core.h"
#include "gtest/gtest.h"
#include "platform/capture/capture_device.h"
#include "platform/capture/capture_source.h"
#include "platform/gl/display_layer.h"
#include "platform/testing/headless_gl.h"
#include "plugins/testing/frame_sink.h"
#include "pusher/native_live_pusher.h"
#include "pusher/real_plugin_set.h"
#include "render/video_canvas_plugin.h"
#include "render/video_render_plugin.h"
#include "testing/peer_check.h"
#include "testing/temp_dir.h"

namespace engine {

// The stream input fills the canvas slot and runs the canvas steps on the
// pusher queue; it is not here yet, so the test does both.
class NativeLivePusherTestPeer {
 public:
  static void AddCanvas(NativeLivePusher& pusher) {
    pusher.slots_.CreateAndInit(NativeLivePusher::kSlotVideoCanvas);
  }
  static int UninitCanvas(NativeLivePusher& pusher) {
    int r = 1;
    pusher.task_queue()->InvokeInternal(RTC_FROM_HERE,
                                        [&] { r = pusher.canvas_.Uninit(); });
    return r;
  }
  static int OnQueue(NativeLivePusher& pusher, int (NativeLivePusher::*f)()) {
    int r = 1;
    pusher.task_queue()->InvokeInternal(RTC_FROM_HERE,
                                        [&] { r = (pusher.*f)(); });
    return r;
  }
};

namespace {

using Peer = NativeLivePusherTestPeer;

struct Event {
  int id;
  int64_t value5;
};

class App {
 public:
  static void OnEvent(int id, avcore::LivePusherCallbackData& d, void* me) {
    auto* app = static_cast<App*>(me);
    std::lock_guard<std::mutex> lock(app->mutex_);
    app->events_.push_back({id, d.value5});
  }
  // The GL context events, after what is queued has been delivered.
  std::vector<Event> TakeGlEvents(NativeLivePusher& pusher) {
    pusher.task_queue()->Flush(true, false);
    pusher.task_queue()->Flush(true, false);
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> gl;
    for (const Event& e : events_) {
      if (e.id == static_cast<int>(kEventGlContextAttachedId) ||
          e.id == static_cast<int>(kEventGlContextDetachedId)) {
        gl.push_back(e);
      }
    }
    events_.clear();
    return gl;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

template <typename T>
std::shared_ptr<T> Find(NativeLivePusher& pusher, int type) {
  for (const auto& p : pusher.GetPluginList()) {
    if (p && p->id() == type)
      return std::dynamic_pointer_cast<T>(p);
  }
  return nullptr;
}

// Whether a synthetic camera picture is mirrored. Its bars step down in
// brightness from left to right (with one step back up where the order
// wraps round), whatever their shift; mirrored, they step up. A median of
// four rows far apart keeps the moving box out of the profile.
bool LooksMirrored(const uint8_t* y, int stride, int width, int height) {
  std::vector<int> profile(width);
  for (int x = 0; x < width; ++x) {
    int v[4];
    for (int i = 0; i < 4; ++i)
      v[i] = y[(height * (3 + 2 * i) / 10) * stride + x];
    std::sort(v, v + 4);
    profile[x] = (v[1] + v[2]) / 2;
  }
  int up = 0, down = 0, last = 0;
  for (int x = 1; x < width; ++x) {
    const int d = profile[x] - profile[x - 1];
    const int sign = d > 6 ? 1 : d < -6 ? -1 : 0;
    if (sign > 0 && last <= 0)
      ++up;
    if (sign < 0 && last >= 0)
      ++down;
    last = sign;
  }
  EXPECT_GE(up + down, 6);  // the bars were seen at all
  return up > down;
}

class CanvasPipelineTest : public ::testing::Test {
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
            &platform::CreateSyntheticFrameSource)});
    platform::testing::UseHeadlessGl();
  }
  void TearDown() override {
    platform::AVCaptureDevice::ResetDevicesForTesting();
    avcore::CloudConfigManager::ResetForTesting();
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
  }

  static avcore::LivePusherConfig Config() {
    avcore::LivePusherConfig config;
    config.width = 192;
    config.height = 144;
    config.fps = 15;
    config.orientation = 2;
    config.audioSample = 48000;
    // I420 out of the render and the canvas, so that tests read luma.
    config.encoderMode = 1;
    return config;
  }

  ::test::ScopedTempDir home_;
  std::optional<std::string> old_home_;
  App app_;
};

// I420 of w x h: luma 235 in the left half, 16 in the right.
std::shared_ptr<duv::VideoFrame> LeftBright(int w, int h, int64_t ts) {
  const int32_t strides[4] = {w, w / 2, w / 2, 0};
  auto f = std::make_shared<duv::VideoFrame>(w, h, strides,
                                             avcore::kImageFormatI420, ts, 0);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c)
      f->data[r * w + c] = c < w / 2 ? 235 : 16;
  memset(f->data + f->plane_sizes[0], 128,
         static_cast<size_t>(f->plane_sizes[1] + f->plane_sizes[2]));
  return f;
}

// The canvas gets a GL context the application hears of, draws at the
// encoding size in I420, is torn down with an event, can be set up again,
// and UnInit leaves no GL objects behind (LSan).
TEST_F(CanvasPipelineTest, CanvasSetUpDrawsAndTearsDown) {
  NativeLivePusher pusher(MakeRealPluginSet());
  ASSERT_EQ(0, pusher.InitWithConfig(Config(), &App::OnEvent, &app_));
  Peer::AddCanvas(pusher);
  auto canvas = Find<avcore::VideoCanvasPlugin>(pusher, kVideoCanvasPlugin);
  ASSERT_NE(nullptr, canvas);
  const int r = Peer::OnQueue(pusher, &NativeLivePusher::InitVideoCanvas);
  if (r == -1) {
    EXPECT_EQ(0, pusher.UnInit());
    TAVO_REQUIRE_PEERS(platform::testing::NoGlReason("the canvas has none"));
  }
  ASSERT_EQ(0, r);
  std::vector<Event> events = app_.TakeGlEvents(pusher);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(static_cast<int>(kEventGlContextAttachedId), events[0].id);
  EXPECT_NE(0, events[0].value5);
  // Set up already: nothing more happens.
  EXPECT_EQ(0, Peer::OnQueue(pusher, &NativeLivePusher::InitVideoCanvas));
  EXPECT_TRUE(app_.TakeGlEvents(pusher).empty());

  auto sink = std::make_shared<avcore::testing_support::FrameSink>(
      pusher.micro_core(), 40);
  ASSERT_EQ(0, sink->Init());
  ASSERT_EQ(0, pusher.micro_core()->LinkSourceDest(canvas, sink, nullptr));
  canvas->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    canvas->DataProcess(LeftBright(320, 180, 1000), nullptr);
  });
  const auto frames = sink->frames();
  ASSERT_EQ(1u, frames.size());
  const duv::VideoFrame& f = *frames[0];
  // At the encoding size (the capture size here) in I420.
  EXPECT_EQ(192, f.width);
  EXPECT_EQ(144, f.height);
  EXPECT_EQ(5, f.format);
  // Drawn mirrored: the bright half is now on the right.
  EXPECT_LT(f.data[72 * f.strides[0] + 20], 64);
  EXPECT_GT(f.data[72 * f.strides[0] + 170], 192);
  EXPECT_EQ(0, pusher.micro_core()->UnLinkSourceDest(canvas, sink, nullptr));
  sink->UnInit();

  EXPECT_EQ(0, Peer::UninitCanvas(pusher));
  events = app_.TakeGlEvents(pusher);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(static_cast<int>(kEventGlContextDetachedId), events[0].id);
  // Torn down, it can be set up again; UnInit then tears it down.
  EXPECT_EQ(0, Peer::OnQueue(pusher, &NativeLivePusher::InitVideoCanvas));
  events = app_.TakeGlEvents(pusher);
  ASSERT_EQ(1u, events.size());
  EXPECT_NE(0, events[0].value5);
  EXPECT_EQ(0, pusher.UnInit());
  events = app_.TakeGlEvents(pusher);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(static_cast<int>(kEventGlContextDetachedId), events[0].id);
}

// The mirrors set in the configuration and by the setters reach the real
// render plugin: the pushed pictures and the preview on the display layer
// read mirrored exactly when asked, however often a setter repeats.
TEST_F(CanvasPipelineTest, MirrorsReachThePushedAndPreviewedPicture) {
  avcore::LivePusherConfig config = Config();
  config.pushMirror = true;
  config.previewMirror = false;
  NativeLivePusher pusher(MakeRealPluginSet());
  ASSERT_EQ(0, pusher.InitWithConfig(config, &App::OnEvent, &app_));
  platform::DisplayLayer layer(192, 144);
  if (pusher.StartPreview(&layer, 192, 144, true) != 0) {
    EXPECT_EQ(0, pusher.UnInit());
    TAVO_REQUIRE_PEERS(
        platform::testing::NoGlReason("the render plugin has none"));
  }
  auto render = Find<avcore::VideoRenderPlugin>(pusher, kVideoRenderPlugin);
  ASSERT_NE(nullptr, render);
  auto sink = std::make_shared<avcore::testing_support::FrameSink>(
      pusher.micro_core(), 40);
  std::mutex pushed_mutex;
  std::shared_ptr<duv::VideoFrame> last_pushed;  // guarded by pushed_mutex
  sink->on_frame = [&](const std::shared_ptr<duv::VideoFrame>& f) {
    std::lock_guard<std::mutex> lock(pushed_mutex);
    last_pushed = f;
  };
  ASSERT_EQ(0, sink->Init());
  ASSERT_EQ(0, pusher.micro_core()->LinkSourceDest(render, sink, nullptr));

  // The next pushed picture and the next preview present, read back.
  auto next_reads = [&](bool* pushed, bool* shown) {
    const size_t pushes = sink->count();
    const int64_t presents = layer.PresentCount();
    // Two of each: the first may have been drawn before the change.
    ASSERT_TRUE(sink->WaitFor(pushes + 2));
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (layer.PresentCount() < presents + 2 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(layer.PresentCount(), presents + 2);
    std::shared_ptr<duv::VideoFrame> frame;
    {
      std::lock_guard<std::mutex> lock(pushed_mutex);
      frame = last_pushed;
    }
    ASSERT_NE(nullptr, frame);
    const duv::VideoFrame& f = *frame;
    ASSERT_EQ(192, f.width);
    *pushed = LooksMirrored(f.data, f.strides[0], f.width, f.height);
    const platform::DisplayLayer::Image image = layer.LastPresented();
    ASSERT_EQ(192, image.width);
    std::vector<uint8_t> luma(image.rgba.size() / 4);
    for (size_t i = 0; i < luma.size(); ++i) {
      const uint8_t* px = &image.rgba[i * 4];
      luma[i] =
          static_cast<uint8_t>((px[0] * 77 + px[1] * 150 + px[2] * 29) >> 8);
    }
    *shown = LooksMirrored(luma.data(), image.width, image.width, image.height);
  };
  struct Case {
    bool push;
    bool preview;
  };
  // The first row is the configured state; the repeats must not toggle.
  const Case cases[] = {{true, false}, {true, false}, {false, true},
                        {false, true}, {true, true},  {false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("push ") + (c.push ? "1" : "0") + " preview " +
                 (c.preview ? "1" : "0"));
    pusher.video().SetPushMirror(c.push);
    pusher.video().SetPreviewMirror(c.preview);
    EXPECT_EQ(c.push, pusher.config().pushMirror);
    EXPECT_EQ(c.preview, pusher.config().previewMirror);
    EXPECT_EQ(c.push, render->IsOutputMirrored());
    EXPECT_EQ(c.preview, render->IsPreviewMirrored());
    bool pushed = false, shown = false;
    ASSERT_NO_FATAL_FAILURE(next_reads(&pushed, &shown));
    EXPECT_EQ(c.push, pushed);
    EXPECT_EQ(c.preview, shown);
  }
  EXPECT_EQ(0, pusher.micro_core()->UnLinkSourceDest(render, sink, nullptr));
  sink->UnInit();
  EXPECT_EQ(0, pusher.StopPreview());
  EXPECT_EQ(0, pusher.UnInit());
}

}  // namespace
}  // namespace engine
