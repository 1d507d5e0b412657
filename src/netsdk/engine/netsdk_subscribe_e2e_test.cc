// A publisher and a subscriber engine through test/servers/rtc_standin.py
// (answering as a Kolt server and relaying media): the real engines,
// transport, signaling, QoS plugin, QoS object and engine handles on both
// sides. The publisher writes an H.264 stream made by ffmpeg's libx264 and
// Opus frames made with libopus; the subscriber's pulled video frames are
// decoded by ffmpeg and compared with the published pictures. Its audio
// blocks are pulled too, and reported (they stay silent while the engine's
// receive streams have no audio decoder).
//
// The CI runs are 1 s of media on a lossless relay (twice: once joined
// before the first frame, once meeting media before its subscribe answer)
// and 4 s through the relay's seeded 5 % loss.
// TAVO_SUBSCRIBE_E2E_SECONDS=<n> makes the runs n seconds long
// (scripts/soak.sh runs 30 s).
//
// What the lossy run counts is what retransmission must bring back, and
// nothing the receiver may give up by design:
//  - The stream has one key frame, the first. A later one would let the
//    receiver skip the frames before it whose packets are still missing
//    when it completes (their requests end with its continuity); under
//    load the packets arrive in bursts, so which frames that costs
//    depends on timing.
//  - A few frames follow the counted ones through a lossless relay: a
//    lost packet shows only by a later one, so the loss of the last
//    counted frame's packet would otherwise never be requested.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <opus/opus.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netsdk/common/media_event.h"
#include "netsdk/common/testing/netsdk_log_capture.h"
#include "netsdk/engine/netsdk_engine.h"
#include "netsdk/qos/qos_plugin.h"
#include "netsdk/transport/testing/standin.h"
#include "rqse/rqse_handle.h"
#include "rqse/video/video_send_stream.h"
#include "rqse/video_dynamic_control/video_dynamic_control.h"
#include "testing/pcap_writer.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace zephnet::test_subscribe_e2e {

using zephnet_test::ScopedNetsdkLog;
using zephnet_test::Standin;

constexpr int kFps = 30;
constexpr int kAudioFrameMs = 20;
// Published after the counted frames, only to reveal a loss among the last
// of them (see the top of the file).
constexpr int kTailFrames = 10;
constexpr char kVideoLabel[] = "duv video";
constexpr char kAudioLabel[] = "duv audio";

// `ci` seconds unless TAVO_SUBSCRIBE_E2E_SECONDS asks for more.
int RunSeconds(int ci) {
  const char* v = std::getenv("TAVO_SUBSCRIBE_E2E_SECONDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : ci;
}

// The fixture's access units in decoding order (Annex B, one picture each:
// libx264 writes one slice per picture with one thread).
std::vector<std::vector<uint8_t>> SplitAccessUnits(const std::string& h264) {
  std::vector<std::vector<uint8_t>> units;
  std::vector<uint8_t> current;
  const auto* b = reinterpret_cast<const uint8_t*>(h264.data());
  const size_t n = h264.size();
  std::vector<size_t> starts;  // offsets of 00 00 01, with a 4-byte form's 0
  for (size_t i = 0; i + 3 <= n; ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      starts.push_back(i > 0 && b[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : n;
    const size_t header = starts[k] + (b[starts[k] + 2] == 1 ? 3 : 4);
    current.insert(current.end(), b + starts[k], b + end);
    const int type = header < n ? (b[header] & 0x1f) : 0;
    if (type == 1 || type == 5) {
      units.push_back(std::move(current));
      current.clear();
    }
  }
  return units;
}

// Whether an access unit holds an IDR slice.
bool HasIdrSlice(const std::vector<uint8_t>& unit) {
  for (size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 &&
        (unit[i + 3] & 0x1f) == 5) {
      return true;
    }
  }
  return false;
}

// One "md5" per decoded picture of an Annex B file, or per picture of a
// raw I420 file of `raw_size` ("WxH").
std::vector<std::string> FrameMd5(const std::string& path,
                                  const std::string& raw_size = "") {
  int code = -1;
  std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
  if (raw_size.empty()) {
    argv.insert(argv.end(), {"-f", "h264"});
  } else {
    argv.insert(argv.end(),
                {"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", raw_size});
  }
  argv.insert(argv.end(), {"-i", path, "-f", "framemd5", "-"});
  const std::string out = test::RunProgram(argv, &code);
  std::vector<std::string> md5;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    md5.push_back(line.substr(line.rfind(',') + 1));
  }
  return md5;
}

// The subscriber's side: received frames, pulled audio, events, statistics.
class Subscriber : public ZephNetCallBack, public VideoPacketCallback {
 public:
  void OnSubscribeResult(const StreamResult& result, int code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    subscribe_codes.push_back(code);
    changed_.notify_all();
  }
  void OnPublishResult(const StreamResult& result, int code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    publish_codes.push_back(code);
    for (int i = 0; i < result.stream.video_track_count; ++i) {
      const auto& t = result.stream.video_tracks[i];
      if (!t.descs.empty())
        ssrcs[t.track_label] = t.descs[0].ssrc;
    }
    for (int i = 0; i < result.stream.audio_track_count; ++i) {
      const auto& t = result.stream.audio_tracks[i];
      if (!t.descs.empty())
        ssrcs[t.track_label] = t.descs[0].ssrc;
    }
    stream_id = result.stream.stream_id;
    changed_.notify_all();
  }
  void OnMediaEvents(NetEventBase* event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events.push_back(event->evt);
    if (auto* s = dynamic_cast<NetStats*>(event)) {
      for (const NetStats::ReceiveStream& r : s->receive_streams) {
        if (r.is_audio) {
          audio_packets = r.packets;
          audio_lost = r.lost;
        }
      }
    }
  }
  void OnPacket(int32_t,
                const std::string&,
                uint32_t,
                const rtc::scoped_refptr<Packet>& packet) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto* v = dynamic_cast<VideoPacket*>(packet.get())) {
      frames.emplace_back(v->buffer->payload(),
                          v->buffer->payload() + v->buffer->size());
    } else if (auto* a = dynamic_cast<AudioPacket*>(packet.get())) {
      ++audio_blocks;
      if (a->buffer && a->buffer->size() > 0) {
        const auto* pcm =
            reinterpret_cast<const int16_t*>(a->buffer->payload());
        for (int i = 0; i < a->buffer->size() / 2; ++i)
          audio_peak = std::max(audio_peak, std::abs(static_cast<int>(pcm[i])));
        // Mono blocks are kept for the tone check (bounded: 30 s at 48 kHz).
        if (a->channels == 1 && audio_pcm.size() < 48000u * 30) {
          audio_rate = a->sample_rate;
          audio_pcm.insert(audio_pcm.end(), pcm, pcm + a->buffer->size() / 2);
        }
      }
    }
    changed_.notify_all();
  }
  template <class Pred>
  bool WaitFor(Pred done, int seconds = 20) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds),
                             [&] { return done(); });
  }
  std::mutex& mutex() { return mutex_; }

  std::vector<int> subscribe_codes;
  std::vector<int> publish_codes;
  std::map<std::string, uint32_t> ssrcs;
  int32_t stream_id = -1;
  std::vector<int32_t> events;
  std::vector<std::vector<uint8_t>> frames;
  int audio_blocks = 0;
  int audio_peak = 0;
  int32_t audio_rate = 0;
  std::vector<int16_t> audio_pcm;
  uint32_t audio_packets = 0;
  uint32_t audio_lost = 0;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

