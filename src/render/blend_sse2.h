#ifndef RENDER_BLEND_SSE2_H_
#define RENDER_BLEND_SSE2_H_

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

namespace avcore {

// Eight columns of two filtered rows blended as (a (256 - wy) + b wy) / 65536,
// rounded, in 16-bit lanes; wa and wb hold 256 - wy and wy in every lane. The
// products are kept as 32 bits from their low and high halves.
inline __m128i BlendWords8(const uint16_t* a,
                           const uint16_t* b,
                           __m128i wa,
                           __m128i wb) {
  const __m128i half = _mm_set1_epi32(32768);
  const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  const __m128i a_lo = _mm_mullo_epi16(va, wa);
  const __m128i a_hi = _mm_mulhi_epu16(va, wa);
  const __m128i b_lo = _mm_mullo_epi16(vb, wb);
  const __m128i b_hi = _mm_mulhi_epu16(vb, wb);
  const __m128i sum0 = _mm_srli_epi32(
      _mm_add_epi32(_mm_add_epi32(_mm_unpacklo_epi16(a_lo, a_hi),
                                  _mm_unpacklo_epi16(b_lo, b_hi)),
                    half),
      16);
  const __m128i sum1 = _mm_srli_epi32(
      _mm_add_epi32(_mm_add_epi32(_mm_unpackhi_epi16(a_lo, a_hi),
                                  _mm_unpackhi_epi16(b_lo, b_hi)),
                    half),
      16);
  return _mm_packs_epi32(sum0, sum1);
}

}  // namespace avcore

#endif
#endif  // RENDER_BLEND_SSE2_H_
