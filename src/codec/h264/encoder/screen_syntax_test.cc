// The screen syntax beyond H.264, checked with our own reader: transform-
// skip blocks read back bin by bin from the description of the coding
// (contexts 460 to 478), block-copy vectors rebuilt as a decoder rebuilds
// them, and the block-copy search within the picture being coded.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/block_copy.h"
#include "codec/h264/encoder/cabac_engine.h"
#include "codec/h264/encoder/cabac_mb_writer.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/intra_coder.h"
#include "codec/h264/encoder/screen_syntax.h"
#include "codec/h264/encoder/testing/cabac_bin_reader.h"
#include "codec/h264/encoder/testing/cabac_slice_reader.h"

namespace h264_testing::screen_syntax_test {

using WelsEnc::CabacBinReader;

// The reader of a transform-skip block, with the (context, bin) pairs it
// read; bypass bins are traced with context -1.
class TsReader {
 public:
  TsReader(const std::vector<uint8_t>& bytes, const uint8_t* states)
      : r_(bytes.data(), bytes.size(), states) {}
  uint32_t Bin(int ctx) {
    const uint32_t b = r_.Decision(ctx);
    trace.emplace_back(ctx, static_cast<int>(b));
    return b;
  }
  // Fills `coded`; false when the block was not coded.
  bool Block(int cbf_ctx, bool flag_coded, int32_t coded[16]) {
    for (int i = 0; i < 16; ++i)
      coded[i] = 0;
    if (!Bin(cbf_ctx))
      return false;
    if (flag_coded && !Bin(460))
      return false;  // a standard block: not read here
    bool sig[16] = {}, any = false;
    for (int p = 0; p < 16; ++p) {
      if (p == 15 && !any) {
        sig[p] = true;
        break;
      }
      int g = 1;
      if (p > 0) {
        int a, b;
        WelsEnc::TransformSkipSigPair(p, &a, &b);
        g = sig[a] + sig[b];
      }
      sig[p] = Bin(462 + g) != 0;
      any |= sig[p];
    }
    for (int p = 15; p >= 0; --p) {
      if (!sig[p])
        continue;
      int64_t a = 1;
      if (Bin(465)) {
        int k = 0;
        while (k < 13 && Bin(466 + k))
          ++k;
        a = 2 + k;
        if (k == 13) {
          const uint32_t s = r_.ExpGolomb(2);
          trace.emplace_back(-1, static_cast<int>(s));
          a = 15 + s;
        }
      }
      coded[p] = static_cast<int32_t>(Bin(461) ? -a : a);
    }
    return true;
  }
  std::vector<std::pair<int, int>> trace;

