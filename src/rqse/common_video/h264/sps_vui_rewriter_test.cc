#include "rqse/common_video/h264/sps_vui_rewriter.h"

#include <string>
#include <vector>

#include "base/testing/h264_builders.h"
#include "base/testing/h264_fixtures.h"
#include "gtest/gtest.h"
#include "rqse/common_video/h264/h264_bitstream_parser.h"
#include "testing/peer_check.h"

namespace webrtc_qos {
namespace {

using Bytes = std::vector<uint8_t>;
using tavo_test::SpsDesc;

SpsVuiRewriter::ParseResult Rewrite(const Bytes& payload,
                                    std::optional<SpsInfo>* sps,
                                    rtc::Buffer* out) {
  return SpsVuiRewriter::ParseAndRewriteSps(payload.data(), payload.size(), sps,
                                            out);
}

// The SPS payload (after the header byte) of an Annex B stream.
Bytes FirstNalPayload(const Bytes& stream, uint8_t type, int header_size) {
  for (const auto& unit : H264::FindNalUnits(stream.data(), stream.size())) {
    const uint8_t* nal = stream.data() + unit.payload_offset;
    const uint8_t nal_type =
        header_size == 1 ? (nal[0] & 0x1F) : ((nal[0] >> 1) & 0x3F);
    if (nal_type == type)
      return Bytes(nal + header_size, nal + unit.payload_size);
  }
  return {};
}

TEST(SpsReaderTest, H264Sizes) {
  SpsDesc hd;
  hd.width_mbs_minus1 = 79;
  hd.height_map_units_minus1 = 44;
  auto sps =
      SpsReader::ReadH264(tavo_test::Escape(tavo_test::SpsRbsp(hd)).data(),
                          tavo_test::Escape(tavo_test::SpsRbsp(hd)).size());
  ASSERT_TRUE(sps);
  EXPECT_EQ(sps->width, 1280u);
  EXPECT_EQ(sps->height, 720u);

  SpsDesc full_hd;
  full_hd.width_mbs_minus1 = 119;
  full_hd.height_map_units_minus1 = 67;  // 68 map units of 16 lines
  full_hd.crop = true;
  full_hd.crop_bottom = 4;  // 4:2:0: 8 lines
  const Bytes payload = tavo_test::SpsRbsp(full_hd);
  sps = SpsReader::ReadH264(payload.data(), payload.size());
  ASSERT_TRUE(sps);
  EXPECT_EQ(sps->width, 1920u);
  EXPECT_EQ(sps->height, 1080u);

  // Crops at or beyond the picture are refused.
  SpsDesc eaten = hd;
  eaten.crop = true;
  eaten.crop_left = 320;
  eaten.crop_right = 320;
  const Bytes eaten_payload = tavo_test::SpsRbsp(eaten);
  EXPECT_FALSE(SpsReader::ReadH264(eaten_payload.data(), eaten_payload.size()));
  // So is a size whose ue would overflow 16 x (n + 1) in 32 bits.
  SpsDesc huge = hd;
  huge.width_mbs_minus1 = 0xFFFFFFF0u;
  const Bytes huge_payload = tavo_test::SpsRbsp(huge);
  EXPECT_FALSE(SpsReader::ReadH264(huge_payload.data(), huge_payload.size()));
}

TEST(RqseSpsVuiRewriterTest, ResultsOnBuiltSps) {
  rtc::Buffer out;
  std::optional<SpsInfo> sps;

  SpsDesc poc2;
  poc2.poc_type = 2;
  EXPECT_EQ(Rewrite(tavo_test::SpsRbsp(poc2), &sps, &out),
            SpsVuiRewriter::kPocOk);
  EXPECT_TRUE(sps);
  EXPECT_EQ(out.size(), 0u);

  SpsDesc optimal;
  optimal.has_vui = true;
  optimal.vui.restriction = true;
  optimal.vui.max_num_reorder_frames = 0;
  optimal.vui.max_dec_frame_buffering = 1;
  EXPECT_EQ(Rewrite(tavo_test::SpsRbsp(optimal), &sps, &out),
            SpsVuiRewriter::kVuiOk);
  EXPECT_EQ(out.size(), 0u);

  // No VUI: one is added with eight absent flags and the restriction.
  SpsDesc bare;
  bare.max_num_ref_frames = 1;
  ASSERT_EQ(Rewrite(tavo_test::SpsRbsp(bare), &sps, &out),
            SpsVuiRewriter::kRewritten);
  const Bytes rewritten(out.data(), out.data() + out.size());
  const Bytes rbsp = H264::UnescapeRbsp(rewritten.data(), rewritten.size());
  rtc::BitBuffer reader(rbsp.data(), rbsp.size());
  auto again = SpsReader::ReadH264UpToVui(&reader);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->vui_parameters_present_flag, 1u);
  uint32_t bits, v[6];
  ASSERT_TRUE(reader.ReadBits(&bits, 8));
  EXPECT_EQ(bits, 0u);
  ASSERT_TRUE(reader.ReadBits(&bits, 1));  // bitstream_restriction_flag
  EXPECT_EQ(bits, 1u);
  ASSERT_TRUE(reader.ReadBits(&bits, 1));
  EXPECT_EQ(bits, 1u);
  for (uint32_t& value : v)
    ASSERT_TRUE(reader.ReadExponentialGolomb(&value));
  EXPECT_EQ(Bytes(v, v + 6), (Bytes{2, 1, 16, 16, 0, 1}));
  // The rewritten SPS is already optimal.
  rtc::Buffer second;
  EXPECT_EQ(Rewrite(rewritten, &sps, &second), SpsVuiRewriter::kVuiOk);

