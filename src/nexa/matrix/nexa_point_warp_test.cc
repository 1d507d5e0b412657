/*
 * Drives nexa_point_warp_fit, which moves a grid of float pairs by a field fitted to source and
 * target control points, and checks nexa_point_warp_exp on its own. The tests put input and output
 * grids in WarpGrid records, run the fit and read the output floats back. Expected values are
 * small cases worked by hand, fixed constants or a scipy solve. Output grids start filled with -7,
 * so unwanted writes to padding or after a refusal show up.
 */
#include "nexa/matrix/nexa_point_warp.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nexa/nexa_base.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"

namespace {

// A rows x columns grid of float pairs in a record, optionally with padded
// rows.
struct WarpGrid {
  // The stride counts floats and must be declared before the vector, whose size is computed from
  // it. With 11 columns and 3 padding floats it is 25, a row of 100 bytes.
  WarpGrid(int rows, int columns, int pad_floats = 0)
      : stride(2 * columns + pad_floats), data(size_t(rows) * stride, -7.0f) {
    nexa_matrix_init(&record, rows, columns, 1, NEXA_CODE(2, 6));
    record.row_length0 = int64_t(stride) * 4;
    // The record points into the vector's heap block without owning it. Moving a grid keeps that
    // block, so Regular can return by value; a copied grid's record would still point at the
    // original's floats.
    record.data = reinterpret_cast<uint8_t*>(data.data());
  }
  // The regular grid j/(columns-1), i/(rows-1).
  static WarpGrid Regular(int rows, int columns) {
    // Needs at least two rows and two columns, since the last index is the divisor: of 11 columns,
    // column 5 gets 5/10 = 0.5.
    WarpGrid g(rows, columns);
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < columns; ++j)
        g.Set(i, j, float(j) / float(columns - 1), float(i) / float(rows - 1));
    return g;
  }
  float* At(int r, int q) { return data.data() + size_t(r) * stride + 2 * q; }
  void Set(int r, int q, float x, float y) {
    At(r, q)[0] = x;
    At(r, q)[1] = y;
  }
  int stride;
  std::vector<float> data;
  nexa_image record;
};

// The comparison is exact, so even a reordering of float operations that keeps the result accurate
// can fail it.
TEST(NexaPointWarpTest, FastExponentialIsBitExact) {
  // Values of the polynomial formula evaluated step by step in float32
  // (numpy), independently of this implementation.
  const struct {
    float z;
    float want;
  } kCases[] = {
      {0.0f, 1.0f},
      {-1.0f, 0x1.78b564p-2f},
      {-10.0f, 0x1.7cd79ep-15f},
      {-40.0f, 0x1.397908p-58f},
      {-41.0f, 0x1.397908p-58f},  // raised to -40
      {-0.5f, 0x1.368b2ep-1f},
      {-0.6931472f, 0x1p-1f},  // one whole power of two, remainder 0
      {-25.75f, 0x1.cda22p-38f},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.z);
    EXPECT_EQ(c.want, nexa_point_warp_exp(c.z));
  }
  // A NaN argument has to land on the floor value too, giving a tiny finite number instead of a
  // NaN.
  EXPECT_EQ(nexa_point_warp_exp(-40.0f),
            nexa_point_warp_exp(std::numeric_limits<float>::quiet_NaN()));
}

