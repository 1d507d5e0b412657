/*
 * Converts float quads to int8 and back, and casts between float, int32 and bytes. The scalar
 * functions define the results, and the SSE2 and AVX2 forms reproduce them a vector at a time. An
 * AVX2 loop hands what is left over to the SSE2 form, and the SSE2 casts hand their remainder to
 * the scalar loop. The two quantising directions also drop to the scalar function when the bounds
 * or the zero point exceed what their lanes hold exactly. Callers obtain a function pointer from
 * the selectors at the end; nothing is kept between calls.
 */
#include "ulmo/backend/cpu/compute/int8_conversion.h"

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "ulmo/backend/cpu/core_functions.h"

namespace Ulmo {

// NaN is tested first because it fails both range comparisons and would otherwise reach the cast,
// which is undefined for it.
int32_t saturatingFloatToInt32(float v) {
  if (std::isnan(v))
    return 0;
  // The bound is 2^31 because INT32_MAX has no exact float. The largest float below it,
  // 2147483520, still converts exactly.
  if (v >= 2147483648.0f)
    return INT32_MAX;
  // The comparison is strict because -2^31 is itself a float and a valid int32, so it goes through
  // the plain cast.
  if (v < -2147483648.0f)
    return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Scalar reference for the vector forms, and their fallback for wide bounds. Lane j of every quad
// uses scale[j]. With a scaled value of -2.5 and a zero point of 5, rounding gives -3 and the
// stored byte is 2, provided the bounds allow it.
void floatToInt8(const float* src,
                 int8_t* dst,
                 size_t sizeQuad,
                 const float* scale,
                 ptrdiff_t minValue,
                 ptrdiff_t maxValue,
                 ptrdiff_t zeroPoint) {
  for (size_t q = 0; q < sizeQuad; ++q) {
    for (int j = 0; j < 4; ++j) {
      const int64_t rounded =
          saturatingFloatToInt32(std::round(src[4 * q + j] * scale[j]));
      // The sum is taken in 64 bits, since a product saturated to INT32_MAX plus a positive zero
      // point would overflow int32 before the clamp could act.
      int64_t v = rounded + zeroPoint;
      // The upper bound is applied first, so minValue wins if the bounds cross. The vector forms
      // keep the same order.
      v = std::min<int64_t>(v, maxValue);
      v = std::max<int64_t>(v, minValue);
      dst[4 * q + j] = static_cast<int8_t>(v);
    }
  }
}

// The zero point is subtracted as a ptrdiff_t, so the difference is not limited to int32 here.
// That is why the vector forms can fall back to this loop for extreme zero points.
void int8ToFloat(float* dst,
                 const int8_t* src,
                 const float* scale,
                 size_t sizeQuad,
                 ptrdiff_t zeroPoint) {
  for (size_t q = 0; q < sizeQuad; ++q) {
    for (int j = 0; j < 4; ++j) {
      dst[4 * q + j] =
          static_cast<float>(src[4 * q + j] - zeroPoint) * scale[j];
    }
  }
}

namespace {

// The highest form both the caller asks for and the CPU runs.
int LevelOf(SimdLevel level) {
  // The result is compared with 1 and 2 in the selectors, so the enum's numeric order has to
  // follow the width of the instruction set.
  return std::min(static_cast<int>(level), static_cast<int>(cpuSimdLevel()));
}

// Quantiser bounds the vector forms take exactly in float lanes: every
// clamped value and the zero point then stay within +-2^24. Others go
// through the scalar form.
bool VectorBoundsFit(ptrdiff_t minValue,
                     ptrdiff_t maxValue,
                     ptrdiff_t zeroPoint) {
  // With each input below 2^22 in magnitude, maxValue - zeroPoint and minValue - zeroPoint stay
  // below 2^23, where a float represents every integer.
  constexpr ptrdiff_t kLimit = 1 << 22;
  auto fits = [](ptrdiff_t v) { return v > -kLimit && v < kLimit; };
  return fits(minValue) && fits(maxValue) && fits(zeroPoint);
}

// std::round of each lane (half away from zero) with NaN as 0: the
// truncation is exact below 2^23, and above it every float is integral.
__attribute__((target("sse2"))) inline __m128 RoundHalfAway4(__m128 v) {
  // -0.0f has only the sign bit set, so andnot with it yields the absolute value and and with it
  // isolates the sign.
  const __m128 signBit = _mm_set1_ps(-0.0f);
  const __m128 magnitude = _mm_andnot_ps(signBit, v);
  // These lanes return v itself, because the int32 round trip below would give 0x80000000 for
  // values outside int32, infinities included.
  const __m128 big = _mm_cmpge_ps(magnitude, _mm_set1_ps(8388608.0f));
  const __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(v));
  // Comparing the exact fraction avoids the error of adding 0.5 before truncating: 0.49999997 +
  // 0.5 rounds to 1.0 in float, whereas here the fraction is below 0.5 and the result stays 0.
  const __m128 frac = _mm_andnot_ps(signBit, _mm_sub_ps(v, t));
  const __m128 up = _mm_cmpge_ps(frac, _mm_set1_ps(0.5f));
  // This is 1 with the sign of v, so the step goes away from zero: -2.5 truncates to -2, has
  // fraction 0.5, and becomes -3.
  const __m128 one = _mm_or_ps(_mm_and_ps(v, signBit), _mm_set1_ps(1.0f));
  const __m128 r = _mm_add_ps(t, _mm_and_ps(up, one));
  const __m128 rounded = _mm_or_ps(_mm_and_ps(big, v), _mm_andnot_ps(big, r));
  // A NaN lane differs from itself, so its mask is zero and the lane is cleared.
  return _mm_and_ps(rounded, _mm_cmpeq_ps(v, v));
}

// Eight-lane counterpart of RoundHalfAway4, with the same steps. The two must change together,
// because floatToInt8Avx2 passes an odd last quad to the SSE2 form.
__attribute__((target("avx2"))) inline __m256 RoundHalfAway8(__m256 v) {
  const __m256 signBit = _mm256_set1_ps(-0.0f);
  const __m256 magnitude = _mm256_andnot_ps(signBit, v);
  const __m256 big =
      _mm256_cmp_ps(magnitude, _mm256_set1_ps(8388608.0f), _CMP_GE_OQ);
  const __m256 t = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(v));
  const __m256 frac = _mm256_andnot_ps(signBit, _mm256_sub_ps(v, t));
  const __m256 up = _mm256_cmp_ps(frac, _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  const __m256 one =
      _mm256_or_ps(_mm256_and_ps(v, signBit), _mm256_set1_ps(1.0f));
  const __m256 r = _mm256_add_ps(t, _mm256_and_ps(up, one));
  // blendv takes its second operand where the mask's sign bit is set, so large lanes keep v.
  const __m256 rounded = _mm256_blendv_ps(r, v, big);
  return _mm256_and_ps(rounded, _mm256_cmp_ps(v, v, _CMP_EQ_OQ));
}

// Saturating truncation: cvttps gives 0x80000000 for NaN and for values
// out of range; those at or above 2^31 become INT32_MAX, NaN 0.
__attribute__((target("sse2"))) inline __m128i SaturatingToInt4(__m128 v) {
  const __m128i t = _mm_cvttps_epi32(v);
  // The mask is all ones for lanes at or above 2^31, and the xor then turns 0x80000000 into
  // 0x7fffffff. Lanes below -2^31 already hold INT32_MIN and are left alone.
  const __m128i high =
      _mm_castps_si128(_mm_cmpge_ps(v, _mm_set1_ps(2147483648.0f)));
  const __m128i number = _mm_castps_si128(_mm_cmpeq_ps(v, v));
  return _mm_and_si128(_mm_xor_si128(t, high), number);
}

// Follows SaturatingToInt4 over eight lanes, flipping the overflow pattern for high lanes and
// clearing NaN lanes.
__attribute__((target("avx2"))) inline __m256i SaturatingToInt8(__m256 v) {
  const __m256i t = _mm256_cvttps_epi32(v);
  const __m256i high = _mm256_castps_si256(
      _mm256_cmp_ps(v, _mm256_set1_ps(2147483648.0f), _CMP_GE_OQ));
  const __m256i number = _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_EQ_OQ));
  return _mm256_and_si256(_mm256_xor_si256(t, high), number);
}

