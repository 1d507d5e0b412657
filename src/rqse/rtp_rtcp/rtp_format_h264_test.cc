/*
 * Exercises the H.264 packetizer and depacketizer first apart and then end to end. Small builders
 * make NAL units, slices and STAP-A payloads byte by byte, so expected sizes and header bytes can
 * be worked out by hand. On the sending side a Frame goes through Packetize, which drains the
 * packetizer into copied payloads and marker bits. On the receiving side raw payloads go to Parse,
 * and the tests read back the payload, the frame flags and the NAL unit records. The last test
 * joins both halves with encoder output and rebuilds the NAL units from what Parse returns.
 */
#include "rqse/rtp_rtcp/rtp_format_h264.h"

#include <cstring>
#include <vector>

#include "base/rtc_base/random.h"
#include "base/testing/h264_builders.h"
#include "base/testing/h264_fixtures.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/common_video/h264/sps_vui_rewriter.h"

namespace webrtc_qos {
namespace {

using Bytes = std::vector<uint8_t>;

// Input for SetPayloadData: NAL units laid end to end without start codes, so the offset and
// length arrays are the sole record of where a unit begins and ends.
struct Frame {
  Bytes bytes;
  RTPFragmentationHeader fragmentation;

  void Add(const Bytes& nal) {
    // The offset is the size before the unit is appended, so this must come before the insert.
    // Units of 20 and 5 bytes get offsets 0 and 20.
    fragmentation.fragmentationOffset.push_back(bytes.size());
    fragmentation.fragmentationLength.push_back(nal.size());
    bytes.insert(bytes.end(), nal.begin(), nal.end());
  }
};

// Needs a size of at least 1, since the header byte is written unconditionally. The remaining
// bytes follow a varying pattern (8, 15, 22 and so on), so shifted or swapped bytes show up in a
// comparison.
Bytes Nal(uint8_t header, size_t size) {
  Bytes nal(size);
  nal[0] = header;
  for (size_t i = 1; i < size; ++i)
    nal[i] = static_cast<uint8_t>(i * 7 + 1);
  return nal;
}

// An SPS that parses with picture order count type 2 (so it is not
// rewritten), padded to `size` bytes.
Bytes PocType2Sps(size_t size) {
  tavo_test::SpsDesc desc;
  desc.poc_type = 2;
  Bytes nal = {0x67};
  const Bytes rbsp = tavo_test::SpsRbsp(desc);
  nal.insert(nal.end(), rbsp.begin(), rbsp.end());
  // resize cuts as well as pads: a size below the header plus RBSP would drop the end of the SPS.
  nal.resize(size, 0x55);
  return nal;
}

struct Sent {
  Bytes payload;
  bool marker;
};

// Drains one frame through a new packetizer. The count is stored before the first packet is drawn,
// so callers can compare the announcement with what was really sent.
std::vector<Sent> Packetize(const Frame& frame,
                            size_t max,
                            size_t reduction,
                            H264PacketizationMode mode,
                            size_t* announced = nullptr) {
  RtpPacketizerH264 packetizer(max, reduction, mode);
  const size_t count = packetizer.SetPayloadData(
      frame.bytes.data(), frame.bytes.size(), &frame.fragmentation);
  if (announced)
    *announced = count;
  std::vector<Sent> sent;
  RtpPacketToSend packet(nullptr);
  while (packetizer.NextPacket(&packet)) {
    // The same packet object is filled again on the next round, so its payload and marker are
    // copied out here.
    sent.push_back({Bytes(packet.payload().begin(), packet.payload().end()),
                    packet.Marker()});
  }
  return sent;
}

// The first two units take 1 + (2 + 20) + (2 + 5) = 30 bytes in one STAP-A, and the 5000-byte unit
// becomes five FU-A packets.
TEST(RtpPacketizerH264Test, StapAThenFuA) {
  Frame frame;
  frame.Add(PocType2Sps(20));
  frame.Add(Nal(0x68, 5));
  frame.Add(Nal(0x65, 5000));
  size_t announced = 0;
  const auto sent = Packetize(
      frame, 1100, 0, H264PacketizationMode::NonInterleaved, &announced);
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(announced, 6u);
  // 24 | NRI of the SPS, then two length-prefixed units.
  EXPECT_EQ(sent[0].payload.size(), 30u);
  EXPECT_EQ(sent[0].payload[0], 0x78);
  EXPECT_EQ(sent[0].payload[1], 0);
  EXPECT_EQ(sent[0].payload[2], 20);
  EXPECT_EQ(Bytes(sent[0].payload.begin() + 3, sent[0].payload.begin() + 23),
            PocType2Sps(20));
  // FU-A drops the NAL header, leaving 4999 bytes. At most 1100 - 2 = 1098 fit per packet, so five
  // are needed. Sizes are evened out: 4999 / 5 rounds down to 999, and the remaining 4000 split
  // into four of 1000.
  const size_t kSizes[] = {999, 1000, 1000, 1000, 1000};
  for (size_t i = 0; i < 5; ++i) {
    const Sent& fu = sent[1 + i];
    EXPECT_EQ(fu.payload.size(), kSizes[i] + 2) << i;
    EXPECT_EQ(fu.payload[0], 0x7C) << i;  // FU-A, NRI 3
    // The FU header has the start bit 0x80 on the first fragment, the end bit 0x40 on the last,
    // and the type of the original unit (0x65 & 0x1F = 5) in its low bits.
    const uint8_t expected_header =
        (i == 0 ? 0x80 : 0) | (i == 4 ? 0x40 : 0) | 5;
    EXPECT_EQ(fu.payload[1], expected_header) << i;
    EXPECT_EQ(fu.marker, i == 4) << i;
  }
  EXPECT_FALSE(sent[0].marker);
}

TEST(RtpPacketizerH264Test, SizeRules) {
  // Fragment sizes count the bytes after the NAL header. 301 leaves 300, split 150 + 150; 400
  // leaves 399, split 199 + 200. For 260 with reduction 50, (259 + 50) / 2 gives 154, and the last
  // fragment takes the other 105. 250 + 50 is exactly 300, so that unit stays whole.
  const struct {
    const char* name;
    std::vector<size_t> nals;
    size_t reduction;
    std::vector<size_t> payloads;  // bytes of NAL data per packet
  } kCases[] = {
      // A lone unit goes as a single NAL unit packet.
      {"250", {250}, 0, {250}},
      // 301 bytes or more are fragmented even when they would fit.
      {"301", {301}, 0, {150, 150}},
      // n = 2 keeps one byte for the last fragment.
      {"400", {400}, 0, {199, 200}},
      // The last unit's size counts the reduction: 260 + 50 > 300, and its
      // last fragment leaves the reduction free.
      {"260 last", {260}, 50, {154, 105}},
      {"250 last", {250}, 50, {250}},
  };
  for (const auto& c : kCases) {
    Frame frame;
    for (size_t size : c.nals)
      frame.Add(Nal(0x41, size));
    const auto sent = Packetize(frame, 1100, c.reduction,
                                H264PacketizationMode::NonInterleaved);
    ASSERT_EQ(sent.size(), c.payloads.size()) << c.name;
    for (size_t i = 0; i < sent.size(); ++i) {
      // Each case has a single unit, so more than one packet means FU-A, which adds an indicator
      // and a header byte.
      const size_t header = c.payloads.size() > 1 ? 2 : 0;
      EXPECT_EQ(sent[i].payload.size(), c.payloads[i] + header)
          << c.name << " " << i;
    }
    EXPECT_TRUE(sent.back().marker) << c.name;
  }
}

// One STAP-A would need 1 + (2 + 280) + (2 + 240) = 525 bytes: within 550, but over the 510 left
// once the reduction is taken off. The payload sizes equal the unit sizes, which shows that no
// aggregation framing was added.
TEST(RtpPacketizerH264Test, LastPacketKeepsItsReduction) {
  // Units that fit the STAP-A only without the reduction start a new one.
  Frame frame;
  frame.Add(Nal(0x41, 280));
  frame.Add(Nal(0x41, 240));
  const auto sent =
      Packetize(frame, 550, 40, H264PacketizationMode::NonInterleaved);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload.size(), 280u);
  EXPECT_EQ(sent[1].payload.size(), 240u);
}

// This mode neither aggregates the small unit nor fragments the large one. The last unit fills its
// room exactly: 1100 - 100 = 1000.
TEST(RtpPacketizerH264Test, SingleNalUnitMode) {
  Frame frame;
  frame.Add(Nal(0x67, 10));
  frame.Add(Nal(0x65, 1000));
  const auto sent =
      Packetize(frame, 1100, 100, H264PacketizationMode::SingleNalUnit);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].payload, Nal(0x65, 1000));
}

