/*
 * Drives the RTP/RTCP module through its public calls on a simulated clock and judges it by its
 * effects: the datagrams a capturing transport keeps, the values recording observers collect, the
 * warnings in a log recorder. RTCP input is built with the packet classes and fed in through
 * IncomingRtcpPacket, while timed work runs when a test moves the clock and calls Process. The
 * fixture owns the clock, context, limiter, transport and observers and lends the module pointers
 * to them. These outlive a rebuilt module, so tests that loop over cases clear records or compare
 * with counts taken after the build.
 */
#include "rqse/rtp_rtcp/rtp_rtcp_impl.h"

#include <memory>
#include <string>
#include <vector>

#include "base/rtc_base/rate_limiter.h"
#include "base/system_wrappers/clock.h"
#include "base/system_wrappers/ntp_time.h"
#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"
#include "rqse/rtp_rtcp/rtcp_packet/extended_reports.h"
#include "rqse/rtp_rtcp/rtcp_packet/nack.h"
#include "rqse/rtp_rtcp/rtcp_packet/receiver_report.h"
#include "rqse/rtp_rtcp/rtcp_packet/report_block.h"
#include "rqse/rtp_rtcp/rtcp_packet/sender_report.h"
#include "rqse/rtp_rtcp/rtcp_packet/target_bitrate.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/rtp_rtcp/rtp_sender_audio.h"
#include "rqse/testing/rtcp_test_helpers.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/testing/send_path_fakes.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_rtp_rtcp_impl {

using ::webrtc_qos::rtcp_test::Bytes;

constexpr uint32_t kLocalSsrc = 0x11110000;
// Two remote SSRCs let a test have two reporters at once, or switch the module to a remote that
// has sent no sender report.
constexpr uint32_t kRemoteSsrc = 0x22220000;
constexpr uint32_t kOtherRemoteSsrc = 0x33330000;
constexpr int8_t kOpus = 111;

// Stands on both sides of the RTT exchange: updates collects what the module reports, and
// last_processed is what the module gets back when it asks. With the initial -1 the module has no
// RTT from here and falls back on its RTCP receiver's.
class RecordingRttStats : public RtcpRttStats {
 public:
  void OnRttUpdate(int64_t rtt_ms) override { updates.push_back(rtt_ms); }
  int64_t LastProcessedRtt() const override { return last_processed; }
  std::vector<int64_t> updates;
  int64_t last_processed = -1;
};

// Drops the figures and counts the calls, since a call is the visible sign that the bitrate step
// of Process ran.
class CountingBitrateObserver : public BitrateStatisticsObserver {
 public:
  void Notify(uint32_t, uint32_t, uint32_t) override { ++calls; }
  int calls = 0;
};

// Compact NTP, the form a report block uses for the last SR: the shift drops the low 16 bits of
// the fraction and the cast drops the high 16 bits of the seconds, leaving the middle 32 of the 64
// bits.
uint32_t CompactNtpOf(webrtc::NtpTime ntp) {
  return static_cast<uint32_t>(static_cast<uint64_t>(ntp) >> 16);
}

// "pt/fmt" of every block of every RTCP datagram, in order.
std::vector<std::string> RtcpBlocks(
    const std::vector<testing::CaptureTransport::Sent>& sent) {
  std::vector<std::string> out;
  for (const auto& s : sent) {
    if (!s.rtcp)
      continue;
    const uint8_t* p = s.bytes.data();
    const uint8_t* end = p + s.bytes.size();
    rtcp::CommonHeader header;
    // One datagram can hold several blocks back to back, so the walk steps from header to header.
    // A block that does not parse ends this datagram, but the blocks already listed stay and the
    // next datagram is still read.
    while (p < end && header.Parse(p, end - p)) {
      out.push_back(std::to_string(header.type()) + "/" +
                    std::to_string(header.fmt()));
      p = header.NextPacket();
    }
  }
  return out;
}

int CountOf(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<int>(std::count(v.begin(), v.end(), s));
}

class ModuleFixture : public ::testing::Test {
 protected:
  ModuleFixture()
      : clock_(1000), state_(&context_), limiter_(clock_.clock(), 1000) {
    gray_switches.enable_audio_bw_adpt = 0;
  }

