/*
 * Checks matrix products, transposes and identity fills of nexa records against reference results
 * computed in the test. For products, OrderedProduct repeats the additions and multiplications in
 * a stated order, so results can be compared bit for bit instead of within a tolerance. The random
 * factors go into ProductMat records for the record-level calls, or straight into gemm_real32 and
 * gemm_real64 for the blocked product, while a plain vector copy of C goes through the reference.
 * Refusals are checked by return code and, under StdoutCapture, by the exact text printed. The
 * numpy test is the one product check that allows a tolerance, since its reference does not
 * promise the same order of summation.
 */
#include "nexa/matrix/nexa_matrix_product.h"

#include <math.h>
#include <string.h>

#include <limits>
#include <random>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nexa/nexa_base.h"
#include "nexa/testing/stdout_capture.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"

namespace {

using nexa_test::Report;
using nexa_test::StdoutCapture;

// Part of the report text that RefusesBadRecords compares in full, so it has to match the printed
// path character for character.
constexpr char kL3File[] = "face-beauty/src/matrix/nexa_matrix_basic_l3";

// op(X)(r, c) of a row-major array with row stride ld.
template <typename T>
T OpAt(const std::vector<T>& x, int ld, bool t, int r, int c) {
  // The transposed read swaps the roles of the indices: with ld 3, op(X)(2, 1) is x[1 * 3 + 2] =
  // x[5]. Widening to size_t before the multiplication keeps the offset out of int arithmetic.
  return t ? x[size_t(c) * ld + r] : x[size_t(r) * ld + c];
}

// The three orders give the same product in exact arithmetic but round differently, so a bitwise
// comparison has to name the one in use.
enum class Walk { kRows, kDots, kBlocked };

// The product in the exact order each walk promises, element by element.
template <typename T>
void OrderedProduct(Walk walk,
                    bool ta,
                    bool tb,
                    int m,
                    int n,
                    int k,
                    const std::vector<T>& a,
                    int lda,
                    const std::vector<T>& b,
                    int ldb,
                    std::vector<T>& c,
                    int ldc,
                    T alpha,
                    T beta) {
  // Each cell is computed independently of the others, so the i and j order has no effect on the
  // result; only the order of the steps within a cell matters. C is updated in place and must hold
  // its old contents on entry.
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      T& cell = c[size_t(i) * ldc + j];
      if (walk == Walk::kRows) {
        // A zero beta assigns instead of multiplying, because NaN * 0 is still NaN and old garbage
        // in C would survive. A NaN beta compares unequal to 1, so it does multiply and turns the
        // cell into NaN.
        if (beta == T(0))
          cell = T(0);
        else if (!(beta == T(1)))
          cell *= beta;
        // Terms are added one by one to a cell that already holds beta times its old value, and
        // alpha is applied to the element of A before B's element comes in.
        for (int q = 0; q < k; ++q) {
          T w = OpAt(a, lda, ta, i, q);
          if (!(alpha == T(1)))
            w = w * alpha;
          cell += w * OpAt(b, ldb, tb, q, j);
        }
      } else if (walk == Walk::kDots) {
        // Here the dot product is complete before alpha or the old cell is touched, so each of
        // them enters the rounding once, at the end.
        T s = T(0);
        for (int q = 0; q < k; ++q)
          s += OpAt(a, lda, ta, i, q) * OpAt(b, ldb, tb, q, j);
        const T v = alpha == T(1) ? s : alpha * s;
        cell = beta == T(0) ? v : v + beta * cell;
      } else {
        // The depth is cut into chunks of 512, each summed from zero and then added to C. A depth
        // of 1030 gives chunks of 512, 512 and 6, hence three separate additions to the cell.
        for (int k0 = 0; k0 < k; k0 += 512) {
          T acc = T(0);
          for (int q = k0; q < k && q < k0 + 512; ++q)
            acc += OpAt(a, lda, ta, i, q) * OpAt(b, ldb, tb, q, j);
          const T v = alpha == T(1) ? acc : alpha * acc;
          // Beta belongs to the first chunk only. Applying it again at k0 = 512 would scale the
          // partial result that the first chunk left in the cell.
          const T bk = k0 == 0 ? beta : T(1);
          // Adding v to T(0) looks redundant, but it turns a negative zero into a positive one,
          // and SameBits tells the two apart.
          cell = bk == T(0) ? T(0) + v : cell * bk + v;
        }
      }
    }
}

