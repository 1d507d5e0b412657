/*
 * Moves tensor elements between memory layouts by plain copy, by transposition or through the
 * packing kernels of the core function table. convert() checks the two tensors, copies directly
 * when the layouts are equal or the input has at most one dimension, and otherwise reduces the
 * shape to batch, area and channel for convertLayout(). That function transposes between NCHW and
 * NHWC on worker 0 alone and divides packing and unpacking by thread index. Workers make the same
 * call apart from their index, and the output is complete only once they have all returned.
 */
#include "ulmo/backend/cpu/cpu_tensor_converter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {

namespace {

// Each name gives the source and then the destination: C4 is the channel-packed side, Planar has
// one plane per channel, and Last keeps the channels of a position adjacent.
enum class PackKind { kPlanarToC4, kC4ToPlanar, kLastToC4, kC4ToLast };

// The table's kernel of `kind` for elements of `bytes`; false when the table
// has none for that width.
bool runPack(const CoreFunctionTable* core,
             PackKind kind,
             int bytes,
             uint8_t* dst,
             const uint8_t* src,
             size_t count,
             size_t channel,
             const int32_t* areaOffset) {
  // The float kernels serve every 4-byte element type, integers included, since only the width is
  // known here. They also need the table's own float width to be 4; otherwise 4-byte elements have
  // no kernel.
  if (bytes == core->bytes && bytes == 4) {
    CoreFunctionTable::PackC4Float fn =
        kind == PackKind::kPlanarToC4   ? core->packC4
        : kind == PackKind::kC4ToPlanar ? core->unpackC4
        : kind == PackKind::kLastToC4   ? core->packC4FromNHWC
                                        : core->unpackC4ToNHWC;
    if (!fn)
      return false;
    // areaOffset holds two strides counted in positions, the source's first and the destination's
    // second.
    fn(reinterpret_cast<float*>(dst), reinterpret_cast<const float*>(src),
       count, channel, areaOffset);
    return true;
  }
  // Float tensors land here too when the table's float width is 2, because elementBytes() then
  // reports 2 for them.
  if (bytes == 2) {
    CoreFunctionTable::PackC4Int16Fn fn =
        kind == PackKind::kPlanarToC4   ? core->packC4Int16
        : kind == PackKind::kC4ToPlanar ? core->unpackC4Int16
        : kind == PackKind::kLastToC4   ? core->packC4FromNHWCInt16
                                        : core->unpackC4ToNHWCInt16;
    if (!fn)
      return false;
    fn(reinterpret_cast<int16_t*>(dst), reinterpret_cast<const int16_t*>(src),
       count, channel, areaOffset);
    return true;
  }
  if (bytes == 1) {
    CoreFunctionTable::PackC4Int8Fn fn =
        kind == PackKind::kPlanarToC4   ? core->packC4Int8
        : kind == PackKind::kC4ToPlanar ? core->unpackC4Int8
        : kind == PackKind::kLastToC4   ? core->packC4FromNHWCInt8
                                        : core->unpackC4ToNHWCInt8;
    if (!fn)
      return false;
    fn(reinterpret_cast<int8_t*>(dst), reinterpret_cast<const int8_t*>(src),
       count, channel, areaOffset);
    return true;
  }
  return false;
}

// Makes the same choice as runPack() without running anything, so convertLayout() can refuse
// before the first write. The two must change together: convertLayout() ignores runPack()'s
// result, so a width accepted here but rejected there would end in Success with nothing converted.
bool hasPack(const CoreFunctionTable* core, bool unpack, bool last, int bytes) {
  if (bytes == core->bytes && bytes == 4)
    return unpack ? (last ? core->unpackC4ToNHWC : core->unpackC4)
                  : (last ? core->packC4FromNHWC : core->packC4);
  if (bytes == 2)
    return unpack ? (last ? core->unpackC4ToNHWCInt16 : core->unpackC4Int16)
                  : (last ? core->packC4FromNHWCInt16 : core->packC4Int16);
  if (bytes == 1)
    return unpack ? (last ? core->unpackC4ToNHWCInt8 : core->unpackC4Int8)
                  : (last ? core->packC4FromNHWCInt8 : core->packC4Int8);
  return false;
}

const CoreFunctionTable* processTable() {
  initCoreFunctionTable();
  return getCoreFunctionTable();
}

// Rows x cols matrix of `Bytes`-wide elements to cols x rows, in tiles so
// both sides stay in cache. The inner loop walks whichever side has the
// longer rows contiguously, so that the strided side steps by the short
// row length (a long power-of-two stride keeps hitting the same cache sets).
template <int Bytes>
void transposeTyped(const uint8_t* src, uint8_t* dst, int rows, int cols) {
  // Tiles are 16 x 16 elements, and std::min cuts the last one short: 20 rows go as 16 and then 4.
  constexpr int kTile = 16;
  for (int r0 = 0; r0 < rows; r0 += kTile) {
    const int r1 = std::min(rows, r0 + kTile);
    for (int c0 = 0; c0 < cols; c0 += kTile) {
      const int c1 = std::min(cols, c0 + kTile);
      if (rows <= cols) {
        for (int r = r0; r < r1; ++r) {
          // Element (r, c) sits at r * cols + c in the source and at c * rows + r in the
          // destination: with 2 rows and 3 columns, (0, 2) moves from index 2 to index 4. The cast
          // precedes the multiplication so that the index is not computed in int.
          const uint8_t* s = src + (static_cast<size_t>(r) * cols + c0) * Bytes;
          uint8_t* d = dst + (static_cast<size_t>(c0) * rows + r) * Bytes;
          for (int c = c0; c < c1; ++c, s += Bytes, d += rows * Bytes)
            std::memcpy(d, s, Bytes);
        }
      } else {
        for (int c = c0; c < c1; ++c) {
          const uint8_t* s = src + (static_cast<size_t>(r0) * cols + c) * Bytes;
          uint8_t* d = dst + (static_cast<size_t>(c) * rows + r0) * Bytes;
          for (int r = r0; r < r1; ++r, s += cols * Bytes, d += Bytes)
            std::memcpy(d, s, Bytes);
        }
      }
    }
  }
}

#if defined(__SSE2__)
// 4-byte elements: 4x4 blocks through registers (SSE2 is the x86-64
// baseline), in 32x32 tiles; the ragged edges go element by element.
void transpose4Bytes(const uint8_t* srcBytes,
                     uint8_t* dstBytes,
                     int rows,
                     int cols) {
  const auto* src = reinterpret_cast<const float*>(srcBytes);
  auto* dst = reinterpret_cast<float*>(dstBytes);
  // Clearing the two low bits rounds down to a multiple of four: 10 rows give 8, and a side
  // shorter than 4 gives 0, which leaves the whole matrix to the edge loops.
  const int rows4 = rows & ~3;
  const int cols4 = cols & ~3;
  // Turns four elements from each of four source rows into four destination rows. A destination
  // row is `rows` elements long, so the stores step by rows where the loads step by cols. Neither
  // length need be a multiple of four, hence the unaligned loads and stores.
  auto block = [&](int r, int c) {
    const float* s = src + static_cast<size_t>(r) * cols + c;
    __m128 a = _mm_loadu_ps(s);
    __m128 b = _mm_loadu_ps(s + cols);
    __m128 e = _mm_loadu_ps(s + 2 * static_cast<size_t>(cols));
    __m128 f = _mm_loadu_ps(s + 3 * static_cast<size_t>(cols));
    _MM_TRANSPOSE4_PS(a, b, e, f);
    float* d = dst + static_cast<size_t>(c) * rows + r;
    _mm_storeu_ps(d, a);
    _mm_storeu_ps(d + rows, b);
    _mm_storeu_ps(d + 2 * static_cast<size_t>(rows), e);
    _mm_storeu_ps(d + 3 * static_cast<size_t>(rows), f);
  };
  // Sixteen source rows at a time, read once and contiguously; each block
  // column then gives four destination rows a quarter of a cache line, and
  // the band's four columns complete those lines before moving on.
  constexpr int kBand = 16;
  for (int r0 = 0; r0 < rows4; r0 += kBand) {
    const int r1 = std::min(rows4, r0 + kBand);
    for (int c = 0; c < cols4; c += 4)
      for (int r = r0; r < r1; r += 4)
        block(r, c);
  }
  // Bit copies through integers: the float moves above never change bits,
  // and neither may the edges.
  auto copyOne = [&](int r, int c) {
    std::memcpy(dstBytes + (static_cast<size_t>(c) * rows + r) * 4,
                srcBytes + (static_cast<size_t>(r) * cols + c) * 4, 4);
  };
  // The first loop takes the columns right of the blocks, the second the full rows below them,
  // corner included, so no element is missed or copied twice. For 6 x 5 the block covers 16
  // elements and the loops add 4 and 10, which makes 30.
  for (int r = 0; r < rows4; ++r)
    for (int c = cols4; c < cols; ++c)
      copyOne(r, c);
  for (int r = rows4; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      copyOne(r, c);
}
#endif

void transposeAny(const uint8_t* src,
                  uint8_t* dst,
                  int rows,
                  int cols,
                  int bytes) {
  switch (bytes) {
    case 1:
      return transposeTyped<1>(src, dst, rows, cols);
    case 2:
      return transposeTyped<2>(src, dst, rows, cols);
    case 4:
#if defined(__SSE2__)
      return transpose4Bytes(src, dst, rows, cols);
#else
      return transposeTyped<4>(src, dst, rows, cols);
#endif
    case 8:
      return transposeTyped<8>(src, dst, rows, cols);
    default:
      // Other widths pass a run-time size to memcpy, one element at a time, so no width is
      // refused.
      for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
          std::memcpy(dst + (static_cast<size_t>(c) * rows + r) * bytes,
                      src + (static_cast<size_t>(r) * cols + c) * bytes, bytes);
        }
      }
  }
}

