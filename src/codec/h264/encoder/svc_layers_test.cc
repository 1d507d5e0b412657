// Scalable spatial layers in one stream: the base layer as plain slices
// behind prefix units, each layer above as type-20 slices under its own
// subset SPS and PPS. A plain decoder reads the base layer alone and must
// give the base layer's reconstruction; our reader checks the scalable
// syntax field by field.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/encoder_api.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/parameter_sets.h"
#include "codec/h264/encoder/testing/encoder_rig.h"
#include "codec/h264/encoder/testing/layer_streams.h"
#include "codec/h264/encoder/testing/svc_header_reader.h"
#include "testing/h264_check.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace svc_layers_test {
namespace {

#ifdef TAVO_OH264_DEC
const char kDecoderTool[] = TAVO_OH264_DEC;
#else
const char kDecoderTool[] = "";
#endif

using h264_testing::LayerSize;
using h264_testing::NalUnit;
using h264_testing::RecordBytes;
using h264_testing::ScopedCwd;
using h264_testing::SourceOf;
using WelsEnc::SEncParamExt;
using WelsEnc::SFrameBSInfo;
using WelsEnc::SLayerBSInfo;

// The lowest and the highest are no whole number of macroblocks: their
// sets crop.
constexpr LayerSize kSizes[3] = {{88, 56}, {176, 112}, {264, 168}};

struct SvcCase {
  const char* name;
  int layers;
  bool cabac;  // with the 8x8 transform, High and Scalable High
  int slices;  // above the lowest layer, which validation keeps to one
  int threads;
};

SEncParamExt Layers(const SvcCase& c) {
  const LayerSize& top = kSizes[c.layers - 1];
  SEncParamExt p = h264_testing::EncoderRig::Camera(top.w, top.h);
  p.iSpatialLayerNum = c.layers;
  p.bSimulcastAVC = false;
  p.iEntropyCodingModeFlag = c.cabac ? 1 : 0;
  p.bEnable8x8Transform = c.cabac;
  p.iTemporalLayerNum = 2;  // the middle picture is a non-reference one
  p.iMultipleThreadIdc = c.threads;
  p.bUseLoadBalancing = false;
  p.bEnableReconDump = true;
  p.bEnableFrameSkip = false;
  for (int d = 0; d < c.layers; ++d) {
    auto& l = p.sSpatialLayers[d];
    l = p.sSpatialLayers[0];
    l.iVideoWidth = kSizes[d].w;
    l.iVideoHeight = kSizes[d].h;
    l.fFrameRate = 30;
    l.iDLayerQp = 26 + 3 * d;
    l.uiProfileIdc = d == 0
                         ? (c.cabac ? WelsEnc::PRO_HIGH : WelsEnc::PRO_BASELINE)
                         : (c.cabac ? WelsEnc::PRO_SCALABLE_HIGH
                                    : WelsEnc::PRO_SCALABLE_BASELINE);
    l.sSliceArgument.uiSliceMode = d > 0 && c.slices > 1
                                       ? WelsEnc::SM_FIXEDSLCNUM_SLICE
                                       : WelsEnc::SM_SINGLE_SLICE;
    l.sSliceArgument.uiSliceNum = d > 0 ? c.slices : 1;
  }
  return p;
}

std::vector<uint8_t> MovingPicture(int w, int h, int t) {
  return h264_testing::MovingPicture(w, h, t, 777u);
}

// The layer fields a type-14 or type-20 header must carry.
void ExpectLayerFields(const NalUnit& n, bool idr, int did, int tid) {
  EXPECT_EQ(0, n.forbidden_zero_bit);
  ASSERT_TRUE(n.has_ext);
  EXPECT_EQ(1, n.svc_extension_flag);
  EXPECT_EQ(idr ? 1 : 0, n.idr_flag);
  EXPECT_EQ(0, n.priority_id);
  EXPECT_EQ(1, n.no_inter_layer_pred_flag);
  EXPECT_EQ(did, n.dependency_id);
  EXPECT_EQ(0, n.quality_id);
  EXPECT_EQ(tid, n.temporal_id);
  EXPECT_EQ(0, n.use_ref_base_pic_flag);
  // Only the base layer's prefix of a non-reference picture may be dropped.
  EXPECT_EQ(n.nal_unit_type == 14 && n.nal_ref_idc == 0 ? 1 : 0,
            n.discardable_flag);
  EXPECT_EQ(1, n.output_flag);
  EXPECT_EQ(3, n.reserved_three_2bits);
}

void ExpectSubsetSps(const NalUnit& n,
                     const SvcCase& c,
                     int did,
                     const WelsEnc::SpsRecord& base) {
  const h264_testing::SubsetSps s = h264_testing::ReadSubsetSps(n);
  EXPECT_TRUE(s.trailing_ok);
  EXPECT_EQ(3, n.nal_ref_idc);
  EXPECT_EQ(c.cabac ? 86u : 83u, s.profile_idc);
  EXPECT_EQ(0u, s.constraint_flags);
  EXPECT_EQ(static_cast<uint32_t>(did - 1), s.seq_parameter_set_id);
  EXPECT_EQ(1u, s.chroma_format_idc);
  EXPECT_EQ(0u, s.bit_depth_luma_minus8);
  EXPECT_EQ(0u, s.bit_depth_chroma_minus8);
  EXPECT_EQ(0u, s.qpprime_y_zero_transform_bypass_flag);
  EXPECT_EQ(0u, s.seq_scaling_matrix_present_flag);
  // Numbering as the base layer's: one access unit carries them all.
  EXPECT_EQ(base.uiLog2MaxFrameNum - 4, s.log2_max_frame_num_minus4);
  EXPECT_EQ(0u, s.pic_order_cnt_type);
  EXPECT_EQ(base.uiLog2MaxPocLsb - 4, s.log2_max_pic_order_cnt_lsb_minus4);
  EXPECT_EQ(static_cast<uint32_t>(base.iNumRefFrames), s.max_num_ref_frames);
  // Several layers: frame numbers may skip.
  EXPECT_EQ(1u, s.gaps_in_frame_num_value_allowed_flag);
  const int mbw = (kSizes[did].w + 15) / 16, mbh = (kSizes[did].h + 15) / 16;
  EXPECT_EQ(static_cast<uint32_t>(mbw - 1), s.pic_width_in_mbs_minus1);
  EXPECT_EQ(static_cast<uint32_t>(mbh - 1), s.pic_height_in_map_units_minus1);
  EXPECT_EQ(1u, s.frame_mbs_only_flag);
  EXPECT_EQ(0u, s.direct_8x8_inference_flag);
  const uint32_t crop_r = static_cast<uint32_t>(mbw * 16 - kSizes[did].w) / 2;
  const uint32_t crop_b = static_cast<uint32_t>(mbh * 16 - kSizes[did].h) / 2;
  EXPECT_EQ(crop_r || crop_b ? 1u : 0u, s.frame_cropping_flag);
  EXPECT_EQ(0u, s.crop[0]);
  EXPECT_EQ(crop_r, s.crop[1]);
  EXPECT_EQ(0u, s.crop[2]);
  EXPECT_EQ(crop_b, s.crop[3]);
  EXPECT_EQ(0u, s.vui_parameters_present_flag);
  EXPECT_EQ(1u, s.inter_layer_deblocking_filter_control_present_flag);
  EXPECT_EQ(0u, s.extended_spatial_scalability_idc);
  EXPECT_EQ(0u, s.chroma_phase_x_plus1_flag);
  EXPECT_EQ(1u, s.chroma_phase_y_plus1);
  EXPECT_EQ(0u, s.seq_tcoeff_level_prediction_flag);
  EXPECT_EQ(1u, s.slice_header_restriction_flag);
  EXPECT_EQ(0u, s.svc_vui_parameters_present_flag);
  EXPECT_EQ(0u, s.additional_extension2_flag);
}

TEST(SvcLayersTest, EnhancementLayersInOneStream) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  const SvcCase kCases[] = {
      {"two layers, CAVLC", 2, false, 1, 1},
      {"three layers, CABAC and 8x8, two slices on two threads", 3, true, 2, 2},
  };
  constexpr int kFrames = 3;
  // Temporal ids and nal_ref_idc of the three pictures: IDR, a
  // non-reference picture of temporal layer 1, temporal layer 0.
  const int kTid[kFrames] = {0, 1, 0};
  const int kRefIdc[kFrames] = {3, 0, 3};
  for (const SvcCase& c : kCases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir dir;
    ScopedCwd cwd(dir.path());
    ASSERT_TRUE(cwd.ok());
    h264_testing::EncoderRig rig;
    const SEncParamExt p = Layers(c);
    ASSERT_EQ(0, rig.encoder().InitializeExt(&p)) << rig.All();
    const WelsEnc::SpsRecord& base_sps = rig.ctx()->pSpsArray[0];
    const LayerSize& top = kSizes[c.layers - 1];
    std::string stream, base_stream;
    // Each enhancement layer's own units made plain, by layer.
    std::string plain_layer[3];
    for (int f = 0; f < kFrames; ++f) {
      SCOPED_TRACE("frame " + std::to_string(f));
      const bool idr = f == 0;
      std::vector<uint8_t> pic = MovingPicture(top.w, top.h, f);
      WelsEnc::SSourcePicture src = SourceOf(&pic, top.w, top.h, f * 33);
      SFrameBSInfo info{};
      ASSERT_EQ(0, rig.encoder().EncodeFrame(&src, &info)) << rig.All();
      EXPECT_EQ(idr ? WelsEnc::videoFrameTypeIDR : WelsEnc::videoFrameTypeP,
                info.eFrameType);
      // The IDR: one record of the SPS, every subset SPS in layer order,
      // then every PPS; then one record a layer, lowest first. A subset
      // SPS whose id (layer - 1) the plain SPS (id 0) does not have is
      // followed by a plain SPS of that id, so that a decoder of the base
      // layer alone knows every SPS a PPS names.
      ASSERT_EQ(c.layers + (idr ? 1 : 0), info.iLayerNum);
      int rec = 0;
      if (idr) {
        const SLayerBSInfo& ps = info.sLayerInfo[rec++];
        EXPECT_EQ(0, ps.uiLayerType);
        EXPECT_EQ(0, ps.uiSpatialId);
        const std::vector<NalUnit> nals =
            h264_testing::SplitNalUnits(RecordBytes(ps));
        const int twins = c.layers - 2;
        ASSERT_EQ(2 * c.layers + twins, static_cast<int>(nals.size()));
        EXPECT_EQ(7, nals[0].nal_unit_type);
        size_t at = 1;
        for (int d = 1; d < c.layers; ++d) {
          SCOPED_TRACE("subset SPS of layer " + std::to_string(d));
          const NalUnit& subset = nals[at++];
          EXPECT_EQ(15, subset.nal_unit_type);
          ExpectSubsetSps(subset, c, d, base_sps);
          if (d < 2)
            continue;
          // The twin: the same profile, constraints and level, and the
          // same id (1, ue(v) "010", the first bits after the level).
          const NalUnit& twin = nals[at++];
          EXPECT_EQ(7, twin.nal_unit_type);
          EXPECT_EQ(3, twin.nal_ref_idc);
          ASSERT_GE(twin.rbsp.size(), 4u);
          EXPECT_EQ(
              std::vector<uint8_t>(subset.rbsp.begin(),
                                   subset.rbsp.begin() + 3),
              std::vector<uint8_t>(twin.rbsp.begin(), twin.rbsp.begin() + 3));
          EXPECT_EQ(0x40, twin.rbsp[3] & 0xe0);
        }
        for (int d = 0; d < c.layers; ++d) {
          const NalUnit& pps = nals[at + d];
          EXPECT_EQ(8, pps.nal_unit_type);
          const h264_testing::PpsIds ids = h264_testing::ReadPpsIds(pps);
          EXPECT_EQ(static_cast<uint32_t>(d), ids.pic_parameter_set_id);
          // An enhancement layer's PPS names its subset SPS.
          EXPECT_EQ(static_cast<uint32_t>(d == 0 ? 0 : d - 1),
                    ids.seq_parameter_set_id);
        }
      }
      for (int d = 0; d < c.layers; ++d, ++rec) {
        SCOPED_TRACE("layer " + std::to_string(d));
        const SLayerBSInfo& l = info.sLayerInfo[rec];
        EXPECT_EQ(1, l.uiLayerType);
        EXPECT_EQ(d, l.uiSpatialId);
        EXPECT_EQ(kTid[f], l.uiTemporalId);
        const std::vector<NalUnit> nals =
            h264_testing::SplitNalUnits(RecordBytes(l));
        const int slices = d > 0 ? c.slices : 1;
        // The base layer's slices each behind a prefix.
        ASSERT_EQ(d == 0 ? 2 * slices : slices, static_cast<int>(nals.size()));
        for (size_t k = 0; k < nals.size(); ++k) {
          const NalUnit& n = nals[k];
          const bool prefix = d == 0 && k % 2 == 0;
          EXPECT_EQ(kRefIdc[f], n.nal_ref_idc);
          if (prefix || d > 0)
            ExpectLayerFields(n, idr, d, kTid[f]);
          if (prefix) {
            EXPECT_EQ(14, n.nal_unit_type);
            continue;
          }
          EXPECT_EQ(d > 0 ? 20 : idr ? 5 : 1, n.nal_unit_type);
          const h264_testing::SliceHeadStart h =
              h264_testing::ReadSliceHeadStart(
                  n, idr, static_cast<int>(base_sps.uiLog2MaxFrameNum),
                  static_cast<int>(base_sps.uiLog2MaxPocLsb));
          EXPECT_EQ(idr ? 7u : 5u, h.slice_type);
          EXPECT_EQ(static_cast<uint32_t>(d), h.pic_parameter_set_id);
          EXPECT_EQ(static_cast<uint32_t>(f == 0 ? 0 : 1), h.frame_num);
          EXPECT_EQ(static_cast<uint32_t>(2 * f), h.pic_order_cnt_lsb);
          EXPECT_EQ(idr ? 0 : -1, h.idr_pic_id);
        }
        if (d == 1 && idr) {
          const std::vector<uint8_t> kIdrHeader = {0x74, 0xC0, 0x90, 0x07};
          EXPECT_EQ(kIdrHeader, nals[0].header);
        }
      }
      // Written whole, as an application does, the frame must carry every
      // layer: a gap after the base layer held stale memory.
      std::string frame;
      ASSERT_TRUE(h264_testing::WholeFrame(info, &frame));
      stream += frame;
      for (int r = 0; r < info.iLayerNum; ++r) {
        const SLayerBSInfo& l = info.sLayerInfo[r];
        const uint8_t* at = l.pBsBuf;
        for (int k = 0; k < l.iNalCount; at += l.pNalLengthInByte[k++]) {
          const std::string one(reinterpret_cast<const char*>(at),
                                l.pNalLengthInByte[k]);
          const NalUnit n = h264_testing::SplitNalUnits(one).at(0);
          if (n.nal_unit_type == 15) {
            const std::string sps = h264_testing::PlainSpsOfSubsetSps(n);
            ASSERT_NE("", sps);
            plain_layer[h264_testing::ReadSubsetSps(n).seq_parameter_set_id +
                        1] += sps;
          } else if (n.nal_unit_type == 20) {
            plain_layer[n.dependency_id] += h264_testing::PlainSliceOf(n);
          } else if (n.nal_unit_type == 8 &&
                     h264_testing::ReadPpsIds(n).pic_parameter_set_id != 0) {
            plain_layer[h264_testing::ReadPpsIds(n).pic_parameter_set_id] +=
                one;
          }
          if (n.nal_unit_type == 14 || n.nal_unit_type == 15 ||
              n.nal_unit_type == 20 ||
              (n.nal_unit_type == 8 &&
               h264_testing::ReadPpsIds(n).pic_parameter_set_id != 0))
            continue;
          base_stream += one;
        }
      }
    }
    // A plain decoder skips types 14, 15 and 20 and decodes the base layer,
    // from the whole stream (in its strict mode ffmpeg refuses a PPS that
    // names an SPS it never saw, which the twins prevent) and from the base
    // layer's own units.
    ASSERT_TRUE(test::WriteStringToFile("out.h264", stream));
    ASSERT_TRUE(test::WriteStringToFile("base.h264", base_stream));
    for (const char* in : {"out.h264", "base.h264"}) {
      SCOPED_TRACE(in);
      EXPECT_EQ("", h264_testing::DecodesTo(in, "ffmpeg.yuv", "rec0.yuv",
                                            kSizes[0].w, kSizes[0].h));
    }
    // No decoder at hand decodes the upper layers where they are: ffmpeg
    // skips them, and the decoder tool decodes no picture of a type-20
    // layer coded without inter-layer prediction (without an error; the
    // next access unit then finds no IDR). So each layer's own units go
    // to a decoder made plain: its subset SPS as an SPS, its PPS, its
    // slices as types 5 and 1 with every payload bit kept. The tool when
    // built (ffmpeg costs a second a run); the base layer as its own units.
    for (int d = 0; d < c.layers; ++d) {
      SCOPED_TRACE("layer " + std::to_string(d));
      const std::string in = "layer" + std::to_string(d) + ".h264";
      const std::string rec = "rec" + std::to_string(d) + ".yuv";
      const LayerSize& size = kSizes[d];
      if (d > 0)
        ASSERT_TRUE(test::WriteStringToFile(in, plain_layer[d]));
      if (!kDecoderTool[0]) {
        if (d > 0)
          EXPECT_EQ("", h264_testing::DecodesTo(in, "ffmpeg.yuv", rec, size.w,
                                                size.h));
        continue;
      }
      ASSERT_EQ("", test::DecodeH264WithTool(
                        kDecoderTool, d > 0 ? in : "base.h264", "tool.yuv"));
      const test::I420Difference diff =
          test::CompareI420(rec, "tool.yuv", size.w, size.h);
      EXPECT_TRUE(diff.same) << diff.text;
    }
  }
}

