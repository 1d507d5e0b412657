// Geometry of the tensor-array operators: an array lives in its flow tensor,
// elements back to back, and every operator becomes raster regions over it
// (TensorArraySize a constant); none appends a command. Each region is
// checked against the tensors it reads and writes: an index outside the
// array, or a record that disagrees with the tensors, fails the resize
// instead of copying outside a buffer.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/geometry_computer.h"

namespace Ulmo {
namespace {

// Null when the tensor carries no array record, which callers test before use. The record stays
// owned by the tensor's descriptor.
const TensorArrayInfo* TensorArrayRecord(const Tensor* t) {
  return TensorUtils::describe(t)->tensorArrayAttr.get();
}

// An unknown (negative) extent counts as 0, so a shape holding one has no elements; an empty shape
// is a scalar and gives 1.
int64_t TensorArrayProduct(const std::vector<int32_t>& shape) {
  int64_t n = 1;
  for (int32_t e : shape)
    n *= e < 0 ? 0 : e;
  return n;
}

// (start, count) of element i, in elements.
std::pair<int64_t, int64_t> elementRange(const TensorArrayInfo& info,
                                         int64_t i) {
  const auto& shapes = info.elementShapes;
  // With identical shapes the start is a plain multiple: shape {2, 3} and i = 2 give {12, 6}. An
  // index past the recorded shapes is also treated this way, using shape 0.
  if (info.identicalElementShapes || i >= static_cast<int64_t>(shapes.size())) {
    if (shapes.empty())
      return {0, 0};
    const int64_t count = TensorArrayProduct(shapes[0]);
    return {i * count, count};
  }
  // Elements of different sizes need a running sum: shapes {2}, {3}, {4} and i = 2 give start 5
  // and count 4. The cost grows with i.
  int64_t start = 0;
  for (int64_t k = 0; k < i; ++k)
    start += TensorArrayProduct(shapes[k]);
  return {start, TensorArrayProduct(shapes[i])};
}

// Counted in 64 bits so that the bounds tests in TensorArrayCopy compare full values. A tensor
// without dimensions counts as one element.
int64_t TensorArrayElements(const Tensor* t) {
  int64_t n = 1;
  for (int i = 0; i < t->dimensions(); ++i)
    n *= t->length(i);
  return n;
}

// Must come before the first TensorArrayCopy into t: copies append, and regions left by an earlier
// resize would be replayed.
void TensorArrayMakeVirtual(Tensor* t) {
  TensorDescription* d = TensorUtils::describe(t);
  d->memoryType = TensorDescription::MEMORY_VIRTUAL;
  d->regions.clear();
}

// Appends {origin; size {count, 1, 1}; src offset, src stride; dst offset}
// to `out`; false (nothing appended) when either side would leave its
// tensor.
bool TensorArrayCopy(Tensor* out,
                     Tensor* origin,
                     int64_t count,
                     int64_t sourceOffset,
                     int sourceStride,
                     int64_t destOffset) {
  // An empty element is a success without a region, so callers need no test of their own for
  // zero-sized elements.
  if (count <= 0)
    return true;
  // One past the last element read. Offset 12, count 6 and stride 1 give 18; with stride 0 the
  // result is offset + 1, so a one-element zero constant passes for whatever count. Callers pass
  // stride 0 or 1.
  const int64_t sourceEnd = sourceOffset + (count - 1) * sourceStride + 1;
  if (sourceOffset < 0 || destOffset < 0 ||
      sourceEnd > TensorArrayElements(origin) ||
      destOffset + count > TensorArrayElements(out) || count > INT32_MAX) {
    return false;
  }
  RasterRegion r;
  r.origin = origin;
  // The run lies on axis 0 alone; the other two axes keep their default extent of 1, so their
  // strides have no effect.
  r.size[0] = static_cast<int32_t>(count);
  r.src.offset = static_cast<int32_t>(sourceOffset);
  r.src.stride[0] = sourceStride;
  r.src.stride[1] = 1;
  r.src.stride[2] = 1;
  r.dst.offset = static_cast<int32_t>(destOffset);
  r.dst.stride[0] = 1;
  r.dst.stride[1] = 1;
  r.dst.stride[2] = 1;
  TensorUtils::describe(out)->regions.push_back(r);
  return true;
}

bool TensorArrayIndices(const Tensor* t, std::vector<int32_t>* values) {
  const int n = t->elementSize();
  // The width test comes first because the values are read as int32_t. An empty tensor is accepted
  // and gives an empty list; callers that need one index test for that themselves.
  if (n < 0 || t->getType().bytes() != 4 || (n > 0 && !t->host<int32_t>()))
    return false;
  values->assign(t->host<int32_t>(), t->host<int32_t>() + n);
  return true;
}

// A scalar zero of `type` in the context, read with stride 0 where the old
// flow holds nothing yet.
std::shared_ptr<Tensor> TensorArrayZero(const Op* op,
                                        ElementType type,
                                        GeometryContext& context) {
  // Callers store the raw pointer as a region's origin and then drop their shared_ptr, so after
  // the call the tensor's life rests with the context.
  auto z = context.createConstTensor(op, {}, type, Tensor::TENSORFLOW);
  if (z)
    *z->host<uint32_t>() = 0;
  return z;
}

// Copy mode when the old flow's element shapes are fixed: the untouched
// elements come from it; otherwise from a zero constant.
bool TensorArrayCopyMode(const TensorArrayInfo& info) {
  // Only shape 0 is examined. {2, 3} selects copy mode, {-1, 3} or a missing shape selects the
  // zero constant, and an empty (scalar) shape counts as fixed.
  if (info.elementShapes.empty())
    return false;
  for (int32_t e : info.elementShapes[0]) {
    if (e < 0)
      return false;
  }
  return true;
}

class TensorArrayGeometry : public GeometryComputer {
 public:
  // The type chosen at registration picks the branch in onCompute; the op's own type is not
  // consulted.
  explicit TensorArrayGeometry(OpType type) : type_(type) {}

  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (outputs.empty() || !outputs[0])
      return false;
    Tensor* out = outputs[0];
    switch (type_) {
      case OpType::TensorArray: {
        // The record sits on the second output, the flow, which also supplies the element type and
        // count for both outputs.
        if (outputs.size() < 2 || !outputs[1] || !TensorArrayRecord(outputs[1]))
          return false;
        // An array without elements needs no fill and returns before a constant is made.
        if (TensorArrayRecord(outputs[1])->arraySize == 0)
          return true;
        auto z = TensorArrayZero(op, outputs[1]->getType(), context);
        if (!z)
          return false;
        const int64_t n = TensorArrayElements(outputs[1]);
        // Both outputs get n zeros, read from one element with stride 0. An outputs[0] with fewer
        // than n elements fails the bounds check.
        for (int k = 0; k < 2; ++k) {
          TensorArrayMakeVirtual(outputs[k]);
          if (!TensorArrayCopy(outputs[k], z.get(), n, 0, 0, 0))
            return false;
        }
        return true;
      }
      case OpType::TensorArraySize: {
        // The size is known at resize time, so it is written straight into host memory. The buffer
        // has to be acquired before that write, and the type must be four bytes wide.
        if (inputs.size() < 2 || !TensorArrayRecord(inputs[1]) ||
            out->getType().bytes() != 4 || !context.acquireConstBuffer(out)) {
          return false;
        }
        *out->host<int32_t>() = TensorArrayRecord(inputs[1])->arraySize;
        return true;
      }
      case OpType::TensorArrayRead: {
        if (inputs.size() < 3 || !TensorArrayRecord(inputs[2]))
          return false;
        Tensor* flow = inputs[2];
        const TensorArrayInfo& info = *TensorArrayRecord(flow);
        std::vector<int32_t> index;
        // Only the first index value is used, and it must lie in 0 to arraySize - 1.
        if (!TensorArrayIndices(inputs[1], &index) || index.empty() ||
            index[0] < 0 || index[0] >= info.arraySize) {
          return false;
        }
        const auto range = elementRange(info, index[0]);
        TensorArrayMakeVirtual(out);
        return TensorArrayCopy(out, flow, range.second, range.first, 1, 0);
      }
      case OpType::TensorArrayWrite:
        return write(op, inputs, out, context);
      case OpType::TensorArrayGather: {
        if (inputs.size() < 3 || !TensorArrayRecord(inputs[2]))
          return false;
        Tensor* flow = inputs[2];
        const TensorArrayInfo& info = *TensorArrayRecord(flow);
        std::vector<int32_t> index;
        if (!TensorArrayIndices(inputs[1], &index))
          return false;
        TensorArrayMakeVirtual(out);
        // Running output offset that packs the elements in index order. Indices {2, 0} over
        // elements of 6 read from 12 and 0 and land at 0 and 6. A repeated index simply reads its
        // element again.
        int64_t written = 0;
        for (int32_t v : index) {
          if (v < 0 || v >= info.arraySize)
            return false;
          const auto range = elementRange(info, v);
          if (!TensorArrayCopy(out, flow, range.second, range.first, 1,
                               written)) {
            return false;
          }
          written += range.second;
        }
        return true;
      }
      case OpType::TensorArrayScatter:
        return scatter(op, inputs, out, context);
      case OpType::TensorArraySplit: {
        if (inputs.size() < 2 || !inputs[1])
          return false;
        // The flow has its elements back to back, as the value does, so one run covers the split
        // and the lengths are not needed. A value larger than the flow fails the bounds check.
        TensorArrayMakeVirtual(out);
        return TensorArrayCopy(out, inputs[1], TensorArrayElements(inputs[1]),
                               0, 1, 0);
      }
      case OpType::TensorArrayConcat: {
        if (inputs.size() < 2 || !TensorArrayRecord(inputs[1]))
          return false;
        // Arrays of unequal elements keep a flow larger than the
        // [arraySize, shape 0] output: copy what the output holds.
        const int64_t count =
            std::min(TensorArrayElements(inputs[1]), TensorArrayElements(out));
        TensorArrayMakeVirtual(out);
        return TensorArrayCopy(out, inputs[1], count, 0, 1, 0);
      }
      default:
        return false;
    }
  }

