// Two modules back to back on the simulated clock: a video sender whose
// packets leave through the pacer and the packet router, and a receive-only
// module answering it, over a wire that delays each datagram 20 ms.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/rtc_base/rate_limiter.h"
#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/pacing/paced_sender.h"
#include "rqse/pacing/packet_router.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/receive_statistics_impl.h"
#include "rqse/rtp_rtcp/remote_ntp_time_estimator.h"
#include "rqse/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "rqse/rtp_rtcp/rtp_format.h"
#include "rqse/rtp_rtcp/rtp_header_extension_map.h"
#include "rqse/rtp_rtcp/rtp_header_extensions.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/rtp_rtcp/rtp_rtcp_impl.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/testing/simulated_process_thread.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_module_loop {

// Checks that media, reports, NACKs, key-frame requests and transport feedback make the full trip
// between two modules. The ModuleLoop fixture builds both ends, joins them with one DelayWire per
// direction and registers wires, pacer and modules with one simulated process thread. A test
// queues frames through SendFramesFor and lets time pass with driver_.RunForMs, which is when
// packets get paced, delivered and answered. The wire callbacks parse what arrives into
// receive_statistics_, received_ and arrivals_, while SenderObservers keeps what the sender
// reports. Assertions read those records, so enough simulated time for the trip must pass before
// them.
constexpr uint32_t kSenderSsrc = 0xA0A0A0A0;
constexpr uint32_t kReceiverSsrc = 0xB0B0B0B0;
constexpr int8_t kGenericPayload = 98;
// Both ends must agree on this id: the sender registers it for writing and map_ for parsing. With
// different ids the packets would still arrive, but arrivals_ would stay empty.
constexpr uint8_t kTransportSeqId = 5;
constexpr int64_t kOneWayMs = 20;

using Datagram = std::vector<uint8_t>;

// One direction of the wire. Polled every millisecond by the driver, so a
// datagram arrives exactly its delay after it was written.
class DelayWire : public Transport, public Module {
 public:
  using Receiver = std::function<void(const Datagram&, bool rtcp)>;

  explicit DelayWire(webrtc::Clock* clock) : clock_(clock) {}
  void set_receiver(Receiver receiver) { receiver_ = std::move(receiver); }
  // The next RTP packet with this sequence number is lost, once.
  void DropOnce(uint16_t sequence_number) { drop_.insert(sequence_number); }

  bool SendRtp(const uint8_t* packet,
               size_t length,
               const PacketOptions&) override {
    // The RTP sequence number is bytes 2 and 3, high byte first: 0x12, 0x34 gives 0x1234. Anything
    // shorter is queued without looking for it.
    if (length >= 4) {
      const uint16_t seq = static_cast<uint16_t>(packet[2] << 8 | packet[3]);
      // erase both tests for the number and uses it up, so a resend under the same number gets
      // through. A dropped packet still reports true: the sender sees a successful send, as with a
      // real loss on the network.
      if (drop_.erase(seq))
        return true;
    }
    Queue(packet, length, false);
    return true;
  }
  bool SendRtcp(const uint8_t* packet, size_t length) override {
    Queue(packet, length, true);
    return true;
  }

  // Process sets due_ms_ to now + 1, so this gives 1 right after a run and 0 a millisecond later.
  // The initial due_ms_ of 0 makes the first run due at once.
  int64_t TimeUntilNextProcess() override {
    return std::min<int64_t>(1, due_ms_ - clock_->TimeInMilliseconds());
  }
  void Process() override {
    const int64_t now = clock_->TimeInMilliseconds();
    due_ms_ = now + 1;
    while (!in_flight_.empty() && in_flight_.begin()->first <= now) {
      // Taking the node out first keeps the datagram alive in a local while the receiver runs, and
      // leaves the map free for changes. Anything queued from inside the callback is due 20 ms
      // later, so this loop does not pick it up.
      auto node = in_flight_.extract(in_flight_.begin());
      receiver_(node.mapped().bytes, node.mapped().rtcp);
    }
  }

 private:
  struct Entry {
    Datagram bytes;
    bool rtcp;
  };
  // Copies the bytes, so the caller may reuse its buffer. The key is the arrival time: written at
  // 1000, due at 1020. A multimap keeps entries with equal keys in insertion order, so a burst
  // within one millisecond is neither merged nor reordered.
  void Queue(const uint8_t* packet, size_t length, bool rtcp) {
    in_flight_.emplace(clock_->TimeInMilliseconds() + kOneWayMs,
                       Entry{Datagram(packet, packet + length), rtcp});
  }

