// Size rules of the operators that pick indexes or values (ArgMax, ArgMin,
// TopKV2, Unique), reduce along a dimension (Segment, ReduceJoin,
// CosineSimilarity) or multiply matrices (InnerProduct, MatMul,
// BatchMatMul, Convolution3D). Rules that read an axis or an index from the
// model refuse one that names no extent of the tensor.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"
#include "ulmo/shape/size_computer.h"

namespace Ulmo {
namespace {

// Derives output shapes, types and layouts for index, reduction and matrix operators. Each
// computer checks its tensors through matrixShapeInputs before using them, then reads parameters
// from the operator's table or from int32 inputs, which must hold their content by then. False
// means the operator cannot be sized, and some outputs may be partly written by that time. The
// constant is an axis value that ArgMax's top-k path treats apart from real axes.
constexpr int kWholeTensorAxis = 10000;

// Only the first count inputs and outputCount outputs are checked. Anything past them, like
// Unique's second output, is the caller's to test.
bool matrixShapeInputs(const std::vector<Tensor*>& inputs,
                       size_t count,
                       const std::vector<Tensor*>& outputs,
                       size_t outputCount = 1) {
  if (inputs.size() < count || outputs.size() < outputCount)
    return false;
  for (size_t i = 0; i < count; ++i) {
    if (!inputs[i])
      return false;
  }
  for (size_t i = 0; i < outputCount; ++i) {
    if (!outputs[i])
      return false;
  }
  return true;
}

// Returns a reference, so it serves for reading and assigning alike. The layout can be changed
// even through a const Tensor.
DataFormat& layoutRef(const Tensor* t) {
  return TensorUtils::describe(t)->layout;
}

// The first int32 value of a content input, when it has one.
bool firstInt(const Tensor* t, int32_t* value) {
  // The type must be int32 exactly and there must be an element to read. On false, value is left
  // as it was.
  if (!t || !t->host<int32_t>() || t->getType() != kInt32 ||
      t->elementSize() < 1) {
    return false;
  }
  *value = t->host<int32_t>()[0];
  return true;
}

// Extents of `in` without position `axis`.
void dropAxis(const Tensor* in, Tensor* out, int axis) {
  // Closes the gap left by axis: [2, 3, 4] without axis 1 becomes [2, 4]. The bound on j keeps
  // writes within the d - 1 extents of out.
  const int d = in->dimensions();
  out->setDimensions(std::max(0, d - 1));
  int j = 0;
  for (int i = 0; i < d && j < d - 1; ++i) {
    if (i != axis)
      out->setLength(j++, in->length(i));
  }
}

// Has two results: the input's shape without the axis, as int32, or the input's shape with one or
// more extents resized to hold top-k rows, as float32.
class ArgMaxSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!matrixShapeInputs(inputs, 1, outputs))
      return false;
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    const ArgMaxParams* p = mainAsArgMax(op);
    const int outMax = p ? p->outMaxVal() : 0;
    const int topK = p ? p->topK() : 0;
    int axis = p ? p->axis() : 0;
    const int d = in->dimensions();
    // The top-k path changes only some of these copied extents, so the copy has to come first. The
    // other path rebuilds them in dropAxis.
    TensorUtils::copyShape(in, out, true);
    // The model's parameters choose the kind, whatever the input's layout:
    // positions as int32 without the reduced axis, or the top-k selector's
    // float rows.
    if (!argMaxSelects(p)) {
      // Negative axes count from the end: for [2, 3, 4, 5], -1 becomes 3 and the output is [2, 3,
      // 4].
      if (axis < 0)
        axis += d;
      if (axis < 0 || axis >= d)
        return false;
      dropAxis(in, out, axis);
      out->setElementType(kInt32);
      layoutRef(out) = DataFormat::NCHW;
      return true;
    }
    out->setElementType(kFloat32);
    // Positions and values per row, sized in 64 bits: a declared topK near
    // 2^31 is refused here instead of overflowing.
    const int64_t wide = int64_t{outMax ? 2 : 1} * topK;
    // Values double the row, so topK 5 needs 10 entries. Passing this test also makes the
    // narrowing to int below exact.
    if (topK < 1 || wide > kMaxArgMaxRow) {
      UlmoPrint("ArgMax %s: topK %d%s is past the limit of %d per row\n",
                op && op->name() ? op->name()->c_str() : "", topK,
                outMax ? " with values" : "", kMaxArgMaxRow);
      return false;
    }
    const int v = static_cast<int>(wide);
    // The code below reads extents 2 and 3, which must exist.
    if (d < 4)
      return false;
    // Tested before the range check, which would refuse 10000. [2, 3, 4, 5] with topK 5 and values
    // becomes [2, 2, 5, 1]; the loop starts at 1, so extent 0 stays as copied.
    if (axis == kWholeTensorAxis) {
      const int rewritten[3] = {in->length(0), outMax ? 2 : 1, topK};
      for (int i = 1; i < d; ++i)
        out->setLength(i, i < 3 ? rewritten[i] : 1);
      return true;
    }
    // A named axis takes the row itself: [2, 3, 4, 5] with axis 1, topK 2 and no values gives [2,
    // 2, 4, 5]. Negative axes are refused here, not wrapped.
    if (axis != 0) {
      if (axis < 0 || axis >= d)
        return false;
      out->setLength(axis, v);
      return true;
    }
    // Axis 0 means the last of dimensions 3, 2 and 1 that has at least two entries, with 1 as the
    // fallback. [1, 3, 8, 1] changes extent 2, [1, 10, 1, 1] changes extent 1.
    if (in->length(3) >= 2)
      out->setLength(3, v);
    else if (in->length(2) < 2)
      out->setLength(1, v);
    else
      out->setLength(2, v);
    return true;
  }
};

