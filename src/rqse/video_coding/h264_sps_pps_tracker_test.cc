/*
 * Checks the tracker's returned action, output bytes, picture size and warnings. Short
 * hand-written units serve where the tracker only copies bytes and goes by the NAL unit list,
 * while sets passed to InsertParameterSets come from a real x264 stream because they must parse.
 * TestPacket builds the input through chained setters and frees whatever the tracker allocated.
 * The last test covers the sprop text parser, which supplies the out-of-band sets in one of the
 * tracker tests.
 */
#include "rqse/video_coding/h264_sps_pps_tracker.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/rtc_base/base64.h"
#include "base/testing/h264_fixtures.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/common_types.h"
#include "rqse/common_video/h264/h264_bitstream_parser.h"
#include "rqse/common_video/h264/h264_sprop_parameter_sets.h"
#include "rqse/video_coding/packet.h"

namespace webrtc_qos {
namespace video_coding {
namespace test_sps_pps_tracker {

using Bytes = std::vector<uint8_t>;
const Bytes kSc = {0, 0, 0, 1};

// Joins byte strings in order, so an expected output can be written as start codes and units side
// by side.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A 64x48 x264 stream's SPS, PPS and first IDR slice, without start codes.
struct RealParameterSets {
  Bytes sps, pps, idr;
  static const RealParameterSets& Get() {
    // The function-local static runs the encoder once, on first use, and later callers share the
    // same bytes.
    static const RealParameterSets sets = [] {
      RealParameterSets s;
      tavo_test::X264Settings settings;
      settings.frames = 1;
      settings.bframes = 0;
      const tavo_test::X264Stream stream = tavo_test::EncodeX264(settings);
      auto strip = [](const Bytes& b) {
        // Skips the leading zeros and the 01 after them, so three-byte and four-byte start codes
        // both work: for 00 00 00 01 67 the index stops at 3 and the copy begins at 67.
        size_t at = 0;
        while (at < b.size() && b[at] == 0)
          ++at;
        return Bytes(b.begin() + at + 1, b.end());  // past the 01
      };
      for (const auto& n : stream.headers) {
        if (n.type == 7)
          s.sps = strip(n.bytes);
        if (n.type == 8)
          s.pps = strip(n.bytes);
      }
      for (const auto& f : stream.frames)
        for (const auto& n : f.nals)
          if (n.type == 5 && s.idr.empty())
            s.idr = strip(n.bytes);
      return s;
    }();
    return sets;
  }
};

// The packet under test keeps its input bytes alive and frees what the
// tracker hands it.
class TestPacket {
 public:
  // Starts as the first packet of its frame at 64x48, with no frame start flagged; tests override
  // what they need. An empty payload is passed as a null pointer.
  TestPacket(Bytes payload, int codec = kVideoCodecH264)
      : input_(std::move(payload)) {
    packet.codec = codec;
    packet.dataPtr = input_.empty() ? nullptr : input_.data();
    packet.sizeBytes = input_.size();
    packet.video_header.is_first_packet_in_frame = true;
    packet.width = 64;
    packet.height = 48;
  }
  ~TestPacket() {
    // A pointer other than the input's can only be the tracker's new[] array, which the packet
    // owns after kInsert. The input itself belongs to input_ and must not be deleted here.
    if (packet.dataPtr != input_.data())
      delete[] packet.dataPtr;
  }
  TestPacket& Stap() {
    packet.video_header.codecHeader.H264.packetization_type = kH264StapA;
    return *this;
  }
  // Appends one entry to the NAL unit list, which is what the tracker consults for types and ids;
  // the payload bytes need not agree with it. There is no bounds check, so a test must stay within
  // kMaxNalusPerPacket. An id of -1 means none.
  TestPacket& Nalu(uint8_t type, int32_t sps_id, int32_t pps_id) {
    auto& h = packet.video_header.codecHeader.H264;
    h.nalus[h.nalus_length].type = type;
    h.nalus[h.nalus_length].sps_id = sps_id;
    h.nalus[h.nalus_length].pps_id = pps_id;
    ++h.nalus_length;
    return *this;
  }
  TestPacket& FrameBegin() {
    packet.video_header.frame_begin = 1;
    return *this;
  }
  TestPacket& NotFirst() {
    packet.video_header.is_first_packet_in_frame = false;
    return *this;
  }
  Bytes Out() const {
    return Bytes(packet.dataPtr, packet.dataPtr + packet.sizeBytes);
  }
  // Compares the pointer as well as the size, so even an identical copy would count as a change.
  bool Untouched() const {
    return packet.dataPtr == (input_.empty() ? nullptr : input_.data()) &&
           packet.sizeBytes == input_.size();
  }

