/*
 * Solves small systems with known answers, provokes the error returns and compares a random system
 * with numpy. Helpers copy vectors into matrix records and back, and SolveOwned frees the records
 * at the end of a scope. The solver overwrites A, so some tests read the stored factor from A
 * after the call, and calls that need a fresh A build a new one.
 */
#include "nexa/matrix/nexa_solve_linear.h"

#include <string.h>

#include <random>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nexa/testing/stdout_capture.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"

namespace {

using nexa_test::StdoutCapture;

// The values go in as one block, so the created matrix must have rows without padding. The element
// size picks the format: 4 bytes gives code 6, otherwise 7.
template <typename T>
nexa_image* SolveMatrixOf(int h, int w, const std::vector<T>& v) {
  nexa_image* m = nexa_matrix_create(h, w, 1, sizeof(T) == 4 ? 6 : 7);
  memcpy(m->data, v.data(), v.size() * sizeof(T));
  return m;
}

template <typename T>
std::vector<T> SolveValuesOf(const nexa_image* m) {
  std::vector<T> v(size_t(m->height) * m->width);
  memcpy(v.data(), m->data, v.size() * sizeof(T));
  return v;
}

struct SolveOwned {
  nexa_image* m;
  ~SolveOwned() { nexa_matrix_destroy_quiet(&m); }
};

TEST(NexaSolveLinearTest, SmallSystems) {
  {
    SolveOwned a{SolveMatrixOf<float>(1, 1, {4})},
        b{SolveMatrixOf<float>(1, 1, {2})}, x{SolveMatrixOf<float>(1, 1, {0})};
    ASSERT_EQ(0, nexa_solve_linear(x.m, a.m, b.m));
    EXPECT_EQ(std::vector<float>{0.5f}, SolveValuesOf<float>(x.m));
    EXPECT_EQ(std::vector<float>{0.25f}, SolveValuesOf<float>(a.m));
  }
  {
    // Pivots on the second row; X shares B's data and is solved in place.
    SolveOwned a{SolveMatrixOf<double>(2, 2, {0, 1, 1, 0})},
        b{SolveMatrixOf<double>(2, 1, {2, 3})};
    // The matrix swaps the unknowns, so the right-hand side (2, 3) gives (3, 2). Without the row
    // exchange the first pivot would be 0 and the call refused.
    ASSERT_EQ(0, nexa_solve_linear(b.m, a.m, b.m));
    EXPECT_EQ((std::vector<double>{3, 2}), SolveValuesOf<double>(b.m));
  }
  {
    // Equal magnitudes: the lowest row is the pivot, so row 0 stays first
    // and A's first row keeps 1/2 on its diagonal.
    SolveOwned a{SolveMatrixOf<float>(2, 2, {2, 1, -2, 3})},
        b{SolveMatrixOf<float>(2, 1, {3, 1})},
        x{SolveMatrixOf<float>(2, 1, {0, 0})};
    // Row 1 gets the factor -2 * -1/2 = 1, which turns it into 3 + 1 = 4 with right side 1 + 3 =
    // 4. Back substitution gives 4/4 = 1, then (3 - 1) * 1/2 = 1.
    ASSERT_EQ(0, nexa_solve_linear(x.m, a.m, b.m));
    EXPECT_EQ(0.5f, SolveValuesOf<float>(a.m)[0]);
    EXPECT_EQ(1.0f, SolveValuesOf<float>(a.m)[1]);
    EXPECT_EQ((std::vector<float>{1, 1}), SolveValuesOf<float>(x.m));
  }
}

TEST(NexaSolveLinearTest, RankAndRecordFailures) {
  const std::vector<double> near = {1e-8, 0, 0, 1};
  {
    // The first pivot, 1e-8, is below the float limit of about 1.2e-7. The same matrix in double
    // passes, as the limit there is about 2.2e-16.
    SolveOwned a{SolveMatrixOf<float>(2, 2, {1e-8f, 0, 0, 1})},
        b{SolveMatrixOf<float>(2, 1, {1, 1})},
        x{SolveMatrixOf<float>(2, 1, {0, 0})};
    StdoutCapture out;
    EXPECT_EQ(32, nexa_solve_linear(x.m, a.m, b.m));
    EXPECT_EQ("\nIt's not a full rank matrix\n", out.Text());
  }
  {
    SolveOwned a{SolveMatrixOf<double>(2, 2, near)},
        b{SolveMatrixOf<double>(2, 1, {1, 1})},
        x{SolveMatrixOf<double>(2, 1, {0, 0})};
    ASSERT_EQ(0, nexa_solve_linear(x.m, a.m, b.m));
    EXPECT_DOUBLE_EQ(1e8, SolveValuesOf<double>(x.m)[0]);
  }
  SolveOwned a{SolveMatrixOf<float>(2, 2, {1, 0, 0, 1})},
      b{SolveMatrixOf<float>(2, 1, {1, 1})},
      x2{SolveMatrixOf<float>(2, 2, {0, 0, 0, 0})},
      x64{SolveMatrixOf<double>(2, 1, {0, 0})};
  // Disagreeing or missing records are refused without printing, unlike a rank failure or an
  // unsupported format.
  StdoutCapture out;
  EXPECT_EQ(1, nexa_solve_linear(x2.m, a.m, b.m));
  EXPECT_EQ(1, nexa_solve_linear(x64.m, a.m, b.m));
  EXPECT_EQ(1, nexa_solve_linear(nullptr, a.m, b.m));
  EXPECT_EQ("", out.Text());
  // The three records agree with one another, so the call gets past the shape and format checks
  // and fails only because base type 4 has no solver.
  SolveOwned ai{nexa_matrix_create(2, 2, 1, 4)},
      bi{nexa_matrix_create(2, 1, 1, 4)}, xi{nexa_matrix_create(2, 1, 1, 4)};
  StdoutCapture out4;
  EXPECT_EQ(4, nexa_solve_linear(xi.m, ai.m, bi.m));
  EXPECT_THAT(out4.Text(),
              testing::HasSubstr("Current version can not support!"));
}

TEST(NexaSolveLinearTest, AgreesWithNumpy) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  std::mt19937 rng(2);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<double> av(9 * 9), bv(9 * 3);
  for (auto& v : av)
    v = d(rng);
  for (auto& v : bv)
    v = d(rng);
  test::PyOracle py;
  ASSERT_TRUE(py.Put("a", av, {9, 9}));
  ASSERT_TRUE(py.Put("b", bv, {9, 3}));
  std::string error;
  ASSERT_TRUE(
      py.Run("import numpy as np\n"
             "np.save('x.npy', np.linalg.solve(np.load('a.npy'), "
             "np.load('b.npy')))\n",
             &error))
      << error;
  // These records are filled from the same vectors that numpy received, since the solver destroys
  // its own A.
  SolveOwned a{SolveMatrixOf<double>(9, 9, av)},
      b{SolveMatrixOf<double>(9, 3, bv)},
      x{SolveMatrixOf<double>(9, 3, std::vector<double>(27))};
  ASSERT_EQ(0, nexa_solve_linear(x.m, a.m, b.m));
  const auto want = py.GetAsDoubles("x");
  const auto got = SolveValuesOf<double>(x.m);
  ASSERT_EQ(want.size(), got.size());
  // The tolerance is absolute near zero and relative for large values: 1e-9 for a wanted 0, about
  // 1e-7 for 100.
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(want[i], got[i], 1e-9 * (1 + fabs(want[i])));
}

}  // namespace