  SpsDesc scaling;
  scaling.profile_idc = 100;
  scaling.scaling_matrix = true;
  scaling.scaling_list_flags = 0x80;
  out.Clear();
  EXPECT_EQ(Rewrite(tavo_test::SpsRbsp(scaling), &sps, &out),
            SpsVuiRewriter::kFailure);
  EXPECT_EQ(out.size(), 0u);
}

TEST(RqseSpsVuiRewriterTest, ResultsOnX264Streams) {
  const struct {
    int bframes;
    bool interlaced;
    SpsVuiRewriter::ParseResult result;
  } kCases[] = {
      {0, false, SpsVuiRewriter::kPocOk},  // poc type 2
      {2, false, SpsVuiRewriter::kRewritten},
      {0, true, SpsVuiRewriter::kVuiOk},  // poc type 0, no reordering
  };
  for (const auto& c : kCases) {
    tavo_test::X264Settings settings;
    settings.bframes = c.bframes;
    settings.interlaced = c.interlaced;
    settings.frames = 2;
    const Bytes stream = tavo_test::EncodeX264(settings).Bytes();
    const Bytes sps_payload = FirstNalPayload(stream, 7, 1);
    ASSERT_FALSE(sps_payload.empty());
    rtc::Buffer out;
    std::optional<SpsInfo> sps;
    EXPECT_EQ(Rewrite(sps_payload, &sps, &out), c.result) << c.bframes;
    ASSERT_TRUE(sps);
    EXPECT_EQ(sps->width, 64u);
    EXPECT_EQ(sps->height, 48u);
    if (c.result == SpsVuiRewriter::kRewritten) {
      // The output re-reads to the same id and size, now optimal.
      const Bytes rewritten(out.data(), out.data() + out.size());
      std::optional<SpsInfo> again;
      rtc::Buffer unused;
      EXPECT_EQ(Rewrite(rewritten, &again, &unused), SpsVuiRewriter::kVuiOk);
      EXPECT_EQ(again->seq_parameter_set_id, sps->seq_parameter_set_id);
      EXPECT_EQ(again->width, 64u);
    }
  }
}

// Streams made by the encoders through ffmpeg: the JVT scaling matrices
// (refused), and H.265 in three chroma formats whose conformance window is
// counted in chroma samples.
TEST(RqseSpsVuiRewriterTest, FfmpegEncodedStreams) {
  TAVO_REQUIRE_PEERS(tavo_test::HaveTool("ffmpeg") ? "" : "ffmpeg missing");
  tavo_test::TempDir dir;
  int code = 0;
  // The encoder carries its matrices in the PPS: with JVT matrices the SPS
  // still reads and is rewritten (the built SPS above covers the refusal
  // of an SPS with scaling lists).
  const std::string h264 = dir.File("jvt.h264");
  const std::string log = tavo_test::RunCommand(
      "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=64x48:rate=25 "
      "-frames:v 1 -c:v libx264 -x264-params cqm=jvt -f h264 -y " +
          h264,
      &code);
  ASSERT_EQ(code, 0) << log;
  const Bytes jvt_sps = FirstNalPayload(tavo_test::ReadFile(h264), 7, 1);
  ASSERT_FALSE(jvt_sps.empty());
  rtc::Buffer out;
  std::optional<SpsInfo> sps;
  EXPECT_EQ(Rewrite(jvt_sps, &sps, &out), SpsVuiRewriter::kRewritten);
  EXPECT_EQ(Rewrite(Bytes(jvt_sps.begin(), jvt_sps.begin() + 3), &sps, &out),
            SpsVuiRewriter::kFailure);

  for (const char* pix_fmt : {"yuv420p", "yuv444p", "gray"}) {
    const std::string hevc = dir.File(std::string(pix_fmt) + ".hevc");
    const std::string out_log = tavo_test::RunCommand(
        std::string("ffmpeg -nostdin -loglevel error -f lavfi "
                    "-i testsrc=size=64x36:rate=25 -frames:v 1 -pix_fmt ") +
            pix_fmt + " -c:v libx265 -x265-params log-level=none -f hevc -y " +
            hevc,
        &code);
    ASSERT_EQ(code, 0) << out_log;
    const Bytes sps_payload = FirstNalPayload(tavo_test::ReadFile(hevc), 33, 2);
    ASSERT_FALSE(sps_payload.empty()) << pix_fmt;
    const auto h265 =
        SpsReader::ReadH265(sps_payload.data(), sps_payload.size());
    ASSERT_TRUE(h265) << pix_fmt;
    EXPECT_EQ(h265->width, 64u) << pix_fmt;
    EXPECT_EQ(h265->height, 36u) << pix_fmt;
  }
}

// The H.265 SPS of a 1920x1088 4:2:0 picture with a window of 4 chroma
// lines at the bottom, written field by field; `sets` writes
// num_short_term_ref_pic_sets and the sets.
template <typename WriteSets>
Bytes H265Sps(WriteSets sets, uint32_t long_term_pics) {
  tavo_test::BitWriter w;
  w.Bits(0x01, 8);  // vps id 0, max_sub_layers_minus1 0, nesting 1
  w.Bits(0x01600000, 32).Bits(0, 32).Bits(0x5D, 32);  // profile/tier/level
  w.Ue(0).Ue(1);  // sps id, chroma_format_idc 1
  w.Ue(1920).Ue(1088).Bits(1, 1).Ue(0).Ue(0).Ue(0).Ue(4);
  w.Ue(0).Ue(0).Ue(4);                 // bit depths, log2_max_poc_lsb_minus4
  w.Bits(1, 1).Ue(4).Ue(0).Ue(0);      // ordering info
  w.Ue(0).Ue(3);                       // 8x8 min CB, CTB 64
  w.Ue(0).Ue(3).Ue(0).Ue(0);           // transform sizes and depths
  w.Bits(0, 1);                        // scaling_list_enabled_flag
  w.Bits(0, 1).Bits(1, 1).Bits(0, 1);  // amp, sao, pcm
  sets(w);
  w.Bits(long_term_pics > 0, 1);
  if (long_term_pics > 0) {
    w.Ue(long_term_pics);
    for (uint32_t i = 0; i < long_term_pics; ++i)
      w.Bits(0, 8).Bits(1, 1);
  }
  w.Bits(1, 1).Bits(1, 1).Bits(0, 1);  // tmvp, strong intra, no VUI
  return w.Finish();
}

// `count` explicit sets of `negative` pictures one apart.
Bytes H265Sps(uint32_t count, uint32_t negative, uint32_t long_term_pics) {
  return H265Sps(
      [&](tavo_test::BitWriter& w) {
        w.Ue(count);
        for (uint32_t i = 0; i < count; ++i) {
          if (i > 0)
            w.Bits(0, 1);  // inter_ref_pic_set_prediction_flag
          w.Ue(negative).Ue(0);
          for (uint32_t p = 0; p < negative; ++p)
            w.Ue(0).Bits(1, 1);
        }
      },
      long_term_pics);
}

// Set 0: pictures -2 ... -16 and 2 ... 16; set 1 predicted from it with
// delta +1, keeping the pictures whose flags are set (17 flags).
Bytes H265SpsPredicted(uint32_t kept_flags) {
  return H265Sps(
      [&](tavo_test::BitWriter& w) {
        w.Ue(2);
        w.Ue(8).Ue(8);
        for (int p = 0; p < 16; ++p)
          w.Ue(1).Bits(1, 1);
        w.Bits(1, 1);        // predicted
        w.Bits(0, 1).Ue(0);  // delta_rps_sign 0, abs_delta_rps_minus1 0
        for (int j = 0; j <= 16; ++j) {
          if ((kept_flags >> j) & 1)
            w.Bits(1, 1);  // used_by_curr_pic_flag
          else
            w.Bits(0, 1).Bits(0, 1);  // unused, use_delta_flag 0
        }
      },
      0);
}

TEST(SpsReaderTest, H265SizesAndBounds) {
  Bytes sps = H265Sps(2, 3, 1);
  auto info = SpsReader::ReadH265(sps.data(), sps.size());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 1920u);
  EXPECT_EQ(info->height, 1080u);
  EXPECT_EQ(info->ctb_size, 64u);
  EXPECT_EQ(info->pic_width_in_ctbs, 30u);
  EXPECT_EQ(info->pic_height_in_ctbs, 17u);
  ASSERT_EQ(info->short_term_ref_pic_sets.size(), 2u);
  EXPECT_EQ(info->short_term_ref_pic_sets[1].num_negative_pics, 3u);
  EXPECT_EQ(info->short_term_ref_pic_sets[1].delta_poc_s0[2], -3);
  EXPECT_EQ(info->used_by_curr_pic_lt_sps_flag, (Bytes{1}));
  EXPECT_TRUE(info->sample_adaptive_offset_enabled_flag);

