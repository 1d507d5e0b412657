/*
 * Wraps an EAGL context and gives each display layer a framebuffer whose colour renderbuffer takes
 * its storage from that layer. Surfaces are kept in a map keyed by the layer's raw pointer, and an
 * RHISurface carries that pointer as its window. Create comes first, then CreateSurface for a
 * layer; a frame then runs MakeCurrentWithSurface, the drawing and Present. Width and height are
 * shared by all surfaces and describe the renderbuffer measured last.
 */
#include "marlo/rhi/zeph_eagl_context.h"

#include "marlo/engine/logger.h"
#include "marlo/rhi/gl_api.h"
#include "platform/gl/display_layer.h"
#include "platform/gl/eagl_context.h"
#include "platform/gl/texture_cache.h"

namespace marlo {

// Tries OpenGL ES 3 and falls back to ES 2. Both attempts join the sharegroup of `share` when one
// is given, and the result is null when both fail.
std::shared_ptr<platform::EAGLContext> CreatePlatformContext(
    const std::shared_ptr<platform::EAGLContext>& share) {
  std::shared_ptr<platform::EAGLSharegroup> group =
      share ? share->sharegroup() : nullptr;
  auto context = platform::EAGLContext::Create(
      platform::kEAGLRenderingAPIOpenGLES3, group);
  if (!context) {
    context = platform::EAGLContext::Create(
        platform::kEAGLRenderingAPIOpenGLES2, group);
  }
  return context;
}

ZephEAGLContext::~ZephEAGLContext() {
  if (texture_cache_) {
    platform::CVOpenGLESTextureCacheFlush(texture_cache_, 0);
    platform::CFRelease(texture_cache_);
    texture_cache_ = nullptr;
  }
  if (context_)
    Destroy();
  platform::EAGLContext::setCurrentContext(nullptr);
}

// `existing` must point to a std::shared_ptr holding the context, not to the context itself,
// because the cast cannot check it. Null asks for a fresh context.
int ZephEAGLContext::Create(void* existing, bool share) {
  return Create(
      existing ? *static_cast<std::shared_ptr<platform::EAGLContext>*>(existing)
               : nullptr,
      share);
}

// Without `existing` a new context is made; with `share` a new one joins its group; otherwise the
// very same context object is adopted. Success leaves the context current on the calling thread.
int ZephEAGLContext::Create(
    const std::shared_ptr<platform::EAGLContext>& existing,
    bool share) {
  if (!existing)
    context_ = CreatePlatformContext(nullptr);
  else if (share)
    context_ = CreatePlatformContext(existing);
  else
    context_ = existing;
  if (!context_ || !platform::EAGLContext::setCurrentContext(context_)) {
    MARLO_ASSERT_FAILED("OPENGL Context create fail!");
    return 1;
  }
  return 0;
}

// Names are looked up in the current context, so the owning one must be current before the call.
// The glIs checks skip zero and names that are not live objects.
void ZephEAGLContext::DeleteSurface(const Surface& surface) {
  GLApi& gl = MarloGL();
  if (gl.glIsFramebuffer(surface.framebuffer))
    gl.glDeleteFramebuffers(1, &surface.framebuffer);
  if (gl.glIsRenderbuffer(surface.renderbuffer))
    gl.glDeleteRenderbuffers(1, &surface.renderbuffer);
}

// Leaves context_ set, so MakeCurrent can still bring the context back afterwards. A repeated call
// finds no surfaces and only clears the current context.
void ZephEAGLContext::Destroy() {
  // The names belong to this context's group: delete them with it current.
  if (!surfaces_.empty())
    MakeCurrent();
  for (const auto& [layer, surface] : surfaces_)
    DeleteSurface(surface);
  surfaces_.clear();
  platform::EAGLContext::setCurrentContext(nullptr);
}

bool ZephEAGLContext::MakeCurrent() {
  if (!context_)
    return false;
  if (platform::EAGLContext::currentContext() == context_)
    return true;
  return platform::EAGLContext::setCurrentContext(context_);
}

// Measures whichever renderbuffer is bound, so the caller binds it and gives it storage first.
void ZephEAGLContext::ReadRenderbufferSize() {
  GLApi& gl = MarloGL();
  gl.glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH,
                                  &width_);
  gl.glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_HEIGHT,
                                  &height_);
}

