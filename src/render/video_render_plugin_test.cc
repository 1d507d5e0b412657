/*
 * Feeds frames and requests to the render plugin and checks the results at three ends: frames a
 * sink plugin receives over the link, pictures presented on a display layer, and events reaching
 * the core's notify handler. The base fixture builds plugin and sink; its set-up helper attaches
 * GL explicitly, while a few tests go through the plugin's own SetUp, which leaves GL until
 * something needs it. Frames run through DataProcess on the plugin's queue and the caller waits,
 * so results can be read straight afterwards, whereas posted requests need a Sync or a further
 * frame first. Rendering state is mostly read in a task on that queue. Later fixtures add canvas
 * inspection, a simulated clock and parameter tables, among them one that compares the CPU picture
 * with the GL one.
 */
#include "render/video_render_plugin.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/event_msg.h"
#include "core/micro_core.h"
#include "gtest/gtest.h"
#include "libyuv/convert.h"
#include "platform/capture/synthetic_picture.h"
#include "platform/gl/display_layer.h"
#include "platform/gl/eagl_context.h"
#include "platform/testing/headless_gl.h"
#include "render/canvas.h"
#include "render/gl_context.h"
#include "render/gl_headers.h"
#include "render/render_operation.h"
#include "render/testing/gl_test.h"
#include "render/testing/png_file.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"
#include "testing/temp_dir.h"

