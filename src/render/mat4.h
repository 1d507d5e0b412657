// A 4 x 4 float matrix for placing textured quads: projection, model and
// texture transforms. Stored column by column (elements 12, 13 and 14 hold
// the translation); compositions multiply on the right, so the transform
// added last applies first to a column vector.
#ifndef RENDER_MAT4_H_
#define RENDER_MAT4_H_

#include <array>

namespace avcore {

class Mat4 {
 public:
  struct Point {
    float x;
    float y;
    float z;
  };

  // The identity.
  static Mat4 Create();
  Mat4() { Identity(); }

  void Identity();
  void Copy(const Mat4& other) { m_ = other.m_; }
  void Set(const float values[16]);

  // this = this * other.
  void Multiply(const Mat4& other);
  void Translate(float x, float y, float z);
  void Scale(float x, float y, float z);
  // Right-handed rotation by `angle` radians about the axis; a zero axis
  // changes nothing, other lengths are normalised.
  void Rotate(float angle, float x, float y, float z);
  // Overwrite the matrix with a perspective or orthographic projection.
  void Perspective(float aspect, float f, float near, float far);
  void Ortho(float left,
             float right,
             float bottom,
             float top,
             float near,
             float far);

  // Reads the elements row-wise (element 1 multiplies y of the first
  // result), with w from elements 12 to 15; callers use only the ratio of
  // the first two results, in which w cancels.
  Point TransformPoint(float x, float y, float z) const;

  const float* data() const { return m_.data(); }
  float* data() { return m_.data(); }
  float operator[](int i) const { return m_[i]; }

 private:
  std::array<float, 16> m_;
};

}  // namespace avcore

#endif  // RENDER_MAT4_H_
