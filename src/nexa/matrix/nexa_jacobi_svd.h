// Singular value decomposition by one-sided Jacobi rotations: pairs of rows
// of B (the transpose of the m x n matrix A decomposed) are rotated until
// all rows are mutually orthogonal.
//
//   double b[2 * 3] = {...};  // n = 2 rows of m = 3 elements
//   double w[2], vt[2 * 2];
//   jacobi_svd_dec_real64(b, 3 * 8, w, vt, 2 * 8, 3, 2, 2, 0.0, 1e-15);
//   // w descending; rows of b: left singular vectors; rows of vt: right.
#ifndef NEXA_MATRIX_NEXA_JACOBI_SVD_H_
#define NEXA_MATRIX_NEXA_JACOBI_SVD_H_

#ifdef __cplusplus
extern "C" {
#endif

// B holds n rows of m elements, `b_step` bytes apart. W receives the n
// singular values in descending order. With Vt (n x n, `vt_step` bytes per
// row) the first nu rows of B become orthonormal left singular vectors
// (rows whose value is not above `minval` are completed with unit vectors
// orthogonal to the rows before them, the same ones on every call) and Vt
// the right ones; without Vt B's rows are only rotated. `eps` is the
// orthogonality tolerance. Arguments are not checked. Returns early, with
// nothing written, when its working array cannot be allocated. Safe to run
// on several threads at once.
void jacobi_svd_dec_real64(double* b,
                           int b_step,
                           double* w,
                           double* vt,
                           int vt_step,
                           int m,
                           int n,
                           int nu,
                           double minval,
                           double eps);
void jacobi_svd_dec_real32(float* b,
                           int b_step,
                           float* w,
                           float* vt,
                           int vt_step,
                           int m,
                           int n,
                           int nu,
                           double minval,
                           float eps);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_MATRIX_NEXA_JACOBI_SVD_H_
