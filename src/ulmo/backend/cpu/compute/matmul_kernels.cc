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

// Eight columns per pass, along the vector: per channel one register holds
// columns 0-3 and one columns 4-7, the 8 sums in registers over the whole
// inner index, each product rounded before it is added in inner-index
// order (the scalar bits). A pass of fewer columns reads them through a
// small copy, so nothing past the tile's columns is read.
template <bool kPartial>
__attribute__((target("sse2"))) inline void packedPassSse(float* c,
                                                          const float* A,
                                                          const float* b,
                                                          size_t l,
                                                          size_t aStride,
                                                          size_t n,
                                                          const float* bias,
                                                          __m128 lower,
                                                          __m128 upper) {
  __m128 x0, x1, x2, x3, y0, y1, y2, y3;
  if (bias) {
    x0 = y0 = _mm_set1_ps(bias[0]);
    x1 = y1 = _mm_set1_ps(bias[1]);
    x2 = y2 = _mm_set1_ps(bias[2]);
    x3 = y3 = _mm_set1_ps(bias[3]);
  } else {
    x0 = x1 = x2 = x3 = y0 = y1 = y2 = y3 = _mm_setzero_ps();
  }
  const float* a = A;
  for (size_t k = 0; k < l; ++k, a += aStride, b += 4) {
    __m128 lo, hi;
    if constexpr (kPartial) {
      float part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      std::memcpy(part, a, n * sizeof(float));
      lo = _mm_loadu_ps(part);
      hi = _mm_loadu_ps(part + 4);
    } else {
      lo = _mm_loadu_ps(a);
      hi = _mm_loadu_ps(a + 4);
    }
    const __m128 bk = _mm_loadu_ps(b);
    const __m128 b0 = _mm_shuffle_ps(bk, bk, 0x00);
    const __m128 b1 = _mm_shuffle_ps(bk, bk, 0x55);
    const __m128 b2 = _mm_shuffle_ps(bk, bk, 0xAA);
    const __m128 b3 = _mm_shuffle_ps(bk, bk, 0xFF);
    x0 = _mm_add_ps(x0, _mm_mul_ps(lo, b0));
    y0 = _mm_add_ps(y0, _mm_mul_ps(hi, b0));
    x1 = _mm_add_ps(x1, _mm_mul_ps(lo, b1));
    y1 = _mm_add_ps(y1, _mm_mul_ps(hi, b1));
    x2 = _mm_add_ps(x2, _mm_mul_ps(lo, b2));
    y2 = _mm_add_ps(y2, _mm_mul_ps(hi, b2));
    x3 = _mm_add_ps(x3, _mm_mul_ps(lo, b3));
    y3 = _mm_add_ps(y3, _mm_mul_ps(hi, b3));
  }
  x0 = _mm_max_ps(_mm_min_ps(x0, upper), lower);
  x1 = _mm_max_ps(_mm_min_ps(x1, upper), lower);
  x2 = _mm_max_ps(_mm_min_ps(x2, upper), lower);
  x3 = _mm_max_ps(_mm_min_ps(x3, upper), lower);
  y0 = _mm_max_ps(_mm_min_ps(y0, upper), lower);
  y1 = _mm_max_ps(_mm_min_ps(y1, upper), lower);
  y2 = _mm_max_ps(_mm_min_ps(y2, upper), lower);
  y3 = _mm_max_ps(_mm_min_ps(y3, upper), lower);
  // Channel-major registers to 4-lane columns.
  _MM_TRANSPOSE4_PS(x0, x1, x2, x3);
  _MM_TRANSPOSE4_PS(y0, y1, y2, y3);
  if constexpr (kPartial) {
    alignas(16) float tmp[32];
    _mm_store_ps(tmp, x0);
    _mm_store_ps(tmp + 4, x1);
    _mm_store_ps(tmp + 8, x2);
    _mm_store_ps(tmp + 12, x3);
    _mm_store_ps(tmp + 16, y0);
    _mm_store_ps(tmp + 20, y1);
    _mm_store_ps(tmp + 24, y2);
    _mm_store_ps(tmp + 28, y3);
    std::memcpy(c, tmp, n * 4 * sizeof(float));
  } else {
    _mm_storeu_ps(c, x0);
    _mm_storeu_ps(c + 4, x1);
    _mm_storeu_ps(c + 8, x2);
    _mm_storeu_ps(c + 12, x3);
    _mm_storeu_ps(c + 16, y0);
    _mm_storeu_ps(c + 20, y1);
    _mm_storeu_ps(c + 24, y2);
    _mm_storeu_ps(c + 28, y3);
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
    const float* blockBias = bias ? bias + 4 * j : nullptr;
    float* c = C + j * cStride;
    for (size_t i0 = 0; i0 < eSize; i0 += 8) {
      const size_t n = std::min<size_t>(8, eSize - i0);
      if (n == 8) {
        packedPassSse<false>(c + 4 * i0, A + i0, b, l, aStride, n, blockBias,
                             lower, upper);
      } else {
        packedPassSse<true>(c + 4 * i0, A + i0, b, l, aStride, n, blockBias,
                            lower, upper);
      }
    }
  }
}

