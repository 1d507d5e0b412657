/*
 * Runs the texture cache against a live headless GL context and checks both the texels and the
 * references it holds. The fixture makes one context current and builds one cache on it for each
 * test. Texels are checked by reading a texture through a temporary framebuffer and comparing the
 * result with known bytes or buffer memory, and ownership by counting references on the pixel
 * buffer before and after a flush. The last test leaves the cache aside and reaches the share
 * group through raw EGL handles.
 */
#include "platform/gl/texture_cache.h"

#include <EGL/egl.h>
#include <GLES3/gl3.h>
// After gl3.h: the BGRA and other extension tokens.
#include <GLES2/gl2ext.h>

#include <cstring>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/gl/eagl_context.h"
#include "platform/testing/headless_gl.h"
#include "testing/peer_check.h"

namespace platform {
namespace {

class TextureCacheTest : public ::testing::Test {
 protected:
  // The context must be current before the cache is made, and it stays current for the test body,
  // because creating, flushing and writing back textures all issue GL calls.
  void SetUp() override {
    testing::UseHeadlessGl();
    context_ = EAGLContext::Create(kEAGLRenderingAPIOpenGLES3);
    if (!context_ || !EAGLContext::setCurrentContext(context_))
      TAVO_REQUIRE_PEERS(testing::NoGlReason(EAGLContext::LastError()));
    ASSERT_EQ(kCVReturnSuccess, CVOpenGLESTextureCacheCreate(nullptr, context_,
                                                             nullptr, &cache_));
  }
  void TearDown() override {
    // The cache goes first, while its share group is still current on this thread.
    CFRelease(cache_);
    EAGLContext::setCurrentContext(nullptr);
  }

  // The texture's texels as GL reads them (rows bottom-up = memory order),
  // in the texture's own byte order.
  static std::vector<uint8_t> ReadTexture(uint32_t name,
                                          int width,
                                          int height,
                                          GLenum format) {
    // OpenGL ES has no call that reads a texture directly, so the texture is attached to a
    // temporary framebuffer and read from there.
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                           name, 0);
    // Four bytes per texel: callers must pass a four-byte format. Rows of width * 4 bytes also
    // satisfy GL's default pack alignment of 4, so they come out without gaps.
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
    glReadPixels(0, 0, width, height, format, GL_UNSIGNED_BYTE, out.data());
    // Framebuffer 0 is bound afterwards, not whatever was bound before, so a test binds its own
    // framebuffer after calling this.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
    return out;
  }

  std::shared_ptr<EAGLContext> context_;
  CVOpenGLESTextureCacheRef cache_ = nullptr;
};

// A BGRA buffer with padded rows: the texture holds its picture, drawing
// into the texture reaches the buffer through the write-back, and the row
// padding is left alone.
TEST_F(TextureCacheTest, PaddedBgraRoundTrip) {
  constexpr int kWidth = 5;
  constexpr int kHeight = 3;
  CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(kCVReturnSuccess,
            CVPixelBufferCreate(kWidth, kHeight, kCVPixelFormatType_32BGRA,
                                nullptr, &buffer));
  const size_t bytes_per_row = CVPixelBufferGetBytesPerRow(buffer);
  // Five texels take 20 bytes, so a longer row proves there is padding for the rest of the test to
  // watch.
  ASSERT_GT(bytes_per_row, static_cast<size_t>(kWidth) * 4);
  auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  // Marks every byte, padding included, so a stray write past a row's texels shows up later.
  memset(base, 0xEE, bytes_per_row * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = base + bytes_per_row * y + x * 4;
      // The values vary by column and row: the texel at x = 4, y = 2 is 40, 100, 200, 255. Swapped
      // rows, columns or channels would therefore fail the comparison.
      p[0] = static_cast<uint8_t>(10 * x);  // B
      p[1] = static_cast<uint8_t>(50 * y);  // G
      p[2] = 200;                           // R
      p[3] = 255;
    }
  }

