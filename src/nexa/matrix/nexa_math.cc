/*
 * Computes exponentials, logistic values and sums over arrays the caller owns. A double's
 * exponential is the product of a power of two built from exponent bits, a table entry for the
 * fraction and a polynomial for the small rest. The logistic function copies its source into the
 * destination, takes exponentials there in place and then divides; floats use expf instead. The
 * table is the one thing kept between calls.
 */
#include "nexa/matrix/nexa_math.h"

#include <math.h>
#include <string.h>

#include <bit>
#include <cmath>

#include "nexa/nexa_base.h"

namespace {

constexpr const char kNexaMathFile[] = "face-beauty/src/matrix/nexa_math";
// Serves both as the polynomial's constant term and as the divisor in the table, so it cancels
// out; changing one use alone would scale the results.
constexpr double kP0 = 103.4086474621308;

// T[j] = 2^(j/64) / P(0): the fractional power of two with the polynomial's
// constant term folded in.
struct ExpTable {
  double t[64];
  ExpTable() {
    for (int j = 0; j < 64; ++j)
      t[j] = std::exp2(j / 64.0) / kP0;
  }
};

const ExpTable& Table() {
  static const ExpTable table;
  return table;
}

// Rounds x * 64 / ln 2 to an integer c: its upper part gives the power of two, its low six bits
// the table slot. For x = 1, s is about 92.33 and c is 92, so e is 1024 (factor 2), the slot is 28
// and d is about 0.0052: 2 * 2^(28/64) * 2^0.0052 = 2.718.
inline double ExpOne(double x, const double* t) {
  constexpr double kReplace[2] = {192000.0, -192000.0};
  uint64_t bits = std::bit_cast<uint64_t>(x);
  double s = x * 92.33248261689366;
  // |x| >= 2048, infinities and NaNs: saturate by the sign bit.
  if (((bits >> 52) & 0x7FE) > 1033)
    s = kReplace[bits >> 63];
  int32_t c = static_cast<int32_t>(std::lrint(s));
  int32_t e = (c >> 6) + 1023;
  uint64_t field;
  // As unsigned, a negative e fails this test too. e is below 0 exactly when c is below -1023 * 64
  // = -65472, giving field 0 and the result 0; too large an e gives 2047, the exponent of
  // infinity.
  if (static_cast<uint32_t>(e) < 2048)
    field = static_cast<uint64_t>(e);
  else
    field = c < -65472 ? 0 : 2047;
  double f = std::bit_cast<double>(field << 52);
  double d = (s - c) * 0.015625;
  double p = ((((0.13825440165858396 * d + 0.9945944344074722) * d +
                5.7396048189422615) *
                   d +
               24.841498169168357) *
                  d +
              71.67741243389332) *
                 d +
             kP0;
  // f meets the table entry first: p is near 103, so p * f would overflow for results close to the
  // top of the range.
  return p * (f * t[c & 63]);
}

}  // namespace

void exp_real64(double* values, int count) {
  if (!values || count <= 0)
    return;
  const double* t = Table().t;
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    values[i] = ExpOne(values[i], t);
    values[i + 1] = ExpOne(values[i + 1], t);
    values[i + 2] = ExpOne(values[i + 2], t);
    values[i + 3] = ExpOne(values[i + 3], t);
  }
  for (; i < count; ++i)
    values[i] = ExpOne(values[i], t);
}