// Columns along the vector: per output channel one register holds columns
// 0-7 and one columns 8-15, so each inner step loads A's 16 values once and
// broadcasts B's 4 channels; the 8 sums stay in registers over the whole
// inner index. Each sum still starts at the bias and adds the products in
// inner-index order, each product rounded before it is added: the scalar
// form's bits. A remainder tile reads its columns through masked loads
// (lanes past eSize read 0 and are never stored).
enum class TileColumns { kAll, kMasked, kMaskedLowHalf };

// Inner-index lines per slice of a whole tile: 16 KB of A.
constexpr size_t kSliceLines = 256;
// Shortest inner index the fused tile takes six channels at a time for.
constexpr size_t kSixChannelLines = 96;

// Writes a block's sums: unclamped in register order when a later slice
// resumes them, else clamped and turned into 4-lane columns.
__attribute__((target("avx2"), always_inline)) inline void storeBlockAvx2(
    float* c,
    __m256 x0,
    __m256 x1,
    __m256 x2,
    __m256 x3,
    __m256 y0,
    __m256 y1,
    __m256 y2,
    __m256 y3,
    size_t eSize,
    __m256 lower,
    __m256 upper,
    bool finish) {
  if (!finish) {
    // Unclamped sums in register order, for the next slice to resume.
    _mm256_storeu_ps(c, x0);
    _mm256_storeu_ps(c + 8, y0);
    _mm256_storeu_ps(c + 16, x1);
    _mm256_storeu_ps(c + 24, y1);
    _mm256_storeu_ps(c + 32, x2);
    _mm256_storeu_ps(c + 40, y2);
    _mm256_storeu_ps(c + 48, x3);
    _mm256_storeu_ps(c + 56, y3);
    return;
  }
  // Clamp, then turn channel-major registers into 4-lane columns.
  __m256 r[2][4] = {{x0, x1, x2, x3}, {y0, y1, y2, y3}};
  for (int half = 0; half < 2; ++half) {
    const size_t first = 8 * half;
    if (first >= eSize)
      break;
    __m256 q[4];
    for (int lane = 0; lane < 4; ++lane)
      q[lane] = _mm256_max_ps(_mm256_min_ps(r[half][lane], upper), lower);
    const __m256 t0 = _mm256_unpacklo_ps(q[0], q[1]);
    const __m256 t1 = _mm256_unpackhi_ps(q[0], q[1]);
    const __m256 t2 = _mm256_unpacklo_ps(q[2], q[3]);
    const __m256 t3 = _mm256_unpackhi_ps(q[2], q[3]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);  // columns 0 | 4
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xEE);  // 1 | 5
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44);  // 2 | 6
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, 0xEE);  // 3 | 7
    const __m256 v[4] = {_mm256_permute2f128_ps(u0, u1, 0x20),
                         _mm256_permute2f128_ps(u2, u3, 0x20),
                         _mm256_permute2f128_ps(u0, u1, 0x31),
                         _mm256_permute2f128_ps(u2, u3, 0x31)};
    float* out = c + 4 * first;
    const size_t n = std::min<size_t>(8, eSize - first);
    if (n == 8) {
      for (int i = 0; i < 4; ++i)
        _mm256_storeu_ps(out + 8 * i, v[i]);
    } else {
      alignas(32) float tmp[32];
      for (int i = 0; i < 4; ++i)
        _mm256_store_ps(tmp + 8 * i, v[i]);
      std::memcpy(out, tmp, n * 4 * sizeof(float));
    }
  }
}

