/*
 * Builds H.264 intra predictions for 4x4, 16x16 and 8x8 chroma blocks from the picture samples
 * that border the block. The single-mode predictors share one signature, gather the row above and
 * the left column into int arrays where they need arithmetic, and write a packed block whose line
 * size is the block width. I4x4PredAll instead gathers the border once and cuts nine 4x4 modes out
 * of shared averages, so a change to a single-mode filter has to be matched there. No state is
 * kept between calls; the bordering samples must already be in the picture.
 */
#include "codec/h264/encoder/intra_pred.h"

#include <cstring>

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace {

// Plane extrapolates beyond the sample range, so its results are clamped; a bare cast would wrap
// 260 to 4.
inline uint8_t Clip255(int32_t v) {
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

inline uint8_t Avg2(int a, int b) {
  return static_cast<uint8_t>((a + b + 1) >> 1);
}
inline uint8_t Avg3(int a, int b, int c) {
  return static_cast<uint8_t>((a + 2 * b + c + 2) >> 2);
}

// Above-row samples 0..n-1.
inline void Top(const uint8_t* ref, int32_t stride, int n, int* t) {
  for (int x = 0; x < n; ++x)
    t[x] = ref[x - stride];
}
// Steps down the column at x = -1 by one stride per row, so n rows must exist from ref downwards.
inline void Left(const uint8_t* ref, int32_t stride, int n, int* l) {
  for (int y = 0; y < n; ++y)
    l[y] = ref[y * stride - 1];
}
inline int Corner(const uint8_t* ref, int32_t stride) {
  return ref[-stride - 1];
}

// memset keeps only the low byte of value; callers pass rounded means of samples, which stay in
// 0..255.
void Fill(uint8_t* pred, int n, int value) {
  std::memset(pred, value, n);
}

// Diagonal down-left and vertical-left over eight above samples.
void Ddl(uint8_t* pred, const int* t) {
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      // Samples with equal x + y share a value. At (3,3) the third tap would be t[8], past the
      // array, so t[7] counts again.
      pred[4 * y + x] = (x == 3 && y == 3)
                            ? Avg3(t[6], t[7], t[7])
                            : Avg3(t[x + y], t[x + y + 1], t[x + y + 2]);
    }
  }
}

void Vl(uint8_t* pred, const int* t) {
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      // Every second row moves one sample along the row above. i peaks at 4, so the reads end at
      // t[6] and t[7] is not used.
      const int i = x + (y >> 1);
      pred[4 * y + x] =
          (y & 1) ? Avg3(t[i], t[i + 1], t[i + 2]) : Avg2(t[i], t[i + 1]);
    }
  }
}

// Above row with the corner at index 0, left column with the corner at
// index 0: e[0] = p[-1,-1], e[1 + x] = p[x,-1]; f[1 + y] = p[-1,y].
void Edges(const uint8_t* ref, int32_t stride, int* e, int* f) {
  // With the corner at index 0 of both arrays, index k means k steps right in e and k steps down
  // in f.
  e[0] = f[0] = Corner(ref, stride);
  Top(ref, stride, 4, e + 1);
  Left(ref, stride, 4, f + 1);
}

}  // namespace

void I4x4PredV(uint8_t* pred, uint8_t* ref, int32_t stride) {
  for (int y = 0; y < 4; ++y)
    std::memcpy(pred + 4 * y, ref - stride, 4);
}

void I4x4PredH(uint8_t* pred, uint8_t* ref, int32_t stride) {
  for (int y = 0; y < 4; ++y)
    Fill(pred + 4 * y, 4, ref[y * stride - 1]);
}

void I4x4PredDc(uint8_t* pred, uint8_t* ref, int32_t stride) {
  int t[4], l[4];
  Top(ref, stride, 4, t);
  Left(ref, stride, 4, l);
  // Adding 4, half the divisor 8, rounds the mean to nearest.
  Fill(pred, 16,
       (t[0] + t[1] + t[2] + t[3] + l[0] + l[1] + l[2] + l[3] + 4) >> 3);
}

