// Geometry of the operators that repeat, fill, crop or pad a tensor: Fill,
// ZerosLike, ZeroGrad, BroadcastTo, Tile, Crop and Padding. Outputs become
// virtual tensors; elements no region covers are zeros.
#include <algorithm>
#include <memory>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/geometry_computer.h"

namespace Ulmo {

namespace {

// Describes outputs as strided copies out of the inputs, recorded as RasterRegions in the output's
// description, with nothing added to `list`. A region spans three axes, so higher ranks are
// handled by enumerating positions of the outer axes and emitting regions for each. Crop and
// Padding share ptMerge, which first shortens the axis list, and ptSliceRegions, whose source and
// destination Padding then swaps. Offsets and strides count elements of dense row-major data, as
// ptStrides computes them: extents {2, 3, 4} give {12, 4, 1}.
std::vector<int64_t> ptStrides(const std::vector<int64_t>& extents) {
  std::vector<int64_t> s(extents.size());
  int64_t run = 1;
  for (int i = static_cast<int>(extents.size()) - 1; i >= 0; --i) {
    s[i] = run;
    run *= extents[i];
  }
  return s;
}

std::vector<int64_t> ptExtents(const Tensor* t) {
  std::vector<int64_t> e(t->dimensions());
  for (int i = 0; i < t->dimensions(); ++i)
    e[i] = t->length(i);
  return e;
}

// The box `small` at `starts` inside `large`, merged where the two agree.
struct PtMerged {
  // Three parallel arrays, outermost axis first, with at least one entry; `starts` is 0 on the
  // merged axes.
  std::vector<int64_t> large, small, starts;
};

// Neighbouring axes on which both boxes have the same extent are contiguous in both, so they fold
// into one axis and fewer regions are needed. Large {2, 6, 4, 4}, small {2, 3, 4, 4}, starts {0,
// 3, 0, 0} become {2, 6, 16}, {2, 3, 16}, {0, 3, 0}. The start of an equal axis is dropped, so
// callers first check that the box fits, which forces that start to 0.
PtMerged ptMerge(const std::vector<int64_t>& large,
                 const std::vector<int64_t>& small,
                 const std::vector<int64_t>& starts) {
  PtMerged m;
  int64_t run = 1;
  for (size_t i = 0; i < large.size(); ++i) {
    if (large[i] == small[i]) {
      run *= large[i];
      continue;
    }
    // A run of 1 adds no stride and is left out.
    if (run >= 2) {
      m.large.push_back(run);
      m.small.push_back(run);
      m.starts.push_back(0);
    }
    m.large.push_back(large[i]);
    m.small.push_back(small[i]);
    m.starts.push_back(starts[i]);
    run = 1;
  }
  // Flushes the last run, and also gives a scalar or an all-ones shape its single axis of extent
  // 1.
  if (run != 1 || m.large.empty()) {
    m.large.push_back(run);
    m.small.push_back(run);
    m.starts.push_back(0);
  }
  return m;
}

// Fills `out` with regions that copy the box out of `origin`, shaped like m.large, into a dense
// tensor shaped like m.small. `target` is merely marked virtual; the regions reach it only if the
// caller passes or assigns its list.
void ptSliceRegions(Tensor* target,
                    const PtMerged& m,
                    Tensor* origin,
                    std::vector<RasterRegion>* out) {
  const int n = static_cast<int>(m.large.size());
  const std::vector<int64_t> ls = ptStrides(m.large), ss = ptStrides(m.small);
  // The last three axes fit in one region; the q axes before them are walked position by position.
  const int q = n >= 4 ? n - 3 : 0;
  int64_t count = 1;
  for (int j = 0; j < q; ++j)
    count *= m.small[j];
  out->clear();
  for (int64_t r = 0; r < count; ++r) {
    RasterRegion reg;
    reg.origin = origin;
    int64_t rem = r, src = 0, dst = 0;
    // Splits r into one coordinate per outer axis, the last varying fastest. The source adds the
    // box start to it, the destination does not.
    for (int j = q - 1; j >= 0; --j) {
      const int64_t c = rem % m.small[j];
      rem /= m.small[j];
      src += (m.starts[j] + c) * ls[j];
      dst += c * ss[j];
    }
    for (int j = q; j < n; ++j)
      src += m.starts[j] * ls[j];
    // Sizes and strides are right-aligned in the three slots; with fewer than three axes the
    // leading slots keep their defaults.
    for (int j = n - 1, e = 2; j >= q && e >= 0; --j, --e) {
      reg.size[e] = static_cast<int32_t>(m.small[j]);
      reg.src.stride[e] = static_cast<int32_t>(ls[j]);
      reg.dst.stride[e] = static_cast<int32_t>(ss[j]);
    }
    reg.src.offset = static_cast<int32_t>(src);
    reg.dst.offset = static_cast<int32_t>(dst);
    out->push_back(reg);
  }
  TensorUtils::describe(target)->memoryType = TensorDescription::MEMORY_VIRTUAL;
}

class FillGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.size() < 2 || !inputs[1] || outputs.empty() || !outputs[0])
      return false;
    Tensor* y = outputs[0];
    TensorDescription* des = TensorUtils::describe(y);
    des->regions.clear();
    if (y->dimensions() == 0)
      return true;
    int64_t n = 1;
    for (int i = 0; i < y->dimensions(); ++i)
      n *= y->length(i);
    RasterRegion r;
    // A source stride of 0 makes every output element read element 0 of the value, so one region
    // covers the whole output whatever its rank. The output is written as one flat run of n
    // elements.
    r.origin = inputs[1];
    r.size[2] = static_cast<int32_t>(n);
    r.src.stride[2] = 0;
    des->regions.push_back(r);
    des->memoryType = TensorDescription::MEMORY_VIRTUAL;
    return true;
  }
};