int nexa_matrix_sigmoid(nexa_image* dst, const nexa_image* src) {
  if (!dst || !src || dst->height != src->height || dst->width != src->width ||
      dst->depth != src->depth || dst->code != src->code || !dst->data ||
      !src->data) {
    nexa_report(nexa_message(NEXA_RET_ERR_PARA), kNexaMathFile, 674);
    return NEXA_RET_ERR_PARA;
  }
  int64_t length = int64_t{dst->height} * dst->depth * src->row_length0;
  if (dst->data != src->data)
    memcpy(dst->data, src->data, static_cast<size_t>(length));
  switch (dst->code & 7) {
    case 7: {
      auto* v = reinterpret_cast<double*>(dst->data);
      int64_t n = length / 8;
      // exp_real64 takes an int count, so longer arrays go in pieces of 2^30 elements.
      for (int64_t i = 0; i < n; i += 1 << 30) {
        int64_t chunk = n - i < (1 << 30) ? n - i : (1 << 30);
        exp_real64(v + i, static_cast<int>(chunk));
      }
      // e / (1 + e) is inf / inf past the overflow point: the limit is 1.
      for (int64_t i = 0; i < n; ++i)
        v[i] = std::isinf(v[i]) ? 1.0 : v[i] / (1.0 + v[i]);
      return NEXA_RET_OK;
    }
    case 6: {
      auto* v = reinterpret_cast<float*>(dst->data);
      int64_t n = length / 4;
      for (int64_t i = 0; i < n; ++i) {
        float e = expf(v[i]);
        v[i] = std::isinf(e) ? 1.0f : e / (1.0f + e);
      }
      return NEXA_RET_OK;
    }
    default:
      nexa_report(nexa_message(NEXA_RET_ERR_NOT_SUPPORT), kNexaMathFile, 711);
      return NEXA_RET_ERR_NOT_SUPPORT;
  }
}

namespace {

// Each element is read before its own slot is written, so out may be a or b itself.
template <typename T>
void AddArrays(T* out, long count, const T* a, const T* b) {
  long i = 0;
  for (; i + 4 <= count; i += 4) {
    out[i] = a[i] + b[i];
    out[i + 1] = a[i + 1] + b[i + 1];
    out[i + 2] = a[i + 2] + b[i + 2];
    out[i + 3] = a[i + 3] + b[i + 3];
  }
  for (; i < count; ++i)
    out[i] = a[i] + b[i];
}

// Starts from a copy of the first row and adds the others in order, which matters for rounding.
// stride counts elements, not bytes.
template <typename T>
void SumColumns(T* dst, const T* src, int rows, int cols, int stride) {
  if (cols <= 0)
    return;
  if (rows <= 0) {
    for (int j = 0; j < cols; ++j)
      dst[j] = 0;
    return;
  }
  for (int j = 0; j < cols; ++j)
    dst[j] = src[j];
  for (int i = 1; i < rows; ++i) {
    // Widened before multiplying: row 50000 at stride 50000 starts at element 2.5 billion, past
    // the range of int.
    const T* row = src + static_cast<int64_t>(i) * stride;
    for (int j = 0; j < cols; ++j)
      dst[j] += row[j];
  }
}

template <typename T>
void SumRows(T* dst, const T* src, int rows, int cols, int stride) {
  for (int i = 0; i < rows; ++i) {
    const T* row = src + static_cast<int64_t>(i) * stride;
    T sum = 0;
    for (int j = 0; j < cols; ++j)
      sum += row[j];
    dst[i] = sum;
  }
}

}  // namespace

void add_real32(float* out, long count, const float* a, const float* b) {
  AddArrays(out, count, a, b);
}
void add_real64(double* out, long count, const double* a, const double* b) {
  AddArrays(out, count, a, b);
}
void sum_by_coln_real32(float* dst,
                        const float* src,
                        int rows,
                        int cols,
                        int stride) {
  SumColumns(dst, src, rows, cols, stride);
}
void sum_by_coln_real64(double* dst,
                        const double* src,
                        int rows,
                        int cols,
                        int stride) {
  SumColumns(dst, src, rows, cols, stride);
}
void sum_by_row_real32(float* dst,
                       const float* src,
                       int rows,
                       int cols,
                       int stride) {
  SumRows(dst, src, rows, cols, stride);
}
void sum_by_row_real64(double* dst,
                       const double* src,
                       int rows,
                       int cols,
                       int stride) {
  SumRows(dst, src, rows, cols, stride);
}
