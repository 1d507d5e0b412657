/*
 * Drives an RTCPSender with a controllable clock and a capturing transport, then parses the
 * captured datagrams to check what was sent, in which order and how often. The fixture owns the
 * clock, the link context, the fake statistics and the transport; tests set fields on these before
 * a send and the sender picks them up. Datagrams come back through Sent, which hands out just
 * those captured since its previous call, so output left unread by one step shows up in the next.
 * Tests that need a null transport, a null link record, an SSRC still at 0 or a clock that jumps
 * back build their own sender.
 */
#include "rqse/rtp_rtcp/rtcp_sender.h"

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "base/system_wrappers/clock.h"
#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/receive_statistics_impl.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"
#include "rqse/rtp_rtcp/rtcp_packet/nack.h"
#include "rqse/rtp_rtcp/rtcp_packet/receiver_report.h"
#include "rqse/rtp_rtcp/rtcp_packet/sender_report.h"
#include "rqse/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/testing/send_path_fakes.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_rtcp_sender {

using ::webrtc_qos::testing::CaptureTransport;
using ::webrtc_qos::testing::ScopedRqseState;

// The two SSRCs differ and neither is 0, so a normal report, which carries the own SSRC, can be
// told from the substitute report with SSRC 0.
constexpr uint32_t kOwnSsrc = 0x11111111;
constexpr uint32_t kRemoteSsrc = 0x22222222;

// One parsed packet of a datagram: type, FMT/count and its bytes.
struct Block {
  uint8_t type;
  uint8_t fmt;
  std::vector<uint8_t> bytes;
};

// Walks a compound datagram packet by packet. The header lives outside the loop because the step
// expression asks the packet just parsed where the next one starts.
std::vector<Block> Blocks(const std::vector<uint8_t>& datagram) {
  std::vector<Block> out;
  rtcp::CommonHeader header;
  const uint8_t* end = datagram.data() + datagram.size();
  for (const uint8_t* p = datagram.data(); p < end; p = header.NextPacket()) {
    // A packet that does not parse ends the walk without an error, and the rest of the datagram is
    // dropped. A test that cares must compare the summed block sizes with the datagram's size.
    if (!header.Parse(p, end - p))
      break;
    // The copy includes the packet's own header, so a block can be parsed again by itself.
    out.push_back({header.type(), header.fmt(),
                   std::vector<uint8_t>(p, p + header.packet_size())});
  }
  return out;
}

// Hands out a fixed set of statistics and records how often it was asked, and how often with a
// reset.
class FakeStatistician : public StreamStatistician {
 public:
  bool GetStatistics(RtcpStatistics* s, bool reset) override {
    ++calls;
    // The bool adds 0 or 1, so this counts the resetting calls alone, while calls counts both
    // kinds.
    resets += reset;
    *s = stats;
    return true;
  }
  void GetDataCounters(size_t*, uint32_t*) const override {}
  void GetReceiveStreamDataCounters(StreamDataCounters*) const override {}
  uint32_t BitrateReceived() const override { return 0; }
  bool IsRetransmitOfOldPacket(const RTPHeader&, int64_t) const override {
    return false;
  }
  bool IsPacketInOrder(uint16_t) const override { return true; }
  void LastReceiveTimeNtp(uint32_t* secs, uint32_t* frac) const override {
    *secs = *frac = 0;
  }
  RtcpStatistics stats;
  int calls = 0;
  int resets = 0;
};