// The low bytes of four int32 lanes, in order, in the low 32 bits.
__attribute__((target("sse2"))) inline int32_t LowBytes4(__m128i v) {
  // Masking to 0..255 keeps both saturating packs from altering a value. Without it, -1 would pack
  // to 0 instead of 0xff, and 300 to 255 instead of its low byte 44.
  const __m128i bytes = _mm_and_si128(v, _mm_set1_epi32(0xff));
  const __m128i words = _mm_packs_epi32(bytes, bytes);
  return _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
}

__attribute__((target("avx2"))) inline int64_t LowBytes8(__m256i v) {
  const __m256i bytes = _mm256_and_si256(v, _mm256_set1_epi32(0xff));
  // The halves are packed as two 128-bit operands because the 256-bit pack works within each half
  // and would leave the lanes out of order.
  const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(bytes),
                                        _mm256_extracti128_si256(bytes, 1));
  return _mm_cvtsi128_si64(_mm_packus_epi16(words, words));
}

// Clamping in the zero point's frame: min(r + z, max) then max(.., min)
// equals min(r, max - z) then max(.., min - z), plus z; every value is
// an integer below 2^24 there, so the float lanes are exact.
__attribute__((target("sse2"))) void floatToInt8Sse(const float* src,
                                                    int8_t* dst,
                                                    size_t sizeQuad,
                                                    const float* scale,
                                                    ptrdiff_t minValue,
                                                    ptrdiff_t maxValue,
                                                    ptrdiff_t zeroPoint) {
  if (!VectorBoundsFit(minValue, maxValue, zeroPoint)) {
    floatToInt8(src, dst, sizeQuad, scale, minValue, maxValue, zeroPoint);
    return;
  }
  const __m128 k = _mm_loadu_ps(scale);
  // With a zero point of 10 and a maxValue of 127, high is 117: a rounded value of 200 becomes 117
  // and, once the zero point is added back, 127.
  const __m128 high = _mm_set1_ps(static_cast<float>(maxValue - zeroPoint));
  const __m128 low = _mm_set1_ps(static_cast<float>(minValue - zeroPoint));
  const __m128i zero = _mm_set1_epi32(static_cast<int32_t>(zeroPoint));
  for (size_t q = 0; q < sizeQuad; ++q) {
    const __m128 r = RoundHalfAway4(_mm_mul_ps(_mm_loadu_ps(src + 4 * q), k));
    // Rounding has already turned NaN into 0, so the result does not depend on how min and max
    // treat NaN. Infinities reach this point unchanged and are clamped to a bound.
    const __m128 c = _mm_max_ps(_mm_min_ps(r, high), low);
    // The clamped lanes are integral and small, so the truncation is exact. The zero point is
    // added as an integer before the low bytes are taken, as in the scalar cast.
    const int32_t packed = LowBytes4(_mm_add_epi32(_mm_cvttps_epi32(c), zero));
    // memcpy places no alignment demand on dst.
    std::memcpy(dst + 4 * q, &packed, 4);
  }
}