 private:
  // Builds the new flow from up to three runs: the written element, what lies before it and what
  // lies behind it. With 4 elements of 6 and i = 1, the value goes to 6..11, the head covers 0..5
  // and the tail 12..23.
  bool write(const Op* op,
             const std::vector<Tensor*>& inputs,
             Tensor* out,
             GeometryContext& context) const {
    if (inputs.size() < 4 || !TensorArrayRecord(inputs[3]) ||
        !TensorArrayRecord(out)) {
      return false;
    }
    Tensor* old = inputs[3];
    const TensorArrayInfo& a = *TensorArrayRecord(old);
    const TensorArrayInfo& o = *TensorArrayRecord(out);
    std::vector<int32_t> index;
    if (!TensorArrayIndices(inputs[1], &index) || index.empty() ||
        index[0] < 0 || index[0] >= o.arraySize) {
      return false;
    }
    const int64_t i = index[0];
    const int64_t n = a.arraySize;
    // Positions come from the output's record. In copy mode the old flow is read at the same
    // offsets, so both arrays must lay their elements out alike.
    const auto range = elementRange(o, i);
    // Counts the old elements behind i. It is -1 when i equals the old size, and then there is no
    // tail to fill.
    const int64_t after = n - 1 - i;
    const bool copy = TensorArrayCopyMode(a);
    Tensor* source = old;
    std::shared_ptr<Tensor> zero;
    if (!copy) {
      zero = TensorArrayZero(op, old->getType(), context);
      if (!zero)
        return false;
      source = zero.get();
    }
    // Stride 0 repeats the single zero over the whole run, while stride 1 walks through the old
    // flow.
    const int stride = copy ? 1 : 0;
    TensorArrayMakeVirtual(out);
    if (!TensorArrayCopy(out, inputs[2], range.second, 0, 1, range.first))
      return false;
    if (i > 0 && !TensorArrayCopy(out, source, range.first, 0, stride, 0))
      return false;
    if (after > 0) {
      const auto last = elementRange(o, n - 1);
      // The tail starts right behind the written element and runs to the end of element n - 1, so
      // elements of unequal size are covered by one run. The zero constant is read at offset 0,
      // since it has no element g.
      const int64_t g = range.first + range.second;
      if (!TensorArrayCopy(out, source, last.first + last.second - g,
                           copy ? g : 0, stride, g)) {
        return false;
      }
    }
    return true;
  }

