// Audio and video of one sender in one sync group of a call: the test is the
// sender (20 ms PCM frames, 20 fps x264 frames, a sender report for each
// stream every second, one capture clock), the link delays video 100 ms
// more than audio, and the call's synchroniser must bring the two outputs
// together. The skew is measured from the capture instants the RTP
// timestamps stand for: audio at the timestamp the jitter buffer plays, video
// at the frame pulled. Simulated clock, modules driven by hand; 12 s.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "base/audio/audio_frame.h"
#include "base/system_wrappers/clock.h"
#include "base/testing/h264_fixtures.h"
#include "gtest/gtest.h"
#include "rqse/call/audio_receive_stream_impl.h"
#include "rqse/call/call_impl.h"
#include "rqse/call/rtp_transport_controller_send.h"
#include "rqse/common_video/h264/h264_bitstream_parser.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtcp_packet/sender_report.h"
#include "rqse/rtp_rtcp/rtp_format.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/testing/neteq_test_decoder.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/utility/process_thread.h"
#include "rqse/video/video_receive_stream_impl.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_call_av_sync {

using AvBytes = std::vector<uint8_t>;

constexpr uint32_t kAvAudioSsrc = 0xA1;
constexpr uint32_t kAvVideoSsrc = 0xB2;
constexpr uint8_t kAvAudioPt = 97;
constexpr uint8_t kAvVideoPt = 96;
constexpr int64_t kAvAudioDelayMs = 40;
constexpr int64_t kAvVideoDelayMs = 140;

// Runs every registered module that is due, when asked.
class AvProcessThread : public ProcessThread {
 public:
  void Start() override {}
  void Stop() override {}
  void WakeUp(Module*) override {}
  void PostTask(std::unique_ptr<rtc::QueuedTask>) override {}
  void RegisterModule(Module* module, const rtc::Location&) override {
    modules_.push_back(module);
  }
  void DeRegisterModule(Module* module) override {
    std::erase(modules_, module);
  }
  void RunDue() {
    for (size_t i = 0; i < modules_.size(); ++i) {
      if (modules_[i]->TimeUntilNextProcess() <= 0)
        modules_[i]->Process();
    }
  }

 private:
  std::vector<Module*> modules_;
};

// Receiver reports and NACKs go nowhere: the test's sender needs none.
class AvNullTransport : public Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const PacketOptions&) override {
    return true;
  }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
};

class AvRtcpCollector : public rtcp::RtcpPacket::PacketReadyCallback {
 public:
  void OnPacketReady(uint8_t* data, size_t length) override {
    bytes.assign(data, data + length);
  }
  AvBytes bytes;
};

// RTP payloads of a small x264 stream, per frame (parameter sets before
// each key frame).
std::vector<std::vector<AvBytes>> AvVideoPayloads(int frames) {
  tavo_test::X264Settings s;
  s.width = 160;
  s.height = 96;
  s.frames = frames;
  s.qp = 34;
  s.preset = "ultrafast";
  s.bframes = 0;
  s.keyint = 40;
  s.scenecut = false;
  const tavo_test::X264Stream x = tavo_test::EncodeX264(s);
  std::vector<std::vector<AvBytes>> out;
  for (const auto& xf : x.frames) {
    AvBytes au;
    if (xf.keyframe) {
      for (const auto& h : x.headers)
        au.insert(au.end(), h.bytes.begin(), h.bytes.end());
    }
    for (const auto& n : xf.nals)
      au.insert(au.end(), n.bytes.begin(), n.bytes.end());
    AvBytes payload;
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
    auto packetizer =
        RtpPacketizer::Create(kRtpVideoH264, 1000, 0, &type_header,
                              xf.keyframe ? kVideoFrameKey : kVideoFrameDelta);
    packetizer->SetPayloadData(payload.data(), payload.size(), &fragmentation);
    std::vector<AvBytes> frame;
    RtpPacketToSend packet(nullptr);
    while (packetizer->NextPacket(&packet)) {
      AvBytes p(1, packet.Marker() ? 1 : 0);  // marker flag, then payload
      p.insert(p.end(), packet.payload().begin(), packet.payload().end());
      frame.push_back(std::move(p));
    }
    out.push_back(std::move(frame));
  }
  return out;
}

AvBytes AvRtp(uint32_t ssrc,
              uint8_t pt,
              bool marker,
              uint16_t seq,
              uint32_t ts,
              const uint8_t* payload,
              size_t size) {
  AvBytes d(12);
  d[0] = 0x80;
  d[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | pt);
  WriteBE16(&d[2], seq);
  WriteBE32(&d[4], ts);
  WriteBE32(&d[8], ssrc);
  d.insert(d.end(), payload, payload + size);
  return d;
}

struct AvResult {
  double skew_mean_ms = NAN;  // video delay - audio delay, after 10 s
  double skew_worst_ms = NAN;
  double skew_p95_ms = NAN;  // of the absolute skews
  size_t frames = 0;
  int proxy_sync_offset_ms = 0;
  int target_audio_delay_ms = 0;
  int relative_delay_ms = 0;
};

