// SSE2 loop filter edges: eight lines a register, one line per 16-bit lane.
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "codec/h264/encoder/deblock_filter.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace {

using V = __m128i;

// The lanes are signed so that sample differences can go negative. The operations need nothing
// beyond SSE2.
struct Ops {
  static V Zero() { return _mm_setzero_si128(); }
  static V Set(int16_t v) { return _mm_set1_epi16(v); }
  static V Add(V a, V b) { return _mm_add_epi16(a, b); }
  static V Sub(V a, V b) { return _mm_sub_epi16(a, b); }
  static V Min(V a, V b) { return _mm_min_epi16(a, b); }
  static V Max(V a, V b) { return _mm_max_epi16(a, b); }
  static V And(V a, V b) { return _mm_and_si128(a, b); }
  static V Or(V a, V b) { return _mm_or_si128(a, b); }
  static V AndNot(V mask, V b) { return _mm_andnot_si128(mask, b); }
  static V Gt(V a, V b) { return _mm_cmpgt_epi16(a, b); }
  static V Srai(V a, int n) { return _mm_sra_epi16(a, _mm_cvtsi32_si128(n)); }
  static V Slli(V a, int n) { return _mm_sll_epi16(a, _mm_cvtsi32_si128(n)); }
};

#include "codec/h264/encoder/deblock_filter_lanes.inc"

// Interleaving with zero bytes turns the low eight samples into lanes of 0 to 255.
V Widen(__m128i bytes) {
  return _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
}

V LoadLine8(const uint8_t* p) {
  return Widen(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// The pack saturates to 0..255, and only eight bytes are written, so samples beyond this half of
// the edge stay untouched.
void StoreLine8(uint8_t* p, V v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v));
}

uint32_t LaneBits(V mask) {
  // Packing against zero leaves one bit a line in bits 0-7. With lanes 4 and 5 set the result is
  // 0x30, which lies in the second segment when segments are four lines long.
  return static_cast<uint32_t>(
             _mm_movemask_epi8(_mm_packs_epi16(mask, _mm_setzero_si128()))) &
         0xff;
}

// Lanes 0-7 get the bounds of segments `first` and `first + 1`, `per`
// lanes each.
V Tc0Lanes(const SDeblockEdge* e, int32_t first, int32_t per) {
  // With `first` 2 and `per` 4, lanes 0-3 get bound 2 and lanes 4-7 bound 3. With `per` 2, as for
  // chroma, the eight lanes run over four segments, so `first` must then be 0.
  alignas(16) int16_t t[8];
  for (int32_t i = 0; i < 8; ++i)
    t[i] = e->iTc0[first + i / per];
  return _mm_load_si128(reinterpret_cast<const __m128i*>(t));
}

// Eight rows of 8 samples from p - 4 into lines p3..q3.
void LoadAcross(const uint8_t* q0, int32_t stride, Lines* l) {
  __m128i r[8];
  for (int32_t i = 0; i < 8; ++i)
    r[i] =
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q0 - 4 + i * stride));
  // Before this each register is a picture row; after it, register k holds column k of all eight
  // rows, which is one line of the filter.
  Transpose8x8(r);
  l->p3 = Widen(r[0]);
  l->p2 = Widen(r[1]);
  l->p1 = Widen(r[2]);
  l->p0 = Widen(r[3]);
  l->q0 = Widen(r[4]);
  l->q1 = Widen(r[5]);
  l->q2 = Widen(r[6]);
  l->q3 = Widen(r[7]);
}