// Byte count of the tensor's elements in its own layout (channel padding of
// NC4HW4 included); -1 for a negative extent.
int64_t storedBytes(const Tensor* t, int bytes, int pack) {
  // A tensor without dimensions counts as one element, and a zero extent makes the result 0.
  int64_t n = 1;
  const bool c4 = t->description()->layout == DataFormat::NC4HW4;
  for (int i = 0; i < t->dimensions(); ++i) {
    // Each extent is tested before it is multiplied in, because two negative ones would otherwise
    // give a plausible positive size.
    int64_t e = t->length(i);
    if (e < 0)
      return -1;
    // Only dimension 1 is padded, up to whole packs: with a pack of 4, 3 channels count as 4 and 5
    // count as 8.
    if (i == 1 && c4)
      e = (e + pack - 1) / pack * pack;
    n *= e;
  }
  return n * bytes;
}

}  // namespace

const char* layoutName(DataFormat layout) {
  static const char* const kNames[] = {"NCHW", "NHWC", "NC4HW4", "NHWC4",
                                       "UNKNOWN"};
  // The value indexes kNames directly, so the array must keep the order of the enumerators; values
  // outside 0 to 4 give an empty string.
  const int code = static_cast<int>(layout);
  return code >= 0 && code <= 4 ? kNames[code] : "";
}

