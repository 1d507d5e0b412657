/*
 * Pins down which packet the paced queue sends next, which packets it refuses or drops, and what
 * its counters and waiting times read afterwards. The tests build packets with Make or Layered,
 * push them, and read the result through PopAll or the accessors. Time enters only as arguments,
 * so the limits of the drop memory are hit to the millisecond without a clock.
 */
#include "rqse/pacing/packet_queue.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "base/rtc_base/random.h"
#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/log_recorder.h"

namespace webrtc_qos::paced_sender::test_packet_queue {

using ::webrtc_qos::testing::ScopedRqseState;

// The fields that decide the send order, plus the number that identifies a packet in the results.
// The last tie-break, the enqueue order, is passed to Make.
struct QueuedPacketShape {
  int32_t priority;
  bool retransmission;
  int64_t capture_ms;
  uint16_t seq;
};

// Fixes the SSRC at 1111 and the size at 100 bytes; the drop-memory and byte-counter checks depend
// on both.
Packet Make(const QueuedPacketShape& s, uint64_t order, int64_t now = 0) {
  Packet p(s.priority, 1111, s.seq, s.capture_ms, now, 100, s.retransmission,
           order);
  return p;
}

// Reads the number before FinishPop, because the record leaves the queue's list there.
std::vector<uint16_t> PopAll(PacketQueue* q) {
  std::vector<uint16_t> out;
  while (!q->Empty()) {
    Packet* p = q->PopTop();
    out.push_back(p->sequence_number);
    q->FinishPop(p);
  }
  return out;
}

TEST(PacketQueueTest, SendOrder) {
  struct Case {
    const char* name;
    std::vector<QueuedPacketShape> pushed;
    std::vector<uint16_t> expected;
  };
  // The first three winners are pushed second, so plain arrival order would fail them. The first
  // two also have the later capture time (9 and 50 against 1), which shows that priority and
  // retransmission are compared earlier.
  const Case kCases[] = {
      {"priority first", {{3, false, 1, 1}, {0, false, 9, 2}}, {2, 1}},
      {"newer retransmission before media",
       {{2, false, 1, 1}, {2, true, 50, 2}},
       {2, 1}},
      {"older capture first", {{3, false, 20, 1}, {3, false, 10, 2}}, {2, 1}},
      {"then insertion order", {{3, false, 10, 1}, {3, false, 10, 2}}, {1, 2}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PacketQueue q(0);
    uint64_t order = 0;
    for (const QueuedPacketShape& s : c.pushed)
      q.Push(Make(s, order++));
    EXPECT_EQ(c.expected, PopAll(&q));
  }
}

TEST(PacketQueueTest, OrderMatchesASortOnRandomPackets) {
  for (uint64_t seed = 1; seed <= 10; ++seed) {
    webrtc::Random rng(seed);
    PacketQueue q(0);
    // Tuples compare left to right, so the fields stand in the queue's order of rules.
    // Retransmission is negated because false sorts before true and resends go first. The
    // insertion index is unique and settles every tie; the sequence number at the end is only
    // carried along.
    std::vector<std::tuple<int32_t, bool, int64_t, uint64_t, uint16_t>> ref;
    for (uint16_t i = 0; i < 300; ++i) {
      const QueuedPacketShape s{static_cast<int32_t>(rng.Rand(0, 3)),
                                rng.Rand(0, 1) == 1, rng.Rand(0, 50), i};
      q.Push(Make(s, i));
      ref.emplace_back(s.priority, !s.retransmission, s.capture_ms, i, i);
      // Requeue must not disturb the order.
      if (rng.Rand(0, 4) == 0)
        q.Requeue(q.PopTop());
    }
    std::sort(ref.begin(), ref.end());
    std::vector<uint16_t> expected;
    for (const auto& r : ref)
      expected.push_back(std::get<4>(r));
    EXPECT_EQ(expected, PopAll(&q)) << "seed " << seed;
  }
}

TEST(PacketQueueTest, DuplicateFilters) {
  ScopedRqseState state;
  gray_switches.enable_pace_sender_no_dup = true;
  PacketQueue a(0), b(0);
  Packet p = Make({3, false, 0, 7}, 0);
  a.Push(p);
  a.Push(p);
  b.Push(p);
  EXPECT_EQ(1u, a.SizeInPackets());  // once per queue
  EXPECT_EQ(1u, b.SizeInPackets());  // but in both queues

  // Audio resends: the same resend number is let in, another is refused
  // while the first waits.
  PacketQueue audio(0);
  Packet r = Make({2, true, 0, 9}, 1);
  r.frame_type = 1;
  r.resend_no = 1;
  audio.Push(r);
  audio.Push(r);
  Packet later = r;
  later.resend_no = 2;
  audio.Push(later);
  EXPECT_EQ(2u, audio.SizeInPackets());
  audio.FinishPop(audio.PopTop());
  audio.Push(later);  // one copy still waits
  EXPECT_EQ(1u, audio.SizeInPackets());
  audio.FinishPop(audio.PopTop());
  audio.Push(later);
  // The size is 1 as before, but for another reason: there it was the leftover copy of resend 1
  // with resend 2 refused, here the queue was empty and resend 2 itself got in.
  EXPECT_EQ(1u, audio.SizeInPackets());

  gray_switches.enable_pace_sender_no_dup = false;
  PacketQueue off(0);
  off.Push(p);
  off.Push(p);
  EXPECT_EQ(2u, off.SizeInPackets());
}

// Capture time and enqueue order both follow the sequence number, so the survivors of a drop pop
// in ascending order. The marker makes each packet count as a frame.
Packet Layered(uint16_t seq, int32_t tid, int32_t frame_type, bool ltr) {
  Packet p = Make({3, false, seq, seq}, seq);
  p.tid = tid;
  p.frame_type = frame_type;
  p.is_ltr_recovery = ltr;
  p.marker = true;
  return p;
}

TEST(PacketQueueTest, DropTemporalLayerKeepsProtectedPackets) {
  struct Case {
    int32_t tid;
    std::vector<uint16_t> kept;
  };
  // 1: key layer 0; 2: LTR layer 0; 3: plain layer 0; 4: layer 1;
  // 5: layer 2; 6: unknown layer.
  const Case kCases[] = {
      {0, {1, 2, 4, 5, 6}}, {1, {1, 2, 3, 5, 6}}, {2, {1, 2, 3, 4, 6}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tid);
    PacketQueue q(0);
    q.Push(Layered(1, 0, 3, false));
    q.Push(Layered(2, 0, 4, true));
    q.Push(Layered(3, 0, 4, false));
    q.Push(Layered(4, 1, 4, false));
    q.Push(Layered(5, 2, 4, false));
    q.Push(Layered(6, -1, 4, false));
    q.DropTemporalLayer(c.tid, 10);
    EXPECT_EQ(1u, q.counters().bytes_out / 100);
    EXPECT_EQ(c.kept, PopAll(&q));
  }
}

TEST(PacketQueueTest, DropOfAnAbsentLayerOnlyLogs) {
  PacketQueue q(0);
  q.Push(Layered(1, 0, 3, false));  // key: protected
  q.Push(Layered(2, 1, 4, false));
  test::LogRecorder log(rtc::LS_VERBOSE);
  // Layer 0 holds only a protected key packet and layer 2 nothing at all, so each call logs once
  // and removes nothing.
  q.DropTemporalLayer(0, 10);
  q.DropTemporalLayer(2, 10);
  EXPECT_EQ(2, log.Count("drop tid but is not frame not drop tid:"));
  EXPECT_EQ(2u, q.SizeInPackets());
}

TEST(PacketQueueTest, ClassCounters) {
  PacketQueue q(0);
  Packet no_marker = Layered(1, 0, 4, false);
  no_marker.marker = false;
  q.Push(no_marker);
  q.Push(Layered(2, 2, 3, false));  // a key frame in layer 2 is key class
  q.Push(Layered(3, -1, 4, false));
  const PacketQueueCounters& c = q.counters();
  EXPECT_EQ(300u, c.bytes_in);
  EXPECT_EQ(100u, c.l0_bytes_in);
  // Without the marker the packet adds its 100 bytes to layer 0 but no frame.
  EXPECT_EQ(0u, c.l0_frames_in);
  EXPECT_EQ(1u, c.key_frames_in);
  EXPECT_EQ(1u, c.upper_frames_in);
  EXPECT_EQ(300u, q.SizeInBytes());
  q.DropAll();  // drops count as out
  EXPECT_EQ(300u, c.bytes_out);
  EXPECT_EQ(1u, c.key_frames_out);
  EXPECT_EQ(0u, q.SizeInBytes());
}

TEST(PacketQueueTest, WasDroppedMatchesSizeAndTypeForThreeSeconds) {
  PacketQueue q(0);
  q.Push(Layered(5, 2, 4, false));
  q.DropTemporalLayer(2, 2000);  // remembered at 2000, map cleaned at 2000
  EXPECT_TRUE(q.WasDropped(4, 1111, 5, 100, 2500));
  EXPECT_FALSE(q.WasDropped(4, 1111, 5, 101, 2500));
  EXPECT_FALSE(q.WasDropped(3, 1111, 5, 100, 2500));
  EXPECT_FALSE(q.WasDropped(4, 2222, 5, 100, 2500));
  // A clean at 5000 keeps the 3000 ms old entry; none runs again before
  // 6001, which removes it.
  EXPECT_TRUE(q.WasDropped(4, 1111, 5, 100, 5000));
  EXPECT_TRUE(q.WasDropped(4, 1111, 5, 100, 6000));
  // 6000 is exactly 1000 ms after the clean at 5000, which is not yet enough. At 6001 the clean
  // runs and finds the entry 4001 ms old, past the 3000 ms memory.
  EXPECT_FALSE(q.WasDropped(4, 1111, 5, 100, 6001));
  EXPECT_EQ(0u, q.DropMapSsrcCount());
}

TEST(PacketQueueTest, DropMapLimits) {
  PacketQueue q(0);
  test::LogRecorder log(rtc::LS_INFO);
  // Eleven SSRCs: the whole map goes at the next clean.
  for (uint32_t ssrc = 1; ssrc <= 11; ++ssrc) {
    Packet p = Layered(1, 2, 4, false);
    p.ssrc = ssrc;
    q.Push(p);
  }
  // 500 ms is less than the clean interval, so this drop leaves all eleven SSRCs in the map. At
  // 1600 the entries are only 1100 ms old, so it is their SSRC count, 11 against a limit of 10,
  // that empties the map.
  q.DropTemporalLayer(2, 500);
  EXPECT_EQ(11u, q.DropMapSsrcCount());
  q.WasDropped(4, 1, 1, 100, 1600);
  EXPECT_EQ(0u, q.DropMapSsrcCount());
  EXPECT_EQ(1, log.Count("[CC][PACER]ClearOldDropMap too big size 11"));
  // 2001 entries of one SSRC: that SSRC goes.
  for (int i = 0; i <= 2000; ++i)
    q.Push(Layered(static_cast<uint16_t>(i), 2, 4, false));
  // Only 100 ms after the last clean, so the 2001 entries stay until 2700, when they go for their
  // number and not their age.
  q.DropTemporalLayer(2, 1700);
  EXPECT_EQ(1u, q.DropMapSsrcCount());
  q.WasDropped(4, 1, 1, 100, 2700);
  EXPECT_EQ(0u, q.DropMapSsrcCount());
  EXPECT_EQ(1, log.Count("ClearOldDropMap buffer too big clear all ssrc:1111 "
                         "size:2001"));
}

TEST(PacketQueueTest, QueueTimeSumReturnsToZero) {
  PacketQueue q(0);
  q.Push(Packet(3, 1, 1, 0, 0, 100, false, 0));
  q.Push(Packet(3, 1, 2, 0, 10, 100, false, 1));
  q.AdvanceQueueTime(30);  // waited 30 and 20
  EXPECT_EQ(25, q.AverageQueueTimeMs());
  // Here 0 is the first packet's enqueue time, not the value for an empty queue.
  EXPECT_EQ(0, q.OldestEnqueueTimeMs());
  Packet* first = q.PopTop();
  q.FinishPop(first);
  EXPECT_EQ(20, q.AverageQueueTimeMs());
  EXPECT_EQ(10, q.OldestEnqueueTimeMs());
  q.FinishPop(q.PopTop());
  EXPECT_EQ(0, q.AverageQueueTimeMs());
  q.Push(Packet(3, 1, 3, 0, 40, 100, false, 2));
  q.AdvanceQueueTime(45);
  // 45 - 40 = 5; waiting time left over from the two finished packets would show up here.
  EXPECT_EQ(5, q.AverageQueueTimeMs());
}

}  // namespace webrtc_qos::paced_sender::test_packet_queue