template <TileColumns kColumns>
__attribute__((target("avx2"))) inline void packedBlockAvx2(
    float* c,
    const float* A,
    const float* b,
    size_t l,
    size_t aStride,
    size_t eSize,
    __m256i mask0,
    __m256i mask1,
    const float* bias,
    __m256 lower,
    __m256 upper,
    bool resume = false,
    bool finish = true) {
  __m256 x0, x1, x2, x3, y0, y1, y2, y3;
  if (resume) {
    x0 = _mm256_loadu_ps(c);
    y0 = _mm256_loadu_ps(c + 8);
    x1 = _mm256_loadu_ps(c + 16);
    y1 = _mm256_loadu_ps(c + 24);
    x2 = _mm256_loadu_ps(c + 32);
    y2 = _mm256_loadu_ps(c + 40);
    x3 = _mm256_loadu_ps(c + 48);
    y3 = _mm256_loadu_ps(c + 56);
  } else if (bias) {
    x0 = y0 = _mm256_set1_ps(bias[0]);
    x1 = y1 = _mm256_set1_ps(bias[1]);
    x2 = y2 = _mm256_set1_ps(bias[2]);
    x3 = y3 = _mm256_set1_ps(bias[3]);
  } else {
    x0 = x1 = x2 = x3 = y0 = y1 = y2 = y3 = _mm256_setzero_ps();
  }
  const float* a = A;
  for (size_t k = 0; k < l; ++k, a += aStride, b += 4) {
    __m256 lo, hi;
    if constexpr (kColumns == TileColumns::kAll) {
      lo = _mm256_loadu_ps(a);
      hi = _mm256_loadu_ps(a + 8);
    } else if constexpr (kColumns == TileColumns::kMasked) {
      lo = _mm256_maskload_ps(a, mask0);
      hi = _mm256_maskload_ps(a + 8, mask1);
    } else {
      lo = _mm256_maskload_ps(a, mask0);
      hi = _mm256_setzero_ps();
    }
    const __m256 b0 = _mm256_broadcast_ss(b);
    const __m256 b1 = _mm256_broadcast_ss(b + 1);
    const __m256 b2 = _mm256_broadcast_ss(b + 2);
    const __m256 b3 = _mm256_broadcast_ss(b + 3);
    x0 = _mm256_add_ps(x0, _mm256_mul_ps(lo, b0));
    y0 = _mm256_add_ps(y0, _mm256_mul_ps(hi, b0));
    x1 = _mm256_add_ps(x1, _mm256_mul_ps(lo, b1));
    y1 = _mm256_add_ps(y1, _mm256_mul_ps(hi, b1));
    x2 = _mm256_add_ps(x2, _mm256_mul_ps(lo, b2));
    y2 = _mm256_add_ps(y2, _mm256_mul_ps(hi, b2));
    x3 = _mm256_add_ps(x3, _mm256_mul_ps(lo, b3));
    y3 = _mm256_add_ps(y3, _mm256_mul_ps(hi, b3));
  }
  storeBlockAvx2(c, x0, x1, x2, x3, y0, y1, y2, y3, eSize, lower, upper,
                 finish);
}

