/*
 * Computes sums, squares, absolute differences and deviations over 16x16 and 8x8 blocks of bytes,
 * in plain C++ and, where the build targets SSE2, in a vector form. Callers take a table of
 * function pointers from one of the two functions at the end and call the kernels through it. The
 * kernels share no state, so they can run in any order. A vector kernel has to give exactly the
 * result of its portable partner, so a change in one must be matched in the other. The vector
 * forms gather totals in register lanes and turn them into plain integers once a block's rows are
 * done.
 */
#include "codec/h264/encoder/block_stats.h"

#include <cstddef>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace {

const uint8_t* Row(const uint8_t* p, int32_t stride, int32_t y) {
  // Widening y before the multiplication keeps the offset from overflowing 32 bits, and a negative
  // stride works too.
  return p + static_cast<std::ptrdiff_t>(y) * stride;
}

// Clears the whole result first because the loop only adds to it. The largest totals, 256 * 255 *
// 255 = 16646400 for the squares, stay far below the int32_t limit.
void AgainstPortable(const uint8_t* c,
                     int32_t cs,
                     const uint8_t* r,
                     int32_t rs,
                     Mb16Stats* out) {
  *out = Mb16Stats{};
  for (int32_t y = 0; y < 16; ++y) {
    const uint8_t* a = Row(c, cs, y);
    const uint8_t* b = Row(r, rs, y);
    for (int32_t x = 0; x < 16; ++x) {
      const int32_t d = a[x] - b[x];
      // Bit 3 of y picks the upper or lower pair and bit 3 of x the side: y = 9, x = 3 gives 1 * 2
      // + 0 = 2, the lower left quarter.
      out->sad8x8[(y >> 3) * 2 + (x >> 3)] += std::abs(d);
      out->sum += a[x];
      out->sum_sq += a[x] * a[x];
      out->ssd += d * d;
    }
  }
}

void MomentsPortable(const uint8_t* c, int32_t cs, int32_t* sum, int32_t* sq) {
  int32_t s = 0, q = 0;
  for (int32_t y = 0; y < 16; ++y) {
    const uint8_t* a = Row(c, cs, y);
    for (int32_t x = 0; x < 16; ++x) {
      s += a[x];
      q += a[x] * a[x];
    }
  }
  *sum = s;
  *sq = q;
}

// At most 256 * 255 = 65280, reached when one block is all 0 and the other all 255.
int32_t SadPortable(const uint8_t* c,
                    int32_t cs,
                    const uint8_t* r,
                    int32_t rs) {
  int32_t s = 0;
  for (int32_t y = 0; y < 16; ++y) {
    const uint8_t* a = Row(c, cs, y);
    const uint8_t* b = Row(r, rs, y);
    for (int32_t x = 0; x < 16; ++x)
      s += std::abs(a[x] - b[x]);
  }
  return s;
}

// The samples and v are promoted to int before the subtraction, so a sample below v gives a
// negative difference, not a wrapped one.
int32_t SadToValuePortable(const uint8_t* c, int32_t cs, uint8_t v) {
  int32_t s = 0;
  for (int32_t y = 0; y < 16; ++y) {
    const uint8_t* a = Row(c, cs, y);
    for (int32_t x = 0; x < 16; ++x)
      s += std::abs(a[x] - v);
  }
  return s;
}

// Scaling the samples by 256 instead of dividing the sum avoids rounding. With 128 samples of 10
// and 128 of 11 the sum is 2688, each term is 128 and the result is 256 * 128 = 32768, a deviation
// of 128 in sample units.
int32_t Deviation256Portable(const uint8_t* c, int32_t cs, int32_t sum) {
  int32_t s = 0;
  for (int32_t y = 0; y < 16; ++y) {
    const uint8_t* a = Row(c, cs, y);
    for (int32_t x = 0; x < 16; ++x)
      s += std::abs(256 * a[x] - sum);
  }
  return s;
}

int32_t SadPeak8x8Portable(const uint8_t* c,
                           int32_t cs,
                           const uint8_t* r,
                           int32_t rs,
                           int32_t* peak) {
  int32_t s = 0, top = 0;
  for (int32_t y = 0; y < 8; ++y) {
    const uint8_t* a = Row(c, cs, y);
    const uint8_t* b = Row(r, rs, y);
    for (int32_t x = 0; x < 8; ++x) {
      // The peak starts at 0, which is also the right answer for two identical blocks.
      const int32_t d = std::abs(a[x] - b[x]);
      s += d;
      top = d > top ? d : top;
    }
  }
  *peak = top;
  return s;
}

