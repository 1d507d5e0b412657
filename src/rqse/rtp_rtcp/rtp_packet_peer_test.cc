// What tshark reads from the packets we build: the fixed header, padding,
// the one-byte extensions (RFC 8285's examples as fixed vectors) and the
// H.264 payload headers of packetized encoder frames.
#include <cstdio>
#include <string>
#include <vector>

#include "base/rtc_base/random.h"
#include "base/testing/h264_fixtures.h"
#include "gtest/gtest.h"
#include "rqse/common_video/h264/h264_bitstream_parser.h"
#include "rqse/rtp_rtcp/rtp_format_h264.h"
#include "rqse/rtp_rtcp/rtp_format_hevc.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "testing/pcap_writer.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "testing/tshark.h"

namespace webrtc_qos {
namespace {

using Bytes = std::vector<uint8_t>;
using Rows = std::vector<std::vector<std::string>>;

// Used both as the destination port of the captured datagrams and in the decode rule handed to
// tshark. The two must agree, or tshark has no cue to read the datagrams as RTP.
constexpr uint16_t kPort = 50000;

// Gives two lower-case digits per byte with no separator, the form in which tshark's extension
// data is compared: {0xBB, 0xBB} becomes "bbbb".
std::string Hex(const uint8_t* data, size_t size) {
  std::string out;
  char byte[3];
  for (size_t i = 0; i < size; ++i) {
    snprintf(byte, sizeof(byte), "%02x", data[i]);
    out += byte;
  }
  return out;
}

// Writes each packet as one UDP datagram into a temporary capture, runs tshark over it and returns
// its rows, with the columns in the order of fields. Failures here are recorded with EXPECT and do
// not stop the caller, so a caller must assert the row count before it indexes a row.
Rows Decode(const std::vector<Bytes>& packets,
            const std::vector<std::string>& options,
            const std::vector<std::string>& fields) {
  test::ScopedTempDir dir;
  const std::string path = dir.path() + "/rtp.pcap";
  {
    // The inner scope ends the writer's life before tshark opens the path, so nothing is left for
    // its destructor to write by then.
    test::PcapWriter pcap(path);
    EXPECT_TRUE(pcap.ok());
    int64_t time_us = 1000000;
    for (const Bytes& p : packets) {
      EXPECT_TRUE(pcap.WriteUdp(p.data(), p.size(), time_us, 40000, kPort));
      time_us += 20000;
    }
  }
  // Port 50000 does not identify RTP by itself, so the rule "udp.port==50000,rtp" forces that
  // dissector. The caller's options follow it.
  std::vector<std::string> all = {
      "-d", "udp.port==" + std::to_string(kPort) + ",rtp"};
  all.insert(all.end(), options.begin(), options.end());
  std::string error;
  Rows rows = test::TsharkFields(path, all, fields, &error);
  EXPECT_EQ(error, "");
  return rows;
}

// Varies marker, extensions, payload size and padding by the loop index, records what the packet's
// own getters report, and then compares each column tshark prints with that record.
TEST(RtpPacketPeerTest, TsharkReadsHeaderPaddingAndExtensions) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"tshark"}));
  RtpHeaderExtensionMap map;
  map.RegisterByType(1, kRtpExtensionAudioLevel);
  map.RegisterByType(3, kRtpExtensionTransportSequenceNumber);
  map.RegisterByType(5, kRtpExtensionAbsoluteSendTime);
  map.RegisterByType(14, kRtpExtensionPictureId);

  webrtc::Random random(11);
  std::vector<Bytes> packets;
  struct Expected {
    uint16_t seq;
    uint32_t timestamp;
    bool marker;
    size_t padding;
    std::string ids, lens, data;
  };
  std::vector<Expected> expected;
  for (int i = 0; i < 40; ++i) {
    RtpPacketToSend packet(&map, 4);
    packet.SetPayloadType(96);
    // The cast wraps the sequence number within the run: i = 15 gives 65535 and i = 16 gives 0.
    packet.SetSequenceNumber(static_cast<uint16_t>(65520 + i));
    // Unsigned arithmetic wraps the timestamp early: 256 ticks remain, so i = 2 gives 0xFFFFFFB4
    // and i = 3 gives 14.
    packet.SetTimestamp(0xFFFFFF00u + 90 * i);
    packet.SetSsrc(0x1234);
    packet.SetMarker(i % 3 == 0);
    Expected e{packet.SequenceNumber(),
               packet.Timestamp(),
               packet.Marker(),
               0,
               "",
               "",
               ""};
    // Joins values with commas, as tshark prints a field that occurs several times in one packet.
    // Calls must follow the order in which the extensions are written. For i = 4 all three are
    // present and ids becomes "1,3,14"; for i = 5 none is and the strings stay empty.
    auto add = [&](int id, std::span<const uint8_t> value) {
      e.ids += (e.ids.empty() ? "" : ",") + std::to_string(id);
      e.lens += (e.lens.empty() ? "" : ",") + std::to_string(value.size());
      e.data += (e.data.empty() ? "" : ",") + Hex(value.data(), value.size());
    };
    if (i % 2 == 0) {
      packet.SetExtension<AudioLevel>(i % 4 == 0, static_cast<uint8_t>(i));
      add(1, packet.FindExtension(kRtpExtensionAudioLevel));
    }
    if (i % 5 != 0) {
      packet.SetExtension<TransportSequenceNumber>(static_cast<uint16_t>(i));
      add(3, packet.FindExtension(kRtpExtensionTransportSequenceNumber));
    }
    if (i % 3 == 1) {
      PictureIdForFecH264Info info;
      info.picid = static_cast<uint16_t>(i);
      info.has_packet_index = true;
      packet.SetPictureIdForFecH264(info);
      add(14, packet.FindExtension(kRtpExtensionPictureId));
    }
    // The payload comes after the extensions because a new extension is refused once a payload is
    // set.
    uint8_t* payload = packet.AllocatePayload(random.Rand(1, 200));
    for (size_t b = 0; b < packet.payload_size(); ++b)
      payload[b] = static_cast<uint8_t>(random.Rand(0, 255));
    if (i % 4 == 3) {
      packet.SetPadding(random.Rand(1, 40), &random);
      e.padding = packet.padding_size();
    }
    packets.emplace_back(packet.data(), packet.data() + packet.size());
    expected.push_back(e);
  }
  const Rows rows = Decode(
      packets, {},
      {"rtp.seq", "rtp.timestamp", "rtp.marker", "rtp.padding.count",
       "rtp.ext.rfc5285.id", "rtp.ext.rfc5285.len", "rtp.ext.rfc5285.data"});
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Expected& e = expected[i];
    EXPECT_EQ(rows[i][0], std::to_string(e.seq)) << i;
    EXPECT_EQ(rows[i][1], std::to_string(e.timestamp)) << i;
    EXPECT_EQ(rows[i][2], e.marker ? "1" : "0") << i;
    // Without padding the column is empty rather than "0", so a size of 0 is mapped to an empty
    // string.
    EXPECT_EQ(rows[i][3], e.padding ? std::to_string(e.padding) : "") << i;
    EXPECT_EQ(rows[i][4], e.ids) << i;
    EXPECT_EQ(rows[i][5], e.lens) << i;
    EXPECT_EQ(rows[i][6], e.data) << i;
  }
}