// The same tile with fused multiply-adds: one rounding per step instead of
// two, so the bits differ from the scalar form's (each output stays within
// gamma_l * sum |a||b| of the exact product) and the chains are half as
// long. Still one sum per output over the inner index in order, so the bits
// do not depend on slices, panels or threads. Its own function because the
// fused instructions need their own target.
template <TileColumns kColumns>
__attribute__((target("avx2,fma"))) inline void packedBlockFma(
    float* c,
    const float* A,
    const float* b,
    size_t l,
    size_t aStride,
    size_t eSize,
    __m256i mask0,
    __m256i mask1,
    const float* bias,
    __m256 lower,
    __m256 upper,
    bool resume,
    bool finish) {
  __m256 x0, x1, x2, x3, y0, y1, y2, y3;
  if (resume) {
    x0 = _mm256_loadu_ps(c);
    y0 = _mm256_loadu_ps(c + 8);
    x1 = _mm256_loadu_ps(c + 16);
    y1 = _mm256_loadu_ps(c + 24);
    x2 = _mm256_loadu_ps(c + 32);
    y2 = _mm256_loadu_ps(c + 40);
    x3 = _mm256_loadu_ps(c + 48);
    y3 = _mm256_loadu_ps(c + 56);
  } else if (bias) {
    x0 = y0 = _mm256_set1_ps(bias[0]);
    x1 = y1 = _mm256_set1_ps(bias[1]);
    x2 = y2 = _mm256_set1_ps(bias[2]);
    x3 = y3 = _mm256_set1_ps(bias[3]);
  } else {
    x0 = x1 = x2 = x3 = y0 = y1 = y2 = y3 = _mm256_setzero_ps();
  }
  const float* a = A;
  for (size_t k = 0; k < l; ++k, a += aStride, b += 4) {
    __m256 lo, hi;
    if constexpr (kColumns == TileColumns::kAll) {
      lo = _mm256_loadu_ps(a);
      hi = _mm256_loadu_ps(a + 8);
    } else if constexpr (kColumns == TileColumns::kMasked) {
      lo = _mm256_maskload_ps(a, mask0);
      hi = _mm256_maskload_ps(a + 8, mask1);
    } else {
      lo = _mm256_maskload_ps(a, mask0);
      hi = _mm256_setzero_ps();
    }
    const __m256 b0 = _mm256_broadcast_ss(b);
    const __m256 b1 = _mm256_broadcast_ss(b + 1);
    const __m256 b2 = _mm256_broadcast_ss(b + 2);
    const __m256 b3 = _mm256_broadcast_ss(b + 3);
    x0 = _mm256_fmadd_ps(lo, b0, x0);
    y0 = _mm256_fmadd_ps(hi, b0, y0);
    x1 = _mm256_fmadd_ps(lo, b1, x1);
    y1 = _mm256_fmadd_ps(hi, b1, y1);
    x2 = _mm256_fmadd_ps(lo, b2, x2);
    y2 = _mm256_fmadd_ps(hi, b2, y2);
    x3 = _mm256_fmadd_ps(lo, b3, x3);
    y3 = _mm256_fmadd_ps(hi, b3, y3);
  }
  storeBlockAvx2(c, x0, x1, x2, x3, y0, y1, y2, y3, eSize, lower, upper,
                 finish);
}

// Two channels of a block, kept in lanes `lane` and `lane` + 1 of each
// column, whether the sums are final (clamped) or wait for a later slice
// (unclamped): the other pass over the block owns the other two lanes, so
// neither overwrites what the other still needs.
__attribute__((target("avx2"), always_inline)) inline void storePairAvx2(
    float* c,
    __m256 x0,
    __m256 x1,
    __m256 y0,
    __m256 y1,
    size_t eSize,
    __m256 lower,
    __m256 upper,
    bool finish) {
  const __m256 r[2][2] = {{x0, x1}, {y0, y1}};
  for (int half = 0; half < 2; ++half) {
    const size_t first = 8 * half;
    if (first >= eSize)
      break;
    __m256 q0 = r[half][0], q1 = r[half][1];
    if (finish) {
      q0 = _mm256_max_ps(_mm256_min_ps(q0, upper), lower);
      q1 = _mm256_max_ps(_mm256_min_ps(q1, upper), lower);
    }
    // Pairs of columns 0 1 | 4 5 and 2 3 | 6 7.
    const __m256 t0 = _mm256_unpacklo_ps(q0, q1);
    const __m256 t1 = _mm256_unpackhi_ps(q0, q1);
    float* out = c + 4 * first;
    const size_t n = std::min<size_t>(8, eSize - first);
    if (n == 8) {
      const __m128 p0 = _mm256_castps256_ps128(t0);
      const __m128 p1 = _mm256_castps256_ps128(t1);
      const __m128 p2 = _mm256_extractf128_ps(t0, 1);
      const __m128 p3 = _mm256_extractf128_ps(t1, 1);
      _mm_storel_pi(reinterpret_cast<__m64*>(out), p0);
      _mm_storeh_pi(reinterpret_cast<__m64*>(out + 4), p0);
      _mm_storel_pi(reinterpret_cast<__m64*>(out + 8), p1);
      _mm_storeh_pi(reinterpret_cast<__m64*>(out + 12), p1);
      _mm_storel_pi(reinterpret_cast<__m64*>(out + 16), p2);
      _mm_storeh_pi(reinterpret_cast<__m64*>(out + 20), p2);
      _mm_storel_pi(reinterpret_cast<__m64*>(out + 24), p3);
      _mm_storeh_pi(reinterpret_cast<__m64*>(out + 28), p3);
    } else {
      alignas(32) float a0[8], a1[8];
      _mm256_store_ps(a0, q0);
      _mm256_store_ps(a1, q1);
      for (size_t i = 0; i < n; ++i) {
        out[4 * i] = a0[i];
        out[4 * i + 1] = a1[i];
      }
    }
  }
}