// Being virtual without any region is the whole result: the output reads as zeros, and the inputs
// are not looked at.
class ZerosLikeGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (outputs.empty() || !outputs[0])
      return false;
    TensorDescription* des = TensorUtils::describe(outputs[0]);
    des->regions.clear();
    des->memoryType = TensorDescription::MEMORY_VIRTUAL;
    return true;
  }
};

class BroadcastToGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.empty() || !inputs[0] || outputs.empty() || !outputs[0])
      return false;
    // Input 0 and the output's already inferred shape are all that is passed on; a target-shape
    // input is not read here.
    TensorUtils::makeReshapeRegions(inputs[0], outputs[0]);
    return true;
  }
};

// Emits copies * pin regions: one per repetition and per position in the input's outer axes. It
// takes the output extents to be the input extents times the multipliers.
class TileGeometry : public GeometryComputer {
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
    const int n = x->dimensions();
    if (y->dimensions() != n || inputs[1]->elementSize() < n ||
        (n > 0 && !inputs[1]->host<int32_t>())) {
      return false;
    }
    const int32_t* mult = inputs[1]->host<int32_t>();
    const std::vector<int64_t> E = ptExtents(x), F = ptExtents(y);
    const std::vector<int64_t> Sx = ptStrides(E), Sy = ptStrides(F);
    const int outer = std::max(0, n - 3);
    int64_t pin = 1, copies = 1;
    for (int j = 0; j < outer; ++j)
      pin *= E[j];
    // A multiplier of 0 makes this 0, so the loop adds no region.
    for (int j = 0; j < n; ++j)
      copies *= mult[j];
    TensorDescription* des = TensorUtils::describe(y);
    des->regions.clear();
    des->memoryType = TensorDescription::MEMORY_VIRTUAL;
    for (int64_t t = 0; t < copies; ++t) {
      int64_t copyOffset = 0, rem = t;
      // Reads t as a mixed-radix number, one digit per axis, to find where this copy starts. For x
      // {2, 3} and multipliers {2, 2}, Sy is {6, 1} and the four copies start at 0, 3, 12 and 15.
      for (int j = n - 1; j >= 0; --j) {
        const int64_t k = rem % mult[j];
        rem /= mult[j];
        copyOffset += k * E[j] * Sy[j];
      }
      for (int64_t p = 0; p < pin; ++p) {
        RasterRegion r;
        r.origin = x;
        int64_t src = 0, dst = copyOffset, prem = p;
        // Within a copy the same outer coordinate moves source and destination, but each by its
        // own stride, since the output's rows are longer.
        for (int j = outer - 1; j >= 0; --j) {
          const int64_t w = prem % E[j];
          prem /= E[j];
          src += w * Sx[j];
          dst += w * Sy[j];
        }
        for (int j = n - 1, e = 2; j >= outer && e >= 0; --j, --e) {
          r.size[e] = static_cast<int32_t>(E[j]);
          r.src.stride[e] = static_cast<int32_t>(Sx[j]);
          r.dst.stride[e] = static_cast<int32_t>(Sy[j]);
        }
        r.src.offset = static_cast<int32_t>(src);
        r.dst.offset = static_cast<int32_t>(dst);
        des->regions.push_back(r);
      }
    }
    return true;
  }
};

