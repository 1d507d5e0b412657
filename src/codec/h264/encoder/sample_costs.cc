/*
 * Measures how much two blocks of 8-bit samples differ, as a sum of absolute differences, of
 * squared differences, or of absolute Hadamard coefficients. General loops take the block size as
 * arguments; templates bind it so that each size becomes a plain function, and tables list these
 * functions by block size for callers to index. Nothing here keeps state or checks bounds: the
 * caller must supply readable samples over the whole block and an output array with room for each
 * result.
 */
#include "codec/h264/encoder/sample_costs.h"

#include <cstdlib>

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace {

// Strides count samples from one row to the next and are separate for the two blocks. The largest
// 16x16 result is 256 * 255 = 65280, well within int32_t.
int32_t Sad(const uint8_t* a,
            int32_t as,
            const uint8_t* b,
            int32_t bs,
            int w,
            int h) {
  int32_t s = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      s += std::abs(a[y * as + x] - b[y * bs + x]);
  }
  return s;
}

int32_t Ssd(const uint8_t* a,
            int32_t as,
            const uint8_t* b,
            int32_t bs,
            int w,
            int h) {
  int32_t s = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int32_t d = a[y * as + x] - b[y * bs + x];
      // Callers here use 4x4 blocks, where the sum is at most 16 * 255 * 255 = 1040400.
      s += d * d;
    }
  }
  return s;
}

// (sum of |4x4 Hadamard of the difference| + 1) >> 1.
int32_t Satd4x4(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
  int32_t t[16];
  for (int y = 0; y < 4; ++y) {
    int32_t d[4];
    for (int x = 0; x < 4; ++x)
      d[x] = a[y * as + x] - b[y * bs + x];
    // The transform is built from sums and differences of pairs, first along each row into t, then
    // down each column. A difference of 1 in all 16 samples leaves 4, 0, 0, 0 in each row, then a
    // single coefficient of 16, so the result is (16 + 1) >> 1 = 8.
    const int32_t s01 = d[0] + d[1], d01 = d[0] - d[1];
    const int32_t s23 = d[2] + d[3], d23 = d[2] - d[3];
    t[4 * y + 0] = s01 + s23;
    t[4 * y + 1] = s01 - s23;
    t[4 * y + 2] = d01 - d23;
    t[4 * y + 3] = d01 + d23;
  }
  // Column results go straight into the sum, since their order does not affect a total of absolute
  // values.
  int32_t sum = 0;
  for (int x = 0; x < 4; ++x) {
    const int32_t s01 = t[x] + t[4 + x], d01 = t[x] - t[4 + x];
    const int32_t s23 = t[8 + x] + t[12 + x], d23 = t[8 + x] - t[12 + x];
    sum += std::abs(s01 + s23) + std::abs(s01 - s23) + std::abs(d01 - d23) +
           std::abs(d01 + d23);
  }
  return (sum + 1) >> 1;
}

// Adds up separate 4x4 transforms, so w and h must be multiples of 4; otherwise the last step
// would read past the block.
int32_t Satd(const uint8_t* a,
             int32_t as,
             const uint8_t* b,
             int32_t bs,
             int w,
             int h) {
  int32_t s = 0;
  for (int y = 0; y < h; y += 4) {
    for (int x = 0; x < w; x += 4)
      s += Satd4x4(a + y * as + x, as, b + y * bs + x, bs);
  }
  return s;
}

// Moving the size into template parameters leaves the four-argument signature that the tables
// store.
template <int W, int H>
int32_t SadN(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
  return Sad(a, as, b, bs, W, H);
}
template <int W, int H>
int32_t SatdN(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
  return Satd(a, as, b, bs, W, H);
}
// Costs of the four positions one sample away from ref, in the order above, below, left, right.
// The reference must therefore be readable one sample beyond the block on each side.
template <int W, int H>
void SadCross4N(const uint8_t* src,
                int32_t ss,
                const uint8_t* ref,
                int32_t rs,
                int32_t* out) {
  out[0] = Sad(src, ss, ref - rs, rs, W, H);
  out[1] = Sad(src, ss, ref + rs, rs, W, H);
  out[2] = Sad(src, ss, ref - 1, rs, W, H);
  out[3] = Sad(src, ss, ref + 1, rs, W, H);
}
template <int W, int H, int N>
void SadMultiN(const uint8_t* src,
               const uint8_t* const* refs,
               int32_t rs,
               int32_t* out) {
  // The source stride is fixed at 16, so src must lie in a buffer with rows 16 samples apart, even
  // for a 4x4 block. The references share the stride rs.
  for (int i = 0; i < N; ++i)
    out[i] = Sad(src, 16, refs[i], rs, W, H);
}

// One 8x8 Hadamard of the difference: sum of absolute values.
int32_t Hadamard8x8Sum(const uint8_t* a,
                       int32_t as,
                       const uint8_t* b,
                       int32_t bs) {
  int32_t m[8][8];
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x)
      m[y][x] = a[y * as + x] - b[y * bs + x];
  }
  // Butterflies of length 1, 2, 4 along rows, then columns.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < 8; ++i) {
      // With len 1 the pairs are 0-1, 2-3 and so on; with len 2 they are 0-2 and 1-3; with len 4
      // they are 0-4 to 3-7.
      for (int len = 1; len < 8; len <<= 1) {
        for (int j = 0; j < 8; j += 2 * len) {
          for (int k = j; k < j + len; ++k) {
            int32_t& p = pass ? m[k][i] : m[i][k];
            int32_t& q = pass ? m[k + len][i] : m[i][k + len];
            // p and q refer into m, so both results are computed before either is overwritten.
            const int32_t u = p + q, v = p - q;
            p = u;
            q = v;
          }
        }
      }
    }
  }
  int32_t s = 0;
  for (auto& row : m) {
    for (int32_t v : row)
      s += std::abs(v);
  }
  return s;
}

}  // namespace

