// Corner-aligned and half-pixel coordinate tables shared by every bilinear
// routine of the segmentation runtime: one entry per destination column (or
// row) naming the source sample, the step to its neighbour and the
// neighbour's weight.
//
// A 1-pixel source has no neighbour: its entries read index 0 with a step of
// 0, so the interpolation never leaves the source. A 1-pixel destination
// reads index 0 with weight 0 (the corner-aligned ratio would divide by 0).
#ifndef POSE_AIR_TABLES_H_
#define POSE_AIR_TABLES_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace air_internal {

struct AxisEntry {
  int index = 0;  // source sample
  int step = 0;   // 1, or 0 when the source is 1 sample long
  float weight = 0.0f;
};

inline AxisEntry LastEntry(int src) {
  if (src < 2)
    return AxisEntry{0, 0, 0.0f};
  return AxisEntry{src - 2, 1, 1.0f};
}

// Entry i of a corner-aligned table from `src` samples to `dst`; `ratio`
// is (src - 1) / (dst - 1) in float, computed once by the caller.
inline AxisEntry CornerEntry(int i, int src, int dst, float ratio) {
  if (src < 2 || i == 0)
    return AxisEntry{0, 0, 0.0f};
  if (i == dst - 1)
    return LastEntry(src);
  const float f = static_cast<float>(i) * ratio;
  const int index = static_cast<int>(std::floor(f));
  // Rounding of the ratio may land a middle entry on the last sample; it is
  // then the last pair with full weight, never a read past the source.
  if (index >= src - 1)
    return LastEntry(src);
  return AxisEntry{index, 1, f - static_cast<float>(index)};
}

inline float CornerRatio(int src, int dst) {
  return dst > 1 ? static_cast<float>(src - 1) / static_cast<float>(dst - 1)
                 : 0.0f;
}

// Entry i of a half-pixel table.
inline AxisEntry HalfPixelEntry(int i, int src, int dst) {
  if (src < 2)
    return AxisEntry{0, 0, 0.0f};
  const float f = (static_cast<float>(i) + 0.5f) *
                      (static_cast<float>(src) / static_cast<float>(dst)) -
                  0.5f;
  if (f < 0.0f)
    return AxisEntry{0, 1, 0.0f};
  if (f >= static_cast<float>(src - 1))
    return LastEntry(src);
  const int index = static_cast<int>(f);
  return AxisEntry{index, 1, f - static_cast<float>(index)};
}

// Corner-aligned bilinear resampling of interleaved bytes; each output
// sample is handed to store(destination, value), which converts it.
// Channels come out in reverse order when `reverse` is set.
template <typename T, typename Store>
void ResizeBilinear(const uint8_t* src,
                    T* dst,
                    int srcWidth,
                    int srcHeight,
                    int dstWidth,
                    int dstHeight,
                    int channels,
                    bool reverse,
                    Store store) {
  if (!src || !dst || srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 ||
      dstHeight <= 0 || channels <= 0)
    return;
  std::vector<AxisEntry> xs(static_cast<size_t>(dstWidth));
  std::vector<AxisEntry> ys(static_cast<size_t>(dstHeight));
  const float rx = CornerRatio(srcWidth, dstWidth);
  for (int i = 0; i < dstWidth; ++i)
    xs[i] = CornerEntry(i, srcWidth, dstWidth, rx);
  const float ry = CornerRatio(srcHeight, dstHeight);
  for (int j = 0; j < dstHeight; ++j)
    ys[j] = CornerEntry(j, srcHeight, dstHeight, ry);
  const size_t c = static_cast<size_t>(channels);
  const size_t row = static_cast<size_t>(srcWidth) * c;
  for (int y = 0; y < dstHeight; ++y) {
    const AxisEntry& ey = ys[y];
    T* out = dst + static_cast<size_t>(y) * dstWidth * c;
    for (int x = 0; x < dstWidth; ++x, out += c) {
      const AxisEntry& ex = xs[x];
      const uint8_t* p = src + static_cast<size_t>(ey.index) * row +
                         static_cast<size_t>(ex.index) * c;
      const uint8_t* q = p + ey.step * row;
      const size_t dx = ex.step * c;
      for (size_t ch = 0; ch < c; ++ch) {
        const float top = p[ch] + (p[dx + ch] - p[ch]) * ex.weight;
        const float bottom = q[ch] + (q[dx + ch] - q[ch]) * ex.weight;
        store(out + (reverse ? c - 1 - ch : ch),
              top + (bottom - top) * ey.weight);
      }
    }
  }
}

}  // namespace air_internal

#endif  // POSE_AIR_TABLES_H_