  webrtc::Clock* const clock_;
  Receiver receiver_;
  std::set<uint16_t> drop_;
  std::multimap<int64_t, Entry> in_flight_;
  int64_t due_ms_ = 0;
};

// One object serves as three of the sender's callbacks and records what it is told. The sequence
// numbers go into sets, so repeats collapse, while the vectors keep each call in order.
class SenderObservers : public RtcpIntraFrameObserver,
                        public TransportFeedbackObserver,
                        public RtcpRttStats {
 public:
  void OnReceivedIntraFrameRequest(uint32_t ssrc, bool) override {
    intra_requests.push_back(ssrc);
  }
  void OnReceivedRPSI(uint32_t, uint64_t, bool) override {}
  void OnReceivedVBCM(uint32_t, uint8_t) override {}
  void AddPacket(uint32_t, uint16_t seq, uint64_t, const PacingInfo&) override {
    added.insert(seq);
  }
  // Collects just the packets the feedback marks as received; a number reported missing leaves no
  // trace here.
  void OnTransportFeedback(const rtcp::TransportFeedback& feedback) override {
    for (const auto& p : feedback.GetReceivedPackets())
      acknowledged.insert(p.sequence_number());
  }
  void GetNetworkParameters(uint32_t*,
                            uint8_t*,
                            uint8_t*,
                            uint8_t*,
                            int64_t*,
                            uint8_t*,
                            uint64_t*) override {}
  std::vector<PacketFeedback> GetTransportFeedbackVector() const override {
    return {};
  }
  void OnRttUpdate(int64_t rtt_ms) override { rtt_updates.push_back(rtt_ms); }
  // -1 stands for no RTT yet, since an empty vector has no last element to return.
  int64_t LastProcessedRtt() const override {
    return rtt_updates.empty() ? -1 : rtt_updates.back();
  }

  std::vector<uint32_t> intra_requests;
  std::set<uint16_t> added;
  std::set<uint16_t> acknowledged;
  std::vector<int64_t> rtt_updates;
};

