// A reference frame the bridge's decoder never got: every frame that
// depends on it fails to decode, and the stream asks for a key frame once
// per 500 ms key-request tick while the failures go on, never per failure;
// with an LTR acknowledgement pending it answers with RPSI instead. Driven
// on simulated time through the whole receive stream.
//
// The decode side stands in for the bridge's decoder: x264 here codes each
// P picture from the one before it, so a P picture whose predecessor was
// not decoded fails. (libavcodec would conceal the gap in frame_num and
// report success, which hides exactly the fault this checks.)
#include <map>
#include <memory>
#include <vector>

#include "base/testing/h264_fixtures.h"
#include "gtest/gtest.h"
#include "rqse/call/rtp_demuxer.h"
#include "rqse/common_video/h264/h264_bitstream_parser.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"
#include "rqse/rtp_rtcp/rtcp_packet/pli.h"
#include "rqse/rtp_rtcp/rtcp_packet/rpsi.h"
#include "rqse/rtp_rtcp/rtp_format.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/utility/process_thread.h"
#include "rqse/video/video_receive_stream_impl.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos {
namespace test_withheld_reference {

using WrBytes = std::vector<uint8_t>;

constexpr uint32_t kWrSsrc = 0x3c3c;
constexpr uint8_t kWrPt = 96;
constexpr int64_t kWrFrameMs = 50;
constexpr int kWrKeyInterval = 12;
constexpr int kWrFrames = 24;  // two groups: the second IDR ends the failures

struct WrFrame {
  bool key = false;
  std::vector<WrBytes> packets;
};

const std::vector<WrFrame>& WrStream() {
  static const std::vector<WrFrame> frames = [] {
    tavo_test::X264Settings s;
    s.width = 160;
    s.height = 96;
    s.frames = kWrFrames;
    s.qp = 34;
    s.preset = "ultrafast";
    s.bframes = 0;
    s.keyint = kWrKeyInterval;
    s.scenecut = false;
    const tavo_test::X264Stream x = tavo_test::EncodeX264(s);
    std::vector<WrFrame> out;
    uint16_t seq = 100;
    uint32_t ts = 9000;
    for (const auto& xf : x.frames) {
      WrBytes au;
      if (xf.keyframe) {
        for (const auto& h : x.headers)
          au.insert(au.end(), h.bytes.begin(), h.bytes.end());
      }
      for (const auto& n : xf.nals)
        au.insert(au.end(), n.bytes.begin(), n.bytes.end());
      WrBytes payload;
      RTPFragmentationHeader fragmentation;
      for (const auto& u : H264::FindNalUnits(au.data(), au.size())) {
        const uint8_t type = au[u.payload_offset] & 0x1F;
        if (u.payload_size == 0 || type == 6 || type == 9)
          continue;
        fragmentation.fragmentationOffset.push_back(payload.size());
        fragmentation.fragmentationLength.push_back(u.payload_size);
        payload.insert(payload.end(), au.begin() + u.payload_offset,
                       au.begin() + u.payload_offset + u.payload_size);
      }
      RTPVideoTypeHeader type_header;
      auto packetizer = RtpPacketizer::Create(
          kRtpVideoH264, 1100, 0, &type_header,
          xf.keyframe ? kVideoFrameKey : kVideoFrameDelta);
      packetizer->SetPayloadData(payload.data(), payload.size(),
                                 &fragmentation);
      WrFrame f;
      f.key = xf.keyframe;
      RtpPacketToSend packet(nullptr);
      while (packetizer->NextPacket(&packet)) {
        WrBytes wire(12);
        wire[0] = 0x80;
        wire[1] = static_cast<uint8_t>((packet.Marker() ? 0x80 : 0) | kWrPt);
        WriteBE16(&wire[2], seq++);
        WriteBE32(&wire[4], ts);
        WriteBE32(&wire[8], kWrSsrc);
        wire.insert(wire.end(), packet.payload().begin(),
                    packet.payload().end());
        f.packets.push_back(std::move(wire));
      }
      out.push_back(std::move(f));
      ts += 4500;
    }
    return out;
  }();
  return frames;
}

class WrProcessThread : public ProcessThread {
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

// Key-frame requests with the time each left; RPSI messages counted.
class WrTransport : public Transport {
 public:
  explicit WrTransport(rtc::ScopedSimulatedClock* clock) : clock_(clock) {}
  bool SendRtp(const uint8_t*, size_t, const PacketOptions&) override {
    return true;
  }
  bool SendRtcp(const uint8_t* packet, size_t length) override {
    const uint8_t* at = packet;
    const uint8_t* end = packet + length;
    rtcp::CommonHeader h;
    while (at < end && h.Parse(at, end - at)) {
      if (h.type() == rtcp::Psfb::kPacketType) {
        if (h.fmt() == rtcp::Pli::kFeedbackMessageType)
          pli_times.push_back(clock_->TimeMs());
        if (h.fmt() == rtcp::Rpsi::kFeedbackMessageType)
          ++rpsis;
      }
      at = h.NextPacket();
    }
    return true;
  }
  std::vector<int64_t> pli_times;
  int rpsis = 0;

