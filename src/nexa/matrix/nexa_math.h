// Element-wise arithmetic on matrix records and plain float arrays: a
// table-and-polynomial exponential for doubles, the logistic function over a
// record, element-wise sums, and row and column sums of strided 2-D arrays.
// Stateless; callable from any thread.
#ifndef NEXA_MATRIX_NEXA_MATH_H_
#define NEXA_MATRIX_NEXA_MATH_H_

#include <stdint.h>

#include "nexa/matrix/nexa_matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

// Replaces each of the first `count` values by its exponential (no library
// call; results identical four at a time and one at a time).
void exp_real64(double* values, int count);

// dst = 1 / (1 + exp(-src)) element by element, for base types 6 and 7.
// 0; 1 for missing or disagreeing records; 4 for another base type (dst then
// holds a copy of src). Large inputs give 1, never NaN.
int nexa_matrix_sigmoid(nexa_image* dst, const nexa_image* src);

void add_real32(float* out, long count, const float* a, const float* b);
void add_real64(double* out, long count, const double* a, const double* b);

// dst[j] = sum over rows of src[i * stride + j], rows in increasing order.
// rows < 1 or cols < 1 write cols zeros (nothing for cols < 1).
void sum_by_coln_real32(float* dst,
                        const float* src,
                        int rows,
                        int cols,
                        int stride);
void sum_by_coln_real64(double* dst,
                        const double* src,
                        int rows,
                        int cols,
                        int stride);
// dst[i] = sum over cols of src[i * stride + j]; rows <= 0 writes nothing,
// cols <= 0 writes zeros.
void sum_by_row_real32(float* dst,
                       const float* src,
                       int rows,
                       int cols,
                       int stride);
void sum_by_row_real64(double* dst,
                       const double* src,
                       int rows,
                       int cols,
                       int stride);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_MATRIX_NEXA_MATH_H_
