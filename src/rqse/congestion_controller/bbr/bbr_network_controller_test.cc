/*
 * Exercises the congestion controller in two ways: through its public calls, with simulated sends
 * and feedback, and by placing its private state at an exact point and running one step of the
 * model. In the first way a packet is sent and remembered, the simulated clock moves on, and a
 * feedback report is built from the remembered packets, so a send has to come before the feedback
 * that names it. In the second way the friend class writes private fields directly, bypassing the
 * public handlers. Tests that go through several cases usually build a new controller for each
 * one, because estimates, filters and cycle positions carry over between calls.
 */
#include "rqse/congestion_controller/bbr/bbr_network_controller.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos {
namespace bbr {

// Reaches the controller's state, so that a behaviour can be set up in the
// state its Part describes instead of through a long history of feedback.
class BbrControllerTestPeer {
 public:
  // The pointer is not owned, so a peer is valid only as long as its controller. Replacing the
  // controller means replacing the peer as well, which Recreate does.
  explicit BbrControllerTestPeer(BbrNetworkController* c) : c_(c) {}

  BbrNetworkController& c() { return *c_; }
  // Puts the controller past startup at a chosen place in the gain cycle. Gain and offset are set
  // independently, so the caller has to pass a matching pair: the tests use 1.25 with position 0,
  // 0.75 with position 1 and 1.0 with position 3. The start time of the phase and the bandwidth
  // filters are left as they were.
  void SetProbing(double gain, int32_t offset) {
    c_->mode_ = BbrNetworkController::kProbeBandwidth;
    c_->is_at_full_bandwidth_ = true;
    c_->pacing_gain_ = gain;
    c_->cycle_current_offset_ = offset;
    c_->window_gain_ = 2.0;
  }
  void SetDraining() {
    c_->mode_ = BbrNetworkController::kDrain;
    c_->is_at_full_bandwidth_ = true;
    // The drain gain is the inverse of the startup gain, 1 / 2.885 or about 0.347.
    c_->pacing_gain_ = 1 / BbrNetworkController::kStartupGain;
  }
  // A model whose estimate is `bps` (origin and short filters agree).
  void SetModel(int64_t bps) {
    // The long filter is keyed by round count and the short ones by their own tick, so the sample
    // is entered at the current round in one and at 0 in the others. All the inputs and the last
    // estimate get the same value, so that no rise or fall between them is left to be limited.
    c_->bw_max_origin_.Reset(BitRate(bps), c_->round_trip_count_);
    c_->bw_short_max_.Reset(BitRate(bps), 0);
    c_->bw_short_min_.Reset(BitRate(bps), 0);
    c_->bw_avg_ = BitRate(bps);
    c_->last_estimate_ = BitRate(bps);
  }
  void SetMinRtt(int64_t us) { c_->min_rtt_ = Duration(us); }
  void StartCycleAt(int64_t us) { c_->cycle_start_time_ = TimePoint(us); }
  void SetInstantRtt(int64_t us) { c_->instant_rtt_ = Duration(us); }
  // `after` is what is in flight once the feedback's acknowledgements are
  // taken off; by default nothing was acknowledged.
  void AdvanceGainCycle(int64_t now_us,
                        int64_t prior,
                        bool round_start,
                        int64_t after = -1) {
    // A negative `after` means that the caller gave none, and the figure from before the feedback
    // is used for both. Losses are always reported as absent here.
    c_->AdvanceGainCycle(TimePoint(now_us), ByteCount(prior),
                         ByteCount(after < 0 ? prior : after), false,
                         round_start);
  }
  ByteCount TargetWindow(double gain) {
    return c_->TargetCongestionWindow(gain);
  }
  double DrainTargetGain() { return c_->DrainTargetGain(); }
  bool drain_loss_counting() { return c_->drain_loss_counting_; }
  bool drain_rtt_pending() { return c_->drain_rtt_pending_; }
  void UpdateLossCompensation() { c_->UpdateLossCompensation(); }
  BitRate MaxRateWithPadding() { return c_->MaxRateWithPadding(); }
  void SetMaxRate(int64_t bps) {
    RateConstraints rc;
    rc.max_rate = BitRate(bps);
    // Writes the constraints directly instead of calling OnRateConstraints, so none of that
    // handler's reactions to a new profile, such as the change of audio mode, take place. Tests of
    // those reactions have to use the public call.
    c_->constraints_ = rc;
  }
  void SetLongTermLoss(int32_t expected, int32_t lost) {
    // Starts from an empty filter so that counts from earlier cases do not mix in. One update with
    // 20 expected and 4 lost then gives a long-term loss of exactly 20 %.
    c_->loss_filter_ = FeedbackLossFilter();
    c_->loss_filter_.Update(0, expected, lost);
  }
  BitRate BandwidthEstimate() { return c_->BandwidthEstimate(); }
  BitRate WithoutRandomLoss(int64_t bps, int64_t now_ms) {
    return c_->WithoutRandomLoss(BitRate(bps), now_ms);
  }
  void SetBwAvg(int64_t bps) { c_->bw_avg_ = BitRate(bps); }
  void SetShortMin(int64_t bps) { c_->bw_short_min_.Reset(BitRate(bps), 0); }
  void SetShortMax(int64_t bps) { c_->bw_short_max_.Reset(BitRate(bps), 0); }
  void SetOrigin(int64_t bps) {
    c_->bw_max_origin_.Reset(BitRate(bps), c_->round_trip_count_);
  }
  void SetLastEstimate(int64_t bps) { c_->last_estimate_ = BitRate(bps); }
  void ComputePacingAndWindow(int64_t data_in_flight) {
    c_->ComputePacingRate(ByteCount(data_in_flight));
    c_->CalculateCongestionWindow();
  }
  void CheckIfFullBandwidthReached() { c_->CheckIfFullBandwidthReached(); }
  bool AdvanceRound(int64_t last_acked) { return c_->AdvanceRound(last_acked); }
  void SetRoundEnd(int64_t seq) { c_->current_round_trip_end_ = seq; }
  // Downstream delay: one update with the relative delay rising by `rise`
  // above a minimum that was `last_min` (both µs).
  void DownstreamStep(int64_t last_min, int64_t rise) {
    // With the previous pair at zero and the current one at (`rise`, 0), the feedback time grows
    // by `rise` while the receive time stands still, and that difference is the added downstream
    // delay. The minimum filter is emptied first, so the new, higher value becomes its minimum and
    // can be compared with `last_min`.
    c_->downstream_relative_delay_ = Duration(last_min);
    c_->downstream_delay_min_.Reset(Duration::PlusInfinity(), 0);
    c_->last_downstream_min_ = Duration(last_min);
    c_->previous_pair_ = {TimePoint(0), TimePoint(0)};
    c_->current_pair_ = {TimePoint(rise), TimePoint(0)};
    c_->UpdateDownstreamRtt();
  }
  void Pairs(int64_t prev_fb, int64_t prev_recv, int64_t fb, int64_t recv) {
    // Each pair is a feedback time and a receive time, in microseconds. Both pairs are set on
    // every call, so a caller that simulates a sequence has to repeat the last current pair as the
    // next previous one.
    c_->previous_pair_ = {TimePoint(prev_fb), TimePoint(prev_recv)};
    c_->current_pair_ = {TimePoint(fb), TimePoint(recv)};
    c_->UpdateDownstreamRtt();
  }
  void StartDrainCycle(int64_t start_seq) {
    // Makes `start_seq` both the last sent and the last acknowledged packet, so the cycle's
    // starting marks are known. Loss counting and the RTT sample are both switched on.
    c_->last_send_seq_ = start_seq;
    c_->last_acked_seq_ = start_seq;
    c_->StartDrainCycle(true, true);
  }
  void SetFeedbackLossPercent(float p) { c_->feedback_loss_percent_ = p; }
  void DrainAccounting(int64_t seq, int64_t rtt_us, size_t acked) {
    BandwidthSample s;
    s.current_pkt_rtt = Duration(rtt_us);
    c_->DrainCycleAccounting(seq, s, acked);
  }
  size_t percentile_samples() { return c_->rtt_p90_samples_.size(); }
  int32_t drain_loss_min_best() { return c_->drain_loss_min_.GetBest(); }
  // A congestion mark `ms_ago` before now with no feedback since.
  void MarkCongestion(int64_t now_ms, int64_t window, int64_t congested_bps) {
    // Setting the two feedback counters to the same number is what says that no feedback has
    // arrived since the mark; a later feedback would make them differ.
    c_->fast_drain_time_ms_ = now_ms;
    c_->recv_feedback_count_ = 3;
    c_->lc_fb_count_ = 3;
    c_->congestion_window_ = ByteCount(window);
    c_->congested_bw_ = BitRate(congested_bps);
  }
  void FeedbackLostFastDrain(int64_t predicted) {
    c_->FeedbackLostFastDrain(ByteCount(predicted));
  }
  int64_t fb_cnt() { return c_->fb_cnt_; }
  BitRate CurrentPacingRate() { return c_->CurrentPacingRate(); }
  ByteCount PaddingBudget(int64_t now_us, int64_t pacing, int64_t interval_us) {
    return c_->PaddingBudget(TimePoint(now_us), BitRate(pacing),
                             Duration(interval_us));
  }
  BitRate origin_best() { return c_->bw_max_origin_.GetBest(); }
  BitRate bw_avg() { return c_->bw_avg_; }
  BitRate congest_best() { return c_->bw_max_congest_.GetBest(); }

