/*
 * Row-wise numeric kernels for packed float, int8, uint8 and int32 data: layer normalisation, row
 * sums, pairwise max/min folds, argmax, ReLU and zero-point subtraction. Plain, SSE2 and AVX2
 * forms stand side by side, and rowKernelsFor picks one set as a table of function pointers. The
 * public functions at the end go through a table chosen on first use and kept for the life of the
 * process. Wider forms do the bulk of the data and hand the remainder to a narrower form. They
 * keep the plain form's order of additions and its choice among equal values and NaNs, so a change
 * to a plain loop must be carried into its vector forms.
 */
#include "ulmo/backend/cpu/compute/row_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "ulmo/backend/cpu/core_functions.h"

namespace Ulmo {

namespace {

// ---------------------------------------------------------------- plain

float SumInOrder(const float* src, size_t count) {
  // Float addition is not associative, so this left-to-right order is part of the result. The
  // block kernels below give each row a lane of its own to keep the same order; splitting one row
  // over several lanes would change the rounding.
  float sum = 0.0f;
  for (size_t i = 0; i < count; ++i)
    sum += src[i];
  return sum;
}

// Second pass of the variance: it needs the finished mean, so it cannot be merged into SumInOrder.
// The additions again run in index order.
float SquaresInOrder(const float* src, size_t count, float mean) {
  float squares = 0.0f;
  for (size_t i = 0; i < count; ++i) {
    const float d = src[i] - mean;
    squares += d * d;
  }
  return squares;
}

// Divides by count, not count - 1, so count must not be 0. Epsilon sits inside the root and keeps
// a constant row finite: squares = 0 gives 1 / sqrt(epsilon). For the row 1, 3 the mean is 2,
// squares 2 and variance 1, so the factor is 1 when epsilon is 0.
float InverseDeviation(float squares, size_t count, float epsilon) {
  const float variance = squares / static_cast<float>(count);
  return 1.0f / std::sqrt(variance + epsilon);
}

// Gamma and beta are applied only when both are given; one without the other is ignored. The
// vector forms finish their last few values here, so the order subtract, scale, multiply, add has
// to stay the same in all of them.
void NormalizeRow(float* dst,
                  const float* src,
                  const float* gamma,
                  const float* beta,
                  size_t count,
                  float mean,
                  float s) {
  if (gamma && beta) {
    for (size_t i = 0; i < count; ++i)
      dst[i] = (src[i] - mean) * s * gamma[i] + beta[i];
  } else {
    for (size_t i = 0; i < count; ++i)
      dst[i] = (src[i] - mean) * s;
  }
}

void LayerNormRowsScalar(float* dst,
                         const float* src,
                         const float* gamma,
                         const float* beta,
                         size_t count,
                         size_t rows,
                         float epsilon) {
  // An empty row has nothing to write, and its mean would be 0 / 0.
  if (count == 0)
    return;
  for (size_t r = 0; r < rows; ++r) {
    const float* s = src + r * count;
    const float mean = SumInOrder(s, count) / static_cast<float>(count);
    // The row is read completely for mean and deviation before anything is written, so dst may be
    // the same row as src.
    const float inv =
        InverseDeviation(SquaresInOrder(s, count, mean), count, epsilon);
    NormalizeRow(dst + r * count, s, gamma, beta, count, mean, inv);
  }
}

// Rows lie back to back, count values apart. The sum replaces dst[r] rather than adding to it, and
// an empty row gives 0.
void SumRowsScalar(float* dst, const float* src, size_t count, size_t rows) {
  for (size_t r = 0; r < rows; ++r)
    dst[r] = SumInOrder(src + r * count, count);
}

// Plain comparisons (a NaN never replaces a lane), which the compiler
// keeps in registers, unlike calls to fmax.
void FoldMaxPairsScalar(const float* src, float* acc, size_t count) {
  // acc is both input and output, so the caller seeds it and can fold several stretches in
  // succession. A NaN already in acc stays there, because comparisons with it are false.
  float a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3];
  // Each block of 8 floats holds two neighbouring values for each of the four lanes: 0 and 1 go to
  // lane 0, 2 and 3 to lane 1, and so on. With acc all 0, the block 1 5 2 0 3 3 9 4 leaves 5 2 3
  // 9.
  for (size_t i = 0; i < count; ++i, src += 8) {
    a0 = src[0] > a0 ? src[0] : a0;
    a1 = src[2] > a1 ? src[2] : a1;
    a2 = src[4] > a2 ? src[4] : a2;
    a3 = src[6] > a3 ? src[6] : a3;
    a0 = src[1] > a0 ? src[1] : a0;
    a1 = src[3] > a1 ? src[3] : a1;
    a2 = src[5] > a2 ? src[5] : a2;
    a3 = src[7] > a3 ? src[7] : a3;
  }
  acc[0] = a0;
  acc[1] = a1;
  acc[2] = a2;
  acc[3] = a3;
}

// Mirror image of FoldMaxPairsScalar: same layout, strict less-than, so the first of equal values
// and a NaN in acc are kept in the same way.
void FoldMinPairsScalar(const float* src, float* acc, size_t count) {
  float a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3];
  for (size_t i = 0; i < count; ++i, src += 8) {
    a0 = src[0] < a0 ? src[0] : a0;
    a1 = src[2] < a1 ? src[2] : a1;
    a2 = src[4] < a2 ? src[4] : a2;
    a3 = src[6] < a3 ? src[6] : a3;
    a0 = src[1] < a0 ? src[1] : a0;
    a1 = src[3] < a1 ? src[3] : a1;
    a2 = src[5] < a2 ? src[5] : a2;
    a3 = src[7] < a3 ? src[7] : a3;
  }
  acc[0] = a0;
  acc[1] = a1;
  acc[2] = a2;
  acc[3] = a3;
}

