/*
 * Computes depthwise convolution and deconvolution on pixels of four floats, directly or, for
 * kernels three taps wide, by a Winograd scheme that works along the row. In that scheme the
 * weights are transformed once, source rows are turned into units of 16 floats, and the multiply
 * step sums the rows and yields two output pixels per unit. Plain, 128-bit and 256-bit forms
 * follow the same order of arithmetic, and wide forms pass leftover pixels or edge units to
 * narrower code. No state is kept between calls, so the transforms must run before the multiply
 * step that reads their results.
 */
#include "ulmo/backend/cpu/compute/depthwise_kernels.h"

#include <cstdint>
#include <cstring>

#include <immintrin.h>

namespace Ulmo {

// ---- Plain forms ----------------------------------------------------------

void depthwiseConvUnitC4(float* dst,
                         const float* src,
                         const float* weight,
                         size_t tapsX,
                         size_t tapsY,
                         size_t weightRowStep,
                         size_t dilateXStep,
                         size_t dilateYStep) {
  // Steps count floats, not pixels: a dilation of two pixels along the row is dilateXStep = 8, so
  // tap 1 reads s[8] to s[11] with weights w[4] to w[7]. Lanes never mix. dst is overwritten once
  // all taps are summed, and a kernel without taps gives zeros.
  float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (size_t ky = 0; ky < tapsY; ++ky) {
    const float* s = src + ky * dilateYStep;
    const float* w = weight + ky * weightRowStep;
    for (size_t kx = 0; kx < tapsX; ++kx) {
      for (int k = 0; k < 4; ++k)
        sum[k] = sum[k] + s[kx * dilateXStep + k] * w[4 * kx + k];
    }
  }
  std::memcpy(dst, sum, sizeof(sum));
}

void depthwiseConvLineC4(float* dst,
                         const float* src,
                         const float* weight,
                         size_t width,
                         size_t srcPixelStep,
                         size_t kernelX,
                         size_t kernelY,
                         size_t dilateXStep,
                         size_t dilateYStep,
                         size_t height,
                         size_t srcRowStep,
                         size_t dstRowStep) {
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < width; ++x) {
      // The weights are taken as dense, so a weight row is 4 * kernelX floats, and output pixels
      // lie side by side. Only the source has a free pixel step; with srcPixelStep = 8 it moves
      // two pixels per output pixel.
      depthwiseConvUnitC4(
          dst + y * dstRowStep + 4 * x, src + y * srcRowStep + x * srcPixelStep,
          weight, kernelX, kernelY, 4 * kernelX, dilateXStep, dilateYStep);
    }
  }
}

void depthwiseDeconvUnitC4(const float* src,
                           float* dst,
                           const float* weight,
                           size_t kernelX,
                           size_t kernelY,
                           size_t weightRowStep,
                           size_t dilateXStep,
                           size_t dilateYStep) {
  float v[4];
  // The reverse of the convolution: one source pixel is spread over the kernel's whole footprint.
  // Results are added to what dst already holds, so the caller must set dst to zeros or a starting
  // value first.
  std::memcpy(v, src, sizeof(v));
  for (size_t ky = 0; ky < kernelY; ++ky) {
    float* d = dst + ky * dilateYStep;
    const float* w = weight + ky * weightRowStep;
    for (size_t kx = 0; kx < kernelX; ++kx) {
      for (int k = 0; k < 4; ++k)
        d[kx * dilateXStep + k] =
            d[kx * dilateXStep + k] + w[4 * kx + k] * v[k];
    }
  }
}

void depthwiseDeconvLineC4(const float* src,
                           float* dst,
                           const float* weight,
                           size_t width,
                           size_t dstPixelStep,
                           size_t kernelX,
                           size_t kernelY,
                           size_t dilateXStep,
                           size_t dilateYStep) {
  // Footprints of neighbouring pixels may overlap. With kernelX = 3 and both steps 4, pixel 0
  // updates floats 0 to 11 and pixel 1 floats 4 to 15, so a pixel's sums must be stored before the
  // next one loads them.
  for (size_t i = 0; i < width; ++i) {
    depthwiseDeconvUnitC4(src + 4 * i, dst + i * dstPixelStep, weight, kernelX,
                          kernelY, 4 * kernelX, dilateXStep, dilateYStep);
  }
}