// Holds its statisticians by value, keyed by SSRC. Indexing the map with a new SSRC is enough to
// add a stream with default statistics.
class FakeReceiveStatistics : public ReceiveStatistics {
 public:
  void RRIncomingPacket(uint16_t, uint32_t, uint8_t) override {}
  void IncomingPacket(const RTPHeader&, size_t, bool) override {}
  void FecPacketReceived(const RTPHeader&, size_t) override {}
  std::map<uint32_t, StreamStatistician*> GetActiveStatisticians()
      const override {
    std::map<uint32_t, StreamStatistician*> out;
    // The interface is const but hands out mutable pointers, hence the cast. They point into the
    // map's nodes, so they survive later insertions but not clear(). The order is ascending by
    // SSRC.
    for (auto& [ssrc, s] : statisticians)
      out[ssrc] = const_cast<FakeStatistician*>(&s);
    return out;
  }
  StreamStatistician* GetStatistician(uint32_t) const override {
    return nullptr;
  }
  void SetMaxReorderingThreshold(int) override {}
  void RegisterRtcpStatisticsCallback(RtcpStatisticsCallback*) override {}
  void RegisterRtpStatisticsCallback(StreamDataCountersCallback*) override {}
  std::map<uint32_t, FakeStatistician> statisticians;
};

class RtcpSenderFixture : public ::testing::Test {
 protected:
  RtcpSenderFixture()
      : clock_(100000), state_(&context_), sender_(MakeSender(false)) {}

  // A null link stands for the fixture's context_, so this helper cannot build a sender without a
  // link record. Every sender made here shares transport_, and with it the list that Sent reads.
  std::unique_ptr<RTCPSender> MakeSender(bool audio,
                                         rqse_context* link = nullptr) {
    auto s = std::make_unique<RTCPSender>(audio, clock_.clock(), &statistics_,
                                          nullptr, &transport_, nullptr, 4,
                                          link ? link : &context_);
    s->SetSSRC(kOwnSsrc);
    s->SetRemoteSSRC(kRemoteSsrc);
    s->SetMaxRtpPacketSize(1460);
    s->SetRTCPStatus(RtcpMode::kCompound);
    return s;
  }
  // Datagrams since the last call.
  std::vector<std::vector<uint8_t>> Sent() {
    std::vector<std::vector<uint8_t>> out;
    // Takes a snapshot of the whole capture list; seen_ is the index of the first datagram not yet
    // handed out. A second call with no send in between gives an empty list.
    const auto all = transport_.sent();
    for (size_t i = seen_; i < all.size(); ++i)
      out.push_back(all[i].bytes);
    seen_ = all.size();
    return out;
  }
  std::vector<uint8_t> Types(const std::vector<uint8_t>& datagram) {
    std::vector<uint8_t> out;
    for (const Block& b : Blocks(datagram))
      out.push_back(b.type);
    return out;
  }

  // Members are built in this order and destroyed in reverse. sender_ receives pointers to the
  // clock, context, statistics and transport, so it must stay below them to be built after them
  // and destroyed first.
  rtc::ScopedSimulatedClock clock_;
  rqse_context context_;
  ScopedRqseState state_;
  FakeReceiveStatistics statistics_;
  CaptureTransport transport_;
  std::unique_ptr<RTCPSender> sender_;
  RTCPSender::FeedbackState feedback_;
  size_t seen_ = 0;
};

