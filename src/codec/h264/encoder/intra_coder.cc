#include "codec/h264/encoder/intra_coder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/h264/encoder/block_copy.h"
#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/deblock_filter.h"
#include "codec/h264/encoder/encode_kernels.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/inter_pred.h"
#include "codec/h264/encoder/inter_trellis.h"
#include "codec/h264/encoder/intra_pred.h"
#include "codec/h264/encoder/kernel_tables.h"
#include "codec/h264/encoder/long_term_refs.h"
#include "codec/h264/encoder/motion_search.h"
#include "codec/h264/encoder/nonzero_mask.h"
#include "codec/h264/encoder/sample_costs.h"
#include "codec/h264/encoder/screen_static.h"
#include "codec/h264/encoder/screen_syntax.h"
#include "codec/h264/encoder/thread_pool.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace {

constexpr uint8_t kZigzag[16] = {0, 1,  4,  8,  5, 2,  3,  6,
                                 9, 12, 13, 10, 7, 11, 14, 15};

// A 4x4 block's levels from raster to zigzag order, all sixteen or (Ac)
// the fifteen after the DC.
inline void ZigzagLevels(const int32_t* raster, int32_t* out) {
#if defined(__SSE2__)
  ScanZigzag4x4LevelsSse2(out, raster);
#else
  ScanZigzag4x4Levels(out, raster);
#endif
}
inline void ZigzagLevelsAc(const int32_t* raster, int32_t* out) {
  int32_t z[16];
  ZigzagLevels(raster, z);
  std::memcpy(out, z + 1, 15 * sizeof(int32_t));
}

// Forward multipliers and decoder scales by QP % 6 and position class:
// 0 both coordinates even, 1 both odd, 2 mixed.
constexpr int32_t kMf[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490},
                               {10082, 4194, 6554}, {9362, 3647, 5825},
                               {8192, 3355, 5243},  {7282, 2893, 4559}};
