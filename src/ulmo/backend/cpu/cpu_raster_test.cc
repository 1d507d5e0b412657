/*
 * Runs CPURaster on small tensors and compares the output with a plain region interpreter,
 * testkit::ApplyRegion, which works on row-major logical content. The helpers build real tensors,
 * a virtual input whose description carries the regions, and the conversion between logical
 * content and four-channel packs. A test fills the origins, attaches regions to the virtual input,
 * calls onResize, looks at the plan it made, then calls onExecute and reads the output. Regions
 * hold raw pointers to their origins, so the origins must stay alive until execution is over. The
 * tests that expect a refusal stop after onResize, and the last test asks the registered creator
 * for executions instead.
 */
#include "ulmo/backend/cpu/cpu_raster.h"

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/testing/region_oracle.h"

namespace Ulmo {
namespace {

using TensorPtr = std::unique_ptr<Tensor>;

// Owns one CPU runtime and one backend made from it, with the given thread count. Each test builds
// its own, so a thread count never carries over from one test to another.
struct RasterBackend {
  explicit RasterBackend(int threads) {
    // Registration comes first because the factory call below, and the creator lookup in the last
    // test, depend on what it has registered.
    registerEngineOnce();
    BackendInfo info;
    info.numThread = threads;
    runtime.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  }
  // Declared before the backend because members are destroyed in reverse order: the backend goes
  // first, while the runtime that made it still exists.
  std::unique_ptr<CPURuntime> runtime;
  std::unique_ptr<CPUBackend> backend;
};

// Multiplies the extents in 64 bits. Channels are counted as they are, without rounding up to
// whole packs, and a tensor with no dimensions counts as 1.
int64_t RsCount(const Tensor* t) {
  int64_t n = 1;
  for (int i = 0; i < t->dimensions(); ++i)
    n *= t->length(i);
  return n;
}

// Logical content (row-major over the extents; NC4HW4 read as NCHW) of a
// float tensor, through the pack/unpack reference.
std::vector<float> RsRead(const Tensor* t) {
  std::vector<float> out(RsCount(t));
  const float* p = t->host<float>();
  // A tensor of fewer than 2 dimensions is never packed.
  if (TensorUtils::describe(t)->layout != DataFormat::NC4HW4 ||
      t->dimensions() < 2) {
    std::memcpy(out.data(), p, out.size() * sizeof(float));
    return out;
  }
  // area is the number of positions in one channel, found by division, so batch and channel count
  // must not be zero. In memory the pack index is outermost, then the batch, then the position,
  // then the lane. With b = 2, c = 3 and area = 4, the element n = 1, k = 2, a = 3 is logical
  // index (1 * 3 + 2) * 4 + 3 = 23 and is read from (0 * 2 + 1) * 16 + 12 + 2 = 30.
  const int b = t->length(0), c = t->length(1);
  const int64_t area = static_cast<int64_t>(out.size()) / (int64_t{b} * c);
  for (int n = 0; n < b; ++n)
    for (int k = 0; k < c; ++k)
      for (int64_t a = 0; a < area; ++a)
        out[(int64_t{n} * c + k) * area + a] =
            p[(int64_t{k / 4} * b + n) * area * 4 + a * 4 + k % 4];
  return out;
}

// The inverse of RsRead, using the same index formula with the two sides swapped. The logical
// vector must hold exactly RsCount(t) values, since area is derived from its size.
void RsWrite(Tensor* t, const std::vector<float>& logical) {
  float* p = t->host<float>();
  if (TensorUtils::describe(t)->layout != DataFormat::NC4HW4 ||
      t->dimensions() < 2) {
    std::memcpy(p, logical.data(), logical.size() * sizeof(float));
    return;
  }
  // The loops below write only the lanes of real channels. With 5 channels the second pack uses
  // one lane of four, so the other three would keep whatever the memory held without this.
  std::memset(p, 0, t->size());
  const int b = t->length(0), c = t->length(1);
  const int64_t area = static_cast<int64_t>(logical.size()) / (int64_t{b} * c);
  for (int n = 0; n < b; ++n)
    for (int k = 0; k < c; ++k)
      for (int64_t a = 0; a < area; ++a)
        p[(int64_t{k / 4} * b + n) * area * 4 + a * 4 + k % 4] =
            logical[(int64_t{n} * c + k) * area + a];
}

// Creates a tensor with host memory that tests write to directly. The content is not set here, so
// callers fill it before reading. The caller owns the result.
TensorPtr RsTensor(const std::vector<int>& shape,
                   DataFormat layout,
                   ElementType type = kFloat32) {
  const int dimType = layout == DataFormat::NHWC     ? Tensor::TENSORFLOW
                      : layout == DataFormat::NC4HW4 ? Tensor::CAFFE_C4
                                                     : Tensor::CAFFE;
  TensorPtr t(Tensor::create(shape, type, nullptr, dimType));
  return t;
}

// The virtual input: the output's shape, no memory of its own.
TensorPtr RsVirtual(const std::vector<int>& shape,
                    DataFormat layout,
                    ElementType type = kFloat32) {
  const int dimType = layout == DataFormat::NHWC     ? Tensor::TENSORFLOW
                      : layout == DataFormat::NC4HW4 ? Tensor::CAFFE_C4
                                                     : Tensor::CAFFE;
  TensorPtr t(Tensor::create(shape, type, dimType));
  TensorUtils::describe(t.get())->memoryType =
      TensorDescription::MEMORY_VIRTUAL;
  return t;
}

// Builds a region from offsets, strides and sizes counted in elements, not bytes. The element at
// (z, y, x) lies at offset + z * stride[0] + y * stride[1] + x * stride[2] on either side. For
// packed tensors these are indices into the logical content, not into the packs. The three vectors
// must have at least three entries each.
RasterRegion RsRegion(Tensor* origin,
                      int srcOffset,
                      std::vector<int> src,
                      int dstOffset,
                      std::vector<int> dst,
                      std::vector<int> size) {
  RasterRegion r;
  r.origin = origin;
  r.src.offset = srcOffset;
  r.dst.offset = dstOffset;
  for (int k = 0; k < 3; ++k) {
    r.src.stride[k] = src[k];
    r.dst.stride[k] = dst[k];
    r.size[k] = size[k];
  }
  return r;
}

// Takes offsets, strides and sizes from the origin's own shape, so the whole tensor is copied to
// the same logical places.
RasterRegion RsFull(Tensor* origin) {
  RasterRegion r;
  TensorUtils::setupFullRegion(r, origin);
  return r;
}

// One raster problem: origins with content, the virtual input's regions,
// and the output.
struct RasterCase {
  const char* name;
  std::vector<std::pair<std::vector<int>, DataFormat>> origins;
  std::vector<int> output;
  DataFormat outputLayout;
  // Regions over the origins (by index) once they exist.
  std::function<std::vector<RasterRegion>(const std::vector<Tensor*>&)> regions;
  // Expected plan.
  bool packed;
  // 0 where the plan has no single converter call; the cases below expect 1 for an NCHW origin and
  // 2 for an NHWC origin going to packs.
  int mode;
  size_t sourceCopies;
  bool outputCopy;
  // True when the regions leave at least one output element unwritten. It also picks the starting
  // value of the expected content.
  bool fill;
};

// Each case runs with 1 to 8 threads, checks the planned path as well as the values, and compares
// the result with that of one thread. Checking the plan matters because a case that silently took
// another path could still give the right values.
TEST(CpuRasterTest, EveryPathMatchesTheRegionInterpreterAtAnyThreadCount) {
  using F = DataFormat;
  const RasterCase kCases[] = {
      {"plain copy",
       {{{2, 3, 4, 5}, F::NCHW}},
       {2, 3, 4, 5},
       F::NCHW,
       [](auto o) { return std::vector<RasterRegion>{RsFull(o[0])}; },
       false,
       0,
       0,
       false,
       false},
      {"block transpose",
       {{{1, 8, 4, 4}, F::NCHW}},
       {1, 4, 4, 8},
       F::NCHW,
       [](auto o) {
         // y is the position in the plane and x the channel: dst[y * 8 + x] = src[y + x * 16]. For
         // y = 3 and x = 2, element 35 goes to 26. The outer size is 1, so its strides have no
         // effect.
         return std::vector<RasterRegion>{
             RsRegion(o[0], 0, {0, 1, 16}, 0, {128, 8, 1}, {1, 16, 8})};
       },
       false,
       0,
       0,
       false,
       false},
      {"strided transpose",
       {{{1, 3, 4, 5}, F::NCHW}},
       {1, 4, 5, 3},
       F::NCHW,
       [](auto o) {
         // The same kind of transposition with only 3 channels, so the rows are shorter than a
         // block of four: dst[y * 3 + x] = src[y + x * 20].
         return std::vector<RasterRegion>{
             RsRegion(o[0], 0, {0, 1, 20}, 0, {60, 3, 1}, {1, 20, 3})};
       },
       false,
       0,
       0,
       false,
       false},
      {"packs to packs, batch 1",
       {{{1, 8, 3, 3}, F::NC4HW4}},
       {1, 8, 3, 3},
       F::NC4HW4,
       [](auto o) { return std::vector<RasterRegion>{RsFull(o[0])}; },
       true,
       0,
       0,
       false,
       false},
      {"packs to packs, channel slices",
       {{{2, 8, 3, 3}, F::NC4HW4}},
       {2, 8, 3, 3},
       F::NC4HW4,
       [](auto o) {
         // Strides are logical: 9 positions make a channel and 8 * 9 = 72 elements a batch. The
         // last element is 72 + 7 * 9 + 8 = 143, the end of the 144 elements.
         return std::vector<RasterRegion>{
             RsRegion(o[0], 0, {72, 9, 1}, 0, {72, 9, 1}, {2, 8, 9})};
       },
       true,
       0,
       0,
       false,
       false},
      {"packs, no regions: fill only",
       {},
       {1, 4, 2, 2},
       F::NC4HW4,
       [](auto) { return std::vector<RasterRegion>{}; },
       true,
       0,
       0,
       false,
       true},
      {"packed origin read in place",
       {{{1, 8, 2, 3}, F::NC4HW4}},
       {1, 8, 2, 3},
       F::NCHW,
       [](auto o) {
         // Each region covers one whole pack of 4 channels with 6 positions. The second starts at
         // channel 4, logical index 4 * 6 = 24.
         return std::vector<RasterRegion>{
             RsRegion(o[0], 0, {0, 6, 1}, 0, {0, 6, 1}, {1, 4, 6}),
             RsRegion(o[0], 24, {0, 6, 1}, 24, {0, 6, 1}, {1, 4, 6})};
       },
       false,
       0,
       0,
       false,
       false},
      {"packed origin copied first",
       {{{2, 3, 2, 2}, F::NC4HW4}},
       {2, 3, 2, 2},
       F::NCHW,
       [](auto o) {
         // One run from element 2 to 23 starts inside a channel and crosses channels and the batch
         // boundary, so it doesn't follow the packs and the origin is unpacked first. Elements 0
         // and 1 are left to the fill.
         return std::vector<RasterRegion>{
             RsRegion(o[0], 2, {0, 0, 1}, 2, {0, 0, 1}, {1, 1, 22})};
       },
       false,
       0,
       1,
       false,
       true},
      {"one conversion, mode 1",
       {{{1, 5, 3, 3}, F::NCHW}},
       {1, 5, 3, 3},
       F::NC4HW4,
       [](auto o) { return std::vector<RasterRegion>{RsFull(o[0])}; },
       false,
       1,
       0,
       false,
       false},
      {"one conversion, mode 2",
       {{{1, 3, 3, 5}, F::NHWC}},
       {1, 5, 3, 3},
       F::NC4HW4,
       [](auto o) {
         // Channels are adjacent in the NHWC origin, so a step along x, the position, is 5
         // elements and a step along y, the channel, is 1: dst[y * 9 + x] = src[y + x * 5].
         return std::vector<RasterRegion>{
             RsRegion(o[0], 0, {0, 1, 5}, 0, {45, 9, 1}, {1, 5, 9})};
       },
       false,
       2,
       0,
       false,
       false},
      {"packed output through a copy",
       {{{1, 6, 2, 2}, F::NCHW}},
       {1, 6, 2, 2},
       F::NC4HW4,
       [](auto o) {
         // The run skips the first 4 elements, which are channel 0, and writes 4 to 23. It is a
         // flat run in logical order, so it goes to an unpacked copy of the output that is packed
         // afterwards.
         return std::vector<RasterRegion>{
             RsRegion(o[0], 4, {0, 0, 1}, 4, {0, 0, 1}, {1, 1, 20})};
       },
       false,
       0,
       0,
       true,
       true},
      // One layout-changing region, but a 1-D "packed" tensor holds no
      // packs: no conversion call, which would read four times its size.
      {"1-D packed origin",
       {{{64}, F::NC4HW4}},
       {64},
       F::NCHW,
       [](auto o) { return std::vector<RasterRegion>{RsFull(o[0])}; },
       false,
       0,
       1,
       false,
       false},
      {"partial cover fills",
       {{{4, 4}, F::NCHW}, {{2, 2}, F::NCHW}},
       {4, 4},
       F::NCHW,
       [](auto o) {
         // The first region writes rows 0 and 1. The second starts at 10, row 2 column 2, and
         // writes 10, 11, 14 and 15. Elements 8, 9, 12 and 13 remain for the fill.
         return std::vector<RasterRegion>{
             RsRegion(o[0], 0, {0, 4, 1}, 0, {0, 4, 1}, {1, 2, 4}),
             RsRegion(o[1], 0, {0, 2, 1}, 10, {0, 4, 1}, {1, 2, 2})};
       },
       false,
       0,
       0,
       false,
       true},
  };
  std::mt19937 rng(5);
  for (const RasterCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Drawn once per case, outside the thread loop, so that results for different thread counts
    // come from the same input. The values are multiples of 0.25 below 25000, which a float holds
    // exactly.
    std::vector<std::vector<float>> contents;
    for (const auto& o : c.origins) {
      int64_t n = 1;
      for (int e : o.first)
        n *= e;
      std::vector<float> v(n);
      for (float& x : v)
        x = static_cast<float>(rng() % 100000) * 0.25f;
      contents.push_back(v);
    }
    std::vector<float> first_result;
    for (int threads = 1; threads <= 8; ++threads) {
      SCOPED_TRACE(threads);
      RasterBackend rb(threads);
      std::vector<TensorPtr> origins;
      std::vector<Tensor*> raw;
      for (size_t i = 0; i < c.origins.size(); ++i) {
        origins.push_back(RsTensor(c.origins[i].first, c.origins[i].second));
        RsWrite(origins.back().get(), contents[i]);
        raw.push_back(origins.back().get());
      }
      TensorPtr out = RsTensor(c.output, c.outputLayout);
      // Bytes of 0x7f form a huge float that none of the contents contain, so an element that is
      // neither copied nor filled shows up in the comparison.
      std::memset(out->host<uint8_t>(), 0x7f, out->size());
      TensorPtr in = RsVirtual(c.output, c.outputLayout);
      TensorDescription* des = TensorUtils::describe(in.get());
      des->memoryType = TensorDescription::MEMORY_VIRTUAL;
      // The origins are created anew for each thread count, so the regions are rebuilt to point at
      // the current ones.
      des->regions = c.regions(raw);

      // The interpreter over logical content, fill first when not covered.
      std::vector<float> expected(RsCount(out.get()), c.fill ? 0.0f : -1.0f);
      for (const RasterRegion& r : des->regions) {
        // Finds the content that belongs to the region's origin by comparing pointers. The loop
        // has no bound of its own and ends because each case takes its origins from raw.
        size_t index = 0;
        while (raw[index] != r.origin)
          ++index;
        ASSERT_TRUE(testkit::ApplyRegion(r, contents[index], expected));
      }

      CPURaster raster(rb.backend.get());
      ASSERT_EQ(Success, raster.onResize({in.get()}, {out.get()}));
      const CPURaster::Plan plan = raster.plan();
      EXPECT_EQ(c.packed, plan.packed);
      EXPECT_EQ(c.mode, plan.conversionMode);
      EXPECT_EQ(c.sourceCopies, plan.sourceCopies);
      EXPECT_EQ(c.outputCopy, plan.outputCopy);
      EXPECT_EQ(c.fill, plan.fill);
      ASSERT_EQ(Success, raster.onExecute({in.get()}, {out.get()}));
      const std::vector<float> got = RsRead(out.get());
      ASSERT_EQ(expected.size(), got.size());
      EXPECT_EQ(0, std::memcmp(expected.data(), got.data(),
                               got.size() * sizeof(float)));
      if (threads == 1)
        first_result = got;
      EXPECT_EQ(first_result, got);
    }
  }
}

TEST(CpuRasterTest, SplitsOneLargeRegionOverTheThreads) {
  // size is the region as given; parts is how the plan should cut it. 99 elements on 4 threads
  // stay whole, while 100 become four runs of 25. With 3 threads an outer size of 4 gives 2 per
  // part, 4 / 3 rounded up, so there are only two parts. One thread never needs a split.
  struct Case {
    int threads;
    std::vector<int> size;
    std::vector<std::vector<int>> parts;  // sizes of the copy entries
  };
  const Case kCases[] = {
      {4, {1, 1, 99}, {{1, 1, 99}}},
      {4, {1, 1, 100}, {{1, 1, 25}, {1, 1, 25}, {1, 1, 25}, {1, 1, 25}}},
      {3, {4, 1, 30}, {{2, 1, 30}, {2, 1, 30}}},
      {1, {1, 1, 400}, {{1, 1, 400}}},
  };
  for (const Case& c : kCases) {
    RasterBackend rb(c.threads);
    const int n = c.size[0] * c.size[1] * c.size[2];
    TensorPtr origin = RsTensor({n}, DataFormat::NCHW);
    TensorPtr out = RsTensor({n}, DataFormat::NCHW);
    TensorPtr in = RsVirtual({n}, DataFormat::NCHW);
    for (int i = 0; i < n; ++i)
      origin->host<float>()[i] = static_cast<float>(i);
    TensorDescription* des = TensorUtils::describe(in.get());
    des->memoryType = TensorDescription::MEMORY_VIRTUAL;
    // The strides describe contiguous row-major data on both sides, so {4, 1, 30} gets 30, 30, 1.
    // The copy is then an identity whichever way it is cut, and a part with a wrong offset would
    // change the output.
    des->regions = {RsRegion(origin.get(), 0,
                             {c.size[1] * c.size[2], c.size[2], 1}, 0,
                             {c.size[1] * c.size[2], c.size[2], 1}, c.size)};
    CPURaster raster(rb.backend.get());
    ASSERT_EQ(Success, raster.onResize({in.get()}, {out.get()}));
    const auto plan = raster.plan();
    ASSERT_EQ(c.parts.size(), plan.copies.size());
    for (size_t i = 0; i < c.parts.size(); ++i) {
      EXPECT_EQ(c.parts[i], (std::vector<int>{plan.copies[i].size[0],
                                              plan.copies[i].size[1],
                                              plan.copies[i].size[2]}));
    }
    ASSERT_EQ(Success, raster.onExecute({in.get()}, {out.get()}));
    EXPECT_EQ(0, std::memcmp(origin->host<float>(), out->host<float>(),
                             n * sizeof(float)));
  }
}

TEST(CpuRasterTest, FillsWithTheTruncatedZeroPoint) {
  RasterBackend rb(2);
  TensorPtr origin = RsTensor({4}, DataFormat::NCHW, kInt8);
  TensorPtr out = RsTensor({8}, DataFormat::NCHW, kInt8);
  TensorPtr in = RsVirtual({8}, DataFormat::NCHW, kInt8);
  for (int i = 0; i < 4; ++i)
    origin->host<int8_t>()[i] = static_cast<int8_t>(10 + i);
  auto quant = std::make_shared<QuantAttribute>();
  quant->zero = 3.7f;
  // The attribute goes on the output and must be there before onResize, which already puts the
  // fill value in the plan.
  TensorUtils::describe(out.get())->quantAttr = quant;
  TensorDescription* des = TensorUtils::describe(in.get());
  des->memoryType = TensorDescription::MEMORY_VIRTUAL;
  des->regions = {
      RsRegion(origin.get(), 0, {0, 0, 1}, 2, {0, 0, 1}, {1, 1, 4})};
  CPURaster raster(rb.backend.get());
  ASSERT_EQ(Success, raster.onResize({in.get()}, {out.get()}));
  EXPECT_EQ(3, raster.plan().fillValue);
  ASSERT_EQ(Success, raster.onExecute({in.get()}, {out.get()}));
  const std::vector<int8_t> expected = {3, 3, 10, 11, 12, 13, 3, 3};
  EXPECT_EQ(expected,
            std::vector<int8_t>(out->host<int8_t>(), out->host<int8_t>() + 8));
}

// 16-bit data goes through element copies (no 32-bit block transposition);
// 8-byte elements keep all their bytes through the strided copy.
TEST(CpuRasterTest, NarrowAndWideElementsCopyWhole) {
  RasterBackend rb(1);
  for (ElementType type : {ElementType(ElementType::kInt, 16),
                           ElementType(ElementType::kInt, 64)}) {
    SCOPED_TRACE(type.bits);
    const int w = type.bytes();
    TensorPtr origin = RsTensor({8, 6}, DataFormat::NCHW, type);
    TensorPtr out = RsTensor({6, 8}, DataFormat::NCHW, type);
    TensorPtr in = RsVirtual({6, 8}, DataFormat::NCHW, type);
    // Neighbouring bytes differ by 7 modulo 256, so the bytes within one element are all different
    // and a copy that drops or repeats part of an element is noticed.
    std::vector<uint8_t> bytes(48 * w);
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    std::memcpy(origin->host<uint8_t>(), bytes.data(), bytes.size());
    TensorDescription* des = TensorUtils::describe(in.get());
    des->memoryType = TensorDescription::MEMORY_VIRTUAL;
    // Transposes 8 x 6 into 6 x 8: dst[y * 8 + x] = src[y + x * 6]. The strides count elements of
    // either width, so the same region serves both types.
    des->regions = {
        RsRegion(origin.get(), 0, {0, 1, 6}, 0, {48, 8, 1}, {1, 6, 8})};
    CPURaster raster(rb.backend.get());
    ASSERT_EQ(Success, raster.onResize({in.get()}, {out.get()}));
    ASSERT_EQ(Success, raster.onExecute({in.get()}, {out.get()}));
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 8; ++x) {
        EXPECT_EQ(0, std::memcmp(out->host<uint8_t>() + (y * 8 + x) * w,
                                 bytes.data() + (x * 6 + y) * w, w));
      }
    }
  }
}

