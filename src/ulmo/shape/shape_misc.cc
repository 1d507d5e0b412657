// Shape rules of the rarely used operators whose output size depends on
// input values or on outside code: Range, SetDiff1D, AsString and Plugin.
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "ulmo/core/model.h"
#include "ulmo/core/plugin.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"
#include "ulmo/shape/size_computer.h"

namespace Ulmo {
namespace shape_misc_detail {

// Changes only the format field; the extents of the output stay as the rule has set them.
void setLayoutOf(Tensor* out, const Tensor* from) {
  TensorUtils::describe(out)->layout = TensorUtils::describe(from)->layout;
}

// A first element readable as a 32-bit word.
bool hasFirstWord(const Tensor* t) {
  // The null test comes first because the other conditions dereference the tensor. Four bytes per
  // element rules out narrower and wider types, and a size of at least 4 bytes means that one
  // element exists.
  return t && t->getType().bytes() == 4 && t->size() >= 4 && t->buffer();
}

// ceil(|span / delta|) in single precision. A zero or NaN delta, or a NaN
// bound, has no length: the quotient would be infinite or NaN and its
// conversion undefined.
int rangeLength(float span, float delta) {
  if (delta == 0.0f || std::isnan(delta) || std::isnan(span))
    return 0;
  // The absolute value lets descending ranges share the formula: a span of -10 with delta -3 gives
  // 3.33, rounded up to 4, just as 10 with 3 does.
  const float length = std::ceil(std::fabs(span / delta));
  // Written as a negated comparison so that NaN is caught too, as it arises when an infinite span
  // is divided by an infinite delta.
  if (!(length >= 0.0f))
    return 0;
  // The bound is 2^31, the first float past the int range. Longer and infinite ranges are capped
  // here, because converting them would be undefined.
  if (length >= 2147483648.0f)
    return INT32_MAX;
  return static_cast<int>(length);
}

// Reads the start, limit and delta values while sizing, so all three must hold data by then. The
// type of start selects the float or the integer branch and becomes the output's element type.
class RangeSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 3 || outputs.empty())
      return false;
    for (int i = 0; i < 3; ++i) {
      if (!hasFirstWord(inputs[i]))
        return false;
    }
    const Tensor* startT = inputs[0];
    Tensor* out = outputs[0];
    int length = 0;
    if (startT->getType().code == ElementType::kFloat) {
      const float start = startT->host<float>()[0];
      const float limit = inputs[1]->host<float>()[0];
      const float delta = inputs[2]->host<float>()[0];
      // A delta that points away from the limit gives an empty range instead of an error: start 5,
      // limit 1, delta 1 has length 0, while delta -2 gives 4 / 2 = 2. Without this test the
      // absolute value in rangeLength would hide the wrong direction.
      const bool empty =
          (delta > 0 && start > limit) || (delta <= 0 && start < limit);
      length = empty ? 0 : rangeLength(limit - start, delta);
      out->setElementType(kFloat32);
    } else if (startT->getType().code == ElementType::kInt) {
      const int32_t startI = startT->host<int32_t>()[0];
      const int32_t limitI = inputs[1]->host<int32_t>()[0];
      const int32_t deltaI = inputs[2]->host<int32_t>()[0];
      const bool empty =
          (deltaI <= 0 && startI < limitI) || (deltaI > 0 && limitI < startI);
      // Both bounds are converted before they are subtracted, since the int32 difference of a
      // large positive limit and a large negative start could overflow.
      length = empty ? 0
                     : rangeLength(static_cast<float>(limitI) -
                                       static_cast<float>(startI),
                                   static_cast<float>(deltaI));
      out->setElementType(kInt32);
    }
    out->setDimensions(1);
    out->setLength(0, length);
    setLayoutOf(out, startT);
    TensorUtils::setLinearLayout(out);
    return true;
  }
};

