/*
 * Tests the ULPFEC chain from mask tables to encoder, generator and RED receiver, using synthetic
 * RTP packets whose bytes follow from their sequence number. The mask tests pin the rows that say
 * which media packets a FEC packet protects, and the encoder tests rebuild the parity from those
 * rows and compare it. The receiver tests wrap media and generated FEC in RED, leave some media
 * out, and expect the sink to hold byte-exact copies of what was left out. Media must reach the
 * encoder or generator in sequence order, with the marker bit on the last packet of a frame.
 */
#include <cstring>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtp_utility.h"
#include "rqse/rtp_rtcp/ulpfec/ulpfec_forward_error_correction.h"
#include "rqse/rtp_rtcp/ulpfec/ulpfec_generator.h"
#include "rqse/rtp_rtcp/ulpfec/ulpfec_receiver_impl.h"
#include "rqse/video/recovered_packet_receiver.h"
#include "testing/log_recorder.h"

namespace webrtc_qos {
namespace {

using Bytes = std::vector<uint8_t>;
using FecPacket = ForwardErrorCorrection::Packet;

constexpr uint32_t kUlpSsrc = 0x77;
// Both differ from the media payload type 96 that MakeUlpMedia writes: the first goes in the outer
// RTP header, the second in a RED block header to mark a FEC block.
constexpr uint8_t kUlpRedPt = 100;
constexpr uint8_t kUlpFecPt = 101;

// A media packet; `csrcs` and an extension make the header longer.
Bytes MakeUlpMedia(uint16_t seq,
                   size_t payload,
                   bool marker = false,
                   int csrcs = 0,
                   bool extension = false) {
  // The header is 12 bytes, plus 4 per CSRC, plus 8 for the extension: two CSRCs and an extension
  // give 28 bytes before the payload.
  Bytes d(12 + 4 * csrcs + (extension ? 8 : 0) + payload);
  d[0] = static_cast<uint8_t>(0x80 | (extension ? 0x10 : 0) | csrcs);
  d[1] = static_cast<uint8_t>(96 | (marker ? 0x80 : 0));
  WriteBE16(&d[2], seq);
  // The timestamp differs per packet, so a recovered packet matches only if this field was rebuilt
  // too, not copied from a neighbour.
  WriteBE32(&d[4], 4000u + seq * 90);
  WriteBE32(&d[8], kUlpSsrc);
  size_t at = 12;
  for (int c = 0; c < csrcs; ++c, at += 4)
    WriteBE32(&d[at], 0xC0C0 + c);
  // This is the one-byte-header extension form of RFC 8285. The length field counts 32-bit words
  // after the four-byte prefix, so 1 covers the id byte and its three data bytes.
  if (extension) {
    d[at] = 0xBE;
    d[at + 1] = 0xDE;
    WriteBE16(&d[at + 2], 1);
    d[at + 4] = 0x12;  // id 1, 3 bytes
    d[at + 5] = 0xAA;
    d[at + 6] = 0xBB;
    d[at + 7] = 0xCC;
    at += 8;
  }
  // The pattern starts at a different value for nearby sequence numbers, so mixing up two packets
  // shows in the comparison. Values wrap at 256.
  for (size_t i = 0; i < payload; ++i)
    d[at + i] = static_cast<uint8_t>(seq * 5 + i);
  return d;
}

// Copies each packet into a list whose elements own their storage, so the byte vectors may be
// temporaries. The order of `media` is kept and becomes the order of the mask positions.
ForwardErrorCorrection::PacketList UlpList(const std::vector<Bytes>& media) {
  ForwardErrorCorrection::PacketList list;
  for (const Bytes& b : media) {
    auto p = std::make_unique<FecPacket>();
    std::memcpy(p->data, b.data(), b.size());
    p->length = b.size();
    list.push_back(std::move(p));
  }
  return list;
}

TEST(UlpfecMaskTest, QuotedRowsAndCoverage) {
  // Each entry of `rows` is the first mask byte of one FEC packet, with the most significant bit
  // standing for the first media packet. For k = 3, m = 2, 0xC0 protects packets 0 and 1 and 0xA0
  // protects packets 0 and 2.
  struct Row {
    UlpfecMaskType type;
    int k, m;
    std::vector<uint8_t> rows;
  } quoted[] = {
      {kFecMaskRandom, 1, 1, {0x80}},
      {kFecMaskRandom, 2, 1, {0xC0}},
      {kFecMaskRandom, 2, 2, {0xC0, 0x80}},
      {kFecMaskRandom, 3, 1, {0xE0}},
      {kFecMaskRandom, 3, 2, {0xC0, 0xA0}},
      {kFecMaskRandom, 3, 3, {0xC0, 0xA0, 0x60}},
      {kFecMaskRandom, 4, 1, {0xF0}},
      {kFecMaskRandom, 4, 2, {0xC0, 0xB0}},
      {kFecMaskRandom, 4, 3, {0xC0, 0xB0, 0x60}},
      {kFecMaskRandom, 4, 4, {0xC0, 0xA0, 0x30, 0x50}},
      {kFecMaskBursty, 2, 2, {0x80, 0xC0}},
      {kFecMaskBursty, 3, 2, {0xC0, 0xA0}},
      {kFecMaskBursty, 3, 3, {0x80, 0xC0, 0x60}},
      {kFecMaskBursty, 4, 2, {0xA0, 0xD0}},
      {kFecMaskBursty, 4, 3, {0xC0, 0x60, 0x90}},
      {kFecMaskBursty, 4, 4, {0x80, 0xC0, 0x60, 0x30}},
  };
  for (const Row& q : quoted) {
    for (int r = 0; r < q.m; ++r) {
      uint8_t row[2];
      UlpfecMaskRow(q.type, q.k, q.m, r, row, 2);
      EXPECT_EQ(row[0], q.rows[r]) << q.k << "," << q.m << " row " << r;
      EXPECT_EQ(row[1], 0);
    }
  }
  // Twelve packets run past the first mask byte: eight bits fill 0xFF and the other four sit at
  // the top of the second byte, 0xF0.
  uint8_t row12[2];
  UlpfecMaskRow(kFecMaskRandom, 12, 1, 0, row12, 2);
  EXPECT_EQ(row12[0], 0xFF);
  EXPECT_EQ(row12[1], 0xF0);
  // Every block covers every media packet and nothing beyond k.
  for (UlpfecMaskType type : {kFecMaskRandom, kFecMaskBursty}) {
    for (int k = 1; k <= 48; ++k) {
      // A mask row takes 2 bytes for up to 16 media packets and 6 bytes for up to 48, so k = 17 is
      // the first to need the long form.
      const size_t bytes = k <= 16 ? 2 : 6;
      for (int m = 1; m <= k; ++m) {
        std::vector<int> covered(48, 0);
        for (int r = 0; r < m; ++r) {
          uint8_t row[6];
          UlpfecMaskRow(type, k, m, r, row, bytes);
          for (size_t bit = 0; bit < bytes * 8; ++bit)
            covered[bit] += (row[bit / 8] >> (7 - bit % 8)) & 1;
        }
        // The counters span 48 positions even for a short mask, where 16 to 47 simply stay zero.
        // With k = 5, positions 0 to 4 need at least one row and 5 to 47 must have none.
        for (int j = 0; j < 48; ++j) {
          if (j < k)
            ASSERT_GT(covered[j], 0) << type << " " << k << "," << m;
          else
            ASSERT_EQ(covered[j], 0) << type << " " << k << "," << m;
        }
      }
    }
  }
}

TEST(UlpfecEncodeTest, FecCountsGapsAndSpans) {
  // Factor 0 gives no FEC, yet the smallest nonzero factor still gives one packet for a single
  // media packet. Factor 128 gives half as many as the media packets, and 255 gives one for each
  // of 48.
  struct Count {
    int k, factor, fec;
  } counts[] = {{5, 0, 0}, {1, 1, 1}, {10, 128, 5}, {48, 255, 48}};
  for (const Count& c : counts)
    EXPECT_EQ(ForwardErrorCorrection::NumFecPackets(c.k, c.factor), c.fec);

  auto fec = ForwardErrorCorrection::CreateUlpfec(kUlpSsrc);
  std::list<FecPacket*> out;
  // 100, 101, 103 with one FEC packet: the hole is a zero bit.
  ASSERT_EQ(
      fec->EncodeFec(UlpList({MakeUlpMedia(100, 10), MakeUlpMedia(101, 20),
                              MakeUlpMedia(103, 30)}),
                     60, 0, false, kFecMaskRandom, &out),
      0);
  ASSERT_EQ(out.size(), 1u);
  const uint8_t* h = out.front()->data;
  // The row for three packets is 0xE0, but mask bits count sequence numbers from the base: offsets
  // 0, 1 and 3 are set, giving binary 1101 0000.
  EXPECT_EQ(h[12], 0xD0);
  EXPECT_EQ(h[13], 0x00);
  EXPECT_EQ(h[0] & 0xC0, 0);                 // E = 0, L = 0
  EXPECT_EQ(ReadBE16(h + 2), 100);           // sequence number base
  EXPECT_EQ(ReadBE16(h + 8), 10 ^ 20 ^ 30);  // length recovery
  EXPECT_EQ(ReadBE16(h + 10), out.front()->length - 14);
  // A short-mask FEC packet has 14 bytes of headers, then parity as long as the longest protected
  // payload, here 30. Shorter payloads count as if padded with zeros.
  EXPECT_EQ(out.front()->length, 14u + 30);
  // Factor 0: nothing; a span of 49: refused.
  out.clear();
  EXPECT_EQ(fec->EncodeFec(UlpList({MakeUlpMedia(1, 10)}), 0, 0, false,
                           kFecMaskRandom, &out),
            0);
  EXPECT_TRUE(out.empty());
  // The limit is on the sequence span, not the packet count: 100 to 148 covers 49 positions
  // although only two packets are given, while 100 to 147 covers 48 and is accepted.
  EXPECT_EQ(
      fec->EncodeFec(UlpList({MakeUlpMedia(100, 10), MakeUlpMedia(148, 10)}),
                     255, 0, false, kFecMaskRandom, &out),
      -1);
  EXPECT_EQ(
      fec->EncodeFec(UlpList({MakeUlpMedia(100, 10), MakeUlpMedia(147, 10)}),
                     128, 0, false, kFecMaskRandom, &out),
      0);
  EXPECT_EQ(out.front()->data[0] & 0x40, 0x40);  // 48 positions: long mask
  // A packet whose parity would not fit behind the header is refused, not
  // written past the FEC packet: 1494 bytes fit, 1495 do not.
  out.clear();
  EXPECT_EQ(fec->EncodeFec(UlpList({MakeUlpMedia(1, 1494 - 12)}), 255, 0, false,
                           kFecMaskRandom, &out),
            0);
  EXPECT_EQ(out.front()->length, 14u + 1494 - 12);
  out.clear();
  EXPECT_EQ(fec->EncodeFec(UlpList({MakeUlpMedia(1, 1495 - 12)}), 255, 0, false,
                           kFecMaskRandom, &out),
            -1);
}

// Unequal protection: the first rows protect only the important packets
// (block [i][f], f = min(i, m / 2)), the rest is block [k][m - f].
TEST(UlpfecEncodeTest, UnequalProtectionRows) {
  struct Case {
    int k, factor, important;
    bool unequal;
    int protected_rows;  // f
  } cases[] = {
      {10, 128, 3, true, 2},   // m = 5
      {10, 128, 1, true, 1},   // f limited by i
      {10, 128, 3, false, 0},  // switch off
      {10, 128, 0, true, 0},   // nothing important
      {10, 1, 3, true, 0},     // m = 1
      {6, 255, 6, true, 3},    // m = 6, every packet important
  };
  std::vector<Bytes> media;
  // Payloads grow from 10 to 73 bytes, so rows that name different packets give different length
  // XORs and parity that depends on the zero padding.
  for (int n = 0; n < 10; ++n)
    media.push_back(MakeUlpMedia(static_cast<uint16_t>(500 + n), 10 + 7 * n));
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.k << " " << c.factor << " "
                                      << c.important << " " << c.unequal);
    auto fec = ForwardErrorCorrection::CreateUlpfec(kUlpSsrc);
    std::list<FecPacket*> out;
    const std::vector<Bytes> group(media.begin(), media.begin() + c.k);
    ASSERT_EQ(fec->EncodeFec(UlpList(group), c.factor, c.important, c.unequal,
                             kFecMaskRandom, &out),
              0);
    const int m = ForwardErrorCorrection::NumFecPackets(c.k, c.factor);
    ASSERT_EQ(static_cast<int>(out.size()), m);
    int r = 0;
    for (const FecPacket* p : out) {
      uint8_t want[2];
      // The first f rows come from the small block over the important packets, and the rest
      // restart at row 0 of the other block. In the first case rows 0 and 1 are those of block
      // [3][2], and rows 2 to 4 are rows 0 to 2 of block [10][3].
      if (r < c.protected_rows) {
        UlpfecMaskRow(kFecMaskRandom, c.important, c.protected_rows, r, want,
                      2);
      } else {
        UlpfecMaskRow(kFecMaskRandom, c.k, m - c.protected_rows,
                      r - c.protected_rows, want, 2);
      }
      EXPECT_EQ(p->data[12], want[0]) << "row " << r;
      EXPECT_EQ(p->data[13], want[1]) << "row " << r;
      // The parity is the XOR of exactly the packets the row names.
      uint16_t length_xor = 0;
      Bytes parity(p->length - 14, 0);
      for (int n = 0; n < c.k; ++n) {
        if (!((want[n / 8] >> (7 - n % 8)) & 1))
          continue;
        // A row of the first block must not name a packet outside the important ones, which come
        // first in the group.
        ASSERT_TRUE(r >= c.protected_rows || n < c.important) << "row " << r;
        // Lengths are counted after the fixed 12-byte RTP header, matching the range that the
        // parity covers.
        length_xor ^= static_cast<uint16_t>(group[n].size() - 12);
        for (size_t b = 12; b < group[n].size(); ++b)
          parity[b - 12] ^= group[n][b];
      }
      EXPECT_EQ(ReadBE16(p->data + 8), length_xor) << "row " << r;
      EXPECT_EQ(Bytes(p->data + 14, p->data + p->length), parity)
          << "row " << r;
      ++r;
    }
  }
}

