// Settings changed while the encoder runs: the record edits themselves, and
// through the option operation a bitrate change that the next pictures
// follow without a re-initialisation, and a forced IDR that also restarts
// rate control's maximum-bitrate windows.
#include "codec/h264/encoder/encoder_runtime.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/param_validation.h"
#include "codec/h264/encoder/rate_control.h"
#include "codec/h264/encoder/rate_control_driver.h"
#include "codec/h264/encoder/testing/encoder_rig.h"
#include "codec/h264/encoder/testing/svc_header_reader.h"
#include "testing/h264_check.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace h264_testing::runtime_test {

using namespace WelsEnc;

SWelsSvcCodingParam TwoLayers(int32_t rate0, int32_t rate1) {
  SWelsSvcCodingParam p{};
  FillDefaultCodingParam(&p);
  p.iSpatialLayerNum = 2;
  const int32_t rates[2] = {rate0, rate1};
  for (int i = 0; i < 2; ++i) {
    p.sSpatialLayers[i].iSpatialBitrate = rates[i];
    p.sSpatialLayers[i].iMaxSpatialBitrate = 4000000;
    p.sSpatialLayers[i].fFrameRate = 30;
    p.sSpatialLayers[i].uiLevelIdc = LEVEL_5_1;
  }
  return p;
}

TEST(EncoderRuntimeTest, BitratesAreSharedAndCapped) {
  // The target over the layers in proportion to their present rates.
  SWelsSvcCodingParam p = TwoLayers(250000, 750000);
  p.iTargetBitrate = 2000000;
  EXPECT_EQ(ApplyLayerBitrate(nullptr, &p, 4), 0);
  EXPECT_EQ(p.sSpatialLayers[0].iSpatialBitrate, 500000);
  EXPECT_EQ(p.sSpatialLayers[1].iSpatialBitrate, 1500000);
  // A rate above its layer's maximum is refused.
  p.sSpatialLayers[1].iSpatialBitrate = 5000000;
  EXPECT_EQ(ApplyLayerBitrate(nullptr, &p, 1), 2);

  // Bits-vary 10 % caps a maximum of 2000000 on 1000000 at 1100000, and
  // never raises a lower one.
  SWelsSvcCodingParam v = TwoLayers(1000000, 1000000);
  v.sSpatialLayers[0].iMaxSpatialBitrate = 2000000;
  v.sSpatialLayers[1].iMaxSpatialBitrate = 1050000;
  EXPECT_EQ(WelsEncoderApplyBitVaryRang(nullptr, &v, 10), 0);
  EXPECT_EQ(v.sSpatialLayers[0].iMaxSpatialBitrate, 1100000);
  EXPECT_EQ(v.sSpatialLayers[1].iMaxSpatialBitrate, 1050000);
}

TEST(EncoderRuntimeTest, MaximumFrameRateKeepsEachLayersRatio) {
  struct Case {
    float in, out, most, new_out;
  };
  const Case kCases[] = {
      {30, 15, 60, 30},  // half the input stays half
      {30, 30, 10, 10},
      {30, 10, 15, 15},  // 5 fps would be below 6: the maximum
      {0, 0, 20, 20},    // no input rate yet: the maximum
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.in << "/" << c.out << " -> " << c.most);
    SWelsSvcCodingParam p{};
    FillDefaultCodingParam(&p);
    p.sLayerStates[0].fInputFrameRate = c.in;
    p.sLayerStates[0].fOutputFrameRate = c.out;
    p.fMaxFrameRate = c.most;
    ApplyMaxFrameRate(&p);
    EXPECT_FLOAT_EQ(p.sLayerStates[0].fInputFrameRate, c.most);
    EXPECT_FLOAT_EQ(p.sLayerStates[0].fOutputFrameRate, c.new_out);
    EXPECT_FLOAT_EQ(p.sSpatialLayers[0].fFrameRate, c.new_out);
  }
}

