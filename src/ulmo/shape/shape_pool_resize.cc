// Size rules of the window operators (Pooling, PoolInt8, Pooling3D, the
// quantised pools, ROIPooling), of resizing (Resize, Interp) and of the
// detection heads (PriorBox, DetectionOutput, DetectionPostProcess).
// Work estimates are in units of 2^20.
//
// Strides below 1 are refused (a malformed model would otherwise divide by
// zero), and so are images without the extents a rule reads.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"
#include "ulmo/shape/size_computer.h"

namespace Ulmo {
namespace shape_pool_resize_detail {

// An output of 1 x 64 x 128 x 128 has 1048576 elements and so counts as 1.0 before a rule's own
// factor is applied.
constexpr float kFlopsUnit = 1.0f / 1048576.0f;

bool isNhwc(const Tensor* t) {
  return TensorUtils::describe(t)->layout == DataFormat::NHWC;
}
// Each layout other than NHWC is indexed as channel-first, the packed NC4HW4 included. Callers
// check the rank first, since axes 2 and 3 must exist.
int heightAxis(const Tensor* t) {
  return isNhwc(t) ? 1 : 2;
}
int widthAxis(const Tensor* t) {
  return isNhwc(t) ? 2 : 3;
}

// Inputs and outputs the rule reads, none null.
bool have(const std::vector<Tensor*>& inputs,
          size_t in,
          const std::vector<Tensor*>& outputs,
          size_t out) {
  // The counts are minimums: further tensors are accepted but not tested for null, so a rule that
  // reads an optional input has to test it itself.
  if (inputs.size() < in || outputs.size() < out)
    return false;
  for (size_t i = 0; i < in; ++i) {
    if (!inputs[i])
      return false;
  }
  for (size_t i = 0; i < out; ++i) {
    if (!outputs[i])
      return false;
  }
  return true;
}

// O0 as a copy of I0: dimensions, records, element type and layout.
void copyInput(const Tensor* in, Tensor* out) {
  // Since the layout is copied too, an axis computed from the input is also the right one for the
  // output.
  TensorUtils::copyShape(in, out, true);
  out->setElementType(in->getType());
}

// Divides in single precision and rounds up: 7 / 2 gives 4 and -3 / 2 gives -1. The divisor must
// not be zero; callers test the strides before they get here.
int64_t ceilQuotient(int64_t a, int64_t b) {
  return static_cast<int64_t>(
      std::ceil(static_cast<float>(a) / static_cast<float>(b)));
}

// Multiplies in float, so large shapes cannot overflow an integer. The result feeds work estimates
// only, where rounding does no harm.
float elementCount(const Tensor* t) {
  float n = 1.0f;
  for (int i = 0; i < t->dimensions(); ++i)
    n *= static_cast<float>(t->length(i));
  return n;
}

// Starts from a copy of the input and replaces only height and width, so batch, channels, type and
// layout carry over. A global pool skips the window arithmetic and keeps the preset extent of 1 x
// 1.
class PoolSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!have(inputs, 1, outputs, 1) || inputs[0]->dimensions() != 4)
      return false;
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    const PoolParams* p = mainAsParam2(op);
    copyInput(in, out);
    int outH = 1, outW = 1;
    // Missing parameters enter this branch as well. They read as stride 0 and are refused by the
    // stride test.
    if (!p || !p->isGlobal()) {
      const int kernelX = p ? p->kernelX() : 0, kernelY = p ? p->kernelY() : 0;
      const int strideX = p ? p->strideX() : 0, strideY = p ? p->strideY() : 0;
      const int padX = p ? p->padX() : 0, padY = p ? p->padY() : 0;
      const int padMode = p ? p->padType() : 0;
      // These two modes derive the extents without padX and padY, so a nonzero value there is a
      // contradiction and is refused.
      if ((padMode == 1 || padMode == 2) && (padX != 0 || padY != 0)) {
        UlmoPrint("tensorflow mode pool should not have explict pad value\n");
        return false;
      }
      if (strideX < 1 || strideY < 1) {
        UlmoPrint("Pooling stride %d x %d: below 1\n", strideX, strideY);
        return false;
      }
      // In 64 bits: a model's pads and kernels may be anything.
      int64_t h = in->length(heightAxis(in)), w = in->length(widthAxis(in));
      // When the model has a pads list, padX and padY are not used, whatever the list's length.
      const auto* pads = p ? p->pads() : nullptr;
      if (pads && pads->size() == 4) {
        // Entries 0 and 2 belong to height, 1 and 3 to width: {1, 0, 2, 3} adds 3 to the height
        // and 3 to the width.
        h += int64_t{pads->Get(0)} + pads->Get(2);
        w += int64_t{pads->Get(1)} + pads->Get(3);
      } else if (pads && pads->size() == 2) {
        h += int64_t{pads->Get(0)} + pads->Get(1);
      } else if (!pads) {
        // padY and padX each hold the padding of one side, hence the doubling.
        h += 2 * int64_t{padY};
        w += 2 * int64_t{padX};
      }
      // Limits the kernel to the padded image. A kernel of 7 over a width of 5 is taken as 5 and
      // yields one position, (5 - 5) / stride + 1 = 1, instead of a negative distance.
      const int64_t kx = std::min<int64_t>(kernelX, w);
      const int64_t ky = std::min<int64_t>(kernelY, h);
      int64_t ow = 0, oh = 0;
      // Mode 1 counts only windows that fit inside the image; mode 2 ignores the kernel. For width
      // 7, kernel 3 and stride 2, mode 1 gives ceil(5 / 2) = 3 and mode 2 gives ceil(7 / 2) = 4.
      if (padMode == 1) {
        ow = ceilQuotient(w - kx + 1, strideX);
        oh = ceilQuotient(h - ky + 1, strideY);
      } else if (padMode == 2) {
        ow = ceilQuotient(w, strideX);
        oh = ceilQuotient(h, strideY);
      } else if (!p || p->ceilMode()) {
        // Rounding up keeps a last window that runs over the edge. For width 6, kernel 3 and
        // stride 2 this gives (3 + 1) / 2 + 1 = 3, where the rounding down below gives 3 / 2 + 1 =
        // 2.
        ow = (w - kx + strideX - 1) / strideX + 1;
        oh = (h - ky + strideY - 1) / strideY + 1;
      } else {
        ow = (w - kx) / strideX + 1;
        oh = (h - ky) / strideY + 1;
      }
      // Has to precede the casts, which would otherwise cut off the upper bits and could yield a
      // plausible small extent.
      if (ow > INT32_MAX || oh > INT32_MAX)
        return false;
      outW = static_cast<int>(ow);
      outH = static_cast<int>(oh);
    }
    // By now the output already holds a copy of the input's shape, so after a false return its
    // extents say nothing about the pool.
    if (outH <= 0 || outW <= 0)
      return false;
    out->setLength(heightAxis(in), outH);
    out->setLength(widthAxis(in), outW);
    return true;
  }

  float onComputeFlops(const Op* op,
                       const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
    const PoolParams* p = mainAsParam2(op);
    if (!p || outputs.empty() || !outputs[0])
      return 0.0f;
    // Charges one kernel area per output element: 1 x 64 x 56 x 56 with a 3 x 3 kernel gives
    // 200704 * 9 / 1048576, about 1.72. The kernel is taken as stored, not as limited to the image
    // while sizing.
    return elementCount(outputs[0]) * kFlopsUnit *
           static_cast<float>(p->kernelX()) * static_cast<float>(p->kernelY());
  }
};

