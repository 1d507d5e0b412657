// The stream's RTP, as the engine's transport receives it, read back by
// FFmpeg from an SDP: every frame handed in comes out, decoding to what the
// elementary stream itself decodes to.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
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
#include "rqse/rtp_rtcp/rtp_rtcp_impl.h"
#include "rqse/rtp_rtcp/rtp_sender_video.h"
#include "rqse/rtp_rtcp/ulpfec/ulpfec_receiver_impl.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/testing/send_path_fakes.h"
#include "rqse/video/nalu_fragmentation.h"
#include "rqse/video/recovered_packet_receiver.h"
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

// The access units handed to a started stream, one every 50 ms; its RTP
// packets as the engine's transport receives them.
std::vector<PeerBytes> PeerSendThroughStream(
    const std::vector<PeerBytes>& units,
    const std::vector<bool>& keys,
    bool hevc,
    uint16_t red_pt = 0,
    uint16_t fec_pt = 0,
    int fec_rate = 0) {
  testing::ScopedRqseState switches;
  gray_switches.enable_bbr = 0;  // packets leave at once
  rtc::ScopedSimulatedClock clock(100000);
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
  config.payload_name = hevc ? "HEVC" : "H264";
  config.hevc = hevc;
  config.pt = 96;
  config.red_pt = red_pt;
  config.fec_pt = fec_pt;
  config.def_bw = 800000;
  config.min_bw = 100000;
  config.width = 640;
  config.height = 360;
  config.fps = 20;
  config.transport = &capture;
  VideoSendStreamImpl stream(config, nullptr, &transport);
  stream.Start();
  if (fec_rate > 0) {
    FecProtectionParams params;
    params.fec_rate = fec_rate;
    params.max_fec_frames = 1;
    EXPECT_TRUE(stream.rtp_rtcp()->SetFecParameters(params, params));
  }
  for (size_t i = 0; i < units.size(); ++i) {
    EncodedImage image;
    image.buffer = const_cast<uint8_t*>(units[i].data());
    image.length = units[i].size();
    image.size = units[i].size();
    image.timestamp = static_cast<uint32_t>(i * 4500);
    image.capture_time_ms = clock.TimeMs();
    image.frame_type = keys[i] ? EncodedImage::kKey : EncodedImage::kDelta;
    CodecSpecificHeader header;
    header.codec_type = hevc ? 3 : 2;
    header.key = keys[i];
    rqse_video_frame extra{};
    extra.frame_byte = 30;
    EXPECT_TRUE(stream.onEncodedFrame(image, header, nullptr, &extra));
    clock.AdvanceMs(50);
  }
  std::vector<PeerBytes> packets;
  for (const auto& sent : capture.sent()) {
    if (!sent.rtcp)
      packets.push_back(sent.bytes);
  }
  return packets;
}

std::vector<std::string> PeerFileMd5(const std::string& path,
                                     const char* format) {
  int code = -1;
  std::string err;
  const std::string out =
      ::test::RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", format,
                          "-i", path, "-f", "framemd5", "-"},
                         &code, &err);
  EXPECT_EQ(0, code) << err;
  return PeerMd5Lines(out);
}

// FFmpeg reads `packets` as the SDP describes them; the decoded frames'
// checksums. A receiver report and a BYE for our SSRC end its input.
std::vector<std::string> PeerSdpDecode(const std::vector<PeerBytes>& packets,
                                       const std::string& rtpmap,
                                       const std::string& fmtp,
                                       const std::string& dir) {
  const uint16_t port = PeerFreePortPair();
  EXPECT_NE(0, port);
  const std::string sdp_path = dir + "/ours.sdp";
  const std::string md5_path = dir + "/ffmpeg.framemd5";
  std::ofstream(sdp_path)
      << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=tavo\r\nc=IN "
         "IP4 127.0.0.1\r\nt=0 0\r\nm=video "
      << port << " RTP/AVP 96\r\na=rtpmap:96 " << rtpmap << "\r\na=fmtp:96 "
      << fmtp << "\r\n";
  ::test::InterruptibleProgram ffmpeg({"ffmpeg",
                                       "-nostdin",
                                       "-v",
                                       "error",
                                       "-protocol_whitelist",
                                       "file,udp,rtp",
                                       "-buffer_size",
                                       "4194304",
                                       "-probesize",
                                       "32",
                                       "-fpsprobesize",
                                       "0",
                                       "-i",
                                       sdp_path,
                                       "-fps_mode",
                                       "passthrough",
                                       "-f",
                                       "framemd5",
                                       "-y",
                                       md5_path});
  EXPECT_TRUE(ffmpeg.started());
  EXPECT_TRUE(::test::WaitForUdpPort(port, 20000) &&
              ::test::WaitForUdpPort(port + 1, 20000))
      << ffmpeg.Output();
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  for (const PeerBytes& p : packets) {
    PeerSendTo(fd, port, p);
    // Paced, so that a reader on a loaded machine keeps up.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  const PeerBytes bye = {0x80, 201, 0, 1, 0x11, 0x22, 0x33, 0x44,
                         0x81, 203, 0, 1, 0x11, 0x22, 0x33, 0x44};
  PeerSendTo(fd, port, bye);
  close(fd);
  EXPECT_EQ(0, ffmpeg.Wait(30000)) << ffmpeg.Output();
  std::ifstream md5_file(md5_path);
  std::stringstream text;
  text << md5_file.rdbuf();
  return PeerMd5Lines(text.str());
}

