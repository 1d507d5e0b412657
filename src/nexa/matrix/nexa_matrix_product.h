// Matrix operations on nexa_image records: the identity, the transpose and
// the general product C <- alpha * op(A) * op(B) + beta * C, op(X) being X
// or its transpose. Records are one-channel 32-bit (format 6) or 64-bit
// (format 7) floats of depth 1; alpha and beta are read as the matrices'
// element type.
//
//   float one = 1, zero = 0;
//   nexa_matrix_gemm(c, a, 0, b, 1, &one, &zero);   // C = A * B^T
//
// The product works on the caller's strided rows when the two factors hold
// at most 180000 elements together (no packing), and packs cache-sized
// blocks beyond. Both walks fix the order in which every sum is formed, so a
// result does not depend on the machine it runs on.
#ifndef NEXA_MATRIX_NEXA_MATRIX_PRODUCT_H_
#define NEXA_MATRIX_NEXA_MATRIX_PRODUCT_H_

#include <stdint.h>

#include "nexa/matrix/nexa_matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

// Factors of at most this many elements together take the small kernels.
#define NEXA_GEMM_SMALL_LIMIT 180000

// 1 for a missing or non-square record (data untouched); 4 for a format
// other than 6 or 7 (after clearing the data).
int nexa_matrix_set_identity(nexa_image* m);
// dst = src^T; dst and src may be one square record (in place). 1 for
// shapes, depths, channels or formats that disagree, 4 for elements other
// than 4 or 8 bytes.
int nexa_matrix_transpose(nexa_image* dst, const nexa_image* src);
// 0; 1 for missing records, formats that differ, a depth other than 1,
// inner extents that disagree or a C that is not M x N; 2 when a work
// buffer cannot be had (C then holds no partial result only on the small
// path); 4 for a format other than 6 or 7.
int nexa_matrix_gemm(nexa_image* c,
                     const nexa_image* a,
                     int transpose_a,
                     const nexa_image* b,
                     int transpose_b,
                     const void* alpha,
                     const void* beta);
// C = op(A) * op(B); C's old values are never read.
int nexa_matrix_mul(nexa_image* c,
                    const nexa_image* a,
                    int transpose_a,
                    const nexa_image* b,
                    int transpose_b);

// dst[i * dst_stride + k] = src[k * src_stride + i], i < rows, k < count.
void transpose_copy_32bit(const void* src,
                          int count,
                          int rows,
                          int src_stride,
                          int dst_stride,
                          void* dst);
void transpose_copy_64bit(const void* src,
                          int count,
                          int rows,
                          int src_stride,
                          int dst_stride,
                          void* dst);

// The small kernels: (A, A height, A width, lda, B, N, alpha, beta, ldb, C,
// ldc), strides in elements. nn/nt/tn/tt name op(A) and op(B) (t:
// transposed). 0, or 2 when the tt kernels' gather buffer cannot be had
// (C untouched).
int small_gemm_nn_real32(const float* a,
                         int ah,
                         int aw,
                         int lda,
                         const float* b,
                         int n,
                         float alpha,
                         float beta,
                         int ldb,
                         float* c,
                         int ldc);
int small_gemm_nt_real32(const float* a,
                         int ah,
                         int aw,
                         int lda,
                         const float* b,
                         int n,
                         float alpha,
                         float beta,
                         int ldb,
                         float* c,
                         int ldc);
int small_gemm_tn_real32(const float* a,
                         int ah,
                         int aw,
                         int lda,
                         const float* b,
                         int n,
                         float alpha,
                         float beta,
                         int ldb,
                         float* c,
                         int ldc);
int small_gemm_tt_real32(const float* a,
                         int ah,
                         int aw,
                         int lda,
                         const float* b,
                         int n,
                         float alpha,
                         float beta,
                         int ldb,
                         float* c,
                         int ldc);
int small_gemm_nn_real64(const double* a,
                         int ah,
                         int aw,
                         int lda,
                         const double* b,
                         int n,
                         double alpha,
                         double beta,
                         int ldb,
                         double* c,
                         int ldc);
int small_gemm_nt_real64(const double* a,
                         int ah,
                         int aw,
                         int lda,
                         const double* b,
                         int n,
                         double alpha,
                         double beta,
                         int ldb,
                         double* c,
                         int ldc);
int small_gemm_tn_real64(const double* a,
                         int ah,
                         int aw,
                         int lda,
                         const double* b,
                         int n,
                         double alpha,
                         double beta,
                         int ldb,
                         double* c,
                         int ldc);
int small_gemm_tt_real64(const double* a,
                         int ah,
                         int aw,
                         int lda,
                         const double* b,
                         int n,
                         double alpha,
                         double beta,
                         int ldb,
                         double* c,
                         int ldc);

// The blocked product: (transpose A, transpose B, M, N, K, A, lda, B, ldb,
// C, ldc, alpha, beta). 0, or 2 when the packing buffers cannot be had
// (C untouched).
int gemm_real32(int ta,
                int tb,
                int m,
                int n,
                int k,
                const float* a,
                int lda,
                const float* b,
                int ldb,
                float* c,
                int ldc,
                float alpha,
                float beta);
int gemm_real64(int ta,
                int tb,
                int m,
                int n,
                int k,
                const double* a,
                int lda,
                const double* b,
                int ldb,
                double* c,
                int ldc,
                double alpha,
                double beta);

// The blocked driver under the two above, on strided views: op(A)(i, k) at
// A[i * sa1 + k * sa2], op(B)(k, j) at B[k * sb1 + j * sb2], C(i, j) at
// C[i * ldc + j]; (M, N, K, A, sa1, sa2, alpha, beta, B, sb1, sb2, C, ldc).
// Does not take the quick returns of the front. 0, or 2 when the packing
// buffers cannot be had (C untouched).
int gemm_blocked_real32(int m,
                        int n,
                        int k,
                        const float* a,
                        int64_t sa1,
                        int64_t sa2,
                        float alpha,
                        float beta,
                        const float* b,
                        int64_t sb1,
                        int64_t sb2,
                        float* c,
                        int ldc);
int gemm_blocked_real64(int m,
                        int n,
                        int k,
                        const double* a,
                        int64_t sa1,
                        int64_t sa2,
                        double alpha,
                        double beta,
                        const double* b,
                        int64_t sb1,
                        int64_t sb2,
                        double* c,
                        int ldc);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_MATRIX_NEXA_MATRIX_PRODUCT_H_
