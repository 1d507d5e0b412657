/*
 * Checks the transform's classification, mapping and inversion against exact numbers, then
 * compares 64 generated inverses with numpy's. Most matrices come from a helper that goes through
 * setAll, so their mask starts unknown and the lazy classification is exercised along the way. The
 * numpy comparison stores the inputs, runs one script over the whole batch and reads the result
 * back.
 */
#include "ulmo/cv/matrix.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"

namespace Ulmo {
namespace CV {
namespace {

// v must hold at least nine values; they are read by index without a check.
Matrix Of(std::vector<float> v) {
  Matrix m;
  m.setAll(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
  return m;
}

TEST(UlmoCvMatrixTest, TypeMaskAndMapping) {
  EXPECT_EQ(0, Matrix().getType());
  Matrix unit;
  unit.setScale(1, 1);
  EXPECT_EQ(16, unit.getType());
  Matrix wide;
  wide.setScale(2, 1);
  EXPECT_EQ(18, wide.getType());
  EXPECT_EQ(18, wide.computeTypeMask());
  const Point p = wide.mapXY(3, 5);
  EXPECT_EQ(6.0f, p.fX);
  EXPECT_EQ(5.0f, p.fY);
  // Only the stored mask is checked here: computeTypeMask would give 2, because a zero factor
  // loses the rectangle bit.
  Matrix flat;
  flat.setScale(0, 1);
  EXPECT_EQ(18, flat.getType());

  struct Case {
    const char* name;
    std::vector<float> m;
    int mask;
  };
  // Each mask is a sum of bits: 22 is scale, affine and rectangle (2 + 4 + 16), 15 is all four
  // type bits, 17 is 1 + 16 and 6 is 2 + 4.
  const Case kCases[] = {
      // A negative zero is no skew: the identity's mask (no type bit).
      {"m1 -0", {1, -0.0f, 0, 0.0f, 1, 0, 0, 0, 1}, 16},
      {"rotation 90", {0, -1, 0, 1, 0, 0, 0, 0, 1}, 22},
      {"m8 2", {1, 0, 0, 0, 1, 0, 0, 0, 2}, 15},
      {"NaN weight", {1, 0, 0, 0, 1, 0, 0, 0, NAN}, 15},
      {"translate", {1, 0, 3, 0, 1, 0, 0, 0, 1}, 17},
      {"skew", {1, 0.5f, 0, 0, 1, 0, 0, 0, 1}, 6},
      {"scale -1", {-1, 0, 0, 0, 1, 0, 0, 0, 1}, 18},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.mask, Of(c.m).getType());
  }
  // A perspective point of weight 0 maps to the origin.
  const Point w0 = Of({1, 0, 5, 0, 1, 7, 1, 0, 0}).mapXY(0, 3);
  // The weight is 1 * 0 + 0 * 3 + 0 = 0, which cancels the numerators 5 and 10.
  EXPECT_EQ(0.0f, w0.fX);
  EXPECT_EQ(0.0f, w0.fY);
  // The array and single-point tables agree.
  const Matrix affine = Of({0.5f, 0.25f, 3, -0.5f, 2, 1, 0, 0, 1});
  Point pts[2] = {{1, 2}, {-3, 4}};
  // Maps in place, so this also covers dst equal to src. The second point becomes (2.5, 10.5).
  affine.mapPoints(pts, pts, 2);
  EXPECT_EQ(affine.mapXY(-3, 4).fX, pts[1].fX);
  EXPECT_EQ(affine.mapXY(-3, 4).fY, pts[1].fY);
}

TEST(UlmoCvMatrixTest, InvertsInPlaceAndRefusesSingular) {
  Matrix m = Of({2, 0, 6, 0, 4, 8, 0, 0, 1});
  Matrix inv;
  ASSERT_TRUE(m.invert(&inv));
  // -6 / 2 = -3 and -8 / 4 = -2. All values are exact in binary, so plain equality is enough.
  const float want[9] = {0.5f, 0, -3, 0, 0.25f, -2, 0, 0, 1};
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(want[i], inv[i]) << i;
  EXPECT_EQ(19, inv.getType());
  ASSERT_TRUE(m.invert(&m));
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(want[i], m[i]) << i;
  Matrix id;
  ASSERT_TRUE(Matrix().invert(&id));
  // 16 and not the constructor's 0, because invert fills its output through setIdentity.
  EXPECT_EQ(16, id.getType());

  // No inverse: never inf or NaN coordinates, and out stays as it was.
  const std::vector<float> kSingular[] = {
      {1, 2, 0, 2, 4, 0, 0, 0, 1},       // affine, determinant 0
      {1, 2, 3, 2, 4, 6, 1, 2, 3},       // perspective, determinant 0
      {0, 0, 1, 0, 3, 0, 0, 0, 1},       // zero scale
      {1e-45f, 0, 0, 0, 1, 0, 0, 0, 1},  // 1 / m0 is infinite
      {1, 0, NAN, 0, 1, 0, 0, 0, 1},     // NaN translation
      {1, 0.5f, 0, 0, 1, 0, 0, 0, NAN},  // NaN weight
  };
  for (const auto& v : kSingular) {
    SCOPED_TRACE(::testing::PrintToString(v));
    // The sevens are a marker: any element written before a refusal would show up below.
    Matrix out = Of({7, 7, 7, 7, 7, 7, 7, 7, 7});
    EXPECT_FALSE(Of(v).invert(&out));
    EXPECT_FALSE(Of(v).invert(nullptr));
    for (int i = 0; i < 9; ++i)
      EXPECT_EQ(7.0f, out[i]);
  }
}

TEST(UlmoCvMatrixTest, InverseMatchesNumpy) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  // Affine and perspective matrices of all masks, well conditioned.
  std::mt19937 rng(113);
  std::uniform_real_distribution<float> d(-3.0f, 3.0f);
  const int kCount = 64;
  std::vector<float> all;
  std::vector<Matrix> ms;
  for (int i = 0; i < kCount; ++i) {
    std::vector<float> v = {d(rng), d(rng), d(rng), d(rng), d(rng),
                            d(rng), 0,      0,      1};
    // Of every four matrices one gets a perspective row, one loses its skew and two stay fully
    // affine.
    if (i % 4 == 1) {
      v[6] = d(rng) * 0.1f;
      v[7] = d(rng) * 0.1f;
      v[8] = 1 + d(rng) * 0.1f;
    } else if (i % 4 == 2) {
      v[1] = v[3] = 0;
    }
    ms.push_back(Of(v));
    all.insert(all.end(), v.begin(), v.end());
  }
  test::PyOracle py;
  ASSERT_TRUE(py.Put("m", test::NpyArray::Of<float>({kCount, 3, 3}, all)));
  std::string error;
  ASSERT_TRUE(
      py.Run("import numpy as np\n"
             "m = np.load('m.npy').astype(np.float64)\n"
             "np.save('inv.npy', np.linalg.inv(m))\n",
             &error))
      << error;
  const std::vector<double> inv = py.Get("inv").As<double>();
  ASSERT_EQ(all.size(), inv.size());
  // The tolerance is nearly absolute for small elements and relative for large ones: an expected 9
  // allows a difference of 0.001.
  for (int i = 0; i < kCount; ++i) {
    Matrix out;
    ASSERT_TRUE(ms[i].invert(&out)) << i;
    // numpy's inverse is not normalised to m8 = 1; neither is ours.
    for (int k = 0; k < 9; ++k)
      EXPECT_NEAR(inv[i * 9 + k], out[k],
                  1e-4 * (1 + std::fabs(inv[i * 9 + k])))
          << i << "," << k;
  }
}

}  // namespace
}  // namespace CV
}  // namespace Ulmo
