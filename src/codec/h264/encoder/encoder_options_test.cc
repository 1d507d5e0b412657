// The option table of the encoder object: results, stored values and log
// lines for the cases that matter, and the refusals that keep the record
// and the encoder consistent (unsafe layer indices, borrowed texts, failed
// re-initialisations, unknown strategies, impossible sizes).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/rate_control.h"
#include "codec/h264/encoder/rate_control_driver.h"
#include "codec/h264/encoder/testing/encoder_rig.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace h264_testing::options_test {

using namespace WelsEnc;

constexpr char kOptTestPrefix[] = "CWelsH264SVCEncoder::SetOption():";

// An initialised QCIF camera encoder in the bitrate mode.
struct OptionsRig {
  explicit OptionsRig(bool rcc = false, int32_t strategy = INCREASING_ID) {
    SEncParamExt p = EncoderRig::Camera(176, 144);
    p.iRCMode = RC_BITRATE_MODE;
    p.iTargetBitrate = 300000;
    p.iMaxBitrate = 2000000;
    p.bEnableRCC = rcc;
    p.eSpsPpsIdStrategy = strategy;
    p.sSpatialLayers[0].iSpatialBitrate = 300000;
    p.sSpatialLayers[0].iMaxSpatialBitrate = 2000000;
    p.sSpatialLayers[0].uiLevelIdc = LEVEL_3_1;
    ok = rig.encoder().InitializeExt(&p) == 0;
    rig.Clear();
  }
  int Set(int id, void* v) { return rig.encoder().SetOption(id, v); }
  int Get(int id, void* v) { return rig.encoder().GetOption(id, v); }
  SWelsSvcCodingParam* p() { return rig.ctx()->pSvcParam; }
  bool Logged(const char* level, const std::string& text) const {
    return rig.Has(std::string(level) + ":" + kOptTestPrefix + text);
  }
  // Codes QCIF frame f; its bytes, or -1.
  int Frame(int f) {
    yuv.assign(176 * 144 * 3 / 2, 128);
    for (int i = 0; i < 176 * 144; ++i)
      yuv[i] = static_cast<uint8_t>((i % 176 + f * 3) * 7 + i / 176);
    SSourcePicture s{};
    s.iColorFormat = videoFormatI420;
    s.iPicWidth = 176;
    s.iPicHeight = 144;
    s.iStride[0] = 176;
    s.iStride[1] = s.iStride[2] = 88;
    s.pData[0] = yuv.data();
    s.pData[1] = yuv.data() + 176 * 144;
    s.pData[2] = s.pData[1] + 88 * 72;
    s.uiTimeStamp = f * 1000 / 30;
    SFrameBSInfo info{};
    if (rig.encoder().EncodeFrame(&s, &info) != 0)
      return -1;
    return info.iFrameSizeInBytes;
  }
  EncoderRig rig;
  std::vector<uint8_t> yuv;
  bool ok = false;
};