// Works on however many spatial dimensions lie between batch and channels, each with its own
// stride, kernel and pad. Unlike the two-dimensional rule it always rounds down in the padded
// mode, and it does not limit the kernel to the image.
class Pool3DSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!have(inputs, 1, outputs, 1))
      return false;
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    const int d = in->dimensions();
    // Starts at 1, so an empty batch is allowed while an empty channel or spatial extent is
    // refused.
    for (int i = 1; i < d; ++i) {
      if (in->length(i) < 1)
        return false;
    }
    copyInput(in, out);
    const Pool3DParams* p = mainAsPool3D(op);
    // With five dimensions the spatial axes are 1 to 3 for NHWC and 2 to 4 otherwise.
    const int first = isNhwc(in) ? 1 : 2;
    const int last = isNhwc(in) ? d - 2 : d - 1;
    if (p && p->isGlobal()) {
      for (int i = first; i <= last; ++i)
        out->setLength(i, 1);
      return true;
    }
    // Two dimensions are batch and channels alone; with nothing to pool, the copy made above is
    // the result.
    if (d == 2)
      return true;
    const int spatial = last - first + 1;
    const auto* strides = p ? p->strides() : nullptr;
    const auto* kernels = p ? p->kernels() : nullptr;
    const auto* pads = p ? p->pads() : nullptr;
    const int padMode = p ? p->padType() : 0;
    if (padMode < 0 || padMode > 2) {
      UlmoPrint("PoolPadType %d not support\n", padMode);
      return false;
    }
    // One entry per spatial dimension; fewer would be read past their end.
    auto covers = [spatial](const flatbuffers::Vector<int32_t>* v) {
      return v && static_cast<int>(v->size()) >= spatial;
    };
    // Each mode asks only for the lists it reads: mode 2 for strides, mode 1 also for kernels,
    // mode 0 for pads as well. Missing parameters fail here because their strides are null.
    if (!covers(strides) || (padMode != 2 && !covers(kernels)) ||
        (padMode == 0 && !covers(pads))) {
      UlmoPrint("Pooling3D: fewer strides, kernels or pads than %d\n", spatial);
      return false;
    }
    for (int i = 0; i < spatial; ++i) {
      const int x = in->length(first + i), s = strides->Get(i);
      if (s < 1) {
        UlmoPrint("Pooling3D stride %d: below 1\n", s);
        return false;
      }
      // For extent 16, kernel 3, stride 2 and pad 1, mode 2 gives 17 / 2 = 8, mode 1 gives 13 / 2
      // + 1 = 7 and mode 0 gives 15 / 2 + 1 = 8. The single pad entry of a dimension applies to
      // both of its ends.
      int64_t n = 0;
      if (padMode == 2)
        n = (int64_t{x} + s - 1) / s;
      else if (padMode == 1)
        n = (int64_t{x} - kernels->Get(i)) / s + 1;
      else
        n = (int64_t{x} - kernels->Get(i) + 2 * int64_t{pads->Get(i)}) / s + 1;
      // Dimensions already handled have been written by this point, so a refusal in a later one
      // leaves a partly resized output.
      if (n < 1 || n > INT32_MAX)
        return false;
      out->setLength(first + i, static_cast<int>(n));
    }
    return true;
  }

  float onComputeFlops(const Op* op,
                       const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
    const Pool3DParams* p = mainAsPool3D(op);
    if (outputs.empty() || !outputs[0])
      return 0.0f;
    // The kernel volume multiplies the output elements; without a kernel list the estimate is the
    // element count alone.
    float f = elementCount(outputs[0]) * kFlopsUnit;
    if (p && p->kernels()) {
      for (int32_t k : *p->kernels())
        f *= static_cast<float>(k);
    }
    return f;
  }
};

