// Test support, header only: a CABAC decoder of our own I and P slices
// with their reconstruction, written from the description of the syntax
// rather than from the writer, for the streams no other decoder reads:
// with block copy on, every macroblock but the slice's first carries the
// block-copy form (skip flag, P-style mb_type, whole-sample vectors into
// the picture itself, transform-skip flags on coded luma 4x4 blocks; an
// I-slice skip copies at the predicted vector with nothing added), and
// the picture being coded is one more reference after the P slice's own.
// Without it the same code reads standard slices: P slices with skips,
// every partition down to 4x4, quarter-sample prediction from one
// reference. One slice per picture, no 8x8 transform, the picture before
// deblocking.
//
//   CabacSliceReader r(mb_w, mb_h, /*block_copy=*/true, chroma_qp_offset);
//   std::string why = r.ReadSlice(data, size, states, slice_qp);
//   // r.y, r.u, r.v: the reconstruction.
//   r.KeepAsReference();  // what the next P slice predicts from
//   why = r.ReadSlice(data, size, p_states, slice_qp, /*p_slice=*/true);
#ifndef CODEC_H264_ENCODER_TESTING_CABAC_SLICE_READER_H_
#define CODEC_H264_ENCODER_TESTING_CABAC_SLICE_READER_H_

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/h264/encoder/intra_pred.h"
#include "codec/h264/encoder/screen_syntax.h"
#include "codec/h264/encoder/testing/cabac_bin_reader.h"

namespace h264_testing {

// Parses a slice macroblock by macroblock in raster order and rebuilds its samples in the same
// pass, because intra prediction and copies from the picture itself read samples finished just
// before. ReadSlice drives ReadMb, which reads the macroblock syntax into an Mb record and passes
// it to Reconstruct, where the residual bins are read too. The records of the left and upper
// macroblocks choose contexts and predict modes and vectors, so one wrong bin spoils what follows.
// KeepAsReference has to be called after a slice before a P slice can predict from it.
class CabacSliceReader {
 public:
  // Members are initialised in the order they are declared, not in the order of this list: v takes
  // its size from u, which works because u is declared first. Both dimensions count macroblocks,
  // so 2 by 1 gives 32x16 luma and 16x8 chroma samples.
  CabacSliceReader(int mb_w, int mb_h, bool block_copy, int chroma_qp_offset)
      : w_(mb_w),
        h_(mb_h),
        block_copy_(block_copy),
        cqp_offset_(chroma_qp_offset),
        y(static_cast<size_t>(mb_w) * 16 * mb_h * 16),
        u(static_cast<size_t>(mb_w) * 8 * mb_h * 8),
        v(u.size()),
        mbs_(static_cast<size_t>(mb_w) * mb_h) {}

  // The slice data from the first CABAC byte; `states` the slice's
  // starting context states. "" or what went wrong.
  // `p_slice`: predicts from the picture KeepAsReference last kept.
  std::string ReadSlice(const uint8_t* data,
                        size_t size,
                        const uint8_t* states,
                        int slice_qp,
                        bool p_slice = false) {
    // Until a picture has been kept, the reference planes are empty and At would index past them.
    if (p_slice && ref_y_.empty())
      return "a P slice without a reference";
    WelsEnc::CabacBinReader r(data, size, states);
    // The bin reader lives on this call's stack, so r_ is valid only until ReadSlice returns.
    r_ = &r;
    p_slice_ = p_slice;
    // The picture itself follows the slice's own references.
    cur_ref_ = p_slice ? 1 : 0;
    // A ref_idx is coded only where there is a choice: with block copy, a P slice has 0 for the
    // kept picture and 1 for itself. Otherwise the highest index is 0 and ReadInter reads no bins
    // for it.
    max_ref_ = p_slice && block_copy_ ? 1 : 0;
    int last_qp = slice_qp;
    // Whether the macroblock before had a nonzero QP change. It picks the context of the next
    // change, so it travels through ReadMb together with the running QP.
    bool prev_delta_nz = false;
    for (int mb = 0; mb < w_ * h_; ++mb) {
      // An end-of-slice bin follows each macroblock. It is read here before the next one and after
      // the loop for the last, where it must be 1; a 1 here means the slice covers less than the
      // picture.
      if (mb > 0 && r.Terminate() != 0)
        return "slice ended at " + std::to_string(mb);
      const std::string why = ReadMb(mb, &last_qp, &prev_delta_nz);
      if (!why.empty())
        return "mb " + std::to_string(mb) + ": " + why;
    }
    if (r.Terminate() != 1)
      return "no end of slice";
    return "";
  }

  // The reconstruction becomes the reference of the next P slice.
  void KeepAsReference() {
    // These are copies, so the next slice can overwrite y, u and v in place. They are kept
    // unfiltered, so the next P slice must have been coded against unfiltered samples.
    ref_y_ = y;
    ref_u_ = u;
    ref_v_ = v;
  }

  // Macroblocks of the last slice with a part copied from the picture
  // itself.
  int BlockCopyCount() const {
    int n = 0;
    for (const Mb& m : mbs_)
      n += m.copy;
    return n;
  }
  // This runs on over all slices the reader has read, while the other counts are taken from the
  // macroblock records of the last slice.
  int TransformSkipCount() const { return ts_blocks_; }
  // Of the last slice: skipped macroblocks, and inter ones by partition
  // (0 16x16, 1 16x8, 2 8x16, 3 8x8 with any sub-partition).
  int SkipCount() const {
    int n = 0;
    for (const Mb& m : mbs_)
      n += m.type == kSkip;
    return n;
  }
  int PartitionCount(int part) const {
    int n = 0;
    for (const Mb& m : mbs_)
      n += m.type == kInter && m.part == part;
    return n;
  }
  // Inter macroblocks with a luma vector off the whole-sample grid.
  int FractionalCount() const {
    int n = 0;
    for (const Mb& m : mbs_) {
      bool frac = false;
      // Vectors are in quarter samples, so the two low bits are the fraction. That holds for
      // negative ones too: -3 is whole sample -1 plus one quarter, and -3 & 3 is 1. Skipped
      // macroblocks count as well.
      for (const auto& mv : m.mv)
        frac |= m.type != kNone && ((mv[0] & 3) || (mv[1] & 3));
      n += frac;
    }
    return n;
  }