__attribute__((target("avx2"))) void floatToInt8Avx2(const float* src,
                                                     int8_t* dst,
                                                     size_t sizeQuad,
                                                     const float* scale,
                                                     ptrdiff_t minValue,
                                                     ptrdiff_t maxValue,
                                                     ptrdiff_t zeroPoint) {
  if (!VectorBoundsFit(minValue, maxValue, zeroPoint)) {
    floatToInt8(src, dst, sizeQuad, scale, minValue, maxValue, zeroPoint);
    return;
  }
  const __m128 k4 = _mm_loadu_ps(scale);
  // Eight lanes hold two quads, so the four scales are repeated in both halves.
  const __m256 k = _mm256_set_m128(k4, k4);
  const __m256 high = _mm256_set1_ps(static_cast<float>(maxValue - zeroPoint));
  const __m256 low = _mm256_set1_ps(static_cast<float>(minValue - zeroPoint));
  const __m256i zero = _mm256_set1_epi32(static_cast<int32_t>(zeroPoint));
  size_t q = 0;
  for (; q + 2 <= sizeQuad; q += 2) {
    const __m256 r =
        RoundHalfAway8(_mm256_mul_ps(_mm256_loadu_ps(src + 4 * q), k));
    const __m256 c = _mm256_max_ps(_mm256_min_ps(r, high), low);
    const int64_t packed =
        LowBytes8(_mm256_add_epi32(_mm256_cvttps_epi32(c), zero));
    std::memcpy(dst + 4 * q, &packed, 8);
  }
  // At most one quad remains, when sizeQuad is odd.
  if (q < sizeQuad)
    floatToInt8Sse(src + 4 * q, dst + 4 * q, sizeQuad - q, scale, minValue,
                   maxValue, zeroPoint);
}

