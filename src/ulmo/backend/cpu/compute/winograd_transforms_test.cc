// The Winograd transforms, selectors and coefficient products, and the
// transform builder: selector edges, the transforms and builder matrices
// against exact rational Cook-Toom matrices (a Python fractions script that
// first proves A^T[(G g G^T) . (B^T d B)]A equals direct correlation for
// every accepted (alpha, unit)), the builder's points and weight layout.
#include "ulmo/backend/cpu/compute/winograd_transforms.h"

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "ulmo/backend/cpu/cpu_conv_winograd_builder.h"

namespace Ulmo {
namespace test_winograd_transforms {

// Every (alpha, unit) the destination selector accepts.
std::vector<std::pair<int, int>> AcceptedPairs() {
  std::vector<std::pair<int, int>> pairs;
  for (int alpha : {4, 6, 8}) {
    for (int unit = 2; unit < alpha; ++unit) {
      if (selectWinogradDestTransform(alpha, unit))
        pairs.push_back({alpha, unit});
    }
  }
  return pairs;
}

TEST(UlmoWinogradTransformsTest, SelectorsAnswerOnlyTheirTiles) {
  struct Case {
    int alpha, unit;
    bool present;
  };
  const Case kDest[] = {{4, 4, false},  {6, 1, false}, {8, 8, false},
                        {10, 2, false}, {8, 7, true},  {4, 2, true},
                        {4, 3, true},   {6, 5, true},  {4, 1, false}};
  for (const Case& c : kDest) {
    SCOPED_TRACE(testing::Message() << c.alpha << "," << c.unit);
    EXPECT_EQ(c.present,
              selectWinogradDestTransform(c.alpha, c.unit) != nullptr);
  }
  EXPECT_EQ(nullptr, selectWinogradSourceTransform(6, 8));
  EXPECT_EQ(nullptr, selectWinogradSourceTransform(5, 5));
  for (int alpha : {4, 6, 8})
    EXPECT_NE(nullptr, selectWinogradSourceTransform(alpha, alpha));
  EXPECT_EQ(12u, AcceptedPairs().size());

  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, selectWinogradSourceTransformPack(4, 4, 8, 1, 4));
  EXPECT_EQ(nullptr, selectWinogradSourceTransformPack(4, 4, 16, 1, 4));
  EXPECT_EQ(
      "Can not find function for ePack:8, packCUnit:4\n"
      "Can not find function for ePack:16, packCUnit:4\n",
      testing::internal::GetCapturedStdout());
  EXPECT_NE(nullptr, selectWinogradSourceTransformPack(8, 8, 12, 1, 4));

