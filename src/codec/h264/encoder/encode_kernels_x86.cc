// SSE2, AVX and AVX2 forms of the residual kernels. The AVX and AVX2
// functions carry their target attribute, so this file builds without
// global -m flags and runs on any x86-64 until one of them is bound.
#include <emmintrin.h>
#include <immintrin.h>

#include <cstring>

#include "codec/h264/encoder/encode_kernels_simd.h"
#include "codec/h264/encoder/inter_pred.h"

// Forces the helpers into their callers. A helper without a target attribute can then take on the
// instruction set of the function around it, which is how IdctAdd8x8Avx shares its body with the
// SSE2 form.
#define TAVO_INLINE inline __attribute__((always_inline))

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace {

// --- 4x4 ---

TAVO_INLINE __m128i Load4(const uint8_t* p) {
  // Copying through an integer reads exactly four bytes at any alignment. The samples end up as
  // 16-bit values in the low half of the register, and the high half is zero.
  int32_t v;
  __builtin_memcpy(&v, p, 4);
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128());
}

TAVO_INLINE __m128i Load4x16(const int16_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

// Transposes four rows of four int16 (low halves).
TAVO_INLINE void Transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  // After the two steps lo holds columns 0 and 1 and hi columns 2 and 3, one in each half. Only
  // the low half of each result counts; a and c keep another column in their high halves, which
  // the callers drop when they join low halves for the store.
  const __m128i ab = _mm_unpacklo_epi16(a, b);
  const __m128i cd = _mm_unpacklo_epi16(c, d);
  const __m128i lo = _mm_unpacklo_epi32(ab, cd);
  const __m128i hi = _mm_unpackhi_epi32(ab, cd);
  a = lo;
  b = _mm_unpackhi_epi64(lo, lo);
  c = hi;
  d = _mm_unpackhi_epi64(hi, hi);
}

// Two blocks side by side, one in each 64-bit half: each half transposed
// as Transpose4 transposes the low one.
TAVO_INLINE void Transpose4Pair(__m128i& a,
                                __m128i& b,
                                __m128i& c,
                                __m128i& d) {
  // The low unpacks gather the left block and the high unpacks the right one, so the two never
  // mix. The last step puts the same column of both blocks into one register: a gets column 0 of
  // the left block below column 0 of the right block.
  const __m128i t0 = _mm_unpacklo_epi16(a, b), t1 = _mm_unpacklo_epi16(c, d);
  const __m128i t2 = _mm_unpackhi_epi16(a, b), t3 = _mm_unpackhi_epi16(c, d);
  const __m128i l01 = _mm_unpacklo_epi32(t0, t1),
                l23 = _mm_unpackhi_epi32(t0, t1);
  const __m128i r01 = _mm_unpacklo_epi32(t2, t3),
                r23 = _mm_unpackhi_epi32(t2, t3);
  a = _mm_unpacklo_epi64(l01, r01);
  b = _mm_unpackhi_epi64(l01, r01);
  c = _mm_unpacklo_epi64(l23, r23);
  d = _mm_unpackhi_epi64(l23, r23);
}

// One forward 4-point pass over four registers, each lane on its own. The sums and differences are
// taken before an input is overwritten. Four equal inputs of 1 give 4, 0, 0, 0. An output is at
// most six times the largest input, so two passes over residuals of 255 reach at most 36 x 255 =
// 9180 and 16 bits are enough.
TAVO_INLINE void Fdct4(__m128i& d0, __m128i& d1, __m128i& d2, __m128i& d3) {
  const __m128i s0 = _mm_add_epi16(d0, d3), s3 = _mm_sub_epi16(d0, d3);
  const __m128i s1 = _mm_add_epi16(d1, d2), s2 = _mm_sub_epi16(d1, d2);
  d0 = _mm_add_epi16(s0, s1);
  d2 = _mm_sub_epi16(s0, s1);
  d1 = _mm_add_epi16(_mm_add_epi16(s3, s3), s2);
  d3 = _mm_sub_epi16(s3, _mm_add_epi16(s2, s2));
}

// One inverse pass, again lane by lane. The odd inputs are halved with an arithmetic shift, which
// rounds negative values down; the halving comes before the addition, and doing it afterwards
// would change the low bit. A lone first coefficient is copied to all four outputs.
TAVO_INLINE void Idct4(__m128i& d0, __m128i& d1, __m128i& d2, __m128i& d3) {
  const __m128i e0 = _mm_add_epi16(d0, d2), e1 = _mm_sub_epi16(d0, d2);
  const __m128i e2 = _mm_sub_epi16(_mm_srai_epi16(d1, 1), d3);
  const __m128i e3 = _mm_add_epi16(d1, _mm_srai_epi16(d3, 1));
  d0 = _mm_add_epi16(e0, e3);
  d1 = _mm_add_epi16(e1, e2);
  d2 = _mm_sub_epi16(e1, e2);
  d3 = _mm_sub_epi16(e0, e3);
}

// Quantises eight coefficients as sign and magnitude. The mask s is 0 or -1, and (c ^ s) - s is
// the magnitude; -32768 becomes the unsigned 32768, which the unsigned high multiply takes
// correctly. With c = -100, f = 1 and m = 26214 this gives 101 x 26214 >> 16 = 40, then -40. The
// magnitude plus the offset has to stay below 65536.
TAVO_INLINE __m128i QuantVec(__m128i c, __m128i f, __m128i m) {
  const __m128i s = _mm_srai_epi16(c, 15);
  const __m128i a = _mm_sub_epi16(_mm_xor_si128(c, s), s);
  const __m128i y = _mm_mulhi_epu16(_mm_add_epi16(a, f), m);
  // A zero coefficient stays zero whatever the offset.
  const __m128i zero = _mm_cmpeq_epi16(c, _mm_setzero_si128());
  return _mm_andnot_si128(zero, _mm_sub_epi16(_mm_xor_si128(y, s), s));
}

TAVO_INLINE __m128i Row8(const int16_t* row) {
  // An 8-entry row covers two lines of a 4x4 block; the block's lines 2
  // and 3 use it again.
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
}

// --- 8x8 ---

// One-dimensional forward 8-point transform and the inverse of clause
// 8.5.13.2, lane by lane, for 128- and 256-bit registers alike.
#define TAVO_FDCT8(V, s, ADD, SUB, SRA)                                       \
  do {                                                                        \
    const V p0 = ADD(s[0], s[7]), p1 = ADD(s[1], s[6]), p2 = ADD(s[2], s[5]), \
            p3 = ADD(s[3], s[4]);                                             \
    const V q0 = SUB(s[0], s[7]), q1 = SUB(s[1], s[6]), q2 = SUB(s[2], s[5]), \
            q3 = SUB(s[3], s[4]);                                             \
    const V a0 = ADD(p0, p3), a1 = ADD(p1, p2), a2 = SUB(p0, p3),             \
            a3 = SUB(p1, p2);                                                 \
    const V a4 = ADD(ADD(q1, q2), ADD(q0, SRA(q0, 1)));                       \
    const V a5 = SUB(SUB(q0, q3), ADD(q2, SRA(q2, 1)));                       \
    const V a6 = SUB(ADD(q0, q3), ADD(q1, SRA(q1, 1)));                       \
    const V a7 = ADD(SUB(q1, q2), ADD(q3, SRA(q3, 1)));                       \
    s[0] = ADD(a0, a1);                                                       \
    s[1] = ADD(a4, SRA(a7, 2));                                               \
    s[2] = ADD(a2, SRA(a3, 1));                                               \
    s[3] = ADD(a5, SRA(a6, 2));                                               \
    s[4] = SUB(a0, a1);                                                       \
    s[5] = SUB(a6, SRA(a5, 2));                                               \
    s[6] = SUB(SRA(a2, 1), a3);                                               \
    s[7] = SUB(SRA(a4, 2), a7);                                               \
  } while (0)

// The inverse 8-point transform: the even inputs give f0, f2, f4 and f6, the odd ones f1, f3, f5
// and f7, and the last butterflies add and subtract them in mirrored pairs. All temporaries are
// computed before the first write, so the array can be transformed in place. SRA has to be an
// arithmetic shift, since the values are signed. The array passed in must not bear the name of one
// of the temporaries.
#define TAVO_IDCT8(V, s, ADD, SUB, SRA)                                 \
  do {                                                                  \
    const V e0 = ADD(s[0], s[4]), e2 = SUB(s[0], s[4]);                 \
    const V e4 = SUB(SRA(s[2], 1), s[6]), e6 = ADD(s[2], SRA(s[6], 1)); \
    const V f0 = ADD(e0, e6), f2 = ADD(e2, e4), f4 = SUB(e2, e4),       \
            f6 = SUB(e0, e6);                                           \
    const V e1 = SUB(SUB(SUB(s[5], s[3]), s[7]), SRA(s[7], 1));         \
    const V e3 = SUB(SUB(ADD(s[1], s[7]), s[3]), SRA(s[3], 1));         \
    const V e5 = ADD(ADD(SUB(s[7], s[1]), s[5]), SRA(s[5], 1));         \
    const V e7 = ADD(ADD(ADD(s[3], s[5]), s[1]), SRA(s[1], 1));         \
    const V f1 = ADD(e1, SRA(e7, 2)), f3 = ADD(e3, SRA(e5, 2));         \
    const V f5 = SUB(SRA(e3, 2), e5), f7 = SUB(e7, SRA(e1, 2));         \
    s[0] = ADD(f0, f7);                                                 \
    s[1] = ADD(f2, f5);                                                 \
    s[2] = ADD(f4, f3);                                                 \
    s[3] = ADD(f6, f1);                                                 \
    s[4] = SUB(f6, f1);                                                 \
    s[5] = SUB(f4, f3);                                                 \
    s[6] = SUB(f2, f5);                                                 \
    s[7] = SUB(f0, f7);                                                 \
  } while (0)

// Transposes eight rows of eight int16 (in each 128-bit half).
#define TAVO_TRANSPOSE8(V, r, LO16, HI16, LO32, HI32, LO64, HI64) \
  do {                                                            \
    const V a0 = LO16(r[0], r[1]), a1 = HI16(r[0], r[1]);         \
    const V a2 = LO16(r[2], r[3]), a3 = HI16(r[2], r[3]);         \
    const V a4 = LO16(r[4], r[5]), a5 = HI16(r[4], r[5]);         \
    const V a6 = LO16(r[6], r[7]), a7 = HI16(r[6], r[7]);         \
    const V b0 = LO32(a0, a2), b1 = HI32(a0, a2);                 \
    const V b2 = LO32(a1, a3), b3 = HI32(a1, a3);                 \
    const V b4 = LO32(a4, a6), b5 = HI32(a4, a6);                 \
    const V b6 = LO32(a5, a7), b7 = HI32(a5, a7);                 \
    r[0] = LO64(b0, b4);                                          \
    r[1] = HI64(b0, b4);                                          \
    r[2] = LO64(b1, b5);                                          \
    r[3] = HI64(b1, b5);                                          \
    r[4] = LO64(b2, b6);                                          \
    r[5] = HI64(b2, b6);                                          \
    r[6] = LO64(b3, b7);                                          \
    r[7] = HI64(b3, b7);                                          \
  } while (0)

TAVO_INLINE void Fdct8(__m128i* s) {
  TAVO_FDCT8(__m128i, s, _mm_add_epi16, _mm_sub_epi16, _mm_srai_epi16);
}
TAVO_INLINE void Idct8(__m128i* s) {
  TAVO_IDCT8(__m128i, s, _mm_add_epi16, _mm_sub_epi16, _mm_srai_epi16);
}
// Interleaves by 16, 32 and then 64 bits, which turns register i into column i. The transforms
// above combine whole registers, so the data has to be turned whenever the direction changes.
TAVO_INLINE void Transpose8(__m128i* r) {
  TAVO_TRANSPOSE8(__m128i, r, _mm_unpacklo_epi16, _mm_unpackhi_epi16,
                  _mm_unpacklo_epi32, _mm_unpackhi_epi32, _mm_unpacklo_epi64,
                  _mm_unpackhi_epi64);
}

TAVO_INLINE __m128i Load8(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                           _mm_setzero_si128());
}

TAVO_INLINE void Dct8x8Block(int16_t* coef,
                             const uint8_t* src,
                             const uint8_t* pred) {
  __m128i r[8];
  for (int y = 0; y < 8; ++y)
    r[y] = _mm_sub_epi16(Load8(src + 16 * y), Load8(pred + 32 * y));
  Transpose8(r);
  Fdct8(r);  // rows first: r[u] holds horizontal frequency u, lanes y
  Transpose8(r);
  Fdct8(r);       // then columns: r[v] lanes u
  Transpose8(r);  // column-major: r[u] lanes v
  for (int u = 0; u < 8; ++u)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(coef + 8 * u), r[u]);
}

// Reconstructs over the prediction already in rec, at the fixed stride of 32. The coefficients are
// loaded column by column, which makes the first pass run along the horizontal frequencies without
// a transpose beforehand; one transpose between the passes is enough. The coefficients are only
// read.
TAVO_INLINE void IdctAdd8x8Block(uint8_t* rec, int16_t* coef) {
  __m128i r[8];
  for (int u = 0; u < 8; ++u)
    r[u] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + 8 * u));
  // Adds the rounding term to the DC coefficient alone. Both passes hand a DC on to all 64 outputs
  // unchanged, so this equals adding 32 to each output before the shift by 6, at the price of one
  // addition.
  r[0] = _mm_add_epi16(r[0], _mm_cvtsi32_si128(32));
  Idct8(r);  // along horizontal frequencies: r[x] lanes v
  Transpose8(r);
  Idct8(r);  // along vertical frequencies: r[y] lanes x
  for (int y = 0; y < 8; ++y) {
    uint8_t* p = rec + 32 * y;
    // The sum of prediction and residual may leave the range 0 to 255; the unsigned pack clips it.
    const __m128i v = _mm_add_epi16(Load8(p), _mm_srai_epi16(r[y], 6));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v));
  }
}

}  // namespace

void Dct4x4Sse2(int16_t* coef,
                const uint8_t* src,
                int32_t src_stride,
                const uint8_t* pred,
                int32_t pred_stride) {
  // The residual is taken in 16 bits, where differences of -255 to 255 are exact. Each pass
  // combines registers, so a transpose comes before the row pass and another before the column
  // pass. No third one is needed: after the column pass register i is line i of the coefficients.
  __m128i d[4];
  for (int i = 0; i < 4; ++i) {
    d[i] = _mm_sub_epi16(Load4(src + i * src_stride),
                         Load4(pred + i * pred_stride));
  }
  Transpose4(d[0], d[1], d[2], d[3]);  // columns
  Fdct4(d[0], d[1], d[2], d[3]);       // the row transform, per lane = row
  Transpose4(d[0], d[1], d[2], d[3]);  // rows of the intermediate
  Fdct4(d[0], d[1], d[2], d[3]);       // the column transform
  // Two lines of four coefficients share each store, so the block is written in raster order and
  // exactly 16 values are touched.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(coef),
                   _mm_unpacklo_epi64(d[0], d[1]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(coef + 8),
                   _mm_unpacklo_epi64(d[2], d[3]));
}

void DctFour4x4Sse2(int16_t* coef,
                    const uint8_t* src,
                    int32_t src_stride,
                    const uint8_t* pred,
                    int32_t pred_stride) {
  // The blocks two at a time, left in the low lanes, right in the high.
  const __m128i zero = _mm_setzero_si128();
  // k is the number of the left block of a pair. The pair with k = 2 starts four lines further
  // down, hence (k >> 1) x 4 lines.
  for (int k = 0; k < 4; k += 2) {
    const uint8_t* s = src + (k >> 1) * 4 * src_stride;
    const uint8_t* p = pred + (k >> 1) * 4 * pred_stride;
    __m128i d[4];
    for (int i = 0; i < 4; ++i) {
      d[i] = _mm_sub_epi16(
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(
                                s + i * src_stride)),
                            zero),
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(
                                p + i * pred_stride)),
                            zero));
    }
    Transpose4Pair(d[0], d[1], d[2], d[3]);
    Fdct4(d[0], d[1], d[2], d[3]);
    Transpose4Pair(d[0], d[1], d[2], d[3]);
    Fdct4(d[0], d[1], d[2], d[3]);
    // The low halves belong to block k and fill entries 0 to 15; the high halves belong to its
    // right neighbour k + 1 and fill 16 to 31. The output is thus in the order upper left, upper
    // right, lower left, lower right.
    int16_t* c = coef + 16 * k;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c),
                     _mm_unpacklo_epi64(d[0], d[1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c + 8),
                     _mm_unpacklo_epi64(d[2], d[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c + 16),
                     _mm_unpackhi_epi64(d[0], d[1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c + 24),
                     _mm_unpackhi_epi64(d[2], d[3]));
  }
}

namespace {

// Transpose4Pair and Fdct4 on both 128-bit lanes.
__attribute__((target("avx2"))) inline void Transpose4Pair256(__m256i& a,
                                                              __m256i& b,
                                                              __m256i& c,
                                                              __m256i& d) {
  const __m256i t0 = _mm256_unpacklo_epi16(a, b),
                t1 = _mm256_unpacklo_epi16(c, d);
  const __m256i t2 = _mm256_unpackhi_epi16(a, b),
                t3 = _mm256_unpackhi_epi16(c, d);
  const __m256i l01 = _mm256_unpacklo_epi32(t0, t1),
                l23 = _mm256_unpackhi_epi32(t0, t1);
  const __m256i r01 = _mm256_unpacklo_epi32(t2, t3),
                r23 = _mm256_unpackhi_epi32(t2, t3);
  a = _mm256_unpacklo_epi64(l01, r01);
  b = _mm256_unpackhi_epi64(l01, r01);
  c = _mm256_unpacklo_epi64(l23, r23);
  d = _mm256_unpackhi_epi64(l23, r23);
}

__attribute__((target("avx2"))) inline void Fdct4x256(__m256i& d0,
                                                      __m256i& d1,
                                                      __m256i& d2,
                                                      __m256i& d3) {
  const __m256i s0 = _mm256_add_epi16(d0, d3), s3 = _mm256_sub_epi16(d0, d3);
  const __m256i s1 = _mm256_add_epi16(d1, d2), s2 = _mm256_sub_epi16(d1, d2);
  d0 = _mm256_add_epi16(s0, s1);
  d2 = _mm256_sub_epi16(s0, s1);
  d1 = _mm256_add_epi16(_mm256_add_epi16(s3, s3), s2);
  d3 = _mm256_sub_epi16(s3, _mm256_add_epi16(s2, s2));
}

}  // namespace

