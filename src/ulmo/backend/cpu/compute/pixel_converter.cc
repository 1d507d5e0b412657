#include "ulmo/backend/cpu/compute/pixel_converter.h"

#include <algorithm>
#include <cstring>

namespace Ulmo {
namespace CV {
namespace {

template <int B>
void Copy(const uint8_t* s, uint8_t* d, size_t count) {
  std::memcpy(d, s, count * B);
}

void Swap02(const uint8_t* s, uint8_t* d, size_t count) {
  for (size_t j = 0; j < count; ++j) {
    const uint8_t* p = s + 4 * j;
    uint8_t* o = d + 4 * j;
    const uint8_t p0 = p[0], p1 = p[1], p2 = p[2], p3 = p[3];
    o[0] = p2;
    o[1] = p1;
    o[2] = p0;
    o[3] = p3;
  }
}

// Source bytes per pixel SB; R, G, B at source offsets r, g, b.
template <int SB, int R, int G, int B>
void ToThree(const uint8_t* s, uint8_t* d, size_t count) {
  for (size_t j = 0; j < count; ++j) {
    const uint8_t* p = s + SB * j;
    const uint8_t r = p[R], g = p[G], b = p[B];
    d[3 * j] = r;
    d[3 * j + 1] = g;
    d[3 * j + 2] = b;
  }
}

inline uint8_t Gray(int r, int g, int b) {
  return static_cast<uint8_t>((19 * r + 38 * g + 7 * b) >> 6);
}

template <int SB, int R, int G, int B>
void ToGray(const uint8_t* s, uint8_t* d, size_t count) {
  for (size_t j = 0; j < count; ++j) {
    const uint8_t* p = s + SB * j;
    d[j] = Gray(p[R], p[G], p[B]);
  }
}

template <int DB>
void FromGray(const uint8_t* s, uint8_t* d, size_t count) {
  for (size_t j = 0; j < count; ++j) {
    const uint8_t g = s[j];
    d[DB * j] = g;
    d[DB * j + 1] = g;
    d[DB * j + 2] = g;
    if (DB == 4)
      d[DB * j + 3] = 255;
  }
}

inline uint8_t Clamp255(int v) {
  return static_cast<uint8_t>(std::min(std::max(v, 0), 255));
}

// Destination bytes per pixel DB; red first unless Bgr.
template <int DB, bool Bgr>
void FromYuv(const uint8_t* s, uint8_t* d, size_t count) {
  const uint8_t* chroma = s + count;
  for (size_t j = 0; j < count; ++j) {
    const int y = s[j];
    const int v = chroma[2 * (j / 2)];
    const int u = chroma[2 * (j / 2) + 1];
    // Arithmetic shifts of negative sums round down, then clamp to 0.
    const uint8_t r = Clamp255((64 * y + 73 * v - 9344) >> 6);
    const uint8_t g = Clamp255((64 * y - 37 * v - 25 * u + 7936) >> 6);
    const uint8_t b = Clamp255((64 * y + 130 * u - 16640) >> 6);
    uint8_t* o = d + DB * j;
    o[0] = Bgr ? b : r;
    o[1] = g;
    o[2] = Bgr ? r : b;
    if (DB == 4)
      o[3] = 255;
  }
}

void YuvToGray(const uint8_t* s, uint8_t* d, size_t count) {
  std::memcpy(d, s, count);
}

bool IsYuvSource(int format) {
  return format >= 11 && format <= 13;
}

}  // namespace

PixelConverter selectPixelConverter(int sourceFormat, int destFormat) {
  if (IsYuvSource(sourceFormat)) {
    switch (destFormat) {
      case 0:
        return FromYuv<4, false>;
      case 1:
        return FromYuv<3, false>;
      case 2:
        return FromYuv<3, true>;
      case 3:
        return YuvToGray;
      case 4:
        return FromYuv<4, true>;
      default:
        return nullptr;
    }
  }
  if (sourceFormat < 0 || sourceFormat > 4 || destFormat < 0 || destFormat > 4)
    return nullptr;
  switch (sourceFormat * 16 + destFormat) {
    case 0x00:
    case 0x44:
      return Copy<4>;
    case 0x11:
    case 0x22:
      return Copy<3>;
    case 0x33:
      return Copy<1>;
    case 0x04:
    case 0x40:
      return Swap02;
    case 0x01:
      return ToThree<4, 0, 1, 2>;
    case 0x42:
      return ToThree<4, 0, 1, 2>;
    case 0x02:
      return ToThree<4, 2, 1, 0>;
    case 0x41:
      return ToThree<4, 2, 1, 0>;
    case 0x12:
    case 0x21:
      return ToThree<3, 2, 1, 0>;
    case 0x03:
      return ToGray<4, 0, 1, 2>;
    case 0x13:
      return ToGray<3, 0, 1, 2>;
    case 0x43:
      return ToGray<4, 2, 1, 0>;
    case 0x23:
      return ToGray<3, 2, 1, 0>;
    case 0x30:
    case 0x34:
      return FromGray<4>;
    case 0x31:
    case 0x32:
      return FromGray<3>;
    default:
      return nullptr;
  }
}

}  // namespace CV
}  // namespace Ulmo