// RFC 8285 section 4.2's one-byte example, a 1-byte and a 2-byte element,
// two padding bytes and a 4-byte element, as both parsers and tshark see it.
TEST(RtpPacketPeerTest, Rfc8285OneByteExample) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"tshark"}));
  // 0x90 is version 2 with the extension bit, and the length 3 counts 32-bit words. The elements
  // fill those 12 bytes exactly: 0x10 is id 1 with one byte, 0x21 id 2 with two and 0x33 id 3 with
  // four, since the low four bits hold the length minus one.
  const Bytes packet = {0x90, 0x60, 0x00, 0x01, 0,    0,    0,    0,
                        0,    0,    0,    1,    0xBE, 0xDE, 0x00, 0x03,  //
                        0x10, 0xAA, 0x21, 0xBB, 0xBB, 0x00, 0x00,        //
                        0x33, 0xCC, 0xCC, 0xCC, 0xCC, 'p'};
  RtpHeaderExtensionMap map;
  // The types are picked to suit the element sizes: one byte for the audio level, two for the
  // sequence number, and a stream id of variable length for the four-byte element.
  map.RegisterByType(1, kRtpExtensionAudioLevel);
  map.RegisterByType(2, kRtpExtensionTransportSequenceNumber);
  map.RegisterByType(3, kRtpExtensionRtpStreamId);
  RtpPacketReceived parsed(&map);
  ASSERT_TRUE(parsed.Parse(packet.data(), packet.size()));
  EXPECT_EQ(parsed.payload_size(), 1u);
  EXPECT_EQ(parsed.FindExtension(kRtpExtensionRtpStreamId).size(), 4u);

  const Rows rows = Decode(
      {packet}, {},
      {"rtp.ext.rfc5285.id", "rtp.ext.rfc5285.len", "rtp.ext.rfc5285.data"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "1,2,3");
  EXPECT_EQ(rows[0][1], "1,2,4");
  EXPECT_EQ(rows[0][2], "aa,bbbb,cccccccc");
}