void ArgMaxFloatScalar(const float* src,
                       float* outMax,
                       int32_t* outIndex,
                       size_t count) {
  // The first value is read before the loop, so at least one pack is required. count is in packs
  // of four floats, while the index counts single floats: NaN 2 5 5 gives maximum 5 at index 2.
  float best = src[0];
  int32_t index = 0;
  for (size_t i = 1; i < 4 * count; ++i) {
    // Only a strictly greater value replaces the maximum, so a NaN (which
    // compares false) never does; a NaN first value is replaced by any
    // number.
    if (src[i] > best || (std::isnan(best) && !std::isnan(src[i]))) {
      best = src[i];
      index = static_cast<int32_t>(i);
    }
  }
  *outMax = best;
  *outIndex = index;
}

void ArgMaxInt32Scalar(const int32_t* src,
                       int32_t* outMax,
                       int32_t* outIndex,
                       size_t count) {
  int32_t best = src[0];
  int32_t index = 0;
  for (size_t i = 1; i < 4 * count; ++i) {
    // Strictly greater keeps the first of equal maxima, which the vector forms reproduce by
    // searching for the maximum from the front.
    if (src[i] > best) {
      best = src[i];
      index = static_cast<int32_t>(i);
    }
  }
  *outMax = best;
  *outIndex = index;
}

// Here count is a number of bytes, unlike the argmax kernels, where it is a number of packs of
// four.
void ReluInt8Scalar(int8_t* dst, const int8_t* src, size_t count) {
  for (size_t i = 0; i < count; ++i)
    dst[i] = src[i] >= 0 ? src[i] : 0;
}

// Handles the columns from `from` up to but not including `to`, so a vector loop can pass on the
// point where it stopped. The difference is taken in 32 bits and then narrowed: 3 with zero point
// 128 gives -125.
void SubtractZeroPointRow(int16_t* d,
                          const uint8_t* s,
                          int32_t zeroPoint,
                          size_t from,
                          size_t to) {
  for (size_t x = from; x < to; ++x)
    d[x] = static_cast<int16_t>(static_cast<int32_t>(s[x]) - zeroPoint);
}

void SubtractZeroPointInt16Scalar(int16_t* dst,
                                  const uint8_t* src,
                                  int32_t zeroPoint,
                                  size_t width,
                                  size_t height,
                                  size_t dstStride,
                                  size_t srcStride) {
  // dstStride is in bytes and is turned into int16 elements, an odd stride being rounded down: 18
  // gives 9, 17 gives 8. srcStride needs no conversion because source values are single bytes.
  const size_t dstStep = (dstStride & ~size_t{1}) / sizeof(int16_t);
  // width counts packs of four values, hence 4 * width per row. What lies between the end of a row
  // and the next stride is left untouched.
  for (size_t y = 0; y < height; ++y)
    SubtractZeroPointRow(dst + y * dstStep, src + y * srcStride, zeroPoint, 0,
                         4 * width);
}

// The first position of `value` among n floats (== , so -0 matches +0 as
// the plain loop's strict comparison treats them), or -1.
int FirstEqual(const float* src, size_t n, float value) {
  // A NaN compares unequal to itself, so searching for one gives -1.
  for (size_t i = 0; i < n; ++i) {
    if (src[i] == value)
      return static_cast<int>(i);
  }
  return -1;
}

// ---------------------------------------------------------------- SSE2
//
// Row sums keep each row's index order: W rows side by side, one per lane,
// their columns transposed into lanes, so every lane adds its own row in
// order. Two groups of rows run interleaved to hide the adder's latency.

template <int kGroups, bool kSquares>
__attribute__((target("sse2"))) void ColumnSumsSse(const float* src,
                                                   size_t stride,
                                                   size_t count,
                                                   const float* mean,
                                                   float* out) {
  // mean is read only when kSquares is set and may be null otherwise. It must not overlap out: the
  // leftover columns still read mean after out has been stored.
  __m128 acc[kGroups], m[kGroups];
  for (int g = 0; g < kGroups; ++g) {
    acc[g] = _mm_setzero_ps();
    m[g] = kSquares ? _mm_loadu_ps(mean + 4 * g) : _mm_setzero_ps();
  }
  size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    for (int g = 0; g < kGroups; ++g) {
      const float* s = src + 4 * g * stride + j;
      __m128 r0 = _mm_loadu_ps(s);
      __m128 r1 = _mm_loadu_ps(s + stride);
      __m128 r2 = _mm_loadu_ps(s + 2 * stride);
      __m128 r3 = _mm_loadu_ps(s + 3 * stride);
      // After the transposition r0 holds column j of the four rows, r1 column j + 1, and so on.
      // Adding r0 to r3 one after another therefore gives each lane its own row in index order.
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      const __m128 columns[4] = {r0, r1, r2, r3};
      for (__m128 v : columns) {
        if (kSquares) {
          v = _mm_sub_ps(v, m[g]);
          v = _mm_mul_ps(v, v);
        }
        acc[g] = _mm_add_ps(acc[g], v);
      }
    }
  }
  // The lanes have to be stored before the leftover columns, which continue from these partial
  // sums. With count = 10 the vector loop covers columns 0 to 7, and 8 and 9 are added last, as in
  // the plain loop.
  for (int g = 0; g < kGroups; ++g)
    _mm_storeu_ps(out + 4 * g, acc[g]);
  for (int r = 0; r < 4 * kGroups; ++r) {
    const float* s = src + r * stride;
    for (size_t k = j; k < count; ++k) {
      const float d = kSquares ? s[k] - mean[r] : s[k];
      out[r] += kSquares ? d * d : d;
    }
  }
}

