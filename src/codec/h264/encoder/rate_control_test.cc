#include "codec/h264/encoder/rate_control.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/memory_align.h"
#include "codec/h264/encoder/testing/log_capture.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace rc_test {

using namespace WelsEnc;

// One spatial layer with its temporal structure, adaptive quantisation
// off (its delta maps are not part of these cases).
struct RcRig {
  explicit RcRig(int32_t w = 640,
                 int32_t h = 360,
                 int32_t bitrate = 500000,
                 float fps = 15.0f,
                 int32_t stages = 0)
      : mem(16) {
    FillDefaultCodingParam(&param);
    param.iRCMode = RC_BITRATE_MODE;
    param.bEnableAdaptiveQuant = false;
    param.iMinQp = 0;
    param.iMaxQp = 51;
    param.iQpFrameDiff = 3;
    SSpatialLayerConfig& l = param.sSpatialLayers[0];
    l.iVideoWidth = w;
    l.iVideoHeight = h;
    l.iSpatialBitrate = bitrate;
    l.iMaxSpatialBitrate = bitrate * 2;
    l.fFrameRate = fps;
    l.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    l.sSliceArgument.uiSliceNum = 1;
    SDependencyLayerState& d = param.sLayerStates[0];
    d.fOutputFrameRate = fps;
    d.iDecompositionStages = stages;
    d.iHighestTemporalId = static_cast<int8_t>(stages);
    ctx.pSvcParam = &param;
    ctx.pMemAlign = &mem;
    slice.iMbCount = (w >> 4) * (h >> 4);
    ctx.pSlices = &slice;
    ctx.iSliceCount = 1;
  }
  ~RcRig() { RcFreeModule(&ctx); }
  SRcLayerState& rc() { return ctx.pWelsSvcRc[0]; }
  SRcTemporalState& tl(int n) { return ctx.pWelsSvcRc[0].pTemporalOverRc[n]; }

  // Picture set-up, every macroblock at the slice QP, then the update.
  int32_t Frame(int32_t slice_type, int32_t tid, int32_t bytes) {
    ctx.iSliceType = slice_type;
    ctx.iTid = tid;
    RcPictureInitGom(&ctx, 0);
    RcInitSliceBudget(&slice, rc().iMbBitsX100);
    slice.iTotalQp = ctx.iGlobalQp * slice.iMbCount;
    slice.iQpMbCount = slice.iMbCount;
    const int32_t qp = ctx.iGlobalQp;
    RcPictureUpdateGom(&ctx, bytes);
    return qp;
  }

  WelsCommon::CMemoryAlign mem;
  SWelsSvcCodingParam param{};
  RcContext ctx{};
  SRcSliceState slice{};
};

TEST(RateControlTest, QStepTableAndItsInverse) {
  EXPECT_EQ(RcQpToQStep(0), 63);
  EXPECT_EQ(RcQpToQStep(4), 100);
  EXPECT_EQ(RcQpToQStep(51), 22807);
  for (int qp = 1; qp <= 51; ++qp)
    EXPECT_EQ(RcQStepToQp(RcQpToQStep(qp)), qp) << qp;
  EXPECT_EQ(RcQStepToQp(63), 0);
}

TEST(RateControlTest, GomRowsAndSkipQpByWidth) {
  struct Case {
    int32_t width;
    bool wide_rows;
    uint32_t slices;
    uint32_t slice_mode;
    int32_t vary;
    int32_t mbs_per_gom;  // in rows of the picture
    int32_t skip_qp;
  };
  const Case kCases[] = {
      {320, false, 1, SM_SINGLE_SLICE, 0, 1, 24},
      {320, false, 1, SM_SINGLE_SLICE, 100, 2, 24},
      {640, false, 1, SM_SINGLE_SLICE, 0, 2, 31},
      {640, false, 1, SM_SINGLE_SLICE, 100, 4, 31},
      {720, true, 1, SM_SINGLE_SLICE, 0, 4, 31},
      {720, true, 1, SM_SINGLE_SLICE, 50, 4, 31},
      {720, true, 1, SM_SINGLE_SLICE, 100, 4, 31},
      {320, true, 1, SM_SINGLE_SLICE, 0, 3, 24},
      {320, true, 1, SM_SINGLE_SLICE, 100, 2, 24},
      {1280, true, 1, SM_SINGLE_SLICE, 0, 2, 31},
      {1280, true, 1, SM_SINGLE_SLICE, 50, 3, 31},
      // The wide-rows preset applies to single-slice layers only.
      {720, true, 2, SM_FIXEDSLCNUM_SLICE, 0, 2, 31},
      // Raster and size-limited slices: one group per picture.
      {640, false, 1, SM_RASTER_SLICE, 0, 23, 31},
      {640, false, 1, SM_SIZELIMITED_SLICE, 0, 23, 31},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.width << " wide=" << c.wide_rows << " slices=" << c.slices
                 << " v=" << c.vary);
    RcRig rig(c.width, 368);
    rig.param.bWideGomRows = c.wide_rows;
    rig.param.iBitsVaryPercentage = c.vary;
    rig.param.sSpatialLayers[0].sSliceArgument.uiSliceNum = c.slices;
    rig.param.sSpatialLayers[0].sSliceArgument.uiSliceMode = c.slice_mode;
    ASSERT_EQ(RcInitLayers(&rig.ctx), 0);
    EXPECT_EQ(rig.rc().iMbsPerGom, (c.width >> 4) * c.mbs_per_gom);
    EXPECT_EQ(rig.rc().iSkipQp, c.skip_qp);
    EXPECT_EQ(rig.rc().iDeltaQpUp, 5 - c.vary / 50);
    EXPECT_EQ(rig.rc().iDeltaQpDown, 3 - c.vary / 100);
  }
}

TEST(RateControlTest, FrameRateNotAboveZeroBudgetsOneFramePerSecond) {
  // An unknown output rate never divides by zero nor overflows a cast.
  for (float fps : {0.0f, -5.0f, 1e-30f}) {
    SCOPED_TRACE(fps);
    RcRig rig(320, 240, 300000, fps);
    rig.param.sSpatialLayers[0].fFrameRate = fps;
    rig.param.fMaxFrameRate = 0.0f;
    ASSERT_EQ(RcInitLayers(&rig.ctx), 0);
    rig.Frame(kRcSliceTypeI, 0, 4000);
    if (fps <= 0.0f) {
      EXPECT_EQ(rig.rc().iFrameBits, 300000);
      EXPECT_EQ(rig.rc().iMaxFrameBits, 600000);
    }
    rig.param.iRCMode = RC_TIMESTAMP_MODE;
    rig.Frame(kRcSliceTypeP, 0, 4000);
    EXPECT_GT(rig.rc().iTargetBits, 0);
  }
}

// The weight a P frame at VGOP position `pos` takes from the units left.
int32_t WeightAt(RcRig* rig, int32_t pos) {
  SRcLayerState& rc = rig->rc();
  rc.iFrameIdxInVGop = pos;
  rc.iWeightsLeft = 4000;
  rig->ctx.iSliceType = kRcSliceTypeP;
  rig->ctx.iTid = rc.iTlOfFrame[pos];
  RcDecideFrameTargetBits(&rig->ctx);
  return 4000 - rc.iWeightsLeft;
}