class ModuleLoop : public ::testing::Test {
 protected:
  ModuleLoop()
      : clock_(1000),
        state_(&context_),
        limiter_(clock_.clock(), 1000),
        driver_(&clock_, "RQSE_ModuleProc"),
        wire_to_receiver_(clock_.clock()),
        wire_to_sender_(clock_.clock()),
        router_(&context_),
        receiver_router_(&context_),
        pacer_(clock_.clock(), &router_, nullptr, &context_),
        receive_statistics_(ReceiveStatistics::Create(clock_.clock())) {
    gray_switches.enable_audio_bw_adpt = 0;
    // Report blocks from the RTP sequence numbers alone (no real-number
    // records on this wire).
    gray_switches.enable_rr_real_sn_private_protocal = 0;
    map_.RegisterByType(kTransportSeqId, kRtpExtensionTransportSequenceNumber);

    // The sender's packets take a detour: the module hands them to pacer_, which calls back
    // through router_ when it is their turn, and only then do they reach wire_to_receiver_.
    // router_ also allocates the transport sequence numbers.
    RtpRtcp::Configuration send;
    send.clock = clock_.clock();
    send.outgoing_transport = &wire_to_receiver_;
    send.paced_sender = &pacer_;
    send.transport_sequence_number_allocator = &router_;
    send.transport_feedback_callback = &observers_;
    send.intra_frame_callback = &observers_;
    send.rtt_stats = &observers_;
    send.retransmission_rate_limiter = &limiter_;
    send.link_status = &context_;
    // Plain RTP headers and RRs on the wire (no extended-header mode).
    send.mode = 0;
    sender_ = CreateRtpRtcp(send);
    sender_->SetSSRC(kSenderSsrc);
    sender_->SetRemoteSSRC(kReceiverSsrc);
    sender_->SetRTCPStatus(RtcpMode::kCompound);
    sender_->SetRtpClockRate(kGenericPayload, 90000);
    sender_->RegisterVideoSendPayload(kGenericPayload, "generic");
    sender_->RegisterSendRtpHeaderExtension(
        kRtpExtensionTransportSequenceNumber, kTransportSeqId);
    // A NACK can be answered only from stored packets, so the resend test depends on this.
    sender_->SetStorePacketsStatus(true, 600);
    sender_->SetSendingStatus(true);
    sender_->SetSendingMediaStatus(true);
    router_.AddSendRtpModule(sender_.get());

    RtpRtcp::Configuration receive;
    // A receive-only module has no RTP sender, so what it puts on wire_to_sender_ is RTCP; the
    // callback of that wire asserts as much.
    receive.receiver_only = true;
    receive.clock = clock_.clock();
    receive.receive_statistics = receive_statistics_.get();
    receive.outgoing_transport = &wire_to_sender_;
    receive.link_status = &context_;
    receive.mode = 0;
    receiver_ = CreateRtpRtcp(receive);
    receiver_->SetSSRC(kReceiverSsrc);
    receiver_->SetRemoteSSRC(kSenderSsrc);
    receiver_->SetRTCPStatus(RtcpMode::kCompound);
    receiver_router_.AddReceiveRtpModule(receiver_.get());

    wire_to_receiver_.set_receiver([this](const Datagram& d, bool rtcp) {
      if (rtcp) {
        receiver_->IncomingRtcpPacket(d.data(), d.size());
        return;
      }
      // The packet needs map_ to find the transport sequence number by its extension id.
      RtpPacketReceived packet(&map_, 0);
      ASSERT_TRUE(packet.Parse(d.data(), d.size()));
      RTPHeader header;
      packet.GetHeader(&header);
      // These statistics are the source of the receiver's report blocks. Without this call its RRs
      // would have nothing to say about the sender's stream, and the sender could not work out a
      // round trip.
      receive_statistics_->IncomingPacket(header, d.size(), false);
      received_.insert(packet.SequenceNumber());
      uint16_t transport_seq = 0;
      // Keyed by transport sequence number, not the RTP one in received_, and in microseconds, the
      // unit the feedback packet is later built from.
      if (packet.GetExtension<TransportSequenceNumber>(&transport_seq))
        arrivals_[transport_seq] = clock_.TimeUs();
    });
    wire_to_sender_.set_receiver([this](const Datagram& d, bool rtcp) {
      ASSERT_TRUE(rtcp);
      sender_->IncomingRtcpPacket(d.data(), d.size());
    });

    context_.g_is_network_ok = false;
    // A default 2500-byte frame is 20,000 bits, about 10 ms at 2,000,000 bits a second, so the
    // queue drains well within the 33 ms between frames.
    pacer_.SetPacingRates(2000000, 0);
    for (Module* m : std::initializer_list<Module*>{
             &wire_to_receiver_, &wire_to_sender_, &pacer_, sender_.get(),
             receiver_.get()}) {
      driver_.RegisterModule(m, RTC_FROM_HERE);
    }
    driver_.Start();
  }

  // The thread and both routers hold plain pointers to the modules. sender_ and receiver_ are
  // declared last and so destroyed first, which means each pointer must be withdrawn here, after
  // the thread has stopped.
  ~ModuleLoop() override {
    driver_.Stop();
    for (Module* m : std::initializer_list<Module*>{
             &wire_to_receiver_, &wire_to_sender_, &pacer_, sender_.get(),
             receiver_.get()}) {
      driver_.DeRegisterModule(m);
    }
    router_.RemoveSendRtpModule(sender_.get());
    receiver_router_.RemoveReceiveRtpModule(receiver_.get());
  }

  // 30 frames a second of `bytes` each for `ms`.
  void SendFramesFor(int64_t ms, size_t bytes = 2500) {
    // Rounds up to whole frames: 100 ms sends at t = 0, 33, 66 and 99, four frames over 132 ms.
    // With 2500 bytes a frame exceeds the 1460-byte starting packet limit and needs at least two
    // packets.
    for (int64_t t = 0; t < ms; t += 33) {
      std::vector<uint8_t> frame(bytes, 0x17);
      RTPVideoHeader header;
      header.codec = kRtpVideoGeneric;
      // 33 ms at the 90 kHz clock: 90 x 33 = 2970 ticks.
      timestamp_ += 2970;
      // A failed ASSERT leaves this helper only; the calling test goes on.
      ASSERT_TRUE(sender_->SendOutgoingData(
          kVideoFrameDelta, kGenericPayload, timestamp_, clock_.TimeMs(),
          frame.data(), frame.size(), nullptr, &header, nullptr));
      driver_.RunForMs(33);
    }
  }

