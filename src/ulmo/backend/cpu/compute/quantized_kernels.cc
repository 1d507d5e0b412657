/*
 * Scalar and AVX2 kernels for 8-bit quantized data: average pooling, logistic, softmax,
 * element-wise addition and blocked dot products. The logistic and softmax kernels take
 * fixed-point constants that logisticConstants and softmaxConstants derive from float scales
 * beforehand, so their per-element work is integer arithmetic. The constants also carry an input
 * bound past which a kernel writes a fixed result without evaluating the exponential. Addition and
 * dot products have a scalar and an AVX2 form with the same signature, and callers reach the right
 * one through a function table chosen by SIMD level. That table is built once per process and
 * shared from then on.
 */
#include "ulmo/backend/cpu/compute/quantized_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ulmo/backend/cpu/compute/fixed_point.h"
#include "ulmo/backend/cpu/core_functions.h"

namespace Ulmo {

namespace quantized_kernels_detail {}
namespace fp = CPUFixedPoint;
namespace qk = quantized_kernels_detail;

// Pools each plane of 4-lane pixels separately; dims are batch, height, width, channels, with
// channels rounded up to whole blocks of 4. The divisor counts the pixels inside the input, so
// padding never dilutes the average. No zero point is applied: input and output are taken to share
// one quantization.
void averagePoolUint8C4(const uint8_t* input,
                        const int inputDims[4],
                        int strideX,
                        int strideY,
                        int padX,
                        int padY,
                        int kernelWidth,
                        int kernelHeight,
                        int lowerClamp,
                        int upperClamp,
                        uint8_t* output,
                        const int outputDims[4]) {
  const int n = inputDims[0], h = inputDims[1], w = inputDims[2];
  const int blocks = (inputDims[3] + 3) / 4;
  const int oh = outputDims[1], ow = outputDims[2];
  const int64_t inPlane = int64_t{h} * w * 4, outPlane = int64_t{oh} * ow * 4;
  // The second clamp to 0..255 keeps the cast from wrapping when the caller's limits reach outside
  // the byte range. lowerClamp must not exceed upperClamp, as std::clamp requires.
  auto clampOut = [&](int64_t v) {
    return static_cast<uint8_t>(std::clamp<int64_t>(
        std::clamp<int64_t>(v, lowerClamp, upperClamp), 0, 255));
  };
  for (int64_t plane = 0; plane < int64_t{n} * blocks; ++plane) {
    const uint8_t* src = input + plane * inPlane;
    uint8_t* dst = output + plane * outPlane;
    for (int oy = 0; oy < oh; ++oy) {
      const int64_t y0 = int64_t{oy} * strideY - padY;
      // Clipping the window to the input here replaces a bounds test per pixel. A window wholly in
      // the padding ends up with its end at or before its start, so the loops below do not run and
      // count stays 0.
      const int64_t yb = std::max<int64_t>(y0, 0);
      const int64_t ye = std::min<int64_t>(y0 + kernelHeight, h);
      for (int ox = 0; ox < ow; ++ox) {
        const int64_t x0 = int64_t{ox} * strideX - padX;
        const int64_t xb = std::max<int64_t>(x0, 0);
        const int64_t xe = std::min<int64_t>(x0 + kernelWidth, w);
        int64_t sum[4] = {0, 0, 0, 0};
        int64_t count = 0;
        for (int64_t y = yb; y < ye; ++y) {
          for (int64_t x = xb; x < xe; ++x) {
            const uint8_t* p = src + (y * w + x) * 4;
            for (int c = 0; c < 4; ++c)
              sum[c] += p[c];
            ++count;
          }
        }
        uint8_t* out = dst + (int64_t{oy} * ow + ox) * 4;
        // Adding count / 2 rounds halves up: a sum of 7 over 2 pixels gives (7 + 1) / 2 = 4. An
        // empty window skips the division and yields 0, which the clamp may still raise to
        // lowerClamp.
        for (int c = 0; c < 4; ++c)
          out[c] = clampOut(count ? (sum[c] + count / 2) / count : 0);
      }
    }
  }
}

// Prepares the multiplier and shift that turn a zero-point-adjusted input into a real value with
// 27 fraction bits, leaving 4 integer bits and the sign. A negative, infinite or NaN scale returns
// false and leaves *out at its defaults.
bool logisticConstants(float scale, LogisticConstants* out) {
  *out = LogisticConstants();
  if (!std::isfinite(scale) || scale < 0.0f)
    return false;
  int shift = 0;
  fp::quantizeMultiplier(double{scale} * double{1 << 27}, &out->multiplier,
                         &shift);
  out->leftShift = shift;
  // floor(15 * 2^27 / 2^shift), capped: a tiny scale admits every input.
  const double radius =
      std::floor(15.0 * double{1 << 27} / std::ldexp(1.0, shift));
  // Inputs within the radius stay at or below 15 * 2^27 after the left shift, which is under 2^31.
  // With a shift of 24 the radius is 15 * 2^3 = 120. The cap keeps the cast in range when the
  // shift is small or negative.
  out->radius = static_cast<int32_t>(std::min(radius, 2147483647.0));
  return true;
}

// The softmax counterpart of logisticConstants: differences from the row maximum are scaled by
// beta * scale into 26 fraction bits, leaving 5 integer bits. A NaN or negative product returns
// false with *out at its defaults.
bool softmaxConstants(float beta, float scale, SoftmaxConstants* out) {
  *out = SoftmaxConstants();
  double b = double{scale} * beta * double{1 << 26};
  if (std::isnan(b) || b < 0)
    return false;
  // An oversized or infinite product is cut to the largest 32-bit value instead of being rejected.
  b = std::min(b, 2147483647.0);
  int shift = 0;
  fp::quantizeMultiplier(b, &out->multiplier, &shift);
  out->shift = shift;
  // -floor(31 * 2^26 / 2^shift); only differences in [-255, 0] occur, so
  // the bound is kept within 32 bits.
  const double limit = std::floor(2080374784.0 / std::ldexp(1.0, shift));
  // With a shift of 24 the limit is 31 * 2^2 = 124, so entries more than 124 below the maximum get
  // probability 0. The result is never positive, so the maximum itself, at difference 0, always
  // passes the test.
  out->diffMin = static_cast<int32_t>(-std::min(limit, 2147483647.0));
  return true;
}

// The 4 is the number of integer bits and must match the 2^27 scale used in logisticConstants.
int32_t expOnNegativeValues(int32_t a) {
  return fp::expOnNegativeValuesQ(a, 4);
}

// Computes 1 / (1 + exp(-y)) at an output scale of 1/256. The dims are multiplied into one flat
// element count, so a zero dim writes nothing and a dimCount of 0 means a single element.
void logisticUint8(const uint8_t* input,
                   const int* dims,
                   int dimCount,
                   int32_t zeroPoint,
                   int32_t radius,
                   int32_t multiplier,
                   int32_t leftShift,
                   uint8_t* output) {
  int64_t n = 1;
  for (int i = 0; i < dimCount; ++i)
    n *= dims[i];
  for (int64_t i = 0; i < n; ++i) {
    // The subtraction is done in 64 bits so that an extreme zero point cannot overflow it. The two
    // radius tests that follow guarantee that x fits 32 bits afterwards, which the cast in the
    // right-shift branch relies on.
    const int64_t x = int64_t{input[i]} - zeroPoint;
    if (x < -int64_t{radius}) {
      output[i] = 0;
      continue;
    }
    if (x > radius) {
      output[i] = 255;
      continue;
    }
    int32_t y;
    if (leftShift >= 0) {
      // A shift of 32 already saturates every nonzero x, so capping there changes no result and
      // keeps the product within 64 bits.
      const int shift = std::min(leftShift, 32);
      y = fp::SaturatingDoublingHighMul(
          fp::saturateInt32(x * (int64_t{1} << shift)), multiplier);
    } else {
      y = fp::RoundingDivideByPOT(
          fp::SaturatingDoublingHighMul(static_cast<int32_t>(x), multiplier),
          -leftShift);
    }
    int32_t value;
    // Exactly one half, 2^30 with 31 fraction bits; the final rounding shift by 23 makes it 128.
    if (y == 0) {
      value = int32_t{1} << 30;
    } else {
      // The exponential takes a non-positive argument, so the curve is evaluated for the magnitude
      // and mirrored below for negative y as 1 - r. Negating in 64 bits covers INT32_MIN, which
      // has no positive 32-bit counterpart.
      const int32_t magnitude = y > 0 ? y : fp::saturateInt32(-int64_t{y});
      const int32_t r =
          fp::ReciprocalOfOnePlus(expOnNegativeValues(-magnitude));
      value = y > 0 ? r : fp::kInt32Max - r;
    }
    // Going from 31 fraction bits to 8 can round a value near one up to 256, hence the cap at 255.
    output[i] =
        static_cast<uint8_t>(std::min(fp::RoundingDivideByPOT(value, 23), 255));
  }
}

namespace quantized_kernels_detail {

// Scales a difference d to 26 fraction bits with the constants from softmaxConstants, shifting
// left before the multiply or right after it. The left shift saturates and is capped at 32, where
// every nonzero d is saturated already.
int32_t softmaxInput(int32_t d, int32_t multiplier, int32_t shift) {
  if (shift >= 0) {
    return fp::SaturatingDoublingHighMul(
        fp::saturateInt32(int64_t{d} * (int64_t{1} << std::min(shift, 32))),
        multiplier);
  }
  return fp::RoundingDivideByPOT(fp::SaturatingDoublingHighMul(d, multiplier),
                                 -shift);
}

// __builtin_clz is undefined for 0, so that case is answered here.
int countLeadingZeros(uint32_t v) {
  return v ? __builtin_clz(v) : 32;
}

}  // namespace quantized_kernels_detail

// Works on each row of shape[3] values in two passes: one sums the exponentials of the differences
// from the row maximum, the other multiplies each exponential by the reciprocal of that sum.
// Subtracting the maximum keeps every exponent at or below 0, and the output scale is 1/256.
void quantizedSoftmaxUint8(const uint8_t* input,
                           const int shape[4],
                           int32_t multiplier,
                           int32_t shift,
                           int32_t diffMin,
                           uint8_t* output) {
  const int64_t rows = int64_t{shape[0]} * shape[1] * shape[2];
  const int64_t c = shape[3];
  // Differences from the row maximum lie in [-255, 0]: their exponentials
  // are computed once per call, not once per element.
  int32_t expOf[256];
  for (int k = 0; k < 256; ++k) {
    // Entries below diffMin are never read, because both passes test the difference first; the 0
    // is just a filler.
    expOf[k] = -k >= diffMin
                   ? fp::ExpOfNegative(qk::softmaxInput(-k, multiplier, shift))
                   : 0;
  }
  for (int64_t row = 0; row < rows; ++row) {
    const uint8_t* in = input + row * c;
    uint8_t* out = output + row * c;
    // An empty row has no maximum to dereference.
    if (c <= 0)
      continue;
    const int32_t maxValue = *std::max_element(in, in + c);
    int64_t sum = 0;
    for (int64_t i = 0; i < c; ++i) {
      const int32_t d = int32_t{in[i]} - maxValue;
      // Dropping 12 bits leaves 19 fraction bits and gives the sum headroom for many channels.
      if (d >= diffMin)
        sum += fp::RoundingDivideByPOT(expOf[-d], 12);
    }
    // The maximum's own term makes the sum at least 2^19. From 2^28 on the
    // exponent below passes 31: each probability is then at most 1/512 and
    // rounds to 0 at scale 256, which the 64-bit division gives as well.
    if (sum >= (int64_t{1} << 31)) {
      std::memset(out, 0, static_cast<size_t>(c));
      continue;
    }
    // Normalizes the sum to (1 + f) * 2^(12 - z) with f in [0, 1): the shift moves its top bit to
    // bit 31, and removing that bit leaves f with 31 fraction bits, the form ReciprocalOfOnePlus
    // takes.
    const int z = qk::countLeadingZeros(static_cast<uint32_t>(sum));
    const uint32_t shifted = static_cast<uint32_t>(sum) << z;
    const int32_t scale = fp::ReciprocalOfOnePlus(
        static_cast<int32_t>(shifted - (uint32_t{1} << 31)));
    // 31 fraction bits less 8 for the output scale, plus the 12 - z from normalizing, make 35 - z.
    // For two equal values the sum is 2^20 and z is 11, so a product near 2^31 is shifted by 24
    // and both outputs are 128.
    const int exponent = 35 - z;
    for (int64_t i = 0; i < c; ++i) {
      const int32_t d = int32_t{in[i]} - maxValue;
      if (d < diffMin) {
        out[i] = 0;
        continue;
      }
      const int64_t v = fp::roundingDivideByPOT64(
          fp::SaturatingDoublingHighMul(scale, expOf[-d]), exponent);
      // A row with one dominant value reaches 256, which would wrap to 0 without the clamp.
      out[i] = static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
    }
  }
}

// Each output row holds 8 sums: the 4 weight lanes against the first 16-byte half of every source
// block, then the same lanes against the second half. Weights advance 64 bytes per block and row
// by row, while the source is reused for every row. With blockCount 0 the sums are just the
// negated offsets.
void int8DotBlocks(int32_t* dst,
                   const int8_t* source,
                   const int8_t* weights,
                   const int32_t offsets[2],
                   size_t blockCount,
                   size_t dstRowStride,
                   size_t rowCount) {
  for (size_t r = 0; r < rowCount; ++r) {
    // dstRowStride is in bytes, so a stride of 32 packs the rows of 8 values without gaps.
    int32_t* row = dst + (r * dstRowStride) / 4;
    const int8_t* wr = weights + r * blockCount * 64;
    for (int hgroup = 0; hgroup < 2; ++hgroup) {
      for (int lane = 0; lane < 4; ++lane) {
        // 16-bit products summed in 32 bits, wrapping as the SIMD forms do.
        uint32_t acc = 0;
        for (size_t b = 0; b < blockCount; ++b) {
          const int8_t* w = wr + b * 64 + lane * 16;
          const int8_t* s = source + b * 32 + hgroup * 16;
          for (int l = 0; l < 16; ++l)
            acc += static_cast<uint32_t>(int16_t(w[l] * s[l]));
        }
        row[hgroup * 4 + lane] =
            static_cast<int32_t>(acc - static_cast<uint32_t>(offsets[hgroup]));
      }
    }
  }
}

// Brings both inputs to a common scale, adds them, then rescales the sum to the output scale. Each
// rescale is a left multiply, a doubling high multiply and a rounding right shift.
void quantizedAddUint8(const uint8_t* in0,
                       const uint8_t* in1,
                       uint8_t* out,
                       size_t count,
                       const QuantizedAddConstants& k) {
  for (size_t i = 0; i < count; ++i) {
    // This product is plain 32-bit arithmetic, so the constants must keep (offset + 255) * leftMul
    // in range.
    const int32_t a0 = (k.offset0 + in0[i]) * k.leftMul0;
    const int32_t a = fp::RoundingDivideByPOT(
        fp::SaturatingDoublingHighMul(a0, k.m0), k.right0);
    const int32_t b0 = (k.offset1 + in1[i]) * k.leftMul1;
    const int32_t b = fp::RoundingDivideByPOT(
        fp::SaturatingDoublingHighMul(b0, k.m1), k.right1);
    // The sum and left shift are taken in 64 bits and then saturated, so a large sum sticks at the
    // limit instead of changing sign.
    const int32_t s =
        fp::saturateInt32((int64_t{a} + b) * (int64_t{1} << k.outLeft));
    const int64_t o =
        int64_t{fp::RoundingDivideByPOT(
            fp::SaturatingDoublingHighMul(s, k.mOut), k.outRight)} +
        k.outputOffset;
    out[i] = static_cast<uint8_t>(std::clamp<int64_t>(o, k.minOut, k.maxOut));
  }
}

namespace quantized_kernels_detail {

// Even 64-bit lanes of the doubling high product, the result in the low 32
// bits of each lane.
__attribute__((target("avx2"))) inline __m256i doublingHighMulEvenAvx2(
    __m256i x,
    __m256i y) {
  // The nudge of 2^30, or 1 - 2^30 for negatives, rounds the truncating division to nearest with
  // halves upward. For 1 * 2^30, half of 2^31, the result is 1; for -1 * 2^30 it is 0.
  const __m256i nudgePos = _mm256_set1_epi64x(int64_t{1} << 30);
  const __m256i nudgeNeg = _mm256_set1_epi64x(1 - (int64_t{1} << 30));
  const __m256i bias = _mm256_set1_epi64x((int64_t{1} << 31) - 1);
  const __m256i p = _mm256_mul_epi32(x, y);
  const __m256i neg = _mm256_cmpgt_epi64(_mm256_setzero_si256(), p);
  __m256i v = _mm256_add_epi64(p, _mm256_blendv_epi8(nudgePos, nudgeNeg, neg));
  // Division by 2^31 truncating toward zero: a floor after adding 2^31 - 1
  // to negatives. The low 32 bits of the logical shift are those of the
  // arithmetic one.
  v = _mm256_add_epi64(v, _mm256_and_si256(neg, bias));
  return _mm256_srli_epi64(v, 31);
}

// Eight lanes of SaturatingDoublingHighMul(a, m) for a non-negative m; the
// saturating corner (both INT32_MIN) cannot occur.
__attribute__((target("avx2"))) inline __m256i doublingHighMulAvx2(__m256i a,
                                                                   __m256i m) {
  // The 64-bit multiply reads the low half of each 64-bit lane, so odd lanes are shifted down,
  // multiplied separately and shifted back up. The blend then discards the leftover high bits of
  // the even results.
  const __m256i even = doublingHighMulEvenAvx2(a, m);
  const __m256i odd = doublingHighMulEvenAvx2(_mm256_srli_epi64(a, 32),
                                              _mm256_srli_epi64(m, 32));
  return _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
}

// Divides by 2^e, rounding to nearest with halves away from zero. For e = 2, x = 6 leaves
// remainder 2 over threshold 1 and gives 1 + 1 = 2; x = -6 has remainder 2 but threshold 2, so the
// floor of -2 stands.
__attribute__((target("avx2"))) inline __m256i roundingDivideAvx2(__m256i x,
                                                                  int e) {
  if (e <= 0)
    return x;
  const __m128i count = _mm_cvtsi32_si128(e);
  const __m256i mask = _mm256_set1_epi32(
      static_cast<int32_t>(e >= 31 ? 0x7fffffff : (int32_t{1} << e) - 1));
  const __m256i remainder = _mm256_and_si256(x, mask);
  const __m256i negative = _mm256_cmpgt_epi32(_mm256_setzero_si256(), x);
  const __m256i threshold = _mm256_sub_epi32(_mm256_srli_epi32(mask, 1),
                                             negative);  // + 1 when x < 0
  const __m256i up = _mm256_cmpgt_epi32(remainder, threshold);
  // The comparison yields -1 where rounding up is due, so subtracting it adds 1.
  return _mm256_sub_epi32(_mm256_sra_epi32(x, count), up);
}

__attribute__((target("avx2"))) void quantizedAddUint8Avx2(
    const uint8_t* in0,
    const uint8_t* in1,
    uint8_t* out,
    size_t count,
    const QuantizedAddConstants& k) {
  // Shifts past 31 are refused when the constants are made; 31 is the last
  // the 32-bit lanes hold.
  if (k.right0 > 31 || k.right1 > 31 || k.outRight > 31 || k.outLeft > 31 ||
      k.m0 < 0 || k.m1 < 0 || k.mOut < 0) {
    // Negative multipliers also go to the scalar form, since doublingHighMulAvx2 has no handling
    // for the saturating corner.
    quantizedAddUint8(in0, in1, out, count, k);
    return;
  }
  const __m256i off0 = _mm256_set1_epi32(k.offset0);
  const __m256i off1 = _mm256_set1_epi32(k.offset1);
  const __m256i lm0 = _mm256_set1_epi32(k.leftMul0);
  const __m256i lm1 = _mm256_set1_epi32(k.leftMul1);
  const __m256i m0 = _mm256_set1_epi32(k.m0);
  const __m256i m1 = _mm256_set1_epi32(k.m1);
  const __m256i mOut = _mm256_set1_epi32(k.mOut);
  const __m256i zOut = _mm256_set1_epi32(k.outputOffset);
  const __m256i lo = _mm256_set1_epi32(k.minOut);
  const __m256i hi = _mm256_set1_epi32(k.maxOut);
  // Clamping the sum to the 32-bit limits shifted right by outLeft ensures that the later left
  // shift cannot overflow a lane.
  const __m256i sMax = _mm256_set1_epi32(fp::kInt32Max >> k.outLeft);
  const __m256i sMin = _mm256_set1_epi32(fp::kInt32Min >> k.outLeft);
  const __m128i leftCount = _mm_cvtsi32_si128(k.outLeft);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m128i b0, b1;
    // Copies exactly 8 bytes, so nothing past the inputs is read; the widening below uses just
    // that low half of the register.
    std::memcpy(&b0, in0 + i, 8);
    std::memcpy(&b1, in1 + i, 8);
    __m256i a = _mm256_mullo_epi32(
        _mm256_add_epi32(_mm256_cvtepu8_epi32(b0), off0), lm0);
    a = roundingDivideAvx2(doublingHighMulAvx2(a, m0), k.right0);
    __m256i b = _mm256_mullo_epi32(
        _mm256_add_epi32(_mm256_cvtepu8_epi32(b1), off1), lm1);
    b = roundingDivideAvx2(doublingHighMulAvx2(b, m1), k.right1);
    __m256i s = _mm256_add_epi32(a, b);
    s = _mm256_min_epi32(_mm256_max_epi32(s, sMin), sMax);
    s = _mm256_sll_epi32(s, leftCount);
    __m256i o = roundingDivideAvx2(doublingHighMulAvx2(s, mOut), k.outRight);
    o = _mm256_add_epi32(o, zOut);
    o = _mm256_min_epi32(_mm256_max_epi32(o, lo), hi);
    // Packing the two 128-bit halves explicitly keeps the elements in order, which a 256-bit pack
    // would interleave.
    const __m128i packed16 = _mm_packus_epi32(_mm256_castsi256_si128(o),
                                              _mm256_extracti128_si256(o, 1));
    const __m128i packed8 = _mm_packus_epi16(packed16, packed16);
    std::memcpy(out + i, &packed8, 8);
  }
  // The scalar form finishes the last 0 to 7 elements.
  quantizedAddUint8(in0 + i, in1 + i, out + i, count - i, k);
}

// Keeps one accumulator per source half and weight lane and loads each source half once per block
// for all 4 lanes. The layout is that of int8DotBlocks.
__attribute__((target("avx2"))) void int8DotBlocksAvx2(int32_t* dst,
                                                       const int8_t* source,
                                                       const int8_t* weights,
                                                       const int32_t offsets[2],
                                                       size_t blockCount,
                                                       size_t dstRowStride,
                                                       size_t rowCount) {
  for (size_t r = 0; r < rowCount; ++r) {
    int32_t* row = dst + (r * dstRowStride) / 4;
    const int8_t* wr = weights + r * blockCount * 64;
    __m256i acc[2][4];
    for (auto& g : acc) {
      for (auto& lane : g)
        lane = _mm256_setzero_si256();
    }
    for (size_t b = 0; b < blockCount; ++b) {
      __m256i s[2];
      for (int h = 0; h < 2; ++h) {
        s[h] = _mm256_cvtepi8_epi16(_mm_loadu_si128(
            reinterpret_cast<const __m128i*>(source + b * 32 + h * 16)));
      }
      for (int lane = 0; lane < 4; ++lane) {
        const __m256i w = _mm256_cvtepi8_epi16(_mm_loadu_si128(
            reinterpret_cast<const __m128i*>(wr + b * 64 + lane * 16)));
        // Each 32-bit lane gains the sum of two products of at most 16384 in magnitude, so the
        // pair cannot overflow.
        for (int h = 0; h < 2; ++h)
          acc[h][lane] =
              _mm256_add_epi32(acc[h][lane], _mm256_madd_epi16(w, s[h]));
      }
    }
    for (int h = 0; h < 2; ++h) {
      for (int lane = 0; lane < 4; ++lane) {
        alignas(32) int32_t parts[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(parts), acc[h][lane]);
        // Unsigned addition wraps without undefined behaviour, and since the order of addition
        // does not matter modulo 2^32, the total equals the scalar one.
        uint32_t total = 0;
        for (int32_t p : parts)
          total += static_cast<uint32_t>(p);
        row[h * 4 + lane] =
            static_cast<int32_t>(total - static_cast<uint32_t>(offsets[h]));
      }
    }
  }
}

}  // namespace quantized_kernels_detail

// Starts from the scalar forms and replaces them when AVX2 is usable. The requested level is
// capped by what the CPU supports, so asking for too much cannot select instructions it lacks;
// levels below AVX2 keep the scalar forms.
QuantizedFunctionTable quantizedFunctionsFor(SimdLevel level) {
  QuantizedFunctionTable t;
  t.int8DotBlocks = int8DotBlocks;
  t.quantizedAddUint8 = quantizedAddUint8;
  const SimdLevel usable = std::min(level, cpuSimdLevel());
  if (usable >= SimdLevel::kAvx2) {
    t.int8DotBlocks = qk::int8DotBlocksAvx2;
    t.quantizedAddUint8 = qk::quantizedAddUint8Avx2;
  }
  return t;
}

// The table is built on the first call, with thread-safe initialization, so a configured level
// that changes later has no effect on it.
const QuantizedFunctionTable& quantizedFunctions() {
  static const QuantizedFunctionTable table =
      quantizedFunctionsFor(configuredSimdLevel());
  return table;
}

}  // namespace Ulmo