 private:
  enum Type { kNone, kI4, kI16, kInter, kSkip };
  // What later macroblocks need to know of this one. ReadMb resets the record before parsing, so
  // the defaults are what neighbours see of syntax that was not coded: mode 2 (DC) unless the type
  // is kI4, flags of 0 and vector differences of 0.
  struct Mb {
    Type type = kNone;
    int part = 0;       // kInter: 0 16x16, 1 16x8, 2 8x16, 3 8x8
    bool copy = false;  // a part names the picture itself
    int cbp = 0;
    bool chroma_nz = false;  // intra chroma mode other than DC
    // Bit 0 is the coded flag of the luma DC block of a kI16 macroblock, bits 1 and 2 those of the
    // u and v DC blocks.
    int dc_bits = 0;
    uint8_t luma_cbf[16] = {};  // raster
    uint8_t chroma_cbf[2][4] = {};
    // Magnitudes of the vector differences per raster 4x4 block, in quarter samples and capped at
    // 255, kept to choose the contexts of later differences.
    int abs_mvd[16][2] = {};
    int modes[16] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
    int ref[4] = {-1, -1, -1, -1};  // per 8x8 quadrant; -1 intra
    int mv[16][2] = {};             // raster 4x4 blocks, quarter samples
    uint16_t done = 0;              // 4x4 blocks whose vector is decoded
  };

