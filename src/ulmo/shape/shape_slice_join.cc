// Size computers of the operators that cut, join, grow or index tensors:
// Concat, QuantizedConcat, Pack, Unpack, Slice, SliceTf, Tile, Padding,
// Crop, Gather, GatherV2, ScatterNd, StridedSlice, GatherND and
// SpaceToBatchND.
//
// The region builders of these operators trust the extents computed here,
// so the rules refuse what would make a region leave its tensor: negative
// pads, mirror borders wider than the input, crop boxes and SliceTf boxes
// past the input's extents, blocks of 0, axes out of range and results of
// more than 6 dimensions.
#include <climits>
#include <cstdio>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"
#include "ulmo/shape/size_computer.h"
#include "ulmo/shape/strided_slice.h"

namespace Ulmo {

namespace {

// Caps the rank of results that Pack, Gather and GatherND build up, and the number of values
// accepted from content inputs that carry one entry per dimension; pad lists get twice this, as
// they hold a pair per dimension.
constexpr int kSjMaxDims = TensorDescription::kMaxDimensions;

// Looks only at the first `minInputs` inputs and at the first output. Code that goes further into
// either list, such as Concat's loop over inputs or Unpack's over outputs, has to test those
// pointers itself.
bool sjHasInOut(const std::vector<Tensor*>& inputs,
                const std::vector<Tensor*>& outputs,
                size_t minInputs = 1) {
  if (inputs.size() < minInputs || outputs.empty())
    return false;
  for (size_t i = 0; i < minInputs; ++i) {
    if (!inputs[i])
      return false;
  }
  return outputs[0] != nullptr;
}

// Saturated at INT64_MAX, -1 for a negative extent: declared extents must
// not overflow the sizing.
int64_t sjElementCount(const Tensor* t) {
  // Starting from 1 makes a tensor with 0 dimensions count as one value, so a scalar content input
  // is read as a single int.
  int64_t n = 1;
  for (int i = 0; i < t->dimensions(); ++i) {
    const int64_t e = t->length(i);
    if (e < 0)
      return -1;
    if (e == 0)
      return 0;
    // Dividing before multiplying detects the overflow without causing it, since a signed overflow
    // in n * e would be undefined behaviour. The zero test above also keeps this division valid.
    if (n > INT64_MAX / e)
      return INT64_MAX;
    n *= e;
  }
  return n;
}

// The int32 values of a content input; false (with a message) when it has
// no memory, is not 32 bits wide or holds more than `limit` values.
bool sjReadContent(const Tensor* t, int64_t limit, std::vector<int>* values) {
  const int64_t n = sjElementCount(t);
  // The two special results of sjElementCount, -1 and INT64_MAX, both stop here, so an impossible
  // extent never reaches the memory read below.
  if (n < 0 || n > limit) {
    UlmoPrint("Shape content error: %lld values, at most %lld\n",
              static_cast<long long>(n), static_cast<long long>(limit));
    return false;
  }
  // An empty content input needs no memory, so the pointer and width tests apply only when there
  // is something to read. It then yields an empty list with success, and callers that need a value
  // test for that themselves.
  if (n > 0 && (!t->host<int32_t>() || t->getType().bytes() != 4)) {
    UlmoPrint("Shape content error: the content input is not int32 memory\n");
    return false;
  }
  values->clear();
  if (n > 0)
    values->assign(t->host<int32_t>(), t->host<int32_t>() + n);
  return true;
}

// The rank is set before the lengths because setLength addresses dimensions of the new rank. An
// empty list gives a tensor with 0 dimensions.
void sjSetShape(Tensor* out, const std::vector<int>& extents) {
  out->setDimensions(static_cast<int>(extents.size()));
  for (size_t i = 0; i < extents.size(); ++i)
    out->setLength(static_cast<int>(i), extents[i]);
}

// Returns a copy, so callers can replace, insert or erase an extent without touching the input
// tensor.
std::vector<int> sjExtents(const Tensor* t) {
  std::vector<int> e(t->dimensions());
  for (int i = 0; i < t->dimensions(); ++i)
    e[i] = t->length(i);
  return e;
}

// Carries over element type and layout only; the extents are the caller's business, usually
// through sjSetShape.
void sjTypeAndLayout(const Tensor* in, Tensor* out) {
  out->setElementType(in->getType());
  TensorUtils::describe(out)->layout = TensorUtils::describe(in)->layout;
}

// Rewrites the axis in place, counting negative values from the end: with rank 4, -1 becomes 3,
// while -5 becomes -1 and is refused. Rank 0 refuses every axis. `what` only names the operator in
// the message.
bool sjAxis(int* axis, int rank, const char* what) {
  if (*axis < 0)
    *axis += rank;
  if (*axis < 0 || *axis >= rank) {
    UlmoPrint("%s error: axis out of range for %d dimensions\n", what, rank);
    return false;
  }
  return true;
}

// Adds up the inputs' extents along one axis and requires all other extents to agree. Shapes
// [2,3,4] and [2,5,4] on axis 1 give a sum of 8 and the output [2,8,4].
class ConcatSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!sjHasInOut(inputs, outputs))
      return false;
    int axis = 0;
    // QuantizedConcat keeps its axis in a parameter table of its own, so the operator type is
    // tested before the general axis parameters are read. With neither table the axis stays 0.
    if (op && op->type() == OpType::QuantizedConcat) {
      const auto* p = op->main_as_QuantizedConcatParams();
      axis = p ? p->axis() : 0;
    } else if (const AxisParams* p = mainAsParam5(op)) {
      axis = p->axis();
    }
    // The reference shape comes from the first input that holds elements, not simply from
    // inputs[0]. The loop still runs to the end after finding it, because it also refuses null
    // inputs, which the second loop dereferences without a test.
    const Tensor* first = nullptr;
    for (const Tensor* t : inputs) {
      if (!t)
        return false;
      if (!first && t->size() > 0)
        first = t;
    }
    // When no input holds an element there is no reference shape, and the sizing fails.
    if (!first)
      return false;
    Tensor* out = outputs[0];
    const int rank = first->dimensions();
    if (!sjAxis(&axis, rank, "Concat"))
      return false;
    std::vector<int> extents = sjExtents(first);
    int64_t sum = 0;
    for (size_t n = 0; n < inputs.size(); ++n) {
      const Tensor* t = inputs[n];
      // Set on each pass, so the output ends up with the element type of the last input, whereas
      // its layout is taken from the first.
      out->setElementType(t->getType());
      bool match = t->dimensions() == rank;
      // The rank comparison feeds `match`, which also guards this loop, so lengths are never read
      // past the rank of a shorter input. The concat axis is left out because its extents may
      // differ.
      for (int i = 0; match && i < rank; ++i) {
        if (i != axis && t->length(i) != extents[i])
          match = false;
      }
      if (!match) {
        UlmoPrint(
            "Error for concat size of op [ %s ], the %d input not match "
            "output\n",
            op && op->name() ? op->name()->c_str() : "", static_cast<int>(n));
        return false;
      }
      sum += t->length(axis);
    }
    // The sum is kept in 64 bits so that it can be compared with the int range before the
    // narrowing cast below.
    if (sum > INT32_MAX)
      return false;
    extents[axis] = static_cast<int>(sum);
    sjSetShape(out, extents);
    TensorUtils::describe(out)->layout =
        TensorUtils::describe(inputs[0])->layout;
    return true;
  }
};

