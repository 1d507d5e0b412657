// GStreamer beside the video send and receive paths: H.264 access units
// from libx264 sent by us (plain and RED) come back from rtpreddec and
// rtph264depay NAL unit for NAL unit, and GStreamer's rtph264pay packets
// come back from our receiver the same way. UDP on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <poll.h>
#include "base/rtc_base/rate_limiter.h"
#include "base/testing/h264_fixtures.h"
#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtp_receiver.h"
#include "rqse/rtp_rtcp/rtp_sender.h"
#include "rqse/rtp_rtcp/rtp_utility.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/testing/send_path_fakes.h"
#include "testing/gstreamer.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace webrtc_qos {
namespace {

using NalList = std::vector<std::vector<uint8_t>>;

// NAL units of an Annex B stream, start codes and trailing zeros removed.
NalList SplitAnnexB(const std::vector<uint8_t>& stream) {
  // Scans for the three-byte pattern 00 00 01, so a four-byte start code is found one byte in. For
  // 00 00 00 01 65 AA 00 00 00 01 41 the first hit is 1, the unit begins at 4, and the next hit is
  // 7. Anything before the first start code is ignored.
  NalList nals;
  size_t i = 0;
  // Returns the position of the next start code, or the stream's size when there is none, which
  // also ends the outer loop. Writing the bound as k + 3 <= size keeps it from wrapping on streams
  // shorter than three bytes.
  auto next_start = [&](size_t from) {
    for (size_t k = from; k + 3 <= stream.size(); ++k) {
      if (stream[k] == 0 && stream[k + 1] == 0 && stream[k + 2] == 1)
        return k;
    }
    return stream.size();
  };
  i = next_start(0);
  while (i < stream.size()) {
    const size_t begin = i + 3;
    size_t end = next_start(begin);
    const size_t next = end;
    // Drops the extra zero of a following four-byte start code along with trailing zeros. In the
    // example above, end moves from 7 to 6 and leaves 65 AA. The scan still resumes from the
    // untouched `next`.
    while (end > begin && stream[end - 1] == 0)
      --end;
    nals.emplace_back(stream.begin() + begin, stream.begin() + end);
    i = next;
  }
  return nals;
}

// Sends each captured packet as one datagram, in the order it was captured. Send results are not
// checked here, so a lost packet shows up only when the NAL units are compared.
void SendDatagrams(const std::vector<testing::CaptureTransport::Sent>& sent,
                   uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  for (const auto& s : sent) {
    sendto(fd, s.bytes.data(), s.bytes.size(), 0,
           reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // UDP has no flow control, so the pause spreads the packets out instead of letting one burst
    // fill the receiver's buffer.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  close(fd);
}

// Opening at the end makes tellg() the file's size. A file that doesn't exist yet counts as 0,
// which the polling loop reads as "no output so far".
size_t SizeOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  return file ? static_cast<size_t>(file.tellg()) : 0;
}

// Runs the whole clip through our sender into memory first, then starts GStreamer and replays the
// captured packets to it. The simulated clock therefore governs only the sending half, while the
// GStreamer half runs in real time.
TEST(RtpSenderVideoPeerTest, GStreamerDepayloadsOurH264PlainAndRed) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"gst-launch-1.0"}));
  tavo_test::X264Settings settings;
  settings.width = 320;
  settings.height = 240;
  settings.frames = 6;
  // Without B-frames the coding order is also the display order, so a timestamp that simply rises
  // with each frame sent is right.
  settings.bframes = 0;
  const tavo_test::X264Stream stream = tavo_test::EncodeX264(settings);
  ASSERT_EQ(6u, stream.frames.size());
  const NalList expected = SplitAnnexB(stream.Bytes());

  // Each pass has its own clock, context, transport and sender, so the RED pass starts from the
  // same state as the plain one.
  for (bool red : {false, true}) {
    SCOPED_TRACE(red ? "RED" : "plain");
    rtc::ScopedSimulatedClock clock(1000);
    rqse_context context;
    testing::ScopedRqseState state(&context);
    webrtc::RateLimiter limiter(clock.clock(), 1000);
    testing::CaptureTransport transport;
    RTPSender::Configuration config;
    config.clock = clock.clock();
    config.outgoing_transport = &transport;
    config.retransmission_rate_limiter = &limiter;
    config.link_status = &context;
    RTPSender sender(config);
    sender.SetSSRC(0x1234);
    sender.SetMaxRtpPacketSize(1200);
    sender.RegisterRtpHeaderExtension(kRtpExtensionPictureId, 12);
    ASSERT_EQ(0, sender.RegisterPayload("H264", 96, 90000, 0, 0));
    if (red)
      sender.SetUlpfecConfig(125, -1);
    gray_switches.enable_audio_bw_adpt = 0;
    clock.AdvanceMs(1);

    uint32_t timestamp = 0;
    for (size_t f = 0; f < stream.frames.size(); ++f) {
      std::vector<uint8_t> au;
      // The stream's headers go in front of frame 0 as part of its access unit, since the
      // depayloaded output is compared with the whole stream.
      if (f == 0) {
        for (const auto& n : stream.headers)
          au.insert(au.end(), n.bytes.begin(), n.bytes.end());
      }
      for (const auto& n : stream.frames[f].nals)
        au.insert(au.end(), n.bytes.begin(), n.bytes.end());
      // The fragmentation: each NAL unit without its start code.
      RTPFragmentationHeader fragmentation;
      // The payload holds the NAL units back to back, and the fragmentation alone marks their
      // borders. Units of 10 and 20 bytes give offsets 0 and 10 and lengths 10 and 20. The offset
      // must be taken before the unit is appended.
      std::vector<uint8_t> payload;
      for (const auto& nal : SplitAnnexB(au)) {
        fragmentation.fragmentationOffset.push_back(payload.size());
        fragmentation.fragmentationLength.push_back(nal.size());
        payload.insert(payload.end(), nal.begin(), nal.end());
      }
      RTPVideoHeader header;
      header.codec = kRtpVideoH264;
      header.picture_id = static_cast<int16_t>(f);
      const int32_t type =
          stream.frames[f].keyframe ? kVideoFrameKey : kVideoFrameDelta;
      // At the registered 90000 Hz clock, 3000 ticks are a thirtieth of a second, in step with the
      // 33 ms the clock advances below. The first frame carries 3000, not 0.
      ASSERT_TRUE(sender.SendOutgoingData(
          type, 96, timestamp += 3000, clock.TimeMs(), payload.data(),
          payload.size(), &fragmentation, &header, nullptr));
      clock.AdvanceMs(33);
    }

    ::test::ScopedTempDir dir;
    const std::string out = dir.path() + "/out.h264";
    const uint16_t port = ::test::PickFreeUdpPort();
    std::vector<std::string> pipeline = {
        "udpsrc", "port=" + std::to_string(port), "buffer-size=8388608",
        "caps=application/x-rtp,media=video,clock-rate=90000,"
        "encoding-name=H264,payload=96",
        "!"};
    if (red)
      pipeline.insert(pipeline.end(), {"rtpreddec", "pt=125", "!"});
    // Unbuffered writing lets the file grow as soon as data arrives. The polling below judges
    // progress by the file's size, so buffered output would look like a stall.
    pipeline.insert(pipeline.end(),
                    {"rtpjitterbuffer", "latency=50", "!", "rtph264depay", "!",
                     "video/x-h264,stream-format=byte-stream", "!", "filesink",
                     "location=" + out, "buffer-mode=unbuffered"});
    ::test::GstLaunch gst(pipeline);
    ASSERT_TRUE(gst.started());
    // Datagrams sent before udpsrc has bound its port would be lost, so nothing is sent until the
    // port is in use.
    ASSERT_TRUE(::test::WaitForUdpPort(port, 20000)) << gst.Output();
    SendDatagrams(transport.sent(), port);
    size_t last = 0;
    // The output counts as complete after ten polls in a row with the same nonzero size, about 500
    // ms of quiet. Any growth sets the count back to 0, and 200 polls, about 10 s, bound the wait.
    for (int stable = 0, polls = 0; stable < 10 && polls < 200; ++polls) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const size_t now = SizeOf(out);
      stable = now == last && now > 0 ? stable + 1 : 0;
      last = now;
    }
    // udpsrc sees no end of stream on a UDP port, so the pipeline has to be stopped from here.
    gst.Interrupt();
    std::ifstream file(out, std::ios::binary);
    const std::vector<uint8_t> received((std::istreambuf_iterator<char>(file)),
                                        std::istreambuf_iterator<char>());
    // Comparing split NAL units rather than raw bytes makes the length of the start codes
    // irrelevant.
    EXPECT_EQ(expected, SplitAnnexB(received)) << gst.Output();
  }
}

