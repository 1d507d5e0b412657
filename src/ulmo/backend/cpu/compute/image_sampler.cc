#include "ulmo/backend/cpu/compute/image_sampler.h"

#include "ulmo/core/ulmo_log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace Ulmo {
namespace CV {
namespace {

constexpr uint32_t kSamplerFormats = 0x381F;

// Limits to [0, extent - 1] (NaN to 0) and rounds half away from zero. The
// final min keeps a huge extent, whose last index a float cannot hold
// exactly, inside.
inline size_t ClampRound(float v, size_t extent) {
  if (!(v > 0.0f))
    v = 0.0f;
  const float hi = static_cast<float>(extent - 1);
  if (v > hi)
    v = hi;
  return std::min(static_cast<size_t>(std::roundf(v)), extent - 1);
}

inline float Clamp(float v, size_t extent) {
  if (!(v > 0.0f))
    return 0.0f;
  const float hi = static_cast<float>(extent - 1);
  return v > hi ? hi : v;
}

template <int B>
void SampleCopy(const uint8_t* src,
                uint8_t* dst,
                const float* pt,
                size_t index,
                size_t count,
                size_t,
                size_t iw,
                size_t ih,
                size_t stride) {
  if (stride == 0)
    stride = iw * B;
  const size_t x = ClampRound(pt[0], iw);
  const size_t y = ClampRound(pt[1], ih);
  const uint8_t* row = src + y * stride;
  dst += index * B;
  // The caller copies only inside the row; past its end the last pixel
  // repeats, as clamping would give.
  const size_t inside = std::min(count, iw - x);
  std::memcpy(dst, row + x * B, inside * B);
  for (size_t k = inside; k < count; ++k)
    std::memcpy(dst + k * B, row + (iw - 1) * B, B);
}

template <int B>
void SampleNearest(const uint8_t* src,
                   uint8_t* dst,
                   const float* pt,
                   size_t index,
                   size_t count,
                   size_t,
                   size_t iw,
                   size_t ih,
                   size_t stride) {
  if (stride == 0)
    stride = iw * B;
  dst += index * B;
  for (size_t k = 0; k < count; ++k) {
    const float fk = static_cast<float>(k);
    const size_t x = ClampRound(pt[0] + fk * pt[2], iw);
    const size_t y = ClampRound(pt[1] + fk * pt[3], ih);
    const uint8_t* p = src + y * stride + x * B;
    for (int c = 0; c < B; ++c)
      dst[k * B + c] = p[c];
  }
}

template <int B>
void SampleBilinear(const uint8_t* src,
                    uint8_t* dst,
                    const float* pt,
                    size_t index,
                    size_t count,
                    size_t,
                    size_t iw,
                    size_t ih,
                    size_t stride) {
  if (stride == 0)
    stride = iw * B;
  dst += index * B;
  for (size_t k = 0; k < count; ++k) {
    const float fk = static_cast<float>(k);
    const float x = Clamp(pt[0] + fk * pt[2], iw);
    const float y = Clamp(pt[1] + fk * pt[3], ih);
    const float tx = std::truncf(x), ty = std::truncf(y);
    const size_t x0 = static_cast<size_t>(tx);
    const size_t y0 = static_cast<size_t>(ty);
    const size_t x1 = std::min(static_cast<size_t>(std::ceil(x)), iw - 1);
    const size_t y1 = std::min(static_cast<size_t>(std::ceil(y)), ih - 1);
    const float fx = x - tx, fy = y - ty;
    const uint8_t* r0 = src + y0 * stride;
    const uint8_t* r1 = src + y1 * stride;
    for (int c = 0; c < B; ++c) {
      float v = r1[x1 * B + c] * fx * fy + r1[x0 * B + c] * (1 - fx) * fy +
                r0[x1 * B + c] * fx * (1 - fy) +
                r0[x0 * B + c] * (1 - fx) * (1 - fy);
      v = std::min(std::max(v, 0.0f), 255.0f);
      dst[k * B + c] = static_cast<uint8_t>(v);
    }
  }
}

// Geometry of a YUV 4:2:0 source: a luma plane of `lumaStride` byte rows,
// then the chroma plane(s) at half resolution (rounded up).
struct YuvPlanes {
  size_t lumaStride;
  size_t chromaWidth;   // pairs (NV) or bytes (I420) per row
  size_t chromaHeight;  // rows
  size_t chromaStride;  // bytes per chroma row
  const uint8_t* chroma;
  const uint8_t* chromaV;  // I420: the third plane
};

YuvPlanes Planes(const uint8_t* src,
                 size_t iw,
                 size_t ih,
                 size_t stride,
                 bool planar) {
  YuvPlanes p;
  p.lumaStride = stride ? stride : iw;
  p.chromaWidth = (iw + 1) / 2;
  p.chromaHeight = (ih + 1) / 2;
  p.chroma = src + p.lumaStride * ih;
  if (planar) {
    p.chromaStride = (p.lumaStride + 1) / 2;
    p.chromaV = p.chroma + p.chromaStride * p.chromaHeight;
  } else {
    // A pair per two luma columns: the luma stride rounded up to even.
    p.chromaStride = (p.lumaStride + 1) & ~size_t{1};
    p.chromaV = nullptr;
  }
  return p;
}

// Pairs that cover destination pixels [index, index + count).
inline size_t PairCount(size_t index, size_t count) {
  return (index + count + 1) / 2 - index / 2;
}

void SwapPairs(uint8_t* pairs, size_t n) {
  for (size_t i = 0; i < n; ++i)
    std::swap(pairs[2 * i], pairs[2 * i + 1]);
}

template <int Format>
void SampleYuvCopy(const uint8_t* src,
                   uint8_t* dst,
                   const float* pt,
                   size_t index,
                   size_t count,
                   size_t capacity,
                   size_t iw,
                   size_t ih,
                   size_t stride) {
  const YuvPlanes p = Planes(src, iw, ih, stride, Format == 13);
  const size_t x = ClampRound(pt[0], iw);
  const size_t y = ClampRound(pt[1], ih);
  SampleCopy<1>(src, dst, pt, index, count, 0, iw, ih, p.lumaStride);
  uint8_t* pairs = dst + capacity + (index & ~size_t{1});
  const size_t n = PairCount(index, count);
  const size_t cy = y / 2;
  for (size_t i = 0; i < n; ++i) {
    const size_t cx = std::min(x / 2 + i, p.chromaWidth - 1);
    if (Format == 13) {
      pairs[2 * i] = p.chromaV[cy * p.chromaStride + cx];
      pairs[2 * i + 1] = p.chroma[cy * p.chromaStride + cx];
    } else {
      std::memcpy(pairs + 2 * i, p.chroma + cy * p.chromaStride + cx * 2, 2);
    }
  }
  if (Format == 12)
    SwapPairs(pairs, n);
}

template <int Format>
void SampleYuvNearest(const uint8_t* src,
                      uint8_t* dst,
                      const float* pt,
                      size_t index,
                      size_t count,
                      size_t capacity,
                      size_t iw,
                      size_t ih,
                      size_t stride) {
  const YuvPlanes p = Planes(src, iw, ih, stride, Format == 13);
  SampleNearest<1>(src, dst, pt, index, count, 0, iw, ih, p.lumaStride);
  uint8_t* pairs = dst + capacity + (index & ~size_t{1});
  const size_t n = PairCount(index, count);
  // The chroma sample of a luma position: -0.01 sends odd columns to the
  // pair on their left.
  const float cx = (pt[0] - 0.01f) * 0.5f;
  const float cy = (pt[1] - 0.01f) * 0.5f;
  if (Format == 13) {
    for (size_t i = 0; i < n; ++i) {
      const float fi = static_cast<float>(i);
      const size_t x = ClampRound(cx + fi * pt[2], p.chromaWidth);
      const size_t y = ClampRound(cy + fi * pt[3], p.chromaHeight);
      pairs[2 * i] = p.chromaV[y * p.chromaStride + x];
      pairs[2 * i + 1] = p.chroma[y * p.chromaStride + x];
    }
    return;
  }
  const float chromaPoint[4] = {cx, cy, pt[2], pt[3]};
  SampleNearest<2>(p.chroma, pairs, chromaPoint, 0, n, 0, p.chromaWidth,
                   p.chromaHeight, p.chromaStride);
  if (Format == 12)
    SwapPairs(pairs, n);
}

}  // namespace

Sampler chooseSampler(int format, int filter, bool direct) {
  const bool known =
      format >= 0 && format <= 13 && ((kSamplerFormats >> format) & 1u) != 0;
  if (!known) {
    UlmoPrint("Don't support sampler for format:%d, type:%d", format, filter);
    return nullptr;
  }
  switch (format) {
    case 0:
    case 4:
      return direct        ? SampleCopy<4>
             : filter == 1 ? SampleBilinear<4>
                           : SampleNearest<4>;
    case 1:
    case 2:
      return direct        ? SampleCopy<3>
             : filter == 1 ? SampleBilinear<3>
                           : SampleNearest<3>;
    case 3:
      return direct        ? SampleCopy<1>
             : filter == 1 ? SampleBilinear<1>
                           : SampleNearest<1>;
    case 11:
      return direct ? SampleYuvCopy<11> : SampleYuvNearest<11>;
    case 12:
      return direct ? SampleYuvCopy<12> : SampleYuvNearest<12>;
    default:
      return direct ? SampleYuvCopy<13> : SampleYuvNearest<13>;
  }
}

int64_t imageBytes(int format, int w, int h, int stride) {
  if (w <= 0 || h <= 0 || stride < 0)
    return -1;
  static const int kBpp[5] = {4, 3, 3, 1, 4};
  if (format >= 0 && format <= 4) {
    const int64_t rowBytes = int64_t{w} * kBpp[format];
    const int64_t s = stride ? stride : rowBytes;
    return s * (h - 1) + rowBytes;
  }
  if (format < 11 || format > 13)
    return -1;
  const int64_t luma = stride ? stride : w;
  const int64_t chromaRows = (int64_t{h} + 1) / 2;
  if (format == 13)
    return luma * h + 2 * ((luma + 1) / 2) * chromaRows;
  return luma * h + ((luma + 1) & ~int64_t{1}) * chromaRows;
}

}  // namespace CV
}  // namespace Ulmo