// Inserts a new dimension whose extent is the number of inputs. Only the first input's shape is
// used: three inputs shaped [4,5] with axis -1 give rank 3, axis 2 and the output [4,5,3].
class PackSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!sjHasInOut(inputs, outputs))
      return false;
    const Tensor* in = inputs[0];
    // This is the rank of the output, one above the input's. The axis is resolved against it, so
    // the position after the last input dimension is valid too.
    const int rank = in->dimensions() + 1;
    if (rank > kSjMaxDims) {
      UlmoPrint("Pack error: %d dimensions\n", rank);
      return false;
    }
    const PackParams* p = mainAsPack(op);
    int axis = p ? p->axis() : 0;
    if (!sjAxis(&axis, rank, "Pack"))
      return false;
    std::vector<int> extents = sjExtents(in);
    extents.insert(extents.begin() + axis, static_cast<int>(inputs.size()));
    sjSetShape(outputs[0], extents);
    sjTypeAndLayout(in, outputs[0]);
    return true;
  }
};

// The reverse of Pack: removes the axis and gives every output the same remaining shape. An input
// of [3,4,5] on axis 0 gives outputs of [4,5].
class UnpackSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!op || !sjHasInOut(inputs, outputs))
      return false;
    const Tensor* in = inputs[0];
    const AxisParams* p = mainAsParam5(op);
    int axis = p ? p->axis() : 0;
    if (!sjAxis(&axis, in->dimensions(), "Unpack"))
      return false;
    // Each output takes one index of the axis, so there may be fewer outputs than the extent but
    // not more.
    if (in->length(axis) < static_cast<int>(outputs.size()))
      return false;
    std::vector<int> extents = sjExtents(in);
    extents.erase(extents.begin() + axis);
    for (Tensor* out : outputs) {
      if (!out)
        return false;
      sjSetShape(out, extents);
      sjTypeAndLayout(in, out);
    }
    return true;
  }
};

