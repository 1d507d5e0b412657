// Screen and background decisions that skip the motion search, on small
// hand-made chroma planes and records.
#include <climits>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/screen_static.h"

namespace h264_testing::screen_static_test {

using WelsEnc::BackgroundSkipInput;
using WelsEnc::SMVUnitXY;
using WelsEnc::StaticCheck;

TEST(ScreenStaticTest, BackgroundSkipNeedsCloseQpAndQuietChroma) {
  struct Case {
    const char* name;
    void (*edit)(BackgroundSkipInput*);
    bool expected;
  };
  const Case kCases[] = {
      {"ref 30 cur 28", [](BackgroundSkipInput*) {}, true},
      {"ref 30 cur 26", [](BackgroundSkipInput* b) { b->iCurQp = 26; }, false},
      {"ref 26 is fine enough",
       [](BackgroundSkipInput* b) {
         b->iRefQp = 26;
         b->iCurQp = 10;
       },
       true},
      {"cb 641", [](BackgroundSkipInput* b) { b->iChromaSadCb = 641; }, false},
      {"cr 641", [](BackgroundSkipInput* b) { b->iChromaSadCr = 641; }, false},
      {"I picture", [](BackgroundSkipInput* b) { b->bIPicture = true; }, false},
      {"not background", [](BackgroundSkipInput* b) { b->bBackground = false; },
       false},
      {"co-located intra",
       [](BackgroundSkipInput* b) { b->bColocatedRefIntra = true; }, false},
      {"skip SAD within chroma and above noise",
       [](BackgroundSkipInput* b) { b->iPredSkipSad = 129; }, false},
      {"skip SAD at noise",
       [](BackgroundSkipInput* b) { b->iPredSkipSad = 128; }, true},
      {"co-located skip with a large stored SAD",
       [](BackgroundSkipInput* b) {
         b->bColocatedRefPSkipInP = true;
         b->iColocatedRefSkipSad = 129;
       },
       false},
      {"co-located skip with a small stored SAD",
       [](BackgroundSkipInput* b) {
         b->bColocatedRefPSkipInP = true;
         b->iColocatedRefSkipSad = 128;
       },
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BackgroundSkipInput in;
    in.bBackground = true;
    in.iRefQp = 30;
    in.iCurQp = 28;
    in.iChromaSadCb = in.iChromaSadCr = 640;
    c.edit(&in);
    EXPECT_EQ(c.expected, WelsEnc::BackgroundSkipQualifies(in));
  }
}

TEST(ScreenStaticTest, AllFourSkipFollowsTheNeighbours) {
  EXPECT_TRUE(WelsEnc::UpdateAllFourSkip(true, false, false, false));
  EXPECT_FALSE(WelsEnc::UpdateAllFourSkip(true, false, false, true));
  EXPECT_FALSE(WelsEnc::UpdateAllFourSkip(true, true, false, false));
  EXPECT_FALSE(WelsEnc::UpdateAllFourSkip(true, false, true, false));
  EXPECT_FALSE(WelsEnc::UpdateAllFourSkip(false, false, false, false));
}

TEST(ScreenStaticTest, RefQpKeepsTheReferenceOnlyWithoutResidual) {
  WelsEnc::RefQpInput in;
  in.bColocatedPred = true;
  in.iRefQp = 20;
  in.uiQpLuma = 33;
  uint32_t type = WelsEnc::kMbTypeBackgroundSkip;
  EXPECT_EQ(20, WelsEnc::MdUpdateRefQp(in, &type));
  EXPECT_EQ(WelsEnc::kMbTypePSkip, type);
  in.uiCbp = 1;
  EXPECT_EQ(33, WelsEnc::MdUpdateRefQp(in, &type));
  in.uiCbp = 0;
  in.bIPicture = true;
  EXPECT_EQ(33, WelsEnc::MdUpdateRefQp(in, nullptr));
  in.bBlockCopy = true;
  EXPECT_EQ(20, WelsEnc::MdUpdateRefQp(in, nullptr));
  type = WelsEnc::kMbTypeP16x16;
  WelsEnc::MdUpdateRefQp(in, &type);
  EXPECT_EQ(WelsEnc::kMbTypeP16x16, type);
}

TEST(ScreenStaticTest, StaticMapIsReadPerQuadrantAndBoundsChecked) {
  // 2 x 2 macroblocks: a 4 x 4 map; macroblock (1, 1) owns 10, 11, 14, 15.
  std::vector<int32_t> map(16);
  for (int i = 0; i < 16; ++i)
    map[i] = i;
  int32_t cls[4];
  ASSERT_TRUE(
      WelsEnc::ReadStaticClasses(map.data(), map.size(), 1, 1, 2, 2, cls));
  EXPECT_EQ(10, cls[0]);
  EXPECT_EQ(11, cls[1]);
  EXPECT_EQ(14, cls[2]);
  EXPECT_EQ(15, cls[3]);
  EXPECT_FALSE(
      WelsEnc::ReadStaticClasses(map.data(), map.size(), 2, 0, 2, 2, cls));
  EXPECT_FALSE(WelsEnc::ReadStaticClasses(map.data(), 15, 1, 1, 2, 2, cls));
  EXPECT_EQ(0, cls[3]);
}

// Chroma planes of a 4 x 3 macroblock picture; the reference is the source
// moved by (dx, dy) chroma samples, so a scroll of (2dx, 2dy) luma samples
// finds the source again.
struct StaticPlanes {
  static constexpr int kW = 32, kH = 24;
  std::vector<uint8_t> cb, cr, ref_cb, ref_cr;
  WelsEnc::ChromaPlanes src, ref;

  StaticPlanes(int dx, int dy)
      : cb(kW * kH), cr(kW * kH), ref_cb(kW * kH), ref_cr(kW * kH) {
    auto at = [](int x, int y, int salt) {
      return static_cast<uint8_t>((x * 7 + y * 13 + salt) * 5);
    };
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        cb[y * kW + x] = at(x, y, 1);
        cr[y * kW + x] = at(x, y, 2);
        ref_cb[y * kW + x] = at(x - dx, y - dy, 1);
        ref_cr[y * kW + x] = at(x - dx, y - dy, 2);
      }
    }
    src = {cb.data(), cr.data(), kW};
    ref = {ref_cb.data(), ref_cr.data(), kW};
  }