constexpr int32_t kV[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                              {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
constexpr uint8_t kChromaQp[52] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
    18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 29, 30, 31, 32, 32, 33,
    34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
constexpr uint8_t kAlpha[52] = {
    0,  0,  0,  0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,  0,  0,  4,   4,   5,   6,   7,   8,   9,   10,  12,  13,
    15, 17, 20, 22,  25,  28,  32,  36,  40,  45,  50,  56,  63,
    71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
constexpr uint8_t kBeta[52] = {
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, 2,  2,
    2,  3,  3,  3,  3,  4,  4,  4,  6,  6,  7,  7,  8,  8,  9,  9, 10, 10,
    11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};
// tc0 for boundary strength 3, the only strength below 4 in intra pictures.
constexpr uint8_t kTc0Bs3[52] = {
    0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  0,  0, 0, 1,
    1, 1, 1, 1, 1, 1, 1, 1,  1,  2,  2,  2,  2,  3,  3,  3, 4, 4,
    4, 5, 6, 6, 7, 8, 9, 10, 11, 13, 14, 16, 18, 20, 23, 25};

// The highest QP at which a P macroblock weighs 4x4 intra from the source.
// Above it the reconstruction the decoder predicts from drifts too far from
// the source: the estimate flatters 4x4 and detailed pictures lose.
constexpr int32_t kIntra4x4InPMaxQp = 22;

constexpr int32_t PosClass(int32_t i) {
  const int32_t x = i & 3, y = i >> 2;
  if (!(x & 1) && !(y & 1))
    return 0;
  return (x & 1) && (y & 1) ? 1 : 2;
}

// kV by QP % 6 and raster position of a 4x4 block.
constexpr auto kV4x4 = [] {
  std::array<std::array<int32_t, 16>, 6> t{};
  for (int32_t q = 0; q < 6; ++q)
    for (int32_t i = 0; i < 16; ++i)
      t[q][i] = kV[q][PosClass(i)];
  return t;
}();

// kMf by QP % 6 and raster position of a 4x4 block.
constexpr auto kMf4x4 = [] {
  std::array<std::array<int32_t, 16>, 6> t{};
  for (int32_t q = 0; q < 6; ++q)
    for (int32_t i = 0; i < 16; ++i)
      t[q][i] = kMf[q][PosClass(i)];
  return t;
}();

// The same as 16-bit rows for the table's quantiser kernel.
constexpr auto kMf4x4Row = [] {
  std::array<std::array<int16_t, 16>, 6> t{};
  for (int32_t q = 0; q < 6; ++q)
    for (int32_t i = 0; i < 16; ++i)
      t[q][i] = static_cast<int16_t>(kMf4x4[q][i]);
  return t;
}();

// Levels of a 4x4 transform of 8-bit residuals through the table's
// quantiser (32-bit arithmetic: such a coefficient stays within 9180).
void Quant4Block(const SWelsFuncPtrList& k,
                 const int16_t* c,
                 int32_t qp_mod6,
                 int32_t f,
                 int32_t bits,
                 int32_t* levels) {
  k.pfQuantLevels4x4(levels, c, kMf4x4Row[qp_mod6].data(), f, bits);
}

void Quant4Block(const SWelsFuncPtrList& k,
                 const int32_t* c,
                 int32_t qp_mod6,
                 int32_t f,
                 int32_t bits,
                 int32_t* levels) {
  int16_t v[16];
  for (int32_t i = 0; i < 16; ++i)
    v[i] = static_cast<int16_t>(c[i]);
  Quant4Block(k, v, qp_mod6, f, bits, levels);
}

uint8_t Clip255(int32_t v) {
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Residual of a 4x4 block through the core transform, raster order.
void Forward4x4(const SWelsFuncPtrList& k,
                const uint8_t* src,
                int32_t ss,
                const uint8_t* pred,
                int32_t ps,
                int32_t* out) {
  int16_t c[16];
  k.pfDctT4(c, src, ss, pred, ps);
  for (int32_t i = 0; i < 16; ++i)
    out[i] = c[i];
}

using nonzero_mask_internal::NonZeroMask;

// A block's reconstruction from its levels: the prediction alone when none
// is coded (what the inverse transform of zeros gives).
void ReconLevels4x4(const SWelsFuncPtrList& k,
                    const int32_t* levels,
                    int32_t qp,
                    const uint8_t* pred,
                    int32_t ps,
                    uint8_t* dst,
                    int32_t ds) {
  if (!NonZeroMask(levels, 16)) {
    for (int32_t y = 0; y < 4; ++y)
      std::memcpy(dst + y * ds, pred + y * ps, 4);
    return;
  }
  const int32_t* v = kV4x4[qp % 6].data();
  const int32_t shift = qp / 6;
  int16_t c[16];
  for (int32_t i = 0; i < 16; ++i)
    c[i] = static_cast<int16_t>(
        std::clamp((levels[i] * v[i]) << shift, -32768, 32767));
  k.pfIDctT4(dst, ds, pred, ps, c);
}

// Zigzag position of each raster position of a 4x4 block.
constexpr auto kRasterToZigzag = [] {
  std::array<uint8_t, 16> t{};
  for (uint8_t i = 0; i < 16; ++i)
    t[kZigzag[i]] = i;
  return t;
}();

// The levels of a raster 4x4 block in zigzag order from scan position
// `first` (1 leaves out the DC), narrowed to the writer's 16 bits; returns
// how many are not zero. Only the non-zero levels are placed.
int32_t ScanLevels4x4(const int32_t* raster, int32_t first, int16_t* out) {
  uint64_t m = NonZeroMask(raster, 16) & ~static_cast<uint64_t>(first);
  std::memset(out, 0, 16 * sizeof(int16_t));
  int32_t n = 0;
  for (; m; m &= m - 1, ++n) {
    const int32_t r = __builtin_ctzll(m);
    out[kRasterToZigzag[r] - first] = static_cast<int16_t>(raster[r]);
  }
  return n;
}

// The table's 8x8 forward transform of a macroblock's residual, in raster
// order per quadrant. Its four-block kernel reads the source at stride 16
// and the prediction at stride 32 (the SIMD kernels' layouts) and writes
// each block column-major.
void Forward8x8Quadrants(const SWelsFuncPtrList& k,
                         const uint8_t* src,
                         int32_t ss,
                         const uint8_t* pred,
                         int32_t ps,
                         int32_t out[4][64]) {
  alignas(32) uint8_t s16[16 * 16];
  alignas(32) uint8_t p32[16 * 32];
  for (int32_t y = 0; y < 16; ++y) {
    std::memcpy(s16 + 16 * y, src + y * ss, 16);
    std::memcpy(p32 + 32 * y, pred + y * ps, 16);
  }
  alignas(32) int16_t c[4 * 64];
  k.pfDctFourT8(c, s16, p32);
  for (int32_t q = 0; q < 4; ++q)
    for (int32_t v = 0; v < 8; ++v)
      for (int32_t u = 0; u < 8; ++u)
        out[q][v * 8 + u] = c[q * 64 + u * 8 + v];
}

// The 8x8 frame scan, raster positions.
constexpr uint8_t kZigzag8x8Raster[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

int32_t Quant(int32_t w, int32_t mf, int32_t f, int32_t bits) {
  const int32_t a = static_cast<int32_t>(
      (static_cast<int64_t>(std::abs(w)) * mf + f) >> bits);
  return w < 0 ? -a : a;
}

// 4x4 Hadamard, no scaling, raster in and out.
void Hadamard4x4(const int32_t* in, int32_t* out) {
  int32_t t[16];
  for (int32_t y = 0; y < 4; ++y) {
    const int32_t* r = in + y * 4;
    const int32_t a = r[0] + r[1], b = r[2] + r[3];
    const int32_t c = r[0] - r[1], d = r[2] - r[3];
    t[y * 4 + 0] = a + b;
    t[y * 4 + 1] = a - b;
    t[y * 4 + 2] = c - d;
    t[y * 4 + 3] = c + d;
  }
  for (int32_t x = 0; x < 4; ++x) {
    const int32_t a = t[x] + t[4 + x], b = t[8 + x] + t[12 + x];
    const int32_t c = t[x] - t[4 + x], d = t[8 + x] - t[12 + x];
    out[x] = a + b;
    out[4 + x] = a - b;
    out[8 + x] = c - d;
    out[12 + x] = c + d;
  }
}

int32_t Sad(const SWelsFuncPtrList& k,
            const uint8_t* a,
            int32_t as,
            const uint8_t* b,
            int32_t bs,
            int32_t n) {
  const int32_t size = n == 16 ? BLOCK_16x16 : n == 8 ? BLOCK_8x8 : BLOCK_4x4;
  return k.pfSampleSad[size](a, as, b, bs);
}

// Luma block k in coding order: its 4x4 column and row in the macroblock.
int32_t BlkX(int32_t k) {
  return (k & 1) + ((k >> 2) & 1) * 2;
}
int32_t BlkY(int32_t k) {
  return ((k >> 1) & 1) + (k >> 3) * 2;
}

// A level beyond CAVLC's escape fails the block, which sends the
// macroblock back to be coded coarser.
int32_t WriteBlock(const int32_t* levels,
                   int32_t count,
                   int32_t category,
                   int32_t nc,
                   BitStreamWriter* bs) {
  int16_t c[16] = {};
  bool any = false;
  for (int32_t i = 0; i < count; ++i) {
    c[i] = static_cast<int16_t>(levels[i]);
    any |= levels[i] != 0;
  }
  return WriteCavlcResidualBlock(nullptr, c, count - 1, any, category, nc, bs);
}

// coded_block_pattern of intra macroblocks by code number.
constexpr uint8_t kIntraCbpOfCode[48] = {
    47, 31, 15, 0,  23, 27, 29, 30, 7,  11, 13, 14, 39, 43, 45, 46,
    16, 3,  5,  10, 12, 19, 21, 26, 28, 35, 37, 42, 44, 1,  2,  4,
    8,  17, 18, 20, 24, 6,  9,  22, 25, 32, 33, 34, 36, 40, 38, 41};

int32_t IntraCbpCode(int32_t cbp) {
  for (int32_t i = 0; i < 48; ++i)
    if (kIntraCbpOfCode[i] == cbp)
      return i;
  return 0;
}

// Coding index of the 4x4 block at column bx, row by.
int32_t BlkIndex(int32_t bx, int32_t by) {
  return (by >> 1) * 8 + (bx >> 1) * 4 + (by & 1) * 2 + (bx & 1);
}

// Which neighbours 4x4 block k of a macroblock has, from the macroblock's
// own: inside it, a neighbour is there once coded (the upper-right only
// when it comes earlier in coding order).
I4x4Neighbours BlockNeighbours(int32_t k,
                               bool left,
                               bool top,
                               bool top_left,
                               bool top_right_mb) {
  const int32_t bx = BlkX(k), by = BlkY(k);
  I4x4Neighbours n;
  n.left = bx > 0 || left;
  n.top = by > 0 || top;
  n.top_left = bx > 0 && by > 0 ? true
               : by > 0         ? left
               : bx > 0         ? top
                                : top_left;
  n.top_right = by == 0 ? (bx < 3 ? top : top_right_mb)
                        : bx < 3 && BlkIndex(bx + 1, by - 1) < k;
  return n;
}

// Bits-to-SAD weight of a QP, roughly the square root of the usual
// rate-distortion multiplier.
int32_t SadLambda(int32_t qp) {
  static constexpr int32_t kLambda[52] = {
      1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  2,  2,
      2,  2,  3,  3,  3,  4,  4,  4,  5,  6,  6,  7,  8,  9,  10, 11, 13, 14,
      16, 18, 20, 23, 25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};
  return kLambda[qp];
}

int32_t CountNz(const int32_t* v, int32_t n) {
  int32_t k = 0;
  for (int32_t i = 0; i < n; ++i)
    k += v[i] != 0;
  return k;
}

// The weight of estimated bits against squared error in the choice
// between transform and transform skip.
double TransformSkipLambda(int32_t qp) {
  return 0.85 * std::pow(2.0, (qp - 12) / 3.0);
}

// A 4x4 block without transform: the residual scaled by 4 and quantised
// flat with the intra rounding (raster levels), and its reconstruction
// (4 samples a row), which the scale keeps at unit gain.
void TransformSkipLevels(const uint8_t* src,
                         int32_t ss,
                         const uint8_t* pred,
                         int32_t ps,
                         int32_t qp,
                         int32_t* levels,
                         uint8_t* rec) {
  const int32_t qbits = 15 + qp / 6;
  const int32_t f = (1 << qbits) / 3;
  for (int32_t i = 0; i < 16; ++i) {
    const int32_t r = i >> 2, c = i & 3;
    levels[i] = Quant(4 * (src[r * ss + c] - pred[r * ps + c]), kMf[qp % 6][0],
                      f, qbits);
    rec[i] = Clip255(pred[r * ps + c] +
                     ((((levels[i] * kV[qp % 6][0]) << (qp / 6)) + 8) >> 4));
  }
}

}  // namespace

void IntraPlanes::Resize(int32_t mb_w, int32_t mb_h) {
  iMbWidth = mb_w;
  iMbHeight = mb_h;
  y.assign(static_cast<size_t>(mb_w) * mb_h * 256, 0);
  u.assign(static_cast<size_t>(mb_w) * mb_h * 64, 128);
  v.assign(static_cast<size_t>(mb_w) * mb_h * 64, 128);
}

void IntraPlanes::ResizeUnfilled(int32_t mb_w, int32_t mb_h) {
  iMbWidth = mb_w;
  iMbHeight = mb_h;
  y.resize(static_cast<size_t>(mb_w) * mb_h * 256);
  u.resize(static_cast<size_t>(mb_w) * mb_h * 64);
  v.resize(static_cast<size_t>(mb_w) * mb_h * 64);
}

int32_t WrapQpDelta(int32_t delta) {
  return ((delta + 26) % 52 + 52) % 52 - 26;
}

int32_t ChromaQp(int32_t qp, int32_t offset) {
  return kChromaQp[std::clamp(qp + offset, 0, 51)];
}

int32_t WriteMbQpDelta(BitStreamWriter* bs, int32_t delta) {
  return BsWriteSE(bs, WrapQpDelta(delta));
}

// More than any CABAC macroblock writes: at most 7 bits a bin, and
// under 100 bins for each of its at most 512 coefficients (a level's
// exponential-Golomb suffix included) and 64 vector components.
constexpr ptrdiff_t kMaxCabacMbBytes = 64 * 1024;

int32_t CheckMbRoom(const BitStreamWriter* bs) {
  return bs->pEndBuf - bs->pCurBuf - 1 < 800 ? ENC_RESULT_VLC_OVERFLOW
                                             : ENC_RESULT_OK;
}

void IntraPictureCoder::Begin(const IntraPlanes* src,
                              IntraPlanes* rec,
                              const std::vector<int16_t>* slice_of_mb,
                              int32_t chroma_qp_offset) {
  if (!k_)
    SetKernels(nullptr);
  src_ = src;
  rec_ = rec;
  slice_of_mb_ = slice_of_mb;
  chroma_qp_offset_ = chroma_qp_offset;
  const size_t mbs = static_cast<size_t>(src->iMbWidth) * src->iMbHeight;
  mb_qp_.assign(mbs, 0);
  nz_.assign(mbs * 24, 0);
  modes_.assign(mbs * 16, 2);
  is4x4_.assign(mbs, 0);
  i16_mode_.assign(mbs, 2);
  chroma_mode_.assign(mbs, 0);
  kind_.assign(mbs, kMbIntra);
  mv_.assign(mbs * 32, 0);
  search_mv_.assign(mbs * 2, 0);
  part_.assign(mbs, 0);
  mb_cost_.assign(mbs, 0);
  skip_cost_.assign(mbs, 0);
  bg_skip_.assign(mbs, 0);
  skips_by_sad_ = 0;
  forced_skips_ = 0;
  searches_ = 0;
  ref_ = nullptr;
  refs_[0] = nullptr;
  num_refs_ = 1;
  cur_ref_ = 0;
  ref_idx_.assign(mbs, 0);
  background_ = nullptr;
  advisor_ = nullptr;
  vaa_sad8x8_ = nullptr;
  t8x8_.assign(mbs, 0);
  bc_.assign(mbs, 0);
  ts_.assign(mbs, 0);
  edges_filtered_ = 0;
  cabac_writer_.BeginPicture(src->iMbWidth, static_cast<int32_t>(mbs));
  dyn_cuts_ = 0;
}

void IntraPictureCoder::AdoptMacroblocks(const IntraPictureCoder& from,
                                         int32_t first,
                                         int32_t end) {
  TakeMacroblocks(from, first, end);
  AddCounters(from);
}

void IntraPictureCoder::TakeMacroblocks(const IntraPictureCoder& from,
                                        int32_t first,
                                        int32_t end) {
  const auto take = [first, end](auto& to, const auto& src, size_t per_mb) {
    std::copy(src.begin() + static_cast<ptrdiff_t>(first * per_mb),
              src.begin() + static_cast<ptrdiff_t>(end * per_mb),
              to.begin() + static_cast<ptrdiff_t>(first * per_mb));
  };
  take(mb_qp_, from.mb_qp_, 1);
  take(nz_, from.nz_, 24);
  take(modes_, from.modes_, 16);
  take(is4x4_, from.is4x4_, 1);
  take(i16_mode_, from.i16_mode_, 1);
  take(chroma_mode_, from.chroma_mode_, 1);
  take(kind_, from.kind_, 1);
  take(mv_, from.mv_, 32);
  take(search_mv_, from.search_mv_, 2);
  take(part_, from.part_, 1);
  take(mb_cost_, from.mb_cost_, 1);
  take(skip_cost_, from.skip_cost_, 1);
  take(bg_skip_, from.bg_skip_, 1);
  take(t8x8_, from.t8x8_, 1);
  take(bc_, from.bc_, 1);
  take(ts_, from.ts_, 1);
  take(ref_idx_, from.ref_idx_, 1);
}

void IntraPictureCoder::AddCounters(const IntraPictureCoder& from) {
  searches_ += from.searches_;
  skips_by_sad_ += from.skips_by_sad_;
  forced_skips_ += from.forced_skips_;
  dyn_cuts_ += from.dyn_cuts_;
}

namespace {

const SWelsFuncPtrList& PortableKernels() {
  static const SWelsFuncPtrList table = [] {
    SWelsFuncPtrList t{};
    InitKernelFunctions(&t, 0);
    return t;
  }();
  return table;
}

}  // namespace

void IntraPictureCoder::SetReferences(const RefPicture* const* refs,
                                      int32_t n) {
  num_refs_ = std::clamp(n, 1, kMaxListRefs);
  for (int32_t i = 0; i < num_refs_; ++i)
    refs_[i] = refs[i];
  ref_ = refs_[0];
  cur_ref_ = 0;
}

int32_t IntraPictureCoder::RefIdxBits(int32_t ref) const {
  if (num_refs_ <= 1)
    return 0;
  return num_refs_ == 2 ? 1 : BsSizeUE(static_cast<uint32_t>(ref));
}

void IntraPictureCoder::SetKernels(const SWelsFuncPtrList* kernels) {
  k_ = kernels ? kernels : &PortableKernels();
}

IntraPictureCoder IntraPictureCoder::CopyForSlice() const {
  IntraPictureCoder c = *this;
  c.searches_ = 0;
  c.skips_by_sad_ = 0;
  c.forced_skips_ = 0;
  c.dyn_cuts_ = 0;
  return c;
}

void IntraPictureCoder::AssignForSlice(const IntraPictureCoder& from) {
  *this = from;
  searches_ = 0;
  skips_by_sad_ = 0;
  forced_skips_ = 0;
  dyn_cuts_ = 0;
}

bool IntraPictureCoder::Available(int32_t mb, int32_t nb) const {
  return nb >= 0 && nb < mb && (*slice_of_mb_)[nb] == (*slice_of_mb_)[mb];
}

// What the decision of an intra macroblock chose, for the syntax writer
// and the reconstruction: the modes, the quantised levels and the coded
// block pattern; or, when a copy from the picture itself won, its vectors.
struct IntraPictureCoder::SIMbDecision {
  bool left = false, top = false;
  int32_t bvx = 0, bvy = 0, bpx = 0, bpy = 0;
  int32_t best_mode = 2;  // 16x16: 0 vertical, 1 horizontal, 2 DC, 3 plane
  uint8_t best_pred[256];
  int32_t cmode_best = 0;  // chroma: 0 DC, 1 horizontal, 2 vertical, 3 plane
  uint8_t cbest[2][64];
  int32_t dc_levels[16];  // raster over the block grid
  int32_t ac_levels[16][16] = {};
  int32_t cbp_luma = 0;
  int32_t qpc = 0;
  int32_t cdc_levels[2][4];
  int32_t cac_levels[2][4][16] = {};
  int32_t cbp_chroma = 0;
  bool use4x4 = false;
  int32_t modes4[16];
  int32_t levels4[16][16] = {};
  int32_t cbp4 = 0;
  uint32_t ts4 = 0;  // blocks coded without transform, in coding order
};

int32_t IntraPictureCoder::LumaNc(int32_t mb, int32_t bx, int32_t by) const {
  const int32_t w = src_->iMbWidth;
  int32_t na = -1, nb = -1;
  if (bx > 0)
    na = nz_[mb * 24 + by * 4 + bx - 1];
  else if (mb % w > 0 && Available(mb, mb - 1))
    na = nz_[(mb - 1) * 24 + by * 4 + 3];
  if (by > 0)
    nb = nz_[mb * 24 + (by - 1) * 4 + bx];
  else if (Available(mb, mb - w))
    nb = nz_[(mb - w) * 24 + 12 + bx];
  if (na >= 0 && nb >= 0)
    return (na + nb + 1) >> 1;
  return na >= 0 ? na : (nb >= 0 ? nb : 0);
}

int32_t IntraPictureCoder::PredictedMode(int32_t mb,
                                         int32_t bx,
                                         int32_t by) const {
  const int32_t w = src_->iMbWidth;
  int32_t a, b;
  if (bx > 0)
    a = modes_[mb * 16 + by * 4 + bx - 1];
  else if (mb % w > 0 && Available(mb, mb - 1))
    a = modes_[(mb - 1) * 16 + by * 4 + 3];
  else
    return 2;
  if (by > 0)
    b = modes_[mb * 16 + (by - 1) * 4 + bx];
  else if (Available(mb, mb - w))
    b = modes_[(mb - w) * 16 + 12 + bx];
  else
    return 2;
  return std::min(a, b);
}

int32_t IntraPictureCoder::ChromaNc(int32_t mb,
                                    int32_t c,
                                    int32_t bx,
                                    int32_t by) const {
  const int32_t w = src_->iMbWidth;
  const int32_t base = 16 + c * 4;
  int32_t na = -1, nb = -1;
  if (bx > 0)
    na = nz_[mb * 24 + base + by * 2];
  else if (mb % w > 0 && Available(mb, mb - 1))
    na = nz_[(mb - 1) * 24 + base + by * 2 + 1];
  if (by > 0)
    nb = nz_[mb * 24 + base + bx];
  else if (Available(mb, mb - w))
    nb = nz_[(mb - w) * 24 + base + 2 + bx];
  if (na >= 0 && nb >= 0)
    return (na + nb + 1) >> 1;
  return na >= 0 ? na : (nb >= 0 ? nb : 0);
}

bool IntraPictureCoder::MdDecideIMb(int32_t mb, int32_t qp, SIMbDecision* d) {
  const int32_t w = src_->iMbWidth;
  const int32_t mx = mb % w, my = mb / w;
  const int32_t ls = src_->LumaStride(), cs = src_->ChromaStride();
  const uint8_t* sy = src_->y.data() + my * 16 * ls + mx * 16;
  uint8_t* ry = rec_->y.data() + my * 16 * ls + mx * 16;
  const bool left = mx > 0 && Available(mb, mb - 1);
  const bool top = Available(mb, mb - w);
  const bool top_left = mx > 0 && Available(mb, mb - w - 1);

  // Luma 16x16 mode: the candidates the neighbours allow, least cost wins.
  // Modes: 0 vertical, 1 horizontal, 2 DC, 3 plane.
  // Outside the low-complexity set every intra cost is a SATD plus lambda
  // times the mode's bits (ue(v) of the coded mode: 1, 3, 3, 5 bits).
  static constexpr int32_t kModeBits[4] = {1, 3, 3, 5};
  const int32_t lambda = SadLambda(qp);
  uint8_t pred[256];
  auto& best_pred = d->best_pred;
  int32_t best_mode = 2, best_cost = -1, best_weighed = -1;
  const auto predict16 = [&](int32_t mode, uint8_t* out) {
    if (mode == 0)
      I16x16PredV(out, ry, ls);
    else if (mode == 1)
      I16x16PredH(out, ry, ls);
    else if (mode == 3)
      k_->pfGetLumaI16x16Pred[3](out, ry, ls);
    else if (top && left)
      I16x16PredDc(out, ry, ls);
    else if (left)
      I16x16PredDcLeft(out, ry, ls);
    else if (top)
      I16x16PredDcTop(out, ry, ls);
    else
      I16x16PredDc128(out, ry, ls);
  };
  // Vertical, horizontal and DC costed in one pass without predicting
  // them; only the mode taken is predicted. Weighed by SATD the kernel's
  // mode weights are these less one lambda each; by SAD there are none.
  const bool satd_together = intra_satd_ && !block_copy_ && top && left &&
                             k_->pfIntra16x16ThreeModeSatd;
  const bool sad_together =
      !intra_satd_ && top && left && k_->pfIntra16x16ThreeModeSad;
  const bool together = satd_together || sad_together;
  if (together) {
    uint8_t* dec = ry;
    uint8_t* enc = const_cast<uint8_t*>(sy);
    if (satd_together) {
      best_weighed = k_->pfIntra16x16ThreeModeSatd(dec, ls, enc, ls, nullptr,
                                                   &best_mode, lambda) +
                     lambda * kModeBits[0];
      best_cost = 0;
    } else {
      best_cost = best_weighed = k_->pfIntra16x16ThreeModeSad(
          dec, ls, enc, ls, nullptr, &best_mode, 0);
    }
    if (top_left) {
      predict16(3, best_pred);
      const int32_t weighed =
          satd_together ? k_->pfSampleSatd[BLOCK_16x16](sy, ls, best_pred, 16) +
                              lambda * kModeBits[3]
                        : Sad(*k_, sy, ls, best_pred, 16, 16);
      if (weighed < best_weighed) {
        best_weighed = weighed;
        if (sad_together)
          best_cost = weighed;
        best_mode = 3;
      }
    }
    if (best_mode != 3)
      predict16(best_mode, best_pred);
  }
  for (int32_t mode = 0; mode < 4 && !together; ++mode) {
    if ((mode == 0 && !top) || (mode == 1 && !left) ||
        (mode == 3 && !(top && left && top_left)))
      continue;
    predict16(mode, pred);
    // The SAD stays what a block copy is weighed against.
    const int32_t cost =
        !intra_satd_ || block_copy_ ? Sad(*k_, sy, ls, pred, 16, 16) : 0;
    const int32_t weighed =
        intra_satd_ ? k_->pfSampleSatd[BLOCK_16x16](sy, ls, pred, 16) +
                          lambda * kModeBits[mode]
                    : cost;
    if (best_cost < 0 || weighed < best_weighed) {
      best_cost = cost;
      best_weighed = weighed;
      best_mode = mode;
      std::memcpy(best_pred, pred, 256);
    }
  }
  bc_[mb] = 0;
  ts_[mb] = 0;
  if (FindBlockCopy(mb, qp, best_cost, &d->bvx, &d->bvy, &d->bpx, &d->bpy))
    return true;

  // Chroma mode, both planes together. Modes: 0 DC, 1 horizontal,
  // 2 vertical, 3 plane.
  const int32_t coff = my * 8 * cs + mx * 8;
  const uint8_t* sc[2] = {src_->u.data() + coff, src_->v.data() + coff};
  uint8_t* rc[2] = {rec_->u.data() + coff, rec_->v.data() + coff};
  uint8_t cpred[2][64];
  auto& cbest = d->cbest;
  int32_t cmode_best = 0, ccost_best = -1;
  for (int32_t mode = 0; mode < 4; ++mode) {
    if ((mode == 1 && !left) || (mode == 2 && !top) ||
        (mode == 3 && !(top && left && top_left)))
      continue;
    int32_t cost = 0;
    for (int32_t c = 0; c < 2; ++c) {
      if (mode == 1)
        IChromaPredH(cpred[c], rc[c], cs);
      else if (mode == 2)
        IChromaPredV(cpred[c], rc[c], cs);
      else if (mode == 3)
        k_->pfGetChromaPred[3](cpred[c], rc[c], cs);
      else if (top && left)
        IChromaPredDc(cpred[c], rc[c], cs);
      else if (left)
        IChromaPredDcLeft(cpred[c], rc[c], cs);
      else if (top)
        IChromaPredDcTop(cpred[c], rc[c], cs);
      else
        IChromaPredDc128(cpred[c], rc[c], cs);
      cost += intra_satd_ ? k_->pfSampleSatd[BLOCK_8x8](sc[c], cs, cpred[c], 8)
                          : Sad(*k_, sc[c], cs, cpred[c], 8, 8);
    }
    if (intra_satd_)
      cost += lambda * kModeBits[mode];
    if (ccost_best < 0 || cost < ccost_best) {
      ccost_best = cost;
      cmode_best = mode;
      std::memcpy(cbest, cpred, sizeof(cbest));
    }
  }

  // Luma: transforms, DC Hadamard, quantisation.
  const int32_t qbits = 15 + qp / 6;
  const int32_t f = (1 << qbits) / 3;
  // Blocks in coding order, four (an 8x8 quadrant) a kernel call.
  int16_t coef[16][16];
  int32_t dc[16];  // raster over the block grid
  auto& ac_levels = d->ac_levels;
  for (int32_t q = 0; q < 4; ++q) {
    const int32_t qx = (q & 1) * 8, qy = (q >> 1) * 8;
    k_->pfDctFourT4(coef[4 * q], sy + qy * ls + qx, ls,
                    best_pred + qy * 16 + qx, 16);
    k_->pfQuantLevelsFour4x4(ac_levels[4 * q], coef[4 * q],
                             kMf4x4Row[qp % 6].data(), f, qbits);
  }
  for (int32_t k = 0; k < 16; ++k)
    dc[BlkY(k) * 4 + BlkX(k)] = coef[k][0];
  int32_t dch[16];
  auto& dc_levels = d->dc_levels;
  Hadamard4x4(dc, dch);
  for (int32_t i = 0; i < 16; ++i)
    dc_levels[i] = Quant(dch[i] >> 1, kMf[qp % 6][0], 2 * f, qbits + 1);
  bool any_ac = false;
  for (int32_t k = 0; k < 16; ++k)
    ac_levels[k][0] = 0;  // the DC goes through the Hadamard
  for (int32_t q = 0; q < 4; ++q)
    any_ac |= NonZeroMask(ac_levels[4 * q], 64) != 0;
  const int32_t cbp_luma = any_ac ? 15 : 0;

  // Chroma.
  const int32_t qpc = ChromaQp(qp, chroma_qp_offset_);
  const int32_t cqbits = 15 + qpc / 6;
  const int32_t cf = (1 << cqbits) / 3;
  auto& cdc_levels = d->cdc_levels;
  auto& cac_levels = d->cac_levels;
  bool any_cdc = false, any_cac = false;
  for (int32_t c = 0; c < 2; ++c) {
    int16_t cc[4][16];
    k_->pfDctFourT4(cc[0], sc[c], cs, cbest[c], 8);
    k_->pfQuantLevelsFour4x4(cac_levels[c][0], cc[0], kMf4x4Row[qpc % 6].data(),
                             cf, cqbits);
    for (int32_t b = 0; b < 4; ++b)
      cac_levels[c][b][0] = 0;
    any_cac |= NonZeroMask(cac_levels[c][0], 64) != 0;
    const int32_t h[4] = {cc[0][0] + cc[1][0] + cc[2][0] + cc[3][0],
                          cc[0][0] - cc[1][0] + cc[2][0] - cc[3][0],
                          cc[0][0] + cc[1][0] - cc[2][0] - cc[3][0],
                          cc[0][0] - cc[1][0] - cc[2][0] + cc[3][0]};
    for (int32_t i = 0; i < 4; ++i) {
      cdc_levels[c][i] = Quant(h[i], kMf[qpc % 6][0], 2 * cf, cqbits + 1);
      any_cdc |= cdc_levels[c][i] != 0;
    }
  }
  const int32_t cbp_chroma = any_cac ? 2 : (any_cdc ? 1 : 0);

  // 4x4 prediction, tried block by block on the reconstruction itself
  // (every block predicts from the ones before it).
  // Macroblocks in the block-copy form may code each 4x4 block without
  // transform; the cheaper coding in distortion plus estimated bits wins.
  const bool ts_trial = cabac_ && block_copy_ && mb != slice_first_mb_;
  const double ts_lambda = TransformSkipLambda(qp);
  uint32_t ts4 = 0;  // per block in coding order
  int32_t cost4 = 0;
  auto& modes4 = d->modes4;
  auto& levels4 = d->levels4;
  const bool top_right_mb = mx + 1 < w && Available(mb, mb - w + 1);
  // 4x4 is taken only below this; block costs are never negative, so a
  // running total that reaches it ends the trial with the same decision.
  // Weighed costs: 4x4 pays 24 lambda for its macroblock type and must
  // come in strictly below the 16x16 cost.
  const int32_t cost4_limit =
      intra_satd_ ? best_weighed - 24 * lambda : best_cost + 6 * lambda;
  // The fast decision tries 4x4 only where the block has detail enough
  // for it to pay.
  bool trial_done = !fast_intra4x4_ || IsIntraComplex(sy, ls);
  for (int32_t k = 0; k < 16 && trial_done; ++k) {
    const int32_t bx = BlkX(k), by = BlkY(k);
    uint8_t* rb = ry + by * 4 * ls + bx * 4;
    const uint8_t* sb = sy + by * 4 * ls + bx * 4;
    const I4x4Neighbours nb =
        BlockNeighbours(k, left, top, top_left, top_right_mb);
    const bool l4 = nb.left, t4 = nb.top, tl4 = nb.top_left;
    const bool tr4 = nb.top_right;
    const int32_t predicted = PredictedMode(mb, bx, by);
    // Every mode predicted at once from one read of the neighbours; the
    // trial then only costs the modes it tries.
    uint8_t p9[9][16];
    k_->pfI4x4PredAll(p9, rb, ls, nb);
    // Weighed in SATD, all nine costs come from one call.
    int32_t satd9[9];
    if (intra_satd_)
      k_->pfSatd4x4Nine(sb, ls, p9, satd9);
    const uint8_t* best4 = p9[2];
    int32_t bm = 2, bc = -1;
    // Costs one mode; a strictly cheaper one becomes the best.
    const auto try_mode = [&](int32_t mode) {
      const uint8_t* p4 = p9[mode];
      const int32_t c =
          (intra_satd_ ? satd9[mode] : Sad(*k_, sb, ls, p4, 4, 4)) +
          lambda * (mode == predicted ? 1 : 4);
      if (bc < 0 || c < bc) {
        bc = c;
        bm = mode;
        best4 = p4;
      }
      return c;
    };
    if (fast_intra4x4_ && t4 && l4 && tl4) {
      // With every neighbour there, at most six modes: the three plain
      // ones, then the diagonals leaning the way the better of vertical
      // and horizontal points.
      try_mode(2);
      const int32_t c_h = try_mode(1);
      const int32_t c_v = try_mode(0);
      if (c_v < c_h) {
        if (tr4) {
          const int32_t c_vr = try_mode(5);
          const int32_t c_vl = try_mode(7);
          if (c_vr < c_v || c_vl < c_v)
            try_mode(c_vr < c_vl ? 4 : 3);
        } else {
          try_mode(4);
          try_mode(5);
        }
      } else {
        const int32_t c_hd = try_mode(6);
        const int32_t c_hu = try_mode(8);
        if ((c_hd < c_h || c_hu < c_h) && (c_hd < c_hu || tr4))
          try_mode(c_hd < c_hu ? 4 : 3);
      }
    } else {
      for (int32_t mode = 0; mode < 9; ++mode) {
        const bool ok =
            mode == 2 || ((mode == 0 || mode == 3 || mode == 7) && t4) ||
            ((mode == 1 || mode == 8) && l4) ||
            ((mode == 4 || mode == 5 || mode == 6) && t4 && l4 && tl4);
        if (ok)
          try_mode(mode);
      }
    }
    cost4 += bc;
    if (cost4 >= cost4_limit) {
      trial_done = false;
      break;
    }
    modes4[k] = bm;
    modes_[mb * 16 + by * 4 + bx] = static_cast<int8_t>(bm);
    int32_t c4[16];
    Forward4x4(*k_, sb, ls, best4, 4, c4);
    Quant4Block(*k_, c4, qp % 6, f, qbits, levels4[k]);
    ReconLevels4x4(*k_, levels4[k], qp, best4, 4, rb, ls);
    if (ts_trial) {
      int32_t lv[16];
      uint8_t rs[16];
      TransformSkipLevels(sb, ls, best4, 4, qp, lv, rs);
      if (Ssd4x4(sb, ls, rs, 4) + ts_lambda * TrialBlockBits(lv, true) <
          Ssd4x4(sb, ls, rb, ls) +
              ts_lambda * TrialBlockBits(levels4[k], false)) {
        std::memcpy(levels4[k], lv, sizeof(lv));
        ts4 |= 1u << k;
        for (int32_t y = 0; y < 4; ++y)
          std::memcpy(rb + y * ls, rs + 4 * y, 4);
      }
    }
  }
  const bool use4x4 = trial_done && cost4 < cost4_limit;
  if (!use4x4) {
    for (int32_t i = 0; i < 16; ++i) {
      modes_[mb * 16 + i] = 2;
      modes4[i] = 2;
    }
  }
  is4x4_[mb] = use4x4;
  i16_mode_[mb] = static_cast<uint8_t>(best_mode);
  chroma_mode_[mb] = static_cast<uint8_t>(cmode_best);
  int32_t cbp4 = 0;
  for (int32_t k = 0; k < 16 && use4x4; ++k)
    if (CountNz(levels4[k], 16))
      cbp4 |= 1 << (k >> 2);

  d->left = left;
  d->top = top;
  d->best_mode = best_mode;
  d->cmode_best = cmode_best;
  d->cbp_luma = cbp_luma;
  d->cbp_chroma = cbp_chroma;
  d->qpc = qpc;
  d->use4x4 = use4x4;
  d->cbp4 = cbp4;
  d->ts4 = ts4;
  return false;
}

int32_t IntraPictureCoder::WelsSpatialWriteMbSyn(int32_t mb,
                                                 int32_t qp,
                                                 const SIMbDecision& d,
                                                 int32_t* prev_qp,
                                                 BitStreamWriter* bs) {
  const bool use4x4 = d.use4x4;
  const int32_t best_mode = d.best_mode, cmode_best = d.cmode_best;
  const int32_t cbp4 = d.cbp4, cbp_luma = d.cbp_luma;
  const int32_t cbp_chroma = d.cbp_chroma;
  const auto& modes4 = d.modes4;
  const auto& levels4 = d.levels4;
  const auto& dc_levels = d.dc_levels;
  const auto& ac_levels = d.ac_levels;
  const auto& cdc_levels = d.cdc_levels;
  const auto& cac_levels = d.cac_levels;
  int32_t r;
  uint8_t* nz = &nz_[mb * 24];
  std::memset(nz, 0, 24);
  int16_t scanned[16];
  int32_t rc_ = ENC_RESULT_OK;
  kind_[mb] = kMbIntra;
  SetMbMv(mb, 0, 0, 4, 4, 0, 0);
  t8x8_[mb] = 0;
  if (cabac_) {
    // CABAC writes the macroblock from its own syntax (CodeMb); only the
    // counts of non-zero levels, which the loop filter and the
    // neighbours read, are kept here. CountNz needs no scan order.
    for (int32_t k = 0; k < 16; ++k) {
      const int32_t i = BlkY(k) * 4 + BlkX(k);
      if (use4x4)
        nz[i] = (cbp4 >> (k >> 2)) & 1
                    ? static_cast<uint8_t>(CountNz(levels4[k], 16))
                    : 0;
      else if (cbp_luma)
        nz[i] = static_cast<uint8_t>(CountNz(ac_levels[k] + 1, 15));
    }
    for (int32_t c = 0; c < 2 && cbp_chroma == 2; ++c)
      for (int32_t b = 0; b < 4; ++b)
        nz[16 + c * 4 + b] =
            static_cast<uint8_t>(CountNz(cac_levels[c][b] + 1, 15));
    return ENC_RESULT_OK;
  }
  if (use4x4) {
    r = BsWriteUE(bs, static_cast<uint32_t>(mb_type_offset_));
    if (transform8x8_)
      r |= BsWriteOneBit(bs, false);  // transform_size_8x8_flag: 4x4
    for (int32_t k = 0; k < 16; ++k) {
      const int32_t predicted = PredictedMode(mb, BlkX(k), BlkY(k));
      // The predicted mode of block k reads its neighbours' final modes,
      // all set above.
      if (modes4[k] == predicted) {
        r |= BsWriteOneBit(bs, true);
      } else {
        r |= BsWriteOneBit(bs, false);
        r |=
            BsWriteBits(bs, 3,
                        static_cast<uint32_t>(
                            modes4[k] < predicted ? modes4[k] : modes4[k] - 1));
      }
    }
    r |= BsWriteUE(bs, static_cast<uint32_t>(cmode_best));
    const int32_t cbp = cbp4 | (cbp_chroma << 4);
    r |= BsWriteUE(bs, static_cast<uint32_t>(IntraCbpCode(cbp)));
    if (cbp) {
      r |= WriteMbQpDelta(bs, qp - *prev_qp);
      *prev_qp = qp;
    }
    if (r)
      return ENC_RESULT_BUFFER_OVERFLOW;
    for (int32_t k = 0; k < 16; ++k) {
      if (!(cbp4 & (1 << (k >> 2))))
        continue;
      const int32_t n = ScanLevels4x4(levels4[k], 0, scanned);
      const int32_t bx = BlkX(k), by = BlkY(k);
      rc_ = WriteCavlcResidualBlock(nullptr, scanned, 15, n > 0, 1,
                                    LumaNc(mb, bx, by), bs);
      if (rc_)
        return rc_;
      nz[by * 4 + bx] = static_cast<uint8_t>(n);
    }
  } else {
    r = BsWriteUE(bs,
                  static_cast<uint32_t>(mb_type_offset_ + 1 + best_mode +
                                        4 * cbp_chroma + (cbp_luma ? 12 : 0)));
    r |= BsWriteUE(bs, static_cast<uint32_t>(cmode_best));
    r |= WriteMbQpDelta(bs, qp - *prev_qp);
    *prev_qp = qp;
    if (r)
      return ENC_RESULT_BUFFER_OVERFLOW;
    const int32_t ndc = ScanLevels4x4(dc_levels, 0, scanned);
    rc_ = WriteCavlcResidualBlock(nullptr, scanned, 15, ndc > 0, 0,
                                  LumaNc(mb, 0, 0), bs);
    if (rc_)
      return rc_;
    if (cbp_luma) {
      for (int32_t k = 0; k < 16; ++k) {
        const int32_t n = ScanLevels4x4(ac_levels[k], 1, scanned);
        const int32_t bx = BlkX(k), by = BlkY(k);
        rc_ = WriteCavlcResidualBlock(nullptr, scanned, 14, n > 0, 2,
                                      LumaNc(mb, bx, by), bs);
        if (rc_)
          return rc_;
        nz[by * 4 + bx] = static_cast<uint8_t>(n);
      }
    }
  }
  if (cbp_chroma) {
    for (int32_t c = 0; c < 2; ++c) {
      rc_ = WriteBlock(cdc_levels[c], 4, kCavlcChromaDcCategory,
                       kCavlcChromaDcNc, bs);
      if (rc_)
        return rc_;
    }
  }
  if (cbp_chroma == 2) {
    for (int32_t c = 0; c < 2; ++c) {
      for (int32_t b = 0; b < 4; ++b) {
        const int32_t n = ScanLevels4x4(cac_levels[c][b], 1, scanned);
        rc_ = WriteCavlcResidualBlock(nullptr, scanned, 14, n > 0, 4,
                                      ChromaNc(mb, c, b & 1, b >> 1), bs);
        if (rc_)
          return rc_;
        nz[16 + c * 4 + b] = static_cast<uint8_t>(n);
      }
    }
  }
  return ENC_RESULT_OK;
}

int32_t IntraPictureCoder::CodeMb(int32_t mb,
                                  int32_t qp,
                                  int32_t* prev_qp,
                                  BitStreamWriter* bs) {
  const int32_t cabac_last_qp = *prev_qp;
  SIMbDecision dec;
  if (MdDecideIMb(mb, qp, &dec))
    return CodeBlockCopyMb(mb, qp, prev_qp, dec.bvx, dec.bvy, dec.bpx, dec.bpy);
  if (const int32_t written = WelsSpatialWriteMbSyn(mb, qp, dec, prev_qp, bs))
    return written;
  const int32_t w = src_->iMbWidth;
  const int32_t mx = mb % w, my = mb / w;
  const int32_t ls = src_->LumaStride(), cs = src_->ChromaStride();
  uint8_t* ry = rec_->y.data() + my * 16 * ls + mx * 16;
  const int32_t coff = my * 8 * cs + mx * 8;
  uint8_t* rc[2] = {rec_->u.data() + coff, rec_->v.data() + coff};
  const bool left = dec.left, top = dec.top, use4x4 = dec.use4x4;
  const int32_t best_mode = dec.best_mode, cmode_best = dec.cmode_best;
  const int32_t cbp4 = dec.cbp4, cbp_luma = dec.cbp_luma;
  const int32_t cbp_chroma = dec.cbp_chroma, qpc = dec.qpc;
  const uint32_t ts4 = dec.ts4;
  const auto& best_pred = dec.best_pred;
  const auto& cbest = dec.cbest;
  const auto& modes4 = dec.modes4;
  const auto& levels4 = dec.levels4;
  const auto& dc_levels = dec.dc_levels;
  const auto& ac_levels = dec.ac_levels;
  const auto& cdc_levels = dec.cdc_levels;
  const auto& cac_levels = dec.cac_levels;
  if (cabac_) {
    CabacMbSyntax& cs_ = cabac_mb_;
    ClearCabacMbHeader(&cs_);
    cs_.eType = use4x4 ? kCabacMbI4x4 : kCabacMbI16x16;
    cs_.bBlockCopy = block_copy_ && mb != slice_first_mb_;
    cs_.iCbp = (use4x4 ? cbp4 : (cbp_luma ? 15 : 0)) | (cbp_chroma << 4);
    cs_.iQp = qp;
    cs_.iI16Mode = best_mode;
    cs_.iChromaMode = cmode_best;
    for (int32_t k = 0; k < 16; ++k) {
      // The 4x4 modes are coded for 4x4 macroblocks alone.
      if (use4x4) {
        const int32_t predicted = PredictedMode(mb, BlkX(k), BlkY(k));
        cs_.uiPrevModeFlag[k] = modes4[k] == predicted;
        cs_.uiRemMode[k] = static_cast<uint8_t>(
            modes4[k] < predicted ? modes4[k] : modes4[k] - 1);
      }
      // The writer reads only the blocks the pattern codes, each written
      // whole here.
      if ((cs_.iCbp >> (k >> 2)) & 1) {
        if (use4x4) {
          ZigzagLevels(levels4[k], cs_.iLuma[k]);
        } else {
          ZigzagLevelsAc(ac_levels[k], cs_.iLuma[k]);
        }
      }
      if (use4x4 && ((ts4 >> k) & 1)) {
        cs_.uiTransformSkip[k] = 1;
        TransformSkipOrder(levels4[k], cs_.iLuma[k]);
        if (CountNz(levels4[k], 16))
          ts_[mb] =
              static_cast<uint16_t>(ts_[mb] | (1u << (BlkY(k) * 4 + BlkX(k))));
      }
      cs_.iLumaDc[k] = dc_levels[kZigzag[k]];
    }
    for (int32_t c = 0; c < 2 && cbp_chroma; ++c) {
      for (int32_t b = 0; b < 4; ++b) {
        cs_.iChromaDc[c][b] = cdc_levels[c][b];
        if (cbp_chroma == 2)
          ZigzagLevelsAc(cac_levels[c][b], cs_.iChromaAc[c][b]);
      }
    }
    int32_t last_qp = cabac_last_qp;
    const int32_t rcc =
        cabac_writer_.WelsSpatialWriteMbSynCabac(mb, left, top, cs_, &last_qp);
    if (rcc)
      return rcc;
    *prev_qp = last_qp;
  }
  // A 4x4 macroblock with nothing coded keeps the QP before it.
  mb_qp_[mb] = static_cast<int8_t>(*prev_qp);

  // Reconstruction, exactly as a decoder does it (4x4 luma is already).
  int32_t dcr[16];
  Hadamard4x4(dc_levels, dcr);
  const int32_t ls0 = 16 * kV[qp % 6][0];
  for (int32_t i = 0; i < 16; ++i) {
    if (qp >= 36)
      dcr[i] = (dcr[i] * ls0) << (qp / 6 - 6);
    else
      dcr[i] = (dcr[i] * ls0 + (1 << (5 - qp / 6))) >> (6 - qp / 6);
  }
  // Levels a coded block pattern leaves out are not sent, so the decoder
  // adds none of them.
  static constexpr int32_t kNoLevels[64] = {};
  for (int32_t q = 0; q < 4 && !use4x4; ++q) {
    const int32_t qx = (q & 1) * 8, qy = (q >> 1) * 8;
    const int32_t bx = qx / 4, by = qy / 4;
    const int32_t dc[4] = {dcr[by * 4 + bx], dcr[by * 4 + bx + 1],
                           dcr[by * 4 + bx + 4], dcr[by * 4 + bx + 5]};
    k_->pfReconLevelsFour4x4(ry + qy * ls + qx, ls, best_pred + qy * 16 + qx,
                             16, cbp_luma ? ac_levels[4 * q] : kNoLevels,
                             kV4x4[qp % 6].data(), qp / 6, dc);
  }
  for (int32_t c = 0; c < 2; ++c) {
    const int32_t* l = cdc_levels[c];
    const int32_t fdc[4] = {
        l[0] + l[1] + l[2] + l[3], l[0] - l[1] + l[2] - l[3],
        l[0] + l[1] - l[2] - l[3], l[0] - l[1] - l[2] + l[3]};
    int32_t dc[4];
    for (int32_t b = 0; b < 4; ++b)
      dc[b] =
          cbp_chroma ? ((fdc[b] * 16 * kV[qpc % 6][0]) << (qpc / 6)) >> 5 : 0;
    k_->pfReconLevelsFour4x4(rc[c], cs, cbest[c], 8,
                             cbp_chroma == 2 ? cac_levels[c][0] : kNoLevels,
                             kV4x4[qpc % 6].data(), qpc / 6, dc);
  }
  return ENC_RESULT_OK;
}

namespace {

// Bits of a signed Exp-Golomb code.
constexpr int32_t SeBitsOf(int32_t v) {
  const uint32_t k = v > 0 ? 2u * static_cast<uint32_t>(v) - 1u
                           : 2u * static_cast<uint32_t>(-v);
  // n = floor(log2(k + 1)); k + 1 never wraps for a vector difference.
  return 2 * (31 - __builtin_clz(k + 1)) + 1;
}

// The same looked up for the differences a search meets (every vector
// costed in a search is a difference to its predictor, several times a
// candidate): one load in place of the sign test and bit scan.
constexpr int32_t kSeBitsReach = 2048;
struct SeBitsTable {
  uint8_t bits[2 * kSeBitsReach];
  constexpr SeBitsTable() : bits() {
    for (int32_t i = 0; i < 2 * kSeBitsReach; ++i)
      bits[i] = static_cast<uint8_t>(SeBitsOf(i - kSeBitsReach));
  }
};
constexpr SeBitsTable kSeBits;

inline __attribute__((always_inline)) int32_t SeBits(int32_t v) {
  const uint32_t i = static_cast<uint32_t>(v + kSeBitsReach);
  return i < 2u * kSeBitsReach ? kSeBits.bits[i] : SeBitsOf(v);
}

inline __attribute__((always_inline)) int32_t MvCost(int32_t mvx,
                                                     int32_t mvy,
                                                     int32_t pmx,
                                                     int32_t pmy,
                                                     int32_t lambda) {
  return lambda * (SeBits(mvx - pmx) + SeBits(mvy - pmy));
}

// coded_block_pattern of inter macroblocks by code number.
constexpr uint8_t kInterCbpOfCode[48] = {
    0,  16, 1,  2,  4,  8,  32, 3,  5,  10, 12, 15, 47, 7,  11, 13,
    14, 6,  9,  31, 35, 37, 42, 44, 33, 34, 36, 40, 39, 43, 45, 46,
    17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41};

int32_t InterCbpCode(int32_t cbp) {
  for (int32_t i = 0; i < 48; ++i)
    if (kInterCbpOfCode[i] == cbp)
      return i;
  return 0;
}

bool AnyNonZero16(const int32_t* v) {
  uint32_t any = 0;
  for (int32_t i = 0; i < 16; ++i)
    any |= static_cast<uint32_t>(v[i]);
  return any != 0;
}

int32_t CoefCost(const int32_t* scanned, int32_t n) {
  static constexpr int32_t kRunCost[16] = {3, 2, 2, 1, 1, 1, 0, 0,
                                           0, 0, 0, 0, 0, 0, 0, 0};
  int32_t cost = 0, last = n - 1;
  while (last >= 0 && scanned[last] == 0)
    --last;
  while (last >= 0) {
    if (std::abs(scanned[last]) > 1)
      return 9;
    int32_t run = 0, i = last - 1;
    while (i >= 0 && scanned[i] == 0)
      ++run, --i;
    cost += kRunCost[std::min(run, 15)];
    last = i;
  }
  return cost;
}

// Bit i of the low (high) byte of a raster non-zero mask, moved to the
// zigzag position of raster position i (i + 8).
struct ZigzagMaskTable {
  uint16_t lo[256], hi[256];
  constexpr ZigzagMaskTable() : lo(), hi() {
    for (int32_t m = 0; m < 256; ++m)
      for (int32_t z = 0; z < 16; ++z) {
        const int32_t r = kZigzag[z];
        if (r < 8 && ((m >> r) & 1))
          lo[m] |= static_cast<uint16_t>(1u << z);
        if (r >= 8 && ((m >> (r - 8)) & 1))
          hi[m] |= static_cast<uint16_t>(1u << z);
      }
  }
};
constexpr ZigzagMaskTable kZigzagMask;

// CoefCost of a 4x4 block straight from its raster levels: the cost
// depends only on which scanned positions are non-zero once no level is
// above 1, so the block is reduced to a mask instead of being scanned.
// With `ac_only` the scan leaves out the DC, which must be zero.
inline int32_t CoefCostRaster(const int32_t* raster, bool ac_only) {
  static constexpr int32_t kRunCost[16] = {3, 2, 2, 1, 1, 1, 0, 0,
                                           0, 0, 0, 0, 0, 0, 0, 0};
  uint32_t m = 0;
  bool big = false;
#if defined(__SSE2__)
  // Saturating packs keep every level's sign and whether it is zero.
  const auto* v = reinterpret_cast<const __m128i*>(raster);
  const __m128i p = _mm_packs_epi16(
      _mm_packs_epi32(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
      _mm_packs_epi32(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
  m = ~static_cast<uint32_t>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(p, _mm_setzero_si128()))) &
      0xffffu;
  // -1, 0 and 1 move to 0..2; anything else (127 wraps) lies above.
  const __m128i two = _mm_set1_epi8(2);
  const __m128i x = _mm_add_epi8(p, _mm_set1_epi8(1));
  big = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(x, two), two)) != 0xffff;
#else
  for (int32_t i = 0; i < 16; ++i) {
    m |= static_cast<uint32_t>(raster[i] != 0) << i;
    big |= static_cast<uint32_t>(raster[i] + 1) > 2u;
  }
#endif
  if (big)
    return 9;
  // Zigzag mask; a scan without the DC starts one position later, so the
  // lowest level's run is counted from position 1.
  uint32_t z = kZigzagMask.lo[m & 0xff] | kZigzagMask.hi[m >> 8];
  const int32_t floor = ac_only ? 0 : -1;
  int32_t cost = 0;
  while (z) {
    const int32_t top = 31 - __builtin_clz(z);
    z &= ~(1u << top);
    const int32_t next = z ? 31 - __builtin_clz(z) : floor;
    cost += kRunCost[std::min(top - next - 1, 15)];
  }
  return cost;
}

// The residual of one inter macroblock against its prediction, quantised
// with the inter rounding (a sixth), and what is left after pruning.
struct InterResidual {
  int32_t luma[16][16];  // per block in coding order, raster positions
  int32_t luma8[4][64];  // with the 8x8 transform: per quadrant, raster
  bool t8 = false;
  int32_t cdc[2][4];
  int32_t cac[2][4][16];
  int32_t cbp_luma = 0;    // one bit per 8x8 quadrant
  int32_t cbp_chroma = 0;  // 0, 1 DC only, 2 AC too
};

void QuantiseInter(const SWelsFuncPtrList& kern,
                   const uint8_t* sy,
                   int32_t ls,
                   const uint8_t* pred,
                   const uint8_t* const sc[2],
                   int32_t cs,
                   const uint8_t cpred[2][64],
                   int32_t qp,
                   int32_t qpc,
                   bool prune,
                   bool t8,
                   InterResidual* r,
                   InterTrellis* trellis = nullptr,
                   const uint8_t* cabac_states = nullptr,
                   bool only_whether_coded = false) {
  const int32_t qbits = 15 + qp / 6;
  const int32_t f = (1 << qbits) / 6;
  int32_t cost8[4] = {};
  bool coded[16] = {};
  r->t8 = t8;
  if (t8) {
    const int32_t qbits8 = 16 + qp / 6;
    const int32_t f8 = (1 << qbits8) / 6;
    int32_t four[4][64];
    Forward8x8Quadrants(kern, sy, ls, pred, 16, four);
    for (int32_t q = 0; q < 4; ++q) {
      int32_t sc[64];
      const int32_t* c = four[q];
      if (trellis) {
        trellis->Quantise(cabac_states, qp, 64, c, r->luma8[q]);
      } else {
        for (int32_t i = 0; i < 64; ++i)
          // The table's rows below QP 6 hold the unshifted multipliers.
          r->luma8[q][i] = Quant(c[i], kQuantMf8[qp % 6][i], f8, qbits8);
      }
      for (int32_t i = 0; i < 64; ++i)
        sc[i] = r->luma8[q][kZigzag8x8Raster[i]];
      cost8[q] = CoefCost(sc, 64);
    }
  }
  // Blocks 4q to 4q + 3 are the four of 8x8 quadrant q, in the order the
  // four-block kernels take them.
  for (int32_t q = 0; q < 4 && !t8; ++q) {
    const int32_t qx = (q & 1) * 8, qy = (q >> 1) * 8;
    int16_t c16[64];
    kern.pfDctFourT4(c16, sy + qy * ls + qx, ls, pred + qy * 16 + qx, 16);
    uint32_t quad_coded = 0;
    if (trellis) {
      for (int32_t j = 0; j < 4; ++j) {
        int32_t c[16];
        for (int32_t i = 0; i < 16; ++i)
          c[i] = c16[16 * j + i];
        trellis->Quantise(cabac_states, qp, 16, c, r->luma[4 * q + j]);
        if (AnyNonZero16(r->luma[4 * q + j]))
          quad_coded |= 1u << j;
      }
    } else {
      quad_coded = kern.pfQuantLevelsFour4x4(
          r->luma[4 * q], c16, kMf4x4Row[qp % 6].data(), f, qbits);
    }
    for (int32_t j = 0; j < 4; ++j) {
      const int32_t k = 4 * q + j;
      // Most blocks quantise to nothing, which costs nothing.
      coded[k] = (quad_coded >> j) & 1;
      if (!coded[k])
        continue;
      cost8[q] += CoefCostRaster(r->luma[k], false);
    }
    // Asked only whether anything is coded: a quadrant that keeps its
    // levels already says so (the total only grows), and the rest of the
    // macroblock is not needed.
    const int32_t so_far = cost8[0] + cost8[1] + cost8[2] + cost8[3];
    if (only_whether_coded && !trellis && quad_coded != 0 &&
        (!prune || KeepLumaQuadrant(cost8[q], so_far))) {
      r->cbp_luma = 1 << q;
      r->cbp_chroma = 0;
      return;
    }
  }
  // Isolated small levels cost more bits than they return: an 8x8
  // quadrant worth less than 4 is dropped, and all luma when the
  // macroblock's total is below 6. The trellis has already weighed every
  // level's bits, so what it keeps stays.
  const bool prune_luma = prune && !trellis;
  const int32_t total = cost8[0] + cost8[1] + cost8[2] + cost8[3];
  r->cbp_luma = 0;
  for (int32_t q = 0; q < 4; ++q) {
    bool any = false;
    for (int32_t k = q * 4; k < q * 4 + 4 && !t8; ++k)
      any |= coded[k];
    if (t8)
      any = CountNz(r->luma8[q], 64) != 0;
    if (!any || (prune_luma && !KeepLumaQuadrant(cost8[q], total))) {
      // A 4x4 block quantised to nothing holds zeros already.
      for (int32_t k = q * 4; k < q * 4 + 4; ++k)
        if (t8 || coded[k])
          std::memset(r->luma[k], 0, sizeof(r->luma[k]));
      // The 8x8 levels are read only with the 8x8 transform.
      if (t8)
        std::memset(r->luma8[q], 0, sizeof(r->luma8[q]));
    } else {
      r->cbp_luma |= 1 << q;
    }
  }

  const int32_t cqbits = 15 + qpc / 6;
  const int32_t cf = (1 << cqbits) / 6;
  bool any_cdc = false, any_cac = false;
  int32_t ccost = 0;
  // Blocks left with AC levels; the others hold only zeros already.
  uint32_t cac_blocks = 0;
  for (int32_t c = 0; c < 2; ++c) {
    int16_t cc[4][16];
    kern.pfDctFourT4(cc[0], sc[c], cs, cpred[c], 8);
    const uint32_t cac_coded = kern.pfQuantLevelsFour4x4(
        r->cac[c][0], cc[0], kMf4x4Row[qpc % 6].data(), cf, cqbits);
    for (int32_t b = 0; b < 4; ++b) {
      // The DC goes through the 2x2 transform below.
      r->cac[c][b][0] = 0;
      if (!((cac_coded >> b) & 1) || !AnyNonZero16(r->cac[c][b]))
        continue;
      ccost += CoefCostRaster(r->cac[c][b], true);
      any_cac = true;
      cac_blocks |= 1u << (4 * c + b);
    }
    const int32_t h[4] = {cc[0][0] + cc[1][0] + cc[2][0] + cc[3][0],
                          cc[0][0] - cc[1][0] + cc[2][0] - cc[3][0],
                          cc[0][0] + cc[1][0] - cc[2][0] - cc[3][0],
                          cc[0][0] - cc[1][0] - cc[2][0] + cc[3][0]};
    for (int32_t i = 0; i < 4; ++i) {
      r->cdc[c][i] = Quant(h[i], kMf[qpc % 6][0], 2 * cf, cqbits + 1);
      any_cdc |= r->cdc[c][i] != 0;
    }
  }
  // Chroma AC worth less than 7 over both planes is dropped.
  if (prune && any_cac && !KeepChromaAc(ccost)) {
    for (; cac_blocks; cac_blocks &= cac_blocks - 1) {
      const int32_t i = __builtin_ctz(cac_blocks);
      std::memset(r->cac[i >> 2][i & 3], 0, sizeof(r->cac[0][0]));
    }
    any_cac = false;
  }
  r->cbp_chroma = any_cac ? 2 : (any_cdc ? 1 : 0);
}

void ReconInterChroma(const SWelsFuncPtrList& kern,
                      const InterResidual& res,
                      const uint8_t cpred[2][64],
                      uint8_t* const rc[2],
                      int32_t cs,
                      int32_t qpc) {
  for (int32_t c = 0; c < 2; ++c) {
    const int32_t* l = res.cdc[c];
    // Without levels the plane reconstructs to its prediction.
    uint32_t any = static_cast<uint32_t>(l[0] | l[1] | l[2] | l[3]);
    for (int32_t b = 0; b < 4; ++b)
      any |= AnyNonZero16(res.cac[c][b]) ? 1u : 0u;
    if (!any) {
      for (int32_t y = 0; y < 8; ++y)
        std::memcpy(rc[c] + static_cast<ptrdiff_t>(y) * cs, cpred[c] + 8 * y,
                    8);
      continue;
    }
    const int32_t fdc[4] = {
        l[0] + l[1] + l[2] + l[3], l[0] - l[1] + l[2] - l[3],
        l[0] + l[1] - l[2] - l[3], l[0] - l[1] - l[2] + l[3]};
    int32_t dc[4];
    for (int32_t b = 0; b < 4; ++b)
      dc[b] = ((fdc[b] * 16 * kV[qpc % 6][0]) << (qpc / 6)) >> 5;
    kern.pfReconLevelsFour4x4(rc[c], cs, cpred[c], 8, res.cac[c][0],
                              kV4x4[qpc % 6].data(), qpc / 6, dc);
  }
}

}  // namespace

void IntraPictureCoder::Neighbours(int32_t mb, MvNeighbour* n) const {
  const int32_t w = src_->iMbWidth, mx = mb % w;
  const int32_t at[4] = {mx > 0 ? mb - 1 : -1, mb - w,
                         mx + 1 < w ? mb - w + 1 : -1,
                         mx > 0 ? mb - w - 1 : -1};
  for (int32_t i = 0; i < 4; ++i) {
    n[i] = MvNeighbour{};
    if (at[i] < 0 || !Available(mb, at[i]))
      continue;
    n[i].available = true;
    n[i].ref = MbRef(at[i]);
    // The 4x4 block of the neighbour that touches this macroblock.
    static constexpr int32_t kTouching[4] = {3, 12, 12, 15};
    n[i].mvx = MvX(at[i], kTouching[i]);
    n[i].mvy = MvY(at[i], kTouching[i]);
  }
}

bool IntraPictureCoder::BackgroundMayStay(int32_t mb, int32_t qp) const {
  if (ref_->mb_ref_qp.size() <= static_cast<size_t>(mb))
    return true;
  if (ref_->mb_intra[mb])
    return false;
  // Samples coded well above this QP would keep the picture coarser than
  // asked for as long as the background stays.
  const int32_t ref_qp = ref_->mb_ref_qp[mb];
  return ref_qp < 27 || ref_qp - qp < 4;
}

bool IntraPictureCoder::MovesAsItsReferenceFound(int32_t mb,
                                                 const uint8_t* sy,
                                                 int32_t in_place_sad) const {
  const int32_t w = src_->iMbWidth, h = src_->iMbHeight;
  if (!ref_->bP || ref_->mb_search_mv.size() != static_cast<size_t>(2 * w * h))
    return false;
  const int32_t mx = mb % w, my = mb / w, x = mx * 16, y = my * 16;
  const int32_t ls = src_->LumaStride();
  int32_t tried[9][2];
  int32_t n = 0;
  alignas(16) uint8_t pred[256];
  for (int32_t ny = std::max(my - 1, 0); ny <= std::min(my + 1, h - 1); ++ny) {
    for (int32_t nx = std::max(mx - 1, 0); nx <= std::min(mx + 1, w - 1);
         ++nx) {
      const int32_t at = ny * w + nx;
      const int32_t vx = ref_->mb_search_mv[2 * at];
      const int32_t vy = ref_->mb_search_mv[2 * at + 1];
      bool seen = (vx | vy) == 0;
      for (int32_t i = 0; i < n && !seen; ++i)
        seen = tried[i][0] == vx && tried[i][1] == vy;
      if (seen || !LumaMvInside(*ref_, x, y, vx, vy, 16, 16))
        continue;
      tried[n][0] = vx;
      tried[n][1] = vy;
      ++n;
      PredictLuma(*ref_, x, y, vx, vy, 16, 16, pred, 16);
      // An eighth better: a flat block matches about as well anywhere,
      // and a search over it may end at any vector.
      if (8 * Sad(*k_, sy, ls, pred, 16, 16) < 7 * in_place_sad)
        return true;
    }
  }
  return false;
}

int32_t IntraPictureCoder::Intra16Cost(int32_t mb, int64_t below) const {
  const int32_t w = src_->iMbWidth, mx = mb % w, my = mb / w;
  const int32_t ls = src_->LumaStride();
  const uint8_t* sy = src_->y.data() + my * 16 * ls + mx * 16;
  uint8_t* ry = rec_->y.data() + my * 16 * ls + mx * 16;
  const bool left = mx > 0 && Available(mb, mb - 1);
  const bool top = Available(mb, mb - w);
  // With both neighbours the three modes are costed in one pass; without
  // mode bits the result is the cheapest SATD.
  if (top && left && SatdCosts() && k_->pfIntra16x16ThreeModeSatd) {
    int32_t mode;
    return k_->pfIntra16x16ThreeModeSatd(ry, ls, const_cast<uint8_t*>(sy), ls,
                                         nullptr, &mode, 0);
  }
  if (top && left && !SatdCosts() && k_->pfIntra16x16ThreeModeSad) {
    int32_t mode;
    return k_->pfIntra16x16ThreeModeSad(ry, ls, const_cast<uint8_t*>(sy), ls,
                                        nullptr, &mode, 0);
  }
  uint8_t pred[256];
  int32_t best = -1;
  for (int32_t mode = 0; mode < 3; ++mode) {
    if ((mode == 0 && !top) || (mode == 1 && !left))
      continue;
    if (mode == 0)
      I16x16PredV(pred, ry, ls);
    else if (mode == 1)
      I16x16PredH(pred, ry, ls);
    else if (top && left)
      I16x16PredDc(pred, ry, ls);
    else if (left)
      I16x16PredDcLeft(pred, ry, ls);
    else if (top)
      I16x16PredDcTop(pred, ry, ls);
    else
      I16x16PredDc128(pred, ry, ls);
    // Each 4x4 Hadamard sum is at least the block's SAD, so half the SAD
    // (rounded up, as the SATD rounds) bounds the SATD from below: a mode
    // whose bound is not below `below` cannot answer the caller's question.
    if (below != INT64_MAX && intra_bound_ && SatdCosts() &&
        (Sad(*k_, sy, ls, pred, 16, 16) + 1) / 2 >= below)
      continue;
    const int32_t c = LumaCost16(sy, pred);
    if (best < 0 || c < best)
      best = c;
  }
  if (best < 0 && below != INT64_MAX)
    return static_cast<int32_t>(std::clamp<int64_t>(below, 0, INT32_MAX));
  return best;
}

int32_t IntraPictureCoder::Intra4x4CostOnSource(int32_t mb,
                                                int32_t qp,
                                                int64_t below) const {
  const int32_t w = src_->iMbWidth, mx = mb % w, my = mb / w;
  const int32_t ls = src_->LumaStride();
  const uint8_t* sy = src_->y.data() + my * 16 * ls + mx * 16;
  if (!IsIntraComplex(sy, ls))
    return INT32_MAX;
  const bool left = mx > 0 && Available(mb, mb - 1);
  const bool top = Available(mb, mb - w);
  const bool top_left = mx > 0 && Available(mb, mb - w - 1);
  const bool top_right_mb = mx + 1 < w && Available(mb, mb - w + 1);
  const int32_t lambda = SadLambda(qp);
  // The macroblock type's 24 lambda as in the intra decision; each block's
  // mode is taken as costing the predicted mode's bit when it is DC (what
  // the inter neighbours around predict) and four otherwise.
  int64_t cost = 24 * lambda;
  for (int32_t k = 0; k < 16; ++k) {
    const int32_t bx = BlkX(k), by = BlkY(k);
    const uint8_t* sb = sy + by * 4 * ls + bx * 4;
    const I4x4Neighbours nb =
        BlockNeighbours(k, left, top, top_left, top_right_mb);
    const bool l4 = nb.left, t4 = nb.top, tl4 = nb.top_left;
    uint8_t p9[9][16];
    k_->pfI4x4PredAll(p9, const_cast<uint8_t*>(sb), ls, nb);
    int32_t satd9[9];
    k_->pfSatd4x4Nine(sb, ls, p9, satd9);
    int32_t best = satd9[2] + lambda;
    for (int32_t mode = 0; mode < 9; ++mode) {
      const bool ok =
          ((mode == 0 || mode == 3 || mode == 7) && t4) ||
          ((mode == 1 || mode == 8) && l4) ||
          ((mode == 4 || mode == 5 || mode == 6) && t4 && l4 && tl4);
      if (ok)
        best = std::min(best, satd9[mode] + 4 * lambda);
    }
    cost += best;
    if (cost >= below)
      return INT32_MAX;
  }
  return static_cast<int32_t>(cost);
}

int32_t IntraPictureCoder::LumaCost16(const uint8_t* src,
                                      const uint8_t* pred) const {
  const int32_t ls = src_->LumaStride();
  if (SatdCosts())
    return (satds_ ? satds_ : kSatdFuncs)[BLOCK_16x16](src, ls, pred, 16);
  return Sad(*k_, src, ls, pred, 16, 16);
}

// One block's search: where it lies in its macroblock, its predicted
// vector, the vectors worth starting from (quarter samples) and the SAD
// below which the start is good enough.
struct IntraPictureCoder::BlockSearch {
  int32_t mb = 0, px = 0, py = 0, bw = 16, bh = 16;
  int32_t pmx = 0, pmy = 0, lambda = 1;
  int32_t pred_sad = 0;
  int32_t cand[8][2] = {};
  int32_t ncand = 0;
};

int32_t IntraPictureCoder::MdSearchP16x16(int32_t mb,
                                          const MvNeighbour* n,
                                          int32_t pmx,
                                          int32_t pmy,
                                          int32_t lambda,
                                          int32_t* mvx,
                                          int32_t* mvy,
                                          int32_t* pred_sad) const {
  const int32_t w = src_->iMbWidth;
  BlockSearch b;
  b.mb = mb;
  b.pmx = pmx;
  b.pmy = pmy;
  b.lambda = lambda;
  for (int32_t i = 0; i < 4; ++i) {
    const MvNeighbour& nb = n[i];
    if (nb.available && nb.ref == cur_ref_) {
      b.cand[b.ncand][0] = nb.mvx;
      b.cand[b.ncand][1] = nb.mvy;
      ++b.ncand;
    }
  }
  // Where the reference's own searches ended to the right and below: the
  // only starts that carry motion found later in the last picture back to
  // here, so a vector found once spreads over moving texture whose nearer
  // look-alike positions would trap the pattern.
  const RefPicture& sref = SearchRef();
  const int32_t mx = mb % w, my = mb / w;
  if (sref.bP && sref.mb_search_mv.size() == search_mv_.size()) {
    const auto add_new = [&b](int32_t vx, int32_t vy) {
      for (int32_t i = 0; i < b.ncand; ++i)
        if (b.cand[i][0] == vx && b.cand[i][1] == vy)
          return;
      b.cand[b.ncand][0] = vx;
      b.cand[b.ncand][1] = vy;
      ++b.ncand;
    };
    const auto from_ref = [&](int32_t at) {
      add_new(sref.mb_search_mv[2 * at] >> temporal_shift_,
              sref.mb_search_mv[2 * at + 1] >> temporal_shift_);
    };
    if (mx < w - 1)
      from_ref(mb + 1);
    if (my < src_->iMbHeight - 1)
      from_ref(mb + w);
  }
  if (advisor_) {
    int32_t starts[2][2];
    const int32_t k = std::clamp(advisor_->SearchStarts(mb, pmx, pmy, starts),
                                 0, 8 - b.ncand);
    for (int32_t i = 0; i < k && i < 2; ++i, ++b.ncand) {
      b.cand[b.ncand][0] = starts[i][0];
      b.cand[b.ncand][1] = starts[i][1];
    }
  }
  // A start already below what the neighbours' costs predict is taken as
  // it is: the pattern would spend its steps on a block already matched.
  SadNeighbour sn[4];
  for (int32_t i = 0; i < 4; ++i) {
    sn[i].bAvailable = n[i].available;
    sn[i].bSameRef = n[i].available && n[i].ref == cur_ref_;
    const int32_t at = i == 0   ? mb - 1
                       : i == 1 ? mb - w
                       : i == 2 ? mb - w + 1
                                : mb - w - 1;
    sn[i].iCost = n[i].available && n[i].ref == cur_ref_ ? mb_cost_[at] : 0;
  }
  b.pred_sad = PredictSad(sn[0], sn[1], sn[2], sn[3]);
  *pred_sad = b.pred_sad;
  const int32_t cost = SearchBlock(b, mvx, mvy);
  search_mv_[2 * mb] = static_cast<int16_t>(*mvx);
  search_mv_[2 * mb + 1] = static_cast<int16_t>(*mvy);
  return cost;
}

namespace {

// The size set entry of a searched block (16x16 for a size not in it).
constexpr int32_t SearchBlockType(int32_t bw, int32_t bh) {
  // Indexed by width / 4 - 1 and height / 4 - 1 (4, 8 or 16).
  constexpr int8_t kType[4][4] = {
      {BLOCK_4x4, BLOCK_4x8, BLOCK_16x16, BLOCK_16x16},
      {BLOCK_8x4, BLOCK_8x8, BLOCK_16x16, BLOCK_8x16},
      {BLOCK_16x16, BLOCK_16x16, BLOCK_16x16, BLOCK_16x16},
      {BLOCK_16x16, BLOCK_16x8, BLOCK_16x16, BLOCK_16x16}};
  const uint32_t wi = static_cast<uint32_t>(bw / 4 - 1);
  const uint32_t hi = static_cast<uint32_t>(bh / 4 - 1);
  if (wi >= 4 || hi >= 4 || bw % 4 != 0 || bh % 4 != 0)
    return BLOCK_16x16;
  return kType[wi][hi];
}

}  // namespace

int32_t IntraPictureCoder::SearchBlock(const BlockSearch& b,
                                       int32_t* mvx,
                                       int32_t* mvy) const {
  ++searches_;
  const RefPicture& ref = SearchRef();
  const bool whole = reuse_step_sads_ && b.bw == 16 && b.bh == 16;
  if (whole) {
    step_sads_.mb = -1;
    step_sads_.half = step_sads_.quarter = false;
    step_sads_.kept_mb = b.mb;
    step_sads_.kept_ref = &ref;
    step_sads_.nsatd = step_sads_.ncross = 0;
  }
  const int32_t w = src_->iMbWidth, mx = b.mb % w, my = b.mb / w;
  const int32_t x = mx * 16 + b.px, y = my * 16 + b.py;
  const int32_t ls = src_->LumaStride();
  const uint8_t* sy = src_->y.data() + y * ls + x;
  const int32_t type = SearchBlockType(b.bw, b.bh);
  const PSampleCostFunc sad = (sads_ ? sads_ : kSadFuncs)[type];
  const PSampleCostFunc satd_fn = (satds_ ? satds_ : kSatdFuncs)[type];
  const int32_t pmx = b.pmx, pmy = b.pmy, lambda = b.lambda;
  // A 16x16 block's costs by quarter are kept for its 8x8 parts.
  QuarterSads& kept_q = step_sads_;
  const bool kept_part = reuse_step_sads_ && b.bw == 8 && b.bh == 8 &&
                         kept_q.kept_mb == b.mb && kept_q.kept_ref == &ref;
  const int32_t kept_qd = (b.py >> 3) * 2 + (b.px >> 3);
  const auto full_cost = [&](int32_t ix, int32_t iy) {
    if (!LumaMvInside(ref, x, y, ix * 4, iy * 4, b.bw, b.bh))
      return INT32_MAX;
    return sad(sy, ls, ref.At(ref.full, x + ix, y + iy), ref.iStride) +
           MvCost(ix * 4, iy * 4, pmx, pmy, lambda);
  };
  const SearchWindow win =
      MacroblockWindow(mx, my, w, src_->iMbHeight, std::max(mv_range_, 1));
  uint8_t pred[256];
  const auto sub_cost = [&](int32_t vx, int32_t vy, bool satd) {
    if (!LumaMvInside(ref, x, y, vx, vy, b.bw, b.bh))
      return INT32_MAX;
    if (satd && kept_part) {
      for (int32_t k = 0; k < kept_q.nsatd; ++k)
        if (kept_q.satd_at[k][0] == vx && kept_q.satd_at[k][1] == vy)
          return kept_q.satd_q[k][kept_qd] + MvCost(vx, vy, pmx, pmy, lambda);
    }
    // Whole and half positions are costed on their plane in place.
    const uint8_t* at = LumaPlaneBlock(ref, x, y, vx, vy);
    int32_t as = ref.iStride;
    // Quarter positions on SAD: the average of two planes, not written out.
    if (!at && !satd)
      return PredictLumaSad(ref, x, y, vx, vy, b.bw, b.bh, sy, ls) +
             MvCost(vx, vy, pmx, pmy, lambda);
    if (!at) {
      PredictLuma(ref, x, y, vx, vy, b.bw, b.bh, pred, 16);
      at = pred;
      as = 16;
    }
    if (satd && whole) {
      // By quarter, kept for the parts; the four sum to the block's SATD.
      int32_t q[4];
      ref.mc.satd_quarters(sy, ls, at, as, q);
      if (kept_q.nsatd < 8) {
        const int32_t k = kept_q.nsatd++;
        kept_q.satd_at[k][0] = vx;
        kept_q.satd_at[k][1] = vy;
        std::copy(q, q + 4, kept_q.satd_q[k]);
      }
      return q[0] + q[1] + q[2] + q[3] + MvCost(vx, vy, pmx, pmy, lambda);
    }
    const int32_t d = satd ? satd_fn(sy, ls, at, as) : sad(sy, ls, at, as);
    return d + MvCost(vx, vy, pmx, pmy, lambda);
  };
  const auto sad_cost = [&](int32_t vx, int32_t vy) {
    return sub_cost(vx, vy, false);
  };
  const auto satd_cost = [&](int32_t vx, int32_t vy) {
    return sub_cost(vx, vy, true);
  };
  // Integer start: zero, the predictor and the offered vectors; from
  // setting 3 on, zero and the rounded quarter-sample start instead.
  int32_t bx = 0, by = 0, best = full_cost(0, 0);
  // Starts already costed (neighbours often share one vector): the same
  // cost again could not beat the best strictly.
  int32_t seen[10][2] = {{0, 0}};
  int32_t nseen = 1;
  const auto consider = [&](int32_t ix, int32_t iy) {
    for (int32_t k = 0; k < nseen; ++k)
      if (seen[k][0] == ix && seen[k][1] == iy)
        return;
    if (nseen < 10) {
      seen[nseen][0] = ix;
      seen[nseen][1] = iy;
      ++nseen;
    }
    const int32_t c = full_cost(ix, iy);
    if (c < best) {
      best = c;
      bx = ix;
      by = iy;
    }
  };
  QuarterStart qstart;
  if (sub_pel_refine_ >= 3) {
    qstart = QuarterSampleStart(sad_cost, win, pmx, pmy, b.cand, b.ncand);
    const int32_t rx = (qstart.iMvX + 2) >> 2, ry = (qstart.iMvY + 2) >> 2;
    // Zero replaces the rounding only when strictly cheaper.
    const int32_t zero = best;
    bx = rx;
    by = ry;
    best = full_cost(rx, ry);
    if (zero < best) {
      best = zero;
      bx = by = 0;
    }
  } else {
    consider((pmx + 2) >> 2, (pmy + 2) >> 2);
    for (int32_t i = 0; i < b.ncand; ++i)
      consider((b.cand[i][0] + 2) >> 2, (b.cand[i][1] + 2) >> 2);
  }
  if (fast_path_ || best >= b.pred_sad) {
    const auto cost = [&](int32_t ix, int32_t iy) -> uint32_t {
      const int32_t c = full_cost(ix, iy);
      return c == INT32_MAX ? kOutsideCost : static_cast<uint32_t>(c);
    };
    if (best != INT32_MAX) {
      // The four neighbours of a diamond step in one pass over the source
      // when all of them (and a sample around) lie inside the planes.
      const SadCrossFunc cross4 = crosses_ ? crosses_[type] : nullptr;
      const auto cross = [&](int32_t cx, int32_t cy, int32_t skip,
                             uint32_t* out) {
        static constexpr int32_t kDx[4] = {0, 0, -1, 1};
        static constexpr int32_t kDy[4] = {-1, 1, 0, 0};
        if (cross4 && LumaMvInside(ref, x, y, (cx - 1) * 4, (cy - 1) * 4,
                                   b.bw + 2, b.bh + 2)) {
          int32_t sads[4];
          const uint8_t* at = ref.At(ref.full, x + cx, y + cy);
          const int32_t rs = ref.iStride;
          // A part's first step is most often from the whole block's
          // last centre: the newest is looked at first.
          int32_t found = -1;
          for (int32_t k = kept_part ? kept_q.ncross - 1 : -1; k >= 0; --k) {
            if (kept_q.cross_at[k][0] == cx && kept_q.cross_at[k][1] == cy) {
              found = k;
              break;
            }
          }
          if (whole && kept_q.ncross < 16) {
            // By quarter, kept for the parts.
            const int32_t k = kept_q.ncross++;
            const uint8_t* const four[4] = {at - rs, at + rs, at - 1, at + 1};
            int32_t(*q)[4] = kept_q.cross_q[k];
            ref.mc.sad4_quarters(sy, ls, four, rs, q);
            kept_q.cross_at[k][0] = cx;
            kept_q.cross_at[k][1] = cy;
            for (int32_t i = 0; i < 4; ++i)
              sads[i] = q[i][0] + q[i][1] + q[i][2] + q[i][3];
          } else if (found >= 0) {
            for (int32_t i = 0; i < 4; ++i)
              sads[i] = kept_q.cross_q[found][i][kept_qd];
          } else {
            cross4(sy, ls, at, rs, sads);
          }
          // Up and down share the centre's horizontal bits, left and right
          // its vertical ones.
          const int32_t hx = SeBits(cx * 4 - pmx), hy = SeBits(cy * 4 - pmy);
          const int32_t bits[4] = {
              hx + SeBits((cy - 1) * 4 - pmy), hx + SeBits((cy + 1) * 4 - pmy),
              SeBits((cx - 1) * 4 - pmx) + hy, SeBits((cx + 1) * 4 - pmx) + hy};
          for (int32_t i = 0; i < 4; ++i)
            out[i] = static_cast<uint32_t>(sads[i] + lambda * bits[i]);
          return;
        }
        for (int32_t i = 0; i < 4; ++i)
          if (i != skip)
            out[i] = cost(cx + kDx[i], cy + kDy[i]);
      };
      const SearchResult r =
          me_method_ == 8
              ? HexagonSearch(cost, win, bx, by, static_cast<uint32_t>(best))
              : DiamondSearchCross(cross, win, bx, by,
                                   static_cast<uint32_t>(best));
      if (r.uiCost < kOutsideCost) {
        bx = r.iMvX;
        by = r.iMvY;
        best = static_cast<int32_t>(r.uiCost);
      }
    }
  }
  // A quarter-sample start strictly cheaper than the integer result is
  // where the refinement begins.
  int32_t qx = bx * 4, qy = by * 4;
  if (qstart.iCost < best) {
    qx = qstart.iMvX;
    qy = qstart.iMvY;
    best = qstart.iCost;
  }
  // Sub-sample refinement on the decoder's planes, so that what is costed
  // is what a decoder predicts.
  // Settings 0 and 1 from a whole-sample vector, with every position of
  // both steps (within three quarter samples) inside the planes: the same
  // two steps, the half-sample positions read straight off their planes.
  if (sub_pel_refine_ < 2 && best != INT32_MAX && ((qx | qy) & 3) == 0 &&
      LumaMvInside(ref, x, y, qx - 4, qy - 4, b.bw + 2, b.bh + 2)) {
    static constexpr int32_t kCross[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
    const int32_t rs = ref.iStride;
    const uint8_t* hv = ref.At(ref.half_v, x + (qx >> 2), y + (qy >> 2));
    const uint8_t* hh = ref.At(ref.half_h, x + (qx >> 2), y + (qy >> 2));
    // Above and below on the vertical plane, left and right on the
    // horizontal one.
    const uint8_t* const half[4] = {hv - rs, hv, hh - 1, hh};
    // Every position of a step is costed; they are then compared in order.
    // A 16x16 block keeps its quarters' SADs; an 8x8 part of it reuses
    // them where its step sits at the same vector.
    QuarterSads& kept = step_sads_;
    const bool part =
        b.bw == 8 && b.bh == 8 && kept.mb == b.mb && kept.ref == &ref;
    const int32_t qd = (b.py >> 3) * 2 + (b.px >> 3);
    const auto step = [&](bool* valid, int32_t* at, int32_t(*by_q)[4],
                          int32_t px, int32_t py, const auto& quarters,
                          const auto& blocks, int32_t* out) {
      if (whole) {
        quarters(by_q);
        for (int32_t k = 0; k < 4; ++k)
          out[k] = by_q[k][0] + by_q[k][1] + by_q[k][2] + by_q[k][3];
        *valid = true;
        at[0] = px;
        at[1] = py;
      } else if (part && *valid && at[0] == px && at[1] == py) {
        for (int32_t k = 0; k < 4; ++k)
          out[k] = by_q[k][qd];
      } else {
        blocks(out);
      }
    };
    if (whole) {
      kept.mb = b.mb;
      kept.ref = &ref;
    }
    int32_t sads[4];
    step(
        &kept.half, kept.half_at, kept.half_sads, qx, qy,
        [&](int32_t(*o)[4]) { ref.mc.sad4_quarters(sy, ls, half, rs, o); },
        [&](int32_t* o) { ref.mc.sad4(sy, ls, half, rs, b.bw, b.bh, o); },
        sads);
    int32_t vx = qx, vy = qy, c = best;
    for (int32_t i = 0; i < 4; ++i) {
      const int32_t hx = qx + 2 * kCross[i][0], hy = qy + 2 * kCross[i][1];
      const int32_t hc = sads[i] + MvCost(hx, hy, pmx, pmy, lambda);
      if (hc < c) {
        c = hc;
        vx = hx;
        vy = hy;
      }
    }
    // The quarter positions around it average two planes.
    const int32_t cx = vx, cy = vy;
    const uint8_t *p[4], *q[4];
    for (int32_t i = 0; i < 4; ++i)
      LumaPlanePair(ref, x, y, cx + kCross[i][0], cy + kCross[i][1], &p[i],
                    &q[i]);
    step(
        &kept.quarter, kept.quarter_at, kept.quarter_sads, cx, cy,
        [&](int32_t(*o)[4]) { ref.mc.sad_avg4_quarters(sy, ls, p, q, rs, o); },
        [&](int32_t* o) { ref.mc.sad_avg4(sy, ls, p, q, rs, b.bw, b.bh, o); },
        sads);
    int32_t quarter_move = -1;
    for (int32_t i = 0; i < 4; ++i) {
      const int32_t qc = sads[i] + MvCost(cx + kCross[i][0], cy + kCross[i][1],
                                          pmx, pmy, lambda);
      if (qc < c) {
        c = qc;
        vx = cx + kCross[i][0];
        vy = cy + kCross[i][1];
        quarter_move = i;
      }
    }
    *mvx = vx;
    *mvy = vy;
    if (!satd_decisions_)
      return c;
    // Where the quarter step moved, SAD saw the two neighbouring
    // predictions as nearly alike; SATD, which the decisions weigh anyway,
    // sees the flat error a fractional shift leaves and takes one more
    // round from there, not back to the position the step left.
    SubPelResult r{vx, vy, satd_cost(vx, vy), true, 0};
    if (quarter_move >= 0)
      QuarterRounds(satd_cost, 1, quarter_move ^ 1, &r);
    *mvx = r.iMvX;
    *mvy = r.iMvY;
    return r.iCost;
  }
  const SubPelResult r =
      RefineSubPel(sub_pel_refine_, sad_cost,
                   SatdCosts() ? &satd_cost : nullptr, qx, qy, best);
  *mvx = r.iMvX;
  *mvy = r.iMvY;
  // Settings 0 and 1 refine on SAD alone; the decisions still weigh SATD.
  if (satd_decisions_ && !r.bSatd && r.iCost != INT32_MAX)
    return satd_cost(r.iMvX, r.iMvY);
  return r.iCost;
}

namespace {

// The partitions of each macroblock partitioning, in 4x4 units, in the
// order they are coded: 16x16, 16x8, 8x16, 8x8.
struct PartGeom {
  int32_t x4, y4, w4, h4;
};
constexpr int32_t kPartCount[4] = {1, 2, 2, 4};
constexpr PartGeom kPartGeom[4][4] = {
    {{0, 0, 4, 4}},
    {{0, 0, 4, 2}, {0, 2, 4, 2}},
    {{0, 0, 2, 4}, {2, 0, 2, 4}},
    {{0, 0, 2, 2}, {2, 0, 2, 2}, {0, 2, 2, 2}, {2, 2, 2, 2}}};

}  // namespace

bool SearchBeatsSkip(int32_t skip_cost, int32_t search_cost) {
  return static_cast<float>(skip_cost) >
         1.002f * static_cast<float>(search_cost);
}

bool SubPartitionsWin(int32_t cost8x8, int32_t cost4x4) {
  return cost8x8 > 1.1 * cost4x4;
}

bool KeepLumaQuadrant(int32_t quadrant_cost, int32_t macroblock_cost) {
  return quadrant_cost >= 4 && macroblock_cost >= 6;
}

bool KeepChromaAc(int32_t chroma_cost) {
  return chroma_cost >= 7;
}

int32_t CoefficientCost(const int32_t* scanned, int32_t n) {
  return CoefCost(scanned, n);
}

int32_t CoefficientCostOfBlock(const int32_t* raster, bool ac_only) {
  return CoefCostRaster(raster, ac_only);
}

// Vectors already decided for the 4x4 blocks of the macroblock being
// searched; a block not yet decided is not available to its neighbours,
// as it is not yet decoded when the decoder predicts them.
struct IntraPictureCoder::LocalMv {
  bool set = false;
  int32_t mvx = 0, mvy = 0;
};

inline __attribute__((always_inline)) MvNeighbour
IntraPictureCoder::BlockNeighbour(int32_t mb,
                                  int32_t x4,
                                  int32_t y4,
                                  const LocalMv* local) const {
  MvNeighbour n;
  if (x4 >= 0 && x4 < 4 && y4 >= 0 && y4 < 4) {
    const LocalMv& l = local[y4 * 4 + x4];
    if (l.set) {
      n.available = true;
      n.ref = cur_ref_;
      n.mvx = l.mvx;
      n.mvy = l.mvy;
    }
    return n;
  }
  if (x4 >= 4 && y4 >= 0)
    return n;  // right of the macroblock: not yet coded
  const int32_t w = src_->iMbWidth, mx = mb % w;
  int32_t nb = -1;
  if (y4 >= 0)
    nb = mx > 0 ? mb - 1 : -1;
  else if (x4 < 0)
    nb = mx > 0 ? mb - w - 1 : -1;
  else if (x4 < 4)
    nb = mb - w;
  else
    nb = mx + 1 < w ? mb - w + 1 : -1;
  if (nb < 0 || !Available(mb, nb))
    return n;
  n.available = true;
  n.ref = MbRef(nb);
  const int32_t blk = ((y4 + 4) & 3) * 4 + ((x4 + 4) & 3);
  n.mvx = MvX(nb, blk);
  n.mvy = MvY(nb, blk);
  return n;
}

void IntraPictureCoder::PartPred(int32_t mb,
                                 int32_t part,
                                 int32_t i,
                                 int32_t x4,
                                 int32_t y4,
                                 int32_t w4,
                                 const LocalMv* local,
                                 int32_t* pmx,
                                 int32_t* pmy,
                                 int32_t ref) const {
  const PartGeom g{x4, y4, w4, 0};
  const MvNeighbour a = BlockNeighbour(mb, g.x4 - 1, g.y4, local);
  const MvNeighbour b = BlockNeighbour(mb, g.x4, g.y4 - 1, local);
  const MvNeighbour c = BlockNeighbour(mb, g.x4 + g.w4, g.y4 - 1, local);
  const MvNeighbour d = BlockNeighbour(mb, g.x4 - 1, g.y4 - 1, local);
  // The two-part shapes first look at the one neighbour their edge
  // faces; on the same reference its vector is the prediction.
  const auto take = [&](const MvNeighbour& nb) {
    if (!nb.available || nb.ref != ref)
      return false;
    *pmx = nb.mvx;
    *pmy = nb.mvy;
    return true;
  };
  if (part == 1 && take(i == 0 ? b : a))
    return;
  if (part == 2 && take(i == 0 ? a : (c.available ? c : d)))
    return;
  PredMv(a, b, c, d, pmx, pmy, ref);
}

int32_t IntraPictureCoder::SearchPiece(int32_t mb,
                                       int32_t qp,
                                       int32_t pred_sad,
                                       int32_t mvx16,
                                       int32_t mvy16,
                                       LocalMv* local,
                                       PartMotion::Piece* piece) const {
  BlockSearch b;
  b.mb = mb;
  b.px = piece->x4 * 4;
  b.py = piece->y4 * 4;
  b.bw = piece->w4 * 4;
  b.bh = piece->h4 * 4;
  b.lambda = MvdLambda(qp);
  b.pmx = piece->pmv[0];
  b.pmy = piece->pmv[1];
  b.pred_sad = pred_sad;
  // The whole macroblock's vector is where a part most likely lies.
  b.cand[0][0] = mvx16;
  b.cand[0][1] = mvy16;
  b.ncand = 1;
  int32_t vx = 0, vy = 0;
  const int32_t c = SearchBlock(b, &vx, &vy);
  if (c == INT32_MAX)
    return INT32_MAX;
  piece->mv[0] = vx;
  piece->mv[1] = vy;
  for (int32_t y4 = piece->y4; y4 < piece->y4 + piece->h4; ++y4)
    for (int32_t x4 = piece->x4; x4 < piece->x4 + piece->w4; ++x4)
      local[y4 * 4 + x4] = LocalMv{true, vx, vy};
  return c;
}

int32_t IntraPictureCoder::SearchPartitions(int32_t mb,
                                            int32_t part,
                                            int32_t qp,
                                            int32_t pred_sad16,
                                            int32_t mvx16,
                                            int32_t mvy16,
                                            PartMotion* out,
                                            int64_t lose_from) const {
  LocalMv local[16];
  int64_t total = 0;
  out->part = part;
  out->n = kPartCount[part];
  for (int32_t i = 0; i < 4; ++i)
    out->sub[i] = 0;
  for (int32_t i = 0; i < kPartCount[part]; ++i) {
    const PartGeom& g = kPartGeom[part][i];
    PartMotion::Piece& pc = out->piece[i];
    pc.x4 = g.x4;
    pc.y4 = g.y4;
    pc.w4 = g.w4;
    pc.h4 = g.h4;
    PartPred(mb, part, i, g.x4, g.y4, g.w4, local, &pc.pmv[0], &pc.pmv[1],
             cur_ref_);
    const int32_t c = SearchPiece(mb, qp, pred_sad16 / (part == 3 ? 4 : 2),
                                  mvx16, mvy16, local, &pc);
    if (c == INT32_MAX)
      return INT32_MAX;
    total += c;
    // Costs only add up: a sum the caller would already turn down cannot
    // win, so the parts left are not searched.
    if (i + 1 < kPartCount[part] &&
        std::min<int64_t>(total, INT32_MAX - 1) >= lose_from)
      return INT32_MAX;
  }
  return static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX - 1));
}

void IntraPictureCoder::DecideSubPartitions(int32_t mb,
                                            int32_t qp,
                                            int32_t pred_sad16,
                                            int32_t* cost,
                                            PartMotion* pm) const {
  // Sub-partitions of each quarter, in 4x4 blocks relative to the
  // quarter: 8x8, 8x4, 4x8, 4x4.
  static constexpr int32_t kSubCount[4] = {1, 2, 2, 4};
  static constexpr PartGeom kSubGeom[4][4] = {
      {{0, 0, 2, 2}},
      {{0, 0, 2, 1}, {0, 1, 2, 1}},
      {{0, 0, 1, 2}, {1, 0, 1, 2}},
      {{0, 0, 1, 1}, {1, 0, 1, 1}, {0, 1, 1, 1}, {1, 1, 1, 1}}};
  const int32_t mvx16 = pm->piece[0].mv[0], mvy16 = pm->piece[0].mv[1];
  PartMotion out;
  out.part = 3;
  out.n = 0;
  LocalMv local[16];
  int64_t total = 0;
  for (int32_t k = 0; k < 4; ++k) {
    const int32_t qx = (k & 1) * 2, qy = (k >> 1) * 2;
    // One sub-type's pieces of this quarter, searched on a copy of the
    // decided blocks so that a losing trial leaves nothing behind.
    struct Trial {
      LocalMv local[16];
      PartMotion::Piece piece[4];
      int32_t cost = INT32_MAX;
    };
    const auto trial = [&](int32_t st, Trial* t) {
      std::copy(local, local + 16, t->local);
      int64_t sum = 0;
      for (int32_t i = 0; i < kSubCount[st]; ++i) {
        const PartGeom& g = kSubGeom[st][i];
        PartMotion::Piece& pc = t->piece[i];
        pc.x4 = qx + g.x4;
        pc.y4 = qy + g.y4;
        pc.w4 = g.w4;
        pc.h4 = g.h4;
        PartPred(mb, 3, k, pc.x4, pc.y4, pc.w4, t->local, &pc.pmv[0],
                 &pc.pmv[1], cur_ref_);
        const int32_t c =
            SearchPiece(mb, qp, pred_sad16 / 4, mvx16, mvy16, t->local, &pc);
        if (c == INT32_MAX)
          return;
        sum += c;
      }
      t->cost = static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX - 1));
    };
    Trial best, t;
    int32_t st = 0;
    trial(0, &best);
    if (best.cost == INT32_MAX)
      return;  // keep the plain 8x8 decision
    trial(3, &t);
    if (t.cost != INT32_MAX && SubPartitionsWin(best.cost, t.cost)) {
      const int32_t c4 = t.cost;
      best = t;
      st = 3;
      trial(1, &t);
      if (t.cost != INT32_MAX && c4 >= t.cost) {
        best = t;
        st = 1;
      }
      trial(2, &t);
      if (t.cost != INT32_MAX && best.cost >= t.cost) {
        best = t;
        st = 2;
      }
    }
    std::copy(best.local, best.local + 16, local);
    out.sub[k] = st;
    for (int32_t i = 0; i < kSubCount[st]; ++i)
      out.piece[out.n++] = best.piece[i];
    total += best.cost;
  }
  *cost = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX - 1));
  *pm = out;
}

