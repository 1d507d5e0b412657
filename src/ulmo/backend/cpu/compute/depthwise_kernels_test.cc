// The depthwise unit, line and row-transform kernels on small hand-checked
// fixtures, and every SIMD level against the plain forms bit for bit.
#include "ulmo/backend/cpu/compute/depthwise_kernels.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/core_functions.h"

namespace Ulmo {
namespace test_depthwise_kernels {

// The same n and seed give the same values in [-1, 1) on each call, so a failure can be repeated.
std::vector<float> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& f : v)
    f = d(rng);
  return v;
}

// One filled table for each level the CPU can run, in the listed order. The scalar table comes
// first, and the level comparison below takes index 0 as its reference, so that order matters.
std::vector<CoreFunctionTable> TablesOfThisCpu() {
  std::vector<CoreFunctionTable> tables;
  for (SimdLevel level :
       {SimdLevel::kScalar, SimdLevel::kSse, SimdLevel::kAvx2}) {
    if (level > cpuSimdLevel())
      continue;
    tables.emplace_back();
    fillCoreFunctionTable(&tables.back(), level);
  }
  return tables;
}

TEST(DepthwiseKernelTest, UnitAndLineKernels) {
  for (const CoreFunctionTable& t : TablesOfThisCpu()) {
    // No taps in either direction: an all-zero block over whatever dst
    // held.
    const float src[4] = {1, 2, 3, 4}, w[4] = {5, 6, 7, 8};
    for (auto [tx, ty] : {std::pair{0, 3}, std::pair{3, 0}}) {
      float dst[4] = {9, 9, 9, 9};
      t.depthwiseConvUnit(dst, src, w, tx, ty, 12, 4, 12);
      EXPECT_EQ((std::vector<float>{0, 0, 0, 0}),
                std::vector<float>(dst, dst + 4));
    }
    // 1x1 line kernel: each pixel's lanes times the weight's lanes.
    const std::vector<float> in = Random(4 * 6, 1);
    const float scale[4] = {2, -1, 0.5f, 0};
    std::vector<float> out(4 * 6, 7.0f);
    // Two rows of three pixels without a gap, so both row steps are 3 * 4 = 12 floats. The 7s in
    // out would reveal an unwritten float; lane 3 has weight 0 and must still become 0.
    t.depthwiseConvLine(out.data(), in.data(), scale, 3, 4, 1, 1, 4, 12, 2, 12,
                        12);
    for (int i = 0; i < 24; ++i)
      EXPECT_EQ(0.0f + in[i] * scale[i % 4], out[i]) << i;
    // A dilation step of two pixels skips the pixel between taps.
    const float row[12] = {1, 1, 1, 1, 100, 100, 100, 100, 3, 3, 3, 3};
    const float ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    float two[4];
    // The taps are 8 floats apart, so each lane sums to 1 + 3 = 4; a step of 4 would take in the
    // middle pixel and give 101.
    t.depthwiseConvUnit(two, row, ones, 2, 1, 8, 8, 0);
    EXPECT_EQ((std::vector<float>{4, 4, 4, 4}),
              std::vector<float>(two, two + 4));
  }
}

