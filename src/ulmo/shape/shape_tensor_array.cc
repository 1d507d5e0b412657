// Size computers of the eight tensor-array operators. They create and copy
// the array's record on the flow tensor and size the flow (one dimension)
// and the tensors read out of the array. Indices are checked here, once, so
// that the geometry never places an element outside the flow.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/shape/size_computer.h"

namespace Ulmo {
namespace {

// The numeric order matters: onComputeSize uses the value to index kInputs and kOutputs, so a rule
// added or moved here needs the same change in both tables. kWrite is 3, and kInputs[3] asks for 4
// inputs.
enum class TensorArrayRule {
  kCreate,
  kSize,
  kRead,
  kWrite,
  kGather,
  kScatter,
  kSplit,
  kConcat
};

std::vector<int32_t> TensorArrayShapeOf(const Tensor* t) {
  std::vector<int32_t> s(t->dimensions());
  for (int i = 0; i < t->dimensions(); ++i)
    s[i] = t->length(i);
  return s;
}

// Product of a shape's extents (1 for an empty shape); -1 when an extent is
// negative or the product leaves int32.
int64_t TensorArrayCount(const std::vector<int32_t>& shape) {
  int64_t n = 1;
  for (int32_t e : shape) {
    if (e < 0)
      return -1;
    n *= e;
    // Testing after each factor keeps n within int32 before the next multiplication, so the int64
    // product cannot overflow. {70000, 70000} reaches 4900000000 and gives -1, even if an extent
    // of 0 follows.
    if (n > INT32_MAX)
      return -1;
  }
  return n;
}

// The flow's one dimension: arraySize times the sum of the stored shapes'
// element counts. False when it does not fit int32.
bool updateTensorArrayShape(Tensor* flow) {
  // The flow must already carry a record, and changes to arraySize or elementShapes count only if
  // they are made before this call.
  const TensorArrayInfo* info =
      TensorUtils::describe(flow)->tensorArrayAttr.get();
  int64_t sum = 0;
  for (const auto& shape : info->elementShapes) {
    // A stored {-1, 3} adds 0, so an array created with a partly unknown shape has a flow of
    // length 0 until a write or scatter replaces that shape.
    bool known = true;
    for (int32_t e : shape)
      known = known && e >= 0;
    // A shape with an unknown (negative) extent holds nothing yet.
    const int64_t n = known ? TensorArrayCount(shape) : 0;
    if (n < 0)
      return false;
    sum += n;
    if (sum > INT32_MAX)
      return false;
  }
  // Both factors fit int32, so the int64 product is exact when its range is tested. Four elements
  // of shape {2, 3} give 4 * 6 = 24.
  const int64_t extent = int64_t{info->arraySize} * sum;
  if (info->arraySize < 0 || extent > INT32_MAX)
    return false;
  flow->setDimensions(1);
  flow->setLength(0, static_cast<int>(extent));
  flow->setStride(0, 1);
  return true;
}

// The record is cloned, not shared, so a rule can edit the output's record while the input flow
// keeps its old state. The source must have a record; onComputeSize returns false earlier when
// there is none.
void copyTensorArrayInfo(const Tensor* source, Tensor* dest) {
  TensorDescription* d = TensorUtils::describe(dest);
  d->layout = TensorUtils::describe(source)->layout;
  d->tensorArrayAttr = std::make_shared<TensorArrayInfo>(
      *TensorUtils::describe(source)->tensorArrayAttr);
}

// The int32 values of a content input; false when it has none readable.
bool TensorArrayValues(const Tensor* t, std::vector<int32_t>* values) {
  // An input with no elements succeeds with an empty list, without a look at its host pointer, so
  // callers that need a value test empty() themselves.
  values->clear();
  const int n = t->elementSize();
  if (n < 0 || t->getType().bytes() != 4)
    return false;
  if (n > 0) {
    if (!t->host<int32_t>())
      return false;
    values->assign(t->host<int32_t>(), t->host<int32_t>() + n);
  }
  return true;
}

void TensorArraySetType(Tensor* t, const TensorArrayParams* p) {
  t->setType(p ? p->dataType() : 1);
}

// Dynamic arrays grow to one past the largest index written; this bounds
// the shape list one write may add (its flow would pass int32 anyway).
constexpr int64_t kTensorArrayMaxElements = 46340;

// One class serves all eight operators, and rule_ picks the branch. Create and size come first
// because they need no record from an input; the other six take it from the last input.
class TensorArraySizeComputer : public SizeComputer {
 public:
  explicit TensorArraySizeComputer(TensorArrayRule rule) : rule_(rule) {}

  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    static constexpr int kInputs[] = {1, 2, 3, 4, 3, 4, 4, 2};
    static constexpr int kOutputs[] = {2, 1, 1, 1, 1, 1, 1, 1};
    const int r = static_cast<int>(rule_);
    if (static_cast<int>(inputs.size()) < kInputs[r] ||
        static_cast<int>(outputs.size()) < kOutputs[r]) {
      return false;
    }
    for (const Tensor* t : inputs) {
      if (!t)
        return false;
    }
    for (const Tensor* t : outputs) {
      if (!t)
        return false;
    }
    const TensorArrayParams* p = mainAsTensorArray(op);
    if (rule_ == TensorArrayRule::kCreate)
      return create(p, inputs, outputs);
    if (rule_ == TensorArrayRule::kSize) {
      TensorUtils::setShape(outputs[0], {1});
      outputs[0]->setElementType(kInt32);
      TensorUtils::describe(outputs[0])->layout = DataFormat::NHWC;
      return true;
    }
    // The flow is found from the end of the list, while index, value and lengths sit at the fixed
    // positions 1 and 2.
    const Tensor* flow = inputs.back();
    const auto& record = TensorUtils::describe(flow)->tensorArrayAttr;
    if (!record)
      return false;
    Tensor* out = outputs[0];
    std::vector<int32_t> index;
    switch (rule_) {
      case TensorArrayRule::kRead: {
        if (!TensorArrayValues(inputs[1], &index) || index.empty())
          return false;
        const auto& shapes = record->elementShapes;
        std::vector<int32_t> s;
        // With separate shapes the index picks its own entry: for stored {2, 3} and {4}, index 1
        // reads {4}. With identical shapes the first entry stands for every element. An empty list
        // leaves s empty, which counts as one element.
        if (!shapes.empty()) {
          const uint32_t i = static_cast<uint32_t>(index[0]);
          s = !record->identicalElementShapes && i < shapes.size() ? shapes[i]
                                                                   : shapes[0];
        }
        if (TensorArrayCount(s) < 0)
          return false;
        TensorUtils::setShape(out, std::vector<int>(s.begin(), s.end()));
        TensorUtils::describe(out)->layout = DataFormat::NHWC;
        TensorArraySetType(out, p);
        return true;
      }
      case TensorArrayRule::kWrite: {
        if (!TensorArrayValues(inputs[1], &index) || index.empty())
          return false;
        const int64_t i = index[0];
        // A dynamic array may be written past arraySize, but only below the cap, because the
        // separate-shape branch can extend the list to i + 1 entries. 46340 * 46340 = 2147395600
        // still fits int32; 46341 * 46341 does not.
        if (i < 0 || i >= kTensorArrayMaxElements ||
            (!record->dynamicSize && i >= record->arraySize)) {
          return false;
        }
        copyTensorArrayInfo(flow, out);
        TensorArraySetType(out, p);
        TensorArrayInfo* info =
            TensorUtils::describe(out)->tensorArrayAttr.get();
        // The array only grows: writing index 5 into a dynamic array of 3 makes arraySize 6, while
        // writing index 1 leaves it at 3.
        if (record->dynamicSize && i >= record->arraySize)
          info->arraySize = static_cast<int32_t>(i + 1);
        const std::vector<int32_t> s = TensorArrayShapeOf(inputs[2]);
        if (info->identicalElementShapes) {
          if (info->elementShapes.empty())
            info->elementShapes.push_back(s);
          else
            info->elementShapes[0] = s;
        } else {
          // Skipped positions get s as a provisional shape, so the list reaches index i without
          // gaps: with 1 shape stored and i = 3, three copies are added. The assignment after the
          // loop covers an i that was already in the list.
          while (static_cast<int64_t>(info->elementShapes.size()) <= i)
            info->elementShapes.push_back(s);
          info->elementShapes[i] = s;
        }
        return updateTensorArrayShape(out);
      }
      case TensorArrayRule::kGather: {
        if (inputs[1]->dimensions() < 1)
          return false;
        TensorArraySetType(out, p);
        TensorUtils::describe(out)->layout =
            TensorUtils::describe(flow)->layout;
        // The number of indices becomes the leading extent and the element shape follows. With 5
        // indices, a parameter shape {-1, 3} and a stored {2, 3}, the output is {5, 2, 3}.
        std::vector<int> o = {inputs[1]->length(0)};
        const auto& shapes = record->elementShapes;
        if (p && p->elementShape() && p->elementShape()->size() > 0) {
          const auto* es = p->elementShape();
          for (uint32_t i = 0; i < es->size(); ++i) {
            int e = es->Get(i);
            if (e < 0) {
              // The stored shape gives the extent; without one there is
              // none to give.
              if (shapes.empty() || i >= shapes[0].size())
                return false;
              e = shapes[0][i];
            }
            o.push_back(e);
          }
        } else if (shapes.size() == 1) {
          o.insert(o.end(), shapes[0].begin(), shapes[0].end());
        }
        if (o.size() > TensorDescription::kMaxDimensions)
          return false;
        TensorUtils::setShape(out, o);
        return true;
      }
      case TensorArrayRule::kScatter: {
        if (!TensorArrayValues(inputs[1], &index))
          return false;
        copyTensorArrayInfo(flow, out);
        TensorArrayInfo* info =
            TensorUtils::describe(out)->tensorArrayAttr.get();
        // Starting at -1 lets an empty index list pass the tests below without growing the array.
        int64_t largest = -1;
        for (int32_t v : index) {
          // A negative index has no position to write.
          if (v < 0)
            return false;
          largest = std::max<int64_t>(largest, v);
        }
        if (record->dynamicSize && largest >= record->arraySize) {
          if (largest >= INT32_MAX)
            return false;
          info->arraySize = static_cast<int32_t>(largest + 1);
        }
        // Every row of the value lands at its index: one past the end would
        // be written outside the flow.
        if (largest >= info->arraySize)
          return false;
        if (!index.empty()) {
          std::vector<int32_t> s = TensorArrayShapeOf(inputs[2]);
          if (s.empty())
            return false;
          // The leading extent counts rows and is not part of an element's shape: a value of {3,
          // 2, 4} stores {2, 4}.
          s.erase(s.begin());
          if (info->elementShapes.empty())
            info->elementShapes.push_back(s);
          else
            info->elementShapes[0] = s;
        }
        TensorArraySetType(out, p);
        return updateTensorArrayShape(out);
      }
      case TensorArrayRule::kSplit: {
        const Tensor* value = inputs[1];
        const Tensor* lengths = inputs[2];
        if (value->dimensions() < 1)
          return false;
        copyTensorArrayInfo(flow, out);
        TensorArraySetType(out, p);
        TensorArrayInfo* info =
            TensorUtils::describe(out)->tensorArrayAttr.get();
        std::vector<int32_t> s = TensorArrayShapeOf(value);
        if (info->identicalElementShapes) {
          // Each slice along the first axis is one element: a value of {4, 2, 5} gives arraySize 4
          // and the element shape {2, 5}.
          info->arraySize = s[0];
          s.erase(s.begin());
          info->elementShapes.push_back(s);
        } else if (lengths->dimensions() >= 1) {
          if (!TensorArrayValues(lengths, &index))
            return false;
          info->arraySize = lengths->length(0);
          for (int32_t l : index) {
            if (l < 0)
              return false;
            // Only the first extent differs between pieces; s keeps the others from the value. A
            // value of {5, 3} with lengths 2 and 3 adds {2, 3} and {3, 3}.
            s[0] = l;
            info->elementShapes.push_back(s);
          }
        } else {
          if (!TensorArrayValues(lengths, &index) || index.empty())
            return false;
          const int64_t l = index[0];
          const int64_t m = value->elementSize();
          // A length of 0 (or less) splits nothing into no pieces.
          if (l <= 0 || m <= 0)
            return false;
          // Rounds up so that a remainder gets its own piece: m = 10 and l = 4 give n = 3, with
          // one-dimensional pieces of 4, 4 and 2. When l divides m, the last piece is a full l.
          const int64_t n = (m + l - 1) / l;
          if (n > kTensorArrayMaxElements)
            return false;
          info->arraySize = static_cast<int32_t>(n);
          for (int64_t k = 0; k + 1 < n; ++k)
            info->elementShapes.push_back({static_cast<int32_t>(l)});
          info->elementShapes.push_back(
              {static_cast<int32_t>(m - (n - 1) * l)});
        }
        return updateTensorArrayShape(out);
      }
      case TensorArrayRule::kConcat: {
        TensorArraySetType(out, p);
        if (record->elementShapes.empty())
          return true;
        const auto& s = record->elementShapes[0];
        // The output puts arraySize in front of the stored shape, so a shape already at
        // kMaxDimensions has no room for it.
        if (s.size() + 1 > TensorDescription::kMaxDimensions)
          return false;
        std::vector<int> o = {record->arraySize};
        o.insert(o.end(), s.begin(), s.end());
        TensorUtils::setShape(out, o);
        return true;
      }
      default:
        return false;
    }
  }

