// The Jacobi SVD on small designed matrices (no rotation, sorting, ties,
// completion of zero rows), on matrices with no full rank (the completion
// must end), and on random matrices against Eigen's JacobiSVD and numpy.
#include "nexa/matrix/nexa_jacobi_svd.h"

#include <math.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Eigen/SVD"
#include "gtest/gtest.h"
#include "nexa/nexa_base.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"

namespace {

// One decomposition of an n x m row matrix, outputs kept beside the input.
template <typename T>
struct SvdRun {
  int m, n, nu;
  std::vector<T> b0, b, w, vt;

  SvdRun(int rows, int cols, std::vector<T> values, int finish = -1)
      : m(cols), n(rows), nu(finish < 0 ? rows : finish), b0(values) {
    b = values;
    b.resize(static_cast<size_t>(std::max(n, nu)) * m, T(0));
    w.assign(n, T(-7));
    vt.assign(static_cast<size_t>(n) * n, T(-7));
  }
  void Run(bool with_vt, double minval = 0.0) {
    const int s = static_cast<int>(sizeof(T));
    if constexpr (sizeof(T) == 8) {
      jacobi_svd_dec_real64(b.data(), m * s, w.data(),
                            with_vt ? vt.data() : nullptr, n * s, m, n, nu,
                            minval, 1e-15);
    } else {
      jacobi_svd_dec_real32(b.data(), m * s, w.data(),
                            with_vt ? vt.data() : nullptr, n * s, m, n, nu,
                            minval, 1.1920929e-7f);
    }
  }
  T B(int r, int c) const { return b[static_cast<size_t>(r) * m + c]; }
  T V(int r, int c) const { return vt[static_cast<size_t>(r) * n + c]; }
};

std::vector<double> SvdRandom(int count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(count);
  for (double& x : v)
    x = u(rng);
  return v;
}

template <typename T>
void ExpectOrthonormalRows(const std::vector<T>& a,
                           int rows,
                           int cols,
                           double tol) {
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < rows; ++j) {
      double d = 0;
      for (int k = 0; k < cols; ++k)
        d += double(a[size_t(i) * cols + k]) * a[size_t(j) * cols + k];
      EXPECT_NEAR(i == j ? 1.0 : 0.0, d, tol) << i << "," << j;
    }
  }
}

TEST(NexaJacobiSvdTest, DesignedMatrices) {
  {
    SCOPED_TRACE("identity needs no rotation");
    SvdRun<double> r(2, 2, {1, 0, 0, 1});
    r.Run(true);
    EXPECT_EQ((std::vector<double>{1, 1}), r.w);
    EXPECT_EQ((std::vector<double>{1, 0, 0, 1}), r.vt);
    EXPECT_EQ(r.b0, r.b);
  }
  {
    SCOPED_TRACE("orthogonal rows are sorted, ties keep their order");
    // Rows of lengths 1, 3, 2 and 3 again.
    SvdRun<float> r(4, 4, {1, 0, 0, 0, 0, 3, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3});
    r.Run(true);
    EXPECT_EQ((std::vector<float>{3, 3, 2, 1}), r.w);
    const int from[4] = {1, 3, 2, 0};
    for (int i = 0; i < 4; ++i) {
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(k == from[i] ? 1.0f : 0.0f, r.B(i, k)) << i;
        EXPECT_EQ(k == from[i] ? 1.0f : 0.0f, r.V(i, k)) << i;
      }
    }
  }
  {
    SCOPED_TRACE("without Vt only W is sorted, B rotated but unnormalised");
    SvdRun<double> r(2, 2, {1, 0, 1, 1});
    r.Run(false);
    const double phi = (1 + sqrt(5.0)) / 2;  // singular values phi, 1/phi
    EXPECT_NEAR(phi, r.w[0], 1e-14);
    EXPECT_NEAR(1 / phi, r.w[1], 1e-14);
    const double dot = r.B(0, 0) * r.B(1, 0) + r.B(0, 1) * r.B(1, 1);
    EXPECT_NEAR(0.0, dot, 1e-14);
    // Each row keeps its length, which is its value: not scaled to 1.
    const double l0 = hypot(r.B(0, 0), r.B(0, 1));
    const double l1 = hypot(r.B(1, 0), r.B(1, 1));
    EXPECT_NEAR(phi + 1 / phi, l0 + l1, 1e-14);
    EXPECT_NEAR(1.0, l0 * l1, 1e-14);
    EXPECT_EQ(std::vector<double>(4, -7), r.vt);
  }
}

