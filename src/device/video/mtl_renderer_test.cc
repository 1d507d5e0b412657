// The display renderer on OpenGL ES (llvmpipe) and the display views.
#include "device/video/mtl_renderer.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/native_pixel_buffer.h"
#include "device/video/display_views.h"
#include "gtest/gtest.h"
#include "platform/gl/display_layer.h"
#include "platform/gl/metal.h"
#include "platform/gl/mtk_view.h"
#include "platform/media/pixel_buffer.h"
#include "platform/testing/headless_gl.h"
#include "testing/log_recorder.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace avbase {
namespace {

using platform::CGRect;

// Runs without create() and without a GPU: setupDisplayMode() computes the viewport from the mode
// and the two sizes alone, so the placement arithmetic can be checked on any machine.
TEST(RendererPlacementTest, ViewportsByModeAndSize) {
  // dw and dh are the display size, bw and bh the picture size, and x to h the expected viewport,
  // all in pixels.
  struct Case {
    int mode, dw, dh, bw, bh;
    double x, y, w, h;
  };
  // Mode 2 takes the smaller of the two scales and mode 3 the larger. For 640x480 in 1000x1000
  // these are 1.5625 (height 750, so y = (1000 - 750) / 2 = 125) and 2.0833 (width 1333.333, so x
  // = -166.6667, cut at both sides). Mode 1 stretches to the display, and a mode outside the known
  // ones keeps the picture's own size at the origin.
  const Case kCases[] = {
      {0, 720, 1280, 1280, 720, 0, 437.5, 720,
       405},                                       // fit: orientations differ
      {0, 720, 1280, 720, 1280, 0, 0, 720, 1280},  // fill: same orientation
      {3, 1000, 1000, 640, 480, -166.6667, 0, 1333.333, 1000},
      {2, 1000, 1000, 640, 480, 0, 125, 1000, 750},
      {1, 300, 200, 640, 480, 0, 0, 300, 200},
      {7, 300, 200, 640, 480, 0, 0, 640, 480},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "mode " << c.mode << " " << c.bw << "x" << c.bh);
    MTLRenderer r;
    r.setDisplayMode(c.mode);
    r.changeDisplaySize(c.dw, c.dh);
    // The display size has to be set before this call, because the result depends on it as well as
    // on the picture size given here.
    r.setupDisplayMode(c.bw, c.bh);
    EXPECT_NEAR(c.x, r.viewport().originX, 1e-3);
    EXPECT_NEAR(c.y, r.viewport().originY, 1e-3);
    EXPECT_NEAR(c.w, r.viewport().width, 1e-3);
    EXPECT_NEAR(c.h, r.viewport().height, 1e-3);
  }
}