// A QCIF camera stream in the bitrate mode.
struct RuntimeStream {
  explicit RuntimeStream(int32_t max_bitrate = 1000000) {
    SEncParamExt p = EncoderRig::Camera(176, 144);
    p.iRCMode = RC_BITRATE_MODE;
    p.iTargetBitrate = 80000;
    p.iMaxBitrate = max_bitrate;
    p.fMaxFrameRate = 15;
    p.uiIntraPeriod = 0;
    // Every IDR after the first is then one a change caused.
    p.bEnableSceneChangeDetect = false;
    p.sSpatialLayers[0].fFrameRate = 15;
    p.sSpatialLayers[0].iSpatialBitrate = 80000;
    p.sSpatialLayers[0].iMaxSpatialBitrate = max_bitrate;
    ok = rig.encoder().InitializeExt(&p) == 0;
  }
  // Codes frame f; returns its bytes (0 skipped), -1 on failure.
  int Frame(int f, int* type) {
    yuv.resize(176 * 144 * 3 / 2);
    uint32_t seed = 99u + static_cast<uint32_t>(f) * 131u;
    for (size_t i = 0; i < yuv.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      yuv[i] = static_cast<uint8_t>(
          i < 176 * 144 ? ((i % 176 + f) / 6 % 2) * 90 + 60 + (seed >> 28)
                        : 128);
    }
    SSourcePicture s{};
    s.iColorFormat = videoFormatI420;
    s.iPicWidth = 176;
    s.iPicHeight = 144;
    s.iStride[0] = 176;
    s.iStride[1] = s.iStride[2] = 88;
    s.pData[0] = yuv.data();
    s.pData[1] = yuv.data() + 176 * 144;
    s.pData[2] = s.pData[1] + 88 * 72;
    s.uiTimeStamp = f * 1000 / 15;
    SFrameBSInfo info{};
    if (rig.encoder().EncodeFrame(&s, &info) != 0)
      return -1;
    *type = info.eFrameType;
    return info.iFrameSizeInBytes;
  }
  EncoderRig rig;
  std::vector<uint8_t> yuv;
  bool ok = false;
};

TEST(EncoderRuntimeTest, BitrateChangeIsFollowedWithoutReinitialisation) {
  RuntimeStream s;
  ASSERT_TRUE(s.ok);
  EncoderContext* before = s.rig.ctx();
  int64_t low = 0, high = 0;
  for (int f = 0; f < 60; ++f) {
    if (f == 30) {
      s.rig.Clear();
      SBitrateInfo b{4, 320000};
      ASSERT_EQ(s.rig.encoder().SetOption(ENCODER_OPTION_BITRATE, &b), 0);
      float fps = 15;
      ASSERT_EQ(s.rig.encoder().SetOption(ENCODER_OPTION_FRAME_RATE, &fps), 0);
    }
    int type = 0;
    const int bytes = s.Frame(f, &type);
    ASSERT_GE(bytes, 0) << s.rig.All();
    if (f >= 30)
      EXPECT_NE(type, videoFrameTypeIDR) << "frame " << f;
    // The second of each half, after the first settled.
    if (f >= 15 && f < 30)
      low += bytes;
    if (f >= 45)
      high += bytes;
  }
  EXPECT_EQ(s.rig.ctx(), before);
  EXPECT_EQ(s.rig.CountPrefix("WelsInitEncoderExt"), 0) << s.rig.All();
  EXPECT_EQ(s.rig.ctx()->pSvcParam->sSpatialLayers[0].iSpatialBitrate, 320000);
  EXPECT_EQ(RateControlForTesting(s.rig.ctx())->pWelsSvcRc[0].iPrevBitrate,
            320000);
  // Four times the rate: well over twice the bytes.
  EXPECT_GT(high, 2 * low) << low << " then " << high;
}

TEST(EncoderRuntimeTest, ForcedIdrRestartsTheMaximumBitrateWindows) {
  RuntimeStream s;
  ASSERT_TRUE(s.ok);
  int type = 0;
  for (int f = 0; f < 3; ++f)
    ASSERT_GE(s.Frame(f, &type), 0);
  RcContext* rc = RateControlForTesting(s.rig.ctx());
  ASSERT_NE(rc, nullptr);
  EXPECT_TRUE(rc->bMaxBrWindowOn);
  ASSERT_EQ(s.rig.encoder().ForceIntraFrame(true, 0), 0);
  EXPECT_FALSE(rc->bMaxBrWindowOn);
  ASSERT_GE(s.Frame(3, &type), 0);
  EXPECT_EQ(type, videoFrameTypeIDR);
  EXPECT_TRUE(rc->bMaxBrWindowOn);
}

