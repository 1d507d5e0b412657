// The video receive stream from RTP delivery to the pull (Decode), FEC
// (RED with ULPFEC) and NACK on, per frame, beside libavcodec decoding the
// same access units: 1080p at about 4 Mbps, 20 fps. The ratio of the two is
// the receive stream's share of the receive path.
//
// A second benchmark plays the same stream over a seeded simulated link
// (30 ms each way, up to 5 ms jitter, random loss) with the sender answering
// NACKs, and reports capture-to-pull latency p50/p99 as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "base/testing/h264_fixtures.h"
#include "rqse/call/rtp_demuxer.h"
#include "rqse/common_video/h264/h264_bitstream_parser.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"
#include "rqse/rtp_rtcp/rtcp_packet/nack.h"
#include "rqse/rtp_rtcp/rtcp_packet/pli.h"
#include "rqse/rtp_rtcp/rtp_format.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/rtp_rtcp/ulpfec/ulpfec_generator.h"
#include "rqse/utility/process_thread.h"
#include "rqse/video/video_receive_stream_impl.h"
#include "testing/simulated_clock.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace webrtc_qos;

// Encodes a 40-frame clip once, cuts it into H.264 RTP payloads and replays it as wire packets
// with running sequence numbers and timestamps. The two receive benchmarks push those bytes
// through Deliver into an RtpDemuxer that was handed to a VideoReceiveStreamImpl, drain Decode,
// and answer each pulled frame with ReportDecoded, since no decoder runs there. Time is a
// ScopedSimulatedClock, created before the stream and destroyed after it. The latency run also
// ticks the stream's modules by hand and turns the NACKs gathered by NackCollector into resends.
// The libavcodec benchmark decodes the clip's access units directly.
constexpr uint32_t kSsrc = 0x4321;
constexpr uint8_t kPt = 96;
constexpr uint8_t kRedPt = 125;
constexpr uint8_t kUlpfecPt = 127;
// Video RTP time runs at 90 kHz, so 90000 / 20 = 4500 ticks, the same span as the 50 ms of
// kFrameMs. Change the two together.
constexpr uint32_t kTsPerFrame = 4500;  // 20 fps
constexpr int64_t kFrameMs = 50;
// FEC packets per media packet, in 1/256: about one in four.
constexpr int kFecRate = 64;

// The vectors run in parallel: index i is one frame in all three, and markers[i][k] belongs to
// payloads[i][k]. The access units keep their start codes for libavcodec; the payloads have none.
struct Fixture {
  std::vector<Bytes> access_units;
  // Per frame, the H.264 RTP payloads the packetizer made, and markers.
  std::vector<std::vector<Bytes>> payloads;
  std::vector<std::vector<bool>> markers;
  size_t media_packets = 0;
};

