/*
 * Draws each frame into a pixel buffer taken from a small pool, by wrapping the buffer in a GL
 * texture and attaching that to one long-lived framebuffer. Init builds the texture cache and the
 * pool; BindSelf picks the frame's buffer and texture. The drawn picture must be synced into the
 * buffer while the texture reference exists, so the fetch methods, GetPixelBuffer and Restore each
 * do so before going on. A buffer counts against the pool until its holder releases it.
 */
#include "render/glxx_target_ios.h"

#include <cstring>
#include <vector>

#include "base/rtc_base/time_utils.h"
#include "core/duv_log.h"
#include "libyuv/convert.h"
#include "platform/gl/eagl_context.h"
#include "render/gl_headers.h"
#include "render/glxx_utils.h"

namespace avcore {
namespace {

constexpr char kGlxxTargetIosTag[] = "RenderTargetiOS";

}  // namespace

using platform::CVPixelBufferRef;

RenderTargetiOS::RenderTargetiOS() = default;

RenderTargetiOS::~RenderTargetiOS() {
  // The base destructor only knows its own objects; the pool, the cache and
  // a held buffer would leak without this.
  Release();
}

int RenderTargetiOS::Init(int32_t width, int32_t height) {
  Release();
  if (width <= 0 || height <= 0) {
    DUV_LOGE(kGlxxTargetIosTag, "bad render target size %dx%d", width, height);
    return -1;
  }
  width_ = width;
  height_ = height;
  // Just the name is made here; BindSelf attaches a different texture to it each frame.
  glGenFramebuffers(1, &framebuffer_);

  // The cache belongs to the context current now, so Init needs the context that will later draw.
  platform::CVReturn status = platform::CVOpenGLESTextureCacheCreate(
      nullptr, platform::EAGLContext::currentContext(), nullptr,
      &texture_cache_);
  if (status != platform::kCVReturnSuccess) {
    DUV_LOGE(kGlxxTargetIosTag, "CVOpenGLESTextureCacheCreate fail %d", status);
    return -1;
  }

  platform::CVPixelBufferPoolBufferAttributes buffer_attributes;
  buffer_attributes.pixel_format_type = platform::kCVPixelFormatType_32BGRA;
  buffer_attributes.width = width;
  buffer_attributes.height = height;
  buffer_attributes.buffer.opengles_compatibility = true;
  buffer_attributes.buffer.iosurface_backed = true;
  platform::CVPixelBufferPoolAttributes pool_attributes;
  pool_attributes.minimum_buffer_count = pool_size_;
  platform::CVPixelBufferPoolCreate(&pool_attributes, &buffer_attributes,
                                    &pool_);
  if (!pool_) {
    DUV_LOGE(kGlxxTargetIosTag, "create pixel buffer pool fail");
    return -1;
  }
  // The threshold is what caps the pool. With 2, a third request is refused while both buffers are
  // out.
  aux_attributes_.allocation_threshold = pool_size_;
  has_aux_attributes_ = true;

  // Warm the pool so that the first frames allocate nothing: take buffers
  // until the threshold refuses one, then give them all back.
  std::vector<CVPixelBufferRef> warm;
  // The threshold also ends this loop: two requests succeed and the third fails. Buffers are held
  // in `warm` meanwhile, since one given back at once would be handed out again.
  for (;;) {
    CVPixelBufferRef buffer = nullptr;
    if (platform::CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(
            pool_, &aux_attributes_, &buffer) != platform::kCVReturnSuccess) {
      break;
    }
    warm.push_back(buffer);
  }
  if (!warm.empty()) {
    // Measured on a real buffer because the platform may pad rows beyond width x 4.
    pool_bytes_per_row_ = static_cast<int32_t>(
        platform::CVPixelBufferGetBytesPerRow(warm.front()));
  }
  for (CVPixelBufferRef buffer : warm)
    platform::CVPixelBufferRelease(buffer);
  return 0;
}

void RenderTargetiOS::ReleaseFrame() {
  // The texture is a view of the pixel buffer, so it goes first.
  if (texture_ref_) {
    platform::CFRelease(texture_ref_);
    texture_ref_ = nullptr;
  }
  if (pixel_buffer_) {
    platform::CVPixelBufferRelease(pixel_buffer_);
    pixel_buffer_ = nullptr;
  }
  needs_sync_ = false;
}

void RenderTargetiOS::SyncPixelBuffer() {
  if (!needs_sync_ || !texture_ref_)
    return;
  // Cleared before the copy, so later calls for the same frame do nothing until BindSelf sets it
  // again.
  needs_sync_ = false;
  platform::CVOpenGLESTextureWriteBack(texture_ref_);
}

void RenderTargetiOS::BindSelf(bool clear) {
  GlUtil::CheckGlError("BindSelf");
  SaveBinding();
  // A buffer from the last frame that nobody collected goes back to the pool before a new one is
  // requested; otherwise it would take up one of the two places.
  ReleaseFrame();

  platform::CVReturn status =
      platform::CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(
          pool_, has_aux_attributes_ ? &aux_attributes_ : nullptr,
          &pixel_buffer_);
  if (status == platform::kCVReturnWouldExceedAllocationThreshold) {
    // Textures of finished frames may still hold their buffers.
    platform::CVOpenGLESTextureCacheFlush(texture_cache_, 0);
    status = platform::CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(
        pool_, &aux_attributes_, &pixel_buffer_);
  }
  if (status != platform::kCVReturnSuccess || !pixel_buffer_) {
    if (status == platform::kCVReturnWouldExceedAllocationThreshold)
      DUV_LOGE(kGlxxTargetIosTag, "Pool is out of buffers, dropping frame");
    else
      DUV_LOGE(kGlxxTargetIosTag,
               "Error at CVPixelBufferPoolCreatePixelBuffer %d", status);
    pixel_buffer_ = nullptr;
    // The caller's binding was saved above and is still in force, so Restore also works after a
    // dropped frame.
    return;
  }

  // GL_BGRA_EXT with unsigned bytes matches the pool's 32BGRA layout.
  status = platform::CVOpenGLESTextureCacheCreateTextureFromImage(
      texture_cache_, pixel_buffer_, nullptr, GL_TEXTURE_2D, GL_RGBA, width_,
      height_, GL_BGRA_EXT, GL_UNSIGNED_BYTE, 0, &texture_ref_);
  if (status != platform::kCVReturnSuccess || !texture_ref_) {
    DUV_LOGE(kGlxxTargetIosTag,
             "Error at CVOpenGLESTextureCacheCreateTextureFromImage %d",
             status);
  }
  const GLenum target = texture_ref_
                            ? platform::CVOpenGLESTextureGetTarget(texture_ref_)
                            : GL_TEXTURE_2D;
  const GLuint name =
      texture_ref_ ? platform::CVOpenGLESTextureGetName(texture_ref_) : 0;

  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glViewport(0, 0, width_, height_);
  glBindTexture(target, name);
  // GL's default minifying filter expects mipmaps, and this texture has level 0 alone.
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, target, name, 0);
  // From here the buffer lags behind the texture, until the first SyncPixelBuffer.
  needs_sync_ = texture_ref_ != nullptr;
  if (clear) {
    glClearColor(0.0f, 1.0f, 1.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }
}

void RenderTargetiOS::Restore() {
  GlUtil::CheckGlError("Restore");
  const GLenum target = texture_ref_
                            ? platform::CVOpenGLESTextureGetTarget(texture_ref_)
                            : GL_TEXTURE_2D;
  glBindTexture(target, 0);
  // This is the last chance to sync, since SyncPixelBuffer returns early once the reference is
  // gone. It does nothing if a fetch or GetPixelBuffer already synced. The pixel buffer itself is
  // kept, so it can still be collected after Restore.
  SyncPixelBuffer();
  if (texture_ref_) {
    platform::CFRelease(texture_ref_);
    texture_ref_ = nullptr;
  }
  GlUtil::CheckGlError("glBindTexture");
  RestoreBinding();
  GlUtil::CheckGlError("Restore out");
}

void RenderTargetiOS::FetchABGR(uint8_t* dst) {
  if (!dst || !pixel_buffer_)
    return;
  const int64_t start_ms = rtc::TimeMillis();
  GlUtil::CheckGlError("FetchABGR in");
  // Synced before locking, so that the CPU reads the finished picture. Unlike FetchYUV420P, this
  // method keeps the buffer for further calls.
  SyncPixelBuffer();
  platform::CVPixelBufferLockBaseAddress(pixel_buffer_,
                                         platform::kCVPixelBufferLock_ReadOnly);
  const auto* src = static_cast<const uint8_t*>(
      platform::CVPixelBufferGetBaseAddress(pixel_buffer_));
  const size_t bytes_per_row =
      platform::CVPixelBufferGetBytesPerRow(pixel_buffer_);
  const size_t row = static_cast<size_t>(width_) * 4;
  // Row by row: the buffer's rows may be padded past the width, while the
  // destination holds exactly width x height x 4 bytes.
  if (src && bytes_per_row >= row) {
    // For width 3 a row is 12 bytes; with buffer rows of 16 bytes, row 1 is copied from offset 16
    // to offset 12.
    for (int32_t y = 0; y < height_; ++y)
      memcpy(dst + row * y, src + bytes_per_row * y, row);
  }
  platform::CVPixelBufferUnlockBaseAddress(
      pixel_buffer_, platform::kCVPixelBufferLock_ReadOnly);
  GlUtil::CheckGlError("FetchABGR out");
  DUV_LOGD(kGlxxTargetIosTag, "fetch waste %lld ms",
           static_cast<long long>(rtc::TimeMillis() - start_ms));
}

void RenderTargetiOS::FetchYUV420P(uint8_t* y, uint8_t* u, uint8_t* v) {
  GlUtil::CheckGlError("FetchYUV420P in");
  if (!pixel_buffer_ || !y || !u || !v)
    return;
  glFlush();
  // The buffer's B, G, R, A bytes are what libyuv calls ARGB, hence a different converter from the
  // base class's.
  SyncPixelBuffer();
  platform::CVPixelBufferLockBaseAddress(pixel_buffer_,
                                         platform::kCVPixelBufferLock_ReadOnly);
  const auto* src = static_cast<const uint8_t*>(
      platform::CVPixelBufferGetBaseAddress(pixel_buffer_));
  const int bytes_per_row =
      static_cast<int>(platform::CVPixelBufferGetBytesPerRow(pixel_buffer_));
  // Memory rows follow GL's bottom-up order; the negative height turns the
  // picture upright.
  libyuv::ARGBToI420(src, bytes_per_row, y, width_, u, ChromaSize(width_), v,
                     ChromaSize(width_), width_, -height_);
  platform::CVPixelBufferUnlockBaseAddress(
      pixel_buffer_, platform::kCVPixelBufferLock_ReadOnly);
  platform::CVPixelBufferRelease(pixel_buffer_);
  // Cleared so that a later GetPixelBuffer returns null and ReleaseFrame does not release the
  // buffer twice.
  pixel_buffer_ = nullptr;
  GlUtil::CheckGlError("FetchYUV420P out");
}

// Counts pixels, where the base class counts bytes: rows of 448 bytes give 112, even if the width
// is 100. Without a current buffer it uses the value from warming, which is 0 before Init and
// after Release.
int32_t RenderTargetiOS::GetStride() {
  if (!pixel_buffer_)
    return pool_bytes_per_row_ / 4;
  platform::CVPixelBufferLockBaseAddress(pixel_buffer_,
                                         platform::kCVPixelBufferLock_ReadOnly);
  const auto bytes_per_row = static_cast<int32_t>(
      platform::CVPixelBufferGetBytesPerRow(pixel_buffer_));
  platform::CVPixelBufferUnlockBaseAddress(
      pixel_buffer_, platform::kCVPixelBufferLock_ReadOnly);
  return bytes_per_row / 4;
}

// The frame's texture and buffer go before the pool and cache they came from. Everything is
// nulled, so Init and the destructor can call this at any stage, and the base destructor then
// finds no framebuffer to delete.
void RenderTargetiOS::Release() {
  if (framebuffer_ && glIsFramebuffer(framebuffer_))
    glDeleteFramebuffers(1, &framebuffer_);
  framebuffer_ = 0;
  ReleaseFrame();
  if (pool_) {
    platform::CVPixelBufferPoolRelease(pool_);
    pool_ = nullptr;
  }
  has_aux_attributes_ = false;
  if (texture_cache_) {
    platform::CFRelease(texture_cache_);
    texture_cache_ = nullptr;
  }
  pool_bytes_per_row_ = 0;
}

CVPixelBufferRef RenderTargetiOS::GetPixelBuffer() {
  glFlush();
  SyncPixelBuffer();
  // Ownership moves to the caller: with the member cleared, the next BindSelf does not release
  // this buffer. The caller must release it, and until then it occupies one of the pool's two
  // places.
  CVPixelBufferRef buffer = pixel_buffer_;
  pixel_buffer_ = nullptr;
  return buffer;
}

}  // namespace avcore