 private:
  BbrNetworkController* c_;
};

namespace {

// Microseconds in a millisecond. TimePoint and Duration values in these tests are in microseconds,
// while the clock is advanced in milliseconds.
constexpr int64_t kMs = 1000;

// Member order matters: the context, the scoped state and the clock are declared before the
// controller, so they exist when the constructor body builds it and are still there when it is
// destroyed.
class BbrControllerTest : public ::testing::Test {
 protected:
  BbrControllerTest() : state_(&context_) { Recreate(); }

  // Replaces the controller and its peer, and nothing else: the clock keeps its time, the global
  // switches keep their values and `sent_` keeps its packets. Sequence numbers may start again at
  // 1 afterwards, since a new send overwrites the old entry.
  void Recreate(RateConstraints constraints = RateConstraints()) {
    ControllerConfig config;
    config.constraints = constraints;
    config.engine_record = &context_;
    controller_ = std::make_unique<BbrNetworkController>(config);
    peer_ = std::make_unique<BbrControllerTestPeer>(controller_.get());
  }

  int64_t NowUs() { return clock_.TimeUs(); }

  // Remembers the packet so that Feedback can report it with its real send time. The in-flight
  // figure is the size of this packet alone, not a running total, so tests that depend on the
  // amount in flight pass it through the peer.
  void Send(int64_t seq, int64_t size = 1200) {
    SentPacketInfo p;
    p.send_time = TimePoint(NowUs());
    p.size = ByteCount(size);
    p.sequence_number = seq;
    p.data_in_flight = ByteCount(size);
    sent_[seq] = p;
    controller_->OnPacketSent(p);
  }

  // Feedback now for packets `seqs`, each received `one_way_ms` after its
  // send; `lost` ones are reported lost.
  ControlUpdate Feedback(const std::vector<int64_t>& seqs,
                         const std::vector<int64_t>& lost = {},
                         uint8_t feedback_seq = 0,
                         int64_t one_way_ms = 20) {
    FeedbackReport f;
    f.feedback_time = TimePoint(NowUs());
    f.feedback_sequence = feedback_seq;
    for (int64_t seq : seqs) {
      PacketOutcome o;
      // A sequence number that was never sent gets a default record with only the number filled
      // in. FeedbackBeforeAnySentPacketIsAnError depends on this.
      o.sent_packet = sent_.count(seq) ? sent_[seq] : SentPacketInfo();
      o.sent_packet.sequence_number = seq;
      const bool is_lost =
          std::find(lost.begin(), lost.end(), seq) != lost.end();
      // An infinite receive time is how a packet is marked lost. For the others the time is capped
      // at now, because a packet cannot arrive after the feedback that reports it: one sent 5 ms
      // ago with a 20 ms one-way time counts as received now. The saturating addition keeps an
      // extreme send time from overflowing.
      o.receive_time =
          is_lost
              ? TimePoint::PlusInfinity()
              : TimePoint(std::min(SaturatingAdd(o.sent_packet.send_time.value,
                                                 one_way_ms * kMs),
                                   NowUs()));
      f.packets.push_back(o);
    }
    return controller_->OnFeedbackReport(f);
  }