void IntraPictureCoder::DecidePartitions(int32_t mb,
                                         int32_t qp,
                                         int32_t pred_sad16,
                                         int32_t* cost,
                                         PartMotion* pm) const {
  const int32_t d = *cost;
  const int32_t mvx16 = pm->piece[0].mv[0], mvy16 = pm->piece[0].mv[1];
  PartMotion trial;
  const auto try_part = [&](int32_t part, bool ties_win) {
    const int64_t lose_from = ties_win ? int64_t{*cost} + 1 : *cost;
    const int32_t c = SearchPartitions(mb, part, qp, pred_sad16, mvx16, mvy16,
                                       &trial, lose_from);
    if (c == INT32_MAX || (ties_win ? c > *cost : c >= *cost))
      return;
    *cost = c;
    *pm = trial;
  };
  if (by_hint_) {
    // The analysis's 8x8 SADs at the zero vector say which split is worth
    // a search: halves that differ, diagonal quarters, or nothing.
    const int32_t w = src_->iMbWidth, x = (mb % w) * 16, y = (mb / w) * 16;
    const int32_t ls = src_->LumaStride();
    int32_t sad8[4];
    if (vaa_sad8x8_)
      std::copy(vaa_sad8x8_ + mb * 4, vaa_sad8x8_ + mb * 4 + 4, sad8);
    else
      Sad16x16Four8x8(src_->y.data() + y * ls + x, ls,
                      SearchRef().At(SearchRef().full, x, y),
                      SearchRef().iStride, sad8);
    const int32_t hint = InterPartitionHint(sad8, nullptr);
    if (hint == 15)
      return;
    if (hint == 3 || hint == 12)
      return try_part(1, false);
    if (hint == 5 || hint == 10)
      return try_part(2, false);
    if (hint == 6 || hint == 9) {
      try_part(3, false);
      if (sub8x8_ && pm->part == 3)
        DecideSubPartitions(mb, qp, pred_sad16, cost, pm);
      return;
    }
  }
  // Four quarters first; the halves only when the quarters beat the
  // whole, and a half wins a tie against them (fewer vectors to code).
  const auto c8_loses = [&](int32_t c8) {
    const int64_t c8_cmp = fast_path_ ? static_cast<int64_t>(c8 * 1.01) : c8;
    return c8_cmp >= d;
  };
  // The lowest cost that loses to the whole macroblock (the test rises
  // with the cost).
  int64_t lose_from =
      fast_path_ ? static_cast<int64_t>(std::max(d, 0) / 1.01) : d;
  while (lose_from > 0 && c8_loses(static_cast<int32_t>(lose_from - 1)))
    --lose_from;
  while (lose_from < INT32_MAX && !c8_loses(static_cast<int32_t>(lose_from)))
    ++lose_from;
  const int32_t c8 =
      SearchPartitions(mb, 3, qp, pred_sad16, mvx16, mvy16, &trial, lose_from);
  if (c8 == INT32_MAX || c8_loses(c8))
    return;
  *cost = c8;
  *pm = trial;
  try_part(1, true);
  try_part(2, true);
  if (sub8x8_ && pm->part == 3)
    DecideSubPartitions(mb, qp, pred_sad16, cost, pm);
}