// Each expected range runs from half to one and a half times a middle value: 500 ms gives 250 to
// 750, 1000 ms gives 500 to 1500, and 5000 ms gives 2500 to 7500. The receive-only case has the
// same bitrate as the first one but the longer range, so the bitrate counts only while sending.
TEST_F(RtcpSenderFixture, ReportIntervalsReachBothEnds) {
  struct Case {
    const char* name;
    bool audio;
    bool sending;
    uint32_t send_bitrate;
    int64_t low;
    int64_t high;
  };
  const Case kCases[] = {
      {"video 720 kbit/s", false, true, 720000, 250, 750},
      {"video 359999 bit/s", false, true, 359999, 500, 1500},
      {"audio", true, true, 720000, 2500, 7500},
      {"receive-only video", false, false, 720000, 500, 1500},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto sender = MakeSender(c.audio);
    // A sending sender without an RTP time puts out no report, as NothingBeforeTheFirstFrame
    // shows, so the time is set before sending starts.
    sender->SetLastRtpTime(0, clock_.TimeMs(), 96);
    sender->SetSendingStatus(feedback_, c.sending);
    feedback_.send_bitrate = c.send_bitrate;
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (int i = 0; i < 3000; ++i) {
      ASSERT_EQ(0, sender->SendRTCP(feedback_, kRtcpReport));
      // The loop does not advance the clock, so this difference is exactly the interval chosen by
      // the latest send.
      const int64_t d = sender->next_time_to_send_rtcp_ms() - clock_.TimeMs();
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    // Both ends are drawn where 3000 draws cover the range well.
    if (c.high - c.low <= 1000) {
      EXPECT_EQ(c.low, lo);
      EXPECT_EQ(c.high, hi);
    } else {
      // The audio range holds 5001 whole values and 3000 draws cannot visit them all, so this
      // checks only that no draw falls outside.
      EXPECT_LE(c.low, lo);
      EXPECT_GE(c.high, hi);
    }
  }
}

// Sending is on but no RTP time has been set. An SR request then returns 0 and a PLI request -1,
// and neither produces a datagram, so a result of 0 does not prove that something was sent.
TEST_F(RtcpSenderFixture, NothingBeforeTheFirstFrame) {
  sender_->SetSendingStatus(feedback_, true);
  EXPECT_EQ(0, sender_->SendRTCP(feedback_, kRtcpSr));
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(-1, sender_->SendRTCP(feedback_, kRtcpPli));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(RtcpSenderFixture, WithoutATransportNothingIsSentAndNothingCrashes) {
  // Built by hand because MakeSender passes the fixture's transport.
  auto sender =
      std::make_unique<RTCPSender>(false, clock_.clock(), &statistics_, nullptr,
                                   nullptr, nullptr, 4, &context_);
  sender->SetSSRC(kOwnSsrc);
  sender->SetRemoteSSRC(kRemoteSsrc);
  sender->SetRTCPStatus(RtcpMode::kCompound);
  EXPECT_EQ(-1, sender->SendRTCP(feedback_, kRtcpReport));
  // The feedback holds one received packet, so the refusal below is not about an empty message.
  rtcp::TransportFeedback feedback;
  feedback.SetMediaSsrc(kRemoteSsrc);
  feedback.SetBase(1, 1000);
  feedback.AddReceivedPacket(1, 1000);
  EXPECT_FALSE(sender->SendFeedbackPacket(feedback));
}

// In reduced-size mode a PLI (206) travels alone, even with a CNAME set. A full report still goes
// out as a compound of RR (201) and SDES (202).
TEST_F(RtcpSenderFixture, ReducedSizeSendsLoneFeedback) {
  sender_->SetRTCPStatus(RtcpMode::kReducedSize);
  sender_->SetCNAME("cname");
  EXPECT_EQ(0, sender_->SendRTCP(feedback_, kRtcpPli));
  auto sent = Sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(std::vector<uint8_t>{206}, Types(sent[0]));
  EXPECT_EQ(0, sender_->SendRTCP(feedback_, kRtcpReport));
  sent = Sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ((std::vector<uint8_t>{201, 202}), Types(sent[0]));
}

// The RTCP header has a five-bit count, so one receiver report holds at most 31 blocks. With 32
// streams one is left out, with a single warning.
TEST_F(RtcpSenderFixture, ThirtyTwoStatisticiansGiveThirtyOneBlocks) {
  for (uint32_t ssrc = 1; ssrc <= 32; ++ssrc)
    statistics_.statisticians[ssrc].stats.extended_highest_sequence_number =
        ssrc;
  test::LogRecorder log(rtc::LS_WARNING);
  EXPECT_EQ(0, sender_->SendRTCP(feedback_, kRtcpReport));
  EXPECT_EQ(1, log.Count("Too many report blocks."));
  auto sent = Sent();
  ASSERT_EQ(1u, sent.size());
  const auto blocks = Blocks(sent[0]);
  rtcp::CommonHeader header;
  ASSERT_TRUE(header.Parse(blocks[0].bytes.data(), blocks[0].bytes.size()));
  rtcp::ReceiverReport rr;
  ASSERT_TRUE(rr.Parse(header));
  EXPECT_EQ(31u, rr.report_blocks().size());
  // SSRC 32 comes last in the map. Its counters are read and reset like the others', whether or
  // not its block found room.
  EXPECT_EQ(1, statistics_.statisticians[32].resets);  // still taken
}

// With hwl_nack_sn on, a NACK is repeated according to loss and bandwidth: loss 30 gives three
// copies at 300000 but two at 250000, and loss 60 gives six at 500000 but one at 199999. With it
// off, one copy goes out whatever the loss.
TEST_F(RtcpSenderFixture, NackCopiesFollowLossAndBandwidth) {
  struct Case {
    bool hwl;
    int32_t loss;
    int32_t bwe;
    size_t datagrams;
  };
  const Case kCases[] = {
      {true, 30, 300000, 3}, {true, 30, 250000, 2}, {true, 10, 300000, 1},
      {true, 60, 500000, 6}, {true, 60, 199999, 1}, {false, 60, 500000, 1},
  };
  // These ids fit one NACK item: base id 10, with mask bit 0 for 11 and bit 4 for 15.
  const uint16_t kList[] = {10, 11, 15};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.loss << "/" << c.bwe);
    context_.hwl_nack_sn = c.hwl;
    context_.twcc_loss_rate = c.loss;
    context_.up_bwe = c.bwe;
    // Without a leading report the NACK is the first packet of the datagram, which the direct
    // header parse below depends on.
    sender_->SetRTCPStatus(RtcpMode::kReducedSize);
    const uint16_t serial_before = sender_->nack_serial();
    EXPECT_EQ(0, sender_->SendRTCP(feedback_, kRtcpNack, 3, kList));
    const auto sent = Sent();
    ASSERT_EQ(c.datagrams, sent.size());
    for (const auto& d : sent)
      EXPECT_EQ(sent[0], d);  // identical copies back to back
    // The serial moves once per request, not once per copy; six identical copies share one number.
    EXPECT_EQ(serial_before + 1, sender_->nack_serial());
    rtcp::CommonHeader header;
    ASSERT_TRUE(header.Parse(sent[0].data(), sent[0].size()));
    rtcp::Nack nack;
    ASSERT_TRUE(nack.Parse(header));
    std::vector<uint16_t> expected(kList, kList + 3);
    // The serial travels as one more packet id behind the real ones, so 10, 11, 15 becomes 10, 11,
    // 15, serial.
    if (c.hwl)
      expected.push_back(sender_->nack_serial());
    EXPECT_EQ(expected, nack.packet_ids());
  }
}