// The output shape sets the size of the crop and the parameters set only where it starts; a second
// input is not consulted.
class CropGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    const CropParams* p = mainAsCrop(op);
    if (!p || inputs.empty() || !inputs[0] || outputs.empty() || !outputs[0])
      return false;
    Tensor* x = inputs[0];
    Tensor* y = outputs[0];
    const int n = x->dimensions();
    if (y->dimensions() != n)
      return false;
    int axis = p->axis();
    if (axis < 0)
      axis += n;
    const int k = p->offsets() ? static_cast<int>(p->offsets()->size()) : 0;
    std::vector<int64_t> starts(n, 0);
    for (int j = std::max(axis, 0); j < n; ++j) {
      // No offsets means 0, a single offset applies to each axis from `axis` on, and several are
      // matched one by one. With rank 4, axis 2 and offsets {2, 1} the starts are {0, 0, 2, 1}.
      starts[j] = k == 0         ? 0
                  : k == 1       ? p->offsets()->Get(0)
                  : j - axis < k ? p->offsets()->Get(j - axis)
                                 : 0;
    }
    const std::vector<int64_t> large = ptExtents(x), small = ptExtents(y);
    // Axes before `axis` are checked too, with start 0. Passing this also makes the start 0
    // wherever the extents are equal, as ptMerge needs.
    for (int j = 0; j < n; ++j) {
      if (starts[j] < 0 || starts[j] + small[j] > large[j])
        return false;
    }
    ptSliceRegions(y, ptMerge(large, small, starts), x,
                   &TensorUtils::describe(y)->regions);
    return true;
  }
};

// Whether the first element of the pad value is zero (a NaN is not).
bool ptZeroValue(const Tensor* v) {
  // Without a readable value the padding counts as zero.
  if (v->elementSize() < 1 || !v->host<void>())
    return true;
  const ElementType t = v->getType();
  if (t == kFloat32)
    return v->host<float>()[0] == 0.0f;
  // Signedness does not matter for a comparison with zero, so unsigned data is read as signed.
  if ((t.code == ElementType::kInt || t.code == ElementType::kUInt) &&
      t.bits == 32) {
    return v->host<int32_t>()[0] == 0;
  }
  if ((t.code == ElementType::kInt || t.code == ElementType::kUInt) &&
      t.bits == 8) {
    return v->host<int8_t>()[0] == 0;
  }
  // Other types count as nonzero. Their borders then get explicit regions, which stays correct
  // even when the value happens to be zero.
  return false;
}

