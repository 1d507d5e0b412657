/*
 * Wraps one plane of a pixel buffer as a GL texture obtained from the context's texture cache.
 * Initialising drops what was held, checks the plane, picks a texture format from the buffer's
 * pixel type and the renderer, and asks the cache for the texture. On success the object retains
 * the buffer and registers itself with the device, and releasing undoes both. Drawing into the
 * texture sets a flag, which the write-back consumes to copy the pixels into the buffer.
 */
#include "marlo/rhi/gl_pixel_buffer_texture.h"

#include "marlo/engine/logger.h"
#include "marlo/rhi/gl_api.h"
#include "marlo/rhi/zeph_eagl_context.h"
#include "platform/gl/texture_cache.h"
#include "platform/media/pixel_buffer.h"

namespace marlo {

GLPixelBufferTexture::GLPixelBufferTexture(GLDevice* device,
                                           platform::CVPixelBuffer* buffer,
                                           int32_t plane)
    : GLTexture2D(device), plane_(plane) {
  // plane_ is already set by the initialiser list, which this call relies on. Its result is
  // dropped, so a failure shows as pixel_buffer() staying null.
  InitWithPixelBuffer(buffer);
}

GLPixelBufferTexture::~GLPixelBufferTexture() {
  GLPixelBufferTexture::ReleaseTexture();
}

bool GLPixelBufferTexture::InitWithPixelBuffer(
    platform::CVPixelBuffer* buffer) {
  auto* context = static_cast<ZephEAGLContext*>(device_->GetContext().get());
  // Checked before the release below, so a call without a context leaves a texture already held in
  // place.
  if (!context) {
    MARLO_ASSERT_FAILED("Use PixelBuffer must set glContext!");
    return false;
  }
  ReleaseTexture();
  if (!buffer)
    return false;
  const platform::OSType type =
      platform::CVPixelBufferGetPixelFormatType(buffer);
  if (!descriptor_)
    descriptor_ = RHITextureDescriptor::Create(0, SSize{});
  const bool planar = platform::CVPixelBufferIsPlanar(buffer);
  // The cast turns a negative plane into a huge number, so this one test rejects both ends: plane
  // 2 of a two-plane buffer fails as 2 >= 2.
  if (planar && static_cast<size_t>(plane_) >=
                    platform::CVPixelBufferGetPlaneCount(buffer))
    return false;
  // Planes can differ in size: in a 1920x1080 NV12 buffer plane 0 is 1920x1080 and plane 1 is
  // 960x540.
  const int32_t width = static_cast<int32_t>(
      planar ? platform::CVPixelBufferGetWidthOfPlane(buffer, plane_)
             : platform::CVPixelBufferGetWidth(buffer));
  const int32_t height = static_cast<int32_t>(
      planar ? platform::CVPixelBufferGetHeightOfPlane(buffer, plane_)
             : platform::CVPixelBufferGetHeight(buffer));
  descriptor_->size = SSize{width, height, descriptor_->size.depth};
  region_ = RHIRegion{0, 0, 0, width, height, descriptor_->size.depth};
  platform::CVOpenGLESTextureCache* cache = context->GetTextureCache();
  const bool es3 = GetCurrentRendererType() == kRHIRendererGLES3;
  const bool nv12 =
      type == platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ||
      type == platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
  const bool i420 =
      type == platform::kCVPixelFormatType_420YpCbCr8Planar ||
      type == platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange;
  if (plane_ == 0) {
    if (nv12 || i420)
      descriptor_->format = es3 ? 10 : 13;
    else if (type == platform::kCVPixelFormatType_32BGRA)
      descriptor_->format = 1;
    else
      return false;
  } else if (plane_ == 1 && nv12) {
    // Plane 1 here interleaves two chroma bytes per sample, hence a two-channel format.
    descriptor_->format = es3 ? 12 : 14;
  } else if ((plane_ == 1 || plane_ == 2) && i420) {
    // Each chroma plane of a three-plane buffer is one byte per sample.
    descriptor_->format = es3 ? 10 : 13;
  } else {
    return false;
  }
  const GLPixelFormatInfo* info = GetGLPixelFormatInfo(descriptor_->format);
  if (!info)
    return false;
  const platform::CVReturn result =
      platform::CVOpenGLESTextureCacheCreateTextureFromImage(
          cache, buffer, nullptr, GL_TEXTURE_2D,
          static_cast<int32_t>(info->internal_format), width, height,
          info->format, info->type, static_cast<size_t>(plane_), &cv_texture_);
  // A null texture counts as failure even with a success code. The pointer is reset so that
  // ReleaseTexture has nothing to release.
  if (result != platform::kCVReturnSuccess || !cv_texture_) {
    MARLO_LOG(5, "Error at CVOpenGLESTextureCacheCreateTextureFromImage %d",
              result);
    cv_texture_ = nullptr;
    return false;
  }
  AdoptTexture(buffer, platform::CVOpenGLESTextureGetName(cv_texture_),
               platform::CVOpenGLESTextureGetTarget(cv_texture_));
  return true;
}

void GLPixelBufferTexture::AdoptTexture(platform::CVPixelBuffer* buffer,
                                        uint32_t name,
                                        uint32_t target) {
  // This reference keeps the buffer alive until ReleaseTexture, which still needs the pointer to
  // unregister.
  pixel_buffer_ = platform::CVPixelBufferRetain(buffer);
  handle_ = name;
  target_ = target;
  // The GL texture belongs to the texture cache.
  adopted_ = true;
  SetSamplerState(RHISamplerState::GetDefault(), true);
  device_->RegisterPixelBufferTexture(buffer, plane_, this);
}

void GLPixelBufferTexture::ReleaseTexture() {
  if (cv_texture_) {
    platform::CFRelease(cv_texture_);
    cv_texture_ = nullptr;
  }
  handle_ = 0xFFFFFFFFu;
  // Drawing not yet written back is forgotten here, so WriteBackIfRendered must run first if the
  // buffer needs it.
  rendered_ = false;
  if (pixel_buffer_) {
    // Unregistering comes before the release because the buffer pointer is part of the
    // registration.
    device_->UnregisterPixelBufferTexture(pixel_buffer_, plane_, this);
    platform::CVPixelBufferRelease(pixel_buffer_);
    pixel_buffer_ = nullptr;
  }
}

bool GLPixelBufferTexture::WriteBackIfRendered() {
  if (!rendered_ || !cv_texture_)
    return false;
  // Cleared before the copy, so a failed write-back is not retried until the texture is a render
  // target again.
  rendered_ = false;
  const platform::CVReturn result =
      platform::CVOpenGLESTextureWriteBack(cv_texture_);
  if (result != platform::kCVReturnSuccess) {
    MARLO_LOG(5, "pixel buffer write-back failed %d", result);
    return false;
  }
  return true;
}

}  // namespace marlo
