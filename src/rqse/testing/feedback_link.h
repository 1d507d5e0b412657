// A scripted feedback source for congestion controllers, on the simulated
// clock. The sender is a media source at the controller's target rate,
// padded up to its pacing rate (or, with pad_to_pacing_only, the pacing
// rate alone), held by the window as the pacer counts it: the bytes in
// flight less what the controller predicts has drained since the last
// feedback. Packets cross a bottleneck of fixed capacity with a drop-tail
// queue, a one-way delay and seeded Bernoulli loss; the receiver reports
// every packet it saw (and every gap as lost) in a transport-wide feedback
// every 50 ms, which reaches the sender one one-way delay later. One seed
// gives one trace.
//
//   rtc::ScopedSimulatedClock clock(1000);
//   FeedbackLink link(&clock, {.capacity_bps = 1000000});
//   link.Run(controller.get(), /*ms=*/30000);
//   for (const auto& s : link.samples()) ...
//
// Header-only: the library build leaves testing folders out; the tests and,
// later, the closed-loop scenarios include it.
#ifndef RQSE_TESTING_FEEDBACK_LINK_H_
#define RQSE_TESTING_FEEDBACK_LINK_H_

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "rqse/congestion_controller/bbr/network_controller.h"
#include "rqse/congestion_controller/bbr/network_types.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::testing {

class FeedbackLink {
 public:
  struct Config {
    int64_t capacity_bps = 1000000;
    int64_t queue_bytes = 25000;  // drop-tail limit of the bottleneck queue
    int64_t one_way_delay_ms = 20;
    double loss = 0;  // Bernoulli, before the bottleneck
    uint64_t seed = 1;
    int64_t packet_bytes = 1200;
    int64_t feedback_interval_ms = 50;
    // How the sender fills the pacer: only at the pacing rate, or as a
    // media source at the target rate padded up to the pacing rate.
    bool pad_to_pacing_only = false;
  };

  // One controller update, as the pacer would take it.
  struct Sample {
    int64_t time_ms;
    int64_t target_bps;
    int64_t pacing_bps;
    int64_t window_bytes;
    int64_t capacity_bps;
    // The pacer gets the rate as whole bytes per budget interval: one byte
    // of it, in bit/s, is how far the rate it sees may sit from the
    // controller's.
    int64_t budget_step_bps;
  };

  FeedbackLink(rtc::ScopedSimulatedClock* clock, Config config)
      : clock_(clock),
        config_(config),
        rng_(config.seed * 0x9E3779B97F4A7C15ull + 1) {}

  void SetCapacity(int64_t bps) { config_.capacity_bps = bps; }

  // Runs the link and `controller` for `ms` milliseconds of simulated time
  // in 1 ms steps.
  void Run(NetworkControllerInterface* controller, int64_t ms) {
    for (int64_t i = 0; i < ms; ++i) {
      Step(controller);
      clock_->AdvanceMs(1);
    }
  }

  const std::vector<Sample>& samples() const { return samples_; }
  int64_t sent_packets() const { return next_seq_; }
  int64_t dropped_by_queue() const { return queue_drops_; }
  int64_t dropped_at_random() const { return random_drops_; }

 private:
  struct InFlight {
    int64_t seq;
    int64_t send_us;
    int64_t arrival_us;  // -1: lost
  };
  struct PendingFeedback {
    int64_t deliver_us;
    std::vector<PacketOutcome> packets;
  };

  uint64_t Next() {
    rng_ ^= rng_ >> 12;
    rng_ ^= rng_ << 25;
    rng_ ^= rng_ >> 27;
    return rng_ * 0x2545F4914F6CDD1Dull;
  }

  void Step(NetworkControllerInterface* controller) {
    const int64_t now_us = clock_->TimeUs();
    // Feedback that reaches the sender now.
    while (!feedback_.empty() && feedback_.front().deliver_us <= now_us) {
      FeedbackReport f;
      f.feedback_time = TimePoint(now_us);
      f.packets = std::move(feedback_.front().packets);
      f.feedback_sequence = feedback_sequence_++;
      f.prior_in_flight = ByteCount(in_flight_bytes_);
      in_flight_bytes_ -=
          static_cast<int64_t>(f.packets.size()) * config_.packet_bytes;
      in_flight_bytes_ = std::max<int64_t>(in_flight_bytes_, 0);
      f.data_in_flight = ByteCount(in_flight_bytes_);
      feedback_.pop_front();
      Apply(controller->OnFeedbackReport(f));
      last_feedback_us_ = now_us;
      drain_bps_ = controller->GetPredictFeedbackBw().value;
    }
    // The receiver reports what arrived since its last report.
    if (now_us >= next_report_us_) {
      next_report_us_ = now_us + config_.feedback_interval_ms * 1000;
      Report(now_us);
    }
    // The pacer: budget at the pacing rate, held by the window.
    const int64_t send_bps = config_.pad_to_pacing_only
                                 ? pacing_bps_
                                 : std::max(pacing_bps_, target_bps_);
    budget_bytes_ += send_bps / 8 / 1000;
    budget_bytes_ = std::min(budget_bytes_, 4 * config_.packet_bytes);
    const int64_t drained =
        last_feedback_us_ < 0
            ? 0
            : drain_bps_ / 8 * (now_us - last_feedback_us_) / 1000000;
    int64_t outstanding = std::max<int64_t>(in_flight_bytes_ - drained, 0);
    while (budget_bytes_ >= config_.packet_bytes &&
           (outstanding == 0 ||
            outstanding + config_.packet_bytes <= window_bytes_)) {
      outstanding += config_.packet_bytes;
      budget_bytes_ -= config_.packet_bytes;
      Send(controller, now_us);
    }
  }

