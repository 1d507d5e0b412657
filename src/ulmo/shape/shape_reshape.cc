// Size computers of the operators that keep element values and only change
// their arrangement: reshapes, dimension reorderings, space/depth and batch
// moves; and the two small computers registered beside the registry
// (UnravelIndex, RandomUniform).
//
// Rules that read model parameters or content inputs check them before
// writing a dimension record: an axis or permutation out of range, or a
// result of more than 6 dimensions, fails with a message instead of
// addressing memory the tensor does not have.
#include <climits>
#include <cstdio>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"
#include "ulmo/shape/size_computer.h"

namespace Ulmo {

namespace {

// Sizes the fixed arrays in this file. Any rank used as an index into them has to be held to this
// bound first.
constexpr int kMaxReshapeDims = TensorDescription::kMaxDimensions;

DataFormat reshapeLayoutOf(const Tensor* t) {
  return TensorUtils::describe(t)->layout;
}

// Saturates instead of overflowing (six extents near INT32_MAX exceed 64
// bits).
int64_t reshapeSatMul(int64_t a, int64_t b) {
  // On overflow the result is INT64_MAX, which still exceeds the INT32_MAX and content limits that
  // callers compare against.
  int64_t r;
  return __builtin_mul_overflow(a, b, &r) ? INT64_MAX : r;
}

int64_t reshapeElementCount(const Tensor* t) {
  // Starting from 1 means a tensor of 0 dimensions counts as one value, so a scalar content input
  // works. Any extent of 0 makes the count 0.
  int64_t n = 1;
  for (int i = 0; i < t->dimensions(); ++i)
    n = reshapeSatMul(n, t->length(i));
  return n;
}

// The int32 values of a content input; false (with a message) when it has
// no memory or more than `limit` values.
bool readContent(const Tensor* t, int64_t limit, std::vector<int>* values) {
  const int64_t n = reshapeElementCount(t);
  // The limit is tested before memory is touched, which also bounds how much is copied. A negative
  // count, possible when an extent is negative, is refused here too.
  if (n < 0 || n > limit) {
    UlmoPrint("Shape content error: %lld values, at most %lld\n",
              static_cast<long long>(n), static_cast<long long>(limit));
    return false;
  }
  // An empty content input is legal without memory; the result is then an empty list.
  if (n > 0 && !t->host<int32_t>()) {
    UlmoPrint("Shape content error: the content input has no memory\n");
    return false;
  }
  values->assign(t->host<int32_t>(), t->host<int32_t>() + n);
  return true;
}

// Called as the last step before success, so a rule that fails leaves the output's type and layout
// as they were.
void keepTypeAndLayout(const Tensor* in, Tensor* out) {
  out->setElementType(in->getType());
  TensorUtils::describe(out)->layout = reshapeLayoutOf(in);
}

// Whether `perm` lists each of 0..rank-1 once.
bool isPermutation(const std::vector<int>& perm, int rank) {
  // With the length equal to the rank, in-range values and no repeats are enough to prove that
  // each index occurs. The rank must not exceed kMaxReshapeDims, the size of the array below.
  if (static_cast<int>(perm.size()) != rank)
    return false;
  bool seen[kMaxReshapeDims] = {};
  for (int p : perm) {
    if (p < 0 || p >= rank || seen[p])
      return false;
    seen[p] = true;
  }
  return true;
}

// Checks output 0 and the first inputCount inputs, the ones a rule uses unconditionally. Optional
// inputs after those are tested by the rules themselves.
bool hasInOut(const std::vector<Tensor*>& inputs,
              const std::vector<Tensor*>& outputs,
              size_t inputCount = 1) {
  if (inputs.size() < inputCount || outputs.empty() || !outputs[0])
    return false;
  for (size_t i = 0; i < inputCount; ++i) {
    if (!inputs[i])
      return false;
  }
  return true;
}

// Resolves a requested shape against the input in three passes: fetch the list, replace the
// special entries 0 and -1, then compare element counts. The output's dimensions are written only
// after the counts agree.
class ReshapeSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!hasInOut(inputs, outputs))
      return false;
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    std::vector<int> shape;
    bool zeroIsLiteral = false;
    const ReshapeParams* reshape = mainAsReshape(op);
    // A shape input overrides whatever the parameters say.
    if (inputs.size() >= 2 && inputs[1]) {
      if (!readContent(inputs[1], kMaxReshapeDims, &shape))
        return false;
      // The layout of the shape input decides what 0 means: with NHWC it is an extent of 0,
      // otherwise it copies the input's extent at that position.
      zeroIsLiteral = reshapeLayoutOf(inputs[1]) == DataFormat::NHWC;
      const bool channelLast = !reshape || reshape->dimType() == 1;
      // NC4HW4 tensors keep their extents in NCHW order, so a channel-last request is reordered
      // first: {1, 4, 5, 8} becomes {1, 8, 4, 5}. This is done before 0 entries are resolved, as
      // those go by position.
      if (reshapeLayoutOf(in) == DataFormat::NC4HW4 && channelLast &&
          shape.size() == 4) {
        shape = {shape[0], shape[3], shape[1], shape[2]};
      }
    } else {
      // Two parameter tables can carry the list; the second is tried only when the op has no
      // ReshapeParams.
      const flatbuffers::Vector<int32_t>* dims = nullptr;
      if (reshape)
        dims = reshape->dims();
      else if (const ReshapeDimsParams* q = mainAsReshapeDims(op))
        dims = q->dims();
      if (!dims) {
        UlmoPrint("Reshape error: no shape given\n");
        return false;
      }
      // Keeps the list within the extents array below. The content path has the same bound through
      // readContent.
      if (dims->size() > kMaxReshapeDims) {
        UlmoPrint("Reshape error: %u dimensions exceed %d\n", dims->size(),
                  kMaxReshapeDims);
        return false;
      }
      shape.assign(dims->begin(), dims->end());
    }
    const int rank = static_cast<int>(shape.size());
    int extents[kMaxReshapeDims] = {};
    int marked = -1;
    for (int j = 0; j < rank; ++j) {
      const int s = shape[j];
      // The entry to infer counts as 1 for now, so the product of the others comes out unchanged.
      if (s == -1) {
        marked = j;
        extents[j] = 1;
      } else if (s == 0 && !zeroIsLiteral) {
        // Copying works only where the input has that dimension: {0, 0, 0} on a 2-dimensional
        // input fails at entry 2.
        if (j >= in->dimensions()) {
          UlmoPrint(
              "Reshape error: entry %d copies a dimension the input lacks\n",
              j);
          return false;
        }
        extents[j] = in->length(j);
      } else if (s < 0) {
        UlmoPrint("Reshape error: extent %d\n", s);
        return false;
      } else {
        extents[j] = s;
      }
    }
    // Extents of 0 count as 1 on both sides, which keeps the divisor nonzero and still compares
    // the other extents of an empty tensor. Input {0, 4} reshaped to {0, -1} gives 4 / 1, so {0,
    // 4}.
    int64_t inCount = 1;
    for (int i = 0; i < in->dimensions(); ++i)
      inCount = reshapeSatMul(inCount, in->length(i) == 0 ? 1 : in->length(i));
    int64_t outCount = 1;
    for (int j = 0; j < rank; ++j)
      outCount = reshapeSatMul(outCount, extents[j] == 0 ? 1 : extents[j]);
    if (marked >= 0) {
      // {2, 3, 4} to {4, -1} infers 24 / 4 = 6. For {5, -1} the division rounds down to 4, and the
      // comparison below then refuses 20 against 24.
      const int64_t inferred = inCount / outCount;
      if (inferred > INT32_MAX) {
        UlmoPrint("Reshape error: inferred extent %lld\n",
                  static_cast<long long>(inferred));
        return false;
      }
      extents[marked] = static_cast<int>(inferred);
      outCount = reshapeSatMul(outCount, inferred);
    }
    if (inCount != outCount) {
      UlmoPrint("Reshape error: %lld -> %lld\n",
                static_cast<long long>(inCount),
                static_cast<long long>(outCount));
      return false;
    }
    // No check remains past this point, so a refused reshape leaves the output untouched.
    out->setDimensions(rank);
    for (int j = 0; j < rank; ++j)
      out->setLength(j, extents[j]);
    keepTypeAndLayout(in, out);
    return true;
  }
};