namespace avcore {
namespace {

using testing::FrontEndLog;

// Default output size, portrait. The display layer and the screen size are a quarter of it each
// way, 180 x 320, so the same picture fits both without a second crop.
constexpr int kOutW = 720;
constexpr int kOutH = 1280;

// The pipeline stage after the render plugin: keeps every frame it gets,
// on the sender's thread.
class RenderSink : public PluginInterface {
 public:
  // Without a queue thread of its own the sink runs inside the plugin's send, so a frame is
  // already stored when the Process call that produced it returns.
  RenderSink(MicroCoreHandler* core, int id)
      : PluginInterface(core,
                        id,
                        "sink",
                        "sk",
                        nullptr,
                        SerialTaskQueue::kModeNoThread) {}
  int DataProcess(std::shared_ptr<PluginData> data,
                  std::shared_ptr<PluginLinkInfo>) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Data that is not a video frame is stored as null rather than dropped, so the count still
    // shows it arrived; test the pointer before using it.
    frames_.push_back(std::dynamic_pointer_cast<duv::VideoFrame>(data));
    return 0;
  }
  int LinkAsSource(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int UnlinkAsSource(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int LinkAsDestination(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int UnlinkAsDestination(std::shared_ptr<PluginLinkInfo>) override {
    return 0;
  }
  // Hands out a copy of the list taken under the lock. Frames that arrive later do not appear in
  // it, so take a new copy after feeding more.
  std::vector<std::shared_ptr<duv::VideoFrame>> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<duv::VideoFrame>> frames_;
};

// A camera-like NV12 frame of the synthetic pattern.
std::shared_ptr<duv::VideoFrame> PatternFrame(uint32_t index,
                                              int w,
                                              int h,
                                              int64_t ts_us) {
  // NV12 has one full-size luma plane and one plane of interleaved U and V at half the rows, so
  // both use w bytes per row. The width should be even.
  const int32_t strides[4] = {w, w, 0, 0};
  auto frame = std::make_shared<duv::VideoFrame>(w, h, strides,
                                                 kImageFormatNV12, ts_us, 0);
  // The chroma plane starts right after the plane_sizes[0] luma bytes. The index is drawn into the
  // picture itself, and ReadSyntheticPictureIndex gets it back from the luma alone.
  platform::RenderSyntheticPictureNV12(index, 30, w, h, frame->data, w,
                                       frame->data + frame->plane_sizes[0], w);
  // Ties an output frame to the input it came from: index 77 gives 5077, whatever the timestamp
  // is.
  frame->capture_time_ms = 5000 + index;
  return frame;
}

// Y, U, V of an I420 frame at (x, y) from the top left.
std::array<int, 3> Yuv(const duv::VideoFrame& f, int x, int y) {
  // The planes lie one after the other in one buffer, and chroma has half the resolution each way:
  // pixel (180, 320) reads its U and V at (90, 160). The coordinates are not range-checked.
  const uint8_t* u = f.data + f.plane_sizes[0];
  const uint8_t* v = u + f.plane_sizes[1];
  return {f.data[y * f.strides[0] + x], u[(y / 2) * f.strides[1] + x / 2],
          v[(y / 2) * f.strides[2] + x / 2]};
}

// Paints its texture green; records what it was handed.
class GreenFilter : public CustomFilter {
 public:
  // Runs with the GL context current, since it makes a texture. The context handed in is kept so
  // that a test can compare it with the one the plugin attached.
  void Create(std::shared_ptr<platform::EAGLContext> context) override {
    ++creates;
    created_with = context;
    std::vector<uint8_t> green(16 * 16 * 4, 0);
    // Sets green and alpha and leaves red and blue at 0, which makes an opaque pure green.
    for (size_t i = 0; i < green.size(); i += 4) {
      green[i + 1] = 255;
      green[i + 3] = 255;
    }
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 16, 16, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, green.data());
    // The default minifying filter needs mipmaps; with only level 0 uploaded the texture would be
    // incomplete and would not sample as green.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  }
  // Returns its own texture instead of `in`, so green reaches the output only when the plugin goes
  // on with the name returned here. The arguments are recorded for the test to check.
  uint32_t Process(uint32_t in, int32_t w, int32_t h, void*) override {
    ++processes;
    last_in = in;
    last_w = w;
    last_h = h;
    return texture;
  }
  // Counted because the plugin owes each Create one Destroy while the context still exists; the
  // texture name is only meaningful there.
  void Destroy() override {
    ++destroys;
    glDeleteTextures(1, &texture);
  }

  std::shared_ptr<platform::EAGLContext> created_with;
  uint32_t texture = 0;
  int creates = 0, processes = 0, destroys = 0;
  uint32_t last_in = 0;
  int32_t last_w = 0, last_h = 0;
};

class Snapshots : public ISnapshotCallback {
 public:
  // Called by the plugin while it handles a frame, whereas the tests count from their own thread,
  // hence the lock on both sides.
  void OnSnapshot(std::shared_ptr<duv::VideoFrame> frame) override {
    std::lock_guard<std::mutex> lock(mutex);
    frames.push_back(std::move(frame));
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<duv::VideoFrame>> frames;
};

// Common ground for the tests: a core, the plugin under test and a sink that is connected only
// when a test calls Link. Nothing renders until SetUpRendering or the plugin's SetUp has run.
class VideoRenderPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::testing::UseHeadlessGl();
    // Keeps the id and value 5 of each extended event in two parallel lists, so entry i of one
    // belongs to entry i of the other. Other messages are ignored. Events can come from the
    // plugin's thread, so the lists are guarded.
    core_.SetNotifyHandler([this](std::shared_ptr<PluginMsg> msg) {
      if (auto* ex = dynamic_cast<ExEventMsg*>(msg.get())) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(ex->event_id);
        event_values_.push_back(ex->value5);
      }
      return 0;
    });
    plugin_ = std::make_shared<VideoRenderPlugin>(&core_, 9);
    sink_ = std::make_shared<RenderSink>(&core_, 10);
    ASSERT_EQ(0, plugin_->Init());
    ASSERT_EQ(0, sink_->Init());
  }
  void TearDown() override {
    // The plugin's destructor leaves GL objects alone, so canvas, window and context have to go
    // first, in this order, while the queue still runs. Tests that never attached a context skip
    // this; those that used the plugin's SetUp call its TearDown themselves.
    if (attached_) {
      plugin_->Destroy();
      plugin_->DestroyDisplayWindow();
      plugin_->DetachGLContext();
    }
    plugin_->UnInit();
    sink_->UnInit();
    core_.UnlinkAll();
  }
  // The engine's set-up sequence; false when there is no GL.
  bool SetUpRendering(int fps = 20,
                      std::shared_ptr<CustomFilter> filter = nullptr,
                      int out_w = kOutW,
                      int out_h = kOutH) {
    // The wrapper object exists even on a machine without GL. Whether GL works shows only in the
    // native context that AttachGLContext returns.
    EXPECT_NE(nullptr, plugin_->CreateGLContext());
    native_ = plugin_->AttachGLContext(nullptr);
    if (!native_)
      return false;
    // Set as soon as there is a context to release, so that TearDown cleans up even when a later
    // step here fails.
    attached_ = true;
    if (filter) {
      // Installed after the context is attached and before Initial, so the filter has a context
      // for its textures before the first frame.
      EXPECT_EQ(0, plugin_->SetCustomBeauty(filter));
    }
    EXPECT_EQ(0, plugin_->SetSnapshotCallback(snapshots_));
    auto req = std::make_shared<RenderInitReq>();
    req->output_width = out_w;
    req->output_height = out_h;
    req->output_format = kImageFormatI420;
    req->has_screen = true;
    EXPECT_EQ(0, plugin_->Initial(req));
    // A rate of 0 means no pacing and must not be passed on: SetFrameRate answers a rate of 0 with
    // an error, which the check here would report.
    if (fps > 0) {
      EXPECT_EQ(0, plugin_->SetFrameRate(fps));
    }
    EXPECT_EQ(0, plugin_->ScreenSizeDoChange(kOutW / 4, kOutH / 4));
    // Adds the camera view, which takes the first view id, 11. Ids of mixed streams and overlays
    // in the tests count on from there.
    EXPECT_EQ(0, plugin_->AddFrameView(false, true, &frame_view_));
    // A shared pointer selects the overload that takes shared ownership semantics rather than the
    // void* one. The window comes last, after the canvas, the screen size and the view are in
    // place.
    EXPECT_EQ(0, plugin_->SetDisplayWindow(layer_, 0));
    return true;
  }
  // Kept out of SetUpRendering because some tests want to see what happens with no receiver. The
  // Sync lets link work still queued on the plugin finish before the first frame.
  void Link() {
    ASSERT_EQ(0, core_.LinkSourceDest(plugin_, sink_, nullptr));
    Sync();
  }
  void Sync() {
    // The queue runs its tasks in order, so when this empty one has returned, every task posted
    // before it has run. Operations queued on the canvas may still wait for the next frame.
    ASSERT_TRUE(plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [] {}));
  }
  // Runs DataProcess on the plugin's own queue and waits for it, so the caller gets the result and
  // can check the output at once. `data` is moved into the call.
  int Process(std::shared_ptr<PluginData> data) {
    int result = 0;
    plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
      result = plugin_->DataProcess(std::move(data), nullptr);
    });
    return result;
  }
  template <typename F>
  auto OnQueue(F&& f) {
    // The result is created first and then assigned in the task, so the callable must return a
    // default-constructible value, not void. That is why some tasks in the tests end in a plain
    // return 0.
    decltype(f()) result{};
    plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE,
                                            [&] { result = f(); });
    return result;
  }
  int CountEvents(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (uint64_t e : events_)
      n += e == id;
    return n;
  }
  // Waits (real time) until the still-image looper ran once more.
  void WaitLooper(int64_t before) {
    // Polls up to 500 times with 2 ms between, about one second of real time, even under a
    // simulated clock. It does not fail on a timeout; a missed run shows up later as too few
    // frames.
    for (int i = 0; i < 500 && OnQueue([&] {
                                 return plugin_->context().looper_runs.load();
                               }) == before;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // `steps` looper runs, each after the simulated clock moved by `step_ms`.
  void RunLooper(rtc::ScopedSimulatedClock& clock, int steps, int step_ms) {
    for (int i = 0; i < steps; ++i) {
      // The count must be read before the clock moves. Read afterwards, it could already include
      // the run being waited for, and the wait would last its full second for nothing.
      const int64_t before =
          OnQueue([&] { return plugin_->context().looper_runs.load(); });
      clock.AdvanceMs(step_ms);
      WaitLooper(before);
    }
  }

  MicroCoreHandler core_;
  std::shared_ptr<VideoRenderPlugin> plugin_;
  std::shared_ptr<RenderSink> sink_;
  // Installed as the snapshot callback by SetUpRendering; it stays empty unless a test asks for a
  // snapshot.
  std::shared_ptr<Snapshots> snapshots_ = std::make_shared<Snapshots>();
  std::shared_ptr<platform::DisplayLayer> layer_ =
      std::make_shared<platform::DisplayLayer>(kOutW / 4, kOutH / 4);
  // The native context from AttachGLContext; null when there is no GL or when the test never
  // called SetUpRendering.
  std::shared_ptr<platform::EAGLContext> native_;
  int32_t frame_view_ = 0;
  bool attached_ = false;
  // Guards the two event lists below, which the notify handler fills and the tests read.
  std::mutex mutex_;
  std::vector<uint64_t> events_;
  std::vector<int64_t> event_values_;  // value 5 of each
};

// A macro, so that TAVO_REQUIRE_PEERS expands in the body of the test and not inside a helper
// function. The arguments are those of SetUpRendering: frame rate, filter, output width and
// height.
#define SET_UP_RENDERING(...)                                                 \
  do {                                                                        \
    if (!SetUpRendering(__VA_ARGS__)) {                                       \
      TAVO_REQUIRE_PEERS(                                                     \
          platform::testing::NoGlReason(platform::EAGLContext::LastError())); \
    }                                                                         \
  } while (0)

TEST_F(VideoRenderPluginTest, FrameBeforeInitialIsRefusedWithoutEvent) {
  FrontEndLog log;
  auto monitor = plugin_->GetTaskQueue()->monitor();
  // Takes away whatever was counted before, so that the next call reports this one frame alone.
  monitor->TakeCountDelta(TaskQueueMonitor::kVideo, 1);
  EXPECT_EQ(0, Process(PatternFrame(0, 64, 36, 1000)));
  EXPECT_EQ(1, log.Count("invalid render status=UNITED"));
  EXPECT_EQ(1, monitor->TakeCountDelta(TaskQueueMonitor::kVideo, 1));
  EXPECT_EQ(0, CountEvents(kVideoRenderFirstFrameEvent));
  // Not a video frame.
  EXPECT_EQ(kVideoRenderInvalidArgument,
            Process(std::make_shared<PluginData>(kPluginDataRawAudio)));
  EXPECT_EQ(kVideoRenderInvalidArgument, Process(nullptr));
  // Zero or negative rates keep the frame path unpaced.
  EXPECT_EQ(kVideoRenderInvalidArgument, plugin_->SetFrameRate(0));
  // An interval of 0 is what the frame path reads as "no pacing", so a refused rate must leave it
  // there.
  EXPECT_EQ(0, plugin_->context().frame_interval_us.load());
}

TEST_F(VideoRenderPluginTest, CameraFramesComeOutAtTheOutputSize) {
  SET_UP_RENDERING(20);
  // The id counter starts at 10 and is raised before use, so the first view gets 11.
  EXPECT_EQ(11, frame_view_);
  Link();
  // Frames come 60 ms apart, wider than the 50 ms slot of 20 fps, so pacing has no reason to drop
  // one.
  const int64_t base = 1000000;
  for (uint32_t i = 0; i < 3; ++i)
    ASSERT_EQ(0, Process(PatternFrame(i, 1280, 720, base + i * 60000)));
  const auto frames = sink_->frames();
  ASSERT_EQ(3u, frames.size());
  for (const auto& f : frames) {
    ASSERT_TRUE(f);
    EXPECT_EQ(kImageFormatI420, f->format);
    EXPECT_EQ(kOutW, f->width);
    EXPECT_EQ(kOutH, f->height);
    // Planes are packed without padding: 720 bytes of luma and 720 / 2 = 360 bytes for each chroma
    // row.
    EXPECT_EQ((std::array<int32_t, 4>{720, 360, 360, 0}),
              (std::array<int32_t, 4>{f->strides[0], f->strides[1],
                                      f->strides[2], f->strides[3]}));
    // Dividing the distance from `base` by 60000 gives the index back, so the third frame must
    // carry 5002. This shows that timestamp and capture time travel together.
    EXPECT_EQ(5000 + (f->timestamp - base) / 60000, f->capture_time_ms);
    EXPECT_LE(f->render_start_time_ms, f->render_end_time_ms);
  }
  EXPECT_EQ(1, CountEvents(kVideoRenderFirstFrameEvent));
  // The preview is presented once for each frame that goes out.
  EXPECT_EQ(3, layer_->PresentCount());

  // A new window reports the first frame again.
  EXPECT_EQ(0, plugin_->DestroyDisplayWindow());
  EXPECT_EQ(0, plugin_->SetDisplayWindow(layer_, 0));
  // Its timestamp is almost four seconds on, so pacing cannot be what decides here; the frame has
  // to come out and raise the event a second time.
  ASSERT_EQ(0, Process(PatternFrame(3, 1280, 720, base + 4000000)));
  EXPECT_EQ(2, CountEvents(kVideoRenderFirstFrameEvent));
}

// Set up without a view (a shared-context render), the render shows the
// picture once the engine hands it a window and its size later.
TEST_F(VideoRenderPluginTest, WindowGivenAfterTheSetUpShowsThePicture) {
  RenderSetup setup;
  setup.width = 64;
  setup.height = 36;
  setup.pixel_format = kImageFormatI420;
  setup.preview = false;
  // Uses the engine's entry point instead of SetUpRendering. With no view and no preview the
  // set-up has nothing to draw on until a window arrives.
  ASSERT_EQ(0, plugin_->SetUp(&setup));
  // The cast names the raw-pointer form used by the engine, which must refuse a null view.
  EXPECT_EQ(kVideoRenderInvalidArgument,
            plugin_->SetDisplayWindow(static_cast<void*>(nullptr), 0));
  auto layer = std::make_shared<platform::DisplayLayer>(32, 18);
  // The plugin does not own a layer given as a raw pointer, so the local `layer` has to live until
  // the TearDown at the end of the test.
  EXPECT_EQ(0, plugin_->SetDisplayWindow(static_cast<void*>(layer.get()), 0));
  EXPECT_EQ(0, plugin_->ScreenSizeDoChange(32, 18));
  const int32_t strides[4] = {64, 64, 0, 0};
  auto grey = std::make_shared<duv::VideoFrame>(64, 36, strides,
                                                kImageFormatNV12, 1000, 0);
  // Luma 200 with both chroma values at the neutral 128 is a plain grey, so red, green and blue
  // must be equal. The check expects 200 itself; expanding from limited range would give (200 -
  // 16) x 255 / 219, about 214.
  memset(grey->data, 200, static_cast<size_t>(grey->plane_sizes[0]));
  memset(grey->data + grey->plane_sizes[0], 128,
         static_cast<size_t>(grey->plane_sizes[1]));
  ASSERT_EQ(0, Process(grey));
  ASSERT_EQ(1, layer->PresentCount());
  const platform::DisplayLayer::Image image = layer->LastPresented();
  ASSERT_EQ(32u * 18u * 4u, image.rgba.size());
  // Byte offset of row 9, column 16 in a 32 x 18 picture: (9 x 32 + 16) x 4 = 1216.
  const size_t centre = (9u * 32u + 16u) * 4u;
  EXPECT_NEAR(200, image.rgba[centre], 3);
  EXPECT_NEAR(200, image.rgba[centre + 1], 3);
  // Has to be called here: the fixture's own clean-up runs only for contexts attached through
  // SetUpRendering.
  EXPECT_EQ(0, plugin_->TearDown());
}

// Pacing does not depend on the picture size: a small output keeps it fast.
TEST_F(VideoRenderPluginTest, CameraFramesArePacedToTheFrameRate) {
  SET_UP_RENDERING(20, nullptr, 72, 128);
  Link();
  // Every 33 ms for 3 s.
  const int64_t base = 1000000;
  for (uint32_t i = 0; i < 91; ++i)
    ASSERT_EQ(0, Process(PatternFrame(i, 128, 72, base + i * 33000)));
  // 91 frames span 90 x 33 ms = 2.97 s, which holds about 59.4 slots of 50 ms. Dropping every
  // second frame, as a simple minimum gap of 50 ms would, leaves only some 46.
  EXPECT_NEAR(60, static_cast<int>(sink_->count()), 2);
  EXPECT_EQ(1, CountEvents(kVideoRenderFirstFrameEvent));

  // A frame 200 ms late leaves no credit.
  ASSERT_EQ(0, Process(PatternFrame(91, 128, 72, base + 91 * 33000 + 200000)));
  EXPECT_EQ(0,
            OnQueue([&] { return plugin_->context().frame_credit_us.load(); }));
}

// A camera at the configured rate whose frames now and then come late, the
// next one back on its slot: none of them is thinned out.
TEST_F(VideoRenderPluginTest, LateFramesOfASourceAtTheRateAreAllKept) {
  SET_UP_RENDERING(20, nullptr, 72, 128);
  Link();
  const int64_t base = 1000000;
  // Lateness in µs, repeated every ten frames. Frame 2 arrives at 140 ms and frame 3 on its slot
  // at 150 ms, a gap of only 10 ms; at frame 7 the gap shrinks to 5 ms. A rule that looks at the
  // gap alone would drop the later frame each time.
  const int64_t lateness[] = {0, 0, 40000, 0, 27000, 2000, 0, 45000, 0, 1000};
  uint32_t frames = 0;
  for (uint32_t i = 0; i < 60; ++i, ++frames)
    ASSERT_EQ(0, Process(PatternFrame(i, 128, 72,
                                      base + i * 50000 + lateness[i % 10])));
  // All 60 frames must come out, with no tolerance: a single thinned frame fails the test.
  EXPECT_EQ(frames, sink_->count());
}

TEST_F(VideoRenderPluginTest, WithoutFrameRateEveryFrameRenders) {
  SET_UP_RENDERING(0, nullptr, 72, 128);
  Link();
  // Frames 1 ms apart, far quicker than any usual rate, so all eight come out only when nothing
  // paces them.
  for (uint32_t i = 0; i < 8; ++i)
    ASSERT_EQ(0, Process(PatternFrame(i, 128, 72, 1000 + i * 1000)));
  EXPECT_EQ(8u, sink_->count());
}

TEST_F(VideoRenderPluginTest, NoLinkMeansNoReadBackButThePreviewIsShown) {
  // Link is deliberately not called. The frame still drives the preview and the first-frame event,
  // so neither depends on having a receiver.
  SET_UP_RENDERING(0);
  ASSERT_EQ(0, Process(PatternFrame(0, 320, 180, 1000)));
  EXPECT_EQ(0u, sink_->count());
  EXPECT_EQ(1, layer_->PresentCount());
  EXPECT_EQ(1, CountEvents(kVideoRenderFirstFrameEvent));
}

TEST_F(VideoRenderPluginTest, CustomFilterTextureIsWhatGoesOut) {
  auto filter = std::make_shared<GreenFilter>();
  SET_UP_RENDERING(0, filter);
  EXPECT_EQ(1, filter->creates);
  // The filter must get the very context the plugin attached, since its textures exist only there
  // or in contexts that share with it.
  EXPECT_EQ(native_, filter->created_with);
  Link();
  ASSERT_EQ(0, Process(PatternFrame(0, 1280, 720, 1000)));
  ASSERT_EQ(0, Process(PatternFrame(1, 1280, 720, 2000)));
  // The counter is a plain int written on the queue, so it is read there too.
  EXPECT_EQ(2, OnQueue([&] { return filter->processes; }));
  // The input texture has to be a real one and not the filter's own. Otherwise the plugin would be
  // feeding the filter its previous result.
  EXPECT_NE(0u, filter->last_in);
  EXPECT_NE(filter->texture, filter->last_in);
  EXPECT_GT(filter->last_w, 0);
  EXPECT_GT(filter->last_h, 0);
  const auto frames = sink_->frames();
  ASSERT_EQ(2u, frames.size());
  // Green in limited-range BT.601: Y 145, U 54, V 34.
  for (auto [x, y] : {std::pair{10, 10}, {kOutW / 2, kOutH / 2}}) {
    // Pure green in limited range: Y = 16 + 0.504 x 255, about 145; U = 128 - 0.291 x 255, about
    // 54; V = 128 - 0.368 x 255, about 34.
    const auto yuv = Yuv(*frames.back(), x, y);
    EXPECT_NEAR(145, yuv[0], 6);
    EXPECT_NEAR(54, yuv[1], 6);
    EXPECT_NEAR(34, yuv[2], 6);
  }
  // Called early so the filter's Destroy can be counted. The fixture calls it once more in
  // TearDown, so a second Destroy of the plugin has to be harmless.
  plugin_->Destroy();
  EXPECT_EQ(1, filter->destroys);
}

TEST_F(VideoRenderPluginTest, MixedStreamRectanglesAndOutputDriver) {
  SET_UP_RENDERING(0);
  Link();
  // Source 640x480, keep width, width 0.3 on 720x1280.
  MixFlowDesc desc;
  desc.source_width = 640;
  desc.source_height = 480;
  desc.x = 0.1f;
  desc.y = 0.2f;
  desc.width = 0.3f;
  desc.height = 0.9f;
  // With this set the requested height, 0.9 here, is ignored and derived from the width and the
  // shape of the source.
  desc.keep_width = true;
  int32_t mix = 0;
  ASSERT_EQ(0, plugin_->CreateRenderMixFlowView(&desc, &mix));
  // The camera view already holds 11, so the first stream gets the next id.
  EXPECT_EQ(12, mix);
  // Worked in pixels: 0.3 x 720 = 216 wide, 216 x 480 / 640 = 162 high, and 162 / 1280 = 0.1265625
  // of the output.
  const float h = 480.f * 720 * 0.3f / (640.f * 1280);
  EXPECT_NEAR(0.1265625f, h, 1e-6);
  // This map is keyed by the mix key, whose counter starts at 11 and is raised after use. The
  // camera's view id is 11 as well, but the two have nothing to do with each other.
  auto entry = OnQueue([&] { return plugin_->context().mix_layers.at(11); });
  EXPECT_EQ(mix, entry.view_id);
  EXPECT_NEAR(h, entry.height, 1e-6);
  // The request measures y from the top to the upper edge, the stored entry from the bottom to the
  // lower edge: 1 - 0.2 - 0.1265625 = 0.6734375.
  EXPECT_NEAR(1 - 0.2f - h, entry.y, 1e-6);
  EXPECT_NEAR(0.3f, entry.width, 1e-6);

  // Without keep-width the width follows the height.
  desc.keep_width = false;
  desc.height = 0.25f;
  int32_t second = 0;
  ASSERT_EQ(0, plugin_->CreateRenderMixFlowView(&desc, &second));
  // The other map is keyed by view id. Both hold an entry for each stream and must be kept in
  // step.
  entry = OnQueue([&] { return plugin_->context().mix_views.at(second); });
  // 0.25 x 1280 = 320 pixels high, 320 x 640 / 480 = 426.7 wide, and 426.7 / 720 is about 0.593 of
  // the output.
  EXPECT_NEAR(640.f * 1280 * 0.25f / (720.f * 480), entry.width, 1e-6);
  EXPECT_EQ(12, entry.mix_key);

  // The camera drives; a mixed stream's frame composes nothing.
  auto mixed = PatternFrame(0, 640, 480, 1000);
  // The source id sends the frame to that stream's view; frames that leave it unset count as
  // camera frames.
  mixed->source_id = mix;
  ASSERT_EQ(0, Process(mixed));
  EXPECT_EQ(0u, sink_->count());
  ASSERT_EQ(0, Process(PatternFrame(0, 1280, 720, 1000)));
  EXPECT_EQ(1u, sink_->count());

  // A main stream takes over the output; camera frames only update layer 0.
  desc.main = true;
  int32_t main_mix = 0;
  ASSERT_EQ(0, plugin_->CreateRenderMixFlowView(&desc, &main_mix));
  ASSERT_EQ(0, Process(PatternFrame(1, 1280, 720, 2000)));
  EXPECT_EQ(1u, sink_->count());
  auto main_frame = PatternFrame(1, 640, 480, 2000);
  main_frame->source_id = main_mix;
  ASSERT_EQ(0, Process(main_frame));
  EXPECT_EQ(2u, sink_->count());
  // Hiding it gives the output back to the camera.
  MixFlowVisibleDesc visible;
  visible.view_id = main_mix;
  visible.width = 0.5f;
  visible.y = 0.1f;
  ASSERT_EQ(0, plugin_->MixFlowVisible(&visible));
  // The height is written back into the caller's description: 0.5 x 720 = 360 wide, 270 high, 270
  // / 1280 = 0.2109375.
  EXPECT_NEAR(480.f * 720 * 0.5f / (640.f * 1280), visible.height, 1e-6);
  ASSERT_EQ(0, Process(PatternFrame(2, 1280, 720, 3000)));
  EXPECT_EQ(3u, sink_->count());

  // Positions.
  EXPECT_EQ(0, plugin_->MixFlowPosChange(0, 0.1f, 0.2f, 0.5f, 0.5f));
  // View id 0 stands for the camera picture. Its rectangle is kept in the context and not in the
  // stream maps, with y turned to the bottom: 1 - 0.2 - 0.5 = 0.3. Four values are copied in one
  // task so that they belong together.
  auto c = OnQueue([&] {
    auto& x = plugin_->context();
    return std::array<float, 4>{x.main_x, x.main_y, x.main_width,
                                x.main_height};
  });
  EXPECT_NEAR(0.1f, c[0], 1e-6);
  EXPECT_NEAR(0.3f, c[1], 1e-6);
  EXPECT_NEAR(0.5f, c[2], 1e-6);
  EXPECT_NEAR(0.5f, c[3], 1e-6);
  // An id that belongs to no stream is an error here, whereas destroying an unknown one further
  // down is not.
  EXPECT_EQ(-1, plugin_->MixFlowPosChange(77, 0, 0, 0.5f, 0.5f));
  EXPECT_EQ(0, plugin_->MixFlowPosChange(mix, 0.2f, 0.1f, 0.6f, 0.1f));
  entry = OnQueue([&] { return plugin_->context().mix_layers.at(11); });
  // The stream was made with its width kept, so the height of 0.1 just passed is ignored: 0.6 x
  // 720 = 432 wide, 324 high, 324 / 1280 = 0.253125. The stored y becomes 1 - 0.1 - 0.253125 =
  // 0.646875.
  EXPECT_NEAR(480.f * 720 * 0.6f / (640.f * 1280), entry.height, 1e-6);
  EXPECT_NEAR(1 - 0.1f - entry.height, entry.y, 1e-6);

  // Destroyed streams leave both maps; unknown ids are ignored.
  EXPECT_EQ(0, plugin_->DestroyRenderMixFlowView(mix));
  EXPECT_EQ(0, plugin_->DestroyRenderMixFlowView(555));
  EXPECT_EQ(0u, OnQueue([&] {
              return plugin_->context().mix_views.count(mix) +
                     plugin_->context().mix_layers.count(11);
            }));
}

// The output format can change after Initial through an event from the encoder. Set up for I420,
// the next frame comes out as BGRA in a pixel buffer instead of planes in `data`.
TEST_F(VideoRenderPluginTest, EncoderFormatEventSwitchesToPixelBuffers) {
  SET_UP_RENDERING(0, nullptr, 72, 128);
  Link();
  // Event 4 from the encoder: (init type, real type).
  ASSERT_EQ(0, plugin_->MsgProcess(std::make_shared<ExEventMsg>(
                   4, 5, kImageFormatBGRA, 0, 0, 0, 0, "", "")));
  // Event 3 with a window and an unknown event change nothing else.
  ASSERT_EQ(0, plugin_->MsgProcess(
                   std::make_shared<ExEventMsg>(3, 0, 0, 0, 0, 0, 77, "", "")));
  ASSERT_EQ(0, plugin_->MsgProcess(
                   std::make_shared<ExEventMsg>(99, 0, 0, 0, 0, 0, 0, "", "")));
  ASSERT_EQ(0, Process(PatternFrame(0, 128, 72, 1000)));
  const auto frames = sink_->frames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(kImageFormatBGRA, frames[0]->format);
  EXPECT_NE(nullptr, frames[0]->pixel_buffer);
}

// A texture-input stream marked main drives the output with the picture of
// a texture the engine made through the plugin.
TEST_F(VideoRenderPluginTest, TextureStreamDrivesTheOutput) {
  SET_UP_RENDERING(0, nullptr, 72, 128);
  Link();
  uint32_t texture = 0;
  ASSERT_EQ(0, plugin_->CreateTexture(kImageFormatTexture2D, &texture));
  ASSERT_NE(0u, texture);
  // The texture belongs to the plugin's context, which is current only on its queue thread, so the
  // upload has to run there. The returned 0 just satisfies OnQueue.
  OnQueue([&] {
    std::vector<uint8_t> green(8 * 8 * 4, 0);
    for (size_t i = 0; i < green.size(); i += 4) {
      green[i + 1] = 255;
      green[i + 3] = 255;
    }
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 green.data());
    return 0;
  });
  MixFlowDesc desc;
  desc.input_format = kImageFormatTexture2D;
  desc.source_width = 8;
  desc.source_height = 8;
  desc.width = desc.height = 1;
  desc.main = true;
  int32_t view = 0;
  ASSERT_EQ(0, plugin_->CreateRenderMixFlowView(&desc, &view));
  // Stream layers start hidden until the engine shows them.
  MixFlowVisibleDesc visible;
  visible.visible = true;
  visible.view_id = view;
  visible.width = visible.height = 1;
  ASSERT_EQ(0, plugin_->MixFlowVisible(&visible));
  // This constructor takes a texture name in place of pixels; the frame refers to the texture and
  // carries no picture bytes.
  auto frame = std::make_shared<duv::VideoFrame>(
      static_cast<int32_t>(texture), 8, 8, kImageFormatTexture2D, 1000);
  frame->source_id = view;
  ASSERT_EQ(0, Process(frame));
  // Posted texture updates land in the composition of the next frame.
  frame = std::make_shared<duv::VideoFrame>(static_cast<int32_t>(texture), 8, 8,
                                            kImageFormatTexture2D, 2000);
  frame->source_id = view;
  ASSERT_EQ(0, Process(frame));
  // The last of the two frames is the one examined, because the first may have been composed
  // before its texture update was applied.
  const auto frames = sink_->frames();
  ASSERT_EQ(2u, frames.size());
  const auto yuv = Yuv(*frames.back(), 36, 64);
  EXPECT_NEAR(54, yuv[1], 8);
  EXPECT_NEAR(34, yuv[2], 8);
  // A texture update without a frame is reported.
  EXPECT_EQ(0, plugin_->UpdateTextureFrame(nullptr));
  // The update is only posted, so its event exists once the queue has worked through it.
  Sync();
  EXPECT_EQ(1, CountEvents(kVideoRenderNoTextureFrameEvent));
  EXPECT_EQ(0, plugin_->DestroyTexture(texture));
}