// Reads back what storePairAvx2 left unclamped (whole tiles only).
__attribute__((target("avx2"), always_inline)) inline void
loadPairAvx2(const float* c, __m256* x0, __m256* x1, __m256* y0, __m256* y1) {
  __m256* r[2][2] = {{x0, x1}, {y0, y1}};
  for (int half = 0; half < 2; ++half) {
    const float* in = c + 32 * half;
    __m128 p[4];
    for (int i = 0; i < 4; ++i) {
      p[i] = _mm_loadl_pi(_mm_setzero_ps(),
                          reinterpret_cast<const __m64*>(in + 8 * i));
      p[i] = _mm_loadh_pi(p[i], reinterpret_cast<const __m64*>(in + 8 * i + 4));
    }
    const __m256 t0 = _mm256_set_m128(p[2], p[0]);
    const __m256 t1 = _mm256_set_m128(p[3], p[1]);
    *r[half][0] = _mm256_shuffle_ps(t0, t1, 0x88);
    *r[half][1] = _mm256_shuffle_ps(t0, t1, 0xDD);
  }
}

// Six channels at once, a whole block and two lanes of the next (or two
// lanes of a block and the whole next one): 12 sums in registers instead of
// 8, so the fused steps of two units never wait on each other's results.
// Three blocks are two such passes. Each output is still its bias plus one
// fused step per inner index in order: the bits of the one-block tile.
template <TileColumns kColumns>
__attribute__((target("avx2,fma"))) inline void packedSixFma(
    float* cBlock,
    float* cPair,
    const float* bBlock,
    const float* bPair,
    const float* A,
    size_t l,
    size_t aStride,
    size_t eSize,
    __m256i mask0,
    __m256i mask1,
    const float* biasBlock,
    const float* biasPair,
    __m256 lower,
    __m256 upper,
    bool resume,
    bool finish) {
  __m256 x0, x1, x2, x3, y0, y1, y2, y3, x4, x5, y4, y5;
  if (resume) {
    x0 = _mm256_loadu_ps(cBlock);
    y0 = _mm256_loadu_ps(cBlock + 8);
    x1 = _mm256_loadu_ps(cBlock + 16);
    y1 = _mm256_loadu_ps(cBlock + 24);
    x2 = _mm256_loadu_ps(cBlock + 32);
    y2 = _mm256_loadu_ps(cBlock + 40);
    x3 = _mm256_loadu_ps(cBlock + 48);
    y3 = _mm256_loadu_ps(cBlock + 56);
    loadPairAvx2(cPair, &x4, &x5, &y4, &y5);
  } else if (biasBlock) {
    x0 = y0 = _mm256_set1_ps(biasBlock[0]);
    x1 = y1 = _mm256_set1_ps(biasBlock[1]);
    x2 = y2 = _mm256_set1_ps(biasBlock[2]);
    x3 = y3 = _mm256_set1_ps(biasBlock[3]);
    x4 = y4 = _mm256_set1_ps(biasPair[0]);
    x5 = y5 = _mm256_set1_ps(biasPair[1]);
  } else {
    x0 = x1 = x2 = x3 = y0 = y1 = y2 = y3 = _mm256_setzero_ps();
    x4 = x5 = y4 = y5 = _mm256_setzero_ps();
  }
  const float* a = A;
  const float* b = bBlock;
  const float* p = bPair;
  for (size_t k = 0; k < l; ++k, a += aStride, b += 4, p += 4) {
    __m256 lo, hi;
    if constexpr (kColumns == TileColumns::kAll) {
      lo = _mm256_loadu_ps(a);
      hi = _mm256_loadu_ps(a + 8);
    } else if constexpr (kColumns == TileColumns::kMasked) {
      lo = _mm256_maskload_ps(a, mask0);
      hi = _mm256_maskload_ps(a + 8, mask1);
    } else {
      lo = _mm256_maskload_ps(a, mask0);
      hi = _mm256_setzero_ps();
    }
    const __m256 p0 = _mm256_broadcast_ss(p);
    const __m256 p1 = _mm256_broadcast_ss(p + 1);
    x4 = _mm256_fmadd_ps(lo, p0, x4);
    y4 = _mm256_fmadd_ps(hi, p0, y4);
    x5 = _mm256_fmadd_ps(lo, p1, x5);
    y5 = _mm256_fmadd_ps(hi, p1, y5);
    const __m256 b0 = _mm256_broadcast_ss(b);
    const __m256 b1 = _mm256_broadcast_ss(b + 1);
    x0 = _mm256_fmadd_ps(lo, b0, x0);
    y0 = _mm256_fmadd_ps(hi, b0, y0);
    x1 = _mm256_fmadd_ps(lo, b1, x1);
    y1 = _mm256_fmadd_ps(hi, b1, y1);
    const __m256 b2 = _mm256_broadcast_ss(b + 2);
    const __m256 b3 = _mm256_broadcast_ss(b + 3);
    x2 = _mm256_fmadd_ps(lo, b2, x2);
    y2 = _mm256_fmadd_ps(hi, b2, y2);
    x3 = _mm256_fmadd_ps(lo, b3, x3);
    y3 = _mm256_fmadd_ps(hi, b3, y3);
  }
  storeBlockAvx2(cBlock, x0, x1, x2, x3, y0, y1, y2, y3, eSize, lower, upper,
                 finish);
  storePairAvx2(cPair, x4, x5, y4, y5, eSize, lower, upper, finish);
}

