/*
 * Loads, scales, overlays and saves pictures held as tightly packed RGBA bytes, using libpng for
 * files and libyuv for scaling. Loading and scaling return a new picture or null, while drawing
 * changes the target in place. Scaling, drawing and saving first check that the buffer matches the
 * stated size, since the fields are public and can be set separately.
 */
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "api/pusher/tavo_geometry.h"
#include "libyuv/scale_argb.h"
#include "platform/foundation/user_dirs.h"

namespace {

// Pictures beyond this many pixels on a side are refused rather than
// allocated.
constexpr int kMaxSide = 16384;

// A 2 x 3 picture needs exactly 24 bytes. The side limit caps the buffer at 2^30 bytes, so int
// strides and size_t products cannot overflow.
bool Valid(const TavoImage& image) {
  return image.width > 0 && image.height > 0 && image.width <= kMaxSide &&
         image.height <= kMaxSide &&
         image.rgba.size() ==
             static_cast<size_t>(image.width) * image.height * 4;
}

}  // namespace

std::shared_ptr<TavoImage> TavoImage::imageWithContentsOfFile(
    const std::string& path) {
  // Never a FIFO or a device: reading one could wait or run for ever.
  FILE* file = platform::OpenRegularFileForReading(path);
  if (!file)
    return nullptr;
  png_image png;
  memset(&png, 0, sizeof(png));
  png.version = PNG_IMAGE_VERSION;
  // The stream is read by both calls below and closed after them.
  std::unique_ptr<FILE, int (*)(FILE*)> closer(file, &fclose);
  if (!png_image_begin_read_from_stdio(&png, file))
    return nullptr;
  // Set after the header is read, which fills in the file's own format, and before PNG_IMAGE_SIZE,
  // which depends on it. libpng then converts other layouts to RGBA.
  png.format = PNG_FORMAT_RGBA;
  if (png.width == 0 || png.height == 0 || png.width > kMaxSide ||
      png.height > kMaxSide) {
    // Frees libpng's read state, as the finishing call that would do so is not reached.
    png_image_free(&png);
    return nullptr;
  }
  auto image = std::make_shared<TavoImage>();
  image->width = static_cast<int>(png.width);
  image->height = static_cast<int>(png.height);
  image->rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image->rgba.data(), 0, nullptr)) {
    png_image_free(&png);
    return nullptr;
  }
  return image;
}

std::shared_ptr<TavoImage> TavoImage::scaledToSize(int w, int h) const {
  if (!Valid(*this) || w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide)
    return nullptr;
  auto out = std::make_shared<TavoImage>();
  out->width = w;
  out->height = h;
  out->rgba.resize(static_cast<size_t>(w) * h * 4);
  // The scaler moves four-byte pixels; the channel order does not matter.
  if (libyuv::ARGBScale(rgba.data(), width * 4, width, height, out->rgba.data(),
                        w * 4, w, h, libyuv::kFilterBilinear) != 0) {
    return nullptr;
  }
  return out;
}

void TavoImage::drawImage(const TavoImage& image, int x, int y) {
  if (!Valid(*this) || !Valid(image))
    return;
  // Clips to the overlap. A picture 10 wide at x = -4 covers columns 0 to 5 and is read from its
  // column 4 on; with no overlap the loops do not run.
  const int x0 = std::max(0, x);
  const int y0 = std::max(0, y);
  const int x1 = std::min(width, x + image.width);
  const int y1 = std::min(height, y + image.height);
  for (int row = y0; row < y1; ++row) {
    for (int col = x0; col < x1; ++col) {
      const uint8_t* s =
          &image.rgba[(static_cast<size_t>(row - y) * image.width + (col - x)) *
                      4];
      uint8_t* d = &rgba[(static_cast<size_t>(row) * width + col) * 4];
      const int a = s[3];
      // Adding 127 rounds to the nearest value: 200 over 100 at alpha 128 gives (25600 + 12700 +
      // 127) / 255 = 150.
      for (int c = 0; c < 3; ++c)
        d[c] = static_cast<uint8_t>((s[c] * a + d[c] * (255 - a) + 127) / 255);
      // Coverage adds up without passing 255: 128 over 128 gives 128 + 64 = 192.
      d[3] = static_cast<uint8_t>(a + (d[3] * (255 - a) + 127) / 255);
    }
  }
}

bool TavoImage::writePNG(const std::string& path) const {
  if (!Valid(*this))
    return false;
  png_image png;
  memset(&png, 0, sizeof(png));
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(width);
  png.height = static_cast<png_uint_32>(height);
  png.format = PNG_FORMAT_RGBA;
  // The zeros mean no conversion to 8 bits, as the samples already are, and rows without padding.
  return png_image_write_to_file(&png, path.c_str(), 0, rgba.data(), 0,
                                 nullptr) != 0;
}