// With a null link record the NACK still goes out, as one copy and with no serial appended.
TEST_F(RtcpSenderFixture, NackWithoutTheLinkRecord) {
  RTCPSender sender(false, clock_.clock(), nullptr, nullptr, &transport_,
                    nullptr, 4, nullptr);
  sender.SetRTCPStatus(RtcpMode::kReducedSize);
  const uint16_t kList[] = {7};
  EXPECT_EQ(0, sender.SendRTCP(feedback_, kRtcpNack, 1, kList));
  const auto sent = Sent();
  ASSERT_EQ(1u, sent.size());
  rtcp::CommonHeader header;
  ASSERT_TRUE(header.Parse(sent[0].data(), sent[0].size()));
  rtcp::Nack nack;
  ASSERT_TRUE(nack.Parse(header));
  EXPECT_EQ(std::vector<uint16_t>{7}, nack.packet_ids());
}

// A single builder that fails cancels the whole send. State that was waiting to be sent, here the
// REMB, must survive and ride along with the next successful send.
TEST_F(RtcpSenderFixture, FailedBuilderSendsNothingAndKeepsRemb) {
  sender_->SetRTCPStatus(RtcpMode::kReducedSize);
  sender_->SetREMBStatus(true);
  sender_->SetREMBData(500000, {kRemoteSsrc});
  // This payload type makes the RPSI builder fail; it is set to 96 again before the second send.
  feedback_.send_payload_type = 0xff;
  EXPECT_EQ(-1, sender_->SendRTCP(feedback_, kRtcpRpsi, 0, nullptr, 77));
  EXPECT_TRUE(Sent().empty());
  feedback_.send_payload_type = 96;
  EXPECT_EQ(0, sender_->SendRTCP(feedback_, kRtcpPli));
  const auto sent = Sent();
  ASSERT_EQ(1u, sent.size());
  const auto blocks = Blocks(sent[0]);
  ASSERT_EQ(2u, blocks.size());
  // Both packets have type 206, so only the FMT tells them apart.
  EXPECT_EQ(1, blocks[0].fmt);   // PLI
  EXPECT_EQ(15, blocks[1].fmt);  // REMB still pending
}