void I4x4PredDcLeft(uint8_t* pred, uint8_t* ref, int32_t stride) {
  int l[4];
  Left(ref, stride, 4, l);
  Fill(pred, 16, (l[0] + l[1] + l[2] + l[3] + 2) >> 2);
}

void I4x4PredDcTop(uint8_t* pred, uint8_t* ref, int32_t stride) {
  int t[4];
  Top(ref, stride, 4, t);
  Fill(pred, 16, (t[0] + t[1] + t[2] + t[3] + 2) >> 2);
}

// Reads no neighbours at all; ref and stride are there only to fit PGetIntraPredFunc.
void I4x4PredDc128(uint8_t* pred, uint8_t* ref, int32_t stride) {
  Fill(pred, 16, 128);
}

void I4x4PredDdl(uint8_t* pred, uint8_t* ref, int32_t stride) {
  int t[8];
  Top(ref, stride, 8, t);
  Ddl(pred, t);
}

void I4x4PredDdlTop(uint8_t* pred, uint8_t* ref, int32_t stride) {
  int t[8];
  Top(ref, stride, 4, t);
  // Only four samples above are read. With the copies in place, all samples with x + y >= 3 come
  // out as t[3].
  t[4] = t[5] = t[6] = t[7] = t[3];
  Ddl(pred, t);
}

void I4x4PredVl(uint8_t* pred, uint8_t* ref, int32_t stride) {
  int t[8];
  Top(ref, stride, 8, t);
  Vl(pred, t);
}

void I4x4PredVlTop(uint8_t* pred, uint8_t* ref, int32_t stride) {
  int t[8];
  Top(ref, stride, 4, t);
  t[4] = t[5] = t[6] = t[7] = t[3];
  Vl(pred, t);
}

void I4x4PredDdr(uint8_t* pred, uint8_t* ref, int32_t stride) {
  int e[5], f[5];
  Edges(ref, stride, e, f);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      uint8_t v;
      // The value depends only on x - y. At (3,0) the taps are e[2], e[3], e[4]; at (0,3) they are
      // f[2], f[3], f[4]. The main diagonal centres on the corner with one tap from each side.
      if (x > y)
        v = Avg3(e[x - y - 1], e[x - y], e[x - y + 1]);
      else if (x < y)
        v = Avg3(f[y - x - 1], f[y - x], f[y - x + 1]);
      else
        v = Avg3(e[1], e[0], f[1]);
      pred[4 * y + x] = v;
    }
  }
}

void I4x4PredVr(uint8_t* pred, uint8_t* ref, int32_t stride) {
  int e[5], f[5];
  Edges(ref, stride, e, f);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      // z picks the filter: even is two-tap, odd three-tap, and negative has passed the corner
      // into the left column. At (1,1), z = 1 and i = 1 give Avg3(e[0], e[1], e[2]). At (0,1) and
      // (1,3), z = -1 and i = 0, so e[i - 1] would fall before the array and f[1] takes its place.
      const int z = 2 * x - y;
      const int i = x - (y >> 1);  // p[i,-1] is e[i + 1]
      uint8_t v;
      if (z >= 0 && !(z & 1))
        v = Avg2(e[i], e[i + 1]);
      else if (z >= 0)
        v = Avg3(e[i - 1], e[i], e[i + 1]);
      else if (z == -1)
        v = Avg3(f[1], f[0], e[1]);
      else
        v = Avg3(f[y], f[y - 1], f[y - 2]);
      pred[4 * y + x] = v;
    }
  }
}

void I4x4PredHd(uint8_t* pred, uint8_t* ref, int32_t stride) {
  int e[5], f[5];
  Edges(ref, stride, e, f);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      // Mirrors I4x4PredVr with x and y, and e and f, exchanged. At (3,0), z = -3 gives Avg3(e[3],
      // e[2], e[1]); e[4] is loaded by Edges but not used.
      const int z = 2 * y - x;
      const int i = y - (x >> 1);  // p[-1,i] is f[i + 1]
      uint8_t v;
      if (z >= 0 && !(z & 1))
        v = Avg2(f[i], f[i + 1]);
      else if (z >= 0)
        v = Avg3(f[i - 1], f[i], f[i + 1]);
      else if (z == -1)
        v = Avg3(f[1], f[0], e[1]);
      else
        v = Avg3(e[x], e[x - 1], e[x - 2]);
      pred[4 * y + x] = v;
    }
  }
}

