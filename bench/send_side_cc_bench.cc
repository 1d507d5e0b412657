// The send side's per-feedback cost: a transport-wide feedback reporting
// 100 packets through the adapter, the BBR controller and the control
// handler (SendSideCongestionControllerBbr::OnTransportFeedback), beside
// parsing the same feedback from its wire bytes. The packets are
// registered and sent outside the timed region.
#include <cstdint>
#include <memory>
#include <vector>

#include "base/rtc_base/logging.h"
#include "benchmark/benchmark.h"
#include "rqse/congestion_controller/rtp/send_side_congestion_controller.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"
#include "rqse/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "rqse/testing/recording_packet_sender.h"
#include "testing/simulated_clock.h"

namespace {

using namespace webrtc_qos;

constexpr int kFeedbackPackets = 100;

void QuietSendSideLogs() {
  static const bool once = [] {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    return true;
  }();
  (void)once;
}

// 100 packets 0.4 ms apart, each arriving 20 ms after it left.
rtcp::TransportFeedback MakeFeedback(uint16_t first, int64_t first_send_us) {
  rtcp::TransportFeedback fb;
  fb.SetBase(first, first_send_us + 20000);
  for (int i = 0; i < kFeedbackPackets; ++i) {
    fb.AddReceivedPacket(static_cast<uint16_t>(first + i),
                         first_send_us + 20000 + i * 400);
  }
  return fb;
}

// Without an observer the controller and handler are never created; the
// count of its reports is shown beside the figure.
class CountingNetworkObserver : public SendSideCongestionController::Observer {
 public:
  void OnNetworkChanged(uint32_t, uint8_t, uint8_t, bool, int64_t, int64_t)
      override {
    ++reports;
  }
  int64_t reports = 0;
};

void BM_SendSideOnTransportFeedback100(benchmark::State& state) {
  QuietSendSideLogs();
  rtc::ScopedSimulatedClock clock(100000);
  rqse_context context;
  webrtc_qos::testing::RecordingPacketSender router;
  SendSideCongestionControllerBbr cc(clock.clock(), nullptr, &router, 1000000,
                                     50000, 5000000, &context, 4);
  CountingNetworkObserver observer;
  cc.RegisterNetworkObserver(&observer);
  uint16_t seq = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const uint16_t first = seq;
    const int64_t first_send_us = clock.TimeUs();
    for (int i = 0; i < kFeedbackPackets; ++i, ++seq) {
      cc.AddPacket(1, seq, 1200, PacingInfo());
      SentPacketNotice n;
      n.packet_id = seq;
      n.ssrc = 1;
      n.send_time_ms = clock.TimeMs();
      cc.OnSentPacket(n);
      clock.AdvanceUs(400);
    }
    const rtcp::TransportFeedback fb = MakeFeedback(first, first_send_us);
    clock.AdvanceUs(20000);
    state.ResumeTiming();
    cc.OnTransportFeedback(fb);
    state.PauseTiming();
    cc.Process();  // the handler's reports go out on the module thread
    state.ResumeTiming();
  }
  state.counters["reports"] = static_cast<double>(observer.reports);
  cc.DeRegisterNetworkObserver();
  state.SetItemsProcessed(state.iterations() * kFeedbackPackets);
}
BENCHMARK(BM_SendSideOnTransportFeedback100);

void BM_TransportFeedbackParse100(benchmark::State& state) {
  QuietSendSideLogs();
  const rtcp::TransportFeedback fb = MakeFeedback(100, 1000000);
  std::vector<uint8_t> bytes(fb.BlockLength());
  size_t written = 0;
  if (!fb.Create(bytes.data(), &written, bytes.size(), nullptr) ||
      written != bytes.size()) {
    state.SkipWithError("feedback did not build");
    return;
  }
  for (auto _ : state) {
    rtcp::CommonHeader header;
    rtcp::TransportFeedback parsed;
    if (!header.Parse(bytes.data(), bytes.size()) || !parsed.Parse(header))
      state.SkipWithError("feedback did not parse");
    benchmark::DoNotOptimize(parsed.GetReceivedPackets().data());
  }
  state.SetItemsProcessed(state.iterations() * kFeedbackPackets);
}
BENCHMARK(BM_TransportFeedbackParse100);

}  // namespace