// Nine of the requested flags give a packet each. SDES, TMMBN, APP, REMB and XR are added from the
// state set up here, which makes the 14 expected entries.
TEST_F(RtcpSenderFixture, CompoundOrder) {
  sender_->SetLastRtpTime(0, clock_.TimeMs(), 96);
  sender_->SetSendingStatus(feedback_, true);
  sender_->SetCNAME("cname");
  sender_->SetREMBStatus(true);
  sender_->SetREMBData(500000, {kRemoteSsrc});
  sender_->SetTargetBitrate(300000);
  sender_->SetTmmbn({rtcp::TmmbItem(kRemoteSsrc, 100000, 40)});
  const uint8_t app[4] = {1, 2, 3, 4};
  // The subtype 1 comes back as the count field of the APP entry, {204, 1}.
  ASSERT_EQ(0, sender_->SetApplicationSpecificData(1, 0x41424344, app, 4));
  sender_->SendRtcpXrReceiverReferenceTime(true);
  feedback_.has_last_xr_rr = true;
  feedback_.send_payload_type = 96;
  class EmptySet : public TmmbrBoundingSetSource {
    std::vector<rtcp::TmmbItem> BoundingSet(bool* owner) override {
      *owner = false;
      return {};
    }
  } bounding;
  // feedback_ outlives this local object, so it must not be used for a send after the test body
  // ends.
  feedback_.module = &bounding;
  const uint16_t kList[] = {1, 2};
  // The set sorts by flag value, so the order written here has no influence; the order on the wire
  // is the sender's own.
  const std::set<uint32_t> flags = {
      kRtcpBye,   kRtcpSr,   kRtcpRr,   kRtcpPli,  kRtcpNack, kRtcpFir,
      kRtcpTmmbr, kRtcpRpsi, kRtcpVbcm, kRtcpSrReq};  // the last has no builder
  // Raised from the fixture's 1460 because the test expects all 14 packets in one datagram.
  sender_->SetMaxRtpPacketSize(1500);
  // Payload type 96, 4 octets: a value both RPSI and Vbcm can carry.
  const uint64_t picture = (uint64_t{96} << 48) | (uint64_t{4} << 32) | 0x0a0b;
  ASSERT_EQ(0, sender_->SendCompoundRTCP(feedback_, flags, 2, kList, picture));
  const auto sent = Sent();
  ASSERT_EQ(1u, sent.size());
  std::vector<std::pair<int, int>> order;
  for (const Block& b : Blocks(sent[0]))
    order.emplace_back(b.type, b.fmt);
  const std::vector<std::pair<int, int>> expected = {
      {200, 0}, {201, 0}, {202, 1}, {206, 1}, {205, 1},  {206, 4}, {205, 3},
      {205, 4}, {204, 1}, {206, 5}, {206, 3}, {206, 15}, {207, 0}, {203, 1}};
  // Vbcm's FMT is the class's own; compare it by position only.
  ASSERT_EQ(expected.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(expected[i].first, order[i].first) << i;
    // Index 9 is the Vbcm entry.
    if (i != 9)
      EXPECT_EQ(expected[i].second, order[i].second) << i;
  }
}

