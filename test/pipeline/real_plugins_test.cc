/*
 * Runs the pusher on the plugin set from MakeRealPluginSet and checks the plugins it builds, the
 * events it passes on and the pictures it produces, with no server involved. The fixture replaces
 * the camera list with one synthetic camera and gives each test its own HOME. Events arrive
 * through a static callback that stores ids in the fixture's app object, and a test collects them
 * after flushing the pusher's task queue. Tests look plugins up by id in the pusher's list, then
 * poll their state with a deadline because camera and audio run in real time.
 */
#include "pusher/real_plugin_set.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cloud_config.h"
#include "core/event_notify_req.h"
#include "core/micro_core.h"
#include "core/plugin_interface.h"
#include "gtest/gtest.h"
#include "output/rtmp/rtmp_pusher_plugin.h"
#include "platform/capture/capture_device.h"
#include "platform/capture/capture_source.h"
#include "platform/gl/display_layer.h"
#include "platform/testing/headless_gl.h"
#include "plugins/audio_device_plugin.h"
#include "plugins/audio_encoder_plugin.h"
#include "plugins/audio_process_plugin2.h"
#include "plugins/capture_video_plugin.h"
#include "plugins/testing/frame_sink.h"
#include "plugins/video_detect_plugin.h"
#include "plugins/video_encoder_plugin.h"
#include "pusher/native_live_pusher.h"
#include "render/video_canvas_plugin.h"
#include "render/video_render_plugin.h"
#include "testing/peer_check.h"
#include "testing/temp_dir.h"

namespace engine {
namespace {

// Collects event ids behind a mutex, so a callback on another thread and the reading test do not
// race.
class RealPluginsApp {
 public:
  // Static so that it can be passed as a plain callback; the object comes back through the user
  // pointer given to InitWithConfig.
  static void OnEvent(int id, avcore::LivePusherCallbackData&, void* me) {
    auto* app = static_cast<RealPluginsApp*>(me);
    std::lock_guard<std::mutex> lock(app->mutex_);
    app->ids_.push_back(id);
  }
  // Returns the ids gathered so far and leaves the list empty, so the next call reports only newer
  // events. The flushes come before the lock: OnEvent takes the same mutex, and a flushed task
  // that delivers an event would otherwise deadlock.
  std::vector<int> Take(NativeLivePusher& pusher) {
    pusher.task_queue()->Flush(true, false);
    pusher.task_queue()->Flush(true, false);
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(ids_);
  }

 private:
  std::mutex mutex_;
  std::vector<int> ids_;
};

class RealPluginsTest : public ::testing::Test {
 protected:
  // The old HOME is copied into a string before setenv, which may invalidate the pointer getenv
  // returned. The optional keeps an unset HOME distinct from an empty one.
  void SetUp() override {
    if (const char* home = getenv("HOME"))
      old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    avcore::CloudConfigManager::ResetForTesting();
    // The synthetic camera pair, whatever /dev/video* holds.
    platform::AVCaptureDevice::SetDevicesForTesting(
        {platform::AVCaptureDevice::Create(
            "Back Camera", "synthetic:back",
            platform::AVCaptureDevicePositionBack,
            platform::AVCaptureDevice::SyntheticFormats(),
            &platform::CreateSyntheticFrameSource)});
  }
  void TearDown() override {
    platform::AVCaptureDevice::ResetDevicesForTesting();
    avcore::CloudConfigManager::ResetForTesting();
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
  }

  // A small picture and a low frame rate. The hooks test compares the rendered frames with this
  // 192x144, so change both together.
  static avcore::LivePusherConfig SmallConfig() {
    avcore::LivePusherConfig config;
    config.width = 192;
    config.height = 144;
    config.fps = 15;
    config.orientation = 2;
    config.audioSample = 48000;
    return config;
  }

