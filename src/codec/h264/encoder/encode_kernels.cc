/*
 * Scalar integer kernels that take a macroblock's residual to quantised levels and back to
 * samples. The forward path subtracts the prediction, transforms, quantises in place and scans
 * into coding order, after which the counts and costs tell how much is left to code. The return
 * path scales the levels, inverts the transform and adds the prediction, clipped to 8 bits. Groups
 * of blocks keep their coefficients back to back, 16 or 64 each, going left to right and then top
 * to bottom. The 4x4 transforms index coefficients by row, the 8x8 ones by column, so each scan
 * table fits only its own transform. No state is kept between calls.
 */
#include "codec/h264/encoder/encode_kernels.h"

#include <cstdlib>
#include <cstring>

#include "codec/h264/encoder/kernel_tables.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace {

inline uint8_t Clip255(int32_t v) {
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// The 16-bit wrap of the kernels' stores, spelled out: UBSan sees an
// explicit conversion, never an overflow.
inline int16_t Wrap16(int32_t v) {
  // Going through uint16_t reduces modulo 65536 first: 40000 becomes -25536.
  return static_cast<int16_t>(static_cast<uint16_t>(v));
}

// Clamps where Wrap16 would wrap: 40000 becomes 32767, so an oversized value keeps its sign.
inline int16_t Sat16(int32_t v) {
  return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

// |c| + f times m, >> 16, as unsigned 32-bit arithmetic: f and m are the
// non-negative table values, so |c| + f fits 16 unsigned bits and the SIMD
// kernels' high-half multiply gives the same.
inline int32_t QuantMagnitude(int16_t c, int16_t f, int16_t m) {
  // The value is widened before it is negated, because -(-32768) does not fit in 16 bits. The
  // largest sum is 32768 + 32767 = 65535, and its product with 32767 still fits in 32 bits. For
  // example c = 100, f = 10, m = 13107 gives 110 * 13107 = 1441770, and >> 16 leaves 21.
  const uint32_t a = static_cast<uint32_t>(c < 0 ? -static_cast<int32_t>(c)
                                                 : static_cast<int32_t>(c));
  return static_cast<int32_t>(
      ((a + static_cast<uint16_t>(f)) * static_cast<uint16_t>(m)) >> 16);
}

// A zero coefficient stays zero whatever the offset.
inline int16_t QuantOne(int16_t c, int16_t f, int16_t m) {
  if (c == 0)
    return 0;
  // Quantising the magnitude and then restoring the sign makes rounding symmetric about zero,
  // whereas shifting a negative product would round it away from zero.
  const int32_t level = QuantMagnitude(c, f, m);
  return Wrap16(c < 0 ? -level : level);
}

// One-dimensional 8-point forward transform (paired with the standard's
// inverse) and the inverse of clause 8.5.13.2, both with 16-bit
// intermediates: a value is wrapped before it is shifted, so the SIMD
// kernels' 16-bit lanes give the same results for any input.
inline void Fdct8(const int32_t* s, int32_t* out) {
  // These sums stay unwrapped because they are only added and subtracted before the final wrap,
  // which gives the same result modulo 65536. The differences below are shifted later, so they are
  // wrapped at once.
  const int32_t p0 = s[0] + s[7], p1 = s[1] + s[6], p2 = s[2] + s[5],
                p3 = s[3] + s[4];
  const int32_t q0 = Wrap16(s[0] - s[7]), q1 = Wrap16(s[1] - s[6]),
                q2 = Wrap16(s[2] - s[5]), q3 = Wrap16(s[3] - s[4]);
  const int32_t a0 = p0 + p3, a1 = p1 + p2, a2 = Wrap16(p0 - p3),
                a3 = Wrap16(p1 - p2);
  // Together with the quarter terms added below, the odd outputs weigh the differences by 12, 10,
  // 6 and 3 eighths. out[1], for instance, is (12 * q0 + 10 * q1 + 6 * q2 + 3 * q3) / 8 apart from
  // rounding.
  const int32_t a4 = Wrap16(q1 + q2 + (q0 + (q0 >> 1)));
  const int32_t a5 = Wrap16(q0 - q3 - (q2 + (q2 >> 1)));
  const int32_t a6 = Wrap16(q0 + q3 - (q1 + (q1 >> 1)));
  const int32_t a7 = Wrap16(q1 - q2 + (q3 + (q3 >> 1)));
  out[0] = Wrap16(a0 + a1);
  out[1] = Wrap16(a4 + (a7 >> 2));
  out[2] = Wrap16(a2 + (a3 >> 1));
  out[3] = Wrap16(a5 + (a6 >> 2));
  out[4] = Wrap16(a0 - a1);
  out[5] = Wrap16(a6 - (a5 >> 2));
  out[6] = Wrap16((a2 >> 1) - a3);
  out[7] = Wrap16((a4 >> 2) - a7);
}

// The even inputs form f0 to f6 and the odd ones f1 to f7, and the outputs are their mirrored sums
// and differences. Only e1, e3, e5 and e7 are shifted again, so only they need an early wrap. An
// input with just s[0] = d gives d in all eight outputs.
inline void Idct8(const int32_t* s, int32_t* out) {
  const int32_t e0 = s[0] + s[4], e2 = s[0] - s[4];
  const int32_t e4 = (s[2] >> 1) - s[6], e6 = s[2] + (s[6] >> 1);
  const int32_t f0 = e0 + e6, f2 = e2 + e4, f4 = e2 - e4, f6 = e0 - e6;
  const int32_t e1 = Wrap16(s[5] - s[3] - s[7] - (s[7] >> 1));
  const int32_t e3 = Wrap16(s[1] + s[7] - s[3] - (s[3] >> 1));
  const int32_t e5 = Wrap16(s[7] - s[1] + s[5] + (s[5] >> 1));
  const int32_t e7 = Wrap16(s[3] + s[5] + s[1] + (s[1] >> 1));
  const int32_t f1 = e1 + (e7 >> 2), f3 = e3 + (e5 >> 2);
  const int32_t f5 = (e3 >> 2) - e5, f7 = e7 - (e1 >> 2);
  out[0] = Wrap16(f0 + f7);
  out[1] = Wrap16(f2 + f5);
  out[2] = Wrap16(f4 + f3);
  out[3] = Wrap16(f6 + f1);
  out[4] = Wrap16(f6 - f1);
  out[5] = Wrap16(f4 - f3);
  out[6] = Wrap16(f2 - f5);
  out[7] = Wrap16(f0 - f7);
}

// The rows are ordered by their number of sign changes, which makes the matrix symmetric. Applying
// it twice therefore gives four times the input, and the same code serves as forward and inverse
// transform.
inline void Hadamard4(const int32_t* x, int32_t* y) {
  y[0] = x[0] + x[1] + x[2] + x[3];
  y[1] = x[0] + x[1] - x[2] - x[3];
  y[2] = x[0] - x[1] - x[2] + x[3];
  y[3] = x[0] - x[1] + x[2] - x[3];
}

// Hadamard of a 4x4 matrix in both directions, 32-bit results.
void Hadamard4x4(const int16_t* in, int32_t* out) {
  // Sixteen 16-bit inputs sum to at most 16 * 32768 = 2^19 in magnitude, so 32 bits hold every
  // result and the callers choose how to narrow it.
  int32_t t[16];
  for (int i = 0; i < 4; ++i) {
    const int32_t x[4] = {in[4 * i], in[4 * i + 1], in[4 * i + 2],
                          in[4 * i + 3]};
    Hadamard4(x, &t[4 * i]);
  }
  for (int j = 0; j < 4; ++j) {
    const int32_t x[4] = {t[j], t[4 + j], t[8 + j], t[12 + j]};
    int32_t y[4];
    Hadamard4(x, y);
    for (int i = 0; i < 4; ++i)
      out[4 * i + j] = y[i];
  }
}

// Returns -1 when all n values are zero, which the cost functions below use to skip their loops.
int32_t LastNonZero(const int16_t* v, int32_t n) {
  for (int32_t i = n - 1; i >= 0; --i) {
    if (v[i])
      return i;
  }
  return -1;
}

void CopyBlock(uint8_t* dst,
               int32_t dst_stride,
               const uint8_t* src,
               int32_t src_stride,
               int w,
               int h) {
  for (int y = 0; y < h; ++y)
    std::memcpy(dst + y * dst_stride, src + y * src_stride, w);
}

}  // namespace

// Gives access to the file-local one-dimensional pass. All eight inputs are read before the first
// output is written, so in and out may be the same array; the inverse below allows this too.
void ForwardTransform8(const int32_t* in, int32_t* out) {
  Fdct8(in, out);
}

void InverseTransform8(const int32_t* in, int32_t* out) {
  Idct8(in, out);
}

// Precomputes where each 4x4 block starts for a given pair of strides. Block 6 has bits 4 and 2
// set, so it lies at x = 8, y = 4, and with a luma stride of 32 its offset is 8 + 4 * 32 = 136.
void FillBlockOffsets(SBlockOffsets* o, int32_t ls, int32_t cs) {
  for (int b = 0; b < 16; ++b) {
    // Quadrant order: 8x8 quarter b / 4, then raster inside it.
    const int x = (b & 4 ? 8 : 0) + (b & 1 ? 4 : 0);
    const int y = (b & 8 ? 8 : 0) + (b & 2 ? 4 : 0);
    o->iLuma[b] = x + y * ls;
  }
  for (int p = 0; p < 2; ++p) {
    o->iChroma[p][0] = 0;
    o->iChroma[p][1] = 4;
    o->iChroma[p][2] = 4 * cs;
    o->iChroma[p][3] = 4 * cs + 4;
  }
}

// Stores the residual times 4 in reverse raster order, so the sample at row 0, column 1 lands in
// coef[14]. ReconTransformSkip4x4 reads the same reversed order, and the two must change together.
void ForwardTransformSkip4x4(int16_t* coef,
                             const uint8_t* src,
                             int32_t src_stride,
                             const uint8_t* pred,
                             int32_t pred_stride) {
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      coef[15 - (4 * r + c)] = static_cast<int16_t>(
          (src[r * src_stride + c] - pred[r * pred_stride + c]) * 4);
    }
  }
}

