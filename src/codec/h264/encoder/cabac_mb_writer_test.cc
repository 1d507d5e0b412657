#include "codec/h264/encoder/cabac_mb_writer.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/cabac_engine.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/kernel_tables.h"
#include "codec/h264/encoder/nonzero_mask.h"
#include "codec/h264/encoder/testing/cabac_bin_reader.h"
#include "codec/h264/encoder/testing/kernel_cases.h"

namespace tavo::codec::test_cabac_mb {

using namespace WelsEnc;

using BinReader = CabacBinReader;

struct ContextTableHolder {
  CabacContextTable table;
};

// A picture of w x h macroblocks coded as one slice into a buffer.
struct MbRig {
  MbRig(int w,
        int h,
        bool p,
        int refs = 1,
        bool t8 = false,
        int qp = 26,
        size_t size = 1 << 16)
      : buf(size), width(w) {
    static CabacContextTable* table = [] {
      auto* t = new ContextTableHolder;
      InitCabacContextTable(&t->table);
      return &t->table;
    }();
    InitCabacEngine(&engine, buf.data(), buf.data() + buf.size());
    InitSliceCabacContexts(&engine, table, !p, 0, qp);
    std::memcpy(states, engine.sStateCtx, sizeof(states));
    writer.BeginPicture(w, w * h);
    writer.BeginSlice(&engine, p, refs, t8);
    writer.SetTrace(&trace);
    last_qp = qp;
  }
  int Write(int mb, const CabacMbSyntax& s) {
    return writer.WelsSpatialWriteMbSynCabac(mb, mb % width > 0, mb >= width, s,
                                             &last_qp);
  }
  // The bins from `from` on.
  std::vector<CabacTracedBin> Since(size_t from) const {
    return {trace.begin() + static_cast<std::ptrdiff_t>(from), trace.end()};
  }
  // Finishes the slice and reads every traced bin back from the bytes.
  void ExpectDecodesBack() {
    ASSERT_EQ(CabacFinish(&engine), ENC_RESULT_OK);
    BinReader r(buf.data(), static_cast<size_t>(engine.pBufCur - buf.data()),
                states);
    for (size_t i = 0; i < trace.size(); ++i) {
      const CabacTracedBin& b = trace[i];
      const uint32_t got = b.eKind == kCabacBinDecision ? r.Decision(b.iCtx)
                           : b.eKind == kCabacBinBypass ? r.Bypass()
                                                        : r.Terminate();
      ASSERT_EQ(got, b.uiBin) << "bin " << i << " ctx " << b.iCtx;
    }
    EXPECT_EQ(r.Terminate(), 1u);  // the slice's end
  }
  std::vector<uint8_t> buf;
  int width;
  CabacEngine engine;
  uint8_t states[kCabacContextCount];
  CabacMbWriter writer;
  std::vector<CabacTracedBin> trace;
  int32_t last_qp;
};

// Decision bins as (ctx, bin); bypass as (-1, bin), terminate as (-2, bin).
using BinList = std::vector<std::pair<int, int>>;

BinList Flat(const std::vector<CabacTracedBin>& t) {
  BinList out;
  for (const CabacTracedBin& b : t) {
    out.emplace_back(b.eKind == kCabacBinDecision ? b.iCtx
                     : b.eKind == kCabacBinBypass ? -1
                                                  : -2,
                     b.uiBin);
  }
  return out;
}

CabacMbSyntax Inter(CabacMbType type, int cbp = 0) {
  CabacMbSyntax s;
  s.eType = type;
  s.iCbp = cbp;
  s.iQp = 26;
  switch (type) {
    case kCabacMbP16x8:
      s.iPieces = 2;
      s.sPiece[1].iY4 = 2;
      s.sPiece[0].iH4 = s.sPiece[1].iH4 = 2;
      break;
    case kCabacMbP8x16:
      s.iPieces = 2;
      s.sPiece[1].iX4 = 2;
      s.sPiece[0].iW4 = s.sPiece[1].iW4 = 2;
      break;
    case kCabacMbP8x8:
      s.iPieces = 4;
      for (int i = 0; i < 4; ++i)
        s.sPiece[i] = {(i & 1) * 2, (i >> 1) * 2, 2, 2, {0, 0}};
      break;
    default:
      s.iPieces = 1;
      break;
  }
  return s;
}

TEST(CabacMbWriterTest, HeaderBinsFollowTheBinarisationsAndContexts) {
  // The first macroblock of a P slice, nothing around it.
  struct Case {
    const char* name;
    CabacMbSyntax s;
    int refs;
    BinList want;
  };
  const BinList zero_mvd = {{40, 0}, {47, 0}};
  const BinList cbp0 = {{73, 0}, {74, 0}, {75, 0}, {76, 0}, {77, 0}};
  auto cat = [](std::initializer_list<BinList> parts) {
    BinList out;
    for (const BinList& p : parts)
      out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  CabacMbSyntax mvd9 = Inter(kCabacMbP16x16);
  mvd9.sPiece[0].iMvd[0] = 9;
  mvd9.sPiece[0].iMvd[1] = -2;
  CabacMbSyntax ref2 = Inter(kCabacMbP16x16);
  ref2.iRef[0] = ref2.iRef[1] = ref2.iRef[2] = ref2.iRef[3] = 2;
  CabacMbSyntax subs = Inter(kCabacMbP8x8);
  subs.iSub[0] = 0, subs.iSub[1] = 1, subs.iSub[2] = 2, subs.iSub[3] = 3;
  subs.iPieces = 0;  // the vectors are not the point here
  const Case cases[] = {
      {"16x16", Inter(kCabacMbP16x16), 1,
       cat({{{11, 0}, {14, 0}, {15, 0}, {16, 0}}, zero_mvd, cbp0})},
      {"16x8", Inter(kCabacMbP16x8), 1,
       cat({{{11, 0}, {14, 0}, {15, 1}, {17, 1}}, zero_mvd, zero_mvd, cbp0})},
      {"8x16", Inter(kCabacMbP8x16), 1,
       cat({{{11, 0}, {14, 0}, {15, 1}, {17, 0}}, zero_mvd, zero_mvd, cbp0})},
      {"8x8 sub types", subs, 1,
       cat({{{11, 0}, {14, 0}, {15, 0}, {16, 1}},
            {{21, 1}, {21, 0}, {22, 0}, {21, 0}, {22, 1}, {23, 1}},
            {{21, 0}, {22, 1}, {23, 0}},
            cbp0})},
      // Nine prefix ones, then the third-order suffix of 0 and the sign.
      {"mvd 9", mvd9, 1,
       cat({{{11, 0}, {14, 0}, {15, 0}, {16, 0}},
            {{40, 1},
             {43, 1},
             {44, 1},
             {45, 1},
             {46, 1},
             {46, 1},
             {46, 1},
             {46, 1},
             {46, 1},
             {-1, 0},
             {-1, 0},
             {-1, 0},
             {-1, 0},
             {-1, 0}},
            {{47, 1}, {50, 1}, {51, 0}, {-1, 1}},
            cbp0})},
      {"ref_idx 2 of 3", ref2, 3,
       cat({{{11, 0}, {14, 0}, {15, 0}, {16, 0}},
            {{54, 1}, {58, 1}, {59, 0}},
            zero_mvd,
            cbp0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MbRig rig(2, 2, true, c.refs);
    ASSERT_EQ(rig.Write(0, c.s), ENC_RESULT_OK);
    EXPECT_EQ(Flat(rig.trace), c.want);
    rig.ExpectDecodesBack();
  }
}

TEST(CabacMbWriterTest, NeighboursRaiseSkipAndTransformContexts) {
  MbRig rig(2, 2, true, 1, true);
  // 0: coded 16x16 with the 8x8 transform; 1: skip beside it.
  CabacMbSyntax coded = Inter(kCabacMbP16x16, 1);
  coded.bT8Allowed = coded.bTransform8x8 = true;
  coded.iLuma8[0][0] = 3;
  coded.iLuma8[0][5] = -1;
  size_t from = rig.trace.size();
  ASSERT_EQ(rig.Write(0, coded), ENC_RESULT_OK);
  BinList bins = Flat(rig.Since(from));
  // After the pattern: the transform flag at 399 with no neighbours, the
  // QP delta 0 at 60, then the 8x8 block without coded_block_flag:
  // significance at 402 + table, last at 417 + table, levels at 426 +.
  const BinList tail = {{399, 1}, {60, 0},  {402, 1}, {417, 0},
                        {403, 0}, {404, 0}, {405, 0}, {406, 0},
                        {407, 1}, {418, 1}, {427, 0}, {-1, 1},
                        {428, 1}, {431, 1}, {431, 0}, {-1, 0}};
  ASSERT_GE(bins.size(), tail.size());
  EXPECT_EQ(BinList(bins.end() - static_cast<std::ptrdiff_t>(tail.size()),
                    bins.end()),
            tail);

  from = rig.trace.size();
  CabacMbSyntax skip;
  ASSERT_EQ(rig.Write(1, skip), ENC_RESULT_OK);
  EXPECT_EQ(Flat(rig.Since(from)), (BinList{{-2, 0}, {12, 1}}));

  // 2: below the coded one (11 + 1), its 8x8 flag context 399 + 1.
  from = rig.trace.size();
  ASSERT_EQ(rig.Write(2, coded), ENC_RESULT_OK);
  bins = Flat(rig.Since(from));
  EXPECT_EQ(bins[1], (std::pair<int, int>{12, 0}));
  EXPECT_NE(std::find(bins.begin(), bins.end(), std::pair<int, int>{400, 1}),
            bins.end());
  // 3: left is coded, top skipped: 11 + 1.
  from = rig.trace.size();
  ASSERT_EQ(rig.Write(3, skip), ENC_RESULT_OK);
  EXPECT_EQ(Flat(rig.Since(from)), (BinList{{-2, 0}, {12, 1}}));
  rig.ExpectDecodesBack();
}

TEST(CabacMbWriterTest, QpDeltaWrapsUsesItsContextsAndPatternZeroKeepsTheQp) {
  MbRig rig(4, 1, true, 1, false, 26);
  // +2 maps to 3: 1 at 60, 1 at 62, 1 at 63, 0 at 63.
  CabacMbSyntax s = Inter(kCabacMbP16x16, 0x20);
  s.iQp = 28;
  s.iChromaAc[0][0][0] = 1;
  size_t from = rig.trace.size();
  ASSERT_EQ(rig.Write(0, s), ENC_RESULT_OK);
  BinList bins = Flat(rig.Since(from));
  const BinList delta2 = {{60, 1}, {62, 1}, {63, 1}, {63, 0}};
  EXPECT_NE(std::search(bins.begin(), bins.end(), delta2.begin(), delta2.end()),
            bins.end());
  EXPECT_EQ(rig.last_qp, 28);

  // Pattern 0: no delta at all, the QP stays.
  CabacMbSyntax none = Inter(kCabacMbP16x16, 0);
  none.iQp = 40;
  from = rig.trace.size();
  ASSERT_EQ(rig.Write(1, none), ENC_RESULT_OK);
  for (const auto& b : Flat(rig.Since(from)))
    EXPECT_TRUE(b.first < 60 || b.first > 63) << b.first;
  EXPECT_EQ(rig.last_qp, 28);

  // 28 -> 0 is -28, wrapped to +24 (mapped 47); after a zero-delta
  // macroblock the first context is 60 again.
  s.iQp = 0;
  from = rig.trace.size();
  ASSERT_EQ(rig.Write(2, s), ENC_RESULT_OK);
  bins = Flat(rig.Since(from));
  int ones = 0, first = -1;
  for (const auto& b : bins) {
    if (b.first >= 60 && b.first <= 63) {
      if (first < 0)
        first = b.first;
      ones += b.second;
    }
  }
  EXPECT_EQ(first, 60);
  EXPECT_EQ(ones, 47);
  EXPECT_EQ(rig.last_qp, 0);

  // After a macroblock that coded a non-zero delta: 61.
  s.iQp = 1;
  from = rig.trace.size();
  ASSERT_EQ(rig.Write(3, s), ENC_RESULT_OK);
  bins = Flat(rig.Since(from));
  EXPECT_NE(std::find(bins.begin(), bins.end(), std::pair<int, int>{61, 1}),
            bins.end());
  rig.ExpectDecodesBack();
}

// A macroblock of any kind with random modes, vectors and levels (dense to
// empty), references up to `max_ref`.
CabacMbSyntax RandomMb(test::Rng& rng, bool p, int max_ref) {
  CabacMbSyntax s;
  const int kind = rng.Int(0, p ? 6 : 1);
  s.eType = static_cast<CabacMbType>(kind);
  s.iQp = rng.Int(0, 51);
  s.iCbp = rng.Int(0, 15) | (rng.Int(0, 2) << 4);
  s.iChromaMode = rng.Int(0, 3);
  s.iI16Mode = rng.Int(0, 3);
  for (int k = 0; k < 16; ++k) {
    s.uiPrevModeFlag[k] = static_cast<uint8_t>(rng.Int(0, 1));
    s.uiRemMode[k] = static_cast<uint8_t>(rng.Int(0, 7));
  }
  if (s.eType >= kCabacMbP16x16 && s.eType <= kCabacMbP8x8) {
    const CabacMbSyntax shape = Inter(s.eType);
    s.iPieces = shape.iPieces;
    std::copy(shape.sPiece, shape.sPiece + 16, s.sPiece);
    for (int i = 0; i < s.iPieces; ++i)
      for (int c = 0; c < 2; ++c)
        s.sPiece[i].iMvd[c] = rng.Edgy(-300, 300);
    for (int q = 0; q < 4; ++q)
      s.iRef[q] = rng.Int(0, max_ref);
    s.bT8Allowed = rng.Int(0, 1) != 0;
    s.bTransform8x8 = s.bT8Allowed && rng.Int(0, 1) != 0;
  }
  const int density = rng.Int(0, 3);
  auto level = [&] {
    return rng.Int(0, 3) < density ? rng.Edgy(-2000, 2000) : 0;
  };
  for (auto& blk : s.iLuma)
    for (int& v : blk)
      v = level();
  for (auto& blk : s.iLuma8)
    for (int& v : blk)
      v = level();
  for (int& v : s.iLumaDc)
    v = level();
  for (auto& dc : s.iChromaDc)
    for (int& v : dc)
      v = level();
  for (auto& plane : s.iChromaAc)
    for (auto& blk : plane)
      for (int& v : blk)
        v = level();
  return s;
}

// Random macroblocks of every kind over a few pictures: each bin reads back
// from the bytes with its context, carries included.
TEST(CabacMbWriterTest, RandomMacroblocksDecodeBinForBin) {
  test::Rng rng(71);
  for (int pic = 0; pic < 12; ++pic) {
    const bool p = pic % 3 != 0;
    const bool t8 = pic % 2 == 0;
    MbRig rig(4, 3, p, 1 + pic % 3, t8, rng.Int(0, 51));
    for (int mb = 0; mb < 12; ++mb)
      ASSERT_EQ(rig.Write(mb, RandomMb(rng, p, pic % 3)), ENC_RESULT_OK);
    rig.ExpectDecodesBack();
  }
}

// The picture coder fills only the blocks a macroblock codes and leaves
// the others as an earlier macroblock had them: nothing of those may reach
// the stream.
TEST(CabacMbWriterTest, BlocksThePatternDoesNotCodeAreNeverRead) {
  test::Rng rng(75);
  for (int pic = 0; pic < 8; ++pic) {
    const bool p = pic % 2 != 0;
    const bool t8 = pic % 4 < 2;
    MbRig clean(4, 3, p, 1, t8), dirty(4, 3, p, 1, t8);
    for (int mb = 0; mb < 12; ++mb) {
      CabacMbSyntax s = RandomMb(rng, p, 0);
      if (s.eType == kCabacMbI16x16)
        s.iCbp = (s.iCbp & 15 ? 15 : 0) | (s.iCbp & 0x30);
      CabacMbSyntax g = s;
      auto junk = [&](int32_t* v, int n) {
        for (int i = 0; i < n; ++i)
          v[i] = rng.Int(1, 9);
      };
      const int luma = s.iCbp & 15, chroma = s.iCbp >> 4;
      const bool skip = s.eType == kCabacMbPSkip;
      const bool i16 = s.eType == kCabacMbI16x16;
      const bool inter = !skip && s.eType >= kCabacMbP16x16;
      const bool use8 =
          t8 && s.bTransform8x8 &&
          (s.eType == kCabacMbI4x4 || (inter && s.bT8Allowed && luma));
      for (int q = 0; q < 4; ++q) {
        const bool coded = !skip && ((luma >> q) & 1);
        if (!coded || !use8 || i16)
          junk(g.iLuma8[q], 64);
        for (int k = 4 * q; k < 4 * q + 4; ++k) {
          if (!coded || use8)
            junk(g.iLuma[k], 16);
          else if (i16)
            junk(g.iLuma[k] + 15, 1);
        }
      }
      if (!i16)
        junk(g.iLumaDc, 16);
      for (int c = 0; c < 2; ++c) {
        if (skip || chroma == 0)
          junk(g.iChromaDc[c], 4);
        for (int b = 0; b < 4; ++b)
          if (skip || chroma != 2)
            junk(g.iChromaAc[c][b], 15);
      }
      const size_t from = clean.trace.size();
      ASSERT_EQ(clean.Write(mb, s), ENC_RESULT_OK);
      ASSERT_EQ(dirty.Write(mb, g), ENC_RESULT_OK);
      ASSERT_EQ(Flat(clean.Since(from)), Flat(dirty.Since(from)))
          << "pic " << pic << " mb " << mb;
    }
  }
}

TEST(CabacMbWriterTest, LittleRoomAsksForARecodeAndNothingPassesTheEnd) {
  // A guard after the end the engine is given: never touched.
  std::vector<uint8_t> mem(2000 + 64, 0xA5);
  auto holder = std::make_unique<ContextTableHolder>();
  CabacContextTable* table = &holder->table;
  InitCabacContextTable(table);
  CabacEngine engine;
  InitCabacEngine(&engine, mem.data(), mem.data() + 2000);
  InitSliceCabacContexts(&engine, table, true, 0, 0);
  CabacMbWriter writer;
  writer.BeginPicture(8, 64);
  writer.BeginSlice(&engine, false, 1, false);
  CabacMbSyntax s;
  s.eType = kCabacMbI4x4;
  s.iCbp = 0x2F;
  test::Rng rng(800);
  for (auto& blk : s.iLuma)
    for (int& v : blk)
      v = rng.Int(-9, 9);
  for (auto& plane : s.iChromaAc)
    for (auto& blk : plane)
      for (int& v : blk)
        v = rng.Int(-9, 9);
  int32_t qp = 0;
  std::vector<int> results;
  for (int mb = 0; mb < 64; ++mb) {
    const int rc =
        writer.WelsSpatialWriteMbSynCabac(mb, mb % 8 > 0, mb >= 8, s, &qp);
    results.push_back(rc);
    if (rc == ENC_RESULT_OK) {
      EXPECT_GT(engine.pBufEnd - engine.pBufCur, 800);
    } else if (rc == ENC_RESULT_VLC_OVERFLOW) {
      EXPECT_LE(engine.pBufEnd - engine.pBufCur, 800);
    }
    if (rc == ENC_RESULT_BUFFER_OVERFLOW)
      break;
  }
  // The first macroblocks fit, then one leaves 800 bytes or less, and
  // going on regardless overflows the engine.
  EXPECT_EQ(results.front(), ENC_RESULT_OK);
  EXPECT_NE(std::find(results.begin(), results.end(), ENC_RESULT_VLC_OVERFLOW),
            results.end());
  EXPECT_EQ(results.back(), ENC_RESULT_BUFFER_OVERFLOW);
  EXPECT_EQ(CabacFinish(&engine), ENC_RESULT_BUFFER_OVERFLOW);
  for (size_t i = 2000; i < mem.size(); ++i)
    ASSERT_EQ(mem[i], 0xA5) << i;
}

// Block copy, beyond H.264: an I slice whose first macroblock cannot copy
// codes its skip flag at 24.. and an I-style type; the others code 11..
// and P-style types, their vectors in whole samples (kept as quarter
// samples for the neighbours' contexts), and a transform-skip flag on
// every coded luma 4x4 block.
TEST(CabacMbWriterTest, BlockCopyInIntraSlices) {
  MbRig rig(3, 2, false);
  rig.writer.BeginSlice(&rig.engine, false, 1, false, /*block_copy=*/true);
  const auto bins_of = [&](int mb, const CabacMbSyntax& s) {
    const size_t from = rig.trace.size();
    EXPECT_EQ(rig.Write(mb, s), ENC_RESULT_OK);
    return Flat(rig.Since(from));
  };
  const auto head = [](const BinList& b, size_t n) {
    return BinList(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(
                                              std::min(n, b.size())));
  };

  CabacMbSyntax i16;
  i16.eType = kCabacMbI16x16;
  i16.iI16Mode = 2;
  i16.iQp = 26;
  EXPECT_EQ(head(bins_of(0, i16), 3), (BinList{{24, 0}, {3, 1}, {-2, 0}}));

  CabacMbSyntax copy = Inter(kCabacMbP16x16);
  copy.bBlockCopy = true;
  copy.sPiece[0].iMvd[0] = -64;  // 16 samples left
  EXPECT_EQ(head(bins_of(1, copy), 19), (BinList{{-2, 0},
                                                 {12, 0},
                                                 {14, 0},
                                                 {15, 0},
                                                 {16, 0},
                                                 {40, 1},
                                                 {43, 1},
                                                 {44, 1},
                                                 {45, 1},
                                                 {46, 1},
                                                 {46, 1},
                                                 {46, 1},
                                                 {46, 1},
                                                 {46, 1},  // prefix of 9
                                                 {-1, 0},
                                                 {-1, 1},
                                                 {-1, 1},
                                                 {-1, 1},     // 16 - 9 = 7
                                                 {-1, 1}}));  // negative

  CabacMbSyntax skip;
  skip.bBlockCopy = true;
  EXPECT_EQ(bins_of(2, skip), (BinList{{-2, 0}, {12, 1}}));

  // I_NxN in the P-style code, block 0 without transform, block 1 with.
  CabacMbSyntax nxn;
  nxn.eType = kCabacMbI4x4;
  nxn.bBlockCopy = true;
  nxn.iCbp = 1;
  nxn.iQp = 26;
  for (auto& f : nxn.uiPrevModeFlag)
    f = 1;
  nxn.uiTransformSkip[0] = 1;
  nxn.iLuma[0][0] = 2;
  nxn.iLuma[0][3] = -1;
  nxn.iLuma[1][0] = 1;
  const BinList b3 = bins_of(3, nxn);
  EXPECT_EQ(head(b3, 4), (BinList{{-2, 0}, {12, 0}, {14, 1}, {17, 0}}));
  const BinList residual = {{94, 1},  {460, 1},  // coded, without transform
                            {463, 1}, {464, 0}, {463, 0}, {462, 1}, {463, 0},
                            {463, 0}, {463, 0}, {462, 0}, {463, 0}, {462, 0},
                            {462, 0}, {462, 0}, {462, 0}, {462, 0}, {462, 0},
                            {462, 0},                      // significance of 16
                            {465, 0}, {461, 1},            // -1
                            {465, 1}, {466, 0}, {461, 0},  // 2
                            {94, 1},  {460, 0},            // coded, transformed
                            {134, 1}, {195, 1}, {248, 0}, {-1, 0},  // a lone 1
                            {96, 0},  {95, 0}};  // blocks 2 and 3 empty
  ASSERT_GE(b3.size(), residual.size());
  EXPECT_EQ(BinList(b3.end() - static_cast<std::ptrdiff_t>(residual.size()),
                    b3.end()),
            residual);

  // Above it the copy's stored difference reads 64 quarter samples: the
  // first bin of x takes the context of a large sum.
  CabacMbSyntax copy2 = Inter(kCabacMbP16x16);
  copy2.bBlockCopy = true;
  copy2.sPiece[0].iMvd[0] = 4;
  EXPECT_EQ(head(bins_of(4, copy2), 9), (BinList{{-2, 0},
                                                 {13, 0},
                                                 {14, 0},
                                                 {15, 0},
                                                 {16, 0},
                                                 {42, 1},
                                                 {43, 0},
                                                 {-1, 0},
                                                 {47, 0}}));
  rig.ExpectDecodesBack();
}

// In P slices the current picture is one more reference: with one active
// reference every part names its reference, and parts naming index 1 code
// whole samples.
TEST(CabacMbWriterTest, BlockCopyInPredictedSlices) {
  MbRig rig(2, 1, true);
  rig.writer.BeginSlice(&rig.engine, true, 1, false, /*block_copy=*/true);
  CabacMbSyntax first = Inter(kCabacMbP16x16);  // the slice's first: no copy
  first.sPiece[0].iMvd[0] = 3;
  ASSERT_EQ(rig.Write(0, first), ENC_RESULT_OK);
  const BinList b0 = Flat(rig.trace);
  ASSERT_GE(b0.size(), 11u);
  EXPECT_EQ(BinList(b0.begin(), b0.begin() + 11),
            (BinList{{11, 0},
                     {14, 0},
                     {15, 0},
                     {16, 0},
                     {54, 0},  // ref_idx_l0 0
                     {40, 1},
                     {43, 1},
                     {44, 1},
                     {45, 0},
                     {-1, 0},
                     {47, 0}}));

  CabacMbSyntax mixed = Inter(kCabacMbP16x8);
  mixed.bBlockCopy = true;
  mixed.iRef[0] = mixed.iRef[1] = 1;  // top: the current picture
  mixed.sPiece[0].iMvd[0] = 8;
  mixed.sPiece[0].iMvd[1] = -4;
  mixed.sPiece[1].iMvd[0] = 3;  // bottom: the reference, quarter samples
  const size_t from = rig.trace.size();
  ASSERT_EQ(rig.Write(1, mixed), ENC_RESULT_OK);
  const BinList b = Flat(rig.Since(from));
  const BinList want = {
      {-2, 0},
      {12, 0},
      {14, 0},
      {15, 1},
      {17, 1},  // 16x8
      {54, 1},
      {58, 0},
      {56, 0},  // refs 1, 0
      {41, 1},
      {43, 1},
      {44, 0},
      {-1, 0},  // x: 2 samples
      {47, 1},
      {50, 0},
      {-1, 1},  // y: -1 sample
      // Bottom: above it 8 and 4 quarter samples stored, left 3 and 0.
      {41, 1},
      {43, 1},
      {44, 1},
      {45, 0},
      {-1, 0},  // x: 3 quarters
      {48, 0}};
  ASSERT_GE(b.size(), want.size());
  EXPECT_EQ(
      BinList(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(want.size())),
      want);
  rig.ExpectDecodesBack();
}

TEST(CabacMbWriterTest, RandomBlockCopyMacroblocksDecodeBinForBin) {
  test::Rng rng(73);
  for (int pic = 0; pic < 8; ++pic) {
    const bool p = pic % 2 != 0;
    MbRig rig(4, 3, p, 1 + pic % 2, false, rng.Int(0, 51));
    rig.writer.BeginSlice(&rig.engine, p, 1 + pic % 2, false, true);
    for (int mb = 0; mb < 12; ++mb) {
      CabacMbSyntax s;
      s.bBlockCopy = mb > 0;
      s.eType = static_cast<CabacMbType>(rng.Int(0, s.bBlockCopy ? 6 : 1));
      s.iQp = rng.Int(0, 51);
      s.iCbp = rng.Int(0, 15) | (rng.Int(0, 2) << 4);
      s.iChromaMode = rng.Int(0, 3);
      s.iI16Mode = rng.Int(0, 3);
      for (int k = 0; k < 16; ++k) {
        s.uiPrevModeFlag[k] = static_cast<uint8_t>(rng.Int(0, 1));
        s.uiRemMode[k] = static_cast<uint8_t>(rng.Int(0, 7));
        s.uiTransformSkip[k] = static_cast<uint8_t>(rng.Int(0, 1));
      }
      if (s.eType >= kCabacMbP16x16 && s.eType <= kCabacMbP8x8) {
        const CabacMbSyntax shape = Inter(s.eType);
        s.iPieces = shape.iPieces;
        std::copy(shape.sPiece, shape.sPiece + 16, s.sPiece);
        for (int q = 0; q < 4; ++q)
          s.iRef[q] = rng.Int(0, p ? 1 + pic % 2 : 0);
        for (int i = 0; i < s.iPieces; ++i)
          for (int c = 0; c < 2; ++c)
            s.sPiece[i].iMvd[c] = rng.Edgy(-300, 300) * 4;
      }
      const int density = rng.Int(0, 3);
      for (auto& blk : s.iLuma)
        for (int& v : blk)
          v = rng.Int(0, 3) < density ? rng.Edgy(-2000, 2000) : 0;
      for (auto& dc : s.iChromaDc)
        for (int& v : dc)
          v = rng.Int(0, 3) < density ? rng.Edgy(-50, 50) : 0;
      ASSERT_EQ(rig.Write(mb, s), ENC_RESULT_OK);
    }
    rig.ExpectDecodesBack();
  }
}

// The vector mask of non-zero levels against the plain loop, at every
// block length the writer codes; a level at each end and the most negative
// one included.
TEST(CabacMbWriterTest, NonZeroMaskEqualsThePlainLoop) {
  test::Rng rng(74);
  for (int n : {4, 15, 16, 64}) {
    for (int round = 0; round < 200; ++round) {
      int32_t coef[64] = {};
      const int density = round % 5;
      for (int i = 0; i < n; ++i)
        coef[i] = rng.Int(0, 4) < density ? rng.Edgy(-3, 3) : 0;
      if (round == 1)
        coef[0] = INT32_MIN;
      if (round == 2)
        coef[n - 1] = 1;
      // Past n: never read.
      for (int i = n; i < 64; ++i)
        coef[i] = 7;
      SCOPED_TRACE(testing::Message() << "n " << n << " round " << round);
      ASSERT_EQ(nonzero_mask_internal::NonZeroMask(coef, n),
                nonzero_mask_internal::NonZeroMaskPortable(coef, n));
    }
  }
}

}  // namespace tavo::codec::test_cabac_mb