  void Send(NetworkControllerInterface* controller, int64_t now_us) {
    const int64_t seq = next_seq_++;
    in_flight_bytes_ += config_.packet_bytes;
    SentPacketInfo p;
    p.send_time = TimePoint(now_us);
    p.size = ByteCount(config_.packet_bytes);
    p.sequence_number = seq;
    p.data_in_flight = ByteCount(in_flight_bytes_);
    controller->OnPacketSent(p);

    InFlight f{seq, now_us, -1};
    const double draw =
        static_cast<double>(Next() >> 11) / static_cast<double>(1ull << 53);
    if (draw < config_.loss) {
      ++random_drops_;
    } else {
      const int64_t queued_us = std::max<int64_t>(link_free_us_ - now_us, 0);
      const int64_t queued_bytes = queued_us * config_.capacity_bps / 8000000;
      if (queued_bytes + config_.packet_bytes > config_.queue_bytes) {
        ++queue_drops_;
      } else {
        const int64_t serve_us =
            config_.packet_bytes * 8 * 1000000 / config_.capacity_bps;
        link_free_us_ = std::max(link_free_us_, now_us) + serve_us;
        f.arrival_us = link_free_us_ + config_.one_way_delay_ms * 1000;
      }
    }
    unreported_.push_back(f);
  }

  void Report(int64_t now_us) {
    // Everything up to the newest arrival is reported; a packet not yet
    // arrived below it was lost.
    int64_t newest = -1;
    for (const InFlight& p : unreported_) {
      if (p.arrival_us >= 0 && p.arrival_us <= now_us)
        newest = p.seq;
    }
    if (newest < 0)
      return;
    PendingFeedback fb;
    fb.deliver_us = now_us + config_.one_way_delay_ms * 1000;
    while (!unreported_.empty() && unreported_.front().seq <= newest) {
      const InFlight& p = unreported_.front();
      PacketOutcome o;
      o.sent_packet.send_time = TimePoint(p.send_us);
      o.sent_packet.size = ByteCount(config_.packet_bytes);
      o.sent_packet.sequence_number = p.seq;
      o.receive_time = p.arrival_us >= 0 && p.arrival_us <= now_us
                           ? TimePoint(p.arrival_us)
                           : TimePoint::PlusInfinity();
      fb.packets.push_back(o);
      unreported_.pop_front();
    }
    feedback_.push_back(std::move(fb));
  }

  void Apply(const ControlUpdate& u) {
    if (u.pacer_windows) {
      pacing_bps_ = u.pacer_windows->pacing_rate().value;
      const int64_t interval_us = u.pacer_windows->budget_interval.value;
      budget_step_bps_ = interval_us > 0 ? 8000000 / interval_us : 0;
    }
    if (u.congestion_window)
      window_bytes_ = u.congestion_window->value;
    if (u.target) {
      target_bps_ = u.target->target_rate.value;
      samples_.push_back({clock_->TimeMs(), u.target->target_rate.value,
                          pacing_bps_, window_bytes_, config_.capacity_bps,
                          budget_step_bps_});
    }
  }

  rtc::ScopedSimulatedClock* clock_;
  Config config_;
  uint64_t rng_;
  int64_t next_seq_ = 0;
  uint8_t feedback_sequence_ = 0;
  int64_t in_flight_bytes_ = 0;
  int64_t budget_bytes_ = 0;
  int64_t pacing_bps_ = 300000;  // until the controller's first update
  int64_t target_bps_ = 300000;
  int64_t budget_step_bps_ = 0;
  int64_t window_bytes_ = 4300;
  int64_t link_free_us_ = 0;
  int64_t last_feedback_us_ = -1;
  int64_t drain_bps_ = 0;
  int64_t next_report_us_ = 0;
  int64_t queue_drops_ = 0;
  int64_t random_drops_ = 0;
  std::deque<InFlight> unreported_;
  std::deque<PendingFeedback> feedback_;
  std::vector<Sample> samples_;
};

}  // namespace webrtc_qos::testing

#endif  // RQSE_TESTING_FEEDBACK_LINK_H_
