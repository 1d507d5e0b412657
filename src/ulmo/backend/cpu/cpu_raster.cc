/*
 * Fills an output tensor by copying strided three-axis regions out of other tensors, and creates
 * the loop execution for While ops that carry a loop table. onResize checks the regions and
 * settles on one plan: copy whole packs, run a single layout conversion, or copy element by
 * element, through linear NCHW copies where a packed side needs them. onExecute replays that plan,
 * so it relies on a successful onResize for the current shapes and on the pointers stored then.
 * Output that no region covers is filled with one byte value, either before the copies or, where
 * rows allow it, in one pass with them.
 */
#include "ulmo/backend/cpu/cpu_raster.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <tuple>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_loop.h"
#include "ulmo/backend/cpu/cpu_tensor_converter.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"

namespace Ulmo {

namespace {

// Regions of one element count at least this large are split over threads.
constexpr int64_t kSplitMinimum = 100;

// Saturates instead of overflowing (six extents near INT32_MAX exceed 64
// bits).
int64_t satMul(int64_t a, int64_t b) {
  int64_t r;
  return __builtin_mul_overflow(a, b, &r) ? INT64_MAX : r;
}

// Element count from the extents alone, without the padding a packed tensor holds in memory. A
// tensor of no dimensions counts as 1, and one zero extent makes the count 0.
int64_t product(const Tensor* t) {
  int64_t n = 1;
  for (int i = 0; i < t->dimensions(); ++i)
    n = satMul(n, t->length(i));
  return n;
}

bool isVirtual(const Tensor* t) {
  return TensorUtils::describe(t)->memoryType ==
         TensorDescription::MEMORY_VIRTUAL;
}

DataFormat layoutOf(const Tensor* t) {
  return TensorUtils::describe(t)->layout;
}

// Two tensors of different layouts describe the same data shape when these three extents agree,
// which is what onResize compares before it hands a region to the layout converter.
struct BatchChannelArea {
  int64_t batch = 1, channel = 1, area = 1;
  bool operator==(const BatchChannelArea& o) const {
    return batch == o.batch && channel == o.channel && area == o.area;
  }
};

// Reduces a shape of whatever rank to batch, channel and area, reading the channel from the end
// for NHWC and from dimension 1 otherwise. Extents that are absent stay 1.
BatchChannelArea batchChannelArea(const Tensor* t) {
  BatchChannelArea r;
  const int d = t->dimensions();
  const bool last = layoutOf(t) == DataFormat::NHWC;
  if (d >= 1)
    r.batch = t->length(0);
  if (d < 2)
    return r;
  if (d == 4) {
    r.channel = last ? t->length(3) : t->length(1);
    r.area = last ? int64_t{t->length(1)} * t->length(2)
                  : int64_t{t->length(2)} * t->length(3);
    return r;
  }
  if (d == 3) {
    r.channel = last ? t->length(2) : t->length(1);
    r.area = last ? t->length(1) : t->length(2);
    return r;
  }
  if (layoutOf(t) == DataFormat::NC4HW4) {
    // Packed memory blocks dimension 1, whatever its extent: a [1, 1, 2, 2,
    // 6] map is one channel of 24, not two of 12.
    r.channel = t->length(1);
    for (int i = 2; i < d; ++i)
      r.area *= t->length(i);
    return r;
  }
  // For rank 2 or above 4, the first extent greater than 1, met from the channel side, becomes the
  // channel and the others multiply into the area. NCHW [2, 1, 3, 4, 5] gives batch 2, channel 3,
  // area 20; NHWC [2, 3, 4, 5, 1] gives batch 2, channel 5, area 12.
  auto visit = [&](int i) {
    const int e = t->length(i);
    if (e <= 1)
      return;
    if (r.channel == 1)
      r.channel = e;
    else
      r.area *= e;
  };
  if (last) {
    for (int i = d - 1; i >= 1; --i)
      visit(i);
  } else {
    for (int i = 1; i < d; ++i)
      visit(i);
  }
  return r;
}

// First and last element a side of a region touches lie inside [0, count).
bool sideInside(const View& v, const int32_t size[3], int64_t count) {
  // Three spans of up to 2^62 each: summed in 128 bits.
  __int128 lo = v.offset, hi = v.offset;
  // A negative stride lowers the first touched element, a positive one raises the last. Offset 5
  // with size 3 and stride -2 spans -4, so lo is 1 and hi stays 5. Sizes must be at least 1, as a
  // size of 0 would count a step backwards; onResize skips empty regions first.
  for (int k = 0; k < 3; ++k) {
    const __int128 span = __int128{size[k] - 1} * v.stride[k];
    (span < 0 ? lo : hi) += span;
  }
  return lo >= 0 && hi < count;
}

// The packed-memory geometry of an NC4HW4 tensor.
struct PackGeometry {
  int64_t area = 1, channel = 1, batch = 1;
};

// Fails for fewer than two dimensions or a zero extent. Callers must stop then, because decompose
// divides by area and channel.
bool packGeometry(const Tensor* t, PackGeometry* g) {
  if (t->dimensions() < 2)
    return false;
  g->batch = t->length(0);
  g->channel = t->length(1);
  g->area = 1;
  for (int i = 2; i < t->dimensions(); ++i)
    g->area *= t->length(i);
  return g->batch > 0 && g->channel > 0 && g->area > 0;
}

// Position within the area, channel and batch. decompose fills this by position, so the member
// order matters.
struct Coordinates {
  int64_t a, c, b;
};

// Splits a linear NCHW distance or offset into its parts. With area 6 and channel 8, 74 gives a =
// 2, then 74 / 6 = 12 gives c = 12 % 8 = 4 and b = 12 / 8 = 1.
Coordinates decompose(int64_t span, const PackGeometry& g) {
  return {span % g.area, (span / g.area) % g.channel,
          span / g.area / g.channel};
}

// Decides whether a region given in linear elements can be replayed as moves of whole packs. Both
// sides must start on a pack boundary, walk forward, and cross the same channel distance on each
// axis; otherwise elements would change lanes within a pack.
bool packedTest(const RasterRegion& r,
                const PackGeometry& s,
                const PackGeometry& d,
                int pack) {
  if (r.src.offset < 0 || r.dst.offset < 0)
    return false;
  // The starting channel must be a multiple of pack, so that the copy begins at lane 0 of a pack
  // on both sides.
  if ((r.src.offset / s.area) % s.channel % pack != 0 ||
      (r.dst.offset / d.area) % d.channel % pack != 0) {
    return false;
  }
  const bool mixedS = s.area >= 2 && s.channel >= 2 && s.batch > 1;
  const bool mixedD = d.area >= 2 && d.channel >= 2 && d.batch > 1;
  // An axis that walks channels and then batches (batch and channel folded
  // into one, as the space-to-batch regions do) has no single step in
  // packs once a batch holds more than one channel block: block-major
  // memory puts the next batch's first block between two blocks of one
  // batch.
  auto foldsBlocks = [pack](const Coordinates& k, const PackGeometry& g) {
    return k.c > 0 && k.b > 0 && g.channel > pack && g.batch > 1;
  };
  for (int k = 0; k < 3; ++k) {
    if (r.src.stride[k] < 0 || r.dst.stride[k] < 0)
      return false;
    const Coordinates cs =
        decompose(int64_t{r.size[k] - 1} * r.src.stride[k], s);
    const Coordinates cd =
        decompose(int64_t{r.size[k] - 1} * r.dst.stride[k], d);
    if (cs.c != cd.c || foldsBlocks(cs, s) || foldsBlocks(cd, d))
      return false;
    // With several batches, one axis that moves through both area and channel is refused, since in
    // packed memory the other batches lie between two channel blocks.
    if (mixedS && cs.a > 0 && cs.c > 0)
      return false;
    if (mixedD && cd.a > 0 && cd.c > 0)
      return false;
  }
  return true;
}

// Per-step move of one side in packs; false when the span does not divide
// into equal steps.
bool packStride(int64_t m,
                int64_t stride,
                const PackGeometry& g,
                int32_t* out) {
  // The whole span of m steps is decomposed at once and then shared out per step. Take area 6,
  // channel 4, batch 3, pack 4 and an axis of 12 with stride 6: m = 11 and the span 66 gives c =
  // 3, b = 2. The divisor is 12 / 4 - 1 = 2, so bStep = 1 and the step is 6 packs, one batch.
  const Coordinates c = decompose(m * stride, g);
  int64_t aStep, cStep, bStep;
  auto divide = [](int64_t x, int64_t y, int64_t* q) {
    if (y <= 0)
      return false;
    *q = x / y;
    return true;
  };
  if (c.c > 0 && c.b > 0) {
    aStep = c.a / m;
    cStep = 0;
    if (g.channel > m)
      bStep = 1;
    else if (!divide(c.b, (m + 1) / g.channel - 1, &bStep))
      return false;
  } else if (c.a > 0 && c.b > 0) {
    if (g.batch <= m) {
      if (!divide(c.a, (m + 1) / g.batch - 1, &aStep))
        return false;
    } else {
      aStep = 1;
    }
    cStep = c.c / m;
    bStep = 0;
  } else if (c.a > 0 && c.c > 0) {
    if (g.channel <= m) {
      if (!divide(c.a, (m + 1) / g.channel - 1, &aStep))
        return false;
    } else {
      aStep = 1;
    }
    cStep = 0;
    bStep = c.b / m;
  } else {
    aStep = c.a / m;
    cStep = c.c / m;
    bStep = c.b / m;
  }
  // Packed memory runs by channel block, then batch, then area, so one block is batch * area packs
  // away and one batch is area packs away. A step of one channel counts here as a step of one
  // block, because convertToPacks shrinks that axis to its number of blocks.
  const int64_t packs = g.area * (cStep * g.batch + bStep) + aStep;
  if (packs < 0 || packs > INT32_MAX)
    return false;
  *out = static_cast<int32_t>(packs);
  return true;
}

// Unlike the strides, the offset stays in elements. c.c is a multiple of pack once packedTest has
// passed, so c.c * batch * area already counts whole blocks. With area 6, batch 2 and pack 4, the
// position a = 2, c = 4, b = 1 gives 6 * (8 + 4) + 8 = 80.
bool packOffset(int64_t offset, const PackGeometry& g, int pack, int32_t* out) {
  const Coordinates c = decompose(offset, g);
  const int64_t elements = g.area * (c.c * g.batch + c.b * pack) + c.a * pack;
  if (elements < 0 || elements > INT32_MAX)
    return false;
  *out = static_cast<int32_t>(elements);
  return true;
}

// Rewrites a region that has passed packedTest so that sizes and strides count packs while offsets
// count elements. The result is false when a step or an offset cannot be expressed in 32 bits.
bool convertToPacks(const RasterRegion& r,
                    const PackGeometry& s,
                    const PackGeometry& d,
                    int pack,
                    RasterRegion* out) {
  *out = r;
  for (int k = 0; k < 3; ++k) {
    // h is the channel distance the axis covers, taken from the destination because packedTest has
    // found it equal on both sides. An axis of 8 channels has h = 7 and with pack 4 becomes (7 +
    // 4) / 4 * (8 / 8) = 2 steps. An axis that crosses no channel keeps its size.
    const int64_t h =
        (int64_t{r.size[k] - 1} * r.dst.stride[k] / d.area) % d.channel;
    if (h > 0)
      out->size[k] =
          static_cast<int32_t>((h + pack) / pack * (r.size[k] / (h + 1)));
  }
  for (int k = 0; k < 3; ++k) {
    // An axis with a single step needs no stride, and m would be 0 as a divisor in packStride.
    if (r.size[k] <= 1) {
      out->src.stride[k] = 0;
      out->dst.stride[k] = 0;
      continue;
    }
    // m comes from the original size, not the shrunken one in out, because the strides passed
    // along still describe the walk over single elements.
    const int64_t m = r.size[k] - 1;
    if (!packStride(m, r.src.stride[k], s, &out->src.stride[k]) ||
        !packStride(m, r.dst.stride[k], d, &out->dst.stride[k])) {
      return false;
    }
  }
  return packOffset(r.src.offset, s, pack, &out->src.offset) &&
         packOffset(r.dst.offset, d, pack, &out->dst.offset);
}

// A converted region stays inside the packed memory of both sides.
bool packsInside(const RasterRegion& r,
                 int pack,
                 int64_t sourceCount,
                 int64_t destCount) {
  // hi is one past the last element touched: a whole pack from the offset, plus the steps, which
  // are counted in packs and so multiplied by pack. The check runs on the converted numbers
  // because sideInside has judged linear positions, not packed ones.
  auto inside = [&](const View& v, int64_t count) {
    int64_t hi = v.offset + pack;
    for (int k = 0; k < 3; ++k) {
      if (r.size[k] < 0 || v.stride[k] < 0)
        return false;
      hi += int64_t{r.size[k] > 0 ? r.size[k] - 1 : 0} * v.stride[k] * pack;
    }
    return v.offset >= 0 && hi <= count;
  };
  return inside(r.src, sourceCount) && inside(r.dst, destCount);
}

// Moves bit patterns through unsigned types of the same width, so the element type does not
// matter. Strides count elements of T, not bytes.
template <typename T>
void stridedCopy(uint8_t* dst,
                 const uint8_t* src,
                 int count,
                 int64_t dstStride,
                 int64_t srcStride) {
  T* d = reinterpret_cast<T*>(dst);
  const T* s = reinterpret_cast<const T*>(src);
  for (int x = 0; x < count; ++x)
    d[x * dstStride] = s[x * srcStride];
}

// Strided copy of `count` units of `unit` bytes; strides in units.
void stridedUnits(uint8_t* dst,
                  const uint8_t* src,
                  int count,
                  int64_t dstStride,
                  int64_t srcStride,
                  int unit) {
  switch (unit) {
    case 1:
      return stridedCopy<uint8_t>(dst, src, count, dstStride, srcStride);
    case 2:
      return stridedCopy<uint16_t>(dst, src, count, dstStride, srcStride);
    case 4:
      return stridedCopy<uint32_t>(dst, src, count, dstStride, srcStride);
    case 8:
      return stridedCopy<uint64_t>(dst, src, count, dstStride, srcStride);
    // Other widths are copied unit by unit, such as a pack of four 4-byte elements, which makes 16
    // bytes.
    default:
      for (int x = 0; x < count; ++x) {
        std::memcpy(dst + x * dstStride * unit, src + x * srcStride * unit,
                    unit);
      }
  }
}

// The three-level copy shared by both paths; `unit` bytes per step (an
// element, or a pack on the packed path), offsets already applied.
void copyRegion(const RasterRegion& r,
                const uint8_t* src,
                uint8_t* dst,
                int unit,
                bool allowTranspose) {
  // Widens the unit so that byte offsets are computed in 64 bits.
  const int64_t u = unit;
  // When the two inner axes lie without gaps on both sides, each outer step is one block of
  // size[1] * size[2] units and needs a single memcpy.
  if (r.src.stride[1] == r.size[2] && r.dst.stride[1] == r.size[2] &&
      r.src.stride[2] == 1 && r.dst.stride[2] == 1) {
    for (int i = 0; i < r.size[0]; ++i) {
      std::memcpy(dst + i * u * r.dst.stride[0], src + i * u * r.src.stride[0],
                  u * r.size[1] * r.size[2]);
    }
    return;
  }
  // Looks for a transpose: one axis is dense in the source and a different one is dense in the
  // destination. Two dense axes on one side, or a dense axis shorter than 4, leave the region to
  // the general loops below. Axes of size 1 have no bearing on the choice.
  if (allowTranspose && unit == 4) {
    int srcInner = -1, dstInner = -1;
    bool usable = true;
    for (int k = 0; k < 3 && usable; ++k) {
      if (r.size[k] <= 1)
        continue;
      if (r.src.stride[k] == 1) {
        if (srcInner >= 0 || r.size[k] < 4)
          usable = false;
        srcInner = k;
      }
      if (r.dst.stride[k] == 1) {
        if (dstInner >= 0 || r.size[k] < 4)
          usable = false;
        dstInner = k;
      }
    }
    if (usable && srcInner >= 0 && dstInner >= 0 && srcInner != dstInner) {
      // The three axis indices add up to 3, so this is the remaining axis: dense axes 0 and 2
      // leave 1. Each of its steps is a separate two-dimensional transpose.
      const int h = 3 - srcInner - dstInner;
      for (int m = 0; m < r.size[h]; ++m) {
        transposeBlock32(
            reinterpret_cast<int32_t*>(dst + 4 * int64_t{m} * r.dst.stride[h]),
            reinterpret_cast<const int32_t*>(src +
                                             4 * int64_t{m} * r.src.stride[h]),
            r.size[srcInner], r.size[dstInner], r.dst.stride[srcInner],
            r.src.stride[dstInner]);
      }
      return;
    }
  }
  // Rows that are dense on both sides go through one memcpy each, even when the outer axes have
  // gaps.
  if (r.src.stride[2] == 1 && r.dst.stride[2] == 1) {
    for (int i = 0; i < r.size[0]; ++i) {
      for (int j = 0; j < r.size[1]; ++j) {
        std::memcpy(dst + u * (int64_t{i} * r.dst.stride[0] +
                               int64_t{j} * r.dst.stride[1]),
                    src + u * (int64_t{i} * r.src.stride[0] +
                               int64_t{j} * r.src.stride[1]),
                    u * r.size[2]);
      }
    }
    return;
  }
  for (int i = 0; i < r.size[0]; ++i) {
    for (int j = 0; j < r.size[1]; ++j) {
      stridedUnits(dst + u * (int64_t{i} * r.dst.stride[0] +
                              int64_t{j} * r.dst.stride[1]),
                   src + u * (int64_t{i} * r.src.stride[0] +
                              int64_t{j} * r.src.stride[1]),
                   r.size[2], r.dst.stride[2], r.src.stride[2], unit);
    }
  }
}

}  // namespace

// Writes dst[a * dstStride + c] = src[c * srcStride + a] for a below rows and c below cols. Rows
// therefore follow the axis that is dense in the source, columns the one that is dense in the
// destination, and both strides count 4-byte elements.
void transposeBlock32(int32_t* dst,
                      const int32_t* src,
                      int rows,
                      int cols,
                      int dstStride,
                      int srcStride) {
  // Tiles keep both the strided reads and the strided writes in cache.
  constexpr int kTile = 16;
  for (int a0 = 0; a0 < rows; a0 += kTile) {
    const int a1 = std::min(rows, a0 + kTile);
    for (int c0 = 0; c0 < cols; c0 += kTile) {
      const int c1 = std::min(cols, c0 + kTile);
      for (int a = a0; a < a1; ++a) {
        int32_t* d = dst + int64_t{a} * dstStride;
        const int32_t* s = src + a;
        for (int c = c0; c < c1; ++c)
          d[c] = s[int64_t{c} * srcStride];
      }
    }
  }
}

CPURaster::CPURaster(Backend* backend)
    : Execution(backend), cpu_(static_cast<CPUBackend*>(backend)) {}

CPURaster::~CPURaster() = default;

// Clears the plan of the previous shapes. onResize returns from several places, and onExecute
// picks its path from these fields, so one left over would select a path that no longer fits.
void CPURaster::reset() {
  source_copies_.clear();
  packed_copies_.clear();
  copies_.clear();
  output_copy_.reset();
  dest_base_ = nullptr;
  packed_ = false;
  fill_ = false;
  fill_value_ = 0;
  conversion_mode_ = 0;
  sweep_rows_.clear();
  sweep_count_ = 0;
}

// Validates the regions first, then tries the plans from most to least specialised: whole packs,
// one layout conversion, plain copies. The first one that fits returns early, leaving the fields
// of the later ones in their reset state.
ErrorCode CPURaster::onResize(const std::vector<Tensor*>& inputs,
                              const std::vector<Tensor*>& outputs) {
  reset();
  if (inputs.empty() || outputs.empty() || !inputs[0] || !outputs[0])
    return InputDataError;
  Tensor* input = inputs[0];
  Tensor* output = outputs[0];
  const CoreFunctionTable* core = cpu_->functions();
  const int pack = core->pack;
  threads_ = std::max(1, cpu_->threadNumber());
  bytes_ = elementBytes(output->getType(), core);
  dest_base_ = output->host<uint8_t>();
  TensorDescription* des = TensorUtils::describe(input);
  std::vector<RasterRegion>& regions = des->regions;

  // Handles are object pointers: a byte copy would leave two tensors
  // releasing the same objects.
  if (output->getType().code == ElementType::kHandle)
    return InputDataError;
  // An output without elements may have no memory; one with elements must have it by now, because
  // the plan stores addresses.
  const int64_t outCount = product(output);
  if (outCount > 0 && !dest_base_)
    return InputDataError;
  for (const RasterRegion& r : regions) {
    if (r.size[0] < 0 || r.size[1] < 0 || r.size[2] < 0)
      return InputDataError;
    if (!r.origin)
      continue;
    // Regions are moved as bytes, so source and output elements must have the same width, though
    // not the same type.
    if (r.origin->getType().code == ElementType::kHandle ||
        elementBytes(r.origin->getType(), core) != bytes_) {
      return InputDataError;
    }
    if (r.size[0] == 0 || r.size[1] == 0 || r.size[2] == 0)
      continue;
    // A region marked readsOriginDirectly addresses the origin's memory as it is laid out, so its
    // limit is the backend's size for the tensor. Other regions use linear positions and are
    // limited by the product of the extents.
    const int64_t sourceCount = r.readsOriginDirectly
                                    ? cpu_->getTensorSize(r.origin)
                                    : product(r.origin);
    if (!sideInside(r.src, r.size, sourceCount) ||
        !sideInside(r.dst, r.size, outCount)) {
      return InputDataError;
    }
  }

  // Filling is needed only when the regions leave some of the output uncovered.
  fill_ = isVirtual(input) && !TensorUtils::regionsCoverAll(input);
  const ElementType& type = output->getType();
  // Gaps in a quantized output take its zero point, so that they read as zero. The fill is a
  // memset, which repeats one byte, hence the limit to types of at most 8 bits; other outputs are
  // filled with 0.
  if (type.bits >= 1 && type.bits <= 8 &&
      TensorUtils::describe(output)->quantAttr)
    fill_value_ =
        static_cast<int>(TensorUtils::describe(output)->quantAttr->zero);

  if (layoutOf(output) == DataFormat::NC4HW4) {
    packed_ = true;
    // With no regions there is nothing to convert; onExecute then only fills, if fill_ is set.
    if (regions.empty())
      return Success;
    PackGeometry d;
    bool ok = packGeometry(output, &d);
    std::vector<Entry> converted;
    for (const RasterRegion& r : regions) {
      if (!ok)
        break;
      if (!r.origin)
        continue;
      PackGeometry s;
      RasterRegion packs;
      // The order of these tests matters: packGeometry sets s and rules out zero extents before
      // packedTest and convertToPacks divide by them.
      ok = layoutOf(r.origin) == DataFormat::NC4HW4 && !r.readsOriginDirectly &&
           packGeometry(r.origin, &s) && packedTest(r, s, d, pack) &&
           convertToPacks(r, s, d, pack, &packs) &&
           packsInside(packs, pack, cpu_->getTensorSize(r.origin),
                       cpu_->getTensorSize(output));
      if (ok && r.origin->host<uint8_t>() && packs.size[0] > 0 &&
          packs.size[1] > 0 && packs.size[2] > 0) {
        converted.push_back({r.origin->host<uint8_t>(), packs});
      }
    }
    // The packed path is all or nothing. One region that cannot move in whole packs sends them all
    // to the plans below, and the entries converted so far are dropped.
    if (ok) {
      packed_copies_ = std::move(converted);
      return Success;
    }
    packed_ = false;
  }

  // A lone region between tensors of different layouts, starting at 0 on both sides, may be
  // nothing more than a layout conversion of the whole tensor.
  if (regions.size() == 1 && regions[0].origin &&
      layoutOf(regions[0].origin) != layoutOf(output) &&
      regions[0].src.offset == 0 && regions[0].dst.offset == 0 &&
      regions[0].origin->host<uint8_t>()) {
    const RasterRegion& r = regions[0];
    const BatchChannelArea s = batchChannelArea(r.origin);
    const BatchChannelArea o = batchChannelArea(output);
    // The converter walks whole packs on a packed side: each side must
    // hold what it walks (a tensor of fewer than 2 dimensions holds no
    // packs).
    auto holds = [&](const Tensor* t) {
      // A packed side stores its channels rounded up to whole packs: 5 channels with pack 4 occupy
      // 8.
      const int64_t c = layoutOf(t) == DataFormat::NC4HW4
                            ? (s.channel + pack - 1) / pack * pack
                            : s.channel;
      return t->dimensions() >= 2 &&
             c * s.batch * s.area <= cpu_->getTensorSize(t);
    };
    if (s == o && holds(r.origin) && holds(output)) {
      const int64_t total = s.batch * s.channel * s.area;
      // These become one past the last element reached, and the region covers the tensor only if
      // both equal total. For [1, 3, 2, 2] from NCHW to NHWC, with axes of 3 and 4, the source
      // gives 1 + 2 * 4 + 3 * 1 = 12 and the destination 1 + 2 * 1 + 3 * 3 = 12, matching 3 * 4.
      int64_t lastSrc = 1, lastDst = 1;
      int candidate = 1;
      for (int k = 0; k < 3 && candidate > 0; ++k) {
        if (r.size[k] == 1)
          continue;
        // Equal strides mean that both sides keep the same linear order, which is mode 1.
        // Differing strides mean that the order changes, which is mode 2; with an area of 1 they
        // rule out the conversion.
        if (r.src.stride[k] != r.dst.stride[k]) {
          if (s.area == 1)
            candidate = 0;
          else
            candidate = 2;
        }
        lastSrc += int64_t{r.size[k] - 1} * r.src.stride[k];
        lastDst += int64_t{r.size[k] - 1} * r.dst.stride[k];
      }
      if (candidate > 0 && lastSrc == total && lastDst == total) {
        conversion_mode_ = candidate;
        return Success;
      }
    }
  }

  // Plain copies need linear sources. For a packed origin, the unpacking is folded into the region
  // if possible; otherwise the region reads from a linear copy of the origin.
  for (RasterRegion& r : regions) {
    if (!r.origin || r.readsOriginDirectly ||
        layoutOf(r.origin) != DataFormat::NC4HW4) {
      continue;
    }
    Tensor* origin = r.origin;
    const int64_t area64 = int64_t{origin->length(2)} * origin->length(3);
    // The unpacking fits in one three-axis region only for a single batch and a channel count
    // without padding lanes, and its strides must stay within 32 bits.
    if (origin->dimensions() == 4 && origin->length(0) == 1 &&
        origin->length(1) % pack == 0 && area64 > 0 &&
        area64 * origin->length(1) <= INT32_MAX) {
      const int area = static_cast<int>(area64);
      // Axes are channel block, lane and area position. With pack 4 and area 6, channel 5 at
      // position 2 is block 1, lane 1: it is read at 24 + 1 + 2 * 4 = 33 and belongs at linear
      // position 24 + 6 + 2 = 32, which is 5 * 6 + 2.
      RasterRegion unpack;
      unpack.src.offset = 0;
      unpack.src.stride[0] = pack * area;
      unpack.src.stride[1] = 1;
      unpack.src.stride[2] = pack;
      unpack.dst.offset = 0;
      unpack.dst.stride[0] = pack * area;
      unpack.dst.stride[1] = area;
      unpack.dst.stride[2] = 1;
      unpack.size[0] = origin->length(1) / pack;
      unpack.size[1] = pack;
      unpack.size[2] = area;
      unpack.origin = origin;
      if (TensorUtils::fuseRegion(unpack, r)) {
        // The region in the input's description has itself been rewritten. The mark keeps a later
        // onResize from fusing it again and makes it check the region against the origin's memory
        // size.
        r.readsOriginDirectly = 1;
        continue;
      }
    }
    // Several regions may read the same origin; they share one copy, which is then converted once
    // per run.
    if (!source_copies_.count(origin)) {
      auto copy = std::make_shared<Tensor>(origin->dimensions(), Tensor::CAFFE);
      TensorUtils::copyShape(origin, copy.get());
      TensorUtils::describe(copy.get())->layout = DataFormat::NCHW;
      copy->setElementType(origin->getType());
      TensorUtils::setLinearLayout(copy.get());
      source_copies_.emplace(origin, std::move(copy));
    }
  }

  // The packed plan did not fit, so the regions write to a linear NCHW buffer, which onExecute
  // repacks into the output. dest_base_ must point to that buffer before the copies use it.
  if (layoutOf(output) == DataFormat::NC4HW4) {
    output_copy_ =
        std::make_unique<Tensor>(output->dimensions(), Tensor::CAFFE);
    TensorUtils::copyShapeToLayout(output, output_copy_.get(),
                                   DataFormat::NCHW);
    if (!cpu_->onAcquireBuffer(output_copy_.get(), Dynamic))
      return OutOfMemory;
    dest_base_ = output_copy_->host<uint8_t>();
  }
  for (auto& entry : source_copies_) {
    if (!cpu_->onAcquireBuffer(entry.second.get(), Dynamic))
      return OutOfMemory;
  }
  // Releasing starts only after every buffer here has been acquired, so the copies are all held at
  // the same time. Their addresses are still read below and used in onExecute.
  for (auto& entry : source_copies_)
    cpu_->onReleaseBuffer(entry.second.get(), Dynamic);
  if (output_copy_)
    cpu_->onReleaseBuffer(output_copy_.get(), Dynamic);

  for (const RasterRegion& r : regions) {
    if (!r.origin || r.size[0] == 0 || r.size[1] == 0 || r.size[2] == 0)
      continue;
    // One origin can have both kinds of region: those fused above read its own memory, the others
    // its linear copy. The addresses are taken only now, after the copies have been given memory.
    auto it = source_copies_.find(r.origin);
    const uint8_t* base = it != source_copies_.end() && !r.readsOriginDirectly
                              ? it->second->host<uint8_t>()
                              : r.origin->host<uint8_t>();
    if (!base)
      continue;
    copies_.push_back({base, r});
  }

  if (threads_ >= 2 && copies_.size() == 1) {
    // Taken by value, because copies_ is cleared before the parts are built from it.
    const RasterRegion r = copies_[0].region;
    const int64_t count = int64_t{r.size[0]} * r.size[1] * r.size[2];
    int d = -1;
    for (int k = 0; k < 3; ++k) {
      if (r.size[k] > 1) {
        d = k;
        break;
      }
    }
    if (count >= kSplitMinimum && d >= 0) {
      const uint8_t* base = copies_[0].source;
      copies_.clear();
      // The outermost axis longer than 1 is cut into rounded-up chunks. A size of 10 over 4
      // threads gives 3, 3, 3, 1; a size of 5 gives 2, 2, 1, and the loop stops because the fourth
      // part would be empty.
      const int chunk = (r.size[d] + threads_ - 1) / threads_;
      for (int t = 0; t < threads_; ++t) {
        const int start = t * chunk;
        const int n = std::min(start + chunk, r.size[d]) - start;
        if (n <= 0)
          break;
        RasterRegion part = r;
        part.size[d] = n;
        part.src.offset += start * r.src.stride[d];
        part.dst.offset += start * r.dst.stride[d];
        copies_.push_back({base, part});
      }
    }
  }
  if (fill_) {
    planSweep(output_copy_ ? product(output_copy_.get())
                           : cpu_->getTensorSize(output));
  }
  return Success;
}

// Tries to turn fill and copies into one ordered pass, so that covered bytes are not written
// twice. Each early return leaves sweep_rows_ empty, and onExecute then fills first and copies
// afterwards.
void CPURaster::planSweep(int64_t fillCount) {
  std::vector<Row> rows;
  int64_t elements = 0;
  for (const Entry& e : copies_) {
    const RasterRegion& r = e.region;
    // Each row must be one contiguous run on both sides, and the destination may not be walked
    // backwards.
    if ((r.size[2] > 1 && (r.src.stride[2] != 1 || r.dst.stride[2] != 1)) ||
        r.dst.stride[0] < 0 || r.dst.stride[1] < 0) {
      return;
    }
    for (int z = 0; z < r.size[0]; ++z) {
      for (int y = 0; y < r.size[1]; ++y) {
        const int64_t src = r.src.offset + int64_t{z} * r.src.stride[0] +
                            int64_t{y} * r.src.stride[1];
        // dst and length count elements, whereas src is already a byte address, since rows may
        // come from different sources.
        rows.push_back({r.dst.offset + int64_t{z} * r.dst.stride[0] +
                            int64_t{y} * r.dst.stride[1],
                        e.source + bytes_ * src, r.size[2]});
      }
    }
    elements += int64_t{r.size[0]} * r.size[1] * r.size[2];
  }
  // Short rows cost more to walk than the fill they save.
  if (rows.empty() || elements < 8 * static_cast<int64_t>(rows.size()))
    return;
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return a.dst < b.dst; });
  std::vector<Row> merged;
  for (const Row& row : rows) {
    if (!merged.empty()) {
      Row& last = merged.back();
      if (last.dst + last.length > row.dst)
        return;  // overlapping writes keep the plain order of the copies
      // Rows that follow each other in both destination and source become one. Two rows of 8 at 0
      // and 8 whose sources also adjoin become a single row of 16.
      if (last.dst + last.length == row.dst &&
          last.src + bytes_ * last.length == row.src) {
        last.length += row.length;
        continue;
      }
    }
    merged.push_back(row);
  }
  if (merged.back().dst + merged.back().length > fillCount)
    return;
  sweep_rows_ = std::move(merged);
  sweep_count_ = fillCount;
}

