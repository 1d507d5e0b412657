/*
 * Classifies a 3x3 float transform by its elements and uses the low four bits of that class to
 * pick a mapping routine or an inversion formula. The setters write the values and either store a
 * mask they already know or mark it unknown; mapping and inversion ask getType first, which
 * replaces an unknown mask with a computed one. Values and mask form a pair: code that writes one
 * must write the other, or a stale class selects a routine that ignores elements that matter.
 */
#include "ulmo/cv/matrix.h"

#include <cmath>
#include <cstring>

namespace Ulmo {
namespace CV {
namespace {

// Zero and one by bit pattern, so that -0.0 is no skew and only an exact
// +1.0 is a unit scale.
bool IsZero(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return (bits & 0x7fffffffu) == 0;
}
bool IsOne(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return bits == 0x3f800000u;
}

void IdentityPts(const Matrix&, Point dst[], const Point src[], int count) {
  // Mapping in place needs no copy. A negative count must stop here, as it would become a huge
  // size_t in the memmove length.
  if (dst != src && count > 0)
    std::memmove(dst, src, sizeof(Point) * count);
}
void TranslatePts(const Matrix& m, Point dst[], const Point src[], int count) {
  const float tx = m[2], ty = m[5];
  for (int i = 0; i < count; ++i)
    dst[i] = {src[i].fX + tx, src[i].fY + ty};
}
void ScaleTransPts(const Matrix& m, Point dst[], const Point src[], int count) {
  const float sx = m[0], sy = m[4], tx = m[2], ty = m[5];
  for (int i = 0; i < count; ++i)
    dst[i] = {src[i].fX * sx + tx, src[i].fY * sy + ty};
}
void AffinePts(const Matrix& m, Point dst[], const Point src[], int count) {
  for (int i = 0; i < count; ++i) {
    // Both coordinates are read before dst[i] is written, so dst may equal src.
    const float x = src[i].fX, y = src[i].fY;
    dst[i] = {m[0] * x + m[1] * y + m[2], m[3] * x + m[4] * y + m[5]};
  }
}
// Divides by the weight through its reciprocal: with the identity but m8 = 2, (4, 6) has w = 2, is
// scaled by 0.5 and lands on (2, 3).
Point Perspective(const Matrix& m, float x, float y) {
  float w = m[6] * x + m[7] * y + m[8];
  // A weight of 0 stays 0: the point maps to the origin.
  if (w != 0.0f)
    w = 1.0f / w;
  return {(m[0] * x + m[1] * y + m[2]) * w, (m[3] * x + m[4] * y + m[5]) * w};
}
void PerspPts(const Matrix& m, Point dst[], const Point src[], int count) {
  for (int i = 0; i < count; ++i)
    dst[i] = Perspective(m, src[i].fX, src[i].fY);
}

void IdentityXY(const Matrix&, float x, float y, Point* r) {
  *r = {x, y};
}
void TranslateXY(const Matrix& m, float x, float y, Point* r) {
  *r = {x + m[2], y + m[5]};
}
void ScaleXY(const Matrix& m, float x, float y, Point* r) {
  *r = {x * m[0], y * m[4]};
}
void ScaleTransXY(const Matrix& m, float x, float y, Point* r) {
  *r = {x * m[0] + m[2], y * m[4] + m[5]};
}
void AffineXY(const Matrix& m, float x, float y, Point* r) {
  *r = {m[0] * x + m[1] * y + m[2], m[3] * x + m[4] * y + m[5]};
}
void PerspXY(const Matrix& m, float x, float y, Point* r) {
  *r = Perspective(m, x, y);
}

bool AllFinite(const float* v) {
  for (int i = 0; i < 9; ++i) {
    if (!std::isfinite(v[i]))
      return false;
  }
  return true;
}

}  // namespace

// The highest type bit decides the routine, whatever the lower bits say: 4 + 1 and 4 + 2 + 1 both
// go to AffinePts. Slot 2 shares ScaleTransPts with slot 3 and just adds a zero translation.
const Matrix::MapPtsProc Matrix::pointArrayProcedures[16] = {
    IdentityPts, TranslatePts, ScaleTransPts, ScaleTransPts,
    AffinePts,   AffinePts,    AffinePts,     AffinePts,
    PerspPts,    PerspPts,     PerspPts,      PerspPts,
    PerspPts,    PerspPts,     PerspPts,      PerspPts};

// Takes the same index as the array table, so the two must change together for mapXY and mapPoints
// to agree.
const Matrix::MapXYProc Matrix::singlePointProcedures[16] = {
    IdentityXY, TranslateXY, ScaleXY, ScaleTransXY, AffineXY, AffineXY,
    AffineXY,   AffineXY,    PerspXY, PerspXY,      PerspXY,  PerspXY,
    PerspXY,    PerspXY,     PerspXY, PerspXY};

Matrix::Matrix() : values_{1, 0, 0, 0, 1, 0, 0, 0, 1}, typeMask_(0) {}

void Matrix::setIdentity() {
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::memcpy(values_, identity, sizeof(values_));
  typeMask_ = kRectStaysRect_Mask;
}

void Matrix::setScale(float sx, float sy) {
  if (sx == 1.0f && sy == 1.0f) {
    setIdentity();
    return;
  }
  // The mask is stored without looking at the factors: setScale(0, 1) keeps 18, while
  // computeTypeMask gives 2 for the same values.
  const float scale[9] = {sx, 0, 0, 0, sy, 0, 0, 0, 1};
  std::memcpy(values_, scale, sizeof(values_));
  typeMask_ = kScale_Mask | kRectStaysRect_Mask;
}

void Matrix::set(int index, float value) {
  values_[index] = value;
  typeMask_ = kUnknown_Mask;
}

void Matrix::setAll(float m0,
                    float m1,
                    float m2,
                    float m3,
                    float m4,
                    float m5,
                    float m6,
                    float m7,
                    float m8) {
  const float v[9] = {m0, m1, m2, m3, m4, m5, m6, m7, m8};
  std::memcpy(values_, v, sizeof(values_));
  typeMask_ = kUnknown_Mask;
}

// Tests the most general class first. A 90 degree rotation has both skews set, giving 2 + 4, and a
// zero diagonal, adding 16: mask 22.
int32_t Matrix::computeTypeMask() const {
  const float* m = values_;
  // != is true for NaN, so a NaN weight counts as perspective.
  if (m[6] != 0.0f || m[7] != 0.0f || m[8] != 1.0f)
    return kTranslate_Mask | kScale_Mask | kAffine_Mask | kPerspective_Mask;
  int32_t mask = 0;
  if (m[2] != 0.0f || m[5] != 0.0f)
    mask |= kTranslate_Mask;
  const bool zero0 = IsZero(m[0]), zero1 = IsZero(m[1]);
  const bool zero3 = IsZero(m[3]), zero4 = IsZero(m[4]);
  if (!zero1 || !zero3) {
    mask |= kScale_Mask | kAffine_Mask;
    // Only a rotation by a multiple of 90 degrees keeps rectangles.
    if (!zero1 && !zero3 && zero0 && zero4)
      mask |= kRectStaysRect_Mask;
  } else {
    if (!(IsOne(m[0]) && IsOne(m[4])))
      mask |= kScale_Mask;
    // A zero factor flattens rectangles to lines, so both must be non-zero; a negative factor only
    // mirrors and keeps the bit.
    if (!zero0 && !zero4)
      mask |= kRectStaysRect_Mask;
  }
  return mask;
}

int32_t Matrix::getType() const {
  // computeTypeMask never sets the unknown bit, so later calls just read the stored mask until a
  // setter marks it again.
  if (typeMask_ & kUnknown_Mask)
    typeMask_ = computeTypeMask();
  return typeMask_;
}

bool Matrix::invert(Matrix* out) const {
  if ((getType() & 15) == 0) {
    if (out)
      out->setIdentity();
    return true;
  }
  return invertNonIdentity(out);
}

// Builds the result in the local r and writes out at the very end, which is why out may be this
// matrix and stays untouched on failure.
bool Matrix::invertNonIdentity(Matrix* out) const {
  const int32_t mask = getType();
  const float* m = values_;
  float r[9];
  int32_t resultMask;
  // Above 3 means that the affine or the perspective bit is set.
  if ((mask & 15) > (kTranslate_Mask | kScale_Mask)) {
    const bool persp = (mask & kPerspective_Mask) != 0;
    const double a0 = m[0], a1 = m[1], a2 = m[2], a3 = m[3], a4 = m[4],
                 a5 = m[5], a6 = m[6], a7 = m[7], a8 = m[8];
    const double det = persp ? a0 * (a4 * a8 - a5 * a7) +
                                   a1 * (a5 * a6 - a3 * a8) +
                                   a2 * (a3 * a7 - a4 * a6)
                             : a0 * a4 - a1 * a3;
    // A zero determinant gives an infinite reciprocal: not invertible.
    if (!(det != 0.0))
      return false;
    const double inv = 1.0 / det;
    // A NaN determinant passes the check above, since NaN != 0 is true, and is stopped here by its
    // NaN reciprocal; an infinite one gives 0.
    if (inv == 0.0 || !std::isfinite(inv))
      return false;
    if (persp) {
      // The adjugate in row order, not rescaled to m8 = 1: the identity with m8 = 2 inverts to the
      // identity with m8 = 0.5.
      const double adj[9] = {
          a4 * a8 - a5 * a7, a2 * a7 - a1 * a8, a1 * a5 - a2 * a4,
          a5 * a6 - a3 * a8, a0 * a8 - a2 * a6, a2 * a3 - a0 * a5,
          a3 * a7 - a4 * a6, a1 * a6 - a0 * a7, a0 * a4 - a1 * a3};
      for (int i = 0; i < 9; ++i)
        r[i] = static_cast<float>(adj[i] * inv);
    } else {
      r[0] = static_cast<float>(a4 * inv);
      r[1] = static_cast<float>(-a1 * inv);
      r[2] = static_cast<float>((a1 * a5 - a2 * a4) * inv);
      r[3] = static_cast<float>(-a3 * inv);
      r[4] = static_cast<float>(a0 * inv);
      r[5] = static_cast<float>((a2 * a3 - a0 * a5) * inv);
      r[6] = 0.0f;
      r[7] = 0.0f;
      r[8] = 1.0f;
    }
    resultMask = mask;
  } else if (mask & kScale_Mask) {
    if (m[0] == 0.0f || m[4] == 0.0f)
      return false;
    // Solves x' = sx * x + tx for x: scale 2 and translation 6 give 0.5 and -3.
    const float v[9] = {
        1.0f / m[0], 0, -m[2] / m[0], 0, 1.0f / m[4], -m[5] / m[4], 0, 0, 1};
    std::memcpy(r, v, sizeof(r));
    resultMask = (mask & 15) | kRectStaysRect_Mask;
  } else {
    // 0 - t keeps zeros positive.
    const float v[9] = {1, 0, 0.0f - m[2], 0, 1, 0.0f - m[5], 0, 0, 1};
    std::memcpy(r, v, sizeof(r));
    resultMask = (m[2] == 0.0f && m[5] == 0.0f)
                     ? kRectStaysRect_Mask
                     : kTranslate_Mask | kRectStaysRect_Mask;
  }
  // Catches what the branches let through, such as 1 / m0 overflowing for a tiny m0, or a NaN
  // translation.
  if (!AllFinite(r))
    return false;
  if (out) {
    std::memcpy(out->values_, r, sizeof(r));
    out->typeMask_ = resultMask;
  }
  return true;
}

void Matrix::mapPoints(Point dst[], const Point src[], int count) const {
  pointArrayProcedures[getType() & 15](*this, dst, src, count);
}

Point Matrix::mapXY(float x, float y) const {
  Point p;
  singlePointProcedures[getType() & 15](*this, x, y, &p);
  return p;
}

}  // namespace CV
}  // namespace Ulmo