// Rows are transformed first, then columns, with coefficients stored at 4 * vertical + horizontal
// frequency. A flat residual of 1 gives coef[0] = 16 and zeros elsewhere. The largest gain is 6 *
// 6 = 36, so an 8-bit residual reaches at most 36 * 255 = 9180 and the casts lose nothing.
void Dct4x4(int16_t* coef,
            const uint8_t* src,
            int32_t src_stride,
            const uint8_t* pred,
            int32_t pred_stride) {
  int32_t t[16];
  for (int i = 0; i < 4; ++i) {
    int32_t d[4];
    for (int j = 0; j < 4; ++j)
      d[j] = src[i * src_stride + j] - pred[i * pred_stride + j];
    const int32_t s0 = d[0] + d[3], s3 = d[0] - d[3];
    const int32_t s1 = d[1] + d[2], s2 = d[1] - d[2];
    t[4 * i + 0] = s0 + s1;
    t[4 * i + 2] = s0 - s1;
    t[4 * i + 1] = 2 * s3 + s2;
    t[4 * i + 3] = s3 - 2 * s2;
  }
  for (int j = 0; j < 4; ++j) {
    const int32_t s0 = t[j] + t[12 + j], s3 = t[j] - t[12 + j];
    const int32_t s1 = t[4 + j] + t[8 + j], s2 = t[4 + j] - t[8 + j];
    coef[j] = static_cast<int16_t>(s0 + s1);
    coef[8 + j] = static_cast<int16_t>(s0 - s1);
    coef[4 + j] = static_cast<int16_t>(2 * s3 + s2);
    coef[12 + j] = static_cast<int16_t>(s3 - 2 * s2);
  }
}