// Keeps a copy of every delivered packet in delivery order, so tests can tell received media from
// packets recovered later.
class UlpSink : public RecoveredPacketReceiver {
 public:
  void OnRecoveredPacket(const uint8_t* p, size_t n) override {
    packets.emplace_back(p, p + n);
  }
  std::vector<Bytes> packets;
};

class UlpRxTest : public ::testing::Test {
 protected:
  UlpRxTest() : receiver_(UlpfecReceiver::Create(kUlpSsrc, &sink_)) {}

  // Parses the RTP header, hands the packet to the receiver and runs FEC processing at once, so
  // anything recoverable reaches the sink before this returns. The result is that of adding the
  // packet; processing runs even when adding was refused.
  int AddRed(const Bytes& red) {
    RTPHeader header;
    RtpHeaderExtensionMap map;
    EXPECT_TRUE(RtpUtility::RtpHeaderParser(red.data(), red.size(), 0)
                    .Parse(&header, &map));
    const int result = receiver_->AddReceivedRedPacket(header, red.data(),
                                                       red.size(), kUlpFecPt);
    receiver_->ProcessReceivedFec();
    return result;
  }
  // Keeps the RTP header, with its marker bit, and swaps in the RED payload type. One block header
  // byte follows, with its top bit clear for the last block and the media payload type in the
  // rest. `header_length` must include CSRCs and extension, or the byte would land inside the
  // header.
  static Bytes RedMedia(const Bytes& media, size_t header_length) {
    Bytes red(media.begin(), media.begin() + header_length);
    red[1] = static_cast<uint8_t>((media[1] & 0x80) | kUlpRedPt);
    red.push_back(media[1] & 0x7F);
    red.insert(red.end(), media.begin() + header_length, media.end());
    return red;
  }
  // FEC packets of `media` as RED packets from the generator.
  static std::vector<Bytes> RedFec(const std::vector<Bytes>& media,
                                   int rate,
                                   uint16_t first_seq,
                                   size_t last_header_length = 12) {
    UlpfecGenerator generator;
    // With at most one frame per group, the marker on the last packet closes the group, so callers
    // set it there to get FEC out.
    generator.SetFecParameters({rate, 1, kFecMaskRandom});
    for (const Bytes& b : media)
      generator.AddRtpPacketAndGenerateFec(b.data(), b.size() - 12, 12);
    return generator.GetUlpfecPacketsAsRed(kUlpRedPt, kUlpFecPt, first_seq,
                                           last_header_length);
  }