// Puts the caller's framebuffer binding back at the end, but leaves the new renderbuffer bound. A
// null layer or a missing context gives a surface with a null window, which the other methods
// treat as unknown.
RHISurface ZephEAGLContext::CreateSurface(
    const std::shared_ptr<platform::DisplayLayer>& layer) {
  GLApi& gl = MarloGL();
  GLint previous = 0;
  gl.glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
  if (!layer || !context_)
    return RHISurface{};
  // Left open elsewhere: an earlier surface of the layer would leak.
  auto found = surfaces_.find(layer.get());
  if (found != surfaces_.end()) {
    DeleteSurface(found->second);
    surfaces_.erase(found);
  }
  Surface surface;
  surface.layer = layer;
  gl.glGenFramebuffers(1, &surface.framebuffer);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, surface.framebuffer);
  gl.glGenRenderbuffers(1, &surface.renderbuffer);
  gl.glBindRenderbuffer(GL_RENDERBUFFER, surface.renderbuffer);
  // Works on the bound renderbuffer and takes the dimensions from the layer, so it must follow the
  // bind and precede the size query.
  context_->renderbufferStorage(GL_RENDERBUFFER, layer);
  gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                               GL_RENDERBUFFER, surface.renderbuffer);
  surfaces_[layer.get()] = surface;
  ReadRenderbufferSize();
  MARLO_LOG(3, "surface buffer width %d height %d", width_, height_);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, previous);
  return RHISurface{layer.get(), 0};
}

bool ZephEAGLContext::MakeCurrentWithSurface(const RHISurface& surface) {
  if (!MakeCurrent())
    return false;
  GLApi& gl = MarloGL();
  auto found =
      surface.window ? surfaces_.find(surface.window) : surfaces_.end();
  // The entry does not keep its layer alive; the lock fails once the layer is gone and otherwise
  // holds it for the rest of this call.
  std::shared_ptr<platform::DisplayLayer> layer;
  if (found != surfaces_.end())
    layer = found->second.layer.lock();
  if (!layer) {
    // Unbinding keeps later drawing out of the surface that was bound before. The context itself
    // stays current although the result is false.
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.glBindRenderbuffer(GL_RENDERBUFFER, 0);
    MARLO_LOG(5, "EAGLContext makeCurrent failed by surface->window is null");
    return false;
  }
  // `found` is a real entry here, because a non-null layer can only have come from one.
  const Surface& s = found->second;
  gl.glBindFramebuffer(GL_FRAMEBUFFER, s.framebuffer);
  gl.glBindRenderbuffer(GL_RENDERBUFFER, s.renderbuffer);
  // The storage follows the layer's current size.
  context_->renderbufferStorage(GL_RENDERBUFFER, layer);
  gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                               GL_RENDERBUFFER, s.renderbuffer);
  ReadRenderbufferSize();
  return true;
}

int ZephEAGLContext::Present(const RHISurface& surface) {
  auto found =
      surface.window ? surfaces_.find(surface.window) : surfaces_.end();
  if (found == surfaces_.end() || !context_)
    return 0;
  // presentRenderbuffer shows the bound renderbuffer, and another surface's may have been bound
  // since. The context is not made current here, so the caller must have done that.
  MarloGL().glBindRenderbuffer(GL_RENDERBUFFER, found->second.renderbuffer);
  context_->presentRenderbuffer(GL_RENDERBUFFER);
  return 0;
}

// Makes the context current first so that the names are deleted in their own group. Destroying the
// same surface twice returns false the second time.
bool ZephEAGLContext::DestroySurface(const RHISurface& surface) {
  MakeCurrent();
  auto found =
      surface.window ? surfaces_.find(surface.window) : surfaces_.end();
  if (found == surfaces_.end())
    return false;
  DeleteSurface(found->second);
  surfaces_.erase(found);
  return true;
}

// Creates the cache on first use and keeps it until the destructor releases it, so callers must
// not release it themselves.
platform::CVOpenGLESTextureCache* ZephEAGLContext::GetTextureCache() {
  if (!texture_cache_) {
    const platform::CVReturn result = platform::CVOpenGLESTextureCacheCreate(
        nullptr, context_, nullptr, &texture_cache_);
    if (result != platform::kCVReturnSuccess) {
      MARLO_LOG(5, "Error at CVOpenGLESTextureCacheCreate %d", result);
      // Null lets the next call try again and keeps the destructor from releasing a cache that was
      // never made.
      texture_cache_ = nullptr;
    }
  }
  return texture_cache_;
}

void ZephEAGLContext::FlushTextureCache() {
  if (texture_cache_)
    platform::CVOpenGLESTextureCacheFlush(texture_cache_, 0);
}

}  // namespace marlo
