// Block features of screen content: kernels, storage sizes and failures,
// thresholds, and the feature search against an exhaustive search.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/block_features.h"

namespace h264_testing::block_features_test {

using WelsEnc::CMemoryAlign;
using WelsEnc::SScreenBlockFeatureStorage;

// A 64 x 48 reference built from few distinct 8x8 tiles, so that many
// positions share a feature; the source block is a copy of one tile.
class BlockFeaturesTest : public testing::Test {
 protected:
  // Both sides are multiples of 8, so the tiles fill the picture exactly. An 8x8 block has 56 x 40
  // listed positions in it.
  static constexpr int kW = 64, kH = 48;

  // Builds the picture and then runs the calls in the order they depend on each other: the
  // preparation supplies the feature buffer, the storage supplies the lists, and the preprocessing
  // fills both. Each test thus starts with 8x8 lists for ref_ and thresholds for QP 26.
  void SetUp() override {
    // A fixed seed gives the same picture on every run, so a failure can be reproduced.
    std::mt19937 rng(73);
    std::vector<uint8_t> tiles[3];
    for (auto& t : tiles) {
      t.resize(64);
      for (auto& v : t)
        v = static_cast<uint8_t>(rng() % 256);
    }
    ref_.resize(kW * kH);
    // The tile index grows by 1 per tile to the right and by 2 per tile down, modulo 3. A step of
    // one tile right and one down adds 3 and lands on the same tile, so equal sums also exist off
    // a block's own row and column, where the feature search looks.
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        ref_[y * kW + x] =
            tiles[(x / 8 + 2 * (y / 8)) % 3][(y % 8) * 8 + x % 8];
    // Some noise so that equal features do not all mean equal blocks.
    for (int i = 0; i < 40; ++i)
      ref_[rng() % ref_.size()] ^= 1;
    ASSERT_EQ(0, WelsEnc::RequestFeatureSearchPreparation(&mem_, kW, kH, 0x307,
                                                          &prep_));
    ASSERT_EQ(0, WelsEnc::RequestScreenBlockFeatureStorage(&mem_, kW, kH, 0x307,
                                                           &st_));
    WelsEnc::FmePicture pic{ref_.data(), kW, kW, kH, 26};
    WelsEnc::PerformFMEPreprocess(pic, prep_.pFeatureOfBlock,
                                  prep_.uiFeatureOfBlockEntries, &st_);
    // The preprocessing reports a refusal through this flag alone. Without the check, the tests
    // would go on with lists that were not filled.
    ASSERT_TRUE(st_.bRefBlockFeatureCalculated);
  }

  // The usage must be back at zero, which makes every test of the fixture a leak check on both
  // request and release pairs.
  void TearDown() override {
    WelsEnc::ReleaseScreenBlockFeatureStorage(&mem_, &st_);
    WelsEnc::ReleaseFeatureSearchPreparation(&mem_, prep_.pFeatureOfBlock);
    EXPECT_EQ(0, mem_.WelsGetMemoryUsage());
  }