__attribute__((target("avx2"))) void DctFour4x4Avx2(int16_t* coef,
                                                    const uint8_t* src,
                                                    int32_t src_stride,
                                                    const uint8_t* pred,
                                                    int32_t pred_stride) {
  // All four blocks at once: the top pair in the low lane, the bottom
  // pair in the high one, left and right in each lane's halves.
  const auto rows = [](const uint8_t* p, int32_t stride, int32_t i) {
    // Puts line i of the upper blocks into the low eight bytes and line i + 4, the same line of
    // the lower blocks, into the high eight. Widening to 16 bits then gives each pair a 128-bit
    // lane of its own.
    return _mm_unpacklo_epi64(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i * stride)),
        _mm_loadl_epi64(
            reinterpret_cast<const __m128i*>(p + (i + 4) * stride)));
  };
  __m256i d[4];
  for (int i = 0; i < 4; ++i)
    d[i] = _mm256_sub_epi16(_mm256_cvtepu8_epi16(rows(src, src_stride, i)),
                            _mm256_cvtepu8_epi16(rows(pred, pred_stride, i)));
  // The 256-bit unpacks and additions work within each 128-bit lane, so the steps of the SSE2 form
  // carry over unchanged and the four blocks stay apart.
  Transpose4Pair256(d[0], d[1], d[2], d[3]);
  Fdct4x256(d[0], d[1], d[2], d[3]);
  Transpose4Pair256(d[0], d[1], d[2], d[3]);
  Fdct4x256(d[0], d[1], d[2], d[3]);
  // Lanes: blocks 0 | 2 in the low 64-bit halves, 1 | 3 in the high ones.
  const __m256i a = _mm256_unpacklo_epi64(d[0], d[1]);
  const __m256i b = _mm256_unpacklo_epi64(d[2], d[3]);
  const __m256i c = _mm256_unpackhi_epi64(d[0], d[1]);
  const __m256i e = _mm256_unpackhi_epi64(d[2], d[3]);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef),
                      _mm256_permute2x128_si256(a, b, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef + 16),
                      _mm256_permute2x128_si256(c, e, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef + 32),
                      _mm256_permute2x128_si256(a, b, 0x31));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef + 48),
                      _mm256_permute2x128_si256(c, e, 0x31));
  // Clears the upper register halves, so that SSE code running afterwards does not pay for mixing
  // the two encodings.
  _mm256_zeroupper();
}

void IdctAdd4x4Sse2(uint8_t* dst,
                    int32_t dst_stride,
                    const uint8_t* pred,
                    int32_t pred_stride,
                    int16_t* coef) {
  // The coefficients come in raster order, so they are transposed for the horizontal pass and back
  // for the vertical one. Each prediction line is read before the output line of the same number
  // is written, so dst and pred may be the same block at the same stride.
  __m128i d[4];
  for (int i = 0; i < 4; ++i)
    d[i] = Load4x16(coef + 4 * i);
  Transpose4(d[0], d[1], d[2], d[3]);
  Idct4(d[0], d[1], d[2], d[3]);
  Transpose4(d[0], d[1], d[2], d[3]);
  Idct4(d[0], d[1], d[2], d[3]);
  // Rounds the division by 64: 31 becomes 0 and 32 becomes 1. The arithmetic shift keeps negative
  // residuals negative.
  const __m128i round = _mm_set1_epi16(32);
  for (int i = 0; i < 4; ++i) {
    const __m128i r = _mm_srai_epi16(_mm_add_epi16(d[i], round), 6);
    const __m128i v = _mm_add_epi16(Load4(pred + i * pred_stride), r);
    const int32_t out = _mm_cvtsi128_si32(_mm_packus_epi16(v, v));
    __builtin_memcpy(dst + i * dst_stride, &out, 4);
  }
}

void IdctAddFour4x4Sse2(uint8_t* dst,
                        int32_t dst_stride,
                        const uint8_t* pred,
                        int32_t pred_stride,
                        int16_t* coef) {
  for (int k = 0; k < 4; ++k) {
    // The low bit of k selects the column and the next bit the line, the same block order in which
    // the forward kernels store their coefficients.
    const int x = (k & 1) * 4, y = (k >> 1) * 4;
    IdctAdd4x4Sse2(dst + x + y * dst_stride, dst_stride,
                   pred + x + y * pred_stride, pred_stride, coef + 16 * k);
  }
}

namespace {

// The low 32 bits of each lane's product, as pmulld gives them.
TAVO_INLINE __m128i Mullo32Sse2(__m128i a, __m128i b) {
  // SSE2 can only multiply lanes 0 and 2, giving 64-bit products; shifting right by 32 brings
  // lanes 1 and 3 into their place. The low 32 bits do not depend on whether the factors are
  // signed: -3 x 5 gives the bit pattern of -15 although the multiplication is unsigned.
  const __m128i even = _mm_mul_epu32(a, b);
  const __m128i odd =
      _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
  // Moves the low halves of the products next to each other and interleaves even and odd, which
  // restores the lane order 0, 1, 2, 3.
  return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                            _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

// Row `r` of block k's scaled coefficients, four lanes of 32 bits.
TAVO_INLINE __m128i ScaledRowSse2(const int32_t* levels,
                                  const __m128i* scale,
                                  __m128i shift,
                                  int k,
                                  int r,
                                  const int32_t* dc) {
  const __m128i l = _mm_loadu_si128(
      reinterpret_cast<const __m128i*>(levels + 16 * k + 4 * r));
  // Multiplies the levels by the scale of their position and shifts afterwards by one count for
  // all lanes. The work stays in 32 bits because a product may be wider than 16.
  __m128i v = _mm_sll_epi32(Mullo32Sse2(l, scale[r]), shift);
  // A given DC replaces coefficient 0 after scaling, not before: dc[k] has been scaled elsewhere
  // and goes in as it is. The level stored at that position is discarded. The other three lanes
  // and the other rows are not affected.
  if (r == 0 && dc) {
    const __m128i lane0 = _mm_setr_epi32(-1, 0, 0, 0);
    v = _mm_or_si128(_mm_andnot_si128(lane0, v), _mm_cvtsi32_si128(dc[k]));
  }
  return v;
}

// Tells whether block k contributes anything. Its sixteen levels are ORed together, with the same
// replacement of coefficient 0 as in ScaledRowSse2. Without that a stale level at position 0 would
// count, and a block with nothing but a DC would be taken for empty and lose it.
TAVO_INLINE bool AnyLevel(const int32_t* levels, int k, const int32_t* dc) {
  const __m128i* p = reinterpret_cast<const __m128i*>(levels + 16 * k);
  __m128i first = _mm_loadu_si128(p);
  if (dc)  // coefficient 0 comes from `dc` alone
    first = _mm_or_si128(_mm_andnot_si128(_mm_setr_epi32(-1, 0, 0, 0), first),
                         _mm_cvtsi32_si128(dc[k]));
  const __m128i any = _mm_or_si128(
      _mm_or_si128(first, _mm_loadu_si128(p + 1)),
      _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
  // Comparing with zero sets all bytes of a zero lane, so the mask is 0xffff only if all four
  // lanes are zero.
  return _mm_movemask_epi8(_mm_cmpeq_epi32(any, _mm_setzero_si128())) != 0xffff;
}

TAVO_INLINE void CopyRows8(uint8_t* dst,
                           int32_t dst_stride,
                           const uint8_t* pred,
                           int32_t pred_stride,
                           int rows) {
  for (int r = 0; r < rows; ++r)
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + r * dst_stride),
                     _mm_loadl_epi64(reinterpret_cast<const __m128i*>(
                         pred + r * pred_stride)));
}

}  // namespace

// Two blocks side by side a register: rows of the left block in the low
// half, of the right block in the high half.
void ReconLevelsFour4x4Sse2(uint8_t* dst,
                            int32_t dst_stride,
                            const uint8_t* pred,
                            int32_t pred_stride,
                            const int32_t* levels,
                            const int32_t* scale,
                            int32_t shift,
                            const int32_t* dc) {
  // The scale has sixteen entries, one per position, shared by the four blocks. For each pair of
  // blocks the levels are scaled in 32 bits, packed to 16, transformed, rounded and added to the
  // prediction.
  __m128i sc[4];
  for (int r = 0; r < 4; ++r)
    sc[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scale + 4 * r));
  // The shift instruction takes its count from the low 64 bits of a register, so the count is
  // moved there once for all rows.
  const __m128i sh = _mm_cvtsi32_si128(shift);
  const __m128i round = _mm_set1_epi16(32), zero = _mm_setzero_si128();
  for (int pair = 0; pair < 2; ++pair) {
    const int k = 2 * pair;
    uint8_t* d = dst + 4 * pair * dst_stride;
    const uint8_t* p = pred + 4 * pair * pred_stride;
    // A block without coefficients is its prediction, which the transform
    // of zeros gives too: only a pair of empty blocks is worth a branch.
    if (!AnyLevel(levels, k, dc) && !AnyLevel(levels, k + 1, dc)) {
      CopyRows8(d, dst_stride, p, pred_stride, 4);
      continue;
    }
    __m128i v[4];
    // Packing narrows to 16 bits with signed saturation: a scaled value above 32767 becomes 32767
    // and does not wrap. Block k fills the low half and block k + 1 the high half, the arrangement
    // Transpose4Pair expects.
    for (int r = 0; r < 4; ++r)
      v[r] = _mm_packs_epi32(ScaledRowSse2(levels, sc, sh, k, r, dc),
                             ScaledRowSse2(levels, sc, sh, k + 1, r, dc));
    Transpose4Pair(v[0], v[1], v[2], v[3]);
    Idct4(v[0], v[1], v[2], v[3]);
    Transpose4Pair(v[0], v[1], v[2], v[3]);
    Idct4(v[0], v[1], v[2], v[3]);
    for (int r = 0; r < 4; ++r) {
      // Two blocks lie side by side, so one register is a full line of eight samples: round,
      // divide by 64, add the prediction and clip.
      const __m128i res = _mm_srai_epi16(_mm_add_epi16(v[r], round), 6);
      const __m128i pr = _mm_unpacklo_epi8(
          _mm_loadl_epi64(
              reinterpret_cast<const __m128i*>(p + r * pred_stride)),
          zero);
      const __m128i out = _mm_add_epi16(pr, res);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d + r * dst_stride),
                       _mm_packus_epi16(out, out));
    }
  }
}

namespace {

__attribute__((target("avx2"))) inline void Idct4x256(__m256i& d0,
                                                      __m256i& d1,
                                                      __m256i& d2,
                                                      __m256i& d3) {
  const __m256i e0 = _mm256_add_epi16(d0, d2), e1 = _mm256_sub_epi16(d0, d2);
  const __m256i e2 = _mm256_sub_epi16(_mm256_srai_epi16(d1, 1), d3);
  const __m256i e3 = _mm256_add_epi16(d1, _mm256_srai_epi16(d3, 1));
  d0 = _mm256_add_epi16(e0, e3);
  d1 = _mm256_add_epi16(e1, e2);
  d2 = _mm256_sub_epi16(e1, e2);
  d3 = _mm256_sub_epi16(e0, e3);
}

}  // namespace

// All four blocks a register: a row of the top pair in the low lane, the
// same row of the bottom pair in the high lane.
__attribute__((target("avx2"))) void ReconLevelsFour4x4Avx2(
    uint8_t* dst,
    int32_t dst_stride,
    const uint8_t* pred,
    int32_t pred_stride,
    const int32_t* levels,
    const int32_t* scale,
    int32_t shift,
    const int32_t* dc) {
  const __m256i* lv = reinterpret_cast<const __m256i*>(levels);
  __m256i l[8];  // block k's rows 0-1, then rows 2-3
  for (int i = 0; i < 8; ++i)
    l[i] = _mm256_loadu_si256(lv + i);
  // With `dc`, coefficient 0 of each block is not read from the levels.
  const __m256i first_rows =
      _mm256_or_si256(_mm256_or_si256(l[0], l[2]), _mm256_or_si256(l[4], l[6]));
  const __m256i other_rows =
      _mm256_or_si256(_mm256_or_si256(l[1], l[3]), _mm256_or_si256(l[5], l[7]));
  // Clears lane 0, the DC position, when the DCs come from elsewhere; the levels stored there must
  // not make the block look coded.
  const __m256i read = dc ? _mm256_setr_epi32(0, -1, -1, -1, -1, -1, -1, -1)
                          : _mm256_set1_epi32(-1);
  // The test instruction returns 1 if the AND of its operands is zero. With all ones as the second
  // operand that means "no level at all", hence the negation.
  const bool ac_any = !_mm256_testz_si256(
      _mm256_or_si256(_mm256_and_si256(first_rows, read), other_rows),
      _mm256_set1_epi32(-1));
  const bool dc_any = dc && (dc[0] | dc[1] | dc[2] | dc[3]) != 0;
  // Only an entirely empty 8x8 area takes the shortcut. The SSE2 form decides for each pair of
  // blocks, but the output is the same: a residual of zero gives (0 + 32) >> 6 = 0 and leaves the
  // prediction as it is.
  if (!ac_any && !dc_any) {
    CopyRows8(dst, dst_stride, pred, pred_stride, 8);
    return;
  }
  const __m256i sc01 =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(scale));
  const __m256i sc23 =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(scale + 8));
  const __m128i sh = _mm_cvtsi32_si128(shift);
  __m256i s[8];
  for (int k = 0; k < 4; ++k) {
    s[2 * k] = _mm256_sll_epi32(_mm256_mullo_epi32(l[2 * k], sc01), sh);
    s[2 * k + 1] = _mm256_sll_epi32(_mm256_mullo_epi32(l[2 * k + 1], sc23), sh);
    if (dc)
      s[2 * k] = _mm256_blend_epi32(s[2 * k], _mm256_set1_epi32(dc[k]), 1);
  }
  // packs of blocks a and b, rows 0-1: [a r0, b r0 | a r1, b r1].
  const __m256i t01 = _mm256_packs_epi32(s[0], s[2]);
  const __m256i b01 = _mm256_packs_epi32(s[4], s[6]);
  const __m256i t23 = _mm256_packs_epi32(s[1], s[3]);
  const __m256i b23 = _mm256_packs_epi32(s[5], s[7]);
  __m256i v0 = _mm256_permute2x128_si256(t01, b01, 0x20);
  __m256i v1 = _mm256_permute2x128_si256(t01, b01, 0x31);
  __m256i v2 = _mm256_permute2x128_si256(t23, b23, 0x20);
  __m256i v3 = _mm256_permute2x128_si256(t23, b23, 0x31);
  Transpose4Pair256(v0, v1, v2, v3);
  Idct4x256(v0, v1, v2, v3);
  Transpose4Pair256(v0, v1, v2, v3);
  Idct4x256(v0, v1, v2, v3);
  const __m256i round = _mm256_set1_epi16(32);
  const __m256i v[4] = {v0, v1, v2, v3};
  for (int r = 0; r < 4; ++r) {
    const __m256i res = _mm256_srai_epi16(_mm256_add_epi16(v[r], round), 6);
    const __m128i top = _mm_loadl_epi64(
        reinterpret_cast<const __m128i*>(pred + r * pred_stride));
    const __m128i bot = _mm_loadl_epi64(
        reinterpret_cast<const __m128i*>(pred + (r + 4) * pred_stride));
    // Line r goes to the low lane and line r + 4 to the high lane, matching the residual register,
    // which holds the upper pair of blocks below the lower pair.
    const __m256i pr = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(top, bot));
    const __m256i out = _mm256_add_epi16(pr, res);
    // The pack also stays within its lanes, so the eight finished samples of each line lie at the
    // bottom of a lane and are stored from there.
    const __m256i packed = _mm256_packus_epi16(out, out);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + r * dst_stride),
                     _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (r + 4) * dst_stride),
                     _mm256_extracti128_si256(packed, 1));
  }
  _mm256_zeroupper();
}

// Quantises in place, two lines a step. The offset and multiplier rows have 8 entries and apply to
// both halves of the block, since the position classes repeat every two lines.
void Quant4x4Sse2(int16_t* coef, const int16_t* ff, const int16_t* mf) {
  const __m128i f = Row8(ff), m = Row8(mf);
  for (int i = 0; i < 16; i += 8) {
    __m128i* p = reinterpret_cast<__m128i*>(coef + i);
    _mm_storeu_si128(p, QuantVec(_mm_loadu_si128(p), f, m));
  }
}

// Eight coefficients' levels in 32 bits: the products of the magnitudes
// (unsigned, so -32768 is 32768) and the multipliers from their low and
// high halves, rounded, shifted and signed again.
TAVO_INLINE void QuantLevels8(const __m128i c,
                              const __m128i m,
                              const __m128i f,
                              const __m128i bits,
                              int32_t* out) {
  // The sign is split off first and put back after rounding, so positive and negative coefficients
  // round alike. With c = -100, m = 26214, f = 32768 and bits = 16 the result is (2621400 + 32768)
  // >> 16 = 40, then -40.
  const __m128i sign = _mm_srai_epi16(c, 15);
  const __m128i a = _mm_sub_epi16(_mm_xor_si128(c, sign), sign);
  // SSE2 has no widening 16-bit multiply, so the low and high product halves are computed apart
  // and interleaved into full 32-bit products. Both halves treat their inputs as unsigned.
  const __m128i lo = _mm_mullo_epi16(a, m), hi = _mm_mulhi_epu16(a, m);
  // Doubling a 16-bit sign word makes a 32-bit mask that is again 0 or -1, which the negation
  // after the shift needs.
  const __m128i s0 = _mm_unpacklo_epi16(sign, sign);
  const __m128i s1 = _mm_unpackhi_epi16(sign, sign);
  __m128i p0 =
      _mm_srl_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), f), bits);
  __m128i p1 =
      _mm_srl_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), f), bits);
  p0 = _mm_sub_epi32(_mm_xor_si128(p0, s0), s0);
  p1 = _mm_sub_epi32(_mm_xor_si128(p1, s1), s1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), p0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), p1);
}

void QuantLevels4x4Sse2(int32_t* levels,
                        const int16_t* coef,
                        const int16_t* mf,
                        int32_t f,
                        int32_t bits) {
  // The levels go to a separate array and the coefficients stay unchanged. mf has sixteen entries
  // here, one per position, unlike the 8-entry rows of Quant4x4Sse2.
  const __m128i fv = _mm_set1_epi32(f), bv = _mm_cvtsi32_si128(bits);
  for (int i = 0; i < 16; i += 8)
    QuantLevels8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + i)),
                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(mf + i)), fv,
                 bv, levels + i);
}