namespace depthwise_kernels_detail {

// Pixel x of a row, zero outside it.
inline void LoadOrZero(float* v, const float* row, long x, long width) {
  // x is signed so that positions left of the row can be tested. The address is formed only after
  // the test passes, and pixels outside act as zero padding.
  if (x >= 0 && x < width)
    std::memcpy(v, row + 4 * x, 4 * sizeof(float));
  else
    std::memset(v, 0, 4 * sizeof(float));
}

// Turns four neighbouring pixels into the four factors of one unit. For a lane holding 1, 2, 3, 4
// they are 1 - 3 = -2, 2 + 3 = 5, 3 - 2 = 1 and 4 - 2 = 2, stored four floats apart. The weight
// and multiply transforms depend on exactly these signs and this order.
inline void TransformUnit(float* d,
                          const float* d0,
                          const float* d1,
                          const float* d2,
                          const float* d3) {
  for (int k = 0; k < 4; ++k) {
    d[k] = d0[k] - d2[k];
    d[4 + k] = d1[k] + d2[k];
    d[8 + k] = d2[k] - d1[k];
    d[12 + k] = d3[k] - d1[k];
  }
}

// A NaN fails the first comparison and becomes high, just as minps returns its second operand.
// Swapping operands, or using a library min or max with another NaN rule, would make plain and
// vector results differ.
inline float Clamp(float v, float low, float high) {
  // The operand order of minps/maxps, as addBiasAndClamp.
  const float upper = v < high ? v : high;
  return upper > low ? upper : low;
}

}  // namespace depthwise_kernels_detail

void depthwiseWinogradSourceTransform(const float* source,
                                      float* dest,
                                      size_t unitCount,
                                      size_t sourceWidth,
                                      size_t padX,
                                      size_t unitStart,
                                      size_t unitEnd) {
  // Signed arithmetic is needed because the first units may start left of the row; in size_t, 2 *
  // u - padX would wrap.
  const long width = static_cast<long>(sourceWidth);
  for (size_t u = 0; u < unitCount; ++u) {
    // Each unit advances two pixels but covers four, so neighbours share two. With padX = 1 and
    // width 8, unit 0 covers pixels -1 to 2, unit 1 covers 1 to 4 and unit 3 covers 5 to 8, so
    // units 0 and 3 need zeros while units 1 and 2 lie inside.
    const long x = 2 * static_cast<long>(u) - static_cast<long>(padX);
    float d[4][4];
    if (u >= unitStart && u < unitEnd) {
      // No bounds check is made here: the caller must choose unitStart and unitEnd so that x is at
      // least 0 and x + 3 is below the width for the units between them.
      std::memcpy(d, source + 4 * x, sizeof(d));
    } else {
      for (int i = 0; i < 4; ++i)
        depthwise_kernels_detail::LoadOrZero(d[i], source, x + i, width);
    }
    depthwise_kernels_detail::TransformUnit(dest + 16 * u, d[0], d[1], d[2],
                                            d[3]);
  }
}

