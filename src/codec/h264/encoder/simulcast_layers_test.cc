// Simulcast spatial layers: every layer is a stream of its own at its own
// size, found in the output by its spatial id, and ffmpeg must turn each
// into that layer's reconstruction dump ("rec<id>.yuv") byte for byte.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/encoder_api.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/encoder_frame.h"
#include "codec/h264/encoder/parameter_sets.h"
#include "codec/h264/encoder/rate_control.h"
#include "codec/h264/encoder/rate_control_driver.h"
#include "codec/h264/encoder/testing/encoder_rig.h"
#include "codec/h264/encoder/testing/layer_streams.h"
#include "codec/h264/encoder/testing/svc_header_reader.h"
#include "testing/h264_check.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace simulcast_layers_test {
namespace {

using h264_testing::LayerSize;
using h264_testing::RecordBytes;
using h264_testing::ScopedCwd;
using h264_testing::SourceOf;
using WelsEnc::SEncParamExt;
using WelsEnc::SFrameBSInfo;
using WelsEnc::SLayerBSInfo;

struct LayerCase {
  const char* name;
  int layers;
  bool cabac;
  int slices;
  int lowest_slices;  // validation codes a small picture as one slice
  bool rate_control;
  int idr_layer = -1;  // a layer forced to an IDR before the second frame
  bool half_rate_lowest = false;  // with three temporal layers
};

// Layers of `sizes` (lowest first) at fixed QPs, or under bitrate control
// with `kbps` each.
SEncParamExt Layers(const LayerCase& c,
                    const LayerSize* sizes,
                    const int* kbps) {
  const LayerSize& top = sizes[c.layers - 1];
  SEncParamExt p = h264_testing::EncoderRig::Camera(top.w, top.h);
  p.iSpatialLayerNum = c.layers;
  p.bSimulcastAVC = true;
  p.iEntropyCodingModeFlag = c.cabac ? 1 : 0;
  p.bEnableReconDump = true;
  p.bEnableFrameSkip = false;
  p.iRCMode = c.rate_control ? WelsEnc::RC_BITRATE_MODE : WelsEnc::RC_OFF_MODE;
  p.iTargetBitrate = 0;
  for (int d = 0; d < c.layers; ++d) {
    auto& l = p.sSpatialLayers[d];
    l = p.sSpatialLayers[0];
    l.iVideoWidth = sizes[d].w;
    l.iVideoHeight = sizes[d].h;
    l.fFrameRate = 30;
    l.iSpatialBitrate = kbps[d] * 1000;
    l.iMaxSpatialBitrate = 0;
    l.iDLayerQp = 26 + 4 * d;
    l.sSliceArgument.uiSliceMode =
        c.slices > 1 ? WelsEnc::SM_FIXEDSLCNUM_SLICE : WelsEnc::SM_SINGLE_SLICE;
    l.sSliceArgument.uiSliceNum = c.slices;
    p.iTargetBitrate += l.iSpatialBitrate;
  }
  if (c.half_rate_lowest) {
    p.iTemporalLayerNum = 3;
    p.sSpatialLayers[0].fFrameRate = 15;
  }
  return p;
}

std::vector<uint8_t> MovingPicture(int w, int h, int t) {
  return h264_testing::MovingPicture(w, h, t, 12345u);
}

// A layer forced to an IDR restarts alone (its parameter sets again) in a
// frame that is then mixed.
// Under rate control each layer follows its own budget: the lowest, with
// the most bits per sample, settles at a clearly lower QP than the top.
TEST(SimulcastLayersTest, EachLayerDecodesToItsReconstruction) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  const LayerSize kSizes[3] = {{88, 72}, {176, 144}, {352, 288}};
  const int kKbps[3] = {400, 200, 100};
  const LayerCase kCases[] = {
      {"two layers, CAVLC, one slice", 2, false, 1, 1, false},
      {"three layers, CABAC, three slices, bitrate", 3, true, 3, 1, true},
      {"two layers, the upper forced to an IDR", 2, false, 1, 1, false, 1},
      {"two layers, the lower at half rate", 2, false, 1, 1, false, -1, true},
  };
  for (const LayerCase& c : kCases) {
    // Five inputs take the half-rate layer back to temporal layer 0.
    const int frames = c.half_rate_lowest ? 5 : 3;
    SCOPED_TRACE(c.name);
    test::ScopedTempDir dir;
    ScopedCwd cwd(dir.path());
    ASSERT_TRUE(cwd.ok());
    h264_testing::EncoderRig rig;
    const SEncParamExt p = Layers(c, kSizes, kKbps);
    ASSERT_EQ(0, rig.encoder().InitializeExt(&p)) << rig.All();
    const LayerSize& top = kSizes[c.layers - 1];
    std::string streams[3];
    std::vector<int> lowest_tids;
    for (int f = 0; f < frames; ++f) {
      if (f == 1 && c.idr_layer >= 0)
        ASSERT_EQ(0, rig.encoder().ForceIntraFrame(true, c.idr_layer));
      std::vector<uint8_t> pic = MovingPicture(top.w, top.h, f);
      WelsEnc::SSourcePicture src = SourceOf(&pic, top.w, top.h, f * 33);
      SFrameBSInfo info{};
      ASSERT_EQ(0, rig.encoder().EncodeFrame(&src, &info)) << rig.All();
      // The IDR: each layer's SPS and PPS in records of one NAL unit, then
      // its slices; later frames only the slices of each layer.
      std::vector<std::string> shape, expected;
      for (int d = 0; d < c.layers; ++d) {
        if (d == 0 && c.half_rate_lowest && f % 2)
          continue;
        const std::string n =
            "slices" + std::to_string(d == 0 ? c.lowest_slices : c.slices);
        const std::string id = std::to_string(d) + ":";
        if (f == 0 || (f == 1 && d == c.idr_layer)) {
          expected.push_back(id + "sps");
          expected.push_back(id + "pps");
        }
        expected.push_back(id + n);
      }
      for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& r = info.sLayerInfo[l];
        const std::string bytes = RecordBytes(r);
        ASSERT_LT(r.uiSpatialId, c.layers);
        streams[r.uiSpatialId] += bytes;
        if (r.uiLayerType == 1 && r.uiSpatialId == 0)
          lowest_tids.push_back(r.uiTemporalId);
        std::string s = std::to_string(r.uiSpatialId) + ":";
        if (r.uiLayerType == 0) {
          ASSERT_EQ(1, r.iNalCount);
          s += bytes.size() > 4 && (bytes[4] & 0x1f) == 7 ? "sps" : "pps";
        } else {
          s += "slices" + std::to_string(r.iNalCount);
        }
        shape.push_back(s);
      }
      EXPECT_EQ(expected, shape) << "frame " << f;
      std::string whole;
      EXPECT_TRUE(h264_testing::WholeFrame(info, &whole)) << "frame " << f;
      EXPECT_EQ(f == 0                       ? WelsEnc::videoFrameTypeIDR
                : f == 1 && c.idr_layer >= 0 ? WelsEnc::videoFrameTypeIPMixed
                                             : WelsEnc::videoFrameTypeP,
                info.eFrameType);
    }
    for (int d = 0; d < c.layers; ++d) {
      SCOPED_TRACE("layer " + std::to_string(d));
      const std::string h264 = "layer" + std::to_string(d) + ".h264";
      const std::string yuv = "dec" + std::to_string(d) + ".yuv";
      ASSERT_TRUE(test::WriteStringToFile(h264, streams[d]));
      EXPECT_EQ("", h264_testing::DecodesTo(h264, yuv,
                                            "rec" + std::to_string(d) + ".yuv",
                                            kSizes[d].w, kSizes[d].h));
    }
    // The half-rate layer's pattern: temporal ids 0 1 0 at inputs 0 2 4.
    const std::vector<int> tids = c.half_rate_lowest
                                      ? std::vector<int>{0, 1, 0}
                                      : std::vector<int>(frames, 0);
    EXPECT_EQ(tids, lowest_tids);
    if (c.rate_control) {
      const WelsEnc::RcContext* rc = WelsEnc::RateControlForTesting(rig.ctx());
      ASSERT_NE(nullptr, rc);
      EXPECT_LT(rc->pWelsSvcRc[0].iAvgFrameQp + 6,
                rc->pWelsSvcRc[c.layers - 1].iAvgFrameQp);
    }
  }
}

