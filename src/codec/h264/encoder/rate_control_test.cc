#include "codec/h264/encoder/rate_control.h"

#include <string>

#include <gtest/gtest.h>

#include "codec/h264/encoder/memory_align.h"
#include "codec/h264/encoder/testing/log_capture.h"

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
