// Geometry of LSTMBlockCell: one step of an LSTM cell for N sequences as a
// matrix product with bias (gate order i, candidate, f, o) and element-wise
// commands, with optional peephole weights and a clip of the cell state.
// The input and the previous hidden state are joined, and the product split
// into its four gates, through views that cost no command of their own.
#include <cmath>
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

}  // namespace

void registerGeometryLSTM() {
  GeometryComputer::registerComputer(std::make_shared<LSTMBlockCellGeometry>(),
                                     {static_cast<int>(OpType::LSTMBlockCell)},
                                     0);
}

}  // namespace Ulmo
