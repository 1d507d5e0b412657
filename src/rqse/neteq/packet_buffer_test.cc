/*
 * Exercises PacketBuffer through its public calls, with time driven by hand through a TickTimer.
 * Single inserts run from a table that gives the expected return codes and the contents left at
 * the end. The PacketListTest fixture keeps the speech and comfort noise types between
 * InsertPackets calls, so one test can follow a stream through several type changes. The remaining
 * tests cover refusal, waiting time, discards, lookups and sample counts.
 */
#include "rqse/neteq/packet_buffer.h"

#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/common_types.h"
#include "rqse/neteq/decoder_database.h"
#include "rqse/neteq/tick_timer.h"
#include "testing/log_recorder.h"

namespace webrtc_qos::packet_buffer_test {

// A frame with a chosen duration, so that SampleCount can be tested without a real codec.
class FixedFrame : public AudioDecoder::EncodedAudioFrame {
 public:
  explicit FixedFrame(size_t duration) : duration_(duration) {}
  size_t Duration() const override { return duration_; }

 private:
  const size_t duration_;
};

Packet MakePacket(uint32_t ts,
                  uint16_t seq,
                  uint8_t pt = 96,
                  int red_level = 0) {
  Packet p;
  p.timestamp = ts;
  p.sequence_number = seq;
  p.payload_type = pt;
  p.priority.red_level = red_level;
  // Ten bytes of payload keep the packet from counting as empty, which InsertPacket would refuse.
  p.payload.assign(10, static_cast<uint8_t>(seq));
  return p;
}

// (timestamp, sequence number, red level) of every stored packet.
using Stored = std::vector<std::tuple<uint32_t, uint16_t, int>>;

// Pops everything to show the stored order, so the buffer is empty afterwards and this has to be
// the last check on it.
Stored Contents(PacketBuffer* buffer) {
  Stored out;
  while (auto p = buffer->PopFront())
    out.emplace_back(p->timestamp, p->sequence_number, p->priority.red_level);
  return out;
}

struct Insert {
  uint32_t ts;
  uint16_t seq;
  int red_level;
  // A dropped duplicate also returns kOK, so this code alone does not show whether the packet was
  // stored; the contents are compared as well.
  int result;
};

TEST(AudioPacketBufferTest, InsertKeepsOnePacketPerTimestamp) {
  struct Row {
    const char* name;
    size_t capacity;
    std::vector<Insert> inserts;
    Stored expected;
  };
  // Duplicates are tried in both arrival orders because InsertPacket takes a different path for
  // each: it drops the newcomer in one and erases the stored packet in the other. In the wrap row,
  // 0x0 minus 0xFFFFFF00 is 0x100 in 32 bits, less than half the range, so 0xFFFFFF00 counts as
  // the older timestamp.
  const Row kRows[] = {
      {"full buffer flushes, then holds the new packet",
       3,
       {{0, 0, 0, PacketBuffer::kOK},
        {160, 1, 0, PacketBuffer::kOK},
        {320, 2, 0, PacketBuffer::kOK},
        {480, 3, 0, PacketBuffer::kFlushed}},
       {{480, 3, 0}}},
      {"redundant copy after its primary is dropped",
       10,
       {{960, 5, 0, PacketBuffer::kOK}, {960, 5, 1, PacketBuffer::kOK}},
       {{960, 5, 0}}},
      {"redundant copy before its primary is replaced",
       10,
       {{960, 5, 1, PacketBuffer::kOK}, {960, 5, 0, PacketBuffer::kOK}},
       {{960, 5, 0}}},
      {"older sequence number stays (arriving second)",
       10,
       {{960, 11, 0, PacketBuffer::kOK}, {960, 10, 0, PacketBuffer::kOK}},
       {{960, 10, 0}}},
      {"older sequence number stays (arriving first)",
       10,
       {{960, 10, 0, PacketBuffer::kOK}, {960, 11, 0, PacketBuffer::kOK}},
       {{960, 10, 0}}},
      {"sorted by timestamp across the wrap",
       10,
       {{0x100, 3, 0, PacketBuffer::kOK},
        {0xFFFFFF00u, 1, 0, PacketBuffer::kOK},
        {0x0, 2, 0, PacketBuffer::kOK}},
       {{0xFFFFFF00u, 1, 0}, {0x0, 2, 0}, {0x100, 3, 0}}},
  };
  TickTimer timer;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // A new buffer for each row keeps packets of one case out of the next.
    PacketBuffer buffer(row.capacity, &timer);
    for (const Insert& in : row.inserts)
      EXPECT_EQ(in.result, buffer.InsertPacket(
                               MakePacket(in.ts, in.seq, 96, in.red_level)));
    EXPECT_EQ(row.expected, Contents(&buffer));
  }
}

