// Geometry of the operators that join or split tensors, or move blocks
// between depth, space and batch: Concat, QuantizedConcat, Pack, Slice,
// Unpack, SliceTf, DepthToSpace, SpaceToDepth, SpaceToBatchND and
// BatchToSpaceND. Each output becomes a virtual tensor whose regions read
// the inputs; no command is emitted.
#include <algorithm>
#include <memory>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/geometry_computer.h"

namespace Ulmo {

namespace {

// A 0-D tensor counts 1, and a single zero extent makes the whole count 0, which the callers use
// as their test for emptiness.
int64_t sjgCount(const Tensor* t) {
  int64_t n = 1;
  for (int i = 0; i < t->dimensions(); ++i)
    n *= t->length(i);
  return n;
}

// Drops regions from an earlier call, so it has to run before the new regions are pushed.
void sjgMakeVirtual(Tensor* t) {
  TensorDescription* des = TensorUtils::describe(t);
  des->memoryType = TensorDescription::MEMORY_VIRTUAL;
  des->regions.clear();
}

// The lists go from the outermost axis to the innermost, and the callers pass three values in
// each.
RasterRegion sjgRegion(Tensor* origin,
                       std::initializer_list<int64_t> size,
                       int64_t srcOffset,
                       std::initializer_list<int64_t> srcStride,
                       int64_t dstOffset,
                       std::initializer_list<int64_t> dstStride) {
  RasterRegion r;
  r.origin = origin;
  int i = 0;
  for (int64_t v : size)
    r.size[i++] = static_cast<int32_t>(v);
  i = 0;
  for (int64_t v : srcStride)
    r.src.stride[i++] = static_cast<int32_t>(v);
  i = 0;
  for (int64_t v : dstStride)
    r.dst.stride[i++] = static_cast<int32_t>(v);
  r.src.offset = static_cast<int32_t>(srcOffset);
  r.dst.offset = static_cast<int32_t>(dstOffset);
  return r;
}

// Views each input as {outer, n, inner} around the joined axis and places it after the ones before
// it; placed is the running position on that axis.
class ConcatGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (outputs.empty() || !outputs[0])
      return false;
    Tensor* y = outputs[0];
    int axis = 0;
    // Pack joins along a new axis that the inputs lack, so each input counts as extent 1 there.
    const bool pack = op && op->type() == OpType::Pack;
    if (op && op->type() == OpType::QuantizedConcat) {
      const auto* p = op->main_as_QuantizedConcatParams();
      axis = p ? p->axis() : 0;
    } else if (pack) {
      const PackParams* p = mainAsPack(op);
      axis = p ? p->axis() : 0;
    } else if (!op || op->type() == OpType::Concat) {
      const AxisParams* p = mainAsParam5(op);
      axis = p ? p->axis() : 0;
    }
    // Resolved against the output's rank, because a Pack output has one more dimension than its
    // inputs and -1 must mean the new last axis.
    if (axis < 0)
      axis += y->dimensions();
    if (axis < 0 || axis >= y->dimensions())
      return false;
    sjgMakeVirtual(y);
    int64_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i)
      outer *= y->length(i);
    for (int i = axis + 1; i < y->dimensions(); ++i)
      inner *= y->length(i);
    if (sjgCount(y) == 0)
      return true;
    const int64_t Y = y->length(axis);
    int64_t placed = 0;
    for (Tensor* t : inputs) {
      // Null and empty inputs are passed over and take no room on the axis.
      if (!t || sjgCount(t) == 0)
        continue;
      const int64_t n = pack ? 1 : t->length(axis);
      if (placed + n > Y)
        return false;
      // For an output {2, 5, 3} joined on axis 1 from extents 2 and 3, the second input has source
      // strides {9, 3, 1}, destination offset 3 * 2 = 6 and destination strides {15, 3, 1}.
      TensorUtils::describe(y)->regions.push_back(
          sjgRegion(t, {outer, n, inner}, 0, {inner * n, inner, 1},
                    inner * placed, {inner * Y, inner, 1}));
      placed += n;
    }
    return true;
  }
};

