/*
 * Computes quantised matrix products, sparse products and depthwise lines on int8 data, and lays
 * out the inputs they read. The im2col functions gather convolution windows into columns, filling
 * taps outside the image with the zero point. The GEMM units multiply such columns by dense
 * weights. On the sparse path, packInt8SparseWeights drops zero positions and records pointer
 * steps, which the sparse products replay over columns from int8SparseIm2Col, so packer, column
 * layout and block size must agree. Sums wrap modulo 2^32, then receive the bias and are
 * requantised, or are output without scaling where no scale is given.
 */
#include "ulmo/backend/cpu/compute/int8_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ulmo/backend/cpu/core_functions.h"

namespace Ulmo {
namespace {

// Sums wrap modulo 2^32 as the SIMD forms' do, without signed overflow.
int32_t i8WrapAdd(int32_t a, int32_t b) {
  // Unsigned addition is defined on overflow, so the scalar sums match the vector lanes bit for
  // bit whatever the order of addition.
  return static_cast<int32_t>(static_cast<uint32_t>(a) +
                              static_cast<uint32_t>(b));
}

int32_t i8BiasOf(const Int8PostParameters* post, size_t c) {
  return post->bias ? post->bias[c] : 0;
}

// The finished sum of output channel c: requantised with a scale, clamped
// as an integer without one (the sparse products).
int8_t i8FinishSparse(int32_t sum, const Int8PostParameters* post, size_t c) {
  if (post->scale)
    return int8Requantize(sum, post->scale[c], post->minValue, post->maxValue);
  // maxValue is applied last and wins if the bounds cross, as in int8Requantize. The further clamp
  // to -128..127 keeps wider bounds from wrapping in the cast.
  int32_t v = std::min(std::max(sum, post->minValue), post->maxValue);
  return static_cast<int8_t>(std::clamp(v, -128, 127));
}

// Stores the four channels of output quad dz for column x. Bias and scale are indexed by the
// absolute channel, dz * 4 + j.
void i8StoreGemmColumn(int8_t* dst,
                       size_t x,
                       const int32_t sums[4],
                       const Int8PostParameters* post,
                       size_t dz) {
  // Without a scale the biased sums are written as floats and minValue and maxValue are not
  // applied. A column then takes 16 bytes instead of 4, so dstStep and the destination have to be
  // sized for that.
  if (!post->scale) {
    float* out = reinterpret_cast<float*>(dst + x * 16);
    for (int j = 0; j < 4; ++j)
      out[j] =
          static_cast<float>(i8WrapAdd(sums[j], i8BiasOf(post, dz * 4 + j)));
    return;
  }
  for (int j = 0; j < 4; ++j) {
    dst[x * 4 + j] =
        int8Requantize(i8WrapAdd(sums[j], i8BiasOf(post, dz * 4 + j)),
                       post->scale[dz * 4 + j], post->minValue, post->maxValue);
  }
}

// Dense product of up to two columns. A source block is 32 bytes, two columns of 16, so realCount
// above 2 would read into the next block. A weight block is 64 bytes, one 16-byte row for each of
// the four output channels. Output quads lie dstStep bytes apart.
void int8GemmUnitScalar(int8_t* dst,
                        const int8_t* src,
                        const int8_t* weight,
                        size_t srcDepthQuad,
                        size_t dstStep,
                        size_t dstDepthQuad,
                        const Int8PostParameters* post,
                        size_t realCount) {
  for (size_t dz = 0; dz < dstDepthQuad; ++dz) {
    const int8_t* w = weight + dz * srcDepthQuad * 64;
    int8_t* out = dst + dz * dstStep;
    for (size_t x = 0; x < realCount; ++x) {
      int32_t sums[4] = {0, 0, 0, 0};
      for (size_t sz = 0; sz < srcDepthQuad; ++sz) {
        const int8_t* s = src + sz * 32 + x * 16;
        for (int j = 0; j < 4; ++j) {
          const int8_t* wr = w + sz * 64 + j * 16;
          int32_t acc = 0;
          // Sixteen products of at most 16384 add up to at most 262144, so the inner sum cannot
          // overflow; only the running total needs the wrapping add.
          for (int i = 0; i < 16; ++i)
            acc += int32_t{s[i]} * int32_t{wr[i]};
          sums[j] = i8WrapAdd(sums[j], acc);
        }
      }
      i8StoreGemmColumn(out, x, sums, post, dz);
    }
  }
}

// Signed bytes to two vectors of 8 signed 16-bit values (SSE2: unpack
// with the sign mask).
inline void i8WidenSse(__m128i v, __m128i* lo, __m128i* hi) {
  // The comparison gives 0xff for negative bytes and 0 for others, which is the high byte each
  // 16-bit value needs.
  const __m128i sign = _mm_cmpgt_epi8(_mm_setzero_si128(), v);
  *lo = _mm_unpacklo_epi8(v, sign);
  *hi = _mm_unpackhi_epi8(v, sign);
}

inline int32_t i8HorizontalSum(__m128i v) {
  alignas(16) int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
  return i8WrapAdd(i8WrapAdd(lanes[0], lanes[1]),
                   i8WrapAdd(lanes[2], lanes[3]));
}

// Same layout and result as the scalar unit. Each accumulator holds a channel's sum spread over
// four lanes, and because the lanes wrap, adding them at the end gives the scalar total.
__attribute__((target("sse2"))) void int8GemmUnitSse(
    int8_t* dst,
    const int8_t* src,
    const int8_t* weight,
    size_t srcDepthQuad,
    size_t dstStep,
    size_t dstDepthQuad,
    const Int8PostParameters* post,
    size_t realCount) {
  for (size_t dz = 0; dz < dstDepthQuad; ++dz) {
    const int8_t* w = weight + dz * srcDepthQuad * 64;
    int8_t* out = dst + dz * dstStep;
    for (size_t x = 0; x < realCount; ++x) {
      __m128i acc[4] = {_mm_setzero_si128(), _mm_setzero_si128(),
                        _mm_setzero_si128(), _mm_setzero_si128()};
      for (size_t sz = 0; sz < srcDepthQuad; ++sz) {
        __m128i slo, shi;
        i8WidenSse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(
                       src + sz * 32 + x * 16)),
                   &slo, &shi);
        for (int j = 0; j < 4; ++j) {
          __m128i wlo, whi;
          i8WidenSse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(
                         w + sz * 64 + j * 16)),
                     &wlo, &whi);
          // madd adds neighbouring products in 32 bits. With inputs widened from bytes a pair is
          // at most 32768, so the step itself cannot overflow.
          acc[j] = _mm_add_epi32(acc[j], _mm_madd_epi16(slo, wlo));
          acc[j] = _mm_add_epi32(acc[j], _mm_madd_epi16(shi, whi));
        }
      }
      int32_t sums[4];
      for (int j = 0; j < 4; ++j)
        sums[j] = i8HorizontalSum(acc[j]);
      i8StoreGemmColumn(out, x, sums, post, dz);
    }
  }
}

