// The display path with real parts: a file-fed camera (Y4M) delivers I420
// frames to the camera facade's observer, which hands each to the display
// renderer and lets the GPU view draw it turned 90 degrees, mirrored, in
// aspect fit. Every drawn picture is checked against ffmpeg's conversion of
// the same frame. The camera runs in real time for TAVO_PIPELINE_SECONDS
// (2 s unless set; 5 for the full check).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/duv_video_frame.h"
#include "core/image_format.h"
#include "core/micro_core.h"
#include "device/video/display_views.h"
#include "device/video/mtl_renderer.h"
#include "device/video/video_capture.h"
#include "device/video/video_capture_objc.h"
#include "gtest/gtest.h"
#include "platform/capture/capture_device.h"
#include "platform/capture/capture_file_source.h"
#include "platform/capture/synthetic_picture.h"
#include "platform/gl/display_layer.h"
#include "platform/gl/eagl_context.h"
#include "platform/testing/headless_gl.h"
#include "plugins/testing/frame_sink.h"
#include "render/video_render_plugin.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace avbase {
namespace {

// ffmpeg's command lines below repeat this size as 320x240. Both sides are even, so each I420
// chroma plane is exactly 160 x 120 and a packed frame takes 320 * 240 * 3 / 2 = 115200 bytes.
constexpr int kSrcW = 320, kSrcH = 240;

// Draws every frame it is handed and keeps the frame and the picture.
class DrawingObserver : public VideoCaptureInterface::VideoCaptureCallBack {
 public:
  DrawingObserver(std::shared_ptr<MTLRenderer> renderer,
                  std::shared_ptr<MTLView> view)
      : renderer_(std::move(renderer)), view_(std::move(view)) {}

  // Holds the lock for the whole callback and appends to both lists only after every step has
  // succeeded, so frames[i] is always the source of pictures[i]. The comparison after the capture
  // relies on that pairing; a frame that fails a step only raises `wrong`.
  void OnVideoFrame(const VideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (frame.width != kSrcW || frame.height != kSrcH || !frame.DataY()) {
      ++wrong;
      return;
    }
    if (renderer_->setupTexture(&frame) != 0) {
      ++wrong;
      return;
    }
    view_->draw();
    if (renderer_->present() != 0) {
      ++wrong;
      return;
    }
    ++drawn;
    std::vector<uint8_t> i420;
    const int cw = kSrcW / 2, ch = kSrcH / 2;
    // Rows are copied one at a time because a stride may be wider than the picture; ffmpeg's
    // rawvideo input has no room for padding.
    for (int r = 0; r < kSrcH; ++r)
      i420.insert(i420.end(), frame.DataY() + r * frame.strides[0],
                  frame.DataY() + r * frame.strides[0] + kSrcW);
    // U goes before V, the plane order of yuv420p. The plane pointer itself selects the stride
    // that belongs to it.
    for (const uint8_t* p : {frame.DataU(), frame.DataV()}) {
      const int s = p == frame.DataU() ? frame.strides[1] : frame.strides[2];
      for (int r = 0; r < ch; ++r)
        i420.insert(i420.end(), p + r * s, p + r * s + cw);
    }
    frames.push_back(std::move(i420));
    pictures.push_back(view_->layer()->LastPresented());
    // Each frame overwrites these, so the last frame's values stand for the whole run when ffmpeg
    // converts all frames in one go.
    matrix = frame.color_space.matrix();
    range = frame.color_space.range();
  }
  void OnCaptureEvent(int32_t, int32_t) override {}

  // Guards the fields below; the test takes it as well before it reads them.
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<platform::DisplayLayer::Image> pictures;
  int drawn = 0;
  int wrong = 0;
  int matrix = 0;
  int range = 0;

