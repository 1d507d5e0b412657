/*
 * Builds and composes transforms in place on 16 floats, with the cell at (row, col) in element col
 * * 4 + row. Translate and Scale update just the columns they affect, while Rotate builds a matrix
 * and hands it to Multiply. Identity, Set and the projections discard earlier contents, so call
 * them before composing.
 */
#include "render/mat4.h"

#include <cmath>

namespace avcore {

Mat4 Mat4::Create() {
  return Mat4();
}

void Mat4::Identity() {
  m_.fill(0.0f);
  m_[0] = m_[5] = m_[10] = m_[15] = 1.0f;
}

void Mat4::Set(const float values[16]) {
  for (int i = 0; i < 16; ++i)
    m_[i] = values[i];
}

void Mat4::Multiply(const Mat4& other) {
  // Collected apart from m_, which the sums still read; this also keeps m.Multiply(m) correct.
  std::array<float, 16> r;
  for (int col = 0; col < 4; ++col) {
    for (int row = 0; row < 4; ++row) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k)
        sum += m_[k * 4 + row] * other.m_[col * 4 + k];
      r[col * 4 + row] = sum;
    }
  }
  m_ = r;
}

void Mat4::Translate(float x, float y, float z) {
  // Only the last column changes: it becomes this * (x, y, z, 1).
  for (int row = 0; row < 4; ++row)
    m_[12 + row] += m_[row] * x + m_[4 + row] * y + m_[8 + row] * z;
}

void Mat4::Scale(float x, float y, float z) {
  for (int row = 0; row < 4; ++row) {
    m_[row] *= x;
    m_[4 + row] *= y;
    m_[8 + row] *= z;
  }
}

void Mat4::Rotate(float angle, float x, float y, float z) {
  const float length = std::sqrt(x * x + y * y + z * z);
  if (length == 0.0f)
    return;
  if (length != 1.0f) {
    x /= length;
    y /= length;
    z /= length;
  }
  float s;
  float c;
  sincosf(angle, &s, &c);
  const float k = 1.0f - c;
  Mat4 r;
  // Listed column by column: a quarter turn about z has c = 0, s = 1, k = 1, so the first column
  // is (0, 1, 0) and x turns to y.
  r.m_ = {x * x * k + c,
          x * y * k + z * s,
          x * z * k - y * s,
          0.0f,
          x * y * k - z * s,
          y * y * k + c,
          y * z * k + x * s,
          0.0f,
          x * z * k + y * s,
          y * z * k - x * s,
          z * z * k + c,
          0.0f,
          0.0f,
          0.0f,
          0.0f,
          1.0f};
  Multiply(r);
}

void Mat4::Perspective(float aspect, float f, float near, float far) {
  m_.fill(0.0f);
  m_[0] = f / aspect;
  m_[5] = f;
  m_[10] = -(near + far) / (far - near);
  // Makes w equal -z, so the divide shrinks distant points; with near 1 and far 11, z = -1 gives
  // (1.2 - 2.2) / 1 = -1 and z = -11 gives 11 / 11 = 1.
  m_[11] = -1.0f;
  m_[14] = -2.0f * far * near / (far - near);
}

void Mat4::Ortho(float left,
                 float right,
                 float bottom,
                 float top,
                 float near,
                 float far) {
  m_.fill(0.0f);
  // Scales each axis to a length of 2, then centres it: for 0 to 4, x = 4 gives 0.5 * 4 - 1 = 1.
  m_[0] = 2.0f / (right - left);
  m_[5] = 2.0f / (top - bottom);
  m_[10] = -2.0f / (far - near);
  m_[12] = -(right + left) / (right - left);
  m_[13] = -(top + bottom) / (top - bottom);
  m_[14] = -(far + near) / (far - near);
  m_[15] = 1.0f;
}

Mat4::Point Mat4::TransformPoint(float x, float y, float z) const {
  const float w = m_[12] * x + m_[13] * y + m_[14] * z + m_[15];
  return Point{(m_[0] * x + m_[1] * y + m_[2] * z + m_[3]) / w,
               (m_[4] * x + m_[5] * y + m_[6] * z + m_[7]) / w,
               (m_[8] * x + m_[9] * y + m_[10] * z + m_[11]) / w};
}

}  // namespace avcore
