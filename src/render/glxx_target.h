// Off-screen render target: a framebuffer over a texture that a drawing
// pass renders into, with read-back into RGBA or I420 memory. Used only on
// the thread that has the owning plugin's GL context current.
#ifndef RENDER_GLXX_TARGET_H_
#define RENDER_GLXX_TARGET_H_

#include <cstdint>
#include <memory>

namespace avcore {

class RenderTarget {
 public:
  RenderTarget();
  // Runs this class's Release (GL objects and read-back buffer).
  virtual ~RenderTarget();
  RenderTarget(const RenderTarget&) = delete;
  RenderTarget& operator=(const RenderTarget&) = delete;

  // Sizes the target and makes its texture, framebuffer and read-back
  // buffer (earlier ones are released first). 0, or -1 for a size that is
  // not positive or too large, or an incomplete framebuffer.
  virtual int Init(int32_t width, int32_t height);
  // Saves the framebuffer binding and viewport, binds this target with a
  // full viewport and, with `clear`, clears to (0, 0, 0, 1).
  virtual void BindSelf(bool clear);
  // Binds the saved framebuffer again (0 when it was deleted meanwhile)
  // and the saved viewport.
  virtual void Restore();
  // The target's pixels, RGBA bytes, rows bottom-up as GL numbers them:
  // GetBufferSize() bytes.
  virtual void FetchABGR(uint8_t* dst);
  // The picture upright as I420. For any width and height the planes take
  // width x height bytes and twice ((width + 1) / 2) x ((height + 1) / 2)
  // bytes, with strides width and (width + 1) / 2 (for even sizes the usual
  // width / 2).
  virtual void FetchYUV420P(uint8_t* y, uint8_t* u, uint8_t* v);
  // width x height x 4 (0 when that is not a valid size).
  virtual int32_t GetBufferSize() const;
  // Row length in bytes (width x 4).
  virtual int32_t GetStride();
  virtual void Release();
  // Stores the size only; no GL work.
  virtual void SetSize(int32_t width, int32_t height);

  uint32_t texture() const { return texture_; }
  uint32_t framebuffer() const { return framebuffer_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }

 protected:
  // Saves the framebuffer binding and the viewport into the fields below.
  void SaveBinding();
  // The base class's Release body, also run by the destructor.
  void ReleaseBase();
  // Binds the saved framebuffer if it still is one, else 0, and the saved
  // viewport.
  void RestoreBinding();

  uint32_t texture_ = 0;
  uint32_t framebuffer_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t saved_viewport_[4] = {0, 0, 0, 0};
  int32_t saved_framebuffer_ = 0;
  std::unique_ptr<uint8_t[]> read_back_;
  int32_t read_back_size_ = 0;
};

// Chroma plane size of I420 output for a picture dimension: odd sizes round
// up, as the converters write them.
inline int32_t ChromaSize(int32_t size) {
  return (size + 1) / 2;
}

}  // namespace avcore

#endif  // RENDER_GLXX_TARGET_H_
