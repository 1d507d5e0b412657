/*
 * Element-wise float kernels for data packed in blocks of four channels: a scaled bias with a
 * clamp, a scale with a bias, and a slope for negative values. Each has a plain, a 128-bit and a
 * 256-bit form with the same layout and arguments. Within a block the four channels of a pixel lie
 * side by side, and channel k of block z takes its parameter from index 4 * z + k. The flat-array
 * functions reuse the plain block kernels with one value repeated four times. The caller must
 * choose a form that the CPU supports.
 */
#include "ulmo/backend/cpu/compute/affine_kernels.h"

#include <algorithm>

#include <immintrin.h>

namespace Ulmo {

void addBiasAndClamp(float* dst,
                     const float* src,
                     const float* bias,
                     size_t planeCount,
                     size_t dstBlockStride,
                     size_t srcBlockStride,
                     size_t blockCount,
                     const float* postParameters) {
  const float factor = postParameters[1];
  const float low = postParameters[2];
  const float high = postParameters[3];
  for (size_t z = 0; z < blockCount; ++z) {
    // Scaled once per block, since all its pixels share the same four biases.
    float b[4];
    for (int k = 0; k < 4; ++k)
      b[k] = bias[4 * z + k] * factor;
    const float* s = src + z * srcBlockStride;
    float* d = dst + z * dstBlockStride;
    for (size_t p = 0; p < planeCount; ++p) {
      for (int k = 0; k < 4; ++k) {
        const float v = s[4 * p + k] + b[k];
        // (v < high ? v : high), then the lower bound: the operand order of
        // minps/maxps, so NaN resolves the same way in every variant.
        const float upper = v < high ? v : high;
        // The lower bound is applied last, so low wins if it is above high.
        d[4 * p + k] = upper > low ? upper : low;
      }
    }
  }
}

// Blocks follow each other without gaps here, planeCount * 4 floats apiece: with planeCount 3,
// block 1 starts at float 12 and uses scale[4] to scale[7]. Both scale and bias must hold 4 *
// blockCount floats.
void scaleAndBiasC4(float* dst,
                    const float* src,
                    const float* bias,
                    const float* scale,
                    size_t planeCount,
                    size_t blockCount) {
  for (size_t z = 0; z < blockCount; ++z) {
    const float* s = src + z * planeCount * 4;
    float* d = dst + z * planeCount * 4;
    for (size_t p = 0; p < planeCount; ++p) {
      for (int k = 0; k < 4; ++k)
        d[4 * p + k] = s[4 * p + k] * scale[4 * z + k] + bias[4 * z + k];
    }
  }
}

// Multiplies only values strictly below zero, so -0.0 and NaN pass through unchanged. With slope
// 0.25, -8 becomes -2 and 8 stays 8.
void preluC4(float* dst,
             const float* src,
             const float* slope,
             size_t planeCount,
             size_t blockCount) {
  for (size_t z = 0; z < blockCount; ++z) {
    const float* s = src + z * planeCount * 4;
    float* d = dst + z * planeCount * 4;
    for (size_t p = 0; p < planeCount; ++p) {
      for (int k = 0; k < 4; ++k) {
        const float x = s[4 * p + k];
        d[4 * p + k] = x < 0.0f ? x * slope[4 * z + k] : x;
      }
    }
  }
}

// Treats the flat array as a single block of count / 4 pixels and finishes the rest one by one. A
// count of 10 gives two pixels for elements 0 to 7, and the loop handles 8 and 9.
void scaleAndBias(float* dst,
                  const float* src,
                  size_t count,
                  float bias,
                  float scale) {
  const size_t blocks = count / 4;
  const float b[4] = {bias, bias, bias, bias};
  const float s[4] = {scale, scale, scale, scale};
  if (blocks > 0)
    scaleAndBiasC4(dst, src, b, s, blocks, 1);
  for (size_t i = blocks * 4; i < count; ++i)
    dst[i] = src[i] * scale + bias;
}

// Splits the array as scaleAndBias does. The tail repeats preluC4's comparison, so a value gets
// the same result wherever it falls in the array.
void leakyRelu(float* dst, const float* src, size_t count, float slope) {
  const size_t blocks = count / 4;
  const float s[4] = {slope, slope, slope, slope};
  if (blocks > 0)
    preluC4(dst, src, s, blocks, 1);
  for (size_t i = blocks * 4; i < count; ++i)
    dst[i] = src[i] < 0.0f ? src[i] * slope : src[i];
}

// 128-bit forms. minps/maxps return their second operand when either is
// NaN; the operand order below is the scalar form's comparison, so NaN
// resolves alike: the upper bound for the clamp, and NaN kept by the slope.
__attribute__((target("sse2"))) void addBiasAndClampSse(
    float* dst,
    const float* src,
    const float* bias,
    size_t planeCount,
    size_t dstBlockStride,
    size_t srcBlockStride,
    size_t blockCount,
    const float* postParameters) {
  const __m128 factor = _mm_set1_ps(postParameters[1]);
  const __m128 low = _mm_set1_ps(postParameters[2]);
  const __m128 high = _mm_set1_ps(postParameters[3]);
  for (size_t z = 0; z < blockCount; ++z) {
    // Reads four biases even if fewer channels are in use, so the array must be padded to 4 *
    // blockCount floats.
    const __m128 b = _mm_mul_ps(_mm_loadu_ps(bias + 4 * z), factor);
    const float* s = src + z * srcBlockStride;
    float* d = dst + z * dstBlockStride;
    for (size_t p = 0; p < planeCount; ++p) {
      const __m128 v = _mm_add_ps(_mm_loadu_ps(s + 4 * p), b);
      // Swapping the arguments of the min would let a NaN through to the max, which would then
      // return low instead of high.
      _mm_storeu_ps(d + 4 * p, _mm_max_ps(_mm_min_ps(v, high), low));
    }
  }
}

// SSE2 has no blend instruction, so both candidates are masked and joined with an OR.
__attribute__((target("sse2"))) void preluC4Sse(float* dst,
                                                const float* src,
                                                const float* slope,
                                                size_t planeCount,
                                                size_t blockCount) {
  const __m128 zero = _mm_setzero_ps();
  for (size_t z = 0; z < blockCount; ++z) {
    const __m128 k = _mm_loadu_ps(slope + 4 * z);
    const float* s = src + z * planeCount * 4;
    float* d = dst + z * planeCount * 4;
    for (size_t p = 0; p < planeCount; ++p) {
      const __m128 x = _mm_loadu_ps(s + 4 * p);
      // All ones in the lanes below zero: for x = {-2, 3, NaN, -0.0} only the first lane takes the
      // product, and the others keep x.
      const __m128 negative = _mm_cmplt_ps(x, zero);
      _mm_storeu_ps(d + 4 * p, _mm_or_ps(_mm_and_ps(negative, _mm_mul_ps(x, k)),
                                         _mm_andnot_ps(negative, x)));
    }
  }
}

// 256-bit forms: two pixels of a block at a time with the block's 4-float
// vector in both halves, the same operand order as the 128-bit forms; an
// odd last pixel goes through 128 bits.
__attribute__((target("avx2"))) void addBiasAndClampAvx2(
    float* dst,
    const float* src,
    const float* bias,
    size_t planeCount,
    size_t dstBlockStride,
    size_t srcBlockStride,
    size_t blockCount,
    const float* postParameters) {
  const __m256 factor = _mm256_set1_ps(postParameters[1]);
  const __m256 low = _mm256_set1_ps(postParameters[2]);
  const __m256 high = _mm256_set1_ps(postParameters[3]);
  for (size_t z = 0; z < blockCount; ++z) {
    const __m128 b4 = _mm_loadu_ps(bias + 4 * z);
    // The low half equals the 128-bit form's bias vector, so the odd pixel below can take it with
    // a cast.
    const __m256 b = _mm256_mul_ps(_mm256_set_m128(b4, b4), factor);
    const float* s = src + z * srcBlockStride;
    float* d = dst + z * dstBlockStride;
    size_t p = 0;
    // With planeCount 5 this handles pixels 0-1 and 2-3 and leaves pixel 4.
    for (; p + 2 <= planeCount; p += 2) {
      const __m256 v = _mm256_add_ps(_mm256_loadu_ps(s + 4 * p), b);
      _mm256_storeu_ps(d + 4 * p, _mm256_max_ps(_mm256_min_ps(v, high), low));
    }
    // A 256-bit store here would write four floats past the pixel, into the next block or beyond
    // the buffer.
    if (p < planeCount) {
      const __m128 v =
          _mm_add_ps(_mm_loadu_ps(s + 4 * p), _mm256_castps256_ps128(b));
      _mm_storeu_ps(d + 4 * p,
                    _mm_max_ps(_mm_min_ps(v, _mm256_castps256_ps128(high)),
                               _mm256_castps256_ps128(low)));
    }
  }
}

// Computes the product for every lane, then blendv takes it where the mask is set and x elsewhere.
__attribute__((target("avx2"))) void preluC4Avx2(float* dst,
                                                 const float* src,
                                                 const float* slope,
                                                 size_t planeCount,
                                                 size_t blockCount) {
  const __m256 zero = _mm256_setzero_ps();
  for (size_t z = 0; z < blockCount; ++z) {
    const __m128 k4 = _mm_loadu_ps(slope + 4 * z);
    const __m256 k = _mm256_set_m128(k4, k4);
    const float* s = src + z * planeCount * 4;
    float* d = dst + z * planeCount * 4;
    size_t p = 0;
    for (; p + 2 <= planeCount; p += 2) {
      const __m256 x = _mm256_loadu_ps(s + 4 * p);
      // An ordered comparison is false for NaN, which therefore stays as it is, like in the scalar
      // test.
      const __m256 negative = _mm256_cmp_ps(x, zero, _CMP_LT_OQ);
      _mm256_storeu_ps(d + 4 * p,
                       _mm256_blendv_ps(x, _mm256_mul_ps(x, k), negative));
    }
    if (p < planeCount) {
      const __m128 x = _mm_loadu_ps(s + 4 * p);
      const __m128 negative = _mm_cmplt_ps(x, _mm_setzero_ps());
      // The 128-bit blendv needs SSE4.1, which the avx2 target includes.
      _mm_storeu_ps(d + 4 * p, _mm_blendv_ps(x, _mm_mul_ps(x, k4), negative));
    }
  }
}

// One pixel per step, with the block's scale and bias loaded once. The loads and stores are
// unaligned forms, so the buffers need no 16-byte alignment.
__attribute__((target("sse2"))) void scaleAndBiasC4Sse(float* dst,
                                                       const float* src,
                                                       const float* bias,
                                                       const float* scale,
                                                       size_t planeCount,
                                                       size_t blockCount) {
  for (size_t z = 0; z < blockCount; ++z) {
    const __m128 k = _mm_loadu_ps(scale + 4 * z);
    const __m128 b = _mm_loadu_ps(bias + 4 * z);
    const float* s = src + z * planeCount * 4;
    float* d = dst + z * planeCount * 4;
    for (size_t p = 0; p < planeCount; ++p) {
      _mm_storeu_ps(d + 4 * p,
                    _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(s + 4 * p), k), b));
    }
  }
}

// Handles pixel pairs with the block's four scales and biases copied into both halves, so each
// pixel of a pair meets the same channel parameters.
__attribute__((target("avx2"))) void scaleAndBiasC4Avx2(float* dst,
                                                        const float* src,
                                                        const float* bias,
                                                        const float* scale,
                                                        size_t planeCount,
                                                        size_t blockCount) {
  for (size_t z = 0; z < blockCount; ++z) {
    const __m128 k4 = _mm_loadu_ps(scale + 4 * z);
    const __m128 b4 = _mm_loadu_ps(bias + 4 * z);
    const __m256 k = _mm256_set_m128(k4, k4);
    const __m256 b = _mm256_set_m128(b4, b4);
    const float* s = src + z * planeCount * 4;
    float* d = dst + z * planeCount * 4;
    size_t p = 0;
    for (; p + 2 <= planeCount; p += 2) {
      _mm256_storeu_ps(
          d + 4 * p,
          _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(s + 4 * p), k), b));
    }
    // At most one pixel is left; it uses the original 128-bit vectors to stay inside the block.
    if (p < planeCount) {
      _mm_storeu_ps(d + 4 * p,
                    _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(s + 4 * p), k4), b4));
    }
  }
}

}  // namespace Ulmo
