/*
 * Exercises the encoder through its public interface and compares result codes, log text and the
 * coding parameters that initialisation leaves in the context. The usual path is a new EncoderRig,
 * a record from EncoderRig::Camera with a few fields altered, a call to InitializeExt, then a look
 * at rig.ctx() and the captured lines. Captured lines pile up across calls, so rig.Clear() has to
 * come before a count or an absence is meant to cover just the next step. The GOP limits and the
 * temporal tables are checked without an encoder, by passing a SWelsSvcCodingParam straight to the
 * functions that judge it.
 */
#include "codec/h264/encoder/wels_encoder_ext.h"

#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "codec/h264/encoder/testing/encoder_rig.h"
#include "codec/h264/encoder/testing/log_capture.h"

namespace {

using namespace WelsEnc;
using h264_testing::EncoderRig;
using h264_testing::LogCapture;

TEST(EncoderInterfaceTest, DefaultParamsAreTheTable) {
  SEncParamExt p;
  // Junk goes in first so that a number GetDefaultParams leaves unwritten fails its check. A
  // zeroed record would hide a missing write to fields whose default is 0, such as iMinQp.
  std::memset(&p, 0x5a, sizeof p);
  CWelsH264SVCEncoder encoder;
  ASSERT_EQ(encoder.GetDefaultParams(&p), 0);
  EXPECT_EQ(p.fMaxFrameRate, 60.0f);
  EXPECT_EQ(p.iNumRefFrame, -1);
  EXPECT_EQ(p.eSpsPpsIdStrategy, INCREASING_ID);
  EXPECT_EQ(p.iMaxQp, 51);
  EXPECT_EQ(p.iMinQp, 0);
  EXPECT_EQ(p.iLtrMarkPeriod, 30u);
  EXPECT_EQ(p.iMultipleThreadIdc, 1);
  EXPECT_EQ(p.iPreset, -1);
  EXPECT_EQ(p.fAqStrength, 2.3f);
  EXPECT_EQ(p.iAqTuning, 16);
  EXPECT_EQ(p.iMbTree, 0);
  EXPECT_EQ(p.iTemporalLayerNum, 1);
  EXPECT_EQ(p.iSpatialLayerNum, 1);
  EXPECT_TRUE(p.bEnableFrameSkip);
  EXPECT_TRUE(p.bEnableMemRed);
  EXPECT_FALSE(p.bTrellis);
  // Every layer entry must carry the defaults, not just the one that iSpatialLayerNum = 1 puts to
  // use, because a caller may raise the count later and fill in only some fields.
  for (const SSpatialLayerConfig& l : p.sSpatialLayers) {
    EXPECT_EQ(l.fFrameRate, 60.0f);
    EXPECT_EQ(l.iDLayerQp, 26);
    EXPECT_EQ(l.sSliceArgument.uiSliceSizeConstraint, 1500u);
    EXPECT_EQ(l.sSliceArgument.uiSliceMode, 0u);
    EXPECT_EQ(l.uiVideoFormat, 5);
    EXPECT_EQ(l.uiColorPrimaries, 2);
    EXPECT_EQ(l.uiTransferCharacteristics, 2);
    EXPECT_EQ(l.uiColorMatrix, 2);
    EXPECT_EQ(l.iVideoWidth, 0);
  }
}

// One row of the translation table: set edits the application's record before InitializeExt, check
// reads the coding parameters afterwards. The std::function types fix the argument types, which
// lets the rows use short generic lambdas.
struct InitCase {
  const char* name;
  std::function<void(SEncParamExt&)> set;
  std::function<void(const SWelsSvcCodingParam&)> check;
};

TEST(EncoderInterfaceTest, InitializeExtTranslatesTheRecord) {
  const InitCase cases[] = {
      {"three temporal layers: GOP 4, two references, period 32",
       [](auto& p) {
         p.iTemporalLayerNum = 3;
         // Three temporal layers give a GOP of 2^(3-1) = 4. An intra period has to be a multiple
         // of the GOP, so 30 is rounded up to 32.
         p.uiIntraPeriod = 30;
       },
       [](const auto& c) {
         EXPECT_EQ(c.uiGopSize, 4u);
         EXPECT_EQ(c.iTemporalLayerNum, 3);
         EXPECT_EQ(c.uiIntraPeriod, 32u);
         EXPECT_EQ(c.iNumRefFrame, 2);
       }},
      {"an explicit 3 is still automatic",
       [](auto& p) {
         p.iTemporalLayerNum = 3;
         // The result is the same 2 as in the row above, so a caller's 3 does not reach the coding
         // parameters here.
         p.iNumRefFrame = 3;
       },
       [](const auto& c) { EXPECT_EQ(c.iNumRefFrame, 2); }},
      {"maximum below target is raised",
       [](auto& p) { p.iMaxBitrate = 100000; },
       [](const auto& c) { EXPECT_EQ(c.iMaxBitrate, 500000); }},
      {"maximum 0 stays unspecified", [](auto& p) { p.iMaxBitrate = 0; },
       [](const auto& c) { EXPECT_EQ(c.iMaxBitrate, 0); }},
      {"half a frame per second becomes one",
       [](auto& p) {
         p.fMaxFrameRate = 0.5f;
         // The layer's rate is lowered together with the record's, so the two agree and the row
         // tests the lower bound alone.
         p.sSpatialLayers[0].fFrameRate = 0.5f;
       },
       [](const auto& c) { EXPECT_EQ(c.fMaxFrameRate, 1.0f); }},
      {"90 frames per second become 60",
       [](auto& p) {
         p.fMaxFrameRate = 90;
         p.sSpatialLayers[0].fFrameRate = 90;
       },
       [](const auto& c) {
         EXPECT_EQ(c.fMaxFrameRate, 60.0f);
         EXPECT_EQ(c.sSpatialLayers[0].fFrameRate, 60.0f);
       }},
      {"odd sizes: even input rectangle, layer rounded up, actual kept",
       [](auto& p) {
         p.iPicWidth = 641;
         p.iPicHeight = 481;
         p.sSpatialLayers[0].iVideoWidth = 641;
         p.sSpatialLayers[0].iVideoHeight = 481;
       },
       [](const auto& c) {
         // The input rectangle drops the odd pixel, 641 to 640, while the layer goes up to whole
         // 16-pixel macroblocks: 641 to 41 * 16 = 656 and 481 to 31 * 16 = 496. The actual width
         // keeps the 641 that was asked for.
         EXPECT_EQ(c.sInputRect.iWidth, 640);
         EXPECT_EQ(c.sInputRect.iHeight, 480);
         EXPECT_EQ(c.sSpatialLayers[0].iVideoWidth, 656);
         EXPECT_EQ(c.sSpatialLayers[0].iVideoHeight, 496);
         EXPECT_EQ(c.sLayerStates[0].iActualWidth, 641);
       }},
      {"unknown id strategy keeps the default",
       [](auto& p) { p.eSpsPpsIdStrategy = 5; },
       [](const auto& c) { EXPECT_EQ(c.eSpsPpsIdStrategy, INCREASING_ID); }},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderRig rig;
    // The rows build on this record; the 500000 expected for a raised maximum depends on the
    // bitrates Camera sets.
    SEncParamExt p = EncoderRig::Camera(640, 480);
    c.set(p);
    // This must be an assertion that stops the test: after a failed initialisation the context is
    // null, and the next line dereferences it.
    ASSERT_EQ(rig.encoder().InitializeExt(&p), 0) << rig.All();
    c.check(*rig.ctx()->pSvcParam);
    // One parameter line per initialisation, the complexity mode in it twice.
    EXPECT_EQ(rig.CountPrefix("Info:iUsageType = 0,iPicWidth= "), 1);
    for (const std::string& l : rig.lines()) {
      // Searching backwards from position 0 can match only at the start of the line, so this is a
      // prefix test.
      if (l.rfind("Info:iUsageType", 0) == 0) {
        // The two searches differ in what follows the value, a semicolon or ",iMaxQp", so one
        // occurrence cannot satisfy both.
        EXPECT_NE(l.find(";iComplexityMode = 0;"), std::string::npos);
        EXPECT_NE(l.find(";iComplexityMode = 0,iMaxQp = 51;"),
                  std::string::npos);
      }
    }
    EXPECT_EQ(rig.CountPrefix("Info:sSpatialLayers[0]: .iVideoWidth= "), 1);
  }
}

TEST(EncoderInterfaceTest, RefusesStructuralErrorsWithTheirTexts) {
  // 0 and 5 lie just outside the two ends of the valid range 1 to 4.
  for (int layers : {0, 5}) {
    EncoderRig rig;
    SEncParamExt p = EncoderRig::Camera(320, 192);
    p.iSpatialLayerNum = layers;
    EXPECT_EQ(rig.encoder().InitializeExt(&p), 1);
    EXPECT_TRUE(
        rig.Has("Error:CWelsH264SVCEncoder::Initialize(), invalid "
                "iSpatialLayerNum= " +
                std::to_string(layers) + ", valid at range of [1, 4]."))
        << rig.All();
    EXPECT_EQ(rig.ctx(), nullptr);
  }
  // An odd size is coded one pixel short; the settings read back say so.
  {
    EncoderRig rig;
    SEncParamExt p = EncoderRig::Camera(101, 51);
    ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
    SEncParamExt got{};
    ASSERT_EQ(
        rig.encoder().GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &got), 0);
    EXPECT_EQ(std::pair(got.iPicWidth, got.iPicHeight), std::pair(100, 50));
    EXPECT_EQ(std::pair(got.sSpatialLayers[0].iVideoWidth,
                        got.sSpatialLayers[0].iVideoHeight),
              std::pair(100, 50));
    SEncParamBase base{};
    ASSERT_EQ(
        rig.encoder().GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_BASE, &base),
        0);
    EXPECT_EQ(std::pair(base.iPicWidth, base.iPicHeight), std::pair(100, 50));
    // Handing the settings read back in again codes the same picture: no
    // rebuild, and the layer keeps its size rather than the padded one.
    rig.Clear();
    ASSERT_EQ(
        rig.encoder().SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &got), 0);
    // The log was cleared just before SetOption, so a count of 0 speaks for that call alone; this
    // line is the sign of a rebuild.
    EXPECT_EQ(rig.CountPrefix("Info:WelsEncoderParamAdjust(),bSimulcastAVC"), 0)
        << rig.All();
    SEncParamExt again{};
    ASSERT_EQ(
        rig.encoder().GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &again),
        0);
    // Had the layer taken the padded size, this would read 112 x 64, the next multiples of 16.
    EXPECT_EQ(std::pair(again.sSpatialLayers[0].iVideoWidth,
                        again.sSpatialLayers[0].iVideoHeight),
              std::pair(100, 50));
  }
  {
    EncoderRig rig;
    SEncParamExt p = EncoderRig::Camera(320, 192);
    p.iTemporalLayerNum = 5;
    EXPECT_EQ(rig.encoder().InitializeExt(&p), 1);
    EXPECT_TRUE(
        rig.Has("Error:CWelsH264SVCEncoder::Initialize(), invalid "
                "iTemporalLayerNum= 5, valid at range of [1, 4]."));
  }
  // Pictures EncodeFrame would refuse, every one, are refused here.
  for (auto [w, h] : {std::pair{1, 1}, {2, 2}, {3, 5}, {17, 9}, {15, 16}}) {
    // 17 x 9 and 15 x 16 each have one side that is long enough, so width and height must be
    // tested separately.
    EncoderRig rig;
    SEncParamExt p = EncoderRig::Camera(w, h);
    EXPECT_EQ(rig.encoder().InitializeExt(&p), 1);
    EXPECT_TRUE(rig.Has("Error:CWelsH264SVCEncoder::Initialize(), picture " +
                        std::to_string(w) + " x " + std::to_string(h) +
                        " is less than 16 a side."))
        << rig.All();
    EXPECT_EQ(rig.ctx(), nullptr);
  }
  {
    EncoderRig rig;
    EXPECT_EQ(rig.encoder().InitializeExt(nullptr), 1);
    EXPECT_EQ(rig.encoder().Initialize(nullptr), 1);
    // The pointer value is left out of the comparison. The count of 1 also shows that
    // Initialize(nullptr) does not log under InitializeExt's name.
    EXPECT_EQ(rig.CountPrefix("Error:CWelsH264SVCEncoder::InitializeExt(), "
                              "invalid argv= 0x"),
              1);
  }
  // Values for CheckCodingParamLimits itself. InitializeExt derives the GOP size from the layer
  // count and rounds the period, so these combinations are written directly into the coding
  // parameters.
  struct GopCase {
    uint32_t gop, period;
    const char* text;
  };
  // Each row fails at a different point: 16 is a power of two but too large, 3 is in range but no
  // power of two, 2 is shorter than the GOP of 4, and 6 is longer but no multiple. The text for 0
  // shows that the range is judged before the power of two.
  const GopCase cases[] = {
      {16, 0, "invalid uiGopSize= 16, valid at range of [1, 8]."},
      {0, 0, "invalid uiGopSize= 0, valid at range of [1, 8]."},
      {3, 0,
       "invalid uiGopSize= 3, valid at range of [1, 8] and yield to "
       "power of 2."},
      {4, 2,
       "invalid uiIntraPeriod= 2, valid in case it equals to 0 for "
       "unlimited intra period or exceeds specified uiGopSize= 4."},
      {4, 6,
       "invalid uiIntraPeriod= 6, valid in case it equals to 0 for "
       "unlimited intra period or exceeds specified uiGopSize= 4 also "
       "multiple of it."},
  };
  for (const GopCase& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    SWelsSvcCodingParam p;
    FillDefaultCodingParam(&p);
    p.uiGopSize = c.gop;
    p.uiIntraPeriod = c.period;
    EXPECT_EQ(CheckCodingParamLimits(log.log(), &p), 1);
    EXPECT_TRUE(log.Has(
        std::string("Error:CWelsH264SVCEncoder::Initialize(), ") + c.text))
        << log.All();
  }
}

