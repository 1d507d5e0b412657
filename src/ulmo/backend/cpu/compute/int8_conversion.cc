#include "ulmo/backend/cpu/compute/int8_conversion.h"

#include <algorithm>
#include <cmath>

namespace Ulmo {

int32_t saturatingFloatToInt32(float v) {
  if (std::isnan(v))
    return 0;
  if (v >= 2147483648.0f)
    return INT32_MAX;
  if (v < -2147483648.0f)
    return INT32_MIN;
  return static_cast<int32_t>(v);
}

void floatToInt8(const float* src,
                 int8_t* dst,
                 size_t sizeQuad,
                 const float* scale,
                 ptrdiff_t minValue,
                 ptrdiff_t maxValue,
                 ptrdiff_t zeroPoint) {
  for (size_t q = 0; q < sizeQuad; ++q) {
    for (int j = 0; j < 4; ++j) {
      const int64_t rounded =
          saturatingFloatToInt32(std::round(src[4 * q + j] * scale[j]));
      int64_t v = rounded + zeroPoint;
      v = std::min<int64_t>(v, maxValue);
      v = std::max<int64_t>(v, minValue);
      dst[4 * q + j] = static_cast<int8_t>(v);
    }
  }
}

void int8ToFloat(float* dst,
                 const int8_t* src,
                 const float* scale,
                 size_t sizeQuad,
                 ptrdiff_t zeroPoint) {
  for (size_t q = 0; q < sizeQuad; ++q) {
    for (int j = 0; j < 4; ++j) {
      dst[4 * q + j] =
          static_cast<float>(src[4 * q + j] - zeroPoint) * scale[j];
    }
  }
}

}  // namespace Ulmo