TEST(EncoderOptionsTest, BitrateQpLevelAndIntraPeriod) {
  OptionsRig o;
  ASSERT_TRUE(o.ok);
  SBitrateInfo all{4, 800000};
  EXPECT_EQ(o.Set(ENCODER_OPTION_BITRATE, &all), 0);
  EXPECT_EQ(o.p()->iTargetBitrate, 800000);
  EXPECT_EQ(o.p()->sSpatialLayers[0].iSpatialBitrate, 800000);
  EXPECT_TRUE(o.Logged("Info",
                       "ENCODER_OPTION_BITRATE layerId= 4,iSpatialBitrate = "
                       "800000"));
  // Layers outside 0..4, negative ones too, are refused with the text.
  for (int32_t layer : {5, -1, -1000}) {
    SCOPED_TRACE(layer);
    o.rig.Clear();
    SBitrateInfo b{layer, 500000};
    EXPECT_EQ(o.Set(ENCODER_OPTION_BITRATE, &b), 1);
    EXPECT_TRUE(o.Logged(
        "Error", "ENCODER_OPTION_BITRATE,iLayer = " + std::to_string(layer)));
    EXPECT_EQ(o.Set(ENCODER_OPTION_MAX_BITRATE, &b), 1);
    EXPECT_EQ(o.Get(ENCODER_OPTION_BITRATE, &b), 1);
  }
  EXPECT_EQ(o.p()->sSpatialLayers[0].iSpatialBitrate, 800000);
  SBitrateInfo got{0, 0};
  EXPECT_EQ(o.Get(ENCODER_OPTION_BITRATE, &got), 0);
  EXPECT_EQ(got.iBitrate, 800000);

  struct QpCase {
    int32_t min, max, result;
  };
  const QpCase kQp[] = {{20, 10, 1}, {10, 52, 1}, {-1, 30, 1}, {0, 51, 0}};
  for (const QpCase& c : kQp) {
    SCOPED_TRACE(testing::Message() << c.min << ".." << c.max);
    o.rig.Clear();
    SQpRange q{c.min, c.max};
    EXPECT_EQ(o.Set(ENCODER_OPTION_MINMAX_QP, &q), c.result);
    EXPECT_EQ(o.Logged("Error", "ENCODER_OPTION_MINMAX_QP, error!"),
              c.result == 1);
  }
  EXPECT_EQ(o.p()->iMinQp, 0);
  EXPECT_EQ(o.p()->iMaxQp, 51);
  // Rate control takes the range, its temporal layers derived from it.
  SQpRange q{12, 40};
  ASSERT_EQ(o.Set(ENCODER_OPTION_MINMAX_QP, &q), 0);
  const SRcLayerState& rc = RateControlForTesting(o.rig.ctx())->pWelsSvcRc[0];
  EXPECT_EQ(rc.iMinQp, 12);
  EXPECT_EQ(rc.iMaxQp, 40);
  EXPECT_EQ(rc.pTemporalOverRc[0].iTlMinQp, 12);
  EXPECT_EQ(rc.pTemporalOverRc[0].iTlMaxQp, 40);

  // Level 33 is no level: automatic. Option 15 shares option 14's text.
  SLevelInfo lv{0, 33};
  EXPECT_EQ(o.Set(ENCODER_OPTION_LEVEL, &lv), 0);
  EXPECT_EQ(o.p()->sSpatialLayers[0].uiLevelIdc, 0);
  EXPECT_TRUE(o.Logged("Info",
                       "ENCODER_OPTION_LEVEL,layerId = 0,expected level = "
                       "33,actual level = 0"));
  for (int32_t layer : {4, -2}) {
    o.rig.Clear();
    SLevelInfo bad{layer, 31};
    EXPECT_EQ(o.Set(ENCODER_OPTION_LEVEL, &bad), 1);
    SProfileInfo badp{layer, PRO_MAIN};
    EXPECT_EQ(o.Set(ENCODER_OPTION_PROFILE, &badp), 1);
    EXPECT_EQ(o.rig.Count("Error:" + std::string(kOptTestPrefix) +
                          "ENCODER_OPTION_PROFILE,iLayer = " +
                          std::to_string(layer) + "(rang0-3)"),
              2)
        << o.rig.All();
  }

  int32_t period = -5;
  EXPECT_EQ(o.Set(ENCODER_OPTION_IDR_INTERVAL, &period), 0);
  EXPECT_EQ(o.p()->uiIntraPeriod, 0u);
  period = 90;
  EXPECT_EQ(o.Set(ENCODER_OPTION_IDR_INTERVAL, &period), 0);
  EXPECT_TRUE(o.Logged("Info",
                       "ENCODER_OPTION_IDR_INTERVAL uiIntraPeriod updated to "
                       "90"));
  int32_t read = 0;
  EXPECT_EQ(o.Get(ENCODER_OPTION_IDR_INTERVAL, &read), 0);
  EXPECT_EQ(read, 90);

  o.rig.Clear();
  int32_t vary = 250;
  EXPECT_EQ(o.Set(ENCODER_OPTION_BITS_VARY_PERCENTAGE, &vary), 0);
  EXPECT_EQ(o.p()->iBitsVaryPercentage, 100);
  EXPECT_TRUE(o.Logged("Info",
                       "ENCODER_OPTION_BITS_VARY_PERCENTAGE,"
                       "iBitsVaryPercentage = 250"));
}