  // Places the rows of inputs[2] at their indices, then fills the slots that no index named, from
  // the old flow or from zero.
  bool scatter(const Op* op,
               const std::vector<Tensor*>& inputs,
               Tensor* out,
               GeometryContext& context) const {
    if (inputs.size() < 4 || !TensorArrayRecord(inputs[3]) ||
        !TensorArrayRecord(out)) {
      return false;
    }
    Tensor* old = inputs[3];
    const TensorArrayInfo& a = *TensorArrayRecord(old);
    const int64_t n = a.arraySize;
    // The size of element 0 serves for all slots here, unlike write, which looks up each range.
    const int64_t e = elementRange(*TensorArrayRecord(out), 0).second;
    std::vector<int32_t> index;
    if (!TensorArrayIndices(inputs[1], &index))
      return false;
    std::vector<bool> written(static_cast<size_t>(n > 0 ? n : 0), false);
    for (int32_t v : index) {
      // Guards the bit vector only. An index outside the flow is refused later, when
      // TensorArrayCopy sees its destination offset.
      if (v >= 0 && v < n)
        written[v] = true;
    }
    const bool copy = TensorArrayCopyMode(a);
    Tensor* source = old;
    std::shared_ptr<Tensor> zero;
    if (!copy) {
      zero = TensorArrayZero(op, old->getType(), context);
      if (!zero)
        return false;
      source = zero.get();
    }
    TensorArrayMakeVirtual(out);
    // Row j goes to slot index[j]: with e = 6, indices {3, 1} send value offsets 0 and 6 to flow
    // offsets 18 and 6. A repeated index appends two regions for the same slot.
    for (size_t j = 0; j < index.size(); ++j) {
      if (!TensorArrayCopy(out, inputs[2], e, int64_t(j) * e, 1,
                           int64_t{index[j]} * e)) {
        return false;
      }
    }
    // Slots already written are skipped, so that an old value is not laid over a new one.
    for (int64_t u = 0; u < n; ++u) {
      if (written[u])
        continue;
      if (!TensorArrayCopy(out, source, e, copy ? u * e : 0, copy ? 1 : 0,
                           u * e)) {
        return false;
      }
    }
    return true;
  }

  OpType type_;
};

}  // namespace

void registerGeometryTensorArray() {
  // One instance per type, since the instance's stored type is what selects the behaviour.
  for (OpType type : {OpType::TensorArray, OpType::TensorArraySize,
                      OpType::TensorArrayRead, OpType::TensorArrayWrite,
                      OpType::TensorArrayGather, OpType::TensorArrayScatter,
                      OpType::TensorArraySplit, OpType::TensorArrayConcat}) {
    GeometryComputer::registerComputer(
        std::make_shared<TensorArrayGeometry>(type), {static_cast<int>(type)},
        0);
  }
}

}  // namespace Ulmo