// One second of x264 640x360 at 20 fps, no B-frames, a key frame every
// 2 s, parameter sets repeated before each key frame.
struct PeerH264Source {
  std::vector<PeerBytes> units;
  std::vector<bool> keys;
  PeerBytes elementary;
  std::string fmtp;
};

PeerH264Source PeerEncodeH264(int qp) {
  tavo_test::X264Settings s;
  s.qp = qp;
  s.width = 640;
  s.height = 360;
  s.frames = 20;
  s.bframes = 0;
  s.keyint = 40;
  s.preset = "ultrafast";
  const tavo_test::X264Stream x = tavo_test::EncodeX264(s);
  PeerH264Source source;
  for (const auto& f : x.frames) {
    PeerBytes au;
    if (f.keyframe) {
      for (const auto& n : x.headers)
        au.insert(au.end(), n.bytes.begin(), n.bytes.end());
    }
    for (const auto& n : f.nals)
      au.insert(au.end(), n.bytes.begin(), n.bytes.end());
    source.elementary.insert(source.elementary.end(), au.begin(), au.end());
    source.units.push_back(std::move(au));
    source.keys.push_back(f.keyframe);
  }
  const PeerBytes sps = PeerStripStartCode(x.headers[0].bytes);
  const PeerBytes pps = PeerStripStartCode(x.headers[1].bytes);
  char profile_level_id[7] = "000000";
  if (sps.size() >= 4) {
    snprintf(profile_level_id, sizeof(profile_level_id), "%02X%02X%02X", sps[1],
             sps[2], sps[3]);
  }
  source.fmtp =
      std::string("packetization-mode=1;profile-level-id=") + profile_level_id +
      ";sprop-parameter-sets=" + rtc::Base64::Encode(sps.data(), sps.size()) +
      "," + rtc::Base64::Encode(pps.data(), pps.size());
  return source;
}

// Encoded once for the tests that share it.
const PeerH264Source& PeerMakeH264() {
  static const PeerH264Source source = PeerEncodeH264(/*qp=*/30);
  return source;
}

// Frames of a few packets each, as at the stream's usual bitrate: a ULPFEC
// group (at most 48 media packets) then spans whole frames.
const PeerH264Source& PeerMakeSmallH264() {
  static const PeerH264Source source = PeerEncodeH264(/*qp=*/48);
  return source;
}

std::vector<std::string> PeerH264Md5(const PeerH264Source& source,
                                     const std::string& dir) {
  const std::string es_path = dir + "/source.h264";
  std::ofstream(es_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(source.elementary.data()),
             static_cast<std::streamsize>(source.elementary.size()));
  return PeerFileMd5(es_path, "h264");
}

TEST(VideoSendStreamPeerTest, FfmpegDecodesEveryFrameFromAnSdp) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"ffmpeg"}));
  const PeerH264Source& source = PeerMakeH264();
  ASSERT_EQ(20u, source.units.size());
  const std::vector<PeerBytes> packets =
      PeerSendThroughStream(source.units, source.keys, /*hevc=*/false);
  ASSERT_GT(packets.size(), 20u);
  ::test::ScopedTempDir dir;
  const std::vector<std::string> expected = PeerH264Md5(source, dir.path());
  ASSERT_EQ(20u, expected.size());
  EXPECT_EQ(expected,
            PeerSdpDecode(packets, "H264/90000", source.fmtp, dir.path()));
}

size_t PeerHeaderLength(const PeerBytes& p) {
  size_t h = 12 + 4 * (p[0] & 0x0F);
  if ((p[0] & 0x10) && p.size() >= h + 4)
    h += 4 + 4 * (size_t{p[h + 2]} << 8 | p[h + 3]);
  return h;
}

uint16_t PeerSequenceNumber(const PeerBytes& p) {
  return static_cast<uint16_t>(p[2] << 8 | p[3]);
}

