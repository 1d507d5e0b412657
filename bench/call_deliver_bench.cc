// The call's DeliverRtp with 1, 4 and 16 receive streams and an RTCP thread
// delivering beside it, against the bare parse of the same packets with the
// RTP packet model: the ratio is what the registries, the shared receive
// lock, bandwidth estimation and the demuxer cost per packet.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/system_wrappers/clock.h"
#include "benchmark/benchmark.h"
#include "rqse/call/audio_receive_stream.h"
#include "rqse/call/audio_send_stream.h"
#include "rqse/call/call_impl.h"
#include "rqse/call/rtp_transport_controller_send.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtp_extension_uris.h"
#include "rqse/rtp_rtcp/rtp_header_extensions.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/video/video_receive_stream.h"
#include "rqse/video/video_send_stream.h"

namespace {

using namespace webrtc_qos;

// Drives one CallImpl from two threads: the benchmark thread replays RTP packets made in advance,
// while a second thread loops on DeliverRtcp. BenchStreams builds the receivers when the call asks
// for them, and each receiver registers itself with the demuxer under its own SSRC. MakePackets
// feeds both benchmarks, so they work on identical bytes. The RTCP thread has to be joined before
// the streams are destroyed.
class BenchAudioReceive : public AudioReceiveStream,
                          public RtpPacketSinkInterface {
 public:
  BenchAudioReceive(RtpDemuxer* d, uint32_t ssrc) : d_(d) {
    d_->AddSink(ssrc, this);
  }
  ~BenchAudioReceive() override { d_->RemoveSink(this); }
  int GetAudioFrameWithInfo(webrtc::AudioFrame*, bool*) override { return 0; }
  void OnRtpPacket(const RtpPacketReceived& p) override {
    bytes_ += p.payload_size();
  }

 private:
  // Borrowed, and used again in the destructor, so the demuxer must outlive this sink.
  RtpDemuxer* d_;
  size_t bytes_ = 0;
};

// Only audio receive streams are real here; the other three creators return null because the
// benchmark never asks for those kinds.
class BenchStreams : public CallStreamFactory {
 public:
  std::unique_ptr<AudioSendStream> CreateAudioSendStream(
      const AudioSendStreamConfig&) override {
    return nullptr;
  }
  std::unique_ptr<AudioReceiveStream> CreateAudioReceiveStream(
      RtpDemuxer* d,
      PacketRouter*,
      const AudioReceiveStreamConfig& c) override {
    return std::make_unique<BenchAudioReceive>(d, c.ssrc);
  }
  std::unique_ptr<VideoSendStream> CreateVideoSendStream(
      const VideoSendStreamConfig&,
      rtc::Thread*,
      RtpTransportControllerSend*) override {
    return nullptr;
  }
  std::unique_ptr<VideoReceiveStream> CreateVideoReceiveStream(
      RtpDemuxer*,
      int32_t,
      PacketRouter*,
      VideoReceiveStreamConfig,
      ProcessThread*,
      CallStats*) override {
    return nullptr;
  }
};

// 64 Opus-sized packets per stream, transport-wide numbers at id 5.
std::vector<std::vector<uint8_t>> MakePackets(int streams) {
  RtpHeaderExtensionMap map;
  map.RegisterByType(5, kRtpExtensionTransportSequenceNumber);
  std::vector<std::vector<uint8_t>> out;
  uint16_t twcc = 0;
  // Streams are interleaved packet by packet. With 4 streams, i = 5 gives SSRC 1001, sequence
  // number 1 and timestamp 960.
  for (int i = 0; i < 64 * streams; ++i) {
    RtpPacketToSend p(&map, 4);
    p.SetPayloadType(111);
    p.SetSsrc(1000 + static_cast<uint32_t>(i % streams));
    p.SetSequenceNumber(static_cast<uint16_t>(i / streams));
    p.SetTimestamp(960u * static_cast<uint32_t>(i / streams));
    // One counter runs across all streams, unlike the per-SSRC sequence numbers: 16 streams use 0
    // to 1023.
    p.SetExtension<TransportSequenceNumber>(twcc++);
    p.AllocatePayload(120);
    out.emplace_back(p.data(), p.data() + p.size());
  }
  return out;
}

void BM_CallDeliverRtp(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  rqse_context context;
  // The context and the factory are passed by address, so they are declared before the call and
  // destroyed after it.
  BenchStreams factory;
  CallConfig config;
  config.context = &context;
  CallImpl::Dependencies deps;
  deps.transport = std::make_shared<RtpTransportControllerSend>(
      webrtc::Clock::GetRealTimeClock(), nullptr, 1000000, 50000, 5000000,
      &context, 4);
  deps.stream_factory = &factory;
  std::unique_ptr<CallImpl> call = CallImpl::Create(config, std::move(deps));
  std::vector<AudioReceiveStream*> created;
  for (int i = 0; i < streams; ++i) {
    AudioReceiveStreamConfig c;
    // SSRCs and extension id 5 must match what MakePackets writes, or packets would find no sink
    // or carry an extension unknown to the stream.
    c.ssrc = 1000 + static_cast<uint32_t>(i);
    c.extensions = {{kTransportSequenceNumberUri, 5}};
    created.push_back(call->CreateAudioReceiveStream(c));
  }
  const auto packets = MakePackets(streams);
  std::atomic<bool> stop{false};
  std::thread rtcp([&] {
    const uint8_t rr[8] = {0x80, 201, 0, 1, 0, 0, 0, 1};
    // There is no pause between deliveries, so this thread competes with the RTP path for the
    // whole timed loop.
    while (!stop.load(std::memory_order_relaxed))
      call->DeliverRtcp(0, rr, sizeof(rr));
  });
  size_t i = 0;
  for (auto _ : state) {
    // The packets are replayed as a ring. With one stream, the 65th delivery carries sequence
    // number 0 again.
    const auto& p = packets[i++ % packets.size()];
    benchmark::DoNotOptimize(
        call->DeliverRtp(1, p.data(), p.size(), -1, false, false));
  }
  // Set before the join, which would otherwise never return. The join then ensures no DeliverRtcp
  // call is running while the streams are destroyed.
  stop = true;
  rtcp.join();
  for (AudioReceiveStream* s : created)
    call->DestroyAudioReceiveStream(s);
  state.SetItemsProcessed(state.iterations());
}

void BM_RtpParseOnly(benchmark::State& state) {
  const auto packets = MakePackets(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    const auto& p = packets[i++ % packets.size()];
    // A new packet object is built for each parse, so its construction is part of the measured
    // time. It gets no extension map.
    RtpPacketReceived parsed(nullptr, 1500, 4);
    benchmark::DoNotOptimize(parsed.Parse(p.data(), p.size()));
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Wall time also counts waits on a lock held by the RTCP thread, which CPU time would miss.
BENCHMARK(BM_CallDeliverRtp)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();
BENCHMARK(BM_RtpParseOnly)->Arg(1)->Arg(4)->Arg(16);
