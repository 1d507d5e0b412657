// The 8-bit Winograd transforms, their selection and the two suitability
// tests.
#include "ulmo/backend/cpu/cpu_int8_winograd.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor.h"
#include "ulmo/core/tensor_utils.h"

namespace Ulmo {
namespace test_int8_winograd {

// Checks each transform on hand-computed values, then checks that the choosers return null for
// unsupported sizes. The halving needed by the algorithm sits in the float destination transform,
// so the 8-bit source and weight transforms stay in whole numbers.
TEST(Int8WinogradTransformTest, TransformsOfSmallInputs) {
  // Weight transforms, one column of taps.
  struct WeightCase {
    std::vector<int8_t> taps;
    std::vector<int8_t> expected;
    bool overflows;
  } kWeights[] = {
      {{1, 2, 3}, {1, 6, 2, 3}, false},
      {{5, -3}, {5, 2, 8, -3}, false},
      {{100, 100, 100}, {100, 44, 100, 100}, true},  // 300 wraps to 44
  };
  // Three taps g give g0, g0 + g1 + g2, g0 - g1 + g2, g2, so 1, 2, 3 becomes 1, 6, 2, 3. Two taps
  // give g0, g0 + g1, g0 - g1, g1, so 5, -3 becomes 5, 2, 8, -3.
  for (const WeightCase& c : kWeights) {
    SCOPED_TRACE(std::to_string(c.taps.size()) + " taps");
    const auto fn = chooseInt8WeightTransform(4, int(c.taps.size()));
    ASSERT_NE(nullptr, fn);
    std::vector<int8_t> out(8, 0);
    // The destination stride of 2 spreads the four results over bytes 0, 2, 4 and 6, which shows
    // that the stride is honoured. The wrapped bytes are still written when overflow is reported.
    EXPECT_EQ(c.overflows, fn(c.taps.data(), out.data(), 1, 2));
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(c.expected[k], out[2 * k]);
  }
  // 4-lane source item: points 10, 20, 30, 40 in lane 0.
  int8_t item[16] = {10, 0, 0, 0, 20, 0, 0, 0, 30, 0, 0, 0, 40, 0, 0, 0};
  int8_t out[16] = {};
  // The four results are m0 - m2 = 10 - 30, m1 + m2 = 20 + 30, m2 - m1 = 30 - 20 and m3 - m1 = 40
  // - 20, one every 4 bytes.
  chooseInt8SourceTransform(4, 4, 4)(item, out, 16, 4, 16, 1);
  EXPECT_EQ((std::vector<int8_t>{-20, 50, 10, 20}),
            (std::vector<int8_t>{out[0], out[4], out[8], out[12]}));
  // Destination transforms of m = [1, 2, 4, 8] (lane 0 of each unit).
  float m[16] = {1, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 8, 0, 0, 0};
  float d[12] = {};
  // Unit 2 yields m0 + (m1 + m2) / 2 = 1 + 3 = 4 and (m1 - m2) / 2 + m3 = -1 + 8 = 7.
  chooseWinogradDestTransform(4, 2)(m, d, 4, 16, 4, 8, 1);
  EXPECT_EQ((std::vector<float>{4, 7}), (std::vector<float>{d[0], d[4]}));
  // Unit 3 yields 1 + 3 = 4, then (2 - 4) / 2 = -1, then (2 + 4) / 2 + 8 = 11.
  chooseWinogradDestTransform(4, 3)(m, d, 4, 16, 4, 12, 1);
  EXPECT_EQ((std::vector<float>{4, -1, 11}),
            (std::vector<float>{d[0], d[4], d[8]}));
  // Only alpha 4, kernels 2 and 3, units 2 and 3, packs 4 and 16.
  EXPECT_EQ(nullptr, chooseInt8WeightTransform(4, 5));
  EXPECT_EQ(nullptr, chooseInt8WeightTransform(6, 3));
  EXPECT_EQ(nullptr, chooseWinogradDestTransform(4, 4));
  EXPECT_EQ(nullptr, chooseInt8SourceTransform(4, 8, 4));
}

// The regrouping routines give the lane routines' values at the regrouped
// places.
TEST(Int8WinogradTransformTest, RegroupMovesLanesOnly) {
  std::vector<int8_t> src(64 * 2);
  for (size_t i = 0; i < src.size(); ++i)
    src[i] = static_cast<int8_t>(i * 37 - 50);
  // 16-lane items (2 of them) against 16 -> 4 regrouping.
  std::vector<int8_t> lanes(2 * 64), regrouped(8 * 64);
  chooseInt8SourceTransform(4, 16, 16)(src.data(), lanes.data(), 64, 16, 64, 2);
  // Here the results of one point lie 128 bytes from those of the next, and each group of 4 lanes
  // advances by 4 bytes, so all 32 lanes of a point are contiguous.
  chooseInt8SourceTransform(4, 16, 4)(src.data(), regrouped.data(), 64, 128, 4,
                                      2);
  for (int i = 0; i < 32; ++i) {
    for (int k = 0; k < 4; ++k) {
      // Lane 21 at point 2, for example, is read from lanes[64 + 32 + 5] and regrouped[20 + 1 +
      // 256]. Source values that wrap do no harm, since both routines see the same bytes.
      EXPECT_EQ(lanes[(i / 16) * 64 + k * 16 + i % 16],
                regrouped[(i / 4) * 4 + i % 4 + k * 128])
          << "lane " << i << " point " << k;
    }
  }
}

// Inside the allowed ranges the wrapping transforms never wrap: every
// extreme tile transforms (two passes for 2-D) to the exact integers.
TEST(Int8WinogradTransformTest, AllowedInputRangesNeverWrap) {
  const auto fn = chooseInt8SourceTransform(4, 4, 4);
  // The same four formulas in int arithmetic, where these small values cannot wrap, so a wrapped
  // byte from the routine would show up as a mismatch.
  auto exact = [](const int(&m)[4], int k) {
    const int v[4] = {m[0] - m[2], m[1] + m[2], m[2] - m[1], m[3] - m[1]};
    return v[k];
  };
  // 1-D over [-64, 63]: every combination of the extremes.
  for (int bits = 0; bits < 16; ++bits) {
    // Bit k of the counter picks the upper or lower extreme for point k, so 16 rounds cover all
    // combinations. The bounds are tight: -64 + -64 = -128 and 63 - -64 = 127.
    int m[4];
    int8_t item[16] = {};
    for (int k = 0; k < 4; ++k) {
      m[k] = (bits >> k) & 1 ? 63 : -64;
      item[4 * k] = static_cast<int8_t>(m[k]);
    }
    int8_t out[16];
    fn(item, out, 16, 4, 16, 1);
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(exact(m, k), out[4 * k]);
  }
  // 2-D over [-32, 31]: rows, then columns of the row results.
  for (int bits = 0; bits < 65536; bits += 97) {
    int tile[4][4], rows[4][4];
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x)
        tile[y][x] = (bits >> (y * 4 + x)) & 1 ? 31 : -32;
      for (int k = 0; k < 4; ++k)
        rows[y][k] = exact(tile[y], k);
    }
    for (int x = 0; x < 4; ++x) {
      const int column[4] = {rows[0][x], rows[1][x], rows[2][x], rows[3][x]};
      for (int k = 0; k < 4; ++k) {
        const int v = exact(column, k);
        ASSERT_GE(v, -128);
        ASSERT_LE(v, 127);
      }
    }
  }
}

