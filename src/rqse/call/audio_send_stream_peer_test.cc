// The audio send stream's RTP read by programs we did not write: ffmpeg
// receives it over loopback UDP through an SDP file and decodes the speech
// we sent, and a python3 reader that shares nothing with the RTP packet
// model finds the audio levels on the wire.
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/time_utils.h"
#include "base/system_wrappers/clock.h"
#include "base/testing/espeak_speech.h"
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
constexpr int kFrameMs = 20;
constexpr int kSilentFrames = 10;  // after the speech
constexpr uint8_t kLevelId = 1;
constexpr uint8_t kSilentLevel = 127;
// The stream wraps its frames in redundancy packets of this payload type.
constexpr uint8_t kRedPt = 127;
constexpr char kPhrase[] = "Turn left at the next light.";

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
  // How closely the decoded speech must follow what was sent (measured:
  // Opus at 32 kbit/s 0.98, G.711 0.9999).
  double min_correlation;
};

// Encodes 20 ms blocks of PCM for one codec.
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

  std::vector<uint8_t> Encode(const int16_t* pcm, size_t n) {
    if (!opus_) {
      std::vector<uint8_t> out(n);
      for (size_t i = 0; i < n; ++i)
        out[i] = MuLaw(pcm[i]);
      return out;
    }
    std::vector<uint8_t> out(1500);
    const int len = opus_encode(opus_, pcm, static_cast<int>(n), out.data(),
                                static_cast<int>(out.size()));
    out.resize(len > 0 ? len : 0);
    return out;
  }

 private:
  const Codec codec_;
  OpusEncoder* opus_ = nullptr;
};

// A block's audio level as a sender computes it: its RMS in -dBov, 127 for
// digital silence.
uint8_t LevelOf(const int16_t* x, size_t n) {
  double energy = 0;
  for (size_t i = 0; i < n; ++i)
    energy += static_cast<double>(x[i]) * x[i];
  if (energy == 0)
    return kSilentLevel;
  const double dbov = 10 * std::log10(energy / n / (32768.0 * 32768.0));
  return static_cast<uint8_t>(std::clamp(std::lround(-dbov), 0L, 127L));
}

// Reads the one-byte header extensions of RTP packets stored as a 2-byte
// length and the bytes, and prints each packet's sequence number and the
// level (and voice bit) under the given id, or "-" when it carries none.
constexpr char kLevelReader[] = R"py(
import struct, sys
data, ext_id = open(sys.argv[1], 'rb').read(), int(sys.argv[2])
i = 0
while i < len(data):
    (n,) = struct.unpack('>H', data[i:i + 2])
    p = data[i + 2:i + 2 + n]
    i += 2 + n
    (seq,) = struct.unpack('>H', p[2:4])
    found = '-'
    if p[0] & 0x10:
        at = 12 + 4 * (p[0] & 0x0f)
        profile, words = struct.unpack('>HH', p[at:at + 4])
        j, end = at + 4, min(at + 4 + 4 * words, len(p))
        while profile == 0xBEDE and j < end:
            if p[j] == 0:
                j += 1
                continue
            eid, length = p[j] >> 4, (p[j] & 0x0f) + 1
            if eid == 15:
                break
            if eid == ext_id and length == 1 and j + 1 < end:
                found = '%d %d' % (p[j + 1] & 0x7f, p[j + 1] >> 7)
            j += 1 + length
    print(seq, found)
)py";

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

// The highest normalised cross-correlation of `got` against `sent`, over
// delays of `got` from 0 to `max_lag` samples (a codec's look-ahead).
double BestCorrelation(const std::vector<int16_t>& sent,
                       const std::vector<int16_t>& got,
                       size_t max_lag) {
  double best = 0;
  for (size_t lag = 0; lag <= max_lag; ++lag) {
    double sg = 0, ss = 0, gg = 0;
    for (size_t i = 0; i < sent.size() && i + lag < got.size(); ++i) {
      sg += static_cast<double>(sent[i]) * got[i + lag];
      ss += static_cast<double>(sent[i]) * sent[i];
      gg += static_cast<double>(got[i + lag]) * got[i + lag];
    }
    if (ss > 0 && gg > 0)
      best = std::max(best, sg / std::sqrt(ss * gg));
  }
  return best;
}

double Rms(const int16_t* x, size_t n) {
  double energy = 0;
  for (size_t i = 0; i < n; ++i)
    energy += static_cast<double>(x[i]) * x[i];
  return std::sqrt(energy / std::max<size_t>(n, 1));
}

