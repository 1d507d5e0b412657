// Geometry of the LSTM family.
//
// LSTM over a whole sequence, in one direction or both: per direction three
// counted loops (While commands whose bodies are loop commands) — the input
// projection of every time step in one product, the first step, then the
// remaining steps in order. The hidden state of a step is written straight
// into the output and read back from there by the next step; the cell state
// is one temporary updated in place. Gate order in every 4H dimension:
// input, output, forget, cell candidate. The form whose weights live in the
// parameter table repacks them once per operator into constants of that
// order and runs the tensor form between two transposing views.
//
// LSTMBlockCell: one step of an LSTM cell for N sequences as a matrix
// product with bias (gate order i, candidate, f, o) and element-wise
// commands, with optional peephole weights and a clip of the cell state.
// The input and the previous hidden state are joined, and the product split
// into its four gates, through views that cost no command of their own.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/command_factory.h"
#include "ulmo/geometry/geometry_computer.h"

namespace Ulmo {
namespace {

constexpr int kLstmAdd = 0;
constexpr int kLstmMul = 2;
constexpr int kLstmGreater = 10;
constexpr int kLstmLess = 12;
constexpr int kLstmTanh = 29;
constexpr int kLstmSigmoid = 30;

// One region copying rows x columns from `origin` (row stride
// `sourceRowStride`) to the view's rows of `destRowStride` at `destOffset`.
void LstmAddRowsRegion(Tensor* view,
                       Tensor* origin,
                       int rows,
                       int columns,
                       int sourceOffset,
                       int sourceRowStride,
                       int destOffset,
                       int destRowStride) {
  TensorDescription* d = TensorUtils::describe(view);
  d->memoryType = TensorDescription::MEMORY_VIRTUAL;
  RasterRegion r;
  r.origin = origin;
  r.size[0] = rows;
  r.size[1] = columns;
  r.size[2] = 1;
  r.src.offset = sourceOffset;
  r.src.stride[0] = sourceRowStride;
  r.src.stride[1] = 1;
  r.src.stride[2] = 1;
  r.dst.offset = destOffset;
  r.dst.stride[0] = destRowStride;
  r.dst.stride[1] = 1;
  r.dst.stride[2] = 1;
  d->regions.push_back(r);
}

class LSTMBlockCellGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.size() < 8 || outputs.size() < 7)
      return false;
    for (const Tensor* t : inputs) {
      if (!t)
        return false;
    }
    Tensor* x = inputs[0];
    Tensor* cPrev = inputs[1];
    Tensor* hPrev = inputs[2];
    Tensor* weights = inputs[3];
    Tensor* bias = inputs[7];
    if (x->dimensions() != 2 || hPrev->dimensions() != 2 ||
        cPrev->dimensions() != 2) {
      return false;
    }
    const int n = x->length(0);
    const int in = x->length(1);
    const int h = hPrev->length(1);
    // The views below read these extents; a model whose blobs disagree
    // with them would be read past their ends.
    if (n <= 0 || in <= 0 || h <= 0 || hPrev->length(0) != n ||
        cPrev->length(0) != n || cPrev->length(1) != h ||
        weights->dimensions() != 2 || weights->length(0) != in + h ||
        weights->length(1) != 4 * h || bias->elementSize() != 4 * h) {
      return false;
    }
    float clip = 3.0f, forgetBias = 1.0f;
    bool peephole = false;
    if (const LstmBlockCellParams* p = mainAsLstmBlockCell(op)) {
      clip = p->cellClip();
      forgetBias = p->forgetBias();
      peephole = p->usePeephole() != 0;
    }
    auto make = [](const std::vector<int>& shape, ElementType type = kFloat32) {
      return std::shared_ptr<Tensor>(
          Tensor::create(shape, type, Tensor::TENSORFLOW));
    };
    auto scalar = [&](float value) -> std::shared_ptr<Tensor> {
      auto c = context.createConstTensor(op, {}, kFloat32, Tensor::TENSORFLOW);
      if (c)
        c->host<float>()[0] = value;
      return c;
    };
    auto binary = [&](int operation, Tensor* a, Tensor* b, Tensor* out) {
      list.body.push_back(CommandFactory::binaryCommand(operation, a, b, out));
    };
    auto unary = [&](int operation, Tensor* a, Tensor* out) {
      list.body.push_back(CommandFactory::unaryCommand(operation, a, out));
    };

