/*
 * Converts rows of 8-bit pixels between colour layouts and picks the routine for a format pair and
 * SIMD level. The choice comes back as a plain function pointer, which can then be used for many
 * rows. The byte loops define the results; vector routines take whole blocks and hand the
 * remaining pixels down, AVX2 to SSE2 or a byte loop, SSE2 to a byte loop. For interleaved sources
 * the hand-over advances both pointers. The YUV routines keep the row start and pass a pixel index
 * instead, because a chroma pair is found from the pixel's index in the whole row.
 */
#include "ulmo/backend/cpu/compute/pixel_converter.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "ulmo/backend/cpu/core_functions.h"

namespace Ulmo {
namespace CV {
namespace {

template <int B>
void Copy(const uint8_t* s, uint8_t* d, size_t count) {
  std::memcpy(d, s, count * B);
}

void Swap02(const uint8_t* s, uint8_t* d, size_t count) {
  for (size_t j = 0; j < count; ++j) {
    const uint8_t* p = s + 4 * j;
    uint8_t* o = d + 4 * j;
    // All four bytes are read before the first write, so the exchange also works when source and
    // destination are the same row.
    const uint8_t p0 = p[0], p1 = p[1], p2 = p[2], p3 = p[3];
    o[0] = p2;
    o[1] = p1;
    o[2] = p0;
    o[3] = p3;
  }
}

// Source bytes per pixel SB; R, G, B at source offsets r, g, b.
template <int SB, int R, int G, int B>
void ToThree(const uint8_t* s, uint8_t* d, size_t count) {
  // The output order is p[R], p[G], p[B], so swapping the first and last offset reverses the
  // colours: <4, 2, 1, 0> turns the pixel 10, 20, 30, 255 into 30, 20, 10.
  for (size_t j = 0; j < count; ++j) {
    const uint8_t* p = s + SB * j;
    const uint8_t r = p[R], g = p[G], b = p[B];
    d[3 * j] = r;
    d[3 * j + 1] = g;
    d[3 * j + 2] = b;
  }
}

// The weights add up to 64, so equal inputs come back unchanged and the result cannot exceed 255.
// The shift drops the fraction: pure red gives 19 * 255 = 4845, and 4845 >> 6 = 75.
inline uint8_t Gray(int r, int g, int b) {
  return static_cast<uint8_t>((19 * r + 38 * g + 7 * b) >> 6);
}

template <int SB, int R, int G, int B>
void ToGray(const uint8_t* s, uint8_t* d, size_t count) {
  for (size_t j = 0; j < count; ++j) {
    const uint8_t* p = s + SB * j;
    d[j] = Gray(p[R], p[G], p[B]);
  }
}

// The three colour bytes are equal, so red-first and blue-first outputs share this loop; four-byte
// pixels get an opaque alpha.
template <int DB>
void FromGray(const uint8_t* s, uint8_t* d, size_t count) {
  for (size_t j = 0; j < count; ++j) {
    const uint8_t g = s[j];
    d[DB * j] = g;
    d[DB * j + 1] = g;
    d[DB * j + 2] = g;
    if (DB == 4)
      d[DB * j + 3] = 255;
  }
}

// The clamp has to come before the cast, which alone would wrap: 260 would become 4 instead of
// 255.
inline uint8_t Clamp255(int v) {
  return static_cast<uint8_t>(std::min(std::max(v, 0), 255));
}

// Destination bytes per pixel DB; red first unless Bgr. Pixels [begin,
// count) of a row whose chroma pairs follow its `count` luma bytes.
template <int DB, bool Bgr>
void FromYuvPixels(const uint8_t* s, uint8_t* d, size_t count, size_t begin) {
  // s and count must describe the whole row even when begin skips pixels. An advanced s with a
  // reduced count would still reach the start of the chroma, but the first pixel would then take
  // the pair of pixel 0.
  const uint8_t* chroma = s + count;
  for (size_t j = begin; j < count; ++j) {
    const int y = s[j];
    // Integer division puts two neighbours on one pair: pixels 4 and 5 both read chroma bytes 4
    // and 5. With an odd count the last pixel still reads a full pair, so count = 5 needs 6 chroma
    // bytes.
    const int v = chroma[2 * (j / 2)];
    const int u = chroma[2 * (j / 2) + 1];
    // Arithmetic shifts of negative sums round down, then clamp to 0.
    const uint8_t r = Clamp255((64 * y + 73 * v - 9344) >> 6);
    // Chroma of 128 is neutral: with y = v = u = 128 the sum is 8192 - 4736 - 3200 + 7936 = 8192,
    // and 8192 >> 6 gives back 128.
    const uint8_t g = Clamp255((64 * y - 37 * v - 25 * u + 7936) >> 6);
    const uint8_t b = Clamp255((64 * y + 130 * u - 16640) >> 6);
    uint8_t* o = d + DB * j;
    o[0] = Bgr ? b : r;
    o[1] = g;
    o[2] = Bgr ? r : b;
    if (DB == 4)
      o[3] = 255;
  }
}

template <int DB, bool Bgr>
void FromYuv(const uint8_t* s, uint8_t* d, size_t count) {
  FromYuvPixels<DB, Bgr>(s, d, count, 0);
}

void YuvToGray(const uint8_t* s, uint8_t* d, size_t count) {
  std::memcpy(d, s, count);
}

// Vector forms. Each handles whole blocks and leaves the tail to the byte
// loop above, so every count gives the scalar bytes.

// The low 12 bytes of `x` to `o`, without touching o[12..15].
__attribute__((target("sse2"))) inline void Store12(uint8_t* o, __m128i x) {
  // Eight bytes and then four are written, because a 16-byte store would run four bytes too far,
  // which at the end of a row is beyond the destination.
  _mm_storel_epi64(reinterpret_cast<__m128i*>(o), x);
  const int32_t tail = _mm_cvtsi128_si32(_mm_srli_si128(x, 8));
  std::memcpy(o + 8, &tail, 4);
}

// Four 4-byte pixels with bytes 0 and 2 exchanged.
__attribute__((target("sse2"))) inline __m128i Swap02x4(__m128i x) {
  // Byte 0 is the lowest of a lane. The pixel bytes 1, 2, 3, 4 form 0x04030201; keep leaves
  // 0x04000200, the shifts supply 0x00010000 and 0x00000003, and the result 0x04010203 is 3, 2, 1,
  // 4 in memory.
  const __m128i byte = _mm_set1_epi32(0xFF);
  const __m128i keep = _mm_set1_epi32(static_cast<int>(0xFF00FF00u));
  return _mm_or_si128(_mm_and_si128(x, keep),
                      _mm_or_si128(_mm_slli_epi32(_mm_and_si128(x, byte), 16),
                                   _mm_and_si128(_mm_srli_epi32(x, 16), byte)));
}

// Four 4-byte pixels without byte 3, packed into the low 12 bytes.
__attribute__((target("sse2"))) inline __m128i DropAlphax4(__m128i x) {
  // Each 64-bit half: pixel 0's bytes 0-2, then pixel 1's at bytes 3-5.
  const __m128i low3 = _mm_set1_epi64x(0xFFFFFF);
  // The shift by 8 moves pixel 1's colour from bytes 4-6 to bytes 3-5. The six-byte mask removes
  // its alpha, now at byte 6, and the andnot clears bytes 0-2, where pixel 0's alpha has landed at
  // byte 2.
  const __m128i y = _mm_or_si128(
      _mm_and_si128(x, low3),
      _mm_andnot_si128(low3, _mm_and_si128(_mm_srli_epi64(x, 8),
                                           _mm_set1_epi64x(0xFFFFFFFFFFFF))));
  // The upper half's six bytes move down next to the lower half's.
  const __m128i lowSix = _mm_setr_epi32(-1, 0xFFFF, 0, 0);
  // After the two-byte shift the upper half's colours sit in bytes 6-11, and this mask selects
  // them. Bytes 12-15 end up zero.
  const __m128i nextSix =
      _mm_setr_epi32(0, static_cast<int>(0xFFFF0000u), -1, 0);
  return _mm_or_si128(_mm_and_si128(y, lowSix),
                      _mm_and_si128(_mm_srli_si128(y, 2), nextSix));
}

// Four pixels go through per step; with count = 10 the loop covers pixels 0-7 and the byte loop
// gets two. Loads and stores are the unaligned kind, so rows may start at any address.
__attribute__((target("sse2"))) void Swap02Sse(const uint8_t* s,
                                               uint8_t* d,
                                               size_t count) {
  size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    const __m128i x =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * j));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * j), Swap02x4(x));
  }
  Swap02(s + 4 * j, d + 4 * j, count - j);
}

