/*
 * Computes activation values over flat float arrays, with fastExp as the shared core of the
 * exponential, softmax, sigmoid and tanh kernels. expScaleOffset, sigmoidFloat and tanhFloat ask a
 * selector for the variant at the configured SIMD level, keep the pointer in a function-local
 * static and call through it. The vector variants repeat the scalar operations in the same order
 * and hand leftover elements to a narrower variant, so a change to the scalar arithmetic must also
 * be made in the SSE and AVX2 copies. Hard swish, the GELU forms and sine are plain loops, while
 * the error functions take one value and pick a polynomial by its size.
 */
#include "ulmo/backend/cpu/compute/transcendental.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "ulmo/backend/cpu/core_functions.h"

namespace Ulmo {
namespace {

// Evaluates a polynomial whose coefficients run from the highest power down to the constant. For
// {2, 3, 4} and x = 10 the running value goes 2, 23, 234. The length must be at least 1, since the
// first coefficient is read before the loop.
float Horner(const float* coefficients, int length, float x) {
  float y = coefficients[0];
  for (int i = 1; i < length; ++i)
    y = y * x + coefficients[i];
  return y;
}

// erf for |x| < 1: x * P(x^2).
constexpr float kErfSmall[7] = {
    7.85386146e-05f, -0.000801019371f, 0.00518832775f, -0.0268538129f,
    0.112835854f,    -0.37612626f,     1.12837911f};
// erfc for 1 <= |x| < 2, and beyond, in 1/x^2.
constexpr float kErfcMiddle[9] = {0.0232682005f, -0.138703942f, 0.368742466f,
                                  -0.582473278f, 0.621000469f,  -0.494451523f,
                                  0.340487987f,  -0.274112701f, 0.563825965f};
constexpr float kErfcLarge[8] = {-10.477664f,   12.9771996f,  -7.49551868f,
                                 2.92101908f,   -1.01526523f, 0.42184633f,
                                 -0.282076746f, 0.564189494f};

// Odd by construction: the polynomial sees only x * x and the sign comes from the outer factor.
// Near zero the result tends to 1.128 * x, which keeps relative accuracy for tiny inputs.
float ErfSmall(float x) {
  return x * Horner(kErfSmall, 7, x * x);
}

// Computes erfc as e^(-x^2) / |x| times a polynomial in 1/x^2, so x must stay away from zero; the
// callers below send it |x| >= 1 or NaN. The estimate is made for |x|, and negative x is mapped
// through erfc(-a) = 2 - erfc(a).
float ErfcLarge(float x) {
  const float ax = std::fabs(x);
  const float z = 1.0f / (x * x);
  // The literal lengths must follow the array sizes. NaN fails the comparison, takes the second
  // list and still comes out as NaN.
  const float q =
      ax < 2.0f ? Horner(kErfcMiddle, 9, z) : Horner(kErfcLarge, 8, z);
  const float f = std::exp(-x * x) * (1.0f / ax) * q;
  return x < 0.0f ? 2.0f - f : f;
}

}  // namespace

float fastExp(float x) {
  // NaN has to leave here: std::max and std::min as called below would let it through, and
  // converting NaN to int is undefined behaviour.
  if (std::isnan(x))
    return x;
  // The bounds keep k within -125 to 125, as 87 * 1.442695 is about 125.5. The biased exponent
  // built below therefore stays between 2 and 252 and encodes a normal float.
  x = std::max(x, -87.0f);
  x = std::min(x, 87.0f);
  // One way of forming k for every element: a position-dependent choice
  // (blocks of eight against the tail) would make results depend on how
  // the work was split between threads.
  const int k = static_cast<int>(x * 1.442695f);
  // Splits x into k * ln 2 + r. The conversion to int truncates toward zero, so r stays within
  // about 0.693 on either side of 0. For x = 1, k is 1 and r about 0.3069; p is then about 1.3591
  // and the scale of 2 gives 2.7183.
  const float r = x - static_cast<float>(k) * 0.6931472f;
  const float p =
      ((((r * 0.008333334f + 0.041666668f) * r + 0.16666667f) * r + 0.5f) * r +
       1.0f) *
          r +
      1.0f;
  // Writes 2^k straight into the exponent field: for k = 1 the bits are 128 << 23, which is 2.0f.
  // memcpy reinterprets them without breaking the aliasing rules.
  const uint32_t bits = static_cast<uint32_t>(k + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof(scale));
  return p * scale;
}

// Reference form, and tail handler for both vector variants. An element is read before its own
// slot is written, which is what lets dst and src be the same array.
void expScaleOffsetScalar(float* dst,
                          const float* src,
                          const float* params,
                          size_t count) {
  const float scale = params[0];
  const float offset = params[1];
  for (size_t i = 0; i < count; ++i)
    dst[i] = fastExp(src[i] * scale) + offset;
}

// Four lanes of fastExp in the scalar form's exact operation order (no
// fused multiply-add), so every lane matches it bit for bit. maxps/minps
// would turn NaN into a bound: NaN lanes are put back at the end.
__attribute__((target("sse2"))) static inline __m128 FastExp4(__m128 x) {
  const __m128 nan = _mm_cmpunord_ps(x, x);
  __m128 c = _mm_max_ps(x, _mm_set1_ps(-87.0f));
  c = _mm_min_ps(c, _mm_set1_ps(87.0f));
  // Truncates like the scalar static_cast. The rounding conversion would give 2 instead of 1 at
  // 1.6 and so lead to other result bits.
  const __m128i k = _mm_cvttps_epi32(_mm_mul_ps(c, _mm_set1_ps(1.442695f)));
  const __m128 r =
      _mm_sub_ps(c, _mm_mul_ps(_mm_cvtepi32_ps(k), _mm_set1_ps(0.6931472f)));
  __m128 p = _mm_add_ps(_mm_mul_ps(r, _mm_set1_ps(0.008333334f)),
                        _mm_set1_ps(0.041666668f));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(0.16666667f));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(0.5f));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(1.0f));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(1.0f));
  const __m128 two = _mm_castsi128_ps(
      _mm_slli_epi32(_mm_add_epi32(k, _mm_set1_epi32(127)), 23));
  const __m128 e = _mm_mul_ps(p, two);
  // Bitwise select: lanes with an all-ones mask take x, the others take e.
  return _mm_or_ps(_mm_and_ps(nan, x), _mm_andnot_ps(nan, e));
}