// Counts the elements of x that do not occur in y. Repeated elements of x count each time: x = {1,
// 2, 2, 3} with y = {3} gives 3. The scan compares each x with y until a match, so the cost grows
// with the product of both lengths.
class SetDiff1DSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 2 || outputs.empty())
      return false;
    const Tensor* x = inputs[0];
    const Tensor* y = inputs[1];
    if (x->getType().code != ElementType::kInt ||
        y->getType().code != ElementType::kInt) {
      return false;
    }
    Tensor* out = outputs[0];
    // Rank, layout and type are written before the width and buffer checks, so the output is
    // meaningful only when the rule returns true.
    out->setDimensions(1);
    setLayoutOf(out, x);
    out->setElementType(x->getType());
    // Compared as 32-bit words: narrower integers would be read past their
    // ends.
    if (x->getType().bits != 32 || y->getType().bits != 32 || x->size() < 0 ||
        y->size() < 0 || (x->size() > 0 && !x->buffer()) ||
        (y->size() > 0 && !y->buffer())) {
      return false;
    }
    // The checks above accept a missing buffer only for a tensor of size zero. Its loop then runs
    // no iteration, so a null pointer here is not read.
    const int nx = x->elementSize();
    const int ny = y->elementSize();
    const int32_t* a = x->host<int32_t>();
    const int32_t* b = y->host<int32_t>();
    int count = 0;
    for (int i = 0; i < nx; ++i) {
      bool found = false;
      // Stops at the first match; one equal element in y is enough to drop a[i].
      for (int j = 0; j < ny && !found; ++j)
        found = b[j] == a[i];
      if (!found)
        ++count;
    }
    out->setLength(0, count);
    TensorUtils::setLinearLayout(out);
    return true;
  }
};

class AsStringSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty())
      return false;
    // Must come before the layout test below, because the copy brings the input's layout along and
    // would undo the change to channel-first.
    TensorUtils::copyShape(inputs[0], outputs[0], true);
    // Each element becomes a 64-bit handle to its text, whatever the width of the input type.
    outputs[0]->setElementType(ElementType(ElementType::kHandle, 64));
    // Strings are never packed: a packed input's texts are channel-first.
    if (TensorUtils::describe(outputs[0])->layout == DataFormat::NC4HW4)
      TensorUtils::describe(outputs[0])->layout = DataFormat::NCHW;
    TensorUtils::setLinearLayout(outputs[0]);
    return true;
  }
};

using ShapeKernelRegistry =
    plugin::ComputeKernelRegistry<plugin::PluginShapeKernel>;

// Leaves the sizing to a kernel looked up by the plugin's type name. The rule itself only gathers
// the attributes, hands over the tensors and reports a failure.
class PluginSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    // Only logs. Control goes on to the lookup, so the result still depends on the kernel.
    if (inputs.empty() && outputs.empty()) {
      UlmoPrint("Check failed: %s ==> %s\n",
                "inputs.size() > 0 || outputs.size() > 0",
                "\"Plugin op should has inputs or outputs, or both of "
                "them.\"");
    }
    const PluginParams* params = mainAsPlugin(op);
    // Parameters or type may be absent from the model; the name is then empty instead of being
    // read through a null pointer.
    const std::string name =
        params && params->type() ? params->type()->str() : std::string();
    // Holds the kernel until the rule returns, which covers the compute call below.
    std::shared_ptr<plugin::PluginShapeKernel> kernel(
        ShapeKernelRegistry::get(name));
    if (!kernel) {
      UlmoPrint("Check failed: %s ==> %s\n", "nullptr != kernel.get()",
                "\"Shape inference kernel has not been registered for plugin "
                "op.\"");
      return false;
    }
    plugin::PluginShapeContext context(inputs, outputs);
    if (params && params->attributes()) {
      for (const Attribute* attribute : *params->attributes()) {
        // An attribute without a key has no name to be stored under and is skipped. The context
        // receives the attribute's pointer, so the operator's data must stay alive until compute
        // has returned.
        if (attribute && attribute->key())
          context.setAttribute(attribute->key()->str(), attribute);
      }
    }
    const bool result = kernel->compute(&context);
    if (!result)
      UlmoPrint("Plugin op infer shape failed with false returned.");
    return result;
  }
};

}  // namespace shape_misc_detail

// The rule classes stay in the detail namespace; callers get a SizeComputer that they own. The
// three functions below do the same for the other rules.
std::unique_ptr<SizeComputer> createRangeSizeComputer() {
  return std::make_unique<shape_misc_detail::RangeSizeComputer>();
}
std::unique_ptr<SizeComputer> createSetDiff1DSizeComputer() {
  return std::make_unique<shape_misc_detail::SetDiff1DSizeComputer>();
}
std::unique_ptr<SizeComputer> createAsStringSizeComputer() {
  return std::make_unique<shape_misc_detail::AsStringSizeComputer>();
}
std::unique_ptr<SizeComputer> createPluginSizeComputer() {
  return std::make_unique<shape_misc_detail::PluginSizeComputer>();
}

}  // namespace Ulmo
