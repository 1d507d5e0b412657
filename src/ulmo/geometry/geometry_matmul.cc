// Geometry of MatMul and BatchMatMul with batch dimensions: a product whose
// output is two-dimensional stays one command; a batched one becomes a
// counted loop (one While, one MatMul command per output matrix) whose
// operands move by one matrix an iteration, or, when batch dimensions
// broadcast, by the matrix indexes of two int32 constant tables.
#include <memory>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/command_factory.h"
#include "ulmo/geometry/geometry_computer.h"

namespace Ulmo {
namespace {

bool isPacked(const Tensor* t) {
  return t && TensorUtils::describe(t)->layout == DataFormat::NC4HW4;
}

// A row-major tensor of `t`'s shape, without memory, kept by the list.
Tensor* plainLike(const Tensor* t, CommandList& list) {
  std::shared_ptr<Tensor> p(Tensor::create({1}, t->getType(), Tensor::CAFFE));
  TensorUtils::copyShapeToLayout(t, p.get(), DataFormat::NCHW);
  p->setElementType(t->getType());
  list.temporaries.push_back(p);
  return p.get();
}

// The product kernel and its loop address operands as row-major matrices,
// while a packed tensor keeps its channel blocks outermost (at batch 1 the
// two orders agree). Packed operands are read through row-major views and
// a packed output becomes a view of a row-major product: its layout flag
// stays what the size rule gave it, and its memory matches that flag.
void readPackedAsRows(std::vector<Tensor*>& inputs,
                      std::vector<Tensor*>& outputs,
                      CommandList& list) {
  for (Tensor*& t : inputs) {
    if (!isPacked(t))
      continue;
    Tensor* rows = plainLike(t, list);
    TensorUtils::makeViewRegions(t, rows);
    t = rows;
  }
  if (isPacked(outputs[0])) {
    Tensor* packed = outputs[0];
    outputs[0] = plainLike(packed, list);
    TensorUtils::makeViewRegions(outputs[0], packed);
  }
}

class MatMulGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.size() < 2 || outputs.empty())
      return false;
    TensorDescription* original = TensorUtils::describe(outputs[0]);
    original->regions.clear();
    auto empty = [](const Tensor* t) {
      return t->getType().bytes() == 0 || t->size() / t->getType().bytes() == 0;
    };
    if (empty(inputs[0]) || empty(inputs[1])) {
      original->memoryType = TensorDescription::MEMORY_VIRTUAL;
      return true;
    }
    // A view left by an earlier, empty resize is written again.
    original->memoryType = TensorDescription::MEMORY_BACKEND;
    std::vector<Tensor*> rowInputs = inputs;
    std::vector<Tensor*> rowOutputs = outputs;
    readPackedAsRows(rowInputs, rowOutputs, list);
    Tensor* A = rowInputs[0];
    Tensor* B = rowInputs[1];
    Tensor* bias = rowInputs.size() >= 3 ? rowInputs[2] : nullptr;
    Tensor* C = rowOutputs[0];
    if (C->dimensions() == 2) {
      Command command;
      command.op = op;
      command.inputs = rowInputs;
      command.outputs = rowOutputs;
      list.body.push_back(std::move(command));
      return true;
    }
    // Products need two matrix dimensions on every side.
    if (C->dimensions() < 2 || A->dimensions() < 2 || B->dimensions() < 2)
      return false;
    bool transposeA = false, transposeB = false;
    if (op->type() == OpType::BatchMatMul) {
      if (const BatchMatMulParams* p = mainAsBatchMatMul(op)) {
        transposeA = p->transposeA();
        transposeB = p->transposeB();
      }
    } else if (const MatMulParams* p = mainAsMatMul(op)) {
      transposeA = p->transposeA();
      transposeB = p->transposeB();
    }
    const int ad = A->dimensions(), bd = B->dimensions(),
              cdims = C->dimensions();
    const int e = transposeA ? A->length(ad - 1) : A->length(ad - 2);
    const int l = transposeA ? A->length(ad - 2) : A->length(ad - 1);
    const int h = transposeB ? B->length(bd - 2) : B->length(bd - 1);
    const int nb = cdims - 2;
    std::vector<int32_t> sC(nb, 0), sA(nb, 0), sB(nb, 0);
    int64_t pC = 1, pA = 1, pB = 1;
    for (int i = nb - 1; i >= 0; --i) {
      sC[i] = static_cast<int32_t>(pC);
      pC *= C->length(i);
      const int ja = i - (cdims - ad);
      if (ja >= 0 && ja < ad - 2 && A->length(ja) >= 2) {
        sA[i] = static_cast<int32_t>(pA);
        pA *= A->length(ja);
      }
      const int jb = i - (cdims - bd);
      if (jb >= 0 && jb < bd - 2 && B->length(jb) >= 2) {
        sB[i] = static_cast<int32_t>(pB);
        pB *= B->length(jb);
      }
    }
    // The loop counts iterations and steps in 32 bits.
    const int64_t eh = int64_t{e} * h, el = int64_t{e} * l, lh = int64_t{l} * h;
    if (pC > INT32_MAX || eh > INT32_MAX || el > INT32_MAX || lh > INT32_MAX)
      return false;
    const bool broadcast = !(pA == pB && pA == pC);