__attribute__((target("avx2"))) void int8GemmUnitAvx2(
    int8_t* dst,
    const int8_t* src,
    const int8_t* weight,
    size_t srcDepthQuad,
    size_t dstStep,
    size_t dstDepthQuad,
    const Int8PostParameters* post,
    size_t realCount) {
  for (size_t dz = 0; dz < dstDepthQuad; ++dz) {
    const int8_t* w = weight + dz * srcDepthQuad * 64;
    int8_t* out = dst + dz * dstStep;
    for (size_t x = 0; x < realCount; ++x) {
      __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(),
                        _mm256_setzero_si256(), _mm256_setzero_si256()};
      for (size_t sz = 0; sz < srcDepthQuad; ++sz) {
        // One load covers a whole 16-byte column, widened to sixteen 16-bit values, so a single
        // madd replaces the two of the SSE2 form.
        const __m256i s = _mm256_cvtepi8_epi16(_mm_loadu_si128(
            reinterpret_cast<const __m128i*>(src + sz * 32 + x * 16)));
        for (int j = 0; j < 4; ++j) {
          const __m256i wv = _mm256_cvtepi8_epi16(_mm_loadu_si128(
              reinterpret_cast<const __m128i*>(w + sz * 64 + j * 16)));
          acc[j] = _mm256_add_epi32(acc[j], _mm256_madd_epi16(s, wv));
        }
      }
      int32_t sums[4];
      for (int j = 0; j < 4; ++j) {
        // The upper four lanes are added to the lower four so that the 128-bit horizontal sum can
        // finish the job.
        const __m128i folded =
            _mm_add_epi32(_mm256_castsi256_si128(acc[j]),
                          _mm256_extracti128_si256(acc[j], 1));
        sums[j] = i8HorizontalSum(folded);
      }
      i8StoreGemmColumn(out, x, sums, post, dz);
    }
  }
}

