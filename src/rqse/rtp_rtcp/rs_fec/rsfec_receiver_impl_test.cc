/*
 * Drives the Reed-Solomon FEC receiver with hand-built packets and checks what reaches a recording
 * sink. Media is built as plain RTP, a group of it goes through the real codec to get FEC packets,
 * and both are rewrapped in RED wire form before being parsed and handed to the receiver. The sink
 * tags each delivery with the callback it came through, so restored and rebuilt packets can be
 * told apart and their order checked. The fixture's receiver has no worker thread, so its results
 * are there when a call returns; the last test supplies a thread and has to drain it before
 * looking.
 */
#include "rqse/rtp_rtcp/rs_fec/rsfec_receiver_impl.h"

#include <cstring>
#include <utility>
#include <vector>

#include "base/rtc_base/thread.h"
#include "gtest/gtest.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtp_header_extensions.h"
#include "rqse/rtp_rtcp/rtp_utility.h"
#include "rqse/video/recovered_packet_receiver.h"

namespace webrtc_qos {
namespace {

using Bytes = std::vector<uint8_t>;
using Packet = RsForwardErrorCorrection::Packet;

constexpr int kRsRxExtId = 4;
constexpr uint8_t kRsRxRedPt = 116;
constexpr uint8_t kRsRxFecPt = 118;
constexpr uint8_t kRsRxMediaPt = 96;

// A plain media packet with a picture-id extension of the given layer.
Bytes MakeRsRxMedia(uint16_t seq, size_t payload, uint8_t tid = 0) {
  // 12 fixed RTP bytes, 4 bytes of extension header and two 32-bit words of extension data put the
  // payload at offset 24.
  Bytes d(24 + payload);
  d[0] = 0x90;
  // The marker varies with the number so that its trip through RED is tested both ways: seq 20
  // gives 0xE0, seq 21 gives 0x60.
  d[1] = kRsRxMediaPt | (seq % 5 == 0 ? 0x80 : 0);
  WriteBE16(&d[2], seq);
  WriteBE32(&d[4], 1000u * seq);
  WriteBE32(&d[8], 0x5EED);
  d[12] = 0xBE;
  d[13] = 0xDE;
  WriteBE16(&d[14], 2);
  // One-byte extension element: the ID in the high nibble, the length minus one in the low. 4 << 4
  // | 5 is 0x45, six data bytes at 17..22, and byte 23 stays zero as padding.
  d[16] = kRsRxExtId << 4 | 5;
  PictureIdForFecH264Info info;
  info.picid = seq;
  info.has_tid = true;
  info.tid = tid;
  PictureIdForFecH264::Write(MutableExtensionView(&d[17], 6), 0, info);
  // The pattern starts from the sequence number, so a packet rebuilt in a neighbour's place would
  // not compare equal.
  for (size_t i = 0; i < payload; ++i)
    d[24 + i] = static_cast<uint8_t>(seq + i * 3);
  return d;
}

// The RED wire form of a media packet.
Bytes RsRxRedMedia(const Bytes& media) {
  // The media payload type moves to a one-byte block header behind the RTP header, while the
  // marker stays in the outer one. For seq 20, byte 1 goes from 0xE0 to 0xF4 and 0x60 is inserted
  // at offset 24, making the packet one byte longer.
  Bytes red(media.begin(), media.begin() + 24);
  red[1] = static_cast<uint8_t>((media[1] & 0x80) | kRsRxRedPt);
  red.push_back(media[1] & 0x7F);
  red.insert(red.end(), media.begin() + 24, media.end());
  return red;
}

// FEC packets of a group, in RED wire form with their own sequence numbers
// starting at `wire_seq`.
std::vector<Bytes> RsRxRedFec(const std::vector<Bytes>& group,
                              int num_fec,
                              uint16_t wire_seq) {
  RsForwardErrorCorrection codec(0);
  codec.SetPayloadTypes(kRsRxRedPt, kRsRxFecPt);
  codec.RegisterRtpHeaderExtension(kRtpExtensionPictureId, kRsRxExtId);
  RsForwardErrorCorrection::PacketList list;
  for (const Bytes& b : group) {
    rtc::scoped_refptr<Packet> p(new Packet());
    std::memcpy(p->data, b.data(), b.size());
    p->length = static_cast<uint16_t>(b.size());
    list.push_back(p);
  }
  // These raw pointers are read while the codec is still alive; only byte copies leave the
  // function.
  std::vector<Packet*> fec;
  EXPECT_EQ(codec.GetNumberOfFecPackets(list, num_fec, &fec,
                                        RSFEC_VIDEO_ENCODING_REQUEST, 0),
            0);
  std::vector<Bytes> out;
  for (size_t j = 0; j < fec.size(); ++j) {
    const uint8_t* f = fec[j]->data;
    const size_t hl = 24;  // with the picture-id extension
    Bytes red(f, f + hl);
    red[1] = kRsRxRedPt;
    const uint16_t seq = static_cast<uint16_t>(wire_seq + j);
    WriteBE16(&red[2], seq);
    red.push_back(kRsRxFecPt);
    red.insert(red.end(), f + hl, f + fec[j]->length);
    // On the wire sn_base is the distance back from the packet's own number, modulo 65536. With
    // base 300 and number 7000 the field becomes 6700; with base 65532 and number 100 it becomes
    // 104. The extra 1 in the offset steps over the RED byte.
    const uint16_t base = ReadBE16(f + hl + 2);
    WriteBE16(&red[hl + 1 + 2], static_cast<uint16_t>(seq - base));
    out.push_back(red);
  }
  return out;
}

class RsRxSink : public RecoveredPacketReceiver {
 public:
  void OnRecoveredPacket(const uint8_t* p, size_t n) override {
    events.emplace_back(1, Bytes(p, p + n));
  }
  void OnRsfecRecoveredPacket(const uint8_t* p, size_t n) override {
    events.emplace_back(2, Bytes(p, p + n));
  }
  std::vector<Bytes> Slot(int slot) {
    std::vector<Bytes> out;
    for (auto& e : events) {
      if (e.first == slot)
        out.push_back(e.second);
    }
    return out;
  }
  // Copies in call order, in one list for both callbacks: first is 1 for OnRecoveredPacket and 2
  // for OnRsfecRecoveredPacket.
  std::vector<std::pair<int, Bytes>> events;
};

class RsRxTest : public ::testing::Test {
 protected:
  RsRxTest() : receiver_(&sink_, nullptr, 0) {
    // The receiver and the parser's map need the same extension ID, since Add() parses the header
    // itself before calling the receiver.
    receiver_.RegisterRtpHeaderExtension(kRtpExtensionPictureId, kRsRxExtId);
    map_.RegisterByType(kRsRxExtId, kRtpExtensionPictureId);
  }

