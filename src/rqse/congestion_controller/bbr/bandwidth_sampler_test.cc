/*
 * Feeds the sampler hand-timed sends and feedbacks and compares the samples with figures worked
 * out by hand. Two fixture helpers carry most tests: one records a packet, the other acknowledges
 * a group as a single feedback and returns its samples in order. Times are given in milliseconds
 * while the results are checked in microseconds and bits per second. Switches are set before the
 * calls they affect, since the sampler reads them at each call. Two closing tests cover the RTT
 * smoothing and the loss filter on their own, without the fixture.
 */
#include "rqse/congestion_controller/bbr/bandwidth_sampler.h"

#include "gtest/gtest.h"
#include "rqse/congestion_controller/bbr/rtt_stats.h"
#include "rqse/gray_config.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos {
namespace bbr {
namespace {

TimePoint AtMs(int64_t ms) {
  return TimePoint(ms * 1000);
}

// The simulated clock matters only where records are dropped by age; elsewhere the times passed in
// are the only ones that count.
class BandwidthSamplerTest : public ::testing::Test {
 protected:
  // The first packet of a test leaves an empty pipe behind it, which gives
  // the later ones their "last acknowledged" reference.
  void Send(int64_t seq, int64_t sent_ms, int64_t size = 1000) {
    // Zero bytes in flight are reported for the first packet alone. Without that, packets sent
    // before the first acknowledgement would have no starting point and give empty samples.
    sampler_.RecordSent(AtMs(sent_ms), seq, ByteCount(size),
                        ByteCount(first_send_ ? 0 : size));
    first_send_ = false;
  }
  // Acknowledges (seq, receive ms) pairs as one feedback at `ack_ms`.
  std::vector<BandwidthSample> Feedback(
      int64_t ack_ms,
      std::vector<std::pair<int64_t, int64_t>> packets) {
    std::vector<BandwidthSample> out;
    // Takes the arrival of the final pair, even if an earlier pair arrived later, so one test can
    // let packets arrive out of order. The list must not be empty.
    const TimePoint last_recv = AtMs(packets.back().second);
    for (size_t i = 0; i < packets.size(); ++i) {
      out.push_back(sampler_.OnPacketAcknowledged(
          AtMs(ack_ms), packets[i].first, AtMs(packets[i].second), last_recv,
          i + 1 == packets.size()));
    }
    return out;
  }