void depthwiseWinogradMultiplyTransform(const float* const* rows,
                                        const float* weights,
                                        float* dest,
                                        size_t rowCount,
                                        size_t outputWidth,
                                        const float* bias,
                                        const float* postParameters) {
  // Only entries 2 and 3 are read, as the lower and upper limit. bias is read without a test, so
  // it must point to four floats even when no bias is wanted.
  const float low = postParameters[2], high = postParameters[3];
  const size_t full = outputWidth / 2;
  // An odd width needs one more unit for its last pixel: width 5 gives full = 2 and three units,
  // and the third writes only floats 16 to 19.
  const size_t units = full + outputWidth % 2;
  for (size_t u = 0; u < units; ++u) {
    float m[16] = {};
    // The vertical direction is an ordinary sum: row r of the source meets row r of the weights,
    // and the products are added before the step back to pixels. Rows are passed as pointers, so
    // they need not be adjacent in memory.
    for (size_t r = 0; r < rowCount; ++r) {
      const float* s = rows[r] + 16 * u;
      const float* w = weights + 16 * r;
      for (int i = 0; i < 16; ++i)
        m[i] = m[i] + s[i] * w[i];
    }
    for (int k = 0; k < 4; ++k) {
      // With products -2, 15, 1, 6 this gives -2 + 15 + 1 = 14, the direct result of weights 1, 2,
      // 3 on pixels 1, 2, 3. The second output is 15 - 1 + 6 = 20, from pixels 2, 3, 4. Four
      // multiplications thus replace six.
      const float out0 = m[k] + m[4 + k] + m[8 + k] + bias[k];
      dest[8 * u + k] = depthwise_kernels_detail::Clamp(out0, low, high);
      // On the last unit of an odd width the second pixel would lie beyond the output row.
      if (u < full) {
        const float out1 = m[4 + k] - m[8 + k] + m[12 + k] + bias[k];
        dest[8 * u + 4 + k] = depthwise_kernels_detail::Clamp(out1, low, high);
      }
    }
  }
}

void depthwiseWinogradMultiplyTransform3(const float* const* rows,
                                         const float* weights,
                                         float* dest,
                                         size_t outputWidth,
                                         const float* bias,
                                         const float* postParameters) {
  depthwiseWinogradMultiplyTransform(rows, weights, dest, 3, outputWidth, bias,
                                     postParameters);
}

void depthwiseWinogradWeightTransform(float* dest,
                                      const float* weights,
                                      int channels) {
  const int blocks = (channels + 3) / 4;
  // A block takes 48 floats: three kernel rows of 16. Clearing them first gives zero weights to
  // unused lanes; with 5 channels, lanes 1 to 3 of the second block stay zero.
  std::memset(dest, 0, sizeof(float) * blocks * 48);
  for (int c = 0; c < channels; ++c) {
    // Channel 5 starts at float 48 + 1, and its values are then four floats apart, so the four
    // channels of a block are interleaved the way the multiply step loads them. In the input, a
    // channel's nine weights are adjacent.
    float* d = dest + (c / 4) * 48 + c % 4;
    for (int r = 0; r < 3; ++r) {
      const float a = weights[9 * c + 3 * r];
      const float b = weights[9 * c + 3 * r + 1];
      const float cc = weights[9 * c + 3 * r + 2];
      d[16 * r] = a;
      // The halves cancel the doubling that arises when the outputs add or subtract the two middle
      // products. Weights 1, 2, 3 become 1, 3, 1, 3, which turn the factors -2, 5, 1, 2 into the
      // products -2, 15, 1, 6.
      d[16 * r + 4] = (a + b + cc) * 0.5f;
      d[16 * r + 8] = (a - b + cc) * 0.5f;
      d[16 * r + 12] = cc;
    }
  }
}

// ---- 128-bit forms ----------------------------------------------------------

__attribute__((target("sse2"))) void depthwiseConvUnitC4Sse(
    float* dst,
    const float* src,
    const float* weight,
    size_t tapsX,
    size_t tapsY,
    size_t weightRowStep,
    size_t dilateXStep,
    size_t dilateYStep) {
  __m128 sum = _mm_setzero_ps();
  for (size_t ky = 0; ky < tapsY; ++ky) {
    const float* s = src + ky * dilateYStep;
    const float* w = weight + ky * weightRowStep;
    for (size_t kx = 0; kx < tapsX; ++kx) {
      // Multiply and add stay separate, as in the plain form. A fused operation rounds once
      // instead of twice and could change the last bits.
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(s + kx * dilateXStep),
                                       _mm_loadu_ps(w + 4 * kx)));
    }
  }
  _mm_storeu_ps(dst, sum);
}