  // The configuration is returned by value, so a test can change its copy before creating a
  // module. The pointers in it lead to fixture members, which must live as long as the module.
  RtpRtcp::Configuration Config(bool audio, bool receiver_only = false) {
    RtpRtcp::Configuration c;
    c.audio = audio;
    c.receiver_only = receiver_only;
    c.clock = clock_.clock();
    c.outgoing_transport = &transport_;
    c.rtt_stats = &rtt_stats_;
    c.send_bitrate_observer = &bitrate_observer_;
    c.retransmission_rate_limiter = &limiter_;
    c.link_status = &context_;
    return c;
  }

  // A sending module with compound RTCP toward kRemoteSsrc.
  // A module with compound RTCP toward kRemoteSsrc; a sending one sends no
  // compound before its first frame.
  void Build(bool audio = false, bool sending = true) {
    // On a second call the new module replaces the old one, but the clock, the transport's
    // captured datagrams and the RTT records carry on from before.
    module_ = CreateRtpRtcp(Config(audio));
    module_->SetSSRC(kLocalSsrc);
    module_->SetRemoteSSRC(kRemoteSsrc);
    module_->SetRTCPStatus(RtcpMode::kCompound);
    module_->SetSendingStatus(sending);
  }

  // An RR from `sender` about our stream; its block says our last SR left
  // `rtt_ms` ago (0: no SR, so no RTT).
  Bytes RrAboutUs(uint32_t sender, int64_t rtt_ms, uint32_t ext_seq = 100) {
    rtcp::ReportBlock block;
    block.SetMediaSsrc(kLocalSsrc);
    block.SetExtHighestSeqNum(ext_seq);
    if (rtt_ms > 0) {
      // A second clock set rtt_ms back yields the NTP time at which the SR would have left. The
      // block sets no delay since that SR, so the whole difference counts as RTT: for 70 the clock
      // starts 70000 us earlier. Deliver the report before moving the clock, or the RTT grows by
      // the wait.
      webrtc::SimulatedClock then(clock_.TimeUs() - rtt_ms * 1000);
      block.SetLastSr(CompactNtpOf(then.CurrentNtpTime()));
    }
    rtcp::ReceiverReport rr;
    rr.SetSenderSsrc(sender);
    rr.AddReportBlock(block);
    return rtcp_test::Build(rr);
  }

  void Deliver(const Bytes& bytes) {
    // A failed ASSERT here leaves this helper and not the calling test, which runs on with the
    // failure recorded.
    ASSERT_EQ(0, module_->IncomingRtcpPacket(bytes.data(), bytes.size()));
  }

  // Processes every 5 ms for `ms`.
  void ProcessFor(int64_t ms) {
    // The clock moves before each pass, so the last pass falls at the end of the span. A span that
    // is no multiple of 5 is rounded up: 7 gives two passes and 10 ms.
    for (int64_t t = 0; t < ms; t += 5) {
      clock_.AdvanceMs(5);
      module_->Process();
    }
  }

  // The order of these members matters: state_ and limiter_ are built from context_ and clock_,
  // and module_ comes last so that it is destroyed first, while everything it points to still
  // exists.
  rtc::ScopedSimulatedClock clock_;
  rqse_context context_;
  testing::ScopedRqseState state_;
  webrtc::RateLimiter limiter_;
  testing::CaptureTransport transport_;
  RecordingRttStats rtt_stats_;
  CountingBitrateObserver bitrate_observer_;
  std::unique_ptr<ModuleRtpRtcpImpl> module_;
};

TEST_F(ModuleFixture, ProcessScheduleAndBitrateStep) {
  module_ = CreateRtpRtcp(Config(false));
  module_->SetSSRC(kLocalSsrc);
  // Created at 1000: the first pass is due at once, then every 5 ms.
  EXPECT_LE(module_->TimeUntilNextProcess(), 5);
  module_->Process();
  EXPECT_EQ(5, module_->TimeUntilNextProcess());
  clock_.AdvanceMs(7);
  // The pass at 1000 set the next one for 1005; at 1007 it is 2 ms overdue, which shows as a
  // negative time.
  EXPECT_EQ(-2, module_->TimeUntilNextProcess());

  // 7 ms after creation, then 9: no bitrate step yet; at 10 it runs.
  module_->Process();
  clock_.AdvanceMs(2);
  module_->Process();
  EXPECT_EQ(0, bitrate_observer_.calls);
  clock_.AdvanceMs(1);
  module_->Process();
  EXPECT_EQ(1, bitrate_observer_.calls);
}

struct RttCase {
  const char* name;
  int64_t rtt_a;
  // The updates wanted after the step; an empty list means the step reports nothing.
  int64_t rtt_b;
  std::vector<int64_t> expected;
};