 private:
  CabacBinReader r_;
};

struct TsCoded {
  std::vector<uint8_t> bytes;
  uint8_t states[WelsEnc::kCabacContextCount];
};

// Codes `blocks` one after another in a fresh P slice at QP 28.
TsCoded CodeTsBlocks(const std::vector<std::vector<int32_t>>& blocks,
                     bool flag_coded) {
  TsCoded out;
  out.bytes.assign(4096 + 64 * blocks.size(), 0);
  WelsEnc::CabacEngine c;
  WelsEnc::InitCabacEngine(&c, out.bytes.data(),
                           out.bytes.data() + out.bytes.size());
  WelsEnc::InitSliceCabacContexts(&c, WelsEnc::SharedCabacContextTable(), false,
                                  0, 28);
  std::copy(std::begin(c.sStateCtx), std::end(c.sStateCtx), out.states);
  for (const auto& b : blocks)
    WelsEnc::WriteTransformSkipBlockCabac(&c, 85 + 8, flag_coded, b.data());
  EXPECT_EQ(WelsEnc::ENC_RESULT_OK, WelsEnc::CabacFinish(&c));
  out.bytes.resize(
      static_cast<size_t>(WelsEnc::CabacWritePointer(&c) - out.bytes.data()));
  return out;
}

TEST(ScreenSyntaxTest, TransformSkipContextsStartAtStateSixtyTwo) {
  WelsEnc::CabacEngine c;
  WelsEnc::InitCabacEngine(&c, nullptr, nullptr);
  for (const bool i_slice : {true, false}) {
    for (const int qp : {0, 26, 51}) {
      WelsEnc::InitSliceCabacContexts(&c, WelsEnc::SharedCabacContextTable(),
                                      i_slice, 0, qp);
      for (int ctx = 460; ctx < 481; ++ctx)
        EXPECT_EQ(62 << 1, c.sStateCtx[ctx]) << ctx << " qp " << qp;
    }
  }
}

TEST(ScreenSyntaxTest, TransformSkipBlocksReadBackAsCoded) {
  std::mt19937 rng(73);
  std::vector<std::vector<int32_t>> blocks;
  for (int n = 0; n < 300; ++n) {
    std::vector<int32_t> b(16, 0);
    const int density = static_cast<int>(rng() % 17);
    for (int i = 0; i < 16; ++i) {
      if (static_cast<int>(rng() % 16) >= density)
        continue;
      const int kind = static_cast<int>(rng() % 10);
      int32_t a = kind < 6   ? 1 + static_cast<int32_t>(rng() % 3)
                  : kind < 9 ? 1 + static_cast<int32_t>(rng() % 20)
                             : 1 + static_cast<int32_t>(rng() % 3000);
      b[static_cast<size_t>(i)] = rng() & 1 ? -a : a;
    }
    blocks.push_back(b);
  }
  // The edges: nothing, only the last position, every position, the
  // largest level.
  blocks.push_back(std::vector<int32_t>(16, 0));
  std::vector<int32_t> last(16, 0);
  last[15] = -4;
  blocks.push_back(last);
  blocks.push_back(std::vector<int32_t>(16, 1));
  std::vector<int32_t> big(16, 0);
  big[3] = 32767;
  big[4] = -32768;
  blocks.push_back(big);
  for (const bool flag_coded : {true, false}) {
    SCOPED_TRACE(flag_coded ? "with the flag" : "without the flag");
    const TsCoded coded = CodeTsBlocks(blocks, flag_coded);
    TsReader r(coded.bytes, coded.states);
    for (size_t n = 0; n < blocks.size(); ++n) {
      int32_t got[16];
      const bool any = r.Block(85 + 8, flag_coded, got);
      EXPECT_EQ(any, blocks[n] != std::vector<int32_t>(16, 0)) << n;
      EXPECT_EQ(blocks[n], std::vector<int32_t>(got, got + 16)) << n;
    }
  }
}

// The transform-skip choice weighs blocks by a trial count on the
// slice's context states: for a block in the transform-skip coding it is
// exactly what the engine's own writer of that coding spends on it from
// those states.
TEST(ScreenSyntaxTest, TrialCountIsTheWrittenSize) {
  const std::vector<std::vector<int32_t>> blocks = {
      {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -3},
      {5, -1, 2, 0, 7, 0, 0, 1, 0, 0, -20, 0, 3, 0, 0, 1},
      {40, -40, 40, -40, 40, -40, 40, -40, 40, -40, 40, -40, 40, -40, 40, -40}};
  for (const int qp : {12, 36}) {
    std::vector<uint8_t> buf(4096);
    WelsEnc::CabacEngine from;
    WelsEnc::InitCabacEngine(&from, buf.data(), buf.data() + buf.size());
    WelsEnc::InitSliceCabacContexts(&from, WelsEnc::SharedCabacContextTable(),
                                    false, 0, qp);
    for (const auto& b : blocks) {
      SCOPED_TRACE(::testing::Message() << "qp " << qp << " first " << b[0]);
      WelsEnc::CabacEngine e = from;
      const int32_t before = WelsEnc::CabacBitCount(&e);
      WelsEnc::WriteTransformSkipBlockCabac(&e, 85 + 8, true, b.data());
      const int32_t trial =
          WelsEnc::CabacMbWriter::TrialLumaBlockBits(from, b.data(), true);
      EXPECT_EQ(WelsEnc::CabacBitCount(&e) - before, trial);
      EXPECT_GT(trial, 0);
    }
  }
}

// The bit counting of the transform-skip decision runs on the slice's
// live context states between macroblocks. It must leave the flags the
// decision set, the states and the output alone: a block-copy macroblock
// written after a count of every block, each in its chosen coding, gives
// the bytes it gives without the counts, with one flag bin per coded
// block equal to its flag.
TEST(ScreenSyntaxTest, BitCountingKeepsTransformSkipFlags) {
  WelsEnc::CabacMbSyntax s;
  s.eType = WelsEnc::kCabacMbP16x16;
  s.bBlockCopy = true;
  s.iRef[0] = s.iRef[1] = s.iRef[2] = s.iRef[3] = 1;
  s.iCbp = 0x0B;  // quadrants 0, 1 and 3
  s.iQp = 30;
  s.iPieces = 1;
  s.sPiece[0].iMvd[0] = -32;
  for (int k = 0; k < 16; ++k) {
    if (!((s.iCbp >> (k >> 2)) & 1))
      continue;
    s.uiTransformSkip[k] = static_cast<uint8_t>(k % 3 == 0);
    s.iLuma[k][k % 16] = (k & 1) ? -2 : 1;
    s.iLuma[k][15 - k % 7] = 3;
  }
  const WelsEnc::CabacMbSyntax before = s;
  const auto code = [&](bool count_first,
                        std::vector<WelsEnc::CabacTracedBin>* trace) {
    std::vector<uint8_t> buf(4096);
    WelsEnc::CabacEngine e;
    WelsEnc::InitCabacEngine(&e, buf.data(), buf.data() + buf.size());
    WelsEnc::InitSliceCabacContexts(&e, WelsEnc::SharedCabacContextTable(),
                                    false, 0, 30);
    WelsEnc::CabacMbWriter w;
    w.BeginPicture(2, 2);
    w.BeginSlice(&e, true, 1, false, true);
    int32_t qp = 30;
    WelsEnc::CabacMbSyntax first;
    first.eType = WelsEnc::kCabacMbPSkip;
    EXPECT_EQ(0, w.WelsSpatialWriteMbSynCabac(0, false, false, first, &qp));
    if (count_first) {
      for (int k = 0; k < 16; ++k)
        if ((s.iCbp >> (k >> 2)) & 1)
          EXPECT_GT(WelsEnc::CabacMbWriter::TrialLumaBlockBits(
                        e, s.iLuma[k], s.uiTransformSkip[k] != 0),
                    0);
    }
    w.SetTrace(trace);
    EXPECT_EQ(0, w.WelsSpatialWriteMbSynCabac(1, true, false, s, &qp));
    EXPECT_EQ(0, WelsEnc::CabacFinish(&e));
    return std::vector<uint8_t>(buf.data(), WelsEnc::CabacWritePointer(&e));
  };
  std::vector<WelsEnc::CabacTracedBin> plain_trace, counted_trace;
  const std::vector<uint8_t> plain = code(false, &plain_trace);
  const std::vector<uint8_t> counted = code(true, &counted_trace);
  EXPECT_EQ(plain, counted);
  std::vector<int> flags;
  for (const auto& b : counted_trace)
    if (b.iCtx == WelsEnc::kCtxTransformSkipFlag)
      flags.push_back(b.uiBin);
  std::vector<int> want;
  for (int k = 0; k < 16; ++k)
    if ((s.iCbp >> (k >> 2)) & 1)
      want.push_back(s.uiTransformSkip[k]);
  EXPECT_EQ(flags, want);
  for (int k = 0; k < 16; ++k)
    EXPECT_EQ(before.uiTransformSkip[k], s.uiTransformSkip[k]) << k;
}

TEST(ScreenSyntaxTest, TransformSkipLevelBins) {
  using Trace = std::vector<std::pair<int, int>>;
  struct Case {
    int32_t level;
    Trace bins;  // after the significance bins
  };
  Trace fourteen = {{465, 1}};
  for (int k = 0; k < 12; ++k)
    fourteen.emplace_back(466 + k, 1);
  fourteen.emplace_back(478, 0);
  fourteen.emplace_back(461, 0);
  Trace fifteen = {{465, 1}};
  for (int k = 0; k < 13; ++k)
    fifteen.emplace_back(466 + k, 1);
  fifteen.emplace_back(-1, 0);  // the second-order Exp-Golomb suffix of 0
  fifteen.emplace_back(461, 1);
  const Case kCases[] = {
      {1, {{465, 0}, {461, 0}}},
      {2, {{465, 1}, {466, 0}, {461, 0}}},
      {14, fourteen},
      {-15, fifteen},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.level);
    std::vector<int32_t> b(16, 0);
    b[0] = c.level;
    const TsCoded coded = CodeTsBlocks({b}, true);
    TsReader r(coded.bytes, coded.states);
    int32_t got[16];
    ASSERT_TRUE(r.Block(93, true, got));
    EXPECT_EQ(c.level, got[0]);
    // cbf, flag, sixteen significance bins, then the level.
    ASSERT_GE(r.trace.size(), 18u);
    EXPECT_EQ((std::pair<int, int>(93, 1)), r.trace[0]);
    EXPECT_EQ((std::pair<int, int>(460, 1)), r.trace[1]);
    EXPECT_EQ((std::pair<int, int>(463, 1)), r.trace[2]);  // position 0
    EXPECT_EQ(c.bins, Trace(r.trace.begin() + 18, r.trace.end()));
  }
  // Only the last position: fifteen zero bins and none for position 15.
  std::vector<int32_t> b(16, 0);
  b[15] = 1;
  const TsCoded coded = CodeTsBlocks({b}, true);
  TsReader r(coded.bytes, coded.states);
  int32_t got[16];
  ASSERT_TRUE(r.Block(93, true, got));
  EXPECT_EQ(1, got[15]);
  ASSERT_EQ(2u + 15u + 2u, r.trace.size());
  for (size_t i = 2; i < 17; ++i)
    EXPECT_EQ(0, r.trace[i].second) << i;
}