TEST(AudioPacketBufferTest, EmptyPacketIsRefusedAndCounted) {
  TickTimer timer;
  PacketBuffer buffer(10, &timer);
  ASSERT_EQ(PacketBuffer::kOK, buffer.InsertPacket(MakePacket(0, 0)));
  ::test::LogRecorder log;
  // Only payload and frame decide whether a packet is empty, so setting a timestamp does not make
  // this one acceptable.
  Packet empty;
  empty.timestamp = 160;
  EXPECT_EQ(PacketBuffer::kInvalidPacket,
            buffer.InsertPacket(std::move(empty)));
  EXPECT_EQ(1, log.Count("InsertPacket invalid packet"));
  EXPECT_EQ(1, buffer.refused_packets());
  // The refusal comes before the capacity check and the search, so the packet stored earlier is
  // untouched.
  EXPECT_EQ(1u, buffer.PacketCount());
}

TEST(AudioPacketBufferTest, WaitingTimeStartsAtInsert) {
  TickTimer timer;
  PacketBuffer buffer(10, &timer);
  // These five ticks pass before the insert and must not show up in the waiting time; only the
  // three after it do.
  timer.Increment(5);
  buffer.InsertPacket(MakePacket(0, 0));
  timer.Increment(3);
  EXPECT_EQ(3u, buffer.PeekFront()->waiting_time->ElapsedTicks());
}

// Registers two speech types, one DTMF type and two comfort noise types. Types 96 and 98 are
// registered at 48 kHz, 97 and 13 at 8 kHz, so noise 13 can continue speech 97 while noise 98
// cannot.
class PacketListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, db_.RegisterPayloadFormat(96, {"opus", 48000, 2, {}}));
    ASSERT_EQ(0, db_.RegisterPayloadFormat(97, {"pcmu", 8000, 1, {}}));
    ASSERT_EQ(
        0, db_.RegisterPayloadFormat(101, {"telephone-event", 48000, 1, {}}));
    ASSERT_EQ(0, db_.RegisterPayloadFormat(13, {"CN", 8000, 1, {}}));
    ASSERT_EQ(0, db_.RegisterPayloadFormat(98, {"CN", 48000, 1, {}}));
  }

  // Packet can be moved but not copied, so callers fill the vector with push_back instead of an
  // initializer list. Each call also checks that the list comes back empty, on errors too.
  int Insert(std::vector<Packet> packets) {
    PacketList list;
    for (auto& p : packets)
      list.push_back(std::move(p));
    const int r = buffer_.InsertPackets(&list, db_, &speech_, &cng_);
    EXPECT_TRUE(list.empty());
    return r;
  }

  TickTimer timer_;
  // Capacity 50 is far above what these tests insert, so a kFlushed result here comes from a type
  // change, not from a full buffer.
  PacketBuffer buffer_{50, &timer_};
  DecoderDatabase db_{nullptr};
  // InsertPackets reads and updates both optionals, so they must live as long as the fixture for a
  // change between two calls to be noticed.
  std::optional<uint8_t> speech_;
  std::optional<uint8_t> cng_;
};

TEST_F(PacketListTest, NewSpeechTypeFlushesDtmfNever) {
  std::vector<Packet> first;
  first.push_back(MakePacket(0, 0, 96));
  first.push_back(MakePacket(960, 1, 96));
  EXPECT_EQ(PacketBuffer::kOK, Insert(std::move(first)));
  std::vector<Packet> dtmf;
  // DTMF takes neither type branch in InsertPackets: it joins the two stored packets and leaves
  // the speech type at 96.
  dtmf.push_back(MakePacket(1920, 2, 101));
  EXPECT_EQ(PacketBuffer::kOK, Insert(std::move(dtmf)));
  EXPECT_EQ(3u, buffer_.PacketCount());
  EXPECT_EQ(96, speech_.value_or(0));

  std::vector<Packet> other;
  // Type 97 replaces 96, so the three stored packets are flushed before this one goes in, leaving
  // a count of 1.
  other.push_back(MakePacket(2880, 3, 97));
  EXPECT_EQ(PacketBuffer::kFlushed, Insert(std::move(other)));
  EXPECT_EQ(1u, buffer_.PacketCount());
  EXPECT_EQ(97, speech_.value_or(0));
}

TEST_F(PacketListTest, ComfortNoiseOfAnotherRateFlushesSpeech) {
  std::vector<Packet> a;
  a.push_back(MakePacket(0, 0, 97));    // 8 kHz speech
  a.push_back(MakePacket(160, 1, 13));  // 8 kHz noise: continues it
  a.push_back(MakePacket(320, 2, 97));
  EXPECT_EQ(PacketBuffer::kOK, Insert(std::move(a)));
  EXPECT_EQ(3u, buffer_.PacketCount());
  std::vector<Packet> b;
  b.push_back(MakePacket(480, 3, 98));  // another noise type
  EXPECT_EQ(PacketBuffer::kFlushed, Insert(std::move(b)));
  // The noise type went from 13 to 98, which resets the speech type until the next speech packet
  // sets it.
  EXPECT_FALSE(speech_.has_value());
  std::vector<Packet> c;
  c.push_back(MakePacket(640, 4, 97));  // 8 kHz speech after 48 kHz noise
  // No speech type is recorded at this point, so the flush comes from the rate comparison alone,
  // 48000 against 8000.
  EXPECT_EQ(PacketBuffer::kFlushed, Insert(std::move(c)));
  EXPECT_FALSE(cng_.has_value());
  EXPECT_EQ(1u, buffer_.PacketCount());
}