StreamParam Tracks(const std::string& url) {
  StreamParam p;
  p.url = url;
  p.video_track_count = 1;
  p.video_tracks[0].track_label = kVideoLabel;
  p.video_tracks[0].type = 2;
  p.video_tracks[0].codec = kCodecH264;
  p.video_tracks[0].bitrate_bps = 1200000;
  p.audio_track_count = 1;
  p.audio_tracks[0].track_label = kAudioLabel;
  p.audio_tracks[0].type = 1;
  p.audio_tracks[0].codec = kCodecOpus;
  p.audio_tracks[0].channels = 1;
  p.audio_tracks[0].bitrate_bps = 64000;
  p.audio_tracks[0].sample_rate = 48000;
  return p;
}

// Whether the publishing engine's video stream `ssrc` may send: its dynamic
// control holds frames back until the first bandwidth share reached it, and
// a key frame refused then is gone (this pre-encoded source cannot answer
// the subscriber's key-frame requests), so the source starts once it may.
bool VideoMaySend(NetsdkEngine* engine, uint32_t ssrc) {
  ZephrtcQos* qos =
      engine->qos_plugin() ? engine->qos_plugin()->qos() : nullptr;
  rqse_handle_s* h = qos ? qos->handle() : nullptr;
  if (!h)
    return false;
  std::lock_guard<std::recursive_mutex> lock(h->pub_lock);
  auto it = h->send_video_streams.find(ssrc);
  if (it == h->send_video_streams.end() || !it->second.stream ||
      !it->second.stream->dynamic_control)
    return false;
  return it->second.stream->dynamic_control->GetStatus().allowed != 0;
}