  CMemoryAlign mem_{16};
  WelsEnc::SFeatureSearchPreparation prep_;
  // The struct has no default member values, so the braces are needed to start its pointers at
  // null and its flag at false.
  SScreenBlockFeatureStorage st_{};
  std::vector<uint8_t> ref_;
};

TEST_F(BlockFeaturesTest, WhiteBlocksHaveTheLargestFeatures) {
  // White gives the largest sums: 64 x 255 = 16320 and 256 x 255 = 65280. Both still fit the
  // 16-bit features, and each list size is one more so that the largest sum is a valid index.
  std::vector<uint8_t> white(40 * 40, 255);
  EXPECT_EQ(16320, WelsEnc::SumOf8x8SingleBlock(white.data(), 40));
  EXPECT_EQ(65280, WelsEnc::SumOf16x16SingleBlock(white.data(), 40));
  EXPECT_LT(16320, WelsEnc::kFeatureListSize8x8);
  EXPECT_LT(65280, WelsEnc::kFeatureListSize16x16);

  // Frame sums over 24 x 24 positions of a 40 x 40 picture (16x16 blocks).
  std::vector<uint16_t> feature(24 * 24);
  // The kernel adds to the histogram and does not set it, so the entries have to start at zero, as
  // the vector makes them.
  std::vector<uint32_t> times(WelsEnc::kFeatureListSize16x16);
  // 24 is 40 - 16, so the starts run from 0 to 23. The last start that would still fit, 24, is
  // left out by the picture size less block size rule.
  WelsEnc::SumOf16x16BlockOfFrame(white.data(), 24, 24, 40, feature.data(),
                                  times.data());
  EXPECT_EQ(24u * 24u, times[65280]);
  EXPECT_TRUE(std::all_of(feature.begin(), feature.end(),
                          [](uint16_t f) { return f == 65280; }));

  // The frame kernels agree with the single-block sums everywhere.
  std::mt19937 rng(5);
  // Width and height differ so that a kernel mixing them up would not pass unnoticed.
  std::vector<uint8_t> pic(40 * 36);
  for (auto& v : pic)
    v = static_cast<uint8_t>(rng());
  for (int n : {8, 16}) {
    SCOPED_TRACE(n);
    const int w = 40 - n, h = 36 - n;
    std::vector<uint16_t> f(w * h);
    // The larger histogram serves both sizes; 8x8 sums reach no further than entry 16320 of it.
    std::vector<uint32_t> t(WelsEnc::kFeatureListSize16x16);
    (n == 8 ? WelsEnc::SumOf8x8BlockOfFrame : WelsEnc::SumOf16x16BlockOfFrame)(
        pic.data(), w, h, 40, f.data(), t.data());
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const uint8_t* p = &pic[y * 40 + x];
        ASSERT_EQ(n == 8 ? WelsEnc::SumOf8x8SingleBlock(p, 40)
                         : WelsEnc::SumOf16x16SingleBlock(p, 40),
                  f[y * w + x])
            << x << "," << y;
      }
    }
    // Each position must be counted exactly once: 32 x 28 = 896 for 8x8 blocks and 24 x 20 = 480
    // for 16x16.
    EXPECT_EQ(uint32_t(w * h), std::accumulate(t.begin(), t.end(), 0u));
  }
}