__attribute__((target("sse2"))) void depthwiseConvLineC4Sse(float* dst,
                                                            const float* src,
                                                            const float* weight,
                                                            size_t width,
                                                            size_t srcPixelStep,
                                                            size_t kernelX,
                                                            size_t kernelY,
                                                            size_t dilateXStep,
                                                            size_t dilateYStep,
                                                            size_t height,
                                                            size_t srcRowStep,
                                                            size_t dstRowStep) {
  for (size_t y = 0; y < height; ++y) {
    const float* srcY = src + y * srcRowStep;
    float* dstY = dst + y * dstRowStep;
    // x carries over from the group loop to the single-pixel loop: a width of 7 runs one group of
    // four and then three single pixels.
    size_t x = 0;
    // Four pixels in flight: independent sums hide the add latency.
    for (; x + 4 <= width; x += 4) {
      __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps();
      __m128 s2 = _mm_setzero_ps(), s3 = _mm_setzero_ps();
      const float* p = srcY + x * srcPixelStep;
      for (size_t ky = 0; ky < kernelY; ++ky) {
        const float* r = p + ky * dilateYStep;
        const float* w = weight + ky * 4 * kernelX;
        for (size_t kx = 0; kx < kernelX; ++kx) {
          // The same weight vector serves all four pixels, so it is loaded once per tap. Each
          // pixel still adds its taps in the plain order, row by row, which keeps its rounding the
          // same.
          const __m128 wv = _mm_loadu_ps(w + 4 * kx);
          const float* t = r + kx * dilateXStep;
          s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(t), wv));
          s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(t + srcPixelStep), wv));
          s2 = _mm_add_ps(s2,
                          _mm_mul_ps(_mm_loadu_ps(t + 2 * srcPixelStep), wv));
          s3 = _mm_add_ps(s3,
                          _mm_mul_ps(_mm_loadu_ps(t + 3 * srcPixelStep), wv));
        }
      }
      _mm_storeu_ps(dstY + 4 * x, s0);
      _mm_storeu_ps(dstY + 4 * x + 4, s1);
      _mm_storeu_ps(dstY + 4 * x + 8, s2);
      _mm_storeu_ps(dstY + 4 * x + 12, s3);
    }
    for (; x < width; ++x) {
      depthwiseConvUnitC4Sse(dstY + 4 * x, srcY + x * srcPixelStep, weight,
                             kernelX, kernelY, 4 * kernelX, dilateXStep,
                             dilateYStep);
    }
  }
}

__attribute__((target("sse2"))) void depthwiseDeconvUnitC4Sse(
    const float* src,
    float* dst,
    const float* weight,
    size_t kernelX,
    size_t kernelY,
    size_t weightRowStep,
    size_t dilateXStep,
    size_t dilateYStep) {
  const __m128 v = _mm_loadu_ps(src);
  for (size_t ky = 0; ky < kernelY; ++ky) {
    float* d = dst + ky * dilateYStep;
    const float* w = weight + ky * weightRowStep;
    for (size_t kx = 0; kx < kernelX; ++kx) {
      float* o = d + kx * dilateXStep;
      // The load, add and store must finish for one tap before the next, since steps smaller than
      // a pixel group would make taps touch the same floats.
      _mm_storeu_ps(o, _mm_add_ps(_mm_loadu_ps(o),
                                  _mm_mul_ps(_mm_loadu_ps(w + 4 * kx), v)));
    }
  }
}

__attribute__((target("sse2"))) void depthwiseDeconvLineC4Sse(
    const float* src,
    float* dst,
    const float* weight,
    size_t width,
    size_t dstPixelStep,
    size_t kernelX,
    size_t kernelY,
    size_t dilateXStep,
    size_t dilateYStep) {
  for (size_t i = 0; i < width; ++i) {
    depthwiseDeconvUnitC4Sse(src + 4 * i, dst + i * dstPixelStep, weight,
                             kernelX, kernelY, 4 * kernelX, dilateXStep,
                             dilateYStep);
  }
}

