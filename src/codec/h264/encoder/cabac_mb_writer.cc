/*
 * Turns macroblocks whose modes, vectors and levels are already chosen into H.264 CABAC bins.
 * BeginPicture sizes a table with one entry per macroblock. For each slice, StartCabacSlice aligns
 * the bit stream and sets up the engine, BeginSlice resets the writer, and FinishCabacSlice hands
 * the write position back. In between, WelsSpatialWriteMbSynCabac writes one macroblock at a time
 * in syntax order and records in the table what its right and lower neighbours need. Those records
 * choose the contexts, so macroblocks must be coded after the neighbours they are told to use.
 */
#include "codec/h264/encoder/cabac_mb_writer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/nonzero_mask.h"
#include "codec/h264/encoder/screen_syntax.h"
#include "codec/h264/encoder/trellis_cabac.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace cabac_mb_writer_internal {

// Context offsets of the residual syntax by block category 0..4.
constexpr int32_t kCbfOffset[5] = {0, 4, 8, 12, 16};
// Shared by the significance map (from 105) and the last-coefficient map (from 166). Category 5,
// the 8x8 block, has no entry in these tables; WriteBlock gives its bases directly.
constexpr int32_t kSigOffset[5] = {0, 15, 29, 44, 47};
// Chroma DC, category 3, takes nine contexts where the others take ten, because WriteBlock caps
// its greater-than-one count at 3 instead of 4.
constexpr int32_t kLevelOffset[5] = {0, 10, 20, 30, 39};

// Coding order goes through the four 4x4 blocks of one 8x8 quadrant before the next. Bits 0 and 2
// of `k` give the column, bits 1 and 3 the row: block 6 is at (2, 1) and block 13 at (3, 2).
int32_t CodingBlockX(int32_t k) {
  return (k & 1) + ((k >> 2) & 1) * 2;
}
int32_t CodingBlockY(int32_t k) {
  return ((k >> 1) & 1) + (k >> 3) * 2;
}

// ((delta + 26) mod 52) - 26: the range mb_qp_delta may carry.
int32_t WrappedQpDelta(int32_t delta) {
  // In C++ the remainder keeps the sign of `delta`, so 52 is added before the second modulo. Going
  // from QP 10 to 40 is a delta of 30: (30 + 78) % 52 - 26 = -22, and 10 - 22 wraps back to 40 in
  // the decoder.
  return ((delta % 52) + 52 + 26) % 52 - 26;
}

}  // namespace cabac_mb_writer_internal

namespace cmw = cabac_mb_writer_internal;

// Clears every record, so nothing of the last picture reaches the context choice. A negative count
// gives an empty table. The width has to be positive, as the macroblock column is found by a
// modulo with it.
void CabacMbWriter::BeginPicture(int32_t mb_width, int32_t mb_count) {
  mb_width_ = mb_width;
  info_.assign(static_cast<size_t>(std::max(mb_count, 0)), MbInfo{});
}

// The neighbour records are not cleared here. Keeping out macroblocks of other slices is left to
// the `left` and `top` arguments of each macroblock call.
void CabacMbWriter::BeginSlice(CabacEngine* engine,
                               bool p_slice,
                               int32_t num_ref_active,
                               bool transform8x8,
                               bool block_copy) {
  engine_ = engine;
  p_slice_ = p_slice;
  num_ref_active_ = std::max(num_ref_active, 1);
  transform8x8_ = transform8x8;
  block_copy_ = block_copy;
  if (!block_copy)
    max_ref_ = num_ref_active_ - 1;
  else
    max_ref_ = p_slice ? num_ref_active_ : 0;
  // No macroblock of this slice has been coded yet, so the first one writes no end-of-slice flag
  // and sees no earlier QP delta.
  prev_mb_ = -1;
  prev_delta_nz_ = false;
}

// Uses trace_ without testing it, so it may be called only while a trace is attached.
void CabacMbWriter::TraceBin(int32_t ctx, uint32_t bin, CabacBinKind kind) {
  trace_->push_back({ctx, static_cast<uint8_t>(bin), kind});
}

void CabacMbWriter::Terminate(uint32_t bin) {
  // Terminate bins have no adaptive context, which the trace marks with -1. Tracing adds to the
  // coding and does not replace it.
  if (trace_)
    trace_->push_back({-1, static_cast<uint8_t>(bin), kCabacBinTerminate});
  CabacEncodeTerminate(engine_, bin);
}