  // Declared before the receiver, which gets its address in the constructor, so the sink is built
  // first and destroyed last.
  UlpSink sink_;
  std::unique_ptr<UlpfecReceiver> receiver_;
};

TEST_F(UlpRxTest, RecoversPacketElevenExactly) {
  const Bytes p10 = MakeUlpMedia(10, 100);
  // The lost packet has a marker, two CSRCs and an extension: 12 + 8 + 8 = 28 header bytes that
  // recovery has to restore along with the payload.
  const Bytes p11 = MakeUlpMedia(11, 57, true, 2, true);
  // The FEC packet travels with the last media packet's full header.
  const auto fec = RedFec({p10, p11}, 100, 500, 28);
  ASSERT_EQ(fec.size(), 1u);
  ASSERT_EQ(AddRed(RedMedia(p10, 12)), 0);
  ASSERT_EQ(AddRed(fec[0]), 0);
  ASSERT_EQ(sink_.packets.size(), 2u);
  EXPECT_EQ(sink_.packets[0], p10);
  EXPECT_EQ(sink_.packets[1], p11);
  const FecPacketCounter counter = receiver_->GetPacketCounter();
  // The packet count includes FEC: one media packet and one FEC packet came in, and the recovered
  // one is counted apart.
  EXPECT_EQ(counter.num_packets, 2);
  EXPECT_EQ(counter.num_fec_packets, 1);
  EXPECT_EQ(counter.num_recovered_packets, 1);
}