// The exchange runs before the packing, while pixels are still four bytes wide. The offsets given
// to the tail loop must describe the same order, or the last count % 4 pixels would have red and
// blue the other way round.
template <bool Reverse>
__attribute__((target("sse2"))) void DropAlphaSse(const uint8_t* s,
                                                  uint8_t* d,
                                                  size_t count) {
  size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * j));
    if (Reverse)
      x = Swap02x4(x);
    Store12(d + 3 * j, DropAlphax4(x));
  }
  ToThree<4, Reverse ? 2 : 0, 1, Reverse ? 0 : 2>(s + 4 * j, d + 3 * j,
                                                  count - j);
}

// Gray of four 4-byte pixels as 32-bit lanes.
template <int R, int B>
__attribute__((target("sse2"))) inline __m128i Gray32x4(const uint8_t* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i byte = _mm_set1_epi32(0xFF);
  // R and B are byte offsets turned into bit shifts; green is byte 1 in both colour orders.
  // Masking leaves the upper 16 bits of a lane zero, so the 16-bit multiply gives the whole
  // product; SSE2 has no 32-bit low multiply.
  const __m128i r = _mm_and_si128(_mm_srli_epi32(x, 8 * R), byte);
  const __m128i g = _mm_and_si128(_mm_srli_epi32(x, 8), byte);
  const __m128i b = _mm_and_si128(_mm_srli_epi32(x, 8 * B), byte);
  // Products and sums stay below 2^14 in the low 16 bits of each lane.
  const __m128i sum =
      _mm_add_epi32(_mm_add_epi32(_mm_mullo_epi16(r, _mm_set1_epi32(19)),
                                  _mm_mullo_epi16(g, _mm_set1_epi32(38))),
                    _mm_mullo_epi16(b, _mm_set1_epi32(7)));
  return _mm_srli_epi32(sum, 6);
}