// Cuts one axis into consecutive pieces, one per output. Piece sizes are first collected in
// `sizes`, from explicit sizes or from cut positions, and are written to the outputs only in the
// final checking loop.
class SliceSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!sjHasInOut(inputs, outputs))
      return false;
    const Tensor* in = inputs[0];
    const SliceParams* p = mainAsSlice(op);
    int axis = p ? p->axis() : 0;
    if (!sjAxis(&axis, in->dimensions(), "Slice"))
      return false;
    // Every output starts with the full input shape, so later only the length along the axis has
    // to be changed, and an output without a computed size keeps the input's extent.
    for (Tensor* out : outputs) {
      if (!out)
        return false;
      TensorUtils::copyShape(in, out, true);
      out->setElementType(in->getType());
    }
    const int extent = in->length(axis);
    const int outs = static_cast<int>(outputs.size());
    std::vector<int> points;
    if (p && p->slicePoints())
      points.assign(p->slicePoints()->begin(), p->slicePoints()->end());
    const int L = static_cast<int>(points.size());
    std::vector<int64_t> sizes(outs, -2);  // -2: left as the input's extent
    // A nonzero source type reads the slice points as piece sizes; zero, or no parameters at all,
    // reads them as cut positions along the axis.
    const bool sizeMode = p && p->sourceType() != 0;
    if (sizeMode) {
      if (!p->slicePoints()) {
        for (int i = 0; i < outs; ++i)
          sizes[i] = extent / outs;
      } else if (L == 1) {
        // A lone value in this mode is the number of equal pieces, capped by the number of
        // outputs. With extent 12 and a value of 3, the first three outputs get 4 each and further
        // outputs keep the input's extent.
        const int n = std::min(points[0], outs);
        for (int i = 0; i < n; ++i)
          sizes[i] = n > 0 ? extent / n : 0;
      } else {
        const int n = std::min(L, outs);
        // One size may be -1 and takes what the others leave: extent 10 with sizes 3, -1, 2 gives
        // known = 5 and an open piece of 5. A second -1 would be ambiguous and is refused.
        int open = -1;
        int64_t known = 0;
        for (int i = 0; i < n; ++i) {
          if (points[i] == -1) {
            if (open >= 0)
              return false;
            open = i;
          } else {
            sizes[i] = points[i];
            known += points[i];
          }
        }
        if (open >= 0)
          sizes[open] = extent - known;
      }
    } else {
      // Each piece runs from the previous cut to its own, and the output after the last cut takes
      // the rest. Cuts 3 and 7 on extent 10 give 3, 4 and 3; without slice points the first output
      // gets the whole extent.
      int64_t prev = 0;
      for (int i = 0; i < outs; ++i) {
        if (i < L) {
          sizes[i] = points[i] - prev;
          prev = points[i];
        } else if (i == L) {
          sizes[i] = extent - prev;
        }
      }
    }
    // The pieces are consecutive runs of the input: each must be a size
    // and together they must fit.
    int64_t total = 0;
    for (int i = 0; i < outs; ++i) {
      if (sizes[i] == -2)
        continue;
      // The running total grows inside the condition, and only once the size is known not to be
      // negative. Pieces may cover less than the extent, but not more.
      if (sizes[i] < 0 || (total += sizes[i]) > extent) {
        UlmoPrint("Slice error: pieces do not fit extent %d\n", extent);
        return false;
      }
      outputs[i]->setLength(axis, static_cast<int>(sizes[i]));
    }
    return true;
  }
};

