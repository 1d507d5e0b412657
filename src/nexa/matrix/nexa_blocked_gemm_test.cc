/*
 * Checks the packed-panel product bit for bit against Reference, a plain ordered sum cut into the
 * same K blocks of 512. Random builds seeded operands, Reference fills the expected buffer and
 * SameBits compares the two, with cells outside the result included so that stray writes show up.
 * The first two tests repeat the product at each level from Levels and set the level back with -1
 * at the end. The last covers empty shapes and the route taken when a pack buffer is refused.
 */
#include "nexa/matrix/nexa_blocked_gemm.h"

#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "nexa/nexa_base.h"
#include "nexa/nexa_simd.h"

namespace {

// Draws from [-1, 1) with a fixed seed, so a failing case comes back on the next run.
std::vector<float> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v)
    x = d(rng);
  return v;
}

// The product as the definition orders it: per K block of 512 a sum from
// zero in increasing k, added to C (cleared first when beta is 0).
void Reference(int m,
               int n,
               int k,
               const float* a,
               int lda,
               const float* b,
               int ldb,
               float beta,
               float* c,
               int ldc) {
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      float out = beta == 0.0f ? 0.0f : c[i * ldc + j];
      // K 600 gives two sums, of 512 and 88 terms. Each starts from zero and is added whole, since
      // one running sum of 600 terms could round differently.
      for (int k0 = 0; k0 < k; k0 += 512) {
        float acc = 0.0f;
        for (int kk = k0; kk < k && kk < k0 + 512; ++kk) {
          const float prod = a[i * lda + kk] * b[kk * ldb + j];
          acc = acc + prod;
        }
        out = out + acc;
      }
      c[i * ldc + j] = out;
    }
  }
}

// Every level the CPU runs, each call going back to the configured one.
std::vector<int> Levels() {
  std::vector<int> levels;
  for (int l = NEXA_SIMD_BASE; l <= nexa_cpu_simd_level(); ++l)
    levels.push_back(l);
  return levels;
}

// Compares representations, not values: == would call +0 and -0 equal and a NaN different from
// itself.
bool SameBits(float a, float b) {
  return memcmp(&a, &b, sizeof(a)) == 0;
}

TEST(NexaBlockedGemmTest, EqualsTheOrderedSumWithCanariesIntact) {
  struct Case {
    int m, n, k;
    float beta;
    bool nan_c;  // C full of NaN before the call
  };
  // With 8 x 8 tiles, 13 x 10 leaves edge tiles of 5 rows and 2 columns, K 600 needs a second
  // block of 88, and N 520 runs 8 columns past the first N block. NaN in C goes with beta 0, where
  // C must not be read.
  const Case kCases[] = {
      {13, 10, 3, 0.0f, true},    {13, 10, 3, 1.0f, false},
      {8, 8, 5, 0.0f, true},      {17, 33, 600, 0.0f, true},
      {17, 33, 600, 1.0f, false}, {9, 520, 7, 1.0f, false},
      {1, 1, 1, 0.0f, true},
  };
  const float kCanary = 1234.5f;
  for (int level : Levels()) {
    nexa_simd_set_level(level);
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message()
                   << nexa_simd_name(level) << " M " << c.m << " N " << c.n
                   << " K " << c.k << " beta " << c.beta);
      // The strides exceed the widths by 2, 3 and 5, so code that used a width in place of a
      // stride would reach the wrong cells.
      const int lda = c.k + 2, ldb = c.n + 3, ldc = c.n + 5;
      const auto a = Random(size_t(c.m) * lda, 1);
      const auto b = Random(size_t(c.k) * ldb, 2);
      // One canary row above and below, canary columns right of N.
      std::vector<float> buf(size_t(c.m + 2) * ldc, kCanary);
      float* out = buf.data() + ldc;
      const auto init = Random(size_t(c.m) * ldc, 3);
      for (int i = 0; i < c.m; ++i)
        for (int j = 0; j < c.n; ++j)
          out[i * ldc + j] = c.nan_c ? NAN : init[i * ldc + j];
      // Copied after C is filled, so it carries the same canaries and starting values; Reference
      // then changes only the M x N cells.
      std::vector<float> want = buf;
      Reference(c.m, c.n, c.k, a.data(), lda, b.data(), ldb, c.beta,
                want.data() + ldc, ldc);
      blocked_mat_mul_row_major_real32(c.m, c.n, c.k, a.data(), lda, b.data(),
                                       1.0f, c.beta, ldb, out, ldc, 8, 8,
                                       mat_mul_micro_kernel_8x8);
      int wrong = 0;
      for (size_t i = 0; i < buf.size(); ++i)
        wrong += !SameBits(buf[i], want[i]);
      EXPECT_EQ(0, wrong);
    }
  }
  nexa_simd_set_level(-1);
}