// The mirror of ConcatGeometry: x is cut along the axis, and h is the position where the next
// output starts reading.
class SliceGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.empty() || !inputs[0])
      return false;
    Tensor* x = inputs[0];
    const bool unpack = op && op->type() == OpType::Unpack;
    int axis = 0;
    if (unpack) {
      const AxisParams* p = mainAsParam5(op);
      axis = p ? p->axis() : 0;
    } else {
      const SliceParams* p = mainAsSlice(op);
      axis = p ? p->axis() : 0;
    }
    if (axis < 0)
      axis += x->dimensions();
    if (axis < 0 || axis >= x->dimensions())
      return false;
    int64_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i)
      outer *= x->length(i);
    for (int i = axis + 1; i < x->dimensions(); ++i)
      inner *= x->length(i);
    const int64_t E = x->length(axis);
    const bool empty = sjgCount(x) == 0;
    int64_t h = 0;
    for (Tensor* y : outputs) {
      if (!y)
        return false;
      sjgMakeVirtual(y);
      if (empty)
        continue;
      // An Unpack output has lost the axis, so its length at that index would belong to another
      // dimension.
      const int64_t len = unpack ? 1 : y->length(axis);
      if (h + len > E)
        return false;
      if (len > 0) {
        // When {2, 6} is cut on axis 1 into 2 and 4, the second output reads from offset 2 with
        // row stride 6 and writes with row stride 4.
        TensorUtils::describe(y)->regions.push_back(
            sjgRegion(x, {outer, len, inner}, h * inner, {E * inner, inner, 1},
                      0, {len * inner, inner, 1}));
      }
      h += len;
    }
    return true;
  }
};

// A region has three axes, so a box with more than three extents other than 1 becomes several
// regions, one per position on its leading axes.
class SliceTfGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.size() < 2 || !inputs[0] || !inputs[1] || outputs.empty())
      return false;
    Tensor* x = inputs[0];
    Tensor* y = outputs[0];
    const int rank = x->dimensions();
    if (y->dimensions() != rank || inputs[1]->elementSize() < rank ||
        (rank > 0 && !inputs[1]->host<int32_t>())) {
      return false;
    }
    const int32_t* begin = inputs[1]->host<int32_t>();
    std::vector<int64_t> s(rank);
    int64_t run = 1;
    for (int k = rank - 1; k >= 0; --k) {
      s[k] = run;
      run *= x->length(k);
    }
    // Linear position of the box's first corner: begin {1, 2} in a {3, 4} input gives 1 * 4 + 2 =
    // 6.
    int64_t b = 0;
    for (int k = 0; k < rank; ++k)
      b += begin[k] * s[k];
    // Extents of 1 add nothing to the walk, as b already includes their starts; leaving them out
    // keeps the number of regions down.
    std::vector<int> kept;
    for (int k = 0; k < rank; ++k) {
      if (y->length(k) != 1)
        kept.push_back(k);
    }
    const int nk = static_cast<int>(kept.size());
    RasterRegion base;
    base.origin = x;
    // The last three kept axes fill the region from the right; with fewer kept, the front ones get
    // size 1 and stride 0.
    for (int j = 0; j < 3; ++j) {
      const int idx = nk - 3 + j;
      base.size[j] = idx >= 0 ? y->length(kept[idx]) : 1;
      base.src.stride[j] = idx >= 0 ? static_cast<int32_t>(s[kept[idx]]) : 0;
    }
    const int lead = std::max(0, nk - 3);
    int64_t count = 1;
    for (int j = 0; j < lead; ++j)
      count *= y->length(kept[j]);
    TensorDescription* des = TensorUtils::describe(y);
    des->regions.clear();
    const int64_t area = int64_t{base.size[0]} * base.size[1] * base.size[2];
    // Splits r into positions on the leading axes, the last one fastest, which is the row-major
    // order of y. For kept extents {2, 3, 4, 5, 6}, r = 4 is position (1, 1) and writes from 4 *
    // 120 = 480.
    for (int64_t r = 0; r < count; ++r) {
      RasterRegion reg = base;
      int64_t rem = r, off = b;
      for (int j = lead - 1; j >= 0; --j) {
        const int64_t e = y->length(kept[j]);
        off += (rem % e) * s[kept[j]];
        rem /= e;
      }
      reg.src.offset = static_cast<int32_t>(off);
      reg.dst.offset = static_cast<int32_t>(r * area);
      reg.dst.stride[0] = base.size[1] * base.size[2];
      reg.dst.stride[1] = base.size[2];
      reg.dst.stride[2] = 1;
      des->regions.push_back(reg);
    }
    if (count > 0)
      des->memoryType = TensorDescription::MEMORY_VIRTUAL;
    return true;
  }
};