TEST_F(BlockFeaturesTest, StorageSizesAndRefusals) {
  struct Case {
    const char* name;
    int32_t w, h, flags;
    int32_t result;
    int32_t list_size;
    int32_t margin;
  };
  // The low byte of the flags asks for 8x8 features, the next one for 16x16, each through bit 4,
  // and the strategy sits above them. So 0x307 means 8x8, as 0x07 has the bit and 0x03 lacks it,
  // while 0x10004 is 8x8 with strategy 1. The margin is the block size; for a refused request it
  // is not read.
  const Case kCases[] = {
      {"8x8", 64, 48, 0x307, 0, 16321, 8},
      {"16x16", 64, 48, 0x400, 0, 65281, 16},
      {"no feature bit: 16x16", 64, 48, 0, 0, 65281, 16},
      {"both sizes", 64, 48, 0x404, 2, 0, 0},
      {"other strategy", 64, 48, 0x10004, 2, 0, 0},
      {"widest", 16383, 24, 0x4, 0, 16321, 8},
      {"too wide", 16384, 24, 0x4, 2, 0, 0},
      {"too high", 24, 16384, 0x4, 2, 0, 0},
      {"no block fits", 8, 48, 0x4, 2, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CMemoryAlign mem(16);
    SScreenBlockFeatureStorage st{};
    EXPECT_EQ(c.result, WelsEnc::RequestScreenBlockFeatureStorage(
                            &mem, c.w, c.h, c.flags, &st));
    if (c.result != 0) {
      EXPECT_EQ(0, mem.WelsGetMemoryUsage());
      continue;
    }
    EXPECT_EQ(c.list_size, st.iActualListSize);
    EXPECT_EQ(c.margin == 16 ? 1 : 0, st.iIs16x16);
    EXPECT_FALSE(st.bRefBlockFeatureCalculated);
    // A new storage starts with its thresholds at the maximum, so later searches stay off until a
    // QP has set them.
    EXPECT_EQ(0xFFFFFFFFu, st.uiSadCostThreshold[WelsEnc::BLOCK_4x8]);
    // Each position takes two 16-bit coordinates, 4 bytes: 56 x 40 x 4 = 8960 for the 8x8 case.
    const int64_t pool = int64_t{c.w - c.margin} * (c.h - c.margin) * 4;
    // Each feature value needs a 4-byte count and a pointer to the start of its list.
    const int64_t lists = int64_t{c.list_size} * (4 + sizeof(void*));
    // 522248 is 65281 x 8, the cursor table with 8-byte pointers, which has the 16x16 size even
    // for 8x8 features. The 8x8 case comes to 195852 + 8960 + 522248 = 727060 bytes.
    EXPECT_EQ(lists + pool + 522248, mem.WelsGetMemoryUsage());
    EXPECT_EQ(0, WelsEnc::ReleaseScreenBlockFeatureStorage(&mem, &st));
    EXPECT_EQ(0, mem.WelsGetMemoryUsage());
  }
  SScreenBlockFeatureStorage st{};
  EXPECT_EQ(4, WelsEnc::ReleaseScreenBlockFeatureStorage(nullptr, &st));

  // The preparation buffer: one entry per 8x8 position, the counter at 2.
  CMemoryAlign mem(16);
  WelsEnc::SFeatureSearchPreparation prep;
  EXPECT_EQ(2, WelsEnc::RequestFeatureSearchPreparation(&mem, 16384, 64, 0x307,
                                                        &prep));
  EXPECT_EQ(0, mem.WelsGetMemoryUsage());
  ASSERT_EQ(
      0, WelsEnc::RequestFeatureSearchPreparation(&mem, 64, 48, 0x307, &prep));
  EXPECT_EQ(56u * 40u, prep.uiFeatureOfBlockEntries);
  EXPECT_EQ(2u, prep.uiFMEGoodFrameCount);
  EXPECT_TRUE(prep.bFMESwitchFlag);
  // The pointer is passed by reference and set to null by the release, which is why the second
  // release below gets 4 and does not free twice.
  EXPECT_EQ(
      0, WelsEnc::ReleaseFeatureSearchPreparation(&mem, prep.pFeatureOfBlock));
  EXPECT_EQ(nullptr, prep.pFeatureOfBlock);
  EXPECT_EQ(
      4, WelsEnc::ReleaseFeatureSearchPreparation(&mem, prep.pFeatureOfBlock));
  EXPECT_EQ(0, mem.WelsGetMemoryUsage());
}

TEST_F(BlockFeaturesTest, FailedAllocationLeavesAReleasableStorage) {
  // The storage owns four buffers: counts, list starts, location pool and cursor table. Failing
  // each one in turn covers every partly built state, and the release has to accept them all.
  for (uint32_t k = 1; k <= 4; ++k) {
    SCOPED_TRACE(k);
    CMemoryAlign mem(16);
    SScreenBlockFeatureStorage st{};
    mem.FailAllocationAt(k);
    EXPECT_EQ(1,
              WelsEnc::RequestScreenBlockFeatureStorage(&mem, 64, 48, 4, &st));
    EXPECT_EQ(0, WelsEnc::ReleaseScreenBlockFeatureStorage(&mem, &st));
    EXPECT_EQ(0, mem.WelsGetMemoryUsage());
  }
}

TEST_F(BlockFeaturesTest, ThresholdsFollowTheClampedQp) {
  struct Case {
    int32_t qp;
    uint32_t t16x16, t16x8, t8x8, t8x4, t4x4;
  };
  // At QP 0 the step is 0.625, so T = 480 x 0.625 + 4800 = 5100 and the shifts by 3 to 7 give 637,
  // 318, 159, 79 and 39, rounded down. At QP 51 the step is 224 and T = 112320. The rows for -3
  // and 60 must repeat those of the nearest limit.
  const Case kCases[] = {
      {0, 637, 318, 159, 79, 39},
      {-3, 637, 318, 159, 79, 39},
      {51, 14040, 7020, 3510, 1755, 877},
      {60, 14040, 7020, 3510, 1755, 877},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.qp);
    SScreenBlockFeatureStorage st{};
    WelsEnc::SetScreenBlockSadThresholds(c.qp, &st);
    const uint32_t* t = st.uiSadCostThreshold;
    EXPECT_EQ(c.t16x16, t[WelsEnc::BLOCK_16x16]);
    EXPECT_EQ(c.t16x8, t[WelsEnc::BLOCK_16x8]);
    EXPECT_EQ(c.t16x8, t[WelsEnc::BLOCK_8x16]);
    EXPECT_EQ(c.t8x8, t[WelsEnc::BLOCK_8x8]);
    EXPECT_EQ(c.t8x4, t[WelsEnc::BLOCK_8x4]);
    EXPECT_EQ(c.t8x4, t[WelsEnc::BLOCK_4x8]);
    EXPECT_EQ(c.t4x4, t[WelsEnc::BLOCK_4x4]);
  }
}

