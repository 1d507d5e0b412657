/*
 * Runs the GL context and its surfaces against a headless platform GL. One test follows a context
 * from Create to Destroy, and another draws a texture through a second context in the same share
 * group on another thread. The surface tests clear known colours into a surface, present it and
 * read the picture back from the layer, then cover resizing, repeated destruction and a layer that
 * has gone.
 */
#include "render/gl_context.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/gl/display_layer.h"
#include "platform/gl/eagl_context.h"
#include "render/glxx_target.h"
#include "render/glxx_utils.h"
#include "render/shader_program.h"
#include "render/testing/gl_test.h"
#include "testing/peer_check.h"
#include "testing/temp_dir.h"

namespace avcore {
namespace {

using testing::GlTest;

// A 2 x 2 RGBA picture: red and green in the first row, blue and white in the second. GL takes the
// first row as the bottom one.
constexpr uint8_t kTexels[] = {255, 0, 0,   255, 0,   255, 0,   255,
                               0,   0, 255, 255, 255, 255, 255, 255};

TEST(GLContextTest, CreateMakesAnES3ContextCurrentAndDestroyLetsGo) {
  platform::testing::UseHeadlessGl();
  TavoEAGLContext context;
  EXPECT_EQ(nullptr, context.GetNativeContext());
  if (context.Create(nullptr) != 0)
    TAVO_REQUIRE_PEERS(
        platform::testing::NoGlReason(platform::EAGLContext::LastError()));
  ASSERT_NE(nullptr, context.GetNativeContext());
  EXPECT_EQ(context.GetNativeContext(),
            platform::EAGLContext::currentContext());
  GLint major = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  EXPECT_GE(major, 3);
  EXPECT_NE(nullptr, glGetString(GL_RENDERER));
  context.Destroy();
  EXPECT_EQ(nullptr, platform::EAGLContext::currentContext());
  EXPECT_EQ(nullptr, context.GetNativeContext());
}

// A texture made in context A samples correctly in context B, made in A's
// share group on another thread.
TEST(GLContextTest, TexturesAreSharedWithContextsOnOtherThreads) {
  platform::testing::UseHeadlessGl();
  TavoEAGLContext a;
  if (a.Create(nullptr) != 0)
    TAVO_REQUIRE_PEERS(
        platform::testing::NoGlReason(platform::EAGLContext::LastError()));
  uint32_t texture = 0;
  GlUtil::CreateTexture(&texture, kTexels, GL_RGBA, 2, 2,
                        GlUtil::kTextureNearest);
  // The upload must be complete before another context samples the texture; sharing the name alone
  // does not order commands between contexts.
  glFinish();
  std::shared_ptr<platform::EAGLContext> share = a.GetNativeContext();

  std::vector<uint8_t> drawn;
  std::thread other([&] {
    TavoEAGLContext b;
    // A failed ASSERT inside the lambda leaves just the lambda. The test then goes on with `drawn`
    // empty, and the comparison after the join fails.
    ASSERT_EQ(0, b.Create(share));
    EXPECT_EQ(share->sharegroup(), b.GetNativeContext()->sharegroup());
    {
      // The inner scope ends the registry and the target while this thread's context is still
      // current, because their clean-up makes GL calls.
      ShaderRegistry registry;
      RenderTarget target;
      ASSERT_EQ(0, target.Init(2, 2));
      target.BindSelf(true);
      glBindTexture(GL_TEXTURE_2D, texture);
      ShaderProgram* copy = registry.GetProgram("pBasic");
      copy->Use();
      copy->SetUniformInt("uSrc", 0);
      testing::DrawFullQuad(copy);
      // 2 x 2 x 4 = 16 bytes, the length of kTexels.
      drawn.resize(target.GetBufferSize());
      // Read-back delivers rows bottom-up, the order they were uploaded in, so the bytes compare
      // without a flip.
      target.FetchABGR(drawn.data());
      target.Restore();
      registry.DeleteAll();
    }
    b.Destroy();
  });
  // The join must come before `drawn` is read and the texture deleted, since the thread uses both.
  other.join();
  EXPECT_EQ(std::vector<uint8_t>(std::begin(kTexels), std::end(kTexels)),
            drawn);
  GlUtil::DeleteTextures(&texture, 1);
  a.Destroy();
}

using SurfaceTest = GlTest;

TEST_F(SurfaceTest, PresentShowsTheRenderbufferUprightOnItsLayer) {
  auto layer = std::make_shared<platform::DisplayLayer>(4, 2);
  std::unique_ptr<GLSurface> surface = context_.CreateSurface(layer);
  ASSERT_NE(nullptr, surface);
  context_.BindSurface(surface.get());
  GLint bound = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(static_cast<GLint>(surface->framebuffer), bound);
  EXPECT_EQ(static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE),
            glCheckFramebufferStatus(GL_FRAMEBUFFER));