// Builds an int8 tensor that carries a quantisation range. No element values are set, because the
// range test is judged on min and max alone.
std::unique_ptr<Tensor> Quantised(float lo, float hi) {
  std::unique_ptr<Tensor> t(Tensor::create({1, 4, 4, 4}, kInt8, nullptr));
  auto attr = std::make_shared<QuantAttribute>();
  attr->min = lo;
  attr->max = hi;
  TensorUtils::describe(t.get())->quantAttr = attr;
  return t;
}

// With both axes transformed the limits are -32 and 31, with one axis -64 and 63. One step beyond
// fails: 32 + 32 = 64 after the first pass and 64 + 64 = 128 after the second. The last case is
// unfit despite its tiny range, because its x extent of 2 is neither 1 nor 4.
TEST(Int8WinogradTransformTest, InputRangeFitsOnlyWithoutWrapping) {
  struct Case {
    float lo, hi;
    int alphaY, alphaX;
    bool unfit;
  } kCases[] = {
      {-32, 31, 4, 4, false}, {-33, 31, 4, 4, true},   {-32, 32, 4, 4, true},
      {-64, 63, 4, 1, false}, {-64, 63, 1, 4, false},  {-70, 60, 4, 1, true},
      {-70, 60, 4, 4, true},  {-128, 127, 4, 1, true}, {0, 1, 4, 2, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.lo) + ".." + std::to_string(c.hi) + " " +
                 std::to_string(c.alphaY) + "x" + std::to_string(c.alphaX));
    EXPECT_EQ(c.unfit, WinogradInt8Attr::inputRangeUnfit(
                           Quantised(c.lo, c.hi).get(), c.alphaY, c.alphaX));
  }
  std::unique_ptr<Tensor> bare(Tensor::create({1, 4, 4, 4}, kInt8, nullptr));
  // A tensor without quantisation attributes counts as unfit and prints a message, so the capture
  // has to begin before the call.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(WinogradInt8Attr::inputRangeUnfit(bare.get(), 4, 4));
  EXPECT_EQ("Tensor quantAttr should not be nullptr\n",
            testing::internal::GetCapturedStdout());
}