// The first caller pays for the encoding; later calls return the same object. It is never freed,
// so the reference stays valid until the process ends.
const Fixture& Get1080p() {
  static const Fixture* fixture = [] {
    auto* f = new Fixture;
    tavo_test::X264Settings s;
    s.width = 1920;
    s.height = 1080;
    s.frames = 40;
    s.qp = 51;  // the fixture is noise: 51 gives about 4.3 Mbps at 20 fps
    s.preset = "ultrafast";
    s.bframes = 0;
    // As long as the clip and with scene cuts off, so only frame 0 is a key frame. Each lap then
    // opens with one, and 40 frames of 50 ms put key frames 2 s apart.
    s.keyint = 40;
    s.scenecut = false;
    const tavo_test::X264Stream stream = tavo_test::EncodeX264(s);
    for (size_t i = 0; i < stream.frames.size(); ++i) {
      Bytes au;
      // The stream headers go in front of the key frame, so every lap carries its own parameter
      // sets and a decoder can start at its first access unit.
      if (stream.frames[i].keyframe) {
        for (const auto& h : stream.headers)
          au.insert(au.end(), h.bytes.begin(), h.bytes.end());
      }
      for (const auto& n : stream.frames[i].nals)
        au.insert(au.end(), n.bytes.begin(), n.bytes.end());
      Bytes payload;
      RTPFragmentationHeader fragmentation;
      // The packetizer takes NAL units without start codes, laid end to end, with their bounds in
      // the fragmentation header. The offset is read before the bytes are appended: units of 10
      // and 20 bytes give offsets 0 and 10.
      for (const auto& u : H264::FindNalUnits(au.data(), au.size())) {
        fragmentation.fragmentationOffset.push_back(payload.size());
        fragmentation.fragmentationLength.push_back(u.payload_size);
        payload.insert(payload.end(), au.begin() + u.payload_offset,
                       au.begin() + u.payload_offset + u.payload_size);
      }
      RTPVideoTypeHeader type_header;
      auto packetizer = RtpPacketizer::Create(
          kRtpVideoH264, 1200, 0, &type_header,
          stream.frames[i].keyframe ? kVideoFrameKey : kVideoFrameDelta);
      packetizer->SetPayloadData(payload.data(), payload.size(),
                                 &fragmentation);
      RtpPacketToSend packet(nullptr);
      std::vector<Bytes> frame_payloads;
      std::vector<bool> frame_markers;
      // One packet object serves the whole loop and each NextPacket overwrites it, so payload and
      // marker are copied out at once. Its header is not kept; FramePackets writes a new one for
      // each lap.
      while (packetizer->NextPacket(&packet)) {
        frame_payloads.emplace_back(packet.payload().begin(),
                                    packet.payload().end());
        frame_markers.push_back(packet.Marker());
      }
      f->media_packets += frame_payloads.size();
      f->payloads.push_back(std::move(frame_payloads));
      f->markers.push_back(std::move(frame_markers));
      f->access_units.push_back(std::move(au));
    }
    return f;
  }();
  return *fixture;
}

// Writes the fixed 12-byte header. 0x80 means version 2 with no padding, extension or CSRC list;
// the marker is the top bit of the second byte, so type 96 with the marker gives 0xE0. The latency
// run reads the sequence number back from offset 2 and the timestamp from offset 4.
Bytes RtpHeader(bool marker, uint8_t pt, uint16_t seq, uint32_t ts) {
  Bytes d(12);
  d[0] = 0x80;
  d[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | pt);
  WriteBE16(&d[2], seq);
  WriteBE32(&d[4], ts);
  WriteBE32(&d[8], kSsrc);
  return d;
}

