// ELU, Selu and Threshold have no execution of their own: they become
// element-wise commands on scalar constants joined by a Select on the mask
// x > 0 (x > threshold).
#include <cstring>
#include <memory>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/command_factory.h"
#include "ulmo/geometry/geometry_computer.h"

namespace Ulmo {
namespace geometry_activation_rewrites_detail {

// These codes reach CommandFactory as plain integers, so they must agree with the numbering its
// unary and binary commands use.
constexpr int32_t kUnaryExp = 7;
constexpr int32_t kBinarySub = 1;
constexpr int32_t kBinaryMul = 2;
constexpr int32_t kBinaryGreater = 10;

// A float scalar constant the context keeps.
Tensor* scalar(const Op* op, GeometryContext& context, float value) {
  // The empty shape gives a zero-dimensional tensor with one element. The context keeps the shared
  // reference, so the raw pointer outlives t; a constant stored as a temporary is gone after
  // context.clear().
  std::shared_ptr<Tensor> t =
      context.createConstTensor(op, {}, kFloat32, Tensor::TENSORFLOW);
  if (!t)
    return nullptr;
  t->host<float>()[0] = value;
  return t.get();
}

// A temporary shaped like x, appended just before the command that writes
// it.
Tensor* likeX(const Tensor* x, CommandList& list, bool int32 = false) {
  // copyShape replaces the placeholder rank-4 shape and brings the layout along. The list holds
  // the reference, so the raw pointer stored in commands stays valid while the list lives, even
  // when the temporaries vector grows.
  auto t = std::make_shared<Tensor>(4, Tensor::CAFFE);
  TensorUtils::copyShape(x, t.get(), true);
  if (int32)
    t->setElementType(kInt32);
  list.temporaries.push_back(t);
  return t.get();
}

// Inputs go in the order mask, value where the mask is set, value where it is not; swapping the
// last two would invert the activation.
Command selectCommand(Tensor* mask,
                      Tensor* positive,
                      Tensor* negative,
                      Tensor* out) {
  flatbuffers::FlatBufferBuilder builder(64);
  OpBuilder select(builder);
  select.add_type(OpType::Select);
  builder.Finish(select.Finish());
  return CommandFactory::opCommand(builder, {mask, positive, negative}, {out});
}

// The emptiness tests come first so that inputs[0] is not read from an empty vector. The output's
// type is not looked at.
bool floatInOut(const std::vector<Tensor*>& inputs,
                const std::vector<Tensor*>& outputs) {
  return !inputs.empty() && !outputs.empty() &&
         inputs[0]->getType() == kFloat32;
}

// Computes scale * x for x > 0 and scale * alpha * (exp(x) - 1) elsewhere, with scale 1 for ELU.
// For ELU with alpha 1, x = -1 gives e = 0.368, d = n = -0.632 and a clear mask, so Select yields
// -0.632; x = 2 sets the mask and comes out as 2.
class EluGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (!op || !floatInOut(inputs, outputs))
      return false;
    const bool selu = op->type() == OpType::Selu;
    // Without its table the operator has no defined result.
    const EluParams* elu = mainAsElu(op);
    const SeluParams* seluParams = mainAsSelu(op);
    if (selu ? !seluParams : !elu)
      return false;
    const float scale = selu ? seluParams->scale() : 1.0f;
    // Folding both factors into one constant saves a multiplication per element: scale 2 and alpha
    // 0.5 give the single factor 1.
    const float negativeFactor =
        selu ? seluParams->scale() * seluParams->alpha() : elu->alpha();
    Tensor* x = inputs[0];
    // The constants are made before the first command is appended, so a refused buffer returns
    // false with the list unchanged.
    Tensor* c1 = scalar(op, context, 1.0f);
    Tensor* c2 = scalar(op, context, negativeFactor);
    Tensor* c3 = scalar(op, context, 0.0f);
    Tensor* c4 = selu ? scalar(op, context, scale) : nullptr;
    if (!c1 || !c2 || !c3 || (selu && !c4))
      return false;
    Tensor* e = likeX(x, list);
    list.body.push_back(CommandFactory::unaryCommand(kUnaryExp, x, e));
    Tensor* d = likeX(x, list);
    list.body.push_back(CommandFactory::binaryCommand(kBinarySub, e, c1, d));
    Tensor* n = likeX(x, list);
    list.body.push_back(CommandFactory::binaryCommand(kBinaryMul, d, c2, n));
    Tensor* m = likeX(x, list, /*int32=*/true);
    // The comparison is strict, so x = 0 takes the negative branch, where exp(0) - 1 is 0 as well
    // and the two branches meet.
    list.body.push_back(
        CommandFactory::binaryCommand(kBinaryGreater, x, c3, m));
    Tensor* positive = x;
    if (selu) {
      positive = likeX(x, list);
      list.body.push_back(
          CommandFactory::binaryCommand(kBinaryMul, x, c4, positive));
    }
    list.body.push_back(selectCommand(m, positive, n, outputs[0]));
    return true;
  }
};

// Yields 1 where x exceeds the threshold and 0 elsewhere, reading the threshold from the alpha
// field of the ELU table. With threshold 0.5, an input of 0.5 gives 0 and 0.7 gives 1.
class ThresholdGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    const EluParams* params = mainAsElu(op);
    if (!params || !floatInOut(inputs, outputs))
      return false;
    Tensor* x = inputs[0];
    Tensor* threshold = scalar(op, context, params->alpha());
    Tensor* zero = scalar(op, context, 0.0f);
    Tensor* one = scalar(op, context, 1.0f);
    if (!threshold || !zero || !one)
      return false;
    Tensor* m = likeX(x, list, /*int32=*/true);
    list.body.push_back(
        CommandFactory::binaryCommand(kBinaryGreater, x, threshold, m));
    list.body.push_back(selectCommand(m, one, zero, outputs[0]));
    return true;
  }
};

}  // namespace geometry_activation_rewrites_detail

// One computer serves both types and tells them apart by op->type() on each call.
void registerGeometryElu() {
  GeometryComputer::registerComputer(
      std::make_shared<geometry_activation_rewrites_detail::EluGeometry>(),
      {static_cast<int>(OpType::ELU), static_cast<int>(OpType::Selu)}, 0);
}

void registerGeometryThreshold() {
  GeometryComputer::registerComputer(
      std::make_shared<
          geometry_activation_rewrites_detail::ThresholdGeometry>(),
      {static_cast<int>(OpType::Threshold)}, 0);
}

}  // namespace Ulmo
