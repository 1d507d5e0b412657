// The whole video push path with real parts and a real server: synthetic
// camera -> capture plugin -> render plugin -> video encoder plugin (the
// hardware encoder's stand-in) -> RTMP pusher plugin -> nginx with the rtmp
// module, recording. The camera runs in real time for
// TAVO_PIPELINE_SECONDS (3 s unless set; 20 for the full check). ffprobe
// and ffmpeg check the recording; the pattern's frame numbers in the
// decoded pictures must match what the render plugin put out, with gaps
// only for frames the plugins reported as dropped.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/event.h"
#include "core/duv_video_frame.h"
#include "core/event_msg.h"
#include "core/event_notify_req.h"
#include "core/image_format.h"
#include "core/micro_core.h"
#include "device/video/video_capture.h"
#include "device/video/video_capture_objc.h"
#include "gtest/gtest.h"
#include "output/rtmp/rtmp_pusher_plugin.h"
#include "platform/capture/capture_device.h"
#include "platform/capture/synthetic_picture.h"
#include "platform/gl/display_layer.h"
#include "platform/testing/headless_gl.h"
#include "plugins/capture_video_plugin.h"
#include "plugins/testing/frame_sink.h"
#include "plugins/video_encoder_plugin.h"
#include "render/video_render_plugin.h"
#include "testing/media_probe.h"
#include "testing/nginx_rtmp.h"
#include "testing/peer_check.h"

namespace avcore {
namespace {

using testing_support::FrameSink;

// The camera's sensor size for a 544-wide push (see MapResolution), and the
// default push size the render plugin scales to.
constexpr int kCamW = 720, kCamH = 1280, kCameraFps = 30;
constexpr int kRtmpCamW = 544, kRtmpCamH = 960, kPushFps = 20, kCameraGop = 40;

// The camera delivers the pattern upright in portrait, as the phone is
// held; its frame number is read from the top rows.
int64_t PortraitIndex(const uint8_t* portrait, int pw, int ph) {
  return platform::ReadSyntheticPictureIndex(portrait, pw, pw, ph);
}

bool DrainCamera(PluginInterface& plugin, int timeout_ms) {
  auto done = std::make_shared<rtc::Event>(false, false);
  if (plugin.GetTaskQueue()->PostTask(CoreTask::create(
          RTC_FROM_HERE, "drain", kTaskData, [done] { done->Set(); })) != 0) {
    return false;
  }
  return done->Wait(timeout_ms);
}

TEST(RtmpCameraPipelineTest, CameraToServerRecordingMatchesRenderedFrames) {
  TAVO_REQUIRE_PEERS(test::NginxRtmp::MissingReason());
  TAVO_REQUIRE_PEERS(test::MediaToolsMissingReason());
  int seconds = 3;
  if (const char* env = std::getenv("TAVO_PIPELINE_SECONDS"))
    seconds = std::max(1, atoi(env));

  platform::testing::UseHeadlessGl();
  platform::AVCaptureDevice::ResetDevicesForTesting();
  auto server = test::NginxRtmp::Start();
  ASSERT_TRUE(server) << "nginx did not start";

  MicroCoreHandler core;
  std::mutex mutex;
  std::vector<uint64_t> codes;
  core.SetNotifyHandler([&](std::shared_ptr<PluginMsg> msg) {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto* e = dynamic_cast<EventNotifyReq*>(msg.get()))
      codes.push_back(static_cast<uint64_t>(e->event_id));
    else if (auto* x = dynamic_cast<ExEventMsg*>(msg.get()))
      codes.push_back(x->event_id);
    return 0;
  });
  auto count = [&](uint64_t code) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::count(codes.begin(), codes.end(), code);
  };

  auto capture = std::make_shared<CaptureVideoPlugin>(&core, 4);
  auto render = std::make_shared<VideoRenderPlugin>(&core, 9);
  auto encoder = std::make_shared<VideoEncoderPlugin>(&core, 5);
  auto pusher = std::make_shared<RtmpPusherPlugin>(
      &core, 12, "FMLE/3.0 (compatible; tavo)");
  auto tap = std::make_shared<FrameSink>(&core, 21);
  auto camera_tap = std::make_shared<FrameSink>(&core, 22);
  ASSERT_EQ(0, camera_tap->Init());
  ASSERT_EQ(0, capture->Init());
  ASSERT_EQ(0, render->Init());
  ASSERT_EQ(0, encoder->Init());
  ASSERT_EQ(0, pusher->PluginInterface::Init());
  ASSERT_EQ(0, tap->Init());