// Each prefix 1 takes 2^k off the value and raises k; a 0 ends the prefix and k remainder bits
// follow, highest first. For k = 0 and value 5 the prefix takes 1 and then 2, leaving 2 with k =
// 2, so the bins are 1 1 0 1 0. The bound on k keeps the shift within 32 bits.
void CabacMbWriter::ExpGolombBypass(int32_t k, uint32_t value) {
  while (k < 31 && value >= (1u << k)) {
    Bypass(1);
    value -= 1u << k;
    ++k;
  }
  Bypass(0);
  while (k--)
    Bypass((value >> k) & 1);
}

int32_t CabacMbWriter::WelsSpatialWriteMbSynCabac(int32_t mb,
                                                  bool left,
                                                  bool top,
                                                  const CabacMbSyntax& s,
                                                  int32_t* last_qp) {
  cur_ = mb;
  // The caller says whether a neighbour may be used; the picture edges are tested here as well. -1
  // stands for no neighbour.
  left_ = left && mb % mb_width_ > 0 ? mb - 1 : -1;
  top_ = top && mb >= mb_width_ ? mb - mb_width_ : -1;
  MbInfo& m = info_[mb];
  // Starting from a cleared record matters when a macroblock is coded a second time: flags of the
  // first attempt would otherwise choose wrong contexts. Blocks that are never written also count
  // on their zeros.
  m = MbInfo{};
  m.eType = s.eType;
  // The flag belongs to the previous macroblock and is held back until another one follows. The
  // closing 1 of the slice is left to FinishCabacSlice.
  if (prev_mb_ >= 0)
    Terminate(0);  // end_of_slice_flag

  const bool mb_block_copy = block_copy_ && s.bBlockCopy;
  p_style_ = p_slice_ || mb_block_copy;
  // I slices with block copy code skips too, in their own contexts where
  // the macroblock cannot copy.
  const bool skip_coded = p_slice_ || block_copy_;
  // Each neighbour that is present and not skipped raises the context by one, giving 11 to 13 for
  // P-style macroblocks and 24 to 26 for the rest.
  const int32_t skip_ctx = (p_slice_ || mb_block_copy ? 11 : 24) +
                           (Left() && Left()->eType != kCabacMbPSkip) +
                           (Top() && Top()->eType != kCabacMbPSkip);
  // A skip is this one bin. *last_qp stays as it is, since no QP delta is sent.
  if (s.eType == kCabacMbPSkip) {
    // Skips read as nothing coded and no vector difference for neighbours.
    Decision(skip_ctx, 1);
    prev_mb_ = mb;
    prev_delta_nz_ = false;
  } else {
    if (skip_coded)
      Decision(skip_ctx, 0);
    WriteMbType(s);
    const bool intra = s.eType == kCabacMbI4x4 || s.eType == kCabacMbI16x16;
    m.uiCbp = static_cast<uint8_t>(s.iCbp);
    if (intra) {
      WriteIntraModes(s);
      m.uiChromaModeNz = s.iChromaMode != 0;
    } else {
      if (s.eType == kCabacMbP8x8) {
        for (int32_t i = 0; i < 4; ++i) {
          // 8x8 1, 8x4 0 0, 4x8 0 1 1, 4x4 0 1 0.
          const int32_t sub = s.iSub[i];
          Decision(21, sub == 0);
          if (sub != 0) {
            Decision(22, sub != 1);
            if (sub != 1)
              Decision(23, sub == 2);
          }
        }
      }
      // Stored before WriteRefs runs, because quadrants inside the macroblock look up their left
      // and upper neighbours in this same record.
      for (int32_t i = 0; i < 4; ++i)
        m.iRef[i] = static_cast<int8_t>(s.iRef[i]);
      // With a single possible reference the decoder infers index 0, so nothing is sent.
      if (max_ref_ > 0)
        WriteRefs(s);
      WriteMvds(s);
    }
    // An intra 16x16 macroblock already carries its coded block pattern in the macroblock type.
    if (s.eType != kCabacMbI16x16)
      WriteCbp(s);
    const bool luma_coded = (s.iCbp & 15) != 0;
    // Inter macroblocks send the transform size after the pattern, and only when luma is coded.
    // Intra 4x4 ones have sent it already, ahead of their prediction modes, so that branch only
    // records it for WriteResidual and the neighbours.
    if (!intra) {
      if (transform8x8_ && s.bT8Allowed && luma_coded) {
        Decision(399 + (Left() && Left()->uiT8) + (Top() && Top()->uiT8),
                 s.bTransform8x8);
        m.uiT8 = s.bTransform8x8;
      }
    } else if (s.eType == kCabacMbI4x4) {
      m.uiT8 = s.bTransform8x8 && transform8x8_;
    }
    // Intra 16x16 goes this way even with an empty pattern, because its QP delta and luma DC block
    // are always sent. Other types with nothing coded send no delta, which counts as zero for the
    // next macroblock.
    if (s.eType == kCabacMbI16x16 || s.iCbp != 0) {
      WelsWriteMbResidualCabac(s, last_qp);
    } else {
      prev_delta_nz_ = false;
    }
    prev_mb_ = mb;
  }
  // A full engine buffer is reported ahead of the softer limit below. On either error the engine,
  // prev_mb_ and perhaps *last_qp have already moved on, so another attempt has to start from
  // state saved before this call.
  if (CabacOverflowed(engine_))
    return ENC_RESULT_BUFFER_OVERFLOW;
  // The same room rule as the CAVLC writer: a macroblock that leaves 800
  // bytes or less is coded again, coarser.
  if (engine_->pBufEnd - engine_->pBufCur <= 800)
    return ENC_RESULT_VLC_OVERFLOW;
  return ENC_RESULT_OK;
}