__attribute__((target("sse2"))) void expScaleOffsetSse(float* dst,
                                                       const float* src,
                                                       const float* params,
                                                       size_t count) {
  const __m128 scale = _mm_set1_ps(params[0]);
  const __m128 offset = _mm_set1_ps(params[1]);
  size_t i = 0;
  // Written as i + 4 <= count because count - 4 would wrap around for counts below 4. With count
  // 10 the loop covers elements 0 to 7 and the scalar call gets 8 and 9.
  for (; i + 4 <= count; i += 4) {
    const __m128 x = _mm_mul_ps(_mm_loadu_ps(src + i), scale);
    _mm_storeu_ps(dst + i, _mm_add_ps(FastExp4(x), offset));
  }
  // The tail gets the unscaled src with the same params, since the scalar form applies the scale
  // itself.
  expScaleOffsetScalar(dst + i, src + i, params, count - i);
}

// Eight-lane twin of FastExp4; the two and fastExp must change together. Multiplication and
// addition stay separate, because a fused form rounds once instead of twice and could differ from
// the scalar tail.
__attribute__((target("avx2"))) static inline __m256 FastExp8(__m256 x) {
  const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
  __m256 c = _mm256_max_ps(x, _mm256_set1_ps(-87.0f));
  c = _mm256_min_ps(c, _mm256_set1_ps(87.0f));
  const __m256i k =
      _mm256_cvttps_epi32(_mm256_mul_ps(c, _mm256_set1_ps(1.442695f)));
  const __m256 r = _mm256_sub_ps(
      c, _mm256_mul_ps(_mm256_cvtepi32_ps(k), _mm256_set1_ps(0.6931472f)));
  __m256 p = _mm256_add_ps(_mm256_mul_ps(r, _mm256_set1_ps(0.008333334f)),
                           _mm256_set1_ps(0.041666668f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(0.16666667f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(0.5f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(1.0f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(1.0f));
  const __m256 two = _mm256_castsi256_ps(
      _mm256_slli_epi32(_mm256_add_epi32(k, _mm256_set1_epi32(127)), 23));
  const __m256 e = _mm256_mul_ps(p, two);
  return _mm256_or_ps(_mm256_and_ps(nan, x), _mm256_andnot_ps(nan, e));
}

__attribute__((target("avx2"))) void expScaleOffsetAvx2(float* dst,
                                                        const float* src,
                                                        const float* params,
                                                        size_t count) {
  const __m256 scale = _mm256_set1_ps(params[0]);
  const __m256 offset = _mm256_set1_ps(params[1]);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 x = _mm256_mul_ps(_mm256_loadu_ps(src + i), scale);
    _mm256_storeu_ps(dst + i, _mm256_add_ps(FastExp8(x), offset));
  }
  // Up to seven leftovers go straight to the scalar form, whereas the sigmoid and tanh AVX2
  // variants try the SSE one first. The bits agree either way.
  expScaleOffsetScalar(dst + i, src + i, params, count - i);
}

ExpScaleOffsetFn expScaleOffsetFor(SimdLevel level) {
  const SimdLevel cpu = cpuSimdLevel();
  // The cap relies on SimdLevel values rising with capability. Without it, a request above the
  // CPU's level could return code containing instructions the CPU can't execute.
  if (static_cast<int>(level) > static_cast<int>(cpu))
    level = cpu;
  switch (level) {
    case SimdLevel::kAvx2:
      return expScaleOffsetAvx2;
    case SimdLevel::kSse:
      return expScaleOffsetSse;
    case SimdLevel::kScalar:
      break;
  }
  // Reached for kScalar and for a level that matches no case, so the result is never null.
  return expScaleOffsetScalar;
}

// The language makes concurrent first calls wait until the static is initialised. A configured
// level that changes later has no effect here.
void expScaleOffset(float* dst,
                    const float* src,
                    const float* params,
                    size_t count) {
  // Chosen once, at the level the process runs its kernels at.
  static const ExpScaleOffsetFn chosen =
      expScaleOffsetFor(configuredSimdLevel());
  chosen(dst, src, params, count);
}

// Shifts the row so that its maximum is 0, then normalises the exponentials. For {1, 2, 3} the
// shifted row is {-2, -1, 0}, the exponentials are about 0.135, 0.368 and 1, their sum 1.503, and
// the result 0.090, 0.245 and 0.665. A NaN in the row reaches the sum and turns the whole row into
// NaN.
void softmaxRow(float* dst, const float* src, size_t count) {
  if (count == 0)
    return;
  // The maximum must be complete before the first write, since dst may be src.
  float m = src[0];
  for (size_t i = 1; i < count; ++i)
    m = std::max(m, src[i]);
  // The largest element becomes 0 and fastExp(0) is exactly 1, so for finite input the sum is at
  // least 1 and the division below is well defined.
  for (size_t i = 0; i < count; ++i)
    dst[i] = src[i] - m;
  const float params[2] = {1.0f, 0.0f};
  expScaleOffset(dst, dst, params, count);
  float sum = 0.0f;
  for (size_t i = 0; i < count; ++i)
    sum += dst[i];
  const float inverse = 1.0f / sum;
  for (size_t i = 0; i < count; ++i)
    dst[i] *= inverse;
}

namespace {

// sigmoid(x) = 1 / (e^-x + 1) and tanh(x) = (1 - e^-2x) / (1 + e^-2x),
// through fastExp; the vector forms keep the scalar operation order. A NaN
// comes out as it went in: the sign bit of a NaN that went through the
// product is left open by IEEE 754, and optimisers use that (gcc turns
// x * -1 into a sign flip in some forms and not in others).
void sigmoidScalar(float* dst, const float* src, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const float x = src[i];
    // For very negative x the clamp in fastExp caps the exponential near 6e37, so the result
    // levels off around 1.6e-38 and does not reach 0.
    dst[i] = std::isnan(x) ? x : 1.0f / (fastExp(x * -1.0f) + 1.0f);
  }
}

void tanhScalar(float* dst, const float* src, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const float x = src[i];
    if (std::isnan(x)) {
      dst[i] = x;
    } else {
      // The clamp matters for very negative x: with e near 6e37 the ones vanish in rounding and
      // the quotient is -1, where an infinite e would give NaN. For x = 1, e is about 0.1353 and
      // the result 0.8647 / 1.1353, about 0.7616.
      const float e = fastExp(x * -2.0f);
      dst[i] = (1.0f - e) / (1.0f + e);
    }
  }
}

// `y`, with the NaN lanes of `x` in place of its own.
__attribute__((target("sse2"))) static inline __m128 NanFrom4(__m128 x,
                                                              __m128 y) {
  const __m128 nan = _mm_cmpunord_ps(x, x);
  return _mm_or_ps(_mm_and_ps(nan, x), _mm_andnot_ps(nan, y));
}

// x must be the untouched input, not the product handed to FastExp8; only then do NaN lanes match
// the scalar form, which copies x.
__attribute__((target("avx2"))) static inline __m256 NanFrom8(__m256 x,
                                                              __m256 y) {
  const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
  return _mm256_or_ps(_mm256_and_ps(nan, x), _mm256_andnot_ps(nan, y));
}

__attribute__((target("sse2"))) void sigmoidSse(float* dst,
                                                const float* src,
                                                size_t count) {
  const __m128 one = _mm_set1_ps(1.0f);
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128 x = _mm_loadu_ps(src + i);
    const __m128 e = FastExp4(_mm_mul_ps(x, _mm_set1_ps(-1.0f)));
    _mm_storeu_ps(dst + i, NanFrom4(x, _mm_div_ps(one, _mm_add_ps(e, one))));
  }
  sigmoidScalar(dst + i, src + i, count - i);
}

__attribute__((target("sse2"))) void tanhSse(float* dst,
                                             const float* src,
                                             size_t count) {
  const __m128 one = _mm_set1_ps(1.0f);
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128 x = _mm_loadu_ps(src + i);
    const __m128 e = FastExp4(_mm_mul_ps(x, _mm_set1_ps(-2.0f)));
    _mm_storeu_ps(dst + i, NanFrom4(x, _mm_div_ps(_mm_sub_ps(one, e),
                                                  _mm_add_ps(one, e))));
  }
  tanhScalar(dst + i, src + i, count - i);
}