template <int R, int B>
__attribute__((target("sse2"))) void GrayOf4Sse(const uint8_t* s,
                                                uint8_t* d,
                                                size_t count) {
  size_t j = 0;
  // Four groups of 32-bit grays are packed to 16 and then to 8 bits, filling one register. The
  // values are at most 255, so the saturation of the packs changes nothing.
  for (; j + 16 <= count; j += 16) {
    const uint8_t* p = s + 4 * j;
    const __m128i lo =
        _mm_packs_epi32(Gray32x4<R, B>(p), Gray32x4<R, B>(p + 16));
    const __m128i hi =
        _mm_packs_epi32(Gray32x4<R, B>(p + 32), Gray32x4<R, B>(p + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + j),
                     _mm_packus_epi16(lo, hi));
  }
  ToGray<4, R, 1, B>(s + 4 * j, d + j, count - j);
}

__attribute__((target("sse2"))) void GrayTo4Sse(const uint8_t* s,
                                                uint8_t* d,
                                                size_t count) {
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  size_t j = 0;
  for (; j + 16 <= count; j += 16) {
    const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j));
    // Interleaving the bytes with themselves twice makes four copies: g0 g1 becomes g0 g0 g1 g1,
    // then g0 g0 g0 g0 and g1 g1 g1 g1. The OR then sets byte 3 to 255 whatever the gray was.
    const __m128i lo = _mm_unpacklo_epi8(g, g), hi = _mm_unpackhi_epi8(g, g);
    __m128i* o = reinterpret_cast<__m128i*>(d + 4 * j);
    _mm_storeu_si128(o, _mm_or_si128(_mm_unpacklo_epi16(lo, lo), alpha));
    _mm_storeu_si128(o + 1, _mm_or_si128(_mm_unpackhi_epi16(lo, lo), alpha));
    _mm_storeu_si128(o + 2, _mm_or_si128(_mm_unpacklo_epi16(hi, hi), alpha));
    _mm_storeu_si128(o + 3, _mm_or_si128(_mm_unpackhi_epi16(hi, hi), alpha));
  }
  FromGray<4>(s + j, d + 4 * j, count - j);
}

