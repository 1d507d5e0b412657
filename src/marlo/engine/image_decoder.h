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

// The largest width or height an image may have: 4096 (a 4096×4096 RGBA
// picture is 64 MiB once decoded), lowered to the GL's maximum texture size
// by the render device once it knows it.
inline constexpr int kMaxImageDimension = 4096;
// Picture files larger than this are refused before they are read.
inline constexpr long long kMaxImageFileBytes = 64ll << 20;
// A progressive JPEG of more scans is refused: each scan costs a pass over
// the whole picture. Ten times what an encoder's own progressive script
// writes.
inline constexpr int kMaxJpegScans = 100;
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

// What a picture file's header says.
struct ImageHeader {
  int width = 0;
  int height = 0;
  bool colour = false;  // false: stored as grey (PNG grey, one-channel JPEG)
};

// Why the file at `path` cannot be decoded as a picture, judged from its
// header alone: not a regular file (decided before it is opened, so that a
// FIFO or a device never blocks), empty or larger than kMaxImageFileBytes,
// neither PNG nor JPEG, or wider or taller than ImageMaxDimension(); "" when
// it may be decoded, with `header` filled when given. Reads a few hundred
// bytes at most (a JPEG's markers are skipped by their lengths).
std::string ImageFileProblem(const std::string& path,
                             ImageHeader* header = nullptr);

// The header check above, then the whole file read and decoded; false with
// the reason in `error`.
bool DecodeImageFile(const std::string& path,
                     DecodedImage* out,
                     std::string* error);

}  // namespace marlo

#endif  // MARLO_ENGINE_IMAGE_DECODER_H_
