/*
 * Creates OpenGL ES contexts on one process-wide EGL display, tracks which one is current on each
 * thread, and copies rendered renderbuffers to display layers. The display is opened at its first
 * use, and a failure there is remembered and reported by later creations. Contexts of a share
 * group are created and destroyed under the group's mutex, through its list of live handles. To
 * show a picture, a caller makes a context current, gives the bound renderbuffer storage from a
 * layer, draws, and presents with that renderbuffer bound.
 */
#include "platform/gl/eagl_context.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/gl/display_layer.h"

namespace platform {
namespace {

// Matches whole names in a space-separated list: a search for "EGL_foo" in "EGL_foo_bar EGL_foo"
// passes over the first hit, which is followed by "_", and accepts the second. A null list, which
// EGL returns when a query fails, holds nothing.
bool HasExtension(const char* list, const char* name) {
  if (!list)
    return false;
  const size_t len = strlen(name);
  for (const char* p = list; (p = strstr(p, name)) != nullptr; p += len) {
    const bool starts = p == list || p[-1] == ' ';
    const bool ends = p[len] == ' ' || p[len] == '\0';
    if (starts && ends)
      return true;
  }
  return false;
}

// The one EGL display of the process. Never terminated: contexts may be
// destroyed on any thread until the process ends.
struct EglDisplay {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLConfig config = nullptr;
  bool surfaceless_context = false;
  std::string error;
};

// The static's initialiser runs once, even when threads race to the first call. On failure the
// stored display is reset to EGL_NO_DISPLAY, the mark that callers test.
const EglDisplay& Display() {
  static const EglDisplay* const kDisplay = [] {
    auto* d = new EglDisplay;
    // Headless unless the environment asks for a platform by name.
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!getenv("EGL_PLATFORM") &&
        HasExtension(client, "EGL_MESA_platform_surfaceless")) {
      auto get_platform_display =
          reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
              eglGetProcAddress("eglGetPlatformDisplayEXT"));
      if (get_platform_display) {
        d->display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA,
                                          EGL_DEFAULT_DISPLAY, nullptr);
      }
    }
    if (d->display == EGL_NO_DISPLAY)
      d->display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    EGLint major = 0;
    EGLint minor = 0;
    if (d->display == EGL_NO_DISPLAY ||
        !eglInitialize(d->display, &major, &minor)) {
      d->error = "no EGL display";
      d->display = EGL_NO_DISPLAY;
      return d;
    }
    // Without this extension a context needs a surface to become current, so Create adds a pbuffer
    // of one pixel.
    d->surfaceless_context =
        HasExtension(eglQueryString(d->display, EGL_EXTENSIONS),
                     "EGL_KHR_surfaceless_context");
    const EGLint attributes[] = {EGL_RENDERABLE_TYPE,
                                 EGL_OPENGL_ES3_BIT,
                                 EGL_SURFACE_TYPE,
                                 EGL_PBUFFER_BIT,
                                 EGL_RED_SIZE,
                                 8,
                                 EGL_GREEN_SIZE,
                                 8,
                                 EGL_BLUE_SIZE,
                                 8,
                                 EGL_ALPHA_SIZE,
                                 8,
                                 EGL_NONE};
    EGLint count = 0;
    if (!eglChooseConfig(d->display, attributes, &d->config, 1, &count) ||
        count < 1) {
      d->error = "no OpenGL ES 3 config";
      d->display = EGL_NO_DISPLAY;
    }
    return d;
  }();
  return *kDisplay;
}

std::mutex& ErrorMutex() {
  static std::mutex m;
  return m;
}
// Shared by all threads; the reference may be used only while ErrorMutex() is held.
std::string& LastErrorText() {
  static std::string text;
  return text;
}
void SetLastError(std::string text) {
  std::lock_guard<std::mutex> lock(ErrorMutex());
  LastErrorText() = std::move(text);
}

