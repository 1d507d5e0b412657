// The send-side congestion control loop closed over a simulated bottleneck,
// through the parts the call wires together: a video sender module whose
// packets leave through the transport controller's pacer and packet router,
// a drop-tail bottleneck that reports each packet it takes as sent, a
// receive-only module whose remote estimator proxy answers with transport-
// wide feedback, and a reverse path back into the sender module's RTCP,
// which hands the feedback to the controller. A synthetic encoder follows
// the controller's target. Everything runs on the simulated clock, driven
// by the modules' due times; one seed gives one trace.
//
// FixedRateLoop is the same link, driver and encoder with a sender of a
// fixed rate in place of the stack: what the harness itself costs, and a
// sender that ignores the link.
#ifndef RQSE_TESTING_SEND_SIDE_LOOP_H_
#define RQSE_TESTING_SEND_SIDE_LOOP_H_

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/rtc_base/time_utils.h"
#include "rqse/call/rtp_transport_controller_send.h"
#include "rqse/common_types.h"
#include "rqse/congestion_controller/rtp/send_side_congestion_controller.h"
#include "rqse/gray_config.h"
#include "rqse/pacing/packet_router.h"
#include "rqse/remote_bitrate_estimator/remote_estimator_proxy.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/receive_statistics_impl.h"
#include "rqse/rtp_rtcp/rtp_header_extension_map.h"
#include "rqse/rtp_rtcp/rtp_rtcp_impl.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/testing/simulated_process_thread.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::testing {

constexpr uint32_t kLoopSenderSsrc = 0x5E4D0001;
constexpr uint32_t kLoopReceiverSsrc = 0x5E4D0002;
constexpr uint32_t kLoopRtxSsrc = 0x5E4D0003;
constexpr int8_t kLoopPayload = 98;
constexpr int8_t kLoopRtxPayload = 99;
constexpr uint8_t kLoopTransportSeqId = 5;

using LoopDatagram = std::vector<uint8_t>;

struct LinkConfig {
  int64_t capacity_bps = 1000000;
  int64_t queue_ms = 100;  // drop-tail limit, as time at capacity
  int64_t one_way_ms = 20;
  double loss = 0;  // Bernoulli, before the queue
  uint64_t seed = 1;
  // Capacity steps: at time (ms from the start), the new capacity.
  std::vector<std::pair<int64_t, int64_t>> steps;
};

// The forward path: Bernoulli loss, then a drop-tail queue served at the
// capacity, then the one-way delay. RTCP from the sender crosses with the
// delay alone. Polled every millisecond by the driver.
class BottleneckLink : public Transport, public Module {
 public:
  using Deliver = std::function<void(const LoopDatagram&, bool rtcp)>;
  using SentNotice = std::function<void(const PacketOptions&, size_t)>;

  BottleneckLink(webrtc::Clock* clock, LinkConfig config)
      : clock_(clock), config_(config), rng_(config.seed * 2654435761u + 7) {}
  void set_deliver(Deliver d) { deliver_ = std::move(d); }
  void set_sent_notice(SentNotice n) { sent_notice_ = std::move(n); }
  // Sees every RTP packet the link is handed, and whether it was queued
  // (not lost or dropped): what of the capacity each kind of packet took.
  using Tap = std::function<void(const uint8_t*, size_t, bool queued)>;
  void set_tap(Tap t) { tap_ = std::move(t); }
  void set_capacity(int64_t bps) { config_.capacity_bps = bps; }
  int64_t capacity_bps() const { return config_.capacity_bps; }