TEST_F(ModuleFixture, RttStepTakesTheLargestAfterANewReportOnly) {
  const RttCase kCases[] = {
      {"40 and 70", 40, 70, {70}},
      {"both 0", 0, 0, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The records outlive the module of the previous case, so without this the 70 from the first
    // case would still be there in the second.
    rtt_stats_.updates.clear();
    Build();
    const int64_t created = clock_.TimeMs();
    clock_.AdvanceMs(500);
    // Two reporters answer at the same moment with different RTTs. The step must pass on the
    // larger one, 70 of 40 and 70, and not the latest or an average.
    Deliver(RrAboutUs(kRemoteSsrc, c.rtt_a));
    Deliver(RrAboutUs(kOtherRemoteSsrc, c.rtt_b));
    clock_.AdvanceMs(499);
    module_->Process();  // 999 ms after creation: not yet
    EXPECT_TRUE(rtt_stats_.updates.empty());
    clock_.AdvanceMs(1);
    ASSERT_EQ(created + 1000, clock_.TimeMs());
    module_->Process();
    EXPECT_EQ(c.expected, rtt_stats_.updates);
    // A second later without a new report block: no step.
    clock_.AdvanceMs(1000);
    module_->Process();
    EXPECT_EQ(c.expected, rtt_stats_.updates);
  }
}

TEST_F(ModuleFixture, RttKeptFromStatsServesQueriesWithoutAValue) {
  Build();
  // The module picks this value up in the timed step of Process, so the clock has to reach 1000 ms
  // after creation before a query can return it.
  rtt_stats_.last_processed = 20;
  clock_.AdvanceMs(1000);
  module_->Process();
  // The receiver has no value: its answer stays, the last RTT is ours.
  int64_t last = 0;
  // No report was delivered, so the call returns -1 for the remote; the last RTT is filled in all
  // the same, with the 20 taken from the statistics. Outputs the caller does not want may be null.
  EXPECT_EQ(-1, module_->RTT(kRemoteSsrc, &last, nullptr, nullptr, nullptr));
  EXPECT_EQ(20, last);
}

struct NackRttCase {
  const char* name;
  int64_t processed_rtt;  // what the RTT statistics hand the module
  int64_t expected_rtt;
};

// A NACK resends at once; the same number again within RTT + 5 ms finds the
// packet too recently sent, which shows the RTT the sender was given.
TEST_F(ModuleFixture, ReceivedNackResendsWithTheModuleOrReceiverRtt) {
  // The receiver measures 35 ms in both cases. With -1 from the statistics that 35 is used; with
  // 20 the module's own value takes precedence over it.
  const NackRttCase kCases[] = {
      {"receiver average", -1, 35},
      {"module rtt", 20, 20},
  };
  context_.twcc_rtt = -1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Build();
    // A NACK can be answered only from stored packets, so storing has to be on before the packet
    // is sent.
    module_->SetStorePacketsStatus(true, 600);
    rtt_stats_.last_processed = c.processed_rtt;
    Deliver(RrAboutUs(kRemoteSsrc, 35));
    // A full second, so that the next Process runs the RTT step and reads last_processed before
    // the NACKs arrive.
    clock_.AdvanceMs(1000);
    module_->Process();
    RTPSender* sender = module_->rtp_sender();
    sender->SetSequenceNumber(100);
    auto packet = sender->AllocatePacket();
    packet->SetPayloadType(96);
    packet->SetMarker(true);
    packet->set_capture_time_ms(clock_.TimeMs());
    packet->SetPayloadSize(100);
    ASSERT_TRUE(sender->AssignSequenceNumber(packet.get()));
    ASSERT_TRUE(
        sender->SendToNetwork(std::move(packet), kAllowRetransmission, 0));
    // Counts media datagrams over everything captured, earlier cases included, which is why the
    // checks below compare with a starting count.
    auto rtp_count = [&] {
      size_t n = 0;
      for (const auto& s : transport_.sent())
        n += s.rtcp ? 0 : 1;
      return n;
    };
    rtcp::Nack nack;
    nack.SetSenderSsrc(kRemoteSsrc);
    nack.SetMediaSsrc(kLocalSsrc);
    const uint16_t ids[] = {100};
    nack.SetPacketIds(ids, 1);
    const Bytes nack_bytes = rtcp_test::Build(nack);

    const size_t sent = rtp_count();
    // The first NACK arrives in the same millisecond as the original send and is still answered,
    // so that send does not hold back a resend.
    Deliver(nack_bytes);
    EXPECT_EQ(sent + 1, rtp_count());
    // For an RTT of 35 the repeat is refused 39 ms after the resend and answered at 40; for 20 the
    // limits are 24 and 25. Using the wrong RTT would fail one of the two checks.
    clock_.AdvanceMs(c.expected_rtt + 4);
    Deliver(nack_bytes);
    EXPECT_EQ(sent + 1, rtp_count());
    clock_.AdvanceMs(1);
    Deliver(nack_bytes);
    EXPECT_EQ(sent + 2, rtp_count());
    int64_t stats[3] = {0, 0, 0};
    module_->GetNackSequenceStats(true, kLocalSsrc, stats);
    EXPECT_LT(0, stats[0] + stats[2]);
  }
}