// A group across the sequence wrap: distances are wrap-aware, so nothing is
// reset or dropped at 65535 -> 0.
TEST_F(UlpRxTest, GroupAcrossTheWrapRecovers) {
  std::vector<Bytes> media;
  // The 16-bit counter wraps by itself, giving 65533, 65534, 65535, 0, 1 and 2. The test must
  // therefore compare with != rather than <.
  for (uint16_t s = 65533; s != 3; ++s)
    media.push_back(MakeUlpMedia(s, 40 + s % 9, s == 2));
  const auto fec = RedFec(media, 64, 3);  // 2 FEC for 6 packets
  ASSERT_EQ(fec.size(), 2u);
  for (size_t n = 0; n < media.size(); ++n) {
    // Leaves out 65534 and 1, one on each side of the wrap, so both FEC packets are needed.
    if (n != 1 && n != 4)
      ASSERT_EQ(AddRed(RedMedia(media[n], 12)), 0);
  }
  for (const Bytes& f : fec)
    ASSERT_EQ(AddRed(f), 0);
  ASSERT_EQ(sink_.packets.size(), 6u);
  EXPECT_EQ(receiver_->GetPacketCounter().num_recovered_packets, 2);
  // The first four deliveries are the received media. The two recovered packets follow, and either
  // order is accepted.
  std::vector<Bytes> recovered(sink_.packets.begin() + 4, sink_.packets.end());
  EXPECT_TRUE((recovered[0] == media[1] && recovered[1] == media[4]) ||
              (recovered[0] == media[4] && recovered[1] == media[1]));
}

