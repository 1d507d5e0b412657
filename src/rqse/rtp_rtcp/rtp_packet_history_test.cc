/*
 * Drives one history through small helpers on a simulated clock, so ages and windows are exact to
 * the millisecond. Put stores a packet, Paced fetches it as the pacer would, Nack fetches it as a
 * retransmission, and SlotOf shows where it landed. The tests go from ring growth and wrap to the
 * fetch rules and padding choices, then compare random runs with a reference model and use the
 * history from three threads. Storage has to be enabled first in each test that expects a packet
 * back.
 */
#include "rqse/rtp_rtcp/rtp_packet_history.h"

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/log_recorder.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "testing/simulated_clock.h"
#include "testing/subprocess.h"

namespace webrtc_qos {
namespace {

// Appears in decimal, 4660, in the log lines the tests look for.
constexpr uint32_t kHistorySsrc = 0x1234;

// The content follows from the number, so a test can tell a mixed-up packet: the timestamp is 90
// times the number and each payload byte is its low 8 bits.
std::unique_ptr<RtpPacketToSend> HistoryPacket(uint16_t sequence_number,
                                               size_t payload_size = 100) {
  auto packet = std::make_unique<RtpPacketToSend>();
  packet->SetSequenceNumber(sequence_number);
  packet->SetSsrc(kHistorySsrc);
  packet->SetTimestamp(sequence_number * 90u);
  uint8_t* payload = packet->SetPayloadSize(payload_size);
  if (payload_size > 0)
    std::memset(payload, static_cast<uint8_t>(sequence_number), payload_size);
  return packet;
}

// Members are built in the order declared. The history takes pointers to the clock and the
// context, so it must come after them; it is then also destroyed before them.
class RtpPacketHistoryTest : public ::testing::Test {
 protected:
  // The start time is a parameter so that a derived fixture can run the same helpers after a long
  // uptime.
  explicit RtpPacketHistoryTest(int64_t start_ms = 10000)
      : clock_(start_ms),
        state_(&context_),
        history_(clock_.clock(), &context_) {
    // Packets put in the construction millisecond count as cleaned from the
    // pacer's queue; start the test one millisecond later.
    clock_.AdvanceMs(1);
  }

  void Put(uint16_t sequence_number,
           bool sent = true,
           size_t payload_size = 100,
           int32_t storage = kAllowRetransmission) {
    history_.PutRtpPacket(HistoryPacket(sequence_number, payload_size), storage,
                          sent);
  }
  // The default of 1 ms makes this a NACK fetch, since 0 would make it a pacer fetch. It also
  // means a second Nack of one packet within the same millisecond is refused.
  std::unique_ptr<RtpPacketToSend> Nack(uint16_t sequence_number,
                                        int64_t min_elapsed_ms = 1) {
    return history_.GetPacketAndSetSendTime(sequence_number, min_elapsed_ms,
                                            true, true);
  }
  // Zero elapsed time and no retransmission: this raises total_send_count, marks a waiting packet
  // as sent, and skips the degrade and age limits.
  std::unique_ptr<RtpPacketToSend> Paced(uint16_t sequence_number) {
    return history_.GetPacketAndSetSendTime(sequence_number, 0, false, false);
  }
  // Checks has_packet as well, because empty slots report number 0. Returns -1 when the number is
  // not stored.
  int SlotOf(uint16_t sequence_number) {
    const auto slots = history_.SlotsForTesting();
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].has_packet && slots[i].sequence_number == sequence_number)
        return static_cast<int>(i);
    }
    return -1;
  }

  rtc::ScopedSimulatedClock clock_;
  rqse_context context_;
  testing::ScopedRqseState state_;
  RtpPacketHistory history_;
};

