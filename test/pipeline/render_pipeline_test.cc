// The camera path into the render plugin: synthetic camera, capture plugin,
// render plugin, a sink, over real links and queues, in real time. The
// camera runs TAVO_RENDER_E2E_SECONDS (2 s unless set; 10 for the full
// check) after its first frame; frames that queue up at the render plugin
// are drained before the counts are taken, as pacing follows the frames'
// time stamps, not their arrival.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/micro_core.h"
#include "device/video/video_capture.h"
#include "device/video/video_capture_objc.h"
#include "gtest/gtest.h"
#include "platform/capture/capture_device.h"
#include "platform/capture/synthetic_picture.h"
#include "platform/gl/display_layer.h"
#include "platform/gl/eagl_context.h"
#include "platform/media/pixel_buffer.h"
#include "platform/testing/headless_gl.h"
#include "plugins/capture_video_plugin.h"
#include "plugins/testing/frame_sink.h"
#include "render/video_render_plugin.h"
#include "testing/peer_check.h"

namespace avcore {
namespace {

using testing_support::FrameSink;

void FlushCamera() {
  avbase::VideoCapture::Instance()->camera()->FlushCameraQueueForTesting();
}

// Waits until `plugin` ran the data tasks posted so far.
bool Drain(PluginInterface& plugin, int timeout_ms) {
  auto done = std::make_shared<rtc::Event>(false, false);
  if (plugin.GetTaskQueue()->PostTask(CoreTask::create(
          RTC_FROM_HERE, "drain", kTaskData, [done] { done->Set(); })) != 0) {
    return false;
  }
  return done->Wait(timeout_ms);
}

TEST(RenderPipelineTest, SyntheticCameraThroughCaptureAndRender) {
  int seconds = 2;
  if (const char* env = std::getenv("TAVO_RENDER_E2E_SECONDS"))
    seconds = std::max(1, atoi(env));
  constexpr int kW = 720, kH = 1280, kCameraFps = 30, kFps = 20;
  platform::testing::UseHeadlessGl();
  platform::AVCaptureDevice::ResetDevicesForTesting();
  const int64_t buffers_before = platform::CVPixelBufferInUseCountForTesting();

  MicroCoreHandler core;
  auto capture = std::make_shared<CaptureVideoPlugin>(&core, 4);
  auto render = std::make_shared<VideoRenderPlugin>(&core, 9);
  auto sink = std::make_shared<FrameSink>(&core, 20);
  ASSERT_EQ(0, capture->Init());
  ASSERT_EQ(0, render->Init());
  ASSERT_EQ(0, sink->Init());

  // The engine's rendering set-up.
  ASSERT_NE(nullptr, render->CreateGLContext());
  if (!render->AttachGLContext(nullptr)) {
    capture->UnInit();
    render->UnInit();
    TAVO_REQUIRE_PEERS(platform::testing::NoGlReason());
  }
  auto req = std::make_shared<RenderInitReq>();
  req->output_width = kW;
  req->output_height = kH;
  req->has_screen = true;
  ASSERT_EQ(0, render->Initial(req));
  ASSERT_EQ(0, render->SetFrameRate(kFps));
  ASSERT_EQ(0, render->ScreenSizeDoChange(kW / 4, kH / 4));
  int32_t view_id = 0;
  ASSERT_EQ(0, render->AddFrameView(false, true, &view_id));
  auto layer = std::make_shared<platform::DisplayLayer>(kW / 4, kH / 4);
  ASSERT_EQ(0, render->SetDisplayWindow(layer, 0));

  ASSERT_EQ(0, core.LinkSourceDest(capture, render, nullptr));
  ASSERT_EQ(0, core.LinkSourceDest(render, sink, nullptr));
  // What reached the render plugin: a loaded machine may drop camera
  // frames before they get there, which is not the render plugin's doing.
  auto tap = std::make_shared<FrameSink>(&core, 21);
  ASSERT_EQ(0, tap->Init());
  ASSERT_EQ(0, core.LinkSourceDest(capture, tap, nullptr));
  capture->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [] {});
  render->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [] {});

  struct Seen {
    int64_t index, ts;
  };
  std::vector<Seen> seen;
  std::vector<std::shared_ptr<duv::VideoFrame>> kept;
  int wrong_shape = 0;
  sink->on_frame = [&](const std::shared_ptr<duv::VideoFrame>& f) {
    if (!f || f->format != kImageFormatI420 || f->width != kW ||
        f->height != kH || f->strides[0] != kW || f->strides[1] != kW / 2) {
      ++wrong_shape;
      return;
    }
    seen.push_back({platform::ReadSyntheticPictureIndex(f->data, kW, kW, kH),
                    f->timestamp});
    if (seen.size() % 10 == 1)
      kept.push_back(f);
  };

