/*
 * Feeds hand-built RTCP datagrams to an RTCPReceiver and checks which callbacks fire, in what
 * order, and what the accessors return afterwards. Small helpers each serialise one packet, and
 * Join sets several back to back as a compound. The fixture's Feed empties the recorder, passes
 * the bytes in and returns the callbacks as short text lines, so most tests compare lists of
 * strings. Rules that depend on time, such as FIR spacing and the skipped-block warning, are
 * tested by advancing a simulated clock. One test feeds from two threads, which is why the
 * recorder locks its list.
 */
#include "rqse/rtp_rtcp/rtcp_receiver.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/receive_statistics_impl.h"
#include "rqse/rtp_rtcp/rtcp_packet/fir.h"
#include "rqse/rtp_rtcp/rtcp_packet/nack.h"
#include "rqse/rtp_rtcp/rtcp_packet/pli.h"
#include "rqse/rtp_rtcp/rtcp_packet/receiver_report.h"
#include "rqse/rtp_rtcp/rtcp_packet/remb.h"
#include "rqse/rtp_rtcp/rtcp_packet/report_block.h"
#include "rqse/rtp_rtcp/rtcp_packet/rpsi.h"
#include "rqse/rtp_rtcp/rtcp_packet/sdes.h"
#include "rqse/rtp_rtcp/rtcp_packet/sender_report.h"
#include "rqse/rtp_rtcp/rtcp_packet/tmmbr.h"
#include "rqse/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "rqse/rtp_rtcp/rtcp_packet/vbcm.h"
#include "rqse/rtp_rtcp/rtp_rtcp_defines.h"
#include "rqse/testing/rtcp_test_helpers.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_rtcp_receiver {

using ::webrtc_qos::rtcp_test::Build;
using ::webrtc_qos::rtcp_test::Bytes;
using ::webrtc_qos::testing::ScopedRqseState;

// kMain is the receiver's own SSRC, kRegistered a second local one, and kRemote the peer. Other
// values in the tests, such as 0x9999 or 0x3333, belong to neither side and stand for strangers.
constexpr uint32_t kMain = 0x1000;
constexpr uint32_t kRegistered = 0x1001;
constexpr uint32_t kRemote = 0x2000;

// Records every callback as a short line, in order.
class Recorder : public RTCPReceiver::ModuleRtpRtcp,
                 public RtcpIntraFrameObserver,
                 public RtcpBandwidthObserver,
                 public TransportFeedbackObserver {
 public:
  void SetTmmbn(std::vector<rtcp::TmmbItem> set) override {
    Add("tmmbn:" + std::to_string(set.size()));
  }
  void OnRequestSendReport() override { Add("send_sr"); }
  // Reading the flag clears it, so one dropped frame leads to one recovery request. A test that
  // wants another has to set it again.
  bool TakeVideoDroppedFlag() override {
    return std::exchange(video_dropped, false);
  }
  bool IsHardwareEncoder() override { return hardware; }
  void OnReceivedNack(const std::vector<uint16_t>& list) override {
    std::string s = "nack:";
    for (uint16_t n : list)
      s += std::to_string(n) + ",";
    Add(s);
  }
  void OnReceivedRtcpReportBlocks(
      const std::list<RTCPReportBlock>& blocks) override {
    Add("blocks:" + std::to_string(blocks.size()));
  }
  // The flag tells a request the peer made from one the receiver raised by itself.
  void OnReceivedIntraFrameRequest(uint32_t, bool self) override {
    Add(std::string("intra:") + (self ? "self" : "remote"));
  }
  // The id is printed in hex without leading zeros, so 0x80000000ffff reads "rpsi:80000000ffff".
  void OnReceivedRPSI(uint32_t, uint64_t id, bool self) override {
    char buf[64];
    snprintf(buf, sizeof(buf), "rpsi:%llx:%s",
             static_cast<unsigned long long>(id), self ? "self" : "remote");
    Add(buf);
  }
  void OnReceivedVBCM(uint32_t, uint8_t request) override {
    Add("vbcm:" + std::to_string(request));
  }
  void OnReceivedEstimatedBitrate(uint32_t bitrate) override {
    Add("remb:" + std::to_string(bitrate));
  }
  // Only the block count is recorded. RTT and time stay out of the line, so expected lists do not
  // depend on the clock.
  void OnReceivedRtcpReceiverReport(const std::list<RTCPReportBlock>& blocks,
                                    int64_t rtt,
                                    int64_t) override {
    Add("bw_rr:" + std::to_string(blocks.size()));
  }
  void AddPacket(uint32_t, uint16_t, uint64_t, const PacingInfo&) override {}
  void OnTransportFeedback(const rtcp::TransportFeedback&) override {
    Add("tf");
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

  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
  }
  // Reads and clears under one lock, so an event added by another thread is neither lost nor
  // returned twice.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(events, {});
  }
  std::mutex mutex;
  std::vector<std::string> events;
  bool video_dropped = false;
  bool hardware = false;
};

