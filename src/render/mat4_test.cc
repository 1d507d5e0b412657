#include "render/mat4.h"

#include <cmath>
#include <numbers>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace avcore {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::FloatNear;
using ::testing::Pointwise;

constexpr float kPi = std::numbers::pi_v<float>;

// Column-major product of the matrix with (x, y, z, 1), the way GL applies
// it to a vertex.
std::array<float, 4> Apply(const Mat4& m, float x, float y, float z) {
  std::array<float, 4> r{};
  for (int row = 0; row < 4; ++row)
    r[row] = m[row] * x + m[4 + row] * y + m[8 + row] * z + m[12 + row];
  return r;
}

std::array<float, 16> Elements(const Mat4& m) {
  std::array<float, 16> e;
  for (int i = 0; i < 16; ++i)
    e[i] = m[i];
  return e;
}

TEST(Mat4Test, CreateIsTheIdentityAndTranslateFillsTheLastColumn) {
  Mat4 m = Mat4::Create();
  EXPECT_THAT(Elements(m),
              ElementsAre(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1));
  m.Translate(1, 2, 3);
  EXPECT_EQ(1, m[12]);
  EXPECT_EQ(2, m[13]);
  EXPECT_EQ(3, m[14]);
  EXPECT_EQ(1, m[15]);
}

TEST(Mat4Test, RotateAboutZ) {
  for (float axis_length : {1.0f, 2.0f}) {
    SCOPED_TRACE(axis_length);
    Mat4 m;
    m.Rotate(kPi / 2, 0, 0, axis_length);
    EXPECT_THAT(Apply(m, 1, 0, 0),
                Pointwise(FloatNear(1e-6f), std::array<float, 4>{0, 1, 0, 1}));
    // TransformPoint reads the elements row-wise: the other way round.
    Mat4::Point p = m.TransformPoint(1, 0, 0);
    EXPECT_NEAR(0, p.x, 1e-6f);
    EXPECT_NEAR(-1, p.y, 1e-6f);
    EXPECT_NEAR(0, p.z, 1e-6f);
  }
  Mat4 unchanged;
  unchanged.Translate(4, 5, 6);
  const auto before = Elements(unchanged);
  unchanged.Rotate(1.0f, 0, 0, 0);
  EXPECT_EQ(before, Elements(unchanged));
}

TEST(Mat4Test, LaterTransformsApplyFirst) {
  // Translate, then scale: a point is scaled, then moved.
  Mat4 m;
  m.Translate(10, 0, 0);
  m.Scale(2, 3, 4);
  EXPECT_THAT(Apply(m, 1, 1, 1),
              Pointwise(FloatNear(1e-6f), std::array<float, 4>{12, 3, 4, 1}));
  // Multiply composes the same way.
  Mat4 t;
  t.Translate(10, 0, 0);
  Mat4 s;
  s.Scale(2, 3, 4);
  t.Multiply(s);
  EXPECT_EQ(Elements(m), Elements(t));
  // Rotation leaves the translation column alone.
  m.Rotate(0.3f, 1, 1, 0);
  EXPECT_EQ(10, m[12]);
}

TEST(Mat4Test, Projections) {
  Mat4 p;
  p.Translate(5, 5, 5);
  p.Perspective(2.0f, 3.0f, 1.0f, 11.0f);
  EXPECT_THAT(Elements(p),
              Pointwise(FloatNear(1e-6f),
                        std::array<float, 16>{1.5f, 0, 0, 0, 0, 3, 0, 0, 0, 0,
                                              -1.2f, -1, 0, 0, -2.2f, 0}));
  Mat4 o;
  o.Ortho(0, 4, 0, 2, -1, 1);
  EXPECT_THAT(Elements(o),
              Pointwise(FloatNear(1e-6f),
                        std::array<float, 16>{0.5f, 0, 0, 0, 0, 1, 0, 0, 0, 0,
                                              -1, 0, -1, -1, 0, 1}));
  // The corners of the box land on the corners of clip space.
  EXPECT_THAT(Apply(o, 4, 2, 0),
              Pointwise(FloatNear(1e-6f), std::array<float, 4>{1, 1, 0, 1}));
}

TEST(Mat4Test, CopyAndSet) {
  const float values[16] = {1, 2,  3,  4,  5,  6,  7,  8,
                            9, 10, 11, 12, 13, 14, 15, 16};
  Mat4 a;
  a.Set(values);
  Mat4 b;
  b.Copy(a);
  EXPECT_THAT(Elements(b), ElementsAreArray(values));
  b.Identity();
  EXPECT_EQ(Elements(Mat4::Create()), Elements(b));
}

}  // namespace
}  // namespace avcore
