/*
 * Turns a grid of normalised positions into pixel coordinates, then samples a plane of 4-float
 * pixels at them. gridSampleInterpolate takes the dense pairs that gridSampleComputeCoordinates
 * writes. Each coordinate goes through bounded before it becomes an integer, and fetch resolves
 * each corner on its own, so one bilinear sample can mix real pixels with padding.
 */
#include "ulmo/backend/cpu/compute/grid_sample_kernels.h"

#include <algorithm>
#include <cmath>

namespace Ulmo {

namespace grid_sample_detail {

// Far-away and NaN coordinates are brought just outside the plane before
// the integer conversion: every corner there is padding either way, and the
// conversion of a huge or NaN float is undefined.
inline float bounded(float v, int extent) {
  const float hi = static_cast<float>(extent) + 1.0f;
  // NaN fails the first comparison and becomes -2, so with border padding it reads column or row
  // 0. With extent 4 the result lies in [-2, 5].
  return v > -2.0f ? (v < hi ? v : hi) : -2.0f;
}

inline const float* fetch(const float* src,
                          int x,
                          int y,
                          int inH,
                          int inW,
                          bool zeroPadding) {
  static const float kZero[4] = {0, 0, 0, 0};
  if (x < 0 || x >= inW || y < 0 || y >= inH) {
    // An empty plane has no border pixel to clamp to (inW - 1 would be -1), so it reads as zero in
    // both modes.
    if (zeroPadding || inW <= 0 || inH <= 0)
      return kZero;
    x = std::min(std::max(x, 0), inW - 1);
    y = std::min(std::max(y, 0), inH - 1);
  }
  return src + 4 * (static_cast<long>(y) * inW + x);
}

}  // namespace grid_sample_detail

void gridSampleComputeCoordinates(float* dst,
                                  const float* grid,
                                  int inH,
                                  int inW,
                                  int outH,
                                  int outW,
                                  int gridStride,
                                  bool alignCorners) {
  for (int h = 0; h < outH; ++h) {
    const float* g = grid + static_cast<long>(h) * gridStride;
    for (int w = 0; w < outW; ++w, dst += 2) {
      const float gx = g[2 * w], gy = g[2 * w + 1];
      // For inW = 4, gx = -1 and 1 give 0 and 3 with alignCorners, -0.5 and 3.5 without.
      if (alignCorners) {
        dst[0] = (gx + 1.0f) * static_cast<float>(inW - 1) * 0.5f;
        dst[1] = (gy + 1.0f) * static_cast<float>(inH - 1) * 0.5f;
      } else {
        dst[0] = ((gx + 1.0f) * static_cast<float>(inW) - 1.0f) * 0.5f;
        dst[1] = ((gy + 1.0f) * static_cast<float>(inH) - 1.0f) * 0.5f;
      }
    }
  }
}

void gridSampleInterpolate(float* dst,
                           const float* src,
                           const float* coordinates,
                           int inH,
                           int inW,
                           int count,
                           bool nearest,
                           bool zeroPadding) {
  for (int i = 0; i < count; ++i, dst += 4) {
    const float x = grid_sample_detail::bounded(coordinates[2 * i], inW);
    const float y = grid_sample_detail::bounded(coordinates[2 * i + 1], inH);
    if (nearest) {
      // Adding 0.5 before floor sends halves upwards: 1.5 reads pixel 2, -0.5 pixel 0.
      const float* p = grid_sample_detail::fetch(
          src, static_cast<int>(std::floor(x + 0.5f)),
          static_cast<int>(std::floor(y + 0.5f)), inH, inW, zeroPadding);
      std::copy_n(p, 4, dst);
      continue;
    }
    const float fx0 = std::floor(x), fx1 = std::ceil(x);
    const float fy0 = std::floor(y), fy1 = std::ceil(y);
    // Weights of the left column and the top row: x = 1.25 gives 0.75 to column 1 and 0.25 to
    // column 2. At a whole x floor and ceil agree, so wx is 0 and b, the same pixel as a, takes
    // the full weight.
    const float wx = fx1 - x, wy = fy1 - y;
    const int x0 = static_cast<int>(fx0), x1 = static_cast<int>(fx1);
    const int y0 = static_cast<int>(fy0), y1 = static_cast<int>(fy1);
    const float* a =
        grid_sample_detail::fetch(src, x0, y0, inH, inW, zeroPadding);
    const float* b =
        grid_sample_detail::fetch(src, x1, y0, inH, inW, zeroPadding);
    const float* c =
        grid_sample_detail::fetch(src, x0, y1, inH, inW, zeroPadding);
    const float* d =
        grid_sample_detail::fetch(src, x1, y1, inH, inW, zeroPadding);
    for (int k = 0; k < 4; ++k) {
      const float top = a[k] * wx + b[k] * (1.0f - wx);
      const float bottom = c[k] * wx + d[k] * (1.0f - wx);
      dst[k] = top * wy + bottom * (1.0f - wy);
    }
  }
}

}  // namespace Ulmo