TEST(CpuRasterTest, RefusesRegionsOutsideAndMixedWidths) {
  RasterBackend rb(1);
  TensorPtr origin = RsTensor({4, 4}, DataFormat::NCHW);
  TensorPtr narrow =
      RsTensor({4, 4}, DataFormat::NCHW, ElementType(ElementType::kInt, 16));
  TensorPtr handles =
      RsTensor({4}, DataFormat::NCHW, ElementType(ElementType::kHandle, 64));
  // Both tensors hold 16 elements, so valid indices are 0 to 15. The first case reads 1 + 3 * 4 +
  // 3 = 16, the second reaches 3 - 4 = -1 in its first row, and the third writes up to 3 * 5 + 3 =
  // 18. The negative sizes multiply to 4, so looking at the element count alone would not reveal
  // them. The last case fits in shape but has 16-bit elements against a 32-bit output.
  struct Case {
    const char* name;
    RasterRegion region;
  };
  const Case kCases[] = {
      {"source past the end",
       RsRegion(origin.get(), 1, {0, 4, 1}, 0, {0, 4, 1}, {1, 4, 4})},
      {"source before the start",
       RsRegion(origin.get(), 3, {0, 4, -1}, 0, {0, 4, 1}, {1, 4, 5})},
      {"destination past the end",
       RsRegion(origin.get(), 0, {0, 4, 1}, 0, {0, 5, 1}, {1, 4, 4})},
      {"negative destination",
       RsRegion(origin.get(), 0, {0, 0, 1}, -1, {0, 0, 1}, {1, 1, 2})},
      {"negative size",
       RsRegion(origin.get(), 0, {0, 4, 1}, 0, {0, 4, 1}, {1, -1, -4})},
      {"narrower source", RsFull(narrow.get())},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TensorPtr out = RsTensor({4, 4}, DataFormat::NCHW);
    TensorPtr in = RsVirtual({4, 4}, DataFormat::NCHW);
    TensorDescription* des = TensorUtils::describe(in.get());
    des->memoryType = TensorDescription::MEMORY_VIRTUAL;
    des->regions = {c.region};
    CPURaster raster(rb.backend.get());
    EXPECT_EQ(InputDataError, raster.onResize({in.get()}, {out.get()}));
  }
  // Handle tensors are never byte-copied.
  TensorPtr out =
      RsTensor({4}, DataFormat::NCHW, ElementType(ElementType::kHandle, 64));
  TensorPtr in =
      RsVirtual({4}, DataFormat::NCHW, ElementType(ElementType::kHandle, 64));
  TensorUtils::describe(in.get())->memoryType =
      TensorDescription::MEMORY_VIRTUAL;
  // Origin, input and output all have the same type, width and shape here, so the refusal can only
  // come from the handle type.
  TensorUtils::describe(in.get())->regions = {RsFull(handles.get())};
  CPURaster raster(rb.backend.get());
  EXPECT_EQ(InputDataError, raster.onResize({in.get()}, {out.get()}));
}