int i8CeilDiv(int a, int b) {
  // b has to be positive. A negative or zero a gives 0, which is the first tap when the window
  // starts inside the image.
  return a <= 0 ? 0 : (a + b - 1) / b;
}

// The taps of output pixel p inside the input: [fy0, fy1) x [fx0, fx1),
// with the window origin (sy, sx).
struct I8Window {
  int sy, sx, fy0, fy1, fx0, fx1;
};

// Output pixels are numbered row by row. With iw 5, padX 1, kernelX 3 and unit stride and
// dilation, column 0 has sx = -1 and keeps taps 1 to 2, while column 4 has sx = 3 and keeps taps 0
// to 1.
I8Window i8WindowOf(const Int8Im2ColConfig* c, size_t p) {
  I8Window w;
  const int oy = static_cast<int>(p / c->ow);
  const int ox = static_cast<int>(p % c->ow);
  w.sy = oy * c->strideY - c->padY;
  w.sx = ox * c->strideX - c->padX;
  // The first tap at or beyond row 0: with sy = -3 and a dilation of 2 this is ceil(3 / 2) = 2,
  // which reads row 1. A window wholly outside the image gives an end no greater than the start,
  // so the callers' loops do not run.
  w.fy0 = std::max(0, i8CeilDiv(-w.sy, c->dilateY));
  w.fy1 = std::min(c->kernelY, i8CeilDiv(c->ih - w.sy, c->dilateY));
  w.fx0 = std::max(0, i8CeilDiv(-w.sx, c->dilateX));
  w.fx1 = std::min(c->kernelX, i8CeilDiv(c->iw - w.sx, c->dilateX));
  return w;
}

void i8FillZeroPoint(int8_t* colAddr,
                     int32_t zeroPoint,
                     const Int8Im2ColConfig* c) {
  // The whole buffer is filled before copying, because the gather loops write only taps inside the
  // image. Padding taps and unused lanes thus hold the zero point.
  std::memset(colAddr, static_cast<int8_t>(zeroPoint),
              static_cast<size_t>(c->depthBlockCount) * 32);
}

}  // namespace

// Scales, clamps and then rounds half away from zero. A sum of 5 with scale 0.5 gives 2.5 and
// stores 3; a sum of 300 gives 150 and stores 127 when maxValue is 127.
int8_t int8Requantize(int32_t sumWithBias,
                      float scale,
                      int32_t minValue,
                      int32_t maxValue) {
  float v = static_cast<float>(sumWithBias) * scale;
  // fmaxf drops a NaN (an infinite scale times 0) to the lower bound.
  v = std::fmax(v, static_cast<float>(minValue));
  v = std::fmin(v, static_cast<float>(maxValue));
  // The limit to the int8 range keeps the cast defined even when the caller's bounds are wider.
  v = std::fmin(std::fmax(std::round(v), -128.0f), 127.0f);
  return static_cast<int8_t>(v);
}

void int8GemmUnitSizes(int* unit, int* srcUnit, int* dstXUnit) {
  *unit = kInt8Unit;
  *srcUnit = kInt8SrcUnit;
  *dstXUnit = kInt8DstXUnit;
}

void int8SparsePackMode(int* eP, int* lP, int* hP) {
  *eP = kInt8SparseEP;
  *lP = 1;
  *hP = 4;
}