template <typename T>
std::vector<T> ProductRandom(size_t count, std::mt19937* rng) {
  // Values are drawn in double for both element types and then narrowed, so float and double runs
  // from the same seed use matching sequences.
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<T> v(count);
  for (auto& x : v)
    x = T(d(*rng));
  return v;
}

// Holds one single-channel record for the length of a scope and releases it in the destructor, so
// a failed ASSERT that returns early does not leak it.
template <typename T>
struct ProductMat {
  nexa_image* m = nullptr;
  ProductMat(int h, int w) {
    // Element code 6 is float and 7 is double; the size of T selects between them.
    m = nexa_matrix_create(h, w, 1, sizeof(T) == 4 ? 6 : 7);
  }
  // Delegating first means that m already exists when Set copies into its block.
  ProductMat(int h, int w, const std::vector<T>& v) : ProductMat(h, w) {
    Set(v);
  }
  ~ProductMat() { nexa_matrix_destroy_quiet(&m); }
  void Set(const std::vector<T>& v) {
    // The copy length comes from v alone, so v must hold no more than height * width elements.
    memcpy(m->data, v.data(), v.size() * sizeof(T));
  }
  std::vector<T> Get() const {
    // Reads the block as height * width elements with no gap between rows, the same packed layout
    // that Set writes.
    std::vector<T> v(size_t(m->height) * m->width);
    memcpy(v.data(), m->data, v.size() * sizeof(T));
    return v;
  }
};

bool SameBits(double x, double y) {
  // Floats widen to double exactly, so one function serves both types. The bytes must match, which
  // separates -0 from +0, except that two NaNs count as equal whatever their payload.
  return memcmp(&x, &y, sizeof x) == 0 || (isnan(x) && isnan(y));
}

// Every product through nexa_matrix_gemm against the walk its size selects,
// bit for bit, over sizes that cross the kernels' 2-, 4- and 8-row groups.
template <typename T>
void CheckSmallKernels() {
  // The largest pair of factors has 2 * 25 * 25 = 1250 elements, far below the 180000 that
  // SizePicksThePathAndBothAgree places on the small path.
  const int kSizes[] = {1, 3, 7, 8, 9, 13, 25};
  const T kAlphas[] = {T(1), T(2), T(-1)};
  const T kBetas[] = {T(0), T(1), T(2), std::numeric_limits<T>::quiet_NaN()};
  std::mt19937 rng(7);
  int index = 0;
  for (int flags = 0; flags < 4; ++flags) {
    const int ta = flags & 2 ? 2 : 0;  // 2 and 1 both mean transposed
    const int tb = flags & 1;
    for (int m : kSizes)
      for (int n : kSizes)
        for (int k : kSizes) {
          // The two indices step through all 12 alpha and beta pairs every 12 cases. Index 7, for
          // example, takes kAlphas[1] = 2 and kBetas[7 / 3] = 2.
          const T alpha = kAlphas[index % 3];
          const T beta = kBetas[(index / 3) % 4];
          ++index;
          // These are stored shapes: a transposed A is kept as k x m, so that op(A) is m x k. The
          // stored widths aw and bw double as the strides for the reference.
          const int ah = ta ? k : m, aw = ta ? m : k;
          const int bh = tb ? n : k, bw = tb ? k : n;
          auto av = ProductRandom<T>(size_t(ah) * aw, &rng);
          auto bv = ProductRandom<T>(size_t(bh) * bw, &rng);
          auto cv = ProductRandom<T>(size_t(m) * n, &rng);
          // With beta 0, C starts as NaN, so a kernel that reads the old contents shows up in the
          // result.
          if (beta == T(0))
            cv.assign(cv.size(), std::numeric_limits<T>::quiet_NaN());
          ProductMat<T> a(ah, aw, av), b(bh, bw, bv), c(m, n, cv);
          ASSERT_EQ(0, nexa_matrix_gemm(c.m, a.m, ta, b.m, tb, &alpha, &beta));
          // B's flag alone decides the order; transposing A changes which elements are read but
          // not how they are summed.
          const Walk walk = tb ? Walk::kDots : Walk::kRows;
          // Turns cv from the starting C into the expected C, so it has to run after the record c
          // was filled from cv.
          OrderedProduct(walk, ta, tb, m, n, k, av, aw, bv, bw, cv, n, alpha,
                         beta);
          const auto got = c.Get();
          for (size_t e = 0; e < got.size(); ++e)
            ASSERT_TRUE(SameBits(cv[e], got[e]))
                << "flags " << ta << tb << " m" << m << " n" << n << " k" << k
                << " alpha " << alpha << " beta " << beta << " at " << e << ": "
                << got[e] << " vs " << cv[e];
        }
  }
}