// Reads begin and size from the second and third inputs, so their contents must be available when
// shapes are computed, not only at run time.
class SliceTfSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!sjHasInOut(inputs, outputs, 3))
      return false;
    const Tensor* in = inputs[0];
    const int rank = in->dimensions();
    std::vector<int> begin, size;
    if (!sjReadContent(inputs[1], kSjMaxDims, &begin) ||
        !sjReadContent(inputs[2], kSjMaxDims, &size)) {
      return false;
    }
    // Longer lists are accepted and their extra values ignored; shorter ones would make the loop
    // below read past the vectors.
    if (static_cast<int>(begin.size()) < rank ||
        static_cast<int>(size.size()) < rank) {
      UlmoPrint("SliceTf error: begin and size need %d values\n", rank);
      return false;
    }
    std::vector<int> extents(rank);
    for (int i = 0; i < rank; ++i) {
      const int64_t x = in->length(i);
      // A size of -1 means up to the end: extent 10 with begin 4 gives 6. The arithmetic is done
      // in 64 bits, so begin plus a large size cannot wrap around and pass the bounds test.
      const int64_t s = size[i] == -1 ? x - begin[i] : size[i];
      if (begin[i] < 0 || s < 0 || begin[i] + s > x) {
        UlmoPrint("SliceTf error: begin %d size %d outside extent %d\n",
                  begin[i], size[i], in->length(i));
        return false;
      }
      extents[i] = static_cast<int>(s);
    }
    sjSetShape(outputs[0], extents);
    sjTypeAndLayout(in, outputs[0]);
    // Further outputs receive only the layout; their shape and type are not set here.
    for (size_t i = 1; i < outputs.size(); ++i) {
      if (outputs[i])
        TensorUtils::describe(outputs[i])->layout =
            TensorUtils::describe(in)->layout;
    }
    return true;
  }
};

// Multiplies each extent by its entry in the second input: [2,3] with multiples 2 and 4 gives
// [4,12]. A multiple of 0 is accepted and gives an empty dimension.
class TileSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!sjHasInOut(inputs, outputs, 2))
      return false;
    const Tensor* in = inputs[0];
    std::vector<int> multiples;
    if (!sjReadContent(inputs[1], kSjMaxDims, &multiples))
      return false;
    const int rank = in->dimensions();
    if (static_cast<int>(multiples.size()) < rank) {
      UlmoPrint("Tile error: %d multiples for %d dimensions\n",
                static_cast<int>(multiples.size()), rank);
      return false;
    }
    std::vector<int> extents(rank);
    for (int i = 0; i < rank; ++i) {
      // Widening one factor first makes the product 64-bit, so the range test sees the true value
      // and not a wrapped one.
      const int64_t e = int64_t{multiples[i]} * in->length(i);
      if (multiples[i] < 0 || e > INT32_MAX) {
        UlmoPrint("Tile error: multiple %d\n", multiples[i]);
        return false;
      }
      extents[i] = static_cast<int>(e);
    }
    TensorUtils::copyShape(in, outputs[0], true);
    // Has to follow copyShape, which would otherwise put the input's extents back over the tiled
    // ones.
    sjSetShape(outputs[0], extents);
    outputs[0]->setElementType(in->getType());
    return true;
  }
};

