// Pixel-format codes of raw video frames in the push pipeline and the plane
// layout of each. Names follow the order of the bytes in memory: kBGRA is
// B, G, R, A (the 'BGRA' pixel buffer), kRGBA is R, G, B, A; kNV12 has U
// before V in its chroma pairs, kNV21 V before U.
#ifndef CORE_IMAGE_FORMAT_H_
#define CORE_IMAGE_FORMAT_H_

#include <cstdint>

namespace avcore {

enum ImageFormat : int32_t {
  kImageFormatNone = -1,
  kImageFormatRGB24 = 0,
  kImageFormatBGR24 = 1,
  kImageFormatARGB = 2,
  kImageFormatBGRA = 3,
  kImageFormatRGBA = 4,
  kImageFormatI420 = 5,
  kImageFormatYV12 = 6,
  kImageFormatNV21 = 7,
  kImageFormatNV12 = 8,
  // I420 drawn as full range.
  kImageFormatJ420 = 9,
  // A second code for NV21.
  kImageFormatNV21Alt = 10,
  // Three full-size planes, drawn as full-range 4:4:4.
  kImageFormatJ444 = 11,
  kImageFormatI444 = 12,
  // A further four-byte packed format.
  kImageFormatPacked32 = 13,
  // Texture frames: the picture is a GL texture name, no planes.
  kImageFormatTexture2D = 14,
  kImageFormatTextureOES = 15,
};

// Plane layout of a format: a plane is (width / width_divisor) wide and
// (height / height_divisor) high, odd sizes rounded up.
struct ImageFormatPlanes {
  int32_t count;
  int32_t width_divisor[4];
  int32_t height_divisor[4];
};

// The layout of `format`, or null for texture formats and codes outside
// the table.
const ImageFormatPlanes* GetImageFormatPlanes(int32_t format);

// Rows of plane `plane` of `format` for a picture `height` rows high
// ((height + 1) / 2 for half-height chroma); 0 for a plane the format does
// not have or a negative height.
int32_t ImageFormatPlaneRows(int32_t format, int plane, int32_t height);

}  // namespace avcore

#endif  // CORE_IMAGE_FORMAT_H_
