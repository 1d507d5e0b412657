/*
 * Checks how the SIMD level is chosen, then runs convolutions, matrix products and image
 * converters at each level the CPU has and compares their output byte for byte with the baseline.
 * Inputs come from fixed seeds, so two runs differ only in the level in force. A run gathers its
 * outputs as named byte vectors in a fixed order, which lets the comparison pair them by index.
 * The level is process-wide, so it has to be put back after the test.
 */
#include "nexa/nexa_simd.h"

#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "nexa/cg/cpu/nexa_conv_kernels.h"
#include "nexa/image/nexa_image.h"
#include "nexa/matrix/nexa_matrix_product.h"

namespace nexa_simd_test {

TEST(NexaSimdTest, EnvironmentValueCapsTheCpuLevel) {
  const struct {
    const char* value;
    int cpu;
    int want;
  } kCases[] = {
      {nullptr, NEXA_SIMD_AVX512, NEXA_SIMD_AVX512},
      {"scalar", NEXA_SIMD_AVX512, NEXA_SIMD_BASE},
      {"sse", NEXA_SIMD_AVX512, NEXA_SIMD_BASE},
      {"avx2", NEXA_SIMD_AVX512, NEXA_SIMD_AVX2},
      {"avx512", NEXA_SIMD_AVX512, NEXA_SIMD_AVX512},
      {"avx512", NEXA_SIMD_AVX2, NEXA_SIMD_AVX2},
      {"avx2", NEXA_SIMD_BASE, NEXA_SIMD_BASE},
      {"AVX2", NEXA_SIMD_AVX2, NEXA_SIMD_AVX2},
      {"", NEXA_SIMD_AVX2, NEXA_SIMD_AVX2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(c.want, nexa_simd_level_of(c.value, c.cpu));
  }
  // A run forced to a level must get it: a misspelt value would quietly
  // test the CPU's level again.
  if (const char* forced = getenv("NEXA_SIMD")) {
    const std::string value = forced;
    EXPECT_TRUE(value == "scalar" || value == "sse" || value == "avx2" ||
                value == "avx512")
        << "NEXA_SIMD=" << value;
  }
  // nexa_simd_level must be on its configured value here, which is why the test below undoes its
  // override.
  EXPECT_EQ(nexa_simd_level_of(getenv("NEXA_SIMD"), nexa_cpu_simd_level()),
            nexa_simd_level());
}

std::vector<float> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v)
    x = d(rng);
  return v;
}

// Describes caller memory as a w x h x c float tensor without copying: data is only pointed to, so
// the vector behind it must outlive the tensor. Fields not set here stay zero from the memset.
nexa_tensor Planar(int w, int h, int c, float* data) {
  nexa_tensor t;
  memset(&t, 0, sizeof(t));
  t.kind = NEXA_TENSOR_KIND;
  t.code = 6;
  t.dims = 3;
  t.extents[0] = w;
  t.extents[1] = h;
  t.extents[2] = c;
  t.element_size = 4;
  t.count = int64_t{w} * h * c;
  t.byte_size = t.count * 4;
  t.data = data;
  return t;
}

// Comparing raw bytes is stricter than comparing floats: 0.0 and -0.0 differ here, though == calls
// them equal.
template <typename T>
std::vector<uint8_t> Bytes(const std::vector<T>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  memcpy(b.data(), v.data(), b.size());
  return b;
}