// Grows each dimension by a before and an after pad. All extents are gathered before the output is
// touched, so refused pads leave it as it was.
class PaddingSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if ((inputs.size() != 2 && inputs.size() != 3) || outputs.size() != 1) {
      UlmoPrint("Padding inputs or outputs number error: %d -> %d\n",
                static_cast<int>(inputs.size()),
                static_cast<int>(outputs.size()));
      return false;
    }
    if (!sjHasInOut(inputs, outputs, 2))
      return false;
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    const int rank = in->dimensions();
    std::vector<int> pads;
    if (!sjReadContent(inputs[1], 2 * kSjMaxDims, &pads))
      return false;
    if (static_cast<int>(pads.size()) < 2 * rank) {
      UlmoPrint("Padding blob size not match output's dimension\n");
      return false;
    }
    const PaddingParams* p = mainAsPadding(op);
    const int mode = p ? p->mode() : 0;
    std::vector<int> extents(rank);
    for (int i = 0; i < rank; ++i) {
      const int64_t e = in->length(i);
      // Pads are stored as pairs in dimension order, so dimension i uses entries 2i and 2i + 1.
      // Extent 5 with pads 1 and 2 becomes 8.
      const int before = pads[2 * i], after = pads[2 * i + 1];
      // Mirror borders read inside the input: at most E - 1 elements
      // without the edge (mode 1), E with it.
      const int64_t widest = mode == 0 ? INT32_MAX : mode == 1 ? e - 1 : e;
      // The width limit is skipped for an empty dimension, where mode 1 would compute a limit of
      // -1 and refuse even pads of 0. In mode 1 an extent of 4 allows at most 3 on each side.
      if (before < 0 || after < 0 ||
          (e > 0 && (before > widest || after > widest))) {
        UlmoPrint("Padding error: pads %d, %d on extent %lld\n", before, after,
                  static_cast<long long>(e));
        return false;
      }
      const int64_t o = e + before + after;
      if (o > INT32_MAX)
        return false;
      extents[i] = static_cast<int>(o);
    }
    out->setElementType(in->getType());
    TensorUtils::copyShape(in, out, true);
    sjSetShape(out, extents);
    return true;
  }
};

// Takes extents before the axis from the first input and the rest from the second, whose values
// are not read. An input of [1,3,20,20], a reference of [1,8,10,10] and axis 2 give [1,3,10,10].
class CropSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!sjHasInOut(inputs, outputs, 2))
      return false;
    const Tensor* in = inputs[0];
    const Tensor* ref = inputs[1];
    const CropParams* p = mainAsCrop(op);
    if (!p) {
      UlmoPrint("Crop error: no parameters\n");
      return false;
    }
    const int rank = ref->dimensions();
    if (in->dimensions() != rank) {
      UlmoPrint("Crop error: %d and %d dimensions\n", in->dimensions(), rank);
      return false;
    }
    // sjAxis is not used because an axis equal to the rank is allowed here: nothing is cropped
    // then, and every extent comes from the first input.
    int axis = p->axis();
    if (axis < 0)
      axis += rank;
    if (axis < 0 || axis > rank) {
      UlmoPrint("Crop error: axis out of range\n");
      return false;
    }
    Tensor* out = outputs[0];
    // The output begins as the reference shape, so the loop rewrites only the dimensions before
    // the axis and merely checks the others.
    TensorUtils::copyShape(ref, out, false);
    const int k = p->offsets() ? static_cast<int>(p->offsets()->size()) : 0;
    for (int i = 0; i < rank; ++i) {
      if (i < axis) {
        out->setLength(i, in->length(i));
        continue;
      }
      // No offsets means 0 everywhere, and a single offset serves every cropped dimension. With
      // several, each belongs to the dimension counted from the axis, and dimensions past the end
      // of the list start at 0.
      const int64_t start = k == 0         ? 0
                            : k == 1       ? p->offsets()->Get(0)
                            : i - axis < k ? p->offsets()->Get(i - axis)
                                           : 0;
      if (start < 0 || start + ref->length(i) > in->length(i)) {
        UlmoPrint("Crop error: offset %lld and size %d outside extent %d\n",
                  static_cast<long long>(start), ref->length(i), in->length(i));
        return false;
      }
    }
    // Comes after copyShape so that the type and layout are those of the cropped data and not of
    // the reference.
    sjTypeAndLayout(in, out);
    return true;
  }
};