// Both outputs take the input's shape with the last extent replaced by k. Output 0 keeps the
// input's type, output 1 is int32. A k of 0 is accepted and gives empty outputs.
class TopKV2SizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    int32_t k = 0;
    if (!matrixShapeInputs(inputs, 2, outputs, 2) ||
        inputs[0]->dimensions() < 1 || !firstInt(inputs[1], &k) || k < 0) {
      return false;
    }
    const Tensor* in = inputs[0];
    const int last = in->dimensions() - 1;
    for (int o = 0; o < 2; ++o) {
      Tensor* out = outputs[o];
      // The layout is not copied here because the outputs differ: output 0 follows the input,
      // output 1 follows the tensor that holds k.
      TensorUtils::copyShape(in, out, false);
      out->setLength(last, k);
    }
    outputs[0]->setElementType(in->getType());
    layoutRef(outputs[0]) = layoutRef(in);
    outputs[1]->setElementType(kInt32);
    layoutRef(outputs[1]) = layoutRef(inputs[1]);
    return true;
  }
};

// The output's length depends on the values themselves, so the input must be filled before sizing.
class UniqueSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!matrixShapeInputs(inputs, 1, outputs))
      return false;
    const Tensor* in = inputs[0];
    // The values are read as int32: narrower integers are not.
    if (in->getType() != kInt32)
      return false;
    Tensor* out = outputs[0];
    out->setDimensions(1);
    out->setElementType(in->getType());
    layoutRef(out) = layoutRef(in);
    if (!in->host<int32_t>())
      return false;
    const int count = in->elementSize();
    const int32_t* v = in->host<int32_t>();
    // A set drops repeats: 3, 1, 3, 2 gives a length of 3. The clamp to 0 keeps a negative count
    // from forming a reversed range.
    const std::set<int32_t> distinct(v, v + std::max(0, count));
    out->setLength(0, static_cast<int>(distinct.size()));
    // The second output is optional and has one int32 per input element, repeats included.
    if (outputs.size() >= 2 && outputs[1]) {
      outputs[1]->setDimensions(1);
      outputs[1]->setLength(0, count);
      layoutRef(outputs[1]) = layoutRef(out);
      outputs[1]->setElementType(kInt32);
    }
    return true;
  }
};

// Replaces the first extent with the number of segments, taken as the last row's id plus one. The
// ids are not scanned, so the last must be the largest: 0, 0, 1, 3 gives 4.
class SegmentSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!matrixShapeInputs(inputs, 2, outputs) || inputs[0]->dimensions() < 1)
      return false;
    const Tensor* in = inputs[0];
    const Tensor* ids = inputs[1];
    const int rows = in->length(0);
    // The last row's id: there is none without rows, nor past the ids.
    if (rows < 1 || !ids->host<int32_t>() || ids->getType() != kInt32 ||
        ids->elementSize() < rows) {
      return false;
    }
    const int64_t segments = int64_t{ids->host<int32_t>()[rows - 1]} + 1;
    // An id of -1 or less leaves no segment.
    if (segments < 1)
      return false;
    Tensor* out = outputs[0];
    // The output keeps the type it came in with, so that type is saved across the copy and put
    // back.
    const ElementType type = out->getType();
    TensorUtils::copyShape(in, out, true);
    out->setElementType(type);
    out->setLength(0, static_cast<int>(segments));
    return true;
  }
};