  // Returns the receiver's verdict, 0 or -1. The header must parse even for damaged input, so
  // tests may only cut or corrupt a packet in ways that leave the 24 header bytes well formed.
  int Add(const Bytes& wire) {
    RTPHeader header;
    EXPECT_TRUE(RtpUtility::RtpHeaderParser(wire.data(), wire.size(), 0)
                    .Parse(&header, &map_));
    return receiver_.AddReceivedRedPacket(header, wire.data(), wire.size(),
                                          kRsRxFecPt);
  }

  // Declared before receiver_, which keeps its address, so the sink is destroyed after the
  // receiver.
  RsRxSink sink_;
  RSFecReceiverImpl receiver_;
  RtpHeaderExtensionMap map_;
};

TEST_F(RsRxTest, CrcGuardsTheFieldsItCovers) {
  std::vector<Bytes> group;
  for (uint16_t s = 300; s < 304; ++s)
    group.push_back(MakeRsRxMedia(s, 60));
  const Bytes fec = RsRxRedFec(group, 2, 7000)[0];
  const size_t rs = 25;  // RTP header 24 + RED byte
  struct Case {
    const char* name;
    size_t offset;
    int result;
  } cases[] = {
      {"mask", rs + 6, -1}, {"n_k", rs + 0, -1},   {"i", rs + 1, -1},
      {"num", rs + 4, -1},  {"flags", rs + 5, -1}, {"timestamp", 5, -1},
      {"intact", 0, 0},
  };
  for (const Case& c : cases) {
    Bytes copy = fec;
    // Offset 0 stands for no damage. The other cases flip one bit, including one in the RTP
    // timestamp, which shows that the CRC reaches into the RTP header.
    if (c.offset)
      copy[c.offset] ^= 0x01;
    EXPECT_EQ(Add(copy), c.result) << c.name;
  }
  // The sender may give it another sequence number with a matching sn_base.
  Bytes moved = fec;
  // Undoes the relative sn_base to get the group's base, then expresses it against 9000. The CRC
  // bytes are left as they were, so acceptance shows that neither the sequence number nor sn_base
  // is covered by it.
  const uint16_t base = static_cast<uint16_t>(7000 - ReadBE16(&fec[rs + 2]));
  WriteBE16(&moved[2], 9000);
  WriteBE16(&moved[rs + 2], static_cast<uint16_t>(9000 - base));
  EXPECT_EQ(Add(moved), 0);
}

// Truncated FEC packets and empty masks never reach the codec.
TEST_F(RsRxTest, ShortOrEmptyFecPacketsAreDropped) {
  std::vector<Bytes> group = {MakeRsRxMedia(10, 30), MakeRsRxMedia(11, 30)};
  const Bytes fec = RsRxRedFec(group, 1, 50)[0];
  // 25 bytes end at the RED byte, 33 just after the 8-byte FEC header, and 35 leave two more
  // bytes, room for a CRC but no payload.
  for (size_t cut : {25u, 26u, 33u, 34u, 35u}) {
    Bytes shorter(fec.begin(), fec.begin() + cut);
    EXPECT_EQ(Add(shorter), -1) << cut;
  }
  Bytes long_flag = fec;
  long_flag[25 + 5] |= 0x40;  // claims a 54-byte header it does not have
  EXPECT_EQ(Add(long_flag), -1);

  Packet normal;
  Bytes empty = fec;
  empty[25 + 6] = empty[25 + 7] = 0;
  // Recompute the CRC so only the empty mask is wrong.
  const size_t tail = empty.size() - 25 - 8;
  // The sum takes in the RTP header from offset 4, the FEC header at 25 and the bytes after it,
  // less the two that store the CRC itself.
  const uint16_t crc = RsForwardErrorCorrection::FecPacketCrc(
      &empty[4], &empty[25], 8, static_cast<uint16_t>(tail - 2));
  WriteBE16(&empty[empty.size() - 2], crc);
  // Checked directly as well as through Add(), which pins the refusal to normalization.
  EXPECT_FALSE(RSFecReceiverImpl::NormalizeFecPacket(
      empty.data(), empty.size(), 24, true, kRsRxFecPt, &normal));
  EXPECT_EQ(Add(empty), -1);
}

TEST_F(RsRxTest, RedMediaIsRestoredBeforeFecWork) {
  const Bytes media = MakeRsRxMedia(20, 80);
  const Bytes red = RsRxRedMedia(media);
  ASSERT_EQ(Add(red), 0);
  ASSERT_EQ(sink_.events.size(), 1u);
  EXPECT_EQ(sink_.events[0].first, 1);
  // Only the RED byte goes: 105 bytes in, 104 out.
  EXPECT_EQ(sink_.events[0].second.size(), red.size() - 1);
  EXPECT_EQ(sink_.events[0].second, media);
  EXPECT_EQ(receiver_.received_media(0), 1);
}

TEST_F(RsRxTest, TwoOfSixLostRecoverInTheCompletingCall) {
  std::vector<Bytes> group;
  for (uint16_t s = 65532; s != 2; ++s)  // 65532 ... 1, across the wrap
    group.push_back(MakeRsRxMedia(s, 40 + s % 7));
  const auto fec = RsRxRedFec(group, 2, 100);
  // Indexes 1 and 4 are held back, that is 65533 and 0, one on each side of the wrap. Their
  // lengths differ too, with payloads of 46 and 40 bytes, so the length has to be rebuilt as well.
  for (int n : {0, 2, 3, 5})
    ASSERT_EQ(Add(RsRxRedMedia(group[n])), 0);
  // Four media packets and one FEC packet make five of the six needed, so nothing can be solved
  // yet.
  ASSERT_EQ(Add(fec[0]), 0);
  EXPECT_TRUE(sink_.Slot(2).empty());
  ASSERT_EQ(Add(fec[1]), 0);
  auto recovered = sink_.Slot(2);
  ASSERT_EQ(recovered.size(), 2u);
  EXPECT_EQ(recovered[0], group[1]);
  EXPECT_EQ(recovered[1], group[4]);
  EXPECT_EQ(sink_.events.back().first, 2);
  EXPECT_EQ(receiver_.received_fec(0), 2);
}

// Groups A = 40..43 and B = 43..46 overlap in 43: 43 recovered by A
// completes B, whose missing 45 comes back in the same call.
TEST_F(RsRxTest, RecoveredPacketCompletesAnOverlappingGroup) {
  std::vector<Bytes> media;
  for (uint16_t s = 40; s <= 46; ++s)
    media.push_back(MakeRsRxMedia(s, 50));
  const auto fec_b = RsRxRedFec({media.begin() + 3, media.end()}, 1, 200);
  const auto fec_a = RsRxRedFec({media.begin(), media.begin() + 4}, 1, 210);
  // 40, 41, 42, 44 and 46 arrive. B then holds two media packets and its FEC packet, three of the
  // four it needs.
  for (int n : {0, 1, 2, 4, 6})
    ASSERT_EQ(Add(RsRxRedMedia(media[n])), 0);
  ASSERT_EQ(Add(fec_b[0]), 0);  // B misses 43 and 45: not yet
  EXPECT_TRUE(sink_.Slot(2).empty());
  ASSERT_EQ(Add(fec_a[0]), 0);  // A misses only 43
  auto recovered = sink_.Slot(2);
  ASSERT_EQ(recovered.size(), 2u);
  // 43 has to come out first, because 45 can only be solved once 43 is known.
  EXPECT_EQ(recovered[0], media[3]);
  EXPECT_EQ(recovered[1], media[5]);
}

TEST_F(RsRxTest, LayerThreeIsDeliveredButNotProtected) {
  std::vector<Bytes> group = {MakeRsRxMedia(60, 30), MakeRsRxMedia(61, 30)};
  const auto fec = RsRxRedFec(group, 1, 300);
  // Same number and payload as group[1] but with another tid, so the final comparison also shows
  // that the protected version is what comes back.
  const Bytes top = MakeRsRxMedia(61, 30, 3);
  ASSERT_EQ(Add(RsRxRedMedia(top)), 0);
  EXPECT_EQ(sink_.Slot(1).size(), 1u);
  EXPECT_EQ(receiver_.received_media(3), 1);
  // Not in the bookkeeping: with 60 present the FEC packet rebuilds 61.
  ASSERT_EQ(Add(RsRxRedMedia(group[0])), 0);
  ASSERT_EQ(Add(fec[0]), 0);
  auto recovered = sink_.Slot(2);
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0], group[1]);
}