// QuantizedAvgPool and QuantizedMaxPool (`max`).
class QuantizedPoolSizeComputer : public SizeComputer {
 public:
  explicit QuantizedPoolSizeComputer(bool max) : max_(max) {}

  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!have(inputs, 1, outputs, 1) || inputs[0]->dimensions() < 4)
      return false;
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    // Both operators keep the same kind of parameter table under different accessors, so the flag
    // must match the operator the rule is registered for.
    const QuantizedPoolParams* p =
        max_ ? mainAsQuantizedMaxPool(op) : mainAsQuantizedAvgPool(op);
    const int h = in->length(heightAxis(in)), w = in->length(widthAxis(in));
    // Stays 1 x 1 for pad modes other than 1 and 2. Missing parameters read as mode 0, which is
    // why the branch below may use p without testing it.
    int outH = 1, outW = 1;
    const int padMode = p ? p->padType() : 0;
    if (padMode == 1 || padMode == 2) {
      if (p->strideX() < 1 || p->strideY() < 1) {
        UlmoPrint("Quantized pool stride %d x %d: below 1\n", p->strideX(),
                  p->strideY());
        return false;
      }
      int64_t ow = 0, oh = 0;
      if (padMode == 1) {
        ow = ceilQuotient(int64_t{w} - p->kernelX() + 1, p->strideX());
        oh = ceilQuotient(int64_t{h} - p->kernelY() + 1, p->strideY());
      } else {
        ow = ceilQuotient(w, p->strideX());
        oh = ceilQuotient(h, p->strideY());
      }
      if (ow > INT32_MAX || oh > INT32_MAX)
        return false;
      outW = static_cast<int>(ow);
      outH = static_cast<int>(oh);
    }
    if (max_ && (outH <= 0 || outW <= 0))
      return false;
    const DataFormat layout = TensorUtils::describe(in)->layout;
    out->setDimensions(in->dimensions());
    // The output is uint8 whatever the input's type; only the layout is taken over from the input.
    out->setElementType(kUInt8);
    TensorUtils::describe(out)->layout = layout;
    out->setLength(0, in->length(0));
    if (max_ || isNhwc(in)) {
      out->setLength(1, outH);
      out->setLength(2, outW);
      out->setLength(3, in->length(3));
    } else {
      out->setLength(1, in->length(1));
      out->setLength(2, outH);
      out->setLength(3, outW);
    }
    return true;
  }

 private:
  bool max_;
};

