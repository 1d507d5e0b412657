/*
 * Turns packed byte images upright and scales them. Rotation walks the destination in order and
 * fetches each pixel from its computed source position, while scaling hands the shared bilinear
 * template a byte-storing callback.
 */
#include "pose/frame_utils.h"

#include <cstring>
#include <vector>

#include "pose/air_tables.h"

int32_t rotate_frame(const uint8_t* src,
                     int32_t width,
                     int32_t height,
                     int32_t channels,
                     int32_t angle,
                     uint8_t* dst,
                     int32_t* outWidth,
                     int32_t* outHeight) {
  if (!src)
    return 257;
  if (width <= 0 || height <= 0)
    return 256;
  int32_t w = width;
  int32_t h = height;
  switch (angle) {
    case 0:
    case 180:
      break;
    case 90:
    case 270:
      w = height;
      h = width;
      break;
    default:
      return 0;
  }
  if (outWidth)
    *outWidth = w;
  if (outHeight)
    *outHeight = h;
  // The sizes are already set here, so a null destination works as a size query.
  if (channels <= 0 || !dst)
    return 0;
  const size_t c = static_cast<size_t>(channels);
  const size_t sw = static_cast<size_t>(width);
  const size_t sh = static_cast<size_t>(height);
  // Source and destination must not overlap, in this copy or in the loop below, which would read
  // pixels it had already overwritten.
  if (angle == 0) {
    std::memcpy(dst, src, sw * sh * c);
    return 0;
  }
  for (size_t y = 0; y < static_cast<size_t>(h); ++y) {
    uint8_t* out = dst + y * static_cast<size_t>(w) * c;
    for (size_t x = 0; x < static_cast<size_t>(w); ++x, out += c) {
      size_t sx, sy;
      // For a 3 x 2 source at 90, output (0, 0) reads source (0, 1), the bottom-left pixel; at 270
      // it reads (2, 0), the top-right.
      if (angle == 90) {
        sx = y;
        sy = sh - 1 - x;
      } else if (angle == 180) {
        sx = sw - 1 - x;
        sy = sh - 1 - y;
      } else {
        sx = sw - 1 - y;
        sy = x;
      }
      std::memcpy(out, src + (sy * sw + sx) * c, c);
    }
  }
  return 0;
}

void resize_bilinear(const uint8_t* src,
                     uint8_t* dst,
                     int32_t srcWidth,
                     int32_t srcHeight,
                     int32_t dstWidth,
                     int32_t dstHeight,
                     int32_t channels,
                     int32_t reverseChannels) {
  // Widening the pair 10, 13 to three samples gives 11.5 in the middle, stored as 11.
  air_internal::ResizeBilinear(
      src, dst, srcWidth, srcHeight, dstWidth, dstHeight, channels,
      reverseChannels != 0, [](uint8_t* out, float value) {
        *out = static_cast<uint8_t>(static_cast<int>(value));
      });
}