using Results = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// One convolution of `kind` (0 dense, 1 depthwise, 2 pointwise).
std::vector<uint8_t> Convolve(int kind,
                              int w,
                              int h,
                              int cin,
                              int cout,
                              int k,
                              int stride,
                              int pad) {
  nexa_conv_param p = {};
  p.in_channels = cin;
  p.out_channels = cout;
  p.kernel_w = p.kernel_h = k;
  p.stride_x = p.stride_y = stride;
  p.pad_x = p.pad_y = pad;
  p.dilation_x = p.dilation_y = 1;
  p.groups = kind == 1 ? cin : 1;
  std::vector<float> in = Random(size_t(w) * h * cin, 1);
  // Depthwise takes one k x k filter per output channel; the other kinds take one per pair of
  // input and output channel. Dense from 2 to 20 channels with k = 3 needs 2 * 20 * 9 = 360
  // weights.
  std::vector<float> weights =
      Random(size_t(kind == 1 ? 1 : cin) * cout * k * k, 2);
  // Output size with integer division: 37 wide, k = 3, stride 2, pad 1 gives (37 + 2 - 3) / 2 + 1
  // = 19.
  const int wo = (w + 2 * pad - k) / stride + 1;
  const int ho = (h + 2 * pad - k) / stride + 1;
  // The 7 is a marker: an element that one copy writes and another skips shows up as a difference.
  std::vector<float> out(size_t(wo) * ho * cout, 7.0f);
  nexa_tensor ti = Planar(w, h, cin, in.data());
  nexa_tensor tw = Planar(int(weights.size()), 1, 1, weights.data());
  nexa_tensor to = Planar(wo, ho, cout, out.data());
  int ret = kind == 0 ? nexa_conv_general_direct(&to, &ti, &tw, &p, nullptr)
            : kind == 1
                ? nexa_conv_depthwise_direct(&to, &ti, &tw, &p, nullptr)
                : nexa_conv_pointwise_direct(&to, &ti, &tw, &p, nullptr);
  // EXPECT and not ASSERT, since ASSERT returns without a value and this function must return one.
  EXPECT_EQ(0, ret);
  return Bytes(out);
}

template <typename T>
using SmallFn =
    int (*)(const T*, int, int, int, const T*, int, T, T, int, T*, int);
// Indexed by form in Products: bit 1 says that A is transposed, bit 0 that B is.
const SmallFn<float> kSmall32[4] = {small_gemm_nn_real32, small_gemm_nt_real32,
                                    small_gemm_tn_real32, small_gemm_tt_real32};
const SmallFn<double> kSmall64[4] = {small_gemm_nn_real64, small_gemm_nt_real64,
                                     small_gemm_tn_real64,
                                     small_gemm_tt_real64};

template <typename T>
void Products(Results* r) {
  // None of these sizes is a multiple of 4, 8 or 16, so loops over vectors that wide are left with
  // a remainder to handle.
  const int m = 13, n = 11, k = 9;
  std::vector<T> a(size_t(m) * k), b(size_t(k) * n), c0(size_t(m) * n);
  const std::vector<float> f = Random(a.size() + b.size() + c0.size(), 3);
  for (size_t i = 0; i < a.size(); ++i)
    a[i] = f[i];
  for (size_t i = 0; i < b.size(); ++i)
    b[i] = f[a.size() + i];
  for (size_t i = 0; i < c0.size(); ++i)
    c0[i] = f[a.size() + b.size() + i];
  for (int form = 0; form < 4; ++form) {
    // nn: A m x k, B k x n; nt: B n x k; tn: A k x m; tt: both.
    const bool ta = form >= 2, tb = form % 2 == 1;
    std::vector<T> c = c0;
    SmallFn<T> fn;
    // if constexpr drops the other branch at compile time; with a plain if, the table of the other
    // element type would not convert to fn.
    if constexpr (sizeof(T) == 4)
      fn = kSmall32[form];
    else
      fn = kSmall64[form];
    const int ah = ta ? k : m, aw = ta ? m : k;
    EXPECT_EQ(0, fn(a.data(), ah, aw, aw, b.data(), n, T(2), T(1), tb ? k : n,
                    c.data(), n));
    r->emplace_back("small form " + std::to_string(form) + " of " +
                        std::to_string(sizeof(T)),
                    Bytes(c));
  }
  // Past one K block of the blocked product.
  const int bm = 9, bn = 25, bk = 513;
  const std::vector<float> g = Random(size_t(bm) * bk + size_t(bk) * bn, 4);
  // g is cut in two: the first 9 * 513 = 4617 values fill ba, the remaining 513 * 25 = 12825 fill
  // bb.
  std::vector<T> ba(g.begin(), g.begin() + size_t(bm) * bk);
  std::vector<T> bb(g.begin() + size_t(bm) * bk, g.end());
  std::vector<T> bc(size_t(bm) * bn, T(0.5));
  int ret;
  if constexpr (sizeof(T) == 4)
    ret = gemm_real32(0, 0, bm, bn, bk, ba.data(), bk, bb.data(), bn, bc.data(),
                      bn, 2.0f, 1.0f);
  else
    ret = gemm_real64(0, 0, bm, bn, bk, ba.data(), bk, bb.data(), bn, bc.data(),
                      bn, 2.0, 1.0);
  EXPECT_EQ(0, ret);
  r->emplace_back("blocked of " + std::to_string(sizeof(T)), Bytes(bc));
}

