// The video receive core's cost per packet, from insert (NACK module, packet
// buffer, reference finder, frame buffer) to hand-out, beside libavcodec
// decoding the same frames: 1080p at about 4 Mbps, 20 fps. The ratio of
// the two is the receive core's share of the receive path.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "base/system_wrappers/clock.h"
#include "base/testing/h264_fixtures.h"
#include "rqse/common_video/h264/h264_bitstream_parser.h"
#include "rqse/rtp_rtcp/rtp_format.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/video_coding/frame_buffer.h"
#include "rqse/video_coding/frame_object.h"
#include "rqse/video_coding/jitter_estimator.h"
#include "rqse/video_coding/nack_module.h"
#include "rqse/video_coding/packet_buffer.h"
#include "rqse/video_coding/rtp_frame_reference_finder.h"
#include "rqse/video_coding/timing.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace webrtc_qos;
using namespace webrtc_qos::video_coding;

// Replays one encoded stream, either packet by packet through the receive chain or frame by frame
// through a decoder. Get1080p encodes the stream once and keeps it as whole access units for the
// decoder and as parsed packets for the core. Core wires the stages together: the packet buffer
// reports an assembled frame to OnReceivedFrame, the reference finder passes it on through
// OnCompleteFrame, and the frame buffer holds it until NextFrame. After a frame is handed out, the
// packet buffer and the finder are cleared up to its last sequence number.
struct Fixture {
  std::vector<Bytes> access_units;
  std::vector<VCMPacket> packets;  // templates; payload in `payloads`
  std::vector<Bytes> payloads;
};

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
    // The key interval equals the frame count and scene-cut detection is off, so the key frame
    // stands at the start of the stream and each replay begins with it.
    s.keyint = 40;
    s.scenecut = false;
    const tavo_test::X264Stream stream = tavo_test::EncodeX264(s);
    auto depacketizer = RtpDepacketizer::Create(kRtpVideoH264);
    uint16_t seq = 0;
    for (size_t i = 0; i < stream.frames.size(); ++i) {
      Bytes au;
      if (stream.frames[i].keyframe) {
        for (const auto& h : stream.headers)
          au.insert(au.end(), h.bytes.begin(), h.bytes.end());
      }
      for (const auto& n : stream.frames[i].nals)
        au.insert(au.end(), n.bytes.begin(), n.bytes.end());
      Bytes payload;
      RTPFragmentationHeader fragmentation;
      // Rebuilds the access unit without start codes: units of 10 and 5 bytes give a 15-byte
      // payload with offsets 0 and 10 and lengths 10 and 5. The offset is taken before the append,
      // while payload.size() is still the unit's start.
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
      while (packetizer->NextPacket(&packet)) {
        Bytes wire(packet.payload().begin(), packet.payload().end());
        RtpDepacketizer::ParsedPayload parsed;
        depacketizer->Parse(&parsed, wire.data(), wire.size());
        VCMPacket p;
        // The RTP video clock runs at 90 kHz, so 20 fps is 4500 ticks a frame: frame 2 gets 9000.
        p.timestamp = static_cast<uint32_t>(i * 4500);
        p.seqNum = seq++;
        p.markerBit = packet.Marker();
        p.frameType = parsed.frame_type;
        p.codec = kVideoCodecH264;
        p.is_first_packet_in_frame = parsed.type.is_first_packet_in_frame;
        p.video_header = parsed.type;
        p.video_header.codec = kRtpVideoH264;
        p.video_header.frame_begin = parsed.frame_begin;
        p.video_header.picture_id = static_cast<int16_t>(i);
        // Delta frame i names the picture before it, i - 1, as its reference; a key frame names
        // none.
        p.video_header.ref_picid_delta = stream.frames[i].keyframe ? 0 : 1;
        p.video_header.temporal_id = 0;
        f->payloads.emplace_back(parsed.payload,
                                 parsed.payload + parsed.payload_length);
        f->packets.push_back(p);
      }
      f->access_units.push_back(std::move(au));
    }
    return f;
  }();
  return *fixture;
}

class NullSenders : public NackSender, public KeyFrameRequestSender {
 public:
  void SendNack(const std::vector<uint16_t>&) override {}
  void RequestKeyFrame() override {}
  void RequestReferencePictureSelection(uint64_t) override {}
  void RequestVbcm(uint64_t) override {}
  bool LtrEnabled() override { return false; }
  void GetLtrRecoveryInfo(LtrRecoveryInfo*) override {}
};