__attribute__((target("sse2"))) void NormalizeRowSse(float* dst,
                                                     const float* src,
                                                     const float* gamma,
                                                     const float* beta,
                                                     size_t count,
                                                     float mean,
                                                     float s) {
  const __m128 m = _mm_set1_ps(mean), sv = _mm_set1_ps(s);
  size_t i = 0;
  // The test for gamma and beta stands outside the loops and matches NormalizeRow, so the vector
  // part and the tail take the same branch.
  if (gamma && beta) {
    for (; i + 4 <= count; i += 4) {
      __m128 v = _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(src + i), m), sv);
      v = _mm_add_ps(_mm_mul_ps(v, _mm_loadu_ps(gamma + i)),
                     _mm_loadu_ps(beta + i));
      _mm_storeu_ps(dst + i, v);
    }
  } else {
    for (; i + 4 <= count; i += 4)
      _mm_storeu_ps(dst + i,
                    _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(src + i), m), sv));
  }
  // Null pointers are passed on as null and not advanced: null plus an offset would no longer test
  // as null, and the tail would read gamma and beta that do not exist.
  NormalizeRow(dst + i, src + i, gamma ? gamma + i : nullptr,
               beta ? beta + i : nullptr, count - i, mean, s);
}

// Rows in blocks of kBlock through `columnSums` (kBlock sums of `count`
// columns, plain or squared differences from `mean`), the rest one by one.
template <size_t kBlock, typename ColumnSums, typename Normalize>
void LayerNormRowsBlocked(float* dst,
                          const float* src,
                          const float* gamma,
                          const float* beta,
                          size_t count,
                          size_t rows,
                          float epsilon,
                          ColumnSums columnSums,
                          Normalize normalize) {
  // Nothing to write for empty rows; this also avoids dividing by 0 below.
  if (count == 0)
    return;
  size_t r = 0;
  float mean[kBlock], inv[kBlock], sums[kBlock];
  for (; r + kBlock <= rows; r += kBlock) {
    const float* s = src + r * count;
    // Two passes over the same rows: plain sums first, with no mean needed, then squared
    // differences once the means are known. sums is reused by the second pass, so the means must
    // be taken out in between.
    columnSums(s, count, nullptr, sums, false);
    for (size_t k = 0; k < kBlock; ++k)
      mean[k] = sums[k] / static_cast<float>(count);
    columnSums(s, count, mean, sums, true);
    for (size_t k = 0; k < kBlock; ++k)
      inv[k] = InverseDeviation(sums[k], count, epsilon);
    // Writing starts once both passes over the block are done, so dst may be equal to src.
    for (size_t k = 0; k < kBlock; ++k) {
      normalize(dst + (r + k) * count, s + k * count, gamma, beta, count,
                mean[k], inv[k]);
    }
  }
  // Fewer than kBlock rows remain, for example 3 of 19 with blocks of 8. They are summed in the
  // same index order, so a row's result does not hinge on whether it fell into a block.
  for (; r < rows; ++r) {
    const float* s = src + r * count;
    const float m = SumInOrder(s, count) / static_cast<float>(count);
    const float v =
        InverseDeviation(SquaresInOrder(s, count, m), count, epsilon);
    normalize(dst + r * count, s, gamma, beta, count, m, v);
  }
}

void LayerNormRowsSse(float* dst,
                      const float* src,
                      const float* gamma,
                      const float* beta,
                      size_t count,
                      size_t rows,
                      float epsilon) {
  // The block size 8 has to equal 4 * kGroups of the ColumnSumsSse calls below, since those write
  // that many sums into arrays of kBlock floats.
  LayerNormRowsBlocked<8>(
      dst, src, gamma, beta, count, rows, epsilon,
      [](const float* s, size_t n, const float* mean, float* out,
         bool squares) {
        // Turns the run-time flag into a template argument, so the inner loop of ColumnSumsSse
        // carries no test per column.
        if (squares)
          ColumnSumsSse<2, true>(s, n, n, mean, out);
        else
          ColumnSumsSse<2, false>(s, n, n, mean, out);
      },
      NormalizeRowSse);
}

void SumRowsSse(float* dst, const float* src, size_t count, size_t rows) {
  size_t r = 0;
  // Eight rows at a time as two groups of four; up to 7 remaining rows go to the plain form.
  for (; r + 8 <= rows; r += 8)
    ColumnSumsSse<2, false>(src + r * count, count, count, nullptr, dst + r);
  SumRowsScalar(dst + r, src + r * count, count, rows - r);
}

// The plain fold applies each value in turn with "x > acc ? x : acc", which
// keeps the first of equal values; _mm_max_ps(x, acc) is that same choice
// lane by lane. Runs of blocks fold independently (later runs from -inf,
// or +inf for the minimum) and are then combined in order with the same
// choice, which gives the plain result bit for bit: the first of equal
// maxima still wins, and NaNs are skipped in either form.
template <bool kMax>
__attribute__((target("sse2"))) __m128 PickSse(__m128 x, __m128 acc) {
  // The operand order matters: these instructions return the second operand when either one is a
  // NaN or both are zeros. Swapping them would let a NaN from the data into acc and change which
  // of +0 and -0 is kept.
  return kMax ? _mm_max_ps(x, acc) : _mm_min_ps(x, acc);
}