// Random regions against random tensors: refused, or the interpreter's
// result.
// Regions that leave gaps in the output: the gaps hold the fill whatever
// the output held before, in one pass over rows in destination order or,
// when regions overlap, by filling first (the later region's values win
// on one thread).
TEST(CpuRasterTest, GapsHoldTheFillAtAnyThreadCount) {
  // outCount is the size of the flat output, and sweep tells whether the plan should fill and copy
  // in one pass.
  struct GapCase {
    const char* name;
    int outCount;
    bool sweep;
    std::vector<std::array<int, 11>> regions;  // src off, 3 strides, dst
                                               // off, 3 strides, 3 sizes
  };
  // In the first case each plane is 5 x 10 with data from row 1, column 1, hence offset 11 and
  // plane step 50. The second lists 30 to 37 before 3 to 10 and 13 to 20, so the rows must be put
  // in order for a sweep. The third writes 5 to 20 and then 13 to 28, sharing 13 to 20. The fourth
  // writes ten single elements, 2, 5 and so on up to 29.
  const GapCase kCases[] = {
      {"a 1-wide ring around 2 planes of 3x8",
       100,
       true,
       {{0, 24, 8, 1, 11, 50, 10, 1, 2, 3, 8}}},
      {"two regions in reverse order, gaps before, between and after",
       40,
       true,
       {{0, 0, 8, 1, 30, 0, 0, 1, 1, 1, 8},
        {8, 0, 8, 1, 3, 0, 10, 1, 1, 2, 8}}},
      {"overlapping regions: the later one wins",
       40,
       false,
       {{0, 0, 0, 1, 5, 0, 0, 1, 1, 1, 16},
        {20, 0, 0, 1, 13, 0, 0, 1, 1, 1, 16}}},
      {"rows of single elements: the plain fill",
       40,
       false,
       {{0, 0, 1, 1, 2, 0, 3, 1, 1, 10, 1}}},
  };
  for (int threads : {1, 3}) {
    RasterBackend rb(threads);
    for (const GapCase& k : kCases) {
      SCOPED_TRACE(testing::Message() << k.name << ", threads " << threads);
      // With more threads the copies run in parallel: overlapping writes
      // have no order there.
      if (!k.sweep && k.regions.size() > 1 && threads > 1)
        continue;
      TensorPtr origin = RsTensor({64}, DataFormat::NCHW);
      std::vector<float> src(64);
      // Starting at 1 keeps 0 out of the source, so a copied element can't be mistaken for a
      // filled one.
      for (int i = 0; i < 64; ++i)
        src[i] = static_cast<float>(i + 1);
      std::memcpy(origin->host<float>(), src.data(), sizeof(float) * 64);
      TensorPtr out = RsTensor({k.outCount}, DataFormat::NCHW);
      TensorPtr in = RsVirtual({k.outCount}, DataFormat::NCHW);
      std::vector<RasterRegion> regions;
      std::vector<float> expected(k.outCount, 0.0f);
      for (const auto& v : k.regions) {
        regions.push_back(RsRegion(origin.get(), v[0], {v[1], v[2], v[3]}, v[4],
                                   {v[5], v[6], v[7]}, {v[8], v[9], v[10]}));
        // The interpreter applies the regions in list order, which is what makes the later one win
        // in the expected content.
        ASSERT_TRUE(testkit::ApplyRegion(regions.back(), src, expected));
      }
      TensorDescription* des = TensorUtils::describe(in.get());
      des->memoryType = TensorDescription::MEMORY_VIRTUAL;
      des->regions = regions;
      CPURaster raster(rb.backend.get());
      ASSERT_EQ(Success, raster.onResize({in.get()}, {out.get()}));
      EXPECT_EQ(k.sweep, raster.plan().sweep);
      // Overwrites the output after planning, so a gap that execution leaves alone reads 7 instead
      // of the fill value 0.
      std::fill_n(out->host<float>(), k.outCount, 7.0f);
      ASSERT_EQ(Success, raster.onExecute({in.get()}, {out.get()}));
      EXPECT_EQ(expected, std::vector<float>(out->host<float>(),
                                             out->host<float>() + k.outCount));
    }
  }
}