TEST(ScreenSyntaxTest, TransformSkipOrderRotatesAndScans) {
  int32_t raster[16], coded[16], back[16];
  for (int i = 0; i < 16; ++i)
    raster[i] = 100 + i;
  WelsEnc::TransformSkipOrder(raster, coded);
  // The bottom-right sample comes first; the rotated array's entries 1
  // and 4 (raster 14 and 11) follow.
  EXPECT_EQ(115, coded[0]);
  EXPECT_EQ(114, coded[1]);
  EXPECT_EQ(111, coded[2]);
  EXPECT_EQ(100, coded[15]);
  WelsEnc::TransformSkipRaster(coded, back);
  EXPECT_EQ(std::vector<int32_t>(raster, raster + 16),
            std::vector<int32_t>(back, back + 16));
}

// A decoder rebuilds pred + 4 x coded; the vector the encoder keeps must be
// that one, or the pictures part.
TEST(ScreenSyntaxTest, BlockCopyVectorsAreRebuiltAsTheDecoderDoes) {
  struct Case {
    int32_t mv, pred;
    int32_t coded, rebuilt;
    bool exact;
  };
  const Case kCases[] = {
      {16, 0, 4, 16, true},
      {-32, 0, -8, -32, true},
      {8, 1, 1, 5, false},      // the remainder 3 is lost
      {-8, 1, -3, -11, false},  // arithmetic shift: toward minus infinity
      {9, 1, 2, 9, true},       // a whole-sample step from a quarter predictor
      {-32768, 32767, -16384, -32769, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mv);
    const WelsEnc::BlockCopyMvd m =
        WelsEnc::BlockCopyVector(c.mv, -c.mv, c.pred, -c.pred);
    EXPECT_EQ(c.coded, m.iCodedX);
    EXPECT_EQ(c.rebuilt, m.iMvX);
    // What a decoder rebuilds from the coded difference.
    EXPECT_EQ(c.pred + 4 * m.iCodedX, m.iMvX);
    EXPECT_EQ(-c.pred + 4 * m.iCodedY, m.iMvY);
    EXPECT_EQ(c.exact,
              WelsEnc::BlockCopyVectorExact(c.mv, c.mv, c.pred, c.pred));
    EXPECT_TRUE(WelsEnc::BlockCopyVectorExact(m.iMvX, m.iMvY, c.pred, -c.pred));
  }
}

