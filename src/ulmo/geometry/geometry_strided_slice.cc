// StridedSlice geometry: the output becomes a virtual tensor whose regions
// read the input with multiplied strides. The slice walk is the shape
// rule's own (planStridedSlice), so the regions fill exactly the extents
// the rule gave.
#include <algorithm>
#include <memory>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/geometry_computer.h"
#include "ulmo/shape/strided_slice.h"

namespace Ulmo {

namespace {

// Stateless: what a call produces goes into the output's descriptor, so one shared instance serves
// all StridedSlice ops.
class StridedSliceGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.size() < 4 || outputs.empty() || !outputs[0])
      return false;
    for (int i = 0; i < 4; ++i) {
      if (!inputs[i])
        return false;
    }
    Tensor* x = inputs[0];
    Tensor* y = outputs[0];
    TensorDescription* des = TensorUtils::describe(y);
    des->memoryType = TensorDescription::MEMORY_VIRTUAL;
    // Regions of an earlier resize would otherwise stay and be copied again beside the new ones.
    des->regions.clear();
    auto read = [](const Tensor* t) {
      std::vector<int32_t> v;
      if (t->elementSize() > 0 && t->host<int32_t>())
        v.assign(t->host<int32_t>(), t->host<int32_t>() + t->elementSize());
      return v;
    };
    const StridedSliceParams* p = mainAsStridedSlice(op);
    StridedSliceMasks masks;
    // An op without a parameter table keeps the masks at their defaults.
    if (p) {
      masks.begin = p->beginMask();
      masks.end = p->endMask();
      masks.ellipsis = p->ellipsisMask();
      masks.newAxis = p->newAxisMask();
      masks.shrink = p->shrinkAxisMask();
    }
    std::vector<int32_t> extents(x->dimensions());
    for (int i = 0; i < x->dimensions(); ++i)
      extents[i] = x->length(i);
    StridedSlicePlan plan;
    if (!planStridedSlice(extents, read(inputs[1]), read(inputs[2]),
                          read(inputs[3]), masks, &plan)) {
      return false;
    }
    const int R = static_cast<int>(plan.dims.size());
    // Row-major strides of the input: extents {2, 3, 4} give st = {12, 4, 1}.
    std::vector<int64_t> st(R);
    int64_t run = 1;
    for (int d = R - 1; d >= 0; --d) {
      st[d] = run;
      run *= extents[d];
    }
    // A region has three loop axes, so the innermost Q dimensions go into the region itself and
    // the L outer ones are enumerated, one region per combination. R = 5 gives L = 2; R = 2 gives
    // L = 0 and a single region.
    const int Q = std::min(R, 3);
    const int L = R - Q;
    int64_t H = 1;
    // The inner dimensions are tested too: a zero there would leave H positive and push regions of
    // size zero.
    for (int d = 0; d < R; ++d) {
      if (plan.dims[d].count == 0)
        return true;  // an empty slice: no region
    }
    for (int d = 0; d < L; ++d)
      H *= plan.dims[d].count;
    RasterRegion base;
    base.origin = x;
    int64_t innerOffset = 0;
    for (int j = 0; j < Q; ++j) {
      const int d = R - Q + j;
      // Dimensions are right-aligned in the region: with Q = 2 slots 1 and 2 are filled and slot 0
      // keeps its default.
      const int slot = 3 - Q + j;
      base.size[slot] = plan.dims[d].count;
      base.src.stride[slot] = static_cast<int32_t>(plan.dims[d].step * st[d]);
      innerOffset += plan.dims[d].start * st[d];
    }
    const int64_t area = int64_t{base.size[0]} * base.size[1] * base.size[2];
    // The output is written densely, so region r starts at r * area.
    base.dst.stride[0] = base.size[1] * base.size[2];
    base.dst.stride[1] = base.size[2];
    base.dst.stride[2] = 1;
    for (int64_t r = 0; r < H; ++r) {
      RasterRegion reg = base;
      int64_t rem = r, off = innerOffset;
      // Splits r into one coordinate per outer dimension, the last running fastest. With outer
      // counts {2, 3}, r = 4 gives c = 1 in dimension 1 and c = 1 in dimension 0.
      for (int d = L - 1; d >= 0; --d) {
        const int64_t c = rem % plan.dims[d].count;
        rem /= plan.dims[d].count;
        off += (plan.dims[d].start + c * plan.dims[d].step) * st[d];
      }
      reg.src.offset = static_cast<int32_t>(off);
      reg.dst.offset = static_cast<int32_t>(r * area);
      des->regions.push_back(reg);
    }
    return true;
  }
};

}  // namespace

void registerGeometryStridedSlice() {
  GeometryComputer::registerComputer(std::make_shared<StridedSliceGeometry>(),
                                     {static_cast<int>(OpType::StridedSlice)},
                                     0);
}

}  // namespace Ulmo