    // xh = [x, h_prev] along the columns.
    auto xh = make({n, in + h});
    LstmAddRowsRegion(xh.get(), x, n, in, 0, in, 0, in + h);
    LstmAddRowsRegion(xh.get(), hPrev, n, h, 0, h, in, in + h);
    list.temporaries.push_back(xh);
    auto z = make({n, 4 * h});
    list.body.push_back(CommandFactory::matMulCommand(
        xh.get(), weights, z.get(), bias, false, false));
    list.temporaries.push_back(z);
    std::shared_ptr<Tensor> gates[4];
    for (int k = 0; k < 4; ++k) {
      gates[k] = make({n, h});
      LstmAddRowsRegion(gates[k].get(), z.get(), n, h, k * h, 4 * h, 0, h);
      list.temporaries.push_back(gates[k]);
    }
    auto fz = make({n, h});
    list.temporaries.push_back(fz);
    auto fb = scalar(forgetBias);
    if (!fb)
      return false;
    binary(kLstmAdd, gates[2].get(), fb.get(), fz.get());

    Tensor* const out[7] = {outputs[0], outputs[1], outputs[2], outputs[3],
                            outputs[4], outputs[5], outputs[6]};
    // Peephole weights of one row ([H]) are read for every sequence: a
    // multiplication of unequal counts would take them as one scalar.
    Tensor* peep[3] = {inputs[4], inputs[5], inputs[6]};
    if (peephole) {
      for (Tensor*& w : peep) {
        const int count = w->elementSize();
        if (count == n * h || count == 1)
          continue;
        if (count != h)
          return false;
        auto rows = make({n, h});
        LstmAddRowsRegion(rows.get(), w, n, h, 0, 0, 0, h);
        list.temporaries.push_back(rows);
        w = rows.get();
      }
    }
    if (peephole) {
      std::shared_ptr<Tensor> p[4];
      for (auto& t : p)
        t = make({n, h});
      binary(kLstmMul, cPrev, peep[0], p[0].get());
      binary(kLstmMul, cPrev, peep[1], p[1].get());
      binary(kLstmAdd, p[0].get(), gates[0].get(), p[2].get());
      binary(kLstmAdd, p[1].get(), fz.get(), p[3].get());
      unary(kLstmSigmoid, p[2].get(), out[0]);
      unary(kLstmSigmoid, p[3].get(), out[2]);
      unary(kLstmTanh, gates[1].get(), out[4]);
      for (auto& t : p)
        list.temporaries.push_back(t);
    } else {
      unary(kLstmSigmoid, gates[0].get(), out[0]);
      unary(kLstmSigmoid, fz.get(), out[2]);
      unary(kLstmTanh, gates[1].get(), out[4]);
    }
    // A clip of 0, below 0 or NaN turns clipping off.
    const bool clipping = clip > 0.0f;
    Tensor* raw = out[1];
    std::shared_ptr<Tensor> rawTemp;
    if (clipping) {
      rawTemp = make({n, h});
      list.temporaries.push_back(rawTemp);
      raw = rawTemp.get();
    }
    auto cU = make({n, h});
    auto cZ = make({n, h});
    binary(kLstmMul, out[4], out[0], cU.get());
    binary(kLstmMul, cPrev, out[2], cZ.get());
    binary(kLstmAdd, cU.get(), cZ.get(), raw);
    list.temporaries.push_back(cU);
    list.temporaries.push_back(cZ);
    if (clipping) {
      // The comparisons write 0 or 1 as int32, which Select reads.
      auto m1 = make({n, h}, kInt32);
      auto m2 = make({n, h}, kInt32);
      auto t = make({n, h});
      const float bound = std::fabs(clip);
      auto hi = scalar(bound);
      auto lo = scalar(-bound);
      if (!hi || !lo)
        return false;
      binary(kLstmGreater, raw, hi.get(), m1.get());
      binary(kLstmLess, raw, lo.get(), m2.get());
      flatbuffers::FlatBufferBuilder builder(1024);
      OpBuilder select(builder);
      select.add_type(OpType::Select);
      builder.Finish(select.Finish());
      list.body.push_back(CommandFactory::opCommand(
          builder, {m1.get(), hi.get(), raw}, {t.get()}));
      list.body.push_back(CommandFactory::opCommand(
          builder, {m2.get(), lo.get(), t.get()}, {out[1]}));
      list.temporaries.push_back(m1);
      list.temporaries.push_back(m2);
      list.temporaries.push_back(t);
    }
    if (peephole) {
      auto e1 = make({n, h});
      auto e2 = make({n, h});
      binary(kLstmMul, out[1], peep[2], e1.get());
      binary(kLstmAdd, e1.get(), gates[3].get(), e2.get());
      unary(kLstmSigmoid, e2.get(), out[3]);
      list.temporaries.push_back(e1);
      list.temporaries.push_back(e2);
    } else {
      unary(kLstmSigmoid, gates[3].get(), out[3]);
    }
    unary(kLstmTanh, out[1], out[5]);
    binary(kLstmMul, out[5], out[3], out[6]);
    return true;
  }
};