// Gathers windows for any kernel, stride, dilation and number of channel quads. Column i of the
// buffer receives output pixel xIndexStart + i, in the layout the GEMM units read.
void int8Im2ColGeneral(int8_t* colAddr,
                       const int8_t* inputOrigin,
                       int32_t zeroPoint,
                       const Int8Im2ColConfig* c,
                       size_t xIndexStart,
                       size_t realDstCount) {
  i8FillZeroPoint(colAddr, zeroPoint, c);
  for (size_t i = 0; i < realDstCount; ++i) {
    const I8Window w = i8WindowOf(c, xIndexStart + i);
    for (int fy = w.fy0; fy < w.fy1; ++fy) {
      for (int fx = w.fx0; fx < w.fx1; ++fx) {
        // Taps are numbered over the full kernel, skipped ones included, so each stays aligned
        // with its weight.
        const int t = fy * c->kernelX + fx;
        const int8_t* pixel =
            inputOrigin +
            static_cast<ptrdiff_t>(w.sy + fy * c->dilateY) * c->rowStep +
            static_cast<ptrdiff_t>(w.sx + fx * c->dilateX) * 4;
        for (int m = 0; m < c->inputQuads; ++m) {
          const int q = t * c->inputQuads + m;
          // Quads are ordered by tap and then by channel quad, four to a 16-byte column. With two
          // input quads, tap 3 and m = 1 give q = 7, which lands in block 1 at byte 32 + 16 * i +
          // 12.
          std::memcpy(colAddr + (q / 4) * 32 + i * 16 + (q % 4) * 4,
                      pixel + static_cast<ptrdiff_t>(m) * c->planeStep, 4);
        }
      }
    }
  }
}

// Case of a single channel quad: the quad index equals the tap index, so the loop over planes
// disappears. inputQuads is not consulted.
void int8Im2ColSingleQuad(int8_t* colAddr,
                          const int8_t* inputOrigin,
                          int32_t zeroPoint,
                          const Int8Im2ColConfig* c,
                          size_t xIndexStart,
                          size_t realDstCount) {
  i8FillZeroPoint(colAddr, zeroPoint, c);
  for (size_t i = 0; i < realDstCount; ++i) {
    const I8Window w = i8WindowOf(c, xIndexStart + i);
    for (int fy = w.fy0; fy < w.fy1; ++fy) {
      const int8_t* row =
          inputOrigin +
          static_cast<ptrdiff_t>(w.sy + fy * c->dilateY) * c->rowStep;
      for (int fx = w.fx0; fx < w.fx1; ++fx) {
        const int t = fy * c->kernelX + fx;
        std::memcpy(colAddr + (t / 4) * 32 + i * 16 + (t % 4) * 4,
                    row + static_cast<ptrdiff_t>(w.sx + fx * c->dilateX) * 4,
                    4);
      }
    }
  }
}

// Copies pixels without computing windows. This relies on the conditions in chooseInt8Im2Col:
// output pixel n is input pixel n, and rows follow each other without gaps.
void int8Im2Col1x1(int8_t* colAddr,
                   const int8_t* inputOrigin,
                   int32_t zeroPoint,
                   const Int8Im2ColConfig* c,
                   size_t xIndexStart,
                   size_t realDstCount) {
  i8FillZeroPoint(colAddr, zeroPoint, c);
  for (size_t i = 0; i < realDstCount; ++i) {
    const int8_t* pixel = inputOrigin + (xIndexStart + i) * 4;
    // Quads are copied in pairs. k % 4 is 0 or 2, so both halves of a pair fall within the same
    // 16-byte column. An odd last quad would be skipped, hence the selector's test for an even
    // count.
    for (int k = 0; k + 1 < c->inputQuads; k += 2) {
      int8_t* d = colAddr + (k / 4) * 32 + i * 16 + (k % 4) * 4;
      std::memcpy(d, pixel + static_cast<ptrdiff_t>(k) * c->planeStep, 4);
      std::memcpy(d + 4, pixel + static_cast<ptrdiff_t>(k + 1) * c->planeStep,
                  4);
    }
  }
}

