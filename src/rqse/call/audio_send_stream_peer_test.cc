// The audio send stream's RTP read by programs we did not write: ffmpeg
// receives it over loopback UDP through an SDP file and decodes the tone we
// sent, and the audio levels are read off the wire by a parser of our own
// that shares nothing with the RTP packet model.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <opus/opus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/time_utils.h"
#include "base/system_wrappers/clock.h"
#include "gtest/gtest.h"
#include "rqse/call/audio_send_stream_impl.h"
#include "rqse/call/rtp_transport_controller_send.h"
#include "rqse/pacing/paced_sender.h"
#include "rqse/rqse.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtp_extension_uris.h"
#include "rqse/testing/send_path_fakes.h"
#include "rqse/utility/process_thread.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace webrtc_qos::test_audio_send_peer {

constexpr uint32_t kSsrc = 0x5eed0001;
constexpr int kToneHz = 1000;
constexpr int kFrameMs = 20;
constexpr int kLoudFrames = 30;    // 600 ms of tone
constexpr int kSilentFrames = 10;  // then 200 ms of silence
constexpr uint8_t kLevelId = 1;
// A sine of half full scale has an RMS of -9.03 dBov.
constexpr int16_t kAmplitude = 16384;
constexpr uint8_t kLoudLevel = 9;
constexpr uint8_t kSilentLevel = 127;
// The stream wraps its frames in redundancy packets of this payload type.
constexpr uint8_t kRedPt = 127;

// G.711 mu-law, as the standard tables give it; written here so that the
// peer's decoder is checked against an encoder that is not its own.
uint8_t MuLaw(int16_t pcm) {
  constexpr int kBias = 0x84, kClip = 32635;
  int sign = (pcm >> 8) & 0x80;
  int v = sign ? -static_cast<int>(pcm) : pcm;
  if (v > kClip)
    v = kClip;
  v += kBias;
  int exponent = 7;
  for (int mask = 0x4000; (v & mask) == 0 && exponent > 0; mask >>= 1)
    --exponent;
  const int mantissa = (v >> (exponent + 3)) & 0x0f;
  return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

struct Codec {
  const char* name;
  uint8_t pt;
  int rate;
  int sdp_channels;  // 0: not written in the rtpmap
  // ffmpeg's decoder; for Opus the reference library, so that its output
  // can be held against a direct decode.
  const char* ffmpeg_decoder;
};

// Encodes 20 ms blocks of tone or silence for one codec.
class BlockEncoder {
 public:
  explicit BlockEncoder(const Codec& codec) : codec_(codec) {
    if (std::string(codec.name) == "opus") {
      int err = 0;
      opus_ = opus_encoder_create(codec.rate, 1, OPUS_APPLICATION_AUDIO, &err);
      opus_encoder_ctl(opus_, OPUS_SET_BITRATE(32000));
    }
  }
  ~BlockEncoder() {
    if (opus_)
      opus_encoder_destroy(opus_);
  }
  int samples() const { return codec_.rate * kFrameMs / 1000; }

  std::vector<uint8_t> Encode(bool loud) {
    std::vector<int16_t> pcm(samples());
    for (int16_t& s : pcm) {
      s = loud ? static_cast<int16_t>(kAmplitude *
                                      std::sin(2 * std::numbers::pi * kToneHz *
                                               phase_ / codec_.rate))
               : 0;
      ++phase_;
    }
    if (!opus_) {
      std::vector<uint8_t> out(pcm.size());
      for (size_t i = 0; i < pcm.size(); ++i)
        out[i] = MuLaw(pcm[i]);
      return out;
    }
    std::vector<uint8_t> out(1500);
    const int n = opus_encode(opus_, pcm.data(), samples(), out.data(),
                              static_cast<int>(out.size()));
    out.resize(n > 0 ? n : 0);
    return out;
  }

 private:
  const Codec codec_;
  OpusEncoder* opus_ = nullptr;
  int64_t phase_ = 0;
};

// The audio level of an RTP packet's one-byte header extension, read
// straight from the bytes; nullopt when the packet carries none.
std::optional<uint8_t> WireAudioLevel(const std::vector<uint8_t>& p,
                                      bool* voice) {
  if (p.size() < 12 || (p[0] & 0x10) == 0)
    return std::nullopt;
  const size_t ext = 12 + 4 * (p[0] & 0x0f);
  if (p.size() < ext + 4 || p[ext] != 0xbe || p[ext + 1] != 0xde)
    return std::nullopt;
  const size_t end = ext + 4 + 4 * ((p[ext + 2] << 8) | p[ext + 3]);
  for (size_t i = ext + 4; i < end && i < p.size();) {
    if (p[i] == 0) {  // padding
      ++i;
      continue;
    }
    const int id = p[i] >> 4, len = (p[i] & 0x0f) + 1;
    if (id == kLevelId && i + 1 < p.size()) {
      *voice = (p[i + 1] & 0x80) != 0;
      return p[i + 1] & 0x7f;
    }
    i += 1 + len;
  }
  return std::nullopt;
}

// The packet with its redundancy wrapping taken off, as a receiver would
// read it: the header kept, the payload type and payload those of the
// primary block. The wrapping is the stack's own: each earlier block is a
// 4-byte header (top bit set, length in the low 10 bits) and a byte before
// its data; the primary has a 1-byte header and runs to the end. Empty when
// the blocks overrun the packet.
std::vector<uint8_t> PrimaryOf(const std::vector<uint8_t>& p) {
  if (p.size() < 12)
    return {};
  size_t header = 12 + 4 * (p[0] & 0x0f);
  if (p[0] & 0x10) {
    if (p.size() < header + 4)
      return {};
    header += 4 + 4 * ((p[header + 2] << 8) | p[header + 3]);
  }
  size_t i = header;
  while (i < p.size() && (p[i] & 0x80)) {
    if (i + 4 > p.size())
      return {};
    i += 5 + (((p[i + 2] & 0x03) << 8) | p[i + 3]);
  }
  if (i >= p.size())
    return {};
  std::vector<uint8_t> out(p.begin(), p.begin() + header);
  out[1] = static_cast<uint8_t>((p[1] & 0x80) | (p[i] & 0x7f));
  out.insert(out.end(), p.begin() + i + 1, p.end());
  return out;
}

// An even port whose odd neighbour (RTCP) is free too.
int FreeRtpPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    const int port = ntohs(a.sin_port) & ~1;
    bool free = true;
    for (int p : {port, port + 1}) {
      int t = socket(AF_INET, SOCK_DGRAM, 0);
      a.sin_port = htons(static_cast<uint16_t>(p));
      free = free && bind(t, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
      close(t);
    }
    if (free && port > 1024)
      return port;
  }
  return -1;
}

