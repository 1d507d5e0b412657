// Snfs feedback and its TLV reader and writer.
#include "rqse/rtp_rtcp/rtcp_packet/snfs.h"

#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/rtp_rtcp/rtcp_packet/tlv.h"
#include "rqse/testing/rtcp_test_helpers.h"

namespace webrtc_qos {
namespace rtcp {
namespace {

using rtcp_test::Build;
using rtcp_test::Bytes;
using rtcp_test::ParseInto;

// The unpadded size is 4 header bytes, 8 of SSRCs, 4 of TLV head and 7 for the item (tag, two
// length bytes, four value bytes), 23 in all. One padding byte, the final 0x01, brings it to 24.
// The RTCP length field counts words less one, so 24 bytes give 5, and the first byte 0xB0 is
// version 2, the P bit and FMT 16.
TEST(SnfsTest, AcknowledgmentByteForByte) {
  Snfs ack;
  ack.SetSenderSsrc(0x01020304);
  ack.SetMediaSsrc(0x05060708);
  ack.SetMsgId(7);
  ack.SetMessageKind(3);
  ack.SetAckValue(1);
  EXPECT_EQ(ack.ComputeLength(), 23u);
  EXPECT_EQ(ack.BlockLength(), 24u);
  EXPECT_EQ(Build(ack),
            (Bytes{0xB0, 206,  0,    5,    1,    2, 3, 4, 5, 6, 7, 8,
                   0x02, 0x03, 0x00, 0x07, 0x05, 0, 4, 0, 0, 0, 1, 0x01}));
  // Our own acknowledgment has kind 3: a receiver refuses it silently.
  tavo_test::ScopedLogCapture log;
  Snfs parsed;
  EXPECT_FALSE(ParseInto(Build(ack), &parsed));
  EXPECT_TRUE(log.lines.empty());
}

// A bitmask item takes 4 bytes, so 4 + 8 + 4 + 4 is 20, already whole words. Kind and message id
// are left at their defaults, which the expected head 2, 0, 0, 0 pins down as zero; kind 0 is also
// what lets the block be parsed back.
TEST(SnfsTest, BitmaskOnlyNeedsNoPadding) {
  Snfs snfs;
  snfs.SetBitmask(0x5A);
  const Bytes bytes = Build(snfs);
  ASSERT_EQ(bytes.size(), 20u);
  EXPECT_EQ(bytes[0], 0x90);  // P clear
  EXPECT_EQ(Bytes(bytes.begin() + 12, bytes.end()),
            (Bytes{2, 0, 0, 0, 2, 0, 1, 0x5A}));
  Snfs parsed;
  ASSERT_TRUE(ParseInto(bytes, &parsed));
  EXPECT_TRUE(parsed.has_bitmask());
  EXPECT_EQ(parsed.bitmask(), 0x5A);
  EXPECT_FALSE(parsed.has_small_level());
}

// The text item is 3 + 2 bytes and the bitmask item 3 + 1, so the size is 25 and three padding
// bytes follow: 0, 0, 3. The text goes out ahead of the bitmask. Kind 4 is set so that the parse
// below accepts the block.
TEST(SnfsTest, TextItemAndItsPadding) {
  Snfs snfs;
  snfs.SetText("ab");
  snfs.SetBitmask(1);
  snfs.SetMessageKind(4);
  EXPECT_EQ(snfs.ComputeLength(), 16u + 5 + 4);
  const Bytes bytes = Build(snfs);
  ASSERT_EQ(bytes.size(), 28u);
  EXPECT_EQ(bytes[0], 0xB0);
  EXPECT_EQ(Bytes(bytes.begin() + 16, bytes.end()),
            (Bytes{1, 0, 2, 'a', 'b', 2, 0, 1, 1, 0, 0, 3}));
  Snfs parsed;
  ASSERT_TRUE(ParseInto(bytes, &parsed));
  EXPECT_TRUE(parsed.has_bitmask());
  EXPECT_EQ(parsed.text(), "");  // tag 1 is not read
}

// A received Snfs block: SSRCs, head bytes, items.
Bytes Received(uint8_t head1, uint16_t msgid, const Bytes& items) {
  // Sender SSRC 1, media SSRC 2, then the TLV head with version 2. The low nibble of head1 is the
  // message kind and the high nibble the reserved one.
  Bytes payload = {0,
                   0,
                   0,
                   1,
                   0,
                   0,
                   0,
                   2,
                   2,
                   head1,
                   static_cast<uint8_t>(msgid >> 8),
                   static_cast<uint8_t>(msgid)};
  payload.insert(payload.end(), items.begin(), items.end());
  // The outer remainder turns a pad of 4 into 0 when the payload is already aligned. A 19-byte
  // payload gets 1 byte, so the length field below is 20 / 4 = 5; the header word is not counted
  // there.
  const size_t pad = (4 - payload.size() % 4) % 4;
  Bytes out = {static_cast<uint8_t>(pad ? 0xB0 : 0x90), 206, 0,
               static_cast<uint8_t>((payload.size() + pad) / 4)};
  out.insert(out.end(), payload.begin(), payload.end());
  // The last padding byte holds the padding count, itself included, so pad - 1 zeros come before
  // it. With a pad of 0 that subtraction would wrap, hence the condition.
  if (pad) {
    out.insert(out.end(), pad - 1, 0);
    out.push_back(static_cast<uint8_t>(pad));
  }
  return out;
}

// Each row gives the second head byte, the items, the expected result and flags, and the log lines
// that must appear. 0x04 and 0x14 differ in the reserved nibble alone and both pass, so that
// nibble does not affect acceptance; kinds 1 and 3 are refused even with a valid bitmask item.
TEST(SnfsTest, ParseTable) {
  struct Case {
    uint8_t head1;
    Bytes items;
    bool ok;
    bool bitmask, small_level, screen_weak;
    std::vector<std::string> logs;
  };
  const Case kCases[] = {
      {0x04,
       {2, 0, 1, 9},
       true,
       true,
       false,
       false,
       {"<RQSE>  SNFS packet,  bitmask, msgid:300"}},
      {0x14, {2, 0, 1, 9}, true, true, false, false, {}},
      {0x00,
       {3, 0, 1, 5, 4, 0, 1, 6},
       true,
       false,
       true,
       true,
       {"<RQSE>  SNFS packet, small level, msgid:300 small_level_:5",
        "<RQSE>  SNFS packet, screen weak, msgid:300 screen_weak_:6"}},
      {0x01, {2, 0, 1, 9}, false, false, false, false, {}},
      {0x03, {2, 0, 1, 9}, false, false, false, false, {}},
      {0x00,
       {1, 0, 1, 'x'},
       false,
       false,
       false,
       false,
       {"<RQSE> Invalid SNFS packet, no small level no bitmask, no screen "
        "weak msgid:300"}},
      // Unknown tags and tags 1 and 5 are skipped.
      {0x00,
       {9, 0, 2, 1, 1, 5, 0, 4, 0, 0, 0, 1, 3, 0, 1, 7},
       true,
       false,
       true,
       false,
       {}},
      // An item of length 0 has no value byte and does not count.
      {0x00, {2, 0, 0, 3, 0, 1, 8}, true, false, true, false, {}},
      // A truncated last item is absent.
      {0x00, {3, 0, 1, 5, 2, 0, 4, 1}, true, false, true, false, {}},
      {0x00, {2, 0, 4, 1}, false, false, false, false, {}},
  };
  for (const Case& c : kCases) {
    tavo_test::ScopedLogCapture log;
    // A new object for each row, because flags set by one parse would still be set in the next.
    Snfs snfs;
    // 300 is 0x012C, so both bytes of the message id are nonzero and differ; swapped bytes would
    // show up in the id check and in the logs.
    const Bytes block = Received(c.head1, 300, c.items);
    EXPECT_EQ(ParseInto(block, &snfs), c.ok) << ::testing::PrintToString(block);
    EXPECT_EQ(snfs.has_bitmask(), c.bitmask);
    EXPECT_EQ(snfs.has_small_level(), c.small_level);
    EXPECT_EQ(snfs.has_screen_weak(), c.screen_weak);
    for (const std::string& line : c.logs)
      EXPECT_TRUE(log.Contains(line)) << line << "\n" << log.All();
    // Refusal because of the message kind must leave no log line, unlike a block of an accepted
    // kind that has no usable item.
    if (c.head1 == 0x01 || c.head1 == 0x03)
      EXPECT_TRUE(log.lines.empty()) << log.All();
    if (c.ok)
      EXPECT_EQ(snfs.msgid(), 300);
  }
  // 15 payload bytes: refused with the size.
  tavo_test::ScopedLogCapture log;
  // The length field 4 announces 16 bytes after the header, and the last of them is a padding
  // count of 1, which leaves 15. That is one short of the 8 SSRC bytes, 4 head bytes and 4-byte
  // item of the smallest block accepted above.
  const Bytes fifteen = {0xB0, 206, 0, 4, 0, 0, 0, 1, 0, 0,
                         0,    2,   2, 0, 0, 1, 2, 0, 0, 1};
  Snfs snfs;
  EXPECT_FALSE(ParseInto(fifteen, &snfs));
  EXPECT_TRUE(
      log.Contains("<RQSE> Payload length 15 is too small for Snfs packet."));
}

TEST(TlvTest, ReaderFindsTheIndexthItemAndStaysInside) {
  const uint8_t data[] = {2, 0, 0, 7,                // head: kind 0, msgid 7
                          2, 0, 1, 10, 3, 0, 1, 11,  // tag 2, tag 3
                          2, 0, 1, 12};              // tag 2 again
  // The index counts items of the requested tag, not positions: index 1 for tag 2 steps over the
  // tag 3 item and lands on the value 12.
  const trtc_a::TLVReader reader(data, sizeof(data));
  EXPECT_EQ(reader.version, 2);
  EXPECT_EQ(reader.msgid, 7);
  uint8_t out = 0;
  EXPECT_EQ(reader.ReadU8(2, &out, 0), 0);
  EXPECT_EQ(out, 10);
  EXPECT_EQ(reader.ReadU8(2, &out, 1), 0);
  EXPECT_EQ(out, 12);
  // A marker value, to prove that the two failed reads below do not write to the output.
  out = 99;
  EXPECT_EQ(reader.ReadU8(2, &out, 2), 1);
  EXPECT_EQ(reader.ReadU8(4, &out, 0), 1);
  EXPECT_EQ(out, 99);

  // Fewer than 4 bytes: the default head, all bytes are items.
  const uint8_t short_data[] = {2, 0, 1};
  // Three bytes cannot hold a head, so they are taken as an item with tag 2 and length 1. That
  // item would end at byte 4, past the data.
  const trtc_a::TLVReader short_reader(short_data, sizeof(short_data));
  EXPECT_EQ(short_reader.version, 2);
  EXPECT_EQ(short_reader.msgid, 0);
  EXPECT_EQ(short_reader.ReadU8(2, &out, 0), 1);  // its value is missing
  // The head uses up all four bytes, so there are no items and a read must report a miss.
  const trtc_a::TLVReader head_only(data, 4);
  EXPECT_EQ(head_only.ReadU8(2, &out, 0), 1);
}

// Kind 0x13 is cut to its low nibble 3 and joined with reserved nibble 1, which gives 0x13 again.
// The zero-length tag 7 leaves no trace in the output, and the other items follow one another
// unaligned: 4 + 4 + 7 + 5 = 20 bytes.
TEST(TlvTest, Writer) {
  trtc_a::TLVWriter writer(2, 1, 0x13, 0x0102);
  writer.WriteHead();
  writer.WriteU8(2, 9);
  writer.WriteU32(5, 0xA1B2C3D4);
  writer.WriteBytes(7, nullptr, 0);
  writer.WriteString(1, "hi");
  EXPECT_EQ(Bytes(writer.data(), writer.data() + writer.size()),
            (Bytes{2, 0x13, 1,    2,    2,    0, 1, 9, 5,   0,
                   4, 0xA1, 0xB2, 0xC3, 0xD4, 1, 0, 2, 'h', 'i'}));
}

}  // namespace
}  // namespace rtcp
}  // namespace webrtc_qos