// The snapshot for the sender report counts the RTX stream's packets and
// payload with the media stream's.
TEST_F(ModuleFixture, FeedbackStateCountsMediaAndRtxStreams) {
  context_.twcc_rtt = -1;
  Build();
  module_->SetStorePacketsStatus(true, 600);
  // The RTX stream gets its own SSRC and payload type 97 for media type 96, so the resend below is
  // counted apart from the media packet.
  module_->SetRtxSsrc(0x44440000);
  module_->SetRtxSendPayloadType(97, 96);
  module_->SetRtxSendStatus(kRtxRetransmitted);
  // Packets sent in the millisecond of the last video queue clean-up (the
  // creation) are not resent.
  clock_.AdvanceMs(1);
  RTPSender* sender = module_->rtp_sender();
  sender->SetSequenceNumber(100);
  auto packet = sender->AllocatePacket();
  packet->SetPayloadType(96);
  packet->set_capture_time_ms(clock_.TimeMs());
  packet->SetPayloadSize(100);
  ASSERT_TRUE(sender->AssignSequenceNumber(packet.get()));
  ASSERT_TRUE(
      sender->SendToNetwork(std::move(packet), kAllowRetransmission, 0));
  // Asks for the packet just sent, which goes out again on the RTX stream: one packet in each set
  // of counters.
  module_->OnReceivedNack({100});

  StreamDataCounters media;
  StreamDataCounters rtx;
  module_->GetSendStreamDataCounters(&media, &rtx);
  ASSERT_EQ(1u, media.transmitted.packets);
  ASSERT_EQ(1u, rtx.transmitted.packets);
  const RTCPSender::FeedbackState state = module_->GetFeedbackState();
  EXPECT_EQ(2u, state.packets_sent);
  EXPECT_EQ(media.transmitted.payload_bytes + rtx.transmitted.payload_bytes,
            state.media_bytes_sent);
  // Shows that the RTX share is above zero; otherwise the equality before it would also hold if
  // RTX were left out.
  EXPECT_LT(media.transmitted.payload_bytes, state.media_bytes_sent);
  size_t bytes = 0;
  uint32_t packets = 0;
  EXPECT_EQ(0, module_->DataCountersRTP(&bytes, &packets));
  EXPECT_EQ(2u, packets);
  // This query counts whole packets, headers included, while the feedback state above counts
  // payload bytes.
  EXPECT_EQ(media.transmitted.TotalBytes() + rtx.transmitted.TotalBytes(),
            bytes);
}

TEST_F(ModuleFixture, ReceiverReportTimeoutWarnsOncePerMinuteWithItsCount) {
  test::LogRecorder log(rtc::LS_WARNING);
  Build();
  // An RR every 3100 ms times out (3 video intervals) at 3005 ms after it:
  // time-outs at 3005 + 3100 k. The first at or after 60 s (k = 19) warns
  // with the 19 before it, the first 60 s after that (k = 39) with 19 more.
  for (int k = 0; k < 40; ++k) {
    // The sequence number rises with each report, so the stream shows progress and what is missing
    // is the next report itself. An RTT of 0 leaves the last SR out of the block.
    Deliver(RrAboutUs(kRemoteSsrc, 0, 100 + k));
    ProcessFor(3100);
  }
  EXPECT_EQ(2, log.Count("<RQSE> Process: Timeout: No RTCP RR received."
                         "NO RTCP CNT19"));
  // The shorter text matches every such warning, so the same count of 2 shows that none carried a
  // number other than 19.
  EXPECT_EQ(2, log.Count("Timeout: No RTCP RR received."));
}