void DctFour4x4(int16_t* coef,
                const uint8_t* src,
                int32_t src_stride,
                const uint8_t* pred,
                int32_t pred_stride) {
  for (int k = 0; k < 4; ++k) {
    const int x = (k & 1) * 4, y = (k >> 1) * 4;
    Dct4x4(coef + 16 * k, src + x + y * src_stride, src_stride,
           pred + x + y * pred_stride, pred_stride);
  }
}

void Dct8x8(int16_t* coef,
            const uint8_t* src,
            int32_t src_stride,
            const uint8_t* pred,
            int32_t pred_stride) {
  // Rows first, then columns; the picture coder's streams were made in
  // this order and every level keeps it.
  int32_t t[8][8];  // [column u][row y] after the horizontal pass
  for (int y = 0; y < 8; ++y) {
    int32_t s[8], o[8];
    for (int x = 0; x < 8; ++x)
      s[x] = src[y * src_stride + x] - pred[y * pred_stride + x];
    Fdct8(s, o);
    for (int u = 0; u < 8; ++u)
      t[u][y] = o[u];
  }
  // t[u] already holds one horizontal frequency for all eight rows, so it can go straight into the
  // vertical pass. The result is stored at u * 8 + v, the column-major layout that kZigzag8x8 and
  // IdctAdd8x8 expect.
  for (int u = 0; u < 8; ++u) {
    int32_t o[8];
    Fdct8(t[u], o);
    for (int v = 0; v < 8; ++v)
      coef[u * 8 + v] = static_cast<int16_t>(o[v]);
  }
}

// The strides are fixed at 16 for the source and 32 for the prediction, so block 3 starts at src +
// 136 and pred + 264. Both must be laid out that way by the caller.
void DctFour8x8(int16_t* coef, const uint8_t* src, const uint8_t* pred) {
  for (int k = 0; k < 4; ++k) {
    Dct8x8(coef + 64 * k, src + (k & 1) * 8 + (k >> 1) * 8 * 16, 16,
           pred + (k & 1) * 8 + (k >> 1) * 8 * 32, 32);
  }
}