// Replaces the gathered axis by the whole shape of the indices. Data of [5,6,7] with indices of
// [2,3] on axis 1 gives [5,2,3,7]; scalar indices simply remove the axis.
class GatherSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!sjHasInOut(inputs, outputs, 2))
      return false;
    const Tensor* x = inputs[0];
    const Tensor* indices = inputs[1];
    if (indices->getType().code != ElementType::kInt)
      return false;
    int axis = 0;
    // The axis may arrive as a third input, of which only the first value counts. Axis parameters
    // on the operator are read afterwards and win over it.
    if (inputs.size() == 3 && inputs[2]) {
      std::vector<int> v;
      if (!sjReadContent(inputs[2], kSjMaxDims, &v) || v.empty())
        return false;
      axis = v[0];
    }
    // Testing the parameter type first is what allows mainAsParam5's result to be used without a
    // null test.
    if (op && op->main_type() == OpParameter::AxisParams)
      axis = mainAsParam5(op)->axis();
    if (!sjAxis(&axis, x->dimensions(), "Gather"))
      return false;
    std::vector<int> extents;
    for (int i = 0; i < axis; ++i)
      extents.push_back(x->length(i));
    for (int i = 0; i < indices->dimensions(); ++i)
      extents.push_back(indices->length(i));
    for (int i = axis + 1; i < x->dimensions(); ++i)
      extents.push_back(x->length(i));
    // The result has the data's rank minus one plus the indices' rank, so two valid inputs can
    // still exceed the limit: ranks 5 and 3 would give 7.
    if (static_cast<int>(extents.size()) > kSjMaxDims) {
      UlmoPrint("Gather error: %d dimensions\n",
                static_cast<int>(extents.size()));
      return false;
    }
    sjSetShape(outputs[0], extents);
    sjTypeAndLayout(x, outputs[0]);
    return true;
  }
};

// The output shape is the list of values in the third input, so that content must be readable at
// sizing time. Type and layout follow the updates, not the integer indices.
class ScatterNdSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!sjHasInOut(inputs, outputs, 3))
      return false;
    const Tensor* indices = inputs[0];
    const Tensor* updates = inputs[1];
    const Tensor* shape = inputs[2];
    if (shape->dimensions() != 1) {
      UlmoPrint("Check failed: %s ==> %s\n", "shape->dimensions() == 1",
                "\"shape rank should be one\"");
    }
    for (int i = 0; i + 1 < indices->dimensions(); ++i) {
      if (i >= updates->dimensions() ||
          indices->length(i) != updates->length(i)) {
        UlmoPrint("Check failed: %s ==> %s\n",
                  "indices->length(i) == updates->length(i)",
                  "\"indices shape does not match updates'\"");
      }
    }
    std::vector<int> dims;
    // The read limit also bounds the output rank, since each value becomes one dimension; an empty
    // list is refused.
    if (!sjReadContent(shape, kSjMaxDims, &dims) || dims.empty())
      return false;
    if (updates->dimensions() != static_cast<int>(dims.size())) {
      UlmoPrint("Check failed: %s ==> %s\n",
                "updates->dimensions() == dimension",
                "\"updates dimension should be equal to given shape\"");
    }
    for (int v : dims) {
      if (v < 0)
        return false;
    }
    sjSetShape(outputs[0], dims);
    sjTypeAndLayout(updates, outputs[0]);
    return true;
  }
};

// Gathers the begin, end and step lists and the masks, then leaves the slicing rules to
// planStridedSlice and takes only the output shape from its plan.
class StridedSliceSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!sjHasInOut(inputs, outputs, 4))
      return false;
    const Tensor* in = inputs[0];
    std::vector<int> begin, end, steps;
    // The limit is the plan's own and not the maximum rank, because the lists need not have one
    // entry per input dimension: a new-axis entry, for instance, consumes none.
    if (!sjReadContent(inputs[1], kMaxStridedSliceEntries, &begin) ||
        !sjReadContent(inputs[2], kMaxStridedSliceEntries, &end) ||
        !sjReadContent(inputs[3], kMaxStridedSliceEntries, &steps)) {
      return false;
    }
    const StridedSliceParams* p = mainAsStridedSlice(op);
    // Without parameters the masks keep the defaults of their type.
    StridedSliceMasks masks;
    if (p) {
      masks.begin = p->beginMask();
      masks.end = p->endMask();
      masks.ellipsis = p->ellipsisMask();
      masks.newAxis = p->newAxisMask();
      masks.shrink = p->shrinkAxisMask();
    }
    StridedSlicePlan plan;
    if (!planStridedSlice(sjExtents(in), begin, end, steps, masks, &plan))
      return false;
    sjSetShape(outputs[0], plan.outputShape);
    sjTypeAndLayout(in, outputs[0]);
    return true;
  }
};

