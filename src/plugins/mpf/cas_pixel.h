// The sharpening formula for one pixel from its 3x3 neighbourhood, shared by
// the portable kernel and the vector kernels' leftover columns. Every step
// is single precision in the order written (no fused multiply-add: the
// library builds with -ffp-contract=off).
#ifndef PLUGINS_MPF_CAS_PIXEL_H_
#define PLUGINS_MPF_CAS_PIXEL_H_

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace mpf {
namespace internal {

inline float CasLobeDivisor(float strength) {
  return 16.0f - 11.99f * strength;
}

// a b c / d e f / g h i; k = CasLobeDivisor(strength).
inline uint8_t CasPixel(int a,
                        int b,
                        int c,
                        int d,
                        int e,
                        int f,
                        int g,
                        int h,
                        int i,
                        float k) {
  const int cross_min = std::min({b, d, e, f, h});
  const int full_min = std::min({cross_min, a, c, g, i});
  const int cross_max = std::max({b, d, e, f, h});
  const int full_max = std::max({cross_max, a, c, g, i});
  const int min_sum = cross_min + full_min;
  const int max_sum = cross_max + full_max;
  if (max_sum == 0)
    return 0;
  // Strengths above about 1.33 make k zero or negative and the divisor
  // below zero or not finite: the pixel keeps its value instead.
  if (!(k > 0.0f))
    return static_cast<uint8_t>(e);
  float amp = static_cast<float>(std::min(min_sum, 511 - max_sum)) /
              static_cast<float>(max_sum);
  amp = std::clamp(amp, 0.0f, 1.0f);
  const float w = -std::sqrt(amp) / k;
  const float product = static_cast<float>(b + d + f + h) * w;
  const float sum = static_cast<float>(e) + product;
  const float w4 = w * 4.0f;
  const float divisor = w4 + 1.0f;
  if (!(divisor > 0.0f))
    return static_cast<uint8_t>(e);
  const float v = sum / divisor;
  if (!std::isfinite(v))
    return static_cast<uint8_t>(e);
  return static_cast<uint8_t>(static_cast<int>(std::clamp(v, 0.0f, 255.0f)));
}

}  // namespace internal
}  // namespace mpf

#endif  // PLUGINS_MPF_CAS_PIXEL_H_