// Every block of 4 channels over the same A lines, one function per target
// so the tile loop inlines into it.
struct BlockRun {
  float* C;
  const float* A;
  const float* B;
  size_t cStride, bStride, blocks, l, aStride, eSize;
  const float* bias;
  bool resume, finish;
  // Six-channel passes (fused form only); one choice for every slice of a
  // call, since the two forms leave unfinished sums in different places.
  bool six;
};

template <TileColumns kColumns>
__attribute__((target("avx2"))) void packedBlocksAvx2(const BlockRun& r,
                                                      __m256i mask0,
                                                      __m256i mask1,
                                                      __m256 lower,
                                                      __m256 upper) {
  for (size_t j = 0; j < r.blocks; ++j) {
    packedBlockAvx2<kColumns>(r.C + j * r.cStride, r.A, r.B + j * r.bStride,
                              r.l, r.aStride, r.eSize, mask0, mask1,
                              r.bias ? r.bias + 4 * j : nullptr, lower, upper,
                              r.resume, r.finish);
  }
}

template <TileColumns kColumns>
__attribute__((target("avx2,fma"))) void packedBlocksFma(const BlockRun& r,
                                                         __m256i mask0,
                                                         __m256i mask1,
                                                         __m256 lower,
                                                         __m256 upper) {
  size_t j = 0;
  // Blocks j, j + 1 and j + 2 in two passes of six channels: block j with
  // lanes 0-1 of block j + 1, then lanes 2-3 of block j + 1 with block j + 2.
  for (; r.six && j + 3 <= r.blocks; j += 3) {
    float* c = r.C + j * r.cStride;
    const float* b = r.B + j * r.bStride;
    const float* bias = r.bias ? r.bias + 4 * j : nullptr;
    packedSixFma<kColumns>(c, c + r.cStride, b, b + r.bStride, r.A, r.l,
                           r.aStride, r.eSize, mask0, mask1, bias,
                           bias ? bias + 4 : nullptr, lower, upper, r.resume,
                           r.finish);
    packedSixFma<kColumns>(c + 2 * r.cStride, c + r.cStride + 2,
                           b + 2 * r.bStride, b + r.bStride + 2, r.A, r.l,
                           r.aStride, r.eSize, mask0, mask1,
                           bias ? bias + 8 : nullptr, bias ? bias + 6 : nullptr,
                           lower, upper, r.resume, r.finish);
  }
  for (; j < r.blocks; ++j) {
    packedBlockFma<kColumns>(r.C + j * r.cStride, r.A, r.B + j * r.bStride, r.l,
                             r.aStride, r.eSize, mask0, mask1,
                             r.bias ? r.bias + 4 * j : nullptr, lower, upper,
                             r.resume, r.finish);
  }
}