// Rebuilds an Annex B stream from what the receiver delivers.
class AnnexBCollector : public RtpData {
 public:
  int32_t OnReceivedPayloadData(const uint8_t* out,
                                size_t size,
                                const WebRtcRTPHeader* header) override {
    static const uint8_t kStartCode[] = {0, 0, 0, 1};
    const RTPVideoHeader& video = header->video.depacketized;
    switch (video.codecHeader.H264.packetization_type) {
      // After a one-byte header, each unit is preceded by a two-byte big-endian length. For 78 00
      // 02 67 42 00 01 68 the loop copies 67 42 from i = 1, then 68 from i = 5, and stops at i =
      // 8.
      case kH264StapA:
        for (size_t i = 1; i + 2 <= size;) {
          const size_t length = (out[i] << 8) | out[i + 1];
          // A length that runs past the packet ends the loop, so no bytes beyond `size` are read.
          if (i + 2 + length > size)
            break;
          stream.insert(stream.end(), kStartCode, kStartCode + 4);
          stream.insert(stream.end(), out + i + 2, out + i + 2 + length);
          i += 2 + length;
        }
        break;
      case kH264FuA:
        // Only a packet flagged as first gets a start code. Later fragments extend the bytes
        // already collected.
        if (video.is_first_packet_in_frame)
          stream.insert(stream.end(), kStartCode, kStartCode + 4);
        stream.insert(stream.end(), out, out + size);
        break;
      default:
        stream.insert(stream.end(), kStartCode, kStartCode + 4);
        stream.insert(stream.end(), out, out + size);
        break;
    }
    return 0;
  }
  // Grows in the order of delivery with no reordering, so the result matches only if packets
  // arrive in sequence.
  std::vector<uint8_t> stream;
};