TEST(EncoderOptionsTest, ResultsByIdAndInitialisation) {
  {
    EncoderRig bare;  // not initialised
    WelsTraceCallback sink = nullptr;
    EXPECT_EQ(bare.encoder().SetOption(ENCODER_OPTION_TRACE_CALLBACK, &sink),
              0);
    float fps = 30.0f;
    EXPECT_EQ(bare.encoder().SetOption(ENCODER_OPTION_FRAME_RATE, &fps), 4);
    EXPECT_EQ(bare.encoder().GetOption(ENCODER_OPTION_FRAME_RATE, &fps), 4);
  }
  OptionsRig o;
  ASSERT_TRUE(o.ok);
  int32_t v = 1;
  EXPECT_EQ(o.Get(ENCODER_OPTION_RC_MODE, &v), 1);
  EXPECT_EQ(o.Set(42, &v), 1);
  EXPECT_EQ(o.Set(1000, &v), 1);
  EXPECT_EQ(o.Set(ENCODER_OPTION_RC_MODE, nullptr), 1);
  EXPECT_EQ(o.Get(ENCODER_OPTION_RC_MODE, nullptr), 1);
  // Get-only.
  SEncoderStatistics st{};
  EXPECT_EQ(o.Set(ENCODER_OPTION_GET_STATISTICS, &st), 0);
  EXPECT_TRUE(o.Logged("Warning",
                       "ENCODER_OPTION_GET_STATISTICS: this option is "
                       "get-only!"));

  // Frame rate: 0 or less refused, the rest clamped to 1..60.
  float fps = 0;
  EXPECT_EQ(o.Set(ENCODER_OPTION_FRAME_RATE, &fps), 1);
  fps = 75;
  EXPECT_EQ(o.Set(ENCODER_OPTION_FRAME_RATE, &fps), 0);
  float got = 0;
  EXPECT_EQ(o.Get(ENCODER_OPTION_FRAME_RATE, &got), 0);
  EXPECT_FLOAT_EQ(got, 60);
  fps = 30;
  EXPECT_EQ(o.Set(ENCODER_OPTION_FRAME_RATE, &fps), 0);

  // Complexity: with block copy on a non-zero mode becomes low complexity.
  int32_t mode = 2;
  o.p()->bEnableIBC = true;
  EXPECT_EQ(o.Set(ENCODER_OPTION_COMPLEXITY, &mode), 0);
  EXPECT_TRUE(o.Logged("Warning",
                       "ENCODER_OPTION_COMPLEXITY,iComplexityMode = 2 is "
                       "changed to LOW_COMPLEXITY automatically for SCC "
                       "nonNorm change"));
  int32_t read = -1;
  EXPECT_EQ(o.Get(ENCODER_OPTION_COMPLEXITY, &read), 0);
  EXPECT_EQ(read, 0);
  o.p()->bEnableIBC = false;
  EXPECT_EQ(o.Set(ENCODER_OPTION_COMPLEXITY, &mode), 0);
  EXPECT_EQ(o.p()->iComplexityMode, 2);

  // Statistics of the top layer after three frames; the window fields are
  // the caller's.
  for (int f = 0; f < 3; ++f)
    ASSERT_GE(o.Frame(f), 0);
  st.iStatisticsTs = 77;
  st.iTotalEncodedBytes = 5;
  EXPECT_EQ(o.Get(ENCODER_OPTION_GET_STATISTICS, &st), 0);
  EXPECT_EQ(st.uiWidth, 176u);
  EXPECT_EQ(st.uiHeight, 144u);
  EXPECT_EQ(st.uiInputFrameCount, 3u);
  EXPECT_GE(st.uiIDRSentNum, 1u);
  EXPECT_EQ(st.iStatisticsTs, 77);
  EXPECT_EQ(st.iTotalEncodedBytes, 5u);
}

