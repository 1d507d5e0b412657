/*
 * Computes sums, differences and products of float planes and the Strassen merge, each in a
 * scalar, a 128-bit and a 256-bit form. The public C4 functions run the scalar loops directly;
 * matrixC4KernelsFor hands out a table of function pointers to one form, so a caller picks a level
 * once and calls through it. matrixAdd and matrixProd take their block kernel from that table and
 * let AnyWidth add the leftover columns. The forms are interchangeable because they do the same
 * float operations in the same grouping, so a change to one must be made in all three.
 */
#include "ulmo/backend/cpu/compute/matrix_kernels.h"

#include <immintrin.h>

#include <algorithm>

#include "ulmo/backend/cpu/core_functions.h"

namespace Ulmo {
namespace {

// Scalar form, and the reference the vector forms must match. Strides count floats, not blocks or
// bytes, while widthC4 counts blocks, hence the factor 4 on the inner bound. C may be the same
// plane as A or B at the same stride, since an element is read before its own slot is written.
template <typename Op>
void BlockwiseC4(float* C,
                 const float* A,
                 const float* B,
                 size_t widthC4,
                 size_t cStride,
                 size_t aStride,
                 size_t bStride,
                 size_t height,
                 Op op) {
  for (size_t r = 0; r < height; ++r) {
    for (size_t j = 0; j < widthC4 * 4; ++j)
      C[r * cStride + j] = op(A[r * aStride + j], B[r * bStride + j]);
  }
}

// Splits a plane by columns, not by rows: the block kernel first covers the leading whole blocks
// of every row, then a second pass fills the remaining columns. op and block must be the same
// operation, or the last columns would hold a different result from the rest.
template <typename Op, typename BlockKernel>
void AnyWidth(float* C,
              const float* A,
              const float* B,
              int width,
              size_t cStride,
              size_t aStride,
              size_t bStride,
              size_t height,
              Op op,
              BlockKernel block) {
  // No rows: the operands may be null and must not be offset.
  if (width <= 0 || height == 0)
    return;
  // Width 7 gives one block and a rest of 3; width 3 gives no block, so the kernel is not called
  // and the scalar loop does all the work.
  const int blocks = width / 4;
  if (blocks > 0) {
    block(C, A, B, blocks, cStride, aStride, bStride, height);
    // Moves the three bases to the first leftover column. The strides stay unchanged, so r *
    // stride still lands on the same column of each later row.
    C += blocks * 4;
    A += blocks * 4;
    B += blocks * 4;
  }
  const int rest = width % 4;
  // With a width that is a multiple of 4 the rest is 0 and this pass writes nothing.
  for (size_t r = 0; r < height; ++r) {
    for (int k = 0; k < rest; ++k)
      C[r * cStride + k] = op(A[r * aStride + k], B[r * bStride + k]);
  }
}

// These scalar operations serve twice: in the scalar block kernels, and for the leftover columns
// next to a vector kernel.
float Add(float a, float b) {
  return a + b;
}
float Sub(float a, float b) {
  return a - b;
}
float Mul(float a, float b) {
  return a * b;
}

// Vector forms of the block kernels: one 4-float block per 128-bit step,
// two per 256-bit step (an odd last block of a row through 128 bits); the
// lanes compute what the scalar loop does, in its order.
#define ULMO_MATRIX_C4(Name, Op128, Op256)                                     \
  __attribute__((target("sse2"))) void Name##Sse(                              \
      float* C, const float* A, const float* B, size_t widthC4,                \
      size_t cStride, size_t aStride, size_t bStride, size_t height) {         \
    for (size_t r = 0; r < height; ++r) {                                      \
      const float* a = A + r * aStride;                                        \
      const float* b = B + r * bStride;                                        \
      float* c = C + r * cStride;                                              \
      for (size_t j = 0; j < widthC4 * 4; j += 4)                              \
        _mm_storeu_ps(c + j, Op128(_mm_loadu_ps(a + j), _mm_loadu_ps(b + j))); \
    }                                                                          \
  }                                                                            \
  __attribute__((target("avx2"))) void Name##Avx2(                             \
      float* C, const float* A, const float* B, size_t widthC4,                \
      size_t cStride, size_t aStride, size_t bStride, size_t height) {         \
    for (size_t r = 0; r < height; ++r) {                                      \
      const float* a = A + r * aStride;                                        \
      const float* b = B + r * bStride;                                        \
      float* c = C + r * cStride;                                              \
      size_t j = 0;                                                            \
      for (; j + 8 <= widthC4 * 4; j += 8) {                                   \
        _mm256_storeu_ps(                                                      \
            c + j, Op256(_mm256_loadu_ps(a + j), _mm256_loadu_ps(b + j)));     \
      }                                                                        \
      if (j < widthC4 * 4)                                                     \
        _mm_storeu_ps(c + j, Op128(_mm_loadu_ps(a + j), _mm_loadu_ps(b + j))); \
    }                                                                          \
  }