TEST_F(RtpPacketHistoryTest, GrowsRatherThanOverwriteAPacketStillQueued) {
  history_.SetStorePacketsStatus(true, 600);
  for (int i = 0; i < 600; ++i)
    Put(static_cast<uint16_t>(i), /*sent=*/false);
  EXPECT_EQ(600u, history_.RingSizeForTesting());
  // Slot 0 is next and its packet still waits, so the ring grows by half and packet 600 goes into
  // the first new slot, with the earlier 600 left where they were.
  Put(600, false);
  EXPECT_EQ(900u, history_.RingSizeForTesting());
  EXPECT_EQ(600, SlotOf(600));
  EXPECT_EQ(0, SlotOf(0));
  for (int i = 0; i <= 600; ++i)
    ASSERT_TRUE(Paced(static_cast<uint16_t>(i))) << i;
}

TEST_F(RtpPacketHistoryTest, WrapsOverSentPackets) {
  history_.SetStorePacketsStatus(true, 600);
  for (int i = 0; i < 599; ++i)
    Put(static_cast<uint16_t>(i));
  // 599 puts fill slots 0 to 598. The ring counts as full only once its last slot, 599, is
  // written, which also brings the next index back to 0.
  EXPECT_FALSE(history_.RingFullForTesting());
  Put(599);
  EXPECT_TRUE(history_.RingFullForTesting());
  EXPECT_EQ(0u, history_.NextIndexForTesting());
  Put(600);
  EXPECT_EQ(600u, history_.RingSizeForTesting());
  // The packets were put as sent, so number 600 replaces number 0 and the ring keeps its size.
  EXPECT_EQ(0, SlotOf(600));
  EXPECT_EQ(-1, SlotOf(0));
  EXPECT_FALSE(Paced(0));
}

// Growth from a slot in the middle leaves the ring out of time order, and
// numbers that wrap past 65535 defeat the one-guess lookup: every lookup
// must still find its packet.
TEST_F(RtpPacketHistoryTest, LookupsHoldAfterGrowthFromTheMiddle) {
  history_.SetStorePacketsStatus(true, 4);
  // The third put gets 65535 and the fourth 0, so the wrap falls inside the first four slots.
  uint16_t next = 65533;
  auto put = [&](bool sent) { Put(next++, sent); };
  put(true);   // slot 0
  put(true);   // slot 1
  put(false);  // slot 2
  put(false);  // slot 3
  put(false);  // slot 0, over a sent packet
  put(false);  // slot 1
  // Slot 2 still waits: grow to 6 and continue at slot 4.
  put(false);
  EXPECT_EQ(6u, history_.RingSizeForTesting());
  EXPECT_EQ(4, SlotOf(static_cast<uint16_t>(next - 1)));
  put(false);  // slot 5
  put(false);  // slot 0 waits: grow to 9, continue at 6
  // The ring of 6 grows by half to 9. Slots 0 and 1 now hold newer packets than slots 2 and 3, so
  // slot order no longer follows number order.
  EXPECT_EQ(9u, history_.RingSizeForTesting());
  EXPECT_EQ(6, SlotOf(static_cast<uint16_t>(next - 1)));
  // The two first packets were overwritten; every other one is found.
  EXPECT_FALSE(Paced(65533));
  EXPECT_FALSE(Paced(65534));
  // The 16-bit counter wraps from 65535 to 0 and runs on to 5, which covers the seven packets
  // still stored.
  for (uint16_t s = 65535; s != next; ++s)
    EXPECT_TRUE(Paced(s)) << s;
}

TEST_F(RtpPacketHistoryTest, NeverGrowsBeyondTheCap) {
  history_.SetStorePacketsStatus(true, 600);
  // One put more than the cap. The ring grows 600, 900, 1350, 2025, 3037, 4555, 6832 and then to
  // 9600 in place of 10248, so the last put finds slot 0 waiting and no room to grow.
  for (uint32_t i = 0; i <= RtpPacketHistory::kMaxCapacity; ++i)
    Put(static_cast<uint16_t>(i), false, 1);
  EXPECT_EQ(RtpPacketHistory::kMaxCapacity, history_.RingSizeForTesting());
  // At the cap the packet waiting in the oldest slot is overwritten.
  EXPECT_FALSE(Paced(0));
  EXPECT_TRUE(Paced(static_cast<uint16_t>(RtpPacketHistory::kMaxCapacity)));
}