// Produces one pooled map per region: the batch extent comes from the first extent of input 1 and
// the channels from input 0. A 1 x 256 x 38 x 38 image with 300 regions pooled to 7 x 7 gives
// {300, 256, 7, 7}. Height and width are written at axes 2 and 3 for each layout.
class RoiPoolingSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!have(inputs, 2, outputs, 1) || inputs[0]->dimensions() < 4 ||
        inputs[1]->dimensions() < 1) {
      return false;
    }
    const RoiPoolingParams* p = mainAsRoiPooling(op);
    Tensor* out = outputs[0];
    TensorUtils::copyShape(inputs[0], out, true);
    out->setElementType(kFloat32);
    out->setLength(0, inputs[1]->length(0));
    out->setLength(2, p ? p->pooledHeight() : 0);
    out->setLength(3, p ? p->pooledWidth() : 0);
    return true;
  }
};

// An extent from a float product: refused (false) when negative, not a
// number or past the int range, where the conversion is undefined.
bool floatExtent(float v, int* extent) {
  // The negated comparison also refuses NaN. Accepted values are cut towards zero, so 22.5 becomes
  // 22, and on refusal the caller's extent keeps its old value.
  if (!(v >= 0.0f) || v >= 2147483648.0f)
    return false;
  *extent = static_cast<int>(v);
  return true;
}