// R, G and B of eight pixels as 16-bit lanes from their luma and V, U
// pairs (16-bit). The sums are taken with an offset that keeps them in
// [0, 2^16): a logical shift then equals the formulas' arithmetic one
// after the offset / 64 is taken off again.
struct Rgb16Sse {
  // Lanes are signed and not yet clamped: red runs from -146 to 399, green from -124 to 379, blue
  // from -260 to 512. The consumer has to narrow them with unsigned saturation.
  __m128i r, g, b;
};
__attribute__((target("sse2"))) inline Rgb16Sse YuvTo16Sse(__m128i y,
                                                           __m128i c) {
  const __m128i low = _mm_set1_epi32(0xFFFF);
  // In a 32-bit lane of c the low half is V and the high half U. Copying a half onto its neighbour
  // serves both pixels of the pair: V0 U0 V1 U1 becomes V0 V0 V1 V1 and U0 U0 U1 U1.
  __m128i v = _mm_and_si128(c, low);
  v = _mm_or_si128(v, _mm_slli_epi32(v, 16));
  __m128i u = _mm_srli_epi32(c, 16);
  u = _mm_or_si128(u, _mm_slli_epi32(u, 16));
  // Red and blue sums can pass 32767, so lanes count as unsigned until after the shift. With y = v
  // = 0 the red sum is 0 and the result 0 - 146 = -146, the same as the scalar -9344 >> 6.
  const __m128i y64 = _mm_slli_epi16(y, 6);
  // 9344 = 146 * 64; 64 Y + 73 V <= 34935.
  const __m128i r = _mm_sub_epi16(
      _mm_srli_epi16(_mm_add_epi16(y64, _mm_mullo_epi16(v, _mm_set1_epi16(73))),
                     6),
      _mm_set1_epi16(146));
  // 7936 + 8192 keeps 64 Y - 37 V - 25 U in [318, 32448].
  const __m128i gSum =
      _mm_sub_epi16(_mm_add_epi16(y64, _mm_set1_epi16(16128)),
                    _mm_add_epi16(_mm_mullo_epi16(v, _mm_set1_epi16(37)),
                                  _mm_mullo_epi16(u, _mm_set1_epi16(25))));
  // The extra 8192 is 128 * 64, hence the 128 taken off here. For y = 0 and v = u = 255 the sum is
  // 318, 318 >> 6 is 4 and the result -124; the scalar -7874 >> 6 is -124 too.
  const __m128i g = _mm_sub_epi16(_mm_srli_epi16(gSum, 6), _mm_set1_epi16(128));
  // 16640 = 260 * 64; 64 Y + 130 U <= 49470.
  const __m128i b = _mm_sub_epi16(
      _mm_srli_epi16(
          _mm_add_epi16(y64, _mm_mullo_epi16(u, _mm_set1_epi16(130))), 6),
      _mm_set1_epi16(260));
  return {r, g, b};
}