  testing::ScopedRqseState state_;
  rtc::ScopedSimulatedClock clock_{100000};
  bool first_send_ = true;
  BandwidthSampler sampler_;
};

// A bandwidth of 0 is expected until an interval is closed, because the feedback rate limits the
// sample and starts at 0.
TEST_F(BandwidthSamplerTest, FirstFeedbackOnlyOpensTheInterval) {
  for (int64_t seq = 1; seq <= 4; ++seq)
    Send(seq, seq * 10);
  for (const BandwidthSample& s : Feedback(150, {{1, 100}, {2, 110}})) {
    EXPECT_EQ(0, s.bandwidth.value);
  }
  EXPECT_EQ(0, sampler_.feedback_datarate().value);
  // The second feedback's last packet closes the interval: 2000 bytes
  // arrived in the 20 ms after the first feedback's last arrival.
  const auto samples = Feedback(170, {{3, 120}, {4, 130}});
  EXPECT_EQ(800000, sampler_.feedback_datarate().value);
  // Packet 3 is handled before the interval closes and still sees a feedback rate of 0. Packet 4
  // closes it, and 16000 bits in 20 ms give 800000.
  EXPECT_EQ(0, samples[0].bandwidth.value);
  EXPECT_GT(samples[1].bandwidth.value, 0);
  EXPECT_LE(samples[1].bandwidth.value, 800000);
}

// An idle sender marks what it sends next, until a packet sent after the
// idle spell is acknowledged; packets sent before the spell stay unmarked.
TEST_F(BandwidthSamplerTest, AppLimitedMarkLastsUntilThePhaseIsAcknowledged) {
  Send(1, 0);
  Send(2, 10);
  sampler_.OnAppLimited();  // nothing queued after packet 2
  Send(3, 60);
  Send(4, 70);
  EXPECT_TRUE(sampler_.is_app_limited());
  auto samples = Feedback(100, {{1, 40}, {2, 50}});
  EXPECT_FALSE(samples[0].is_app_limited);
  EXPECT_FALSE(samples[1].is_app_limited);
  // The phase ends only with a number above 2, the newest one sent when the spell began.
  EXPECT_TRUE(sampler_.is_app_limited()) << "packet 2 ended the phase";
  samples = Feedback(150, {{3, 100}, {4, 110}});
  EXPECT_TRUE(samples[0].is_app_limited);
  EXPECT_TRUE(samples[1].is_app_limited);
  // Packet 3 ended the phase, yet packets 3 and 4 both report the mark they were given when sent.
  EXPECT_FALSE(sampler_.is_app_limited());
  Send(5, 160);
  samples = Feedback(210, {{5, 200}});
  EXPECT_FALSE(samples[0].is_app_limited);
}

// Packet 2 arrives 160 ms after packet 1 but was sent 10 ms after it, a spike of 150 ms that
// leaves a base of 50 ms. Packet 3 then changes the delay by -30 ms, and 50 less 30 is the
// expected 20 ms.
TEST_F(BandwidthSamplerTest, DelaySpikeBuildsTheRttExtensionOnTheLastPacket) {
  Send(1, 0);
  Send(2, 10);
  Send(3, 20);
  Feedback(60, {{1, 50}});
  // Packet 2 comes 150 ms later than its send spacing; packet 3 30 ms early.
  const auto samples = Feedback(230, {{2, 210}, {3, 190}});
  (void)samples;
  // The extension is only formed on the feedback's last packet.
  EXPECT_EQ(20000, sampler_.fast_rtt_ext().value);

  sampler_.ResetFastRttExt();
  EXPECT_EQ(0, sampler_.fast_rtt_ext().value);
}

TEST_F(BandwidthSamplerTest, ExtensionOnlyChangesOnTheLastPacket) {
  Send(1, 0);
  Send(2, 10);
  Send(3, 20);
  Feedback(60, {{1, 50}});
  sampler_.OnPacketAcknowledged(AtMs(300), 2, AtMs(210), AtMs(240), false);
  // The spike has already set a base of 50 ms, but this packet is not flagged as the last, so no
  // extension is formed yet.
  EXPECT_EQ(0, sampler_.fast_rtt_ext().value);
  sampler_.OnPacketAcknowledged(AtMs(300), 3, AtMs(240), AtMs(240), true);
  // 150 ms spike less the first-spike 100 ms; the later 20 ms change is
  // taken off by its size, whichever its sign.
  EXPECT_EQ(30000, sampler_.fast_rtt_ext().value);
}

// The uncapped extension is 250 ms, so only the caps of 100 and 200 ms cut it, and 1 removes it.
TEST_F(BandwidthSamplerTest, ExtensionCapBySwitch) {
  const struct {
    int32_t param;
    int64_t ext_us;
  } kCases[] = {{0, 250000}, {1, 0},      {2, 100000}, {3, 200000},
                {5, 250000}, {6, 250000}, {7, 250000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.param);
    gray_switches.fast_rtt_ext_param = c.param;
    BandwidthSampler sampler;
    // Bytes are in flight from the start, so neither packet has a starting point and both samples
    // are empty. The extension is still built, as that step comes before the early return.
    sampler.RecordSent(AtMs(0), 1, ByteCount(100), ByteCount(100));
    sampler.RecordSent(AtMs(10), 2, ByteCount(100), ByteCount(100));
    sampler.OnPacketAcknowledged(AtMs(60), 1, AtMs(50), AtMs(50), true);
    // A 350 ms spike: 250 ms after the first-spike discount.
    sampler.OnPacketAcknowledged(AtMs(500), 2, AtMs(410), AtMs(410), true);
    EXPECT_EQ(c.ext_us, sampler.fast_rtt_ext().value);
  }
}

// Packet 1 arrived 1 ms before the feedback's last packet, which takes 1 ms off its current RTT.
// The last packet has nothing to take off.
TEST_F(BandwidthSamplerTest, CurrentPacketRttCountsFromTheLastArrival) {
  Send(1, 0);
  Send(2, 0);
  const auto s = Feedback(150, {{1, 100}, {2, 101}});
  EXPECT_EQ(150000, s[0].raw_rtt.value);
  EXPECT_EQ(149000, s[0].current_pkt_rtt.value);
  EXPECT_EQ(150000, s[1].current_pkt_rtt.value);

  // The downstream delay leaves both, and the RTT is capped at 2 s.
  sampler_.SetDownstreamCongestionDelay(Duration(40000));
  Send(3, 200);
  Send(4, 200);
  const auto t = Feedback(2500, {{3, 2300}, {4, 2310}});
  EXPECT_EQ(2300000, t[0].raw_rtt.value);
  // 2300 ms less the 40 ms delay is 2260 ms, still over the limit: the cap is applied after the
  // subtraction.
  EXPECT_EQ(2000000, t[0].rtt.value);
  EXPECT_EQ(2000000, t[0].current_pkt_rtt.value);
  // The comma operator makes sure the packet is recorded before its feedback is evaluated.
  const auto u = (Send(5, 2600), Feedback(2700, {{5, 2650}}));
  EXPECT_EQ(60000, u[0].rtt.value);
}

TEST_F(BandwidthSamplerTest, UnknownPacketGivesTheEmptySample) {
  const BandwidthSample s =
      sampler_.OnPacketAcknowledged(AtMs(10), 42, AtMs(5), AtMs(5), true);
  EXPECT_EQ(0, s.bandwidth.value);
  EXPECT_EQ(0, s.rtt.value);
  // The default of -1 sets an empty sample apart from one whose reference is really 0.
  EXPECT_EQ(-1, s.send_rate_reference.value);
}

TEST_F(BandwidthSamplerTest, LostEntryStaysMarkedForTwoSecondsWithSwitchOn) {
  gray_switches.enable_out_of_order_bbr_opt = true;
  // Uses the simulated time instead of small numbers, because the age check compares the send time
  // with that clock.
  const int64_t now = clock_.TimeMs();
  Send(1, now);
  Send(2, now);
  sampler_.RecordLost(1);
  EXPECT_TRUE(sampler_.IsMarked(1));
  clock_.AdvanceMs(2000);
  sampler_.DropOldMarked();
  // At exactly 2000 ms the record is kept; one more millisecond removes it.
  EXPECT_TRUE(sampler_.IsTracked(1));
  clock_.AdvanceMs(1);
  sampler_.DropOldMarked();
  EXPECT_FALSE(sampler_.IsTracked(1));
  // As old as packet 1, but never marked, so age alone does not remove it.
  EXPECT_TRUE(sampler_.IsTracked(2));

  gray_switches.enable_out_of_order_bbr_opt = false;
  sampler_.RecordLost(2);
  EXPECT_FALSE(sampler_.IsTracked(2));
}

// With the switch on, packets 1 and 2 are marked and kept; with it off, both are removed. Packet 3
// equals the limit and is untouched either way.
TEST_F(BandwidthSamplerTest, ObsoleteEntriesAreMarkedOrDropped) {
  for (bool out_of_order : {true, false}) {
    SCOPED_TRACE(out_of_order);
    gray_switches.enable_out_of_order_bbr_opt = out_of_order;
    BandwidthSampler sampler;
    for (int64_t seq = 1; seq <= 3; ++seq)
      sampler.RecordSent(AtMs(seq), seq, ByteCount(100), ByteCount(100));
    sampler.DropObsolete(3);
    EXPECT_EQ(out_of_order, sampler.IsTracked(1));
    EXPECT_EQ(out_of_order, sampler.IsMarked(2));
    EXPECT_TRUE(sampler.IsTracked(3));
    EXPECT_FALSE(sampler.IsMarked(3));
  }
}

TEST_F(BandwidthSamplerTest, TooManyPacketsWithoutFeedbackClearTheMap) {
  test::LogRecorder log(rtc::LS_WARNING);
  for (int64_t seq = 1; seq <= 2001; ++seq)
    Send(seq, seq);
  // The 2001st packet found 2000 present, which is not over the limit, so it was added.
  EXPECT_EQ(2001, sampler_.present_count());
  Send(2002, 2002);  // not recorded: the map is cleared instead
  EXPECT_EQ(1,
            log.Count("Too many packets without feedback and clear entries"));
  EXPECT_EQ(0, sampler_.present_count());
  EXPECT_FALSE(sampler_.IsTracked(2002));
  Send(2003, 2003);
  EXPECT_TRUE(sampler_.IsTracked(2003));
  // Out of order is refused silently.
  Send(2000, 2004);
  EXPECT_FALSE(sampler_.IsTracked(2000));
}

TEST_F(BandwidthSamplerTest, HugeSequenceJumpDoesNotFillTheGap) {
  test::LogRecorder log(rtc::LS_WARNING);
  Send(1, 0);
  // Far beyond the allowed gap of 10000, so the old record is cleared rather than 2^50 slots being
  // filled.
  const int64_t far = int64_t{1} << 50;
  Send(far, 1);
  EXPECT_EQ(1, log.Count("has exceeded maximum number of tracked packets"));
  EXPECT_TRUE(sampler_.IsTracked(far));
  EXPECT_EQ(1, sampler_.present_count());
  // A small jump is filled: four empty slots lie between the two records.
  Send(far + 5, 2);
  EXPECT_TRUE(sampler_.IsTracked(far + 5));

  // Many gaps just under the limit never let the map span more than
  // 2 × 10000 numbers.
  int64_t seq = far + 5;
  for (int i = 0; i < 5; ++i) {
    // One step short of the gap limit, so the map is never cleared and only the span limit can
    // trim it.
    seq += 9999;
    Send(seq, 3 + i);
  }
  EXPECT_TRUE(sampler_.IsTracked(seq));
  EXPECT_TRUE(sampler_.IsTracked(seq - 9999));
  EXPECT_TRUE(sampler_.IsTracked(seq - 2 * 9999));
  // The span covers the newest number and the 19999 before it. Two steps back is 19998 and fits;
  // three steps back is 29997 and has been trimmed.
  EXPECT_FALSE(sampler_.IsTracked(seq - 3 * 9999));
  EXPECT_EQ(3, sampler_.present_count());
}

// No start bitrate is set, so packet 1 fills the reference with the profile rate. Packet 3 arrives
// 270 ms after its starting point, over the hold time, and so returns its own rate, which freezing
// has also replaced.
TEST_F(BandwidthSamplerTest, FrozenRatesUseTheProfileRate) {
  sampler_.SetProfileDataRate(BitRate(640000));
  sampler_.SetNeedFrozenBwe(true);
  Send(1, 0);
  Send(2, 10);
  Send(3, 20);
  Feedback(100, {{1, 50}});
  Feedback(300, {{2, 260}});
  const auto s = Feedback(330, {{3, 270}});
  EXPECT_EQ(640000, s[0].pacing_gain_last_pkt_datarate.value);
}

// The first accepted delta becomes the smoothed value and half of it the deviation. Refused deltas
// leave everything at its starting value and log one warning each.
TEST(RttStatsTest, SmoothsLikeTcpAndRefusesNonPositiveDeltas) {
  test::LogRecorder log(rtc::LS_WARNING);
  RttStats rtt;
  rtt.UpdateRtt(Duration(0), Duration(0));
  rtt.UpdateRtt(Duration(-5), Duration(0));
  rtt.UpdateRtt(Duration::PlusInfinity(), Duration(0));
  EXPECT_EQ(3, log.Count("Ignoring measured send_delta, because it's is "
                         "either infinite, zero, or negative.  send_delta = "));
  EXPECT_EQ(0, rtt.smoothed_rtt().value);
  EXPECT_EQ(100000, rtt.initial_rtt().value);

  rtt.UpdateRtt(Duration(100000), Duration(0));
  EXPECT_EQ(100000, rtt.smoothed_rtt().value);
  EXPECT_EQ(50000, rtt.mean_deviation().value);
  rtt.UpdateRtt(Duration(200001), Duration(0));
  EXPECT_EQ(100000, rtt.min_rtt().value);
  // The smoothed value as it stood before the latest update, not after it.
  EXPECT_EQ(100000, rtt.previous_srtt().value);
  // round(0.75 * 50000) + round(0.25 * 100001); round(0.875 * 100000) +
  // round(0.125 * 200001).
  EXPECT_EQ(37500 + 25000, rtt.mean_deviation().value);
  EXPECT_EQ(87500 + 25000, rtt.smoothed_rtt().value);
  // An ack delay is taken off the sample.
  rtt.UpdateRtt(Duration(90000), Duration(10000));
  EXPECT_EQ(80000, rtt.latest_rtt().value);
  // The minimum follows the delta before the ack delay is taken off, so it is 90000 although the
  // latest RTT is 80000.
  EXPECT_EQ(90000, rtt.min_rtt().value);

  rtt.Reset();
  EXPECT_EQ(0, rtt.min_rtt().value);
  EXPECT_EQ(0, rtt.smoothed_rtt().value);
  EXPECT_EQ(100000, rtt.initial_rtt().value);
}

// The packet count comes first: 19 packets publish nothing, and the 20th gives 6 lost of 20, which
// is 0.3.
TEST(FeedbackLossFilterTest, PublishesAfterTwentyPacketsAtMostOncePerSecond) {
  FeedbackLossFilter f;
  f.Update(0, 19, 5);
  EXPECT_EQ(0, f.loss_rate());
  f.Update(100, 1, 1);  // 20 counted
  EXPECT_DOUBLE_EQ(0.3, f.loss_rate());
  EXPECT_EQ(6, f.last_lost());
  EXPECT_EQ(20, f.last_expected());
  // 999 ms after the last publication, so the counts are only stored.
  f.Update(1099, 40, 40);
  EXPECT_DOUBLE_EQ(0.3, f.loss_rate());
  // An update without packets still publishes what was stored once 1000 ms have passed. The result
  // is 40 of 40, which shows that the earlier 20 were cleared.
  f.Update(1100, 0, 0);
  EXPECT_DOUBLE_EQ(1.0, f.loss_rate());
  EXPECT_EQ(40, f.last_expected());
}

}  // namespace
}  // namespace bbr
}  // namespace webrtc_qos
