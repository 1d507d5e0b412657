// The render engine's OpenGL ES context and the preview surfaces it draws
// into. Each render plugin owns one context, created and used on its queue
// thread; contexts handed in by the application join its share group.
#ifndef RENDER_GL_CONTEXT_H_
#define RENDER_GL_CONTEXT_H_

#include <cstdint>
#include <memory>

namespace platform {
class DisplayLayer;
class EAGLContext;
}  // namespace platform

namespace avcore {

// A preview layer with the framebuffer and colour renderbuffer that show on
// it.
struct GLSurface {
  // The caller's layer, not retained.
  std::weak_ptr<platform::DisplayLayer> layer;
  uint32_t framebuffer = 0;
  uint32_t renderbuffer = 0;
};

class GLContext {
 public:
  virtual ~GLContext();

  // Makes a context in the share group of `share_context` (a new group when
  // null) and makes it current on the calling thread. 0, or -1 when the
  // platform has no GL.
  virtual int Create(
      const std::shared_ptr<platform::EAGLContext>& share_context) = 0;
  // No context current any more on this thread; the context is released.
  virtual void Destroy() = 0;
  // With a surface whose layer lives: binds its framebuffer and
  // renderbuffer, sizes the renderbuffer from the layer and attaches it.
  // Without: binds framebuffer and renderbuffer 0.
  virtual void BindSurface(GLSurface* surface) = 0;
  // Shows the bound renderbuffer on its layer. Returns 0.
  virtual int Present(GLSurface* surface) = 0;
  virtual std::unique_ptr<GLSurface> CreateSurface(
      const std::shared_ptr<platform::DisplayLayer>& layer) = 0;
  // Deletes the surface's GL objects and clears `surface`; nothing without
  // one.
  virtual void DestroySurface(std::unique_ptr<GLSurface>& surface) = 0;
  // The platform context (null before Create), for contexts of the same
  // share group.
  virtual std::shared_ptr<platform::EAGLContext> GetNativeContext() = 0;
};

class TavoEAGLContext : public GLContext {
 public:
  TavoEAGLContext();
  ~TavoEAGLContext() override;

  int Create(
      const std::shared_ptr<platform::EAGLContext>& share_context) override;
  void Destroy() override;
  void BindSurface(GLSurface* surface) override;
  int Present(GLSurface* surface) override;
  std::unique_ptr<GLSurface> CreateSurface(
      const std::shared_ptr<platform::DisplayLayer>& layer) override;
  void DestroySurface(std::unique_ptr<GLSurface>& surface) override;
  std::shared_ptr<platform::EAGLContext> GetNativeContext() override;

 private:
  std::shared_ptr<platform::EAGLContext> context_;
};

}  // namespace avcore

#endif  // RENDER_GL_CONTEXT_H_