TEST(RateControlTest, TemporalWeightsAndNudges) {
  RcRig rig(640, 368, 500000, 20.0f, /*stages=*/2);
  ASSERT_EQ(RcInitLayers(&rig.ctx), 0);
  rig.Frame(kRcSliceTypeI, 0, 5000);
  const int8_t kTids[8] = {0, 2, 1, 2, 0, 2, 1, 2};
  for (int k = 0; k < 8; ++k)
    EXPECT_EQ(rig.rc().iTlOfFrame[k], kTids[k]) << k;
  EXPECT_EQ(rig.rc().iGopsPerVGop, 2);
  RcRestartVGopTarget(&rig.ctx);
  EXPECT_EQ(rig.rc().iWeightsLeft + 800, 4000);  // restarted, then an I

  const int32_t kPlain[8] = {800, 300, 600, 300, 800, 300, 600, 300};
  for (int k = 0; k < 8; ++k)
    EXPECT_EQ(WeightAt(&rig, k), kPlain[k]) << k;
  rig.param.bWeightNudge1 = rig.param.bWeightNudge2 = true;
  const int32_t kNudged[8] = {900, 150, 600, 450, 700, 150, 600, 450};
  for (int k = 0; k < 8; ++k)
    EXPECT_EQ(WeightAt(&rig, k), kNudged[k]) << k;
  rig.param.iUsageType = 1;  // screen content: no nudges
  EXPECT_EQ(WeightAt(&rig, 0), 800);
}

TEST(RateControlTest, FrameTargets) {
  RcRig rig(640, 368, 500000, 20.0f, /*stages=*/2);
  ASSERT_EQ(RcInitLayers(&rig.ctx), 0);
  rig.ctx.iSliceType = kRcSliceTypeI;
  rig.ctx.iTid = 0;
  RcPictureInitGom(&rig.ctx, 0);
  SRcLayerState& rc = rig.rc();
  // I: four frames' bits, above the temporal layer's maximum, unclipped.
  EXPECT_EQ(rc.iFrameBits, 25000);
  EXPECT_EQ(rc.iTargetBits, 100000);
  EXPECT_GT(rc.iTargetBits, rig.tl(0).iMaxBits);
  EXPECT_EQ(rc.iWeightsLeft, 4000 - 800);

  // P with no more weight left than its own: the whole balance.
  rc.iFrameIdxInVGop = 1;
  rc.iWeightsLeft = 300;
  rc.iBitsLeft = rig.tl(2).iMinBits + 7;
  rig.ctx.iSliceType = kRcSliceTypeP;
  rig.ctx.iTid = 2;
  RcDecideFrameTargetBits(&rig.ctx);
  EXPECT_EQ(rc.iTargetBits, rig.tl(2).iMinBits + 7);
  // An exhausted balance in bitrate mode without skipping: the minimum,
  // and the level marked exceeded.
  rig.param.bEnableFrameSkip = false;
  rc.iWeightsLeft = 3000;
  rc.iBitsLeft = -10;
  RcDecideFrameTargetBits(&rig.ctx);
  EXPECT_EQ(rc.iTargetBits, rig.tl(2).iMinBits);
  EXPECT_EQ(rc.iBitsLevel, kRcBitsExceeded);
}

TEST(RateControlTest, BitrateChangeRescalesTheBalanceIn64Bits) {
  // 800 kbit/s at 20 fps: 40000 bits a frame, 320000 in the VGOP; the
  // rescaling product is above 2^32.
  RcRig rig(640, 368, 800000, 20.0f, /*stages=*/1);
  ASSERT_EQ(RcInitLayers(&rig.ctx), 0);
  rig.ctx.iSliceType = kRcSliceTypeI;
  RcPictureInitGom(&rig.ctx, 0);
  EXPECT_EQ(rig.rc().iBitsLeft, 320000);
  rig.param.sSpatialLayers[0].iSpatialBitrate = 1200000;
  rig.ctx.iSliceType = kRcSliceTypeP;
  rig.ctx.iTid = 1;  // no VGOP start, so the balance is only rescaled
  rig.rc().iFrameIdxInVGop = 1;
  RcPictureInitGom(&rig.ctx, 0);
  EXPECT_EQ(rig.rc().iFrameBits, 60000);
  EXPECT_EQ(rig.rc().iBitsLeft, 480000);
}

TEST(RateControlTest, FirstIdrQpFromBitsPerPixel) {
  struct Case {
    int32_t min_qp, max_qp;
    int32_t qp, lo, hi;
  };
  // 640x360, 500 kbit/s, 15 fps: 0.145 bits per pixel, area class 2,
  // level 3: QP 26 within 22..34, the frame window 23..29.
  const Case kCases[] = {
      {0, 51, 26, 23, 29},
      {28, 51, 28, 28, 31},
      {0, 24, 24, 22, 24},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.min_qp << ".." << c.max_qp);
    RcRig rig(640, 360, 500000, 15.0f);
    rig.param.iMinQp = c.min_qp;
    rig.param.iMaxQp = c.max_qp;
    ASSERT_EQ(RcInitLayers(&rig.ctx), 0);
    rig.ctx.iSliceType = kRcSliceTypeI;
    RcPictureInitGom(&rig.ctx, 0);
    EXPECT_EQ(rig.ctx.iGlobalQp, c.qp);
    EXPECT_EQ(rig.rc().iMinFrameQp, c.lo);
    EXPECT_EQ(rig.rc().iMaxFrameQp, c.hi);
    EXPECT_EQ(rig.slice.iSliceQp, c.qp);
  }
}

TEST(RateControlTest, FirstIdrQpComesDownForACheapPicture) {
  struct Case {
    int64_t deviation;
    int32_t min_qp;
    int32_t qp, lo, hi;
  };
  // 640x360, 500 kbit/s, 15 fps: the table's QP 26, an I budget of 133332
  // bits. A picture coding in half of it at QP 24 goes there with the
  // window below the table's low bound; one dearer than the table's QP, or
  // of unknown deviation, keeps the table's; the floor is the minimum QP.
  const Case kCases[] = {
      {666660, 0, 24, 21, 27},
      {6666600, 0, 26, 23, 29},
      {0, 0, 26, 23, 29},
      {100, 12, 12, 12, 15},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.deviation);
    RcRig rig(640, 360, 500000, 15.0f);
    rig.param.iMinQp = c.min_qp;
    ASSERT_EQ(RcInitLayers(&rig.ctx), 0);
    rig.ctx.iSliceType = kRcSliceTypeI;
    rig.ctx.iFrameComplexity = c.deviation;
    RcPictureInitGom(&rig.ctx, 0);
    EXPECT_EQ(rig.rc().iTargetBits, 133332);
    EXPECT_EQ(rig.ctx.iGlobalQp, c.qp);
    EXPECT_EQ(rig.rc().iMinFrameQp, c.lo);
    EXPECT_EQ(rig.rc().iMaxFrameQp, c.hi);
  }
}