// Pixels [j, count) of the row, j even.
template <int DB, bool Bgr>
__attribute__((target("sse2"))) void FromYuvSseFrom(const uint8_t* s,
                                                    uint8_t* d,
                                                    size_t count,
                                                    size_t j) {
  // j must be even because chroma + j is read as the start of a V, U pair; an odd j would take U
  // for V.
  const uint8_t* chroma = s + count;
  const __m128i zero = _mm_setzero_si128();
  const __m128i opaque = _mm_set1_epi8(-1);
  for (; j + 8 <= count; j += 8) {
    const __m128i y = _mm_unpacklo_epi8(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + j)), zero);
    const __m128i c = _mm_unpacklo_epi8(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(chroma + j)), zero);
    const Rgb16Sse px = YuvTo16Sse(y, c);
    // packus clamps to [0, 255].
    const __m128i first =
        _mm_packus_epi16(Bgr ? px.b : px.r, Bgr ? px.b : px.r);
    const __m128i green = _mm_packus_epi16(px.g, px.g);
    const __m128i third =
        _mm_packus_epi16(Bgr ? px.r : px.b, Bgr ? px.r : px.b);
    // Two rounds of interleaving build the pixels: f0 g0 f1 g1 and t0 255 t1 255 first, then in
    // 16-bit units f0 g0 t0 255. lo holds pixels 0-3 and hi pixels 4-7.
    const __m128i fg = _mm_unpacklo_epi8(first, green);
    const __m128i ta = _mm_unpacklo_epi8(third, opaque);
    const __m128i lo = _mm_unpacklo_epi16(fg, ta);
    const __m128i hi = _mm_unpackhi_epi16(fg, ta);
    if (DB == 4) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * j), lo);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * j + 16), hi);
    } else {
      Store12(d + 3 * j, DropAlphax4(lo));
      Store12(d + 3 * j + 12, DropAlphax4(hi));
    }
  }
  FromYuvPixels<DB, Bgr>(s, d, count, j);
}

template <int DB, bool Bgr>
void FromYuvSse(const uint8_t* s, uint8_t* d, size_t count) {
  FromYuvSseFrom<DB, Bgr>(s, d, count, 0);
}

// 256-bit forms.

// The low 12 bytes of each 128-bit half of a byte shuffle that keeps bytes
// 0-2 of each pixel (in reverse order with Reverse).
template <bool Reverse>
__attribute__((target("avx2"))) inline __m256i PackThreeAvx2(__m256i x) {
  // An index of -1 writes a zero byte. The shuffle cannot cross the 128-bit middle, so the same 16
  // indices appear twice, each set counting from its own half.
  const __m256i order =
      Reverse ? _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1,
                                 -1, -1, 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12,
                                 -1, -1, -1, -1)
              : _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1,
                                 -1, -1, 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14,
                                 -1, -1, -1, -1);
  return _mm256_shuffle_epi8(x, order);
}

__attribute__((target("avx2"))) void Swap02Avx2(const uint8_t* s,
                                                uint8_t* d,
                                                size_t count) {
  const __m256i order =
      _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2,
                       1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  size_t j = 0;
  for (; j + 8 <= count; j += 8) {
    const __m256i x =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * j));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * j),
                        _mm256_shuffle_epi8(x, order));
  }
  Swap02Sse(s + 4 * j, d + 4 * j, count - j);
}

template <bool Reverse>
__attribute__((target("avx2"))) void DropAlphaAvx2(const uint8_t* s,
                                                   uint8_t* d,
                                                   size_t count) {
  size_t j = 0;
  for (; j + 8 <= count; j += 8) {
    const __m256i x = PackThreeAvx2<Reverse>(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * j)));
    // Each half has its twelve bytes at the bottom and zeros above, so the halves are stored
    // separately, 12 bytes apart, to close the gap.
    Store12(d + 3 * j, _mm256_castsi256_si128(x));
    Store12(d + 3 * j + 12, _mm256_extracti128_si256(x, 1));
  }
  DropAlphaSse<Reverse>(s + 4 * j, d + 3 * j, count - j);
}

