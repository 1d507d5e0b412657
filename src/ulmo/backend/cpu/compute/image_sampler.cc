/*
 * Fills a run of destination pixels from a source image, reading along a straight line of
 * positions by copy, nearest or bilinear sampling, and computes how many bytes a source image
 * takes. A choose function maps format, filter, the direct flag and instruction level to one
 * kernel. The kernels share a signature: pt holds the start x and y and then the x and y step per
 * pixel, index is the run's pixel offset in dst, and stride 0 means packed rows. Formats 11 to 13
 * write luma first and chroma pairs from dst + capacity on. Vector forms repeat the byte loops'
 * float operations, so clamping, rounding or summing must change in all of them together.
 */
#include "ulmo/backend/cpu/compute/image_sampler.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace CV {
namespace {

// One bit per accepted format: 0x1F covers 0 to 4 and 0x3800 covers 11, 12 and 13. A new format
// needs its bit here as well as a case in chooseSamplerAt.
constexpr uint32_t kSamplerFormats = 0x381F;

// Limits to [0, extent - 1] (NaN to 0) and rounds half away from zero. The
// final min keeps a huge extent, whose last index a float cannot hold
// exactly, inside.
inline size_t ClampRound(float v, size_t extent) {
  // The negated test also catches NaN, for which v > 0 is false. A plain v <= 0 would let NaN
  // through to the integer conversion, where it is undefined.
  if (!(v > 0.0f))
    v = 0.0f;
  // extent must be at least 1, or extent - 1 wraps. For an extent of 16777220 the last index
  // 16777219 becomes the float 16777220, one too far, which the final min corrects.
  const float hi = static_cast<float>(extent - 1);
  if (v > hi)
    v = hi;
  // roundf of a value >= 0 without the library call: the integer part and
  // the fraction are exact in float, and a fraction of one half rounds up.
  const size_t whole = static_cast<size_t>(v);
  // 2.5 gives whole 2 and fraction 0.5, so 3, while 2.25 stays 2. Adding 0.5 and truncating would
  // differ: the float just below 0.5 would sum to 1.
  const size_t rounded = whole + (v - static_cast<float>(whole) >= 0.5f);
  return std::min(rounded, extent - 1);
}

// The same limits without the rounding, for bilinear sampling, which needs the fraction as its
// weight.
inline float Clamp(float v, size_t extent) {
  if (!(v > 0.0f))
    return 0.0f;
  const float hi = static_cast<float>(extent - 1);
  return v > hi ? hi : v;
}

// For runs that step one source pixel per destination pixel along a single row. Only the start in
// pt[0] and pt[1] is read; the steps in pt[2] and pt[3] have no effect.
template <int B>
void SampleCopy(const uint8_t* src,
                uint8_t* dst,
                const float* pt,
                size_t index,
                size_t count,
                size_t,
                size_t iw,
                size_t ih,
                size_t stride) {
  if (stride == 0)
    stride = iw * B;
  const size_t x = ClampRound(pt[0], iw);
  const size_t y = ClampRound(pt[1], ih);
  const uint8_t* row = src + y * stride;
  dst += index * B;
  // The caller copies only inside the row; past its end the last pixel
  // repeats, as clamping would give.
  const size_t inside = std::min(count, iw - x);
  // With iw 10, x 8 and count 5, two pixels are copied here and the loop repeats pixel 9 three
  // times.
  std::memcpy(dst, row + x * B, inside * B);
  for (size_t k = inside; k < count; ++k)
    std::memcpy(dst + k * B, row + (iw - 1) * B, B);
}

// Takes the closest source pixel for each destination pixel. A position outside the image gives
// the nearest edge pixel, through ClampRound.
template <int B>
void SampleNearest(const uint8_t* src,
                   uint8_t* dst,
                   const float* pt,
                   size_t index,
                   size_t count,
                   size_t,
                   size_t iw,
                   size_t ih,
                   size_t stride) {
  if (stride == 0)
    stride = iw * B;
  dst += index * B;
  for (size_t k = 0; k < count; ++k) {
    // Each position comes from k, not from adding the step again and again, so rounding errors do
    // not build up and a vector lane can compute the same value on its own.
    const float fk = static_cast<float>(k);
    const size_t x = ClampRound(pt[0] + fk * pt[2], iw);
    const size_t y = ClampRound(pt[1] + fk * pt[3], ih);
    const uint8_t* p = src + y * stride + x * B;
    for (int c = 0; c < B; ++c)
      dst[k * B + c] = p[c];
  }
}

// Weighs the four source pixels around each position by their closeness, one channel at a time.
template <int B>
void SampleBilinear(const uint8_t* src,
                    uint8_t* dst,
                    const float* pt,
                    size_t index,
                    size_t count,
                    size_t,
                    size_t iw,
                    size_t ih,
                    size_t stride) {
  if (stride == 0)
    stride = iw * B;
  dst += index * B;
  for (size_t k = 0; k < count; ++k) {
    const float fk = static_cast<float>(k);
    const float x = Clamp(pt[0] + fk * pt[2], iw);
    const float y = Clamp(pt[1] + fk * pt[3], ih);
    const float tx = std::truncf(x), ty = std::truncf(y);
    const size_t x0 = static_cast<size_t>(tx);
    const size_t y0 = static_cast<size_t>(ty);
    // At a whole x, ceil gives the same column as truncf and fx is 0, so the last column asks for
    // no neighbour beyond it. An x of 2.25 gives columns 2 and 3 with fx 0.25.
    const size_t x1 = std::min(static_cast<size_t>(std::ceil(x)), iw - 1);
    const size_t y1 = std::min(static_cast<size_t>(std::ceil(y)), ih - 1);
    const float fx = x - tx, fy = y - ty;
    const uint8_t* r0 = src + y0 * stride;
    const uint8_t* r1 = src + y1 * stride;
    for (int c = 0; c < B; ++c) {
      // With 100 at x0, 200 at x1, fx 0.25 and fy 0 this is 200 * 0.25 + 100 * 0.75 = 125. Float
      // sums depend on their order, so Blend4 adds the corners in this same order.
      float v = r1[x1 * B + c] * fx * fy + r1[x0 * B + c] * (1 - fx) * fy +
                r0[x1 * B + c] * fx * (1 - fy) +
                r0[x0 * B + c] * (1 - fx) * (1 - fy);
      // Limited before the conversion, which is undefined for a float outside the byte range. The
      // conversion truncates, so 127.9 becomes 127.
      v = std::min(std::max(v, 0.0f), 255.0f);
      dst[k * B + c] = static_cast<uint8_t>(v);
    }
  }
}

// Bilinear sampling of 4-byte pixels with a pixel's four channels in one
// vector: the byte loop's products and sums in its order, so its bytes.
__attribute__((target("sse2"))) inline __m128 Corner4(const uint8_t* p) {
  // Loads one pixel's four bytes, at any alignment, and widens them with zeros to one float lane
  // per channel.
  int32_t word;
  std::memcpy(&word, p, 4);
  const __m128i zero = _mm_setzero_si128();
  return _mm_cvtepi32_ps(_mm_unpacklo_epi16(
      _mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero), zero));
}

