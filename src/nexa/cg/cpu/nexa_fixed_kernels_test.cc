/*
 * Exercises the 16-bit fixed-point kernels against hand-worked values, formulas recomputed in the
 * test, and the library's own reference convolutions. FxTensor and FxFloats put a tensor header
 * over vector storage, FxParams and FxOutExtent describe a square convolution, and FxRunConv lets
 * one table drive several kernels. Where a kernel has vector walks, FxAtEveryLevel repeats the
 * comparison per SIMD level. That level is process-wide state and has to be put back afterwards,
 * as does the forced allocation failure. Refusal cases prefill the output with a marker, so that a
 * stray write shows up.
 */
#include "nexa/cg/cpu/nexa_fixed_kernels.h"

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nexa/cg/nexa_cg_layers.h"
#include "nexa/nexa_base.h"
#include "nexa/nexa_simd.h"

namespace {

// A tensor over test storage (16-bit unless `code` says otherwise); extents
// may be 0, which the library's constructors refuse and the kernels must
// not.
struct FxTensor {
  // Extents come fastest first: width, height, channels. Values beyond the count are cut off by
  // the resize and missing ones become 0. t.data points into this object's own vector, so a copied
  // FxTensor would still point at the storage of the one it was copied from; keep them in place
  // and pass &x.t.
  explicit FxTensor(std::vector<int32_t> ext,
                    std::vector<int16_t> values = {},
                    uint32_t code = NEXA_FIXED_CODE) {
    int64_t n = 1;
    for (int32_t e : ext)
      n *= e;
    v = std::move(values);
    // One element more than the count keeps the storage non-empty when an extent is 0, so an empty
    // tensor still has a data pointer. Values() leaves the spare element out.
    v.resize(static_cast<size_t>(n) + 1, 0);
    memset(&t, 0, sizeof(t));
    t.kind = NEXA_TENSOR_KIND;
    t.code = code;
    t.dims = static_cast<int32_t>(ext.size());
    for (size_t i = 0; i < ext.size(); ++i)
      t.extents[i] = ext[i];
    t.element_size = 2;
    t.count = n;
    t.byte_size = n * 2;
    // Taken after the resize, which may move the storage.
    t.data = v.data();
  }
  std::vector<int16_t> Values() const {
    return std::vector<int16_t>(v.begin(), v.begin() + t.count);
  }
  nexa_tensor t;
  std::vector<int16_t> v;
};

// The float source for the format tests: one-dimensional, element code 6. Like FxTensor it points
// into its own vector and must not be copied.
struct FxFloats {
  explicit FxFloats(std::vector<float> values) : v(std::move(values)) {
    memset(&t, 0, sizeof(t));
    t.kind = NEXA_TENSOR_KIND;
    t.code = 6;
    t.dims = 1;
    t.extents[0] = static_cast<int32_t>(v.size());
    t.element_size = 4;
    t.count = static_cast<int64_t>(v.size());
    t.byte_size = t.count * 4;
    t.data = v.data();
  }
  nexa_tensor t;
  std::vector<float> v;
};

// Both bounds are inclusive. Values are drawn from the caller's generator, so adding or reordering
// calls in a test changes the data of later cases, while the fixed seeds keep a run repeatable.
std::vector<int16_t> FxRandom16(size_t n, std::mt19937* rng, int lo, int hi) {
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<int16_t> v(n);
  for (auto& x : v)
    x = static_cast<int16_t>(d(*rng));
  return v;
}

// Square kernel, equal stride and padding on both axes, dilation 1, one group. The empty
// initialiser leaves the remaining fields zero, has_bias among them; tests that need a bias,
// grouping or dilation set it afterwards.
nexa_conv_param FxParams(int in, int out, int k, int stride, int pad) {
  nexa_conv_param p = {};
  p.in_channels = in;
  p.out_channels = out;
  p.kernel_w = p.kernel_h = k;
  p.stride_x = p.stride_y = stride;
  p.pad_x = p.pad_y = pad;
  p.dilation_x = p.dilation_y = 1;
  p.groups = 1;
  return p;
}

// A dilated kernel spans (k - 1) * dilation + 1 pixels. For 9 columns, k 3, stride 2, padding 1:
// (9 + 2 - 2 - 1) / 2 + 1 = 5. The division drops a last step that would not fit.
int FxOutExtent(int in, int k, int stride, int pad, int dilation = 1) {
  return (in + 2 * pad - (k - 1) * dilation - 1) / stride + 1;
}

// Runs `fn` once per SIMD level this machine has, then restores the level.
template <typename Fn>
void FxAtEveryLevel(Fn fn) {
  // The bound is inclusive, since the machine's own level is one of those to test. An ASSERT
  // failing inside fn returns from the lambda only, so the loop goes on to the next level.
  for (int level = 0; level <= nexa_cpu_simd_level(); ++level) {
    nexa_simd_set_level(level);
    SCOPED_TRACE(nexa_simd_name(level));
    fn();
  }
  // -1 hands the choice of level back to the library; without this, later tests would stay on the
  // last level set.
  nexa_simd_set_level(-1);
}

// ---- format ----

TEST(FixedFormatTest, ChoosesTheLargestFractionBitsThatHoldBothExtremes) {
  struct Case {
    const char* name;
    std::vector<float> values;
    int expected_ret;
    int expected_bits;  // unchanged (99) on failure
  };
  // A bound of 2^n costs one bit more on the positive side: 8 * 2^12 = 32768 is one too many, so 8
  // gets 11, while -8 * 2^12 = -32768 just fits and gets 12.
  const Case kCases[] = {
      {"zeros", {0.0f, 0.0f, 0.0f}, 0, 15},
      {"largest exactly 1", {0.5f, 1.0f}, 0, 14},
      {"largest exactly -1", {-1.0f, 0.25f}, 0, 15},
      {"-2^3 fits 15-3", {-8.0f, 1.0f}, 0, 12},
      {"2^3 needs 14-3", {8.0f, -1.0f}, 0, 11},
      {"-2^15 fits 0", {-32768.0f}, 0, 0},
      {"32768 fits none", {32768.0f}, 1, 99},
      {"-32769 fits none", {-32769.0f}, 1, 99},
      // The smaller magnitude is tested too: -2 alone would give 14, at
      // which 1.99998 rounds to 32768. (This replaces the example that
      // stored it as -32768.)
      {"min -2, max 1.99998", {-2.0f, 1.99998f}, 0, 13},
      {"infinity", {1.0f, INFINITY}, 1, 99},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FxFloats src(c.values);
    int32_t bits = 99;
    // 100 is more than any list holds, so these calls also rely on the count being limited to the
    // element count.
    EXPECT_EQ(c.expected_ret,
              nexa_fixed_choose_fraction_bits(&bits, &src.t, 0, 100));
    EXPECT_EQ(c.expected_bits, bits);
  }
  FxFloats src({1.0f, 2.0f});
  int32_t bits = 99;
  EXPECT_EQ(1, nexa_fixed_choose_fraction_bits(&bits, &src.t, 0, 0))
      << "an empty range";
  EXPECT_EQ(1, nexa_fixed_choose_fraction_bits(&bits, &src.t, -1, 2));
  // The limit applies to the count alone, not to first + count: 2 is within the two elements, but
  // 1 + 2 = 3 runs past the end and is refused.
  EXPECT_EQ(1, nexa_fixed_choose_fraction_bits(&bits, &src.t, 1, 2))
      << "a range past the end";
  EXPECT_EQ(1, nexa_fixed_choose_fraction_bits(nullptr, &src.t, 0, 2));
  EXPECT_EQ(99, bits);
  EXPECT_EQ(0, nexa_fixed_choose_fraction_bits(&bits, &src.t, 1, 1));
  // Element 1 alone is 2.0: 2 * 2^13 = 16384 fits and 2 * 2^14 = 32768 does not.
  EXPECT_EQ(13, bits);
}

TEST(FixedFormatTest, ConvertsRoundingTiesToEvenAndSaturating) {
  // With 0 fraction bits the floats are rounded as they are. The halves tell ties-to-even from
  // half-up: 2.5 gives 2 and not 3, and 0.5 gives 0 and not 1.
  FxFloats src({0.5f, 1.5f, -2.5f, 2.5f, 40000.0f, -40000.0f, NAN, -0.5f});
  FxTensor dst({8});
  ASSERT_EQ(0, nexa_fixed_from_float(&dst.t, &src.t, 0, 8, 0));
  EXPECT_EQ((std::vector<int16_t>{0, 2, -2, 2, 32767, -32768, 0, 0}),
            dst.Values());

  FxFloats near_two({-2.0f, 1.99998f});
  FxTensor two({2});
  // 1.99998 * 2^14 is about 32767.67, which rounds to 32768 and so needs the saturation, although
  // the unrounded product is below that.
  ASSERT_EQ(0, nexa_fixed_from_float(&two.t, &near_two.t, 0, 2, 14));
  EXPECT_EQ(32767, two.v[1]) << "saturated, never stored as -32768";

  FxTensor untouched({8}, {7, 7, 7, 7, 7, 7, 7, 7});
  FxFloats f16(std::vector<float>(8, 0.0f));
  EXPECT_EQ(1, nexa_fixed_from_float(&untouched.t, &f16.t, 0, 8, 16));
  // Unlike the choice of fraction bits, the conversion does not shorten a count: 9 of 8 elements
  // is refused, as is 4 + 5 = 9 on the next line.
  EXPECT_EQ(1, nexa_fixed_from_float(&untouched.t, &f16.t, 0, 9, 3));
  EXPECT_EQ(1, nexa_fixed_from_float(&untouched.t, &f16.t, 4, 5, 3));
  EXPECT_EQ(1, nexa_fixed_from_float(&untouched.t, &untouched.t, 0, 8, 3))
      << "source not float";
  EXPECT_EQ(std::vector<int16_t>(8, 7), untouched.Values());
}

// ---- convolutions ----

enum class FxKernel { kGeneral, kGeneralReference, kDepthwise, kPointwise };

// Gives the convolution entry points one signature, so a table can name its kernel. The reference
// takes no thread count; the others get 1. The depthwise reference has no enumerator and is called
// directly where it is needed.
int FxRunConv(FxKernel k,
              nexa_tensor* out,
              int out_bits,
              const nexa_tensor* in,
              int in_bits,
              const nexa_tensor* w,
              int w_bits,
              const nexa_conv_param* p) {
  const int32_t threads = 1;
  switch (k) {
    case FxKernel::kGeneral:
      return nexa_conv_general_fixed(out, out_bits, in, in_bits, w, w_bits, p,
                                     &threads);
    case FxKernel::kGeneralReference:
      return nexa_conv_general_fixed_reference(out, out_bits, in, in_bits, w,
                                               w_bits, p);
    case FxKernel::kDepthwise:
      return nexa_conv_depthwise_fixed(out, out_bits, in, in_bits, w, w_bits, p,
                                       &threads);
    case FxKernel::kPointwise:
      return nexa_conv_pointwise_fixed(out, out_bits, in, in_bits, w, w_bits, p,
                                       &threads);
  }
  // Reached by no enumerator; -1 differs from the kernels' own results 0, 1 and 2, so a forgotten
  // case cannot pass for one of them.
  return -1;
}

TEST(FixedConvTest, RequantisesEachWindowSumHalfUpAndWrapsTheChannelSum) {
  // One window sum per case through a 1x1 tap (s = 15): the half unit is
  // added before the arithmetic shift.
  struct Case {
    int16_t sum;
    int16_t expected;
  };
  // With s = 15 the half unit is 16384: 16384 + 16384 = 32768 shifts to 1 and 16383 + 16384 =
  // 32767 to 0. On the negative side -16384 reaches exactly 0, and -16385 leaves -1, which the
  // arithmetic shift keeps at -1.
  const Case kRound[] = {{16384, 1}, {16383, 0}, {-16384, 0}, {-16385, -1}};
  for (FxKernel k :
       {FxKernel::kGeneral, FxKernel::kDepthwise, FxKernel::kPointwise})
    for (const Case& c : kRound) {
      SCOPED_TRACE(c.sum);
      // 3x3 with only the centre tap set: the fast walks for the general
      // and depthwise kernels, the flat one for pointwise.
      const bool pointwise = k == FxKernel::kPointwise;
      nexa_conv_param p =
          FxParams(1, 1, pointwise ? 1 : 3, 1, pointwise ? 0 : 1);
      if (k == FxKernel::kDepthwise)
        p.groups = 1;
      // 2x2 is the smallest plane the fast 3x3 walks accept. With only the centre tap set, the
      // zero weights make the border irrelevant and each output depends on one input.
      FxTensor in({2, 2, 1}, {c.sum, c.sum, c.sum, c.sum});
      std::vector<int16_t> w(pointwise ? 1 : 9, 0);
      w[pointwise ? 0 : 4] = 1;
      FxTensor weights({static_cast<int32_t>(w.size())}, w);
      FxTensor out({2, 2, 1});
      // Input bits 15 plus weight bits 0 minus output bits 0 give the shift of 15 that the table
      // is built on.
      ASSERT_EQ(0, FxRunConv(k, &out.t, 0, &in.t, 15, &weights.t, 0, &p));
      EXPECT_EQ(std::vector<int16_t>(4, c.expected), out.Values());
    }

  // Two input channels whose requantised sums are 30000 and 10000: the
  // 16-bit channel sum wraps to -25536.
  for (FxKernel k : {FxKernel::kGeneral, FxKernel::kGeneralReference,
                     FxKernel::kPointwise}) {
    const bool pointwise = k == FxKernel::kPointwise;
    nexa_conv_param p = FxParams(2, 1, pointwise ? 1 : 3, 1, pointwise ? 0 : 1);
    FxTensor in({2, 2, 2},
                {30000, 30000, 30000, 30000, 10000, 10000, 10000, 10000});
    std::vector<int16_t> w(pointwise ? 2 : 18, 0);
    w[pointwise ? 0 : 4] = 1;
    // The weights of an output channel lie one input channel after the other, nine taps each, so
    // the second centre is 9 + 4 = 13. For 1x1 there is one tap per channel, hence index 1.
    w[pointwise ? 1 : 13] = 1;
    FxTensor weights({static_cast<int32_t>(w.size())}, w);
    FxTensor out({2, 2, 1});
    ASSERT_EQ(0, FxRunConv(k, &out.t, 0, &in.t, 0, &weights.t, 0, &p));
    EXPECT_EQ(std::vector<int16_t>(4, -25536), out.Values());
  }
}

TEST(FixedConvTest, FastWalksEqualTheReferenceAtEveryLevel) {
  // Outputs of 8 columns and more take the vector walks in blocks of 16,
  // then one of 8, the rest of a row the scalar one. All-minimum values are the
  // one case where a pair of products overflows 32 bits; shifts run from right
  // (the networks' case) to left.
  struct Case {
    int w, h, stride, in_c, out_c;
    // The weights have 13 bits in this test, so the shift is in_bits + 13 - out_bits. The defaults
    // give 12 + 13 - 9 = 16; the rows with their own bits reach 10, 0 (1 + 13 - 14) and -2 (0 + 13
    // - 15), the last being a left shift.
    int out_bits = 9, in_bits = 12;
    bool minimum = false;
  };
  // What matters is the output width, which splits into 16s, an 8 and a scalar rest. At stride 1,
  // 37 columns are 16 + 16 + 5 and 13 are 8 + 5; at stride 2, 27 columns give 14 outputs, 8 + 6,
  // and 35 give 18, 16 + 2. A change of block size needs widths chosen anew.
  const Case kCases[] = {
      {5, 5, 1, 2, 3},
      {7, 6, 1, 3, 2},
      {17, 6, 1, 1, 1},
      {3, 9, 1, 2, 2},
      {2, 2, 1, 1, 2},
      {9, 9, 2, 2, 3},
      {8, 8, 2, 3, 1},
      {7, 10, 2, 1, 2},
      {16, 3, 2, 2, 2},
      {2, 17, 2, 1, 1},
      {13, 1, 1, 1, 1},
      {37, 5, 1, 2, 3},
      {16, 4, 1, 2, 1},
      {35, 6, 2, 3, 2},
      {64, 3, 2, 1, 2},
      {33, 5, 2, 2, 2, 15, 12},
      {40, 3, 1, 2, 2, 15, 0},
      {34, 4, 2, 2, 2, 14, 1},
      {32, 3, 1, 2, 2, 9, 12, true},
      {33, 4, 2, 2, 1, 15, 0, true},
      {13, 4, 1, 2, 3},
      {27, 3, 2, 3, 2, 15, 0},
      {12, 3, 1, 1, 2, 9, 12, true},
  };
  std::mt19937 rng(129);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " s" +
                 std::to_string(c.stride) + " bits " +
                 std::to_string(c.out_bits) + "/" + std::to_string(c.in_bits));
    const int ow = FxOutExtent(c.w, 3, c.stride, 1),
              oh = FxOutExtent(c.h, 3, c.stride, 1);
    // Weights and inputs both come from here, so a minimum case multiplies -32768 by -32768 = 2^30
    // throughout; two such products already add up to 2^31, one past the signed range.
    auto values = [&](int n) {
      return c.minimum ? std::vector<int16_t>(n, -32768)
                       : FxRandom16(n, &rng, -32768, 32767);
    };
    FxTensor in({c.w, c.h, c.in_c}, values(c.w * c.h * c.in_c));
    nexa_conv_param p = FxParams(c.in_c, c.out_c, 3, c.stride, 1);
    FxTensor w({9 * c.in_c * c.out_c}, values(9 * c.in_c * c.out_c));
    FxTensor expected({ow, oh, c.out_c});
    // The references are run once, outside the level loop, so each SIMD level is held to the same
    // expected values.
    ASSERT_EQ(0, nexa_conv_general_fixed_reference(
                     &expected.t, c.out_bits, &in.t, c.in_bits, &w.t, 13, &p));
    // The depthwise node has as many outputs as inputs and one group per channel, so it ignores
    // out_c and needs just nine weights per channel.
    nexa_conv_param dp = FxParams(c.in_c, c.in_c, 3, c.stride, 1);
    dp.groups = c.in_c;
    FxTensor dw({9 * c.in_c}, values(9 * c.in_c));
    FxTensor dexpected({ow, oh, c.in_c});
    ASSERT_EQ(
        0, nexa_conv_depthwise_fixed_reference(&dexpected.t, c.out_bits, &in.t,
                                               c.in_bits, &dw.t, 13, &dp));
    FxAtEveryLevel([&] {
      // The 5s must not show in the result: the general kernel sums over input channels and
      // therefore has to start from a cleared output.
      FxTensor out({ow, oh, c.out_c},
                   std::vector<int16_t>(ow * oh * c.out_c, 5));
      ASSERT_EQ(0, FxRunConv(FxKernel::kGeneral, &out.t, c.out_bits, &in.t,
                             c.in_bits, &w.t, 13, &p));
      EXPECT_EQ(expected.Values(), out.Values());
      FxTensor dout({ow, oh, c.in_c});
      const int32_t threads = 1;
      // Stored, not accumulated: a second run gives the same values.
      for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(
            0, nexa_conv_depthwise_fixed(&dout.t, c.out_bits, &in.t, c.in_bits,
                                         &dw.t, 13, &dp, &threads));
        EXPECT_EQ(dexpected.Values(), dout.Values());
      }
    });
  }

  // The 6x6 head on a 6x6 input, and a 6x6 window over a larger input.
  for (int side : {6, 9}) {
    SCOPED_TRACE(side);
    // Side 6 gives a single output, which is the head's own walk; side 9 gives 9 - 6 + 1 = 4 per
    // axis and goes through the reference. The shift is 10 + 11 - 4 = 17.
    const int o = FxOutExtent(side, 6, 1, 0);
    FxTensor in({side, side, 2},
                FxRandom16(side * side * 2, &rng, -32768, 32767));
    FxTensor w({36 * 2 * 3}, FxRandom16(36 * 6, &rng, -32768, 32767));
    nexa_conv_param p = FxParams(2, 3, 6, 1, 0);
    FxTensor expected({o, o, 3});
    ASSERT_EQ(0, nexa_conv_general_fixed_reference(&expected.t, 4, &in.t, 10,
                                                   &w.t, 11, &p));
    FxTensor out({o, o, 3});
    ASSERT_EQ(
        0, FxRunConv(FxKernel::kGeneral, &out.t, 4, &in.t, 10, &w.t, 11, &p));
    EXPECT_EQ(expected.Values(), out.Values());
  }
}