// For float elements the declared bit count is ignored in favour of the table's width, or 4
// without a table. Other types round up to whole bytes, so 1 bit takes 1 byte.
int elementBytes(const ElementType& type, const CoreFunctionTable* core) {
  if (type.code == ElementType::kFloat)
    return core ? core->bytes : 4;
  return (type.bits + 7) / 8;
}

// Axes the tensor lacks count as 1. NCHW {2, 5, 2, 3} and NHWC {2, 2, 3, 5} both give (2, 6, 5),
// which lets convert() compare shapes across layouts.
std::tuple<int, int, int> CPUTensorConverter::splitDimensions(
    const Tensor* tensor,
    DataFormat layout) {
  const int d = tensor->dimensions();
  int batch = d > 0 ? tensor->length(0) : 1;
  int area = 1;
  int channel = 1;
  if (layout == DataFormat::NCHW || layout == DataFormat::NC4HW4) {
    if (d > 1)
      channel = tensor->length(1);
    for (int i = 2; i < d; ++i)
      area *= tensor->length(i);
  } else {
    if (d > 1)
      channel = tensor->length(d - 1);
    for (int i = 1; i < d - 1; ++i)
      area *= tensor->length(i);
  }
  return {batch, area, channel};
}

// Both layouts keep the batch outermost, so each batch is a separate matrix at the same byte
// offset on both sides. The transposition does not work in place: src and dst must not overlap.
void CPUTensorConverter::nhwcToNchw(const uint8_t* src,
                                    uint8_t* dst,
                                    int batch,
                                    int channel,
                                    int area,
                                    int bytes) {
  const size_t plane = static_cast<size_t>(channel) * area * bytes;
  for (int n = 0; n < batch; ++n)
    transposeAny(src + n * plane, dst + n * plane, area, channel, bytes);
}