__attribute__((target("sse2"))) void depthwiseWinogradSourceTransformSse(
    const float* source,
    float* dest,
    size_t unitCount,
    size_t sourceWidth,
    size_t padX,
    size_t unitStart,
    size_t unitEnd) {
  const long width = static_cast<long>(sourceWidth);
  // The checked load for units at the row's ends. The condition guards the memory access itself,
  // so a position outside the row gives zeros without being read.
  auto load = [&](long x) {
    return x >= 0 && x < width ? _mm_loadu_ps(source + 4 * x)
                               : _mm_setzero_ps();
  };
  auto store = [](float* d, __m128 d0, __m128 d1, __m128 d2, __m128 d3) {
    _mm_storeu_ps(d, _mm_sub_ps(d0, d2));
    _mm_storeu_ps(d + 4, _mm_add_ps(d1, d2));
    _mm_storeu_ps(d + 8, _mm_sub_ps(d2, d1));
    _mm_storeu_ps(d + 12, _mm_sub_ps(d3, d1));
  };
  size_t u = 0;
  // Units run in three stretches that share u: up to unitStart with checks, up to unitEnd without,
  // then the rest with checks. An empty middle range simply leaves all the units to the two
  // checked loops.
  for (; u < unitCount && u < unitStart; ++u) {
    const long x = 2 * static_cast<long>(u) - static_cast<long>(padX);
    store(dest + 16 * u, load(x), load(x + 1), load(x + 2), load(x + 3));
  }
  if (u < unitEnd && u < unitCount) {
    // Inside the row: each unit reuses the last two pixels of the one
    // before.
    const float* s =
        source + 4 * (2 * static_cast<long>(u) - static_cast<long>(padX));
    // These two loads are made under the surrounding condition because, with no inside unit, the
    // address might lie outside the row.
    __m128 d0 = _mm_loadu_ps(s), d1 = _mm_loadu_ps(s + 4);
    for (; u < unitEnd && u < unitCount; ++u, s += 8) {
      const __m128 d2 = _mm_loadu_ps(s + 8), d3 = _mm_loadu_ps(s + 12);
      store(dest + 16 * u, d0, d1, d2, d3);
      // Moving two pixels on makes this unit's d2 and d3 the next unit's d0 and d1, which saves
      // half the loads. It works only while units follow one another without a gap.
      d0 = d2;
      d1 = d3;
    }
  }
  for (; u < unitCount; ++u) {
    const long x = 2 * static_cast<long>(u) - static_cast<long>(padX);
    store(dest + 16 * u, load(x), load(x + 1), load(x + 2), load(x + 3));
  }
}

namespace depthwise_kernels_detail {

__attribute__((target("sse2"))) inline __m128 ClampSse(__m128 v,
                                                       __m128 low,
                                                       __m128 high) {
  // _mm_min_ps returns its second operand when either is NaN, so a NaN in v comes out as high,
  // matching Clamp. The operand order must therefore stay as it is.
  return _mm_max_ps(_mm_min_ps(v, high), low);
}

}  // namespace depthwise_kernels_detail