  bool SendRtp(const uint8_t* packet,
               size_t length,
               const PacketOptions& options) override {
    const int64_t now_us = clock_->TimeInMicroseconds();
    // The link took it: that is when the controller hears it was sent.
    sent_notice_(options, length);
    ++rtp_sent_;
    rtp_bytes_ += static_cast<int64_t>(length);
    if (options.ssrc == kLoopRtxSsrc)
      rtx_bytes_ += static_cast<int64_t>(length);
    largest_rtp_ = std::max(largest_rtp_, static_cast<int64_t>(length));
    if (Uniform() < config_.loss) {
      ++random_drops_;
      if (tap_)
        tap_(packet, length, false);
      return true;
    }
    const int64_t wait_us = std::max<int64_t>(link_free_us_ - now_us, 0);
    if (wait_us >= config_.queue_ms * 1000) {
      ++queue_drops_;
      if (tap_)
        tap_(packet, length, false);
      return true;
    }
    if (tap_)
      tap_(packet, length, true);
    const int64_t serve_us =
        static_cast<int64_t>(length) * 8 * 1000000 / config_.capacity_bps;
    link_free_us_ = std::max(link_free_us_, now_us) + serve_us;
    queue_delays_.push_back({now_us / 1000, wait_us / 1000});
    Queue(link_free_us_ + config_.one_way_ms * 1000, packet, length, false);
    return true;
  }
  bool SendRtcp(const uint8_t* packet, size_t length) override {
    Queue(clock_->TimeInMicroseconds() + config_.one_way_ms * 1000, packet,
          length, true);
    return true;
  }
  int64_t TimeUntilNextProcess() override {
    return std::min<int64_t>(1, due_ms_ - clock_->TimeInMilliseconds());
  }
  void Process() override {
    const int64_t now_us = clock_->TimeInMicroseconds();
    due_ms_ = clock_->TimeInMilliseconds() + 1;
    while (!in_flight_.empty() && in_flight_.begin()->first <= now_us) {
      auto node = in_flight_.extract(in_flight_.begin());
      deliver_(node.mapped().first, node.mapped().second);
    }
  }

  int64_t rtp_sent() const { return rtp_sent_; }
  int64_t rtp_bytes() const { return rtp_bytes_; }
  // What of rtp_bytes() went on the RTX stream: padding and resends.
  int64_t rtx_bytes() const { return rtx_bytes_; }
  int64_t largest_rtp() const { return largest_rtp_; }
  int64_t random_drops() const { return random_drops_; }
  int64_t queue_drops() const { return queue_drops_; }
  // (time ms, queueing delay ms) of every packet the queue took, in order.
  const std::vector<std::pair<int64_t, int64_t>>& queue_delays() const {
    return queue_delays_;
  }

 private:
  double Uniform() {
    rng_ ^= rng_ >> 12;
    rng_ ^= rng_ << 25;
    rng_ ^= rng_ >> 27;
    return static_cast<double>((rng_ * 0x2545F4914F6CDD1Dull) >> 11) /
           static_cast<double>(1ull << 53);
  }
  void Queue(int64_t due_us, const uint8_t* p, size_t n, bool rtcp) {
    in_flight_.emplace(due_us, std::make_pair(LoopDatagram(p, p + n), rtcp));
  }

  webrtc::Clock* const clock_;
  LinkConfig config_;
  uint64_t rng_;
  Deliver deliver_;
  SentNotice sent_notice_;
  Tap tap_;
  std::multimap<int64_t, std::pair<LoopDatagram, bool>> in_flight_;
  int64_t due_ms_ = 0;
  int64_t link_free_us_ = 0;
  int64_t rtp_sent_ = 0;
  int64_t rtp_bytes_ = 0;
  int64_t rtx_bytes_ = 0;
  int64_t largest_rtp_ = 0;
  int64_t random_drops_ = 0;
  int64_t queue_drops_ = 0;
  std::vector<std::pair<int64_t, int64_t>> queue_delays_;
};