TEST(RateControlTest, LaterIdrQpFollowsComplexityRatio) {
  struct Case {
    int64_t complexity;  // against a mean of 1000
    int32_t qp;          // step 10.00 times the ratio
  };
  const Case kCases[] = {{1000, 24}, {10000, 26}, {10, 22}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.complexity);
    RcRig rig(640, 360, 500000, 15.0f);
    ASSERT_EQ(RcInitLayers(&rig.ctx), 0);
    rig.ctx.iSliceType = kRcSliceTypeI;
    SRcLayerState& rc = rig.rc();
    rc.iIdrCount = 1;
    rc.iIntraMbCount = rc.iMbsPerFrame;
    rc.iTargetBits = 10000;
    rc.iIntraCmplx = 10000LL * 100 * 1000 / 100;
    rc.iIntraCmplxMean = 1000;
    rig.ctx.iFrameComplexity = c.complexity;
    RcDecideIdrQp(&rig.ctx);
    EXPECT_EQ(rig.ctx.iGlobalQp, c.qp);
  }
}

TEST(RateControlTest, PFrameWindowFollowsTemporalStep) {
  RcRig rig(640, 368, 500000, 20.0f, /*stages=*/2);
  ASSERT_EQ(RcInitLayers(&rig.ctx), 0);
  rig.Frame(kRcSliceTypeI, 0, 5000);
  SRcLayerState& rc = rig.rc();
  for (int n = 0; n < 3; ++n)
    rig.tl(n).iCmplxFrames = 1;
  struct Case {
    int32_t pos, tid, lo, hi, qp;
  };
  // From QP 30 the window is 27..35 without a temporal step; a T2 after a
  // T0 moves it up 3, a T2 after a T1 up 1, a T0 after a T2 down 3.
  const Case kCases[] = {
      {1, 2, 30, 38, 33}, {3, 2, 28, 36, 33}, {4, 0, 24, 32, 32}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pos);
    rc.iLastFrameQp = 30;
    rc.iBitsLevel = kRcBitsExceeded;  // base QP 33
    rc.iFrameIdxInVGop = c.pos;
    rig.ctx.iTid = c.tid;
    rig.ctx.iSliceType = kRcSliceTypeP;
    RcDecidePFrameQp(&rig.ctx);
    EXPECT_EQ(rc.iMinFrameQp, c.lo);
    EXPECT_EQ(rc.iMaxFrameQp, c.hi);
    EXPECT_EQ(rig.ctx.iGlobalQp, c.qp);
  }
}