// The output mirror turns the pushed picture left to right; each call
// toggles.
TEST_F(VideoRenderPluginTest, OutputMirrorToggles) {
  // The output has the size of the input, so the digits drawn in the picture are not scaled and
  // stay readable.
  SET_UP_RENDERING(0, nullptr, 144, 256);
  Link();
  // Reverses each row of a copy of the luma plane and then reads the frame number, so it succeeds
  // only for a mirrored picture. Only the picture's width is reversed, which leaves any stride
  // padding in place.
  auto mirrored_index = [](const duv::VideoFrame& f) {
    std::vector<uint8_t> y(f.data, f.data + f.plane_sizes[0]);
    for (int r = 0; r < f.height; ++r)
      std::reverse(y.begin() + r * f.strides[0],
                   y.begin() + r * f.strides[0] + f.width);
    return platform::ReadSyntheticPictureIndex(y.data(), f.strides[0], f.width,
                                               f.height);
  };
  ASSERT_EQ(0, Process(PatternFrame(4242, 144, 256, 1000)));
  EXPECT_EQ(0, plugin_->SwitchOutputMirror());
  ASSERT_EQ(0, Process(PatternFrame(4243, 144, 256, 2000)));
  EXPECT_EQ(0, plugin_->SwitchOutputMirror());
  ASSERT_EQ(0, Process(PatternFrame(4244, 144, 256, 3000)));
  const auto frames = sink_->frames();
  ASSERT_EQ(3u, frames.size());
  const auto& f = frames;
  EXPECT_EQ(4242, platform::ReadSyntheticPictureIndex(
                      f[0]->data, f[0]->strides[0], 144, 256));
  EXPECT_EQ(4243, mirrored_index(*f[1]));
  EXPECT_EQ(4244, platform::ReadSyntheticPictureIndex(
                      f[2]->data, f[2]->strides[0], 144, 256));
}

