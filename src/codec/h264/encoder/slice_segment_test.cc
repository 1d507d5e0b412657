/*
 * Checks the slice arithmetic on bare arguments first, then the map's life in a layer: setup,
 * lookup, walking, reassignment, refusal and release. The second test shares one allocator between
 * blocks that each use a fresh zeroed layer and release it at the end. The final memory check
 * therefore covers all the blocks together.
 */
#include "codec/h264/encoder/slice_segment.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace WelsEnc;

// Counts not given stay zero, which for a raster slice selects the one-slice-per-row fill. The
// nonzero size constraint lets size-limited requests pass setup until a test clears it.
SSliceArgument SliceArg(uint32_t mode,
                        uint32_t num,
                        std::vector<uint32_t> counts = {}) {
  SSliceArgument a = {};
  a.uiSliceMode = mode;
  a.uiSliceNum = num;
  for (size_t i = 0; i < counts.size(); ++i)
    a.uiSliceMbNum[i] = counts[i];
  a.uiSliceSizeConstraint = 1500;
  return a;
}

std::vector<uint32_t> Counts(const SSliceArgument& a) {
  // Builds the vector from a pointer range as long as the current uiSliceNum, so a slice number
  // changed by the function under test shows up in the comparison.
  return {a.uiSliceMbNum, a.uiSliceMbNum + a.uiSliceNum};
}

TEST(SliceArgumentTest, CountsPerSlice) {
  SSliceArgument even = SliceArg(SM_FIXEDSLCNUM_SLICE, 4);
  EXPECT_TRUE(SplitSlicesEvenly(99, &even));
  EXPECT_EQ(Counts(even), (std::vector<uint32_t>{24, 24, 24, 27}));
  // 7 / 8 is 0, so the first seven slices would be empty.
  SSliceArgument too_many = SliceArg(SM_FIXEDSLCNUM_SLICE, 8);
  EXPECT_FALSE(SplitSlicesEvenly(7, &too_many));

  // 20x15 macroblocks, row group 40: 8 x 40 > 300, 6 x 40 fits.
  uint32_t n = 8;
  EXPECT_FALSE(LimitSliceNumByRows(20, 15, &n));
  EXPECT_EQ(n, 6u);
  EXPECT_TRUE(LimitSliceNumByRows(20, 15, &n));
  n = 3;
  // 3 steps to 2 and then to 0, because odd values are skipped, and 0 is raised to 1.
  EXPECT_FALSE(LimitSliceNumByRows(4, 2, &n));  // not even one group: 1
  EXPECT_EQ(n, 1u);
  SSliceArgument groups = SliceArg(SM_FIXEDSLCNUM_SLICE, 6);
  EXPECT_TRUE(SplitSlicesByRowGroups(20, 15, &groups));
  uint32_t sum = 0;
  for (int i = 0; i < 6; ++i) {
    // The last slice is exempt: 300 is not a multiple of 40, so it takes the 100 left after five
    // slices of 40.
    if (i < 5)
      EXPECT_EQ(groups.uiSliceMbNum[i] % 40, 0u) << i;  // whole row groups
    sum += groups.uiSliceMbNum[i];
  }
  EXPECT_EQ(sum, 300u);

  SSliceArgument raster = SliceArg(SM_RASTER_SLICE, 3, {50, 50, 50});
  EXPECT_TRUE(FitRasterSliceCounts(120, &raster));
  EXPECT_EQ(Counts(raster), (std::vector<uint32_t>{50, 50, 20}));
  SSliceArgument short_list = SliceArg(SM_RASTER_SLICE, 3, {40, 30, 30});
  EXPECT_TRUE(FitRasterSliceCounts(120, &short_list));
  EXPECT_EQ(Counts(short_list), (std::vector<uint32_t>{40, 30, 30, 20}));
  // All 35 entries are in use but add up to only 35 of 120, and no entry is free for the
  // remainder.
  SSliceArgument full =
      SliceArg(SM_RASTER_SLICE, 35, std::vector<uint32_t>(35, 1));
  EXPECT_FALSE(FitRasterSliceCounts(120, &full));

  SSliceArgument sized = SliceArg(SM_SIZELIMITED_SLICE, 3);
  EXPECT_EQ(GetInitialSliceNum(&sized), 35);
  EXPECT_EQ(GetInitialSliceNum(&even), 4);
  EXPECT_EQ(GetInitialSliceNum(nullptr), -1);
  SSliceArgument unknown = SliceArg(7, 1);
  EXPECT_EQ(GetInitialSliceNum(&unknown), -1);
}

