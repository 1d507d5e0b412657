/*
 * Checks the math types in two ways: against small results worked out by hand, and against GLM on
 * 200 sets of random inputs. The hand-made cases pin down storage order, multiplication order,
 * rotation direction and the exact shortcuts, while the GLM comparison covers the general
 * formulas. ExpectMatNear and FromGlm can copy and compare raw floats because both libraries store
 * columns first. The last test covers alignment, size and the refusal to invert a singular matrix.
 */
#include "marlo/engine/math_types.h"

#include <math.h>

#include <random>
#include <vector>

#define GLM_ENABLE_EXPERIMENTAL
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <glm/gtx/euler_angles.hpp>

#include "gtest/gtest.h"

namespace marlo {
namespace {

constexpr float kPi = 3.14159265358979f;

// The tolerance is absolute, so callers with larger or longer computed values pass a wider one.
void ExpectVec4Near(const Vec4& expected, const Vec4& v, float tol = 1e-6f) {
  EXPECT_NEAR(expected.x, v.x, tol);
  EXPECT_NEAR(expected.y, v.y, tol);
  EXPECT_NEAR(expected.z, v.z, tol);
  EXPECT_NEAR(expected.w, v.w, tol);
}

TEST(MathTypesTest, WorkedValues) {
  // Rotation about Z by π/2 turns x into y.
  ExpectVec4Near({0, 1, 0, 1},
                 Mat4::MakeRotationZ(kPi / 2).TransformVec4({1, 0, 0, 1}));
  // T × R: R acts first.
  Mat4 tr = Mat4::MakeTranslation({1, 0, 0});
  // The order shows in the result: turning (1, 0) first gives (0, 1), then moving gives (1, 1).
  // The opposite order would give (0, 2).
  tr.Multiply(Mat4::MakeRotationZ(kPi / 2));
  ExpectVec4Near({1, 1, 0, 1}, tr.TransformVec4({1, 0, 0, 1}));
  // Row-major constructor, column-major storage.
  const Mat4 rows(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  // m[4] is row 0 of column 1 and m[1] is row 1 of column 0, so swapped storage would exchange
  // these two values.
  EXPECT_EQ(1, rows.m[4]);
  EXPECT_EQ(4, rows.m[1]);
  EXPECT_EQ(3, rows.m[12]);
  ExpectVec4Near(
      {1, 1, 0, 1},
      Mat4::MakeOrtho(0, 2, 0, 2, -1, 1).TransformVec4({2, 2, 0, 1}));

  const Mat4 planar =
      Mat4::MakePlanarProjection({0.5f, 0.5f, 4}, {0.5f, 0.5f, 0}, {0, 0, 1});
  const float kColumns[16] = {4,     0,     0,  0,  0, 4, 0, 0,
                              -0.5f, -0.5f, -1, -1, 0, 0, 0, 4};
  for (int i = 0; i < 16; ++i)
    EXPECT_FLOAT_EQ(kColumns[i], planar.m[i]) << "element " << i;

  struct NormCase {
    Vec3 in, out;
  };
  // One case for each path: the zero vector that stays, the exact unit length that returns early,
  // and a real division. z is 0 in each of them, so the same expectations serve Vec2.
  const NormCase kNorms[] = {{{0, 0, 0}, {0, 0, 0}},
                             {{1, 0, 0}, {1, 0, 0}},
                             {{3, 4, 0}, {0.6f, 0.8f, 0}}};
  for (const NormCase& c : kNorms) {
    Vec3 v = c.in;
    v.Normalize();
    EXPECT_NEAR(c.out.x, v.x, 1e-7);
    EXPECT_NEAR(c.out.y, v.y, 1e-7);
    EXPECT_NEAR(c.out.z, v.z, 1e-7);
    const Vec2 v2 = Vec2{c.in.x, c.in.y}.Normalize();
    EXPECT_NEAR(c.out.x, v2.x, 1e-7);
    EXPECT_NEAR(c.out.y, v2.y, 1e-7);
  }

  // The axis has length 2, so the result shows that it is normalised first.
  const Quaternion q = Quaternion::FromAxisAngle({0, 0, 2}, kPi);
  EXPECT_FLOAT_EQ(0, q.x);
  EXPECT_FLOAT_EQ(0, q.y);
  EXPECT_FLOAT_EQ(1, q.z);
  // Compared with cosf rather than 0: kPi is rounded to float, so the cosine is a tiny non-zero
  // number, and this macro's tolerance of a few units in the last place would reject 0.
  EXPECT_FLOAT_EQ(cosf(kPi / 2), q.w);

  const std::vector<Vec3> ccw = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  // The same square walked backwards must flip the sign and keep the size.
  const std::vector<Vec3> cw(ccw.rbegin(), ccw.rend());
  EXPECT_FLOAT_EQ(1, PolygonArea(ccw));
  EXPECT_FLOAT_EQ(-1, PolygonArea(cw));
  EXPECT_FLOAT_EQ(0, PolygonArea({{3, 4, 0}}));
  EXPECT_FLOAT_EQ(0, PolygonArea({}));

  const Vec2 nan_vec{0, NAN};
  // NaN differs from itself, so even comparing an object with itself must fail.
  EXPECT_FALSE(nan_vec.Equals(nan_vec));
  EXPECT_TRUE(nan_vec.NotEquals(nan_vec));

  Vec2 p{2, 1};
  p.Rotate(kPi / 2, Vec2{1, 1});
  EXPECT_NEAR(1, p.x, 1e-6);
  EXPECT_NEAR(2, p.y, 1e-6);
  EXPECT_FLOAT_EQ(5, Vec2::Distance({0, 0}, {3, 4}));
}

TEST(MathTypesTest, TransformComposesTranslationRotationScale) {
  Transform t;
  // Read before any setter has run, which checks the initial cached matrix.
  EXPECT_TRUE(t.GetMatrix().Equals(Mat4::Identity()));
  t.SetPosition({1, 2, 3});
  // This is a reference into t, so its cells must be checked before the next recomputation further
  // down.
  const Mat4& moved = t.GetMatrix();
  EXPECT_EQ(1, moved.m[12]);
  EXPECT_EQ(2, moved.m[13]);
  EXPECT_EQ(3, moved.m[14]);
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r)
      EXPECT_EQ(c == r ? 1.0f : 0.0f, moved.m[c * 4 + r]);
  EXPECT_FALSE(t.IsDirty());

  // Scale, then rotate, then move: (1, 0, 0) → (2, 0, 0) → (0, 2, 0) → +t.
  t.SetScale({2, 2, 2});
  t.SetRotationAxisAngle({0, 0, 1}, kPi / 2);
  ExpectVec4Near({1, 4, 3, 1}, t.GetMatrix().TransformVec4({1, 0, 0, 1}),
                 1e-5f);
  // With no translation or rotation this reaches the branch that builds a scale matrix alone.
  Transform at_origin;
  at_origin.SetScale({2, 3, 4});
  ExpectVec4Near({2, 3, 4, 1},
                 at_origin.GetMatrix().TransformVec4({1, 1, 1, 1}));
}

// GLM is column-major like Mat4, so the sixteen floats compare directly.
void ExpectMatNear(const glm::mat4& expected,
                   const Mat4& m,
                   float tol = 1e-5f) {
  const float* e = glm::value_ptr(expected);
  for (int i = 0; i < 16; ++i) {
    // The tolerance grows with the expected element and never drops below tol, so small values are
    // compared absolutely and large ones relatively.
    EXPECT_NEAR(e[i], m.m[i], tol * std::max(1.0f, fabsf(e[i])))
        << "element " << i;
  }
}

Mat4 FromGlm(const glm::mat4& g) {
  Mat4 m;
  const float* e = glm::value_ptr(g);
  for (int i = 0; i < 16; ++i)
    m.m[i] = e[i];
  return m;
}

TEST(MathTypesTest, AgreesWithGlmOnRandomInputs) {
  // A fixed seed makes a failing iteration repeatable; the trace below names its index.
  std::mt19937 rng(83);
  std::uniform_real_distribution<float> u(-1, 1);
  auto random_mat = [&] {
    glm::mat4 g;
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r)
        g[c][r] = u(rng) + (c == r ? 3.0f : 0.0f);  // well conditioned
    return g;
  };
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    const glm::mat4 ga = random_mat();
    const glm::mat4 gb = random_mat();
    const Mat4 a = FromGlm(ga);
    const Mat4 b = FromGlm(gb);
    Mat4 product;
    Mat4::Product(a, b, &product);
    ExpectMatNear(ga * gb, product);
    // Aliased operands give the same result.
    Mat4 left = a;
    Mat4::Product(left, b, &left);
    // Exact equality is fair here, because the aliased call does the same operations on the same
    // inputs.
    EXPECT_TRUE(left.Equals(product));
    Mat4 right = b;
    Mat4::Product(a, right, &right);
    EXPECT_TRUE(right.Equals(product));

