// Geometry of the element-wise operators that have no execution of their
// own shape: TanH and Sigmoid become unary commands, and Select reads
// broadcast views of the inputs smaller than its output.
#include <memory>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/command_factory.h"
#include "ulmo/geometry/geometry_computer.h"

namespace Ulmo {
namespace {

constexpr int32_t kUnaryTanh = 29;
constexpr int32_t kUnarySigmoid = 30;

class GeometryActivation : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.empty() || outputs.empty())
      return false;
    const int32_t kind =
        op && op->type() == OpType::TanH ? kUnaryTanh : kUnarySigmoid;
    list.body.push_back(
        CommandFactory::unaryCommand(kind, inputs[0], outputs[0]));
    return true;
  }
};

class SelectGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.size() < 3 || outputs.empty())
      return false;
    Tensor* out = outputs[0];
    const int64_t outCount = out->size() / out->getType().bytes();
    Command command;
    command.op = op;
    command.outputs = {out};
    for (size_t i = 0; i < 3; ++i) {
      Tensor* input = inputs[i];
      const int64_t count = input->size() / input->getType().bytes();
      if (count == outCount) {
        command.inputs.push_back(input);
        continue;
      }
      auto view = std::make_shared<Tensor>(out->dimensions());
      TensorUtils::copyShape(out, view.get(), true);
      view->setElementType(input->getType());
      TensorUtils::makeReshapeRegions(input, view.get());
      list.temporaries.push_back(view);
      command.inputs.push_back(view.get());
    }
    list.body.push_back(std::move(command));
    return true;
  }
};

}  // namespace

void registerGeometryActivation() {
  GeometryComputer::registerComputer(
      std::make_shared<GeometryActivation>(),
      {static_cast<int>(OpType::TanH), static_cast<int>(OpType::Sigmoid)}, 0);
}

void registerGeometrySelect() {
  GeometryComputer::registerComputer(std::make_shared<SelectGeometry>(),
                                     {static_cast<int>(OpType::Select)}, 0);
}

}  // namespace Ulmo