void StoreAcross(uint8_t* q0, int32_t stride, const Lines& l) {
  // All eight columns are needed to rebuild the rows, so p3 and q3 are written back with the
  // values they were loaded with.
  __m128i r[8] = {_mm_packus_epi16(l.p3, l.p3), _mm_packus_epi16(l.p2, l.p2),
                  _mm_packus_epi16(l.p1, l.p1), _mm_packus_epi16(l.p0, l.p0),
                  _mm_packus_epi16(l.q0, l.q0), _mm_packus_epi16(l.q1, l.q1),
                  _mm_packus_epi16(l.q2, l.q2), _mm_packus_epi16(l.q3, l.q3)};
  Transpose8x8(r);
  for (int32_t i = 0; i < 8; ++i)
    _mm_storel_epi64(reinterpret_cast<__m128i*>(q0 - 4 + i * stride), r[i]);
}

// Filters eight columns of a horizontal edge, which are segments `first` and `first + 1`. `q0`
// must already point at the first of those columns.
int32_t LumaHalfHor(uint8_t* q0,
                    int32_t stride,
                    const SDeblockEdge* e,
                    int32_t first) {
  Lines l;
  l.p3 = LoadLine8(q0 - 4 * stride);
  l.p2 = LoadLine8(q0 - 3 * stride);
  l.p1 = LoadLine8(q0 - 2 * stride);
  l.p0 = LoadLine8(q0 - stride);
  l.q0 = LoadLine8(q0);
  l.q1 = LoadLine8(q0 + stride);
  l.q2 = LoadLine8(q0 + 2 * stride);
  l.q3 = LoadLine8(q0 + 3 * stride);
  const V mask = FilterLumaLines(&l, Ops::Set(static_cast<int16_t>(e->iAlpha)),
                                 Ops::Set(static_cast<int16_t>(e->iBeta)),
                                 Tc0Lanes(e, first, 4), e->bStrong);
  const uint32_t bits = LaneBits(mask);
  // This half had no line to filter, so its samples are not rewritten; the other half decides for
  // itself.
  if (bits == 0)
    return 0;
  // The outermost rows, p3 and q3, serve only as input and are not stored.
  StoreLine8(q0 - 3 * stride, l.p2);
  StoreLine8(q0 - 2 * stride, l.p1);
  StoreLine8(q0 - stride, l.p0);
  StoreLine8(q0, l.q0);
  StoreLine8(q0 + stride, l.q1);
  StoreLine8(q0 + 2 * stride, l.q2);
  return SegmentsFiltered(bits, 4);
}

// The same half-edge work for eight rows of a vertical edge. The samples of a line lie side by
// side in memory, so they are transposed on the way in and on the way out.
int32_t LumaHalfVer(uint8_t* q0,
                    int32_t stride,
                    const SDeblockEdge* e,
                    int32_t first) {
  Lines l;
  LoadAcross(q0, stride, &l);
  const V mask = FilterLumaLines(&l, Ops::Set(static_cast<int16_t>(e->iAlpha)),
                                 Ops::Set(static_cast<int16_t>(e->iBeta)),
                                 Tc0Lanes(e, first, 4), e->bStrong);
  const uint32_t bits = LaneBits(mask);
  if (bits == 0)
    return 0;
  StoreAcross(q0, stride, l);
  return SegmentsFiltered(bits, 4);
}

}  // namespace

int32_t DeblockLumaHorEdgeSse2(uint8_t* q0,
                               int32_t stride,
                               const SDeblockEdge* e) {
  // The second half starts 8 columns on and uses bounds 2 and 3. The halves share no segment, so
  // their counts add up to at most 4.
  return LumaHalfHor(q0, stride, e, 0) + LumaHalfHor(q0 + 8, stride, e, 2);
}

int32_t DeblockLumaVerEdgeSse2(uint8_t* q0,
                               int32_t stride,
                               const SDeblockEdge* e) {
  // Here the second half lies 8 rows down.
  return LumaHalfVer(q0, stride, e, 0) +
         LumaHalfVer(q0 + 8 * stride, stride, e, 2);
}