  // Top row red, bottom row blue (GL counts rows from the bottom).
  glViewport(0, 0, 4, 2);
  // glClear ignores the viewport but obeys the scissor box, so two clears can paint one row each:
  // y = 1 is the top row, y = 0 the bottom one.
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, 1, 4, 1);
  glClearColor(1, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glScissor(0, 0, 4, 1);
  glClearColor(0, 0, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  EXPECT_EQ(0, context_.Present(surface.get()));
  EXPECT_EQ(1, layer->PresentCount());
  platform::DisplayLayer::Image image = layer->LastPresented();
  ASSERT_EQ(4, image.width);
  ASSERT_EQ(2, image.height);
  // The presented image runs top-down: of its 4 x 2 x 4 = 32 bytes, the first four are the top
  // left pixel and the last four the bottom right one.
  EXPECT_THAT(std::vector<uint8_t>(image.rgba.begin(), image.rgba.begin() + 4),
              ::testing::ElementsAre(255, 0, 0, 255));
  EXPECT_THAT(std::vector<uint8_t>(image.rgba.end() - 4, image.rgba.end()),
              ::testing::ElementsAre(0, 0, 255, 255));
  test::ScopedTempDir dir;
  ASSERT_TRUE(layer->WritePng(dir.path() + "/present.png"));
  // A PNG file starts with these four signature bytes; the hex escape ends at P, which is no hex
  // digit.
  EXPECT_EQ("\x89PNG",
            test::ReadFileToString(dir.path() + "/present.png").substr(0, 4));

  // A resized layer gets a renderbuffer of its new size at the next bind.
  layer->SetDrawableSize(3, 5);
  context_.BindSurface(surface.get());
  // The viewport is still 4 x 2 here, but with the scissor test off the clear fills the whole 3 x
  // 5 buffer.
  glClearColor(0, 1, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  context_.Present(surface.get());
  image = layer->LastPresented();
  EXPECT_EQ(3, image.width);
  EXPECT_EQ(5, image.height);
  EXPECT_EQ(2, layer->PresentCount());
  // The new picture throughout, none of the previous one's buffer.
  ASSERT_EQ(3u * 5 * 4, image.rgba.size());
  for (size_t i = 0; i < image.rgba.size(); i += 4) {
    ASSERT_THAT(std::vector<uint8_t>(image.rgba.begin() + i,
                                     image.rgba.begin() + i + 4),
                ::testing::ElementsAre(0, 255, 0, 255))
        << "pixel " << i / 4;
  }

  context_.DestroySurface(surface);
  EXPECT_EQ(nullptr, surface);
  context_.DestroySurface(surface);  // Nothing to do.
  context_.BindSurface(nullptr);
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(0, bound);
  glGetIntegerv(GL_RENDERBUFFER_BINDING, &bound);
  EXPECT_EQ(0, bound);
}

TEST_F(SurfaceTest, AGoneLayerIsNotPresented) {
  auto layer = std::make_shared<platform::DisplayLayer>(2, 2);
  std::unique_ptr<GLSurface> surface = context_.CreateSurface(layer);
  context_.BindSurface(surface.get());
  // The surface has just a weak reference, so dropping this one leaves it without a layer.
  layer.reset();
  EXPECT_EQ(0, context_.Present(surface.get()));
  // Binding a surface whose layer is gone falls back to framebuffer 0.
  context_.BindSurface(surface.get());
  // Starts at -1 so that a query that wrote nothing could not pass for binding 0.
  GLint bound = -1;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(0, bound);
  // Destroying needs the GL names alone, so it works without the layer.
  context_.DestroySurface(surface);
}

}  // namespace
}  // namespace avcore
