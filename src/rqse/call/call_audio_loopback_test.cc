// Two calls in one process: call A's audio send stream sends 20 ms PCM
// frames over a seeded link (5 % loss, 40 ± 20 ms delay, so packets
// reorder) into call B, whose own audio receive stream is pulled every
// 10 ms. B's figures are set beside an offline twin: the same arrivals
// replayed through a lone jitter buffer. Everything runs on the simulated
// clock with the modules driven by hand; 4 s by default,
// TAVO_CALL_LOOPBACK_SECONDS for longer (scripts/soak.sh).
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "base/audio/audio_frame.h"
#include "base/system_wrappers/clock.h"
#include "gtest/gtest.h"
#include "rqse/call/acm_receiver.h"
#include "rqse/call/audio_receive_stream_impl.h"
#include "rqse/call/audio_send_stream.h"
#include "rqse/call/call_impl.h"
#include "rqse/call/rtp_transport_controller_send.h"
#include "rqse/call/stat_event_callback.h"
#include "rqse/congestion_controller/rtp/send_side_congestion_controller.h"
#include "rqse/neteq/neteq_audio_frame.h"
#include "rqse/neteq/neteq_impl.h"
#include "rqse/pacing/paced_sender.h"
#include "rqse/rqse.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtp_extension_uris.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/rtp_rtcp/rtp_sender.h"
#include "rqse/testing/neteq_test_decoder.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/utility/process_thread.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_call_audio_loopback {

constexpr uint32_t kLoopSsrc = 0xA0D10;
constexpr uint8_t kLoopPt = 96;
constexpr int kLoopSamples = 320;  // 20 ms at 16 kHz

// Runs nothing: the test drives the modules itself.
class HandDrivenProcessThread : public ProcessThread {
 public:
  void Start() override {}
  void Stop() override {}
  void WakeUp(Module*) override {}
  void PostTask(std::unique_ptr<rtc::QueuedTask>) override {}
  void RegisterModule(Module*, const rtc::Location&) override {}
  void DeRegisterModule(Module*) override {}
};

// A → B: seeded loss and a uniform 20..60 ms delay per packet; delivers in
// arrival order.
class JitterLink : public Transport {
 public:
  JitterLink(rtc::ScopedSimulatedClock* clock, uint64_t seed)
      : clock_(clock), rng_(seed) {}
  bool SendRtp(const uint8_t* packet,
               size_t length,
               const PacketOptions&) override {
    // The loss that counts is of media numbers that never arrive at all:
    // padding-only packets go on numbers of their own and carry no sound.
    RtpPacketReceived parsed;
    if (parsed.Parse(packet, length) && parsed.PayloadType() == kLoopPt &&
        !parsed.payload().empty())
      sent_seqs.insert(parsed.SequenceNumber());
    if (std::uniform_real_distribution<double>(0, 1)(rng_) < 0.05)
      return true;
    const int64_t delay = std::uniform_int_distribution<int>(20, 60)(rng_);
    in_flight_.emplace(clock_->TimeMs() + delay,
                       std::vector<uint8_t>(packet, packet + length));
    return true;
  }
  // B's reports back to A; counted, not carried.
  bool SendRtcp(const uint8_t*, size_t) override {
    ++rtcp_sent;
    return true;
  }
  // Packets due by now, in arrival order.
  std::vector<std::vector<uint8_t>> TakeDue() {
    std::vector<std::vector<uint8_t>> out;
    auto end = in_flight_.upper_bound(clock_->TimeMs());
    for (auto it = in_flight_.begin(); it != end; ++it)
      out.push_back(std::move(it->second));
    in_flight_.erase(in_flight_.begin(), end);
    return out;
  }
  std::set<uint16_t> sent_seqs;
  int rtcp_sent = 0;

 private:
  rtc::ScopedSimulatedClock* clock_;
  std::mt19937_64 rng_;
  std::multimap<int64_t, std::vector<uint8_t>> in_flight_;
};

class CountingStatEvents : public rqse_qos::StatEventCallback {
 public:
  void OnFirstPacketPubVideo(uint32_t, uint32_t) override {}
  void OnFirstPacketSubVideo(uint32_t, int64_t, int64_t, uint32_t) override {}
  void OnFirstKeyPacketSubVideo(uint32_t, int64_t, int64_t, uint32_t) override {
  }
  void OnFirstFramePubVideo(uint32_t, uint32_t) override {}
  void OnFirstFrameSubVideo(uint32_t, uint32_t) override {}
  void OnFirstPacketPubAudio(uint32_t, uint32_t) override {}
  void OnFirstFrameSubAudio(uint32_t, uint32_t) override { ++frames; }
  void OnFirstFramePubAudio(uint32_t, uint32_t) override {}
  void OnFirstPacketSubAudio(uint32_t, int64_t, uint32_t) override {
    ++packets;
  }
  void OnValueEvent9(uint32_t, uint32_t) override {}
  void OnValueEvent10(uint32_t, uint32_t) override {}
  int packets = 0;
  int frames = 0;
};

