#include "render/canvas.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/duv_video_frame.h"
#include "gtest/gtest.h"
#include "libyuv/convert.h"
#include "platform/media/pixel_buffer.h"
#include "render/content_views.h"
#include "render/glxx_target.h"
#include "render/testing/gl_test.h"
#include "render/testing/png_file.h"
#include "testing/temp_dir.h"

namespace avcore {
namespace {

using testing::FrontEndLog;
using testing::GlTest;

template <typename T>
std::unique_ptr<T> Op(uint32_t type, int32_t target_id = 0) {
  return std::make_unique<T>(type, target_id);
}

RenderOperationPtr AddView(uint32_t type, int32_t id, int32_t layer) {
  auto op = std::make_unique<RenderOperation>(type);
  op->id = id;
  op->layer = layer;
  return op;
}

RenderOperationPtr RemoveView(int32_t id, int32_t layer) {
  return AddView(RENDER_OP_REMOVE_VIEW, id, layer);
}

RenderOperationPtr Position(int32_t target, float x, float y) {
  auto op = Op<Vec3Operation>(RENDER_OP_SET_POSITION, target);
  op->x = x;
  op->y = y;
  return op;
}

class CanvasTest : public GlTest {
 protected:
  void TearDown() override {
    canvas_.reset();
    GlTest::TearDown();
  }
  void Make(bool has_screen = false) {
    canvas_ = std::make_unique<Canvas>(3, has_screen);
    canvas_->initGL();
  }
  void Apply(RenderOperationPtr op) { canvas_->applyOperation(op); }