// The eight floats are (u, v) pairs for the top left, top right, bottom left and bottom right
// corners of the output. Rotation decides which frame corner each one samples, and the mirror then
// replaces u by 1 - u: at 90 degrees the first pair goes from (0, 1) to (1, 1).
TEST(RendererPlacementTest, TextureCoordinatesByRotationAndMirror) {
  struct Case {
    int rotation;
    bool mirror;
    float uv[8];
  };
  // The sums at the end are reduced to one turn, negative ones included: 450 gives the row of 90,
  // and -90 gives the row of 270.
  const Case kCases[] = {
      {0, false, {0, 0, 1, 0, 0, 1, 1, 1}},
      {90, false, {0, 1, 0, 0, 1, 1, 1, 0}},
      {180, false, {1, 1, 0, 1, 1, 0, 0, 0}},
      {270, false, {1, 0, 1, 1, 0, 0, 0, 1}},
      {90, true, {1, 1, 1, 0, 0, 1, 0, 0}},
      {0, true, {1, 0, 0, 0, 1, 1, 0, 1}},
      // Sums of frame and display rotation wrap.
      {360, false, {0, 0, 1, 0, 0, 1, 1, 1}},
      {450, false, {0, 1, 0, 0, 1, 1, 1, 0}},
      {-90, false, {1, 0, 1, 1, 0, 0, 0, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.rotation << " " << c.mirror);
    MTLRenderer r;
    r.setRotation(c.rotation, c.mirror);
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(c.uv[i], r.textureCoordinates()[i]) << i;
  }
  // Another angle leaves the coordinates as they were.
  MTLRenderer r;
  r.setRotation(90, false);
  // The mirror passed along with an unsupported angle is not applied to the coordinates either:
  // mirroring the 90 degree set would turn the first u from 0 into 1.
  r.setRotation(45, true);
  EXPECT_EQ(0.0f, r.textureCoordinates()[0]);
  EXPECT_EQ(1.0f, r.textureCoordinates()[1]);
}

// A frame of eight vertical bars of the given Y, Cb, Cr (or B, G, R), in
// plane memory of one layout.
struct BarsFrame {
  std::shared_ptr<VideoFrame> frame;
};

// 64 pixels give eight bars of 8 luma pixels, or 4 chroma samples. The width must stay a multiple
// of 16 for bar edges to fall on whole chroma samples.
constexpr int kBarsW = 64;
constexpr int kBarsH = 32;
// In limited range the first bar (235, 128, 128) is white and the last (16, 128, 128) black. For
// BGRA frames the same bytes are stored directly as B, G, R, so they give other colours there.
const uint8_t kBars[8][3] = {
    {235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
    {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128},
};

// Builds tightly packed planes in one malloc block and passes that block as the first argument of
// VideoFrameI420, followed by the plane pointers into it. This function does not free the block.
// Matrix and range are set afterwards on the finished frame.
std::shared_ptr<VideoFrame> MakeBars(int layout, int matrix, int range) {
  const int w = kBarsW, h = kBarsH, cw = w / 2, ch = h / 2;
  std::shared_ptr<VideoFrame> frame;
  if (layout == MTLRenderer::kBGRA) {
    auto* data = static_cast<uint8_t*>(malloc(w * h * 4));
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < w; ++c) {
        const uint8_t* b = kBars[c / 8];
        uint8_t* p = data + (r * w + c) * 4;
        p[0] = b[0];  // B
        p[1] = b[1];  // G
        p[2] = b[2];  // R
        p[3] = 255;
      }
    }
    const int32_t strides[4] = {w * 4, 0, 0, 0};
    frame = VideoFrame::VideoFrameI420(data, data, nullptr, nullptr, w * h * 4,
                                       strides, w, h, layout, 0);
  } else {
    // Both chroma planes together take half the luma size whether they are separate or
    // interleaved: 64 * 32 + 2 * 32 * 16 = 3072 bytes for each YUV layout.
    const int size = w * h + 2 * cw * ch;
    auto* data = static_cast<uint8_t*>(malloc(size));
    uint8_t* y = data;
    uint8_t* u = data + w * h;
    uint8_t* v = u + cw * ch;
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c)
        y[r * w + c] = kBars[c / 8][0];
    for (int r = 0; r < ch; ++r) {
      for (int c = 0; c < cw; ++c) {
        // A chroma sample covers two luma columns, so a bar is 4 samples wide here, against 8 in
        // the luma loop.
        const uint8_t* b = kBars[c / 4];
        if (layout == MTLRenderer::kI420) {
          u[r * cw + c] = b[1];
          v[r * cw + c] = b[2];
        } else {
          const bool nv21 = layout == MTLRenderer::kNV21;
          // The interleaved plane has w bytes per row, cw pairs of two. NV12 stores Cb first and
          // NV21 Cr first, so only the order within a pair differs.
          u[r * w + 2 * c] = nv21 ? b[2] : b[1];
          u[r * w + 2 * c + 1] = nv21 ? b[1] : b[2];
        }
      }
    }
    const bool planar = layout == MTLRenderer::kI420;
    // For I420 the strides are 64, 32, 32; for the interleaved layouts they are 64, 64, 0, and the
    // third plane pointer is null.
    const int32_t strides[4] = {w, planar ? cw : w, planar ? cw : 0, 0};
    frame = VideoFrame::VideoFrameI420(data, y, u, planar ? v : nullptr, size,
                                       strides, w, h, layout, 0);
  }
  frame->color_space.set_matrix(static_cast<uint8_t>(matrix));
  frame->color_space.set_range(range);
  return frame;
}