// r0 and r1 are row starts, while x0 and x1 count pixels and are scaled by 4 here. fx and fy are
// the weights of column x1 and row r1.
__attribute__((target("sse2"))) inline void Blend4(const uint8_t* r0,
                                                   const uint8_t* r1,
                                                   size_t x0,
                                                   size_t x1,
                                                   float fx,
                                                   float fy,
                                                   uint8_t* out) {
  const __m128 ax = _mm_set1_ps(fx), ay = _mm_set1_ps(fy);
  const __m128 bx = _mm_set1_ps(1 - fx), by = _mm_set1_ps(1 - fy);
  __m128 v = _mm_mul_ps(_mm_mul_ps(Corner4(r1 + 4 * x1), ax), ay);
  v = _mm_add_ps(v, _mm_mul_ps(_mm_mul_ps(Corner4(r1 + 4 * x0), bx), ay));
  v = _mm_add_ps(v, _mm_mul_ps(_mm_mul_ps(Corner4(r0 + 4 * x1), ax), by));
  v = _mm_add_ps(v, _mm_mul_ps(_mm_mul_ps(Corner4(r0 + 4 * x0), bx), by));
  // The sums are never negative or NaN: max and min clamp as the byte
  // loop does, and the conversion truncates.
  v = _mm_min_ps(_mm_set1_ps(255.0f), _mm_max_ps(v, _mm_setzero_ps()));
  const __m128i i = _mm_cvttps_epi32(v);
  // Narrows the lanes from 32 to 16 to 8 bits. They are already within 0 to 255, so saturation
  // changes nothing, and only the low four bytes are stored, so the second operands do not matter.
  const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(i, i), i);
  const int32_t word = _mm_cvtsi128_si32(bytes);
  std::memcpy(out, &word, 4);
}