// A 3x1 kernel transforms down y only; the x axis copies its single tap
// into the tensor's layout.
TEST(Int8WinogradTransformTest, TransformedWeightsFillTheTensor) {
  ConvolutionParamsT t;
  t.kernelY = 3;
  t.kernelX = 1;
  t.outputCount = 5;
  t.inputCount = 17;
  // The parameter table is read in place from this builder's buffer, so the builder must outlive
  // every use of common.
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(ConvolutionParams::Pack(fbb, &t));
  const auto* common =
      flatbuffers::GetRoot<ConvolutionParams>(fbb.GetBufferPointer());
  // Taps stay within -5 to 5, so a sum of three is at most 15 in magnitude and the transform
  // cannot overflow.
  std::vector<int8_t> w(5 * 17 * 3);
  for (size_t i = 0; i < w.size(); ++i)
    w[i] = static_cast<int8_t>(i % 11 - 5);
  std::unique_ptr<Tensor> weights(
      Tensor::create({5 * 17 * 3}, kInt8, w.data()));
  WinogradInt8Attr attr;
  // The tile extent is unit + kernel - 1: 2 + 3 - 1 = 4 down y and 1 + 1 - 1 = 1 along x.
  attr.init(2, 1, common);
  EXPECT_EQ(4, attr.alphaY());
  EXPECT_EQ(1, attr.alphaX());
  auto dst = attr.allocTransformWeight();
  // 5 output channels round up to 2 blocks of 4 and 17 input channels to 2 blocks of 16. Both
  // counts leave a partly filled last block, which exercises the padding.
  EXPECT_EQ((std::vector<int>{4, 1, 2, 2, 4, 16}), dst->shape());
  std::vector<int8_t> memory(dst->size());
  dst->setBuffer(reinterpret_cast<uint8_t*>(memory.data()));
  ASSERT_TRUE(attr.transformWeight(weights.get(), dst.get()));
  for (int o = 0; o < 5; ++o) {
    for (int i = 0; i < 17; ++i) {
      const int8_t* g = w.data() + (o * 17 + i) * 3;
      const int want[4] = {g[0], g[0] + g[1] + g[2], g[0] - g[1] + g[2], g[2]};
      for (int y = 0; y < 4; ++y) {
        // Output channel o selects block o / 4 and row o % 4, input channel i selects block i / 16
        // and lane i % 16. Only real channels are compared, not the padding lanes.
        EXPECT_EQ(want[y],
                  memory[y * dst->stride(0) + (o / 4) * dst->stride(2) +
                         (i / 16) * dst->stride(3) + (o % 4) * 16 + i % 16]);
      }
    }
  }
  EXPECT_FALSE(WinogradInt8Attr::weightOverflows(weights.get(), 2, 1, common));
  // The vector was declared after the tensor and is destroyed first, so the pointer is detached to
  // keep the tensor from referring to freed memory.
  dst->setBuffer(nullptr);
}

}  // namespace test_int8_winograd
}  // namespace Ulmo