// rgb = M * (ycbcr + offset), on the CPU with the same record.
void ExpectedRgb(const uint8_t* ycbcr, int matrix, int range, int out[3]) {
  float m[16];
  bool known = false;
  ColorConversionRecord(matrix, range, m, &known);
  // The offset sits in m[12] to m[14] and is added to the samples after scaling to 0..1, before
  // the matrix is applied.
  const float in[3] = {ycbcr[0] / 255.0f + m[12], ycbcr[1] / 255.0f + m[13],
                       ycbcr[2] / 255.0f + m[14]};
  for (int k = 0; k < 3; ++k) {
    // The record is stored by columns of four floats, so one output channel steps by 4: green (k =
    // 1) uses m[1], m[5] and m[9].
    const float v = m[k] * in[0] + m[4 + k] * in[1] + m[8 + k] * in[2];
    // Some combinations fall outside 0..1, mainly when limited range bars are read with another
    // range or matrix, so the value is clamped before it is rounded to a byte.
    out[k] = static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255));
  }
}

class RendererGlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Headless GL has to be chosen before the availability check below, which decides whether
    // these tests can run here.
    platform::testing::UseHeadlessGl();
    if (!MTLView::isMetalAvailable()) {
      TAVO_REQUIRE_PEERS(platform::testing::NoGlReason());
    }
    renderer_ = std::make_shared<MTLRenderer>();
    renderer_->create();
    view_ = std::make_shared<MTLView>(CGRect{0, 0, kBarsW, kBarsH});
    // With a scale of 1, points equal pixels, so the drawable is exactly 64x32 and a bar position
    // can be used directly as a pixel index.
    view_->setContentScaleFactor(1);
    view_->setDevice(Engine::sharedInstance()->getDevice());
    view_->layoutIfNeeded();
    view_->setupRenderer(renderer_);
    renderer_->changeDisplaySize(kBarsW, kBarsH);
    // Mode 1 stretches the picture over the whole display, so no border gets into the sampled
    // pixels.
    renderer_->setDisplayMode(1);
  }

  // Draws `frame` and returns the presented picture.
  platform::DisplayLayer::Image Draw(const VideoFrame* frame) {
    if (frame)
      EXPECT_EQ(0, renderer_->setupTexture(frame));
    view_->draw();
    return view_->layer()->LastPresented();
  }

  // Expects packed RGBA rows, top row first. There is no bounds check, so callers must keep x and
  // y inside the image.
  static const uint8_t* Pixel(const platform::DisplayLayer::Image& image,
                              int x,
                              int y) {
    return image.rgba.data() + (static_cast<size_t>(y) * image.width + x) * 4;
  }

  // The fixture keeps the renderer alive, since a view does not draw with a renderer its owner has
  // dropped.
  std::shared_ptr<MTLRenderer> renderer_;
  std::shared_ptr<MTLView> view_;
};

TEST_F(RendererGlTest, ColourBarsMatchTheRecords) {
  struct Space {
    int matrix, range;
  };
  // Matrix 6 is BT.601 and 1 is BT.709; range 1 is limited and 2 is full.
  const Space kSpaces[] = {{6, 1}, {6, 2}, {1, 1}, {1, 2}};
  for (int layout : {0, 1, 2, 8}) {
    for (const Space& s : kSpaces) {
      SCOPED_TRACE(testing::Message() << "layout " << layout << " matrix "
                                      << s.matrix << " range " << s.range);
      auto frame = MakeBars(layout, s.matrix, s.range);
      const auto image = Draw(frame.get());
      ASSERT_EQ(kBarsW, image.width);
      EXPECT_EQ(0, renderer_->present());
      for (int bar = 0; bar < 8; ++bar) {
        for (int row : {1, kBarsH / 2, kBarsH - 2}) {
          // Samples the middle of each bar (bar 0 at x = 4, bar 7 at x = 60), away from the edges
          // where chroma interpolation mixes neighbouring colours.
          const uint8_t* p = Pixel(image, bar * 8 + 4, row);
          int want[3];
          // BGRA pixels are not converted, so the expected value is the stored byte for every
          // matrix and range, only reordered to R, G, B.
          if (layout == MTLRenderer::kBGRA) {
            want[0] = kBars[bar][2];
            want[1] = kBars[bar][1];
            want[2] = kBars[bar][0];
          } else {
            ExpectedRgb(kBars[bar], s.matrix, s.range, want);
          }
          for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(want[k], p[k], 2) << "bar " << bar << " ch " << k;
          EXPECT_EQ(255, p[3]);
        }
      }
    }
  }
}