int32_t IntraPictureCoder::CodeInterMb(int32_t mb,
                                       int32_t qp,
                                       int32_t* prev_qp,
                                       int32_t* skip_run,
                                       BitStreamWriter* bs) {
  const int32_t cabac_last_qp = *prev_qp;
  const int32_t w = src_->iMbWidth, mx = mb % w, my = mb / w;
  const int32_t x = mx * 16, y = my * 16;
  const int32_t ls = src_->LumaStride(), cs = src_->ChromaStride();
  const uint8_t* sy = src_->y.data() + y * ls + x;
  uint8_t* ry = rec_->y.data() + y * ls + x;
  const int32_t coff = my * 8 * cs + mx * 8;
  const uint8_t* const sc[2] = {src_->u.data() + coff, src_->v.data() + coff};
  uint8_t* const rc[2] = {rec_->u.data() + coff, rec_->v.data() + coff};
  const int32_t qpc = ChromaQp(qp, chroma_qp_offset_);
  const int32_t lambda = SadLambda(qp);
  cur_ref_ = 0;
  ref_idx_[mb] = 0;

  MvNeighbour n[4];
  Neighbours(mb, n);
  int32_t smx, smy, pmx, pmy;
  PredSkipMv(n[0], n[1], n[2], n[3], &smx, &smy);
  PredMv(n[0], n[1], n[2], n[3], &pmx, &pmy);

  uint8_t pred[256], cpred[2][64];
  // The SADs of the prediction in `pred` and `cpred` (luma, then each
  // chroma plane), each measured once; -1 until then.
  int32_t psad[3] = {-1, -1, -1};
  const auto luma_sad = [&] {
    if (psad[0] < 0)
      psad[0] = Sad(*k_, sy, ls, pred, 16, 16);
    return psad[0];
  };
  const auto chroma_sad = [&] {
    for (int32_t c = 0; c < 2; ++c)
      if (psad[1 + c] < 0)
        psad[1 + c] = Sad(*k_, sc[c], cs, cpred[c], 8, 8);
    return psad[1] + psad[2];
  };
  // Which whole-macroblock prediction `pred` and `cpred` hold, so the
  // coding of the same vector does not form it again.
  const RefPicture* held_ref = nullptr;
  int32_t held_mv[2] = {};
  const auto predict = [&](int32_t vx, int32_t vy) {
    psad[0] = psad[1] = psad[2] = -1;
    held_ref = ref_;
    held_mv[0] = vx;
    held_mv[1] = vy;
    PredictLuma(*ref_, x, y, vx, vy, 16, 16, pred, 16);
    for (int32_t c = 0; c < 2; ++c)
      PredictChroma(ref_->planes, c, mx * 8, my * 8, vx, vy, 8, 8, cpred[c], 8,
                    ref_->mc.chroma);
  };
  const bool skip_ok = LumaMvInside(*ref_, x, y, smx, smy, 16, 16);
  InterResidual res;
  const auto skip = [&](bool background = false) {
    // The decoder copies the prediction; so do we.
    for (int32_t j = 0; j < 16; ++j)
      std::memcpy(ry + j * ls, pred + j * 16, 16);
    for (int32_t c = 0; c < 2; ++c)
      for (int32_t j = 0; j < 8; ++j)
        std::memcpy(rc[c] + j * cs, cpred[c] + j * 8, 8);
    kind_[mb] = kMbSkip;
    bc_[mb] = 0;
    ts_[mb] = 0;
    bg_skip_[mb] = background;
    mb_cost_[mb] = luma_sad();
    // A background skip was never weighed as a skip: it offers no skip
    // cost to its neighbours or to the next picture.
    skip_cost_[mb] = background ? 0 : mb_cost_[mb] + chroma_sad();
    t8x8_[mb] = 0;
    SetMbMv(mb, 0, 0, 4, 4, smx, smy);
    std::memset(&nz_[mb * 24], 0, 24);
    std::memset(&modes_[mb * 16], 2, 16);
    is4x4_[mb] = 0;
    mb_qp_[mb] = static_cast<int8_t>(*prev_qp);
    ++*skip_run;
    return ENC_RESULT_OK;
  };
  // The parts decided: their predictions, residual, syntax and
  // reconstruction.
  const auto code_parts = [&](const PartMotion& pm) -> int32_t {
    const int32_t part = pm.part;
    const RefPicture& mc_ref = SearchRef();
    const PartMotion::Piece& whole = pm.piece[0];
    const bool held = pm.n == 1 && whole.w4 == 4 && whole.h4 == 4 &&
                      held_ref == &mc_ref && whole.mv[0] == held_mv[0] &&
                      whole.mv[1] == held_mv[1];
    if (!held)
      psad[0] = psad[1] = psad[2] = -1;
    for (int32_t i = 0; i < pm.n && !held; ++i) {
      const PartMotion::Piece& g = pm.piece[i];
      const int32_t mvx = g.mv[0], mvy = g.mv[1];
      PredictLuma(mc_ref, x + g.x4 * 4, y + g.y4 * 4, mvx, mvy, g.w4 * 4,
                  g.h4 * 4, pred + g.y4 * 4 * 16 + g.x4 * 4, 16);
      for (int32_t c = 0; c < 2; ++c)
        PredictChroma(mc_ref.planes, c, mx * 8 + g.x4 * 2, my * 8 + g.y4 * 2,
                      mvx, mvy, g.w4 * 2, g.h4 * 2,
                      cpred[c] + g.y4 * 2 * 8 + g.x4 * 2, 8, mc_ref.mc.chroma);
    }
    // Parts below 8x8 take the 4x4 transform and carry no flag for it.
    const bool has_sub =
        part == 3 && (pm.sub[0] | pm.sub[1] | pm.sub[2] | pm.sub[3]) != 0;
    const bool t8_allowed = transform8x8_ && !has_sub;
    // The 8x8 transform only where it suits the residual: smooth residual
    // gathers into few 8x8 levels, while small detail spreads over all 64
    // and is cheaper in 4x4 blocks. Weighed by the residual's 8x8 against
    // its 4x4 Hadamard cost.
    const bool use_t8 =
        t8_allowed && k_->pfSatd8x8Transform16x16(sy, ls, pred, 16) <
                          k_->pfSampleSatd[BLOCK_16x16](sy, ls, pred, 16);
    // The trellis weighs levels against the bits they cost in the slice's
    // context states as they stand before this macroblock.
    InterTrellis* trellis = cabac_ && trellis_.On() ? &trellis_ : nullptr;
    QuantiseInter(*k_, sy, ls, pred, sc, cs, cpred, qp, qpc, prune_, use_t8,
                  &res, trellis, trellis ? cabac_engine_.sStateCtx : nullptr);
    // A whole-macroblock vector that is the skip vector, with nothing to
    // add, is a skip.
    if (part == 0 && cur_ref_ == 0 && skip_ok && pm.piece[0].mv[0] == smx &&
        pm.piece[0].mv[1] == smy && res.cbp_luma == 0 && res.cbp_chroma == 0)
      return skip();

    int32_t cbp = res.cbp_luma | (res.cbp_chroma << 4);
    const bool t8 = res.t8 && res.cbp_luma != 0;
    uint8_t* nz = &nz_[mb * 24];
    std::memset(nz, 0, 24);
    if (cabac_) {
      // CABAC writes the macroblock from its own syntax below; only the
      // counts of non-zero levels are kept here (in any order, but an 8x8
      // block's four follow CAVLC's interleave).
      *skip_run = 0;
      for (int32_t k = 0; k < 16; ++k) {
        if (!(res.cbp_luma & (1 << (k >> 2))))
          continue;
        int32_t n = 0;
        if (t8) {
          for (int32_t i = 0; i < 16; ++i)
            n += res.luma8[k >> 2][kZigzag8x8Raster[4 * i + (k & 3)]] != 0;
        } else {
          n = CountNz(res.luma[k], 16);
        }
        nz[BlkY(k) * 4 + BlkX(k)] = static_cast<uint8_t>(n);
      }
      for (int32_t c = 0; c < 2 && res.cbp_chroma == 2; ++c)
        for (int32_t b = 0; b < 4; ++b)
          nz[16 + c * 4 + b] =
              static_cast<uint8_t>(CountNz(res.cac[c][b] + 1, 15));
    } else {
      int32_t r = BsWriteUE(bs, static_cast<uint32_t>(*skip_run));
      *skip_run = 0;
      // P_L0_16x16, P_L0_L0_16x8, P_L0_L0_8x16 or P_8x8 (never P_8x8ref0,
      // which CABAC cannot code); with several references every part names
      // the macroblock's one.
      r |= BsWriteUE(bs, static_cast<uint32_t>(part));
      for (int32_t i = 0; i < 4 && part == 3; ++i)
        r |= BsWriteUE(bs, static_cast<uint32_t>(pm.sub[i]));
      for (int32_t i = 0; num_refs_ > 1 && i < kPartCount[part]; ++i)
        r |= num_refs_ == 2 ? BsWriteOneBit(bs, cur_ref_ == 0)
                            : BsWriteUE(bs, static_cast<uint32_t>(cur_ref_));
      for (int32_t i = 0; i < pm.n; ++i) {
        r |= BsWriteSE(bs, pm.piece[i].mv[0] - pm.piece[i].pmv[0]);
        r |= BsWriteSE(bs, pm.piece[i].mv[1] - pm.piece[i].pmv[1]);
      }
      r |= BsWriteUE(bs, static_cast<uint32_t>(InterCbpCode(cbp)));
      if (t8_allowed && res.cbp_luma != 0)
        r |= BsWriteOneBit(bs, t8);  // transform_size_8x8_flag
      if (cbp) {
        r |= WriteMbQpDelta(bs, qp - *prev_qp);
        *prev_qp = qp;
      }
      if (r)
        return ENC_RESULT_BUFFER_OVERFLOW;
      int32_t scanned[16];
      int16_t scanned16[16];
      for (int32_t k = 0; k < 16; ++k) {
        if (!(res.cbp_luma & (1 << (k >> 2))))
          continue;
        const int32_t bx = BlkX(k), by = BlkY(k);
        if (!t8) {
          const int32_t n = ScanLevels4x4(res.luma[k], 0, scanned16);
          const int32_t rc_ = WriteCavlcResidualBlock(
              nullptr, scanned16, 15, n > 0, 1, LumaNc(mb, bx, by), bs);
          if (rc_)
            return rc_;
          nz[by * 4 + bx] = static_cast<uint8_t>(n);
          continue;
        }
        // CAVLC codes an 8x8 block as four interleaved groups of 16, each
        // counted as the 4x4 block it stands in for.
        for (int32_t i = 0; i < 16; ++i)
          scanned[i] = res.luma8[k >> 2][kZigzag8x8Raster[4 * i + (k & 3)]];
        const int32_t rc_ = WriteBlock(scanned, 16, 1, LumaNc(mb, bx, by), bs);
        if (rc_)
          return rc_;
        nz[by * 4 + bx] = static_cast<uint8_t>(CountNz(scanned, 16));
      }
      if (res.cbp_chroma) {
        for (int32_t c = 0; c < 2; ++c) {
          const int32_t rc_ = WriteBlock(res.cdc[c], 4, kCavlcChromaDcCategory,
                                         kCavlcChromaDcNc, bs);
          if (rc_)
            return rc_;
        }
      }
      if (res.cbp_chroma == 2) {
        for (int32_t c = 0; c < 2; ++c) {
          for (int32_t b = 0; b < 4; ++b) {
            const int32_t n = ScanLevels4x4(res.cac[c][b], 1, scanned16);
            const int32_t rc_ =
                WriteCavlcResidualBlock(nullptr, scanned16, 14, n > 0, 4,
                                        ChromaNc(mb, c, b & 1, b >> 1), bs);
            if (rc_)
              return rc_;
            nz[16 + c * 4 + b] = static_cast<uint8_t>(n);
          }
        }
      }
    }
    // In a block-copy slice each luma 4x4 block (of the 4x4 transform) may
    // go without transform; the flag is in the block-copy syntax only.
    const bool try_ts = cabac_ && block_copy_ && mb != slice_first_mb_ && !t8;
    int32_t ts_levels[16][16];
    uint8_t ts_recon[256];
    uint16_t ts_mask = 0;
    if (try_ts) {
      int32_t cbp_luma = 0;
      ts_mask = ChooseTransformSkip(sy, ls, pred, qp, res.luma, ts_levels,
                                    ts_recon, &cbp_luma);
      cbp = cbp_luma | (res.cbp_chroma << 4);
      for (int32_t k = 0; k < 16; ++k)
        nz[BlkY(k) * 4 + BlkX(k)] = static_cast<uint8_t>(
            (cbp_luma >> (k >> 2)) & 1 ? CountNz(ts_levels[k], 16) : 0);
    }
    if (cabac_) {
      CabacMbSyntax& cs_ = cabac_mb_;
      ClearCabacMbHeader(&cs_);
      static constexpr CabacMbType kPartType[4] = {
          kCabacMbP16x16, kCabacMbP16x8, kCabacMbP8x16, kCabacMbP8x8};
      cs_.eType = kPartType[part];
      cs_.bBlockCopy = block_copy_ && mb != slice_first_mb_;
      cs_.iCbp = cbp;
      cs_.iQp = qp;
      cs_.bT8Allowed = t8_allowed;
      cs_.bTransform8x8 = t8;
      for (int32_t i = 0; i < 4; ++i) {
        cs_.iSub[i] = pm.sub[i];
        cs_.iRef[i] = cur_ref_;
      }
      cs_.iPieces = pm.n;
      for (int32_t i = 0; i < pm.n; ++i) {
        const PartMotion::Piece& g = pm.piece[i];
        cs_.sPiece[i] = {
            g.x4, g.y4, g.w4, g.h4, {g.mv[0] - g.pmv[0], g.mv[1] - g.pmv[1]}};
      }
      // The writer reads only the blocks the pattern codes, each written
      // whole here.
      const int32_t cbp_l = cbp & 15;
      for (int32_t k = 0; k < 16 && !t8; ++k) {
        if (!((cbp_l >> (k >> 2)) & 1))
          continue;
        const int32_t bx = BlkX(k), by = BlkY(k);
        if ((ts_mask >> (by * 4 + bx)) & 1) {
          cs_.uiTransformSkip[k] = 1;
          TransformSkipOrder(ts_levels[k], cs_.iLuma[k]);
        } else {
          const int32_t* lv = try_ts ? ts_levels[k] : res.luma[k];
          ZigzagLevels(lv, cs_.iLuma[k]);
        }
      }
      for (int32_t q = 0; q < 4 && t8; ++q) {
        if (!((cbp_l >> q) & 1))
          continue;
        for (int32_t i = 0; i < 64; ++i)
          cs_.iLuma8[q][i] = res.luma8[q][kZigzag8x8Raster[i]];
      }
      const int32_t rcc =
          WriteInterMbCabac(mb, res.cdc, res.cac, cabac_last_qp, prev_qp);
      if (rcc)
        return rcc;
    }
    kind_[mb] = kMbInter;
    bc_[mb] = 0;
    ts_[mb] = ts_mask;
    ref_idx_[mb] = static_cast<uint8_t>(cur_ref_);
    mb_cost_[mb] = Sad(*k_, sy, ls, pred, 16, 16);
    t8x8_[mb] = t8;
    for (int32_t i = 0; i < pm.n; ++i) {
      const PartMotion::Piece& g = pm.piece[i];
      SetMbMv(mb, g.x4, g.y4, g.w4, g.h4, g.mv[0], g.mv[1]);
    }
    part_[mb] = static_cast<uint8_t>(has_sub ? 4 : part);
    std::memset(&modes_[mb * 16], 2, 16);
    is4x4_[mb] = 0;
    mb_qp_[mb] = static_cast<int8_t>(*prev_qp);

    // Reconstruction: prediction, then the decoded residual added to it.
    // The table's 8x8 inverse takes each block's coefficients column by
    // column, in the 16 bits a decoder keeps them in, over a 32-wide copy of
    // the prediction.
    if (t8) {
      alignas(32) int16_t c8[4][64];
      for (int32_t q = 0; q < 4; ++q) {
        for (int32_t i = 0; i < 64; ++i) {
          const int32_t ls8 = kDequant8[qp % 6][i];
          const int32_t d =
              qp >= 36 ? (res.luma8[q][i] * ls8) << (qp / 6 - 6)
                       : (res.luma8[q][i] * ls8 + (1 << (5 - qp / 6))) >>
                             (6 - qp / 6);
          c8[q][(i & 7) * 8 + (i >> 3)] = static_cast<int16_t>(d);
        }
      }
      WelsRecBlockThroughBuffer(ry, ls, pred, 16, c8[0],
                                k_->pfCopy16x16NotAligned, k_->pfIDctFourT8);
    }
    for (int32_t y = 0; y < 16 && try_ts; ++y)
      std::memcpy(ry + static_cast<ptrdiff_t>(y) * ls, ts_recon + 16 * y, 16);
    // Blocks 4q to 4q + 3 are quadrant q's, in the four-block order. A
    // quadrant the pattern leaves out has no levels (quantisation cleared
    // them) and is its prediction; its freshly cleared levels are not read
    // back.
    for (int32_t q = 0; q < 4 && !t8 && !try_ts; ++q) {
      const int32_t qx = (q & 1) * 8, qy = (q >> 1) * 8;
      const uint8_t* pq = pred + qy * 16 + qx;
      uint8_t* rq = ry + qy * ls + qx;
      if (!((res.cbp_luma >> q) & 1)) {
        for (int32_t y = 0; y < 8; ++y)
          std::memcpy(rq + static_cast<ptrdiff_t>(y) * ls, pq + 16 * y, 8);
        continue;
      }
      k_->pfReconLevelsFour4x4(rq, ls, pq, 16, res.luma[4 * q],
                               kV4x4[qp % 6].data(), qp / 6, nullptr);
    }
    ReconInterChroma(*k_, res, cpred, rc, cs, qpc);
    return ENC_RESULT_OK;
  };
  skip_cost_[mb] = 0;
  // Still background needs no search: it stays where the reference has it.
  if (background_ && background_[mb] && BackgroundMayStay(mb, qp)) {
    predict(0, 0);
    // Colour that changed more than the neighbours' skips cost, or than
    // the co-located skip cost in the reference, is not background.
    const int32_t chroma = chroma_sad();
    const int32_t w_mb = src_->iMbWidth;
    const int32_t at[4] = {mx > 0 ? mb - 1 : -1, mb - w_mb,
                           mx + 1 < w_mb ? mb - w_mb + 1 : -1,
                           mx > 0 ? mb - w_mb - 1 : -1};
    SadNeighbour sn[4];
    for (int32_t i = 0; i < 4; ++i) {
      sn[i].bAvailable = at[i] >= 0 && Available(mb, at[i]);
      sn[i].bSameRef = sn[i].bAvailable && kind_[at[i]] == kMbSkip;
      sn[i].iCost = sn[i].bAvailable ? skip_cost_[at[i]] : 0;
    }
    const int32_t pred_skip =
        PredictSkipSad(sn[0], sn[1], sn[2], sn[3], fast_path_);
    const int32_t colocated_skip =
        ref_->bP && ref_->mb_skipped.size() > static_cast<size_t>(mb) &&
                ref_->mb_skipped[mb] != 0
            ? ref_->mb_skip_cost[mb]
            : 0;
    // Still to the detection's measure, but motion found here last
    // picture is likely still going on: such a macroblock goes the usual
    // way. So does one a skip would copy in place while its residual at
    // this QP codes detail the reference lacks.
    if (!(pred_skip > 128 && pred_skip <= chroma) &&
        !(colocated_skip > 128 && colocated_skip <= chroma) && psad[1] < 641 &&
        psad[2] < 641 && !MovesAsItsReferenceFound(mb, sy, luma_sad())) {
      if (smx == 0 && smy == 0) {
        QuantiseInter(*k_, sy, ls, pred, sc, cs, cpred, qp, qpc, true,
                      transform8x8_, &res, nullptr, nullptr, true);
        if (res.cbp_luma == 0 && res.cbp_chroma == 0)
          return skip(true);
      } else {
        // Its neighbours moved, so a skip would carry their motion: it is
        // coded in place instead, with whatever residual it has.
        PartMotion still;
        still.piece[0].pmv[0] = pmx;
        still.piece[0].pmv[1] = pmy;
        return code_parts(still);
      }
    }
  }
  // Screen content: still and scrolled blocks are decided from the
  // analysis, without a search.
  bool advised = false;
  int32_t avx = 0, avy = 0;
  InterMbAdvice a;
  if (advisor_) {
    a = advisor_->Advise(mb, qp, smx, smy);
    if (a.eKind == InterMbAdvice::kSkip && skip_ok) {
      predict(smx, smy);
      return skip(a.bBackground);
    }
    if (a.eKind == InterMbAdvice::kVector &&
        LumaMvInside(*ref_, x, y, a.iMvX, a.iMvY, 16, 16)) {
      advised = true;
      avx = a.iMvX;
      avy = a.iMvY;
    }
    if (a.eKind == InterMbAdvice::kParts && a.iPart >= 1 && a.iPart <= 3) {
      bool inside = true;
      for (int32_t q = 0; q < 4; ++q)
        inside &= LumaMvInside(*ref_, x + (q & 1) * 8, y + (q >> 1) * 8,
                               a.iQuarterMv[q][0], a.iQuarterMv[q][1], 8, 8);
      advised = inside;
      avx = a.iQuarterMv[0][0];
      avy = a.iQuarterMv[0][1];
    }
  }
  // Skip is tested before any search next to skipped macroblocks (and,
  // on the fast path, at the picture's edges too); surrounded by skips,
  // an accepted skip is taken at once.
  const int32_t w_mb = src_->iMbWidth;
  const int32_t around[4] = {mx > 0 ? mb - 1 : -1, mb - w_mb,
                             mx > 0 ? mb - w_mb - 1 : -1,
                             mx + 1 < w_mb ? mb - w_mb + 1 : -1};
  bool any_skip = false, all_skip = true, all_there = true;
  for (int32_t nb : around) {
    const bool there = nb >= 0 && Available(mb, nb);
    const bool skipped = there && kind_[nb] == kMbSkip;
    any_skip |= skipped;
    all_skip &= skipped;
    all_there &= there;
  }
  // Skips beside background were taken on the detection's word, not
  // weighed: next to background on the left, above or above right an
  // accepted skip is still weighed as anywhere else.
  if (background_ && all_skip)
    all_skip = UpdateAllFourSkip(true, background_[around[0]] != 0,
                                 background_[around[1]] != 0,
                                 background_[around[3]] != 0);
  // So is it where the reference skipped the same macroblock, as a skip
  // or as still background: still areas stay still.
  const uint8_t colocated =
      ref_->bP && ref_->mb_skipped.size() > static_cast<size_t>(mb)
          ? ref_->mb_skipped[mb]
          : 0;
  const bool colocated_skip = colocated != 0;
  // Only a weighed skip there lends its cost as a threshold.
  const bool colocated_weighed = colocated == 1;
  // The skip's luma cost in the searched cost's unit, when the high-QP
  // skip may use it (-1: skip not tested).
  int32_t skip_luma = -1;
  bool skip_accepted = false;
  if (!advised && skip_ok &&
      (any_skip || colocated_skip || (fast_path_ && !all_there))) {
    predict(smx, smy);
    const int32_t skip_cost = luma_sad() + chroma_sad();
    // A skip as good as its skipped neighbours, or as the skip here in the
    // reference, is taken on its SAD; otherwise its residual must
    // quantise to nothing.
    SadNeighbour sn[4];
    const int32_t at[4] = {around[0], around[1], around[3], around[2]};
    for (int32_t i = 0; i < 4; ++i) {
      sn[i].bAvailable = at[i] >= 0 && Available(mb, at[i]);
      sn[i].bSameRef = sn[i].bAvailable && kind_[at[i]] == kMbSkip;
      sn[i].iCost = sn[i].bAvailable ? skip_cost_[at[i]] : 0;
    }
    const int32_t pred_skip =
        PredictSkipSad(sn[0], sn[1], sn[2], sn[3], fast_path_);
    const int32_t threshold =
        colocated_weighed
            ? static_cast<int32_t>(static_cast<float>(ref_->mb_skip_cost[mb]) *
                                   skip_threshold_factor_)
            : 0;
    skip_accepted = skip_cost == 0 || skip_cost < pred_skip ||
                    (colocated_weighed && skip_cost < threshold);
    if (high_qp_skip_)
      skip_luma = SatdCosts() ? LumaCost16(sy, pred) : luma_sad();
    if (skip_accepted) {
      ++skips_by_sad_;
    } else {
      // The residual check drops isolated small levels whatever the
      // pruning setting of coded macroblocks.
      QuantiseInter(*k_, sy, ls, pred, sc, cs, cpred, qp, qpc, true,
                    transform8x8_, &res, nullptr, nullptr, true);
      skip_accepted = res.cbp_luma == 0 && res.cbp_chroma == 0;
    }
    if (skip_accepted && all_skip)
      return skip();
  }

  int32_t vx = 0, vy = 0, pred_sad = 0;
  int32_t inter_cost = INT32_MAX;
  bool searched = false;
  if (skip_accepted) {
    // The fast path still weighs a search against the skip: it wins only
    // when clearly (0.2 %) cheaper.
    if (fast_path_) {
      inter_cost =
          MdSearchP16x16(mb, n, pmx, pmy, MvdLambda(qp), &vx, &vy, &pred_sad);
      searched = true;
    }
    // In the unit of the searched cost: SATD when the refinement costs in
    // SATD.
    const int32_t luma_cost = skip_luma >= 0 ? skip_luma
                              : SatdCosts()  ? LumaCost16(sy, pred)
                                             : luma_sad();
    const int32_t skip_cost = luma_cost + chroma_sad();
    if (!searched || inter_cost == INT32_MAX ||
        !SearchBeatsSkip(skip_cost, inter_cost)) {
      // The skip stands as the best cost, so at QP 51 under fast
      // convergence it is forced before intra is looked at.
      if (skip_luma >= 0 && qp >= 51) {
        ++forced_skips_;
        return skip();
      }
      const int64_t intra_below = int64_t{luma_cost} - 8 * lambda;
      if (Intra16Cost(mb, intra_below) < intra_below) {
        if (!cabac_ && BsWriteUE(bs, static_cast<uint32_t>(*skip_run)))
          return ENC_RESULT_BUFFER_OVERFLOW;
        *skip_run = 0;
        return CodeMb(mb, qp, prev_qp, bs);
      }
      return skip();
    }
  }
  if (advised) {
    vx = avx;
    vy = avy;
    inter_cost = 0;
    searched = true;
  }
  // Vector bits are weighed with their own lambda, lighter than the mode's.
  if (!searched)
    inter_cost =
        MdSearchP16x16(mb, n, pmx, pmy, MvdLambda(qp), &vx, &vy, &pred_sad);
  // The older references: each searched with its own prediction, its
  // index's bits weighed in; the parts then search the one chosen.
  if (num_refs_ > 1 && !advised && inter_cost != INT32_MAX) {
    const int32_t mvd_lambda = MvdLambda(qp);
    int64_t best =
        static_cast<int64_t>(inter_cost) + mvd_lambda * RefIdxBits(0);
    int32_t chosen = 0;
    for (int32_t r = 1; r < num_refs_; ++r) {
      cur_ref_ = r;
      int32_t rpx, rpy, rvx, rvy, rsad;
      PredMv(n[0], n[1], n[2], n[3], &rpx, &rpy, r);
      const int32_t c =
          MdSearchP16x16(mb, n, rpx, rpy, mvd_lambda, &rvx, &rvy, &rsad);
      if (c == INT32_MAX ||
          static_cast<int64_t>(c) + mvd_lambda * RefIdxBits(r) >= best)
        continue;
      best = static_cast<int64_t>(c) + mvd_lambda * RefIdxBits(r);
      chosen = r;
      inter_cost = c;
      vx = rvx;
      vy = rvy;
      pmx = rpx;
      pmy = rpy;
      pred_sad = rsad;
    }
    cur_ref_ = chosen;
  }
  // At QP 51 with fast convergence a tested skip is forced once the
  // search cannot halve its cost: residual there costs bits the rate
  // cannot pay. The skip prediction is still in `pred`.
  const auto high_qp_skip = [&] {
    return skip_luma >= 0 && qp >= 51 &&
           static_cast<double>(inter_cost) >= 0.5 * skip_luma;
  };
  if (high_qp_skip()) {
    ++forced_skips_;
    return skip();
  }
  const auto code_intra = [&]() {
    // Every coded macroblock of a P slice follows its skip run, 0 too.
    if (!cabac_ && BsWriteUE(bs, static_cast<uint32_t>(*skip_run)))
      return static_cast<int32_t>(ENC_RESULT_BUFFER_OVERFLOW);
    *skip_run = 0;
    return CodeMb(mb, qp, prev_qp, bs);
  };
  int32_t intra_cost = -1;
  if (intra_first_ && !advised && inter_cost != INT32_MAX) {
    intra_cost = Intra16Cost(mb);
    if (0.9 * inter_cost > static_cast<double>(intra_cost + 8 * lambda))
      return code_intra();
  }
  PartMotion pm;
  pm.piece[0].mv[0] = vx;
  pm.piece[0].mv[1] = vy;
  pm.piece[0].pmv[0] = pmx;
  pm.piece[0].pmv[1] = pmy;
  if (inter_cost != INT32_MAX && partitions_ && !advised)
    DecidePartitions(mb, qp, pred_sad, &inter_cost, &pm);
  if (advised && a.eKind == InterMbAdvice::kParts) {
    // The parts take the advised vectors; their predictions follow from
    // the parts decided before them, as the decoder forms them.
    LocalMv local[16];
    pm.part = a.iPart;
    pm.n = kPartCount[a.iPart];
    for (int32_t i = 0; i < pm.n; ++i) {
      const PartGeom& g = kPartGeom[a.iPart][i];
      PartMotion::Piece& pc = pm.piece[i];
      pc.x4 = g.x4;
      pc.y4 = g.y4;
      pc.w4 = g.w4;
      pc.h4 = g.h4;
      PartPred(mb, a.iPart, i, g.x4, g.y4, g.w4, local, &pc.pmv[0], &pc.pmv[1]);
      const int32_t q = (g.y4 / 2) * 2 + g.x4 / 2;
      pc.mv[0] = a.iQuarterMv[q][0];
      pc.mv[1] = a.iQuarterMv[q][1];
      for (int32_t y4 = g.y4; y4 < g.y4 + g.h4; ++y4)
        for (int32_t x4 = g.x4; x4 < g.x4 + g.w4; ++x4)
          local[y4 * 4 + x4] = LocalMv{true, pc.mv[0], pc.mv[1]};
    }
  }
  // Only whether intra beats the inter cost matters here (a tie goes to
  // intra only when it was costed first, above).
  if (intra_cost < 0 && !advised && inter_cost != INT32_MAX)
    intra_cost = Intra16Cost(mb, int64_t{inter_cost} - 8 * lambda);
  if (!advised &&
      (inter_cost == INT32_MAX || intra_cost + 8 * lambda < inter_cost ||
       (intra_first_ && intra_cost + 8 * lambda == inter_cost))) {
    return code_intra();
  }
  // Where the 16x16 modes lose, 4x4 may still beat the inter cost: detail
  // the motion uncovers or a pattern that does not move with the rest.
  // Its estimate from the source holds only at the low QPs.
  if (!advised && intra_satd_ && SatdCosts() && qp <= kIntra4x4InPMaxQp) {
    const int64_t below = int64_t{inter_cost} - 8 * lambda;
    if (Intra4x4CostOnSource(mb, qp, below) < below)
      return code_intra();
  }
  if (high_qp_skip()) {
    ++forced_skips_;
    return skip();
  }
  // A copy from the finished part of the picture itself, where one is
  // cheaper than the reference's best.
  if (!advised && block_copy_) {
    int32_t bvx, bvy, bpx, bpy;
    if (FindBlockCopy(mb, qp, inter_cost, &bvx, &bvy, &bpx, &bpy))
      return CodeBlockCopyMb(mb, qp, prev_qp, bvx, bvy, bpx, bpy);
  }
  return code_parts(pm);
}