// The type goes out either as three P-style bins or as the intra code. Inside a P-style macroblock
// the intra code gets a prefix bin and its own contexts from 17 up.
void CabacMbWriter::WriteMbType(const CabacMbSyntax& s) {
  const bool intra = s.eType == kCabacMbI4x4 || s.eType == kCabacMbI16x16;
  int32_t first_ctx, b2, b3, b4, b5, b6;
  if (p_style_) {
    if (!intra) {
      // 16x16 0 0 0, 16x8 0 1 1, 8x16 0 1 0, 8x8 0 0 1.
      Decision(14, 0);
      const bool split_half =
          s.eType == kCabacMbP16x8 || s.eType == kCabacMbP8x16;
      Decision(15, split_half);
      if (split_half)
        Decision(17, s.eType == kCabacMbP16x8);
      else
        Decision(16, s.eType == kCabacMbP8x8);
      return;
    }
    Decision(14, 1);  // the intra prefix; the I-slice code follows
    first_ctx = 17;
    b2 = 18, b3 = 19, b4 = 19, b5 = 20, b6 = 20;
  } else {
    // Counts the neighbours that are present and not kCabacMbI4x4, giving context 3, 4 or 5.
    first_ctx = 3 + (Left() && Left()->eType != kCabacMbI4x4) +
                (Top() && Top()->eType != kCabacMbI4x4);
    b2 = 6, b3 = 7, b4 = 8, b5 = 9, b6 = 10;
  }
  if (s.eType == kCabacMbI4x4) {
    Decision(first_ctx, 0);
    return;
  }
  Decision(first_ctx, 1);
  Terminate(0);  // not I_PCM
  const int32_t chroma = (s.iCbp >> 4) & 3;
  // Intra 16x16 has just one flag for all luma AC blocks, so any set luma bit counts as all.
  // WriteResidual follows the same rule and then codes all sixteen.
  Decision(b2, (s.iCbp & 15) != 0);
  Decision(b3, chroma != 0);
  // The chroma value 0, 1 or 2 becomes 0, 1 0 or 1 1. The two mode bits follow, high bit first, in
  // contexts 9 and 10, or both in 20 for P style.
  if (chroma != 0) {
    Decision(b4, chroma == 2);
    Decision(b5, (s.iI16Mode >> 1) & 1);
    Decision(b6, s.iI16Mode & 1);
  } else {
    // Without chroma the mode bins take the next contexts along.
    Decision(p_style_ ? b5 : b4 + 1, (s.iI16Mode >> 1) & 1);
    Decision(p_style_ ? b6 : b5 + 1, s.iI16Mode & 1);
  }
}

