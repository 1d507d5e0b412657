// A texture holding one plane of a platform pixel buffer, made through the
// context's texture cache (zeph_eagl_context.h): NV12 ('420v', '420f')
// plane 0 as R8 and plane 1 as RG8 (unsized RED and RG on OpenGL ES 2),
// the three planes of I420 ('y420', 'f420') as R8, BGRA plane 0 as format 1.
// The device keeps live ones by (buffer, plane) so that a frame in the same
// buffer reuses its texture.
//
// The texture cache here copies (platform/gl/texture_cache.h): the plane is
// uploaded when the texture is made and again at the per-frame flush when
// the buffer was written since; a texture drawn into as a render target is
// written back into its buffer by GLDevice::WriteBackPixelBufferTargets at
// the end of a render.
#ifndef MARLO_RHI_GL_PIXEL_BUFFER_TEXTURE_H_
#define MARLO_RHI_GL_PIXEL_BUFFER_TEXTURE_H_

#include <stdint.h>

#include "marlo/rhi/gl_render.h"

namespace platform {
class CVPixelBuffer;
class CVOpenGLESTexture;
}  // namespace platform

namespace marlo {

class GLPixelBufferTexture : public GLTexture2D {
 public:
  GLPixelBufferTexture(GLDevice* device,
                       platform::CVPixelBuffer* buffer,
                       int32_t plane);
  ~GLPixelBufferTexture() override;

  // False (the texture stays invalid) without a device context, for a
  // pixel format and plane without a texture format (silently), or when
  // the texture cache refuses the buffer.
  bool InitWithPixelBuffer(platform::CVPixelBuffer* buffer);
  void ReleaseTexture() override;
  void OnRenderTargetBegin() override { rendered_ = true; }
  // Copies what was drawn since the last write-back into the buffer.
  bool WriteBackIfRendered();
  platform::CVPixelBuffer* pixel_buffer() const { return pixel_buffer_; }
  int32_t plane() const { return plane_; }

 private:
  void AdoptTexture(platform::CVPixelBuffer* buffer,
                    uint32_t name,
                    uint32_t target);

  platform::CVOpenGLESTexture* cv_texture_ = nullptr;
  int32_t plane_;
  platform::CVPixelBuffer* pixel_buffer_ = nullptr;
  bool rendered_ = false;
};

}  // namespace marlo

#endif  // MARLO_RHI_GL_PIXEL_BUFFER_TEXTURE_H_
