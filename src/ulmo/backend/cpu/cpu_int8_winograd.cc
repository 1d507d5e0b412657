#include "ulmo/backend/cpu/cpu_int8_winograd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ulmo/backend/cpu/compute/int8_kernels.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace cpu_int8_winograd_detail {

// Wrapping 8-bit arithmetic, as the packed SIMD forms compute it.
inline void sourceTransformPoints(const int8_t* m0,
                                  const int8_t* m1,
                                  const int8_t* m2,
                                  const int8_t* m3,
                                  int8_t* out,
                                  size_t unitStride) {
  out[0] = static_cast<int8_t>(*m0 - *m2);
  out[unitStride] = static_cast<int8_t>(*m1 + *m2);
  out[2 * unitStride] = static_cast<int8_t>(*m2 - *m1);
  out[3 * unitStride] = static_cast<int8_t>(*m3 - *m1);
}

template <int kLanes>
void sourceTransformLanes(const int8_t* src,
                          int8_t* dst,
                          size_t srcStep,
                          size_t dstUnitStride,
                          size_t dstStep,
                          size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const int8_t* s = src + i * srcStep;
    int8_t* d = dst + i * dstStep;
    for (int l = 0; l < kLanes; ++l) {
      sourceTransformPoints(s + l, s + kLanes + l, s + 2 * kLanes + l,
                            s + 3 * kLanes + l, d + l, dstUnitStride);
    }
  }
}

// Lanes regrouped from kFrom-lane source items to kTo-lane destination
// items; `count` source items.
template <int kFrom, int kTo>
void sourceTransformRegroup(const int8_t* src,
                            int8_t* dst,
                            size_t srcStep,
                            size_t dstUnitStride,
                            size_t dstStep,
                            size_t count) {
  for (size_t i = 0; i < count * kFrom; ++i) {
    const int8_t* s = src + (i / kFrom) * srcStep + i % kFrom;
    sourceTransformPoints(s, s + kFrom, s + 2 * kFrom, s + 3 * kFrom,
                          dst + (i / kTo) * dstStep + i % kTo, dstUnitStride);
  }
}

void destTransformUnit2(const float* src,
                        float* dst,
                        size_t srcUnitStride,
                        size_t srcStep,
                        size_t dstUnitStride,
                        size_t dstStep,
                        size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const float* m = src + i * srcStep;
    float* d = dst + i * dstStep;
    for (int l = 0; l < 4; ++l) {
      const float m0 = m[l], m1 = m[srcUnitStride + l],
                  m2 = m[2 * srcUnitStride + l], m3 = m[3 * srcUnitStride + l];
      d[l] = m0 + (m1 + m2) * 0.5f;
      d[dstUnitStride + l] = (m1 - m2) * 0.5f + m3;
    }
  }
}

void destTransformUnit3(const float* src,
                        float* dst,
                        size_t srcUnitStride,
                        size_t srcStep,
                        size_t dstUnitStride,
                        size_t dstStep,
                        size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const float* m = src + i * srcStep;
    float* d = dst + i * dstStep;
    for (int l = 0; l < 4; ++l) {
      const float m0 = m[l], m1 = m[srcUnitStride + l],
                  m2 = m[2 * srcUnitStride + l], m3 = m[3 * srcUnitStride + l];
      d[l] = (m1 + m2) * 0.5f + m0;
      d[dstUnitStride + l] = (m1 - m2) * 0.5f;
      d[2 * dstUnitStride + l] = (m1 + m2) * 0.5f + m3;
    }
  }
}

bool storeTaps(const int (&v)[4], int8_t* dst, size_t dstStride) {
  bool overflow = false;
  for (int k = 0; k < 4; ++k) {
    dst[k * dstStride] = static_cast<int8_t>(v[k]);
    overflow = overflow || v[k] < -128 || v[k] > 127;
  }
  return overflow;
}

bool weightTransform3(const int8_t* src,
                      int8_t* dst,
                      size_t srcStride,
                      size_t dstStride) {
  const int g0 = src[0], g1 = src[srcStride], g2 = src[2 * srcStride];
  const int v[4] = {g0, g0 + g1 + g2, g0 - g1 + g2, g2};
  return storeTaps(v, dst, dstStride);
}

bool weightTransform2(const int8_t* src,
                      int8_t* dst,
                      size_t srcStride,
                      size_t dstStride) {
  const int g0 = src[0], g1 = src[srcStride];
  const int v[4] = {g0, g0 + g1, g0 - g1, g1};
  return storeTaps(v, dst, dstStride);
}

}  // namespace cpu_int8_winograd_detail

namespace ciw = cpu_int8_winograd_detail;

Int8SourceTransformFn chooseInt8SourceTransform(int alpha,
                                                int sourcePack,
                                                int destinationPack) {
  if (alpha != 4)
    return nullptr;
  if (sourcePack == 4 && destinationPack == 16)
    return ciw::sourceTransformRegroup<4, 16>;
  if (sourcePack == 16 && destinationPack == 4)
    return ciw::sourceTransformRegroup<16, 4>;
  if (sourcePack == 4 && destinationPack == 4)
    return ciw::sourceTransformLanes<4>;
  if (sourcePack == 16 && destinationPack == 16)
    return ciw::sourceTransformLanes<16>;
  return nullptr;
}