// The interpreter decides whether a region is in bounds, and onResize must agree both ways: refuse
// what it rejects and accept what it accepts. The seed is fixed.
TEST(CpuRasterTest, RandomRegionsAreRefusedOrExact) {
  RasterBackend rb(1);
  std::mt19937 rng(1234);
  int accepted = 0, refused = 0;
  for (int iter = 0; iter < 400; ++iter) {
    const int sn = 1 + rng() % 40, dn = 1 + rng() % 40;
    TensorPtr origin = RsTensor({sn}, DataFormat::NCHW);
    TensorPtr out = RsTensor({dn}, DataFormat::NCHW);
    TensorPtr in = RsVirtual({dn}, DataFormat::NCHW);
    std::vector<float> src(sn);
    for (int i = 0; i < sn; ++i)
      src[i] = static_cast<float>(i + 1);
    std::memcpy(origin->host<float>(), src.data(), sn * sizeof(float));
    // Both ends are included: pick(-3, 12) draws from 16 values.
    auto pick = [&](int lo, int hi) {
      return lo + static_cast<int>(rng() % (hi - lo + 1));
    };
    // The ranges include negative offsets, zero and negative strides, and sizes of 0 that leave
    // nothing to copy.
    RasterRegion r = RsRegion(
        origin.get(), pick(-3, 12), {pick(-6, 8), pick(-4, 6), pick(-2, 3)},
        pick(-3, 12), {pick(-6, 8), pick(-4, 6), pick(-2, 3)},
        {pick(0, 4), pick(0, 5), pick(0, 6)});
    TensorDescription* des = TensorUtils::describe(in.get());
    des->memoryType = TensorDescription::MEMORY_VIRTUAL;
    des->regions = {r};
    std::vector<float> expected(dn, 0.0f);
    // One call does two jobs: it tells whether the region stays inside both tensors and, if so,
    // writes the wanted content.
    const bool inside = testkit::ApplyRegion(r, src, expected);
    CPURaster raster(rb.backend.get());
    const ErrorCode code = raster.onResize({in.get()}, {out.get()});
    if (!inside) {
      EXPECT_EQ(InputDataError, code) << iter;
      ++refused;
      continue;
    }
    ASSERT_EQ(Success, code) << iter;
    std::memset(out->host<float>(), 0, dn * sizeof(float));
    ASSERT_EQ(Success, raster.onExecute({in.get()}, {out.get()}));
    // A region writing one element twice has an order the copy paths need
    // not share: compare only regions that write each element once.
    bool unique = true;
    // Counts the writes to each output element. With strides 2 and 1 and sizes 2 and 3, the rows
    // write 0, 1, 2 and 2, 3, 4, so element 2 is hit twice and the comparison is skipped. The
    // indices are in range because the region was accepted as inside.
    std::vector<int> hits(dn, 0);
    for (int z = 0; z < r.size[0]; ++z)
      for (int y = 0; y < r.size[1]; ++y)
        for (int x = 0; x < r.size[2]; ++x)
          ++hits[r.dst.offset + z * r.dst.stride[0] + y * r.dst.stride[1] +
                 x * r.dst.stride[2]];
    for (int h : hits)
      unique = unique && h <= 1;
    if (unique) {
      EXPECT_EQ(expected,
                std::vector<float>(out->host<float>(), out->host<float>() + dn))
          << iter;
    }
    ++accepted;
  }
  // Keeps the test meaningful: if the ranges above were changed so that nearly all regions fell on
  // one side, the other side would hardly be tested. Accepted regions count even when their values
  // were not compared.
  EXPECT_GT(accepted, 50);
  EXPECT_GT(refused, 50);
}

TEST(CpuRasterTest, CreatorServesRasterNotALoopWithoutItsTable) {
  RasterBackend rb(1);
  const CPUBackend::Creator* creator =
      CPUBackend::getCreator(static_cast<int32_t>(OpType::Raster));
  ASSERT_NE(nullptr, creator);
  // Both types return the same creator object, so it has to look at the op to know what to build.
  EXPECT_EQ(creator,
            CPUBackend::getCreator(static_cast<int32_t>(OpType::While)));
  flatbuffers::FlatBufferBuilder builder;
  OpBuilder op(builder);
  // Only the type is set, which leaves the loop's table absent. The op lives in the builder's
  // buffer, so the builder must outlive its use.
  op.add_type(OpType::While);
  builder.Finish(op.Finish());
  const Op* loop = flatbuffers::GetRoot<Op>(builder.GetBufferPointer());
  EXPECT_EQ(nullptr, creator->onCreate({}, {}, loop, rb.backend.get()));
  // Without an op the creator builds a plain raster, and the caller owns it.
  std::unique_ptr<Execution> raster(
      creator->onCreate({}, {}, nullptr, rb.backend.get()));
  EXPECT_NE(nullptr, raster);
}

}  // namespace
}  // namespace Ulmo
