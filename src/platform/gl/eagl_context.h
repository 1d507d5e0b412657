// The platform's OpenGL ES context object, in the shape of the EAGLContext
// calls the render engine makes, over EGL (Mesa, headless): contexts in share
// groups, made current per thread, renderbuffer storage from a display layer
// and presenting it.
//
// Differences from the platform, on purpose:
// - Contexts are held by shared pointers; the thread a context is current on
//   holds one reference until another context (or none) is made current
//   there or the thread ends.
// - The display is EGL's headless ("surfaceless") platform unless the
//   EGL_PLATFORM environment variable names another one. Contexts have no
//   window; drawing goes into framebuffer objects.
// - native() hands out the EGL handles, so that an application can make a
//   context of its own in the same share group with plain EGL.
//
// No GL or EGL header is needed to use this one.
#ifndef PLATFORM_GL_EAGL_CONTEXT_H_
#define PLATFORM_GL_EAGL_CONTEXT_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform {

class DisplayLayer;

enum EAGLRenderingAPI : int32_t {
  kEAGLRenderingAPIOpenGLES2 = 2,
  kEAGLRenderingAPIOpenGLES3 = 3,
};

// The EGL handles of a context: EGLDisplay, EGLConfig and EGLContext.
struct NativeGLContext {
  void* display = nullptr;
  void* config = nullptr;
  void* context = nullptr;
};

// Contexts that share textures, buffers, programs and renderbuffers.
class EAGLSharegroup {
 public:
  EAGLSharegroup();
  ~EAGLSharegroup();
  EAGLSharegroup(const EAGLSharegroup&) = delete;
  EAGLSharegroup& operator=(const EAGLSharegroup&) = delete;

 private:
  friend class EAGLContext;
  // Live EGL contexts of the group; a new context shares with any of them.
  // Guarded so that a context is never destroyed while another one is
  // being created against it.
  std::mutex mutex_;
  std::vector<void*> contexts_;
};

class EAGLContext {
 public:
  // A new context for `api`, in `sharegroup` or in a new group when it is
  // null. Null when EGL offers no display or refuses the context.
  static std::shared_ptr<EAGLContext> Create(
      EAGLRenderingAPI api,
      std::shared_ptr<EAGLSharegroup> sharegroup = nullptr);
  ~EAGLContext();
  EAGLContext(const EAGLContext&) = delete;
  EAGLContext& operator=(const EAGLContext&) = delete;

  // Makes `context` current on the calling thread (null: none). False when
  // EGL refuses, for example because the context is current on another
  // thread; the previous context then stays current.
  static bool setCurrentContext(std::shared_ptr<EAGLContext> context);
  static std::shared_ptr<EAGLContext> currentContext();

  EAGLRenderingAPI API() const { return api_; }
  const std::shared_ptr<EAGLSharegroup>& sharegroup() const {
    return sharegroup_;
  }
  NativeGLContext native() const;

  // With this context current: allocates RGBA storage of the layer's pixel
  // size for the renderbuffer bound to `target` (GL_RENDERBUFFER) and ties
  // that renderbuffer to the layer for presentRenderbuffer. The layer is
  // not retained.
  bool renderbufferStorage(uint32_t target,
                           const std::shared_ptr<DisplayLayer>& drawable);
  // With this context current: shows the renderbuffer bound to `target` on
  // its layer (the layer keeps an upright copy). False when the bound
  // renderbuffer has no live layer.
  bool presentRenderbuffer(uint32_t target);

  // Why the last Create returned null ("" when it did not).
  static std::string LastError();

 private:
  EAGLContext(EAGLRenderingAPI api, std::shared_ptr<EAGLSharegroup> group);

  const EAGLRenderingAPI api_;
  const std::shared_ptr<EAGLSharegroup> sharegroup_;
  void* context_ = nullptr;  // EGLContext
  void* surface_ = nullptr;  // EGLSurface, only without surfaceless support
  // Renderbuffer name -> the layer it shows on.
  std::unordered_map<uint32_t, std::weak_ptr<DisplayLayer>> layers_;
  // Framebuffer used to read renderbuffers back at present (per context:
  // framebuffers are not shared).
  uint32_t present_framebuffer_ = 0;
  // The buffer presents read into, traded with the layer's last picture.
  std::vector<uint8_t> present_pixels_;
};

}  // namespace platform

#endif  // PLATFORM_GL_EAGL_CONTEXT_H_