// The application's decoder of a received Opus track (which codecs it
// decodes is the application's matter): 16-bit PCM at the track's rate and
// channel count; a concealment request (no bytes, or marked) asks libopus
// for 20 ms of concealment.
class OpusTrackDecoder : public QosAudioDecoder {
 public:
  OpusTrackDecoder(uint32_t rate, uint32_t channels)
      : rate_(rate), channels_(channels) {
    int error = 0;
    decoder_ = opus_decoder_create(static_cast<opus_int32>(rate),
                                   static_cast<int>(channels), &error);
    if (error != OPUS_OK)
      decoder_ = nullptr;
  }
  ~OpusTrackDecoder() override {
    if (decoder_)
      opus_decoder_destroy(decoder_);
  }
  int Decode(AudioPacket* in, AudioPacket* out, int32_t) override {
    if (!decoder_ || !out || !out->buffer || channels_ == 0)
      return -1;
    const int room = out->buffer->capacity() / 2 / static_cast<int>(channels_);
    const bool conceal =
        !in || in->option_c == 1 || !in->buffer || in->buffer->size() <= 0;
    const int frame =
        conceal ? std::min(room, static_cast<int>(rate_ / 50)) : room;
    const int n = opus_decode(
        decoder_, conceal ? nullptr : in->buffer->payload(),
        conceal ? 0 : in->buffer->size(),
        reinterpret_cast<opus_int16*>(out->buffer->payload()), frame, 0);
    if (n < 0)
      return -1;
    out->buffer->set_size(n * 2 * static_cast<int>(channels_));
    return 0;
  }

 private:
  const uint32_t rate_;
  const uint32_t channels_;
  OpusDecoder* decoder_ = nullptr;
};

class OpusDecoderFactory : public QosAudioDecoderFactory {
 public:
  QosAudioDecoder* Create(int32_t codec,
                          uint32_t sample_rate,
                          uint32_t channels,
                          int32_t) override {
    if (codec != kCodecOpus)
      return nullptr;
    return new OpusTrackDecoder(sample_rate, channels);
  }
};

std::unique_ptr<NetsdkEngine> StartEngine(Subscriber* user, bool receive) {
  static OpusDecoderFactory opus;
  // The engine hands the pointer on as the QoS object's factory.
  QosAudioDecoderFactory* opus_factory = &opus;
  EngineConfig config;
  config.config = {{"qos_stats_interval", "1000"}};
  auto engine = std::make_unique<NetsdkEngine>(config, false);
  EXPECT_EQ(0,
            engine->Start(receive ? opus_factory : nullptr, user,
                          receive ? user : nullptr, receive ? user : nullptr));
  UserConfig plain;
  plain.type = 3;
  plain.word5 = 2;
  EXPECT_EQ(0, engine->SetUserConfig(plain));
  return engine;
}

// The share of the signal's energy at `hz`: Goertzel over 20 ms windows
// summed (the jitter buffer's stretching shifts the phase between windows),
// against the whole energy. A clean tone gives about 1, silence 0.
double ToneShare(const std::vector<int16_t>& pcm, int32_t rate, double hz) {
  if (rate <= 0)
    return 0;
  const size_t n = static_cast<size_t>(rate / 50);
  const double coeff = 2 * std::cos(2 * M_PI * hz / rate);
  double tone = 0;
  double total = 0;
  for (size_t start = 0; start + n <= pcm.size(); start += n) {
    double s1 = 0;
    double s2 = 0;
    for (size_t i = start; i < start + n; ++i) {
      const double x = pcm[i];
      total += x * x;
      const double s0 = x + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    tone += 2 * (s1 * s1 + s2 * s2 - coeff * s1 * s2) / static_cast<double>(n);
  }
  return total > 0 ? tone / total : 0;
}

// The stand-in's tap: a copy of every RTP packet its relay forwards, kept
// with its arrival time.
class TapReceiver {
 public:
  TapReceiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    const int buffer = 8 << 20;
    if (fd_ < 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer)) != 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~TapReceiver() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    if (fd_ >= 0)
      close(fd_);
  }
  TapReceiver(const TapReceiver&) = delete;
  TapReceiver& operator=(const TapReceiver&) = delete;

  uint16_t port() const { return port_; }
  // (arrival in µs since the tap opened, datagram), in arrival order.
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> Packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  // Packets of `ssrc` with the marker bit: the video frames that ended.
  size_t Markers(uint32_t ssrc) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(
        std::count_if(packets_.begin(), packets_.end(), [&](const auto& p) {
          return Ssrc(p.second) == ssrc && (p.second[1] & 0x80);
        }));
  }
  static uint32_t Ssrc(const std::vector<uint8_t>& p) {
    return p.size() < 12 ? 0
                         : (uint32_t{p[8]} << 24 | uint32_t{p[9]} << 16 |
                            uint32_t{p[10]} << 8 | p[11]);
  }

 private:
  void Run() {
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0)
        continue;
      const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 12)
        continue;
      const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
      std::lock_guard<std::mutex> lock(mutex_);
      packets_.emplace_back(
          us, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> packets_;
};

