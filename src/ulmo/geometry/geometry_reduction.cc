// Reduction geometry: a reduction over any set of axes becomes a chain of
// reductions over the middle axis of [outside, axis, inside] views, one per
// run of consecutive reduced axes; the output is a view of the last one.
#include <algorithm>
#include <memory>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/command_factory.h"
#include "ulmo/geometry/geometry_computer.h"
#include "ulmo/geometry/reduction_utils.h"

namespace Ulmo {

// Axes in the second input win over the parameter's list; if that input is present but holds none,
// all axes are reduced. inputs[0] must not be null, its element count must fit int32_t, and the
// result has at least one group.
std::vector<ReduceGroup> ReductionUtils::computeGroups(
    const std::vector<Tensor*>& inputs,
    const Op* op) {
  std::vector<int> axes;
  if (inputs.size() >= 2 && inputs[1]) {
    const Tensor* t = inputs[1];
    if (t->elementSize() > 0 && t->host<int32_t>())
      axes.assign(t->host<int32_t>(), t->host<int32_t>() + t->elementSize());
  } else if (const ReductionParams* p = mainAsParam31(op)) {
    if (p->dims())
      axes.assign(p->dims()->begin(), p->dims()->end());
  }
  const Tensor* x = inputs[0];
  const int D = x->dimensions();
  int64_t T = 1;
  for (int i = 0; i < D; ++i)
    T *= x->length(i);
  const int32_t total = static_cast<int32_t>(T);
  if (axes.empty())
    return {{1, total, 1}};
  for (int& a : axes) {
    if (a < 0)
      a += D;
  }
  // Sorting puts neighbouring axes side by side: {3, 0, 1} gives the runs (0, 2) and (3, 1). A
  // repeated axis starts another run but is not reduced twice, as its extent is 1 by then.
  std::sort(axes.begin(), axes.end());
  std::vector<std::pair<int, int>> runs;  // start, length
  for (size_t i = 0; i < axes.size(); ++i) {
    if (!runs.empty() && axes[i] == runs.back().first + runs.back().second)
      ++runs.back().second;
    else
      runs.push_back({axes[i], 1});
  }
  // Extents as the chain shrinks them: a reduced axis becomes 1 for the runs after it. For {2, 3,
  // 4, 5} with axes 1 and 3 the groups are {2, 3, 20} and then {8, 5, 1}.
  std::vector<int64_t> e(D);
  for (int i = 0; i < D; ++i)
    e[i] = x->length(i);
  std::vector<ReduceGroup> groups;
  for (const auto& run : runs) {
    if (run.first >= D || run.first < 0)
      break;
    ReduceGroup g;
    int64_t outside = 1, axis = 1, inside = 1;
    for (int i = 0; i < run.first; ++i)
      outside *= e[i];
    const int stop = std::min(D, run.first + run.second);
    for (int i = run.first; i < stop; ++i) {
      axis *= e[i];
      e[i] = 1;
    }
    for (int i = stop; i < D; ++i)
      inside *= e[i];
    if (axis == 1)
      continue;
    g.outside = static_cast<int32_t>(outside);
    g.axis = static_cast<int32_t>(axis);
    g.inside = static_cast<int32_t>(inside);
    groups.push_back(g);
  }
  // With no group left, one pass over a middle axis of length 1 still gives the caller a command
  // and an output to view.
  if (groups.empty())
    return {{1, 1, total}};
  return groups;
}

// Row-major strides, innermost last: extents {2, 3, 4} give {12, 4, 1} and the return value 24. A
// count of 0 returns 1.
int32_t computeStrides(int32_t* strides, const int32_t* extents, int count) {
  int32_t product = 1;
  for (int i = count - 1; i >= 0; --i) {
    strides[i] = product;
    product *= extents[i];
  }
  return product;
}

// Undoes the layout of computeStrides: with strides {12, 4, 1}, index 17 becomes (1, 1, 1). No
// stride may be 0, as each one divides.
void offsetToCoordinate(int32_t* coordinates,
                        const int32_t* strides,
                        int count,
                        int32_t index) {
  for (int i = 0; i < count; ++i) {
    coordinates[i] = index / strides[i];
    index %= strides[i];
  }
}

namespace {

class ReductionGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.empty() || !inputs[0] || outputs.empty() || !outputs[0])
      return false;
    Tensor* x = inputs[0];
    Tensor* y = outputs[0];
    const ReductionParams* p = mainAsParam31(op);
    const int operation = p ? p->operation() : 0;
    int64_t count = 1;
    for (int i = 0; i < x->dimensions(); ++i)
      count *= x->length(i);
    if (count > INT32_MAX)
      return false;
    if (count == 0) {
      // Over no element: a product is 1; the other kinds have no value, so
      // their output is zeros rather than unwritten memory.
      if (!context.acquireConstBuffer(y))
        return false;
      const int64_t n = std::max(1, y->elementSize());
      std::fill_n(y->host<uint8_t>(), n * y->getType().bytes(), 0);
      if (operation == 6) {
        if (y->getType() == kFloat32)
          y->host<float>()[0] = 1.0f;
        else
          y->host<int32_t>()[0] = 1;
      }
      return true;
    }
    Tensor* current = x;
    const std::vector<ReduceGroup> groups =
        ReductionUtils::computeGroups(inputs, op);
    for (size_t g = 0; g < groups.size(); ++g) {
      const ReduceGroup& group = groups[g];
      // A view that only regroups the axes, so the values keep their linear order and no copy
      // command is appended.
      std::shared_ptr<Tensor> in(
          Tensor::create({group.outside, group.axis, group.inside},
                         x->getType(), x->dimensionType()));
      TensorDescription* des = TensorUtils::describe(in.get());
      des->memoryType = TensorDescription::MEMORY_VIRTUAL;
      des->regions.resize(1);
      TensorUtils::setupFullRegion(des->regions[0], current);
      std::shared_ptr<Tensor> out(Tensor::create(
          {group.outside, 1, group.inside}, x->getType(), x->dimensionType()));
      // The list must own both tensors, since the regions and the command refer to them by raw
      // pointer after this iteration ends.
      list.temporaries.push_back(in);
      list.temporaries.push_back(out);
      list.body.push_back(
          CommandFactory::reductionCommand(operation, in.get(), out.get()));
      // The next group reads this result under new extents with the same product: {2, 1, 20} and
      // {8, 5, 1} both hold 40 values.
      current = out.get();
    }
    // computeGroups returned at least one group, so y views a reduction result here and not x
    // itself.
    TensorDescription* yd = TensorUtils::describe(y);
    yd->memoryType = TensorDescription::MEMORY_VIRTUAL;
    yd->regions.resize(1);
    TensorUtils::setupFullRegion(yd->regions[0], current);
    return true;
  }
};

}  // namespace

void registerGeometryReduction() {
  GeometryComputer::registerComputer(std::make_shared<ReductionGeometry>(),
                                     {static_cast<int>(OpType::Reduction)}, 0);
}

}  // namespace Ulmo
