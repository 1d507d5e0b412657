/*
 * Drives the estimator proxy with hand-numbered packets on a simulated clock and checks the
 * feedback it sends, its counters and its send interval. Incoming() stamps each packet with the
 * current clock time, the proxy decides on that arrival whether a feedback is due, and the router
 * override keeps what was sent. Feedback goes out while a packet is being delivered, so a test has
 * to advance the clock first and then deliver one more packet before it looks at the sent list.
 */
#include "rqse/remote_bitrate_estimator/remote_estimator_proxy.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/system_wrappers/clock.h"
#include "rqse/common_types.h"
#include "rqse/pacing/packet_router.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtcp_packet/transport_feedback.h"

namespace webrtc_qos::test_estimator_proxy {

// What one sent feedback said: base, status count and the received set.
struct SentFeedback {
  uint16_t base;
  uint16_t status_count;
  std::vector<uint16_t> received;
};

class RecordingRouter : public PacketRouter {
 public:
  explicit RecordingRouter(rqse_context* ctx) : PacketRouter(ctx) {}
  bool SendTransportFeedback(rtcp::TransportFeedback* packet) override {
    SentFeedback f{
        packet->GetBaseSequence(), packet->GetPacketStatusCount(), {}};
    for (const auto& p : packet->GetReceivedPackets())
      f.received.push_back(p.sequence_number());
    // Recorded before the verdict is returned, so a refused feedback still shows up in sent.
    sent.push_back(f);
    return accept;
  }
  std::vector<SentFeedback> sent;
  bool accept = true;
};

class RemoteEstimatorProxyTest : public ::testing::Test {
 protected:
  void Incoming(uint16_t seq, bool has_seq = true) {
    RTPHeader header;
    header.ssrc = 77;
    // The number is filled in either way, so the flag alone says whether the packet carries one.
    header.extension.hasTransportSequenceNumber = has_seq;
    header.extension.transportSequenceNumber = seq;
    proxy_.IncomingPacket(clock_.TimeInMilliseconds(), 1000, header);
  }

