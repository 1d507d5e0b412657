// Parameter-set-only streams made from validated settings, read by ffmpeg's
// header tracer: every field the settings decide is what the encoder meant.
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "codec/h264/encoder/param_validation.h"
#include "codec/h264/encoder/testing/log_capture.h"
#include "codec/h264/encoder/testing/paraset_stream.h"
#include "testing/h264_check.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace {

using namespace WelsEnc;

#ifdef TAVO_OH264_DEC
const char kDecoderTool[] = TAVO_OH264_DEC;
#else
const char kDecoderTool[] = "";
#endif

// "name = value" of the traced SPS and PPS.
struct Traced {
  // The keys are the field names as the tracer prints them. A field that never appeared has no
  // key, so look it up with count() before operator[], which would add it as 0.
  std::map<std::string, int> sps, pps;
};

// Remuxes the file to the null muxer through the trace_headers filter and parses the text the run
// leaves in err. The exit code is not looked at: a failed run shows up as names absent from the
// maps.
Traced Trace(const std::string& path) {
  int code = 0;
  std::string err;
  test::RunProgram({"ffmpeg", "-hide_banner", "-f", "h264", "-i", path, "-c",
                    "copy", "-bsf:v", "trace_headers", "-f", "null", "-"},
                   &code, &err);
  Traced t;
  std::map<std::string, int>* section = nullptr;
  // Matches the end of the log prefix, a bit position, a name, the raw bits and the value: "] 8
  // profile_idc 01100100 = 100" gives profile_idc 100. The optional minus is needed for signed
  // fields such as chroma_qp_index_offset.
  const std::regex field(R"(\]\s+\d+\s+(\w+)\s+[01]+ = (-?\d+)\s*$)");
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    // A heading line switches the section, which then holds until the next heading. Fields before
    // the first heading are dropped, because section is still null.
    if (line.find("Sequence Parameter Set") != std::string::npos) {
      section = &t.sps;
    } else if (line.find("Picture Parameter Set") != std::string::npos) {
      section = &t.pps;
    }
    std::smatch m;
    if (section && std::regex_search(line, m, field)) {
      // emplace keeps the first value when a name turns up again in the same section.
      section->emplace(m[1], std::stoi(m[2]));
    }
  }
  return t;
}

struct Setting {
  const char* name;
  // w and h are the coded size and must be multiples of 16, since the expected macroblock counts
  // are plain divisions. The actual size is the visible part that cropping has to give back.
  int w, h, actual_w, actual_h;
  // Runs after the common setup, so it can override any of it; null keeps the setup as it is.
  void (*set)(SWelsSvcCodingParam*);
};