Results RunEveryDispatchedKernel() {
  Results r;
  // Few output channels: the row walk; eight and more: channels in lanes.
  r.emplace_back("dense rows", Convolve(0, 13, 7, 3, 4, 3, 1, 1));
  r.emplace_back("dense lanes", Convolve(0, 37, 5, 2, 20, 3, 2, 1));
  r.emplace_back("depthwise rows", Convolve(1, 7, 5, 3, 3, 5, 2, 2));
  r.emplace_back("depthwise lanes", Convolve(1, 13, 9, 16, 16, 3, 2, 1));
  r.emplace_back("pointwise", Convolve(2, 13, 3, 5, 7, 1, 1, 0));
  Products<float>(&r);
  Products<double>(&r);

  std::mt19937 rng(5);
  // Used twice: whole as a 97 x 31 gray image, then its first 342 bytes as I420, 228 of Y and 57
  // each of U and V.
  std::vector<uint8_t> src(97 * 31);
  for (uint8_t& b : src)
    b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> small(41 * 13);
  EXPECT_EQ(0, gray_image_resizer_bilinear(small.data(), 41, 13, 41, src.data(),
                                           97, 31, 97));
  r.emplace_back("bilinear downscale", small);
  // I420 of 38 x 6 from the same bytes.
  std::vector<uint8_t> bgr(38 * 6 * 3);
  nexa_image_i420_to_bgr(38, 6, bgr.data(), 38 * 3, src.data(),
                         src.data() + 38 * 6, src.data() + 38 * 6 + 19 * 3, 38,
                         19, 19);
  r.emplace_back("i420 to bgr", bgr);
  return r;
}

struct RestoreLevel {
  // A destructor also runs when an ASSERT leaves the test early, so later tests get the configured
  // level back.
  ~RestoreLevel() { nexa_simd_set_level(-1); }
};

// Every copy of every dispatched kernel against the baseline copy, bit for
// bit, in one process: builds that are tested at one level only (the
// sanitizer builds) still run them all.
TEST(NexaSimdTest, EveryLevelGivesTheBaselineBits) {
  RestoreLevel restore;
  nexa_simd_set_level(NEXA_SIMD_BASE);
  ASSERT_EQ(NEXA_SIMD_BASE, nexa_simd_level());
  const Results base = RunEveryDispatchedKernel();
  // On a CPU with no higher level the body never runs, and only the baseline pass has been
  // exercised.
  for (int level = NEXA_SIMD_BASE + 1; level <= nexa_cpu_simd_level();
       ++level) {
    SCOPED_TRACE(nexa_simd_name(level));
    nexa_simd_set_level(level);
    ASSERT_EQ(level, nexa_simd_level());
    const Results got = RunEveryDispatchedKernel();
    // Must be an ASSERT: the loop below indexes both lists with the same i.
    ASSERT_EQ(base.size(), got.size());
    for (size_t i = 0; i < base.size(); ++i)
      EXPECT_TRUE(base[i].second == got[i].second) << base[i].first;
  }
}

}  // namespace nexa_simd_test