// The same NV12 picture goes through three upload paths: a wrapped pixel buffer, a copied pixel
// buffer and plane memory. The results must match byte for byte.
TEST_F(RendererGlTest, PixelBuffersWrappedOrCopied) {
  auto frame = MakeBars(MTLRenderer::kNV12, 1, 2);
  platform::CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(platform::kCVReturnSuccess,
            platform::CVPixelBufferCreate(
                kBarsW, kBarsH,
                platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                nullptr, &buffer));
  for (int p = 0; p < 2; ++p) {
    auto* dst = static_cast<uint8_t*>(
        platform::CVPixelBufferGetBaseAddressOfPlane(buffer, p));
    const size_t stride =
        platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, p);
    const uint8_t* src = p == 0 ? frame->DataY() : frame->DataU();
    // Copied row by row because the pixel buffer chooses its own stride, which may be larger than
    // 64. The chroma plane has 16 rows of the same 64 bytes.
    for (int r = 0; r < (p == 0 ? kBarsH : kBarsH / 2); ++r)
      memcpy(dst + r * stride, src + r * kBarsW, kBarsW);
  }
  auto native = MakeNativeVideoFrame(buffer, 0, 0, 0);
  // The colour space must equal that of the plane memory frame, otherwise different conversion
  // records would make the pictures differ.
  native->color_space.set_matrix(1);
  native->color_space.set_range(2);
  const auto wrapped = Draw(native.get());
  // Makes texture cache wrapping fail, so that setupTexture() has to take the copying path. The
  // switch is not tied to this renderer, so it is turned off right after the draw.
  platform::SetMetalTextureCacheFailureForTesting(true);
  const auto copied = Draw(native.get());
  platform::SetMetalTextureCacheFailureForTesting(false);
  // Drawn last on purpose: this is the picture that must still be shown after the refused frame
  // below.
  const auto memory = Draw(frame.get());
  EXPECT_EQ(memory.rgba, wrapped.rgba);
  EXPECT_EQ(memory.rgba, copied.rgba);

  // A pixel buffer of a format the renderer does not draw: refused, the
  // previous picture stays.
  test::LogRecorder log;
  platform::CVPixelBufferRef rgba = nullptr;
  ASSERT_EQ(
      platform::kCVReturnSuccess,
      platform::CVPixelBufferCreate(
          kBarsW, kBarsH, platform::kCVPixelFormatType_32RGBA, nullptr, &rgba));
  auto refused = MakeNativeVideoFrame(rgba, 0, 0, 0);
  EXPECT_EQ(-1, renderer_->setupTexture(refused.get()));
  EXPECT_EQ(1, log.Count("not supported"));
  EXPECT_EQ(memory.rgba, Draw(nullptr).rgba);
  platform::CVPixelBufferRelease(rgba);
  platform::CVPixelBufferRelease(buffer);
}

