/*
 * Configures views through render operations, draws them into a small offscreen target and checks
 * single pixels, return codes and stored placement. The fixture owns the program registry, the
 * target and a red texture; DrawInto draws a view and leaves the pixels for Red to read. Views are
 * locals of the test bodies, so they are destroyed while the fixture's GL objects still exist.
 * Tests that only look at state set no registry or do not draw.
 */
#include "render/view.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/duv_video_frame.h"
#include "gtest/gtest.h"
#include "render/content_views.h"
#include "render/effect_view.h"
#include "render/glxx_target.h"
#include "render/glxx_utils.h"
#include "render/shader_program.h"
#include "render/testing/gl_test.h"

namespace avcore {
namespace {

using testing::FrontEndLog;
using testing::GlTest;

constexpr int kSize = 64;

template <typename T>
std::unique_ptr<T> Op(uint32_t type) {
  return std::make_unique<T>(type);
}

// Takes the record by value so that temporaries can be passed to config, which wants an lvalue. A
// record the view leaves in place is freed on return.
int32_t Config(View& view, RenderOperationPtr op) {
  return view.config(op);
}

class ViewTest : public GlTest {
 protected:
  void SetUp() override {
    GlTest::SetUp();
    // Leaves registry_ null when the base class skipped or failed, which is how TearDown knows
    // that there are no GL objects to delete.
    if (IsSkipped() || HasFatalFailure())
      return;
    registry_ = std::make_unique<ShaderRegistry>();
    target_.Init(kSize, kSize);
    // One opaque texel, so the picture is the same red wherever it is sampled.
    const std::vector<uint8_t> red = {255, 0, 0, 255};
    GlUtil::CreateTexture(&red_, red.data(), GL_RGBA, 1, 1, 0);
  }
  void TearDown() override {
    if (registry_) {
      registry_->DeleteAll();
      GlUtil::DeleteTextures(&red_, 1);
      target_.Release();
    }
    GlTest::TearDown();
  }
  // Draws `view` into the cleared target; the result of draw.
  int32_t DrawInto(View& view) {
    target_.BindSelf(true);
    const int32_t result = view.draw(kSize, kSize, 0);
    target_.Restore();
    pixels_.assign(static_cast<size_t>(target_.GetBufferSize()), 0);
    target_.FetchABGR(pixels_.data());
    return result;
  }
  // Red byte at (x, y) from the top left.
  int Red(int x, int y) const {
    // Rows are stored bottom up, four bytes to a pixel with red first. The top left pixel (0, 0)
    // is therefore at (63 * 64 + 0) * 4 = 16128.
    return pixels_[((kSize - 1 - y) * kSize + x) * 4];
  }