// Each use defines two functions, with the suffixes Sse and Avx2, whose signature has to stay that
// of MatrixC4Fn. The target attribute lets the compiler emit those instructions for these
// functions alone, so they may run only on a CPU that has them; matrixC4KernelsFor ensures that.
// Loads and stores are the unaligned kind, so planes need no special alignment.
ULMO_MATRIX_C4(MatrixAddC4, _mm_add_ps, _mm256_add_ps)
ULMO_MATRIX_C4(MatrixSubC4, _mm_sub_ps, _mm256_sub_ps)
ULMO_MATRIX_C4(MatrixProdC4, _mm_mul_ps, _mm256_mul_ps)
#undef ULMO_MATRIX_C4

__attribute__((target("sse2"))) void StrassenMergeC4Sse(const float* c11,
                                                        float* c12,
                                                        float* c21,
                                                        float* c22,
                                                        const float* x,
                                                        size_t cStride,
                                                        size_t eSub,
                                                        size_t hSub) {
  // The four C quadrants step by cStride, but x steps by eSub * 4 because its rows have no gap.
  for (size_t y = 0; y < hSub; ++y) {
    for (size_t j = 0; j < eSub * 4; j += 4) {
      const size_t at = y * cStride + j;
      const __m128 t = _mm_add_ps(_mm_loadu_ps(c12 + at),
                                  _mm_loadu_ps(x + y * eSub * 4 + j));
      // C22 is loaded before any store because its old value goes into both the new C22 and C12.
      const __m128 oldC22 = _mm_loadu_ps(c22 + at);
      const __m128 newC21 = _mm_add_ps(_mm_loadu_ps(c21 + at), t);
      const __m128 newC22 = _mm_add_ps(oldC22, newC21);
      // The grouping C11 + (t + old C22) is part of the result: float addition is not associative,
      // so another order could round differently from the scalar form.
      _mm_storeu_ps(c12 + at,
                    _mm_add_ps(_mm_loadu_ps(c11 + at), _mm_add_ps(t, oldC22)));
      _mm_storeu_ps(c22 + at, newC22);
      _mm_storeu_ps(c21 + at, newC21);
    }
  }
}

// Same arithmetic as the 128-bit form, two blocks at a time, with the last block of an odd row
// passed on to that form.
__attribute__((target("avx2"))) void StrassenMergeC4Avx2(const float* c11,
                                                         float* c12,
                                                         float* c21,
                                                         float* c22,
                                                         const float* x,
                                                         size_t cStride,
                                                         size_t eSub,
                                                         size_t hSub) {
  for (size_t y = 0; y < hSub; ++y) {
    size_t j = 0;
    // With eSub = 5 a row has 20 floats: steps run at j = 0 and 8, then 16 + 8 exceeds 20 and one
    // block is left at j = 16.
    for (; j + 8 <= eSub * 4; j += 8) {
      const size_t at = y * cStride + j;
      const __m256 t = _mm256_add_ps(_mm256_loadu_ps(c12 + at),
                                     _mm256_loadu_ps(x + y * eSub * 4 + j));
      const __m256 oldC22 = _mm256_loadu_ps(c22 + at);
      const __m256 newC21 = _mm256_add_ps(_mm256_loadu_ps(c21 + at), t);
      const __m256 newC22 = _mm256_add_ps(oldC22, newC21);
      _mm256_storeu_ps(c12 + at, _mm256_add_ps(_mm256_loadu_ps(c11 + at),
                                               _mm256_add_ps(t, oldC22)));
      _mm256_storeu_ps(c22 + at, newC22);
      _mm256_storeu_ps(c21 + at, newC21);
    }
    // The pointers passed on are already at the right row and column, so the call handles one row
    // of one block and its stride of 0 is only ever multiplied by row 0.
    if (j < eSub * 4) {
      // The odd last block of the row.
      StrassenMergeC4Sse(c11 + y * cStride + j, c12 + y * cStride + j,
                         c21 + y * cStride + j, c22 + y * cStride + j,
                         x + y * eSub * 4 + j, 0, 1, 1);
    }
  }
}

}  // namespace