// The media packets of one SSRC (padding-only ones left out: they carry
// nothing to depacketize), each sequence number once, in sequence order
// from the first; what a depacketizer with no jitter buffer can take.
std::vector<std::pair<int64_t, std::vector<uint8_t>>> MediaInOrder(
    const std::vector<std::pair<int64_t, std::vector<uint8_t>>>& packets,
    uint32_t ssrc) {
  std::map<uint16_t, std::pair<int64_t, std::vector<uint8_t>>> by_seq;
  int first = -1;
  for (const auto& p : packets) {
    const std::vector<uint8_t>& b = p.second;
    if (TapReceiver::Ssrc(b) != ssrc)
      continue;
    size_t header = 12 + 4 * static_cast<size_t>(b[0] & 0x0f);
    if ((b[0] & 0x10) && b.size() >= header + 4)
      header += 4 + 4 * static_cast<size_t>(b[header + 2] << 8 | b[header + 3]);
    const size_t padding = (b[0] & 0x20) ? b.back() : 0;
    if (header + padding >= b.size())
      continue;
    const uint16_t seq = static_cast<uint16_t>(b[2] << 8 | b[3]);
    if (first < 0)
      first = seq;
    // Keyed by distance from the first number: the map's order is then
    // the stream's, across a wrap.
    by_seq.emplace(static_cast<uint16_t>(seq - first), p);
  }
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> out;
  for (auto& [distance, p] : by_seq)
    out.push_back(std::move(p));
  return out;
}

// What the QoS bridge's row adds to a run: the subscribe answer is held
// until the subscriber has been relayed the first frames, the stand-in's
// tap is decoded by GStreamer, and the statistics lines are read.
struct RowFigures {
  // Video frames the tap saw end before the subscribe answer was released,
  // and whether the subscriber had an answer by then (it must not).
  size_t frames_before_answer = 0;
  bool answered_early = false;
  // Packets the subscriber cached per SSRC ("cached rtp pkt" lines).
  std::map<uint32_t, size_t> cached;
  // GStreamer's pictures from the tap's video, and every published one
  // (the tail included: the tap sees it all).
  std::vector<std::string> tap_md5;
  std::vector<std::string> published_md5;
  std::string gst_output;
  // Per published SSRC: the sent packets and bytes the publisher's
  // "netsdk_stats:" lines add up to, and what the tap received of it.
  std::map<uint32_t, std::pair<uint64_t, uint64_t>> sent;
  std::map<uint32_t, std::pair<uint64_t, uint64_t>> tapped;
  uint32_t video_ssrc = 0;
  uint32_t audio_ssrc = 0;
};

struct RunFigures {
  size_t published = 0;  // counted frames, the tail not included
  size_t pulled = 0;
  size_t first_pulled = 0;  // index in the fixture of the first frame pulled
  size_t pictures_ok = 0;   // pulled frames decoding to a published picture
  std::vector<std::string> fixture_md5;
  std::vector<std::string> pulled_md5;
  std::string relayed;
  uint32_t audio_packets = 0;
  uint32_t audio_lost = 0;
  // Distinct audio sequence numbers the relay had for the subscriber, and
  // those of them of which no copy was forwarded.
  uint32_t audio_numbers = 0;
  uint32_t audio_never_forwarded = 0;
  int audio_blocks = 0;
  int audio_peak = 0;
  double tone_share = 0;  // of the pulled audio's energy, at 440 Hz
  bool first_frame_event = false;
  bool stats_event = false;
};

// The row's figures, read once both engines stopped: the subscriber's
// cache lines, the publisher's statistics lines, and the tap's video
// decoded by GStreamer (its own depacketizer and decoder) to raw pictures.
void FillRow(ScopedNetsdkLog* log,
             TapReceiver* tap,
             Subscriber& publisher,
             const std::string& dir,
             RowFigures* row) {
  row->video_ssrc = publisher.ssrcs[kVideoLabel];
  row->audio_ssrc = publisher.ssrcs[kAudioLabel];
  const auto packets = tap->Packets();
  for (const auto& [us, p] : packets) {
    auto& t = row->tapped[TapReceiver::Ssrc(p)];
    t.first += 1;
    t.second += p.size();
  }
  for (const std::string& line : log->Lines()) {
    const size_t cached = line.find("cached rtp pkt, ssrc=");
    unsigned ssrc = 0;
    size_t n = 0;
    if (cached != std::string::npos &&
        std::sscanf(line.c_str() + cached, "cached rtp pkt, ssrc=%u, size=%zu",
                    &ssrc, &n) == 2)
      row->cached[ssrc] += n;
    // {pub=<msid> ssrc=<n> sp=<n> sb=<n> ...}, one per published track.
    for (size_t at = line.find("{pub="); at != std::string::npos;
         at = line.find("{pub=", at + 1)) {
      const size_t from = line.find(" ssrc=", at);
      unsigned long long sp = 0;
      unsigned long long sb = 0;
      if (from != std::string::npos &&
          std::sscanf(line.c_str() + from, " ssrc=%u sp=%llu sb=%llu", &ssrc,
                      &sp, &sb) == 3) {
        row->sent[ssrc].first += sp;
        row->sent[ssrc].second += sb;
      }
    }
  }

  const auto video = MediaInOrder(packets, row->video_ssrc);
  if (video.empty())
    return;
  const std::string pcap_path = dir + "/tap.pcap";
  {
    test::PcapWriter pcap(pcap_path, test::PcapWriter::Link::kRawIp);
    for (const auto& [us, p] : video)
      pcap.WriteUdp(p.data(), p.size(), us, 40000, 50000);
  }
  const std::string yuv = dir + "/tap.yuv";
  int code = -1;
  std::string err;
  row->gst_output = test::RunProgram(
      {"gst-launch-1.0", "-q", "filesrc", "location=" + pcap_path, "!",
       "pcapparse", "!",
       "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,"
       "payload=" +
           std::to_string(video.front().second[1] & 0x7f),
       "!", "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!",
       "video/x-raw,format=I420", "!", "filesink", "location=" + yuv},
      &code, &err);
  row->gst_output += err;
  if (code == 0)
    row->tap_md5 = FrameMd5(yuv, "320x240");
}