// The transform grows values up to 16 times and the result wraps: sixteen inputs of 5000 sum to
// 80000, stored as 14464.
void Hadamard4x4InPlace(int16_t* v) {
  int32_t out[16];
  Hadamard4x4(v, out);
  for (int i = 0; i < 16; ++i)
    v[i] = Wrap16(out[i]);
}

// The tables hold eight entries for two rows. Rows 2 and 3 reuse them through i & 7, because
// transform rows 0 and 2 have equal gain, as have rows 1 and 3; coefficient 10 uses entry 2.
void Quant4x4(int16_t* coef, const int16_t* ff, const int16_t* mf) {
  for (int i = 0; i < 16; ++i)
    coef[i] = QuantOne(coef[i], ff[i & 7], mf[i & 7]);
}

// Differs from Quant4x4 in having 16 multipliers, one rounding offset and a chosen shift, and it
// leaves coef untouched. f must be below 1 << bits, or a zero coefficient would become a level.
// With c = -50, mf = 8192, f = 21845 and bits = 16, the sum 431445 >> 16 is 6 and the level is -6.
void QuantLevels4x4(int32_t* levels,
                    const int16_t* coef,
                    const int16_t* mf,
                    int32_t f,
                    int32_t bits) {
  for (int i = 0; i < 16; ++i) {
    const int32_t c = coef[i];
    const int32_t a = ((c < 0 ? -c : c) * mf[i] + f) >> bits;
    levels[i] = c < 0 ? -a : a;
  }
}

// Bit k of the result is set when block k has a non-zero level, so levels in blocks 0 and 3 alone
// return 9.
uint32_t QuantLevelsFour4x4(int32_t* levels,
                            const int16_t* coef,
                            const int16_t* mf,
                            int32_t f,
                            int32_t bits) {
  uint32_t coded = 0;
  for (int k = 0; k < 4; ++k) {
    QuantLevels4x4(levels + 16 * k, coef + 16 * k, mf, f, bits);
    for (int i = 0; i < 16; ++i)
      if (levels[16 * k + i] != 0)
        coded |= 1u << k;
  }
  return coded;
}

// Entry 0 of each table serves all sixteen positions, unlike in Quant4x4.
void Quant4x4Flat(int16_t* coef, const int16_t* ff, const int16_t* mf) {
  for (int i = 0; i < 16; ++i)
    coef[i] = QuantOne(coef[i], ff[0], mf[0]);
}

void QuantFour4x4(int16_t* coef, const int16_t* ff, const int16_t* mf) {
  for (int i = 0; i < 64; ++i)
    coef[i] = QuantOne(coef[i], ff[i & 7], mf[i & 7]);
}

void QuantDc4x4(int16_t* coef, int16_t ff, int16_t mf) {
  for (int i = 0; i < 16; ++i)
    coef[i] = QuantOne(coef[i], ff, mf);
}

// Quantises like QuantFour4x4 and also reports each block's largest magnitude, so max[k] == 0
// means that block k has no levels left.
void QuantFour4x4Max(int16_t* coef,
                     const int16_t* ff,
                     const int16_t* mf,
                     int16_t* max) {
  for (int k = 0; k < 4; ++k) {
    int32_t m = 0;
    for (int i = 0; i < 16; ++i) {
      int16_t& c = coef[16 * k + i];
      const int32_t level = c ? QuantMagnitude(c, ff[i & 7], mf[i & 7]) : 0;
      if (level > m)
        m = level;
      // The sign is taken from the old coefficient, which the right-hand side reads before the
      // store replaces it.
      c = Wrap16(c < 0 ? -level : level);
    }
    max[k] = Wrap16(m);
  }
}

int16_t Quant4x4FlatMax(int16_t* coef, const int16_t* ff, const int16_t* mf) {
  int32_t m = 0;
  for (int i = 0; i < 16; ++i) {
    const int32_t level = coef[i] ? QuantMagnitude(coef[i], ff[0], mf[0]) : 0;
    if (level > m)
      m = level;
    coef[i] = Wrap16(coef[i] < 0 ? -level : level);
  }
  return Wrap16(m);
}

// The multiplier table comes before the offset table here, the reverse of the 4x4 functions, and a
// swapped call would still compile. Both tables have 64 entries.
int32_t Quant8x8(int16_t* coef, const int16_t* mf, const int16_t* ff) {
  int32_t any = 0;
  for (int i = 0; i < 64; ++i) {
    coef[i] = QuantOne(coef[i], ff[i], mf[i]);
    // The OR of all levels is zero only when each of them is zero. It is not a count and can be
    // negative: 1 | -2 is -1.
    any |= coef[i];
  }
  return any;
}