void matrixAddC4(float* C,
                 const float* A,
                 const float* B,
                 size_t widthC4,
                 size_t cStride,
                 size_t aStride,
                 size_t bStride,
                 size_t height) {
  BlockwiseC4(C, A, B, widthC4, cStride, aStride, bStride, height, Add);
}

void matrixSubC4(float* C,
                 const float* A,
                 const float* B,
                 size_t widthC4,
                 size_t cStride,
                 size_t aStride,
                 size_t bStride,
                 size_t height) {
  BlockwiseC4(C, A, B, widthC4, cStride, aStride, bStride, height, Sub);
}

void matrixProdC4(float* C,
                  const float* A,
                  const float* B,
                  size_t widthC4,
                  size_t cStride,
                  size_t aStride,
                  size_t bStride,
                  size_t height) {
  BlockwiseC4(C, A, B, widthC4, cStride, aStride, bStride, height, Mul);
}

void matrixAdd(float* C,
               const float* A,
               const float* B,
               int width,
               size_t cStride,
               size_t aStride,
               size_t bStride,
               size_t height) {
  // The kernel is chosen on the first call and kept for the life of the process; a configured
  // level that changes later has no effect here. Initialization of a local static is thread-safe.
  static const MatrixC4Fn block = matrixC4KernelsFor(configuredSimdLevel()).add;
  AnyWidth(C, A, B, width, cStride, aStride, bStride, height, Add, block);
}

void matrixProd(float* C,
                const float* A,
                const float* B,
                int width,
                size_t cStride,
                size_t aStride,
                size_t bStride,
                size_t height) {
  static const MatrixC4Fn block =
      matrixC4KernelsFor(configuredSimdLevel()).prod;
  AnyWidth(C, A, B, width, cStride, aStride, bStride, height, Mul, block);
}

void strassenMergeC4(const float* c11,
                     float* c12,
                     float* c21,
                     float* c22,
                     const float* x,
                     size_t cStride,
                     size_t eSub,
                     size_t hSub) {
  for (size_t y = 0; y < hSub; ++y) {
    for (size_t j = 0; j < eSub * 4; ++j) {
      const size_t at = y * cStride + j;
      // For C11 = 1, C12 = 2, C21 = 3, C22 = 4 and X = 5: t = 7, C21 = 10, C22 = 14 and C12 = 1 +
      // (7 + 4) = 12. t and the old C22 are saved first because the stores below overwrite their
      // sources.
      const float t = c12[at] + x[y * eSub * 4 + j];
      const float oldC22 = c22[at];
      const float newC21 = c21[at] + t;
      const float newC22 = oldC22 + newC21;
      c12[at] = c11[at] + (t + oldC22);
      c22[at] = newC22;
      c21[at] = newC21;
    }
  }
}

// Relies on the SimdLevel values rising with capability. The request is lowered to what the CPU
// supports, so asking for kAvx2 on a CPU at kSse returns the 128-bit kernels instead of ones that
// would fault.
MatrixC4Kernels matrixC4KernelsFor(SimdLevel level) {
  const int runs =
      std::min(static_cast<int>(level), static_cast<int>(cpuSimdLevel()));
  // The widest level is tested first, since it would also satisfy the kSse test below.
  if (runs >= static_cast<int>(SimdLevel::kAvx2)) {
    // The order follows the fields of MatrixC4Kernels. The first three share one pointer type, so
    // swapping them would still compile.
    return {MatrixAddC4Avx2, MatrixSubC4Avx2, MatrixProdC4Avx2,
            StrassenMergeC4Avx2};
  }
  if (runs >= static_cast<int>(SimdLevel::kSse)) {
    return {MatrixAddC4Sse, MatrixSubC4Sse, MatrixProdC4Sse,
            StrassenMergeC4Sse};
  }
  return {matrixAddC4, matrixSubC4, matrixProdC4, strassenMergeC4};
}

}  // namespace Ulmo