  CVOpenGLESTextureRef texture = nullptr;
  ASSERT_EQ(kCVReturnSuccess,
            CVOpenGLESTextureCacheCreateTextureFromImage(
                cache_, buffer, nullptr, GL_TEXTURE_2D, GL_RGBA, kWidth,
                kHeight, GL_BGRA_EXT, GL_UNSIGNED_BYTE, 0, &texture));
  EXPECT_EQ(static_cast<uint32_t>(GL_TEXTURE_2D),
            CVOpenGLESTextureGetTarget(texture));
  const uint32_t name = CVOpenGLESTextureGetName(texture);
  // Reading as BGRA gives bytes in the buffer's own order. The rows read are packed at 20 bytes,
  // while the buffer's rows are bytes_per_row apart, hence the row-by-row compare.
  std::vector<uint8_t> texels = ReadTexture(name, kWidth, kHeight, GL_BGRA_EXT);
  for (int y = 0; y < kHeight; ++y) {
    ASSERT_EQ(0, memcmp(&texels[y * kWidth * 4], base + bytes_per_row * y,
                        kWidth * 4))
        << "row " << y;
  }

  // Draw green into the texture and write it back.
  GLuint framebuffer = 0;
  // This framebuffer stays bound across the write-back so that the binding can be checked
  // afterwards.
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                         name, 0);
  glClearColor(0, 1, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  EXPECT_EQ(kCVReturnSuccess, CVOpenGLESTextureWriteBack(texture));
  GLint bound = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  // The write-back must restore the caller's framebuffer binding, or later drawing would land in
  // the wrong target.
  EXPECT_EQ(static_cast<GLint>(framebuffer), bound);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &framebuffer);
  for (int y = 0; y < kHeight; ++y) {
    const uint8_t* row = base + bytes_per_row * y;
    for (int x = 0; x < kWidth; ++x) {
      ASSERT_THAT(std::vector<uint8_t>(row + x * 4, row + x * 4 + 4),
                  ::testing::ElementsAre(0, 255, 0, 255));
    }
    // Padding starts at byte 20 of each row and must still hold the marker.
    for (size_t i = kWidth * 4; i < bytes_per_row; ++i)
      ASSERT_EQ(0xEE, row[i]) << "padding of row " << y;
  }
  CFRelease(texture);
  CVPixelBufferRelease(buffer);
}

// A texture holds its buffer until it is released and the cache flushed,
// which is what lets a pool take the buffer back.
TEST_F(TextureCacheTest, ReleasedTexturesHoldTheirBufferUntilFlush) {
  CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(
      kCVReturnSuccess,
      CVPixelBufferCreate(4, 4, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                          nullptr, &buffer));
  // A 4 x 4 bi-planar buffer has a 4 x 4 plane of one-byte luma and a 2 x 2 plane of two-byte
  // chroma, which is why the second texture is half the size.
  CVOpenGLESTextureRef luma = nullptr;
  CVOpenGLESTextureRef chroma = nullptr;
  ASSERT_EQ(kCVReturnSuccess,
            CVOpenGLESTextureCacheCreateTextureFromImage(
                cache_, buffer, nullptr, GL_TEXTURE_2D, GL_LUMINANCE, 4, 4,
                GL_LUMINANCE, GL_UNSIGNED_BYTE, 0, &luma));
  ASSERT_EQ(kCVReturnSuccess,
            CVOpenGLESTextureCacheCreateTextureFromImage(
                cache_, buffer, nullptr, GL_TEXTURE_2D, GL_LUMINANCE_ALPHA, 2,
                2, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, 1, &chroma));
  EXPECT_NE(CVOpenGLESTextureGetName(luma), CVOpenGLESTextureGetName(chroma));
  // One reference from the creator and one from each texture.
  EXPECT_EQ(3, CFGetRetainCount(buffer));
  CFRelease(luma);
  CFRelease(chroma);
  // Releasing the textures changes nothing yet; the flush drops both references at once, taking
  // the count from 3 to 1.
  EXPECT_EQ(3, CFGetRetainCount(buffer));
  CVOpenGLESTextureCacheFlush(cache_, 0);
  EXPECT_EQ(1, CFGetRetainCount(buffer));
  CVPixelBufferRelease(buffer);
}

