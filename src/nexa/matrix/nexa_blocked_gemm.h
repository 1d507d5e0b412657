// The packed-panel matrix product under the GEMM convolution path: row-major
// float matrices, A (M x K), B (K x N), C (M x N), each with a row stride in
// elements. Panels of A hold mr rows as K groups of mr values, panels of B
// nr columns as K groups of nr values; partial panels are padded with zeros.
//
//   copy_a_blocked(m, k, 8, a, lda, pa);            // once, at prepare
//   copy_b_blocked(k, n, 8, b, ldb, pb);            // per call
//   mat_mul_kernel_row_major(m, n, k, c, ldc, pa, 1, 0, pb, 8, 8,
//                            mat_mul_micro_kernel_8x8);
//
// Alpha is not applied (every caller passes 1) and beta only tells
// "overwrite C" (0) from "add to C" (anything else). Every element's sum is
// formed in increasing k, each product rounded before its addition, so the
// result is the same at every SIMD level and in every tile position.
#ifndef NEXA_MATRIX_NEXA_BLOCKED_GEMM_H_
#define NEXA_MATRIX_NEXA_BLOCKED_GEMM_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// (K, A panel, B panel, C tile, ldc, alpha, beta).
typedef void (*nexa_mat_mul_micro_kernel)(int32_t,
                                          const float*,
                                          const float*,
                                          float*,
                                          int32_t,
                                          float,
                                          float);

// Writes ceil(M / mr) * mr * K floats to `packed`.
void copy_a_blocked(int32_t m,
                    int32_t k,
                    int32_t mr,
                    const float* a,
                    int32_t lda,
                    float* packed);
// Writes ceil(N / nr) * nr * K floats to `packed`.
void copy_b_blocked(int32_t k,
                    int32_t n,
                    int32_t nr,
                    const float* b,
                    int32_t ldb,
                    float* packed);

// C = A * B (beta 0) or C += A * B over operands packed with mr and nr.
// Edge tiles go through a stack tile, so nothing outside the M x N result is
// written. mr * nr above 256 is not a shape the library uses: nothing done.
void mat_mul_kernel_row_major(int32_t m,
                              int32_t n,
                              int32_t k,
                              float* c,
                              int32_t ldc,
                              const float* packed_a,
                              float alpha,
                              float beta,
                              const float* packed_b,
                              int32_t mr,
                              int32_t nr,
                              nexa_mat_mul_micro_kernel kernel);

// The same result for unpacked operands, in blocks of 512 along M, N and K
// (later K blocks add to the first), its pack buffers sized for the
// largest block it meets. When the pack buffers are refused it
// packs one panel pair at a time on the stack instead, tile for tile the
// same arithmetic.
void blocked_mat_mul_row_major_real32(int32_t m,
                                      int32_t n,
                                      int32_t k,
                                      const float* a,
                                      int32_t lda,
                                      const float* b,
                                      float alpha,
                                      float beta,
                                      int32_t ldb,
                                      float* c,
                                      int32_t ldc,
                                      int32_t mr,
                                      int32_t nr,
                                      nexa_mat_mul_micro_kernel kernel);

// mr = 8, nr = 8: 64 sums kept for the whole K loop, then added to C.
void mat_mul_micro_kernel_8x8(int32_t k,
                              const float* a,
                              const float* b,
                              float* c,
                              int32_t ldc,
                              float alpha,
                              float beta);
// mr = 1, nr = 16: one row accumulated directly into C (ldc not read).
void mat_mul_micro_kernel_1x16(int32_t k,
                               const float* a,
                               const float* b,
                               float* c,
                               int32_t ldc,
                               float alpha,
                               float beta);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_MATRIX_NEXA_BLOCKED_GEMM_H_
