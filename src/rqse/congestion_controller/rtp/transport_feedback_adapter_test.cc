/*
 * Checks the adapter against a simulated clock, from sequence number unwrapping to the finished
 * feedback report. Most cases register and send packets through a fixture helper, build a feedback
 * with chosen reference time and received numbers, then compare the report, the stored vector and
 * the bytes in flight. The wraps of the 16-bit sequence number and of the reference time get their
 * own cases, as do failed lookups, ageing, reset and the padding table.
 */
#include "rqse/congestion_controller/rtp/transport_feedback_adapter.h"

#include <gtest/gtest.h>

#include "base/system_wrappers/clock.h"
#include "base/testing/log_capture.h"
#include "rqse/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "rqse/testing/scoped_rqse_state.h"

namespace webrtc_qos::test_feedback_adapter {

// Lets the tests state reference times in ticks, while SetBase takes µs.
constexpr int64_t kTickUs = rtcp::TransportFeedback::kBaseScaleFactor;
// The singular wording matches exactly one failed lookup; two would be logged as "2 packets".
constexpr char kLookupFailed[] =
    "Failed to lookup send time for 1 packet. Send time history too small?";

// The clock stands still unless a test advances it, so packets sent in a row share one send time
// and the order of a report comes from the arrival times.
class TransportFeedbackAdapterTest : public ::testing::Test {
 protected:
  // Registers and sends `seq` (100 bytes) now.
  void Send(uint16_t seq, uint32_t ssrc = 7, uint16_t rtp_seq = 0) {
    // Registration has to come first: ProcessSentPacket returns nothing for a number missing from
    // the history, and the assertion below would fail.
    adapter_.AddPacket(ssrc, seq, 100, PacingInfo());
    SentPacketNotice notice;
    notice.packet_id = seq;
    notice.ssrc = ssrc;
    notice.rtp_sequence_number = rtp_seq;
    notice.send_time_ms = clock_.TimeInMilliseconds();
    ASSERT_TRUE(adapter_.ProcessSentPacket(notice).has_value()) << seq;
  }
  // Feedback with reference time `ref_ticks` reporting `received`, each
  // 1 ms after the previous, the first at the reference time.
  static rtcp::TransportFeedback Feedback(uint16_t base,
                                          int64_t ref_ticks,
                                          std::vector<uint16_t> received) {
    rtcp::TransportFeedback fb;
    // The first packet arrives exactly at the reference time, so its delta is 0. Numbers left out
    // of `received` between two listed ones become lost packets.
    fb.SetBase(base, ref_ticks * kTickUs);
    int64_t t = ref_ticks * kTickUs;
    for (uint16_t s : received) {
      EXPECT_TRUE(fb.AddReceivedPacket(s, t));
      t += 1000;
    }
    return fb;
  }