TEST(EncoderRuntimeTest, RefusedRuntimeOptionsChangeNothing) {
  RuntimeStream s;
  ASSERT_TRUE(s.ok);
  SWelsSvcCodingParam* p = s.rig.ctx()->pSvcParam;
  float nan = std::nanf("");
  EXPECT_NE(s.rig.encoder().SetOption(ENCODER_OPTION_FRAME_RATE, &nan), 0);
  EXPECT_FLOAT_EQ(p->fMaxFrameRate, 15);
  const SBitrateInfo kRefused[] = {{0, 0}, {0, -5}, {1, 100000}, {5, 100000}};
  for (const SBitrateInfo& b : kRefused) {
    SBitrateInfo copy = b;
    EXPECT_NE(s.rig.encoder().SetOption(ENCODER_OPTION_BITRATE, &copy), 0)
        << b.iLayer << " " << b.iBitrate;
  }
  EXPECT_EQ(p->sSpatialLayers[0].iSpatialBitrate, 80000);
  // A rate of 0 or below is not a rate: refused, the rate kept.
  float zero = 0;
  EXPECT_EQ(s.rig.encoder().SetOption(ENCODER_OPTION_FRAME_RATE, &zero), 1);
  EXPECT_FLOAT_EQ(p->fMaxFrameRate, 15);
  int type = 0;
  EXPECT_GE(s.Frame(0, &type), 0);
}

// Each adjustment validates the record again: an unchanged record must come
// out unchanged however often, the size-limited slice budget included.
TEST(EncoderRuntimeTest, RepeatedAdjustmentsLeaveTheRecordAlone) {
  SEncParamExt p = EncoderRig::Camera(176, 144);
  p.iRCMode = RC_BITRATE_MODE;
  p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
  p.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 1200;
  EncoderRig rig;
  ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
  const SWelsSvcCodingParam* cur = rig.ctx()->pSvcParam;
  const uint32_t budget = cur->sLayerStates[0].uiSliceSizeBudget;
  int preset = cur->iPreset;
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(rig.encoder().SetOption(ENCODER_OPTION_PRESET, &preset), 0) << i;
  cur = rig.ctx()->pSvcParam;
  EXPECT_EQ(cur->sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint, 1200u);
  EXPECT_EQ(cur->sLayerStates[0].uiSliceSizeBudget, budget);
}

// A preset that turns adaptive quantisation on rebuilds the context; the
// statistics of the stream carry on across it.
TEST(EncoderRuntimeTest, StatisticsSurviveAReinitialisation) {
  RuntimeStream s;
  ASSERT_TRUE(s.ok);
  int type = 0;
  for (int f = 0; f < 4; ++f)
    ASSERT_GE(s.Frame(f, &type), 0);
  EncoderContext* before = s.rig.ctx();
  const SEncoderStatistics stats = before->sEncoderStatistics[0];
  ASSERT_EQ(stats.uiInputFrameCount, 4u);
  SWelsSvcCodingParam copy = *before->pSvcParam;
  int preset = 0;
  for (int candidate : {0, 1, 2}) {
    SWelsSvcCodingParam trial = copy;
    ApplyEncoderPreset(&trial, candidate);
    if (trial.bEnableAdaptiveQuant != copy.bEnableAdaptiveQuant ||
        trial.bEnable8x8Transform != copy.bEnable8x8Transform ||
        trial.iSubPelRefine != copy.iSubPelRefine) {
      preset = candidate;
      break;
    }
  }
  s.rig.Clear();
  ASSERT_EQ(s.rig.encoder().SetOption(ENCODER_OPTION_PRESET, &preset), 0);
  ASSERT_EQ(s.rig.CountPrefix("Info:WelsInitEncoderExt() exit"), 1)
      << s.rig.All();
  const SEncoderStatistics& after = s.rig.ctx()->sEncoderStatistics[0];
  EXPECT_EQ(after.uiInputFrameCount, 4u);
  EXPECT_EQ(after.iTotalEncodedBytes, stats.iTotalEncodedBytes);
  EXPECT_EQ(after.uiIDRSentNum, stats.uiIDRSentNum);
  ASSERT_GE(s.Frame(4, &type), 0);
  EXPECT_EQ(s.rig.ctx()->sEncoderStatistics[0].uiInputFrameCount, 5u);
}

