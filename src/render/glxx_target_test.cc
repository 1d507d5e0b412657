#include "render/glxx_target.h"

#include <cstring>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "libyuv/convert.h"
#include "render/glxx_target_ios.h"
#include "render/glxx_utils.h"
#include "render/testing/gl_test.h"

namespace avcore {
namespace {

using platform::CVPixelBufferRef;
using testing::FrontEndLog;
using testing::GlTest;

// Paints the top `rows` rows of the bound target (GL counts rows from the
// bottom) in pure red, the rest black.
void PaintTopRowsRed(int width, int height, int rows) {
  glDisable(GL_SCISSOR_TEST);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, height - rows, width, rows);
  glClearColor(1, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
}

// I420 planes sized exactly for the picture (odd sizes round the chroma
// up), so that any write past them is caught by the address sanitizer.
struct I420Planes {
  I420Planes(int width, int height)
      : y(static_cast<size_t>(width) * height, 0x55),
        u(static_cast<size_t>(ChromaSize(width)) * ChromaSize(height), 0x55),
        v(u.size(), 0x55) {}
  std::vector<uint8_t> y;
  std::vector<uint8_t> u;
  std::vector<uint8_t> v;
};

// What libyuv makes of the same upright picture on the CPU.
I420Planes ReferenceI420(int width, int height, int red_rows) {
  std::vector<uint8_t> argb(static_cast<size_t>(width) * height * 4);
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &argb[(static_cast<size_t>(row) * width + x) * 4];
      // libyuv's ARGB is B, G, R, A in memory.
      p[0] = 0;
      p[1] = 0;
      p[2] = row < red_rows ? 255 : 0;
      p[3] = 255;
    }
  }
  I420Planes out(width, height);
  libyuv::ARGBToI420(argb.data(), width * 4, out.y.data(), width, out.u.data(),
                     ChromaSize(width), out.v.data(), ChromaSize(width), width,
                     height);
  return out;
}

void ExpectNear(const std::vector<uint8_t>& expected,
                const std::vector<uint8_t>& actual,
                const char* plane) {
  ASSERT_EQ(expected.size(), actual.size()) << plane;
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_NEAR(expected[i], actual[i], 1) << plane << " byte " << i;
}

using RenderTargetTest = GlTest;

TEST_F(RenderTargetTest, ClearsToItsColourAndRestoresTheBinding) {
  struct Case {
    bool ios;
    uint8_t expected[4];  // In memory order of FetchABGR.
  };
  const Case kCases[] = {
      {false, {0, 0, 0, 255}},     // RGBA bytes of (0, 0, 0, 1).
      {true, {255, 255, 0, 255}},  // BGRA bytes of (0, 1, 1, 1).
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ios ? "pixel-buffer target" : "plain target");
    std::unique_ptr<RenderTarget> target =
        c.ios ? std::make_unique<RenderTargetiOS>()
              : std::make_unique<RenderTarget>();
    ASSERT_EQ(0, target->Init(6, 4));

    GLuint outer = 0;
    glGenFramebuffers(1, &outer);
    glBindFramebuffer(GL_FRAMEBUFFER, outer);
    glViewport(1, 2, 3, 4);
    target->BindSelf(true);
    GLint viewport[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_THAT(viewport, ::testing::ElementsAre(0, 0, 6, 4));
    std::vector<uint8_t> pixels(target->GetBufferSize());
    target->FetchABGR(pixels.data());
    for (size_t i = 0; i < pixels.size(); i += 4) {
      ASSERT_EQ(0, memcmp(&pixels[i], c.expected, 4)) << "pixel " << i / 4;
    }
    // The framebuffer bound before BindSelf is gone by the time of
    // Restore: framebuffer 0 is bound instead.
    glDeleteFramebuffers(1, &outer);
    target->Restore();
    GLint bound = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(0, bound);
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_THAT(viewport, ::testing::ElementsAre(1, 2, 3, 4));
    target->Release();
  }
}

