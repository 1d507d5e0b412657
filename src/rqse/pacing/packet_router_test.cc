/*
 * Checks which module the router picks for packets, padding, REMB and feedback, and that its
 * sequence numbers stay unique across threads. Fake modules are registered with the router, give
 * preset answers and record each request, so a test sees both the router's result and whom it
 * asked. Simulated time drives the REMB interval, and the context's mode selects the padding
 * branch. The last test puts a real pacer in front of the router to exercise calls that re-enter
 * it.
 */
#include "rqse/pacing/packet_router.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "rqse/rtp_rtcp/rtp_rtcp.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/testing/send_path_fakes.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_packet_router {

using ::webrtc_qos::testing::CaptureTransport;
using ::webrtc_qos::testing::ScopedRqseState;

// Answers from its public fields and records what it was asked. The fields can be changed between
// calls, so one module can play several roles in a test.
class FakeModule : public RtpRtcp {
 public:
  explicit FakeModule(uint32_t ssrc, int32_t rtx = kRtxOff)
      : ssrc_(ssrc), rtx_(rtx) {}
  bool SendingMedia() const override { return sending; }
  uint32_t SSRC() const override { return ssrc_; }
  int32_t RtxSendStatus() const override { return rtx_; }
  RtpState GetRtpState() const override {
    RtpState s;
    s.media_has_been_sent = media_sent;
    return s;
  }
  bool HasBweExtensions() const override { return bwe; }
  void SetREMBStatus(bool enable) override { remb = enable; }
  void SetREMBData(uint32_t bitrate, const std::vector<uint32_t>&) override {
    remb_reports.push_back(bitrate);
  }
  bool SendFeedbackPacket(const rtcp::TransportFeedback& p) override {
    feedback_sender_ssrcs.push_back(p.sender_ssrc());
    return accept_feedback;
  }
  bool TimeToSendPacket(uint32_t ssrc,
                        uint16_t seq,
                        int64_t,
                        bool,
                        const PacingInfo&) override {
    packets.push_back(seq);
    if (on_packet)
      on_packet();
    return packet_answer;
  }
  uint64_t TimeToSendPadding(uint64_t bytes, const PacingInfo&) override {
    padding_asks.push_back(bytes);
    return padding_answer;  // whole padding packets may exceed the ask
  }

  bool sending = true;
  bool media_sent = true;
  bool bwe = true;
  bool remb = false;
  bool accept_feedback = false;
  bool packet_answer = true;
  uint64_t padding_answer = 600;
  std::vector<uint32_t> remb_reports;
  std::vector<uint32_t> feedback_sender_ssrcs;
  std::vector<uint16_t> packets;
  std::vector<uint64_t> padding_asks;
  std::function<void()> on_packet;

 private:
  const uint32_t ssrc_;
  const int32_t rtx_;
};

// The order of the members matters: the router reads the time while it is built, so the simulated
// clock must exist by then, and it keeps a pointer to the context.
class RouterFixture : public ::testing::Test {
 protected:
  RouterFixture() : clock_(5000), state_(&context_), router_(&context_) {}
  rtc::ScopedSimulatedClock clock_;
  rqse_context context_;
  ScopedRqseState state_;
  PacketRouter router_;
};

TEST_F(RouterFixture, RembDutyFollowsTheModules) {
  FakeModule a(1), b(2, kRtxRedundantPayloads | kRtxRetransmitted), r(3);
  router_.AddReceiveRtpModule(&r);
  EXPECT_TRUE(r.remb);
  router_.AddSendRtpModule(&a);
  EXPECT_FALSE(r.remb);
  EXPECT_TRUE(a.remb);
  router_.AddSendRtpModule(&b);  // redundant payloads: to the front
  EXPECT_TRUE(b.remb);
  EXPECT_FALSE(a.remb);
  EXPECT_TRUE(router_.SendRembReport(1000, {}));
  EXPECT_EQ(std::vector<uint32_t>{1000}, b.remb_reports);
  // b was in front, so the duty goes back to a, and once a is removed too, to the receiving
  // module.
  router_.RemoveSendRtpModule(&b);
  EXPECT_TRUE(a.remb);
  EXPECT_FALSE(b.remb);
  router_.RemoveSendRtpModule(&a);
  EXPECT_TRUE(r.remb);
  router_.RemoveReceiveRtpModule(&r);
  EXPECT_FALSE(r.remb);
  EXPECT_FALSE(router_.SendRembReport(1000, {}));  // no module: lost
}

TEST_F(RouterFixture, PacketsGoToTheSendingOwner) {
  FakeModule idle(1), owner(2);
  idle.sending = false;
  router_.AddSendRtpModule(&idle);
  router_.AddSendRtpModule(&owner);
  // SSRC 1 belongs to a module that is not sending and SSRC 9 to none; both packets count as
  // handled, and no module sees them.
  EXPECT_TRUE(router_.TimeToSendPacket(1, 10, 0, false, PacingInfo()));
  EXPECT_TRUE(router_.TimeToSendPacket(9, 11, 0, false, PacingInfo()));
  EXPECT_TRUE(idle.packets.empty());
  // True is also the answer for an unowned packet, so only false proves that the owner's own
  // answer comes through.
  owner.packet_answer = false;
  EXPECT_FALSE(router_.TimeToSendPacket(2, 12, 0, false, PacingInfo()));
  EXPECT_EQ(std::vector<uint16_t>{12}, owner.packets);
}

