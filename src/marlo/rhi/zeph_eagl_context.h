// The effects engine's GL context over the platform's context object
// (platform/gl/eagl_context.h): it makes, adopts or shares the platform
// context, keeps one framebuffer and renderbuffer per host view layer (a
// surface), presents them into the layer, and owns the texture cache that
// pixel-buffer textures are made through.
//
//   SharedRef<ZephEAGLContext> context = CreateRef<ZephEAGLContext>(entry);
//   context->Create(nullptr, false);               // ES 3, else ES 2
//   RHISurface surface = context->CreateSurface(layer);
//   context->MakeCurrentWithSurface(surface);      // draw ...
//   context->Present(surface);                     // layer->LastPresented()
//
// Used on the thread the context is current on.
#ifndef MARLO_RHI_ZEPH_EAGL_CONTEXT_H_
#define MARLO_RHI_ZEPH_EAGL_CONTEXT_H_

#include <stdint.h>

#include <memory>
#include <unordered_map>

#include "marlo/rhi/rhi.h"

namespace platform {
class EAGLContext;
class DisplayLayer;
class CVOpenGLESTextureCache;
}  // namespace platform

namespace marlo {

// A new platform context for OpenGL ES 3, else ES 2; in `share`'s group
// when given. Null when neither can be made.
std::shared_ptr<platform::EAGLContext> CreatePlatformContext(
    const std::shared_ptr<platform::EAGLContext>& share);

class ZephEAGLContext : public RHIContext {
 public:
  ~ZephEAGLContext() override;

  // `existing` is null or points at a std::shared_ptr<platform::EAGLContext>:
  // null makes a new context; with one, `share` off adopts it and `share`
  // on makes a new context in its share group. Makes the context current.
  int Create(void* existing, bool share) override;
  int Create(const std::shared_ptr<platform::EAGLContext>& existing,
             bool share);
  // Deletes every surface's framebuffer and renderbuffer and leaves no
  // context current.
  void Destroy() override;
  bool MakeCurrentWithSurface(const RHISurface& surface) override;
  bool MakeCurrent() override;
  // Copies the surface's renderbuffer into its layer (upright); 0 always.
  int Present(const RHISurface& surface) override;
  // A framebuffer and a renderbuffer of the layer's pixel size; an earlier
  // surface of the same layer is deleted first. The layer is not retained.
  RHISurface CreateSurface(
      const std::shared_ptr<platform::DisplayLayer>& layer);
  bool DestroySurface(const RHISurface& surface) override;
  int32_t GetWidth() const override { return width_; }
  int32_t GetHeight() const override { return height_; }

  // Made on first use; null (with a line) when it cannot be made.
  platform::CVOpenGLESTextureCache* GetTextureCache();
  // Uploads pixel buffers written since into their textures and recycles
  // released ones; the engine front calls it once per frame.
  void FlushTextureCache();
  const std::shared_ptr<platform::EAGLContext>& platform_context() const {
    return context_;
  }
  size_t surface_count() const { return surfaces_.size(); }

 private:
  struct Surface {
    uint32_t framebuffer = 0;
    uint32_t renderbuffer = 0;
    std::weak_ptr<platform::DisplayLayer> layer;
  };
  void DeleteSurface(const Surface& surface);
  void ReadRenderbufferSize();

  std::shared_ptr<platform::EAGLContext> context_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  std::unordered_map<void*, Surface> surfaces_;
  platform::CVOpenGLESTextureCache* texture_cache_ = nullptr;
};

}  // namespace marlo

#endif  // MARLO_RHI_ZEPH_EAGL_CONTEXT_H_