uint32_t QuantLevelsFour4x4Sse2(int32_t* levels,
                                const int16_t* coef,
                                const int16_t* mf,
                                int32_t f,
                                int32_t bits) {
  const __m128i fv = _mm_set1_epi32(f), bv = _mm_cvtsi32_si128(bits);
  const __m128i m0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mf));
  const __m128i m1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mf + 8));
  // One bit per block, bit k for block k. A result of 5 says that blocks 0 and 2 have levels and
  // that 1 and 3 can be treated as empty.
  uint32_t coded = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i c0 =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + 16 * k));
    const __m128i c1 =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + 16 * k + 8));
    QuantLevels8(c0, m0, fv, bv, levels + 16 * k);
    QuantLevels8(c1, m1, fv, bv, levels + 16 * k + 8);
    // Whether the block has a level: the OR of what was just stored.
    __m128i any = _mm_setzero_si128();
    for (int i = 0; i < 16; i += 4)
      any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                  levels + 16 * k + i)));
    // Bit k is set if at least one of the sixteen levels differs from zero, whatever its sign.
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(any, _mm_setzero_si128())) != 0xffff)
      coded |= 1u << k;
  }
  return coded;
}

namespace {

// One block's levels: the sixteen 32-bit results, in raster order, as two
// registers.
__attribute__((target("avx2"))) TAVO_INLINE void QuantLevels16Avx2(
    const __m256i c,
    const __m256i m,
    const __m256i fv,
    const __m128i bv,
    __m256i* out0,
    __m256i* out1) {
  // The same arithmetic as QuantLevels8 on a whole block: magnitude, 32-bit product, rounding,
  // shift and sign.
  const __m256i sign = _mm256_srai_epi16(c, 15);
  const __m256i a = _mm256_sub_epi16(_mm256_xor_si256(c, sign), sign);
  const __m256i lo = _mm256_mullo_epi16(a, m), hi = _mm256_mulhi_epu16(a, m);
  // Unpacking works within 128-bit lanes, so p0 holds positions 0-3 and 8-11 and p1 holds 4-7 and
  // 12-15. The permutations at the end bring them back to raster order; without them the middle
  // groups would be exchanged.
  __m256i p0 =
      _mm256_srl_epi32(_mm256_add_epi32(_mm256_unpacklo_epi16(lo, hi), fv), bv);
  __m256i p1 =
      _mm256_srl_epi32(_mm256_add_epi32(_mm256_unpackhi_epi16(lo, hi), fv), bv);
  const __m256i s0 = _mm256_unpacklo_epi16(sign, sign);
  const __m256i s1 = _mm256_unpackhi_epi16(sign, sign);
  p0 = _mm256_sub_epi32(_mm256_xor_si256(p0, s0), s0);
  p1 = _mm256_sub_epi32(_mm256_xor_si256(p1, s1), s1);
  *out0 = _mm256_permute2x128_si256(p0, p1, 0x20);
  *out1 = _mm256_permute2x128_si256(p0, p1, 0x31);
}

}  // namespace

__attribute__((target("avx2"))) uint32_t QuantLevelsFour4x4Avx2(
    int32_t* levels,
    const int16_t* coef,
    const int16_t* mf,
    int32_t f,
    int32_t bits) {
  // The sixteen multipliers are loaded once and serve the four blocks. Each block fills two result
  // registers, which are stored and then also used for the coded mask, without reading the levels
  // back.
  const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mf));
  const __m256i fv = _mm256_set1_epi32(f);
  const __m128i bv = _mm_cvtsi32_si128(bits);
  uint32_t coded = 0;
  for (int k = 0; k < 4; ++k) {
    __m256i l0, l1;
    QuantLevels16Avx2(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coef + 16 * k)), m,
        fv, bv, &l0, &l1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(levels + 16 * k), l0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(levels + 16 * k + 8), l1);
    const __m256i any = _mm256_or_si256(l0, l1);
    // The test returns 1 only for a register that is zero in all bits, so the bit is set when a
    // level is present.
    if (!_mm256_testz_si256(any, any))
      coded |= 1u << k;
  }
  _mm256_zeroupper();
  return coded;
}

__attribute__((target("avx2"))) void QuantLevels4x4Avx2(int32_t* levels,
                                                        const int16_t* coef,
                                                        const int16_t* mf,
                                                        int32_t f,
                                                        int32_t bits) {
  // One block with the steps written out; the result equals that of QuantLevels4x4Sse2 for the
  // same f and bits.
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coef));
  const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mf));
  const __m256i fv = _mm256_set1_epi32(f);
  const __m128i bv = _mm_cvtsi32_si128(bits);
  const __m256i sign = _mm256_srai_epi16(c, 15);
  const __m256i a = _mm256_sub_epi16(_mm256_xor_si256(c, sign), sign);
  const __m256i lo = _mm256_mullo_epi16(a, m), hi = _mm256_mulhi_epu16(a, m);
  // Within each 128-bit half: coefficients 0-3 / 8-11, then 4-7 / 12-15.
  __m256i p0 =
      _mm256_srl_epi32(_mm256_add_epi32(_mm256_unpacklo_epi16(lo, hi), fv), bv);
  __m256i p1 =
      _mm256_srl_epi32(_mm256_add_epi32(_mm256_unpackhi_epi16(lo, hi), fv), bv);
  const __m256i s0 = _mm256_unpacklo_epi16(sign, sign);
  const __m256i s1 = _mm256_unpackhi_epi16(sign, sign);
  p0 = _mm256_sub_epi32(_mm256_xor_si256(p0, s0), s0);
  p1 = _mm256_sub_epi32(_mm256_xor_si256(p1, s1), s1);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(levels),
                      _mm256_permute2x128_si256(p0, p1, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(levels + 8),
                      _mm256_permute2x128_si256(p0, p1, 0x31));
}

void QuantFour4x4Sse2(int16_t* coef, const int16_t* ff, const int16_t* mf) {
  // The blocks lie one after the other and share the QP, so the 64 coefficients are one run of
  // eight-entry steps; block borders need no attention.
  const __m128i f = Row8(ff), m = Row8(mf);
  for (int i = 0; i < 64; i += 8) {
    __m128i* p = reinterpret_cast<__m128i*>(coef + i);
    _mm_storeu_si128(p, QuantVec(_mm_loadu_si128(p), f, m));
  }
}

void QuantFour4x4MaxSse2(int16_t* coef,
                         const int16_t* ff,
                         const int16_t* mf,
                         int16_t* max) {
  const __m128i f = Row8(ff), m = Row8(mf);
  // Quantises as QuantFour4x4Sse2 does and also returns each block's largest magnitude, which
  // tells a caller whether a block is empty without a second pass.
  for (int k = 0; k < 4; ++k) {
    __m128i* p = reinterpret_cast<__m128i*>(coef + 16 * k);
    const __m128i c0 = _mm_loadu_si128(p), c1 = _mm_loadu_si128(p + 1);
    const __m128i l0 = QuantVec(c0, f, m), l1 = QuantVec(c1, f, m);
    _mm_storeu_si128(p, l0);
    _mm_storeu_si128(p + 1, l1);
    // The magnitudes are at most 32767 for multipliers below 2^15.
    const __m128i s0 = _mm_srai_epi16(l0, 15), s1 = _mm_srai_epi16(l1, 15);
    __m128i a = _mm_max_epi16(_mm_sub_epi16(_mm_xor_si128(l0, s0), s0),
                              _mm_sub_epi16(_mm_xor_si128(l1, s1), s1));
    // Folds the register onto itself by 8, 4 and 2 bytes. After the three steps lane 0 holds the
    // maximum of all eight lanes, which already were the larger of the block's two halves.
    a = _mm_max_epi16(a, _mm_srli_si128(a, 8));
    a = _mm_max_epi16(a, _mm_srli_si128(a, 4));
    a = _mm_max_epi16(a, _mm_srli_si128(a, 2));
    max[k] = static_cast<int16_t>(_mm_cvtsi128_si32(a));
  }
}

void Dequant4x4Sse2(int16_t* coef, const uint16_t* dq) {
  // Eight factors serve both halves of the block. The multiplication keeps the low 16 bits, so a
  // large product wraps as in the portable kernel, and the low half is the same for signed and
  // unsigned factors.
  const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dq));
  for (int i = 0; i < 16; i += 8) {
    __m128i* p = reinterpret_cast<__m128i*>(coef + i);
    _mm_storeu_si128(p, _mm_mullo_epi16(_mm_loadu_si128(p), d));
  }
}

void DequantFour4x4Sse2(int16_t* coef, const uint16_t* dq) {
  // Four consecutive blocks with one factor row; it gives what four calls of Dequant4x4Sse2 would.
  const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dq));
  for (int i = 0; i < 64; i += 8) {
    __m128i* p = reinterpret_cast<__m128i*>(coef + i);
    _mm_storeu_si128(p, _mm_mullo_epi16(_mm_loadu_si128(p), d));
  }
}

void DctFour8x8Sse2(int16_t* coef, const uint8_t* src, const uint8_t* pred) {
  // Quarter k lies 8 samples to the right for odd k and 8 lines down for k of 2 and 3. The lines
  // are 16 bytes long in the source and 32 in the prediction, so the two offsets differ.
  for (int k = 0; k < 4; ++k) {
    Dct8x8Block(coef + 64 * k, src + (k & 1) * 8 + (k >> 1) * 8 * 16,
                pred + (k & 1) * 8 + (k >> 1) * 8 * 32);
  }
}

void IdctAdd8x8Sse2(uint8_t* rec, int16_t* coef) {
  IdctAdd8x8Block(rec, coef);
}

void IdctAddFour8x8Sse2(uint8_t* rec, int16_t* coef) {
  // The quarters do not overlap and are reconstructed one by one, each over its own prediction at
  // stride 32.
  for (int k = 0; k < 4; ++k)
    IdctAdd8x8Block(rec + (k & 1) * 8 + (k >> 1) * 8 * 32, coef + 64 * k);
}

// The body is the SSE2 one, inlined here and encoded with AVX instructions. These keep their
// source operands, which saves register copies; the arithmetic and the 128-bit width do not
// change.
__attribute__((target("avx"))) void IdctAdd8x8Avx(uint8_t* rec, int16_t* coef) {
  IdctAdd8x8Block(rec, coef);
}

__attribute__((target("avx"))) void IdctAddFour8x8Avx(uint8_t* rec,
                                                      int16_t* coef) {
  for (int k = 0; k < 4; ++k)
    IdctAdd8x8Block(rec + (k & 1) * 8 + (k >> 1) * 8 * 32, coef + 64 * k);
}

namespace {

// Two horizontally adjacent 8x8 blocks: the left one in the low half of
// every register, the right one in the high half.
__attribute__((target("avx2"))) void Dct16x8Avx2(int16_t* coef,
                                                 const uint8_t* src,
                                                 const uint8_t* pred) {
  // Register r[y] holds line y of two blocks, eight 16-bit lanes each. Since the unpacks,
  // additions and shifts never cross the middle of a register, the macros carry out two
  // independent 8x8 transforms.
  __m256i r[8];
  for (int y = 0; y < 8; ++y) {
    const __m128i s =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * y));
    const __m128i p =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred + 32 * y));
    r[y] = _mm256_sub_epi16(_mm256_cvtepu8_epi16(s), _mm256_cvtepu8_epi16(p));
  }
  // Rows first, then columns, as the portable kernel.
  TAVO_TRANSPOSE8(__m256i, r, _mm256_unpacklo_epi16, _mm256_unpackhi_epi16,
                  _mm256_unpacklo_epi32, _mm256_unpackhi_epi32,
                  _mm256_unpacklo_epi64, _mm256_unpackhi_epi64);
  TAVO_FDCT8(__m256i, r, _mm256_add_epi16, _mm256_sub_epi16, _mm256_srai_epi16);
  TAVO_TRANSPOSE8(__m256i, r, _mm256_unpacklo_epi16, _mm256_unpackhi_epi16,
                  _mm256_unpacklo_epi32, _mm256_unpackhi_epi32,
                  _mm256_unpacklo_epi64, _mm256_unpackhi_epi64);
  TAVO_FDCT8(__m256i, r, _mm256_add_epi16, _mm256_sub_epi16, _mm256_srai_epi16);
  TAVO_TRANSPOSE8(__m256i, r, _mm256_unpacklo_epi16, _mm256_unpackhi_epi16,
                  _mm256_unpacklo_epi32, _mm256_unpackhi_epi32,
                  _mm256_unpacklo_epi64, _mm256_unpackhi_epi64);
  // The low half of each register is a column of the left block's coefficients and the high half
  // the same column of the right block, which is stored 64 entries further on.
  for (int u = 0; u < 8; ++u) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(coef + 8 * u),
                     _mm256_castsi256_si128(r[u]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(coef + 64 + 8 * u),
                     _mm256_extracti128_si256(r[u], 1));
  }
}

}  // namespace

__attribute__((target("avx2"))) void DctFour8x8Avx2(int16_t* coef,
                                                    const uint8_t* src,
                                                    const uint8_t* pred) {
  // The upper two quarters fill coefficients 0 to 127. The lower two start eight lines further
  // down in both buffers and fill 128 to 255.
  Dct16x8Avx2(coef, src, pred);
  Dct16x8Avx2(coef + 128, src + 8 * 16, pred + 8 * 32);
  _mm256_zeroupper();
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace {

// Rows of 16 samples: one psadbw per row, two partial sums per register.
template <int kRows>
int32_t Sad16Rows(const uint8_t* a,
                  int32_t a_stride,
                  const uint8_t* b,
                  int32_t b_stride) {
  // The SAD instruction adds the absolute differences of eight bytes into each 64-bit half, at
  // most 8 x 255 = 2040 a row. Two sums therefore build up side by side.
  __m128i acc = _mm_setzero_si128();
  for (int y = 0; y < kRows; ++y) {
    const __m128i ra =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + y * a_stride));
    const __m128i rb =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + y * b_stride));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(ra, rb));
  }
  // The upper sum is taken out as a single 16-bit word, which is enough: sixteen rows give at most
  // 16 x 2040 = 32640.
  return _mm_cvtsi128_si32(acc) + _mm_extract_epi16(acc, 4);
}

// Rows of 8 samples, two rows per register.
template <int kRows>
int32_t Sad8Rows(const uint8_t* a,
                 int32_t a_stride,
                 const uint8_t* b,
                 int32_t b_stride) {
  // Two rows are joined in one register, so kRows has to be even. The low sum collects the even
  // rows and the high sum the odd ones, and both are added at the end.
  __m128i acc = _mm_setzero_si128();
  for (int y = 0; y < kRows; y += 2) {
    const __m128i ra = _mm_unpacklo_epi64(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + y * a_stride)),
        _mm_loadl_epi64(
            reinterpret_cast<const __m128i*>(a + (y + 1) * a_stride)));
    const __m128i rb = _mm_unpacklo_epi64(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + y * b_stride)),
        _mm_loadl_epi64(
            reinterpret_cast<const __m128i*>(b + (y + 1) * b_stride)));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(ra, rb));
  }
  return _mm_cvtsi128_si32(acc) + _mm_extract_epi16(acc, 4);
}

// Rows of 4 samples, four rows per register.
template <int kRows>
int32_t Sad4Rows(const uint8_t* a,
                 int32_t a_stride,
                 const uint8_t* b,
                 int32_t b_stride) {
  __m128i acc = _mm_setzero_si128();
  for (int y = 0; y < kRows; y += 4) {
    int32_t wa[4], wb[4];
    // Four rows of four samples fill a register, so kRows has to be a multiple of 4. Copying four
    // bytes at a time avoids reading past the block's right edge, which matters at the border of a
    // picture.
    for (int i = 0; i < 4; ++i) {
      std::memcpy(&wa[i], a + (y + i) * a_stride, 4);
      std::memcpy(&wb[i], b + (y + i) * b_stride, 4);
    }
    const __m128i ra = _mm_setr_epi32(wa[0], wa[1], wa[2], wa[3]);
    const __m128i rb = _mm_setr_epi32(wb[0], wb[1], wb[2], wb[3]);
    acc = _mm_add_epi64(acc, _mm_sad_epu8(ra, rb));
  }
  return _mm_cvtsi128_si32(acc) + _mm_extract_epi16(acc, 4);
}

}  // namespace

int32_t Sad8x4Sse2(const uint8_t* a,
                   int32_t a_stride,
                   const uint8_t* b,
                   int32_t b_stride) {
  // The template argument is the height; the width is in the name of the template. The entry
  // points below differ only in these two choices.
  return Sad8Rows<4>(a, a_stride, b, b_stride);
}
int32_t Sad4x8Sse2(const uint8_t* a,
                   int32_t a_stride,
                   const uint8_t* b,
                   int32_t b_stride) {
  return Sad4Rows<8>(a, a_stride, b, b_stride);
}
int32_t Sad4x4Sse2(const uint8_t* a,
                   int32_t a_stride,
                   const uint8_t* b,
                   int32_t b_stride) {
  return Sad4Rows<4>(a, a_stride, b, b_stride);
}

int32_t Sad16x16Sse2(const uint8_t* a,
                     int32_t a_stride,
                     const uint8_t* b,
                     int32_t b_stride) {
  return Sad16Rows<16>(a, a_stride, b, b_stride);
}
int32_t Sad16x8Sse2(const uint8_t* a,
                    int32_t a_stride,
                    const uint8_t* b,
                    int32_t b_stride) {
  return Sad16Rows<8>(a, a_stride, b, b_stride);
}
namespace {

// 16-wide SADs two rows a step.
template <int32_t H>
__attribute__((target("avx2"))) int32_t Sad16RowsAvx2(const uint8_t* a,
                                                      int32_t as,
                                                      const uint8_t* b,
                                                      int32_t bs) {
  // Each step takes two rows, so H has to be even. The two-part load names its upper half first,
  // which is why row j + 1 precedes row j in the argument list.
  __m256i acc = _mm256_setzero_si256();
  for (int32_t j = 0; j < H; j += 2) {
    const __m256i x =
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(a + (j + 1) * as),
                            reinterpret_cast<const __m128i*>(a + j * as));
    const __m256i y =
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(b + (j + 1) * bs),
                            reinterpret_cast<const __m128i*>(b + j * bs));
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(x, y));
  }
  // Four partial sums are folded into two and then into one. The upper halves are cleared before
  // the SSE instructions of the return statement run.
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc),
                                  _mm256_extracti128_si256(acc, 1));
  _mm256_zeroupper();
  return _mm_cvtsi128_si32(_mm_add_epi64(s, _mm_unpackhi_epi64(s, s)));
}

}  // namespace

