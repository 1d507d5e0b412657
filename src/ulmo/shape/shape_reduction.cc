// Size computers of Reduction, RNNSequenceGRU, NonMaxSuppressionV2 and
// Moments.
#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"
#include "ulmo/shape/size_computer.h"

namespace Ulmo {

namespace {

// Takes the axis list from the parameters, else from input 1, else reduces to a scalar. Listed
// axes are dropped, or kept as extent 1 with keepDims.
class ReductionSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || !inputs[0] || outputs.empty() || !outputs[0])
      return false;
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    // Type and layout are written before the axes are checked, so a call that fails later has
    // already changed them on the output.
    out->setElementType(in->getType());
    TensorUtils::describe(out)->layout = TensorUtils::describe(in)->layout;
    const ReductionParams* p = mainAsParam31(op);
    const int rank = in->dimensions();
    std::vector<int> axes;
    // A list in the parameters wins over input 1. A list that is present but empty is not the same
    // as none: it reduces nothing and the input's shape is kept.
    if (p && p->dims()) {
      axes.assign(p->dims()->begin(), p->dims()->end());
    } else if (inputs.size() >= 2 && inputs[1]) {
      const Tensor* t = inputs[1];
      // -1 marks elements that are not 4 bytes wide and is turned into an error below. A count of
      // 0 is a valid empty list and needs no memory behind it.
      const int n = t->getType().bytes() == 4 ? t->elementSize() : -1;
      if (n < 0 || (n > 0 && !t->host<int32_t>())) {
        UlmoPrint("Reduction error: the axes input is not int32 memory\n");
        return false;
      }
      if (n > 0)
        axes.assign(t->host<int32_t>(), t->host<int32_t>() + n);
    } else {
      // No list from either source means reduction over the whole tensor, giving a result of 0
      // dimensions.
      out->setDimensions(0);
      return true;
    }
    // The set absorbs repeats: on 3 dimensions, axes 2 and -1 both become 2 and are reduced once.
    std::set<int> reduced;
    for (int a : axes) {
      // Negative axes count from the end. On 4 dimensions -1 becomes 3, while -5 becomes -1 and is
      // refused.
      const int v = a < 0 ? a + rank : a;
      if (v < 0 || v >= rank) {
        UlmoPrint("Reduction error: axis %d on %d dimensions\n", a, rank);
        return false;
      }
      reduced.insert(v);
    }
    // For input {2, 3, 4} and axis 1 the extents are {2, 4}, or {2, 1, 4} with keepDims. They are
    // gathered first because the output's rank is known only after the walk.
    const bool keep = p && p->keepDims();
    std::vector<int> extents;
    for (int i = 0; i < rank; ++i) {
      if (!reduced.count(i))
        extents.push_back(in->length(i));
      else if (keep)
        extents.push_back(1);
    }
    out->setDimensions(static_cast<int>(extents.size()));
    for (size_t i = 0; i < extents.size(); ++i)
      out->setLength(static_cast<int>(i), extents[i]);
    return true;
  }
};

// Outputs have 4 dimensions: a leading extent, the direction count, the input's dimension 1 and
// the unit count. Only the leading extent differs between the outputs.
class GRUSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || !inputs[0] || outputs.empty() || !outputs[0])
      return false;
    const Tensor* x = inputs[0];
    const GruParams* p = mainAsGru(op);
    if (x->dimensions() != 3) {
      UlmoPrint("RNNSequenceGRU error: input of %d dimensions\n",
                x->dimensions());
      return false;
    }
    const int units = p ? p->numUnits() : 0;
    const int directions = p && p->isBidirectional() ? 2 : 1;
    // Example: input {5, 3, 8} with 16 units in both directions gives {5, 2, 3, 16} when first is
    // 5. The input's last extent, 8, has no influence.
    auto set = [&](Tensor* t, int first) {
      t->setDimensions(4);
      t->setLength(0, first);
      t->setLength(1, directions);
      t->setLength(2, x->length(1));
      t->setLength(3, units);
      t->setElementType(x->getType());
      TensorUtils::describe(t)->layout = TensorUtils::describe(x)->layout;
    };
    // With keepAllOutputs, output 0 spans the input's dimension 0 and an optional output 1 has a
    // leading extent of 1. Otherwise output 0 takes that single-entry shape and output 1 is not
    // touched.
    if (p && p->keepAllOutputs()) {
      set(outputs[0], x->length(0));
      if (outputs.size() >= 2 && outputs[1])
        set(outputs[1], 1);
    } else {
      set(outputs[0], 1);
    }
    return true;
  }
};

