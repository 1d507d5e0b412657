#include "render/video_canvas_plugin.h"

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/micro_core.h"
#include "gtest/gtest.h"
#include "platform/gl/eagl_context.h"
#include "platform/testing/headless_gl.h"
#include "render/testing/gl_test.h"
#include "testing/peer_check.h"

namespace avcore {
namespace {

using testing::FrontEndLog;

class Sink : public PluginInterface {
 public:
  Sink(MicroCoreHandler* core, int id)
      : PluginInterface(core,
                        id,
                        "sink",
                        "sk",
                        nullptr,
                        SerialTaskQueue::kModeNoThread) {}
  int DataProcess(std::shared_ptr<PluginData> data,
                  std::shared_ptr<PluginLinkInfo>) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(std::dynamic_pointer_cast<duv::VideoFrame>(data));
    return 0;
  }
  int LinkAsSource(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int UnlinkAsSource(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int LinkAsDestination(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int UnlinkAsDestination(std::shared_ptr<PluginLinkInfo>) override {
    return 0;
  }
  std::vector<std::shared_ptr<duv::VideoFrame>> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<duv::VideoFrame>> frames_;
};

// I420 of w x h: Y 235 in the left half, 16 in the right; a 2-pixel-wide
// band at each side of 128 so that crop and mirror are visible.
std::shared_ptr<duv::VideoFrame> LeftBright(int w, int h, int64_t ts) {
  const int32_t strides[4] = {w, w / 2, w / 2, 0};
  auto f =
      std::make_shared<duv::VideoFrame>(w, h, strides, kImageFormatI420, ts, 0);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c)
      f->data[r * w + c] = c < w / 2 ? 235 : 16;
  memset(f->data + f->plane_sizes[0], 128,
         static_cast<size_t>(f->plane_sizes[1] + f->plane_sizes[2]));
  return f;
}

// I420 of w x h whose luma rises from 16 at the left edge to 235 at the
// right, so that the column an output pixel was taken from can be read
// back from its value.
std::shared_ptr<duv::VideoFrame> ColumnRamp(int w, int h, int64_t ts) {
  const int32_t strides[4] = {w, w / 2, w / 2, 0};
  auto f =
      std::make_shared<duv::VideoFrame>(w, h, strides, kImageFormatI420, ts, 0);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c)
      f->data[r * w + c] = static_cast<uint8_t>(16 + 219 * c / (w - 1));
  memset(f->data + f->plane_sizes[0], 128,
         static_cast<size_t>(f->plane_sizes[1] + f->plane_sizes[2]));
  return f;
}

class VideoCanvasPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::testing::UseHeadlessGl();
    plugin_ = std::make_shared<VideoCanvasPlugin>(&core_, 7);
    sink_ = std::make_shared<Sink>(&core_, 8);
    ASSERT_EQ(0, plugin_->Init());
    ASSERT_EQ(0, sink_->Init());
    ASSERT_EQ(0, core_.LinkSourceDest(plugin_, sink_, nullptr));
    Sync();
  }
  void TearDown() override {
    plugin_->UnInitial();
    plugin_->DetachGLContext();
    plugin_->UnInit();
    sink_->UnInit();
    core_.UnlinkAll();
  }
  bool Attach() { return plugin_->AttachGLContext(nullptr) != nullptr; }
  void Sync() {
    ASSERT_TRUE(plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [] {}));
  }
  int Process(std::shared_ptr<PluginData> data) {
    int result = 0;
    plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
      result = plugin_->DataProcess(std::move(data), nullptr);
    });
    return result;
  }

  MicroCoreHandler core_;
  std::shared_ptr<VideoCanvasPlugin> plugin_;
  std::shared_ptr<Sink> sink_;
};