void I4x4PredHu(uint8_t* pred, uint8_t* ref, int32_t stride) {
  int l[4];
  Left(ref, stride, 4, l);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      // At z = 4 the mean is of l[2] and l[3]. z = 5 would need l[4], so l[3] is repeated, and
      // beyond that the block is flat.
      const int z = x + 2 * y;
      const int i = y + (x >> 1);
      uint8_t v;
      if (z > 5)
        v = static_cast<uint8_t>(l[3]);
      else if (z == 5)
        v = Avg3(l[2], l[3], l[3]);
      else if (z & 1)
        v = Avg3(l[i], l[i + 1], l[i + 2]);
      else
        v = Avg2(l[i], l[i + 1]);
      pred[4 * y + x] = v;
    }
  }
}

void I4x4PredAll(uint8_t pred[9][16],
                 const uint8_t* ref,
                 int32_t stride,
                 I4x4Neighbours n) {
  // The edge runs from the lowest left sample up to the corner and on along
  // the row above: e[1 + 3 - y] = p[-1,y], e[5] = p[-1,-1], e[6 + x] =
  // p[x,-1]; e[0] and e[14] repeat the ends. Every directional sample is a
  // 3-tap average centred on an edge sample (f[j], centred on e[j + 1]) or
  // a 2-tap one (a[j], of e[j + 1] and e[j + 2]), and each row of a mode is
  // a run of four from f, a, or one of two interleavings of them.
  int e[15] = {};
  // Entries of missing neighbours stay zero, so the filters below work on defined values whichever
  // flags are set.
  if (n.left)
    for (int y = 0; y < 4; ++y)
      e[4 - y] = ref[y * stride - 1];
  if (n.top_left)
    e[5] = ref[-stride - 1];
  if (n.top) {
    for (int x = 0; x < 4; ++x)
      e[6 + x] = ref[x - stride];
    // e[9] is the fourth sample above, so the first loop has to run before this one. top_right has
    // no effect unless top is set.
    for (int x = 4; x < 8; ++x)
      e[6 + x] = n.top_right ? ref[x - stride] : e[9];
  }
  // Must follow the loads. The repeats turn f[0] and f[12] into the end cases of horizontal-up and
  // diagonal down-left, where the last sample counts twice.
  e[0] = e[1];
  e[14] = e[13];
  uint8_t f[13], a[12];
  for (int j = 0; j < 13; ++j)
    f[j] = Avg3(e[j], e[j + 1], e[j + 2]);
  for (int j = 0; j < 12; ++j)
    a[j] = Avg2(e[j + 1], e[j + 2]);
  const uint8_t l3 = static_cast<uint8_t>(e[1]);
  // Horizontal-down rows from the bottom: a0 f1 a1 f2 a2 f3 a3 f4 f5 f6.
  const uint8_t hd[10] = {a[0], f[1], a[1], f[2], a[2],
                          f[3], a[3], f[4], f[5], f[6]};
  // Horizontal-up rows from the top: a2 f2 a1 f1 a0 f0 and the lowest
  // left sample repeated.
  const uint8_t hu[10] = {a[2], f[2], a[1], f[1], a[0], f[0], l3, l3, l3, l3};
  // Vertical-right rows 2 and 3 are rows 0 and 1 moved right by one, with f[3] and f[2] entering
  // from the left column.
  const uint8_t vr2[4] = {f[3], a[4], a[5], a[6]};
  const uint8_t vr3[4] = {f[2], f[4], f[5], f[6]};
  uint8_t top4[4], left4[4];
  for (int i = 0; i < 4; ++i) {
    top4[i] = static_cast<uint8_t>(e[6 + i]);
    left4[i] = static_cast<uint8_t>(e[4 - i]);
  }
  // Each row is a four-byte window into a shared run. Diagonal down-right starts at f[4], centred
  // on the corner, and slides back one entry per row; horizontal-down slides back two, from hd[6]
  // to hd[0].
  for (int y = 0; y < 4; ++y) {
    std::memcpy(pred[0] + 4 * y, top4, 4);
    Fill(pred[1] + 4 * y, 4, left4[y]);
    std::memcpy(pred[3] + 4 * y, f + 6 + y, 4);
    std::memcpy(pred[4] + 4 * y, f + 4 - y, 4);
    std::memcpy(pred[6] + 4 * y, hd + 6 - 2 * y, 4);
    std::memcpy(pred[7] + 4 * y, (y & 1) ? f + 6 + (y >> 1) : a + 5 + (y >> 1),
                4);
    std::memcpy(pred[8] + 4 * y, hu + 2 * y, 4);
  }
  std::memcpy(pred[5], a + 4, 4);
  std::memcpy(pred[5] + 4, f + 4, 4);
  std::memcpy(pred[5] + 8, vr2, 4);
  std::memcpy(pred[5] + 12, vr3, 4);
  // The corner e[5] takes no part in DC, so top_left is not consulted.
  int dc = 128;
  if (n.top && n.left)
    dc = (e[1] + e[2] + e[3] + e[4] + e[6] + e[7] + e[8] + e[9] + 4) >> 3;
  else if (n.left)
    dc = (e[1] + e[2] + e[3] + e[4] + 2) >> 2;
  else if (n.top)
    dc = (e[6] + e[7] + e[8] + e[9] + 2) >> 2;
  Fill(pred[2], 16, dc);
}