// A whole record through the option: run-time fields are patched in
// without a word; a raised level rebuilds with its log line, a lowered one
// is ignored.
TEST(EncoderRuntimeTest, WholeRecordPatchesOrRebuilds) {
  // A maximum level 1.1 allows: the level the parameter sets chose for the
  // picture then passes validation again unchanged.
  RuntimeStream s(200000);
  ASSERT_TRUE(s.ok);
  int type = 0;
  ASSERT_GE(s.Frame(0, &type), 0);
  EncoderContext* ctx = s.rig.ctx();
  const int level = ctx->pSvcParam->sSpatialLayers[0].uiLevelIdc;
  ASSERT_GT(level, LEVEL_1_0);
  ASSERT_LT(level, LEVEL_5_1);

  SEncParamExt ext = static_cast<SEncParamExt&>(*ctx->pSvcParam);
  ext.iTargetBitrate = 120000;
  s.rig.Clear();
  ASSERT_EQ(
      s.rig.encoder().SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &ext), 0);
  EXPECT_EQ(s.rig.ctx(), ctx);
  EXPECT_EQ(s.rig.All(), "");
  EXPECT_EQ(ctx->pSvcParam->iTargetBitrate, 120000);

  ext.sSpatialLayers[0].uiLevelIdc = LEVEL_1_0;
  ASSERT_EQ(
      s.rig.encoder().SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &ext), 0);
  EXPECT_EQ(s.rig.CountPrefix("Info:WelsInitEncoderExt() exit"), 0);
  EXPECT_EQ(s.rig.ctx()->pSvcParam->sSpatialLayers[0].uiLevelIdc, level);

  ext.sSpatialLayers[0].uiLevelIdc = LEVEL_5_1;
  s.rig.Clear();
  ASSERT_EQ(
      s.rig.encoder().SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &ext), 0);
  EXPECT_EQ(s.rig.Count("Info:WelsEncoderParamAdjust(),iIndexD = 0,"
                        "uiLevelIdc(" +
                        std::to_string(level) + ",51)"),
            1)
      << s.rig.All();
  EXPECT_EQ(s.rig.CountPrefix("Info:WelsInitEncoderExt() exit"), 1);
  EXPECT_EQ(s.rig.ctx()->pSvcParam->sSpatialLayers[0].uiLevelIdc, LEVEL_5_1);
  // A rebuilt encoder starts with an IDR; the stream's count goes on.
  ASSERT_GE(s.Frame(1, &type), 0);
  EXPECT_EQ(type, videoFrameTypeIDR);
  EXPECT_EQ(s.rig.ctx()->sEncoderStatistics[0].uiInputFrameCount, 2u);

  ext.iUsageType = 1;
  EXPECT_NE(
      s.rig.encoder().SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &ext), 0);
}

// A layer at half the input rate codes every other input: the others come
// back as skipped frames, not as failures, and the coded ones go on in
// their pattern.
TEST(EncoderRuntimeTest, InputsAboveTheLayerRateAreSkippedNotFailed) {
  SEncParamExt p = EncoderRig::Camera(32, 32);
  p.fMaxFrameRate = 30;
  p.sSpatialLayers[0].fFrameRate = 15;
  p.iTemporalLayerNum = 2;  // the halving takes one temporal level
  EncoderRig rig;
  ASSERT_EQ(rig.encoder().InitializeExt(&p), 0) << rig.All();
  std::vector<uint8_t> yuv(32 * 32 * 3 / 2, 90);
  int coded = 0, skipped = 0;
  for (int f = 0; f < 8; ++f) {
    SSourcePicture s{};
    s.iColorFormat = videoFormatI420;
    s.iPicWidth = s.iPicHeight = 32;
    s.iStride[0] = 32;
    s.iStride[1] = s.iStride[2] = 16;
    s.pData[0] = yuv.data();
    s.pData[1] = yuv.data() + 32 * 32;
    s.pData[2] = s.pData[1] + 16 * 16;
    s.uiTimeStamp = f * 33;
    SFrameBSInfo info{};
    ASSERT_EQ(rig.encoder().EncodeFrame(&s, &info), 0) << "frame " << f;
    if (info.eFrameType == videoFrameTypeSkip)
      ++skipped;
    else
      ++coded;
  }
  EXPECT_FLOAT_EQ(rig.ctx()->pSvcParam->sLayerStates[0].fOutputFrameRate, 15);
  EXPECT_EQ(coded, 4);
  EXPECT_EQ(skipped, 4);
}