// Empty when GStreamer has the row's elements, else which it lacks (they
// come from three plug-in packages).
std::string MissingGstElements() {
  std::string reason = test::MissingProgramsReason({"gst-inspect-1.0"});
  if (!reason.empty())
    return reason;
  for (const char* element :
       {"pcapparse", "rtph264depay", "h264parse", "avdec_h264"}) {
    int code = -1;
    test::RunProgram({"gst-inspect-1.0", "--exists", element}, &code);
    if (code != 0)
      reason += std::string(reason.empty() ? "" : ", ") + element;
  }
  return reason.empty() ? "" : "GStreamer elements missing: " + reason;
}

// Frames relayed to the subscriber before its subscribe answer, in the
// QoS bridge's row: the key frame and a few after it, well inside the
// second the subscriber keeps unannounced RTP for.
constexpr size_t kFramesBeforeAnswer = 5;

// Publishes `seconds` of the fixture and its audio, with the subscriber
// joined before the first frame; what the subscriber got. With `row` the
// subscriber's answer is held until it was relayed the first frames (they
// reach it only through its cache of unannounced RTP), and the row's
// figures are filled.
void RunCall(double loss,
             int seconds,
             RunFigures* out,
             RowFigures* row = nullptr) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason(
      row ? std::vector<std::string>{"ffmpeg", "python3", "gst-launch-1.0"}
          : std::vector<std::string>{"ffmpeg", "python3"}));
  if (row)
    TAVO_REQUIRE_PEERS(MissingGstElements());
  test::ScopedTempDir dir;
  const std::string fixture = dir.path() + "/published.h264";
  const int counted = seconds * kFps;
  const int frames = counted + kTailFrames;
  int code = -1;
  test::RunProgram({"ffmpeg",
                    "-v",
                    "error",
                    "-f",
                    "lavfi",
                    "-i",
                    "testsrc=size=320x240:rate=" + std::to_string(kFps),
                    "-frames:v",
                    std::to_string(frames),
                    "-c:v",
                    "libx264",
                    "-preset",
                    "ultrafast",
                    "-threads",
                    "1",
                    "-g",
                    std::to_string(frames),
                    "-sc_threshold",
                    "0",
                    "-bf",
                    "0",
                    "-pix_fmt",
                    "yuv420p",
                    "-f",
                    "h264",
                    fixture},
                   &code);
  ASSERT_EQ(0, code) << "ffmpeg with libx264";
  const std::vector<std::vector<uint8_t>> units =
      SplitAccessUnits(test::ReadFileToString(fixture));
  ASSERT_EQ(static_cast<size_t>(frames), units.size());
  ASSERT_TRUE(HasIdrSlice(units[0]));
  ASSERT_EQ(1, std::count_if(units.begin(), units.end(), HasIdrSlice));
  out->fixture_md5 = FrameMd5(fixture);
  ASSERT_EQ(units.size(), out->fixture_md5.size());
  if (row)
    row->published_md5 = out->fixture_md5;
  out->fixture_md5.resize(counted);

  std::unique_ptr<Standin> server = Standin::StartKolt();
  if (!server)
    TAVO_REQUIRE_PEERS("python3 stand-in not available");
  ASSERT_EQ("OK", server->Command("udp_echo off"));
  std::unique_ptr<TapReceiver> tap;
  if (row) {
    tap = std::make_unique<TapReceiver>();
    ASSERT_NE(0, tap->port());
    ASSERT_EQ("OK", server->Command("hook tap " + std::to_string(tap->port())));
    ASSERT_EQ("OK", server->Command("hook hold sub"));
  }
  if (loss > 0) {
    ASSERT_EQ("OK", server->Command("hook media_lossy " + std::to_string(loss) +
                                    " 7 0"));
  }
  ScopedNetsdkLog log(kLogInfo);
  const std::string url =
      "nubo://sfu.test/live/sub@sfu_ip=127.0.0.1&sfu_port=" +
      std::to_string(server->port("udp"));

  Subscriber publisher_user;
  Subscriber subscriber_user;
  std::unique_ptr<NetsdkEngine> publisher = StartEngine(&publisher_user, false);
  std::unique_ptr<NetsdkEngine> subscriber =
      StartEngine(&subscriber_user, true);
  ASSERT_GE(publisher->Publish(Tracks(url), "pub-trace"), 0);
  ASSERT_TRUE(publisher_user.WaitFor(
      [&] { return !publisher_user.publish_codes.empty(); }));
  ASSERT_EQ(std::vector<int>{0}, publisher_user.publish_codes);
  ASSERT_GE(subscriber->Subscribe(Tracks(url), "sub-trace"), 0);
  if (row) {
    // The stand-in has taken the request (and relays to the subscriber)
    // but keeps its answer.
    const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server->Command("hook seen sub") == "OK 0" &&
           std::chrono::steady_clock::now() < by)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE("OK 0", server->Command("hook seen sub"));
  } else {
    ASSERT_TRUE(subscriber_user.WaitFor(
        [&] { return !subscriber_user.subscribe_codes.empty(); }));
    ASSERT_EQ(std::vector<int>{0}, subscriber_user.subscribe_codes);
  }

  const uint32_t video_ssrc = publisher_user.ssrcs[kVideoLabel];
  const auto ready_by =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!VideoMaySend(publisher.get(), video_ssrc) &&
         std::chrono::steady_clock::now() < ready_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(VideoMaySend(publisher.get(), video_ssrc));

  int opus_error = 0;
  OpusEncoder* encoder =
      opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &opus_error);
  ASSERT_EQ(OPUS_OK, opus_error);
  const int32_t stream_id = publisher_user.stream_id;
  const auto start = std::chrono::steady_clock::now();
  int v = 0;
  int a = 0;
  const int audio_frames = seconds * 1000 / kAudioFrameMs;
  while (v < frames || a < audio_frames) {
    const int video_due = v * 1000 / kFps;
    const int audio_due = a * kAudioFrameMs;
    const bool video_next =
        v < frames && (a >= audio_frames || video_due <= audio_due);
    std::this_thread::sleep_until(
        start + std::chrono::milliseconds(video_next ? video_due : audio_due));
    if (video_next) {
      if (v == counted) {  // the tail crosses the relay without loss
        ASSERT_EQ("OK", server->Command("hook media_lossy 0 0 0"));
      }
      if (row && static_cast<size_t>(v) == kFramesBeforeAnswer) {
        // The relay sends to the subscriber before the tap: once the tap
        // has the frames' last packets, so has the subscriber's socket,
        // ahead of the answer sent after them.
        const auto by =
            std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (tap->Markers(video_ssrc) < kFramesBeforeAnswer &&
               std::chrono::steady_clock::now() < by)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        row->frames_before_answer = tap->Markers(video_ssrc);
        {
          std::lock_guard<std::mutex> lock(subscriber_user.mutex());
          row->answered_early = !subscriber_user.subscribe_codes.empty();
        }
        ASSERT_EQ("OK 1", server->Command("hook release sub"));
        ASSERT_TRUE(subscriber_user.WaitFor(
            [&] { return !subscriber_user.subscribe_codes.empty(); }));
        ASSERT_EQ(std::vector<int>{0}, subscriber_user.subscribe_codes);
      }
      rtc::scoped_refptr<VideoPacket> frame =
          VideoPacket::Create(MakeCountedBuffer(
              units[v].data(), static_cast<int32_t>(units[v].size())));
      frame->codec = kCodecH264;
      frame->frame_type = HasIdrSlice(units[v]) ? 5 : 0;
      frame->width = 320;
      frame->height = 240;
      frame->time_ms = video_due;
      frame->pts = static_cast<int64_t>(video_due) * 90;
      EXPECT_EQ(0,
                publisher->WriteFrame(stream_id, kVideoLabel,
                                      rtc::scoped_refptr<Packet>(frame.get())));
      ++v;
    } else {
      int16_t pcm[960];
      for (int i = 0; i < 960; ++i) {
        pcm[i] = static_cast<int16_t>(
            8000 * std::sin(2 * M_PI * 440 * (a * 960 + i) / 48000.0));
      }
      uint8_t bytes[400];
      const int n = opus_encode(encoder, pcm, 960, bytes, sizeof(bytes));
      ASSERT_GT(n, 0);
      rtc::scoped_refptr<AudioPacket> frame = AudioPacket::Create(bytes, n);
      frame->codec = kCodecOpus;
      frame->sample_rate = 48000;
      frame->channels = 1;
      frame->time_ms = audio_due;
      frame->pts = audio_due;
      frame->rtp_timestamp = static_cast<uint32_t>(a * 960);
      EXPECT_EQ(0,
                publisher->WriteFrame(stream_id, kAudioLabel,
                                      rtc::scoped_refptr<Packet>(frame.get())));
      ++a;
    }
  }
  opus_encoder_destroy(encoder);
  out->published = static_cast<size_t>(counted);

  // The last frames are pulled once they are due; NACKed ones later. Wait
  // for the last counted frame (bounded) and then for one statistics
  // report more.
  const std::vector<uint8_t>& last = units[counted - 1];
  subscriber_user.WaitFor([&] {
    return std::find(subscriber_user.frames.begin(),
                     subscriber_user.frames.end(),
                     last) != subscriber_user.frames.end();
  });
  const size_t stats_before = [&] {
    std::lock_guard<std::mutex> lock(subscriber_user.mutex());
    return static_cast<size_t>(std::count(subscriber_user.events.begin(),
                                          subscriber_user.events.end(),
                                          kNetEventStats));
  }();
  subscriber_user.WaitFor([&] {
    return static_cast<size_t>(std::count(subscriber_user.events.begin(),
                                          subscriber_user.events.end(),
                                          kNetEventStats)) > stats_before;
  });
  out->relayed = server->Command("hook relayed");
  {
    // "OK ssrc:numbers:never_forwarded;..."
    const std::string numbers = server->Command("hook relayed_numbers");
    const std::string key =
        std::to_string(publisher_user.ssrcs[kAudioLabel]) + ":";
    size_t at = numbers.find(key);
    if (at != std::string::npos &&
        (at == 3 || numbers[at - 1] == ';' || numbers[at - 1] == ' ')) {
      unsigned seen = 0, never = 0;
      if (std::sscanf(numbers.c_str() + at + key.size(), "%u:%u", &seen,
                      &never) == 2) {
        out->audio_numbers = seen;
        out->audio_never_forwarded = never;
      }
    }
  }
  if (loss > 0 && out->audio_numbers > 0) {
    // The receiver's figure is that of its last report: a loss near the end
    // reaches it with the next one. Wait (bounded) until it has caught up;
    // the test checks the figure after.
    subscriber_user.WaitFor(
        [&] {
          const int64_t gap = static_cast<int64_t>(subscriber_user.audio_lost) -
                              static_cast<int64_t>(out->audio_never_forwarded);
          return std::abs(gap) * 200 <=
                 static_cast<int64_t>(out->audio_numbers);
        },
        12);
  }

  if (row) {
    // One more of the publisher's statistics lines, covering the whole
    // stream (bounded: the interval is a second).
    const size_t lines = static_cast<size_t>(log.Count("{pub="));
    const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (static_cast<size_t>(log.Count("{pub=")) <= lines &&
           std::chrono::steady_clock::now() < by)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  subscriber->Stop();
  publisher->Stop();
  if (row)
    FillRow(&log, tap.get(), publisher_user, dir.path(), row);
  std::lock_guard<std::mutex> lock(subscriber_user.mutex());
  // Frames come in order: the tail's follow the last counted one.
  auto last_pulled = std::find(subscriber_user.frames.begin(),
                               subscriber_user.frames.end(), last);
  if (last_pulled != subscriber_user.frames.end())
    subscriber_user.frames.erase(last_pulled + 1, subscriber_user.frames.end());
  out->pulled = subscriber_user.frames.size();
  if (!subscriber_user.frames.empty()) {
    std::string annexb;
    for (const auto& f : subscriber_user.frames)
      annexb.append(f.begin(), f.end());
    const std::string path = dir.path() + "/pulled.h264";
    ASSERT_TRUE(test::WriteStringToFile(path, annexb));
    out->pulled_md5 = FrameMd5(path);
    // The key frames' parameter sets may come back rewritten: frames are
    // matched as decoded pictures (testsrc's are all different).
    if (!out->pulled_md5.empty()) {
      out->first_pulled = static_cast<size_t>(
          std::find(out->fixture_md5.begin(), out->fixture_md5.end(),
                    out->pulled_md5.front()) -
          out->fixture_md5.begin());
    }
    for (const std::string& m : out->pulled_md5) {
      if (std::find(out->fixture_md5.begin(), out->fixture_md5.end(), m) !=
          out->fixture_md5.end())
        ++out->pictures_ok;
    }
  }
  out->audio_packets = subscriber_user.audio_packets;
  out->audio_lost = subscriber_user.audio_lost;
  out->audio_blocks = subscriber_user.audio_blocks;
  out->audio_peak = subscriber_user.audio_peak;
  out->tone_share =
      ToneShare(subscriber_user.audio_pcm, subscriber_user.audio_rate, 440);
  const auto& ev = subscriber_user.events;
  out->first_frame_event = std::count(ev.begin(), ev.end(), 14) > 0;
  out->stats_event = std::count(ev.begin(), ev.end(), kNetEventStats) > 0;
}

