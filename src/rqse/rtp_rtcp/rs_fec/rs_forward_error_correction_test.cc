/*
 * Checks the sending side of the codec against worked packet sizes and byte positions, and the
 * erasure decoder against blocks rebuilt by hand. Helpers make media packets whose contents follow
 * from the sequence number, the fixture's Encode runs the encoder into fec_, and the tests read
 * the resulting bytes. The picture-id test has a codec of its own, since it needs the extension
 * registered, and calls rsfec_decode directly instead of going through InsertPackets and
 * DecodeFec.
 */
#include "rqse/rtp_rtcp/rs_fec/rs_forward_error_correction.h"

#include <cstring>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/common_types.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtp_header_extensions.h"

namespace webrtc_qos {
namespace {

using Packet = RsForwardErrorCorrection::Packet;

constexpr int kRsCodecPictureIdExtId = 3;
constexpr int kRsCodecFecPt = 118;

// A media packet: 12-byte header (plus a picture-id extension when asked),
// then `payload` bytes of a pattern derived from the sequence number.
rtc::scoped_refptr<Packet> MakeRsCodecMedia(uint16_t seq,
                                            size_t payload,
                                            bool picture_id = false,
                                            uint8_t tid = 0) {
  rtc::scoped_refptr<Packet> packet(new Packet());
  uint8_t* d = packet->data;
  d[0] = 0x80;
  // Numbers divisible by 3 set the marker bit, so 201 gives 0xE0 and 202 gives 0x60, and a decode
  // that dropped the marker would show.
  d[1] = static_cast<uint8_t>(96 | (seq % 3 == 0 ? 0x80 : 0));
  WriteBE16(d + 2, seq);
  WriteBE32(d + 4, 90000u + seq * 3000u);
  WriteBE32(d + 8, 0x11223344);
  size_t header = 12;
  if (picture_id) {
    d[0] |= 0x10;
    d[12] = 0xBE;
    d[13] = 0xDE;
    // Two 4-byte words hold one id byte, the 6-byte record and a zero pad, so the header is 12 + 4
    // + 8 = 24 bytes.
    WriteBE16(d + 14, 2);
    d[16] = kRsCodecPictureIdExtId << 4 | 5;
    PictureIdForFecH264Info info;
    info.picid = seq;
    info.has_tid = true;
    info.tid = tid;
    PictureIdForFecH264::Write(MutableExtensionView(d + 17, 6), 0, info);
    d[23] = 0;
    header = 24;
  }
  for (size_t i = 0; i < payload; ++i)
    d[header + i] = static_cast<uint8_t>(seq * 7 + i);
  packet->length = static_cast<uint16_t>(header + payload);
  return packet;
}

RsForwardErrorCorrection::PacketList MakeRsCodecGroup(
    const std::vector<uint16_t>& seqs,
    size_t payload = 50) {
  RsForwardErrorCorrection::PacketList list;
  for (uint16_t s : seqs)
    list.push_back(MakeRsCodecMedia(s, payload));
  return list;
}

// The cast lets a range run past 65535 on to 0.
std::vector<uint16_t> RsCodecRange(uint16_t first, int count) {
  std::vector<uint16_t> seqs;
  for (int i = 0; i < count; ++i)
    seqs.push_back(static_cast<uint16_t>(first + i));
  return seqs;
}

// The codec has payload types but no header extension registered, so its FEC packets keep a
// 12-byte RTP header. fec_ holds raw pointers that the fixture does not free.
class RsCodecTest : public ::testing::Test {
 protected:
  RsCodecTest() : codec_(0) { codec_.SetPayloadTypes(116, kRsCodecFecPt); }

  int Encode(const RsForwardErrorCorrection::PacketList& media,
             int num_fec,
             int request = RSFEC_VIDEO_ENCODING_REQUEST,
             int send_count = 0) {
    fec_.clear();
    return codec_.GetNumberOfFecPackets(media, num_fec, &fec_, request,
                                        send_count);
  }