// Packetizes three encoded frames and takes the expected columns from the first two bytes of each
// payload. The frames must be rich enough to yield both aggregated and fragmented packets, which
// the end of the test checks.
TEST(RtpPacketPeerTest, TsharkReadsH264PayloadHeaders) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"tshark"}));
  tavo_test::X264Settings settings;
  settings.width = 320;
  settings.height = 240;
  settings.frames = 3;
  settings.qp = 18;
  const auto stream = tavo_test::EncodeX264(settings);
  std::vector<Bytes> packets;
  std::vector<std::string> expected_type, expected_start, expected_end,
      expected_inner;
  uint16_t seq = 0;
  for (size_t f = 0; f < stream.frames.size(); ++f) {
    Bytes annexb;
    if (f == 0) {
      for (const auto& h : stream.headers)
        annexb.insert(annexb.end(), h.bytes.begin(), h.bytes.end());
    }
    for (const auto& n : stream.frames[f].nals)
      annexb.insert(annexb.end(), n.bytes.begin(), n.bytes.end());
    RTPFragmentationHeader fragmentation;
    // The packetizer gets each unit as an offset and length into annexb, so the start codes
    // between units stay out of the RTP payloads.
    for (const auto& u : H264::FindNalUnits(annexb.data(), annexb.size())) {
      fragmentation.fragmentationOffset.push_back(u.payload_offset);
      fragmentation.fragmentationLength.push_back(u.payload_size);
    }
    RtpPacketizerH264 packetizer(1200, 0,
                                 H264PacketizationMode::NonInterleaved);
    packetizer.SetPayloadData(annexb.data(), annexb.size(), &fragmentation);
    // One packet object is refilled by each NextPacket call, so its bytes are copied out before
    // the next round. The sequence number runs on across frames, while the timestamp changes only
    // with the frame.
    RtpPacketToSend packet(nullptr);
    packet.SetPayloadType(96);
    packet.SetSsrc(7);
    while (packetizer.NextPacket(&packet)) {
      packet.SetSequenceNumber(seq++);
      packet.SetTimestamp(3000 * static_cast<uint32_t>(f));
      packets.emplace_back(packet.data(), packet.data() + packet.size());
      const uint8_t* p = packet.payload().data();
      // The low five bits of the first byte are the type. For type 28 (FU-A) the second byte holds
      // the start bit 0x80, the end bit 0x40 and the type of the fragmented unit. Other types get
      // empty start and end strings, matching tshark's empty columns.
      const int type = p[0] & 0x1F;
      expected_type.push_back(std::to_string(type));
      expected_start.push_back(type == 28 ? ((p[1] & 0x80) ? "1" : "0") : "");
      expected_end.push_back(type == 28 ? ((p[1] & 0x40) ? "1" : "0") : "");
      // Pushed for each packet to keep the vectors aligned by index, but compared only for type
      // 28, where this byte is an FU header.
      expected_inner.push_back(std::to_string(p[1] & 0x1F));
    }
  }
  // Payload type 96 is dynamic and has no codec of its own, so the preference tells tshark to read
  // it as H.264.
  const Rows rows = Decode(packets, {"-o", "h264.dynamic.payload.type:96"},
                           {"h264.nal_unit_hdr", "h264.start.bit",
                            "h264.end.bit", "h264.nal_unit_type"});
  ASSERT_EQ(rows.size(), packets.size());
  bool saw_stap_a = false, saw_fu_a = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    // The first header is the RTP payload's own (then a STAP-A's units).
    const std::string type = rows[i][0].substr(0, rows[i][0].find(','));
    EXPECT_EQ(type, expected_type[i]) << i;
    EXPECT_EQ(rows[i][1], expected_start[i]) << i;
    EXPECT_EQ(rows[i][2], expected_end[i]) << i;
    if (type == "28")
      EXPECT_EQ(rows[i][3], expected_inner[i]) << i;
    saw_stap_a |= type == "24";
    saw_fu_a |= type == "28";
  }
  // Without these two checks the test could pass on single-unit packets alone.
  EXPECT_TRUE(saw_stap_a);
  EXPECT_TRUE(saw_fu_a);
}