void CPUTensorConverter::nchwToNhwc(const uint8_t* src,
                                    uint8_t* dst,
                                    int batch,
                                    int channel,
                                    int area,
                                    int bytes) {
  const size_t plane = static_cast<size_t>(channel) * area * bytes;
  for (int n = 0; n < batch; ++n)
    transposeAny(src + n * plane, dst + n * plane, channel, area, bytes);
}

ErrorCode CPUTensorConverter::convertLayout(const uint8_t* src,
                                            uint8_t* dst,
                                            DataFormat srcLayout,
                                            DataFormat dstLayout,
                                            int batch,
                                            int area,
                                            int channel,
                                            int bytes,
                                            const CoreFunctionTable* core,
                                            int threadIndex,
                                            int threadCount) {
  if (!core)
    core = processTable();
  if (threadCount < 1)
    threadCount = 1;
  if (srcLayout == dstLayout) {
    if (threadIndex == 0) {
      std::memcpy(dst, src,
                  static_cast<size_t>(batch) * area * channel * bytes);
    }
    return Success;
  }
  // Worker 0 transposes all batches and the others return Success at once, so one worker's Success
  // does not mean that the output is ready.
  if (srcLayout == DataFormat::NHWC && dstLayout == DataFormat::NCHW) {
    if (threadIndex == 0)
      nhwcToNchw(src, dst, batch, channel, area, bytes);
    return Success;
  }
  if (srcLayout == DataFormat::NCHW && dstLayout == DataFormat::NHWC) {
    if (threadIndex == 0)
      nchwToNhwc(src, dst, batch, channel, area, bytes);
    return Success;
  }
  // Past the check below exactly one side is NC4HW4, so this flag alone gives the direction.
  const bool unpack = srcLayout == DataFormat::NC4HW4;
  if (!unpack && dstLayout != DataFormat::NC4HW4) {
    // No conversion between the other pairs (NHWC4 with NCHW or NHWC):
    // refused rather than reported as done.
    return Unsupported;
  }
  const bool channelLast =
      srcLayout == DataFormat::NHWC || dstLayout == DataFormat::NHWC;
  // NC4HW4 keeps the batch inside each channel block, so with NHWC all batch * area positions form
  // one run. Planar data breaks at each batch instead: 3 batches of 6 positions give outer 18 and
  // inner 1 for NHWC, but outer 3 and inner 6 for NCHW.
  const int64_t outer = static_cast<int64_t>(batch) * (channelLast ? area : 1);
  const int inner = channelLast ? 1 : area;
  // Planar data with an area of 1 also qualifies, since the channels of each batch are then
  // adjacent just as in NHWC.
  const bool lastForm = inner == 1;
  // This must come before any kernel runs, as the results of the runPack() calls below are not
  // checked.
  if (!hasPack(core, unpack, lastForm, bytes))
    return Unsupported;
  const int pack = core->pack;
  auto range = [&](int64_t total, int64_t* s, int64_t* e) {
    // Rounding up gives disjoint ranges that cover the total: 10 positions over 4 workers become
    // 0-3, 3-6, 6-9 and 9-10, ends excluded. With 5 positions and 8 workers the chunk is 1, and
    // workers 5 to 7 get an empty range and return without work.
    const int64_t chunk = (total + threadCount - 1) / threadCount;
    *s = threadIndex * chunk;
    *e = std::min<int64_t>(*s + chunk, total);
    return *s < *e;
  };
  int64_t s = 0;
  int64_t e = 0;
  const size_t b = static_cast<size_t>(bytes);
  if (lastForm) {
    if (!range(outer, &s, &e))
      return Success;
    // The stride is the full position count even though a worker converts only e - s of them: on
    // the packed side the next channel block starts `outer` positions further on, whatever the
    // worker's share.
    const int32_t offsets[2] = {static_cast<int32_t>(outer),
                                static_cast<int32_t>(outer)};
    if (unpack) {
      runPack(core, PackKind::kC4ToLast, bytes, dst + s * channel * b,
              src + s * pack * b, e - s, channel, offsets);
    } else {
      runPack(core, PackKind::kLastToC4, bytes, dst + s * pack * b,
              src + s * channel * b, e - s, channel, offsets);
    }
    return Success;
  }
  // A single batch is divided by position. One position is a single element in a plane but `pack`
  // elements in a block, which is why the two start offsets differ.
  if (batch < 2) {
    if (!range(area, &s, &e))
      return Success;
    const int32_t offsets[2] = {area, area};
    if (unpack) {
      runPack(core, PackKind::kC4ToPlanar, bytes, dst + s * b,
              src + s * pack * b, e - s, channel, offsets);
    } else {
      runPack(core, PackKind::kPlanarToC4, bytes, dst + s * pack * b,
              src + s * b, e - s, channel, offsets);
    }
    return Success;
  }
  // Several batches are divided by whole batches, so at most `batch` workers have something to do.
  if (!range(batch, &s, &e))
    return Success;
  const size_t planar = static_cast<size_t>(channel) * area * b;
  // Distance between neighbouring batches inside one channel block. With area 6 and pack 4, batch
  // 1 starts at element 24.
  const size_t packed = static_cast<size_t>(area) * pack * b;
  for (int64_t n = s; n < e; ++n) {
    if (unpack) {
      // The packed side steps over all batches to reach the next channel block, the planar side
      // over one plane. With 2 batches of area 6 and pack 4, the second block of batch 1 starts at
      // 24 + 12 * 4 = 72.
      const int32_t offsets[2] = {batch * area, area};
      runPack(core, PackKind::kC4ToPlanar, bytes, dst + n * planar,
              src + n * packed, area, channel, offsets);
    } else {
      const int32_t offsets[2] = {area, batch * area};
      runPack(core, PackKind::kPlanarToC4, bytes, dst + n * packed,
              src + n * planar, area, channel, offsets);
    }
  }
  return Success;
}