// A mixed stream's mirror is set to a wanted state: asking for the state
// it is in changes nothing, so "not mirrored" never mirrors it.
TEST_F(VideoRenderPluginTest, MixedStreamMirrorFollowsTheWantedState) {
  SET_UP_RENDERING(0, nullptr, 144, 256);
  Link();
  MixFlowDesc desc;
  desc.source_width = 144;
  desc.source_height = 256;
  desc.width = desc.height = 1;
  desc.keep_width = true;
  desc.main = true;
  int32_t view = -1;
  ASSERT_EQ(0, plugin_->CreateRenderMixFlowView(&desc, &view));
  MixFlowVisibleDesc visible;
  visible.visible = true;
  visible.view_id = view;
  visible.width = visible.height = 1;
  ASSERT_EQ(0, plugin_->MixFlowVisible(&visible));
  // An id that names no stream is refused even though a valid stream exists.
  EXPECT_EQ(-1, plugin_->SetMixFlowMirror(view + 100, true));
  // A new view is composed turned half round (the mirror and flip its
  // creation posts): unmirrored, the picture reads after undoing both;
  // mirrored, after undoing the flip alone. Each step: the wanted state,
  // then the state the picture must show.
  const std::vector<std::pair<bool, bool>> steps = {
      {false, false}, {true, true}, {true, true}, {false, false}};
  uint32_t index = 7100;
  int64_t ts = 1000;
  for (const auto& [wanted, mirrored] : steps) {
    // The table asks for "mirrored" twice in a row. A call that toggled each time would undo the
    // mirror at the third step and the frame number would not read back.
    EXPECT_EQ(0, plugin_->SetMixFlowMirror(view, wanted));
    auto frame = PatternFrame(++index, 144, 256, ts += 1000);
    frame->source_id = view;
    ASSERT_EQ(0, Process(frame));
    const auto f = sink_->frames().back();
    const int stride = f->strides[0];
    // Undoes the flip on a copy of the luma plane by swapping row r with row height - 1 - r, up to
    // the middle. Going on past the middle would swap everything back.
    std::vector<uint8_t> y(f->data, f->data + f->plane_sizes[0]);
    for (int r = 0; r < f->height / 2; ++r)
      std::swap_ranges(y.begin() + r * stride,
                       y.begin() + r * stride + f->width,
                       y.begin() + (f->height - 1 - r) * stride);
    // An unmirrored stream still carries the left-right turn from its creation, so the rows are
    // reversed as well. For a mirrored one the two turns cancel out.
    if (!mirrored) {
      for (int r = 0; r < f->height; ++r)
        std::reverse(y.begin() + r * stride, y.begin() + r * stride + f->width);
    }
    EXPECT_EQ(static_cast<int>(index),
              platform::ReadSyntheticPictureIndex(y.data(), f->strides[0],
                                                  f->width, f->height))
        << "wanted " << wanted;
  }
  // Once destroyed, the stream is unknown, so even asking for the state it was in is refused.
  EXPECT_EQ(0, plugin_->DestroyRenderMixFlowView(view));
  EXPECT_EQ(-1, plugin_->SetMixFlowMirror(view, false));
}

TEST_F(VideoRenderPluginTest, ViewIdsSkipTheOutputCopyId) {
  SET_UP_RENDERING(0);
  std::vector<int32_t> ids;
  for (int i = 0; i < 88; ++i) {
    int32_t id = 0;
    ASSERT_EQ(0, plugin_->AddFrameView(false, false, &id));
    ids.push_back(id);
  }
  EXPECT_EQ(12, ids.front());
  // The camera took 11, so 87 views cover 12 to 98. Id 99 is kept for the output copy and must be
  // passed over, which makes the 88th view 100.
  EXPECT_EQ(98, ids[86]);
  EXPECT_EQ(100, ids[87]);
}

TEST_F(VideoRenderPluginTest, RequestsBeforeInitialAreRefused) {
  // An arbitrary start value: a refused AddFrameView must leave the caller's variable as it was.
  int32_t id = 5;
  EXPECT_EQ(kVideoRenderInvalidArgument,
            plugin_->AddFrameView(false, true, &id));
  EXPECT_EQ(5, id);
  EXPECT_EQ(kVideoRenderInvalidArgument, plugin_->SwitchOutputMirror());
  // Unlike the output mirror, the preview mirror reports success before Initial.
  EXPECT_EQ(0, plugin_->SwitchPreviewMirror());
  MixFlowDesc desc;
  // The call succeeds as such; the refusal shows only in the id of -1, so callers have to check
  // the id and not just the result.
  EXPECT_EQ(0, plugin_->CreateRenderMixFlowView(&desc, &id));
  EXPECT_EQ(-1, id);
  // A bare nullptr picks the void* overload, because converting it to shared_ptr would need a
  // user-defined conversion.
  EXPECT_EQ(kVideoRenderInvalidArgument, plugin_->SetDisplayWindow(nullptr, 0));
  // Refused still-image requests still free their pixels (ASan checks).
  auto req = std::make_shared<RenderSetImageReq>();
  // Must come from malloc, since the plugin releases it with free.
  req->pause_pixels = static_cast<uint8_t*>(malloc(16));
  EXPECT_EQ(0, plugin_->SetImage(req));
  // Gives up the test's own reference, so the posted task can hold the last one, and the Sync
  // after it waits until that task is done.
  req.reset();
  Sync();
}

// Straight RGBA of one colour.
std::vector<uint8_t> SolidRgba(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  // Alpha is 255 throughout, so it makes no difference whether a reader treats the colours as
  // straight or premultiplied.
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
    px[i + 3] = 255;
  }
  return px;
}

class VideoRenderOverlayTest : public VideoRenderPluginTest {
 protected:
  // Views of a layer, none when the layer is missing.
  std::vector<int32_t> LayerViews(int32_t layer) {
    // Lists the view ids in the layer's own order, in one task because the canvas changes on the
    // queue only. An empty result does not tell a missing layer from one without views.
    return OnQueue([&] {
      std::vector<int32_t> ids;
      auto& layers = plugin_->context().canvas->layers();
      auto it = layers.find(layer);
      if (it != layers.end()) {
        for (const auto& v : it->second->children())
          ids.push_back(v->id());
      }
      return ids;
    });
  }
  // False for a missing layer too, so a test that expects "hidden" should also check that the
  // layer has views.
  bool LayerVisible(int32_t layer) {
    return OnQueue([&] {
      auto& layers = plugin_->context().canvas->layers();
      auto it = layers.find(layer);
      return it != layers.end() && it->second->visible();
    });
  }
  // The view itself is shared with the canvas, not copied. The tests read its fields while no
  // frame or request is in flight.
  std::shared_ptr<View> FindView(int32_t id) {
    return OnQueue([&] { return plugin_->context().canvas->FindView(id); });
  }
  ::test::ScopedTempDir dir_;
};

TEST_F(VideoRenderOverlayTest, WatermarkFromFileInThreeLayers) {
  SET_UP_RENDERING(0);
  Link();
  {
    FrontEndLog log;
    auto missing = std::make_shared<RenderAddWatermarkReq>();
    missing->path = dir_.path() + "/none.png";
    // Success here means only that the request was posted. The missing file is noticed later on
    // the queue, so it shows in the log and in the empty layers.
    EXPECT_EQ(0, plugin_->AddWatermark(missing));
    Sync();
    EXPECT_EQ(1, log.Count("RenderAddWatermarkReq watermark path " +
                           missing->path + " not exits"));
    // A watermark exists three times: layer 2 for the pushed output, 4 for the preview and 6 for
    // the snapshot.
    for (int32_t layer : {2, 4, 6})
      EXPECT_TRUE(LayerViews(layer).empty());
  }
  const std::string path = dir_.path() + "/red.png";
  const auto red = SolidRgba(32, 16, 255, 0, 0);
  ASSERT_TRUE(testing::WriteRgbaPng(path, red.data(), 32, 16));
  WatermarkParams params{path, 0.25f, 0.25f, 0.2f, 0.1f};
  EXPECT_EQ(0, plugin_->AddWatermark(params));
  // Adding the views is queued on the canvas, and composing a frame applies it. The layers are
  // therefore inspected after a frame and not right after the request.
  ASSERT_EQ(0, Process(PatternFrame(0, 1280, 720, 1000000)));
  std::vector<int32_t> ids;
  for (int32_t layer : {2, 4, 6}) {
    auto views = LayerViews(layer);
    ASSERT_EQ(1u, views.size()) << layer;
    ids.push_back(views[0]);
  }
  // The three copies get consecutive ids in the order output, preview, snapshot.
  EXPECT_EQ(ids[0] + 1, ids[1]);
  EXPECT_EQ(ids[1] + 1, ids[2]);
  // Output and preview copies at y, upright; the snapshot copy at 1 - y and
  // flipped.
  EXPECT_FLOAT_EQ(0.5f, FindView(ids[0])->position()[1]);
  EXPECT_FLOAT_EQ(1.0f, FindView(ids[0])->scale_signs()[1]);
  // Positions run from 1 at the top to -1 at the bottom. A y of 0.25 gives 1 - 2 x 0.25 = 0.5; the
  // snapshot copy uses 0.75 and lands at -0.5.
  EXPECT_FLOAT_EQ(-0.5f, FindView(ids[2])->position()[1]);
  EXPECT_FLOAT_EQ(-1.0f, FindView(ids[2])->scale_signs()[1]);
  // The pushed picture carries it there.
  ASSERT_EQ(0, Process(PatternFrame(1, 1280, 720, 1100000)));
  const auto& f = *sink_->frames().back();
  // The pixel that the request's x and y name: 0.25 x 720 = 180 and 0.25 x 1280 = 320. Red in
  // limited range is Y 81 and V 240.
  EXPECT_NEAR(81, Yuv(f, 180, 320)[0], 4);
  EXPECT_NEAR(240, Yuv(f, 180, 320)[2], 4);
}