// The bytes waiting in the UDP socket bound to `port`; -1 when none is.
int UdpReceiveQueue(int port) {
  std::ifstream in("/proc/net/udp");
  char tail[8];
  std::snprintf(tail, sizeof(tail), ":%04X", port);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local.size() > 5 && local.compare(local.size() - 5, 5, tail) == 0 &&
        queues.find(':') != std::string::npos)
      return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

// Polls `done` until it holds or 20 s have passed, or ffmpeg has ended.
template <typename Done>
bool WaitUnless(std::future<std::string>& ffmpeg, Done done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline ||
        ffmpeg.wait_for(std::chrono::milliseconds(5)) ==
            std::future_status::ready)
      return false;
  }
  return true;
}

void SendUdp(int port, const std::vector<uint8_t>& bytes) {
  static const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a),
         sizeof(a));
}

// The share of the signal's energy at `hz` (Goertzel), and its RMS.
void ToneMeasure(const int16_t* x,
                 size_t n,
                 int rate,
                 double hz,
                 double* share,
                 double* rms) {
  const double w = 2 * std::numbers::pi * hz / rate;
  double s1 = 0, s2 = 0, energy = 0;
  for (size_t i = 0; i < n; ++i) {
    const double s0 = x[i] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += static_cast<double>(x[i]) * x[i];
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  // A sinusoid's Goertzel power is n^2 A^2 / 4 against n A^2 / 2 of energy.
  *share = energy > 0 ? 2 * power / n / energy : 0;
  *rms = std::sqrt(energy / std::max<size_t>(n, 1));
}

// Sends each block through a started audio send stream and returns the RTP
// it put on the transport, in order.
std::vector<std::vector<uint8_t>> SendBlocks(const Codec& codec) {
  rqse_context context;
  testing::CaptureTransport capture;
  RtpTransportControllerSend transport(webrtc::Clock::GetRealTimeClock(),
                                       nullptr, 1000000, 50000, 5000000,
                                       &context, 4);
  AudioSendStreamConfig config;
  config.ssrc = kSsrc;
  config.track_name = "halden_audio";
  config.cname = "cname";
  config.context = &context;
  config.extensions = {{kAudioLevelUri, kLevelId}};
  config.payload_name = codec.name;
  config.pt = codec.pt;
  config.def_bw = 32000;
  config.spl_rt = codec.rate;
  config.chn_cnt = codec.sdp_channels ? codec.sdp_channels : 1;
  config.transport = &capture;
  config.transport_controller = &transport;
  AudioSendStreamImpl stream(config);
  stream.Start();
  // Packets leave through the pacer, which the call would run on its own
  // thread.
  PacedSender* pacer = transport.GetCongestionController()->GetPacer();
  std::unique_ptr<ProcessThread> pacer_thread =
      ProcessThread::Create("RQSE_PacerThread");
  pacer_thread->RegisterModule(pacer, RTC_FROM_HERE);
  pacer_thread->Start();

  BlockEncoder encoder(codec);
  uint32_t ts = 0;
  for (int i = 0; i < kLoudFrames + kSilentFrames; ++i) {
    const bool loud = i < kLoudFrames;
    const std::vector<uint8_t> payload = encoder.Encode(loud);
    rqse_audio_frame f{};
    f.frame_kind = 1;
    f.timestamp = ts;
    f.capture_time_us = rtc::TimeMicros();
    f.pt = codec.pt;
    f.ssrc = kSsrc;
    f.data = payload.data();
    f.length = static_cast<uint32_t>(payload.size());
    f.byte = loud ? kLoudLevel : kSilentLevel;
    EXPECT_TRUE(stream.SendAudioData(f)) << i;
    ts += encoder.samples();
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::vector<uint8_t>> rtp;
  while (std::chrono::steady_clock::now() < deadline) {
    rtp.clear();
    for (const auto& s : capture.sent())
      if (!s.rtcp)
        rtp.push_back(s.bytes);
    if (rtp.size() >= static_cast<size_t>(kLoudFrames + kSilentFrames))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pacer_thread->Stop();
  pacer_thread->DeRegisterModule(pacer);
  return rtp;
}

class AudioSendPeerTest : public ::testing::TestWithParam<Codec> {};

TEST_P(AudioSendPeerTest, FfmpegDecodesTheToneAndTheWireCarriesItsLevels) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"ffmpeg"}));
  const Codec codec = GetParam();
  const std::vector<std::vector<uint8_t>> rtp = SendBlocks(codec);
  ASSERT_EQ(static_cast<size_t>(kLoudFrames + kSilentFrames), rtp.size());

  // The levels as an independent reader finds them: every packet has one,
  // the tone's for its blocks and silence's for the rest. ffmpeg reads no
  // redundancy packets: it is given their primary blocks.
  std::vector<std::vector<uint8_t>> plain;
  for (size_t i = 0; i < rtp.size(); ++i) {
    SCOPED_TRACE(i);
    bool voice = false;
    const std::optional<uint8_t> level = WireAudioLevel(rtp[i], &voice);
    ASSERT_TRUE(level.has_value());
    EXPECT_EQ(i < static_cast<size_t>(kLoudFrames) ? kLoudLevel : kSilentLevel,
              *level);
    ASSERT_EQ(kRedPt, rtp[i][1] & 0x7f);
    plain.push_back(PrimaryOf(rtp[i]));
    ASSERT_GT(plain.back().size(), 12u);
    EXPECT_EQ(codec.pt, plain.back()[1] & 0x7f);
  }

  ::test::ScopedTempDir dir;
  const int port = FreeRtpPort();
  ASSERT_GT(port, 0);
  const std::string sdp = dir.path() + "/in.sdp";
  {
    std::ofstream out(sdp);
    out << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=peer\r\n"
        << "c=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        << "m=audio " << port << " RTP/AVP " << int{codec.pt} << "\r\n"
        << "a=rtpmap:" << int{codec.pt} << " " << codec.name << "/"
        << codec.rate;
    if (codec.sdp_channels)
      out << "/" << codec.sdp_channels;
    out << "\r\n";
  }
  std::string err;
  int code = -1;
  auto decoded = std::async(std::launch::async, [&] {
    return ::test::RunProgram(
        {"ffmpeg", "-nostdin", "-v", "error", "-c:a", codec.ffmpeg_decoder,
         "-protocol_whitelist", "file,udp,rtp", "-i", sdp, "-f", "s16le", "-ac",
         "1", "-ar", std::to_string(codec.rate), "pipe:1"},
        &code, &err);
  });
  // ffmpeg binds both ports before it reads; what arrives then waits in
  // its socket.
  EXPECT_TRUE(WaitUnless(decoded, [&] {
    return UdpReceiveQueue(port) >= 0 && UdpReceiveQueue(port + 1) >= 0;
  }));
  // The pacer may send a packet ahead of its turn; ffmpeg drops what comes
  // behind it, so it is given them in sequence order, as a jitter buffer
  // would read them.
  std::sort(plain.begin(), plain.end(), [](const auto& a, const auto& b) {
    return ((a[2] << 8) | a[3]) < ((b[2] << 8) | b[3]);
  });
  for (const auto& p : plain)
    SendUdp(port, p);
  // ffmpeg may read RTCP before RTP, so its input is ended by a BYE (after a
  // receiver report: it reads no RTCP shorter than an RTP header) only once
  // it has read every RTP packet. Were the BYE lost, it gives up by itself
  // after 10 s without input.
  EXPECT_TRUE(WaitUnless(decoded, [&] { return UdpReceiveQueue(port) == 0; }));
  const uint8_t bye[16] = {0x80, 201, 0, 1, 0x5e, 0xed, 0x00, 0x01,
                           0x81, 203, 0, 1, 0x5e, 0xed, 0x00, 0x01};
  SendUdp(port + 1, std::vector<uint8_t>(bye, bye + sizeof(bye)));
  const std::string raw = decoded.get();
  EXPECT_EQ(0, code) << err;
  EXPECT_EQ("", err);

  const std::vector<int16_t> pcm(
      reinterpret_cast<const int16_t*>(raw.data()),
      reinterpret_cast<const int16_t*>(raw.data() + raw.size() / 2 * 2));
  const size_t block = codec.rate * kFrameMs / 1000;
  // Every block decodes: within one block of what was sent.
  EXPECT_NEAR(static_cast<double>(kLoudFrames + kSilentFrames),
              static_cast<double>(pcm.size()) / block, 1.0);
  ASSERT_GE(pcm.size(), block * (kLoudFrames + kSilentFrames - 1));
  if (std::string(codec.name) == "opus") {
    // ffmpeg decodes with libopus: sample for sample what a direct decode of
    // the same payloads gives, within rounding.
    int dec_err = 0;
    OpusDecoder* dec = opus_decoder_create(codec.rate, 1, &dec_err);
    ASSERT_TRUE(dec);
    std::vector<int16_t> direct;
    for (const auto& p : plain) {
      std::vector<int16_t> out(5760);
      const size_t header =
          12 + 4 * (p[0] & 0x0f) +
          ((p[0] & 0x10) ? 4 + 4 * ((p[14] << 8) | p[15]) : 0);
      const int n = opus_decode(dec, p.data() + header,
                                static_cast<opus_int32>(p.size() - header),
                                out.data(), 5760, 0);
      EXPECT_EQ(static_cast<int>(block), n);
      direct.insert(direct.end(), out.begin(), out.begin() + std::max(n, 0));
    }
    opus_decoder_destroy(dec);
    ASSERT_EQ(direct.size(), pcm.size());
    int max_diff = 0;
    for (size_t i = 0; i < pcm.size(); ++i)
      max_diff = std::max(max_diff, std::abs(pcm[i] - direct[i]));
    EXPECT_LE(max_diff, 1);
  }
  // Past the codec's start-up, the loud part is the tone at its level...
  double share = 0, rms = 0;
  ToneMeasure(pcm.data() + 5 * block, (kLoudFrames - 8) * block, codec.rate,
              kToneHz, &share, &rms);
  EXPECT_GT(share, 0.95);
  EXPECT_NEAR(kAmplitude / std::numbers::sqrt2, rms, kAmplitude * 0.1);
  // ...and the silent part stays silent.
  ToneMeasure(pcm.data() + (kLoudFrames + 3) * block,
              (kSilentFrames - 5) * block, codec.rate, kToneHz, &share, &rms);
  EXPECT_LT(rms, 100);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs,
    AudioSendPeerTest,
    ::testing::Values(Codec{"opus", 111, 48000, 2, "libopus"},
                      Codec{"PCMU", 0, 8000, 0, "pcm_mulaw"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace webrtc_qos::test_audio_send_peer
