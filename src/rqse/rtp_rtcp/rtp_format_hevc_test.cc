/*
 * Checks the packet sizes, header bytes, markers and announced counts of the HEVC and generic
 * packetizers, and what the depacketizers report for hand-made packets. The HEVC sending tests go
 * through the Packetize helper, which joins NAL units into one frame and drains the packetizer.
 * The generic test sends a frame through both directions and compares the bytes, and the last test
 * covers the factories.
 */
#include "rqse/rtp_rtcp/rtp_format_hevc.h"

#include <vector>

#include "base/rtc_base/random.h"
#include "gtest/gtest.h"

namespace webrtc_qos {
namespace {

using Bytes = std::vector<uint8_t>;
using ParsedPayload = RtpDepacketizer::ParsedPayload;

// A copy of one sent packet, kept because the packet object is filled again for the next one.
struct HevcSent {
  Bytes payload;
  bool marker;
};

// A NAL unit of `size` bytes whose two-byte header says `type`.
Bytes HevcNal(uint8_t type, size_t size) {
  // The size must be at least 1, as the first byte is always written.
  Bytes nal(size);
  nal[0] = static_cast<uint8_t>(type << 1);
  if (size > 1)
    nal[1] = 0x01;  // temporal id plus one
  for (size_t i = 2; i < size; ++i)
    nal[i] = static_cast<uint8_t>(i * 13 + 5);
  return nal;
}

// The packetizer keeps pointers into the local frame, so every packet is drawn before this
// returns. SetPayloadData comes after the loop because a growing vector may move its bytes.
std::vector<HevcSent> Packetize(RtpPacketizer* packetizer,
                                const std::vector<Bytes>& nals,
                                size_t* announced) {
  Bytes frame;
  RTPFragmentationHeader fragmentation;
  for (const Bytes& nal : nals) {
    fragmentation.fragmentationOffset.push_back(frame.size());
    fragmentation.fragmentationLength.push_back(nal.size());
    frame.insert(frame.end(), nal.begin(), nal.end());
  }
  *announced =
      packetizer->SetPayloadData(frame.data(), frame.size(), &fragmentation);
  std::vector<HevcSent> sent;
  RtpPacketToSend packet(nullptr);
  while (packetizer->NextPacket(&packet)) {
    sent.push_back({Bytes(packet.payload().begin(), packet.payload().end()),
                    packet.Marker()});
  }
  return sent;
}

TEST(RtpPacketizerHevcTest, SingleAndFragmentationUnits) {
  size_t announced = 0;
  // The 998 bytes behind the header fit the 1097 available, so the unit goes out unchanged,
  // without an FU header.
  RtpPacketizerHEVC single(1100, 0);
  auto sent = Packetize(&single, {HevcNal(1, 1000)}, &announced);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, HevcNal(1, 1000));
  EXPECT_TRUE(sent[0].marker);