// Destination pixel k of the row, its position found as the byte loop
// finds it.
__attribute__((target("sse2"))) inline void BilinearPixel4(const uint8_t* src,
                                                           size_t stride,
                                                           const float* pt,
                                                           size_t k,
                                                           size_t iw,
                                                           size_t ih,
                                                           uint8_t* out) {
  // Must stay the same float operations as in the vector loops, which leave their remaining pixels
  // to this function; otherwise a pixel's value could depend on where its group of four or eight
  // ended.
  const float fk = static_cast<float>(k);
  const float x = Clamp(pt[0] + fk * pt[2], iw);
  const float y = Clamp(pt[1] + fk * pt[3], ih);
  const float tx = std::truncf(x), ty = std::truncf(y);
  const size_t x0 = static_cast<size_t>(tx);
  const size_t y0 = static_cast<size_t>(ty);
  const size_t x1 = std::min(static_cast<size_t>(std::ceil(x)), iw - 1);
  const size_t y1 = std::min(static_cast<size_t>(std::ceil(y)), ih - 1);
  Blend4(src + y0 * stride, src + y1 * stride, x0, x1, x - tx, y - ty, out);
}

// Integer lanes a and b, the smaller of each pair (SSE2 has no min_epi32).
__attribute__((target("sse2"))) inline __m128i Min32(__m128i a, __m128i b) {
  // Lanes where a is bigger are all ones and take b, the others keep a: 5 and 3 give 3. The
  // comparison is signed, which suits indices below 2^24.
  const __m128i aBigger = _mm_cmpgt_epi32(a, b);
  return _mm_or_si128(_mm_and_si128(aBigger, b), _mm_andnot_si128(aBigger, a));
}