  testing::ScopedRqseState state_;
  // Declared before adapter_, which keeps a pointer to it, so the clock is destroyed later. The
  // start is not 0 because the padding table treats a record time of 0 as an unused slot.
  webrtc::SimulatedClock clock_{1'000'000'000};
  TransportFeedbackAdapterRtp adapter_{&clock_};
};

// Each row feeds its values to a fresh unwrapper and checks the last result. For {40000, 100} the
// 16-bit difference is 25636, less than half the range, so 100 counts as newer and becomes 40000 +
// 25636 = 65636.
TEST(SequenceNumberUnwrapperTest, Cases) {
  struct Case {
    std::vector<uint16_t> in;
    int64_t last;
  };
  const Case kCases[] = {
      {{0, 1}, 1},
      {{65535, 0}, 65536},
      {{65534, 0, 1}, 65537},
      {{0, 65535}, 65535},  // no step below 0: taken forward
      {{100, 50}, 50},
      {{65535, 0, 65535}, 65535},
      {{0, 32768}, 32768},  // exactly half: newer when larger
      {{32768, 0}, 0},      // exactly half, smaller: older
      {{40000, 100}, 65636},
  };
  for (const Case& c : kCases) {
    SequenceNumberUnwrapper u;
    int64_t last = -1;
    for (uint16_t v : c.in)
      last = u.Unwrap(v);
    EXPECT_EQ(c.last, last) << ::testing::PrintToString(c.in);
  }
  SequenceNumberUnwrapper u;
  u.Unwrap(65535);
  EXPECT_EQ(65536, u.UnwrapWithoutUpdate(0));
  EXPECT_EQ(65535, u.UnwrapWithoutUpdate(65535));  // not updated
}

TEST_F(TransportFeedbackAdapterTest, WrapInBaseYieldsOneUnreceivedRecord) {
  for (uint16_t s : {65534, 65535, 0, 1})
    Send(s);
  // The adapter walks from 65534 to 1 and meets 65535 as a gap, which gives four records for three
  // arrivals.
  auto report =
      adapter_.ProcessTransportFeedback(Feedback(65534, 10, {65534, 0, 1}));
  ASSERT_TRUE(report);
  std::vector<PacketFeedback> v = adapter_.GetTransportFeedbackVector();
  ASSERT_EQ(4u, v.size());
  int unreceived = 0;
  for (const PacketFeedback& p : v) {
    if (p.arrival_time_ms == -1) {
      ++unreceived;
      EXPECT_EQ(65535, p.sequence_number);
      EXPECT_EQ(65535, p.long_sequence_number);
    }
  }
  EXPECT_EQ(1, unreceived);
  ASSERT_EQ(4u, report->packets.size());
  EXPECT_TRUE(report->packets[0].receive_time.IsPlusInfinity());  // lost first
  EXPECT_EQ(65535, report->packets[0].sent_packet.sequence_number);
  EXPECT_EQ(65537, report->packets[3].sent_packet.sequence_number);
  // 65535 is not acknowledged yet its bytes were removed by the ack of 1.
  EXPECT_EQ(0u, adapter_.GetOutstandingData());
}

// The remote reference of 50 ticks leaves no trace in the result: the first feedback is anchored
// to the local time at which it is processed.
TEST_F(TransportFeedbackAdapterTest, FirstFeedbackMapsToLocalTime) {
  Send(1);
  Send(2);
  const int64_t now = clock_.TimeInMilliseconds();
  auto report = adapter_.ProcessTransportFeedback(Feedback(1, 50, {1, 2}));
  ASSERT_TRUE(report);
  EXPECT_EQ(now, adapter_.current_offset_ms());
  ASSERT_EQ(2u, report->packets.size());
  // The first delta is measured from the reference time (0 here), the
  // second 1 ms later.
  EXPECT_EQ(now * 1000, report->packets[0].receive_time.value);
  // The 1 ms step is carried as four delta ticks of 250 µs.
  EXPECT_EQ((now + 1) * 1000, report->packets[1].receive_time.value);
  EXPECT_EQ(now * 1000, report->feedback_time.value);
  // Two packets of 100 bytes were in flight before the feedback, and both are acknowledged by it.
  EXPECT_EQ(200, report->prior_in_flight.value);
  EXPECT_EQ(0, report->data_in_flight.value);
}

TEST_F(TransportFeedbackAdapterTest, ReferenceTimeWrapMovesForward) {
  const int64_t kMaxTicks = (1 << 24) - 1;
  Send(1);
  Send(2);
  ASSERT_TRUE(adapter_.ProcessTransportFeedback(Feedback(1, kMaxTicks, {1})));
  const int64_t first = adapter_.current_offset_ms();
  // The raw difference is minus 16777215 ticks. Adding the period of 16777216 ticks leaves one
  // tick, which is 64 ms.
  ASSERT_TRUE(adapter_.ProcessTransportFeedback(Feedback(2, 0, {2})));
  EXPECT_EQ(first + 64, adapter_.current_offset_ms());
  // And backwards over the wrap: 0 then 2^24 - 1 is 64 ms back.
  // A feedback listing no packet still moves the offset.
  EXPECT_FALSE(adapter_.ProcessTransportFeedback(Feedback(3, kMaxTicks, {})));
  // The raw difference is now plus 16777215 ticks; subtracting the period leaves minus one tick,
  // so the offset returns to its first value.
  EXPECT_EQ(first, adapter_.current_offset_ms());
}

// The first feedback removes the record of 5, so the second finds nothing and its arrival goes to
// the owner's list instead of the packets.
TEST_F(TransportFeedbackAdapterTest, ReReportedPacketIsAFailedLookup) {
  Send(5);
  ASSERT_TRUE(adapter_.ProcessTransportFeedback(Feedback(5, 1, {5})));
  // Created after the first feedback, so the captured message can come from the second one alone.
  tavo_test::ScopedLogCapture log;
  auto report = adapter_.ProcessTransportFeedback(Feedback(5, 2, {5}));
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->packets.empty());
  ASSERT_EQ(1u, report->owner_list.size());
  // The packet did arrive, so the entry is a real time and not the infinity used for losses.
  EXPECT_NE(kPlusInfinity, report->owner_list[0]);
  EXPECT_TRUE(log.Contains(kLookupFailed)) << log.All();
}

// The record exists, so the lookup succeeds and nothing is logged, but without a send time the
// packet cannot become an outcome.
TEST_F(TransportFeedbackAdapterTest, RegisteredButNeverSentIsAnArrivalOnly) {
  adapter_.AddPacket(7, 9, 100, PacingInfo());
  tavo_test::ScopedLogCapture log;
  auto report = adapter_.ProcessTransportFeedback(Feedback(9, 1, {9}));
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->packets.empty());
  EXPECT_EQ(1u, report->owner_list.size());
  EXPECT_FALSE(log.Contains("Failed to lookup")) << log.All();
  // Bytes are counted on sending, so this packet had none to remove.
  EXPECT_EQ(0u, adapter_.GetOutstandingData());
}

