/*
 * Does the arithmetic behind the vectors, quaternions, matrices and the cached node transform. The
 * matrix builders start from the default identity or from zeros and fill in cells of a 16-float
 * array indexed by column × 4 + row. The in-place matrix operations extend the matrix on its
 * right, so the one applied last is the first to act on a point. Transform relies on that: it
 * starts from the translation, adds the rotation, then the scale, and keeps the result until a
 * setter marks it stale.
 */
#include "marlo/engine/math_types.h"

#include <math.h>

namespace marlo {

namespace {

// Below this length a vector has no usable direction and stays as it is.
constexpr float kMinLength = 2e-37f;

}  // namespace

float Vec2::Length() const {
  return sqrtf(x * x + y * y);
}

float Vec2::Distance(const Vec2& a, const Vec2& b) {
  const float dx = b.x - a.x;
  const float dy = b.y - a.y;
  return sqrtf(dx * dx + dy * dy);
}

// Scales by the reciprocal of the length: {3, 4} has squared length 25, length 5 and factor 0.2,
// which gives {0.6, 0.8}.
Vec2 Vec2::Normalize() const {
  const float sq = x * x + y * y;
  // A vector whose squared length is exactly 1 returns bit for bit, without the rounding of a root
  // and a division.
  if (sq == 1.0f)
    return *this;
  const float length = sqrtf(sq);
  // The zero vector leaves here. Going on would make the factor infinite, and 0 times infinity is
  // NaN.
  if (length < kMinLength)
    return *this;
  const float inv = 1.0f / length;
  return Vec2{x * inv, y * inv};
}

void Vec2::Rotate(float angle, const Vec2& centre) {
  const float c = cosf(angle);
  const float s = sinf(angle);
  if (centre.x == 0 && centre.y == 0) {
    // y still needs the old x on the next line, so the new x waits in nx. The general case below
    // needs no such copy, because dx and dy are taken before either member is written.
    const float nx = x * c - y * s;
    y = x * s + y * c;
    x = nx;
    return;
  }
  // Works on the offset from the centre and adds the centre back. {2, 1} about {1, 1} by π/2 has
  // offset (1, 0), which turns to (0, 1) and gives {1, 2}.
  const float dx = x - centre.x;
  const float dy = y - centre.y;
  x = centre.x + dx * c - dy * s;
  y = centre.y + dx * s + dy * c;
}

void Vec3::Normalize() {
  const float sq = x * x + y * y + z * z;
  if (sq == 1.0f)
    return;
  const float length = sqrtf(sq);
  if (length < kMinLength)
    return;
  const float inv = 1.0f / length;
  x *= inv;
  y *= inv;
  z *= inv;
}

void Vec3::ToTranslationMatrix(Mat4* out) const {
  *out = Mat4::MakeTranslation(*this);
}

void Vec3::ToScaleMatrix(Mat4* out) const {
  *out = Mat4::MakeScale(*this);
}

// The vector part is the unit axis times sin(angle/2) and w is cos(angle/2). Axis {0, 0, 2} with π
// gives z = 1 and w near 0. The axis must not be zero: it would stay zero and leave only w, which
// is in general not a unit quaternion.
Quaternion Quaternion::FromAxisAngle(const Vec3& axis, float angle) {
  const float h = angle * 0.5f;
  Vec3 a = axis;
  a.Normalize();
  const float s = sinf(h);
  return Quaternion{a.x * s, a.y * s, a.z * s, cosf(h)};
}

Quaternion Quaternion::FromMatrix(const Mat4& mat) {
  const float* m = mat.m;
  // Element (row r, column c) is m[c * 4 + r]. Take the largest of the four
  // diagonal combinations to keep the square root away from 0.
  const float m00 = m[0], m11 = m[5], m22 = m[10];
  // For a rotation matrix the trace is 4w² - 1, so in the first branch s equals 4w and each
  // difference of mirrored cells divided by s yields one component. Identity has trace 3, s = 4, w
  // = 1. A half turn about x has the diagonal 1, -1, -1 and trace -1, so it takes the second
  // branch, where s = 4x = 4 and x = 1.
  const float trace = m00 + m11 + m22;
  Quaternion q;
  if (trace > 0) {
    const float s = sqrtf(trace + 1.0f) * 2;
    q.w = 0.25f * s;
    q.x = (m[6] - m[9]) / s;
    q.y = (m[8] - m[2]) / s;
    q.z = (m[1] - m[4]) / s;
  } else if (m00 > m11 && m00 > m22) {
    const float s = sqrtf(1.0f + m00 - m11 - m22) * 2;
    q.w = (m[6] - m[9]) / s;
    q.x = 0.25f * s;
    q.y = (m[4] + m[1]) / s;
    q.z = (m[8] + m[2]) / s;
  } else if (m11 > m22) {
    const float s = sqrtf(1.0f + m11 - m00 - m22) * 2;
    q.w = (m[8] - m[2]) / s;
    q.x = (m[4] + m[1]) / s;
    q.y = 0.25f * s;
    q.z = (m[9] + m[6]) / s;
  } else {
    const float s = sqrtf(1.0f + m22 - m00 - m11) * 2;
    q.w = (m[1] - m[4]) / s;
    q.x = (m[8] + m[2]) / s;
    q.y = (m[9] + m[6]) / s;
    q.z = 0.25f * s;
  }
  return q;
}

// Expects a unit quaternion; another length gives a matrix that is no pure rotation. Cells not
// assigned here stay 0 from SetZero, so the result has no translation. With z = w = √½, a quarter
// turn about z, m[0] is 0, m[1] is 1 and m[4] is -1.
void Quaternion::ToMatrix(Mat4* out) const {
  float* m = out->m;
  out->SetZero();
  m[0] = 1 - 2 * y * y - 2 * z * z;
  m[1] = 2 * x * y + 2 * z * w;
  m[2] = 2 * x * z - 2 * y * w;
  m[4] = 2 * x * y - 2 * z * w;
  m[5] = 1 - 2 * x * x - 2 * z * z;
  m[6] = 2 * y * z + 2 * x * w;
  m[8] = 2 * x * z + 2 * y * w;
  m[9] = 2 * y * z - 2 * x * w;
  m[10] = 1 - 2 * x * x - 2 * y * y;
  m[15] = 1;
}

// The initialiser list transposes the row-by-row arguments into column storage: m01, the second
// argument, lands in m[4], and m10, the fifth, in m[1].
Mat4::Mat4(float m00,
           float m01,
           float m02,
           float m03,
           float m10,
           float m11,
           float m12,
           float m13,
           float m20,
           float m21,
           float m22,
           float m23,
           float m30,
           float m31,
           float m32,
           float m33)
    : m{m00, m10, m20, m30, m01, m11, m21, m31,
        m02, m12, m22, m32, m03, m13, m23, m33} {}

void Mat4::SetIdentity() {
  SetZero();
  m[0] = m[5] = m[10] = m[15] = 1;
}

// Created on the first call and shared by later callers, so the reference can be kept.
const Mat4& Mat4::Identity() {
  static const Mat4 identity;
  return identity;
}

void Mat4::SetZero() {
  for (float& e : m)
    e = 0;
}

// The default constructor yields the identity, so this builder and the scale and single-axis
// rotation builders write just the cells that differ from it.
Mat4 Mat4::MakeTranslation(const Vec3& t) {
  Mat4 r;
  r.m[12] = t.x;
  r.m[13] = t.y;
  r.m[14] = t.z;
  return r;
}

Mat4 Mat4::MakeScale(const Vec3& s) {
  Mat4 r;
  r.m[0] = s.x;
  r.m[5] = s.y;
  r.m[10] = s.z;
  return r;
}

Mat4 Mat4::MakeRotationX(float angle) {
  const float c = cosf(angle), s = sinf(angle);
  Mat4 r;
  r.m[5] = c;
  r.m[6] = s;
  r.m[9] = -s;
  r.m[10] = c;
  return r;
}

// The minus sign sits below the diagonal here, unlike in the X and Z builders, because a
// right-handed turn about y carries z towards x and x towards -z.
Mat4 Mat4::MakeRotationY(float angle) {
  const float c = cosf(angle), s = sinf(angle);
  Mat4 r;
  r.m[0] = c;
  r.m[2] = -s;
  r.m[8] = s;
  r.m[10] = c;
  return r;
}

Mat4 Mat4::MakeRotationZ(float angle) {
  const float c = cosf(angle), s = sinf(angle);
  Mat4 r;
  r.m[0] = c;
  r.m[1] = s;
  r.m[4] = -s;
  r.m[5] = c;
  return r;
}

// The three-matrix product written out, which spares two multiplications. The Z rotation acts on a
// point first. With x and y at 0 the cells reduce to those of MakeRotationZ.
Mat4 Mat4::MakeRotationEuler(const Vec3& a) {
  const float sx = sinf(a.x), cx = cosf(a.x);
  const float sy = sinf(a.y), cy = cosf(a.y);
  const float sz = sinf(a.z), cz = cosf(a.z);
  Mat4 r;
  r.SetZero();
  r.m[0] = cy * cz;
  r.m[1] = cx * sz + sx * sy * cz;
  r.m[2] = sx * sz - cx * sy * cz;
  r.m[4] = -cy * sz;
  r.m[5] = cx * cz - sx * sy * sz;
  r.m[6] = sx * cz + cx * sy * sz;
  r.m[8] = sy;
  r.m[9] = -sx * cy;
  r.m[10] = cx * cy;
  r.m[15] = 1;
  return r;
}

// Maps l, b and z = -n to -1, and r, t and z = -f to 1. With l = 0 and r = 2, m[0] is 1 and m[12]
// is -1, so x = 2 lands on 1. Each pair of bounds must differ, or a division by zero follows.
Mat4 Mat4::MakeOrtho(float l, float r, float b, float t, float n, float f) {
  Mat4 o;
  o.SetZero();
  o.m[0] = 2 / (r - l);
  o.m[5] = 2 / (t - b);
  o.m[10] = 2 / (n - f);
  o.m[12] = (l + r) / (l - r);
  o.m[13] = (b + t) / (b - t);
  o.m[14] = (n + f) / (n - f);
  o.m[15] = 1;
  return o;
}

// fovy is the full vertical angle. m[11] puts -z into w, so the later division by w shrinks
// distant points. At z = -n, z becomes -n and w becomes n, which gives -1. The planes must differ
// and aspect must not be 0.
Mat4 Mat4::MakePerspective(float fovy, float aspect, float n, float f) {
  const float t = tanf(fovy / 2);
  Mat4 p;
  p.SetZero();
  p.m[0] = 1 / (aspect * t);
  p.m[5] = 1 / t;
  p.m[10] = -(f + n) / (f - n);
  p.m[11] = -1;
  p.m[14] = -(2 * f * n) / (f - n);
  return p;
}

Mat4 Mat4::MakePlanarProjection(const Vec3& a, const Vec3& b, const Vec3& n) {
  const Vec3 diff{a.x - b.x, a.y - b.y, a.z - b.z};
  const float d = diff.Dot(n);
  const float v[3] = {a.x + n.x, a.y + n.y, a.z + n.z};
  const float nn[3] = {n.x, n.y, n.z};
  const float bn = b.Dot(n);
  Mat4 p;
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r)
      p.m[c * 4 + r] = (r == c ? d : 0.0f) - v[r] * nn[c];
    p.m[c * 4 + 3] = -nn[c];
  }
  for (int r = 0; r < 3; ++r)
    p.m[12 + r] = v[r] * bn;
  p.m[15] = a.Dot(n);
  return p;
}