  std::unique_ptr<Canvas> canvas_;
};

TEST_F(CanvasTest, ViewportsByDisplayMode) {
  struct Case {
    int ow, oh, mode;
    Viewport expected;
    bool distortion_logged;
  };
  const Case kCases[] = {
      {720, 1280, 0, {0, 0, 1080, 1920}, false},
      {720, 1280, 1, {0, 0, 1080, 1920}, false},
      {720, 1280, 2, {0, 0, 1080, 1920}, false},
      {1280, 720, 2, {-1166, 0, 3413, 1920}, false},
      {1280, 720, 1, {0, 656, 1080, 607}, false},
      {1280, 720, 0, {0, 0, 1080, 1920}, true},
      {1280, 720, 7, {0, 0, 1080, 1920}, true},
      // Within 0.01 of each other: treated as equal.
      {1088, 1920, 2, {0, 0, 1080, 1920}, true},
      // A screen wider than the output, filled and fitted.
      {540, 1920, 2, {0, -960, 1080, 3840}, false},
      {540, 1920, 1, {270, 0, 540, 1920}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << c.ow << "x" << c.oh << " mode " << c.mode);
    Make();
    FrontEndLog log;
    canvas_->onChange(1080, 1920);
    canvas_->setDisplayMode(c.mode);
    canvas_->setOutputSize(c.ow, c.oh);
    const Viewport& v = canvas_->screen_viewport();
    EXPECT_EQ(c.expected.x, v.x);
    EXPECT_EQ(c.expected.y, v.y);
    EXPECT_EQ(c.expected.width, v.width);
    EXPECT_EQ(c.expected.height, v.height);
    EXPECT_EQ(c.distortion_logged,
              log.Count("Fbo Size::Aspect does not match") > 0);
    // What the render decides from before it makes a canvas.
    const Viewport f =
        Canvas::ScreenViewportFor(1080, 1920, c.ow, c.oh, c.mode);
    EXPECT_EQ((std::vector<int32_t>{v.x, v.y, v.width, v.height}),
              (std::vector<int32_t>{f.x, f.y, f.width, f.height}));
  }
}

TEST_F(CanvasTest, SnapshotTakesOutputWidthAndScreenShape) {
  Make();
  canvas_->onChange(1080, 1920);
  canvas_->setDisplayMode(1);
  canvas_->setOutputSize(1280, 720);
  EXPECT_EQ(1280, canvas_->snapshot_width());
  EXPECT_EQ(2275, canvas_->snapshot_height());
  const Viewport& v = canvas_->snapshot_viewport();
  EXPECT_EQ(0, v.x);
  EXPECT_EQ(777, v.y);
  EXPECT_EQ(1280, v.width);
  EXPECT_EQ(720, v.height);
  // The same mode again changes nothing.
  FrontEndLog log;
  canvas_->setDisplayMode(1);
  EXPECT_EQ(777, canvas_->snapshot_viewport().y);
}

TEST_F(CanvasTest, HighLayersStartHiddenAndGoWithTheirLastView) {
  Make();
  canvas_->setOutputSize(64, 64);
  canvas_->prepareRender(0);
  Apply(AddView(RENDER_OP_ADD_BASIC_VIEW, 30, 12));
  Apply(AddView(RENDER_OP_ADD_BASIC_VIEW, 31, 3));
  ASSERT_EQ(1u, canvas_->layers().count(12));
  EXPECT_FALSE(canvas_->layers().at(12)->visible());
  EXPECT_TRUE(canvas_->layers().at(3)->visible());
  EXPECT_EQ(0, canvas_->drawLayer(12, 0, 0, 0, 1, 1, 0));
  canvas_->setLayerVisible(12, true);
  EXPECT_EQ(1, canvas_->drawLayer(12, 0, 0, 0, 1, 1, 0));
  EXPECT_EQ(0, canvas_->drawLayer(40, 0, 0, 0, 1, 1, 0));
  // To the screen: 1 after a plain draw, 0 after an aspect-corrected one
  // or without the layer.
  EXPECT_EQ(1, canvas_->drawLayerToScreen(3, 0, 0, 0, 1, 1, 0));
  EXPECT_EQ(1, canvas_->drawLayerToScreen(3, 0, 0, 0, 1, 1, 1.05f));
  EXPECT_EQ(0, canvas_->drawLayerToScreen(3, 0, 0, 0, 1, 1, 2.0f));
  EXPECT_EQ(0, canvas_->drawLayerToScreen(40, 0, 0, 0, 1, 1, 0));

  Apply(RemoveView(30, 12));
  EXPECT_EQ(0u, canvas_->layers().count(12));
  EXPECT_FALSE(canvas_->FindView(30));
  Apply(AddView(RENDER_OP_ADD_IMAGE_VIEW, 30, 12));
  EXPECT_FALSE(canvas_->layers().at(12)->visible());
  // No layer 0 yet.
  EXPECT_EQ(Canvas::kNoMainLayer, canvas_->drawMainLayer(0, 0, 0, 1, 1));
}

TEST_F(CanvasTest, DispatchResults) {
  Make();
  RenderOperationPtr op = AddView(RENDER_OP_ADD_VIDEO_VIEW, 5, 0);
  EXPECT_EQ(2, canvas_->applyOperation(op));
  op = std::make_unique<RenderOperation>(RENDER_OP_ADD_NOTHING);
  EXPECT_EQ(2, canvas_->applyOperation(op));
  op = std::make_unique<RenderOperation>(0x12345);
  EXPECT_EQ(3, canvas_->applyOperation(op));
  // A view operation for a view that does not exist falls through.
  op = Position(77, 0.5f, 0.5f);
  EXPECT_EQ(3, canvas_->applyOperation(op));
  // A record of the wrong kind for its code is refused before it is read.
  op = std::make_unique<RenderOperation>(RENDER_OP_SET_POSITION, 5);
  EXPECT_EQ(3, canvas_->applyOperation(op));
  op = std::make_unique<RenderOperation>(RENDER_OP_ADD_DISPLAY_ANIMATION, 5);
  EXPECT_EQ(3, canvas_->applyOperation(op));
  EXPECT_TRUE(canvas_->engine()->active().empty());
  // Duplicate id: refused by the map, the view still joins its layer.
  FrontEndLog log;
  op = AddView(RENDER_OP_ADD_BASIC_VIEW, 5, 0);
  EXPECT_EQ(2, canvas_->applyOperation(op));
  EXPECT_EQ(1, log.Count("video render vid has id 5"));
  EXPECT_EQ(2u, canvas_->layers().at(0)->children().size());
  EXPECT_TRUE(dynamic_cast<VideoView*>(canvas_->FindView(5).get()));
  // Every kind of view can be made.
  const uint32_t kKinds[] = {
      RENDER_OP_ADD_CAMERA_VIEW, RENDER_OP_ADD_PLAYER_VIEW,
      RENDER_OP_ADD_PARTICLE_VIEW, RENDER_OP_ADD_ADAPT_VIEW};
  int id = 50;
  for (uint32_t kind : kKinds) {
    op = AddView(kind, ++id, 7);
    EXPECT_EQ(2, canvas_->applyOperation(op));
    EXPECT_TRUE(canvas_->FindView(id));
  }
}

TEST_F(CanvasTest, QueuedOperationsApplyOldestFirstAtNextFrame) {
  Make();
  canvas_->setOutputSize(64, 64);
  canvas_->postOperation(AddView(RENDER_OP_ADD_BASIC_VIEW, 8, 2));
  canvas_->postOperation(Position(8, 0.1f, 0.5f));
  canvas_->postOperation(Position(8, 0.2f, 0.5f));
  canvas_->postOperation(Position(8, 0.3f, 0.5f));
  EXPECT_FALSE(canvas_->FindView(8));
  canvas_->prepareRender(0);
  auto view = canvas_->FindView(8);
  ASSERT_TRUE(view);
  EXPECT_NEAR(2 * 0.3f - 1, view->position()[0], 1e-6);
  // Posted "during" a frame: waits for the next one.
  canvas_->postOperation(Position(8, 0.9f, 0.5f));
  EXPECT_NEAR(2 * 0.3f - 1, view->position()[0], 1e-6);
  canvas_->prepareRender(1);
  EXPECT_NEAR(2 * 0.9f - 1, view->position()[0], 1e-6);
}

TEST_F(CanvasTest, AnimationOperationsStartAndStop) {
  Make();
  canvas_->setOutputSize(64, 64);
  Apply(AddView(RENDER_OP_ADD_BASIC_VIEW, 8, 2));
  auto op = Op<AnimationOperation>(RENDER_OP_ADD_DISPLAY_ANIMATION, 8);
  op->id = 40;
  op->start = 0;
  op->duration = 0;  // runs until stopped
  Apply(std::move(op));
  auto animation = canvas_->FindAnimation(40);
  ASSERT_TRUE(animation);
  canvas_->prepareRender(0);
  EXPECT_EQ(1u, canvas_->engine()->active().size());
  // Stop by id: it leaves the engine at the next tick, and once gone its
  // id is free again.
  Apply(Op<RenderOperation>(RENDER_OP_STOP_ANIMATION, 40));
  EXPECT_EQ(-1, animation->start());
  canvas_->prepareRender(1);
  EXPECT_TRUE(canvas_->engine()->active().empty());
  animation.reset();
  EXPECT_FALSE(canvas_->FindAnimation(40));
  // An animation of a view that does not exist is not made.
  op = Op<AnimationOperation>(0x100007B, 99999);
  op->id = 41;
  Apply(std::move(op));
  EXPECT_FALSE(canvas_->FindAnimation(41));
}

// Memory NV12 of one grey level and an I420 pattern, red in the top-left
// quarter.
std::unique_ptr<duv::VideoFrame> UniformNv12(int w, int h, uint8_t y) {
  const int32_t strides[4] = {w, w, 0, 0};
  auto frame =
      std::make_unique<duv::VideoFrame>(w, h, strides, kImageFormatNV12, 0, 0);
  memset(frame->data, y, static_cast<size_t>(frame->plane_sizes[0]));
  memset(frame->data + frame->plane_sizes[0], 128,
         static_cast<size_t>(frame->plane_sizes[1]));
  return frame;
}

std::unique_ptr<duv::VideoFrame> RedSquarePattern(int w, int h) {
  const int32_t strides[4] = {w, w / 2, w / 2, 0};
  auto frame =
      std::make_unique<duv::VideoFrame>(w, h, strides, kImageFormatI420, 0, 0);
  uint8_t* y = frame->data;
  uint8_t* u = y + frame->plane_sizes[0];
  uint8_t* v = u + frame->plane_sizes[1];
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      const bool red = r < h / 2 && c < w / 2;
      y[r * w + c] = red ? 76 : 128;
      if (r % 2 == 0 && c % 2 == 0) {
        u[(r / 2) * (w / 2) + c / 2] = red ? 85 : 128;
        v[(r / 2) * (w / 2) + c / 2] = red ? 255 : 128;
      }
    }
  }
  return frame;
}