    flatbuffers::FlatBufferBuilder builder(1024);
    flatbuffers::Offset<Op> inner;
    {
      MatMulParamsBuilder param(builder);
      param.add_transposeA(transposeA);
      param.add_transposeB(transposeB);
      const auto p = param.Finish();
      OpBuilder ob(builder);
      ob.add_type(OpType::MatMul);
      ob.add_main_type(OpParameter::MatMulParams);
      ob.add_main(p.Union());
      inner = ob.Finish();
    }
    auto view = [&](std::vector<int32_t> stride) {
      return CreateViewInfo(builder, 0, builder.CreateVector(stride));
    };
    std::vector<flatbuffers::Offset<ViewInfo>> views = {
        view({h, 0, 1}),
        view(transposeA ? std::vector<int32_t>{1, e, 0}
                        : std::vector<int32_t>{l, 1, 0}),
        view(transposeB ? std::vector<int32_t>{0, 1, l}
                        : std::vector<int32_t>{0, h, 1})};
    std::vector<int32_t> steps = {static_cast<int32_t>(eh),
                                  static_cast<int32_t>(el),
                                  static_cast<int32_t>(lh)};
    std::vector<int32_t> operands, sources, inputSlots, outputSlots;
    int32_t slotCount;
    if (broadcast) {
      operands = {4, 0, 1};
      sources = {-1, 2, 3};
      inputSlots = {0, 1, 2, 3};
      outputSlots = {4};
      slotCount = 5;
    } else {
      operands = {2, 0, 1};
      sources = {-1, -1, -1};
      inputSlots = {0, 1};
      outputSlots = {2};
      slotCount = 3;
    }
    if (bias) {
      views.push_back(view({0, 0, 1}));
      steps.push_back(0);
      operands.push_back(slotCount);
      sources.push_back(-1);
      inputSlots.push_back(slotCount);
      ++slotCount;
    }
    const auto command = CreateRegionCommand(
        builder, inner, builder.CreateVector(views),
        builder.CreateVector(operands), builder.CreateVector(steps),
        builder.CreateVector(std::vector<int32_t>{e, l, h}), -1,
        builder.CreateVector(sources));
    const auto loop = CreateLoopParams(
        builder, builder.CreateVector(inputSlots),
        builder.CreateVector(outputSlots), 0, slotCount,
        static_cast<int32_t>(pC), true, builder.CreateVector({command}));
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

    std::vector<Tensor*> commandInputs = {A, B};
    if (broadcast) {
      auto tableA = context.createConstTensor(op, {static_cast<int>(pC)},
                                              kInt32, Tensor::TENSORFLOW);
      auto tableB = context.createConstTensor(op, {static_cast<int>(pC)},
                                              kInt32, Tensor::TENSORFLOW);
      if (!tableA || !tableB)
        return false;
      int32_t* ia = tableA->host<int32_t>();
      int32_t* ib = tableB->host<int32_t>();
      for (int64_t i = 0; i < pC; ++i) {
        int64_t r = i, a = 0, b = 0;
        for (int k = 0; k < nb; ++k) {
          const int64_t q = r / sC[k];
          r %= sC[k];
          a += q * sA[k];
          b += q * sB[k];
        }
        ia[i] = static_cast<int32_t>(a);
        ib[i] = static_cast<int32_t>(b);
      }
      commandInputs.push_back(tableA.get());
      commandInputs.push_back(tableB.get());
    }
    if (bias)
      commandInputs.push_back(bias);
    list.body.push_back(CommandFactory::opCommand(builder, commandInputs, {C}));
    return true;
  }
};

}  // namespace

void registerGeometryBatchMatMul() {
  GeometryComputer::registerComputer(
      std::make_shared<MatMulGeometry>(),
      {static_cast<int>(OpType::BatchMatMul), static_cast<int>(OpType::MatMul)},
      2);
}

}  // namespace Ulmo
