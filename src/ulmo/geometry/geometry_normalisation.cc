// Geometry of the normalisations without a CPU execution of their own:
// LRN (across channels or within a channel) and Normalize become squares,
// an average pooling or a sum, and element-wise commands; CosineSimilarity
// becomes products, three sums and the division by the norms.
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
namespace geometry_normalisation_detail {

// These codes belong to separate sets: this line goes to binaryCommand, the next to unaryCommand
// and kSum to reductionCommand. Equal numbers such as kPow and kRsqrt do not clash, but passing a
// code to the wrong factory call would select a different operation without an error from the
// compiler.
constexpr int32_t kAdd = 0, kMul = 2, kDiv = 7, kPow = 6;
constexpr int32_t kSquare = 4, kSqrt = 5, kRsqrt = 6;
constexpr int32_t kSum = 0;
// Windows beyond this many channels or pixels are refused rather than
// padded into huge temporaries.
constexpr int kMaxWindow = kMaxLrnWindow;

// A float32 temporary of `shape` in `layout`, kept by the list.
Tensor* temp(CommandList& list,
             const std::vector<int>& shape,
             DataFormat layout = DataFormat::NCHW) {
  std::shared_ptr<Tensor> t(Tensor::create(shape, kFloat32, Tensor::CAFFE));
  TensorUtils::describe(t.get())->layout = layout;
  // Commands refer to their tensors by raw pointer, so the list has to share ownership or the
  // tensor would be freed on return.
  list.temporaries.push_back(t);
  return t.get();
}

// A temporary of `source`'s shape (and layout with `copyLayout`).
Tensor* like(CommandList& list, const Tensor* source, bool copyLayout) {
  std::shared_ptr<Tensor> t(new Tensor(source->dimensions(), Tensor::CAFFE));
  // Without copyLayout the caller has to set the layout itself, as computeLRN does for S. The
  // element type is set to float32 here whatever the source holds.
  TensorUtils::copyShape(source, t.get(), copyLayout);
  t->setElementType(kFloat32);
  list.temporaries.push_back(t);
  return t.get();
}

// Makes `t` virtual with one region reading `origin`.
void viewOf(Tensor* t,
            Tensor* origin,
            std::vector<int32_t> size,
            int32_t srcOffset,
            std::vector<int32_t> srcStride,
            int32_t dstOffset,
            std::vector<int32_t> dstStride) {
  // Element (i, j, k) is read at srcOffset + i*s0 + j*s1 + k*s2 and written at the matching
  // destination position. Each vector must have three entries. The region is appended, so regions
  // already on the tensor remain.
  RasterRegion r;
  r.origin = origin;
  for (int i = 0; i < 3; ++i) {
    r.size[i] = size[i];
    r.src.stride[i] = srcStride[i];
    r.dst.stride[i] = dstStride[i];
  }
  r.src.offset = srcOffset;
  r.dst.offset = dstOffset;
  TensorDescription* d = TensorUtils::describe(t);
  d->memoryType = TensorDescription::MEMORY_VIRTUAL;
  d->regions.push_back(r);
}

// The product is kept in 64 bits so that callers can compare it with INT32_MAX before narrowing
// it. It is 1 when no dimension is left, which makes a 2-D input count as one pixel per channel.
int64_t elementsFrom(const Tensor* t, int first) {
  int64_t n = 1;
  for (int i = first; i < t->dimensions(); ++i)
    n *= t->length(i);
  return n;
}

// The op's cached constants, made and filled with `values` (each a
// scalar, or a vector of the given shape) on the first encode.
bool constants(const Op* op,
               GeometryContext& context,
               const std::vector<std::vector<int>>& shapes,
               const std::vector<std::vector<float>>& values,
               std::vector<Tensor*>* out) {
  const auto& cached = context.findCachedTensor(op);
  // On a later encode the tensors are handed back as they were filled the first time, in the order
  // of `shapes`; `values` is not read again. This fits values that come from the op's own
  // parameters.
  if (cached.size() == shapes.size()) {
    for (const auto& t : cached)
      out->push_back(t.get());
    return true;
  }
  // Some other number of tensors is already cached, for example after an earlier encode stopped
  // half way. Adding to them would shift the positions that callers index, so the encode fails.
  if (!cached.empty())
    return false;
  for (size_t i = 0; i < shapes.size(); ++i) {
    auto t =
        context.createConstTensor(op, shapes[i], kFloat32, Tensor::TENSORFLOW);
    if (!t)
      return false;
    // Copies as many floats as `values[i]` holds, so that count must not exceed the elements of
    // `shapes[i]`; an empty shape is a scalar and takes one.
    std::memcpy(t->host<float>(), values[i].data(),
                values[i].size() * sizeof(float));
    out->push_back(t.get());
  }
  return true;
}

Command poolCommand(int kx,
                    int ky,
                    int sx,
                    int sy,
                    int8_t kind,
                    int8_t padMode,
                    int px,
                    int py,
                    bool global,
                    int8_t countMode,
                    Tensor* in,
                    Tensor* out) {
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(CommandFactory::poolOp(builder, kx, ky, sx, sy, kind, padMode,
                                        px, py, global, countMode));
  return CommandFactory::opCommand(builder, {in}, {out});
}

// Serves two operators and keeps no fields; what has to last between encodes sits in the context
// under the op.
class LRNNormalizeGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.empty() || outputs.empty() || !inputs[0] || !outputs[0])
      return false;
    if (op->type() == OpType::Normalize)
      return computeNormalize(op, inputs, outputs, context, list);
    return computeLRN(op, inputs, outputs, context, list);
  }

 private:
  // Computes x * (1 + alpha * mean)^(-beta), where mean is the average of the squares in the
  // window. Both modes pad the squares with zeros in an explicit temporary, pool that without
  // padding, and bring the result back to plain order in S; the arithmetic after that is shared.
  static bool computeLRN(const Op* op,
                         const std::vector<Tensor*>& inputs,
                         const std::vector<Tensor*>& outputs,
                         GeometryContext& context,
                         CommandList& list) {
    const LrnParams* p = mainAsLrn(op);
    Tensor* X = inputs[0];
    const int ws = p ? p->localSize() : 0;
    const bool within = p && p->regionType() != 0;
    // A window of no values has no mean.
    if (ws < 1 || ws > kMaxWindow || X->dimensions() < 2 ||
        (within && X->dimensions() != 4)) {
      return false;
    }
    const int N = X->length(0), C = X->length(1);
    const int64_t hw = elementsFrom(X, 2);
    // Bounds the padded temporaries too, so the int arithmetic below fits. For extents of at least
    // 1, H + W <= HW + 1, hence (H + pad)*(W + pad) <= (hw + ws)*(ws + 1). With H = W = 4 and ws =
    // 5 that is 64 against 126.
    if (int64_t{N} * (C + ws) * (hw + ws) * (ws + 1) > INT32_MAX)
      return false;
    const int HW = static_cast<int>(hw);
    // A window of 5 gives half = 2 and pad = 4: 8 channels become 12 columns, and 12 - 5 + 1 = 8
    // averages come out, one per channel.
    const int half = ws / 2, pad = 2 * half;
    // The strides below assume plain channel order, so a packed input is first read through a
    // plain view. X itself is replaced, which makes the final multiplication use the same order as
    // the pooled values.
    if (TensorUtils::describe(X)->layout == DataFormat::NC4HW4) {
      Tensor* plain = like(list, X, true);
      TensorUtils::describe(plain)->layout = DataFormat::NCHW;
      setLinearViewOf(plain, X, 0, N * C * HW, 0);
      X = plain;
    }
    Tensor* Q = like(list, X, true);
    list.body.push_back(CommandFactory::unaryCommand(kSquare, X, Q));
    Tensor* S = like(list, X, false);
    TensorUtils::describe(S)->layout = DataFormat::NCHW;
    if (!within) {
      // Channels innermost, half zero columns on each side.
      Tensor* P = temp(list, {N, HW, 1, C + pad}, DataFormat::NC4HW4);
      // Pixels become the rows and channels the columns, so a window of ws x 1 slides over
      // neighbouring channels. With C = 4, HW = 6 and ws = 3, channel 3 of pixel 2 is read at 2 +
      // 3*6 = 20 and written at 1 + 2*6 + 3 = 16.
      viewOf(P, Q, {N, HW, C}, 0, {C * HW, 1, HW}, half,
             {HW * (C + pad), C + pad, 1});
      Tensor* R = temp(list, {N, HW, 1, C}, DataFormat::NC4HW4);
      list.body.push_back(poolCommand(ws, 1, 1, 1, 1, 1, 0, 0, false, 0, P, R));
      // Undoes the transposition: channel c of pixel p sits at p*C + c in R and goes back to c*HW
      // + p in S.
      viewOf(S, R, {N, C, HW}, 0, {C * HW, 1, C}, 0, {C * HW, HW, 1});
    } else {
      const int H = Q->length(2), W = Q->length(3);
      Tensor* P = temp(list, {N, C, H + pad, W + pad}, DataFormat::NC4HW4);
      // Each channel plane is padded by itself. The offset skips `half` rows and `half` columns:
      // with W = 4 and ws = 3 a padded row has 6 values, so the plane starts at 1*6 + 1 = 7.
      viewOf(P, Q, {N * C, H, W}, 0, {H * W, W, 1}, half * (W + pad) + half,
             {(H + pad) * (W + pad), W + pad, 1});
      Tensor* R = temp(list, {N, C, H, W}, DataFormat::NC4HW4);
      list.body.push_back(
          poolCommand(ws, ws, 1, 1, 1, 1, 0, 0, false, 0, P, R));
      setLinearViewOf(S, R, 0, N * C * HW, 0);
    }
    std::vector<Tensor*> k;
    const float alpha = p->alpha(), beta = p->beta();
    // k[0] is alpha, k[1] is -beta and k[2] is 1. The negated exponent lets the last step multiply
    // instead of divide. With alpha = 1, beta = 0.5 and a mean of 3, the factor is 4^-0.5 = 0.5.
    if (!constants(op, context, {{}, {}, {}}, {{alpha}, {-beta}, {1.0f}}, &k))
      return false;
    Tensor* T1 = like(list, S, true);
    Tensor* T2 = like(list, S, true);
    Tensor* T3 = like(list, S, true);
    list.body.push_back(CommandFactory::binaryCommand(kMul, S, k[0], T1));
    list.body.push_back(CommandFactory::binaryCommand(kAdd, T1, k[2], T2));
    list.body.push_back(CommandFactory::binaryCommand(kPow, T2, k[1], T3));
    Tensor* D = like(list, T3, true);
    list.body.push_back(CommandFactory::binaryCommand(kMul, X, T3, D));
    setLinearViewOf(outputs[0], D, 0, N * C * HW, 0);
    return true;
  }

  // Divides each value by the root of a sum of squares plus epsilon, then multiplies by the
  // channel's scale. The sum runs over the channels of one pixel, or over the whole sample when
  // acrossSpatial is set.
  static bool computeNormalize(const Op* op,
                               const std::vector<Tensor*>& inputs,
                               const std::vector<Tensor*>& outputs,
                               GeometryContext& context,
                               CommandList& list) {
    const NormalizeParams* p = mainAsNormalize(op);
    Tensor* X = inputs[0];
    if (!p || X->dimensions() < 2 || X->dimensions() > 4)
      return false;
    auto extent = [&](int i) { return i < X->dimensions() ? X->length(i) : 1; };
    const int N = X->length(0);
    int C = extent(1), H = extent(2), W = extent(3);
    if (X->dimensionType() == 0 && X->dimensions() == 4) {
      H = extent(1);
      W = extent(2);
      C = extent(3);
    }
    if (int64_t{N} * C * H * W > INT32_MAX)
      return false;
    const int HW = H * W;
    // One scale per channel, or one shared by all.
    const int scales = p->scale() ? static_cast<int>(p->scale()->size()) : 0;
    // This check also covers a missing scale vector, which counts as zero, so it has to come
    // before the vector is read for the constants. More scales than channels are accepted and the
    // surplus is not read.
    if (scales < 1 || (scales != 1 && scales < C))
      return false;
    std::vector<Tensor*> k;
    if (!constants(op, context, {{}, {1, scales, 1}},
                   {{p->epsilon()},
                    std::vector<float>(p->scale()->begin(), p->scale()->end())},
                   &k)) {
      return false;
    }
    Tensor* B = temp(list, {N, C, HW});
    // Spreads the scales over all samples and pixels without copying them: batch and pixel strides
    // are 0, and the channel stride is 1, or 0 when a single scale serves every channel.
    viewOf(B, k[1], {N, C, HW}, 0, {0, scales == 1 ? 0 : 1, 0}, 0,
           {C * HW, HW, 1});
    const bool across = p->acrossSpatial() != 0;
    // The values to be summed together always form the middle axis. With N = 2, C = 3 and HW = 4
    // the shape is {2, 12, 1} across the sample and {2, 3, 4} per pixel, so one reduction serves
    // both modes.
    const int n = N, m = across ? C * HW : C, kk = across ? 1 : HW;
    Tensor* Xf = temp(list, {n, m, kk});
    setLinearViewOf(Xf, X, 0, n * m * kk, 0);
    Tensor* Sq = temp(list, {n, m, kk});
    list.body.push_back(CommandFactory::unaryCommand(kSquare, Xf, Sq));
    Tensor* Sum = temp(list, {n, 1, kk});
    list.body.push_back(CommandFactory::reductionCommand(kSum, Sq, Sum));
    Tensor* E = temp(list, {n, 1, kk});
    Tensor* Rn = temp(list, {n, 1, kk});
    // Epsilon goes in before the reciprocal root, so with a positive epsilon a group of zeros
    // gives a finite factor and stays zero.
    list.body.push_back(CommandFactory::binaryCommand(kAdd, Sum, k[0], E));
    list.body.push_back(CommandFactory::unaryCommand(kRsqrt, E, Rn));
    Tensor* Rb = temp(list, {n, m, kk});
    // Stride 0 on the middle axis repeats each reciprocal norm for the m values it was summed
    // from. Leaving epsilon aside, the pair 3, 4 has the factor 1/5 and becomes 0.6, 0.8.
    viewOf(Rb, Rn, {n, m, kk}, 0, {kk, 0, 1}, 0, {m * kk, kk, 1});
    Tensor* T = temp(list, {n, m, kk});
    Tensor* U = temp(list, {n, m, kk});
    list.body.push_back(CommandFactory::binaryCommand(kMul, Xf, Rb, T));
    list.body.push_back(CommandFactory::binaryCommand(kMul, T, B, U));
    setLinearViewOf(outputs[0], U, 0, n * m * kk, 0);
    return true;
  }
};

