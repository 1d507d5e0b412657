/*
 * Tests the SPS and PPS readers on parameter sets assembled from descriptions, plus SPS units from
 * a real x264 encode. Each hand-made case alters a few fields of a default description, writes and
 * escapes it, and compares what the reader returns with the values put in. The refusal cases pin
 * the range limits, and the truncation case checks that a short read never yields a result.
 */
#include "base/common_video/h264/sps_parser.h"

#include "base/common_video/h264/pps_parser.h"
#include "base/testing/h264_builders.h"
#include "base/testing/h264_fixtures.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"

namespace webrtc {
namespace {

using tavo_test::Escape;
using tavo_test::PpsRbsp;
using tavo_test::PpsSpec;
using tavo_test::SpsDesc;
using tavo_test::SpsRbsp;

std::optional<H264SpsFields> Parse(const SpsDesc& desc) {
  // ReadSps expects escaped bytes, so the builder's raw output is escaped first, as it would be in
  // a stream.
  const std::vector<uint8_t> escaped = Escape(SpsRbsp(desc));
  return H264SpsReader::ReadSps(escaped.data(), escaped.size());
}

TEST(SpsParserTest, SizeAfterCroppingAndDefaults) {
  SpsDesc desc;
  // Both sizes are stored minus one: 120 macroblocks are 1920 pixels, and 68 are 1088. The bottom
  // crop of 4 counts in steps of 2 rows, which gives 1080.
  desc.width_mbs_minus1 = 119;
  desc.height_map_units_minus1 = 67;
  desc.crop = true;
  desc.crop_bottom = 4;
  std::optional<H264SpsFields> sps = Parse(desc);
  ASSERT_TRUE(sps);
  EXPECT_EQ(1920u, sps->width);
  EXPECT_EQ(1080u, sps->height);
  // Profile 66 carries no chroma format: 4:2:0 is implied.
  EXPECT_EQ(1u, sps->chroma_array_type);
  EXPECT_EQ(0u, sps->vui_params_present);
  EXPECT_EQ(1u, sps->video_full_range_flag);
  EXPECT_EQ(2u, sps->colour_primaries);
  EXPECT_EQ(2u, sps->transfer_characteristics);
  EXPECT_EQ(2u, sps->matrix_coefficients);

  // Field coding doubles the height; 4:4:4 crops in single pixels.
  desc.profile_idc = 244;
  // 244 is among the profiles that send a chroma format, so this value now reaches the stream.
  desc.chroma_format_idc = 3;
  desc.frame_mbs_only_flag = 0;
  desc.crop_bottom = 1;
  desc.crop_right = 3;
  sps = Parse(desc);
  ASSERT_TRUE(sps);
  EXPECT_EQ(1920u - 3, sps->width);
  // Each of the 68 map units is two macroblock rows high, making 2176 pixels. One crop step is 2
  // rows even in 4:4:4, because fields are allowed, so 2174 remain.
  EXPECT_EQ(16u * 2 * 68 - 2, sps->height);
  EXPECT_EQ(3u, sps->chroma_array_type);
}

TEST(SpsParserTest, ReadsColourFromTheVui) {
  SpsDesc desc;
  desc.has_vui = true;
  // Each optional part ahead of the colour description is switched on, so a wrong skip length
  // would shift the values checked below.
  desc.vui.aspect = true;  // with a 32-bit SAR to skip
  desc.vui.overscan = true;
  desc.vui.video_signal = true;
  // Zero differs from the default of 1, which proves that the flag was read.
  desc.vui.full_range = 0;
  desc.vui.colour = true;
  desc.vui.primaries = 9;
  desc.vui.transfer = 16;
  desc.vui.matrix = 10;
  std::optional<H264SpsFields> sps = Parse(desc);
  ASSERT_TRUE(sps);
  EXPECT_EQ(1u, sps->vui_params_present);
  EXPECT_EQ(0u, sps->video_full_range_flag);
  EXPECT_EQ(9u, sps->colour_primaries);
  EXPECT_EQ(16u, sps->transfer_characteristics);
  EXPECT_EQ(10u, sps->matrix_coefficients);

  // Without colour information asked for, the reader stops just after the
  // VUI flag.
  const std::vector<uint8_t> rbsp = SpsRbsp(desc);
  // ReadSpsFields does no unescaping, so it gets the raw payload directly.
  rtc::BitBuffer reader(rbsp.data(), rbsp.size());
  sps = H264SpsReader::ReadSpsFields(&reader, false);
  ASSERT_TRUE(sps);
  // The stream says 9, but the default remains because the VUI body was not read.
  EXPECT_EQ(2u, sps->colour_primaries);
  uint32_t next;
  ASSERT_TRUE(reader.ReadBits(&next, 1));
  EXPECT_EQ(1u, next) << "aspect_ratio_info_present_flag comes next";
}

TEST(SpsParserTest, ScalingListsAreRefusedOnlyWhenPresent) {
  SpsDesc desc;
  desc.profile_idc = 100;
  desc.scaling_matrix = true;
  // The matrix is announced but every list flag is zero, so there is no list data and the SPS is
  // accepted.
  desc.scaling_list_flags = 0;
  tavo_test::ScopedLogCapture log;
  EXPECT_TRUE(Parse(desc));
  desc.scaling_list_flags = 0x10;
  EXPECT_FALSE(Parse(desc));
  EXPECT_TRUE(
      log.Contains("SPS contains scaling lists, which are unsupported."));
}

struct RefusedSps {
  const char* name;
  // A plain function pointer is enough, since the lambdas in the table capture nothing.
  void (*change)(SpsDesc*);
};

// Values no valid stream has; taken as they are, they would overflow the
// size arithmetic or make later reads wrap.
TEST(SpsParserTest, OutOfRangeValuesAreRefused) {
  const RefusedSps kCases[] = {
      {"huge width", [](SpsDesc* s) { s->width_mbs_minus1 = 0xFFFFFFF0; }},
      {"huge height", [](SpsDesc* s) { s->height_map_units_minus1 = 100000; }},
      {"larger than any level",
       [](SpsDesc* s) {
         // 1001 macroblocks pass the limit of 1055 for a side, but 1001 x 1001 exceeds the limit
         // of 139264 for a frame.
         s->width_mbs_minus1 = 1000;
         s->height_map_units_minus1 = 1000;
       }},
      {"crop wider than the picture",
       [](SpsDesc* s) {
         s->crop = true;
         // Equality is refused as well, since a crop of the full width would leave a width of 0.
         s->crop_left = 32;  // 64 pixels of a 64-pixel picture
       }},
      {"crop sum that wraps",
       [](SpsDesc* s) {
         s->crop = true;
         // In 32 bits the two halves would add up to 0 and look like no crop at all; the 64-bit
         // sum keeps the real value.
         s->crop_top = 0x80000000;
         s->crop_bottom = 0x80000000;
       }},
      {"17 reference frames", [](SpsDesc* s) { s->max_num_ref_frames = 17; }},
      {"frame_num of 17 bits",
       [](SpsDesc* s) { s->log2_max_frame_num_minus4 = 13; }},
      {"frame_num length that wraps",
       [](SpsDesc* s) { s->log2_max_frame_num_minus4 = 0xFFFFFFFC; }},
      {"poc lsb of 17 bits",
       [](SpsDesc* s) { s->log2_max_poc_lsb_minus4 = 13; }},
      {"poc type 3", [](SpsDesc* s) { s->poc_type = 3; }},
      {"poc cycle of 256",
       [](SpsDesc* s) {
         // The cycle length is read only for type 1, and 256 is one above its limit.
         s->poc_type = 1;
         s->poc_cycle_length = 256;
       }},
      {"chroma format 4",
       [](SpsDesc* s) {
         // The default profile would not send a chroma format, so the bad value needs profile 100
         // to be read.
         s->profile_idc = 100;
         s->chroma_format_idc = 4;
       }},
  };
  for (const RefusedSps& c : kCases) {
    SCOPED_TRACE(c.name);
    SpsDesc desc;
    // The untouched description must parse, so that the refusal below can only come from the
    // change.
    EXPECT_TRUE(Parse(desc));
    c.change(&desc);
    EXPECT_FALSE(Parse(desc));
  }
}

TEST(SpsParserTest, TruncatedSpsIsAbsentAtEveryLength) {
  SpsDesc desc;
  // Type 1 adds the order count offsets, so cuts inside those fields are tried too.
  desc.poc_type = 1;
  desc.crop = true;
  desc.crop_bottom = 2;
  desc.has_vui = true;
  desc.vui.video_signal = true;
  desc.vui.colour = true;
  const std::vector<uint8_t> escaped = Escape(SpsRbsp(desc));
  ASSERT_TRUE(H264SpsReader::ReadSps(escaped.data(), escaped.size()));
  // The colour description ends in the last byte but one.
  for (size_t n = 0; n + 2 < escaped.size(); ++n)
    EXPECT_FALSE(H264SpsReader::ReadSps(escaped.data(), n)) << n;
}

TEST(SpsParserTest, ReadsTheSizeOfRealEncoderOutput) {
  // 34 is not a multiple of 16, so the last size comes out right only if the crop is applied; the
  // other two fill whole macroblocks.
  for (auto [w, h] : {std::pair{64, 48}, {176, 144}, {80, 34}}) {
    tavo_test::X264Settings settings;
    settings.width = w;
    settings.height = h;
    settings.frames = 1;
    const tavo_test::X264Stream stream = tavo_test::EncodeX264(settings);
    ASSERT_FALSE(stream.headers.empty());
    const std::vector<uint8_t>& nal = stream.headers[0].bytes;
    // The unit starts with a four-byte start code, so its header is byte 4 and the payload handed
    // to ReadSps begins at byte 5.
    ASSERT_EQ(7, nal[4] & 0x1F) << "x264 writes the SPS first";
    std::optional<H264SpsFields> sps =
        H264SpsReader::ReadSps(nal.data() + 5, nal.size() - 5);
    ASSERT_TRUE(sps);
    EXPECT_EQ(static_cast<uint32_t>(w), sps->width);
    EXPECT_EQ(static_cast<uint32_t>(h), sps->height);
  }
}

TEST(PpsParserTest, ReadsFieldsAcrossSliceGroupMaps) {
  PpsSpec desc;
  desc.id = 3;
  desc.sps_id = 1;
  desc.entropy_coding_mode_flag = 1;
  // The type 6 map has one id per map unit. If its length were misjudged, the fields read after
  // it, from the list lengths to the last flag, would come out wrong.
  desc.num_slice_groups_minus1 = 3;  // four groups: 2-bit ids
  desc.slice_group_map_type = 6;
  desc.num_ref_idx_l0_default_active_minus1 = 4;
  desc.weighted_pred_flag = 1;
  desc.weighted_bipred_idc = 2;
  desc.pic_init_qp_minus26 = -7;
  desc.redundant_pic_cnt_present_flag = 1;
  std::vector<uint8_t> escaped = Escape(PpsRbsp(desc));
  std::optional<H264PpsFields> pps =
      H264PpsReader::ReadPps(escaped.data(), escaped.size());
  ASSERT_TRUE(pps);
  EXPECT_EQ(3u, pps->id);
  EXPECT_EQ(1u, pps->sps_id);
  EXPECT_TRUE(pps->entropy_coding_mode_flag);
  EXPECT_EQ(4u, pps->num_ref_idx_l0_default_active_minus1);
  EXPECT_TRUE(pps->weighted_pred_flag);
  EXPECT_EQ(2u, pps->weighted_bipred_idc);
  EXPECT_EQ(-7, pps->pic_init_qp_minus26);
  EXPECT_EQ(1u, pps->redundant_pic_cnt_present_flag);

  // Range limits of the standard.
  for (int32_t qp : {-27, 26}) {
    // These values lie one step outside -26..25 on either side.
    PpsSpec bad;
    bad.pic_init_qp_minus26 = qp;
    escaped = Escape(PpsRbsp(bad));
    EXPECT_FALSE(H264PpsReader::ReadPps(escaped.data(), escaped.size())) << qp;
  }
  PpsSpec long_list;
  // One above the limit of 31, this time in list 1; the case above covered list 0 with a valid
  // length.
  long_list.num_ref_idx_l1_default_active_minus1 = 32;
  escaped = Escape(PpsRbsp(long_list));
  EXPECT_FALSE(H264PpsReader::ReadPps(escaped.data(), escaped.size()));
  PpsSpec boundary;
  // The highest accepted value, an initial QP of 51, shows that the limit itself is not refused.
  boundary.pic_init_qp_minus26 = 25;
  escaped = Escape(PpsRbsp(boundary));
  EXPECT_TRUE(H264PpsReader::ReadPps(escaped.data(), escaped.size()));
}

}  // namespace
}  // namespace webrtc