// The picture comes out upright and in libyuv's BT.601 values, for even and
// odd sizes, without writing past planes sized for the picture.
TEST_F(RenderTargetTest, FetchYUV420PMatchesLibyuvUpright) {
  struct Case {
    bool ios;
    int width;
    int height;
  };
  const Case kCases[] = {
      {false, 8, 8}, {true, 8, 8}, {false, 7, 5}, {true, 7, 5}, {true, 100, 6},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << (c.ios ? "pixel-buffer " : "plain ")
                                      << c.width << "x" << c.height);
    std::unique_ptr<RenderTarget> target =
        c.ios ? std::make_unique<RenderTargetiOS>()
              : std::make_unique<RenderTarget>();
    ASSERT_EQ(0, target->Init(c.width, c.height));
    const int red_rows = c.height / 2;
    target->BindSelf(false);
    PaintTopRowsRed(c.width, c.height, red_rows);
    I420Planes out(c.width, c.height);
    target->FetchYUV420P(out.y.data(), out.u.data(), out.v.data());
    target->Restore();

    const I420Planes expected = ReferenceI420(c.width, c.height, red_rows);
    ExpectNear(expected.y, out.y, "Y");
    ExpectNear(expected.u, out.u, "U");
    ExpectNear(expected.v, out.v, "V");
    if (c.width == 8) {
      // Red rows first: BT.601 video-range red.
      EXPECT_NEAR(82, out.y[0], 1);
      EXPECT_NEAR(90, out.u[0], 1);
      EXPECT_NEAR(240, out.v[0], 1);
      EXPECT_EQ(16, out.y.back());
    }
  }
}

TEST_F(RenderTargetTest, StrideUnits) {
  RenderTarget plain;
  ASSERT_EQ(0, plain.Init(720, 2));
  EXPECT_EQ(2880, plain.GetStride());
  EXPECT_EQ(720 * 2 * 4, plain.GetBufferSize());

  // 100 BGRA pixels are 400 bytes, padded to 448 per row: 112 pixels, known
  // before the first frame too.
  RenderTargetiOS ios;
  ASSERT_EQ(0, ios.Init(100, 2));
  EXPECT_EQ(112, ios.GetStride());
  ios.BindSelf(false);
  EXPECT_EQ(112, ios.GetStride());
  ios.Restore();
}

TEST_F(RenderTargetTest, PixelBufferFetchABGRStaysInsideTheDestination) {
  RenderTargetiOS target;
  ASSERT_EQ(0, target.Init(100, 3));
  target.BindSelf(false);
  PaintTopRowsRed(100, 3, 1);
  // Exactly width x height x 4 although the buffer's rows are padded.
  std::vector<uint8_t> pixels(target.GetBufferSize());
  target.FetchABGR(pixels.data());
  target.Restore();
  const uint8_t black[4] = {0, 0, 0, 255};
  const uint8_t red[4] = {0, 0, 255, 255};  // B, G, R, A.
  for (int row = 0; row < 3; ++row) {
    // Memory rows follow GL's: the top (red) row is the last one.
    const uint8_t* expected = row == 2 ? red : black;
    for (int x = 0; x < 100; ++x) {
      ASSERT_EQ(0, memcmp(&pixels[(row * 100 + x) * 4], expected, 4))
          << "row " << row << " x " << x;
    }
  }
}

TEST_F(RenderTargetTest, PoolWarmsTwoBuffersAndRefusesTheThird) {
  RenderTargetiOS target;
  ASSERT_EQ(0, target.Init(16, 8));
  platform::CVPixelBufferPoolRef pool = target.pool();
  EXPECT_EQ(2u, platform::CVPixelBufferPoolGetAllocatedCount(pool));
  EXPECT_EQ(2u, platform::CVPixelBufferPoolGetFreeCount(pool));

  platform::CVPixelBufferPoolAuxAttributes aux;
  aux.allocation_threshold = RenderTargetiOS::kPoolSize;
  CVPixelBufferRef held[3] = {};
  EXPECT_EQ(platform::kCVReturnSuccess,
            platform::CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(
                pool, &aux, &held[0]));
  EXPECT_EQ(platform::kCVReturnSuccess,
            platform::CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(
                pool, &aux, &held[1]));
  EXPECT_EQ(platform::kCVReturnWouldExceedAllocationThreshold,
            platform::CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(
                pool, &aux, &held[2]));
  EXPECT_EQ(nullptr, held[2]);
  platform::CVPixelBufferRelease(held[0]);
  platform::CVPixelBufferRelease(held[1]);
}

