// The stream's RTP, as the engine's transport receives it, read back by
// FFmpeg from an SDP: every frame handed in comes out, decoding to what the
// elementary stream itself decodes to.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/base64.h"
#include "base/system_wrappers/clock.h"
#include "base/testing/h264_fixtures.h"
#include "gtest/gtest.h"
#include "rqse/call/rtp_transport_controller_send.h"
#include "rqse/gray_config.h"
#include "rqse/rqse.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtp_extension_uris.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/testing/send_path_fakes.h"
#include "rqse/video/video_send_stream_impl.h"
#include "rqse/video_coding/encoded_image.h"
#include "testing/gstreamer.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace webrtc_qos::test_video_send_peer {

using PeerBytes = std::vector<uint8_t>;

void PeerSendTo(int fd, uint16_t port, const PeerBytes& data) {
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&addr),
         sizeof(addr));
}

// An even port whose neighbour is free too (the SDP reader binds both).
uint16_t PeerFreePortPair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const uint16_t port = ::test::PickFreeUdpPort();
    if (port == 0 || port % 2 != 0 || port == 65534)
      continue;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port + 1);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const bool free =
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    if (free)
      return port;
  }
  return 0;
}

std::vector<std::string> PeerMd5Lines(const std::string& text) {
  std::vector<std::string> md5s;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != '#')
      md5s.push_back(line.substr(line.rfind(',') + 1));
  }
  return md5s;
}

// The unit after the first start code of `nal` (x264 writes one each).
PeerBytes PeerStripStartCode(const PeerBytes& nal) {
  size_t i = 0;
  while (i + 2 < nal.size() &&
         !(nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] == 1)) {
    ++i;
  }
  return PeerBytes(nal.begin() + std::min(i + 3, nal.size()), nal.end());
}

