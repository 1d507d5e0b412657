// Feedback messages: PLI, rapid resynchronisation, FIR, REMB,
// RPSI, VBCM, NACK, TMMBR and TMMBN.
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/rtp_rtcp/rtcp_packet/fir.h"
#include "rqse/rtp_rtcp/rtcp_packet/nack.h"
#include "rqse/rtp_rtcp/rtcp_packet/pli.h"
#include "rqse/rtp_rtcp/rtcp_packet/rapid_resync_request.h"
#include "rqse/rtp_rtcp/rtcp_packet/remb.h"
#include "rqse/rtp_rtcp/rtcp_packet/rpsi.h"
#include "rqse/rtp_rtcp/rtcp_packet/tmmbn.h"
#include "rqse/rtp_rtcp/rtcp_packet/tmmbr.h"
#include "rqse/rtp_rtcp/rtcp_packet/vbcm.h"
#include "rqse/testing/rtcp_test_helpers.h"

namespace webrtc_qos {
namespace rtcp {
namespace {

using rtcp_test::Build;
using rtcp_test::Bytes;
using rtcp_test::Collector;
using rtcp_test::ParseInto;

// Sender SSRC 1 and media SSRC 2 in network byte order. RunParseTable checks for these two values,
// so both have to change together.
const Bytes kSsrcs = {0, 0, 0, 1, 0, 0, 0, 2};

// Builds the expected bytes by hand, so that Create is compared with something other than itself.
// The length field counts the words after the header: 8 bytes of fci make a 16-byte payload,
// length 4 and 20 bytes in all. The division rounds down, so an fci that is not a multiple of 4
// leaves bytes beyond the declared end.
Bytes Feedback(uint8_t fmt, uint8_t type, const Bytes& fci) {
  Bytes payload = kSsrcs;
  payload.insert(payload.end(), fci.begin(), fci.end());
  Bytes out = {static_cast<uint8_t>(0x80 | fmt), type, 0,
               static_cast<uint8_t>(payload.size() / 4)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// One row of a parse table: the bytes to parse, the expected result and a part of the expected log
// text. An empty log string means the log is not checked.
struct ParseCase {
  Bytes fci;  // after the two SSRCs
  bool ok;
  std::string log;
};

// Wraps each row in a header with the packet class's own message type and parses it. The caller
// passes the RTCP packet type, 205 for transport-layer or 206 for payload-specific feedback.
template <typename Packet>
void RunParseTable(uint8_t type, const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    // The capture and the packet are new for each row, so neither a log line nor a field from an
    // earlier row can make this one pass.
    tavo_test::ScopedLogCapture log;
    Packet packet;
    EXPECT_EQ(
        ParseInto(Feedback(Packet::kFeedbackMessageType, type, c.fci), &packet),
        c.ok)
        << c.log << " " << ::testing::PrintToString(c.fci);
    if (!c.log.empty())
      EXPECT_TRUE(log.Contains(c.log)) << c.log << "\n" << log.All();
    // The SSRCs are compared only after success; a refused packet makes no promise about its
    // fields.
    if (c.ok) {
      EXPECT_EQ(packet.sender_ssrc(), 1u);
      EXPECT_EQ(packet.media_ssrc(), 2u);
    }
  }
}

TEST(RtcpPliTest, ParseAndCreate) {
  Pli pli;
  pli.SetSenderSsrc(1);
  pli.SetMediaSsrc(2);
  EXPECT_EQ(Build(pli), Feedback(1, 206, {}));
  // A PLI payload below 8 bytes: a header with length 1.
  const Bytes short_block = {0x81, 206, 0, 1, 0, 0, 0, 1};
  tavo_test::ScopedLogCapture log;
  Pli parsed;
  EXPECT_FALSE(ParseInto(short_block, &parsed));
  EXPECT_TRUE(
      log.Contains("<RQSE> Packet is too small to be a valid PLI packet"));
  // PLI needs the two SSRCs but tolerates more: the second row has a 12-byte payload and still
  // parses.
  RunParseTable<Pli>(206, {{{}, true, ""}, {{0, 0, 0, 0}, true, ""}});
}

TEST(RtcpRapidResyncRequestTest, ExactlyEightBytes) {
  RapidResyncRequest rrr;
  rrr.SetSenderSsrc(1);
  rrr.SetMediaSsrc(2);
  EXPECT_EQ(Build(rrr), Feedback(5, 205, {}));
  // Unlike PLI, this message has a fixed size, so four extra bytes are enough to refuse it.
  RunParseTable<RapidResyncRequest>(
      205, {{{}, true, ""},
            {{0, 0, 0, 0},
             false,
             "<RQSE> Packet payload size should be 8 instead of 12 to be a "
             "valid Rapid Resynchronisation Request"}});
}

TEST(RtcpFirTest, ParseTableAndRoundTrip) {
  // The rows give 0, 1 and 1.5 entries of 8 bytes; only the whole entry parses.
  RunParseTable<Fir>(
      206, {{{}, false, "<RQSE> Packet is too small to be a valid FIR packet."},
            {{0, 0, 0, 9, 7, 0, 0, 0}, true, ""},
            {{0, 0, 0, 9, 7, 0, 0, 0, 1, 2, 3, 4},
             false,
             "<RQSE> Invalid size for a valid FIR packet."}});
  Fir fir;
  fir.SetSenderSsrc(1);
  fir.SetMediaSsrc(2);
  fir.AddRequestTo(0x0A0B0C0D, 5);
  // 255 is the largest sequence number that fits the one-byte field.
  fir.AddRequestTo(7, 255);
  const Bytes bytes = Build(fir);
  // Each entry is a big-endian SSRC, the sequence number and three zero bytes, so 0x0A0B0C0D with
  // number 5 becomes 10, 11, 12, 13, 5, 0, 0, 0.
  EXPECT_EQ(
      bytes,
      Feedback(4, 206, {10, 11, 12, 13, 5, 0, 0, 0, 0, 0, 0, 7, 255, 0, 0, 0}));
  Fir parsed;
  ASSERT_TRUE(ParseInto(bytes, &parsed));
  ASSERT_EQ(parsed.requests().size(), 2u);
  EXPECT_EQ(parsed.requests()[0].ssrc, 0x0A0B0C0Du);
  EXPECT_EQ(parsed.requests()[1].seq_nr, 255);
}

TEST(RtcpRembTest, BitrateEncodingAndLimits) {
  Remb remb;
  remb.SetSenderSsrc(1);
  remb.SetMediaSsrc(2);
  remb.SetBitrateBps(1500000);
  ASSERT_TRUE(remb.SetSsrcs({0x11, 0x22}));
  const Bytes bytes = Build(remb);
  // 1500000 = 187500 × 2^3.
  EXPECT_EQ(bytes, Feedback(15, 206,
                            {'R', 'E', 'M', 'B', 2, (3 << 2) | 0x02, 0xDC, 0x6C,
                             0, 0, 0, 0x11, 0, 0, 0, 0x22}));
  Remb parsed;
  ASSERT_TRUE(ParseInto(bytes, &parsed));
  EXPECT_EQ(parsed.bitrate_bps(), 1500000u);
  EXPECT_EQ(parsed.ssrcs(), (std::vector<uint32_t>{0x11, 0x22}));

  // The SSRC count is a single byte on the wire, so 255 entries are the most a packet can carry.
  EXPECT_TRUE(remb.SetSsrcs(std::vector<uint32_t>(255, 1)));
  tavo_test::ScopedLogCapture log;
  EXPECT_FALSE(remb.SetSsrcs(std::vector<uint32_t>(256, 1)));
  EXPECT_TRUE(log.Contains("<RQSE> Not enough space for all given SSRCs."));
  // A refused list leaves the one set before in place.
  EXPECT_EQ(remb.ssrcs().size(), 255u);

  // The rows fail in turn on size, identifier, SSRC count and bitrate. With exponent 63, mantissa
  // 1 gives 2^63, which still fits 64 bits, while mantissa 2 would need 2^64. A bitrate of zero is
  // valid.
  RunParseTable<Remb>(
      206, {{{'R', 'E', 'M', 'B'},
             false,
             "<RQSE> Payload length 12 is too small for Remb packet."},
            {{'R', 'E', 'M', 'X', 0, 0, 0, 1},
             false,
             "<RQSE> REMB identifier not found, not a REMB packet."},
            {{'R', 'E', 'M', 'B', 1, 0, 0, 1},
             false,
             "<RQSE> Payload size 16 does not match 1 ssrcs."},
            // Exponent 63, mantissa 2: past 64 bits.
            {{'R', 'E', 'M', 'B', 0, 63 << 2, 0, 2},
             false,
             "<RQSE> Invalid remb bitrate value : 2*2^63"},
            {{'R', 'E', 'M', 'B', 0, 63 << 2, 0, 1}, true, ""},
            {{'R', 'E', 'M', 'B', 0, 0, 0, 0}, true, ""}});
}

TEST(RtcpRpsiTest, FortyEightBitPictureId) {
  Rpsi rpsi;
  rpsi.SetSenderSsrc(1);
  rpsi.SetMediaSsrc(2);
  rpsi.SetPayloadType(100);
  rpsi.SetPictureId(258 | (uint64_t{0xFFFF} << 48));  // bits above 47 dropped
  tavo_test::ScopedLogCapture log;
  const Bytes bytes = Build(rpsi);
  // The fci is a padding count of 0, payload type 100 and six id bytes; 258 is 0x0102, hence the
  // final 1, 2. With 4 header bytes and 8 for the SSRCs this makes 20.
  EXPECT_EQ(bytes, Feedback(3, 206, {0, 100, 0, 0, 0, 0, 1, 2}));
  EXPECT_EQ(bytes.size(), 20u);
  // The log shows the id with its high bits still set, so they are dropped when the bytes are
  // written and not in SetPictureId.
  EXPECT_TRUE(log.Contains("<RQSE> Rpsi::Create() picture_id_= " +
                           std::to_string(258 | (uint64_t{0xFFFF} << 48)) +
                           ", BlockLength()= 20, pt=100"));
  Rpsi parsed;
  ASSERT_TRUE(ParseInto(bytes, &parsed));
  EXPECT_EQ(parsed.picture_id(), 258u);
  EXPECT_EQ(parsed.payload_type(), 100);
  EXPECT_EQ(parsed.BlockLength(), 20u);

  // The first fci byte counts padding bits at the end. 12 is not a whole number of bytes, 16 would
  // use up the entire two-byte id, and 8 removes just the last byte.
  RunParseTable<Rpsi>(
      206,
      {{{}, false, "<RQSE> Packet is too small to be a valid RPSI packet."},
       {{0, 100, 1, 2}, true, ""},
       {{12, 100, 0, 0, 0, 0, 1, 2},
        false,
        "<RQSE> Unknown rpsi packet with fractional number of bytes."},
       {{16, 100, 1, 2},
        false,
        "<RQSE> Too many padding bytes in a RPSI packet."},
       {{8, 0xE4, 0, 0, 1, 2, 3, 0xFF}, true, ""}});
  const Bytes long_id =
      Feedback(3, 206, {0, 1, 9, 9, 9, 9, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0});
  // Fourteen id bytes: only the last eight remain.
  ASSERT_TRUE(ParseInto(long_id, &parsed));
  EXPECT_EQ(parsed.picture_id(), 0x0304050607080000u);
  // The same object is parsed again, so the long id from before must not leak into the new one. In
  // 0xE4 the top bit is not part of the payload type, which leaves 0x64.
  ASSERT_TRUE(
      ParseInto(Feedback(3, 206, {8, 0xE4, 0, 0, 1, 2, 3, 0xFF}), &parsed));
  EXPECT_EQ(parsed.picture_id(), 0x10203u);  // the padding byte left out
  EXPECT_EQ(parsed.payload_type(), 0x64);
}

TEST(RtcpVbcmTest, SystemLayoutAndF9) {
  Vbcm vbcm;
  vbcm.SetSenderSsrc(1);
  vbcm.SetMediaSsrc(2);
  // The 64-bit value holds the payload type from bit 48, the octet count from bit 32 and up to
  // four octets in the low 32 bits, the first of them in the highest byte. Here that is type 5,
  // count 1 and octet 1.
  vbcm.SetVbcmString((uint64_t{5} << 48) | (uint64_t{1} << 32) | (1u << 24));
  EXPECT_EQ(vbcm.BlockLength(), 24u);
  tavo_test::ScopedLogCapture log;
  const Bytes bytes = Build(vbcm);
  EXPECT_EQ(bytes, Feedback(7, 206, {0, 0, 0, 0, 0, 5, 0, 1, 1, 0, 0, 0}));
  EXPECT_TRUE(log.Contains("<RQSE> Vbcm::Create() vbcm_string= " +
                           std::to_string(vbcm.vbcm_string()) +
                           ", BlockLength()= 24"));
  Vbcm parsed;
  ASSERT_TRUE(ParseInto(bytes, &parsed));
  EXPECT_EQ(parsed.payload_type(), 5);
  EXPECT_EQ(parsed.length(), 1);
  // Parsing puts the octets at the low end: the single octet set as 1 << 24 comes back as 1.
  EXPECT_EQ(parsed.octet_string(), 1u);

  // Lengths outside 1 to 4 are refused with a line, nothing written.
  for (uint64_t length : {0, 5, 255}) {
    Vbcm bad;
    bad.SetVbcmString((uint64_t{5} << 48) | (length << 32));
    tavo_test::ScopedLogCapture bad_log;
    EXPECT_TRUE(Build(bad).empty());
    EXPECT_TRUE(bad_log.Contains("<RQSE> VBCM length " +
                                 std::to_string(length) +
                                 " is outside 1 to 4; not sent."));
  }
  // Octets start at payload byte 16, so a count of 4 ends exactly at 20 and a count of 5 would end
  // at 21. A count of 0 parses if the field itself is there, although Create refuses to send it.
  RunParseTable<Vbcm>(
      206,
      {{{}, false, "<RQSE> Packet is too small to be a valid VBCM packet."},
       // The length field lies past a 12-byte payload.
       {{0, 0, 0, 0},
        false,
        "<RQSE> VBCM octet string of 0 bytes does not fit a payload of 12 "
        "bytes."},
       {{0, 0, 0, 0, 0, 5, 0, 4, 1, 2, 3, 4}, true, ""},
       {{0, 0, 0, 0, 0, 5, 0, 0}, true, ""},
       // Octets that would end past the payload.
       {{0, 0, 0, 0, 0, 5, 0, 5, 1, 2, 3, 4},
        false,
        "<RQSE> VBCM octet string of 5 bytes does not fit a payload of 20 "
        "bytes."},
       {{0, 0, 0, 0, 0, 5, 0xFF, 0xFF, 1, 2, 3, 4},
        false,
        "<RQSE> VBCM octet string of 65535 bytes does not fit"}});
}

TEST(RtcpNackTest, PacksAsGivenAndUnpacks) {
  struct Case {
    std::vector<uint16_t> ids;
    std::vector<std::pair<uint16_t, uint16_t>> packed;
  };
  // Bit n stands for first id + 1 + n. From 100, id 101 sets bit 0 and 116 sets bit 15, giving
  // 0x8001; 117 is one too far and starts a new item. The difference wraps at 16 bits, so 0
  // follows 65535 as bit 0, while going from 10 back to 5, or repeating 7, gives a distance above
  // 15 and a new item.
  const Case kCases[] = {
      {{100, 101, 116, 117}, {{100, 0x8001}, {117, 0}}},
      {{65535, 0, 1}, {{65535, 0x0003}}},
      // Unsorted and repeated ids are packed as given.
      {{10, 5, 11}, {{10, 0}, {5, 1 << 5}}},
      {{7, 7}, {{7, 0}, {7, 0}}},
  };
  for (const Case& c : kCases) {
    Nack nack;
    nack.SetSenderSsrc(1);
    nack.SetMediaSsrc(2);
    nack.SetPacketIds(c.ids.data(), c.ids.size());
    ASSERT_EQ(nack.packed().size(), c.packed.size());
    for (size_t i = 0; i < c.packed.size(); ++i) {
      EXPECT_EQ(nack.packed()[i].first_pid, c.packed[i].first);
      EXPECT_EQ(nack.packed()[i].bitmask, c.packed[i].second);
    }
    Nack parsed;
    ASSERT_TRUE(ParseInto(Build(nack), &parsed));
    ASSERT_EQ(parsed.packed().size(), c.packed.size());
  }
  Nack nack;
  const uint16_t ids[] = {100, 101, 116, 117};
  nack.SetPacketIdsWithExtra(ids, 4, 119);
  EXPECT_EQ(nack.packet_ids(),
            (std::vector<uint16_t>{100, 101, 116, 117, 119}));
  ASSERT_EQ(nack.packed().size(), 2u);
  // The extra id joins the item that starts at 117: 119 - 117 - 1 = 1, so bit 1 is set.
  EXPECT_EQ(nack.packed()[1].bitmask, 0x0002);
  Nack parsed;
  ASSERT_TRUE(ParseInto(Build(nack), &parsed));
  EXPECT_EQ(parsed.packet_ids(),
            (std::vector<uint16_t>{100, 101, 116, 117, 119}));

  // Two bytes of fci round down to a declared payload of 8, which is why the log names 8 and not
  // 10. The smallest valid NACK has one item with an empty bitmask.
  RunParseTable<Nack>(
      205,
      {{{0, 100}, false, "<RQSE> Payload length 8 is too small for a Nack."},
       {{0, 100, 0, 0}, true, ""}});
}

TEST(RtcpNackTest, SplitsIntoWholeBlocks) {
  Nack nack;
  nack.SetSenderSsrc(1);
  nack.SetMediaSsrc(2);
  std::vector<uint16_t> ids;
  // Ids 100 apart are beyond the 16 that a bitmask reaches, so ten ids make ten items.
  for (uint16_t i = 0; i < 10; ++i)
    ids.push_back(static_cast<uint16_t>(i * 100));  // one item each
  nack.SetPacketIds(ids.data(), ids.size());
  ASSERT_EQ(nack.packed().size(), 10u);
  Collector collector;
  uint8_t buffer[32];
  size_t index = 0;
  ASSERT_TRUE(nack.Create(buffer, &index, sizeof(buffer), &collector));
  // 5 items filled the buffer (32 bytes), it was handed out, then 5 more.
  ASSERT_EQ(collector.packets.size(), 1u);
  EXPECT_EQ(collector.packets[0].size(), 32u);
  // The last block is not handed to the callback; it stays in the buffer for the caller to send.
  EXPECT_EQ(index, 32u);
  std::vector<uint16_t> all;
  // Each block is parsed by itself, which shows that both carry a full header and SSRCs. Joined in
  // order they must give back the original ids.
  for (const Bytes& block :
       {collector.packets[0], Bytes(buffer, buffer + 32)}) {
    Nack part;
    ASSERT_TRUE(ParseInto(block, &part));
    EXPECT_EQ(part.packed().size(), 5u);
    all.insert(all.end(), part.packet_ids().begin(), part.packet_ids().end());
  }
  EXPECT_EQ(all, ids);

  // No items: nothing written, true.
  Nack empty;
  index = 0;
  EXPECT_TRUE(empty.Create(buffer, &index, sizeof(buffer), &collector));
  EXPECT_EQ(index, 0u);
  // Fifteen bytes left: the filled part goes first.
  index = 17;
  // One item needs 12 + 4 = 16 bytes, so 15 are not enough. The 17 bytes already there are handed
  // out, then a full block of 5 items, and the last 5 stay in the buffer: two more packets, three
  // in all.
  ASSERT_TRUE(nack.Create(buffer, &index, sizeof(buffer), &collector));
  EXPECT_EQ(collector.packets.size(), 3u);
  EXPECT_EQ(collector.packets[1].size(), 17u);
  // A buffer too small for even one item: false.
  index = 0;
  EXPECT_FALSE(nack.Create(buffer, &index, 15, &collector));
}

TEST(RtcpTmmbTest, ItemsAndPackets) {
  // The mantissa has 17 bits, at most 131071. 131071 therefore goes out as it is, 131072 becomes
  // 65536 × 2, and 1000000 needs three halvings to reach 125000.
  const struct {
    uint64_t bitrate;
    uint32_t exponent;
    uint32_t mantissa;
  } kItems[] = {{100000, 0, 100000},
                {1000000, 3, 125000},
                {131071, 0, 131071},
                {131072, 1, 65536}};
  for (const auto& c : kItems) {
    TmmbItem item(0x01020304, c.bitrate, 40);
    uint8_t bytes[8];
    item.Create(bytes);
    // The second word holds the exponent in its top 6 bits, then the 17-bit mantissa, then 9 bits
    // of packet overhead.
    const uint32_t compact =
        (bytes[4] << 24) | (bytes[5] << 16) | (bytes[6] << 8) | bytes[7];
    EXPECT_EQ(compact >> 26, c.exponent);
    EXPECT_EQ((compact >> 9) & 0x1FFFF, c.mantissa);
    EXPECT_EQ(compact & 0x1FF, 40u);
    TmmbItem parsed;
    ASSERT_TRUE(parsed.Parse(bytes));
    // The bitrates in the table divide evenly by their power of two, so the round trip is exact;
    // others could lose low bits.
    EXPECT_EQ(parsed.bitrate_bps(), c.bitrate);
    EXPECT_EQ(parsed.packet_overhead(), 40);
  }
  // Exponent 63 with a mantissa of 2 overflows.
  const uint8_t overflow[8] = {0, 0, 0, 1, 63 << 2, 0, 2 << 1, 0};
  tavo_test::ScopedLogCapture log;
  TmmbItem item;
  EXPECT_FALSE(item.Parse(overflow));
  EXPECT_TRUE(log.Contains("<RQSE> Invalid tmmb bitrate value : 2*2^63"));

  Tmmbr tmmbr;
  tmmbr.SetSenderSsrc(1);
  tmmbr.SetMediaSsrc(2);
  // 511 is the largest overhead that fits in 9 bits.
  tmmbr.AddTmmbr(TmmbItem(7, 1000000, 511));
  Tmmbr parsed_r;
  const Bytes r = Build(tmmbr);
  EXPECT_EQ(r[0], 0x83);
  EXPECT_EQ(r[1], 205);
  ASSERT_TRUE(ParseInto(r, &parsed_r));
  ASSERT_EQ(parsed_r.items().size(), 1u);
  EXPECT_EQ(parsed_r.items()[0].packet_overhead(), 511);
  // A TMMBR needs at least one whole 8-byte item, and one item that cannot be read fails the
  // packet.
  RunParseTable<Tmmbr>(
      205, {{{}, false, "<RQSE> Payload length 8 is too small for a TMMBR."},
            {{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
             false,
             "<RQSE> Payload length 20 is not valid for a TMMBR."},
            {{0, 0, 0, 1, 0, 0, 0, 0}, true, ""},
            {{0, 0, 0, 1, 63 << 2, 0, 4, 0},
             false,
             "<RQSE> Invalid tmmb bitrate value : 2*2^63"}});
  // A TMMBN without items is valid, unlike a TMMBR, but half an item is still refused.
  RunParseTable<Tmmbn>(205,
                       {{{}, true, ""},
                        {{0, 0, 0, 1},
                         false,
                         "<RQSE> Payload length 12 is not valid for TMMBN."},
                        {{0, 0, 0, 1, 0, 0, 0, 0}, true, ""}});
  Tmmbn tmmbn;
  const Bytes n = Build(tmmbn);
  EXPECT_EQ(n, (Bytes{0x84, 205, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Written out by hand because Feedback puts in both SSRCs and cannot make a payload below 8
  // bytes.
  Bytes too_small = {0x84, 205, 0, 1, 0, 0, 0, 1};
  tavo_test::ScopedLogCapture small_log;
  Tmmbn parsed_n;
  EXPECT_FALSE(ParseInto(too_small, &parsed_n));
  EXPECT_TRUE(
      small_log.Contains("<RQSE> Payload length 4 is too small for TMMBN."));
}

}  // namespace
}  // namespace rtcp
}  // namespace webrtc_qos