// HEVC: single NAL unit packets carry the unit's type; fragmentation units
// type 49 with the inner type and the S and E bits in the FU header.
TEST(RtpPacketPeerTest, TsharkReadsHevcPayloadHeaders) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"tshark"}));
  // An HEVC unit header has two bytes, with the type in bits 1 to 6 of the first: 32 << 1 is type
  // 32 and 1 << 1 is type 1.
  std::vector<Bytes> nals = {{32 << 1, 1, 0x0C, 0x01}, {1 << 1, 1}};
  // At 2600 bytes the unit exceeds the 1200-byte limit. Less its two header bytes, 2598 bytes
  // remain, and with three header bytes per fragment at most 1197 fit in one, so it takes three
  // fragments. The resize must come before the write to index 2.
  nals[1].resize(2600, 0x5A);
  nals[1][2] = 0x80;
  Bytes frame;
  RTPFragmentationHeader fragmentation;
  for (const Bytes& nal : nals) {
    fragmentation.fragmentationOffset.push_back(frame.size());
    fragmentation.fragmentationLength.push_back(nal.size());
    frame.insert(frame.end(), nal.begin(), nal.end());
  }
  RtpPacketizerHEVC packetizer(1200, 0);
  packetizer.SetPayloadData(frame.data(), frame.size(), &fragmentation);
  RtpPacketToSend packet(nullptr);
  packet.SetPayloadType(96);
  std::vector<Bytes> packets;
  while (packetizer.NextPacket(&packet)) {
    // The size is read before the packet is appended, so the numbers run from 0 to 3.
    packet.SetSequenceNumber(static_cast<uint16_t>(packets.size()));
    packets.emplace_back(packet.data(), packet.data() + packet.size());
  }
  ASSERT_EQ(packets.size(), 4u);
  const Rows rows =
      Decode(packets, {"-o", "h265.dynamic.payload.type:96"},
             {"h265.nal_unit_type", "h265.start.bit", "h265.end.bit"});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][0], "32");
  const char* kStart[] = {"1", "0", "0"};
  const char* kEnd[] = {"0", "0", "1"};
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(rows[i][0], "49,1") << i;  // payload header, then FU type
    EXPECT_EQ(rows[i][1], kStart[i - 1]) << i;
    EXPECT_EQ(rows[i][2], kEnd[i - 1]) << i;
  }
}

}  // namespace
}  // namespace webrtc_qos
