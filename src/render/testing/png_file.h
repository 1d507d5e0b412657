// Test support: writes RGBA or I420 pictures as PNG files (fixtures for the
// PNG reader, and composed pictures a person can look at).
#ifndef RENDER_TESTING_PNG_FILE_H_
#define RENDER_TESTING_PNG_FILE_H_

#include <png.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace avcore {
namespace testing {

// Straight (not premultiplied) RGBA rows, top-down.
inline bool WriteRgbaPng(const std::string& path,
                         const uint8_t* rgba,
                         int width,
                         int height) {
  png_image image;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  const bool ok =
      png_image_write_to_file(&image, path.c_str(), 0, rgba, 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

// An I420 picture (planes at the given strides) as a PNG, BT.601 limited
// range, nearest chroma.
inline bool WriteI420Png(const std::string& path,
                         const uint8_t* y,
                         const uint8_t* u,
                         const uint8_t* v,
                         int y_stride,
                         int uv_stride,
                         int width,
                         int height) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
  auto clamp = [](double x) {
    return static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x + 0.5);
  };
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      const double yy = 1.164 * (y[r * y_stride + c] - 16);
      const double uu = u[(r / 2) * uv_stride + c / 2] - 128;
      const double vv = v[(r / 2) * uv_stride + c / 2] - 128;
      uint8_t* p = &rgba[(static_cast<size_t>(r) * width + c) * 4];
      p[0] = clamp(yy + 1.596 * vv);
      p[1] = clamp(yy - 0.392 * uu - 0.813 * vv);
      p[2] = clamp(yy + 2.017 * uu);
      p[3] = 255;
    }
  }
  return WriteRgbaPng(path, rgba.data(), width, height);
}

}  // namespace testing
}  // namespace avcore

#endif  // RENDER_TESTING_PNG_FILE_H_