// Parameter sets across re-initialisations: the NAL units of type 7 and 8
// a stream carries, with their ids, and the fields ffmpeg's header tracer
// reads from each.
struct ReinitParaset {
  int type = 0;  // 7 or 8
  int id = -1;
  std::string bytes;
  std::map<std::string, int> fields;
};

// Reads ue(v) from the bits after the NAL header (ids come early, before
// any emulation-prevention byte can occur).
struct ReinitBits {
  const std::string& b;
  size_t pos;
  int Bit() {
    const int v = (static_cast<uint8_t>(b[pos / 8]) >> (7 - pos % 8)) & 1;
    ++pos;
    return v;
  }
  int Ue() {
    int zeros = 0;
    while (pos / 8 < b.size() && Bit() == 0)
      ++zeros;
    int v = 1;
    for (int i = 0; i < zeros; ++i)
      v = v * 2 + Bit();
    return v - 1;
  }
};

std::vector<ReinitParaset> ReinitParasets(const std::string& stream) {
  std::vector<ReinitParaset> out;
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1)
      starts.push_back(i + 3);
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
    while (end > starts[k] && stream[end - 1] == 0)
      --end;
    ReinitParaset ps;
    ps.type = stream[starts[k]] & 0x1f;
    if (ps.type != 7 && ps.type != 8)
      continue;
    ps.bytes = stream.substr(starts[k], end - starts[k]);
    ReinitBits r{ps.bytes, ps.type == 7 ? 32u : 8u};
    ps.id = r.Ue();
    out.push_back(ps);
  }
  // The tracer's fields, one set per parameter set in stream order.
  test::ScopedTempDir dir;
  std::string only;
  for (const ReinitParaset& ps : out)
    only += std::string("\0\0\0\1", 4) + ps.bytes;
  if (!test::WriteStringToFile(dir.path() + "/ps.h264", only))
    return out;
  int code = 0;
  std::string err;
  test::RunProgram(
      {"ffmpeg", "-hide_banner", "-f", "h264", "-i", dir.path() + "/ps.h264",
       "-c", "copy", "-bsf:v", "trace_headers", "-f", "null", "-"},
      &code, &err);
  const std::regex field(R"(\]\s+\d+\s+(\w+)\s+[01]+ = (-?\d+)\s*$)");
  std::istringstream lines(err);
  int index = -1;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Sequence Parameter Set") != std::string::npos ||
        line.find("Picture Parameter Set") != std::string::npos)
      ++index;
    std::smatch m;
    if (index >= 0 && index < static_cast<int>(out.size()) &&
        std::regex_search(line, m, field))
      out[index].fields.emplace(m[1], std::stoi(m[2]));
  }
  return out;
}