void SadQuartersPortable(const uint8_t* c,
                         int32_t cs,
                         const uint8_t* r,
                         int32_t rs,
                         int32_t out[4]) {
  out[0] = out[1] = out[2] = out[3] = 0;
  for (int32_t y = 0; y < 16; ++y) {
    const uint8_t* a = Row(c, cs, y);
    const uint8_t* b = Row(r, rs, y);
    for (int32_t x = 0; x < 16; ++x)
      out[(y >> 3) * 2 + (x >> 3)] += std::abs(a[x] - b[x]);
  }
}

// Takes candidates in list order and stops at the first that passes, so a closer match later in
// the list is not looked at. The order of `at` therefore decides the result.
int32_t FirstMatch8x8Portable(const uint8_t* c,
                              int32_t cs,
                              const uint8_t* r,
                              int32_t rs,
                              const std::ptrdiff_t* at,
                              int32_t n,
                              int32_t limit) {
  for (int32_t k = 0; k < n; ++k) {
    int32_t s = 0;
    for (int32_t y = 0; y < 8; ++y) {
      const uint8_t* a = Row(c, cs, y);
      // The offsets are signed, so a candidate may lie before r.
      const uint8_t* b = Row(r + at[k], rs, y);
      for (int32_t x = 0; x < 8; ++x)
        s += std::abs(a[x] - b[x]);
    }
    // The limit itself still passes: 0 accepts only an identical block, and a negative limit
    // accepts none.
    if (s <= limit)
      return k;
  }
  return n;
}

void Moments8x8Portable(const uint8_t* c,
                        int32_t cs,
                        int32_t* sum,
                        int32_t* sq) {
  int32_t s = 0, q = 0;
  for (int32_t y = 0; y < 8; ++y) {
    const uint8_t* a = Row(c, cs, y);
    for (int32_t x = 0; x < 8; ++x) {
      s += a[x];
      q += a[x] * a[x];
    }
  }
  *sum = s;
  *sq = q;
}

constexpr BlockStatsKernels kPortable = {
    AgainstPortable,     MomentsPortable,       SadPortable,
    SadToValuePortable,  Deviation256Portable,  SadPeak8x8Portable,
    SadQuartersPortable, FirstMatch8x8Portable, Moments8x8Portable};

#if defined(__SSE2__)

// Reads exactly 16 bytes and needs no alignment, so blocks may start at any address.
__m128i LoadRow(const uint8_t* p, int32_t stride, int32_t y) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(Row(p, stride, y)));
}

int32_t Low32(__m128i v) {
  return _mm_cvtsi128_si32(v);
}

// Adds the four 32-bit lanes.
int32_t Sum32(__m128i v) {
  // Adds the upper pair of lanes to the lower, then lane 1 to lane 0. For lanes 1, 2, 3, 4 the
  // first step leaves 4 and 6 in the low two, the second 10 in lane 0.
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return Low32(v);
}

// Adds the two 64-bit halves of a SAD result.
int32_t SumSad(__m128i v) {
  // Dropping the upper 32 bits loses nothing here, as a 16x16 block sums to 65280 at most.
  return Low32(_mm_add_epi64(v, _mm_unpackhi_epi64(v, v)));
}

// Squares of sixteen bytes, summed pairwise into four 32-bit lanes.
__m128i Squares(__m128i v) {
  const __m128i z = _mm_setzero_si128();
  // The multiply-add below works on signed 16-bit values, so the bytes are widened with zeros
  // first. A pair then gives at most 2 * 255 * 255 = 130050, which needs the 32-bit lanes.
  const __m128i lo = _mm_unpacklo_epi8(v, z), hi = _mm_unpackhi_epi8(v, z);
  return _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi));
}

// Unlike the portable form it does not clear `out`, because every field is assigned after the
// loop.
void AgainstSse2(const uint8_t* c,
                 int32_t cs,
                 const uint8_t* r,
                 int32_t rs,
                 Mb16Stats* out) {
  const __m128i z = _mm_setzero_si128();
  // One SAD register serves the upper eight rows and one the lower eight, each with a left and a
  // right total in its 64-bit halves.
  __m128i sad[2] = {z, z}, sum = z, sq = z, ssd = z;
  for (int32_t y = 0; y < 16; ++y) {
    const __m128i a = LoadRow(c, cs, y), b = LoadRow(r, rs, y);
    // Halves of the row: the left and the right 8x8 quarter.
    sad[y >> 3] = _mm_add_epi64(sad[y >> 3], _mm_sad_epu8(a, b));
    // A SAD against zero is the plain sum of the bytes.
    sum = _mm_add_epi64(sum, _mm_sad_epu8(a, z));
    sq = _mm_add_epi32(sq, Squares(a));
    // Widened differences lie in -255..255, so they fit signed 16 bits and squaring them by
    // multiply-add drops the sign.
    const __m128i dlo =
        _mm_sub_epi16(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z));
    const __m128i dhi =
        _mm_sub_epi16(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z));
    ssd = _mm_add_epi32(
        ssd, _mm_add_epi32(_mm_madd_epi16(dlo, dlo), _mm_madd_epi16(dhi, dhi)));
  }
  for (int32_t h = 0; h < 2; ++h) {
    // The low half covers columns 0 to 7 and goes to the even index, the high half to the odd one,
    // which gives raster order.
    out->sad8x8[h * 2] = Low32(sad[h]);
    out->sad8x8[h * 2 + 1] = Low32(_mm_unpackhi_epi64(sad[h], sad[h]));
  }
  out->sum = SumSad(sum);
  out->sum_sq = Sum32(sq);
  out->ssd = Sum32(ssd);
}