// A receiver report with 31 blocks takes 8 + 31 * 24 = 752 bytes and the APP packet 12 + 1000 =
// 1012. Their sum of 1764 exceeds both limits, so each packet gets its own datagram.
TEST_F(RtcpSenderFixture, LargeCompoundsGoInWholePacketDatagrams) {
  for (uint32_t ssrc = 1; ssrc <= 31; ++ssrc)
    statistics_.statisticians[ssrc];
  std::vector<uint8_t> app(1000, 0xab);
  ASSERT_EQ(0,
            sender_->SetApplicationSpecificData(
                1, 0x41424344, app.data(), static_cast<uint16_t>(app.size())));
  struct Case {
    size_t limit_set;
    size_t limit;
  };
  // A limit above the 1500-byte buffer is clamped to it.
  for (const Case& c : {Case{1460, 1460}, Case{2000, 1500}}) {
    sender_->SetMaxRtpPacketSize(c.limit_set);
    EXPECT_EQ(c.limit, sender_->MaxRtpPacketSize());
    // The APP data was set once before the loop, so the second round also shows that it is kept
    // after a send.
    ASSERT_EQ(0, sender_->SendCompoundRTCP(feedback_, {kRtcpReport, kRtcpApp}));
    const auto sent = Sent();
    ASSERT_EQ(2u, sent.size());
    size_t total_packets = 0;
    for (const auto& d : sent) {
      EXPECT_LE(d.size(), c.limit);
      size_t covered = 0;
      for (const Block& b : Blocks(d))
        covered += b.bytes.size();
      EXPECT_EQ(d.size(), covered);  // whole packets only
      total_packets += Blocks(d).size();
    }
    EXPECT_EQ(2u, total_packets);  // RR with 31 blocks, APP
  }
}

// When the callback is set and there are blocks to report, the full report goes to the callback
// and the wire carries an empty one with SSRC 0.
TEST_F(RtcpSenderFixture, ReceiverReportDivertedInMode4) {
  // Static locals can be used in the lambda without a capture.
  static const rtcp::ReceiverReport* seen = nullptr;
  static size_t seen_blocks = 0;
  context_.rr_report_callback = [](const char*, uint8_t, uint32_t,
                                   const rtcp::ReceiverReport* report, void*) {
    seen = report;
    // The block count is taken during the call. Afterwards the pointer is only compared with null,
    // since the report need not outlive the callback.
    seen_blocks = report->report_blocks().size();
  };
  statistics_.statisticians[5];
  ASSERT_EQ(0, sender_->SendRTCP(feedback_, kRtcpReport));
  EXPECT_NE(nullptr, seen);
  EXPECT_EQ(1u, seen_blocks);
  auto sent = Sent();
  ASSERT_EQ(1u, sent.size());
  rtcp::CommonHeader header;
  ASSERT_TRUE(header.Parse(sent[0].data(), sent[0].size()));
  rtcp::ReceiverReport rr;
  ASSERT_TRUE(rr.Parse(header));
  EXPECT_EQ(0u, rr.sender_ssrc());
  EXPECT_TRUE(rr.report_blocks().empty());
  // No blocks held: the normal report with the own SSRC.
  statistics_.statisticians.clear();
  ASSERT_EQ(0, sender_->SendRTCP(feedback_, kRtcpReport));
  sent = Sent();
  ASSERT_TRUE(header.Parse(sent[0].data(), sent[0].size()));
  ASSERT_TRUE(rr.Parse(header));
  EXPECT_EQ(kOwnSsrc, rr.sender_ssrc());
}