AvResult AvRun(bool avsync_opt) {
  constexpr int64_t kRunMs = 12000;
  AvResult result;
  rtc::ScopedSimulatedClock clock(100000);
  rqse_context context;
  testing::ScopedRqseState state(&context);
  // Video arrives later than audio: only delaying the audio can close it.
  gray_switches.enable_sync_video_delay_to_audio = 1;
  gray_switches.enable_avsync_opt = avsync_opt;
  auto transport = std::make_shared<RtpTransportControllerSend>(
      webrtc::Clock::GetRealTimeClock(), nullptr, 1000000, 50000, 5000000,
      &context, 4);
  std::vector<AvProcessThread*> threads;
  CallConfig call_config;
  call_config.context = &context;
  CallImpl::Dependencies deps;
  deps.transport = transport;
  deps.audio_decoder_factory =
      std::make_shared<testing_neteq::PcmTestDecoderFactory>();
  deps.make_process_thread = [&threads](const char*) {
    auto thread = std::make_unique<AvProcessThread>();
    threads.push_back(thread.get());
    return thread;
  };
  std::unique_ptr<CallImpl> call =
      CallImpl::Create(call_config, std::move(deps));
  call->Start();
  EXPECT_FALSE(threads.empty());
  AvNullTransport rtcp_out;

  AudioReceiveStreamConfig ac;
  ac.ssrc = kAvAudioSsrc;
  ac.context = &context;
  ac.pt = kAvAudioPt;
  ac.spl_rt = 16000;
  ac.chn_cnt = 1;
  ac.decoder_name = "pcm";
  ac.rtcp_send_transport = &rtcp_out;
  ac.sync_group = "av";
  auto* audio =
      dynamic_cast<AudioReceiveStreamImpl*>(call->CreateAudioReceiveStream(ac));
  if (!audio) {
    ADD_FAILURE() << "no audio receive stream";
    return result;
  }

  VideoReceiveStreamConfig vc;
  vc.ssrc = kAvVideoSsrc;
  vc.track_name = "halden_video_camera_large";
  vc.mode = 0;
  vc.context = &context;
  vc.rtcp_send_transport = &rtcp_out;
  vc.sync_group = "av";
  vc.stream_type = 2;  // a camera track, as the bridge computes it
  VideoReceiveStreamConfig::Decoder d;
  d.payload_type = kAvVideoPt;
  d.payload_name = "H264";
  d.codec_params = {{"packetization-mode", "1"},
                    {"profile-level-id", "42e01f"}};
  vc.decoders.push_back(d);
  auto* video =
      dynamic_cast<VideoReceiveStreamImpl*>(call->CreateVideoReceiveStream(vc));
  if (!video) {
    ADD_FAILURE() << "no video receive stream";
    return result;
  }
  video->Start();

  const auto video_frames = AvVideoPayloads(static_cast<int>(kRunMs / 50));
  // Arrival time -> (media type: 0 RTCP, 1 audio, 2 video; bytes).
  std::multimap<int64_t, std::pair<int, AvBytes>> in_flight;
  const int64_t start = clock.TimeMs();
  uint16_t audio_seq = 1, video_seq = 1;
  size_t next_video = 0;
  auto frame = std::make_unique<webrtc::AudioFrame>();
  // Per 100 ms after 10 s: skew = video delay - audio delay.
  std::vector<double> late_skews;
  double last_audio_delay = NAN;
  std::vector<int> proxy_offsets;
  for (int64_t t = 0; t < kRunMs; ++t) {
    const int64_t now = clock.TimeMs();
    if (t % 20 == 0) {
      std::vector<int16_t> pcm(320, static_cast<int16_t>(t % 1000 + 1));
      const AvBytes payload = testing_neteq::PcmPayload(pcm);
      in_flight.emplace(
          now + kAvAudioDelayMs,
          std::make_pair(1, AvRtp(kAvAudioSsrc, kAvAudioPt, false, audio_seq++,
                                  static_cast<uint32_t>(t * 16), payload.data(),
                                  payload.size())));
    }
    if (t % 50 == 0 && next_video < video_frames.size()) {
      for (const AvBytes& p : video_frames[next_video]) {
        in_flight.emplace(
            now + kAvVideoDelayMs,
            std::make_pair(2, AvRtp(kAvVideoSsrc, kAvVideoPt, p[0] != 0,
                                    video_seq++, static_cast<uint32_t>(t * 90),
                                    p.data() + 1, p.size() - 1)));
      }
      ++next_video;
    }
    if (t % 1000 == 500) {
      // One capture clock: NTP now, each stream's RTP time now.
      const webrtc::NtpTime ntp = clock.clock()->CurrentNtpTime();
      for (const auto& [ssrc, rtp, delay] :
           {std::tuple{kAvAudioSsrc, static_cast<uint32_t>(t * 16),
                       kAvAudioDelayMs},
            std::tuple{kAvVideoSsrc, static_cast<uint32_t>(t * 90),
                       kAvVideoDelayMs}}) {
        rtcp::SenderReport sr;
        sr.SetSenderSsrc(ssrc);
        sr.SetNtp(ntp);
        sr.SetRtpTimestamp(rtp);
        AvRtcpCollector collector;
        uint8_t buffer[1500];
        EXPECT_TRUE(sr.BuildExternalBuffer(buffer, sizeof(buffer), &collector));
        in_flight.emplace(now + delay, std::make_pair(0, collector.bytes));
      }
    }
    while (!in_flight.empty() && in_flight.begin()->first <= now) {
      const auto& [type, bytes] = in_flight.begin()->second;
      if (type == 0) {
        EXPECT_EQ(0, call->DeliverRtcp(0, bytes.data(), bytes.size()));
      } else {
        EXPECT_EQ(0, call->DeliverRtp(type, bytes.data(), bytes.size(),
                                      now * 1000, false, true));
      }
      in_flight.erase(in_flight.begin());
    }
    for (AvProcessThread* thread : threads)
      thread->RunDue();
    if (t % 10 == 0) {
      bool muted = false;
      EXPECT_EQ(0, audio->GetAudioFrameWithInfo(frame.get(), &muted));
      if (const uint32_t ts = audio->GetPlayoutTimestamp(); ts != 0)
        last_audio_delay = static_cast<double>(t) - ts / 16.0;
    }
    if (t % 5 == 0) {
      PulledVideoFrame pulled;
      while (video->Decode(&pulled)) {
        const double video_delay =
            static_cast<double>(t) - pulled.image.timestamp / 90.0;
        if (t >= 10000 && !std::isnan(last_audio_delay))
          late_skews.push_back(video_delay - last_audio_delay);
        VideoDecodeResult r;
        r.idr_nr = 1;
        r.complete = 1;
        r.picture_id = pulled.picture_id;
        video->OnDecodeResult(r);
        DecodedVideoFrame shown;
        shown.rtp_timestamp = pulled.image.timestamp;
        shown.timestamp_us = now * 1000;
        video->OnRenderedVideoFrame(shown);
        pulled = PulledVideoFrame();
      }
    }
    clock.AdvanceMs(1);
  }
  VideoReceiveStream::Stats stats;
  EXPECT_TRUE(video->GetStats(&stats));
  call->DestroyVideoReceiveStream(video);
  call->DestroyAudioReceiveStream(audio);
  call->Stop();

  double sum = 0, worst = 0;
  for (double s : late_skews) {
    sum += s;
    worst = std::max(worst, std::fabs(s));
  }
  result.frames = late_skews.size();
  if (!late_skews.empty())
    result.skew_mean_ms = sum / static_cast<double>(late_skews.size());
  result.skew_worst_ms = worst;
  if (!late_skews.empty()) {
    std::vector<double> magnitudes;
    for (double s : late_skews)
      magnitudes.push_back(std::fabs(s));
    std::sort(magnitudes.begin(), magnitudes.end());
    // The nearest-rank 95th percentile.
    const size_t rank = (magnitudes.size() * 95 + 99) / 100;
    result.skew_p95_ms = magnitudes[rank - 1];
  }
  result.proxy_sync_offset_ms = stats.sync_offset_ms;
  result.target_audio_delay_ms = stats.target_audio_delay_ms;
  result.relative_delay_ms = stats.relative_delay_ms;
  return result;
}

