/*
 * Drives the congestion controller with a fake BBR controller and a simulated clock, and checks
 * what reaches the fake and what comes back through the observer and the getters. The fixture's
 * factory makes fakes that write into one shared log. Registering the network observer creates the
 * controller, so the tests do that before they expect constraints, feedback or targets. Packets
 * are then registered, marked as sent and acknowledged, in that order. The last test runs three
 * threads and uses the unlocked log to expose overlapping calls.
 */
#include "rqse/congestion_controller/rtp/send_side_congestion_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "rqse/testing/recording_packet_sender.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_send_side_cc {

// Records what the owner hands the BBR controller. It has no lock: with
// the owner serialising every call, concurrent callers cannot race here.
struct FakeControllerLog {
  std::vector<RateConstraints> constraints;  // creation first
  std::vector<int64_t> audio_max_bps;
  std::vector<int32_t> start_bps;
  int feedback_reports = 0;
  int packets_sent = 0;
  int ticks = 0;
  int in_call = 0;  // > 1 means two threads were inside at once
  bool overlapped = false;
};

class FakeController : public NetworkControllerInterface {
 public:
  explicit FakeController(FakeControllerLog* log) : log_(log) {}
  // Common body of the event handlers: it answers with a fixed target of 600000 and 30 ms. The
  // counter goes up on entry and down on exit, so a second thread inside at the same time sees 2
  // and sets the flag, which is never cleared here.
  ControlUpdate Enter() {
    if (++log_->in_call > 1)
      log_->overlapped = true;
    ControlUpdate u;
    TargetRateReport r;
    r.target_rate = BitRate(600000);
    r.estimate.bandwidth = BitRate(600000);
    r.estimate.ori_rtt_ms = 30;
    u.target = r;
    --log_->in_call;
    return u;
  }
  ControlUpdate OnNetworkReset(ResetReport) override { return Enter(); }
  ControlUpdate OnNetworkRouteChange(RouteChangeReport) override {
    return Enter();
  }
  ControlUpdate OnProcessInterval(ProcessTick) override {
    ++log_->ticks;
    return Enter();
  }
  ControlUpdate OnReservedReport1() override { return {}; }
  ControlUpdate OnRttReport(RttReport) override { return Enter(); }
  ControlUpdate OnPacketSent(SentPacketInfo) override {
    ++log_->packets_sent;
    // Called only for the overlap check. The target is thrown away, so sending a packet produces
    // no rate update.
    Enter();
    return {};
  }
  ControlUpdate OnReservedReport2() override { return {}; }
  ControlUpdate OnReservedReport3() override { return {}; }
  ControlUpdate OnRateConstraints(RateConstraints c) override {
    log_->constraints.push_back(c);
    return Enter();
  }
  ControlUpdate OnLossReport(LossReport) override { return Enter(); }
  ControlUpdate OnFeedbackReport(FeedbackReport) override {
    ++log_->feedback_reports;
    return Enter();
  }
  ControlUpdate OnReservedReport4() override { return {}; }
  // Durations are in microseconds, so this is the 30 ms that GetTwccNetInfo is expected to report.
  Duration GetMinRtt() const override { return Duration(30000); }
  Duration GetOriRtt() const override { return Duration(30000); }
  // Differs from the feedback loss of 4 below, so a test can tell which of the two getters an
  // output came from.
  int8_t GetLossRatePercent() const override { return 3; }
  int8_t GetFeedbackLossPercent() const override { return 4; }
  int64_t GetLastLostCount() const override { return 1; }
  int64_t GetLastExpectedCount() const override { return 30; }
  BitRate GetPredictFeedbackBw() const override { return BitRate(700000); }
  void SetStartBitrate(int32_t bps) override { log_->start_bps.push_back(bps); }
  void SetAudioMaxBitrate(BitRate rate) override {
    log_->audio_max_bps.push_back(rate.value);
  }
  BitRate GetLimitedMaxRate() const override { return BitRate(2400000); }

