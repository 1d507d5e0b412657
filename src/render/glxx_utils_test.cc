/*
 * Runs the GL helpers on a GL context and reads the outcome back as GL state, log lines or drawn
 * pixels. The tests for kept bindings first bind an object of their own, call the helper, and then
 * check that this object is still bound. UpdateTexture's row offset cannot be read back as state,
 * so its test draws the texture into a RenderTarget and looks at a pixel. The low-end flag and the
 * renderer string are process-wide, so the test that changes them resets both at its end.
 */
#include "render/glxx_utils.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "render/glxx_target.h"
#include "render/shader_program.h"
#include "render/testing/gl_test.h"

namespace avcore {
namespace {

using testing::FrontEndLog;
using testing::GlTest;

using GlUtilTest = GlTest;

TEST_F(GlUtilTest, CheckGlErrorLogsTheCodeAndLabel) {
  FrontEndLog log;
  GlUtil::CheckGlError("quiet");
  glEnable(0xFFFF);  // GL_INVALID_ENUM.
  GlUtil::CheckGlError("glEnable");
  // One line in total shows that the call labelled "quiet" found no error and logged nothing.
  ASSERT_EQ(1u, log.Lines().size());
  // GL_INVALID_ENUM is 0x0500, which %08x pads to eight digits.
  EXPECT_EQ(1, log.Count("[GlUtil]Error 00000500 after glEnable\n"));
}

TEST_F(GlUtilTest, CreateTextureFlags) {
  struct Case {
    uint32_t flags;
    GLint min_filter;
    GLint mag_filter;
    GLint wrap_s;
    GLint wrap_t;
  };
  // The flags are raw numbers, so a changed constant in the header shows up here. 0x21 joins
  // mipmap (0x01) and nearest (0x20) to reach the fourth min filter.
  const Case kCases[] = {
      {0, GL_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE},
      {0x01, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE,
       GL_CLAMP_TO_EDGE},
      {0x02, GL_LINEAR, GL_LINEAR, GL_REPEAT, GL_CLAMP_TO_EDGE},
      {0x04, GL_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE, GL_REPEAT},
      {0x20, GL_NEAREST, GL_NEAREST, GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE},
      {0x21, GL_NEAREST_MIPMAP_NEAREST, GL_NEAREST, GL_CLAMP_TO_EDGE,
       GL_CLAMP_TO_EDGE},
  };
  // A texture other than 0 is bound, because with 0 bound a helper that merely unbinds would pass
  // as well.
  GLuint outer = 0;
  glGenTextures(1, &outer);
  glBindTexture(GL_TEXTURE_2D, outer);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.flags);
    uint32_t name = 0;
    const std::vector<uint8_t> pixels(4 * 4 * 4, 7);
    EXPECT_EQ(
        0, GlUtil::CreateTexture(&name, pixels.data(), GL_RGBA, 4, 4, c.flags));
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(static_cast<GLint>(outer), bound);
    // glGetTexParameteriv reads the bound texture, so the new one is bound only now, after the
    // check of the kept binding.
    glBindTexture(GL_TEXTURE_2D, name);
    GLint value = 0;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &value);
    EXPECT_EQ(c.min_filter, value);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &value);
    EXPECT_EQ(c.mag_filter, value);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &value);
    EXPECT_EQ(c.wrap_s, value);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &value);
    EXPECT_EQ(c.wrap_t, value);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &value);
    EXPECT_EQ(4, value);
    // Deleting a bound texture resets the binding to 0. Without this line the next case would
    // start with 0 bound and fail its comparison with `outer`.
    glBindTexture(GL_TEXTURE_2D, outer);
    GlUtil::DeleteTextures(&name, 1);
  }
  glDeleteTextures(1, &outer);
}

TEST_F(GlUtilTest, UpdateTextureWithoutPixelsTouchesNothing) {
  uint32_t name = 0;
  GlUtil::CreateTexture(&name, nullptr, GL_RGBA, 2, 2, 0);
  GLuint other = 0;
  glGenTextures(1, &other);
  glBindTexture(GL_TEXTURE_2D, other);
  // UpdateTexture itself sets only 1 and 4, so finding 8 afterwards shows that neither of its
  // alignment calls ran.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
  EXPECT_EQ(-1, GlUtil::UpdateTexture(&name, nullptr, 2, GL_RGBA, 0, 2));
  GLint value = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &value);
  EXPECT_EQ(static_cast<GLint>(other), value);
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &value);
  EXPECT_EQ(8, value);
  EXPECT_EQ(static_cast<GLenum>(GL_NO_ERROR), glGetError());
  glDeleteTextures(1, &other);
  GlUtil::DeleteTextures(&name, 1);
}