TEST_F(BlockFeaturesTest, MatchesAnExhaustiveSearchOverEqualFeatures) {
  const WelsEnc::MvdCostTable mvd(26, 4 * 64);
  // The window is relative to the block and may reach past the picture, for example to row -8 for
  // a block at row 8. The lists hold positions inside the picture, so no candidate comes from
  // there.
  const WelsEnc::FeatureWindow win{-24, 24, -16, 16};
  // Smaller partitions are matched by the sum of the whole 8x8 block at their corner, so all three
  // sizes use the same lists.
  const int kSizes[] = {WelsEnc::BLOCK_8x8, WelsEnc::BLOCK_8x4,
                        WelsEnc::BLOCK_4x4};
  int moved = 0;
  for (int size : kSizes) {
    for (int by = 8; by <= 32; by += 12) {
      for (int bx = 8; bx <= 48; bx += 20) {
        SCOPED_TRACE(testing::Message() << size << " at " << bx << "," << by);
        // The source: the reference 8x8 block two tiles to the right (or
        // left), so equal features exist off the block's row and column.
        const int sx = bx >= 32 ? bx - 17 : bx + 17;
        // The source lies 17 columns and 9 rows away from the block, inside the window and off its
        // row and column, so a candidate with zero SAD exists for every block.
        const int sy = by >= 24 ? by - 9 : by + 9;
        const uint8_t* src = &ref_[sy * kW + sx];
        const int32_t f = WelsEnc::SumOf8x8SingleBlock(src, kW);
        WelsEnc::FeatureSearchBlock me;
        me.iBlockSize = size;
        me.uiSadCost = 1u << 20;
        // An unsigned cost cannot fall below 0, so the search visits the whole list as the loop
        // below does.
        me.uiSadCostThreshold = 0;  // no early stop
        me.pEncMb = src;
        me.pColoRefMb = &ref_[by * kW + bx];
        me.sMvp = {-4, 8};
        me.pMvdCost = &mvd;
        me.iCurMeBlockPixX = bx;
        me.iCurMeBlockPixY = by;
        // Exhaustive: every 8x8 position with the same feature, in raster
        // order, first strictly cheapest wins.
        uint32_t best = me.uiSadCost;
        int best_x = 0, best_y = 0;
        for (int y = 0; y < kH - 8; ++y) {
          for (int x = 0; x < kW - 8; ++x) {
            if (WelsEnc::SumOf8x8SingleBlock(&ref_[y * kW + x], kW) != f ||
                x == bx || y == by || x < bx + win.iMinX ||
                x > bx + win.iMaxX || y < by + win.iMinY || y > by + win.iMaxY)
              continue;
            const uint32_t cost =
                mvd.Cost(4 * (x - bx) - me.sMvp.iMvX) +
                mvd.Cost(4 * (y - by) - me.sMvp.iMvY) +
                WelsEnc::kSadFuncs[size](src, kW, &ref_[y * kW + x], kW);
            // The strict comparison keeps the first of several equal costs. The lists are filled
            // in raster order too, so both searches settle ties alike and the vectors can be
            // compared.
            if (cost < best) {
              best = cost;
              best_x = x - bx;
              best_y = y - by;
            }
          }
        }
        WelsEnc::FeatureFullSearch(st_, win, kW, kW, &me);
        EXPECT_EQ(best, me.uiSadCost);
        if (best < (1u << 20)) {
          ++moved;
          EXPECT_EQ(best_x, me.sMv.iMvX);
          EXPECT_EQ(best_y, me.sMv.iMvY);
          EXPECT_EQ(&ref_[(by + best_y) * kW + bx + best_x], me.pRefMb);
        }
      }
    }
  }
  // Guards against a run in which hardly any of the 27 searches finds a match and the vector
  // checks are skipped.
  EXPECT_GT(moved, 10);
}