TEST_F(VideoCanvasPluginTest, RefusalsAndSkips) {
  FrontEndLog log;
  auto monitor = plugin_->GetTaskQueue()->monitor();
  // Before a context: warned and counted as not handed on.
  EXPECT_EQ(0, Process(LeftBright(64, 36, 1)));
  EXPECT_EQ(1, log.Count("invalid param"));
  EXPECT_EQ(1, monitor->TakeCountDelta(TaskQueueMonitor::kVideo, 1));
  EXPECT_EQ(-1, Process(std::make_shared<PluginData>(kPluginDataRawAudio)));
  if (!Attach())
    TAVO_REQUIRE_PEERS(platform::testing::NoGlReason());
  ASSERT_EQ(0, plugin_->Initial(0, kImageFormatI420, 72, 128));
  // A texture frame: no output, counted as consumed.
  auto texture =
      std::make_shared<duv::VideoFrame>(5, 64, 36, kImageFormatTexture2D, 1);
  EXPECT_EQ(0, Process(texture));
  EXPECT_EQ(1, monitor->TakeCountDelta(TaskQueueMonitor::kVideo, 0));
  EXPECT_TRUE(sink_->frames().empty());
}

TEST_F(VideoCanvasPluginTest, RedrawsMirroredAndCroppedToFill) {
  if (!Attach())
    TAVO_REQUIRE_PEERS(platform::testing::NoGlReason());
  ASSERT_EQ(0, plugin_->Initial(0, kImageFormatI420, 720, 1280));
  EXPECT_EQ(0, Process(ColumnRamp(1280, 720, 1000)));
  EXPECT_EQ(0, Process(ColumnRamp(1280, 720, 2000)));
  auto frames = sink_->frames();
  ASSERT_EQ(2u, frames.size());
  for (const auto& f : frames) {
    EXPECT_EQ(kImageFormatI420, f->format);
    EXPECT_EQ(720, f->width);
    EXPECT_EQ(1280, f->height);
    EXPECT_EQ((std::array<int32_t, 4>{720, 360, 360, 0}),
              (std::array<int32_t, 4>{f->strides[0], f->strides[1],
                                      f->strides[2], f->strides[3]}));
  }
  EXPECT_EQ(2000, frames[1]->timestamp);
  // Cropped to fill: the input is scaled by 1280 / 720 to cover the output
  // and its centre 405 columns (437.5 to 842.5) fill the 720 output
  // columns, on every row. Mirrored: output column x shows input column
  // 842.5 - (x + 0.5) * 405 / 720. Stretching would show all 1280 columns
  // (235 down to 16 across the row); letterboxing would also leave bars
  // above and below the picture. I420 is video range in and out: the
  // levels come through unchanged.
  const auto& f = *frames[1];
  for (int row : {4, 640, 1275}) {
    for (int x = 0; x < 720; x += 45) {
      const double column = 842.5 - (x + 0.5) * 405.0 / 720.0 - 0.5;
      const double want = 16 + 219 * column / 1279;
      EXPECT_NEAR(want, f.data[row * f.strides[0] + x], 4)
          << "row " << row << " column " << x;
    }
  }

  // A new size re-makes the output target at the next frame.
  EXPECT_EQ(0, plugin_->SetOutputSize(360, 640));
  EXPECT_EQ(0, Process(ColumnRamp(1280, 720, 3000)));
  frames = sink_->frames();
  ASSERT_EQ(3u, frames.size());
  EXPECT_EQ(360, frames[2]->width);
  EXPECT_EQ(640, frames[2]->height);
  EXPECT_EQ(180, frames[2]->strides[1]);
}

TEST_F(VideoCanvasPluginTest, PixelBufferOutput) {
  if (!Attach())
    TAVO_REQUIRE_PEERS(platform::testing::NoGlReason());
  ASSERT_EQ(0, plugin_->Initial(0, kImageFormatBGRA, 64, 64));
  EXPECT_EQ(0, Process(LeftBright(128, 72, 1000)));
  auto frames = sink_->frames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(kImageFormatBGRA, frames[0]->format);
  EXPECT_NE(nullptr, frames[0]->pixel_buffer);
  EXPECT_GE(frames[0]->strides[0], 64);
}

}  // namespace
}  // namespace avcore
