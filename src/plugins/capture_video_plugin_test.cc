#include "plugins/capture_video_plugin.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/event.h"
#include "base/rtc_base/location.h"
#include "base/rtc_base/time_utils.h"
#include "core/duv_video_frame.h"
#include "core/event_msg.h"
#include "core/event_notify_req.h"
#include "core/micro_core.h"
#include "device/video/video_capture.h"
#include "device/video/video_capture_objc.h"
#include "gtest/gtest.h"
#include "platform/capture/capture_device.h"
#include "platform/capture/synthetic_picture.h"
#include "platform/media/pixel_buffer.h"
#include "plugins/testing/frame_sink.h"
#include "plugins/video_detect_plugin.h"
#include "testing/log_recorder.h"

namespace avcore {
namespace {

using testing_support::FrameSink;
using testing_support::FrontEndLog;

constexpr int kCaptureId = 4;
constexpr int kDetectId = 13;
constexpr int kSinkId = 20;

// Waits until the process-wide camera has run everything posted to it.
void FlushCamera() {
  avbase::VideoCapture::Instance()->camera()->FlushCameraQueueForTesting();
}

// A 4 x 2 NV12 camera frame of `type` stamped `pts_us`.
std::shared_ptr<avbase::VideoFrame> CameraFrame(int64_t pts_us, int type = 1) {
  auto* block = static_cast<uint8_t*>(malloc(12));
  for (int i = 0; i < 12; ++i)
    block[i] = static_cast<uint8_t>(i + 1);
  const int32_t strides[4] = {4, 4, 0, 0};
  auto frame = avbase::VideoFrame::VideoFrameI420(
      block, block, block + 8, nullptr, 12, strides, 4, 2, type, 0);
  frame->timestamp_us = pts_us;
  frame->timestamp_ms = pts_us / 1000;
  return frame;
}

class CaptureVideoPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No camera: these tests drive the plugin's own frame path.
    platform::AVCaptureDevice::SetDevicesForTesting({});
    core_.SetNotifyHandler([this](std::shared_ptr<PluginMsg> msg) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto* e = dynamic_cast<EventNotifyReq*>(msg.get()))
        events_.push_back(e->event_id);
      else if (auto* x = dynamic_cast<ExEventMsg*>(msg.get()))
        events_.push_back(static_cast<int64_t>(x->event_id));
      return 0;
    });
    plugin_ = std::make_shared<CaptureVideoPlugin>(&core_, kCaptureId);
    sink_ = std::make_shared<FrameSink>(&core_, kSinkId);
    ASSERT_EQ(0, plugin_->Init());
    ASSERT_EQ(0, core_.LinkSourceDest(plugin_, sink_, nullptr));
    plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [] {});
  }
  void TearDown() override {
    if (plugin_->status() != CaptureVideoPlugin::kUninit)
      plugin_->CaptureDestory();
    FlushCamera();
    plugin_->UnInit();
    core_.UnlinkAll();
    platform::AVCaptureDevice::ResetDevicesForTesting();
  }
  std::vector<int64_t> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  MicroCoreHandler core_;
  std::shared_ptr<CaptureVideoPlugin> plugin_;
  std::shared_ptr<FrameSink> sink_;
  std::mutex mutex_;
  std::vector<int64_t> events_;
};