// (src - zero) * scale: the difference is exact in int32 lanes and
// converted as the scalar form converts it, when the zero point keeps it
// within int32.
bool ZeroPointFits(ptrdiff_t zeroPoint) {
  // At the smallest accepted zero point, -2147483519, a source byte of 127 gives 2147483646, which
  // still fits.
  return zeroPoint > INT32_MIN + 128 && zeroPoint < INT32_MAX - 128;
}

__attribute__((target("sse2"))) void int8ToFloatSse(float* dst,
                                                    const int8_t* src,
                                                    const float* scale,
                                                    size_t sizeQuad,
                                                    ptrdiff_t zeroPoint) {
  if (!ZeroPointFits(zeroPoint)) {
    int8ToFloat(dst, src, scale, sizeQuad, zeroPoint);
    return;
  }
  const __m128 k = _mm_loadu_ps(scale);
  const __m128i zero = _mm_set1_epi32(static_cast<int32_t>(zeroPoint));
  for (size_t q = 0; q < sizeQuad; ++q) {
    int32_t word;
    std::memcpy(&word, src + 4 * q, 4);
    __m128i v = _mm_cvtsi32_si128(word);
    // Each byte is copied into all four bytes of its lane, and the arithmetic shift then leaves
    // its signed value: 0xfe becomes 0xfefefefe and then -2.
    v = _mm_unpacklo_epi8(v, v);
    v = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 24);  // sign-extended
    const __m128 f = _mm_cvtepi32_ps(_mm_sub_epi32(v, zero));
    _mm_storeu_ps(dst + 4 * q, _mm_mul_ps(f, k));
  }
}

__attribute__((target("avx2"))) void int8ToFloatAvx2(float* dst,
                                                     const int8_t* src,
                                                     const float* scale,
                                                     size_t sizeQuad,
                                                     ptrdiff_t zeroPoint) {
  if (!ZeroPointFits(zeroPoint)) {
    int8ToFloat(dst, src, scale, sizeQuad, zeroPoint);
    return;
  }
  const __m128 k4 = _mm_loadu_ps(scale);
  const __m256 k = _mm256_set_m128(k4, k4);
  const __m256i zero = _mm256_set1_epi32(static_cast<int32_t>(zeroPoint));
  size_t q = 0;
  for (; q + 2 <= sizeQuad; q += 2) {
    int64_t word;
    std::memcpy(&word, src + 4 * q, 8);
    const __m256i v = _mm256_cvtepi8_epi32(_mm_cvtsi64_si128(word));
    const __m256 f = _mm256_cvtepi32_ps(_mm256_sub_epi32(v, zero));
    _mm256_storeu_ps(dst + 4 * q, _mm256_mul_ps(f, k));
  }
  if (q < sizeQuad)
    int8ToFloatSse(dst + 4 * q, src + 4 * q, scale, sizeQuad - q, zeroPoint);
}

void castFloatToInt32(const float* src, int32_t* dst, size_t count) {
  for (size_t i = 0; i < count; ++i)
    dst[i] = saturatingFloatToInt32(src[i]);
}

void castFloatToByte(const float* src, uint8_t* dst, size_t count) {
  for (size_t i = 0; i < count; ++i)
    dst[i] = static_cast<uint8_t>(
        static_cast<uint32_t>(saturatingFloatToInt32(src[i])));
}