// Three-byte pixels reversed, eight per step. The SSE2 level has no byte
// shuffle and keeps the byte loop.
__attribute__((target("avx2"))) void Reverse3Avx2(const uint8_t* s,
                                                  uint8_t* d,
                                                  size_t count) {
  // Each 128-bit half takes four pixels (12 bytes) from a 16-byte load.
  const __m256i order =
      _mm256_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, -1, -1, -1, -1, 2,
                       1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, -1, -1, -1, -1);
  size_t j = 0;
  // The load of pixels 4-7 reads 4 bytes past them: two more pixels must
  // follow in the row.
  for (; j + 10 <= count; j += 8) {
    const uint8_t* p = s + 3 * j;
    // The high half is loaded from byte 12 and reaches byte 27, so 28 bytes are read for 24
    // converted. Nine pixels hold 27 bytes and ten hold 30, hence the loop bound: a row of nine
    // goes entirely to the byte loop.
    const __m256i x =
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 12),
                            reinterpret_cast<const __m128i*>(p));
    const __m256i y = _mm256_shuffle_epi8(x, order);
    Store12(d + 3 * j, _mm256_castsi256_si128(y));
    Store12(d + 3 * j + 12, _mm256_extracti128_si256(y, 1));
  }
  ToThree<3, 2, 1, 0>(s + 3 * j, d + 3 * j, count - j);
}

// Same arithmetic as Gray32x4 on eight pixels. The two must stay in step, since the SSE2 form
// finishes rows begun here.
template <int R, int B>
__attribute__((target("avx2"))) inline __m256i Gray32x8(const uint8_t* p) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i byte = _mm256_set1_epi32(0xFF);
  const __m256i r = _mm256_and_si256(_mm256_srli_epi32(x, 8 * R), byte);
  const __m256i g = _mm256_and_si256(_mm256_srli_epi32(x, 8), byte);
  const __m256i b = _mm256_and_si256(_mm256_srli_epi32(x, 8 * B), byte);
  const __m256i sum = _mm256_add_epi32(
      _mm256_add_epi32(_mm256_mullo_epi16(r, _mm256_set1_epi32(19)),
                       _mm256_mullo_epi16(g, _mm256_set1_epi32(38))),
      _mm256_mullo_epi16(b, _mm256_set1_epi32(7)));
  return _mm256_srli_epi32(sum, 6);
}

template <int R, int B>
__attribute__((target("avx2"))) void GrayOf4Avx2(const uint8_t* s,
                                                 uint8_t* d,
                                                 size_t count) {
  // The packs work within 128-bit halves; the 32-bit groups come out as
  // pixels 0-3, 8-11, 16-19, 24-27, 4-7, ... and are put back in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  size_t j = 0;
  for (; j + 32 <= count; j += 32) {
    const uint8_t* p = s + 4 * j;
    // ab holds pixels 0-3 and 8-11 in its low half, 4-7 and 12-15 in its high half. The final
    // permutation brings 32-bit group 4, pixels 4-7, into second place, and so on.
    const __m256i ab =
        _mm256_packs_epi32(Gray32x8<R, B>(p), Gray32x8<R, B>(p + 32));
    const __m256i cd =
        _mm256_packs_epi32(Gray32x8<R, B>(p + 64), Gray32x8<R, B>(p + 96));
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(d + j),
        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), order));
  }
  GrayOf4Sse<R, B>(s + 4 * j, d + j, count - j);
}

__attribute__((target("avx2"))) void GrayTo4Avx2(const uint8_t* s,
                                                 uint8_t* d,
                                                 size_t count) {
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  // Multiplying by 0x010101 copies the gray byte into bytes 0-2: 0x80 becomes 0x808080. The
  // product never reaches byte 3, so the OR alone decides alpha.
  const __m256i spread = _mm256_set1_epi32(0x010101);
  size_t j = 0;
  for (; j + 8 <= count; j += 8) {
    const __m256i g = _mm256_cvtepu8_epi32(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + j)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * j),
                        _mm256_or_si256(_mm256_mullo_epi32(g, spread), alpha));
  }
  GrayTo4Sse(s + j, d + 4 * j, count - j);
}