TEST_F(PacketListTest, ErrorDropsTheRestOfTheList) {
  std::vector<Packet> list;
  list.push_back(MakePacket(0, 0, 96));
  // With neither payload nor frame, this packet fails in the middle of the list: the one before it
  // stays stored and the one after it is dropped.
  Packet empty;
  empty.payload_type = 96;
  list.push_back(std::move(empty));
  list.push_back(MakePacket(1920, 2, 96));  // freed, never inserted (LSan)
  EXPECT_EQ(PacketBuffer::kInvalidPacket, Insert(std::move(list)));
  EXPECT_EQ(1u, buffer_.PacketCount());
}

TEST(AudioPacketBufferTest, DiscardAndLookups) {
  TickTimer timer;
  PacketBuffer buffer(10, &timer);
  uint32_t ts = 0;
  EXPECT_EQ(PacketBuffer::kBufferEmpty, buffer.FrontTimestamp(&ts));
  EXPECT_EQ(PacketBuffer::kBufferEmpty, buffer.DiscardFront());
  EXPECT_FALSE(buffer.PopFront().has_value());

  // 10 s of 48 kHz before the limit (taken as wrapped), 1 s before, the
  // limit itself and after it.
  const uint32_t kLimit = 1000000;
  for (uint32_t t : {kLimit - 480000, kLimit - 48000, kLimit, kLimit + 960})
    buffer.InsertPacket(MakePacket(t, static_cast<uint16_t>(t / 960)));
  // The pointer is checked only after the empty check, so this code needs a buffer with packets in
  // it.
  EXPECT_EQ(PacketBuffer::kInvalidPointer, buffer.FrontTimestamp(nullptr));
  // The front is 480000 samples old, beyond the horizon of 240000, so the loop ends at once. The
  // packet 48000 samples old behind it is reached only after DiscardFront removes the front.
  EXPECT_EQ(0, buffer.DiscardOlderThan(kLimit, 5 * 48000));
  EXPECT_EQ(PacketBuffer::kOK, buffer.DiscardFront());
  EXPECT_EQ(1, buffer.DiscardOlderThan(kLimit, 5 * 48000));
  EXPECT_EQ(PacketBuffer::kOK, buffer.FrontTimestamp(&ts));
  EXPECT_EQ(kLimit, ts);
  // A packet exactly at the limit is not older than it; raising the limit by 1 makes it so.
  EXPECT_EQ(0, buffer.DiscardAllOlderThan(kLimit));
  EXPECT_EQ(1, buffer.DiscardAllOlderThan(kLimit + 1));

  // Plain unsigned comparison: a wrapped timestamp is smaller, not newer.
  PacketBuffer wrap(10, &timer);
  wrap.InsertPacket(MakePacket(0xFFFFFF00u, 1));
  wrap.InsertPacket(MakePacket(0x100, 2));
  EXPECT_EQ(PacketBuffer::kOK, wrap.FirstTimestampAtLeast(0x50, &ts));
  EXPECT_EQ(0xFFFFFF00u, ts);  // first in list order that is >= 0x50
  // 0xFFFFFF80 is larger than both stored values as plain numbers.
  EXPECT_EQ(PacketBuffer::kNotFound,
            wrap.FirstTimestampAtLeast(0xFFFFFF80u, &ts));
  wrap.DiscardPayloadType(96);
  EXPECT_TRUE(wrap.Empty());
}

TEST(AudioPacketBufferTest, SampleCountFollowsFrameDurations) {
  TickTimer timer;
  PacketBuffer buffer(10, &timer);
  Packet a = MakePacket(0, 0);
  a.frame = std::make_unique<FixedFrame>(960);
  Packet b = MakePacket(960, 1);
  b.frame = std::make_unique<FixedFrame>(0);
  Packet c = MakePacket(1920, 2);
  Packet redundant = MakePacket(2880, 3, 96, 1);
  redundant.frame = std::make_unique<FixedFrame>(960);
  buffer.InsertPacket(std::move(a));
  buffer.InsertPacket(std::move(b));
  buffer.InsertPacket(std::move(c));
  buffer.InsertPacket(std::move(redundant));
  // The first packet gives 960, the zero duration and the missing frame each reuse it, and the
  // redundant copy adds nothing: 3 * 960 = 2880. The 480 passed in goes unused because the first
  // packet has its own duration.
  EXPECT_EQ(2880u, buffer.SampleCount(480));
  int n = 0, max = 0;
  buffer.Stats(&n, &max);
  EXPECT_EQ(4, n);
  EXPECT_EQ(10, max);

  ::test::LogRecorder log;
  buffer.SetCapacity(2);
  EXPECT_EQ(1,
            log.Count("NetEQPackets max buf size changed: 10->2, curSize=4"));
  // Lowering the capacity to 2 evicts nothing by itself.
  EXPECT_EQ(4u, buffer.PacketCount());
}

}  // namespace webrtc_qos::packet_buffer_test
