// Report packets: SR, RR and their blocks, SDES, BYE and XR.
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/rtp_rtcp/rtcp_packet/bye.h"
#include "rqse/rtp_rtcp/rtcp_packet/extended_reports.h"
#include "rqse/rtp_rtcp/rtcp_packet/receiver_report.h"
#include "rqse/rtp_rtcp/rtcp_packet/report_block.h"
#include "rqse/rtp_rtcp/rtcp_packet/sdes.h"
#include "rqse/rtp_rtcp/rtcp_packet/sender_report.h"
#include "rqse/testing/rtcp_test_helpers.h"

namespace webrtc_qos {
namespace rtcp {
namespace {

using rtcp_test::Build;
using rtcp_test::Bytes;
using rtcp_test::ParseInto;

// A block with a header of `count` and `type` around `payload`.
Bytes Block(uint8_t count, uint8_t type, const Bytes& payload) {
  // 0x80 is RTP version 2. The length field counts the 32-bit words after the header and rounds
  // down here, so a 27-byte payload is announced as 6 words, or 24 bytes. One byte of length is
  // enough up to 1020 bytes of payload.
  Bytes out = {static_cast<uint8_t>(0x80 | count), type, 0,
               static_cast<uint8_t>(payload.size() / 4)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Gives the fields different values, so that swapped or shifted ones show up in a comparison; the
// SSRC alone varies between calls.
ReportBlock MakeReportBlock(uint32_t ssrc) {
  ReportBlock block;
  block.SetMediaSsrc(ssrc);
  block.SetFractionLost(55);
  EXPECT_TRUE(block.SetCumulativeLost(0x123456));
  block.SetExtHighestSeqNum(0x01020304);
  block.SetJitter(77);
  block.SetLastSr(0xAABBCCDD);
  block.SetDelayLastSr(0x00010002);
  return block;
}

// Goes through the getters with EXPECT rather than ASSERT, so one wrong field does not hide the
// others.
void ExpectSameBlock(const ReportBlock& a, const ReportBlock& b) {
  EXPECT_EQ(a.source_ssrc(), b.source_ssrc());
  EXPECT_EQ(a.fraction_lost(), b.fraction_lost());
  EXPECT_EQ(a.cumulative_lost(), b.cumulative_lost());
  EXPECT_EQ(a.extended_high_seq_num(), b.extended_high_seq_num());
  EXPECT_EQ(a.jitter(), b.jitter());
  EXPECT_EQ(a.last_sr(), b.last_sr());
  EXPECT_EQ(a.delay_since_last_sr(), b.delay_since_last_sr());
}

// Compares with hand-written bytes before parsing them back, since a round trip alone would miss a
// mistake made the same way in both directions.
TEST(RtcpReportBlockTest, WireLayoutAndLimits) {
  const ReportBlock block = MakeReportBlock(0x11223344);
  uint8_t bytes[24];
  block.Create(bytes);
  // The fraction lost is the single byte 55 at offset 4, and the three bytes of cumulative lost
  // follow it directly, which puts the next field on offset 8.
  EXPECT_EQ(
      Bytes(bytes, bytes + 24),
      (Bytes{0x11, 0x22, 0x33, 0x44, 55,   0x12, 0x34, 0x56, 1, 2, 3, 4,
             0,    0,    0,    77,   0xAA, 0xBB, 0xCC, 0xDD, 0, 1, 0, 2}));
  ReportBlock parsed;
  ASSERT_TRUE(parsed.Parse(bytes, 24));
  ExpectSameBlock(parsed, block);

  tavo_test::ScopedLogCapture log;
  // One byte below the block length, to hit the boundary of the size check.
  EXPECT_FALSE(parsed.Parse(bytes, 23));
  EXPECT_TRUE(log.Contains("<RQSE> Report Block should be 24 bytes long"));

  ReportBlock limits;
  // 16777215 is 2^24 - 1, the largest number three bytes can hold. The next one is refused, and
  // the getter must still return the value set before.
  EXPECT_TRUE(limits.SetCumulativeLost(16777215));
  EXPECT_EQ(limits.cumulative_lost(), 16777215u);
  EXPECT_FALSE(limits.SetCumulativeLost(16777216));
  EXPECT_EQ(limits.cumulative_lost(), 16777215u);
  EXPECT_TRUE(log.Contains(
      "<RQSE> Cumulative lost is too big to fit into Report Block"));
}

TEST(RtcpSenderReportTest, SizesAndCounts) {
  struct Case {
    uint8_t count;
    size_t payload_size;
    bool ok;
  };
  // The fixed part takes 24 bytes and a block another 24, so two blocks need 72. The 60-byte row
  // cuts the second block short, and the 20-byte row cuts the fixed part.
  const Case kCases[] = {
      {2, 60, false}, {2, 72, true}, {0, 24, true},
      {0, 20, false}, {2, 76, true},  // bytes after the last block are ignored
  };
  for (const Case& c : kCases) {
    tavo_test::ScopedLogCapture log;
    Bytes payload(c.payload_size, 0);
    // Byte 3 is the low byte of a big-endian 32-bit number, so the parser has to return plain 9.
    payload[3] = 9;  // sender SSRC
    SenderReport sr;
    EXPECT_EQ(ParseInto(Block(c.count, 200, payload), &sr), c.ok)
        << int{c.count} << "/" << c.payload_size;
    if (c.ok) {
      EXPECT_EQ(sr.sender_ssrc(), 9u);
      EXPECT_EQ(sr.report_blocks().size(), c.count);
    } else {
      EXPECT_TRUE(
          log.Contains("<RQSE> Packet is too small to contain all the data."));
    }
  }
}

// Fills the packet up to its block limit, so that the count field is tested at its largest value
// together with the round trip of the fixed fields.
TEST(RtcpSenderReportTest, RoundTripAnd31Blocks) {
  SenderReport sr;
  sr.SetSenderSsrc(0x01020304);
  sr.SetNtp(webrtc::NtpTime(0x11111111, 0x22222222));
  sr.SetRtpTimestamp(0x33333333);
  sr.SetPacketCount(1000);
  sr.SetOctetCount(200000);
  for (uint32_t i = 0; i < 31; ++i)
    EXPECT_TRUE(sr.AddReportBlock(MakeReportBlock(100 + i)));
  tavo_test::ScopedLogCapture log;
  // The refused block must leave no trace: the size and the count checked below still have to fit
  // 31 blocks.
  EXPECT_FALSE(sr.AddReportBlock(MakeReportBlock(999)));
  EXPECT_TRUE(log.Contains("<RQSE> Max report blocks reached."));
  const Bytes bytes = Build(sr);
  // Header 4, fixed part 24 and 31 * 24 = 744 for the blocks make 772 bytes.
  ASSERT_EQ(bytes.size(), 4u + 24 + 31 * 24);
  EXPECT_EQ(bytes[0], 0x80 | 31);
  EXPECT_EQ(bytes[1], 200);
  SenderReport parsed;
  ASSERT_TRUE(ParseInto(bytes, &parsed));
  EXPECT_EQ(parsed.sender_ssrc(), 0x01020304u);
  EXPECT_EQ(parsed.ntp().seconds(), 0x11111111u);
  EXPECT_EQ(parsed.ntp().fractions(), 0x22222222u);
  EXPECT_EQ(parsed.rtp_timestamp(), 0x33333333u);
  EXPECT_EQ(parsed.sender_packet_count(), 1000u);
  EXPECT_EQ(parsed.sender_octet_count(), 200000u);
  // An ASSERT, because the loop below indexes up to 30.
  ASSERT_EQ(parsed.report_blocks().size(), 31u);
  for (size_t i = 0; i < 31; ++i)
    ExpectSameBlock(parsed.report_blocks()[i], sr.report_blocks()[i]);
}

// Covers the size check first and then the full list of 31 blocks, as for the sender report but
// with a fixed part of 4 bytes.
TEST(RtcpReceiverReportTest, SizesRoundTripAnd31Blocks) {
  // One block needs 4 + 24 = 28 bytes and an empty report 4. Block rounds the odd sizes down to
  // words, so the header announces 24 bytes for the 27 row and none for the 3 row, and both fall
  // short.
  const struct {
    uint8_t count;
    size_t payload_size;
    bool ok;
  } kCases[] = {{1, 27, false}, {1, 28, true}, {0, 4, true}, {0, 3, false}};
  for (const auto& c : kCases) {
    ReceiverReport rr;
    EXPECT_EQ(ParseInto(Block(c.count, 201, Bytes(c.payload_size, 0)), &rr),
              c.ok);
  }
  ReceiverReport rr;
  rr.SetSenderSsrc(42);
  for (uint32_t i = 0; i < 31; ++i)
    EXPECT_TRUE(rr.AddReportBlock(MakeReportBlock(i)));
  tavo_test::ScopedLogCapture log;
  EXPECT_FALSE(rr.AddReportBlock(MakeReportBlock(999)));
  EXPECT_TRUE(log.Contains("<RQSE> Max report blocks reached."));
  const Bytes bytes = Build(rr);
  // The 8 bytes are the header and the sender SSRC; with 744 for the blocks the packet has 752.
  ASSERT_EQ(bytes.size(), 8u + 31 * 24);
  EXPECT_EQ(bytes[0], 0x80 | 31);
  ReceiverReport parsed;
  ASSERT_TRUE(ParseInto(bytes, &parsed));
  EXPECT_EQ(parsed.sender_ssrc(), 42u);
  ASSERT_EQ(parsed.report_blocks().size(), 31u);
  // The last block is compared because a wrong step from block to block would have added up by
  // then.
  ExpectSameBlock(parsed.report_blocks()[30], rr.report_blocks()[30]);
}

// Follows the padding of chunks: the items end with at least one zero byte, and the chunk is then
// filled up to a multiple of four.
TEST(RtcpSdesTest, ChunkSizes) {
  Sdes sdes;
  EXPECT_EQ(sdes.BlockLength(), 4u);
  ASSERT_TRUE(sdes.AddCName(0x01020304, "ab"));
  // The SSRC takes 4 bytes, type and length 2 and "ab" 2, which makes 8. The closing zero pushes
  // the chunk to 12, and with the 4-byte header the packet has 16.
  EXPECT_EQ(sdes.BlockLength(), 16u);
  ASSERT_TRUE(sdes.AddCName(0x05060708, "c"));
  // With "c" the chunk has 7 bytes before its closing zero, so that one byte completes 8 and no
  // more padding is added.
  EXPECT_EQ(sdes.BlockLength(), 24u);
  const Bytes bytes = Build(sdes);
  // 0x82 is version 2 with two chunks, and the length field is 24 / 4 - 1 = 5 because it leaves
  // out the header word.
  EXPECT_EQ(bytes, (Bytes{0x82, 202, 0, 5,                              //
                          1,    2,   3, 4, 1, 2, 'a', 'b', 0, 0, 0, 0,  // 12
                          5,    6,   7, 8, 1, 1, 'c', 0}));             // 8
  Sdes parsed;
  ASSERT_TRUE(ParseInto(bytes, &parsed));
  ASSERT_EQ(parsed.chunks().size(), 2u);
  EXPECT_EQ(parsed.chunks()[0].ssrc, 0x01020304u);
  EXPECT_EQ(parsed.chunks()[0].cname, "ab");
  EXPECT_EQ(parsed.chunks()[1].cname, "c");
  // The size must also come out right for chunks that were parsed rather than added.
  EXPECT_EQ(parsed.BlockLength(), 24u);
}

TEST(RtcpSdesTest, LimitsOf31ChunksAnd255Bytes) {
  Sdes sdes;
  for (uint32_t i = 0; i < 31; ++i)
    EXPECT_TRUE(sdes.AddCName(i, "x"));
  tavo_test::ScopedLogCapture log;
  // The chunk count shares the five-bit header field, so the 32nd chunk is refused and the first
  // byte stays 0x80 | 31.
  EXPECT_FALSE(sdes.AddCName(99, "x"));
  EXPECT_TRUE(log.Contains("<RQSE> Max SDES chunks reached."));
  EXPECT_EQ(Build(sdes)[0], 0x80 | 31);

  // The length byte never wraps.
  Sdes names;
  EXPECT_TRUE(names.AddCName(1, std::string(255, 'n')));
  const size_t length = names.BlockLength();
  // 256 would wrap to 0 in a one-byte length. The unchanged BlockLength shows that a refused name
  // is not counted towards the size either.
  EXPECT_FALSE(names.AddCName(2, std::string(256, 'n')));
  EXPECT_EQ(names.BlockLength(), length);
  ASSERT_EQ(names.chunks().size(), 1u);
  Sdes parsed;
  ASSERT_TRUE(ParseInto(Build(names), &parsed));
  EXPECT_EQ(parsed.chunks()[0].cname, std::string(255, 'n'));
}

// Runs the parser over good and broken payloads, checking the chunks it leaves behind and the line
// it logs.
TEST(RtcpSdesTest, ParseTable) {
  struct Case {
    uint8_t count;
    Bytes payload;
    bool ok;
    size_t chunks;  // after the parse (held ones when it failed)
    std::string log;
  };
  // A chunk is written as four SSRC bytes, then items of type, length and text up to a zero byte;
  // type 1 is the CNAME. Rows that fail expect 3 chunks, the ones held beforehand, while rows that
  // pass expect the parsed chunks in their place. A row with an empty log text makes no check on
  // the log.
  const Case kCases[] = {
      // Only a NAME item (type 2): dropped, the packet kept.
      {1,
       {0, 0, 0, 7, 2, 1, 'z', 0},
       true,
       0,
       "<RQSE> CNAME not found for ssrc 7"},
      // The second chunk without CNAME: one chunk fewer.
      {2,
       {0, 0, 0, 1, 1, 1, 'a', 0, 0, 0, 0, 2, 0, 0, 0, 0},
       true,
       1,
       "<RQSE> CNAME not found for ssrc 2"},
      {1, {0, 0, 0, 1, 1, 1, 'a', 0, 0, 0, 0, 0}, true, 1, ""},
      {1,
       {0, 0, 0, 1, 1, 1, 'a', 0, 0},
       true,
       1,
       "<RQSE> Invalid payload size 9 bytes for a valid Sdes packet. Size "
       "should be multiple of 4 bytes"},
      {2,
       {0, 0, 0, 1, 1, 1, 'a', 0},
       false,
       3,
       "<RQSE> Not enough space left for chunk #2"},
      {1,
       {0, 0, 0, 1, 2, 1, 'a', 3},
       false,
       3,
       "<RQSE> Unexpected end of packet while reading chunk #1. Expected to "
       "find size of the text."},
      {1,
       {0, 0, 0, 1, 1, 4, 'a', 'b'},
       false,
       3,
       "<RQSE> Unexpected end of packet while reading chunk #1. Expected to "
       "find text of size 4"},
      {1,
       {0, 0, 0, 1, 1, 1, 'a', 1, 1, 'b', 0, 0},
       false,
       3,
       "<RQSE> Found extra CNAME for same ssrc in chunk #1"},
  };
  for (const Case& c : kCases) {
    Sdes sdes;  // three chunks held before
    sdes.AddCName(11, "held1");
    sdes.AddCName(12, "held2");
    sdes.AddCName(13, "held3");
    tavo_test::ScopedLogCapture log;
    // Rounds up to words: the 9-byte row gets a length of 3, which is 12 bytes.
    Bytes block = {static_cast<uint8_t>(0x80 | c.count), 202, 0,
                   static_cast<uint8_t>((c.payload.size() + 3) / 4)};
    block.insert(block.end(), c.payload.begin(), c.payload.end());
    // A payload that is not whole words: the header still claims words, so
    // give the buffer those bytes.
    block.resize(4 + 4 * block[3], 0);
    const Bytes copy = block;
    CommonHeader header;
    ASSERT_TRUE(header.Parse(copy.data(), copy.size()));
    // Parse the exact payload given (as a header with padding would).
    CommonHeader exact = header;
    // Taken by the 9-byte row alone. The buffer has 12 payload bytes, so the padding bit 0x20 is
    // set and the last byte becomes 3, which makes the header report 9 again.
    if (c.payload.size() % 4 != 0) {
      Bytes with_padding = block;
      with_padding[0] |= 0x20;
      const size_t pad = with_padding.size() - 4 - c.payload.size();
      with_padding.back() = static_cast<uint8_t>(pad);
      ASSERT_TRUE(exact.Parse(with_padding.data(), with_padding.size()));
      // Called inside this scope, while with_padding, the buffer that exact was parsed from, still
      // exists.
      EXPECT_EQ(sdes.Parse(exact), c.ok);
    } else {
      EXPECT_EQ(sdes.Parse(header), c.ok);
    }
    EXPECT_EQ(sdes.chunks().size(), c.chunks) << c.log;
    // The first chunk is still the old one, so a failed parse did not replace the list halfway.
    if (!c.ok)
      EXPECT_EQ(sdes.chunks()[0].cname, "held1");
    if (!c.log.empty())
      EXPECT_TRUE(log.Contains(c.log)) << c.log << "\n" << log.All();
  }
}

// Covers the split of the SSRC list into sender and CSRCs, and the optional reason text behind it.
TEST(RtcpByeTest, ParseTable) {
  struct Case {
    uint8_t count;
    Bytes payload;
    bool ok;
    uint32_t ssrc;
    size_t csrcs;
    std::string reason;
    std::string log;
  };
  // The header count includes the sender, so a count of 3 gives one sender and two CSRCs. The
  // reason starts with its length byte: 3 fits the three letters that follow, 4 asks for one byte
  // more than the packet has.
  const Case kCases[] = {
      {0, {}, true, 0, 0, "", ""},
      {1, {0, 0, 0, 5, 3, 'a', 'b', 'c'}, true, 5, 0, "abc", ""},
      {1,
       {0, 0, 0, 5, 4, 'a', 'b', 'c'},
       false,
       0,
       0,
       "",
       "<RQSE> Invalid reason length: 4"},
      {2,
       {0, 0, 0, 5},
       false,
       0,
       0,
       "",
       "<RQSE> Packet is too small to contain CSRCs it promise to have."},
      {3, {0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 7}, true, 5, 2, "", ""},
  };
  for (const Case& c : kCases) {
    tavo_test::ScopedLogCapture log;
    Bye bye;
    // Set beforehand so that the row with count 0 proves something: the parse has to bring the
    // sender back to 0 and not leave 77.
    bye.SetSenderSsrc(77);
    EXPECT_EQ(ParseInto(Block(c.count, 203, c.payload), &bye), c.ok);
    if (c.ok) {
      EXPECT_EQ(bye.sender_ssrc(), c.ssrc);
      EXPECT_EQ(bye.csrcs().size(), c.csrcs);
      EXPECT_EQ(bye.reason(), c.reason);
    } else {
      EXPECT_TRUE(log.Contains(c.log)) << log.All();
    }
  }
}

// Checks the padding of the reason on the wire first, then the limits of both variable parts.
TEST(RtcpByeTest, ReasonAndCsrcLimits) {
  Bye bye;
  bye.SetSenderSsrc(0x01020304);
  EXPECT_TRUE(bye.SetReason("quit"));
  const Bytes bytes = Build(bye);
  // Header 4, SSRC 4, length byte 1 and text 4 make 13 bytes, filled up with zeros to 16; the
  // length field is therefore 16 / 4 - 1 = 3.
  EXPECT_EQ(bytes, (Bytes{0x81, 203, 0, 3, 1, 2, 3, 4, 4, 'q', 'u', 'i', 't', 0,
                          0, 0}));
  Bye parsed;
  ASSERT_TRUE(ParseInto(bytes, &parsed));
  EXPECT_EQ(parsed.reason(), "quit");

  // The limit is 30 and not 31 because the sender SSRC takes one place in the five-bit count.
  EXPECT_TRUE(bye.SetCsrcs(std::vector<uint32_t>(30, 9)));
  tavo_test::ScopedLogCapture log;
  EXPECT_FALSE(bye.SetCsrcs(std::vector<uint32_t>(31, 9)));
  EXPECT_TRUE(log.Contains("<RQSE> Too many CSRCs for Bye packet."));
  EXPECT_EQ(bye.csrcs().size(), 30u);
  // The length of the reason is one byte, so 256 characters are refused and the earlier text
  // stays.
  EXPECT_FALSE(bye.SetReason(std::string(256, 'r')));
  EXPECT_EQ(bye.reason(), "quit");
  const Bytes full = Build(bye);
  EXPECT_EQ(full[0], 0x80 | 31);
  // Reuses the object parsed above, whose CSRC list was empty, so the parse has to fill it anew.
  ASSERT_TRUE(ParseInto(full, &parsed));
  EXPECT_EQ(parsed.csrcs(), std::vector<uint32_t>(30, 9));
}

// An XR block header and body.
Bytes XrBlock(uint8_t type, uint16_t words, const Bytes& body) {
  // The word count is written as given and not derived from the body, which lets a test announce a
  // size that differs from the bytes that follow.
  Bytes out = {type, 0, static_cast<uint8_t>(words >> 8),
               static_cast<uint8_t>(words)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Joins the parts in order without padding, so a test can also build payloads that are not whole
// words.
Bytes Cat(std::vector<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Sets one block of each kind the class can hold, checks the size and order on the wire, and then
// reads them back.
TEST(RtcpExtendedReportsTest, RoundTripOfEveryBlock) {
  ExtendedReports xr;
  xr.SetSenderSsrc(0x0A0B0C0D);
  Rrtr rrtr;
  rrtr.SetNtp(webrtc::NtpTime(5, 6));
  xr.SetRrtr(rrtr);
  xr.AddDlrrItem(ReceiveTimeInfo(1, 2, 3));
  xr.AddDlrrItem(ReceiveTimeInfo(4, 5, 6));
  VoipMetric voip;
  voip.SetMediaSsrc(77);
  RTCPVoIPMetric metric;
  metric.lossRate = 1;
  // The two bytes differ, here and in 0xBEEF below, so a wrong byte order would be noticed.
  metric.burstDuration = 0x1234;
  metric.MOSCQ = 42;
  metric.JBabsMax = 0xBEEF;
  voip.SetVoipMetric(metric);
  xr.SetVoipMetric(voip);
  TargetBitrate target;
  target.AddTargetBitrate(1, 2, 300);
  // The largest bitrate that fits the three bytes of an item.
  target.AddTargetBitrate(0, 0, 0xFFFFFF);
  xr.SetTargetBitrate(target);
  // Packet header 4, sender SSRC 4, RRTR 4 + 8, DLRR 4 + 2 * 12, VoIP metric 4 + 32 and target
  // bitrate 4 + 2 * 4 add up to 96.
  EXPECT_EQ(xr.BlockLength(), 4u + 4 + 12 + 28 + 36 + 12);
  const Bytes bytes = Build(xr);
  ASSERT_EQ(bytes.size(), xr.BlockLength());
  // The blocks in their order: 4, 5, 7, 42.
  EXPECT_EQ(bytes[8], 4);
  // The offsets follow from the sizes above: 8 + 12 = 20, 20 + 28 = 48 and 48 + 36 = 84.
  EXPECT_EQ(bytes[20], 5);
  EXPECT_EQ(bytes[48], 7);
  EXPECT_EQ(bytes[84], 42);
  // 0x12 packs spatial layer 1 into the upper four bits and temporal layer 2 into the lower. The
  // bitrate 300 is 0x00012C, written as 0, 1, 44.
  EXPECT_EQ(Bytes(bytes.begin() + 84, bytes.end()),
            (Bytes{42, 0, 0, 2, 0x12, 0, 1, 44, 0, 0xFF, 0xFF, 0xFF}));

  ExtendedReports parsed;
  ASSERT_TRUE(ParseInto(bytes, &parsed));
  EXPECT_EQ(parsed.sender_ssrc(), 0x0A0B0C0Du);
  // An ASSERT, as the next line dereferences the optional block.
  ASSERT_TRUE(parsed.rrtr());
  EXPECT_EQ(parsed.rrtr()->ntp(), webrtc::NtpTime(5, 6));
  ASSERT_EQ(parsed.dlrr().sub_blocks().size(), 2u);
  EXPECT_EQ(parsed.dlrr().sub_blocks()[1].delay_since_last_rr, 6u);
  ASSERT_TRUE(parsed.voip_metric());
  EXPECT_EQ(parsed.voip_metric()->ssrc(), 77u);
  EXPECT_EQ(parsed.voip_metric()->voip_metric().burstDuration, 0x1234);
  EXPECT_EQ(parsed.voip_metric()->voip_metric().MOSCQ, 42);
  EXPECT_EQ(parsed.voip_metric()->voip_metric().JBabsMax, 0xBEEF);
  ASSERT_TRUE(parsed.target_bitrate());
  const auto& items = parsed.target_bitrate()->GetTargetBitrates();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].spatial_layer, 1);
  EXPECT_EQ(items[0].temporal_layer, 2);
  EXPECT_EQ(items[0].target_bitrate_kbps, 300u);
  EXPECT_EQ(items[1].target_bitrate_kbps, 0xFFFFFFu);
}

// Shows which faults cost a single block and which cost the whole packet.
TEST(RtcpExtendedReportsTest, ParseTable) {
  const Bytes ssrc = {0, 0, 0, 1};
  // Seconds of 1 here and 3 in the next block tell which of two duplicates was kept.
  const Bytes rrtr_a = XrBlock(4, 2, {0, 0, 0, 1, 0, 0, 0, 2});
  const Bytes rrtr_b = XrBlock(4, 2, {0, 0, 0, 3, 0, 0, 0, 4});
  // Three words are 12 bytes, exactly one DLRR item.
  const Bytes dlrr = XrBlock(5, 3, Bytes(12, 1));
  struct Case {
    Bytes payload;
    bool ok;
    bool has_rrtr;
    uint32_t rrtr_seconds;
    size_t dlrr_items;
    std::string log;
  };
  // A block of wrong size or unknown type is passed over by its announced length; several rows put
  // a good block behind it to show that reading goes on. Of two equal blocks the first is kept.
  // Three bytes behind the SSRC are too few for a block header and are ignored. The last row
  // announces 12 bytes where 8 remain.
  const Case kCases[] = {
      {{0, 0, 1},
       false,
       false,
       0,
       0,
       "<RQSE> Packet is too small to be an ExtendedReports packet."},
      {ssrc, true, false, 0, 0, ""},
      {Cat({ssrc, Bytes{9, 9, 9}}), true, false, 0, 0, ""},
      {Cat({ssrc, rrtr_a, rrtr_b}), true, true, 1, 0,
       "<RQSE> Two rrtr blocks found in same Extended Report packet"},
      {Cat({ssrc, XrBlock(4, 3, Bytes(12, 0)), dlrr}), true, false, 0, 1,
       "<RQSE> Incorrect rrtr block size 3 Should be 2"},
      {Cat({ssrc, XrBlock(5, 4, Bytes(16, 0)), rrtr_a}), true, true, 1, 0,
       "<RQSE> Invalid size for dlrr block."},
      {Cat({ssrc, dlrr, dlrr}), true, false, 0, 1,
       "<RQSE> Two Dlrr blocks found in same Extended Report packet"},
      {Cat({ssrc, XrBlock(7, 7, Bytes(28, 0)), rrtr_a}), true, true, 1, 0,
       "<RQSE> Incorrect voip metric block size 7 Should be 8"},
      {Cat({ssrc, XrBlock(99, 1, Bytes(4, 0)), rrtr_a}), true, true, 1, 0,
       "<RQSE> Unknown extended report block type 99"},
      // The last block claims more words than remain: the whole packet
      // fails, whatever came before.
      {Cat({ssrc, rrtr_a, XrBlock(5, 3, Bytes(8, 0))}), false, false, 0, 0,
       "<RQSE> Report block in extended report packet is too big."},
  };
  for (const Case& c : kCases) {
    tavo_test::ScopedLogCapture log;
    ExtendedReports xr;
    Bytes payload = c.payload;
    // Rounds up to whole words, as the header cannot announce a payload of 3 or 7 bytes without
    // padding.
    payload.resize((payload.size() + 3) / 4 * 4, 0);
    CommonHeader header;
    Bytes block = Block(0, 207, payload);
    ASSERT_TRUE(header.Parse(block.data(), block.size()));
    // Give the parser the exact payload (the odd sizes end in padding).
    if (c.payload.size() % 4 != 0) {
      // Both odd rows are one byte short of whole words, so the padding bit is set and the last
      // byte becomes 1. The header has to be parsed again to take this in.
      block[0] |= 0x20;
      block.back() = static_cast<uint8_t>(payload.size() - c.payload.size());
      ASSERT_TRUE(header.Parse(block.data(), block.size()));
    }
    EXPECT_EQ(xr.Parse(header), c.ok) << c.log;
    // The contents are compared after a successful parse alone, so the expected values of failing
    // rows are not used.
    if (c.ok) {
      EXPECT_EQ(static_cast<bool>(xr.rrtr()), c.has_rrtr) << c.log;
      if (c.has_rrtr)
        EXPECT_EQ(xr.rrtr()->ntp().seconds(), c.rrtr_seconds);
      EXPECT_EQ(xr.dlrr().sub_blocks().size(), c.dlrr_items) << c.log;
    }
    if (!c.log.empty())
      EXPECT_TRUE(log.Contains(c.log)) << c.log << "\n" << log.All();
  }
}

// Sets each single block twice: the first time must be silent, the second must warn and still take
// effect.
TEST(RtcpExtendedReportsTest, SettersOverwriteWithAWarning) {
  ExtendedReports xr;
  tavo_test::ScopedLogCapture log;
  xr.SetRrtr(Rrtr());
  xr.SetVoipMetric(VoipMetric());
  xr.SetTargetBitrate(TargetBitrate());
  // Must stand before the second round of setters, which fills the log.
  EXPECT_TRUE(log.lines.empty());
  Rrtr later;
  later.SetNtp(webrtc::NtpTime(9, 9));
  xr.SetRrtr(later);
  xr.SetVoipMetric(VoipMetric());
  xr.SetTargetBitrate(TargetBitrate());
  EXPECT_TRUE(log.Contains("<RQSE> Rrtr already set, overwriting."));
  EXPECT_TRUE(log.Contains("<RQSE> Voip metric already set, overwriting."));
  EXPECT_TRUE(log.Contains("<RQSE> TargetBitrate already set, overwriting."));
  // The later value wins here, unlike in a parse, where the first of two RRTR blocks is kept.
  EXPECT_EQ(xr.rrtr()->ntp(), webrtc::NtpTime(9, 9));
}

}  // namespace
}  // namespace rtcp
}  // namespace webrtc_qos