TEST_F(ModuleFixture, NackRequestsCarryAtMost253AndRecordAll) {
  test::LogRecorder log(rtc::LS_VERBOSE);
  Build(false, /*sending=*/false);
  std::vector<uint16_t> list(300);
  // Steps of 2 leave a gap between neighbours, so no two losses are consecutive.
  for (int i = 0; i < 300; ++i)
    list[i] = static_cast<uint16_t>(1000 + 2 * i);  // 300 lone losses
  const size_t before = transport_.sent().size();
  EXPECT_EQ(0, module_->SendNACK(list.data(), 300));
  // The request is cut to its first 253 numbers, the last of them 1000 + 2 * 252 = 1504.
  EXPECT_EQ(
      1, log.Count("<RQSE> audio_SendNACK start_sn 1000 end_sn 1504 size 253"));
  const auto sent = transport_.sent();
  ASSERT_EQ(before + 1, sent.size());
  // The NACK is the last block of the compound.
  rtcp::CommonHeader header;
  const Bytes& bytes = sent.back().bytes;
  const uint8_t* p = bytes.data();
  rtcp::Nack nack;
  bool found = false;
  // Other blocks may come before the NACK in a compound, so the walk checks type and format and
  // goes on to the end.
  while (p < bytes.data() + bytes.size() &&
         header.Parse(p, bytes.data() + bytes.size() - p)) {
    if (header.type() == rtcp::Nack::kPacketType && header.fmt() == 1)
      found = nack.Parse(header);
    p = header.NextPacket();
  }
  ASSERT_TRUE(found);
  ASSERT_EQ(253u, nack.packet_ids().size());
  EXPECT_EQ(1504, nack.packet_ids().back());
  int64_t stats[3] = {-1, -1, -1};
  module_->GetNackSequenceStats(false, kRemoteSsrc, stats);
  // The statistics cover the whole request: the 47 numbers beyond the 253 sent are counted too.
  EXPECT_EQ(300, stats[0] + stats[2]);

  // The vector form sends every number and records none.
  std::vector<uint16_t> more(300);
  for (int i = 0; i < 300; ++i)
    more[i] = static_cast<uint16_t>(5000 + 2 * i);
  module_->SendNack(more);
  const auto after = transport_.sent();
  ASSERT_EQ(before + 2, after.size());
  int64_t again[3] = {-1, -1, -1};
  module_->GetNackSequenceStats(false, kRemoteSsrc, again);
  // The figures from the first request are unchanged, although 300 more numbers were sent in
  // between.
  EXPECT_EQ(stats[0], again[0]);
  EXPECT_EQ(stats[2], again[2]);
  // Another SSRC leaves the output alone.
  int64_t untouched[3] = {-7, -7, -7};
  module_->GetNackSequenceStats(true, kRemoteSsrc, untouched);
  EXPECT_EQ(-7, untouched[0]);
}

// An empty request used to log the number before the list.
TEST_F(ModuleFixture, EmptyNackRequestSendsNothingAndReadsNothing) {
  test::LogRecorder log(rtc::LS_VERBOSE);
  Build();
  // A heap block of one element lets an address sanitizer catch a read in front of it.
  auto list = std::make_unique<uint16_t[]>(1);
  list[0] = 7;
  const size_t before = transport_.sent().size();
  EXPECT_EQ(0, module_->SendNACK(list.get(), 0));
  EXPECT_EQ(before, transport_.sent().size());
  EXPECT_EQ(0, log.Count("audio_SendNACK"));
  int64_t stats[3] = {0, 0, 0};
  module_->GetNackSequenceStats(false, kRemoteSsrc, stats);
  EXPECT_EQ(0, stats[0] + stats[1] + stats[2]);
}

