#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_conv_winograd_builder.h"
#include "ulmo/backend/cpu/cpu_deconvolution.h"
#include "ulmo/core/convolution_common.h"
#include "ulmo/core/model.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace cpu_deconvolution_stride_detail {

constexpr int kTile = 3;  // source pixels per tile side

int divUp(int a, int b) {
  return (a + b - 1) / b;
}

// Row-major copy of a builder matrix.
std::vector<float> matrixOf(const Tensor* t) {
  const float* p = t->host<float>();
  return std::vector<float>(p, p + t->length(0) * t->length(1));
}

}  // namespace cpu_deconvolution_stride_detail

namespace cds = cpu_deconvolution_stride_detail;

DeconvolutionWithStride::DeconvolutionWithStride(const Tensor* input,
                                                 const Op* op,
                                                 Backend* backend)
    : CPUDeconvolutionCommon(input, op, backend) {
  if (!valid_)
    return;
  const int kx = common_->kernelX(), ky = common_->kernelY();
  const int sx = common_->strideX(), sy = common_->strideY();
  ic_ = src_count_;
  oc_ = common_->outputCount();
  std::shared_ptr<QuantizedWeights> holder;
  const float* w = nullptr;
  int count = 0;
  ConvolutionCommon::getWeights(mainAsConvolution2D(op), &holder, &w, &count);
  if (!w) {
    valid_ = false;
    return;
  }
  for (int y = 0; y < std::min(sy, ky); ++y) {
    for (int x = 0; x < std::min(sx, kx); ++x) {
      ComputeUnit u;
      u.xOffset = x;
      u.yOffset = y;
      u.xUnit = cds::divUp(kx - x, sx);
      u.yUnit = cds::divUp(ky - y, sy);
      u.winograd = u.xUnit == u.yUnit;
      u.srcUnit = u.xUnit + 2;
      const int area = u.winograd ? u.srcUnit * u.srcUnit : u.xUnit * u.yUnit;
      u.weight.reset(Tensor::create({area, ic_, oc_}, kFloat32));
      if (!backend->onAcquireBuffer(u.weight.get(), Static)) {
        UlmoPrint("Not Enought Memory for DeconvolutionWithStride\n");
        u.weight.reset();
        valid_ = false;
        return;
      }
      // The sub-kernel: taps (y + i * sy, x + j * sx) of every (ic, oc).
      const int sub = u.xUnit * u.yUnit;
      std::vector<float> k(size_t(sub) * oc_ * ic_);
      for (int c = 0; c < ic_; ++c) {
        for (int o = 0; o < oc_; ++o) {
          const float* src = w + (int64_t{c} * oc_ + o) * kx * ky;
          for (int i = 0; i < u.yUnit; ++i) {
            for (int j = 0; j < u.xUnit; ++j) {
              k[(size_t(i * u.xUnit + j) * ic_ + c) * oc_ + o] =
                  src[(y + i * sy) * kx + x + j * sx];
            }
          }
        }
      }
      float* dst = u.weight->host<float>();
      if (!u.winograd) {
        std::memcpy(dst, k.data(), sizeof(float) * k.size());
      } else {
        // The source tile is the "unit" of the transform and the sub-kernel
        // its kernel: a full convolution of the two has srcUnit points.
        WinogradTransformBuilder builder(cds::kTile, u.xUnit, false, 0.5f);
        u.A = cds::matrixOf(builder.A().get());
        u.B = cds::matrixOf(builder.B().get());
        const std::vector<float> G = cds::matrixOf(builder.G().get());
        const int a = u.srcUnit, n = u.xUnit;
        const size_t pairs = size_t(oc_) * ic_;
        std::vector<float> gk(size_t(a) * n);
        for (size_t pair = 0; pair < pairs; ++pair) {
          // G x K, then (G x K) x G^T.
          for (int r = 0; r < a; ++r) {
            for (int j = 0; j < n; ++j) {
              float s = 0.0f;
              for (int i = 0; i < n; ++i)
                s += G[r * n + i] * k[size_t(i * n + j) * pairs + pair];
              gk[r * n + j] = s;
            }
          }
          for (int r = 0; r < a; ++r) {
            for (int c = 0; c < a; ++c) {
              float s = 0.0f;
              for (int j = 0; j < n; ++j)
                s += gk[r * n + j] * G[c * n + j];
              dst[size_t(r * a + c) * pairs + pair] = s;
            }
          }
        }
      }
      units_.push_back(std::move(u));
    }
  }
  dst_x_unit_ = 2 * sx + (kx - 1) * common_->dilateX() + 1;
  dst_y_unit_ = 2 * sy + (ky - 1) * common_->dilateY() + 1;
}