// The context current on this thread. Leaving the thread releases it from
// EGL, so that its destruction is not delayed until the process ends.
struct CurrentSlot {
  std::shared_ptr<EAGLContext> context;
  ~CurrentSlot() {
    if (!context)
      return;
    eglMakeCurrent(Display().display, EGL_NO_SURFACE, EGL_NO_SURFACE,
                   EGL_NO_CONTEXT);
    // Unbinding came first, so if this was the last reference the context is destroyed now instead
    // of being deferred.
    context.reset();
    eglReleaseThread();
  }
};
thread_local CurrentSlot tls_current;

}  // namespace

EAGLSharegroup::EAGLSharegroup() = default;
EAGLSharegroup::~EAGLSharegroup() = default;

EAGLContext::EAGLContext(EAGLRenderingAPI api,
                         std::shared_ptr<EAGLSharegroup> group)
    : api_(api), sharegroup_(std::move(group)) {}

std::shared_ptr<EAGLContext> EAGLContext::Create(
    EAGLRenderingAPI api,
    std::shared_ptr<EAGLSharegroup> sharegroup) {
  const EglDisplay& d = Display();
  if (d.display == EGL_NO_DISPLAY) {
    SetLastError(d.error);
    return nullptr;
  }
  if (api != kEAGLRenderingAPIOpenGLES2 && api != kEAGLRenderingAPIOpenGLES3) {
    SetLastError("unknown rendering API");
    return nullptr;
  }
  // The API is per thread in EGL.
  eglBindAPI(EGL_OPENGL_ES_API);
  if (!sharegroup)
    sharegroup = std::make_shared<EAGLSharegroup>();
  // The early returns below leave cleanup to the destructor, which skips handles that are still
  // null.
  std::shared_ptr<EAGLContext> context(new EAGLContext(api, sharegroup));
  // The API's enum value doubles as the major version, 2 or 3.
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, api, EGL_NONE};
  {
    std::lock_guard<std::mutex> lock(sharegroup->mutex_);
    EGLContext share = sharegroup->contexts_.empty()
                           ? EGL_NO_CONTEXT
                           : sharegroup->contexts_.front();
    context->context_ =
        eglCreateContext(d.display, d.config, share, attributes);
    if (context->context_ == EGL_NO_CONTEXT) {
      SetLastError("eglCreateContext failed");
      return nullptr;
    }
    // Registered only after success, so the list holds live handles for the next context to share
    // with.
    sharegroup->contexts_.push_back(context->context_);
  }
  if (!d.surfaceless_context) {
    const EGLint pbuffer[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    context->surface_ = eglCreatePbufferSurface(d.display, d.config, pbuffer);
    if (context->surface_ == EGL_NO_SURFACE) {
      SetLastError("eglCreatePbufferSurface failed");
      return nullptr;
    }
  }
  SetLastError("");
  return context;
}

EAGLContext::~EAGLContext() {
  const EglDisplay& d = Display();
  // Framebuffers belong to one context. When this one is not current the name is left to go with
  // it, as deleting it here would act on whichever context is current.
  if (present_framebuffer_ && eglGetCurrentContext() == context_)
    glDeleteFramebuffers(1, &present_framebuffer_);
  if (context_) {
    std::lock_guard<std::mutex> lock(sharegroup_->mutex_);
    auto& list = sharegroup_->contexts_;
    // The handle leaves the list under the same lock that covers its destruction, so no new
    // context picks a dead one to share with.
    list.erase(std::remove(list.begin(), list.end(), context_), list.end());
    // EGL defers the destruction while the context is current somewhere.
    eglDestroyContext(d.display, context_);
  }
  if (surface_)
    eglDestroySurface(d.display, surface_);
}

bool EAGLContext::setCurrentContext(std::shared_ptr<EAGLContext> context) {
  const EglDisplay& d = Display();
  if (d.display == EGL_NO_DISPLAY)
    return !context;
  EGLBoolean ok;
  if (context) {
    // This thread may not be the one that created the context, so the API is bound here as well.
    eglBindAPI(EGL_OPENGL_ES_API);
    ok = eglMakeCurrent(d.display, context->surface_, context->surface_,
                        context->context_);
  } else {
    ok = eglMakeCurrent(d.display, EGL_NO_SURFACE, EGL_NO_SURFACE,
                        EGL_NO_CONTEXT);
  }
  if (!ok)
    return false;
  // Done only after EGL agreed: dropping the old reference may destroy that context, which by now
  // is no longer current here.
  tls_current.context = std::move(context);
  return true;
}