// Each row along the last dimension of the indices addresses the leading dimensions of the data,
// and the dimensions it does not address are kept. Data of [4,5,6] with indices of [8,2] gives
// [8,6].
class GatherNDSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!sjHasInOut(inputs, outputs, 2))
      return false;
    const Tensor* params = inputs[0];
    const Tensor* indices = inputs[1];
    if (indices->getType().code != ElementType::kInt) {
      UlmoPrint("Don't support not int indices\n");
      return false;
    }
    // Both ranks must be at least 1; for scalar indices the lookup of the last dimension below
    // would ask for dimension -1.
    if (params->dimensions() < 1 || indices->dimensions() < 1) {
      UlmoPrint("params->dimensions() < 1 || indices->dimensions() < 1\n");
      return false;
    }
    // The length of an index row. It may equal the data's rank, in which case each row picks one
    // element and no data extents are appended.
    const int nd = indices->length(indices->dimensions() - 1);
    if (params->dimensions() < nd) {
      UlmoPrint("indiceNd >  params->dimensions()\n");
      return false;
    }
    std::vector<int> extents;
    for (int i = 0; i + 1 < indices->dimensions(); ++i)
      extents.push_back(indices->length(i));
    for (int i = nd; i < params->dimensions(); ++i)
      extents.push_back(params->length(i));
    if (static_cast<int>(extents.size()) > kSjMaxDims)
      return false;
    sjSetShape(outputs[0], extents);
    sjTypeAndLayout(params, outputs[0]);
    return true;
  }
};