  // A predicted set of 17 pictures (8 + 8 moved by one, and the delta
  // itself) is refused; dropping one picture keeps it.
  sps = H265SpsPredicted(0x1FFFF);
  EXPECT_FALSE(SpsReader::ReadH265(sps.data(), sps.size()));
  sps = H265SpsPredicted(0x1FFFE);
  info = SpsReader::ReadH265(sps.data(), sps.size());
  ASSERT_TRUE(info);
  const auto& predicted = info->short_term_ref_pic_sets[1];
  EXPECT_EQ(predicted.num_negative_pics, 7u);
  EXPECT_EQ(predicted.num_positive_pics, 9u);
  EXPECT_EQ(predicted.delta_poc_s0[0], -3);
  EXPECT_EQ(predicted.delta_poc_s1[0], 1);
  EXPECT_EQ(predicted.delta_poc_s1[8], 17);

  const struct {
    uint32_t sets, negative, long_term;
    bool ok;
  } kBounds[] = {
      {64, 1, 0, true},  {65, 1, 0, false}, {1, 16, 0, true},
      {1, 17, 0, false}, {1, 1, 32, true},  {1, 1, 33, false},
  };
  for (const auto& b : kBounds) {
    sps = H265Sps(b.sets, b.negative, b.long_term);
    EXPECT_EQ(SpsReader::ReadH265(sps.data(), sps.size()).has_value(), b.ok)
        << b.sets << " " << b.negative << " " << b.long_term;
  }
}

}  // namespace
}  // namespace webrtc_qos