TEST(NexaMatrixProductTest, SmallKernelsFollowTheirSummationOrder) {
  CheckSmallKernels<float>();
  CheckSmallKernels<double>();
}

template <typename T>
void CheckBlocked() {
  struct Case {
    int m, n, k;
    T alpha, beta;
  };
  const T nan = std::numeric_limits<T>::quiet_NaN();
  // The depths 513 and 1030 cross the 512 chunk boundary, leaving last chunks of 1 and 6. Small
  // cases such as 1 x 1 x 1 still take the blocked order, because gemm_real32 and gemm_real64 are
  // called directly and no size choice comes into play.
  const Case kCases[] = {
      {3, 13, 7, T(1), T(0)},     {9, 25, 513, T(2), T(1)},
      {515, 26, 5, T(-1), T(2)},  {8, 481, 3, T(1), nan},
      {13, 49, 1030, T(1), T(0)}, {1, 1, 1, T(2), T(0)},
  };
  std::mt19937 rng(11);
  for (const auto& cs : kCases)
    for (int flags = 0; flags < 4; ++flags) {
      const bool ta = flags & 2, tb = flags & 1;
      SCOPED_TRACE(testing::Message() << cs.m << "x" << cs.n << "x" << cs.k
                                      << " flags " << ta << tb);
      const int lda = ta ? cs.m : cs.k, ldb = tb ? cs.k : cs.n;
      auto av = ProductRandom<T>(size_t(cs.m) * cs.k, &rng);
      auto bv = ProductRandom<T>(size_t(cs.k) * cs.n, &rng);
      auto cv = ProductRandom<T>(size_t(cs.m) * cs.n, &rng);
      if (cs.beta == T(0))
        cv.assign(cv.size(), nan);
      // Both runs need the same starting C, so the copy is taken before either one writes.
      auto got = cv;
      int ret;
      if constexpr (sizeof(T) == 4)
        ret = gemm_real32(ta, tb, cs.m, cs.n, cs.k, av.data(), lda, bv.data(),
                          ldb, got.data(), cs.n, cs.alpha, cs.beta);
      else
        ret = gemm_real64(ta, tb, cs.m, cs.n, cs.k, av.data(), lda, bv.data(),
                          ldb, got.data(), cs.n, cs.alpha, cs.beta);
      ASSERT_EQ(0, ret);
      OrderedProduct(Walk::kBlocked, ta, tb, cs.m, cs.n, cs.k, av, lda, bv, ldb,
                     cv, cs.n, cs.alpha, cs.beta);
      for (size_t e = 0; e < got.size(); ++e)
        ASSERT_TRUE(SameBits(cv[e], got[e]))
            << e << ": " << got[e] << " vs " << cv[e];
    }
}

TEST(NexaMatrixProductTest, BlockedProductFollowsItsSummationOrder) {
  CheckBlocked<float>();
  CheckBlocked<double>();
}