// One parameter record serves all the steps; between calls only the output rate changes, so the
// GOP of 8 and the input rate of 30 stay in force.
TEST(EncoderInterfaceTest, TemporalTables) {
  SWelsSvcCodingParam p;
  FillDefaultCodingParam(&p);
  p.fMaxFrameRate = 30;
  p.uiGopSize = 8;
  p.sLayerStates[0].fInputFrameRate = 30;
  p.sLayerStates[0].fOutputFrameRate = 30;
  ASSERT_EQ(DetermineTemporalSettings(&p), 0);
  // With a GOP of 8 the id is 3 less the number of times the index halves evenly: odd indices get
  // 3, 2 and 6 get 2, and 4 gets 1. Index 8 starts the next GOP and is 0 again.
  const uint8_t want[9] = {0, 3, 2, 3, 1, 3, 2, 3, 0};
  for (int j = 0; j < 9; ++j)
    EXPECT_EQ(p.sLayerStates[0].uiTemporalIdTable[j], want[j]) << j;
  EXPECT_EQ(p.sLayerStates[0].iHighestTemporalId, 3);
  EXPECT_EQ(p.sLayerStates[0].iDecompositionStages, 3);
  EXPECT_EQ(p.uiGopStages, 3);
  // Half the rate out: only even coding indices are coded.
  p.sLayerStates[0].fOutputFrameRate = 15;
  ASSERT_EQ(DetermineTemporalSettings(&p), 0);
  // 30 in and 15 out is one halving, so odd indices carry 255 in place of an id and the stages
  // fall from 3 to 2.
  EXPECT_EQ(p.sLayerStates[0].uiTemporalIdTable[1], 255);
  EXPECT_EQ(p.sLayerStates[0].uiTemporalIdTable[2], 2);
  EXPECT_EQ(p.sLayerStates[0].iDecompositionStages, 2);
  // 30 in, 20 out is no power of two.
  p.sLayerStates[0].fOutputFrameRate = 20;
  EXPECT_EQ(DetermineTemporalSettings(&p), 16);
  p.sLayerStates[0].fOutputFrameRate = 60;  // more out than in
  EXPECT_EQ(DetermineTemporalSettings(&p), 16);
}