// Splits the dimensions at the axis and multiplies each side into one extent. {2, 3, 4, 5} at axis
// 2 becomes {6, 20}.
class FlattenSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    const FlattenParams* flatten = mainAsFlatten(op);
    if (!flatten || !hasInOut(inputs, outputs))
      return false;
    const Tensor* in = inputs[0];
    const int rank = in->dimensions();
    int axis = flatten->axis();
    if (axis < 0)
      axis += rank;
    // An axis equal to the rank is allowed, unlike for an ordinary index: the inner product is
    // then empty and stays 1. Axis 0 likewise gives an outer extent of 1.
    if (axis < 0 || axis > rank) {
      UlmoPrint("Flatten error: axis %d of %d dimensions\n", flatten->axis(),
                rank);
      return false;
    }
    int64_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i)
      outer = reshapeSatMul(outer, in->length(i));
    for (int i = axis; i < rank; ++i)
      inner = reshapeSatMul(inner, in->length(i));
    // Tested on the 64-bit products, before the casts below could cut them short.
    if (outer > INT32_MAX || inner > INT32_MAX) {
      UlmoPrint("Flatten error: extents exceed 32 bits\n");
      return false;
    }
    Tensor* out = outputs[0];
    out->setDimensions(2);
    out->setLength(0, static_cast<int>(outer));
    out->setLength(1, static_cast<int>(inner));
    keepTypeAndLayout(in, out);
    return true;
  }
};