class CompositionTest : public CanvasTest {
 protected:
  static constexpr int kW = 320;
  static constexpr int kH = 180;

  void SetUp() override {
    CanvasTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    Make();
    canvas_->setOutputSize(kW, kH);
    canvas_->setFrameCallback([this](std::unique_ptr<duv::VideoFrame> f) {
      frames_.push_back(std::move(f));
    });
    canvas_->postOperation(AddView(RENDER_OP_ADD_VIDEO_VIEW, 10, 0));
  }
  // One frame as the render plugin runs it.
  void RenderFrame(duv::VideoFrame* input) {
    canvas_->prepareRender(0);
    if (input) {
      auto op = Op<FrameOperation>(RENDER_OP_SET_FRAME, 10);
      op->frame = input;
      Apply(std::move(op));
    }
    uint32_t texture = 0;
    canvas_->bindFrameBuffer(&texture, true);
    canvas_->drawMainLayer(0, 0, 0, 1, 1);
    canvas_->unbindFrameBuffer();
    canvas_->renderOutput(texture, 0, 1234);
  }
  // Y, U, V of the last output at (x, y) from the top left.
  std::array<int, 3> Yuv(int x, int y) const {
    const duv::VideoFrame& f = *frames_.back();
    const uint8_t* u = f.data + f.plane_sizes[0];
    const uint8_t* v = u + f.plane_sizes[1];
    return {f.data[y * f.strides[0] + x], u[(y / 2) * f.strides[1] + x / 2],
            v[(y / 2) * f.strides[2] + x / 2]};
  }
  void SavePng(const std::string& name) const {
    const duv::VideoFrame& f = *frames_.back();
    const uint8_t* u = f.data + f.plane_sizes[0];
    const uint8_t* v = u + f.plane_sizes[1];
    const std::string path = ::testing::TempDir() + name;
    ASSERT_TRUE(testing::WriteI420Png(path, f.data, u, v, f.strides[0],
                                      f.strides[1], f.width, f.height));
    ::testing::Test::RecordProperty("picture", path);
  }

