/*
 * Checks packet defaults, codec classification, RTP header and extension parsing, and the
 * reference that a posted message holds. Header() builds a known-good fixed header, and Append()
 * and Prefix() extend or cut it, so a case differs from a valid packet by a few bytes. Parsing is
 * exercised by two routes: RtpPacket, whose constructor copies and parses the datagram, and
 * ParseHeader called directly on the bytes. The two can disagree, because a packet also needs a
 * payload while ParseHeader accepts a bare header.
 */
#include "netsdk/common/rtp.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/common/testing/netsdk_log_capture.h"

namespace zephnet {
namespace {

using Bytes = std::vector<uint8_t>;
using zephnet_test::ScopedNetsdkLog;

// A version-2 header: marker 1, payload type 96, sequence 0x1234, timestamp
// 0x01020304, SSRC 0xAABBCCDD, with `csrcs` CSRCs and the X bit as given.
Bytes Header(int csrcs = 0, bool extension = false) {
  // The first byte packs the version in the top two bits, the X bit at 0x10 and the CSRC count in
  // the low four bits: three CSRCs with an extension give 0x80 | 0x10 | 3 = 0x93. `csrcs` must
  // stay within 0 to 15, or it would spill into the X bit.
  Bytes b = {static_cast<uint8_t>(0x80 | (extension ? 0x10 : 0) | csrcs),
             0x80 | 96,
             0x12,
             0x34,
             0x01,
             0x02,
             0x03,
             0x04,
             0xAA,
             0xBB,
             0xCC,
             0xDD};
  // CSRC number i holds the value i + 1 in network byte order, so a test can tell the entries and
  // their order apart.
  for (int i = 0; i < csrcs; ++i)
    b.insert(b.end(), {0, 0, 0, static_cast<uint8_t>(i + 1)});
  return b;
}

// `n` must not exceed b.size(), since the end iterator is computed without a check.
Bytes Prefix(const Bytes& b, size_t n) {
  return Bytes(b.begin(), b.begin() + n);
}

// Takes `a` by value, so calls can be nested on temporaries and a named argument is left
// unchanged.
Bytes Append(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(NetsdkPacketTest, Defaults) {
  auto video = VideoPacket::Create(16);
  EXPECT_EQ(-1, video->pts);
  EXPECT_EQ(-1, video->dts);
  EXPECT_EQ(0, video->codec);
  ASSERT_TRUE(video->buffer);
  EXPECT_EQ(16, video->buffer->size());
  EXPECT_EQ(16, video->buffer->capacity());
  EXPECT_EQ(0, video->buffer->offset());

  auto audio = AudioPacket::Create();
  EXPECT_FALSE(audio->buffer);
  EXPECT_EQ(-1, audio->option_a);
  EXPECT_EQ(2, audio->option_b);
  EXPECT_EQ(0, audio->option_c);

  const uint8_t bytes[] = {1, 2, 3};
  auto copied = AudioPacket::Create(bytes, 3);
  EXPECT_EQ(Bytes({1, 2, 3}),
            Bytes(copied->buffer->payload(), copied->buffer->payload() + 3));
  // A shared buffer is the same buffer.
  auto shared = VideoPacket::Create(copied->buffer);
  // Compares pointers, not contents: equal bytes in a second buffer would not pass.
  EXPECT_EQ(copied->buffer.get(), shared->buffer.get());
}

TEST(NetsdkPacketTest, CodecKinds) {
  struct Case {
    int32_t codec;
    bool video;
    bool audio;
  };
  const Case kCases[] = {
      {3, true, false},    {4, true, false},     {1000, false, true},
      {1001, false, true}, {1006, false, true},  {1007, false, true},
      {2, false, false},   {1002, false, false}, {0, false, false}};
  // One VideoPacket serves all rows, audio codecs included, which shows that the kind follows the
  // codec number and not the class. The rows 2 and 1002 sit next to valid numbers, so a plain
  // range check would fail here.
  auto packet = VideoPacket::Create(0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.codec);
    packet->codec = c.codec;
    EXPECT_EQ(c.video, packet->IsVideo());
    EXPECT_EQ(c.audio, packet->IsAudio());
  }
}

TEST(NetsdkRtpTest, Parse) {
  struct Case {
    const char* name;
    Bytes bytes;
    int parse;         // RtpPacket::Parse
    int header;        // ParseHeader
    const char* line;  // a DEBUG line it writes
  };
  const Bytes payload = {0xEE};
  // Only the first row has differing results: its 12 bytes are a complete header, so ParseHeader
  // returns 0, but nothing follows and the packet is refused. In the CSRC row the header needs 12
  // + 3 x 4 = 24 bytes and gets 20. In the last row 14 bytes are present, while the 4-byte
  // extension head would end at 16.
  const Case kCases[] = {
      {"header only", Header(), -1, 0,
       "payload is empty headerSize 12 length 12"},
      {"with payload", Append(Header(), payload), 0, 0, nullptr},
      {"11 bytes", Prefix(Header(), 11), -1, -1,
       "ParseHeader failed because of error data size: size 11"},
      {"empty", Bytes(), -1, -1,
       "ParseHeader failed because of error data size: size 0"},
      {"version 1",
       [] {
         Bytes b = Append(Header(), {0});
         // 0x40 puts 01 in the top two bits, which is version 1, and leaves the X bit and CSRC
         // count at 0, so only the version can cause the refusal.
         b[0] = 0x40;
         return b;
       }(),
       -1, -1, "ParseHeader failed: version 1"},
      {"3 CSRCs in 20 bytes", Prefix(Append(Header(3), payload), 20), -1, -1,
       "ParseHeader failed because of error data size : size 20 numCSRCS 3"},
      {"3 CSRCs", Append(Header(3), payload), 0, 0, nullptr},
      {"X bit without extension head", Append(Header(0, true), {0xBE, 0xDE}),
       -1, -1, "extension head past the data"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The capture has to exist before Create, because the constructor already parses and writes
    // the first of the two expected lines.
    ScopedNetsdkLog log;
    auto packet =
        RtpPacket::Create(c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
    EXPECT_EQ(c.parse == 0, packet->valid());
    EXPECT_EQ(c.parse, packet->Parse());
    if (c.line) {
      EXPECT_EQ(2, log.Count(c.line));  // constructor and second Parse
    }
    RtpHeader header;
    EXPECT_EQ(c.header, ParseHeader(&header, c.bytes.data(),
                                    static_cast<int32_t>(c.bytes.size())));
  }
}

TEST(NetsdkRtpTest, FixedHeaderAndCsrcs) {
  const Bytes bytes = Append(Header(2), {0xEE});
  auto packet =
      RtpPacket::Create(bytes.data(), static_cast<int32_t>(bytes.size()));
  const RtpHeader& h = packet->header();
  EXPECT_EQ(2, h.version);
  EXPECT_EQ(1, h.marker);
  EXPECT_EQ(96, h.payload_type);
  EXPECT_EQ(0x1234u, h.sequence_number);
  EXPECT_EQ(0x01020304u, h.timestamp);
  EXPECT_EQ(0xAABBCCDDu, h.ssrc);
  EXPECT_EQ(2, h.csrc_count);
  EXPECT_EQ(1u, h.csrcs[0]);
  EXPECT_EQ(2u, h.csrcs[1]);
  // 12 fixed bytes plus 2 CSRCs of 4 bytes each.
  EXPECT_EQ(20, h.header_length);
  EXPECT_EQ(0, h.extension_length);
  EXPECT_EQ(kRtpExtensionNone, h.extension_kind);
}

TEST(NetsdkRtpTest, Extensions) {
  // One-byte elements: id 5 (two bytes), a padding byte, id 10 (one byte),
  // id 12 with L = 4 (value 0, six bytes), id 14 (four bytes), id 3 skipped.
  const Bytes one_byte = {0xBE, 0xDE, 0x00, 0x05,           // 5 words follow
                          0x51, 0x12, 0x34,                 // id 5 = 0x1234
                          0x00,                             // padding
                          0xA0, 0x7F,                       // id 10 = 0x7F
                          0xC4, 1,    2,    3,    4,    5,  // id 12, L = 4 -> 0
                          0xE3, 0xDE, 0xAD, 0xBE, 0xEF,     // id 14
                          0x30, 0x99,                       // id 3, skipped
                          0x00};                            // padding
  // The vector is a temporary that dies at the end of this statement; `p` stays usable because the
  // packet copies the bytes. The size is 12 header bytes, 24 extension bytes (4-byte head plus 5
  // words) and 1 payload byte.
  auto p = RtpPacket::Create(
      Append(Append(Header(0, true), one_byte), {0xEE}).data(), 12 + 24 + 1);
  const RtpHeader& h = p->header();
  EXPECT_TRUE(p->valid());
  EXPECT_EQ(kRtpExtensionOneByte, h.extension_kind);
  EXPECT_EQ(24, h.extension_length);
  EXPECT_EQ(1, h.has_ext5);
  // An element's first byte holds the id in the high four bits and the data length minus one in
  // the low four: 0x51 is id 5 with two bytes, 0x12 and 0x34.
  EXPECT_EQ(0x1234, h.ext5);
  EXPECT_EQ(1, h.has_ext10);
  EXPECT_EQ(0x7F, h.ext10);
  EXPECT_EQ(1, h.has_ext12);
  // The element is present but its value reads 0, so has_ext12 has to be consulted to tell this
  // from an absent element.
  EXPECT_EQ(0u, h.ext12);
  EXPECT_EQ(1, h.has_ext14);
  EXPECT_EQ(0xDEADBEEFu, h.ext14);

  // Profile 0xABCD with two words gives 4 + 8 = 12 bytes. The three 16-bit values fill six of the
  // eight data bytes, and the final two zeros complete the second word.
  const Bytes abcd = {0xAB, 0xCD, 0x00, 0x02, 0x11, 0x11,
                      0x22, 0x22, 0x33, 0x33, 0x00, 0x00};
  const Bytes with_abcd = Append(Append(Header(0, true), abcd), {0xEE});
  p = RtpPacket::Create(with_abcd.data(),
                        static_cast<int32_t>(with_abcd.size()));
  EXPECT_EQ(kRtpExtensionAbcd, p->header().extension_kind);
  EXPECT_EQ(12, p->header().extension_length);
  EXPECT_EQ(0x1111, p->header().abcd_first);
  EXPECT_EQ(0x2222, p->header().abcd_second);
  EXPECT_EQ(0x3333, p->header().abcd_third);

  // An unrecognised profile is still measured, 4 + 4 = 8 bytes, so the payload is found behind it
  // and the packet stays valid.
  const Bytes other = Append(
      Append(Header(0, true), {0x10, 0x00, 0x00, 0x01, 1, 2, 3, 4}), {0xEE});
  p = RtpPacket::Create(other.data(), static_cast<int32_t>(other.size()));
  EXPECT_EQ(kRtpExtensionOther, p->header().extension_kind);
  EXPECT_EQ(8, p->header().extension_length);
  EXPECT_TRUE(p->valid());
}

// Every prefix of packets whose extensions fill them to the end: no read at
// or beyond the size (the packet copies exactly that many bytes), and no
// packet whose declared extension reaches the end is valid.
TEST(NetsdkRtpTest, TruncatedExtensionsReadNothingPastTheEnd) {
  ScopedNetsdkLog quiet(-1);
  // Each declared extension ends exactly at the last byte, for example 16 header bytes + 4 + 12 =
  // 32 in the first. In the third, 0xC4 announces five data bytes while three remain.
  const Bytes kFull[] = {
      Append(Header(1, true), {0xBE, 0xDE, 0x00, 0x03, 0x51, 0x12, 0x34, 0xE3,
                               1, 2, 3, 4, 0xC1, 5, 6, 0x00}),
      Append(Header(0, true), {0xAB, 0xCD, 0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 8}),
      Append(Header(0, true), {0xBE, 0xDE, 0x00, 0x01, 0xC4, 1, 2, 3}),
  };
  for (const Bytes& full : kFull) {
    for (size_t n = 0; n <= full.size(); ++n) {
      SCOPED_TRACE(n);
      auto p = RtpPacket::Create(full.data(), static_cast<int32_t>(n));
      EXPECT_FALSE(p->valid());  // nothing follows the extension
      RtpHeader header;
      // The copy ends where the allowed data ends, so a memory checker can notice a read beyond
      // `n`, which the longer `full` would hide. The result is ignored, as it varies with the cut.
      const Bytes exact = Prefix(full, n);
      ParseHeader(&header, exact.data(), static_cast<int32_t>(n));
    }
  }
  // A one-byte element cut by the end of the data keeps its fields at 0.
  const Bytes cut =
      Append(Header(0, true), {0xBE, 0xDE, 0x00, 0x01, 0x51, 0x12});
  auto p = RtpPacket::Create(cut.data(), static_cast<int32_t>(cut.size()));
  EXPECT_EQ(0, p->header().has_ext5);
}

TEST(NetsdkRtpTest, PacketMessagesHoldAReference) {
  auto video = VideoPacket::Create(8);
  // A plain pointer without a reference of its own; it stays valid below only while the message
  // keeps the packet alive.
  VideoPacket* raw = video.get();
  auto msg = std::make_unique<VideoPacketMsg>(3, "video_main", video);
  video = nullptr;  // the poster lets go right after posting
  EXPECT_EQ(kMsgVideoPacket, msg->msg_id);
  EXPECT_TRUE(msg->discardable);
  EXPECT_EQ(0u, msg->ssrc);
  EXPECT_EQ(0, msg->flag);
  // The AddRef is paired with the Release below, whose return value is the remaining count. A
  // result of 1 means the message's reference is the only one left.
  raw->AddRef();
  EXPECT_EQ(1, raw->Release());  // the message still holds it
  EXPECT_EQ(8, msg->packet->buffer->size());

  AudioPacketMsg audio(4, "audio_main", AudioPacket::Create(), 99, 1);
  EXPECT_EQ(kMsgAudioPacket, audio.msg_id);
  EXPECT_EQ(99u, audio.ssrc);
  EXPECT_EQ(1, audio.flag);

  // The extra byte is the payload; without it the packet in the message would not be valid.
  const Bytes bytes = Append(Header(), {0xEE});
  RtpMsg rtp(
      RtpPacket::Create(bytes.data(), static_cast<int32_t>(bytes.size())));
  EXPECT_EQ(kMsgRtp, rtp.msg_id);
  EXPECT_TRUE(rtp.discardable);
  EXPECT_TRUE(rtp.packet->valid());
}

}  // namespace
}  // namespace zephnet