int32_t Sad16x16Avx2(const uint8_t* a,
                     int32_t a_stride,
                     const uint8_t* b,
                     int32_t b_stride) {
  return Sad16RowsAvx2<16>(a, a_stride, b, b_stride);
}
int32_t Sad16x8Avx2(const uint8_t* a,
                    int32_t a_stride,
                    const uint8_t* b,
                    int32_t b_stride) {
  return Sad16RowsAvx2<8>(a, a_stride, b, b_stride);
}
int32_t Sad8x16Sse2(const uint8_t* a,
                    int32_t a_stride,
                    const uint8_t* b,
                    int32_t b_stride) {
  return Sad8Rows<16>(a, a_stride, b, b_stride);
}
int32_t Sad8x8Sse2(const uint8_t* a,
                   int32_t a_stride,
                   const uint8_t* b,
                   int32_t b_stride) {
  return Sad8Rows<8>(a, a_stride, b, b_stride);
}

namespace {

// 16 / W rows of a W-wide block in one register, lowest row first.
template <int W>
__m128i CrossRows(const uint8_t* p, int32_t stride) {
  // The choice is made at compile time. The narrower widths fill the register with several rows,
  // so that one SAD instruction does the work of two or four; no width reads beyond its block.
  if constexpr (W == 16) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  } else if constexpr (W == 8) {
    return _mm_unpacklo_epi64(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + stride)));
  } else {
    int32_t w[4];
    for (int i = 0; i < 4; ++i)
      std::memcpy(&w[i], p + i * stride, 4);
    return _mm_setr_epi32(w[0], w[1], w[2], w[3]);
  }
}

int32_t CrossSadTotal(__m128i acc) {
  return _mm_cvtsi128_si32(acc) + _mm_extract_epi16(acc, 4);
}

// The four positions one sample above, below, left and right of `ref`,
// each source register loaded once for all four.
template <int W, int H>
void SadCross4Sse2(const uint8_t* src,
                   int32_t ss,
                   const uint8_t* ref,
                   int32_t rs,
                   int32_t* out) {
  // The number of rows one register covers: 1, 2 or 4 for widths of 16, 8 and 4. It must agree
  // with what CrossRows loads, or rows would be skipped or counted twice.
  constexpr int kStep = 16 / W;
  __m128i up = _mm_setzero_si128(), down = up, left = up, right = up;
  for (int y = 0; y < H; y += kStep) {
    const __m128i s = CrossRows<W>(src + y * ss, ss);
    const uint8_t* r = ref + y * rs;
    // The reads go one row above and below the reference block and one sample to its left and
    // right, so that border has to be readable. The results are stored in the order above, below,
    // left, right.
    up = _mm_add_epi64(up, _mm_sad_epu8(s, CrossRows<W>(r - rs, rs)));
    down = _mm_add_epi64(down, _mm_sad_epu8(s, CrossRows<W>(r + rs, rs)));
    left = _mm_add_epi64(left, _mm_sad_epu8(s, CrossRows<W>(r - 1, rs)));
    right = _mm_add_epi64(right, _mm_sad_epu8(s, CrossRows<W>(r + 1, rs)));
  }
  out[0] = CrossSadTotal(up);
  out[1] = CrossSadTotal(down);
  out[2] = CrossSadTotal(left);
  out[3] = CrossSadTotal(right);
}

}  // namespace

// The table is indexed by the block size constant, so its order is part of the contract: 16x16,
// 16x8, 8x16, 8x8, 4x4, 8x4, 4x8. An entry in the wrong place would compile and return the cost of
// another shape.
const PSadCross4Func kSadCross4Sse2[BLOCK_SIZE_ALL] = {
    SadCross4Sse2<16, 16>, SadCross4Sse2<16, 8>, SadCross4Sse2<8, 16>,
    SadCross4Sse2<8, 8>,   SadCross4Sse2<4, 4>,  SadCross4Sse2<8, 4>,
    SadCross4Sse2<4, 8>};

namespace {

// SATD sums of the 4x4 blocks side by side in four rows (W 4 or 8 samples
// wide), as 32-bit lane partial sums of the absolute coefficients. The
// transform runs down the columns, then one step along the rows; the last
// step along the rows is not taken: |x + y| + |x - y| = 2 max(|x|, |y|),
// and each lane of a pair holds that maximum once. Lanes stay within
// +-2040, so 16-bit lanes hold them.
template <int W>
inline __m128i SatdRowDiff(const uint8_t* a, const uint8_t* b) {
  // For a width of 4 the upper lanes are zero in both inputs. Their difference is zero as well, so
  // they add nothing to the sums.
  __m128i ra, rb;
  if constexpr (W == 8) {
    ra = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
    rb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b));
  } else {
    int32_t wa, wb;
    std::memcpy(&wa, a, 4);
    std::memcpy(&wb, b, 4);
    ra = _mm_cvtsi32_si128(wa);
    rb = _mm_cvtsi32_si128(wb);
  }
  const __m128i zero = _mm_setzero_si128();
  return _mm_sub_epi16(_mm_unpacklo_epi8(ra, zero),
                       _mm_unpacklo_epi8(rb, zero));
}

// One row of column transforms: (c0 + c1, c0 - c1, c2 + c3, c2 - c3) in
// each four lanes, then the larger magnitude of each pair two apart.
inline __m128i SatdRowMax(__m128i r) {
  // For (a, b, c, d) the swapped copy is (b, a, d, c) and the product with alt (a, -b, c, -d);
  // their sum is (a + b, a - b, c + d, c - d). One multiplication by signs replaces separate
  // additions and subtractions.
  const __m128i alt = _mm_setr_epi16(1, -1, 1, -1, 1, -1, 1, -1);
  const __m128i sw = _mm_shufflehi_epi16(
      _mm_shufflelo_epi16(r, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
  const __m128i t = _mm_add_epi16(sw, _mm_mullo_epi16(r, alt));
  const __m128i m = _mm_max_epi16(t, _mm_sub_epi16(_mm_setzero_si128(), t));
  // Brings each magnitude together with the one two lanes away. Each maximum then appears twice,
  // which supplies the factor 2 of the identity. For (3, 1, 0, 0) the magnitudes are 4, 2, 0, 0
  // and the lanes become 4, 2, 4, 2 with sum 12, just as 4 + 4 + 2 + 2 from the full transform.
  const __m128i ms = _mm_shufflehi_epi16(
      _mm_shufflelo_epi16(m, _MM_SHUFFLE(1, 0, 3, 2)), _MM_SHUFFLE(1, 0, 3, 2));
  return _mm_max_epi16(m, ms);
}

template <int W>
inline __m128i SatdRowSums(const uint8_t* a,
                           int32_t as,
                           const uint8_t* b,
                           int32_t bs) {
  const __m128i d0 = SatdRowDiff<W>(a, b);
  const __m128i d1 = SatdRowDiff<W>(a + as, b + bs);
  const __m128i d2 = SatdRowDiff<W>(a + 2 * as, b + 2 * bs);
  const __m128i d3 = SatdRowDiff<W>(a + 3 * as, b + 3 * bs);
  // The column step: sums and differences of neighbouring rows are combined into the four vertical
  // coefficients. The order in which they are passed on does not matter, as only their absolute
  // values are added.
  const __m128i s01 = _mm_add_epi16(d0, d1);
  const __m128i d01 = _mm_sub_epi16(d0, d1);
  const __m128i s23 = _mm_add_epi16(d2, d3);
  const __m128i d23 = _mm_sub_epi16(d2, d3);
  const __m128i sum =
      _mm_add_epi16(_mm_add_epi16(SatdRowMax(_mm_add_epi16(s01, s23)),
                                  SatdRowMax(_mm_sub_epi16(s01, s23))),
                    _mm_add_epi16(SatdRowMax(_mm_sub_epi16(d01, d23)),
                                  SatdRowMax(_mm_add_epi16(d01, d23))));
  // Multiplying by 1 and adding in pairs widens the lanes to 32 bits, so that the sums of many
  // blocks can be collected without overflow.
  return _mm_madd_epi16(sum, _mm_set1_epi16(1));
}

// Every coefficient of a 4x4 transform has the parity of the sum of the
// differences, so each block's sum is even and (sum + 1) >> 1 per block
// adds up to half the whole sum.
template <int W, int H>
int32_t SatdBlocks(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
  // With widths of 8 and 16 a step covers two neighbouring 4x4 blocks, with a width of 4 just one.
  // H has to be a multiple of 4.
  constexpr int kStep = W >= 8 ? 8 : 4;
  __m128i acc = _mm_setzero_si128();
  for (int y = 0; y < H; y += 4)
    for (int x = 0; x < W; x += kStep)
      acc = _mm_add_epi32(
          acc, SatdRowSums<kStep>(a + y * as + x, as, b + y * bs + x, bs));
  // Folds the four lanes into one and halves once at the end. The total is even, so this loses
  // nothing compared with halving block by block.
  acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 8));
  acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 4));
  return _mm_cvtsi128_si32(acc) >> 1;
}

}  // namespace

int32_t Satd4x4Sse2(const uint8_t* a,
                    int32_t as,
                    const uint8_t* b,
                    int32_t bs) {
  // Rows 0 and 1 share a register, rows 2 and 3 the other.
  const auto rows = [](const uint8_t* p, int32_t stride, int32_t r) {
    int32_t w0, w1;
    std::memcpy(&w0, p + r * stride, 4);
    std::memcpy(&w1, p + (r + 1) * stride, 4);
    return _mm_unpacklo_epi8(
        _mm_unpacklo_epi32(_mm_cvtsi32_si128(w0), _mm_cvtsi32_si128(w1)),
        _mm_setzero_si128());
  };
  // Handles one block with two rows per register, which halves the number of transform steps
  // compared with SatdBlocks<4, 4> while giving the same number.
  const __m128i d01 = _mm_sub_epi16(rows(a, as, 0), rows(b, bs, 0));
  const __m128i d23 = _mm_sub_epi16(rows(a, as, 2), rows(b, bs, 2));
  const __m128i s = _mm_add_epi16(d01, d23);  // r0 + r2 | r1 + r3
  const __m128i d = _mm_sub_epi16(d01, d23);  // r0 - r2 | r1 - r3
  // x is r0 + r2 beside r0 - r2, and y is r1 + r3 beside r1 - r3. Then x + y and x - y contain the
  // four vertical coefficients, two in each register: for example r0 + r1 + r2 + r3 in the low
  // half of x + y.
  const __m128i x = _mm_unpacklo_epi64(s, d);
  const __m128i y = _mm_unpackhi_epi64(s, d);
  __m128i sum = _mm_madd_epi16(_mm_add_epi16(SatdRowMax(_mm_add_epi16(x, y)),
                                             SatdRowMax(_mm_sub_epi16(x, y))),
                               _mm_set1_epi16(1));
  sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 8));
  sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 4));
  return _mm_cvtsi128_si32(sum) >> 1;
}
// The source rows are widened once; each prediction is one load.
void Satd4x4NineSse2(const uint8_t* src,
                     int32_t src_stride,
                     const uint8_t pred[9][16],
                     int32_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const auto rows = [&](int32_t r) {
    int32_t w0, w1;
    std::memcpy(&w0, src + r * src_stride, 4);
    std::memcpy(&w1, src + (r + 1) * src_stride, 4);
    return _mm_unpacklo_epi8(
        _mm_unpacklo_epi32(_mm_cvtsi32_si128(w0), _mm_cvtsi32_si128(w1)), zero);
  };
  // The source is read and widened here once; the loop below only loads the 16 bytes of each
  // prediction.
  const __m128i s01 = rows(0), s23 = rows(2);
  for (int32_t m = 0; m < 9; ++m) {
    const __m128i p =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred[m]));
    // The prediction's four rows lie together without gaps, the layout I4x4PredAllSsse3 writes.
    // The low eight bytes are rows 0 and 1, the high eight rows 2 and 3.
    const __m128i d01 = _mm_sub_epi16(s01, _mm_unpacklo_epi8(p, zero));
    const __m128i d23 = _mm_sub_epi16(s23, _mm_unpackhi_epi8(p, zero));
    const __m128i s = _mm_add_epi16(d01, d23);
    const __m128i d = _mm_sub_epi16(d01, d23);
    const __m128i x = _mm_unpacklo_epi64(s, d);
    const __m128i y = _mm_unpackhi_epi64(s, d);
    __m128i sum = _mm_madd_epi16(_mm_add_epi16(SatdRowMax(_mm_add_epi16(x, y)),
                                               SatdRowMax(_mm_sub_epi16(x, y))),
                                 _mm_set1_epi16(1));
    sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 8));
    sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 4));
    // Each entry is what Satd4x4Sse2 would return for the same source and prediction m, including
    // the final halving.
    out[m] = _mm_cvtsi128_si32(sum) >> 1;
  }
}
int32_t Satd8x8Sse2(const uint8_t* a,
                    int32_t as,
                    const uint8_t* b,
                    int32_t bs) {
  return SatdBlocks<8, 8>(a, as, b, bs);
}
namespace {

// Two 32-bit lanes of `a`, then two of `b`, as _mm_shuffle_ps picks them.
template <int kImm>
inline __m128i PickLanes(__m128i a, __m128i b) {
  // The casts change only the type. The shuffle moves bit patterns and does no floating-point
  // arithmetic, so an arbitrary integer passes through unchanged.
  return _mm_castps_si128(
      _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), kImm));
}

}  // namespace

void ScanZigzag4x4LevelsSse2(int32_t* out, const int32_t* in) {
  const auto* v = reinterpret_cast<const __m128i*>(in);
  // The four lines are loaded before the first store, so in and out may be the same array.
  const __m128i r0 = _mm_loadu_si128(v), r1 = _mm_loadu_si128(v + 1);
  const __m128i r2 = _mm_loadu_si128(v + 2), r3 = _mm_loadu_si128(v + 3);
  // 0 1 4 8: row 0's first two, then the first of rows 1 and 2.
  const __m128i o0 =
      PickLanes<_MM_SHUFFLE(1, 0, 1, 0)>(r0, _mm_unpacklo_epi32(r1, r2));
  // 5 2 3 6: taken as 5 6 2 3, then reordered; 9 12 13 10 likewise.
  const __m128i o1 = _mm_shuffle_epi32(
      PickLanes<_MM_SHUFFLE(3, 2, 2, 1)>(r1, r0), _MM_SHUFFLE(1, 3, 2, 0));
  // From r2 come lanes 1 and 2, which are 9 and 10, and from r3 lanes 0 and 1, which are 12 and
  // 13. The reordering picks lanes 0, 2, 3, 1 and gives 9 12 13 10. The step before it works the
  // same way on 5 6 2 3.
  const __m128i o2 = _mm_shuffle_epi32(
      PickLanes<_MM_SHUFFLE(1, 0, 2, 1)>(r2, r3), _MM_SHUFFLE(1, 3, 2, 0));
  // 7 11 14 15: the last of rows 1 and 2, then row 3's last two.
  const __m128i o3 =
      PickLanes<_MM_SHUFFLE(3, 2, 3, 2)>(_mm_unpackhi_epi32(r1, r2), r3);
  auto* o = reinterpret_cast<__m128i*>(out);
  _mm_storeu_si128(o, o0);
  _mm_storeu_si128(o + 1, o1);
  _mm_storeu_si128(o + 2, o2);
  _mm_storeu_si128(o + 3, o3);
}

void SatdQuarters16x16Sse2(const uint8_t* a,
                           int32_t as,
                           const uint8_t* b,
                           int32_t bs,
                           int32_t* out) {
  // The quarters are written in raster order and each is halved on its own. Since the sum of every
  // 4x4 block is even, the four values add up to exactly the 16x16 SATD.
  for (int32_t qd = 0; qd < 4; ++qd) {
    const int32_t x = (qd & 1) * 8, y = (qd >> 1) * 8;
    out[qd] = SatdBlocks<8, 8>(a + y * as + x, as, b + y * bs + x, bs);
  }
}
int32_t Satd16x8Sse2(const uint8_t* a,
                     int32_t as,
                     const uint8_t* b,
                     int32_t bs) {
  return SatdBlocks<16, 8>(a, as, b, bs);
}
int32_t Satd8x16Sse2(const uint8_t* a,
                     int32_t as,
                     const uint8_t* b,
                     int32_t bs) {
  return SatdBlocks<8, 16>(a, as, b, bs);
}
int32_t Satd16x16Sse2(const uint8_t* a,
                      int32_t as,
                      const uint8_t* b,
                      int32_t bs) {
  return SatdBlocks<16, 16>(a, as, b, bs);
}

namespace {

// The SSE2 sums above on sixteen lanes: four 4x4 blocks a step, either
// side by side in a 16-wide row or as two 8-wide rows four apart.
__attribute__((target("avx2"))) inline __m256i SatdRowMax256(__m256i r) {
  // The steps of SatdRowMax on both lanes. Here the sign instruction negates every second value in
  // place of a multiplication, and the absolute value has an instruction of its own; the results
  // are the same.
  const __m256i alt =
      _mm256_setr_epi16(1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1);
  const __m256i sw =
      _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(r, _MM_SHUFFLE(2, 3, 0, 1)),
                             _MM_SHUFFLE(2, 3, 0, 1));
  const __m256i m =
      _mm256_abs_epi16(_mm256_add_epi16(sw, _mm256_sign_epi16(r, alt)));
  const __m256i ms =
      _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(m, _MM_SHUFFLE(1, 0, 3, 2)),
                             _MM_SHUFFLE(1, 0, 3, 2));
  return _mm256_max_epi16(m, ms);
}