  rqse_context context_;
  webrtc_qos::testing::ScopedRqseState state_;
  rtc::ScopedSimulatedClock clock_{100000};
  std::unique_ptr<BbrNetworkController> controller_;
  std::unique_ptr<BbrControllerTestPeer> peer_;
  std::map<int64_t, SentPacketInfo> sent_;
};

TEST_F(BbrControllerTest, CreationLogsAndFactoryAnswers) {
  test::LogRecorder log(rtc::LS_INFO);
  Recreate();
  EXPECT_EQ(1, log.Count("<RQSE> Create BBRBW controller, this: "));

  BbrNetworkControllerFactory factory;
  EXPECT_TRUE(factory.GetTickInterval().IsPlusInfinity());
  ControllerConfig config;
  config.constraints.starting_rate = BitRate(300000);
  std::unique_ptr<NetworkControllerInterface> c = factory.Create(config);
  ASSERT_TRUE(c);
  for (const ControlUpdate& u :
       {c->OnReservedReport1(), c->OnReservedReport2(), c->OnReservedReport3(),
        c->OnReservedReport4(), c->OnRttReport({}), c->OnLossReport({})}) {
    // These handlers have nothing to do and return an empty update, which the owner can tell from
    // a real one by its unset fields.
    EXPECT_FALSE(u.target || u.pacer_windows || u.congestion_window);
  }
  // No estimate yet: the starting rate stands in.
  const ControlUpdate u = c->OnProcessInterval({TimePoint(5000)});
  ASSERT_TRUE(u.target);
  EXPECT_EQ(300000, u.target->target_rate.value);
  // With no RTT sample and no bandwidth sample the getters answer with usable defaults instead of
  // zero: 100 ms and 50 kbit/s.
  EXPECT_EQ(100000, c->GetMinRtt().value);
  EXPECT_EQ(50000, c->GetPredictFeedbackBw().value);
}

// Samples from a sender that ran dry measure the sender: after a fast
// phase, a slow one marked as such leaves the estimate's inputs alone,
// while the same slow phase unmarked pulls the average down.
TEST_F(BbrControllerTest, AppLimitedSamplesDoNotPullTheEstimateDown) {
  for (const bool mark : {false, true}) {
    SCOPED_TRACE(mark);
    Recreate();
    int64_t seq = 1;
    // Fast: 1200 bytes every 5 ms, acknowledged every 20 ms.
    for (int round = 0; round < 20; ++round) {
      // Four packets of 1200 bytes in 20 ms are 9600 bits every 5 ms, or 1.92 Mbit/s, which leaves
      // ample room above the 1 Mbit/s asserted below.
      std::vector<int64_t> acked;
      for (int i = 0; i < 4; ++i) {
        acked.push_back(seq);
        Send(seq++);
        clock_.AdvanceMs(5);
      }
      Feedback(acked);
    }
    const BitRate fast_avg = peer_->bw_avg();
    const BitRate fast_origin = peer_->origin_best();
    ASSERT_GT(fast_avg.value, 1000000);
    // Slow: one packet every 50 ms, each after the pacer ran dry.
    for (int i = 0; i < 10; ++i) {
      // One packet every 50 ms is only 192 kbit/s, about a tenth of the fast phase. The mark is
      // set again before every send, so that each slow packet leaves with the sender known to be
      // idle.
      if (mark)
        controller_->OnAppLimited();
      Send(seq);
      clock_.AdvanceMs(50);
      Feedback({seq++});
    }
    if (mark) {
      EXPECT_EQ(fast_avg, peer_->bw_avg());
      EXPECT_EQ(fast_origin, peer_->origin_best());
    } else {
      EXPECT_LT(peer_->bw_avg().value, fast_avg.value / 2);
    }
  }
}

TEST_F(BbrControllerTest, LossFieldReadsMinusOneHundredthUntilFeedback) {
  controller_->OnProcessInterval({TimePoint(NowUs())});
  // The stored percentage starts at -1 for "no feedback yet" and the context field holds it
  // divided by 100, hence -0.01. Once a report arrives, one lost packet out of four gives 25 and
  // 0.25.
  EXPECT_FLOAT_EQ(-0.01f, context_.loss_fraction);
  EXPECT_EQ(-1, controller_->GetFeedbackLossPercent());
  for (int64_t seq = 1; seq <= 4; ++seq)
    Send(seq);
  clock_.AdvanceMs(60);
  const ControlUpdate u = Feedback({1, 2, 3, 4}, {2});
  ASSERT_TRUE(u.target && u.pacer_windows && u.congestion_window);
  EXPECT_EQ(25, controller_->GetFeedbackLossPercent());
  EXPECT_FLOAT_EQ(0.25f, context_.loss_fraction);
}

TEST_F(BbrControllerTest, EmptyReportChangesNothing) {
  FeedbackReport f;
  f.feedback_time = TimePoint(NowUs());
  const ControlUpdate u = controller_->OnFeedbackReport(f);
  EXPECT_FALSE(u.target || u.pacer_windows || u.congestion_window);
  // The report is dropped before it is counted and before its time is recorded, so it cannot
  // shorten or split the feedback interval measured by the next real report.
  EXPECT_EQ(0, controller_->recv_feedback_count());
  EXPECT_TRUE(controller_->feedback_intervals().empty());
}

TEST_F(BbrControllerTest, FeedbackBeforeAnySentPacketIsAnError) {
  test::LogRecorder log(rtc::LS_ERROR);
  const char kLine[] =
      "Received feedback before information about sent packets.";
  Feedback({1});
  Feedback({2});
  // The error is written for every report until the first packet is sent, not just once; after
  // Send(3) the count stays at 2.
  EXPECT_EQ(2, log.Count(kLine));
  Send(3);
  clock_.AdvanceMs(50);
  Feedback({3});
  EXPECT_EQ(2, log.Count(kLine));
}

TEST_F(BbrControllerTest, AllLostReportMovesOnlyTheLossFigures) {
  for (int64_t seq = 1; seq <= 3; ++seq)
    Send(seq);
  clock_.AdvanceMs(50);
  Feedback({1, 2, 3});
  const int64_t rounds = controller_->round_trip_count();
  const Duration min_rtt = controller_->min_rtt();
  const BitRate estimate = controller_->last_estimate();
  std::vector<int64_t> lost;
  for (int64_t seq = 4; seq <= 23; ++seq) {
    Send(seq);
    lost.push_back(seq);
  }
  // The wait exceeds the two seconds after which AdvanceRound starts a round without new
  // acknowledgements. An unchanged round count therefore shows that a report with nothing received
  // does not reach that step at all.
  clock_.AdvanceMs(3000);  // a round would start by time alone
  Feedback(lost, lost);
  EXPECT_EQ(rounds, controller_->round_trip_count());
  EXPECT_EQ(min_rtt, controller_->min_rtt());
  EXPECT_EQ(estimate, controller_->last_estimate());
  EXPECT_EQ(100, controller_->GetFeedbackLossPercent());
  // The long-term filter still holds the three packets of the first report, so the loss is 20 / 23
  // = 86.96 %, cut down to 86. The feedback's own loss is 100 %, because it covers only the last
  // report.
  EXPECT_EQ(86, controller_->GetLossRatePercent());  // 20 of 23
  EXPECT_EQ(20, controller_->GetLastLostCount());
  EXPECT_EQ(23, controller_->GetLastExpectedCount());
}

TEST_F(BbrControllerTest, FirstFeedbackIsNoGapAndResetsKeepTheLastTime) {
  gray_switches.min_rtt_20s_timeout = true;
  Send(1);
  clock_.AdvanceMs(7000);
  Feedback({1});
  // The time of the last feedback starts at plus infinity, so the first report has no predecessor
  // and records an interval of 0. The 7 s before it would otherwise count as a gap over 5 s and
  // switch to the 20 s minimum.
  EXPECT_EQ(std::vector<int32_t>{0}, controller_->feedback_intervals());
  EXPECT_FALSE(controller_->mrtt_20s_f());

  controller_->OnNetworkReset({TimePoint(NowUs())});
  clock_.AdvanceMs(300);
  Send(2);
  clock_.AdvanceMs(50);
  Feedback({2});
  // The interval runs from the feedback before the reset: 300 + 50 ms. Clearing the last feedback
  // time on a reset would give 0 here and hide real gaps.
  EXPECT_EQ((std::vector<int32_t>{0, 350}), controller_->feedback_intervals());

  controller_->OnNetworkRouteChange({TimePoint(NowUs()), RateConstraints()});
  clock_.AdvanceMs(6000);
  Send(3);
  clock_.AdvanceMs(50);
  Feedback({3});
  EXPECT_EQ((std::vector<int32_t>{0, 350, 6050}),
            controller_->feedback_intervals());
  // 6000 + 50 ms since the last report is over the 5 s limit, so a gap that spans a route change
  // still counts as one.
  EXPECT_TRUE(controller_->mrtt_20s_f());
}

// The 10 s and 20 s minima expire (no probe-RTT mode, but windows); a
// feedback gap over 5 s holds the 20 s one for 20 s when switched on.
TEST_F(BbrControllerTest, LongFeedbackGapUsesTheTwentySecondMinimum) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    gray_switches.min_rtt_20s_timeout = on;
    Recreate();
    int64_t seq = 0;
    // Sends one packet and acknowledges it `rtt_ms` later, which makes that the measured RTT. Each
    // call also moves the clock by `rtt_ms`, so the spacing between probes in the loops below is
    // 1000 ms plus the RTT.
    auto probe = [&](int64_t rtt_ms) {
      Send(++seq);
      clock_.AdvanceMs(rtt_ms);
      Feedback({seq}, {}, static_cast<uint8_t>(seq), rtt_ms / 2);
    };
    probe(100);  // no sample yet: nothing was acknowledged before it left
    probe(50);
    for (int i = 0; i < 8; ++i) {
      clock_.AdvanceMs(1000);
      probe(100);
    }
    EXPECT_EQ(50 * kMs, controller_->min_rtt().value);
    // Counted from the first send, the 50 ms sample is taken at 150 ms and the probe after this
    // gap reports at 15070 ms. The sample is then about 14.9 s old: gone from the 10 s window,
    // where the 100 ms samples remain, but still inside the 20 s window.
    clock_.AdvanceMs(6000);  // the gap
    probe(120);
    EXPECT_EQ(on ? 50 * kMs : 100 * kMs, controller_->min_rtt().value);
    EXPECT_EQ(on, controller_->mrtt_20s_f());
    // Ten probes of 1120 ms bring the time to 26270 ms. The last 100 ms sample, from 8950 ms, is
    // then 17.3 s old, so the 20 s window still returns it while the 10 s window holds only 120 ms
    // samples. The hold, begun 11.2 s earlier, is still active.
    for (int i = 0; i < 10; ++i) {
      clock_.AdvanceMs(1000);
      probe(120);
    }
    // 10 s after the gap the 50 ms sample is more than 20 s old.
    EXPECT_EQ(on ? 100 * kMs : 120 * kMs, controller_->min_rtt().value);
    EXPECT_EQ(on, controller_->mrtt_20s_f());
    // Another 12320 ms puts the hold 23.5 s in the past, beyond its 20 s. The flag clears, and
    // since all samples below 120 ms have expired, both settings agree again.
    for (int i = 0; i < 11; ++i) {
      clock_.AdvanceMs(1000);
      probe(120);
    }
    EXPECT_EQ(120 * kMs, controller_->min_rtt().value);
    EXPECT_FALSE(controller_->mrtt_20s_f());
  }
}