TEST_F(RendererGlTest, PipelinesColourRecordsAndRefusals) {
  test::LogRecorder log;
  // Matrix 2 with range 0 has no record of its own and gets the BT.601 limited one, with a log
  // line.
  auto a = MakeBars(MTLRenderer::kI420, 2, 0);
  ASSERT_EQ(0, renderer_->setupTexture(a.get()));
  auto pipeline = renderer_->pipelineState();
  auto record = renderer_->colorConversion();
  ASSERT_TRUE(pipeline);
  auto b = MakeBars(MTLRenderer::kI420, 2, 0);
  ASSERT_EQ(0, renderer_->setupTexture(b.get()));
  // The same layout and colour space reuse both objects. The single log line shows that the record
  // was not worked out again for the second frame.
  EXPECT_EQ(pipeline, renderer_->pipelineState());
  EXPECT_EQ(record, renderer_->colorConversion());
  EXPECT_EQ(1, log.Count("use default BT601 Limited by matrix 2 range 0"));
  auto c = MakeBars(MTLRenderer::kNV12, 2, 0);
  ASSERT_EQ(0, renderer_->setupTexture(c.get()));
  EXPECT_NE(pipeline, renderer_->pipelineState());

  // Plane memory that would be read outside the frame is refused.
  auto d = MakeBars(MTLRenderer::kI420, 6, 1);
  // One byte less than the 32 that a chroma row needs.
  d->strides[1] = kBarsW / 2 - 1;
  EXPECT_EQ(-1, renderer_->setupTexture(d.get()));
  auto e = MakeBars(MTLRenderer::kNV12, 6, 1);
  e->strides[0] = 0;
  EXPECT_EQ(-1, renderer_->setupTexture(e.get()));
  auto nothing = std::make_shared<VideoFrame>();
  EXPECT_EQ(-1, renderer_->setupTexture(nothing.get()));
  EXPECT_EQ(1, log.Count("pixel format -1 not supported"));
  EXPECT_EQ(-1, renderer_->setupTexture(nullptr));
  EXPECT_EQ(1, log.Count("video frame is NULL"));

  // Odd sizes: chroma rounded up.
  const int w = 641, h = 481, cw = 321, ch = 241;
  // Luma is 641 * 481 = 308321 bytes and each chroma plane 321 * 241 = 77361, so 463043 in all.
  // Halving with truncation would lose the last chroma column and row.
  std::vector<uint8_t> odd(w * h + 2 * cw * ch, 128);
  const int32_t strides[4] = {w, cw, cw, 0};
  auto* copy = static_cast<uint8_t*>(malloc(odd.size()));
  memcpy(copy, odd.data(), odd.size());
  auto f = VideoFrame::VideoFrameI420(
      copy, copy, copy + w * h, copy + w * h + cw * ch,
      static_cast<int>(odd.size()), strides, w, h, 0, 0);
  ASSERT_EQ(0, renderer_->setupTexture(f.get()));
  EXPECT_EQ(cw, renderer_->textureCb()->width());
  EXPECT_EQ(ch, renderer_->textureCr()->height());

  // A library without a function: no pipeline for that layout.
  Engine* engine = Engine::sharedInstance();
  auto full = engine->getLibrary();
  // The library belongs to the process-wide engine, so the full one is kept above and put back
  // below; otherwise later tests would lack the function too.
  engine->setLibrary(
      platform::MTLLibrary::DefaultLibrary({"fragmentNV21ColorConversion"}));
  auto g = MakeBars(MTLRenderer::kNV21, 6, 1);
  // The previous frame was I420, so NV21 needs a new pipeline and must look up its functions in
  // the reduced library.
  EXPECT_EQ(-1, renderer_->setupTexture(g.get()));
  EXPECT_EQ(1, log.Count(" function is nil"));
  engine->setLibrary(full);
  // The same frame is accepted once the library is complete, so a failed pipeline setup does not
  // stick.
  EXPECT_EQ(0, renderer_->setupTexture(g.get()));
}

