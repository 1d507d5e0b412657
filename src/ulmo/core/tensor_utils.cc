/*
 * Computes shapes and strides for tensors, and builds, reshapes and fuses raster regions: strided
 * copies over three axes that say where the elements of a virtual tensor come from.
 * setupFullRegion gives the plain starting region, a straight copy of a whole tensor.
 * makeViewRegions transposes such a region and makeReshapeRegions builds broadcast ones; both
 * store the result in the destination's description and mark it virtual, moving no elements.
 * fuseRegion collapses two chained copies into one that reads the first origin. Nothing is kept
 * here between calls: results live in the tensors and regions passed in.
 */
#include "ulmo/core/tensor_utils.h"

#include <algorithm>
#include <climits>

#include <algorithm>
#include <cstdlib>

namespace Ulmo {
namespace {

bool ChannelFirst(DataFormat layout) {
  return layout == DataFormat::NCHW || layout == DataFormat::NC4HW4;
}
bool ChannelLast(DataFormat layout) {
  return layout == DataFormat::NHWC || layout == DataFormat::NHWC4;
}

// Saturates instead of overflowing: six extents near INT32_MAX exceed 64
// bits, and such a tensor never gets memory anyway.
int64_t ExtentProduct(const Tensor* tensor) {
  // Starting from 1 makes a tensor without dimensions count as one element.
  int64_t count = 1;
  for (int i = 0; i < tensor->dimensions(); ++i) {
    if (__builtin_mul_overflow(count, int64_t{tensor->length(i)}, &count))
      return INT64_MAX;
  }
  return count;
}

// One dimension of a region taking part in a copy (size at least 2).
struct Axis {
  // The two strides are element steps along the same axis, one per side of the copy.
  int32_t size;
  int32_t src;
  int32_t dst;
};

// Axes of size 1 are dropped because their stride is never stepped, so its value must not
// influence any comparison. Size 0 is dropped as well, so a caller that cares about empty regions
// has to test for them itself. The order of the remaining axes is kept, which fuseRegion relies on
// when it writes strides back.
int CollectAxes(const RasterRegion& region, Axis axes[3]) {
  int n = 0;
  for (int i = 0; i < 3; ++i) {
    if (region.size[i] >= 2)
      axes[n++] = {region.size[i], region.src.stride[i], region.dst.stride[i]};
  }
  return n;
}

// When both strides agree on each stepped axis, source and destination positions differ by one
// constant, so such a copy can be absorbed by adjusting an offset alone.
bool IsPureShift(const RasterRegion& region) {
  for (int i = 0; i < 3; ++i) {
    if (region.size[i] >= 2 && region.src.stride[i] != region.dst.stride[i])
      return false;
  }
  return true;
}

// Whether the destination side of `region` is one dense run of elements,
// [offset, offset + count): then "written by region" is an interval.
bool WritesDenseRun(const RasterRegion& region, int64_t* begin, int64_t* end) {
  Axis axes[3];
  const int n = CollectAxes(region, axes);
  for (int i = 0; i < 3; ++i) {
    if (region.size[i] <= 0)
      return false;
  }
  // At most three axes: insertion by destination stride.
  for (int i = 1; i < n; ++i) {
    for (int j = i; j > 0 && axes[j].dst < axes[j - 1].dst; --j)
      std::swap(axes[j], axes[j - 1]);
  }
  // Each axis must step by exactly the number of elements the smaller axes fill. Sizes {1, 4, 3}
  // with strides {12, 3, 1} sort to 3 at stride 1 and 4 at stride 3; expected goes 1, 3, 12, so 12
  // elements are dense. A stride of 5 instead of 3 would leave holes and fail.
  int64_t expected = 1;
  for (int i = 0; i < n; ++i) {
    if (axes[i].dst != expected)
      return false;
    expected *= axes[i].size;
  }
  *begin = region.dst.offset;
  *end = region.dst.offset + expected;
  return true;
}

// Lowest and highest element the source side of `region` reads; false when
// it reads nothing.
bool ReadSpan(const RasterRegion& region, int64_t* low, int64_t* high) {
  *low = *high = region.src.offset;
  for (int i = 0; i < 3; ++i) {
    if (region.size[i] <= 0)
      return false;
    // An axis takes size - 1 steps, and a negative stride extends the span downwards. Offset 10,
    // stride -2 and size 4 give a reach of -6, so the span is 4 to 10, both ends included.
    const int64_t reach =
        static_cast<int64_t>(region.src.stride[i]) * (region.size[i] - 1);
    if (reach < 0)
      *low += reach;
    else
      *high += reach;
  }
  return true;
}

// Splits entry `index` of `list` into (size / q, stride * q) followed by
// (q, stride).
void SplitAxis(Axis* list, int* count, int index, int32_t q) {
  // Moves the later entries up by one, last first so none is overwritten. The array needs a free
  // slot, and q must divide the size of the split entry. Splitting {12, 2, 1} by 3 gives {4, 6, 3}
  // and {3, 2, 1}, which visit the same elements in the same order.
  for (int i = *count; i > index + 1; --i)
    list[i] = list[i - 1];
  const Axis old = list[index];
  list[index] = {old.size / q, old.src * q, old.dst * q};
  list[index + 1] = {q, old.src, old.dst};
  ++*count;
}

}  // namespace

void TensorUtils::setLinearLayout(Tensor* tensor) {
  const int n = tensor->dimensions();
  const bool packed = describe(tensor)->layout == DataFormat::NC4HW4;
  int32_t product = 1;
  for (int i = n - 1; i >= 0; --i) {
    // The stride is the product of the extents after this one, so it is stored before this extent
    // is multiplied in. A packed {1, 3, 2, 2} gets strides 1, 2, 4 and then 16, since the 3
    // channels count as 4.
    tensor->setStride(i, product);
    int64_t extent = tensor->length(i);
    if (i == 1 && packed)
      extent = (extent + 3) / 4 * 4;  // 64-bit: an extent near INT32_MAX
    // Wraps only for tensors size() refuses; the stride record is then
    // never used to address memory.
    product = static_cast<int32_t>(static_cast<uint32_t>(product) *
                                   static_cast<uint32_t>(extent));
  }
}

void TensorUtils::copyShape(const Tensor* source,
                            Tensor* dest,
                            bool copyLayout) {
  dest->setDimensions(source->dimensions());
  for (int i = 0; i < source->dimensions(); ++i) {
    dest->setLength(i, source->length(i));
    dest->setStride(i, source->stride(i));
  }
  if (copyLayout)
    describe(dest)->layout = describe(source)->layout;
}

void TensorUtils::copyShapeToLayout(const Tensor* source,
                                    Tensor* dest,
                                    DataFormat layout) {
  const DataFormat from = describe(source)->layout;
  describe(dest)->layout = layout;
  // NCHW and NC4HW4 order their dimensions alike, as do NHWC and NHWC4, so within a family the
  // lengths carry over unpermuted.
  if ((ChannelFirst(from) && ChannelFirst(layout)) ||
      (ChannelLast(from) && ChannelLast(layout))) {
    copyShape(source, dest);
  } else if (ChannelLast(layout) && ChannelFirst(from)) {
    // Unlike copyShape, the permuting branches take the rank from dest, so it must already have
    // the source's number of dimensions. {1, 3, 4, 5} becomes {1, 4, 5, 3} here, and the other
    // branch reverses that.
    const int n = dest->dimensions();
    if (n >= 2) {
      dest->setLength(0, source->length(0));
      for (int i = 1; i <= n - 2; ++i)
        dest->setLength(i, source->length(i + 1));
      dest->setLength(n - 1, source->length(1));
    }
  } else if (ChannelFirst(layout) && ChannelLast(from)) {
    const int n = dest->dimensions();
    if (n >= 2) {
      dest->setLength(0, source->length(0));
      dest->setLength(1, source->length(n - 1));
      for (int i = 2; i <= n - 1; ++i)
        dest->setLength(i, source->length(i - 1));
    }
  }
  // This must follow the lengths and the layout, since strides derive from both. It also replaces
  // the strides copyShape brought along, which may have been rounded differently for the source
  // layout.
  setLinearLayout(dest);
  dest->setElementType(source->getType());
}

void TensorUtils::setShape(Tensor* tensor, const std::vector<int>& shape) {
  // Extents past kMaxDimensions are dropped from the end of the list. Strides are plain products
  // whatever the layout: {2, 3, 5} gets 15, 5, 1.
  const int n = static_cast<int>(
      std::min<size_t>(shape.size(), TensorDescription::kMaxDimensions));
  tensor->setDimensions(n);
  int32_t product = 1;
  for (int i = n - 1; i >= 0; --i) {
    tensor->setLength(i, shape[i]);
    tensor->setStride(i, product);
    product = static_cast<int32_t>(static_cast<uint32_t>(product) *
                                   static_cast<uint32_t>(shape[i]));
  }
}

// Only the lengths past the current rank are written; the rank itself does not change, so code can
// read four extents of a lower-rank tensor.
void TensorUtils::padDimsToFour(Tensor* tensor) {
  for (int i = tensor->dimensions(); i < 4; ++i)
    tensor->setLength(i, 1);
}

void TensorUtils::clearHandleData(Tensor* tensor) {
  if (tensor->getType().code != ElementType::kHandle || !tensor->buffer())
    return;
  const int bytes = tensor->size();
  if (bytes <= 0)
    return;
  auto** slots = tensor->host<void*>();
  const int count = bytes / tensor->getType().bytes();
  // The callback is optional. Without it the slots are still cleared, and clearing each one after
  // its release keeps a second call from releasing the same handle again.
  auto release = describe(tensor)->releaseHandle;
  for (int i = 0; i < count; ++i) {
    if (slots[i]) {
      if (release)
        release(slots[i]);
      slots[i] = nullptr;
    }
  }
}

std::vector<float> TensorUtils::getQuantInfo(const Tensor* tensor) {
  const auto& attr = describe(tensor)->quantAttr;
  if (!attr)
    return {0.0f, 0.0f, -127.0f, 127.0f};
  return {attr->scale, attr->zero, attr->min, attr->max};
}

void TensorUtils::setupFullRegion(RasterRegion& region, Tensor* tensor) {
  // Region sizes are 32-bit, so a larger count is clamped. A tensor with a zero extent gets size
  // {1, 1, 0}, a region that copies nothing.
  const int32_t n =
      static_cast<int32_t>(std::min<int64_t>(ExtentProduct(tensor), INT32_MAX));
  region.size[0] = 1;
  region.size[1] = 1;
  region.size[2] = n;
  region.src.offset = 0;
  region.dst.offset = 0;
  region.src.stride[0] = region.src.stride[1] = n;
  region.dst.stride[0] = region.dst.stride[1] = n;
  region.src.stride[2] = region.dst.stride[2] = 1;
  region.origin = tensor;
  region.readsOriginDirectly = 0;
}

bool TensorUtils::regionsCoverAll(const Tensor* tensor) {
  const TensorDescription* des = describe(tensor);
  if (des->memoryType != TensorDescription::MEMORY_VIRTUAL)
    return true;
  // Only element counts are compared, not positions, so the answer presumes regions that do not
  // overlap in the destination. A 2x3 tensor whose only region has size {1, 1, 0} covers 0 of 6
  // and gives false.
  int64_t covered = 0;
  for (const RasterRegion& region : des->regions) {
    covered +=
        static_cast<int64_t>(region.size[0]) * region.size[1] * region.size[2];
  }
  return covered == ExtentProduct(tensor);
}

bool TensorUtils::reshapeRegion(RasterRegion& region,
                                int outside,
                                int inside,
                                int axis) {
  // Only a flat run can be cut up, and its length must match exactly. With outside 2, inside 3 and
  // axis 4, a run of 24 with source stride 2 becomes size {2, 4, 3}, source strides {24, 6, 2} and
  // destination strides {12, 3, 1}. The innermost strides stay as they were.
  if (region.size[0] == 1 && region.size[1] == 1 &&
      static_cast<int64_t>(region.size[2]) ==
          static_cast<int64_t>(outside) * inside * axis) {
    region.size[0] = outside;
    region.size[1] = axis;
    region.size[2] = inside;
    region.dst.stride[0] = axis * inside;
    region.dst.stride[1] = inside;
    const int32_t s = region.src.stride[2];
    region.src.stride[0] = axis * inside * s;
    region.src.stride[1] = inside * s;
    return true;
  }
  // A region that is not flat passes only if it already has the requested sizes; it is then left
  // untouched.
  return region.size[0] == outside && region.size[1] == axis &&
         region.size[2] == inside;
}

bool TensorUtils::fuseRegion(const RasterRegion& inner, RasterRegion& outer) {
  const RasterRegion& r1 = inner;
  RasterRegion& r2 = outer;
  // Position, within what inner writes, of the first element outer reads.
  const int64_t d = static_cast<int64_t>(r2.src.offset) - r1.dst.offset;
  if (d < 0)
    return false;
  // Refuses an inner copy whose rows lie further apart than they are long. Rows of 4 elements
  // written 5 apart leave a hole after each row.
  if (r1.dst.stride[1] > r1.size[2] ||
      static_cast<int64_t>(r1.dst.stride[2]) >
          static_cast<int64_t>(r1.size[1]) * r1.size[2]) {
    return false;
  }
  int64_t product1 = 1;
  int64_t product2 = 1;
  for (int i = 0; i < 3; ++i) {
    product1 *= std::max(r1.size[i], 1);
    product2 *= std::max(r2.size[i], 1);
  }
  if (product2 > product1)
    return false;
  const RasterRegion* both[] = {&r1, &r2};
  // Repeated axes (stride 0) and reversed ones are refused. This also keeps the divisions by
  // inner's destination strides below from dividing by zero.
  for (const RasterRegion* r : both) {
    for (int i = 0; i < 3; ++i) {
      if (r->size[i] >= 2 && (r->src.stride[i] <= 0 || r->dst.stride[i] <= 0))
        return false;
    }
  }
  // The virtual tensor holds only what inner writes (a padded tensor keeps
  // zeros elsewhere): reading anything else through inner's origin would
  // read past it or lose those elements, so such pairs stay two copies.
  int64_t written_begin = 0;
  int64_t written_end = 0;
  int64_t read_low = 0;
  int64_t read_high = 0;
  if (!WritesDenseRun(r1, &written_begin, &written_end))
    return false;
  if (ReadSpan(r2, &read_low, &read_high) &&
      (read_low < written_begin || read_high >= written_end)) {
    return false;
  }

  // Inner's source offset of the element outer starts at.
  int64_t remainder = d;
  int64_t accumulated = 0;
  // Peels d into one coordinate per inner axis and replays those coordinates with the source
  // strides. For sizes {1, 4, 3}, destination strides {12, 3, 1}, source strides {1, 1, 4} and d =
  // 4, the second axis takes 1 and leaves 1, the third takes 1, so the source offset is 1 + 4 = 5.
  for (int i = 0; i < 3; ++i) {
    if (r1.size[i] >= 2) {
      const int64_t q = remainder / r1.dst.stride[i];
      remainder %= r1.dst.stride[i];
      accumulated += q * r1.src.stride[i];
    }
  }
  const int32_t mapped = static_cast<int32_t>(r1.src.offset + accumulated);

  // Inner moves everything by one constant, so outer keeps its sizes and strides. With inner
  // reading from offset 3 and outer starting at 2, the fused copy starts at 5.
  if (IsPureShift(r1)) {
    r2.origin = r1.origin;
    r2.src.offset = static_cast<int32_t>(d + r1.src.offset);
    return true;
  }
  // Here outer is the one that only shifts, and it copies as many elements as inner writes, so
  // inner's sizes and strides replace its own. Outer's destination offset is kept, which places
  // the pattern where outer would have written it.
  if (IsPureShift(r2) && product1 == product2) {
    if (r1.src.stride[2] > 0 && mapped % r1.src.stride[2] != 0)
      return false;
    r2.src = r1.src;
    r2.src.offset = mapped;
    for (int i = 0; i < 3; ++i) {
      r2.dst.stride[i] = r1.dst.stride[i];
      r2.size[i] = r1.size[i];
    }
    r2.origin = r1.origin;
    return true;
  }

  // General case: pair inner's destination axes with outer's source axes,
  // splitting one axis on either side where their strides differ.
  Axis a[4];
  Axis b[4];
  int na = CollectAxes(r1, a);
  int nb = CollectAxes(r2, b);
  int missing_a = 0;
  int missing_b = 0;
  int32_t s_a = 0;
  int32_t s_b = 0;
  for (int i = 0; i < na; ++i) {
    bool found = false;
    for (int j = 0; j < nb; ++j)
      found = found || a[i].dst == b[j].src;
    if (!found) {
      ++missing_a;
      s_a = a[i].dst;
    }
  }
  for (int j = 0; j < nb; ++j) {
    bool found = false;
    for (int i = 0; i < na; ++i)
      found = found || b[j].src == a[i].dst;
    if (!found) {
      ++missing_b;
      s_b = b[j].src;
    }
  }
  if (missing_a > 1 || missing_b > 1)
    return false;
  // Outer reads with a stride that inner never writes with, so an inner axis is split to expose
  // it. If inner has one axis {12, 2, 1} and outer reads with strides 3 and 1, s_b is 3 and the
  // axis becomes {4, 6, 3} and {3, 2, 1}. The search runs from the innermost axis and needs both
  // divisions to be exact.
  if (missing_b == 1) {
    if (na >= 3)
      return false;
    int found = -1;
    for (int i = na - 1; i >= 0 && found < 0; --i) {
      if (a[i].dst > 0 && s_b % a[i].dst == 0 &&
          a[i].size % (s_b / a[i].dst) == 0) {
        found = i;
      }
    }
    if (found < 0)
      return false;
    SplitAxis(a, &na, found, s_b / a[found].dst);
  }
  bool b_split = false;
  if (missing_a == 1) {
    // The split adds an axis to outer, and a region has only three slots.
    if (nb >= 3)
      return false;
    int found = -1;
    for (int j = nb - 1; j >= 0 && found < 0; --j) {
      if (b[j].src > 0 && s_a % b[j].src == 0 &&
          b[j].size % (s_a / b[j].src) == 0) {
        found = j;
      }
    }
    if (found < 0)
      return false;
    // The mirror case: inner writes with strides 3 and 1 while outer reads 6 elements with stride
    // 1 and writes with stride 2. Outer's axis {6, 1, 2} becomes {2, 3, 6} and {3, 1, 2}, giving
    // each inner axis a partner.
    SplitAxis(b, &nb, found, s_a / b[found].src);
    b_split = true;
  }
  // No refusal may come after this point: outer has not been modified so far, and from here on it
  // is rewritten. Each outer axis swaps its stride in the virtual tensor for the source stride of
  // the inner axis that writes with that same stride.
  int32_t paired[4];
  for (int j = 0; j < nb; ++j)
    paired[j] = b[j].src;
  for (int i = 0; i < na; ++i) {
    int match = 0;
    for (int j = 0; j < nb; ++j) {
      if (b[j].src == a[i].dst)
        match = j;
    }
    if (nb > 0)
      paired[match] = a[i].src;
  }
  if (b_split) {
    for (int i = 0; i < 3; ++i) {
      // Slots beyond the collected axes get size 1, so the old strides left in them are never
      // stepped.
      r2.size[i] = i < nb ? b[i].size : 1;
      if (i < nb) {
        r2.src.stride[i] = paired[i];
        r2.dst.stride[i] = b[i].dst;
      }
    }
  } else {
    // t counts collected axes while i counts slots; the size test repeats the one in CollectAxes
    // so that both stay in step.
    int t = 0;
    for (int i = 0; i < 3 && t < nb; ++i) {
      if (r2.size[i] >= 2) {
        r2.src.stride[i] = paired[t];
        r2.dst.stride[i] = b[t].dst;
        ++t;
      }
    }
  }
  r2.origin = r1.origin;
  r2.src.offset = mapped;
  return true;
}

bool TensorUtils::makeViewRegions(Tensor* source, Tensor* view) {
  // Regions count elements of the logical shape, where a packed tensor has the same order as NCHW,
  // so the two need no transpose between them.
  auto folded = [](DataFormat f) {
    return f == DataFormat::NC4HW4 ? DataFormat::NCHW : f;
  };
  const DataFormat la = folded(describe(source)->layout);
  const DataFormat lb = folded(describe(view)->layout);
  // Works on a copy. If the source is itself a view, its regions lead straight to its origins, and
  // the new view skips the intermediate tensor.
  std::vector<RasterRegion> regions = describe(source)->regions;
  if (regions.empty()) {
    regions.resize(1);
    setupFullRegion(regions[0], source);
  }
  TensorDescription* des = describe(view);
  if (la == lb || source->dimensions() == 2) {
    des->regions = std::move(regions);
    des->memoryType = TensorDescription::MEMORY_VIRTUAL;
    return true;
  }
  // Regions address elements with 32-bit offsets.
  if (ExtentProduct(source) > INT32_MAX)
    return false;
  const bool source_nhwc = la == DataFormat::NHWC;
  const int n = source->length(0);
  const int c = source_nhwc ? source->length(3) : source->length(1);
  const int p = source_nhwc ? source->length(1) * source->length(2)
                            : source->length(2) * source->length(3);
  // [batch, channel, area] <-> [batch, area, channel].
  auto transpose = [&](RasterRegion& r) {
    // reshapeRegion puts its last argument on the middle axis, which the swaps then exchange with
    // the innermost. For NCHW {2, 3, 2, 5} the sizes go from {2, 3, 10} to {2, 10, 3}, with source
    // strides {30, 1, 10} and destination strides {30, 3, 1}.
    const bool ok =
        source_nhwc ? reshapeRegion(r, n, c, p) : reshapeRegion(r, n, p, c);
    if (!ok)
      return false;
    std::swap(r.src.stride[1], r.src.stride[2]);
    std::swap(r.size[1], r.size[2]);
    r.dst.stride[2] = 1;
    r.dst.stride[1] = r.size[2];
    return true;
  };
  // With several regions, or one that cannot be cut into these axes, the view reads the source
  // tensor itself through a fresh full region instead of the source's origins.
  if (regions.size() == 1 && transpose(regions[0])) {
    des->regions = std::move(regions);
  } else {
    RasterRegion full;
    setupFullRegion(full, source);
    transpose(full);
    des->regions.assign(1, full);
  }
  des->memoryType = TensorDescription::MEMORY_VIRTUAL;
  return true;
}

void TensorUtils::makeReshapeRegions(Tensor* source, Tensor* dest) {
  TensorDescription* des = describe(dest);
  des->memoryType = TensorDescription::MEMORY_VIRTUAL;
  // Counted in elements of the shape: a packed [N, 1, H, W] occupies as
  // much memory as a packed [N, 4, H, W], yet must be repeated over its
  // channels.
  const int64_t source_count = ExtentProduct(source);
  const int64_t dest_count = ExtentProduct(dest);
  // Equal counts mean a plain reshape, which keeps the linear element order, so the source's own
  // regions serve unchanged.
  if (source_count == dest_count) {
    des->regions = describe(source)->regions;
    if (des->regions.empty()) {
      des->regions.resize(1);
      setupFullRegion(des->regions[0], source);
    }
    return;
  }
  // Right-aligned broadcast.
  const int nb = dest->dimensions();
  const int na = source->dimensions();
  std::vector<int> a(nb, 1);
  for (int i = 0; i < na; ++i) {
    // A source with more dimensions than its destination cannot broadcast;
    // its extra leading extents are left out rather than written before a.
    const int k = nb - na + i;
    if (k >= 0)
      a[k] = source->length(i);
  }
  // Runs of dimensions the source has whole, and runs it repeats, merge
  // into one dimension each: a broadcast then takes as few regions as its
  // alternations need, not one per outer index.
  std::vector<int> src_ext;
  std::vector<int> dst_ext;
  enum Kind { kNone, kWhole, kRepeat, kOther };
  Kind last = kNone;
  for (int i = 0; i < nb; ++i) {
    const int bi = dest->length(i);
    if (bi == 1 && a[i] == 1)
      continue;  // splits no run
    // A source {4, 1} for a destination {2, 3, 4, 5} aligns to {1, 1, 4, 1}: repeat, repeat,
    // whole, repeat. The first two merge, leaving source extents {1, 4, 1} and destination extents
    // {6, 4, 5}. Extents that neither match nor repeat are never merged.
    const Kind kind = a[i] == bi ? kWhole : a[i] == 1 ? kRepeat : kOther;
    if (kind == last && kind != kOther) {
      src_ext.back() *= a[i];
      dst_ext.back() *= bi;
      continue;
    }
    src_ext.push_back(a[i]);
    dst_ext.push_back(bi);
    last = kind;
  }
  // Every dimension may have been skipped as 1 against 1; one dimension must remain because m - 1
  // is used as an index below.
  if (dst_ext.empty()) {
    src_ext.push_back(1);
    dst_ext.push_back(1);
  }
  const int m = static_cast<int>(dst_ext.size());
  std::vector<int32_t> src_stride(m);
  std::vector<int32_t> dst_stride(m);
  int32_t s = 1;
  int32_t t = 1;
  for (int i = m - 1; i >= 0; --i) {
    src_stride[i] = s;
    dst_stride[i] = t;
    s *= src_ext[i];
    t *= dst_ext[i];
  }
  // A zero stride rereads the same element, which is what repeats it. Extents {1, 4, 1} end up
  // with source strides {0, 1, 0}. Doing this after the products are built leaves the other
  // strides intact.
  for (int i = 0; i < m; ++i) {
    if (src_ext[i] == 1)
      src_stride[i] = 0;
  }
  // The region keeps the innermost dimension (readers want dense rows
  // there) and the two largest others, in their order; the rest are
  // enumerated.
  std::vector<int> inRegion;
  inRegion.push_back(m - 1);
  for (int pick = 0; pick < 2; ++pick) {
    int best = -1;
    for (int i = 0; i < m - 1; ++i) {
      if (std::find(inRegion.begin(), inRegion.end(), i) != inRegion.end())
        continue;
      // The strict comparison lets the outermost win a tie. Taking the largest extents keeps the
      // number of regions low: {7, 3, 2, 4, 3, 2} keeps 7, 4 and the last 2, leaving 3 * 2 * 3 =
      // 18 regions.
      if (best < 0 || dst_ext[i] > dst_ext[best])
        best = i;
    }
    if (best >= 0)
      inRegion.push_back(best);
  }
  std::sort(inRegion.begin(), inRegion.end());
  std::vector<int> outerDims;
  for (int i = 0; i < m; ++i) {
    if (std::find(inRegion.begin(), inRegion.end(), i) == inRegion.end())
      outerDims.push_back(i);
  }
  RasterRegion base;
  const int kept = static_cast<int>(inRegion.size());
  // Slots are filled from the innermost backwards, so with fewer than three dimensions the leading
  // slots keep their defaults: {3} to {2, 3} gives size {1, 2, 3}.
  for (int k = 0; k < kept; ++k) {
    const int dim = inRegion[kept - 1 - k];
    const int slot = 2 - k;
    base.size[slot] = dst_ext[dim];
    base.src.stride[slot] = src_stride[dim];
    base.dst.stride[slot] = dst_stride[dim];
  }
  base.origin = source;
  const int outer = static_cast<int>(outerDims.size());
  // With no outer dimensions the product stays 1 and a single region results; an outer extent of 0
  // yields none.
  int64_t combinations = 1;
  for (int i = 0; i < outer; ++i)
    combinations *= dst_ext[outerDims[i]];
  des->regions.clear();
  des->regions.reserve(static_cast<size_t>(combinations));
  std::vector<int> coordinate(outer, 0);
  for (int64_t c = 0; c < combinations; ++c) {
    RasterRegion region = base;
    for (int i = 0; i < outer; ++i) {
      region.src.offset += coordinate[i] * src_stride[outerDims[i]];
      region.dst.offset += coordinate[i] * dst_stride[outerDims[i]];
    }
    des->regions.push_back(region);
    // Advances the coordinates like an odometer, the last outer dimension fastest; one that
    // reaches its extent returns to 0 and carries into the one before it.
    for (int i = outer - 1; i >= 0; --i) {
      if (++coordinate[i] < dst_ext[outerDims[i]])
        break;
      coordinate[i] = 0;
    }
  }
}

}  // namespace Ulmo