// Sends `pcm` in 20 ms blocks, each with its level, through a started audio
// send stream and returns the RTP it put on the transport, in wire order.
std::vector<std::vector<uint8_t>> SendBlocks(const Codec& codec,
                                             const std::vector<int16_t>& pcm,
                                             std::vector<uint8_t>* levels) {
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
  const size_t block = codec.rate * kFrameMs / 1000;
  const size_t frames = pcm.size() / block;
  uint32_t ts = 0;
  for (size_t i = 0; i < frames; ++i) {
    const std::vector<uint8_t> payload =
        encoder.Encode(pcm.data() + i * block, block);
    levels->push_back(LevelOf(pcm.data() + i * block, block));
    rqse_audio_frame f{};
    f.frame_kind = 1;
    f.timestamp = ts;
    f.capture_time_us = rtc::TimeMicros();
    f.pt = codec.pt;
    f.ssrc = kSsrc;
    f.data = payload.data();
    f.length = static_cast<uint32_t>(payload.size());
    f.byte = levels->back();
    EXPECT_TRUE(stream.SendAudioData(f)) << i;
    ts += static_cast<uint32_t>(block);
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::vector<uint8_t>> rtp;
  while (std::chrono::steady_clock::now() < deadline) {
    rtp.clear();
    for (const auto& s : capture.sent())
      if (!s.rtcp)
        rtp.push_back(s.bytes);
    if (rtp.size() >= frames)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pacer_thread->Stop();
  pacer_thread->DeRegisterModule(pacer);
  return rtp;
}

class AudioSendPeerTest : public ::testing::TestWithParam<Codec> {};

TEST_P(AudioSendPeerTest, FfmpegDecodesTheSpeechAndTheWireCarriesItsLevels) {
  TAVO_REQUIRE_PEERS(
      ::test::MissingProgramsReason({"ffmpeg", "python3", "espeak-ng", "sox"}));
  const Codec codec = GetParam();
  const size_t block = codec.rate * kFrameMs / 1000;
  // The phrase in whole blocks, then silence.
  std::vector<int16_t> sent =
      tavo_test::EspeakSpeech(kPhrase, "en-us", codec.rate);
  ASSERT_GT(sent.size(), 50 * block);
  sent.resize((sent.size() / block + kSilentFrames) * block, 0);
  const size_t frames = sent.size() / block;
  std::vector<uint8_t> levels;
  const std::vector<std::vector<uint8_t>> rtp =
      SendBlocks(codec, sent, &levels);
  ASSERT_EQ(frames, rtp.size());

  // The levels as a python3 reader finds them on the wire: every packet
  // carries its block's, in sequence order from the first.
  ::test::ScopedTempDir dir;
  const std::string packets = dir.path() + "/rtp.bin";
  const std::string reader = dir.path() + "/levels.py";
  {
    std::ofstream out(packets, std::ios::binary);
    for (const auto& p : rtp)
      out << static_cast<char>(p.size() >> 8) << static_cast<char>(p.size())
          << std::string(p.begin(), p.end());
    std::ofstream(reader) << kLevelReader;
  }
  int reader_code = -1;
  std::string reader_err;
  std::istringstream read(
      ::test::RunProgram({"python3", reader, packets, std::to_string(kLevelId)},
                         &reader_code, &reader_err));
  ASSERT_EQ(0, reader_code) << reader_err;
  std::vector<int> wire_levels(frames, -1);
  const uint16_t first_seq =
      static_cast<uint16_t>((rtp[0][2] << 8) | rtp[0][3]);
  for (size_t i = 0; i < frames; ++i) {
    int seq = 0, level = -1, voice = -1;
    read >> seq;
    ASSERT_TRUE(read >> level >> voice) << "packet " << seq << ": no level";
    const uint16_t index = static_cast<uint16_t>(seq - first_seq);
    ASSERT_LT(index, frames) << seq;
    wire_levels[index] = level;
    EXPECT_EQ(1, voice) << seq;  // every frame is sent as speech
  }
  EXPECT_EQ(std::vector<int>(levels.begin(), levels.end()), wire_levels);
  // The phrase has loud and quiet blocks, and silence ends it.
  EXPECT_LT(*std::min_element(levels.begin(), levels.end()), 30);
  EXPECT_EQ(kSilentLevel, levels.back());

  // The wire carries the packets in sequence order: none overtakes one
  // queued before it, not even as pacing ends early in the stream.
  for (size_t i = 0; i < rtp.size(); ++i)
    EXPECT_EQ(i,
              static_cast<uint16_t>(((rtp[i][2] << 8) | rtp[i][3]) - first_seq))
        << "wire position " << i;

  // ffmpeg reads no redundancy packets: it is given their primary blocks.
  std::vector<std::vector<uint8_t>> plain;
  for (size_t i = 0; i < rtp.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(kRedPt, rtp[i][1] & 0x7f);
    plain.push_back(PrimaryOf(rtp[i]));
    ASSERT_GT(plain.back().size(), 12u);
    EXPECT_EQ(codec.pt, plain.back()[1] & 0x7f);
  }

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
    out << "\r\na=extmap:" << int{kLevelId} << " " << kAudioLevelUri << "\r\n";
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
  // Every block decodes: within one block of what was sent.
  EXPECT_NEAR(static_cast<double>(frames),
              static_cast<double>(pcm.size()) / block, 1.0);
  ASSERT_GE(pcm.size(), block * (frames - 1));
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
  // The speech comes out as the speech went in, allowing for the codec's
  // look-ahead (Opus: 6.5 ms), at about its level...
  const size_t speech = (frames - kSilentFrames) * block;
  const std::vector<int16_t> sent_speech(sent.begin(), sent.begin() + speech);
  const double corr = BestCorrelation(sent_speech, pcm, block / 2);
  RecordProperty("correlation", std::to_string(corr));
  EXPECT_GT(corr, codec.min_correlation) << corr;
  const double gain_db =
      20 * std::log10(Rms(pcm.data(), speech) / Rms(sent.data(), speech));
  EXPECT_NEAR(0, gain_db, 2.0);
  // ...and the silence after it stays silent.
  EXPECT_LT(Rms(pcm.data() + speech + 3 * block, (kSilentFrames - 5) * block),
            100);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs,
    AudioSendPeerTest,
    ::testing::Values(Codec{"opus", 111, 48000, 2, "libopus", 0.95},
                      Codec{"PCMU", 0, 8000, 0, "pcm_mulaw", 0.995}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace webrtc_qos::test_audio_send_peer
