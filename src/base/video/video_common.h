// Layout codes of in-memory pictures and their sizes.
#ifndef BASE_VIDEO_VIDEO_COMMON_H_
#define BASE_VIDEO_VIDEO_COMMON_H_

#include <cstddef>

namespace webrtc {

enum VideoType {
  kUnknown = 0,
  kI420 = 1,
  kIYUV = 2,
  kRGB24 = 3,
  kABGR = 4,
  kARGB = 5,
  kARGB4444 = 6,
  kRGB565 = 7,
  kARGB1555 = 8,
  kYUY2 = 9,
  kYV12 = 10,
  kUYVY = 11,
  kMJPEG = 12,
  kNV21 = 13,
  kNV12 = 14,
  kBGRA = 15,
  kRGBA = 16,
};

// Bytes of a width × height picture of the layout `type`; 0 for a layout
// with no fixed size (MJPEG), an unknown code, or a size that is not
// positive. 4:2:0 chroma is rounded up.
size_t VideoBufferSize(int type, int width, int height);

}  // namespace webrtc

#endif  // BASE_VIDEO_VIDEO_COMMON_H_