TEST(VideoSendStreamPeerTest, FfmpegDecodesEveryFrameFromAnSdp) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"ffmpeg"}));
  testing::ScopedRqseState switches;
  gray_switches.enable_bbr = 0;  // packets leave at once
  rtc::ScopedSimulatedClock clock(100000);

  // One second of 640x360 at 20 fps, no B-frames, a key frame every 2 s.
  tavo_test::X264Settings s;
  s.width = 640;
  s.height = 360;
  s.frames = 20;
  s.bframes = 0;
  s.keyint = 40;
  s.preset = "ultrafast";
  const tavo_test::X264Stream x = tavo_test::EncodeX264(s);
  ASSERT_EQ(20u, x.frames.size());
  std::vector<PeerBytes> units;
  PeerBytes elementary;
  for (const auto& f : x.frames) {
    PeerBytes au;
    if (f.keyframe) {  // parameter sets repeated before each key frame
      for (const auto& n : x.headers)
        au.insert(au.end(), n.bytes.begin(), n.bytes.end());
    }
    for (const auto& n : f.nals)
      au.insert(au.end(), n.bytes.begin(), n.bytes.end());
    elementary.insert(elementary.end(), au.begin(), au.end());
    units.push_back(std::move(au));
  }

  rqse_context context;
  testing::CaptureTransport capture;
  RtpTransportControllerSend transport(webrtc::Clock::GetRealTimeClock(),
                                       nullptr, 1000000, 50000, 5000000,
                                       &context, 4);
  VideoSendStreamConfig config;
  config.ssrc = 0x11223344;
  config.track_name = "halden_video_camera_large";
  config.stream_type = 2;
  config.cname = "cname";
  config.context = &context;
  config.extensions = {{kTransportSequenceNumberUri, 3}};
  config.payload_name = "H264";
  config.pt = 96;
  config.def_bw = 800000;
  config.min_bw = 100000;
  config.width = 640;
  config.height = 360;
  config.fps = 20;
  config.transport = &capture;
  VideoSendStreamImpl stream(config, nullptr, &transport);
  stream.Start();
  for (size_t i = 0; i < units.size(); ++i) {
    EncodedImage image;
    image.buffer = units[i].data();
    image.length = units[i].size();
    image.size = units[i].size();
    image.timestamp = static_cast<uint32_t>(i * 4500);
    image.capture_time_ms = clock.TimeMs();
    image.frame_type =
        x.frames[i].keyframe ? EncodedImage::kKey : EncodedImage::kDelta;
    CodecSpecificHeader header;
    header.codec_type = 2;
    header.key = x.frames[i].keyframe;
    rqse_video_frame extra{};
    extra.frame_byte = 30;
    ASSERT_TRUE(stream.onEncodedFrame(image, header, nullptr, &extra));
    clock.AdvanceMs(50);
  }
  std::vector<PeerBytes> packets;
  for (const auto& sent : capture.sent()) {
    if (!sent.rtcp)
      packets.push_back(sent.bytes);
  }
  ASSERT_GT(packets.size(), 20u);

  ::test::ScopedTempDir dir;
  const std::string es_path = dir.path() + "/source.h264";
  std::ofstream(es_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(elementary.data()),
             static_cast<std::streamsize>(elementary.size()));
  int code = -1;
  std::string err;
  const std::vector<std::string> expected = PeerMd5Lines(
      ::test::RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "h264",
                          "-i", es_path, "-f", "framemd5", "-"},
                         &code, &err));
  ASSERT_EQ(0, code) << err;
  ASSERT_EQ(20u, expected.size());

  const PeerBytes sps = PeerStripStartCode(x.headers[0].bytes);
  const PeerBytes pps = PeerStripStartCode(x.headers[1].bytes);
  ASSERT_GE(sps.size(), 4u);
  char profile_level_id[7];
  snprintf(profile_level_id, sizeof(profile_level_id), "%02X%02X%02X", sps[1],
           sps[2], sps[3]);
  const uint16_t port = PeerFreePortPair();
  ASSERT_NE(0, port);
  const std::string sdp_path = dir.path() + "/ours.sdp";
  const std::string md5_path = dir.path() + "/ffmpeg.framemd5";
  std::ofstream(sdp_path)
      << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=tavo\r\nc=IN IP4 "
         "127.0.0.1\r\nt=0 0\r\nm=video "
      << port
      << " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 "
         "packetization-mode=1;profile-level-id="
      << profile_level_id
      << ";sprop-parameter-sets=" << rtc::Base64::Encode(sps.data(), sps.size())
      << "," << rtc::Base64::Encode(pps.data(), pps.size()) << "\r\n";
  ::test::InterruptibleProgram ffmpeg(
      {"ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist",
       "file,udp,rtp", "-buffer_size", "4194304", "-i", sdp_path, "-fps_mode",
       "passthrough", "-f", "framemd5", "-y", md5_path});
  ASSERT_TRUE(ffmpeg.started());
  ASSERT_TRUE(::test::WaitForUdpPort(port, 20000) &&
              ::test::WaitForUdpPort(port + 1, 20000))
      << ffmpeg.Output();
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  for (const PeerBytes& p : packets) {
    PeerSendTo(fd, port, p);
    // Paced, so that a reader on a loaded machine keeps up.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  // A receiver report and a BYE for our SSRC end FFmpeg's input.
  const PeerBytes bye = {0x80, 201, 0, 1, 0x11, 0x22, 0x33, 0x44,
                         0x81, 203, 0, 1, 0x11, 0x22, 0x33, 0x44};
  PeerSendTo(fd, port, bye);
  close(fd);
  ASSERT_EQ(0, ffmpeg.Wait(30000)) << ffmpeg.Output();
  std::ifstream md5_file(md5_path);
  std::stringstream text;
  text << md5_file.rdbuf();
  EXPECT_EQ(expected, PeerMd5Lines(text.str())) << ffmpeg.Output();
}

}  // namespace webrtc_qos::test_video_send_peer