// A layer that fails fails the frame: nothing comes out, and the layer
// coded before it in that frame, whose picture the application never got,
// starts again with an IDR.
TEST(SimulcastLayersTest, FailedLayerRestartsTheLayersBeforeIt) {
  const LayerSize kSizes[2] = {{88, 72}, {176, 144}};
  const int kKbps[2] = {200, 400};
  const LayerCase c = {"", 2, false, 1, 1, false};
  h264_testing::EncoderRig rig;
  SEncParamExt p = Layers(c, kSizes, kKbps);
  p.bEnableReconDump = false;
  ASSERT_EQ(0, rig.encoder().InitializeExt(&p)) << rig.All();
  std::vector<uint8_t> pic = MovingPicture(176, 144, 0);
  WelsEnc::SSourcePicture src = SourceOf(&pic, 176, 144, 0);
  SFrameBSInfo info{};
  ASSERT_EQ(0, rig.encoder().EncodeFrame(&src, &info));
  // Layer 0 codes a P picture; layer 1's IDR cannot write its parameter
  // sets.
  ASSERT_EQ(0, rig.encoder().ForceIntraFrame(true, 1));
  rig.ctx()->bFailParasetWriteForTesting = true;
  // The driver itself: the interface tears an encoder down after an
  // overflow, where a lost reference fails the frame and goes on.
  src.uiTimeStamp = 33;
  EXPECT_NE(0, WelsEnc::WelsEncoderEncodeExt(rig.ctx(), &info, &src));
  EXPECT_EQ(0, info.iLayerNum);
  EXPECT_EQ(0, info.iFrameSizeInBytes);
  src.uiTimeStamp = 66;
  ASSERT_EQ(0, WelsEnc::WelsEncoderEncodeExt(rig.ctx(), &info, &src))
      << rig.All();
  std::vector<int> idr_layers;
  for (int l = 0; l < info.iLayerNum; ++l) {
    if (info.sLayerInfo[l].uiLayerType == 1 &&
        info.sLayerInfo[l].eFrameType == WelsEnc::videoFrameTypeIDR)
      idr_layers.push_back(info.sLayerInfo[l].uiSpatialId);
  }
  EXPECT_EQ((std::vector<int>{0, 1}), idr_layers);
}

