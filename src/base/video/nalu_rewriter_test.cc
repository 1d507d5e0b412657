/*
 * Checks the converter on samples put together by the Sample helper through the platform calls.
 * The small tests compare the output with Join, which builds the expected bytes separately, and
 * the table with offsets worked out by hand. The failure test runs a list of damaged samples and
 * injected platform errors, looking at the log line and the empty table. The last two tests take
 * real encoder streams and let ffmpeg or ffprobe judge the converted result, so they depend on
 * those tools being installed.
 */
#include "base/video/nalu_rewriter.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/common_video/h264/h264_common.h"
#include "base/testing/h264_fixtures.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "testing/peer_check.h"

namespace webrtc {
namespace {

using namespace platform;  // NOLINT: the platform calls read as they do there

using Bytes = std::vector<uint8_t>;

// An encoded sample as the platform encoder hands it out.
class Sample {
 public:
  // `pieces` > 1 splits the data into that many block-buffer pieces.
  Sample(int codec,
         const std::vector<Bytes>& parameter_sets,
         const std::vector<Bytes>& nalus,
         int length_size = 4,
         int pieces = 1,
         bool with_description = true) {
    // Parallel arrays in the form the platform calls take; the pointers refer into
    // `parameter_sets`, which outlives the calls below.
    std::vector<const uint8_t*> pointers;
    std::vector<size_t> sizes;
    for (const Bytes& p : parameter_sets) {
      pointers.push_back(p.data());
      sizes.push_back(p.size());
    }
    CMFormatDescriptionRef description = nullptr;
    if (with_description) {
      const OSStatus status =
          codec == kCodecH264
              ? CMVideoFormatDescriptionCreateFromH264ParameterSets(
                    pointers.size(), pointers.data(), sizes.data(), length_size,
                    &description)
              : CMVideoFormatDescriptionCreateFromHEVCParameterSets(
                    pointers.size(), pointers.data(), sizes.data(), length_size,
                    &description);
      EXPECT_EQ(0, status);
    }
    Bytes data;
    for (const Bytes& n : nalus) {
      // Writes the length big-endian in `length_size` bytes: a unit of 10 bytes gets 00 00 00 0A
      // with four bytes and 0A with one. A unit must fit the width, since higher bits are dropped;
      // one byte reaches 255.
      for (int i = length_size - 1; i >= 0; --i)
        data.push_back(static_cast<uint8_t>(n.size() >> (8 * i)));
      data.insert(data.end(), n.begin(), n.end());
    }
    CMBlockBufferRef block = nullptr;
    CMBlockBufferCreateEmpty(&block);
    // Rounded up so that no more than `pieces` pieces result: 38 bytes in three pieces give a step
    // of 13 and pieces of 13, 13 and 12.
    const size_t step = (data.size() + pieces - 1) / pieces;
    for (size_t at = 0; at < data.size(); at += step)
      CMBlockBufferAppendMemoryBlock(block, data.data() + at,
                                     std::min(step, data.size() - at));
    // No duration, with presentation and decode times both at 40 ms. The converter does not read
    // the timing.
    const CMSampleTimingInfo timing = {kCMTimeInvalid, CMTimeMake(40, 1000),
                                       CMTimeMake(40, 1000)};
    CMSampleBufferCreateReady(data.empty() ? nullptr : block, description,
                              &timing, &sample_);
    // Drops the constructor's own references; the sample holds its own to what it was given, until
    // the destructor releases it.
    CFRelease(block);
    CFRelease(description);
  }
  ~Sample() { CFRelease(sample_); }
  // Lends the sample without passing on a reference, so it must not be used after this object is
  // gone.
  CMSampleBufferRef get() const { return sample_; }