DeconvolutionWithStride::~DeconvolutionWithStride() {
  for (ComputeUnit& u : units_) {
    if (u.weight)
      backend()->onReleaseBuffer(u.weight.get(), Static);
  }
}

ErrorCode DeconvolutionWithStride::onResize(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  CPUDeconvolutionBase::onResize(inputs, outputs);
  const Tensor* in = inputs[0];
  const Tensor* out = outputs[0];
  if (in->dimensions() != 4 || out->dimensions() != 4 || in->length(1) != ic_ ||
      cds::divUp(out->length(1), 4) * 4 != bias_->length(0) ||
      out->length(0) != in->length(0)) {
    return InputDataError;
  }
  auto* cpu = static_cast<CPUBackend*>(backend());
  threads_ = std::max(1, cpu->threadNumber());
  int maxArea = 9;
  for (const ComputeUnit& u : units_)
    maxArea = std::max(maxArea, u.srcUnit * u.srcUnit);
  const size_t tileFloats = size_t(dst_x_unit_) * dst_y_unit_ * oc_;
  if (size_t(maxArea) * (ic_ + oc_) + tileFloats > (size_t{1} << 26))
    return OutOfMemory;
  source_.assign(threads_, std::vector<float>(size_t(9) * ic_));
  transformed_.assign(threads_, std::vector<float>(size_t(maxArea) * ic_));
  product_.assign(threads_, std::vector<float>(size_t(maxArea) * oc_));
  tile_.assign(threads_, std::vector<float>(tileFloats));
  return Success;
}

void DeconvolutionWithStride::runTile(int task, int tile, const float* src) {
  const int sx = common_->strideX(), sy = common_->strideY();
  const int col = tile % w_unit_, row = (tile / w_unit_) % h_unit_;
  const int n = tile / w_unit_ / h_unit_;
  const int64_t plane = int64_t{iw_} * ih_;
  const int64_t blockStride = plane * batch_ * 4;
  float* s = source_[task].data();
  // Gather the 3x3 pixels channel by channel; pixels outside read zero.
  for (int i = 0; i < cds::kTile; ++i) {
    for (int j = 0; j < cds::kTile; ++j) {
      const int y = row * cds::kTile + i, x = col * cds::kTile + j;
      float* d = s + (i * cds::kTile + j) * ic_;
      if (y >= ih_ || x >= iw_) {
        std::memset(d, 0, sizeof(float) * ic_);
        continue;
      }
      const float* p = src + (n * plane + int64_t{y} * iw_ + x) * 4;
      for (int c = 0; c < ic_; ++c)
        d[c] = p[(c / 4) * blockStride + c % 4];
    }
  }
  float* t = tile_[task].data();
  std::memset(t, 0, sizeof(float) * tile_[task].size());
  float* prod = product_[task].data();
  auto addAt = [&](int y, int x, const float* v) {
    float* d = t + (int64_t{y} * dst_x_unit_ + x) * oc_;
    for (int o = 0; o < oc_; ++o)
      d[o] += v[o];
  };
  // dst = W x column with W stored [ic][oc]: the inner loop runs along the
  // output channels, so it vectorises without reordering any sum.
  auto multiply = [&](const float* weight, const float* column, float* dst) {
    std::memset(dst, 0, sizeof(float) * oc_);
    for (int c = 0; c < ic_; ++c) {
      const float v = column[c];
      const float* wc = weight + int64_t{c} * oc_;
      for (int o = 0; o < oc_; ++o)
        dst[o] += wc[o] * v;
    }
  };
  for (const ComputeUnit& u : units_) {
    const float* weight = u.weight->host<float>();
    if (!u.winograd) {
      for (int dy = 0; dy < cds::kTile; ++dy) {
        for (int dx = 0; dx < cds::kTile; ++dx) {
          const float* column = s + (dy * cds::kTile + dx) * ic_;
          for (int i = 0; i < u.yUnit; ++i) {
            for (int j = 0; j < u.xUnit; ++j) {
              multiply(weight + int64_t{i * u.xUnit + j} * oc_ * ic_, column,
                       prod);
              addAt((dy + i) * sy + u.yOffset, (dx + j) * sx + u.xOffset, prod);
            }
          }
        }
      }
      continue;
    }
    // Source transform A S A^T per channel (A is srcUnit x 3).
    const int a = u.srcUnit;
    float* ts = transformed_[task].data();
    std::vector<float> left(size_t(a) * cds::kTile);
    for (int c = 0; c < ic_; ++c) {
      for (int r = 0; r < a; ++r) {
        for (int j = 0; j < cds::kTile; ++j) {
          float v = 0.0f;
          for (int i = 0; i < cds::kTile; ++i)
            v += u.A[r * cds::kTile + i] * s[(i * cds::kTile + j) * ic_ + c];
          left[r * cds::kTile + j] = v;
        }
      }
      for (int r = 0; r < a; ++r) {
        for (int q = 0; q < a; ++q) {
          float v = 0.0f;
          for (int j = 0; j < cds::kTile; ++j)
            v += left[r * cds::kTile + j] * u.A[q * cds::kTile + j];
          ts[(r * a + q) * ic_ + c] = v;
        }
      }
    }
    for (int p = 0; p < a * a; ++p) {
      multiply(weight + int64_t{p} * oc_ * ic_, ts + int64_t{p} * ic_,
               prod + int64_t{p} * oc_);
    }
    // Destination transform B P B^T per output channel.
    std::vector<float> mid(size_t(a) * a), res(size_t(a) * a * oc_);
    for (int o = 0; o < oc_; ++o) {
      for (int r = 0; r < a; ++r) {
        for (int q = 0; q < a; ++q) {
          float v = 0.0f;
          for (int i = 0; i < a; ++i)
            v += u.B[r * a + i] * prod[(i * a + q) * oc_ + o];
          mid[r * a + q] = v;
        }
      }
      for (int r = 0; r < a; ++r) {
        for (int q = 0; q < a; ++q) {
          float v = 0.0f;
          for (int i = 0; i < a; ++i)
            v += mid[r * a + i] * u.B[q * a + i];
          res[(r * a + q) * oc_ + o] = v;
        }
      }
    }
    for (int fy = 0; fy < a; ++fy) {
      for (int fx = 0; fx < a; ++fx) {
        addAt(fy * sy + u.yOffset, fx * sx + u.xOffset,
              res.data() + (fy * a + fx) * oc_);
      }
    }
  }
}

