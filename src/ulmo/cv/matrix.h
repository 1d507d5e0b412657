// Ulmo::CV::Matrix: the 3x3 float transform the image process uses to map
// destination pixel coordinates to source coordinates. It caches a
// classification of itself (the type mask) so that inversion and point
// mapping take the cheapest path through two tables indexed by mask & 15.
//
//   Ulmo::CV::Matrix m;            // identity
//   m.setScale(2.0f, 1.0f);        // (x, y) -> (2x, y)
//   Ulmo::CV::Matrix inverse;
//   if (m.invert(&inverse)) use(inverse.mapXY(10, 5));
#ifndef ULMO_CV_MATRIX_H_
#define ULMO_CV_MATRIX_H_

#include <cstdint>

namespace Ulmo {
namespace CV {

struct Point {
  float fX = 0.0f;
  float fY = 0.0f;
};

class Matrix {
 public:
  enum TypeMask : int32_t {
    kIdentity_Mask = 0,
    kTranslate_Mask = 1,
    kScale_Mask = 2,
    kAffine_Mask = 4,  // skew or rotation
    kPerspective_Mask = 8,
    kRectStaysRect_Mask = 16,
    kUnknown_Mask = 128,  // stale: recomputed before use
  };
  // Element indices, row-major.
  enum : int {
    kMScaleX = 0,
    kMSkewX = 1,
    kMTransX = 2,
    kMSkewY = 3,
    kMScaleY = 4,
    kMTransY = 5,
    kMPersp0 = 6,
    kMPersp1 = 7,
    kMPersp2 = 8,
  };

  using MapPtsProc = void (*)(const Matrix& m,
                              Point dst[],
                              const Point src[],
                              int count);
  using MapXYProc = void (*)(const Matrix& m, float x, float y, Point* result);
  // Indexed by mask & 15: identity, translate, scale (and translate), affine
  // (4-7), perspective (8-15).
  static const MapPtsProc pointArrayProcedures[16];
  static const MapXYProc singlePointProcedures[16];

  // The identity with mask 0.
  Matrix();

  // Identity, mask 16.
  void setIdentity();
  // Mask 18 (16 when both factors are 1), also when a factor is 0.
  void setScale(float sx, float sy);
  // Any element; the mask becomes unknown.
  void set(int index, float value);
  // The nine elements in row order; the mask becomes unknown.
  void setAll(float m0,
              float m1,
              float m2,
              float m3,
              float m4,
              float m5,
              float m6,
              float m7,
              float m8);
  float get(int index) const { return values_[index]; }
  float operator[](int index) const { return values_[index]; }

  // The mask of the current values (not stored).
  int32_t computeTypeMask() const;
  // The stored mask, computed and stored first when unknown.
  int32_t getType() const;

  // Writes the inverse into `out` (may be null, may be this matrix) and
  // answers true; false when the matrix is not invertible: a zero
  // determinant, a zero scale factor or an inverse with a non-finite
  // element, which would map every point to inf or NaN. `out` is left as it
  // was on false.
  bool invert(Matrix* out) const;
  bool invertNonIdentity(Matrix* out) const;

  // dst[i] = map(src[i]); dst may equal src.
  void mapPoints(Point dst[], const Point src[], int count) const;
  Point mapXY(float x, float y) const;

 private:
  float values_[9];
  mutable int32_t typeMask_;
};

}  // namespace CV
}  // namespace Ulmo

#endif  // ULMO_CV_MATRIX_H_
