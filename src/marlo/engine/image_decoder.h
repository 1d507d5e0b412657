// PNG and JPEG decoding for the platform image: always tightly packed 8-bit
// rows, RGBA (straight alpha) for images with any transparency, RGB for
// opaque colour and one grey byte for opaque grey images. Sizes are checked
// against the image size limit before anything large is allocated.
#ifndef MARLO_ENGINE_IMAGE_DECODER_H_
#define MARLO_ENGINE_IMAGE_DECODER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace marlo {

// The largest width or height an image may have: 8192, lowered to the GL's
// maximum texture size by the render device once it knows it.
inline constexpr int kMaxImageDimension = 8192;
int ImageMaxDimension();
// Sets the limit to min(`dimension`, kMaxImageDimension); values below 1
// restore kMaxImageDimension.
void SetImageMaxDimension(int dimension);

struct DecodedImage {
  int width = 0;
  int height = 0;
  uint8_t pixel_format = 0;  // kPixelFormatRGBA8888, RGB888 or Luminance
  bool straight_alpha = false;
  std::vector<uint8_t> pixels;  // width × height × bytes per pixel
};

// False with a reason in `error` when the bytes are not a PNG or JPEG this
// decoder takes whole: damaged, truncated, empty or over the size limit.
bool DecodeImage(const uint8_t* data,
                 size_t size,
                 DecodedImage* out,
                 std::string* error);

}  // namespace marlo

#endif  // MARLO_ENGINE_IMAGE_DECODER_H_