template <bool kMax>
__attribute__((target("sse2"))) __m128 FoldBlockSse(const float* s,
                                                    __m128 acc) {
  // The two shuffles split s0 .. s7 into s0 s2 s4 s6 and s1 s3 s5 s7, one value per lane in each.
  // The even positions are folded first because they come first in memory.
  const __m128 lo = _mm_loadu_ps(s), hi = _mm_loadu_ps(s + 4);
  acc = PickSse<kMax>(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)), acc);
  return PickSse<kMax>(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)), acc);
}

template <bool kMax>
__attribute__((target("sse2"))) void FoldPairsSse(const float* src,
                                                  float* acc,
                                                  size_t count) {
  constexpr int kRuns = 4;
  const float start = kMax ? -std::numeric_limits<float>::infinity()
                           : std::numeric_limits<float>::infinity();
  __m128 a[kRuns];
  // Only the first run starts from the caller's acc, as it covers the earliest blocks. The others
  // start from the neutral infinity, which no number loses against.
  a[0] = _mm_loadu_ps(acc);
  for (int k = 1; k < kRuns; ++k)
    a[k] = _mm_set1_ps(start);
  // Runs are contiguous stretches of blocks. With count = 10 each has 2 blocks, the runs start at
  // blocks 0, 2, 4 and 6, and blocks 8 and 9 are left over.
  const size_t run = count / kRuns;
  for (size_t i = 0; i < run; ++i) {
    for (int k = 0; k < kRuns; ++k)
      a[k] = FoldBlockSse<kMax>(src + 8 * (k * run + i), a[k]);
  }
  // The leftover blocks follow the last run in memory, so they must go into that run to keep the
  // order. With fewer than 4 blocks run is 0 and this loop does all the work.
  for (size_t i = kRuns * run; i < count; ++i)
    a[kRuns - 1] = FoldBlockSse<kMax>(src + 8 * i, a[kRuns - 1]);
  __m128 result = a[0];
  // The later run is passed as the new value and the result so far as acc, so an earlier equal
  // value is kept. Combining in another order could change the sign of a zero.
  for (int k = 1; k < kRuns; ++k)
    result = PickSse<kMax>(a[k], result);
  _mm_storeu_ps(acc, result);
}

void FoldMaxPairsSse(const float* src, float* acc, size_t count) {
  FoldPairsSse<true>(src, acc, count);
}
void FoldMinPairsSse(const float* src, float* acc, size_t count) {
  FoldPairsSse<false>(src, acc, count);
}

// The maximum of the numbers (NaNs skipped), then its first position; when
// every value is a NaN the plain loop keeps position 0.
__attribute__((target("sse2"))) void ArgMaxFloatSse(const float* src,
                                                    float* outMax,
                                                    int32_t* outIndex,
                                                    size_t count) {
  const size_t n = 4 * count;
  // Starts from minus infinity and not from src[0], because a NaN in a would stay there as the
  // second operand and hide the numbers after it.
  __m128 a = _mm_set1_ps(-std::numeric_limits<float>::infinity());
  for (size_t i = 0; i < n; i += 4)
    a = _mm_max_ps(_mm_loadu_ps(src + i), a);
  float lanes[4];
  _mm_storeu_ps(lanes, a);
  float best = lanes[0];
  for (float v : lanes)
    best = v > best ? v : best;
  // The search fails when all values are NaN; index 0 is then used and the maximum is read back as
  // that NaN. NaN next to -inf still works: best is -inf and is found at its own position. Reading
  // the maximum from src also returns the sign of the first matching zero.
  const int at = n == 0 ? -1 : FirstEqual(src, n, best);
  *outIndex = at < 0 ? 0 : at;
  *outMax = src[*outIndex];
}

__attribute__((target("sse2"))) void ArgMaxInt32Sse(const int32_t* src,
                                                    int32_t* outMax,
                                                    int32_t* outIndex,
                                                    size_t count) {
  const size_t n = 4 * count;
  // Seeding all lanes with src[0] requires at least one pack, as in the plain form.
  __m128i a = _mm_set1_epi32(src[0]);
  for (size_t i = 0; i < n; i += 4) {
    const __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    // SSE2 has no maximum for signed 32-bit lanes, so the comparison mask selects v where it is
    // greater and a elsewhere.
    const __m128i gt = _mm_cmpgt_epi32(v, a);
    a = _mm_or_si128(_mm_and_si128(gt, v), _mm_andnot_si128(gt, a));
  }
  int32_t lanes[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), a);
  const int32_t best = *std::max_element(lanes, lanes + 4);
  // The search needs no bound because best is one of the values in src. Starting from the front
  // gives the first of equal maxima.
  int32_t index = 0;
  while (src[index] != best)
    ++index;
  *outMax = best;
  *outIndex = index;
}

__attribute__((target("sse2"))) void ReluInt8Sse(int8_t* dst,
                                                 const int8_t* src,
                                                 size_t count) {
  // SSE2 has no signed byte maximum either. v > -1 gives a mask of ones for values from 0 up, and
  // the AND keeps those and clears the rest: 7 stays 7, -5 becomes 0.
  const __m128i minusOne = _mm_set1_epi8(-1);
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_and_si128(v, _mm_cmpgt_epi8(v, minusOne)));
  }
  ReluInt8Scalar(dst + i, src + i, count - i);
}