namespace {

// Bits a CAVLC writer holds, stored and in its accumulator.
int32_t CavlcBits(const BitStreamWriter* bs) {
  return static_cast<int32_t>(bs->pCurBuf - bs->pStartBuf) * 8 + 32 -
         bs->iLeftBits;
}

}  // namespace

int32_t IntraPictureCoder::WelsCodeOneSlice(const IntraSliceHeader& h,
                                            int32_t qp,
                                            BitStreamWriter* bs) {
  qp = std::clamp(qp, 0, 51);
  slice_qp_ = qp;
  const int32_t slice_start_bits = CavlcBits(bs);
  int32_t r = BsWriteUE(bs, static_cast<uint32_t>(h.iFirstMb));
  // Every slice of a picture has the picture's type: 7 I, 5 P.
  r |= BsWriteUE(bs, h.bP ? 5 : 7);
  r |= BsWriteUE(bs, static_cast<uint32_t>(h.iPpsId));
  r |= BsWriteBits(bs, h.iLog2MaxFrameNum, static_cast<uint32_t>(h.iFrameNum));
  if (h.bIdr)
    r |= BsWriteUE(bs, static_cast<uint32_t>(h.iIdrPicId));
  r |= BsWriteBits(bs, h.iLog2MaxPocLsb, static_cast<uint32_t>(h.iPoc));
  if (h.bP) {
    // The PPS's default count is one; a longer list is named here.
    r |= BsWriteOneBit(bs, num_refs_ > 1);  // num_ref_idx_active_override
    if (num_refs_ > 1)
      r |= BsWriteUE(bs, static_cast<uint32_t>(num_refs_ - 1));
    r |= BsWriteOneBit(bs, true);  // ref_pic_list_modification_flag_l0
    if (h.bLongTermRef) {
      r |= BsWriteUE(bs, 2);  // a long-term picture by its number
      r |= BsWriteUE(bs, static_cast<uint32_t>(h.iLongTermPicNum));
    } else {
      r |= BsWriteUE(bs, 0);  // subtract from the predicted number
      r |= BsWriteUE(bs, static_cast<uint32_t>(h.iAbsDiffPicNumMinus1));
    }
    r |= BsWriteUE(bs, 3);  // end of the modifications
  }
  marking_bit_ = CavlcBits(bs) - slice_start_bits;
  if (h.bIdr) {
    r |= BsWriteOneBit(bs, false);  // no_output_of_prior_pics_flag
    r |= BsWriteOneBit(bs, h.bLongTermReferenceFlag);
  } else if (h.iNalRefIdc != 0) {
    const SRefPicMarking* m = h.pMarking;
    // Without operations the decoder's sliding window keeps at least the
    // references we keep.
    r |= BsWriteOneBit(bs, m != nullptr);  // adaptive_ref_pic_marking_mode
    for (int32_t i = 0; m && i < m->iCount && i < 4; ++i) {
      const SMmcoOp& op = m->sOps[i];
      r |= BsWriteUE(bs, static_cast<uint32_t>(op.iType));
      if (op.iType == 1 || op.iType == 3)
        r |= BsWriteUE(bs, static_cast<uint32_t>(op.iDiffPicNum - 1));
      if (op.iType == 2)
        r |= BsWriteUE(bs, static_cast<uint32_t>(op.iLongTermFrameIdx));
      if (op.iType == 3 || op.iType == 6)
        r |= BsWriteUE(bs, static_cast<uint32_t>(op.iLongTermFrameIdx));
      if (op.iType == 4)
        r |= BsWriteUE(bs, static_cast<uint32_t>(op.iMaxLongTermFrameIdx + 1));
    }
    if (m)
      r |= BsWriteUE(bs, 0);  // end of the operations
  }
  if (cabac_ && h.bP)
    r |= BsWriteUE(bs, 0);  // cabac_init_idc
  r |= BsWriteSE(bs, qp - h.iPicInitQp);
  if (h.bDeblockingControl) {
    r |= BsWriteUE(bs, static_cast<uint32_t>(h.iDeblockIdc));
    if (h.iDeblockIdc != 1) {
      r |= BsWriteSE(bs, h.iAlphaOffsetDiv2);
      r |= BsWriteSE(bs, h.iBetaOffsetDiv2);
    }
  }
  if (r)
    return ENC_RESULT_BUFFER_OVERFLOW;

  const int32_t mbs = src_->iMbWidth * src_->iMbHeight;
  const int16_t slice = (*slice_of_mb_)[h.iFirstMb];
  const int32_t slice_start_bytes = BsGetBytePos(bs);
  int32_t prev_qp = qp;
  const bool inter = h.bP && ref_ != nullptr;
  mb_type_offset_ = inter ? 5 : 0;
  slice_first_mb_ = h.iFirstMb;
  i_slice_ = !h.bP;
  int32_t skip_run = 0;
  // CABAC: the engine takes the bytes after the aligned header. The
  // macroblock coders write no CAVLC syntax there; they are handed an
  // empty writer of their own, so nothing can reach the engine's bytes.
  BitStreamWriter scratch;
  BitStreamWriter* mb_bs = bs;
  if (cabac_) {
    header_end_bit_ = CavlcBits(bs) - slice_start_bits;
    if (StartCabacSlice(bs, &cabac_engine_, !h.bP, 0, qp))
      return ENC_RESULT_BUFFER_OVERFLOW;
    cabac_writer_.BeginSlice(&cabac_engine_, h.bP, h.bP ? num_refs_ : 1,
                             transform8x8_, block_copy_);
    cavlc_scratch_.resize(16384);
    InitBits(&scratch, cavlc_scratch_.data(),
             static_cast<int32_t>(cavlc_scratch_.size()));
    mb_bs = &scratch;
  }
  const int32_t data_start_bits = CavlcBits(bs);
  // What the slice's macroblocks took so far, for rate control.
  auto coded_bits = [&] {
    return cabac_ ? CabacBitCount(&cabac_engine_)
                  : (BsGetBytePos(bs) - slice_start_bytes) * 8;
  };
  for (int32_t mb = h.iFirstMb; mb < mbs && (*slice_of_mb_)[mb] == slice;
       ++mb) {
    int32_t mb_qp = qp;
    if (mb_qp_source_)
      mb_qp = std::clamp(mb_qp_source_->MbQp(mb, coded_bits()), 0, 51);
    if (mb == forced_mb_) {
      mb_qp = std::clamp(forced_qp_, 0, 51);
      forced_mb_ = -1;
    }
    const BitStreamWriter saved = *bs;
    const int32_t saved_prev = prev_qp;
    const int32_t saved_run = skip_run;
    CabacMbWriter::SliceState saved_cabac{};
    // The engine is put back only for a macroblock that leaves 800 bytes
    // of room or less, or one a size-limited slice hands to the next
    // slice; far from the end of the buffer, without such a limit, the
    // 500-byte snapshot would never be read.
    bool snapshot = false;
    if (cabac_) {
      snapshot = (dyn_constraint_ && dyn_map_) ||
                 cabac_engine_.pBufEnd - cabac_engine_.pBufCur <=
                     800 + kMaxCabacMbBytes;
      if (snapshot)
        CabacSaveSnapshot(&cabac_engine_);
      saved_cabac = cabac_writer_.SaveSliceState();
    }
    for (;;) {
      int32_t rc = inter ? CodeInterMb(mb, mb_qp, &prev_qp, &skip_run, mb_bs)
                         : CodeMb(mb, mb_qp, &prev_qp, mb_bs);
      if (rc == ENC_RESULT_OK)
        rc = CheckMbRoom(mb_bs);
      if (rc == ENC_RESULT_OK && cabac_ && kind_[mb] == kMbSkip) {
        // A skip codes its type alone: no fresh 3 KB syntax to clear.
        static const CabacMbSyntax kSkip{};
        const int32_t w = src_->iMbWidth;
        rc = cabac_writer_.WelsSpatialWriteMbSynCabac(
            mb, mb % w > 0 && Available(mb, mb - 1), Available(mb, mb - w),
            kSkip, &prev_qp);
      }
      if (rc == ENC_RESULT_OK)
        break;
      if (rc != ENC_RESULT_VLC_OVERFLOW || mb_qp >= 51 || (cabac_ && !snapshot))
        return rc;
      // Too many bits: the same macroblock again, coarser.
      *bs = saved;
      prev_qp = saved_prev;
      skip_run = saved_run;
      if (cabac_) {
        CabacRestoreSnapshot(&cabac_engine_);
        cabac_writer_.RestoreSliceState(saved_cabac);
      }
      mb_qp = std::min(mb_qp + 2, 51);
    }
    const int32_t dyn_end = dyn_end_ > 0 ? std::min(dyn_end_, mbs) : mbs;
    if (dyn_constraint_ && dyn_map_ && mb != h.iFirstMb && mb < dyn_end - 1) {
      const int32_t bits = cabac_ ? CabacBitCount(&cabac_engine_)
                                  : CavlcBits(bs) - data_start_bits;
      const uint32_t len = static_cast<uint32_t>(bits + 7) / 8;
      if (len > dyn_constraint_ - 100) {
        // Step back: the macroblock opens the next slice instead.
        *bs = saved;
        prev_qp = saved_prev;
        skip_run = saved_run;
        if (cabac_) {
          CabacRestoreSnapshot(&cabac_engine_);
          cabac_writer_.RestoreSliceState(saved_cabac);
        }
        for (int32_t i = mb; i < dyn_end; ++i)
          (*dyn_map_)[i] = static_cast<int16_t>(slice + dyn_step_);
        ++dyn_cuts_;
        break;
      }
    }
    if (mb_qp_source_) {
      mb_qp_source_->MbCoded(mb, coded_bits(), mb_qp_[mb]);
    }
  }
  if (cabac_)
    return FinishCabacSlice(bs, &cabac_engine_);
  // Skipped macroblocks at the end of the slice.
  if (skip_run > 0 && BsWriteUE(bs, static_cast<uint32_t>(skip_run)))
    return ENC_RESULT_BUFFER_OVERFLOW;
  header_end_bit_ = CavlcBits(bs) - slice_start_bits + 1;  // the stop bit
  return BsRbspTrailingBits(bs) ? ENC_RESULT_BUFFER_OVERFLOW : ENC_RESULT_OK;
}

