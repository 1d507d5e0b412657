/*
 * Checks the URI lookup, the small helpers and both packet parsers against hand-built byte arrays.
 * Header makes a 12-byte RTP packet, WithExtension adds an extension block to it, and ParseLegacy
 * runs the parser over the result. One record often serves several parses, so a later expectation
 * can also show that earlier values were cleared. Several size limits are tried on both sides: the
 * smallest accepted input and one byte less.
 */
#include "rqse/rtp_rtcp/rtp_utility.h"

#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/rtp_rtcp/rtp_extension_uris.h"

namespace webrtc_qos {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(RtpUtilityTest, UriTable) {
  const struct {
    std::string uri;
    RTPExtensionType type;
  } kCases[] = {
      {kTimestampOffsetUri, kRtpExtensionTransmissionTimeOffset},
      {kAudioLevelUri, kRtpExtensionAudioLevel},
      {kAbsSendTimeUri, kRtpExtensionAbsoluteSendTime},
      {kVideoRotationUri, kRtpExtensionVideoRotation},
      {kTransportSequenceNumberUri, kRtpExtensionTransportSequenceNumber},
      {kPlayoutDelayUri, kRtpExtensionPlayoutDelay},
      {kVideoContentTypeUri, kRtpExtensionVideoContentType},
      {kVideoTimingUri, kRtpExtensionVideoTiming},
      {kAudioRankingLevelUri, kRtpExtensionAudioRankingLevel},
      {kPictureIdUri, kRtpExtensionPictureId},
      // Known only to the extension map.
      {kRtpStreamIdUri, kRtpExtensionNone},
      {kRepairedRtpStreamIdUri, kRtpExtensionNone},
      {kMediaExtensionDataUri, kRtpExtensionNone},
      {"URN:ietf:params:rtp-hdrext:toffset", kRtpExtensionNone},
      {std::string(kAudioLevelUri) + " ", kRtpExtensionNone},
      {"", kRtpExtensionNone},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(StringToRtpExtensionType(c.uri), c.type) << c.uri;
}

// Word32Align(1) is 1 + 3 with the low two bits cleared, 4. StringCompare ignores the x after four
// characters, while "H26" fails at its terminator.
TEST(RtpUtilityTest, SmallHelpers) {
  EXPECT_EQ(Word32Align(0), 0u);
  EXPECT_EQ(Word32Align(1), 4u);
  EXPECT_EQ(Word32Align(8), 8u);
  EXPECT_TRUE(StringCompare("H264x", "h264", 4));
  EXPECT_FALSE(StringCompare("H26", "h264", 4));
}

// `byte0` sets version, flags and CSRC count. Byte 1, 0xE0, is the marker bit plus payload type
// 0x60; `extra` zero bytes follow the fixed header.
Bytes Header(uint8_t byte0, size_t extra = 0) {
  Bytes p = {byte0, 0xE0, 0x12, 0x34, 0, 0, 0, 5, 0xAA, 0xBB, 0xCC, 0xDD};
  p.resize(12 + extra, 0);
  return p;
}

// The parser only borrows the bytes of `p`, which outlives it here.
bool ParseLegacy(const Bytes& p,
                 RTPHeader* header,
                 const RtpHeaderExtensionMap* map,
                 int mode = 0) {
  RtpUtility::RtpHeaderParser parser(p.data(), p.size(), mode);
  return parser.Parse(header, map);
}

TEST(LegacyRtpHeaderParserTest, FixedHeader) {
  RTPHeader header;
  // One byte short, then versions 3 and 1 in the top two bits.
  EXPECT_FALSE(ParseLegacy(Bytes(11, 0x80), &header, nullptr));
  EXPECT_FALSE(ParseLegacy(Header(0xC0), &header, nullptr));
  EXPECT_FALSE(ParseLegacy(Header(0x40), &header, nullptr));
  ASSERT_TRUE(ParseLegacy(Header(0x80), &header, nullptr));
  EXPECT_TRUE(header.markerBit);
  EXPECT_EQ(header.payloadType, 0x60);
  EXPECT_EQ(header.sequenceNumber, 0x1234);
  EXPECT_EQ(header.timestamp, 5u);
  EXPECT_EQ(header.ssrc, 0xAABBCCDDu);

  // 0x8F is version 2 with 15 CSRCs, which need exactly 60 bytes. Index 71 is the low byte of the
  // last one.
  Bytes csrcs = Header(0x8F, 60);
  csrcs[12 + 59] = 9;
  ASSERT_TRUE(ParseLegacy(csrcs, &header, nullptr));
  EXPECT_EQ(header.headerLength, 72u);
  EXPECT_EQ(header.numCSRCs, 15);
  EXPECT_EQ(header.arrOfCSRCs[14], 9u);
  csrcs.pop_back();
  EXPECT_FALSE(ParseLegacy(csrcs, &header, nullptr));

  // Padding larger than the packet.
  Bytes padded = Header(0xA0, 2);
  // In 14 bytes, 12 of header plus 3 of padding is too much; 12 plus 2 fits exactly.
  padded.back() = 3;
  EXPECT_FALSE(ParseLegacy(padded, &header, nullptr));
  padded.back() = 2;
  EXPECT_TRUE(ParseLegacy(padded, &header, nullptr));
  EXPECT_EQ(header.paddingLength, 2u);
}

// 0x90 is version 2 with the extension flag. The body is rounded up to whole words and
// zero-filled, and those zeros read as padding elements. The length's high byte is fixed at 0, so
// a body can have at most 255 words.
Bytes WithExtension(const Bytes& body, uint16_t profile = 0xBEDE) {
  Bytes p = Header(0x90);
  p.push_back(profile >> 8);
  p.push_back(profile & 0xFF);
  p.push_back(0);
  p.push_back(static_cast<uint8_t>((body.size() + 3) / 4));
  p.insert(p.end(), body.begin(), body.end());
  p.resize(16 + (body.size() + 3) / 4 * 4, 0);
  return p;
}

TEST(LegacyRtpHeaderParserTest, OneByteExtensions) {
  RtpHeaderExtensionMap map;
  map.RegisterByType(1, kRtpExtensionTransmissionTimeOffset);
  map.RegisterByType(2, kRtpExtensionAbsoluteSendTime);
  map.RegisterByType(3, kRtpExtensionPlayoutDelay);
  map.RegisterByType(4, kRtpExtensionVideoContentType);
  map.RegisterByType(5, kRtpExtensionPictureId);
  map.RegisterByType(6, kRtpExtensionAudioLevel);

  RTPHeader header;
  ASSERT_TRUE(ParseLegacy(WithExtension({0x12, 0xFF, 0xFF, 0xFF,  //
                                         0x22, 0xFF, 0xFF, 0xFF,  //
                                         0x00,                    // pad
                                         0x32, 0x01, 0x02, 0x03,  //
                                         0x40, 0x02}),
                          &header, &map));
  // The 15 body bytes are filled to 16, so the header ends at 12 + 4 + 16 = 32.
  EXPECT_EQ(header.headerLength, 32u);
  EXPECT_TRUE(header.extension.hasTransmissionTimeOffset);
  EXPECT_EQ(header.extension.transmissionTimeOffset, -1);
  EXPECT_EQ(header.extension.absoluteSendTime, 16777215u);
  // 0x010 is 16 and 0x203 is 515, each in steps of 10 ms.
  EXPECT_EQ(header.extension.playout_delay.min_ms, 160);
  EXPECT_EQ(header.extension.playout_delay.max_ms, 5150);
  EXPECT_FALSE(header.extension.hasVideoContentType);  // 2 is ignored

  // An element running past the body stops the walk; the header parses.
  tavo_test::ScopedLogCapture log;
  ASSERT_TRUE(
      ParseLegacy(WithExtension({0x60, 0x85, 0x1F, 0xFF}), &header, &map));
  // 0x60 0x85 is complete: level 5 with the voice bit. 0x1F then asks for 16 bytes with one left.
  EXPECT_TRUE(header.extension.hasAudioLevel);
  EXPECT_EQ(header.extension.audioLevel, 5);
  EXPECT_TRUE(header.extension.voiceActivity);
  // True in the previous parse of this record, so this also checks the reset.
  EXPECT_FALSE(header.extension.hasTransmissionTimeOffset);
  EXPECT_TRUE(log.Contains(
      "Incorrect one-byte extension len: 16, bytes left in buffer: 1"));

  // Id 15 stops the walk.
  ASSERT_TRUE(ParseLegacy(WithExtension({0xF0, 0x60, 0x05}), &header, &map));
  // The audio level after 0xF0 is well formed but not reached.
  EXPECT_FALSE(header.extension.hasAudioLevel);

  // The picture id's size follows the header mode: a 6-byte one is refused
  // in mode 4 and ends the walk.
  const Bytes six_byte_picture_id =
      WithExtension({0x55, 0x00, 0x07, 0, 0, 0, 0, 0x60, 0x01});
  // 0x55 is id 5 with 6 bytes of value; mode 4 expects 8, so the audio level behind it is not
  // reached either.
  ASSERT_TRUE(ParseLegacy(six_byte_picture_id, &header, &map, 4));
  EXPECT_FALSE(header.extension.hasPictureId);
  EXPECT_FALSE(header.extension.hasAudioLevel);
  EXPECT_TRUE(log.Contains("Incorrect picture id len: 5"));
  // The same bytes have the size mode 0 expects, and the walk goes on to the audio level.
  ASSERT_TRUE(ParseLegacy(six_byte_picture_id, &header, &map, 0));
  EXPECT_TRUE(header.extension.hasPictureId);
  EXPECT_EQ(header.extension.pictureId.picid, 7);
  EXPECT_TRUE(header.extension.hasAudioLevel);

  // An extension body that does not fit refuses the packet.
  Bytes short_body = WithExtension({0x60, 0x01});
  // The length still says one word, but only 3 bytes remain.
  short_body.pop_back();
  EXPECT_FALSE(ParseLegacy(short_body, &header, &map));
}

// RFC 8285 section 4.2's one-byte example: a 1-byte and a 2-byte element,
// two padding bytes and a 4-byte element in three words.
TEST(LegacyRtpHeaderParserTest, Rfc8285OneByteExample) {
  RtpHeaderExtensionMap map;
  map.RegisterByType(1, kRtpExtensionAudioLevel);
  map.RegisterByType(2, kRtpExtensionTransportSequenceNumber);
  map.RegisterByType(3, kRtpExtensionRtpStreamId);
  const Bytes body = {0x10, 0x7F, 0x21, 0x01, 0x02, 0x00,
                      0x00, 0x33, 'a',  'b',  'c',  'd'};
  RTPHeader header;
  ASSERT_TRUE(ParseLegacy(WithExtension(body), &header, &map));
  EXPECT_EQ(header.headerLength, 12u + 4 + 12);
  EXPECT_EQ(header.extension.audioLevel, 0x7F);
  EXPECT_EQ(header.extension.transportSequenceNumber, 0x0102);
  // The element carries no terminator, so this also checks that the stored text ends after four
  // characters.
  EXPECT_STREQ(header.extension.stream_id, "abcd");
}

TEST(RsFecHeaderParserTest, ShortAndLongMask) {
  Bytes p(54, 0);
  p[0] = 3;
  p[2] = 0x12;
  p[3] = 0x34;
  p[4] = 20;
  // 0x40 selects the 48-byte mask, which fills bytes 6 to 53; p[53] therefore lands in mask[47].
  p[5] = 0x40 | 0x05;
  p[6] = 0xAB;
  p[53] = 0xCD;
  RsFecExtension h;
  ASSERT_TRUE(RsFecHeaderParser::Parse(p.data(), p.data() + 54, &h));
  EXPECT_EQ(h.sn_base, 0x1234);
  EXPECT_EQ(h.mask[0], 0xAB);
  EXPECT_EQ(h.mask[47], 0xCD);
  EXPECT_FALSE(RsFecHeaderParser::Parse(p.data(), p.data() + 53, &h));
  EXPECT_FALSE(RsFecHeaderParser::Parse(p.data(), p.data() + 54, nullptr));
  EXPECT_FALSE(RsFecHeaderParser::Parse(nullptr, p.data(), &h));

  // Without 0x40 the same buffer holds a short header, and 8 bytes are enough.
  p[5] = 0x05;
  ASSERT_TRUE(RsFecHeaderParser::Parse(p.data(), p.data() + 8, &h));
  EXPECT_EQ(h.flags, 5);
  EXPECT_EQ(h.mask[0], 0xAB);
  EXPECT_EQ(h.mask[2], 0);
  EXPECT_FALSE(RsFecHeaderParser::Parse(p.data(), p.data() + 7, &h));
}

}  // namespace
}  // namespace webrtc_qos
