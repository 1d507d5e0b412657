// The video receive stream over a seeded lossy link with RED + ULPFEC and
// NACK. The FEC packets take sequence numbers between the frames'; without
// picture ids the frames are chained by sequence number, and an FEC
// packet's number, once it arrives, closes the gap like padding. Every frame
// whose media can be rebuilt must be pulled. The sender here resends what is
// NACKed, FEC packets too: a lost FEC packet that never comes leaves a gap
// the receiver cannot tell from a wholly lost frame.
#include <map>
#include <memory>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/testing/h264_fixtures.h"
#include "gtest/gtest.h"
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

namespace webrtc_qos {
namespace test_video_fec_loss {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFlSsrc = 0x5a5a;
constexpr uint8_t kFlPt = 96;
constexpr uint8_t kFlRedPt = 125;
constexpr uint8_t kFlUlpfecPt = 127;
constexpr uint32_t kFlTsPerFrame = 4500;  // 20 fps
constexpr int64_t kFlFrameMs = 50;
constexpr int kFlFecRate = 64;  // FEC packets per media packet, in 1/256

struct FlFrame {
  uint32_t ts = 0;
  std::vector<Bytes> wire;          // RED media packets, then FEC packets
  std::vector<uint16_t> media_seq;  // this frame's media sequence numbers
};

// A small x264 stream cut into short packets (several per frame), one key
// frame at the start only: a frame that is never pulled costs the rest.
std::vector<FlFrame> FlStream(int frames) {
  tavo_test::X264Settings s;
  s.width = 160;
  s.height = 96;
  s.frames = frames;
  s.qp = 34;
  s.preset = "ultrafast";
  s.bframes = 0;
  s.keyint = 1000;
  s.scenecut = false;
  const tavo_test::X264Stream x = tavo_test::EncodeX264(s);
  std::vector<FlFrame> out;
  uint16_t seq = 65000;  // crosses the wrap
  uint32_t ts = 90000;
  for (const auto& xf : x.frames) {
    Bytes au;
    if (xf.keyframe) {
      for (const auto& h : x.headers)
        au.insert(au.end(), h.bytes.begin(), h.bytes.end());
    }
    for (const auto& n : xf.nals)
      au.insert(au.end(), n.bytes.begin(), n.bytes.end());
    Bytes payload;
    RTPFragmentationHeader fragmentation;
    for (const auto& u : H264::FindNalUnits(au.data(), au.size())) {
      if (u.payload_size == 0)
        continue;
      const uint8_t type = au[u.payload_offset] & 0x1F;
      if (type == 6 || type == 9)  // SEI and delimiters carry no picture
        continue;
      fragmentation.fragmentationOffset.push_back(payload.size());
      fragmentation.fragmentationLength.push_back(u.payload_size);
      payload.insert(payload.end(), au.begin() + u.payload_offset,
                     au.begin() + u.payload_offset + u.payload_size);
    }
    RTPVideoTypeHeader type_header;
    auto packetizer =
        RtpPacketizer::Create(kRtpVideoH264, 60, 0, &type_header,
                              xf.keyframe ? kVideoFrameKey : kVideoFrameDelta);
    packetizer->SetPayloadData(payload.data(), payload.size(), &fragmentation);
    FlFrame f;
    f.ts = ts;
    UlpfecGenerator generator;
    generator.SetFecParameters({kFlFecRate, 1, kFecMaskRandom});
    RtpPacketToSend packet(nullptr);
    while (packetizer->NextPacket(&packet)) {
      Bytes media(12);
      media[0] = 0x80;
      media[1] = static_cast<uint8_t>((packet.Marker() ? 0x80 : 0) | kFlPt);
      WriteBE16(&media[2], seq);
      WriteBE32(&media[4], ts);
      WriteBE32(&media[8], kFlSsrc);
      media.insert(media.end(), packet.payload().begin(),
                   packet.payload().end());
      f.media_seq.push_back(seq++);
      generator.AddRtpPacketAndGenerateFec(media.data(), media.size() - 12, 12);
      Bytes red(media.begin(), media.begin() + 12);
      red[1] = static_cast<uint8_t>((media[1] & 0x80) | kFlRedPt);
      red.push_back(kFlPt);
      red.insert(red.end(), media.begin() + 12, media.end());
      f.wire.push_back(std::move(red));
    }
    for (Bytes& p :
         generator.GetUlpfecPacketsAsRed(kFlRedPt, kFlUlpfecPt, seq, 12)) {
      ++seq;
      f.wire.push_back(std::move(p));
    }
    out.push_back(std::move(f));
    ts += kFlTsPerFrame;
  }
  return out;
}

class FlProcessThread : public ProcessThread {
 public:
  void Start() override {}
  void Stop() override {}
  void WakeUp(Module*) override {}
  void PostTask(std::unique_ptr<rtc::QueuedTask>) override {}
  void RegisterModule(Module* module, const rtc::Location&) override {
    modules.push_back(module);
  }
  void DeRegisterModule(Module* module) override {
    std::erase(modules, module);
  }
  void RunDue() {
    for (Module* m : modules) {
      if (m->TimeUntilNextProcess() <= 0)
        m->Process();
    }
  }
  std::vector<Module*> modules;
};

// The stream's RTCP: NACKed numbers collected, key-frame requests counted.
class FlTransport : public Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const PacketOptions&) override {
    return true;
  }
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
  std::vector<uint16_t> nacked;
  int plis = 0;
};

struct FlResult {
  size_t frames = 0;
  size_t rebuildable = 0;  // every media packet arrived at least once
  size_t pulled = 0;
  size_t rebuildable_not_pulled = 0;
  size_t fec_lost = 0;
  int plis = 0;
};