__attribute__((target("sse2"))) void depthwiseWinogradMultiplyTransformSse(
    const float* const* rows,
    const float* weights,
    float* dest,
    size_t rowCount,
    size_t outputWidth,
    const float* bias,
    const float* postParameters) {
  const __m128 low = _mm_set1_ps(postParameters[2]);
  const __m128 high = _mm_set1_ps(postParameters[3]);
  const __m128 b = _mm_loadu_ps(bias);
  const size_t full = outputWidth / 2;
  const size_t units = full + outputWidth % 2;
  for (size_t u = 0; u < units; ++u) {
    // The four registers hold the four products of the unit, one lane per channel, so a unit's 16
    // floats are handled without shuffling.
    __m128 m0 = _mm_setzero_ps(), m1 = _mm_setzero_ps();
    __m128 m2 = _mm_setzero_ps(), m3 = _mm_setzero_ps();
    for (size_t r = 0; r < rowCount; ++r) {
      const float* s = rows[r] + 16 * u;
      const float* w = weights + 16 * r;
      m0 = _mm_add_ps(m0, _mm_mul_ps(_mm_loadu_ps(s), _mm_loadu_ps(w)));
      m1 = _mm_add_ps(m1, _mm_mul_ps(_mm_loadu_ps(s + 4), _mm_loadu_ps(w + 4)));
      m2 = _mm_add_ps(m2, _mm_mul_ps(_mm_loadu_ps(s + 8), _mm_loadu_ps(w + 8)));
      m3 = _mm_add_ps(m3,
                      _mm_mul_ps(_mm_loadu_ps(s + 12), _mm_loadu_ps(w + 12)));
    }
    // The additions go left to right with the bias last, like the plain form. Float addition is
    // not associative, so regrouping them could change the result.
    const __m128 out0 = _mm_add_ps(_mm_add_ps(_mm_add_ps(m0, m1), m2), b);
    _mm_storeu_ps(dest + 8 * u,
                  depthwise_kernels_detail::ClampSse(out0, low, high));
    // For an odd width the last unit stores four floats only; a store at 8 * u + 4 would run past
    // the row.
    if (u < full) {
      const __m128 out1 = _mm_add_ps(_mm_add_ps(_mm_sub_ps(m1, m2), m3), b);
      _mm_storeu_ps(dest + 8 * u + 4,
                    depthwise_kernels_detail::ClampSse(out1, low, high));
    }
  }
}

__attribute__((target("sse2"))) void depthwiseWinogradMultiplyTransform3Sse(
    const float* const* rows,
    const float* weights,
    float* dest,
    size_t outputWidth,
    const float* bias,
    const float* postParameters) {
  depthwiseWinogradMultiplyTransformSse(rows, weights, dest, 3, outputWidth,
                                        bias, postParameters);
}

// ---- 256-bit forms ----------------------------------------------------------

__attribute__((target("avx2"))) void depthwiseConvLineC4Avx2(
    float* dst,
    const float* src,
    const float* weight,
    size_t width,
    size_t srcPixelStep,
    size_t kernelX,
    size_t kernelY,
    size_t dilateXStep,
    size_t dilateYStep,
    size_t height,
    size_t srcRowStep,
    size_t dstRowStep) {
  for (size_t y = 0; y < height; ++y) {
    const float* srcY = src + y * srcRowStep;
    float* dstY = dst + y * dstRowStep;
    // A width of 15 splits into one group of eight here, then a group of four and three single
    // pixels in the 128-bit form.
    size_t x = 0;
    // Eight pixels, two to a register, four sums in flight.
    for (; x + 8 <= width; x += 8) {
      __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
      __m256 s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
      const float* p = srcY + x * srcPixelStep;
      for (size_t ky = 0; ky < kernelY; ++ky) {
        const float* r = p + ky * dilateYStep;
        const float* w = weight + ky * 4 * kernelX;
        for (size_t kx = 0; kx < kernelX; ++kx) {
          const __m128 w4 = _mm_loadu_ps(w + 4 * kx);
          // The tap's four weights are repeated in both halves because each half of a register
          // holds a different pixel of the same channels.
          const __m256 wv = _mm256_set_m128(w4, w4);
          const float* t = r + kx * dilateXStep;
          const size_t ps = srcPixelStep;
          // _mm256_set_m128 takes the upper half first. Putting the earlier pixel in the lower
          // half lets one store write both pixels in output order, and separate loads allow any
          // srcPixelStep.
          const __m256 p0 =
              _mm256_set_m128(_mm_loadu_ps(t + ps), _mm_loadu_ps(t));
          const __m256 p1 = _mm256_set_m128(_mm_loadu_ps(t + 3 * ps),
                                            _mm_loadu_ps(t + 2 * ps));
          const __m256 p2 = _mm256_set_m128(_mm_loadu_ps(t + 5 * ps),
                                            _mm_loadu_ps(t + 4 * ps));
          const __m256 p3 = _mm256_set_m128(_mm_loadu_ps(t + 7 * ps),
                                            _mm_loadu_ps(t + 6 * ps));
          s0 = _mm256_add_ps(s0, _mm256_mul_ps(p0, wv));
          s1 = _mm256_add_ps(s1, _mm256_mul_ps(p1, wv));
          s2 = _mm256_add_ps(s2, _mm256_mul_ps(p2, wv));
          s3 = _mm256_add_ps(s3, _mm256_mul_ps(p3, wv));
        }
      }
      _mm256_storeu_ps(dstY + 4 * x, s0);
      _mm256_storeu_ps(dstY + 4 * x + 8, s1);
      _mm256_storeu_ps(dstY + 4 * x + 16, s2);
      _mm256_storeu_ps(dstY + 4 * x + 24, s3);
    }
    // srcY and dstY already point into the current row, so the remainder is passed as an image of
    // height 1 whose row steps are never used beyond row 0.
    if (x < width) {
      depthwiseConvLineC4Sse(dstY + 4 * x, srcY + x * srcPixelStep, weight,
                             width - x, srcPixelStep, kernelX, kernelY,
                             dilateXStep, dilateYStep, 1, 0, 0);
    }
  }
}