 private:
  bool create(const TensorArrayParams* p,
              const std::vector<Tensor*>& inputs,
              const std::vector<Tensor*>& outputs) const {
    std::vector<int32_t> size;
    if (!TensorArrayValues(inputs[0], &size) || size.empty() || size[0] < 0)
      return false;
    for (int k = 0; k < 2; ++k) {
      // Each output gets its own record, so a later change to one does not reach the other.
      // Without p the array has a fixed size, separate shapes and no preset shape.
      auto info = std::make_shared<TensorArrayInfo>();
      info->dynamicSize = p && p->dynamicSize();
      info->identicalElementShapes = p && p->identicalElementShapes();
      if (p && p->elementShape() && p->elementShape()->size() > 0) {
        info->elementShapes.emplace_back(p->elementShape()->begin(),
                                         p->elementShape()->end());
      }
      info->arraySize = size[0];
      TensorDescription* d = TensorUtils::describe(outputs[k]);
      d->tensorArrayAttr = info;
      d->layout = DataFormat::NHWC;
      TensorArraySetType(outputs[k], p);
      // The record has to be complete by now, because the flow's length comes from it: size 3 with
      // a preset {2, 2} gives 12, and no preset gives 0.
      if (!updateTensorArrayShape(outputs[k]))
        return false;
    }
    return true;
  }

