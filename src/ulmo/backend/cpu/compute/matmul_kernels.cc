#include "ulmo/backend/cpu/compute/matmul_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "ulmo/backend/cpu/core_functions.h"

namespace Ulmo {
namespace {

constexpr size_t kTile = 16;

// The operand order of minps/maxps, so NaN resolves alike in every variant.
inline float clampValue(float v, float lower, float upper) {
  const float below = v < upper ? v : upper;
  return below > lower ? below : lower;
}

void postBounds(const float* postParameters, float* lower, float* upper) {
  *lower = postParameters ? postParameters[2] : -FLT_MAX;
  *upper = postParameters ? postParameters[3] : FLT_MAX;
}

// The shared body of the tile products: block j outermost, then the inner
// index, then the columns, so each output sums its products in k order.
void packedBodyScalar(float* C,
                      const float* A,
                      const float* B,
                      size_t eSize,
                      size_t aStride,
                      const size_t* parameter,
                      const float* postParameters,
                      const float* bias) {
  const size_t l = parameter[1];
  const size_t h = parameter[2];
  const size_t cStride = parameter[3] / sizeof(float);
  const size_t bStride = 4 * l + parameter[5] / sizeof(float);
  float lower, upper;
  postBounds(postParameters, &lower, &upper);
  for (size_t j = 0; j < (h + 3) / 4; ++j) {
    const float* b = B + j * bStride;
    float acc[kTile][4];
    for (size_t i = 0; i < eSize; ++i) {
      for (int lane = 0; lane < 4; ++lane)
        acc[i][lane] = bias ? bias[4 * j + lane] : 0.0f;
    }
    for (size_t k = 0; k < l; ++k) {
      const float* a = A + k * aStride;
      const float* bk = b + 4 * k;
      for (size_t i = 0; i < eSize; ++i) {
        for (int lane = 0; lane < 4; ++lane) {
          const float p = a[i] * bk[lane];
          acc[i][lane] += p;
        }
      }
    }
    float* c = C + j * cStride;
    for (size_t i = 0; i < eSize; ++i) {
      for (int lane = 0; lane < 4; ++lane)
        c[4 * i + lane] = clampValue(acc[i][lane], lower, upper);
    }
  }
}

__attribute__((target("sse2"))) void packedBodySse(float* C,
                                                   const float* A,
                                                   const float* B,
                                                   size_t eSize,
                                                   size_t aStride,
                                                   const size_t* parameter,
                                                   const float* postParameters,
                                                   const float* bias) {
  const size_t l = parameter[1];
  const size_t h = parameter[2];
  const size_t cStride = parameter[3] / sizeof(float);
  const size_t bStride = 4 * l + parameter[5] / sizeof(float);
  float lowerF, upperF;
  postBounds(postParameters, &lowerF, &upperF);
  const __m128 lower = _mm_set1_ps(lowerF);
  const __m128 upper = _mm_set1_ps(upperF);
  for (size_t j = 0; j < (h + 3) / 4; ++j) {
    const float* b = B + j * bStride;
    const __m128 init = bias ? _mm_loadu_ps(bias + 4 * j) : _mm_setzero_ps();
    float* c = C + j * cStride;
    // Eight columns at a time keep the accumulators in registers.
    for (size_t i0 = 0; i0 < eSize; i0 += 8) {
      const size_t n = std::min<size_t>(8, eSize - i0);
      __m128 acc[8];
      for (size_t i = 0; i < 8; ++i)
        acc[i] = init;
      if (n == 8) {
        for (size_t k = 0; k < l; ++k) {
          const __m128 bk = _mm_loadu_ps(b + 4 * k);
          const float* a = A + k * aStride + i0;
          for (size_t i = 0; i < 8; ++i)
            acc[i] = _mm_add_ps(acc[i], _mm_mul_ps(_mm_set1_ps(a[i]), bk));
        }
      } else {
        for (size_t k = 0; k < l; ++k) {
          const __m128 bk = _mm_loadu_ps(b + 4 * k);
          const float* a = A + k * aStride + i0;
          for (size_t i = 0; i < n; ++i)
            acc[i] = _mm_add_ps(acc[i], _mm_mul_ps(_mm_set1_ps(a[i]), bk));
        }
      }
      for (size_t i = 0; i < n; ++i) {
        _mm_storeu_ps(c + 4 * (i0 + i),
                      _mm_max_ps(_mm_min_ps(acc[i], upper), lower));
      }
    }
  }
}

// Two output blocks per 256-bit register: the low half is block j, the high
// half block j + 1; an odd last block takes the 128-bit path.
__attribute__((target("avx2"))) void packedBodyAvx2(float* C,
                                                    const float* A,
                                                    const float* B,
                                                    size_t eSize,
                                                    size_t aStride,
                                                    const size_t* parameter,
                                                    const float* postParameters,
                                                    const float* bias) {
  const size_t l = parameter[1];
  const size_t h = parameter[2];
  const size_t cStride = parameter[3] / sizeof(float);
  const size_t bStride = 4 * l + parameter[5] / sizeof(float);
  const size_t blocks = (h + 3) / 4;
  float lowerF, upperF;
  postBounds(postParameters, &lowerF, &upperF);
  const __m256 lower = _mm256_set1_ps(lowerF);
  const __m256 upper = _mm256_set1_ps(upperF);
  size_t j = 0;
  for (; j + 2 <= blocks; j += 2) {
    const float* b0 = B + j * bStride;
    const float* b1 = b0 + bStride;
    const __m256 init =
        bias ? _mm256_loadu_ps(bias + 4 * j) : _mm256_setzero_ps();
    float* c0 = C + j * cStride;
    float* c1 = c0 + cStride;
    for (size_t i0 = 0; i0 < eSize; i0 += 8) {
      const size_t n = std::min<size_t>(8, eSize - i0);
      __m256 acc[8];
      for (size_t i = 0; i < 8; ++i)
        acc[i] = init;
      if (n == 8) {
        for (size_t k = 0; k < l; ++k) {
          const __m256 bk = _mm256_insertf128_ps(
              _mm256_castps128_ps256(_mm_loadu_ps(b0 + 4 * k)),
              _mm_loadu_ps(b1 + 4 * k), 1);
          const float* a = A + k * aStride + i0;
          for (size_t i = 0; i < 8; ++i) {
            acc[i] =
                _mm256_add_ps(acc[i], _mm256_mul_ps(_mm256_set1_ps(a[i]), bk));
          }
        }
      } else {
        for (size_t k = 0; k < l; ++k) {
          const __m256 bk = _mm256_insertf128_ps(
              _mm256_castps128_ps256(_mm_loadu_ps(b0 + 4 * k)),
              _mm_loadu_ps(b1 + 4 * k), 1);
          const float* a = A + k * aStride + i0;
          for (size_t i = 0; i < n; ++i) {
            acc[i] =
                _mm256_add_ps(acc[i], _mm256_mul_ps(_mm256_set1_ps(a[i]), bk));
          }
        }
      }
      for (size_t i = 0; i < n; ++i) {
        const __m256 v = _mm256_max_ps(_mm256_min_ps(acc[i], upper), lower);
        _mm_storeu_ps(c0 + 4 * (i0 + i), _mm256_castps256_ps128(v));
        _mm_storeu_ps(c1 + 4 * (i0 + i), _mm256_extractf128_ps(v, 1));
      }
    }
  }
  if (j < blocks) {
    size_t rest[6] = {parameter[0], l, 4, parameter[3], 0, parameter[5]};
    packedBodySse(C + j * cStride, A, B + j * bStride, eSize, aStride, rest,
                  postParameters, bias ? bias + 4 * j : nullptr);
  }
}

template <void (*Body)(float*,
                       const float*,
                       const float*,
                       size_t,
                       size_t,
                       const size_t*,
                       const float*,
                       const float*)>
void packedFull(float* C,
                const float* A,
                const float* B,
                const size_t* parameter,
                const float* postParameters,
                const float* bias) {
  Body(C, A, B, kTile, kTile, parameter, postParameters, bias);
}

template <void (*Body)(float*,
                       const float*,
                       const float*,
                       size_t,
                       size_t,
                       const size_t*,
                       const float*,
                       const float*)>
void packedRemain(float* C,
                  const float* A,
                  const float* B,
                  size_t eSize,
                  const size_t* parameter,
                  const float* postParameters,
                  const float* bias) {
  Body(C, A, B, std::min(eSize, kTile), parameter[0] / sizeof(float), parameter,
       postParameters, bias);
}

}  // namespace

void packMatMulA(float* dest,
                 const float* const* sources,
                 const int32_t* info,
                 const int32_t* el) {
  const int64_t blockStride = info[1];
  const int64_t eReal = info[2];
  const int64_t columnStride = info[3];
  for (int32_t g = 0; g < info[0]; ++g) {
    const int32_t n = el[4 * g], m = el[4 * g + 1];
    const int32_t eo = el[4 * g + 2], lo = el[4 * g + 3];
    const float* src = sources[g];
    for (int32_t k = 0; k < m; ++k) {
      float* d = dest + (lo + k) * eReal + eo;
      const float* s = src + 4 * (k / 4) * blockStride + (k % 4);
      for (int32_t j = 0; j < n; ++j)
        d[j] = s[4 * j * columnStride];
    }
  }
}

void packMatMulB(float* dest,
                 const float* source,
                 size_t h,
                 size_t l,
                 bool transpose) {
  const size_t blocks = (h + 3) / 4;
  if (h % 4 != 0)
    std::memset(dest, 0, blocks * 4 * l * sizeof(float));
  if (transpose) {
    for (size_t b = 0; b < blocks; ++b) {
      const size_t lanes = std::min<size_t>(4, h - 4 * b);
      for (size_t k = 0; k < l; ++k) {
        float* d = dest + (b * l + k) * 4;
        for (size_t lane = 0; lane < lanes; ++lane)
          d[lane] = source[(4 * b + lane) * l + k];
      }
    }
    return;
  }
  for (size_t b = 0; b < blocks; ++b) {
    const size_t lanes = std::min<size_t>(4, h - 4 * b);
    for (size_t k = 0; k < l; ++k)
      std::memcpy(dest + (b * l + k) * 4, source + k * h + 4 * b,
                  lanes * sizeof(float));
  }
}

void packedMatMulScalar(float* C,
                        const float* A,
                        const float* B,
                        const size_t* parameter,
                        const float* postParameters,
                        const float* bias) {
  packedFull<packedBodyScalar>(C, A, B, parameter, postParameters, bias);
}

void packedMatMulRemainScalar(float* C,
                              const float* A,
                              const float* B,
                              size_t eSize,
                              const size_t* parameter,
                              const float* postParameters,
                              const float* bias) {
  packedRemain<packedBodyScalar>(C, A, B, eSize, parameter, postParameters,
                                 bias);
}

PackedMatMulKernels packedMatMulKernelsFor(SimdLevel level) {
  const int runs =
      std::min(static_cast<int>(level), static_cast<int>(cpuSimdLevel()));
  if (runs >= static_cast<int>(SimdLevel::kAvx2)) {
    return {packedFull<packedBodyAvx2>, packedRemain<packedBodyAvx2>, "avx2"};
  }
  if (runs >= static_cast<int>(SimdLevel::kSse))
    return {packedFull<packedBodySse>, packedRemain<packedBodySse>, "sse"};
  return {packedMatMulScalar, packedMatMulRemainScalar, "scalar"};
}

void vecMatMul(const float* A,
               const float* B,
               float* C,
               const float* bias,
               const MatMulParam* param,
               size_t threadIndex) {
  const int64_t l = param->l, h = param->h;
  const int64_t T = std::max(1, param->numberThread);
  const int64_t t = static_cast<int64_t>(threadIndex);
  if (param->BTranspose) {
    const int64_t l4 = l / 4 * 4;
    for (int64_t c = t; c < h; c += T) {
      const float* b = B + c * l;
      float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (int64_t i = 0; i < l4; ++i)
        s[i % 4] += A[i] * b[i];
      float r = 0.0f;
      for (int64_t i = l4; i < l; ++i)
        r += A[i] * b[i];
      if (bias)
        r += bias[c];
      C[c] = r + s[0] + s[1] + s[2] + s[3];
    }
    return;
  }
  const int64_t h4 = h / 4;
  for (int64_t c = t; c < h4; c += T) {
    float acc[4];
    for (int lane = 0; lane < 4; ++lane)
      acc[lane] = bias ? bias[4 * c + lane] : 0.0f;
    for (int64_t j = 0; j < l; ++j) {
      const float* b = B + j * h + 4 * c;
      for (int lane = 0; lane < 4; ++lane)
        acc[lane] += A[j] * b[lane];
    }
    std::memcpy(C + 4 * c, acc, sizeof(acc));
  }
  for (int64_t idx = 4 * h4 + t; idx < h; idx += T) {
    float sum = bias ? bias[idx] : 0.0f;
    for (int64_t i = 0; i < l; ++i)
      sum += A[i] * B[i * h + idx];
    C[idx] = sum;
  }
}

void matVecMul(const float* A,
               const float* B,
               float* C,
               const float* bias,
               const MatMulParam* param,
               size_t threadIndex) {
  const int64_t e = param->e, l = param->l;
  const int64_t T = std::max(1, param->numberThread);
  const int64_t t = static_cast<int64_t>(threadIndex);
  const float b0 = bias ? bias[0] : 0.0f;
  if (param->ATranspose) {
    const int64_t e4 = e / 4;
    for (int64_t c = t; c < e4; c += T) {
      float acc[4] = {b0, b0, b0, b0};
      for (int64_t i = 0; i < l; ++i) {
        const float* a = A + i * e + 4 * c;
        for (int lane = 0; lane < 4; ++lane)
          acc[lane] += B[i] * a[lane];
      }
      std::memcpy(C + 4 * c, acc, sizeof(acc));
    }
    // The leftover outputs belong to thread 0 alone.
    if (t == 0) {
      for (int64_t i = 4 * e4; i < e; ++i) {
        float sum = b0;
        for (int64_t j = 0; j < l; ++j)
          sum += A[j * e + i] * B[j];
        C[i] = sum;
      }
    }
    return;
  }
  const int64_t l4 = l / 4 * 4;
  for (int64_t c = t; c < e; c += T) {
    const float* a = A + c * l;
    float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int64_t i = 0; i < l4; i += 4) {
      for (int lane = 0; lane < 4; ++lane)
        s[lane] += a[i + lane] * B[i + lane];
    }
    float sum = s[0] + s[1] + s[2] + s[3];
    for (int64_t i = l4; i < l; ++i)
      sum += a[i] * B[i];
    C[c] = b0 + sum;
  }
}