int32_t DeblockChromaHorEdgeSse2(uint8_t* q0,
                                 int32_t stride,
                                 const SDeblockEdge* e) {
  // The outer lines p3, p2, q2 and q3 stay unset, since chroma filtering uses two samples a side.
  Lines l;
  l.p1 = LoadLine8(q0 - 2 * stride);
  l.p0 = LoadLine8(q0 - stride);
  l.q0 = LoadLine8(q0);
  l.q1 = LoadLine8(q0 + stride);
  // Chroma has two lines a segment, so one register covers the whole edge and all four bounds.
  const V mask = FilterChromaLines(
      &l, Ops::Set(static_cast<int16_t>(e->iAlpha)),
      Ops::Set(static_cast<int16_t>(e->iBeta)), Tc0Lanes(e, 0, 2), e->bStrong);
  const uint32_t bits = LaneBits(mask);
  if (bits == 0)
    return 0;
  StoreLine8(q0 - stride, l.p0);
  StoreLine8(q0, l.q0);
  return SegmentsFiltered(bits, 2);
}

int32_t DeblockChromaVerEdgeSse2(uint8_t* q0,
                                 int32_t stride,
                                 const SDeblockEdge* e) {
  // The chroma filter reads p1..q1 and changes p0 and q0 only: four
  // samples a row in, two out, not the eight of a full transpose.
  __m128i r[8];
  for (int32_t i = 0; i < 8; ++i) {
    int32_t v;
    // memcpy allows an unaligned address and reads just the four bytes p1 to q1. On x86 p1 lands
    // in the lowest byte.
    std::memcpy(&v, q0 - 2 + i * stride, 4);
    r[i] = _mm_cvtsi32_si128(v);
  }
  // Rows (p1 p0 q0 q1) to lines: p1 and p0 of rows 0..7, then q0 and q1.
  const __m128i a0 = _mm_unpacklo_epi16(_mm_unpacklo_epi8(r[0], r[1]),
                                        _mm_unpacklo_epi8(r[2], r[3]));
  const __m128i a1 = _mm_unpacklo_epi16(_mm_unpacklo_epi8(r[4], r[5]),
                                        _mm_unpacklo_epi8(r[6], r[7]));
  // a0 holds rows 0-3 as four p1, four p0, four q0 and four q1 bytes, and a1 the same for rows
  // 4-7. Interleaving by 32 bits puts eight p1 then eight p0 bytes in pp, and eight q0 then eight
  // q1 in qq.
  const __m128i pp = _mm_unpacklo_epi32(a0, a1);
  const __m128i qq = _mm_unpackhi_epi32(a0, a1);
  const __m128i zero = _mm_setzero_si128();
  Lines l;
  l.p1 = _mm_unpacklo_epi8(pp, zero);
  l.p0 = _mm_unpackhi_epi8(pp, zero);
  l.q0 = _mm_unpacklo_epi8(qq, zero);
  l.q1 = _mm_unpackhi_epi8(qq, zero);
  const V mask = FilterChromaLines(
      &l, Ops::Set(static_cast<int16_t>(e->iAlpha)),
      Ops::Set(static_cast<int16_t>(e->iBeta)), Tc0Lanes(e, 0, 2), e->bStrong);
  const uint32_t bits = LaneBits(mask);
  if (bits == 0)
    return 0;
  // p0 and q0 of each row side by side, a row a 16-bit lane.
  const __m128i out = _mm_packus_epi16(l.p0, l.q0);
  alignas(16) uint16_t rows[8];
  // `out` holds eight p0 bytes, then eight q0 bytes. Interleaving it with its own upper half gives
  // the pairs, p0 in the low byte, so p0 is the first byte stored.
  _mm_store_si128(reinterpret_cast<__m128i*>(rows),
                  _mm_unpacklo_epi8(out, _mm_srli_si128(out, 8)));
  // Two bytes a row go back, starting at p0, so p1 and q1 are never rewritten in the picture.
  for (int32_t i = 0; i < 8; ++i)
    std::memcpy(q0 - 1 + i * stride, &rows[i], 2);
  return SegmentsFiltered(bits, 2);
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