  // Null means that no plugin has the id, or that the first one with it is not a T; a non-null
  // result thus proves both id and class. The raw pointer owns nothing and must not be used once
  // the pusher has let go of the plugin.
  template <typename T>
  static T* Find(NativeLivePusher& pusher, int type) {
    for (const auto& p : pusher.GetPluginList()) {
      if (p && p->id() == type)
        return dynamic_cast<T*>(p.get());
    }
    return nullptr;
  }

  ::test::ScopedTempDir home_;
  std::optional<std::string> old_home_;
  // Outlives the pushers, which are locals of the test bodies, so the pointer handed to
  // InitWithConfig stays valid until they are gone.
  RealPluginsApp app_;
};

TEST_F(RealPluginsTest, InitBuildsTheShippedPlugins) {
  NativeLivePusher pusher(MakeRealPluginSet());
  ASSERT_EQ(
      0, pusher.InitWithConfig(SmallConfig(), &RealPluginsApp::OnEvent, &app_));
  EXPECT_NE(nullptr,
            Find<avcore::AudioDevicePlugin>(pusher, kAudioDevicePlugin));
  EXPECT_NE(nullptr,
            Find<avcore::AudioProcessPlugin2>(pusher, kAudioProcessPlugin));
  EXPECT_NE(nullptr,
            Find<avcore::AudioEncoderPlugin>(pusher, kAudioEncoderPlugin));
  EXPECT_NE(nullptr,
            Find<avcore::CaptureVideoPlugin>(pusher, kCaptureVideoPlugin));
  EXPECT_NE(nullptr,
            Find<avcore::VideoEncoderPlugin>(pusher, kVideoEncoderPlugin));
  EXPECT_NE(nullptr,
            Find<avcore::VideoRenderPlugin>(pusher, kVideoRenderPlugin));
  EXPECT_NE(nullptr,
            Find<avcore::VideoDetectPlugin>(pusher, kVideoDetectPlugin));
  EXPECT_EQ(0, pusher.UnInit());

  // The canvas and the RTMP pusher are made later, when used.
  avcore::MicroCoreHandler core;
  // The factories are called directly on a separate core, without a pusher. Each returns the
  // plugin along with a control, and both must be set.
  const PluginSet set = MakeRealPluginSet();
  auto canvas = set.canvas(&core, kVideoCanvasPlugin);
  EXPECT_NE(nullptr,
            dynamic_cast<avcore::VideoCanvasPlugin*>(canvas.plugin.get()));
  EXPECT_NE(nullptr, canvas.control);
  auto rtmp = set.rtmp_output(&core, kRtmpPusherPlugin);
  EXPECT_NE(nullptr,
            dynamic_cast<avcore::RtmpPusherPlugin*>(rtmp.plugin.get()));
  EXPECT_NE(nullptr, rtmp.control);
  // No pusher owns these two plugins, so the test shuts them down itself.
  canvas.plugin->UnInit();
  rtmp.plugin->UnInit();
}

TEST_F(RealPluginsTest, EngineReadsThePluginMessages) {
  NativeLivePusher pusher(MakeRealPluginSet());
  ASSERT_EQ(
      0, pusher.InitWithConfig(SmallConfig(), &RealPluginsApp::OnEvent, &app_));
  // Drops the events of the initialization, so that the search below sees only what came later.
  app_.Take(pusher);
  // The output's and the capture's event records, as the plugins send them.
  EXPECT_EQ(0,
            pusher.events().PluginMsgProcess(
                std::make_shared<avcore::EventNotifyReq>(0x30030902, -7, 3)));
  auto capture = std::make_shared<avcore::CaptureEventNotifyReq>(0x10005503);
  capture->value = 2;
  EXPECT_EQ(0, pusher.events().PluginMsgProcess(capture));
  // An encoder error is reported, not passed on.
  EXPECT_EQ(0, pusher.events().PluginMsgProcess(
                   std::make_shared<avcore::VideoEncoderStateRsp>(
                       kVideoEncoderError, 12, 0)));
  // Other events of the running plugins may come in between.
  const std::vector<int> ids = app_.Take(pusher);
  // The second search starts where the first id was found, so it also checks order: 0x10005503
  // must follow 0x30030902. If the first id is missing, both checks fail.
  const auto event = std::find(ids.begin(), ids.end(), 0x30030902);
  EXPECT_NE(ids.end(), event);
  EXPECT_NE(ids.end(), std::find(event, ids.end(), 0x10005503));
  EXPECT_EQ(ids.end(), std::find(ids.begin(), ids.end(),
                                 static_cast<int>(kVideoEncoderError)));
  EXPECT_EQ(0, pusher.UnInit());
}

// Preview on the shipped plugins with the synthetic camera, over and over:
// every cycle must show camera pictures on the display layer and leave
// nothing behind (LSan). TAVO_PUSHER_CYCLES sets the count (the full run
// is 50).
TEST_F(RealPluginsTest, PreviewCyclesWithSyntheticCamera) {
  int cycles = 5;
  // atoi gives 0 for text that is not a number, and max raises that to 1, so at least one cycle
  // runs.
  if (const char* env = getenv("TAVO_PUSHER_CYCLES"))
    cycles = std::max(1, atoi(env));
  platform::testing::UseHeadlessGl();
  platform::DisplayLayer layer(96, 72);
  for (int i = 0; i < cycles; ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i));
    auto pusher = std::make_unique<NativeLivePusher>(MakeRealPluginSet());
    ASSERT_EQ(0, pusher->InitWithConfig(SmallConfig(), &RealPluginsApp::OnEvent,
                                        &app_));
    const int started = pusher->StartPreview(&layer, 96, 72, true);
    // Only the first cycle may end for lack of GL. Once a preview has started, a later failure is
    // a real one and reaches the assertion below.
    if (started != 0 && i == 0) {
      // Only a machine without OpenGL ES gets here.
      EXPECT_EQ(0, pusher->UnInit());
      TAVO_REQUIRE_PEERS(
          platform::testing::NoGlReason("the render plugin has none"));
    }
    ASSERT_EQ(0, started);
    auto* capture =
        Find<avcore::CaptureVideoPlugin>(*pusher, kCaptureVideoPlugin);
    ASSERT_NE(nullptr, capture);
    EXPECT_EQ(avcore::CaptureVideoPlugin::kStarted, capture->status());
    // The virtual audio device captures from init on.
    auto* device = Find<avcore::AudioDevicePlugin>(*pusher, kAudioDevicePlugin);
    ASSERT_NE(nullptr, device);
    EXPECT_EQ(avcore::AudioDevicePlugin::kStateStarted,
              device->capture_state());
    // Real time: the camera and the device pace themselves. A few seconds
    // at most.
    const int64_t presents_before = layer.PresentCount();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Ends as soon as camera, display and audio have each delivered something, or after 5 s. A
    // timeout is not reported here; the three checks after the loop show which of them stayed
    // silent.
    while ((capture->GetLastFramePtsMs() <= 0 ||
            layer.PresentCount() == presents_before ||
            device->last_capture_time_ms() <= 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(capture->GetLastFramePtsMs(), 0);
    // The layer is shared by all cycles and its count may include earlier presents, so it is
    // compared with the value read before the wait, not with zero.
    EXPECT_GT(layer.PresentCount(), presents_before);
    EXPECT_GT(device->last_capture_time_ms(), 0);
    ASSERT_EQ(0, pusher->StopPreview());
    // Taking the ids empties the list, so the started event of one cycle cannot satisfy the check
    // of the next.
    const std::vector<int> ids = app_.Take(*pusher);
    EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(),
                                   static_cast<int>(kEventPreviewStartedId)));
    EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(),
                                   static_cast<int>(kEventPreviewStoppedId)));
    // Read before UnInit, while the pusher still holds the plugin behind this raw pointer.
    EXPECT_EQ(avcore::CaptureVideoPlugin::kUninit, capture->status());
    EXPECT_EQ(0, pusher->UnInit());
  }
}