TEST(DepthwiseKernelTest, DeconvolutionWindowsOverlapAndAddInOrder) {
  for (const CoreFunctionTable& t : TablesOfThisCpu()) {
    // Three input pixels, a 3-wide window, one pixel apart: output pixel 2
    // gets w2 * v0 + w1 * v1 + w0 * v2, in that order.
    const float src[12] = {1, 2, 3, 4, 10, 20, 30, 40, 100, 200, 300, 400};
    const float w[12] = {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
    // Three inputs one pixel apart under a 3-wide window touch 5 output pixels. Starting from 0.5
    // checks that the kernel adds to dst and does not overwrite it.
    std::vector<float> dst(4 * 5, 0.5f);
    t.depthwiseDeconvLine(src, dst.data(), w, 3, 4, 3, 1, 4, 0);
    for (int k = 0; k < 4; ++k) {
      // In lane 0 the inputs are 1, 10 and 100, so output pixel 2 is 0.5 + 3 + 20 + 100 = 123.5,
      // exact in float, so plain equality works.
      const float v0 = src[k], v1 = src[4 + k], v2 = src[8 + k];
      EXPECT_EQ(0.5f + v0, dst[k]);
      EXPECT_EQ(0.5f + 2 * v0 + v1, dst[4 + k]);
      EXPECT_EQ(0.5f + 3 * v0 + 2 * v1 + v2, dst[8 + k]);
      EXPECT_EQ(0.5f + 3 * v1 + 2 * v2, dst[12 + k]);
      EXPECT_EQ(0.5f + 3 * v2, dst[16 + k]);
    }
  }
}

// The 1-D F(2, 3) convolution of one row, lane by lane, in double.
std::vector<double> DirectRow(const std::vector<float>& row,
                              const float k[3],
                              int width,
                              int padX,
                              int outWidth,
                              const float* bias,
                              int lane) {
  std::vector<double> out(outWidth);
  for (int x = 0; x < outWidth; ++x) {
    double s = bias[lane];
    for (int i = 0; i < 3; ++i) {
      // A pixel outside the row counts as zero. With padX 1 and width 4, x = 0 skips pixel -1 and
      // x = 3 skips pixel 4.
      const int p = x - padX + i;
      if (p >= 0 && p < width)
        s += double{k[i]} * row[4 * p + lane];
    }
    out[x] = s;
  }
  return out;
}

TEST(DepthwiseKernelTest, RowTransformsGiveTheDirectConvolution) {
  // Kernel row (1, 2, 3) transforms to (1, 3, 1, 3).
  const float k123[9] = {1, 2, 3, 0, 0, 0, 0, 0, 0};
  std::vector<float> tw(48, -1.0f);
  depthwiseWinogradWeightTransform(tw.data(), k123, 1);
  EXPECT_EQ(
      (std::vector<float>{1, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0}),
      std::vector<float>(tw.begin(), tw.begin() + 16));

  const float bias[4] = {0.25f, -0.5f, 1, 0};
  const float post[4] = {1, 1, -1e30f, 1e30f};
  const float k[3] = {0.5f, -2, 1.5f};
  // Each channel gets k as its first kernel row and zeros in the other two, since the runs below
  // multiply a single row.
  std::vector<float> weights9(9 * 4, 0.0f);
  for (int c = 0; c < 4; ++c)
    std::memcpy(&weights9[9 * c], k, sizeof(k));
  std::vector<float> transformed(48);
  depthwiseWinogradWeightTransform(transformed.data(), weights9.data(), 4);
  struct Case {
    // Units in [unitStart, unitEnd) are read without bounds checks, so each must lie inside the
    // row: with width 9 and pad 1, unit 1 reads pixels 1 to 4 and unit 2 reads 3 to 6.
    int width, padX, outWidth, unitStart, unitEnd;
  };
  // Pad 1 on width 4 with no direct units reads pixels -1 and 4 as zero;
  // output width 5 takes pixel 4 from unit 2's first half; units read
  // directly give the same as bounded ones.
  const Case kCases[] = {{4, 1, 4, 0, 0},
                         {4, 1, 5, 0, 0},
                         {9, 1, 9, 1, 3},
                         {8, 0, 6, 0, 3},
                         {3, 2, 5, 0, 0}};
  for (const CoreFunctionTable& t : TablesOfThisCpu()) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << "width " << c.width << " pad "
                                      << c.padX << " out " << c.outWidth);
      const std::vector<float> row = Random(4 * c.width, c.width);
      // A unit yields two output pixels, so an odd width rounds up: 5 pixels need 3 units. Each
      // unit takes 16 floats, 4 values of 4 lanes.
      const int units = (c.outWidth + 1) / 2;
      std::vector<float> cache(16 * units);
      t.depthwiseWinogradSourceTransform(row.data(), cache.data(), units,
                                         c.width, c.padX, c.unitStart,
                                         c.unitEnd);
      // The spare pixel at the end keeps its 77s unless the unused half of the last unit is stored
      // too.
      std::vector<float> out(4 * c.outWidth + 4, 77.0f);
      const float* rows[1] = {cache.data()};
      t.depthwiseWinogradMultiplyTransform(rows, transformed.data(), out.data(),
                                           1, c.outWidth, bias, post);
      for (int lane = 0; lane < 4; ++lane) {
        const std::vector<double> want =
            DirectRow(row, k, c.width, c.padX, c.outWidth, bias, lane);
        // The transforms add in another order than the direct sum and round in float, so the match
        // is within a tolerance.
        for (int x = 0; x < c.outWidth; ++x)
          EXPECT_NEAR(want[x], out[4 * x + lane], 1e-5) << x << "," << lane;
      }
      EXPECT_EQ(77.0f, out[4 * c.outWidth]) << "written past the row";
    }
  }
}