TEST(EncoderInterfaceTest, LifecycleLogsAndCodes) {
  EncoderRig rig;
  CWelsH264SVCEncoder& e = rig.encoder();
  // False succeeds even before initialisation, since there is nothing to do; true needs a context
  // and returns 1.
  EXPECT_EQ(e.ForceIntraFrame(false), 0);
  EXPECT_TRUE(
      rig.Has("Info:CWelsH264SVCEncoder::ForceIntraFrame(),nothing to "
              "do as bIDR set to false"));
  EXPECT_EQ(e.ForceIntraFrame(true), 1);
  int level = 0;
  EXPECT_EQ(e.SetOption(ENCODER_OPTION_BITRATE, &level), 4);
  EXPECT_EQ(e.SetOption(99, &level), 4);
  // The result is 1 and not the 4 of the calls above, so a null trace level is refused before the
  // missing initialisation is noticed.
  EXPECT_EQ(e.SetOption(ENCODER_OPTION_TRACE_LEVEL, nullptr), 1);
  EXPECT_EQ(e.GetOption(ENCODER_OPTION_BITRATE, &level), 4);
  SSourcePicture pic = {};
  SFrameBSInfo info = {};
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = 64;
  pic.iPicHeight = 64;
  // Format and size are acceptable here, which leaves the missing initialisation as the reason for
  // the refusal.
  EXPECT_EQ(e.EncodeFrame(&pic, &info), 1);
  EXPECT_TRUE(
      rig.Has("Error:CWelsH264SVCEncoder::EncodeFrame(), "
              "cmInitParaError."));

  SEncParamExt p = EncoderRig::Camera(320, 192);
  rig.Clear();
  ASSERT_EQ(e.InitializeExt(&p), 0);
  EXPECT_TRUE(
      rig.Has("Info:CWelsH264SVCEncoder::InitEncoder(), openh264 "
              "codec version = 798db86+M"));
  EXPECT_EQ(e.EncodeFrame(nullptr, &info), 1);
  pic.iColorFormat = 0;
  EXPECT_EQ(e.EncodeFrame(&pic, &info), 1);
  EXPECT_TRUE(
      rig.Has("Error:CWelsH264SVCEncoder::EncodeFrame(), wrong "
              "iColorFormat 0"));
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = 15;
  pic.iPicHeight = 720;
  // One short side is enough for a refusal, and its code 5 differs from the 1 given for a null
  // picture or a wrong format.
  EXPECT_EQ(e.EncodeFrame(&pic, &info), 5);
  EXPECT_TRUE(
      rig.Has("Error:Don't support width(15) or height(720) which is "
              "less than 16!"));
  // The same unknown id gave 4 before initialisation; now that a context exists it gives 1.
  EXPECT_EQ(e.SetOption(99, &level), 1);
  EXPECT_EQ(e.EncodeParameterSets(nullptr), 4);

  EXPECT_EQ(e.ForceIntraFrame(true), 0);
  // The frame count is still 0 because the refused EncodeFrame calls above did not advance it.
  EXPECT_TRUE(rig.Has("Info:ForceCodingIDR(iDid 0-0)at InputFrameCount=0\n"));
  EXPECT_TRUE(rig.ctx()->pSvcParam->sLayerStates[0].bEncCurFrmAsIdrFlag);
  EXPECT_EQ(rig.ctx()->sEncoderStatistics[0].uiIDRReqNum, 1u);

  // Initialising again re-initialises.
  ASSERT_EQ(e.InitializeExt(&p), 0);
  EXPECT_TRUE(
      rig.Has("Warning:CWelsH264SVCEncoder::Initialize(), "
              "reinitialize, m_bInitialFlag= 1."));
  // Initialising again may have logged the same closing lines, so they are dropped before the
  // counts below.
  rig.Clear();
  EXPECT_EQ(e.Uninitialize(), 0);
  // A second call succeeds without repeating the closing lines, hence the counts of 1.
  EXPECT_EQ(e.Uninitialize(), 0);
  EXPECT_EQ(rig.Count("Info:CWelsH264SVCEncoder::Uninitialize(), openh264 "
                      "codec version = 798db86+M."),
            1);
  EXPECT_EQ(rig.Count("Info:FreeMemorySvc(), verify memory usage (0 bytes) "
                      "after free.."),
            1);

  // A trace level of 1 keeps only errors.
  level = WELS_LOG_ERROR;
  EXPECT_EQ(e.SetOption(ENCODER_OPTION_TRACE_LEVEL, &level), 0);
  rig.Clear();
  ASSERT_EQ(e.InitializeExt(&p), 0);
  // The level was set while no context existed and still silences the information lines that a
  // successful initialisation logs.
  EXPECT_TRUE(rig.lines().empty()) << rig.All();
}