  RsForwardErrorCorrection codec_;
  std::vector<Packet*> fec_;
};

// Each upper limit is tried at its last accepted value and one past it. Numbers 100 to 483 span
// 384, which is 48 mask bytes times 8 bits; ending at 484 makes 385.
TEST_F(RsCodecTest, GroupLimits) {
  struct Case {
    const char* name;
    std::vector<uint16_t> seqs;
    int num_fec;
    int result;
  } cases[] = {
      {"30 media", RsCodecRange(100, 30), 3, 0},
      {"31 media", RsCodecRange(100, 31), 3, -1},
      {"span 384", {100, 483}, 1, 0},
      {"span 385", {100, 484}, 1, -1},
      {"45 FEC", RsCodecRange(100, 30), 45, 0},
      {"46 FEC", RsCodecRange(100, 30), 46, -1},
      {"0 FEC", RsCodecRange(100, 3), 0, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(MakeRsCodecGroup(c.seqs), c.num_fec), c.result) << c.name;
    EXPECT_EQ(fec_.size(), c.result == 0 ? static_cast<size_t>(c.num_fec) : 0u)
        << c.name;
  }
}

// The RS header is 6 bytes plus the mask: 8 with a 2-byte mask, 54 with a 48-byte one. Sixteen
// consecutive numbers fill the short mask, so 17 switches to the long one. The third group crosses
// the wrap and still spans 4.
TEST_F(RsCodecTest, HeaderFieldsMaskSizeAndCrc) {
  struct Case {
    std::vector<uint16_t> seqs;
    size_t rs_header;
    uint16_t base;
    uint16_t distance;
  } cases[] = {
      {RsCodecRange(100, 16), 8, 100, 16},
      {RsCodecRange(100, 17), 54, 100, 17},
      {{65534, 65535, 0, 1}, 8, 65534, 4},
  };
  for (const Case& c : cases) {
    auto media = MakeRsCodecGroup(c.seqs);
    EXPECT_EQ(RsForwardErrorCorrection::GetSeqNumDistance(media), c.distance);
    ASSERT_EQ(Encode(media, 4, RSFEC_VIDEO_ENCODING_REQUEST, 2), 0);
    for (int j = 0; j < 4; ++j) {
      const Packet& fec = *fec_[j];
      const uint8_t* rs = fec.data + 12;
      EXPECT_EQ(fec.data[0], 0x80);
      EXPECT_EQ(fec.data[1], kRsCodecFecPt);
      EXPECT_EQ(ReadBE16(fec.data + 2), c.seqs.back());
      EXPECT_EQ(rs[0], 4);  // n_k
      EXPECT_EQ(rs[1], j);  // i
      EXPECT_EQ(ReadBE16(rs + 2), c.base);
      EXPECT_EQ(rs[4], c.seqs.size());
      // The send count of 2 given to Encode shows in the low bits, so the byte is 0x02 or 0x42.
      EXPECT_EQ(rs[5], (c.rs_header == 54 ? 0x40 : 0) | 2);
      // Every sequence number of the group has its bit.
      for (uint16_t s : c.seqs) {
        const uint16_t bit = static_cast<uint16_t>(s - c.base);
        EXPECT_TRUE(rs[6 + bit / 8] & (0x80 >> (bit % 8))) << s;
      }
      // A 32-byte video prefix, 50 payload bytes and 2 bytes the codec adds make 84. With headers
      // and CRC the FEC packet is 106 bytes, or 152 with the long mask.
      const size_t parity = 2 + 32 + 50;
      ASSERT_EQ(fec.length, 12 + c.rs_header + parity + 2);
      const uint16_t crc = ReadBE16(fec.data + fec.length - 2);
      // The first pointer starts at byte 4, which leaves the sequence number out of the CRC.
      // sn_base lies inside the RS header passed in, so the function itself has to leave it out.
      EXPECT_EQ(RsForwardErrorCorrection::FecPacketCrc(fec.data + 4, rs,
                                                       c.rs_header, parity),
                crc);
      // The sender rewrites the sequence number and sn_base: the CRC holds.
      uint8_t copy[1500];
      std::memcpy(copy, fec.data, fec.length);
      WriteBE16(copy + 2, 4321);
      WriteBE16(copy + 14, static_cast<uint16_t>(4321 - c.base));
      EXPECT_EQ(RsForwardErrorCorrection::FecPacketCrc(copy + 4, copy + 12,
                                                       c.rs_header, parity),
                crc);
      // A flipped bit in n_k is caught.
      copy[12] ^= 1;
      EXPECT_NE(RsForwardErrorCorrection::FecPacketCrc(copy + 4, copy + 12,
                                                       c.rs_header, parity),
                crc);
    }
  }
}

TEST_F(RsCodecTest, AudioGroupSizes) {
  // A 1003-byte block: 7-byte prefix + 996 payload bytes.
  auto media = MakeRsCodecGroup({10, 11, 12}, 996);
  // One shorter packet shows that the parity length follows the longest block.
  media[0]->length = 12 + 500;
  ASSERT_EQ(Encode(media, 2, RSFEC_AUDIO_ENCODING_REQUEST), 0);
  // 12 RTP + 8 RS + 2 + 1003 + 2 CRC is 1027; the expected 1028 shows the odd length rounded up to
  // even.
  EXPECT_EQ(fec_[0]->length, 1028);
  // Audio FEC packets carry sequence number 0 and timestamp 0.
  EXPECT_EQ(ReadBE16(fec_[0]->data + 2), 0);
  EXPECT_EQ(ReadBE32(fec_[0]->data + 4), 0u);
}

// Blocks or FEC packets beyond 1500 bytes are refused, not written past the
// buffers; a packet that does not parse refuses the group.
TEST_F(RsCodecTest, OversizeAndUnparsableGroupsAreRefused) {
  // A FEC packet is its largest block plus 24 bytes (12 + 8 + 2 + 2). Video 1438 + 32 + 24 is
  // 1494; audio 1469 + 7 + 24 is 1500, while 1470 gives 1501, rounded up to 1502.
  struct Case {
    const char* name;
    size_t payload;
    int request;
    int result;
  } cases[] = {
      {"video block 1512", 1480, RSFEC_VIDEO_ENCODING_REQUEST, -1},
      {"video block 1500, FEC packet 1524", 1468, RSFEC_VIDEO_ENCODING_REQUEST,
       -1},
      {"video FEC packet 1494", 1438, RSFEC_VIDEO_ENCODING_REQUEST, 0},
      {"video FEC packet 1502", 1446, RSFEC_VIDEO_ENCODING_REQUEST, -1},
      {"audio FEC packet 1502", 1470, RSFEC_AUDIO_ENCODING_REQUEST, -1},
      {"audio FEC packet 1500", 1469, RSFEC_AUDIO_ENCODING_REQUEST, 0},
  };
  for (const Case& c : cases) {
    auto media = MakeRsCodecGroup({1, 2}, 20);
    media[1] = MakeRsCodecMedia(2, c.payload);
    EXPECT_EQ(Encode(media, 2, c.request), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_LE(fec_[0]->length, 1500) << c.name;
    }
  }
  auto media = MakeRsCodecGroup({1, 2, 3}, 20);
  media[1]->data[0] = 0x40;  // version 1
  EXPECT_EQ(Encode(media, 2), -1);
  EXPECT_TRUE(fec_.empty());
}

// FEC packets of a group with picture-id extensions carry the extension with
// the last packet's layer; decoding their parity restores the coded blocks
// (sequence distance, timestamp and picture-id record included).
TEST(RsCodecPictureIdTest, ExtensionAndRoundTrip) {
  RsForwardErrorCorrection codec(0);
  codec.SetPayloadTypes(116, kRsCodecFecPt);
  ASSERT_TRUE(codec.RegisterRtpHeaderExtension(kRtpExtensionPictureId,
                                               kRsCodecPictureIdExtId));
  RsForwardErrorCorrection::PacketList media;
  // Payloads run from 40 to 43 bytes, so the decoder has to restore each lost block's own length.
  // The last packet alone has tid 2, which shows whose layer the FEC packets take.
  for (uint16_t s = 200; s < 206; ++s)
    media.push_back(MakeRsCodecMedia(s, 40 + s % 4, true, s == 205 ? 2 : 1));
  std::vector<Packet*> fec;
  ASSERT_EQ(codec.GetNumberOfFecPackets(media, 2, &fec,
                                        RSFEC_VIDEO_ENCODING_REQUEST, 0),
            0);
  const uint8_t* f = fec[0]->data;
  EXPECT_EQ(f[0], 0x90);
  EXPECT_EQ(ReadBE16(f + 12), 0xBEDE);
  EXPECT_EQ(ReadBE16(f + 14), 2);
  EXPECT_EQ(f[16], kRsCodecPictureIdExtId << 4 | 5);
  PictureIdForFecH264Info info;
  ASSERT_TRUE(PictureIdForFecH264::Parse(ExtensionView(f + 17, 6), 0, &info));
  EXPECT_TRUE(info.has_tid);
  EXPECT_EQ(info.tid, 2);
  EXPECT_FALSE(info.has_refpicid_delta);
  EXPECT_EQ(f[24], 2);  // n_k after the 24-byte RTP header

  // Lose media 1 and 4; decode from the two parity blocks.
  rsfec_buffer views[8];
  rsfec_buffer* entries[8] = {};
  std::vector<std::vector<uint8_t>> blocks;
  for (int n = 0; n < 6; ++n) {
    const Packet& p = *media[n];
    // Lays the block out as RecoverPackets does, with unused prefix bytes left zero. For n 1 the
    // distance to the last number, 205, is 4.
    std::vector<uint8_t> block(32, 0);
    block[0] = p.data[1];
    WriteBE16(block.data() + 1, static_cast<uint16_t>(205 - (200 + n)));
    std::memcpy(block.data() + 3, p.data + 4, 4);
    std::memcpy(block.data() + 7, p.data + 17, 6);
    block.insert(block.end(), p.data + 24, p.data + p.length);
    blocks.push_back(block);
  }
  // Entries 1 and 4 stay null, which marks them as lost.
  for (int n : {0, 2, 3, 5}) {
    rsfec_buffer_wrap(&views[n], blocks[n].data(), 0,
                      static_cast<int32_t>(blocks[n].size()));
    entries[n] = &views[n];
  }
  for (int j = 0; j < 2; ++j) {
    // Leaves out the 24-byte RTP header, the 8-byte RS header and the trailing CRC. Six
    // consecutive numbers fit the short mask, hence 8.
    const int32_t parity_len = fec[j]->length - 24 - 8 - 2;
    rsfec_buffer_wrap(&views[6 + j], fec[j]->data, 24 + 8, parity_len);
    entries[6 + j] = &views[6 + j];
  }
  std::vector<uint8_t> room[2] = {std::vector<uint8_t>(1500),
                                  std::vector<uint8_t>(1500)};
  rsfec_buffer out[2];
  rsfec_buffer* out_ptrs[2] = {&out[0], &out[1]};
  for (int i = 0; i < 2; ++i) {
    out[i].data = room[i].data();
    out[i].capacity = 1500;
  }
  ASSERT_EQ(rsfec_decode(entries, 8, 2, out_ptrs), 0);
  // Comparing whole vectors checks the restored length as well as the bytes.
  EXPECT_EQ(
      std::vector<uint8_t>(room[0].begin(), room[0].begin() + out[0].length),
      blocks[1]);
  EXPECT_EQ(
      std::vector<uint8_t>(room[1].begin(), room[1].begin() + out[1].length),
      blocks[4]);
}

}  // namespace
}  // namespace webrtc_qos