// With alpha 0 the NaN factors must not reach C: 1, 2, 3, 4 simply doubles. With depth 0 the
// factor pointers may be null, and beta 1 leaves C unchanged.
TEST(NexaMatrixProductTest, ZeroAlphaOrDepthOnlyScalesC) {
  std::vector<float> c = {1, 2, 3, 4};
  const float a = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(0,
            gemm_real32(0, 0, 2, 2, 1, &a, 1, &a, 2, c.data(), 2, 0.0f, 2.0f));
  EXPECT_EQ((std::vector<float>{2, 4, 6, 8}), c);
  EXPECT_EQ(0, gemm_real32(0, 0, 2, 2, 0, nullptr, 1, nullptr, 2, c.data(), 2,
                           1.0f, 1.0f));
  EXPECT_EQ((std::vector<float>{2, 4, 6, 8}), c);
}

// The sum of both factors' elements picks the path: 180000 stays small,
// 180600 goes blocked; both agree with float64 to rounding.
TEST(NexaMatrixProductTest, SizePicksThePathAndBothAgree) {
  std::mt19937 rng(3);
  struct Case {
    int k;
    Walk walk;
  } kCases[] = {{300, Walk::kRows}, {301, Walk::kBlocked}};
  for (const auto& cs : kCases) {
    auto av = ProductRandom<float>(300 * cs.k, &rng);
    auto bv = ProductRandom<float>(cs.k * 300, &rng);
    ProductMat<float> a(300, cs.k, av), b(cs.k, 300, bv), c(300, 300);
    ASSERT_EQ(0, nexa_matrix_mul(c.m, a.m, 0, b.m, 0));
    std::vector<float> want(300 * 300, 0.0f);
    const float one = 1, zero = 0;
    OrderedProduct(cs.walk, false, false, 300, 300, cs.k, av, cs.k, bv, 300,
                   want, 300, one, zero);
    const auto got = c.Get();
    // memcmp is stricter than SameBits, as NaN payloads would have to match too; the inputs here
    // are finite.
    EXPECT_EQ(0, memcmp(want.data(), got.data(), got.size() * sizeof(float)))
        << "k " << cs.k;
  }
}

TEST(NexaMatrixProductTest, RefusesBadRecords) {
  ProductMat<float> a32(3, 2), b32(3, 2), c32(3, 3), c32_small(2, 3);
  ProductMat<double> b64(2, 3);
  nexa_image* a14 = nexa_matrix_create(2, 2, 1, 14);
  nexa_image* c14 = nexa_matrix_create(2, 2, 1, 14);
  const float one = 1, zero = 0;
  {
    StdoutCapture out;
    EXPECT_EQ(4, nexa_matrix_gemm(c14, a14, 0, a14, 0, &one, &zero));
    EXPECT_EQ(Report("NEXA_RET_ERR_NOT_SUPPORT", kL3File, 120), out.Text());
  }
  {
    StdoutCapture out;
    // This call mixes float with double, and the inner sizes differ as well, 3 against 2. It is
    // answered with a printed report, while the size-only refusals below return 1 silently.
    EXPECT_EQ(1, nexa_matrix_gemm(c32.m, a32.m, 1, b64.m, 0, &one, &zero));
    EXPECT_EQ(Report("NEXA_RET_ERR_PARA", kL3File, 47), out.Text());
  }
  {
    StdoutCapture out;
    EXPECT_EQ(1, nexa_matrix_gemm(c32.m, a32.m, 0, b32.m, 0, &one, &zero));
    // C must be M x N: a smaller C would be written past its end.
    EXPECT_EQ(1, nexa_matrix_mul(c32_small.m, a32.m, 0, b32.m, 1));
    EXPECT_EQ(1, nexa_matrix_mul(c32.m, nullptr, 0, b32.m, 1));
    EXPECT_EQ("", out.Text());
  }
  // Flag 2 transposes B just as 1 does, so 3 x 2 times 2 x 3 fits the 3 x 3 result.
  EXPECT_EQ(0, nexa_matrix_mul(c32.m, a32.m, 0, b32.m, 2));
  nexa_matrix_destroy(&a14);
  nexa_matrix_destroy(&c14);
}