TEST_F(RtpPacketHistoryTest, CopiesShareTheStoredBytes) {
  history_.SetStorePacketsStatus(true, 2);
  auto packet = HistoryPacket(7, 500);
  const uint8_t* bytes = packet->data();
  history_.PutRtpPacket(std::move(packet), kAllowRetransmission, false);
  auto copy = Paced(7);
  ASSERT_TRUE(copy);
  // The same address shows that the copy shares the stored buffer rather than duplicating it.
  EXPECT_EQ(bytes, copy->data());
  // Reallocating the ring while copies are out leaves them intact.
  for (uint16_t s = 8; s < 200; ++s)
    Put(s, false);
  // Packet 7 had been fetched, so put 9 overwrites its slot; the later puts are unsent and force
  // growth. The copy has thus outlived both its original and the old ring.
  EXPECT_GT(history_.RingSizeForTesting(), 2u);
  EXPECT_EQ(7, copy->SequenceNumber());
  // The last payload byte still has the fill value made from number 7.
  EXPECT_EQ(7, copy->payload()[499]);
}

TEST_F(RtpPacketHistoryTest, DisabledOrEmptyHistoryRefusesPackets) {
  ::test::LogRecorder log(rtc::LS_WARNING);
  // Storage has not been enabled yet, so the put is dropped with a warning.
  Put(1);
  EXPECT_EQ(1, log.Count("<RQSE> rtp history not ready ssrc=4660, seq=1"));
  EXPECT_FALSE(Paced(1));
  // Enabled with no slots: nowhere to put it either.
  history_.SetStorePacketsStatus(true, 0);
  Put(2);
  EXPECT_EQ(1, log.Count("rtp history not ready ssrc=4660, seq=2"));
  history_.SetStorePacketsStatus(true, 10);
  // Enabling with 0 slots already counted as storing, so this second enabling is a reset and logs
  // one.
  EXPECT_EQ(1, log.Count("Reset pkt history to size: 10"));
  Put(3);
  EXPECT_TRUE(Paced(3));
  // A reset to the same size still discards the stored packets.
  history_.SetStorePacketsStatus(true, 10);
  EXPECT_FALSE(Paced(3));
}

// One NACK fetch after a setup; the cases are data.
struct NackFetchCase {
  const char* name;
  // Counted back from the checked fetch: with an age of 100 and a value of 30, the earlier
  // retransmission happens 70 ms after the put.
  int64_t retransmitted_ago_ms;  // -1: never retransmitted
  int64_t min_elapsed_ms;
  int64_t age_ms;  // time since the put
  int32_t storage;
  bool degrade_mode;
  // NACK fetches made right after the put to bring send_cnt up; with 2, the checked fetch is the
  // third.
  int prior_nacks;
  bool delete_queue_after_put;
  bool expect_packet;
  const char* log_text;
};