void MomentsSse2(const uint8_t* c, int32_t cs, int32_t* sum, int32_t* sq) {
  const __m128i z = _mm_setzero_si128();
  __m128i s = z, q = z;
  for (int32_t y = 0; y < 16; ++y) {
    const __m128i a = LoadRow(c, cs, y);
    s = _mm_add_epi64(s, _mm_sad_epu8(a, z));
    q = _mm_add_epi32(q, Squares(a));
  }
  *sum = SumSad(s);
  *sq = Sum32(q);
}

void Moments8x8Sse2(const uint8_t* c, int32_t cs, int32_t* sum, int32_t* sq) {
  const __m128i z = _mm_setzero_si128();
  __m128i s = z, q = z;
  // The 8-byte loads keep the reads inside the 8x8 block, where a 16-byte load would run past its
  // right edge.
  for (int32_t y = 0; y < 8; y += 2) {
    // Two rows of eight in one register.
    const __m128i a = _mm_unpacklo_epi64(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Row(c, cs, y))),
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Row(c, cs, y + 1))));
    s = _mm_add_epi64(s, _mm_sad_epu8(a, z));
    q = _mm_add_epi32(q, Squares(a));
  }
  *sum = SumSad(s);
  *sq = Sum32(q);
}

int32_t SadSse2(const uint8_t* c, int32_t cs, const uint8_t* r, int32_t rs) {
  __m128i s = _mm_setzero_si128();
  for (int32_t y = 0; y < 16; ++y)
    s = _mm_add_epi64(s, _mm_sad_epu8(LoadRow(c, cs, y), LoadRow(r, rs, y)));
  return SumSad(s);
}

int32_t SadToValueSse2(const uint8_t* c, int32_t cs, uint8_t v) {
  // The cast only changes the type: the bit pattern stays, and the SAD reads it as unsigned again.
  const __m128i b = _mm_set1_epi8(static_cast<char>(v));
  __m128i s = _mm_setzero_si128();
  for (int32_t y = 0; y < 16; ++y)
    s = _mm_add_epi64(s, _mm_sad_epu8(LoadRow(c, cs, y), b));
  return SumSad(s);
}

int32_t Deviation256Sse2(const uint8_t* c, int32_t cs, int32_t sum) {
  // 256 c and the sum both fit unsigned 16 bits; |a - b| is the larger of
  // the two saturated differences.
  const __m128i z = _mm_setzero_si128();
  // A sum above 32767 turns negative in the cast, but the unsigned subtractions below read the
  // same bits as the original value. A sum above 65535 would lose its upper bits.
  const __m128i m = _mm_set1_epi16(static_cast<int16_t>(sum));
  __m128i acc = z;
  for (int32_t y = 0; y < 16; ++y) {
    const __m128i a = LoadRow(c, cs, y);
    // With zero as the first operand each sample lands in the high byte of its 16-bit lane, which
    // multiplies it by 256 without a shift.
    const __m128i halves[2] = {_mm_unpacklo_epi8(z, a),
                               _mm_unpackhi_epi8(z, a)};
    for (const __m128i& h : halves) {
      const __m128i d =
          _mm_or_si128(_mm_subs_epu16(h, m), _mm_subs_epu16(m, h));
      // Differences reach 65280, so they are widened with zeros to 32 bits before adding. A signed
      // widening would turn the large ones negative.
      acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_unpacklo_epi16(d, z),
                                             _mm_unpackhi_epi16(d, z)));
    }
  }
  return Sum32(acc);
}