TEST_F(VideoRenderOverlayTest, BufferWatermarkPreviewHeightAndRefusals) {
  SET_UP_RENDERING(0, nullptr, 1280, 720);
  // The screen has the opposite shape of the output, so the same height fraction cannot suit both,
  // and the preview copy needs a height of its own.
  EXPECT_EQ(0, plugin_->ScreenSizeDoChange(720, 1280));
  struct Case {
    const char* name;
    bool pixels;
    int32_t width, height, row;
  };
  const Case kRefused[] = {
      {"no pixels", false, 4, 4, 4},
      {"zero width", true, 0, 4, 4},
      {"row shorter than width", true, 4, 4, 3},
      {"zero height", true, 4, 0, 4},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    FrontEndLog log;
    WatermarkBufferParams p;
    if (c.pixels)
      p.pixels.reset(static_cast<uint8_t*>(malloc(64)));
    p.pixel_width = c.width;
    p.pixel_height = c.height;
    p.row_length = c.row;
    // Refused requests also return 0, since only the posting is reported. The refusal is checked
    // by the log line and the empty layer.
    EXPECT_EQ(0, plugin_->AddWatermarkByBuffer(std::move(p)));
    Sync();
    EXPECT_TRUE(LayerViews(2).empty());
    // A missing buffer is reported in other words than a buffer whose sizes do not fit.
    EXPECT_EQ(1, log.Count(c.pixels ? "buffer layout refused"
                                    : "RenderAddWatermarkReq watermark null"));
  }
  // Rows of 6 pixels carry 4 of picture.
  WatermarkBufferParams p;
  // The row length counts pixels, not bytes, so two rows of 6 pixels with 4 bytes each take 48
  // bytes.
  p.pixels.reset(static_cast<uint8_t*>(malloc(6 * 2 * 4)));
  memset(p.pixels.get(), 0x7f, 6 * 2 * 4);
  p.pixel_width = 4;
  p.pixel_height = 2;
  p.row_length = 6;
  p.x = p.y = 0.5f;
  p.width = 0.2f;
  p.height = 0.1f;
  EXPECT_EQ(0, plugin_->AddWatermarkByBuffer(std::move(p)));
  ASSERT_EQ(0, Process(PatternFrame(0, 1280, 720, 1000000)));
  ASSERT_EQ(1u, LayerViews(4).size());
  auto preview = FindView(LayerViews(4)[0]);
  // On the output the mark is 0.2 x 1280 = 256 by 0.1 x 720 = 72 pixels. The screen shows it 0.2 x
  // 720 = 144 wide, so 144 x 72 / 256 = 40.5 high, and 40.5 / 1280 = 0.031640625 keeps its shape.
  EXPECT_FLOAT_EQ(0.031640625f, preview->size_factors()[1]);
  // The copy in the pushed picture keeps the requested height unchanged.
  EXPECT_FLOAT_EQ(0.1f, FindView(LayerViews(2)[0])->size_factors()[1]);
}

TEST_F(VideoRenderOverlayTest, WatermarkVisibilityHoldsForLaterOnes) {
  SET_UP_RENDERING(0);
  const std::string path = dir_.path() + "/w.png";
  const auto px = SolidRgba(8, 8, 0, 255, 0);
  ASSERT_TRUE(testing::WriteRgbaPng(path, px.data(), 8, 8));
  EXPECT_EQ(
      0, plugin_->AddWatermark(WatermarkParams{path, 0.5f, 0.5f, 0.1f, 0.1f}));
  EXPECT_EQ(0, plugin_->SetWaterMarkVisible(false));
  EXPECT_EQ(
      0, plugin_->AddWatermark(WatermarkParams{path, 0.2f, 0.2f, 0.1f, 0.1f}));
  Sync();
  for (int32_t layer : {2, 4, 6}) {
    // Both marks are there, the second added while hidden. Without this count the check below
    // could pass for a layer that does not exist.
    EXPECT_EQ(2u, LayerViews(layer).size());
    EXPECT_FALSE(LayerVisible(layer)) << layer;
  }
  EXPECT_EQ(0, plugin_->SetWaterMarkVisible(true));
  Sync();
  EXPECT_TRUE(LayerVisible(2));
  // Hiding a still image shows the watermarks again.
  EXPECT_EQ(0, plugin_->SetWaterMarkVisible(false));
  // No still image is shown at this point; the call to hide it alone is enough to turn the
  // watermarks back on, overriding the earlier request to hide them.
  EXPECT_EQ(0, plugin_->DisplayPushImage(false, false));
  Sync();
  for (int32_t layer : {2, 4, 6})
    EXPECT_TRUE(LayerVisible(layer)) << layer;
}

TEST_F(VideoRenderOverlayTest, AddOnsMakeThreeLoopingAnimationsAndGoWhole) {
  SET_UP_RENDERING(0);
  auto request = std::make_shared<RenderAddDynamicAdonsReq>();
  int32_t id = 0;
  {
    FrontEndLog log;
    // Not a directory.
    request->path = dir_.path() + "/none";
    EXPECT_EQ(0, plugin_->AddDynamicAdons(request, &id));
    // A refused path still returns 0, so -1 in the id is the only sign for the caller.
    EXPECT_EQ(-1, id);
    EXPECT_EQ(1, log.Count("RenderAddDynamicAdonsReq ignore by state"));
    // A folder without a readable description.
    request->path = dir_.path();
    EXPECT_EQ(-1, plugin_->AddDynamicAdons(request, &id));
    EXPECT_EQ(-1, id);
    EXPECT_TRUE(LayerViews(1).empty());
  }
  // Describes a 200 x 100 picture and a cycle of 0.6 s with three frames at 0, 0.2 and 0.4 s. The
  // size and the times are what the expectations below are computed from.
  ASSERT_TRUE(::test::WriteStringToFile(
      dir_.path() + "/config.json",
      R"({"pid":1,"fid":1,"du":0.6,"type":0,"x":0,"y":0,"w":200,"h":100,)"
      R"("a":0,"fx":0,"fy":0,"fw":0,"fh":0,"n":"f","c":0,"pExtend":0,)"
      R"("extendSection":0,"frameArry":[{"time":0,"pic":0},)"
      R"({"time":0.2,"pic":1},{"time":0.4,"pic":2}],"timeArry":[]})"));
  request->start_time = 5000000;
  request->x = 0.3f;
  request->y = 0.2f;
  request->width = 0.5f;
  request->rotation = 1;
  request->flip = true;
  ASSERT_EQ(0, plugin_->AddDynamicAdons(request, &id));
  // The height was left at 0 in the request and is written back into it, so the request object has
  // to stay with the caller.
  EXPECT_GT(id, 0);
  // 720x1280 output, 2:1 description: 720 x 0.5 x 100 / (1280 x 200).
  EXPECT_FLOAT_EQ(720.0f * 0.5f * 100.0f / (1280.0f * 200.0f), request->height);
  ASSERT_EQ(0, Process(PatternFrame(0, 1280, 720, 1000000)));
  // The returned id is that of the output copy; the preview and snapshot copies follow directly.
  // Add-ons use the odd layers 1, 3 and 5, just below the watermark layers 2, 4 and 6.
  const int32_t views[3] = {id, id + 1, id + 2};
  const int32_t layers[3] = {1, 3, 5};
  std::vector<int32_t> animation_ids;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(std::vector<int32_t>{views[i]}, LayerViews(layers[i]));
    // Finds the animation through the view it moves. Animation ids start above 10, so 0 can stand
    // for "none".
    const int32_t anim_id = OnQueue([&] {
      for (const auto& a : plugin_->context().canvas->engine()->active()) {
        if (a->target() && a->target()->id() == views[i])
          return a->id();
      }
      return 0;
    });
    ASSERT_NE(0, anim_id) << i;
    animation_ids.push_back(anim_id);
    auto a = OnQueue(
        [&] { return plugin_->context().canvas->FindAnimation(anim_id); });
    ASSERT_TRUE(a);
    EXPECT_EQ(Animation::kLoop, a->repeat_mode());
    // Long past on the wall clock: one cycle (0.6 s) plus the gap after the
    // last frame (0.6 - 0.4 s) was stepped over.
    EXPECT_EQ(5000000 + 600000 + 200000, a->start());
  }
  // One animation for each copy, with consecutive ids in the order of the views.
  EXPECT_EQ(animation_ids[0] + 1, animation_ids[1]);
  EXPECT_EQ(animation_ids[0] + 2, animation_ids[2]);
  // The snapshot copy sits at 1 - y with its flip inverted.
  EXPECT_FLOAT_EQ(0.6f, FindView(views[0])->position()[1]);
  // The request asked for a flip, which turns the horizontal sign to -1 on the output copy and
  // leaves it at 1 on the snapshot copy.
  EXPECT_FLOAT_EQ(-1.0f, FindView(views[0])->scale_signs()[0]);
  EXPECT_FLOAT_EQ(-0.6f, FindView(views[2])->position()[1]);
  EXPECT_FLOAT_EQ(1.0f, FindView(views[2])->scale_signs()[0]);

  // The output copy's id is enough to remove all three views and their animations. The frame after
  // it applies the removal on the canvas.
  EXPECT_EQ(0, plugin_->RemoveDynamicAdons(id));
  ASSERT_EQ(0, Process(PatternFrame(1, 1280, 720, 1100000)));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(LayerViews(layers[i]).empty());
    EXPECT_FALSE(OnQueue([&] {
      return plugin_->context().canvas->FindAnimation(animation_ids[i]);
    }));
  }
  // Each of these maps is filled for an add-on, so one left out of the removal would keep an entry
  // behind for as long as the context lives.
  EXPECT_TRUE(OnQueue([&] {
    auto& c = plugin_->context();
    return c.adon_configs.empty() && c.adon_output_animations.empty() &&
           c.adon_preview_ids.empty() && c.adon_preview_animations.empty() &&
           c.adon_snapshot_ids.empty() && c.adon_snapshot_animations.empty();
  }));
}