  RtpPacketizerHEVC fragmented(1100, 0);
  const Bytes idr = HevcNal(19, 3000);
  sent = Packetize(&fragmented, {idr}, &announced);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(announced, 3u);
  // The 2998 bytes behind the NAL unit header do not divide by 3; the spare byte goes to the last
  // packet.
  const size_t kSizes[] = {999, 999, 1000};
  // The two header bytes are not sent as fragment data: the FU headers carry what they say.
  size_t offset = 2;
  for (size_t i = 0; i < 3; ++i) {
    const Bytes& p = sent[i].payload;
    ASSERT_EQ(p.size(), 3 + kSizes[i]) << i;
    EXPECT_EQ(p[0], 49 << 1) << i;
    EXPECT_EQ(p[1], 0x01) << i;
    // The three FU headers are 0x93, 0x13 and 0x53.
    EXPECT_EQ(p[2], (i == 0 ? 0x80 : 0) | (i == 2 ? 0x40 : 0) | 19) << i;
    EXPECT_EQ(Bytes(p.begin() + 3, p.end()),
              Bytes(idr.begin() + offset, idr.begin() + offset + kSizes[i]));
    offset += kSizes[i];
    EXPECT_EQ(sent[i].marker, i == 2) << i;
  }
}

TEST(RtpPacketizerHevcTest, TinyNalUnits) {
  // A 1-byte unit is not sent; a 2-byte one (end of sequence) goes as its
  // own packet and is counted once.
  size_t announced = 0;
  RtpPacketizerHEVC packetizer(1100, 0);
  const auto sent =
      Packetize(&packetizer, {HevcNal(1, 1), HevcNal(1, 500), HevcNal(36, 2)},
                &announced);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(announced, 2u);
  EXPECT_EQ(sent[1].payload, HevcNal(36, 2));
  // The marker goes to the last unit sent, even one with nothing behind its header.
  EXPECT_TRUE(sent[1].marker);
}

TEST(RtpPacketizerHevcTest, AnnouncedCountMatchesOnRandomFrames) {
  // The fixed seed repeats the same frames on each run, so the n printed on failure identifies the
  // case.
  webrtc::Random random(0xBEEF);
  for (int n = 0; n < 300; ++n) {
    std::vector<Bytes> nals;
    // Several units per frame make sure that only the last one bears the reduction. Sizes start at
    // 2, so no unit is dropped as too short.
    const int units = random.Rand(1, 6);
    for (int u = 0; u < units; ++u)
      nals.push_back(HevcNal(
          1, random.Rand(0, 3) ? random.Rand(2, 60) : random.Rand(2, 5000)));
    const size_t max = random.Rand(100, 1400);
    // At most 60 against a limit of at least 100, which meets the constructor's check that the
    // limit is the larger.
    const size_t reduction = random.Rand(0, 60);
    RtpPacketizerHEVC packetizer(max, reduction);
    size_t announced = 0;
    const auto sent = Packetize(&packetizer, nals, &announced);
    ASSERT_EQ(sent.size(), announced) << n;
    for (size_t i = 0; i < sent.size(); ++i) {
      const bool last = i + 1 == sent.size();
      // The last packet must leave the reduction free; the others may fill the whole limit.
      ASSERT_LE(sent[i].payload.size(), max - (last ? reduction : 0)) << n;
      // Aggregation packets are never made.
      ASSERT_NE((sent[i].payload[0] >> 1) & 0x3F, 48) << n;
    }
  }
}

TEST(RtpDepacketizerHevcTest, Parse) {
  RtpDepacketizerHEVC depacketizer;
  ParsedPayload parsed;
  // FU header 0x93: start of an IDR_W_RADL.
  const Bytes fu = {49 << 1, 0x01, 0x93, 0xAA, 0xBB};
  ASSERT_TRUE(depacketizer.Parse(&parsed, fu.data(), fu.size()));
  // The payload header and FU header give way to the two-byte NAL unit header, so five bytes
  // become four.
  EXPECT_EQ(Bytes(parsed.payload, parsed.payload + parsed.payload_length),
            (Bytes{19 << 1, 0x01, 0xAA, 0xBB}));
  EXPECT_EQ(parsed.frame_type, kVideoFrameKey);
  EXPECT_TRUE(parsed.type.is_first_packet_in_frame);
  EXPECT_EQ(parsed.type.codec, kRtpVideoHEVC);
  EXPECT_EQ(parsed.type.codecHeader.H264.nalus_length, 1u);

  // 0x13 is type 19 with neither the start nor the end bit, so only the byte after the three
  // headers is payload.
  const Bytes middle = {49 << 1, 0x01, 0x13, 0xCC};
  ASSERT_TRUE(depacketizer.Parse(&parsed, middle.data(), middle.size()));
  EXPECT_EQ(Bytes(parsed.payload, parsed.payload + parsed.payload_length),
            (Bytes{0xCC}));
  EXPECT_FALSE(parsed.type.is_first_packet_in_frame);
  // The same result object held 1 from the packet before, so this also shows that Parse clears the
  // count.
  EXPECT_EQ(parsed.type.codecHeader.H264.nalus_length, 0u);

  const Bytes vps = HevcNal(32, 10);
  ASSERT_TRUE(depacketizer.Parse(&parsed, vps.data(), vps.size()));
  EXPECT_EQ(parsed.frame_type, kVideoFrameKey);
  EXPECT_TRUE(parsed.frame_begin);

  // first_slice_segment_in_pic_flag decides frame_begin.
  Bytes slice = {1 << 1, 0x01, 0x80};
  // The flag is the first bit after the two header bytes: set in 0x80, clear in 0x40.
  ASSERT_TRUE(depacketizer.Parse(&parsed, slice.data(), slice.size()));
  EXPECT_TRUE(parsed.frame_begin);
  slice[2] = 0x40;
  ASSERT_TRUE(depacketizer.Parse(&parsed, slice.data(), slice.size()));
  EXPECT_FALSE(parsed.frame_begin);

  // The payload header announces a fragment, but the FU header is absent.
  const Bytes truncated = {49 << 1, 0x01};
  EXPECT_FALSE(depacketizer.Parse(&parsed, truncated.data(), truncated.size()));
  // A length of zero is refused whatever the pointer leads to.
  EXPECT_FALSE(depacketizer.Parse(&parsed, fu.data(), 0));
}

TEST(RtpFormatGenericTest, PacketizeAndParse) {
  Bytes frame(2500);
  for (size_t i = 0; i < frame.size(); ++i)
    frame[i] = static_cast<uint8_t>(i);
  // One byte of the 1001 goes to the header, leaving 1000 for data. No fragmentation record is
  // needed in this format.
  auto packetizer =
      RtpPacketizer::Create(kRtpVideoGeneric, 1001, 0, nullptr, kVideoFrameKey);
  ASSERT_TRUE(packetizer);
  EXPECT_EQ(packetizer->ToString(), "RtpPacketizerGeneric");
  EXPECT_EQ(packetizer->SetPayloadData(frame.data(), frame.size(), nullptr),
            3u);
  RtpPacketToSend packet(nullptr);
  auto depacketizer = RtpDepacketizer::Create(kRtpVideoGeneric);
  Bytes received;
  // 2500 bytes in 3 packets are 833 each with one left over for the last.
  const size_t kSizes[] = {833, 833, 834};
  // The first header has both the key frame and first packet bits; the later ones keep only the
  // key frame bit.
  const uint8_t kHeaders[] = {0x03, 0x01, 0x01};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(packetizer->NextPacket(&packet));
    EXPECT_EQ(packet.payload_size(), 1 + kSizes[i]) << i;
    EXPECT_EQ(packet.payload()[0], kHeaders[i]) << i;
    EXPECT_EQ(packet.Marker(), i == 2) << i;
    ParsedPayload parsed;
    ASSERT_TRUE(depacketizer->Parse(&parsed, packet.payload().data(),
                                    packet.payload_size()));
    EXPECT_EQ(parsed.frame_type, kVideoFrameKey);
    EXPECT_EQ(parsed.type.is_first_packet_in_frame, i == 0);
    // The parsed payload points into the packet, so it is copied before the packet is filled
    // again.
    received.insert(received.end(), parsed.payload,
                    parsed.payload + parsed.payload_length);
  }
  EXPECT_FALSE(packetizer->NextPacket(&packet));
  EXPECT_EQ(received, frame);