TEST_F(CaptureVideoPluginTest, StatesAndCodes) {
  FrontEndLog log;
  EXPECT_EQ(CaptureVideoPlugin::kNoCameraValue, plugin_->GetCameraMaxZoom());
  EXPECT_EQ(CaptureVideoPlugin::kNoCameraValue, plugin_->GetCameraExposure());
  EXPECT_EQ(CaptureVideoPlugin::kNoCameraValue,
            plugin_->GetCameraMinExposure());
  EXPECT_EQ(CaptureVideoPlugin::kNoCameraValue,
            plugin_->GetCameraMaxExposure());
  EXPECT_EQ(268455936.0f, CaptureVideoPlugin::kNoCameraValue);
  CameraControlReq zoom;
  zoom.type = CameraControlReq::kZoom;
  zoom.value = 2;
  const int kInvalid = CaptureVideoPlugin::kErrInvalidState;
  EXPECT_EQ(kInvalid, plugin_->ControlCamera(&zoom));
  EXPECT_EQ(kInvalid, plugin_->CaptureStart(1));
  EXPECT_EQ(kInvalid, plugin_->CaptureResume());
  EXPECT_EQ(kInvalid, plugin_->CaptureDestory());
  EXPECT_EQ(-2, plugin_->CaptureInit(nullptr));

  CaptureVideoConfig config;
  config.width = 640;
  config.height = 480;
  config.fps = 15;
  config.orientation = 2;
  ASSERT_EQ(0, plugin_->CaptureInit(&config));
  EXPECT_EQ(CaptureVideoPlugin::kInited, plugin_->status());
  EXPECT_EQ(0, plugin_->CaptureInit(&config));  // kept, with a warning
  EXPECT_EQ(1, log.Count("CaptureInit() return invalid state"));
  EXPECT_EQ(kInvalid, plugin_->CaptureStop());
  EXPECT_EQ(kInvalid, plugin_->CapturePause());
  EXPECT_EQ(0, plugin_->CaptureStart(9));
  EXPECT_EQ(0, plugin_->CaptureStart(9));
  EXPECT_EQ(1, log.Count("CaptureStart() already started"));
  EXPECT_EQ(CaptureVideoPlugin::kStarted, plugin_->status());
  EXPECT_EQ(0, plugin_->ControlCamera(&zoom));
  EXPECT_EQ(0, plugin_->CapturePause());
  EXPECT_TRUE(plugin_->IsPaused());
  EXPECT_EQ(0, plugin_->CapturePause());
  EXPECT_EQ(0, plugin_->CaptureStop());
  EXPECT_EQ(std::vector<int64_t>{CaptureVideoPlugin::kEventCameraClosed},
            events());
  EXPECT_EQ(kInvalid, plugin_->CaptureStop());
  EXPECT_EQ(1u, events().size());
  // A stopped camera is resumed, not started again.
  EXPECT_EQ(0, plugin_->CaptureResume());
  EXPECT_EQ(1, log.Count("CaptureResume() resume video capture"));
  EXPECT_EQ(CaptureVideoPlugin::kStarted, plugin_->status());
  plugin_->SetFrameRate(0);  // refused, no division by zero
  plugin_->SetFrameRate(20);
  EXPECT_EQ(1, log.Count("set frame rate fps=20, frame_interval=50"));
  EXPECT_EQ(0, plugin_->CaptureDestory());
  EXPECT_EQ(CaptureVideoPlugin::kUninit, plugin_->status());
  EXPECT_EQ(kInvalid, plugin_->CaptureDestory());
}

TEST(CaptureVideoPluginStaticTest, ResolutionFormatAndStatusTables) {
  const struct {
    int w, h, want_w, want_h;
  } kSizes[] = {
      {540, 960, 720, 1280}, {960, 540, 1280, 720}, {1280, 720, 1280, 720},
      {544, 960, 720, 1280}, {368, 640, 480, 640},  {640, 360, 640, 480},
      {192, 320, 288, 352},  {320, 180, 352, 288},  {100, 80, 100, 80},
  };
  for (const auto& c : kSizes) {
    int w = 0, h = 0;
    CaptureVideoPlugin::MapResolution(c.w, c.h, &w, &h);
    EXPECT_EQ(c.want_w, w) << c.w << "x" << c.h;
    EXPECT_EQ(c.want_h, h) << c.w << "x" << c.h;
  }
  const int kFormats[] = {5,  8,  7,  -1, -1, 6,  -1, 4,  3,  1,  3, 2,
                          -1, -1, -1, -1, 15, -1, 14, -1, -1, 13, -1};
  for (int type = 0; type < 23; ++type)
    EXPECT_EQ(kFormats[type], CaptureVideoPlugin::ImageFormatForFrameType(type))
        << type;
  EXPECT_STREQ("STARTED", CaptureVideoPlugin::StatusName(3));
  EXPECT_STREQ("UNKNOWN_STATUS", CaptureVideoPlugin::StatusName(9));
}