TEST_F(BbrControllerTest, RoundStartsAfterTwoSecondsWithoutNewAcks) {
  Send(1000);
  // Puts the round end at packet 1000, so an acknowledgement of 5 cannot start a round by its
  // number. Only elapsed time can: 1000 ms is too little, 2100 ms is enough. Starting the round
  // restarts the timer, which is why the same call right afterwards returns false, while 1001 lies
  // past the end and starts one at once.
  peer_->SetRoundEnd(1000);
  clock_.AdvanceMs(1000);
  EXPECT_FALSE(peer_->AdvanceRound(5));
  clock_.AdvanceMs(1100);
  EXPECT_TRUE(peer_->AdvanceRound(5));
  EXPECT_FALSE(peer_->AdvanceRound(5));
  EXPECT_TRUE(peer_->AdvanceRound(1001));
}

TEST_F(BbrControllerTest, EstimateRisesOnlyToTheShortMinimumAndAverage) {
  // In the first row the candidate is 2 Mbit/s and the last estimate 1 Mbit/s, so the rise stops
  // at the lower of the short minimum (1.5 Mbit/s) and the average (1.2 Mbit/s). The second row
  // raises the average to 3 Mbit/s, and the short minimum becomes the limit. The fourth row has a
  // falling candidate whose short-term inputs are at 100 kbit/s, and the result stops at 200
  // kbit/s.
  const struct {
    const char* name;
    bool probing;
    int64_t last, origin, short_min, short_max, avg, expected;
  } kCases[] = {
      {"rise held to bw_avg_", true, 1000000, 2000000, 1500000, 2000000,
       1200000, 1200000},
      {"rise held to the short minimum", true, 1000000, 2000000, 1500000,
       2000000, 3000000, 1500000},
      {"at most 200000 passes unchanged", true, 1000000, 150000, 150000, 150000,
       100000, 150000},
      {"above 200000 never falls below it", true, 300000, 250000, 250000,
       100000, 100000, 200000},
      {"startup passes unchanged", false, 0, 2000000, 0, 0, 0, 2000000},
      {"startup cap", false, 0, 9000000, 0, 0, 0, 2500000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // BandwidthEstimate changes state that its next call uses, so every row needs a new
    // controller.
    Recreate();
    if (c.probing)
      peer_->SetProbing(1.0, 3);
    peer_->SetOrigin(c.origin);
    peer_->SetShortMin(c.short_min);
    peer_->SetShortMax(c.short_max);
    peer_->SetBwAvg(c.avg);
    peer_->SetLastEstimate(c.last);
    EXPECT_EQ(c.expected, peer_->BandwidthEstimate().value);
  }
}

TEST_F(BbrControllerTest, StartupEndsOnlyByRoundsOrAHalfSecondRttRise) {
  peer_->SetModel(1000000);
  peer_->CheckIfFullBandwidthReached();  // sets the reference
  for (int i = 0; i < 2; ++i) {
    peer_->CheckIfFullBandwidthReached();
    EXPECT_FALSE(controller_->is_at_full_bandwidth()) << i;
  }
  // After the call that set the reference, this is the third one without growth, and it ends
  // startup.
  peer_->CheckIfFullBandwidthReached();
  EXPECT_TRUE(controller_->is_at_full_bandwidth());

  for (const auto& [instant_ms, full] :
       std::vector<std::pair<int64_t, bool>>{{600, false}, {601, true}}) {
    SCOPED_TRACE(instant_ms);
    Recreate();
    peer_->SetModel(1000000);
    peer_->CheckIfFullBandwidthReached();
    // Only one call follows the reference here, so the count of rounds without growth cannot end
    // startup, and the RTT alone decides. With a minimum of 100 ms, 600 ms is a rise of exactly
    // 500 and not enough; 601 ms is.
    peer_->SetMinRtt(100 * kMs);
    peer_->SetInstantRtt(instant_ms * kMs);
    peer_->CheckIfFullBandwidthReached();
    EXPECT_EQ(full, controller_->is_at_full_bandwidth());
  }
}

TEST_F(BbrControllerTest, UndrainedPhaseKeepsItsGainUntilPositionZero) {
  // Position 1 is the drain phase. While too much data is in flight, each round start still moves
  // the position on, but the gain stays at 0.75 instead of going to 1.0. The wrap to position 0
  // ends this, so an undrained path delays the next probe by no more than the rest of the cycle.
  peer_->SetProbing(0.75, 1);
  peer_->SetModel(1000000);
  peer_->SetMinRtt(100 * kMs);
  peer_->SetInstantRtt(100 * kMs);
  const int64_t kFull = 10000000;  // never drained
  for (int32_t offset = 2; offset <= 7; ++offset) {
    peer_->AdvanceGainCycle(NowUs(), kFull, /*round_start=*/true);
    EXPECT_EQ(offset, controller_->cycle_offset());
    EXPECT_EQ(0.75, controller_->pacing_gain());
    EXPECT_FALSE(peer_->drain_loss_counting());
  }
  peer_->AdvanceGainCycle(NowUs(), kFull, true);
  EXPECT_EQ(0, controller_->cycle_offset());
  EXPECT_EQ(1.25, controller_->pacing_gain());
  // From below 1 to above 1: a drain cycle counts its loss.
  EXPECT_TRUE(peer_->drain_loss_counting());
}

// Data the feedback acknowledges has left the path: a drain is judged on
// what is still in flight after it. With a 50 ms report interval on a
// 50 ms path the figure from before the feedback holds about two windows
// at 0.75 of the estimate, so judged on it the phase never ends.
TEST_F(BbrControllerTest, DrainIsJudgedOnInFlightAfterTheFeedback) {
  peer_->SetProbing(0.75, 1);
  peer_->SetModel(1000000);
  peer_->SetMinRtt(50 * kMs);
  peer_->SetInstantRtt(50 * kMs);
  // Taken from the controller's own functions, so the test checks the exact byte at which the
  // phase ends without repeating the formula. `prior` is the same in both calls, which leaves
  // `after` as the only cause of the different results.
  const int64_t target = peer_->TargetWindow(peer_->DrainTargetGain()).value;
  const int64_t prior = 2 * target;
  peer_->AdvanceGainCycle(NowUs(), prior, /*round_start=*/true,
                          /*after=*/target + 1);
  EXPECT_EQ(2, controller_->cycle_offset());
  EXPECT_EQ(0.75, controller_->pacing_gain());
  peer_->AdvanceGainCycle(NowUs(), prior, true, /*after=*/target);
  EXPECT_EQ(3, controller_->cycle_offset());
  EXPECT_EQ(1.0, controller_->pacing_gain());
}

// Likewise a probe lasts until what is still in flight after the feedback
// fills its window: judged on the figure from before, it counted delivered
// data and ended before the extra data reached the path.
TEST_F(BbrControllerTest, ProbeIsJudgedOnInFlightAfterTheFeedback) {
  peer_->SetProbing(1.25, 0);
  peer_->SetModel(1000000);
  peer_->SetMinRtt(50 * kMs);
  peer_->SetInstantRtt(50 * kMs);
  const int64_t full = peer_->TargetWindow(1.25).value;
  // The start of a phase defaults to plus infinity. A real time is needed for the following 3 s to
  // count as elapsed, so that the window alone keeps the probe going: one byte short it stays at
  // 1.25, and at the full window it moves to the drain phase.
  peer_->StartCycleAt(NowUs());
  clock_.AdvanceMs(3000);  // longer than any probing phase
  peer_->AdvanceGainCycle(NowUs(), 2 * full, /*round_start=*/true,
                          /*after=*/full - 1);
  EXPECT_EQ(0, controller_->cycle_offset());
  EXPECT_EQ(1.25, controller_->pacing_gain());
  peer_->AdvanceGainCycle(NowUs(), 2 * full, true, /*after=*/full);
  EXPECT_EQ(1, controller_->cycle_offset());
  EXPECT_EQ(0.75, controller_->pacing_gain());
}

TEST_F(BbrControllerTest, DrainTargetGainFollowsTheMinimumRtt) {
  // The gain steps down when the minimum RTT reaches 200, 400 and 800 ms, and the rows test both
  // sides of each edge. The switch changes only the two middle steps, from 0.8 to 0.85 and from
  // 0.7 to 0.8.
  const struct {
    int64_t min_rtt_ms;
    double off, on;
  } kCases[] = {{0, 0.9, 0.9},    {199, 0.9, 0.9}, {200, 0.8, 0.85},
                {399, 0.8, 0.85}, {400, 0.7, 0.8}, {450, 0.7, 0.8},
                {799, 0.7, 0.8},  {800, 0.5, 0.5}, {3000, 0.5, 0.5}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.min_rtt_ms);
    peer_->SetMinRtt(c.min_rtt_ms * kMs);
    gray_switches.bwmax_loss_compensate_opt = false;
    EXPECT_EQ(c.off, peer_->DrainTargetGain());
    gray_switches.bwmax_loss_compensate_opt = true;
    EXPECT_EQ(c.on, peer_->DrainTargetGain());
  }
}

