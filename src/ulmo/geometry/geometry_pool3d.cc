// Geometry of Pooling3D and SpatialProduct. A 3-D pooling becomes a 2-D
// pooling over height and width with the depth planes stacked into the
// batch, then one over depth with the plane flattened, joined by
// transposing views; a global pooling of a 4-D input is one global 2-D
// pooling. A spatial product is one multiplication by a view that repeats
// the one-channel weight map over the channels.
#include <cstdint>
#include <memory>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/command_factory.h"
#include "ulmo/geometry/geometry_computer.h"

namespace Ulmo {
namespace geometry_pool3d_detail {

constexpr int32_t kMul = 2;

// The new tensor is float32 whatever the input type is. list.temporaries holds the owning pointer,
// so the raw pointer returned here stays valid as long as the list keeps it.
Tensor* temp(CommandList& list,
             const std::vector<int>& shape,
             DataFormat layout = DataFormat::NCHW) {
  std::shared_ptr<Tensor> t(Tensor::create(shape, kFloat32, Tensor::CAFFE));
  TensorUtils::describe(t.get())->layout = layout;
  list.temporaries.push_back(t);
  return t.get();
}

// Describes three nested loops: index (i, j, k) reads origin at the source offset plus i, j and k
// times the source strides, and writes by the destination strides. Each vector must have at least
// three entries.
RasterRegion region(Tensor* origin,
                    const std::vector<int32_t>& size,
                    int32_t srcOffset,
                    const std::vector<int32_t>& srcStride,
                    int32_t dstOffset,
                    const std::vector<int32_t>& dstStride) {
  RasterRegion r;
  r.origin = origin;
  for (int i = 0; i < 3; ++i) {
    r.size[i] = size[i];
    r.src.stride[i] = srcStride[i];
    r.dst.stride[i] = dstStride[i];
  }
  r.src.offset = srcOffset;
  r.dst.offset = dstOffset;
  return r;
}

// Clearing drops regions left by an earlier call, so this has to run before the new ones are
// pushed.
void makeVirtual(Tensor* t) {
  TensorDescription* d = TensorUtils::describe(t);
  d->memoryType = TensorDescription::MEMORY_VIRTUAL;
  d->regions.clear();
}

// Width values (x) come before height values (y), the reverse of the depth, height, width order in
// which onCompute reads the model's lists.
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

class Pooling3DGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    const Pool3DParams* p = mainAsPool3D(op);
    if (!p || inputs.empty() || outputs.empty() || !inputs[0] || !outputs[0])
      return false;
    Tensor* X = inputs[0];
    Tensor* Y = outputs[0];
    const int8_t kind = p->poolType(), padMode = p->padType();
    const bool global = p->isGlobal();
    // A global pooling has no window to pass, so the kernel, stride and pad arguments stay 0 and
    // the model's lists are not read.
    if (global && X->dimensions() <= 4) {
      list.body.push_back(
          poolCommand(0, 0, 0, 0, kind, padMode, 0, 0, true, 0, X, Y));
      return true;
    }
    // Every window value is read for depth, height and width.
    const auto enough = [](const flatbuffers::Vector<int32_t>* v) {
      return v && v->size() >= 3;
    };
    if (X->dimensions() != 5 || Y->dimensions() != 5 ||
        (!global && (!enough(p->kernels()) || !enough(p->strides()) ||
                     !enough(p->pads())))) {
      return false;
    }
    const int N = X->length(0), C = X->length(1), D = X->length(2);
    const int H = X->length(3), W = X->length(4);
    const int D2 = Y->length(2), H2 = Y->length(3), W2 = Y->length(4);
    // Region offsets and strides are int32_t, so the sizes of the input and of the first pooling's
    // result are checked in 64 bits before the int products below are formed.
    if (int64_t{N} * C * D * H * W > INT32_MAX ||
        int64_t{N} * C * D * H2 * W2 > INT32_MAX) {
      return false;
    }
    int k[3] = {0, 0, 0}, s[3] = {0, 0, 0}, pad[3] = {0, 0, 0};
    if (!global) {
      for (int i = 0; i < 3; ++i) {
        k[i] = p->kernels()->Get(i);
        s[i] = p->strides()->Get(i);
        pad[i] = p->pads()->Get(i);
      }
    }
    const int HW = H * W, HW2 = H2 * W2;
    Tensor* T1 = temp(list, {D * N, C, H, W}, DataFormat::NC4HW4);
    makeVirtual(T1);
    Tensor* T2 = temp(list, {D * N, C, H2, W2}, DataFormat::NC4HW4);
    Tensor* T3 = temp(list, {N, C, D, HW2}, DataFormat::NC4HW4);
    makeVirtual(T3);
    Tensor* T4 = temp(list, {N, C, D2, HW2}, DataFormat::NC4HW4);
    for (int n = 0; n < N; ++n) {
      // Swaps channel and depth inside one batch item; the item fills the same range on both
      // sides, so the two offsets are equal. With C = 2, D = 3 and HW = 4, the plane d = 1, c = 1
      // moves from 4 + 12 = 16 to 8 + 4 = 12.
      TensorUtils::describe(T1)->regions.push_back(
          region(X, {D, C, HW}, n * C * D * HW, {HW, D * HW, 1}, n * C * D * HW,
                 {C * HW, HW, 1}));
      // The opposite swap, on the pooled planes: depth becomes the height axis of T3 and the
      // flattened plane its width, so a window of width 1 slides along depth alone.
      TensorUtils::describe(T3)->regions.push_back(
          region(T2, {C, D, HW2}, n * C * D * HW2, {HW2, C * HW2, 1},
                 n * C * D * HW2, {D * HW2, HW2, 1}));
    }
    // This command must come before the depth pooling, because T3 is a view of the T2 it writes.
    list.body.push_back(poolCommand(k[2], k[1], s[2], s[1], kind, padMode,
                                    pad[2], pad[1], global, 0, T1, T2));
    // The depth pass leaves padding out of its averages.
    list.body.push_back(poolCommand(1, k[0], 1, s[0], kind, padMode, 0, pad[0],
                                    global, kind == 1 ? 2 : 0, T3, T4));
    // T4 already holds its values in the batch, channel, depth, height, width order of Y, since
    // HW2 only flattens the last two axes. A linear view is enough and no transpose is needed.
    setLinearViewOf(Y, T4, 0, N * C * D2 * HW2, 0);
    return true;
  }
};

class SpatialProductGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.size() < 2 || outputs.empty() || !inputs[0] || !inputs[1] ||
        !outputs[0]) {
      return false;
    }
    Tensor* A = inputs[0];
    Tensor* B = inputs[1];
    Tensor* Y = outputs[0];
    if (A->dimensions() != 4 || B->dimensions() != 4 || Y->dimensions() != 4)
      return false;
    // The views below walk channel-first extents.
    if (A->dimensionType() == 0)
      return false;
    const int N = A->length(0);
    const int C = A->length(1), H = A->length(2), W = A->length(3);
    const int HW = H * W;
    // The weight map is one plane per batch item of the same size.
    const auto count = [](const Tensor* t) {
      int64_t n = 1;
      for (int i = 0; i < t->dimensions(); ++i)
        n *= t->length(i);
      return n;
    };
    // Counting elements instead of comparing shapes lets the weight map be {N, 1, H, W} or {N, H,
    // W, 1}: both hold N * HW values in the same order.
    if (B->length(0) != N || count(B) != int64_t{N} * HW ||
        count(Y) != count(A) || count(A) > INT32_MAX) {
      return false;
    }
    Tensor* A1 = temp(list, {N, C, H, W});
    makeVirtual(A1);
    TensorUtils::describe(A1)->regions.push_back(
        region(A, {N, C, HW}, 0, {C * HW, HW, 1}, 0, {C * HW, HW, 1}));
    Tensor* B1 = temp(list, {N, C, H, W});
    makeVirtual(B1);
    // The source stride of 0 on the channel axis repeats the plane. With C = 3 and HW = 4, batch
    // item 1 reads from offset 4 for each channel and writes at 12, 16 and 20.
    TensorUtils::describe(B1)->regions.push_back(
        region(B, {N, C, HW}, 0, {HW, 0, 1}, 0, {C * HW, HW, 1}));
    // P is not made virtual, because the multiplication writes into it; Y then reads it through a
    // region.
    Tensor* P = temp(list, {N, C, H, W});
    list.body.push_back(CommandFactory::binaryCommand(kMul, A1, B1, P));
    makeVirtual(Y);
    TensorUtils::describe(Y)->regions.push_back(
        region(P, {N, C, HW}, 0, {C * HW, HW, 1}, 0, {C * HW, HW, 1}));
    return true;
  }
};

}  // namespace geometry_pool3d_detail

void registerGeometryPooling3D() {
  GeometryComputer::registerComputer(
      std::make_shared<geometry_pool3d_detail::Pooling3DGeometry>(),
      {static_cast<int>(OpType::Pooling3D)}, 0);
}

void registerGeometrySpatialProduct() {
  GeometryComputer::registerComputer(
      std::make_shared<geometry_pool3d_detail::SpatialProductGeometry>(),
      {static_cast<int>(OpType::SpatialProduct)}, 0);
}

}  // namespace Ulmo