// Scales height and width by the operator's own factors, always on axes 2 and 3. A width of 15
// with xScale 1.5 gives 22.5 and so an extent of 22.
class ResizeSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!have(inputs, 1, outputs, 1) || inputs[0]->dimensions() < 4)
      return false;
    const ResizeParams* p = mainAsResize(op);
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    copyInput(in, out);
    const float xs = p ? p->xScale() : 0.0f, ys = p ? p->yScale() : 0.0f;
    int w = 0, h = 0;
    if (!floatExtent(xs * static_cast<float>(in->length(3)), &w) ||
        !floatExtent(ys * static_cast<float>(in->length(2)), &h)) {
      return false;
    }
    out->setLength(3, w);
    out->setLength(2, h);
    return true;
  }

  float onComputeFlops(const Op* op,
                       const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
    if (outputs.empty() || !outputs[0])
      return 0.0f;
    // Charges 4 per output element, the same factor the Interp estimate uses for resize type 2.
    return elementCount(outputs[0]) * kFlopsUnit * 4.0f;
  }
};

// Takes the target size from one of three places: fixed extents in the operator, scales in the
// operator, or the values of a second input. With a second input the operator's own extents and
// scales are not consulted.
class InterpSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!have(inputs, 1, outputs, 1) || inputs[0]->dimensions() < 4)
      return false;
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    const InterpParams* p = mainAsInterp(op);
    copyInput(in, out);
    int width = 0, height = 0;
    if (inputs.size() == 1) {
      const int ow = p ? p->outputWidth() : 0, oh = p ? p->outputHeight() : 0;
      // The fixed extents count only as a pair. If either is 0 the other is ignored as well, and
      // both axes are sized from the scales.
      if (ow != 0 && oh != 0) {
        width = ow;
        height = oh;
      } else {
        // widthScale here is output / input (the geometry rewrites the op
        // with the source step instead).
        const float ws = p ? p->widthScale() : 0.0f;
        const float hs = p ? p->heightScale() : 0.0f;
        if (!floatExtent(static_cast<float>(in->length(widthAxis(in))) * ws,
                         &width) ||
            !floatExtent(static_cast<float>(in->length(heightAxis(in))) * hs,
                         &height)) {
          return false;
        }
      }
    } else {
      const Tensor* size = inputs[1];
      // The size values are read now, so the second input must already hold data when shapes are
      // computed.
      if (!size || size->dimensions() < 1 || !size->host<void>())
        return false;
      const int k = size->length(0);
      const bool isFloat = size->getType().code == ElementType::kFloat;
      // Reads each type other than float as int32, so the available count below has to be checked
      // before a call.
      auto value = [size, isFloat](int i) {
        return isFloat ? size->host<float>()[i]
                       : static_cast<float>(size->host<int32_t>()[i]);
      };
      // The values are read as 4-byte elements; fewer than the rule reads
      // would be read past their end.
      const int available =
          size->getType().bytes() == 4 ? size->elementSize() : 0;
      // One value per input dimension. Inputs have at least four dimensions, so this form cannot
      // be mistaken for the two-value form below.
      if (inputs.size() == 2 && k == in->dimensions()) {
        if (available < k)
          return false;
        // The values for dimensions 0 and 1 are not read; those extents stay as copied from the
        // input. Integers are the target extents and other types are factors: for an extent of 20,
        // an integer 40 and a float 2.0 both give 40.
        for (int i = 2; i < k; ++i) {
          const float v = value(i);
          int e = 0;
          if (!floatExtent(size->getType().code != ElementType::kInt
                               ? static_cast<float>(in->length(i)) * v
                               : v,
                           &e)) {
            return false;
          }
          out->setLength(i, e);
        }
        return true;
      }
      if (k != 2) {
        UlmoPrint("Tensorflow's interp's shape should be length two\n");
        return false;
      }
      if (available < 2)
        return false;
      // The order is height, then width. Here floats are extents too, not factors: a value of 2.0
      // asks for an extent of 2.
      if (!floatExtent(value(0), &height) || !floatExtent(value(1), &width))
        return false;
    }
    // A negative extent has no tensor; both zero is no resize at all.
    if ((width == 0 && height == 0) || width < 0 || height < 0)
      return false;
    out->setLength(heightAxis(in), height);
    out->setLength(widthAxis(in), width);
    return true;
  }

  float onComputeFlops(const Op* op,
                       const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
    const InterpParams* p = mainAsInterp(op);
    if (!p || outputs.empty() || !outputs[0])
      return 0.0f;
    const int type = p->resizeType();
    // Gives 1, 4 or 16 units per output element for types 1, 2 and 3. Another type is estimated as
    // 0, which does not affect its sizing.
    const float f = type == 1 ? 1.0f : type == 2 ? 4.0f : type == 3 ? 16.0f : 0;
    return elementCount(outputs[0]) * kFlopsUnit * f;
  }
};