// Sender reports let the synchroniser see the 100 ms the link adds to
// video; it delays the audio until the average difference is below 30 ms.
// `enable_avsync_opt` (on by default) lets it match the streams without
// sender reports too; with them it counts the link's difference as well.
TEST(CallAvSyncTest, SynchroniserBringsAudioAndVideoTogether) {
  for (bool opt : {true, false}) {
    SCOPED_TRACE(opt ? "enable_avsync_opt on" : "enable_avsync_opt off");
    const AvResult r = AvRun(opt);
    std::printf(
        "A/V (avsync opt %d) after 10 s: skew mean %.1f ms, p95 %.1f ms, "
        "worst %.1f ms over %zu frames; proxy sync offset %d ms, target "
        "audio delay %d, relative delay %d\n",
        opt, r.skew_mean_ms, r.skew_p95_ms, r.skew_worst_ms, r.frames,
        r.proxy_sync_offset_ms, r.target_audio_delay_ms, r.relative_delay_ms);
    ASSERT_GE(r.frames, 30u);
    EXPECT_EQ(100, r.relative_delay_ms);
    // The proxy's figure is the render time against the audio's estimated
    // playout; ours is taken at 5 ms pulls and 10 ms audio blocks.
    EXPECT_NEAR(r.skew_mean_ms, r.proxy_sync_offset_ms, 20.0);
    EXPECT_LE(std::fabs(r.skew_mean_ms), 45.0);
    EXPECT_LE(r.skew_p95_ms, 80.0);
  }
}

}  // namespace webrtc_qos::test_call_av_sync