// ---- LSTM over a sequence -------------------------------------------------

// Loop slots shared by the three loops of a direction.
enum LstmSlot {
  kSlotY = 0,
  kSlotC = 1,
  kSlotS4 = 2,
  kSlotG = 3,
  kSlotS1 = 4,
  kSlotS2 = 5,
  kSlotS3 = 6,
  kSlotR = 7,
  kSlotP = 8,
  kSlotQ = 9,
  kSlotH0 = 10,
  kSlotC0 = 11,
};

struct LoopViewSpec {
  int32_t offset;
  int32_t stride[3];
};

// One While op table under construction: loop commands, then the table.
class LoopTableWriter {
 public:
  LoopTableWriter() : builder_(1024) {}

  flatbuffers::Offset<Op> binaryOp(int operation) {
    BinaryOpParamsBuilder p(builder_);
    p.add_opType(operation);
    return finishOp(OpType::BinaryOp, OpParameter::BinaryOpParams,
                    p.Finish().Union());
  }
  flatbuffers::Offset<Op> unaryOp(int operation) {
    UnaryOpParamsBuilder p(builder_);
    p.add_opType(operation);
    return finishOp(OpType::UnaryOp, OpParameter::UnaryOpParams,
                    p.Finish().Union());
  }
  flatbuffers::Offset<Op> matMulOp(bool transposeA, bool transposeB) {
    MatMulParamsBuilder p(builder_);
    p.add_transposeA(transposeA);
    p.add_transposeB(transposeB);
    return finishOp(OpType::MatMul, OpParameter::MatMulParams,
                    p.Finish().Union());
  }

  void add(flatbuffers::Offset<Op> op,
           const std::vector<int32_t>& size,
           const std::vector<int32_t>& slots,
           const std::vector<int32_t>& steps,
           const std::vector<LoopViewSpec>& views) {
    std::vector<flatbuffers::Offset<ViewInfo>> infos;
    for (const LoopViewSpec& v : views) {
      const auto stride = builder_.CreateVector(v.stride, 3);
      infos.push_back(CreateViewInfo(builder_, v.offset, stride));
    }
    const auto viewVector = builder_.CreateVector(infos);
    const auto slotVector = builder_.CreateVector(slots);
    const auto stepVector = builder_.CreateVector(steps);
    const auto sizeVector = builder_.CreateVector(size);
    // -1 everywhere: every view moves with the iteration number.
    const auto sources =
        builder_.CreateVector(std::vector<int32_t>(slots.size(), -1));
    commands_.push_back(CreateRegionCommand(builder_, op, viewVector,
                                            slotVector, stepVector, sizeVector,
                                            -1, sources));
  }

  Command finish(const std::vector<int32_t>& inputSlots,
                 const std::vector<int32_t>& outputSlots,
                 int32_t slotCount,
                 int32_t iterations,
                 bool parallel,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs) {
    const auto in = builder_.CreateVector(inputSlots);
    const auto out = builder_.CreateVector(outputSlots);
    const auto body = builder_.CreateVector(commands_);
    const auto loop = CreateLoopParams(builder_, in, out, 0, slotCount,
                                       iterations, parallel, body);
    builder_.Finish(
        finishOp(OpType::While, OpParameter::LoopParams, loop.Union()));
    return CommandFactory::opCommand(builder_, inputs, outputs);
  }