// Inputs the packetizer cannot serve abort the process instead of returning an error. 1001 bytes
// is one more than the room in the last packet, and a reduction equal to the maximum would leave
// no room at all.
TEST(RtpPacketizerH264DeathTest, FatalChecks) {
  Frame frame;
  frame.Add(Nal(0x65, 1001));
  EXPECT_DEATH(
      Packetize(frame, 1100, 100, H264PacketizationMode::SingleNalUnit),
      "payload_size_left >= fragment->length");
  EXPECT_DEATH(
      RtpPacketizerH264(100, 100, H264PacketizationMode::SingleNalUnit),
      "max_payload_len > last_packet_reduction_len");
  EXPECT_DEATH(
      RtpPacketizer::Create(kRtpVideoH264, 1200, 0, nullptr, kVideoFrameKey),
      "Check failed: rtp_type_header");
}

// Whatever the frame, SetPayloadData announces the packets NextPacket
// then yields, and every packet fits its room.
TEST(RtpPacketizerH264Test, AnnouncedCountMatchesOnRandomFrames) {
  // The fixed seed gives the same frames on every run, so a failing index n can be reproduced.
  webrtc::Random random(0xF00D);
  for (int n = 0; n < 300; ++n) {
    Frame frame;
    const int units = random.Rand(1, 8);
    for (int u = 0; u < units; ++u)
      frame.Add(Nal(0x41, random.Rand(1, random.Rand(0, 3) ? 400 : 4000)));
    // 300 is the smallest maximum NonInterleaved accepts. With a reduction of at most 60, the last
    // packet still has at least 240 bytes.
    const size_t max = random.Rand(300, 1400);
    const size_t reduction = random.Rand(0, 60);
    size_t announced = 0;
    RtpPacketizerH264 packetizer(max, reduction,
                                 H264PacketizationMode::NonInterleaved);
    announced = packetizer.SetPayloadData(
        frame.bytes.data(), frame.bytes.size(), &frame.fragmentation);
    RtpPacketToSend packet(nullptr);
    size_t yielded = 0;
    while (packetizer.NextPacket(&packet)) {
      ++yielded;
      // The last packet is recognised by the announced count, so a wrong count also shows up as a
      // wrong marker or size limit.
      const bool last = yielded == announced;
      ASSERT_LE(packet.payload_size(), max - (last ? reduction : 0))
          << n << " " << yielded;
      ASSERT_EQ(packet.Marker(), last) << n;
    }
    ASSERT_EQ(yielded, announced) << n;
  }
}

