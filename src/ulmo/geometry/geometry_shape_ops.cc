// Operators whose outputs depend only on their inputs' shapes: Shape, Rank,
// Size and PriorBox. Each writes its output as a constant during the resize;
// no command is appended.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "ulmo/core/backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/geometry_computer.h"

namespace Ulmo {

namespace geometry_shape_ops_detail {

// A model may give these operators no input or no output, and an output
// with no room: nothing is read or written then.
bool OneInOneOut(const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs) {
  return !inputs.empty() && inputs[0] && !outputs.empty() && outputs[0];
}
// The host pointer is tested here, so callers run acquireConstBuffer first; the order of the ||
// operands in RankGeometry and SizeGeometry keeps that.
bool HasRoom(Tensor* out) {
  return out->host<int32_t>() && out->elementSize() >= 1;
}

class ShapeGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (!OneInOneOut(inputs, outputs))
      return false;
    Tensor* out = outputs[0];
    if (!context.acquireConstBuffer(out))
      return false;
    const Tensor* x = inputs[0];
    int32_t* dst = out->host<int32_t>();
    if (!dst)
      return false;
    // The output may have fewer entries than x has dimensions; room caps the copy so that it does
    // not write past the end.
    const int room = out->elementSize();
    const int d = x->dimensions();
    auto extent = [x, d](int i) { return i < d ? x->length(i) : 1; };
    // A packed input of {1, 16, 8, 9} is reported as {1, 8, 9, 16}, so that the values follow the
    // layout of the output and not that of the input.
    if (TensorUtils::describe(x)->layout == DataFormat::NC4HW4 &&
        TensorUtils::describe(out)->layout == DataFormat::NHWC && room == 4) {
      // Channel-last order; a packed input of fewer than 4 dimensions has
      // extent 1 in the ones it lacks.
      const int values[4] = {extent(0), extent(2), extent(3), extent(1)};
      std::copy_n(values, 4, dst);
      return true;
    }
    for (int i = 0; i < std::min(d, room); ++i)
      dst[i] = x->length(i);
    return true;
  }
};

class RankGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (!OneInOneOut(inputs, outputs) ||
        !context.acquireConstBuffer(outputs[0]) || !HasRoom(outputs[0]))
      return false;
    outputs[0]->host<int32_t>()[0] = inputs[0]->dimensions();
    return true;
  }
};

class SizeGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (!OneInOneOut(inputs, outputs) ||
        !context.acquireConstBuffer(outputs[0]) || !HasRoom(outputs[0]))
      return false;
    // A 0-D input gives 1, as the loop does not run. The 64-bit count is clamped to INT32_MAX
    // below instead of wrapping to a negative value.
    int64_t count = 1;
    for (int i = 0; i < inputs[0]->dimensions(); ++i)
      count *= inputs[0]->length(i);
    outputs[0]->host<int32_t>()[0] =
        static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX));
    return true;
  }
};

// Needs 4 dimensions, as index 3 is read for a channel-first tensor; PriorBoxGeometry checks this
// before it calls here or heightOf.
int widthOf(const Tensor* t) {
  return t->dimensionType() == Tensor::TENSORFLOW ? t->length(2) : t->length(3);
}
int heightOf(const Tensor* t) {
  return t->dimensionType() == Tensor::TENSORFLOW ? t->length(1) : t->length(2);
}