__attribute__((target("avx2"))) void sigmoidAvx2(float* dst,
                                                 const float* src,
                                                 size_t count) {
  const __m256 one = _mm256_set1_ps(1.0f);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 x = _mm256_loadu_ps(src + i);
    const __m256 e = FastExp8(_mm256_mul_ps(x, _mm256_set1_ps(-1.0f)));
    _mm256_storeu_ps(dst + i,
                     NanFrom8(x, _mm256_div_ps(one, _mm256_add_ps(e, one))));
  }
  // The remainder steps down through the widths: 15 elements become one block of eight, one of
  // four in sigmoidSse and three scalar ones.
  sigmoidSse(dst + i, src + i, count - i);
}

__attribute__((target("avx2"))) void tanhAvx2(float* dst,
                                              const float* src,
                                              size_t count) {
  const __m256 one = _mm256_set1_ps(1.0f);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 x = _mm256_loadu_ps(src + i);
    const __m256 e = FastExp8(_mm256_mul_ps(x, _mm256_set1_ps(-2.0f)));
    _mm256_storeu_ps(dst + i,
                     NanFrom8(x, _mm256_div_ps(_mm256_sub_ps(one, e),
                                               _mm256_add_ps(one, e))));
  }
  tanhSse(dst + i, src + i, count - i);
}