  ASSERT_NE(nullptr, render->CreateGLContext());
  if (!render->AttachGLContext(nullptr)) {
    capture->UnInit();
    render->UnInit();
    encoder->UnInit();
    pusher->UnInit();
    tap->UnInit();
    TAVO_REQUIRE_PEERS(platform::testing::NoGlReason());
  }
  auto req = std::make_shared<RenderInitReq>();
  req->output_width = kRtmpCamW;
  req->output_height = kRtmpCamH;
  req->has_screen = true;
  ASSERT_EQ(0, render->Initial(req));
  ASSERT_EQ(0, render->SetFrameRate(kPushFps));
  // The engine's preview: a small screen with the camera's view on it.
  ASSERT_EQ(0, render->ScreenSizeDoChange(kRtmpCamW / 4, kRtmpCamH / 4));
  int32_t view_id = 0;
  ASSERT_EQ(0, render->AddFrameView(false, true, &view_id));
  auto layer =
      std::make_shared<platform::DisplayLayer>(kRtmpCamW / 4, kRtmpCamH / 4);
  ASSERT_EQ(0, render->SetDisplayWindow(layer, 0));

  encoder->SetTargetPluginId(9);
  pusher->SetTargetPluginId(5);
  ASSERT_EQ(0, core.LinkSourceDest(capture, render, nullptr));
  ASSERT_EQ(0, core.LinkSourceDest(render, encoder, nullptr));
  ASSERT_EQ(0, core.LinkSourceDest(encoder, pusher, nullptr));
  // What the render plugin put out, as the encoder receives it.
  ASSERT_EQ(0, core.LinkSourceDest(render, tap, nullptr));
  // What the camera delivered: a loaded machine may lose camera frames
  // before the chain sees them, which is none of the chain's doing.
  ASSERT_EQ(0, core.LinkSourceDest(capture, camera_tap, nullptr));

  VideoEncoderInitConfig enc;
  enc.width = kRtmpCamW;
  enc.height = kRtmpCamH;
  enc.fps = kPushFps;
  enc.gop_frames = kCameraGop;
  enc.bitrate_kbps = 1200;
  enc.max_bitrate_kbps = 1500;
  ASSERT_EQ(0, encoder->InitEnc(enc));
  PusherInitReq push;
  push.audio_only = 0;
  push.connect_retry_count = 5;
  push.reconnect_interval_ms = 1000;
  ASSERT_EQ(0, pusher->Init(push));
  ASSERT_EQ(0, pusher->Start(server->Url("cam")));

  std::vector<int64_t> rendered;
  int wrong_shape = 0;
  tap->on_frame = [&](const std::shared_ptr<duv::VideoFrame>& f) {
    if (!f || f->width != kRtmpCamW || f->height != kRtmpCamH ||
        f->strides[0] != kRtmpCamW) {
      ++wrong_shape;
      return;
    }
    rendered.push_back(PortraitIndex(f->data, kRtmpCamW, kRtmpCamH));
  };

  std::vector<int64_t> delivered;
  camera_tap->on_frame = [&](const std::shared_ptr<duv::VideoFrame>& f) {
    if (f && f->width == kCamW && f->height == kCamH && f->strides[0] == kCamW)
      delivered.push_back(PortraitIndex(f->data, kCamW, kCamH));
  };

  CaptureVideoConfig cam;
  cam.width = kRtmpCamW;
  cam.height = kRtmpCamH;
  cam.fps = kCameraFps;
  ASSERT_EQ(0, capture->CaptureInit(&cam));
  ASSERT_EQ(0, capture->CaptureStart(3));
  ASSERT_TRUE(tap->WaitFor(1, 10000));
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ASSERT_EQ(0, capture->CaptureStop());
  avbase::VideoCapture::Instance()->camera()->FlushCameraQueueForTesting();
  ASSERT_TRUE(DrainCamera(*capture, 10000));
  ASSERT_TRUE(DrainCamera(*render, 120000));
  ASSERT_TRUE(DrainCamera(*encoder, 60000));
  // Releasing the encoder completes the frames it still holds.
  ASSERT_EQ(0, encoder->UnInitEnc());
  ASSERT_TRUE(DrainCamera(*pusher, 60000));
  for (int spins = 0; spins < 5000; ++spins) {
    bool idle = false;
    pusher->GetTaskQueue()->InvokeInternal(
        RTC_FROM_HERE, [&] { idle = pusher->context()->mVideoQueue.empty(); });
    if (idle)
      break;
    rtc::Event(false, false).Wait(2);
  }
  const int64_t encoded = encoder->GetStatistics().total_frames;
  const int64_t push_drops = pusher->context()->mVideoDropCount.load();
  EXPECT_EQ(1, count(kRtmpEventPushStarted));
  ASSERT_EQ(0, pusher->Reset());
  server->Stop();