TEST_F(BlockFeaturesTest, OutOfRangeFeaturesAndPredictorsAreSafe) {
  const WelsEnc::MvdCostTable mvd(26, 4 * 64);
  // A 16x16 block against 8x8 lists: white has a sum no list holds, and a
  // dark block whose 16x16 sum equals an 8x8 feature of the reference is no
  // match for it either. Nothing changes.
  const int32_t f8 = WelsEnc::SumOf8x8SingleBlock(&ref_[30 * kW + 40], kW);
  // Spreads the 8x8 sum over 256 samples: a sum of 8000 gives 31 everywhere and one more in the
  // first 64, as 256 x 31 + 64 = 8000.
  std::vector<uint8_t> dark(16 * 16, static_cast<uint8_t>(f8 / 256));
  for (int i = 0; i < f8 % 256; ++i)
    ++dark[i];
  ASSERT_EQ(f8, WelsEnc::SumOf16x16SingleBlock(dark.data(), 16));
  // The value picks the source: 255 keeps the white block, whose sum 65280 lies beyond the 16321
  // lists, and 0 takes the dark one.
  for (uint8_t v : {uint8_t{255}, uint8_t{0}}) {
    std::vector<uint8_t> src(16 * 16, 255);
    if (v == 0)
      src = dark;
    WelsEnc::FeatureSearchBlock me;
    me.iBlockSize = WelsEnc::BLOCK_16x16;
    me.uiSadCost = 1u << 30;
    me.pEncMb = src.data();
    me.pColoRefMb = &ref_[8 * kW + 8];
    me.pMvdCost = &mvd;
    me.iCurMeBlockPixX = me.iCurMeBlockPixY = 8;
    WelsEnc::FeatureFullSearch(st_, {-24, 48, -8, 32}, 16, kW, &me);
    EXPECT_EQ(1u << 30, me.uiSadCost);
    EXPECT_EQ(nullptr, me.pRefMb);
  }
  WelsEnc::FeatureSearchBlock me;
  me.uiSadCost = 1u << 20;
  me.pColoRefMb = &ref_[8 * kW + 8];
  me.pMvdCost = &mvd;
  me.iCurMeBlockPixX = me.iCurMeBlockPixY = 8;

  // A predictor far beyond the cost table is costed at the table's edge.
  me.iBlockSize = WelsEnc::BLOCK_8x8;
  // This source is 25 columns from the block, one past the window, so the match must come from a
  // repeat of the tiling; (9, 9), three tiles to the left, is one, noise aside.
  me.pEncMb = &ref_[9 * kW + 33];
  // Even the nearest column gives a difference of 4 x 24 - 32767 = -32671 quarter samples.
  me.sMvp = {32767, -32768};
  WelsEnc::FeatureFullSearch(st_, {-24, 24, -8, 8}, kW, kW, &me);
  EXPECT_LT(me.uiSadCost, 1u << 20);

  // Preprocessing a picture of another size leaves no lists to trust.
  WelsEnc::FmePicture other{ref_.data(), kW, kW, kH - 8, 26};
  // The flag was set by SetUp, so this shows that a refused picture clears it and does not leave
  // the old lists in force.
  WelsEnc::PerformFMEPreprocess(other, prep_.pFeatureOfBlock,
                                prep_.uiFeatureOfBlockEntries, &st_);
  EXPECT_FALSE(st_.bRefBlockFeatureCalculated);
}