// Emits the interior copy first, then border regions that read either the pad value or the
// mirrored input. The output is cut along each inner axis into interior, before and after
// segments, and every combination outside the interior becomes a region.
class PaddingGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.size() < 2 || !inputs[0] || !inputs[1] || outputs.empty() ||
        !outputs[0]) {
      return false;
    }
    Tensor* x = inputs[0];
    Tensor* y = outputs[0];
    const int n = x->dimensions();
    TensorDescription* des = TensorUtils::describe(y);
    des->regions.clear();
    des->memoryType = TensorDescription::MEMORY_VIRTUAL;
    if (y->dimensions() != n || inputs[1]->elementSize() < 2 * n ||
        (n > 0 && !inputs[1]->host<int32_t>())) {
      return false;
    }
    const std::vector<int64_t> E = ptExtents(x), O = ptExtents(y);
    for (int64_t e : E) {
      if (e == 0)
        return true;
    }
    const int32_t* pads = inputs[1]->host<int32_t>();
    std::vector<int64_t> before(n);
    for (int j = 0; j < n; ++j) {
      // Pads are (before, after) pairs. Only the before width is read; the after width follows
      // from the output extent.
      before[j] = pads[2 * j];
      if (before[j] < 0 || before[j] + E[j] > O[j])
        return false;
    }
    const PtMerged m = ptMerge(O, E, before);
    std::vector<RasterRegion> interior;
    ptSliceRegions(y, m, x, &interior);
    // ptSliceRegions describes cutting the input's box out of the output's shape. Swapping the two
    // sides turns that into writing the dense input into its place in the output.
    for (RasterRegion& r : interior)
      std::swap(r.src, r.dst);
    des->regions = interior;
    const PaddingParams* p = mainAsPadding(op);
    const int mode = p ? p->mode() : 0;
    Tensor* value = nullptr;
    if (mode == 0) {
      // A zero border needs no regions, because uncovered elements of a virtual tensor already
      // read as zero.
      if (inputs.size() < 3 || !inputs[2] || ptZeroValue(inputs[2]))
        return true;
      value = inputs[2];
    }
    // In mode 1 the mirror leaves out the edge element, in the other mirror modes it repeats it.
    // For input a b c d and a border of 2, e = 1 gives c b before the input and e = 0 gives b a.
    const int e = mode == 1 ? 1 : 0;
    const int mcount = static_cast<int>(m.large.size());
    // A padded axis is never merged with a neighbour, since its extents differ, so mirroring along
    // a merged axis still reverses one real axis.
    const std::vector<int64_t>& Om = m.large;
    const std::vector<int64_t>& Ep = m.small;
    const std::vector<int64_t>& Bp = m.starts;
    const std::vector<int64_t> Sy = ptStrides(Om), Sx = ptStrides(Ep);
    const int q = std::max(0, mcount - 3);
    const int inner = mcount - q;
    std::vector<int64_t> Ap(mcount);
    for (int k = 0; k < mcount; ++k)
      Ap[k] = Om[k] - Ep[k] - Bp[k];
    // Mirror borders read inside the input only when they are not wider
    // than it (the shape rule refuses wider ones).
    if (!value) {
      for (int k = 0; k < mcount; ++k) {
        // Leaving out the edge leaves one element fewer to mirror: an extent of 4 allows a border
        // of 3 with e = 1 and of 4 with e = 0.
        const int64_t widest = Ep[k] - e;
        if (Bp[k] > widest || Ap[k] > widest)
          return false;
      }
    }
    // Segment 0 is the interior, 1 the border before it and 2 the border after it. Empty borders
    // are left out, so no region gets size 0 from them; three inner axes give at most 27
    // combinations.
    std::vector<std::vector<int>> segments(inner);
    int64_t combos = 1;
    for (int k = 0; k < inner; ++k) {
      const int d = q + k;
      segments[k].push_back(0);
      if (Bp[d] > 0)
        segments[k].push_back(1);
      if (Ap[d] > 0)
        segments[k].push_back(2);
      combos *= segments[k].size();
    }
    int64_t positions = 1;
    // Counts output positions, not input ones, because whole slices in the outer borders have to
    // be filled as well.
    for (int j = 0; j < q; ++j)
      positions *= Om[j];
    for (int64_t pos = 0; pos < positions; ++pos) {
      std::vector<int64_t> o(q);
      int64_t rem = pos;
      bool insideOuter = true;
      for (int j = q - 1; j >= 0; --j) {
        o[j] = rem % Om[j];
        rem /= Om[j];
        const int64_t s = o[j] - Bp[j];
        if (s < 0 || s >= Ep[j])
          insideOuter = false;
      }
      for (int64_t c = 0; c < combos; ++c) {
        std::vector<int> seg(inner);
        int64_t crem = c;
        bool allInterior = true;
        for (int k = inner - 1; k >= 0; --k) {
          seg[k] = segments[k][crem % segments[k].size()];
          crem /= segments[k].size();
          if (seg[k] != 0)
            allInterior = false;
        }
        // The interior copy already covers this part. An interior combination at an outer border
        // position is still needed.
        if (allInterior && insideOuter)
          continue;
        RasterRegion r;
        r.origin = value ? value : x;
        int64_t src = 0, dst = 0;
        for (int j = 0; j < q; ++j) {
          int64_t s = o[j] - Bp[j];
          // Folds an outer border coordinate back into the input. With extent 4 and e = 1, s = 4
          // becomes 8 - 4 - 1 - 1 = 2 and s = -2 becomes 2. One fold suffices because of the width
          // check above; with a pad value the result is discarded.
          if (s >= Ep[j])
            s = 2 * Ep[j] - s - 1 - e;
          if (s < 0)
            s = -s - 1 + e;
          dst += o[j] * Sy[j];
          src += s * Sx[j];
        }
        for (int k = 0; k < inner; ++k) {
          const int d = q + k;
          const int slot = 3 - inner + k;
          r.dst.stride[slot] = static_cast<int32_t>(Sy[d]);
          if (seg[k] == 0) {
            r.size[slot] = static_cast<int32_t>(Ep[d]);
            dst += Bp[d] * Sy[d];
            r.src.stride[slot] = static_cast<int32_t>(Sx[d]);
          } else if (seg[k] == 1) {
            r.size[slot] = static_cast<int32_t>(Bp[d]);
            // The border before is written from output coordinate 0 on while the source runs
            // backwards. With Bp = 2 and e = 1 it starts at element 2 and then reads 1, hence the
            // negative stride.
            src += (Bp[d] - 1 + e) * Sx[d];
            r.src.stride[slot] = static_cast<int32_t>(-Sx[d]);
          } else {
            r.size[slot] = static_cast<int32_t>(Ap[d]);
            dst += (Bp[d] + Ep[d]) * Sy[d];
            // The border after starts next to the input's end: with extent 4 and e = 1 it reads
            // element 2, then 1.
            src += (Ep[d] - 1 - e) * Sx[d];
            r.src.stride[slot] = static_cast<int32_t>(-Sx[d]);
          }
        }
        r.src.offset = static_cast<int32_t>(src);
        r.dst.offset = static_cast<int32_t>(dst);
        if (value) {
          // Replaces the mirror addressing, so each element of the region reads element 0 of the
          // pad value.
          r.src.offset = 0;
          r.src.stride[0] = r.src.stride[1] = r.src.stride[2] = 0;
        }
        des->regions.push_back(r);
      }
    }
    return true;
  }
};

}  // namespace

void registerGeometryFill() {
  GeometryComputer::registerComputer(std::make_shared<FillGeometry>(),
                                     {static_cast<int>(OpType::Fill)}, 0);
  // One instance serves both op types; it holds no state and gives the same all-zero result for
  // each.
  GeometryComputer::registerComputer(
      std::make_shared<ZerosLikeGeometry>(),
      {static_cast<int>(OpType::ZerosLike), static_cast<int>(OpType::ZeroGrad)},
      0);
}

void registerGeometryBroadcastTo() {
  GeometryComputer::registerComputer(std::make_shared<BroadcastToGeometry>(),
                                     {static_cast<int>(OpType::BroadcastTo)},
                                     0);
}

void registerGeometryTile() {
  GeometryComputer::registerComputer(std::make_shared<TileGeometry>(),
                                     {static_cast<int>(OpType::Tile)}, 0);
}

void registerGeometryCropPad() {
  GeometryComputer::registerComputer(std::make_shared<CropGeometry>(),
                                     {static_cast<int>(OpType::Crop)}, 0);
  GeometryComputer::registerComputer(std::make_shared<PaddingGeometry>(),
                                     {static_cast<int>(OpType::Padding)}, 0);
}

}  // namespace Ulmo