// Four positions at a time in vectors: for clamped values in [0, 2^24) the
// integer conversion is truncf, and ceil is one more when a fraction is
// left; then the blend per pixel. Other extents and counts take the
// pixel-by-pixel positions.
__attribute__((target("sse2"))) void SampleBilinear4Sse(const uint8_t* src,
                                                        uint8_t* dst,
                                                        const float* pt,
                                                        size_t index,
                                                        size_t count,
                                                        size_t,
                                                        size_t iw,
                                                        size_t ih,
                                                        size_t stride) {
  if (stride == 0)
    stride = iw * 4;
  dst += index * 4;
  // Below 2^24 every whole number has an exact float, so k, iw - 1 and ih - 1 convert without
  // change and also fit a 32-bit lane.
  constexpr size_t kExact = size_t{1} << 24;
  size_t k = 0;
  if (iw < kExact && ih < kExact && count < kExact) {
    const __m128 zero = _mm_setzero_ps();
    const __m128 px = _mm_set1_ps(pt[0]), py = _mm_set1_ps(pt[1]);
    const __m128 dx = _mm_set1_ps(pt[2]), dy = _mm_set1_ps(pt[3]);
    const __m128 hiX = _mm_set1_ps(static_cast<float>(iw - 1));
    const __m128 hiY = _mm_set1_ps(static_cast<float>(ih - 1));
    const __m128i lastX = _mm_set1_epi32(static_cast<int>(iw - 1));
    const __m128i lastY = _mm_set1_epi32(static_cast<int>(ih - 1));
    const __m128i iota = _mm_setr_epi32(0, 1, 2, 3);
    alignas(16) int32_t x0[4], x1[4], y0[4], y1[4];
    alignas(16) float fx[4], fy[4];
    for (; k + 4 <= count; k += 4) {
      // For k = 8 the lanes hold 8, 9, 10 and 11.
      const __m128 fk = _mm_cvtepi32_ps(
          _mm_add_epi32(_mm_set1_epi32(static_cast<int>(k)), iota));
      __m128 x = _mm_add_ps(px, _mm_mul_ps(fk, dx));
      __m128 y = _mm_add_ps(py, _mm_mul_ps(fk, dy));
      // A lane not above 0, NaN included, is masked to 0, and the min caps the rest. With 640
      // columns -1.5 becomes 0 and 700.2 becomes 639. This has to come before the integer
      // conversion, which needs values that fit 32 bits.
      x = _mm_min_ps(hiX, _mm_and_ps(_mm_cmpgt_ps(x, zero), x));
      y = _mm_min_ps(hiY, _mm_and_ps(_mm_cmpgt_ps(y, zero), y));
      const __m128i ix = _mm_cvttps_epi32(x), iy = _mm_cvttps_epi32(y);
      const __m128 tx = _mm_cvtepi32_ps(ix), ty = _mm_cvtepi32_ps(iy);
      // A true comparison is -1: subtracting it adds one.
      const __m128i cx =
          _mm_sub_epi32(ix, _mm_castps_si128(_mm_cmpgt_ps(x, tx)));
      // A y of 3.25 truncates to 3 and compares above it, so cy is 4; a y of 3.0 leaves cy at 3.
      const __m128i cy =
          _mm_sub_epi32(iy, _mm_castps_si128(_mm_cmpgt_ps(y, ty)));
      // The positions go back to memory because each pixel's corners lie at unrelated addresses.
      // The aligned stores need the 16-byte alignment of these arrays.
      _mm_store_si128(reinterpret_cast<__m128i*>(x0), ix);
      _mm_store_si128(reinterpret_cast<__m128i*>(y0), iy);
      _mm_store_si128(reinterpret_cast<__m128i*>(x1), Min32(cx, lastX));
      _mm_store_si128(reinterpret_cast<__m128i*>(y1), Min32(cy, lastY));
      _mm_store_ps(fx, _mm_sub_ps(x, tx));
      _mm_store_ps(fy, _mm_sub_ps(y, ty));
      for (int i = 0; i < 4; ++i) {
        // The row is widened to size_t before the multiplication, as a 32-bit product with stride
        // could overflow on a large image.
        Blend4(src + static_cast<size_t>(y0[i]) * stride,
               src + static_cast<size_t>(y1[i]) * stride,
               static_cast<size_t>(x0[i]), static_cast<size_t>(x1[i]), fx[i],
               fy[i], dst + 4 * (k + i));
      }
    }
  }
  // Takes the last three pixels at most, or the whole run when the size test above skipped the
  // vector loop and k is still 0.
  for (; k < count; ++k)
    BilinearPixel4(src, stride, pt, k, iw, ih, dst + 4 * k);
}

