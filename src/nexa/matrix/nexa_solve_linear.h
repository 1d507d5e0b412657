// Solves A X = B for X by Gaussian elimination with partial pivoting, for
// several right-hand sides at once. A (n x n) is working storage: afterwards
// it holds the pivoted upper factor with reciprocal diagonal. X (n x m) may
// share B's data, solving in place.
#ifndef NEXA_MATRIX_NEXA_SOLVE_LINEAR_H_
#define NEXA_MATRIX_NEXA_SOLVE_LINEAR_H_

#include "nexa/matrix/nexa_matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

// 0; 1 for missing records or data, formats or shapes that disagree; 4 for
// elements other than 32- or 64-bit floats; 32 when a pivot falls below the
// type's machine epsilon (A not of full rank).
int nexa_solve_linear(nexa_image* x, nexa_image* a, const nexa_image* b);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_MATRIX_NEXA_SOLVE_LINEAR_H_