// The axis list of Squeeze and Unsqueeze: the parameters' field, else
// input 1's values, else empty.
bool squeezeAxes(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 std::vector<int>* axes) {
  // Squeeze and Unsqueeze both read SqueezeParams. A field that is present decides even when its
  // list is empty, and input 1 is then ignored.
  const SqueezeParams* params = mainAsSqueeze(op);
  if (params && params->squeezeDims()) {
    if (params->squeezeDims()->size() > kMaxReshapeDims) {
      UlmoPrint("Squeeze error: %u axes\n", params->squeezeDims()->size());
      return false;
    }
    axes->assign(params->squeezeDims()->begin(), params->squeezeDims()->end());
    return true;
  }
  // Neither source leaves the list empty, which callers treat differently: Squeeze drops the
  // extents equal to 1, Unsqueeze inserts nothing.
  axes->clear();
  if (inputs.size() >= 2 && inputs[1])
    return readContent(inputs[1], kMaxReshapeDims, axes);
  return true;
}

class SqueezeSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    std::vector<int> axes;
    if (!hasInOut(inputs, outputs) || !squeezeAxes(op, inputs, &axes))
      return false;
    const Tensor* in = inputs[0];
    const int rank = in->dimensions();
    bool marked[kMaxReshapeDims] = {};
    for (int axis : axes) {
      // Negative axes count against the input's rank here, whereas Unsqueeze counts them against
      // the output's.
      const int a = axis < 0 ? axis + rank : axis;
      if (a < 0 || a >= rank) {
        UlmoPrint("Squeeze error: axis %d of %d dimensions\n", axis, rank);
        return false;
      }
      // Naming an axis twice, say as 1 and -3 on 4 dimensions, just sets the same mark again.
      marked[a] = true;
    }
    // Without axes each extent of 1 is removed: {1, 3, 1, 5} becomes {3, 5}, and {1, 1} becomes a
    // scalar.
    if (axes.empty()) {
      for (int i = 0; i < rank; ++i)
        marked[i] = in->length(i) == 1;
    }
    int extents[kMaxReshapeDims];
    int count = 0;
    // Survivors are packed in their original order, so count ends up as the output's rank.
    for (int i = 0; i < rank; ++i) {
      if (!marked[i])
        extents[count++] = in->length(i);
    }
    Tensor* out = outputs[0];
    out->setDimensions(count);
    for (int i = 0; i < count; ++i)
      out->setLength(i, extents[i]);
    keepTypeAndLayout(in, out);
    return true;
  }
};

// Axes name positions in the output. For input {3, 5} and axes {0, -1} the output has 4
// dimensions, -1 means 3, and the result is {1, 3, 5, 1}.
class UnsqueezeSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    std::vector<int> axes;
    if (!hasInOut(inputs, outputs) || !squeezeAxes(op, inputs, &axes))
      return false;
    const Tensor* in = inputs[0];
    const int n = in->dimensions() + static_cast<int>(axes.size());
    // Tested before the marks are set, since n is both the bound for the axes and the number of
    // array slots used.
    if (n > kMaxReshapeDims) {
      UlmoPrint("Unsqueeze error: %d dimensions exceed %d\n", n,
                kMaxReshapeDims);
      return false;
    }
    bool marked[kMaxReshapeDims] = {};
    for (int axis : axes) {
      const int a = axis < 0 ? axis + n : axis;
      // A repeated axis must be refused: it would leave fewer marks than n allows for, and the
      // loop below would then read past the input's last dimension.
      if (a < 0 || a >= n || marked[a]) {
        UlmoPrint("Unsqueeze error: axis %d of %d dimensions\n", axis, n);
        return false;
      }
      marked[a] = true;
    }
    Tensor* out = outputs[0];
    int extents[kMaxReshapeDims];
    // source moves on only at unmarked positions. There are exactly as many of those as the input
    // has dimensions.
    for (int i = 0, source = 0; i < n; ++i)
      extents[i] = marked[i] ? 1 : in->length(source++);
    out->setDimensions(n);
    for (int i = 0; i < n; ++i)
      out->setLength(i, extents[i]);
    keepTypeAndLayout(in, out);
    return true;
  }
};

class ExpandDimsSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!hasInOut(inputs, outputs))
      return false;
    const Tensor* in = inputs[0];
    const int rank = in->dimensions();
    int axis = 0;
    // With exactly two inputs the axis comes from input 1, and the parameters are not consulted.
    // When neither is there, the axis stays 0.
    if (inputs.size() == 2 && inputs[1]) {
      std::vector<int> values;
      // Only the first value is used, so the limit is merely a generous cap on what gets copied.
      // An empty input is an error, since it holds no axis.
      if (!readContent(inputs[1], 1 << 20, &values) || values.empty()) {
        UlmoPrint("ExpandDims error: no axis\n");
        return false;
      }
      axis = values[0];
    } else if (const ExpandDimsParams* params = mainAsExpandDims(op)) {
      axis = params->axis();
    }
    // -1 means after the last dimension, so it maps to the rank rather than to the last index.
    if (axis == -1)
      axis = rank;
    // Only an axis within 0..rank adds a dimension, so the size limit matters only then.
    const bool inserts = axis >= 0 && axis <= rank;
    if (inserts && rank + 1 > kMaxReshapeDims) {
      UlmoPrint("ExpandDims error: %d dimensions exceed %d\n", rank + 1,
                kMaxReshapeDims);
      return false;
    }
    int extents[kMaxReshapeDims];
    int count = 0;
    // The 1 goes in front of the dimension at the axis: {3, 5} with axis 1 becomes {3, 1, 5}. The
    // loop stops before the rank, so appending is handled after it.
    for (int j = 0; j < rank; ++j) {
      if (j == axis)
        extents[count++] = 1;
      extents[count++] = in->length(j);
    }
    if (axis == rank)
      extents[count++] = 1;
    Tensor* out = outputs[0];
    out->setDimensions(count);
    for (int i = 0; i < count; ++i)
      out->setLength(i, extents[i]);
    keepTypeAndLayout(in, out);
    return true;
  }
};

// Shared by Transpose and Permute; `what` names the caller in the message. Output dimension i
// takes input dimension perm[i], so {1, 3, 4, 5} with {0, 2, 3, 1} becomes {1, 4, 5, 3}.
bool permuteInto(const Tensor* in,
                 const std::vector<int>& perm,
                 Tensor* out,
                 const char* what) {
  // Comes first because it bounds both the reads of the input's extents and the writes into the
  // local array.
  if (!isPermutation(perm, in->dimensions())) {
    UlmoPrint("%s error: not a permutation of %d dimensions\n", what,
              in->dimensions());
    return false;
  }
  int extents[kMaxReshapeDims];
  for (size_t i = 0; i < perm.size(); ++i)
    extents[i] = in->length(perm[i]);
  out->setDimensions(static_cast<int>(perm.size()));
  for (size_t i = 0; i < perm.size(); ++i)
    out->setLength(static_cast<int>(i), extents[i]);
  keepTypeAndLayout(in, out);
  return true;
}

class TransposeSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!hasInOut(inputs, outputs, 2))
      return false;
    const Tensor* in = inputs[0];
    const Tensor* perm = inputs[1];
    // The rank is tested before length(0) is read. A mismatch here returns false without a
    // message, while bad values are reported by permuteInto.
    if (perm->getType() != kInt32 || perm->dimensions() < 1 ||
        perm->length(0) != in->dimensions()) {
      return false;
    }
    std::vector<int> values;
    if (!readContent(perm, kMaxReshapeDims, &values))
      return false;
    return permuteInto(in, values, outputs[0], "Transpose");
  }
};

class PermuteSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    const PermuteParams* params = mainAsPermute(op);
    if (!hasInOut(inputs, outputs) || !params || !params->dims())
      return false;
    // The list needs no length check of its own: isPermutation refuses one that differs from the
    // input's rank.
    std::vector<int> perm(params->dims()->begin(), params->dims()->end());
    return permuteInto(inputs[0], perm, outputs[0], "Permute");
  }
};

// Moves the channel extent when the channel position changes, and tags the output with the
// requested layout.
class ConvertTensorSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!hasInOut(inputs, outputs))
      return false;
    const ConvertTensorParams* params = mainAsConvertTensor(op);
    const auto target = static_cast<DataFormat>(params ? params->dest() : 0);
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    const int d = in->dimensions();
    // NC4HW4 lists its extents in NCHW order, so for this rule the two are the same and converting
    // between them changes no extent.
    auto plain = [](DataFormat f) {
      return f == DataFormat::NC4HW4 ? DataFormat::NCHW : f;
    };
    const DataFormat from = plain(reshapeLayoutOf(in));
    const DataFormat to = plain(target);
    int extents[kMaxReshapeDims];
    for (int i = 0; i < d; ++i)
      extents[i] = in->length(i);
    // Other layout pairs (NHWC4) keep the extents as they are.
    if (from != to && d > 2) {
      // Channels go from position 1 to the end and the rest shift down: {1, 3, 8, 9} becomes {1,
      // 8, 9, 3}. With 2 dimensions or fewer there is nothing to move.
      if (from == DataFormat::NCHW && to == DataFormat::NHWC) {
        extents[d - 1] = in->length(1);
        for (int k = 1; k <= d - 2; ++k)
          extents[k] = in->length(k + 1);
      } else if (from == DataFormat::NHWC && to == DataFormat::NCHW) {
        // The inverse move: {1, 8, 9, 3} becomes {1, 3, 8, 9}.
        extents[1] = in->length(d - 1);
        for (int k = 2; k <= d - 1; ++k)
          extents[k] = in->length(k - 1);
      }
    }
    out->setDimensions(d);
    for (int i = 0; i < d; ++i)
      out->setLength(i, extents[i]);
    out->setElementType(in->getType());
    // Stores the target as requested, not its plain form, so that NC4HW4 is not lost.
    // keepTypeAndLayout would copy the input's layout and does not fit here.
    TensorUtils::describe(out)->layout = target;
    return true;
  }
};

// Serves both directions, chosen at construction. With block 2, NCHW {1, 3, 4, 6} goes to {1, 12,
// 2, 3} toward depth, and back again the other way.
class DepthSpaceSizeComputer : public SizeComputer {
 public:
  explicit DepthSpaceSizeComputer(bool toDepth) : to_depth_(toDepth) {}
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    const DepthSpaceParams* params = mainAsDepthSpace(op);
    if (!hasInOut(inputs, outputs) || !params)
      return false;
    const Tensor* in = inputs[0];
    const int b = params->blockSize();
    // b divides the extents below, so it has to be positive, and the fixed positions for height,
    // width and channel need 4 dimensions.
    if (b <= 0 || in->dimensions() != 4) {
      UlmoPrint("DepthSpace error: block %d on %d dimensions\n", b,
                in->dimensions());
      return false;
    }
    const bool nhwc = reshapeLayoutOf(in) == DataFormat::NHWC;
    const int h = nhwc ? 1 : 2, w = nhwc ? 2 : 3, c = nhwc ? 3 : 1;
    // Widened before multiplying, because a block of 65536 already squares to more than 32 bits
    // can hold.
    const int64_t bb = int64_t{b} * b;
    int64_t eh, ew, ec;
    if (to_depth_) {
      eh = in->length(h) / b;
      ew = in->length(w) / b;
      ec = in->length(c) * bb;
    } else {
      eh = int64_t{in->length(h)} * b;
      ew = int64_t{in->length(w)} * b;
      ec = in->length(c) / bb;
    }
    // Guards the narrowing casts further down, which would otherwise store wrapped extents.
    if (eh > INT32_MAX || ew > INT32_MAX || ec > INT32_MAX) {
      UlmoPrint("%s %s: block %d gives extents past 32 bits\n",
                to_depth_ ? "SpaceToDepth" : "DepthToSpace",
                op->name() ? op->name()->c_str() : "", b);
      return false;
    }
    // Every block is whole: a rounded-down extent would drop elements, and
    // one rounded to 0 would leave an empty output to report as success.
    const bool whole = to_depth_
                           ? in->length(h) % b == 0 && in->length(w) % b == 0
                           : in->length(c) % bb == 0;
    if (!whole) {
      UlmoPrint(
          "%s %s: block %d does not divide the input's %s (%d x %d, %d "
          "channels)\n",
          to_depth_ ? "SpaceToDepth" : "DepthToSpace",
          op->name() ? op->name()->c_str() : "", b,
          to_depth_ ? "height and width" : "channels into blocks of b x b",
          in->length(h), in->length(w), in->length(c));
      return false;
    }
    Tensor* out = outputs[0];
    out->setDimensions(4);
    out->setLength(0, in->length(0));
    // h, w and c are positions that depend on the layout, so the same three calls serve NHWC and
    // NCHW.
    out->setLength(h, static_cast<int>(eh));
    out->setLength(w, static_cast<int>(ew));
    out->setLength(c, static_cast<int>(ec));
    keepTypeAndLayout(in, out);
    return true;
  }

 private:
  // True for SpaceToDepth, false for DepthToSpace; it also picks the op name used in messages.
  bool to_depth_;
};