// Eight positions at a time in vectors (the same float operations), then
// the SSE2 blend per pixel. Extents and counts that 32-bit lanes and floats
// hold exactly only; others take the SSE2 form.
__attribute__((target("avx2"))) void SampleBilinear4Avx2(const uint8_t* src,
                                                         uint8_t* dst,
                                                         const float* pt,
                                                         size_t index,
                                                         size_t count,
                                                         size_t capacity,
                                                         size_t iw,
                                                         size_t ih,
                                                         size_t stride) {
  constexpr size_t kExact = size_t{1} << 24;
  // Tested before dst and stride are adjusted, because the SSE2 form applies index and the zero
  // stride itself; moving dst first would offset it twice.
  if (iw >= kExact || ih >= kExact || count >= kExact) {
    SampleBilinear4Sse(src, dst, pt, index, count, capacity, iw, ih, stride);
    return;
  }
  if (stride == 0)
    stride = iw * 4;
  dst += index * 4;
  const __m256 zero = _mm256_setzero_ps();
  const __m256 px = _mm256_set1_ps(pt[0]), py = _mm256_set1_ps(pt[1]);
  const __m256 dx = _mm256_set1_ps(pt[2]), dy = _mm256_set1_ps(pt[3]);
  const __m256 hiX = _mm256_set1_ps(static_cast<float>(iw - 1));
  const __m256 hiY = _mm256_set1_ps(static_cast<float>(ih - 1));
  const __m256i lastX = _mm256_set1_epi32(static_cast<int>(iw - 1));
  const __m256i lastY = _mm256_set1_epi32(static_cast<int>(ih - 1));
  const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  // The aligned 256-bit stores below fault on an address that is not a multiple of 32.
  alignas(32) int32_t x0[8], x1[8], y0[8], y1[8];
  alignas(32) float fx[8], fy[8];
  size_t k = 0;
  for (; k + 8 <= count; k += 8) {
    const __m256 fk = _mm256_cvtepi32_ps(
        _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(k)), iota));
    __m256 x = _mm256_add_ps(px, _mm256_mul_ps(fk, dx));
    __m256 y = _mm256_add_ps(py, _mm256_mul_ps(fk, dy));
    // Not above 0 (NaN included) gives 0; above the last index gives it.
    x = _mm256_min_ps(hiX,
                      _mm256_and_ps(_mm256_cmp_ps(x, zero, _CMP_GT_OQ), x));
    y = _mm256_min_ps(hiY,
                      _mm256_and_ps(_mm256_cmp_ps(y, zero, _CMP_GT_OQ), y));
    // x is already clamped, so rounding toward zero is the floor. An x of 6.5 gives columns 6 and
    // 7 with fx 0.5.
    const __m256 tx =
        _mm256_round_ps(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256 ty =
        _mm256_round_ps(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    _mm256_store_si256(reinterpret_cast<__m256i*>(x0), _mm256_cvttps_epi32(tx));
    _mm256_store_si256(reinterpret_cast<__m256i*>(y0), _mm256_cvttps_epi32(ty));
    _mm256_store_si256(
        reinterpret_cast<__m256i*>(x1),
        _mm256_min_epi32(_mm256_cvttps_epi32(_mm256_ceil_ps(x)), lastX));
    _mm256_store_si256(
        reinterpret_cast<__m256i*>(y1),
        _mm256_min_epi32(_mm256_cvttps_epi32(_mm256_ceil_ps(y)), lastY));
    _mm256_store_ps(fx, _mm256_sub_ps(x, tx));
    _mm256_store_ps(fy, _mm256_sub_ps(y, ty));
    for (int i = 0; i < 8; ++i) {
      Blend4(src + static_cast<size_t>(y0[i]) * stride,
             src + static_cast<size_t>(y1[i]) * stride,
             static_cast<size_t>(x0[i]), static_cast<size_t>(x1[i]), fx[i],
             fy[i], dst + 4 * (k + i));
    }
  }
  // Up to seven pixels remain, handled with the same float steps.
  for (; k < count; ++k)
    BilinearPixel4(src, stride, pt, k, iw, ih, dst + 4 * k);
}

// ClampRound of eight positions, for extents below 2^24.
__attribute__((target("avx2"))) inline __m256i RoundIndex8(__m256 v,
                                                           __m256 hi,
                                                           __m256i last) {
  const __m256 zero = _mm256_setzero_ps();
  // Clamps first, so that the conversion below sees only values from 0 to hi, where hi is last as
  // a float.
  v = _mm256_min_ps(hi, _mm256_and_ps(_mm256_cmp_ps(v, zero, _CMP_GT_OQ), v));
  const __m256i whole = _mm256_cvttps_epi32(v);
  const __m256 frac = _mm256_sub_ps(v, _mm256_cvtepi32_ps(whole));
  // The comparison's all-ones lanes are -1: subtracting adds one.
  const __m256i up = _mm256_castps_si256(
      _mm256_cmp_ps(frac, _mm256_set1_ps(0.5f), _CMP_GE_OQ));
  // 7.5 has whole 7 and fraction 0.5, so its lane becomes 8, while 7.25 stays 7.
  return _mm256_min_epi32(_mm256_sub_epi32(whole, up), last);
}