// Handles an even share of the sorted rows; 10 rows over 4 tasks give the ranges 0-2, 2-5, 5-7 and
// 7-10, each end excluded.
void CPURaster::sweep(size_t task, size_t tasks) const {
  const size_t n = sweep_rows_.size();
  const size_t first = n * task / tasks, last = n * (task + 1) / tasks;
  const int64_t b = bytes_;
  // Starts where the previous task's last row ends, so the gap before a row belongs to the task
  // that copies the row and no two tasks write the same bytes.
  int64_t cursor =
      first == 0 ? 0
                 : sweep_rows_[first - 1].dst + sweep_rows_[first - 1].length;
  for (size_t i = first; i < last; ++i) {
    const Row& row = sweep_rows_[i];
    std::memset(dest_base_ + b * cursor, fill_value_, b * (row.dst - cursor));
    std::memcpy(dest_base_ + b * row.dst, row.src, b * row.length);
    cursor = row.dst + row.length;
  }
  // The gap after this task's rows is the next task's first gap; the last
  // task fills to the end.
  if (last == n && sweep_count_ > cursor) {
    std::memset(dest_base_ + b * cursor, fill_value_,
                b * (sweep_count_ - cursor));
  }
}

// Copies a whole tensor into another layout. It serves both ends of the plain path: unpacking
// sources into their linear copies and repacking output_copy_ into the output. Equal layouts, or
// fewer than two dimensions, need only a byte copy.
void CPURaster::convertTensor(const Tensor* source, const Tensor* dest) const {
  const CoreFunctionTable* core = cpu_->functions();
  if (layoutOf(source) == layoutOf(dest) || source->dimensions() < 2) {
    std::memcpy(dest->host<uint8_t>(), source->host<uint8_t>(),
                static_cast<size_t>(bytes_) * product(source));
    return;
  }
  // Plain names: structured bindings cannot be captured by the lambda
  // under every compiler this builds with.
  const std::tuple<int, int, int> split =
      CPUTensorConverter::splitDimensions(source, layoutOf(source));
  const int batch = std::get<0>(split);
  const int area = std::get<1>(split);
  const int channel = std::get<2>(split);
  platform::ParallelFor(threads_, [&](size_t t) {
    CPUTensorConverter::convertLayout(
        source->host<uint8_t>(), dest->host<uint8_t>(), layoutOf(source),
        layoutOf(dest), batch, area, channel, bytes_, core, static_cast<int>(t),
        threads_);
  });
}