// Overlay requests from several threads while frames render: the requests
// only post (or wait on) the plugin's queue, so nothing races (the
// ThreadSanitizer run of this executable checks).
TEST_F(VideoRenderOverlayTest, RequestsFromManyThreadsWhileRendering) {
  SET_UP_RENDERING(0, nullptr, 72, 128);
  Link();
  const std::string path = dir_.path() + "/w.png";
  const auto px = SolidRgba(4, 4, 0, 0, 255);
  ASSERT_TRUE(testing::WriteRgbaPng(path, px.data(), 4, 4));
  ASSERT_TRUE(::test::WriteStringToFile(
      dir_.path() + "/config.json",
      R"({"pid":1,"fid":1,"du":0.2,"type":0,"x":0,"y":0,"w":1,"h":1,)"
      R"("a":0,"fx":0,"fy":0,"fw":0,"fh":0,"n":"w","c":0,"pExtend":0,)"
      R"("extendSection":0,"frameArry":[{"time":0,"pic":0}],"timeArry":[]})"));
  std::atomic<bool> stop{false};
  // Frames go in through the core as in a real pipeline and without waiting, so they interleave
  // freely with the requests of the other threads.
  std::thread frames([&] {
    int64_t ts = 1000000;
    for (uint32_t i = 0; !stop; ++i)
      core_.SendData(plugin_, PatternFrame(i, 128, 72, ts += 50000));
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        plugin_->AddWatermark(
            WatermarkParams{path, 0.1f * t, 0.5f, 0.1f, 0.1f});
        plugin_->SetWaterMarkVisible(i % 2 == 0);
        AdonParams adon;
        adon.path = dir_.path();
        adon.width = 0.1f;
        int32_t id = -1;
        EXPECT_EQ(0, plugin_->AddDynamicAdons(&adon, &id));
        // Each thread removes only the id it was given, so threads never remove one another's
        // add-ons.
        plugin_->RemoveDynamicAdons(id);
        PushImageParams image;
        // 4 x 4 pixels with 4 bytes each are 64 bytes, zeroed. calloc memory is released with free
        // like that of malloc.
        image.pause_pixels.reset(static_cast<uint8_t*>(calloc(16 * 4, 1)));
        image.pause_width = image.pause_height = image.pause_row_length = 4;
        plugin_->SetImage(std::move(image));
        plugin_->DisplayPushImage(i % 3 == 0, false);
      }
    });
  }
  // The callers are joined before the frame thread is told to stop, so that frames keep coming for
  // as long as requests are made.
  for (auto& c : callers)
    c.join();
  stop = true;
  frames.join();
  Sync();
  // Every add-on was removed by the thread that made it. A leftover entry would mean an id was
  // mixed up or a removal got lost.
  EXPECT_TRUE(OnQueue([&] { return plugin_->context().adon_configs.empty(); }));
}

class VideoRenderClockTest : public VideoRenderPluginTest {
 protected:
  // Being a member, the clock is in place before SetUp creates the plugin and goes away only after
  // TearDown, so plugin and test see the same simulated time while it runs.
  rtc::ScopedSimulatedClock clock_{1000000};
};

TEST_F(VideoRenderClockTest, SnapshotsAtWallClockDueTimes) {
  SET_UP_RENDERING(0);
  // Queues three due times a second apart, and the count of 0 below adds none.
  EXPECT_EQ(0, plugin_->Snapshot(3, 1000));
  EXPECT_EQ(0, plugin_->Snapshot(0, 1000));
  Sync();
  EXPECT_EQ(
      3u, OnQueue([&] { return plugin_->context().snapshot_times_us.size(); }));
  // Frame timestamps on another time base: only the wall clock counts.
  for (uint32_t i = 0; i < 30; ++i) {
    // The timestamps start at 7 µs, far from the clock's time. 30 frames with 100 ms between cover
    // three seconds, enough for all three due times.
    ASSERT_EQ(0, Process(PatternFrame(i, 320, 180, 7 + i * 100000)));
    clock_.AdvanceMs(100);
  }
  ASSERT_EQ(3u, snapshots_->count());
  const auto& shot = *snapshots_->frames[0];
  EXPECT_EQ(kImageFormatRGBA, shot.format);
  EXPECT_GT(shot.width, 0);
  EXPECT_EQ(
      0u, OnQueue([&] { return plugin_->context().snapshot_times_us.size(); }));
  // Without a callback due times are used up without a picture.
  EXPECT_EQ(0, plugin_->SetSnapshotCallback(nullptr));
  EXPECT_EQ(0, plugin_->Snapshot(1, 0));
  // The due time is consumed by this frame although nobody receives the picture, so a callback set
  // later does not get stale snapshots.
  ASSERT_EQ(0, Process(PatternFrame(30, 320, 180, 9000000)));
  EXPECT_EQ(
      0u, OnQueue([&] { return plugin_->context().snapshot_times_us.size(); }));
  EXPECT_EQ(3u, snapshots_->count());
  // Two at interval 0 collapse into one; long series do not wrap.
  EXPECT_EQ(0, plugin_->Snapshot(2, 0));
  EXPECT_EQ(0, plugin_->Snapshot(2, 3000000));
  Sync();
  auto times = OnQueue([&] { return plugin_->context().snapshot_times_us; });
  // The clock does not move between the two requests, so the first time of the second series
  // equals the one left by the first, and the set holds it once. Two entries remain.
  ASSERT_EQ(2u, times.size());
  // 3,000,000 ms are 3,000,000,000 µs, more than a 32-bit int can hold, so the interval has to be
  // multiplied in 64 bits.
  EXPECT_EQ(3000000LL * 1000, *times.rbegin() - *times.begin());
}

TEST_F(VideoRenderClockTest, RenderedFrameRateOverTheLastSecond) {
  SET_UP_RENDERING(0, nullptr, 72, 128);
  // 45 frames with 50 ms between take 2.25 s, long enough for a statistics second to close; before
  // that no rate has been worked out.
  for (uint32_t i = 0; i < 45; ++i) {
    ASSERT_EQ(0, Process(PatternFrame(i, 128, 72, 1000 + i * 50000)));
    clock_.AdvanceMs(50);
  }
  // The statistics second closes at the first frame 1001 ms after it
  // opened, so it holds 21 frames of a 20 fps stream.
  EXPECT_NEAR(20, plugin_->GetRenderFps(), 1);
  EXPECT_GE(plugin_->GetRenderCostMs(), 0);
}

TEST_F(VideoRenderClockTest, PausedStillImageGoesOutAtTheFrameRate) {
  SET_UP_RENDERING(20);
  Link();
  EXPECT_EQ(0, plugin_->SetOutputResolution(540, 960));
  // 720x1280: red top half, blue bottom half.
  auto req = std::make_shared<RenderSetImageReq>();
  const int w = 720, h = 1280;
  // 4 bytes for each pixel, from malloc because the plugin takes the buffer over and frees it.
  req->pause_pixels = static_cast<uint8_t*>(malloc(w * h * 4));
  for (int i = 0; i < w * h; ++i) {
    uint8_t* p = req->pause_pixels + i * 4;
    const bool top = i / w < h / 2;
    p[0] = top ? 255 : 0;
    p[1] = 0;
    p[2] = top ? 0 : 255;
    p[3] = 255;
  }
  req->pause_width = w;
  req->pause_height = h;
  req->pause_row_length = w;
  req->width = req->height = 1;
  EXPECT_EQ(0, plugin_->SetImage(req));
  // From here on the plugin holds the only reference to the request, so the still image cannot
  // depend on the test keeping it.
  req.reset();
  EXPECT_EQ(0, plugin_->SetPaused(1));
  EXPECT_EQ(0, plugin_->DisplayPushImage(true, false));
  // Frames while paused are not drawn.
  ASSERT_EQ(0, Process(PatternFrame(0, 320, 180, 1000)));
  // A frame that arrives while paused is accepted with 0 but sends nothing, so what the sink
  // counts from here on is the still image alone.
  EXPECT_EQ(0u, sink_->count());
  // One second in looper runs 50 ms apart.
  RunLooper(clock_, 20, 50);
  const auto frames = sink_->frames();
  // 20 runs with 50 ms between make one second, and one picture goes out for each 50 ms slot of 20
  // fps.
  EXPECT_NEAR(20, static_cast<int>(frames.size()), 2);
  ASSERT_FALSE(frames.empty());
  const auto& f = *frames.back();
  EXPECT_EQ(540, f.width);
  EXPECT_EQ(960, f.height);
  // The output is now 960 high, so red ends at row 480. Row 200 lies well inside it and row 760
  // well inside the blue, away from the blended edge.
  EXPECT_NEAR(81, Yuv(f, 270, 200)[0], 3);  // red
  EXPECT_NEAR(240, Yuv(f, 270, 200)[2], 3);
  // Blue in limited range is Y 41 and U 240.
  EXPECT_NEAR(41, Yuv(f, 270, 760)[0], 3);  // blue
  EXPECT_NEAR(240, Yuv(f, 270, 760)[1], 3);

  // A height-only change rebuilds the converted picture.
  EXPECT_EQ(0, plugin_->SetOutputResolution(540, 720));
  // The width stays at 540, so the picture converted earlier may be reused only if the height is
  // compared as well.
  RunLooper(clock_, 2, 50);
  EXPECT_EQ(720, sink_->frames().back()->height);
}

TEST_F(VideoRenderClockTest, StillImageWithoutPixelsComposesFiveTimesASecond) {
  SET_UP_RENDERING(20);
  Link();
  test::ScopedTempDir dir;
  std::vector<uint8_t> blue(8 * 8 * 4);
  for (size_t i = 0; i < blue.size(); i += 4) {
    blue[i + 2] = 255;
    blue[i + 3] = 255;
  }
  const std::string png = dir.path() + "/pause.png";
  ASSERT_TRUE(testing::WriteRgbaPng(png, blue.data(), 8, 8));
  auto req = std::make_shared<RenderSetImageReq>();
  req->pause_path = png;
  req->x = req->y = 0.5f;  // centre
  req->width = req->height = 1;
  EXPECT_EQ(0, plugin_->SetImage(req));
  EXPECT_EQ(0, plugin_->DisplayPushImage(true, false));
  Sync();
  EXPECT_EQ(1, OnQueue([&] { return plugin_->context().still_image_state; }));
  // Taken as a starting value, since only the presentations made by the looper count below.
  const int64_t presents = layer_->PresentCount();
  RunLooper(clock_, 20, 50);
  // The shared credit lets the second composition come early; from then on
  // at most five a second.
  const int first_second = static_cast<int>(sink_->count());
  EXPECT_NEAR(6, first_second, 1);
  RunLooper(clock_, 20, 50);
  const int second_second = static_cast<int>(sink_->count()) - first_second;
  EXPECT_LE(second_second, 5);
  EXPECT_GE(second_second, 4);
  // Each composition is both sent and presented, so the two counts must grow by the same number.
  EXPECT_EQ(static_cast<int64_t>(sink_->count()),
            layer_->PresentCount() - presents);
  ASSERT_GT(sink_->count(), 0u);
  // The middle of the 720 x 1280 output; a U of 240 shows that the blue file was really loaded and
  // drawn.
  EXPECT_NEAR(240, Yuv(*sink_->frames().back(), 360, 640)[1], 4);
  // Hiding goes back to frames.
  EXPECT_EQ(0, plugin_->DisplayPushImage(false, false));
  Sync();
  EXPECT_EQ(2, OnQueue([&] { return plugin_->context().still_image_state; }));
  // An unusable request removes the old views and reports null.
  FrontEndLog log;
  // The request has neither a path nor pixels. It still clears the earlier image, whose view id
  // goes to -1.
  EXPECT_EQ(0, plugin_->SetImage(std::make_shared<RenderSetImageReq>()));
  Sync();
  EXPECT_EQ(1, log.Count("RenderSetImageReq null"));
  EXPECT_EQ(-1,
            OnQueue([&] { return plugin_->context().pause_image_view_id; }));
}

}  // namespace
}  // namespace avcore