Int8Im2ColFn chooseInt8Im2Col(const Int8Im2ColConfig* c, int inputChannels) {
  // The tests establish that input and output pixels coincide and that rows and planes are packed.
  // Dilation is not tested, since a 1x1 kernel has only tap 0. This check precedes the channel
  // test, so an even quad count takes the copy path whatever inputChannels says.
  if (c->kernelX == 1 && c->kernelY == 1 && c->strideX == 1 &&
      c->strideY == 1 && c->padX == 0 && c->padY == 0 &&
      c->inputQuads % 2 == 0 && c->rowStep == c->iw * 4 &&
      c->planeStep == c->rowStep * c->ih && c->ow == c->iw && c->oh == c->ih) {
    return int8Im2Col1x1;
  }
  if (inputChannels <= 4)
    return int8Im2ColSingleQuad;
  return int8Im2ColGeneral;
}

// Lays the data out by rows: each tap and channel has a row of eP bytes, one byte per output
// pixel. info[0] is the pixel count and must not exceed eP, or bytes would spill into the next
// row.
void int8SparseIm2Col(int8_t* colAddr,
                      const int8_t* inputOrigin,
                      int32_t zeroPoint,
                      const Int8Im2ColConfig* c,
                      const int32_t* info,
                      size_t xIndexStart) {
  const int count = info[0];
  const int eP = info[1];
  const int rows = info[3];
  std::memset(colAddr, static_cast<int8_t>(zeroPoint),
              static_cast<size_t>(rows) * eP);
  // A tap occupies tapStride bytes, hence tapStride / eP channels; an eP of zero yields none
  // instead of dividing by zero.
  const int channels = eP > 0 ? c->tapStride / eP : 0;
  for (int i = 0; i < count; ++i) {
    const I8Window w = i8WindowOf(c, xIndexStart + i);
    for (int fy = w.fy0; fy < w.fy1; ++fy) {
      for (int fx = w.fx0; fx < w.fx1; ++fx) {
        const int t = fy * c->kernelX + fx;
        const int8_t* pixel =
            inputOrigin +
            static_cast<ptrdiff_t>(w.sy + fy * c->dilateY) * c->rowStep +
            static_cast<ptrdiff_t>(w.sx + fx * c->dilateX) * c->pixelStep;
        for (int ch = 0; ch < channels; ++ch) {
          // With tapStride 24 and eP 8 there are 3 channels, and tap 2, channel 1, pixel 5 goes to
          // byte 2 * 24 + 8 + 5 = 61. The source channel is found in plane ch / 4, byte ch % 4.
          colAddr[static_cast<ptrdiff_t>(t) * c->tapStride +
                  static_cast<ptrdiff_t>(ch) * eP + i] =
              pixel[static_cast<ptrdiff_t>(ch / 4) * c->planeStep + ch % 4];
        }
      }
    }
  }
}