// Follows the plan of the last onResize. On the plain path the order is fixed: fill, unpack the
// sources, copy the regions, repack the output. A fill after the copies would erase them, and the
// copies read what the unpacking has just written.
ErrorCode CPURaster::onExecute(const std::vector<Tensor*>& inputs,
                               const std::vector<Tensor*>& outputs) {
  Tensor* output = outputs[0];
  const CoreFunctionTable* core = cpu_->functions();
  const int pack = core->pack;
  const int n = threads_;
  if (packed_) {
    if (fill_) {
      std::memset(output->host<uint8_t>(), fill_value_,
                  static_cast<size_t>(bytes_) * cpu_->getTensorSize(output));
    }
    const int unit = bytes_ * pack;
    platform::ParallelFor(n, [&](size_t t) {
      // Regions are dealt out in turn: with 5 regions and 2 threads, one takes 0, 2 and 4, the
      // other 1 and 3.
      for (size_t e = t; e < packed_copies_.size(); e += n) {
        const Entry& entry = packed_copies_[e];
        // Offsets are scaled by the element size and strides by the pack size, matching the mixed
        // units that convertToPacks produces.
        copyRegion(
            entry.region,
            entry.source + int64_t{bytes_} * entry.region.src.offset,
            output->host<uint8_t>() + int64_t{bytes_} * entry.region.dst.offset,
            unit, /*allowTranspose=*/false);
      }
    });
    return Success;
  }
  if (conversion_mode_ > 0) {
    const RasterRegion& r = TensorUtils::describe(inputs[0])->regions[0];
    const Tensor* origin = r.origin;
    const BatchChannelArea s = batchChannelArea(origin);
    DataFormat from = layoutOf(origin);
    DataFormat to = layoutOf(output);
    // In mode 2 the side that is not packed holds channels last in linear order, whatever its own
    // label says, so the converter is told NHWC. If neither side is packed, both labels stand.
    if (from == DataFormat::NC4HW4 && conversion_mode_ == 2)
      to = DataFormat::NHWC;
    else if (to == DataFormat::NC4HW4 && conversion_mode_ == 2)
      from = DataFormat::NHWC;
    platform::ParallelFor(n, [&](size_t t) {
      CPUTensorConverter::convertLayout(
          origin->host<uint8_t>(), output->host<uint8_t>(), from, to,
          static_cast<int>(s.batch), static_cast<int>(s.area),
          static_cast<int>(s.channel), bytes_, core, static_cast<int>(t), n);
    });
    return Success;
  }
  if (!sweep_rows_.empty()) {
    // Source contents can change between runs, so the linear copies are refreshed each time,
    // before a row reads from them.
    for (auto& entry : source_copies_) {
      if (entry.first->host<uint8_t>() && entry.second->host<uint8_t>())
        convertTensor(entry.first, entry.second.get());
    }
    // Capped at the number of rows, so that each task has at least one row to copy.
    const size_t tasks = std::min<size_t>(n, sweep_rows_.size());
    platform::ParallelFor(tasks, [&](size_t t) { sweep(t, tasks); });
    if (output_copy_)
      convertTensor(output_copy_.get(), output);
    return Success;
  }
  if (fill_) {
    // The staging buffer is linear and is filled by its element count; the output itself is filled
    // by its size in memory.
    if (output_copy_) {
      std::memset(output_copy_->host<uint8_t>(), fill_value_,
                  static_cast<size_t>(bytes_) * product(output_copy_.get()));
    } else {
      std::memset(output->host<uint8_t>(), fill_value_,
                  static_cast<size_t>(bytes_) * cpu_->getTensorSize(output));
    }
  }
  for (auto& entry : source_copies_) {
    if (entry.first->host<uint8_t>() && entry.second->host<uint8_t>())
      convertTensor(entry.first, entry.second.get());
  }
  platform::ParallelFor(n, [&](size_t t) {
    for (size_t e = t; e < copies_.size(); e += n) {
      const Entry& entry = copies_[e];
      copyRegion(entry.region,
                 entry.source + int64_t{bytes_} * entry.region.src.offset,
                 dest_base_ + int64_t{bytes_} * entry.region.dst.offset, bytes_,
                 /*allowTranspose=*/true);
    }
  });
  // The result exists only in the staging buffer until this conversion writes it to the output.
  if (output_copy_)
    convertTensor(output_copy_.get(), output);
  return Success;
}