  ASSERT_EQ(0, capture->CaptureDestory());
  avbase::VideoCapture::Instance()->camera()->FlushCameraQueueForTesting();
  render->Destroy();
  render->DestroyDisplayWindow();
  render->DetachGLContext();
  pusher->StopWorking();
  pusher->Uninit();
  capture->UnInit();
  render->UnInit();
  encoder->UnInit();
  pusher->UnInit();
  tap->UnInit();
  camera_tap->UnInit();
  core.UnlinkAll();

  ASSERT_EQ(0, wrong_shape);
  ASSERT_GT(rendered.size(), size_t{kPushFps});
  for (size_t i = 1; i < rendered.size(); ++i)
    ASSERT_GT(rendered[i], rendered[i - 1]) << "rendered frame " << i;
  // The encoder drops nothing on its own; every rendered frame is encoded.
  EXPECT_EQ(static_cast<int64_t>(rendered.size()), encoded);

  const std::string rec = server->Recording("cam");
  const auto streams = test::ProbeStreams(rec);
  ASSERT_EQ(1u, streams.size()) << server->ErrorLog();
  EXPECT_EQ("h264", streams[0].codec);
  EXPECT_EQ(kRtmpCamW, streams[0].width);
  EXPECT_EQ(kRtmpCamH, streams[0].height);

  const auto packets = test::ProbePackets(rec, "v");
  ASSERT_GT(packets.size(), 1u);
  double last_dts = -1;
  std::vector<size_t> keys;
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_GT(packets[i].dts, last_dts) << "packet " << i;
    last_dts = packets[i].dts;
    if (packets[i].key)
      keys.push_back(i);
  }
  // The render plugin paces to 20 a second of camera time.
  const double fps = (packets.size() - 1) / (last_dts - packets[0].dts);
  ASSERT_FALSE(delivered.empty());
  const int64_t camera_lost = delivered.back() - delivered.front() + 1 -
                              static_cast<int64_t>(delivered.size());
  RecordProperty("camera_frames_lost", static_cast<int>(camera_lost));
  if (camera_lost == 0)
    EXPECT_NEAR(kPushFps, fps, kPushFps * 0.05);
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(0u, keys[0]);
  // The encoder keys by media time (the GOP as a duration), and the paced
  // frames come 33 or 67 ms apart: a key frame is the first frame at least
  // one GOP after the last.
  if (push_drops == 0) {
    const int64_t gop_ms = kCameraGop * 1000 / kPushFps;
    // FLV times are whole milliseconds. The encoder keys on the frames'
    // own millisecond times, while the pusher cuts microsecond times less
    // its first frame's to milliseconds: two grids up to 1 ms apart, so a
    // gap in the file may read 1 ms longer or shorter than the encoder saw
    // it (a 1999 ms gap may read 2000, a 2000 ms one 1999).
    constexpr int64_t kGridMs = 1;
    auto ms = [&](size_t i) { return std::llround(packets[i].dts * 1000); };
    for (size_t k = 1; k < keys.size(); ++k) {
      const int64_t span = ms(keys[k]) - ms(keys[k - 1]);
      EXPECT_GE(span, gop_ms - kGridMs) << "key frame " << k;
      // The frame before it was still inside the GOP, however far apart a
      // loaded machine spaced the frames.
      const int64_t before = ms(keys[k] - 1) - ms(keys[k - 1]);
      EXPECT_LT(before, gop_ms + kGridMs) << "key frame " << k;
    }
  }

  // The render plugin's pacing spaces the frames unevenly (a 30 fps camera
  // thinned to 20); the decoders keep their times.
  EXPECT_EQ("", test::DecodeErrors(rec));

  std::string err;
  const std::string raw = test::DecodeRawVideo(rec, "gray", "", &err);
  ASSERT_EQ("", err);
  std::vector<int64_t> decoded;
  const size_t frame_bytes = size_t{kRtmpCamW} * kRtmpCamH;
  for (size_t at = 0; at + frame_bytes <= raw.size(); at += frame_bytes) {
    decoded.push_back(
        PortraitIndex(reinterpret_cast<const uint8_t*>(raw.data()) + at,
                      kRtmpCamW, kRtmpCamH));
  }
  // The recording is the rendered sequence less the pusher's reported drops.
  EXPECT_EQ(static_cast<int64_t>(rendered.size()) - push_drops,
            static_cast<int64_t>(decoded.size()));
  size_t r = 0;
  for (size_t i = 0; i < decoded.size(); ++i) {
    while (r < rendered.size() && rendered[r] != decoded[i])
      ++r;
    ASSERT_LT(r, rendered.size())
        << "decoded frame " << i << " (" << decoded[i] << ") never rendered";
  }
  if (push_drops == 0)
    EXPECT_EQ(rendered, decoded);
  RecordProperty("frames_rendered", static_cast<int>(rendered.size()));
  RecordProperty("frames_dropped", static_cast<int>(push_drops));
}

}  // namespace
}  // namespace avcore