namespace {

// tc0 for boundary strengths 1 and 2 (strength 3 above).
constexpr uint8_t kTc0Bs1[52] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,
                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  1,  1,
                                 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2,  3,  3,
                                 3, 4, 4, 4, 5, 6, 6, 7, 8, 9, 10, 11, 13};
constexpr uint8_t kTc0Bs2[52] = {0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,
                                 0, 0, 0, 0, 0, 0, 0, 0,  1,  1,  1,  1,  1,
                                 1, 1, 1, 1, 1, 2, 2, 2,  2,  3,  3,  3,  4,
                                 4, 5, 5, 6, 7, 8, 8, 10, 11, 12, 13, 15, 17};

// tc0 by index A and boundary strength, -1 for strength 0 (not
// filtered); strength 4 keeps strength 3's, which the strong filter does
// not read. Up to ten edges a macroblock look it up.
constexpr std::array<std::array<int8_t, 5>, 52> kTc0ByStrength = [] {
  std::array<std::array<int8_t, 5>, 52> t{};
  for (size_t a = 0; a < t.size(); ++a)
    t[a] = {-1, static_cast<int8_t>(kTc0Bs1[a]),
            static_cast<int8_t>(kTc0Bs2[a]), static_cast<int8_t>(kTc0Bs3[a]),
            static_cast<int8_t>(kTc0Bs3[a])};
  return t;
}();