// A snapshot of what the last onResize decided. The copies are listed as they will run, after a
// lone region has been split over threads, and the list is empty for the packed and conversion
// plans.
CPURaster::Plan CPURaster::plan() const {
  Plan p;
  p.packed = packed_;
  p.fill = fill_;
  p.fillValue = fill_value_;
  p.conversionMode = conversion_mode_;
  p.sourceCopies = source_copies_.size();
  p.outputCopy = output_copy_ != nullptr;
  p.sweep = !sweep_rows_.empty();
  for (const Entry& e : copies_)
    p.copies.push_back(e.region);
  for (const Entry& e : packed_copies_)
    p.packedCopies.push_back(e.region);
  return p;
}

namespace {

// Builds the execution for both registered op types. A null op counts as a raster, so only an op
// whose type is While leads to the loop.
class RasterCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    if (op && op->type() == OpType::While) {
      // The loop execution takes While ops that carry their loop table;
      // without one there is nothing to run.
      const LoopParams* loop = mainAsLoop(op);
      return loop ? new CPULoop(backend, loop,
                                op->name() ? op->name()->str() : "While")
                  : nullptr;
    }
    return new CPURaster(backend);
  }
};

// One creator serves both types; each enters it at its own row of the
// registration list.
const RasterCreator* rasterCreator() {
  // The registry is given this address, so the creator is a function-local static: it is built on
  // first use and keeps its address until the program ends.
  static const RasterCreator creator;
  return &creator;
}

}  // namespace

bool registerRasterCreator() {
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::Raster),
                                rasterCreator());
}

bool registerWhile() {
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::While),
                                rasterCreator());
}

}  // namespace Ulmo