TEST(SliceSegmentTest, MapsWalksAndRebuilds) {
  WelsCommon::CMemoryAlign ma(16);
  {
    DqLayer layer = {};
    SSliceArgument single = SliceArg(SM_SINGLE_SLICE, 1);
    ASSERT_EQ(InitSlicePEncCtx(&layer, &ma, 11, 9, &single), 0);
    EXPECT_EQ(GetCurrentSliceNum(&layer), 1);
    int walked = 0;
    // The walk must visit all 11 x 9 macroblocks before -1 ends it.
    for (int mb = 0; mb != -1; mb = NextMbInSlice(&layer, mb))
      ++walked;
    EXPECT_EQ(walked, 99);
    EXPECT_EQ(GetMbSliceIdc(&layer, 98), 0);
    EXPECT_EQ(GetMbSliceIdc(&layer, -1), 0xffff);
    EXPECT_EQ(GetMbSliceIdc(&layer, 99), 0xffff);
    EXPECT_EQ(GetMbSliceIdc(nullptr, 0), 0xffff);
    EXPECT_EQ(NextMbInSlice(&layer, -1), -1);
    // Same sizes and mode: the map stays.
    const int16_t* map = layer.sSliceSeg.pOverallMbMap;
    ASSERT_EQ(InitSlicePEncCtx(&layer, &ma, 11, 9, &single), 0);
    EXPECT_EQ(layer.sSliceSeg.pOverallMbMap, map);
    ReleaseSliceSegment(&layer, &ma);
  }
  {
    DqLayer layer = {};
    // No counts are given, so each row of 5 becomes its own slice.
    SSliceArgument rows = SliceArg(SM_RASTER_SLICE, 4);
    ASSERT_EQ(InitSlicePEncCtx(&layer, &ma, 5, 4, &rows), 0);
    for (int mb = 0; mb < 20; ++mb)
      EXPECT_EQ(GetMbSliceIdc(&layer, mb), mb / 5) << mb;
    // Macroblock 4 ends the first row, and its neighbour belongs to the next slice.
    EXPECT_EQ(NextMbInSlice(&layer, 4), -1);
    EXPECT_EQ(NextMbInSlice(&layer, 5), 6);
    ReleaseSliceSegment(&layer, &ma);
  }
  {
    DqLayer layer = {};
    // The slices start at 0, 24, 48 and 72, so 23 and 24 lie on either side of the first boundary.
    SSliceArgument fixed = SliceArg(SM_FIXEDSLCNUM_SLICE, 4, {24, 24, 24, 27});
    ASSERT_EQ(InitSlicePEncCtx(&layer, &ma, 11, 9, &fixed), 0);
    EXPECT_EQ(GetMbSliceIdc(&layer, 23), 0);
    EXPECT_EQ(GetMbSliceIdc(&layer, 24), 1);
    EXPECT_EQ(GetMbSliceIdc(&layer, 98), 3);
    // New counts rebuild the map and the per-slice ranges.
    int32_t first[4] = {}, count[4] = {24, 24, 24, 27};
    layer.iLayerSliceCapacity = 4;
    layer.pFirstMbIdxOfSlice = first;
    layer.pCountMbNumInSlice = count;
    const int32_t same[4] = {24, 24, 24, 27};
    EXPECT_EQ(ReassignSliceMbMap(&layer, same), 1);
    // Still 99 macroblocks in total, but the starts become 0, 30, 50 and 70.
    const int32_t moved[4] = {30, 20, 20, 29};
    EXPECT_EQ(ReassignSliceMbMap(&layer, moved), 0);
    EXPECT_EQ(first[1], 30);
    EXPECT_EQ(first[3], 70);
    EXPECT_EQ(GetMbSliceIdc(&layer, 29), 0);
    EXPECT_EQ(GetMbSliceIdc(&layer, 70), 3);
    // The arrays are locals that go away before the layer does, and ReleaseSliceSegment does not
    // touch these pointers, so they are detached here.
    layer.pFirstMbIdxOfSlice = layer.pCountMbNumInSlice = nullptr;
    ReleaseSliceSegment(&layer, &ma);
  }
  {
    DqLayer layer = {};
    SSliceArgument sized = SliceArg(SM_SIZELIMITED_SLICE, 0);
    ASSERT_EQ(InitSlicePEncCtx(&layer, &ma, 8, 8, &sized), 0);
    EXPECT_EQ(GetCurrentSliceNum(&layer), 35);
    // Size-limited setup leaves the map unfilled, so even the last macroblock reads slice 0.
    EXPECT_EQ(GetMbSliceIdc(&layer, 63), 0);
    // The release has to come before the next setup: with a map of the same size and mode still
    // present, setup would return 0 without looking at the cleared constraint.
    ReleaseSliceSegment(&layer, &ma);
    sized.uiSliceSizeConstraint = 0;
    EXPECT_EQ(InitSlicePEncCtx(&layer, &ma, 8, 8, &sized), 1);
    SSliceArgument bad = SliceArg(SM_FIXEDSLCNUM_SLICE, 0xffffffffu);
    EXPECT_EQ(InitSlicePEncCtx(&layer, &ma, 8, 8, &bad), 1);
    // 4 lies above the last mode that setup accepts.
    SSliceArgument reserved = SliceArg(4, 1);
    EXPECT_EQ(InitSlicePEncCtx(&layer, &ma, 8, 8, &reserved), 1);
    EXPECT_EQ(InitSlicePEncCtx(nullptr, &ma, 8, 8, &reserved), 1);
    SSliceArgument single = SliceArg(SM_SINGLE_SLICE, 1);
    EXPECT_EQ(InitSlicePEncCtx(&layer, &ma, 0, 8, &single), 1);
    // The requests since the release were all refused before allocating, so the layer has no map
    // to reuse and this setup must reach the allocator.
    ma.FailAllocationAt(1);
    EXPECT_EQ(InitSlicePEncCtx(&layer, &ma, 8, 8, &single), 1);
    ReleaseSliceSegment(&layer, &ma);
  }
  // Zero here shows that every map was given back, including across the refused and failed setups.
  EXPECT_EQ(ma.WelsGetMemoryUsage(), 0);
}

}  // namespace