TEST_F(RendererGlTest, MuteRotationAndMissingDrawables) {
  // Quadrants: top left red, top right green, bottom left blue, bottom
  // right white (BGRA bytes).
  const int w = 32, h = 16;
  auto* data = static_cast<uint8_t*>(malloc(w * h * 4));
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      uint8_t* p = data + (r * w + c) * 4;
      const bool right = c >= w / 2, bottom = r >= h / 2;
      const uint8_t bgr[4][3] = {
          {0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}};
      // The index is 2 for the bottom half plus 1 for the right half: bottom left gives entry 2,
      // the bytes 255, 0, 0, which is blue in BGRA order.
      memcpy(p, bgr[(bottom ? 2 : 0) + (right ? 1 : 0)], 3);
      p[3] = 255;
    }
  }
  const int32_t strides[4] = {w * 4, 0, 0, 0};
  auto frame = VideoFrame::VideoFrameI420(data, data, nullptr, nullptr,
                                          w * h * 4, strides, w, h, 8, 0);
  // The view is 16x32, the shape of the 32x16 frame after a quarter turn, so the picture fills it
  // without borders.
  view_->setFrame({0, 0, 16, 32});
  view_->layoutIfNeeded();
  renderer_->changeDisplaySize(16, 32);
  renderer_->setDisplayMode(0);
  renderer_->setRotation(90);
  auto image = Draw(frame.get());
  ASSERT_EQ(16, image.width);
  ASSERT_EQ(32, image.height);
  // Turned clockwise: the top left shows the frame's bottom left.
  EXPECT_EQ(0, Pixel(image, 2, 2)[0]);
  EXPECT_EQ(255, Pixel(image, 2, 2)[2]);    // blue
  EXPECT_EQ(255, Pixel(image, 13, 2)[0]);   // red, top right
  EXPECT_EQ(255, Pixel(image, 13, 29)[1]);  // green, bottom right
  EXPECT_EQ(0, Pixel(image, 13, 29)[0]);
  renderer_->setMirror(true);
  // No new frame is set: the changed mirror takes effect on the textures already loaded.
  image = Draw(nullptr);
  // The mirror works in the frame's texture space: u becomes 1 - u, so the
  // top left now shows the frame's bottom right.
  for (int k : {0, 1, 2})
    EXPECT_EQ(255, Pixel(image, 2, 2)[k]);
  EXPECT_EQ(0, Pixel(image, 2, 29)[1]);    // blue, bottom left
  EXPECT_EQ(255, Pixel(image, 13, 2)[1]);  // green, top right

  renderer_->mute(true);
  image = Draw(nullptr);
  // Muting still presents a picture, an opaque black one, so the old image does not stay on the
  // screen.
  EXPECT_EQ(0, renderer_->present());
  for (int k : {0, 1, 2})
    EXPECT_EQ(0, Pixel(image, 8, 16)[k]);
  EXPECT_EQ(255, Pixel(image, 8, 16)[3]);
  renderer_->mute(false);

  test::LogRecorder log;
  // Taken before the failing draws, to show that neither of them reaches the layer.
  const int64_t presents = view_->layer()->PresentCount();
  view_->SetPassDescriptorMissingForTesting(true);
  Draw(nullptr);
  // The result of the earlier successful draw must not remain: a draw that gives up sets present()
  // to -1.
  EXPECT_EQ(-1, renderer_->present());
  EXPECT_EQ(1, log.Count("view currentRenderPassDescriptor nil !"));
  view_->SetPassDescriptorMissingForTesting(false);
  view_->SetDrawableMissingForTesting(true);
  Draw(nullptr);
  EXPECT_EQ(-1, renderer_->present());
  EXPECT_EQ(1, log.Count("view.currentDrawable.texture nil "));
  view_->SetDrawableMissingForTesting(false);
  EXPECT_EQ(presents, view_->layer()->PresentCount());
  // A fresh renderer has nothing to draw.
  auto fresh = std::make_shared<MTLRenderer>();
  fresh->create();
  view_->setupRenderer(fresh);
  Draw(nullptr);
  EXPECT_EQ(-1, fresh->present());
  EXPECT_EQ(1, log.Count("texture nil !"));
}

