// Size computers of the element-wise operators (BinaryOp, Eltwise,
// SpatialProduct, Select), the re-typed copies (Cast, Int8ToFloat,
// FloatToInt8, Dequantize), selection (Where), broadcasting (BroadcastTo)
// and the generators (Fill, OneHot, LinSpace).
#include <algorithm>
#include <cstdio>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"
#include "ulmo/shape/size_computer.h"

namespace Ulmo {
namespace {

// Works out the extents, element type and layout of output 0 from the inputs, and returns false
// for inputs it cannot size. Each computer checks that its tensors are present before it touches
// them, and where setLinearLayout is called it comes last, once extents, type and layout stand.
// Where, Fill, OneHot, LinSpace and BroadcastTo can also read input values, so those inputs must
// hold their content by then. The constant bounds the rank and sizes BroadcastTo's local array.
constexpr int kMaxDimsElementwise = TensorDescription::kMaxDimensions;

// The product of the extents, saturated at INT64_MAX (and 0 for a negative
// extent): a model's numbers must not overflow the sizing.
int64_t elementsOf(const Tensor* t) {
  // A tensor without dimensions counts as one element, which lets firstValue accept a scalar.
  int64_t n = 1;
  for (int i = 0; i < t->dimensions(); ++i) {
    const int64_t e = t->length(i);
    if (e <= 0)
      return 0;
    // Dividing first avoids the overflow, and e is positive here. With n = 2^62 and e = 3 the
    // quotient is about 3.07 * 10^18, below n, so the answer saturates.
    if (n > INT64_MAX / e)
      return INT64_MAX;
    n *= e;
  }
  return n;
}

// Guards the dereferences that follow. Inputs past count are not looked at, so a computer that
// uses more must check them itself.
bool hasInputsAndOutput(const std::vector<Tensor*>& inputs,
                        size_t count,
                        const std::vector<Tensor*>& outputs) {
  if (inputs.size() < count || outputs.empty() || !outputs[0])
    return false;
  for (size_t i = 0; i < count; ++i) {
    if (!inputs[i])
      return false;
  }
  return true;
}

// The first value of an int32 content input; false when it has none.
bool firstValue(const Tensor* t, int* value) {
  if (elementsOf(t) < 1 || !t->host<int32_t>())
    return false;
  *value = t->host<int32_t>()[0];
  return true;
}

void setLayout(Tensor* out, const Tensor* from) {
  TensorUtils::describe(out)->layout = TensorUtils::describe(from)->layout;
}

// The operation code picks the output type, the rank picks the layout and broadcasting gives the
// extents. A failed broadcast leaves type and layout already written, so the output means nothing
// after false.
class BinaryOpSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!hasInputsAndOutput(inputs, 2, outputs))
      return false;
    const BinaryOpParams* params = mainAsBinaryOp(op);
    const int operation = params ? params->opType() : 0;
    const Tensor* a = inputs[0];
    const Tensor* b = inputs[1];
    Tensor* out = outputs[0];
    // The executions read both inputs with input 0's element width, so
    // widths must agree as well as codes.
    if (a->getType().code != b->getType().code ||
        a->getType().bits != b->getType().bits) {
      UlmoPrint("Error for binary op: input0's type != input1's type\n");
      return false;
    }
    // The listed codes give int32 whatever the inputs hold; any other code, and the 0 of a missing
    // table, keeps input 0's type.
    switch (operation) {
      case 10:
      case 11:
      case 12:
      case 15:
      case 18:
      case 22:
        out->setElementType(kInt32);
        break;
      default:
        out->setElementType(a->getType());
    }
    // The higher rank gives the layout and a tie goes to input 0: [3] with [2, 3] takes input 1's.
    setLayout(out, a->dimensions() < b->dimensions() ? b : a);
    if (!computeBroadcastSize(op, inputs, outputs))
      return false;
    TensorUtils::setLinearLayout(out);
    return true;
  }
};

// Eltwise and SpatialProduct: input 0's shape, layout and type.
class EltwiseSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!hasInputsAndOutput(inputs, 1, outputs))
      return false;
    TensorUtils::copyShape(inputs[0], outputs[0], true);
    outputs[0]->setElementType(inputs[0]->getType());
    return true;
  }
  // In units of 2^20 operations, one per element for each extra input.
  float onComputeFlops(const Op* op,
                       const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
    const Tensor* out = outputs[0];
    // Needs an output that is already sized. [1, 8, 16, 16] has 2048 elements, and 2048 / 2^20 =
    // 0.001953125 for two inputs, twice that for three.
    const float elements =
        static_cast<float>(out->size() / out->getType().bytes());
    return elements / 1024.0f / 1024.0f *
           static_cast<float>(static_cast<int>(inputs.size()) - 1);
  }
};