  // Members are built in this order and destroyed in reverse. The clock, wires, routers, pacer and
  // observers come before the two modules that are given pointers to them, so they outlive both.
  rtc::ScopedSimulatedClock clock_;
  rqse_context context_;
  testing::ScopedRqseState state_;
  webrtc::RateLimiter limiter_;
  testing::SimulatedProcessThread driver_;
  DelayWire wire_to_receiver_;
  DelayWire wire_to_sender_;
  PacketRouter router_;
  PacketRouter receiver_router_;
  PacedSender pacer_;
  std::unique_ptr<ReceiveStatistics> receive_statistics_;
  SenderObservers observers_;
  RtpHeaderExtensionMap map_;
  std::unique_ptr<ModuleRtpRtcpImpl> sender_;
  std::unique_ptr<ModuleRtpRtcpImpl> receiver_;
  std::set<uint16_t> received_;
  std::map<uint16_t, int64_t> arrivals_;
  // Carries on across SendFramesFor calls, so a second batch continues the timeline instead of
  // repeating timestamps.
  uint32_t timestamp_ = 0;
};

TEST_F(ModuleLoop, ReportsGiveTheRoundTripTime) {
  SendFramesFor(4000);
  // The receiver's RRs answer the sender's SRs across 2 x 20 ms.
  int64_t last = 0;
  // Just the last RTT is wanted; the average, minimum and maximum are passed as null.
  ASSERT_EQ(0, sender_->RTT(kReceiverSsrc, &last, nullptr, nullptr, nullptr));
  EXPECT_NEAR(40, last, 2);
  // The module hands RTTs to its observer on its own interval of 1000 ms, which is why this test
  // sends for 4000 ms.
  ASSERT_FALSE(observers_.rtt_updates.empty());
  EXPECT_NEAR(40, observers_.rtt_updates.back(), 2);
  // And the receiver read the sender's reports.
  RTCPSenderInfo info;
  EXPECT_EQ(0, receiver_->RemoteRTCPStat(&info));
  EXPECT_LT(0u, info.sendPacketCount);
}

TEST_F(ModuleLoop, NackIsAnsweredThroughThePacer) {
  SendFramesFor(300);
  // Picks a number a little ahead, so the next batch is sure to use it: ten frames of two or more
  // packets each. The cast wraps as RTP does, 65534 + 3 becoming 1.
  const uint16_t lost = static_cast<uint16_t>(sender_->SequenceNumber() + 3);
  wire_to_receiver_.DropOnce(lost);
  SendFramesFor(300);
  // Later packets have arrived by now, yet the gap stays open until the test itself sends a NACK.
  ASSERT_EQ(0u, received_.count(lost));
  pacer_.GetPacerStats();  // the next snapshot counts from here

  ASSERT_EQ(0, receiver_->SendNACK(&lost, 1));
  // The NACK reaches the sender 20 ms later and the resend is queued.
  driver_.RunForMs(kOneWayMs);
  // Filled as single losses, runs, and the length of runs. One isolated number counts as a single
  // loss, hence 1 in the first slot.
  int64_t stats[3] = {0, 0, 0};
  sender_->GetNackSequenceStats(true, kSenderSsrc, stats);
  EXPECT_EQ(1, stats[0]);
  // 20 ms for the resend to cross the wire and 10 ms for the pacer to release it.
  driver_.RunForMs(kOneWayMs + 10);
  EXPECT_EQ(1u, received_.count(lost));
  const PacerStats stats_after = pacer_.GetPacerStats();
  EXPECT_LT(0, stats_after.video_retrans_in);
  EXPECT_LT(0, stats_after.video_retrans_out);
}

TEST_F(ModuleLoop, PliReachesTheIntraFrameObserver) {
  SendFramesFor(100);
  // Method 0 selects PLI; RequestKeyFrame then sends whichever method is set.
  ASSERT_EQ(0, receiver_->SetKeyFrameRequestMethod(0));
  ASSERT_EQ(0, receiver_->RequestKeyFrame());
  driver_.RunForMs(kOneWayMs + 5);
  ASSERT_EQ(1u, observers_.intra_requests.size());
  // The request names the stream it wants refreshed, which the receiver knows from SetRemoteSSRC.
  EXPECT_EQ(kSenderSsrc, observers_.intra_requests[0]);
}