void Mat4::Product(const Mat4& a, const Mat4& b, Mat4* out) {
  // Everything is read into `r` before `out` is written: out may alias.
  float r[16];
  for (int c = 0; c < 4; ++c) {
    for (int row = 0; row < 4; ++row) {
      // Column c of the result is a applied to column c of b, which is why b acts first on a
      // transformed vector.
      r[c * 4 + row] = a.m[row] * b.m[c * 4] + a.m[4 + row] * b.m[c * 4 + 1] +
                       a.m[8 + row] * b.m[c * 4 + 2] +
                       a.m[12 + row] * b.m[c * 4 + 3];
    }
  }
  for (int i = 0; i < 16; ++i)
    out->m[i] = r[i];
}

void Mat4::RotateByQuaternion(const Quaternion& q) {
  Mat4 r;
  q.ToMatrix(&r);
  Multiply(r);
}

void Mat4::RotateZ(float angle) {
  Multiply(MakeRotationZ(angle));
}

// Same as multiplying by a scale matrix on the right: the first three columns are scaled and the
// fourth, which holds the translation, stays as it is.
void Mat4::Scale(float sx, float sy, float sz) {
  for (int row = 0; row < 4; ++row) {
    m[row] *= sx;
    m[4 + row] *= sy;
    m[8 + row] *= sz;
  }
}