// Collects what a ULPFEC receiver hands on, by sequence number.
class PeerRecoveredPackets : public RecoveredPacketReceiver {
 public:
  void OnRecoveredPacket(const uint8_t* packet, size_t length) override {
    PeerBytes p(packet, packet + length);
    by_seq[PeerSequenceNumber(p)] = std::move(p);
  }
  std::map<uint16_t, PeerBytes> by_seq;
};

// With RED and ULPFEC on (a quarter of the media packets as parity), FEC
// blocks go out beside the media. One media packet is lost on the way: a
// ULPFEC receiver rebuilds it from the rest, and once a python RFC 2198
// reader unwraps the RED packets and drops the FEC blocks, ffmpeg decodes
// the stream identical to the source.
TEST(VideoSendStreamPeerTest, FfmpegDecodesTheRedStreamOnceUnwrapped) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"ffmpeg", "python3"}));
  constexpr uint16_t kRedPt = 116, kFecPt = 117;
  const PeerH264Source& source = PeerMakeSmallH264();
  std::vector<PeerBytes> packets =
      PeerSendThroughStream(source.units, source.keys, /*hevc=*/false, kRedPt,
                            kFecPt, /*fec_rate=*/64);
  size_t red = 0, fec = 0, too_long = 0;
  // The lost packet: the first media packet of the group that the first
  // parity packet past the middle of the stream protects (its base).
  size_t lost = packets.size();
  for (size_t i = 0; i < packets.size(); ++i) {
    const PeerBytes& p = packets[i];
    red += p.size() > 12 && (p[1] & 0x7F) == kRedPt;
    too_long += p.size() > 1200;
    // A single-block RED payload starts with its block's payload type.
    const size_t h = PeerHeaderLength(p);
    const bool is_fec = h < p.size() && (p[h] & 0x7F) == kFecPt;
    fec += is_fec;
    if (is_fec && lost == packets.size() && i > packets.size() / 2) {
      const uint16_t base = static_cast<uint16_t>(p[h + 3] << 8 | p[h + 4]);
      lost = i - static_cast<uint16_t>(PeerSequenceNumber(p) - base);
    }
  }
  EXPECT_EQ(packets.size(), red);  // every packet goes as RED
  EXPECT_EQ(0u, too_long);         // parity stays within the packet size
  // At least one parity packet per frame of the group.
  EXPECT_GE(fec, source.units.size());
  RecordProperty("fec_blocks", static_cast<int>(fec));
  ASSERT_LT(lost, packets.size());
  const PeerBytes dropped = packets[lost];
  packets.erase(packets.begin() + static_cast<std::ptrdiff_t>(lost));

  PeerRecoveredPackets recovered;
  auto ulpfec = UlpfecReceiver::Create(0x11223344, &recovered);
  for (const PeerBytes& p : packets) {
    RTPHeader header;
    header.ssrc = 0x11223344;
    header.sequenceNumber = PeerSequenceNumber(p);
    header.headerLength = PeerHeaderLength(p);
    ASSERT_EQ(0,
              ulpfec->AddReceivedRedPacket(header, p.data(), p.size(), kFecPt));
    ASSERT_EQ(0, ulpfec->ProcessReceivedFec());
  }
  EXPECT_GE(ulpfec->GetPacketCounter().num_recovered_packets, 1);
  const auto rebuilt = recovered.by_seq.find(PeerSequenceNumber(dropped));
  ASSERT_NE(rebuilt, recovered.by_seq.end());
  // The media packet as sent inside RED: same payload, header with the media
  // payload type. Header extension values written after protection (the
  // transport-wide number) are not compared.
  const size_t h = PeerHeaderLength(dropped);
  ASSERT_EQ(dropped.size() - 1, rebuilt->second.size());
  EXPECT_EQ(96, rebuilt->second[1] & 0x7F);
  EXPECT_EQ(dropped[1] & 0x80, rebuilt->second[1] & 0x80);
  EXPECT_TRUE(std::equal(dropped.begin() + 2, dropped.begin() + 12,
                         rebuilt->second.begin() + 2));
  EXPECT_TRUE(std::equal(
      dropped.begin() + static_cast<std::ptrdiff_t>(h) + 1, dropped.end(),
      rebuilt->second.begin() + static_cast<std::ptrdiff_t>(h)));
  // The reader passes a plain media packet on as it is.
  packets.insert(packets.begin() + static_cast<std::ptrdiff_t>(lost),
                 rebuilt->second);
  ::test::ScopedTempDir dir;
  const std::string in_path = dir.path() + "/red.rtp";
  const std::string out_path = dir.path() + "/plain.rtp";
  {
    std::ofstream out(in_path, std::ios::binary);
    for (const PeerBytes& p : packets) {
      const uint32_t n = htonl(static_cast<uint32_t>(p.size()));
      out.write(reinterpret_cast<const char*>(&n), 4);
      out.write(reinterpret_cast<const char*>(p.data()),
                static_cast<std::streamsize>(p.size()));
    }
  }
  int code = -1;
  std::string err;
  ::test::RunProgram(
      {"python3",
       std::string(TAVO_SOURCE_DIR) + "/src/rqse/video/red_unwrap.py",
       std::to_string(kRedPt), std::to_string(kFecPt), in_path, out_path},
      &code, &err);
  ASSERT_EQ(0, code) << err;
  std::ifstream in(out_path, std::ios::binary);
  const PeerBytes records((std::istreambuf_iterator<char>(in)), {});
  std::vector<PeerBytes> plain;
  for (size_t pos = 0; pos + 4 <= records.size();) {
    const size_t n = size_t{records[pos]} << 24 |
                     size_t{records[pos + 1]} << 16 |
                     size_t{records[pos + 2]} << 8 | records[pos + 3];
    plain.emplace_back(records.begin() + pos + 4,
                       records.begin() + pos + 4 + n);
    pos += 4 + n;
  }
  ASSERT_GT(plain.size(), 20u);
  const std::vector<std::string> expected = PeerH264Md5(source, dir.path());
  EXPECT_EQ(expected,
            PeerSdpDecode(plain, "H264/90000", source.fmtp, dir.path()));
}