 private:
  flatbuffers::Offset<Op> finishOp(OpType type,
                                   OpParameter tag,
                                   flatbuffers::Offset<void> param) {
    OpBuilder op(builder_);
    op.add_type(type);
    op.add_main_type(tag);
    op.add_main(param);
    return op.Finish();
  }

  flatbuffers::FlatBufferBuilder builder_;
  std::vector<flatbuffers::Offset<RegionCommand>> commands_;
};

struct LstmBuildContext {
  int T = 0, B = 0, H = 0, I = 0, D = 0;
  CommandList* list = nullptr;
  Tensor* W = nullptr;
  Tensor* bias = nullptr;
  Tensor* R = nullptr;
  Tensor* h0 = nullptr;  // initial states, both or neither
  Tensor* c0 = nullptr;
  Tensor* Y = nullptr;
  const std::vector<Tensor*>* outputs = nullptr;
};

std::shared_ptr<Tensor> LstmTemporary(const std::vector<int>& shape) {
  return std::shared_ptr<Tensor>(Tensor::create(shape, kFloat32));
}

class LSTMGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.empty() || outputs.empty())
      return false;
    // The loops read and write plain float rows; a packed tensor keeps its
    // values elsewhere.
    auto plain = [](const Tensor* t) {
      return t && t->getType() == kFloat32 &&
             TensorUtils::describe(t)->layout != DataFormat::NC4HW4;
    };
    for (const auto* list : {&inputs, &outputs}) {
      for (const Tensor* t : *list) {
        if (!plain(t))
          return false;
      }
    }
    if (inputs.size() >= 3)
      return computeFromInputs(inputs, outputs, list);
    return computeFromParameters(op, inputs[0], outputs[0], context, list);
  }

 private:
  // The tensor form. Refuses what would read or write outside a tensor:
  // the bias missing, weights or states shorter than the shapes need, a
  // single initial state, a direction count other than 1 or 2.
  static bool computeFromInputs(const std::vector<Tensor*>& inputs,
                                const std::vector<Tensor*>& outputs,
                                CommandList& list) {
    if (inputs.size() < 4)
      return false;
    LstmBuildContext c;
    Tensor* X = inputs[0];
    c.W = inputs[1];
    c.R = inputs[2];
    c.bias = inputs[3];
    c.h0 = inputs.size() >= 5 ? inputs[4] : nullptr;
    c.c0 = inputs.size() >= 6 ? inputs[5] : nullptr;
    c.Y = outputs[0];
    c.outputs = &outputs;
    c.list = &list;
    if (X->dimensions() != 3 || c.Y->dimensions() != 4)
      return false;
    c.T = X->length(0);
    c.B = X->length(1);
    c.I = X->length(2);
    c.H = c.Y->length(3);
    c.D = c.Y->length(1);
    if (c.T <= 0 || c.B <= 0 || c.I <= 0 || c.H <= 0 ||
        (c.D != 1 && c.D != 2) || c.Y->length(0) != c.T ||
        c.Y->length(2) != c.B) {
      return false;
    }
    const int64_t T = c.T, B = c.B, I = c.I, H = c.H, D = c.D;
    // Offsets, strides and sizes of the loop tables are 32-bit.
    for (int64_t v :
         {4 * H * T * B, 4 * H * I * D, 4 * H * H * D, T * D * B * H}) {
      if (v > INT32_MAX)
        return false;
    }
    if (c.W->dimensions() != 3 || c.W->length(0) < D ||
        c.W->length(1) != 4 * H || c.W->length(2) != I ||
        c.R->dimensions() != 3 || c.R->length(0) < D ||
        c.R->length(1) != 4 * H || c.R->length(2) != H ||
        c.bias->elementSize() < D * 4 * H) {
      return false;
    }
    if ((c.h0 == nullptr) != (c.c0 == nullptr))
      return false;
    if (c.h0 &&
        (c.h0->elementSize() < D * B * H || c.c0->elementSize() < D * B * H)) {
      return false;
    }
    for (size_t k = 1; k < outputs.size() && k <= 2; ++k) {
      if (outputs[k]->elementSize() != D * B * H)
        return false;
    }
    for (size_t k = 1; k < outputs.size() && k <= 2; ++k) {
      TensorDescription* d = TensorUtils::describe(outputs[k]);
      d->regions.clear();
      d->memoryType = TensorDescription::MEMORY_VIRTUAL;
    }
    auto x2d = LstmTemporary({c.T * c.B, c.I});
    setLinearViewOf(x2d.get(), X, 0, c.T * c.B * c.I, 0);
    list.temporaries.push_back(x2d);
    buildDirection(c, x2d.get(), 0);
    if (c.D > 1) {
      // Time reversed: row block t is time step T - 1 - t.
      auto xrev = LstmTemporary({c.T * c.B, c.I});
      list.temporaries.push_back(xrev);
      TensorDescription* d = TensorUtils::describe(xrev.get());
      d->memoryType = TensorDescription::MEMORY_VIRTUAL;
      RasterRegion r;
      r.origin = X;
      r.size[0] = 1;
      r.size[1] = c.T;
      r.size[2] = c.I * c.B;
      r.src.offset = c.I * c.B * (c.T - 1);
      r.src.stride[0] = 0;
      r.src.stride[1] = -c.I * c.B;
      r.src.stride[2] = 1;
      r.dst.offset = 0;
      r.dst.stride[0] = 0;
      r.dst.stride[1] = c.I * c.B;
      r.dst.stride[2] = 1;
      d->regions.push_back(r);
      buildDirection(c, xrev.get(), 1);
    }
    return true;
  }

  // The parameter-table form: X [N, L, 1, I] -> [N, L, 1, H].
  static bool computeFromParameters(const Op* op,
                                    Tensor* X,
                                    Tensor* out,
                                    GeometryContext& context,
                                    CommandList& list) {
    const LstmParams* p = mainAsLstm(op);
    if (!p || X->dimensions() != 4 || X->length(2) != 1 ||
        out->dimensions() != 4) {
      return false;
    }
    const int N = X->length(0), L = X->length(1), I = X->length(3);
    const int H = out->length(3);
    if (N <= 0 || L <= 0 || I <= 0 || H <= 0 || out->length(0) != N ||
        out->length(1) != L) {
      return false;
    }
    const int64_t gates = 4 * int64_t{H};
    if (gates * (I + H + 2) > INT32_MAX)
      return false;
    std::shared_ptr<Tensor> W, R, bias;
    const auto& cached = context.findCachedTensor(op);
    if (!cached.empty()) {
      // Made by an earlier resize; an input of another width would read
      // them past their ends.
      if (cached.size() < 3 || cached[0]->length(1) != gates ||
          cached[0]->length(2) != I || cached[1]->length(2) != H) {
        return false;
      }
      W = cached[0];
      R = cached[1];
      bias = cached[2];
    } else {
      std::vector<float> w, r, b;
      if (!repackParameters(p, I, H, &w, &r, &b))
        return false;
      W = context.createConstTensor(op, {1, 4 * H, I}, kFloat32);
      R = context.createConstTensor(op, {1, 4 * H, H}, kFloat32);
      bias = context.createConstTensor(op, {4 * H}, kFloat32);
      if (!W || !R || !bias)
        return false;
      std::memcpy(W->host<float>(), w.data(), w.size() * sizeof(float));
      std::memcpy(R->host<float>(), r.data(), r.size() * sizeof(float));
      std::memcpy(bias->host<float>(), b.data(), b.size() * sizeof(float));
    }
    // X' = X with its first two dimensions exchanged (time first).
    auto xt = LstmTemporary({L, N, I});
    {
      TensorDescription* d = TensorUtils::describe(xt.get());
      d->memoryType = TensorDescription::MEMORY_VIRTUAL;
      RasterRegion r;
      r.origin = X;
      r.size[0] = L;
      r.size[1] = N;
      r.size[2] = I;
      r.src.offset = 0;
      r.src.stride[0] = I;
      r.src.stride[1] = I * L;
      r.src.stride[2] = 1;
      r.dst.offset = 0;
      r.dst.stride[0] = I * N;
      r.dst.stride[1] = I;
      r.dst.stride[2] = 1;
      d->regions.push_back(r);
    }
    auto yt = LstmTemporary({L, 1, N, H});
    if (!computeFromInputs({xt.get(), W.get(), R.get(), bias.get()}, {yt.get()},
                           list)) {
      return false;
    }
    list.temporaries.push_back(xt);
    list.temporaries.push_back(yt);
    TensorDescription* d = TensorUtils::describe(out);
    d->regions.clear();
    d->memoryType = TensorDescription::MEMORY_VIRTUAL;
    RasterRegion r;
    r.origin = yt.get();
    r.size[0] = L;
    r.size[1] = N;
    r.size[2] = H;
    r.src.offset = 0;
    r.src.stride[0] = N * H;
    r.src.stride[1] = H;
    r.src.stride[2] = 1;
    r.dst.offset = 0;
    r.dst.stride[0] = H;
    r.dst.stride[1] = L * H;
    r.dst.stride[2] = 1;
    d->regions.push_back(r);
    return true;
  }

  // Stored blocks s0..s3 of `block` values each into gate order: s0, s2,
  // s1, s3 for separate weights, s0, s3, s1, s2 for the packed block.
  static void reorderBlocks(const float* src,
                            float* dst,
                            int64_t block,
                            bool packed) {
    static const int kSeparate[4] = {0, 2, 1, 3};
    static const int kPacked[4] = {0, 3, 1, 2};
    const int* order = packed ? kPacked : kSeparate;
    for (int k = 0; k < 4; ++k)
      std::memcpy(dst + k * block, src + order[k] * block,
                  block * sizeof(float));
  }

  // W [4H, I], R [4H, H] and the bias [4H] in gate order, from the table.
  // False when a block holds fewer values than the shapes read, when the
  // bias block has neither 4H nor 8H values, or when no bias exists.
  static bool repackParameters(const LstmParams* p,
                               int I,
                               int H,
                               std::vector<float>* w,
                               std::vector<float>* r,
                               std::vector<float>* b) {
    const Blob* input = p->weightI();
    const Blob* recurrent = p->weightH();
    const Blob* biasBlock = p->bias();
    if (!input || !input->floatData())
      return false;
    const int64_t gates = 4 * int64_t{H};
    const int64_t inputCount = input->floatData()->size();
    const bool packed = !recurrent && input->dims() &&
                        input->dims()->size() >= 1 &&
                        input->dims()->Get(0) == (I + H + 2) * gates;
    const float* in = input->floatData()->data();
    const float* rec = nullptr;
    if (packed) {
      if (inputCount < (I + H) * gates)
        return false;
      rec = in + gates * I;
    } else {
      if (inputCount < gates * I || !recurrent || !recurrent->floatData() ||
          int64_t{recurrent->floatData()->size()} < gates * H) {
        return false;
      }
      rec = recurrent->floatData()->data();
    }
    std::vector<float> stored(gates, 0.0f);
    if (biasBlock && biasBlock->floatData()) {
      const auto* v = biasBlock->floatData();
      const int64_t count = v->size();
      if (count != gates && count != 2 * gates)
        return false;
      for (int64_t i = 0; i < gates; ++i)
        stored[i] = count == gates ? v->Get(i) : v->Get(i) + v->Get(gates + i);
    } else if (packed) {
      // The packed block ends in the two bias vectors of (I + H + 2) * 4H:
      // the gates see their sum, as with a separate 8H block (the second
      // vector is read only where the block holds it).
      const int64_t at = (I + H) * gates;
      if (inputCount < at + gates)
        return false;
      const bool both = inputCount >= at + 2 * gates;
      for (int64_t i = 0; i < gates; ++i)
        stored[i] = in[at + i] + (both ? in[at + gates + i] : 0.0f);
    } else {
      return false;
    }
    w->assign(gates * I, 0.0f);
    r->assign(gates * H, 0.0f);
    b->assign(gates, 0.0f);
    reorderBlocks(in, w->data(), int64_t{H} * I, packed);
    reorderBlocks(rec, r->data(), int64_t{H} * H, packed);
    reorderBlocks(stored.data(), b->data(), H, packed);
    return true;
  }

  // Q = G block + P block, then `destination` = activation(Q).
  static void addGateCommands(const LstmBuildContext& c,
                              LoopTableWriter& w,
                              int destination,
                              int activation,
                              int sourceOffset,
                              int pOffset) {
    const int BH = c.B * c.H, H4 = 4 * c.H;
    w.add(w.binaryOp(kLstmAdd), {1, c.B, c.H}, {kSlotQ, kSlotG, kSlotP},
          {0, 4 * BH, 0},
          {{0, {BH, c.H, 1}},
           {sourceOffset, {H4 * c.T * c.B, H4, 1}},
           {pOffset, {H4 * c.B, H4, 1}}});
    w.add(w.unaryOp(activation), {1, 1, BH}, {destination, kSlotQ}, {0, 0},
          {{0, {0, 0, 1}}, {0, {0, 0, 1}}});
  }

  // The first step's activation of one gate, with no previous state.
  static void addUnaryCommand(const LstmBuildContext& c,
                              LoopTableWriter& w,
                              int activation,
                              int destination,
                              int gateBlock) {
    const int BH = c.B * c.H, H4 = 4 * c.H;
    w.add(w.unaryOp(activation), {1, c.B, c.H}, {destination, kSlotG}, {0, 0},
          {{0, {BH, c.H, 1}}, {gateBlock * c.H, {H4 * c.T * c.B, H4, 1}}});
  }

  static void addBinaryCommand(LoopTableWriter& w,
                               int count,
                               const std::vector<int32_t>& slots,
                               int operation,
                               int in1Offset,
                               int outStep,
                               int outOffset) {
    w.add(w.binaryOp(operation), {1, 1, count}, slots, {outStep, 0, 0},
          {{outOffset, {0, 0, 1}}, {0, {0, 0, 1}}, {in1Offset, {0, 0, 1}}});
  }

  static void addTanhCommand(LoopTableWriter& w,
                             const std::vector<int32_t>& slots,
                             int count) {
    w.add(w.unaryOp(kLstmTanh), {1, 1, count}, slots, {0, 0},
          {{0, {0, 0, 1}}, {0, {0, 0, 1}}});
  }

  // One time step: processing step a in iteration 0, the previous hidden
  // and cell states in hSlot and cSlot.
  static void buildStepCommands(const LstmBuildContext& c,
                                int dir,
                                LoopTableWriter& w,
                                int a,
                                int hSlot,
                                int cSlot) {
    const int BH = c.B * c.H, H = c.H, DBH = c.D * BH;
    const int e = dir == 0 ? a : c.T - 1 - a;
    const int ystep = dir == 0 ? DBH : -DBH;
    const int hOffset = hSlot != kSlotY
                            ? BH * dir
                            : BH * (c.D * (dir == 0 ? a - 1 : c.T - a) + dir);
    // P[b][k] = sum over l of R_dir[k][l] * h_prev[b][l], stored transposed.
    w.add(w.matMulOp(false, true), {4 * H, H, c.B}, {kSlotP, kSlotR, hSlot},
          {0, 0, ystep},
          {{0, {1, 0, 4 * H}},
           {dir * 4 * H * H, {H, 1, 0}},
           {hOffset, {0, 1, H}}});
    const int g = 4 * BH * a;
    addGateCommands(c, w, kSlotS1, kLstmSigmoid, g, 0);           // input
    addGateCommands(c, w, kSlotS2, kLstmTanh, g + 3 * H, 3 * H);  // candidate
    addGateCommands(c, w, kSlotS3, kLstmSigmoid, g + 2 * H, 2 * H);  // forget
    addBinaryCommand(w, BH, {kSlotQ, kSlotS1, kSlotS2}, kLstmMul, 0, 0, 0);
    addBinaryCommand(w, BH, {kSlotS1, kSlotS3, cSlot}, kLstmMul,
                     cSlot != kSlotC ? BH * dir : 0, 0, 0);
    addBinaryCommand(w, BH, {kSlotC, kSlotQ, kSlotS1}, kLstmAdd, 0, 0, 0);
    addGateCommands(c, w, kSlotS2, kLstmSigmoid, g + H, H);  // output
    addTanhCommand(w, {kSlotS1, kSlotC}, BH);
    addBinaryCommand(w, BH, {kSlotY, kSlotS1, kSlotS2}, kLstmMul, 0, ystep,
                     DBH * e + BH * dir);
  }

  static void buildDirection(const LstmBuildContext& c, Tensor* xd, int dir) {
    CommandList& list = *c.list;
    const int T = c.T, B = c.B, H = c.H, I = c.I, D = c.D, BH = B * H;
    auto G = LstmTemporary({T * B, 4 * H});
    list.temporaries.push_back(G);
    {
      // Loop A: G = Xd . W_dir^T + bias_dir for every time step at once.
      LoopTableWriter w;
      w.add(w.matMulOp(false, true), {T * B, I, 4 * H}, {kSlotG, 0, 1, 2},
            {0, 0, 0, 0},
            {{0, {4 * H, 0, 1}},
             {0, {I, 1, 0}},
             {dir * 4 * H * I, {0, 1, I}},
             {dir * 4 * H, {0, 0, 1}}});
      list.body.push_back(w.finish({0, 1, 2}, {kSlotG}, 4, 1, true,
                                   {xd, c.W, c.bias}, {G.get()}));
    }
    std::shared_ptr<Tensor> s[4];
    for (auto& t : s)
      t = LstmTemporary({B, H});
    auto C = LstmTemporary({B, H});
    auto P = LstmTemporary({B, 4 * H});
    auto Q = LstmTemporary({B, H});
    for (auto& t : s)
      list.temporaries.push_back(t);
    list.temporaries.push_back(C);
    list.temporaries.push_back(P);
    list.temporaries.push_back(Q);
    Tensor* S1 = s[0].get();
    Tensor* S2 = s[1].get();
    Tensor* S3 = s[2].get();
    Tensor* S4 = s[3].get();
    if (c.h0 || c.c0) {
      LoopTableWriter w;
      buildStepCommands(c, dir, w, 0, kSlotH0, kSlotC0);
      list.body.push_back(w.finish(
          {kSlotG, kSlotR, kSlotH0, kSlotC0},
          {kSlotY, kSlotS1, kSlotS2, kSlotS3, kSlotP, kSlotQ, kSlotS4, kSlotC},
          12, 1, true, {G.get(), c.R, c.h0, c.c0},
          {c.Y, S1, S2, S3, P.get(), Q.get(), S4, C.get()}));
    } else {
      // No previous state: c = i * g and h = o * tanh(c).
      LoopTableWriter w;
      addUnaryCommand(c, w, kLstmSigmoid, kSlotS1, 0);
      addUnaryCommand(c, w, kLstmTanh, kSlotS2, 3);
      addBinaryCommand(w, BH, {kSlotC, kSlotS1, kSlotS2}, kLstmMul, 0, 0, 0);
      addUnaryCommand(c, w, kLstmSigmoid, kSlotS2, 1);
      addTanhCommand(w, {kSlotS1, kSlotC}, BH);
      addBinaryCommand(w, BH, {kSlotY, kSlotS1, kSlotS2}, kLstmMul, 0, 0,
                       BH * dir * (D * (T - 1) + 1));
      list.body.push_back(w.finish(
          {kSlotG}, {kSlotY, kSlotC, kSlotS4, kSlotS1, kSlotS2, kSlotS3}, 7, 1,
          true, {G.get()}, {c.Y, C.get(), S4, S1, S2, S3}));
    }
    {
      // Loop C: steps 1 .. T - 1 in order, each reading the hidden state
      // the one before wrote into Y.
      LoopTableWriter w;
      buildStepCommands(c, dir, w, 1, kSlotY, kSlotC);
      list.body.push_back(w.finish(
          {kSlotG, kSlotR, kSlotS4, kSlotC},
          {kSlotY, kSlotS1, kSlotS2, kSlotS3, kSlotP, kSlotQ}, 10, T - 1, false,
          {G.get(), c.R, S4, C.get()}, {c.Y, S1, S2, S3, P.get(), Q.get()}));
    }
    const std::vector<Tensor*>& outputs = *c.outputs;
    if (outputs.size() >= 2) {
      RasterRegion r;
      fillLinearRegion(r, c.Y, BH * (D * (dir == 0 ? T - 1 : 0) + dir), BH,
                       BH * dir);
      TensorUtils::describe(outputs[1])->regions.push_back(r);
    }
    if (outputs.size() >= 3) {
      RasterRegion r;
      fillLinearRegion(r, C.get(), 0, BH, BH * dir);
      TensorUtils::describe(outputs[2])->regions.push_back(r);
    }
  }
};

}  // namespace

void registerGeometryLSTM() {
  GeometryComputer::registerComputer(std::make_shared<LSTMGeometry>(),
                                     {static_cast<int>(OpType::LSTM)}, 2);
  GeometryComputer::registerComputer(std::make_shared<LSTMBlockCellGeometry>(),
                                     {static_cast<int>(OpType::LSTMBlockCell)},
                                     0);
}

}  // namespace Ulmo
