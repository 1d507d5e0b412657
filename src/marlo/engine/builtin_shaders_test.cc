// The built-in shader pair, as packed into the resource folder, compiles and
// links on OpenGL ES 2 and ES 3 contexts with the names the components bind.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include <string>

#include "gtest/gtest.h"
#include "marlo/engine/fileutil.h"
#include "platform/testing/headless_gl.h"
#include "testing/peer_check.h"

namespace marlo {
namespace {

// Prefers Mesa's surfaceless platform, which needs no window system, and otherwise takes the
// default display. The result is already initialized; EGL_NO_DISPLAY means none was usable. A
// surfaceless display that fails to initialize is not replaced by the default one.
EGLDisplay HeadlessDisplay() {
  // Queried without a display, this gives the client extensions, or null where EGL does not
  // support such a query.
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  EGLDisplay display = EGL_NO_DISPLAY;
  if (client && std::string(client).find("EGL_MESA_platform_surfaceless") !=
                    std::string::npos) {
    auto get_platform_display =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_platform_display) {
      display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA,
                                     EGL_DEFAULT_DISPLAY, nullptr);
    }
  }
  if (display == EGL_NO_DISPLAY)
    display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr))
    return EGL_NO_DISPLAY;
  return display;
}

// Compiles; the info log when it fails.
std::string Compile(GLenum type, const std::string& source, GLuint* shader) {
  *shader = glCreateShader(type);
  const char* text = source.c_str();
  glShaderSource(*shader, 1, &text, nullptr);
  glCompileShader(*shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(*shader, GL_COMPILE_STATUS, &ok);
  if (ok)
    return "";
  char log[1024] = "";
  glGetShaderInfoLog(*shader, sizeof(log), nullptr, log);
  // A driver may leave the log empty. The fixed text keeps such a failure from looking like the
  // empty string that means success.
  return log[0] ? log : "compile failed";
}

TEST(BuiltInShadersTest, CompileOnEs2AndEs3) {
  platform::testing::UseHeadlessGl();
  EGLDisplay display = HeadlessDisplay();
  TAVO_REQUIRE_PEERS(display == EGL_NO_DISPLAY
                         ? platform::testing::NoGlReason("no EGL display")
                         : "");
  FileUtil util;
  util.SetDefaultRoot(TAVO_MARLO_RESOURCES);
  const std::string vert =
      util.ReadEncodedText("marlo_res/shaders/TexturePositionMVP.vert.marlo");
  const std::string frag =
      util.ReadEncodedText("marlo_res/shaders/TexturePosition.frag.marlo");
  // Checked first so that an unreadable resource shows up as such and not as a shader error.
  ASSERT_FALSE(vert.empty());
  ASSERT_FALSE(frag.empty());

  for (const EGLint version : {2, 3}) {
    SCOPED_TRACE(version);
    // The surface type is named because EGL otherwise asks for window support, which a headless
    // configuration may lack.
    const EGLint config_attributes[] = {
        EGL_RENDERABLE_TYPE,
        version == 3 ? EGL_OPENGL_ES3_BIT : EGL_OPENGL_ES2_BIT,
        EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE};
    EGLConfig config;
    EGLint count = 0;
    // eglChooseConfig also succeeds when nothing matches, with a count of 0 and `config` left
    // unset.
    ASSERT_TRUE(
        eglChooseConfig(display, config_attributes, &config, 1, &count) &&
        count == 1);
    const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, version,
                                         EGL_NONE};
    ASSERT_TRUE(eglBindAPI(EGL_OPENGL_ES_API));
    EGLContext context =
        eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
    ASSERT_NE(EGL_NO_CONTEXT, context);
    // Compiling and linking need a current context but no framebuffer, so no surface is created.
    ASSERT_TRUE(
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context));

    GLuint vs = 0, fs = 0;
    EXPECT_EQ("", Compile(GL_VERTEX_SHADER, vert, &vs));
    EXPECT_EQ("", Compile(GL_FRAGMENT_SHADER, frag, &fs));
    const GLuint program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glLinkProgram(program);
    GLint linked = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    EXPECT_TRUE(linked);
    // A location is -1 when the name is missing or the linker dropped it as unused, so these
    // checks prove that the linked program really uses each name.
    EXPECT_GE(glGetAttribLocation(program, "a_position"), 0);
    EXPECT_GE(glGetAttribLocation(program, "a_texcoord0"), 0);
    EXPECT_GE(glGetUniformLocation(program, "u_mvp"), 0);
    EXPECT_GE(glGetUniformLocation(program, "MARLO_Tex0"), 0);
    glDeleteProgram(program);
    glDeleteShader(vs);
    glDeleteShader(fs);
    // A context that is still current is only marked for deletion, so it is released before being
    // destroyed.
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display, context);
  }
}

}  // namespace
}  // namespace marlo