// The completion: signs from bit 8 of MT19937 seeded 0x12345678, then made
// orthogonal to the rows before. Here row 0 is e0, so the vector is
// (0, s1, s2) / sqrt(2) with the second and third signs drawn.
TEST(NexaJacobiSvdTest, ZeroRowsBecomeTheSameUnitVectorOnEveryCall) {
  std::mt19937 ref(305419896);
  double sign[3];
  for (double& s : sign)
    s = (ref() & 256) ? 1.0 : -1.0;
  const std::vector<double> want = {0, sign[1] / sqrt(2.0),
                                    sign[2] / sqrt(2.0)};
  auto complete = [] {
    SvdRun<double> r(2, 3, {2, 0, 0, 0, 0, 0});
    r.Run(true);
    return r;
  };
  // Calls on two threads at once draw the same sequence.
  SvdRun<double> a(1, 1, {0}), b(1, 1, {0});
  std::thread t([&] { a = complete(); });
  b = complete();
  t.join();
  for (const SvdRun<double>* r : {&a, &b}) {
    EXPECT_EQ((std::vector<double>{2, 0}), r->w);
    EXPECT_EQ(1.0, r->B(0, 0));
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(want[k], r->B(1, k), 1e-15) << k;
  }
  // nu above n completes the extra rows as if their values were 0.
  for (bool single : {false, true}) {
    SCOPED_TRACE(single ? "float" : "double");
    if (single) {
      SvdRun<float> r(1, 3, {0, 0, 5}, /*finish=*/3);
      r.Run(true);
      EXPECT_EQ(5.0f, r.w[0]);
      ExpectOrthonormalRows(r.b, 3, 3, 1e-6);
    } else {
      SvdRun<double> r(1, 3, {0, 0, 5}, /*finish=*/3);
      r.Run(true);
      ExpectOrthonormalRows(r.b, 3, 3, 1e-14);
    }
  }
}

// Rows that cannot all be completed (more rows than elements, or none) end
// after the bounded attempts with zero rows; a refused working array leaves
// every output untouched.
TEST(NexaJacobiSvdTest, CompletionWithoutRoomEnds) {
  // Three rows in a plane: the third has no room (the search used to run
  // forever in the double variant).
  SvdRun<double> wide(3, 2, {1, 0, 0, 1, 0, 0});
  wide.Run(true);
  EXPECT_EQ((std::vector<double>{1, 1, 0}), wide.w);
  EXPECT_EQ((std::vector<double>{1, 0, 0, 1, 0, 0}), wide.b);

  SvdRun<float> empty(2, 0, {}, 2);
  empty.Run(true);
  EXPECT_EQ((std::vector<float>{0, 0}), empty.w);

  // Above 16 rows the norms need a work block; refused, nothing changes.
  SvdRun<double> refused(17, 2, SvdRandom(34, 5));
  nexa_fail_nth_allocation(1);
  refused.Run(true);
  nexa_fail_nth_allocation(0);
  EXPECT_EQ(std::vector<double>(17, -7), refused.w);
  EXPECT_EQ(refused.b0, refused.b);
}

// Random matrices: the values against Eigen and numpy, the vectors
// orthonormal, and Vt^T diag(W) B rebuilding the input.
template <typename T>
void SvdCheckRandom(int n,
                    int m,
                    uint32_t seed,
                    double tol,
                    test::PyOracle* py,
                    std::string* script) {
  SCOPED_TRACE(testing::Message() << n << "x" << m << " " << sizeof(T) * 8);
  const std::vector<double> a = SvdRandom(n * m, seed);
  SvdRun<T> r(n, m, std::vector<T>(a.begin(), a.end()));
  r.Run(true);
  Eigen::MatrixXd e(n, m);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < m; ++k)
      e(i, k) = double(r.b0[size_t(i) * m + k]);
  const Eigen::VectorXd ev =
      Eigen::JacobiSVD<Eigen::MatrixXd>(e).singularValues();
  const double top = ev.size() ? ev[0] : 1.0;
  for (int i = 0; i < std::min(n, m); ++i)
    EXPECT_NEAR(ev[i], double(r.w[i]), tol * top) << i;
  ExpectOrthonormalRows(r.vt, n, n, tol * 10);
  ExpectOrthonormalRows(r.b, std::min(n, m), m, tol * 10);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < m; ++k) {
      double s = 0;
      for (int q = 0; q < n; ++q)
        s += double(r.V(q, i)) * double(r.w[q]) * double(r.B(q, k));
      EXPECT_NEAR(double(r.b0[size_t(i) * m + k]), s, tol * 10 * top);
    }
  }
  const std::string name = "s" + std::to_string(script->size());
  std::vector<double> b0(r.b0.begin(), r.b0.end());
  std::vector<double> w(r.w.begin(), r.w.end());
  ASSERT_TRUE(py->Put(name + "a", b0, {n, m}));
  ASSERT_TRUE(py->Put(name + "w", w, {n}));
  *script += "s = np.linalg.svd(np.load('" + name +
             "a.npy'), compute_uv=False)\n"
             "w = np.load('" +
             name +
             "w.npy')[:len(s)]\n"
             "assert np.abs(s - w).max() <= " +
             (testing::Message() << tol).GetString() + " * s[0], ('" + name +
             "', s, w)\n";
}

TEST(NexaJacobiSvdTest, RandomMatricesMatchEigenAndNumpy) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  test::PyOracle py;
  std::string script = "import numpy as np\n";
  const int shapes[][2] = {{3, 3}, {4, 7}, {9, 9}, {6, 2}, {1, 5}};
  uint32_t seed = 10;
  for (const auto& s : shapes) {
    SvdCheckRandom<double>(s[0], s[1], ++seed, 1e-12, &py, &script);
    SvdCheckRandom<float>(s[0], s[1], ++seed, 1e-5, &py, &script);
  }
  std::string error;
  EXPECT_TRUE(py.Run(script, &error)) << error;
}

}  // namespace
