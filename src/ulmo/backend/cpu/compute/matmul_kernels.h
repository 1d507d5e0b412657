// The float matrix-product kernels of the core function table: the packers
// of A (16-column tiles of l lines) and B (blocks of 4 output channels, l
// rows of 4), the packed tile products (C in blocks of 4 channels, bias per
// channel, then a clamp), the two vector products for e = 1 and h = 1, and
// the block-sparse packer and products that skip zero weights.
//
//   size_t parameter[6] = {0, l, h, e * 16, 0, 0};
//   table->packedMatMul(C, packedA, packedB, parameter, nullptr, bias);
//
// The 128-bit and plain 256-bit forms of the tile products give the scalar
// form's bits: every output is the bias plus the products in inner-index
// order, each product rounded before it is added. Where the CPU has FMA the
// 256-bit form ("avx2_fma") fuses each multiply-add instead, twice the
// throughput; its outputs differ from the scalar bits within
// gamma_(l+1) * (|bias| + sum |a||b|), and still not with slices, panels or
// threads (one sum per output, in inner-index order).
#ifndef ULMO_BACKEND_CPU_COMPUTE_MATMUL_KERNELS_H_
#define ULMO_BACKEND_CPU_COMPUTE_MATMUL_KERNELS_H_

#include <cstddef>
#include <cstdint>

namespace Ulmo {

enum class SimdLevel : int;
struct MatMulParam;

void packMatMulA(float* dest,
                 const float* const* sources,
                 const int32_t* info,
                 const int32_t* el);
// The same packing, eight columns a step (CPUs with AVX2).
void packMatMulAAvx2(float* dest,
                     const float* const* sources,
                     const int32_t* info,
                     const int32_t* el);
void packMatMulB(float* dest,
                 const float* source,
                 size_t h,
                 size_t l,
                 bool transpose);

using PackedMatMulFn = void (*)(float* C,
                                const float* A,
                                const float* B,
                                const size_t* parameter,
                                const float* postParameters,
                                const float* bias);
using PackedMatMulRemainFn = void (*)(float* C,
                                      const float* A,
                                      const float* B,
                                      size_t eSize,
                                      const size_t* parameter,
                                      const float* postParameters,
                                      const float* bias);
using VectorMatMulFn = void (*)(const float* A,
                                const float* B,
                                float* C,
                                const float* bias,
                                const MatMulParam* param,
                                size_t threadIndex);

struct PackedMatMulKernels {
  PackedMatMulFn full;
  PackedMatMulRemainFn remain;
  const char* variant;
};
// The tile products of `level` (capped at what the CPU runs); the fused
// form only when `fused` allows it and the CPU has FMA.
PackedMatMulKernels packedMatMulKernelsFor(SimdLevel level, bool fused = true);

// The scalar forms, for tests that compare the variants.
void packedMatMulScalar(float* C,
                        const float* A,
                        const float* B,
                        const size_t* parameter,
                        const float* postParameters,
                        const float* bias);
void packedMatMulRemainScalar(float* C,
                              const float* A,
                              const float* B,
                              size_t eSize,
                              const size_t* parameter,
                              const float* postParameters,
                              const float* bias);

// One thread's share (outputs c = threadIndex mod param->numberThread) of
// C = A x B with e = 1 (vecMatMul) or h = 1 (matVecMul).
void vecMatMul(const float* A,
               const float* B,
               float* C,
               const float* bias,
               const MatMulParam* param,
               size_t threadIndex);
void matVecMul(const float* A,
               const float* B,
               float* C,
               const float* bias,
               const MatMulParam* param,
               size_t threadIndex);

// Block-sparse weights. `weights` is h rows of l floats; values, nnz and
// offsets must hold the dense worst case (h * l values, h counts,
// h * l + 1 offsets). Only mode false (blocks outermost) is built: mode true
// packs nothing and writes a single zero offset.
void packSparseWeights(float* values,
                       int32_t* nnz,
                       int32_t* offsets,
                       int blockSize,
                       const float* weights,
                       size_t h,
                       size_t l,
                       int eP,
                       bool mode);
using SparseMatMulFn = void (*)(float* C,
                                const float* A,
                                const float* values,
                                size_t eSize,
                                const size_t* parameter,
                                const float* postParameters,
                                const float* bias,
                                const int32_t* nnz,
                                const int32_t* offsets);
void sparseMatMulBlock1(float* C,
                        const float* A,
                        const float* values,
                        size_t eSize,
                        const size_t* parameter,
                        const float* postParameters,
                        const float* bias,
                        const int32_t* nnz,
                        const int32_t* offsets);
void sparseMatMulBlock4(float* C,
                        const float* A,
                        const float* values,
                        size_t eSize,
                        const size_t* parameter,
                        const float* postParameters,
                        const float* bias,
                        const int32_t* nnz,
                        const int32_t* offsets);

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_COMPUTE_MATMUL_KERNELS_H_