void packSparseWeights(float* values,
                       int32_t* nnz,
                       int32_t* offsets,
                       int blockSize,
                       const float* weights,
                       size_t h,
                       size_t l,
                       int eP,
                       bool mode) {
  if (mode) {
    offsets[0] = 0;
    return;
  }
  const int64_t step = eP;
  const int64_t lineSpan = static_cast<int64_t>(l) * step;
  int64_t running = 0;
  auto packRows = [&](size_t row, size_t rows) {
    int32_t count = 0;
    for (size_t k = 0; k < l; ++k) {
      bool any = false;
      for (size_t r = 0; r < rows; ++r) {
        // A NaN compares unequal to 0 and is kept.
        if (weights[(row + r) * l + k] != 0.0f)
          any = true;
      }
      if (any) {
        for (size_t r = 0; r < rows; ++r)
          *values++ = weights[(row + r) * l + k];
        ++count;
        *offsets++ = static_cast<int32_t>(running);
        running = 0;
      }
      running += step;
    }
    running -= lineSpan;
    *nnz++ = count;
  };
  const size_t block = blockSize > 1 ? static_cast<size_t>(blockSize) : 1;
  size_t row = 0;
  for (; row + block <= h; row += block)
    packRows(row, block);
  for (; row < h; ++row)
    packRows(row, 1);
  *offsets = static_cast<int32_t>(running);
}