namespace avcore {
namespace {

// Runs the whole filter path but returns the input texture unchanged, so a wrong orientation in
// the output can only come from the plugin's handling around the filter.
class PassThroughFilter : public CustomFilter {
 public:
  void Create(std::shared_ptr<platform::EAGLContext>) override {}
  uint32_t Process(uint32_t in, int32_t, int32_t, void*) override { return in; }
  void Destroy() override {}
};

// One combination: `player` is passed on to AddFrameView as the kind of view, `filter` says
// whether a pass-through filter is installed.
struct OrientationCase {
  bool player;
  bool filter;
};

class VideoRenderOrientationTest
    : public VideoRenderPluginTest,
      public ::testing::WithParamInterface<OrientationCase> {};

// The camera view keeps the picture upright in the pushed output, whatever
// its kind and with or without a filter: the frame number drawn in the top
// rows reads back.
TEST_P(VideoRenderOrientationTest, OutputIsUpright) {
  std::shared_ptr<CustomFilter> filter;
  if (GetParam().filter)
    filter = std::make_shared<PassThroughFilter>();
  // Set up by hand because SetUpRendering always adds a player view. No window is given, as only
  // the pushed picture matters here.
  EXPECT_NE(nullptr, plugin_->CreateGLContext());
  if (!plugin_->AttachGLContext(nullptr))
    TAVO_REQUIRE_PEERS(platform::testing::NoGlReason());
  // Has to be set here, because the fixture's TearDown releases GL only when it is.
  attached_ = true;
  if (filter) {
    EXPECT_EQ(0, plugin_->SetCustomBeauty(filter));
  }
  auto req = std::make_shared<RenderInitReq>();
  req->output_width = 144;
  req->output_height = 256;
  EXPECT_EQ(0, plugin_->Initial(req));
  int32_t id = 0;
  EXPECT_EQ(0, plugin_->AddFrameView(false, GetParam().player, &id));
  Link();
  ASSERT_EQ(0, Process(PatternFrame(1234567, 144, 256, 1000)));
  const auto frames = sink_->frames();
  ASSERT_EQ(1u, frames.size());
  // Read without turning anything first, so a mirrored or upside-down picture fails. The output
  // size equals that of the input and the digits are not scaled.
  EXPECT_EQ(1234567, platform::ReadSyntheticPictureIndex(
                         frames[0]->data, frames[0]->strides[0], 144, 256));
}

// All four combinations of view kind and filter.
INSTANTIATE_TEST_SUITE_P(Views,
                         VideoRenderOrientationTest,
                         ::testing::Values(OrientationCase{true, false},
                                           OrientationCase{false, false},
                                           OrientationCase{true, true},
                                           OrientationCase{false, true}));

}  // namespace
}  // namespace avcore

namespace avcore {
namespace {

// Peak signal to noise ratio of two pictures of the same size in dB over
// all their samples; 99 for equal ones.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // A size mismatch fails the test but does not stop it, so the loop runs over the shorter length
  // only and never reads past an end.
  EXPECT_EQ(a.size(), b.size());
  double sum = 0;
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  // Without samples or without any difference the ratio below would divide by zero, so a fixed
  // high value stands for "equal".
  if (n == 0 || sum == 0)
    return 99;
  // 10 x log10(255² / mean squared error). A difference of exactly 1 in every sample gives about
  // 48.1 dB.
  return 10 * std::log10(255.0 * 255.0 * n / sum);
}

// The picture's bytes: I420 planes, or the rows of a BGRA pixel buffer.
std::vector<uint8_t> PictureBytes(const duv::VideoFrame& f) {
  // Without a pixel buffer the planes are taken whole, padding included, so the comparison relies
  // on both pictures having the same strides.
  if (!f.pixel_buffer)
    return std::vector<uint8_t>(f.data, f.data + f.size);
  // The memory may be read by the CPU only between lock and unlock, and both calls must be given
  // the same read-only flag.
  platform::CVPixelBufferLockBaseAddress(f.pixel_buffer,
                                         platform::kCVPixelBufferLock_ReadOnly);
  const auto* base = static_cast<const uint8_t*>(
      platform::CVPixelBufferGetBaseAddress(f.pixel_buffer));
  // A row may be longer than width x 4 bytes. Only the picture part is copied, so differing
  // padding cannot spoil the comparison.
  const size_t row = platform::CVPixelBufferGetBytesPerRow(f.pixel_buffer);
  std::vector<uint8_t> bytes;
  for (int y = 0; y < f.height; ++y)
    bytes.insert(bytes.end(), base + row * y, base + row * y + f.width * 4);
  platform::CVPixelBufferUnlockBaseAddress(
      f.pixel_buffer, platform::kCVPixelBufferLock_ReadOnly);
  return bytes;
}

// The synthetic pattern as I420, or NV12 when asked, with a rotation.
std::shared_ptr<duv::VideoFrame> PatternFrameAs(uint32_t index,
                                                int w,
                                                int h,
                                                int rotation,
                                                bool i420,
                                                int64_t ts_us) {
  auto nv12 = PatternFrame(index, w, h, ts_us);
  nv12->rotation = rotation;
  if (!i420)
    return nv12;
  // The chroma rows are w / 2 bytes, which needs an even width; the sizes used here are all even.
  const int32_t strides[4] = {w, w / 2, w / 2, 0};
  auto frame = std::make_shared<duv::VideoFrame>(
      w, h, strides, kImageFormatI420, ts_us, rotation);
  uint8_t* u = frame->data + frame->plane_sizes[0];
  // Only splits the interleaved chroma into two planes. No sample changes, so NV12 and I420 input
  // show the same picture.
  libyuv::NV12ToI420(nv12->data, w, nv12->data + nv12->plane_sizes[0], w,
                     frame->data, w, u, w / 2, u + frame->plane_sizes[1], w / 2,
                     w, h);
  // The frame is a new one, so the capture time has to be carried over by hand.
  frame->capture_time_ms = nv12->capture_time_ms;
  return frame;
}

// One input and setting for the comparison of the two paths; the output is 144 x 256 in every
// case.
struct PlainCase {
  const char* name;
  // The size before rotation: 256 x 144 with a rotation of 90 is seen as 144 x 256.
  int src_w, src_h, rotation;
  bool i420;
  bool output_mirror, preview_mirror;
  // The encoder asks for BGRA pixel buffers.
  bool pixel_buffers = false;
};

class PlainPictureTest : public VideoRenderPluginTest,
                         public ::testing::WithParamInterface<PlainCase> {};

// A camera picture nothing composes goes out converted on the CPU: the same
// picture, output and preview, as the GL path composes from the same frame,
// for each rotation, mirror, crop to the output's shape and scale.
TEST_P(PlainPictureTest, SamePictureAsComposed) {
  const PlainCase& p = GetParam();
  SET_UP_RENDERING(0, nullptr, 144, 256);
  if (p.pixel_buffers) {
    EXPECT_EQ(0, plugin_->SetImageFormat(kImageFormatBGRA));
  }
  // The mirrors are set once, before either render, so both paths work from the same state.
  EXPECT_EQ(0, plugin_->SetOutputMirror(p.output_mirror));
  EXPECT_EQ(0, plugin_->SetPreviewMirror(p.preview_mirror));
  Link();
  struct Picture {
    std::shared_ptr<duv::VideoFrame> output;
    platform::DisplayLayer::Image preview;
  };
  // Renders one frame by the path asked for and returns the newest output and preview. The picture
  // index is the same on each call, so only the path and the timestamp differ.
  auto render = [&](bool allowed, int64_t ts) {
    OnQueue([&] { return plugin_->context().plain_picture_enabled = allowed; });
    const int64_t before =
        OnQueue([&] { return plugin_->context().plain_frames.load(); });
    EXPECT_EQ(0, Process(PatternFrameAs(77, p.src_w, p.src_h, p.rotation,
                                        p.i420, ts)));
    // Makes sure the intended path was taken. If the CPU path were silently not used, GL would be
    // compared with itself and the test would prove nothing.
    EXPECT_EQ(allowed ? before + 1 : before,
              OnQueue([&] { return plugin_->context().plain_frames.load(); }));
    return Picture{sink_->frames().back(), layer_->LastPresented()};
  };
  const Picture composed = render(false, 1000);
  const Picture plain = render(true, 2000);
  ASSERT_EQ(2u, sink_->count());
  ASSERT_TRUE(composed.output && plain.output);
  EXPECT_EQ(composed.output->format, plain.output->format);
  EXPECT_EQ(composed.output->pixel_buffer != nullptr,
            plain.output->pixel_buffer != nullptr);
  // Equal strides are checked first, because the byte-by-byte comparison below depends on them.
  EXPECT_EQ((std::array<int32_t, 4>{
                composed.output->strides[0], composed.output->strides[1],
                composed.output->strides[2], composed.output->strides[3]}),
            (std::array<int32_t, 4>{
                plain.output->strides[0], plain.output->strides[1],
                plain.output->strides[2], plain.output->strides[3]}));
  EXPECT_EQ(2000, plain.output->timestamp);
  // 5000 plus the picture index 77.
  EXPECT_EQ(5077, plain.output->capture_time_ms);
  const double output_db =
      Psnr(PictureBytes(*composed.output), PictureBytes(*plain.output));
  // 45 dB allows a mean squared error of about 2, roughly rounding noise. A picture shifted,
  // mirrored or cropped wrongly falls far below it.
  EXPECT_GE(output_db, 45.0);
  ASSERT_EQ(composed.preview.width, plain.preview.width);
  ASSERT_EQ(composed.preview.height, plain.preview.height);
  const double preview_db = Psnr(composed.preview.rgba, plain.preview.rgba);
  EXPECT_GE(preview_db, 45.0);
  // Writes the measured values to the test report, so a slow loss of quality can be seen while the
  // test still passes.
  RecordProperty("output_db", std::to_string(output_db));
  RecordProperty("preview_db", std::to_string(preview_db));
}

// The engine's set-up makes no GL context: camera pictures go out through
// the CPU until something needs GL. That first need makes the context,
// reports it, and composes what was set up before (the mirrors, the window
// and its size, the display mode, the camera view's id) as the CPU did.
TEST_F(VideoRenderPluginTest, SetUpMakesGlOnlyWhenSomethingComposes) {
  RenderSetup setup;
  setup.view = layer_.get();
  setup.width = 144;
  setup.height = 256;
  setup.view_width = kOutW / 4;
  setup.view_height = kOutH / 4;
  setup.pixel_format = kImageFormatI420;
  setup.push_mirror = true;
  setup.preview_mirror = false;
  setup.display_mode = Canvas::kFit;
  ASSERT_EQ(0, plugin_->SetUp(&setup));
  // Still 0, which tells the engine that the set-up made no context.
  EXPECT_EQ(0, setup.gl_context);
  EXPECT_EQ(0, plugin_->SetSnapshotCallback(snapshots_));
  Link();
  auto gl_made = [&] {
    return OnQueue([&] { return plugin_->context().gl_context != nullptr; });
  };
  auto plain_frames = [&] {
    return OnQueue([&] { return plugin_->context().plain_frames.load(); });
  };
  struct Picture {
    std::shared_ptr<duv::VideoFrame> output;
    platform::DisplayLayer::Image preview;
  };
  auto render = [&](int64_t ts) {
    // 256 x 144 turned by 90 fills the 144 x 256 output exactly. The index stays 77, so pictures
    // from different calls can be compared.
    EXPECT_EQ(0, Process(PatternFrameAs(77, 256, 144, 90, false, ts)));
    return Picture{sink_->frames().back(), layer_->LastPresented()};
  };
  const Picture plain = render(1000);
  EXPECT_EQ(1, plain_frames());
  EXPECT_FALSE(gl_made());
  EXPECT_EQ(0, CountEvents(kVideoRenderGlContextAttachedEvent));

  // A due snapshot reads the composed picture.
  EXPECT_EQ(0, plugin_->Snapshot(1, 0));
  const Picture composed = render(2000);
  // Lack of GL can show up only here, because nothing before this frame asked for a context.
  if (!gl_made()) {
    TAVO_REQUIRE_PEERS(
        platform::testing::NoGlReason(platform::EAGLContext::LastError()));
  }
  // Unchanged, so this frame went through GL.
  EXPECT_EQ(1, plain_frames());
  EXPECT_EQ(1u, snapshots_->count());
  ASSERT_EQ(1, CountEvents(kVideoRenderGlContextAttachedEvent));
  {
    // Fetched before the lock is taken. The plugin's thread takes the same mutex in the notify
    // handler, so waiting for its queue while holding the mutex could deadlock.
    const int64_t native = OnQueue([&] {
      return static_cast<int64_t>(reinterpret_cast<intptr_t>(
          plugin_->context().gl_context->GetNativeContext().get()));
    });
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < events_.size(); ++i) {
      if (events_[i] == kVideoRenderGlContextAttachedEvent) {
        EXPECT_NE(0, native);
        EXPECT_EQ(native, event_values_[i]);
      }
    }
  }
  // The id given out before there was a canvas must still name the camera view afterwards, since
  // the caller goes on using it.
  EXPECT_EQ(setup.frame_view_id,
            OnQueue([&] { return plugin_->context().main_view_id; }));
  ASSERT_TRUE(plain.output && composed.output);
  EXPECT_GE(Psnr(PictureBytes(*composed.output), PictureBytes(*plain.output)),
            45.0);
  ASSERT_EQ(composed.preview.width, plain.preview.width);
  ASSERT_EQ(composed.preview.height, plain.preview.height);
  EXPECT_GE(Psnr(composed.preview.rgba, plain.preview.rgba), 45.0);