TEST(RtpSenderVideoPeerTest, OurReceiverDepacketizesGStreamersH264) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"gst-launch-1.0"}));
  tavo_test::X264Settings settings;
  settings.width = 320;
  settings.height = 240;
  settings.frames = 6;
  settings.bframes = 0;
  const tavo_test::X264Stream stream = tavo_test::EncodeX264(settings);
  // One file per access unit, so GStreamer needs no parser.
  ::test::ScopedTempDir dir;
  for (size_t f = 0; f < stream.frames.size(); ++f) {
    std::vector<uint8_t> au;
    if (f == 0) {
      for (const auto& n : stream.headers)
        au.insert(au.end(), n.bytes.begin(), n.bytes.end());
    }
    for (const auto& n : stream.frames[f].nals)
      au.insert(au.end(), n.bytes.begin(), n.bytes.end());
    tavo_test::WriteFile(dir.path() + "/au" + std::to_string(f) + ".h264", au);
  }

  // The socket is bound before GStreamer starts, so no early packet is missed. The port in `addr`
  // is 0, which lets the kernel choose a free one, and getsockname reads it back for udpsink.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // Asks for 8 MiB, because sync=false makes GStreamer send without pacing and the whole clip may
  // arrive as one burst.
  const int buffer = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length));
  const uint16_t port = ntohs(addr.sin_port);
  ::test::GstLaunch gst({"multifilesrc",
                         "location=" + dir.path() + "/au%d.h264", "index=0",
                         "caps=video/x-h264,stream-format=byte-stream,"
                         "alignment=au,framerate=25/1",
                         "!", "rtph264pay", "pt=96", "mtu=1200",
                         "config-interval=0", "!", "udpsink", "host=127.0.0.1",
                         "port=" + std::to_string(port), "sync=false"});
  ASSERT_TRUE(gst.started());

  rtc::ScopedSimulatedClock clock(1000);
  RTPPayloadRegistry registry;
  AnnexBCollector collector;
  auto receiver = RtpReceiver::CreateVideoReceiver(clock.clock(), &collector,
                                                   nullptr, &registry);
  VideoCodec codec;
  codec.codecType = kVideoCodecH264;
  std::strncpy(codec.plName, "H264", sizeof(codec.plName) - 1);
  codec.plType = 96;
  ASSERT_EQ(0, receiver->RegisterReceivePayload(codec));
  bool sender_done = false;
  int received = 0;
  std::vector<uint8_t> datagram(65536);
  // The deadline uses the real clock, since GStreamer runs in real time and the simulated clock is
  // not advanced in this test.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      const ssize_t n = recv(fd, datagram.data(), datagram.size(), 0);
      ASSERT_GT(n, 0);
      ++received;
      RTPHeader header;
      ASSERT_TRUE(RtpUtility::RtpHeaderParser(datagram.data(),
                                              static_cast<size_t>(n), 0)
                      .Parse(&header, nullptr));
      EXPECT_TRUE(receiver->IncomingRtpPacket(
          header, datagram.data() + header.headerLength,
          static_cast<size_t>(n) - header.headerLength, {}, true));
      continue;
    }
    // Leaves only when a 200 ms poll finds nothing after the sender was already seen to be done.
    // The extra round picks up datagrams still in the socket when the process ended.
    if (sender_done)
      break;
    sender_done = gst.Finished();
  }
  close(fd);
  // Separates "GStreamer sent nothing" from a depacketizing mismatch, and prints its output for
  // the first case.
  ASSERT_GT(received, 0) << gst.Output();
  EXPECT_EQ(SplitAnnexB(stream.Bytes()), SplitAnnexB(collector.stream));
}

}  // namespace
}  // namespace webrtc_qos