// Packs h weight rows in blocks of blockSize, then the remaining rows singly: 6 rows with block
// size 4 give blocks of 4, 1 and 1, and three nnzMap entries. offsetMap needs one entry more than
// the number of recorded positions.
void packInt8SparseWeights(int8_t* values,
                           int32_t* nnzMap,
                           int32_t* offsetMap,
                           int blockSize,
                           const int8_t* weights,
                           size_t h,
                           size_t area,
                           size_t channels,
                           size_t rowStep) {
  const size_t positions = area * channels;
  // Positions run tap by tap with channels innermost, matching the rows of int8SparseIm2Col, while
  // the source weights keep taps innermost. This lookup does the transposition.
  auto weightAt = [&](size_t row, size_t pos) {
    const size_t tap = pos / channels, ch = pos % channels;
    return weights[row * positions + ch * area + tap];
  };
  int64_t previous = 0;  // column row of the last non-zero, in bytes
  size_t offsets = 1;
  offsetMap[0] = 0;
  bool first = true;
  // The first entry is an offset from the column start and later ones are steps from the previous
  // position. With rowStep 8 and positions 2 and 5 in one block and 1 in the next, the map is 16,
  // 24, -32 and a closing -8.
  auto record = [&](size_t pos) {
    const int64_t at = static_cast<int64_t>(pos * rowStep);
    if (first) {
      offsetMap[0] = static_cast<int32_t>(at);
      first = false;
    } else {
      offsetMap[offsets++] = static_cast<int32_t>(at - previous);
    }
    previous = at;
  };
  size_t row = 0;
  size_t block = 0;
  auto packRows = [&](size_t size) {
    int32_t nnz = 0;
    for (size_t pos = 0; pos < positions; ++pos) {
      bool any = false;
      // A position is kept if a single row of the block is non-zero there, and then a value is
      // stored for each row, zeros included, because the product reads size values per position.
      for (size_t r = 0; r < size; ++r)
        any = any || weightAt(row + r, pos) != 0;
      if (!any)
        continue;
      for (size_t r = 0; r < size; ++r)
        *values++ = weightAt(row + r, pos);
      record(pos);
      ++nnz;
    }
    nnzMap[block++] = nnz;
    row += size;
  };
  const size_t bs = static_cast<size_t>(std::max(blockSize, 1));
  while (row + bs <= h)
    packRows(bs);
  while (row < h)
    packRows(1);
  // Back to the block start, so that a walk ends where it began.
  offsetMap[offsets] = static_cast<int32_t>(-previous);
}

namespace {

// One pass over every output channel for `columns` columns at `col`,
// written from output column `x0`.
void i8SparsePass(int8_t* dst,
                  const int8_t* col,
                  const int8_t* values,
                  const size_t* params,
                  const Int8PostParameters* post,
                  const int32_t* nnzMap,
                  const int32_t* offsetMap,
                  int blockSize,
                  size_t x0,
                  size_t columns) {
  const size_t h = params[4];
  const size_t cStride = params[5];
  // Starts at the first recorded position. Later moves come from offsetMap and may be negative
  // when a new block begins.
  const int8_t* p = col + offsetMap[0];
  const int32_t* off = offsetMap + 1;
  size_t c = 0;
  size_t block = 0;
  // The array bounds limit the block size to 4 and columns to kInt8SparseEP.
  int32_t sums[4][kInt8SparseEP];
  auto run = [&](size_t size) {
    for (size_t r = 0; r < size; ++r) {
      for (size_t k = 0; k < columns; ++k)
        sums[r][k] = i8BiasOf(post, c + r);
    }
    // A block without non-zero positions skips this loop and outputs its bias alone, leaving p and
    // the values pointer in place for the next block.
    for (int32_t n = 0; n < nnzMap[block]; ++n) {
      for (size_t r = 0; r < size; ++r) {
        const int32_t w = *values++;
        for (size_t k = 0; k < columns; ++k)
          sums[r][k] = i8WrapAdd(sums[r][k], int32_t{p[k]} * w);
      }
      p += *off++;
    }
    for (size_t r = 0; r < size; ++r) {
      const size_t ch = c + r;
      // Channels are stored in quads: the quad selects a plane cStride bytes apart, the remainder
      // a byte in the pixel, and successive columns are 4 bytes apart.
      int8_t* out = dst + (ch / 4) * cStride + ch % 4;
      for (size_t k = 0; k < columns; ++k)
        out[(x0 + k) * 4] = i8FinishSparse(sums[r][k], post, ch);
    }
    ++block;
    c += size;
  };
  const size_t bs = static_cast<size_t>(blockSize);
  // The split into full blocks and single rows has to repeat the packer's, since values, nnzMap
  // and offsetMap are consumed strictly in sequence.
  while (c + bs <= h)
    run(bs);
  while (c < h)
    run(1);
}

void i8SparseMatMul(int8_t* dst,
                    const int8_t* col,
                    const int8_t* values,
                    const size_t* params,
                    const Int8PostParameters* post,
                    const int32_t* nnzMap,
                    const int32_t* offsetMap,
                    int blockSize) {
  const size_t eSize = params[0];
  const size_t eP = params[1];
  const size_t aStride = params[2];
  // Full blocks only while a whole block of columns remains: a block start
  // merely below eSize would read and write columns past it.
  size_t d = 0;
  for (; d + eP <= eSize; d += eP) {
    i8SparsePass(dst, col + (d / eP) * aStride, values, params, post, nnzMap,
                 offsetMap, blockSize, d, eP);
  }
  const size_t rest = eSize - d;
  const int8_t* tail = col + (d / eP) * aStride;
  size_t x = d;
  // The remaining columns are split by the bits of their count: 13 is handled as 8, 4 and 1. This
  // covers remainders up to 15.
  for (size_t n : {size_t{8}, size_t{4}, size_t{2}, size_t{1}}) {
    if (rest & n) {
      i8SparsePass(dst, tail, values, params, post, nnzMap, offsetMap,
                   blockSize, x, n);
      // Columns of one block are adjacent bytes, so the pointer moves by n. The row distance is
      // fixed in offsetMap, so the last block keeps full-length rows even when partly used.
      tail += n;
      x += n;
    }
  }
}

}  // namespace