TEST(NetsdkSubscribeEndToEndTest, LosslessRelayGivesThePublishedPictures) {
  RunFigures f;
  RunCall(0.0, RunSeconds(1), &f);
  if (HasFatalFailure() || IsSkipped())
    return;
  // Every frame, decoding to the published pictures.
  EXPECT_EQ(0u, f.first_pulled);
  ASSERT_EQ(f.published - f.first_pulled, f.pulled);
  const std::vector<std::string> tail(
      f.fixture_md5.begin() + static_cast<long>(f.first_pulled),
      f.fixture_md5.end());
  EXPECT_EQ(tail, f.pulled_md5);
  EXPECT_TRUE(f.first_frame_event);
  EXPECT_TRUE(f.stats_event);
  // The pulled audio decodes to the published tone (amplitude 8000), not
  // to concealment: loud, and its energy at 440 Hz.
  EXPECT_GT(f.audio_peak, 4000);
  EXPECT_GT(f.tone_share, 0.8);
  std::printf(
      "first frame pulled %zu of %zu; audio blocks %d peak %d tone %.3f\n",
      f.first_pulled, f.published, f.audio_blocks, f.audio_peak, f.tone_share);
}

// The QoS bridge end to end: the subscriber meets the first frames before
// its subscribe answer and must get them from its cache; the relayed video,
// tapped at the stand-in, decodes in GStreamer to the published pictures;
// the publisher's statistics lines count what it sent.
TEST(NetsdkSubscribeEndToEndTest, EarlyRtpIsReplayedAndTheTapDecodes) {
  RunFigures f;
  RowFigures row;
  RunCall(0.0, RunSeconds(1), &f, &row);
  if (HasFatalFailure() || IsSkipped())
    return;
  // The answer left only after the first frames had been relayed.
  EXPECT_FALSE(row.answered_early);
  EXPECT_GE(row.frames_before_answer, kFramesBeforeAnswer);
  EXPECT_GE(row.cached[row.video_ssrc], kFramesBeforeAnswer);
  EXPECT_GT(row.cached[row.audio_ssrc], 0u);
  // Those frames, the stream's only key frame among them, came back from
  // the cache: every frame is pulled, from the first.
  EXPECT_EQ(f.fixture_md5, f.pulled_md5);

  // GStreamer's pictures from the tap are the published stream's, as
  // ffmpeg decodes it from the bytes handed to the publisher.
  EXPECT_EQ(row.published_md5, row.tap_md5) << row.gst_output;

  // The statistics lines count whole RTP packets as they left: at least a
  // packet per published frame (20 ms of audio each; the audio SSRC also
  // carries the padding), never more than the relay was given.
  const struct {
    uint32_t ssrc;
    uint64_t frames;
  } tracks[] = {{row.video_ssrc, f.published + kTailFrames},
                {row.audio_ssrc, f.published * 1000 / kFps / kAudioFrameMs}};
  for (const auto& t : tracks) {
    const auto sent = row.sent[t.ssrc];
    const auto tapped = row.tapped[t.ssrc];
    EXPECT_GE(sent.first, t.frames) << t.ssrc;
    EXPECT_GE(sent.second, sent.first * 12) << t.ssrc;
    EXPECT_LE(sent.first, tapped.first) << t.ssrc;
    EXPECT_LE(sent.second, tapped.second) << t.ssrc;
    std::printf("ssrc %u: sent %llu packets %llu bytes; tapped %llu, %llu\n",
                t.ssrc, static_cast<unsigned long long>(sent.first),
                static_cast<unsigned long long>(sent.second),
                static_cast<unsigned long long>(tapped.first),
                static_cast<unsigned long long>(tapped.second));
  }
  std::printf("frames before answer %zu; cached video %zu audio %zu\n",
              row.frames_before_answer, row.cached[row.video_ssrc],
              row.cached[row.audio_ssrc]);
}

