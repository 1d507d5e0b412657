#include "ulmo/core/tensor_utils.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/testing/region_oracle.h"

namespace Ulmo {
namespace {

using testkit::ApplyRegion;

std::unique_ptr<Tensor> MakeUtilTensor(const std::vector<int>& shape,
                                       int dimType) {
  return std::unique_ptr<Tensor>(Tensor::create(shape, kFloat32, dimType));
}

RasterRegion Region(int src_offset,
                    std::vector<int> src_stride,
                    int dst_offset,
                    std::vector<int> dst_stride,
                    std::vector<int> size) {
  RasterRegion r;
  r.src.offset = src_offset;
  r.dst.offset = dst_offset;
  for (int i = 0; i < 3; ++i) {
    r.src.stride[i] = src_stride[i];
    r.dst.stride[i] = dst_stride[i];
    r.size[i] = size[i];
  }
  return r;
}

std::vector<int> Sizes(const RasterRegion& r) {
  return {r.size[0], r.size[1], r.size[2]};
}
std::vector<int> SrcStrides(const RasterRegion& r) {
  return {r.src.stride[0], r.src.stride[1], r.src.stride[2]};
}
std::vector<int> DstStrides(const RasterRegion& r) {
  return {r.dst.stride[0], r.dst.stride[1], r.dst.stride[2]};
}

std::vector<float> Iota(size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 1.0f);
  return v;
}

// Applies the regions of `view` to the content of its origins.
std::vector<float> Materialise(const Tensor* view,
                               const std::vector<float>& origin_content) {
  int64_t count = 1;
  for (int i = 0; i < view->dimensions(); ++i)
    count *= view->length(i);
  std::vector<float> out(count, 0.0f);
  for (const RasterRegion& r : TensorUtils::describe(view)->regions)
    EXPECT_TRUE(ApplyRegion(r, origin_content, out));
  return out;
}

TEST(UlmoTensorUtilsTest, LayoutsAndShapes) {
  auto packed = MakeUtilTensor({1, 3, 2, 2}, Tensor::CAFFE_C4);
  EXPECT_EQ(16, packed->stride(0));
  EXPECT_EQ(4, packed->stride(1));
  EXPECT_EQ(2, packed->stride(2));
  EXPECT_EQ(1, packed->stride(3));

  auto nchw = MakeUtilTensor({1, 3, 4, 5}, Tensor::CAFFE);
  nchw->setElementType(kInt8);
  auto nhwc = MakeUtilTensor({0, 0, 0, 0}, Tensor::TENSORFLOW);
  TensorUtils::copyShapeToLayout(nchw.get(), nhwc.get(), DataFormat::NHWC);
  EXPECT_EQ((std::vector<int>{1, 4, 5, 3}), nhwc->shape());
  EXPECT_EQ(60, nhwc->stride(0));
  EXPECT_EQ(15, nhwc->stride(1));
  EXPECT_EQ(3, nhwc->stride(2));
  EXPECT_EQ(1, nhwc->stride(3));
  EXPECT_EQ(kInt8, nhwc->getType());
  auto back = MakeUtilTensor({0, 0, 0, 0}, Tensor::CAFFE);
  TensorUtils::copyShapeToLayout(nhwc.get(), back.get(), DataFormat::NC4HW4);
  EXPECT_EQ((std::vector<int>{1, 3, 4, 5}), back->shape());
  EXPECT_EQ(80, back->stride(0));

  Tensor shaped(2, Tensor::CAFFE);
  TensorUtils::setShape(&shaped, {2, 3, 5});
  EXPECT_EQ(3, shaped.dimensions());
  EXPECT_EQ(15, shaped.stride(0));
  TensorUtils::padDimsToFour(&shaped);
  EXPECT_EQ(1, shaped.length(3));
  EXPECT_EQ(3, shaped.dimensions());

  EXPECT_EQ((std::vector<float>{0, 0, -127, 127}),
            TensorUtils::getQuantInfo(nchw.get()));
  TensorUtils::describe(nchw.get())->quantAttr =
      std::make_shared<QuantAttribute>(QuantAttribute{0.5f, 3, -10, 20, 6});
  EXPECT_EQ((std::vector<float>{0.5f, 3, -10, 20}),
            TensorUtils::getQuantInfo(nchw.get()));

  // Packed planes are [channel block][batch]: block 1 of batch 0 follows
  // both batches of block 0.
  EXPECT_EQ(0, nc4hw4PlaneOffset(0, 0, 2, 10));
  EXPECT_EQ(40, nc4hw4PlaneOffset(0, 1, 2, 10));
  EXPECT_EQ(80, nc4hw4PlaneOffset(1, 0, 2, 10));

  // A new record: NC4HW4 before the dimension type sets it, all zero.
  TensorDescription fresh;
  EXPECT_EQ(DataFormat::NC4HW4, fresh.layout);
  EXPECT_EQ(0, fresh.usage);
  EXPECT_EQ(nullptr, fresh.backend);
  EXPECT_EQ(0, fresh.dims[5].extent);
}

TEST(UlmoTensorUtilsTest, FullRegionsAndCoverage) {
  auto empty = MakeUtilTensor({2, 0, 3}, Tensor::CAFFE);
  RasterRegion full;
  TensorUtils::setupFullRegion(full, empty.get());
  EXPECT_EQ((std::vector<int>{1, 1, 0}), Sizes(full));
  EXPECT_EQ(empty.get(), full.origin);
  EXPECT_TRUE(TensorUtils::regionsCoverAll(empty.get()));  // not virtual

  auto view = MakeUtilTensor({2, 0, 3}, Tensor::CAFFE);
  TensorUtils::describe(view.get())->memoryType =
      TensorDescription::MEMORY_VIRTUAL;
  TensorUtils::describe(view.get())->regions = {full};
  EXPECT_TRUE(TensorUtils::regionsCoverAll(view.get()));
  auto six = MakeUtilTensor({2, 3}, Tensor::CAFFE);
  TensorUtils::describe(six.get())->memoryType =
      TensorDescription::MEMORY_VIRTUAL;
  TensorUtils::describe(six.get())->regions = {full};
  EXPECT_FALSE(TensorUtils::regionsCoverAll(six.get()));
  RasterRegion six_full;
  TensorUtils::setupFullRegion(six_full, six.get());
  EXPECT_EQ((std::vector<int>{6, 6, 1}), SrcStrides(six_full));
  TensorUtils::describe(six.get())->regions = {six_full};
  EXPECT_TRUE(TensorUtils::regionsCoverAll(six.get()));

  Tensor scalar(0, Tensor::CAFFE);
  TensorUtils::setupFullRegion(full, &scalar);
  EXPECT_EQ((std::vector<int>{1, 1, 1}), Sizes(full));

  RasterRegion flat = Region(0, {24, 24, 2}, 0, {24, 24, 1}, {1, 1, 24});
  EXPECT_TRUE(TensorUtils::reshapeRegion(flat, 2, 3, 4));
  EXPECT_EQ((std::vector<int>{2, 4, 3}), Sizes(flat));
  EXPECT_EQ((std::vector<int>{24, 6, 2}), SrcStrides(flat));
  EXPECT_EQ((std::vector<int>{12, 3, 1}), DstStrides(flat));
  EXPECT_TRUE(TensorUtils::reshapeRegion(flat, 2, 3, 4));  // already so
  EXPECT_FALSE(TensorUtils::reshapeRegion(flat, 4, 3, 2));
}

TEST(UlmoTensorUtilsTest, ReshapeRegionsBroadcast) {
  struct Case {
    std::vector<int> from;
    std::vector<int> to;
  };
  const Case kCases[] = {
      {{3}, {2, 3}},
      {{2, 1, 4}, {2, 5, 4}},
      {{1}, {2, 3, 4, 5}},
      {{3, 1, 1, 2}, {3, 2, 4, 2}},
      {{4, 1}, {2, 3, 4, 5}},
      {{2, 3}, {3, 2}},
      // Alternating runs beyond three dimensions, and extents of one
      // between runs of the same kind.
      {{5, 1, 3, 1, 2}, {5, 4, 3, 6, 2}},
      {{1, 3, 1, 4, 1, 2}, {7, 3, 2, 4, 3, 2}},
      {{2, 1, 1, 1}, {2, 4, 1, 5}},
  };
  for (const Case& c : kCases) {
    auto a = MakeUtilTensor(c.from, Tensor::CAFFE);
    auto b = MakeUtilTensor(c.to, Tensor::CAFFE);
    TensorUtils::makeReshapeRegions(a.get(), b.get());
    EXPECT_EQ(TensorDescription::MEMORY_VIRTUAL,
              TensorUtils::describe(b.get())->memoryType);
    // Oracle: numpy-style right-aligned broadcast (or a plain reshape).
    const auto source = Iota(a->size() / 4);
    const auto out = Materialise(b.get(), source);
    std::vector<float> expected(out.size());
    const int nb = b->dimensions();
    const int na = a->dimensions();
    if (source.size() == out.size()) {
      expected = source;
    } else {
      for (size_t i = 0; i < out.size(); ++i) {
        int64_t rest = static_cast<int64_t>(i);
        int64_t src = 0;
        int64_t src_stride = 1;
        for (int d = nb - 1; d >= 0; --d) {
          const int coordinate = static_cast<int>(rest % b->length(d));
          rest /= b->length(d);
          const int ad = d - (nb - na);
          if (ad >= 0) {
            const int extent = a->length(ad);
            src += (extent == 1 ? 0 : coordinate) * src_stride;
            src_stride *= extent;
          }
        }
        expected[i] = source[src];
      }
    }
    EXPECT_EQ(expected, out);
  }
  // A source with more dimensions than its destination (which cannot
  // broadcast) still builds regions that stay inside both tensors.
  {
    auto wide = MakeUtilTensor({2, 1, 3}, Tensor::CAFFE);
    auto narrow = MakeUtilTensor({3}, Tensor::CAFFE);
    TensorUtils::makeReshapeRegions(wide.get(), narrow.get());
    std::vector<float> out(3);
    for (const RasterRegion& r : TensorUtils::describe(narrow.get())->regions)
      EXPECT_TRUE(ApplyRegion(r, Iota(6), out));
  }
  // Repeated runs merge: a per-channel constant against a long batch takes
  // one region, not one per batch index.
  {
    auto channels = MakeUtilTensor({3, 1, 1}, Tensor::CAFFE);
    auto batch = MakeUtilTensor({4097, 3, 2, 2}, Tensor::CAFFE);
    TensorUtils::makeReshapeRegions(channels.get(), batch.get());
    ASSERT_EQ(1u, TensorUtils::describe(batch.get())->regions.size());
    const RasterRegion& r = TensorUtils::describe(batch.get())->regions[0];
    EXPECT_EQ((std::vector<int>{4097, 3, 4}), Sizes(r));
    EXPECT_EQ((std::vector<int>{0, 1, 0}), SrcStrides(r));
  }
  auto a = MakeUtilTensor({3}, Tensor::CAFFE);
  auto b = MakeUtilTensor({2, 3}, Tensor::CAFFE);
  TensorUtils::makeReshapeRegions(a.get(), b.get());
  ASSERT_EQ(1u, TensorUtils::describe(b.get())->regions.size());
  const RasterRegion& r = TensorUtils::describe(b.get())->regions[0];
  EXPECT_EQ((std::vector<int>{1, 2, 3}), Sizes(r));
  EXPECT_EQ((std::vector<int>{1, 0, 1}), SrcStrides(r));
  EXPECT_EQ((std::vector<int>{1, 3, 1}), DstStrides(r));
  auto c = MakeUtilTensor({2, 1, 4}, Tensor::CAFFE);
  auto d = MakeUtilTensor({2, 5, 4}, Tensor::CAFFE);
  TensorUtils::makeReshapeRegions(c.get(), d.get());
  const RasterRegion& r2 = TensorUtils::describe(d.get())->regions[0];
  EXPECT_EQ((std::vector<int>{2, 5, 4}), Sizes(r2));
  EXPECT_EQ((std::vector<int>{4, 0, 1}), SrcStrides(r2));
  EXPECT_EQ((std::vector<int>{20, 4, 1}), DstStrides(r2));
}

TEST(UlmoTensorUtilsTest, ViewRegionsTransposeOnlyBetweenChannelOrders) {
  const int n = 2, c = 3, h = 2, w = 5;
  const auto source = Iota(n * c * h * w);
  // NCHW -> NHWC and NC4HW4 (counted as NCHW) -> NHWC.
  for (int from : {Tensor::CAFFE, Tensor::CAFFE_C4}) {
    auto a = MakeUtilTensor({n, c, h, w}, from);
    auto b = MakeUtilTensor({n, h, w, c}, Tensor::TENSORFLOW);
    EXPECT_TRUE(TensorUtils::makeViewRegions(a.get(), b.get()));
    std::vector<float> expected;
    for (int in = 0; in < n; ++in)
      for (int p = 0; p < h * w; ++p)
        for (int ic = 0; ic < c; ++ic)
          expected.push_back(source[(in * c + ic) * h * w + p]);
    EXPECT_EQ(expected, Materialise(b.get(), source));
  }
  // NHWC -> NCHW.
  {
    auto a = MakeUtilTensor({n, h, w, c}, Tensor::TENSORFLOW);
    auto b = MakeUtilTensor({n, c, h, w}, Tensor::CAFFE);
    TensorUtils::makeViewRegions(a.get(), b.get());
    std::vector<float> expected;
    for (int in = 0; in < n; ++in)
      for (int ic = 0; ic < c; ++ic)
        for (int p = 0; p < h * w; ++p)
          expected.push_back(source[(in * h * w + p) * c + ic]);
    EXPECT_EQ(expected, Materialise(b.get(), source));
  }
  // Same order, or a 2-D source: a plain copy.
  for (auto shapes : {std::vector<int>{Tensor::CAFFE, Tensor::CAFFE},
                      std::vector<int>{Tensor::CAFFE_C4, Tensor::CAFFE}}) {
    auto a = MakeUtilTensor({n, c, h, w}, shapes[0]);
    auto b = MakeUtilTensor({n, c, h, w}, shapes[1]);
    TensorUtils::makeViewRegions(a.get(), b.get());
    EXPECT_EQ(source, Materialise(b.get(), source));
  }
  auto flat = MakeUtilTensor({6, 5}, Tensor::CAFFE);
  auto flat_view = MakeUtilTensor({6, 5}, Tensor::TENSORFLOW);
  TensorUtils::makeViewRegions(flat.get(), flat_view.get());
  EXPECT_EQ(Iota(30), Materialise(flat_view.get(), Iota(30)));
  // A source that is itself a view lends its region.
  auto a = MakeUtilTensor({n, c, h, w}, Tensor::CAFFE);
  auto b = MakeUtilTensor({n, h, w, c}, Tensor::TENSORFLOW);
  auto base = MakeUtilTensor({n * c * h * w}, Tensor::CAFFE);
  RasterRegion shift;
  TensorUtils::setupFullRegion(shift, base.get());
  TensorUtils::describe(a.get())->regions = {shift};
  TensorUtils::makeViewRegions(a.get(), b.get());
  EXPECT_EQ(base.get(), TensorUtils::describe(b.get())->regions[0].origin);
}

// Two copies in turn: origin -> middle by `inner`, middle -> out by `outer`.
struct TwoStep {
  std::vector<float> middle;
  std::vector<float> out;
};

TEST(UlmoTensorUtilsTest, FuseRegionCases) {
  // Inner is a pure shift: only the source offset moves.
  RasterRegion inner = Region(3, {1, 1, 1}, 0, {1, 1, 1}, {1, 1, 8});
  RasterRegion outer = Region(2, {1, 1, 1}, 0, {1, 1, 1}, {1, 1, 4});
  ASSERT_TRUE(TensorUtils::fuseRegion(inner, outer));
  EXPECT_EQ(5, outer.src.offset);
  EXPECT_EQ((std::vector<int>{1, 1, 4}), Sizes(outer));

  // Inner transposes 3x4 -> 4x3; outer copies it whole: inner's pattern.
  inner = Region(0, {1, 1, 4}, 0, {12, 3, 1}, {1, 4, 3});
  outer = Region(0, {12, 12, 1}, 10, {12, 12, 1}, {1, 1, 12});
  ASSERT_TRUE(TensorUtils::fuseRegion(inner, outer));
  EXPECT_EQ((std::vector<int>{1, 4, 3}), Sizes(outer));
  EXPECT_EQ((std::vector<int>{1, 1, 4}), SrcStrides(outer));
  EXPECT_EQ((std::vector<int>{12, 3, 1}), DstStrides(outer));
  EXPECT_EQ(10, outer.dst.offset);

  // Outer reads with a stride no single split of inner gives: unchanged.
  inner = Region(0, {1, 1, 4}, 0, {12, 3, 1}, {1, 4, 3});
  outer = Region(0, {1, 5, 7}, 0, {1, 2, 1}, {1, 2, 2});
  const RasterRegion before = outer;
  EXPECT_FALSE(TensorUtils::fuseRegion(inner, outer));
  EXPECT_EQ(Sizes(before), Sizes(outer));
  EXPECT_EQ(SrcStrides(before), SrcStrides(outer));
  EXPECT_EQ(before.src.offset, outer.src.offset);
}

TEST(UlmoTensorUtilsTest, FusionNeverReadsWhatTheInnerCopyDidNotWrite) {
  // x (12 values) padded with 6 zeros; a slice reads the last 12 values of
  // the padded tensor. Fused, it would read x[6..17] and lose the zeros.
  const std::vector<float> x = Iota(12);
  const RasterRegion pad = Region(0, {12, 12, 1}, 0, {12, 12, 1}, {1, 1, 12});
  RasterRegion slice = Region(6, {12, 12, 1}, 0, {12, 12, 1}, {1, 1, 12});
  std::vector<float> padded(18, 0.0f);
  ASSERT_TRUE(ApplyRegion(pad, x, padded));
  std::vector<float> out(12, -1.0f);
  ASSERT_TRUE(ApplyRegion(slice, padded, out));
  EXPECT_FALSE(TensorUtils::fuseRegion(pad, slice));
  EXPECT_EQ(6, slice.src.offset);
  EXPECT_EQ(7.0f, out[0]);
  EXPECT_EQ(0.0f, out[11]);
  // The interior of a 2-D padding (holes between its rows) is kept apart
  // too, even when the outer copy stays inside the written span.
  const RasterRegion interior = Region(0, {12, 4, 1}, 6, {20, 5, 1}, {1, 3, 4});
  RasterRegion rows = Region(6, {20, 20, 1}, 0, {20, 20, 1}, {1, 1, 14});
  EXPECT_FALSE(TensorUtils::fuseRegion(interior, rows));
}

// Random pairs of copies: wherever fusion is allowed, one fused copy gives
// the same array as the two copies in turn, bit for bit, and never reads
// outside the origin.
TEST(UlmoTensorUtilsTest, FusedCopiesEqualTwoCopiesInTurn) {
  std::mt19937 rng(1234);
  auto pick = [&rng](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  int fused = 0;
  for (int iteration = 0; iteration < 4000; ++iteration) {
    // The middle tensor: a box of up to 5x5x5.
    int m[3] = {pick(1, 5), pick(1, 5), pick(1, 5)};
    const int middle_count = m[0] * m[1] * m[2];
    // Inner: writes a sub-box of the middle (often all of it), reading the
    // origin with its axes permuted.
    int box[3];
    int start[3];
    for (int i = 0; i < 3; ++i) {
      box[i] = pick(0, 2) == 0 ? pick(1, m[i]) : m[i];
      start[i] = pick(0, m[i] - box[i]);
    }
    int perm[3] = {0, 1, 2};
    std::shuffle(perm, perm + 3, rng);
    int origin_stride[3];
    int stride = 1;
    for (int k = 2; k >= 0; --k) {
      origin_stride[perm[k]] = stride;
      stride *= box[perm[k]];
    }
    const int origin_count = stride;
    const int middle_stride[3] = {m[1] * m[2], m[2], 1};
    RasterRegion inner;
    inner.src.offset = 0;
    inner.dst.offset =
        start[0] * middle_stride[0] + start[1] * middle_stride[1] + start[2];
    for (int i = 0; i < 3; ++i) {
      inner.size[i] = box[i];
      inner.src.stride[i] = origin_stride[i];
      inner.dst.stride[i] = middle_stride[i];
    }
    // A flat inner copy now and then (the reshape shape).
    if (pick(0, 3) == 0 && box[0] == m[0] && box[1] == m[1] && box[2] == m[2]) {
      inner = Region(0, {middle_count, middle_count, 1}, 0,
                     {middle_count, middle_count, 1}, {1, 1, middle_count});
    }
    // Outer: a permuted sub-box of the middle.
    int obox[3];
    int ostart[3];
    for (int i = 0; i < 3; ++i) {
      obox[i] = pick(1, m[i]);
      ostart[i] = pick(0, m[i] - obox[i]);
    }
    int operm[3] = {0, 1, 2};
    std::shuffle(operm, operm + 3, rng);
    RasterRegion outer;
    outer.src.offset =
        ostart[0] * middle_stride[0] + ostart[1] * middle_stride[1] + ostart[2];
    int out_stride = 1;
    int out_strides[3];
    for (int k = 2; k >= 0; --k) {
      out_strides[k] = out_stride;
      out_stride *= obox[operm[k]];
    }
    for (int k = 0; k < 3; ++k) {
      outer.size[k] = obox[operm[k]];
      outer.src.stride[k] = middle_stride[operm[k]];
      outer.dst.stride[k] = out_strides[k];
    }
    const int out_count = out_stride;

    const std::vector<float> origin = Iota(origin_count);
    std::vector<float> middle(middle_count, 0.0f);
    ASSERT_TRUE(ApplyRegion(inner, origin, middle));
    std::vector<float> two_step(out_count, -1.0f);
    ASSERT_TRUE(ApplyRegion(outer, middle, two_step));

    RasterRegion fused_region = outer;
    if (!TensorUtils::fuseRegion(inner, fused_region))
      continue;
    ++fused;
    std::vector<float> one_step(out_count, -1.0f);
    ASSERT_TRUE(ApplyRegion(fused_region, origin, one_step))
        << "iteration " << iteration;
    ASSERT_EQ(two_step, one_step) << "iteration " << iteration;
  }
  // The cases must exercise fusion, not only its refusals.
  EXPECT_GT(fused, 400);
}

}  // namespace
}  // namespace Ulmo
