// Two calls, each with an audio send stream and no receive stream, joined by
// a simulated link: A's RTP crosses it (one-way delay, seeded loss) to B's
// DeliverRtp for bandwidth estimation only; B's remote estimator proxy sends
// transport-wide feedback through B's module back over the link to A's
// DeliverRtcp. Everything runs on the simulated clock; the modules are
// driven by hand in 1 ms steps instead of by process threads.
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "base/system_wrappers/clock.h"
#include "gtest/gtest.h"
#include "rqse/call/audio_send_stream.h"
#include "rqse/call/call_impl.h"
#include "rqse/call/rtp_transport_controller_send.h"
#include "rqse/congestion_controller/rtp/send_side_congestion_controller.h"
#include "rqse/remote_bitrate_estimator/remote_estimator_proxy.h"
#include "rqse/rqse.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtp_extension_uris.h"
#include "rqse/rtp_rtcp/rtp_sender.h"
#include "rqse/utility/process_thread.h"
#include "rqse/video/call_stats.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_call_link {

// Runs nothing: the test drives the modules itself.
class IdleProcessThread : public ProcessThread {
 public:
  void Start() override {}
  void Stop() override {}
  void WakeUp(Module*) override {}
  void PostTask(std::unique_ptr<rtc::QueuedTask>) override {}
  void RegisterModule(Module*, const rtc::Location&) override {}
  void DeRegisterModule(Module*) override {}
};

struct InFlight {
  int64_t due_ms;
  std::vector<uint8_t> bytes;
  bool rtcp;
};

class Endpoint;

// One direction of the link.
class LinkTransport : public Transport {
 public:
  LinkTransport(rtc::ScopedSimulatedClock* clock,
                int64_t delay_ms,
                double loss,
                uint64_t seed)
      : clock_(clock), delay_ms_(delay_ms), loss_(loss), rng_(seed) {}
  bool SendRtp(const uint8_t* packet,
               size_t length,
               const PacketOptions& options) override {
    sent_.push_back(options);
    ++rtp_sent_;
    if (std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) {
      ++rtp_lost_;
      return true;  // lost on the way
    }
    queue_.push_back({clock_->TimeMs() + delay_ms_,
                      std::vector<uint8_t>(packet, packet + length), false});
    return true;
  }
  bool SendRtcp(const uint8_t* packet, size_t length) override {
    queue_.push_back({clock_->TimeMs() + delay_ms_,
                      std::vector<uint8_t>(packet, packet + length), true});
    return true;
  }
  std::deque<InFlight>& queue() { return queue_; }
  // What went out since the last call, for the sender's OnSentPacket.
  std::vector<PacketOptions> TakeSent() { return std::move(sent_); }
  int64_t rtp_sent() const { return rtp_sent_; }
  int64_t rtp_lost() const { return rtp_lost_; }

 private:
  rtc::ScopedSimulatedClock* clock_;
  const int64_t delay_ms_;
  const double loss_;
  std::mt19937_64 rng_;
  std::deque<InFlight> queue_;
  std::vector<PacketOptions> sent_;
  int64_t rtp_sent_ = 0;
  int64_t rtp_lost_ = 0;
};

class Endpoint {
 public:
  Endpoint(rtc::ScopedSimulatedClock* clock,
           uint32_t ssrc,
           int64_t delay_ms,
           double loss,
           uint64_t seed)
      : link(clock, delay_ms, loss, seed) {
    transport = std::make_shared<RtpTransportControllerSend>(
        webrtc::Clock::GetRealTimeClock(), nullptr, 1000000, 50000, 5000000,
        &context, 4);
    CallConfig config;
    config.context = &context;
    CallImpl::Dependencies deps;
    deps.transport = transport;
    deps.make_process_thread = [](const char*) {
      return std::make_unique<IdleProcessThread>();
    };
    call = CallImpl::Create(config, std::move(deps));
    call->Start();
    AudioSendStreamConfig sc;
    sc.ssrc = ssrc;
    sc.cname = "link";
    sc.context = &context;
    sc.extensions = {{kTransportSequenceNumberUri, 5}, {kAudioLevelUri, 1}};
    sc.payload_name = "opus";
    sc.pt = 111;
    sc.spl_rt = 48000;
    sc.chn_cnt = 2;
    sc.def_bw = 32000;
    sc.transport = &link;
    stream = call->CreateAudioSendStream(sc);
    stream->Start();
  }
  ~Endpoint() {
    call->DestroyAudioSendStream(stream);
    call->Stop();
  }

