/*
 * Checks the RTP packet model from raw bytes to parsed fields and back. Hand-written packets, put
 * together by the small helpers at the top, pin down parsing, the extension walk, space
 * reservation, padding and the sharing of buffers between copies. The later tests turn a parsed
 * packet into a header record and hold it against what the separate header parser reads from the
 * same bytes. The last one does so for thousands of generated packets, where the generator's value
 * sizes and the test's extension ids have to match each other.
 */
#include "rqse/rtp_rtcp/rtp_packet.h"

#include <cstring>
#include <sstream>
#include <vector>

#include "base/rtc_base/random.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/rtp_rtcp/rtp_header_parser.h"
#include "rqse/rtp_rtcp/rtp_utility.h"

namespace webrtc_qos {
namespace {

using Bytes = std::vector<uint8_t>;
using rtp::Packet;

// A 12-byte header with payload type 96, sequence number 7, timestamp 256 and SSRC 0x11223344,
// which is the 287454020 seen in the expected log text. The caller picks the first byte: 0x80 is
// plain version 2, 0xA0 adds the padding bit, 0x90 the extension bit and 0x81 announces one CSRC.
Bytes Fixed(uint8_t byte0) {
  return {byte0, 0x60, 0x00, 0x07, 0, 0, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44};
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The tests spell these ids out in raw bytes, so a changed id means changed test data: 0x10 is id
// 1 with a one-byte value, 0x21 id 2 with two bytes, 0x32 id 3 with three.
RtpHeaderExtensionMap TestMap() {
  RtpHeaderExtensionMap map;
  map.RegisterByType(1, kRtpExtensionAudioLevel);
  map.RegisterByType(2, kRtpExtensionTransportSequenceNumber);
  map.RegisterByType(3, kRtpExtensionAbsoluteSendTime);
  map.RegisterByType(4, kRtpExtensionPictureId);
  map.RegisterByType(5, kRtpExtensionPlayoutDelay);
  return map;
}

TEST(RtpPacketTest, ParseTable) {
  // The last payload byte is the padding count when the padding bit is set. In {1, 2, 0, 2} it is
  // 2, leaving two payload bytes, while in {1, 5} it exceeds the two bytes present and the packet
  // is refused. The block that runs past the end claims two words, eight bytes, but only two
  // follow.
  const struct {
    const char* name;
    Bytes bytes;
    // When true, the padding count is not evaluated and the bytes stay in the payload, so {1, 2,
    // 0} parses with three payload bytes instead of being refused.
    bool keep_padding;
    bool ok;
    size_t payload;
    size_t padding;
    // Text that must appear in the log; null means the log is not checked.
    const char* log;
  } kCases[] = {
      {"12 bytes", Fixed(0x80), false, true, 0, 0, nullptr},
      {"11 bytes", Bytes(11, 0x80), false, false, 0, 0, nullptr},
      {"version 1", Fixed(0x40), false, false, 0, 0, nullptr},
      {"version 3", Fixed(0xC0), false, false, 0, 0, nullptr},
      {"csrc past the end", Fixed(0x81), false, false, 0, 0, nullptr},
      {"pad_len 0", Concat(Fixed(0xA0), {1, 2, 0}), false, false, 0, 0,
       "error pad pkt: pad_len:0, ssrc:287454020, sn:7, pt:96"},
      {"pad_len 0 kept", Concat(Fixed(0xA0), {1, 2, 0}), true, true, 3, 0,
       nullptr},
      {"padding", Concat(Fixed(0xA0), {1, 2, 0, 2}), false, true, 2, 2,
       nullptr},
      {"padding beyond", Concat(Fixed(0xA0), {1, 5}), false, false, 0, 0,
       "error pad pkt: pad_len:5, pkt_len:14, ssrc:"},
      {"block past the end", Concat(Fixed(0x90), {0xBE, 0xDE, 0, 2, 0x10, 1}),
       false, false, 0, 0, nullptr},
      {"profile 0x1000 skipped",
       Concat(Fixed(0x90), {0x10, 0x00, 0, 1, 0x10, 5, 0, 0, 9}), false, true,
       1, 0, "Unsupported rtp extension 4096"},
  };
  for (const auto& c : kCases) {
    // A fresh capture for each row, so that a message from an earlier row cannot satisfy this one.
    tavo_test::ScopedLogCapture log;
    const RtpHeaderExtensionMap map = TestMap();
    RtpPacketReceived packet(&map);
    EXPECT_EQ(packet.Parse(c.bytes.data(), c.bytes.size(), c.keep_padding),
              c.ok)
        << c.name;
    if (c.log)
      EXPECT_TRUE(log.Contains(c.log)) << c.name << "\n" << log.All();
    if (!c.ok) {
      // A refused packet is left cleared.
      EXPECT_EQ(packet.size(), 12u) << c.name;
      EXPECT_EQ(packet.Ssrc(), 0u) << c.name;
      continue;
    }
    EXPECT_EQ(packet.payload_size(), c.payload) << c.name;
    EXPECT_EQ(packet.padding_size(), c.padding) << c.name;
    // The size covers header, payload and padding together, so it equals the input even where
    // padding is taken off the payload.
    EXPECT_EQ(packet.size(), c.bytes.size()) << c.name;
    // This matters for the 0x1000 profile: its block holds 0x10, 5, which would be an audio level
    // in a 0xBEDE block, but the block is skipped as a whole.
    EXPECT_FALSE(packet.HasExtension(kRtpExtensionAudioLevel)) << c.name;
  }
}

TEST(RtpPacketTest, ExtensionWalk) {
  const RtpHeaderExtensionMap map = TestMap();
  RtpPacketReceived packet(&map);
  bool vad;
  uint8_t level;
  uint16_t tsn;

  // Zero bytes are skipped, 0xF0 ends the walk.
  Bytes b = Concat(Fixed(0x90), {0xBE, 0xDE, 0, 2, 0x00, 0x10, 0x85, 0xF0, 0x21,
                                 0x12, 0x34, 0, 0xAB});
  // 0x85 carries the voice flag in its top bit and level 5 in the other seven. The element with id
  // 2 lies behind 0xF0, so it is not found.
  ASSERT_TRUE(packet.Parse(b.data(), b.size()));
  ASSERT_TRUE(packet.GetExtension<AudioLevel>(&vad, &level));
  EXPECT_EQ(level, 5);
  EXPECT_FALSE(packet.GetExtension<TransportSequenceNumber>(&tsn));
  // 12 fixed bytes, 4 for the block's own header and two words of elements.
  EXPECT_EQ(packet.headers_size(), 24u);
  EXPECT_EQ(packet.payload_size(), 1u);
  // Counts the leading zero byte and the two-byte audio level element, not the whole eight-byte
  // block.
  EXPECT_EQ(packet.extensions_size(), 3u);

  // An oversized element keeps the ones before it; a repeated id keeps the
  // last value.
  tavo_test::ScopedLogCapture log;
  // The elements take 2 + 2 + 3 bytes of the 12. Then 0x3F announces id 3 with 16 bytes where only
  // four are left, which ends the walk.
  b = Concat(Fixed(0x90), {0xBE, 0xDE, 0, 3, 0x10, 0x01, 0x10, 0x02, 0x21, 0x12,
                           0x34, 0x3F, 0, 0, 0, 0});
  ASSERT_TRUE(packet.Parse(b.data(), b.size()));
  EXPECT_TRUE(log.Contains("Oversized rtp header extension."));
  EXPECT_TRUE(log.Contains("Duplicate rtp header extension id 1"));
  ASSERT_TRUE(packet.GetExtension<AudioLevel>(&vad, &level));
  EXPECT_EQ(level, 2);
  ASSERT_TRUE(packet.GetExtension<TransportSequenceNumber>(&tsn));
  EXPECT_EQ(tsn, 0x1234);

  // Slot types survive Parse and Clear.
  packet.Clear();
  // Works without registering anything again. The byte at 12 + 4, right after the fixed header and
  // the block header, is 0x10: id 1 with length one.
  EXPECT_TRUE(packet.SetExtension<AudioLevel>(true, 9));
  EXPECT_EQ(packet.data()[12 + 4], 0x10);
}

TEST(RtpPacketTest, Reservation) {
  const RtpHeaderExtensionMap map = TestMap();
  RtpPacketToSend packet(&map);
  packet.SetSsrc(1);
  ASSERT_TRUE(packet.SetExtension<AbsoluteSendTime>(0x123456u));
  // 12 fixed bytes, a 4-byte block header and one word holding 0x32 and the three value bytes.
  // Setting the extension also turned on the extension bit, hence 0x90 in the first byte.
  EXPECT_EQ(packet.headers_size(), 20u);
  EXPECT_EQ(Bytes(packet.data(), packet.data() + 20),
            (Bytes{0x90, 0, 0,    0,    0, 0, 0,    0,    0,    0,
                   0,    1, 0xBE, 0xDE, 0, 1, 0x32, 0x12, 0x34, 0x56}));
  EXPECT_EQ(packet.extensions_size(), 4u);

  // Asking again for a type that already has a slot returns the same slot, provided the size is
  // the same. Another size or a type missing from the map gives an empty span.
  auto first = packet.AllocateExtension(kRtpExtensionAbsoluteSendTime, 3);
  auto again = packet.AllocateExtension(kRtpExtensionAbsoluteSendTime, 3);
  EXPECT_EQ(first.data(), again.data());
  tavo_test::ScopedLogCapture log;
  EXPECT_TRUE(
      packet.AllocateExtension(kRtpExtensionAbsoluteSendTime, 2).empty());
  EXPECT_TRUE(
      log.Contains("Length mismatch for extension id 3 type 3: "
                   "expected 3. received 2"));
  EXPECT_TRUE(packet.AllocateExtension(kRtpExtensionVideoTiming, 12).empty());

  // A second extension grows the block to the next word; the fill is
  // zeroed and not counted.
  ASSERT_TRUE(packet.SetExtension<AudioLevel>(false, 1));
  // The elements take 4 + 2 bytes, rounded up to 8 in the packet. The length field becomes 2 words
  // and bytes 22 and 23 are the fill.
  EXPECT_EQ(packet.extensions_size(), 6u);
  EXPECT_EQ(packet.headers_size(), 24u);
  EXPECT_EQ(packet.data()[15], 2);
  EXPECT_EQ(packet.data()[22], 0);
  EXPECT_EQ(packet.data()[23], 0);

  // The payload starts right behind the header, so the block can no longer take a new id. A slot
  // that already exists can still be rewritten, which the audio level writer in the copy test
  // relies on.
  ASSERT_NE(packet.AllocatePayload(10), nullptr);
  EXPECT_FALSE(packet.SetExtension<TransportSequenceNumber>(uint16_t{5}));
  EXPECT_TRUE(
      log.Contains("Can't add new extension id 2 after payload was set."));

  RtpPacketToSend padded(&map);
  webrtc::Random random(7);
  // Padding alone, with no payload, closes the header in the same way.
  ASSERT_TRUE(padded.SetPadding(4, &random));
  EXPECT_FALSE(padded.SetExtension<TransportSequenceNumber>(uint16_t{5}));
  EXPECT_TRUE(log.Contains("after padding was set."));

  // Capacity bounds every growth.
  RtpPacketToSend small(&map, 20, 0);
  EXPECT_TRUE(small.SetExtension<AbsoluteSendTime>(1u));
  EXPECT_FALSE(small.SetExtension<AudioLevel>(false, 1));
  EXPECT_TRUE(log.Contains("Extension cannot be registered"));
  EXPECT_EQ(small.SetPayloadSize(1), nullptr);
  EXPECT_FALSE(small.SetPadding(1, &random));
  EXPECT_TRUE(log.Contains("Cannot set padding size 1, only 0 bytes left"));
}

TEST(RtpPacketTest, PictureIdSizedByHeaderMode) {
  const RtpHeaderExtensionMap map = TestMap();
  PictureIdForFecH264Info info;
  info.picid = 300;
  info.has_packet_index = true;
  info.packet_index = 1;
  // The mode decides the size of the value. The packet index is set in both rounds but survives
  // only in mode 4, with 8 bytes instead of 6.
  for (int mode : {0, 4}) {
    RtpPacketToSend packet(&map, mode);
    ASSERT_TRUE(packet.SetPictureIdForFecH264(info));
    EXPECT_EQ(packet.FindExtension(kRtpExtensionPictureId).size(),
              mode == 4 ? 8u : 6u);
    RtpPacketReceived same_mode(&map, mode);
    ASSERT_TRUE(same_mode.Parse(packet.data(), packet.size()));
    PictureIdForFecH264Info read;
    ASSERT_TRUE(same_mode.GetPictureIdForFecH264(&read));
    EXPECT_EQ(read.picid, 300);
    EXPECT_EQ(read.has_packet_index, mode == 4);
    // 4 - mode swaps 0 and 4. A reader in the wrong mode still parses the packet; only the picture
    // id is refused.
    RtpPacketReceived other_mode(&map, 4 - mode);
    ASSERT_TRUE(other_mode.Parse(packet.data(), packet.size()));
    EXPECT_FALSE(other_mode.GetPictureIdForFecH264(&read));
  }
}

TEST(RtpPacketTest, CopiesShareUntilWritten) {
  const RtpHeaderExtensionMap map = TestMap();
  RtpPacketToSend original(&map);
  original.SetSequenceNumber(1);
  original.SetExtension<AudioLevel>(false, 3);
  uint8_t* payload = original.AllocatePayload(100);
  std::memset(payload, 0xAB, 100);
  original.red_count_in_packet_ = 2;
  original.set_capture_time_ms(55);
  // A separate copy of the bytes, since the packet's own buffer is what a faulty writer would
  // change.
  const Bytes before(original.data(), original.data() + original.size());

  // Every writer leaves the original's bytes as they were.
  using Writer = void (*)(RtpPacketToSend&);
  // Each entry changes a shared copy in one way. Those that hand out writable memory, such as
  // AllocateExtension or SetPayloadSize, must detach the copy before they return, because the
  // caller writes through the result directly.
  const Writer kWriters[] = {
      [](RtpPacketToSend& p) { p.SetMarker(true); },
      [](RtpPacketToSend& p) { p.SetPayloadType(100); },
      [](RtpPacketToSend& p) { p.SetSequenceNumber(9); },
      [](RtpPacketToSend& p) { p.SetTimestamp(9); },
      [](RtpPacketToSend& p) { p.SetSsrc(9); },
      [](RtpPacketToSend& p) {
        p.AllocateExtension(kRtpExtensionAudioLevel, 1)[0] = 0x7F;
      },
      [](RtpPacketToSend& p) { p.SetPayloadSize(50)[0] = 1; },
      [](RtpPacketToSend& p) { p.AllocatePayload(120)[0] = 1; },
      [](RtpPacketToSend& p) {
        webrtc::Random random(3);
        p.SetPadding(10, &random);
      },
      [](RtpPacketToSend& p) {
        const Bytes other = Concat(Fixed(0x80), {1, 2, 3});
        p.Parse(other.data(), other.size());
      },
      [](RtpPacketToSend& p) { p.Clear(); },
      [](RtpPacketToSend& p) {
        RtpPacketToSend header_only(nullptr);
        header_only.SetSsrc(42);
        p.CopyHeaderOf(header_only);
      },
  };
  for (size_t i = 0; i < std::size(kWriters); ++i) {
    RtpPacketToSend copy = original;
    // Equal pointers show that copying alone duplicates no bytes. The two fields kept outside the
    // buffer travel with the copy.
    EXPECT_EQ(copy.data(), original.data()) << i;
    EXPECT_EQ(copy.red_count_in_packet_, 2) << i;
    EXPECT_EQ(copy.capture_time_ms(), 55) << i;
    kWriters[i](copy);
    EXPECT_EQ(Bytes(original.data(), original.data() + original.size()), before)
        << i;
  }

  // AllocatePayload on a shared packet copies the header only.
  RtpPacketToSend copy = original;
  copy.AllocatePayload(0);
  EXPECT_EQ(copy.size(), original.headers_size());
  // The original is still alive here, so an unshared buffer means the copy has one of its own.
  EXPECT_FALSE(copy.Buffer().IsShared());
}

TEST(RtpPacketTest, CopyHeaderOfAndCsrcs) {
  const RtpHeaderExtensionMap map = TestMap();
  RtpPacketToSend source(&map);
  source.SetCsrcs({5, 6});
  source.SetTimestamp(77);
  source.SetExtension<TransportSequenceNumber>(uint16_t{0x4242});
  source.AllocatePayload(30);
  EXPECT_EQ(source.Csrcs(), (std::vector<uint32_t>{5, 6}));

  RtpPacketToSend target(&map);
  target.CopyHeaderOf(source);
  // The header is 12 fixed bytes, 8 for two CSRCs, 4 for the block header and one word for the
  // sequence number element, 28 in all. The 30 payload bytes are not taken over.
  EXPECT_EQ(target.size(), source.headers_size());
  EXPECT_EQ(target.payload_size(), 0u);
  EXPECT_EQ(target.Timestamp(), 77u);
  EXPECT_EQ(target.Csrcs(), (std::vector<uint32_t>{5, 6}));
  uint16_t tsn = 0;
  // Reading by type from the target shows that the extension's position came along with the header
  // bytes.
  ASSERT_TRUE(target.GetExtension<TransportSequenceNumber>(&tsn));
  EXPECT_EQ(tsn, 0x4242);
}

TEST(RtpPacketTest, Padding) {
  RtpPacketToSend packet(nullptr);
  packet.AllocatePayload(3);
  webrtc::Random random(0x1234);
  ASSERT_TRUE(packet.SetPadding(5, &random));
  // 12 header bytes, 3 of payload and 5 of padding. The last byte, at index 19, holds the count
  // and includes itself, which leaves four random bytes at 15 to 18.
  EXPECT_EQ(packet.size(), 20u);
  EXPECT_EQ(packet.data()[0] & 0x20, 0x20);
  EXPECT_EQ(packet.data()[19], 5);
  // The bytes are the low byte of each xorshift64* output.
  uint64_t state = 0x1234;
  for (int i = 0; i < 4; ++i) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    // Multiplying by 29 is enough because the xorshift64* multiplier ends in the byte 0x1D and
    // only the low byte of the product is kept. The check also fixes that each padding byte uses
    // one generator step, in order.
    EXPECT_EQ(packet.data()[15 + i], static_cast<uint8_t>(state * 29)) << i;
  }
  RtpPacketReceived parsed;
  ASSERT_TRUE(parsed.Parse(packet.data(), packet.size()));
  EXPECT_EQ(parsed.padding_size(), 5u);
  EXPECT_EQ(parsed.payload_size(), 3u);

  // SetPadding replaces the padding rather than adding to it: 0 takes the packet back from 20 to
  // 15 bytes and clears the padding bit.
  ASSERT_TRUE(packet.SetPadding(0, &random));
  EXPECT_EQ(packet.size(), 15u);
  EXPECT_EQ(packet.data()[0] & 0x20, 0);
}

TEST(RtpPacketTest, GetHeaderAndHeaderParserAgree) {
  const RtpHeaderExtensionMap map = TestMap();
  // Mode 4 is used by the sender and by both readers below, because the picture id's size depends
  // on it.
  RtpPacketToSend sent(&map, 4);
  sent.SetMarker(true);
  sent.SetPayloadType(96);
  sent.SetSequenceNumber(65535);
  sent.SetTimestamp(0xDEADBEEF);
  sent.SetSsrc(0x01020304);
  sent.SetExtension<AudioLevel>(true, 0x55);
  sent.SetExtension<PlayoutDelayLimits>(PlayoutDelay{20, 400});
  PictureIdForFecH264Info info;
  info.picid = 77;
  info.keyframe = true;
  sent.SetPictureIdForFecH264(info);
  sent.AllocatePayload(5);

  RtpPacketReceived received(&map, 4);
  ASSERT_TRUE(received.Parse(sent.data(), sent.size()));
  RTPHeader header;
  received.GetHeader(&header);
  EXPECT_TRUE(header.markerBit);
  EXPECT_EQ(header.sequenceNumber, 65535);
  EXPECT_EQ(header.headerLength, sent.headers_size());
  EXPECT_TRUE(header.extension.hasAudioLevel);
  EXPECT_EQ(header.extension.audioLevel, 0x55);
  EXPECT_EQ(header.extension.playout_delay.max_ms, 400);
  EXPECT_TRUE(header.extension.hasPictureId);
  EXPECT_TRUE(header.extension.pictureId.keyframe);

  // This parser keeps its own registrations and knows only the picture id, so the audio level in
  // the same packet goes unreported.
  auto parser = RtpHeaderParser::Create(4);
  EXPECT_TRUE(parser->RegisterExtension(kRtpExtensionPictureId, 4));
  EXPECT_EQ(parser->GetExtensionId(kRtpExtensionPictureId), 4);
  RTPHeader legacy;
  ASSERT_TRUE(parser->Parse(sent.data(), sent.size(), &legacy));
  EXPECT_EQ(legacy.extension.pictureId.picid, 77);
  EXPECT_FALSE(legacy.extension.hasAudioLevel);  // not registered there
  EXPECT_TRUE(parser->DeregisterExtension(kRtpExtensionPictureId));
  // An id of 0 stands for a type that is not registered.
  EXPECT_EQ(parser->GetExtensionId(kRtpExtensionPictureId), 0);
}

// Differences between two header records, empty when they agree.
std::string Compare(const RTPHeader& a, const RTPHeader& b) {
  std::ostringstream out;
// The # operator puts the field's name in the message, and the unary plus promotes one-byte fields
// to int so they print as numbers instead of characters.
#define RQSE_CMP(field)   \
  if (a.field != b.field) \
    out << #field << ": " << +a.field << " vs " << +b.field << "\n";
  RQSE_CMP(markerBit)
  RQSE_CMP(payloadType)
  RQSE_CMP(sequenceNumber)
  RQSE_CMP(timestamp)
  RQSE_CMP(ssrc)
  RQSE_CMP(numCSRCs)
  RQSE_CMP(paddingLength)
  RQSE_CMP(headerLength)
  RQSE_CMP(extension.hasTransmissionTimeOffset)
  RQSE_CMP(extension.transmissionTimeOffset)
  RQSE_CMP(extension.hasAbsoluteSendTime)
  RQSE_CMP(extension.absoluteSendTime)
  RQSE_CMP(extension.hasTransportSequenceNumber)
  RQSE_CMP(extension.transportSequenceNumber)
  RQSE_CMP(extension.hasAudioRankingLevel)
  RQSE_CMP(extension.audioRankingFlag)
  RQSE_CMP(extension.audioRankingLevel)
  RQSE_CMP(extension.hasAudioLevel)
  RQSE_CMP(extension.voiceActivity)
  RQSE_CMP(extension.audioLevel)
  RQSE_CMP(extension.hasVideoRotation)
  RQSE_CMP(extension.videoRotation)
  RQSE_CMP(extension.hasVideoContentType)
  RQSE_CMP(extension.videoContentType)
  RQSE_CMP(extension.has_video_timing)
  RQSE_CMP(extension.video_timing.encode_start_delta_ms)
  RQSE_CMP(extension.video_timing.network2_timestamp_delta_ms)
  RQSE_CMP(extension.playout_delay.min_ms)
  RQSE_CMP(extension.playout_delay.max_ms)
  RQSE_CMP(extension.hasPictureId)
  RQSE_CMP(extension.pictureId.picid)
  RQSE_CMP(extension.pictureId.tid)
  RQSE_CMP(extension.pictureId.real_sn)
  RQSE_CMP(extension.pictureId.packet_index)
  RQSE_CMP(extension.hasExtensionMediaData)
#undef RQSE_CMP
  for (int i = 0; i < a.numCSRCs && i < 15; ++i) {
    // Only the first record's count drives the loop; a differing count has already been reported
    // above. 15 is the most a four-bit count can announce.
    if (a.arrOfCSRCs[i] != b.arrOfCSRCs[i])
      out << "csrc " << i << "\n";
  }
  if (std::memcmp(a.extension.extensionMediaData,
                  b.extension.extensionMediaData, 8) != 0)
    out << "media data\n";
  // strncmp stops at the terminator or after 16 characters, so bytes behind a shorter id do not
  // count as a difference.
  if (strncmp(a.extension.stream_id, b.extension.stream_id, 16) != 0)
    out << "stream id\n";
  if (strncmp(a.extension.repaired_stream_id, b.extension.repaired_stream_id,
              16) != 0)
    out << "repaired stream id\n";
  return out.str();
}

// A random packet of the shapes both parsers must read alike: every
// registered extension carries a value of its own size (the legacy parser
// stops at a wrong one, the packet model only drops that value), padding
// counts are never 0, playout delays never have min above max (the
// packet model refuses those on purpose) and content types stay valid.
Bytes RandomPacket(webrtc::Random& r, int mode) {
  // All 12 header bytes start out random; only the first is then given a mostly valid shape.
  Bytes p(12);
  for (auto& b : p)
    b = static_cast<uint8_t>(r.Rand(0, 255));
  const uint32_t cc = r.Rand(0, 3);
  // About one packet in 16 keeps a fully random first byte, which may carry a wrong version or a
  // CSRC count that does not match the bytes appended below. The others are version 2 with random
  // padding and extension bits and the matching count.
  p[0] = static_cast<uint8_t>(
      r.Rand(0, 15) == 0 ? r.Rand(0, 255) : 0x80 | (r.Rand(0, 3) << 4) | cc);
  for (uint32_t i = 0; i < 4 * cc; ++i)
    p.push_back(static_cast<uint8_t>(r.Rand(0, 255)));
  if (p[0] & 0x10) {
    // The elements are collected apart because the block header in front of them needs their total
    // length.
    Bytes body;
    const int elements = r.Rand(0, 5);
    for (int e = 0; e < elements; ++e) {
      const int kind = r.Rand(0, 9);
      if (kind == 0) {
        body.push_back(0);  // padding byte
        continue;
      }
      int id = r.Rand(1, 15);
      size_t len;
      // The sizes belong to the ids that the random packet test registers, where id is the index
      // in kTypes plus one. A type added or moved there needs the same change here.
      switch (id) {
        case 1:
        case 6:
        case 7:
        case 8:
          len = 1;
          break;  // 1-byte types
        case 2:
          len = 2;
          break;
        case 3:
        case 4:
        case 5:
          len = 3;
          break;
        case 9:
          len = PictureIdForFecH264::ValueSize(mode);
          break;
        case 10:
          len = 12;
          break;
        case 11:
        case 12:
          len = r.Rand(1, 16);
          break;
        case 13:
          len = 8;
          break;
        default:
          len = r.Rand(1, 16);
          break;  // 14 unregistered, 15 stops
      }
      // The id goes in the high four bits and the length minus one in the low four, so id 4 with 3
      // bytes is 0x42 and a length of 16 still fits as 15.
      body.push_back(static_cast<uint8_t>((id << 4) | (len - 1)));
      for (size_t i = 0; i < len; ++i)
        body.push_back(static_cast<uint8_t>(r.Rand(0, 255)));
      // Content types above 1 are dropped by both, but under a repeated id
      // the legacy parser keeps the earlier value and the packet model
      // keeps the dropped later one; the unit tests cover each alone.
      if (id == 7)
        body.back() &= 1;
      if (id == 4) {  // playout delay: min <= max
        // The three bytes hold the minimum and then the maximum, 12 bits each. Clearing the first
        // byte and the upper half of the second makes the minimum 0, so any maximum is valid: 5A
        // 7C 21 becomes 00 0C 21.
        const size_t at = body.size() - 3;
        body[at] = 0;
        body[at + 1] &= 0x0F;
      }
    }
    // 0x1F announces 16 bytes, but at most three fill bytes can follow it in the block.
    if (r.Rand(0, 9) == 0)
      body.push_back(0x1F);  // an element running past the block
    // Rounds up to whole words, as the block length is counted in them: 5 bytes become 2 words
    // with three zero bytes of fill.
    const size_t words = (body.size() + 3) / 4;
    body.resize(4 * words, 0);
    const uint16_t profile = r.Rand(0, 9) == 0 ? 0x1000 : 0xBEDE;
    p.push_back(profile >> 8);
    p.push_back(profile & 0xFF);
    p.push_back(0);
    // One length byte is enough: five elements of at most 17 bytes plus the overrunning byte make
    // 86 bytes, or 22 words.
    p.push_back(static_cast<uint8_t>(words));
    p.insert(p.end(), body.begin(), body.end());
  }
  const int payload = r.Rand(0, 20);
  for (int i = 0; i < payload; ++i)
    p.push_back(static_cast<uint8_t>(r.Rand(0, 255)));
  // Only the count is appended, and the random bytes before it serve as padding. The count can
  // exceed what is there, so some packets have to be refused by both parsers.
  if (p[0] & 0x20)
    p.push_back(static_cast<uint8_t>(r.Rand(1, 40)));
  // Cuts about one packet in ten to a random length, possibly to nothing, to reach truncated
  // headers and blocks.
  if (r.Rand(0, 9) == 0)
    p.resize(r.Rand(0, static_cast<uint32_t>(p.size())));
  return p;
}

TEST(RtpPacketTest, AgreesWithLegacyParserOnRandomPackets) {
  RtpHeaderExtensionMap map;
  const RTPExtensionType kTypes[] = {
      kRtpExtensionAudioLevel,
      kRtpExtensionTransportSequenceNumber,
      kRtpExtensionAbsoluteSendTime,
      kRtpExtensionPlayoutDelay,
      kRtpExtensionTransmissionTimeOffset,
      kRtpExtensionVideoRotation,
      kRtpExtensionVideoContentType,
      kRtpExtensionAudioRankingLevel,
      kRtpExtensionPictureId,
      kRtpExtensionVideoTiming,
      kRtpExtensionRtpStreamId,
      kRtpExtensionRepairedRtpStreamId,
      kRtpExtensionMediaExtensionData,
  };
  // Ids run from 1 to 13 in array order, which is the numbering the generator's switch uses.
  for (int i = 0; i < 13; ++i)
    ASSERT_TRUE(map.RegisterByType(i + 1, kTypes[i]));
  // A constant seed makes the packet number in a failure message reproducible.
  webrtc::Random random(0x5EED);
  int both_parsed = 0;
  for (int n = 0; n < 12000; ++n) {
    // Alternates the mode, and passes the same one to the generator and both parsers so that
    // picture ids have the size they expect.
    const int mode = n % 2 == 0 ? 4 : 0;
    const Bytes bytes = RandomPacket(random, mode);
    RTPHeader legacy;
    RtpUtility::RtpHeaderParser parser(bytes.data(), bytes.size(), mode);
    const bool legacy_ok = parser.Parse(&legacy, &map);
    RtpPacketReceived packet(&map, mode);
    const bool packet_ok = packet.Parse(bytes.data(), bytes.size());
    // The size test comes first so that an empty packet is not indexed.
    if (bytes.size() >= 12 && (bytes[0] & 0x20) && bytes.back() == 0) {
      // A padding count of 0 (a cut packet here): the packet model refuses
      // it, the legacy parser reads it as no padding.
      EXPECT_FALSE(packet_ok);
      continue;
    }
    // Both must accept or both refuse. The lambda that dumps the packet in hex runs only when the
    // assertion fails.
    ASSERT_EQ(legacy_ok, packet_ok) << "packet " << n << ": " << [&] {
      std::ostringstream hex;
      for (uint8_t b : bytes)
        hex << std::hex << +b << " ";
      return hex.str();
    }();
    if (!packet_ok)
      continue;
    ++both_parsed;
    RTPHeader from_packet;
    packet.GetHeader(&from_packet);
    ASSERT_EQ(Compare(legacy, from_packet), "") << "packet " << n;
  }
  // Packets that both parsers refuse are not compared, so this makes sure that more than a third
  // of the 12000 reached the field-by-field check.
  EXPECT_GT(both_parsed, 4000);
}

}  // namespace
}  // namespace webrtc_qos
