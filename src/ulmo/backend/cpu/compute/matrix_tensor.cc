/*
 * Plain reference loops for small matrix operations on float tensors, indexed by row stride so
 * that padded rows work. Results go into tensors the caller supplies, except for polyMultiply,
 * which allocates its own. Shapes are not checked, so callers must pass matching ones.
 */
#include "ulmo/backend/cpu/compute/matrix_tensor.h"

#include <algorithm>

namespace Ulmo {
namespace {

int Rows(const Tensor* t) {
  return t->length(0);
}
// A one-dimensional tensor counts as a single row here, and RowStride then returns 0.
int Cols(const Tensor* t) {
  return t->dimensions() > 1 ? t->length(1) : t->length(0);
}
int RowStride(const Tensor* t) {
  return t->dimensions() > 1 ? t->stride(0) : 0;
}

}  // namespace

// Arguments come as width, height but the shape is {height, width}: wrap(3, 2, p) is 2 rows of 3.
Tensor* MatrixTensor::wrap(int width, int height, float* data) {
  return Tensor::create({height, width}, kFloat32, data, Tensor::CAFFE);
}

Tensor* MatrixTensor::allocate(int width, int height) {
  return Tensor::create({height, width}, kFloat32, nullptr, Tensor::CAFFE);
}

// C must not share memory with A or B, whose elements are still read after the first results are
// written.
void MatrixTensor::multiply(Tensor* C, const Tensor* A, const Tensor* B) {
  const int rows = Rows(A), inner = Cols(A), cols = Cols(B);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      float sum = 0.0f;
      for (int k = 0; k < inner; ++k) {
        sum += A->host<float>()[i * RowStride(A) + k] *
               B->host<float>()[k * RowStride(B) + j];
      }
      C->host<float>()[i * RowStride(C) + j] = sum;
    }
  }
}

void MatrixTensor::add(Tensor* C, const Tensor* A, const Tensor* B) {
  // When the dimension counts differ, stride 0 adds B's first row to every row of A.
  const int bStride = B->dimensions() != A->dimensions() ? 0 : RowStride(B);
  for (int i = 0; i < Rows(A); ++i) {
    for (int j = 0; j < Cols(A); ++j) {
      C->host<float>()[i * RowStride(C) + j] =
          A->host<float>()[i * RowStride(A) + j] +
          B->host<float>()[i * bStride + j];
    }
  }
}

// Copies elements as 32-bit integers, so float bits pass unchanged.
void MatrixTensor::transpose(Tensor* D, const Tensor* S) {
  for (int i = 0; i < Rows(D); ++i) {
    for (int j = 0; j < Cols(D); ++j) {
      D->host<int32_t>()[i * RowStride(D) + j] =
          S->host<int32_t>()[j * RowStride(S) + i];
    }
  }
}

void MatrixTensor::scaleRows(Tensor* C, const Tensor* A, const Tensor* d) {
  for (int i = 0; i < Rows(C); ++i) {
    for (int j = 0; j < Cols(C); ++j) {
      C->host<float>()[i * RowStride(C) + j] =
          A->host<float>()[i * RowStride(A) + j] * d->host<float>()[i];
    }
  }
}

void MatrixTensor::divideRows(Tensor* C, const Tensor* A, const Tensor* d) {
  for (int i = 0; i < Rows(C); ++i) {
    for (int j = 0; j < Cols(C); ++j) {
      C->host<float>()[i * RowStride(C) + j] =
          A->host<float>()[i * RowStride(A) + j] / d->host<float>()[i];
    }
  }
}

// Convolves the first rows as coefficient lists: {1, 2} and {3, 4} give {3, 10, 8}. The max keeps
// the length at 0 when both are empty.
std::shared_ptr<Tensor> MatrixTensor::polyMultiply(const Tensor* A,
                                                   const Tensor* B) {
  const int a = Cols(A), b = Cols(B);
  std::shared_ptr<Tensor> result(allocate(std::max(a + b - 1, 0), 1));
  float* r = result->host<float>();
  std::fill(r, r + std::max(a + b - 1, 0), 0.0f);
  for (int i = 0; i < b; ++i) {
    for (int j = 0; j < a; ++j)
      r[i + j] += A->host<float>()[j] * B->host<float>()[i];
  }
  return result;
}

}  // namespace Ulmo