 private:
  rtc::ScopedSimulatedClock* clock_;
};

struct WrCase {
  const char* name;
  int withheld;  // frame index kept from the decoder; -1: none
  bool ltr_ack_pending;
  int key_requests;  // after the first key frame was pulled
};

TEST(VideoReceiveStreamWithheldReferenceTest, KeyFrameRequestsPerTick) {
  const WrCase kCases[] = {
      {"nothing withheld", -1, false, 0},
      // One failure (frame 11, at 550 ms) between two ticks.
      {"late reference", 10, false, 1},
      // Eight failures (200-550 ms) spanning a tick: one request on each
      // side of it.
      {"early reference", 3, false, 2},
      {"LTR acknowledgement pending", 3, true, 0},
  };
  const std::vector<WrFrame>& frames = WrStream();
  ASSERT_EQ(static_cast<size_t>(kWrFrames), frames.size());
  ASSERT_TRUE(frames[0].key && frames[kWrKeyInterval].key);
  for (const WrCase& c : kCases) {
    SCOPED_TRACE(c.name);
    rtc::ScopedSimulatedClock clock(1000000);
    rqse_context context;
    RtpDemuxer demuxer;
    WrProcessThread process_thread;
    WrTransport transport(&clock);
    VideoReceiveStreamConfig config;
    config.ssrc = kWrSsrc;
    config.track_name = "halden_video_camera_large";
    config.stream_type = 2;
    config.mode = 0;
    config.context = &context;
    config.rtcp_send_transport = &transport;
    config.nack_history_ms = 1000;
    VideoReceiveStreamConfig::Decoder d;
    d.payload_type = kWrPt;
    d.payload_name = "H264";
    d.codec_params = {{"packetization-mode", "1"},
                      {"profile-level-id", "42e01f"}};
    config.decoders.push_back(d);
    auto stream = std::make_unique<VideoReceiveStreamImpl>(
        &demuxer, 2, nullptr, config, &process_thread, nullptr);
    stream->Start();

    const int64_t start = clock.TimeMs();
    std::map<uint32_t, size_t> index_of;  // RTP timestamp -> frame
    for (size_t i = 0; i < frames.size(); ++i)
      index_of[ReadBE32(&frames[i].packets[0][4])] = i;
    int64_t first_key_pulled = -1;
    int64_t first_failure = -1;
    int failures = 0;
    bool previous_decoded = false;
    size_t next = 0;
    const int64_t end = start + kWrFrames * kWrFrameMs + 1000;
    for (int64_t now = start; now < end; clock.AdvanceMs(1), ++now) {
      if (next < frames.size() && now >= start + next * kWrFrameMs) {
        for (const WrBytes& wire : frames[next].packets) {
          RtpPacketReceived packet(nullptr);
          ASSERT_TRUE(packet.Parse(wire.data(), wire.size()));
          packet.set_arrival_time_ms(now);
          demuxer.OnRtpPacket(packet);
        }
        ++next;
      }
      process_thread.RunDue();
      PulledVideoFrame frame;
      while (stream->Decode(&frame)) {
        const size_t i = index_of.at(frame.image.timestamp);
        if (frames[i].key && first_key_pulled < 0)
          first_key_pulled = now;
        if (static_cast<int>(i) == c.withheld) {
          // Lost on the bridge's side before its decoder saw it.
          previous_decoded = false;
          frame = PulledVideoFrame();
          continue;
        }
        const bool decoded = frames[i].key || previous_decoded;
        previous_decoded = decoded;
        VideoDecodeResult r;
        r.result = decoded ? 0 : -1;
        r.complete = 1;
        r.idr_nr = static_cast<int32_t>(i / kWrKeyInterval);
        r.cur_fn = static_cast<int32_t>(i % kWrKeyInterval);
        if (c.ltr_ack_pending) {
          r.send_rpsi = 1;
          r.rpsi = int64_t{1} << 47;
        }
        if (!decoded) {
          ++failures;
          if (first_failure < 0)
            first_failure = now;
        }
        stream->OnDecodeResult(r);
        frame = PulledVideoFrame();
      }
    }
    stream.reset();

    ASSERT_GE(first_key_pulled, 0);
    std::vector<int64_t> after_key;
    for (int64_t t : transport.pli_times) {
      if (t >= first_key_pulled)
        after_key.push_back(t);
    }
    EXPECT_EQ(c.key_requests, static_cast<int>(after_key.size()));
    EXPECT_EQ(c.withheld < 0, failures == 0);
    if (!after_key.empty()) {
      // The first request leaves at the first key-request tick after the
      // first failure, not with it.
      EXPECT_GT(after_key[0], first_failure);
      EXPECT_LE(after_key[0], first_failure + 500);
      EXPECT_EQ(0, (after_key[0] - start) % 500);
    }
    if (c.ltr_ack_pending)
      EXPECT_GT(transport.rpsis, 0);
  }
}

}  // namespace test_withheld_reference
}  // namespace webrtc_qos