__attribute__((target("sse2"))) void SubtractZeroPointInt16Sse(
    int16_t* dst,
    const uint8_t* src,
    int32_t zeroPoint,
    size_t width,
    size_t height,
    size_t dstStride,
    size_t srcStride) {
  const size_t dstStep = (dstStride & ~size_t{1}) / sizeof(int16_t);
  // Differences wrap to 16 bits like the plain cast; so does the zero
  // point taken modulo 2^16.
  const __m128i zp = _mm_set1_epi16(static_cast<int16_t>(zeroPoint));
  // Interleaving bytes with zero bytes widens them to 16 bits without sign extension, so 200 stays
  // 200.
  const __m128i zero = _mm_setzero_si128();
  for (size_t y = 0; y < height; ++y) {
    int16_t* d = dst + y * dstStep;
    const uint8_t* s = src + y * srcStride;
    size_t x = 0;
    // x counts single values, not packs. The low 8 of the 16 bytes go to d + x and the high 8 to d
    // + x + 8. With zero point 65541, taken as 5, the value 10 gives 5, the same as the plain
    // difference -65531 wrapped to 16 bits.
    for (; x + 16 <= 4 * width; x += 16) {
      const __m128i v =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x),
                       _mm_sub_epi16(_mm_unpacklo_epi8(v, zero), zp));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x + 8),
                       _mm_sub_epi16(_mm_unpackhi_epi8(v, zero), zp));
    }
    // Takes up to 15 values that do not fill a register: with width 5 the loop handles 16 of 20
    // and this call the last 4.
    SubtractZeroPointRow(d, s, zeroPoint, x, 4 * width);
  }
}

// ---------------------------------------------------------------- AVX2

// Columns j..j+3 of 8 rows `stride` apart, one column a register with row
// k in lane k. Rows k and k + 4 are loaded into one register, so the
// transposition stays within 128-bit lanes (8 shuffles for 32 values).
__attribute__((target("avx2"))) inline void Columns4(const float* s,
                                                     size_t stride,
                                                     __m256* c) {
  __m256 t[4];
  for (int k = 0; k < 4; ++k) {
    t[k] = _mm256_insertf128_ps(
        _mm256_castps128_ps256(_mm_loadu_ps(s + k * stride)),
        _mm_loadu_ps(s + (k + 4) * stride), 1);
  }
  // Writing r for row and c for column, the low half of a0 is r0c0 r1c0 r0c1 r1c1 and that of a2
  // is r2c0 r3c0 r2c1 r3c1. Joining their first pairs gives column 0 of rows 0 to 3, while the
  // high half does the same for rows 4 to 7.
  const __m256 a0 = _mm256_unpacklo_ps(t[0], t[1]);
  const __m256 a1 = _mm256_unpackhi_ps(t[0], t[1]);
  const __m256 a2 = _mm256_unpacklo_ps(t[2], t[3]);
  const __m256 a3 = _mm256_unpackhi_ps(t[2], t[3]);
  c[0] = _mm256_shuffle_ps(a0, a2, _MM_SHUFFLE(1, 0, 1, 0));
  c[1] = _mm256_shuffle_ps(a0, a2, _MM_SHUFFLE(3, 2, 3, 2));
  c[2] = _mm256_shuffle_ps(a1, a3, _MM_SHUFFLE(1, 0, 1, 0));
  c[3] = _mm256_shuffle_ps(a1, a3, _MM_SHUFFLE(3, 2, 3, 2));
}

// Sums of 8 * kGroups rows of `count` values, `stride` apart, each from 0
// in index order. With `columns`, the transposed columns of the whole
// blocks of 4 are also kept there (column j of group g at
// (j * kGroups + g) * 8), for a second pass that needs no shuffles.
template <int kGroups>
__attribute__((target("avx2"))) void ColumnSumsAvx2(const float* src,
                                                    size_t stride,
                                                    size_t count,
                                                    float* out,
                                                    float* columns) {
  __m256 acc[kGroups];
  for (int g = 0; g < kGroups; ++g)
    acc[g] = _mm256_setzero_ps();
  size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    for (int g = 0; g < kGroups; ++g) {
      __m256 c[4];
      Columns4(src + 8 * g * stride + j, stride, c);
      for (int k = 0; k < 4; ++k) {
        acc[g] = _mm256_add_ps(acc[g], c[k]);
        // Groups are interleaved within a column so that the second pass reads the buffer front to
        // back. With two groups, column 5 of group 1 starts at (5 * 2 + 1) * 8 = 88.
        if (columns)
          _mm256_storeu_ps(columns + ((j + k) * kGroups + g) * 8, c[k]);
      }
    }
  }
  for (int g = 0; g < kGroups; ++g)
    _mm256_storeu_ps(out + 8 * g, acc[g]);
  // Continues from the stored lane sums with up to 3 columns. These are not kept in `columns`, so
  // SquareSumsAvx2 fetches them from the rows again.
  for (int r = 0; r < 8 * kGroups; ++r) {
    for (size_t k = j; k < count; ++k)
      out[r] += src[r * stride + k];
  }
}

