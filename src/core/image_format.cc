/*
 * Maps format codes to shared constant plane layouts, which callers must not free, and derives a
 * plane's row count from them.
 */
#include "core/image_format.h"

namespace avcore {
namespace {

constexpr ImageFormatPlanes kThreeFull = {3, {1, 1, 1, 0}, {1, 1, 1, 0}};
constexpr ImageFormatPlanes kPlanar420 = {3, {1, 2, 2, 0}, {1, 2, 2, 0}};
// Chroma pairs take two bytes for every two pixels, so the second plane keeps the full width and
// halves only its rows.
constexpr ImageFormatPlanes kSemiPlanar420 = {2, {1, 1, 0, 0}, {1, 2, 0, 0}};
// Four-byte pixels: each stride entry counts one channel of the row.
constexpr ImageFormatPlanes kPacked32 = {4, {1, 1, 1, 1}, {1, 1, 1, 1}};

}  // namespace

const ImageFormatPlanes* GetImageFormatPlanes(int32_t format) {
  switch (format) {
    case kImageFormatRGB24:
    case kImageFormatBGR24:
    case kImageFormatJ444:
    case kImageFormatI444:
      return &kThreeFull;
    case kImageFormatI420:
    case kImageFormatYV12:
    case kImageFormatJ420:
      return &kPlanar420;
    case kImageFormatNV21:
    case kImageFormatNV12:
    case kImageFormatNV21Alt:
      return &kSemiPlanar420;
    case kImageFormatARGB:
    case kImageFormatBGRA:
    case kImageFormatRGBA:
    case kImageFormatPacked32:
      return &kPacked32;
    default:
      return nullptr;
  }
}

int32_t ImageFormatPlaneRows(int32_t format, int plane, int32_t height) {
  const ImageFormatPlanes* planes = GetImageFormatPlanes(format);
  // Divisors past the plane count are 0, so this check also prevents a division by zero.
  if (!planes || plane < 0 || plane >= planes->count || height < 0)
    return 0;
  // Height 5 with divisor 2 gives (5 + 1) / 2 = 3; the 64-bit sum cannot overflow.
  const int32_t divisor = planes->height_divisor[plane];
  // Rounded up: converters write (height + 1) / 2 chroma rows for odd
  // heights.
  return static_cast<int32_t>((int64_t{height} + divisor - 1) / divisor);
}

}  // namespace avcore
