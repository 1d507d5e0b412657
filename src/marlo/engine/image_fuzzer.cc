// libFuzzer target for the PNG and JPEG decoder: any bytes decode to an
// image of exactly width × height × bytes-per-pixel bytes within the size
// limit, or to nothing with a reason.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "marlo/engine/image.h"
#include "marlo/engine/image_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Keep the fuzzer's memory in bounds: a 1024 × 1024 limit still reaches
  // every path.
  static const bool limited = [] {
    marlo::SetImageMaxDimension(1024);
    return true;
  }();
  (void)limited;
  marlo::DecodedImage image;
  std::string error;
  if (!marlo::DecodeImage(data, size, &image, &error)) {
    if (error.empty() || !image.pixels.empty())
      abort();
    return 0;
  }
  const size_t bpp = image.pixel_format == marlo::kPixelFormatRGBA8888    ? 4
                     : image.pixel_format == marlo::kPixelFormatRGB888    ? 3
                     : image.pixel_format == marlo::kPixelFormatLuminance ? 1
                                                                          : 0;
  if (bpp == 0 || image.width < 1 || image.height < 1 || image.width > 1024 ||
      image.height > 1024 ||
      image.pixels.size() != size_t(image.width) * image.height * bpp) {
    abort();
  }
  return 0;
}