  std::vector<std::unique_ptr<duv::VideoFrame>> frames_;
};

TEST_F(CompositionTest, UniformNv12ComesOutAsI420) {
  auto input = UniformNv12(kW, kH, 200);
  RenderFrame(input.get());
  ASSERT_EQ(1u, frames_.size());
  const duv::VideoFrame& out = *frames_[0];
  EXPECT_EQ(kImageFormatI420, out.format);
  EXPECT_EQ(kW, out.width);
  EXPECT_EQ(kH, out.height);
  EXPECT_EQ(1234, out.capture_time_ms);
  EXPECT_LE(out.render_start_time_ms, out.render_end_time_ms);
  // Full-range grey 200 as limited-range I420: 16 + 219 * 200 / 255.
  for (auto [x, y] : {std::pair{0, 0}, {kW - 1, kH - 1}, {kW / 2, kH / 2}}) {
    SCOPED_TRACE(::testing::Message() << x << "," << y);
    const auto yuv = Yuv(x, y);
    EXPECT_NEAR(188, yuv[0], 2);
    EXPECT_NEAR(128, yuv[1], 2);
    EXPECT_NEAR(128, yuv[2], 2);
  }
}

// A luma ramp 0..255 across the picture, grey chroma, in memory (I420 or
// J420) or in a bi-planar pixel buffer of the given type.
uint8_t RampLevel(int x, int w) {
  return static_cast<uint8_t>(x * 255 / (w - 1));
}

std::unique_ptr<duv::VideoFrame> RampPlanar(int w, int h, ImageFormat format) {
  const int32_t strides[4] = {w, w / 2, w / 2, 0};
  auto frame = std::make_unique<duv::VideoFrame>(w, h, strides, format, 0, 0);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c)
      frame->data[r * w + c] = RampLevel(c, w);
  }
  memset(frame->data + frame->plane_sizes[0], 128,
         static_cast<size_t>(frame->plane_sizes[1] + frame->plane_sizes[2]));
  return frame;
}