void CabacMbWriter::WriteIntraModes(const CabacMbSyntax& s) {
  if (s.eType == kCabacMbI4x4) {
    // The transform size precedes the modes. Its context is 399 plus one for each neighbour that
    // used the 8x8 transform.
    if (transform8x8_) {
      Decision(399 + (Left() && Left()->uiT8) + (Top() && Top()->uiT8),
               s.bTransform8x8);
    }
    for (int32_t k = 0; k < 16; ++k) {
      Decision(68, s.uiPrevModeFlag[k] != 0);
      if (!s.uiPrevModeFlag[k]) {
        // Least significant bit first.
        for (int32_t b = 0; b < 3; ++b)
          Decision(69, (s.uiRemMode[k] >> b) & 1);
      }
    }
  }
  const auto cond = [this](const MbInfo* n) {
    return n && Intra(*n) && n->uiChromaModeNz;
  };
  const int32_t mode = s.iChromaMode;
  // The chroma mode is a unary code cut off at 3: mode 1 is 1 0, mode 2 is 1 1 0 and mode 3 is 1 1
  // 1 with no closing zero.
  Decision(64 + cond(Left()) + cond(Top()), mode != 0);
  for (int32_t b = 1; b < 3 && mode >= b; ++b)
    Decision(67, mode > b);
}

// One index is sent per partition, taken from its first quadrant, as unary bins: index 2 is 1 1 0
// in contexts 54 + inc, 58 and 59.
void CabacMbWriter::WriteRefs(const CabacMbSyntax& s) {
  // The quadrant left of and above the quadrant `q` of this macroblock.
  const auto ref_cond = [&](int32_t q, bool left) -> int32_t {
    const MbInfo* n;
    int32_t nq;
    if (left) {
      n = (q & 1) ? &info_[cur_] : Left();
      nq = q ^ 1;
    } else {
      n = (q & 2) ? &info_[cur_] : Top();
      nq = q ^ 2;
    }
    // Missing, skipped and intra neighbours count as index 0 and do not raise the context.
    if (!n || n->eType == kCabacMbPSkip || Intra(*n))
      return 0;
    return n->iRef[nq] > 0;
  };
  int32_t quads[4];
  int32_t count = 0;
  switch (s.eType) {
    case kCabacMbP16x16:
      quads[count++] = 0;
      break;
    case kCabacMbP16x8:
      quads[count++] = 0;
      quads[count++] = 2;
      break;
    case kCabacMbP8x16:
      quads[count++] = 0;
      quads[count++] = 1;
      break;
    default:
      for (int32_t q = 0; q < 4; ++q)
        quads[count++] = q;
      break;
  }
  for (int32_t i = 0; i < count; ++i) {
    const int32_t q = quads[i];
    const int32_t ref = s.iRef[q];
    // The left neighbour adds 1 and the upper one 2, so the increment tells all four combinations
    // apart.
    const int32_t inc = ref_cond(q, true) + 2 * ref_cond(q, false);
    for (int32_t b = 0; b <= ref; ++b)
      Decision(b == 0 ? 54 + inc : b == 1 ? 58 : 59, b < ref);
  }
}

// The magnitude is unary up to 9, then an order 3 Exp-Golomb suffix, then a sign bin. A difference
// of -11 gives nine ones, the suffix for 2 (0 0 1 0) and a 1 for the sign. A zero difference ends
// after the first bin and has no sign. `sum`, the neighbours' magnitudes added up, affects only
// the context of that first bin.
void CabacMbWriter::WriteMvdComponent(int32_t base, int32_t sum, int32_t d) {
  const int64_t a = std::abs(static_cast<int64_t>(d));
  Decision(base + (sum < 3 ? 0 : sum <= 32 ? 1 : 2), a != 0);
  if (a == 0)
    return;
  const int32_t prefix = static_cast<int32_t>(std::min<int64_t>(a, 9));
  for (int32_t i = 1; i < prefix; ++i)
    Decision(base + std::min(i + 2, 6), 1);
  if (a < 9)
    Decision(base + std::min(prefix + 2, 6), 0);
  else
    ExpGolombBypass(3, static_cast<uint32_t>(a - 9));
  Bypass(d < 0);
}

