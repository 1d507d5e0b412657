/*
 * Average and max pooling over planes whose pixels are four interleaved channel values, as floats
 * or int8. An entry point packs its arguments into a Window, and ForEachOutput splits the output
 * plane: windows fully inside the input go to a direct loop, the others to AveragePixel or
 * MaxPixel. The Ops types supply the arithmetic, so one scalar template serves both element types.
 * The SSE2 forms replace the inside loop and keep the scalar border code. The Border entry points
 * send the whole plane through the border code.
 */
#include "ulmo/backend/cpu/compute/pool_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include <immintrin.h>

namespace Ulmo {
namespace pool_kernels_detail {

// Sizes are in pixels, not in floats or bytes. The window of output (ox, oy) starts at input
// column ox * strideW - padW and row oy * strideH - padH, which is negative inside the leading
// padding.
struct Window {
  int inW, inH, outW, outH, kW, kH, strideW, strideH, padW, padH;
};

// [oxStart, oxEnd) x [oyStart, oyEnd): outputs whose window lies inside.
struct Interior {
  int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};

// Trims the output range from both ends until the first and last windows fit. With inW = 5, kW =
// 3, strideW = 1, padW = 1 and outW = 5, output 0 starts at -1 and output 4 ends at column 5, so
// the range is [1, 4). A kernel wider than the input leaves x0 == x1, an empty range; x1 never
// falls below x0.
Interior InteriorOf(const Window& w) {
  Interior r;
  while (r.x0 < w.outW && r.x0 * w.strideW - w.padW < 0)
    ++r.x0;
  r.x1 = w.outW;
  while (r.x1 > r.x0 && (r.x1 - 1) * w.strideW - w.padW + w.kW - 1 >= w.inW)
    --r.x1;
  while (r.y0 < w.outH && r.y0 * w.strideH - w.padH < 0)
    ++r.y0;
  r.y1 = w.outH;
  while (r.y1 > r.y0 && (r.y1 - 1) * w.strideH - w.padH + w.kH - 1 >= w.inH)
    --r.y1;
  return r;
}

// An explicit countType wins. Otherwise padMode 0 selects mode 1, which counts padding in the
// divisor, and other pad modes select mode 2, which counts input positions alone. AverageCount
// treats values other than 1 like mode 2.
int CountMode(int padMode, int countType) {
  if (countType != 0)
    return countType;
  return padMode != 0 ? 2 : 1;
}

// The count of the average at a window starting at (x0, y0), in 64 bits:
// a model's kernel may be as large as it likes.
int64_t AverageCount(const Window& w, int x0, int y0, int mode) {
  int64_t rows, cols;
  // The window may extend over the trailing padding but not beyond it. With inH = 5, kH = 3 and
  // padH = 1, a window at y0 = -1 counts min(2, 6) + 1 = 3 rows, and one at y0 = 4 counts min(7,
  // 6) - 4 = 2.
  if (mode == 1) {
    rows = std::min<int64_t>(int64_t{y0} + w.kH, int64_t{w.inH} + w.padH) - y0;
    cols = std::min<int64_t>(int64_t{x0} + w.kW, int64_t{w.inW} + w.padW) - x0;
  } else {
    // Rows above and below the input are taken off. For the same sizes, y0 = -1 gives min(3, 6) -
    // 1 = 2 rows, so a 3 x 3 window at the corner divides by 4 here and by 9 in mode 1.
    rows = std::min<int64_t>(w.kH, int64_t{w.inH} - y0) - std::max(0, -y0);
    cols = std::min<int64_t>(w.kW, int64_t{w.inW} - x0) - std::max(0, -x0);
  }
  // Two negative extents must not make a positive count.
  return rows <= 0 || cols <= 0 ? 0 : rows * cols;
}

// Float lanes.
struct FloatOps {
  using T = float;
  using Acc = float;
  static Acc Zero() { return 0.0f; }
  static Acc Add(Acc a, T v) { return a + v; }
  // Multiplies by the reciprocal instead of dividing, because the SSE2 form does so too; a direct
  // division could round differently and make the two disagree. A window that counts nothing
  // averages to 0.
  static T Average(Acc sum, int64_t count) {
    return count < 1 ? 0.0f : sum * (1.0f / static_cast<float>(count));
  }
  static T MaxStart() { return kFloatPoolMaxStart; }
  // The operand order of maxps: the second operand on NaN or equality.
  static T Max(T m, T v) { return m > v ? m : v; }
};

struct Int8Ops {
  using T = int8_t;
  using Acc = int64_t;
  static Acc Zero() { return 0; }
  static Acc Add(Acc a, T v) { return a + v; }
  // Rounds to nearest with halves away from zero. Division truncates, so a negative sum is negated
  // first: 7 / 2 gives (7 + 1) / 2 = 4 and -7 / 2 gives -4. The clamp keeps the narrowing cast
  // from wrapping.
  static T Average(Acc sum, int64_t count) {
    if (count < 1)
      return 0;
    const int64_t half = count / 2;
    const int64_t q =
        sum >= 0 ? (sum + half) / count : -((-sum + half) / count);
    return static_cast<int8_t>(std::clamp<int64_t>(q, -128, 127));
  }
  // The lowest int8 value, so the first element read replaces it or equals it.
  static T MaxStart() { return -128; }
  static T Max(T m, T v) { return m > v ? m : v; }
};

template <class Ops>
void AveragePixel(const typename Ops::T* src,
                  const Window& w,
                  typename Ops::T* dst,
                  int ox,
                  int oy,
                  int mode) {
  const int x0 = ox * w.strideW - w.padW, y0 = oy * w.strideH - w.padH;
  // [r0, r1) and [c0, c1) are the parts of the window that overlap the input. For x0 = -1, kW = 3
  // and inW = 5 the columns are 1 and 2, which read input columns 0 and 1. A window with no
  // overlap leaves the sums at zero.
  const int r0 = std::max(0, -y0), r1 = std::min(w.kH, w.inH - y0);
  const int c0 = std::max(0, -x0), c1 = std::min(w.kW, w.inW - x0);
  typename Ops::Acc sum[4] = {Ops::Zero(), Ops::Zero(), Ops::Zero(),
                              Ops::Zero()};
  for (int r = r0; r < r1; ++r) {
    const typename Ops::T* row = src + 4 * ((y0 + r) * w.inW + x0);
    for (int c = c0; c < c1; ++c) {
      for (int k = 0; k < 4; ++k)
        sum[k] = Ops::Add(sum[k], row[4 * c + k]);
    }
  }
  // Padding adds nothing to the sum; the mode decides here whether it still enlarges the divisor.
  // At a corner with four ones under a 3 x 3 window, mode 2 gives 4 / 4 = 1 and mode 1 gives 4 /
  // 9.
  const int64_t count = AverageCount(w, x0, y0, mode);
  typename Ops::T* d = dst + 4 * (oy * w.outW + ox);
  for (int k = 0; k < 4; ++k)
    d[k] = Ops::Average(sum[k], count);
}

template <class Ops>
void MaxPixel(const typename Ops::T* src,
              const Window& w,
              typename Ops::T* dst,
              int ox,
              int oy) {
  const int x0 = ox * w.strideW - w.padW, y0 = oy * w.strideH - w.padH;
  typename Ops::T m[4];
  for (int k = 0; k < 4; ++k)
    m[k] = Ops::MaxStart();
  // Positions outside the input read the nearest element. The maximum over
  // the window is the one over the input rows and columns those positions
  // reach, each read once: a window far larger than the input costs what
  // the input holds, not what the window spans. An empty input has no
  // nearest element: the start value stays.
  if (w.inW > 0 && w.inH > 0 && w.kH > 0 && w.kW > 0) {
    // The last position is formed in 64 bits because a start plus a very large kernel could
    // overflow an int before the clamp brings it back into the input.
    const int64_t yLast = int64_t{y0} + w.kH - 1;
    const int64_t xLast = int64_t{x0} + w.kW - 1;
    const int ya = static_cast<int>(std::clamp<int64_t>(y0, 0, w.inH - 1));
    const int yb = static_cast<int>(std::clamp<int64_t>(yLast, 0, w.inH - 1));
    // With inW = 5 and kW = 3, a start of -1 gives columns 0 to 1. A window wholly to the right,
    // starting at 7, clamps both ends to 4 and reads the last column, so the range holds at least
    // one column.
    const int xa = static_cast<int>(std::clamp<int64_t>(x0, 0, w.inW - 1));
    const int xb = static_cast<int>(std::clamp<int64_t>(xLast, 0, w.inW - 1));
    for (int y = ya; y <= yb; ++y) {
      for (int x = xa; x <= xb; ++x) {
        const typename Ops::T* p = src + 4 * (int64_t{y} * w.inW + x);
        for (int k = 0; k < 4; ++k)
          m[k] = Ops::Max(m[k], p[k]);
      }
    }
  }
  typename Ops::T* d = dst + 4 * (oy * w.outW + ox);
  for (int k = 0; k < 4; ++k)
    d[k] = m[k];
}

// Runs `interior` over each interior row segment and `pixel` over the
// border outputs.
template <class Interior_, class Pixel>
void ForEachOutput(const Window& w, Interior_ interior, Pixel pixel) {
  // The interior callback receives a half-open range [x0, x1) of one output row, the pixel
  // callback a single output. Together they visit each output once, so neither may depend on the
  // other having filled a neighbour.
  const Interior in = InteriorOf(w);
  for (int oy = 0; oy < w.outH; ++oy) {
    // Rows whose windows stick out above or below, and planes with no interior columns, go through
    // the pixel callback from end to end.
    if (oy < in.y0 || oy >= in.y1 || in.x1 <= in.x0) {
      for (int ox = 0; ox < w.outW; ++ox)
        pixel(ox, oy);
      continue;
    }
    for (int ox = 0; ox < in.x0; ++ox)
      pixel(ox, oy);
    interior(in.x0, in.x1, oy);
    for (int ox = in.x1; ox < w.outW; ++ox)
      pixel(ox, oy);
  }
}

template <class Ops>
void AverageScalar(const typename Ops::T* src,
                   const Window& w,
                   typename Ops::T* dst,
                   int mode) {
  ForEachOutput(
      w,
      [&](int begin, int end, int oy) {
        // An interior window has no position in the padding, so with non-negative padding both
        // count modes come to kW * kH and the mode is needed for the border callback alone.
        const int64_t count = int64_t{w.kW} * w.kH;
        const int y0 = oy * w.strideH - w.padH;
        for (int ox = begin; ox < end; ++ox) {
          const int x0 = ox * w.strideW - w.padW;
          typename Ops::Acc sum[4] = {Ops::Zero(), Ops::Zero(), Ops::Zero(),
                                      Ops::Zero()};
          for (int r = 0; r < w.kH; ++r) {
            // No clipping here: InteriorOf has established that the window's rows and columns all
            // exist in the input. Calling this loop for a border output would read outside the
            // plane.
            const typename Ops::T* row = src + 4 * ((y0 + r) * w.inW + x0);
            for (int c = 0; c < 4 * w.kW; c += 4) {
              for (int k = 0; k < 4; ++k)
                sum[k] = Ops::Add(sum[k], row[c + k]);
            }
          }
          typename Ops::T* d = dst + 4 * (oy * w.outW + ox);
          for (int k = 0; k < 4; ++k)
            d[k] = Ops::Average(sum[k], count);
        }
      },
      [&](int ox, int oy) { AveragePixel<Ops>(src, w, dst, ox, oy, mode); });
}

template <class Ops>
void MaxScalar(const typename Ops::T* src,
               const Window& w,
               typename Ops::T* dst) {
  ForEachOutput(
      w,
      [&](int begin, int end, int oy) {
        const int y0 = oy * w.strideH - w.padH;
        for (int ox = begin; ox < end; ++ox) {
          const int x0 = ox * w.strideW - w.padW;
          typename Ops::T m[4];
          for (int k = 0; k < 4; ++k)
            m[k] = Ops::MaxStart();
          // Elements are visited row by row, then column by column, as in MaxPixel and the SSE2
          // form. For floats the order matters, since FloatOps::Max lets the element after a NaN
          // replace it.
          for (int r = 0; r < w.kH; ++r) {
            const typename Ops::T* row = src + 4 * ((y0 + r) * w.inW + x0);
            for (int c = 0; c < 4 * w.kW; c += 4) {
              for (int k = 0; k < 4; ++k)
                m[k] = Ops::Max(m[k], row[c + k]);
            }
          }
          typename Ops::T* d = dst + 4 * (oy * w.outW + ox);
          for (int k = 0; k < 4; ++k)
            d[k] = m[k];
        }
      },
      [&](int ox, int oy) { MaxPixel<Ops>(src, w, dst, ox, oy); });
}

// The braces fill Window by position, and all ten values are ints, so a changed field order there
// would compile and silently mix up sizes, strides and paddings.
Window MakeWindow(int inW,
                  int inH,
                  int outW,
                  int outH,
                  int kW,
                  int kH,
                  int strideW,
                  int strideH,
                  int padW,
                  int padH) {
  return {inW, inH, outW, outH, kW, kH, strideW, strideH, padW, padH};
}

}  // namespace pool_kernels_detail

// src holds 4 * inW * inH floats and dst receives 4 * outW * outH, both stored row by row. The
// four channels of a pixel are averaged independently.
void avgPoolC4(const float* src,
               int inW,
               int inH,
               float* dst,
               int outW,
               int outH,
               int kW,
               int kH,
               int strideW,
               int strideH,
               int padW,
               int padH,
               int padMode,
               int countType) {
  pool_kernels_detail::AverageScalar<pool_kernels_detail::FloatOps>(
      src,
      pool_kernels_detail::MakeWindow(inW, inH, outW, outH, kW, kH, strideW,
                                      strideH, padW, padH),
      dst, pool_kernels_detail::CountMode(padMode, countType));
}

// Padding never contributes a value of its own: a border window takes the maximum of the input
// elements nearest to its positions.
void maxPoolC4(const float* src,
               int inW,
               int inH,
               float* dst,
               int outW,
               int outH,
               int kW,
               int kH,
               int strideW,
               int strideH,
               int padW,
               int padH,
               int padMode,
               int countType) {
  pool_kernels_detail::MaxScalar<pool_kernels_detail::FloatOps>(
      src,
      pool_kernels_detail::MakeWindow(inW, inH, outW, outH, kW, kH, strideW,
                                      strideH, padW, padH),
      dst);
}

// Runs AveragePixel for interior outputs as well. There the clipping removes nothing and the count
// is kW * kH for non-negative padding, so the sums and divisors match those of avgPoolC4, at the
// cost of computing bounds for each output.
void avgPoolC4Border(const float* src,
                     int inW,
                     int inH,
                     float* dst,
                     int outW,
                     int outH,
                     int kW,
                     int kH,
                     int strideW,
                     int strideH,
                     int padW,
                     int padH,
                     int padMode,
                     int countType) {
  const pool_kernels_detail::Window w = pool_kernels_detail::MakeWindow(
      inW, inH, outW, outH, kW, kH, strideW, strideH, padW, padH);
  const int mode = pool_kernels_detail::CountMode(padMode, countType);
  for (int oy = 0; oy < outH; ++oy) {
    for (int ox = 0; ox < outW; ++ox)
      pool_kernels_detail::AveragePixel<pool_kernels_detail::FloatOps>(
          src, w, dst, ox, oy, mode);
  }
}

// For interior outputs the clamped range is the window itself, read in the same order as in
// MaxScalar, so the maxima match those of maxPoolC4.
void maxPoolC4Border(const float* src,
                     int inW,
                     int inH,
                     float* dst,
                     int outW,
                     int outH,
                     int kW,
                     int kH,
                     int strideW,
                     int strideH,
                     int padW,
                     int padH,
                     int padMode,
                     int countType) {
  const pool_kernels_detail::Window w = pool_kernels_detail::MakeWindow(
      inW, inH, outW, outH, kW, kH, strideW, strideH, padW, padH);
  for (int oy = 0; oy < outH; ++oy) {
    for (int ox = 0; ox < outW; ++ox)
      pool_kernels_detail::MaxPixel<pool_kernels_detail::FloatOps>(src, w, dst,
                                                                   ox, oy);
  }
}

// Sums are kept in 64 bits, so large kernels do not overflow them, and the result is rounded by
// Int8Ops::Average. The average is taken on the stored int8 values directly, with no scale or
// offset applied.
void poolAverageC4Int8(const int8_t* src,
                       int inW,
                       int inH,
                       int8_t* dst,
                       int outW,
                       int outH,
                       int kW,
                       int kH,
                       int strideW,
                       int strideH,
                       int padW,
                       int padH,
                       int padMode,
                       int countType) {
  pool_kernels_detail::AverageScalar<pool_kernels_detail::Int8Ops>(
      src,
      pool_kernels_detail::MakeWindow(inW, inH, outW, outH, kW, kH, strideW,
                                      strideH, padW, padH),
      dst, pool_kernels_detail::CountMode(padMode, countType));
}

// Compares the stored int8 values directly; the output is always one of the inputs, or -128 when
// the input or kernel is empty.
void poolMaxC4Int8(const int8_t* src,
                   int inW,
                   int inH,
                   int8_t* dst,
                   int outW,
                   int outH,
                   int kW,
                   int kH,
                   int strideW,
                   int strideH,
                   int padW,
                   int padH,
                   int padMode,
                   int countType) {
  pool_kernels_detail::MaxScalar<pool_kernels_detail::Int8Ops>(
      src,
      pool_kernels_detail::MakeWindow(inW, inH, outW, outH, kW, kH, strideW,
                                      strideH, padW, padH),
      dst);
}

// ---- 128-bit forms ----------------------------------------------------------

__attribute__((target("sse2"))) void avgPoolC4Sse(const float* src,
                                                  int inW,
                                                  int inH,
                                                  float* dst,
                                                  int outW,
                                                  int outH,
                                                  int kW,
                                                  int kH,
                                                  int strideW,
                                                  int strideH,
                                                  int padW,
                                                  int padH,
                                                  int padMode,
                                                  int countType) {
  const pool_kernels_detail::Window w = pool_kernels_detail::MakeWindow(
      inW, inH, outW, outH, kW, kH, strideW, strideH, padW, padH);
  const int mode = pool_kernels_detail::CountMode(padMode, countType);
  // One factor serves all interior outputs. The kernel area is multiplied in 64 bits and then
  // converted, as FloatOps::Average does with its count, so both forms scale by the same float.
  const __m128 scale = _mm_set1_ps(1.0f / static_cast<float>(int64_t{kW} * kH));
  pool_kernels_detail::ForEachOutput(
      w,
      [&](int begin, int end, int oy) {
        const int y0 = oy * strideH - padH;
        // A stride may be far larger than the plane (one output a row).
        const ptrdiff_t step = 4 * static_cast<ptrdiff_t>(strideW);
        int ox = begin;
        // Four outputs in flight, each summed in the per-pixel order.
        for (; ox + 4 <= end; ox += 4) {
          // p is the top left element of the first window; the factor 4 turns pixels into floats.
          // With y0 = 0, ox = 1, strideW = 2 and padW = 1 it is src + 4, input column 1.
          const float* p = src + 4 * (y0 * inW + ox * strideW - padW);
          __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps();
          __m128 s2 = _mm_setzero_ps(), s3 = _mm_setzero_ps();
          for (int r = 0; r < kH; ++r, p += 4 * inW) {
            for (int c = 0; c < 4 * kW; c += 4) {
              s0 = _mm_add_ps(s0, _mm_loadu_ps(p + c));
              // One register holds the four channels of a pixel. step is the distance in floats
              // between neighbouring windows, so strideW = 2 puts the second window 8 floats on.
              // Separate sums keep the four outputs independent.
              s1 = _mm_add_ps(s1, _mm_loadu_ps(p + c + step));
              s2 = _mm_add_ps(s2, _mm_loadu_ps(p + c + 2 * step));
              s3 = _mm_add_ps(s3, _mm_loadu_ps(p + c + 3 * step));
            }
          }
          float* d = dst + 4 * (oy * outW + ox);
          _mm_storeu_ps(d, _mm_mul_ps(s0, scale));
          _mm_storeu_ps(d + 4, _mm_mul_ps(s1, scale));
          _mm_storeu_ps(d + 8, _mm_mul_ps(s2, scale));
          _mm_storeu_ps(d + 12, _mm_mul_ps(s3, scale));
        }
        // Takes the up to three interior outputs left over, with the same order of additions, so a
        // value does not depend on which loop produced it.
        for (; ox < end; ++ox) {
          const float* p = src + 4 * (y0 * inW + ox * strideW - padW);
          __m128 sum = _mm_setzero_ps();
          for (int r = 0; r < kH; ++r, p += 4 * inW) {
            for (int c = 0; c < 4 * kW; c += 4)
              sum = _mm_add_ps(sum, _mm_loadu_ps(p + c));
          }
          _mm_storeu_ps(dst + 4 * (oy * outW + ox), _mm_mul_ps(sum, scale));
        }
      },
      [&](int ox, int oy) {
        pool_kernels_detail::AveragePixel<pool_kernels_detail::FloatOps>(
            src, w, dst, ox, oy, mode);
      });
}

__attribute__((target("sse2"))) void maxPoolC4Sse(const float* src,
                                                  int inW,
                                                  int inH,
                                                  float* dst,
                                                  int outW,
                                                  int outH,
                                                  int kW,
                                                  int kH,
                                                  int strideW,
                                                  int strideH,
                                                  int padW,
                                                  int padH,
                                                  int padMode,
                                                  int countType) {
  const pool_kernels_detail::Window w = pool_kernels_detail::MakeWindow(
      inW, inH, outW, outH, kW, kH, strideW, strideH, padW, padH);
  // The same start value as FloatOps::MaxStart, so interior and border outputs begin from one
  // constant.
  const __m128 start = _mm_set1_ps(kFloatPoolMaxStart);
  // A stride may be far larger than the plane (one output a row).
  const ptrdiff_t step = 4 * static_cast<ptrdiff_t>(strideW);
  pool_kernels_detail::ForEachOutput(
      w,
      [&](int begin, int end, int oy) {
        const int y0 = oy * strideH - padH;
        float* d = dst + 4 * (oy * outW);
        int ox = begin;
        // Four outputs in flight while four interior outputs remain.
        for (; ox + 4 <= end; ox += 4) {
          const float* p = src + 4 * (y0 * inW + ox * strideW - padW);
          __m128 m0 = start, m1 = start, m2 = start, m3 = start;
          for (int r = 0; r < kH; ++r, p += 4 * inW) {
            for (int c = 0; c < 4 * kW; c += 4) {
              // The running maximum must stay the first operand. maxps returns its second operand
              // when either is NaN or both are equal, which is what FloatOps::Max does; swapped
              // operands would make a NaN stick in the interior but not at the border.
              m0 = _mm_max_ps(m0, _mm_loadu_ps(p + c));
              m1 = _mm_max_ps(m1, _mm_loadu_ps(p + c + step));
              m2 = _mm_max_ps(m2, _mm_loadu_ps(p + c + 2 * step));
              m3 = _mm_max_ps(m3, _mm_loadu_ps(p + c + 3 * step));
            }
          }
          _mm_storeu_ps(d + 4 * ox, m0);
          _mm_storeu_ps(d + 4 * ox + 4, m1);
          _mm_storeu_ps(d + 4 * ox + 8, m2);
          _mm_storeu_ps(d + 4 * ox + 12, m3);
        }
        // Single-window loop for the remaining interior outputs; rows with fewer than four of them
        // run here entirely.
        for (; ox < end; ++ox) {
          const float* p = src + 4 * (y0 * inW + ox * strideW - padW);
          __m128 m = start;
          for (int r = 0; r < kH; ++r, p += 4 * inW) {
            for (int c = 0; c < 4 * kW; c += 4)
              m = _mm_max_ps(m, _mm_loadu_ps(p + c));
          }
          _mm_storeu_ps(d + 4 * ox, m);
        }
      },
      [&](int ox, int oy) {
        pool_kernels_detail::MaxPixel<pool_kernels_detail::FloatOps>(
            src, w, dst, ox, oy);
      });
}

}  // namespace Ulmo