// Every level gives the plain form's bits on random data.
TEST(DepthwiseKernelTest, EveryLevelMatchesThePlainForm) {
  const std::vector<CoreFunctionTable> tables = TablesOfThisCpu();
  const CoreFunctionTable& plain = tables[0];
  const std::vector<float> src = Random(4 * 23 * 9, 3);
  // The 5 x 3 kernel uses all 60 floats; the row transform below reads the first 48 as if already
  // transformed, since only agreement between levels counts.
  const std::vector<float> w = Random(4 * 5 * 3, 4);
  const float bias[4] = {0.1f, 0.2f, -0.3f, 0};
  const float post[4] = {1, 1, -0.7f, 0.9f};
  for (size_t i = 1; i < tables.size(); ++i) {
    const CoreFunctionTable& t = tables[i];
    SCOPED_TRACE(i);
    for (int width : {1, 3, 4, 7, 8, 9, 17}) {
      std::vector<float> a(4 * 17 * 2), b(a.size());
      // 3 x 5 kernel, stride 1 pixel, dilation 2 columns, 2 rows.
      plain.depthwiseConvLine(a.data(), src.data(), w.data(), width, 4, 5, 3, 8,
                              4 * 23, 2, 4 * 23, 4 * 17);
      t.depthwiseConvLine(b.data(), src.data(), w.data(), width, 4, 5, 3, 8,
                          4 * 23, 2, 4 * 23, 4 * 17);
      // Bytes are compared over the whole buffer, so a write past width or a zero of the other
      // sign counts as a difference.
      EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * 4)) << width;
      // Inputs land two pixels apart; at width 17 the farthest tap hits pixel 16 * 2 + 4 + 2 * 9 =
      // 54, inside the 64.
      std::vector<float> da(4 * 64, 0.5f), db = da;
      plain.depthwiseDeconvLine(src.data(), da.data(), w.data(), width, 8, 5, 3,
                                4, 4 * 9);
      t.depthwiseDeconvLine(src.data(), db.data(), w.data(), width, 8, 5, 3, 4,
                            4 * 9);
      EXPECT_EQ(da, db) << width;
      const int units = (width + 1) / 2;
      std::vector<float> ca(16 * units), cb(ca.size());
      // Units from 1 up to units / 2 are read directly: at width 9 that is unit 1 alone, and at
      // width 1 the range is empty.
      plain.depthwiseWinogradSourceTransform(src.data(), ca.data(), units,
                                             width, 1, 1, units / 2);
      t.depthwiseWinogradSourceTransform(src.data(), cb.data(), units, width, 1,
                                         1, units / 2);
      EXPECT_EQ(ca, cb) << width;
      const float* rows[3] = {ca.data(), ca.data(), ca.data()};
      std::vector<float> oa(4 * width), ob(oa.size());
      plain.depthwiseWinogradMultiplyTransform3(rows, w.data(), oa.data(),
                                                width, bias, post);
      t.depthwiseWinogradMultiplyTransform3(rows, w.data(), ob.data(), width,
                                            bias, post);
      EXPECT_EQ(oa, ob) << width;
    }
  }
}

}  // namespace test_depthwise_kernels
}  // namespace Ulmo