 private:
  CMSampleBufferRef sample_ = nullptr;
};

// Returns `n` counting bytes from `first`, so a shifted or swapped copy does not compare equal.
// `first` doubles as the NAL header: 0x41 is an H.264 non-IDR slice, 0x65 an IDR slice.
Bytes Filled(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<uint8_t>(first + i);
  return b;
}

const Bytes kStartCode = {0, 0, 0, 1};

Bytes Join(const std::vector<Bytes>& nalus) {
  Bytes out;
  for (const Bytes& n : nalus) {
    out.insert(out.end(), kStartCode.begin(), kStartCode.end());
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// The count is an ASSERT because the loop would otherwise index past the table's arrays. It leaves
// only this helper, not the calling test.
void ExpectTable(const NaluFragmentTable& table,
                 const std::vector<size_t>& offsets,
                 const std::vector<size_t>& lengths) {
  ASSERT_EQ(offsets.size(), table.count);
  for (size_t i = 0; i < offsets.size(); ++i) {
    EXPECT_EQ(offsets[i], table.offsets[i]) << i;
    EXPECT_EQ(lengths[i], table.lengths[i]) << i;
    EXPECT_EQ(0, table.time_diffs[i]);
    EXPECT_EQ(0, table.payload_types[i]);
  }
}

// The low five bits of the first byte are the H.264 unit type: 0x67 gives 7 (SPS) and 0x68 gives 8
// (PPS). The sizes, 5 and 4 bytes, enter the offsets expected below.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0x8C};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};

TEST(NaluRewriterTest, DeltaFrameGetsStartCodesOnly) {
  const Bytes a = Filled(10, 0x41), b = Filled(20, 0x01);
  // One piece takes the path that uses the sample's buffer directly, three take the flattening
  // path; both must give the same output.
  for (int pieces : {1, 3}) {
    SCOPED_TRACE(pieces);
    Sample sample(kCodecH264, {kSps, kPps}, {a, b}, 4, pieces);
    rtc::Buffer out;
    std::unique_ptr<NaluFragmentTable> table;
    ASSERT_TRUE(H264CMSampleBufferToAnnexBBuffer(sample.get(), false, &out,
                                                 &table, kCodecH264));
    // 4 + 10 + 4 + 20 = 38. The parameter sets are in the description but must not appear in a
    // delta frame.
    EXPECT_EQ(38u, out.size());
    EXPECT_EQ(Join({a, b}), Bytes(out.begin(), out.end()));
    ASSERT_TRUE(table);
    ExpectTable(*table, {4, 18}, {10, 20});
  }
}

// The length fields are as wide as the description says; reading them as
// four bytes would misplace every unit after the first.
TEST(NaluRewriterTest, ReadsTheDescribedLengthSize) {
  // 200 bytes still fit a one-byte length field, so the same units serve all three widths.
  const Bytes a = Filled(10, 0x41), b = Filled(200, 0x01);
  for (int length_size : {1, 2, 4}) {
    SCOPED_TRACE(length_size);
    Sample sample(kCodecH264, {kSps, kPps}, {a, b}, length_size, 2);
    rtc::Buffer out;
    std::unique_ptr<NaluFragmentTable> table;
    ASSERT_TRUE(H264CMSampleBufferToAnnexBBuffer(sample.get(), true, &out,
                                                 &table, kCodecH264));
    EXPECT_EQ(Join({kSps, kPps, a, b}), Bytes(out.begin(), out.end()));
  }
}

TEST(NaluRewriterTest, KeyFramesCarryTheParameterSetsInFront) {
  const Bytes idr = Filled(30, 0x65);
  Sample h264(kCodecH264, {kSps, kPps}, {idr});
  rtc::Buffer out;
  std::unique_ptr<NaluFragmentTable> table;
  ASSERT_TRUE(H264CMSampleBufferToAnnexBBuffer(h264.get(), true, &out, &table,
                                               kCodecH264));
  EXPECT_EQ(Join({kSps, kPps, idr}), Bytes(out.begin(), out.end()));
  // Each offset is the previous offset plus that unit's length plus a start code: 4, then 13, then
  // 21.
  ExpectTable(*table, {4, 4 + 5 + 4, 4 + 5 + 4 + 4 + 4}, {5, 4, 30});

  // HEVC: VPS, SPS, PPS in the order of the description. The same buffer
  // is reused without growing.
  const Bytes vps = {0x40, 0x01, 0x0C}, hsps = {0x42, 0x01, 0x01, 0x01},
              hpps = {0x44, 0x01, 0xC1}, slice = Filled(12, 0x26);
  Sample hevc(kCodecHevc, {vps, hsps, hpps}, {slice});
  // The first output took 21 + 30 = 51 bytes and the HEVC one needs 26 + 12 = 38, so the emptied
  // buffer has room enough if its capacity was kept.
  const size_t capacity = out.capacity();
  ASSERT_TRUE(H264CMSampleBufferToAnnexBBuffer(hevc.get(), true, &out, &table,
                                               kCodecHevc));
  EXPECT_EQ(Join({vps, hsps, hpps, slice}), Bytes(out.begin(), out.end()));
  EXPECT_EQ(capacity, out.capacity());
  ExpectTable(*table, {4, 11, 19, 26}, {3, 4, 3, 12});

  // The codec picks the accessor: an H.264 reading of an HEVC sample fails.
  EXPECT_FALSE(H264CMSampleBufferToAnnexBBuffer(hevc.get(), true, &out, &table,
                                                kCodecH264));
  // The table still held the HEVC result before this call, so this also covers the reset at entry.
  EXPECT_FALSE(table);
}

// One way for a conversion to fail. `log` is only a part of the expected message, so a case can
// leave out the numbers it does not care about.
struct FailureCase {
  const char* name;
  const char* inject;  // platform call to fail, or null
  int length_size;
  Bytes corrupt_tail;  // appended to the sample's data as it is
  bool with_description;
  const char* log;
};

TEST(NaluRewriterTest, FailuresLogAndLeaveNoTable) {
  const FailureCase kCases[] = {
      {"no description",
       nullptr,
       4,
       {},
       false,
       "Failed to get sample buffer's description."},
      {"parameter set count",
       "CMVideoFormatDescriptionGetH264ParameterSetAtIndex",
       4,
       {},
       true,
       "Failed to get parameter set."},
      {"flattening",
       "CMBlockBufferCreateContiguous",
       4,
       {},
       true,
       "Failed to flatten non-contiguous block buffer: -12701"},
      {"data pointer",
       "CMBlockBufferGetDataPointer",
       4,
       {},
       true,
       "Failed to get block buffer data."},
      {"two-byte length past the end",
       nullptr,
       2,
       {0, 9, 0x41},
       true,
       "NAL unit length 9 exceeds the 1 bytes left"},
      {"one-byte length field missing",
       nullptr,
       1,
       {0xFF},
       true,
       "NAL unit length 255 exceeds the 0 bytes left"},
      {"length past the end",
       nullptr,
       4,
       {0, 0, 0, 9, 0x41, 0x42},
       true,
       "NAL unit length 9 exceeds the 2 bytes left"},
      {"huge length",
       nullptr,
       4,
       {0xFF, 0xFF, 0xFF, 0xFF, 0x41},
       true,
       "NAL unit length 4294967295 exceeds"},
      {"cut length field",
       nullptr,
       4,
       {0, 0},
       true,
       "Truncated NAL unit length field"},
  };
  for (const FailureCase& c : kCases) {
    SCOPED_TRACE(c.name);
    tavo_test::ScopedLogCapture log;
    // Two pieces, so that the flattening path runs.
    Sample sample(kCodecH264, {kSps, kPps}, {Filled(6, 0x41)}, c.length_size, 2,
                  c.with_description);
    // Appended after construction so that the helper puts no length field in front. The valid
    // six-byte unit comes first, so the converter is already inside its loop when it meets the
    // tail. For 00 00 00 09 41 42 six bytes are left, four go to the field, and a length of 9
    // faces the remaining 2.
    if (!c.corrupt_tail.empty()) {
      CMBlockBufferAppendMemoryBlock(CMSampleBufferGetDataBuffer(sample.get()),
                                     c.corrupt_tail.data(),
                                     c.corrupt_tail.size());
    }
    // The flattening message quotes the status, so that case needs the specific error code; the
    // other injected failures log no status and any nonzero value will do.
    if (c.inject) {
      InjectPlatformFailure(
          c.inject,
          std::string(c.inject).find("Contiguous") != std::string::npos
              ? kCMBlockBufferBlockAllocationFailedErr
              : -1);
    }
    rtc::Buffer out;
    // Starts out non-null, so the test fails if an early return skips the reset.
    std::unique_ptr<NaluFragmentTable> table(new NaluFragmentTable());
    EXPECT_FALSE(H264CMSampleBufferToAnnexBBuffer(sample.get(), true, &out,
                                                  &table, kCodecH264));
    EXPECT_FALSE(table);
    EXPECT_TRUE(log.Contains(c.log)) << log.All();
    // Keeps an injected failure from reaching the next case. The checks above are EXPECTs, so this
    // runs even when one of them fails.
    ClearInjectedFailures();
  }
}

// The converted output of a real encoder's length-prefixed samples decodes
// to the same pictures as the encoder's own Annex B stream.
TEST(NaluRewriterTest, RealEncoderSamplesDecodeLikeItsAnnexBStream) {
  if (!tavo_test::HaveTool("ffmpeg"))
    TAVO_REQUIRE_PEERS("ffmpeg is not installed (scripts/deps.sh installs it)");
  tavo_test::X264Settings settings;
  // Both encodes use the same settings apart from `annexb`, so any difference in the decoded
  // pictures comes from the conversion.
  settings.bframes = 0;
  settings.frames = 6;
  settings.annexb = true;
  const tavo_test::X264Stream reference = tavo_test::EncodeX264(settings);
  settings.annexb = false;
  const tavo_test::X264Stream avcc = tavo_test::EncodeX264(settings);
  ASSERT_EQ(6u, avcc.frames.size());

  std::vector<Bytes> parameter_sets;  // without their length fields
  // Only types 7 and 8, SPS and PPS, belong in the format description; other header units are left
  // out. The first four bytes of each are its length field.
  for (const auto& nal : avcc.headers)
    if (nal.type == 7 || nal.type == 8)
      parameter_sets.emplace_back(nal.bytes.begin() + 4, nal.bytes.end());
  ASSERT_EQ(2u, parameter_sets.size());

  Bytes converted;
  for (const tavo_test::X264Frame& frame : avcc.frames) {
    std::vector<Bytes> nalus;
    // The length fields are stripped here because Sample writes its own, four bytes wide by
    // default.
    for (const auto& nal : frame.nals)
      nalus.emplace_back(nal.bytes.begin() + 4, nal.bytes.end());
    Sample sample(kCodecH264, parameter_sets, nalus);
    rtc::Buffer out;
    std::unique_ptr<NaluFragmentTable> table;
    ASSERT_TRUE(H264CMSampleBufferToAnnexBBuffer(sample.get(), frame.keyframe,
                                                 &out, &table, kCodecH264));
    // A key frame gains the SPS and PPS in front; other frames keep their unit count.
    ASSERT_EQ(nalus.size() + (frame.keyframe ? 2 : 0), table->count);
    converted.insert(converted.end(), out.begin(), out.end());
  }

  tavo_test::TempDir dir;
  tavo_test::WriteFile(dir.File("ref.264"), reference.Bytes());
  tavo_test::WriteFile(dir.File("conv.264"), converted);
  int code;
  // Hashes the decoded pictures, not the file bytes, so the two streams may differ in how they are
  // packed. It uses EXPECT because a gtest ASSERT cannot be used in a function that returns a
  // value.
  auto md5 = [&](const std::string& file) {
    const std::string out = tavo_test::RunCommand(
        "ffmpeg -hide_banner -nostdin -loglevel error -i " + file + " -f md5 -",
        &code);
    EXPECT_EQ(0, code) << out;
    return out;
  };
  const std::string expected = md5(dir.File("ref.264"));
  // Without this check, two runs that both printed nothing would compare equal.
  EXPECT_NE(std::string::npos, expected.find("MD5="));
  EXPECT_EQ(expected, md5(dir.File("conv.264")));
}

// HEVC parameter sets from a real stream, put in front by the converter,
// make a stream ffprobe reads as HEVC with every frame.
TEST(NaluRewriterTest, HevcKeyFrameIsReadByFfprobe) {
  if (!tavo_test::HaveTool("ffmpeg") || !tavo_test::HaveTool("ffprobe"))
    TAVO_REQUIRE_PEERS("ffmpeg is not installed (scripts/deps.sh installs it)");
  tavo_test::TempDir dir;
  int code;
  const std::string made = tavo_test::RunCommand(
      "ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i "
      "testsrc=size=64x64:rate=10 -frames:v 3 -c:v libx265 -x265-params "
      "log-level=none:bframes=0 -f hevc " +
          dir.File("in.hevc"),
      &code);
  if (code != 0)
    TAVO_REQUIRE_PEERS("ffmpeg cannot encode HEVC here: " + made);
  const Bytes stream = tavo_test::ReadFile(dir.File("in.hevc"));
  std::vector<Bytes> parameter_sets, nalus;
  for (const H264::NaluSpan& span :
       H264::LocateNalus(stream.data(), stream.size())) {
    Bytes nalu(stream.begin() + span.payload_offset,
               stream.begin() + span.payload_offset + span.payload_size);
    // The HEVC unit type is the six bits after the top bit of the first byte: 0x40 gives 32 (VPS),
    // 0x42 gives 33 (SPS) and 0x44 gives 34 (PPS).
    const int type = (nalu[0] >> 1) & 0x3F;
    if (type >= 32 && type <= 34)
      parameter_sets.push_back(nalu);  // VPS, SPS, PPS
    else
      nalus.push_back(nalu);
  }
  // The stream must carry each set once; repeated sets would all be collected and raise this
  // count.
  ASSERT_EQ(3u, parameter_sets.size());
  // The units of all three frames go into a single sample, so one conversion writes the whole
  // stream with the parameter sets once at its start.
  Sample sample(kCodecHevc, parameter_sets, nalus);
  rtc::Buffer out;
  std::unique_ptr<NaluFragmentTable> table;
  ASSERT_TRUE(H264CMSampleBufferToAnnexBBuffer(sample.get(), true, &out, &table,
                                               kCodecHevc));
  tavo_test::WriteFile(dir.File("out.hevc"), Bytes(out.begin(), out.end()));
  const std::string probe = tavo_test::RunCommand(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,nb_read_frames -of csv=p=0 " +
          dir.File("out.hevc"),
      &code);
  ASSERT_EQ(0, code) << probe;
  // The codec name and the number of frames actually decoded, as one CSV row; 3 matches the frame
  // count asked of the encoder.
  EXPECT_EQ("hevc,3\n", probe);
}

}  // namespace
}  // namespace webrtc