  // Blocks are coded quadrant by quadrant, while the arrays in Mb are in raster order. Block 6 is
  // at (2, 1): BlkX gives 0 + 2 and BlkY gives 1 + 0. BlkIndex goes back: 0 + 4 + 2 + 0 = 6.
  static int BlkX(int k) { return (k & 1) + ((k >> 2) & 1) * 2; }
  static int BlkY(int k) { return ((k >> 1) & 1) + (k >> 3) * 2; }
  static int BlkIndex(int bx, int by) {
    return (by >> 1) * 8 + (bx >> 1) * 4 + (by & 1) * 2 + (bx & 1);
  }
  // The column of kV for a raster position: 0 where both coordinates are even, 1 where both are
  // odd, 2 where they differ. The dequantising scale depends on the position because the
  // transform's basis functions differ in norm.
  static int PosClass(int i) {
    const int x = i & 3, yy = i >> 2;
    if (!(x & 1) && !(yy & 1))
      return 0;
    return (x & 1) && (yy & 1) ? 1 : 2;
  }
  static constexpr int kZigzag[16] = {0, 1,  4,  8,  5, 2,  3,  6,
                                      9, 12, 13, 10, 7, 11, 14, 15};
  static constexpr int kV[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                   {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
  // Chroma QP equals the index below 30 and grows more slowly above: index 36 gives kTable[6] =
  // 34. The clamp comes first because the caller's offset can push the index out of range.
  static int ChromaQp(int qp) {
    static constexpr int kTable[22] = {29, 30, 31, 32, 32, 33, 34, 34,
                                       35, 35, 36, 36, 37, 37, 37, 38,
                                       38, 38, 39, 39, 39, 39};
    const int q = std::clamp(qp, 0, 51);
    return q < 30 ? q : kTable[q - 30];
  }
  static uint8_t Clip(int v) {
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
  }

  uint32_t Bin(int ctx) { return r_->Decision(ctx); }
  // With one slice per picture, a neighbour is available whenever it lies inside the picture, so
  // null here means the picture's edge.
  const Mb* Left(int mb) const {
    return mb % w_ > 0 ? &mbs_[static_cast<size_t>(mb - 1)] : nullptr;
  }
  const Mb* Top(int mb) const {
    return mb >= w_ ? &mbs_[static_cast<size_t>(mb - w_)] : nullptr;
  }
  static bool Intra(const Mb* m) {
    return m && (m->type == kI4 || m->type == kI16);
  }

  // The standard 4x4 inverse transform of dequantised values, added to the
  // prediction.
  static void Idct4x4Add(const int* d,
                         const uint8_t* pred,
                         int ps,
                         uint8_t* dst,
                         int ds) {
    // Rows first, then columns, with the halvings done as shifts before the additions; another
    // order would round differently from the encoder. A lone d[0] of 64 adds (64 + 32) >> 6 = 1 to
    // all 16 samples.
    int t[16];
    for (int i = 0; i < 4; ++i) {
      const int* s = d + i * 4;
      const int e = s[0] + s[2], f = s[0] - s[2];
      const int g = (s[1] >> 1) - s[3], hh = s[1] + (s[3] >> 1);
      t[i * 4 + 0] = e + hh;
      t[i * 4 + 1] = f + g;
      t[i * 4 + 2] = f - g;
      t[i * 4 + 3] = e - hh;
    }
    for (int j = 0; j < 4; ++j) {
      const int e = t[j] + t[8 + j], f = t[j] - t[8 + j];
      const int g = (t[4 + j] >> 1) - t[12 + j],
                hh = t[4 + j] + (t[12 + j] >> 1);
      const int col[4] = {e + hh, f + g, f - g, e - hh};
      for (int i = 0; i < 4; ++i)
        dst[i * ds + j] = Clip(pred[i * ps + j] + ((col[i] + 32) >> 6));
    }
  }

  // One residual block in the H.264 coding: `n` values in scan order.
  bool ReadBlock(int cat, int n, int cbf_inc, int* out) {
    // Four contexts for each block category: 0 luma DC, 1 luma AC, 2 whole luma 4x4, 3 chroma DC,
    // 4 chroma AC. `cbf_inc`, 0 to 3, picks among the four.
    static constexpr int kCbf[5] = {0, 4, 8, 12, 16};
    std::fill(out, out + n, 0);
    if (!Bin(85 + kCbf[cat] + cbf_inc))
      return false;
    ReadBlockBody(cat, n, out);
    return true;
  }

  // A luma 4x4 block without transform: the values in their coding order.
  void ReadTransformSkip(int* coded) {
    bool sig[16] = {}, any = false;
    for (int p = 0; p < 16; ++p) {
      // The block's coded flag already promised a nonzero value, so when the first 15 flags are
      // all 0 the last position is significant without a bin of its own.
      if (p == 15 && !any) {
        sig[p] = true;
        break;
      }
      // The context is 1 for the first position, and after that the number, 0 to 2, of significant
      // values among the two positions TransformSkipSigPair names.
      int g = 1;
      if (p > 0) {
        int32_t a, b;
        WelsEnc::TransformSkipSigPair(p, &a, &b);
        g = sig[a] + sig[b];
      }
      sig[p] = Bin(WelsEnc::kCtxTransformSkipSig + g) != 0;
      any |= sig[p];
    }
    // Values come from the last position back to the first. A magnitude is 1, or 2 plus a run of
    // context-coded ones; a run that reaches its limit goes on with a second-order Exp-Golomb
    // suffix. The sign has a context here, while ReadBlockBody takes it from a bypass bin.
    for (int p = 15; p >= 0; --p) {
      coded[p] = 0;
      if (!sig[p])
        continue;
      int a = 1;
      if (Bin(WelsEnc::kCtxTransformSkipGt1)) {
        int k = 0;
        while (k < WelsEnc::kTransformSkipLevelBins &&
               Bin(WelsEnc::kCtxTransformSkipLevel + k))
          ++k;
        a = 2 + k;
        if (k == WelsEnc::kTransformSkipLevelBins)
          a = 15 + static_cast<int>(r_->ExpGolomb(2));
      }
      coded[p] = Bin(WelsEnc::kCtxTransformSkipSign) ? -a : a;
    }
  }

  // The left block's coded flag weighs 1 and the upper one's 2, so only the left coded gives 1 and
  // only the upper gives 2. A block outside the picture counts as coded for an intra macroblock
  // and as not coded for an inter one.
  int LumaCbfInc(int mb, const Mb& m, int bx, int by, bool intra) const {
    const Mb* l = Left(mb);
    const Mb* t = Top(mb);
    const int a = bx > 0 ? m.luma_cbf[by * 4 + bx - 1]
                  : l    ? l->luma_cbf[by * 4 + 3]
                         : intra;
    const int b = by > 0 ? m.luma_cbf[(by - 1) * 4 + bx]
                  : t    ? t->luma_cbf[12 + bx]
                         : intra;
    return a + 2 * b;
  }
  // Chroma blocks form a 2x2 grid: the left macroblock's touching column is 1, and the upper one's
  // touching row starts at index 2. Outside the picture the rule is that of LumaCbfInc.
  int ChromaCbfInc(int mb, const Mb& m, int c, int bx, int by, bool intra)
      const {
    const Mb* l = Left(mb);
    const Mb* t = Top(mb);
    const int a = bx > 0 ? m.chroma_cbf[c][by * 2]
                  : l    ? l->chroma_cbf[c][by * 2 + 1]
                         : intra;
    const int b = by > 0 ? m.chroma_cbf[c][bx]
                  : t    ? t->chroma_cbf[c][2 + bx]
                         : intra;
    return a + 2 * b;
  }
  // A neighbour inside the picture that has no such DC block left its bit at 0 and counts as not
  // coded, unlike one outside the picture, which counts as `intra`.
  int DcCbfInc(int mb, int bit, bool intra) const {
    const Mb* l = Left(mb);
    const Mb* t = Top(mb);
    return (l ? (l->dc_bits >> bit) & 1 : intra) +
           2 * (t ? (t->dc_bits >> bit) & 1 : intra);
  }

  // `sum` adds the left and upper neighbours' magnitudes. Up to nine ones are context coded and
  // the rest is third-order Exp-Golomb: a magnitude of 12 is nine ones, a suffix of 3 and the
  // sign. A zero has no sign bin.
  int ReadMvdComponent(int base, int sum) {
    if (!Bin(base + (sum < 3 ? 0 : sum <= 32 ? 1 : 2)))
      return 0;
    int a = 1;
    while (a < 9 && Bin(base + std::min(a + 2, 6)))
      ++a;
    if (a == 9)
      a += static_cast<int>(r_->ExpGolomb(3));
    return r_->Bypass() ? -a : a;
  }

  // A neighbouring 4x4 block for vector prediction, at (bx, by) in 4x4
  // units from the macroblock's corner (-1 and 4 reach the neighbours).
  // Blocks of this macroblock count once their vector is decoded; intra
  // blocks are there but name no reference.
  struct Nb {
    bool avail = false;
    int ref = -1, x = 0, yy = 0;
  };
  Nb NbAt(int mb, const Mb& cur, int bx, int by) const {
    Nb n;
    const int mx = mb % w_;
    const Mb* m = &cur;
    // The row above is tested first so that (-1, -1) and (4, -1) reach the diagonal macroblocks
    // instead of the left one or none. To the right in a lower row lies a macroblock not coded
    // yet, so that case stays unavailable.
    if (by < 0) {
      if (mb < w_ || (bx < 0 && mx == 0) || (bx > 3 && mx + 1 >= w_))
        return n;
      m = &mbs_[static_cast<size_t>(mb - w_ + (bx < 0 ? -1 : bx > 3 ? 1 : 0))];
      // Column -1 becomes 3, the last of the upper left macroblock, and column 4 becomes 0, the
      // first of the upper right one.
      bx = (bx + 4) % 4;
      by = 3;
    } else if (bx < 0) {
      if (mx == 0)
        return n;
      m = &mbs_[static_cast<size_t>(mb - 1)];
      bx = 3;
    } else if (bx > 3 || !((cur.done >> (by * 4 + bx)) & 1)) {
      return n;
    }
    n.avail = true;
    if (m->type == kInter || m->type == kSkip) {
      n.ref = m->ref[(by / 2) * 2 + bx / 2];
      n.x = m->mv[by * 4 + bx][0];
      n.yy = m->mv[by * 4 + bx][1];
    }
    return n;
  }

  // The vector predictor of a part at (bx, by), `bw` 4x4 blocks wide,
  // naming `ref`; `part` and `idx` pick the directional rules of 16x8 and
  // 8x16 parts.
  void PredictVector(int mb,
                     const Mb& cur,
                     int bx,
                     int by,
                     int bw,
                     int part,
                     int idx,
                     int ref,
                     int* px,
                     int* py) const {
    const Nb a = NbAt(mb, cur, bx - 1, by);
    Nb b = NbAt(mb, cur, bx, by - 1);
    Nb c = NbAt(mb, cur, bx + bw, by - 1);
    // The upper right block may lie outside the picture or come later in coding order; the upper
    // left one then stands in for it.
    if (!c.avail)
      c = NbAt(mb, cur, bx - 1, by - 1);
    // With nothing above, the left vector is used as it is; a median with two missing neighbours
    // would pull it towards zero.
    if (!b.avail && !c.avail && a.avail)
      b = c = a;
    const Nb* pick = nullptr;
    if (part == 1)
      pick = idx == 0 ? (b.ref == ref ? &b : nullptr)
                      : (a.ref == ref ? &a : nullptr);
    else if (part == 2)
      pick = idx == 0 ? (a.ref == ref ? &a : nullptr)
                      : (c.ref == ref ? &c : nullptr);
    // A single candidate naming the same reference wins over the median. Missing and intra
    // neighbours have reference -1, so they cannot match, but they do enter the median below as
    // zero vectors.
    if (!pick && (a.ref == ref) + (b.ref == ref) + (c.ref == ref) == 1)
      pick = a.ref == ref ? &a : b.ref == ref ? &b : &c;
    if (pick) {
      *px = pick->x;
      *py = pick->yy;
      return;
    }
    const auto med = [](int p, int q, int r) {
      return std::max(std::min(p, q), std::min(std::max(p, q), r));
    };
    *px = med(a.x, b.x, c.x);
    *py = med(a.yy, b.yy, c.yy);
  }

  // A P_Skip vector: zero at the picture's left or top edge or beside a
  // still neighbour of reference 0, else the 16x16 prediction.
  void SkipVector(int mb, const Mb& cur, int* px, int* py) const {
    const Nb a = NbAt(mb, cur, -1, 0), b = NbAt(mb, cur, 0, -1);
    if (!a.avail || !b.avail || (a.ref == 0 && a.x == 0 && a.yy == 0) ||
        (b.ref == 0 && b.x == 0 && b.yy == 0)) {
      *px = *py = 0;
      return;
    }
    PredictVector(mb, cur, 0, 0, 4, 0, 0, 0, px, py);
  }

  // Marking the blocks done makes them visible to NbAt, so a part's vector must be predicted
  // before this is called for it, and the parts must come in coding order.
  static void SetMv(Mb& m, int bx, int by, int bw, int bh, int x, int yy) {
    for (int j = by; j < by + bh; ++j)
      for (int i = bx; i < bx + bw; ++i) {
        m.mv[j * 4 + i][0] = x;
        m.mv[j * 4 + i][1] = yy;
        m.done |= static_cast<uint16_t>(1u << (j * 4 + i));
      }
  }

  // sub_mb_type, ref_idx_l0 and mvd_l0 of an inter macroblock.
  std::string ReadInter(int mb, Mb& m, bool copy_form) {
    const Mb* l = Left(mb);
    const Mb* t = Top(mb);
    int sub[4] = {};
    if (m.part == 3) {
      for (int& s : sub)
        s = Bin(21) ? 0 : !Bin(22) ? 1 : Bin(23) ? 2 : 3;
    }
    // The first quadrant of each part: the halves of 16x8 start in quadrants 0 and 2, those of
    // 8x16 in 0 and 1.
    static constexpr int kQuads[4][4] = {
        {0, 0, 0, 0}, {0, 2, 0, 0}, {0, 1, 0, 0}, {0, 1, 2, 3}};
    static constexpr int kCount[4] = {1, 2, 2, 4};
    // A neighbouring quadrant's reference above 0 raises the context.
    const auto ref_cond = [&](const Mb* n, int q) -> int {
      return n && n->type == kInter && n->ref[q] > 0;
    };
    // The stream has the references of all parts before the first vector difference, so they get a
    // loop of their own. Prediction needs them too: a part's vector depends on the reference it
    // names.
    for (int i = 0; i < kCount[m.part]; ++i) {
      const int q = kQuads[m.part][i];
      int ref = 0;
      if (max_ref_ > 0) {
        const int a = (q & 1) ? ref_cond(&m, q ^ 1) : ref_cond(l, q ^ 1);
        const int b = (q & 2) ? ref_cond(&m, q ^ 2) : ref_cond(t, q ^ 2);
        while (ref < 32 && Bin(ref == 0 ? 54 + a + 2 * b : ref == 1 ? 58 : 59))
          ++ref;
        if (ref > max_ref_)
          return "ref_idx " + std::to_string(ref);
      }
      // The reference is spread over all quadrants the part covers, because neighbours look it up
      // by quadrant without knowing the partition.
      for (int qq = 0; qq < 4; ++qq) {
        const bool covered = m.part == 0 || m.part == 3 ? m.part == 0 || qq == q
                             : m.part == 1              ? (qq >> 1) == (q >> 1)
                                                        : (qq & 1) == (q & 1);
        if (covered)
          m.ref[qq] = ref;
      }
    }
    // The parts in coding order, in 4x4 blocks.
    struct Piece {
      int x, y, w, h, idx;
    };
    Piece pieces[16];
    int n = 0;
    if (m.part == 0) {
      pieces[n++] = {0, 0, 4, 4, 0};
    } else if (m.part == 1) {
      pieces[n++] = {0, 0, 4, 2, 0};
      pieces[n++] = {0, 2, 4, 2, 1};
    } else if (m.part == 2) {
      pieces[n++] = {0, 0, 2, 4, 0};
      pieces[n++] = {2, 0, 2, 4, 1};
    } else {
      for (int q = 0; q < 4; ++q) {
        const int x = (q & 1) * 2, yy = (q >> 1) * 2;
        switch (sub[q]) {
          case 0:
            pieces[n++] = {x, yy, 2, 2, 0};
            break;
          case 1:
            pieces[n++] = {x, yy, 2, 1, 0};
            pieces[n++] = {x, yy + 1, 2, 1, 0};
            break;
          case 2:
            pieces[n++] = {x, yy, 1, 2, 0};
            pieces[n++] = {x + 1, yy, 1, 2, 0};
            break;
          default:
            for (int k = 0; k < 4; ++k)
              pieces[n++] = {x + (k & 1), yy + (k >> 1), 1, 1, 0};
        }
      }
    }
    for (int i = 0; i < n; ++i) {
      const Piece& p = pieces[i];
      const int ref = m.ref[(p.y / 2) * 2 + p.x / 2];
      // The neighbours' stored differences, quarter samples.
      const auto abs_at = [&](int bx, int by, int c) -> int {
        if (bx >= 0 && by >= 0)
          return m.abs_mvd[by * 4 + bx][c];
        const Mb* nb = bx < 0 ? l : t;
        if (!nb)
          return 0;
        return bx < 0 ? nb->abs_mvd[by * 4 + 3][c] : nb->abs_mvd[12 + bx][c];
      };
      int d[2];
      for (int c = 0; c < 2; ++c)
        d[c] = ReadMvdComponent(
            c ? 47 : 40, abs_at(p.x - 1, p.y, c) + abs_at(p.x, p.y - 1, c));
      // Parts copying from the picture itself code whole samples.
      const int scale = copy_form && ref == cur_ref_ ? 4 : 1;
      // Copied parts are stored in quarter samples as well, so a coded difference of 3 whole
      // samples is kept as 12 and contexts mix freely between the two kinds. The cap cannot change
      // a context, as any sum above 32 picks the last one.
      for (int j = p.y; j < p.y + p.h; ++j)
        for (int k = p.x; k < p.x + p.w; ++k)
          for (int c = 0; c < 2; ++c)
            m.abs_mvd[j * 4 + k][c] = std::min(std::abs(d[c]) * scale, 255);
      // The predictor is in quarter samples for both kinds of part. With a predictor of 16, a
      // copied part's coded difference of -2 gives 16 - 8 = 8, two whole samples.
      int px, py;
      PredictVector(mb, m, p.x, p.y, p.w, m.part, p.idx, ref, &px, &py);
      SetMv(m, p.x, p.y, p.w, p.h, px + d[0] * scale, py + d[1] * scale);
    }
    for (const int r : m.ref)
      m.copy |= block_copy_ && r == cur_ref_;
    return "";
  }

  std::string ReadMb(int mb, int* last_qp, bool* prev_delta_nz) {
    // The entry still holds the previous slice's macroblock until it is reset here. Neighbour
    // lookups go to earlier macroblocks only, and those are already replaced.
    Mb& m = mbs_[static_cast<size_t>(mb)];
    m = Mb{};
    const Mb* l = Left(mb);
    const Mb* t = Top(mb);
    // The slice's first macroblock has nothing finished to copy from, so it keeps the ordinary
    // form.
    const bool copy_form = block_copy_ && mb > 0;
    const bool p_style = p_slice_ || copy_form;
    if (p_slice_ || block_copy_) {
      const auto coded = [](const Mb* n) { return n && n->type != kSkip; };
      if (Bin((p_style ? 11 : 24) + coded(l) + coded(t))) {
        // In an I slice: a copy from the picture itself at the predicted
        // vector, nothing added.
        if (!p_slice_ && !copy_form)
          return "a skip without block copy";
        m.type = kSkip;
        m.ref[0] = m.ref[1] = m.ref[2] = m.ref[3] = 0;
        m.copy = !p_slice_;
        int px, py;
        if (p_slice_)
          SkipVector(mb, m, &px, &py);
        else
          PredictVector(mb, m, 0, 0, 4, 0, 0, cur_ref_, &px, &py);
        SetMv(m, 0, 0, 4, 4, px, py);
        *prev_delta_nz = false;
        // The coded block pattern is still 0, so Reconstruct reads no residual bins and the QP
        // runs on unchanged.
        return Reconstruct(mb, m, *last_qp, 0, 0, false, copy_form);
      }
    }
    int i16_mode = 0, chroma = 0;
    bool luma_all = false;
    // The intra part of mb_type, the same bins for both macroblock forms but from different
    // contexts: kI4 or not, the terminate bin, luma AC present, chroma in one or two bins, then
    // two bins of the 16x16 mode.
    const auto intra_suffix = [&](int first, int b2, int b3, int b4, int b5,
                                  int b6, bool p_style) {
      if (!Bin(first)) {
        m.type = kI4;
        return;
      }
      m.type = kI16;
      // The bin that would announce raw samples has to be consumed even though its value is not
      // used: it shrinks the decoder's range, on which later bins depend.
      r_->Terminate();
      luma_all = Bin(b2) != 0;
      chroma = Bin(b3) ? 1 : 0;
      if (chroma) {
        chroma += Bin(b4) != 0;
        i16_mode = static_cast<int>(Bin(b5)) * 2;
        i16_mode += static_cast<int>(Bin(b6));
      } else {
        i16_mode = static_cast<int>(Bin(p_style ? b5 : b4 + 1)) * 2;
        i16_mode += static_cast<int>(Bin(p_style ? b6 : b5 + 1));
      }
    };
    if (p_style) {
      if (!Bin(14)) {
        // 16x16 0 0 0, 16x8 0 1 1, 8x16 0 1 0, 8x8 0 0 1.
        m.type = kInter;
        if (!Bin(15))
          m.part = Bin(16) ? 3 : 0;
        else
          m.part = Bin(17) ? 1 : 2;
      } else {
        intra_suffix(17, 18, 19, 19, 20, 20, true);
      }
    } else {
      const int first = 3 + (l && l->type != kI4) + (t && t->type != kI4);
      intra_suffix(first, 6, 7, 8, 9, 10, false);
    }
    const bool intra = m.type == kI4 || m.type == kI16;
    int chroma_mode = 0;
    if (m.type == kI4) {
      for (int k = 0; k < 16; ++k) {
        const int bx = BlkX(k), by = BlkY(k);
        int pa, pb, pred;
        // -1 marks a block outside the picture, and then DC (2) is predicted whatever the other
        // neighbour has. Neighbours of another type than kI4 hold mode 2 from their defaults.
        pa = bx > 0 ? m.modes[by * 4 + bx - 1] : l ? l->modes[by * 4 + 3] : -1;
        pb = by > 0 ? m.modes[(by - 1) * 4 + bx] : t ? t->modes[12 + bx] : -1;
        pred = pa < 0 || pb < 0 ? 2 : std::min(pa, pb);
        if (Bin(68)) {
          m.modes[by * 4 + bx] = pred;
        } else {
          int rem = 0;
          for (int b = 0; b < 3; ++b)
            rem |= static_cast<int>(Bin(69)) << b;
          // The predicted mode has its own flag, so the remainder leaves it out. With a prediction
          // of 2, a remainder of 1 means mode 1 and a remainder of 2 means mode 3.
          m.modes[by * 4 + bx] = rem < pred ? rem : rem + 1;
        }
      }
    }
    if (intra) {
      const auto cond = [](const Mb* n) { return Intra(n) && n->chroma_nz; };
      if (Bin(64 + cond(l) + cond(t))) {
        chroma_mode = 1;
        while (chroma_mode < 3 && Bin(67))
          ++chroma_mode;
      }
      m.chroma_nz = chroma_mode != 0;
    } else {
      const std::string why = ReadInter(mb, m, copy_form);
      if (!why.empty())
        return why;
    }
    if (m.type == kI16) {
      // A kI16 macroblock has its pattern inside mb_type: AC for all four luma quadrants or for
      // none, with the chroma value in bits 4 and 5.
      m.cbp = (luma_all ? 15 : 0) | (chroma << 4);
    } else {
      const auto luma_cond = [](const Mb* n, int b8) -> int {
        return n ? ((n->cbp >> b8) & 1) == 0 : 0;
      };
      int luma = 0;
      // The contexts count neighbouring quadrants without coded luma. Inside the macroblock they
      // use the bits read so far, which is why `luma` grows within the loop; outside the picture a
      // quadrant counts as 0.
      for (int b8 = 0; b8 < 4; ++b8) {
        const int ca =
            (b8 & 1) ? ((luma >> (b8 - 1)) & 1) == 0 : luma_cond(l, b8 + 1);
        const int cb =
            (b8 & 2) ? ((luma >> (b8 - 2)) & 1) == 0 : luma_cond(t, b8 + 2);
        luma |= static_cast<int>(Bin(73 + ca + 2 * cb)) << b8;
      }
      const auto ccond = [](const Mb* n, bool ac) -> int {
        if (!n)
          return 0;
        // Chroma is 0 for no residual, 1 for DC alone and 2 for DC and AC. The first bin asks the
        // neighbours for any residual, the second for AC.
        const int c = (n->cbp >> 4) & 3;
        return ac ? c == 2 : c != 0;
      };
      int c = 0;
      if (Bin(77 + ccond(l, false) + 2 * ccond(t, false)))
        c = 1 + static_cast<int>(Bin(81 + ccond(l, true) + 2 * ccond(t, true)));
      m.cbp = luma | (c << 4);
    }
    int qp = *last_qp;
    // A QP change is coded only where residual can follow. A kI16 macroblock has one even with an
    // empty pattern, because its luma DC block is read regardless.
    if (m.type == kI16 || m.cbp != 0) {
      int mapped = 0;
      if (Bin(60 + (mb > 0 && *prev_delta_nz))) {
        mapped = 1;
        while (Bin(mapped == 1 ? 62 : 63))
          ++mapped;
      }
      // The mapped values 1, 2, 3, 4 stand for changes of +1, -1, +2, -2.
      const int delta = mapped & 1 ? (mapped + 1) / 2 : -(mapped / 2);
      // QP wraps within 0 to 51: 50 with +4 gives 2, and 1 with -3 gives 50. The second + 52 is
      // needed because % keeps the sign of a negative number.
      qp = ((*last_qp + delta) % 52 + 52) % 52;
      *prev_delta_nz = delta != 0;
      *last_qp = qp;
    } else {
      *prev_delta_nz = false;
    }
    return Reconstruct(mb, m, qp, i16_mode, chroma_mode, intra, copy_form);
  }

  // The residual is read completely before any sample is written: luma, then the DC blocks of both
  // chroma planes, then their AC blocks, as the stream has them. Prediction then works in place on
  // y, u and v, so the blocks have to be finished in coding order.
  std::string Reconstruct(int mb,
                          Mb& m,
                          int qp,
                          int i16_mode,
                          int chroma_mode,
                          bool intra,
                          bool copy_form) {
    const int ls = w_ * 16, cs = w_ * 8;
    const int mx = mb % w_, my = mb / w_;
    uint8_t* ry = y.data() + my * 16 * ls + mx * 16;
    const int coff = my * 8 * cs + mx * 8;
    uint8_t* rc[2] = {u.data() + coff, v.data() + coff};
    const bool left = mx > 0, top = my > 0;
    const int luma = m.cbp & 15, chroma = (m.cbp >> 4) & 3;
    const int q6 = qp % 6, qs = qp / 6;

    // Luma residual levels: per block in coding order, raster positions;
    // a transform-skip block keeps its coding order in `ts`.
    int coef[16][16] = {};
    bool ts[16] = {};
    int dc[16] = {};
    if (m.type == kI16) {
      int scan[16];
      if (ReadBlock(0, 16, DcCbfInc(mb, 0, true), scan))
        m.dc_bits |= 1;
      for (int i = 0; i < 16; ++i)
        dc[kZigzag[i]] = scan[i];
      // The luma pattern of this type is 0 or 15, so one test serves all 16 blocks.
      for (int k = 0; k < 16 && luma; ++k) {
        const int bx = BlkX(k), by = BlkY(k);
        int ac[15];
        m.luma_cbf[by * 4 + bx] =
            ReadBlock(1, 15, LumaCbfInc(mb, m, bx, by, true), ac);
        // An AC block has 15 values for scan positions 1 to 15; position 0 is filled later from
        // the separately transformed DC values.
        for (int i = 1; i < 16; ++i)
          coef[k][kZigzag[i]] = ac[i - 1];
      }
    } else {
      for (int k = 0; k < 16; ++k) {
        if (!((luma >> (k >> 2)) & 1))
          continue;
        const int bx = BlkX(k), by = BlkY(k);
        static constexpr int kCbf2 = 85 + 8;
        if (!Bin(kCbf2 + LumaCbfInc(mb, m, bx, by, intra)))
          continue;
        // The flag is stored before the transform-skip branch, so such blocks also count as coded
        // for their neighbours' contexts.
        m.luma_cbf[by * 4 + bx] = 1;
        if (copy_form && Bin(WelsEnc::kCtxTransformSkipFlag)) {
          ts[k] = true;
          ++ts_blocks_;
          ReadTransformSkip(coef[k]);
          continue;
        }
        // The coded_block_flag is read: the rest of the H.264 block.
        int scan[16];
        ReadBlockBody(2, 16, scan);
        for (int i = 0; i < 16; ++i)
          coef[k][kZigzag[i]] = scan[i];
      }
    }
    const int qpc = ChromaQp(qp + cqp_offset_);
    int cdc[2][4] = {}, cac[2][4][16] = {};
    if (chroma) {
      for (int c = 0; c < 2; ++c)
        if (ReadBlock(3, 4, DcCbfInc(mb, 1 + c, intra), cdc[c]))
          m.dc_bits |= 2 << c;
    }
    if (chroma == 2) {
      for (int c = 0; c < 2; ++c) {
        for (int b = 0; b < 4; ++b) {
          int ac[15];
          m.chroma_cbf[c][b] = ReadBlock(
              4, 15, ChromaCbfInc(mb, m, c, b & 1, b >> 1, intra), ac);
          for (int i = 1; i < 16; ++i)
            cac[c][b][kZigzag[i]] = ac[i - 1];
        }
      }
    }

    // Luma prediction and residual.
    uint8_t pred[256], cpred[2][64];
    const bool inter = m.type == kInter || m.type == kSkip;
    if (inter) {
      const std::string why = InterPredict(mb, m, pred, cpred);
      if (!why.empty())
        return why;
    } else if (m.type == kI16) {
      using namespace WelsEnc;
      switch (i16_mode) {
        case 0:
          I16x16PredV(pred, ry, ls);
          break;
        case 1:
          I16x16PredH(pred, ry, ls);
          break;
        case 3:
          I16x16PredPlane(pred, ry, ls);
          break;
        default:
          (top && left ? I16x16PredDc
           : left      ? I16x16PredDcLeft
           : top       ? I16x16PredDcTop
                       : I16x16PredDc128)(pred, ry, ls);
      }
      int f[16];
      Hadamard(dc, f);
      for (int i = 0; i < 16; ++i) {
        // The DC values pass through an extra transform and so are scaled differently from the AC
        // ones. At QP 28 a transformed value of 1 becomes (1 * 256 + 2) >> 2 = 64, which
        // Idct4x4Add turns into 1 per sample. From QP 36 on the shift turns left and needs no
        // rounding.
        const int ls0 = 16 * kV[q6][0];
        f[i] = qp >= 36 ? (f[i] * ls0) << (qs - 6)
                        : (f[i] * ls0 + (1 << (5 - qs))) >> (6 - qs);
      }
      for (int k = 0; k < 16; ++k) {
        const int bx = BlkX(k), by = BlkY(k);
        int d[16];
        d[0] = f[by * 4 + bx];
        for (int i = 1; i < 16; ++i)
          d[i] = (coef[k][i] * kV[q6][PosClass(i)]) << qs;
        Idct4x4Add(d, pred + by * 64 + bx * 4, 16, ry + by * 4 * ls + bx * 4,
                   ls);
      }
    }
    // This also runs for skipped macroblocks and empty patterns: with all levels 0 it is the step
    // that copies the prediction into the picture.
    if (inter) {
      for (int k = 0; k < 16; ++k) {
        const int bx = BlkX(k), by = BlkY(k);
        AddLumaResidual(coef[k], ts[k], qp, pred + by * 64 + bx * 4, 16,
                        ry + by * 4 * ls + bx * 4, ls);
      }
    } else if (m.type == kI4) {
      const bool top_right_mb = top && mx + 1 < w_;
      for (int k = 0; k < 16; ++k) {
        const int bx = BlkX(k), by = BlkY(k);
        uint8_t* rb = ry + by * 4 * ls + bx * 4;
        const bool l4 = bx > 0 || left, t4 = by > 0 || top;
        // Inside the macroblock the upper right samples exist only if their block comes earlier.
        // Block 3 at (1, 1) would need the one at (2, 0), which is block 4, so modes 3 and 7 take
        // the variants that do without.
        const bool tr4 = by == 0 ? (bx < 3 ? top : top_right_mb)
                                 : bx < 3 && BlkIndex(bx + 1, by - 1) < k;
        uint8_t p4[16];
        using namespace WelsEnc;
        switch (m.modes[by * 4 + bx]) {
          case 0:
            I4x4PredV(p4, rb, ls);
            break;
          case 1:
            I4x4PredH(p4, rb, ls);
            break;
          case 3:
            (tr4 ? I4x4PredDdl : I4x4PredDdlTop)(p4, rb, ls);
            break;
          case 4:
            I4x4PredDdr(p4, rb, ls);
            break;
          case 5:
            I4x4PredVr(p4, rb, ls);
            break;
          case 6:
            I4x4PredHd(p4, rb, ls);
            break;
          case 7:
            (tr4 ? I4x4PredVl : I4x4PredVlTop)(p4, rb, ls);
            break;
          case 8:
            I4x4PredHu(p4, rb, ls);
            break;
          default:
            (t4 && l4 ? I4x4PredDc
             : l4     ? I4x4PredDcLeft
             : t4     ? I4x4PredDcTop
                      : I4x4PredDc128)(p4, rb, ls);
        }
        // Each block is finished before the next is predicted, because the next one reads these
        // samples as its left or upper edge.
        AddLumaResidual(coef[k], ts[k], qp, p4, 4, rb, ls);
      }
    }
    // Chroma.
    for (int c = 0; c < 2; ++c) {
      uint8_t cp[64];
      if (inter) {
        std::copy(cpred[c], cpred[c] + 64, cp);
      } else {
        using namespace WelsEnc;
        switch (chroma_mode) {
          case 1:
            IChromaPredH(cp, rc[c], cs);
            break;
          case 2:
            IChromaPredV(cp, rc[c], cs);
            break;
          case 3:
            IChromaPredPlane(cp, rc[c], cs);
            break;
          default:
            (top && left ? IChromaPredDc
             : left      ? IChromaPredDcLeft
             : top       ? IChromaPredDcTop
                         : IChromaPredDc128)(cp, rc[c], cs);
        }
      }
      const int* lv = cdc[c];
      // The 2x2 transform of the chroma DC values, in raster order: sum, horizontal, vertical and
      // diagonal difference.
      const int fdc[4] = {
          lv[0] + lv[1] + lv[2] + lv[3], lv[0] - lv[1] + lv[2] - lv[3],
          lv[0] + lv[1] - lv[2] - lv[3], lv[0] - lv[1] - lv[2] + lv[3]};
      for (int b = 0; b < 4; ++b) {
        const int bx = b & 1, by = b >> 1;
        int d[16];
        // At chroma QP 28 a transformed DC value of 1 gives ((1 * 16 * 16) << 4) >> 5 = 128, or 2
        // per sample after the inverse transform.
        d[0] = ((fdc[b] * 16 * kV[qpc % 6][0]) << (qpc / 6)) >> 5;
        for (int i = 1; i < 16; ++i)
          d[i] = (cac[c][b][i] * kV[qpc % 6][PosClass(i)]) << (qpc / 6);
        Idct4x4Add(d, cp + by * 32 + bx * 4, 8, rc[c] + by * 4 * cs + bx * 4,
                   cs);
      }
    }
    return "";
  }

  // A reference sample, the picture's edge repeated outside it.
  static int At(const std::vector<uint8_t>& p, int w, int h, int x, int yy) {
    return p[static_cast<size_t>(std::clamp(yy, 0, h - 1)) * w +
             std::clamp(x, 0, w - 1)];
  }
  static int Tap(int a, int b, int c, int d, int e, int f) {
    return a - 5 * b + 20 * c + 20 * d - 5 * e + f;
  }
  // The luma sample at quarter position (fx, fy) right and below whole
  // sample (x, yy): the six-tap half samples, their averages between.
  static int LumaQuarter(const std::vector<uint8_t>& p,
                         int w,
                         int h,
                         int x,
                         int yy,
                         int fx,
                         int fy) {
    // Row and column sums stay unscaled because the centre sample filters six of them again and
    // rounds once; rounding them first would give other values. In a flat area of 100 a row is
    // 3200 and the centre (102400 + 512) >> 10 = 100.
    const auto s = [&](int i, int j) { return At(p, w, h, i, j); };
    const auto row = [&](int j) {  // unscaled half sample right of (x, j)
      return Tap(s(x - 2, j), s(x - 1, j), s(x, j), s(x + 1, j), s(x + 2, j),
                 s(x + 3, j));
    };
    const auto col = [&](int i) {  // unscaled half sample below (i, yy)
      return Tap(s(i, yy - 2), s(i, yy - 1), s(i, yy), s(i, yy + 1),
                 s(i, yy + 2), s(i, yy + 3));
    };
    const auto half = [](int v) { return std::clamp((v + 16) >> 5, 0, 255); };
    const auto b = [&] { return half(row(yy)); };
    const auto hh = [&] { return half(col(x)); };
    const auto sb = [&] { return half(row(yy + 1)); };
    const auto mm = [&] { return half(col(x + 1)); };
    const auto j = [&] {
      return std::clamp((Tap(row(yy - 2), row(yy - 1), row(yy), row(yy + 1),
                             row(yy + 2), row(yy + 3)) +
                         512) >>
                            10,
                        0, 255);
    };
    const auto avg = [](int p0, int q0) { return (p0 + q0 + 1) >> 1; };
    // The index is four times the vertical fraction plus the horizontal one: one quarter right and
    // two down is case 9, the mean of the vertical half sample and the centre.
    switch (fy * 4 + fx) {
      case 0:
        return s(x, yy);
      case 1:
        return avg(s(x, yy), b());
      case 2:
        return b();
      case 3:
        return avg(b(), s(x + 1, yy));
      case 4:
        return avg(s(x, yy), hh());
      case 5:
        return avg(b(), hh());
      case 6:
        return avg(b(), j());
      case 7:
        return avg(b(), mm());
      case 8:
        return hh();
      case 9:
        return avg(hh(), j());
      case 10:
        return j();
      case 11:
        return avg(j(), mm());
      case 12:
        return avg(s(x, yy + 1), hh());
      case 13:
        return avg(hh(), sb());
      case 14:
        return avg(j(), sb());
      default:
        return avg(mm(), sb());
    }
  }

  // The inter prediction of a macroblock, 4x4 block by 4x4 block: from the
  // kept reference, or from the finished part of the picture itself for
  // parts naming it (even whole samples only, so chroma copies too).
  std::string InterPredict(int mb,
                           const Mb& m,
                           uint8_t* pred,
                           uint8_t (*cpred)[64]) const {
    const int lw = w_ * 16, lh = h_ * 16, cw = w_ * 8, ch = h_ * 8;
    const int mx = mb % w_, my = mb / w_;
    for (int by = 0; by < 4; ++by) {
      for (int bx = 0; bx < 4; ++bx) {
        const int vx = m.mv[by * 4 + bx][0], vy = m.mv[by * 4 + bx][1];
        const bool self = m.ref[(by / 2) * 2 + bx / 2] == cur_ref_;
        const int x0 = mx * 16 + bx * 4, y0 = my * 16 + by * 4;
        if (self) {
          // Copy vectors must be multiples of 8 quarter samples: two luma samples are one chroma
          // sample, so neither plane needs interpolation.
          if ((vx & 7) || (vy & 7))
            return "an odd or fractional copy vector";
          const int sx = x0 + vx / 4, sy = y0 + vy / 4;
          // Of the macroblocks the source block touches, the one under its bottom right corner has
          // the highest index. If that one precedes the current macroblock, so do the others, and
          // all source samples are finished.
          if (sx < 0 || sy < 0 || sx + 4 > lw || sy + 4 > lh ||
              (sy + 3) / 16 * w_ + (sx + 3) / 16 >= mb)
            return "a copy from outside the finished picture";
        }
        const std::vector<uint8_t>& ly = self ? y : ref_y_;
        for (int j = 0; j < 4; ++j)
          for (int i = 0; i < 4; ++i)
            pred[(by * 4 + j) * 16 + bx * 4 + i] = static_cast<uint8_t>(
                LumaQuarter(ly, lw, lh, x0 + i + (vx >> 2), y0 + j + (vy >> 2),
                            vx & 3, vy & 3));
        // Chroma in eighth samples, the same vector.
        const int fx = vx & 7, fy = vy & 7;
        for (int c = 0; c < 2; ++c) {
          const std::vector<uint8_t>& p =
              self ? (c ? v : u) : (c ? ref_v_ : ref_u_);
          for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i) {
              const int cx = mx * 8 + bx * 2 + i + (vx >> 3);
              const int cy = my * 8 + by * 2 + j + (vy >> 3);
              cpred[c][(by * 2 + j) * 8 + bx * 2 + i] = static_cast<uint8_t>(
                  ((8 - fx) * (8 - fy) * At(p, cw, ch, cx, cy) +
                   fx * (8 - fy) * At(p, cw, ch, cx + 1, cy) +
                   (8 - fx) * fy * At(p, cw, ch, cx, cy + 1) +
                   fx * fy * At(p, cw, ch, cx + 1, cy + 1) + 32) >>
                  6);
            }
        }
      }
    }
    return "";
  }

  // The H.264 block after a coded_block_flag of 1.
  void ReadBlockBody(int cat, int n, int* out) {
    static constexpr int kSig[5] = {0, 15, 29, 44, 47};
    static constexpr int kLevel[5] = {0, 10, 20, 30, 39};
    std::fill(out, out + n, 0);
    bool sig[16] = {};
    // If no last flag turns up in the loop, the final position must be the last nonzero value,
    // because the block's coded flag has promised at least one. It has no bin of its own.
    int last = n - 1;
    for (int i = 0; i < n - 1; ++i) {
      const int inc = cat == 3 ? std::min(i, 2) : i;
      sig[i] = Bin(105 + kSig[cat] + inc) != 0;
      if (sig[i] && Bin(166 + kSig[cat] + inc)) {
        last = i;
        break;
      }
    }
    sig[last] = true;
    // Levels come from the highest position back, and the counts of ones and of larger values seen
    // so far choose the contexts. After the first larger value, the opening bin of a level stays
    // on the category's first context.
    int eq1 = 0, gt1 = 0;
    for (int i = last; i >= 0; --i) {
      if (!sig[i])
        continue;
      const int base = 227 + kLevel[cat];
      int a = 0;
      if (Bin(base + (gt1 ? 0 : std::min(4, 1 + eq1)))) {
        const int ctx = base + 5 + std::min(cat == 3 ? 3 : 4, gt1);
        // `a` is the magnitude less one. Up to 14 ones are context coded and the rest is
        // zero-order Exp-Golomb: a magnitude of 17 is 14 ones and a suffix of 2.
        a = 1;
        while (a < 14 && Bin(ctx))
          ++a;
        if (a == 14)
          a += static_cast<int>(r_->ExpGolomb(0));
        ++gt1;
      } else {
        ++eq1;
      }
      out[i] = r_->Bypass() ? -(a + 1) : a + 1;
    }
  }

  void AddLumaResidual(const int* levels,
                       bool ts,
                       int qp,
                       const uint8_t* pred,
                       int ps,
                       uint8_t* dst,
                       int ds) {
    const int q6 = qp % 6, qs = qp / 6;
    // Transform-skip levels arrive in coding order and become sample differences directly: at QP
    // 28 a level of 1 adds ((16 << 4) + 8) >> 4 = 16 to one sample. Other blocks arrive already in
    // raster order.
    if (ts) {
      int raster[16];
      WelsEnc::TransformSkipRaster(levels, raster);
      for (int i = 0; i < 16; ++i) {
        const int r = i >> 2, c = i & 3;
        dst[r * ds + c] = Clip(pred[r * ps + c] +
                               ((((raster[i] * kV[q6][0]) << qs) + 8) >> 4));
      }
      return;
    }
    int d[16];
    for (int i = 0; i < 16; ++i)
      d[i] = (levels[i] * kV[q6][PosClass(i)]) << qs;
    Idct4x4Add(d, pred, ps, dst, ds);
  }

  // H x c x H with the H.264 matrix of the luma DC transform.
  static void Hadamard(const int* in, int* out) {
    // The matrix is symmetric, so the same table serves on both sides of the product.
    static constexpr int kH[4][4] = {
        {1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
    int t[16];
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        t[i * 4 + j] = 0;
        for (int k = 0; k < 4; ++k)
          t[i * 4 + j] += kH[i][k] * in[k * 4 + j];
      }
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        out[i * 4 + j] = 0;
        for (int k = 0; k < 4; ++k)
          out[i * 4 + j] += t[i * 4 + k] * kH[k][j];
      }
  }

  int w_, h_;
  bool block_copy_;
  bool p_slice_ = false;
  int cur_ref_ = 0;  // the index naming the picture itself
  int max_ref_ = 0;  // the highest ref_idx_l0 of the slice
  std::vector<uint8_t> ref_y_, ref_u_, ref_v_;
  int cqp_offset_;
  WelsEnc::CabacBinReader* r_ = nullptr;
  int ts_blocks_ = 0;

 public:
  // While a slice is being read these planes are also the source of intra prediction and of copies
  // from the picture itself, so they hold valid neighbours only up to the current macroblock.
  std::vector<uint8_t> y, u, v;

 private:
  std::vector<Mb> mbs_;
};

}  // namespace h264_testing

#endif  // CODEC_H264_ENCODER_TESTING_CABAC_SLICE_READER_H_