using ParsedPayload = RtpDepacketizer::ParsedPayload;

TEST(RtpDepacketizerH264Test, Errors) {
  // In order: an FU-A without its FU header; a length field with no unit behind it; a length of 5
  // with 2 bytes left; one stray byte where a 2-byte length should be; a zero-length unit between
  // two others; and an FU-A (0x5C & 0x1F = 28) nested in a STAP-A.
  const struct {
    Bytes payload;
    const char* log;
  } kCases[] = {
      {{0x7C}, "FU-A NAL units truncated."},
      {{0x78, 0, 1}, "StapA header truncated."},
      {{0x78, 0, 5, 0x41, 1},
       "StapA packet with incorrect NALU packet lengths."},
      {{0x78, 0, 1, 0x41, 0},
       "StapA packet with incorrect NALU packet lengths."},
      {{0x78, 0, 1, 0x41, 0, 0, 0, 1, 0x41}, "STAP-A packet too short"},
      {{0x78, 0, 1, 0x5C, 0, 1, 0x41}, "Unexpected STAP-A or FU-A received."},
  };
  // One depacketizer takes all the cases, so each later payload is parsed after earlier failures.
  RtpDepacketizerH264 depacketizer;
  for (const auto& c : kCases) {
    // A new capture per case keeps a message from an earlier case from satisfying this one.
    tavo_test::ScopedLogCapture log;
    ParsedPayload parsed;
    EXPECT_FALSE(
        depacketizer.Parse(&parsed, c.payload.data(), c.payload.size()))
        << c.log;
    EXPECT_TRUE(log.Contains(c.log)) << c.log << "\n" << log.All();
  }
  tavo_test::ScopedLogCapture log;
  ParsedPayload parsed;
  const uint8_t byte = 0x41;
  EXPECT_FALSE(depacketizer.Parse(&parsed, &byte, 0));
  EXPECT_TRUE(log.Contains("Empty payload."));
}