// A last_sr of 0 means that the peer has seen no sender report, and then no RTT is derived from
// the block. The delay since that report is left unset, so tests can treat the whole difference as
// travel time.
rtcp::ReportBlock BlockAbout(uint32_t ssrc, uint32_t last_sr = 0) {
  rtcp::ReportBlock b;
  b.SetMediaSsrc(ssrc);
  b.SetExtHighestSeqNum(100);
  b.SetLastSr(last_sr);
  return b;
}

// Each RTCP packet carries its own length, so a compound is plain concatenation with no outer
// header.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The fixed NTP time (7, 8) and RTP time 90000 are the values SenderInfoOnlyFromTheRemoteSsrc
// looks for.
Bytes Sr(uint32_t sender, std::vector<rtcp::ReportBlock> blocks = {}) {
  rtcp::SenderReport sr;
  sr.SetSenderSsrc(sender);
  sr.SetNtp(webrtc::NtpTime(7, 8));
  sr.SetRtpTimestamp(90000);
  for (const auto& b : blocks)
    sr.AddReportBlock(b);
  return Build(sr);
}
Bytes Rr(uint32_t sender, std::vector<rtcp::ReportBlock> blocks = {}) {
  rtcp::ReceiverReport rr;
  rr.SetSenderSsrc(sender);
  for (const auto& b : blocks)
    rr.AddReportBlock(b);
  return Build(rr);
}
Bytes NackTo(uint32_t media, std::vector<uint16_t> ids) {
  rtcp::Nack nack;
  nack.SetSenderSsrc(kRemote);
  nack.SetMediaSsrc(media);
  nack.SetPacketIds(ids.data(), ids.size());
  return Build(nack);
}
Bytes PliTo(uint32_t media) {
  rtcp::Pli pli;
  pli.SetSenderSsrc(kRemote);
  pli.SetMediaSsrc(media);
  return Build(pli);
}
// The number matters: the receiver takes a repeated one from the same sender as a copy of the
// earlier request.
Bytes FirTo(uint32_t media, uint8_t seq) {
  rtcp::Fir fir;
  fir.SetSenderSsrc(kRemote);
  fir.AddRequestTo(media, seq);
  return Build(fir);
}
Bytes RpsiTo(uint32_t media, uint64_t picture_id) {
  rtcp::Rpsi rpsi;
  rpsi.SetSenderSsrc(kRemote);
  rpsi.SetMediaSsrc(media);
  rpsi.SetPayloadType(96);
  rpsi.SetPictureId(picture_id);
  return Build(rpsi);
}
// Packs payload type, octet count and first octet into one 64-bit value. Type 5 with value 7
// becomes 0x0005000107000000: 5 from bit 48, the count 1 from bit 32, and 7 in the top byte of the
// lower half.
Bytes VbcmTo(uint32_t media, uint64_t pt, uint64_t value) {
  rtcp::Vbcm vbcm;
  vbcm.SetSenderSsrc(kRemote);
  vbcm.SetMediaSsrc(media);
  // One octet: it travels first in the 32-bit octet field.
  vbcm.SetVbcmString((pt << 48) | (uint64_t{1} << 32) | (value << 24));
  return Build(vbcm);
}
Bytes Remb(uint64_t bps) {
  rtcp::Remb remb;
  remb.SetSenderSsrc(kRemote);
  remb.SetBitrateBps(bps);
  remb.SetSsrcs({kMain});
  return Build(remb);
}
// The base has to be set first, because the received packet is coded relative to it.
Bytes FeedbackFor(uint32_t media) {
  rtcp::TransportFeedback fb;
  fb.SetSenderSsrc(kRemote);
  fb.SetMediaSsrc(media);
  fb.SetBase(1, 1000);
  fb.AddReceivedPacket(1, 1000);
  return Build(fb);
}