// A work buffer the heap refuses is a failure the caller hears about; the
// small path leaves C as it was.
TEST(NexaMatrixProductTest, RefusedWorkBufferReturnsOutOfMemory) {
  std::mt19937 rng(5);
  ProductMat<double> a(4, 9, ProductRandom<double>(36, &rng)),
      b(3, 4, ProductRandom<double>(12, &rng));
  ProductMat<double> c(9, 3, std::vector<double>(27, 5.0));
  {
    StdoutCapture out;
    // Set only after the three records exist, so that the refused allocation is one the product
    // makes.
    nexa_fail_nth_allocation(1);
    EXPECT_EQ(2, nexa_matrix_mul(c.m, a.m, 1, b.m, 1));
    EXPECT_EQ(Report("memory error!",
                     "face-beauty/src/matrix/nexa_small_matrix_mul", 1266),
              out.Text());
  }
  EXPECT_EQ(std::vector<double>(27, 5.0), c.Get());
  // At 301 x 300 and 300 x 301 the factors total 180600 elements, which selects the blocked path.
  // Refusing its first and then its second allocation covers a failure with one buffer already
  // held.
  for (int nth = 1; nth <= 2; ++nth) {
    ProductMat<float> big_a(301, 300), big_b(300, 301), big_c(301, 301);
    nexa_fail_nth_allocation(nth);
    EXPECT_EQ(2, nexa_matrix_mul(big_c.m, big_a.m, 0, big_b.m, 0)) << nth;
  }
  // Clears the setting so that no later allocation in the process is refused.
  nexa_fail_nth_allocation(0);
}

TEST(NexaMatrixProductTest, Transposes) {
  ProductMat<float> src(5, 3,
                        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
  ProductMat<float> dst(3, 5);
  ASSERT_EQ(0, nexa_matrix_transpose(dst.m, src.m));
  EXPECT_EQ(
      (std::vector<float>{0, 3, 6, 9, 12, 1, 4, 7, 10, 13, 2, 5, 8, 11, 14}),
      dst.Get());

  std::vector<double> sq(16);
  for (int i = 0; i < 16; ++i)
    sq[i] = i;
  ProductMat<double> m(4, 4, sq);
  // A square record may be its own destination; sq keeps the original values for the comparison.
  ASSERT_EQ(0, nexa_matrix_transpose(m.m, m.m));
  const auto t = m.Get();
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(sq[k * 4 + i], t[i * 4 + k]);

  // Larger than one 8 x 8 tile band, with leftovers both ways.
  std::vector<float> big(19 * 11);
  // 19 x 11 is two tiles plus 3 rows by one tile plus 3 columns, and distinct values expose any
  // misplaced element.
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = float(i);
  ProductMat<float> bs(19, 11, big), bd(11, 19);
  ASSERT_EQ(0, nexa_matrix_transpose(bd.m, bs.m));
  const auto bt = bd.Get();
  for (int i = 0; i < 11; ++i)
    for (int k = 0; k < 19; ++k)
      ASSERT_EQ(big[k * 11 + i], bt[i * 19 + k]);

  StdoutCapture out;
  ProductMat<float> wide(3, 5);
  // A separate 5 x 3 record over wide's own 60 bytes: the shapes fit a transpose, but writing
  // would destroy elements not yet read.
  nexa_image* shared = nexa_matrix_create_header(5, 3, 1, 6);
  nexa_matrix_set_data(shared, wide.m->data, 60);
  EXPECT_EQ(1, nexa_matrix_transpose(shared, wide.m));
  EXPECT_EQ(1, nexa_matrix_transpose(wide.m, wide.m));
  nexa_image* bytes = nexa_matrix_create(2, 3, 1, 0);
  nexa_image* bytes_t = nexa_matrix_create(3, 2, 1, 0);
  EXPECT_EQ(4, nexa_matrix_transpose(bytes_t, bytes));
  const std::string l2 = "face-beauty/src/matrix/nexa_matrix_basic_l2";
  // The reports are joined in call order: shared block, same non-square record, then unsupported
  // element type.
  EXPECT_EQ(Report("Your input params are wrong!", l2, 1417) +
                Report("Your input params are wrong!", l2, 1411) +
                Report("Current version can not support!", l2, 1439),
            out.Text());
  nexa_matrix_destroy_quiet(&shared);
  nexa_matrix_destroy_quiet(&bytes);
  nexa_matrix_destroy_quiet(&bytes_t);
}

TEST(NexaMatrixProductTest, Identity) {
  // The fill of 7 shows that off-diagonal cells are cleared as well, not just the diagonal set.
  ProductMat<float> m(3, 3, std::vector<float>(9, 7.0f));
  ASSERT_EQ(0, nexa_matrix_set_identity(m.m));
  EXPECT_EQ((std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}), m.Get());
  ProductMat<float> r(2, 3, std::vector<float>(6, 7.0f));
  StdoutCapture out;
  EXPECT_EQ(1, nexa_matrix_set_identity(r.m));
  EXPECT_EQ(std::vector<float>(6, 7.0f), r.Get());
  EXPECT_EQ(Report("Your input params are wrong!",
                   "face-beauty/src/matrix/nexa_matrix_basic_l1", 2205),
            out.Text());
}