// Sums of (x - mean)^2 in index order over the columns ColumnSumsAvx2
// kept, then over the columns past them from the rows themselves.
template <int kGroups>
__attribute__((target("avx2"))) void SquareSumsAvx2(const float* columns,
                                                    const float* src,
                                                    size_t stride,
                                                    size_t count,
                                                    const float* mean,
                                                    float* out) {
  __m256 acc[kGroups], m[kGroups];
  for (int g = 0; g < kGroups; ++g) {
    acc[g] = _mm256_setzero_ps();
    m[g] = _mm256_loadu_ps(mean + 8 * g);
  }
  // Must agree with the number of columns ColumnSumsAvx2 kept: for count = 10 that is 8, and
  // columns 8 and 9 come from src. A mismatch would read values the first pass did not write.
  const size_t whole = count / 4 * 4;
  for (size_t j = 0; j < whole; ++j) {
    for (int g = 0; g < kGroups; ++g) {
      const __m256 d =
          _mm256_sub_ps(_mm256_loadu_ps(columns + (j * kGroups + g) * 8), m[g]);
      acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(d, d));
    }
  }
  for (int g = 0; g < kGroups; ++g)
    _mm256_storeu_ps(out + 8 * g, acc[g]);
  for (int r = 0; r < 8 * kGroups; ++r) {
    for (size_t k = whole; k < count; ++k) {
      const float d = src[r * stride + k] - mean[r];
      out[r] += d * d;
    }
  }
}

__attribute__((target("avx2"))) void NormalizeRowAvx2(float* dst,
                                                      const float* src,
                                                      const float* gamma,
                                                      const float* beta,
                                                      size_t count,
                                                      float mean,
                                                      float s) {
  const __m256 m = _mm256_set1_ps(mean), sv = _mm256_set1_ps(s);
  size_t i = 0;
  if (gamma && beta) {
    for (; i + 8 <= count; i += 8) {
      __m256 v = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(src + i), m), sv);
      v = _mm256_add_ps(_mm256_mul_ps(v, _mm256_loadu_ps(gamma + i)),
                        _mm256_loadu_ps(beta + i));
      _mm256_storeu_ps(dst + i, v);
    }
  } else {
    for (; i + 8 <= count; i += 8) {
      _mm256_storeu_ps(
          dst + i,
          _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(src + i), m), sv));
    }
  }
  // Up to 7 values remain; NormalizeRowSse takes four of them if it can and passes the rest on, so
  // 15 values split into 8, 4 and 3. Null gamma and beta stay null here as well.
  NormalizeRowSse(dst + i, src + i, gamma ? gamma + i : nullptr,
                  beta ? beta + i : nullptr, count - i, mean, s);
}

// Layer normalisation of kGroups * 8 rows side by side.
template <int kGroups>
void LayerNormBlockAvx2(float* dst,
                        const float* src,
                        const float* gamma,
                        const float* beta,
                        size_t count,
                        float epsilon,
                        float* columns) {
  constexpr size_t kBlock = 8 * kGroups;
  float mean[kBlock], sums[kBlock];
  // Fills `columns`, which must have room for count rounded down to a multiple of 4, times kBlock
  // floats. With count below 4 nothing is stored there and the pointer may be null.
  ColumnSumsAvx2<kGroups>(src, count, count, sums, columns);
  for (size_t k = 0; k < kBlock; ++k)
    mean[k] = sums[k] / static_cast<float>(count);
  // Has to follow the loop above, because it overwrites sums, from which the means are taken. It
  // also relies on `columns` still holding this block's values.
  SquareSumsAvx2<kGroups>(columns, src, count, count, mean, sums);
  for (size_t k = 0; k < kBlock; ++k) {
    NormalizeRowAvx2(dst + k * count, src + k * count, gamma, beta, count,
                     mean[k], InverseDeviation(sums[k], count, epsilon));
  }
}

void LayerNormRowsAvx2(float* dst,
                       const float* src,
                       const float* gamma,
                       const float* beta,
                       size_t count,
                       size_t rows,
                       float epsilon) {
  if (count == 0)
    return;
  // Four groups of eight rows keep four independent chains of additions
  // in flight; a block of 16 takes what is left of 32.
  std::vector<float> columns;
  // One buffer sized for the largest block that will run serves all blocks, each overwriting the
  // one before. For 40 rows of 10 values it holds 8 * 32 = 256 floats. Below 16 rows no block runs
  // and nothing is allocated.
  if (rows >= 16)
    columns.resize(count / 4 * 4 * (rows >= 32 ? 32 : 16));
  size_t r = 0;
  for (; r + 32 <= rows; r += 32) {
    LayerNormBlockAvx2<4>(dst + r * count, src + r * count, gamma, beta, count,
                          epsilon, columns.data());
  }
  // Runs at most once, since fewer than 32 rows are left; the smaller block uses the front part of
  // the same buffer.
  for (; r + 16 <= rows; r += 16) {
    LayerNormBlockAvx2<2>(dst + r * count, src + r * count, gamma, beta, count,
                          epsilon, columns.data());
  }
  // Up to 15 rows are summed by the plain loops in the same index order; only the normalisation is
  // vectorised. A single row takes this path too.
  for (; r < rows; ++r) {
    const float* s = src + r * count;
    const float m = SumInOrder(s, count) / static_cast<float>(count);
    const float v =
        InverseDeviation(SquaresInOrder(s, count, m), count, epsilon);
    NormalizeRowAvx2(dst + r * count, s, gamma, beta, count, m, v);
  }
}

void SumRowsAvx2(float* dst, const float* src, size_t count, size_t rows) {
  size_t r = 0;
  // Sums need no second pass, so no columns are kept and no buffer is needed.
  for (; r + 32 <= rows; r += 32)
    ColumnSumsAvx2<4>(src + r * count, count, count, dst + r, nullptr);
  for (; r + 16 <= rows; r += 16)
    ColumnSumsAvx2<2>(src + r * count, count, count, dst + r, nullptr);
  // SumRowsSse gets up to 15 rows: 45 rows split into 32 here, then 8 in SSE2 registers and 5 in
  // the plain loop.
  SumRowsSse(dst + r, src + r * count, count, rows - r);
}