// The same test picture converted by a converter we did not write.
TEST_F(RendererGlTest, AgreesWithFfmpegPerMatrixAndRange) {
  // Runs only where the ffmpeg program is installed; it supplies both the source picture and the
  // reference conversion.
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  const int w = 320, h = 240;
  test::ScopedTempDir dir;
  const std::string yuv = dir.path() + "/src.yuv";
  int code = -1;
  // One YUV picture serves all four cases: the same bytes are read under each matrix and range, so
  // only the conversion changes.
  test::RunProgram({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                    "testsrc2=size=320x240:rate=1", "-frames:v", "1",
                    "-pix_fmt", "yuv420p", "-f", "rawvideo", "-y", yuv},
                   &code);
  ASSERT_EQ(0, code);
  const std::string planes = test::ReadFileToString(yuv);
  ASSERT_EQ(static_cast<size_t>(w * h * 3 / 2), planes.size());
  view_->setFrame({0, 0, static_cast<double>(w), static_cast<double>(h)});
  view_->layoutIfNeeded();
  renderer_->changeDisplaySize(w, h);
  struct Space {
    int matrix, range;
    const char* ff_matrix;
    const char* ff_range;
  };
  for (const Space& s :
       {Space{6, 1, "bt601", "tv"}, Space{6, 2, "bt601", "pc"},
        Space{1, 1, "bt709", "tv"}, Space{1, 2, "bt709", "pc"}}) {
    SCOPED_TRACE(testing::Message() << s.ff_matrix << " " << s.ff_range);
    const std::string rgb = dir.path() + "/out.rgb";
    // The options ask for accurate rounding and full chroma interpolation. Chroma upsampling can
    // still differ from the renderer's, so the pictures are compared by PSNR and not pixel by
    // pixel.
    test::RunProgram({"ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt",
                      "yuv420p", "-s", "320x240", "-i", yuv, "-sws_flags",
                      "bicubic+accurate_rnd+full_chroma_int", "-vf",
                      std::string("scale=in_color_matrix=") + s.ff_matrix +
                          ":in_range=" + s.ff_range + ",format=bgra",
                      "-f", "rawvideo", "-y", rgb},
                     &code);
    ASSERT_EQ(0, code);
    const std::string theirs = test::ReadFileToString(rgb);
    ASSERT_EQ(static_cast<size_t>(w * h * 4), theirs.size());
    auto* data = static_cast<uint8_t*>(malloc(planes.size()));
    memcpy(data, planes.data(), planes.size());
    // Packed 4:2:0 planes: Cb starts at 76800 and Cr at 76800 * 5 / 4 = 96000, each 19200 bytes
    // long.
    const int32_t strides[4] = {w, w / 2, w / 2, 0};
    auto frame = VideoFrame::VideoFrameI420(
        data, data, data + w * h, data + w * h * 5 / 4,
        static_cast<int>(planes.size()), strides, w, h, 0, 0);
    frame->color_space.set_matrix(static_cast<uint8_t>(s.matrix));
    frame->color_space.set_range(s.range);
    const auto ours = Draw(frame.get());
    ASSERT_EQ(w, ours.width);
    double se = 0;
    for (int i = 0; i < w * h; ++i) {
      // Ours is R, G, B, A and theirs B, G, R, A, hence the index 2 - k: red (k = 0) is their byte
      // 2. Alpha is left out.
      for (int k = 0; k < 3; ++k) {
        // Theirs: B, G, R, A bytes.
        const double d =
            ours.rgba[i * 4 + k] - static_cast<uint8_t>(theirs[i * 4 + 2 - k]);
        se += d * d;
      }
    }
    const double mse = se / (w * h * 3);
    // Identical pictures have an error of 0, which would divide by zero, so 99 stands for a
    // perfect match. The 35 dB limit allows a mean squared error of about 20.6, or some 4.5 levels
    // per channel.
    const double psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
    EXPECT_GE(psnr, 35.0);
    RecordProperty(std::string("psnr_") + s.ff_matrix + "_" + s.ff_range,
                   std::to_string(psnr));
    printf("psnr %s %s %.2f dB\n", s.ff_matrix, s.ff_range, psnr);
  }
}

// Records the sizes a view reports.
class SizeRecorder : public ViewDelegate {
 public:
  // Keeps every call in order, so the tests can check the number of reports as well as the sizes.
  void OnDisplaySizeChanged(int32_t width, int32_t height) override {
    sizes.push_back({width, height});
  }
  std::vector<std::pair<int32_t, int32_t>> sizes;
};