// Scalable layers under bitrate control: each layer keeps its own budget,
// so over a short clip each layer's share of the stream comes out near its
// own target. The layers share their IDRs, so a cut is judged on the top
// layer's picture: judged on the small base picture, this pattern's motion
// reads as a cut every 18 frames and the top layer runs a third over.
TEST(SvcLayersTest, EachLayerKeepsItsBitrate) {
  const SvcCase c = {"", 2, true, 1, 1};
  const int kKbps[2] = {200, 500};
  SEncParamExt p = Layers(c);
  p.bEnableReconDump = false;
  p.iRCMode = WelsEnc::RC_BITRATE_MODE;
  p.iTargetBitrate = 0;
  for (int d = 0; d < 2; ++d) {
    p.sSpatialLayers[d].iSpatialBitrate = kKbps[d] * 1000;
    p.sSpatialLayers[d].iMaxSpatialBitrate = 0;
    p.iTargetBitrate += kKbps[d] * 1000;
  }
  h264_testing::EncoderRig rig;
  ASSERT_EQ(0, rig.encoder().InitializeExt(&p)) << rig.All();
  constexpr int kFrames = 60;  // two seconds
  const LayerSize& top = kSizes[1];
  uint64_t bits[2] = {};
  for (int f = 0; f < kFrames; ++f) {
    std::vector<uint8_t> pic = MovingPicture(top.w, top.h, f);
    WelsEnc::SSourcePicture src = SourceOf(&pic, top.w, top.h, f * 33);
    SFrameBSInfo info{};
    ASSERT_EQ(0, rig.encoder().EncodeFrame(&src, &info)) << rig.All();
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& r = info.sLayerInfo[l];
      if (r.uiLayerType == 1)
        bits[r.uiSpatialId] += RecordBytes(r).size() * 8;
    }
  }
  for (int d = 0; d < 2; ++d) {
    const double kbps = static_cast<double>(bits[d]) * 30 / kFrames / 1000;
    EXPECT_NEAR(kbps, kKbps[d], kKbps[d] * 0.2) << "layer " << d;
  }
}

}  // namespace
}  // namespace svc_layers_test
