/*
 * Computes a picture's byte count from its layout code and dimensions, with rows packed tightly:
 * no stride or alignment padding is counted.
 */
#include "base/video/video_common.h"

#include <cstdint>

namespace webrtc {

size_t VideoBufferSize(int type, int width, int height) {
  if (width <= 0 || height <= 0)
    return 0;
  // 64-bit so that large sizes cannot overflow.
  const int64_t w = width;
  const int64_t h = height;
  switch (type) {
    case kI420:
    case kIYUV:
    case kYV12:
    case kNV21:
    case kNV12:
      // U and V together take one even-width row per two luma rows, whether planar or interleaved:
      // 5 × 3 gives 15 + 2 × 6 = 27.
      return static_cast<size_t>(w * h +
                                 ((h + 1) >> 1) * ((w + 1) & ~int64_t{1}));
    case kRGB24:
      return static_cast<size_t>(w * h * 3);
    case kABGR:
    case kARGB:
    case kBGRA:
    case kRGBA:
      return static_cast<size_t>(w * h * 4);
    case kARGB4444:
    case kRGB565:
    case kARGB1555:
    case kYUY2:
    case kUYVY:
      return static_cast<size_t>(w * h * 2);
    case kMJPEG:
    default:
      return 0;
  }
}

}  // namespace webrtc