// Two pictures in flight: the third frame is dropped (after one flush and
// retry), nothing is delivered for it, and the next frame after a release
// gets a buffer again.
TEST_F(RenderTargetTest, DropsTheFrameWhenTwoBuffersAreHeldDownstream) {
  RenderTargetiOS target;
  ASSERT_EQ(0, target.Init(16, 8));
  std::vector<CVPixelBufferRef> downstream;
  for (int i = 0; i < 2; ++i) {
    target.BindSelf(true);
    target.Restore();
    CVPixelBufferRef buffer = target.GetPixelBuffer();
    ASSERT_NE(nullptr, buffer);
    downstream.push_back(buffer);
  }

  FrontEndLog log;
  target.BindSelf(true);
  EXPECT_EQ(1, log.Count("[RenderTargetiOS]Pool is out of buffers, "
                         "dropping frame"));
  EXPECT_EQ(nullptr, target.current_pixel_buffer());
  GLint bound = -1;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(0, bound) << "a dropped frame binds nothing";
  I420Planes untouched(16, 8);
  target.FetchYUV420P(untouched.y.data(), untouched.u.data(),
                      untouched.v.data());
  EXPECT_EQ(std::vector<uint8_t>(16 * 8, 0x55), untouched.y);
  target.Restore();
  EXPECT_EQ(nullptr, target.GetPixelBuffer());

  // The consumer lets one go: the next frame draws again, without a drop.
  platform::CVPixelBufferRelease(downstream.back());
  downstream.pop_back();
  target.BindSelf(true);
  target.Restore();
  CVPixelBufferRef again = target.GetPixelBuffer();
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(1, log.Count("Pool is out of buffers"));
  // What the consumer gets holds the picture.
  const auto* bgra =
      static_cast<const uint8_t*>(platform::CVPixelBufferGetBaseAddress(again));
  EXPECT_THAT(std::vector<uint8_t>(bgra, bgra + 4),
              ::testing::ElementsAre(255, 255, 0, 255));
  platform::CVPixelBufferRelease(again);
  for (CVPixelBufferRef b : downstream)
    platform::CVPixelBufferRelease(b);
}

TEST_F(RenderTargetTest, PoolCreationFailureDropsEveryFrame) {
  // Without a current context of the platform there is no texture cache.
  platform::EAGLContext::setCurrentContext(nullptr);
  RenderTargetiOS target;
  FrontEndLog log;
  EXPECT_EQ(-1, target.Init(16, 8));
  EXPECT_EQ(1, log.Count("CVOpenGLESTextureCacheCreate fail -6661"));
  ASSERT_TRUE(
      platform::EAGLContext::setCurrentContext(context_.GetNativeContext()));
  target.BindSelf(false);
  EXPECT_EQ(1, log.Count("Error at CVPixelBufferPoolCreatePixelBuffer"));
  EXPECT_EQ(nullptr, target.GetPixelBuffer());
  target.Restore();
}

TEST_F(RenderTargetTest, RefusesSizesWithoutABuffer) {
  RenderTarget target;
  EXPECT_EQ(-1, target.Init(0, 8));
  EXPECT_EQ(-1, target.Init(50000, 50000));
  EXPECT_EQ(0, target.GetBufferSize());
  // A size grown by SetSize past what Init made is not read into the old
  // buffer.
  ASSERT_EQ(0, target.Init(4, 4));
  target.SetSize(64, 64);
  I420Planes out(64, 64);
  target.FetchYUV420P(out.y.data(), out.u.data(), out.v.data());
  EXPECT_EQ(std::vector<uint8_t>(64 * 64, 0x55), out.y);
}

}  // namespace
}  // namespace avcore