namespace depthwise_kernels_detail {

// Negates the upper four lanes (exactly: only the sign bit changes).
__attribute__((target("avx2"))) inline __m256 NegateHigh(__m256 v) {
  // _mm256_set_epi32 lists the highest lane first, so the four INT32_MIN values, each with only
  // the sign bit set, reach the upper half. The zeros leave the lower half unchanged.
  return _mm256_xor_ps(
      v, _mm256_castsi256_ps(_mm256_set_epi32(INT32_MIN, INT32_MIN, INT32_MIN,
                                              INT32_MIN, 0, 0, 0, 0)));
}

}  // namespace depthwise_kernels_detail

__attribute__((target("avx2"))) void depthwiseWinogradSourceTransformAvx2(
    const float* source,
    float* dest,
    size_t unitCount,
    size_t sourceWidth,
    size_t padX,
    size_t unitStart,
    size_t unitEnd) {
  // Both bounds are capped at unitCount so that the unchecked loop cannot write beyond the units
  // asked for. If nothing is left between them, the 128-bit form does the whole row.
  const size_t start = unitStart < unitCount ? unitStart : unitCount;
  const size_t end = unitEnd < unitCount ? unitEnd : unitCount;
  if (end <= start) {
    depthwiseWinogradSourceTransformSse(source, dest, unitCount, sourceWidth,
                                        padX, unitStart, unitEnd);
    return;
  }
  // Units outside [start, end) read the bounds; inside, whole units as
  // (d0, d1) + (-d2, d2) and (d2, d3) - (d1, d1): the same sums per lane.
  depthwiseWinogradSourceTransformSse(source, dest, start, sourceWidth, padX, 0,
                                      0);
  for (size_t u = start; u < end; ++u) {
    const float* s =
        source + 4 * (2 * static_cast<long>(u) - static_cast<long>(padX));
    const __m256 d01 = _mm256_loadu_ps(s);
    const __m256 d23 = _mm256_loadu_ps(s + 8);
    // The selector 0x00 repeats the lower half of d23, which is d2, and 0x11 below repeats the
    // upper half of d01, which is d1.
    const __m256 d22 = _mm256_permute2f128_ps(d23, d23, 0x00);
    const __m256 d11 = _mm256_permute2f128_ps(d01, d01, 0x11);
    // (-d2, d2): negate the low half of (d2, d2).
    const __m256 negLow = _mm256_xor_ps(
        d22, _mm256_castsi256_ps(_mm256_set_epi32(
                 0, 0, 0, 0, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN)));
    // Adding a negated value equals subtracting it, so this stores d0 - d2 and d1 + d2. The next
    // line stores d2 - d1 and d3 - d1, completing the order that TransformUnit uses.
    _mm256_storeu_ps(dest + 16 * u, _mm256_add_ps(d01, negLow));
    _mm256_storeu_ps(dest + 16 * u + 8, _mm256_sub_ps(d23, d11));
  }
  if (end < unitCount) {
    // The units from `end` on, with bounds: transform them into a scratch
    // row offset so that unit `end` lands at its place.
    for (size_t u = end; u < unitCount; ++u) {
      // The plain helpers write unit u directly to dest + 16 * u. Pixels at or beyond sourceWidth
      // load as zeros, so these units need no readable memory behind the row.
      const long x = 2 * static_cast<long>(u) - static_cast<long>(padX);
      const long width = static_cast<long>(sourceWidth);
      float d[4][4];
      for (int i = 0; i < 4; ++i)
        depthwise_kernels_detail::LoadOrZero(d[i], source, x + i, width);
      depthwise_kernels_detail::TransformUnit(dest + 16 * u, d[0], d[1], d[2],
                                              d[3]);
    }
  }
}