// Switching sending off sends the BYE by itself, with no SendRTCP call. The report in front of it
// is already an RR, not an SR.
TEST_F(RtcpSenderFixture, StoppingSendsByeAfterRrAndSdes) {
  sender_->SetCNAME("cname");
  sender_->SetLastRtpTime(0, clock_.TimeMs(), 96);
  sender_->SetSendingStatus(feedback_, true);
  EXPECT_EQ(0, sender_->SetSendingStatus(feedback_, false));
  const auto sent = Sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ((std::vector<uint8_t>{201, 202, 203}), Types(sent[0]));
}

TEST_F(RtcpSenderFixture, SchedulesAndCounters) {
  // FIR numbers wrap.
  sender_->SetRTCPStatus(RtcpMode::kReducedSize);
  for (int i = 1; i <= 257; ++i)
    sender_->SendRTCP(feedback_, kRtcpFir);
  // The counter goes on to 257 while the sequence number on the wire is a single byte.
  EXPECT_EQ(257u, sender_->packet_type_counter().fir_packets);
  const auto sent = Sent();
  // Byte 16 follows the 4-byte header, two 4-byte SSRCs and the entry's own 4-byte SSRC. Datagram
  // n, counted from 0, carries (n + 1) mod 256.
  EXPECT_EQ(1, sent[0][16]);  // first FIR: sequence 1
  EXPECT_EQ(255, sent[254][16]);
  EXPECT_EQ(0, sent[255][16]);
  EXPECT_EQ(1, sent[256][16]);

  // A new sender is needed because the fixture's has already left SSRC 0.
  RTCPSender fresh(false, clock_.clock(), nullptr, nullptr, &transport_,
                   nullptr, 4, &context_);
  fresh.SetRTCPStatus(RtcpMode::kCompound);
  const int64_t scheduled = fresh.next_time_to_send_rtcp_ms();
  fresh.SetSSRC(1);  // from 0: the schedule stays
  EXPECT_EQ(scheduled, fresh.next_time_to_send_rtcp_ms());
  // Changing an SSRC that was already set moves the next report to 100 ms from now.
  fresh.SetSSRC(2);
  EXPECT_EQ(clock_.TimeMs() + 100, fresh.next_time_to_send_rtcp_ms());
}

// Time here is a plain field, so a test can move it backwards, as a wrapped clock would.
class ManualClock : public webrtc::Clock {
 public:
  int64_t TimeInMilliseconds() const override { return ms; }
  int64_t TimeInMicroseconds() const override { return ms * 1000; }
  webrtc::NtpTime CurrentNtpTime() const override { return webrtc::NtpTime(); }
  int64_t CurrentNtpInMilliseconds() const override { return 0; }
  int64_t ms = 0;
};

TEST(RtcpSenderClockTest, ReportTimeWrapGuard) {
  ManualClock clock;
  // SetSSRC(2) schedules the report 100 ms ahead, so starting 100 below puts the due time exactly
  // at 0xffff0001.
  clock.ms = 0xffff0001LL - 100;
  CaptureTransport transport;
  RTCPSender sender(false, &clock, nullptr, nullptr, &transport, nullptr, 4,
                    nullptr);
  sender.SetRTCPStatus(RtcpMode::kCompound);
  sender.SetSSRC(1);
  sender.SetSSRC(2);  // due at 0xffff0001
  clock.ms = 0xfff0;  // the millisecond clock wrapped
  // At 65520 the clock is far below the due time, yet the report counts as due. At 65536, just
  // outside the guard's window, it no longer does.
  EXPECT_TRUE(sender.TimeToSendRTCPReport());
  clock.ms = 0x10000;
  EXPECT_FALSE(sender.TimeToSendRTCPReport());
}