TEST_F(BbrControllerTest, DrainAt450MsEndsAtSevenTenthsOfTheCompensatedBdp) {
  gray_switches.bwmax_loss_compensate_opt = false;
  peer_->SetProbing(0.75, 1);
  peer_->SetModel(1000000);
  peer_->SetMinRtt(450 * kMs);
  peer_->SetInstantRtt(450 * kMs);
  // The compensation factor starts at 0 and is part of the target window, so it has to be computed
  // before the window is compared with the formula below.
  peer_->UpdateLossCompensation();
  // BDP 1 Mbit/s × 450 ms = 56250 bytes, compensated by 1 / 1.01.
  const int64_t target = std::llround(
      56250.0 * (1 / ((1 - 0 / 100.0) + static_cast<double>(0.01f))) * 0.7);
  // The number is 56250 / 1.01 × 0.7, rounded to 38985 bytes. The 0.7 belongs to a minimum RTT
  // from 400 to below 800 ms with the switch off.
  EXPECT_EQ(target, peer_->TargetWindow(0.7).value);
  // No round starts here, so being undrained by a single byte leaves the position where it is.
  // Reaching the target ends the phase without waiting for a round.
  peer_->AdvanceGainCycle(NowUs(), target + 1, /*round_start=*/false);
  EXPECT_EQ(1, controller_->cycle_offset());
  peer_->AdvanceGainCycle(NowUs(), target, false);
  EXPECT_EQ(2, controller_->cycle_offset());
  EXPECT_EQ(1.0, controller_->pacing_gain());
  EXPECT_TRUE(peer_->drain_rtt_pending());
}

TEST_F(BbrControllerTest, LossCompensationBeforeTheFirstCycle) {
  // The controller's constant is single precision, and 0.01f differs from 0.01 by about 2e-10.
  // With a plain double 0.01 the EXPECT_DOUBLE_EQ checks would fail.
  const double eps = static_cast<double>(0.01f);
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    gray_switches.bwmax_loss_compensate_opt = on;
    Recreate();
    peer_->UpdateLossCompensation();
    // Before any drain cycle has measured a loss, 10 % is assumed: 1 / (1 - 0.1 + 0.01), about
    // 1.099. With the switch off, the second factor uses no loss and comes to 1 / 1.01, about
    // 0.990, slightly below one.
    EXPECT_DOUBLE_EQ(1 / (0.9 + eps), controller_->bw_compensate_coeff());
    EXPECT_NEAR(1 / 0.91, controller_->bw_compensate_coeff(), 1e-6);
    EXPECT_DOUBLE_EQ(on ? 1 / (0.9 + eps) : 1 / (1 + eps),
                     controller_->bw_comp());
  }
}

TEST_F(BbrControllerTest, MaxRateWithPadding) {
  EXPECT_EQ(300000, peer_->MaxRateWithPadding().value);  // no maximum
  // Loss raises the maximum by 1 / (1 - loss + 0.01), but not beyond 2 Mbit/s. At 20 % loss 1
  // Mbit/s becomes 1000000 / 0.81 = 1234567; at 50 % loss 1.8 Mbit/s would become about 3.5 Mbit/s
  // and is held at 2 Mbit/s. A profile already above that limit, such as 3 Mbit/s, is passed on
  // unchanged.
  const struct {
    int64_t max_bps;
    int32_t expected, lost;
    int64_t result;
  } kCases[] = {
      {3000000, 20, 0, 3000000},  {3000000, 20, 10, 3000000},
      {1000000, 20, 0, 1000000},  {1000000, 20, 4, 1234567},
      {1800000, 20, 10, 2000000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.max_bps);
    SCOPED_TRACE(c.lost);
    peer_->SetMaxRate(c.max_bps);
    peer_->SetLongTermLoss(c.expected, c.lost);
    EXPECT_EQ(c.result, peer_->MaxRateWithPadding().value);
    // The limited maximum reported to callers is the profile's own value, without the addition for
    // loss.
    EXPECT_EQ(c.max_bps, controller_->GetLimitedMaxRate().value);
  }
  // Audio mode with parameter 3 adds 2.5 times the audio maximum.
  gray_switches.audio_only_factor_param = 3;
  controller_->SetAudioMaxBitrate(BitRate(64000));
  RateConstraints audio;
  audio.max_rate = BitRate(20);
  controller_->OnRateConstraints(audio);
  EXPECT_TRUE(controller_->is_audio_mode());
  // The last row left a long-term loss of 50 %. It is cleared so that the result is only the audio
  // share, 2.5 × 64000 = 160000, plus the profile's 20 bit/s.
  peer_->SetLongTermLoss(20, 0);
  EXPECT_EQ(160000 + 20, peer_->MaxRateWithPadding().value);
}