template <bool kMax>
__attribute__((target("avx2"))) __m256 PickAvx2(__m256 x, __m256 acc) {
  // Same operand order as PickSse and for the same reason: the accumulator comes second, so it
  // survives NaNs and equal values.
  return kMax ? _mm256_max_ps(x, acc) : _mm256_min_ps(x, acc);
}

// Two runs side by side: run a's block in the low half, run b's in the
// high half, each split into its even and odd positions.
template <bool kMax>
__attribute__((target("avx2"))) __m256 FoldTwoBlocksAvx2(const float* a,
                                                         const float* b,
                                                         __m256 acc) {
  const __m256 va = _mm256_loadu_ps(a), vb = _mm256_loadu_ps(b);
  // 0x20 joins the low halves of a and b, 0x31 their high halves. The shuffles, which work within
  // each half, then yield a0 a2 a4 a6 beside b0 b2 b4 b6, followed by the odd positions.
  const __m256 lo = _mm256_permute2f128_ps(va, vb, 0x20);
  const __m256 hi = _mm256_permute2f128_ps(va, vb, 0x31);
  acc = PickAvx2<kMax>(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)), acc);
  return PickAvx2<kMax>(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)),
                        acc);
}

template <bool kMax>
__attribute__((target("avx2"))) void FoldPairsAvx2(const float* src,
                                                   float* acc,
                                                   size_t count) {
  constexpr int kRuns = 8;  // in 4 registers, two runs each
  const float start = kMax ? -std::numeric_limits<float>::infinity()
                           : std::numeric_limits<float>::infinity();
  __m256 a[kRuns / 2];
  // The caller's acc goes into the low half, which is run 0; the high half is run 1 and starts
  // from the neutral value like the rest.
  a[0] = _mm256_insertf128_ps(_mm256_set1_ps(start), _mm_loadu_ps(acc), 0);
  for (int k = 1; k < kRuns / 2; ++k)
    a[k] = _mm256_set1_ps(start);
  // Register k holds run 2k in its low half and run 2k + 1 in its high half. With count = 20 each
  // run has 2 blocks and blocks 16 to 19 are left for the last run.
  const size_t run = count / kRuns;
  for (size_t i = 0; i < run; ++i) {
    for (int k = 0; k < kRuns / 2; ++k) {
      a[k] = FoldTwoBlocksAvx2<kMax>(src + 8 * (2 * k * run + i),
                                     src + 8 * ((2 * k + 1) * run + i), a[k]);
    }
  }
  __m128 result = _mm256_castps256_ps128(a[0]);
  // Joins the runs in memory order, low half before high half, with the earlier result as acc.
  // This is what keeps the first of equal values; folding whole registers together first would mix
  // up the order of the runs.
  for (int k = 0; k < kRuns / 2; ++k) {
    if (k > 0)
      result = PickSse<kMax>(_mm256_castps256_ps128(a[k]), result);
    __m128 high = _mm256_extractf128_ps(a[k], 1);
    if (k == kRuns / 2 - 1) {
      // The last run also takes the blocks left over.
      for (size_t i = kRuns * run; i < count; ++i)
        high = FoldBlockSse<kMax>(src + 8 * i, high);
    }
    result = PickSse<kMax>(high, result);
  }
  _mm_storeu_ps(acc, result);
}

void FoldMaxPairsAvx2(const float* src, float* acc, size_t count) {
  FoldPairsAvx2<true>(src, acc, count);
}
void FoldMinPairsAvx2(const float* src, float* acc, size_t count) {
  FoldPairsAvx2<false>(src, acc, count);
}

__attribute__((target("avx2"))) void ArgMaxFloatAvx2(const float* src,
                                                     float* outMax,
                                                     int32_t* outIndex,
                                                     size_t count) {
  const size_t n = 4 * count;
  __m256 a = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    a = _mm256_max_ps(_mm256_loadu_ps(src + i), a);
  // The order of folding does not matter here, since the position comes from the search below. n
  // is a multiple of 4, so after the steps of 8 either nothing or exactly one pack is left.
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  if (i < n)
    h = _mm_max_ps(_mm_loadu_ps(src + i), h);
  float lanes[4];
  _mm_storeu_ps(lanes, h);
  float best = lanes[0];
  for (float v : lanes)
    best = v > best ? v : best;
  const int at = n == 0 ? -1 : FirstEqual(src, n, best);
  *outIndex = at < 0 ? 0 : at;
  *outMax = src[*outIndex];
}

__attribute__((target("avx2"))) void ArgMaxInt32Avx2(const int32_t* src,
                                                     int32_t* outMax,
                                                     int32_t* outIndex,
                                                     size_t count) {
  const size_t n = 4 * count;
  // As in the SSE2 form, src[0] seeds the lanes, so count must be at least 1.
  __m256i a = _mm256_set1_epi32(src[0]);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    a = _mm256_max_epi32(
        a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
  }
  __m128i h =
      _mm_max_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
  // An odd number of packs leaves one pack of four, which still fits a 128-bit register.
  if (i < n) {
    h = _mm_max_epi32(
        h, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
  }
  int32_t lanes[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), h);
  const int32_t best = *std::max_element(lanes, lanes + 4);
  int32_t index = 0;
  // Ends at the first position of the maximum, which is certain to occur because best was taken
  // from these values.
  while (src[index] != best)
    ++index;
  *outMax = best;
  *outIndex = index;
}