// Nearest sampling with eight positions at a time in vectors: the same
// clamp and the same rounding as ClampRound, so the same pixels. Extents and
// counts that 32-bit lanes and floats hold exactly only; others take the
// byte loop.
template <int B>
__attribute__((target("avx2"))) void SampleNearestAvx2(const uint8_t* src,
                                                       uint8_t* dst,
                                                       const float* pt,
                                                       size_t index,
                                                       size_t count,
                                                       size_t capacity,
                                                       size_t iw,
                                                       size_t ih,
                                                       size_t stride) {
  constexpr size_t kExact = size_t{1} << 24;
  // The byte loop adds index and resolves stride 0 itself, so it gets the arguments untouched.
  if (iw >= kExact || ih >= kExact || count >= kExact) {
    SampleNearest<B>(src, dst, pt, index, count, capacity, iw, ih, stride);
    return;
  }
  if (stride == 0)
    stride = iw * B;
  dst += index * B;
  const __m256 px = _mm256_set1_ps(pt[0]), py = _mm256_set1_ps(pt[1]);
  const __m256 dx = _mm256_set1_ps(pt[2]), dy = _mm256_set1_ps(pt[3]);
  const __m256 hiX = _mm256_set1_ps(static_cast<float>(iw - 1));
  const __m256 hiY = _mm256_set1_ps(static_cast<float>(ih - 1));
  const __m256i lastX = _mm256_set1_epi32(static_cast<int>(iw - 1));
  const __m256i lastY = _mm256_set1_epi32(static_cast<int>(ih - 1));
  const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  alignas(32) int32_t xs[8], ys[8];
  size_t k = 0;
  for (; k + 8 <= count; k += 8) {
    const __m256 fk = _mm256_cvtepi32_ps(
        _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(k)), iota));
    _mm256_store_si256(
        reinterpret_cast<__m256i*>(xs),
        RoundIndex8(_mm256_add_ps(px, _mm256_mul_ps(fk, dx)), hiX, lastX));
    _mm256_store_si256(
        reinterpret_cast<__m256i*>(ys),
        RoundIndex8(_mm256_add_ps(py, _mm256_mul_ps(fk, dy)), hiY, lastY));
    for (int i = 0; i < 8; ++i) {
      const uint8_t* p = src + static_cast<size_t>(ys[i]) * stride +
                         static_cast<size_t>(xs[i]) * B;
      // Copies exactly B bytes. For B of 1 or 3 a 4-byte load could read past the end of the image
      // at its last pixel.
      std::memcpy(dst + (k + i) * B, p, B);
    }
  }
  // The remaining pixels use ClampRound directly, which RoundIndex8 mirrors lane by lane.
  for (; k < count; ++k) {
    const float fk = static_cast<float>(k);
    const size_t x = ClampRound(pt[0] + fk * pt[2], iw);
    const size_t y = ClampRound(pt[1] + fk * pt[3], ih);
    std::memcpy(dst + k * B, src + y * stride + x * B, B);
  }
}

// Geometry of a YUV 4:2:0 source: a luma plane of `lumaStride` byte rows,
// then the chroma plane(s) at half resolution (rounded up).
struct YuvPlanes {
  size_t lumaStride;
  size_t chromaWidth;   // pairs (NV) or bytes (I420) per row
  size_t chromaHeight;  // rows
  size_t chromaStride;  // bytes per chroma row
  const uint8_t* chroma;
  const uint8_t* chromaV;  // I420: the third plane
};

// Finds the planes from the image size alone, as they follow each other without a gap. For iw 5,
// ih 3 and stride 0, chroma starts at byte 15 with 3 columns and 2 rows: paired rows take 6 bytes,
// planar rows 3, and the third plane then starts at 15 + 3 * 2 = 21. imageBytes must follow the
// same layout.
YuvPlanes Planes(const uint8_t* src,
                 size_t iw,
                 size_t ih,
                 size_t stride,
                 bool planar) {
  YuvPlanes p;
  p.lumaStride = stride ? stride : iw;
  p.chromaWidth = (iw + 1) / 2;
  p.chromaHeight = (ih + 1) / 2;
  p.chroma = src + p.lumaStride * ih;
  if (planar) {
    p.chromaStride = (p.lumaStride + 1) / 2;
    p.chromaV = p.chroma + p.chromaStride * p.chromaHeight;
  } else {
    // A pair per two luma columns: the luma stride rounded up to even.
    p.chromaStride = (p.lumaStride + 1) & ~size_t{1};
    p.chromaV = nullptr;
  }
  return p;
}

// Pairs that cover destination pixels [index, index + count).
inline size_t PairCount(size_t index, size_t count) {
  // Pixels 3 and 4 belong to pairs 1 and 2: (3 + 2 + 1) / 2 - 3 / 2 = 2, although two pixels that
  // start at an even index need just one pair.
  return (index + count + 1) / 2 - index / 2;
}

// Exchanges the two bytes of each pair in place, which gives format 12 the byte order that format
// 11 has as stored.
void SwapPairs(uint8_t* pairs, size_t n) {
  for (size_t i = 0; i < n; ++i)
    std::swap(pairs[2 * i], pairs[2 * i + 1]);
}