// Pads the block dimensions, divides them by their blocks and multiplies the batch by the same
// blocks. A batch of 1 on 4 x 4 with blocks 2, 2 and no pads becomes a batch of 4 on 2 x 2.
class SpaceToBatchNDSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!sjHasInOut(inputs, outputs))
      return false;
    const Tensor* in = inputs[0];
    std::vector<int> block, pads;
    // Block and pads come from the inputs only when both are present; otherwise both come from the
    // parameters. The two sources are never mixed.
    if (inputs.size() == 3 && inputs[1] && inputs[2]) {
      if (!sjReadContent(inputs[1], kSjMaxDims, &block) ||
          !sjReadContent(inputs[2], 2 * kSjMaxDims, &pads)) {
        return false;
      }
    } else {
      const SpaceBatchParams* p = mainAsSpaceBatch(op);
      if (!p || !p->blockShape() || !p->padding() ||
          !p->blockShape()->int32Data() || !p->padding()->int32Data()) {
        UlmoPrint("SpaceToBatchND error: no block shape\n");
        return false;
      }
      const auto* dims = p->blockShape()->dims();
      const auto* values = p->blockShape()->int32Data();
      // The block count is the blob's declared first dimension, not the number of stored values,
      // and is 0 when no dimensions are given. It is checked against the stored values before the
      // copy, which would otherwise run past their end.
      const int n = dims && dims->size() > 0 ? dims->Get(0) : 0;
      if (n < 0 || n > static_cast<int>(values->size())) {
        UlmoPrint("SpaceToBatchND error: block blob of %d values\n", n);
        return false;
      }
      block.assign(values->begin(), values->begin() + n);
      pads.assign(p->padding()->int32Data()->begin(),
                  p->padding()->int32Data()->end());
    }
    const int rank = in->dimensions();
    const int n = static_cast<int>(block.size());
    // Two dimensions, batch and channel, are never divided, hence rank - 2. This also keeps first
    // + i below the rank in the loop further down, where `first` can be 2.
    if (rank < 2 || n > rank - 2 || static_cast<int>(pads.size()) < 2 * n) {
      UlmoPrint(
          "SpaceToBatchND error: %d blocks and %d paddings on %d "
          "dimensions\n",
          n, static_cast<int>(pads.size()), rank);
      return false;
    }
    int64_t batch = in->length(0);
    for (int v : block) {
      if (v <= 0) {
        UlmoPrint("SpaceToBatchND error: block %d\n", v);
        return false;
      }
      batch *= v;
      // Checked at each block: several large blocks would overflow 64 bits.
      if (batch > INT32_MAX) {
        UlmoPrint("SpaceToBatchND %s: blocks give a batch past 32 bits\n",
                  op && op->name() ? op->name()->c_str() : "");
        return false;
      }
    }
    Tensor* out = outputs[0];
    TensorUtils::copyShape(in, out, true);
    out->setElementType(in->getType());
    out->setLength(0, static_cast<int>(batch));
    // NHWC puts the block dimensions right after the batch; for other layouts the channel sits
    // between them, so they start at 2.
    const int first =
        TensorUtils::describe(in)->layout == DataFormat::NHWC ? 1 : 2;
    for (int i = 0; i < n; ++i) {
      // The first pad is widened so the whole sum is 64-bit. Extent 4 with pads 1 and 1 gives 6,
      // and a block of 2 turns that into 3.
      const int64_t padded =
          int64_t{pads[2 * i]} + in->length(first + i) + pads[2 * i + 1];
      if (pads[2 * i] < 0 || pads[2 * i + 1] < 0 || padded > INT32_MAX) {
        UlmoPrint("SpaceToBatchND error: paddings %d, %d\n", pads[2 * i],
                  pads[2 * i + 1]);
        return false;
      }
      // A block that does not divide would drop the rows and columns left
      // over: refused like DepthToSpace's.
      if (padded % block[i] != 0) {
        UlmoPrint(
            "SpaceToBatchND %s: block %d does not divide the padded extent "
            "%lld of dimension %d\n",
            op && op->name() ? op->name()->c_str() : "", block[i],
            static_cast<long long>(padded), first + i);
        return false;
      }
      out->setLength(first + i, static_cast<int>(padded / block[i]));
    }
    return true;
  }
};

}  // namespace

// The computer classes live in the unnamed namespace, so other source files can obtain them only
// through these functions. Each call makes a new object owned by the caller; the classes declare
// no fields of their own.
std::unique_ptr<SizeComputer> createConcatSizeComputer() {
  return std::make_unique<ConcatSizeComputer>();
}
std::unique_ptr<SizeComputer> createPackSizeComputer() {
  return std::make_unique<PackSizeComputer>();
}
std::unique_ptr<SizeComputer> createUnpackSizeComputer() {
  return std::make_unique<UnpackSizeComputer>();
}
std::unique_ptr<SizeComputer> createSliceSizeComputer() {
  return std::make_unique<SliceSizeComputer>();
}
std::unique_ptr<SizeComputer> createSliceTfSizeComputer() {
  return std::make_unique<SliceTfSizeComputer>();
}
std::unique_ptr<SizeComputer> createTileSizeComputer() {
  return std::make_unique<TileSizeComputer>();
}
std::unique_ptr<SizeComputer> createPaddingSizeComputer() {
  return std::make_unique<PaddingSizeComputer>();
}
std::unique_ptr<SizeComputer> createCropSizeComputer() {
  return std::make_unique<CropSizeComputer>();
}
std::unique_ptr<SizeComputer> createGatherSizeComputer() {
  return std::make_unique<GatherSizeComputer>();
}
std::unique_ptr<SizeComputer> createScatterNdSizeComputer() {
  return std::make_unique<ScatterNdSizeComputer>();
}
std::unique_ptr<SizeComputer> createStridedSliceComputer() {
  return std::make_unique<StridedSliceSizeComputer>();
}
std::unique_ptr<SizeComputer> createGatherNDSizeComputer() {
  return std::make_unique<GatherNDSizeComputer>();
}
std::unique_ptr<SizeComputer> createSpaceToBatchNDSizeComputer() {
  return std::make_unique<SpaceToBatchNDSizeComputer>();
}

}  // namespace Ulmo
