#include "ulmo/backend/cpu/compute/matrix_kernels.h"

namespace Ulmo {
namespace {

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
  if (width <= 0)
    return;
  const int blocks = width / 4;
  if (blocks > 0) {
    block(C, A, B, blocks, cStride, aStride, bStride, height);
    C += blocks * 4;
    A += blocks * 4;
    B += blocks * 4;
  }
  const int rest = width % 4;
  for (size_t r = 0; r < height; ++r) {
    for (int k = 0; k < rest; ++k)
      C[r * cStride + k] = op(A[r * aStride + k], B[r * bStride + k]);
  }
}

float Add(float a, float b) {
  return a + b;
}
float Sub(float a, float b) {
  return a - b;
}
float Mul(float a, float b) {
  return a * b;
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
  AnyWidth(C, A, B, width, cStride, aStride, bStride, height, Add, matrixAddC4);
}

void matrixProd(float* C,
                const float* A,
                const float* B,
                int width,
                size_t cStride,
                size_t aStride,
                size_t bStride,
                size_t height) {
  AnyWidth(C, A, B, width, cStride, aStride, bStride, height, Mul,
           matrixProdC4);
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

}  // namespace Ulmo