 private:
  FakeControllerLog* log_;
};

class FakeFactory : public NetworkControllerFactoryInterface {
 public:
  explicit FakeFactory(FakeControllerLog* log) : log_(log) {}
  std::unique_ptr<NetworkControllerInterface> Create(
      ControllerConfig config) override {
    // Logged before the controller exists, which makes entry 0 the creation constraints and later
    // entries the updates.
    log_->constraints.push_back(config.constraints);
    return std::make_unique<FakeController>(log_);
  }
  Duration GetTickInterval() const override { return Duration(25000); }

 private:
  FakeControllerLog* log_;
};

class CountingObserver : public SendSideCongestionController::Observer {
 public:
  void OnNetworkChanged(uint32_t bps, uint8_t, uint8_t, bool, int64_t, int64_t)
      override {
    last_bps = bps;
    ++count;
  }
  // Atomic because callbacks may arrive on different threads in the threaded test.
  std::atomic<uint32_t> last_bps{0};
  std::atomic<int> count{0};
};

class SendSideCcTest : public ::testing::Test {
 protected:
  // The body runs after the members are constructed, so nothing in their constructors can undo the
  // switch.
  SendSideCcTest() { gray_switches.enable_bbr = 1; }

  std::unique_ptr<SendSideCongestionControllerBbr> Make() {
    // The three rates differ from the fixed creation rates, so a test would notice if they leaked
    // into the creation constraints.
    return std::make_unique<SendSideCongestionControllerBbr>(
        clock_.clock(), nullptr, &router_, 1000000, 50000, 5000000, &context_,
        4, std::make_unique<FakeFactory>(&log_));
  }
  // Registers, sends and acknowledges `count` packets from `first` on.
  void SendAndAck(SendSideCongestionControllerBbr* cc,
                  uint16_t first,
                  int count) {
    rtcp::TransportFeedback fb;
    fb.SetBase(first, clock_.TimeUs());
    for (int i = 0; i < count; ++i) {
      const uint16_t seq = static_cast<uint16_t>(first + i);
      // Registration has to come before the sent notice, and both before the feedback, or there is
      // no record to match the acknowledgement with.
      cc->AddPacket(1, seq, 1000, PacingInfo());
      SentPacketNotice n;
      n.packet_id = seq;
      n.send_time_ms = clock_.TimeMs();
      cc->OnSentPacket(n);
      // Arrival times are 1000 µs apart, so three packets arrive at offsets 0, 1 and 2 ms.
      fb.AddReceivedPacket(seq, clock_.TimeUs() + i * 1000);
    }
    clock_.AdvanceMs(20);
    cc->OnTransportFeedback(fb);
  }

  // Order matters: state_ takes the address of context_, so it is built after it and destroyed
  // before it. Each test's controller is a local, so it is gone before the log, router and
  // observer it points to.
  rtc::ScopedSimulatedClock clock_{100000};
  rqse_context context_;
  testing::ScopedRqseState state_{&context_};
  testing::RecordingPacketSender router_;
  FakeControllerLog log_;
  CountingObserver observer_;
};

TEST_F(SendSideCcTest, CreationUsesFixedConstraints) {
  auto cc = Make();
  cc->SetBweBitrates(10000, 300000, 400000);  // before creation: replaced
  cc->SetEngineMode(17);                      // remembered until creation
  cc->RegisterNetworkObserver(&observer_);
  ASSERT_EQ(1u, log_.constraints.size());
  const RateConstraints& c = log_.constraints[0];
  EXPECT_EQ(30000, c.min_rate->value);
  EXPECT_EQ(2000000, c.max_rate->value);
  EXPECT_EQ(800000, c.starting_rate->value);
  EXPECT_EQ(std::vector<int64_t>{212400}, log_.audio_max_bps);
}