TEST_F(TextureCacheTest, RefusesWhatDoesNotFitThePlane) {
  CVPixelBufferRef nv12 = nullptr;
  ASSERT_EQ(
      kCVReturnSuccess,
      CVPixelBufferCreate(8, 8, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                          nullptr, &nv12));
  // `format` is passed both as the internal format and as the pixel format.
  struct Case {
    const char* what;
    int32_t width;
    int32_t height;
    GLenum format;
    GLenum type;
    size_t plane;
    CVReturn expected;
  };
  // In an 8 x 8 buffer the chroma plane is 4 x 4 pairs, so 4 x 8 asks for twice its rows. A row of
  // 64 RGBA texels needs 256 bytes, against 8 luma samples.
  const Case kCases[] = {
      {"no third plane", 4, 4, GL_LUMINANCE, GL_UNSIGNED_BYTE, 2,
       kCVReturnInvalidArgument},
      {"chroma taller than its plane", 4, 8, GL_LUMINANCE_ALPHA,
       GL_UNSIGNED_BYTE, 1, kCVReturnInvalidArgument},
      {"rows longer than the plane's", 64, 8, GL_RGBA, GL_UNSIGNED_BYTE, 0,
       kCVReturnInvalidArgument},
      {"float texels", 8, 8, GL_LUMINANCE, GL_FLOAT, 0,
       kCVReturnInvalidPixelFormat},
      {"depth format", 8, 8, GL_DEPTH_COMPONENT, GL_UNSIGNED_BYTE, 0,
       kCVReturnInvalidPixelFormat},
      {"empty", 0, 8, GL_LUMINANCE, GL_UNSIGNED_BYTE, 0,
       kCVReturnInvalidArgument},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    CVOpenGLESTextureRef texture = nullptr;
    EXPECT_EQ(c.expected,
              CVOpenGLESTextureCacheCreateTextureFromImage(
                  cache_, nv12, nullptr, GL_TEXTURE_2D, c.format, c.width,
                  c.height, c.format, c.type, c.plane, &texture));
    // A refused call must leave the out pointer null, so the caller has nothing to release.
    EXPECT_EQ(nullptr, texture);
  }
  // Write-back only for four-byte textures.
  CVOpenGLESTextureRef luma = nullptr;
  ASSERT_EQ(kCVReturnSuccess,
            CVOpenGLESTextureCacheCreateTextureFromImage(
                cache_, nv12, nullptr, GL_TEXTURE_2D, GL_LUMINANCE, 8, 8,
                GL_LUMINANCE, GL_UNSIGNED_BYTE, 0, &luma));
  // A luminance texture can be made from the plane, but its format is not one that can be written
  // back.
  EXPECT_EQ(kCVReturnInvalidPixelFormat, CVOpenGLESTextureWriteBack(luma));
  CFRelease(luma);
  // The accepted texture still holds the buffer after its release; without this flush the count
  // below would be 2.
  CVOpenGLESTextureCacheFlush(cache_, 0);
  // Refused requests took no reference.
  EXPECT_EQ(1, CFGetRetainCount(nv12));
  CVPixelBufferRelease(nv12);
}

// The application can join the share group through the EGL handles alone.
TEST_F(TextureCacheTest, NativeHandlesShareTextures) {
  GLuint texture = 0;
  const uint8_t texel[4] = {1, 2, 3, 4};
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               texel);
  // Completes the upload before another context reads the texture; sharing alone does not order
  // commands between contexts.
  glFinish();
  const NativeGLContext native = context_->native();
  EAGLContext::setCurrentContext(nullptr);

  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
  // Passing the native context as the share context is what makes the texture name valid in the
  // new one.
  EGLContext app = eglCreateContext(native.display, native.config,
                                    native.context, attributes);
  ASSERT_NE(EGL_NO_CONTEXT, app);
  ASSERT_TRUE(
      eglMakeCurrent(native.display, EGL_NO_SURFACE, EGL_NO_SURFACE, app));
  // Framebuffer objects are not shared between contexts, but ReadTexture makes its own in
  // whichever context is current, and needs no window surface.
  std::vector<uint8_t> read = ReadTexture(texture, 1, 1, GL_RGBA);
  EXPECT_THAT(read, ::testing::ElementsAre(1, 2, 3, 4));
  // Unbound first, because EGL puts off destroying a context that is still current.
  eglMakeCurrent(native.display, EGL_NO_SURFACE, EGL_NO_SURFACE,
                 EGL_NO_CONTEXT);
  eglDestroyContext(native.display, app);

  // Deleting the texture needs a current context of the share group, and TearDown expects the
  // fixture's one.
  ASSERT_TRUE(EAGLContext::setCurrentContext(context_));
  glDeleteTextures(1, &texture);
}

}  // namespace
}  // namespace platform