// The listing strategies across re-initialisations (High profile, CABAC):
// one with nothing the parameter sets carry changed sends the very same
// SPS and PPS again; toggling the 8x8 transform brings a PPS under a new
// id, never the old id with the other flag; a changed colour description
// brings an SPS under a new id that carries it. The IDR ids go on past the
// highest one sent, and the whole stream decodes.
TEST(EncoderRuntimeTest, ListingIdsSurviveReinitialisations) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  for (int strategy : {SPS_LISTING, SPS_PPS_LISTING}) {
    SCOPED_TRACE(testing::Message() << "strategy " << strategy);
    EncoderRig rig;
    SEncParamExt p = EncoderRig::Camera(176, 144);
    p.eSpsPpsIdStrategy = static_cast<EParameterSetStrategy>(strategy);
    p.iEntropyCodingModeFlag = 1;
    p.sSpatialLayers[0].uiProfileIdc = PRO_HIGH;
    p.bEnable8x8Transform = false;
    p.bEnableSceneChangeDetect = false;
    p.uiIntraPeriod = 0;
    ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
    std::string stream;
    std::vector<uint8_t> yuv(176 * 144 * 3 / 2);
    int frame = 0;
    // Codes one frame; returns its bytes.
    const auto code = [&]() {
      for (size_t i = 0; i < yuv.size(); ++i)
        yuv[i] = static_cast<uint8_t>(
            i < 176 * 144
                ? ((i % 176 + frame * 3) / 8 % 2) * 100 + 60 + (i * 7 % 13)
                : 128);
      SSourcePicture s{};
      s.iColorFormat = videoFormatI420;
      s.iPicWidth = 176;
      s.iPicHeight = 144;
      s.iStride[0] = 176;
      s.iStride[1] = s.iStride[2] = 88;
      s.pData[0] = yuv.data();
      s.pData[1] = yuv.data() + 176 * 144;
      s.pData[2] = s.pData[1] + 88 * 72;
      s.uiTimeStamp = frame * 33;
      ++frame;
      SFrameBSInfo info{};
      std::string out;
      if (rig.encoder().EncodeFrame(&s, &info) != 0)
        return out;
      for (int l = 0; l < info.iLayerNum; ++l) {
        int size = 0;
        for (int n = 0; n < info.sLayerInfo[l].iNalCount; ++n)
          size += info.sLayerInfo[l].pNalLengthInByte[n];
        out.append(reinterpret_cast<const char*>(info.sLayerInfo[l].pBsBuf),
                   size);
      }
      stream += out;
      return out;
    };
    // Applies `change` through the whole-record option: a rebuild.
    const auto rebuild = [&](void (*change)(SEncParamExt*)) {
      SEncParamExt ext = static_cast<SEncParamExt&>(*rig.ctx()->pSvcParam);
      change(&ext);
      rig.Clear();
      EXPECT_EQ(
          rig.encoder().SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &ext),
          0);
      EXPECT_EQ(rig.CountPrefix("Info:WelsInitEncoderExt() exit"), 1)
          << rig.All();
    };
    std::vector<ReinitParaset> first = ReinitParasets(code());
    ASSERT_EQ(first.size(), 2u);
    code();
    const uint16_t idr_before =
        rig.ctx()->pSvcParam->sLayerStates[0].uiIdrPicId;

    // Nothing the sets carry changes: the same two units again.
    rebuild([](SEncParamExt* e) {
      e->bEnableAdaptiveQuant = !e->bEnableAdaptiveQuant;
    });
    std::vector<ReinitParaset> same = ReinitParasets(code());
    ASSERT_EQ(same.size(), 2u);
    EXPECT_EQ(same[0].bytes, first[0].bytes);
    EXPECT_EQ(same[1].bytes, first[1].bytes);
    EXPECT_GE(rig.ctx()->pSvcParam->sLayerStates[0].uiIdrPicId, idr_before);

    // The 8x8 transform: a PPS with the flag; a PPS listing gives it an id
    // not used before (one id never stands for two different sets), while
    // SPS listing sends its single PPS again with the new content.
    rebuild([](SEncParamExt* e) { e->bEnable8x8Transform = true; });
    std::vector<ReinitParaset> t8 = ReinitParasets(code());
    bool new_pps = false;
    for (ReinitParaset& ps : t8) {
      if (ps.type != 8 || ps.fields["transform_8x8_mode_flag"] != 1)
        continue;
      new_pps = true;
      if (strategy == SPS_PPS_LISTING)
        EXPECT_NE(ps.id, first[1].id);
    }
    EXPECT_TRUE(new_pps);

    // The colour description: an SPS that carries it, under a new id.
    rebuild([](SEncParamExt* e) {
      e->sSpatialLayers[0].bVideoSignalTypePresent = true;
      e->sSpatialLayers[0].uiVideoFormat = 5;
      e->sSpatialLayers[0].bColorDescriptionPresent = true;
      e->sSpatialLayers[0].uiColorPrimaries = 1;
      e->sSpatialLayers[0].uiTransferCharacteristics = 1;
      e->sSpatialLayers[0].uiColorMatrix = 1;
      e->bEnableAdaptiveQuant = !e->bEnableAdaptiveQuant;
    });
    std::vector<ReinitParaset> colour = ReinitParasets(code());
    bool new_sps = false;
    for (ReinitParaset& ps : colour) {
      if (ps.type != 7 || ps.fields["colour_description_present_flag"] != 1)
        continue;
      new_sps = true;
      EXPECT_EQ(ps.fields["colour_primaries"], 1);
      EXPECT_NE(ps.id, first[0].id);
    }
    EXPECT_TRUE(new_sps);
    code();

    test::ScopedTempDir dir;
    ASSERT_TRUE(test::WriteStringToFile(dir.path() + "/s.h264", stream));
    EXPECT_EQ(test::DecodeH264WithFfmpeg(dir.path() + "/s.h264",
                                         dir.path() + "/d.yuv"),
              "");
    EXPECT_EQ(test::ReadFileToString(dir.path() + "/d.yuv").size(),
              static_cast<size_t>(frame) * 176 * 144 * 3 / 2);
  }
}