// The rows taken start at `first_row` whole rows of the format: drawn
// through a copy program, row 1 of a 2 x 3 image comes out.
TEST_F(GlUtilTest, UpdateTextureTakesRowsOfTheFormat) {
  struct Case {
    GLenum format;
    int bytes_per_pixel;
  };
  // The two-byte format is the telling one: an offset of one byte per pixel would start at byte 2,
  // still inside row 0, and give 50 instead of 60.
  const Case kCases[] = {{GL_RGBA, 4}, {GL_LUMINANCE_ALPHA, 2}};
  ShaderRegistry registry;
  ShaderProgram* copy = registry.GetProgram("pBasic");
  ASSERT_NE(nullptr, copy);
  RenderTarget target;
  ASSERT_EQ(0, target.Init(2, 1));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.format);
    std::vector<uint8_t> image(2 * 3 * c.bytes_per_pixel);
    // Every byte holds the value of its row: 50, 60 and 70 for rows 0 to 2. An RGBA row is 2 * 4 =
    // 8 bytes, so byte 8 gives 10 * (8 / 8) + 50 = 60.
    for (size_t i = 0; i < image.size(); ++i)
      image[i] = static_cast<uint8_t>(10 * (i / (2 * c.bytes_per_pixel)) + 50);
    uint32_t name = 0;
    // One row of two texels matches the 2 x 1 target, and nearest filtering (0x20) keeps
    // neighbouring texels from mixing.
    GlUtil::CreateTexture(&name, nullptr, c.format, 2, 1, 0x20);
    ASSERT_EQ(0, GlUtil::UpdateTexture(&name, image.data(), 2, c.format, 1, 1));
    target.BindSelf(true);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, name);
    copy->Use();
    // A sampler uniform takes a texture unit, not a texture name; 0 has to match the unit made
    // active above.
    copy->SetUniformInt("uSrc", 0);
    testing::DrawFullQuad(copy);
    std::vector<uint8_t> out(target.GetBufferSize());
    target.FetchABGR(out.data());
    target.Restore();
    // GL copies luminance into red, green and blue, so the first byte carries the row's value for
    // both formats.
    EXPECT_EQ(60, out[0]) << "red of the first pixel comes from row 1";
    GlUtil::DeleteTextures(&name, 1);
  }
  registry.DeleteAll();
}

TEST_F(GlUtilTest, CreateFrameBufferKeepsTheBindingAndReportsFailure) {
  GLuint outer = 0;
  glGenFramebuffers(1, &outer);
  glBindFramebuffer(GL_FRAMEBUFFER, outer);
  uint32_t framebuffer = 0;
  uint32_t texture = 0;
  EXPECT_EQ(0, GlUtil::CreateFrameBuffer(&framebuffer, &texture, 8, 8, 0));
  GLint bound = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(static_cast<GLint>(outer), bound);
  EXPECT_TRUE(glIsFramebuffer(framebuffer));
  EXPECT_TRUE(glIsTexture(texture));

  FrontEndLog log;
  uint32_t empty_framebuffer = 0;
  uint32_t empty_texture = 0;
  // A 0 x 0 texture can be created but not rendered to, which makes the framebuffer incomplete.
  EXPECT_EQ(-1, GlUtil::CreateFrameBuffer(&empty_framebuffer, &empty_texture, 0,
                                          0, 0));
  EXPECT_EQ(1, log.Count("[GlUtil]frame buffer failed"));
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(static_cast<GLint>(outer), bound);

  // The failed call has made its two objects too, so they are deleted along with the others.
  const uint32_t framebuffers[] = {framebuffer, empty_framebuffer, outer};
  glDeleteFramebuffers(3, framebuffers);
  const uint32_t textures[] = {texture, empty_texture};
  GlUtil::DeleteTextures(textures, 2);
}

TEST_F(GlUtilTest, CheckRendererRaisesTheLowEndFlagOnlyForItsRenderer) {
  FrontEndLog log;
  // The flag outlives a single test, so it is lowered before the first check relies on it.
  GlUtil::ResetLowEndRendererForTesting();
  GlUtil::CheckRenderer(0);
  // Holds as long as the GL that runs the tests does not itself report kLowEndRenderer.
  EXPECT_FALSE(GlUtil::IsLowEndRenderer());
  const std::string renderer =
      reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  EXPECT_EQ(1, log.Count("[GlUtil]glGetString(GL_RENDERER) " + renderer));

  GlUtil::SetRendererStringForTesting(GlUtil::kLowEndRenderer);
  GlUtil::CheckRenderer(0);
  EXPECT_TRUE(GlUtil::IsLowEndRenderer());
  // Another renderer later leaves the flag raised.
  GlUtil::SetRendererStringForTesting("Adreno (TM) 330");
  GlUtil::CheckRenderer(0);
  EXPECT_TRUE(GlUtil::IsLowEndRenderer());
  // Null sends CheckRenderer back to the GL string; otherwise later tests in the process would see
  // this one's renderer.
  GlUtil::SetRendererStringForTesting(nullptr);
  GlUtil::ResetLowEndRendererForTesting();
}

TEST_F(GlUtilTest, VertexBuffers) {
  const float floats[] = {1, 2, 3, 4, 5};
  uint32_t name = 0;
  EXPECT_EQ(0, GlUtil::CreateVertexBuffer(&name, floats, 5));
  glBindBuffer(GL_ARRAY_BUFFER, name);
  GLint size = 0;
  glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
  // Five floats of 4 bytes each.
  EXPECT_EQ(20, size);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  GlUtil::DeleteVertexBuffers(1, &name);
  // The variable still holds the old number, but GL no longer knows a buffer by it.
  EXPECT_FALSE(glIsBuffer(name));
}

}  // namespace
}  // namespace avcore