TEST_F(ModuleLoop, TransportFeedbackIsHandedOn) {
  SendFramesFor(300);
  ASSERT_FALSE(arrivals_.empty());
  rtcp::TransportFeedback feedback;
  feedback.SetMediaSsrc(kSenderSsrc);
  // The base must be set before packets are added, because they are encoded relative to it. The
  // map iterates in ascending order, so its first entry is the lowest number and the rest follow
  // in the increasing order the feedback needs.
  feedback.SetBase(arrivals_.begin()->first, arrivals_.begin()->second);
  for (const auto& [seq, time_us] : arrivals_)
    ASSERT_TRUE(feedback.AddReceivedPacket(seq, time_us));
  // Goes out by way of receiver_ and wire_to_sender_, then through the sender's RTCP receiver to
  // observers_.
  ASSERT_TRUE(receiver_router_.SendTransportFeedback(&feedback));
  driver_.RunForMs(kOneWayMs + 5);
  std::set<uint16_t> arrived;
  for (const auto& a : arrivals_)
    arrived.insert(a.first);
  // Equality rules out both a lost acknowledgement and an invented one. The check after it asks
  // for a superset only, as a number may be handed out without its packet having arrived.
  EXPECT_EQ(arrived, observers_.acknowledged);
  // Every number the router handed out was reported to the observer.
  EXPECT_TRUE(std::includes(observers_.added.begin(), observers_.added.end(),
                            arrived.begin(), arrived.end()));
}

// The receiver maps the sender's RTP timestamps to their capture time from
// the SRs alone. The sender's random start timestamp must not leak into the
// SR's RTP time: the packets do not carry it, so the mapping would be off by
// that offset.
TEST_F(ModuleLoop, SenderReportsMapRtpTimeToCaptureTime) {
  // Set before the first frame. As an offset it is 2,654,435,769 ticks, hours at 90 kHz, so a leak
  // into the SR could not hide within the 5 ms allowed below.
  sender_->SetStartTimestamp(0x9E3779B9);
  RemoteNtpTimeEstimator estimator(clock_.clock());
  // As a receive stream does on each RTCP packet, when it arrives. The
  // receive-only module measures no RTT of its own here; the sender's is
  // the link's.
  wire_to_receiver_.set_receiver([&](const Datagram& d, bool rtcp) {
    if (!rtcp) {
      RtpPacketReceived packet(&map_, 0);
      ASSERT_TRUE(packet.Parse(d.data(), d.size()));
      RTPHeader header;
      packet.GetHeader(&header);
      // This callback replaces the fixture's, so it must keep feeding the statistics: without
      // report blocks the sender's RTT would stay 0 and the estimator would never be updated.
      receive_statistics_->IncomingPacket(header, d.size(), false);
      return;
    }
    receiver_->IncomingRtcpPacket(d.data(), d.size());
    int64_t rtt = 0;
    sender_->RTT(kReceiverSsrc, &rtt, nullptr, nullptr, nullptr);
    uint32_t secs = 0, frac = 0, rtp = 0;
    // Skips reports that arrive before the first RTT is known, as well as calls where the receiver
    // has no SR to offer.
    if (rtt > 0 &&
        receiver_->RemoteNTP(&secs, &frac, nullptr, nullptr, &rtp) == 0) {
      estimator.UpdateRtcpTimestamp(rtt, secs, frac, rtp);
    }
  });
  int64_t estimated = 0;
  int64_t worst_error_ms = 0;
  for (int64_t t = 0; t < 8000; t += 33) {
    std::vector<uint8_t> frame(1200, 0x17);
    RTPVideoHeader header;
    header.codec = kRtpVideoGeneric;
    timestamp_ += 2970;
    // Read before time advances, so it is the same instant as the capture time passed to
    // SendOutgoingData, expressed in NTP milliseconds.
    const int64_t capture_ntp_ms = clock_.clock()->CurrentNtpInMilliseconds();
    ASSERT_TRUE(sender_->SendOutgoingData(
        kVideoFrameDelta, kGenericPayload, timestamp_, clock_.TimeMs(),
        frame.data(), frame.size(), nullptr, &header, nullptr));
    driver_.RunForMs(33);
    // Asks for the capture time of this frame's timestamp, not for the present, so the 33 ms just
    // run do not count as error. A negative answer means no estimate yet.
    const int64_t e = estimator.Estimate(timestamp_);
    if (e < 0)
      continue;
    ++estimated;
    worst_error_ms = std::max(worst_error_ms, std::abs(e - capture_ntp_ms));
  }
  // Two reports are needed before the first estimate; then every frame.
  EXPECT_GT(estimated, 90);
  // The loop sends 243 frames, so the bound of 90 above leaves room for about five seconds without
  // an estimate. Here the worst single frame decides, not an average.
  EXPECT_LE(worst_error_ms, 5);
}

}  // namespace webrtc_qos::test_module_loop
