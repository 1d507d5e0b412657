// Element-wise kernels over 2-D float planes (a base pointer and a row
// stride in floats each): addition, subtraction and product, and the merge
// step of the Strassen-Winograd matrix product. "C4" kernels count the
// width in blocks of 4 floats; matrixAdd and matrixProd take any width and
// finish the last width % 4 columns of each row one by one.
//
//   Ulmo::matrixAdd(c, a, b, /*width=*/7, cStride, aStride, bStride, rows);
#ifndef ULMO_BACKEND_CPU_COMPUTE_MATRIX_KERNELS_H_
#define ULMO_BACKEND_CPU_COMPUTE_MATRIX_KERNELS_H_

#include <cstddef>

namespace Ulmo {

enum class SimdLevel : int;

void matrixAddC4(float* C,
                 const float* A,
                 const float* B,
                 size_t widthC4,
                 size_t cStride,
                 size_t aStride,
                 size_t bStride,
                 size_t height);
// C = A - B.
void matrixSubC4(float* C,
                 const float* A,
                 const float* B,
                 size_t widthC4,
                 size_t cStride,
                 size_t aStride,
                 size_t bStride,
                 size_t height);
void matrixProdC4(float* C,
                  const float* A,
                  const float* B,
                  size_t widthC4,
                  size_t cStride,
                  size_t aStride,
                  size_t bStride,
                  size_t height);
void matrixAdd(float* C,
               const float* A,
               const float* B,
               int width,
               size_t cStride,
               size_t aStride,
               size_t bStride,
               size_t height);
void matrixProd(float* C,
                const float* A,
                const float* B,
                int width,
                size_t cStride,
                size_t aStride,
                size_t bStride,
                size_t height);
// Per 4-float block: t = C12 + X; C21 += t; C22 += C21 (new);
// C12 = C11 + (t + C22 (old)). C11 is only read; x is dense (eSub blocks
// a row).
void strassenMergeC4(const float* c11,
                     float* c12,
                     float* c21,
                     float* c22,
                     const float* x,
                     size_t cStride,
                     size_t eSub,
                     size_t hSub);

using MatrixC4Fn = void (*)(float* C,
                            const float* A,
                            const float* B,
                            size_t widthC4,
                            size_t cStride,
                            size_t aStride,
                            size_t bStride,
                            size_t height);
using StrassenMergeFn = void (*)(const float* c11,
                                 float* c12,
                                 float* c21,
                                 float* c22,
                                 const float* x,
                                 size_t cStride,
                                 size_t eSub,
                                 size_t hSub);
// The block kernels of a level (capped at what the CPU runs): 128- and
// 256-bit forms give the scalar ones' bits. matrixAdd and matrixProd run
// the process level's.
struct MatrixC4Kernels {
  MatrixC4Fn add;
  MatrixC4Fn sub;
  MatrixC4Fn prod;
  StrassenMergeFn merge;
};
MatrixC4Kernels matrixC4KernelsFor(SimdLevel level);

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_COMPUTE_MATRIX_KERNELS_H_