TEST(EncoderOptionsTest, TextsAndLayerIndicesAreSafe) {
  OptionsRig o;
  ASSERT_TRUE(o.ok);
  // The path is copied: the caller's buffer may change or go.
  std::string path = "/tmp/encoder-work";
  EXPECT_EQ(o.Set(ENCODER_OPTION_CURRENT_PATH, path.data()), 0);
  path.assign(path.size(), 'x');
  EXPECT_STREQ(o.p()->szCurrentPath, "/tmp/encoder-work");
  std::string too_long(sizeof(o.p()->szCurrentPath), 'a');
  EXPECT_EQ(o.Set(ENCODER_OPTION_CURRENT_PATH, too_long.data()), 1);
  EXPECT_STREQ(o.p()->szCurrentPath, "/tmp/encoder-work");

  // A dump name only for layers 0..3, cut to 255 characters.
  std::string name(300, 'n');
  for (int32_t layer : {4, -1, 100}) {
    SDumpLayer d{layer, name.data()};
    EXPECT_EQ(o.Set(ENCODER_OPTION_DUMP_FILE, &d), 1) << layer;
  }
  SDumpLayer d{3, name.data()};
  EXPECT_EQ(o.Set(ENCODER_OPTION_DUMP_FILE, &d), 0);
  EXPECT_EQ(std::strlen(o.p()->sLayerStates[3].szReconFileName), 255u);
}

TEST(EncoderOptionsTest, StrategyAndLongTermChanges) {
  OptionsRig o;
  ASSERT_TRUE(o.ok);
  // An unknown strategy is refused, not reported as done.
  int32_t s = 5;
  EXPECT_EQ(o.Set(ENCODER_OPTION_SPS_PPS_ID_STRATEGY, &s), 1);
  EXPECT_TRUE(
      o.rig.Has("Error: CWelsH264SVCEncoder::SetOption "
                "eSpsPpsIdStrategy(5) not in valid range, unchanged! "
                "existing=1"))
      << o.rig.All();
  EXPECT_EQ(o.p()->eSpsPpsIdStrategy, INCREASING_ID);
  s = SPS_LISTING;
  EXPECT_EQ(o.Set(ENCODER_OPTION_SPS_PPS_ID_STRATEGY, &s), 1);
  EXPECT_EQ(o.p()->eSpsPpsIdStrategy, INCREASING_ID);
  s = CONSTANT_ID;
  EXPECT_EQ(o.Set(ENCODER_OPTION_SPS_PPS_ID_STRATEGY, &s), 0);
  EXPECT_EQ(o.p()->eSpsPpsIdStrategy, CONSTANT_ID);

  // Long-term references on: the encoder is rebuilt and says so.
  SLTRConfig ltr{true, 2};
  o.rig.Clear();
  EXPECT_EQ(o.Set(ENCODER_OPTION_LTR, &ltr), 0) << o.rig.All();
  EXPECT_TRUE(o.p()->bEnableLongTermReference);
  EXPECT_TRUE(o.Logged("Info",
                       "ENCODER_OPTION_LTR,expected bEnableLongTermReference "
                       "= 1,expeced iLTRRefNum = 2,actual "
                       "bEnableLongTermReference = 1,actual iLTRRefNum = 2"));
  ASSERT_GE(o.Frame(0), 0);
  // A re-initialisation that fails comes back as a failure.
  o.rig.encoder().FailAllocationAtForTesting(3);
  ltr.bEnableLongTermReference = false;
  EXPECT_EQ(o.Set(ENCODER_OPTION_LTR, &ltr), 1);
  EXPECT_EQ(o.rig.ctx(), nullptr);
}