TEST(ParasetStreamTest, TraceHeadersShowsWhatTheSettingsAsked) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}) +
                     (kDecoderTool[0] ? "" : " oh264_dec"));
  const Setting settings[] = {
      {"720p camera defaults", 1280, 720, 1280, 720, nullptr},
      {"1080p High, CABAC, 8x8, colour and aspect", 1920, 1088, 1920, 1080,
       [](SWelsSvcCodingParam* p) {
         p->iEntropyCodingModeFlag = 1;
         p->bEnable8x8Transform = true;
         p->iChromaQpOffset = -4;
         SSpatialLayerConfig& l = p->sSpatialLayers[0];
         l.bVideoSignalTypePresent = true;
         l.bFullRange = true;
         l.bColorDescriptionPresent = true;
         l.uiColorPrimaries = 1;
         l.uiTransferCharacteristics = 1;
         l.uiColorMatrix = 1;
         l.bAspectRatioPresent = true;
         l.eAspectRatio = 255;
         l.sAspectRatioExtWidth = 16;
         l.sAspectRatioExtHeight = 11;
       }},
      {"odd source, Main at level 4, GOP 4", 656, 496, 641, 481,
       [](SWelsSvcCodingParam* p) {
         p->sSpatialLayers[0].uiProfileIdc = 77;
         p->sSpatialLayers[0].uiLevelIdc = 40;
         // The GOP size and the layer count belong together: three temporal layers make a GOP of
         // 2^(3-1) = 4 pictures.
         p->uiGopSize = 4;
         p->iTemporalLayerNum = 3;
       }},
      {"QCIF Baseline at 15 fps, level 1b", 176, 144, 176, 144,
       [](SWelsSvcCodingParam* p) {
         p->sSpatialLayers[0].uiProfileIdc = 66;
         // The common setup wrote 30 into each of these three rates, so all of them have to be
         // lowered together.
         p->sLayerStates[0].fOutputFrameRate = 15;
         p->sLayerStates[0].fInputFrameRate = 15;
         p->sSpatialLayers[0].fFrameRate = 15;
         // QCIF has 11 * 9 = 99 macroblocks, 1485 a second at 15 fps, which level 1 still allows.
         // Its 64000 bits per second are too few for 100000, while 1b allows 128000, so the
         // bitrate is what selects 1b.
         p->sSpatialLayers[0].iSpatialBitrate = 100000;
         p->iTargetBitrate = 100000;
       }},
  };
  test::ScopedTempDir dir;
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.name);
    SWelsSvcCodingParam p;
    FillDefaultCodingParam(&p);
    p.iRCMode = RC_BITRATE_MODE;
    p.iTargetBitrate = 2000000;
    p.fMaxFrameRate = 30;
    p.sSpatialLayers[0].iVideoWidth = s.w;
    p.sSpatialLayers[0].iVideoHeight = s.h;
    p.sSpatialLayers[0].fFrameRate = 30;
    p.sSpatialLayers[0].iSpatialBitrate = 2000000;
    p.sLayerStates[0].iActualWidth = s.actual_w;
    p.sLayerStates[0].iActualHeight = s.actual_h;
    p.sLayerStates[0].fInputFrameRate = 30;
    p.sLayerStates[0].fOutputFrameRate = 30;
    if (s.set)
      s.set(&p);
    h264_testing::LogCapture log;
    // Validation works on p itself, and the expectations below read p afterwards, so they follow
    // whatever values it settles on.
    ASSERT_EQ(ParamValidationExt(log.log(), &p), 0) << log.All();
    const h264_testing::ParasetStream ps = h264_testing::MakeParasetStream(&p);
    const std::string path = dir.path() + "/ps.h264";
    ASSERT_TRUE(test::WriteStringToFile(path, ps.annexb));

    // The reference decoder takes them without complaint.
    EXPECT_EQ(
        test::DecodeH264WithTool(kDecoderTool, path, dir.path() + "/ps.yuv"),
        "");

    Traced t = Trace(path);
    const SpsRecord& sps = ps.sps;
    // Expected values come from the SPS record, the validated settings or the table row. For
    // 1280x720 the sizes are 1280 / 16 - 1 = 79 and 720 / 16 - 1 = 44.
    const std::map<std::string, int> want_sps = {
        {"profile_idc", sps.uiProfileIdc},
        {"constraint_set0_flag", sps.bConstraintSet0},
        {"constraint_set1_flag", sps.bConstraintSet1},
        {"constraint_set2_flag", sps.bConstraintSet2},
        {"constraint_set3_flag", sps.bConstraintSet3},
        {"level_idc", sps.uiLevelIdc},
        {"max_num_ref_frames", p.iMaxNumRefFrame},
        {"gaps_in_frame_num_allowed_flag", sps.bGapsInFrameNumAllowed},
        {"pic_width_in_mbs_minus1", s.w / 16 - 1},
        {"pic_height_in_map_units_minus1", s.h / 16 - 1},
        {"frame_cropping_flag", sps.bFrameCropping},
        {"vui_parameters_present_flag", 1},
        {"aspect_ratio_info_present_flag",
         p.sSpatialLayers[0].bAspectRatioPresent},
        {"video_signal_type_present_flag",
         p.sSpatialLayers[0].bVideoSignalTypePresent},
        {"timing_info_present_flag", 0},
        {"bitstream_restriction_flag", 1},
        {"max_dec_frame_buffering", p.iMaxNumRefFrame},
    };
    for (const auto& [name, want] : want_sps) {
      // Without this check operator[] would create a missing field as 0, and a flag expected to be
      // 0 would pass untraced.
      ASSERT_TRUE(t.sps.count(name)) << name << " not traced";
      EXPECT_EQ(t.sps[name], want) << name;
    }
    if (sps.bFrameCropping) {
      // Crop offsets count pairs of luma samples in 4:2:0, and an odd visible size is rounded
      // down. For 641 in 656 the offset must be 8: 656 - 2 * 8 = 640.
      EXPECT_EQ(s.w - 2 * t.sps["frame_crop_right_offset"], s.actual_w & ~1);
      EXPECT_EQ(s.h - 2 * t.sps["frame_crop_bottom_offset"], s.actual_h & ~1);
    }
    if (p.sSpatialLayers[0].bAspectRatioPresent) {
      EXPECT_EQ(t.sps["sar_width"], 16);
      EXPECT_EQ(t.sps["sar_height"], 11);
    }
    if (p.sSpatialLayers[0].bVideoSignalTypePresent) {
      EXPECT_EQ(t.sps["video_full_range_flag"], 1);
      EXPECT_EQ(t.sps["colour_primaries"], 1);
      EXPECT_EQ(t.sps["matrix_coefficients"], 1);
    }
    EXPECT_EQ(t.pps["entropy_coding_mode_flag"], p.iEntropyCodingModeFlag);
    EXPECT_EQ(t.pps["chroma_qp_index_offset"], p.iChromaQpOffset);
    EXPECT_EQ(t.pps["deblocking_filter_control_present_flag"], 1);
    // This flag sits in the optional tail of the PPS, so its absence is legal and means 0.
    EXPECT_EQ(t.pps.count("transform_8x8_mode_flag")
                  ? t.pps["transform_8x8_mode_flag"]
                  : 0,
              p.bEnable8x8Transform ? 1 : 0);
  }
}

}  // namespace