__attribute__((target("avx2"))) void ReluInt8Avx2(int8_t* dst,
                                                  const int8_t* src,
                                                  size_t count) {
  // AVX2 has a signed byte maximum, so no mask is needed. Up to 31 remaining bytes go to the SSE2
  // form, which passes on what does not fill 16.
  const __m256i zero = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m256i v =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_max_epi8(v, zero));
  }
  ReluInt8Sse(dst + i, src + i, count - i);
}

__attribute__((target("avx2"))) void SubtractZeroPointInt16Avx2(
    int16_t* dst,
    const uint8_t* src,
    int32_t zeroPoint,
    size_t width,
    size_t height,
    size_t dstStride,
    size_t srcStride) {
  const size_t dstStep = (dstStride & ~size_t{1}) / sizeof(int16_t);
  const __m256i zp = _mm256_set1_epi16(static_cast<int16_t>(zeroPoint));
  for (size_t y = 0; y < height; ++y) {
    int16_t* d = dst + y * dstStep;
    const uint8_t* s = src + y * srcStride;
    size_t x = 0;
    for (; x + 16 <= 4 * width; x += 16) {
      // Widens 16 bytes to 16 words in order in one register, so there are no separate low and
      // high halves to store. The subtraction wraps to 16 bits as in the other forms.
      const __m256i v = _mm256_cvtepu8_epi16(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x),
                          _mm256_sub_epi16(v, zp));
    }
    SubtractZeroPointRow(d, s, zeroPoint, x, 4 * width);
  }
}

const RowKernels& Configured() {
  // A local static is set up once, on the first call, even if several threads arrive together. The
  // configured level is read at that moment, and later changes to it have no effect on the
  // functions below.
  static const RowKernels kernels = rowKernelsFor(configuredSimdLevel());
  return kernels;
}

}  // namespace

RowKernels rowKernelsFor(SimdLevel level) {
  // The lower of the requested and the CPU's level counts, so asking for AVX2 on a CPU without it
  // gives a set the CPU can run.
  const int runs =
      std::min(static_cast<int>(level), static_cast<int>(cpuSimdLevel()));
  // Relies on the numeric order of the levels; one that lies between two tested levels gets the
  // set below it.
  if (runs >= static_cast<int>(SimdLevel::kAvx2)) {
    // The functions are matched to the table's fields by position. The max and min folds have the
    // same signature, so swapping them would compile and give wrong results silently; the three
    // lists must keep one order.
    return {LayerNormRowsAvx2, SumRowsAvx2,
            FoldMaxPairsAvx2,  FoldMinPairsAvx2,
            ArgMaxFloatAvx2,   ArgMaxInt32Avx2,
            ReluInt8Avx2,      SubtractZeroPointInt16Avx2};
  }
  if (runs >= static_cast<int>(SimdLevel::kSse)) {
    return {LayerNormRowsSse, SumRowsSse,
            FoldMaxPairsSse,  FoldMinPairsSse,
            ArgMaxFloatSse,   ArgMaxInt32Sse,
            ReluInt8Sse,      SubtractZeroPointInt16Sse};
  }
  return {LayerNormRowsScalar, SumRowsScalar,
          FoldMaxPairsScalar,  FoldMinPairsScalar,
          ArgMaxFloatScalar,   ArgMaxInt32Scalar,
          ReluInt8Scalar,      SubtractZeroPointInt16Scalar};
}

void layerNormRow(float* dst,
                  const float* src,
                  const float* gamma,
                  const float* beta,
                  size_t count,
                  float epsilon) {
  // One row is too few for a block, so this takes the row-by-row path and allocates no column
  // buffer.
  Configured().layerNormRows(dst, src, gamma, beta, count, 1, epsilon);
}

// All rows share one gamma and one beta of count values each; both must be given for either to
// apply.
void layerNormRows(float* dst,
                   const float* src,
                   const float* gamma,
                   const float* beta,
                   size_t count,
                   size_t rows,
                   float epsilon) {
  Configured().layerNormRows(dst, src, gamma, beta, count, rows, epsilon);
}

void sumRows(float* dst, const float* src, size_t count, size_t rows) {
  Configured().sumRows(dst, src, count, rows);
}

// count is in blocks of 8 floats. Because acc carries over, calling this for successive stretches
// gives the same result as one call over the whole.
void foldMaxPairs(const float* src, float* acc, size_t count) {
  Configured().foldMaxPairs(src, acc, count);
}

void foldMinPairs(const float* src, float* acc, size_t count) {
  Configured().foldMinPairs(src, acc, count);
}

// Needs at least one pack of four floats. The index written is that of a single float within src,
// not of a pack.
void argMaxFloat(const float* src,
                 float* outMax,
                 int32_t* outIndex,
                 size_t count) {
  Configured().argMaxFloat(src, outMax, outIndex, count);
}

void argMaxInt32(const int32_t* src,
                 int32_t* outMax,
                 int32_t* outIndex,
                 size_t count) {
  Configured().argMaxInt32(src, outMax, outIndex, count);
}

void reluInt8(int8_t* dst, const int8_t* src, size_t count) {
  Configured().reluInt8(dst, src, count);
}

// Both strides are in bytes although dst is int16, and width is in packs of four values.
void subtractZeroPointInt16(int16_t* dst,
                            const uint8_t* src,
                            int32_t zeroPoint,
                            size_t width,
                            size_t height,
                            size_t dstStride,
                            size_t srcStride) {
  Configured().subtractZeroPointInt16(dst, src, zeroPoint, width, height,
                                      dstStride, srcStride);
}

}  // namespace Ulmo
