// Render target over pooled BGRA pixel buffers, so that the pushed picture
// leaves the GPU as a pixel buffer. The pool holds two buffers: at most two
// pictures are in flight (drawn and not yet released by their consumers);
// a third is dropped.
//
// Per frame: BindSelf, draw, then GetPixelBuffer (the buffer goes to the
// caller) or FetchYUV420P (the buffer goes back to the pool), and Restore.
#ifndef RENDER_GLXX_TARGET_IOS_H_
#define RENDER_GLXX_TARGET_IOS_H_

#include <cstdint>

#include "platform/gl/texture_cache.h"
#include "platform/media/pixel_buffer.h"
#include "render/glxx_target.h"

namespace avcore {

class RenderTargetiOS : public RenderTarget {
 public:
  static constexpr int32_t kPoolSize = 2;

  RenderTargetiOS();
  // Releases everything (pool, cache, framebuffer); on the GL thread.
  ~RenderTargetiOS() override;

  // Makes the texture cache over the current context and a warmed pool of
  // kPoolSize BGRA buffers. Failures are logged; every frame is then
  // dropped. Returns 0, or -1 when the pool or the cache is missing.
  int Init(int32_t width, int32_t height) override;
  // Takes a buffer from the pool (flushing the texture cache and trying
  // once more when the pool is exhausted) and binds a framebuffer over it;
  // with `clear`, clears to (0, 1, 1, 1). Without a buffer the frame is
  // dropped: nothing is bound.
  void BindSelf(bool clear) override;
  void Restore() override;
  // The current buffer's pixels, B, G, R, A per pixel, rows as in memory;
  // exactly GetBufferSize() bytes (row padding is left out).
  void FetchABGR(uint8_t* dst) override;
  // The current buffer as upright I420 (plane sizes as for RenderTarget),
  // then the buffer goes back to the pool. Nothing without a buffer.
  void FetchYUV420P(uint8_t* y, uint8_t* u, uint8_t* v) override;
  // Row length of the pool's buffers in pixels (bytes per row / 4); may
  // exceed the width.
  int32_t GetStride() override;
  void Release() override;

  // Flushes GL and hands over the current buffer with its reference (null
  // when the frame was dropped).
  platform::CVPixelBufferRef GetPixelBuffer();

  // Always 0: the picture leaves as a pixel buffer, not as a texture.
  uint32_t output_texture() const { return output_texture_; }
  // The buffer of the frame being drawn, still owned by the target.
  platform::CVPixelBufferRef current_pixel_buffer() const {
    return pixel_buffer_;
  }
  platform::CVPixelBufferPoolRef pool() const { return pool_; }

 private:
  void ReleaseFrame();
  // Where the platform shares memory between GL and the buffer, the
  // stand-in copies the drawn picture into the buffer once per frame.
  void SyncPixelBuffer();

  uint32_t output_texture_ = 0;
  platform::CVPixelBufferRef pixel_buffer_ = nullptr;
  platform::CVPixelBufferPoolRef pool_ = nullptr;
  platform::CVPixelBufferPoolAuxAttributes aux_attributes_;
  bool has_aux_attributes_ = false;
  platform::CVOpenGLESTextureRef texture_ref_ = nullptr;
  platform::CVOpenGLESTextureCacheRef texture_cache_ = nullptr;
  int32_t pool_size_ = kPoolSize;
  // Bytes per row of the pool's buffers, known from warming it.
  int32_t pool_bytes_per_row_ = 0;
  bool needs_sync_ = false;
};

}  // namespace avcore

#endif  // RENDER_GLXX_TARGET_IOS_H_