// Adaptive quantisation's picture-level branches on a P frame whose QP
// would be 33 in the window 27..35 (from 30, bits exceeded): the average
// delta lowers the QP and narrows the window (the lower bound only for
// camera content); an average that would lift the QP past the layer's
// ceiling drops the deltas instead; the MB-tree average leaves QP and
// window alone, and the top layer of two clears the MB-tree map.
TEST(RateControlTest, AdaptiveQuantMovesThePFrameQp) {
  struct Case {
    const char* what;
    int32_t usage, layers, mbtree, tid;
    float aver_delta, aver_tree;
    int32_t lo, hi, qp;
    bool delta_cleared, tree_cleared;
  };
  const Case kCases[] = {
      {"camera", 0, 1, 0, 0, 1.5f, 0.0f, 28, 33, 32, false, false},
      {"screen", 1, 1, 0, 0, 1.5f, 0.0f, 27, 33, 32, false, false},
      {"past the ceiling", 0, 1, 0, 0, -30.0f, 0.0f, 27, 35, 33, true, false},
      {"MB-tree, one layer", 0, 1, 1, 0, 0.0f, -2.0f, 27, 35, 33, false, false},
      {"MB-tree, top of two", 0, 2, 1, 1, 0.0f, -2.0f, 27, 35, 33, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RcRig rig(176, 144, 100000, 15.0f, c.layers - 1);
    rig.param.bEnableAdaptiveQuant = true;
    rig.param.iUsageType = c.usage;
    rig.param.iMbTree = c.mbtree;
    rig.param.iTemporalLayerNum = c.layers;
    ASSERT_EQ(RcInitLayers(&rig.ctx), 0);
    rig.Frame(kRcSliceTypeI, 0, 3000);
    SRcLayerState& rc = rig.rc();
    for (int n = 0; n < c.layers; ++n) {
      rig.tl(n).iCmplxFrames = 1;
      rig.tl(n).iTlMinQp = 0;
      rig.tl(n).iTlMaxQp = 51;
    }
    std::vector<float> delta(99, 1.0f), tree(99, -1.0f), motion(99, 0.0f);
    SRcAqState aq{delta.data(), tree.data(),  motion.data(),
                  99,           c.aver_delta, c.aver_tree};
    rig.ctx.pAq = &aq;
    rc.iLastFrameQp = 30;
    rc.iDeltaQpDown = 3;
    rc.iDeltaQpUp = 5;
    rc.iBitsLevel = kRcBitsExceeded;  // base QP 33
    rc.iFrameIdxInVGop = 0;
    rc.iTlOfFrame[7] = static_cast<int8_t>(c.tid);
    rig.ctx.iTid = c.tid;
    rig.ctx.iSliceType = kRcSliceTypeP;
    RcDecidePFrameQp(&rig.ctx);
    EXPECT_EQ(rc.iMinFrameQp, c.lo);
    EXPECT_EQ(rc.iMaxFrameQp, c.hi);
    EXPECT_EQ(rig.ctx.iGlobalQp, c.qp);
    EXPECT_EQ(delta[0] == 0.0f, c.delta_cleared);
    EXPECT_EQ(tree[0] == 0.0f, c.tree_cleared);
    if (c.tree_cleared)
      EXPECT_EQ(aq.fAverMbtreeOffset, 0.0f);
  }
}

// A P frame whose model asks for QP 16 (bits for twice what QP 22 gave)
// from 24 with the window's floor 3 lower: on the layer's lowest QP the
// deltas, clipped from below only, would lift the average over the floor
// and the rate would go unspent, so they are dropped; asked for the floor
// itself, or held only by the frame window, they stay.
TEST(RateControlTest, AdaptiveQuantDeltasDropOnTheLayersFloor) {
  struct Case {
    const char* what;
    int32_t layer_min, target_bits, qp;
    bool cleared;
  };
  const Case kCases[] = {
      {"asks below the layer's floor", 22, 80000, 22, true},
      {"asks for the floor", 22, 40000, 22, false},
      {"held by the window only", 0, 80000, 21, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RcRig rig(176, 144);
    rig.param.bEnableAdaptiveQuant = true;
    ASSERT_EQ(RcInitLayers(&rig.ctx), 0);
    rig.Frame(kRcSliceTypeI, 0, 3000);
    rig.tl(0).iTlMinQp = c.layer_min;
    rig.tl(0).iTlMaxQp = 34;
    rig.tl(0).iCmplxFrames = 1;
    rig.tl(0).iLinearCmplx = int64_t{RcQpToQStep(22)} * 40000;
    rig.tl(0).iFrameCmplxMean = 1000;
    rig.ctx.iFrameComplexity = 1000;
    std::vector<float> delta(99), tree(99), motion(99);
    for (size_t i = 0; i < delta.size(); ++i)
      delta[i] = i % 2 ? 3.0f : -3.0f;
    SRcAqState aq{delta.data(), tree.data(), motion.data(), 99, 0.0f, 0.0f};
    rig.ctx.pAq = &aq;
    SRcLayerState& rc = rig.rc();
    rc.iLastFrameQp = 24;
    rc.iDeltaQpDown = 3;
    rc.iDeltaQpUp = 5;
    rc.iBitsLevel = 0;
    rc.iTargetBits = c.target_bits;
    rig.ctx.iTid = 0;
    rig.ctx.iSliceType = kRcSliceTypeP;
    RcDecidePFrameQp(&rig.ctx);
    EXPECT_EQ(rig.ctx.iGlobalQp, c.qp);
    EXPECT_EQ(delta[1] == 0.0f, c.cleared);
    // A macroblock the texture would raise stays on the frame's QP.
    rig.slice.iCurMb = 1;
    rig.slice.iSliceQp = rig.ctx.iGlobalQp;
    EXPECT_EQ(RcDecideMbQp(&rig.ctx, &rig.slice) == c.qp, c.cleared);
  }
}

// Macroblock QPs with adaptive quantisation (fast convergence off): the
// slice QP plus the delta within the frame window; with MB-tree offsets
// the window moves by the offset too, its floor winning over a lower sum.
TEST(RateControlTest, AdaptiveQuantMacroblockQps) {
  struct Case {
    float delta, tree;
    int32_t mbtree, qp;
  };
  // Slice QP 30 in the window 27..33.
  const Case kCases[] = {
      {2.7f, 0.0f, 0, 32},  {-5.0f, 0.0f, 0, 27},  {9.0f, 0.0f, 0, 33},
      {1.0f, -2.5f, 1, 28}, {-6.0f, -1.0f, 1, 26}, {9.0f, 1.0f, 1, 34},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.delta << " " << c.tree);
    RcRig rig(176, 144);
    rig.param.bEnableAdaptiveQuant = true;
    rig.param.iMbTree = c.mbtree;
    ASSERT_EQ(RcInitLayers(&rig.ctx), 0);
    rig.tl(0).iTlMinQp = 0;
    rig.tl(0).iTlMaxQp = 51;
    std::vector<float> delta(99, c.delta), tree(99, c.tree), motion(99);
    SRcAqState aq{delta.data(), tree.data(), motion.data(), 99, 0.0f, 0.0f};
    rig.ctx.pAq = &aq;
    rig.rc().iMinFrameQp = 27;
    rig.rc().iMaxFrameQp = 33;
    rig.ctx.iTid = 0;
    rig.slice.iCurMb = 5;
    rig.slice.iSliceQp = 30;
    EXPECT_EQ(RcDecideMbQp(&rig.ctx, &rig.slice), c.qp);
  }
}

TEST(RateControlTest, GomQpSteps) {
  struct Case {
    int32_t left;      // slice bits left
    int32_t gom_over;  // GOM bits above the GOM target
    bool fast;
    int32_t level;
    int32_t delta;
  };
  // r = left * 10000 / (left + over + 1)
  const Case kCases[] = {
      {8408, 10000 - 8408 - 1, false, 0, 2},
      {8409, 10000 - 8409 - 1, false, 0, 1},
      {9438, 10000 - 9438 - 1, false, 0, 1},
      {9439, 10000 - 9439 - 1, false, 0, 0},
      {10600, 10000 - 10600 - 1, false, 0, 0},
      {10601, 10000 - 10601 - 1, false, 0, -1},
      {10601, 10000 - 10601 - 1, true, 0, -1},
      {10601, 10000 - 10601 - 1, true, kRcBitsExceeded, 0},
      {100, -200, false, 0, -2},
      {0, 0, false, 0, 2},
      {-5, 0, true, 0, 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.left << " fast=" << c.fast);
    RcRig rig;
    ASSERT_EQ(RcInitLayers(&rig.ctx), 0);
    rig.param.bRCFastConverge = c.fast;
    rig.rc().iBitsLevel = c.level;
    rig.rc().iMinFrameQp = 0;
    rig.rc().iMaxFrameQp = 51;
    SRcSliceState& s = rig.slice;
    s.iSliceQp = 30;
    s.iSliceTargetBits = 50000;
    s.iSliceBits = 50000 - c.left;
    s.iGomTargetBits = 1000;
    s.iGomBits = 1000 + c.gom_over;
    RcAdjustGomQp(&rig.ctx, &s);
    EXPECT_EQ(s.iSliceQp, 30 + c.delta);
    EXPECT_EQ(s.iGomBits, 0);
  }
}

TEST(RateControlTest, MacroblockQpStepUnderFastConvergence) {
  RcRig rig;
  ASSERT_EQ(RcInitLayers(&rig.ctx), 0);
  SRcSliceState& s = rig.slice;
  rig.param.bRCFastConverge = true;
  s.iLastMbQp = 10;
  s.iSliceQp = 51;
  EXPECT_EQ(RcDecideMbQp(&rig.ctx, &s), 35);
  s.iLastMbQp = 51;
  s.iSliceQp = 0;
  EXPECT_EQ(RcDecideMbQp(&rig.ctx, &s), 25);
  rig.param.bRCFastConverge = false;
  EXPECT_EQ(RcDecideMbQp(&rig.ctx, &s), 0);
}

TEST(RateControlTest, MacroblockClassesAndPercentages) {
  struct Case {
    bool inter, whole;
    int32_t x, y;
    char cls;  // z zero, l large, t two axes, o other, - none
  };
  const Case kCases[] = {
      {true, true, 0, 0, 'z'},    {true, true, 201, 0, 'l'},
      {true, true, 0, -201, 'l'}, {true, true, 200, 0, '-'},
      {true, false, 0, 0, '-'},   {true, false, 3, 4, 't'},
      {true, true, -1, 1, 't'},   {false, true, 0, 0, 'o'},
  };
  RcRig rig;
  ASSERT_EQ(RcInitLayers(&rig.ctx), 0);
  rig.Frame(kRcSliceTypeI, 0, 4000);
  rig.slice = SRcSliceState{};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    SRcSliceState s{};
    RcCountMbClass(&s, c.inter, c.whole, c.x, c.y);
    RcCountMbClass(&rig.slice, c.inter, c.whole, c.x, c.y);
    EXPECT_EQ(s.iZeroMvMbs, c.cls == 'z');
    EXPECT_EQ(s.iLargeMvMbs, c.cls == 'l');
    EXPECT_EQ(s.iTwoAxisMvMbs, c.cls == 't');
    EXPECT_EQ(s.iOtherMbs, c.cls == 'o');
  }
  // Eight macroblocks: 1/8, 2/8, 2/8 and 1/8, rounded.
  rig.slice.iMbCount = 8;
  rig.ctx.iSliceType = kRcSliceTypeP;
  RcCollectPictureStats(&rig.ctx, 1000);
  EXPECT_EQ(rig.rc().iZeroMvPct, 13);
  EXPECT_EQ(rig.rc().iLargeMvPct, 25);
  EXPECT_EQ(rig.rc().iTwoAxisMvPct, 25);
  EXPECT_EQ(rig.rc().iOtherMbPct, 13);
  // The smoothed frame bits the window check predicts with.
  RcTraceLayerFrame(&rig.ctx, 0, 125);
  EXPECT_EQ(rig.rc().iPredFrameBits, 1000);
  rig.rc().iFrameDqBits = 3001;
  RcTraceLayerFrame(&rig.ctx, 0, 0);
  EXPECT_EQ(rig.rc().iPredFrameBits, 2000);
}