TEST_F(SendSideCcTest, SetBweBitratesSendsAudioOnlyMaximum) {
  auto cc = Make();
  cc->RegisterNetworkObserver(&observer_);
  cc->SetBweBitrates(50000, -1, 5000000);  // ignored
  EXPECT_EQ(1u, log_.constraints.size());
  cc->SetBweBitrates(50000, 1000000, 5000000);
  ASSERT_EQ(2u, log_.constraints.size());
  const RateConstraints& c = log_.constraints[1];
  EXPECT_EQ(50000, c.min_rate->value);
  EXPECT_EQ(1, c.max_rate->value);
  // The caller asked for 1000000, but the fixed start rate is what goes out.
  EXPECT_EQ(800000, c.starting_rate->value);
  EXPECT_EQ(std::vector<int32_t>{800000}, log_.start_bps);
  // The fake answers 600000, so seeing 800000 proves that the observer was not given the fake's
  // reply.
  EXPECT_EQ(800000u, observer_.last_bps.load());  // the handler's target
  uint32_t bw = 0;
  ASSERT_TRUE(cc->AvailableBandwidth(&bw));
  EXPECT_EQ(800000u, bw);
}

TEST_F(SendSideCcTest, SendBitrateLimitsWithoutPadding) {
  auto cc = Make();
  cc->RegisterNetworkObserver(&observer_);
  cc->SetSendBitrateLimits(100000, 0);
  ASSERT_EQ(2u, log_.constraints.size());
  EXPECT_EQ(1, log_.constraints[1].max_rate->value);  // 1 × 1.2 truncated
  // The 100000 passed in does not become the controller's minimum, which stays at the creation
  // value.
  EXPECT_EQ(30000, log_.constraints[1].min_rate->value);
  EXPECT_EQ(0, observer_.count.load());  // no feedback yet: not posted
}

TEST_F(SendSideCcTest, RepeatedBaseAndFirstBaseZeroAreIgnored) {
  auto cc = Make();
  cc->RegisterNetworkObserver(&observer_);
  SendAndAck(cc.get(), 0, 3);  // base 0 first: ignored
  EXPECT_EQ(0, log_.feedback_reports);
  EXPECT_TRUE(cc->GetTransportFeedbackVector().empty());
  SendAndAck(cc.get(), 3, 2);
  EXPECT_EQ(1, log_.feedback_reports);
  // 3 + 2: packets of the ignored round were still reported as sent, since only the feedback
  // message is dropped.
  EXPECT_EQ(5, log_.packets_sent);
  SendAndAck(cc.get(), 3, 2);  // the same base again: nothing
  EXPECT_EQ(1, log_.feedback_reports);
  uint32_t bitrate = 0;
  uint8_t background = 0;
  int64_t rtt = 0;
  // Null is accepted for outputs the caller does not want.
  cc->GetNetworkParameters(&bitrate, nullptr, &background, nullptr, &rtt,
                           nullptr, nullptr);
  EXPECT_EQ(600000u, bitrate);
  EXPECT_EQ(10, background);  // 4 % × 2.5
  EXPECT_EQ(30, rtt);
}

TEST_F(SendSideCcTest, NetworkCheck) {
  struct Case {
    int32_t padding_bps;
    bool initial;
    bool expected;
  };
  // The fake controller's target is 600000: good when the threshold
  // (0.9 × padding, at most 1000000) is at or below it.
  const Case kCases[] = {
      {0, false, false},  // padding 0 never changes the flag
      {0, true, true},        {600000, false, true},  // 540000 ≤ 600000
      {700000, true, false},                          // 630000 > 600000
      {2000000, true, false},  // capped at 1000000, still above
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.padding_bps);
    // The previous round's controller died with its scope, so the log can be cleared before a new
    // one starts writing to it.
    log_ = FakeControllerLog();
    auto cc = Make();
    cc->RegisterNetworkObserver(&observer_);
    if (c.padding_bps != 0)
      cc->SetSendBitrateLimits(0, c.padding_bps);
    // Set after registration and limits, so that only the feedback below can change it.
    context_.g_is_network_ok = c.initial;
    // Starts at 1 because a new object would skip a first base of 0.
    SendAndAck(cc.get(), 1, 3);
    EXPECT_EQ(c.expected, context_.g_is_network_ok.load());
  }
}