TEST(EncoderOptionsTest, ResolutionChangeChecksBeforeChanging) {
  struct SizeCase {
    bool rcc;
    int32_t strategy;
    int32_t w, h;
    int result;
    const char* warning;  // "" none
  };
  const SizeCase kCases[] = {
      {true, INCREASING_ID, 176, 144, 0,
       "ENCODER_OPTION_RESOLUTION_CHANGE, resolution has no change, invalid "
       "setting!"},
      // Odd sizes round down to even before the comparison.
      {true, INCREASING_ID, 177, 145, 0,
       "ENCODER_OPTION_RESOLUTION_CHANGE, resolution has no change, invalid "
       "setting!"},
      {false, INCREASING_ID, 320, 240, 1,
       "ENCODER_OPTION_RESOLUTION_CHANGE, encoder not initialized or "
       "!bEnableRCC, need to use ENCODER_OPTION_SVC_ENCODE_PARAM_EXT "
       "setOption!"},
      {true, SPS_LISTING, 320, 240, 1,
       "ENCODER_OPTION_RESOLUTION_CHANGE, eSpsPpsIdStrategy=SPS_LISTING or "
       "CONSTANT_ID, or bSimulcastAVC, need to use "
       "ENCODER_OPTION_SVC_ENCODE_PARAM_EXT setOption!"},
      {true, CONSTANT_ID, 320, 240, 1,
       "ENCODER_OPTION_RESOLUTION_CHANGE, eSpsPpsIdStrategy=SPS_LISTING or "
       "CONSTANT_ID, or bSimulcastAVC, need to use "
       "ENCODER_OPTION_SVC_ENCODE_PARAM_EXT setOption!"},
      {true, INCREASING_ID, 15, 240, 1, ""},
      {true, INCREASING_ID, 320, 0, 1, ""},
      {true, INCREASING_ID, -320, 240, 1, ""},
      {true, INCREASING_ID, 4098, 2304, 1, ""},  // above 9,437,184 samples
  };
  for (const SizeCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " rcc " << c.rcc
                                    << " strategy " << c.strategy);
    OptionsRig o(c.rcc, c.strategy);
    ASSERT_TRUE(o.ok);
    ASSERT_GE(o.Frame(0), 0);
    o.rig.Clear();
    SResolution r{c.w, c.h};
    EXPECT_EQ(o.Set(ENCODER_OPTION_RESOLUTION_CHANGE, &r), c.result);
    if (*c.warning) {
      EXPECT_TRUE(o.Logged("Warning", c.warning)) << o.rig.All();
    }
    // Nothing was resized.
    EXPECT_EQ(o.p()->sInputRect.iWidth, 176);
    EXPECT_EQ(o.p()->sInputRect.iHeight, 144);
    EXPECT_EQ(o.p()->sLayerStates[0].iActualWidth, 176);
    EXPECT_GE(o.Frame(1), 0);
  }
}

// Codes a moving gradient of w x h into `stream`; the frame type, or -1.
int CodeSizedFrame(CWelsH264SVCEncoder& enc,
                   int w,
                   int h,
                   int f,
                   std::string* stream) {
  std::vector<uint8_t> yuv(static_cast<size_t>(w) * h * 3 / 2, 128);
  for (int i = 0; i < w * h; ++i)
    yuv[i] = static_cast<uint8_t>((i % w + f * 3) * 5 + i / w * 2);
  SSourcePicture s{};
  s.iColorFormat = videoFormatI420;
  s.iPicWidth = w;
  s.iPicHeight = h;
  s.iStride[0] = w;
  s.iStride[1] = s.iStride[2] = w / 2;
  s.pData[0] = yuv.data();
  s.pData[1] = yuv.data() + w * h;
  s.pData[2] = s.pData[1] + (w / 2) * (h / 2);
  s.uiTimeStamp = f * 1000 / 30;
  SFrameBSInfo info{};
  if (enc.EncodeFrame(&s, &info) != 0)
    return -1;
  for (int l = 0; l < info.iLayerNum; ++l) {
    int size = 0;
    for (int n = 0; n < info.sLayerInfo[l].iNalCount; ++n)
      size += info.sLayerInfo[l].pNalLengthInByte[n];
    stream->append(reinterpret_cast<const char*>(info.sLayerInfo[l].pBsBuf),
                   size);
  }
  return info.eFrameType;
}