  StaticCheck Check(int cls, int mb_x, int mb_y) const {
    StaticCheck c;
    c.iQpLuma = 30;
    std::fill(std::begin(c.iClasses), std::end(c.iClasses), cls);
    c.iMbX = mb_x;
    c.iMbY = mb_y;
    c.iWidthMbs = 4;
    c.iHeightMbs = 3;
    c.sSrc = src;
    c.pRefSrc = &ref;
    return c;
  }
};

TEST(ScreenStaticTest, SamePlaceSkipsOnlyAboveTheLowQpGuard) {
  const StaticPlanes p(0, 0);
  StaticCheck c = p.Check(WelsEnc::kStaticSamePlace, 1, 1);
  WelsEnc::StaticDecision d = WelsEnc::DecideStatic8x8(c, {0, 0}, 30);
  EXPECT_TRUE(d.bDecided);
  EXPECT_EQ(0, d.iMode);
  EXPECT_TRUE(d.bSkip);
  // A skip vector elsewhere: coded as 16x16 at the zero vector.
  d = WelsEnc::DecideStatic8x8(c, {4, 0}, 30);
  EXPECT_TRUE(d.bDecided);
  EXPECT_FALSE(d.bSkip);
  // A coarse reference far above the current QP is not copied as a skip.
  d = WelsEnc::DecideStatic8x8(c, {0, 0}, 40);
  EXPECT_FALSE(d.bSkip);

  c.bSccOpt = true;
  for (int qp = 0; qp <= 14; ++qp) {
    c.iQpLuma = qp;
    EXPECT_FALSE(WelsEnc::DecideStatic8x8(c, {0, 0}, qp).bDecided) << qp;
  }
  c.iQpLuma = 15;
  EXPECT_TRUE(WelsEnc::DecideStatic8x8(c, {0, 0}, 15).bDecided);

  c = p.Check(WelsEnc::kStaticSamePlace, 1, 1);
  c.iClasses[3] = WelsEnc::kNotStatic;
  EXPECT_FALSE(WelsEnc::DecideStatic8x8(c, {0, 0}, 30).bDecided);
  c = p.Check(WelsEnc::kStaticSamePlace, 1, 1);
  c.bIPicture = true;
  EXPECT_FALSE(WelsEnc::DecideStatic8x8(c, {0, 0}, 30).bDecided);
  c = p.Check(WelsEnc::kStaticSamePlace, 1, 1);
  c.pRefSrc = nullptr;
  EXPECT_FALSE(WelsEnc::IsStaticAtSamePlace(c));
  // A chroma sample off by one is not static.
  StaticPlanes changed(0, 0);
  changed.ref_cr[9 * StaticPlanes::kW + 9] ^= 1;
  EXPECT_FALSE(WelsEnc::IsStaticAtSamePlace(
      changed.Check(WelsEnc::kStaticSamePlace, 1, 1)));
}