namespace {

// Takes the first coefficient of four consecutive 4x4 blocks and forms their 2x2 Hadamard sums:
// the total, left minus right, top minus bottom, and the diagonal difference.
void ChromaDcSums(const int16_t* coef, int16_t* s) {
  const int32_t c0 = coef[0], c1 = coef[16], c2 = coef[32], c3 = coef[48];
  s[0] = Wrap16(c0 + c1 + c2 + c3);
  s[1] = Wrap16(c0 + c2 - c1 - c3);
  s[2] = Wrap16(c0 + c1 - c2 - c3);
  s[3] = Wrap16(c0 + c3 - c1 - c2);
}

}  // namespace

int32_t HadamardQuant2x2(int16_t* coef,
                         int16_t ff,
                         int16_t mf,
                         int16_t* dc,
                         int16_t* dc_copy) {
  int16_t s[4];
  ChromaDcSums(coef, s);
  // The DC places are cleared only after their sums are taken, leaving just AC values in the four
  // blocks since the DC levels now live in dc and dc_copy.
  coef[0] = coef[16] = coef[32] = coef[48] = 0;
  int32_t nz = 0;
  for (int i = 0; i < 4; ++i) {
    dc[i] = dc_copy[i] = QuantOne(s[i], ff, mf);
    nz += dc[i] != 0;
  }
  return nz;
}

bool ChromaDcHasNonZero(const int16_t* coef, int16_t ff, int16_t mf) {
  if (mf <= 0)
    return false;  // nothing quantises to non-zero with a zero multiplier
  // A level is non-zero when (|v| + ff) * mf reaches 65536, which means |v| > 65535 / mf - ff.
  // With mf = 13107 and ff = 1 the limit is 4: |v| = 5 gives 78642 >> 16 = 1, while |v| = 4 gives
  // 65535 >> 16 = 0. coef is only read, so this can run ahead of HadamardQuant2x2.
  const int32_t t = static_cast<int16_t>(65535 / mf - ff);
  int16_t s[4];
  ChromaDcSums(coef, s);
  for (int16_t v : s) {
    if (std::abs(static_cast<int32_t>(v)) > t)
      return true;
  }
  return false;
}

// The blocks are stored in quadrant order, so the table picks their DC values into raster order
// before the transform. Halving rounds up and then saturates; sixteen DCs of 4080, the most an
// 8-bit residual gives, sum to 65280 and come out as 32640.
void HadamardLumaDc4x4(int16_t* luma_dc, const int16_t* coef) {
  int16_t m[16];
  for (int r = 0; r < 16; ++r)
    m[r] = coef[16 * kLuma4x4QuadrantOfRaster[r]];
  int32_t out[16];
  Hadamard4x4(m, out);
  for (int i = 0; i < 16; ++i)
    luma_dc[i] = Sat16((out[i] + 1) >> 1);
}

const uint8_t kZigzag8x8[64] = {
    // The standard's 8x8 frame zigzag, on column-major positions.
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40,
    33, 26, 19, 12, 5,  6,  13, 20, 27, 34, 41, 48, 56, 49, 42, 35,
    28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30,
    23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};

// Here and in the other scans, out must not overlap in, because an early store would overwrite a
// coefficient that is read later.
void ScanZigzag4x4(int16_t* out, const int16_t* in) {
  for (int k = 0; k < 16; ++k)
    out[k] = in[kZigzag4x4[k]];
}

void ScanZigzag4x4Levels(int32_t* out, const int32_t* in) {
  for (int k = 0; k < 16; ++k)
    out[k] = in[kZigzag4x4[k]];
}

// Skips the DC and moves the 15 AC coefficients down to places 0 to 14. Clearing the last place
// lets functions that read all 16 entries, such as CountNonZero16, work on the result.
void ScanZigzag4x4Ac(int16_t* out, const int16_t* in) {
  for (int k = 0; k < 15; ++k)
    out[k] = in[kZigzag4x4[k + 1]];
  out[15] = 0;
}

void ScanTransformSkip4x4(int16_t* out, const int16_t* in) {
  static constexpr uint8_t kOrder[16] = {0, 1,  4,  5,  8, 2,  6,  3,
                                         9, 12, 13, 10, 7, 11, 14, 15};
  for (int k = 0; k < 16; ++k)
    out[k] = in[kOrder[k]];
}

void ScanZigzag8x8(int16_t* out, const int16_t* in) {
  for (int k = 0; k < 64; ++k)
    out[k] = in[kZigzag8x8[k]];
}

int32_t CountNonZero16(const int16_t* v) {
  int32_t n = 0;
  for (int i = 0; i < 16; ++i)
    n += v[i] != 0;
  return n;
}