// The parameter sets alone: one record with every layer's SPS, then every
// layer's PPS, the same bytes the first IDR carries.
TEST(SimulcastLayersTest, ParameterSetsAloneCoverEveryLayer) {
  const LayerSize kSizes[2] = {{88, 72}, {176, 144}};
  const int kKbps[2] = {200, 400};
  const LayerCase c = {"", 2, false, 1, 1, false};
  h264_testing::EncoderRig rig;
  SEncParamExt p = Layers(c, kSizes, kKbps);
  p.bEnableReconDump = false;
  ASSERT_EQ(0, rig.encoder().InitializeExt(&p)) << rig.All();
  SFrameBSInfo sets{};
  ASSERT_EQ(0, rig.encoder().EncodeParameterSets(&sets));
  ASSERT_EQ(1, sets.iLayerNum);
  const SLayerBSInfo& r = sets.sLayerInfo[0];
  std::vector<std::string> nals;
  for (int n = 0, at = 0; n < r.iNalCount; at += r.pNalLengthInByte[n++])
    nals.emplace_back(reinterpret_cast<const char*>(r.pBsBuf) + at,
                      r.pNalLengthInByte[n]);
  ASSERT_EQ(4u, nals.size());
  std::vector<uint8_t> pic = MovingPicture(176, 144, 0);
  WelsEnc::SSourcePicture src = SourceOf(&pic, 176, 144, 0);
  SFrameBSInfo info{};
  ASSERT_EQ(0, rig.encoder().EncodeFrame(&src, &info));
  std::vector<std::string> idr_sets;
  for (int l = 0; l < info.iLayerNum; ++l) {
    if (info.sLayerInfo[l].uiLayerType == 0)
      idr_sets.push_back(RecordBytes(info.sLayerInfo[l]));
  }
  // The IDR: SPS 0, PPS 0, SPS 1, PPS 1.
  ASSERT_EQ(4u, idr_sets.size());
  EXPECT_EQ(idr_sets[0], nals[0]);
  EXPECT_EQ(idr_sets[2], nals[1]);
  EXPECT_EQ(idr_sets[1], nals[2]);
  EXPECT_EQ(idr_sets[3], nals[3]);
}