// The thresholds of an edge at the average QP `qp_av`; tc0 of each
// segment by its boundary strength (0: not filtered).
SDeblockEdge EdgeFor(int32_t qp_av,
                     int32_t off_a,
                     int32_t off_b,
                     const int32_t bs[4]) {
  const int32_t a = std::clamp(qp_av + off_a, 0, 51);
  const int32_t b = std::clamp(qp_av + off_b, 0, 51);
  SDeblockEdge e;
  e.iAlpha = kAlpha[a];
  e.iBeta = kBeta[b];
  e.bStrong = bs[0] == 4;  // intra on an outer edge: all four segments
  const std::array<int8_t, 5>& tc0 = kTc0ByStrength[a];
  for (int32_t s = 0; s < 4; ++s)
    e.iTc0[s] = tc0[std::min<uint32_t>(static_cast<uint32_t>(bs[s]), 4)];
  return e;
}

}  // namespace

int32_t IntraPictureCoder::EdgeStrength(int32_t mb,
                                        int32_t dir,
                                        int32_t edge,
                                        int32_t seg) const {
  int32_t bs[4];
  EdgeStrengths(mb, dir, edge, bs);
  return bs[seg];
}

void IntraPictureCoder::EdgeStrengths(int32_t mb,
                                      int32_t dir,
                                      int32_t edge,
                                      int32_t bs[4]) const {
  const int32_t w = src_->iMbWidth;
  const int32_t pmb = edge > 0 ? mb : (dir == 0 ? mb - 1 : mb - w);
  if (kind_[mb] == kMbIntra || kind_[pmb] == kMbIntra) {
    bs[0] = bs[1] = bs[2] = bs[3] = edge == 0 ? 4 : 3;
    return;
  }
  const bool same_ref = ref_idx_[mb] == ref_idx_[pmb];
  const int16_t* qv = &mv_[static_cast<size_t>(mb) * 32];
  const int16_t* pv = &mv_[static_cast<size_t>(pmb) * 32];
  const uint8_t* qnz = &nz_[static_cast<size_t>(mb) * 24];
  const uint8_t* pnz = &nz_[static_cast<size_t>(pmb) * 24];
  // The 4x4 blocks on each side of segment 0 (raster index) and the step
  // to the next segment: down a column for vertical edges, along a row
  // for horizontal ones.
  const int32_t across = (edge + 3) & 3;
  const int32_t step = dir == 0 ? 4 : 1;
  int32_t qb = dir == 0 ? edge : edge * 4;
  int32_t pb = dir == 0 ? across : across * 4;
  if (!t8x8_[mb] && !t8x8_[pmb]) {
    // Without branches on the data: 2 for coded levels, else 1 for
    // different reference pictures or vectors a sample or more apart
    // (a component difference outside -3..3).
    const uint32_t other_ref = same_ref ? 0u : 1u;
    for (int32_t seg = 0; seg < 4; ++seg, qb += step, pb += step) {
      const uint32_t dx = static_cast<uint32_t>(qv[2 * qb] - pv[2 * pb] + 3);
      const uint32_t dy =
          static_cast<uint32_t>(qv[2 * qb + 1] - pv[2 * pb + 1] + 3);
      const uint32_t apart = other_ref | (dx > 6u) | (dy > 6u);
      bs[seg] = (qnz[qb] | pnz[pb]) != 0 ? 2 : static_cast<int32_t>(apart);
    }
    return;
  }
  for (int32_t seg = 0; seg < 4; ++seg, qb += step, pb += step) {
    if (LumaBlockCoded(mb, qb & 3, qb >> 2) ||
        LumaBlockCoded(pmb, pb & 3, pb >> 2))
      bs[seg] = 2;
    else if (!same_ref)
      bs[seg] = 1;
    else
      bs[seg] = std::abs(qv[2 * qb] - pv[2 * pb]) >= 4 ||
                        std::abs(qv[2 * qb + 1] - pv[2 * pb + 1]) >= 4
                    ? 1
                    : 0;
  }
}