// The axis comes from input 1. For [2, 3, 4] and axis 1 the result is [2, 4], or [2, 1, 4] when
// the table asks to keep dimensions; without a table the axis is dropped.
class ReduceJoinSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    int32_t axis = 0;
    if (!matrixShapeInputs(inputs, 2, outputs) || !firstInt(inputs[1], &axis))
      return false;
    const Tensor* in = inputs[0];
    const ReduceJoinParams* p =
        op && op->main_type() == OpParameter::ReduceJoinParams
            ? op->main_as_ReduceJoinParams()
            : nullptr;
    const bool keep = p && p->keepDims();
    std::vector<int> shape;
    for (int i = 0; i < in->dimensions(); ++i) {
      if (i != axis)
        shape.push_back(in->length(i));
      else if (keep)
        shape.push_back(1);
    }
    Tensor* out = outputs[0];
    out->setDimensions(static_cast<int>(shape.size()));
    for (size_t i = 0; i < shape.size(); ++i)
      out->setLength(static_cast<int>(i), shape[i]);
    // The element type is a 64-bit handle whatever the input's type is.
    out->setElementType(ElementType(ElementType::kHandle, 64));
    layoutRef(out) = DataFormat::NHWC;
    return true;
  }
};

// The output is input 0's shape without the axis read from input 2: [2, 8, 4] with axis 1 gives
// [2, 4]. The type follows input 0.
class CosineSimilaritySizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    int32_t axis = 0;
    if (!matrixShapeInputs(inputs, 3, outputs) || !firstInt(inputs[2], &axis) ||
        inputs[0]->dimensions() < 1) {
      return false;
    }
    Tensor* out = outputs[0];
    dropAxis(inputs[0], out, axis);
    out->setElementType(inputs[0]->getType());
    layoutRef(out) = DataFormat::NCHW;
    return true;
  }
};

// Extent 0 stays and extent 1 becomes outputCount, so two dimensions are the least it can take.
// [4, 3, 2, 2] with outputCount 10 gives [4, 10, 1, 1].
class InnerProductSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    const InnerProductParams* p = mainAsInnerProduct(op);
    if (!matrixShapeInputs(inputs, 1, outputs) || !p || p->outputCount() <= 0 ||
        inputs[0]->dimensions() < 2) {
      return false;
    }
    Tensor* out = outputs[0];
    TensorUtils::copyShape(inputs[0], out, true);
    out->setLength(1, p->outputCount());
    // The product has N x outputCount values: extents after the second are
    // 1, so no element of the output is left unwritten.
    for (int i = 2; i < out->dimensions(); ++i)
      out->setLength(i, 1);
    out->setElementType(kFloat32);
    return true;
  }
};

// The operator's type decides which table is read. Without a table both flags stay false.
void transposeFlags(const Op* op, bool* tA, bool* tB) {
  *tA = *tB = false;
  if (op && op->type() == OpType::BatchMatMul) {
    if (const BatchMatMulParams* p = mainAsBatchMatMul(op)) {
      *tA = p->transposeA();
      *tB = p->transposeB();
    }
  } else if (const MatMulParams* p = mainAsMatMul(op)) {
    *tA = p->transposeA();
    *tB = p->transposeB();
  }
}

// The last two dimensions are the matrix and those before them the batch, aligned from the right
// and broadcast.
class MatMulSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!matrixShapeInputs(inputs, 2, outputs))
      return false;
    const Tensor* A = inputs[0];
    const Tensor* B = inputs[1];
    const int a = A->dimensions(), b = B->dimensions();
    if (a < 2 || b < 2)
      return false;
    bool tA, tB;
    transposeFlags(op, &tA, &tB);
    // The columns of A must equal the rows of B, after any transposition: [2, 3] with [3, 4]
    // passes, and so does [3, 2] with transposeA.
    if ((tA ? A->length(a - 2) : A->length(a - 1)) !=
        (tB ? B->length(b - 1) : B->length(b - 2))) {
      return false;
    }
    const int d = std::max(a, b);
    std::vector<int> shape(d);
    // The input with more dimensions supplies the starting batch extents; on a tie it is A.
    const Tensor* high = a >= b ? A : B;
    const Tensor* low = a >= b ? B : A;
    for (int i = 0; i < d - 2; ++i)
      shape[i] = high->length(i);
    const int lowBatch = low->dimensions() - 2;
    for (int j = 0; j < lowBatch; ++j) {
      // Skips the leading dimensions low lacks. For A [5, 1, 2, 3] and B [7, 3, 4], j = 0 maps to
      // i = 0 + (4 - 2 - 1) = 1, where 1 meets 7, and the result is [5, 7, 2, 4].
      const int i = j + (d - 2 - lowBatch);
      const int g = shape[i], e = low->length(j);
      if (g != e) {
        if (g != 1 && e != 1) {
          UlmoPrint("Don't support broadcast for MatMulOp, i0=%d, i1=%d\n", g,
                    e);
          return false;
        }
        // One of the two is 1 here, so the product is the other one.
        shape[i] = g * e;
      }
    }
    // The extents left over after the match: rows from A, columns from B, each read from the other
    // position when transposed.
    shape[d - 2] = tA ? A->length(a - 1) : A->length(a - 2);
    shape[d - 1] = tB ? B->length(b - 2) : B->length(b - 1);
    Tensor* out = outputs[0];
    // Can fail for the rank, so it is checked before any extent is written.
    if (!out->setDimensions(d))
      return false;
    for (int i = 0; i < d; ++i)
      out->setLength(i, shape[i]);
    out->setElementType(A->getType());
    layoutRef(out) = layoutRef(A);
    return true;
  }

  // In units of 10^6 operations.
  float onComputeFlops(const Op* op,
                       const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
    const MatMulParams* p = mainAsMatMul(op);
    const bool tA = p && p->transposeA();
    const Tensor* A = inputs[0];
    const Tensor* out = outputs[0];
    const int k = tA ? A->length(0) : A->length(1);
    float flops = static_cast<float>(out->length(0)) * k *
                  static_cast<float>(out->length(1)) / 1000000.0f;
    for (int i = 0; i + 2 < out->dimensions(); ++i)
      flops *= out->length(i);
    return flops;
  }
};