TEST_F(CaptureVideoPluginTest, FrameRateWindowAndFlowOnlyWhenStarted) {
  // 33,333 µs steps: the first window closes on frame 32 (1,033,323 µs),
  // the next 31 frames later, both at 30.
  int64_t pts = 5000000;
  for (int i = 0; i < 32; ++i, pts += 33333) {
    plugin_->OnVideoFrame(*CameraFrame(pts));
    EXPECT_EQ(i < 31 ? 0 : 30, plugin_->GetFrameRate()) << i;
  }
  for (int i = 0; i < 31; ++i, pts += 33333) {
    EXPECT_EQ(30, plugin_->GetFrameRate());
    plugin_->OnVideoFrame(*CameraFrame(pts));
  }
  EXPECT_EQ(30, plugin_->GetFrameRate());
  EXPECT_EQ((pts - 33333) / 1000, plugin_->GetLastFramePtsMs());
  EXPECT_EQ(0u, sink_->count());  // counted, but UNINIT passes nothing

  // Started: each frame goes on as a copy the pipeline frame owns, with the
  // stream id; a frame type without image format still flows.
  CaptureVideoConfig config;
  config.width = 192;
  config.height = 144;
  config.fps = 5;
  config.orientation = 2;
  ASSERT_EQ(0, plugin_->CaptureInit(&config));
  plugin_->OnVideoFrame(*CameraFrame(1000));
  EXPECT_EQ(0u, sink_->count());  // INITED
  ASSERT_EQ(0, plugin_->CaptureStart(7));
  for (int type : {1, 3}) {
    auto camera = CameraFrame(2000 + type, type);
    plugin_->OnVideoFrame(*camera);
    memset(camera->MutableDataY(), 0, 12);  // the camera reuses its memory
  }
  ASSERT_EQ(0, plugin_->CapturePause());
  plugin_->OnVideoFrame(*CameraFrame(3000));
  const auto frames = sink_->frames();
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ(kImageFormatNV12, frames[0]->format);
  EXPECT_EQ(-1, static_cast<int>(frames[1]->format));
  for (const auto& f : frames) {
    EXPECT_EQ(7, f->source_id);
    EXPECT_EQ(kCaptureId, f->source_plugin_id);
    EXPECT_EQ(4, f->width);
    EXPECT_EQ(2, f->height);
    ASSERT_EQ(12, f->size);
    for (int i = 0; i < 12; ++i)
      EXPECT_EQ(i + 1, f->data[i]);
  }
  EXPECT_EQ(2001, frames[0]->timestamp);
}

// The camera hands its frames over: the pipeline frame keeps the camera's
// memory (no copy) and the camera frame is left empty, so its destructor
// frees nothing (a double free under ASan otherwise). A frame that is
// dropped (not started) is taken and freed too.
TEST_F(CaptureVideoPluginTest, HandedOverFramesKeepTheCameraMemory) {
  CaptureVideoConfig config;
  config.width = 192;
  config.height = 144;
  config.fps = 5;
  ASSERT_EQ(0, plugin_->CaptureInit(&config));
  auto early = CameraFrame(1000);
  plugin_->OnOwnedVideoFrame(*early);
  EXPECT_EQ(nullptr, early->Data());
  ASSERT_EQ(0, plugin_->CaptureStart(7));
  auto camera = CameraFrame(2000);
  const void* memory = camera->Data();
  plugin_->OnOwnedVideoFrame(*camera);
  EXPECT_EQ(nullptr, camera->Data());
  EXPECT_EQ(avbase::VideoFrame::kNone, camera->type());
  camera.reset();
  const auto frames = sink_->frames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(memory, frames[0]->data);
  EXPECT_EQ(kImageFormatNV12, frames[0]->format);
  EXPECT_EQ(2000, frames[0]->timestamp);
  ASSERT_EQ(12, frames[0]->size);
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(i + 1, frames[0]->data[i]);
}

// A detector that reads the frame number the synthetic camera drew.
class IndexReadingDetector : public ICustomDetector {
 public:
  int Create() override { return 0; }
  int Process(uint8_t* data,
              int32_t width,
              int32_t height,
              int32_t,
              int32_t,
              int32_t) override {
    const int64_t index =
        platform::ReadSyntheticPictureIndex(data, width, width, height);
    std::lock_guard<std::mutex> lock(mutex);
    indexes.push_back(index);
    return 0;
  }
  int Destroy() override { return 0; }