TEST(DisplayViewsTest, PixelSizesAndDelegates) {
  platform::UIScreen* screen = platform::UIScreen::mainScreen();
  // Scale 2, native scale 3, with nativeScale answered: the view takes 3, so 414x736 points become
  // 1242x2208 pixels.
  screen->SetForTesting(2, 3, true);
  auto gl = std::make_shared<GLView>(CGRect{0, 0, 414, 736});
  EXPECT_EQ(3.0, gl->contentScaleFactor());
  ASSERT_TRUE(gl->getDisplay());
  auto recorder = std::make_shared<SizeRecorder>();
  gl->setViewDelegate(recorder);
  gl->layoutIfNeeded();
  EXPECT_EQ(1242, gl->getDisplayWidth());
  EXPECT_EQ(2208, gl->getDisplayHeight());
  EXPECT_EQ(1242, gl->getDisplay()->drawable_width());
  ASSERT_EQ(1u, recorder->sizes.size());
  EXPECT_EQ(std::make_pair(1242, 2208), recorder->sizes[0]);
  // A screen that does not answer nativeScale: its scale.
  screen->SetForTesting(2, 3, false);
  EXPECT_EQ(2.0, GLView(CGRect{0, 0, 10, 10}).contentScaleFactor());
  // The main screen object is shared, so it is set again after the case without nativeScale.
  screen->SetForTesting(2, 2, true);

  struct Case {
    double w, h, scale;
    int pw, ph;
  };
  // The second case has a fractional pixel size: 414.5 * 3 = 1243.5 is rounded up to 1244, not cut
  // to 1243.
  for (const Case& c :
       {Case{375, 667, 2, 750, 1334}, Case{414.5, 736, 3, 1244, 2208}}) {
    MTLView view(CGRect{0, 0, c.w, c.h});
    view.setContentScaleFactor(c.scale);
    auto sizes = std::make_shared<SizeRecorder>();
    view.setViewDelegate(sizes);
    view.layoutIfNeeded();
    EXPECT_EQ(c.pw, view.getDisplayWidth());
    EXPECT_EQ(c.ph, view.getDisplayHeight());
    ASSERT_EQ(1u, sizes->sizes.size());
    // The owner goes: the size is still stored, nobody is called.
    std::weak_ptr<SizeRecorder> weak = sizes;
    sizes.reset();
    // The view must not own its delegate: dropping the test's pointer is enough to destroy it,
    // even while the view lives.
    EXPECT_TRUE(weak.expired());
    view.setFrame(CGRect{0, 0, 10, 10});
    view.layoutIfNeeded();
    EXPECT_EQ(static_cast<int>(10 * c.scale), view.getDisplayWidth());
  }
}

TEST(DisplayViewsTest, StatsLineOncePerSecondWithoutARenderer) {
  // Simulated time makes the count exact, since it moves only through AdvanceMs().
  rtc::ScopedSimulatedClock clock(5000);
  test::LogRecorder log;
  MTLView view(CGRect{0, 0, 20, 10});
  EXPECT_EQ(30, view.preferredFramesPerSecond());
  EXPECT_TRUE(view.isPaused());
  // The draws fall at 0 to 2992 ms. After the line at 2016 the next is due at 3016, past the last
  // draw, so there are three and not four.
  for (int i = 0; i < 188; ++i) {  // about 3 s at 16 ms
    view.draw();
    clock.AdvanceMs(16);
  }
  // The first at once, then one per 1000 ms: at 0, 1008 and 2016 ms.
  EXPECT_EQ(3, log.Count("mtlview stats, view = "));
  EXPECT_EQ(3, log.Count("x = 0, y = 0, width = 20, height = 10"));
  // A renderer its owner dropped is not drawn with.
  {
    auto renderer = std::make_shared<MTLRenderer>();
    view.setupRenderer(renderer);
  }
  // The clock now stands at 4008 ms, well over a second after the last line, so this draw logs
  // once more although the renderer is gone.
  clock.AdvanceMs(1000);
  view.draw();
  EXPECT_EQ(4, log.Count("mtlview stats"));
}

}  // namespace
}  // namespace avbase