// A listing strategy keeps every set it has made under an id of its own;
// each IDR sends the whole list, the SPSs in one record and the PPSs in
// the next, so a receiver joining there holds every set the stream uses.
TEST(EncoderRuntimeTest, ListingIdrCarriesTheWholeList) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  for (int strategy : {SPS_LISTING, SPS_PPS_LISTING}) {
    SCOPED_TRACE(testing::Message() << "strategy " << strategy);
    EncoderRig rig;
    SEncParamExt p = EncoderRig::Camera(96, 64);
    p.eSpsPpsIdStrategy = static_cast<EParameterSetStrategy>(strategy);
    ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
    std::vector<uint8_t> yuv(96 * 64 * 3 / 2);
    std::string stream;
    // Codes one frame; returns its parameter-set records, each as its SPS
    // ids ("s0") and PPS ids with the SPS they name ("p0/0").
    const auto code = [&](int frame) {
      for (size_t i = 0; i < yuv.size(); ++i)
        yuv[i] = static_cast<uint8_t>(i * 7 + frame * 11);
      SSourcePicture s{};
      s.iColorFormat = videoFormatI420;
      s.iPicWidth = 96;
      s.iPicHeight = 64;
      s.iStride[0] = 96;
      s.iStride[1] = s.iStride[2] = 48;
      s.pData[0] = yuv.data();
      s.pData[1] = yuv.data() + 96 * 64;
      s.pData[2] = s.pData[1] + 48 * 32;
      s.uiTimeStamp = frame * 33;
      SFrameBSInfo info{};
      std::vector<std::string> records;
      EXPECT_EQ(rig.encoder().EncodeFrame(&s, &info), 0);
      for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& r = info.sLayerInfo[l];
        int size = 0;
        for (int n = 0; n < r.iNalCount; ++n)
          size += r.pNalLengthInByte[n];
        const std::string bytes(reinterpret_cast<const char*>(r.pBsBuf), size);
        stream += bytes;
        if (r.uiLayerType != 0)
          continue;
        std::string desc;
        for (const NalUnit& n : SplitNalUnits(bytes)) {
          if (n.nal_unit_type == 7) {
            desc +=
                " s" + std::to_string(ReadSubsetSps(n).seq_parameter_set_id);
          } else {
            const PpsIds ids = ReadPpsIds(n);
            desc += " p" + std::to_string(ids.pic_parameter_set_id) + "/" +
                    std::to_string(ids.seq_parameter_set_id);
          }
        }
        records.push_back(desc);
      }
      return records;
    };
    EXPECT_EQ(code(0), (std::vector<std::string>{" s0", " p0/0"}));
    // A new colour description: a second SPS, and both go out (a change
    // the parameters call structural makes the rebuild).
    SEncParamExt ext = static_cast<SEncParamExt&>(*rig.ctx()->pSvcParam);
    ext.sSpatialLayers[0].bVideoSignalTypePresent = true;
    ext.sSpatialLayers[0].uiVideoFormat = 5;
    ext.bEnableAdaptiveQuant = !ext.bEnableAdaptiveQuant;
    ASSERT_EQ(
        rig.encoder().SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &ext), 0);
    const std::vector<std::string> sets = code(1);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0], " s0 s1");
    // SPS listing keeps one PPS, now naming the new SPS; PPS listing
    // lists a PPS for each.
    EXPECT_EQ(sets[1], strategy == SPS_LISTING ? " p0/1" : " p0/0 p1/1");
    test::ScopedTempDir dir;
    ASSERT_TRUE(test::WriteStringToFile(dir.path() + "/s.h264", stream));
    EXPECT_EQ(test::DecodeH264WithFfmpeg(dir.path() + "/s.h264",
                                         dir.path() + "/d.yuv"),
              "");
  }
}