TEST_F(TransportFeedbackAdapterTest, GetPacketDoesNotMoveTheUnwrapper) {
  // ProcessSentPacket reads the record back with GetPacket; if that
  // updated the unwrapper, a later feedback over the wrap would miss.
  for (uint16_t s : {65533, 65534, 65535})
    Send(s);
  // Unwraps to 65536. The feedback then starts at 65533, which has to step back over the wrap to
  // find its record.
  Send(0);
  auto report = adapter_.ProcessTransportFeedback(
      Feedback(65533, 1, {65533, 65534, 65535, 0}));
  ASSERT_TRUE(report);
  ASSERT_EQ(4u, report->packets.size());
  EXPECT_EQ(65536, report->packets[3].sent_packet.sequence_number);
}

// 65535 is the highest valid id and must not be confused with -1, the value for no id.
TEST_F(TransportFeedbackAdapterTest, PacketId65535IsReportedAsSent) {
  adapter_.AddPacket(7, 65535, 300, PacingInfo());
  SentPacketNotice notice;
  notice.packet_id = 65535;
  notice.send_time_ms = clock_.TimeInMilliseconds();
  auto info = adapter_.ProcessSentPacket(notice);
  ASSERT_TRUE(info);
  EXPECT_EQ(300, info->size.value);
  EXPECT_EQ(300, info->data_in_flight.value);
  // This notice is rejected before it touches the history, so the 300 bytes stay in flight.
  notice.packet_id = SentPacketNotice::kNoPacketId;
  EXPECT_FALSE(adapter_.ProcessSentPacket(notice));
  EXPECT_EQ(300u, adapter_.GetOutstandingData());
}