TEST_F(ModuleFixture, RemoteSrMiddleBitsAndSenderReportFigures) {
  Build();
  rtcp::SenderReport sr;
  sr.SetSenderSsrc(kRemoteSsrc);
  sr.SetNtp(webrtc::NtpTime(0x12345678, 0x9ABCDEF0));
  sr.SetRtpTimestamp(4242);
  Deliver(rtcp_test::Build(sr));
  const RTCPSender::FeedbackState state = module_->GetFeedbackState();
  // The low half of the seconds, 0x5678, followed by the high half of the fraction, 0x9ABC.
  EXPECT_EQ(0x56789ABCu, state.remote_sr);
  // The clock has not moved since the report was delivered, so the current time is its arrival
  // time.
  const webrtc::NtpTime arrival = clock_.clock()->CurrentNtpTime();
  EXPECT_EQ(arrival.seconds(), state.last_rr_ntp_secs);
  uint32_t secs = 0, frac = 0, arrival_secs = 0, arrival_frac = 0, rtp = 0;
  EXPECT_EQ(
      0, module_->RemoteNTP(&secs, &frac, &arrival_secs, &arrival_frac, &rtp));
  EXPECT_EQ(0x12345678u, secs);
  EXPECT_EQ(4242u, rtp);

  // Without a sender report the outputs stay as the caller set them.
  module_->SetRemoteSSRC(kOtherRemoteSsrc);
  // The stored report came from kRemoteSsrc, so after the switch to another remote it no longer
  // answers the query.
  uint32_t s = 1, f = 2, r = 3;
  EXPECT_FALSE(module_->LastReceivedNTP(&s, &f, &r));
  EXPECT_EQ(3u, r);
}

// Without an RTP sender, each call that would reach one needs a neutral answer of its own; a new
// forwarding method needs the same null case.
TEST_F(ModuleFixture, ReceiveOnlyModuleAnswersNeutrally) {
  module_ = CreateRtpRtcp(Config(false, /*receiver_only=*/true));
  EXPECT_EQ(nullptr, module_->rtp_sender());
  EXPECT_FALSE(module_->SendingMedia());
  EXPECT_EQ(0, module_->RtxSendStatus());
  EXPECT_FALSE(module_->TakeVideoDroppedFlag());
  EXPECT_FALSE(module_->IsHardwareEncoder());
  EXPECT_FALSE(module_->FlexfecSsrc().has_value());
  EXPECT_EQ(-1, module_->SelectiveRetransmissions());
  module_->SetSendingMediaStatus(true);
  EXPECT_FALSE(module_->SendingMedia());
  module_->OnReceivedNack({1, 2, 3});
  int64_t stats[3] = {-1, -1, -1};
  // Asked about its own SSRC, the module does write the output: the -1 values become zeros, unlike
  // a query for a foreign SSRC, which leaves them as they were.
  module_->GetNackSequenceStats(true, module_->SSRC(), stats);
  EXPECT_EQ(0, stats[0] + stats[1] + stats[2]);
  const RTCPSender::FeedbackState state = module_->GetFeedbackState();
  EXPECT_EQ(0, state.send_payload_type);
  EXPECT_EQ(0u, state.packets_sent);
  EXPECT_EQ(0u, state.media_bytes_sent);
  EXPECT_EQ(0u, state.send_bitrate);
  EXPECT_EQ(module_.get(), state.module);
  // The pacer may still ask; nothing is sent and the packet is let go.
  EXPECT_TRUE(module_->TimeToSendPacket(1, 1, 0, false, PacingInfo()));
  EXPECT_EQ(0u, module_->TimeToSendPadding(1000, PacingInfo()));
}

struct KeyFrameCase {
  uint32_t method;
  int32_t result;
  const char* block;  // nullptr: nothing sent
};

TEST_F(ModuleFixture, KeyFrameRequestAsPliOrFir) {
  // 206 is payload-specific feedback, with format 1 for PLI and 4 for FIR. The setter accepts
  // method 2 as well; the refusal comes from RequestKeyFrame, which returns -1 and sends nothing.
  const KeyFrameCase kCases[] = {
      {0, 0, "206/1"},  // PLI
      {1, 0, "206/4"},  // FIR
      {2, -1, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method);
    Build(false, /*sending=*/false);
    const auto before = RtcpBlocks(transport_.sent());
    EXPECT_EQ(0, module_->SetKeyFrameRequestMethod(c.method));
    EXPECT_EQ(c.result, module_->RequestKeyFrame());
    const auto after = RtcpBlocks(transport_.sent());
    // A request may travel with other blocks, so success is judged by its own kind of block; a
    // refusal must add no block at all.
    if (c.block)
      EXPECT_EQ(CountOf(before, c.block) + 1, CountOf(after, c.block));
    else
      EXPECT_EQ(before.size(), after.size());
  }
}