void IntraPictureCoder::SetMbForTesting(int32_t mb,
                                        MbKind kind,
                                        int32_t mvx,
                                        int32_t mvy,
                                        const uint8_t* luma_nz16,
                                        bool transform8x8) {
  kind_[mb] = kind;
  t8x8_[mb] = transform8x8;
  SetMbMv(mb, 0, 0, 4, 4, mvx, mvy);
  std::memcpy(&nz_[mb * 24], luma_nz16, 16);
}

void IntraPictureCoder::SetMbMv(int32_t mb,
                                int32_t x4,
                                int32_t y4,
                                int32_t w4,
                                int32_t h4,
                                int32_t mvx,
                                int32_t mvy) {
  for (int32_t y = y4; y < y4 + h4; ++y) {
    for (int32_t x = x4; x < x4 + w4; ++x) {
      mv_[(mb * 16 + y * 4 + x) * 2] = static_cast<int16_t>(mvx);
      mv_[(mb * 16 + y * 4 + x) * 2 + 1] = static_cast<int16_t>(mvy);
    }
  }
}

int32_t IntraPictureCoder::CountPartition(int32_t part) const {
  int32_t n = 0;
  for (size_t mb = 0; mb < part_.size(); ++mb)
    n += kind_[mb] == kMbInter && part_[mb] == part;
  return n;
}

int32_t IntraPictureCoder::CountBlockCopy() const {
  return static_cast<int32_t>(bc_.size()) -
         static_cast<int32_t>(std::count(bc_.begin(), bc_.end(), 0));
}

int32_t IntraPictureCoder::CountBlockCopySkips() const {
  return static_cast<int32_t>(std::count(bc_.begin(), bc_.end(), 2));
}

bool IntraPictureCoder::FindBlockCopy(int32_t mb,
                                      int32_t qp,
                                      int32_t intra_cost,
                                      int32_t* mvx,
                                      int32_t* mvy,
                                      int32_t* pmx,
                                      int32_t* pmy) const {
  // The slice's first macroblock has nothing of its slice to copy from;
  // the decoder knows as much, and reads it as a plain intra macroblock.
  if (!cabac_ || !block_copy_ || mb == slice_first_mb_)
    return false;
  const int32_t w = src_->iMbWidth, mx = mb % w, my = mb / w;
  const int32_t ls = src_->LumaStride();
  PartPred(mb, 0, 0, 0, 0, 4, nullptr, pmx, pmy, i_slice_ ? 0 : 1);
  BlockCopyArea area;
  area.pRec = rec_->y.data();
  area.iStride = ls;
  area.iMbWidth = w;
  area.iMbHeight = src_->iMbHeight;
  area.pSliceOfMb = slice_of_mb_;
  area.iCurMb = mb;
  BlockCopyBlock b;
  b.pSrc = src_->y.data() + my * 16 * ls + mx * 16;
  b.iSrcStride = ls;
  b.iX = mx * 16;
  b.iY = my * 16;
  b.iSize = 16;
  b.iPredX = *pmx;
  b.iPredY = *pmy;
  // Every position is tried: the window stays small.
  b.iRange = std::clamp(mv_range_, 0, 32);
  b.bEvenOnly = true;
  const MvdCostTable costs(qp, 4 * 128);
  const BlockCopyResult r = SearchBlockCopy(area, b, costs);
  if (!r.bFound || r.uiCost >= static_cast<uint32_t>(intra_cost))
    return false;
  *mvx = r.iMvX;
  *mvy = r.iMvY;
  return true;
}

int32_t IntraPictureCoder::TrialBlockBits(const int32_t* levels,
                                          bool transform_skip) const {
  int32_t coded[16];
  if (transform_skip) {
    TransformSkipOrder(levels, coded);
  } else {
    for (int32_t i = 0; i < 16; ++i)
      coded[i] = levels[kZigzag[i]];
  }
  return CabacMbWriter::TrialLumaBlockBits(cabac_engine_, coded,
                                           transform_skip);
}

uint16_t IntraPictureCoder::ChooseTransformSkip(const uint8_t* src,
                                                int32_t stride,
                                                const uint8_t* pred,
                                                int32_t qp,
                                                const int32_t (*coef)[16],
                                                int32_t (*levels)[16],
                                                uint8_t* recon,
                                                int32_t* cbp_luma) const {
  // Each luma block goes with or without transform, whichever costs less
  // in distortion plus estimated bits. Without transform the residual is
  // scaled by 4 and quantised flat, which keeps it at unit gain.
  const double lambda = TransformSkipLambda(qp);
  uint16_t ts_mask = 0;
  *cbp_luma = 0;
  for (int32_t k = 0; k < 16; ++k) {
    const int32_t bx = BlkX(k), by = BlkY(k);
    const uint8_t* sb = src + by * 4 * stride + bx * 4;
    const uint8_t* pb = pred + by * 64 + bx * 4;
    uint8_t rt[16], rs[16];
    int32_t lv[16];
    ReconLevels4x4(*k_, coef[k], qp, pb, 16, rt, 4);
    TransformSkipLevels(sb, stride, pb, 16, qp, lv, rs);
    const double cost_t =
        Ssd4x4(sb, stride, rt, 4) + lambda * TrialBlockBits(coef[k], false);
    const double cost_s =
        Ssd4x4(sb, stride, rs, 4) + lambda * TrialBlockBits(lv, true);
    const bool skip_transform = cost_s < cost_t;
    const uint8_t* chosen = skip_transform ? rs : rt;
    std::memcpy(levels[k], skip_transform ? lv : coef[k], sizeof(lv));
    if (skip_transform && CountNz(lv, 16))
      ts_mask = static_cast<uint16_t>(ts_mask | (1u << (by * 4 + bx)));
    for (int32_t y = 0; y < 4; ++y)
      std::memcpy(recon + (by * 4 + y) * 16 + bx * 4, chosen + 4 * y, 4);
    if (CountNz(levels[k], 16))
      *cbp_luma |= 1 << (k >> 2);
  }
  return ts_mask;
}

int32_t IntraPictureCoder::WriteInterMbCabac(int32_t mb,
                                             const int32_t (*cdc)[4],
                                             const int32_t (*cac)[4][16],
                                             int32_t qp_before,
                                             int32_t* prev_qp) {
  CabacMbSyntax& cs_ = cabac_mb_;
  // The writer reads chroma DC with any chroma pattern, AC only with 2.
  const int32_t cbp_c = (cs_.iCbp >> 4) & 3;
  for (int32_t c = 0; c < 2 && cbp_c; ++c) {
    for (int32_t b = 0; b < 4; ++b) {
      cs_.iChromaDc[c][b] = cdc[c][b];
      if (cbp_c == 2)
        ZigzagLevelsAc(cac[c][b], cs_.iChromaAc[c][b]);
    }
  }
  const int32_t w = src_->iMbWidth;
  int32_t last_qp = qp_before;
  const int32_t rc = cabac_writer_.WelsSpatialWriteMbSynCabac(
      mb, mb % w > 0 && Available(mb, mb - 1), Available(mb, mb - w), cs_,
      &last_qp);
  if (rc == 0)
    *prev_qp = last_qp;
  return rc;
}

int32_t IntraPictureCoder::CodeBlockCopyMb(int32_t mb,
                                           int32_t qp,
                                           int32_t* prev_qp,
                                           int32_t mvx,
                                           int32_t mvy,
                                           int32_t pmx,
                                           int32_t pmy) {
  const int32_t w = src_->iMbWidth, mx = mb % w, my = mb / w;
  const int32_t ls = src_->LumaStride(), cs = src_->ChromaStride();
  const uint8_t* sy = src_->y.data() + my * 16 * ls + mx * 16;
  uint8_t* ry = rec_->y.data() + my * 16 * ls + mx * 16;
  const int32_t coff = my * 8 * cs + mx * 8;
  const uint8_t* sc[2] = {src_->u.data() + coff, src_->v.data() + coff};
  uint8_t* rc[2] = {rec_->u.data() + coff, rec_->v.data() + coff};
  // Even whole-sample vectors: luma and chroma are plain copies of
  // finished macroblocks of this slice.
  const int32_t dx = mvx / 4, dy = mvy / 4;
  uint8_t pred[256];
  const uint8_t* from = ry + static_cast<ptrdiff_t>(dy) * ls + dx;
  for (int32_t y = 0; y < 16; ++y)
    std::memcpy(pred + 16 * y, from + static_cast<ptrdiff_t>(y) * ls, 16);
  uint8_t cpred[2][64];
  for (int32_t c = 0; c < 2; ++c) {
    const uint8_t* cf = rc[c] + static_cast<ptrdiff_t>(dy / 2) * cs + dx / 2;
    for (int32_t y = 0; y < 8; ++y)
      std::memcpy(cpred[c] + 8 * y, cf + static_cast<ptrdiff_t>(y) * cs, 8);
  }
  const int32_t qpc = ChromaQp(qp, chroma_qp_offset_);
  InterResidual res;
  QuantiseInter(*k_, sy, ls, pred, sc, cs, cpred, qp, qpc, prune_, false, &res);

  int32_t levels[16][16];
  uint8_t recon[256];
  int32_t cbp_luma = 0;
  const uint16_t ts_mask =
      ChooseTransformSkip(sy, ls, pred, qp, res.luma, levels, recon, &cbp_luma);
  const int32_t cbp = cbp_luma | (res.cbp_chroma << 4);

  CabacMbSyntax& cs_ = cabac_mb_;
  cs_ = CabacMbSyntax{};
  // In an I slice a copy at the predicted vector with nothing to add is
  // coded as a skip, which a block-copy I slice reads as exactly that.
  const bool as_skip = i_slice_ && cbp == 0 && mvx == pmx && mvy == pmy;
  cs_.eType = as_skip ? kCabacMbPSkip : kCabacMbP16x16;
  cs_.bBlockCopy = true;
  // The picture itself: the only reference of an I slice, the one after
  // the slice's own in a P slice.
  const int32_t self = i_slice_ ? 0 : 1;
  for (int32_t& r : cs_.iRef)
    r = self;
  cs_.iCbp = cbp;
  cs_.iQp = qp;
  cs_.iPieces = 1;
  cs_.sPiece[0] = {0, 0, 4, 4, {mvx - pmx, mvy - pmy}};
  for (int32_t k = 0; k < 16; ++k) {
    const int32_t bx = BlkX(k), by = BlkY(k);
    if ((ts_mask >> (by * 4 + bx)) & 1) {
      cs_.uiTransformSkip[k] = 1;
      TransformSkipOrder(levels[k], cs_.iLuma[k]);
    } else {
      ZigzagLevels(levels[k], cs_.iLuma[k]);
    }
  }
  const int32_t rcc =
      WriteInterMbCabac(mb, res.cdc, res.cac, *prev_qp, prev_qp);
  if (rcc)
    return rcc;

  kind_[mb] = kMbInter;
  bc_[mb] = as_skip ? 2 : 1;
  ts_[mb] = ts_mask;
  mb_cost_[mb] = Sad(*k_, sy, ls, pred, 16, 16);
  t8x8_[mb] = 0;
  SetMbMv(mb, 0, 0, 4, 4, mvx, mvy);
  part_[mb] = 0;
  std::memset(&modes_[mb * 16], 2, 16);
  is4x4_[mb] = 0;
  chroma_mode_[mb] = 0;
  mb_qp_[mb] = static_cast<int8_t>(*prev_qp);
  uint8_t* nz = &nz_[mb * 24];
  std::memset(nz, 0, 24);
  for (int32_t k = 0; k < 16 && cbp_luma; ++k) {
    if ((cbp_luma >> (k >> 2)) & 1)
      nz[BlkY(k) * 4 + BlkX(k)] = static_cast<uint8_t>(CountNz(levels[k], 16));
  }
  for (int32_t c = 0; c < 2 && res.cbp_chroma == 2; ++c)
    for (int32_t b = 0; b < 4; ++b)
      nz[16 + c * 4 + b] = static_cast<uint8_t>(CountNz(res.cac[c][b], 16));
  for (int32_t y = 0; y < 16; ++y)
    std::memcpy(ry + static_cast<ptrdiff_t>(y) * ls, recon + 16 * y, 16);
  ReconInterChroma(*k_, res, cpred, rc, cs, qpc);
  return ENC_RESULT_OK;
}

int32_t IntraPictureCoder::CountKind(MbKind k) const {
  return static_cast<int32_t>(std::count(kind_.begin(), kind_.end(), k));
}

int32_t IntraPictureCoder::DeblockMb(const IntraSliceHeader& h, int32_t mb) {
  const int32_t w = src_->iMbWidth;
  const int32_t ls = rec_->LumaStride(), cs = rec_->ChromaStride();
  const int32_t off_a = h.iAlphaOffsetDiv2 * 2, off_b = h.iBetaOffsetDiv2 * 2;
  int32_t filtered = 0;
  const int32_t mx = mb % w, my = mb / w;
  const int32_t qp = mb_qp_[mb];
  const int32_t qpc = ChromaQp(qp, chroma_qp_offset_);
  uint8_t* y = rec_->y.data() + my * 16 * ls + mx * 16;
  uint8_t* pl[2] = {rec_->u.data() + my * 8 * cs + mx * 8,
                    rec_->v.data() + my * 8 * cs + mx * 8};
  const auto same_slice = [&](int32_t nb) {
    return h.iDeblockIdc != 2 || (*slice_of_mb_)[nb] == (*slice_of_mb_)[mb];
  };
  const bool left = mx > 0 && same_slice(mb - 1);
  const bool top = my > 0 && same_slice(mb - w);
  // An inter macroblock without coded luma and with one vector throughout
  // has strength 0 on every inner edge: nothing there to filter. Between
  // two such macroblocks the strength is the same along the whole edge.
  const auto flat = [&](int32_t m) {
    if (kind_[m] == kMbIntra)
      return false;
    uint64_t nz[2];
    std::memcpy(nz, &nz_[m * 24], 16);
    if ((nz[0] | nz[1]) != 0)
      return false;
    // The sixteen vectors as (x, y) pairs, each against the first.
    const int16_t* v = &mv_[static_cast<size_t>(m) * 32];
    uint32_t first;
    std::memcpy(&first, v, 4);
#if defined(__SSE2__)
    // Four pairs a register.
    const __m128i f = _mm_set1_epi32(static_cast<int32_t>(first));
    const auto* p = reinterpret_cast<const __m128i*>(v);
    const __m128i d =
        _mm_or_si128(_mm_or_si128(_mm_xor_si128(_mm_loadu_si128(p), f),
                                  _mm_xor_si128(_mm_loadu_si128(p + 1), f)),
                     _mm_or_si128(_mm_xor_si128(_mm_loadu_si128(p + 2), f),
                                  _mm_xor_si128(_mm_loadu_si128(p + 3), f)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(d, _mm_setzero_si128())) == 0xffff;
#else
    uint32_t differ = 0;
    for (int32_t i = 1; i < 16; ++i) {
      uint32_t pair;
      std::memcpy(&pair, v + 2 * i, 4);
      differ |= pair ^ first;
    }
    return differ == 0;
#endif
  };
  const bool flat_inside = flat(mb);
  for (int32_t dir = 0; dir < 2; ++dir) {  // vertical edges, then horizontal
    for (int32_t e = 0; e < 4; ++e) {
      if (e > 0 && flat_inside)
        continue;
      int32_t qp_av = qp;
      int32_t qpc_av = qpc;
      if (e == 0) {
        if (!(dir == 0 ? left : top))
          continue;
        const int32_t nb = dir == 0 ? mb - 1 : mb - w;
        qp_av = (qp + mb_qp_[nb] + 1) >> 1;
        qpc_av = (qpc + ChromaQp(mb_qp_[nb], chroma_qp_offset_) + 1) >> 1;
      }
      // An 8x8 transform has no luma edges between its 4x4 quarters.
      const bool luma_edge = !(t8x8_[mb] && (e & 1));
      const bool chroma_edge = e == 0 || e == 2;
      if (!luma_edge && !chroma_edge)
        continue;
      int32_t bs[4];
      bool any = false;
      const int32_t pmb = dir == 0 ? mb - 1 : mb - w;
      if (e == 0 && flat_inside && flat(pmb)) {
        const int32_t b = EdgeStrength(mb, dir, 0, 0);
        bs[0] = bs[1] = bs[2] = bs[3] = b;
        any = b != 0;
      } else {
        EdgeStrengths(mb, dir, e, bs);
        any = (bs[0] | bs[1] | bs[2] | bs[3]) != 0;
      }
      if (!any)
        continue;
      if (luma_edge) {
        const SDeblockEdge p = EdgeFor(qp_av, off_a, off_b, bs);
        if (p.iAlpha != 0 && p.iBeta != 0)
          filtered +=
              (dir == 0 ? k_->pfDeblockLumaVerEdge : k_->pfDeblockLumaHorEdge)(
                  y + (dir == 0 ? e * 4 : e * 4 * ls), ls, &p);
      }
      if (chroma_edge) {
        // Chroma edges lie on luma edges 0 and 2, two lines a segment.
        const SDeblockEdge pc = EdgeFor(qpc_av, off_a, off_b, bs);
        if (pc.iAlpha == 0 || pc.iBeta == 0)
          continue;
        for (uint8_t* c : pl)
          filtered += (dir == 0 ? k_->pfDeblockChromaVerEdge
                                : k_->pfDeblockChromaHorEdge)(
              c + (dir == 0 ? e * 2 : e * 2 * cs), cs, &pc);
      }
    }
  }
  return filtered;
}

int32_t IntraPictureCoder::DeblockMacroblocks(const IntraSliceHeader& h,
                                              int32_t first,
                                              int32_t end) {
  if (h.iDeblockIdc == 1)
    return 0;
  int32_t edges = 0;
  for (int32_t mb = first; mb < end; ++mb)
    edges += DeblockMb(h, mb);
  return edges;
}

void IntraPictureCoder::DeblockPicture(const IntraSliceHeader& h,
                                       WelsCommon::CWelsThreadPool* pool) {
  edges_filtered_ = 0;
  if (h.iDeblockIdc == 1)
    return;
  const int32_t w = src_->iMbWidth, rows = src_->iMbHeight;
  if (!pool || rows < 2) {
    for (int32_t mb = 0; mb < w * rows; ++mb)
      edges_filtered_ += DeblockMb(h, mb);
    return;
  }
  // A macroblock's filter changes up to three samples into its left and
  // upper neighbours and reads the ones its right neighbour above changes
  // at its own left edge; so a row may filter macroblock x once the row
  // above has filtered x + 1, and no sample is touched in another order
  // than one after the other.
  std::vector<std::atomic<int32_t>> done(static_cast<size_t>(rows));
  for (auto& d : done)
    d.store(0, std::memory_order_relaxed);
  std::atomic<int32_t> filtered{0};
  WelsCommon::RunRangesOnPool(pool, rows, rows, [&](int32_t r0, int32_t r1) {
    for (int32_t r = r0; r < r1; ++r) {
      int32_t count = 0;
      for (int32_t mx = 0; mx < w; ++mx) {
        if (r > 0) {
          const int32_t need = std::min(mx + 2, w);
          std::atomic<int32_t>& above = done[static_cast<size_t>(r - 1)];
          for (int32_t v = above.load(std::memory_order_acquire); v < need;
               v = above.load(std::memory_order_acquire))
            above.wait(v, std::memory_order_acquire);
        }
        count += DeblockMb(h, r * w + mx);
        done[static_cast<size_t>(r)].store(mx + 1, std::memory_order_release);
        done[static_cast<size_t>(r)].notify_all();
      }
      filtered.fetch_add(count, std::memory_order_relaxed);
    }
  });
  edges_filtered_ = filtered.load();
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
