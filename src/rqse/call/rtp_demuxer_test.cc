/*
 * Registers two journaling sinks and checks delivery order, duplicate handling, unknown SSRCs and
 * removal. The steps build on one demuxer, so the later expectations rely on the earlier
 * registrations and removals.
 */
#include "rqse/call/rtp_demuxer.h"

#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/rtp_rtcp/rtp_packet.h"

namespace webrtc_qos::test_rtp_demuxer {

// Records which sink saw which packet, in the order they were called.
struct Journal {
  std::vector<std::pair<int, uint16_t>> calls;
};

class TaggedSink : public RtpPacketSinkInterface {
 public:
  TaggedSink(Journal* journal, int tag) : journal_(journal), tag_(tag) {}
  void OnRtpPacket(const RtpPacketReceived& packet) override {
    journal_->calls.emplace_back(tag_, packet.SequenceNumber());
  }

 private:
  Journal* journal_;
  int tag_;
};

RtpPacketReceived PacketFor(uint32_t ssrc, uint16_t seq) {
  RtpPacketReceived p;
  p.SetSsrc(ssrc);
  p.SetSequenceNumber(seq);
  p.SetPayloadType(111);
  return p;
}

TEST(RtpDemuxerTest, RoutesBySsrcInInsertionOrderAndRemovesEverywhere) {
  Journal j;
  // Both sinks write to one journal, so it shows the order between them as well as what each
  // received.
  TaggedSink a(&j, 1), b(&j, 2);
  RtpDemuxer demuxer;
  demuxer.AddSink(10, &b);
  demuxer.AddSink(10, &a);
  demuxer.AddSink(10, &b);  // the same pair again: kept once
  demuxer.AddSink(20, &b);  // one sink under a second SSRC

  tavo_test::ScopedLogCapture log;
  EXPECT_TRUE(demuxer.OnRtpPacket(PacketFor(10, 7)));
  // Sink b has tag 2 and was added first, so it comes first; a third entry would mean the repeated
  // pair had been stored.
  EXPECT_EQ((std::vector<std::pair<int, uint16_t>>{{2, 7}, {1, 7}}), j.calls);
  // The payload type is logged as a character, and 111 is the code of o.
  EXPECT_TRUE(
      log.Contains("rqse rtp.demuxer, ssrc=10, seq_num=7, payload_t=o"));

  j.calls.clear();
  EXPECT_FALSE(demuxer.OnRtpPacket(PacketFor(30, 8)));
  EXPECT_TRUE(j.calls.empty());

  EXPECT_TRUE(demuxer.RemoveSink(&b));
  // The first removal took b from both 10 and 20, so nothing is left to remove.
  EXPECT_FALSE(demuxer.RemoveSink(&b));
  EXPECT_FALSE(demuxer.OnRtpPacket(PacketFor(20, 9)));
  EXPECT_TRUE(demuxer.OnRtpPacket(PacketFor(10, 9)));
  EXPECT_EQ((std::vector<std::pair<int, uint16_t>>{{1, 9}}), j.calls);
}

}  // namespace webrtc_qos::test_rtp_demuxer