// Simulcast runs the increasing id strategy: every IDR of a layer sends
// its SPS and PPS under the next ids of their kinds, the PPS naming the
// SPS's new id and the slices the PPS's. One layer forced to an IDR moves
// on alone; the sets asked for alone show the ids in force.
TEST(SimulcastLayersTest, EachIdrTakesTheNextIds) {
  const LayerSize kSizes[2] = {{88, 72}, {176, 144}};
  const int kKbps[2] = {200, 400};
  const LayerCase c = {"", 2, false, 1, 1, false};
  h264_testing::EncoderRig rig;
  SEncParamExt p = Layers(c, kSizes, kKbps);
  p.bEnableReconDump = false;
  p.eSpsPpsIdStrategy = WelsEnc::SPS_LISTING;  // validation: increasing
  ASSERT_EQ(0, rig.encoder().InitializeExt(&p)) << rig.All();
  ASSERT_EQ(WelsEnc::INCREASING_ID, rig.ctx()->pSvcParam->eSpsPpsIdStrategy);
  const uint32_t log2_frame_num = rig.ctx()->pSpsArray[0].uiLog2MaxFrameNum;
  const uint32_t log2_poc = rig.ctx()->pSpsArray[0].uiLog2MaxPocLsb;
  std::vector<uint8_t> pic = MovingPicture(176, 144, 0);
  WelsEnc::SSourcePicture src = SourceOf(&pic, 176, 144, 0);
  // Per frame, "layer: sps<id>", "layer: pps<id>/<sps id>" and
  // "layer: slice pps<id>" in output order.
  const auto ids_of = [&](const SFrameBSInfo& info) {
    std::vector<std::string> out;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& r = info.sLayerInfo[l];
      for (const h264_testing::NalUnit& n :
           h264_testing::SplitNalUnits(RecordBytes(r))) {
        std::string s = std::to_string(r.uiSpatialId) + ": ";
        if (n.nal_unit_type == 7) {
          s += "sps" + std::to_string(
                           h264_testing::ReadSubsetSps(n).seq_parameter_set_id);
        } else if (n.nal_unit_type == 8) {
          const h264_testing::PpsIds ids = h264_testing::ReadPpsIds(n);
          s += "pps" + std::to_string(ids.pic_parameter_set_id) + "/" +
               std::to_string(ids.seq_parameter_set_id);
        } else {
          s +=
              "slice pps" + std::to_string(h264_testing::ReadSliceHeadStart(
                                               n, n.nal_unit_type == 5,
                                               static_cast<int>(log2_frame_num),
                                               static_cast<int>(log2_poc))
                                               .pic_parameter_set_id);
        }
        out.push_back(s);
      }
    }
    return out;
  };
  const std::vector<std::string> kFrames[3] = {
      {"0: sps0", "0: pps0/0", "0: slice pps0", "1: sps1", "1: pps1/1",
       "1: slice pps1"},
      {"0: slice pps0", "1: sps2", "1: pps2/2", "1: slice pps2"},
      {"0: sps3", "0: pps3/3", "0: slice pps3", "1: sps4", "1: pps4/4",
       "1: slice pps4"},
  };
  for (int f = 0; f < 3; ++f) {
    if (f == 1)
      ASSERT_EQ(0, rig.encoder().ForceIntraFrame(true, 1));
    if (f == 2) {
      ASSERT_EQ(0, rig.encoder().ForceIntraFrame(true, 0));
      ASSERT_EQ(0, rig.encoder().ForceIntraFrame(true, 1));
    }
    src.uiTimeStamp = f * 33;
    SFrameBSInfo info{};
    ASSERT_EQ(0, rig.encoder().EncodeFrame(&src, &info)) << rig.All();
    EXPECT_EQ(kFrames[f], ids_of(info)) << "frame " << f;
  }
  SFrameBSInfo sets{};
  ASSERT_EQ(0, rig.encoder().EncodeParameterSets(&sets));
  EXPECT_EQ((std::vector<std::string>{"0: sps3", "0: sps4", "0: pps3/3",
                                      "0: pps4/4"}),
            ids_of(sets));
}