// Divides the batch by the block sizes, multiplies the spatial extents by them and then takes off
// the crops, which come in pairs per block.
class BatchToSpaceNDSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!hasInOut(inputs, outputs))
      return false;
    const Tensor* in = inputs[0];
    std::vector<int> block, crops;
    // Block and crops come from the inputs only when there are exactly three of them; otherwise
    // both must be in the parameters.
    if (inputs.size() == 3 && inputs[1] && inputs[2]) {
      if (!readContent(inputs[1], kMaxReshapeDims, &block) ||
          !readContent(inputs[2], 2 * kMaxReshapeDims, &crops)) {
        return false;
      }
    } else {
      const SpaceBatchParams* params = mainAsSpaceBatch(op);
      // Each nested table and its data vector is tested before use, in order, since any of them
      // may be absent.
      if (!params || !params->blockShape() || !params->padding() ||
          !params->blockShape()->int32Data() ||
          !params->padding()->int32Data()) {
        UlmoPrint("BatchToSpaceND error: no block shape\n");
        return false;
      }
      const auto* values = params->blockShape()->int32Data();
      const auto* pads = params->padding()->int32Data();
      block.assign(values->begin(), values->end());
      crops.assign(pads->begin(), pads->end());
    }
    const int rank = in->dimensions();
    const int k = static_cast<int>(block.size());
    // Batch and channels are not spatial, which leaves at most rank - 2 block entries. This also
    // keeps first + i inside the tensor and 2 * i + 1 inside crops.
    if (rank < 2 || k > rank - 2 || static_cast<int>(crops.size()) < 2 * k) {
      UlmoPrint("BatchToSpaceND error: %d blocks on %d dimensions\n", k, rank);
      return false;
    }
    int batch = in->length(0);
    for (int v : block) {
      // Refused before the division, so a block of 0 never becomes a divisor. A batch of 8 with
      // blocks {2, 2} ends as 2.
      if (v <= 0) {
        UlmoPrint("BatchToSpaceND error: block %d\n", v);
        return false;
      }
      batch /= v;
    }
    Tensor* out = outputs[0];
    out->setDimensions(rank);
    // Copies the input's extents first, so channels and spatial dimensions without a block entry
    // keep their size. The batch and the blocked dimensions are then overwritten.
    for (int i = 0; i < rank; ++i)
      out->setLength(i, in->length(i));
    out->setLength(0, batch);
    // Spatial dimensions start at 1 in NHWC and at 2 otherwise.
    const int first = reshapeLayoutOf(in) == DataFormat::NHWC ? 1 : 2;
    for (int i = 0; i < k; ++i) {
      // Height 5 with block 2 and crops {1, 1} gives 2 * 5 - 1 - 1 = 8. The 64-bit product avoids
      // overflow; a result of 0 is accepted, and a negative one means the crops exceed the extent.
      const int64_t e = int64_t{block[i]} * in->length(first + i) -
                        crops[2 * i] - crops[2 * i + 1];
      if (e < 0 || e > INT32_MAX) {
        UlmoPrint("BatchToSpaceND error: extent %lld\n",
                  static_cast<long long>(e));
        return false;
      }
      out->setLength(first + i, static_cast<int>(e));
    }
    keepTypeAndLayout(in, out);
    return true;
  }
};