template <TileColumns kColumns, bool kFma>
__attribute__((target("avx2"))) inline void packedBlocks(const BlockRun& r,
                                                         __m256i mask0,
                                                         __m256i mask1,
                                                         __m256 lower,
                                                         __m256 upper) {
  if constexpr (kFma)
    packedBlocksFma<kColumns>(r, mask0, mask1, lower, upper);
  else
    packedBlocksAvx2<kColumns>(r, mask0, mask1, lower, upper);
}

template <bool kFma>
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
  alignas(32) int32_t bits[kTile];
  for (size_t i = 0; i < kTile; ++i)
    bits[i] = i < eSize ? -1 : 0;
  const __m256i mask0 = _mm256_load_si256(reinterpret_cast<__m256i*>(bits));
  const __m256i mask1 = _mm256_load_si256(reinterpret_cast<__m256i*>(bits + 8));
  // Over short inner indexes the pair's extra stores cost more than the
  // longer chains give.
  const bool six = kFma && l >= kSixChannelLines;
  BlockRun run{C,       A,     B,    cStride, bStride, blocks, l,
               aStride, eSize, bias, false,   true,    six};
  if (eSize == kTile && l > kSliceLines + kSliceLines / 2 &&
      cStride >= 4 * kTile) {
    // Whole tiles over a long inner index go slice by slice, so the A lines
    // of a slice stay in the first-level cache while every block passes
    // over them. Between slices a block's sums wait, unclamped, in its own
    // C tile and come back exactly: each output still adds the same
    // products in the same order.
    for (size_t k0 = 0; k0 < l; k0 += kSliceLines) {
      run.A = A + k0 * aStride;
      run.B = B + 4 * k0;
      run.l = std::min(kSliceLines, l - k0);
      run.resume = k0 > 0;
      run.finish = k0 + run.l == l;
      packedBlocks<TileColumns::kAll, kFma>(run, mask0, mask1, lower, upper);
    }
    return;
  }
  if (eSize == kTile)
    packedBlocks<TileColumns::kAll, kFma>(run, mask0, mask1, lower, upper);
  else if (eSize > 8)
    packedBlocks<TileColumns::kMasked, kFma>(run, mask0, mask1, lower, upper);
  else
    packedBlocks<TileColumns::kMaskedLowHalf, kFma>(run, mask0, mask1, lower,
                                                    upper);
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

namespace {

// The n adjacent columns of one group of 4 lines (4 lanes per column in
// the source) into `rows` (1-4) lines of the tile: 4 x 4 transposes of four
// columns' lanes (SSE2 is part of every x86-64 CPU; moves only). A last
// group of 1-3 lines is stored whole in the source, so it is read the same
// way and only the wanted lines are written.
void packGroupSse(float* d,
                  const float* s,
                  int64_t eReal,
                  int32_t j,
                  int32_t n,
                  int32_t rows) {
  for (; j + 4 <= n; j += 4) {
    __m128 c0 = _mm_loadu_ps(s + 4 * j);
    __m128 c1 = _mm_loadu_ps(s + 4 * j + 4);
    __m128 c2 = _mm_loadu_ps(s + 4 * j + 8);
    __m128 c3 = _mm_loadu_ps(s + 4 * j + 12);
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
    _mm_storeu_ps(d + j, c0);
    if (rows > 1)
      _mm_storeu_ps(d + eReal + j, c1);
    if (rows > 2)
      _mm_storeu_ps(d + 2 * eReal + j, c2);
    if (rows > 3)
      _mm_storeu_ps(d + 3 * eReal + j, c3);
  }
  for (; j < n; ++j) {
    for (int32_t lane = 0; lane < rows; ++lane)
      d[lane * eReal + j] = s[4 * j + lane];
  }
}

// Columns c and c + 4 (4 lanes each, 16 floats apart) as one register.
__attribute__((target("avx2"), always_inline)) inline __m256 columnPair(
    const float* c) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(c)),
                              _mm_loadu_ps(c + 16), 1);
}