void I16x16PredV(uint8_t* pred, uint8_t* ref, int32_t stride) {
  for (int y = 0; y < 16; ++y)
    std::memcpy(pred + 16 * y, ref - stride, 16);
}

void I16x16PredH(uint8_t* pred, uint8_t* ref, int32_t stride) {
  for (int y = 0; y < 16; ++y)
    Fill(pred + 16 * y, 16, ref[y * stride - 1]);
}

void I16x16PredDc(uint8_t* pred, uint8_t* ref, int32_t stride) {
  int t[16], l[16], sum = 0;
  Top(ref, stride, 16, t);
  Left(ref, stride, 16, l);
  for (int i = 0; i < 16; ++i)
    sum += t[i] + l[i];
  // 32 samples are summed, hence the shift by 5 and a rounding term of 16.
  Fill(pred, 256, (sum + 16) >> 5);
}

void I16x16PredDcLeft(uint8_t* pred, uint8_t* ref, int32_t stride) {
  int l[16], sum = 0;
  Left(ref, stride, 16, l);
  for (int v : l)
    sum += v;
  Fill(pred, 256, (sum + 8) >> 4);
}

void I16x16PredDcTop(uint8_t* pred, uint8_t* ref, int32_t stride) {
  int t[16], sum = 0;
  Top(ref, stride, 16, t);
  for (int v : t)
    sum += v;
  Fill(pred, 256, (sum + 8) >> 4);
}

void I16x16PredDc128(uint8_t* pred, uint8_t* ref, int32_t stride) {
  Fill(pred, 256, 128);
}