__attribute__((target("avx2"))) void depthwiseWinogradMultiplyTransformAvx2(
    const float* const* rows,
    const float* weights,
    float* dest,
    size_t rowCount,
    size_t outputWidth,
    const float* bias,
    const float* postParameters) {
  const __m256 low = _mm256_set1_ps(postParameters[2]);
  const __m256 high = _mm256_set1_ps(postParameters[3]);
  const __m128 b4 = _mm_loadu_ps(bias);
  // The bias is repeated in both halves because one register carries the two output pixels of a
  // unit.
  const __m256 b = _mm256_set_m128(b4, b4);
  const size_t full = outputWidth / 2;
  const size_t units = full + outputWidth % 2;
  for (size_t u = 0; u < units; ++u) {
    // m01 keeps products 0 and 1 in its halves and m23 keeps products 2 and 3, so a source row
    // costs two multiplications per unit.
    __m256 m01 = _mm256_setzero_ps(), m23 = _mm256_setzero_ps();
    for (size_t r = 0; r < rowCount; ++r) {
      const float* s = rows[r] + 16 * u;
      const float* w = weights + 16 * r;
      m01 = _mm256_add_ps(
          m01, _mm256_mul_ps(_mm256_loadu_ps(s), _mm256_loadu_ps(w)));
      m23 = _mm256_add_ps(
          m23, _mm256_mul_ps(_mm256_loadu_ps(s + 8), _mm256_loadu_ps(w + 8)));
    }
    // (m0 + m1, m1 - m2), then + (m2, m3), then + bias: the plain order.
    const __m256 m12 = depthwise_kernels_detail::NegateHigh(
        _mm256_permute2f128_ps(m01, m23, 0x21));
    // The selector 0x21 above pairs the upper half of m01 with the lower half of m23, and the
    // negation makes that (m1, -m2). With products -2, 15, 1, 6 the sums run (-2, 15) + (15, -1) =
    // (13, 14), then + (1, 6) = (14, 20), the two outputs before the bias.
    const __m256 out =
        _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(m01, m12), m23), b);
    const __m256 clamped = _mm256_max_ps(_mm256_min_ps(out, high), low);
    // The last unit of an odd width has computed two pixels, but only the lower half is stored, so
    // nothing is written behind the output row.
    if (u < full)
      _mm256_storeu_ps(dest + 8 * u, clamped);
    else
      _mm_storeu_ps(dest + 8 * u, _mm256_castps256_ps128(clamped));
  }
}

__attribute__((target("avx2"))) void depthwiseWinogradMultiplyTransform3Avx2(
    const float* const* rows,
    const float* weights,
    float* dest,
    size_t outputWidth,
    const float* bias,
    const float* postParameters) {
  // Three rows match the 48 floats per block that depthwiseWinogradWeightTransform produces, so
  // rows must hold three pointers.
  depthwiseWinogradMultiplyTransformAvx2(rows, weights, dest, 3, outputWidth,
                                         bias, postParameters);
}

}  // namespace Ulmo
