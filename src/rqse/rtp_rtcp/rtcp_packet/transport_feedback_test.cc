// Transport-wide feedback, with the chunk examples of the
// transport-wide congestion control draft (version 01, section 3.1) as
// fixed vectors.
#include "rqse/rtp_rtcp/rtcp_packet/transport_feedback.h"

#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/testing/rtcp_test_helpers.h"

namespace webrtc_qos {
namespace rtcp {
namespace {

using rtcp_test::Build;
using rtcp_test::Bytes;
using rtcp_test::ParseInto;

constexpr int64_t kBaseUs = 1000000;

std::vector<uint16_t> Sequences(const TransportFeedback& feedback) {
  std::vector<uint16_t> out;
  for (const auto& p : feedback.GetReceivedPackets())
    out.push_back(p.sequence_number());
  return out;
}

std::vector<int16_t> Deltas(const TransportFeedback& feedback) {
  std::vector<int16_t> out;
  for (const auto& p : feedback.GetReceivedPackets())
    out.push_back(p.delta_ticks());
  return out;
}

TEST(TransportFeedbackTest, BaseAndFirstDelta) {
  TransportFeedback feedback;
  feedback.SetBase(0, 1000000);
  EXPECT_EQ(feedback.GetBaseTimeUs(), 960000);  // 15 ticks of 64 ms
  ASSERT_TRUE(feedback.AddReceivedPacket(0, 1000000));
  EXPECT_EQ(Deltas(feedback), (std::vector<int16_t>{160}));
}

TEST(TransportFeedbackTest, RoundsHalfAwayFromZero) {
  const struct {
    int64_t offset_us;
    int16_t ticks;
  } kCases[] = {{124, 0}, {125, 1}, {-125, -1}, {-124, 0},
                {374, 1}, {375, 2}, {-375, -2}, {250, 1}};
  for (const auto& c : kCases) {
    TransportFeedback feedback;
    feedback.SetBase(0, kBaseUs);
    const int64_t base_us = feedback.GetBaseTimeUs();
    ASSERT_TRUE(feedback.AddReceivedPacket(0, base_us + c.offset_us));
    EXPECT_EQ(Deltas(feedback), (std::vector<int16_t>{c.ticks})) << c.offset_us;
  }
  // -1 tick is a large delta: written as FF FF.
  TransportFeedback feedback;
  feedback.SetBase(0, kBaseUs);
  ASSERT_TRUE(feedback.AddReceivedPacket(0, feedback.GetBaseTimeUs() - 125));
  const Bytes bytes = Build(feedback);
  ASSERT_EQ(bytes.size(), 24u);
  EXPECT_EQ(bytes[20], 0x40);  // run of one symbol 2
  EXPECT_EQ(bytes[21], 0x01);
  EXPECT_EQ(bytes[22], 0xFF);
  EXPECT_EQ(bytes[23], 0xFF);
}

TEST(TransportFeedbackTest, DeltaLimits) {
  TransportFeedback feedback;
  feedback.SetBase(0, kBaseUs);
  const int64_t base_us = feedback.GetBaseTimeUs();
  tavo_test::ScopedLogCapture log;
  EXPECT_FALSE(feedback.AddReceivedPacket(0, base_us + 32768 * 250));
  EXPECT_TRUE(log.Contains("<RQSE> Delta value too large ( >= 2^16 ticks )"));
  EXPECT_EQ(feedback.GetPacketStatusCount(), 0);
  EXPECT_TRUE(feedback.AddReceivedPacket(0, base_us + 32767 * 250));
  // Back by 32768 ticks from there is still a 16-bit value.
  EXPECT_TRUE(feedback.AddReceivedPacket(1, base_us - 250));
  EXPECT_EQ(Deltas(feedback), (std::vector<int16_t>{32767, -32768}));
}

TEST(TransportFeedbackTest, MissingRepeatedAndWrappingNumbers) {
  TransportFeedback feedback;
  feedback.SetBase(10, kBaseUs);
  ASSERT_TRUE(feedback.AddReceivedPacket(10, kBaseUs));
  ASSERT_TRUE(feedback.AddReceivedPacket(13, kBaseUs + 1000));
  EXPECT_EQ(feedback.GetPacketStatusCount(), 4);  // 11 and 12 not received
  EXPECT_EQ(Sequences(feedback), (std::vector<uint16_t>{10, 13}));
  // The same number again, and an older one: refused silently.
  tavo_test::ScopedLogCapture log;
  EXPECT_FALSE(feedback.AddReceivedPacket(13, kBaseUs + 2000));
  EXPECT_FALSE(feedback.AddReceivedPacket(12, kBaseUs + 2000));
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(feedback.GetPacketStatusCount(), 4);

  TransportFeedback wrap;
  wrap.SetBase(65534, kBaseUs);
  ASSERT_TRUE(wrap.AddReceivedPacket(65534, kBaseUs));
  ASSERT_TRUE(wrap.AddReceivedPacket(0, kBaseUs + 1000));
  ASSERT_TRUE(wrap.AddReceivedPacket(1, kBaseUs + 2000));
  EXPECT_EQ(wrap.GetPacketStatusCount(), 4);  // 65535 missing
  TransportFeedback parsed;
  ASSERT_TRUE(ParseInto(Build(wrap), &parsed));
  EXPECT_EQ(Sequences(parsed), (std::vector<uint16_t>{65534, 0, 1}));
  EXPECT_EQ(parsed.GetBaseSequence(), 65534);
}

// The chunks a list of symbols becomes (0 missing, 1 small, 2 large).
std::vector<uint16_t> ChunksOf(const std::vector<int>& symbols) {
  TransportFeedback feedback;
  feedback.SetBase(0, kBaseUs);
  int64_t time_us = feedback.GetBaseTimeUs();
  uint16_t seq = 0;
  for (int symbol : symbols) {
    if (symbol == 1) {
      time_us += 250;
      EXPECT_TRUE(feedback.AddReceivedPacket(seq, time_us));
    } else if (symbol == 2) {
      time_us -= 250;
      EXPECT_TRUE(feedback.AddReceivedPacket(seq, time_us));
    }
    ++seq;
  }
  // A trailing missing run is not sent: received packets end the list.
  std::vector<uint16_t> chunks = feedback.encoded_chunks();
  const Bytes bytes = Build(feedback);
  if (!bytes.empty()) {
    const size_t last = 20 + 2 * chunks.size();
    chunks.push_back(
        static_cast<uint16_t>((bytes[last] << 8) | bytes[last + 1]));
  }
  return chunks;
}

TEST(TransportFeedbackTest, ChunkKinds) {
  // Seven entries with a large delta: one two-bit chunk.
  EXPECT_EQ(ChunksOf({1, 2, 0, 1, 1, 0, 1}),
            (std::vector<uint16_t>{0xC000 | (1 << 12) | (2 << 10) | (0 << 8) |
                                   (1 << 6) | (1 << 4) | (0 << 2) | 1}));
  // Fourteen of 0 and 1: one one-bit chunk.
  EXPECT_EQ(ChunksOf({1, 0, 1, 1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 1}),
            (std::vector<uint16_t>{0x8000 | 0x2000 | 0x0800 | 0x0400 | 0x0080 |
                                   0x0040 | 0x0020 | 0x0001}));
  // Twenty small deltas: a run of 20.
  EXPECT_EQ(ChunksOf(std::vector<int>(20, 1)), (std::vector<uint16_t>{0x2014}));
  // Seven with a large delta, then an eighth that does not fit: the
  // two-bit chunk is emitted and the eighth starts the next.
  EXPECT_EQ(ChunksOf({2, 1, 1, 1, 1, 1, 1, 1}),
            (std::vector<uint16_t>{0xC000 | (2 << 12) | 0x0555, 0x2001}));
  // Nine one-bit entries, then a large delta: the first seven go as a
  // two-bit chunk and the two after them stay with the large one.
  EXPECT_EQ(ChunksOf({1, 0, 1, 0, 1, 0, 1, 0, 1, 2}),
            (std::vector<uint16_t>{0xC000 | (1 << 12) | (1 << 8) | (1 << 4) | 1,
                                   0xC000 | (0 << 12) | (1 << 10) | (2 << 8)}));
}

TEST(TransportFeedbackTest, OnePacketIsPaddedToAWordWithoutThePBit) {
  TransportFeedback feedback;
  feedback.SetSenderSsrc(1);
  feedback.SetMediaSsrc(2);
  feedback.SetFeedbackSequenceNumber(9);
  feedback.SetBase(7, kBaseUs);
  ASSERT_TRUE(feedback.AddReceivedPacket(7, kBaseUs));
  EXPECT_EQ(feedback.BlockLength(), 24u);
  const Bytes bytes = Build(feedback);
  EXPECT_EQ(bytes, (Bytes{0x8F, 205,  0,   5, 0, 0, 0,  1, 0, 0, 0, 2,  //
                          0,    7,    0,   1, 0, 0, 15, 9,              //
                          0x20, 0x01, 160, 0}));
  TransportFeedback empty;
  EXPECT_TRUE(Build(empty).empty());
  uint8_t buffer[64];
  size_t index = 0;
  rtcp_test::Collector collector;
  EXPECT_FALSE(empty.Create(buffer, &index, sizeof(buffer), &collector));
  EXPECT_EQ(index, 0u);
}

// Feedback as the media server stand-in builds it from the public format
// (test/servers/rtc_receiver.py): 100 and 101 in order, 102 lost, 103 late
// and 104 before it (two-byte deltas).
TEST(TransportFeedbackTest, ReadsTheStandInsFeedback) {
  const Bytes bytes = {0x8f, 0xcd, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01,
                       0x00, 0x00, 0x00, 0x02, 0x00, 0x64, 0x00, 0x05,
                       0x00, 0x00, 0x0f, 0x07, 0x20, 0x02, 0x00, 0x01,
                       0x40, 0x02, 0xa0, 0x02, 0x01, 0x3e, 0xfe, 0xe8};
  TransportFeedback parsed;
  ASSERT_TRUE(ParseInto(bytes, &parsed));
  EXPECT_EQ(100, parsed.GetBaseSequence());
  EXPECT_EQ(5, parsed.GetPacketStatusCount());
  EXPECT_EQ(7, parsed.GetFeedbackSequenceNumber());
  EXPECT_EQ(15 * 64000, parsed.GetBaseTimeUs());
  EXPECT_EQ((std::vector<uint16_t>{100, 101, 103, 104}), Sequences(parsed));
  EXPECT_EQ((std::vector<int16_t>{160, 2, 318, -280}), Deltas(parsed));
}

TEST(TransportFeedbackTest, RoundTrip) {
  TransportFeedback feedback;
  feedback.SetSenderSsrc(0x11);
  feedback.SetMediaSsrc(0x22);
  feedback.SetFeedbackSequenceNumber(200);
  feedback.SetBase(1000, 5 * kBaseUs);
  int64_t time_us = 5 * kBaseUs;
  std::vector<uint16_t> sequences;
  for (uint16_t i = 0; i < 500; ++i) {
    if (i % 7 == 3)
      continue;
    time_us += (i % 11 == 0) ? -3000 : (i % 5) * 1000;
    const uint16_t seq = 1000 + i;
    ASSERT_TRUE(feedback.AddReceivedPacket(seq, time_us));
    sequences.push_back(seq);
  }
  const Bytes bytes = Build(feedback);
  EXPECT_EQ(bytes.size(), feedback.BlockLength());
  TransportFeedback parsed;
  ASSERT_TRUE(ParseInto(bytes, &parsed));
  EXPECT_EQ(parsed.sender_ssrc(), 0x11u);
  EXPECT_EQ(parsed.media_ssrc(), 0x22u);
  EXPECT_EQ(parsed.GetFeedbackSequenceNumber(), 200);
  EXPECT_EQ(parsed.GetBaseSequence(), 1000);
  EXPECT_EQ(parsed.GetBaseTimeUs(), feedback.GetBaseTimeUs());
  EXPECT_EQ(parsed.GetPacketStatusCount(), feedback.GetPacketStatusCount());
  EXPECT_EQ(Sequences(parsed), sequences);
  EXPECT_EQ(Deltas(parsed), Deltas(feedback));
  EXPECT_EQ(parsed.BlockLength(), feedback.BlockLength());
  EXPECT_EQ(Build(parsed), bytes);
}

// A feedback payload after the SSRCs: base 0, `count`, reference time
// `ticks` (24 bits), feedback count 0, then `rest`.
Bytes FeedbackBlock(uint16_t count, uint32_t ticks, const Bytes& rest) {
  Bytes payload = {0,
                   0,
                   0,
                   1,
                   0,
                   0,
                   0,
                   2,
                   0,
                   0,
                   static_cast<uint8_t>(count >> 8),
                   static_cast<uint8_t>(count),
                   static_cast<uint8_t>(ticks >> 16),
                   static_cast<uint8_t>(ticks >> 8),
                   static_cast<uint8_t>(ticks),
                   0};
  payload.insert(payload.end(), rest.begin(), rest.end());
  const size_t padded = (payload.size() + 3) / 4 * 4;
  Bytes out = {0x8F, 205, 0, static_cast<uint8_t>(padded / 4)};
  out.insert(out.end(), payload.begin(), payload.end());
  out.resize(4 + padded, 0);
  return out;
}

TEST(TransportFeedbackTest, AReceivedLargeSymbolKeepsItsSize) {
  // Symbol 2 for a delta of 5, which we would send in one byte: the bytes
  // written again follow the symbol, so they parse to the same packets.
  const Bytes block = FeedbackBlock(2, 0, {0x40, 0x02, 0x00, 0x05, 0xFF, 0xFF});
  TransportFeedback feedback;
  ASSERT_TRUE(ParseInto(block, &feedback));
  EXPECT_EQ(Deltas(feedback), (std::vector<int16_t>{5, -1}));
  EXPECT_EQ(Build(feedback), block);
}

TEST(TransportFeedbackTest, ParseRefusals) {
  const struct {
    Bytes block;
    std::string log;
  } kCases[] = {
      {{0x8F, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0},
       "<RQSE> Buffer too small (16 bytes) to fit a FeedbackPacket. Minimum "
       "size = 18"},
      {FeedbackBlock(0, 0, {0x20, 0x01}),
       "<RQSE> Empty feedback messages not allowed."},
      // Three entries announced, a run of 0 and nothing after it.
      {FeedbackBlock(3, 0, {0x00, 0x00}),
       "<RQSE> Buffer overflow while parsing packet."},
      // A received packet whose delta is not there.
      {FeedbackBlock(3, 0, {0x20, 0x03, 1, 1}),
       "<RQSE> Buffer overflow while parsing packet."},
      // Symbol 3.
      {FeedbackBlock(1, 0, {0x60, 0x01, 1, 1, 1, 1}),
       "<RQSE> Invalid delta_size for seq_no 0"},
  };
  for (const auto& c : kCases) {
    tavo_test::ScopedLogCapture log;
    TransportFeedback feedback;
    EXPECT_FALSE(ParseInto(c.block, &feedback)) << c.log;
    EXPECT_TRUE(log.Contains(c.log)) << c.log << "\n" << log.All();
    // Refused: nothing half-filled stays.
    EXPECT_EQ(feedback.GetPacketStatusCount(), 0);
    EXPECT_TRUE(feedback.GetReceivedPackets().empty());
  }
}

TEST(TransportFeedbackTest, DecodeIsBoundedByTheCountAndTimeIsSigned) {
  // A run of 8191 small deltas where the count says 3: three entries.
  TransportFeedback feedback;
  ASSERT_TRUE(
      ParseInto(FeedbackBlock(3, 0x800000, {0x3F, 0xFF, 1, 2, 3}), &feedback));
  EXPECT_EQ(feedback.GetPacketStatusCount(), 3);
  EXPECT_EQ(Deltas(feedback), (std::vector<int16_t>{1, 2, 3}));
  // The top bit of the 24-bit reference time makes it negative.
  EXPECT_EQ(feedback.GetBaseTimeUs(), -8388608LL * 64000);
}

TEST(TransportFeedbackTest, EntryLimit) {
  TransportFeedback feedback;
  feedback.SetBase(0, kBaseUs);
  // Numbers more than half the space ahead count as older: reach 65535
  // entries in steps.
  for (uint16_t seq : {0, 30000, 60000, 65534})
    ASSERT_TRUE(feedback.AddReceivedPacket(seq, kBaseUs)) << seq;
  EXPECT_EQ(feedback.GetPacketStatusCount(), 65535);
  tavo_test::ScopedLogCapture log;
  EXPECT_FALSE(feedback.AddReceivedPacket(65535, kBaseUs));
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(Sequences(feedback),
            (std::vector<uint16_t>{0, 30000, 60000, 65534}));
  TransportFeedback parsed;
  ASSERT_TRUE(ParseInto(Build(feedback), &parsed));
  EXPECT_EQ(parsed.GetPacketStatusCount(), 65535);
  EXPECT_EQ(Sequences(parsed), Sequences(feedback));

  // Entries for missing numbers added before a refusal stay; the packet
  // itself is not recorded.
  TransportFeedback partial;
  partial.SetBase(0, kBaseUs);
  for (uint16_t seq : {0, 30000, 60000})
    ASSERT_TRUE(partial.AddReceivedPacket(seq, kBaseUs));
  EXPECT_FALSE(partial.AddReceivedPacket(100, kBaseUs));  // past 65535
  EXPECT_EQ(partial.GetPacketStatusCount(), 65535);
  EXPECT_EQ(Sequences(partial), (std::vector<uint16_t>{0, 30000, 60000}));
}

// The draft's examples (section 3.1.3 and 3.1.4): a run of 221 "not
// received", a run of 24 of symbol 11 (which this format has no use for),
// and the one-bit vector 1 0 0 1 1 1 1 1 0 0 0 1 1 1 0 0.
TEST(TransportFeedbackTest, DraftChunkExamples) {
  constexpr uint16_t kRun221NotReceived = 0x00DD;
  constexpr uint16_t kRun24Symbol3 = 0x6018;
  constexpr uint16_t kOneBitVector = 0x9F1C;
  const std::vector<int> vector_symbols = {0, 1, 1, 1, 1, 1, 0,
                                           0, 0, 1, 1, 1, 0, 0};
  // Read: 221 missing, then the vector's received entries with 1-byte
  // deltas.
  TransportFeedback feedback;
  ASSERT_TRUE(ParseInto(
      FeedbackBlock(
          221 + 14, 0,
          {kRun221NotReceived >> 8, kRun221NotReceived & 0xFF,
           kOneBitVector >> 8, kOneBitVector & 0xFF, 1, 2, 3, 4, 5, 6, 7, 8}),
      &feedback));
  std::vector<uint16_t> expected;
  for (size_t i = 0; i < vector_symbols.size(); ++i) {
    if (vector_symbols[i])
      expected.push_back(static_cast<uint16_t>(221 + i));
  }
  EXPECT_EQ(Sequences(feedback), expected);
  EXPECT_EQ(Deltas(feedback), (std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Symbol 11 is refused.
  TransportFeedback refused;
  EXPECT_FALSE(ParseInto(
      FeedbackBlock(24, 0, {kRun24Symbol3 >> 8, kRun24Symbol3 & 0xFF}),
      &refused));
  // Written: the same symbols give the same chunks.
  std::vector<int> symbols(221, 0);
  symbols.push_back(1);
  EXPECT_EQ(ChunksOf(symbols)[0], kRun221NotReceived);
  std::vector<int> vector_then_more = vector_symbols;
  vector_then_more.push_back(1);  // a fifteenth entry emits the vector
  const auto chunks = ChunksOf(vector_then_more);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], kOneBitVector);
  EXPECT_EQ(chunks[1], 0x2001);
}

}  // namespace
}  // namespace rtcp
}  // namespace webrtc_qos