TEST_F(RouterFixture, UntargetedPaddingAsksForWhatIsMissing) {
  context_.mode = 0;
  FakeModule a(1), b(2), no_bwe(3);
  no_bwe.bwe = false;
  router_.AddSendRtpModule(&no_bwe);
  router_.AddSendRtpModule(&a);
  router_.AddSendRtpModule(&b);
  // a supplies 600 of the 1000 bytes; b is asked for the other 400 and supplies 600 as well, which
  // makes 1200.
  EXPECT_EQ(1200u, router_.TimeToSendPadding(1000, PacingInfo()));
  EXPECT_EQ(std::vector<uint64_t>{1000}, a.padding_asks);
  EXPECT_EQ(std::vector<uint64_t>{400}, b.padding_asks);
  EXPECT_TRUE(no_bwe.padding_asks.empty());
  // A module added twice is asked twice and removed at once.
  router_.RemoveSendRtpModule(&b);
  router_.AddSendRtpModule(&a);
  a.padding_asks.clear();
  EXPECT_EQ(1200u, router_.TimeToSendPadding(1000, PacingInfo()));
  EXPECT_EQ((std::vector<uint64_t>{1000, 400}), a.padding_asks);
  router_.RemoveSendRtpModule(&a);
  EXPECT_EQ(0u, router_.TimeToSendPadding(1000, PacingInfo()));
}

TEST_F(RouterFixture, TargetedPaddingInMode4) {
  struct Case {
    const char* name;
    uint32_t first;
    uint32_t second;
    int32_t opt_mode;
    uint32_t asked;  // SSRC asked for the whole amount, 0 none
  };
  // Modules in order: 10 (no media sent yet), 11, 12, 13, 12 again.
  const Case kCases[] = {
      {"primary", 12, 0, 0, 12},
      {"primary skips the not yet sending", 10, 0, 0, 11},
      {"last fallback", 99, 12, 0, 12},
      {"swapped roles", 11, 13, 1, 13},
      {"swapped, fallback", 13, 77, 1, 13},
      {"neither", 0, 0, 0, 11},
  };
  // A non-zero opt_mode makes the second SSRC the primary. In "swapped, fallback" that is 77,
  // which no module has, so 13 is taken as the fallback ahead of 11, the first eligible one. Each
  // case has its own router, since its modules live for one pass only.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PacketRouter router(&context_);
    FakeModule m10(10), m11(11), m12(12), m13(13);
    m10.media_sent = false;
    for (FakeModule* m : {&m10, &m11, &m12, &m13, &m12})
      router.AddSendRtpModule(m);
    context_.first_padding_ssrc = c.first;
    context_.second_padding_ssrc = c.second;
    gray_switches.enable_padding_opt_mode = c.opt_mode;
    // One answer of 600: in this mode an amount that falls short is not topped up by a second
    // module.
    EXPECT_EQ(600u, router.TimeToSendPadding(1000, PacingInfo()));
    int asked_modules = 0;
    for (FakeModule* m : {&m10, &m11, &m12, &m13}) {
      if (!m->padding_asks.empty()) {
        ++asked_modules;
        EXPECT_EQ(c.asked, m->SSRC());
        EXPECT_EQ(std::vector<uint64_t>{1000}, m->padding_asks);
      }
    }
    EXPECT_EQ(1, asked_modules);
  }
}

TEST_F(RouterFixture, TransportSequenceNumbersWrapAndNeverRepeat) {
  EXPECT_EQ(1, router_.AllocateSequenceNumber());
  EXPECT_EQ(2, router_.AllocateSequenceNumber());
  // Draws 3 to 65534, so the next two numbers are the highest one and the wrap to 0.
  for (int i = 3; i < 65535; ++i)
    router_.AllocateSequenceNumber();
  EXPECT_EQ(65535, router_.AllocateSequenceNumber());
  EXPECT_EQ(0, router_.AllocateSequenceNumber());

  // Four threads draw 10^6 numbers: together they are the next 10^6 of the
  // sequence, each exactly once.
  PacketRouter router(&context_);
  constexpr int kDraws = 250000;
  std::vector<std::vector<uint16_t>> drawn(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread writes only its own vector, and all four exist before the threads start, so no
    // lock is needed. t is copied because the loop goes on changing it.
    threads.emplace_back([&, t] {
      drawn[t].reserve(kDraws);
      for (int i = 0; i < kDraws; ++i)
        drawn[t].push_back(router.AllocateSequenceNumber());
    });
  }
  for (auto& t : threads)
    t.join();
  std::vector<int> counts(65536, 0);
  for (const auto& d : drawn) {
    for (uint16_t n : d)
      ++counts[n];
  }
  std::vector<int> expected(65536, 0);
  // 1000000 draws are 15 full rounds of 65536 and 16960 more, so the numbers 1 to 16960 come up 16
  // times and the others 15 times. A repeated or skipped number would change a count.
  for (int i = 1; i <= 4 * kDraws; ++i)
    ++expected[i & 0xFFFF];
  EXPECT_EQ(expected, counts);
}