// Sizes the box table from the number of priors per map position. With ratios {2, 3}, flip, one
// minimum and one maximum size there are 5 ratios and 5 * 1 + 1 = 6 priors; a 19 x 19 map then
// gives 361 * 6 * 4 = 8664 rows.
class PriorBoxSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!have(inputs, 1, outputs, 1) || inputs[0]->dimensions() < 4)
      return false;
    const PriorBoxParams* p = mainAsPriorBox(op);
    // Ratio 1 is always present, so a model that lists it again does not add a prior.
    std::vector<float> ratios = {1.0f};
    if (p && p->aspectRatios()) {
      for (float r : *p->aspectRatios()) {
        // Compares with the ratios kept so far, flipped ones included: after 2 with flip, a listed
        // 0.5 is skipped. The tolerance absorbs float rounding.
        const bool seen =
            std::any_of(ratios.begin(), ratios.end(), [r](float x) {
              return std::fabs(static_cast<double>(x - r)) < 1e-6;
            });
        if (seen)
          continue;
        ratios.push_back(r);
        if (p->flip())
          ratios.push_back(1.0f / r);
      }
    }
    const int64_t minSizes = p && p->minSizes() ? p->minSizes()->size() : 0;
    const int64_t maxSizes = p && p->maxSizes() ? p->maxSizes()->size() : 0;
    // Each minimum size is combined with each ratio, while a maximum size adds one prior
    // regardless of the ratios.
    const int64_t priors =
        static_cast<int64_t>(ratios.size()) * minSizes + maxSizes;
    const Tensor* in = inputs[0];
    // Four values per prior and map position, sized in 64 bits.
    const int64_t rows = int64_t{in->length(heightAxis(in))} *
                         in->length(widthAxis(in)) * priors * 4;
    if (rows > INT32_MAX) {
      UlmoPrint("PriorBox %s: %lld priors over a %d x %d map, past %d rows\n",
                op->name() ? op->name()->c_str() : "",
                static_cast<long long>(priors), in->length(heightAxis(in)),
                in->length(widthAxis(in)), INT32_MAX);
      return false;
    }
    Tensor* out = outputs[0];
    out->setDimensions(4);
    out->setElementType(kFloat32);
    TensorUtils::describe(out)->layout = DataFormat::NC4HW4;
    out->setLength(0, 1);
    out->setLength(1, 2);
    out->setLength(2, static_cast<int>(rows));
    out->setLength(3, 1);
    return true;
  }
};

// The shape comes from the parameters alone: {1, 1, keepTopK, 6}, so the row count is fixed before
// any detection has run.
class DetectionOutputSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    // Asks for no inputs, because none is read while sizing.
    if (!have(inputs, 0, outputs, 1))
      return false;
    const DetectionOutputParams* p = mainAsDetectionOutput(op);
    Tensor* out = outputs[0];
    out->setDimensions(4);
    out->setElementType(kFloat32);
    TensorUtils::describe(out)->layout = DataFormat::NC4HW4;
    out->setLength(0, 1);
    out->setLength(1, 1);
    out->setLength(2, p ? p->keepTopK() : 0);
    out->setLength(3, 6);
    return true;
  }
};