// Builds the start of a slice header: first macroblock, slice type 0 (P), PPS id, then filler
// bits. In Exp-Golomb code 0 is the single bit 1, while 30 is 000011111, so the top bit after the
// NAL header is set just when first_mb is 0.
Bytes Slice(uint8_t header, uint32_t first_mb, uint32_t pps_id) {
  Bytes nal = {header};
  const Bytes rbsp = tavo_test::BitWriter()
                         .Ue(first_mb)
                         .Ue(0)
                         .Ue(pps_id)
                         .Bits(0xAB, 8)
                         .Finish();
  nal.insert(nal.end(), rbsp.begin(), rbsp.end());
  return nal;
}

// Takes the NRI bits from the first unit, so the list must not be empty, nor its first unit.
// Lengths are 16-bit big-endian and cover the unit's own NAL header.
Bytes StapA(const std::vector<Bytes>& units) {
  Bytes out = {static_cast<uint8_t>((units[0][0] & 0x60) | 24)};
  for (const Bytes& u : units) {
    out.push_back(static_cast<uint8_t>(u.size() >> 8));
    out.push_back(static_cast<uint8_t>(u.size()));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

TEST(RtpDepacketizerH264Test, FrameBeginAndNaluInfos) {
  RtpDepacketizerH264 depacketizer;
  ParsedPayload parsed;
  // A slice with first_mb 0 marks a frame begin when it leads the packet or follows an SEI, but
  // not after a type 9 unit. An IDR slice leading the packet does not mark one, though it makes
  // the frame a key frame.
  const struct {
    const char* name;
    Bytes payload;
    bool frame_begin;
    FrameType frame_type;
  } kCases[] = {
      {"first slice", Slice(0x41, 0, 2), true, kVideoFrameDelta},
      {"later slice", Slice(0x41, 30, 2), false, kVideoFrameDelta},
      {"IDR first in packet", Slice(0x65, 0, 0), false, kVideoFrameKey},
      {"SEI then slice", StapA({Nal(0x06, 4), Slice(0x41, 0, 1)}), true,
       kVideoFrameDelta},
      {"slice second without SEI", StapA({Nal(0x09, 2), Slice(0x41, 0, 1)}),
       false, kVideoFrameDelta},
      {"SPS", StapA({PocType2Sps(12), Nal(0x68, 3)}), true, kVideoFrameKey},
  };
  for (const auto& c : kCases) {
    ASSERT_TRUE(depacketizer.Parse(&parsed, c.payload.data(), c.payload.size()))
        << c.name;
    EXPECT_EQ(parsed.frame_begin, c.frame_begin) << c.name;
    EXPECT_EQ(parsed.frame_type, c.frame_type) << c.name;
    // This flag is true even for the later slice, whose frame_begin is false: here it tells that
    // the packet starts a NAL unit, not that it starts a frame.
    EXPECT_TRUE(parsed.type.is_first_packet_in_frame) << c.name;
  }
  // The slice's PPS id is recorded.
  const Bytes slice = Slice(0x41, 0, 2);
  ASSERT_TRUE(depacketizer.Parse(&parsed, slice.data(), slice.size()));
  ASSERT_EQ(parsed.type.codecHeader.H264.nalus_length, 1u);
  EXPECT_EQ(parsed.type.codecHeader.H264.nalus[0].pps_id, 2);
  // A slice header names its PPS alone, so the SPS id stays at -1.
  EXPECT_EQ(parsed.type.codecHeader.H264.nalus[0].sps_id, -1);
  // 0x41 carries NRI (0x41 & 0x60) >> 5 = 2.
  EXPECT_EQ(parsed.type.codecHeader.H264.nalus[0].nal_ref_idc, 2);

  // Eleven units: ten recorded, one warning.
  std::vector<Bytes> units(11, Nal(0x09, 2));
  const Bytes eleven = StapA(units);
  tavo_test::ScopedLogCapture log;
  ASSERT_TRUE(depacketizer.Parse(&parsed, eleven.data(), eleven.size()));
  // Going over the limit does not fail Parse; the eleventh unit just gets no record.
  EXPECT_EQ(parsed.type.codecHeader.H264.nalus_length, 10u);
  int warnings = 0;
  for (const auto& line : log.lines)
    warnings += line.find("more than 10 NAL units") != std::string::npos;
  EXPECT_EQ(warnings, 1);
}

TEST(RtpDepacketizerH264Test, FuA) {
  const Bytes slice = Slice(0x41, 0, 3);
  // FU-A splits the NAL header 0x41: its NRI goes into the indicator (0x40 | 28 = 0x5C) and its
  // type 1 into the FU header beside the start bit. That is why the slice is copied from its
  // second byte.
  Bytes first = {0x5C, static_cast<uint8_t>(0x80 | 1)};
  first.insert(first.end(), slice.begin() + 1, slice.end());
  const Bytes middle = {0x5C, 0x01, 0xDE, 0xAD};

  RtpDepacketizerH264 depacketizer;
  ParsedPayload parsed;
  ASSERT_TRUE(depacketizer.Parse(&parsed, first.data(), first.size()));
  // For the first fragment, Parse puts the rebuilt NAL header in place of the two FU bytes, so the
  // output begins like the original unit.
  EXPECT_EQ(Bytes(parsed.payload, parsed.payload + parsed.payload_length),
            slice);
  EXPECT_TRUE(parsed.frame_begin);
  EXPECT_TRUE(parsed.type.is_first_packet_in_frame);
  EXPECT_EQ(parsed.type.codecHeader.H264.packetization_type, kH264FuA);
  ASSERT_EQ(parsed.type.codecHeader.H264.nalus_length, 1u);
  EXPECT_EQ(parsed.type.codecHeader.H264.nalus[0].pps_id, 3);

  ASSERT_TRUE(depacketizer.Parse(&parsed, middle.data(), middle.size()));
  // A later fragment loses both FU bytes and gains no header, so outputs can simply be joined.
  EXPECT_EQ(Bytes(parsed.payload, parsed.payload + parsed.payload_length),
            (Bytes{0xDE, 0xAD}));
  // The same parsed object still held one record from the first fragment, so Parse has to reset
  // the count.
  EXPECT_EQ(parsed.type.codecHeader.H264.nalus_length, 0u);
  EXPECT_FALSE(parsed.frame_begin);
  EXPECT_FALSE(parsed.type.is_first_packet_in_frame);
}

TEST(RtpDepacketizerH264Test, RccSizes) {
  // After the three usual fields the slice header carries a size: (79 + 1) * 16 = 1280 wide and
  // (44 + 1) * 16 = 720 high. The flag bit then announces crop values, and the final 4 removes 4 *
  // 2 = 8 rows, giving 712.
  Bytes p_slice = {0x41};
  const Bytes rbsp = tavo_test::BitWriter()
                         .Ue(0)
                         .Ue(0)
                         .Ue(0)
                         .Ue(79)
                         .Ue(44)
                         .Bits(1, 1)
                         .Ue(0)
                         .Ue(0)
                         .Ue(0)
                         .Ue(4)
                         .Finish();
  p_slice.insert(p_slice.end(), rbsp.begin(), rbsp.end());
  RtpDepacketizerH264 depacketizer;
  ParsedPayload parsed;
  ASSERT_TRUE(depacketizer.Parse(&parsed, p_slice.data(), p_slice.size()));
  EXPECT_EQ(parsed.type.width, 0);
  // The switch takes effect on the next Parse. Before it the same bytes gave width 0.
  depacketizer.SetNonStandardRcc(true);
  ASSERT_TRUE(depacketizer.Parse(&parsed, p_slice.data(), p_slice.size()));
  EXPECT_EQ(parsed.type.width, 1280);
  EXPECT_EQ(parsed.type.height, 712);

  // 0x81 is start bit plus type 1: the size is also found when the slice header arrives in a first
  // fragment.
  Bytes fu = {0x5C, 0x81};
  fu.insert(fu.end(), p_slice.begin() + 1, p_slice.end());
  ASSERT_TRUE(depacketizer.Parse(&parsed, fu.data(), fu.size()));
  EXPECT_EQ(parsed.type.height, 712);
}

// Growing the SPS shifts what follows it, so the length field and the PPS position must both
// change. The output is the STAP-A header at 0, the SPS length at 1 and 2, the SPS header at 3 and
// its rewritten body from 4.
TEST(RtpDepacketizerH264Test, SpsRewrittenInsideStapA) {
  tavo_test::SpsDesc desc;  // no VUI: rewritten
  Bytes sps = {0x67};
  const Bytes rbsp = tavo_test::SpsRbsp(desc);
  sps.insert(sps.end(), rbsp.begin(), rbsp.end());
  const Bytes pps = Nal(0x68, 4);
  const Bytes packet = StapA({sps, pps});

  RtpDepacketizerH264 depacketizer;
  ParsedPayload parsed;
  ASSERT_TRUE(depacketizer.Parse(&parsed, packet.data(), packet.size()));
  const Bytes out(parsed.payload, parsed.payload + parsed.payload_length);
  // The SPS's length field matches its new size and the PPS follows.
  const size_t new_sps_length = (out[1] << 8) | out[2];
  EXPECT_GT(new_sps_length, sps.size());
  ASSERT_EQ(out.size(), 3 + new_sps_length + 2 + pps.size());
  EXPECT_EQ(Bytes(out.end() - pps.size(), out.end()), pps);
  rtc::Buffer expected;
  std::optional<SpsInfo> info;
  ASSERT_EQ(SpsVuiRewriter::ParseAndRewriteSps(rbsp.data(), rbsp.size(), &info,
                                               &expected),
            SpsVuiRewriter::kRewritten);
  // The rewriter was given the bytes after the NAL header and its result has none either, so the
  // comparison starts at 4. The length does count the header, hence the end at 3 + new_sps_length.
  EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 3 + new_sps_length),
            Bytes(expected.data(), expected.data() + expected.size()));
  EXPECT_EQ(parsed.type.codecHeader.H264.nalus[0].sps_id, 0);
  EXPECT_EQ(parsed.type.width, 64);
}