// The statistics are kept per layer: each layer's size, bytes and IDRs,
// its own rate control's QP (the lower layer, with more bits per sample,
// codes at a clearly lower QP than the upper), and its long-term marks:
// with long-term references each layer's IDR is marked.
TEST(SimulcastLayersTest, StatisticsFollowEachLayer) {
  const LayerSize kSizes[2] = {{88, 72}, {176, 144}};
  const int kKbps[2] = {400, 100};
  const LayerCase c = {"", 2, false, 1, 1, true};
  h264_testing::EncoderRig rig;
  SEncParamExt p = Layers(c, kSizes, kKbps);
  p.bEnableReconDump = false;
  p.bEnableLongTermReference = true;
  ASSERT_EQ(0, rig.encoder().InitializeExt(&p)) << rig.All();
  constexpr int kFrames = 4;
  uint64_t bytes[2] = {};
  for (int f = 0; f < kFrames; ++f) {
    std::vector<uint8_t> pic = MovingPicture(176, 144, f);
    WelsEnc::SSourcePicture src = SourceOf(&pic, 176, 144, f * 33);
    SFrameBSInfo info{};
    ASSERT_EQ(0, rig.encoder().EncodeFrame(&src, &info)) << rig.All();
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& r = info.sLayerInfo[l];
      if (r.uiLayerType == 1)
        bytes[r.uiSpatialId] += RecordBytes(r).size();
    }
  }
  const WelsEnc::RcContext* rc = WelsEnc::RateControlForTesting(rig.ctx());
  ASSERT_NE(nullptr, rc);
  for (int d = 0; d < 2; ++d) {
    SCOPED_TRACE("layer " + std::to_string(d));
    const WelsEnc::SEncoderStatistics& st = rig.ctx()->sEncoderStatistics[d];
    EXPECT_EQ(static_cast<uint32_t>(kSizes[d].w), st.uiWidth);
    EXPECT_EQ(static_cast<uint32_t>(kSizes[d].h), st.uiHeight);
    EXPECT_EQ(static_cast<uint32_t>(kFrames), st.uiInputFrameCount);
    EXPECT_EQ(1u, st.uiIDRSentNum);
    EXPECT_EQ(1u, st.uiLTRSentNum);
    EXPECT_EQ(bytes[d], st.iTotalEncodedBytes);
    EXPECT_EQ(static_cast<uint32_t>(rc->pWelsSvcRc[d].iAvgFrameQp),
              st.uiAverageFrameQP);
    int32_t pct[4];
    std::memcpy(pct, st.iRcStatistics, sizeof(pct));
    EXPECT_EQ(rc->pWelsSvcRc[d].iZeroMvPct, pct[0]);
    EXPECT_EQ(rc->pWelsSvcRc[d].iOtherMbPct, pct[3]);
  }
  EXPECT_LT(rig.ctx()->sEncoderStatistics[0].uiAverageFrameQP + 6,
            rig.ctx()->sEncoderStatistics[1].uiAverageFrameQP);
}

}  // namespace
}  // namespace simulcast_layers_test