// Requires weights packed with block size 1; the block size is not recorded in the packed data.
void int8SparseMatMulBlock1(int8_t* dst,
                            const int8_t* col,
                            const int8_t* values,
                            const size_t* params,
                            const Int8PostParameters* post,
                            const int32_t* nnzMap,
                            const int32_t* offsetMap) {
  i8SparseMatMul(dst, col, values, params, post, nnzMap, offsetMap, 1);
}

// Requires weights packed with block size 4, with rows beyond the last full block packed singly.
void int8SparseMatMulBlock4(int8_t* dst,
                            const int8_t* col,
                            const int8_t* values,
                            const size_t* params,
                            const Int8PostParameters* post,
                            const int32_t* nnzMap,
                            const int32_t* offsetMap) {
  i8SparseMatMul(dst, col, values, params, post, nnzMap, offsetMap, 4);
}

// Filters one row of pixels, each of four channels independently, with 4 weight bytes per tap. All
// steps are in bytes. No tap is tested against the image edge, so src must cover the full kernel
// for each of the width pixels.
void int8DepthwiseLine(int8_t* dst,
                       const int8_t* src,
                       const int8_t* weight,
                       const Int8PostParameters* post,
                       size_t width,
                       size_t srcPixelStep,
                       size_t kernelX,
                       size_t kernelY,
                       size_t dilateXStep,
                       size_t dilateYStep) {
  for (size_t x = 0; x < width; ++x) {
    int32_t sums[4] = {0, 0, 0, 0};
    const int8_t* s = src + x * srcPixelStep;
    for (size_t ky = 0; ky < kernelY; ++ky) {
      for (size_t kx = 0; kx < kernelX; ++kx) {
        const int8_t* in = s + ky * dilateYStep + kx * dilateXStep;
        const int8_t* w = weight + (ky * kernelX + kx) * 4;
        for (int j = 0; j < 4; ++j)
          sums[j] = i8WrapAdd(sums[j], int32_t{in[j]} * int32_t{w[j]});
      }
    }
    for (int j = 0; j < 4; ++j) {
      // The scale is read without a null test, so this kernel needs one, unlike the GEMM units.
      dst[x * 4 + j] =
          int8Requantize(i8WrapAdd(sums[j], i8BiasOf(post, j)), post->scale[j],
                         post->minValue, post->maxValue);
    }
  }
}

// The requested level is capped at the CPU's own, and values other than 1 and 2 select the scalar
// unit.
Int8GemmUnitFn int8GemmUnitFor(SimdLevel level) {
  switch (std::min(static_cast<int>(level), static_cast<int>(cpuSimdLevel()))) {
    case 2:
      return int8GemmUnitAvx2;
    case 1:
      return int8GemmUnitSse;
  }
  return int8GemmUnitScalar;
}

// The level is ignored because the depthwise line has a single form.
Int8DepthwiseLineFn int8DepthwiseLineFor(SimdLevel) {
  return int8DepthwiseLine;
}

}  // namespace Ulmo