// Knows only contexts set through setCurrentContext; one made current with plain EGL does not show
// up here.
std::shared_ptr<EAGLContext> EAGLContext::currentContext() {
  return tls_current.context;
}

NativeGLContext EAGLContext::native() const {
  const EglDisplay& d = Display();
  return NativeGLContext{d.display, d.config, context_};
}

bool EAGLContext::renderbufferStorage(
    uint32_t target,
    const std::shared_ptr<DisplayLayer>& drawable) {
  if (!drawable || eglGetCurrentContext() != context_)
    return false;
  GLint renderbuffer = 0;
  glGetIntegerv(GL_RENDERBUFFER_BINDING, &renderbuffer);
  const int width = drawable->drawable_width();
  const int height = drawable->drawable_height();
  if (renderbuffer == 0 || width <= 0 || height <= 0)
    return false;
  // Drains errors of earlier calls, so that the check below speaks only for the storage call.
  while (glGetError() != GL_NO_ERROR) {
  }
  glRenderbufferStorage(target, GL_RGBA8, width, height);
  if (glGetError() != GL_NO_ERROR)
    return false;
  // Keyed by renderbuffer name: giving the same name storage again replaces its layer.
  layers_[static_cast<uint32_t>(renderbuffer)] = drawable;
  return true;
}

// Reads the bound renderbuffer through a framebuffer of its own, then restores the caller's
// framebuffer binding and pack alignment, since the caller goes on drawing with them.
bool EAGLContext::presentRenderbuffer(uint32_t target) {
  if (eglGetCurrentContext() != context_)
    return false;
  GLint renderbuffer = 0;
  glGetIntegerv(GL_RENDERBUFFER_BINDING, &renderbuffer);
  auto it = layers_.find(static_cast<uint32_t>(renderbuffer));
  if (renderbuffer == 0 || it == layers_.end())
    return false;
  std::shared_ptr<DisplayLayer> layer = it->second.lock();
  // The layer is gone or the name is no longer a renderbuffer: the entry is stale and is dropped.
  if (!layer || !glIsRenderbuffer(renderbuffer)) {
    layers_.erase(it);
    return false;
  }
  GLint width = 0;
  GLint height = 0;
  glGetRenderbufferParameteriv(target, GL_RENDERBUFFER_WIDTH, &width);
  glGetRenderbufferParameteriv(target, GL_RENDERBUFFER_HEIGHT, &height);
  if (width <= 0 || height <= 0)
    return false;

  GLint saved_read = 0;
  GLint saved_pack = 4;
  // GL_FRAMEBUFFER, not the read binding alone: OpenGL ES 2 has no
  // separate read framebuffer.
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &saved_read);
  glGetIntegerv(GL_PACK_ALIGNMENT, &saved_pack);
  if (!present_framebuffer_)
    glGenFramebuffers(1, &present_framebuffer_);
  glBindFramebuffer(GL_FRAMEBUFFER, present_framebuffer_);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                            GL_RENDERBUFFER, renderbuffer);
  // Swapped with the layer's previous picture below: after the first
  // presents this neither allocates nor clears.
  std::vector<uint8_t>& pixels = present_pixels_;
  pixels.resize(static_cast<size_t>(width) * height * 4);
  // Rows of 4-byte pixels are already multiples of 4, so this alignment adds no padding: 5 pixels
  // take 20 bytes.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  glPixelStorei(GL_PACK_ALIGNMENT, saved_pack);
  // Detached so that this framebuffer does not keep the renderbuffer's storage alive after its
  // owner deletes it.
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                            GL_RENDERBUFFER, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, saved_read);
  layer->Present(width, height, &pixels);
  return true;
}

std::string EAGLContext::LastError() {
  std::lock_guard<std::mutex> lock(ErrorMutex());
  return LastErrorText();
}

}  // namespace platform