int32_t SadPeak8x8Sse2(const uint8_t* c,
                       int32_t cs,
                       const uint8_t* r,
                       int32_t rs,
                       int32_t* peak) {
  // Two rows a register; |a - b| is the larger saturated difference.
  const auto rows = [](const uint8_t* p, int32_t stride, int32_t y) {
    return _mm_unpacklo_epi64(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Row(p, stride, y))),
        _mm_loadl_epi64(
            reinterpret_cast<const __m128i*>(Row(p, stride, y + 1))));
  };
  __m128i s = _mm_setzero_si128(), top = s;
  for (int32_t y = 0; y < 8; y += 2) {
    const __m128i a = rows(c, cs, y), b = rows(r, rs, y);
    s = _mm_add_epi64(s, _mm_sad_epu8(a, b));
    // One of the two saturated differences is zero in each byte, so OR gives the absolute
    // difference.
    top = _mm_max_epu8(top,
                       _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)));
  }
  // Folds the sixteen maxima into byte 0 by halving the distance: 8, 4, 2, then 1. The other bytes
  // keep leftovers of the folding, hence the mask when the peak is stored.
  top = _mm_max_epu8(top, _mm_srli_si128(top, 8));
  top = _mm_max_epu8(top, _mm_srli_si128(top, 4));
  top = _mm_max_epu8(top, _mm_srli_si128(top, 2));
  top = _mm_max_epu8(top, _mm_srli_si128(top, 1));
  *peak = Low32(top) & 0xff;
  return SumSad(s);
}

void SadQuartersSse2(const uint8_t* c,
                     int32_t cs,
                     const uint8_t* r,
                     int32_t rs,
                     int32_t out[4]) {
  // Each half of a row's SAD is one quarter's; the upper and lower
  // quarters add up in their own registers.
  __m128i upper = _mm_setzero_si128(), lower = _mm_setzero_si128();
  // One pass handles row y of the upper quarters and row y + 8 of the lower ones. The final
  // shuffle takes lanes 0 and 2 of each register: upper left, upper right, lower left, lower
  // right.
  for (int32_t y = 0; y < 8; ++y) {
    upper = _mm_add_epi64(upper,
                          _mm_sad_epu8(LoadRow(c, cs, y), LoadRow(r, rs, y)));
    lower = _mm_add_epi64(
        lower, _mm_sad_epu8(LoadRow(c, cs, y + 8), LoadRow(r, rs, y + 8)));
  }
  // The 64-bit sums fit in 32 bits: pack them in raster order.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(upper),
                                                   _mm_castsi128_ps(lower),
                                                   _MM_SHUFFLE(2, 0, 2, 0))));
}

int32_t FirstMatch8x8Sse2(const uint8_t* c,
                          int32_t cs,
                          const uint8_t* r,
                          int32_t rs,
                          const std::ptrdiff_t* at,
                          int32_t n,
                          int32_t limit) {
  // Two rows a register; the block's own rows are loaded once.
  const auto rows = [](const uint8_t* p, int32_t stride, int32_t y) {
    return _mm_unpacklo_epi64(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Row(p, stride, y))),
        _mm_loadl_epi64(
            reinterpret_cast<const __m128i*>(Row(p, stride, y + 1))));
  };
  // c0 to c3 hold row pairs 0-1, 2-3, 4-5 and 6-7, and each candidate below must be loaded in the
  // same pairing.
  const __m128i c0 = rows(c, cs, 0), c1 = rows(c, cs, 2);
  const __m128i c2 = rows(c, cs, 4), c3 = rows(c, cs, 6);
  for (int32_t k = 0; k < n; ++k) {
    const uint8_t* b = r + at[k];
    const __m128i s =
        _mm_add_epi64(_mm_add_epi64(_mm_sad_epu8(c0, rows(b, rs, 0)),
                                    _mm_sad_epu8(c1, rows(b, rs, 2))),
                      _mm_add_epi64(_mm_sad_epu8(c2, rows(b, rs, 4)),
                                    _mm_sad_epu8(c3, rows(b, rs, 6))));
    // The test follows the complete 8x8 sum, with the same inclusive limit as the portable form,
    // so both return the same index.
    if (SumSad(s) <= limit)
      return k;
  }
  return n;
}

constexpr BlockStatsKernels kSse2 = {
    AgainstSse2,     MomentsSse2,       SadSse2,
    SadToValueSse2,  Deviation256Sse2,  SadPeak8x8Sse2,
    SadQuartersSse2, FirstMatch8x8Sse2, Moments8x8Sse2};

#endif

}  // namespace

// The choice is made at compile time, with no processor check at run time. The reference is to a
// constant table, so callers may keep it.
const BlockStatsKernels& BlockStatsKernelsBest() {
#if defined(__SSE2__)
  return kSse2;
#else
  return kPortable;
#endif
}

// Available in SSE2 builds too, so both forms can be run side by side and compared.
const BlockStatsKernels& BlockStatsPortable() {
  return kPortable;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