TEST(RateControlTest, BufferAndFixedQpModes) {
  RcRig rig;
  ASSERT_EQ(RcInitLayers(&rig.ctx), 0);
  rig.param.iMinQp = 20;
  rig.ctx.iGlobalQp = 30;
  rig.ctx.bDeliveryFlag = false;
  RcPictureInitBufferQp(&rig.ctx);
  EXPECT_EQ(rig.ctx.iGlobalQp, 32);
  rig.ctx.bDeliveryFlag = true;
  RcPictureInitBufferQp(&rig.ctx);
  EXPECT_EQ(rig.ctx.iGlobalQp, 31);
  rig.ctx.iGlobalQp = 21;
  rig.ctx.eSceneChangeIdc = 2;  // a large change keeps 2 above the floor
  RcPictureInitBufferQp(&rig.ctx);
  EXPECT_EQ(rig.ctx.iGlobalQp, 22);

  struct Case {
    int32_t layer_qp;
    int8_t stages;
    int32_t tid;
    int32_t qp;
  };
  const Case kCases[] = {
      {26, 1, 0, 23}, {26, 1, 1, 26}, {2, 1, 0, 1},
      {26, 0, 0, 26}, {51, 1, 1, 51}, {51, -1, 1, 51},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.layer_qp << "/" << int(c.stages) << "/" << c.tid);
    rig.param.sSpatialLayers[0].iDLayerQp = c.layer_qp;
    rig.param.uiGopStages = c.stages;
    rig.ctx.iTid = c.tid;
    RcPictureInitFixedQp(&rig.ctx);
    EXPECT_EQ(rig.ctx.iGlobalQp, c.qp);
  }
}

TEST(RateControlTest, SkipFlagRules) {
  struct Case {
    int32_t bits_left;
    int64_t fullness;
    int32_t avg_qp;
    bool skip;
  };
  // Eight frames of 1000 bits, 700 still needed: more than 5 % short
  // skips; so does an overfull buffer, but only above the skip QP.
  const Case kCases[] = {
      {300, 0, 40, false},
      {299, 0, 40, true},
      {1000, 300000, 24, false},
      {1000, 300000, 25, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.bits_left << "/" << c.avg_qp);
    RcRig rig(320, 240, 20000, 20.0f);
    rig.param.iBitsVaryPercentage = 0;
    ASSERT_EQ(RcInitLayers(&rig.ctx), 0);
    rig.ctx.iSliceType = kRcSliceTypeI;
    RcPictureInitGom(&rig.ctx, 0);
    SRcLayerState& rc = rig.rc();
    ASSERT_EQ(rc.iFrameBits, 1000);
    ASSERT_EQ(rc.iSkipQp, 24);
    rig.tl(0).iMinBits = 100;
    rc.iFrameIdxInVGop = 0;
    rc.iBitsLeft = c.bits_left;
    rc.iBufferFullnessSkip = c.fullness;
    rc.iFrameDqBits = rc.iFrameBits;
    rc.iAvgFrameQp = c.avg_qp;
    RcUpdateSkipBuffer(&rig.ctx);
    EXPECT_EQ(rc.bSkipFlag, c.skip);
  }
}

TEST(RateControlTest, SkippedFramesWarnEveryThird) {
  RcRig rig;
  h264_testing::LogCapture log;
  rig.ctx.pLog = log.log();
  ASSERT_EQ(RcInitLayers(&rig.ctx), 0);
  rig.Frame(kRcSliceTypeI, 0, 4000);
  const int32_t left = rig.rc().iBitsLeft;
  int warnings = 0;
  for (int i = 1; i <= 7; ++i) {
    rig.rc().iContinualSkipFrames = i;
    log.Clear();
    RcAccountSkippedFrame(&rig.ctx, 0);
    const bool warned = log.Has("Warning:[Rc] iDid = 0,iContinualSkipFrames(" +
                                std::to_string(i) + ") is large");
    EXPECT_EQ(warned, i % 3 == 0) << i;
    warnings += warned;
  }
  EXPECT_EQ(warnings, 2);
  EXPECT_EQ(rig.rc().iSkipFrameNum, 7);
  EXPECT_EQ(rig.rc().iBitsLeft, left + 7 * rig.rc().iFrameBits);
  EXPECT_EQ(rig.rc().iBufferFullnessSkip, 0);
}

TEST(RateControlTest, TimestampDelayJudgement) {
  struct Case {
    float fps;
    int64_t last, now;
    int64_t fullness;
    int64_t fullness_after;
    int64_t last_after;
    bool skip;
  };
  // 100 kbit/s: 100 bits a millisecond, a 50000-bit skip buffer and a
  // floor of -25000.
  const Case kCases[] = {
      {10, 0, 1000, 0, 0, 0, false},             // no last stamp yet
      {10, 1000, 1100, 0, -10000, 1000, false},  // 100 ms
      {10, 1000, 5000, 0, -10000, 4900, false},  // a gap is one period
      {10, 5000, 4000, 0, -10000, 3900, false},  // so is a stamp going back
      {10, 1000, 2000, 0, -25000, 1000, false},  // never below the floor
      {10, 1000, 1100, 70000, 60000, 1100, true},
      {0, 1000, 9000, 0, -25000, 8000, false},  // no rate known: 1 fps
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.last << "->" << c.now);
    RcRig rig(176, 144, 100000, c.fps);
    rig.param.iRCMode = RC_TIMESTAMP_MODE;
    rig.param.fMaxFrameRate = 0.0f;
    rig.param.sSpatialLayers[0].fFrameRate = c.fps;
    ASSERT_EQ(RcInitLayers(&rig.ctx), 0);
    rig.rc().iLastTimestamp = c.last;
    rig.rc().iBufferFullnessSkip = c.fullness;
    RcFrameDelayJudgeTimeStamp(&rig.ctx, c.now, 0);
    EXPECT_EQ(rig.rc().iBufferSizeSkip, 50000);
    EXPECT_EQ(rig.rc().iBufferFullnessSkip, c.fullness_after);
    EXPECT_EQ(rig.rc().iLastTimestamp, c.last_after);
    EXPECT_EQ(rig.rc().bSkipFlag, c.skip);
    EXPECT_EQ(rig.rc().iSkipFrameNum, c.skip ? 1 : 0);
  }

  // An overfull buffer: the temporal layer's minimum, level exceeded.
  RcRig rig(176, 144, 100000, 10.0f);
  rig.param.iRCMode = RC_TIMESTAMP_MODE;
  ASSERT_EQ(RcInitLayers(&rig.ctx), 0);
  rig.Frame(kRcSliceTypeI, 0, 2000);
  rig.rc().iBufferFullnessSkip = 50000;
  rig.ctx.iSliceType = kRcSliceTypeP;
  RcPictureInitGom(&rig.ctx, 1100);
  EXPECT_EQ(rig.rc().iTargetBits, rig.tl(0).iMinBits);
  EXPECT_EQ(rig.rc().iBitsLevel, kRcBitsExceeded);
  EXPECT_EQ(rig.rc().iLastTimestamp, 1100);
  RcPictureUpdateTimestamp(&rig.ctx, 1000);
  EXPECT_EQ(rig.rc().iBufferFullnessSkip, 58000);
}