namespace {

// One pass over all channels for the `n` columns at A (line stride eP).
// blockRows 4 stores C4 vectors of whole blocks first; every remaining
// channel is done alone.
void sparsePass(float* C,
                const float* A,
                const float* values,
                size_t n,
                size_t h,
                size_t cStride,
                float lower,
                float upper,
                const float* bias,
                const int32_t* nnz,
                const int32_t* offsets,
                int blockRows) {
  const float* a = A + offsets[0];
  ++offsets;
  size_t c = 0;
  if (blockRows == 4) {
    for (; c + 4 <= h; c += 4) {
      float acc[kTile][4];
      for (size_t i = 0; i < n; ++i) {
        for (int lane = 0; lane < 4; ++lane)
          acc[i][lane] = bias ? bias[c + lane] : 0.0f;
      }
      const int32_t count = *nnz++;
      for (int32_t s = 0; s < count; ++s) {
        for (size_t i = 0; i < n; ++i) {
          for (int lane = 0; lane < 4; ++lane)
            acc[i][lane] += a[i] * values[lane];
        }
        values += 4;
        a += *offsets++;
      }
      float* out = C + (c / 4) * cStride;
      for (size_t i = 0; i < n; ++i) {
        for (int lane = 0; lane < 4; ++lane)
          out[4 * i + lane] = clampValue(acc[i][lane], lower, upper);
      }
    }
  }
  for (; c < h; ++c) {
    float acc[kTile];
    for (size_t i = 0; i < n; ++i)
      acc[i] = bias ? bias[c] : 0.0f;
    const int32_t count = *nnz++;
    for (int32_t s = 0; s < count; ++s) {
      const float w = *values++;
      for (size_t i = 0; i < n; ++i)
        acc[i] += a[i] * w;
      a += *offsets++;
    }
    float* out = C + (c / 4) * cStride + (c % 4);
    for (size_t i = 0; i < n; ++i)
      out[4 * i] = clampValue(acc[i], lower, upper);
  }
}

void sparseProduct(float* C,
                   const float* A,
                   const float* values,
                   size_t eSize,
                   const size_t* parameter,
                   const float* postParameters,
                   const float* bias,
                   const int32_t* nnz,
                   const int32_t* offsets,
                   int blockRows) {
  const size_t l = parameter[1];
  const size_t h = parameter[2];
  const size_t cStride = parameter[3] / sizeof(float);
  float lower, upper;
  postBounds(postParameters, &lower, &upper);
  size_t d = 0;
  // Whole tiles only while one fits: a column count that is not a multiple
  // of 16 leaves its last columns to the 8/4/2/1 passes below, so no
  // column at or past eSize is read or written.
  for (; d + kTile <= eSize; d += kTile) {
    sparsePass(C + 4 * d, A, values, kTile, h, cStride, lower, upper, bias, nnz,
               offsets, blockRows);
    A += kTile * l;
  }
  size_t shift = 0;
  for (size_t n : {8u, 4u, 2u, 1u}) {
    if (((eSize - d) & n) == 0)
      continue;
    sparsePass(C + 4 * (d + shift), A + shift, values, n, h, cStride, lower,
               upper, bias, nnz, offsets, blockRows);
    shift += n;
  }
}

}  // namespace

void sparseMatMulBlock1(float* C,
                        const float* A,
                        const float* values,
                        size_t eSize,
                        const size_t* parameter,
                        const float* postParameters,
                        const float* bias,
                        const int32_t* nnz,
                        const int32_t* offsets) {
  sparseProduct(C, A, values, eSize, parameter, postParameters, bias, nnz,
                offsets, 1);
}

void sparseMatMulBlock4(float* C,
                        const float* A,
                        const float* values,
                        size_t eSize,
                        const size_t* parameter,
                        const float* postParameters,
                        const float* bias,
                        const int32_t* nnz,
                        const int32_t* offsets) {
  sparseProduct(C, A, values, eSize, parameter, postParameters, bias, nnz,
                offsets, 4);
}

}  // namespace Ulmo
