// The BBR controller's link-quality trackers: downstream delay and the fast
// minimum RTT, RTT spread, drain-cycle loss, fast drain when feedback stops,
// consecutive losses, and the periodic status line.
#include <algorithm>
#include <sstream>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/congestion_controller/bbr/bbr_network_controller.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"

namespace webrtc_qos {
namespace bbr {
namespace {

// The sampler's copy of the downstream delay leaves this much slack.
constexpr Duration kDownstreamSlack(50000);
// Durations in this code count microseconds, so this is 2000 ms, the largest step that a single
// update adds to min_Rtt_Fast_.
constexpr Duration kMaxMinRttFastStep(2000000);
// A percentile sample is dropped once its age reaches this value: one aged 10000 ms still counts,
// one aged 10001 ms goes.
constexpr int64_t kPercentileWindowMs = 10001;
// Both percentile queues need this many samples before their spread is used.
constexpr size_t kMinPercentileSamples = 5;
// The test against this limit uses ">" before the count is raised, so six drains can pass before
// the next feedback sets the count back to zero.
constexpr int32_t kMaxFastDrains = 5;
constexpr int64_t kLossRunExpireMs = 5000;
constexpr size_t kMaxLossRuns = 200;
constexpr int64_t kContinualLossHoldMs = 15000;

}  // namespace

// Adds up how much longer the gap between two feedback arrivals is than the gap between the
// matching remote receive times. Differences are taken within one clock at a time, so the offset
// between the two clocks cancels out. With feedbacks 120 ms apart and receive times 100 ms apart,
// the sum grows by 20 ms. The caller must set current_pair_ before this call and copy it to
// previous_pair_ afterwards.
void BbrNetworkController::UpdateDownstreamRtt() {
  const int32_t mode = gray_switches.downstream_congestion_delay_compensate;
  // 1.
  if (downstream_relative_delay_.IsPlusInfinity() || mode == 0) {
    // An infinite sum has no baseline yet, and adding to it would leave it infinite. This path
    // just sets the baseline; the delay minimum, the congestion delay and the sampler keep their
    // earlier values.
    downstream_relative_delay_ = Duration(0);
    return;
  }
  // 2.
  const Duration diff = (current_pair_.first - previous_pair_.first) -
                        (current_pair_.second - previous_pair_.second);
  downstream_relative_delay_ += diff;
  // 3.
  downstream_delay_min_.Update(downstream_relative_delay_,
                               ToMs(current_pair_.first));
  // Read after the update, so the newest delay takes part in the minimum. What lies above that
  // minimum is treated as queueing on the downstream path, and modes 2 and 3 cap it at 2 s and 1
  // s.
  const Duration best = downstream_delay_min_.GetBest();
  downstream_congestion_delay_ = downstream_relative_delay_ - best;
  if (mode == 2)
    downstream_congestion_delay_ =
        std::min(downstream_congestion_delay_, Duration(2000000));
  else if (mode == 3)
    downstream_congestion_delay_ =
        std::min(downstream_congestion_delay_, Duration(1000000));
  // 4.
  RTC_LOG(LS_VERBOSE) << "<RQSE>  UpdateDownstreamRtt local_arrival_time_ms "
                      << ToMs(current_pair_.first)
                      << " last local_arrival_time_ms "
                      << ToMs(previous_pair_.first)
                      << " remote_arrival_time_ms "
                      << ToMs(current_pair_.second)
                      << " last remote_arrival_time_ms "
                      << ToMs(previous_pair_.second) << " diff_delay "
                      << ToMs(diff) << " downstream_relative_delay_ "
                      << ToMs(downstream_relative_delay_)
                      << " downstream_congestion_delay_ "
                      << ToMs(downstream_congestion_delay_);
  // 5. The fast minimum RTT follows rises of the delay minimum.
  if (last_downstream_min_.IsFinite()) {
    // A rise of the minimum means the path itself got slower, not that a queue built up. A rise
    // from 10 ms to 40 ms lifts min_Rtt_Fast_ by 30 ms; falls and rises under 1 ms are ignored,
    // and 2000 ms or more adds exactly 2 s.
    const Duration d = best - last_downstream_min_;
    const int64_t d_ms = ToMs(d);
    if (d_ms >= 1 && d_ms <= 1999)
      min_Rtt_Fast_ += d;
    else if (d_ms >= 2000)
      min_Rtt_Fast_ += kMaxMinRttFastStep;
    const int32_t n = gray_switches.fast_rtt_param;
    // The parameter selects a cap of n * 200 + 400 ms, from 800 ms for 2 up to 1800 ms for 7.
    // Values outside that range leave min_Rtt_Fast_ uncapped.
    if (n >= 2 && n <= 7)
      min_Rtt_Fast_ = std::min(min_Rtt_Fast_, Duration(n * 200000 + 400000));
  }
  // 6.
  last_downstream_min_ = best;
  // 7.
  const Duration for_sampler = downstream_congestion_delay_ - kDownstreamSlack;
  // A congestion delay of 80 ms reaches the sampler as 30 ms, and 50 ms or less reaches it as
  // zero, so small variations do not count there.
  sampler_->SetDownstreamCongestionDelay(
      for_sampler > Duration(0) ? for_sampler : Duration(0));
}

// Prefers the smoothed percentile spread taken once per drain cycle. While either queue holds
// fewer than five samples, also after old ones expired, it falls back to the per-packet average
// from UpdateBandwidthAndMinRtt.
int64_t BbrNetworkController::JitterValueMs() const {
  if (rtt_p90_samples_.size() >= kMinPercentileSamples &&
      rtt_p5_samples_.size() >= kMinPercentileSamples) {
    return drain_jitter_;
  }
  return ToMs(jitter_avg_);
}

// Marks where a cycle begins, so that DrainCycleAccounting can tell packets sent before it from
// later ones. The loss count restarts on each call, but the two flags are just raised here: a
// measurement still pending from an earlier cycle stays pending when its argument is false.
void BbrNetworkController::StartDrainCycle(bool count_loss, bool sample_rtt) {
  drain_start_send_seq_ = last_send_seq_;
  drain_start_acked_seq_ = last_acked_seq_;
  loss_pkt_in_drain_cyc_ = 0;
  if (count_loss)
    drain_loss_counting_ = true;
  if (sample_rtt)
    drain_rtt_pending_ = true;
}

// Runs for each acknowledged packet. Packets below the start marks add to the cycle's loss count;
// the first one at or past both marks closes the cycle and yields one loss rate and one RTT
// sample. Clearing the flags keeps later packets from closing the same cycle again.
void BbrNetworkController::DrainCycleAccounting(int64_t seq,
                                                const BandwidthSample& s,
                                                size_t acked_count) {
  const int64_t now_ms = rtc::TimeMillis();
  if (seq < drain_start_send_seq_ || seq < drain_start_acked_seq_) {
    // 1. Sent before the cycle began: gaps among these are the cycle's loss.
    if (drain_loss_counting_) {
      // The gap between neighbouring acknowledged numbers counts as loss: 13 following 10 adds 2.
      // This relies on last_drain_ack_seq_ being moved at the end of each call.
      loss_pkt_in_drain_cyc_ = SaturatingAdd(
          loss_pkt_in_drain_cyc_,
          SaturatingSub(SaturatingSub(seq, last_drain_ack_seq_), 1));
    }
  } else {
    // 2.
    double n = 0;
    if (drain_loss_counting_) {
      // The packet span of the cycle, both ends included. This branch guarantees seq >=
      // drain_start_acked_seq_, so n is at least 1 and the division holds. With a start at 100, a
      // closing packet 149 and 5 lost, n is 50 and the rate 10 percent.
      n = static_cast<double>(seq) -
          static_cast<double>(drain_start_acked_seq_) + 1;
      drain_sucess_loss_rate_ = static_cast<float>(
          static_cast<double>(loss_pkt_in_drain_cyc_) * 100 / n);
      // A span shorter than the current batch of acknowledged packets is too small to judge by, so
      // the loss of the whole feedback is used instead.
      if (n < static_cast<double>(acked_count))
        drain_sucess_loss_rate_ = feedback_loss_percent_;
      // The filter's time is the cycle number, so its window of four spans drain cycles, however
      // long they last.
      drain_loss_min_.Update(static_cast<int32_t>(TruncToInt64(
                                 static_cast<double>(drain_sucess_loss_rate_))),
                             drain_cycle_count_);
      ++drain_cycle_count_;
      drain_loss_counting_ = false;
    }
    // 3.
    const int64_t v = ToMs(s.current_pkt_rtt);
    if (drain_rtt_pending_) {
      // The queue keeps value and time while the percentile filter holds the value alone. Both
      // must receive the same value, since expiry looks up in the queue what it has to erase from
      // the filter.
      rtt_p90_samples_.emplace_back(v, now_ms);
      rtt_p5_samples_.emplace_back(v, now_ms);
      rtt_p90_.Insert(v);
      rtt_p5_.Insert(v);
      const float kept = 0.92f;
      const float spread = static_cast<float>(rtt_p90_.GetPercentileValue() -
                                              rtt_p5_.GetPercentileValue());
      // The new spread weighs 8 percent. With a spread of 50 ms and an old value of 20 ms this
      // gives 4 + 18.4 = 22.4, stored as 22.
      drain_jitter_ = TruncToInt64(spread * (1.0f - kept) +
                                   static_cast<float>(drain_jitter_) * kept);
      drain_rtt_pending_ = false;
    }
    RTC_LOG(LS_VERBOSE) << "<RQSE>  drain sucsess instant_rtt  " << v
                        << " max rtt " << rtt_p90_.GetPercentileValue()
                        << " min rtt " << rtt_p5_.GetPercentileValue()
                        << " drain_sucess_loss_rate " << drain_sucess_loss_rate_
                        << " loss_pkt_in_drain_cyc_ " << loss_pkt_in_drain_cyc_
                        << " pkt_sum " << n << " acked_packets.size() "
                        << acked_count;
  }
  // 4.
  ExpirePercentileSamples();
  // 5.
  last_drain_ack_seq_ = seq;
  RTC_LOG(LS_VERBOSE) << "<RQSE>  drain sucses ack_sequence_number  " << seq;
}

void BbrNetworkController::ExpirePercentileSamples() {
  const int64_t now_ms = rtc::TimeMillis();
  // Samples are appended in time order, so the loop can stop at the first one that is young
  // enough. The value must leave the filter before the queue entry holding it is popped.
  while (!rtt_p90_samples_.empty() &&
         now_ms - rtt_p90_samples_.front().second >= kPercentileWindowMs) {
    rtt_p90_.Erase(rtt_p90_samples_.front().first);
    rtt_p90_samples_.pop_front();
  }
  while (!rtt_p5_samples_.empty() &&
         now_ms - rtt_p5_samples_.front().second >= kPercentileWindowMs) {
    rtt_p5_.Erase(rtt_p5_samples_.front().first);
    rtt_p5_samples_.pop_front();
  }
}

// Called for sent packets while feedback is missing. If the last feedback marked congestion and
// the predicted bytes in flight still exceed the window, it lowers the congestion maximum without
// waiting for new measurements, and repeats this after each further interval.
void BbrNetworkController::FeedbackLostFastDrain(
    ByteCount predicted_in_flight) {
  const int32_t thre = gray_switches.feedback_lost_fast_drain_rtt_thre;
  const int32_t times_param = gray_switches.feedback_lost_fast_drain_times;
  // A threshold of 2 gives 500 ms and 7 gives 1000 ms; 8 or more falls back to 300 ms. Likewise a
  // times parameter of 3 gives four pushes, while 4 or more gives two.
  const int64_t limit_ms = thre < 8 ? thre * 100 + 300 : 300;
  const int32_t times = times_param < 4 ? times_param + 1 : 2;
  const int64_t now_ms = rtc::TimeMillis();
  // UpdateBandwidthAndMinRtt sets the time and lc_fb_count_ when it finds congestion. A feedback
  // that reports nothing but losses does not clear them, yet it raises recv_feedback_count_, so
  // the count comparison is what stops the drain then. The stored time starts as a feedback time
  // and is compared with TimeMillis(), so both need the same clock.
  if (fast_drain_time_ms_ == 0 || lc_fb_count_ == 0 ||
      !(GetCongestionWindow() < predicted_in_flight) ||
      now_ms <= fast_drain_time_ms_ + limit_ms ||
      recv_feedback_count_ != lc_fb_count_ ||
      fast_drain_count_ > kMaxFastDrains) {
    return;
  }
  ++fast_drain_count_;
  // Pushing the congestion bandwidth ages the older, higher samples out.
  for (int32_t i = 0; i < times; ++i) {
    // The window of bw_max_congest_ is measured in steps of fb_cnt_, not in time. Without raising
    // the counter the push would not age the older maxima.
    ++fb_cnt_;
    bw_max_congest_.Update(congested_bw_, fb_cnt_);
  }
  const int64_t interval = now_ms - fast_drain_time_ms_;
  // Restarts the wait, so the next drain needs another full limit_ms of silence.
  fast_drain_time_ms_ = now_ms;
  RTC_LOG(LS_INFO) << "<RQSE>  bbrbw fb too long time_now:" << now_ms
                   << " interval:" << interval << " interval_max:" << limit_ms
                   << " lc_fb_count_:" << lc_fb_count_
                   << " origin in_flight:" << predicted_in_flight.value
                   << " congestion:" << GetCongestionWindow().value
                   << " recv_feedback_count_:" << recv_feedback_count_
                   << " times_tmp:" << times << " fb_cnt_:" << fb_cnt_
                   << " max_cong:" << bw_max_congest_.GetBest().value;
}

// Finds the longest run of consecutive losses, including runs that cross feedback borders. Each
// stored LossRun keeps the losses at both edges of its report until both neighbours have been
// joined, so feedbacks may arrive out of order.
void BbrNetworkController::TrackContinualLoss(const FeedbackReport& f) {
  const uint8_t seq = f.feedback_sequence;
  // 1. A repeated feedback.
  if (loss_runs_.count(seq))
    return;
  // 2.
  const int64_t now_ms = ToMs(f.feedback_time);
  // Feedback numbers have 8 bits and repeat after 256 feedbacks, so a stale entry could pass for a
  // duplicate or a neighbour. The sweep runs at intervals of more than 5 s, and if over 200
  // entries survive it, the table is emptied to bound its size.
  if (now_ms > loss_runs_expire_ms_ + kLossRunExpireMs) {
    for (auto it = loss_runs_.begin(); it != loss_runs_.end();) {
      if (it->second.time_ms < now_ms - kLossRunExpireMs)
        it = loss_runs_.erase(it);
      else
        ++it;
    }
    if (loss_runs_.size() > kMaxLossRuns)
      loss_runs_.clear();
    loss_runs_expire_ms_ = now_ms;
  }
  // 3. Runs of consecutive lost sequence numbers.
  LossRun run;
  const std::vector<PacketOutcome> lost = f.LostWithSendInfo();
  if (!lost.empty()) {
    std::vector<int32_t> runs;
    int64_t prev = 0;
    for (size_t i = 0; i < lost.size(); ++i) {
      const int64_t n = lost[i].sent_packet.sequence_number;
      // Lost packets 5, 6, 7 and 10 give the runs 3 and 1, which relies on ascending order. The
      // INT64_MAX test keeps prev + 1 from overflowing.
      if (i > 0 && prev != INT64_MAX && n == prev + 1)
        ++runs.back();
      else
        runs.push_back(1);
      prev = n;
    }
    const int64_t first_of_report =
        f.packets.front().sent_packet.sequence_number;
    const int64_t last_of_report = f.packets.back().sent_packet.sequence_number;
    // An edge run counts only if the report's outermost packet is lost, because otherwise a
    // received packet separates it from the neighbouring report. For packets 1 to 10 with 1, 2 and
    // 9 lost, the head run is 2 and the tail run 0.
    if (lost.front().sent_packet.sequence_number == first_of_report)
      run.head_run = runs.front();
    if (lost.back().sent_packet.sequence_number == last_of_report)
      run.tail_run = runs.back();
    run.max_run = *std::max_element(runs.begin(), runs.end());
  }
  // 4.
  RaiseContinualLoss(run.max_run, now_ms);
  // 5. Join with the previous feedback's tail.
  auto prev_it = loss_runs_.find(static_cast<uint8_t>(seq - 1));
  if (prev_it != loss_runs_.end()) {
    LossRun& p = prev_it->second;
    // A tail of 3 followed by a head of 2 is one run of 5. The uint8_t cast in the lookup makes
    // 255 the predecessor of 0.
    const int32_t v = run.head_run + p.tail_run;
    p.tail_run = v;
    run.head_run = v;
    p.linked_next = true;
    run.linked_prev = true;
    RaiseContinualLoss(v, now_ms);
    // With both neighbours joined the entry has no further use. The reference p is invalid after
    // the erase.
    if (p.linked_prev && p.linked_next)
      loss_runs_.erase(prev_it);
  }
  // 6. And with the next feedback's head, when that came first.
  auto next_it = loss_runs_.find(static_cast<uint8_t>(seq + 1));
  if (next_it != loss_runs_.end()) {
    LossRun& n = next_it->second;
    const int32_t v = run.tail_run + n.head_run;
    n.head_run = v;
    run.tail_run = v;
    n.linked_prev = true;
    run.linked_next = true;
    RaiseContinualLoss(v, now_ms);
    if (n.linked_prev && n.linked_next)
      loss_runs_.erase(next_it);
  }
  // 8.
  if (!(run.linked_prev && run.linked_next)) {
    run.time_ms = now_ms;
    loss_runs_[seq] = run;
  }
}

void BbrNetworkController::RaiseContinualLoss(int32_t run, int64_t now_ms) {
  const int64_t scaled = static_cast<int64_t>(run) * 100;
  if (scaled > max_continual_loss_x100_) {
    max_continual_loss_x100_ =
        static_cast<int32_t>(std::min<int64_t>(scaled, INT32_MAX));
    max_continual_loss_time_ms_ = now_ms;
  } else if (now_ms - max_continual_loss_time_ms_ > kContinualLossHoldMs) {
    const float kept = 0.995f;
    const double decayed = static_cast<double>(
        static_cast<float>(max_continual_loss_x100_) * kept);
    max_continual_loss_x100_ = static_cast<int32_t>(
        TruncToInt64(decayed + run * static_cast<double>(1.0f - kept) * 100));
  }
  if (engine_record_)
    engine_record_->continual_loss = max_continual_loss_x100_ / 100;
}

// The count stops at 15, after which further intervals overwrite slot 15, so the array needs at
// least 16 slots. The readers take the first 15.
void BbrNetworkController::RecordFeedbackInterval(int32_t interval_ms) {
  fb_interval_history_[fb_interval_count_] = interval_ms;
  if (fb_interval_count_ < 15)
    ++fb_interval_count_;
}

std::vector<int32_t> BbrNetworkController::feedback_intervals() const {
  return std::vector<int32_t>(fb_interval_history_,
                              fb_interval_history_ + fb_interval_count_);
}

std::string BbrNetworkController::StatusLine() const {
  std::ostringstream os;
  const Duration min_rtt = MinRttOrInitial();
  os << "<RQSE>  bbrbw best bw " << last_estimate_.value << " bps"
     << " instant_bw " << instant_bw_.value << " bps"
     << " bw_avg_ " << bw_avg_.value << " bps"
     << " predict_feedback_bw_ " << predict_feedback_bw_.value << " bps"
     << " bw_max_origin " << bw_max_origin_.GetBest().value << " bps"
     << " bw_max_congest " << bw_max_congest_.GetBest().value << " bps"
     << " 1bdp " << (min_rtt * last_estimate_).value << " pacing_gain_ "
     << pacing_gain_ << " send_rate " << last_sample_send_rate_.value << " bps"
     << " congestion_window " << congestion_window_.value << " data_in_flight "
     << prior_in_flight_.value << " min_rtt: " << ToMs(min_rtt)
     << " mrtt_20s_f_:" << mrtt_20s_f_ << " instant_rtt " << ToMs(instant_rtt_)
     << " ori_rtt_ " << ToMs(ori_rtt_) << " min_Rtt_Fast_ "
     << ToMs(min_Rtt_Fast_) << " rtt_fast_ext_ " << ToMs(rtt_fast_ext_)
     << " downstream_conges_d " << ToMs(downstream_congestion_delay_)
     << " cycle_offset_ " << cycle_current_offset_ << " round_trip_ "
     << round_trip_count_ << " pa_dan " << is_padding_danger_
     << " loss_rate_1s: " << loss_filter_.loss_rate() << " loss_rate_drain "
     << drain_sucess_loss_rate_ << " pacing_rate: " << pacing_rate_.value
     << " bps"
     << " drain_jitter_ " << JitterValueMs() << " padding_config_rate "
     << max_rate_limited_.value << " bps"
     << " fb_cnt_:" << fb_cnt_ << " cf_avg_ " << current_feadback_bps_avg_.value
     << " bps"
     << " rf_count_ " << recv_feedback_count_ << " fb_seq_:" << fb_seq_
     << " fb_val(10ms) ";
  for (int32_t i = 0; i < fb_interval_count_ && i < 15; ++i)
    os << fb_interval_history_[i] / 10 << "-";
  // This is the value scaled by 100, unlike the whole packet count in the engine record. Without a
  // record the network is reported as ok.
  os << " mx_con " << max_continual_loss_x100_ << " ok "
     << (engine_record_ ? static_cast<bool>(engine_record_->g_is_network_ok)
                        : true);
  return os.str();
}

void BbrNetworkController::MaybeWriteStatusLine(bool due_for_padding) {
  const int64_t now_ms = rtc::TimeMillis();
  const bool screen =
      engine_record_ && engine_record_->g_rqse_is_pub_stream_have_screen;
  const bool network_ok = !engine_record_ || engine_record_->g_is_network_ok;
  bool due = false;
  // Being first in the chain, this test also notes when the window was last full, which the next
  // branch uses. With a screen stream present the time is not refreshed here.
  if (prior_in_flight_ >= congestion_window_ && !screen) {
    last_window_full_time_ms_ = now_ms;
    due = true;
  } else if (instant_rtt_ >= Duration(800000) &&
             (instant_rtt_ >= Duration(2000000) ||
              (now_ms - last_window_full_time_ms_ <= 3000 &&
               (rtt_fast_ext_ > Duration(499) ||
                downstream_congestion_delay_ > Duration(300499) ||
                JitterValueMs() > 100 || bw_compensate_coeff_ > 1.2)))) {
    due = true;
  } else if (now_ms - last_status_time_ms_ >= 5000 && !network_ok) {
    due = true;
  }
  if (!(due || due_for_padding))
    return;
  last_status_time_ms_ = now_ms;
  RTC_LOG(LS_INFO) << StatusLine();
  // Restarting the history makes each status line show the feedback intervals since the previous
  // line.
  fb_interval_count_ = 0;
  std::fill(std::begin(fb_interval_history_), std::end(fb_interval_history_),
            0);
}

}  // namespace bbr
}  // namespace webrtc_qos