// Pieces have to come in coding order. Each one fills its 4x4 entries before the next is read, and
// later pieces find their left and upper neighbours there.
void CabacMbWriter::WriteMvds(const CabacMbSyntax& s) {
  MbInfo& m = info_[cur_];
  for (int32_t i = 0; i < s.iPieces; ++i) {
    const CabacMbSyntax::Piece& p = s.sPiece[i];
    const uint8_t* a = nullptr;
    const uint8_t* b = nullptr;
    // Inside the macroblock the neighbour is in this record; at its edge it is the last column of
    // the left record or the last row of the upper one. Where there is none, the pointer stays
    // null and adds 0.
    if (p.iX4 > 0)
      a = m.uiAbsMvd[p.iY4 * 4 + p.iX4 - 1];
    else if (Left())
      a = Left()->uiAbsMvd[p.iY4 * 4 + 3];
    if (p.iY4 > 0)
      b = m.uiAbsMvd[(p.iY4 - 1) * 4 + p.iX4];
    else if (Top())
      b = Top()->uiAbsMvd[12 + p.iX4];
    // A part naming the current picture codes whole samples; what it
    // leaves for the neighbours is that, in quarter samples again.
    const int32_t quad = (p.iY4 / 2) * 2 + p.iX4 / 2;
    const bool whole = block_copy_ && s.bBlockCopy && s.iRef[quad] == max_ref_;
    int64_t stored[2];
    for (int32_t c = 0; c < 2; ++c) {
      const int32_t sum = (a ? a[c] : 0) + (b ? b[c] : 0);
      // For a block-copy part a difference of -8 quarter samples is coded as -2, and 8 is stored
      // for the neighbours.
      const int32_t d = whole ? p.iMvd[c] >> 2 : p.iMvd[c];
      WriteMvdComponent(c == 0 ? 40 : 47, sum, d);
      stored[c] = std::abs(static_cast<int64_t>(d) * (whole ? 4 : 1));
    }
    for (int32_t y = p.iY4; y < p.iY4 + p.iH4; ++y) {
      for (int32_t x = p.iX4; x < p.iX4 + p.iW4; ++x) {
        // Clamping to a byte cannot change a later context: WriteMvdComponent treats every sum
        // above 32 alike, and 255 is already above it.
        for (int32_t c = 0; c < 2; ++c) {
          m.uiAbsMvd[y * 4 + x][c] =
              static_cast<uint8_t>(std::min<int64_t>(stored[c], 255));
        }
      }
    }
  }
}

// Four luma bins, one per 8x8 block, then up to two chroma bins. Blocks inside the macroblock look
// at the bits just sent; those on its edge look at the facing block of the neighbour, such as
// block 1 of the left one for block 0.
void CabacMbWriter::WriteCbp(const CabacMbSyntax& s) {
  const int32_t luma = s.iCbp & 15;
  // A neighbour's 8x8 block counts when it is present and not coded.
  const auto luma_cond = [](const MbInfo* n, int32_t b8) -> int32_t {
    if (!n)
      return 0;
    if (n->eType == kCabacMbPSkip)
      return 1;
    return ((n->uiCbp >> b8) & 1) == 0;
  };
  for (int32_t b8 = 0; b8 < 4; ++b8) {
    const int32_t ca =
        (b8 & 1) ? ((luma >> (b8 - 1)) & 1) == 0 : luma_cond(Left(), b8 + 1);
    const int32_t cb =
        (b8 & 2) ? ((luma >> (b8 - 2)) & 1) == 0 : luma_cond(Top(), b8 + 2);
    Decision(73 + ca + 2 * cb, (luma >> b8) & 1);
  }
  const int32_t chroma = (s.iCbp >> 4) & 3;
  // The two chroma bins ask different things of a neighbour: the first whether it has any chroma
  // coded, the second whether it has chroma AC.
  const auto chroma_cond = [](const MbInfo* n, bool ac) -> int32_t {
    if (!n || n->eType == kCabacMbPSkip)
      return 0;
    const int32_t c = (n->uiCbp >> 4) & 3;
    return ac ? c == 2 : c != 0;
  };
  Decision(77 + chroma_cond(Left(), false) + 2 * chroma_cond(Top(), false),
           chroma != 0);
  if (chroma != 0) {
    Decision(81 + chroma_cond(Left(), true) + 2 * chroma_cond(Top(), true),
             chroma == 2);
  }
}

void CabacMbWriter::WelsWriteMbResidualCabac(const CabacMbSyntax& s,
                                             int32_t* last_qp) {
  // The delta is taken from the last QP actually sent, so skipped and empty macroblocks in between
  // make no difference.
  const int32_t delta = cmw::WrappedQpDelta(s.iQp - *last_qp);
  WriteQpDelta(delta);
  *last_qp = s.iQp;
  // Set after WriteQpDelta, which still needs the value left by the previous macroblock.
  prev_delta_nz_ = delta != 0;
  WriteResidual(s);
}