TEST_F(RouterFixture, RembIsRateLimitedUnlessTheEstimateDrops) {
  FakeModule a(1);
  router_.AddSendRtpModule(&a);
  // Nothing has been reported yet, so there is no earlier rate to drop from and the interval alone
  // decides.
  router_.OnReceiveBitrateEstimate({1}, 1000000);  // within 200 ms of start
  EXPECT_TRUE(a.remb_reports.empty());
  clock_.AdvanceMs(200);
  router_.OnReceiveBitrateEstimate({1}, 1000000);
  clock_.AdvanceMs(50);
  router_.OnReceiveBitrateEstimate({1}, 960000);  // below 97 %: at once
  EXPECT_EQ((std::vector<uint32_t>{1000000, 960000}), a.remb_reports);
  clock_.AdvanceMs(50);
  // The limit is now 931200, which is 97 % of 960000; 940000 is above it and has to wait for the
  // interval.
  router_.OnReceiveBitrateEstimate({1}, 940000);  // 98 % of 960000
  clock_.AdvanceMs(149);
  // 50 + 149 = 199 ms after the last report, one short of the interval.
  router_.OnReceiveBitrateEstimate({1}, 950000);
  EXPECT_EQ(2u, a.remb_reports.size());
  clock_.AdvanceMs(1);
  router_.OnReceiveBitrateEstimate({1}, 950000);  // 200 ms after the last
  EXPECT_EQ((std::vector<uint32_t>{1000000, 960000, 950000}), a.remb_reports);
}

TEST_F(RouterFixture, FeedbackFromModulesThenTheEngineTransport) {
  rtcp::TransportFeedback feedback;
  feedback.SetBase(100, 0);
  for (int i = 0; i < 40; ++i)
    feedback.AddReceivedPacket(static_cast<uint16_t>(100 + i), i * 1000);
  EXPECT_FALSE(router_.SendTransportFeedback(&feedback));  // nobody

  FakeModule sender(1), receiver(2);
  router_.AddSendRtpModule(&sender);
  router_.AddReceiveRtpModule(&receiver);
  receiver.accept_feedback = true;
  // The sending module is asked first and refuses, then the receiving one accepts. Each has seen
  // its own SSRC, so the field is rewritten between the attempts.
  EXPECT_TRUE(router_.SendTransportFeedback(&feedback));
  EXPECT_EQ(std::vector<uint32_t>{1}, sender.feedback_sender_ssrcs);
  EXPECT_EQ(std::vector<uint32_t>{2}, receiver.feedback_sender_ssrcs);

  router_.RemoveSendRtpModule(&sender);
  router_.RemoveReceiveRtpModule(&receiver);
  CaptureTransport transport;
  router_.SetEngineTransport(&transport);
  // With no module left, the packet goes out through the engine's transport, in a single piece.
  EXPECT_TRUE(router_.SendTransportFeedback(&feedback));
  const auto sent = transport.sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_TRUE(sent[0].rtcp);
  EXPECT_LE(sent[0].bytes.size(), PacketRouter::kMaxFeedbackPacketLength);
  EXPECT_EQ(205, sent[0].bytes[1]);  // RTPFB
  // The transport's refusal alone must turn the result to false; the same packet was built and
  // sent a moment ago.
  transport.set_result(false);
  EXPECT_FALSE(router_.SendTransportFeedback(&feedback));
}

// A module calling back into the router (and the router's recursive lock)
// from inside TimeToSendPacket, the pacer's lock released around it.
TEST_F(RouterFixture, ModuleMayCallBackIntoTheRouter) {
  context_.mode = 0;
  FakeModule a(1);
  router_.AddSendRtpModule(&a);
  PacedSender pacer(clock_.clock(), &router_, nullptr, &context_);
  pacer.SetPacingRates(10000000, 0);
  int calls = 0;
  // Runs inside the router's TimeToSendPacket with the modules lock held, so the padding call
  // takes that lock a second time on the same thread. The first two calls insert packets 1 and 2
  // and the third inserts none, which ends the chain.
  a.on_packet = [&] {
    router_.AllocateSequenceNumber();
    router_.TimeToSendPadding(10, PacingInfo());
    if (++calls < 3) {
      PacedPacketLayer layer{0, false};
      pacer.InsertPacket(3, 1, static_cast<uint16_t>(calls), -1, 100, false, 0,
                         4, &layer, false, true);
    }
  };
  PacedPacketLayer layer{0, false};
  pacer.InsertPacket(3, 1, 0, -1, 100, false, 0, 4, &layer, false, true);
  clock_.AdvanceMs(5);
  // One call must send packet 0 and also the two packets inserted while it runs.
  pacer.Process();
  EXPECT_EQ((std::vector<uint16_t>{0, 1, 2}), a.packets);
}

}  // namespace webrtc_qos::test_packet_router