// Nodes the fast walks cannot compute (other padding, dilation, inputs under
// 2x2) get the definition, taps outside the input skipped.
TEST(FixedConvTest, OtherPaddingDilationAndTinyInputsFollowTheDefinition) {
  // A plane of ones, all-ones kernel, s = 0: each output is the count of
  // its taps inside the input.
  struct Case {
    const char* name;
    int w, h, pad, dilation, stride;
  };
  const Case kCases[] = {
      {"pad 0", 3, 3, 0, 1, 1},          {"pad 2", 3, 3, 2, 1, 1},
      {"pad 2 stride 2", 4, 3, 2, 1, 2}, {"dilation 2", 5, 5, 2, 2, 1},
      {"1x1 input", 1, 1, 1, 1, 1},      {"1x1 input stride 2", 1, 1, 1, 1, 2},
      {"1x4 input", 1, 4, 1, 1, 1},      {"5x1 input stride 2", 5, 1, 1, 1, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    nexa_conv_param p = FxParams(1, 1, 3, c.stride, c.pad);
    p.dilation_x = p.dilation_y = c.dilation;
    const int ow = FxOutExtent(c.w, 3, c.stride, c.pad, c.dilation),
              oh = FxOutExtent(c.h, 3, c.stride, c.pad, c.dilation);
    FxTensor in({c.w, c.h, 1}, std::vector<int16_t>(c.w * c.h, 1));
    FxTensor w({9}, std::vector<int16_t>(9, 1));
    std::vector<int16_t> expected;
    for (int y = 0; y < oh; ++y)
      for (int x = 0; x < ow; ++x) {
        // Counts the taps that land inside, independently of the library. With padding 2 on a 3x3
        // plane the first window covers -2..0 on both axes and meets one pixel; with dilation 2 on
        // 5x5 the first taps sit at -2, 0 and 2, two inside per axis, so 4.
        int n = 0;
        for (int ky = 0; ky < 3; ++ky)
          for (int kx = 0; kx < 3; ++kx) {
            const int iy = y * c.stride - c.pad + ky * c.dilation;
            const int ix = x * c.stride - c.pad + kx * c.dilation;
            n += iy >= 0 && iy < c.h && ix >= 0 && ix < c.w;
          }
        expected.push_back(static_cast<int16_t>(n));
      }
    FxTensor out({ow, oh, 1});
    ASSERT_EQ(0,
              FxRunConv(FxKernel::kGeneral, &out.t, 0, &in.t, 0, &w.t, 0, &p));
    EXPECT_EQ(expected, out.Values());
    // With one input and one output channel, a single group is also a depthwise node, so the same
    // record and expected counts serve both kernels.
    nexa_conv_param dp = p;
    FxTensor dout({ow, oh, 1});
    ASSERT_EQ(
        0, FxRunConv(FxKernel::kDepthwise, &dout.t, 0, &in.t, 0, &w.t, 0, &dp));
    EXPECT_EQ(expected, dout.Values());
  }

  // A 1x1 node with stride 2 and padding 1 takes the general geometry
  // instead of the flat product (whose output plane is not the input's).
  nexa_conv_param p = FxParams(1, 1, 1, 2, 1);
  FxTensor in({3, 3, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  FxTensor w({1}, {2});
  // The extents are (3 + 2 - 1) / 2 + 1 = 3, equal to the input's, so a size check alone could not
  // tell the two paths apart. The taps fall at -1, 1 and 3 on each axis, and only (1, 1) is
  // inside: 5 * 2 = 10.
  FxTensor out({3, 3, 1});
  ASSERT_EQ(0,
            FxRunConv(FxKernel::kPointwise, &out.t, 0, &in.t, 0, &w.t, 0, &p));
  EXPECT_EQ((std::vector<int16_t>{0, 0, 0, 0, 10, 0, 0, 0, 0}), out.Values());
}

TEST(FixedConvTest, RefusesMismatchesWithoutWriting) {
  struct Case {
    const char* name;
    FxKernel kernel;
    // in_c and out_c go into the parameter record, tensor_in_c and tensor_out_c into the tensors,
    // so that a row can make the two disagree. weights is the element count of the weight tensor.
    int in_c, out_c, tensor_in_c, tensor_out_c, weights;
    int out_bits;
    int expected;
  };
  // Apart from the disagreement it is named after, a row is consistent: 36 = 9 * 2 * 2 weights for
  // the 3x3 general node, 4 = 2 * 2 for 1x1, 18 = 9 * 2 for depthwise. The depthwise 27 = 9 * 3
  // would even cover three outputs, which leaves the channel counts as the ground for refusal.
  const Case kCases[] = {
      {"out channels", FxKernel::kGeneral, 2, 2, 2, 3, 36, 0, 1},
      {"in channels", FxKernel::kGeneral, 2, 2, 3, 2, 36, 0, 1},
      {"pointwise out channels", FxKernel::kPointwise, 2, 2, 2, 3, 4, 0, 1},
      {"short weights", FxKernel::kGeneral, 2, 2, 2, 2, 35, 0, 1},
      {"depthwise more out than in", FxKernel::kDepthwise, 2, 3, 2, 3, 27, 0,
       1},
      {"bits 16", FxKernel::kGeneral, 2, 2, 2, 2, 36, 16, 1},
      {"bits -1", FxKernel::kDepthwise, 2, 2, 2, 2, 18, -1, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int k = c.kernel == FxKernel::kPointwise ? 1 : 3;
    // Padding k / 2 is 1 for 3x3 and 0 for 1x1, which keeps the output at 4x4 as allocated below.
    nexa_conv_param p = FxParams(c.in_c, c.out_c, k, 1, k / 2);
    if (c.kernel == FxKernel::kDepthwise)
      p.groups = c.in_c;
    FxTensor in({4, 4, c.tensor_in_c});
    FxTensor w({c.weights});
    FxTensor out({4, 4, c.tensor_out_c},
                 std::vector<int16_t>(16 * c.tensor_out_c, 7));
    EXPECT_EQ(c.expected,
              FxRunConv(c.kernel, &out.t, c.out_bits, &in.t, 0, &w.t, 0, &p));
    EXPECT_EQ(std::vector<int16_t>(16 * c.tensor_out_c, 7), out.Values());
  }

  // No channels: zeros (general, pointwise), nothing to store (depthwise).
  nexa_conv_param p = FxParams(0, 2, 1, 1, 0);
  FxTensor in({3, 3, 0});
  FxTensor w({1});
  // A sum over no input channels is 0, so the call has to succeed and clear the 7s instead of
  // leaving the output as it was.
  FxTensor out({3, 3, 2}, std::vector<int16_t>(18, 7));
  EXPECT_EQ(0,
            FxRunConv(FxKernel::kPointwise, &out.t, 0, &in.t, 0, &w.t, 0, &p));
  EXPECT_EQ(std::vector<int16_t>(18, 0), out.Values());

  // The scratch plane refused: 2; the general output holds zeros.
  nexa_conv_param p3 = FxParams(1, 1, 3, 1, 1);
  FxTensor in3({4, 4, 1}, std::vector<int16_t>(16, 100));
  FxTensor w3({9}, std::vector<int16_t>(9, 1));
  FxTensor out3({4, 4, 1}, std::vector<int16_t>(16, 7));
  // Armed directly before the call and switched off with 0 directly after it, so that no other
  // allocation is hit. The check in between is an EXPECT because a failing ASSERT would leave the
  // test with the failure still armed.
  nexa_fail_nth_allocation(1);
  EXPECT_EQ(
      2, FxRunConv(FxKernel::kGeneral, &out3.t, 0, &in3.t, 0, &w3.t, 0, &p3));
  nexa_fail_nth_allocation(0);
  // Result 2 differs from result 1 here: a refused argument leaves the output alone, whereas a
  // refused allocation comes after the output has been cleared.
  EXPECT_EQ(std::vector<int16_t>(16, 0), out3.Values());
}

// ---- epilogues and dispatch ----

using FxEpilogueFn = int (*)(nexa_tensor*,
                             int32_t,
                             const nexa_tensor*,
                             int32_t,
                             const nexa_tensor*,
                             int32_t,
                             const nexa_conv_param*);

TEST(FixedEpilogueTest, BiasAndActivations) {
  struct Case {
    const char* name;
    FxEpilogueFn fn;
    int bits, weight_bits;
    int16_t x, bias;
    int16_t expected;
  };
  // ReLU acts on the wide sum: 32767 + 1 = 32768 is positive, passes, and becomes -32768 only when
  // stored. Hard swish of -1.5 is -1.5 * 1.5 / 6 = -0.375, or -384 at 10 bits. At F = 15 the bias
  // 1 << 15 = 32768 plus 32767 makes 65535, and the result 54609 is stored as 54609 - 65536 =
  // -10927.
  const Case kCases[] = {
      {"wF = F adds unchanged", nexa_conv_bias_fixed, 10, 10, 100, -7, 93},
      {"wF = F + 1 rounds half up", nexa_conv_bias_fixed, 10, 11, 0, 1, 1},
      {"wF = F + 1, -0.5 unit", nexa_conv_bias_fixed, 10, 11, 0, -1, 0},
      {"wF < F shifts left", nexa_conv_bias_fixed, 10, 8, 1, 3, 13},
      {"wrap, then ReLU keeps it negative", nexa_conv_bias_relu_fixed, 10, 10,
       32767, 1, -32768},
      {"ReLU clears negatives", nexa_conv_bias_relu_fixed, 10, 10, -5, 1, 0},
      {"ReLU6 above six", nexa_conv_bias_relu6_fixed, 10, 10, 7000, 0, 6144},
      {"ReLU6 below zero", nexa_conv_bias_relu6_fixed, 10, 10, -1, 0, 0},
      // At F = 13 six does not fit 16 bits: the bound is the largest value.
      {"ReLU6 at F = 13", nexa_conv_bias_relu6_fixed, 13, 13, 32000, 767,
       32767},
      {"hswish -three", nexa_conv_bias_hswish_fixed, 10, 10, -3072, 0, 0},
      {"hswish zero", nexa_conv_bias_hswish_fixed, 10, 10, 0, 0, 0},
      {"hswish three", nexa_conv_bias_hswish_fixed, 10, 10, 3072, 0, 3072},
      {"hswish -1.5", nexa_conv_bias_hswish_fixed, 10, 10, -1536, 0, -384},
      {"hswish three at F = 12", nexa_conv_bias_hswish_fixed, 12, 12, 12288, 0,
       12287},
      {"hswish at F = 0", nexa_conv_bias_hswish_fixed, 0, 0, 4, 0, 4},
      // D = 65535 (about 2.0): c * D passes 2^32 and stays exact.
      {"hswish at F = 15", nexa_conv_bias_hswish_fixed, 15, 0, 32767, 1,
       -10927},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    nexa_conv_param p = FxParams(1, 1, 1, 1, 0);
    FxTensor out({2, 1, 1}, {c.x, c.x});
    // The bias follows the convolution weights. A 1x1 node with one channel has one weight, so the
    // bias is element 1; the weight is 0 because an epilogue does not read it.
    FxTensor w({2}, {0, c.bias});
    // Output and input are the same tensor, as the epilogues require. Both pixels are checked
    // because one bias serves the whole plane.
    ASSERT_EQ(0, c.fn(&out.t, c.bits, &out.t, c.bits, &w.t, c.weight_bits, &p));
    EXPECT_EQ(c.expected, out.v[0]);
    EXPECT_EQ(c.expected, out.v[1]);
  }

  // Channel count other than out_channels: 1, untouched. No pixel: 0.
  nexa_conv_param p = FxParams(1, 2, 1, 1, 0);
  FxTensor out({2, 1, 1}, {4, 4});
  // Two weights and two biases, enough for the two channels of the record, so the refusal can only
  // come from the tensor having one plane.
  FxTensor w({4}, {1, 1, 1, 1});
  EXPECT_EQ(1, nexa_conv_bias_fixed(&out.t, 8, &out.t, 8, &w.t, 8, &p));
  EXPECT_EQ((std::vector<int16_t>{4, 4}), out.Values());
  // The two planes match the record but hold no pixels: a valid call with nothing to do, not an
  // argument error.
  FxTensor empty({0, 1, 2});
  EXPECT_EQ(0,
            nexa_conv_bias_relu_fixed(&empty.t, 8, &empty.t, 8, &w.t, 8, &p));
}

TEST(FixedDispatchTest, ChoosesTheKernelAndTheEpilogue) {
  // Input 2x2 of one channel holding 8; 3x3 with only the centre tap (or a
  // 1x1) weight 1, bias -10, all at 0 fraction bits: raw convolution 8,
  // biased -2.
  struct Case {
    const char* name;
    bool bn;  // op 13
    int activation, has_bias, kernel, groups;
    int expected_ret;
    int16_t expected;
  };
  // The value tells which steps ran: 8 is the bare convolution, -2 has the bias, 0 was clamped
  // after it, and 5 is the untouched output. Op 13 reaches -2 although has_bias is 0. An
  // activation code without an epilogue leaves even the bias out, code 3 for op 12 and code 4 for
  // op 13. Two groups over one channel fit neither the one-group nor the depthwise kernel.
  const Case kCases[] = {
      {"op 12 bias", false, 0, 1, 3, 1, 0, -2},
      {"op 12 bias ReLU", false, 1, 1, 3, 1, 0, 0},
      {"op 12 activation 3 leaves the raw convolution", false, 3, 1, 3, 1, 0,
       8},
      {"op 12 activation 6 leaves the raw convolution", false, 6, 1, 3, 1, 0,
       8},
      {"op 12 no bias, activation 0", false, 0, 0, 3, 1, 0, 8},
      {"op 12 no bias, activation 2", false, 2, 0, 3, 1, 0, 8},
      {"op 12 pointwise", false, 0, 1, 1, 1, 0, -2},
      {"op 12 depthwise", false, 0, 1, 3, 1, 0, -2},
      {"op 13 bias", true, 0, 0, 3, 1, 0, -2},
      {"op 13 ReLU6", true, 3, 0, 3, 1, 0, 0},
      {"op 13 activation 4 does nothing more", true, 4, 0, 3, 1, 0, 8},
      {"unsupported grouping", true, 0, 0, 3, 2, 1, 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    nexa_conv_param p = FxParams(1, 1, c.kernel, 1, c.kernel / 2);
    p.groups = c.groups;
    p.has_bias = c.has_bias;
    FxTensor in({2, 2, 1}, {8, 8, 8, 8});
    std::vector<int16_t> w(c.kernel * c.kernel + 1, 0);
    // Integer division finds the centre for both sizes: 9 / 2 = 4 for 3x3 and 1 / 2 = 0 for 1x1.
    // The last element is the bias.
    w[c.kernel * c.kernel / 2] = 1;
    w.back() = -10;
    FxTensor weights({static_cast<int32_t>(w.size())}, w);
    FxTensor out({2, 2, 1}, {5, 5, 5, 5});
    const int32_t threads = 1;
    int ret;
    if (c.bn) {
      nexa_conv_bn_params bp = {p, 0.0f, c.activation};
      ret = nexa_conv_bn_act_fixed(&out.t, 0, &in.t, 0, &weights.t, 0, &bp,
                                   &threads);
    } else {
      nexa_conv_act_params ap = {p, c.activation};
      ret = nexa_conv_act_fixed(&out.t, 0, &in.t, 0, &weights.t, 0, &ap,
                                &threads);
    }
    EXPECT_EQ(c.expected_ret, ret);
    EXPECT_EQ(std::vector<int16_t>(4, c.expected), out.Values());
  }

  // Without a bias, ReLU only clamps; it needs the thread count.
  nexa_conv_act_params ap = {FxParams(1, 1, 1, 1, 0), NEXA_ACT_RELU};
  FxTensor in({2, 1, 1}, {-3, 4});
  // No bias is stored behind the weight, so the call can succeed only if has_bias 0 keeps the
  // kernel from asking for one.
  FxTensor w({1}, {1});
  FxTensor out({2, 1, 1});
  const int32_t threads = 1;
  EXPECT_EQ(0,
            nexa_conv_act_fixed(&out.t, 0, &in.t, 0, &w.t, 0, &ap, &threads));
  EXPECT_EQ((std::vector<int16_t>{0, 4}), out.Values());
  EXPECT_EQ(1, nexa_conv_act_fixed(&out.t, 0, &in.t, 0, &w.t, 0, &ap, nullptr));
  // A kernel failure skips the epilogue.
  FxTensor wrong({2, 1, 3}, {5, 5, 5, 5, 5, 5});
  EXPECT_EQ(1,
            nexa_conv_act_fixed(&wrong.t, 0, &in.t, 0, &w.t, 0, &ap, &threads));
  EXPECT_EQ(std::vector<int16_t>(6, 5), wrong.Values());
}

TEST(FixedPointwiseTest, RoundsEachProductAndWraps) {
  struct Case {
    const char* name;
    std::vector<int16_t> in;  // two planes of one pixel
    std::vector<int16_t> w;   // one row of two weights
    int in_bits, w_bits, out_bits;
    int16_t expected;
  };
  // With s = 1 the products -1 and 1 become (-1 + 1) >> 1 = 0 and (1 + 1) >> 1 = 1. With s = 4 + 4
  // - 8 = 0 the result is 15 + 24 = 39, and with s = -2 it is 15 << 2 = 60.
  const Case kCases[] = {
      {"-0.5 unit", {-1, 0}, {1, 0}, 1, 0, 0, 0},
      {"+0.5 unit", {1, 0}, {1, 0}, 1, 0, 0, 1},
      {"32767 + 1", {32767, 1}, {1, 1}, 0, 0, 0, -32768},
      {"s = 0 keeps the product", {3, 4}, {5, 6}, 4, 4, 8, 39},
      {"s < 0 shifts left", {3, 0}, {5, 0}, 0, 0, 2, 60},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    nexa_conv_param p = FxParams(2, 1, 1, 1, 0);
    FxTensor in({1, 1, 2}, c.in);
    FxTensor w({2}, c.w);
    FxTensor out({1, 1, 1});
    // The output tensor is shared by the levels, so from the second one on the kernel starts from
    // the previous result and must replace it, not add to it.
    FxAtEveryLevel([&] {
      ASSERT_EQ(0, FxRunConv(FxKernel::kPointwise, &out.t, c.out_bits, &in.t,
                             c.in_bits, &w.t, c.w_bits, &p));
      EXPECT_EQ(c.expected, out.v[0]);
    });
  }
  // Whole planes: blocks of 16 pixels in groups of four output channels go
  // through the vector walk, the rest through the scalar one; both equal
  // the definition for shifts from left to the largest, on random and on
  // all-minimum values.
  std::mt19937 rng(31);
  // The shifts are -2, 0, 1, 15, 16, 29 and 30. Even at 30 with all-minimum values the rounding
  // fits: 2^30 + 2^29 is below 2^31 and shifts down to 1.
  const struct {
    int in_bits, w_bits, out_bits;
  } kShifts[] = {{0, 0, 2},  {4, 4, 8},   {1, 0, 0},  {15, 0, 0},
                 {15, 1, 0}, {15, 14, 0}, {15, 15, 0}};
  for (bool minimum : {false, true})
    for (const auto& b : kShifts) {
      SCOPED_TRACE(std::to_string(b.in_bits + b.w_bits - b.out_bits) +
                   (minimum ? " minimum" : ""));
      auto values = [&](int n) {
        return minimum ? std::vector<int16_t>(n, -32768)
                       : FxRandom16(n, &rng, -32768, 32767);
      };
      // Six outputs are one group of four and two left over, and 37 pixels are two blocks of 16
      // and five left over, so the vector walk and both kinds of remainder are covered.
      nexa_conv_param p = FxParams(5, 6, 1, 1, 0);
      FxTensor in({37, 1, 5}, values(37 * 5));
      FxTensor w({30}, values(30));
      FxTensor expected({37, 1, 6});
      // The general reference can stand in as the definition because a 1x1 window sum is a single
      // product, so rounding per window and rounding per product are the same.
      ASSERT_EQ(
          0, nexa_conv_general_fixed_reference(&expected.t, b.out_bits, &in.t,
                                               b.in_bits, &w.t, b.w_bits, &p));
      FxAtEveryLevel([&] {
        FxTensor out({37, 1, 6});
        ASSERT_EQ(0, FxRunConv(FxKernel::kPointwise, &out.t, b.out_bits, &in.t,
                               b.in_bits, &w.t, b.w_bits, &p));
        EXPECT_EQ(expected.Values(), out.Values());
      });
    }
}

// ---- other layers ----

TEST(FixedBiasAddTest, AlignsAddsAndRoundsOnce) {
  struct Case {
    const char* name;
    int in_bits, bias_bits, out_bits;
    int16_t x, b, expected;
  };
  // In the first row the common bits are 12, so the bias becomes 1024 << 2 = 4096, the sum is
  // 8192, and (8192 + 4) >> 3 = 1024. Halves go up: 3 becomes (3 + 1) >> 1 = 2 and -3 becomes (-3
  // + 1) >> 1 = -1.
  const Case kCases[] = {
      {"1.0 + 1.0 at 12, 10 -> 9", 12, 10, 9, 4096, 1024, 1024},
      {"3 at 11 -> 10", 11, 11, 10, 3, 0, 2},
      {"-3 at 11 -> 10", 11, 11, 10, -3, 0, -1},
      {"m = oF, no rounding", 8, 8, 8, 5, 6, 11},
      {"m < oF shifts left", 4, 4, 6, 5, 6, 44},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FxTensor in({1, 1, 1}, {c.x});
    FxTensor b({1}, {c.b});
    FxTensor out({1, 1, 1});
    ASSERT_EQ(0, nexa_bias_add_fixed(&out.t, c.out_bits, &in.t, c.in_bits, &b.t,
                                     c.bias_bits));
    EXPECT_EQ(c.expected, out.v[0]);
  }
  // Per channel: one value fills its plane.
  FxTensor in({2, 2, 2});
  // The input is zero, so the output is the bias alone, brought from 8 to 7 bits: (3 + 1) >> 1 = 2
  // and (-4 + 1) >> 1 = -2.
  FxTensor b({2}, {3, -4});
  FxTensor out({2, 2, 2});
  ASSERT_EQ(0, nexa_bias_add_fixed(&out.t, 7, &in.t, 8, &b.t, 8));
  EXPECT_EQ((std::vector<int16_t>{2, 2, 2, 2, -2, -2, -2, -2}), out.Values());
  // Three values match neither the eight elements nor the two planes, so neither form of bias
  // applies.
  FxTensor odd({3});
  EXPECT_EQ(1, nexa_bias_add_fixed(&out.t, 7, &in.t, 8, &odd.t, 8));
  FxTensor other({2, 2, 3});
  EXPECT_EQ(1, nexa_bias_add_fixed(&other.t, 7, &in.t, 8, &b.t, 8));
}

TEST(FixedBatchNormTest, NormalisesPerElement) {
  struct Case {
    const char* name;
    float epsilon;
    int16_t x, gamma, beta, mean, var;
    int in_bits, g_bits, b_bits, m_bits, v_bits, out_bits;
    int16_t expected;
  };
  // P, the fraction bits of the quotient, is the larger of inF and mF, plus gF, minus vF. In the
  // first two rows it is 0 + 15 - 15 = 0, so the second row's 103 * 4096 / 103 = 4096 is shifted
  // left by 2 for the output. The last two rows differ in their results only through the precision
  // of the root: 4096 * 4097 is divided by 4097 in one and by 4096 in the other.
  const Case kCases[] = {
      // εF at vF = 15 is trunc(2^30 * 1e-5) = 10737; with variance 0 the
      // denominator is trunc(sqrt(10737)) = 103, and 103 * 0.5 / 103 = 0.5.
      {"epsilon alone", 1e-5f, 103, 16384, 0, 0, 0, 0, 15, 0, 0, 15, 0, 16384},
      {"P < oF shifts left", 1e-5f, 103, 4096, 0, 0, 0, 0, 15, 0, 0, 15, 2,
       16384},
      // P = 8 < bF = 10: beta (0.25) shifted right by 2, rounded: 64.
      {"beta above P", 1e-5f, 256, 256, 256, 128, 256, 8, 8, 10, 8, 8, 8, 192},
      {"inF < mF aligns the input up", 1e-5f, 64, 256, 0, 128, 256, 6, 8, 8, 8,
       8, 8, 128},
      {"a zero denominator counts as 1", 0.0f, 5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
       5},
      // (16392 << 10) = 16785408 lies above 2^24: its single-precision root
      // truncates to 4097, the double one to 4096.
      {"single root when inF >= mF", 0.0f, 4096, 4097, 0, 0, 16392, 0, 10, 0, 0,
       10, 0, 4096},
      {"double root when inF < mF", 0.0f, 2048, 4097, 0, 0, 16392, 0, 10, 0, 1,
       10, 1, 4097},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    nexa_bn_params block = {0, c.epsilon};
    FxTensor in({1}, {c.x});
    // Sections follow each other in the order gamma, beta, mean, variance, each as long as the
    // output; with one element that is one value per section.
    FxTensor params({4}, {c.gamma, c.beta, c.mean, c.var});
    FxTensor out({1});
    ASSERT_EQ(0,
              nexa_bn1d_fixed(&out.t, c.out_bits, &in.t, c.in_bits, &params.t,
                              c.g_bits, c.b_bits, c.m_bits, c.v_bits, &block));
    EXPECT_EQ(c.expected, out.v[0]);
  }

  nexa_bn_params block = {0, 1e-5f};
  FxTensor in({2}, {1, 2});
  // Two output elements need 4 * 2 = 8 parameters, so 6 are too few. The empty tensor further down
  // needs none, and the same six are then accepted.
  FxTensor shortp({6});
  FxTensor out({2}, {9, 9});
  EXPECT_EQ(1,
            nexa_bn1d_fixed(&out.t, 8, &in.t, 8, &shortp.t, 8, 8, 8, 8, &block))
      << "parameters shorter than 4n";
  EXPECT_EQ(
      1, nexa_bn1d_fixed(&out.t, 8, &in.t, 8, &shortp.t, -1, 8, 8, 8, &block));
  EXPECT_EQ((std::vector<int16_t>{9, 9}), out.Values());
  FxTensor none({0});
  EXPECT_EQ(0, nexa_bn1d_fixed(&none.t, 8, &none.t, 8, &shortp.t, 8, 8, 8, 8,
                               &block));
}

TEST(FixedAffineTest, SamplesThroughTheMatrix) {
  nexa_affine_params block = {};
  // The identity at tF = 14 on a 100-wide ramp: stepX = 16384 / 100 = 163
  // (not 163.84), so sample positions drift left, by half a pixel at the
  // right edge. The ramp makes the position readable from the value.
  {
    std::vector<int16_t> ramp(100);
    for (int x = 0; x < 100; ++x)
      ramp[x] = static_cast<int16_t>(100 * x);
    FxTensor in({100, 1, 1}, ramp);
    FxTensor m({6}, {16384, 0, 0, 0, 16384, 0});
    FxTensor out({100, 1, 1});
    ASSERT_EQ(
        0, nexa_affine_sample_fixed(&out.t, 10, &in.t, 10, &m.t, 14, &block));
    // At x = 0 the position is about -0.003, just outside the plane, so the ramp formula starts to
    // hold at 1.
    for (int x = 1; x < 100; ++x) {
      SCOPED_TRACE(x);
      // Repeats the kernel's pixel-centre coordinate with the truncated step, then maps -1..1 to
      // pixels. For x = 99: 199 * 163 - 16384 = 16053, about 0.9798, which is position 98.49 and
      // not 99, hence a value near 9849.
      const double xn = ((2.0 * x + 1) * 163 - 16384) / 16384.0;
      const double position = (xn + 1) / 2 * 100 - 0.5;
      EXPECT_NEAR(100 * position, out.v[x], 2.0);
    }
    EXPECT_NEAR(9900 - 51, out.v[99], 2.0) << "the drift of stepX 163";
  }
  // A shift by the whole width maps every sample outside: zeros. Half a
  // width blends the edge pixel with zero.
  {
    FxTensor in({2, 1, 1}, {1000, 1000});
    // Normalised coordinates span 2, and 32767 at 14 bits is just under 2.0, so the shift is a
    // hair less than the full width. Pixel 1 lands near 3, well outside. Pixel 0 lands near
    // 1.9999, between the edge pixel and the zero beyond it, which is why it is only bounded.
    FxTensor away({6}, {16384, 0, 32767, 0, 16384, 0});
    FxTensor out({2, 1, 1}, {7, 7});
    ASSERT_EQ(0, nexa_affine_sample_fixed(&out.t, 10, &in.t, 10, &away.t, 14,
                                          &block));
    EXPECT_EQ(0, out.v[1]);
    EXPECT_LT(out.v[0], 1000);
  }
  // A 2-D output is one plane; 7 matrix elements, zero-width output and
  // more output planes than input planes are refused.
  {
    FxTensor in({4, 4}, std::vector<int16_t>(16, 100));
    FxTensor m({6}, {16384, 0, 0, 0, 16384, 0});
    FxTensor out({4, 4});
    ASSERT_EQ(0,
              nexa_affine_sample_fixed(&out.t, 8, &in.t, 8, &m.t, 14, &block));
    // Element 5 is column 1, row 1, an inner pixel. With a width of 4 the step 16384 / 4 is exact,
    // so there is no drift and the constant comes back unchanged.
    EXPECT_EQ(100, out.v[5]);
    FxTensor m7({7});
    EXPECT_EQ(1,
              nexa_affine_sample_fixed(&out.t, 8, &in.t, 8, &m7.t, 14, &block));
    FxTensor zero({0, 4});
    EXPECT_EQ(1,
              nexa_affine_sample_fixed(&zero.t, 8, &in.t, 8, &m.t, 14, &block));
    FxTensor planes({4, 4, 2});
    EXPECT_EQ(
        1, nexa_affine_sample_fixed(&planes.t, 8, &in.t, 8, &m.t, 14, &block));
    EXPECT_EQ(1,
              nexa_affine_sample_fixed(&out.t, 8, &in.t, 8, &m.t, 14, nullptr));
  }
}

TEST(FixedConcatTest, JoinsAlongEachAxis) {
  // Values name their input (1xx, 2xx) and position.
  auto seq = [](int base, int n) {
    std::vector<int16_t> v(n);
    for (int i = 0; i < n; ++i)
      v[i] = static_cast<int16_t>(base + i);
    return v;
  };
  {
    // Widths 3 + 5, H 2, C 4: every one of the 8 rows is 3 then 5 values.
    FxTensor a({3, 2, 4}, seq(100, 24)), b({5, 2, 4}, seq(200, 40));
    FxTensor out({8, 2, 4});
    const nexa_tensor* ins[] = {&a.t, &b.t};
    const int32_t bits[] = {8, 8};
    ASSERT_EQ(0, nexa_concat_fixed(&out.t, 8, ins, bits, 0, 2));
    // Joining widths works on rows, and a row's place does not depend on its plane, so r counts
    // height times channels. Row 1 has to be 103..105 followed by 205..209.
    for (int r = 0; r < 8; ++r)
      for (int x = 0; x < 8; ++x)
        EXPECT_EQ(x < 3 ? 100 + r * 3 + x : 200 + r * 5 + x - 3,
                  out.v[r * 8 + x]);
  }
  {
    // Heights 2 + 3, W 2, C 4: each plane holds 2 rows of a, 3 of b.
    FxTensor a({2, 2, 4}, seq(100, 16)), b({2, 3, 4}, seq(200, 24));
    FxTensor out({2, 5, 4});
    const nexa_tensor* ins[] = {&a.t, &b.t};
    const int32_t bits[] = {8, 8};
    ASSERT_EQ(0, nexa_concat_fixed(&out.t, 8, ins, bits, 1, 2));
    // A plane of the output is 2 * 2 = 4 values of a and 3 * 2 = 6 of b. Plane 1 must read
    // 104..107 and then 206..211, which would fail if the inputs were simply laid end to end.
    for (int c = 0; c < 4; ++c)
      for (int i = 0; i < 10; ++i)
        EXPECT_EQ(i < 4 ? 100 + c * 4 + i : 200 + c * 6 + i - 4,
                  out.v[c * 10 + i]);
  }
  {
    FxTensor a({3, 2, 2}, seq(100, 12));
    FxTensor out({3, 2, 2});
    const nexa_tensor* ins[] = {&a.t};
    const int32_t bits[] = {5};
    ASSERT_EQ(0, nexa_concat_fixed(&out.t, 5, ins, bits, 2, 1));
    EXPECT_EQ(a.Values(), out.Values()) << "one input is a copy";
  }
  {
    // Inputs with more bits than the output are brought down, rounding.
    FxTensor a({2}, {6, -6}), b({2}, {5, -5});
    FxTensor out({4});
    const nexa_tensor* ins[] = {&a.t, &b.t};
    // The first input drops two bits: (6 + 2) >> 2 = 2 and (-6 + 2) >> 2 = -1. The second already
    // has the output's 8 bits and is copied as it is.
    const int32_t bits[] = {10, 8};
    ASSERT_EQ(0, nexa_concat_fixed(&out.t, 8, ins, bits, 0, 2));
    EXPECT_EQ((std::vector<int16_t>{2, -1, 5, -5}), out.Values());
  }
  struct Bad {
    const char* name;
    int axis;
    int32_t bits;
    std::vector<int32_t> out_ext;
  };
  // bits applies to the first input only. Two inputs of width 2 fill an axis of 4, so 5 leaves a
  // gap, and a height of 3 disagrees with their height of 2.
  const Bad kBad[] = {
      {"axis 2 of a 2-D output", 2, 8, {2, 4}},
      {"fraction bits 16", 0, 16, {4, 2}},
      {"inputs do not fill the axis", 0, 8, {5, 2}},
      {"other extent differs", 0, 8, {4, 3}},
  };
  for (const Bad& c : kBad) {
    SCOPED_TRACE(c.name);
    FxTensor a({2, 2}, {1, 2, 3, 4}), b({2, 2}, {5, 6, 7, 8});
    int n = 1;
    for (int e : c.out_ext)
      n *= e;
    FxTensor out(c.out_ext, std::vector<int16_t>(n, 9));
    const nexa_tensor* ins[] = {&a.t, &b.t};
    const int32_t bits[] = {c.bits, 8};
    EXPECT_EQ(1, nexa_concat_fixed(&out.t, 8, ins, bits, c.axis, 2));
    EXPECT_EQ(std::vector<int16_t>(n, 9), out.Values());
  }
}

TEST(FixedLinearTest, EveryRowWithRoundedProductsAndShiftedBias) {
  // Two rows of two features, two outputs; bias -1 unit at wF 9 for output
  // 0, 3 for output 1; out at 8.
  nexa_linear_param p = {2, 2, 1};
  FxTensor in({2, 2}, {256, 128, -256, 0});    // 1.0, 0.5 / -1.0, 0 at 8 bits
  // Weight rows {512, 0} and {256, 512}, then the two biases. The bias goes from 9 to 8 bits by a
  // plain shift without the half unit: 3 gives 1 where the rounding convolution epilogue would
  // give 2.
  FxTensor w({6}, {512, 0, 256, 512, -1, 3});  // at 9 bits
  FxTensor out({2, 2}, {7, 7, 7, 7});
  ASSERT_EQ(0, nexa_linear_fixed(&out.t, 8, &in.t, 8, &w.t, 9, &p));
  // Row 0: out0 = 1.0 * 1.0 -> 256, bias -1 >> 1 = -1 -> 255;
  //        out1 = 0.5 + 0.5 -> 256, bias 3 >> 1 = 1 -> 257.
  // Row 1: out0 = -256, -1 -> -257; out1 = -128, +1 -> -127.
  EXPECT_EQ((std::vector<int16_t>{255, 257, -257, -127}), out.Values());
  p.has_bias = 0;
  // The biases are still in the weight tensor but are ignored now; surplus elements are no reason
  // to refuse.
  ASSERT_EQ(0, nexa_linear_fixed(&out.t, 8, &in.t, 8, &w.t, 9, &p));
  EXPECT_EQ((std::vector<int16_t>{256, 256, -256, -128}), out.Values());
  // Sums past the 16-bit range wrap.
  FxTensor big({2, 1}, {32767, 32767});
  FxTensor ones({4}, {1, 1, 1, 1});
  FxTensor o1({2, 1});
  ASSERT_EQ(0, nexa_linear_fixed(&o1.t, 0, &big.t, 0, &ones.t, 0, &p));
  // 32767 + 32767 = 65534, whose low 16 bits read as -2.
  EXPECT_EQ(-2, o1.v[0]);
  // The record asks for three features per row while the input has two.
  nexa_linear_param wrong = {3, 2, 0};
  EXPECT_EQ(1, nexa_linear_fixed(&out.t, 8, &in.t, 8, &w.t, 9, &wrong));
}

TEST(FixedPoolTest, AveragesFullWindows) {
  // k = 2 on a 5x3 plane: windows at columns 0-1, 2-3 and row 0-1 only.
  FxTensor in({5, 3, 1},
              {-1, -1, 4, 4, 99, -1, 0, 4, 4, 99, 99, 99, 99, 99, 99});
  FxTensor out({2, 1, 1}, {7, 7});
  ASSERT_EQ(0, nexa_avg_pool_fixed(&out.t, 8, &in.t, 8, 2));
  EXPECT_EQ((std::vector<int16_t>{0, 4}), out.Values())
      << "-3 / 4 truncates toward zero";
  // The mean is truncated before the bits are adjusted: -3 / 4 = 0 stays 0 after the shift,
  // whereas shifting first would give -12 / 4 = -3. The second window goes from 4 to 4 << 2 = 16,
  // and to 2 with one bit fewer below.
  ASSERT_EQ(0, nexa_avg_pool_fixed(&out.t, 10, &in.t, 8, 2));
  EXPECT_EQ((std::vector<int16_t>{0, 16}), out.Values());
  ASSERT_EQ(0, nexa_avg_pool_fixed(&out.t, 7, &in.t, 8, 2));
  EXPECT_EQ((std::vector<int16_t>{0, 2}), out.Values());
  struct Bad {
    const char* name;
    int out_bits, in_bits, k;
    std::vector<int32_t> out_ext;
  };
  // With k = 2 the 5x3 plane has 5 / 2 = 2 by 3 / 2 = 1 full windows, so an output of 3x2 asks for
  // windows that do not exist.
  const Bad kBad[] = {
      {"outF 16", 16, 8, 2, {2, 1, 1}},
      {"inF -1", 8, -1, 2, {2, 1, 1}},
      {"k 0", 8, 8, 0, {2, 1, 1}},
      {"output past the full windows", 8, 8, 2, {3, 2, 1}},
  };
  for (const Bad& c : kBad) {
    SCOPED_TRACE(c.name);
    // Six 7s suit the largest output here; FxTensor cuts the list down for the smaller ones.
    FxTensor o(c.out_ext, std::vector<int16_t>(6, 7));
    EXPECT_EQ(1, nexa_avg_pool_fixed(&o.t, c.out_bits, &in.t, c.in_bits, c.k));
    EXPECT_EQ(7, o.v[0]);
  }
}

TEST(FixedActivationTest, HardSwishAndSigmoid) {
  struct Case {
    int in_bits, out_bits;
    int16_t x, expected;
  };
  // Some results lie one or two units below the exact value: 12287 for 12288, 21843 for about
  // 21845, 32765 for 32767. They are compared exactly, so another way of dividing by 6 would break
  // these rows even if it were closer.
  const Case kCases[] = {
      {10, 10, -3072, 0},
      {10, 10, 0, 0},
      {10, 10, 3072, 3072},
      {12, 12, 12288, 12287},
      {10, 10, -1536, -384},
      {10, 8, 3072, 768},
      // x * (x + 3) passes 2^31 here: the product is kept in 64 bits.
      {15, 15, 32767, 21843},
      {0, 0, 32767, 32765},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.in_bits) + "->" + std::to_string(c.out_bits) +
                 " x " + std::to_string(c.x));
    FxTensor in({1}, {c.x});
    FxTensor out({1});
    ASSERT_EQ(0, nexa_hswish_fixed(&out.t, c.out_bits, &in.t, c.in_bits));
    EXPECT_EQ(c.expected, out.v[0]);
  }
  // At 8 fraction bits these are 0, about 128, -128 and 2.0. The first gives 0.5 * 32768 = 16384;
  // at 128 the curve is so close to 1 that the result would round to 32768, which does not fit and
  // is held at 32767.
  FxTensor in({4}, {0, 32767, -32768, 512});
  FxTensor out({4});
  ASSERT_EQ(0, nexa_sigmoid_fixed(&out.t, &in.t, 8));
  EXPECT_EQ(16384, out.v[0]);
  EXPECT_EQ(32767, out.v[1]) << "never 32768 stored as -32768";
  EXPECT_EQ(0, out.v[2]);
  // A tolerance of 0.5 accepts nothing but the exact value rounded to the nearest integer.
  EXPECT_NEAR(32768.0 / (1.0 + exp(-2.0)), out.v[3], 0.5);
}

}  // namespace
