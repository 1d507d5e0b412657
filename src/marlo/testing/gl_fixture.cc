/*
 * Gives each GL test a fresh device on one context that is created once per process. Driver errors
 * arrive through a debug callback in a mutex-guarded list; SetUp empties it and TearDown turns
 * what is left into test failures. The engine fixture runs the base SetUp first and releases its
 * engine before the base TearDown, so GL errors raised by that release are still reported.
 */
#include "marlo/testing/gl_fixture.h"

#include <EGL/egl.h>
#include <stdlib.h>

#include <mutex>

#include "marlo/engine/fileutil.h"
#include "marlo/engine/scene.h"
#include "marlo/rhi/gl_api.h"
#include "platform/gl/eagl_context.h"
#include "platform/testing/headless_gl.h"
#include "testing/peer_check.h"

namespace marlo {
namespace {

std::mutex g_errors_mutex;
std::vector<std::string> g_errors;

void GL_APIENTRY OnGlDebugMessage(GLenum,
                                  GLenum type,
                                  GLuint,
                                  GLenum,
                                  GLsizei,
                                  const GLchar* message,
                                  const void*) {
  if (type != GL_DEBUG_TYPE_ERROR_KHR)
    return;
  std::lock_guard<std::mutex> lock(g_errors_mutex);
  g_errors.push_back(message ? message : "GL error");
}

struct SharedContext {
  std::shared_ptr<platform::EAGLContext> context;
  std::string reason;
};

SharedContext& GetSharedContext() {
  // Built on the first call and never deleted. A failed attempt is kept as well: later calls get
  // the same null context and reason without a new try.
  static SharedContext* shared = [] {
    auto* s = new SharedContext();
    platform::testing::UseHeadlessGl();
    // CI writes nothing under $HOME, and llvmpipe keeps to a few threads.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
    // The final 0 keeps a value already set in the environment, so both settings can be overridden
    // from outside.
    setenv("LP_NUM_THREADS", "2", 0);
    s->context =
        platform::EAGLContext::Create(platform::kEAGLRenderingAPIOpenGLES3);
    if (!s->context) {
      // An ES 2 override refuses ES 3 requests.
      s->context =
          platform::EAGLContext::Create(platform::kEAGLRenderingAPIOpenGLES2);
    }
    if (!s->context || !platform::EAGLContext::setCurrentContext(s->context)) {
      s->reason =
          platform::testing::NoGlReason(platform::EAGLContext::LastError());
      s->context.reset();
      return s;
    }
    auto callback = reinterpret_cast<PFNGLDEBUGMESSAGECALLBACKKHRPROC>(
        eglGetProcAddress("glDebugMessageCallbackKHR"));
    // If the lookup gives null the context is still used, but no driver errors are collected.
    if (callback) {
      glEnable(GL_DEBUG_OUTPUT_KHR);
      // Synchronous output makes the driver call back within the GL call at fault, so its error is
      // listed before the next statement runs.
      glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS_KHR);
      callback(&OnGlDebugMessage, nullptr);
    }
    return s;
  }();
  return *shared;
}

}  // namespace

bool MarloGlAvailable(std::string* reason) {
  SharedContext& shared = GetSharedContext();
  if (reason)
    *reason = shared.reason;
  return shared.context != nullptr;
}

void MarloGlTest::SetUp() {
  std::string reason;
  if (!MarloGlAvailable(&reason))
    TAVO_REQUIRE_PEERS(reason);
  // Other tests of the executable may have made their own context current.
  ASSERT_TRUE(
      platform::EAGLContext::setCurrentContext(GetSharedContext().context));
  // Drops errors left over from earlier use of the shared context, which would otherwise fail this
  // test.
  TakeGlErrors();
  log_ = std::make_unique<MarloLogCapture>();
  entry_ = std::make_unique<TestEntry>();
  entry_->file_util()->SetDefaultRoot(TAVO_MARLO_RESOURCES);
  RHIInstance* instance = new RHIInstance();
  SharedRef<RHIInstance> held(instance);
  instance->InitWithContext(entry_.get());
  // Stays 0 if the query fails, which selects the ES 2 renderer.
  EGLint version = 0;
  eglQueryContext(eglGetCurrentDisplay(), eglGetCurrentContext(),
                  EGL_CONTEXT_CLIENT_VERSION, &version);
  es3_ = version >= 3;
  RHIDeviceDesc desc;
  desc.renderer_type = es3_ ? kRHIRendererGLES3 : kRHIRendererGLES2;
  SharedRef<RHIDevice> device = instance->NewDevice(desc);
  // The cast is unchecked and relies on both renderer types giving a GLDevice. A null device stays
  // null and stops at the assertion.
  device_ = static_cast<GLDevice*>(device.get());
  ASSERT_TRUE(device_);
  entry_->GetDevice() = device;
  device_->InitDeviceInfo();
  device_->GetStateManager().CaptureDefaultFramebuffer();
}

void MarloGlTest::TearDown() {
  // TearDown also runs after SetUp was skipped or failed, so entry_ may be null.
  if (entry_)
    entry_->GetDevice() = nullptr;
  device_ = nullptr;
  if (MarloGlAvailable(nullptr)) {
    for (const auto& error : TakeGlErrors())
      ADD_FAILURE() << "GL error: " << error;
    // Back to the loaded table in case a test left a wrapper in place.
    SetMarloGLForTesting(nullptr);
  }
  entry_.reset();
  // Released last, the reverse of SetUp, so the log capture outlives the entry.
  log_.reset();
}

void MarloGlEngineTest::SetUp() {
  MarloGlTest::SetUp();
  // A skip or failed assertion in the base SetUp only returns from that function; without this
  // check the engine would start with no context.
  if (IsSkipped() || HasFatalFailure())
    return;
  engine_ = SharedRef<Engine>(new Engine(/*with_worker_thread=*/false));
  engine_->GetFileUtil()->SetDefaultRoot(TAVO_MARLO_RESOURCES);
  ASSERT_TRUE(engine_->InitGL(false));
  ASSERT_TRUE(engine_->GetDevice());
  SharedRef<Scene> scene = CreateRef<Scene>(engine_.get());
  base_node_ = Node::Create(engine_.get());
  scene->AddChild(base_node_);
  engine_->SetScene(scene);
}

void MarloGlEngineTest::TearDown() {
  base_node_ = nullptr;
  if (engine_)
    engine_->Release();
  engine_ = nullptr;
  MarloGlTest::TearDown();
}

std::vector<std::string> MarloGlTest::TakeGlErrors() {
  std::lock_guard<std::mutex> lock(g_errors_mutex);
  std::vector<std::string> errors;
  // The swap empties the shared list under the lock, so each error is handed out once and TearDown
  // does not see those a test has taken.
  errors.swap(g_errors);
  return errors;
}

std::vector<uint8_t> MarloGlTest::ReadRgba(int width, int height) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  // The alignment stays at 1 on the shared context after the call.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  return pixels;
}

}  // namespace marlo