TEST(RateControlTest, RepeatedStampsLeaveOneFramePeriod) {
  EXPECT_EQ(RcRegulateTimestamp(100, -1, 15.0f), 100);
  EXPECT_EQ(RcRegulateTimestamp(100, 100, 15.0f), 166);
  EXPECT_EQ(RcRegulateTimestamp(100, 166, 15.0f), 232);
  EXPECT_EQ(RcRegulateTimestamp(300, 232, 15.0f), 300);
  EXPECT_EQ(RcRegulateTimestamp(0, -1, 15.0f), 0);
  EXPECT_EQ(RcRegulateTimestamp(0, 0, 15.0f), 66);
  EXPECT_EQ(RcRegulateTimestamp(50, 50, 0.0f), 1050);
}

TEST(RateControlTest, PaddingAsksForTheShortfall) {
  // 5 Mbit/s at 30 fps on QCIF: 166667 bits a frame; padding starts below
  // -124999 bits.
  RcRig rig(176, 144, 5000000, 30.0f);
  rig.param.iPaddingFlag = 1;
  rig.param.bEnableFrameSkip = false;
  ASSERT_EQ(RcInitLayers(&rig.ctx), 0);
  rig.Frame(kRcSliceTypeI, 0, 1);
  EXPECT_EQ(rig.rc().iPaddingSize, (166667 - 8) >> 3);
  EXPECT_EQ(rig.rc().iPaddingFullness, 0);
  rig.Frame(kRcSliceTypeP, 0, 50000 / 8);
  EXPECT_EQ(rig.rc().iPaddingSize, 0);
  EXPECT_EQ(rig.rc().iPaddingFullness, 50000 - 166667);
  rig.Frame(kRcSliceTypeP, 0, 50000 / 8);
  EXPECT_EQ(rig.rc().iPaddingSize, (2 * 116667) >> 3);
  EXPECT_EQ(rig.rc().iPaddingFullness, 0);
}

TEST(RateControlTest, ModeFunctions) {
  struct Case {
    int32_t mode;
    bool delay, update, max_check, skipped, windows, post, gom;
  };
  const Case kCases[] = {
      {RC_QUALITY_MODE, false, true, true, true, true, false, true},
      {RC_BITRATE_MODE, false, true, true, true, true, true, true},
      {4, false, true, true, true, true, true, true},
      {9, false, true, true, true, true, false, true},
      {RC_BUFFERBASED_MODE, false, false, false, false, false, false, false},
      {RC_TIMESTAMP_MODE, true, true, false, false, false, false, true},
      {RC_OFF_MODE, false, false, false, false, false, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    RcContext ctx{};
    RcInstallModeFunctions(&ctx, c.mode);
    const SRcFunctions& f = ctx.sFuncs;
    EXPECT_NE(f.pfRcPictureInit, nullptr);
    EXPECT_EQ(f.pfRcFrameDelayJudge != nullptr, c.delay);
    EXPECT_EQ(f.pfRcPictureUpdate != nullptr, c.update);
    EXPECT_EQ(f.pfRcCheckSkipMaxBitrate != nullptr, c.max_check);
    EXPECT_EQ(f.pfRcSkippedFrameUpdate != nullptr, c.skipped);
    EXPECT_EQ(f.pfRcMaxBitrateWindowUpdate != nullptr, c.windows);
    EXPECT_EQ(f.pfRcPostEncodeSkip != nullptr, c.post);
    EXPECT_EQ(f.bGomMacroblocks, c.gom);
    if (f.pfRcPostEncodeSkip)
      EXPECT_FALSE(f.pfRcPostEncodeSkip(&ctx, 0, 0));
  }
}

TEST(RateControlTest, SkipJudgementCoversTheFrameOrOneLayer) {
  for (bool simulcast : {false, true}) {
    SCOPED_TRACE(simulcast);
    RcRig rig;
    rig.param.iSpatialLayerNum = 2;
    rig.param.sSpatialLayers[1] = rig.param.sSpatialLayers[0];
    rig.param.sLayerStates[1] = rig.param.sLayerStates[0];
    ASSERT_EQ(RcInitModule(&rig.ctx, RC_BITRATE_MODE), 0);
    rig.ctx.bSimulcastAVC = simulcast;
    rig.ctx.iFrameLayers[0] = 0;
    rig.ctx.iFrameLayers[1] = 1;
    EXPECT_FALSE(RcJudgeFrameSkip(&rig.ctx, 500, 2, 0));
    rig.ctx.pWelsSvcRc[1].bSkipFlag = true;
    EXPECT_EQ(RcJudgeFrameSkip(&rig.ctx, 600, 2, 0), !simulcast);
    EXPECT_TRUE(RcJudgeFrameSkip(&rig.ctx, 600, 2, 1) || !simulcast);
    for (int l = 0; l < 2; ++l) {
      const SRcLayerState& rc = rig.ctx.pWelsSvcRc[l];
      const bool hit = !simulcast || l == 1;
      EXPECT_FALSE(rc.bSkipFlag) << l;
      EXPECT_EQ(rc.iContinualSkipFrames, hit ? 1 : 0) << l;
      EXPECT_EQ(rc.iLastTimestamp, hit ? 600 : 0) << l;
    }
  }
}

TEST(RateControlTest, MaxBitrateWindows) {
  RcRig rig;
  rig.param.sSpatialLayers[0].iMaxSpatialBitrate = 1000000;
  ASSERT_EQ(RcInitModule(&rig.ctx, RC_BITRATE_MODE), 0);
  rig.Frame(kRcSliceTypeI, 0, 4000);
  RcContext& ctx = rig.ctx;
  SRcLayerState& rc = rig.rc();
  struct Step {
    int64_t ts;
    int64_t add;  // bits over the maximum in both windows before the step
    int32_t interval0, interval1;
    bool overrun0, overrun1;
    int64_t window0, window1;
  };
  const Step kSteps[] = {
      {1000, 0, 0, 2500, false, false, 0, 0},  // anchored
      {2000, 700, 1000, 3500, false, false, 700, 700},
      {3600, 300, 2600, 100, false, false, 1000, 0},  // window 1 restarts
      {5000, 200, 4000, 1500, false, false, 1200, 200},
      {6100, 0, 0, 2600, false, true, 0, 200},  // window 0 ends over
      {8700, 0, 2600, 100, true, true, 0, 0},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.ts);
    rc.iMaxBrWindow[0] += s.add;
    rc.iMaxBrWindow[1] += s.add;
    RcUpdateMaxBitrateWindows(&ctx, 1, s.ts);
    EXPECT_EQ(ctx.iMaxBrInterval0, s.interval0);
    EXPECT_EQ(ctx.iMaxBrInterval1, s.interval1);
    EXPECT_EQ(rc.bWindowOverrun[0], s.overrun0);
    EXPECT_EQ(rc.bWindowOverrun[1], s.overrun1);
    EXPECT_EQ(rc.iMaxBrWindow[0], s.window0);
    EXPECT_EQ(rc.iMaxBrWindow[1], s.window1);
  }
  // Past half a window with a full one and an overrun behind it: skip.
  rc.iMaxBrWindow[0] = rc.iMaxBrWindow[1] = 0;
  rc.iBufferFullnessSkip = 0;
  rc.iPredFrameBits = 0;
  RcCheckSkipByMaxBitrate(&ctx, 8700, 0);
  EXPECT_FALSE(rc.bSkipFlag);
  rc.iMaxBrWindow[0] = 2400000 - rc.iMaxFrameBits + 1;  // 2.4 s left
  RcCheckSkipByMaxBitrate(&ctx, 8700, 0);
  EXPECT_TRUE(rc.bSkipFlag);
  rig.param.bEnableFrameSkip = false;
  rc.bSkipFlag = false;
  RcCheckSkipByMaxBitrate(&ctx, 8700, 0);
  EXPECT_FALSE(rc.bSkipFlag);
}