int32_t LastNonZero16(const int16_t* v) {
  return LastNonZero(v, 16);
}
int32_t LastNonZero15(const int16_t* v) {
  return LastNonZero(v, 15);
}
int32_t LastNonZero4(const int16_t* v) {
  return LastNonZero(v, 4);
}
int32_t LastNonZero64(const int16_t* v) {
  return LastNonZero(v, 64);
}

// Walks back from the last non-zero coefficient and charges each one by the run of zeros before
// it, whatever its size. Non-zero values at places 0 and 3 cost 2 for the run of two and 3 for the
// empty run, 5 in all. An empty block costs 0.
int32_t SingleCoefCost4x4(const int16_t* scanned) {
  static constexpr int32_t kCost[16] = {3, 2, 2, 1, 1, 1, 0, 0,
                                        0, 0, 0, 0, 0, 0, 0, 0};
  int32_t cost = 0;
  int32_t i = LastNonZero(scanned, 16);
  while (i >= 0) {
    int32_t run = 0;
    int32_t j = i - 1;
    while (j >= 0 && scanned[j] == 0) {
      ++run;
      --j;
    }
    cost += kCost[run];
    i = j;
  }
  return cost;
}

// Any level beyond +-1 returns 9 at once, dropping the sum so far. Nine is not a ceiling: four
// adjacent ones at the start cost 4 * 3 = 12. Ones at places 0 and 20 cost 3 + 1 = 4.
int32_t SingleCoefCost8x8(const int16_t* scanned) {
  int32_t cost = 0;
  int32_t i = LastNonZero(scanned, 64);
  while (i >= 0) {
    if (scanned[i] > 1 || scanned[i] < -1)
      return 9;
    int32_t run = 0;
    int32_t j = i - 1;
    while (j >= 0 && scanned[j] == 0) {
      ++run;
      --j;
    }
    cost += run < 4 ? 3 : (run < 12 ? 2 : (run < 24 ? 1 : 0));
    i = j;
  }
  return cost;
}

// The factors repeat every two rows as in Quant4x4. Widening both sides to 32 bits holds even
// -32768 * 65535, and the product is then wrapped, not clamped.
void Dequant4x4(int16_t* coef, const uint16_t* dq) {
  for (int i = 0; i < 16; ++i)
    coef[i] = Wrap16(coef[i] * static_cast<int32_t>(dq[i & 7]));
}

void Dequant4x4Flat(int16_t* coef, const uint16_t* dq) {
  for (int i = 0; i < 16; ++i)
    coef[i] = Wrap16(coef[i] * static_cast<int32_t>(dq[0]));
}

void DequantFour4x4(int16_t* coef, const uint16_t* dq) {
  for (int i = 0; i < 64; ++i)
    coef[i] = Wrap16(coef[i] * static_cast<int32_t>(dq[i & 7]));
}

// The scale doubles with every six steps of qp, which must not be negative. At qp 24, e is 4 and
// the result is (v + 2) >> 2; at 36 the product is used as it is, and above that it is multiplied
// by a power of two, which avoids shifting a negative value left.
void Dequant8x8(int16_t* coef, const int32_t (*dq8)[64], int32_t qp) {
  const int32_t m = qp % 6, e = qp / 6;
  for (int i = 0; i < 64; ++i) {
    const int64_t v = static_cast<int64_t>(coef[i]) * dq8[m][i];
    const int64_t r = e >= 6 ? v * (int64_t{1} << (e - 6))
                             : (v + (int64_t{1} << (5 - e))) >> (6 - e);
    coef[i] = static_cast<int16_t>(static_cast<uint16_t>(r));
  }
}

// Transforms first and scales afterwards. The inner wrap keeps the product within 32 bits, since a
// transform result near 2^19 times a large factor would overflow, and it does not alter the low 16
// bits that are kept.
void DequantIHadamard4x4(int16_t* dc, uint16_t factor) {
  int32_t out[16];
  Hadamard4x4(dc, out);
  for (int i = 0; i < 16; ++i)
    dc[i] = Wrap16(Wrap16(out[i]) * static_cast<int32_t>(factor));
}

// Scales only, without a transform. qp must be below 12, because e = 2 would make the rounding
// shift negative. At qp 0 to 5 this is (dc * v + 2) >> 2, at 6 to 11 it is (dc * v + 1) >> 1.
void DequantLumaDcLowQp(int16_t* dc, int32_t qp) {
  const int32_t e = qp / 6;
  const int32_t v = kDequant4[qp % 6][0];
  for (int i = 0; i < 16; ++i)
    dc[i] = Wrap16((dc[i] * v + (1 << (1 - e))) >> (2 - e));
}