// For each cell of the layer, writes box corners scaled by the image size into the first channel,
// then the four variances for each box into the second.
class PriorBoxGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (!OneInOneOut(inputs, outputs))
      return false;
    Tensor* out = outputs[0];
    if (!context.acquireConstBuffer(out))
      return false;
    const PriorBoxParams* p = mainAsPriorBox(op);
    const Tensor* layer = inputs[0];
    const Tensor* image = inputs.size() > 1 ? inputs[1] : nullptr;
    if (!p || layer->dimensions() < 4 || out->dimensions() < 4)
      return false;
    const std::vector<float> minSizes =
        p->minSizes()
            ? std::vector<float>(p->minSizes()->begin(), p->minSizes()->end())
            : std::vector<float>();
    const std::vector<float> maxSizes =
        p->maxSizes()
            ? std::vector<float>(p->maxSizes()->begin(), p->maxSizes()->end())
            : std::vector<float>();
    const auto* variances = p->variances();
    // Both lengths are read by index: a shorter list would be read past its
    // end.
    if ((!maxSizes.empty() && maxSizes.size() < minSizes.size()) ||
        !variances || variances->size() < 4) {
      return false;
    }
    // The values are built in a channel-first tensor, where the boxes form one contiguous run
    // followed by the variances, and are copied to out at the end.
    std::unique_ptr<Tensor> t(new Tensor(out, Tensor::CAFFE, true));
    if (!t->host<float>())
      return false;
    // Cleared so that a ratio that adds no box leaves zeros, not old memory.
    std::memset(t->buffer(), 0, t->size());
    const bool imageKnown = image && image->dimensions() >= 4;
    const int layerW = widthOf(layer), layerH = heightOf(layer);
    const float imgW = static_cast<float>(p->imageWidth() > 0 ? p->imageWidth()
                                          : imageKnown        ? widthOf(image)
                                                              : 0);
    const float imgH =
        static_cast<float>(p->imageHeight() > 0 ? p->imageHeight()
                           : imageKnown         ? heightOf(image)
                                                : 0);
    // Without an explicit step the cells share the image evenly: a width of 300 over 30 cells
    // gives 10.
    const float stepW = p->stepWidth() > 0 ? static_cast<float>(p->stepWidth())
                                           : imgW / static_cast<float>(layerW);
    const float stepH = p->stepHeight() > 0
                            ? static_cast<float>(p->stepHeight())
                            : imgH / static_cast<float>(layerH);
    // The list starts with 1 and skips values nearly equal to one it holds. With flip, a listed 2
    // adds 2 and 0.5, and a 0.5 listed later is then dropped.
    std::vector<float> ratios = {1.0f};
    if (p->aspectRatios()) {
      for (float r : *p->aspectRatios()) {
        const bool seen =
            std::any_of(ratios.begin(), ratios.end(),
                        [r](float x) { return std::fabs(x - r) < 1e-6f; });
        if (seen)
          continue;
        ratios.push_back(r);
        if (p->flip())
          ratios.push_back(1.0f / r);
      }
    }
    // Box slots per cell. Two minimum sizes, two maximum sizes and three ratios give 2 + 2 * 3 =
    // 8, which matches the loop below: per minimum size one square, one box from the maximum size
    // and two from the ratios other than 1.
    const int64_t priors = static_cast<int64_t>(maxSizes.size()) +
                           static_cast<int64_t>(minSizes.size()) *
                               static_cast<int64_t>(ratios.size());
    // Number of coordinates in the first channel, and so also the index at which the variances
    // begin.
    const int64_t boxValues =
        TensorUtils::describe(out)->layout == DataFormat::NHWC ? out->length(1)
                                                               : out->length(2);
    float* dst = t->host<float>();
    const float offset = p->centerOffset();
    int64_t written = 0;
    // Turns a centre and half extents into left, top, right and bottom, as fractions of the image
    // size.
    auto box = [&](float cx, float cy, float halfW, float halfH) {
      // Never past the first channel, whatever the plan gave it.
      if (written + 4 > boxValues)
        return;
      float* b = dst + written;
      b[0] = (cx - halfW) / imgW;
      b[1] = (cy - halfH) / imgH;
      b[2] = (cx + halfW) / imgW;
      b[3] = (cy + halfH) / imgH;
      written += 4;
    };
    for (int y = 0; y < layerH; ++y) {
      // Each row starts at its own computed position, so a row that yields fewer boxes does not
      // shift the next one. With 10 cells per row and 8 priors, row 2 starts at 640.
      written = int64_t{y} * layerW * priors * 4;
      // With an offset of 0.5 and a step of 8, row 3 is centred at 24 + 4 = 28.
      const float cy = static_cast<float>(y) * stepH + offset * stepH;
      float cx = offset * stepW;
      for (int x = 0; x < layerW; ++x, cx += stepW) {
        for (size_t i = 0; i < minSizes.size(); ++i) {
          const float m = minSizes[i];
          box(cx, cy, m / 2, m / 2);
          if (!maxSizes.empty()) {
            // The side is the geometric mean of the two sizes: 30 and 60 give about 42.4.
            const float s = std::sqrt(m * maxSizes[i]);
            box(cx, cy, s / 2, s / 2);
          }
          for (float r : ratios) {
            // A ratio of 1 is skipped because the square of side m is already written. The others
            // keep the area m * m: m = 30 with ratio 4 gives a box 60 wide and 15 high.
            const float q = std::sqrt(r);
            if (std::fabs(q - 1.0f) < 1e-6f)
              continue;
            box(cx, cy, m * q / 2, m / q / 2);
          }
        }
      }
    }
    // Runs before the variances are written and stops at boxValues, so the clamp touches
    // coordinates alone.
    if (p->clip()) {
      for (int64_t i = 0; i < boxValues; ++i)
        dst[i] = std::min(std::max(dst[i], 0.0f), 1.0f);
    }
    // The variances are written when the tensor has room for a second channel. With 8 box values
    // they fill 8 to 11 and again 12 to 15.
    if (boxValues >= 4 && t->elementSize() >= 2 * boxValues) {
      for (int64_t k = 0; k < boxValues / 4; ++k)
        for (int j = 0; j < 4; ++j)
          dst[boxValues + 4 * k + j] = variances->Get(j);
    }
    return context.backend()->onCopyBuffer(t.get(), out);
  }
};

}  // namespace geometry_shape_ops_detail

void registerShapeGeometry() {
  namespace d = geometry_shape_ops_detail;
  GeometryComputer::registerComputer(std::make_shared<d::ShapeGeometry>(),
                                     {static_cast<int>(OpType::Shape)}, 0);
  GeometryComputer::registerComputer(std::make_shared<d::RankGeometry>(),
                                     {static_cast<int>(OpType::Rank)}, 0);
  GeometryComputer::registerComputer(std::make_shared<d::PriorBoxGeometry>(),
                                     {static_cast<int>(OpType::PriorBox)}, 0);
  GeometryComputer::registerComputer(std::make_shared<d::SizeGeometry>(),
                                     {static_cast<int>(OpType::Size)}, 0);
}

}  // namespace Ulmo