TEST_F(BbrControllerTest, AudioToVideoProfileJumpsTheModel) {
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled);
    // Created inside the loop, so each setting of the switch counts only its own log lines.
    test::LogRecorder log(rtc::LS_INFO);
    gray_switches.disable_audio_change_to_video_bw_opt = disabled;
    Recreate();
    controller_->SetAudioMaxBitrate(BitRate(64000));
    RateConstraints audio;
    audio.max_rate = BitRate(1);
    controller_->OnRateConstraints(audio);
    peer_->SetProbing(1.0, 3);
    peer_->SetModel(64000);
    const int64_t rounds = controller_->round_trip_count();
    RateConstraints video;
    video.max_rate = BitRate(1000000);
    controller_->OnRateConstraints(video);
    EXPECT_FALSE(controller_->is_audio_mode());
    EXPECT_EQ(disabled ? 0 : 1,
              log.Count("BBR audio change to video and "
                        "is_bw_max_need_change_for_profile_change is ture"));
    // The jump is made together with a new round, the key of the long bandwidth filter. With the
    // switch set, neither the round nor the filter moves.
    EXPECT_EQ(rounds + (disabled ? 0 : 1), controller_->round_trip_count());
    // The model jumps to the padded maximum, 64000 + 1000000; the estimate
    // itself then rises through the short filters like any other rise.
    EXPECT_EQ(disabled ? 64000 : 1064000, peer_->origin_best().value);
  }
}

TEST_F(BbrControllerTest, AudioModeIsAMaximumBelowTwentyOneBitsPerSecond) {
  for (const auto& [max_bps, audio] : std::vector<std::pair<int64_t, bool>>{
           {1, true}, {20, true}, {21, false}, {21000, false}}) {
    SCOPED_TRACE(max_bps);
    RateConstraints c;
    c.max_rate = BitRate(max_bps);
    controller_->OnRateConstraints(c);
    EXPECT_EQ(audio, controller_->is_audio_mode());
  }
}

TEST_F(BbrControllerTest, PacingAndWindowStayWithinTheirLimits) {
  // Rates are in bit/s and windows in bytes. The first row has equal window limits and so pins the
  // window at its ceiling of 1250000 bytes; the second shows an estimate of 30 kbit/s being paced
  // at the 50 kbit/s floor; the third has not left startup, where pacing stops at 2.5 Mbit/s
  // rather than 6 Mbit/s.
  const struct {
    const char* name;
    bool full;
    int64_t estimate;
    int64_t pacing, window_min, window_max;
  } kCases[] = {
      {"huge estimate", true, 100000000, 6000000, 1250000, 1250000},
      {"tiny estimate", true, 30000, 50000, 200, 1250000},
      {"startup cap", false, 100000000, 2500000, 200, 1250000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Recreate();
    if (c.full)
      peer_->SetProbing(1.0, 3);
    peer_->SetModel(c.estimate);
    peer_->SetMinRtt(100 * kMs);
    peer_->SetInstantRtt(100 * kMs);
    peer_->ComputePacingAndWindow(0);
    EXPECT_EQ(c.pacing, controller_->pacing_rate().value);
    EXPECT_GE(controller_->congestion_window().value, c.window_min);
    EXPECT_LE(controller_->congestion_window().value, c.window_max);
  }
}

// An audio-only profile's padded maximum (here 32 kbit/s + 1) is below the
// pacing floor; the floor wins.
TEST_F(BbrControllerTest, SmallProfileMaximumKeepsThePacingFloor) {
  controller_->SetAudioMaxBitrate(BitRate(32000));
  RateConstraints audio;
  audio.max_rate = BitRate(1);
  controller_->OnRateConstraints(audio);
  // 0.0 is not a gain but a marker for the drain after startup; the other values are put at their
  // matching cycle positions. The controller is kept throughout, since a new one would lose the
  // audio profile set above.
  for (double gain : {0.0, 0.75, 1.0, 1.25}) {
    SCOPED_TRACE(gain);
    if (gain == 0)  // draining after startup: capped by the maximum itself
      peer_->SetDraining();
    else
      peer_->SetProbing(gain, gain < 1 ? 1 : gain > 1 ? 0 : 3);
    peer_->SetModel(1000000);
    peer_->SetMinRtt(100 * kMs);
    peer_->ComputePacingAndWindow(0);
    EXPECT_EQ(50000, controller_->pacing_rate().value);
  }
}

// Before the first estimate the pacing rate is the initial window over the
// minimum RTT; a first RTT of microseconds (or of seconds) stays within the
// pacing limits too.
TEST_F(BbrControllerTest, InitialPacingRateIsClamped) {
  // At 100 ms the initial window of 4300 bytes times the startup gain is 12405 whole bytes, which
  // over 0.1 s is 992400 bit/s. The same bytes over 5 µs would be nearly 20 Gbit/s and over 3 s
  // about 33 kbit/s, so those rows end at the 6 Mbit/s and 50 kbit/s limits.
  const struct {
    int64_t min_rtt_us, pacing_bps;
  } kCases[] = {{100000, 992400}, {5, 6000000}, {3000000, 50000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.min_rtt_us);
    Recreate();
    peer_->SetMinRtt(c.min_rtt_us);
    EXPECT_EQ(c.pacing_bps, peer_->CurrentPacingRate().value);
  }
}

// Padding fills the upload only up to what probing needs: the probing gain
// over the estimate (the starting rate before there is one), however far
// the pacing rate runs ahead of it. At start-up on a near path the pacing
// rate is the initial window over a first RTT of about a millisecond, the
// 6 Mbit/s clamp, and padding at that rate filled the window with
// padding-only packets and stalled the pacer.
// Samples make up for random loss only while no queue has stood for 3 s:
// drops of a full queue come with one and must keep pulling the estimate
// down.
TEST_F(BbrControllerTest, SamplesMakeUpForRandomLossWithNoQueue) {
  // At 5 % loss the sample becomes 1000000 / 0.95 = 1052631. The rows also test the edges: a queue
  // of 39 ms does not count and 40 ms does, 10 % loss is already too much, and a queue seen
  // exactly 3000 ms ago still blocks the correction while one seen 3001 ms ago does not.
  const struct {
    const char* name;
    int32_t lost_per_1000;
    // Feedback RTTs (ms above a 300 ms minimum) at these times (ms); the
    // last one carries the sample.
    std::vector<std::pair<int64_t, int64_t>> rtts;
    int64_t sample_out;
  } kCases[] = {
      {"no loss", 0, {{1000, 5}}, 1000000},
      {"5 % loss, no queue", 50, {{1000, 5}}, 1052631},
      {"5 % loss, a queue just under the mark", 50, {{1000, 39}}, 1052631},
      {"10 % loss or more", 100, {{1000, 5}}, 1000000},
      {"5 % loss, a queue now", 50, {{1000, 40}}, 1000000},
      {"5 % loss, a queue 3 s ago", 50, {{1000, 60}, {4000, 5}}, 1000000},
      {"5 % loss, a queue over 3 s ago", 50, {{1000, 60}, {4001, 5}}, 1052631},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    Recreate();
    peer_->SetMinRtt(300000);
    peer_->SetLongTermLoss(1000, k.lost_per_1000);
    BitRate out(0);
    // A queue is noticed only inside WithoutRandomLoss, so each RTT has to be followed by a call,
    // in order of time. Earlier results are overwritten and only the last is checked.
    for (const auto& [at_ms, queue_ms] : k.rtts) {
      peer_->SetInstantRtt((300 + queue_ms) * 1000);
      out = peer_->WithoutRandomLoss(1000000, at_ms);
    }
    EXPECT_EQ(out.value, k.sample_out);
  }
}

TEST_F(BbrControllerTest, PaddingOnlyAsMuchAsProbingNeeds) {
  // The expected rate is the smaller of the pacing rate and the gain times the estimate. For
  // example 2.885 × 1 Mbit/s = 2885000 wins over 6 Mbit/s pacing, but 2 Mbit/s pacing wins over
  // it. The 1.5 Mbit/s profile maximum does not lower these results.
  const struct {
    const char* name;
    int64_t max_rate;   // 0: no profile maximum
    double probe_gain;  // 0: start-up
    int64_t estimate;   // 0: no estimate yet
    int64_t pacing;
    int64_t padding_rate;
  } kCases[] = {
      {"start-up, no estimate, near path", 1500000, 0, 0, 6000000,
       2308000},  // 2.885 x the 800 kbit/s starting rate
      {"start-up, 1 Mbit/s estimate", 1500000, 0, 1000000, 6000000, 2885000},
      {"start-up, pacing below the gain", 1500000, 0, 1000000, 2000000,
       2000000},
      {"start-up, no profile maximum", 0, 0, 500000, 6000000, 1442500},
      {"probing up, no profile maximum", 0, 1.25, 1000000, 6000000, 1250000},
      {"probing up at its own pacing", 0, 1.25, 1000000, 1250000, 1250000},
  };
  constexpr int64_t kIntervalUs = 25 * kMs;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Recreate();
    if (c.max_rate > 0)
      peer_->SetMaxRate(c.max_rate);
    if (c.probe_gain > 0)
      peer_->SetProbing(c.probe_gain, 0);
    if (c.estimate > 0)
      peer_->SetModel(c.estimate);
    const int64_t bytes =
        peer_->PaddingBudget(NowUs(), c.pacing, kIntervalUs).value;
    // Bits per second times microseconds, divided by 8 bits and by a million, gives bytes: 2308000
    // bit/s over 25 ms is 7212.5 bytes. The tolerance of one byte allows for rounding.
    EXPECT_NEAR(c.padding_rate * kIntervalUs / 8000000, bytes, 1);
  }
}

