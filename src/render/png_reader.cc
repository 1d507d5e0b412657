/*
 * Loads a PNG through libpng's simplified API: the header is read first, then the pixels are
 * decoded as RGBA into one malloc block and multiplied by their alpha in place. Each failure logs,
 * frees what was taken so far and returns null.
 */
#include "render/png_reader.h"

#include <png.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/duv_log.h"

namespace avcore {
namespace {

constexpr char kPngReaderTag[] = "PngReader";

}  // namespace

std::shared_ptr<DrawBitmap> PngReader::Read(const std::string& path) {
  png_image image;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    DUV_LOGD(kPngReaderTag, "read png head failed!! %s", path.c_str());
    DUV_LOGD(kPngReaderTag, "%x, %s", image.warning_or_error, image.message);
    png_image_free(&image);
    return nullptr;
  }
  // Must be set before the size is taken: PNG_IMAGE_SIZE works from the format, here four bytes a
  // pixel, so a 2x1 picture needs 8.
  image.format = PNG_FORMAT_RGBA;
  const size_t bytes = PNG_IMAGE_SIZE(image);
  // Bitmap sizes are signed 32-bit downstream.
  if (bytes == 0 ||
      bytes > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    DUV_LOGD(kPngReaderTag, "read png failed!!");
    png_image_free(&image);
    return nullptr;
  }
  auto* pixels = static_cast<uint8_t*>(malloc(bytes));
  png_color black = {0, 0, 0};
  // Row stride 0 asks for tightly packed rows, which the loop below relies on.
  if (!pixels || !png_image_finish_read(&image, &black, pixels, 0, nullptr)) {
    DUV_LOGD(kPngReaderTag, "read png failed!!");
    free(pixels);
    png_image_free(&image);
    return nullptr;
  }
  const size_t count = static_cast<size_t>(image.width) * image.height;
  for (size_t i = 0; i < count; ++i) {
    uint8_t* p = pixels + i * 4;
    const unsigned a = p[3];
    // The division truncates: 200 at alpha 128 gives 25600 / 255 = 100.
    p[0] = static_cast<uint8_t>(p[0] * a / 255);
    p[1] = static_cast<uint8_t>(p[1] * a / 255);
    p[2] = static_cast<uint8_t>(p[2] * a / 255);
  }
  const int32_t width = static_cast<int32_t>(image.width);
  const int32_t height = static_cast<int32_t>(image.height);
  png_image_free(&image);
  // The rows have no padding, so the row length equals the width.
  return std::make_shared<DrawBitmap>(pixels, 0, width, width, height, &free);
}

}  // namespace avcore