  // The proxy is given pointers to the clock and the router, and the router one to the context, so
  // these are declared first and destroyed last.
  webrtc::SimulatedClock clock_{10'000'000};
  rqse_context context_;
  RecordingRouter router_{&context_};
  RemoteEstimatorProxy proxy_{&clock_, &router_};
};

TEST_F(RemoteEstimatorProxyTest, WindowAndLateArrival) {
  // Nothing received: polled at the interval, never in a loop.
  EXPECT_EQ(50, proxy_.TimeUntilNextProcess());
  clock_.AdvanceTimeMilliseconds(400);
  EXPECT_EQ(50, proxy_.TimeUntilNextProcess());
  Incoming(100);  // starts the window and the timer only
  clock_.AdvanceTimeMilliseconds(20);
  EXPECT_EQ(30, proxy_.TimeUntilNextProcess());
  Incoming(101);
  EXPECT_TRUE(router_.sent.empty());
  clock_.AdvanceTimeMilliseconds(50);
  Incoming(103);
  ASSERT_EQ(1u, router_.sent.size());
  EXPECT_EQ(100, router_.sent[0].base);
  EXPECT_EQ(4, router_.sent[0].status_count);  // 102 not received
  EXPECT_EQ((std::vector<uint16_t>{100, 101, 103}), router_.sent[0].received);

  // A late 95 lowers the window; the next feedback reports the stored
  // packets again.
  Incoming(95);
  clock_.AdvanceTimeMilliseconds(50);
  Incoming(104);
  ASSERT_EQ(2u, router_.sent.size());
  EXPECT_EQ(95, router_.sent[1].base);
  EXPECT_EQ((std::vector<uint16_t>{95, 100, 101, 103, 104}),
            router_.sent[1].received);
  // 95 to 104 inclusive is ten numbers, five of them received.
  EXPECT_EQ(10, router_.sent[1].status_count);

  TransportStats stats;
  ASSERT_TRUE(proxy_.GetTransportStats(&stats));
  EXPECT_EQ(104, stats.expected);  // numbers advanced from 0
  // 104 expected minus the five distinct packets received: 95, 100, 101, 103 and 104.
  EXPECT_EQ(99, stats.lost);
  // 4 from the first feedback plus 10 from the second; numbers covered by both count twice.
  EXPECT_EQ(14, stats.reported);
  // Reading the stats starts a new period, so a second read with no traffic in between gives
  // zeros.
  ASSERT_TRUE(proxy_.GetTransportStats(&stats));
  EXPECT_EQ(0,
            stats.expected + stats.lost + stats.reported + stats.loss_percent);
}

TEST_F(RemoteEstimatorProxyTest, BigGapResetsAndDropsThePacket) {
  Incoming(10);
  Incoming(11);
  Incoming(static_cast<uint16_t>(10 + 32768));   // resets, not recorded
  EXPECT_EQ(50, proxy_.TimeUntilNextProcess());  // timer restarted
  TransportStats stats;
  proxy_.GetTransportStats(&stats);
  EXPECT_EQ(0, stats.expected);
  // 32767 above is still within the window.
  Incoming(500);
  clock_.AdvanceTimeMilliseconds(50);
  Incoming(static_cast<uint16_t>(500 + 32767));
  ASSERT_FALSE(router_.sent.empty());
  EXPECT_EQ(500, router_.sent[0].base);
  // 500 + 32767 is 33267, one step short of the distance that reset the window above.
  EXPECT_EQ(static_cast<uint16_t>(500 + 32767),
            router_.sent.back().received.back());
}

TEST_F(RemoteEstimatorProxyTest, DuplicatesAndMissingExtension) {
  Incoming(1);
  Incoming(1);
  Incoming(2, /*has_seq=*/false);
  TransportStats stats;
  proxy_.GetTransportStats(&stats);
  EXPECT_EQ(1, stats.expected);  // 0 → 1
  EXPECT_EQ(0, stats.lost);
}

TEST_F(RemoteEstimatorProxyTest, IntervalFollowsBitrateInMode4Only) {
  // The expected values lie between 50 and 250. 43520 × 250 is 10,880,000; the same product over
  // 100000 gives 108.8, rounded to 109, and over 1000000 it gives 10.88, which is raised to 50.
  const struct {
    uint32_t bps;
    int32_t mode;
    int64_t interval;
  } kCases[] = {{1000000, 4, 50},
                {100000, 4, 109},
                {40000, 4, 250},
                {43520, 4, 250},
                {100000, 3, 250}};  // unchanged from the previous case
  for (const auto& c : kCases) {
    proxy_.OnSendBitrateChanged(c.bps, c.mode);
    EXPECT_EQ(c.interval, proxy_.send_interval_ms()) << c.bps << " " << c.mode;
  }
  proxy_.Reset();
  EXPECT_EQ(50, proxy_.send_interval_ms());
}

TEST_F(RemoteEstimatorProxyTest, RefusedFeedbackIsNotCounted) {
  router_.accept = false;
  Incoming(1);
  clock_.AdvanceTimeMilliseconds(50);
  Incoming(2);
  ASSERT_EQ(1u, router_.sent.size());
  TransportStats stats;
  proxy_.GetTransportStats(&stats);
  EXPECT_EQ(0, stats.reported);
}

// The call resets from its own thread while packets are delivered: with
// the lock in Reset the arrival map is never changed by both at once.
TEST_F(RemoteEstimatorProxyTest, ResetWhileDelivering) {
  std::thread resetter([this] {
    for (int i = 0; i < 2000; ++i)
      proxy_.Reset();
  });
  for (int i = 0; i < 2000; ++i) {
    Incoming(static_cast<uint16_t>(i));
    clock_.AdvanceTimeMilliseconds(1);
  }
  resetter.join();
  TransportStats stats;
  EXPECT_TRUE(proxy_.GetTransportStats(&stats));
}

}  // namespace webrtc_qos::test_estimator_proxy