TEST(RateControlTest, TemporalBlockZeroedAndItsFailureFailsInit) {
  {
    RcRig rig(640, 368, 500000, 20.0f, /*stages=*/2);
    ASSERT_EQ(RcInitLayers(&rig.ctx), 0);
    for (int n = 0; n < 3; ++n) {
      EXPECT_EQ(rig.tl(n).iCmplxFrames, 0);
      EXPECT_EQ(rig.tl(n).iLinearCmplx, 0);
      EXPECT_EQ(rig.tl(n).iFrameCmplxMean, 0);
    }
  }
  for (uint32_t k = 1; k <= 2; ++k) {
    SCOPED_TRACE(k);
    RcRig rig;
    rig.param.iSpatialLayerNum = 2;
    rig.param.sSpatialLayers[1] = rig.param.sSpatialLayers[0];
    rig.param.sLayerStates[1] = rig.param.sLayerStates[0];
    rig.mem.FailAllocationAt(k);
    EXPECT_EQ(RcInitLayers(&rig.ctx), 1);
    EXPECT_EQ(rig.ctx.pWelsSvcRc[0].pTemporalOverRc, nullptr);
    EXPECT_EQ(rig.ctx.pWelsSvcRc[1].pTemporalOverRc, nullptr);
    EXPECT_EQ(rig.mem.WelsGetMemoryUsage(), 0);
  }
}

TEST(RateControlTest, QpFollowsScriptedFrameSizes) {
  // Frames twice the budget push the QP up, half the budget pull it down;
  // at 50 Mbit/s every product stays in range.
  for (int32_t bitrate : {300000, 50000000}) {
    SCOPED_TRACE(bitrate);
    RcRig rig(320, 240, bitrate, 20.0f);
    rig.param.bEnableFrameSkip = false;
    ASSERT_EQ(RcInitLayers(&rig.ctx), 0);
    const int32_t bytes = bitrate / 20 / 8;
    rig.ctx.iFrameComplexity = 5000;
    rig.Frame(kRcSliceTypeI, 0, bytes * 4);
    int32_t qp = 0;
    for (int i = 0; i < 12; ++i)
      qp = rig.Frame(kRcSliceTypeP, 0, bytes * 2);
    const int32_t high = qp;
    EXPECT_GT(high, rig.rc().iIdrQp);
    for (int i = 0; i < 24; ++i)
      qp = rig.Frame(kRcSliceTypeP, 0, bytes / 2);
    EXPECT_LT(qp, high);
  }
}

}  // namespace rc_test