TEST_F(UlpRxTest, RedBlocksAndRefusals) {
  // Two blocks: a 200-byte media block, then a FEC block.
  const Bytes p1 = MakeUlpMedia(1, 200);
  const Bytes p2 = MakeUlpMedia(2, 50, true);
  const auto fec = RedFec({p1, p2}, 100, 9);
  ASSERT_EQ(fec.size(), 1u);
  Bytes two(p1.begin(), p1.begin() + 12);
  two[1] = kUlpRedPt;
  two.push_back(0x80 | 96);  // F bit, media PT
  two.push_back(0x00);       // timestamp offset 0
  // The 10-bit block length shares this byte with the low six bits of the timestamp offset. For
  // 200 the two high bits are 0 and the next byte holds the full value.
  two.push_back(0x00 | (200 >> 8));
  two.push_back(200 & 0xFF);
  two.push_back(kUlpFecPt);
  two.insert(two.end(), p1.begin() + 12, p1.end());
  // Skips the 12-byte RTP header and the single RED header byte, leaving the bare FEC payload as
  // the last block.
  two.insert(two.end(), fec[0].begin() + 13, fec[0].end());
  ASSERT_EQ(AddRed(two), 0);
  ASSERT_EQ(sink_.packets.size(), 2u);  // the media block, then 2 recovered
  EXPECT_EQ(sink_.packets[0].size(), 12u + 200);
  EXPECT_EQ(sink_.packets[1], p2);
  EXPECT_EQ(receiver_->GetPacketCounter().num_fec_packets, 1);

  ::test::LogRecorder log(rtc::LS_WARNING);
  Bytes offset = two;
  offset[14] = 0x04;  // timestamp offset 1
  EXPECT_EQ(AddRed(offset), -1);
  EXPECT_EQ(log.Count("Corrupt payload found."), 1);
  Bytes third = two;
  third[16] = 0x80 | kUlpFecPt;  // a second block header with F set
  EXPECT_EQ(AddRed(third), -1);
  EXPECT_EQ(log.Count("More than 2 blocks in packet not supported."), 1);
  // Cuts the packet at 15 bytes, one short of the end of the four-byte block header that starts at
  // byte 12.
  Bytes tiny(two.begin(), two.begin() + 15);
  EXPECT_EQ(AddRed(tiny), -1);
  Bytes long_block = two;
  // Sets all ten length bits, which claims a block of 1023 bytes, more than the packet holds.
  long_block[15] = 0xFF;
  long_block[14] = 0x03;
  EXPECT_EQ(AddRed(long_block), -1);
  EXPECT_EQ(log.Count("Block length longer than packet."), 1);
}