TEST_F(BlockFeaturesTest, LaterSearchesRunOnlyAboveTheThreshold) {
  const WelsEnc::MvdCostTable mvd(26, 4 * 64);
  // Returns a fresh block for each call, since the searches change its cost and vector. At QP 26
  // the 8x8 threshold is (480 x 13 + 4800) >> 5 = 345, so 5000, and 4900 after the cross search,
  // are both high enough to go on.
  auto block = [&] {
    WelsEnc::FeatureSearchBlock me;
    me.iBlockSize = WelsEnc::BLOCK_8x8;
    me.uiSadCost = 5000;
    me.pEncMb = &ref_[17 * kW + 25];  // a tile found again elsewhere
    me.pColoRefMb = &ref_[8 * kW + 8];
    me.pMvdCost = &mvd;
    me.iCurMeBlockPixX = me.iCurMeBlockPixY = 8;
    return me;
  };
  int cross_calls = 0;
  auto cross = [&](WelsEnc::FeatureSearchBlock* me) {
    ++cross_calls;
    me->uiSadCost -= 100;  // the cross search saves 100
  };
  WelsEnc::CompositeSearchArgs args;
  args.bFeatureVariant = true;
  args.sWindow = {-24, 24, -8, 16};
  args.iEncStride = args.iRefStride = kW;

  // Thresholds at the maximum: nothing past the first search.
  SScreenBlockFeatureStorage reset = st_;
  WelsEnc::ResetScreenBlockSadThresholds(&reset);
  WelsEnc::FeatureSliceCounters counters;
  WelsEnc::FeatureSearchBlock me = block();
  WelsEnc::SearchAfterPattern(reset, args, cross, &counters, &me);
  EXPECT_EQ(0, cross_calls);
  EXPECT_EQ(5000u, me.uiSadCost);
  EXPECT_EQ(0u, counters.uiSliceFMECostDown);

  // Without block copy the feature search runs and books its saving.
  me = block();
  WelsEnc::SearchAfterPattern(st_, args, cross, &counters, &me);
  EXPECT_EQ(1, cross_calls);
  EXPECT_LT(me.uiSadCost, 4900u);
  // The saving is counted from the cost after the cross search, 4900, so the 100 saved there is
  // not part of it.
  EXPECT_EQ(4900u - me.uiSadCost, counters.uiSliceFMECostDown);
  EXPECT_EQ(0u, counters.uiCostDownOfCross[0][WelsEnc::BLOCK_8x8]);

  // With block copy the cross gain is booked and no feature search runs.
  counters = {};
  args.bBlockCopy = true;
  // Selects the first index of the cross gains, hence the 1 in the check below. The feature
  // variant stays on, which shows that block copy overrides it.
  args.bRefIsCurrent = true;
  me = block();
  WelsEnc::SearchAfterPattern(st_, args, cross, &counters, &me);
  EXPECT_EQ(4900u, me.uiSadCost);
  EXPECT_EQ(100u, counters.uiCostDownOfCross[1][WelsEnc::BLOCK_8x8]);
  EXPECT_EQ(0u, counters.uiSliceFMECostDown);
}

TEST_F(BlockFeaturesTest, GoodFrameCountMovesWithTheMeanSaving) {
  struct Case {
    uint32_t saving;  // over 2 x 2 macroblocks, in two slices
    bool block_copy;
    uint32_t from, to;
  };
  // With four macroblocks, 12 / 4 = 3 meets the bar and counts up, while 11 falls short and counts
  // down; with block copy the same happens at 404 / 4 = 101 and 403. The rows starting from 5 and
  // 0 check that the count stays within its limits.
  const Case kCases[] = {
      {12, false, 2, 3}, {11, false, 2, 1}, {404, true, 2, 3},
      {403, true, 2, 1}, {12, false, 5, 5}, {0, false, 0, 0},
      {12, false, 4, 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.saving << " from " << c.from);
    WelsEnc::SFeatureSearchPreparation prep;
    prep.uiFMEGoodFrameCount = c.from;
    // An odd saving is split unevenly, 11 into 5 and 6, so the result depends on adding up both
    // slices.
    const uint32_t slices[2] = {c.saving / 2, c.saving - c.saving / 2};
    WelsEnc::UpdateFMESwitch(slices, 2, 2, 2, c.block_copy, &prep);
    EXPECT_EQ(c.to, prep.uiFMEGoodFrameCount);
  }
}

}  // namespace h264_testing::block_features_test
