// Size computers of LSTM and LSTMBlockCell. The LSTM geometry reads H and
// the direction count back from output 0, so both are fixed here.
#include <memory>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/shape/size_computer.h"

namespace Ulmo {
namespace {

class LSTMSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    const LstmParams* p = mainAsLstm(op);
    // Without the table there is no hidden size to give the outputs.
    if (!p || inputs.empty() || !inputs[0] || outputs.empty())
      return false;
    for (const Tensor* t : outputs) {
      if (!t)
        return false;
    }
    const int h = p->outputCount();
    if (h <= 0)
      return false;
    const Tensor* x = inputs[0];
    Tensor* y = outputs[0];
    if (outputs.size() == 1) {
      // [N, L, K, I] -> [N, L, 1, H]; dimensions 0 and 1 must exist.
      if (x->dimensions() < 2 || x->dimensions() > 4)
        return false;
      TensorUtils::copyShape(x, y);
      y->setDimensions(4);
      y->setLength(2, 1);
      y->setLength(3, h);
      y->setElementType(kFloat32);
      TensorUtils::describe(y)->layout = TensorUtils::describe(x)->layout;
      return true;
    }
    // The input form names three outputs; two would leave one undescribed.
    // An empty sequence has no final states to give outputs 1 and 2, which
    // would otherwise be handed out unwritten.
    if (outputs.size() < 3 || inputs.size() < 2 || !inputs[1] ||
        x->dimensions() != 3 || inputs[1]->dimensions() < 1 ||
        x->length(0) < 1) {
      return false;
    }
    const int d = inputs[1]->length(0);
    TensorUtils::setShape(y, {x->length(0), d, x->length(1), h});
    TensorUtils::describe(y)->layout = TensorUtils::describe(x)->layout;
    for (int k = 1; k <= 2; ++k) {
      TensorUtils::setShape(outputs[k], {d, x->length(1), h});
      TensorUtils::describe(outputs[k])->layout =
          TensorUtils::describe(x)->layout;
    }
    return true;
  }
};

class LSTMBlockCellSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 2 || !inputs[1])
      return false;
    // The layout follows too: the cell's commands run on plain rows, and
    // a packed output would count more elements than they write.
    for (Tensor* t : outputs) {
      if (!t)
        return false;
      TensorUtils::copyShape(inputs[1], t, /*copyLayout=*/true);
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<SizeComputer> createLSTMSizeComputer() {
  return std::make_unique<LSTMSizeComputer>();
}

std::unique_ptr<SizeComputer> createLSTMBlockCellSizeComputer() {
  return std::make_unique<LSTMBlockCellSizeComputer>();
}

}  // namespace Ulmo