// Same cap as in expScaleOffsetFor, with the same reliance on the enumerator order.
SimdLevel RunnableLevel(SimdLevel level) {
  const SimdLevel cpu = cpuSimdLevel();
  return static_cast<int>(level) > static_cast<int>(cpu) ? cpu : level;
}

}  // namespace

FloatKernelFn sigmoidFor(SimdLevel level) {
  switch (RunnableLevel(level)) {
    case SimdLevel::kAvx2:
      return sigmoidAvx2;
    case SimdLevel::kSse:
      return sigmoidSse;
    case SimdLevel::kScalar:
      break;
  }
  return sigmoidScalar;
}

FloatKernelFn tanhFor(SimdLevel level) {
  switch (RunnableLevel(level)) {
    case SimdLevel::kAvx2:
      return tanhAvx2;
    case SimdLevel::kSse:
      return tanhSse;
    case SimdLevel::kScalar:
      break;
  }
  return tanhScalar;
}

// The choice is made on the first call and kept apart from those of expScaleOffset and tanhFloat,
// so the configured level must be settled before any of them runs.
void sigmoidFloat(float* dst, const float* src, size_t count) {
  static const FloatKernelFn chosen = sigmoidFor(configuredSimdLevel());
  chosen(dst, src, count);
}

void tanhFloat(float* dst, const float* src, size_t count) {
  static const FloatKernelFn chosen = tanhFor(configuredSimdLevel());
  chosen(dst, src, count);
}