  // Ones through the alpha 4 tiles: the rows (1 - x^2), x + x^2, x^2 - x,
  // x^3 - x and the evaluation at 0, 1, -1 with the infinity term.
  const float ones[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  float m[16];
  selectWinogradSourceTransform(4, 4)(ones, m, 4, 4);
  for (int lane = 0; lane < 4; ++lane) {
    EXPECT_EQ(0.0f, m[lane]);
    EXPECT_EQ(2.0f, m[4 + lane]);
    EXPECT_EQ(0.0f, m[8 + lane]);
    EXPECT_EQ(0.0f, m[12 + lane]);
  }
  float o[8];
  selectWinogradDestTransform(4, 2)(ones, o, 4, 4);
  for (int lane = 0; lane < 4; ++lane) {
    EXPECT_EQ(3.0f, o[lane]);
    EXPECT_EQ(1.0f, o[4 + lane]);
  }
}

TEST(UlmoWinogradTransformsTest, PackingSourceTransformMatchesThePlainOne) {
  std::mt19937 rng(128);
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  for (int alpha : {4, 6, 8}) {
    SCOPED_TRACE(alpha);
    const int stride = 12 * 4 + 5;  // destination stride with a gap
    std::vector<float> rows(alpha * 48), dst(alpha * stride, -7.0f);
    for (float& v : rows)
      v = d(rng);
    const std::vector<float> original = rows;
    selectWinogradSourceTransformPack(alpha, alpha, 12, 1, 4)(
        rows.data(), dst.data(), stride);
    // Each tile's 4-channel vectors through the plain transform.
    const auto plain = selectWinogradSourceTransform(alpha, alpha);
    std::vector<float> m(alpha * 4);
    for (int t = 0; t < 12; ++t) {
      plain(original.data() + 4 * t, m.data(), 48, 4);
      for (int i = 0; i < alpha; ++i) {
        for (int c = 0; c < 4; ++c)
          ASSERT_EQ(m[4 * i + c], dst[i * stride + 12 * c + t]) << t;
      }
    }
    // The source stays channel-major.
    EXPECT_EQ(original[4 * 3 + 2], rows[12 * 2 + 3]);
  }
}

TEST(UlmoWinogradTransformsTest, CoefficientProductsSkipZeroCoefficients) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 2 x 2 blocks of one vector (n = 1); B = [[1, 0], [-0, 2]].
  const float B[4] = {1.0f, 0.0f, -0.0f, 2.0f};
  float A[16];
  for (int i = 0; i < 16; ++i)
    A[i] = static_cast<float>(i);
  // Left: C[i][j] = sum_k B[k][i] A[k][j]; B[1][0] = -0 and B[0][1] = 0
  // meet A's row 1 and row 0 blocks: NaN there must not spread.
  for (int e = 0; e < 4; ++e)
    A[8 + e] = nan;  // A[1][0]
  float C[16];
  coefficientProductLeftC4(A, B, C, 2, 2, 2, 1);
  for (int e = 0; e < 4; ++e) {
    EXPECT_EQ(static_cast<float>(e), C[e]);          // 1 x A[0][0]
    EXPECT_EQ(static_cast<float>(4 + e), C[4 + e]);  // 1 x A[0][1]
    EXPECT_TRUE(std::isnan(C[8 + e]));               // 2 x NaN
    EXPECT_EQ(2.0f * static_cast<float>(12 + e), C[12 + e]);
  }
  // Right: C[i][j] = sum_k A[i][k] B[k][j]; A[0][1] NaN meets B[1][0] = -0.
  for (int i = 0; i < 16; ++i)
    A[i] = static_cast<float>(i);
  for (int e = 0; e < 4; ++e)
    A[4 + e] = nan;  // A[0][1]
  coefficientProductRightC4(A, B, C, 2, 2, 2, 1);
  for (int e = 0; e < 4; ++e) {
    EXPECT_EQ(static_cast<float>(e), C[e]);
    EXPECT_TRUE(std::isnan(C[4 + e]));
    EXPECT_EQ(static_cast<float>(8 + e), C[8 + e]);
    EXPECT_EQ(2.0f * static_cast<float>(12 + e), C[12 + e]);
  }
}

// Exact F(u, k) matrices in rationals: A (alpha x u), G normalised
// (alpha x k) and the input rows Bt (alpha x alpha). Exits non-zero unless
// the 2-D transform equals direct correlation on random integer tiles.
const char* kRationalScript = R"PY(
import numpy as np, random
from fractions import Fraction as Fr

def poly_from_roots(roots):
    c = [Fr(1)]
    for r in roots:
        n = [Fr(0)] * (len(c) + 1)
        for i, v in enumerate(c):
            n[i] -= r * v
            n[i + 1] += v
        c = n
    return c

def build(alpha, unit):
    k = alpha - unit + 1
    n = alpha - 1
    pts = [Fr(0)]
    for i in range(n - 1):
        pts.append(Fr((i // 2 + 1) * (1 if i % 2 == 0 else -1)))
    den = []
    for i in range(n):
        d = Fr(1)
        for j in range(n):
            if j != i:
                d *= pts[i] - pts[j]
        den.append(d)
    A = [[pts[i] ** j if i < n else Fr(1 if j == unit - 1 else 0)
          for j in range(unit)] for i in range(alpha)]
    # Only point 0's divisor is taken positive; its input row flips.
    d = [abs(den[0])] + den[1:]
    G = [[(pts[i] ** j) / d[i] if i < n else Fr(1 if j == k - 1 else 0)
          for j in range(k)] for i in range(alpha)]
    Bt = []
    for i in range(n):
        row = poly_from_roots([pts[j] for j in range(n) if j != i])
        sign = 1 if d[i] == den[i] else -1
        Bt.append([sign * v for v in row] + [Fr(0)])
    Bt.append(poly_from_roots(pts[:n]))
    return k, A, G, Bt

def mul(X, Y):
    return [[sum(X[i][t] * Y[t][j] for t in range(len(Y)))
             for j in range(len(Y[0]))] for i in range(len(X))]

def tr(X):
    return [list(r) for r in zip(*X)]

random.seed(121)
pairs = [(4, 2), (4, 3)] + [(6, u) for u in range(2, 6)] + \
        [(8, u) for u in range(2, 8)]
for alpha, unit in pairs:
    k, A, G, Bt = build(alpha, unit)
    for trial in range(3):
        g = [[Fr(random.randint(-9, 9)) for _ in range(k)] for _ in range(k)]
        d = [[Fr(random.randint(-9, 9)) for _ in range(alpha)]
             for _ in range(alpha)]
        U = mul(mul(G, g), tr(G))
        V = mul(mul(Bt, d), tr(Bt))
        M = [[U[i][j] * V[i][j] for j in range(alpha)] for i in range(alpha)]
        Y = mul(mul(tr(A), M), A)
        for y in range(unit):
            for x in range(unit):
                want = sum(d[y + a][x + b] * g[a][b]
                           for a in range(k) for b in range(k))
                assert Y[y][x] == want, (alpha, unit, y, x, Y[y][x], want)
    for name, m in (('A', A), ('G', G), ('Bt', Bt)):
        np.save('%s_%d_%d.npy' % (name, alpha, unit),
                np.array([[float(v) for v in r] for r in m], dtype=np.float64))
)PY";

TEST(UlmoWinogradTransformsTest, TransformsAndBuilderMatchExactRationals) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  test::PyOracle py;
  std::string error;
  ASSERT_TRUE(py.Run(kRationalScript, &error)) << error;
  for (const auto& [alpha, unit] : AcceptedPairs()) {
    SCOPED_TRACE(testing::Message() << "alpha " << alpha << " unit " << unit);
    const int k = alpha - unit + 1;
    const std::string tag =
        "_" + std::to_string(alpha) + "_" + std::to_string(unit);
    const std::vector<double> A = py.GetAsDoubles("A" + tag);
    const std::vector<double> G = py.GetAsDoubles("G" + tag);
    const std::vector<double> Bt = py.GetAsDoubles("Bt" + tag);
    ASSERT_EQ(static_cast<size_t>(alpha * unit), A.size());
    ASSERT_EQ(static_cast<size_t>(alpha * k), G.size());
    ASSERT_EQ(static_cast<size_t>(alpha * alpha), Bt.size());

    // The transforms on unit vectors give the exact integer entries.
    const auto source = selectWinogradSourceTransform(alpha, alpha);
    const auto dest = selectWinogradDestTransform(alpha, unit);
    std::vector<float> e(alpha * 4), out(alpha * 4);
    for (int j = 0; j < alpha; ++j) {
      std::fill(e.begin(), e.end(), 0.0f);
      for (int lane = 0; lane < 4; ++lane)
        e[j * 4 + lane] = 1.0f;
      source(e.data(), out.data(), 4, 4);
      for (int i = 0; i < alpha; ++i)
        ASSERT_EQ(Bt[i * alpha + j], out[i * 4 + 3])
            << "source " << i << "," << j;
      dest(e.data(), out.data(), 4, 4);
      for (int i = 0; i < unit; ++i)
        ASSERT_EQ(A[j * unit + i], out[i * 4]) << "dest " << i << "," << j;
    }

    // The builder's matrices: B is Bt transposed, G to float rounding.
    WinogradTransformBuilder b(unit, k, true, 1.0f);
    const float* bA = b.A()->host<float>();
    const float* bB = b.B()->host<float>();
    const float* bG = b.G()->host<float>();
    for (int i = 0; i < alpha * unit; ++i)
      EXPECT_EQ(A[i], bA[i]) << "A " << i;
    for (int i = 0; i < alpha; ++i) {
      for (int j = 0; j < alpha; ++j)
        EXPECT_EQ(Bt[j * alpha + i], bB[i * alpha + j])
            << "B " << i << "," << j;
    }
    for (int i = 0; i < alpha * k; ++i)
      EXPECT_NEAR(G[i], bG[i], std::fabs(G[i]) * 6e-8) << "G " << i;
  }
}

// y = A^T [(G g) . (B^T d)] in double with the builder's float matrices.
std::vector<double> OneDimensional(const WinogradTransformBuilder& b,
                                   const std::vector<double>& d,
                                   const std::vector<double>& g) {
  const int alpha = b.alpha(), u = b.unit(), k = b.kernel();
  const float* A = b.A()->host<float>();
  const float* B = b.B()->host<float>();
  const float* G = b.G()->host<float>();
  std::vector<double> m(alpha), y(u, 0.0);
  for (int i = 0; i < alpha; ++i) {
    double gg = 0, dd = 0;
    for (int j = 0; j < k; ++j)
      gg += G[i * k + j] * g[j];
    for (int j = 0; j < alpha; ++j)
      dd += B[j * alpha + i] * d[j];
    m[i] = gg * dd;
  }
  for (int j = 0; j < u; ++j) {
    for (int i = 0; i < alpha; ++i)
      y[j] += A[i * u + j] * m[i];
  }
  return y;
}

TEST(UlmoWinogradTransformsTest, BuilderPointsAndBothNormalisations) {
  struct Case {
    int u, k;
    float x;
    std::vector<float> points;  // the finite ones
  };
  const Case kCases[] = {
      {2, 3, 1.0f, {0, 1, -1}},
      {4, 3, 0.5f, {0, 0.5f, -0.5f, 1, -1}},
      {3, 3, 0.5f, {0, 0.5f, -0.5f, 1}},
      {6, 3, 1.0f, {0, 1, -1, 2, -2, 3, -3}},
  };
  std::mt19937 rng(146);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  for (const Case& c : kCases) {
    for (bool normalise : {false, true}) {
      SCOPED_TRACE(testing::Message() << "u " << c.u << " k " << c.k << " x "
                                      << c.x << " normalise " << normalise);
      WinogradTransformBuilder b(c.u, c.k, normalise, c.x);
      ASSERT_EQ(c.u + c.k - 1, b.alpha());
      EXPECT_EQ(c.points,
                std::vector<float>(b.points().begin(), b.points().end() - 1));
      // The infinity rows: A and G pick their last column.
      const float* A = b.A()->host<float>();
      for (int j = 0; j < c.u; ++j)
        EXPECT_EQ(j == c.u - 1 ? 1.0f : 0.0f, A[(b.alpha() - 1) * c.u + j]);
      std::vector<double> d(b.alpha()), g(c.k);
      for (double& v : d)
        v = dist(rng);
      for (double& v : g)
        v = dist(rng);
      const std::vector<double> y = OneDimensional(b, d, g);
      for (int i = 0; i < c.u; ++i) {
        double want = 0;
        for (int j = 0; j < c.k; ++j)
          want += d[i + j] * g[j];
        EXPECT_NEAR(want, y[i], 1e-5) << i;
      }
    }
  }
  // Vandermonde: row r holds p^r, the last column marks the last row.
  const auto v = WinogradTransformBuilder::makeVandermonde({0, 2, -2}, 3, 3);
  EXPECT_EQ((std::vector<float>{1, 1, 0, 0, 2, 0, 0, 4, 1}),
            std::vector<float>(v->host<float>(), v->host<float>() + 9));
}

TEST(UlmoWinogradTransformsTest, WeightLayoutZeroFillsAndPlacesInnerIndexes) {
  // co 5 with unitCo 4: the second output block's first slot is oc 4, the
  // rest of that block is zero.
  const int co = 5, ci = 3, k = 3;
  std::vector<float> w(co * ci * k * k);
  for (size_t i = 0; i < w.size(); ++i)
    w[i] = 1.0f + static_cast<float>(i % 7);
  std::unique_ptr<Tensor> src(
      Tensor::create({co, ci, k, k}, kFloat32, w.data(), Tensor::CAFFE));
  WinogradTransformBuilder b(2, k, true, 1.0f);
  std::unique_ptr<Tensor> dst(b.allocTransformWeight(src.get(), 1, 4, true));
  EXPECT_EQ((std::vector<int>{16, 2, 3, 1, 4}), dst->shape());
  std::fill(dst->host<float>(), dst->host<float>() + dst->elementSize(), 9.0f);
  b.transformWeight(dst.get(), src.get(), true);
  const float* t = dst->host<float>();
  // Position 0 is g[0][0] * G[0][0]^2 = w[oc][ic][0] (G's row 0 is 1, 0, 0).
  for (int ic = 0; ic < ci; ++ic) {
    EXPECT_EQ(w[(4 * ci + ic) * 9], t[(1 * ci + ic) * 4 + 0]);
    for (int lane = 1; lane < 4; ++lane)
      EXPECT_EQ(0.0f, t[(1 * ci + ic) * 4 + lane]);
  }
  // (oc, ic) = (1, 2) with units 4: inner index 6 with ci inner, else 9.
  std::vector<float> w2(4 * 4 * 4, 0.0f);
  w2[(1 * 4 + 2) * 4] = 5.0f;  // k = 2, position 0 takes w[0][0]
  std::unique_ptr<Tensor> src2(
      Tensor::create({4, 4, 2, 2}, kFloat32, w2.data(), Tensor::CAFFE));
  WinogradTransformBuilder b2(3, 2, true, 1.0f);
  for (bool ciInner : {true, false}) {
    std::unique_ptr<Tensor> d(b2.allocTransformWeight(src2.get(), 4, 4, true));
    b2.transformWeight(d.get(), src2.get(), ciInner);
    EXPECT_EQ(5.0f, d->host<float>()[ciInner ? 6 : 9]) << ciInner;
  }
}

}  // namespace test_winograd_transforms
}  // namespace Ulmo