// The four values are copied first because every output needs all of them. The halving is an
// arithmetic shift and rounds down, so -3 becomes -2. The caller must keep factor times the sum
// within 32 bits.
void DequantIHadamard2x2Dc(int16_t* dc, int32_t factor) {
  const int32_t c0 = dc[0], c1 = dc[1], c2 = dc[2], c3 = dc[3];
  dc[0] = Wrap16((factor * (c0 + c1 + c2 + c3)) >> 1);
  dc[1] = Wrap16((factor * (c0 - c1 + c2 - c3)) >> 1);
  dc[2] = Wrap16((factor * (c0 + c1 - c2 - c3)) >> 1);
  dc[3] = Wrap16((factor * (c0 - c1 - c2 + c3)) >> 1);
}

// Rows, then columns, with 16-bit wraps between them. A lone DC of 64 reaches each sample
// unchanged and adds (64 + 32) >> 6 = 1. Each prediction sample is read just before its output is
// written, so dst may be pred itself when the strides agree.
void IdctAdd4x4(uint8_t* dst,
                int32_t dst_stride,
                const uint8_t* pred,
                int32_t pred_stride,
                int16_t* coef) {
  int16_t t[16];
  for (int i = 0; i < 4; ++i) {
    const int32_t d0 = coef[4 * i], d1 = coef[4 * i + 1], d2 = coef[4 * i + 2],
                  d3 = coef[4 * i + 3];
    const int32_t e0 = d0 + d2, e1 = d0 - d2;
    const int32_t e2 = (d1 >> 1) - d3, e3 = d1 + (d3 >> 1);
    t[4 * i + 0] = Wrap16(e0 + e3);
    t[4 * i + 1] = Wrap16(e1 + e2);
    t[4 * i + 2] = Wrap16(e1 - e2);
    t[4 * i + 3] = Wrap16(e0 - e3);
  }
  for (int j = 0; j < 4; ++j) {
    const int32_t d0 = t[j], d1 = t[4 + j], d2 = t[8 + j], d3 = t[12 + j];
    const int32_t e0 = d0 + d2, e1 = d0 - d2;
    const int32_t e2 = (d1 >> 1) - d3, e3 = d1 + (d3 >> 1);
    const int32_t r[4] = {e0 + e3, e1 + e2, e1 - e2, e0 - e3};
    for (int i = 0; i < 4; ++i) {
      dst[i * dst_stride + j] =
          Clip255(pred[i * pred_stride + j] + (Wrap16(r[i] + 32) >> 6));
    }
  }
}

void IdctAddFour4x4(uint8_t* dst,
                    int32_t dst_stride,
                    const uint8_t* pred,
                    int32_t pred_stride,
                    int16_t* coef) {
  for (int k = 0; k < 4; ++k) {
    const int x = (k & 1) * 4, y = (k >> 1) * 4;
    IdctAdd4x4(dst + x + y * dst_stride, dst_stride, pred + x + y * pred_stride,
               pred_stride, coef + 16 * k);
  }
}

// Goes from levels to samples in one step, without storing the scaled coefficients. When dc is
// given, dc[k] replaces the first coefficient of block k, already scaled, and the level in that
// place is ignored.
void ReconLevelsFour4x4(uint8_t* dst,
                        int32_t dst_stride,
                        const uint8_t* pred,
                        int32_t pred_stride,
                        const int32_t* levels,
                        const int32_t* scale,
                        int32_t shift,
                        const int32_t* dc) {
  for (int k = 0; k < 4; ++k) {
    const int x = (k & 1) * 4, y = (k >> 1) * 4;
    int16_t c[16];
    uint32_t any = 0;
    for (int i = 0; i < 16; ++i) {
      // Unsigned, so an out-of-range product wraps as the SIMD forms do.
      const int32_t v =
          static_cast<int32_t>((static_cast<uint32_t>(levels[16 * k + i]) *
                                static_cast<uint32_t>(scale[i]))
                               << shift);
      c[i] = Sat16(i == 0 && dc ? dc[k] : v);
      any |= static_cast<uint16_t>(c[i]);
    }
    uint8_t* d = dst + x + y * dst_stride;
    const uint8_t* p = pred + x + y * pred_stride;
    // With all coefficients zero the inverse would add (0 + 32) >> 6 = 0, so copying the
    // prediction gives the same samples. The test comes after the DC is put in, so a block with
    // only a DC is still transformed.
    if (any) {
      IdctAdd4x4(d, dst_stride, p, pred_stride, c);
    } else {
      for (int r = 0; r < 4; ++r)
        std::memcpy(d + r * dst_stride, p + r * pred_stride, 4);
    }
  }
}