void castInt32ToFloat(const int32_t* src, float* dst, size_t count) {
  for (size_t i = 0; i < count; ++i)
    dst[i] = static_cast<float>(src[i]);
}

// Whole groups of four go through the vector path. The scalar loop takes the last zero to three
// elements, so no load or store reaches past count.
__attribute__((target("sse2"))) void castFloatToInt32Sse(const float* src,
                                                         int32_t* dst,
                                                         size_t count) {
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     SaturatingToInt4(_mm_loadu_ps(src + i)));
  }
  castFloatToInt32(src + i, dst + i, count - i);
}

__attribute__((target("avx2"))) void castFloatToInt32Avx2(const float* src,
                                                          int32_t* dst,
                                                          size_t count) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        SaturatingToInt8(_mm256_loadu_ps(src + i)));
  }
  // The remainder cascades: 15 elements are handled as 8 here, 4 in the SSE2 form and 3 in the
  // scalar loop.
  castFloatToInt32Sse(src + i, dst + i, count - i);
}

__attribute__((target("sse2"))) void castFloatToByteSse(const float* src,
                                                        uint8_t* dst,
                                                        size_t count) {
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const int32_t packed = LowBytes4(SaturatingToInt4(_mm_loadu_ps(src + i)));
    std::memcpy(dst + i, &packed, 4);
  }
  castFloatToByte(src + i, dst + i, count - i);
}

__attribute__((target("avx2"))) void castFloatToByteAvx2(const float* src,
                                                         uint8_t* dst,
                                                         size_t count) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const int64_t packed =
        LowBytes8(SaturatingToInt8(_mm256_loadu_ps(src + i)));
    std::memcpy(dst + i, &packed, 8);
  }
  castFloatToByteSse(src + i, dst + i, count - i);
}

// Integers beyond 2^24 may have no exact float, and the vector conversion rounds them as the
// scalar cast does: 16777217 becomes 16777216 when rounding to nearest.
__attribute__((target("sse2"))) void castInt32ToFloatSse(const int32_t* src,
                                                         float* dst,
                                                         size_t count) {
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    _mm_storeu_ps(dst + i, _mm_cvtepi32_ps(_mm_loadu_si128(
                               reinterpret_cast<const __m128i*>(src + i))));
  }
  castInt32ToFloat(src + i, dst + i, count - i);
}

__attribute__((target("avx2"))) void castInt32ToFloatAvx2(const int32_t* src,
                                                          float* dst,
                                                          size_t count) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    _mm256_storeu_ps(dst + i, _mm256_cvtepi32_ps(_mm256_loadu_si256(
                                  reinterpret_cast<const __m256i*>(src + i))));
  }
  castInt32ToFloatSse(src + i, dst + i, count - i);
}

}  // namespace

// Values other than 1 and 2 fall out of the switch to the scalar form. The other selectors follow
// the same pattern, so a new level needs a case in each of them.
FloatToInt8Fn floatToInt8For(SimdLevel level) {
  switch (LevelOf(level)) {
    case 2:
      return floatToInt8Avx2;
    case 1:
      return floatToInt8Sse;
  }
  return floatToInt8;
}

Int8ToFloatFn int8ToFloatFor(SimdLevel level) {
  switch (LevelOf(level)) {
    case 2:
      return int8ToFloatAvx2;
    case 1:
      return int8ToFloatSse;
  }
  return int8ToFloat;
}

CastFloatToInt32Fn castFloatToInt32For(SimdLevel level) {
  switch (LevelOf(level)) {
    case 2:
      return castFloatToInt32Avx2;
    case 1:
      return castFloatToInt32Sse;
  }
  return castFloatToInt32;
}

CastFloatToByteFn castFloatToByteFor(SimdLevel level) {
  switch (LevelOf(level)) {
    case 2:
      return castFloatToByteAvx2;
    case 1:
      return castFloatToByteSse;
  }
  return castFloatToByte;
}

CastInt32ToFloatFn castInt32ToFloatFor(SimdLevel level) {
  switch (LevelOf(level)) {
    case 2:
      return castInt32ToFloatAvx2;
    case 1:
      return castInt32ToFloatSse;
  }
  return castInt32ToFloat;
}

}  // namespace Ulmo