// A feedback time before the send time says nothing about the path.
TEST_F(BbrControllerTest, SampleFromBeforeItsSendTimeLeavesTheMinimumRtt) {
  Send(1);
  clock_.AdvanceMs(50);
  Feedback({1});
  clock_.AdvanceMs(10);
  Send(2);
  // Built by hand because Feedback always uses the current time. Packet 2 leaves now, but the
  // report claims to be 30 ms old, which would make its RTT negative.
  FeedbackReport f;
  f.feedback_time = TimePoint(NowUs() - 30 * kMs);
  PacketOutcome o;
  o.sent_packet = sent_[2];
  o.receive_time = TimePoint(NowUs() - 40 * kMs);
  f.packets.push_back(o);
  controller_->OnFeedbackReport(f);
  // Packet 1 gave no RTT sample, because nothing had been acknowledged when it was sent, and
  // packet 2 must not give a false one. The minimum therefore stays unset at 0 and the getter
  // still answers with the initial 100 ms.
  EXPECT_EQ(0, controller_->min_rtt().value);
  EXPECT_EQ(100000, controller_->GetMinRtt().value);
  EXPECT_GE(controller_->instant_rtt().value, 0);
}

TEST_F(BbrControllerTest, FastMinimumRttFollowsDownstreamMinimumRises) {
  // Rises under half a millisecond are ignored and the amount added is limited to 2 s. Both limits
  // act as if on the rise rounded to milliseconds: 499 µs counts as 0 and adds nothing, 500 µs is
  // added as it is, and 1999500 µs already counts as 2000 ms and adds the full 2 s.
  const struct {
    int64_t rise_us, added_us;
  } kCases[] = {{400, 0},           {499, 0},           {500, 500},
                {1900000, 1900000}, {1999499, 1999499}, {1999500, 2000000},
                {2000000, 2000000}, {3000000, 2000000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rise_us);
    gray_switches.downstream_congestion_delay_compensate = 1;
    // The fast minimum adds up over successive rises, so each row starts from a new controller at
    // 0.
    Recreate();
    peer_->DownstreamStep(0, c.rise_us);
    EXPECT_EQ(c.added_us, controller_->min_rtt_fast().value);
  }
}

TEST_F(BbrControllerTest, DownstreamDelayByItsSwitch) {
  // Mode 0 turns the delay off, mode 2 limits it to 2000 ms and mode 3 to 1000 ms, while mode 1
  // passes the full 3000 ms. The sampler receives 50 ms less than the controller keeps, and never
  // less than 0: 300 becomes 250 and 40 becomes 0.
  const struct {
    int32_t mode;
    int64_t rise_ms, delay_ms, sampler_ms;
  } kCases[] = {{0, 300, 0, 0},       {1, 300, 300, 250},
                {1, 40, 40, 0},       {2, 3000, 2000, 1950},
                {3, 3000, 1000, 950}, {1, 3000, 3000, 2950}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    SCOPED_TRACE(c.rise_ms);
    gray_switches.downstream_congestion_delay_compensate = c.mode;
    Recreate();
    peer_->Pairs(0, 0, 0, 0);  // starts the running sum
    // Feedback and receive times both advance by 100 ms, so the relative delay does not change and
    // a baseline of zero is set. The next step adds `rise_ms` to the feedback side only.
    peer_->Pairs(0, 0, 100 * kMs, 100 * kMs);
    // The feedback path takes `rise_ms` longer than before.
    peer_->Pairs(100 * kMs, 100 * kMs, (200 + c.rise_ms) * kMs, 200 * kMs);
    EXPECT_EQ(c.delay_ms * kMs,
              controller_->downstream_congestion_delay().value);
    EXPECT_EQ(c.sampler_ms * kMs,
              controller_->sampler().downstream_congestion_delay().value);
  }
}

TEST_F(BbrControllerTest, DrainCycleLossAndItsNarrowWindow) {
  // A cycle that starts at packet 10 ends with the first acknowledgement at or after it. Ending at
  // 19 spans 10 to 19, ten packets, and two missing ones make 20 %. Ending at 10 spans a single
  // packet, fewer than the five in the feedback, so a ratio would mean nothing and the feedback's
  // own 25 % is taken.
  const struct {
    const char* name;
    int64_t end_seq;
    float expected;
  } kCases[] = {
      {"ten packets, two missing", 19, 20.0f},
      {"window narrower than the feedback: its own loss", 10, 25.0f},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Recreate();
    peer_->DrainAccounting(4, 50 * kMs, 5);
    peer_->StartDrainCycle(10);
    peer_->SetFeedbackLossPercent(25);
    peer_->DrainAccounting(7, 50 * kMs, 5);  // 5 and 6 missing
    peer_->DrainAccounting(c.end_seq, 50 * kMs, 5);
    EXPECT_EQ(c.expected, controller_->drain_loss_rate());
    EXPECT_EQ(static_cast<int32_t>(c.expected), peer_->drain_loss_min_best());
    EXPECT_FALSE(peer_->drain_loss_counting());
  }
}