// The output length comes from the limit and the box count alone. Box values and scores are not
// looked at, so it is an upper bound on how many indices can be selected.
class NonMaxSuppressionV2SizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    // Input 1 is not tested because this rule never reads it.
    if (inputs.size() < 3 || !inputs[0] || !inputs[2] || outputs.empty() ||
        !outputs[0]) {
      return false;
    }
    const Tensor* boxes = inputs[0];
    const Tensor* limit = inputs[2];
    // The limit's value is needed while sizes are computed, so it must already be in host memory.
    // The element count is tested before the first value is read.
    if (boxes->dimensions() < 1 || limit->elementSize() < 1 ||
        limit->getType().bytes() != 4 || !limit->host<int32_t>()) {
      UlmoPrint("NonMaxSuppressionV2 error: no box count or output limit\n");
      return false;
    }
    // A limit of 100 on 20 boxes gives 20; a negative limit gives 0, an empty output.
    const int n =
        std::max(0, std::min(limit->host<int32_t>()[0], boxes->length(0)));
    Tensor* out = outputs[0];
    out->setDimensions(1);
    out->setLength(0, n);
    out->setElementType(kInt32);
    TensorUtils::describe(out)->layout = TensorUtils::describe(boxes)->layout;
    return true;
  }
};

// Mean and variance: the input's extents with the listed axes kept as 1 (or
// dropped when keepDims is false), both NC4HW4; scalars without axes. Axes
// outside the input's dimensions match nothing.
class MomentsSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || !inputs[0] || outputs.size() < 2 || !outputs[0] ||
        !outputs[1]) {
      return false;
    }
    const Tensor* in = inputs[0];
    const MomentsParams* p = mainAsMoments(op);
    // Left empty when no axes are given, which makes both outputs scalars in the default NCHW
    // layout.
    std::vector<int> extents;
    DataFormat layout = DataFormat::NCHW;
    if (p && p->dims()) {
      // Input {1, 8, 4, 4} with axes {2, 3} gives {1, 8, 1, 1} with keepDims and {1, 8} without.
      const std::set<int> axes(p->dims()->begin(), p->dims()->end());
      for (int i = 0; i < in->dimensions(); ++i) {
        if (!axes.count(i))
          extents.push_back(in->length(i));
        else if (p->keepDims())
          extents.push_back(1);
      }
      layout = DataFormat::NC4HW4;
    }
    // Mean and variance share one shape, type and layout, so both outputs get identical records.
    for (int k = 0; k < 2; ++k) {
      Tensor* out = outputs[k];
      out->setElementType(in->getType());
      out->setDimensions(static_cast<int>(extents.size()));
      for (size_t i = 0; i < extents.size(); ++i)
        out->setLength(static_cast<int>(i), extents[i]);
      TensorUtils::describe(out)->layout = layout;
    }
    return true;
  }
};

}  // namespace

// The computers live in an unnamed namespace, so other files can obtain them only through these
// create functions.
std::unique_ptr<SizeComputer> createMomentsSizeComputer() {
  return std::make_unique<MomentsSizeComputer>();
}
std::unique_ptr<SizeComputer> createReductionSizeComputer() {
  return std::make_unique<ReductionSizeComputer>();
}
std::unique_ptr<SizeComputer> createGRUSizeComputer() {
  return std::make_unique<GRUSizeComputer>();
}
std::unique_ptr<SizeComputer> createNmsV2SizeComputer() {
  return std::make_unique<NonMaxSuppressionV2SizeComputer>();
}

}  // namespace Ulmo