// HEVC from libx265 (through ffmpeg), split into access units at each
// parameter set or first slice segment, through the same path.
TEST(VideoSendStreamPeerTest, FfmpegDecodesHevcFromAnSdp) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"ffmpeg"}));
  ::test::ScopedTempDir dir;
  const std::string es_path = dir.path() + "/source.hevc";
  int code = -1;
  std::string err;
  ::test::RunProgram(
      {"ffmpeg",       "-nostdin",
       "-v",           "error",
       "-f",           "lavfi",
       "-i",           "testsrc=size=640x360:rate=20",
       "-frames:v",    "10",
       "-c:v",         "libx265",
       "-preset",      "ultrafast",
       "-x265-params", "log-level=none:bframes=0:keyint=40:repeat-headers=1",
       "-f",           "hevc",
       "-y",           es_path},
      &code, &err);
  ASSERT_EQ(0, code) << err;
  std::ifstream in(es_path, std::ios::binary);
  const PeerBytes stream((std::istreambuf_iterator<char>(in)), {});
  NaluFragmentation frag;
  ASSERT_TRUE(ScanAnnexB(stream.data(), stream.size(), &frag));
  std::vector<PeerBytes> units;
  std::vector<bool> keys;
  PeerBytes sets[3];
  bool has_slice = false;
  size_t region_start = 0;
  for (size_t i = 0; i < frag.size(); ++i) {
    const uint8_t* nal = stream.data() + frag.offsets[i];
    const size_t region_end = frag.offsets[i] + frag.lengths[i];
    const int type = (nal[0] >> 1) & 0x3F;
    const bool first_slice =
        type < 32 && frag.lengths[i] > 2 && (nal[2] & 0x80);
    if (units.empty() || (has_slice && (type == 32 || first_slice))) {
      units.emplace_back();
      keys.push_back(false);
      has_slice = false;
    }
    has_slice |= type < 32;
    if (type >= 16 && type <= 21)
      keys.back() = true;
    if (type >= 32 && type <= 34 && sets[type - 32].empty())
      sets[type - 32].assign(nal, nal + frag.lengths[i]);
    units.back().insert(units.back().end(), stream.begin() + region_start,
                        stream.begin() + region_end);
    region_start = region_end;
  }
  ASSERT_EQ(10u, units.size());
  const std::vector<std::string> expected = PeerFileMd5(es_path, "hevc");
  ASSERT_EQ(10u, expected.size());
  const std::vector<PeerBytes> packets =
      PeerSendThroughStream(units, keys, /*hevc=*/true);
  EXPECT_EQ(
      expected,
      PeerSdpDecode(
          packets, "H265/90000",
          "sprop-vps=" + rtc::Base64::Encode(sets[0].data(), sets[0].size()) +
              ";sprop-sps=" +
              rtc::Base64::Encode(sets[1].data(), sets[1].size()) +
              ";sprop-pps=" +
              rtc::Base64::Encode(sets[2].data(), sets[2].size()),
          dir.path()));
}

}  // namespace webrtc_qos::test_video_send_peer