  // Nothing composes any more: back to the CPU, GL kept.
  render(3000);
  // With the snapshot served, the next frame counts as plain again; having a GL context does not
  // force composition.
  EXPECT_EQ(2, plain_frames());
  EXPECT_EQ(3u, sink_->count());
  EXPECT_EQ(0, plugin_->TearDown());
  // The release is reported because the context was made on demand; each attach event is matched
  // by one detach event.
  EXPECT_EQ(1, CountEvents(kVideoRenderGlContextDetachedEvent));
}

// Sizes are chosen against the 144 x 256 output. 640 x 512 is cropped to 288 x 512 and halved; 384
// x 216 turned is 216 x 384 and shrinks to two thirds; 192 x 108 turned is 108 x 192 and grows by
// 4/3. 256 x 144 unturned keeps a width of 144 x 144 / 256 = 81, so the crop starts at (256 - 81)
// / 2 = 87.5, between two pixels.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    PlainPictureTest,
    ::testing::Values(
        PlainCase{"Same", 144, 256, 0, false, false, false},
        PlainCase{"Rotate90", 256, 144, 90, false, false, false},
        PlainCase{"Rotate180I420", 144, 256, 180, true, false, false},
        PlainCase{"Rotate270Mirrored", 256, 144, 270, false, true, false},
        PlainCase{"PreviewMirrored", 144, 256, 0, true, false, true},
        PlainCase{"BothMirrored", 256, 144, 90, true, true, true},
        PlainCase{"CropWidth", 320, 256, 0, false, false, false},
        PlainCase{"CropHeightRotated", 400, 144, 90, false, true, false},
        PlainCase{"HalveAndCrop", 640, 512, 0, true, false, false},
        PlainCase{"ShrinkByThirdRotated", 384, 216, 270, false, false, true},
        PlainCase{"ShrinkAndCropRotated", 512, 216, 90, true, true, false},
        PlainCase{"EnlargeAndCrop", 192, 108, 270, false, false, true},
        PlainCase{"CropBetweenPixels", 256, 144, 0, false, false, false},
        PlainCase{"PixelBuffers", 256, 144, 90, false, true, false, true},
        PlainCase{"PixelBuffersScaled", 720, 1280, 0, false, false, false,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// What the application adds mid-stream (an effect on the camera view, a
// watermark, a snapshot) sends frames through GL from that very frame, and
// its removal back: every frame goes out once, in order, none lost.
TEST_F(VideoRenderPluginTest, ComposesFromTheFrameSomethingIsAdded) {
  SET_UP_RENDERING(0, nullptr, 144, 256);
  Link();
  auto plain_frames = [&] {
    return OnQueue([&] { return plugin_->context().plain_frames.load(); });
  };
  // Serves as timestamp and as picture index, so each output frame can be identified both by its
  // data and by what it shows.
  int64_t ts = 1000;
  auto feed = [&] {
    EXPECT_EQ(0,
              Process(PatternFrame(static_cast<uint32_t>(ts), 144, 256, ts)));
    ts += 1000;
  };
  feed();
  feed();
  EXPECT_EQ(2, plain_frames());
  const auto before = sink_->frames().back();

  // An inverting effect, posted from another thread as the engine does.
  auto effect =
      std::make_unique<EffectOperation>(RENDER_OP_SET_EFFECT, frame_view_);
  // Inverts the colours and leaves alpha alone, a change no CPU conversion could produce, so the
  // output proves that the effect ran.
  effect->fragment_source = R"(
precision highp float;
varying vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
void main() {
  vec4 c = texture2D(inputImageTexture, textureCoordinate);
  gl_FragColor = vec4(1.0 - c.rgb, c.a);
})";
  std::thread([&] {
    plugin_->context().canvas->postOperation(std::move(effect));
  }).join();
  feed();
  // The count must stay at 2: the effect was posted just before this frame and already applies to
  // it, not only to the next one.
  EXPECT_EQ(2, plain_frames());
  const auto inverted = sink_->frames().back();
  // Inverted luma: 235 + 16 - y, within the rounding of the conversions.
  EXPECT_NEAR(251 - Yuv(*before, 72, 10)[0], Yuv(*inverted, 72, 10)[0], 4);

  // The default effect again: back to the CPU.
  std::thread([&] {
    // An effect operation with no shader source puts the default effect back.
    plugin_->context().canvas->postOperation(
        std::make_unique<EffectOperation>(RENDER_OP_SET_EFFECT, frame_view_));
  }).join();
  feed();
  EXPECT_EQ(3, plain_frames());

  // A watermark composes; hidden, it does not.
  std::vector<uint8_t> red(8 * 8 * 4, 255);
  WatermarkBufferParams mark;
  mark.pixels.reset(static_cast<uint8_t*>(malloc(red.size())));
  // Every byte is 255, so the mark is opaque white.
  memcpy(mark.pixels.get(), red.data(), red.size());
  mark.pixel_width = mark.pixel_height = mark.row_length = 8;
  mark.x = 0.1f;
  mark.y = 0.6f;  // clear of the frame number in the top rows
  mark.width = mark.height = 0.2f;
  EXPECT_EQ(0, plugin_->AddWatermarkByBuffer(std::move(mark)));
  feed();
  EXPECT_EQ(3, plain_frames());
  EXPECT_EQ(0, plugin_->SetWaterMarkVisible(false));
  feed();
  // A hidden watermark still exists on the canvas; only visible overlays force composition.
  EXPECT_EQ(4, plain_frames());

  // A due snapshot reads the composed picture: that frame is composed.
  EXPECT_EQ(0, plugin_->Snapshot(1, 0));
  feed();
  EXPECT_EQ(4, plain_frames());
  EXPECT_EQ(1u, snapshots_->count());
  // The snapshot has been served, so this frame returns to the CPU.
  feed();
  EXPECT_EQ(5, plain_frames());

  const auto frames = sink_->frames();
  // Eight frames were fed: five went through the CPU and three were composed, for the effect, the
  // watermark and the snapshot.
  ASSERT_EQ(8u, frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    // Timestamps in unbroken steps of 1000 show that no switch between the paths loses, repeats or
    // reorders a frame.
    EXPECT_EQ(1000 + static_cast<int64_t>(i) * 1000, frames[i]->timestamp);
    // The number cannot be read from inverted luma, so this frame is checked by its timestamp
    // only.
    if (i == 2)
      continue;  // inverted
    EXPECT_EQ(static_cast<int64_t>(1000 + i * 1000),
              platform::ReadSyntheticPictureIndex(
                  frames[i]->data, frames[i]->strides[0], 144, 256))
        << i;
  }
  // Both paths present each frame exactly once.
  EXPECT_EQ(8, layer_->PresentCount());
}

}  // namespace
}  // namespace avcore

namespace avcore {
namespace {

// Paints green while switched on; idle, it says so.
class SwitchedFilter : public GreenFilter {
 public:
  // Asked by the plugin to decide whether the filter has work. The flag is atomic because the test
  // switches it from its own thread.
  bool Active() override { return on.load(); }
  std::atomic<bool> on{false};
};

// An installed filter with nothing to do leaves the picture to the CPU;
// switched on mid-stream it gets the very next frame, and off again the
// CPU takes over again.
TEST_F(VideoRenderPluginTest, IdleFilterLeavesThePictureToTheCpu) {
  auto filter = std::make_shared<SwitchedFilter>();
  SET_UP_RENDERING(0, filter, 144, 256);
  Link();
  auto plain_frames = [&] {
    return OnQueue([&] { return plugin_->context().plain_frames.load(); });
  };
  ASSERT_EQ(0, Process(PatternFrame(1, 144, 256, 1000)));
  // Installing a filter alone does not force GL; while it reports itself idle it is not called
  // either.
  EXPECT_EQ(1, plain_frames());
  EXPECT_EQ(0, filter->processes);
  filter->on = true;
  ASSERT_EQ(0, Process(PatternFrame(2, 144, 256, 2000)));
  // Unchanged, while the filter ran once: the switch is noticed at this very frame.
  EXPECT_EQ(1, plain_frames());
  EXPECT_EQ(1, filter->processes);
  // Green: Y about 145, U and V well below 128.
  EXPECT_NEAR(145, Yuv(*sink_->frames().back(), 72, 128)[0], 6);
  filter->on = false;
  // Switched off, the filter stays installed and the frame takes the CPU path again, with all
  // three frames delivered.
  ASSERT_EQ(0, Process(PatternFrame(3, 144, 256, 3000)));
  EXPECT_EQ(2, plain_frames());
  EXPECT_EQ(3u, sink_->count());
}

}  // namespace
}  // namespace avcore