std::unique_ptr<duv::VideoFrame> RampPixelBuffer(int w,
                                                 int h,
                                                 platform::OSType type) {
  platform::CVPixelBufferRef buffer = nullptr;
  if (platform::CVPixelBufferCreate(w, h, type, nullptr, &buffer) != 0)
    return nullptr;
  platform::CVPixelBufferLockBaseAddress(buffer, 0);
  auto* y = static_cast<uint8_t*>(
      platform::CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
  auto* uv = static_cast<uint8_t*>(
      platform::CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
  const size_t y_row = platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
  const size_t uv_row = platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c)
      y[r * y_row + c] = RampLevel(c, w);
  }
  for (int r = 0; r < h / 2; ++r)
    memset(uv + r * uv_row, 128, static_cast<size_t>(w));
  platform::CVPixelBufferUnlockBaseAddress(buffer, 0);
  const int32_t strides[4] = {static_cast<int32_t>(y_row),
                              static_cast<int32_t>(uv_row), 0, 0};
  return std::make_unique<duv::VideoFrame>(buffer, w, h, kImageFormatNV12,
                                           strides, 0, 0);
}

// The read-back writes video range (16..235), so each input's levels are
// converted once: video-range input comes out as it went in (clamped to
// 16..235), full-range input is squeezed once into 16..235. A second
// conversion on the way would leave a slope of ~0.75 instead of 1 or 0.86.
TEST_F(CompositionTest, LumaLevelsAreConvertedOnce) {
  struct LevelCase {
    const char* name;
    std::function<std::unique_ptr<duv::VideoFrame>()> make;
    bool full_range;
  };
  const LevelCase kCases[] = {
      {"I420 memory", [] { return RampPlanar(kW, kH, kImageFormatI420); },
       false},
      {"J420 memory", [] { return RampPlanar(kW, kH, kImageFormatJ420); },
       true},
      {"'420v' buffer",
       [] {
         return RampPixelBuffer(
             kW, kH, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
       },
       false},
      {"'420f' buffer",
       [] {
         return RampPixelBuffer(
             kW, kH, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
       },
       true},
  };
  for (const LevelCase& c : kCases) {
    SCOPED_TRACE(c.name);
    auto input = c.make();
    ASSERT_TRUE(input);
    frames_.clear();
    RenderFrame(input.get());
    ASSERT_EQ(1u, frames_.size());
    for (int x = 0; x < kW; x += 7) {
      const double in = RampLevel(x, kW);
      const double expected =
          c.full_range ? 16 + 219 * in / 255 : std::clamp(in, 16.0, 235.0);
      const auto yuv = Yuv(x, kH / 2);
      ASSERT_NEAR(expected, yuv[0], 2) << "x " << x;
      ASSERT_NEAR(128, yuv[1], 2) << "x " << x;
    }
  }
}

TEST_F(CompositionTest, PatternStaysUprightAndOverlayLandsInPlace) {
  test::ScopedTempDir dir;
  // An opaque blue 32x32 PNG over the lower-right quarter of the output.
  std::vector<uint8_t> blue(32 * 32 * 4);
  for (size_t i = 0; i < blue.size(); i += 4) {
    blue[i + 2] = 255;
    blue[i + 3] = 255;
  }
  const std::string png = dir.path() + "/blue.png";
  ASSERT_TRUE(testing::WriteRgbaPng(png, blue.data(), 32, 32));
  canvas_->postOperation(AddView(RENDER_OP_ADD_IMAGE_VIEW, 20, 1));
  auto param = Op<ImageParamOperation>(RENDER_OP_SET_IMAGE_PARAM, 20);
  param->path = png;
  param->x = 0.75f;
  param->y = 0.75f;
  param->width_factor = 0.5f;
  param->height_factor = 0.5f;
  param->angle = 0;
  canvas_->postOperation(std::move(param));

  auto input = RedSquarePattern(kW, kH);
  RenderFrame(input.get());
  ASSERT_EQ(1u, frames_.size());
  SavePng("canvas_composition.png");
  // Red in the top-left quarter only.
  const auto red = Yuv(kW / 4, kH / 4);
  EXPECT_LT(red[1], 110);
  EXPECT_GT(red[2], 200);
  const auto top_right = Yuv(3 * kW / 4, kH / 4);
  const auto bottom_left = Yuv(kW / 4, 3 * kH / 4);
  for (const auto& grey : {top_right, bottom_left}) {
    EXPECT_NEAR(128, grey[1], 3);
    EXPECT_NEAR(128, grey[2], 3);
  }
  // Blue (limited range 41, 240, 110) in the lower-right quarter.
  const auto overlay = Yuv(3 * kW / 4, 3 * kH / 4);
  EXPECT_NEAR(41, overlay[0], 3);
  EXPECT_NEAR(240, overlay[1], 3);
  EXPECT_NEAR(110, overlay[2], 3);
  // Just above and left of the overlay: the picture.
  EXPECT_NEAR(128, Yuv(3 * kW / 4, kH / 2 - 3)[1], 3);
  EXPECT_NEAR(128, Yuv(kW / 2 - 3, 3 * kH / 4)[1], 3);
  EXPECT_NEAR(240, Yuv(kW / 2 + 3, kH / 2 + 3)[1], 3);

  // The snapshot has the output's shape before a screen size is known.
  auto shot = canvas_->snapshot(0);
  ASSERT_TRUE(shot);
  EXPECT_EQ(kImageFormatRGBA, shot->format);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(kW * 4, shot->strides[i]);
  // Rows bottom-up: the red square is in the last rows.
  const uint8_t* top_left = shot->data + ((kH - 1 - kH / 4) * kW + kW / 4) * 4;
  EXPECT_GT(top_left[0], 200);
  EXPECT_LT(top_left[2], 60);
}

TEST_F(CompositionTest, NoFrameWithoutPicture) {
  RenderFrame(nullptr);
  // Still delivered (the video view reports its missing data and the
  // picture is the cleared frame buffer).
  ASSERT_EQ(1u, frames_.size());
  EXPECT_NEAR(16, Yuv(0, 0)[0], 2);
}

TEST_F(CompositionTest, PixelBufferOutputFlipsOnceAndSkipsWhenPoolIsEmpty) {
  auto input = UniformNv12(kW, kH, 200);
  canvas_->setOutputFormat(kImageFormatBGRA);
  RenderFrame(input.get());
  RenderFrame(input.get());
  ASSERT_EQ(2u, frames_.size());
  auto copy = canvas_->FindView(Canvas::kOutputCopyId);
  ASSERT_TRUE(copy);
  EXPECT_EQ(-1.0f, copy->scale_signs()[1]);
  EXPECT_TRUE(frames_[0]->pixel_buffer);
  EXPECT_EQ(kImageFormatBGRA, frames_[0]->format);
  // Both pool buffers are held by consumers: the third frame is skipped,
  // not delivered without a picture.
  RenderFrame(input.get());
  EXPECT_EQ(2u, frames_.size());
  EXPECT_EQ(1, canvas_->skipped_output_frames());
  frames_.clear();
  RenderFrame(input.get());
  EXPECT_EQ(1u, frames_.size());
  // Back to I420: flipped back once.
  canvas_->setOutputFormat(kImageFormatI420);
  frames_.clear();
  RenderFrame(input.get());
  EXPECT_EQ(1.0f, copy->scale_signs()[1]);
  EXPECT_NEAR(188, Yuv(0, 0)[0], 2);
}

// The output takes its copy of the composed picture by a blit; the snapshot
// draws its copy as a textured quad. Without overlays both carry the same
// pixels: a ramp, reversed in the lower half.
TEST_F(CompositionTest, OutputCopyMatchesTheDrawnSnapshot) {
  auto input = RampPlanar(kW, kH, kImageFormatJ420);
  for (int r = kH / 2; r < kH; ++r)
    std::reverse(input->data + r * kW, input->data + (r + 1) * kW);
  RenderFrame(input.get());
  ASSERT_EQ(1u, frames_.size());
  auto shot = canvas_->snapshot(0);
  ASSERT_TRUE(shot);
  const int32_t strides[4] = {kW, kW / 2, kW / 2, 0};
  duv::VideoFrame converted(kW, kH, strides, kImageFormatI420, 0, 0);
  uint8_t* cy = converted.data;
  uint8_t* cu = cy + converted.plane_sizes[0];
  uint8_t* cv = cu + converted.plane_sizes[1];
  // RGBA rows bottom-up, as the output's read-back takes them.
  libyuv::ABGRToI420(shot->data, kW * 4, cy, kW, cu, kW / 2, cv, kW / 2, kW,
                     -kH);
  int differing = 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const auto out = Yuv(x, y);
      const int c = (y / 2) * (kW / 2) + x / 2;
      differing += std::abs(out[0] - cy[y * kW + x]) > 1;
      differing += std::abs(out[1] - cu[c]) > 1;
      differing += std::abs(out[2] - cv[c]) > 1;
    }
  }
  EXPECT_EQ(0, differing);
}