TEST(ScreenStaticTest, ScrolledPlaceMustLieInsideThePicture) {
  // Content moved down-right by (2, 1) chroma samples: the source is found
  // in the reference at scroll (4, 2) luma samples.
  const StaticPlanes p(2, 1);
  StaticCheck c = p.Check(WelsEnc::kStaticScrolledPlace, 1, 1);
  c.bScrollDetected = true;
  c.iScrollMvX = 4;
  c.iScrollMvY = 2;
  WelsEnc::StaticDecision d = WelsEnc::DecideStatic8x8(c, {16, 8}, 30);
  EXPECT_TRUE(d.bDecided);
  EXPECT_EQ(1, d.iMode);
  EXPECT_EQ(16, d.sMv.iMvX);
  EXPECT_EQ(8, d.sMv.iMvY);
  EXPECT_TRUE(d.bSkip);

  struct Case {
    int mb_x, mb_y, sx, sy;
  };
  const Case kOutside[] = {{0, 1, -1, 0},      {1, 0, 0, -1},
                           {3, 1, 1, 0},       {1, 2, 0, 1},
                           {1, 1, INT_MAX, 0}, {1, 1, 0, INT_MIN}};
  for (const Case& o : kOutside) {
    SCOPED_TRACE(testing::Message() << o.mb_x << "," << o.mb_y << " scroll "
                                    << o.sx << "," << o.sy);
    c = p.Check(WelsEnc::kStaticScrolledPlace, o.mb_x, o.mb_y);
    c.bScrollDetected = true;
    c.iScrollMvX = o.sx;
    c.iScrollMvY = o.sy;
    EXPECT_FALSE(WelsEnc::IsStaticAtScrolledPlace(c));
  }
  c = p.Check(WelsEnc::kStaticScrolledPlace, 1, 1);
  c.iScrollMvX = 4;
  c.iScrollMvY = 2;
  EXPECT_FALSE(WelsEnc::IsStaticAtScrolledPlace(c));  // no scroll detected
}

TEST(ScreenStaticTest, PartitionMergeNeedsExactlyOnePairing) {
  const SMVUnitXY a{4, 0}, b{-8, 4};
  struct Case {
    SMVUnitXY mv[4];
    uint32_t type;
  };
  const Case kCases[] = {
      {{a, a, a, a}, WelsEnc::kMbTypeP8x8},
      {{a, a, b, b}, WelsEnc::kMbTypeP16x8},
      {{a, b, a, b}, WelsEnc::kMbTypeP8x16},
      {{a, b, b, a}, WelsEnc::kMbTypeP8x8},
      {{a, a, a, b}, WelsEnc::kMbTypeP8x8},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kCases[i].type, WelsEnc::TryPartitionMerge(kCases[i].mv));
  }
}

TEST(ScreenStaticTest, SubPartitionsAndScrollHints) {
  // 4x4 only beyond 1.1 times: 110 against 100 stays 8x8.
  EXPECT_EQ(1, WelsEnc::ChooseSubPartition(110, 100, 90, 90).uiSubType);
  WelsEnc::SubPartition s = WelsEnc::ChooseSubPartition(111, 100, 100, 101);
  EXPECT_EQ(2, s.uiSubType);
  EXPECT_EQ(100, s.iCost);
  EXPECT_EQ(4, WelsEnc::ChooseSubPartition(111, 100, 100, 100).uiSubType);
  EXPECT_EQ(8, WelsEnc::ChooseSubPartition(111, 100, 101, 101).uiSubType);

  SMVUnitXY h = WelsEnc::ScrollHint(3, -5, 64);
  EXPECT_EQ(3, h.iMvX);
  EXPECT_EQ(-5, h.iMvY);
  // A hint beyond the cost tables' range (or the 16-bit range) is clamped,
  // never wrapped.
  h = WelsEnc::ScrollHint(40000, -70000, 64);
  EXPECT_EQ(64, h.iMvX);
  EXPECT_EQ(-64, h.iMvY);
  h = WelsEnc::ScrollHint(INT_MIN, INT_MAX, INT_MAX);
  EXPECT_EQ(-32767, h.iMvX);
  EXPECT_EQ(32767, h.iMvY);
}

}  // namespace h264_testing::screen_static_test
