/*
 * Checks the SPS rewrite from several independent sides. Most tests describe an SPS with a
 * builder, escape it, run the rewriter and compare the bytes with a second SPS built from the
 * expected VUI, or read the result back with the SPS reader. Others cover the paths that must
 * append nothing: picture order type 2 and truncated input. The last test encodes a real stream,
 * replaces its SPS and has ffmpeg list the header fields and decode both versions.
 */
#include "base/common_video/h264/sps_vui_rewriter.h"

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "base/common_video/h264/h264_common.h"
#include "base/testing/h264_builders.h"
#include "base/testing/h264_fixtures.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "testing/peer_check.h"

namespace webrtc {
namespace {

using tavo_test::Escape;
using tavo_test::SpsDesc;
using tavo_test::SpsRbsp;

// The ids differ from the ColorIds defaults (2, 2, 2 and range 0), so a value that was not passed
// on shows up in the comparison.
SpsVuiRewriter::ColorIds Bt709Full() {
  SpsVuiRewriter::ColorIds c;
  c.primaries = 1;
  c.transfer = 1;
  c.matrix = 1;
  c.range = 2;
  return c;
}

// Rewrites `desc` and returns the new payload (escaped, no header byte).
std::vector<uint8_t> Rewrite(const SpsDesc& desc,
                             const SpsVuiRewriter::ColorIds& color,
                             SpsVuiRewriter::ParseResult* result) {
  // The builder yields unescaped bytes, while the rewriter expects the escaped form, hence the
  // Escape call. The output buffer starts empty, so the returned vector is the payload alone, and
  // it stays empty when nothing is appended.
  const std::vector<uint8_t> in = Escape(SpsRbsp(desc));
  rtc::Buffer out;
  std::optional<H264SpsFields> sps;
  *result = SpsVuiRewriter::ParseAndRewriteSps(in.data(), in.size(), &sps, &out,
                                               color);
  return std::vector<uint8_t>(out.begin(), out.end());
}

// What the rewrite must produce: the same SPS with the VUI it should get.
SpsDesc Expected(SpsDesc desc, const SpsVuiRewriter::ColorIds& color) {
  // Saved before has_vui is overwritten, because the video format to expect depends on whether the
  // source had a VUI.
  const bool had_vui = desc.has_vui;
  desc.has_vui = true;
  tavo_test::VuiSpec& v = desc.vui;
  if (!had_vui) {
    // VUI settings in a description whose has_vui is false never reach the source SPS, so they are
    // reset and must not appear in the expectation.
    v = tavo_test::VuiSpec();
    v.video_format = 5;
  } else if (!v.video_signal) {
    // Format 5 is expected only where the source had no signal type. An existing format is kept,
    // as with the value 2 in one of the cases below.
    v.video_format = 5;
  }
  v.video_signal = true;
  v.full_range = color.range == 2 ? 1 : 0;
  v.colour = true;
  v.primaries = color.primaries;
  v.transfer = color.transfer;
  v.matrix = color.matrix;
  // Must be worked out before restriction is set to true below; otherwise a source without the
  // restriction could count as already optimal.
  const bool optimal = v.restriction && v.max_num_reorder_frames == 0 &&
                       v.max_dec_frame_buffering <= desc.max_num_ref_frames;
  v.restriction = true;
  if (!optimal) {
    v.max_num_reorder_frames = 0;
    v.max_dec_frame_buffering = desc.max_num_ref_frames;
  }
  return desc;
}

struct RewriteCase {
  const char* name;
  // Edits a default SpsDesc in place. The lambdas in the table capture nothing, so they convert to
  // this plain function pointer.
  void (*change)(SpsDesc*);
};

// Everything but the VUI fields the rewrite owns is kept bit for bit: the
// result equals the SPS written with the expected VUI.
TEST(SpsVuiRewriterTest, RewritesOnlyColourAndRestriction) {
  const RewriteCase kCases[] = {
      {"no VUI", [](SpsDesc*) {}},
      {"no VUI, high profile, 4 refs",
       [](SpsDesc* s) {
         // Profile 100 puts additional fields, such as the chroma format, in front of the VUI, so
         // the copied prefix has a different length and alignment.
         s->profile_idc = 100;
         s->max_num_ref_frames = 4;
       }},
      {"VUI without signal type or restriction",
       [](SpsDesc* s) { s->has_vui = true; }},
      {"VUI with aspect, overscan, chroma location and an old colour",
       [](SpsDesc* s) {
         s->has_vui = true;
         s->vui.aspect = true;
         s->vui.overscan = true;
         s->vui.video_signal = true;
         // This value has to survive, while the old primaries of 6 have to become 1.
         s->vui.video_format = 2;
         s->vui.full_range = 1;
         s->vui.colour = true;
         s->vui.primaries = 6;
         s->vui.chroma_loc = true;
       }},
      {"VUI with timing and NAL and VCL HRD",
       [](SpsDesc* s) {
         s->has_vui = true;
         s->vui.timing = true;
         // With both HRD kinds present, CopyHrdParameters runs twice, and the single
         // low_delay_hrd_flag follows the second block.
         s->vui.nal_hrd = true;
         s->vui.vcl_hrd = true;
         s->vui.low_delay = 0;
       }},
      {"restriction with reordering",
       [](SpsDesc* s) {
         s->has_vui = true;
         s->vui.restriction = true;
         s->max_num_ref_frames = 3;
       }},
      {"interlaced, cropped, poc type 1",
       [](SpsDesc* s) {
         // These settings change fields ahead of the VUI, which the rewrite must carry over
         // without touching them.
         s->frame_mbs_only_flag = 0;
         s->crop = true;
         s->crop_bottom = 4;
         s->poc_type = 1;
       }},
  };
  for (const RewriteCase& c : kCases) {
    SCOPED_TRACE(c.name);
    SpsDesc desc;
    c.change(&desc);
    SpsVuiRewriter::ParseResult result;
    const std::vector<uint8_t> out = Rewrite(desc, Bt709Full(), &result);
    EXPECT_EQ(SpsVuiRewriter::kSpsRewritten, result);
    // Comparing the escaped bytes also covers the stop bit, the alignment bits and the placement
    // of the escapes.
    EXPECT_EQ(Escape(SpsRbsp(Expected(desc, Bt709Full()))), out);
  }
}

// Reads the new VUI bit by bit against literal values, so an error shared by the builder and the
// rewriter would still be noticed.
TEST(SpsVuiRewriterTest, NewVuiHasTheExactBits) {
  SpsDesc desc;  // no VUI, one reference frame
  SpsVuiRewriter::ParseResult result;
  const std::vector<uint8_t> out = Rewrite(desc, Bt709Full(), &result);
  const std::vector<uint8_t> after =
      H264::RemoveEmulationPrevention(out.data(), out.size());
  // The SPS fields up to the VUI flag, then 1 + 2 + 1 + 3 + 1 + 1 + 24 + 5 +
  // 1 bits and the restriction: 1, ue 2, 1, 16, 16, 0, 1 (3+3+9+9+1+3 bits +
  // 1), then the stop bit.
  rtc::BitBuffer r(after.data(), after.size());
  // Leaves the reader just behind the VUI flag, so the table starts with the aspect ratio flag.
  // Its last entry is already the first field of the restriction.
  ASSERT_TRUE(H264SpsReader::ReadSpsFields(&r, false));
  uint32_t v;
  const struct {
    int bits;
    uint32_t value;
  } kVui[] = {{1, 0}, {1, 0}, {1, 1}, {3, 5}, {1, 1}, {1, 1},
              {8, 1}, {8, 1}, {8, 1}, {5, 0}, {1, 1}, {1, 1}};
  for (const auto& f : kVui) {
    ASSERT_TRUE(r.ReadBits(&v, f.bits));
    EXPECT_EQ(f.value, v);
  }
  // The final two codes are the reordering depth of 0 and a buffer size of 1, which equals the
  // single reference frame of the default description.
  for (uint32_t code : {2u, 1u, 16u, 16u, 0u, 1u}) {
    ASSERT_TRUE(r.ReadExponentialGolomb(&v));
    EXPECT_EQ(code, v);
  }
  ASSERT_TRUE(r.ReadBits(&v, 1));
  EXPECT_EQ(1u, v) << "stop bit";
  // Fewer than eight bits remain, so the stop bit lies in the last byte and no surplus byte
  // follows.
  EXPECT_LT(r.RemainingBitCount(), 8u);
}

TEST(SpsVuiRewriterTest, RangeIdTwoMeansFullRange) {
  for (int range : {0, 1, 2, 3}) {
    SpsVuiRewriter::ColorIds color = Bt709Full();
    color.range = range;
    SpsVuiRewriter::ParseResult result;
    const std::vector<uint8_t> out = Rewrite(SpsDesc(), color, &result);
    // The rewriter was given an empty buffer, so the data starts at the payload and no header byte
    // has to be skipped.
    std::optional<H264SpsFields> sps =
        H264SpsReader::ReadSps(out.data(), out.size());
    ASSERT_TRUE(sps);
    EXPECT_EQ(range == 2 ? 1u : 0u, sps->video_full_range_flag) << range;
  }
}

TEST(SpsVuiRewriterTest, OptimalVuiKeepsItsRestrictionButGetsNewColour) {
  SpsDesc desc;
  desc.max_num_ref_frames = 2;
  desc.has_vui = true;
  desc.vui.restriction = true;
  desc.vui.max_num_reorder_frames = 0;
  // The size equals the reference frame count, the largest value still accepted as optimal. Both
  // branches of the rewriter would write 0 and 2 here, so the log line checked below is what shows
  // that the keeping branch ran.
  desc.vui.max_dec_frame_buffering = 2;
  tavo_test::ScopedLogCapture log;
  SpsVuiRewriter::ParseResult result;
  const std::vector<uint8_t> out = Rewrite(desc, Bt709Full(), &result);
  EXPECT_EQ(SpsVuiRewriter::kSpsRewritten, result);
  EXPECT_TRUE(log.Contains("VUI bitstream already contains an optimal VUI."));
  EXPECT_EQ(Escape(SpsRbsp(Expected(desc, Bt709Full()))), out);
}

TEST(SpsVuiRewriterTest, PocType2IsLeftAloneButReported) {
  SpsDesc desc;
  desc.poc_type = 2;
  const std::vector<uint8_t> in = Escape(SpsRbsp(desc));
  rtc::Buffer out;
  std::optional<H264SpsFields> sps;
  EXPECT_EQ(SpsVuiRewriter::kSpsPocNoRewrite,
            SpsVuiRewriter::ParseAndRewriteSps(in.data(), in.size(), &sps, &out,
                                               Bt709Full()));
  EXPECT_EQ(0u, out.size());
  // The parsed fields must be available although no SPS was written, because they are assigned
  // before the early return.
  ASSERT_TRUE(sps);
  EXPECT_EQ(2u, sps->pic_order_cnt_type);
}

TEST(SpsVuiRewriterTest, ZeroRunsAreEscapedInTheResult) {
  // The 24 colour bits and the five zero flags behind them make 29 zero bits in a row. At any bit
  // alignment that holds two zero bytes followed by a byte of at most 3, the pattern that needs an
  // escape.
  SpsVuiRewriter::ColorIds zeros;  // three zero bytes of colour description
  zeros.primaries = 0;
  zeros.transfer = 0;
  zeros.matrix = 0;
  SpsVuiRewriter::ParseResult result;
  const std::vector<uint8_t> out = Rewrite(SpsDesc(), zeros, &result);
  ASSERT_EQ(SpsVuiRewriter::kSpsRewritten, result);
  const std::vector<uint8_t> raw =
      H264::RemoveEmulationPrevention(out.data(), out.size());
  EXPECT_GT(out.size(), raw.size()) << "an emulation-prevention byte was added";
  // An empty result means no start code was found inside the payload.
  EXPECT_TRUE(H264::LocateNalus(out.data(), out.size()).empty());
  EXPECT_NE(0, out.back()) << "a NAL unit never ends in a zero byte";
}

TEST(SpsVuiRewriterTest, TruncatedSpsLeavesDestinationUntouched) {
  SpsDesc desc;
  desc.has_vui = true;
  desc.vui.timing = true;
  desc.vui.nal_hrd = true;
  const std::vector<uint8_t> full = Escape(SpsRbsp(desc));
  tavo_test::ScopedLogCapture log;
  // Each length drops at least two bytes of the full payload. The timing and HRD fields make the
  // VUI long, so the cuts fall into different steps of the rewrite.
  for (size_t cut = 6; cut < full.size() - 1; ++cut) {
    rtc::Buffer out;
    // Stands for the header byte a caller has already written; a size of 1 afterwards shows that
    // nothing was appended behind it.
    out.AppendData(0x67);
    std::optional<H264SpsFields> sps;
    EXPECT_EQ(SpsVuiRewriter::kSpsFailed,
              SpsVuiRewriter::ParseAndRewriteSps(full.data(), cut, &sps, &out,
                                                 Bt709Full()))
        << cut;
    ASSERT_EQ(1u, out.size()) << cut;
  }
  EXPECT_TRUE(log.Contains("Failed to parse/copy SPS VUI."));
  // Shows that at least one cut ended inside the HRD block, and that the log names the helper
  // where the read failed.
  EXPECT_TRUE(log.Contains("CopyHrdParameters:  (line:")) << log.All();
}

// Anything with the accessors of the media records' colour space works.
struct FakeColorSpace {
  uint8_t primaries() const { return 9; }
  uint8_t transfer() const { return 16; }
  uint8_t matrix() const { return 9; }
  int range() const { return 2; }
};

TEST(SpsVuiRewriterTest, TakesAColourSpaceRecord) {
  const std::vector<uint8_t> in = Escape(SpsRbsp(SpsDesc()));
  rtc::Buffer out;
  std::optional<H264SpsFields> sps;
  // FakeColorSpace is not a ColorIds, so the template overload is chosen. It converts the record
  // and forwards to the plain overload.
  ASSERT_EQ(SpsVuiRewriter::kSpsRewritten,
            SpsVuiRewriter::ParseAndRewriteSps(in.data(), in.size(), &sps, &out,
                                               FakeColorSpace()));
  std::optional<H264SpsFields> back =
      H264SpsReader::ReadSps(out.data(), out.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(9u, back->colour_primaries);
  EXPECT_EQ(16u, back->transfer_characteristics);
  EXPECT_EQ(9u, back->matrix_coefficients);
}

// Fields of the SPS as ffmpeg's trace_headers filter reports them, in order.
std::vector<std::pair<std::string, long>> TraceSps(const std::string& trace) {
  std::vector<std::pair<std::string, long>> fields;
  std::istringstream lines(trace);
  std::string line;
  bool in_sps = false;
  // Matches a bracketed prefix, a bit position, the field name, its bits and the value. A line
  // ending in "] 16 level_idc 00011110 = 30" gives the pair level_idc and 30; the optional minus
  // sign admits signed fields.
  const std::regex field(R"(\]\s+\d+\s+(\S+)\s+[01]+\s+=\s+(-?\d+))");
  while (std::getline(lines, line)) {
    // Tested before the shorter text below, which this heading also contains; in the other order a
    // repeated SPS heading would be handled by the wrong branch.
    if (line.find("Sequence Parameter Set") != std::string::npos) {
      if (!fields.empty())
        break;  // the first SPS is enough
      in_sps = true;
      continue;
    }
    if (in_sps && line.find("Parameter Set") != std::string::npos)
      break;
    std::smatch m;
    if (in_sps && std::regex_search(line, m, field))
      fields.emplace_back(m[1], std::stol(m[2]));
  }
  return fields;
}

// A decoder we did not write reads the rewritten SPS: it shows the colour
// description and restriction as written, every other SPS field as before,
// and decodes the same pictures.
TEST(SpsVuiRewriterTest, RealDecoderSeesTheRewrittenVui) {
  if (!tavo_test::HaveTool("ffmpeg"))
    TAVO_REQUIRE_PEERS("ffmpeg is not installed (scripts/deps.sh installs it)");
  // No B frames: the rewrite forbids reordering, as the live encoders do.
  // Interlacing makes x264 use picture order type 0, which is rewritten.
  tavo_test::X264Settings settings;
  settings.bframes = 0;
  settings.interlaced = true;
  const tavo_test::X264Stream stream = tavo_test::EncodeX264(settings);
  ASSERT_FALSE(stream.frames.empty());

  const std::vector<uint8_t> original = stream.Bytes();
  std::vector<uint8_t> rewritten;
  uint32_t max_num_ref_frames = 0;
  // Each NAL unit is written out again behind a four-byte start code, and only the SPS payloads
  // are replaced.
  for (const H264::NaluSpan& span :
       H264::LocateNalus(original.data(), original.size())) {
    const uint8_t* nalu = original.data() + span.payload_offset;
    const std::vector<uint8_t> start_code = {0, 0, 0, 1};
    tavo_test::Append(&rewritten, start_code);
    if (H264::ParseNaluType(nalu[0]) != H264::kSps) {
      rewritten.insert(rewritten.end(), nalu, nalu + span.payload_size);
      continue;
    }
    rtc::Buffer sps_out;
    // The span starts at the header byte, which is copied here; the rewriter then gets the bytes
    // behind it.
    sps_out.AppendData(nalu[0]);
    std::optional<H264SpsFields> sps;
    SpsVuiRewriter::ColorIds color;
    color.primaries = 9;
    color.transfer = 14;
    color.matrix = 9;
    color.range = 2;
    ASSERT_EQ(SpsVuiRewriter::kSpsRewritten,
              SpsVuiRewriter::ParseAndRewriteSps(
                  nalu + 1, span.payload_size - 1, &sps, &sps_out, color));
    max_num_ref_frames = sps->max_num_ref_frames;
    rewritten.insert(rewritten.end(), sps_out.begin(), sps_out.end());
  }

  tavo_test::TempDir dir;
  tavo_test::WriteFile(dir.File("a.264"), original);
  tavo_test::WriteFile(dir.File("b.264"), rewritten);
  int code;
  // Each call overwrites the shared exit code, so it has to be checked before the next command
  // runs.
  auto trace = [&](const std::string& file) {
    return TraceSps(
        tavo_test::RunCommand("ffmpeg -hide_banner -nostdin -i " + file +
                                  " -c copy -bsf:v trace_headers -f null -",
                              &code));
  };
  const auto before = trace(dir.File("a.264"));
  ASSERT_EQ(0, code);
  const auto after = trace(dir.File("b.264"));
  ASSERT_EQ(0, code);
  ASSERT_FALSE(after.empty());

  std::map<std::string, long> old_fields(before.begin(), before.end());
  std::map<std::string, long> fields(after.begin(), after.end());
  EXPECT_EQ(1, fields["video_signal_type_present_flag"]);
  EXPECT_EQ(1, fields["video_full_range_flag"]);
  EXPECT_EQ(1, fields["colour_description_present_flag"]);
  EXPECT_EQ(9, fields["colour_primaries"]);
  EXPECT_EQ(14, fields["transfer_characteristics"]);
  EXPECT_EQ(9, fields["matrix_coefficients"]);
  EXPECT_EQ(1, fields["bitstream_restriction_flag"]);
  EXPECT_EQ(0, fields["max_num_reorder_frames"]);
  // The count test comes first because operator[] would insert a missing field as 0, which would
  // then pass for a reordering depth of 0.
  const bool was_optimal =
      old_fields.count("max_num_reorder_frames") &&
      old_fields["max_num_reorder_frames"] == 0 &&
      old_fields["max_dec_frame_buffering"] <= long{max_num_ref_frames};
  EXPECT_EQ(was_optimal ? old_fields["max_dec_frame_buffering"]
                        : long{max_num_ref_frames},
            fields["max_dec_frame_buffering"]);

  // Every field outside the rewritten part is unchanged, in order.
  const std::set<std::string> kRewritten = {"video_signal_type_present_flag",
                                            "video_format",
                                            "video_full_range_flag",
                                            "colour_description_present_flag",
                                            "colour_primaries",
                                            "transfer_characteristics",
                                            "matrix_coefficients",
                                            "max_num_reorder_frames",
                                            "max_dec_frame_buffering",
                                            "rbsp_alignment_zero_bit"};
  // Works on the vectors and not on the maps, which would lose the order and any repeated field
  // name.
  auto keep = [&](const std::vector<std::pair<std::string, long>>& all) {
    std::vector<std::pair<std::string, long>> kept;
    for (const auto& f : all)
      if (!kRewritten.count(f.first))
        kept.push_back(f);
    return kept;
  };
  EXPECT_EQ(keep(before), keep(after));

  // Both streams decode to the same pictures.
  auto md5 = [&](const std::string& file) {
    return tavo_test::RunCommand(
        "ffmpeg -hide_banner -nostdin -loglevel error -i " + file + " -f md5 -",
        &code);
  };
  const std::string md5_before = md5(dir.File("a.264"));
  ASSERT_EQ(0, code) << md5_before;
  const std::string md5_after = md5(dir.File("b.264"));
  ASSERT_EQ(0, code) << md5_after;
  EXPECT_EQ(md5_before, md5_after);
  // Two equal outputs without a hash would pass the comparison above, so the presence of one is
  // checked separately.
  EXPECT_NE(std::string::npos, md5_after.find("MD5="));
}

}  // namespace
}  // namespace webrtc
