// The engine's geometric value types: float vectors, rectangles, column-major
// 4x4 matrices, rotation quaternions and the position/rotation/scale
// transform of scene nodes. Plain values: no counting, no allocation.
//
// Conventions: points are column vectors (a transformed point is M × v);
// Multiply(this, other) sets this := this × other, so `other` acts first;
// angles are radians; rotations are right-handed; equality is exact, and a
// NaN component makes two values unequal.
#ifndef MARLO_ENGINE_MATH_TYPES_H_
#define MARLO_ENGINE_MATH_TYPES_H_

#include <vector>

namespace marlo {

class Mat4;

struct Vec2 {
  float x = 0;
  float y = 0;

  void SetInt(int ix, int iy) {
    x = static_cast<float>(ix);
    y = static_cast<float>(iy);
  }
  void Set(float nx, float ny) {
    x = nx;
    y = ny;
  }
  void CopyFrom(const Vec2& o) { *this = o; }
  bool Equals(const Vec2& o) const { return x == o.x && y == o.y; }
  bool NotEquals(const Vec2& o) const { return !Equals(o); }
  float Length() const;
  static float Distance(const Vec2& a, const Vec2& b);
  // A unit-length copy; unchanged when the squared length is exactly 1 or
  // the length is below 2e-37.
  Vec2 Normalize() const;
  // Rotates in place by `angle` about `centre`.
  void Rotate(float angle, const Vec2& centre);
  void Rotate(float angle) { Rotate(angle, Vec2{0, 0}); }
  static Vec2 MakeHalf() { return Vec2{0.5f, 0.5f}; }
};

struct Vec3 {
  float x = 0;
  float y = 0;
  float z = 0;

  void SetZero() { x = y = z = 0; }
  void Set(float nx, float ny, float nz) {
    x = nx;
    y = ny;
    z = nz;
  }
  void Fill(float v) { x = y = z = v; }
  void CopyFrom(const Vec3& o) { *this = o; }
  bool Equals(const Vec3& o) const { return x == o.x && y == o.y && z == o.z; }
  float Dot(const Vec3& o) const { return x * o.x + y * o.y + z * o.z; }
  // In place; same rule as Vec2::Normalize.
  void Normalize();
  void ToTranslationMatrix(Mat4* out) const;
  void ToScaleMatrix(Mat4* out) const;
};

struct Vec4 {
  float x = 0;
  float y = 0;
  float z = 0;
  float w = 0;

  void SetZero() { x = y = z = w = 0; }
  void Set(float nx, float ny, float nz, float nw) {
    x = nx;
    y = ny;
    z = nz;
    w = nw;
  }
  void CopyFrom(const Vec4& o) { *this = o; }
  bool Equals(const Vec4& o) const {
    return x == o.x && y == o.y && z == o.z && w == o.w;
  }
};

struct Rect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;

  Rect() = default;
  Rect(float nx, float ny, float w, float h)
      : x(nx), y(ny), width(w), height(h) {}
  Rect(const Vec2& origin, const Vec2& size)
      : x(origin.x), y(origin.y), width(size.x), height(size.y) {}

  void SetZero() { x = y = width = height = 0; }
  void Set(float nx, float ny, float w, float h) { *this = Rect(nx, ny, w, h); }
  void Assign(const Rect& o) { *this = o; }
  bool Equals(const Rect& o) const {
    return x == o.x && y == o.y && width == o.width && height == o.height;
  }
};

struct Quaternion {
  float x = 0;
  float y = 0;
  float z = 0;
  float w = 1;

  void SetIdentity() { *this = Quaternion(); }
  void Assign(const Quaternion& o) { *this = o; }
  bool IsIdentity() const { return x == 0 && y == 0 && z == 0 && w == 1; }
  // Rotation by `angle` about `axis` (normalised first).
  static Quaternion FromAxisAngle(const Vec3& axis, float angle);
  // The rotation of a pure rotation matrix's upper-left block.
  static Quaternion FromMatrix(const Mat4& m);
  void ToMatrix(Mat4* out) const;
};

// 16 floats, column-major (element = column × 4 + row), 16-byte aligned so
// that products run column by column on 4-wide vectors.
class alignas(16) Mat4 {
 public:
  Mat4() { SetIdentity(); }
  // Values given row by row (m00, m01, m02, m03, m10, ...).
  Mat4(float m00,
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
       float m33);

  void SetIdentity();
  static const Mat4& Identity();
  void SetZero();
  void CopyFrom(const Mat4& o) { *this = o; }

  static Mat4 MakeTranslation(const Vec3& t);
  static Mat4 MakeScale(const Vec3& s);
  static Mat4 MakeRotationX(float angle);
  static Mat4 MakeRotationY(float angle);
  static Mat4 MakeRotationZ(float angle);
  // RotationX(x) × RotationY(y) × RotationZ(z).
  static Mat4 MakeRotationEuler(const Vec3& angles);
  static Mat4 MakeOrtho(float left,
                        float right,
                        float bottom,
                        float top,
                        float near_plane,
                        float far_plane);
  // Right-handed perspective with depth mapped to [-1, 1] (as MakeOrtho).
  static Mat4 MakePerspective(float fovy,
                              float aspect,
                              float near_plane,
                              float far_plane);
  // Projection onto the plane through `b` with normal `n`, from point `a`.
  static Mat4 MakePlanarProjection(const Vec3& a, const Vec3& b, const Vec3& n);

  // out := a × b; `out` may be `a` or `b`.
  static void Product(const Mat4& a, const Mat4& b, Mat4* out);
  void Multiply(const Mat4& other) { Product(*this, other, this); }
  void RotateByQuaternion(const Quaternion& q);
  void RotateZ(float angle);
  void ScaleUniform(float s) { Scale(s, s, s); }
  void Scale(float sx, float sy, float sz);
  void Scale(const Vec3& s) { Scale(s.x, s.y, s.z); }
  // False (and `out` untouched) when the matrix is singular.
  bool Inverse(Mat4* out) const;

  Vec4 TransformVec4(const Vec4& v) const;
  void TransformInPlace(Vec4* v) const { *v = TransformVec4(*v); }

  bool Equals(const Mat4& o) const;

  float m[16];
};

class Transform {
 public:
  Transform() = default;

  void SetPosition(const Vec3& p);
  void SetScale(const Vec3& s);
  void SetRotation(const Quaternion& q);
  void SetRotationAxisAngle(const Vec3& axis, float angle);
  const Vec3& GetPosition() const { return position_; }
  const Quaternion& GetRotation() const { return rotation_; }
  const Vec3& GetScale() const { return scale_; }
  // translation × rotation × scale, recomputed only after a setter ran.
  const Mat4& GetMatrix();
  bool IsDirty() const { return dirty_; }

 private:
  Vec3 position_;
  Quaternion rotation_;
  Vec3 scale_{1, 1, 1};
  Mat4 matrix_;
  bool dirty_ = false;
};

// Signed area of a closed polygon from x and y; counter-clockwise (y up) is
// positive.
float PolygonArea(const std::vector<Vec3>& points);

}  // namespace marlo

#endif  // MARLO_ENGINE_MATH_TYPES_H_