// The reverse path: the receiver's RTCP after the one-way delay, or
// nothing while blacked out.
class ReversePath : public Transport, public Module {
 public:
  ReversePath(webrtc::Clock* clock, int64_t one_way_ms)
      : clock_(clock), one_way_ms_(one_way_ms) {}
  void set_deliver(std::function<void(const LoopDatagram&)> d) {
    deliver_ = std::move(d);
  }
  void set_blackout(bool on) { blackout_ = on; }
  bool SendRtp(const uint8_t*, size_t, const PacketOptions&) override {
    return true;
  }
  bool SendRtcp(const uint8_t* packet, size_t length) override {
    if (!blackout_) {
      in_flight_.emplace(clock_->TimeInMilliseconds() + one_way_ms_,
                         LoopDatagram(packet, packet + length));
    }
    return true;
  }
  int64_t TimeUntilNextProcess() override {
    return std::min<int64_t>(1, due_ms_ - clock_->TimeInMilliseconds());
  }
  void Process() override {
    const int64_t now = clock_->TimeInMilliseconds();
    due_ms_ = now + 1;
    while (!in_flight_.empty() && in_flight_.begin()->first <= now) {
      auto node = in_flight_.extract(in_flight_.begin());
      deliver_(node.mapped());
    }
  }

 private:
  webrtc::Clock* const clock_;
  const int64_t one_way_ms_;
  std::function<void(const LoopDatagram&)> deliver_;
  bool blackout_ = false;
  std::multimap<int64_t, LoopDatagram> in_flight_;
  int64_t due_ms_ = 0;
};

// Serves the pacer for the driver and records, for each pass, what it
// handed the link and what its pacing rate allowed since the previous pass.
class PacerPassMeter : public Module {
 public:
  struct Pass {
    int64_t time_ms;
    int64_t bytes;
    int64_t allowed_bytes;  // pacing rate × time since the previous pass
  };
  PacerPassMeter(webrtc::Clock* clock, const BottleneckLink* link)
      : clock_(clock), link_(link) {}
  void set_pacer(PacedSender* pacer) { pacer_ = pacer; }
  // The pacer's thread is held for the first `stall_ms` of every
  // `period_ms`, as a busy host holds it now and then.
  void set_stalls(int64_t period_ms, int64_t stall_ms) {
    stall_period_ms_ = period_ms;
    stall_ms_ = stall_ms;
  }
  int64_t TimeUntilNextProcess() override {
    const int64_t wait = pacer_->TimeUntilNextProcess();
    if (stall_period_ms_ > 0) {
      const int64_t phase = clock_->TimeInMilliseconds() % stall_period_ms_;
      if (phase < stall_ms_)
        return std::max(wait, stall_ms_ - phase);
    }
    return wait;
  }
  void Process() override {
    const int64_t now = clock_->TimeInMilliseconds();
    const int64_t kbps = pacer_->pacing_bitrate_kbps();
    const int64_t before = link_->rtp_bytes();
    pacer_->Process();
    if (last_ms_ >= 0) {
      passes_.push_back(
          {now, link_->rtp_bytes() - before, kbps * (now - last_ms_) / 8});
    }
    last_ms_ = now;
  }
  void ProcessThreadAttached(ProcessThread* thread) override {
    pacer_->ProcessThreadAttached(thread);
  }
  const std::vector<Pass>& passes() const { return passes_; }

 private:
  webrtc::Clock* const clock_;
  const BottleneckLink* const link_;
  PacedSender* pacer_ = nullptr;
  int64_t last_ms_ = -1;
  int64_t stall_period_ms_ = 0;
  int64_t stall_ms_ = 0;
  std::vector<Pass> passes_;
};

// The network observer the call would be: keeps the last target. The
// target alone may be read from another thread than the controller's.
class TargetObserver : public SendSideCongestionController::Observer {
 public:
  void OnNetworkChanged(uint32_t bitrate_bps,
                        uint8_t,
                        uint8_t,
                        bool,
                        int64_t,
                        int64_t probing_interval_ms) override {
    target_bps.store(bitrate_bps);
    last_probing_interval_ms = probing_interval_ms;
    ++updates;
    const int64_t now = rtc::TimeMillis();
    if (last_ms >= 0)
      max_gap_ms = std::max(max_gap_ms, now - last_ms);
    last_ms = now;
  }
  std::atomic<uint32_t> target_bps{0};
  int64_t updates = 0;
  int64_t last_ms = -1;
  int64_t max_gap_ms = 0;
  // The controller reports eight times its minimum RTT here.
  int64_t last_probing_interval_ms = 0;
};