TEST_F(ModuleFixture, PacketSizesAndMediaSpecifics) {
  Build(/*audio=*/false);
  EXPECT_EQ(1460u, module_->MaxRtpPacketSize());
  // The module and its RTCP sender each hold a size limit, and a change of the transfer unit has
  // to reach both.
  EXPECT_EQ(1460u, module_->rtcp_sender()->MaxRtpPacketSize());
  EXPECT_EQ(0, module_->SetMaxTransferUnit(1500));
  EXPECT_EQ(1500u, module_->MaxRtpPacketSize());
  EXPECT_EQ(1500u, module_->rtcp_sender()->MaxRtpPacketSize());
  // Audio settings are refused with -1 on a video module; the first of them succeeds after the
  // rebuild as audio below.
  EXPECT_EQ(-1, module_->SetAudioPacketSize(960));
  EXPECT_EQ(-1, module_->SendTelephoneEventOutband(1, 100, 10));
  EXPECT_FALSE(module_->FlexfecSsrc().has_value());

  Build(/*audio=*/true);
  EXPECT_EQ(0, module_->SetAudioPacketSize(960));
  // The level must fit in 7 bits: 0x80 is the first value refused and 0x7f the highest accepted.
  EXPECT_EQ(-1, module_->SetAudioLevel(0x80));
  EXPECT_EQ(0, module_->SetAudioLevel(0x7f));
}

TEST_F(ModuleFixture, NullClockIsTheRealTimeClockAndTheConfigStays) {
  RtpRtcp::Configuration config = Config(false);
  config.clock = nullptr;
  auto module = CreateRtpRtcp(config);
  // The module falls back on the real clock for itself and leaves the caller's configuration as it
  // was.
  EXPECT_EQ(nullptr, config.clock);
  EXPECT_EQ(webrtc::Clock::GetRealTimeClock(), module->clock());
  // Its start times come from that clock too.
  EXPECT_LE(module->TimeUntilNextProcess(), 5);
  // Start times of zero against a real clock would give a hugely negative result; the bound still
  // leaves a slow machine a minute.
  EXPECT_GT(module->TimeUntilNextProcess(), -60000);
}

TEST_F(ModuleFixture, StreamLabelReachesTheReceiver) {
  RtpRtcp::Configuration config = Config(false);
  snprintf(config.stream_label, sizeof(config.stream_label), "camera-1");
  auto module = CreateRtpRtcp(config);
  EXPECT_EQ("camera-1", module->rtcp_receiver()->stream_label);
  // A label filling the whole field is still cut at its end.
  memset(config.stream_label, 'x', sizeof(config.stream_label));
  module = CreateRtpRtcp(config);
  // The filled field has no terminating zero, so the length has to come from the field's size,
  // 128.
  EXPECT_EQ(std::string(128, 'x'), module->rtcp_receiver()->stream_label);
}

// The SR's RTP time lies on the packets' timeline: the packets carry the
// frame's timestamp without the sender's random start offset, and so does
// the report.
TEST_F(ModuleFixture, SenderReportTimestampOnThePacketsTimeline) {
  Build(/*audio=*/true);
  ASSERT_EQ(0, module_->RegisterSendPayload("opus", kOpus, 48000, 2, 0));
  module_->SetRtpClockRate(kOpus, 48000);
  module_->SetSendingMediaStatus(true);
  const uint32_t kFrameTimestamp = 96000;
  std::vector<uint8_t> payload(40, 0x5a);
  ASSERT_TRUE(module_->SendOutgoingData(
      kAudioFrameSpeech, kOpus, kFrameTimestamp, clock_.TimeMs(),
      payload.data(), payload.size(), nullptr, nullptr, nullptr));
  clock_.AdvanceMs(20);
  ASSERT_EQ(0, module_->SendRTCP(kRtcpSr));

  uint32_t rtp_timestamp = 0;
  bool have_rtp = false;
  rtcp::SenderReport sr;
  bool have_sr = false;
  for (const auto& s : transport_.sent()) {
    if (!s.rtcp) {
      RtpPacketReceived packet;
      ASSERT_TRUE(packet.Parse(s.bytes.data(), s.bytes.size()));
      rtp_timestamp = packet.Timestamp();
      have_rtp = true;
      continue;
    }
    // Reading the first block is enough here, because a compound from a sender starts with its
    // sender report.
    rtcp::CommonHeader header;
    if (header.Parse(s.bytes.data(), s.bytes.size()) &&
        header.type() == rtcp::SenderReport::kPacketType) {
      have_sr = sr.Parse(header);
    }
  }
  ASSERT_TRUE(have_rtp);
  ASSERT_TRUE(have_sr);
  // With a start offset of zero the next two checks would pass even if the offset had been added.
  EXPECT_NE(0u, module_->StartTimestamp());
  EXPECT_EQ(kFrameTimestamp, rtp_timestamp);
  // 20 ms at 48 kHz after the frame.
  EXPECT_EQ(kFrameTimestamp + 960, sr.rtp_timestamp());
}