  std::unique_ptr<ShaderRegistry> registry_;
  RenderTarget target_;
  uint32_t red_ = 0;
  std::vector<uint8_t> pixels_;
};

TEST_F(ViewTest, HiddenOrUndisplayedViewDrawsNothing) {
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    BasicView view(4, 0);
    view.setProgramRegistry(registry_.get());
    view.setTexture(static_cast<int32_t>(red_));
    view.setFullFrame(true);
    if (mode == 1)
      view.setDisplayed(false);
    if (mode == 2) {
      // The visible bit belongs to views that handle SET_VISIBLE.
      ImageView image(5, 0);
      auto op = Op<IntOperation>(RENDER_OP_SET_VISIBLE);
      op->value = 0;
      EXPECT_EQ(0, Config(image, std::move(op)));
      EXPECT_EQ(2, image.visibility());
      // The image has no picture either, so an answer of 0 instead of kNoPicture shows that draw
      // stopped before onDraw.
      EXPECT_EQ(0, DrawInto(image));
      continue;
    }
    EXPECT_EQ(0, DrawInto(view));
    EXPECT_EQ(mode == 0 ? 255 : 0, Red(kSize / 2, kSize / 2));
  }
  // Without a picture a visible view says so.
  BasicView empty(6, 0);
  empty.setProgramRegistry(registry_.get());
  EXPECT_EQ(View::kNoPicture, DrawInto(empty));
}

TEST_F(ViewTest, PositionPlacesTheCentre) {
  struct Case {
    float x, y;
    int probe_x, probe_y;  // must be red
    int clear_x, clear_y;  // must not
  };
  // The view is 16 pixels square. At (0.5, 0.5) it covers 24 to 40 on both axes; at (0, 0) its
  // centre sits on the top left corner, leaving an 8x8 part in sight, which contains (2, 2).
  const Case kCases[] = {
      {0.5f, 0.5f, kSize / 2, kSize / 2, 2, 2},
      {0.0f, 0.0f, 2, 2, kSize / 2, kSize / 2},
      {1.0f, 1.0f, kSize - 3, kSize - 3, 2, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    BasicView view(4, 0);
    view.setProgramRegistry(registry_.get());
    view.setTexture(static_cast<int32_t>(red_));
    auto size = Op<Vec3Operation>(RENDER_OP_SET_SIZE);
    size->x = size->y = 0.25f;
    size->z = 1;
    EXPECT_EQ(0, Config(view, std::move(size)));
    auto position = Op<Vec3Operation>(RENDER_OP_SET_POSITION);
    position->x = c.x;
    position->y = c.y;
    EXPECT_EQ(0, Config(view, std::move(position)));
    DrawInto(view);
    EXPECT_EQ(255, Red(c.probe_x, c.probe_y));
    EXPECT_EQ(0, Red(c.clear_x, c.clear_y));
    EXPECT_EQ(kSize / 4, view.width());
  }
}

// Rotation happens in square pixels: a 32x16 view turned by 90 degrees in
// a 64x32 parent covers 16x32 pixels.
TEST_F(ViewTest, RotationKeepsPixelsSquare) {
  RenderTarget wide;
  ASSERT_EQ(0, wide.Init(64, 32));
  BasicView view(4, 0);
  view.setProgramRegistry(registry_.get());
  view.setTexture(static_cast<int32_t>(red_));
  view.setSize(0.5f, 0.5f);
  std::vector<uint8_t> pixels(static_cast<size_t>(wide.GetBufferSize()));
  auto red_at = [&](int x, int y_from_top) {
    return pixels[((31 - y_from_top) * 64 + x) * 4];
  };
  for (float angle : {0.0f, 1.5707964f}) {
    SCOPED_TRACE(angle);
    const float axis[3] = {0, 0, 1};
    view.setRotation(axis, nullptr, angle);
    wide.BindSelf(true);
    view.draw(64, 32, 0);
    wide.FetchABGR(pixels.data());
    wide.Restore();
    const bool turned = angle != 0.0f;
    // Upright, the view covers x 16 to 48 and y 8 to 24; turned, x 24 to 40 and the full height.
    // So (20, 16) leaves it and (32, 2) enters it. In device coordinates the view is a square, and
    // turning it without the aspect correction would leave both probes unchanged.
    EXPECT_EQ(255, red_at(32, 16));
    EXPECT_EQ(turned ? 0 : 255, red_at(20, 16));  // left of a 16-wide view
    EXPECT_EQ(turned ? 255 : 0, red_at(32, 2));   // top of a 32-high view
  }
  wide.Release();
}

TEST_F(ViewTest, FullFrameIgnoresPlacement) {
  BasicView view(4, 0);
  view.setProgramRegistry(registry_.get());
  view.setTexture(static_cast<int32_t>(red_));
  view.setSize(0.1f, 0.1f);
  view.setPosition(0.9f, 0.9f);
  const float axis[3] = {0, 0, 1};
  view.setRotation(axis, nullptr, 1.0f);
  view.setFullFrame(true);
  // By its placement the view would be about 6 pixels wide, centred near (61, 3) at the top right.
  // None of the three diagonal probes would touch it.
  DrawInto(view);
  for (int p : {0, kSize / 2, kSize - 1})
    EXPECT_EQ(255, Red(p, p));
}

TEST_F(ViewTest, CommonCodes) {
  BasicView view(4, 0);
  EXPECT_EQ(0, Config(view, Op<RenderOperation>(RENDER_OP_MIRROR)));
  EXPECT_EQ(-1.0f, view.scale_signs()[0]);
  EXPECT_EQ(0, Config(view, Op<RenderOperation>(RENDER_OP_MIRROR)));
  EXPECT_EQ(1.0f, view.scale_signs()[0]);
  EXPECT_EQ(0, Config(view, Op<RenderOperation>(RENDER_OP_FLIP)));
  EXPECT_EQ(-1.0f, view.scale_signs()[1]);
  EXPECT_EQ(3, Config(view, Op<RenderOperation>(0x10099)));
  auto rotation = Op<RotationOperation>(RENDER_OP_SET_ROTATION);
  rotation->angle = 0.5f;
  rotation->axis[2] = 1;
  EXPECT_EQ(0, Config(view, std::move(rotation)));

  // Size on a locked view: new factors and size, the lock stays.
  view.setProgramRegistry(registry_.get());
  // Lays the view out at 64 pixels. No texture is set, but layout comes before onDraw, so the
  // missing picture does not matter.
  DrawInto(view);
  EXPECT_EQ(0, Config(view, Op<RenderOperation>(RENDER_OP_LOCK_SIZE)));
  auto size = Op<Vec3Operation>(RENDER_OP_SET_SIZE);
  size->x = size->y = 0.5f;
  size->z = 1;
  EXPECT_EQ(0, Config(view, std::move(size)));
  // The operation stores factors only; the pixel size follows in the next draw, where 64 * 0.5 =
  // 32 differs from 64 by more than half a pixel.
  EXPECT_EQ(kSize, view.width());
  DrawInto(view);
  EXPECT_EQ(kSize / 2, view.width());
  EXPECT_EQ(View::kLocked, view.layout_state());
}

TEST_F(ViewTest, GroupModes) {
  ViewGroup group(0, 0);
  group.setProgramRegistry(registry_.get());
  auto child = std::make_shared<BasicView>(7, 0);
  child->setProgramRegistry(registry_.get());
  child->setTexture(99);
  group.addView(child);
  group.setTexture(static_cast<int32_t>(red_));
  group.setDrawMode(ViewGroup::kOwnTextures);
  DrawInto(group);
  EXPECT_EQ(99, child->tid());
  group.setDrawMode(ViewGroup::kShareTexture);
  DrawInto(group);
  // The group has replaced the 99 in the child itself, not just for the one draw.
  EXPECT_EQ(static_cast<int32_t>(red_), child->tid());
  EXPECT_EQ(255, Red(1, 1));
  group.setDrawMode(4);
  EXPECT_EQ(3, DrawInto(group));
  group.removeView(7);
  EXPECT_TRUE(group.children().empty());
  // The group's own codes reach its background view.
  EXPECT_EQ(0, Config(group, Op<RenderOperation>(RENDER_OP_FLIP)));
  EXPECT_EQ(3, Config(group, Op<RenderOperation>(0x10099)));
}

TEST_F(ViewTest, EffectViewDrawsWithDefaultProgram) {
  EffectView view(4, 0);
  view.setProgramRegistry(registry_.get());
  view.setTexture(static_cast<int32_t>(red_));
  EXPECT_TRUE(view.pending());
  EXPECT_EQ(0, DrawInto(view));
  EXPECT_TRUE(view.has_program());
  EXPECT_FALSE(view.pending());
  EXPECT_EQ(255, Red(kSize / 2, kSize / 2));
  // A fragment program of the application replaces it at the next draw.
  auto effect = Op<EffectOperation>(RENDER_OP_SET_EFFECT);
  // Writes plain green without sampling, so a red byte of 0 rules out the earlier program.
  effect->fragment_source =
      "precision mediump float;\n"
      "void main() { gl_FragColor = vec4(0.0, 1.0, 0.0, 1.0); }\n";
  EXPECT_EQ(0, Config(view, std::move(effect)));
  DrawInto(view);
  EXPECT_EQ(0, Red(kSize / 2, kSize / 2));
  // The byte after red is green. The row is not turned over here, as either reading lands in the
  // middle.
  EXPECT_EQ(255, pixels_[((kSize / 2) * kSize + kSize / 2) * 4 + 1]);
}

TEST_F(ViewTest, ImageViewWaitsForAPictureThenDrawsBitmap) {
  ImageView view(4, 0);
  view.setProgramRegistry(registry_.get());
  auto path = Op<ImagePathOperation>(RENDER_OP_SET_IMAGE_PATH);
  path->path = "/nonexistent/a.png";
  EXPECT_EQ(0, Config(view, std::move(path)));
  EXPECT_EQ(View::kNoPicture, DrawInto(view));
  // The second draw checks that a failed load does not pass for a picture later.
  EXPECT_EQ(View::kNoPicture, DrawInto(view));

  auto bitmap = Op<ImageParamOperation>(RENDER_OP_SET_BITMAP);
  bitmap->width = 2;
  bitmap->height = 2;
  // 2 * 2 pixels of four bytes. The memory goes with the record, and the test does not free it.
  bitmap->pixels = static_cast<uint8_t*>(malloc(16));
  for (int i = 0; i < 16; i += 4) {
    const uint8_t red[4] = {255, 0, 0, 255};
    memcpy(bitmap->pixels + i, red, 4);
  }
  bitmap->x = bitmap->y = 0.5f;
  EXPECT_EQ(0, Config(view, std::move(bitmap)));
  // This record's path is left unset; it is answered 0 and the bitmap is still drawn.
  EXPECT_EQ(0, Config(view, Op<ImagePathOperation>(RENDER_OP_SET_IMAGE_PATH)));
  EXPECT_EQ(0, DrawInto(view));
  EXPECT_EQ(255, Red(kSize / 2, kSize / 2));
  EXPECT_NE(-1, view.tid());
  // Refused bitmap records do not leak their pixels (ASan checks).
  auto empty = Op<ImageParamOperation>(RENDER_OP_SET_BITMAP);
  empty->pixels = static_cast<uint8_t*>(malloc(4));
  EXPECT_EQ(0, Config(view, std::move(empty)));
}

std::unique_ptr<duv::VideoFrame> Frame(ImageFormat format) {
  // I420 has two chroma planes of half width, hence 8 and 8. NV12 interleaves both in one plane,
  // which needs the full 16.
  int32_t strides[4] = {16, 8, 8, 0};
  if (format == kImageFormatNV12)
    strides[1] = 16;
  if (format == kImageFormatRGBA)
    strides[1] = strides[2] = strides[3] = 16;
  auto frame = std::make_unique<duv::VideoFrame>(16, 16, strides, format, 0, 0);
  memset(frame->data, 128, static_cast<size_t>(frame->size));
  return frame;
}

int32_t SetFrame(VideoView& view, duv::VideoFrame* frame) {
  auto op = Op<FrameOperation>(RENDER_OP_SET_FRAME);
  // A raw pointer: the caller keeps the frame in its own unique_ptr until after the last draw.
  op->frame = frame;
  return Config(view, std::move(op));
}

TEST_F(ViewTest, VideoViewFollowsTheFrameFormat) {
  VideoView view(4, 0);
  view.setProgramRegistry(registry_.get());
  FrontEndLog log;
  EXPECT_EQ(View::kNoPicture, DrawInto(view));
  EXPECT_EQ(1, log.Count("video view TAVO_RENDER_DATA_MISSED !"));
  auto nv12 = Frame(kImageFormatNV12);
  auto i420 = Frame(kImageFormatI420);
  EXPECT_EQ(0, SetFrame(view, nv12.get()));
  EXPECT_EQ(0, DrawInto(view));
  EXPECT_EQ("pNV21Full", view.program_name());
  // A stream that switches format is drawn with the matching program.
  EXPECT_EQ(0, SetFrame(view, i420.get()));
  DrawInto(view);
  EXPECT_EQ("pI420Video", view.program_name());
  // Mid-grey YUV is grey.
  EXPECT_NEAR(128, Red(kSize / 2, kSize / 2), 3);
  // Codes a video view does not know are answered 0 and ignored.
  auto size = Op<Vec3Operation>(RENDER_OP_SET_SIZE);
  size->x = size->y = 0.5f;
  EXPECT_EQ(0, Config(view, std::move(size)));
  EXPECT_EQ(1.0f, view.size_factors()[0]);
}

TEST_F(ViewTest, RgbaMemoryFramesFlipOnce) {
  VideoView view(4, 0);
  auto rgba = Frame(kImageFormatRGBA);
  SetFrame(view, rgba.get());
  EXPECT_EQ(-1.0f, view.scale_signs()[1]);
  SetFrame(view, rgba.get());
  // The flip is not toggled again by a second RGBA frame, which would have brought the sign back
  // to 1.
  EXPECT_EQ(-1.0f, view.scale_signs()[1]);
  EXPECT_EQ(0, Config(view, Op<RenderOperation>(RENDER_OP_MIRROR)));
  EXPECT_EQ(-1.0f, view.scale_signs()[0]);
}

TEST_F(ViewTest, CameraViewDrawsApplicationTexture) {
  CameraView view(4, 0);
  view.setProgramRegistry(registry_.get());
  auto texture = Op<IntOperation>(RENDER_OP_SET_TEXTURE);
  texture->value = static_cast<int32_t>(red_);
  EXPECT_EQ(0, Config(view, std::move(texture)));
  int calls = 0;
  auto processor = Op<ProcessorOperation>(RENDER_OP_SET_PROCESSOR);
  // Returns the texture it was given, so the red one is still what gets drawn. The size it
  // receives is that of the view, which fills the target.
  processor->processor = [&calls](uint32_t t, int32_t w, int32_t h, void*) {
    ++calls;
    EXPECT_EQ(kSize, w);
    EXPECT_EQ(kSize, h);
    return t;
  };
  EXPECT_EQ(0, Config(view, std::move(processor)));
  EXPECT_EQ(0, DrawInto(view));
  EXPECT_EQ(1, calls);
  EXPECT_EQ(255, Red(kSize / 2, kSize / 2));
}

TEST_F(ViewTest, PlayerViewHandsSideDataToItsProcessor) {
  PlayerView2 view(4, 0);
  view.setProgramRegistry(registry_.get());
  bool saw_side_data = false;
  auto processor = Op<ProcessorOperation>(RENDER_OP_SET_PROCESSOR);
  // Runs during the draw, so the finding is kept in a local and checked afterwards. The null test
  // comes first because the side pointer is dereferenced next.
  processor->processor = [&](uint32_t t, int32_t, int32_t, void* side) {
    auto* data = static_cast<PlayerView2::SideData*>(side);
    saw_side_data = data && data->flag && data->head[0] == 0xAB;
    return t;
  };
  EXPECT_EQ(0, Config(view, std::move(processor)));
  auto frame = Frame(kImageFormatI420);
  frame->has_side_data = true;
  frame->side_data_head[0] = 0xAB;
  auto op = Op<FrameOperation>(RENDER_OP_SET_FRAME);
  op->frame = frame.get();
  EXPECT_EQ(0, Config(view, std::move(op)));
  // An unknown code is answered 0 here, where a BasicView answers 3.
  EXPECT_EQ(0, Config(view, Op<RenderOperation>(0x10099)));
  EXPECT_EQ(0, DrawInto(view));
  EXPECT_TRUE(saw_side_data);
  EXPECT_NEAR(128, Red(kSize / 2, kSize / 2), 3);
}

}  // namespace
}  // namespace avcore