// The unscaled form for formats 11 to 13: luma goes through SampleCopy as a one-byte image, then
// the chroma pairs for the same pixels are gathered.
template <int Format>
void SampleYuvCopy(const uint8_t* src,
                   uint8_t* dst,
                   const float* pt,
                   size_t index,
                   size_t count,
                   size_t capacity,
                   size_t iw,
                   size_t ih,
                   size_t stride) {
  const YuvPlanes p = Planes(src, iw, ih, stride, Format == 13);
  // SampleCopy rounds the same pt in the same way, so chroma starts from the pixel where luma
  // starts.
  const size_t x = ClampRound(pt[0], iw);
  const size_t y = ClampRound(pt[1], ih);
  SampleCopy<1>(src, dst, pt, index, count, 0, iw, ih, p.lumaStride);
  // Chroma begins capacity bytes after dst. Two pixels share a pair, so index is rounded down to
  // even: a run from pixel 5 starts with the pair at offset 4, which pixel 4 uses too.
  uint8_t* pairs = dst + capacity + (index & ~size_t{1});
  const size_t n = PairCount(index, count);
  const size_t cy = y / 2;
  for (size_t i = 0; i < n; ++i) {
    // Moves one chroma column per pair and repeats the last one past the row's end, as SampleCopy
    // repeats the last luma pixel.
    const size_t cx = std::min(x / 2 + i, p.chromaWidth - 1);
    if (Format == 13) {
      // The separate planes are interleaved here, the third plane's byte first.
      pairs[2 * i] = p.chromaV[cy * p.chromaStride + cx];
      pairs[2 * i + 1] = p.chroma[cy * p.chromaStride + cx];
    } else {
      std::memcpy(pairs + 2 * i, p.chroma + cy * p.chromaStride + cx * 2, 2);
    }
  }
  if (Format == 12)
    SwapPairs(pairs, n);
}

// The scaled form for formats 11 to 13: luma is sampled as a one-byte image, then chroma at half
// the position. Avx2 selects the vector sampler for luma and for paired chroma.
template <int Format, bool Avx2>
void SampleYuvNearest(const uint8_t* src,
                      uint8_t* dst,
                      const float* pt,
                      size_t index,
                      size_t count,
                      size_t capacity,
                      size_t iw,
                      size_t ih,
                      size_t stride) {
  const YuvPlanes p = Planes(src, iw, ih, stride, Format == 13);
  (Avx2 ? SampleNearestAvx2<1> : SampleNearest<1>)(src, dst, pt, index, count,
                                                   0, iw, ih, p.lumaStride);
  uint8_t* pairs = dst + capacity + (index & ~size_t{1});
  const size_t n = PairCount(index, count);
  // The chroma sample of a luma position: -0.01 sends odd columns to the
  // pair on their left.
  const float cx = (pt[0] - 0.01f) * 0.5f;
  // Luma row 3 gives 1.495, which rounds to chroma row 1, and row 4 gives 1.995, which rounds to
  // 2. Row 0 gives -0.005, which ClampRound lifts to 0.
  const float cy = (pt[1] - 0.01f) * 0.5f;
  if (Format == 13) {
    // Each pair takes one byte from each of two planes, which the two-byte samplers cannot do, so
    // this loop serves both values of Avx2.
    for (size_t i = 0; i < n; ++i) {
      const float fi = static_cast<float>(i);
      // The step is not halved: a pair spans two destination pixels, so luma moves by 2 * pt[2]
      // and half-resolution chroma by pt[2].
      const size_t x = ClampRound(cx + fi * pt[2], p.chromaWidth);
      const size_t y = ClampRound(cy + fi * pt[3], p.chromaHeight);
      pairs[2 * i] = p.chromaV[y * p.chromaStride + x];
      pairs[2 * i + 1] = p.chroma[y * p.chromaStride + x];
    }
    return;
  }
  // The paired plane is sampled as an image of two-byte pixels. The index passed with it is 0
  // because pairs already includes the offset.
  const float chromaPoint[4] = {cx, cy, pt[2], pt[3]};
  (Avx2 ? SampleNearestAvx2<2>
        : SampleNearest<2>)(p.chroma, pairs, chromaPoint, 0, n, 0,
                            p.chromaWidth, p.chromaHeight, p.chromaStride);
  if (Format == 12)
    SwapPairs(pairs, n);
}

}  // namespace