namespace {

// Clause 8.3.3.4 and, with n 8 and factor 34, 8.3.4.4 for 4:2:0.
void Plane(uint8_t* pred,
           const uint8_t* ref,
           int32_t stride,
           int n,
           int factor) {
  const int half = n / 2;
  // p(x) above for x in -1..n-1, q(y) left for y in -1..n-1.
  auto p = [&](int x) { return static_cast<int>(ref[x - stride]); };
  // p(-1) and q(-1) both land on the corner sample.
  auto q = [&](int y) { return static_cast<int>(ref[y * stride - 1]); };
  int h = 0, v = 0;
  for (int i = 0; i < half; ++i) {
    // On the last pass i = half - 1 and the subtracted index is -1, so the corner must be
    // available as well as the full row and column.
    h += (i + 1) * (p(half + i) - p(half - 2 - i));
    v += (i + 1) * (q(half + i) - q(half - 2 - i));
  }
  const int a = 16 * (q(n - 1) + p(n - 1));
  // A row rising by 1 per sample gives h = 408 for n = 16 and 60 for n = 8. 5 * 408 and 34 * 60
  // are both 2040, so b = 2072 >> 6 = 32 either way, which is one level per sample after the final
  // shift by 5.
  const int b = (factor * h + 32) >> 6;
  const int c = (factor * v + 32) >> 6;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // On a flat border of 100, a is 3200 and b and c are 0, giving 3216 >> 5 = 100.
      pred[n * y + x] =
          Clip255((a + b * (x - (half - 1)) + c * (y - (half - 1)) + 16) >> 5);
    }
  }
}

}  // namespace

void I16x16PredPlane(uint8_t* pred, uint8_t* ref, int32_t stride) {
  Plane(pred, ref, stride, 16, 5);
}

void IChromaPredPlane(uint8_t* pred, uint8_t* ref, int32_t stride) {
  Plane(pred, ref, stride, 8, 34);
}

void IChromaPredDc(uint8_t* pred, uint8_t* ref, int32_t stride) {
  int t[8], l[8];
  Top(ref, stride, 8, t);
  Left(ref, stride, 8, l);
  const int t0 = t[0] + t[1] + t[2] + t[3], t1 = t[4] + t[5] + t[6] + t[7];
  const int l0 = l[0] + l[1] + l[2] + l[3], l1 = l[4] + l[5] + l[6] + l[7];
  // Quarters off the diagonal take the neighbour they touch.
  const int dc[4] = {(t0 + l0 + 4) >> 3, (t1 + 2) >> 2, (l1 + 2) >> 2,
                     (t1 + l1 + 4) >> 3};
  // Two distinct rows, each repeated over its half.
  uint8_t rows[2][8];
  // dc is in raster order of the 4x4 quarters, so 2 * h is the left one of half h.
  for (int h = 0; h < 2; ++h) {
    Fill(rows[h], 4, dc[2 * h]);
    Fill(rows[h] + 4, 4, dc[2 * h + 1]);
  }
  for (int y = 0; y < 8; ++y)
    std::memcpy(pred + 8 * y, rows[y >> 2], 8);
}

void IChromaPredH(uint8_t* pred, uint8_t* ref, int32_t stride) {
  for (int y = 0; y < 8; ++y)
    Fill(pred + 8 * y, 8, ref[y * stride - 1]);
}

void IChromaPredV(uint8_t* pred, uint8_t* ref, int32_t stride) {
  for (int y = 0; y < 8; ++y)
    std::memcpy(pred + 8 * y, ref - stride, 8);
}

void IChromaPredDcLeft(uint8_t* pred, uint8_t* ref, int32_t stride) {
  int l[8];
  Left(ref, stride, 8, l);
  const int d0 = (l[0] + l[1] + l[2] + l[3] + 2) >> 2;
  const int d1 = (l[4] + l[5] + l[6] + l[7] + 2) >> 2;
  // Lines are 8 bytes, so 32 bytes cover four full rows.
  Fill(pred, 32, d0);
  Fill(pred + 32, 32, d1);
}

void IChromaPredDcTop(uint8_t* pred, uint8_t* ref, int32_t stride) {
  int t[8];
  Top(ref, stride, 8, t);
  const int d0 = (t[0] + t[1] + t[2] + t[3] + 2) >> 2;
  const int d1 = (t[4] + t[5] + t[6] + t[7] + 2) >> 2;
  // The two means sit side by side here, so each row is filled in two parts.
  for (int y = 0; y < 8; ++y) {
    Fill(pred + 8 * y, 4, d0);
    Fill(pred + 8 * y + 4, 4, d1);
  }
}

void IChromaPredDc128(uint8_t* pred, uint8_t* ref, int32_t stride) {
  Fill(pred, 64, 128);
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