// The output has one row per entry of dims and one column per index: 6 indices into a
// 3-dimensional shape give {3, 6}. A scalar index gives just {3}.
class UnravelIndexSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!hasInOut(inputs, outputs, 2))
      return false;
    const Tensor* indices = inputs[0];
    const Tensor* dims = inputs[1];
    if (dims->dimensions() != 1) {
      UlmoPrint("Check failed: %s ==> %s\n", "dims->dimensions() == 1",
                "\"dims should be one dimension tensor!\"");
      // Only a dims input without dimensions stops the rule, because length(0) is read below. A
      // higher rank prints the message and carries on with its first extent.
      if (dims->dimensions() < 1)
        return false;
    }
    Tensor* out = outputs[0];
    // The result is int32 whatever the type of the indices input.
    out->setType(static_cast<int>(DataType::DT_INT32));
    // Guards the cast of the element count to int below.
    if (reshapeElementCount(indices) > INT32_MAX)
      return false;
    if (indices->dimensions() >= 1) {
      out->setDimensions(2);
      out->setLength(0, dims->length(0));
      out->setLength(1, static_cast<int>(reshapeElementCount(indices)));
    } else {
      out->setDimensions(1);
      out->setLength(0, dims->length(0));
    }
    return true;
  }
};

// The values of input 0 are the output's shape: content {2, 3} gives a 2-dimensional output of 2 x
// 3, and empty content gives a scalar.
class RandomUniformSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!hasInOut(inputs, outputs))
      return false;
    std::vector<int> shape;
    if (!readContent(inputs[0], kMaxReshapeDims, &shape))
      return false;
    Tensor* out = outputs[0];
    const RandomUniformParams* params = mainAsRandomUniform(op);
    // 0 is no data type: an absent field means float.
    const int type = params && params->type() != 0 ? params->type() : 1;
    out->setType(type);
    out->setDimensions(static_cast<int>(shape.size()));
    for (size_t i = 0; i < shape.size(); ++i)
      out->setLength(static_cast<int>(i), shape[i]);
    // Input 0 is a list of extents, not data being rearranged, so its type and layout are not
    // carried over as keepTypeAndLayout would do.
    TensorUtils::setLinearLayout(out);
    return true;
  }
};

}  // namespace

// Each create function returns a new object owned by the caller. The classes are local to this
// file, so these functions are the way in for the registration code.
std::unique_ptr<SizeComputer> createReshapeSizeComputer() {
  return std::make_unique<ReshapeSizeComputer>();
}
std::unique_ptr<SizeComputer> createFlattenSizeComputer() {
  return std::make_unique<FlattenSizeComputer>();
}
std::unique_ptr<SizeComputer> createSqueezeSizeComputer() {
  return std::make_unique<SqueezeSizeComputer>();
}
std::unique_ptr<SizeComputer> createUnsqueezeSizeComputer() {
  return std::make_unique<UnsqueezeSizeComputer>();
}
std::unique_ptr<SizeComputer> createExpandDimsSizeComputer() {
  return std::make_unique<ExpandDimsSizeComputer>();
}
std::unique_ptr<SizeComputer> createTransposeSizeComputer() {
  return std::make_unique<TransposeSizeComputer>();
}
std::unique_ptr<SizeComputer> createPermuteSizeComputer() {
  return std::make_unique<PermuteSizeComputer>();
}
std::unique_ptr<SizeComputer> createConvertTensorSizeComputer() {
  return std::make_unique<ConvertTensorSizeComputer>();
}
std::unique_ptr<SizeComputer> createSpaceToDepthSizeComputer() {
  // Both directions are built from the same class; this flag is all that tells the two registered
  // computers apart.
  return std::make_unique<DepthSpaceSizeComputer>(/*toDepth=*/true);
}
std::unique_ptr<SizeComputer> createDepthToSpaceSizeComputer() {
  return std::make_unique<DepthSpaceSizeComputer>(/*toDepth=*/false);
}
std::unique_ptr<SizeComputer> createBatchToSpaceNDSizeComputer() {
  return std::make_unique<BatchToSpaceNDSizeComputer>();
}
std::unique_ptr<SizeComputer> createUnravelIndexSizeComputer() {
  return std::make_unique<UnravelIndexSizeComputer>();
}
std::unique_ptr<SizeComputer> createRandomUniformSizeComputer() {
  return std::make_unique<RandomUniformSizeComputer>();
}

}  // namespace Ulmo