TEST_F(RtpPacketHistoryTest, NackFetchRules) {
  // The cases pair values on both sides of a rule: a resend 30 or 50 ms ago against 45 asked, an
  // age of 1500 or 2000 ms, a third fetch with and without degrade mode.
  const NackFetchCase kCases[] = {
      {"resent 30 ms ago, 45 asked", 30, 45, 100, 1, false, 0, false, false,
       "ResendPacket retrun  min_elapsed_time_ms45"},
      {"resent 50 ms ago, 45 asked", 50, 45, 100, 1, false, 0, false, true, ""},
      {"older than the resend age", -1, 1, 2000, 1, false, 0, false, false,
       "nack: skip seq 1 for timeout:"},
      {"at the resend age", -1, 1, 1500, 1, false, 0, false, true, ""},
      {"third fetch in degrade mode", -1, 1, 100, 1, true, 2, false, false,
       "nack: skip seq 1 for send_cnt:3"},
      {"third fetch otherwise", -1, 1, 100, 1, false, 2, false, true, ""},
      {"not retransmittable", -1, 1, 100, 0, false, 0, false, false, ""},
      {"cleaned from the queue", -1, 1, 100, 1, false, 0, true, false,
       "nack: skip pkt for video queue delete"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ::test::LogRecorder log;
    history_.SetStorePacketsStatus(true, 16);
    context_.degrade_mode = c.degrade_mode;
    Put(1, true, 100, c.storage);
    // The clock has not moved since the put, so this also covers the equal-time edge of the rule.
    // The case needs gray_switches.enable_bbr to be on.
    if (c.delete_queue_after_put)
      history_.SetLastQueueDeleteTime(clock_.TimeMs());
    int64_t elapsed = 0;
    for (int i = 0; i < c.prior_nacks; ++i) {
      // Fetched with `retransmit` false: send_cnt rises but the packet is not marked
      // retransmitted, so the minimum wait does not refuse several fetches in one millisecond.
      ASSERT_TRUE(history_.GetPacketAndSetSendTime(1, 1, false, false));
    }
    if (c.retransmitted_ago_ms >= 0) {
      clock_.AdvanceMs(c.age_ms - c.retransmitted_ago_ms);
      elapsed += c.age_ms - c.retransmitted_ago_ms;
      ASSERT_TRUE(Nack(1));
    }
    // Brings the packet to its full age, counting the time already spent before the earlier
    // retransmission.
    clock_.AdvanceMs(c.age_ms - elapsed);
    auto packet = Nack(1, c.min_elapsed_ms);
    EXPECT_EQ(c.expect_packet, packet != nullptr);
    if (*c.log_text)
      EXPECT_EQ(1, log.Count(c.log_text));
    // A served fetch must also leave its mark: the send time is now and the packet counts as
    // retransmitted.
    if (packet) {
      const auto slot = history_.SlotsForTesting()[SlotOf(1)];
      EXPECT_EQ(clock_.TimeMs(), slot.send_time);
      EXPECT_TRUE(slot.has_been_retransmitted);
    }
    context_.degrade_mode = false;
    // Empties the ring, so the next case starts without this packet or its counts.
    history_.SetStorePacketsStatus(false, 0);
  }
}

TEST_F(RtpPacketHistoryTest, UnknownNumberLogsNoMatch) {
  ::test::LogRecorder log;
  history_.SetStorePacketsStatus(true, 8);
  Put(5);
  EXPECT_FALSE(Nack(6, 20));
  // The logged 20 and 1 are the minimum wait passed in and the retransmit flag that Nack sets.
  EXPECT_EQ(
      1, log.Count("ResendPacket No match for getting seqNum 6 min_elapsed 20 "
                   "is_retrx 1"));
}

// The stale reference is compared with 64-bit clock times: after 25 days of
// uptime it answers as after one second.
class RtpPacketHistoryStaleTest
    : public RtpPacketHistoryTest,
      public ::testing::WithParamInterface<int64_t> {
 protected:
  // The parameter becomes the clock's start time, that is, the uptime at which the history is
  // built.
  RtpPacketHistoryStaleTest() : RtpPacketHistoryTest(GetParam()) {}
};

// Counted from the start, packet 1 is put at 1 ms and packet 2 at 101 ms. At 801 ms packet 2 is
// 700 ms old and raises nothing; at 802 ms it is 701 and raises the flag, and the reference moves
// to 802.
TEST_P(RtpPacketHistoryStaleTest, FlagsAStaleNackOncePerPut) {
  history_.SetStorePacketsStatus(true, 16);
  Put(1);  // sets the reference
  clock_.AdvanceMs(100);
  Put(2);
  clock_.AdvanceMs(700);
  ASSERT_TRUE(Nack(2));
  EXPECT_FALSE(history_.TakeStaleResendFlag());  // 700 ms: not yet stale
  clock_.AdvanceMs(1);
  ASSERT_TRUE(Nack(2, 0 + 1));
  EXPECT_TRUE(history_.TakeStaleResendFlag());
  // Taking the flag clears it, so a second call returns false with no new NACK in between.
  EXPECT_FALSE(history_.TakeStaleResendFlag());
  // The packets put before the raise do not raise it again.
  clock_.AdvanceMs(10);
  // Both packets were put before the new reference, so they cannot raise the flag however old they
  // get.
  Nack(2);
  Nack(1);
  EXPECT_FALSE(history_.TakeStaleResendFlag());
}

// 25 days are 2,160,000,000 ms, just above the largest signed 32-bit value of 2,147,483,647, so a
// reference cut to 32 bits would fail the second run.
INSTANTIATE_TEST_SUITE_P(Uptimes,
                         RtpPacketHistoryStaleTest,
                         ::testing::Values(int64_t{1000},
                                           int64_t{25} * 24 * 3600 * 1000));

TEST_F(RtpPacketHistoryTest, BestFittingPacketIsTheClosestWholeSize) {
  history_.SetStorePacketsStatus(true, 8);
  // Whole sizes: 12-byte header plus payload.
  const size_t kPayloads[] = {1188, 1188, 1188, 288, 1188, 1188, 1188, 488};
  for (uint16_t s = 0; s < 8; ++s)
    Put(s, true, kPayloads[s]);
  // One byte below the 50-byte minimum, so nothing is offered although packets are stored.
  EXPECT_FALSE(history_.GetBestFittingPacket(49));
  // The whole sizes are 1200, 300 in slot 3 and 500 in slot 7. For 400, 300 and 500 are equally
  // far off and the lower slot wins; for 450 the distances are 150 and 50, so slot 7 is chosen.
  auto packet = history_.GetBestFittingPacket(400);
  ASSERT_TRUE(packet);
  EXPECT_EQ(3, packet->SequenceNumber());
  packet = history_.GetBestFittingPacket(450);
  ASSERT_TRUE(packet);
  EXPECT_EQ(7, packet->SequenceNumber());
}

struct PaddingWindowCase {
  int rtt_ms;
  int64_t age_ms;
  bool chosen;
};

TEST_F(RtpPacketHistoryTest, PaddingWindowFollowsTheRtt) {
  // The window is 1.5 times the RTT, kept within 500 to 1500 ms. An RTT of 100 gives 500, 1000
  // gives 1500 and 2000 still gives 1500; an age equal to the window is chosen and one millisecond
  // more is not.
  const PaddingWindowCase kCases[] = {
      {100, 500, true},   {100, 501, false},  {0, 500, true},
      {1000, 1500, true}, {2000, 1500, true}, {2000, 1501, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << c.rtt_ms << " ms RTT, age " << c.age_ms);
    history_.SetStorePacketsStatus(true, 8);
    Put(1);
    // The pacer fetch would make the packet a media padding candidate, so the -1 from the media
    // pass below is due to the retransmission.
    ASSERT_TRUE(Paced(1));
    ASSERT_TRUE(Nack(1));
    clock_.AdvanceMs(c.age_ms);
    std::vector<uint16_t> media, retransmitted;
    EXPECT_EQ(c.chosen ? 0 : -1,
              history_.GetBestRetranPaddingSN(&retransmitted, 100, c.rtt_ms));
    // A retransmitted packet is for the retransmission pass only.
    EXPECT_EQ(-1, history_.GetBestMediaPaddingSN(&media, 100, c.rtt_ms));
    history_.SetStorePacketsStatus(false, 0);
  }
}

TEST_F(RtpPacketHistoryTest, MediaPaddingOffersEachPacketOncePerPass) {
  history_.SetStorePacketsStatus(true, 8);
  for (uint16_t s = 10; s < 13; ++s) {
    Put(s);
    ASSERT_TRUE(Paced(s));
  }
  std::vector<uint16_t> list;
  // The first round takes 12, 11 and 10 for 300 bytes. The second takes 12 and 11 for the
  // remaining 150 and overshoots by 50, as packets are not split.
  EXPECT_EQ(0, history_.GetBestMediaPaddingSN(&list, 450, 100));
  EXPECT_EQ((std::vector<uint16_t>{12, 11, 10, 12, 11}), list);
  // An arrived packet ends the walk: only the newer one is offered, once a
  // pass, up to ten passes.
  history_.OnPacketArrive({{0, (uint64_t{7} << 16) | 11, kHistorySsrc}});
  EXPECT_TRUE(history_.SlotsForTesting()[SlotOf(11)].arrived);
  list.clear();
  // Packet 12 already has two turns, so rounds 1 and 2 pass it over and rounds 3 to 10 take it
  // eight times. Packet 11 ends the walk, so 10 is not reached.
  EXPECT_EQ(0, history_.GetBestMediaPaddingSN(&list, 100000, 100));
  EXPECT_EQ(std::vector<uint16_t>(8, 12), list);
  // A packet never paced is no candidate.
  Put(13);
  list.clear();
  // Packet 12 has used its ten turns and 11 has arrived, so with 13 still unpaced nothing is left.
  EXPECT_EQ(-1, history_.GetBestMediaPaddingSN(&list, 100, 100));
}

TEST_F(RtpPacketHistoryTest, RetransmissionPaddingFollowsTheNackCount) {
  history_.SetStorePacketsStatus(true, 8);
  Put(1);
  Put(2);
  // The clock has to move between the two NACKs, or the second would fall inside the 1 ms minimum
  // wait.
  clock_.AdvanceMs(10);
  ASSERT_TRUE(Nack(1));
  clock_.AdvanceMs(10);
  ASSERT_TRUE(Nack(1));
  std::vector<uint16_t> list;
  // One packet covers the 100 bytes asked, so a call uses up one of the two NACKs. The third call
  // finds none left and returns -1 with the list unchanged.
  EXPECT_EQ(0, history_.GetBestRetranPaddingSN(&list, 100, 100));
  EXPECT_EQ(std::vector<uint16_t>{1}, list);
  EXPECT_EQ(0, history_.GetBestRetranPaddingSN(&list, 100, 100));
  EXPECT_EQ(-1, history_.GetBestRetranPaddingSN(&list, 100, 100));
  EXPECT_EQ((std::vector<uint16_t>{1, 1}), list);
}

TEST_F(RtpPacketHistoryTest, BestFittingPacketsRepeatTheLargestRecent) {
  ::test::LogRecorder log;
  std::vector<std::unique_ptr<RtpPacketToSend>> list;
  // Returns before the candidate is looked for, as the ring has no slots, so the later call still
  // does its first search with the packets in place.
  EXPECT_EQ(-1, history_.GetBestFittingPackets(1000, &list));
  history_.SetStorePacketsStatus(true, 8);
  Put(1, true, 200);
  Put(2, true, 400);
  Put(3, true, 400);
  EXPECT_EQ(-1, history_.GetBestFittingPackets(49, &list));
  EXPECT_EQ(1, log.Count("GetBestFittingPackets error packretet_length 49"));
  EXPECT_EQ(0, history_.GetBestFittingPackets(1000, &list));
  // Two copies of 400 bytes cover 800 of the 1000, so a third is added.
  ASSERT_EQ(3u, list.size());
  for (const auto& packet : list) {
    EXPECT_EQ(3, packet->SequenceNumber());  // the newer of equal sizes
    EXPECT_EQ(400u, packet->payload_size());
  }
}

// A candidate is found but has no payload. Copying it would not bring the wanted bytes down, so
// the call must return before its loop.
TEST_F(RtpPacketHistoryTest, EmptyBestFitCandidateOffersNothing) {
  history_.SetStorePacketsStatus(true, 8);
  Put(1, true, 0);
  Put(2, true, 0);
  std::vector<std::unique_ptr<RtpPacketToSend>> list;
  EXPECT_EQ(-1, history_.GetBestFittingPackets(1000, &list));
  EXPECT_TRUE(list.empty());
}

// Seeded random puts, fetches, arrivals and padding walks, replayed by a
// small reference model of the same rules (rtp_packet_history_reference.py):
// the same answers, chosen numbers, slots and counts. Growth from a middle
// slot and numbers wrapping past 65535 are both in the mix.
TEST_F(RtpPacketHistoryTest, MatchesTheReferenceModel) {
  TAVO_REQUIRE_PEERS(::test::PyOracle::MissingReason({"numpy"}));
  gray_switches.enable_bbr = 1;
  constexpr uint16_t kRingSize = 16;
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    rtc::ScopedSimulatedClock clock(10000);
    RtpPacketHistory history(clock.clock(), &context_);
    history.SetStorePacketsStatus(true, kRingSize);
    // Moves past the construction time; with enable_bbr on, packets put in that millisecond could
    // not be retransmitted.
    clock.AdvanceMs(1);
    std::mt19937 random(seed);
    // Each operation is recorded as four numbers, a code and up to three arguments, and the
    // answers go to `out` in the order given. The model replays the first list and must produce
    // the second.
    std::vector<int64_t> ops;
    std::vector<int64_t> out;
    // The numbers wrap after 36 puts, early in a run of 1500 steps.
    uint16_t next_seq = 65500;
    for (int i = 0; i < 1500; ++i) {
      const int kind = static_cast<int>(random() % 100);
      int64_t op[4] = {0, 0, 0, 0};
      // About 35 percent puts, 15 clock steps, 30 fetches, 8 arrivals, and 6 for each padding
      // pass.
      if (kind < 35) {
        const size_t payload = 50 + random() % 1000;
        // About a quarter of the packets are left waiting, which is what makes the ring grow.
        const bool sent = random() % 4 != 0;
        op[0] = 0;
        op[1] = next_seq;
        op[2] = static_cast<int64_t>(payload);
        op[3] = sent;
        history.PutRtpPacket(HistoryPacket(next_seq, payload),
                             kAllowRetransmission, sent);
        ++next_seq;
      } else if (kind < 50) {
        op[0] = 1;
        op[1] = random() % 60;
        clock.AdvanceMs(op[1]);
      } else if (kind < 80) {
        // Reaches back up to 40 numbers, more than the first ring size of 16, so some fetches ask
        // for packets already overwritten.
        const uint16_t seq =
            static_cast<uint16_t>(next_seq - 1 - random() % 40);
        // A minimum wait of 0 takes the pacer path and anything above it the NACK path, so both
        // counts are exercised.
        const int64_t min_elapsed = random() % 3 == 0 ? 0 : random() % 80;
        const bool retransmit = random() % 2;
        op[0] = 2;
        op[1] = seq;
        op[2] = min_elapsed;
        op[3] = retransmit;
        out.push_back(
            history.GetPacketAndSetSendTime(seq, min_elapsed, retransmit, false)
                ? 1
                : 0);
      } else if (kind < 88) {
        op[0] = 3;
        op[1] = static_cast<uint16_t>(next_seq - 1 - random() % 20);
        // The set bits above the low 16 check that the history cuts the number down before looking
        // it up.
        history.OnPacketArrive(
            {{0, static_cast<uint64_t>(op[1]) | (uint64_t{5} << 16), 1}});
      } else {
        op[0] = kind < 94 ? 4 : 5;
        op[1] = 100 + random() % 3000;
        op[2] = random() % 1200;
        std::vector<uint16_t> list;
        const int32_t ret =
            op[0] == 4
                ? history.GetBestMediaPaddingSN(&list, static_cast<int>(op[1]),
                                                static_cast<int>(op[2]))
                : history.GetBestRetranPaddingSN(&list, static_cast<int>(op[1]),
                                                 static_cast<int>(op[2]));
        out.push_back(ret);
        // The length goes before the numbers, so a list that is too long or too short cannot line
        // up with the next answer.
        out.push_back(static_cast<int64_t>(list.size()));
        out.insert(out.end(), list.begin(), list.end());
      }
      ops.insert(ops.end(), op, op + 4);
    }
    std::vector<int64_t> slots;
    for (const auto& slot : history.SlotsForTesting()) {
      // Eight values per slot, followed by the ring size, next index and full flag. An empty slot
      // gives 0 for its number so that both sides agree on it.
      slots.insert(
          slots.end(),
          {slot.has_packet, slot.has_packet ? slot.sequence_number : 0,
           slot.send_cnt, slot.total_send_count, slot.pad_resend_cnt,
           slot.pad_media_cnt, slot.arrived, slot.has_been_retransmitted});
    }
    slots.push_back(static_cast<int64_t>(history.RingSizeForTesting()));
    slots.push_back(history.NextIndexForTesting());
    slots.push_back(history.RingFullForTesting());

    ::test::PyOracle py;
    ASSERT_TRUE(
        py.Put("ops", ::test::NpyArray::Of<int64_t>(
                          {static_cast<int64_t>(ops.size() / 4), 4}, ops)));
    ASSERT_TRUE(
        py.Put("size", ::test::NpyArray::Of<int64_t>({1}, {kRingSize})));
    std::string error;
    ASSERT_TRUE(py.Run("exec(open('" TAVO_SOURCE_DIR
                       "/src/rqse/rtp_rtcp/rtp_packet_history_reference.py')"
                       ".read())\n",
                       &error))
        << error;
    EXPECT_EQ(py.Get("out").As<int64_t>(), out);
    EXPECT_EQ(py.Get("slots").As<int64_t>(), slots);
    // Guards the test itself: a seed that left the ring at 16 slots would not have tried growth.
    EXPECT_GT(history.RingSizeForTesting(), kRingSize);  // it grew
  }
}