// Picks the kernel, with level lowered to what the CPU runs. direct wins over filter, and filter 1
// means bilinear for formats 0 to 4. An unsupported format is logged and gives null, so the caller
// has to check the result.
Sampler chooseSamplerAt(SimdLevel level, int format, int filter, bool direct) {
  const SimdLevel cpu = cpuSimdLevel();
  if (static_cast<int>(level) > static_cast<int>(cpu))
    level = cpu;
  const bool avx2 = level >= SimdLevel::kAvx2;
  // The range test comes first, since shifting by a negative count or by 32 and more is undefined.
  const bool known =
      format >= 0 && format <= 13 && ((kSamplerFormats >> format) & 1u) != 0;
  if (!known) {
    UlmoPrint("Don't support sampler for format:%d, type:%d\n", format, filter);
    return nullptr;
  }
  switch (format) {
    case 0:
    case 4:
      // Four-byte pixels are the only ones with vector bilinear forms, because Blend4 treats a
      // pixel as one 4-byte word.
      if (!direct && filter == 1) {
        return avx2                       ? SampleBilinear4Avx2
               : level >= SimdLevel::kSse ? SampleBilinear4Sse
                                          : SampleBilinear<4>;
      }
      return direct ? SampleCopy<4>
             : avx2 ? SampleNearestAvx2<4>
                    : SampleNearest<4>;
    case 1:
    case 2:
      // Bilinear sampling of 3-byte pixels uses the byte loop at every level; the level matters
      // only for nearest.
      return direct        ? SampleCopy<3>
             : filter == 1 ? SampleBilinear<3>
             : avx2        ? SampleNearestAvx2<3>
                           : SampleNearest<3>;
    case 3:
      return direct        ? SampleCopy<1>
             : filter == 1 ? SampleBilinear<1>
             : avx2        ? SampleNearestAvx2<1>
                           : SampleNearest<1>;
    case 11:
      // Formats 11 to 13 do not look at filter: a request for bilinear gets nearest sampling here.
      return direct ? SampleYuvCopy<11>
             : avx2 ? SampleYuvNearest<11, true>
                    : SampleYuvNearest<11, false>;
    case 12:
      return direct ? SampleYuvCopy<12>
             : avx2 ? SampleYuvNearest<12, true>
                    : SampleYuvNearest<12, false>;
    // Only format 13 gets here, as the known test has turned away everything without a case.
    default:
      return direct ? SampleYuvCopy<13>
             : avx2 ? SampleYuvNearest<13, true>
                    : SampleYuvNearest<13, false>;
  }
}

Sampler chooseSampler(int format, int filter, bool direct) {
  // Read once, on the first call, so later calls use the same level even if the configuration
  // changes.
  static const SimdLevel level = configuredSimdLevel();
  return chooseSamplerAt(level, format, filter, direct);
}

// Gives the bytes an image spans in memory, or -1 for an empty size, a negative stride or an
// unsupported format. The sums are made in 64 bits, because stride times height can exceed an int.
int64_t imageBytes(int format, int w, int h, int stride) {
  if (w <= 0 || h <= 0 || stride < 0)
    return -1;
  static const int kBpp[5] = {4, 3, 3, 1, 4};
  if (format >= 0 && format <= 4) {
    const int64_t rowBytes = int64_t{w} * kBpp[format];
    const int64_t s = stride ? stride : rowBytes;
    // The last row counts without its padding: for format 1 with w 4, h 3 and stride 16 this is 16
    // * 2 + 12 = 44, not 48.
    return s * (h - 1) + rowBytes;
  }
  if (format < 11 || format > 13)
    return -1;
  const int64_t luma = stride ? stride : w;
  const int64_t chromaRows = (int64_t{h} + 1) / 2;
  // Two chroma planes, each with the rounded-up half stride that Planes uses. For w 5 and h 3 this
  // is 15 + 2 * 3 * 2 = 27.
  if (format == 13)
    return luma * h + 2 * ((luma + 1) / 2) * chromaRows;
  // One plane of pairs, with the luma stride rounded up to even. The same 5 by 3 image takes 15 +
  // 6 * 2 = 27 bytes. Luma rows count with their padding, since chroma starts only after the last
  // full row.
  return luma * h + ((luma + 1) & ~int64_t{1}) * chromaRows;
}

}  // namespace CV
}  // namespace Ulmo