ErrorCode DeconvolutionWithStride::onExecute(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  const Tensor* in = inputs[0];
  Tensor* out = outputs[0];
  const int sx = common_->strideX(), sy = common_->strideY();
  iw_ = in->length(3);
  ih_ = in->length(2);
  batch_ = in->length(0);
  const int ow = out->length(3), oh = out->length(2);
  w_unit_ = cds::divUp(iw_, cds::kTile);
  h_unit_ = cds::divUp(ih_, cds::kTile);
  const int total = w_unit_ * h_unit_ * batch_;
  float* dst = out->host<float>();
  const int ocC4 = cds::divUp(oc_, 4);
  const int64_t outPlane = int64_t{ow} * oh;
  const int64_t blockStride = outPlane * batch_ * 4;
  std::memset(dst, 0, sizeof(float) * blockStride * ocC4);
  const float* src = in->host<float>();
  // Tiles of one colour never overlap, and colours run one after another:
  // every output pixel takes its sums in the same order at any thread count.
  const int mx = cds::divUp(dst_x_unit_, cds::kTile * sx);
  const int my = cds::divUp(dst_y_unit_, cds::kTile * sy);
  for (int colour = 0; colour < mx * my && total > 0; ++colour) {
    const int cx = colour % mx, cy = colour / mx;
    std::vector<int> tiles;
    for (int tile = 0; tile < total; ++tile) {
      if ((tile % w_unit_) % mx == cx &&
          ((tile / w_unit_) % h_unit_) % my == cy)
        tiles.push_back(tile);
    }
    const int tasks = std::min<int>(threads_, tiles.size());
    platform::ParallelFor(tasks, [&](size_t task) {
      for (size_t k = task; k < tiles.size(); k += tasks) {
        const int tile = tiles[k];
        runTile(static_cast<int>(task), tile, src);
        const int col = tile % w_unit_, row = (tile / w_unit_) % h_unit_;
        const int n = tile / w_unit_ / h_unit_;
        const int x0 = col * cds::kTile * sx - pad_x_;
        const int y0 = row * cds::kTile * sy - pad_y_;
        const float* t = tile_[task].data();
        std::lock_guard<std::mutex> lock(mutex_);
        for (int i = std::max(0, -y0); i < dst_y_unit_ && y0 + i < oh; ++i) {
          for (int j = std::max(0, -x0); j < dst_x_unit_ && x0 + j < ow; ++j) {
            const float* v = t + (int64_t{i} * dst_x_unit_ + j) * oc_;
            float* d = dst + (n * outPlane + int64_t{y0 + i} * ow + x0 + j) * 4;
            for (int o = 0; o < oc_; ++o)
              d[(o / 4) * blockStride + o % 4] += v[o];
          }
        }
      }
    });
  }
  const CoreFunctionTable* core =
      static_cast<CPUBackend*>(backend())->functions();
  for (int b = 0; b < ocC4; ++b) {
    float* block = dst + b * blockStride;
    core->addBiasAndClamp(block, block, bias_->host<float>() + 4 * b,
                          size_t(outPlane) * batch_, 0, 0, 1, post_.data());
  }
  return Success;
}

}  // namespace Ulmo