namespace rc_test {

// A small deterministic generator for the scripted runs.
struct Lcg {
  uint32_t s;
  uint32_t Next(uint32_t n) {
    s = s * 1664525u + 1013904223u;
    return (s >> 8) % n;
  }
};

struct ModelScenario {
  int32_t w, h, bitrate;
  float fps;
  int32_t stages, mode, vary, tlw;
  bool fast, skip, nudges, second, wide, padding;
  int32_t min_qp, max_qp;
  int32_t max_pct;  // maximum bitrate in percent of the bitrate, 0: twice
};

void WriteRcState(std::ostream& out, const RcContext& ctx) {
  const SRcLayerState& r = ctx.pWelsSvcRc[0];
  out << "R " << r.iBitsLeft << ' ' << r.iFrameBits << ' ' << r.iMaxFrameBits
      << ' ' << r.iTargetBits << ' ' << r.iBitsLevel << ' ' << r.iIdrCount
      << ' ' << r.iIntraCmplx << ' ' << r.iIntraCmplxMean << ' '
      << r.iWeightsLeft << ' ' << r.iFrameDqBits << ' ' << r.iAvgFrameQp << ' '
      << r.iMinFrameQp << ' ' << r.iMaxFrameQp << ' ' << r.iFrameIdxInVGop
      << ' ' << r.iGopIdxInVGop << ' ' << r.iQStep << ' ' << r.iLastFrameQp
      << ' ' << r.iIdrQp << ' ' << r.iBufferFullnessSkip << ' '
      << r.iMaxBrWindow[0] << ' ' << r.iPaddingFullness << ' ' << r.iPaddingSize
      << ' ' << r.iSkipFrameNum << ' ' << int{r.bSkipFlag} << ' '
      << ctx.iGlobalQp << ' ' << r.iMbBitsX100 << ' ' << r.iMaxBrWindow[1]
      << ' ' << int{r.bWindowOverrun[0]} << ' ' << int{r.bWindowOverrun[1]}
      << ' ' << r.iPredFrameBits << ' ' << ctx.iMaxBrInterval0 << ' '
      << ctx.iMaxBrInterval1 << ' ' << r.iContinualSkipFrames;
  for (int n = 0; n <= ctx.pSvcParam->sLayerStates[0].iHighestTemporalId; ++n) {
    const SRcTemporalState& t = r.pTemporalOverRc[n];
    out << ' ' << t.iMinBits << ' ' << t.iMaxBits << ' ' << t.iLinearCmplx
        << ' ' << t.iFrameCmplxMean << ' ' << t.iCmplxFrames;
  }
  out << '\n';
}

void WriteState(std::ostream& out, RcRig& rig) {
  WriteRcState(out, rig.ctx);
}

// Runs a scripted stream through the state and writes what went in and
// the state after every frame, for the model to redo.
void RunScenario(std::ostream& out, const ModelScenario& sc, uint32_t seed) {
  RcRig rig(sc.w, sc.h, sc.bitrate, sc.fps, sc.stages);
  SWelsSvcCodingParam& p = rig.param;
  p.iRCMode = sc.mode;
  p.iBitsVaryPercentage = sc.vary;
  p.iTLWIdx = sc.tlw;
  p.bRCFastConverge = sc.fast;
  p.bEnableFrameSkip = sc.skip;
  p.bWeightNudge1 = p.bWeightNudge2 = sc.nudges;
  p.bSecondWeightTable = sc.second;
  p.bWideGomRows = sc.wide;
  p.iPaddingFlag = sc.padding;
  p.iMinQp = sc.min_qp;
  p.iMaxQp = sc.max_qp;
  if (sc.max_pct != 0)
    p.sSpatialLayers[0].iMaxSpatialBitrate = sc.bitrate / 100 * sc.max_pct;
  ASSERT_EQ(RcInitModule(&rig.ctx, sc.mode), 0);
  out << "S " << sc.w << ' ' << sc.h << ' ' << sc.bitrate << ' '
      << p.sSpatialLayers[0].iMaxSpatialBitrate << ' ' << sc.stages << ' '
      << sc.mode << ' ' << sc.vary << ' ' << sc.tlw << ' ' << int{sc.fast}
      << ' ' << int{sc.skip} << ' ' << int{sc.nudges} << ' ' << int{sc.second}
      << ' ' << int{sc.wide} << ' ' << int{sc.padding} << ' ' << sc.min_qp
      << ' ' << sc.max_qp << ' ' << p.iQpFrameDiff << ' ' << rig.rc().iMbsPerGom
      << '\n';
  Lcg rng{seed};
  const int32_t gop = 1 << sc.stages;
  int32_t coded = 0;
  for (int f = 0; f < 40; ++f) {
    if (f == 15)
      p.sSpatialLayers[0].iSpatialBitrate = sc.bitrate * 3 / 2;
    if (f == 30)
      p.sSpatialLayers[0].iSpatialBitrate = sc.bitrate / 2;
    if (f == 22)
      p.sLayerStates[0].fOutputFrameRate = sc.fps * 0.5f;
    const float fps = p.sLayerStates[0].fOutputFrameRate;
    const bool intra = coded == 0 || f == 24;
    const int32_t pos = coded % gop;
    int32_t tid = 0;
    for (int32_t i = 1; i <= sc.stages && pos != 0; ++i) {
      if (pos % (gop >> (i - 1)) == (gop >> i))
        tid = i;
    }
    if (intra)
      tid = 0;
    rig.ctx.iFrameComplexity = 2000 + rng.Next(20000);
    // The frame driver: the windows move on, then the skip judgement.
    const int64_t ts = f * 150;
    out << "T " << ts << '\n';
    RcUpdateMaxBitrateWindows(&rig.ctx, 1, ts);
    if (!intra && RcJudgeFrameSkip(&rig.ctx, ts, 1, 0)) {
      RcAccountSkippedFrame(&rig.ctx, 0);
      out << "K " << p.sSpatialLayers[0].iSpatialBitrate << ' ' << fps << '\n';
      WriteState(out, rig);
      continue;
    }
    rig.ctx.iSliceType = intra ? kRcSliceTypeI : kRcSliceTypeP;
    rig.ctx.iTid = tid;
    RcPictureInitGom(&rig.ctx, ts);
    SRcSliceState& s = rig.slice;
    s.iFirstMb = 0;
    s.iLastMbQp = rig.ctx.iGlobalQp;
    RcInitSliceBudget(&s, rig.rc().iMbBitsX100);
    out << "F " << (intra ? 2 : 0) << ' ' << tid << ' '
        << rig.ctx.iFrameComplexity << ' '
        << p.sSpatialLayers[0].iSpatialBitrate << ' ' << fps << '\n';
    std::ostringstream qps;
    out << "M";
    int32_t stream = 0;
    for (int32_t mb = 0; mb < s.iMbCount; ++mb) {
      const int32_t qp = RcMbInitGom(&rig.ctx, &s, mb, stream);
      // Fewer bits at a higher QP, with noise; now and then nothing.
      const int32_t scale = (intra ? 1600 : 500) >> (qp / 6);
      const int32_t bits =
          rng.Next(10) == 0 ? 0 : (scale * (50 + rng.Next(100))) / 100 + 1;
      stream += bits;
      RcMbUpdateGom(&rig.ctx, &s, stream, qp);
      s.iLastMbQp = qp;
      out << ' ' << bits;
      qps << ' ' << qp;
    }
    out << "\nQ" << qps.str() << '\n';
    RcPictureUpdateGom(&rig.ctx, (stream + 7) / 8);
    RcTraceLayerFrame(&rig.ctx, ts, (stream + 7) / 8);
    WriteState(out, rig);
    rig.rc().iPaddingSize = 0;  // the driver has written it
    ++coded;
  }
}

TEST(RateControlTest, IndependentModelAgreesFrameByFrame) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"python3"}));
  const ModelScenario kScenarios[] = {
      // w, h, bitrate, fps, stages, mode, vary, tlw, fast, skip, nudges,
      // second, wide, padding, min qp, max qp
      {176, 144, 64000, 15.0f, 0, 1, 10, 0, false, true, false, false, false,
       false, 0, 51},
      {176, 144, 500000, 30.0f, 2, 0, 0, 0, false, true, true, false, false,
       true, 0, 51},
      {176, 144, 5000000, 30.0f, 1, 1, 100, 1, true, false, false, true, false,
       true, 10, 45},
      {320, 240, 50000000, 20.0f, 2, 1, 10, 0, true, true, true, true, true,
       false, 0, 51},
      {720, 400, 800000, 20.0f, 3, 1, 50, 1, false, false, false, true, true,
       false, 4, 40},
      {640, 368, 30000, 10.0f, 2, 0, 10, 0, false, true, true, false, false,
       false, 0, 51},
      // A maximum below the rate: the windows overrun and skip.
      {176, 144, 200000, 30.0f, 1, 1, 10, 0, false, true, false, false, false,
       false, 0, 51, 50},
  };
  const std::string path =
      testing::TempDir() + "/rc_model_" + std::to_string(getpid());
  {
    std::ofstream out(path);
    uint32_t seed = 7;
    for (const ModelScenario& sc : kScenarios)
      RunScenario(out, sc, seed++);
  }
  int code;
  std::string err;
  const std::string text = test::RunProgram(
      {"python3", TAVO_CODEC_TESTING_DIR "/rc_model.py", path}, &code, &err);
  std::remove(path.c_str());
  EXPECT_EQ(code, 0) << text << err;
  EXPECT_NE(text.find("agree"), std::string::npos) << text;
}

}  // namespace rc_test