    Mat4 inverse;
    ASSERT_TRUE(a.Inverse(&inverse));
    ExpectMatNear(glm::inverse(ga), inverse);

    // The offsets keep the bounds apart: l and bo lie between -3 and -1, r and t between 1 and 3,
    // n is at least 0.1 and f at least 9, so no divisor gets near 0.
    const float l = u(rng) - 2, r = u(rng) + 2, bo = u(rng) - 2, t = u(rng) + 2;
    const float n = 0.1f + fabsf(u(rng)), f = 10 + u(rng);
    ExpectMatNear(glm::ortho(l, r, bo, t, n, f),
                  Mat4::MakeOrtho(l, r, bo, t, n, f));
    // fovy stays between 0.5 and 1.5 radians, well short of π, and aspect stays positive.
    const float fovy = 0.5f + fabsf(u(rng)), aspect = 0.5f + fabsf(u(rng));
    ExpectMatNear(glm::perspective(fovy, aspect, n, f),
                  Mat4::MakePerspective(fovy, aspect, n, f));

    const Vec3 angles{u(rng) * kPi, u(rng) * kPi, u(rng) * kPi};
    ExpectMatNear(glm::eulerAngleXYZ(angles.x, angles.y, angles.z),
                  Mat4::MakeRotationEuler(angles));
    const float theta = u(rng) * kPi;
    ExpectMatNear(glm::rotate(glm::mat4(1), theta, glm::vec3(1, 0, 0)),
                  Mat4::MakeRotationX(theta));
    ExpectMatNear(glm::rotate(glm::mat4(1), theta, glm::vec3(0, 1, 0)),
                  Mat4::MakeRotationY(theta));
    ExpectMatNear(glm::rotate(glm::mat4(1), theta, glm::vec3(0, 0, 1)),
                  Mat4::MakeRotationZ(theta));