 private:
  const std::shared_ptr<MTLRenderer> renderer_;
  const std::shared_ptr<MTLView> view_;
};

TEST(DisplayViewPipelineTest, FileCameraDrawnTurnedMirroredMatchesFfmpeg) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  platform::testing::UseHeadlessGl();
  if (!MTLView::isMetalAvailable())
    TAVO_REQUIRE_PEERS(platform::testing::NoGlReason());
  int seconds = 2;
  // atoi returns 0 for text that is not a number, and the lower bound turns that and negative
  // values into one second, so the camera always gets time to run.
  if (const char* env = std::getenv("TAVO_PIPELINE_SECONDS"))
    seconds = std::max(1, atoi(env));

  test::ScopedTempDir dir;
  const std::string y4m = dir.path() + "/camera.y4m";
  int code = -1;
  // Sixty frames at 30 fps: two seconds of a moving pattern, so that neighbouring pictures differ
  // and a frame paired with the wrong picture would cost PSNR.
  test::RunProgram({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                    "testsrc2=size=320x240:rate=30", "-frames:v", "60",
                    "-pix_fmt", "yuv420p", "-y", y4m},
                   &code);
  ASSERT_EQ(0, code);
  auto device = platform::CreateFileCaptureDevice(
      y4m, "File Camera", "file:back", platform::AVCaptureDevicePositionBack,
      nullptr);
  ASSERT_TRUE(device);
  // The device list is shared by the whole process: the facade finds the file camera through it,
  // and the reset after the capture keeps it from later tests.
  platform::AVCaptureDevice::SetDevicesForTesting({device});

  auto renderer = std::make_shared<MTLRenderer>();
  renderer->create();
  // The picture turned is 240 x 320: aspect fit into a 240 x 320 view.
  auto view = std::make_shared<MTLView>(platform::CGRect{0, 0, 120, 160});
  // 120 x 160 points at scale 2 make 240 x 320 pixels. The fit then needs no bars and no scaling,
  // which would spoil a comparison pixel by pixel.
  view->setContentScaleFactor(2);
  view->setDevice(Engine::sharedInstance()->getDevice());
  view->layoutIfNeeded();
  view->setupRenderer(renderer);
  // This view has no delegate to pass its size on, so the renderer is told the pixel size by hand,
  // once the layout is done.
  renderer->changeDisplaySize(view->getDisplayWidth(),
                              view->getDisplayHeight());
  renderer->setDisplayMode(2);
  // The turn and the mirror have their counterpart in ffmpeg's filter chain below; change one side
  // and the other has to follow.
  renderer->setRotation(90);
  renderer->setMirror(true);
  DrawingObserver observer(renderer, view);

  {
    // The facade lives in a block of its own, inside the lifetime of the observer it calls, and is
    // gone before the results are read.
    VideoCapture facade;
    facade.SetCallback(&observer);
    VideoCaptureConfig config;
    config.width = kSrcW;
    config.height = kSrcH;
    config.fps = 30;
    config.rotation = 90;  // the sensor's own orientation: no turning
    config.outputType = 2;
    config.business = 1;
    ASSERT_EQ(0, facade.InitCapture(config));
    ASSERT_EQ(0, facade.StartCapture());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    facade.StopCapture();
    // Lets work still on the camera queue finish while the observer is attached. The second flush
    // does the same for work left by UnInitCapture, before the facade is destroyed.
    facade.camera()->FlushCameraQueueForTesting();
    facade.SetCallback(nullptr);
    facade.UnInitCapture();
    facade.camera()->FlushCameraQueueForTesting();
  }
  platform::AVCaptureDevice::ResetDevicesForTesting();

  std::lock_guard<std::mutex> lock(observer.mutex);
  EXPECT_EQ(0, observer.wrong);
  // At 30 fps; a loaded machine may deliver fewer, never none.
  ASSERT_GE(observer.drawn, seconds * 30 / 3);
  // One present for each kept picture: nothing else drew into the layer in between.
  EXPECT_EQ(observer.drawn, view->layer()->PresentCount());