// The sending, pacer and RTCP threads use one history at once.
TEST_F(RtpPacketHistoryTest, ConcurrentUseIsSafe) {
  history_.SetStorePacketsStatus(true, 64);
  std::atomic<bool> done{false};
  std::thread putter([&] {
    // One packet in three is put as waiting, so the ring can grow and move its slots while the
    // other threads read it.
    for (int i = 0; i < 3000; ++i)
      Put(static_cast<uint16_t>(i), (i % 3) != 0);
    done = true;
  });
  std::thread fetcher([&] {
    uint16_t s = 0;
    while (!done) {
      auto packet = Paced(s++ % 3000);
      if (packet)
        EXPECT_EQ(packet->SequenceNumber(), packet->Timestamp() / 90u);
    }
  });
  // Runs the media walk, the copied candidate and the arrival mark against the same slots the
  // putter is writing.
  std::thread padder([&] {
    while (!done) {
      std::vector<uint16_t> list;
      history_.GetBestMediaPaddingSN(&list, 500, 100);
      std::vector<std::unique_ptr<RtpPacketToSend>> copies;
      history_.GetBestFittingPackets(500, &copies);
      history_.OnPacketArrive({{0, 5, kHistorySsrc}});
    }
  });
  // The putter sets `done` when it finishes, which ends the other two loops, so these joins
  // return.
  putter.join();
  fetcher.join();
  padder.join();
  EXPECT_LE(history_.RingSizeForTesting(), RtpPacketHistory::kMaxCapacity);
}

}  // namespace
}  // namespace webrtc_qos