// The wire packets of frame `index` (the fixture looped: `lap` times
// through), with `*seq` running on. With FEC, media goes inside RED and the
// frame's ULPFEC packets follow its last media packet.
std::vector<Bytes> FramePackets(const Fixture& f,
                                size_t index,
                                uint32_t ts,
                                bool fec,
                                uint16_t* seq) {
  std::vector<Bytes> out;
  // A new generator for each call, so no FEC packet protects media from two frames.
  UlpfecGenerator generator;
  generator.SetFecParameters({kFecRate, 1, kFecMaskRandom});
  const auto& payloads = f.payloads[index];
  for (size_t k = 0; k < payloads.size(); ++k) {
    Bytes media = RtpHeader(f.markers[index][k], kPt, (*seq)++, ts);
    media.insert(media.end(), payloads[k].begin(), payloads[k].end());
    if (!fec) {
      out.push_back(std::move(media));
      continue;
    }
    // FEC is computed over the plain media packet, before the RED wrapping, because that is the
    // form the receiver has again once RED is taken off.
    generator.AddRtpPacketAndGenerateFec(media.data(), media.size() - 12, 12);
    Bytes red(media.begin(), media.begin() + 12);
    // RED keeps the marker, sequence number and timestamp and changes only the payload type: 0xE0
    // becomes 0xFD. The single byte that follows is the RED block header; its clear top bit says
    // this is the last block, and the rest holds the media type.
    red[1] = static_cast<uint8_t>((media[1] & 0x80) | kRedPt);
    red.push_back(kPt);
    red.insert(red.end(), media.begin() + 12, media.end());
    out.push_back(std::move(red));
  }
  if (fec) {
    // The call runs once, before the loop body, so *seq is still the first free number. With media
    // on 1000 to 1007 and two FEC packets, those take 1008 and 1009 and the next frame starts at
    // 1010, leaving no gap that would look like loss.
    for (Bytes& p :
         generator.GetUlpfecPacketsAsRed(kRedPt, kUlpfecPt, *seq, 12)) {
      ++*seq;
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Runs nothing by itself: the benchmark drives the modules on simulated
// time.
class ManualProcessThread : public ProcessThread {
 public:
  void Start() override {}
  void Stop() override {}
  void WakeUp(Module*) override {}
  // The task is destroyed without being run, so nothing posted here takes effect in these
  // benchmarks.
  void PostTask(std::unique_ptr<rtc::QueuedTask>) override {}
  void RegisterModule(Module* module, const rtc::Location&) override {
    modules.push_back(module);
  }
  void DeRegisterModule(Module* module) override {
    std::erase(modules, module);
  }
  // Gives each module that is due one Process call. The loop iterates over the live vector, so a
  // module must not register or deregister from inside Process.
  void RunDue() {
    for (Module* m : modules) {
      if (m->TimeUntilNextProcess() <= 0)
        m->Process();
    }
  }
  std::vector<Module*> modules;
};

// Collects the NACKed sequence numbers from the stream's RTCP and counts
// its key-frame requests.
class NackCollector : public Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const PacketOptions&) override {
    return true;
  }
  // Walks a compound RTCP packet block by block and stops at the first one that does not parse,
  // keeping what it has gathered so far.
  bool SendRtcp(const uint8_t* packet, size_t length) override {
    const uint8_t* at = packet;
    const uint8_t* end = packet + length;
    rtcp::CommonHeader h;
    while (at < end && h.Parse(at, end - at)) {
      if (h.type() == rtcp::Rtpfb::kPacketType &&
          h.fmt() == rtcp::Nack::kFeedbackMessageType) {
        rtcp::Nack nack;
        if (nack.Parse(h)) {
          nacked.insert(nacked.end(), nack.packet_ids().begin(),
                        nack.packet_ids().end());
        }
      }
      if (h.type() == rtcp::Psfb::kPacketType &&
          h.fmt() == rtcp::Pli::kFeedbackMessageType) {
        ++plis;
      }
      at = h.NextPacket();
    }
    return true;
  }
  // Grows with each NACK, repeats included; the latency loop empties it once per simulated
  // millisecond.
  std::vector<uint16_t> nacked;
  int plis = 0;
};

// The context and transport go in as raw pointers, so both must outlive the stream built from this
// config. Without FEC the RED and ULPFEC fields keep their defaults, matching FramePackets, which
// then sends plain media packets.
VideoReceiveStreamConfig StreamConfig(rqse_context* context,
                                      Transport* transport,
                                      bool fec) {
  VideoReceiveStreamConfig config;
  config.ssrc = kSsrc;
  config.track_name = "halden_video_camera_large";
  config.mode = 0;
  config.context = context;
  config.rtcp_send_transport = transport;
  config.nack_history_ms = 1000;  // NACK on
  if (fec) {
    config.fec_type = 1;
    config.red_pt = kRedPt;
    config.ulpfec_pt = kUlpfecPt;
  }
  VideoReceiveStreamConfig::Decoder d;
  d.payload_type = kPt;
  d.payload_name = "H264";
  d.codec_params = {{"packetization-mode", "1"},
                    {"profile-level-id", "42e01f"}};
  config.decoders.push_back(d);
  return config;
}

// What the bridge reports after decoding a pulled frame: all went well.
void ReportDecoded(VideoReceiveStreamImpl* stream,
                   const PulledVideoFrame& frame) {
  VideoDecodeResult r;
  r.idr_nr = 1;
  r.complete = 1;
  r.picture_id = frame.picture_id;
  stream->OnDecodeResult(r);
}

// Returns false when the bytes do not parse as RTP; otherwise it stamps the simulated arrival time
// and passes on the demuxer's answer.
bool Deliver(RtpDemuxer* demuxer, const Bytes& wire, int64_t now_ms) {
  RtpPacketReceived packet(nullptr);
  if (!packet.Parse(wire.data(), wire.size()))
    return false;
  packet.set_arrival_time_ms(now_ms);
  return demuxer->OnRtpPacket(packet);
}

// All the wire packets of `laps` runs through the fixture, by frame.
std::vector<std::vector<Bytes>> Stream(const Fixture& f, int laps, bool fec) {
  std::vector<std::vector<Bytes>> frames;
  // Sequence number and timestamp run on across laps, so the looped clip looks like one continuous
  // stream. The 16-bit number wraps to 0 after 64536 packets; timestamps go 90000, 94500 and so
  // on.
  uint16_t seq = 1000;
  uint32_t ts = 90000;
  for (int lap = 0; lap < laps; ++lap) {
    for (size_t i = 0; i < f.access_units.size(); ++i) {
      frames.push_back(FramePackets(f, i, ts, fec, &seq));
      ts += kTsPerFrame;
    }
  }
  return frames;
}

void BM_VideoReceiveStream1080p(benchmark::State& state) {
  const Fixture& f = Get1080p();
  constexpr int kLaps = 4;
  const auto frames = Stream(f, kLaps, /*fec=*/true);
  size_t wire_packets = 0;
  for (const auto& fr : frames)
    wire_packets += fr.size();
  size_t pulled_total = 0;
  for (auto _ : state) {
    // Building the stream, and tearing it down below, stays out of the measured time; only
    // delivery and pulling count.
    state.PauseTiming();
    auto clock = std::make_unique<rtc::ScopedSimulatedClock>(1000000);
    rqse_context context;
    RtpDemuxer demuxer;
    ManualProcessThread process_thread;
    NackCollector transport;
    auto stream = std::make_unique<VideoReceiveStreamImpl>(
        &demuxer, 2, nullptr, StreamConfig(&context, &transport, true),
        &process_thread, nullptr);
    stream->Start();
    state.ResumeTiming();
    size_t pulled = 0;
    for (const auto& fr : frames) {
      for (const Bytes& wire : fr)
        Deliver(&demuxer, wire, clock->TimeMs());
      // A frame's packets all arrive at one instant, then 50 ms pass before the pull. Decode may
      // yield no frame or several, so it is called until it returns false.
      clock->AdvanceMs(kFrameMs);
      PulledVideoFrame frame;
      while (stream->Decode(&frame)) {
        ++pulled;
        ReportDecoded(stream.get(), frame);
        frame = PulledVideoFrame();
      }
    }
    // Frames still held back get up to 20 more steps, one simulated second, to come out.
    for (int i = 0; i < 20 && pulled < frames.size(); ++i) {
      clock->AdvanceMs(kFrameMs);
      PulledVideoFrame frame;
      while (stream->Decode(&frame)) {
        ++pulled;
        ReportDecoded(stream.get(), frame);
        frame = PulledVideoFrame();
      }
    }
    state.PauseTiming();
    // The stream goes before the clock, and before the demuxer, transport and process thread it
    // points to, which live until the end of the iteration.
    stream.reset();
    clock.reset();
    state.ResumeTiming();
    // A short count would spread the time over the wrong number of frames, so the run is reported
    // as an error. Timing has already resumed, which pairs each pause with a resume on this path
    // too.
    if (pulled != frames.size()) {
      state.SkipWithError("not every frame was pulled");
      break;
    }
    pulled_total += pulled;
  }
  state.SetItemsProcessed(static_cast<int64_t>(pulled_total));
  state.counters["wire_packets_per_frame"] =
      static_cast<double>(wire_packets) / frames.size();
  // Rate plus invert gives seconds per frame: 160 frames in 0.08 s is 2000 per second, shown as
  // 0.0005.
  state.counters["time_per_frame"] = benchmark::Counter(
      static_cast<double>(pulled_total),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_VideoReceiveStreamLibavcodec1080p(benchmark::State& state) {
  const Fixture& f = Get1080p();
  size_t frames = 0;
  for (auto _ : state) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // One thread, so the time is the work of a single core and no frames are held back by frame
    // threading.
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (const Bytes& au : f.access_units) {
      Bytes padded(au);
      // libavcodec may read past the end of its input, so the buffer carries zeroed padding that
      // pkt->size leaves out.
      padded.resize(au.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
      pkt->data = padded.data();
      pkt->size = static_cast<int>(au.size());
      avcodec_send_packet(ctx, pkt);
      while (avcodec_receive_frame(ctx, frame) == 0)
        av_frame_unref(frame);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    frames += f.access_units.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.counters["time_per_frame"] = benchmark::Counter(
      static_cast<double>(frames),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Takes a copy, as it sorts. The index is p times the count, rounded down and capped at the last
// element: 600 values at 0.50 give index 300. An empty set gives -1, which no real latency can be.
double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty())
    return -1;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(
      v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return static_cast<double>(v[at]);
}

// Args: loss in percent, FEC (0/1). Simulated time in 1 ms steps; packets
// of a frame leave at its capture time; the sender resends what is NACKed,
// FEC packets too (their sequence numbers sit between the frames', and a
// frame after a gap waits for it). The sender ignores key-frame requests:
// key frames come every 2 s, so a frame that never completes costs the
// rest of its group. Frames never pulled show in `pulled_share`.
void BM_VideoReceiveStreamLatency(benchmark::State& state) {
  const int loss_percent = static_cast<int>(state.range(0));
  const bool fec = state.range(1) != 0;
  constexpr int64_t kOneWayMs = 30;
  constexpr int kJitterMs = 5;
  constexpr int kLaps = 15;  // 600 frames, 30 s
  const Fixture& f = Get1080p();
  const auto frames = Stream(f, kLaps, fec);
  std::vector<int64_t> latencies;
  size_t lost = 0;
  size_t sent = 0;
  size_t resent = 0;
  size_t pulls = 0;
  int plis = 0;
  for (auto _ : state) {
    latencies.clear();
    lost = sent = resent = pulls = 0;
    // The fixed seed makes every iteration draw the same losses and jitter.
    std::mt19937 rng(63);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<int> jitter(0, kJitterMs);
    rtc::ScopedSimulatedClock clock(1000000);
    rqse_context context;
    RtpDemuxer demuxer;
    ManualProcessThread process_thread;
    NackCollector transport;
    auto stream = std::make_unique<VideoReceiveStreamImpl>(
        &demuxer, 2, nullptr, StreamConfig(&context, &transport, fec),
        &process_thread, nullptr);
    stream->Start();
    const int64_t start_ms = clock.TimeMs();
    std::multimap<int64_t, Bytes> in_flight;  // arrival time -> packet
    std::multimap<int64_t, uint16_t> nacks_in_flight;
    // Last packet sent under each sequence number, kept for resends; after a wrap the newer packet
    // replaces the older one.
    std::unordered_map<uint16_t, Bytes> history;
    std::unordered_map<uint32_t, int64_t> capture_ms;  // by RTP timestamp
    // Arrival times never go back: if the last packet lands at 135, one sent at 103 with no jitter
    // is moved from 133 to 135.
    int64_t last_arrival = 0;
    // Resends take this path as well, so they can be lost again and count in sent and lost.
    auto send = [&](const Bytes& wire, int64_t now) {
      ++sent;
      if (percent(rng) < loss_percent) {
        ++lost;
        return;
      }
      // The link keeps order: jitter delays a packet and those behind it.
      last_arrival = std::max(last_arrival, now + kOneWayMs + jitter(rng));
      // A multimap keeps equal keys in insertion order, so packets landing in the same millisecond
      // still arrive in the order sent.
      in_flight.emplace(last_arrival, wire);
    };
    // Two seconds after the last frame's slot leave time for late resends to land and be pulled.
    const int64_t end_ms =
        start_ms + static_cast<int64_t>(frames.size()) * kFrameMs + 2000;
    size_t next_frame = 0;
    // The clock and now advance together and must stay equal. Within a tick the order is capture,
    // NACK answers, arrivals, modules, then the pull.
    for (int64_t now = start_ms; now < end_ms; clock.AdvanceMs(1), ++now) {
      if (next_frame < frames.size() &&
          now >= start_ms + static_cast<int64_t>(next_frame) * kFrameMs) {
        for (const Bytes& wire : frames[next_frame]) {
          history[ReadBE16(&wire[2])] = wire;
          send(wire, now);
        }
        // All packets of a frame share a timestamp, so the first one is enough to key the capture
        // time.
        capture_ms[ReadBE32(&frames[next_frame][0][4])] = now;
        ++next_frame;
      }
      // A NACK sent at 100 is answered at 130, and the resend lands at 160 or later, so one
      // recovery costs at least 60 ms.
      while (!nacks_in_flight.empty() &&
             nacks_in_flight.begin()->first <= now) {
        auto it = history.find(nacks_in_flight.begin()->second);
        if (it != history.end()) {
          ++resent;
          send(it->second, now);
        }
        nacks_in_flight.erase(nacks_in_flight.begin());
      }
      while (!in_flight.empty() && in_flight.begin()->first <= now) {
        Deliver(&demuxer, in_flight.begin()->second, now);
        in_flight.erase(in_flight.begin());
      }
      // Runs after this tick's arrivals and before the NACKs are collected, so a request sent here
      // leaves in the same tick. One sent during Decode below waits for the next.
      process_thread.RunDue();
      for (uint16_t s : transport.nacked)
        nacks_in_flight.emplace(now + kOneWayMs, s);
      transport.nacked.clear();
      PulledVideoFrame frame;
      while (stream->Decode(&frame)) {
        ++pulls;
        ReportDecoded(stream.get(), frame);
        auto it = capture_ms.find(frame.image.timestamp);
        if (it != capture_ms.end()) {
          latencies.push_back(now - it->second);
          // Erasing the entry counts each timestamp once, so a second pull of it adds to pulls
          // only and pulled_share cannot pass 1.
          capture_ms.erase(it);
        }
        frame = PulledVideoFrame();
      }
    }
    stream.reset();
    plis = transport.plis;
  }
  state.counters["key_frame_requests"] = plis;
  state.counters["p50_ms"] = Percentile(latencies, 0.50);
  state.counters["p99_ms"] = Percentile(latencies, 0.99);
  state.counters["pulled_share"] =
      static_cast<double>(latencies.size()) / frames.size();
  state.counters["pulls_per_frame"] =
      static_cast<double>(pulls) / frames.size();
  state.counters["lost_share"] = static_cast<double>(lost) / sent;
  state.counters["resent_per_frame"] =
      static_cast<double>(resent) / frames.size();
}

BENCHMARK(BM_VideoReceiveStream1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VideoReceiveStreamLibavcodec1080p)->Unit(benchmark::kMillisecond);
// Six runs: each loss rate without and with FEC. A second iteration would only replay the same
// draws on simulated time.
BENCHMARK(BM_VideoReceiveStreamLatency)
    ->ArgsProduct({{0, 5, 20}, {0, 1}})
    ->ArgNames({"loss", "fec"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