// Four rows of differences in, the blocks' partial sums in 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i SatdRows256(__m256i d0,
                                                           __m256i d1,
                                                           __m256i d2,
                                                           __m256i d3) {
  // The vertical butterflies, then four horizontal steps. One lane reaches at most 4 x 2040 =
  // 8160, so the additions fit 16 bits before the final widening.
  const __m256i s01 = _mm256_add_epi16(d0, d1);
  const __m256i d01 = _mm256_sub_epi16(d0, d1);
  const __m256i s23 = _mm256_add_epi16(d2, d3);
  const __m256i d23 = _mm256_sub_epi16(d2, d3);
  const __m256i sum = _mm256_add_epi16(
      _mm256_add_epi16(SatdRowMax256(_mm256_add_epi16(s01, s23)),
                       SatdRowMax256(_mm256_sub_epi16(s01, s23))),
      _mm256_add_epi16(SatdRowMax256(_mm256_sub_epi16(d01, d23)),
                       SatdRowMax256(_mm256_add_epi16(d01, d23))));
  return _mm256_madd_epi16(sum, _mm256_set1_epi16(1));
}

__attribute__((target("avx2"))) inline __m256i SatdDiff16(const uint8_t* a,
                                                          const uint8_t* b) {
  return _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(
                              reinterpret_cast<const __m128i*>(a))),
                          _mm256_cvtepu8_epi16(_mm_loadu_si128(
                              reinterpret_cast<const __m128i*>(b))));
}

// Row r of an 8-wide area in the low lane, row r + 4 in the high one.
__attribute__((target("avx2"))) inline __m256i Rows8Apart4(const uint8_t* p,
                                                           int32_t stride) {
  // Four rows of each half are processed together, so pairing row r with row r + 4 lets four steps
  // cover all eight rows of the area.
  return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 4 * stride))));
}

__attribute__((target("avx2"))) inline __m256i SatdDiff8Pair(const uint8_t* a,
                                                             int32_t as,
                                                             const uint8_t* b,
                                                             int32_t bs) {
  return _mm256_sub_epi16(Rows8Apart4(a, as), Rows8Apart4(b, bs));
}

__attribute__((target("avx2"))) inline int32_t HalfSum256(__m256i acc) {
  // Adds the eight lanes by folding three times and halves the total once, as the SSE2 form does.
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc),
                            _mm256_extracti128_si256(acc, 1));
  s = _mm_add_epi32(s, _mm_srli_si128(s, 8));
  s = _mm_add_epi32(s, _mm_srli_si128(s, 4));
  return _mm_cvtsi128_si32(s) >> 1;
}

}  // namespace

__attribute__((target("avx2"))) int32_t Satd16x16Avx2(const uint8_t* a,
                                                      int32_t as,
                                                      const uint8_t* b,
                                                      int32_t bs) {
  __m256i acc = _mm256_setzero_si256();
  // A step takes four lines over the full width, which are four 4x4 blocks side by side. Four
  // steps cover the macroblock.
  for (int y = 0; y < 16; y += 4) {
    const uint8_t* pa = a + y * as;
    const uint8_t* pb = b + y * bs;
    acc = _mm256_add_epi32(
        acc, SatdRows256(SatdDiff16(pa, pb), SatdDiff16(pa + as, pb + bs),
                         SatdDiff16(pa + 2 * as, pb + 2 * bs),
                         SatdDiff16(pa + 3 * as, pb + 3 * bs)));
  }
  // The result is moved to an ordinary integer before the vector registers are cleared.
  const int32_t r = HalfSum256(acc);
  _mm256_zeroupper();
  return r;
}

// Rows 0-7, then 8-15: the low lane of a step holds the left quarter's
// columns, the high lane the right one's.
__attribute__((target("avx2"))) void SatdQuarters16x16Avx2(const uint8_t* a,
                                                           int32_t as,
                                                           const uint8_t* b,
                                                           int32_t bs,
                                                           int32_t* out) {
  // One accumulator per strip of four lines. The strips are kept apart at first, because strips 0
  // and 1 belong to the upper quarters and 2 and 3 to the lower.
  __m256i acc[4];
  for (int i = 0; i < 4; ++i) {
    const uint8_t* pa = a + 4 * i * as;
    const uint8_t* pb = b + 4 * i * bs;
    acc[i] = SatdRows256(SatdDiff16(pa, pb), SatdDiff16(pa + as, pb + bs),
                         SatdDiff16(pa + 2 * as, pb + 2 * bs),
                         SatdDiff16(pa + 3 * as, pb + 3 * bs));
  }
  const __m256i upper = _mm256_add_epi32(acc[0], acc[1]);
  const __m256i lower = _mm256_add_epi32(acc[2], acc[3]);
  // Each lane's first two entries: the upper quarter, then the lower one.
  __m256i h = _mm256_hadd_epi32(upper, lower);
  // The first horizontal addition leaves two partial sums of the upper quarter and two of the
  // lower one in each lane; the second completes them to (upper, lower). Then each is halved,
  // which is exact as the sums are even.
  h = _mm256_srli_epi32(_mm256_hadd_epi32(h, h), 1);
  // The left lane is now upper left, lower left, and the right lane upper right, lower right.
  // Interleaving their first two entries gives the raster order the output promises.
  const __m128i left = _mm256_castsi256_si128(h);
  const __m128i right = _mm256_extracti128_si256(h, 1);
  // Raster order: upper left, upper right, lower left, lower right.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_unpacklo_epi32(left, right));
  _mm256_zeroupper();
}

__attribute__((target("avx2"))) int32_t Satd8x8Avx2(const uint8_t* a,
                                                    int32_t as,
                                                    const uint8_t* b,
                                                    int32_t bs) {
  const __m256i acc = SatdRows256(
      SatdDiff8Pair(a, as, b, bs), SatdDiff8Pair(a + as, as, b + bs, bs),
      SatdDiff8Pair(a + 2 * as, as, b + 2 * bs, bs),
      SatdDiff8Pair(a + 3 * as, as, b + 3 * bs, bs));
  const int32_t r = HalfSum256(acc);
  _mm256_zeroupper();
  return r;
}

namespace {

// The horizontal 4-point Hadamard of each group of four lanes, lane 0 of a
// group taking the group's sum. Only the lane of the sum matters to the
// callers; the other three are the remaining coefficients in any order.
inline __m128i HadamardLanes4(__m128i v) {
  // The set intrinsic lists the highest lane first, so this mask selects lanes 1, 3, 5 and 7, and
  // the next one lanes 2, 3, 6 and 7. Where the mask is -1, (v ^ mask) - mask negates; elsewhere
  // it changes nothing.
  const __m128i odd = _mm_set_epi16(-1, 0, -1, 0, -1, 0, -1, 0);
  const __m128i high = _mm_set_epi16(-1, -1, 0, 0, -1, -1, 0, 0);
  // (a, b, c, d) -> (a + b, a - b, c + d, c - d)
  __m128i sw = _mm_shufflehi_epi16(
      _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
  v = _mm_add_epi16(sw, _mm_sub_epi16(_mm_xor_si128(v, odd), odd));
  // (p0, p1, p2, p3) -> (p0 + p2, p1 + p3, p0 - p2, p1 - p3)
  sw = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(1, 0, 3, 2)),
                           _MM_SHUFFLE(1, 0, 3, 2));
  // Four equal lanes (1, 1, 1, 1) have become (2, 0, 2, 0) and end as (4, 0, 0, 0). The flat and
  // horizontal predictions rely on this: their coefficients sit in lane 0 of each group.
  return _mm_add_epi16(sw, _mm_sub_epi16(_mm_xor_si128(v, high), high));
}

inline __m128i Abs16(__m128i v) {
  // The larger of a value and its negative. The value -32768 would stay negative, but the
  // coefficients used here are far from it.
  return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

inline __m128i Load8Wide(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                           _mm_setzero_si128());
}

// The vertical 4-point Hadamard of four rows.
inline void HadamardRows4(const __m128i* x, __m128i* v) {
  // The order of the outputs is fixed: sign patterns ++++, ++--, +--+ and +-+-. The horizontal
  // prediction's coefficients ph0 to ph3 are built in the same order, and the two must change
  // together.
  const __m128i s01 = _mm_add_epi16(x[0], x[1]);
  const __m128i d01 = _mm_sub_epi16(x[0], x[1]);
  const __m128i s23 = _mm_add_epi16(x[2], x[3]);
  const __m128i d23 = _mm_sub_epi16(x[2], x[3]);
  v[0] = _mm_add_epi16(s01, s23);
  v[1] = _mm_sub_epi16(s01, s23);
  v[2] = _mm_sub_epi16(d01, d23);
  v[3] = _mm_add_epi16(d01, d23);
}

// The 16x16 DC prediction from the row above and the column to the left:
// the row summed in one SAD against zero.
inline int32_t Dc16x16(const uint8_t* dec, int32_t dec_stride) {
  // Reads the sixteen samples above the block and, below, the sixteen to its left. Both have to
  // exist; there is no fallback for a missing side.
  const __m128i t = _mm_sad_epu8(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(dec - dec_stride)),
      _mm_setzero_si128());
  // The 16 rounds the division by 32, the number of neighbours. With all neighbours at 100 the sum
  // is 3200 + 16, and the shift by 5 gives 100.
  int32_t dc = 16 + _mm_cvtsi128_si32(_mm_add_epi64(t, _mm_srli_si128(t, 8)));
  for (int32_t i = 0; i < 16; ++i)
    dc += dec[i * dec_stride - 1];
  return dc >> 5;
}

// The cheapest of vertical, horizontal and DC, the latter two charged
// their mode bits; ties go to the earlier.
inline int32_t PickThreeModes(int32_t v,
                              int32_t h,
                              int32_t dc,
                              int32_t lambda,
                              int32_t* best_mode) {
  // Vertical is the starting point and pays nothing. The comparisons are strict, so equal costs
  // keep the earlier mode: with v = 100, h = 90 and lambda = 5, horizontal costs 90 + 10 = 100 and
  // vertical stays. The returned cost includes the charge of the mode chosen.
  int32_t best = v, mode = 0;
  if (h + 2 * lambda < best) {
    best = h + 2 * lambda;
    mode = 1;
  }
  if (dc + 2 * lambda < best) {
    best = dc + 2 * lambda;
    mode = 2;
  }
  *best_mode = mode;
  return best;
}

}  // namespace

// The transform is linear, so each 4x4 block's coefficients against a
// prediction are the source's minus the prediction's; a vertical,
// horizontal or flat prediction has non-zero coefficients only in the
// first row, the first column or the first coefficient. The source is
// transformed once and each mode costs only its own coefficients.
// Coefficients stay within 16 bits (at most 16 x 255 either way, and
// their difference), and so do four of them summed per lane.
int32_t Intra16x16ThreeModeSatdSse2(uint8_t* dec,
                                    int32_t dec_stride,
                                    uint8_t* enc,
                                    int32_t enc_stride,
                                    uint8_t* /*dst*/,
                                    int32_t* best_mode,
                                    int32_t lambda) {
  const uint8_t* top = dec - dec_stride;
  // The prediction samples themselves are never written out; the three modes exist here only as
  // coefficients, which is why the destination argument is unused.
  const int32_t dc = Dc16x16(dec, dec_stride);
  // Vertical: every row of a block is the top row, so only the first
  // vertical coefficient (four times the row) is non-zero.
  const __m128i pv[2] = {_mm_slli_epi16(HadamardLanes4(Load8Wide(top)), 2),
                         _mm_slli_epi16(HadamardLanes4(Load8Wide(top + 8)), 2)};
  // A flat block has dc in each sample, so its vertical sum is 4 dc in every lane. The horizontal
  // step leaves 16 dc in lane 0 of each group, at most 4080, and zeros beside it.
  const __m128i pdc =
      HadamardLanes4(_mm_set1_epi16(static_cast<int16_t>(4 * dc)));
  const __m128i ones = _mm_set1_epi16(1);
  __m128i acc_v = _mm_setzero_si128(), acc_h = _mm_setzero_si128(),
          acc_dc = _mm_setzero_si128();
  // Each pass handles a strip of four lines, made of two halves of eight samples.
  for (int32_t r = 0; r < 4; ++r) {
    // Horizontal: each row is one left sample across the strip, so only
    // the first horizontal coefficient of each vertical one is non-zero:
    // four times the vertical transform of the four left samples.
    const uint8_t* l = dec + 4 * r * dec_stride - 1;
    const int32_t l0 = l[0], l1 = l[dec_stride], l2 = l[2 * dec_stride],
                  l3 = l[3 * dec_stride];
    // The vertical Hadamard of the left samples in plain integers. If all four are equal, only s01
    // + s23 remains and the prediction has a single non-zero coefficient per block.
    const int32_t s01 = l0 + l1, d01 = l0 - l1, s23 = l2 + l3, d23 = l2 - l3;
    // Places the coefficient in lanes 0 and 4, the first lane of each of the two 4x4 blocks in the
    // register. The factor 4 is the horizontal sum of four equal samples.
    const auto first_lanes = [](int32_t v) {
      const int16_t w = static_cast<int16_t>(4 * v);
      return _mm_set_epi16(0, 0, 0, w, 0, 0, 0, w);
    };
    const __m128i ph0 = first_lanes(s01 + s23), ph1 = first_lanes(s01 - s23),
                  ph2 = first_lanes(d01 - d23), ph3 = first_lanes(d01 + d23);
    for (int32_t h = 0; h < 2; ++h) {
      const uint8_t* src = enc + 4 * r * enc_stride + 8 * h;
      const __m128i x[4] = {Load8Wide(src), Load8Wide(src + enc_stride),
                            Load8Wide(src + 2 * enc_stride),
                            Load8Wide(src + 3 * enc_stride)};
      __m128i c[4];
      // This is the only transform of the source for these 8x4 samples; the three modes below are
      // derived from its result.
      HadamardRows4(x, c);
      const __m128i c0 = HadamardLanes4(c[0]), c1 = HadamardLanes4(c[1]),
                    c2 = HadamardLanes4(c[2]), c3 = HadamardLanes4(c[3]);
      // Vertical and DC predictions have no coefficients in the last three rows, so these
      // magnitudes are the same for both and are added up once.
      const __m128i rest =
          _mm_add_epi16(_mm_add_epi16(Abs16(c1), Abs16(c2)), Abs16(c3));
      acc_v = _mm_add_epi32(
          acc_v,
          _mm_madd_epi16(_mm_add_epi16(rest, Abs16(_mm_sub_epi16(c0, pv[h]))),
                         ones));
      acc_dc = _mm_add_epi32(
          acc_dc,
          _mm_madd_epi16(_mm_add_epi16(rest, Abs16(_mm_sub_epi16(c0, pdc))),
                         ones));
      // A horizontal prediction has a coefficient in lane 0 of all four rows, so nothing can be
      // shared here and each row gets its own difference.
      const __m128i sh =
          _mm_add_epi16(_mm_add_epi16(Abs16(_mm_sub_epi16(c0, ph0)),
                                      Abs16(_mm_sub_epi16(c1, ph1))),
                        _mm_add_epi16(Abs16(_mm_sub_epi16(c2, ph2)),
                                      Abs16(_mm_sub_epi16(c3, ph3))));
      acc_h = _mm_add_epi32(acc_h, _mm_madd_epi16(sh, ones));
    }
  }
  const auto total = [](__m128i a) {
    a = _mm_add_epi32(a, _mm_srli_si128(a, 8));
    a = _mm_add_epi32(a, _mm_srli_si128(a, 4));
    // Each block's sum is even (every coefficient has the parity of the
    // block's sum of differences), so halving the total rounds as the
    // 4x4 SATD does.
    return _mm_cvtsi128_si32(a) >> 1;
  };
  // The order of the three totals fixes the mode numbers: 0 vertical, 1 horizontal, 2 DC.
  return PickThreeModes(total(acc_v), total(acc_h), total(acc_dc), lambda,
                        best_mode);
}

int32_t Intra16x16ThreeModeSadSse2(uint8_t* dec,
                                   int32_t dec_stride,
                                   uint8_t* enc,
                                   int32_t enc_stride,
                                   uint8_t* /*dst*/,
                                   int32_t* best_mode,
                                   int32_t lambda) {
  const uint8_t* top = dec - dec_stride;
  const int32_t dc = Dc16x16(dec, dec_stride);
  // The vertical prediction repeats the row above, so one register serves all sixteen lines, and
  // the same is true of the DC value.
  const __m128i pv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top));
  const __m128i pdc = _mm_set1_epi8(static_cast<char>(dc));
  __m128i acc_v = _mm_setzero_si128(), acc_h = _mm_setzero_si128(),
          acc_dc = _mm_setzero_si128();
  for (int32_t y = 0; y < 16; ++y) {
    const __m128i s =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(enc + y * enc_stride));
    // The sample is converted to char because the intrinsic takes one. The bits stay the same, and
    // the SAD instruction reads them as unsigned again.
    const __m128i ph =
        _mm_set1_epi8(static_cast<char>(dec[y * dec_stride - 1]));
    acc_v = _mm_add_epi64(acc_v, _mm_sad_epu8(s, pv));
    acc_h = _mm_add_epi64(acc_h, _mm_sad_epu8(s, ph));
    acc_dc = _mm_add_epi64(acc_dc, _mm_sad_epu8(s, pdc));
  }
  const auto total = [](__m128i a) {
    // The two partial sums are added as 64-bit values before the low part is taken. Unlike the
    // SATD, a SAD is not halved.
    return _mm_cvtsi128_si32(_mm_add_epi64(a, _mm_srli_si128(a, 8)));
  };
  return PickThreeModes(total(acc_v), total(acc_h), total(acc_dc), lambda,
                        best_mode);
}

namespace {

// HadamardLanes4 on both 128-bit lanes.
__attribute__((target("avx2"))) inline __m256i HadamardLanes4x256(__m256i v) {
  // The masks repeat the pattern of HadamardLanes4 in both halves, so sixteen lanes are four
  // independent groups of four.
  const __m256i odd =
      _mm256_set_epi16(-1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0);
  const __m256i high =
      _mm256_set_epi16(-1, -1, 0, 0, -1, -1, 0, 0, -1, -1, 0, 0, -1, -1, 0, 0);
  __m256i sw =
      _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)),
                             _MM_SHUFFLE(2, 3, 0, 1));
  v = _mm256_add_epi16(sw, _mm256_sub_epi16(_mm256_xor_si256(v, odd), odd));
  sw =
      _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(v, _MM_SHUFFLE(1, 0, 3, 2)),
                             _MM_SHUFFLE(1, 0, 3, 2));
  return _mm256_add_epi16(sw,
                          _mm256_sub_epi16(_mm256_xor_si256(v, high), high));
}

__attribute__((target("avx2"))) inline __m256i Load16Wide(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("avx2"))) inline int32_t HalfTotal256(__m256i a) {
  __m128i s =
      _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
  s = _mm_add_epi32(s, _mm_srli_si128(s, 8));
  s = _mm_add_epi32(s, _mm_srli_si128(s, 4));
  return _mm_cvtsi128_si32(s) >> 1;
}

}  // namespace