// The application's filter and detector see the camera pictures of a
// preview through the shipped plugins, and the render plugin puts out
// pictures of the capture size.
TEST_F(RealPluginsTest, ApplicationHooksSeePreviewFrames) {
  // Atomic because the callbacks may run on other threads while the test polls. Declared before
  // the pusher, so it is destroyed after it.
  struct Hooks {
    std::atomic<int> filter_creates{0}, filtered{0}, detector_creates{0},
        detected{0};
  } hooks;
  platform::testing::UseHeadlessGl();
  platform::DisplayLayer layer(96, 72);
  NativeLivePusher pusher(MakeRealPluginSet());
  // The lambdas capture nothing, so they convert to plain function pointers and reach the counters
  // through the user pointer. Both hooks are set before InitWithConfig.
  ASSERT_EQ(
      0, pusher.hooks().SetCustomFilter(
             &hooks,
             [](void* h, void*) { ++static_cast<Hooks*>(h)->filter_creates; },
             [](int32_t texture, int32_t, int32_t, int64_t, void* h) {
               ++static_cast<Hooks*>(h)->filtered;
               // Handing back the incoming texture leaves the picture unchanged.
               return texture;
             },
             [](void*) {}));
  ASSERT_EQ(0, pusher.hooks().SetCustomDetector(
                   &hooks,
                   [](void* h) { ++static_cast<Hooks*>(h)->detector_creates; },
                   [](void*, int32_t, int32_t, int32_t, int32_t, int64_t,
                      void* h) -> int64_t {
                     ++static_cast<Hooks*>(h)->detected;
                     return 0;
                   },
                   [](void*) {}));
  ASSERT_EQ(
      0, pusher.InitWithConfig(SmallConfig(), &RealPluginsApp::OnEvent, &app_));
  if (pusher.StartPreview(&layer, 96, 72, true) != 0) {
    EXPECT_EQ(0, pusher.UnInit());
    TAVO_REQUIRE_PEERS(
        platform::testing::NoGlReason("the render plugin has none"));
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((hooks.filtered == 0 || hooks.detected == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(hooks.filtered.load(), 0);
  EXPECT_GT(hooks.detected.load(), 0);

  // The render plugin's output, the pictures an encoder would take.
  std::shared_ptr<avcore::PluginInterface> render;
  for (const auto& p : pusher.GetPluginList()) {
    if (p && p->id() == kVideoRenderPlugin)
      render = p;
  }
  ASSERT_NE(nullptr, render);
  auto sink = std::make_shared<avcore::testing_support::FrameSink>(
      pusher.micro_core(), 40);
  std::atomic<int> output_frames{0};
  sink->on_frame = [&](const std::shared_ptr<duv::VideoFrame>& f) {
    // Counts only frames of the configured size; the display layer is 96x72, so a picture scaled
    // for the display would not count.
    if (f && f->width == 192 && f->height == 144)
      ++output_frames;
  };
  ASSERT_EQ(0, sink->Init());
  ASSERT_EQ(0, pusher.micro_core()->LinkSourceDest(render, sink, nullptr));
  EXPECT_TRUE(sink->WaitFor(3));
  EXPECT_GT(output_frames.load(), 0);
  // Unlinked before the sink shuts down and while the pusher is still up. The frame callback
  // refers to a local counter, so frames must stop before the test returns.
  EXPECT_EQ(0, pusher.micro_core()->UnLinkSourceDest(render, sink, nullptr));
  sink->UnInit();
  EXPECT_EQ(0, pusher.StopPreview());
  EXPECT_EQ(0, pusher.UnInit());
  // Checked after UnInit, so a second creation at any point of the run, including the stop, would
  // show as 2.
  EXPECT_EQ(1, hooks.filter_creates.load());
  EXPECT_EQ(1, hooks.detector_creates.load());
}

}  // namespace
}  // namespace engine
