// AVX2 and AVX-512 sharpening kernels. Each function carries its own target
// attribute, so the library runs on processors without these extensions
// (the filter picks a kernel only after checking the processor).
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "plugins/mpf/cas_pixel.h"

namespace mpf {
namespace {

// Rows and columns the vector kernels copy unchanged at each edge.
constexpr int32_t kBorder = 2;

// Copies the rows of [first_row, end_row) that are borders and returns the
// processed rows [*begin, *end).
void CopyBorderRows(const uint8_t* src,
                    int32_t src_stride,
                    uint8_t* dst,
                    int32_t dst_stride,
                    int32_t width,
                    int32_t height,
                    int32_t first_row,
                    int32_t end_row,
                    int32_t* begin,
                    int32_t* end) {
  *begin = first_row > kBorder ? first_row : kBorder;
  *end = end_row < height - kBorder ? end_row : height - kBorder;
  // Happens when the range lies wholly in a border or the plane has fewer than five rows. With
  // height 3 and rows [0, 3), begin is 2 and end is 1; raising end to 2 leaves no processed rows,
  // and the loop below copies all three.
  if (*end < *begin)
    *end = *begin;
  for (int32_t y = first_row; y < end_row; ++y) {
    if (y >= *begin && y < *end)
      continue;
    memcpy(dst + static_cast<std::ptrdiff_t>(y) * dst_stride,
           src + static_cast<std::ptrdiff_t>(y) * src_stride, width);
  }
}

// Border columns of one processed row, and the leftover interior columns
// [from, width - 2) with the scalar formula.
void FinishRow(const uint8_t* up,
               const uint8_t* mid,
               const uint8_t* down,
               uint8_t* out,
               int32_t width,
               int32_t from,
               float k) {
  // The bounds on x in this loop and the next cover planes narrower than the two borders. At width
  // 1 the second loop starts at -1 and skips it; at width 3 column 1 is written twice with the
  // same value.
  for (int32_t x = 0; x < kBorder && x < width; ++x)
    out[x] = mid[x];
  for (int32_t x = width - kBorder; x < width; ++x) {
    if (x >= 0)
      out[x] = mid[x];
  }
  // No clamping is needed: x is at least 2 and at most width - 3, so x - 1 and x + 1 stay inside
  // the row.
  for (int32_t x = from; x < width - kBorder; ++x) {
    out[x] =
        internal::CasPixel(up[x - 1], up[x], up[x + 1], mid[x - 1], mid[x],
                           mid[x + 1], down[x - 1], down[x], down[x + 1], k);
  }
}

// Eight pixels: the sums and centre as 32-bit lanes, the result as 32-bit
// lanes in [0, 255].
__attribute__((target("avx2"))) __m256i CasEight(__m256i cross_min,
                                                 __m256i full_min,
                                                 __m256i cross_max,
                                                 __m256i full_max,
                                                 __m256i ring,
                                                 __m256i centre,
                                                 __m256 neg_inv_k,
                                                 bool k_positive) {
  // Adding the minimum of the cross (centre and its four direct neighbours) to that of the full
  // 3x3 block gives a range of 0 to 510, and likewise for the maxima. This is why the headroom
  // below is measured from 511: it is at least 1, so the numerator can't go negative.
  const __m256i min_sum = _mm256_add_epi32(cross_min, full_min);
  const __m256i max_sum = _mm256_add_epi32(cross_max, full_max);
  const __m256i numerator = _mm256_min_epi32(
      min_sum, _mm256_sub_epi32(_mm256_set1_epi32(511), max_sum));
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0f);
  __m256 amp =
      _mm256_div_ps(_mm256_cvtepi32_ps(numerator), _mm256_cvtepi32_ps(max_sum));
  // An all-zero block divides 0 by 0. max_ps returns its second operand when the first is NaN, so
  // the operand order turns that NaN into 0.
  amp = _mm256_min_ps(_mm256_max_ps(amp, zero), one);
  // The weight of each direct neighbour, negative for positive k. Example with neg_inv_k = -0.125,
  // centre 100 and all eight neighbours 25: min_sum is 50, max_sum 200, amp 0.25, so w = 0.5 *
  // -0.125 = -0.0625. Then sum = 100 - 6.25 = 93.75, divisor = 0.75 and v = 125, so the bright
  // centre moves further from its surroundings.
  const __m256 w = _mm256_mul_ps(_mm256_sqrt_ps(amp), neg_inv_k);
  const __m256 e = _mm256_cvtepi32_ps(centre);
  const __m256 sum =
      _mm256_add_ps(e, _mm256_mul_ps(_mm256_cvtepi32_ps(ring), w));
  // Dividing by the total of the five weights keeps the brightness of even areas: where centre and
  // direct neighbours are equal, the quotient is that same value.
  const __m256 divisor =
      _mm256_add_ps(_mm256_mul_ps(w, _mm256_set1_ps(4.0f)), one);
  __m256 v = _mm256_div_ps(sum, divisor);
  // Clamping before the conversion keeps each lane in [0, 255], which the packing steps in
  // CasSixteen rely on.
  v = _mm256_min_ps(_mm256_max_ps(v, zero), _mm256_set1_ps(255.0f));
  __m256i out = _mm256_cvttps_epi32(v);
  // A divisor at or below zero (strengths above 1) keeps the source pixel;
  // so does every pixel when k is not positive.
  __m256 keep = _mm256_cmp_ps(divisor, zero, _CMP_NGT_UQ);
  if (!k_positive)
    keep = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  // The blend works on bytes, but each mask lane is all ones or all zeros, so whole 32-bit pixels
  // are chosen.
  out = _mm256_blendv_epi8(out, centre, _mm256_castps_si256(keep));
  // max_sum is 0 only when all nine pixels are 0; those lanes are forced to 0 whatever the
  // division gave.
  const __m256i flat = _mm256_cmpeq_epi32(max_sum, _mm256_setzero_si256());
  return _mm256_andnot_si256(flat, out);
}

// Uses only the low eight bytes of its argument; CasSixteen shifts the upper half down first.
__attribute__((target("avx2"))) __m256i Widen8(__m128i bytes) {
  return _mm256_cvtepu8_epi32(bytes);
}

// Writes 16 output pixels from the 3x3 blocks around them. The minima and maxima are taken on
// bytes, 16 at a time, and only the arithmetic in CasEight needs two halves of 32-bit lanes. The
// loads reach from one byte before to one byte after the 16 columns in each row, so the caller
// must leave at least one column on both sides.
__attribute__((target("avx2"))) void CasSixteen(const uint8_t* up,
                                                const uint8_t* mid,
                                                const uint8_t* down,
                                                uint8_t* out,
                                                __m256 neg_inv_k,
                                                bool k_positive) {
#define load(p) _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
  const __m128i a = load(up - 1), b = load(up), c = load(up + 1);
  const __m128i d = load(mid - 1), e = load(mid), f = load(mid + 1);
  const __m128i g = load(down - 1), h = load(down), i = load(down + 1);
  const __m128i cross_min =
      _mm_min_epu8(_mm_min_epu8(_mm_min_epu8(b, d), _mm_min_epu8(e, f)), h);
  const __m128i full_min = _mm_min_epu8(
      cross_min, _mm_min_epu8(_mm_min_epu8(a, c), _mm_min_epu8(g, i)));
  const __m128i cross_max =
      _mm_max_epu8(_mm_max_epu8(_mm_max_epu8(b, d), _mm_max_epu8(e, f)), h);
  const __m128i full_max = _mm_max_epu8(
      cross_max, _mm_max_epu8(_mm_max_epu8(a, c), _mm_max_epu8(g, i)));
#undef load
  // b + d + f + h in 16 bits, then split.
  const __m256i ring16 = _mm256_add_epi16(
      _mm256_add_epi16(_mm256_cvtepu8_epi16(b), _mm256_cvtepu8_epi16(d)),
      _mm256_add_epi16(_mm256_cvtepu8_epi16(f), _mm256_cvtepu8_epi16(h)));
  // The ring sum is at most 4 * 255 = 1020, too large for a byte but well within 16 bits, so it is
  // split from 16-bit lanes while the other inputs are split from bytes.
  __m256i half[2];
  for (int part = 0; part < 2; ++part) {
    const int shift = part * 8;
// A macro because the byte shift needs a constant count; `shift` only selects between the two
// forms.
#define hi(v) (shift ? _mm_srli_si128(v, 8) : (v))
    const __m128i ring_part = part ? _mm256_extracti128_si256(ring16, 1)
                                   : _mm256_castsi256_si128(ring16);
    half[part] = CasEight(Widen8(hi(cross_min)), Widen8(hi(full_min)),
                          Widen8(hi(cross_max)), Widen8(hi(full_max)),
                          _mm256_cvtepu16_epi32(ring_part), Widen8(hi(e)),
                          neg_inv_k, k_positive);
#undef hi
  }
  // 2 x 8 lanes of 32 bits to 16 bytes, in order.
  __m256i packed16 = _mm256_packus_epi32(half[0], half[1]);
  // The pack above works within each 128-bit half, which leaves the groups of four pixels in the
  // order 0-3, 8-11, 4-7, 12-15. This swaps the middle two back into place.
  packed16 = _mm256_permute4x64_epi64(packed16, 0xd8);
  const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(packed16),
                                         _mm256_extracti128_si256(packed16, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
}

// The counterpart of CasEight for 16 pixels, with the same formula and the same rules for kept and
// all-zero pixels. It takes the four direct neighbours separately and adds them in 32-bit lanes,
// and it returns packed bytes. The approximate root makes its results differ slightly from those
// of the exact root.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512cd,avx2")))
__m128i
CasSixteen512(__m128i cross_min,
              __m128i full_min,
              __m128i cross_max,
              __m128i full_max,
              __m128i b,
              __m128i d,
              __m128i e,
              __m128i f,
              __m128i h,
              __m512 neg_inv_k,
              bool k_positive) {
  const __m512i min_sum = _mm512_add_epi32(_mm512_cvtepu8_epi32(cross_min),
                                           _mm512_cvtepu8_epi32(full_min));
  const __m512i max_sum = _mm512_add_epi32(_mm512_cvtepu8_epi32(cross_max),
                                           _mm512_cvtepu8_epi32(full_max));
  const __m512i numerator = _mm512_min_epi32(
      min_sum, _mm512_sub_epi32(_mm512_set1_epi32(511), max_sum));
  const __m512 zero = _mm512_setzero_ps();
  const __m512 one = _mm512_set1_ps(1.0f);
  __m512 amp =
      _mm512_div_ps(_mm512_cvtepi32_ps(numerator), _mm512_cvtepi32_ps(max_sum));
  // As in CasEight, the operand order turns the NaN of an all-zero block into 0.
  amp = _mm512_min_ps(_mm512_max_ps(amp, zero), one);
  // sqrt(amp) as amp / sqrt(amp), with the approximate reciprocal root.
  const __m512 root = _mm512_mul_ps(
      amp, _mm512_rsqrt14_ps(_mm512_max_ps(amp, _mm512_set1_ps(0.0001f))));
  // The floor of 0.0001 above only matters for amp = 0, since the smallest non-zero amp is 1/510,
  // about 0.002. Without it the reciprocal root of 0 would be infinite and 0 times infinity would
  // be NaN; with it the root is 0.
  const __m512 w = _mm512_mul_ps(root, neg_inv_k);
  const __m512i centre = _mm512_cvtepu8_epi32(e);
  const __m512i ring = _mm512_add_epi32(
      _mm512_add_epi32(_mm512_cvtepu8_epi32(b), _mm512_cvtepu8_epi32(d)),
      _mm512_add_epi32(_mm512_cvtepu8_epi32(f), _mm512_cvtepu8_epi32(h)));
  const __m512 sum = _mm512_add_ps(_mm512_cvtepi32_ps(centre),
                                   _mm512_mul_ps(_mm512_cvtepi32_ps(ring), w));
  const __m512 divisor =
      _mm512_add_ps(_mm512_mul_ps(w, _mm512_set1_ps(4.0f)), one);
  __m512 v = _mm512_div_ps(sum, divisor);
  v = _mm512_min_ps(_mm512_max_ps(v, zero), _mm512_set1_ps(255.0f));
  __m512i out = _mm512_cvttps_epi32(v);
  // The "not greater than" comparison is also true for NaN, so a lane with an undefined divisor
  // falls back to the source pixel.
  __mmask16 keep = _mm512_cmp_ps_mask(divisor, zero, _CMP_NGT_UQ);
  if (!k_positive)
    keep = 0xffff;
  out = _mm512_mask_mov_epi32(out, keep, centre);
  const __mmask16 flat =
      _mm512_cmpeq_epi32_mask(max_sum, _mm512_setzero_si512());
  out = _mm512_mask_mov_epi32(out, flat, _mm512_setzero_si512());
  // Lanes are already in [0, 255], so the saturating conversion only narrows them, and it keeps
  // their order; no permute is needed as in the AVX2 path.
  return _mm512_cvtusepi32_epi8(out);
}

// Handles 64 pixels like CasSixteen does 16: byte-wise minima and maxima over the whole register,
// then four groups of 16 for the float arithmetic. Each row is read from one byte before to one
// byte after the 64 columns.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512cd,avx2"))) void
CasSixtyFour(const uint8_t* up,
             const uint8_t* mid,
             const uint8_t* down,
             uint8_t* out,
             __m512 neg_inv_k,
             bool k_positive) {
#define load(p) _mm512_loadu_si512(p)
  const __m512i a = load(up - 1), b = load(up), c = load(up + 1);
  const __m512i d = load(mid - 1), e = load(mid), f = load(mid + 1);
  const __m512i g = load(down - 1), h = load(down), i = load(down + 1);
  const __m512i cross_min = _mm512_min_epu8(
      _mm512_min_epu8(_mm512_min_epu8(b, d), _mm512_min_epu8(e, f)), h);
  const __m512i full_min = _mm512_min_epu8(
      cross_min, _mm512_min_epu8(_mm512_min_epu8(a, c), _mm512_min_epu8(g, i)));
  const __m512i cross_max = _mm512_max_epu8(
      _mm512_max_epu8(_mm512_max_epu8(b, d), _mm512_max_epu8(e, f)), h);
  const __m512i full_max = _mm512_max_epu8(
      cross_max, _mm512_max_epu8(_mm512_max_epu8(a, c), _mm512_max_epu8(g, i)));
#undef load
// A macro because the part index of the extract must be a compile-time constant, which also rules
// out a plain loop over the four parts.
#define MPF_PART(v, n) _mm512_extracti32x4_epi32(v, n)
  const __m128i r0 = CasSixteen512(
      MPF_PART(cross_min, 0), MPF_PART(full_min, 0), MPF_PART(cross_max, 0),
      MPF_PART(full_max, 0), MPF_PART(b, 0), MPF_PART(d, 0), MPF_PART(e, 0),
      MPF_PART(f, 0), MPF_PART(h, 0), neg_inv_k, k_positive);
  const __m128i r1 = CasSixteen512(
      MPF_PART(cross_min, 1), MPF_PART(full_min, 1), MPF_PART(cross_max, 1),
      MPF_PART(full_max, 1), MPF_PART(b, 1), MPF_PART(d, 1), MPF_PART(e, 1),
      MPF_PART(f, 1), MPF_PART(h, 1), neg_inv_k, k_positive);
  const __m128i r2 = CasSixteen512(
      MPF_PART(cross_min, 2), MPF_PART(full_min, 2), MPF_PART(cross_max, 2),
      MPF_PART(full_max, 2), MPF_PART(b, 2), MPF_PART(d, 2), MPF_PART(e, 2),
      MPF_PART(f, 2), MPF_PART(h, 2), neg_inv_k, k_positive);
  const __m128i r3 = CasSixteen512(
      MPF_PART(cross_min, 3), MPF_PART(full_min, 3), MPF_PART(cross_max, 3),
      MPF_PART(full_max, 3), MPF_PART(b, 3), MPF_PART(d, 3), MPF_PART(e, 3),
      MPF_PART(f, 3), MPF_PART(h, 3), neg_inv_k, k_positive);
#undef MPF_PART
  // Results are stored after all loads are done, part n at offset 16 * n, matching the order of
  // extraction.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), r0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), r1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), r2);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), r3);
}

}  // namespace

// Copies the border rows of its range, then filters the rest row by row: 16 columns at a time,
// with FinishRow for the remainder and the border columns. src and dst must not overlap, because a
// row already written would be read again as `up` for the next one.
__attribute__((target("avx2"))) void CasKernelAvx2(const uint8_t* src,
                                                   int32_t src_stride,
                                                   uint8_t* dst,
                                                   int32_t dst_stride,
                                                   int32_t width,
                                                   int32_t height,
                                                   float strength,
                                                   int32_t first_row,
                                                   int32_t end_row) {
  int32_t begin, end;
  CopyBorderRows(src, src_stride, dst, dst_stride, width, height, first_row,
                 end_row, &begin, &end);
  const float k = internal::CasLobeDivisor(strength);
  const bool k_positive = k > 0.0f;
  // Should k be 0, this is an infinity and the lanes computed from it are meaningless; k_positive
  // is then false and CasEight keeps the source pixels.
  const __m256 neg_inv_k = _mm256_set1_ps(-1.0f / k);
  constexpr int32_t kStep = 16;
  for (int32_t y = begin; y < end; ++y) {
    const uint8_t* up = src + static_cast<std::ptrdiff_t>(y - 1) * src_stride;
    const uint8_t* mid = up + src_stride;
    const uint8_t* down = mid + src_stride;
    uint8_t* out = dst + static_cast<std::ptrdiff_t>(y) * dst_stride;
    int32_t x = kBorder;
    // The first step needs a width of at least 20. At width 40 the steps start at columns 2 and
    // 18, and FinishRow computes columns 34 to 37 with the scalar formula.
    for (; x + kStep <= width - kBorder; x += kStep)
      CasSixteen(up + x, mid + x, down + x, out + x, neg_inv_k, k_positive);
    FinishRow(up, mid, down, out, width, x, k);
  }
}

// Follows the same path as CasKernelAvx2 with 64-column steps. The full set of extensions in the
// attribute must be present, which is what CpuSupports checks before this kernel is chosen.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512cd,avx2"))) void
CasKernelAvx512(const uint8_t* src,
                int32_t src_stride,
                uint8_t* dst,
                int32_t dst_stride,
                int32_t width,
                int32_t height,
                float strength,
                int32_t first_row,
                int32_t end_row) {
  int32_t begin, end;
  CopyBorderRows(src, src_stride, dst, dst_stride, width, height, first_row,
                 end_row, &begin, &end);
  const float k = internal::CasLobeDivisor(strength);
  const bool k_positive = k > 0.0f;
  const __m512 neg_inv_k = _mm512_set1_ps(-1.0f / k);
  constexpr int32_t kStep = 64;
  // Rows here lie in [2, height - 2), so the rows above and below exist and need no clamping,
  // unlike in the portable kernel.
  for (int32_t y = begin; y < end; ++y) {
    const uint8_t* up = src + static_cast<std::ptrdiff_t>(y - 1) * src_stride;
    const uint8_t* mid = up + src_stride;
    const uint8_t* down = mid + src_stride;
    uint8_t* out = dst + static_cast<std::ptrdiff_t>(y) * dst_stride;
    int32_t x = kBorder;
    // Planes narrower than 68 columns never enter this loop and are done by FinishRow alone. At
    // width 200 the steps start at 2, 66 and 130, leaving columns 194 to 197 to the scalar
    // formula.
    for (; x + kStep <= width - kBorder; x += kStep)
      CasSixtyFour(up + x, mid + x, down + x, out + x, neg_inv_k, k_positive);
    FinishRow(up, mid, down, out, width, x, k);
  }
}

}  // namespace mpf

#endif  // defined(__x86_64__)