// The SSE2 routine above with the strip's two 8-wide halves in one
// register: the same coefficients, sums and tie order.
__attribute__((target("avx2"))) int32_t Intra16x16ThreeModeSatdAvx2(
    uint8_t* dec,
    int32_t dec_stride,
    uint8_t* enc,
    int32_t enc_stride,
    uint8_t* /*dst*/,
    int32_t* best_mode,
    int32_t lambda) {
  const uint8_t* top = dec - dec_stride;
  const int32_t dc = Dc16x16(dec, dec_stride);
  // One register covers the full width of the macroblock, that is four 4x4 blocks. As each line of
  // a vertical prediction is the top row, its vertical sum is four times that row, and the shift
  // by 2 supplies it.
  const __m256i pv = _mm256_slli_epi16(HadamardLanes4x256(Load16Wide(top)), 2);
  const __m256i pdc =
      HadamardLanes4x256(_mm256_set1_epi16(static_cast<int16_t>(4 * dc)));
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i acc_v = _mm256_setzero_si256(), acc_h = _mm256_setzero_si256(),
          acc_dc = _mm256_setzero_si256();
  for (int32_t r = 0; r < 4; ++r) {
    const uint8_t* l = dec + 4 * r * dec_stride - 1;
    const int32_t l0 = l[0], l1 = l[dec_stride], l2 = l[2 * dec_stride],
                  l3 = l[3 * dec_stride];
    const int32_t s01 = l0 + l1, d01 = l0 - l1, s23 = l2 + l3, d23 = l2 - l3;
    // The vertical Hadamard of the four left samples times 4, in the order of the source rows c0
    // to c3 further down.
    const int16_t w0 = static_cast<int16_t>(4 * (s01 + s23)),
                  w1 = static_cast<int16_t>(4 * (s01 - s23)),
                  w2 = static_cast<int16_t>(4 * (d01 - d23)),
                  w3 = static_cast<int16_t>(4 * (d01 + d23));
    // Lanes 0, 4, 8 and 12 receive the value, the first coefficient of each of the four blocks.
    // All four see the same left samples, as a horizontal prediction does not vary along the line.
    const __m256i ph0 =
        _mm256_set_epi16(0, 0, 0, w0, 0, 0, 0, w0, 0, 0, 0, w0, 0, 0, 0, w0);
    const __m256i ph1 =
        _mm256_set_epi16(0, 0, 0, w1, 0, 0, 0, w1, 0, 0, 0, w1, 0, 0, 0, w1);
    const __m256i ph2 =
        _mm256_set_epi16(0, 0, 0, w2, 0, 0, 0, w2, 0, 0, 0, w2, 0, 0, 0, w2);
    const __m256i ph3 =
        _mm256_set_epi16(0, 0, 0, w3, 0, 0, 0, w3, 0, 0, 0, w3, 0, 0, 0, w3);
    const uint8_t* src = enc + 4 * r * enc_stride;
    const __m256i x0 = Load16Wide(src), x1 = Load16Wide(src + enc_stride),
                  x2 = Load16Wide(src + 2 * enc_stride),
                  x3 = Load16Wide(src + 3 * enc_stride);
    const __m256i s01v = _mm256_add_epi16(x0, x1);
    const __m256i d01v = _mm256_sub_epi16(x0, x1);
    const __m256i s23v = _mm256_add_epi16(x2, x3);
    const __m256i d23v = _mm256_sub_epi16(x2, x3);
    // The source's coefficients in the order sum, ++--, +--+ and +-+-, which has to match w0 to
    // w3.
    const __m256i c0 = HadamardLanes4x256(_mm256_add_epi16(s01v, s23v));
    const __m256i c1 = HadamardLanes4x256(_mm256_sub_epi16(s01v, s23v));
    const __m256i c2 = HadamardLanes4x256(_mm256_sub_epi16(d01v, d23v));
    const __m256i c3 = HadamardLanes4x256(_mm256_add_epi16(d01v, d23v));
    const __m256i rest = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_abs_epi16(c1), _mm256_abs_epi16(c2)),
        _mm256_abs_epi16(c3));
    acc_v = _mm256_add_epi32(
        acc_v,
        _mm256_madd_epi16(
            _mm256_add_epi16(rest, _mm256_abs_epi16(_mm256_sub_epi16(c0, pv))),
            ones));
    acc_dc = _mm256_add_epi32(
        acc_dc,
        _mm256_madd_epi16(
            _mm256_add_epi16(rest, _mm256_abs_epi16(_mm256_sub_epi16(c0, pdc))),
            ones));
    const __m256i sh = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_abs_epi16(_mm256_sub_epi16(c0, ph0)),
                         _mm256_abs_epi16(_mm256_sub_epi16(c1, ph1))),
        _mm256_add_epi16(_mm256_abs_epi16(_mm256_sub_epi16(c2, ph2)),
                         _mm256_abs_epi16(_mm256_sub_epi16(c3, ph3))));
    acc_h = _mm256_add_epi32(acc_h, _mm256_madd_epi16(sh, ones));
  }
  // The totals are passed as vertical, horizontal, DC, so the mode numbers and the preference on
  // equal costs agree with the SSE2 routine.
  const int32_t best = PickThreeModes(HalfTotal256(acc_v), HalfTotal256(acc_h),
                                      HalfTotal256(acc_dc), lambda, best_mode);
  _mm256_zeroupper();
  return best;
}

namespace {

// a + f - 5 (b + e) + 20 (c + d) on eight 16-bit lanes.
__m128i Tap6Epi16(__m128i a,
                  __m128i b,
                  __m128i c,
                  __m128i d,
                  __m128i e,
                  __m128i f) {
  // Builds the weights from shifts: 5 x is x + 4x and 20 x is 16x + 4x. With 8-bit samples the
  // result lies between -10 x 255 = -2550 and 42 x 255 = 10710, so 16 bits are enough. A flat
  // input of 10 gives 320, a gain of 32.
  const __m128i be = _mm_add_epi16(b, e);
  const __m128i cd = _mm_add_epi16(c, d);
  return _mm_add_epi16(
      _mm_sub_epi16(_mm_add_epi16(a, f),
                    _mm_add_epi16(be, _mm_slli_epi16(be, 2))),
      _mm_add_epi16(_mm_slli_epi16(cd, 4), _mm_slli_epi16(cd, 2)));
}

__m128i LoadWiden8(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                           _mm_setzero_si128());
}

__m128i LoadWords8(const int16_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

void StorePacked8(uint8_t* p, __m128i v16) {
  // Clips to 0 to 255 and writes exactly eight bytes.
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v16, v16));
}

}  // namespace

void HalfSampleMidRowSse2(const uint8_t* e, int16_t* m, int32_t n) {
  // Produces the horizontal half-sample values still scaled by 32, neither rounded nor clipped,
  // because HalfSampleOutRow filters them a second time. For n samples the row is read from e[-2]
  // to e[n + 2].
  int32_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const uint8_t* p = e + x;
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(m + x),
        Tap6Epi16(LoadWiden8(p - 2), LoadWiden8(p - 1), LoadWiden8(p),
                  LoadWiden8(p + 1), LoadWiden8(p + 2), LoadWiden8(p + 3)));
  }
  // A remainder of fewer than eight samples goes to the portable routine, with the pointers moved
  // on, so nothing is written beyond m[n - 1].
  if (x < n)
    HalfSampleMidRow(e + x, m + x, n - x);
}

void HalfSampleOutRowSse2(const uint8_t* e,
                          int32_t ew,
                          const int16_t* m,
                          int32_t pw,
                          int32_t n,
                          uint8_t* hh,
                          uint8_t* hv,
                          uint8_t* hj) {
  // Makes three half-sample outputs per position: hh from the row values in m, hv from a vertical
  // filter on the samples, and hj from a vertical filter on m. Rows -2 to +3 of both e and m must
  // be present, so the intermediate rows further down have to be computed before this call.
  const __m128i r16 = _mm_set1_epi16(16);
  const __m128i r512 = _mm_set1_epi32(512);
  // The six weights 1, -5, 20, 20, -5, 1 are split into three pairs for the multiply-add: rows m0
  // and m1 use (1, -5), the two middle rows (20, 20), and m4 and m5 use (-5, 1).
  const __m128i k1m5 = _mm_setr_epi16(1, -5, 1, -5, 1, -5, 1, -5);
  const __m128i k20 = _mm_set1_epi16(20);
  const __m128i km51 = _mm_setr_epi16(-5, 1, -5, 1, -5, 1, -5, 1);
  int32_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const int16_t* q = m + x;
    const __m128i mc = LoadWords8(q);
    // The row values carry a gain of 32, so adding 16 and shifting by 5 rounds them to samples:
    // 320 becomes 10.
    StorePacked8(hh + x, _mm_srai_epi16(_mm_add_epi16(mc, r16), 5));
    const uint8_t* p = e + x;
    const __m128i v = Tap6Epi16(LoadWiden8(p - 2 * ew), LoadWiden8(p - ew),
                                LoadWiden8(p), LoadWiden8(p + ew),
                                LoadWiden8(p + 2 * ew), LoadWiden8(p + 3 * ew));
    StorePacked8(hv + x, _mm_srai_epi16(_mm_add_epi16(v, r16), 5));
    // The centre needs 32 bits: pairs of rows through madd.
    const __m128i m0 = LoadWords8(q - 2 * pw), m1 = LoadWords8(q - pw);
    const __m128i m3 = LoadWords8(q + pw), m4 = LoadWords8(q + 2 * pw);
    const __m128i m5 = LoadWords8(q + 3 * pw);
    // Interleaving two rows places the values of one column side by side, and the multiply-add
    // turns each pair into a 32-bit sum. A second filter with a gain of up to 42 on values up to
    // 10710 would overflow 16 bits.
    __m128i lo = _mm_add_epi32(
        _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(m0, m1), k1m5),
                      _mm_madd_epi16(_mm_unpacklo_epi16(mc, m3), k20)),
        _mm_madd_epi16(_mm_unpacklo_epi16(m4, m5), km51));
    __m128i hi = _mm_add_epi32(
        _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(m0, m1), k1m5),
                      _mm_madd_epi16(_mm_unpackhi_epi16(mc, m3), k20)),
        _mm_madd_epi16(_mm_unpackhi_epi16(m4, m5), km51));
    // Two filters give a gain of 32 x 32 = 1024, hence 512 and the shift by 10. A flat area of 10
    // has m = 320 and a sum of 10240, which returns to 10.
    lo = _mm_srai_epi32(_mm_add_epi32(lo, r512), 10);
    hi = _mm_srai_epi32(_mm_add_epi32(hi, r512), 10);
    // After the shift the values fit 16 bits again, so the signed pack does not alter them; the
    // clipping to samples happens in the store.
    StorePacked8(hj + x, _mm_packs_epi32(lo, hi));
  }
  if (x < n)
    HalfSampleOutRow(e + x, ew, m + x, pw, n - x, hh + x, hv + x, hj + x);
}

namespace {

// The 256-bit forms of the row helpers above, sixteen lanes.
__attribute__((target("avx2"))) __m256i Tap6Epi16x16(__m256i a,
                                                     __m256i b,
                                                     __m256i c,
                                                     __m256i d,
                                                     __m256i e,
                                                     __m256i f) {
  const __m256i be = _mm256_add_epi16(b, e);
  const __m256i cd = _mm256_add_epi16(c, d);
  return _mm256_add_epi16(
      _mm256_sub_epi16(_mm256_add_epi16(a, f),
                       _mm256_add_epi16(be, _mm256_slli_epi16(be, 2))),
      _mm256_add_epi16(_mm256_slli_epi16(cd, 4), _mm256_slli_epi16(cd, 2)));
}

__attribute__((target("avx2"))) __m256i LoadWiden16(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("avx2"))) __m256i LoadWords16(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) void StorePacked16(uint8_t* p, __m256i v16) {
  // Packs the two 128-bit halves as separate registers. A 256-bit pack would work within lanes and
  // leave the two groups of eight samples apart.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                   _mm_packus_epi16(_mm256_castsi256_si128(v16),
                                    _mm256_extracti128_si256(v16, 1)));
}

}  // namespace

__attribute__((target("avx2"))) void HalfSampleMidRowAvx2(const uint8_t* e,
                                                          int16_t* m,
                                                          int32_t n) {
  // Rows are handled in decreasing steps: with n = 27 this loop takes 16 samples, the SSE2 routine
  // the next 8 and the portable one the last 3. The values do not depend on which one computes
  // them.
  int32_t x = 0;
  for (; x + 16 <= n; x += 16) {
    const uint8_t* p = e + x;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(m + x),
                        Tap6Epi16x16(LoadWiden16(p - 2), LoadWiden16(p - 1),
                                     LoadWiden16(p), LoadWiden16(p + 1),
                                     LoadWiden16(p + 2), LoadWiden16(p + 3)));
  }
  // The SSE2 routine called next uses the older encoding, so the upper halves are cleared first.
  _mm256_zeroupper();
  if (x < n)
    HalfSampleMidRowSse2(e + x, m + x, n - x);
}

__attribute__((target("avx2"))) void HalfSampleOutRowAvx2(const uint8_t* e,
                                                          int32_t ew,
                                                          const int16_t* m,
                                                          int32_t pw,
                                                          int32_t n,
                                                          uint8_t* hh,
                                                          uint8_t* hv,
                                                          uint8_t* hj) {
  const __m256i r16 = _mm256_set1_epi16(16);
  const __m256i r512 = _mm256_set1_epi32(512);
  // Each 32-bit lane holds two 16-bit weights, the lower one first: 0xfffb0001 is (1, -5), since
  // 0xfffb is -5 in 16 bits. The constant km51 is the same pair reversed. They equal the weights
  // of the SSE2 routine.
  const __m256i k1m5 = _mm256_set1_epi32(static_cast<int32_t>(0xfffb0001u));
  const __m256i k20 = _mm256_set1_epi16(20);
  const __m256i km51 = _mm256_set1_epi32(0x0001fffb);
  int32_t x = 0;
  for (; x + 16 <= n; x += 16) {
    const int16_t* q = m + x;
    const __m256i mc = LoadWords16(q);
    StorePacked16(hh + x, _mm256_srai_epi16(_mm256_add_epi16(mc, r16), 5));
    const uint8_t* p = e + x;
    const __m256i v = Tap6Epi16x16(
        LoadWiden16(p - 2 * ew), LoadWiden16(p - ew), LoadWiden16(p),
        LoadWiden16(p + ew), LoadWiden16(p + 2 * ew), LoadWiden16(p + 3 * ew));
    StorePacked16(hv + x, _mm256_srai_epi16(_mm256_add_epi16(v, r16), 5));
    // As in the SSE2 row; unpacking within each 128-bit half and packing
    // back within it leaves the sixteen results in order.
    const __m256i m0 = LoadWords16(q - 2 * pw), m1 = LoadWords16(q - pw);
    const __m256i m3 = LoadWords16(q + pw), m4 = LoadWords16(q + 2 * pw);
    const __m256i m5 = LoadWords16(q + 3 * pw);
    __m256i lo = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(m0, m1), k1m5),
                         _mm256_madd_epi16(_mm256_unpacklo_epi16(mc, m3), k20)),
        _mm256_madd_epi16(_mm256_unpacklo_epi16(m4, m5), km51));
    __m256i hi = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(m0, m1), k1m5),
                         _mm256_madd_epi16(_mm256_unpackhi_epi16(mc, m3), k20)),
        _mm256_madd_epi16(_mm256_unpackhi_epi16(m4, m5), km51));
    lo = _mm256_srai_epi32(_mm256_add_epi32(lo, r512), 10);
    hi = _mm256_srai_epi32(_mm256_add_epi32(hi, r512), 10);
    StorePacked16(hj + x, _mm256_packs_epi32(lo, hi));
  }
  _mm256_zeroupper();
  // The remainder is passed on with all five pointers advanced by x; the strides stay as they are.
  if (x < n)
    HalfSampleOutRowSse2(e + x, ew, m + x, pw, n - x, hh + x, hv + x, hj + x);
}

// --- Motion compensation ---

void AvgBlockSse2(const uint8_t* p,
                  const uint8_t* q,
                  int32_t s,
                  int32_t w,
                  int32_t h,
                  uint8_t* dst,
                  int32_t ds) {
  // Averages two blocks with rounding up, (a + b + 1) >> 1, so 10 and 13 give 12. Both inputs
  // share the stride s and the output has its own. Widths of 16, 8 and 4 are done here with any
  // height, and the rest goes to the portable loop.
  if (w == 16) {
    for (int32_t j = 0; j < h; ++j)
      _mm_storeu_si128(
          reinterpret_cast<__m128i*>(dst + j * ds),
          _mm_avg_epu8(
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j * s)),
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + j * s))));
  } else if (w == 8) {
    for (int32_t j = 0; j < h; ++j)
      _mm_storel_epi64(
          reinterpret_cast<__m128i*>(dst + j * ds),
          _mm_avg_epu8(
              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + j * s)),
              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + j * s))));
  } else if (w == 4) {
    for (int32_t j = 0; j < h; ++j) {
      int32_t a, b;
      __builtin_memcpy(&a, p + j * s, 4);
      __builtin_memcpy(&b, q + j * s, 4);
      // Only the low four bytes carry samples; the average of the zeros above them is ignored by
      // the four-byte store.
      const int32_t v = _mm_cvtsi128_si32(
          _mm_avg_epu8(_mm_cvtsi32_si128(a), _mm_cvtsi32_si128(b)));
      __builtin_memcpy(dst + j * ds, &v, 4);
    }
  } else {
    AvgBlock(p, q, s, w, h, dst, ds);
  }
}

__attribute__((target("avx2"))) void AvgBlockAvx2(const uint8_t* p,
                                                  const uint8_t* q,
                                                  int32_t s,
                                                  int32_t w,
                                                  int32_t h,
                                                  uint8_t* dst,
                                                  int32_t ds) {
  // The loop below takes two rows of sixteen at a time. With an odd height its last step would
  // touch a row beyond the block, so such blocks go to the SSE2 routine, as do the narrower ones.
  if (w != 16 || (h & 1)) {
    AvgBlockSse2(p, q, s, w, h, dst, ds);
    return;
  }
  // Two rows a step.
  for (int32_t j = 0; j < h; j += 2) {
    const __m256i a =
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + (j + 1) * s),
                            reinterpret_cast<const __m128i*>(p + j * s));
    const __m256i b =
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(q + (j + 1) * s),
                            reinterpret_cast<const __m128i*>(q + j * s));
    _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(dst + (j + 1) * ds),
                         reinterpret_cast<__m128i*>(dst + j * ds),
                         _mm256_avg_epu8(a, b));
  }
}