// The output overlays come out the same whether the output is drawn straight
// into the pool buffer (planar output) or composed aside and flipped into it
// (pixel-buffer output): two half-transparent squares, overlapping, in
// layers 2 and 1 over the red-square pattern, compared pixel for pixel.
TEST_F(CompositionTest, OverlaysAgreeBetweenPlanarAndPixelBufferOutput) {
  constexpr int kSide = 8;
  const struct {
    int32_t layer;
    float x, y;
    uint8_t r, g, b;
  } kOverlays[] = {{2, 0.3f, 0.7f, 0, 110, 0}, {1, 0.45f, 0.55f, 0, 0, 110}};
  int32_t id = 20;
  for (const auto& o : kOverlays) {
    canvas_->postOperation(AddView(RENDER_OP_ADD_IMAGE_VIEW, id, o.layer));
    auto bitmap = Op<ImageParamOperation>(RENDER_OP_SET_BITMAP, id++);
    bitmap->width = bitmap->height = kSide;
    bitmap->pixels = static_cast<uint8_t*>(malloc(kSide * kSide * 4));
    for (int i = 0; i < kSide * kSide; ++i) {
      // Premultiplied, alpha 128.
      const uint8_t rgba[4] = {o.r, o.g, o.b, 128};
      memcpy(bitmap->pixels + i * 4, rgba, 4);
    }
    bitmap->x = o.x;
    bitmap->y = o.y;
    bitmap->width_factor = 0.3f;
    bitmap->height_factor = 0.3f;
    canvas_->postOperation(std::move(bitmap));
  }
  auto input = RedSquarePattern(kW, kH);
  RenderFrame(input.get());
  canvas_->setOutputFormat(kImageFormatBGRA);
  RenderFrame(input.get());
  ASSERT_EQ(2u, frames_.size());
  ASSERT_TRUE(frames_[1]->pixel_buffer);

  // The pixel buffer's rows are top-down, as the planar output's.
  platform::CVPixelBufferRef buffer = frames_[1]->pixel_buffer;
  platform::CVPixelBufferLockBaseAddress(buffer,
                                         platform::kCVPixelBufferLock_ReadOnly);
  const int32_t strides[4] = {kW, kW / 2, kW / 2, 0};
  duv::VideoFrame converted(kW, kH, strides, kImageFormatI420, 0, 0);
  uint8_t* cy = converted.data;
  uint8_t* cu = cy + converted.plane_sizes[0];
  uint8_t* cv = cu + converted.plane_sizes[1];
  libyuv::ARGBToI420(
      static_cast<const uint8_t*>(
          platform::CVPixelBufferGetBaseAddress(buffer)),
      static_cast<int>(platform::CVPixelBufferGetBytesPerRow(buffer)), cy, kW,
      cu, kW / 2, cv, kW / 2, kW, kH);
  platform::CVPixelBufferUnlockBaseAddress(
      buffer, platform::kCVPixelBufferLock_ReadOnly);

  frames_.resize(1);
  int differing = 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const auto planar = Yuv(x, y);
      const int c = (y / 2) * (kW / 2) + x / 2;
      const int other[3] = {cy[y * kW + x], cu[c], cv[c]};
      for (int k = 0; k < 3; ++k)
        differing += std::abs(planar[k] - other[k]) > 1;
    }
  }
  EXPECT_EQ(0, differing);
  // Each overlay alone, and where they overlap layer 1 lies over layer 2.
  const auto green =
      Yuv(static_cast<int>(0.2f * kW), static_cast<int>(0.8f * kH));
  const auto blue =
      Yuv(static_cast<int>(0.55f * kW), static_cast<int>(0.45f * kH));
  const auto both =
      Yuv(static_cast<int>(0.38f * kW), static_cast<int>(0.62f * kH));
  EXPECT_LT(green[1], 120);  // grey 128 pulled towards green
  EXPECT_GT(blue[1], 140);
  EXPECT_GT(both[1], green[1]);
  EXPECT_LT(both[1], blue[1]);
}