// SDES stores a name's length in one byte, hence 255 characters pass and 256 fail.
TEST_F(RtcpSenderFixture, InputChecks) {
  const std::string long_name(256, 'a');
  const std::string max_name(255, 'a');
  EXPECT_EQ(-1, sender_->SetCNAME(nullptr));
  EXPECT_EQ(-1, sender_->SetCNAME(long_name.c_str()));
  EXPECT_EQ(0, sender_->SetCNAME(max_name.c_str()));
  EXPECT_EQ(-1, sender_->AddMixedCNAME(1, long_name.c_str()));
  for (uint32_t i = 0; i < 30; ++i)
    EXPECT_EQ(0, sender_->AddMixedCNAME(i, "x"));
  // Thirty mixed names are accepted and the next is refused, which leaves one of the 31 chunks an
  // SDES packet can count.
  EXPECT_EQ(-1, sender_->AddMixedCNAME(99, "x"));
  EXPECT_EQ(0, sender_->RemoveMixedCNAME(3));
  EXPECT_EQ(-1, sender_->RemoveMixedCNAME(3));
  test::LogRecorder log(rtc::LS_WARNING);
  // APP data must be a multiple of four bytes, so three are refused.
  const uint8_t data[3] = {};
  EXPECT_EQ(-1, sender_->SetApplicationSpecificData(0, 0, data, 3));
  EXPECT_EQ(1, log.Count("Failed to SetApplicationSpecificData."));
  sender_->SetRTCPStatus(RtcpMode::kOff);
  EXPECT_EQ(-1, sender_->SendRTCP(feedback_, kRtcpPli));
  EXPECT_EQ(1, log.Count("Can't send rtcp if it is disabled."));
}

// The SR's RTP timestamp continues the packets' timeline: the offset the
// packets carry (0) plus the elapsed time at 90 kHz.
TEST_F(RtcpSenderFixture, SenderReportTimestampOnThePacketTimeline) {
  sender_->SetTimestampOffset(0);
  sender_->SetLastRtpTime(900000, clock_.TimeMs(), 96);
  sender_->SetSendingStatus(feedback_, true);
  // 100 ms at 90 ticks per ms adds 9000 to the last RTP time of 900000, which gives the 909000
  // expected below.
  clock_.AdvanceMs(100);
  feedback_.packets_sent = 12;
  ASSERT_EQ(0, sender_->SendRTCP(feedback_, kRtcpSr));
  const auto sent = Sent();
  ASSERT_EQ(1u, sent.size());
  rtcp::CommonHeader header;
  ASSERT_TRUE(header.Parse(sent[0].data(), sent[0].size()));
  rtcp::SenderReport sr;
  ASSERT_TRUE(sr.Parse(header));
  EXPECT_EQ(909000u, sr.rtp_timestamp());
  EXPECT_EQ(12u, sr.sender_packet_count());
}

// The transport is never called under the sender's lock: another thread
// reads the sender from inside SendRtcp.
TEST_F(RtcpSenderFixture, TransportCalledWithoutTheLock) {
  class ProbingTransport : public CaptureTransport {
   public:
    bool SendRtcp(const uint8_t* p, size_t n) override {
      // The async policy forces a second thread; a deferred task would not run while being waited
      // for with a timeout. If the sender held its lock here, SSRC() would block and the wait
      // would time out.
      auto f =
          std::async(std::launch::async, [this] { return sender->SSRC(); });
      ok = f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
      return CaptureTransport::SendRtcp(p, n);
    }
    RTCPSender* sender = nullptr;
    bool ok = false;
  } transport;
  RTCPSender sender(false, clock_.clock(), nullptr, nullptr, &transport,
                    nullptr, 4, &context_);
  // The sender needs the transport at construction, so the pointer back can be set only
  // afterwards.
  transport.sender = &sender;
  sender.SetRTCPStatus(RtcpMode::kReducedSize);
  EXPECT_EQ(0, sender.SendRTCP(feedback_, kRtcpPli));
  EXPECT_TRUE(transport.ok);
}

}  // namespace webrtc_qos::test_rtcp_sender