  // The smallest packet accepted: first packet bit set, key frame bit clear and no data.
  const uint8_t only_header = 0x02;
  ParsedPayload parsed;
  ASSERT_TRUE(depacketizer->Parse(&parsed, &only_header, 1));
  EXPECT_EQ(parsed.payload_length, 0u);
  EXPECT_EQ(parsed.frame_type, kVideoFrameDelta);
  EXPECT_TRUE(parsed.type.is_first_packet_in_frame);
}

TEST(RtpFormatTest, Factories) {
  // One header serves all three codecs, so the loop can make the same call for each.
  RTPVideoTypeHeader h264;
  for (const auto [type, name] :
       {std::pair{kRtpVideoGeneric, "RtpPacketizerGeneric"},
        {kRtpVideoH264, "RtpPacketizerH264"},
        {kRtpVideoHEVC, "RtpPacketizerHEVC"}}) {
    auto packetizer =
        RtpPacketizer::Create(type, 1200, 0, &h264, kVideoFrameDelta);
    ASSERT_TRUE(packetizer) << name;
    EXPECT_EQ(packetizer->ToString(), name);
    // The HEVC and generic classes do not override these two, so their values come from the base
    // class.
    EXPECT_EQ(packetizer->ProtectionClass(), 1);
    EXPECT_EQ(packetizer->StorageClass(0), 1);
    EXPECT_TRUE(RtpDepacketizer::Create(type)) << name;
  }
  // A codec type with no packetizer or depacketizer gives a null pointer, which callers can test
  // for.
  EXPECT_FALSE(
      RtpPacketizer::Create(kRtpVideoNone, 1200, 0, &h264, kVideoFrameKey));
  EXPECT_FALSE(RtpDepacketizer::Create(static_cast<RtpVideoCodecTypes>(3)));
}

}  // namespace
}  // namespace webrtc_qos
