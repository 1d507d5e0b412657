// GStreamer's rtpbin as the remote sender: its SR and SDES reach our RTCP
// receiver, which must hold the same sender info and CNAME that
// libgstrtp reads from the same datagram.
#include <arpa/inet.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/system_wrappers/clock.h"
#include "gtest/gtest.h"
#include "rqse/rtp_rtcp/rtcp_receiver.h"
#include "testing/gstreamer.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace webrtc_qos::test_rtcp_receiver_peer {

// Passed to rtpL16pay in decimal and set as the receiver's remote SSRC: both ends have to agree on
// it, since sender info is kept only for the remote SSRC.
constexpr uint32_t kGstSsrc = 0x12345678;
constexpr uint32_t kOurSsrc = 0x0badf00d;

// Answers the receiver's callbacks with nothing, because this test reads its results through the
// receiver's accessors once the datagrams are in.
class NullSide : public RTCPReceiver::ModuleRtpRtcp {
 public:
  void SetTmmbn(std::vector<rtcp::TmmbItem>) override {}
  void OnRequestSendReport() override {}
  bool TakeVideoDroppedFlag() override { return false; }
  bool IsHardwareEncoder() override { return false; }
  void OnReceivedNack(const std::vector<uint16_t>&) override {}
  void OnReceivedRtcpReportBlocks(const std::list<RTCPReportBlock>&) override {}
};

TEST(RtcpReceiverPeerTest, RtpbinSenderReportAndCname) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"gst-launch-1.0"}));
  gst_init(nullptr, nullptr);
  // Nothing in this test listens on the RTP port; the media stream exists so that rtpbin has
  // something to report on.
  const uint16_t rtp_port = ::test::PickFreeUdpPort();
  const uint16_t rtcp_port = ::test::PickFreeUdpPort();
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(rtcp_port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound before the pipeline starts, so a report sent early waits in the socket's queue until the
  // loop reads it.
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));

  ::test::GstLaunch gst({"rtpbin",
                         "name=rtpbin",
                         "audiotestsrc",
                         "is-live=true",
                         "!",
                         "audio/x-raw,rate=8000,channels=1",
                         "!",
                         "rtpL16pay",
                         "ssrc=" + std::to_string(kGstSsrc),
                         "!",
                         "rtpbin.send_rtp_sink_0",
                         "rtpbin.send_rtp_src_0",
                         "!",
                         "udpsink",
                         "host=127.0.0.1",
                         "port=" + std::to_string(rtp_port),
                         "rtpbin.send_rtcp_src_0",
                         "!",
                         "udpsink",
                         "host=127.0.0.1",
                         "port=" + std::to_string(rtcp_port),
                         "sync=false",
                         "async=false"});
  ASSERT_TRUE(gst.started());

  // Declared ahead of the receiver, which keeps a pointer to it, and therefore destroyed after it.
  NullSide side;
  RTCPReceiver receiver(webrtc::Clock::GetRealTimeClock(), false, nullptr,
                        nullptr, nullptr, nullptr, &side, nullptr);
  receiver.SetSsrcs(kOurSsrc, {kOurSsrc});
  receiver.SetRemoteSSRC(kGstSsrc);

  // rtpbin's first report comes within its 5 s interval.
  std::vector<uint8_t> sr_datagram;
  // Twelve seconds leave room for two full report intervals. The steady clock keeps the limit
  // unaffected by changes of the wall clock.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(12);
  while (sr_datagram.empty() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // A timeout and an error both go round again, so the deadline is looked at about every half
    // second.
    if (poll(&p, 1, 500) <= 0)
      continue;
    uint8_t buffer[1500];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0)
      continue;
    const std::vector<uint8_t> datagram(buffer, buffer + n);
    // Each datagram read is fed, and the loop ends at the first sender report. The receiver's
    // sender info therefore comes from the very bytes kept in sr_datagram.
    ASSERT_TRUE(receiver.IncomingPacket(datagram.data(), datagram.size()));
    // The second byte of an RTCP header is the packet type, and 200 is a sender report. Looking at
    // the first packet is enough, as a compound opens with its report.
    if (n >= 2 && buffer[1] == 200)
      sr_datagram = datagram;
  }
  gst.Interrupt();
  close(fd);
  ASSERT_FALSE(sr_datagram.empty()) << gst.Output();

  // libgstrtp's reading of the same datagram.
  GstBuffer* buffer =
      gst_buffer_new_memdup(sr_datagram.data(), sr_datagram.size());
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  ASSERT_TRUE(gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp));
  GstRTCPPacket packet;
  ASSERT_TRUE(gst_rtcp_buffer_get_first_packet(&rtcp, &packet));
  guint32 ssrc = 0, rtptime = 0, packets = 0, octets = 0;
  guint64 ntp = 0;
  gst_rtcp_packet_sr_get_sender_info(&packet, &ssrc, &ntp, &rtptime, &packets,
                                     &octets);
  std::string gst_cname;
  // The walk starts at the sender report and moves on from there, so an SDES is met as a later
  // packet of the compound.
  while (gst_rtcp_packet_move_to_next(&packet)) {
    if (gst_rtcp_packet_get_type(&packet) != GST_RTCP_TYPE_SDES)
      continue;
    gst_rtcp_packet_sdes_first_item(&packet);
    gst_rtcp_packet_sdes_first_entry(&packet);
    GstRTCPSDESType type;
    guint8 length;
    guint8* data;
    gst_rtcp_packet_sdes_get_entry(&packet, &type, &length, &data);
    // The entry has a length but no terminating zero, and it points into the mapped buffer, so it
    // is copied before the unmap.
    gst_cname.assign(reinterpret_cast<char*>(data), length);
  }
  gst_rtcp_buffer_unmap(&rtcp);
  gst_buffer_unref(buffer);

  EXPECT_EQ(kGstSsrc, ssrc);
  RTCPSenderInfo info;
  ASSERT_EQ(0, receiver.SenderInfoReceived(&info));
  uint32_t secs = 0, frac = 0, rtp = 0;
  ASSERT_TRUE(receiver.NTP(&secs, &frac, nullptr, nullptr, &rtp));
  // The 64-bit NTP time holds seconds in the upper half and the fraction in the lower:
  // 0x0000000700000008 gives secs 7 and frac 8.
  EXPECT_EQ(static_cast<uint32_t>(ntp >> 32), secs);
  EXPECT_EQ(static_cast<uint32_t>(ntp), frac);
  EXPECT_EQ(rtptime, rtp);
  EXPECT_EQ(packets, info.sendPacketCount);
  EXPECT_EQ(octets, info.sendOctetCount);
  // An SDES length is one byte, so 255 characters and the terminating zero fit.
  char cname[256];
  ASSERT_EQ(0, receiver.CNAME(kGstSsrc, cname));
  // Without this check two empty names would pass as equal.
  EXPECT_FALSE(gst_cname.empty());
  EXPECT_EQ(gst_cname, cname);
}

}  // namespace webrtc_qos::test_rtcp_receiver_peer
