// Plain two-dimensional float matrices held in tensors (rows = extent 0,
// columns = extent 1, NCHW), for the transform generators: products, sums,
// transposes, row scaling and polynomial products. Loops run in row order
// and sums in increasing index order.
//
//   auto p = Ulmo::MatrixTensor::polyMultiply(a, b);   // [1,2]*[3,4]
#ifndef ULMO_BACKEND_CPU_COMPUTE_MATRIX_TENSOR_H_
#define ULMO_BACKEND_CPU_COMPUTE_MATRIX_TENSOR_H_

#include <memory>

#include "ulmo/core/tensor.h"

namespace Ulmo {

class MatrixTensor {
 public:
  // A height x width matrix over caller memory (not owned).
  static Tensor* wrap(int width, int height, float* data);
  // A height x width matrix with its own 64-byte-aligned memory.
  static Tensor* allocate(int width, int height);

  // C[i][j] = sum_k A[i][k] B[k][j] over A's columns.
  static void multiply(Tensor* C, const Tensor* A, const Tensor* B);
  // C = A + B; a B of another dimension count adds its first row to every
  // row.
  static void add(Tensor* C, const Tensor* A, const Tensor* B);
  // D[i][j] = S[j][i] over D's extents.
  static void transpose(Tensor* D, const Tensor* S);
  // C[i][j] = A[i][j] * d[i] (or / d[i]) over C's extents.
  static void scaleRows(Tensor* C, const Tensor* A, const Tensor* diagonal);
  static void divideRows(Tensor* C, const Tensor* A, const Tensor* diagonal);
  // The product of the polynomials in the first rows of A and B: a new
  // 1 x (a + b - 1) matrix.
  static std::shared_ptr<Tensor> polyMultiply(const Tensor* A, const Tensor* B);
};

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_COMPUTE_MATRIX_TENSOR_H_