// Sizes four float outputs from the batch of input 0 and the detection limits. Batch 1 with 10
// detections of 1 class gives {1, 10, 4}, {1, 10}, {1, 10} and {1}; the last has a single element
// whatever the batch.
class DetectionPostProcessSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    // A wrong count is only logged here. The test further down decides, and it needs just input 0
    // and four outputs.
    if (inputs.size() != 3) {
      UlmoPrint("Check failed: %s ==> %s\n", "inputs.size() == 3",
                "\"DetectionPostProcess should have 3 inputs!\"");
    }
    if (outputs.size() != 4) {
      UlmoPrint("Check failed: %s ==> %s\n", "outputs.size() == 4",
                "\"DetectionPostProcess should have 4 outputs!\"");
    }
    // The rule writes four outputs from input 0: without them there is
    // nothing to size.
    if (!have(inputs, 1, outputs, 4) || inputs[0]->dimensions() < 1)
      return false;
    const DetectionPostProcessParams* p = mainAsDetectionPostProcess(op);
    const int n = inputs[0]->length(0);
    // One factor is widened before the multiplication, so two large limits cannot wrap into a
    // small or negative count.
    const int64_t m64 =
        p ? int64_t{p->maxDetections()} * p->maxClassesPerDetection() : 0;
    // Missing parameters give a product of 0 and do not enter this branch, so p can be used in the
    // message.
    if (m64 < 0 || m64 > std::numeric_limits<int>::max()) {
      UlmoPrint(
          "DetectionPostProcess: %d detections of %d classes each "
          "cannot be sized\n",
          p->maxDetections(), p->maxClassesPerDetection());
      return false;
    }
    const int m = static_cast<int>(m64);
    const std::vector<std::vector<int>> shapes = {
        {n, m, 4}, {n, m}, {n, m}, {1}};
    // Writes extents and element type only; the layout of each output is left as it was.
    for (size_t i = 0; i < 4; ++i) {
      Tensor* out = outputs[i];
      out->setDimensions(static_cast<int>(shapes[i].size()));
      for (size_t k = 0; k < shapes[i].size(); ++k)
        out->setLength(static_cast<int>(k), shapes[i][k]);
      out->setElementType(kFloat32);
    }
    return true;
  }
};

}  // namespace shape_pool_resize_detail

namespace sprd = shape_pool_resize_detail;

// Callers own the returned rule and see only the SizeComputer interface, as with each function
// below.
std::unique_ptr<SizeComputer> createPoolSizeComputer() {
  return std::make_unique<sprd::PoolSizeComputer>();
}
std::unique_ptr<SizeComputer> createPool3DSizeComputer() {
  return std::make_unique<sprd::Pool3DSizeComputer>();
}
// The two quantised pools share one class; the argument decides which parameter accessor is used,
// so false belongs to the average pool and true to the maximum pool.
std::unique_ptr<SizeComputer> createQuantizedAvgPoolSizeComputer() {
  return std::make_unique<sprd::QuantizedPoolSizeComputer>(false);
}
std::unique_ptr<SizeComputer> createQuantizedMaxPoolSizeComputer() {
  return std::make_unique<sprd::QuantizedPoolSizeComputer>(true);
}
std::unique_ptr<SizeComputer> createRoiPoolingSizeComputer() {
  return std::make_unique<sprd::RoiPoolingSizeComputer>();
}
std::unique_ptr<SizeComputer> createResizeSizeComputer() {
  return std::make_unique<sprd::ResizeSizeComputer>();
}
std::unique_ptr<SizeComputer> createInterpSizeComputer() {
  return std::make_unique<sprd::InterpSizeComputer>();
}
std::unique_ptr<SizeComputer> createPriorBoxSizeComputer() {
  return std::make_unique<sprd::PriorBoxSizeComputer>();
}
std::unique_ptr<SizeComputer> createDetectionOutputSizeComputer() {
  return std::make_unique<sprd::DetectionOutputSizeComputer>();
}
std::unique_ptr<SizeComputer> createDetectionPostProcessSizeComputer() {
  return std::make_unique<sprd::DetectionPostProcessSizeComputer>();
}

}  // namespace Ulmo