  std::string raw;
  for (const auto& f : observer.frames)
    raw.append(reinterpret_cast<const char*>(f.data()), f.size());
  const std::string in = dir.path() + "/frames.yuv";
  const std::string out = dir.path() + "/frames.rgba";
  ASSERT_TRUE(test::WriteStringToFile(in, raw));
  // Matrix 1 is taken as BT.709 and any other value as BT.601, range 2 as full range and any other
  // as limited. A wrong pair would shift ffmpeg's colours and lower the PSNR of a correct drawing.
  const std::string matrix = observer.matrix == 1 ? "bt709" : "bt601";
  const std::string range = observer.range == 2 ? "pc" : "tv";
  // The flip comes before the clockwise turn; the other order would give a picture turned by 180
  // degrees against this one. The 320x240 input leaves the chain as 240x320.
  test::RunProgram({"ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt",
                    "yuv420p", "-s", "320x240", "-i", in, "-sws_flags",
                    "bicubic+accurate_rnd+full_chroma_int", "-vf",
                    "scale=in_color_matrix=" + matrix + ":in_range=" + range +
                        ",format=rgba,hflip,transpose=clock",
                    "-f", "rawvideo", "-y", out},
                   &code);
  ASSERT_EQ(0, code);
  const std::string theirs = test::ReadFileToString(out);
  // 240 * 320 * 4 = 307200 bytes a picture. The size check proves that ffmpeg wrote one picture
  // for each one kept, so offset i * picture below finds the counterpart.
  const size_t picture = static_cast<size_t>(kSrcH) * kSrcW * 4;
  ASSERT_EQ(picture * observer.pictures.size(), theirs.size());
  double worst = 99;
  for (size_t i = 0; i < observer.pictures.size(); ++i) {
    const auto& ours = observer.pictures[i];
    ASSERT_EQ(kSrcH, ours.width);
    ASSERT_EQ(kSrcW, ours.height);
    double se = 0;
    for (size_t p = 0; p < picture; p += 4) {
      // Only R, G and B count; alpha is left out, hence the divisor of 3 below.
      for (int k = 0; k < 3; ++k) {
        const double d = ours.rgba[p + k] -
                         static_cast<uint8_t>(theirs[i * picture + p + k]);
        se += d * d;
      }
    }
    const double mse = se / (kSrcW * kSrcH * 3);
    // Equal pictures have an error of 0, which cannot be divided by, and count as 99 dB. A mean
    // squared error of 20 gives 10 * log10(65025 / 20) = 35.1 dB, just above the limit. Keeping
    // the minimum lets a single bad picture fail the test.
    worst =
        std::min(worst, mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0);
  }
  EXPECT_GE(worst, 35.0);
  RecordProperty("worst_psnr_db", std::to_string(worst));
  RecordProperty("frames_drawn", observer.drawn);
  printf("drawn %d frames, worst PSNR %.2f dB\n", observer.drawn, worst);
}

// Hands the view's size reports to the render plugin, as the engine's host
// code does.
class ScreenSizeRelay : public ViewDelegate {
 public:
  explicit ScreenSizeRelay(avcore::VideoRenderPlugin* render)
      : render_(render) {}
  void OnDisplaySizeChanged(int32_t width, int32_t height) override {
    results.push_back(render_->ScreenSizeDoChange(width, height));
  }
  std::vector<int> results;

 private:
  avcore::VideoRenderPlugin* const render_;
};