TEST(EncoderInterfaceTest, BaseRecordAndFactory) {
  EncoderRig rig;
  SEncParamBase b = {};
  b.iPicWidth = 250;
  b.iPicHeight = 130;
  b.iTargetBitrate = 300000;
  b.iRCMode = RC_OFF_MODE;
  b.fMaxFrameRate = 0.5f;
  ASSERT_EQ(rig.encoder().Initialize(&b), 0) << rig.All();
  const SWelsSvcCodingParam& c = *rig.ctx()->pSvcParam;
  EXPECT_EQ(c.fMaxFrameRate, 1.0f);
  // The base record follows the same rounding: 250 to 16 * 16 = 256 and 130 to 9 * 16 = 144, with
  // 250 kept as the actual width.
  EXPECT_EQ(c.sSpatialLayers[0].iVideoWidth, 256);
  EXPECT_EQ(c.sSpatialLayers[0].iVideoHeight, 144);
  EXPECT_EQ(c.sLayerStates[0].iActualWidth, 250);
  EXPECT_EQ(c.sSpatialLayers[0].iSpatialBitrate, 300000);

  ISVCEncoder* encoder = nullptr;
  ASSERT_EQ(WelsCreateSVCEncoder(&encoder), 0);
  ASSERT_NE(encoder, nullptr);
  // An encoder that was not initialised may still be uninitialised, with result 0.
  EXPECT_EQ(encoder->Uninitialize(), 0);
  WelsDestroySVCEncoder(encoder);
  // Destroying null is allowed, whereas creating into a null pointer returns 1.
  WelsDestroySVCEncoder(nullptr);
  EXPECT_EQ(WelsCreateSVCEncoder(nullptr), 1);
}

}  // namespace