// Input 0 only takes part in the broadcast; type and layout come from input 1. An int32 [1] with
// float [2, 3] and [3] gives float [2, 3].
class SelectSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!hasInputsAndOutput(inputs, 3, outputs))
      return false;
    outputs[0]->setElementType(inputs[1]->getType());
    if (!computeBroadcastSize(op, inputs, outputs))
      return false;
    setLayout(outputs[0], inputs[1]);
    TensorUtils::setLinearLayout(outputs[0]);
    return true;
  }
};

// Sizes a table of coordinates: a row per selected element, a column per input dimension. Without
// the marker table, an int32 input and its host memory, the values are not read and every element
// gets a row.
class WhereSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!hasInputsAndOutput(inputs, 1, outputs))
      return false;
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    const int64_t count = elementsOf(in);
    // The row count becomes an int extent. Since elementsOf saturates, an overflowing shape is
    // refused here too.
    if (count > INT32_MAX)
      return false;
    int rows = static_cast<int>(count);
    // With the marker table the rows are the positive elements, none when
    // none is positive: a full-size answer would make the execution write
    // rows it has no data for.
    if (op && op->main_type() == OpParameter::ExtraParams &&
        in->getType() == kInt32 && in->host<int32_t>()) {
      // Packed memory holds padding lanes and its own order: read only
      // the lanes of real channels.
      const int32_t* v = in->host<int32_t>();
      int64_t positive = 0;
      if (TensorUtils::describe(in)->layout == DataFormat::NC4HW4 &&
          in->dimensions() >= 2) {
        const int64_t batch = in->length(0), channels = in->length(1);
        // Elements in one channel of one batch entry: [2, 5, 3, 1] holds 30, and 30 / (2 * 5) = 3.
        // The test avoids dividing by zero on empty extents.
        const int64_t inner =
            batch > 0 && channels > 0 ? count / (batch * channels) : 0;
        // For [2, 5, 3, 1], channel 4 of batch entry 1 lies in block 1 and starts at (1 * 2 + 1) *
        // 3 * 4 + 0 = 36. Its elements are at 36, 40 and 44, and the padding lanes between them
        // are skipped.
        for (int64_t b = 0; b < batch; ++b) {
          for (int64_t c = 0; c < channels; ++c) {
            // Channel blocks outermost, then the batch.
            const int32_t* plane =
                v + ((c / 4 * batch + b) * inner) * 4 + c % 4;
            for (int64_t e = 0; e < inner; ++e)
              positive += plane[e * 4] > 0;
          }
        }
      } else {
        positive = std::count_if(v, v + count, [](int32_t x) { return x > 0; });
      }
      rows = static_cast<int>(positive);
    }
    out->setDimensions(2);
    out->setLength(0, rows);
    out->setLength(1, in->dimensions());
    out->setElementType(kInt32);
    // Coordinates are rows of plain integers whatever the input's layout.
    TensorUtils::describe(out)->layout = DataFormat::NCHW;
    TensorUtils::setLinearLayout(out);
    return true;
  }
};

// The values of input 0 are the output's extents and its length is the rank. Input 1 gives only
// type and layout here.
class FillSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!hasInputsAndOutput(inputs, 2, outputs))
      return false;
    const Tensor* shape = inputs[0];
    if (shape->dimensions() < 1 || !shape->host<int32_t>())
      return false;
    const int rank = shape->length(0);
    // The element test catches a shape tensor such as [3, 0], whose first extent promises three
    // values while it holds none. Rank 0 passes and gives a scalar.
    if (rank < 0 || rank > kMaxDimsElementwise || elementsOf(shape) < rank) {
      UlmoPrint("Fill: a shape of %d dimensions\n", rank);
      return false;
    }
    Tensor* out = outputs[0];
    out->setDimensions(rank);
    for (int i = 0; i < rank; ++i)
      out->setLength(i, shape->host<int32_t>()[i]);
    out->setElementType(inputs[1]->getType());
    setLayout(out, inputs[1]);
    TensorUtils::setLinearLayout(out);
    return true;
  }
};

// Inserts a dimension of depth entries into the indices' shape. Input 2 gives the element type,
// the indices give the layout.
class OneHotSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!hasInputsAndOutput(inputs, 3, outputs))
      return false;
    int depth = 0;
    if (!firstValue(inputs[1], &depth) || depth < 0)
      return false;
    const Tensor* indices = inputs[0];
    const int rank = indices->dimensions();
    if (rank + 1 > kMaxDimsElementwise)
      return false;
    // The schema's default -1 is the last position, as an absent axis.
    const OneHotParams* params = mainAsOneHot(op);
    int axis = params ? params->axis() : -1;
    // Negative axes count from the end of the output, which has rank + 1 positions. For indices
    // [4], -1 becomes 1, while -3 becomes -1 and is refused.
    if (axis < 0)
      axis += rank + 1;
    if (axis < 0 || axis > rank)
      return false;
    Tensor* out = outputs[0];
    out->setDimensions(rank + 1);
    // Extents from axis on move one place back: indices [5, 6] with depth 3 and axis 1 give [5, 3,
    // 6].
    for (int i = 0; i < rank + 1; ++i) {
      out->setLength(i, i < axis    ? indices->length(i)
                        : i == axis ? depth
                                    : indices->length(i - 1));
    }
    out->setElementType(inputs[2]->getType());
    setLayout(out, indices);
    TensorUtils::setLinearLayout(out);
    return true;
  }
};