WinogradDestTransformFn chooseWinogradDestTransform(int alpha, int unit) {
  if (alpha != 4)
    return nullptr;
  if (unit == 2)
    return ciw::destTransformUnit2;
  if (unit == 3)
    return ciw::destTransformUnit3;
  return nullptr;
}

Int8WeightTransformFn chooseInt8WeightTransform(int alpha, int kernel) {
  if (alpha != 4)
    return nullptr;
  if (kernel == 3)
    return ciw::weightTransform3;
  if (kernel == 2)
    return ciw::weightTransform2;
  return nullptr;
}

void WinogradInt8Attr::init(int unitY,
                            int unitX,
                            const ConvolutionParams* common) {
  valid_ = true;
  common_ = common;
  alpha_y_ = unitY + (common ? common->kernelY() : 1) - 1;
  alpha_x_ = unitX + (common ? common->kernelX() : 1) - 1;
}

std::shared_ptr<Tensor> WinogradInt8Attr::allocTransformWeight() const {
  const int oc = common_ ? common_->outputCount() : 0;
  const int ic = common_ ? common_->inputCount() : 0;
  return std::shared_ptr<Tensor>(Tensor::create(
      {alpha_y_, alpha_x_, (std::max(oc, 0) + kInt8Unit - 1) / kInt8Unit,
       (std::max(ic, 0) + kInt8SrcUnit - 1) / kInt8SrcUnit, kInt8Unit,
       kInt8SrcUnit},
      kInt8, Tensor::CAFFE));
}

bool WinogradInt8Attr::transformWeight(const Tensor* weights,
                                       Tensor* destination) {
  const int ky = common_ ? common_->kernelY() : 1;
  const int kx = common_ ? common_->kernelX() : 1;
  const int oc = common_ ? common_->outputCount() : 0;
  const int ic = common_ ? common_->inputCount() : 0;
  const Int8WeightTransformFn fy = chooseInt8WeightTransform(alpha_y_, ky);
  const Int8WeightTransformFn fx = chooseInt8WeightTransform(alpha_x_, kx);
  if ((!fx && kx != 1) || (!fy && ky != 1) ||
      weights->elementSize() < int64_t{oc} * ic * ky * kx) {
    valid_ = false;
    return false;
  }
  const int rows = ky == 1 ? 1 : alpha_y_;
  std::vector<int8_t> columns(static_cast<size_t>(alpha_y_) * kx);
  std::vector<int8_t> sink(static_cast<size_t>(alpha_x_) + 1);
  size_t stride[4] = {0, 0, 0, 0};
  if (destination) {
    std::memset(destination->buffer(), 0,
                static_cast<size_t>(destination->size()));
    for (int i = 0; i < 4; ++i)
      stride[i] = static_cast<size_t>(destination->stride(i));
  }
  bool overflow = false;
  const int8_t* w = weights->host<int8_t>();
  for (int o = 0; o < oc; ++o) {
    for (int i = 0; i < ic; ++i) {
      const int8_t* kernel = w + (int64_t{o} * ic + i) * ky * kx;
      for (int c = 0; c < kx; ++c) {
        if (ky == 1)
          columns[c] = kernel[c];
        else
          overflow |= fy(kernel + c, columns.data() + c, kx, kx);
      }
      for (int r = 0; r < rows; ++r) {
        int8_t* out =
            destination ? destination->host<int8_t>() + r * stride[0] +
                              (o / kInt8Unit) * stride[2] +
                              (i / kInt8SrcUnit) * stride[3] +
                              (o % kInt8Unit) * kInt8SrcUnit + i % kInt8SrcUnit
                        : sink.data();
        const int8_t* row = columns.data() + r * kx;
        if (kx == 1)
          *out = row[0];
        else
          overflow |= fx(row, out, 1, destination ? stride[1] : 0);
      }
    }
  }
  return !overflow;
}

bool WinogradInt8Attr::weightOverflows(const Tensor* weights,
                                       int unitY,
                                       int unitX,
                                       const ConvolutionParams* common) {
  WinogradInt8Attr attr;
  attr.init(unitY, unitX, common);
  return !attr.transformWeight(weights, nullptr);
}

bool WinogradInt8Attr::inputRangeUnfit(const Tensor* input,
                                       int alphaY,
                                       int alphaX) {
  const auto& attr = TensorUtils::describe(input)->quantAttr;
  if (!attr) {
    UlmoPrint("Tensor quantAttr should not be nullptr\n");
    return true;
  }
  // The wrapping transform adds two points (one pass) or four (two
  // passes): inputs beyond these ranges would overflow 8 bits.
  int lo = 0, hi = 0;
  if ((alphaY == 1 || alphaX == 1) && std::max(alphaY, alphaX) == 4) {
    lo = -64;
    hi = 63;
  } else if (alphaY == 4 && alphaX == 4) {
    lo = -32;
    hi = 31;
  } else {
    return true;
  }
  return lo > attr->min || attr->max > hi;
}

}  // namespace Ulmo
