// Which of a block's coefficients are not zero, as a bit mask: the CABAC
// and CAVLC level writers and the reconstruction all branch on it.
#ifndef CODEC_H264_ENCODER_NONZERO_MASK_H_
#define CODEC_H264_ENCODER_NONZERO_MASK_H_

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {
namespace nonzero_mask_internal {

// Bit i set for each non-zero coefficient of the first n (n <= 64).
[[gnu::always_inline]] inline uint64_t NonZeroMask(const int32_t* coef,
                                                   int32_t n) {
  uint64_t mask = 0;
  int32_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 8 <= n; i += 8) {
    const __m128i a =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + i));
    const __m128i b =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + i + 4));
    const __m128i z =
        _mm_packs_epi32(_mm_cmpeq_epi32(a, zero), _mm_cmpeq_epi32(b, zero));
    const uint32_t zbits =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(z, zero)));
    mask |= static_cast<uint64_t>(~zbits & 0xFF) << i;
  }
  if (i + 4 <= n) {
    const __m128i a =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + i));
    const uint32_t zbits = static_cast<uint32_t>(
        _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, zero))));
    mask |= static_cast<uint64_t>(~zbits & 0xF) << i;
    i += 4;
  }
#endif
  for (; i < n; ++i)
    mask |= static_cast<uint64_t>(coef[i] != 0) << i;
  return mask;
}

// The plain loop, the reference for the vector form.
inline uint64_t NonZeroMaskPortable(const int32_t* coef, int32_t n) {
  uint64_t mask = 0;
  for (int32_t i = 0; i < n; ++i)
    mask |= static_cast<uint64_t>(coef[i] != 0) << i;
  return mask;
}

}  // namespace nonzero_mask_internal
}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_NONZERO_MASK_H_