// Every 100 ms: the target, the link's capacity and the controller's own
// figures (its window as the pacer holds it, its bandwidth estimate and
// its minimum RTT).
struct LoopSample {
  int64_t time_ms;
  int64_t target_bps;
  int64_t capacity_bps;
  int64_t window_bytes = -1;
  int64_t estimate_bps = 0;
  int64_t min_rtt_ms = 0;
};

// The synthetic encoder's frame size for a target: 20 frames a second, a
// key frame every 40 at 4x a delta frame, so that the 2 s mean is on
// target.
inline size_t SyntheticFrameBytes(int64_t frame_index, int64_t target_bps) {
  const bool key = frame_index % 40 == 0;
  const int64_t unit_bytes = target_bps * 2 / 8 / 43;
  return static_cast<size_t>(
      std::max<int64_t>(key ? 4 * unit_bytes : unit_bytes, 100));
}

// The stack without a link: the transport controller (pacer, router,
// controller) and the video sender module, the remote estimator proxy and
// the receive-only module, wired as the call wires them, and the synthetic
// encoder feeding the sender. Whoever owns it carries the packets: it
// connects the two modules to their transports, tells OnSent what the link
// took, hands the receiver the RTP that arrives (OnReceivedRtp) and each
// module its RTCP, and serves modules() and the pacer.
class LoopStack {
 public:
  explicit LoopStack(webrtc::Clock* clock);
  ~LoopStack();
  LoopStack(const LoopStack&) = delete;
  LoopStack& operator=(const LoopStack&) = delete;

  // Makes both modules, the sender's packets going to `sender_out` and the
  // receiver's feedback to `receiver_out`, and starts the controller.
  void Connect(Transport* sender_out, Transport* receiver_out);

  // The link took a packet the pacer sent, at `now_ms`.
  void OnSent(const PacketOptions& options, int64_t now_ms);
  // An RTP packet reached the receiver at `now_ms`; false if it does not
  // parse. `header`, when given, gets its header.
  bool OnReceivedRtp(const uint8_t* data,
                     size_t size,
                     int64_t now_ms,
                     RTPHeader* header = nullptr);
  // One frame of SyntheticFrameBytes for the current target, captured at
  // `capture_ms`.
  void SendFrame(int64_t capture_ms);

  // What a process thread serves; the pacer needs one of its own or a
  // wrapper (PacerPassMeter).
  std::vector<Module*> modules() {
    return {cc_, sender_.get(), receiver_.get(), &proxy_};
  }
  ModuleRtpRtcpImpl* sender() { return sender_.get(); }
  ModuleRtpRtcpImpl* receiver() { return receiver_.get(); }
  SendSideCongestionControllerBbr* controller() { return cc_; }
  TargetObserver& observer() { return observer_; }

 private:
  static bool SetBbr() {
    gray_switches.enable_bbr = 1;
    return true;
  }

  webrtc::Clock* const clock_;
  rqse_context context_;
  ScopedRqseState state_;
  bool enable_bbr_;
  std::unique_ptr<RtpTransportControllerSend> transport_;
  SendSideCongestionControllerBbr* cc_ = nullptr;
  PacketRouter receiver_router_;
  RemoteEstimatorProxy proxy_;
  std::unique_ptr<ReceiveStatistics> receive_statistics_;
  RtpHeaderExtensionMap map_;
  TargetObserver observer_;
  std::unique_ptr<ModuleRtpRtcpImpl> sender_;
  std::unique_ptr<ModuleRtpRtcpImpl> receiver_;
  int64_t frame_index_ = 0;
  uint32_t timestamp_ = 0;
};

// The stack, both links and the driver, on a simulated clock of their own.
class SendSideLoop {
 public:
  explicit SendSideLoop(LinkConfig link);
  ~SendSideLoop();