ErrorCode CPUTensorConverter::convert(const Tensor* input,
                                      const Tensor* output,
                                      const CoreFunctionTable* core,
                                      int threadIndex,
                                      int threadCount) {
  if (!core)
    core = processTable();
  if (!input || !output || !input->buffer() || !output->buffer())
    return Unsupported;
  const DataFormat srcLayout = input->description()->layout;
  const DataFormat dstLayout = output->description()->layout;
  const int bytes = elementBytes(input->getType(), core);
  // Both sides must hold the same elements: a mismatch would read or write
  // past one of the buffers.
  const ElementType& a = input->getType();
  const ElementType& o = output->getType();
  if (a.code != o.code || a.bits != o.bits)
    return Unsupported;
  // This comes before the test for UNKNOWN, so two UNKNOWN tensors, or a one-dimensional input,
  // are copied without any need to interpret the layout.
  if (srcLayout == dstLayout || input->dimensions() <= 1) {
    const int64_t copy = storedBytes(input, bytes, core->pack);
    const int64_t room = storedBytes(output, bytes, core->pack);
    // A negative extent in either tensor fails here: copy is then -1, or room is -1 and below
    // copy. A larger output passes, and its surplus stays as it was.
    if (copy < 0 || room < copy)
      return Unsupported;
    if (copy > 0)
      std::memcpy(output->buffer(), input->buffer(), copy);
    return Success;
  }
  if (srcLayout == DataFormat::UNKNOWN || dstLayout == DataFormat::UNKNOWN) {
    UlmoPrint("unknown data format!\nsrc: %s, dst: %s\n", layoutName(srcLayout),
              layoutName(dstLayout));
    return InvalidValue;
  }
  // Each tensor is split by its own layout, so equal triples mean matching shapes despite
  // different axis orders. Only the product of the spatial axes is compared.
  const auto [batch, area, channel] = splitDimensions(input, srcLayout);
  if (splitDimensions(output, dstLayout) !=
          std::make_tuple(batch, area, channel) ||
      batch < 0 || area < 0 || channel < 0) {
    return Unsupported;
  }
  const ErrorCode code = convertLayout(
      input->buffer(), output->buffer(), srcLayout, dstLayout, batch, area,
      channel, bytes, core, threadIndex, threadCount);
  if (code != Success) {
    UlmoPrint("Error in CPUTensorConver\n");
    return code;
  }
  return Success;
}

}  // namespace Ulmo
