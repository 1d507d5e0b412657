// Geometry of the element-wise operators that have no execution of their
// own shape: TanH and Sigmoid become unary commands, and Select and
// BinaryOp read broadcast views of the inputs smaller than their output.
#include <memory>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/command_factory.h"
#include "ulmo/geometry/geometry_computer.h"
#include "ulmo/geometry/geometry_packed.h"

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

int64_t ElementCount(const Tensor* t) {
  return t->size() / t->getType().bytes();
}

// The CPU execution runs two equal counts or one single element against
// the rest; any other broadcast reads views shaped like the output whose
// regions repeat the smaller input (numpy's rule, right-aligned).
class BinaryOpGeometry : public GeometryComputer {
 public:
  // One While whose commands each apply the operation over one region of
  // the broadcast: C and the whole input at the region's destination side,
  // the broadcast input at its source side. False (nothing added) when the
  // broadcast needs too many regions for one table.
  static bool loopForm(const Op* op,
                       Tensor* broadcast,
                       bool broadcastIsA,
                       const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs,
                       CommandList& list) {
    Tensor* c = outputs[0];
    Tensor view(4, Tensor::CAFFE);
    TensorUtils::copyShape(c, &view, true);
    view.setElementType(c->getType());
    TensorUtils::makeReshapeRegions(broadcast, &view);
    // Each region becomes a command of the loop's table; a broadcast that
    // needs thousands is read through a view instead, which keeps the table
    // (and its flatbuffer) small.
    constexpr size_t kMaxLoopCommands = 4096;
    if (TensorUtils::describe(&view)->regions.size() > kMaxLoopCommands)
      return false;
    std::unique_ptr<OpT> copy(op->UnPack());
    flatbuffers::FlatBufferBuilder builder(1024);
    auto makeView = [&](const View& v) {
      return CreateViewInfo(
          builder, v.offset,
          builder.CreateVector(std::vector<int32_t>(v.stride, v.stride + 3)));
    };
    std::vector<flatbuffers::Offset<RegionCommand>> commands;
    for (const RasterRegion& r : TensorUtils::describe(&view)->regions) {
      const auto inner = Op::Pack(builder, copy.get());
      const auto dst = makeView(r.dst);
      const auto src = makeView(r.src);
      const std::vector<flatbuffers::Offset<ViewInfo>> views = {
          dst, broadcastIsA ? src : dst, broadcastIsA ? dst : src};
      commands.push_back(CreateRegionCommand(
          builder, inner, builder.CreateVector(views),
          builder.CreateVector(std::vector<int32_t>{2, 0, 1}),
          builder.CreateVector(std::vector<int32_t>{0, 0, 0}),
          builder.CreateVector(std::vector<int32_t>(r.size, r.size + 3)), -1,
          builder.CreateVector(std::vector<int32_t>{-1, -1, -1})));
    }
    const auto loop = CreateLoopParams(
        builder, builder.CreateVector(std::vector<int32_t>{0, 1}),
        builder.CreateVector(std::vector<int32_t>{2}), 0, 3, 1, false,
        builder.CreateVector(commands));
    flatbuffers::Offset<flatbuffers::String> name;
    if (op->name())
      name = builder.CreateString(op->name()->str());
    OpBuilder ob(builder);
    ob.add_type(OpType::While);
    ob.add_main_type(OpParameter::LoopParams);
    ob.add_main(loop.Union());
    if (op->name())
      ob.add_name(name);
    builder.Finish(ob.Finish());
    list.body.push_back(
        CommandFactory::opCommand(builder, {inputs[0], inputs[1]}, outputs));
    return true;
  }

  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.size() < 2 || outputs.empty())
      return false;
    Tensor* a = inputs[0];
    Tensor* b = inputs[1];
    Tensor* c = outputs[0];
    const int64_t countA = ElementCount(a);
    const int64_t countB = ElementCount(b);
    const int64_t countC = ElementCount(c);
    const DataFormat layoutC = TensorUtils::describe(c)->layout;
    // Packed counts include the padding of the last channel block, so
    // [N, 1, H, W] and [N, 4, H, W] count alike: shapes decide.
    auto needsView = [&](const Tensor* x, int64_t count) {
      const DataFormat layout = TensorUtils::describe(x)->layout;
      return count != countC || layout != layoutC ||
             (layout == DataFormat::NC4HW4 && x->shape() != c->shape());
    };
    const bool viewA = needsView(a, countA);
    const bool viewB = needsView(b, countB);
    Command command;
    command.op = op;
    command.outputs = outputs;
    if (countA == 1 || countB == 1 || (!viewA && !viewB)) {
      command.inputs = {a, b};
      list.body.push_back(std::move(command));
      return true;
    }
    // The CPU runs a float broadcast of one input as a loop over strided
    // views of the inputs themselves, one command per broadcast region,
    // instead of materialising the broadcast. The loop's kernels work on
    // 32-bit elements, so every operand must be 32-bit.
    const int32_t forward = context.forwardType();
    const DataFormat layoutA = TensorUtils::describe(a)->layout;
    const DataFormat layoutB = TensorUtils::describe(b)->layout;
    auto is32 = [](const Tensor* t) { return t->getType().bits == 32; };
    if ((forward == 0 || forward == 13) && layoutA == layoutC &&
        layoutB == layoutC && layoutC != DataFormat::NC4HW4 && viewA != viewB &&
        a->getType() == kFloat32 && b->getType() == kFloat32 && is32(c)) {
      if (loopForm(op, viewA ? a : b, viewA, inputs, outputs, list))
        return true;
    }
    // The view keeps its input's element type, not the output's: a
    // comparison's int32 output would otherwise make the execution read
    // float operands as integers.
    auto broadcastView = [&](Tensor* x) {
      auto view = std::make_shared<Tensor>(4, Tensor::CAFFE);
      TensorUtils::copyShape(c, view.get(), true);
      view->setElementType(x->getType());
      TensorUtils::makeReshapeRegions(x, view.get());
      list.temporaries.push_back(view);
      return view.get();
    };
    command.inputs = {viewA ? broadcastView(a) : a,
                      viewB ? broadcastView(b) : b};
    list.body.push_back(std::move(command));
    return true;
  }
};

}  // namespace

void registerGeometryBinary() {
  GeometryComputer::registerComputer(std::make_shared<BinaryOpGeometry>(),
                                     {static_cast<int>(OpType::BinaryOp)}, 0);
}

void registerGeometryActivation() {
  GeometryComputer::registerComputer(
      std::make_shared<GeometryActivation>(),
      {static_cast<int>(OpType::TanH), static_cast<int>(OpType::Sigmoid)}, 0);
}

void registerGeometrySelect() {
  // The three operands are matched by element count: packed counts include
  // padding lanes, so packed operands are read through channel-first views.
  GeometryComputer::registerComputer(std::make_shared<ChannelFirstGeometry>(
                                         std::make_shared<SelectGeometry>()),
                                     {static_cast<int>(OpType::Select)}, 0);
}

}  // namespace Ulmo