void CabacMbWriter::WriteQpDelta(int32_t delta) {
  // The previous macroblock of the slice raises the first context when it
  // coded a non-zero delta.
  const int32_t mapped = delta > 0 ? 2 * delta - 1 : -2 * delta;
  const int32_t inc = prev_mb_ >= 0 && prev_delta_nz_ ? 1 : 0;
  for (int32_t b = 0; b <= mapped; ++b)
    Decision(b == 0 ? 60 + inc : b == 1 ? 62 : 63, b < mapped);
}

// Blocks inside the macroblock use flags already recorded during this call, so WriteResidual must
// store each flag before it codes the next block. A missing neighbour counts as coded for intra
// and as not coded for inter macroblocks.
int32_t CabacMbWriter::LumaCbfInc(int32_t bx, int32_t by, bool intra) const {
  const MbInfo& m = info_[cur_];
  int32_t a, b;
  if (bx > 0)
    a = m.uiLumaCbf[by * 4 + bx - 1];
  else
    a = Left() ? Left()->uiLumaCbf[by * 4 + 3] : intra;
  if (by > 0)
    b = m.uiLumaCbf[(by - 1) * 4 + bx];
  else
    b = Top() ? Top()->uiLumaCbf[12 + bx] : intra;
  return a + 2 * b;
}

int32_t CabacMbWriter::ChromaAcCbfInc(int32_t c,
                                      int32_t bx,
                                      int32_t by,
                                      bool intra) const {
  const MbInfo& m = info_[cur_];
  int32_t a, b;
  if (bx > 0)
    a = m.uiChromaCbf[c][by * 2];
  else
    a = Left() ? Left()->uiChromaCbf[c][by * 2 + 1] : intra;
  if (by > 0)
    b = m.uiChromaCbf[c][bx];
  else
    b = Top() ? Top()->uiChromaCbf[c][2 + bx] : intra;
  return a + 2 * b;
}

// Bit 0 is the intra 16x16 luma DC block, bits 1 and 2 the DC blocks of the two chroma planes.
int32_t CabacMbWriter::DcCbfInc(int32_t bit, bool intra) const {
  const int32_t a = Left() ? (Left()->uiDcBits >> bit) & 1 : intra;
  const int32_t b = Top() ? (Top()->uiDcBits >> bit) & 1 : intra;
  return a + 2 * b;
}

// Measures the bits of a luma block by coding it for real into a scratch engine with a copy of the
// context states, so `from` is left untouched. The count includes the coded flag, with increment 0
// whatever the neighbours hold, and the transform-skip flag.
int32_t CabacMbWriter::TrialLumaBlockBits(const CabacEngine& from,
                                          const int32_t coded[16],
                                          bool transform_skip) {
  // Room for sixteen levels of the largest size.
  uint8_t buf[1024];
  CabacEngine e;
  InitCabacEngine(&e, buf, buf + sizeof(buf));
  std::memcpy(e.sStateCtx, from.sStateCtx, sizeof(e.sStateCtx));
  CabacMbWriter w;
  w.engine_ = &e;
  const int32_t before = CabacBitCount(&e);
  w.WriteBlock(2, coded, 16, 0, transform_skip ? 1 : 0);
  return CabacBitCount(&e) - before;
}