// H, W, C of a 4-D tensor by its own layout.
void sjgHWC(const Tensor* t, int64_t* h, int64_t* w, int64_t* c) {
  // The layout tag decides here, and a layout other than NHWC, NC4HW4 included, is read as
  // channel-first. Callers check for 4 dimensions beforehand.
  if (TensorUtils::describe(t)->layout == DataFormat::NHWC) {
    *h = t->length(1);
    *w = t->length(2);
    *c = t->length(3);
  } else {
    *h = t->length(2);
    *w = t->length(3);
    *c = t->length(1);
  }
}

// Both directions share one mapping between a deep and a spatial tensor; the direction only
// decides which side is read.
class DepthSpaceGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.empty() || outputs.empty() || !inputs[0] || !outputs[0])
      return false;
    const DepthSpaceParams* p = op ? op->main_as_DepthSpaceParams() : nullptr;
    const int64_t bs = p ? p->blockSize() : 0;
    const int mode = p ? p->mode() : 0;
    Tensor* x = inputs[0];
    Tensor* y = outputs[0];
    // bs is 0 when op or its parameters are missing, so this test also guards the op->type() call
    // below.
    if (bs <= 0 || x->dimensions() != 4 || y->dimensions() != 4)
      return false;
    const bool toSpace = op->type() == OpType::DepthToSpace;
    Tensor* deep = toSpace ? x : y;
    Tensor* spatial = toSpace ? y : x;
    int64_t Hd, Wd, Cd, Hs, Ws, Cs;
    sjgHWC(deep, &Hd, &Wd, &Cd);
    sjgHWC(spatial, &Hs, &Ws, &Cs);
    const int64_t N = deep->length(0);
    // For a block of 2, a deep tensor of 2 by 3 with 12 channels pairs with a spatial one of 4 by
    // 6 with 3 channels.
    if (Hs != Hd * bs || Ws != Wd * bs || Cd != Cs * bs * bs ||
        spatial->length(0) != N) {
      return false;
    }
    sjgMakeVirtual(y);
    const bool nhwc = TensorUtils::describe(y)->layout == DataFormat::NHWC;
    // Strides in elements: u, B and D step one row, column and channel of the spatial tensor, and
    // E, Cst and A do the same for the deep one. The layout of y is applied to both tensors.
    const int64_t u = nhwc ? Ws * Cs : Ws, B = nhwc ? Cs : 1,
                  D = nhwc ? 1 : Hs * Ws, E = nhwc ? Wd * Cd : Wd,
                  Cst = nhwc ? Cd : 1, A = nhwc ? 1 : Hd * Wd;
    for (int64_t n = 0; n < N; ++n) {
      for (int64_t j = 0; j < bs; ++j) {
        for (int64_t k = 0; k < bs; ++k) {
          // Start of block cell (j, k) in the spatial tensor; the region then steps bs rows and bs
          // columns at a time, visiting that cell in every block.
          const int64_t so = n * Hs * Ws * Cs + j * u + k * B;
          // In mode 1 the channels of one block cell lie bs * bs apart; otherwise they are
          // adjacent. With bs = 2, Cs = 3, j = 1 and k = 0, the deep channels are 2, 6, 10 in mode
          // 1 and 6, 7, 8 otherwise.
          const int64_t dof =
              n * Hd * Wd * Cd + (j * bs + k) * A * (mode != 1 ? Cs : 1);
          const int64_t dstride = A * (mode == 1 ? bs * bs : 1);
          RasterRegion r;
          if (toSpace) {
            r = sjgRegion(x, {Hd, Wd, Cs}, dof, {E, Cst, dstride}, so,
                          {bs * u, bs * B, D});
          } else {
            r = sjgRegion(x, {Hd, Wd, Cs}, so, {bs * u, bs * B, D}, dof,
                          {E, Cst, dstride});
          }
          TensorUtils::describe(y)->regions.push_back(r);
        }
      }
    }
    return true;
  }
};

