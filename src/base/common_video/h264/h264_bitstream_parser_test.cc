#include "base/common_video/h264/h264_bitstream_parser.h"

#include "base/testing/h264_builders.h"
#include "base/testing/h264_fixtures.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"

namespace webrtc {
namespace {

using tavo_test::AnnexB;
using tavo_test::Append;
using tavo_test::BitWriter;
using tavo_test::PpsRbsp;
using tavo_test::PpsSpec;
using tavo_test::SpsDesc;
using tavo_test::SpsRbsp;

struct X264Case {
  const char* name;
  tavo_test::X264Settings settings;
};

tavo_test::X264Settings Settings(int qp,
                                 const char* profile,
                                 int bframes,
                                 int weightp,
                                 bool interlaced,
                                 bool cabac,
                                 int slices) {
  tavo_test::X264Settings s;
  s.qp = qp;
  s.profile = profile;
  s.bframes = bframes;
  s.weightp = weightp;
  s.interlaced = interlaced;
  s.cabac = cabac;
  s.slices = slices;
  return s;
}

// Every frame of a real encoder's stream reports the QP it was told to use,
// across the slice-header syntax the options switch on.
TEST(H264BitstreamParserTest, LastSliceQpIsTheEncoderQp) {
  const X264Case kCases[] = {
      {"baseline", Settings(30, "baseline", 0, 0, false, false, 1)},
      {"high with B frames and weighted prediction",
       Settings(30, "high", 2, 2, false, true, 1)},
      {"interlaced (field syntax)", Settings(24, "high", 1, 0, true, true, 1)},
      {"several slices", Settings(40, "main", 1, 1, false, true, 3)},
      {"lowest QP", Settings(0, "high444", 0, 0, false, true, 1)},
      {"highest QP", Settings(51, "high", 2, 2, false, false, 1)},
  };
  for (const X264Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const tavo_test::X264Stream stream = tavo_test::EncodeX264(c.settings);
    ASSERT_EQ(static_cast<size_t>(c.settings.frames), stream.frames.size());
    H264BitstreamParser parser;
    std::vector<uint8_t> headers;
    for (const auto& nal : stream.headers)
      Append(&headers, nal.bytes);
    ASSERT_TRUE(parser.ParseNalus(headers.data(), headers.size()));
    for (const tavo_test::X264Frame& frame : stream.frames) {
      std::vector<uint8_t> bytes;
      for (const auto& nal : frame.nals)
        Append(&bytes, nal.bytes);
      ASSERT_TRUE(parser.ParseNalus(bytes.data(), bytes.size()));
      int32_t qp = -1;
      ASSERT_TRUE(parser.LastSliceQp(&qp));
      EXPECT_EQ(c.settings.qp, qp);
    }
  }
}

// A small stream made field by field: SPS (poc type 2), PPS, IDR slice.
class HandMadeStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sps_.poc_type = 2;
    pps_.pic_init_qp_minus26 = 0;
  }
  std::vector<uint8_t> ParameterSets() const {
    std::vector<uint8_t> out = AnnexB(0x67, SpsRbsp(sps_));
    Append(&out, AnnexB(0x68, PpsRbsp(pps_)));
    return out;
  }
  // An I slice of an IDR picture; `cut` leaves out slice_qp_delta.
  static std::vector<uint8_t> IdrSlice(int32_t qp_delta, bool cut = false) {
    BitWriter w;
    w.Ue(0).Ue(7).Ue(0);  // first_mb_in_slice, slice_type I, pps id
    w.Bits(0, 4);         // frame_num
    w.Ue(0);              // idr_pic_id
    w.Bits(0, 2);         // dec_ref_pic_marking
    if (!cut)
      w.Se(qp_delta);
    return AnnexB(0x65, w.Finish(!cut));
  }
  // A P slice of `nal_type` that overrides the list-0 length.
  static std::vector<uint8_t> PSlice(uint8_t header, uint32_t l0_minus1) {
    BitWriter w;
    w.Ue(0).Ue(5).Ue(0).Bits(1, 4);
    w.Bits(1, 1).Ue(l0_minus1);  // num_ref_idx_active_override_flag
    w.Bits(0, 1);                // ref_pic_list_modification_flag_l0
    w.Bits(0, 1);                // adaptive_ref_pic_marking_mode_flag
    w.Se(3);
    return AnnexB(header, w.Finish());
  }
  int32_t Qp(const H264BitstreamParser& parser) {
    int32_t qp = -1;
    return parser.LastSliceQp(&qp) ? qp : -1;
  }

  SpsDesc sps_;
  PpsSpec pps_;
};

