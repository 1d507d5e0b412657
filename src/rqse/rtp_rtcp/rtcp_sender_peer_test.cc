// tshark over what the RTCP sender writes: clean dissection, NACK copies as
// identical datagrams back to back, and an SR whose NTP time and RTP
// timestamp place a later packet's timestamp at its capture time.
#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtcp_sender.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/testing/send_path_fakes.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "testing/tshark.h"

namespace webrtc_qos::test_rtcp_sender_peer {

TEST(RtcpSenderPeerTest, TsharkReadsOurDatagrams) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"tshark"}));
  rtc::ScopedSimulatedClock clock(1700000000000);
  rqse_context context;
  testing::ScopedRqseState state(&context);
  testing::CaptureTransport transport;
  RTCPSender sender(false, clock.clock(), nullptr, nullptr, &transport, nullptr,
                    4, &context);
  sender.SetSSRC(0x1234);
  sender.SetRemoteSSRC(0x5678);
  sender.SetMaxRtpPacketSize(1460);
  sender.SetTimestampOffset(0);
  sender.SetCNAME("peer@example");
  sender.SetRTCPStatus(RtcpMode::kCompound);
  RTCPSender::FeedbackState feedback;
  // A frame with RTP timestamp 1000000 captured now; the SR goes 33 ms
  // later.
  const int64_t capture_ms = clock.TimeMs();
  sender.SetLastRtpTime(1000000, capture_ms, 96);
  sender.SetSendingStatus(feedback, true);
  clock.AdvanceMs(33);
  ASSERT_EQ(0, sender.SendRTCP(feedback, kRtcpSr));
  // NACK with two copies (loss 30, 300 kbit/s).
  context.hwl_nack_sn = true;
  context.twcc_loss_rate = 30;
  context.up_bwe = 300000;
  const uint16_t kList[] = {100, 101, 105};
  ASSERT_EQ(0, sender.SendRTCP(feedback, kRtcpNack, 3, kList));

  ::test::ScopedTempDir dir;
  const std::string path = dir.path() + "/rtcp.pcap";
  ASSERT_TRUE(transport.WritePcap(path));
  std::string error;
  const auto rows = ::test::TsharkFields(
      path, {"-d", "udp.port==5005,rtcp"},
      {"_ws.malformed", "_ws.expert.severity", "rtcp.pt", "data.data",
       "rtcp.timestamp.ntp.msw", "rtcp.timestamp.ntp.lsw", "rtcp.timestamp.rtp",
       "frame.len"},
      &error);
  ASSERT_EQ("", error);
  ASSERT_EQ(4u, rows.size());  // the SR compound, the NACK three times
  for (const auto& row : rows) {
    EXPECT_EQ("", row[0]);  // not malformed
  }
  EXPECT_EQ("200,202", rows[0][2]);
  EXPECT_EQ("200,202,205", rows[1][2]);  // compound: the NACK rides a report
  EXPECT_EQ(rows[1], rows[2]);
  EXPECT_EQ(rows[1], rows[3]);
  const auto sent = transport.sent();
  EXPECT_EQ(sent[1].bytes, sent[2].bytes);
  EXPECT_EQ(sent[1].bytes, sent[3].bytes);

  // The SR maps a later packet's timestamp to its capture time: a frame
  // captured 100 ms after the first carries 1000000 + 9000.
  const double ntp_s =
      std::strtoull(rows[0][4].c_str(), nullptr, 10) +
      std::strtoull(rows[0][5].c_str(), nullptr, 10) / 4294967296.0;
  const uint32_t sr_rtp =
      static_cast<uint32_t>(std::strtoull(rows[0][6].c_str(), nullptr, 10));
  const uint32_t later_rtp = 1000000 + 9000;
  const double later_ntp_s =
      ntp_s + static_cast<int32_t>(later_rtp - sr_rtp) / 90000.0;
  const double expected_ntp_s =
      ntp_s + (capture_ms + 100 - clock.TimeMs()) / 1000.0;
  EXPECT_NEAR(expected_ntp_s, later_ntp_s, 0.001);
}

}  // namespace webrtc_qos::test_rtcp_sender_peer
