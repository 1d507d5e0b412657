// A decoded RGBA picture on its way to a texture: rows top-down, R, G, B, A
// per pixel with the colour premultiplied by alpha. Shared by reference
// count; the pixel block is released with the function it came with.
#ifndef RENDER_DRAW_BITMAP_H_
#define RENDER_DRAW_BITMAP_H_

#include <cstdint>

namespace avcore {

struct DrawBitmap {
  using ReleaseFunction = void (*)(void*);

  DrawBitmap(uint8_t* pixels,
             int32_t format,
             int32_t width,
             int32_t row_length,
             int32_t height,
             ReleaseFunction release)
      : pixels(pixels),
        format(format),
        width(width),
        row_length(row_length),
        height(height),
        release(release) {}
  ~DrawBitmap() {
    if (pixels && release)
      release(pixels);
  }
  DrawBitmap(const DrawBitmap&) = delete;
  DrawBitmap& operator=(const DrawBitmap&) = delete;

  uint8_t* pixels;
  // 0: premultiplied RGBA.
  int32_t format;
  int32_t width;
  // In pixels.
  int32_t row_length;
  int32_t height;
  ReleaseFunction release;
};

}  // namespace avcore

#endif  // RENDER_DRAW_BITMAP_H_