TEST(NexaBlockedGemmTest, PackedWalksAndTheOneBySixteenKernel) {
  // copy_a_blocked with M 3: one panel, rows 3..7 zero.
  const int k = 4;
  const auto a = Random(3 * k, 4);
  // Filled with -1, so rows 3 to 7 compare equal to zero only if the padding was really written.
  std::vector<float> pa(8 * k, -1.0f);
  copy_a_blocked(3, k, 8, a.data(), k, pa.data());
  for (int kk = 0; kk < k; ++kk) {
    for (int r = 0; r < 8; ++r)
      EXPECT_EQ(r < 3 ? a[r * k + kk] : 0.0f, pa[kk * 8 + r]);
  }
  // copy_b_blocked with N 16: two panels, no padding.
  const auto b = Random(k * 16, 5);
  std::vector<float> pb(16 * k, -1.0f);
  copy_b_blocked(k, 16, 8, b.data(), 16, pb.data());
  for (int q = 0; q < 2; ++q)
    for (int kk = 0; kk < k; ++kk)
      for (int c = 0; c < 8; ++c)
        EXPECT_EQ(b[kk * 16 + q * 8 + c], pb[(q * k + kk) * 8 + c]);

  // The depthwise shape: mr 1, nr 16, a row of 21 (one full, one edge
  // tile), K 25, at every level.
  const int n = 21, kk = 25;
  const auto w = Random(kk, 6);
  const auto x = Random(size_t(kk) * n, 7);
  // N 21 rounds up to two panels of 16 columns, hence 32 * 25 floats.
  std::vector<float> packed(32 * kk);
  copy_b_blocked(kk, n, 16, x.data(), n, packed.data());
  std::vector<float> want(n + 1, 7.0f);
  Reference(1, n, kk, w.data(), kk, x.data(), n, 0.0f, want.data(), n);
  for (int level : Levels()) {
    nexa_simd_set_level(level);
    SCOPED_TRACE(nexa_simd_name(level));
    std::vector<float> got(n + 1, 7.0f);
    // With mr 1 a packed panel is K single values in order, which is the row itself, so w goes in
    // unpacked. got[21] lies past the result and must still be 7.
    mat_mul_kernel_row_major(1, n, kk, got.data(), n, w.data(), 1.0f, 0.0f,
                             packed.data(), 1, 16, mat_mul_micro_kernel_1x16);
    for (int j = 0; j <= n; ++j)
      EXPECT_TRUE(SameBits(want[j], got[j])) << j;
  }
  nexa_simd_set_level(-1);
}

TEST(NexaBlockedGemmTest, NothingForEmptyShapesAndRightWithoutPackBuffers) {
  const auto a = Random(40 * 600, 8);
  const auto b = Random(600 * 40, 9);
  std::vector<float> c(40 * 40, 3.0f);
  for (int m : {0, -1}) {
    blocked_mat_mul_row_major_real32(m, 40, 600, a.data(), 600, b.data(), 1, 0,
                                     40, c.data(), 40, 8, 8,
                                     mat_mul_micro_kernel_8x8);
  }
  for (float v : c)
    ASSERT_EQ(3.0f, v);

  // Either pack buffer refused: the stack route gives the same bits.
  std::vector<float> want(c.size());
  blocked_mat_mul_row_major_real32(37, 35, 600, a.data(), 600, b.data(), 1, 0,
                                   40, want.data(), 40, 8, 8,
                                   mat_mul_micro_kernel_8x8);
  for (int nth : {1, 2}) {
    SCOPED_TRACE(nth);
    std::vector<float> got(c.size(), NAN);
    nexa_fail_nth_allocation(nth);
    blocked_mat_mul_row_major_real32(37, 35, 600, a.data(), 600, b.data(), 1, 0,
                                     40, got.data(), 40, 8, 8,
                                     mat_mul_micro_kernel_8x8);
    // Reset before the checks, because a failed ASSERT leaves the test at once.
    nexa_fail_nth_allocation(0);
    for (int i = 0; i < 37; ++i)
      for (int j = 0; j < 35; ++j)
        ASSERT_TRUE(SameBits(want[i * 40 + j], got[i * 40 + j])) << i << j;
  }
}

}  // namespace