// Computes dot(a, b) / sqrt(dot(a, a) * dot(b, b) + 1e-8) along one axis. For a = (3, 4) and b =
// (4, 3) the sums are 24, 25 and 25, and the result is about 24 / 25 = 0.96.
class CosineSimilarityGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.size() < 3 || outputs.empty())
      return false;
    Tensor* A = inputs[0];
    Tensor* B = inputs[1];
    const Tensor* axisTensor = inputs[2];
    // The axis decides the shapes of the commands, so its value must be readable on the host while
    // encoding. A and B have to match exactly; nothing is broadcast here.
    if (!A || !B || !axisTensor || !axisTensor->host<int32_t>() ||
        axisTensor->elementSize() < 1 || A->shape() != B->shape()) {
      return false;
    }
    const int D = A->dimensions();
    int axis = axisTensor->host<int32_t>()[0];
    if (axis < 0)
      axis += D;
    if (axis < 0 || axis >= D)
      return false;
    // Folds the shape around the axis into three extents: {2, 3, 4, 5} with axis 1 becomes outer
    // 2, c 3 and inner 20. The product is checked in 64 bits before the narrowing casts.
    int64_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i)
      outer *= A->length(i);
    for (int i = axis + 1; i < D; ++i)
      inner *= A->length(i);
    const int64_t c = A->length(axis);
    if (outer * c * inner > INT32_MAX)
      return false;
    const int o = static_cast<int>(outer), C = static_cast<int>(c),
              in = static_cast<int>(inner);
    // Source and destination use the same strides, so the views only reshape A and B to {o, C, in}
    // and move no element relative to the others.
    const std::vector<int32_t> strides = {C * in, in, 1};
    Tensor* A1 = temp(list, {o, C, in});
    viewOf(A1, A, {o, C, in}, 0, strides, 0, strides);
    Tensor* B1 = temp(list, {o, C, in});
    viewOf(B1, B, {o, C, in}, 0, strides, 0, strides);
    Tensor* AA = temp(list, {o, C, in});
    list.body.push_back(CommandFactory::binaryCommand(kMul, A1, A1, AA));
    Tensor* AB = temp(list, {o, C, in});
    list.body.push_back(CommandFactory::binaryCommand(kMul, A1, B1, AB));
    Tensor* BB = temp(list, {o, C, in});
    list.body.push_back(CommandFactory::binaryCommand(kMul, B1, B1, BB));
    Tensor* SAA = temp(list, {o, 1, in});
    list.body.push_back(CommandFactory::reductionCommand(kSum, AA, SAA));
    Tensor* SAB = temp(list, {o, 1, in});
    list.body.push_back(CommandFactory::reductionCommand(kSum, AB, SAB));
    Tensor* SBB = temp(list, {o, 1, in});
    list.body.push_back(CommandFactory::reductionCommand(kSum, BB, SBB));
    Tensor* P = temp(list, {o, 1, in});
    list.body.push_back(CommandFactory::binaryCommand(kMul, SAA, SBB, P));
    auto eps = context.createConstTensor(op, {1}, kFloat32, Tensor::TENSORFLOW);
    if (!eps)
      return false;
    // Added under the root, this keeps the divisor at about 1e-4 or more, so a zero vector gives 0
    // and not 0/0.
    eps->host<float>()[0] = 1e-8f;
    Tensor* Q = temp(list, {o, 1, in});
    list.body.push_back(CommandFactory::binaryCommand(kAdd, P, eps.get(), Q));
    Tensor* R = temp(list, {o, 1, in});
    list.body.push_back(CommandFactory::unaryCommand(kSqrt, Q, R));
    Tensor* S = temp(list, {o, 1, in});
    list.body.push_back(CommandFactory::binaryCommand(kDiv, SAB, R, S));
    // S keeps an extent of 1 for the axis, so its o * in values are already in output order and
    // are read straight through.
    viewOf(outputs[0], S, {1, o, in}, 0, {o * in, in, 1}, 0, {o * in, in, 1});
    return true;
  }
};

}  // namespace geometry_normalisation_detail

// One instance can be shared by both types because it has no state and onCompute chooses the path
// from the op's type; an added type would fall into the LRN path.
void registerGeometryLRNNormalize() {
  GeometryComputer::registerComputer(
      std::make_shared<geometry_normalisation_detail::LRNNormalizeGeometry>(),
      {static_cast<int>(OpType::LRN), static_cast<int>(OpType::Normalize)}, 0);
}

void registerGeometryCosineSimilarity() {
  GeometryComputer::registerComputer(
      std::make_shared<
          geometry_normalisation_detail::CosineSimilarityGeometry>(),
      {static_cast<int>(OpType::CosineSimilarity)}, 0);
}

}  // namespace Ulmo
