/*
 * Checks which coding parameters are corrected, which are refused, with what code and what logged
 * text. Tests of whole records start from Base(), change a few fields and pass the record to
 * ParamValidationExt with a LogCapture that collects the messages. The helpers for slices,
 * presets, levels and reference counts are also called directly, which allows exact numbers at
 * their limits. The last test feeds random records through validation twice and compares the
 * bytes, since a correction that triggers another one on the next run would break parameter
 * changes at run time.
 */
#include "codec/h264/encoder/param_validation.h"

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/level_limits.h"
#include "codec/h264/encoder/testing/log_capture.h"

namespace {

using namespace WelsEnc;
using h264_testing::LogCapture;

// One camera layer at 30 fps under bitrate control: valid as it stands.
SWelsSvcCodingParam Base(int w = 320, int h = 192) {
  SWelsSvcCodingParam p;
  FillDefaultCodingParam(&p);
  p.iRCMode = RC_BITRATE_MODE;
  p.iTargetBitrate = 500000;
  p.fMaxFrameRate = 30;
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  // Sizes should be multiples of 16 unless a test is about alignment. The default 320 x 192 is 20
  // x 12 = 240 macroblocks, the total that the slice cases count with.
  l.iVideoWidth = w;
  l.iVideoHeight = h;
  l.fFrameRate = 30;
  // Cases lean on this number: a layer maximum of 400000 lies below it and is refused, one of
  // 600000 lies above it.
  l.iSpatialBitrate = 500000;
  for (SDependencyLayerState& s : p.sLayerStates) {
    // Equal rates give a ratio of 1, which is 2^0, so the frame-rate check leaves them alone and a
    // case can change one side to provoke it.
    s.fInputFrameRate = 30;
    s.fOutputFrameRate = 30;
  }
  return p;
}

// One row of the table: `set` edits a fresh Base() record, `result` is the code wanted and `check`
// looks at the record afterwards, or is null. `lines` must all be logged, but further messages do
// not fail the case, so an empty list says nothing about the log.
struct Case {
  const char* name;
  std::function<void(SWelsSvcCodingParam&)> set;
  int32_t result;
  std::vector<std::string> lines;  // each logged, in any order
  std::function<void(const SWelsSvcCodingParam&)> check;
};

// Runs each row through both validation stages. A new rule is tested by adding a row; rows share
// no state, so their order is free.
TEST(ParamValidationTest, CorrectsOrRefusesWithTheLoggedTextAndCode) {
  const Case cases[] = {
      {"usage type 2 refused first",
       [](auto& p) {
         // Both values are out of range, and the line wanted is the one about the usage type.
         p.iUsageType = 2;
         p.iSpatialLayerNum = 9;
       },
       2,
       {"Error:ParamValidationExt(),Invalid usage type = 2"},
       nullptr},
      {"corrections made before a refusal stay",
       [](auto& p) {
         // The LTR correction precedes the layer count check, so the flag is already cleared when
         // the record is refused. This is why callers must drop a refused record instead of using
         // it.
         p.bEncInitiativeLTR = true;
         p.iSpatialLayerNum = 5;
       },
       2,
       {"Warning:ParamValidationExt(), setting bEncInitiativeLTR=true while "
        "bEnableLongTermReference=false, auto disable bEncInitiativeLTR!",
        "Error:ParamValidationExt(), monitor invalid "
        "pCodingParam->iSpatialLayerNum: 5!"},
       [](auto& p) { EXPECT_FALSE(p.bEncInitiativeLTR); }},
      {"640x368 in 8 fixed slices under rate control: 4 slices",
       [](auto& p) {
         p.sSpatialLayers[0].iVideoWidth = 640;
         p.sSpatialLayers[0].iVideoHeight = 368;
         p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
         p.sSpatialLayers[0].sSliceArgument.uiSliceNum = 8;
       },
       0,
       {"Warning:SliceArgumentValidationFixedSliceMode(), unsupported setting "
        "with Resolution and uiSliceNum combination under RC on! So "
        "uiSliceNum is changed to 4!"},
       [](auto& p) {
         const SSliceArgument& s = p.sSpatialLayers[0].sSliceArgument;
         EXPECT_EQ(s.uiSliceNum, 4u);
         // 640 x 368 is 40 x 23 = 920 macroblocks. Three slices take four whole rows each, 4 x 40
         // = 160, and the last takes the rest, 920 - 480 = 440. The fifth entry is checked to see
         // that nothing follows the last slice.
         EXPECT_EQ(std::vector<uint32_t>(s.uiSliceMbNum, s.uiSliceMbNum + 5),
                   (std::vector<uint32_t>{160, 160, 160, 440, 0}));
       }},
      {"a raster slice per row of 68 rows",
       [](auto& p) {
         // 1088 / 16 = 68 rows. No slice sizes are given, so each row would become a slice, and 68
         // is more than the 35 allowed. The count is refused here, whereas a fixed slice count
         // that is too high is lowered to 35.
         p.sSpatialLayers[0].iVideoWidth = 1920;
         p.sSpatialLayers[0].iVideoHeight = 1088;
         p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_RASTER_SLICE;
       },
       2,
       {"Error:ParamValidationExt(), invalid uiSliceNum (68) settings more "
        "than MAX(35)!"},
       nullptr},
      {"raster sizes that overshoot: the last one shrinks",
       [](auto& p) {  // 20 x 12 = 240 macroblocks
         p.iRCMode = RC_OFF_MODE;
         SSliceArgument& s = p.sSpatialLayers[0].sSliceArgument;
         s.uiSliceMode = SM_RASTER_SLICE;
         s.uiSliceMbNum[0] = 100;
         s.uiSliceMbNum[1] = 100;
         s.uiSliceMbNum[2] = 100;
       },
       0,
       {},
       [](auto& p) {
         const SSliceArgument& s = p.sSpatialLayers[0].sSliceArgument;
         // The count is not set by the case; it follows from the sizes. 100 + 100 leaves 240 - 200
         // = 40 macroblocks for the third slice.
         EXPECT_EQ(s.uiSliceNum, 3u);
         EXPECT_EQ(s.uiSliceMbNum[2], 40u);
       }},
      {"size-limited slices take the NAL size limit",
       [](auto& p) {
         p.uiMaxNalSize = 1200;
         p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
       },
       0,
       {"Warning:ParamValidationExt(), slice mode = SM_SIZELIMITED_SLICE, "
        "uiSliceSizeConstraint = 1500 ,uiMaxNalsize = 1200, will take "
        "uiMaxNalsize!"},
       [](auto& p) {
         // The smaller limit of 1200 replaces 1500, and 20 bytes are held back from it: 1180. The
         // budget kept in the layer state is another 20 lower, 1160.
         EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint,
                   1180u);
         EXPECT_EQ(p.sLayerStates[0].uiSliceSizeBudget, 1160u);
       }},
      {"size-limited slices below a macroblock's worst case",
       [](auto& p) {
         p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
         // Exactly at the limit: the size has to be larger than 400, so 400 itself is refused.
         p.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 400;
       },
       2,
       {"Error:ParamValidationExt(), invalid iSliceSize (400) settings!should "
        "be larger than  MAX_MACROBLOCK_SIZE_IN_BYTE(400)"},
       nullptr},
      {"30 fps in, 20 out: out becomes 30",
       [](auto& p) { p.sLayerStates[0].fOutputFrameRate = 20; },
       0,
       {"Warning:AUTO CORRECT: Invalid settings in input frame "
        "rate(30.000000) and output frame rate(20.000000) of layer #0 config "
        "file: iResult of output frame rate divided by input frame rate "
        "should be power of 2(i.e,in/pOut=2^n). \n Auto correcting Output "
        "Framerate to Input Framerate 30.000000!\n"},
       [](auto& p) {
         // 30 / 20 = 1.5 is not a power of two, so the output rate is raised to the input rate. In
         // the next row 30 / 15 = 2 passes, and after it an output of 60 above an input of 30 is
         // refused, not corrected.
         EXPECT_EQ(p.sLayerStates[0].fOutputFrameRate, 30.0f);
         EXPECT_EQ(p.sSpatialLayers[0].fFrameRate, 30.0f);
       }},
      {"30 fps in, 15 out stays",
       [](auto& p) { p.sLayerStates[0].fOutputFrameRate = 15; },
       0,
       {},
       [](auto& p) { EXPECT_EQ(p.sLayerStates[0].fOutputFrameRate, 15.0f); }},
      {"output above input",
       [](auto& p) { p.sLayerStates[0].fOutputFrameRate = 60; },
       16,
       {"Error:Invalid settings in input frame rate(30.000000) or output "
        "frame rate(60.000000) of layer #0 config file.."},
       nullptr},
      {"no QP range on camera: 12..42",
       [](auto& p) {
         // A maximum of 0 counts as no range at all, so the minimum of 20 is dropped with it and
         // both ends take defaults.
         p.iMinQp = 20;
         p.iMaxQp = 0;
       },
       0,
       {"Warning:Change QP Range from(20,0) to (12,42)"},
       [](auto& p) {
         EXPECT_EQ(p.iMinQp, 12);
         // Frame skipping is on by default, which is what brings the maximum down to 42; the next
         // row switches it off and gets 51.
         EXPECT_EQ(p.iMaxQp, 42);
       }},
      // Without skipping only the QP holds the rate: no default cap.
      {"no QP range nor skipping on camera: 12..51",
       [](auto& p) {
         p.iMaxQp = 0;
         p.bEnableFrameSkip = false;
       },
       0,
       {"Warning:Change QP Range from(0,0) to (12,51)"},
       [](auto& p) { EXPECT_EQ(p.iMaxQp, 51); }},
      {"no QP range nor skipping on screen content: 26..51",
       [](auto& p) {
         p.iUsageType = SCREEN_CONTENT_REAL_TIME;
         p.iMaxQp = 0;
         p.bEnableFrameSkip = false;
       },
       0,
       {"Warning:Change QP Range from(0,0) to (26,51)"},
       [](auto& p) {
         EXPECT_EQ(p.iMinQp, 26);
         EXPECT_EQ(p.iMaxQp, 51);
       }},
      {"no QP range on screen content with skipping: 26..35",
       [](auto& p) {
         p.iUsageType = SCREEN_CONTENT_REAL_TIME;
         p.iMaxQp = 0;
       },
       0,
       {"Warning:Change QP Range from(0,0) to (26,35)"},
       [](auto& p) { EXPECT_EQ(p.iMaxQp, 35); }},
      {"QP 5..60 clipped to 12..51, with a word",
       [](auto& p) {
         // Each end is clipped by itself: 5 rises to 12 and 60 falls to 51.
         p.iMinQp = 5;
         p.iMaxQp = 60;
       },
       0,
       {"Warning:Change QP Range from(5,60) to (12,51)"},
       [](auto& p) {
         EXPECT_EQ(p.iMinQp, 12);
         EXPECT_EQ(p.iMaxQp, 51);
       }},
      {"QP minimum 40 above maximum 10: 40..40, with a word",
       [](auto& p) {
         // The minimum wins when the ends cross: the maximum rises from 10 to 40, and the minimum
         // is not lowered.
         p.iMinQp = 40;
         p.iMaxQp = 10;
       },
       0,
       {"Warning:Change QP Range from(40,10) to (40,40)"},
       [](auto& p) {
         EXPECT_EQ(p.iMinQp, 40);
         EXPECT_EQ(p.iMaxQp, 40);
       }},
      {"no level and no maximum: the level 5.2 maximum",
       [](auto& p) {},
       0,
       {"Info:Current MaxSpatialBitrate is invalid (UNSPECIFIED_BIT_RATE or "
        "larger than LEVEL5_2) but level setting is valid, set "
        "iMaxSpatialBitrate to 288000000 from level (0)"},
       [](auto& p) {
         // With level 0, the automatic one, there is no level to take a limit from, so the highest
         // one serves. Later checks can then compare against a real number instead of 0.
         EXPECT_EQ(p.sSpatialLayers[0].iMaxSpatialBitrate, 288000000);
       }},
      {"a maximum above the level raises the level",
       [](auto& p) {
         // 15000000 is too much for level 3 but fits level 3.1. The level moves and the requested
         // maximum stays, so a caller may get back a higher level than it set.
         p.sSpatialLayers[0].uiLevelIdc = 30;
         p.sSpatialLayers[0].iMaxSpatialBitrate = 15000000;
       },
       0,
       {"Info:LevelIdc is changed from (30) to (31) according to the "
        "iMaxSpatialBitrate(15000000)"},
       [](auto& p) { EXPECT_EQ(p.sSpatialLayers[0].uiLevelIdc, 31); }},
      {"a maximum below the layer's rate",
       [](auto& p) { p.sSpatialLayers[0].iMaxSpatialBitrate = 400000; },
       16,
       {"Error:MaxSpatialBitrate (400000) should be larger than SpatialBitrate "
        "(500000), considering it as error setting"},
       nullptr},
      {"profile 88 with the 8x8 transform: High",
       [](auto& p) {
         // Two corrections in a row: 88 is first reset to the unspecific profile, then the
         // transform, which needs High, turns that into 100. Each step logs its own warning.
         p.sSpatialLayers[0].uiProfileIdc = 88;
         p.bEnable8x8Transform = true;
       },
       0,
       {"Warning:layerId(0) doesn't support profile(88), change to UNSPECIFIC "
        "profile",
        "Warning:layerId(0) using transform 8x8, change to high profile"},
       [](auto& p) { EXPECT_EQ(p.sSpatialLayers[0].uiProfileIdc, 100); }},
      {"automatic profile, CAVLC and the 8x8 transform: High, not Baseline",
       [](auto& p) { p.bEnable8x8Transform = true; },
       0,
       {},
       [](auto& p) {
         EXPECT_EQ(p.sSpatialLayers[0].uiProfileIdc, 100);
         // High permits CAVLC as well as CABAC, so choosing it gives no reason to touch the
         // entropy mode.
         EXPECT_EQ(p.iEntropyCodingModeFlag, 0);
       }},
      {"automatic profile without the 8x8 transform: Baseline",
       [](auto& p) {},
       0,
       {},
       [](auto& p) { EXPECT_EQ(p.sSpatialLayers[0].uiProfileIdc, 66); }},
      {"Baseline with CABAC: CAVLC",
       [](auto& p) {
         // Baseline has no CABAC. An explicit profile outranks the entropy flag, so the flag gives
         // way and the profile stays.
         p.sSpatialLayers[0].uiProfileIdc = 66;
         p.iEntropyCodingModeFlag = 1;
       },
       0,
       {"Warning:layerId(0) Profile is baseline, Change CABAC to CAVLC"},
       [](auto& p) { EXPECT_EQ(p.iEntropyCodingModeFlag, 0); }},
      {"screen content with intra block copy and CAVLC: CABAC",
       [](auto& p) {
         // One setting pulls in the next: intra block copy needs bSccOpt, and bSccOpt needs CABAC.
         // The order matters, as the entropy check must see bSccOpt already turned on.
         p.iUsageType = SCREEN_CONTENT_REAL_TIME;
         p.bEnableIBC = true;
       },
       0,
       {"Warning:ParamValidation(), SCCOpt is not turned on for screen "
        "content",
        "Warning:ParamValidation(), bEnableIBC is enabled but sccOpt is off, "
        "auto turn on sccOpt!",
        "Warning:ParamValidation(), iEntropyCodingModeFlag should be turned on "
        "for screen content nonNorm change, auto turned on!"},
       [](auto& p) {
         EXPECT_EQ(p.iEntropyCodingModeFlag, 1);
         EXPECT_TRUE(p.bSccOpt);
         // Both flags are on by default, so finding them off shows that validation cleared them
         // for screen content.
         EXPECT_FALSE(p.bCameraFastPath);
         EXPECT_FALSE(p.bEnableBackgroundDetection);
         // The default range of 0..51 ends up as 8..35, while the screen content rows above,
         // without a maximum and without intra block copy, start at 26.
         EXPECT_EQ(p.iMinQp, 8);
         EXPECT_EQ(p.iMaxQp, 35);
       }},
      {"screen content with intra block copy at complexity 1",
       [](auto& p) {
         // Unlike the entropy flag in the row before, the complexity is not corrected but refused.
         p.iUsageType = SCREEN_CONTENT_REAL_TIME;
         p.bEnableIBC = true;
         p.iComplexityMode = 1;
       },
       2,
       {"Error:ParamValidation(), iComplexityMode should be equal to 0 for "
        "screen content nonNorm change"},
       nullptr},
      {"camera with intra block copy: cleared",
       [](auto& p) { p.bEnableIBC = true; },
       0,
       {"Warning:ParamValidation(), bEnableIBC are not supported yet for "
        "camera mode, auto turned off"},
       [](auto& p) { EXPECT_FALSE(p.bEnableIBC); }},
      {"deblocking offset out of range",
       [](auto& p) { p.iLoopFilterBetaOffset = 7; },
       2,
       {"Error:ParamValidation, Invalid iLoopFilterDisableIdc(0) or "
        "iLoopFilterAlphaC0Offset(0) or iLoopFilterBetaOffset(7)!"},
       nullptr},
      {"too few references for the GOP",
       [](auto& p) {
         // A GOP of 4 fits three temporal layers, as 2^(3-1) = 4, and needs two references. Asking
         // for one is refused with 16, even though the warning speaks of a reset to 2.
         p.uiGopSize = 4;
         p.iTemporalLayerNum = 3;
         p.iNumRefFrame = 1;
       },
       16,
       {"Warning:iNumRefFrame(1) setting does not support the temporal and "
        "LTR setting, will be reset to 2",
        "Error:WelsCheckRefFrameLimitation failed"},
       nullptr},
      {"a negative picture size (a fuzzer's)",
       [](auto& p) {
         p.sSpatialLayers[0].iVideoHeight = 1360;
         // Base() leaves the actual height at 0, and such records are accepted; it is negative
         // sizes that are refused.
         p.sLayerStates[0].iActualWidth = 320;
         // A difference such as 1360 - (-2147483466) = 2147484826 does not fit in int32_t, so a
         // height like this must be refused before anything is computed from it.
         p.sLayerStates[0].iActualHeight = -2147483466;
       },
       2,
       {"Error:ParamValidationExt(), invalid picture size 320 x -2147483466 "
        "in layer #0!"},
       nullptr},
      {"a negative picture width",
       [](auto& p) { p.sLayerStates[0].iActualWidth = -1; },
       2,
       {"Error:ParamValidationExt(), invalid picture size -1 x 0 in layer "
        "#0!"},
       nullptr},
      {"an unknown rate-control mode",
       [](auto& p) { p.iRCMode = 7; },
       2,
       {"Error:ParamValidation(),Invalid iRCMode = 7"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record and a new log for each row, so neither a correction nor a message of an earlier
    // row can make a later one pass.
    SWelsSvcCodingParam p = Base();
    c.set(p);
    LogCapture log;
    EXPECT_EQ(ParamValidationExt(log.log(), &p), c.result);
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(log.Has(line)) << "wanted: " << line << "\ngot:\n"
                                 << log.All();
    }
    if (c.check)
      c.check(p);
  }
  // A null record is answered with 16, also without a log to write to.
  EXPECT_EQ(ParamValidationExt(nullptr, nullptr), 16);
}

TEST(ParamValidationTest, DefaultsAreTheDocumentedOnes) {
  SWelsSvcCodingParam p;
  // Each untouched int32_t would read 0x5A5A5A5A = 1515870810, so a default that is never written
  // shows up instead of passing by way of a lucky zero.
  std::memset(&p, 0x5A, sizeof p);  // whatever was there before
  FillDefaultCodingParam(&p);
  EXPECT_EQ(p.fMaxFrameRate, 60.0f);
  EXPECT_EQ(p.iTemporalLayerNum, 1);
  EXPECT_EQ(p.iSpatialLayerNum, 1);
  // -1 leaves the count open; AdjustNumRefToGopAndLtr replaces it with what the GOP and the LTR
  // settings need.
  EXPECT_EQ(p.iNumRefFrame, -1);
  EXPECT_EQ(p.eSpsPpsIdStrategy, INCREASING_ID);
  EXPECT_TRUE(p.bEnableFrameSkip);
  EXPECT_EQ(p.iMaxQp, 51);
  EXPECT_EQ(p.iMinQp, 0);
  EXPECT_TRUE(p.bCameraFastPath);
  EXPECT_EQ(p.iLtrMarkPeriod, 30u);
  EXPECT_EQ(p.iMultipleThreadIdc, 1);
  EXPECT_TRUE(p.bUseLoadBalancing);
  EXPECT_TRUE(p.bEnableBackgroundDetection);
  EXPECT_TRUE(p.bEnableAdaptiveQuant);
  EXPECT_TRUE(p.bEnableFrameCroppingFlag);
  EXPECT_TRUE(p.bEnableSceneChangeDetect);
  EXPECT_EQ(p.iPreset, -1);
  EXPECT_FALSE(p.bEnable8x8Transform);
  EXPECT_EQ(p.iMeMethod, 1);
  EXPECT_EQ(p.iIntraModeOrder, 0);
  EXPECT_EQ(p.iSubPelRefine, 1);
  // Exact comparison works because both sides are the float nearest to 2.3; the double literal 2.3
  // would not compare equal.
  EXPECT_EQ(p.fAqStrength, 2.3f);
  EXPECT_EQ(p.iAqTuning, 16);
  EXPECT_EQ(p.iMbTree, 0);
  EXPECT_TRUE(p.bEnableMemRed);
  EXPECT_FALSE(p.bTrellis);
  EXPECT_EQ(p.uiGopSize, 1u);
  EXPECT_EQ(p.iBitsVaryPercentage, 10);
  EXPECT_EQ(p.iMaxNumRefFrame, -1);
  // Covers each layer slot, not just the one in use by default, since a caller may raise
  // iSpatialLayerNum without filling the new layers completely.
  for (const SSpatialLayerConfig& l : p.sSpatialLayers) {
    EXPECT_EQ(l.fFrameRate, 60.0f);
    EXPECT_EQ(l.iDLayerQp, 26);
    EXPECT_EQ(l.uiProfileIdc, 0);
    EXPECT_EQ(l.uiLevelIdc, 0);
    EXPECT_EQ(l.sSliceArgument.uiSliceMode, 0u);
    EXPECT_EQ(l.sSliceArgument.uiSliceSizeConstraint, 1500u);
    EXPECT_EQ(l.uiVideoFormat, 5);
    EXPECT_EQ(l.uiColorPrimaries, 2);
    EXPECT_EQ(l.uiTransferCharacteristics, 2);
    EXPECT_EQ(l.uiColorMatrix, 2);
    EXPECT_FALSE(l.bVideoSignalTypePresent);
    EXPECT_FALSE(l.bAspectRatioPresent);
  }
}

TEST(ParamValidationTest, PresetsSetTheirToolsOnceAndTwoTurnsTheTransformOn) {
  SWelsSvcCodingParam p = Base();
  ApplyEncoderPreset(&p, 2);
  // iPreset holds the preset last applied. The second call below compares equal to it and returns
  // without setting the tools again, which protects changes made in between.
  EXPECT_EQ(p.iPreset, 2);
  EXPECT_TRUE(p.bEnable8x8Transform);
  EXPECT_EQ(p.iMeMethod, 8);
  EXPECT_EQ(p.iSubPelRefine, 4);
  EXPECT_EQ(p.iChromaQpOffset, -4);
  EXPECT_EQ(p.iComplexityMode, 2);
  EXPECT_TRUE(p.bTrellis);
  // The same preset again leaves a hand-made change alone.
  p.iSubPelRefine = 3;
  ApplyEncoderPreset(&p, 2);
  EXPECT_EQ(p.iSubPelRefine, 3);

  // Preset 2 on an automatic profile with CAVLC: High, no trellis.
  LogCapture log;
  ASSERT_EQ(ParamValidationExt(log.log(), &p), 0) << log.All();
  EXPECT_EQ(p.sSpatialLayers[0].uiProfileIdc, 100);
  EXPECT_FALSE(p.bTrellis);

  SWelsSvcCodingParam screen = Base();
  screen.iUsageType = SCREEN_CONTENT_REAL_TIME;
  // Usage type and bSccOpt have to be set before the preset is applied, because the same number
  // sets different tools for screen content.
  screen.bSccOpt = true;
  ApplyEncoderPreset(&screen, 1);
  EXPECT_EQ(screen.iComplexityMode, 0);
  EXPECT_EQ(screen.iLoopFilterBetaOffset, -4);
  EXPECT_FALSE(screen.bWeightNudge1);
  // A number other than the presets used above still takes effect: it takes the offset of -4 left
  // by preset 1 back to 0.
  ApplyEncoderPreset(&screen, 9);
  EXPECT_FALSE(screen.bEnableAdaptiveQuant);
  EXPECT_EQ(screen.iLoopFilterBetaOffset, 0);
}

TEST(ParamValidationTest, FixedSliceCountFallsBackToProcessorsAndSingleSlice) {
  LogCapture log;
  // A zeroed argument has a slice count of 0, which makes the function ask for the processor
  // count. The lambda answers 7, so the result does not depend on the machine running the test.
  SSliceArgument s{};
  s.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  // Rate control off: even shares, the rest to the last.
  EXPECT_EQ(SliceArgumentValidationFixedSliceMode(log.log(), &s, RC_OFF_MODE,
                                                  320, 192, [] { return 7L; }),
            0);
  EXPECT_EQ(s.uiSliceNum, 7u);
  // 240 / 7 = 34 with 2 left over; six slices take 204 and the last one 240 - 204 = 36.
  EXPECT_EQ(s.uiSliceMbNum[0], 34u);
  EXPECT_EQ(s.uiSliceMbNum[6], 36u);

  s = SSliceArgument{};
  s.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  s.uiSliceNum = 40;
  EXPECT_EQ(SliceArgumentValidationFixedSliceMode(log.log(), &s, RC_OFF_MODE,
                                                  1280, 720),
            0);
  EXPECT_EQ(s.uiSliceNum, 35u);
  EXPECT_TRUE(log.Has(
      "Warning:SliceArgumentValidationFixedSliceMode(), uiSliceNum exceed "
      "MAX_SLICES_NUM! So setting slice num eqaul to MAX_SLICES_NUM(35)!"));

  // 48 macroblocks or fewer: one slice.
  s = SSliceArgument{};
  s.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  // 128 x 96 is 8 x 6 = 48 macroblocks, exactly the limit, so 48 still falls back. The mode is
  // rewritten along with the count, so that later code does not see a fixed-count layer with one
  // slice.
  s.uiSliceNum = 4;
  EXPECT_EQ(SliceArgumentValidationFixedSliceMode(log.log(), &s,
                                                  RC_BITRATE_MODE, 128, 96),
            0);
  EXPECT_EQ(s.uiSliceMode, static_cast<uint32_t>(SM_SINGLE_SLICE));
  EXPECT_EQ(s.uiSliceNum, 1u);

  // Under rate control a slice holds whole groups of macroblock rows: 20 x 3
  // macroblocks hold one group and a half, too few for two slices.
  s = SSliceArgument{};
  s.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  // 60 macroblocks are above the limit of 48, so the quiet fallback to a single slice does not
  // apply and the setting is refused.
  s.uiSliceNum = 3;
  log.Clear();
  EXPECT_EQ(SliceArgumentValidationFixedSliceMode(log.log(), &s,
                                                  RC_BITRATE_MODE, 320, 48),
            2);
  EXPECT_TRUE(log.Has(
      "Error:SliceArgumentValidationFixedSliceMode(), unsupported setting "
      "with Resolution and uiSliceNum (1) combination  under RC on! Consider "
      "setting single slice with this resolution!"))
      << log.All();
}

TEST(LevelLimitsTest, ChoosesLevelsAndReferenceCounts) {
  // 80 x 45 = 3600 macroblocks at 30 fps make 108000 a second. Both numbers are exactly the limits
  // of level 3.1, so this also shows that a limit may be reached.
  SWelsSvcCodingParam p = Base(1280, 720);
  // Starts as true so that the check below proves the flag is written, not merely left alone.
  bool cs3 = true;
  EXPECT_EQ(
      ChooseSpsLevel(p.sSpatialLayers[0], p.sLayerStates[0], 1, 66, &cs3) + 0,
      31);
  EXPECT_FALSE(cs3);

  SWelsSvcCodingParam q = Base(176, 144);
  q.sLayerStates[0].fOutputFrameRate = 15;
  // 11 x 9 = 99 macroblocks at 15 fps would fit level 1, but 100000 bit/s is above its 64 kbit/s
  // and needs level 1b. Baseline signals 1b as level 11 with constraint_set3 set; High has the
  // value 9 for it and leaves the flag clear.
  q.sSpatialLayers[0].iSpatialBitrate = 100000;
  EXPECT_EQ(
      ChooseSpsLevel(q.sSpatialLayers[0], q.sLayerStates[0], 1, 66, &cs3) + 0,
      11);
  EXPECT_TRUE(cs3);
  EXPECT_EQ(
      ChooseSpsLevel(q.sSpatialLayers[0], q.sLayerStates[0], 1, 100, &cs3) + 0,
      9);
  EXPECT_FALSE(cs3);

  // Too large for every level: 5.1.
  SWelsSvcCodingParam huge = Base(4096, 2304);
  // A rate of 0 leaves the picture as the sole cause: 16 references of 256 x 144 = 36864
  // macroblocks need 589824, while levels 5.1 and 5.2 hold 184320.
  huge.sSpatialLayers[0].iSpatialBitrate = 0;
  EXPECT_EQ(ChooseSpsLevel(huge.sSpatialLayers[0], huge.sLayerStates[0], 16,
                           100, &cs3) +
                0,
            51);

  SSpatialLayerConfig l{};
  l.iMaxSpatialBitrate = 288000000;
  // The result tells whether a level was enough: 0 at the limit, 1 for a single bit more. The
  // level is 51 in both cases, so a caller must look at the result and not at the level.
  EXPECT_EQ(SelectLevelForMaxBitrate(&l), 0);
  EXPECT_EQ(l.uiLevelIdc, 51);
  l.iMaxSpatialBitrate = 288000001;
  EXPECT_EQ(SelectLevelForMaxBitrate(&l), 1);
  EXPECT_EQ(l.uiLevelIdc, 51);

  // want_min_max is a lower bound for iMaxNumRefFrame; the reference count and the LTR count must
  // match exactly.
  struct RefCase {
    const char* name;
    int usage;
    bool ltr, lossless;
    uint32_t gop, intra;
    int32_t num_ref;
    int32_t want_num, want_min_max, want_ltr;
  };
  const RefCase refs[] = {
      {"camera GOP 4 asking 4", 0, false, false, 4, 0, 4, 2, 4, 0},
      {"screen lossless LTR GOP 8", 1, true, true, 8, 0, -1, 7, 7, 4},
      {"screen lossy LTR GOP 8", 1, true, false, 8, 0, -1, 6, 6, 2},
      {"intra only", 0, false, false, 8, 8, -1, 1, 1, 0},
  };
  for (const RefCase& c : refs) {
    SCOPED_TRACE(c.name);
    SWelsSvcCodingParam r = Base();
    r.iUsageType = c.usage;
    r.bEnableLongTermReference = c.ltr;
    r.bIsLosslessLink = c.lossless;
    r.uiGopSize = c.gop;
    // An 8 in the intra column is passed as period 1, which makes each picture intra, so one
    // reference is enough in spite of the GOP of 8. Other values go through unchanged.
    r.uiIntraPeriod = c.intra == 8 ? 1 : c.intra;
    r.iNumRefFrame = c.num_ref;
    LogCapture log;
    EXPECT_EQ(AdjustNumRefToGopAndLtr(log.log(), &r, false), 0);
    EXPECT_EQ(r.iNumRefFrame, c.want_num);
    EXPECT_GE(r.iMaxNumRefFrame, c.want_min_max);
    EXPECT_EQ(r.iLTRRefNum, c.want_ltr);
  }

  // Level first: level 3 holds 6 frames of 640x480.
  SWelsSvcCodingParam lf = Base(640, 480);
  lf.iUsageType = CAMERA_VIDEO_NON_REAL_TIME;
  lf.sSpatialLayers[0].uiLevelIdc = 30;
  lf.iNumRefFrame = 1;
  lf.iMaxNumRefFrame = 1;
  LogCapture log;
  EXPECT_EQ(AdjustNumRefToLevel(log.log(), &lf), 0);
  // 640 x 480 is 1200 macroblocks and level 3 holds 8100, so 8100 / 1200 = 6.75 is rounded down to
  // 6.
  EXPECT_EQ(lf.iMaxNumRefFrame, 6);
  EXPECT_TRUE(log.Has(
      "Info:iMaxNumRefFrame(1) adjusted to 6 because of uiLevelIdc=30 -- "
      "under level-idc first strategy "));
}

// A maximum reference count above what a list and an SPS can hold is
// brought down to 16, never below the count in use, and said so.
TEST(LevelLimitsTest, MaximumReferenceCountStaysWithin16) {
  SWelsSvcCodingParam p = Base();
  p.iMaxNumRefFrame = 100;
  LogCapture log;
  EXPECT_EQ(AdjustNumRefToGopAndLtr(log.log(), &p, true), 0);
  // The automatic -1 has become 1 by now, and that is the lower bound named in the message below.
  EXPECT_EQ(p.iNumRefFrame, 1);
  EXPECT_EQ(p.iMaxNumRefFrame, 16);
  EXPECT_TRUE(log.Has(
      "Warning:iMaxNumRefFrame(100) adjusted to 16, within [iNumRefFrame(1), "
      "16]"))
      << log.All();

  // Level 5.2 would allow hundreds of QCIF frames.
  SWelsSvcCodingParam q = Base(176, 144);
  q.iUsageType = CAMERA_VIDEO_NON_REAL_TIME;
  // Level 5.2 holds 184320 macroblocks; divided by the 99 of this picture that is 1861 frames, far
  // above the cap of 16.
  q.sSpatialLayers[0].uiLevelIdc = 52;
  q.iNumRefFrame = 2;
  q.iMaxNumRefFrame = 2;
  EXPECT_EQ(AdjustNumRefToLevel(log.log(), &q), 0);
  EXPECT_EQ(q.iMaxNumRefFrame, 16);
  EXPECT_LE(q.iNumRefFrame, 16);
}

// Validation may run again on its own output (every run-time change does):
// the second run must find nothing to change.
TEST(ParamValidationTest, ValidatingAValidatedRecordChangesNothing) {
  // The seed is fixed so that a failing round can be repeated. The distribution's algorithm is
  // left to the library, so another standard library draws other records; the bound on `valid` at
  // the end has to leave room for that.
  std::mt19937 rng(20261212);
  // A value listed twice is drawn twice as often: {0, 0, 1} gives 0 in two draws of three, which
  // keeps more records valid.
  auto pick = [&](std::initializer_list<int> v) {
    return *(v.begin() +
             std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng));
  };
  int valid = 0;
  for (int round = 0; round < 3000; ++round) {
    SWelsSvcCodingParam p = Base(pick({16, 176, 320, 640, 1280, 1920}),
                                 pick({16, 144, 192, 368, 720, 1088}));
    p.iUsageType = pick({0, 0, 1});
    p.iRCMode = pick({-1, 0, 1, 2, 3});
    p.iEntropyCodingModeFlag = pick({0, 1});
    p.bEnable8x8Transform = pick({0, 1});
    p.bEnableIBC = pick({0, 0, 1});
    p.bSccOpt = pick({0, 1});
    p.bEnableLongTermReference = pick({0, 1});
    p.bIsLosslessLink = pick({0, 1});
    p.bEncInitiativeLTR = pick({0, 1});
    p.uiGopSize = static_cast<uint32_t>(pick({1, 2, 4, 8}));
    // Always a multiple of the GOP size, such as 4 x 4 = 16, or 0.
    p.uiIntraPeriod = p.uiGopSize * static_cast<uint32_t>(pick({0, 1, 4}));
    p.iNumRefFrame = pick({-1, -1, 1, 4, 20});
    p.iMaxNumRefFrame = pick({-1, 4, 40});
    p.uiMaxNalSize = static_cast<uint32_t>(pick({0, 0, 1200}));
    p.iMinQp = pick({0, 5, 20});
    p.iMaxQp = pick({0, 40, 60});
    p.iSubPelRefine = pick({0, 1, 5});
    p.iComplexityMode = pick({0, 0, 2});
    p.iChromaQpOffset = pick({0, -4, 20});
    p.eSpsPpsIdStrategy = pick({0, 1, 2, 3, 6});
    p.bSimulcastAVC = pick({0, 1});
    p.iTLWIdx = pick({0, 1, 3});
    p.bTrellis = pick({0, 1});
    SSpatialLayerConfig& l = p.sSpatialLayers[0];
    l.uiProfileIdc = pick({0, 0, 66, 77, 88, 100});
    l.uiLevelIdc = pick({0, 0, 9, 30, 31, 51, 52, 99});
    l.iMaxSpatialBitrate = pick({0, 600000, 20000000});
    l.sSliceArgument.uiSliceMode = static_cast<uint32_t>(pick({0, 1, 2, 3}));
    l.sSliceArgument.uiSliceNum = static_cast<uint32_t>(pick({0, 2, 5, 40}));
    l.sSliceArgument.uiSliceMbNum[0] =
        static_cast<uint32_t>(pick({0, 0, 60, 500}));
    l.sSliceArgument.uiSliceSizeConstraint =
        static_cast<uint32_t>(pick({1500, 1500, 800}));
    if (pick({0, 1}))
      ApplyEncoderPreset(&p, pick({0, 1, 2}));
    p.sLayerStates[0].fOutputFrameRate = static_cast<float>(pick({30, 15, 20}));

    LogCapture log;
    // Refused records may be half corrected and promise nothing about a second run.
    if (ParamValidationExt(log.log(), &p) != 0)
      continue;
    ++valid;
    SWelsSvcCodingParam again;
    std::memcpy(&again, &p, sizeof p);
    // ASSERT stops at the first bad round; with the fixed seed, its number is enough to find the
    // record again.
    ASSERT_EQ(ParamValidationExt(log.log(), &again), 0) << "round " << round;
    ASSERT_EQ(std::memcmp(&again, &p, sizeof p), 0) << "round " << round;
  }
  // Enough of the random records were valid for the property to mean much.
  EXPECT_GT(valid, 300);
}

}  // namespace