// Eight columns at a time: columns j..j+3 in the low halves and j+4..j+7
// in the high halves of four registers, so one pair of in-lane transposes
// gives whole 8-column lines. The rest as above.
__attribute__((target("avx2"))) void packGroupAvx2(float* d,
                                                   const float* s,
                                                   int64_t eReal,
                                                   int32_t j,
                                                   int32_t n,
                                                   int32_t rows) {
  for (; j + 8 <= n; j += 8) {
    const __m256 c0 = columnPair(s + 4 * j);
    const __m256 c1 = columnPair(s + 4 * j + 4);
    const __m256 c2 = columnPair(s + 4 * j + 8);
    const __m256 c3 = columnPair(s + 4 * j + 12);
    const __m256 t0 = _mm256_unpacklo_ps(c0, c1);
    const __m256 t1 = _mm256_unpacklo_ps(c2, c3);
    const __m256 t2 = _mm256_unpackhi_ps(c0, c1);
    const __m256 t3 = _mm256_unpackhi_ps(c2, c3);
    _mm256_storeu_ps(d + j, _mm256_shuffle_ps(t0, t1, 0x44));
    if (rows > 1)
      _mm256_storeu_ps(d + eReal + j, _mm256_shuffle_ps(t0, t1, 0xEE));
    if (rows > 2)
      _mm256_storeu_ps(d + 2 * eReal + j, _mm256_shuffle_ps(t2, t3, 0x44));
    if (rows > 3)
      _mm256_storeu_ps(d + 3 * eReal + j, _mm256_shuffle_ps(t2, t3, 0xEE));
  }
  packGroupSse(d, s, eReal, j, n, rows);
}

template <
    void (*Group)(float*, const float*, int64_t, int32_t, int32_t, int32_t)>
void packMatMulABody(float* dest,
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
    if (columnStride == 1) {
      for (int32_t k = 0; k < m; k += 4) {
        Group(dest + (lo + k) * eReal + eo, src + 4 * (k / 4) * blockStride,
              eReal, 0, n, std::min(4, m - k));
      }
      continue;
    }
    for (int32_t k = 0; k < m; ++k) {
      float* d = dest + (lo + k) * eReal + eo;
      const float* s = src + 4 * (k / 4) * blockStride + (k % 4);
      for (int32_t j = 0; j < n; ++j)
        d[j] = s[4 * j * columnStride];
    }
  }
}

}  // namespace

void packMatMulA(float* dest,
                 const float* const* sources,
                 const int32_t* info,
                 const int32_t* el) {
  packMatMulABody<packGroupSse>(dest, sources, info, el);
}

void packMatMulAAvx2(float* dest,
                     const float* const* sources,
                     const int32_t* info,
                     const int32_t* el) {
  packMatMulABody<packGroupAvx2>(dest, sources, info, el);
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
      size_t k = 0;
      if (lanes == 4) {
        // Four source rows, four inner indexes at a time: 4 x 4 transposes.
        const float* r = source + 4 * b * l;
        for (; k + 4 <= l; k += 4) {
          __m128 c0 = _mm_loadu_ps(r + k);
          __m128 c1 = _mm_loadu_ps(r + l + k);
          __m128 c2 = _mm_loadu_ps(r + 2 * l + k);
          __m128 c3 = _mm_loadu_ps(r + 3 * l + k);
          _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
          float* d = dest + (b * l + k) * 4;
          _mm_storeu_ps(d, c0);
          _mm_storeu_ps(d + 4, c1);
          _mm_storeu_ps(d + 8, c2);
          _mm_storeu_ps(d + 12, c3);
        }
      }
      for (; k < l; ++k) {
        float* d = dest + (b * l + k) * 4;
        for (size_t lane = 0; lane < lanes; ++lane)
          d[lane] = source[(4 * b + lane) * l + k];
      }
    }
    return;
  }
  for (size_t b = 0; b < blocks; ++b) {
    const size_t lanes = std::min<size_t>(4, h - 4 * b);
    if (lanes == 4) {
      for (size_t k = 0; k < l; ++k) {
        _mm_storeu_ps(dest + (b * l + k) * 4,
                      _mm_loadu_ps(source + k * h + 4 * b));
      }
      continue;
    }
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

PackedMatMulKernels packedMatMulKernelsFor(SimdLevel level, bool fused) {
  const int runs =
      std::min(static_cast<int>(level), static_cast<int>(cpuSimdLevel()));
  if (runs >= static_cast<int>(SimdLevel::kAvx2)) {
    if (fused && cpuHasFma()) {
      return {packedFull<packedBodyAvx2<true>>,
              packedRemain<packedBodyAvx2<true>>, "avx2_fma"};
    }
    return {packedFull<packedBodyAvx2<false>>,
            packedRemain<packedBodyAvx2<false>>, "avx2"};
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