  TensorArrayRule rule_;
};

}  // namespace

// Each use defines one factory, placed after the unnamed namespace so that other sources can link
// to it. The generated names, such as createArrayReadSizeComputer, appear in
// sizeComputerRegistrationOrder, so a rename here needs one there.
#define ULMO_TENSOR_ARRAY_FACTORY(Name, Rule)                                \
  std::unique_ptr<SizeComputer> create##Name##SizeComputer() {               \
    return std::make_unique<TensorArraySizeComputer>(TensorArrayRule::Rule); \
  }
ULMO_TENSOR_ARRAY_FACTORY(TensorArray, kCreate)
ULMO_TENSOR_ARRAY_FACTORY(ArraySize, kSize)
ULMO_TENSOR_ARRAY_FACTORY(ArrayRead, kRead)
ULMO_TENSOR_ARRAY_FACTORY(ArrayWrite, kWrite)
ULMO_TENSOR_ARRAY_FACTORY(ArrayGather, kGather)
ULMO_TENSOR_ARRAY_FACTORY(ArrayScatter, kScatter)
ULMO_TENSOR_ARRAY_FACTORY(ArraySplit, kSplit)
ULMO_TENSOR_ARRAY_FACTORY(ArrayConcat, kConcat)
#undef ULMO_TENSOR_ARRAY_FACTORY

}  // namespace Ulmo