  std::mutex mutex;
  std::vector<int64_t> indexes;
};

// The camera path from the synthetic camera through the capture and detect
// plugins to a sink, in real time. The run lasts TAVO_CAMERA_E2E_SECONDS
// (5 s unless set) of the camera's time stamps after the first frame.
TEST(CameraPipelineTest, SyntheticCameraThroughCaptureAndDetect) {
  int seconds = 5;
  if (const char* env = std::getenv("TAVO_CAMERA_E2E_SECONDS"))
    seconds = std::max(1, atoi(env));
  constexpr int kW = 1280, kH = 720, kFps = 30;
  platform::AVCaptureDevice::ResetDevicesForTesting();
  const int64_t buffers_before = platform::CVPixelBufferInUseCountForTesting();

  MicroCoreHandler core;
  auto capture = std::make_shared<CaptureVideoPlugin>(&core, kCaptureId);
  auto detect = std::make_shared<VideoDetectPlugin>(&core, kDetectId);
  auto sink = std::make_shared<FrameSink>(&core, kSinkId);
  auto detector = std::make_shared<IndexReadingDetector>();
  ASSERT_EQ(0, capture->Init());
  ASSERT_EQ(0, detect->Init());
  ASSERT_EQ(0, core.LinkSourceDest(capture, detect, nullptr));
  ASSERT_EQ(0, core.LinkSourceDest(detect, sink, nullptr));
  capture->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [] {});
  detect->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [] {});
  detect->SetDetector(detector, kW, kH);

  // Checked as frames arrive; every 10th frame is kept for the pixel check.
  struct Seen {
    int64_t index, pts;
  };
  std::vector<Seen> seen;
  std::vector<std::shared_ptr<duv::VideoFrame>> kept;
  int wrong_shape = 0;
  // What the test thread polls while frames arrive.
  std::atomic<int64_t> first_pts{-1}, latest_pts{-1};
  sink->on_frame = [&](const std::shared_ptr<duv::VideoFrame>& f) {
    if (!f || f->format != kImageFormatNV12 || f->width != kW ||
        f->height != kH || f->strides[0] != kW || f->size != kW * kH * 3 / 2 ||
        f->source_id != 3) {
      ++wrong_shape;
      return;
    }
    const int64_t index =
        platform::ReadSyntheticPictureIndex(f->data, kW, kW, kH);
    seen.push_back({index, f->timestamp});
    if (seen.size() == 1)
      first_pts.store(f->timestamp);
    latest_pts.store(f->timestamp);
    if (seen.size() % 10 == 1)
      kept.push_back(f);
  };

  CaptureVideoConfig config;
  config.width = kW;
  config.height = kH;
  config.fps = kFps;
  config.orientation = 2;  // landscape: the sensor's picture as drawn
  ASSERT_EQ(0, capture->CaptureInit(&config));
  FrontEndLog front_end_log;
  test::LogRecorder camera_log;
  ASSERT_EQ(0, capture->CaptureStart(3));
  // The window is measured on the camera's clock, not the test's: frames
  // arrive in order, so once one stamped past the window's end is here,
  // every frame of the window that will ever arrive has arrived, however
  // late this thread or the pipeline ran.
  const int64_t window_us = int64_t{seconds} * 1000000;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 60);
  while (first_pts.load() < 0 ||
         latest_pts.load() < first_pts.load() + window_us) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "frames stopped arriving";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(0, capture->CaptureStop());
  FlushCamera();
  ASSERT_TRUE(testing_support::DrainDataTasks(*detect));
  // Where frames were lost, if any.
  const uint64_t counted_drops = avbase::VideoCapture::Instance()
                                     ->camera()
                                     ->OutputForTesting()
                                     ->dropped_count() +
                                 camera_log.Count("captureOutput drop frame") +
                                 front_end_log.Count("Video Remain Count");
  const std::string losses =
      "late at the platform: " +
      std::to_string(avbase::VideoCapture::Instance()
                         ->camera()
                         ->OutputForTesting()
                         ->dropped_count()) +
      ", camera backlog: " +
      std::to_string(camera_log.Count("captureOutput drop frame")) +
      ", detect backlog: " +
      std::to_string(front_end_log.Count("Video Remain Count"));
  ASSERT_EQ(0, capture->CaptureDestory());
  FlushCamera();

  ASSERT_EQ(0, wrong_shape);
  ASSERT_GT(seen.size(), 10u);
  EXPECT_EQ(1, camera_log.Count("first video frame captured w=1280,h=720,"
                                "f=nv12,interval="));
  EXPECT_EQ(1, camera_log.Count("captured fps="));
  // The camera draws kFps pictures a second of its time stamps, give or
  // take 3 in `seconds`; and as many arrive at the sink, stamped within the
  // window, give or take 3. Every frame missing must be a counted drop.
  // Frames are stamped as they reach the capture output, so a thread held
  // up on a loaded machine delays a few stamps and then delivers a burst:
  // the rate is the median over spans of a second between frames, which
  // such a hold-up moves only for the spans it touches.
  std::vector<double> rates;
  for (size_t i = 0, j = 0; i < seen.size(); ++i) {
    while (j < seen.size() && seen[j].pts < seen[i].pts + 1000000)
      ++j;
    if (j == seen.size())
      break;
    rates.push_back(static_cast<double>(seen[j].index - seen[i].index) * 1e6 /
                    static_cast<double>(seen[j].pts - seen[i].pts));
  }
  ASSERT_FALSE(rates.empty());
  std::nth_element(rates.begin(), rates.begin() + rates.size() / 2,
                   rates.end());
  const double drawn = rates[rates.size() / 2] * seconds;
  EXPECT_NEAR(kFps * seconds, drawn, 3.0);
  int64_t gaps = 0;
  for (size_t i = 1; i < seen.size(); ++i) {
    ASSERT_GT(seen[i].index, seen[i - 1].index) << i;
    ASSERT_GT(seen[i].pts, seen[i - 1].pts) << i;
    gaps += seen[i].index - seen[i - 1].index - 1;
  }
  EXPECT_LE(static_cast<uint64_t>(gaps), counted_drops) << losses;
  // The window opens half a frame period before the first frame, so that
  // its end falls between two frame times rather than on one.
  const int64_t half_period_us = 1000000 / kFps / 2;
  int in_window = 0;
  for (const Seen& f : seen)
    in_window += f.pts - seen[0].pts < window_us - half_period_us ? 1 : 0;
  // A loaded machine holds the camera thread up now and then; the slots it
  // misses are counted drops, so only those may be missing from the window.
  EXPECT_LE(in_window, kFps * seconds + 3) << losses;
  EXPECT_GE(static_cast<uint64_t>(in_window) + counted_drops,
            static_cast<uint64_t>(kFps * seconds - 3))
      << losses;
  RecordProperty("frames_in_window", in_window);
  RecordProperty("frames_drawn_in_window", static_cast<int>(drawn + 0.5));
  {
    std::lock_guard<std::mutex> lock(detector->mutex);
    EXPECT_EQ(seen.size(), detector->indexes.size());
    for (size_t i = 0; i < seen.size() && i < detector->indexes.size(); ++i)
      ASSERT_EQ(seen[i].index, detector->indexes[i]);
  }
  std::vector<uint8_t> y(kW * kH), uv(kW * kH / 2);
  for (const auto& f : kept) {
    const int64_t index =
        platform::ReadSyntheticPictureIndex(f->data, kW, kW, kH);
    platform::RenderSyntheticPictureNV12(static_cast<uint32_t>(index), kFps, kW,
                                         kH, y.data(), kW, uv.data(), kW);
    EXPECT_EQ(0, memcmp(y.data(), f->data, y.size())) << "frame " << index;
    EXPECT_EQ(0, memcmp(uv.data(), f->data + y.size(), uv.size()))
        << "frame " << index;
  }
  kept.clear();
  capture->UnInit();
  detect->UnInit();
  core.UnlinkAll();
  EXPECT_EQ(buffers_before, platform::CVPixelBufferInUseCountForTesting());
}

}  // namespace
}  // namespace avcore