  void SendFrame(uint32_t timestamp, int64_t now_ms) {
    rqse_audio_frame f{};
    f.frame_kind = 1;
    f.timestamp = timestamp;
    f.capture_time_us = now_ms * 1000;
    f.pt = 111;
    static const uint8_t kPayload[80] = {0x78};
    f.data = kPayload;
    f.length = sizeof(kPayload);
    f.byte = 30;
    stream->SendAudioData(f);
  }

  // One millisecond of the modules' periodic work.
  void Process(int64_t now_ms) {
    SendSideCongestionControllerBbr* cc = transport->GetCongestionController();
    PacedSender* pacer = cc->GetPacer();
    if (pacer->TimeUntilNextProcess() <= 0)
      pacer->Process();
    for (const PacketOptions& o : link.TakeSent()) {
      if (o.packet_id >= 0)
        call->OnSentPacket(o.sequence_number, o.ssrc, o.packet_id, now_ms);
    }
    if (cc->TimeUntilNextProcess() <= 0)
      cc->Process();
    // The proxy sends its feedback from here.
    call->remote_estimator_proxy()->TimeUntilNextProcess();
    if (call->call_stats()->TimeUntilNextProcess() <= 0)
      call->call_stats()->Process();
  }

  rqse_context context;
  LinkTransport link;
  std::shared_ptr<RtpTransportControllerSend> transport;
  std::unique_ptr<CallImpl> call;
  AudioSendStream* stream = nullptr;
};

// Hands what is due to the far end.
void Deliver(Endpoint* from, Endpoint* to, int64_t now_ms) {
  auto& q = from->link.queue();
  while (!q.empty() && q.front().due_ms <= now_ms) {
    InFlight p = std::move(q.front());
    q.pop_front();
    if (p.rtcp) {
      to->call->DeliverRtcp(1, p.bytes.data(), p.bytes.size());
    } else {
      to->call->DeliverRtp(1, p.bytes.data(), p.bytes.size(), now_ms * 1000,
                           /*for_bwe=*/true, /*just_media=*/false);
    }
  }
}

TEST(CallLinkTest, TransportFeedbackMeasuresTheLink) {
  constexpr int64_t kDelayMs = 40;
  constexpr double kLoss = 0.05;
  rtc::ScopedSimulatedClock clock(100000);
  Endpoint a(&clock, 0x0A, kDelayMs, kLoss, 7);
  Endpoint b(&clock, 0x0B, kDelayMs, 0.0, 8);
  Call::Stats stats;
  int64_t max_rtt = 0;
  bool left_255 = false;
  // The controller publishes loss per window of a second or more; a window
  // is counted once, when its figures change.
  int64_t lost = 0, expected = 0, sent_by_last_window = 0;
  std::pair<uint32_t, uint32_t> window{0, 0};
  for (int64_t t = 0; t < 10000; ++t) {
    const int64_t now = clock.TimeMs();
    if (t % 20 == 0) {
      a.SendFrame(static_cast<uint32_t>(t * 48), now);
      b.SendFrame(static_cast<uint32_t>(t * 48), now);
    }
    a.Process(now);
    b.Process(now);
    Deliver(&a, &b, now);
    Deliver(&b, &a, now);
    if (t % 100 == 99) {
      a.call->GetStats(&stats);
      left_255 = left_255 || stats.send_loss_rate != 255;
      max_rtt = std::max<int64_t>(max_rtt, stats.max_rtt_ms);
      if (std::make_pair(stats.send_packets_lost, stats.send_packets) !=
          window) {
        window = {stats.send_packets_lost, stats.send_packets};
        lost += window.first;
        expected += window.second;
        sent_by_last_window = a.link.rtp_sent();
      }
    }
    clock.AdvanceMs(1);
  }
  ASSERT_GT(expected, 0);
  const double twcc_loss = 100.0 * lost / expected;
  const double link_loss = 100.0 * a.link.rtp_lost() / a.link.rtp_sent();
  RecordProperty("twcc_loss_x100", static_cast<int>(twcc_loss * 100));
  RecordProperty("link_loss_x100", static_cast<int>(link_loss * 100));
  RecordProperty("twcc_rtt_ms", static_cast<int>(max_rtt));
  EXPECT_TRUE(left_255);
  // Every packet sent up to the last published window, but those sent
  // since its feedback (at most the 100 ms between two reads and the RTT).
  // The window still open at the end (a second or more) is not published.
  EXPECT_GT(expected, sent_by_last_window * 9 / 10);
  EXPECT_NEAR(link_loss, twcc_loss, 1.0);
  EXPECT_GE(max_rtt, 2 * kDelayMs);
  EXPECT_LE(max_rtt, 2 * kDelayMs + 40);
  // The largest RTT is the one since the previous read.
  a.call->GetStats(&stats);
  EXPECT_EQ(0u, stats.max_rtt_ms);
}

}  // namespace webrtc_qos::test_call_link