// 30 ms each way, 0-5 ms jitter (order kept), seeded loss; the sender
// answers NACKs for media, and for FEC packets only if `resend_fec`.
FlResult FlRun(const std::vector<FlFrame>& frames,
               int loss_percent,
               bool resend_fec,
               uint32_t seed) {
  constexpr int64_t kOneWayMs = 30;
  rtc::ScopedSimulatedClock clock(1000000);
  rqse_context context;
  RtpDemuxer demuxer;
  FlProcessThread process_thread;
  FlTransport transport;
  VideoReceiveStreamConfig config;
  config.ssrc = kFlSsrc;
  config.track_name = "halden_video_camera_large";
  config.mode = 0;
  config.context = &context;
  config.rtcp_send_transport = &transport;
  config.nack_history_ms = 1000;
  config.fec_type = 1;
  config.red_pt = kFlRedPt;
  config.ulpfec_pt = kFlUlpfecPt;
  VideoReceiveStreamConfig::Decoder d;
  d.payload_type = kFlPt;
  d.payload_name = "H264";
  d.codec_params = {{"packetization-mode", "1"},
                    {"profile-level-id", "42e01f"}};
  config.decoders.push_back(d);
  auto stream = std::make_unique<VideoReceiveStreamImpl>(
      &demuxer, 2, nullptr, config, &process_thread, nullptr);
  stream->Start();

  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<int> jitter(0, 5);
  std::unordered_map<uint16_t, Bytes> media_history;
  std::unordered_map<uint16_t, Bytes> fec_history;
  std::set<uint16_t> arrived;
  std::multimap<int64_t, Bytes> in_flight;
  std::multimap<int64_t, uint16_t> nacks_in_flight;
  std::set<uint32_t> pulled_ts;
  FlResult r;
  r.frames = frames.size();
  int64_t last_arrival = 0;
  auto send = [&](const Bytes& wire, int64_t now, bool fec) {
    if (percent(rng) < loss_percent) {
      if (fec)
        ++r.fec_lost;
      return;
    }
    last_arrival = std::max(last_arrival, now + kOneWayMs + jitter(rng));
    in_flight.emplace(last_arrival, wire);
  };
  const int64_t start = clock.TimeMs();
  const int64_t end =
      start + static_cast<int64_t>(frames.size()) * kFlFrameMs + 1000;
  size_t next = 0;
  for (int64_t now = start; now < end; clock.AdvanceMs(1), ++now) {
    if (next < frames.size() &&
        now >= start + static_cast<int64_t>(next) * kFlFrameMs) {
      const FlFrame& f = frames[next++];
      for (size_t i = 0; i < f.wire.size(); ++i) {
        const bool fec = i >= f.media_seq.size();
        const uint16_t seq = ReadBE16(&f.wire[i][2]);
        (fec ? fec_history : media_history)[seq] = f.wire[i];
        send(f.wire[i], now, fec);
      }
    }
    while (!nacks_in_flight.empty() && nacks_in_flight.begin()->first <= now) {
      const uint16_t seq = nacks_in_flight.begin()->second;
      nacks_in_flight.erase(nacks_in_flight.begin());
      if (auto it = media_history.find(seq); it != media_history.end())
        send(it->second, now, false);
      else if (auto f = fec_history.find(seq);
               resend_fec && f != fec_history.end())
        send(f->second, now, true);
    }
    while (!in_flight.empty() && in_flight.begin()->first <= now) {
      const Bytes& wire = in_flight.begin()->second;
      arrived.insert(ReadBE16(&wire[2]));
      RtpPacketReceived packet(nullptr);
      if (packet.Parse(wire.data(), wire.size())) {
        packet.set_arrival_time_ms(now);
        demuxer.OnRtpPacket(packet);
      }
      in_flight.erase(in_flight.begin());
    }
    process_thread.RunDue();
    for (uint16_t s : transport.nacked)
      nacks_in_flight.emplace(now + kOneWayMs, s);
    transport.nacked.clear();
    PulledVideoFrame frame;
    while (stream->Decode(&frame)) {
      pulled_ts.insert(frame.image.timestamp);
      VideoDecodeResult result;
      result.idr_nr = 1;
      result.complete = 1;
      result.picture_id = frame.picture_id;
      stream->OnDecodeResult(result);
      frame = PulledVideoFrame();
    }
  }
  stream.reset();
  r.plis = transport.plis;
  r.pulled = pulled_ts.size();
  for (const FlFrame& f : frames) {
    bool all = true;
    for (uint16_t s : f.media_seq)
      all = all && arrived.count(s);
    if (!all)
      continue;
    ++r.rebuildable;
    if (!pulled_ts.count(f.ts))
      ++r.rebuildable_not_pulled;
  }
  return r;
}

// Frames of about a hundred packets: a frame that waits for a resend sees
// more than a hundred newer numbers arrive, among them FEC packets' (taken
// as padding); those must still close the gap once the frame completes.
TEST(VideoReceiveStreamFecLossTest, EveryRebuildableFramePulled) {
  const std::vector<FlFrame> frames = FlStream(30);
  for (int loss : {0, 5, 20}) {
    SCOPED_TRACE(::testing::Message() << "loss " << loss << "%");
    const FlResult r = FlRun(frames, loss, /*resend_fec=*/true, 63);
    EXPECT_EQ(0u, r.rebuildable_not_pulled);
    EXPECT_EQ(r.frames, r.pulled);
    printf(
        "loss %d%%: frames %zu, all media arrived %zu, pulled %zu, FEC "
        "packets lost %zu, key-frame requests %d\n",
        loss, r.frames, r.rebuildable, r.pulled, r.fec_lost, r.plis);
  }
}

}  // namespace test_video_fec_loss
}  // namespace webrtc_qos