// A rebuild over two simulcast layers whose next IDR ids were 5 and 7:
// both layers go on from the highest, so their next IDRs carry 7 and the
// forced one after that 8, never an id a receiver has already seen.
TEST(EncoderRuntimeTest, IdrIdsContinueFromTheHighestLayerAfterARebuild) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  SEncParamExt p = EncoderRig::Camera(176, 144);
  p.iSpatialLayerNum = 2;
  p.bSimulcastAVC = true;
  p.bEnableSceneChangeDetect = false;
  p.uiIntraPeriod = 0;
  for (int d = 0; d < 2; ++d) {
    auto& l = p.sSpatialLayers[d];
    l = p.sSpatialLayers[0];
    l.iVideoWidth = d == 0 ? 88 : 176;
    l.iVideoHeight = d == 0 ? 72 : 144;
    l.iSpatialBitrate = 200000;
    l.iMaxSpatialBitrate = 0;
  }
  EncoderRig rig;
  ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
  std::vector<uint8_t> yuv(176 * 144 * 3 / 2, 128);
  std::string stream;
  const auto code = [&](int f) {
    for (size_t i = 0; i < 176 * 144; ++i)
      yuv[i] = static_cast<uint8_t>((i % 176 + f) / 4 % 2 * 80 + 60);
    SSourcePicture s{};
    s.iColorFormat = videoFormatI420;
    s.iPicWidth = 176;
    s.iPicHeight = 144;
    s.iStride[0] = 176;
    s.iStride[1] = s.iStride[2] = 88;
    s.pData[0] = yuv.data();
    s.pData[1] = yuv.data() + 176 * 144;
    s.pData[2] = s.pData[1] + 88 * 72;
    s.uiTimeStamp = f * 33;
    SFrameBSInfo info{};
    ASSERT_EQ(rig.encoder().EncodeFrame(&s, &info), 0);
    for (int l = 0; l < info.iLayerNum; ++l) {
      int size = 0;
      for (int n = 0; n < info.sLayerInfo[l].iNalCount; ++n)
        size += info.sLayerInfo[l].pNalLengthInByte[n];
      stream.append(reinterpret_cast<const char*>(info.sLayerInfo[l].pBsBuf),
                    size);
    }
  };
  code(0);
  code(1);
  rig.ctx()->pSvcParam->sLayerStates[0].uiIdrPicId = 5;
  rig.ctx()->pSvcParam->sLayerStates[1].uiIdrPicId = 7;
  stream.clear();
  SEncParamExt ext = static_cast<SEncParamExt&>(*rig.ctx()->pSvcParam);
  ext.bEnableAdaptiveQuant = !ext.bEnableAdaptiveQuant;
  ASSERT_EQ(rig.encoder().SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &ext),
            0);
  code(2);
  code(3);
  ASSERT_EQ(rig.encoder().ForceIntraFrame(true), 0);
  code(4);
  test::ScopedTempDir dir;
  ASSERT_TRUE(test::WriteStringToFile(dir.path() + "/s.h264", stream));
  int exit_code = 0;
  std::string err;
  test::RunProgram(
      {"ffmpeg", "-hide_banner", "-f", "h264", "-i", dir.path() + "/s.h264",
       "-c", "copy", "-bsf:v", "trace_headers", "-f", "null", "-"},
      &exit_code, &err);
  const std::regex idr(R"(idr_pic_id\s+[01]+ = (\d+))");
  std::vector<int> ids;
  for (std::sregex_iterator it(err.begin(), err.end(), idr), e; it != e; ++it)
    ids.push_back(std::stoi((*it)[1]));
  EXPECT_EQ(ids, (std::vector<int>{7, 7, 8, 8})) << err.substr(0, 2000);
}

}  // namespace h264_testing::runtime_test