int32_t Ssd4x4(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) {
  return Ssd(a, as, b, bs, 4, 4);
}

namespace {
// Writes one cost for each 4x4 block, left to right and then top to bottom, so out needs w * h /
// 16 entries.
void SsdBlocks(const uint8_t* a,
               int32_t as,
               const uint8_t* b,
               int32_t bs,
               int w,
               int h,
               int32_t* out) {
  int i = 0;
  for (int y = 0; y < h; y += 4) {
    for (int x = 0; x < w; x += 4)
      out[i++] = Ssd(a + y * as + x, as, b + y * bs + x, bs, 4, 4);
  }
}
}  // namespace

// Fills 16 entries; out[5], for example, belongs to the block at x = 4, y = 4.
void Ssd16x16Four4x4(const uint8_t* a,
                     int32_t as,
                     const uint8_t* b,
                     int32_t bs,
                     int32_t* out) {
  SsdBlocks(a, as, b, bs, 16, 16, out);
}
void Ssd8x8Four4x4(const uint8_t* a,
                   int32_t as,
                   const uint8_t* b,
                   int32_t bs,
                   int32_t* out) {
  SsdBlocks(a, as, b, bs, 8, 8, out);
}
// out[0] is the left block, out[1] the right one.
void Ssd8x4Two4x4(const uint8_t* a,
                  int32_t as,
                  const uint8_t* b,
                  int32_t bs,
                  int32_t* out) {
  SsdBlocks(a, as, b, bs, 8, 4, out);
}
// out[0] is the upper block, out[1] the lower one.
void Ssd4x8Two4x4(const uint8_t* a,
                  int32_t as,
                  const uint8_t* b,
                  int32_t bs,
                  int32_t* out) {
  SsdBlocks(a, as, b, bs, 4, 8, out);
}

// The position in the table is all that ties a function to its block size. The tables below repeat
// this order, with 4x4 ahead of 8x4 and 4x8, so a change to one must be made in all.
const PSampleCostFunc kSadFuncs[BLOCK_SIZE_ALL] = {
    SadN<16, 16>, SadN<16, 8>, SadN<8, 16>, SadN<8, 8>,
    SadN<4, 4>,   SadN<8, 4>,  SadN<4, 8>};
void Satd4x4Nine(const uint8_t* src,
                 int32_t src_stride,
                 const uint8_t pred[9][16],
                 int32_t* out) {
  // Each prediction is 16 contiguous samples, hence the stride of 4, and out[m] receives the cost
  // of pred[m].
  for (int32_t m = 0; m < 9; ++m)
    out[m] = Satd4x4(src, src_stride, pred[m], 4);
}

const PSampleCostFunc kSatdFuncs[BLOCK_SIZE_ALL] = {
    SatdN<16, 16>, SatdN<16, 8>, SatdN<8, 16>, SatdN<8, 8>,
    SatdN<4, 4>,   SatdN<8, 4>,  SatdN<4, 8>};
const PSadCross4Func kSadCross4Funcs[BLOCK_SIZE_ALL] = {
    SadCross4N<16, 16>, SadCross4N<16, 8>, SadCross4N<8, 16>, SadCross4N<8, 8>,
    SadCross4N<4, 4>,   SadCross4N<8, 4>,  SadCross4N<4, 8>};
// The last template argument is the number of references per call, and so the number of entries
// written to out.
const PSadMultiFunc kSad3Funcs[BLOCK_SIZE_ALL] = {
    SadMultiN<16, 16, 3>, SadMultiN<16, 8, 3>, SadMultiN<8, 16, 3>,
    SadMultiN<8, 8, 3>,   SadMultiN<4, 4, 3>,  SadMultiN<8, 4, 3>,
    SadMultiN<4, 8, 3>};
const PSadMultiFunc kSad4Funcs[BLOCK_SIZE_ALL] = {
    SadMultiN<16, 16, 4>, SadMultiN<16, 8, 4>, SadMultiN<8, 16, 4>,
    SadMultiN<8, 8, 4>,   SadMultiN<4, 4, 4>,  SadMultiN<8, 4, 4>,
    SadMultiN<4, 8, 4>};

int32_t Satd8x8Transform16x16(const uint8_t* a,
                              int32_t as,
                              const uint8_t* b,
                              int32_t bs) {
  int32_t sum = 0;
  for (int k = 0; k < 4; ++k) {
    // The low bit of k selects the column and the high bit the row, so k = 2 is the block at x =
    // 0, y = 8.
    const int x = (k & 1) * 8, y = (k >> 1) * 8;
    sum += Hadamard8x8Sum(a + y * as + x, as, b + y * bs + x, bs);
  }
  // Scaling is applied once to the total of the four transforms. A difference of 1 everywhere
  // gives 4 * 64 = 256 and returns 64, while the 4x4 version returns 128 for the same block, so
  // the two are on different scales.
  return (sum + 2) >> 2;
}

void Sad16x16Four8x8(const uint8_t* a,
                     int32_t as,
                     const uint8_t* b,
                     int32_t bs,
                     int32_t* out) {
  // Quadrants are stored top left, top right, bottom left, bottom right; their sum equals the SAD
  // of the whole 16x16 block.
  for (int k = 0; k < 4; ++k) {
    const int x = (k & 1) * 8, y = (k >> 1) * 8;
    out[k] = Sad(a + y * as + x, as, b + y * bs + x, bs, 8, 8);
  }
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