// Gives each test a fresh receiver wired to one recorder, with the SSRCs already set.
class ReceiverFixture : public ::testing::Test {
 protected:
  ReceiverFixture() : clock_(100000), state_(&context_) { Make(false); }
  // Replaces the receiver and everything it has learned. The SSRCs are set again here, since
  // without them NACK, PLI and the rest would match no local stream.
  void Make(bool receiver_only) {
    // The same recorder fills all four observer roles, so its list shows the order of callbacks
    // across the interfaces.
    receiver_ =
        std::make_unique<RTCPReceiver>(clock_.clock(), receiver_only, nullptr,
                                       &rec_, &rec_, &rec_, &rec_, &context_);
    receiver_->SetSsrcs(kMain, {kMain, kRegistered});
    receiver_->SetRemoteSSRC(kRemote);
  }
  std::vector<std::string> Feed(const Bytes& bytes) {
    const Bytes copy = bytes;  // exact size for ASan
    // Drops events left from earlier steps, so the returned list belongs to this datagram alone.
    rec_.Take();
    receiver_->IncomingPacket(copy.data(), copy.size());
    return rec_.Take();
  }

  rtc::ScopedSimulatedClock clock_;
  rqse_context context_;
  ScopedRqseState state_;
  Recorder rec_;
  // Declared last and so destroyed first, while the clock, context and recorder it points to still
  // exist.
  std::unique_ptr<RTCPReceiver> receiver_;
};

using Events = std::vector<std::string>;

