/*
 * Checks header decoding against hand-written bytes, then uses small App packets to check how
 * Create treats the caller's buffer and how CompoundPacket chains its members. The Collector
 * records what reaches the callback, so the tests can tell bytes handed out from bytes still
 * waiting in the buffer.
 */
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"

#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/rtp_rtcp/rtcp_packet/app.h"
#include "rqse/rtp_rtcp/rtcp_packet/compound_packet.h"
#include "rqse/testing/rtcp_test_helpers.h"

namespace webrtc_qos {
namespace rtcp {
namespace {

using Bytes = std::vector<uint8_t>;

// Each row is parsed by a fresh header. A refused row must log exactly one warning and an accepted
// one none; sizes are compared for accepted rows only.
TEST(RtcpCommonHeaderTest, ParseTable) {
  struct Case {
    Bytes buffer;
    bool ok;
    std::string log;  // the whole warning text, or empty
    size_t payload_size = 0;
    uint8_t padding = 0;
  };
  // Rows follow the order of the checks in Parse, with the boundaries on both sides: padding of 9
  // in an 8-byte payload is refused, while 8 is accepted and leaves an empty payload.
  const Case kCases[] = {
      {{},
       false,
       "Too little data (0 bytes) remaining in buffer to parse RTCP header "
       "(4 bytes)."},
      {{0x80},
       false,
       "Too little data (1 byte) remaining in buffer to parse RTCP header "
       "(4 bytes)."},
      {{0x80, 200, 0},
       false,
       "Too little data (3 bytes) remaining in buffer to parse RTCP header "
       "(4 bytes)."},
      {{0x40, 200, 0, 0},
       false,
       "Invalid RTCP header: Version must be 2 but was 1"},
      {{0xC0, 200, 0, 0},
       false,
       "Invalid RTCP header: Version must be 2 but was 3"},
      {{0x80, 200, 0, 2, 1, 2, 3, 4},
       false,
       "Buffer too small (8 bytes) to fit an RtcpPacket with a header and 8 "
       "bytes."},
      {{0xA0, 200, 0, 0},
       false,
       "Invalid RTCP header: Padding bit set but 0 payload size specified."},
      {{0xA0, 200, 0, 1, 1, 2, 3, 0},
       false,
       "Invalid RTCP header: Padding bit set but 0 padding size specified."},
      {{0xA0, 200, 0, 2, 0, 0, 0, 0, 0, 0, 0, 9},
       false,
       "Invalid RTCP header: Too many padding bytes (9) for a packet payload "
       "size of 8 bytes."},
      {{0xA0, 200, 0, 2, 0, 0, 0, 0, 0, 0, 0, 8}, true, "", 0, 8},
      {{0xA0, 200, 0, 2, 1, 2, 3, 4, 0, 0, 0, 3}, true, "", 5, 3},
      {{0x80, 200, 0, 0}, true, "", 0, 0},
      // Bytes past the block belong to the next one.
      {{0x80, 200, 0, 1, 1, 2, 3, 4, 0x80}, true, "", 4, 0},
  };
  for (const Case& c : kCases) {
    tavo_test::ScopedLogCapture log;
    CommonHeader header;
    const Bytes copy = c.buffer;  // exact size, so ASan sees any over-read
    // For the empty row data() may be null, so Parse has to test the size before it reads.
    EXPECT_EQ(header.Parse(copy.data(), copy.size()), c.ok)
        << ::testing::PrintToString(c.buffer);
    if (c.ok) {
      EXPECT_EQ(header.payload_size_bytes(), c.payload_size);
      EXPECT_EQ(header.padding_size(), c.padding);
      EXPECT_EQ(header.payload(), copy.data() + 4);
      EXPECT_EQ(log.lines.size(), 0u) << log.All();
    } else {
      ASSERT_EQ(log.lines.size(), 1u) << log.All();
      // The prefix and the newline pin both ends of the message, so extra words at either end fail
      // the test.
      EXPECT_NE(log.lines[0].find("<RQSE> " + c.log + "\n"), std::string::npos)
          << log.All();
    }
  }
}

TEST(RtcpCommonHeaderTest, FieldsAndNextPacketSkipsPadding) {
  // An SR with two padding bytes, then an RR.
  const Bytes compound = {0xA3, 200, 0,    2,   1, 2, 3, 4, 5, 6,
                          0,    2,   0x80, 201, 0, 1, 9, 9, 9, 9};
  // 0xA3 is version 2, the padding bit and a count of 3. A length of 2 gives 8 bytes, of which the
  // last says 2 are padding, leaving 6; the next block starts at 4 + 6 + 2 = 12.
  CommonHeader header;
  ASSERT_TRUE(header.Parse(compound.data(), compound.size()));
  EXPECT_EQ(header.type(), 200);
  EXPECT_EQ(header.count(), 3);
  EXPECT_EQ(header.fmt(), 3);
  EXPECT_EQ(header.payload_size_bytes(), 6u);
  EXPECT_EQ(header.padding_size(), 2);
  EXPECT_EQ(header.packet_size(), 12u);
  EXPECT_EQ(header.NextPacket(), compound.data() + 12);
  const uint8_t* next = header.NextPacket();
  // Reuses the header on purpose: the second block has no padding, and keeping the earlier 2 would
  // put NextPacket past the end of the data.
  ASSERT_TRUE(header.Parse(next, compound.data() + compound.size() - next));
  EXPECT_EQ(header.type(), 201);
  EXPECT_EQ(header.NextPacket(), compound.data() + compound.size());
}

using rtcp_test::Collector;

// The block takes 12 + data_size bytes. The sub type stays 0, so byte 0 is 0x80; a data_size that
// is not a multiple of 4 gives a packet Create refuses.
App MakeApp(size_t data_size, uint8_t fill) {
  App app;
  app.SetSsrc(0x01020304);
  app.SetName(0x41424344);
  const Bytes data(data_size, fill);
  app.SetData(data.data(), data.size());
  return app;
}

TEST(RtcpPacketCreateTest, TooBigForAnEmptyBufferWritesNothing) {
  const App app = MakeApp(8, 1);  // 20 bytes
  Collector collector;
  // One byte short of the block; the 0xEE fill would reveal even a partial write.
  Bytes buffer(19, 0xEE);
  size_t index = 0;
  EXPECT_FALSE(app.Create(buffer.data(), &index, buffer.size(), &collector));
  EXPECT_EQ(index, 0u);
  EXPECT_TRUE(collector.packets.empty());
  EXPECT_EQ(buffer, Bytes(19, 0xEE));
}

TEST(RtcpPacketCreateTest, PartlyFilledBufferIsHandedOutFirst) {
  const App first = MakeApp(0, 0);   // 12 bytes
  const App second = MakeApp(8, 7);  // 20 bytes
  Collector collector;
  // Room for either packet alone, but not for both, which need 32 bytes.
  Bytes buffer(24, 0);
  size_t index = 0;
  ASSERT_TRUE(first.Create(buffer.data(), &index, buffer.size(), &collector));
  EXPECT_EQ(index, 12u);
  EXPECT_TRUE(collector.packets.empty());
  ASSERT_TRUE(second.Create(buffer.data(), &index, buffer.size(), &collector));
  // The first packet went out alone; the second was written from index 0.
  ASSERT_EQ(collector.packets.size(), 1u);
  EXPECT_EQ(collector.packets[0].size(), 12u);
  EXPECT_EQ(collector.packets[0][1], 204);
  EXPECT_EQ(index, 20u);
  EXPECT_EQ(buffer[0], 0x80);
  EXPECT_EQ(buffer[3], 4);  // length field of the 20-byte block
  // The first data byte, after 4 bytes each of header, SSRC and name.
  EXPECT_EQ(buffer[12], 7);
}

// Goes through both entry points with plenty of room, so only the data size can be the cause of
// the refusal.
TEST(RtcpPacketCreateTest, AppRefusesDataThatIsNotWholeWords) {
  const App app = MakeApp(5, 1);
  Collector collector;
  uint8_t buffer[64];
  EXPECT_FALSE(app.BuildExternalBuffer(buffer, sizeof(buffer), &collector));
  EXPECT_TRUE(collector.packets.empty());
  size_t index = 0;
  EXPECT_FALSE(app.Create(buffer, &index, sizeof(buffer), &collector));
  EXPECT_EQ(index, 0u);
}

TEST(RtcpCompoundPacketTest, EmptyAndAppended) {
  CompoundPacket empty;
  EXPECT_EQ(empty.BlockLength(), 0u);
  Collector collector;
  uint8_t buffer[64];
  size_t index = 0;
  // With no members the loop never runs, so Create succeeds without moving the index.
  EXPECT_TRUE(empty.Create(buffer, &index, sizeof(buffer), &collector));
  EXPECT_EQ(index, 0u);
  // Nothing written: BuildExternalBuffer answers false, with no callback.
  EXPECT_FALSE(empty.BuildExternalBuffer(buffer, sizeof(buffer), &collector));
  EXPECT_TRUE(collector.packets.empty());

  App a = MakeApp(0, 0);
  App b = MakeApp(4, 2);
  CompoundPacket compound;
  compound.Append(&a);
  compound.Append(&b);
  // 12 bytes for the first packet and 16 for the second.
  EXPECT_EQ(compound.BlockLength(), 28u);
  ASSERT_TRUE(compound.BuildExternalBuffer(buffer, sizeof(buffer), &collector));
  // Both fit in the 64 bytes, so they leave together in a single callback.
  ASSERT_EQ(collector.packets.size(), 1u);
  EXPECT_EQ(collector.packets[0].size(), 28u);

  // A packet that fails stops the walk; the ones after it are not written.
  App bad = MakeApp(3, 0);
  CompoundPacket failing;
  failing.Append(&a);
  failing.Append(&bad);
  failing.Append(&b);
  index = 0;
  EXPECT_FALSE(failing.Create(buffer, &index, sizeof(buffer), &collector));
  // The first packet's 12 bytes stay in the buffer; a later failure does not roll the index back.
  EXPECT_EQ(index, 12u);
}

// EXPECT_DEATH runs the call in a child process and matches the check's message on its error
// output.
TEST(RtcpCompoundPacketDeathTest, NullPacket) {
  CompoundPacket compound;
  EXPECT_DEATH(compound.Append(nullptr), "Check failed: packet");
}

}  // namespace
}  // namespace rtcp
}  // namespace webrtc_qos
