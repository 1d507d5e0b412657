// AVX2 loop filter luma edges: all sixteen lines in one register, one line
// per 16-bit lane. Built with AVX2 enabled for the whole file, so it holds
// only its own internal functions and intrinsics; it is bound only on a CPU
// with AVX2.
#include <immintrin.h>

#include <cstdint>

#include "codec/h264/encoder/deblock_filter.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace {

using V = __m256i;

// Signed 16-bit lanes are needed because differences of two samples run from -255 to 255. The SSE2
// file defines the same names over 128-bit registers, and both put them ahead of the shared lanes
// file. AndNot inverts its first argument, the mask.
struct Ops {
  static V Zero() { return _mm256_setzero_si256(); }
  static V Set(int16_t v) { return _mm256_set1_epi16(v); }
  static V Add(V a, V b) { return _mm256_add_epi16(a, b); }
  static V Sub(V a, V b) { return _mm256_sub_epi16(a, b); }
  static V Min(V a, V b) { return _mm256_min_epi16(a, b); }
  static V Max(V a, V b) { return _mm256_max_epi16(a, b); }
  static V And(V a, V b) { return _mm256_and_si256(a, b); }
  static V Or(V a, V b) { return _mm256_or_si256(a, b); }
  static V AndNot(V mask, V b) { return _mm256_andnot_si256(mask, b); }
  static V Gt(V a, V b) { return _mm256_cmpgt_epi16(a, b); }
  // The count is a runtime value, so it goes through a register. The arithmetic shift keeps the
  // sign, as the scalar >> does.
  static V Srai(V a, int n) {
    return _mm256_sra_epi16(a, _mm_cvtsi32_si128(n));
  }
  static V Slli(V a, int n) {
    return _mm256_sll_epi16(a, _mm_cvtsi32_si128(n));
  }
};

#include "codec/h264/encoder/deblock_filter_lanes.inc"

V LoadLine16(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The sixteen lanes back to bytes, in lane order.
__m128i Narrow(V v) {
  // The pack works within each 128-bit half and yields quadwords 0-7, 0-7, 8-15, 8-15. The order
  // 0xd8 (0, 2, 1, 3) brings lanes 0-15 together in the low half.
  return _mm256_castsi256_si128(
      _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0xd8));
}

void StoreLine16(uint8_t* p, V v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), Narrow(v));
}

uint32_t LaneBits(V mask) {
  // Each all-ones lane packs to one 0xff byte, so bit i stands for line i. The upper 16 bits
  // repeat the lower ones and are cut off.
  return static_cast<uint32_t>(_mm256_movemask_epi8(
             _mm256_permute4x64_epi64(_mm256_packs_epi16(mask, mask), 0xd8))) &
         0xffff;
}

V Tc0Lanes(const SDeblockEdge* e) {
  // Lanes 0-3 take segment 0, lanes 4-7 segment 1 and so on. Widening keeps the sign, so a bound
  // of -1 stays negative.
  alignas(32) int16_t t[16];
  for (int32_t i = 0; i < 16; ++i)
    t[i] = e->iTc0[i / 4];
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(t));
}

int32_t Filter(Lines* l, const SDeblockEdge* e, uint32_t* bits) {
  const V mask = FilterLumaLines(l, Ops::Set(static_cast<int16_t>(e->iAlpha)),
                                 Ops::Set(static_cast<int16_t>(e->iBeta)),
                                 Tc0Lanes(e), e->bStrong);
  *bits = LaneBits(mask);
  return SegmentsFiltered(*bits, 4);
}

}  // namespace

int32_t DeblockLumaHorEdgeAvx2(uint8_t* q0,
                               int32_t stride,
                               const SDeblockEdge* e) {
  Lines l;
  l.p3 = LoadLine16(q0 - 4 * stride);
  l.p2 = LoadLine16(q0 - 3 * stride);
  l.p1 = LoadLine16(q0 - 2 * stride);
  l.p0 = LoadLine16(q0 - stride);
  l.q0 = LoadLine16(q0);
  l.q1 = LoadLine16(q0 + stride);
  l.q2 = LoadLine16(q0 + 2 * stride);
  l.q3 = LoadLine16(q0 + 3 * stride);
  uint32_t bits = 0;
  const int32_t n = Filter(&l, e, &bits);
  // No line passed the filter's tests, so the picture is left unwritten.
  if (bits == 0)
    return 0;
  // p3 and q3 are only read by the filter, so six of the eight rows go back.
  StoreLine16(q0 - 3 * stride, l.p2);
  StoreLine16(q0 - 2 * stride, l.p1);
  StoreLine16(q0 - stride, l.p0);
  StoreLine16(q0, l.q0);
  StoreLine16(q0 + stride, l.q1);
  StoreLine16(q0 + 2 * stride, l.q2);
  return n;
}

int32_t DeblockLumaVerEdgeAvx2(uint8_t* q0,
                               int32_t stride,
                               const SDeblockEdge* e) {
  // Two 8x8 transposes, rows 0-7 and 8-15, give each column's sixteen
  // samples in two halves.
  __m128i top[8], bottom[8];
  // Each row supplies the eight bytes p3 to q3, starting four samples left of the edge.
  for (int32_t i = 0; i < 8; ++i) {
    top[i] =
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q0 - 4 + i * stride));
    bottom[i] = _mm_loadl_epi64(
        reinterpret_cast<const __m128i*>(q0 - 4 + (i + 8) * stride));
  }
  Transpose8x8(top);
  Transpose8x8(bottom);
  // Joining column k of the upper rows with that of the lower rows makes lane i hold row i, the
  // order the segment bounds use.
  V c[8];
  for (int32_t k = 0; k < 8; ++k)
    c[k] = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(top[k], bottom[k]));
  Lines l{c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]};
  uint32_t bits = 0;
  const int32_t n = Filter(&l, e, &bits);
  if (bits == 0)
    return 0;
  // p3 and q3 are included because the rows are written back as whole eight-byte units.
  const V out[8] = {l.p3, l.p2, l.p1, l.p0, l.q0, l.q1, l.q2, l.q3};
  // Narrow leaves rows 0-7 in the low eight bytes and rows 8-15 in the high ones. The high half is
  // moved down for the second transpose; transposing again turns columns back into rows.
  for (int32_t k = 0; k < 8; ++k) {
    const __m128i b = Narrow(out[k]);
    top[k] = b;
    bottom[k] = _mm_unpackhi_epi64(b, b);
  }
  Transpose8x8(top);
  Transpose8x8(bottom);
  for (int32_t i = 0; i < 8; ++i) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(q0 - 4 + i * stride), top[i]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(q0 - 4 + (i + 8) * stride),
                     bottom[i]);
  }
  return n;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