  // 20 frames a second following the target (SyntheticFrameBytes); a
  // sample every 100 ms.
  void RunForMs(int64_t ms);

  // No RTCP reaches the sender over [from_ms, to_ms) of the run.
  void SetReverseBlackout(int64_t from_ms, int64_t to_ms) {
    blackout_from_ms_ = from_ms;
    blackout_to_ms_ = to_ms;
  }
  int64_t start_ms() const { return start_ms_; }
  webrtc::Clock* clock() { return clock_.clock(); }
  ModuleRtpRtcpImpl* sender() { return stack_.sender(); }
  const std::vector<LoopSample>& samples() const { return samples_; }
  BottleneckLink& forward() { return forward_; }
  const BottleneckLink& forward() const { return forward_; }
  const PacerPassMeter& pacer_passes() const { return pacer_meter_; }
  // No pacer pass over the first `stall_ms` of every `period_ms`.
  void SetPacerStalls(int64_t period_ms, int64_t stall_ms) {
    pacer_meter_.set_stalls(period_ms, stall_ms);
  }
  ReversePath& reverse() { return reverse_; }
  SendSideCongestionControllerBbr* controller() { return stack_.controller(); }
  TargetObserver& observer() { return stack_.observer(); }

 private:
  std::vector<Module*> modules() {
    std::vector<Module*> all = {&forward_, &reverse_, &pacer_meter_};
    for (Module* m : stack_.modules())
      all.push_back(m);
    return all;
  }

  rtc::ScopedSimulatedClock clock_;
  SimulatedProcessThread driver_;
  BottleneckLink forward_;
  PacerPassMeter pacer_meter_;
  ReversePath reverse_;
  LoopStack stack_;
  std::vector<std::pair<int64_t, int64_t>> steps_;
  const int64_t start_ms_ = 100000;
  int64_t blackout_from_ms_ = -1;
  int64_t blackout_to_ms_ = -1;
  std::vector<LoopSample> samples_;
};

// The same link, driver and synthetic encoder with a sender of fixed rate
// in place of the stack: the encoder's frames are cut into packets of at
// most 1200 bytes and leave every 5 ms as the rate allows; with nothing
// queued the sender fills the rate with packets of its own, so the link
// sees a constant `rate_bps` whatever it can carry.
class FixedRateLoop {
 public:
  FixedRateLoop(LinkConfig link, int64_t rate_bps);
  ~FixedRateLoop();

  void RunForMs(int64_t ms);

  int64_t start_ms() const { return start_ms_; }
  const BottleneckLink& forward() const { return forward_; }
  int64_t delivered_bytes() const { return delivered_bytes_; }

 private:
  class Sender : public Module {
   public:
    Sender(webrtc::Clock* clock, Transport* link, int64_t rate_bps)
        : clock_(clock), link_(link), rate_bps_(rate_bps) {}
    void Enqueue(size_t frame_bytes);
    int64_t TimeUntilNextProcess() override {
      return std::max<int64_t>(0, next_ms_ - clock_->TimeInMilliseconds());
    }
    void Process() override;

   private:
    webrtc::Clock* const clock_;
    Transport* const link_;
    const int64_t rate_bps_;
    std::deque<size_t> queue_;
    int64_t next_ms_ = 0;
    int64_t last_ms_ = -1;
    int64_t budget_bytes_ = 0;
    int64_t packet_id_ = 0;
    std::vector<uint8_t> buffer_;
  };

  rtc::ScopedSimulatedClock clock_;
  SimulatedProcessThread driver_;
  BottleneckLink forward_;
  Sender sender_;
  const int64_t rate_bps_;
  std::vector<std::pair<int64_t, int64_t>> steps_;
  const int64_t start_ms_ = 100000;
  int64_t frame_index_ = 0;
  int64_t delivered_bytes_ = 0;
};

}  // namespace webrtc_qos::testing

#endif  // RQSE_TESTING_SEND_SIDE_LOOP_H_