// Sends one synthetic NV12 picture through the render plugin, which feeds both a sink and the
// layer of a GLView, and compares the two results. The window is attached and the sink linked
// before the picture goes in, so that single picture reaches both.
TEST(DisplayViewPipelineTest, GLViewIsTheRenderPluginsWindow) {
  platform::testing::UseHeadlessGl();
  constexpr int kW = 720, kH = 1280;
  avcore::MicroCoreHandler core;
  auto render = std::make_shared<avcore::VideoRenderPlugin>(&core, 9);
  auto sink = std::make_shared<avcore::testing_support::FrameSink>(&core, 20);
  ASSERT_EQ(0, render->Init());
  ASSERT_EQ(0, sink->Init());
  ASSERT_NE(nullptr, render->CreateGLContext());
  if (!render->AttachGLContext(nullptr)) {
    render->UnInit();
    sink->UnInit();
    TAVO_REQUIRE_PEERS(platform::testing::NoGlReason());
  }
  auto req = std::make_shared<avcore::RenderInitReq>();
  req->output_width = kW;
  req->output_height = kH;
  req->output_format = avcore::kImageFormatI420;
  req->has_screen = true;
  ASSERT_EQ(0, render->Initial(req));

  // 360 x 640 points on a screen of native scale 2: 720 x 1280 pixels.
  platform::UIScreen::mainScreen()->SetForTesting(2, 2, true);
  auto view = std::make_shared<GLView>(platform::CGRect{0, 0, 360, 640});
  auto relay = std::make_shared<ScreenSizeRelay>(render.get());
  // The delegate has to be in place before the layout, whose size report it passes to the plugin.
  view->setViewDelegate(relay);
  int32_t view_id = 0;
  ASSERT_EQ(0, render->AddFrameView(false, true, &view_id));
  ASSERT_EQ(0, render->SetDisplayWindow(view->getDisplay(), 0));
  view->layoutIfNeeded();
  // Exactly one report, accepted with 0; a second report would make the list longer and fail here.
  ASSERT_EQ(std::vector<int>{0}, relay->results);
  int32_t screen_w = 0, screen_h = 0;
  // The context is read on the plugin's own task queue, so the read cannot overlap a task that
  // changes it.
  render->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    screen_w = render->context().screen_width;
    screen_h = render->context().screen_height;
  });
  EXPECT_EQ(kW, screen_w);
  EXPECT_EQ(kH, screen_h);

  ASSERT_EQ(0, core.LinkSourceDest(render, sink, nullptr));
  // An empty task, run to its end, lets everything queued before it finish before the frame is
  // sent.
  render->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [] {});
  // NV12 interleaves U and V: 360 pairs make 720 bytes, so the chroma rows are as long as the luma
  // rows.
  const int32_t strides[4] = {kW, kW, 0, 0};
  auto frame = std::make_shared<duv::VideoFrame>(
      kW, kH, strides, avcore::kImageFormatNV12, 1000000, 0);
  platform::RenderSyntheticPictureNV12(7, 30, kW, kH, frame->data, kW,
                                       frame->data + frame->plane_sizes[0], kW);
  frame->capture_time_ms = 5000;
  int result = -1;
  render->GetTaskQueue()->InvokeInternal(
      RTC_FROM_HERE, [&] { result = render->DataProcess(frame, nullptr); });
  ASSERT_EQ(0, result);
  ASSERT_TRUE(sink->WaitFor(1, 10000));
  const auto out = sink->frames().at(0);
  ASSERT_EQ(avcore::kImageFormatI420, out->format);
  const auto preview = view->getDisplay()->LastPresented();
  ASSERT_EQ(kW, preview.width);
  ASSERT_EQ(kH, preview.height);
  EXPECT_EQ(1, view->getDisplay()->PresentCount());

  // The preview shows the output picture: its luma (BT.601) against the
  // output's Y plane.
  double se = 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const uint8_t* p = preview.rgba.data() + (y * kW + x) * 4;
      // Full-range RGB to limited-range luma: black gives 16, and white gives 16 + 65.481 +
      // 128.553 + 24.966 = 235.
      const double luma =
          16 + (65.481 * p[0] + 128.553 * p[1] + 24.966 * p[2]) / 255.0;
      const double d = luma - out->data[y * out->strides[0] + x];
      se += d * d;
    }
  }
  const double mse = se / (kW * kH);
  const double psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
  printf("preview against output: %.2f dB\n", psnr);
  EXPECT_GE(psnr, 35.0);

  // The display window goes while the GL context is still attached, and the context is detached
  // before the plugin is uninitialised.
  render->Destroy();
  render->DestroyDisplayWindow();
  render->DetachGLContext();
  render->UnInit();
  sink->UnInit();
  core.UnlinkAll();
}

}  // namespace
}  // namespace avbase