class Core : public OnReceivedFrameCallback, public OnCompleteFrameCallback {
 public:
  // Members are initialised in declaration order: jitter and timing must stay declared before
  // frame_buffer, and senders before nack, since their addresses are passed on. Otherwise a
  // constructor would receive pointers to objects not yet built.
  explicit Core(webrtc::Clock* clock)
      : jitter(clock),
        timing(clock),
        frame_buffer(1, clock, &jitter, &timing, nullptr),
        finder(1, this, clock),
        nack(clock, &senders, &senders),
        buffer(PacketBuffer::Create(1, clock, 512, 65536, this)) {}
  void OnReceivedFrame(std::unique_ptr<RtpFrameObject> f) override {
    finder.ManageFrame(std::move(f));
  }
  void OnCompleteFrame(std::unique_ptr<RtpFrameObject> f) override {
    frame_buffer.InsertFrame(std::move(f));
  }
  NullSenders senders;
  VCMJitterEstimator jitter;
  VCMTiming timing;
  FrameBuffer frame_buffer;
  RtpFrameReferenceFinder finder;
  NackModule nack;
  rtc::scoped_refptr<PacketBuffer> buffer;
};

void BM_VideoReceiveCore1080p(benchmark::State& state) {
  const Fixture& f = Get1080p();
  webrtc::SimulatedClock clock(1000000000);
  size_t packets = 0;
  for (auto _ : state) {
    // Each pass needs a new Core because the sequence numbers and picture ids start over at 0;
    // building and destroying it is part of the measured time.
    Core core(&clock);
    size_t next = 0;
    for (size_t i = 0; i < f.packets.size(); ++i) {
      VCMPacket p = f.packets[i];
      p.receive_time_ms = clock.TimeInMilliseconds();
      p.timesNacked = core.nack.OnReceivedPacket(p);
      p.sizeBytes = f.payloads[i].size();
      // The bytes are copied to the heap for each packet, and this loop does not free them after
      // InsertPacket; the fixture's own copy stays intact for the next pass.
      p.dataPtr = new uint8_t[p.sizeBytes];
      std::memcpy(p.dataPtr, f.payloads[i].data(), p.sizeBytes);
      core.buffer->InsertPacket(&p);
      if (p.markerBit) {
        std::unique_ptr<FrameObject> frame;
        // Render as soon as handed in: the cost, not the schedule.
        core.timing.SetMinimumDelay(0);
        core.timing.SetMaximumDelay(0);
        // NextFrame is tried once for each marker packet, the last of a frame, with a wait of 0.
        // One call that yields no frame therefore leaves next short of the total checked after the
        // loop.
        if (core.frame_buffer.NextFrame(0, &frame) ==
            FrameBuffer::kFrameReady) {
          auto* rtp = static_cast<RtpFrameObject*>(frame.get());
          core.buffer->ClearTo(rtp->last_seq_num(), false);
          core.finder.ClearTo(rtp->last_seq_num());
          ++next;
        }
        // 50 ms is one frame at 20 fps, in step with the timestamps: 4500 ticks / 90 per ms. The
        // clock runs on across passes.
        clock.AdvanceTimeMilliseconds(50);
      }
    }
    if (next != f.access_units.size())
      state.SkipWithError("not every frame was handed out");
    packets += f.packets.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.counters["packets_per_frame"] =
      static_cast<double>(f.packets.size()) / f.access_units.size();
}

void BM_LibavcodecDecode1080p(benchmark::State& state) {
  const Fixture& f = Get1080p();
  size_t packets = 0;
  for (auto _ : state) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // One thread and the low-delay flag keep the decoder from holding frames back for frame
    // threading or reordering.
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (const Bytes& au : f.access_units) {
      Bytes padded(au);
      // libavcodec may read past the end of the data, so zeroed padding must follow it; pkt->size
      // leaves the padding out.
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
    packets += f.packets.size();
  }
  // Per packet of the same stream, to compare with the receive core.
  state.SetItemsProcessed(static_cast<int64_t>(packets));
}

BENCHMARK(BM_VideoReceiveCore1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibavcodecDecode1080p)->Unit(benchmark::kMillisecond);

}  // namespace