class RecordingAllocations : public BitrateAllocationObserver {
 public:
  void OnBitrateAllocationUpdated(const VideoBitrateAllocation& a) override {
    received.push_back(a);
  }
  std::vector<VideoBitrateAllocation> received;
};

// The layer bitrates go out once in an extended report and reach the other
// module's observer; layers out of range are dropped with a warning, and a
// kbps figure past 32 bits of bit/s saturates.
TEST_F(ModuleFixture, TargetBitrateTravelsInTheExtendedReport) {
  test::LogRecorder log(rtc::LS_WARNING);
  Build(false, /*sending=*/false);
  // Declared before the module that points to it, so it is destroyed after that module.
  RecordingAllocations allocations;
  RtpRtcp::Configuration other_config = Config(false);
  other_config.bitrate_allocation_observer = &allocations;
  auto other = CreateRtpRtcp(other_config);

  VideoBitrateAllocation allocation;
  ASSERT_TRUE(allocation.SetBitrate(0, 0, 300000));
  ASSERT_TRUE(allocation.SetBitrate(1, 2, 1234567));
  module_->SetVideoBitrateAllocation(allocation);
  ASSERT_EQ(0, module_->SendRTCP(kRtcpReport));
  // The second report carries no target bitrate, so although both are delivered the observer hears
  // of one allocation.
  ASSERT_EQ(0, module_->SendRTCP(kRtcpReport));
  const auto sent = transport_.sent();
  ASSERT_EQ(2u, sent.size());
  for (const auto& s : sent)
    ASSERT_EQ(0, other->IncomingRtcpPacket(s.bytes.data(), s.bytes.size()));
  ASSERT_EQ(1u, allocations.received.size());
  const VideoBitrateAllocation& got = allocations.received[0];
  EXPECT_EQ(300000u, got.GetBitrate(0, 0));
  // The report carries whole kbps: 1234567 bit/s travels as 1234 and comes back as 1234000, which
  // makes the sum 300000 + 1234000.
  EXPECT_EQ(1234000u, got.GetBitrate(1, 2));
  EXPECT_EQ(1534000u, got.get_sum_bps());

  rtcp::TargetBitrate target;
  target.AddTargetBitrate(5, 0, 100);
  target.AddTargetBitrate(0, 4, 100);
  // In range as a layer, but 16777215 kbps is about 16.8 Gbit/s, past the 32-bit limit of
  // 4294967295 bit/s, so it arrives as 0xFFFFFFFF.
  target.AddTargetBitrate(0, 1, 0xFFFFFF);
  rtcp::ExtendedReports xr;
  xr.SetSenderSsrc(kRemoteSsrc);
  xr.SetTargetBitrate(target);
  const Bytes bytes = rtcp_test::Build(xr);
  ASSERT_EQ(0, other->IncomingRtcpPacket(bytes.data(), bytes.size()));
  // The two bad layers do not spoil the report: the remaining one still produces an update.
  ASSERT_EQ(2u, allocations.received.size());
  EXPECT_EQ(0xFFFFFFFFu, allocations.received[1].GetBitrate(0, 1));
  EXPECT_EQ(1, log.Count("Invalid layer in XR target bitrate pack: spatial "
                         "index 5, temporal index 0, dropping."));
  EXPECT_EQ(1, log.Count("spatial index 0, temporal index 4, dropping."));
}

using ModuleFixtureDeathTest = ModuleFixture;

// Payload type 96 is already taken by H264, so registering it under another name is refused and
// the check on the result aborts. EXPECT_DEATH runs the call in a child process and matches its
// error output as a regular expression, hence the escaped parentheses; rewording the checked
// expression breaks the match.
TEST_F(ModuleFixtureDeathTest, RefusedVideoPayloadIsFatal) {
  Build();
  module_->RegisterVideoSendPayload(96, "H264");
  EXPECT_DEATH(module_->RegisterVideoSendPayload(96, "VP8"),
               "0 == rtp_sender_->RegisterPayload\\(payload_name, "
               "payload_type, 90000, 0, 0\\)");
}

}  // namespace webrtc_qos::test_rtp_rtcp_impl