// Codes one block in scan order and returns whether it counts as coded. Category 0 is intra 16x16
// DC, 1 its AC, 2 a 4x4 luma block, 3 chroma DC, 4 chroma AC and 5 an 8x8 luma block, which
// ignores `cbf_inc`. A negative `ts` sends no transform-skip flag; 0 and 1 send that value.
bool CabacMbWriter::WriteBlock(int32_t cat,
                               const int32_t* coef,
                               int32_t n,
                               int32_t cbf_inc,
                               int32_t ts) {
  // Bit i set for each non-zero coefficient.
  const uint64_t nz = nonzero_mask_internal::NonZeroMask(coef, n);
  if (cat != 5) {
    Decision(85 + cmw::kCbfOffset[cat] + cbf_inc, nz != 0);
    if (nz == 0)
      return false;
  }
  // An 8x8 block has no flag and may come empty: its map is all zeros.
  const int32_t last = nz ? 63 - __builtin_clzll(nz) : -1;
  if (ts >= 0) {
    Decision(kCtxTransformSkipFlag, ts != 0);
    if (ts) {
      // Passes the bins made by WriteTransformSkipBins through this writer, so they share its
      // engine and its trace.
      struct Sink {
        CabacMbWriter* w;
        void Decision(int32_t ctx, uint32_t bin) { w->Decision(ctx, bin); }
        void ExpGolombBypass(int32_t k, uint32_t v) {
          w->ExpGolombBypass(k, v);
        }
      } sink{this};
      WriteTransformSkipBins(sink, coef);
      return true;
    }
  }
  // Context increments by scan position: 8x8 blocks and chroma DC (which
  // stops at 2) from tables, the rest the position itself.
  static constexpr uint8_t kPlainInc[16] = {0, 1, 2,  3,  4,  5,  6,  7,
                                            8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr uint8_t kChromaDcInc[4] = {0, 1, 2, 2};
  const uint8_t* sig_inc = cat == 5   ? kSig8x8CtxInc
                           : cat == 3 ? kChromaDcInc
                                      : kPlainInc;
  const uint8_t* last_inc = cat == 5 ? kLast8x8CtxInc : sig_inc;
  const int32_t sig_base = cat == 5 ? 402 : 105 + cmw::kSigOffset[cat];
  const int32_t last_base = cat == 5 ? 417 : 166 + cmw::kSigOffset[cat];
  // The map stops at the last coefficient, or before the block's final
  // position, whose significance is implied.
  const int32_t end = last < 0 ? n - 2 : std::min(last, n - 2);
  for (int32_t i = 0; i <= end; ++i) {
    const uint32_t sig = (nz >> i) & 1;
    Decision(sig_base + sig_inc[i], sig);
    if (sig)
      Decision(last_base + last_inc[i], i == last);
  }
  const int32_t base = cat == 5 ? 426 : 227 + cmw::kLevelOffset[cat];
  const int32_t gt1_max = cat == 3 ? 3 : 4;
  int32_t eq1 = 0, gt1 = 0;
  // Levels go from the highest position down, and the counts of ones and larger levels so far
  // choose the contexts. With 0, 3, 0, -1 the -1 comes first: bin 0 in base + 1, then its sign.
  // The 3 follows: 1 in base + 2, then 1 0 in base + 5, then its sign.
  for (uint64_t left = nz; left != 0;) {
    const int32_t i = 63 - __builtin_clzll(left);
    left &= ~(uint64_t{1} << i);
    // In 64 bits: the most negative level has no 32-bit magnitude.
    const int64_t a = std::abs(static_cast<int64_t>(coef[i])) - 1;
    Decision(base + (gt1 ? 0 : std::min(4, 1 + eq1)), a > 0);
    if (a > 0) {
      const int32_t ctx = base + 5 + std::min(gt1_max, gt1);
      // `a` is the magnitude less one. From 14 up, all fourteen prefix bins are 1, counting the
      // one sent above, and the rest goes out as an order 0 Exp-Golomb suffix.
      const int64_t prefix = std::min<int64_t>(a, 14);
      for (int64_t j = 1; j < prefix; ++j)
        Decision(ctx, 1);
      if (a < 14)
        Decision(ctx, 0);
      else
        ExpGolombBypass(0, static_cast<uint32_t>(a - 14));
      ++gt1;
    } else {
      ++eq1;
    }
    Bypass(coef[i] < 0);
  }
  return true;
}

// Blocks go out in syntax order: luma, both chroma DC blocks, then chroma AC. Flags of blocks that
// are not sent keep the zero from the cleared record.
void CabacMbWriter::WriteResidual(const CabacMbSyntax& s) {
  MbInfo& m = info_[cur_];
  const bool intra = s.eType == kCabacMbI4x4 || s.eType == kCabacMbI16x16;
  const int32_t luma = s.iCbp & 15;
  if (s.eType == kCabacMbI16x16) {
    if (WriteBlock(0, s.iLumaDc, 16, DcCbfInc(0, true)))
      m.uiDcBits |= 1;
    // The DC level went out in the block above, so each of these holds 15 levels.
    for (int32_t k = 0; k < 16 && luma; ++k) {
      const int32_t bx = cmw::CodingBlockX(k), by = cmw::CodingBlockY(k);
      m.uiLumaCbf[by * 4 + bx] =
          WriteBlock(1, s.iLuma[k], 15, LumaCbfInc(bx, by, true));
    }
  } else if (m.uiT8) {
    for (int32_t q = 0; q < 4; ++q) {
      if (!((luma >> q) & 1))
        continue;
      WriteBlock(5, s.iLuma8[q], 64, -1);
      // Decoders infer the flag of an 8x8 block as 1: all four of its 4x4
      // entries read as coded for the neighbours.
      const int32_t x0 = (q & 1) * 2, y0 = (q >> 1) * 2;
      for (int32_t i = 0; i < 4; ++i)
        m.uiLumaCbf[(y0 + (i >> 1)) * 4 + x0 + (i & 1)] = 1;
    }
  } else {
    for (int32_t k = 0; k < 16; ++k) {
      // `k >> 2` is the 8x8 quadrant of the block, whose pattern bit covers all four of its 4x4
      // blocks.
      if (!((luma >> (k >> 2)) & 1))
        continue;
      const int32_t bx = cmw::CodingBlockX(k), by = cmw::CodingBlockY(k);
      // Block-copy macroblocks flag every coded block, transformed or not.
      const int32_t ts =
          block_copy_ && s.bBlockCopy ? (s.uiTransformSkip[k] != 0) : -1;
      m.uiLumaCbf[by * 4 + bx] =
          WriteBlock(2, s.iLuma[k], 16, LumaCbfInc(bx, by, intra), ts);
    }
  }
  const int32_t chroma = (s.iCbp >> 4) & 3;
  if (chroma != 0) {
    // Both planes send their DC before either sends AC, hence the separate loops.
    for (int32_t c = 0; c < 2; ++c) {
      if (WriteBlock(3, s.iChromaDc[c], 4, DcCbfInc(1 + c, intra)))
        m.uiDcBits |= static_cast<uint8_t>(2 << c);
    }
  }
  if (chroma == 2) {
    for (int32_t c = 0; c < 2; ++c) {
      for (int32_t b = 0; b < 4; ++b) {
        m.uiChromaCbf[c][b] = WriteBlock(
            4, s.iChromaAc[c][b], 15, ChromaAcCbfInc(c, b & 1, b >> 1, intra));
      }
    }
  }
}

// Built on the first call and then shared by all slices. Initialisation of a local static is
// thread-safe in C++, and the table is never freed, so the pointer stays valid until the process
// ends.
const CabacContextTable* SharedCabacContextTable() {
  struct Holder {
    CabacContextTable table;
  };
  static const Holder* const holder = [] {
    auto* h = new Holder;
    InitCabacContextTable(&h->table);
    return h;
  }();
  return &holder->table;
}

// Moves from plain header bits to arithmetic coding, which has to start on a byte boundary. One
// bits fill the gap, the cached whole bytes go to the buffer, and the engine takes over at that
// address. With 13 bits left, five ones are added, 8 remain and three bytes are written.
int32_t StartCabacSlice(BitStreamWriter* bs,
                        CabacEngine* engine,
                        bool i_slice,
                        int32_t cabac_init_idc,
                        int32_t slice_qp) {
  int32_t r = BsWriteBits(bs, bs->iLeftBits % 8, 0xFF);
  const int32_t used = 32 - bs->iLeftBits;
  // The test for `used` also keeps the shift below from being a shift by 32, which is undefined
  // for a 32-bit word.
  if (r == ENC_RESULT_OK && used > 0) {
    // Room is checked before the first byte, so a full buffer gets none of them.
    if (bs->pEndBuf - bs->pCurBuf < used / 8) {
      bs->bOverflow = true;
      r = ENC_RESULT_BUFFER_OVERFLOW;
    } else {
      const uint32_t word = bs->uiCurBits << bs->iLeftBits;
      for (int32_t i = 0; i < used / 8; ++i)
        *bs->pCurBuf++ = static_cast<uint8_t>(word >> (24 - 8 * i));
      bs->uiCurBits = 0;
      bs->iLeftBits = 32;
    }
  }
  // The engine is set up even after an error; the caller learns of the failure from the result.
  InitCabacEngine(engine, bs->pCurBuf, bs->pEndBuf);
  InitSliceCabacContexts(engine, SharedCabacContextTable(), i_slice,
                         cabac_init_idc, slice_qp);
  return r;
}

// Ends the arithmetic code and gives the buffer back to the bit stream, with its bit cache empty
// so that the next write starts on a whole byte. The position moves even when finishing fails, and
// bOverflow then records the failure in the stream.
int32_t FinishCabacSlice(BitStreamWriter* bs, CabacEngine* engine) {
  const int32_t r = CabacFinish(engine);
  bs->pCurBuf = CabacWritePointer(engine);
  bs->uiCurBits = 0;
  bs->iLeftBits = 32;
  if (r != ENC_RESULT_OK)
    bs->bOverflow = true;
  return r;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