    // Adding 2 keeps z at 1 or more, so the axis can always be normalised.
    const Vec3 axis{u(rng), u(rng), u(rng) + 2};
    const Quaternion q = Quaternion::FromAxisAngle(axis, theta);
    const glm::quat gq = glm::angleAxis(
        theta, glm::normalize(glm::vec3(axis.x, axis.y, axis.z)));
    EXPECT_NEAR(gq.x, q.x, 1e-5);
    EXPECT_NEAR(gq.y, q.y, 1e-5);
    EXPECT_NEAR(gq.z, q.z, 1e-5);
    EXPECT_NEAR(gq.w, q.w, 1e-5);
    Mat4 rotation;
    q.ToMatrix(&rotation);
    ExpectMatNear(glm::mat4_cast(gq), rotation);
    // Back to a quaternion: the same rotation, up to the sign.
    const Quaternion back = Quaternion::FromMatrix(rotation);
    // q and -q describe the same rotation, and FromMatrix may return either. A negative dot
    // product means the opposite one came back, so its sign is flipped before comparing.
    const float sign =
        back.w * q.w + back.x * q.x + back.y * q.y + back.z * q.z < 0 ? -1.0f
                                                                      : 1.0f;
    EXPECT_NEAR(q.x, sign * back.x, 1e-5);
    EXPECT_NEAR(q.y, sign * back.y, 1e-5);
    EXPECT_NEAR(q.z, sign * back.z, 1e-5);
    EXPECT_NEAR(q.w, sign * back.w, 1e-5);

    Mat4 by_quaternion = a;
    by_quaternion.RotateByQuaternion(q);
    ExpectMatNear(ga * glm::mat4_cast(gq), by_quaternion);
    Mat4 scaled = a;
    // A negative and a fractional factor, different on each axis, would expose swapped columns or
    // a lost sign.
    scaled.Scale(2, -3, 0.5f);
    ExpectMatNear(glm::scale(ga, glm::vec3(2, -3, 0.5f)), scaled);

    // w is 1 so that the fourth column takes part in the result.
    const Vec4 v{u(rng), u(rng), u(rng), 1};
    const glm::vec4 gv = ga * glm::vec4(v.x, v.y, v.z, v.w);
    ExpectVec4Near({gv.x, gv.y, gv.z, gv.w}, a.TransformVec4(v), 1e-5f);
  }
}

TEST(MathTypesTest, MatricesStayAligned) {
  static_assert(alignof(Mat4) == 16);
  static_assert(sizeof(Mat4) == 64);
  // Elements of an array lie sizeof(Mat4) apart, so each one is aligned only when the size is a
  // multiple of 16 and the allocation itself is aligned.
  std::vector<Mat4> many(7);
  for (const Mat4& m : many)
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(&m) % 16);
  auto* heap = new Mat4();
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(heap) % 16);
  delete heap;
  Mat4 singular;
  singular.SetZero();
  Mat4 untouched;
  // A failed inversion must leave its output alone, so the fresh identity has to survive.
  EXPECT_FALSE(singular.Inverse(&untouched));
  EXPECT_TRUE(untouched.Equals(Mat4::Identity()));
}

}  // namespace
}  // namespace marlo