TEST(RsRxAsyncTest, RecoveredPacketsComeOutOneCallLater) {
  rtc::Thread worker;
  ASSERT_TRUE(worker.Start());
  RsRxSink sink;
  RtpHeaderExtensionMap map;
  map.RegisterByType(kRsRxExtId, kRtpExtensionPictureId);
  {
    // The inner scope destroys the receiver before the worker stops and before the sink goes away.
    RSFecReceiverImpl receiver(&sink, &worker, 0);
    receiver.RegisterRtpHeaderExtension(kRtpExtensionPictureId, kRsRxExtId);
    std::vector<Bytes> group;
    for (uint16_t s = 80; s < 84; ++s)
      group.push_back(MakeRsRxMedia(s, 30));
    const auto fec = RsRxRedFec(group, 1, 400);
    auto add_async = [&](const Bytes& b) {
      RTPHeader header;
      ASSERT_TRUE(RtpUtility::RtpHeaderParser(b.data(), b.size(), 0)
                      .Parse(&header, &map));
      receiver.AddPacketAsyncMaybeWithRecovered(header, b.data(), b.size(),
                                                kRsRxFecPt);
    };
    // Tasks run in order: once this returns the posted ones have run.
    auto drain = [&] { worker.Invoke<void>(RTC_FROM_HERE, [] {}); };
    // The FEC packet first (synchronous path), then three media packets
    // asynchronously; the third completes the group on the worker.
    RTPHeader header;
    ASSERT_TRUE(RtpUtility::RtpHeaderParser(fec[0].data(), fec[0].size(), 0)
                    .Parse(&header, &map));
    ASSERT_EQ(receiver.AddReceivedRedPacket(header, fec[0].data(),
                                            fec[0].size(), kRsRxFecPt),
              0);
    add_async(group[0]);
    add_async(group[1]);
    add_async(group[3]);
    drain();
    EXPECT_TRUE(sink.Slot(2).empty());
    // 90 lies outside the group and completes nothing; the call only gives the receiver a chance
    // to hand out what the worker finished. There is no second drain, so the packet must be in the
    // sink when this call returns.
    add_async(MakeRsRxMedia(90, 30));
    auto recovered = sink.Slot(2);
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0], group[2]);
  }
  worker.Stop();
}

}  // namespace
}  // namespace webrtc_qos