TEST_F(BbrControllerTest, PercentileSamplesLeaveAfterTenSeconds) {
  peer_->StartDrainCycle(0);
  peer_->DrainAccounting(1, 80 * kMs, 1);
  EXPECT_EQ(1u, peer_->percentile_samples());
  clock_.AdvanceMs(10000);
  peer_->DrainAccounting(2, 80 * kMs, 1);
  // The first accounting used up the one RTT sample that the drain cycle asked for, so the later
  // calls add none and only expire old ones. A sample exactly 10000 ms old is kept; one
  // millisecond later it is dropped.
  EXPECT_EQ(1u, peer_->percentile_samples());
  clock_.AdvanceMs(1);
  peer_->DrainAccounting(3, 80 * kMs, 1);
  EXPECT_EQ(0u, peer_->percentile_samples());
}

TEST_F(BbrControllerTest, ConsecutiveLossesJoinAcrossFeedbacksOnce) {
  gray_switches.enable_red_use_max_continual_loss = true;
  for (int64_t seq = 1; seq <= 10; ++seq)
    Send(seq);
  clock_.AdvanceMs(50);
  // The run 4 to 6 reaches the end of this feedback, so it can continue into the next one.
  // Feedback 2 follows directly by its sequence number and begins with 7 and 8 lost, which makes
  // one run of 3 + 2 = 5. The controller holds run lengths times 100.
  Feedback({1, 2, 3, 4, 5, 6}, {4, 5, 6}, /*feedback_seq=*/1);
  EXPECT_EQ(300, controller_->max_continual_loss_x100());
  EXPECT_EQ(3, context_.continual_loss);
  Feedback({7, 8, 9, 10}, {7, 8}, 2);
  EXPECT_EQ(500, controller_->max_continual_loss_x100());
  EXPECT_EQ(5, context_.continual_loss);
  // The same feedback again is tracked once: no run of 2 + 5.
  Feedback({7, 8, 9, 10}, {7, 8}, 2);
  EXPECT_EQ(500, controller_->max_continual_loss_x100());
}

TEST_F(BbrControllerTest, FastDrainWhenFeedbackStops) {
  test::LogRecorder log(rtc::LS_INFO);
  gray_switches.feedback_lost_fast_drain = true;
  const int64_t now = clock_.TimeMs();
  peer_->MarkCongestion(now, /*window=*/1000, /*congested_bps=*/300000);
  peer_->FeedbackLostFastDrain(5000);
  clock_.AdvanceMs(300);  // not yet past the 300 ms limit
  peer_->FeedbackLostFastDrain(5000);
  EXPECT_EQ(0, peer_->fb_cnt());
  clock_.AdvanceMs(1);
  // The time limit has now passed, but 500 bytes in flight are below the window of 1000, so there
  // is nothing to drain. The next call differs only in the amount in flight and does drain, taking
  // the marked 300 kbit/s into the congestion filter.
  peer_->FeedbackLostFastDrain(500);  // in flight below the window
  EXPECT_EQ(0, peer_->fb_cnt());
  peer_->FeedbackLostFastDrain(5000);
  EXPECT_EQ(1, peer_->fb_cnt());
  EXPECT_EQ(300000, peer_->congest_best().value);
  // Ten more tries, each past the 300 ms limit. One drain has already happened, so five of them
  // succeed and the rest are refused.
  for (int i = 0; i < 10; ++i) {
    clock_.AdvanceMs(301);
    peer_->FeedbackLostFastDrain(5000);
  }
  // At most six drains until the next feedback.
  EXPECT_EQ(6, peer_->fb_cnt());
  EXPECT_EQ(6, log.Count("bbrbw fb too long time_now:"));
}

TEST_F(BbrControllerTest, StatusLineAndFeedbackIntervals) {
  EXPECT_EQ(
      "<RQSE>  bbrbw best bw 0 bps instant_bw 0 bps bw_avg_ 0 bps "
      "predict_feedback_bw_ 0 bps bw_max_origin 0 bps bw_max_congest "
      "9223372036854775807 bps 1bdp 0 pacing_gain_ 2.885 send_rate -1 bps "
      "congestion_window 4300 data_in_flight 0 min_rtt: 100 mrtt_20s_f_:0 "
      "instant_rtt 0 ori_rtt_ 0 min_Rtt_Fast_ 0 rtt_fast_ext_ 0 "
      "downstream_conges_d 0 cycle_offset_ 0 round_trip_ 0 pa_dan 0 "
      "loss_rate_1s: 0 loss_rate_drain 0 pacing_rate: 0 bps drain_jitter_ 0 "
      "padding_config_rate 0 bps fb_cnt_:0 cf_avg_ 0 bps rf_count_ 0 "
      "fb_seq_:0 fb_val(10ms)  mx_con 0 ok 1",
      controller_->StatusLine());
  // The first interval is 0 and the others are 25 ms, printed as 2 because tens of milliseconds
  // are cut off, not rounded. The list still begins with that first 0 after 17 reports, so later
  // intervals do not push out the earliest ones.
  for (int64_t seq = 1; seq <= 17; ++seq) {
    Send(seq);
    clock_.AdvanceMs(25);
    Feedback({seq}, {}, static_cast<uint8_t>(seq));
  }
  EXPECT_EQ(15u, controller_->feedback_intervals().size());
  // Sixteen entries, fifteen printed, each in tens of ms.
  EXPECT_NE(std::string::npos,
            controller_->StatusLine().find(
                " fb_val(10ms) 0-2-2-2-2-2-2-2-2-2-2-2-2-2-2- mx_con 0"));
  EXPECT_NE(std::string::npos,
            controller_->StatusLine().find(" rf_count_ 17 fb_seq_:17 "));
}

TEST_F(BbrControllerTest, StatusLineWrittenWhenTheNetworkIsNotOk) {
  test::LogRecorder log(rtc::LS_INFO);
  context_.g_is_network_ok = false;
  // The first tick writes nothing because the line is also limited by time. After 5 s it is due
  // and is written once, and the immediate third tick shows that writing it restarts the wait.
  controller_->OnProcessInterval({TimePoint(NowUs())});
  EXPECT_EQ(0, log.Count("bbrbw best bw"));
  clock_.AdvanceMs(5000);
  controller_->OnProcessInterval({TimePoint(NowUs())});
  EXPECT_EQ(1, log.Count("bbrbw best bw"));
  EXPECT_EQ(1, log.Count(" ok 0"));
  controller_->OnProcessInterval({TimePoint(NowUs())});
  EXPECT_EQ(1, log.Count("bbrbw best bw"));
}

// The estimate is stateful; the status line and the queries are not.
TEST_F(BbrControllerTest, StatusLineChangesNoLaterResult) {
  auto run = [&](bool with_status) {
    // Both runs start from a new controller, but the clock goes on between them, so equal results
    // also mean that only time differences matter, not absolute times. Every target of the 40
    // feedbacks is compared, so even a small temporary effect of reading the status would show.
    Recreate();
    std::vector<int64_t> targets;
    for (int64_t seq = 1; seq <= 40; ++seq) {
      Send(seq);
      clock_.AdvanceMs(30);
      const ControlUpdate u = Feedback({seq}, {}, static_cast<uint8_t>(seq));
      if (with_status) {
        controller_->StatusLine();
        controller_->StatusLine();
        controller_->GetMinRtt();
        controller_->GetPredictFeedbackBw();
      }
      targets.push_back(u.target->target_rate.value);
    }
    return targets;
  };
  EXPECT_EQ(run(false), run(true));
}

}  // namespace
}  // namespace bbr
}  // namespace webrtc_qos