  std::vector<Seen> fed;
  tap->on_frame = [&](const std::shared_ptr<duv::VideoFrame>& f) {
    if (!f || f->width != kW || f->height != kH)
      return;
    fed.push_back({platform::ReadSyntheticPictureIndex(f->data, kW, kW, kH),
                   f->timestamp});
  };

  CaptureVideoConfig config;
  config.width = kW;
  config.height = kH;
  config.fps = kCameraFps;
  ASSERT_EQ(0, capture->CaptureInit(&config));
  ASSERT_EQ(0, capture->CaptureStart(3));
  ASSERT_TRUE(sink->WaitFor(1, 10000));
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ASSERT_EQ(0, capture->CaptureStop());
  FlushCamera();
  ASSERT_TRUE(Drain(*capture, 10000));
  ASSERT_TRUE(Drain(*render, 120000));
  ASSERT_EQ(0, capture->CaptureDestory());
  FlushCamera();

  ASSERT_EQ(0, wrong_shape);
  ASSERT_GT(seen.size(), 5u);
  // Every camera frame that reached the render plugin is either composed
  // or left out by the pacing rule (a frame is composed when it comes more
  // than the credit less half an interval after the last composed one; the
  // credit shrinks by the lateness and stays at 0 when it would go
  // negative). The oracle runs over the frames the camera delivered.
  std::vector<Seen> expected;
  {
    const int64_t interval = 1000000 / kFps;
    int64_t credit = interval, last = 0;
    for (const Seen& f : fed) {
      if (last > 0 && last < f.ts) {
        const int64_t elapsed = f.ts - last;
        if (elapsed <= credit - interval / 2)
          continue;
        credit = std::max<int64_t>(0, credit + interval - elapsed);
      }
      last = f.ts;
      expected.push_back(f);
    }
  }
  ASSERT_EQ(expected.size(), seen.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    ASSERT_EQ(expected[i].index, seen[i].index) << i;
    ASSERT_EQ(expected[i].ts, seen[i].ts) << i;
    if (i > 0)
      ASSERT_GT(seen[i].index, seen[i - 1].index) << i;
  }
  // With no camera frame lost the output keeps 20 a second of camera time.
  const bool camera_complete = fed.back().index - fed.front().index + 1 ==
                               static_cast<int64_t>(fed.size());
  const double span_s =
      static_cast<double>(fed.back().ts - fed.front().ts) / 1e6;
  if (camera_complete)
    EXPECT_NEAR(kFps * span_s, static_cast<double>(seen.size()), 3.0);
  RecordProperty("camera_frames", static_cast<int>(fed.size()));
  RecordProperty("camera_frames_lost",
                 static_cast<int>(fed.back().index - fed.front().index + 1 -
                                  static_cast<int64_t>(fed.size())));
  RecordProperty("frames_out", static_cast<int>(seen.size()));
  // The picture is the generator's, upright in portrait as the phone is
  // held: luma against a redrawn picture (full range in, limited range
  // out).
  std::vector<uint8_t> y(kW * kH), uv(kW * kH / 2);
  for (const auto& f : kept) {
    const int64_t index =
        platform::ReadSyntheticPictureIndex(f->data, kW, kW, kH);
    platform::RenderSyntheticPictureNV12(static_cast<uint32_t>(index),
                                         kCameraFps, kW, kH, y.data(), kW,
                                         uv.data(), kW);
    double diff = 0;
    int n = 0;
    for (int r = 4; r < kH; r += 16) {
      for (int c = 4; c < kW; c += 16) {
        const double expected = 16 + y[r * kW + c] * 219.0 / 255.0;
        diff += std::abs(expected - f->data[r * kW + c]);
        ++n;
      }
    }
    EXPECT_LT(diff / n, 6.0) << "frame " << index;
  }
  kept.clear();

  render->Destroy();
  render->DestroyDisplayWindow();
  render->DetachGLContext();
  capture->UnInit();
  render->UnInit();
  sink->UnInit();
  tap->UnInit();
  core.UnlinkAll();
  EXPECT_EQ(buffers_before, platform::CVPixelBufferInUseCountForTesting());
}

}  // namespace
}  // namespace avcore