TEST_F(HandMadeStreamTest, QpFromSliceAndPps) {
  H264BitstreamParser parser;
  std::vector<uint8_t> stream = ParameterSets();
  Append(&stream, IdrSlice(-4));
  ASSERT_TRUE(parser.ParseNalus(stream.data(), stream.size()));
  EXPECT_EQ(22, Qp(parser));

  // SEI and access unit delimiters in between change nothing.
  const std::vector<uint8_t> aud = {0, 0, 0, 1, 0x09, 0xF0};
  const std::vector<uint8_t> sei = {0, 0, 0, 1, 0x06, 0x05, 0x01, 0x00, 0x80};
  ASSERT_TRUE(parser.ParseNalus(aud.data(), aud.size()));
  ASSERT_TRUE(parser.ParseNalus(sei.data(), sei.size()));
  EXPECT_EQ(22, Qp(parser));

  // Three bytes or fewer: no unit, nothing changes.
  ASSERT_TRUE(parser.ParseNalus(stream.data(), 3));
  EXPECT_EQ(22, Qp(parser));

  const std::vector<uint8_t> p = PSlice(0x41, 2);
  ASSERT_TRUE(parser.ParseNalus(p.data(), p.size()));
  EXPECT_EQ(29, Qp(parser));
}

TEST_F(HandMadeStreamTest, SliceBeforeParameterSetsLeavesEarlierQp) {
  tavo_test::ScopedLogCapture log;
  H264BitstreamParser parser;
  std::vector<uint8_t> slice = IdrSlice(1);
  EXPECT_FALSE(parser.ParseNalus(slice.data(), slice.size()));
  EXPECT_TRUE(log.Contains("Failed to parse bitstream. Error: 1"));
  EXPECT_EQ(-1, Qp(parser));
}

TEST_F(HandMadeStreamTest, QpLimits) {
  tavo_test::ScopedLogCapture log;
  H264BitstreamParser parser;
  std::vector<uint8_t> stream = ParameterSets();
  Append(&stream, IdrSlice(25));
  ASSERT_TRUE(parser.ParseNalus(stream.data(), stream.size()));
  EXPECT_EQ(51, Qp(parser));

  std::vector<uint8_t> slice = IdrSlice(-52);
  EXPECT_FALSE(parser.ParseNalus(slice.data(), slice.size()));
  EXPECT_TRUE(log.Contains("Parsed QP value out of range."));
  EXPECT_EQ(-1, Qp(parser)) << "a failed slice clears the last QP";

  // A delta of 51 is accepted by the slice reader, but the QP it makes is
  // not a QP.
  pps_.pic_init_qp_minus26 = 25;
  stream = ParameterSets();
  Append(&stream, IdrSlice(1));
  ASSERT_TRUE(parser.ParseNalus(stream.data(), stream.size()));
  EXPECT_EQ(-1, Qp(parser));
  EXPECT_TRUE(log.Contains("Parsed invalid QP from bitstream."));
  slice = IdrSlice(51);
  ASSERT_TRUE(parser.ParseNalus(slice.data(), slice.size()));
}

TEST_F(HandMadeStreamTest, FailuresEndTheParseAndKeepParameterSets) {
  tavo_test::ScopedLogCapture log;
  H264BitstreamParser parser;
  std::vector<uint8_t> stream = ParameterSets();
  ASSERT_TRUE(parser.ParseNalus(stream.data(), stream.size()));

  // A slice cut before its QP names the read that failed.
  std::vector<uint8_t> cut = IdrSlice(0, /*cut=*/true);
  EXPECT_FALSE(parser.ParseNalus(cut.data(), cut.size()));
  EXPECT_TRUE(log.Contains(
      "ParseNonParameterSetNalu: FAILED: "
      "slice_reader.ReadSignedExponentialGolomb(&last_slice_qp_delta)"))
      << log.All();

  // Extension slices stop after the override flag.
  const std::vector<uint8_t> ext = PSlice(0x54, 0);
  EXPECT_EQ(
      H264BitstreamParser::kUnsupported,
      parser.ParseNonParameterSetNalu(ext.data() + 4, ext.size() - 4, 20));
  EXPECT_TRUE(log.Contains("Unsupported nal unit type."));

  // A reference list longer than 32 is refused before its weights are read.
  const std::vector<uint8_t> long_list = PSlice(0x41, 100000);
  EXPECT_EQ(H264BitstreamParser::kInvalid,
            parser.ParseNonParameterSetNalu(long_list.data() + 4,
                                            long_list.size() - 4, 1));

  // Two start codes back to back: an empty unit, read as type 0, fails.
  std::vector<uint8_t> empty_unit = {0, 0, 1, 0, 0, 1};
  const std::vector<uint8_t> slice = IdrSlice(2);
  Append(&empty_unit, std::vector<uint8_t>(slice.begin() + 4, slice.end()));
  EXPECT_FALSE(parser.ParseNalus(empty_unit.data(), empty_unit.size()));
  EXPECT_EQ(-1, Qp(parser));

  // A bad SPS clears it; the PPS stays.
  const std::vector<uint8_t> bad_sps = {0, 0, 0, 1, 0x67, 0x42};
  EXPECT_FALSE(parser.ParseNalus(bad_sps.data(), bad_sps.size()));
  EXPECT_TRUE(log.Contains("Unable to parse SPS from H264 bitstream."));
  EXPECT_FALSE(parser.sps());
  EXPECT_TRUE(parser.pps());
}

}  // namespace
}  // namespace webrtc