// Undoes the reversed order of ForwardTransformSkip4x4. A coefficient of 24 adds (24 + 8) >> 4 =
// 2.
void ReconTransformSkip4x4(uint8_t* dst,
                           int32_t dst_stride,
                           const uint8_t* pred,
                           int32_t pred_stride,
                           int16_t* coef) {
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      dst[r * dst_stride + c] = Clip255(pred[r * pred_stride + c] +
                                        ((coef[15 - (4 * r + c)] + 8) >> 4));
    }
  }
}

void ReconLuma16x16DcOnly(uint8_t* dst,
                          int32_t dst_stride,
                          const uint8_t* pred,
                          int32_t pred_stride,
                          int16_t* dc) {
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      // Each DC covers one 4x4 block, and dc is in raster order, not quadrant order: the sample at
      // x = 5, y = 9 uses dc[9]. This is what the full inverse yields for a block with no AC.
      const int32_t d = (dc[(y >> 2) * 4 + (x >> 2)] + 32) >> 6;
      dst[y * dst_stride + x] = Clip255(pred[y * pred_stride + x] + d);
    }
  }
}

void IdctAdd8x8(uint8_t* rec, int16_t* coef) {
  // Adding 32 to the DC rounds all 64 samples at once, since both passes carry the DC unshifted
  // into every output; the final >> 6 then needs no offset. The caller's coef[0] is changed by
  // this.
  coef[0] = Wrap16(coef[0] + 32);
  int16_t t[8][8];  // [row v][spatial column x]
  for (int v = 0; v < 8; ++v) {
    int32_t s[8], o[8];
    for (int u = 0; u < 8; ++u)
      s[u] = coef[u * 8 + v];
    Idct8(s, o);
    for (int x = 0; x < 8; ++x)
      t[v][x] = Wrap16(o[x]);
  }
  for (int x = 0; x < 8; ++x) {
    int32_t s[8], o[8];
    for (int v = 0; v < 8; ++v)
      s[v] = t[v][x];
    Idct8(s, o);
    // rec holds the prediction on entry, at a fixed stride of 32, and is overwritten with the
    // reconstruction.
    for (int y = 0; y < 8; ++y) {
      uint8_t& p = rec[y * 32 + x];
      p = Clip255(p + (Wrap16(o[y]) >> 6));
    }
  }
}

void IdctAddFour8x8(uint8_t* rec, int16_t* coef) {
  for (int k = 0; k < 4; ++k)
    IdctAdd8x8(rec + (k & 1) * 8 + (k >> 1) * 8 * 32, coef + 64 * k);
}

// Lets an inverse that works in place at stride 32 serve arbitrary strides. The prediction must be
// copied in first, since the inverse adds to what the buffer holds; the unused right half of each
// buffer row is never copied out.
void WelsRecBlockThroughBuffer(uint8_t* dst,
                               int32_t dst_stride,
                               const uint8_t* pred,
                               int32_t pred_stride,
                               int16_t* coef,
                               PCopyFunc copy16x16,
                               PIdct8x8Func inverse) {
  alignas(16) uint8_t buffer[16 * 32];
  copy16x16(buffer, 32, pred, pred_stride);
  inverse(buffer, coef);
  CopyBlock(dst, dst_stride, buffer, 32, 16, 16);
}

// Steps a kernel over the four 8x8 quarters with 64 coefficients each, so quarter 2 uses coef +
// 128 and starts 8 rows down. IdctAddFour4x4 has the matching form.
void ForEachBlock8x8OfMb(uint8_t* dst,
                         int32_t dst_stride,
                         const uint8_t* pred,
                         int32_t pred_stride,
                         int16_t* coef,
                         PIdctFunc kernel) {
  for (int k = 0; k < 4; ++k) {
    const int x = (k & 1) * 8, y = (k >> 1) * 8;
    kernel(dst + x + y * dst_stride, dst_stride, pred + x + y * pred_stride,
           pred_stride, coef + 64 * k);
  }
}

void Copy16x16(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss) {
  CopyBlock(d, ds, s, ss, 16, 16);
}
void Copy16x8(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss) {
  CopyBlock(d, ds, s, ss, 16, 8);
}
void Copy8x16(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss) {
  CopyBlock(d, ds, s, ss, 8, 16);
}
void Copy8x8(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss) {
  CopyBlock(d, ds, s, ss, 8, 8);
}
void Copy8x4(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss) {
  CopyBlock(d, ds, s, ss, 8, 4);
}
void Copy4x8(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss) {
  CopyBlock(d, ds, s, ss, 4, 8);
}
void Copy4x4(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss) {
  CopyBlock(d, ds, s, ss, 4, 4);
}

// A negative size would turn into a huge unsigned count in memset, so sizes of zero or less do
// nothing.
void ZeroBytes(void* dst, int32_t size) {
  if (size > 0)
    std::memset(dst, 0, size);
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