int32_t SadAvgBlockSse2(const uint8_t* src,
                        int32_t ss,
                        const uint8_t* p,
                        const uint8_t* q,
                        int32_t s,
                        int32_t w,
                        int32_t h) {
  // Compares the source with the average of p and q without storing that average. It uses the
  // rounding of AvgBlockSse2, so the cost belongs to exactly the prediction that routine would
  // write.
  __m128i acc = _mm_setzero_si128();
  if (w == 16) {
    for (int32_t j = 0; j < h; ++j) {
      const __m128i a = _mm_avg_epu8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j * s)),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + j * s)));
      acc = _mm_add_epi64(
          acc, _mm_sad_epu8(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                   src + j * ss))));
    }
  } else if (w == 8 && !(h & 1)) {
    // Two rows of eight share a register, which is why this branch is limited to even heights; an
    // odd height falls through to the portable routine.
    const auto rows = [](const uint8_t* r, int32_t stride) {
      return _mm_unpacklo_epi64(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r)),
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r + stride)));
    };
    for (int32_t j = 0; j < h; j += 2) {
      const __m128i a = _mm_avg_epu8(rows(p + j * s, s), rows(q + j * s, s));
      acc = _mm_add_epi64(acc, _mm_sad_epu8(a, rows(src + j * ss, ss)));
    }
  } else if (w == 4) {
    // The bytes above the four samples are zero in both operands, so they add nothing and the
    // whole sum is in the low half.
    for (int32_t j = 0; j < h; ++j) {
      int32_t a, b, c;
      __builtin_memcpy(&a, p + j * s, 4);
      __builtin_memcpy(&b, q + j * s, 4);
      __builtin_memcpy(&c, src + j * ss, 4);
      acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_avg_epu8(_mm_cvtsi32_si128(a),
                                                         _mm_cvtsi32_si128(b)),
                                            _mm_cvtsi32_si128(c)));
    }
  } else {
    return SadAvgBlock(src, ss, p, q, s, w, h);
  }
  // The upper sum is read as a 16-bit word. At 2040 a row for each half it can hold 32 rows of
  // sixteen samples, more than the tallest macroblock partition.
  return _mm_cvtsi128_si32(acc) + _mm_extract_epi16(acc, 4);
}

__attribute__((target("avx2"))) int32_t SadAvgBlockAvx2(const uint8_t* src,
                                                        int32_t ss,
                                                        const uint8_t* p,
                                                        const uint8_t* q,
                                                        int32_t s,
                                                        int32_t w,
                                                        int32_t h) {
  // Everything the two-row loop cannot take is passed on: other widths and odd heights.
  if (w != 16 || (h & 1))
    return SadAvgBlockSse2(src, ss, p, q, s, w, h);
  // Two rows a step; the four 64-bit sums added at the end.
  __m256i acc = _mm256_setzero_si256();
  for (int32_t j = 0; j < h; j += 2) {
    const __m256i a = _mm256_avg_epu8(
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + (j + 1) * s),
                            reinterpret_cast<const __m128i*>(p + j * s)),
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(q + (j + 1) * s),
                            reinterpret_cast<const __m128i*>(q + j * s)));
    const __m256i b = _mm256_loadu2_m128i(
        reinterpret_cast<const __m128i*>(src + (j + 1) * ss),
        reinterpret_cast<const __m128i*>(src + j * ss));
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(a, b));
  }
  // Adds the sums of the two rows, left to left and right to right. The upper one is then read as
  // 16 bits: sixteen rows give at most 32640.
  const __m128i sum = _mm_add_epi64(_mm256_castsi256_si128(acc),
                                    _mm256_extracti128_si256(acc, 1));
  _mm256_zeroupper();
  return _mm_cvtsi128_si32(sum) + _mm_extract_epi16(sum, 4);
}

namespace {

// The rows of a w-wide block that fill one register: one row of 16, two
// rows of 8 (`s` apart) or one row of 4.
template <int32_t W>
inline __m128i BlockRows(const uint8_t* r, int32_t s) {
  // A row of 16 ignores s and a row of 4 leaves the upper twelve bytes zero. Callers must advance
  // by two rows for a width of 8 and by one otherwise.
  if constexpr (W == 16) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
  } else if constexpr (W == 8) {
    return _mm_unpacklo_epi64(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r)),
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r + s)));
  } else {
    int32_t v;
    __builtin_memcpy(&v, r, 4);
    return _mm_cvtsi32_si128(v);
  }
}

inline int32_t SadSum(__m128i acc) {
  return _mm_cvtsi128_si32(acc) + _mm_extract_epi16(acc, 4);
}

// The four positions' SADs with each source register loaded once; with
// kAvg each position is the rounded average of p[k] and q[k].
template <int32_t W, int32_t H, bool kAvg>
void SadFourSse2(const uint8_t* src,
                 int32_t ss,
                 const uint8_t* const* p,
                 const uint8_t* const* q,
                 int32_t s,
                 int32_t* out) {
  const uint8_t *p0 = p[0], *p1 = p[1], *p2 = p[2], *p3 = p[3];
  // Without kAvg the second set of pointers is only a placeholder and q is never read. The plain
  // entry points pass null for it, so the reads of q have to stay inside the compile-time
  // condition.
  const uint8_t *q0 = p0, *q1 = p1, *q2 = p2, *q3 = p3;
  if constexpr (kAvg) {
    q0 = q[0];
    q1 = q[1];
    q2 = q[2];
    q3 = q[3];
  }
  const auto at = [s](const uint8_t* a, const uint8_t* b) {
    const __m128i v = BlockRows<W>(a, s);
    if constexpr (kAvg)
      return _mm_avg_epu8(v, BlockRows<W>(b, s));
    else
      return v;
  };
  __m128i c0 = _mm_setzero_si128(), c1 = c0, c2 = c0, c3 = c0;
  // The step must equal the number of rows BlockRows puts into one register.
  constexpr int32_t kStep = W == 8 ? 2 : 1;
  for (int32_t j = 0; j < H; j += kStep) {
    // Loading the source row once for the four candidates is the gain over four separate calls.
    // The candidates share the stride s, so a single offset serves them all.
    const __m128i a = BlockRows<W>(src + j * ss, ss);
    const int32_t o = j * s;
    c0 = _mm_add_epi64(c0, _mm_sad_epu8(at(p0 + o, q0 + o), a));
    c1 = _mm_add_epi64(c1, _mm_sad_epu8(at(p1 + o, q1 + o), a));
    c2 = _mm_add_epi64(c2, _mm_sad_epu8(at(p2 + o, q2 + o), a));
    c3 = _mm_add_epi64(c3, _mm_sad_epu8(at(p3 + o, q3 + o), a));
  }
  out[0] = SadSum(c0);
  out[1] = SadSum(c1);
  out[2] = SadSum(c2);
  out[3] = SadSum(c3);
}

// The block sizes of a search; false for any other.
template <bool kAvg>
bool SadFourBySize(const uint8_t* src,
                   int32_t ss,
                   const uint8_t* const* p,
                   const uint8_t* const* q,
                   int32_t s,
                   int32_t w,
                   int32_t h,
                   int32_t* out) {
  // Turns the run-time size into template arguments, with width x 100 + height as the key: 8x16 is
  // 816 and 16x8 is 1608, so the two cannot be confused.
  switch (w * 100 + h) {
    case 1616:
      SadFourSse2<16, 16, kAvg>(src, ss, p, q, s, out);
      return true;
    case 1608:
      SadFourSse2<16, 8, kAvg>(src, ss, p, q, s, out);
      return true;
    case 816:
      SadFourSse2<8, 16, kAvg>(src, ss, p, q, s, out);
      return true;
    case 808:
      SadFourSse2<8, 8, kAvg>(src, ss, p, q, s, out);
      return true;
    case 804:
      SadFourSse2<8, 4, kAvg>(src, ss, p, q, s, out);
      return true;
    case 408:
      SadFourSse2<4, 8, kAvg>(src, ss, p, q, s, out);
      return true;
    case 404:
      SadFourSse2<4, 4, kAvg>(src, ss, p, q, s, out);
      return true;
    // For an unknown size nothing has been written to out, and the caller runs the portable
    // routine instead.
    default:
      return false;
  }
}

__attribute__((target("avx2"))) inline __m256i TwoRows16(const uint8_t* r,
                                                         int32_t s) {
  // The intrinsic takes the upper half first, so the second row is the first argument. The row at
  // r ends up in the low lane.
  return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(r + s),
                             reinterpret_cast<const __m128i*>(r));
}

__attribute__((target("avx2"))) inline int32_t SadSum256(__m256i acc) {
  // After the lanes are added there are two sums left, as in the 128-bit code, and SadSum can
  // finish the work.
  return SadSum(_mm_add_epi64(_mm256_castsi256_si128(acc),
                              _mm256_extracti128_si256(acc, 1)));
}

// 16-wide blocks two rows a step.
template <int32_t H, bool kAvg>
__attribute__((target("avx2"))) void SadFour16Avx2(const uint8_t* src,
                                                   int32_t ss,
                                                   const uint8_t* const* p,
                                                   const uint8_t* const* q,
                                                   int32_t s,
                                                   int32_t* out) {
  const uint8_t *p0 = p[0], *p1 = p[1], *p2 = p[2], *p3 = p[3];
  const uint8_t *q0 = p0, *q1 = p1, *q2 = p2, *q3 = p3;
  // As in SadFourSse2, q is read only when averaging; SadFourBlocksAvx2 passes null.
  if constexpr (kAvg) {
    q0 = q[0];
    q1 = q[1];
    q2 = q[2];
    q3 = q[3];
  }
  __m256i c0 = _mm256_setzero_si256(), c1 = c0, c2 = c0, c3 = c0;
  // H is 16 or 8 in the calls below, so steps of two rows end exactly at the block's last row.
  for (int32_t j = 0; j < H; j += 2) {
    const __m256i a = TwoRows16(src + j * ss, ss);
    const int32_t o = j * s;
    __m256i v0 = TwoRows16(p0 + o, s), v1 = TwoRows16(p1 + o, s);
    __m256i v2 = TwoRows16(p2 + o, s), v3 = TwoRows16(p3 + o, s);
    if constexpr (kAvg) {
      v0 = _mm256_avg_epu8(v0, TwoRows16(q0 + o, s));
      v1 = _mm256_avg_epu8(v1, TwoRows16(q1 + o, s));
      v2 = _mm256_avg_epu8(v2, TwoRows16(q2 + o, s));
      v3 = _mm256_avg_epu8(v3, TwoRows16(q3 + o, s));
    }
    c0 = _mm256_add_epi64(c0, _mm256_sad_epu8(v0, a));
    c1 = _mm256_add_epi64(c1, _mm256_sad_epu8(v1, a));
    c2 = _mm256_add_epi64(c2, _mm256_sad_epu8(v2, a));
    c3 = _mm256_add_epi64(c3, _mm256_sad_epu8(v3, a));
  }
  out[0] = SadSum256(c0);
  out[1] = SadSum256(c1);
  out[2] = SadSum256(c2);
  out[3] = SadSum256(c3);
  _mm256_zeroupper();
}

}  // namespace

void SadFourBlocksSse2(const uint8_t* src,
                       int32_t ss,
                       const uint8_t* const* refs,
                       int32_t s,
                       int32_t w,
                       int32_t h,
                       int32_t* out) {
  // The four costs come from the template for a known size; any other size is left to the portable
  // routine.
  if (!SadFourBySize<false>(src, ss, refs, nullptr, s, w, h, out))
    SadFourBlocks(src, ss, refs, s, w, h, out);
}

__attribute__((target("avx2"))) void SadFourBlocksAvx2(
    const uint8_t* src,
    int32_t ss,
    const uint8_t* const* refs,
    int32_t s,
    int32_t w,
    int32_t h,
    int32_t* out) {
  // Only the 16-wide sizes gain from wider registers. The rest goes to the SSE2 routine, which in
  // turn hands unknown sizes to the portable one, so the caller need not check.
  if (w == 16 && h == 16)
    SadFour16Avx2<16, false>(src, ss, refs, nullptr, s, out);
  else if (w == 16 && h == 8)
    SadFour16Avx2<8, false>(src, ss, refs, nullptr, s, out);
  else
    SadFourBlocksSse2(src, ss, refs, s, w, h, out);
}

void SadAvgFourBlocksSse2(const uint8_t* src,
                          int32_t ss,
                          const uint8_t* const* p,
                          const uint8_t* const* q,
                          int32_t s,
                          int32_t w,
                          int32_t h,
                          int32_t* out) {
  // With averaging, position k is judged by the rounded mean of p[k] and q[k]; the fallback covers
  // the same sizes as in the plain form.
  if (!SadFourBySize<true>(src, ss, p, q, s, w, h, out))
    SadAvgFourBlocks(src, ss, p, q, s, w, h, out);
}

__attribute__((target("avx2"))) void SadAvgFourBlocksAvx2(
    const uint8_t* src,
    int32_t ss,
    const uint8_t* const* p,
    const uint8_t* const* q,
    int32_t s,
    int32_t w,
    int32_t h,
    int32_t* out) {
  // The same division of work as in SadFourBlocksAvx2, with the averaging templates.
  if (w == 16 && h == 16)
    SadFour16Avx2<16, true>(src, ss, p, q, s, out);
  else if (w == 16 && h == 8)
    SadFour16Avx2<8, true>(src, ss, p, q, s, out);
  else
    SadAvgFourBlocksSse2(src, ss, p, q, s, w, h, out);
}

namespace {

// 16x16 by quarter: a row's SAD keeps its left and right halves in the
// two 64-bit lanes; rows 0-7 and 8-15 go to separate sums.
template <bool kAvg>
void SadFourQuartersT(const uint8_t* src,
                      int32_t ss,
                      const uint8_t* const* p,
                      const uint8_t* const* q,
                      int32_t s,
                      int32_t (*out)[4]) {
  const uint8_t *p0 = p[0], *p1 = p[1], *p2 = p[2], *p3 = p[3];
  const uint8_t *q0 = p0, *q1 = p1, *q2 = p2, *q3 = p3;
  if constexpr (kAvg) {
    q0 = q[0];
    q1 = q[1];
    q2 = q[2];
    q3 = q[3];
  }
  // A width of 16 loads a single row, so the stride argument has no effect and 0 is passed.
  const auto at = [](const uint8_t* a, const uint8_t* b) {
    const __m128i v = BlockRows<16>(a, 0);
    if constexpr (kAvg)
      return _mm_avg_epu8(v, BlockRows<16>(b, 0));
    else
      return v;
  };
  for (int32_t t = 0; t < 2; ++t) {
    __m128i c0 = _mm_setzero_si128(), c1 = c0, c2 = c0, c3 = c0;
    for (int32_t j = 8 * t; j < 8 * t + 8; ++j) {
      const __m128i a = BlockRows<16>(src + j * ss, ss);
      const int32_t o = j * s;
      c0 = _mm_add_epi64(c0, _mm_sad_epu8(at(p0 + o, q0 + o), a));
      c1 = _mm_add_epi64(c1, _mm_sad_epu8(at(p1 + o, q1 + o), a));
      c2 = _mm_add_epi64(c2, _mm_sad_epu8(at(p2 + o, q2 + o), a));
      c3 = _mm_add_epi64(c3, _mm_sad_epu8(at(p3 + o, q3 + o), a));
    }
    const __m128i c[4] = {c0, c1, c2, c3};
    for (int32_t k = 0; k < 4; ++k) {
      // The first index is the candidate, the second the quarter in raster order: 0 and 1 are
      // upper left and upper right, 2 and 3 the lower ones. The low half of a sum belongs to the
      // left quarter. Adding the four entries of a candidate gives its 16x16 SAD.
      out[k][2 * t] = _mm_cvtsi128_si32(c[k]);
      out[k][2 * t + 1] = _mm_cvtsi128_si32(_mm_unpackhi_epi64(c[k], c[k]));
    }
  }
}

}  // namespace

void SadFourQuartersSse2(const uint8_t* src,
                         int32_t ss,
                         const uint8_t* const* refs,
                         int32_t s,
                         int32_t (*out)[4]) {
  SadFourQuartersT<false>(src, ss, refs, nullptr, s, out);
}

namespace {

// Two rows a step: the sums' 64-bit lanes are the upper row's left and
// right halves, then the lower row's.
template <bool kAvg>
__attribute__((target("avx2"))) void SadFourQuartersAvx2T(
    const uint8_t* src,
    int32_t ss,
    const uint8_t* const* p,
    const uint8_t* const* q,
    int32_t s,
    int32_t (*out)[4]) {
  const uint8_t *p0 = p[0], *p1 = p[1], *p2 = p[2], *p3 = p[3];
  const uint8_t *q0 = p0, *q1 = p1, *q2 = p2, *q3 = p3;
  // q may be null without averaging, which the plain entry point makes use of.
  if constexpr (kAvg) {
    q0 = q[0];
    q1 = q[1];
    q2 = q[2];
    q3 = q[3];
  }
  for (int32_t t = 0; t < 2; ++t) {
    __m256i c0 = _mm256_setzero_si256(), c1 = c0, c2 = c0, c3 = c0;
    for (int32_t j = 8 * t; j < 8 * t + 8; j += 2) {
      const __m256i a = TwoRows16(src + j * ss, ss);
      const int32_t o = j * s;
      __m256i v0 = TwoRows16(p0 + o, s), v1 = TwoRows16(p1 + o, s);
      __m256i v2 = TwoRows16(p2 + o, s), v3 = TwoRows16(p3 + o, s);
      if constexpr (kAvg) {
        v0 = _mm256_avg_epu8(v0, TwoRows16(q0 + o, s));
        v1 = _mm256_avg_epu8(v1, TwoRows16(q1 + o, s));
        v2 = _mm256_avg_epu8(v2, TwoRows16(q2 + o, s));
        v3 = _mm256_avg_epu8(v3, TwoRows16(q3 + o, s));
      }
      c0 = _mm256_add_epi64(c0, _mm256_sad_epu8(v0, a));
      c1 = _mm256_add_epi64(c1, _mm256_sad_epu8(v1, a));
      c2 = _mm256_add_epi64(c2, _mm256_sad_epu8(v2, a));
      c3 = _mm256_add_epi64(c3, _mm256_sad_epu8(v3, a));
    }
    const __m256i c[4] = {c0, c1, c2, c3};
    for (int32_t k = 0; k < 4; ++k) {
      // The low lane has the sums of the even rows and the high lane those of the odd rows. Adding
      // the lanes joins left with left and right with right.
      const __m128i lr = _mm_add_epi64(_mm256_castsi256_si128(c[k]),
                                       _mm256_extracti128_si256(c[k], 1));
      out[k][2 * t] = _mm_cvtsi128_si32(lr);
      out[k][2 * t + 1] = _mm_cvtsi128_si32(_mm_unpackhi_epi64(lr, lr));
    }
  }
  _mm256_zeroupper();
}

}  // namespace