TEST(UlpfecGeneratorTest, MaxFecFrames) {
  struct Case {
    int max_frames;
    int rate;
    std::vector<size_t> fec_after_frame;
  } cases[] = {
      // One frame per group: every frame end makes FEC.
      {1, 30, {1, 1, 1}},
      // Three frames of one packet at a low rate: the overhead test fails
      // until the third frame closes the group.
      {3, 30, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    UlpfecGenerator generator;
    generator.SetFecParameters({c.rate, c.max_frames, kFecMaskRandom});
    uint16_t seq = 0;
    for (size_t frame = 0; frame < c.fec_after_frame.size(); ++frame) {
      // The marker on every packet makes each one a whole frame, so the loop index counts frames.
      const Bytes p = MakeUlpMedia(seq++, 100, true);
      ASSERT_EQ(generator.AddRtpPacketAndGenerateFec(p.data(), 100, 12), 0);
      EXPECT_EQ(generator.NumAvailableFecPackets(), c.fec_after_frame[frame])
          << c.max_frames << " frame " << frame;
      // Taking the packets out empties the generator, so the next expected count covers only what
      // later frames add.
      if (generator.NumAvailableFecPackets())
        generator.GetUlpfecPacketsAsRed(kUlpRedPt, kUlpFecPt, 1000, 12);
    }
  }
}

}  // namespace
}  // namespace webrtc_qos