TEST_F(TransportFeedbackAdapterTest, PaddingTable) {
  // With the switch off, nothing is written to the table or read from it, and the media fields of
  // the outcome stay 0.
  gray_switches.enable_padding_opt_mode = 0;
  Send(10, 42, 777);
  auto report = adapter_.ProcessTransportFeedback(Feedback(10, 1, {10}));
  ASSERT_TRUE(report && report->packets.size() == 1);
  EXPECT_EQ(0, report->packets[0].sent_packet.media_sequence);
  EXPECT_EQ(0u, report->packets[0].sent_packet.media_key);

  gray_switches.enable_padding_opt_mode = 1;
  Send(11, 42, 778);
  Send(12, 43, 900);
  Send(2012, 44, 901);  // overwrites 12's entry
  report = adapter_.ProcessTransportFeedback(Feedback(11, 2, {11, 12}));
  ASSERT_TRUE(report && report->packets.size() == 2);
  EXPECT_EQ(778, report->packets[0].sent_packet.media_sequence);
  EXPECT_EQ(42u, report->packets[0].sent_packet.media_key);
  // Slot 12 now holds id 2012, which does not match 12, so the outcome keeps the defaults instead
  // of taking over another packet's SSRC.
  EXPECT_EQ(0, report->packets[1].sent_packet.media_sequence);
  EXPECT_EQ(0u, report->packets[1].sent_packet.media_key);
  auto info = adapter_.GetPaddingInfo(2012);
  ASSERT_TRUE(info);
  EXPECT_EQ(901, info->first);
  // Reset empties the table along with the history.
  adapter_.Reset();
  EXPECT_FALSE(adapter_.GetPaddingInfo(2012));
}

TEST_F(TransportFeedbackAdapterTest, InFlightAgesOutAndNeverGoesNegative) {
  Send(1);
  Send(2);
  EXPECT_EQ(200u, adapter_.GetOutstandingData());
  // One millisecond past the 60000 ms window; at exactly 60000 the records would still be kept.
  clock_.AdvanceTimeMilliseconds(60001);
  Send(3);  // 1 and 2 age out
  EXPECT_EQ(100u, adapter_.GetOutstandingData());
  // Packet 3 is still in flight here, so the count has to drop from 100 to 0.
  adapter_.Reset();
  EXPECT_EQ(0u, adapter_.GetOutstandingData());
  // A record of the old history sent again after the reset is not found.
  SentPacketNotice notice;
  notice.packet_id = 3;
  notice.send_time_ms = clock_.TimeInMilliseconds();
  EXPECT_FALSE(adapter_.ProcessSentPacket(notice));
  EXPECT_EQ(0u, adapter_.GetOutstandingData());

  // Uses the history directly, because AddPacket offers no way to register a packet that already
  // has a send time.
  SendTimeHistoryRtp history(&clock_, 60000);
  PacketFeedback p;
  p.creation_time_ms = clock_.TimeInMilliseconds();
  p.sequence_number = 1;
  p.payload_size = 50;
  history.AddAndRemoveOld(p);
  history.OnSentPacket(1, 5);
  history.Reset();  // counts 0, the record gone
  p.sequence_number = 2;
  p.send_time_ms = 6;  // already sent: counted at once
  history.AddAndRemoveOld(p);
  EXPECT_EQ(50u, history.GetOutstandingData());
  clock_.AdvanceTimeMilliseconds(60001);
  p.sequence_number = 3;
  // Packet 3 is unsent and adds no bytes, so the expected 0 shows that ageing out packet 2 took
  // its 50 bytes away.
  p.send_time_ms = -1;
  p.creation_time_ms = clock_.TimeInMilliseconds();
  history.AddAndRemoveOld(p);
  EXPECT_EQ(0u, history.GetOutstandingData());
}

// A base without received packets has a status count of 0, so the vector is empty and no report is
// built.
TEST_F(TransportFeedbackAdapterTest, EmptyFeedbackGivesNoReport) {
  rtcp::TransportFeedback fb;
  fb.SetBase(1, 0);
  EXPECT_FALSE(adapter_.ProcessTransportFeedback(fb));
}

}  // namespace webrtc_qos::test_feedback_adapter