// Block copy finds a repeated glyph earlier in the picture, reads only
// final macroblocks of the same slice, and keeps whole-sample differences.
TEST(BlockCopyTest, FindsARepeatedBlockInTheCodedArea) {
  const int mb_w = 4, mb_h = 3, stride = mb_w * 16;
  std::vector<uint8_t> rec(static_cast<size_t>(stride) * mb_h * 16);
  for (size_t i = 0; i < rec.size(); ++i)
    rec[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
  // The block of macroblock 6 (x 32, y 16) repeats the 16x16 at (5, 3).
  std::vector<uint8_t> src(256);
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i)
      src[static_cast<size_t>(j) * 16 + i] =
          rec[static_cast<size_t>(3 + j) * stride + 5 + i];
  WelsEnc::BlockCopyArea area{rec.data(), stride, mb_w, mb_h, nullptr, 6};
  WelsEnc::BlockCopyBlock b;
  b.pSrc = src.data();
  b.iSrcStride = 16;
  b.iX = 32;
  b.iY = 16;
  const WelsEnc::MvdCostTable costs(26, 4 * 64);
  WelsEnc::BlockCopyResult r = WelsEnc::SearchBlockCopy(area, b, costs);
  ASSERT_TRUE(r.bFound);
  EXPECT_EQ(4 * (5 - 32), r.iMvX);
  EXPECT_EQ(4 * (3 - 16), r.iMvY);
  // A predictor off the whole-sample grid: no vector survives its coding.
  b.iPredX = 2;
  EXPECT_FALSE(WelsEnc::SearchBlockCopy(area, b, costs).bFound);
  // The source block must lie in final macroblocks of the same slice.
  struct Case {
    int x, y, size, cur;
    bool ready;
  };
  const Case kCases[] = {
      {5, 3, 16, 6, true},   {0, 0, 16, 1, true},   {0, 0, 16, 0, false},
      {40, 0, 16, 3, false},  // reaches macroblock 3, the current one
      {8, 8, 16, 6, true},   {8, 8, 16, 5, false},  // needs macroblock 5
      {-1, 0, 8, 6, false},  {56, 40, 8, 12, true}, {57, 40, 8, 12, false},
  };
  for (const Case& c : kCases) {
    area.iCurMb = c.cur;
    EXPECT_EQ(c.ready, WelsEnc::BlockCopySourceReady(area, c.x, c.y, c.size))
        << c.x << "," << c.y << " at " << c.cur;
  }
  // Another slice's macroblocks are not read.
  const std::vector<int16_t> slices = {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
  area.pSliceOfMb = &slices;
  area.iCurMb = 6;
  EXPECT_FALSE(WelsEnc::BlockCopySourceReady(area, 5, 3, 16));
  EXPECT_TRUE(WelsEnc::BlockCopySourceReady(area, 0, 16, 16));
  b.iPredX = 0;
  r = WelsEnc::SearchBlockCopy(area, b, costs);
  ASSERT_TRUE(r.bFound);
  EXPECT_GE(b.iY + r.iMvY / 4, 16);
}

// Whole I slices read back by our own slice reader, which rebuilds the
// picture from the syntax alone: with block copy on (a stream no other
// decoder reads) and off (a standard slice, which ffmpeg decodes to the
// encoder's reconstruction in CabacStreamTest), the reader's picture is the
// encoder's reconstruction sample for sample. The picture repeats a tile,
// so macroblocks copy (exact copies at the predicted vector as skips), and
// repaints single samples, so blocks go without transform.
TEST(ScreenSyntaxTest, SliceReaderRebuildsTheReconstruction) {
  const int mb_w = 8, mb_h = 4, w = mb_w * 16, h = mb_h * 16;
  WelsEnc::IntraPlanes src, rec;
  src.Resize(mb_w, mb_h);
  rec.Resize(mb_w, mb_h);
  std::mt19937 rng(73);
  uint8_t tile[32][32];
  for (auto& row : tile)
    for (uint8_t& v : row)
      v = (rng() % 3) == 0 ? 20 : 235;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i)
      src.y[static_cast<size_t>(j) * w + i] = tile[j % 32][i % 32];
  for (int j = 0; j < h; j += 32)
    for (int i = 32; i < w; i += 32)
      src.y[static_cast<size_t>(j + 7) * w + i + 3] = 128;
  for (size_t i = 0; i < src.u.size(); ++i) {
    src.u[i] = static_cast<uint8_t>(128 + (i / (w / 2)) % 16);
    src.v[i] = static_cast<uint8_t>(100 + (i % (w / 2)) / 4);
  }
  // The same picture with noise on top: fewer copies, and levels of every
  // size in every kind of block.
  WelsEnc::IntraPlanes noisy = src;
  for (auto* plane : {&noisy.y, &noisy.u, &noisy.v})
    for (uint8_t& v : *plane)
      v = static_cast<uint8_t>(
          std::clamp(v + static_cast<int>(rng() % 41) - 20, 0, 255));
  struct Case {
    bool block_copy;
    int qp;
    int chroma_offset;
    bool noise;
  };
  const Case kCases[] = {{true, 26, 0, false},  {true, 8, 0, false},
                         {true, 40, 3, false},  {false, 26, 0, false},
                         {false, 8, -2, false}, {true, 0, 0, true},
                         {true, 20, -4, true},  {false, 12, 0, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "block copy " << c.block_copy << " qp "
                                      << c.qp << " noise " << c.noise);
    std::vector<int16_t> map(static_cast<size_t>(mb_w) * mb_h, 0);
    WelsEnc::IntraPictureCoder coder;
    coder.Begin(c.noise ? &noisy : &src, &rec, &map, c.chroma_offset);
    coder.SetCabac(true);
    coder.SetBlockCopy(c.block_copy);
    std::vector<uint8_t> buf(1 << 17);
    WelsEnc::BitStreamWriter bs;
    WelsEnc::InitBits(&bs, buf.data(), static_cast<int32_t>(buf.size()));
    ASSERT_EQ(0,
              coder.WelsCodeOneSlice(WelsEnc::IntraSliceHeader{}, c.qp, &bs));
    const size_t start =
        static_cast<size_t>(coder.HeaderEndBitPosition() + 7) / 8;
    const size_t end = static_cast<size_t>(bs.pCurBuf - buf.data());
    ASSERT_LT(start, end);
    std::vector<uint8_t> engine_buf(16);
    WelsEnc::CabacEngine engine;
    WelsEnc::InitCabacEngine(&engine, engine_buf.data(),
                             engine_buf.data() + engine_buf.size());
    WelsEnc::InitSliceCabacContexts(&engine, WelsEnc::SharedCabacContextTable(),
                                    true, 0, c.qp);
    CabacSliceReader reader(mb_w, mb_h, c.block_copy, c.chroma_offset);
    ASSERT_EQ("", reader.ReadSlice(buf.data() + start, end - start,
                                   engine.sStateCtx, c.qp));
    EXPECT_EQ(reader.BlockCopyCount(), coder.CountBlockCopy());
    EXPECT_EQ(reader.SkipCount(), coder.CountBlockCopySkips());
    if (c.block_copy && !c.noise) {
      EXPECT_GE(reader.BlockCopyCount(), 16);
      EXPECT_GT(reader.TransformSkipCount(), 0);
      // Repeats of a repeat copy at the predicted vector with nothing to
      // add once the copied reconstruction's error quantises away, which
      // the coarse QP makes sure of.
      if (c.qp >= 40)
        EXPECT_GT(reader.SkipCount(), 0);
    }
    for (size_t i = 0; i < rec.y.size(); ++i)
      ASSERT_EQ(rec.y[i], reader.y[i]) << "luma " << i % w << ", " << i / w;
    for (size_t i = 0; i < rec.u.size(); ++i) {
      ASSERT_EQ(rec.u[i], reader.u[i]) << "cb " << i;
      ASSERT_EQ(rec.v[i], reader.v[i]) << "cr " << i;
    }
  }
}

}  // namespace h264_testing::screen_syntax_test