std::unique_ptr<CallImpl> MakeLoopCall(
    rqse_context* context,
    std::shared_ptr<RtpTransportControllerSend>* transport,
    std::shared_ptr<AudioDecoderFactory> decoders) {
  *transport = std::make_shared<RtpTransportControllerSend>(
      webrtc::Clock::GetRealTimeClock(), nullptr, 1000000, 50000, 5000000,
      context, 4);
  CallConfig config;
  config.context = context;
  CallImpl::Dependencies deps;
  deps.transport = *transport;
  deps.audio_decoder_factory = std::move(decoders);
  deps.make_process_thread = [](const char*) {
    return std::make_unique<HandDrivenProcessThread>();
  };
  std::unique_ptr<CallImpl> call = CallImpl::Create(config, std::move(deps));
  call->Start();
  return call;
}

struct TwinPacket {
  int64_t arrival_t = 0;
  RTPHeader header;
  std::vector<uint8_t> payload;
};

// Sample n of the source: a ramp, so a copied block steps by one.
int16_t LoopSample(int64_t n) {
  return static_cast<int16_t>(100 + n % 20000);
}

TEST(CallAudioLoopbackTest, SendStreamToReceiveStreamOverALossyLink) {
  int64_t duration_ms = 4000;
  if (const char* s = std::getenv("TAVO_CALL_LOOPBACK_SECONDS"))
    duration_ms = std::atoll(s) * 1000;
  rtc::ScopedSimulatedClock clock(100000);
  rqse_context context_a, context_b;
  testing::ScopedRqseState state_a(&context_a), state_b(&context_b);
  context_a.duv_mode = 2;  // plain packets, so the twin sees the same ones
  auto decoders = std::make_shared<testing_neteq::PcmTestDecoderFactory>();
  std::shared_ptr<RtpTransportControllerSend> transport_a, transport_b;
  std::unique_ptr<CallImpl> a = MakeLoopCall(&context_a, &transport_a, nullptr);
  std::unique_ptr<CallImpl> b =
      MakeLoopCall(&context_b, &transport_b, decoders);
  JitterLink link(&clock, 61);

  AudioSendStreamConfig sc;
  sc.ssrc = kLoopSsrc;
  sc.cname = "loop";
  sc.context = &context_a;
  sc.extensions = {{kTransportSequenceNumberUri, 5}};
  sc.payload_name = "pcm";
  sc.pt = kLoopPt;
  sc.spl_rt = 16000;
  sc.chn_cnt = 1;
  sc.def_bw = 256000;
  sc.transport = &link;
  AudioSendStream* send = a->CreateAudioSendStream(sc);
  send->Start();

  CountingStatEvents events;
  AudioReceiveStreamConfig rc;
  rc.ssrc = kLoopSsrc;
  rc.context = &context_b;
  rc.extensions = sc.extensions;
  rc.pt = kLoopPt;
  rc.spl_rt = 16000;
  rc.chn_cnt = 1;
  rc.decoder_name = "pcm";
  rc.stat_event = &events;
  rc.rtcp_send_transport = &link;
  auto* recv =
      dynamic_cast<AudioReceiveStreamImpl*>(b->CreateAudioReceiveStream(rc));
  ASSERT_NE(nullptr, recv);

  std::vector<TwinPacket> arrivals;
  std::set<uint16_t> arrived_seqs;
  auto frame = std::make_unique<webrtc::AudioFrame>();
  double loss_sum = 0, expand_sum = 0;
  int reads = 0, blocks = 0, copies = 0;
  SendSideCongestionControllerBbr* cc = transport_a->GetCongestionController();
  PacedSender* pacer = cc->GetPacer();
  for (int64_t t = 0; t < duration_ms; ++t) {
    const int64_t now = clock.TimeMs();
    if (t % 20 == 0) {
      std::vector<int16_t> pcm(kLoopSamples);
      for (int i = 0; i < kLoopSamples; ++i)
        pcm[i] = LoopSample(t * 16 + i);
      const std::vector<uint8_t> payload = testing_neteq::PcmPayload(pcm);
      rqse_audio_frame f{};
      f.frame_kind = 1;
      f.timestamp = static_cast<uint32_t>(t * 16);
      f.capture_time_us = now * 1000;
      f.pt = kLoopPt;
      f.data = payload.data();
      f.length = payload.size();
      f.byte = 30;
      ASSERT_TRUE(send->SendAudioData(f));
    }
    if (pacer->TimeUntilNextProcess() <= 0)
      pacer->Process();
    if (cc->TimeUntilNextProcess() <= 0)
      cc->Process();
    for (const std::vector<uint8_t>& p : link.TakeDue()) {
      ASSERT_EQ(0, b->DeliverRtp(1, p.data(), p.size(), now * 1000,
                                 /*for_bwe=*/false, /*just_media=*/true));
      RtpPacketReceived parsed;
      ASSERT_TRUE(parsed.Parse(p.data(), p.size()));
      if (parsed.PayloadType() != kLoopPt || parsed.payload().empty())
        continue;
      arrived_seqs.insert(parsed.SequenceNumber());
      TwinPacket r;
      r.arrival_t = t;
      r.header.payloadType = kLoopPt;
      r.header.sequenceNumber = parsed.SequenceNumber();
      r.header.timestamp = parsed.Timestamp();
      r.header.ssrc = kLoopSsrc;
      r.header.payload_type_frequency = 16000;
      r.payload.assign(parsed.payload().begin(), parsed.payload().end());
      arrivals.push_back(std::move(r));
    }
    if (t % 10 == 0) {
      bool muted = false;
      ASSERT_EQ(0, recv->GetAudioFrameWithInfo(frame.get(), &muted));
      if (t >= 1000 && !muted) {
        ++blocks;
        bool ramp = true;
        for (size_t i = 1; ramp && i < frame->samples_per_channel_; ++i)
          ramp = frame->data_[i] == frame->data_[i - 1] + 1 ||
                 (frame->data_[i] == 100 && frame->data_[i - 1] == 20099);
        copies += ramp;
      }
    }
    // B's module process thread, by hand.
    if (recv->TimeUntilNextProcess() <= 0)
      recv->Process();
    if (t % 1000 == 999) {
      const AudioReceiveStreamStats s = recv->GetStats();
      loss_sum += s.pktloss;
      expand_sum += s.exp;
      ++reads;
    }
    clock.AdvanceMs(1);
  }
  const AudioReceiveStreamStats last = recv->GetStats();
  b->DestroyAudioReceiveStream(recv);
  a->DestroyAudioSendStream(send);
  a->Stop();
  b->Stop();

  // The twin: the same arrivals, at the same steps of the clock, into a
  // lone jitter buffer made as the stream makes its own and pulled as the
  // stream was.
  AcmReceiverConfig acm;
  acm.decoders[kLoopPt] = SdpAudioFormat{"pcm", 16000, 1, {}};
  NetEqImpl twin(AcmReceiver::MakeNetEqConfig(acm), decoders);
  twin.SetCodecs(acm.decoders);
  double twin_loss = 0, twin_expand = 0;
  auto twin_frame = std::make_unique<AudioFrame>();
  size_t next = 0;
  for (int64_t t = 0; t < duration_ms; ++t) {
    for (; next < arrivals.size() && arrivals[next].arrival_t == t; ++next) {
      const TwinPacket& p = arrivals[next];
      const uint32_t receive_ts =
          static_cast<uint32_t>((clock.TimeMs() & 0x3FFFFFF) * 16);
      twin.InsertPacket(p.header, p.payload.data(), p.payload.size(),
                        receive_ts);
    }
    if (t % 10 == 0) {
      bool muted = false;
      twin.GetAudio(twin_frame.get(), &muted);
    }
    if (t % 1000 == 999) {
      NetworkStatistics ns;
      twin.GetNetworkStatistics(&ns);
      twin_loss += ns.packet_loss_rate / 16384.0;
      twin_expand += ns.expand_rate / 16384.0;
    }
    clock.AdvanceMs(1);
  }
  twin_loss /= reads;
  twin_expand /= reads;

  const double dropped =
      static_cast<double>(link.sent_seqs.size() - arrived_seqs.size()) /
      link.sent_seqs.size();
  const double loss = loss_sum / reads;
  const double expand = expand_sum / reads;
  RecordProperty("dropped", std::to_string(dropped));
  RecordProperty("pktloss", std::to_string(loss));
  RecordProperty("expand", std::to_string(expand));
  RecordProperty("twin_loss", std::to_string(twin_loss));
  RecordProperty("twin_expand", std::to_string(twin_expand));
  RecordProperty("copies",
                 std::to_string(copies) + "/" + std::to_string(blocks));
  std::printf(
      "loopback %lld ms: sent %d dropped %.4f; stream pktloss %.4f "
      "expand %.4f; twin loss %.4f expand %.4f; %d/%d blocks copy "
      "the source; receiver reports %d, lost (RTP) %u\n",
      static_cast<long long>(duration_ms),
      static_cast<int>(link.sent_seqs.size()), dropped, loss, expand, twin_loss,
      twin_expand, copies, blocks, link.rtcp_sent, last.pkloss);

  // Receiver reports go out from B's process pass.
  EXPECT_GE(link.rtcp_sent, 2);
  EXPECT_EQ(1, events.packets);
  EXPECT_EQ(1, events.frames);
  EXPECT_NEAR(dropped, loss, 0.02);
  EXPECT_LE(expand, 0.08);
  EXPECT_NEAR(twin_loss, loss, 0.01);
  EXPECT_NEAR(twin_expand, expand, 0.01);
  // Blocks that are exact copies of the source (the rest concealed or
  // time-stretched).
  EXPECT_GE(copies, blocks * 7 / 10);
}

}  // namespace webrtc_qos::test_call_audio_loopback