TEST_F(SendSideCcTest, EngineModeRembAndTwccInfo) {
  auto cc = Make();
  // Nonzero start values show that the call really writes zeros.
  uint8_t loss = 9;
  int64_t rtt = 9, lost = 9, expected = 9;
  cc->GetTwccNetInfo(&loss, &rtt, &lost, &expected);
  EXPECT_EQ(0, loss + rtt + lost + expected);
  cc->RegisterNetworkObserver(&observer_);
  for (int32_t mode : {17, 19, 20})
    cc->SetEngineMode(mode);
  // Exactly three entries, so creation without a remembered mode set no audio maximum.
  EXPECT_EQ((std::vector<int64_t>{212400, 300000, 165400}), log_.audio_max_bps);
  cc->GetTwccNetInfo(&loss, &rtt, &lost, &expected);
  EXPECT_EQ(3, loss);
  EXPECT_EQ(30, rtt);
  EXPECT_EQ(30, expected);

  cc->OnReceivedEstimatedBitrate(400000);
  clock_.AdvanceMs(60000);
  EXPECT_EQ(400000u, cc->GetLastRemb());
  clock_.AdvanceMs(1);
  EXPECT_EQ(0u, cc->GetLastRemb());
  EXPECT_EQ(0u, cc->GetLastRemb());
}

// Feedback, Process and configuration from three threads: every call into
// the BBR controller and the handler is serialised by the owner.
TEST_F(SendSideCcTest, CallsFromThreeThreadsAreSerialised) {
  auto cc = Make();
  // Creates the controller before the threads start, so no round runs without one.
  cc->RegisterNetworkObserver(&observer_);
  constexpr int kRounds = 300;
  std::thread feedback([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Runs 1, 3, 5 up to 599: never 0 and never the same base twice, so no feedback message is
      // skipped and the final count can be exact.
      const uint16_t seq = static_cast<uint16_t>(1 + i * 2);
      rtcp::TransportFeedback fb;
      // 64000 µs is one unit of the base time in transport feedback, so no rounding takes place.
      fb.SetBase(seq, 64000);
      cc->AddPacket(1, seq, 500, PacingInfo());
      SentPacketNotice n;
      n.packet_id = seq;
      n.send_time_ms = i;
      cc->OnSentPacket(n);
      fb.AddReceivedPacket(seq, 64000);
      cc->OnTransportFeedback(fb);
    }
  });
  std::thread module([&] {
    for (int i = 0; i < kRounds; ++i) {
      cc->TimeUntilNextProcess();
      cc->Process();
    }
  });
  std::thread config([&] {
    for (int i = 0; i < kRounds; ++i) {
      cc->SetSendBitrateLimits(100000, 1000000 + i);
      cc->SetBweBitrates(50000, 1000000, 5000000);
      std::list<RTCPReportBlock> blocks(1);
      blocks.front().source_ssrc = 1;
      // Grows by 10 a round, so each report covers new packets.
      blocks.front().extended_highest_sequence_number = i * 10;
      cc->OnReceivedRtcpReceiverReport(blocks, 40, 1000 + i);
      cc->SetEngineMode(i);
    }
  });
  // Joining first makes the threads' writes visible, so the plain log fields can be read below
  // without a lock.
  feedback.join();
  module.join();
  config.join();
  EXPECT_FALSE(log_.overlapped);
  // Increments lost to a race would leave this below 300.
  EXPECT_EQ(kRounds, log_.feedback_reports);
}

}  // namespace webrtc_qos::test_send_side_cc