// Each block cell owns Ns consecutive entries of the batch tensor, and its regions link them to
// every bh-th row and bw-th column of the spatial tensor.
class SpaceBatchGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.empty() || outputs.empty() || !inputs[0] || !outputs[0])
      return false;
    std::vector<int> block, pads;
    if (inputs.size() == 3) {
      for (int i : {1, 2}) {
        const Tensor* t = inputs[i];
        if (!t || (t->elementSize() > 0 && !t->host<int32_t>()))
          return false;
        auto& v = i == 1 ? block : pads;
        v.assign(t->host<int32_t>(), t->host<int32_t>() + t->elementSize());
      }
    } else {
      const SpaceBatchParams* p = mainAsSpaceBatch(op);
      if (!p || !p->blockShape() || !p->padding() ||
          !p->blockShape()->int32Data() || !p->padding()->int32Data()) {
        return false;
      }
      block.assign(p->blockShape()->int32Data()->begin(),
                   p->blockShape()->int32Data()->end());
      pads.assign(p->padding()->int32Data()->begin(),
                  p->padding()->int32Data()->end());
    }
    // Two pad values are needed per block dimension in use, and at most two block dimensions are
    // used.
    if (block.empty() || pads.size() < 2 * std::min<size_t>(block.size(), 2))
      return false;
    // The pads come in pairs of before and after, so index 2 is the left pad. The after values are
    // not read, because the batch tensor's extents already bound the walk. A one-entry block
    // leaves the width unsplit, with bw = 1.
    const int64_t bh = block[0], top = pads[0];
    const int64_t bw = block.size() >= 2 ? block[1] : 1;
    const int64_t left = block.size() >= 2 ? pads[2] : 0;
    if (bh <= 0 || bw <= 0)
      return false;
    Tensor* x = inputs[0];
    Tensor* y = outputs[0];
    if (x->dimensions() != 4 || y->dimensions() != 4)
      return false;
    const bool toBatch = op->type() == OpType::SpaceToBatchND;
    Tensor* spatial = toBatch ? x : y;
    Tensor* batchT = toBatch ? y : x;
    int64_t Hs, Ws, Cs, Hb, Wb, Cb;
    sjgHWC(spatial, &Hs, &Ws, &Cs);
    sjgHWC(batchT, &Hb, &Wb, &Cb);
    const int64_t Ns = spatial->length(0);
    // Ns must be positive because the batch length is divided by it below.
    if (Ns <= 0 || Cs != Cb || batchT->length(0) != Ns * bh * bw)
      return false;
    const int64_t blocks = batchT->length(0) / Ns;
    sjgMakeVirtual(y);
    const bool nhwc = TensorUtils::describe(y)->layout == DataFormat::NHWC;
    for (int64_t i = 0; i < blocks; ++i) {
      const int64_t K = i / bw, J = i % bw;
      // R0 and R1 bound the batch rows whose spatial row K + bh * R - top lies inside the tensor.
      // With bh = 2, top = 1, Hs = 4, Hb = 3 and K = 0 they are 1 and 3: batch rows 1 and 2 map to
      // spatial rows 1 and 3. Padding rows get no region.
      const int64_t R0 = std::max<int64_t>(0, (top + bh - 1 - K) / bh);
      const int64_t R1 = std::min(Hb, (top + Hs + bh - 1 - K) / bh);
      const int64_t C0 = std::max<int64_t>(0, (left + bw - 1 - J) / bw);
      const int64_t C1 = std::min(Wb, (left + Ws + bw - 1 - J) / bw);
      if (R1 <= R0 || C1 <= C0)
        continue;
      // Channel-last tensors get one region per batch item: their channels
      // are innermost, so batch and channel cannot share one region axis.
      const int64_t items = nhwc ? Ns : 1;
      for (int64_t n = 0; n < items; ++n) {
        // Both use just their src half, as a holder for an offset and strides; which one is read
        // and which is written is chosen when r is filled.
        RasterRegion spatialView, batchView;
        int64_t size[3];
        if (nhwc) {
          const int64_t d = Ws * Cb, c = Cb, f = Wb * Cb;
          size[0] = R1 - R0;
          size[1] = C1 - C0;
          size[2] = Cb;
          spatialView.src.offset =
              static_cast<int32_t>(n * Hs * Ws * Cs + (K + bh * R0 - top) * d +
                                   (J + bw * C0 - left) * c);
          spatialView.src.stride[0] = static_cast<int32_t>(bh * d);
          spatialView.src.stride[1] = static_cast<int32_t>(bw * c);
          spatialView.src.stride[2] = 1;
          batchView.src.offset = static_cast<int32_t>(
              (i * Ns + n) * Hb * Wb * Cb + f * R0 + c * C0);
          batchView.src.stride[0] = static_cast<int32_t>(f);
          batchView.src.stride[1] = static_cast<int32_t>(c);
          batchView.src.stride[2] = 1;
        } else {
          const int64_t d = Ws, g = Hs * Ws, f = Wb, e = Hb * Wb;
          // Channel-first planes are contiguous, so batch and channel merge into one axis of Ns *
          // Cb planes, with stride g on the spatial side and e on the batch side.
          size[0] = Ns * Cb;
          size[1] = R1 - R0;
          size[2] = C1 - C0;
          spatialView.src.offset = static_cast<int32_t>(
              (K + bh * R0 - top) * d + (J + bw * C0 - left));
          spatialView.src.stride[0] = static_cast<int32_t>(g);
          spatialView.src.stride[1] = static_cast<int32_t>(bh * d);
          spatialView.src.stride[2] = static_cast<int32_t>(bw);
          batchView.src.offset =
              static_cast<int32_t>(f * R0 + C0 + i * (Hb * Wb * Cb * Ns));
          batchView.src.stride[0] = static_cast<int32_t>(e);
          batchView.src.stride[1] = static_cast<int32_t>(f);
          batchView.src.stride[2] = 1;
        }
        RasterRegion r;
        r.origin = x;
        for (int k = 0; k < 3; ++k)
          r.size[k] = static_cast<int32_t>(size[k]);
        r.src = toBatch ? spatialView.src : batchView.src;
        r.dst = toBatch ? batchView.src : spatialView.src;
        TensorUtils::describe(y)->regions.push_back(r);
      }
    }
    return true;
  }
};

}  // namespace

void registerGeometryConcat() {
  GeometryComputer::registerComputer(
      std::make_shared<ConcatGeometry>(),
      {static_cast<int>(OpType::QuantizedConcat),
       static_cast<int>(OpType::Concat), static_cast<int>(OpType::Pack)},
      0);
}

void registerGeometrySlice() {
  GeometryComputer::registerComputer(
      std::make_shared<SliceGeometry>(),
      {static_cast<int>(OpType::Slice), static_cast<int>(OpType::Unpack)}, 0);
  GeometryComputer::registerComputer(std::make_shared<SliceTfGeometry>(),
                                     {static_cast<int>(OpType::SliceTf)}, 0);
}

void registerGeometryDepthToSpace() {
  GeometryComputer::registerComputer(std::make_shared<DepthSpaceGeometry>(),
                                     {static_cast<int>(OpType::DepthToSpace),
                                      static_cast<int>(OpType::SpaceToDepth)},
                                     0);
}

void registerGeometrySpaceToBatchND() {
  GeometryComputer::registerComputer(std::make_shared<SpaceBatchGeometry>(),
                                     {static_cast<int>(OpType::SpaceToBatchND),
                                      static_cast<int>(OpType::BatchToSpaceND)},
                                     0);
}

}  // namespace Ulmo