// The screen is whatever framebuffer was bound when the frame began.
TEST_F(CanvasTest, PresentScreenLetterboxesInFitMode) {
  canvas_ = std::make_unique<Canvas>(3, true);
  canvas_->initGL();
  RenderTarget screen;
  ASSERT_EQ(0, screen.Init(32, 64));
  canvas_->onChange(32, 64);
  canvas_->setDisplayMode(Canvas::kFit);
  canvas_->setOutputSize(32, 16);
  EXPECT_EQ(24, canvas_->screen_viewport().y);
  EXPECT_EQ(16, canvas_->screen_viewport().height);
  Apply(AddView(RENDER_OP_ADD_VIDEO_VIEW, 10, 0));
  auto input = UniformNv12(32, 16, 255);
  canvas_->prepareRender(0);
  auto op = Op<FrameOperation>(RENDER_OP_SET_FRAME, 10);
  op->frame = input.get();
  Apply(std::move(op));

  screen.BindSelf(false);
  glClearColor(0, 1, 0, 1);  // green: anything not drawn stays green
  glClear(GL_COLOR_BUFFER_BIT);
  uint32_t texture = 0;
  canvas_->bindFrameBuffer(&texture, true);
  canvas_->drawMainLayer(0, 0, 0, 1, 1);
  canvas_->presentScreen();
  std::vector<uint8_t> pixels(static_cast<size_t>(screen.GetBufferSize()));
  screen.FetchABGR(pixels.data());
  screen.Restore();
  screen.Release();
  auto at = [&](int row_from_bottom) {
    return std::vector<int>(pixels.begin() + row_from_bottom * 32 * 4,
                            pixels.begin() + row_from_bottom * 32 * 4 + 3);
  };
  // Black bars above and below, the white picture in the middle.
  EXPECT_EQ(std::vector<int>({0, 0, 0}), at(2));
  EXPECT_EQ(std::vector<int>({0, 0, 0}), at(61));
  for (int c : at(32))
    EXPECT_GE(c, 250);
}