// Builds the transposed cofactors in inv and divides them by the determinant, which comes from the
// first row of the matrix and the matching cofactors. Since inv is complete before out is written,
// out may be this matrix. A scale of 2 on three axes gives inv[0] = 4, a determinant of 8 and a
// first cell of 0.5.
bool Mat4::Inverse(Mat4* out) const {
  // Cofactors by 2x2 sub-determinants of the upper and lower row pairs.
  const float* a = m;
  float inv[16];
  inv[0] = a[5] * a[10] * a[15] - a[5] * a[11] * a[14] - a[9] * a[6] * a[15] +
           a[9] * a[7] * a[14] + a[13] * a[6] * a[11] - a[13] * a[7] * a[10];
  inv[4] = -a[4] * a[10] * a[15] + a[4] * a[11] * a[14] + a[8] * a[6] * a[15] -
           a[8] * a[7] * a[14] - a[12] * a[6] * a[11] + a[12] * a[7] * a[10];
  inv[8] = a[4] * a[9] * a[15] - a[4] * a[11] * a[13] - a[8] * a[5] * a[15] +
           a[8] * a[7] * a[13] + a[12] * a[5] * a[11] - a[12] * a[7] * a[9];
  inv[12] = -a[4] * a[9] * a[14] + a[4] * a[10] * a[13] + a[8] * a[5] * a[14] -
            a[8] * a[6] * a[13] - a[12] * a[5] * a[10] + a[12] * a[6] * a[9];
  inv[1] = -a[1] * a[10] * a[15] + a[1] * a[11] * a[14] + a[9] * a[2] * a[15] -
           a[9] * a[3] * a[14] - a[13] * a[2] * a[11] + a[13] * a[3] * a[10];
  inv[5] = a[0] * a[10] * a[15] - a[0] * a[11] * a[14] - a[8] * a[2] * a[15] +
           a[8] * a[3] * a[14] + a[12] * a[2] * a[11] - a[12] * a[3] * a[10];
  inv[9] = -a[0] * a[9] * a[15] + a[0] * a[11] * a[13] + a[8] * a[1] * a[15] -
           a[8] * a[3] * a[13] - a[12] * a[1] * a[11] + a[12] * a[3] * a[9];
  inv[13] = a[0] * a[9] * a[14] - a[0] * a[10] * a[13] - a[8] * a[1] * a[14] +
            a[8] * a[2] * a[13] + a[12] * a[1] * a[10] - a[12] * a[2] * a[9];
  inv[2] = a[1] * a[6] * a[15] - a[1] * a[7] * a[14] - a[5] * a[2] * a[15] +
           a[5] * a[3] * a[14] + a[13] * a[2] * a[7] - a[13] * a[3] * a[6];
  inv[6] = -a[0] * a[6] * a[15] + a[0] * a[7] * a[14] + a[4] * a[2] * a[15] -
           a[4] * a[3] * a[14] - a[12] * a[2] * a[7] + a[12] * a[3] * a[6];
  inv[10] = a[0] * a[5] * a[15] - a[0] * a[7] * a[13] - a[4] * a[1] * a[15] +
            a[4] * a[3] * a[13] + a[12] * a[1] * a[7] - a[12] * a[3] * a[5];
  inv[14] = -a[0] * a[5] * a[14] + a[0] * a[6] * a[13] + a[4] * a[1] * a[14] -
            a[4] * a[2] * a[13] - a[12] * a[1] * a[6] + a[12] * a[2] * a[5];
  inv[3] = -a[1] * a[6] * a[11] + a[1] * a[7] * a[10] + a[5] * a[2] * a[11] -
           a[5] * a[3] * a[10] - a[9] * a[2] * a[7] + a[9] * a[3] * a[6];
  inv[7] = a[0] * a[6] * a[11] - a[0] * a[7] * a[10] - a[4] * a[2] * a[11] +
           a[4] * a[3] * a[10] + a[8] * a[2] * a[7] - a[8] * a[3] * a[6];
  inv[11] = -a[0] * a[5] * a[11] + a[0] * a[7] * a[9] + a[4] * a[1] * a[11] -
            a[4] * a[3] * a[9] - a[8] * a[1] * a[7] + a[8] * a[3] * a[5];
  inv[15] = a[0] * a[5] * a[10] - a[0] * a[6] * a[9] - a[4] * a[1] * a[10] +
            a[4] * a[2] * a[9] + a[8] * a[1] * a[6] - a[8] * a[2] * a[5];
  const float det =
      a[0] * inv[0] + a[1] * inv[4] + a[2] * inv[8] + a[3] * inv[12];
  // An overflowed or NaN determinant counts as failure too. The test for 0 is exact, so a nearly
  // singular matrix still passes and yields very large cells.
  if (det == 0 || !isfinite(det))
    return false;
  const float inv_det = 1.0f / det;
  for (int i = 0; i < 16; ++i)
    out->m[i] = inv[i] * inv_det;
  return true;
}