// A resize while encoding: the encoder object goes on at the new size (a
// height off the macroblock grid, so cropped), the switch is a key picture
// with new parameter sets, the statistics count one change, and the whole
// stream decodes strictly with ffmpeg at both sizes.
TEST(EncoderOptionsTest, ResolutionChangeInPlaceWhileEncoding) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffprobe", "ffmpeg"}));
  OptionsRig o(true);
  ASSERT_TRUE(o.ok);
  CWelsH264SVCEncoder& enc = o.rig.encoder();
  std::string stream;
  std::vector<int> types;
  for (int f = 0; f < 4; ++f)
    types.push_back(CodeSizedFrame(enc, 176, 144, f, &stream));
  RcLearntState before, after;
  RcSaveLearntState(o.rig.ctx(), &before);
  SResolution r{240, 136};
  ASSERT_EQ(o.Set(ENCODER_OPTION_RESOLUTION_CHANGE, &r), 0) << o.rig.All();
  // Rate control goes on from its models, scaled to the new picture
  // (99 macroblocks before, 15 x 9 after), not from the start-up table.
  RcSaveLearntState(o.rig.ctx(), &after);
  EXPECT_EQ(after.layers[0].idr_count, before.layers[0].idr_count);
  ASSERT_FALSE(before.layers[0].temporal.empty());
  ASSERT_FALSE(after.layers[0].temporal.empty());
  EXPECT_NE(before.layers[0].temporal[0].iLinearCmplx, 0);
  EXPECT_EQ(after.layers[0].temporal[0].iLinearCmplx,
            before.layers[0].temporal[0].iLinearCmplx * 135 / 99);
  EXPECT_EQ(o.p()->sInputRect.iWidth, 240);
  EXPECT_EQ(o.p()->sSpatialLayers[0].iVideoHeight, 144);  // aligned
  EXPECT_EQ(o.p()->sLayerStates[0].iActualHeight, 136);
  EXPECT_FALSE(o.p()->bEnableBackgroundDetection);
  for (int f = 4; f < 8; ++f)
    types.push_back(CodeSizedFrame(enc, 240, 136, f, &stream));
  EXPECT_EQ(types, (std::vector<int>{videoFrameTypeIDR, videoFrameTypeP,
                                     videoFrameTypeP, videoFrameTypeP,
                                     videoFrameTypeIDR, videoFrameTypeP,
                                     videoFrameTypeP, videoFrameTypeP}));
  SEncoderStatistics st{};
  ASSERT_EQ(o.Get(ENCODER_OPTION_GET_STATISTICS, &st), 0);
  EXPECT_EQ(st.uiResolutionChangeTimes, 1u);
  EXPECT_EQ(st.uiInputFrameCount, 8u);
  // Nothing to keep before the first frame: the record sets the size.
  OptionsRig fresh(true);
  ASSERT_TRUE(fresh.ok);
  EXPECT_EQ(fresh.Set(ENCODER_OPTION_RESOLUTION_CHANGE, &r), 1);

  test::ScopedTempDir dir;
  const std::string path = dir.path() + "/resize.h264";
  ASSERT_TRUE(test::WriteStringToFile(path, stream));
  int exit_code = -1;
  const std::string frames = test::RunProgram(
      {"ffprobe", "-v", "error", "-err_detect", "explode", "-show_entries",
       "frame=width,height,key_frame", "-of", "csv=p=0", path},
      &exit_code);
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(frames,
            "1,176,144\n0,176,144\n0,176,144\n0,176,144\n"
            "1,240,136\n0,240,136\n0,240,136\n0,240,136\n");
  std::string err;
  test::RunProgram(
      {"ffmpeg", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"},
      &exit_code, &err);
  EXPECT_EQ(exit_code, 0) << err;
}

}  // namespace h264_testing::options_test