template <int DB, bool Bgr>
__attribute__((target("avx2"))) void FromYuvAvx2(const uint8_t* s,
                                                 uint8_t* d,
                                                 size_t count) {
  const uint8_t* chroma = s + count;
  const __m256i low = _mm256_set1_epi32(0xFFFF);
  const __m256i opaque = _mm256_set1_epi8(-1);
  size_t j = 0;
  for (; j + 16 <= count; j += 16) {
    // The widening leaves pixels 0-7 in the low half and 8-15 in the high one, which the later
    // unpacks rely on. j grows by 16, so chroma + j always begins a pair.
    const __m256i y = _mm256_cvtepu8_epi16(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j)));
    const __m256i c = _mm256_cvtepu8_epi16(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(chroma + j)));
    __m256i v = _mm256_and_si256(c, low);
    v = _mm256_or_si256(v, _mm256_slli_epi32(v, 16));
    __m256i u = _mm256_srli_epi32(c, 16);
    u = _mm256_or_si256(u, _mm256_slli_epi32(u, 16));
    const __m256i y64 = _mm256_slli_epi16(y, 6);
    // The same offsets as the SSE2 form.
    const __m256i r = _mm256_sub_epi16(
        _mm256_srli_epi16(
            _mm256_add_epi16(y64, _mm256_mullo_epi16(v, _mm256_set1_epi16(73))),
            6),
        _mm256_set1_epi16(146));
    const __m256i gSum = _mm256_sub_epi16(
        _mm256_add_epi16(y64, _mm256_set1_epi16(16128)),
        _mm256_add_epi16(_mm256_mullo_epi16(v, _mm256_set1_epi16(37)),
                         _mm256_mullo_epi16(u, _mm256_set1_epi16(25))));
    const __m256i g =
        _mm256_sub_epi16(_mm256_srli_epi16(gSum, 6), _mm256_set1_epi16(128));
    const __m256i b = _mm256_sub_epi16(
        _mm256_srli_epi16(_mm256_add_epi16(y64, _mm256_mullo_epi16(
                                                    u, _mm256_set1_epi16(130))),
                          6),
        _mm256_set1_epi16(260));
    // Per 128-bit half: pixels 0-7 in the low one, 8-15 in the high one.
    const __m256i first = _mm256_packus_epi16(Bgr ? b : r, Bgr ? b : r);
    const __m256i green = _mm256_packus_epi16(g, g);
    const __m256i third = _mm256_packus_epi16(Bgr ? r : b, Bgr ? r : b);
    const __m256i fg = _mm256_unpacklo_epi8(first, green);
    const __m256i ta = _mm256_unpacklo_epi8(third, opaque);
    // lo: pixels 0-3 | 8-11; hi: 4-7 | 12-15.
    const __m256i lo = _mm256_unpacklo_epi16(fg, ta);
    const __m256i hi = _mm256_unpackhi_epi16(fg, ta);
    if (DB == 4) {
      // Selector 0x20 joins the low halves of lo and hi into pixels 0-7, and 0x31 joins the high
      // halves into pixels 8-15.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * j),
                          _mm256_permute2x128_si256(lo, hi, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * j + 32),
                          _mm256_permute2x128_si256(lo, hi, 0x31));
    } else {
      const __m256i lo3 = PackThreeAvx2<false>(lo);
      const __m256i hi3 = PackThreeAvx2<false>(hi);
      uint8_t* o = d + 3 * j;
      // The stores alternate between lo3 and hi3 to put the groups 0-3, 4-7, 8-11 and 12-15 in row
      // order, 48 bytes in all.
      Store12(o, _mm256_castsi256_si128(lo3));
      Store12(o + 12, _mm256_castsi256_si128(hi3));
      Store12(o + 24, _mm256_extracti128_si256(lo3, 1));
      Store12(o + 36, _mm256_extracti128_si256(hi3, 1));
    }
  }
  // The SSE2 form finishes the row; the chroma is found from its start.
  FromYuvSseFrom<DB, Bgr>(s, d, count, j);
}