// The translation column is weighted by w, so w = 1 moves a point and w = 0 leaves a direction
// unmoved. The result is not divided by its w.
Vec4 Mat4::TransformVec4(const Vec4& v) const {
  return Vec4{m[0] * v.x + m[4] * v.y + m[8] * v.z + m[12] * v.w,
              m[1] * v.x + m[5] * v.y + m[9] * v.z + m[13] * v.w,
              m[2] * v.x + m[6] * v.y + m[10] * v.z + m[14] * v.w,
              m[3] * v.x + m[7] * v.y + m[11] * v.z + m[15] * v.w};
}

bool Mat4::Equals(const Mat4& o) const {
  for (int i = 0; i < 16; ++i) {
    if (m[i] != o.m[i])
      return false;
  }
  return true;
}

void Transform::SetPosition(const Vec3& p) {
  position_ = p;
  dirty_ = true;
}

void Transform::SetScale(const Vec3& s) {
  scale_ = s;
  dirty_ = true;
}

void Transform::SetRotation(const Quaternion& q) {
  rotation_ = q;
  dirty_ = true;
}

void Transform::SetRotationAxisAngle(const Vec3& axis, float angle) {
  SetRotation(Quaternion::FromAxisAngle(axis, angle));
}

// The returned reference is to the cached member, so its contents change when a later call
// recomputes it. Factors that would be the identity are left out. A new Transform is not dirty and
// its matrix is already the identity, so it needs no computation.
const Mat4& Transform::GetMatrix() {
  if (!dirty_)
    return matrix_;
  const bool unit_scale = scale_.x == 1 && scale_.y == 1 && scale_.z == 1;
  const bool at_origin =
      position_.x == 0 && position_.y == 0 && position_.z == 0;
  if (at_origin && rotation_.IsIdentity()) {
    matrix_ = unit_scale ? Mat4() : Mat4::MakeScale(scale_);
  } else {
    // At the origin the rotation is known not to be the identity here, so ToMatrix can overwrite
    // the whole stale matrix. Otherwise the translation replaces it and the rotation is multiplied
    // in below.
    if (at_origin)
      rotation_.ToMatrix(&matrix_);
    else
      matrix_ = Mat4::MakeTranslation(position_);
    if (!at_origin && !rotation_.IsIdentity())
      matrix_.RotateByQuaternion(rotation_);
    if (!unit_scale)
      matrix_.Scale(scale_);
  }
  dirty_ = false;
  return matrix_;
}

// Shoelace sum over the edges, with the closing edge from last to first added after the loop. The
// unit square taken counter-clockwise sums to 2 and gives 1. A single point cancels to 0. z is
// ignored.
float PolygonArea(const std::vector<Vec3>& p) {
  const size_t n = p.size();
  if (n == 0)
    return 0;
  float sum = 0;
  for (size_t i = 0; i + 1 < n; ++i)
    sum += p[i].x * p[i + 1].y - p[i].y * p[i + 1].x;
  sum += p[n - 1].x * p[0].y - p[n - 1].y * p[0].x;
  return 0.5f * sum;
}

}  // namespace marlo
