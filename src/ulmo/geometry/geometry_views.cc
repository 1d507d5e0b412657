// Geometry of the operators that only re-describe a tensor: reshapes,
// transposes and layout conversions emit no command; their output becomes a
// virtual tensor whose regions read the input.
#include <memory>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/geometry_computer.h"

namespace Ulmo {

namespace {

// Each computer here fills in the description of outputs[0] so that it reads its data from the
// input, or from the tensors the input itself reads. Reshapes hand over a region list through
// copyView, conversions leave the work to makeViewRegions, and transposes derive strides and
// offsets from the permutation. The register functions at the end tie the computers to operator
// types. A computer returns false when it refuses its operands.
constexpr int kMaxViewDims = TensorDescription::kMaxDimensions;

// Y reads what X holds: X's regions when X is virtual (X needs no Raster of
// its own for this reader), else one full region of X.
void copyView(Tensor* x, Tensor* y) {
  std::vector<RasterRegion> regions = TensorUtils::describe(x)->regions;
  if (regions.empty()) {
    regions.resize(1);
    TensorUtils::setupFullRegion(regions[0], x);
  }
  TensorDescription* des = TensorUtils::describe(y);
  // Regions go over unchanged, destination offsets included, so y must number its elements in the
  // same linear order as x. The list was copied first, so this move leaves x's own regions intact.
  des->regions = std::move(regions);
  des->memoryType = TensorDescription::MEMORY_VIRTUAL;
}

class ReshapeGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.empty() || outputs.empty())
      return false;
    Tensor* x = inputs[0];
    Tensor* y = outputs[0];
    const ReshapeParams* params = mainAsReshape(op);
    if (TensorUtils::describe(x)->layout == DataFormat::NC4HW4 && params &&
        params->dimType() == 1) {
      // The new shape is channel-last: reshape there, then view back.
      auto t1 = std::make_shared<Tensor>(4, Tensor::CAFFE);
      t1->setDimensions(x->dimensions());
      TensorUtils::copyShapeToLayout(x, t1.get(), DataFormat::NHWC);
      // The order matters: t1 needs its regions before copyView reads them, or t2 would take t1
      // itself as its origin, and t2 needs its own before y is built on it.
      TensorUtils::makeViewRegions(x, t1.get());
      auto t2 = std::make_shared<Tensor>(4, Tensor::CAFFE);
      t2->setDimensions(y->dimensions());
      TensorUtils::copyShapeToLayout(y, t2.get(), DataFormat::NHWC);
      copyView(t1.get(), t2.get());
      TensorUtils::makeViewRegions(t2.get(), y);
      // Regions name their origin by plain pointer, so the list takes both tensors over; otherwise
      // they would be freed when this method returns.
      list.temporaries.push_back(std::move(t1));
      list.temporaries.push_back(std::move(t2));
      return true;
    }
    copyView(x, y);
    return true;
  }
};

class ReshapeLikeGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.empty() || outputs.empty())
      return false;
    copyView(inputs[0], outputs[0]);
    return true;
  }
};

class TransposeGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.empty() || outputs.empty())
      return false;
    Tensor* in = inputs[0];
    const int rank = in->dimensions();
    std::vector<int> perm;
    if (static_cast<int>(op->type()) == static_cast<int>(OpType::Permute)) {
      const PermuteParams* params = mainAsPermute(op);
      if (params && params->dims())
        perm.assign(params->dims()->begin(), params->dims()->end());
    } else if (inputs.size() >= 2 && inputs[1]->host<int32_t>() &&
               inputs[1]->dimensions() >= 1 && inputs[1]->length(0) == rank) {
      // Host data that is missing or of another length leaves perm empty, and the size test below
      // then refuses any rank above 0.
      perm.assign(inputs[1]->host<int32_t>(),
                  inputs[1]->host<int32_t>() + rank);
    }
    // The size computer refused anything else; refuse it here as well so a
    // caller that skipped sizing cannot build regions outside the input.
    bool seen[kMaxViewDims] = {};
    if (static_cast<int>(perm.size()) != rank)
      return false;
    for (int p : perm) {
      if (p < 0 || p >= rank || seen[p])
        return false;
      seen[p] = true;
    }
    Tensor* out = outputs[0];
    TensorDescription* des = TensorUtils::describe(out);

    int64_t extent[kMaxViewDims], stride[kMaxViewDims];
    int axes = 0;
    // Starting at -2 keeps input axis 0 from looking like the successor of an earlier axis; with
    // -1 it would be merged into extent[-1].
    int previous = -2;
    auto innerProduct = [&](int g) {
      int64_t s = 1;
      for (int i = g + 1; i < rank; ++i)
        s *= in->length(i);
      return s;
    };
    // Output axes that are also neighbours in the input are fused. Input {2, 3, 4} with perm {2,
    // 0, 1} gives extents {4, 6} and strides {1, 4}: axis 2 stands alone, axes 0 and 1 merge and
    // take the stride of the inner one. Extents of 1 are dropped, as they move no offset.
    for (int j = 0; j < rank; ++j) {
      const int i = perm[j];
      const int e = in->length(i);
      if (e == 1)
        continue;
      if (i - previous == 1) {
        extent[axes - 1] *= e;
      } else {
        if (previous >= 0)
          stride[axes - 1] = innerProduct(previous);
        extent[axes++] = e;
      }
      previous = i;
    }
    if (previous >= 0)
      stride[axes - 1] = innerProduct(previous);

    des->memoryType = TensorDescription::MEMORY_VIRTUAL;
    // Every extent is 1, so a single one-element region is enough.
    if (axes == 0) {
      des->regions.assign(1, RasterRegion());
      TensorUtils::setupFullRegion(des->regions[0], in);
      return true;
    }
    RasterRegion base;
    base.origin = in;
    // The last three fused axes fill the region from the right, and absent ones get size 1 and
    // stride 0. For extents {4, 6} the sizes are {1, 4, 6} and the destination strides {24, 6, 1}.
    for (int k = 0; k < 3; ++k) {
      const int axis = axes - 3 + k;
      if (axis >= 0) {
        base.size[k] = static_cast<int32_t>(extent[axis]);
        base.src.stride[k] = static_cast<int32_t>(stride[axis]);
      } else {
        base.size[k] = 1;
        base.src.stride[k] = 0;
      }
    }
    base.dst.stride[0] = base.size[1] * base.size[2];
    base.dst.stride[1] = base.size[2];
    base.dst.stride[2] = 1;
    const int leading = axes > 3 ? axes - 3 : 0;
    int64_t count = 1;
    for (int k = 0; k < leading; ++k)
      count *= extent[k];
    const int64_t block =
        static_cast<int64_t>(base.size[0]) * base.size[1] * base.size[2];
    des->regions.assign(static_cast<size_t>(count), base);
    // One region per index of the remaining outer axes, with r split into digits, innermost
    // fastest. With outer extents {2, 3}, r = 4 splits into 1 and 1, so the source offset is
    // stride[0] + stride[1]; the output is filled densely, block after block.
    for (int64_t r = 0; r < count; ++r) {
      int64_t rem = r, offset = 0;
      for (int k = 0; k < leading; ++k) {
        int64_t m = 1;
        for (int q = k + 1; q < leading; ++q)
          m *= extent[q];
        offset += rem / m * stride[k];
        rem %= m;
      }
      des->regions[r].src.offset = static_cast<int32_t>(offset);
      des->regions[r].dst.offset = static_cast<int32_t>(r * block);
    }
    return true;
  }
};

class ConvertTensorGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.empty() || outputs.empty())
      return false;
    return TensorUtils::makeViewRegions(inputs[0], outputs[0]);
  }
};

}  // namespace

void registerGeometryPermute() {
  // One instance serves both types and picks the source of the permutation from op->type().
  GeometryComputer::registerComputer(
      std::make_shared<TransposeGeometry>(),
      {static_cast<int>(OpType::Transpose), static_cast<int>(OpType::Permute)},
      0);
}

void registerGeometryReshape() {
  GeometryComputer::registerComputer(std::make_shared<ReshapeGeometry>(),
                                     {static_cast<int>(OpType::Reshape)}, 0);
  GeometryComputer::registerComputer(
      std::make_shared<ReshapeLikeGeometry>(),
      {static_cast<int>(OpType::Squeeze), static_cast<int>(OpType::Unsqueeze),
       static_cast<int>(OpType::ExpandDims), static_cast<int>(OpType::Flatten),
       static_cast<int>(OpType::QuantizedReshape)},
      0);
}

void registerGeometryConvertTensor() {
  GeometryComputer::registerComputer(std::make_shared<ConvertTensorGeometry>(),
                                     {static_cast<int>(OpType::ConvertTensor)},
                                     0);
}

}  // namespace Ulmo