// The output is one float32 row, even for int32 inputs, with its length read from input 2. The
// values of inputs 0 and 1 are not read.
class LinSpaceSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!hasInputsAndOutput(inputs, 3, outputs))
      return false;
    int count = 0;
    if (!firstValue(inputs[2], &count) || count < 0)
      return false;
    Tensor* out = outputs[0];
    out->setDimensions(1);
    out->setLength(0, count);
    out->setElementType(kFloat32);
    setLayout(out, inputs[0]);
    TensorUtils::setLinearLayout(out);
    return true;
  }
};

class DequantizeSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!hasInputsAndOutput(inputs, 1, outputs))
      return false;
    TensorUtils::copyShape(inputs[0], outputs[0], true);
    outputs[0]->setElementType(kFloat32);
    return true;
  }
};

// Cast, Int8ToFloat and FloatToInt8: input 0's shape, the target type.
class CastSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!hasInputsAndOutput(inputs, 1, outputs))
      return false;
    Tensor* out = outputs[0];
    TensorUtils::copyShape(inputs[0], out, true);
    // The two int8 conversions are told by operator type and need no table. Anything else takes
    // its target from the Cast table, or code 0 without one.
    const int type = op ? static_cast<int>(op->type()) : 0;
    if (type == static_cast<int>(OpType::Int8ToFloat)) {
      out->setElementType(kFloat32);
    } else if (type == static_cast<int>(OpType::FloatToInt8)) {
      out->setElementType(kInt8);
    } else {
      const CastParams* params = mainAsCast(op);
      out->setType(params ? params->dstType() : 0);
    }
    return true;
  }
};

class BroadcastToSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!hasInputsAndOutput(inputs, 2, outputs))
      return false;
    const Tensor* x = inputs[0];
    const Tensor* shape = inputs[1];
    const int k = shape->size() / shape->getType().bytes();
    const int r = x->dimensions();
    const int rank = std::max(r, k);
    // An empty shape needs no memory: the loop below then reads none of it and x's extents stand.
    if (k < 0 || rank > kMaxDimsElementwise ||
        (k > 0 && !shape->host<int32_t>())) {
      UlmoPrint("BroadcastTo: a shape of %d dimensions\n", rank);
      return false;
    }
    int result[kMaxDimsElementwise] = {};
    // i counts from the last dimension, and a position one side lacks counts as 1. For x [3, 1]
    // and shape [2, 3, 4] the steps give 4, 3 and 2. A shape value of 1 or less keeps x's extent.
    for (int i = 1; i <= rank; ++i) {
      const int e = i > r ? 1 : x->length(r - i);
      const int s = i <= k ? shape->host<int32_t>()[k - i] : 1;
      result[rank - i] = (i <= k && s > 1) ? s : e;
    }
    Tensor* out = outputs[0];
    out->setDimensions(rank);
    for (int i = 0; i < rank; ++i)
      out->setLength(i, result[i]);
    out->setElementType(x->getType());
    setLayout(out, x);
    TensorUtils::setLinearLayout(out);
    return true;
  }
};

}  // namespace

// The classes are local to this file, so the rest of the program gets them through these functions
// and owns the result.
std::unique_ptr<SizeComputer> createBinaryOpSizeComputer() {
  return std::make_unique<BinaryOpSizeComputer>();
}
std::unique_ptr<SizeComputer> createEltwiseSizeComputer() {
  return std::make_unique<EltwiseSizeComputer>();
}
std::unique_ptr<SizeComputer> createSelectSizeComputer() {
  return std::make_unique<SelectSizeComputer>();
}
std::unique_ptr<SizeComputer> createWhereSizeComputer() {
  return std::make_unique<WhereSizeComputer>();
}
std::unique_ptr<SizeComputer> createFillSizeComputer() {
  return std::make_unique<FillSizeComputer>();
}
std::unique_ptr<SizeComputer> createOneHotSizeComputer() {
  return std::make_unique<OneHotSizeComputer>();
}
std::unique_ptr<SizeComputer> createLinSpaceSizeComputer() {
  return std::make_unique<LinSpaceSizeComputer>();
}
std::unique_ptr<SizeComputer> createDequantizeSizeComputer() {
  return std::make_unique<DequantizeSizeComputer>();
}
std::unique_ptr<SizeComputer> createCastSizeComputer() {
  return std::make_unique<CastSizeComputer>();
}
std::unique_ptr<SizeComputer> createBroadcastToSizeComputer() {
  return std::make_unique<BroadcastToSizeComputer>();
}

}  // namespace Ulmo