#if defined(__SANITIZE_ADDRESS__)
// The payload of a first fragment points into memory that the depacketizer frees on the next
// Parse, so callers must use or copy it before then. AddressSanitizer turns the late read into a
// crash that can be matched.
TEST(RtpDepacketizerH264DeathTest, RewrittenOutputDiesAtNextParse) {
  const Bytes slice = Slice(0x41, 0, 3);
  Bytes first = {0x5C, 0x81};
  first.insert(first.end(), slice.begin() + 1, slice.end());
  EXPECT_DEATH(
      {
        RtpDepacketizerH264 depacketizer;
        ParsedPayload parsed;
        depacketizer.Parse(&parsed, first.data(), first.size());
        const uint8_t* stale = parsed.payload;
        depacketizer.Parse(&parsed, first.data(), first.size());
        volatile uint8_t read = stale[0];
        (void)read;
      },
      "heap-use-after-free");
}
#endif

// Frames of a real encoder go through the packetizer and come back as the
// same NAL units, but for the SPS, whose VUI now forbids reordering.
TEST(RtpFormatH264Test, RoundTripOfX264Frames) {
  tavo_test::X264Settings settings;
  settings.width = 320;
  settings.height = 240;
  settings.frames = 6;
  settings.qp = 20;
  const tavo_test::X264Stream stream = tavo_test::EncodeX264(settings);
  ASSERT_FALSE(stream.frames.empty());
  RtpDepacketizerH264 depacketizer;
  bool sps_seen = false;
  for (size_t f = 0; f < stream.frames.size(); ++f) {
    std::vector<Bytes> nals;
    Bytes annexb = f == 0 ? Bytes() : Bytes();
    // The encoder returns its parameter sets apart from the frames, so they are put in front of
    // the first one.
    if (f == 0) {
      for (const auto& h : stream.headers)
        annexb.insert(annexb.end(), h.bytes.begin(), h.bytes.end());
    }
    for (const auto& n : stream.frames[f].nals)
      annexb.insert(annexb.end(), n.bytes.begin(), n.bytes.end());
    Frame frame;
    for (const auto& unit : H264::FindNalUnits(annexb.data(), annexb.size())) {
      // The payload offset lies past the start code, so the units are stored in the bare form that
      // Frame expects.
      nals.emplace_back(
          annexb.data() + unit.payload_offset,
          annexb.data() + unit.payload_offset + unit.payload_size);
      frame.Add(nals.back());
    }
    const auto sent =
        Packetize(frame, 1000, 30, H264PacketizationMode::NonInterleaved);
    // Reassemble NAL units from the depacketizer's output.
    std::vector<Bytes> received;
    Bytes fu;
    for (const Sent& s : sent) {
      ParsedPayload parsed;
      ASSERT_TRUE(
          depacketizer.Parse(&parsed, s.payload.data(), s.payload.size()));
      // Copied at once, because the next Parse may free what parsed.payload points to.
      const Bytes out(parsed.payload, parsed.payload + parsed.payload_length);
      const auto& h264 = parsed.type.codecHeader.H264;
      if (h264.packetization_type == kH264FuA) {
        // A first fragment begins a new unit, and its output already includes the NAL header.
        if (parsed.type.is_first_packet_in_frame)
          fu.clear();
        fu.insert(fu.end(), out.begin(), out.end());
        // The end bit is read from the raw FU header, as it marks when the joined unit is
        // complete.
        if (s.payload[1] & 0x40)
          received.push_back(fu);
      } else if (h264.packetization_type == kH264StapA) {
        // Starts past the STAP-A header and goes on while a whole 2-byte length can be read. Parse
        // has already accepted the lengths, so the slices stay inside the output.
        for (size_t i = 1; i + 2 <= out.size();) {
          const size_t len = (out[i] << 8) | out[i + 1];
          received.emplace_back(out.begin() + i + 2, out.begin() + i + 2 + len);
          i += 2 + len;
        }
      } else {
        received.push_back(out);
      }
    }
    // Must hold before the loop below indexes both lists together.
    ASSERT_EQ(received.size(), nals.size()) << f;
    for (size_t i = 0; i < nals.size(); ++i) {
      if ((nals[i][0] & 0x1F) == 7) {
        sps_seen = true;
        rtc::Buffer rewritten;
        // The rewriter appends to the buffer and does not write the NAL header, so the header goes
        // in first.
        rewritten.AppendData(nals[i][0]);
        std::optional<SpsInfo> info;
        ASSERT_EQ(
            SpsVuiRewriter::ParseAndRewriteSps(
                nals[i].data() + 1, nals[i].size() - 1, &info, &rewritten),
            SpsVuiRewriter::kRewritten);
        EXPECT_EQ(received[i],
                  Bytes(rewritten.data(), rewritten.data() + rewritten.size()));
        continue;
      }
      EXPECT_EQ(received[i], nals[i]) << f << " " << i;
    }
  }
  // Without this, a stream with no SPS would pass and the rewrite would go unchecked.
  EXPECT_TRUE(sps_seen);
}

}  // namespace
}  // namespace webrtc_qos