void SadFourQuartersAvx2(const uint8_t* src,
                         int32_t ss,
                         const uint8_t* const* refs,
                         int32_t s,
                         int32_t (*out)[4]) {
  // The entry itself contains no AVX2 code and needs no target attribute; the attribute is on the
  // template it calls.
  SadFourQuartersAvx2T<false>(src, ss, refs, nullptr, s, out);
}

void SadAvgFourQuartersAvx2(const uint8_t* src,
                            int32_t ss,
                            const uint8_t* const* p,
                            const uint8_t* const* q,
                            int32_t s,
                            int32_t (*out)[4]) {
  // Averages p[k] and q[k] before comparing. The layout of out is the same as in the plain form.
  SadFourQuartersAvx2T<true>(src, ss, p, q, s, out);
}

void SadAvgFourQuartersSse2(const uint8_t* src,
                            int32_t ss,
                            const uint8_t* const* p,
                            const uint8_t* const* q,
                            int32_t s,
                            int32_t (*out)[4]) {
  SadFourQuartersT<true>(src, ss, p, q, s, out);
}

void ChromaBlockSse2(const uint8_t* src,
                     int32_t ss,
                     int32_t fx,
                     int32_t fy,
                     int32_t w,
                     int32_t h,
                     uint8_t* dst,
                     int32_t ds) {
  if (w != 8 && w != 4) {
    ChromaBlock(src, ss, fx, fy, w, h, dst, ds);
    return;
  }
  // At most 64 x 255 + 32: the sums fit 16 bits.
  const __m128i ka = _mm_set1_epi16(static_cast<int16_t>((8 - fx) * (8 - fy)));
  const __m128i kb = _mm_set1_epi16(static_cast<int16_t>(fx * (8 - fy)));
  const __m128i kc = _mm_set1_epi16(static_cast<int16_t>((8 - fx) * fy));
  const __m128i kd = _mm_set1_epi16(static_cast<int16_t>(fx * fy));
  const __m128i r32 = _mm_set1_epi16(32);
  const __m128i zero = _mm_setzero_si128();
  // Reads exactly w + 1 samples a row.
  const auto load = [w, zero](const uint8_t* r) {
    // The choice by width is made for each load. The load at r and the one at r + 1 together cover
    // w + 1 samples, and one row more than h is read, even when fx or fy is 0 and the weight of
    // those samples is 0.
    if (w == 8)
      return _mm_unpacklo_epi8(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r)), zero);
    int32_t v;
    __builtin_memcpy(&v, r, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), zero);
  };
  // The first upper row is loaded before the loop; afterwards each row is loaded only once, as the
  // lower row of one output line and the upper row of the next.
  __m128i t0 = load(src), t1 = load(src + 1);
  for (int32_t j = 0; j < h; ++j) {
    const uint8_t* r1 = src + (j + 1) * ss;
    const __m128i b0 = load(r1), b1 = load(r1 + 1);
    __m128i v = _mm_add_epi16(_mm_mullo_epi16(t0, ka), _mm_mullo_epi16(t1, kb));
    v = _mm_add_epi16(v, _mm_mullo_epi16(b0, kc));
    v = _mm_add_epi16(v, _mm_mullo_epi16(b1, kd));
    // The sum is never negative, so a logical shift is right. Flat input of 255 gives (64 x 255 +
    // 32) >> 6 = 255, so the pack has nothing to clip.
    v = _mm_srli_epi16(_mm_add_epi16(v, r32), 6);
    const __m128i packed = _mm_packus_epi16(v, v);
    if (w == 8) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + j * ds), packed);
    } else {
      const int32_t o = _mm_cvtsi128_si32(packed);
      __builtin_memcpy(dst + j * ds, &o, 4);
    }
    // Hands the lower row on as the next upper one. Leaving this out would blend each later line
    // with the first row.
    t0 = b0;
    t1 = b1;
  }
}

// Each output row from two source rows, each sample beside its right
// neighbour so that one multiply-add per row applies both weights (all
// four at most 64, so the byte weights and the 16-bit sums stay exact).
__attribute__((target("avx2"))) void ChromaBlockAvx2(const uint8_t* src,
                                                     int32_t ss,
                                                     int32_t fx,
                                                     int32_t fy,
                                                     int32_t w,
                                                     int32_t h,
                                                     uint8_t* dst,
                                                     int32_t ds) {
  if (w != 8 && w != 4) {
    ChromaBlock(src, ss, fx, fy, w, h, dst, ds);
    return;
  }
  // Both weights go into one 16-bit lane, the left sample's weight in the low byte. This matches
  // the interleaved samples, where each sample comes directly before its right neighbour.
  const auto pair = [](int32_t left, int32_t right) {
    return _mm_set1_epi16(static_cast<int16_t>(left | (right << 8)));
  };
  // The upper row uses the weights with 8 - fy, the lower one those with fy. With fy = 0 the lower
  // weights are zero, but the row is still read.
  const __m128i top = pair((8 - fx) * (8 - fy), fx * (8 - fy));
  const __m128i bottom = pair((8 - fx) * fy, fx * fy);
  const __m128i r32 = _mm_set1_epi16(32);
  // Reads exactly w + 1 samples a row.
  const auto row = [w](const uint8_t* r) {
    if (w == 8)
      return _mm_unpacklo_epi8(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r)),
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r + 1)));
    int32_t a, b;
    __builtin_memcpy(&a, r, 4);
    __builtin_memcpy(&b, r + 1, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(a), _mm_cvtsi32_si128(b));
  };
  __m128i t = row(src);
  for (int32_t j = 0; j < h; ++j) {
    const __m128i b = row(src + (j + 1) * ss);
    // The multiply-add takes its first operand as unsigned bytes, the samples, and its second as
    // signed bytes, the weights. Exchanging them would turn samples above 127 negative.
    const __m128i v = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_maddubs_epi16(t, top),
                                    _mm_maddubs_epi16(b, bottom)),
                      r32),
        6);
    const __m128i packed = _mm_packus_epi16(v, v);
    if (w == 8) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + j * ds), packed);
    } else {
      const int32_t o = _mm_cvtsi128_si32(packed);
      __builtin_memcpy(dst + j * ds, &o, 4);
    }
    // The lower row becomes the upper row of the next line, which halves the number of loads.
    t = b;
  }
}

// --- Intra plane prediction ---

namespace {

// Every value before the shift lies within int16 (|a| <= 8160 and the two
// gradient terms within 5736 each for 16x16, 5420 for chroma), so 16-bit
// lanes give the portable sums exactly; packus is its clip.
TAVO_INLINE void PlaneSse2(uint8_t* pred,
                           const uint8_t* ref,
                           int32_t stride,
                           int32_t n,
                           int32_t factor) {
  const int32_t half = n / 2;
  // The gradient sums reach the index -1 in the row above and line -1 in the left column, both of
  // which are the corner sample. This mode therefore needs the row above, the left column and the
  // corner.
  const uint8_t* top = ref - stride;
  int32_t h = 0, v = 0;
  for (int32_t i = 0; i < half; ++i) {
    // Pairs of samples at equal distance from the middle are subtracted and weighted by that
    // distance, which measures the slope. On a flat edge each difference is zero.
    h += (i + 1) * (top[half + i] - top[half - 2 - i]);
    v += (i + 1) *
         (ref[(half + i) * stride - 1] - ref[(half - 2 - i) * stride - 1]);
  }
  // Sixteen times the sum of the last left and last top sample. With all neighbours at 100 this is
  // 3200, both slopes are zero, and each output is (3200 + 16) >> 5 = 100.
  const int32_t a = 16 * (ref[(n - 1) * stride - 1] + top[n - 1]);
  // Rounds the slope to steps of 1/32 of a sample. For a 16x16 block the factor is 5, so h = 64
  // gives b = (320 + 32) >> 6 = 5.
  const int32_t b = (factor * h + 32) >> 6;
  const int32_t c = (factor * v + 32) >> 6;
  const __m128i bb = _mm_set1_epi16(static_cast<int16_t>(b));
  // Column x gets b times x - (half - 1), so the zero point is column 7 of 16 or column 3 of 8.
  // The lanes of lo hold these products for columns 0 to 7.
  const int16_t x0 = static_cast<int16_t>(-(half - 1));
  const __m128i lo = _mm_mullo_epi16(
      bb, _mm_add_epi16(_mm_set1_epi16(x0),
                        _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7)));
  // Columns 8 to 15 are the same products plus 8 b, so no second multiplication is needed.
  const __m128i hi = _mm_add_epi16(lo, _mm_slli_epi16(bb, 3));
  for (int32_t y = 0; y < n; ++y) {
    // Everything constant along a line is collected here: the base, the vertical slope times the
    // distance from the middle line, and the rounding term 16. The column terms are then added per
    // lane.
    const __m128i row =
        _mm_set1_epi16(static_cast<int16_t>(a + c * (y - (half - 1)) + 16));
    const __m128i l = _mm_srai_epi16(_mm_add_epi16(row, lo), 5);
    // The output lines are n bytes apart without gaps. For n = 8 only the first eight columns
    // exist and hi is not used.
    if (n == 16) {
      const __m128i r = _mm_srai_epi16(_mm_add_epi16(row, hi), 5);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pred + 16 * y),
                       _mm_packus_epi16(l, r));
    } else {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(pred + 8 * y),
                       _mm_packus_epi16(l, l));
    }
  }
}

}  // namespace

void I16x16PredPlaneSse2(uint8_t* pred, uint8_t* ref, int32_t stride) {
  // With constant arguments the inlined body loses its choice between the two block sizes.
  PlaneSse2(pred, ref, stride, 16, 5);
}

void IChromaPredPlaneSse2(uint8_t* pred, uint8_t* ref, int32_t stride) {
  // The factor 34 with the common shift by 6 equals 17 with a shift by 5, as (34 h + 32) >> 6 and
  // (17 h + 16) >> 5 are the same number. This allows one routine for both sizes.
  PlaneSse2(pred, ref, stride, 8, 34);
}

namespace {

// Where each sample of a 4x4 mode comes from: the raw edge (0), its 3-tap
// averages (1) or its 2-tap averages (2), and the lane (intra_pred.cc lays
// out the edge and both averages).
struct PredPick {
  // Indexed by mode and by position 4 y + x. For each predicted sample src names one of three
  // prepared vectors and lane the byte within it.
  uint8_t src[9][16];
  uint8_t lane[9][16];
};

constexpr PredPick MakePredPick() {
  PredPick p{};
  // The edge is laid out as one line running from the bottom left to the top right, with the
  // corner at 5. Lane n of the 3-tap vector is centred on edge n + 1, and lane n of the 2-tap
  // vector averages edges n + 1 and n + 2. The lane numbers below follow from that.
  const auto set = [&p](int m, int k, int src, int lane) {
    p.src[m][k] = static_cast<uint8_t>(src);
    p.lane[m][k] = static_cast<uint8_t>(lane);
  };
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      // Positions with the same x + y share a lane in mode 3 and those with the same x - y in mode
      // 4. In mode 4 the diagonal takes lane 4, which averages the first left sample, the corner
      // and the first top sample.
      const int k = 4 * y + x;
      set(0, k, 0, 6 + x);
      set(1, k, 0, 4 - y);
      set(2, k, 0, 0);  // DC: filled apart
      set(3, k, 1, 6 + x + y);
      set(4, k, 1, 4 + x - y);
      {
        const int z = 2 * x - y, i = x - (y >> 1);
        if (z >= 0 && !(z & 1))
          set(5, k, 2, 4 + i);
        else if (z >= 0)
          set(5, k, 1, 4 + i);
        else
          set(5, k, 1, z == -1 ? 4 : 5 - y);
      }
      {
        // The mirror image of mode 5, with x and y exchanged. Rising i walks down the left column,
        // which means towards lower lanes, hence the minus signs. For z below -1 the samples come
        // from the row above and the lane grows with x.
        const int z = 2 * y - x, i = y - (x >> 1);
        if (z >= 0 && !(z & 1))
          set(6, k, 2, 3 - i);
        else if (z >= 0)
          set(6, k, 1, 4 - i);
        else
          set(6, k, 1, z == -1 ? 4 : 3 + x);
      }
      if (y & 1)
        set(7, k, 1, 6 + x + (y >> 1));
      else
        set(7, k, 2, 5 + x + (y >> 1));
      {
        // Walks down the left column. At z = 5 the filter reaches the end and uses the repeated
        // last sample, which is edge 0. Beyond that no left samples remain, and the last one, edge
        // 1, fills the rest.
        const int z = x + 2 * y, i = y + (x >> 1);
        if (z > 5)
          set(8, k, 0, 1);
        else if (z == 5)
          set(8, k, 1, 0);
        else if (z & 1)
          set(8, k, 1, 2 - i);
        else
          set(8, k, 2, 2 - i);
      }
    }
  }
  return p;
}

// One shuffle mask per mode and source: the lane where the sample comes
// from that source, else 0x80 (a zero byte).
struct PredMasks {
  // Aligned to 16 bytes, and each mask is 16 bytes long, so every one of them can be fetched with
  // an aligned load.
  alignas(16) uint8_t m[9][3][16];
};

constexpr PredMasks MakePredMasks() {
  // Turns the picks into masks at compile time. For each sample exactly one of the three masks of
  // a mode names a lane, and the other two have 0x80 there; this is what allows the three shuffled
  // vectors to be combined with OR.
  constexpr PredPick p = MakePredPick();
  PredMasks r{};
  for (int mode = 0; mode < 9; ++mode)
    for (int s = 0; s < 3; ++s)
      for (int k = 0; k < 16; ++k)
        r.m[mode][s][k] =
            p.src[mode][k] == s ? p.lane[mode][k] : static_cast<uint8_t>(0x80);
  return r;
}

// The table is constant data, ready before any code runs, so the predictor has no initialisation
// order to observe.
constexpr PredMasks kPredMasks = MakePredMasks();

}  // namespace

__attribute__((target("ssse3"))) void I4x4PredAllSsse3(uint8_t pred[9][16],
                                                       const uint8_t* ref,
                                                       int32_t stride,
                                                       I4x4Neighbours n) {
  // The edge as intra_pred.cc lays it out: e[4 - y] = p[-1,y], e[5] the
  // corner, e[6 + x] = p[x,-1], the ends repeated.
  alignas(16) uint8_t e[16] = {};
  // Neighbours that do not exist are never read; their entries stay zero. The modes that need them
  // are still computed, from those zeros, so the caller has to select only modes whose neighbours
  // are present.
  if (n.left)
    for (int y = 0; y < 4; ++y)
      e[4 - y] = ref[y * stride - 1];
  if (n.top_left)
    e[5] = ref[-stride - 1];
  if (n.top) {
    std::memcpy(e + 6, ref - stride, 4);
    // Without a top right neighbour the last top sample is repeated four times. The flag is looked
    // at only when the row above exists.
    if (n.top_right)
      std::memcpy(e + 10, ref - stride + 4, 4);
    else
      std::memset(e + 10, e[9], 4);
  }
  // Repeats both ends of the edge so that the 3-tap filter has a third sample there. The last
  // sample of mode 3 and the z = 5 positions of mode 8 depend on it. This must come after the edge
  // is filled.
  e[0] = e[1];
  e[14] = e[13];
  const __m128i ev = _mm_load_si128(reinterpret_cast<const __m128i*>(e));
  // Shifting by one and two bytes puts edges n + 1 and n + 2 into lane n beside edge n, so all
  // positions are filtered at once.
  const __m128i e1 = _mm_srli_si128(ev, 1), e2 = _mm_srli_si128(ev, 2);
  // (a + 2b + c + 2) >> 2 as the rounded average of b and the floor
  // average of a and c.
  const __m128i ac =
      _mm_sub_epi8(_mm_avg_epu8(ev, e2),
                   _mm_and_si128(_mm_xor_si128(ev, e2), _mm_set1_epi8(1)));
  // The order is raw edge, 3-tap, 2-tap, the numbering used in the masks. For a = 10, b = 20 and c
  // = 13 the rounded mean of a and c is 12, less the odd bit 11; its mean with 20 is 16, and (10 +
  // 40 + 13 + 2) >> 2 is 16 too. The whole calculation thus stays in bytes.
  const __m128i src[3] = {ev, _mm_avg_epu8(ac, e1), _mm_avg_epu8(e1, e2)};
  for (int mode = 0; mode < 9; ++mode) {
    // DC is not a shuffle of the edge. Its table entry is a filler, and the row is written after
    // the loop.
    if (mode == 2)
      continue;
    const auto* m = reinterpret_cast<const __m128i*>(kPredMasks.m[mode]);
    // A mask byte of 0x80 makes the shuffle return zero, so each sample passes through from its
    // one source unchanged.
    const __m128i v = _mm_or_si128(
        _mm_or_si128(_mm_shuffle_epi8(src[0], _mm_load_si128(m)),
                     _mm_shuffle_epi8(src[1], _mm_load_si128(m + 1))),
        _mm_shuffle_epi8(src[2], _mm_load_si128(m + 2)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pred[mode]), v);
  }
  // The mean of the sides that exist, rounded, or the mid value 128 if there are none. With a top
  // row of 10, 20, 30, 40 and no left column it is (100 + 2) >> 2 = 25.
  int dc = 128;
  if (n.top && n.left)
    dc = (e[1] + e[2] + e[3] + e[4] + e[6] + e[7] + e[8] + e[9] + 4) >> 3;
  else if (n.left)
    dc = (e[1] + e[2] + e[3] + e[4] + 2) >> 2;
  else if (n.top)
    dc = (e[6] + e[7] + e[8] + e[9] + 2) >> 2;
  std::memset(pred[2], dc, 16);
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