// Operations of several producers arrive complete and in each producer's
// order.
struct TaggedOperation : RenderOperation {
  TaggedOperation(int producer, int seq, std::vector<std::pair<int, int>>* log)
      : RenderOperation(0x7777), producer(producer), seq(seq), log(log) {}
  ~TaggedOperation() override { log->emplace_back(producer, seq); }
  int producer;
  int seq;
  std::vector<std::pair<int, int>>* log;
};

TEST_F(CanvasTest, ManyProducersPostOperations) {
  Make();
  canvas_->setOutputSize(16, 16);
  std::vector<std::pair<int, int>> applied;  // render thread only
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  std::atomic<int> running{kProducers};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i)
        canvas_->postOperation(
            std::make_unique<TaggedOperation>(p, i, &applied));
      running.fetch_sub(1);
    });
  }
  while (running.load() > 0)
    canvas_->prepareRender(0);
  for (auto& t : producers)
    t.join();
  canvas_->prepareRender(0);
  ASSERT_EQ(static_cast<size_t>(kProducers * kEach), applied.size());
  std::vector<int> next(kProducers, 0);
  for (const auto& [p, seq] : applied) {
    ASSERT_EQ(next[p], seq) << "producer " << p;
    ++next[p];
  }
}

}  // namespace
}  // namespace avcore