  VCMPacket packet;

 private:
  Bytes input_;
};

// Prefixes the unit with its size as two big-endian bytes, the STAP-A framing: a 4-byte unit gets
// 00 04 in front.
Bytes StapUnit(const Bytes& unit) {
  Bytes out = {static_cast<uint8_t>(unit.size() >> 8),
               static_cast<uint8_t>(unit.size() & 0xFF)};
  out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// The first bytes give types 7, 8 and 5 in their low five bits. These units are never handed to
// InsertParameterSets, so their contents need not parse.
const Bytes kSpsUnit = {0x67, 0x42, 0x00, 0x0a};
const Bytes kPpsUnit = {0x68, 0xce, 0x3c};
const Bytes kIdrUnit = {0x65, 0x88, 0x84, 0x00};

TEST(H264SpsPpsTrackerTest, IdrAfterParameterSetsOfAnEarlierStapAIsAccepted) {
  H264SpsPpsTracker tracker;
  // The payload is 1 + 6 + 5 = 12 bytes. The output loses the header and both length fields and
  // gains two start codes: 4 + 4 + 4 + 3 = 15 bytes.
  TestPacket stap(Cat({{0x18}, StapUnit(kSpsUnit), StapUnit(kPpsUnit)}));
  stap.Stap().Nalu(7, 0, -1).Nalu(8, 0, 0);
  stap.packet.width = 640;
  stap.packet.height = 360;
  ASSERT_EQ(H264SpsPpsTracker::kInsert, tracker.FixBitstream(&stap.packet));
  EXPECT_EQ(Cat({kSc, kSpsUnit, kSc, kPpsUnit}), stap.Out());

  TestPacket idr(kIdrUnit);
  idr.Nalu(5, -1, 0).FrameBegin();
  // Zeroed so that the 640x360 expected below can only have come from the remembered SPS entry.
  idr.packet.width = 0;
  idr.packet.height = 0;
  ASSERT_EQ(H264SpsPpsTracker::kInsert, tracker.FixBitstream(&idr.packet));
  // Only in-band sets are known (no bytes kept): nothing is prepended; the
  // picture size is the one the SPS packet carried.
  EXPECT_EQ(Cat({kSc, kIdrUnit}), idr.Out());
  EXPECT_EQ(640, idr.packet.width);
  EXPECT_EQ(360, idr.packet.height);
}

TEST(H264SpsPpsTrackerTest, IdrWithoutItsParameterSetsAsksForAKeyFrame) {
  struct Case {
    const char* name;
    bool send_pps;  // PPS 0 referencing SPS 3, never sent
    int32_t idr_pps_id;
    const char* warning;
  };
  // The cases fail one step later each time: no id to look up, an id with no PPS, then a PPS whose
  // SPS 3 was never seen.
  const Case kCases[] = {
      {"no PPS id", false, -1, "No PPS id in IDR nalu."},
      {"PPS before any", false, 0, "No PPS with id << 0 received"},
      {"SPS unknown", true, 0, "No SPS with id << 3 received"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    tavo_test::ScopedLogCapture log;
    // A new tracker for every case, so the PPS sent in one cannot satisfy another.
    H264SpsPpsTracker tracker;
    if (c.send_pps) {
      TestPacket pps(kPpsUnit);
      pps.Nalu(8, 3, 0);
      ASSERT_EQ(H264SpsPpsTracker::kInsert, tracker.FixBitstream(&pps.packet));
    }
    TestPacket idr(kIdrUnit);
    idr.Nalu(5, -1, c.idr_pps_id).FrameBegin();
    EXPECT_EQ(H264SpsPpsTracker::kRequestKeyframe,
              tracker.FixBitstream(&idr.packet));
    EXPECT_TRUE(idr.Untouched());
    EXPECT_TRUE(log.Contains(c.warning)) << log.All();
  }
  // A later slice of the same IDR (no frame start) is not checked.
  H264SpsPpsTracker tracker;
  // The same PPS id 0 that was refused above passes here, because without the frame start flag the
  // lookup is skipped.
  TestPacket slice(kIdrUnit);
  slice.Nalu(5, -1, 0);
  EXPECT_EQ(H264SpsPpsTracker::kInsert, tracker.FixBitstream(&slice.packet));
}

// Malformed aggregates are dropped without reading past the payload (each
// payload is its own heap block, so ASan sees any over-read).
TEST(H264SpsPpsTrackerTest, StapAIsSplitOrDroppedWhole) {
  struct Case {
    const char* name;
    Bytes payload;
    int expected;
    Bytes out;
  };
  // Traced for the dangling byte: the size is 1 + 6 + 1 = 8, the first unit ends at offset 7, and
  // the single byte left cannot hold a length field. In the overrun case the second length is 5
  // with 4 bytes left, so the intact SPS before it is dropped too.
  const Case kCases[] = {
      {"header only", {0x18}, H264SpsPpsTracker::kInsert, {}},
      {"one unit", Cat({{0x18}, StapUnit(kIdrUnit)}),
       H264SpsPpsTracker::kInsert, Cat({kSc, kIdrUnit})},
      {"empty unit", {0x18, 0x00, 0x00}, H264SpsPpsTracker::kInsert, kSc},
      {"one byte of length", {0x18, 0x00}, H264SpsPpsTracker::kDrop, {}},
      {"dangling byte after a unit",
       Cat({{0x18}, StapUnit(kIdrUnit), {0x00}}),
       H264SpsPpsTracker::kDrop,
       {}},
      {"last unit overruns by one",
       Cat({{0x18}, StapUnit(kSpsUnit), {0x00, 0x05}, {1, 2, 3, 4}}),
       H264SpsPpsTracker::kDrop,
       {}},
      {"length far past the end",
       {0x18, 0xff, 0xff, 0x65},
       H264SpsPpsTracker::kDrop,
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    H264SpsPpsTracker tracker;
    TestPacket stap(c.payload);
    stap.Stap();
    ASSERT_EQ(c.expected, tracker.FixBitstream(&stap.packet));
    // On a drop the packet must still point at its input, since no output array was handed over.
    if (c.expected == H264SpsPpsTracker::kInsert)
      EXPECT_EQ(c.out, stap.Out());
    else
      EXPECT_TRUE(stap.Untouched());
  }
}

TEST(H264SpsPpsTrackerTest, OnlyTheFirstFragmentGetsAStartCode) {
  H264SpsPpsTracker tracker;
  const Bytes first = {0x7c, 0x85, 0xaa, 0xbb};  // FU-A, start bit
  const Bytes middle = {0x7c, 0x05, 0xcc};
  TestPacket a(first);
  a.packet.video_header.codecHeader.H264.packetization_type = kH264FuA;
  ASSERT_EQ(H264SpsPpsTracker::kInsert, tracker.FixBitstream(&a.packet));
  EXPECT_EQ(Cat({kSc, first}), a.Out());
  TestPacket b(middle);
  // The fragment comes out with the same bytes but still in a new array, as every accepted packet
  // does.
  b.NotFirst().packet.video_header.codecHeader.H264.packetization_type =
      kH264FuA;
  ASSERT_EQ(H264SpsPpsTracker::kInsert, tracker.FixBitstream(&b.packet));
  EXPECT_EQ(middle, b.Out());
  // HEVC skips the parameter-set walk but is put in Annex B the same way.
  TestPacket hevc({0x26, 0x01, 0xaf}, kVideoCodecHEVC);
  // For H.264 an IDR with frame start and PPS id -1 would be refused, so kInsert here shows that
  // the list was not examined.
  hevc.Nalu(5, -1, -1).FrameBegin();
  ASSERT_EQ(H264SpsPpsTracker::kInsert, tracker.FixBitstream(&hevc.packet));
  EXPECT_EQ(Cat({kSc, {0x26, 0x01, 0xaf}}), hevc.Out());
}

TEST(H264SpsPpsTrackerTest, OutOfBandParameterSetsArePrependedToTheIdr) {
  const RealParameterSets& real = RealParameterSets::Get();
  ASSERT_FALSE(real.sps.empty());
  ASSERT_FALSE(real.pps.empty());
  ASSERT_FALSE(real.idr.empty());
  H264SpropParameterSets sprop;
  // Builds the text form, both sets in Base64 with a comma between, and parses it back, so the
  // tracker gets its sets by the route a session description would use.
  const std::string text =
      rtc::Base64::Encode(real.sps.data(), real.sps.size()) + "," +
      rtc::Base64::Encode(real.pps.data(), real.pps.size());
  ASSERT_TRUE(sprop.Parse(text));
  EXPECT_EQ(real.sps, sprop.sps_nalu());
  EXPECT_EQ(real.pps, sprop.pps_nalu());

  H264SpsPpsTracker tracker;
  tavo_test::ScopedLogCapture log;
  tracker.InsertParameterSets(sprop.sps_nalu(), sprop.pps_nalu());
  EXPECT_TRUE(
      log.Contains("Inserted SPS id 0 and PPS id 0 (referencing SPS "
                   "0)"))
      << log.All();
  TestPacket idr(real.idr);
  idr.Nalu(5, -1, 0).FrameBegin();
  // Cleared so that the 64 checked below has to come from the parsed SPS.
  idr.packet.width = 0;
  ASSERT_EQ(H264SpsPpsTracker::kInsert, tracker.FixBitstream(&idr.packet));
  EXPECT_EQ(Cat({kSc, real.sps, kSc, real.pps, kSc, real.idr}), idr.Out());
  EXPECT_EQ(64, idr.packet.width);
  EXPECT_EQ(48, idr.packet.height);

  // The output is one decodable access unit: the parser finds every unit.
  const Bytes out = idr.Out();
  // Three units are expected: SPS, PPS and the IDR slice.
  EXPECT_EQ(3u, H264::FindNalUnits(out.data(), out.size()).size());
}

TEST(H264SpsPpsTrackerTest, UnusableOutOfBandParameterSetsAreIgnored) {
  const RealParameterSets& real = RealParameterSets::Get();
  struct Case {
    const char* name;
    Bytes sps, pps;
    const char* warning;
  };
  // The header byte passes as an SPS, so the failure comes from the parser and not from the header
  // check.
  Bytes bad_sps = {0x67, 0xff};
  // The warnings are matched literally, including the two spaces after "size". Passing a PPS as
  // the SPS, or the reverse, trips the type check, and the lone 0x68 leaves the PPS parser zero
  // bytes.
  const Case kCases[] = {
      {"empty SPS", {}, real.pps, "SPS size  0 is smaller than 1"},
      {"no SPS header", real.pps, real.pps, "SPS Nalu header missing"},
      {"empty PPS", real.sps, {}, "PPS size  0 is smaller than 1"},
      {"no PPS header", real.sps, real.sps, "PPS Nalu header missing"},
      {"SPS does not parse", bad_sps, real.pps, "Failed to parse SPS."},
      {"PPS does not parse", real.sps, {0x68}, "Failed to parse PPS."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    tavo_test::ScopedLogCapture log;
    H264SpsPpsTracker tracker;
    tracker.InsertParameterSets(c.sps, c.pps);
    EXPECT_TRUE(log.Contains(c.warning)) << log.All();
    TestPacket idr(real.idr);
    idr.Nalu(5, -1, 0).FrameBegin();
    // PPS 0 must still be unknown afterwards, so the IDR is refused just as if nothing had been
    // inserted.
    EXPECT_EQ(H264SpsPpsTracker::kRequestKeyframe,
              tracker.FixBitstream(&idr.packet));
  }
}

TEST(H264SpropParameterSetsTest, AcceptsOnlyTwoStrictBase64Parts) {
  struct Case {
    const char* text;
    bool ok;
    Bytes sps, pps;
  };
  // Twelve characters without padding give 9 bytes, and eight with two padding signs give 4. The
  // rejected texts have a missing comma, an empty half, an embedded space, missing padding or a
  // second comma.
  const Case kCases[] = {
      {"Z0IACpZTBYmI,aMljiA==",
       true,
       {0x67, 0x42, 0x00, 0x0a, 0x96, 0x53, 0x05, 0x89, 0x88},
       {0x68, 0xc9, 0x63, 0x88}},
      {"Z0IACpZTBYmI", false, {}, {}},
      {"Z0IACpZTBYmI,", false, {}, {}},
      {",aMljiA==", false, {}, {}},
      {"", false, {}, {}},
      {"Z0IA CpZTBYmI,aMljiA==", false, {}, {}},
      {"Z0IACpZTBYmI,aMljiA", false, {}, {}},
      {"Z0IACpZTBYmI,aMljiA==,", false, {}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    H264SpropParameterSets sprop;
    EXPECT_EQ(c.ok, sprop.Parse(c.text));
    if (c.ok) {
      EXPECT_EQ(c.sps, sprop.sps_nalu());
      EXPECT_EQ(c.pps, sprop.pps_nalu());
    }
  }
  tavo_test::ScopedLogCapture log;
  H264SpropParameterSets sprop;
  // The comma is at index 3, the last character, so the second half is empty; the warning reports
  // that index together with the text.
  EXPECT_FALSE(sprop.Parse("abc,"));
  EXPECT_TRUE(log.Contains("Invalid seperator position 3 *abc,*")) << log.All();
}

}  // namespace test_sps_pps_tracker
}  // namespace video_coding
}  // namespace webrtc_qos