TEST_F(ReceiverFixture, CompoundsAndTheirCallbacks) {
  struct Case {
    const char* name;
    Bytes packet;
    Events expected;
  };
  // The cases run in order on one receiver, so state carries over between them. In the compound
  // case the report callbacks come last although the RR is the first packet: PLI and REMB are
  // announced first, then the reports once for the whole datagram. They fire even with no blocks,
  // as "bw_rr:0" and "blocks:0".
  const Case kCases[] = {
      {"SR with a registered block",
       Sr(kRemote, {BlockAbout(kMain)}),
       {"bw_rr:1", "blocks:1"}},
      {"SR from a foreign SSRC counts as RR",
       Sr(0x3333, {BlockAbout(kRegistered)}),
       {"bw_rr:1", "blocks:1"}},
      {"unregistered block ignored, observer still called",
       Rr(kRemote, {BlockAbout(0x9999), BlockAbout(kMain)}),
       {"bw_rr:1", "blocks:1"}},
      {"NACK to the main SSRC", NackTo(kMain, {5, 6}), {"nack:5,6,"}},
      {"NACK to another SSRC", NackTo(0x9999, {5}), {}},
      {"PLI", PliTo(kMain), {"intra:remote"}},
      {"PLI to another SSRC", PliTo(0x9999), {}},
      {"FIR", FirTo(kMain, 1), {"intra:remote"}},
      {"RPSI with the LTR bit",
       RpsiTo(kMain, 0x800000000005ull),
       {"rpsi:800000000005:remote"}},
      {"Vbcm stream request 1", VbcmTo(kMain, 5, 1), {"vbcm:2"}},
      {"Vbcm stream request 0", VbcmTo(kMain, 5, 0), {"vbcm:1"}},
      {"Vbcm other value", VbcmTo(kMain, 5, 7), {"vbcm:0"}},
      {"Vbcm stop notice", VbcmTo(kMain, 6, 0), {}},
      {"REMB", Remb(300000), {"remb:300000"}},
      {"feedback for the main SSRC", FeedbackFor(kMain), {"tf"}},
      {"feedback for a registered SSRC", FeedbackFor(kRegistered), {"tf"}},
      {"feedback for another SSRC", FeedbackFor(0x9999), {}},
      {"PLI and REMB in one compound",
       Join({Rr(kRemote), PliTo(kMain), Remb(1000)}),
       {"intra:remote", "remb:1000", "bw_rr:0", "blocks:0"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, Feed(c.packet));
  }
}

TEST_F(ReceiverFixture, SenderInfoOnlyFromTheRemoteSsrc) {
  uint32_t secs = 0;
  // No sender report has come yet, hence false. Outputs the caller does not want may be null.
  EXPECT_FALSE(receiver_->NTP(&secs, nullptr, nullptr, nullptr, nullptr));
  // A sender report from a stranger is handled like a receiver report: its blocks count, but its
  // NTP and RTP times are not stored.
  Feed(Sr(0x3333));
  EXPECT_FALSE(receiver_->NTP(&secs, nullptr, nullptr, nullptr, nullptr));
  Feed(Sr(kRemote));
  uint32_t rtp = 0;
  ASSERT_TRUE(receiver_->NTP(&secs, nullptr, nullptr, nullptr, &rtp));
  EXPECT_EQ(7u, secs);
  EXPECT_EQ(90000u, rtp);
  RTCPSenderInfo info;
  EXPECT_EQ(0, receiver_->SenderInfoReceived(&info));
}

TEST_F(ReceiverFixture, SkippedBlocksAndInvalidPackets) {
  rtcp::Sdes sdes;
  sdes.AddCName(kRemote, "peer");
  // A well-formed packet of a type the receiver does not handle: version 2, type 199, and a length
  // of one word after the header, eight bytes in all. It is skipped and counted, while its
  // neighbours in the compound still take effect.
  Bytes unknown = {0x80, 199, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(Events({"bw_rr:0", "blocks:0"}),
            Feed(Join({Sr(kRemote), Build(sdes), unknown})));
  EXPECT_EQ(1u, receiver_->num_skipped_packets());
  char cname[256];
  EXPECT_EQ(0, receiver_->CNAME(kRemote, cname));
  EXPECT_STREQ("peer", cname);

  // The version bits are 0 instead of 2, so the datagram is refused as a whole. A refusal, like an
  // empty datagram, leaves the skip count at 1.
  const Bytes invalid = {0x00, 0x00, 0x00, 0x00};
  EXPECT_FALSE(receiver_->IncomingPacket(invalid.data(), invalid.size()));
  EXPECT_FALSE(receiver_->IncomingPacket(invalid.data(), 0));
  EXPECT_EQ(1u, receiver_->num_skipped_packets());

  test::LogRecorder log(rtc::LS_WARNING);
  // The warning about skipped blocks is held back until ten seconds have passed and another packet
  // arrives. That packet is itself valid, so the message still reports one block.
  clock_.AdvanceMs(10000);
  Feed(Sr(kRemote));
  EXPECT_EQ(1, log.Count("1 RTCP blocks were skipped due to being malformed "
                         "or of unrecognized/unsupported type, during the "
                         "past 10 second period."));
}

TEST_F(ReceiverFixture, RoundTripTimes) {
  int64_t last = 0, avg = 0, min = 0, max = 0;
  Feed(Rr(kRemote, {BlockAbout(kMain, 0)}));  // last SR 0: no RTT
  EXPECT_EQ(-1, receiver_->RTT(kRemote, &last, &avg, &min, &max));
  // The middle 32 bits of the NTP time: 16 bits of seconds and 16 of fraction, the form in which a
  // report block returns the last sender report.
  const uint32_t now = static_cast<uint32_t>(
      static_cast<uint64_t>(clock_.clock()->CurrentNtpTime()) >> 16);
  // Sent 40 ms ago (2621 units of 1/65536 s), no delay at the peer.
  Feed(Rr(kRemote, {BlockAbout(kMain, now - 2621)}));
  clock_.AdvanceMs(0);
  // 4588 / 65536 s is 70 ms. With the earlier 40 ms sample the minimum is 40, the maximum 70 and
  // the average (40 + 70) / 2 = 55.
  Feed(Rr(kRemote, {BlockAbout(kMain, now - 4588)}));  // 70 ms
  ASSERT_EQ(0, receiver_->RTT(kRemote, &last, &avg, &min, &max));
  EXPECT_EQ(70, last);
  EXPECT_EQ(40, min);
  EXPECT_EQ(70, max);
  EXPECT_EQ(55, avg);
}

// Cumulative lost is a signed 24-bit field: a peer that counts a resent
// duplicate reports -1.
// The statistics observer's record is unsigned: a negative count reaches it
// as none lost.
TEST_F(ReceiverFixture, CumulativeLostIsSigned) {
  class LostRecorder : public RtcpStatisticsCallback {
   public:
    void StatisticsUpdated(const RtcpStatistics& s, uint32_t) override {
      last = s.packets_lost;
    }
    void CNameChanged(const char*, uint32_t) override {}
    // Starts at a value no case expects, so a callback that never ran would show.
    uint32_t last = 12345;
  } recorder;
  receiver_->RegisterRtcpStatisticsCallback(&recorder);
  // The wire value is read as 24-bit two's complement: 0xFFFFFE is 16777214 - 16777216 = -2, and
  // 0x800000 is the lowest value, -8388608.
  const struct {
    uint32_t wire;
    int32_t expected;
    uint32_t observed;
  } kCases[] = {{0, 0, 0},
                {1, 1, 1},
                {0x7FFFFF, 8388607, 8388607},
                {0x800000, -8388608, 0},
                {0xFFFFFF, -1, 0},
                {0xFFFFFE, -2, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.wire);
    rtcp::ReportBlock block = BlockAbout(kMain);
    ASSERT_TRUE(block.SetCumulativeLost(c.wire));
    Feed(Rr(kRemote, {block}));
    std::vector<RTCPReportBlock> blocks;
    ASSERT_EQ(0, receiver_->StatisticsReceived(&blocks));
    // One block after six reports: a later report from the same sender about the same stream
    // replaces the earlier one.
    ASSERT_EQ(1u, blocks.size());
    EXPECT_EQ(c.expected, blocks[0].packets_lost);
    EXPECT_EQ(c.observed, recorder.last);
  }
  // The recorder lives on this test's stack and the receiver outlives it, so the pointer is taken
  // back before the scope ends.
  receiver_->RegisterRtcpStatisticsCallback(nullptr);
}

TEST_F(ReceiverFixture, ReceiverOnlyTakesNoNack) {
  Make(true);
  EXPECT_EQ(Events(), Feed(NackTo(kMain, {5})));
}

TEST_F(ReceiverFixture, FirRepeatsAndSpacing) {
  EXPECT_EQ(Events({"intra:remote"}), Feed(FirTo(kMain, 1)));
  EXPECT_EQ(Events(), Feed(FirTo(kMain, 1)));  // same number
  clock_.AdvanceMs(10);
  EXPECT_EQ(Events(), Feed(FirTo(kMain, 2)));  // too soon
  // Now 17 ms after the accepted request. The one refused at 10 ms did not restart the wait, or
  // this one, only 7 ms later, would be refused too.
  clock_.AdvanceMs(7);
  EXPECT_EQ(Events({"intra:remote"}), Feed(FirTo(kMain, 3)));
}

TEST_F(ReceiverFixture, RpsiUpdatesTheLtrRequest) {
  // No IDR number known: bit 47 and 0xffff.
  EXPECT_EQ(0x80000000ffffull, receiver_->LtrRequestValue());
  // Without bit 47 the id brings an IDR number. The 7 lands above the low 16 bits of the next
  // request value, which goes from 0xffff there to 1.
  Feed(RpsiTo(kMain, uint64_t{7} << 16));  // an IDR number
  EXPECT_EQ(0x800000070001ull, receiver_->LtrRequestValue());
  // With a hardware encoder, an RPSI that has bit 47 set also asks for an intra frame, after the
  // RPSI callback.
  rec_.hardware = true;
  EXPECT_EQ(Events({"rpsi:800000000005:remote", "intra:remote"}),
            Feed(RpsiTo(kMain, 0x800000000005ull)));
}

TEST_F(ReceiverFixture, DroppedVideoAfterANackAsksForRecovery) {
  struct Case {
    uint8_t ltr;
    bool hardware;
    Events expected;
  };
  // The NACK is delivered first, then the dropped frame is dealt with. With LTR on, the receiver
  // raises an RPSI itself, and a hardware encoder gets an intra request as well; with LTR off, the
  // intra request alone is made.
  const Case kCases[] = {
      {1, false, {"nack:5,", "rpsi:80000000ffff:self"}},
      {1, true, {"nack:5,", "rpsi:80000000ffff:self", "intra:self"}},
      {0, false, {"nack:5,", "intra:self"}},
  };
  for (const Case& c : kCases) {
    gray_switches.video_ltr_enabled = c.ltr;
    rec_.hardware = c.hardware;
    // Set for each case, since the receiver's read clears it.
    rec_.video_dropped = true;
    EXPECT_EQ(c.expected, Feed(NackTo(kMain, {5})));
  }
}

TEST_F(ReceiverFixture, PeriodicLtrWhileTheLinkIsBad) {
  gray_switches.video_ltr_enabled = 1;
  gray_switches.enable_period_ltr_for_large_lossrate = true;
  struct Case {
    int32_t loss;
    int32_t rtt;
    bool fires;
  };
  // The pairs sit on the edges of the rule. A loss of 12 needs an RTT above 400, a loss of 45
  // fires even at RTT 0, and a negative figure on either side keeps it quiet.
  const Case kCases[] = {{12, 401, true},
                         {12, 400, false},
                         {45, 0, true},
                         {45, -1, false},
                         {-1, 500, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.loss << "/" << c.rtt);
    context_.twcc_loss_rate = c.loss;
    context_.download_and_up_loss_avg = 0;
    context_.twcc_rtt = c.rtt;
    // The PLI goes to a stranger's SSRC and causes no event of its own, so what is recorded comes
    // from the periodic check alone.
    const Events fired = {"rpsi:80000000ffff:self"};
    // Repeats with every packet while the figures stay bad.
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(c.fires ? fired : Events(), Feed(PliTo(0x9999)));
  }
  context_.twcc_loss_rate = 50;
  context_.twcc_rtt = 10;
  // Loss 50 with RTT 10 is worse than the 45/0 case that fired, so the silence is due to this
  // switch.
  context_.period_ltr_off = true;
  EXPECT_EQ(Events(), Feed(PliTo(0x9999)));
}

// A peer's TMMBR may carry 2^63 bit/s; the bounding set stays sound (it
// once went empty and tripped a fatal check).
TEST_F(ReceiverFixture, HugeTmmbrKeepsTheBoundingSet) {
  auto tmmbr_from = [](uint32_t sender, uint64_t bps, uint16_t overhead) {
    rtcp::Tmmbr tmmbr;
    tmmbr.SetSenderSsrc(sender);
    tmmbr.AddTmmbr(rtcp::TmmbItem(kMain, bps, overhead));
    return Build(tmmbr);
  };
  // The limit reaches the bandwidth observer as a REMB, and the bounding set of one entry goes
  // back as a TMMBN.
  EXPECT_EQ(Events({"remb:1000", "tmmbn:1"}), Feed(tmmbr_from(0x31, 1000, 20)));
  // The second sender's limit is far looser, so the 1000 bit/s entry stays the only one in the
  // set.
  EXPECT_EQ(Events({"remb:1000", "tmmbn:1"}),
            Feed(tmmbr_from(0x32, uint64_t{1} << 63, 40)));
}

// A peer cycling through SSRCs (report blocks, 200-byte CNAMEs, FIR and
// TMMBR from each, TMMBR for ever new media SSRCs) grows no table without
// bound, and the remote SSRC still talking keeps its state.
TEST_F(ReceiverFixture, CyclingSsrcsGrowNoTable) {
  const std::string cname(200, 'c');
  auto from = [&](uint32_t sender, uint32_t media) {
    rtcp::Sdes sdes;
    sdes.AddCName(sender, cname);
    rtcp::Fir fir;
    fir.SetSenderSsrc(sender);
    fir.AddRequestTo(kMain, 1);
    rtcp::Tmmbr tmmbr;
    tmmbr.SetSenderSsrc(sender);
    tmmbr.SetMediaSsrc(media);
    tmmbr.AddTmmbr(rtcp::TmmbItem(kMain, 500000, 40));
    return Join({Rr(sender, {BlockAbout(kMain)}), Build(sdes), Build(fir),
                 Build(tmmbr)});
  };
  size_t most = 0;
  for (uint32_t i = 0; i < 200; ++i) {
    // Two kinds of growth in each round: a new sender with a fixed media SSRC, then a fixed sender
    // with a new media SSRC.
    Feed(from(0x500000 + i, 1));
    Feed(from(0x77, 0x900000 + i));  // one sender, ever new media SSRCs
    // At most ten new senders come between two reports from kRemote, well under the limit of 32.
    if (i % 10 == 0)
      Feed(Rr(kRemote, {BlockAbout(kMain)}));
    // The peak is tracked in each round, since a table that overflowed and was trimmed later would
    // look fine at the end.
    most = std::max(most, receiver_->RemoteSsrcEntriesForTesting());
  }
  // Five tables and the TMMBR entries of each sender, 32 remote SSRCs.
  EXPECT_LE(most, 5u * 32 + 2 * 32);
  std::vector<RTCPReportBlock> blocks;
  ASSERT_EQ(0, receiver_->StatisticsReceived(&blocks));
  // kRemote last spoke in round 190 and nine new senders followed, yet its block has to be there
  // still.
  EXPECT_TRUE(std::any_of(blocks.begin(), blocks.end(), [](const auto& b) {
    return b.sender_ssrc == kRemote;
  }));
}

// An observer may read the receiver from either callback: CNameChanged runs
// inside the parse, StatisticsUpdated after it. Two threads feed packets
// (a TSan build checks the locking).
TEST_F(ReceiverFixture, ObserverMayCallAccessorsFromBothCallbacks) {
  class Reader : public RtcpStatisticsCallback {
   public:
    explicit Reader(RTCPReceiver* r) : r_(r) {}
    void StatisticsUpdated(const RtcpStatistics&, uint32_t) override {
      std::vector<RTCPReportBlock> blocks;
      r_->StatisticsReceived(&blocks);
      ++calls;
    }
    void CNameChanged(const char*, uint32_t ssrc) override {
      char cname[256];
      r_->CNAME(ssrc, cname);
      r_->RemoteSSRC();
      ++calls;
    }
    // Atomic, because both feeding threads run the callbacks.
    std::atomic<int> calls{0};

   private:
    RTCPReceiver* r_;
  } reader(receiver_.get());
  receiver_->RegisterRtcpStatisticsCallback(&reader);
  rtcp::Sdes sdes;
  sdes.AddCName(kRemote, "peer");
  const Bytes packet = Join({Rr(kRemote, {BlockAbout(kMain)}), Build(sdes)});
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // The packet and the receiver are captured by reference; both outlive the threads, which are
    // joined below.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        receiver_->IncomingPacket(packet.data(), packet.size());
    });
  }
  for (auto& t : threads)
    t.join();
  // 2 threads x 200 packets x 2 callbacks. CNameChanged therefore has to run for each SDES, even
  // when the name is the one already known.
  EXPECT_EQ(800, reader.calls.load());
  receiver_->RegisterRtcpStatisticsCallback(nullptr);
}

}  // namespace webrtc_qos::test_rtcp_receiver