void hardSwishFloat(float* dst, const float* src, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const float x = src[i];
    // The pieces meet at the limits: the middle formula gives 0 at -3 and 6 * 3 / 6 = 3 at 3. NaN
    // fails both comparisons and passes through the formula.
    if (x <= -3.0f)
      dst[i] = 0.0f;
    else if (x >= 3.0f)
      dst[i] = x;
    else
      dst[i] = (x + 3.0f) * x / 6.0f;
  }
}

void geluTanhFloat(float* dst, const float* src, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const float x = src[i];
    const float b = (((0.044715f * x) * x) * x + x) * 0.7978846f;
    float t;
    // The fraction is only usable near zero: at b = 5 it is 4100675 / 4100635, already just above
    // 1, and it keeps growing beyond. The cut also covers a cube that overflowed to infinity for
    // large positive x, where the result is then x itself.
    if (b > 5.0f) {
      t = 1.0f;
    } else if (b <= -5.0f) {
      t = -1.0f;
    } else {
      const float b2 = b * b;
      t = b * (((b2 + 378.0f) * b2 + 17325.0f) * b2 + 135135.0f) /
          (((28.0f * b2 + 3150.0f) * b2 + 62370.0f) * b2 + 135135.0f);
    }
    dst[i] = x * (t + 1.0f) * 0.5f;
  }
}

void geluErfFloat(float* dst, const float* src, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const double x = src[i];
    dst[i] =
        static_cast<float>((std::erf(x * 0.7071067932881648) + 1.0) * x * 0.5);
  }
}

void sinFloat(float* dst, const float* src, size_t count) {
  for (size_t i = 0; i < count; ++i)
    dst[i] = std::sin(src[i]);
}

// Small inputs avoid 1 - erfc, which would cancel most digits near zero. For x = -2, ErfcLarge
// gives about 1.9953 and the result is about -0.9953.
float erfApprox(float x) {
  return std::fabs(x) < 1.0f ? ErfSmall(x) : 1.0f - ErfcLarge(x);
}

// Takes the tail directly, because 1 - erf would lose it: erfc(5) is about 1.5e-12, far below the
// float spacing near 1. At exactly |x| = 1 this uses ErfSmall, while erfApprox uses ErfcLarge.
float erfcApprox(float x) {
  return std::fabs(x) > 1.0f ? ErfcLarge(x) : 1.0f - ErfSmall(x);
}

float erfinvApprox(const float* smallTable,
                   const float* largeTable,
                   int length,
                   float x) {
  // The floats next to 1 are at least 5.9e-8 away, so the tolerance matches only exactly 1 and -1.
  // Beyond them log1p gets an argument below -1 and the result is NaN.
  if (std::fabs(static_cast<double>(std::fabs(x)) - 1.0) < 1e-8)
    return std::copysign(INFINITY, x);
  // w is -ln(1 - x^2), and 5 corresponds to |x| of about 0.9966. The subtractions centre the
  // argument of each polynomial: x = 0.5 gives w of about 0.288 and evaluates the small list at
  // -2.212. Both lists must have the same length.
  const float w = -std::log1p(-x * x);
  const float p = w < 5.0f ? Horner(smallTable, length, w - 2.5f)
                           : Horner(largeTable, length, std::sqrt(w) - 3.0f);
  return x * p;
}

// Copies into storage owned by the caller. The array parameters are plain pointers to the
// compiler, so it does not enforce room for nine floats in each.
void erfinvTables(float smallTable[9], float largeTable[9]) {
  static constexpr float kSmall[9] = {
      2.81022636e-08f,  3.43273939e-07f, -3.5233877e-06f,
      -4.39150654e-06f, 0.00021858087f,  -0.00125372503f,
      -0.00417768164f,  0.246640727f,    1.50140941f};
  static constexpr float kLarge[9] = {
      -0.000200214257f, 0.000100950558f, 0.00134934322f,
      -0.00367342844f,  0.00573950773f,  -0.0076224613f,
      0.00943887047f,   1.00167406f,     2.83297682f};
  std::copy(kSmall, kSmall + 9, smallTable);
  std::copy(kLarge, kLarge + 9, largeTable);
}

}  // namespace Ulmo