TEST(NetsdkSubscribeEndToEndTest, LossyRelayStillDecodesAlmostEveryFrame) {
  RunFigures f;
  // 120 frames counted: one may be lost within the 99 %.
  RunCall(0.05, RunSeconds(4), &f);
  if (HasFatalFailure() || IsSkipped())
    return;
  ASSERT_LT(f.first_pulled, f.published) << "no frame decoded";
  const size_t expected = f.published - f.first_pulled;
  EXPECT_GE(f.pictures_ok * 100, expected * 99)
      << f.pictures_ok << " of " << expected << " frames decoded";
  // The stream's only key frame is its first.
  EXPECT_EQ(0u, f.first_pulled);
  EXPECT_TRUE(f.first_frame_event);
  // The receiver's audio loss is what the relay never delivered, counted by
  // sequence number (padding sends copies of media packets, some from far
  // back: a number is lost only when every copy was dropped), within 0.5 %
  // of the packets.
  ASSERT_GT(f.audio_numbers, 0u);
  const int64_t loss_gap = static_cast<int64_t>(f.audio_lost) -
                           static_cast<int64_t>(f.audio_never_forwarded);
  EXPECT_LE(std::abs(loss_gap) * 200, static_cast<int64_t>(f.audio_numbers))
      << "reported lost " << f.audio_lost << ", never forwarded "
      << f.audio_never_forwarded << " of " << f.audio_numbers;
  char report[512];
  std::snprintf(report, sizeof(report),
                "decoded %zu of %zu from frame %zu; relayed %s; audio packets "
                "%u lost %u (numbers %u, never forwarded %u), blocks %d peak "
                "%d tone %.3f",
                f.pictures_ok, expected, f.first_pulled, f.relayed.c_str(),
                f.audio_packets, f.audio_lost, f.audio_numbers,
                f.audio_never_forwarded, f.audio_blocks, f.audio_peak,
                f.tone_share);
  std::printf("%s\n", report);
  RecordProperty("report", report);
}

}  // namespace zephnet::test_subscribe_e2e