bool IsYuvSource(int format) {
  return format >= 11 && format <= 13;
}

}  // namespace

// The comparisons rely on SimdLevel values growing with capability. A null result means the pair
// has no converter, and callers have to test for it.
PixelConverter selectPixelConverterAt(SimdLevel level,
                                      int sourceFormat,
                                      int destFormat) {
  const SimdLevel cpu = cpuSimdLevel();
  if (static_cast<int>(level) > static_cast<int>(cpu))
    level = cpu;
  const bool sse = level >= SimdLevel::kSse;
  const bool avx2 = level >= SimdLevel::kAvx2;
  if (IsYuvSource(sourceFormat)) {
    switch (destFormat) {
      case 0:
        return avx2  ? FromYuvAvx2<4, false>
               : sse ? FromYuvSse<4, false>
                     : FromYuv<4, false>;
      case 1:
        return avx2  ? FromYuvAvx2<3, false>
               : sse ? FromYuvSse<3, false>
                     : FromYuv<3, false>;
      case 2:
        return avx2  ? FromYuvAvx2<3, true>
               : sse ? FromYuvSse<3, true>
                     : FromYuv<3, true>;
      case 3:
        return YuvToGray;
      case 4:
        return avx2  ? FromYuvAvx2<4, true>
               : sse ? FromYuvSse<4, true>
                     : FromYuv<4, true>;
      default:
        return nullptr;
    }
  }
  // The range check must come before the two codes are merged into one number. Without it, source
  // 0 with destination 17 would give 0x11 and pass for RGB to RGB.
  if (sourceFormat < 0 || sourceFormat > 4 || destFormat < 0 || destFormat > 4)
    return nullptr;
  // The high digit is the source, the low digit the destination: 0x42 is BGRA to BGR. Pairs with
  // the same byte movement share a case, as 0x01 and 0x42 both drop alpha and keep the order.
  switch (sourceFormat * 16 + destFormat) {
    case 0x00:
    case 0x44:
      return Copy<4>;
    case 0x11:
    case 0x22:
      return Copy<3>;
    case 0x33:
      return Copy<1>;
    case 0x04:
    case 0x40:
      return avx2 ? Swap02Avx2 : sse ? Swap02Sse : Swap02;
    case 0x01:
    case 0x42:
      return avx2  ? DropAlphaAvx2<false>
             : sse ? DropAlphaSse<false>
                   : ToThree<4, 0, 1, 2>;
    case 0x02:
    case 0x41:
      return avx2  ? DropAlphaAvx2<true>
             : sse ? DropAlphaSse<true>
                   : ToThree<4, 2, 1, 0>;
    case 0x12:
    case 0x21:
      return avx2 ? Reverse3Avx2 : ToThree<3, 2, 1, 0>;
    case 0x03:
      return avx2  ? GrayOf4Avx2<0, 2>
             : sse ? GrayOf4Sse<0, 2>
                   : ToGray<4, 0, 1, 2>;
    case 0x13:
      return ToGray<3, 0, 1, 2>;
    case 0x43:
      return avx2  ? GrayOf4Avx2<2, 0>
             : sse ? GrayOf4Sse<2, 0>
                   : ToGray<4, 2, 1, 0>;
    case 0x23:
      return ToGray<3, 2, 1, 0>;
    case 0x30:
    case 0x34:
      return avx2 ? GrayTo4Avx2 : sse ? GrayTo4Sse : FromGray<4>;
    case 0x31:
    case 0x32:
      return FromGray<3>;
    // Three-byte colour to four-byte colour (0x10, 0x14, 0x20, 0x24) ends here without a
    // converter.
    default:
      return nullptr;
  }
}

PixelConverter selectPixelConverter(int sourceFormat, int destFormat) {
  // The level is read at the first call and kept for the life of the process. C++ runs this
  // initialisation once even when threads arrive together.
  static const SimdLevel level = configuredSimdLevel();
  return selectPixelConverterAt(level, sourceFormat, destFormat);
}

}  // namespace CV
}  // namespace Ulmo