// numpy in float64 as an independent reference for both paths and every
// flag combination.
TEST(NexaMatrixProductTest, AgreesWithNumpy) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  test::PyOracle py;
  // The fifth case has 64 * 300 + 520 * 300 = 175200 factor elements and the last 180300, on
  // either side of 180000.
  struct Case {
    int m, n, k, ta, tb;
  } kCases[] = {{7, 9, 13, 0, 0},  {25, 3, 8, 1, 0},     {9, 7, 25, 0, 1},
                {13, 25, 7, 1, 1}, {64, 520, 300, 0, 1}, {300, 301, 300, 1, 0}};
  std::mt19937 rng(9);
  std::string script = "import numpy as np\n";
  std::vector<std::vector<double>> got;
  int idx = 0;
  for (const auto& cs : kCases) {
    const int ah = cs.ta ? cs.k : cs.m, aw = cs.ta ? cs.m : cs.k;
    const int bh = cs.tb ? cs.n : cs.k, bw = cs.tb ? cs.k : cs.n;
    auto av = ProductRandom<double>(size_t(ah) * aw, &rng);
    auto bv = ProductRandom<double>(size_t(bh) * bw, &rng);
    ProductMat<double> a(ah, aw, av), b(bh, bw, bv), c(cs.m, cs.n);
    ASSERT_EQ(0, nexa_matrix_mul(c.m, a.m, cs.ta, b.m, cs.tb));
    got.push_back(c.Get());
    const std::string s = std::to_string(idx++);
    ASSERT_TRUE(py.Put("a" + s, av, {ah, aw}));
    ASSERT_TRUE(py.Put("b" + s, bv, {bh, bw}));
    // Each case adds a load line and a save line, and one Python run after the loop executes them
    // all. Case 1 saves c1.npy from (a.T if 1 else a) @ (b.T if 0 else b).
    script += "a=np.load('a" + s + ".npy'); b=np.load('b" + s + ".npy')\n";
    script += std::string("np.save('c") + s + ".npy', (a.T if " +
              (cs.ta ? "1" : "0") + " else a) @ (b.T if " +
              (cs.tb ? "1" : "0") + " else b))\n";
  }
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  for (int i = 0; i < idx; ++i) {
    const auto want = py.GetAsDoubles("c" + std::to_string(i));
    ASSERT_EQ(want.size(), got[i].size());
    for (size_t e = 0; e < want.size(); ++e)
      ASSERT_NEAR(want[e], got[i][e], 1e-12) << i << " at " << e;
  }
}

}  // namespace
