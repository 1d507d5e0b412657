/*
 * Wraps the platform's GL ES 3 context and ties it to preview layers. Create makes a context
 * current on the calling thread, and the surface methods then issue GL calls against whichever
 * context is current there. A frame goes through BindSurface, drawing and Present, which relies on
 * the renderbuffer BindSurface left bound.
 */
#include "render/gl_context.h"

#include "core/duv_log.h"
#include "platform/gl/display_layer.h"
#include "platform/gl/eagl_context.h"
#include "render/gl_headers.h"

namespace avcore {

GLContext::~GLContext() = default;

TavoEAGLContext::TavoEAGLContext() = default;
TavoEAGLContext::~TavoEAGLContext() = default;

int TavoEAGLContext::Create(
    const std::shared_ptr<platform::EAGLContext>& share_context) {
  // A null sharegroup asks the platform for a context in a new group of its own.
  auto context = platform::EAGLContext::Create(
      platform::kEAGLRenderingAPIOpenGLES3,
      share_context ? share_context->sharegroup() : nullptr);
  if (!context || !platform::EAGLContext::setCurrentContext(context)) {
    DUV_LOGE("GlUtil", "no OpenGL ES 3 context: %s",
             platform::EAGLContext::LastError().c_str());
    return -1;
  }
  // Stored after both steps succeeded, so a failed Create leaves context_ as it was.
  context_ = std::move(context);
  return 0;
}

void TavoEAGLContext::Destroy() {
  // Cleared first, so that the thread does not keep a context current that this object has given
  // up.
  platform::EAGLContext::setCurrentContext(nullptr);
  context_.reset();
}

void TavoEAGLContext::BindSurface(GLSurface* surface) {
  // The locked pointer keeps the layer alive until this call ends, even if its owner lets go
  // meanwhile.
  std::shared_ptr<platform::DisplayLayer> layer =
      surface ? surface->layer.lock() : nullptr;
  if (!layer || !context_) {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    return;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, surface->framebuffer);
  glBindRenderbuffer(GL_RENDERBUFFER, surface->renderbuffer);
  // Storage is taken from the layer again at each bind, which is how a changed layer size reaches
  // the renderbuffer.
  context_->renderbufferStorage(GL_RENDERBUFFER, layer);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                            GL_RENDERBUFFER, surface->renderbuffer);
}

int TavoEAGLContext::Present(GLSurface* surface) {
  if (context_)
    context_->presentRenderbuffer(GL_RENDERBUFFER);
  return 0;
}

std::unique_ptr<GLSurface> TavoEAGLContext::CreateSurface(
    const std::shared_ptr<platform::DisplayLayer>& layer) {
  auto surface = std::make_unique<GLSurface>();
  surface->layer = layer;
  glGenFramebuffers(1, &surface->framebuffer);
  glGenRenderbuffers(1, &surface->renderbuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, surface->framebuffer);
  glBindRenderbuffer(GL_RENDERBUFFER, surface->renderbuffer);
  if (context_)
    context_->renderbufferStorage(GL_RENDERBUFFER, layer);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                            GL_RENDERBUFFER, surface->renderbuffer);
  // Framebuffer 0 is bound again but the new renderbuffer stays bound, so callers still need
  // BindSurface before drawing.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return surface;
}

void TavoEAGLContext::DestroySurface(std::unique_ptr<GLSurface>& surface) {
  if (!surface)
    return;
  glDeleteRenderbuffers(1, &surface->renderbuffer);
  glDeleteFramebuffers(1, &surface->framebuffer);
  surface.reset();
}

std::shared_ptr<platform::EAGLContext> TavoEAGLContext::GetNativeContext() {
  return context_;
}

}  // namespace avcore