// Takes five dimensions: 0 stays, 1 becomes outputCount, and 2 to 4 each follow from their own
// kernel, stride, pad and dilation.
class Convolution3DSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!matrixShapeInputs(inputs, 1, outputs) || inputs[0]->dimensions() != 5)
      return false;
    const Convolution3D* conv = mainAsConvolution3D(op);
    const Convolution3DParams* c = conv ? conv->common() : nullptr;
    // Refuses a missing or short vector before Get(0) to Get(2) read it. Pads are required even in
    // the mode that does not use them.
    auto three = [](const flatbuffers::Vector<int32_t>* v) {
      return v && v->size() >= 3;
    };
    if (!c || !three(c->dilates()) || !three(c->strides()) ||
        !three(c->kernels()) || !three(c->pads())) {
      return false;
    }
    const Tensor* in = inputs[0];
    int extents[3];
    for (int i = 0; i < 3; ++i) {
      const int64_t x = in->length(2 + i);
      const int64_t stride = c->strides()->Get(i);
      // Refuses empty extents, and a stride of 0 before it can divide.
      if (x <= 0 || stride <= 0)
        return false;
      int64_t o;
      // This mode rounds x / stride up and ignores kernel and pads: 7 with stride 2 gives (7 + 2 -
      // 1) / 2 = 4.
      if (c->padMode() == 2) {
        o = (x + stride - 1) / stride;
      } else {
        // Pads count on both sides and dilation widens the kernel. For x 7, pad 1, kernel 3 and
        // stride 2, dilation 1 gives (7 + 2 - 2 - 1) / 2 + 1 = 4, and dilation 2 gives 4 / 2 + 1 =
        // 3.
        o = (x + 2 * int64_t{c->pads()->Get(i)} -
             (int64_t{c->kernels()->Get(i)} - 1) * c->dilates()->Get(i) - 1) /
                stride +
            1;
      }
      if (o <= 0 || o > INT32_MAX)
        return false;
      extents[i] = static_cast<int>(o);
    }
    Tensor* out = outputs[0];
    // Reached only once all three extents are valid, so a refusal leaves the output untouched.
    TensorUtils::copyShape(in, out, true);
    out->setLength(1, c->outputCount());
    for (int i = 0; i < 3; ++i)
      out->setLength(2 + i, extents[i]);
    out->setElementType(in->getType());
    return true;
  }
};

}  // namespace

std::unique_ptr<SizeComputer> createArgMaxSizeComputer() {
  return std::make_unique<ArgMaxSizeComputer>();
}
std::unique_ptr<SizeComputer> createTopKV2SizeComputer() {
  return std::make_unique<TopKV2SizeComputer>();
}
std::unique_ptr<SizeComputer> createUniqueSizeComputer() {
  return std::make_unique<UniqueSizeComputer>();
}
std::unique_ptr<SizeComputer> createSegmentSizeComputer() {
  return std::make_unique<SegmentSizeComputer>();
}
std::unique_ptr<SizeComputer> createReduceJoinSizeComputer() {
  return std::make_unique<ReduceJoinSizeComputer>();
}
std::unique_ptr<SizeComputer> createCosineSimilaritySizeComputer() {
  return std::make_unique<CosineSimilaritySizeComputer>();
}
std::unique_ptr<SizeComputer> createInnerProductSizeComputer() {
  return std::make_unique<InnerProductSizeComputer>();
}
// Also fits BatchMatMul, since transposeFlags looks at the operator's type on each call.
std::unique_ptr<SizeComputer> createMatMulSizeComputer() {
  return std::make_unique<MatMulSizeComputer>();
}
std::unique_ptr<SizeComputer> createConvolution3DSizeComputer() {
  return std::make_unique<Convolution3DSizeComputer>();
}

}  // namespace Ulmo