TEST(NexaPointWarpTest, GridFollowsTheControlPoints) {
  // With one control point the system is 1 x 1, (1 + lambda) w = d, so w = 0.1 / 1.1 = 0.0909. A
  // grid point on the source moves by w times a kernel of 1, from 0.2 to 0.2909.
  const float kMoved = 0.1f / 1.1f;  // weight d / (1 + lambda), E(0) = 1
  struct Case {
    const char* name;
    std::vector<float> targets, sources;
    float lambda, sigma;
    // (row, column, input x, input y, want x, want y); the grid is the
    // regular 11 x 11 one with these points set.
    std::vector<std::vector<float>> points;
  };
  // The first case has n = 0, where data() of the empty vectors may be null and the fit must still
  // succeed. Two coincident points without a ridge give a matrix of ones, which has no inverse;
  // the weights then equal the displacements, and 0.5 + 0.01 + 0.02 = 0.53. A ridge of -1 makes
  // the 1 x 1 matrix 1 - 1 = 0, with the same outcome: 0.5 + 0.02 = 0.52.
  const Case kCases[] = {
      {"no control points: interior clamped, border copied",
       {},
       {},
       0.1f,
       0.1f,
       {{5, 5, -0.25f, 1.5f, 0.0f, 1.0f},
        {5, 6, 1.75f, 0.5f, 1.0f, 0.5f},
        {0, 5, -0.25f, -3.0f, 0.0f, -3.0f},
        {5, 0, -3.0f, 1.25f, -3.0f, 1.0f},
        {10, 10, 4.0f, 5.0f, 4.0f, 5.0f}}},
      {"one point moved by (0.1, 0): the grid point on it follows, far "
       "points stay",
       {0.3f, 0.2f},
       {0.2f, 0.2f},
       0.1f,
       0.2f,
       {{2, 2, 0.2f, 0.2f, 0.2f + kMoved, 0.2f},
        {9, 9, 0.9f, 0.9f, 0.9f, 0.9f}}},
      {"corners stay, edges slide along themselves",
       {0.1f, 0.05f, 0.95f, 0.1f, 0.05f, 0.95f, 0.9f, 0.9f},
       {0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f},
       0.1f,
       0.2f,
       {{0, 0, 0.0f, 0.0f, 0.0f, 0.0f},
        {0, 10, 1.0f, 0.0f, 1.0f, 0.0f},
        {10, 0, 0.0f, 1.0f, 0.0f, 1.0f},
        {10, 10, 1.0f, 1.0f, 1.0f, 1.0f}}},
      {"displaced beyond 1 is stored as 1",
       {1.3f, 0.5f},
       {0.5f, 0.5f},
       0.0f,
       0.1f,
       {{5, 5, 0.5f, 0.5f, 1.0f, 0.5f}}},
      {"two coincident points, no ridge: the raw displacements",
       {0.51f, 0.5f, 0.52f, 0.5f},
       {0.5f, 0.5f, 0.5f, 0.5f},
       0.0f,
       0.1f,
       {{5, 5, 0.5f, 0.5f, 0.53f, 0.5f}}},
      {"a negative ridge that cancels the kernel: the raw displacement",
       {0.5f, 0.52f},
       {0.5f, 0.5f},
       -1.0f,
       0.1f,
       {{5, 5, 0.5f, 0.5f, 0.5f, 0.52f}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WarpGrid in = WarpGrid::Regular(11, 11);
    for (const auto& p : c.points)
      in.Set(int(p[0]), int(p[1]), p[2], p[3]);
    // Only the output is padded, so using the input's row length for both grids would put results
    // in the wrong places.
    WarpGrid out(11, 11, 3);
    const int n = int(c.sources.size() / 2);
    ASSERT_EQ(0, nexa_point_warp_fit(&out.record, &in.record, c.targets.data(),
                                     c.sources.data(), n, c.lambda, c.sigma));
    for (const auto& p : c.points) {
      SCOPED_TRACE(testing::Message() << "point " << p[0] << "," << p[1]);
      EXPECT_NEAR(p[4], out.At(int(p[0]), int(p[1]))[0], 3e-7f);
      EXPECT_NEAR(p[5], out.At(int(p[0]), int(p[1]))[1], 3e-7f);
    }
    // Rows 0 and 10 keep their y, columns 0 and 10 their x; padding stays.
    for (int k = 0; k < 11; ++k) {
      // Compared exactly, because these coordinates are copied without clamping, even out-of-range
      // ones such as the -3 of the first case.
      EXPECT_EQ(in.At(0, k)[1], out.At(0, k)[1]);
      EXPECT_EQ(in.At(10, k)[1], out.At(10, k)[1]);
      EXPECT_EQ(in.At(k, 0)[0], out.At(k, 0)[0]);
      EXPECT_EQ(in.At(k, 10)[0], out.At(k, 10)[0]);
      EXPECT_EQ(-7.0f, out.At(k, 10)[2]);
    }
  }
}

TEST(NexaPointWarpTest, EdgesSlideAlongThemselves) {
  // Control points on the border move across it; the border moves along.
  const float sources[] = {0.5f, 0.0f, 0.0f, 0.5f, 0.5f, 0.5f};
  const float targets[] = {0.6f, 0.1f, 0.1f, 0.6f, 0.55f, 0.5f};
  WarpGrid in = WarpGrid::Regular(21, 21);
  WarpGrid out(21, 21);
  ASSERT_EQ(0, nexa_point_warp_fit(&out.record, &in.record, targets, sources, 3,
                                   0.1f, 0.05f));
  // The sources hardly affect one another: between the two border ones the exponent is 0.5 /
  // 0.05^2 = 200, past the floor at 40. The weight is thus close to 0.1 / 1.1 = 0.0909, which
  // takes x from 0.5 to about 0.591.
  EXPECT_GT(out.At(0, 10)[0], 0.5f + 0.05f);  // top edge point moved in x
  EXPECT_EQ(0.0f, out.At(0, 10)[1]);
  EXPECT_GT(out.At(10, 0)[1], 0.5f + 0.05f);  // left edge point moved in y
  EXPECT_EQ(0.0f, out.At(10, 0)[0]);
  // 0.5 away at sigma 0.05 the kernel is at its floor e^-40.
  EXPECT_EQ(in.At(20, 20)[0], out.At(20, 20)[0]);
  EXPECT_EQ(in.At(19, 19)[0], out.At(19, 19)[0]);
  EXPECT_EQ(in.At(19, 19)[1], out.At(19, 19)[1]);
}

TEST(NexaPointWarpTest, RefusalsLeaveTheOutputUntouched) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float pts[] = {0.5f, 0.5f};
  const float nan_pts[] = {0.5f, nan};
  WarpGrid in = WarpGrid::Regular(4, 4);
  WarpGrid small(3, 4);
  WarpGrid out(4, 4);
  // The altered record still points at the floats of out, so a write through it would be caught by
  // the check after the call.
  nexa_image wrong_code = out.record;
  wrong_code.code = NEXA_CODE(1, 6);
  struct Case {
    const char* name;
    nexa_image* out;
    const nexa_image* in;
    const float* targets;
    int n;
    float lambda, sigma;
    int want;
  };
  // A sigma of 1e-30 is itself a valid float, but its square, 1e-60, underflows to 0 and could not
  // serve as a divisor.
  const Case kCases[] = {
      {"null output", nullptr, &in.record, pts, 1, 0.1f, 0.1f, 1},
      {"null input", &out.record, nullptr, pts, 1, 0.1f, 0.1f, 1},
      {"input smaller", &out.record, &small.record, pts, 1, 0.1f, 0.1f, 1},
      {"single floats", &wrong_code, &in.record, pts, 1, 0.1f, 0.1f, 1},
      {"negative n", &out.record, &in.record, pts, -1, 0.1f, 0.1f, 1},
      {"null points", &out.record, &in.record, nullptr, 1, 0.1f, 0.1f, 1},
      {"NaN point", &out.record, &in.record, nan_pts, 1, 0.1f, 0.1f, 1},
      {"NaN ridge", &out.record, &in.record, pts, 1, nan, 0.1f, 1},
      {"zero width", &out.record, &in.record, pts, 1, 0.1f, 0.0f, 1},
      {"width too small to square", &out.record, &in.record, pts, 1, 0.1f,
       1e-30f, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, nexa_point_warp_fit(c.out, c.in, c.targets, pts, c.n,
                                          c.lambda, c.sigma));
    for (float v : out.data)
      ASSERT_EQ(-7.0f, v);
  }
  // With the first allocation made to fail, the fit returns 2 and the grid must still be
  // untouched, so working storage has to be obtained before any output is written.
  nexa_fail_nth_allocation(1);
  EXPECT_EQ(
      2, nexa_point_warp_fit(&out.record, &in.record, pts, pts, 1, 0.1f, 0.1f));
  nexa_fail_nth_allocation(0);
  for (float v : out.data)
    ASSERT_EQ(-7.0f, v);
}

// The field against scipy's dense solve of (K + lambda I) w = d with the
// exact exponential, on random control sets: a handful here, a few thousand
// with NEXA_FULL_SWEEP (scripts/soak.sh).
TEST(NexaPointWarpTest, AgreesWithScipySolve) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "scipy"}));
  const bool full = getenv("NEXA_FULL_SWEEP") != nullptr;
  const int sets = full ? 3000 : 6;
  constexpr int kMaxN = 59;
  constexpr int kQueries = 64;  // interior points of an 10 x 8 grid
  std::mt19937 rng(116);
  std::uniform_real_distribution<float> pos(0.15f, 0.85f);
  std::uniform_real_distribution<float> shift(-0.03f, 0.03f);
  // Every set gets room for kMaxN points so that the sets form one array of fixed shape; the
  // unused tail stays zero and the script cuts it off at n.
  std::vector<float> src(size_t(sets) * kMaxN * 2, 0.0f);
  std::vector<float> dst = src;
  std::vector<float> query(size_t(sets) * kQueries * 2);
  std::vector<double> meta(size_t(sets) * 3);  // n, lambda, sigma
  std::vector<float> got(query.size());
  const int kSizes[] = {1, 2, 7, 23, 42, 59};
  for (int s = 0; s < sets; ++s) {
    const int n = full ? 1 + int(rng() % kMaxN) : kSizes[s % 6];
    const float lambda = (s % 2) ? 0.1f : 0.05f;
    const float sigma = (s % 3) ? 0.1f : 0.2f;
    // Widening float to double is exact, so the script works with the same 0.1f as the fit, not
    // with the decimal 0.1.
    meta[3 * s] = n;
    meta[3 * s + 1] = lambda;
    meta[3 * s + 2] = sigma;
    float* sp = &src[size_t(s) * kMaxN * 2];
    float* tp = &dst[size_t(s) * kMaxN * 2];
    for (int i = 0; i < n; ++i) {
      sp[2 * i] = pos(rng);
      sp[2 * i + 1] = pos(rng);
      tp[2 * i] = sp[2 * i] + shift(rng);
      tp[2 * i + 1] = sp[2 * i + 1] + shift(rng);
    }
    WarpGrid in(10, 10), out(10, 10);
    for (int r = 0; r < 10; ++r)
      for (int q = 0; q < 10; ++q)
        in.Set(r, q, pos(rng), pos(rng));
    ASSERT_EQ(0, nexa_point_warp_fit(&out.record, &in.record, tp, sp, n, lambda,
                                     sigma));
    // Takes rows and columns 1 to 8, which makes 8 x 8 = 64 = kQueries points. The border is left
    // out because it keeps coordinates that the script's formula would move.
    int k = 0;
    for (int r = 1; r < 9; ++r) {
      for (int q = 1; q < 9; ++q, ++k) {
        query[(size_t(s) * kQueries + k) * 2] = in.At(r, q)[0];
        query[(size_t(s) * kQueries + k) * 2 + 1] = in.At(r, q)[1];
        got[(size_t(s) * kQueries + k) * 2] = out.At(r, q)[0];
        got[(size_t(s) * kQueries + k) * 2 + 1] = out.At(r, q)[1];
      }
    }
  }
  test::PyOracle py;
  ASSERT_TRUE(py.PutFloat32("src", src, {sets, kMaxN, 2}));
  ASSERT_TRUE(py.PutFloat32("dst", dst, {sets, kMaxN, 2}));
  ASSERT_TRUE(py.PutFloat32("query", query, {sets, kQueries, 2}));
  ASSERT_TRUE(py.Put("meta", meta, {sets, 3}));
  std::string error;
  ASSERT_TRUE(py.Run(
      "import numpy as np\n"
      "from scipy.linalg import solve\n"
      "src = np.load('src.npy').astype(np.float64)\n"
      "dst = np.load('dst.npy').astype(np.float64)\n"
      "query = np.load('query.npy').astype(np.float64)\n"
      "meta = np.load('meta.npy')\n"
      "out = np.empty_like(query)\n"
      "for s in range(len(meta)):\n"
      "    n, lam, sig = int(meta[s, 0]), meta[s, 1], meta[s, 2]\n"
      "    p, d = src[s, :n], dst[s, :n] - src[s, :n]\n"
      "    r2 = ((p[:, None, :] - p[None, :, :]) ** 2).sum(-1)\n"
      "    w = solve(np.exp(-r2 / sig**2) + lam * np.eye(n), d,\n"
      "              assume_a='pos')\n"
      "    g = query[s]\n"
      "    e = np.exp(-((g[:, None, :] - p[None, :, :]) ** 2).sum(-1)"
      " / sig**2)\n"
      "    v = e @ w\n"
      "    out[s, :, 0] = np.clip(np.minimum(g[:, 0], 1) + v[:, 0], 0, 1)\n"
      "    out[s, :, 1] = np.clip(g[:, 1] + v[:, 1], 0, 1)\n"
      "np.save('want.npy', out)\n",
      &error))
      << error;
  const auto want = py.GetAsDoubles("want");
  ASSERT_EQ(want.size(), got.size());
  double worst = 0;
  for (size_t i = 0; i < got.size(); ++i)
    worst = fmax(worst, fabs(want[i] - got[i]));
  // A failure here does not end the test, so the properties below are recorded either way. The
  // bound leaves room for float arithmetic and the approximate exponential.
  EXPECT_LT(worst, 1e-4);
  RecordProperty("sets", sets);
  char text[32];
  snprintf(text, sizeof(text), "%.2e", worst);
  RecordProperty("worst_error", text);
}

}  // namespace
