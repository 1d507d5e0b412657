/*
 * Turns packet sends and feedback reports into a target rate, a pacing budget, padding and a
 * congestion window in the manner of BBR. Sends are recorded in the sampler; a feedback then
 * supplies losses and acknowledgements, from which bandwidth, minimum RTT, mode and gains are
 * updated in that order before CreateRateUpdate publishes the result. The estimate is the lower of
 * two windowed maxima, one over delivery samples and one that is pushed down on congestion.
 * BandwidthEstimate stores its result for the next call, so even a read through it changes state.
 * Values of the previous feedback must survive until the current one is processed.
 */
#include "rqse/congestion_controller/bbr/bbr_network_controller.h"

#include <algorithm>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"

namespace webrtc_qos {

std::unique_ptr<NetworkControllerInterface> BbrNetworkControllerFactory::Create(
    ControllerConfig config) {
  return std::make_unique<bbr::BbrNetworkController>(config);
}

// No finite tick is asked for: the measurements advance with sends and feedbacks, and
// OnProcessInterval does no more than build another rate update.
Duration BbrNetworkControllerFactory::GetTickInterval() const {
  return Duration::PlusInfinity();
}

namespace bbr {
namespace {

// Estimates at or below this pass unchanged; above it they never fall below.
constexpr BitRate kEstimateFloor(200000);
// The estimate and pacing cap until startup has found the pipe full.
constexpr BitRate kStartupCap(2500000);
constexpr BitRate kMinPredictedRate(50000);
constexpr int64_t kRoundTimeoutMs = 2000;
// A gap between feedbacks this long switches to the 20-second RTT minimum.
constexpr int64_t kLongFeedbackGapMs = 5000;
// After a long gap the 20-second minimum stays in use for this long, counted from the feedback
// that ended the gap.
constexpr int64_t kLongGapHoldMs = 20000;

}  // namespace

// The first filter argument is a window in the unit later passed to Update: rounds for
// bw_max_origin_, fb_cnt_ steps for bw_max_congest_, estimate ticks for the short filters, drain
// cycles for drain_loss_min_ and milliseconds for the RTT filters. The congestion maximum starts
// infinite so that it does not limit the estimate before it is fed. congestion_window_ reads
// config_, which must therefore be declared before it.
BbrNetworkController::BbrNetworkController(ControllerConfig config)
    : sampler_(std::make_unique<BandwidthSampler>()),
      round_start_time_ms_(rtc::TimeMillis()),
      bw_max_origin_(10, BitRate(0), BitRate(0), 0),
      bw_max_congest_(5, BitRate::PlusInfinity(), BitRate::PlusInfinity(), 0),
      bw_short_max_(3, BitRate(0), BitRate(0), 0),
      bw_short_min_(3, BitRate::PlusInfinity(), BitRate::PlusInfinity(), 0),
      estimate_tick_time_ms_(rtc::TimeMillis()),
      min_rtt_10s_(10000,
                   Duration::PlusInfinity(),
                   Duration::PlusInfinity(),
                   rtc::TimeMillis()),
      min_rtt_20s_(20000,
                   Duration::PlusInfinity(),
                   Duration::PlusInfinity(),
                   rtc::TimeMillis()),
      congestion_window_(config_.initial_congestion_window),
      loss_min_(10000, 10, 10, rtc::TimeMillis()),
      bw_low_time_ms_(rtc::TimeMillis()),
      padding_log_time_ms_(rtc::TimeMillis()),
      downstream_delay_min_(10000,
                            Duration::PlusInfinity(),
                            Duration::PlusInfinity(),
                            rtc::TimeMillis()),
      drain_loss_min_(4, 0, 0, 0),
      last_status_time_ms_(rtc::TimeMillis()),
      last_window_full_time_ms_(rtc::TimeMillis()) {
  RTC_LOG(LS_INFO) << "<RQSE> Create BBRBW controller, this: " << this;
  constraints_ = config.constraints;
  if (config.constraints.max_rate)
    max_rate_limited_ = *config.constraints.max_rate;
  if (config.constraints.starting_rate)
    default_rate_ = *config.constraints.starting_rate;
  engine_record_ = config.engine_record;
  // Comes last because a restart that skips startup reads constraints_ for the start time of the
  // gain cycle.
  Restart();
}

BbrNetworkController::~BbrNetworkController() = default;

// Resets the mode and the round counters but leaves the bandwidth filters, min_rtt_ and
// last_estimate_ alone, so the next update still builds on earlier measurements. With no startup
// rounds configured, the pipe counts as full from the beginning and probing starts directly.
void BbrNetworkController::Restart() {
  round_trip_count_ = 0;
  rounds_without_bandwidth_gain_ = 0;
  frozen_padding_ = false;
  is_padding_danger_ = false;
  if (config_.startup_rounds <= 0) {
    is_at_full_bandwidth_ = true;
    StartProbing(constraints_ ? constraints_->issued_at
                              : TimePoint::PlusInfinity());
    return;
  }
  is_at_full_bandwidth_ = false;
  mode_ = kStartup;
  pacing_gain_ = window_gain_ = kStartupGain;
}

// Enters the cycle at its first position, where pacing runs above the estimate to look for more
// bandwidth. The gain must match what GainOfPosition(0) returns.
void BbrNetworkController::StartProbing(TimePoint now) {
  mode_ = kProbeBandwidth;
  window_gain_ = probe_window_gain_;
  cycle_current_offset_ = 0;
  cycle_start_time_ = now;
  pacing_gain_ = 1 + config_.probe_gain_offset;
  RTC_LOG(LS_VERBOSE) << "<RQSE>  BBRBW pacing gain " << pacing_gain_;
}

// With an offset of 0.25 the cycle paces at 1.25, then at 0.75 to drain the queue the first step
// may have built, then at 1.
double BbrNetworkController::GainOfPosition(int32_t position) const {
  if (position == 0)
    return 1 + config_.probe_gain_offset;
  if (position == 1)
    return 1 - config_.probe_gain_offset;
  return 1.0;
}

// A min_rtt_ of zero counts as not yet measured; without the fallback, products with the RTT, such
// as the pacer budget, would be zero.
Duration BbrNetworkController::MinRttOrInitial() const {
  return min_rtt_.value != 0 ? min_rtt_ : rtt_stats_.initial_rtt();
}

Duration BbrNetworkController::GetMinRtt() const {
  return MinRttOrInitial();
}

// Scales the filter's fraction to percent and cuts off decimals, so 0.057 gives 5.
// GetFeedbackLossPercent covers the latest feedback with packets instead, and its source is
// already in percent.
int8_t BbrNetworkController::GetLossRatePercent() const {
  return static_cast<int8_t>(
      static_cast<int64_t>(loss_filter_.loss_rate() * 100));
}

int8_t BbrNetworkController::GetFeedbackLossPercent() const {
  return static_cast<int8_t>(static_cast<int32_t>(feedback_loss_percent_));
}

int64_t BbrNetworkController::GetLastLostCount() const {
  return loss_filter_.last_lost();
}

int64_t BbrNetworkController::GetLastExpectedCount() const {
  return loss_filter_.last_expected();
}

// The floor applies to what callers see; the controller's own in-flight prediction uses the stored
// value, which can be lower.
BitRate BbrNetworkController::GetPredictFeedbackBw() const {
  return std::max(predict_feedback_bw_, kMinPredictedRate);
}

void BbrNetworkController::SetStartBitrate(int32_t bps) {
  sampler_->SetStartBitrate(bps);
}

ControlUpdate BbrNetworkController::OnNetworkReset(ResetReport msg) {
  Restart();
  rtt_stats_.Reset();
  return CreateRateUpdate(msg.issued_at);
}

ControlUpdate BbrNetworkController::OnNetworkRouteChange(
    RouteChangeReport msg) {
  RTC_LOG(LS_VERBOSE) << "<RQSE> BBRBW on network route change";
  // Must be stored before Restart, which may take the cycle's start time from it. The starting
  // rate has to be in place before CreateRateUpdate, which uses it when the estimate is zero.
  constraints_ = msg.constraints;
  if (msg.constraints.max_rate)
    max_rate_limited_ = *msg.constraints.max_rate;
  Restart();
  if (msg.constraints.starting_rate)
    default_rate_ = *msg.constraints.starting_rate;
  rtt_stats_.Reset();
  return CreateRateUpdate(msg.issued_at);
}

ControlUpdate BbrNetworkController::OnProcessInterval(ProcessTick msg) {
  RTC_LOG(LS_VERBOSE) << "<RQSE> BBRBW on process interval";
  return CreateRateUpdate(msg.issued_at);
}

// Records the packet and checks whether the pipe looks overfull before the next feedback arrives.
// It returns an empty update; a changed congestion maximum shows up in rates when the next update
// is built.
ControlUpdate BbrNetworkController::OnPacketSent(SentPacketInfo p) {
  sent_packet_seen_ = true;
  last_sent_packet_ = p.sequence_number;
  last_send_seq_ = p.sequence_number;
  sampler_->RecordSent(p.send_time, p.sequence_number, p.size,
                       p.data_in_flight);
  if (last_feedback_receive_time_.IsFinite() &&
      last_pkt_send_time_.IsFinite()) {
    // Assumes that packets have left the network at the predicted rate since the last feedback. At
    // 1 Mbit/s and 100 ms that is 12500 bytes, so 20000 bytes in flight become 7500. The result is
    // held at zero when the prediction exceeds what was sent.
    const ByteCount predicted_acked =
        (p.send_time - last_feedback_receive_time_) * predict_feedback_bw_;
    const ByteCount predicted_in_flight =
        p.data_in_flight > predicted_acked ? p.data_in_flight - predicted_acked
                                           : ByteCount(0);
    RTC_LOG(LS_VERBOSE) << "<RQSE>  send_pkt_data_in_flight  "
                        << predicted_in_flight.value << " cwnd "
                        << GetCongestionWindow().value
                        << " predict_byte_in_flight " << predicted_acked.value
                        << " msg.data_in_flight " << p.data_in_flight.value
                        << " time_diff "
                        << ToMs(p.send_time - last_feedback_receive_time_)
                        << " predict_next_feedback_bandwidth_ "
                        << predict_feedback_bw_.value << " msg.send_time "
                        << ToMs(p.send_time) << " " << ToMs(last_pkt_send_time_)
                        << " " << ToMs(last_feedback_receive_time_);
    // The flag limits this to one push between feedbacks; otherwise a burst of sends would age out
    // the whole five-step window. UpdateBandwidthAndMinRtt clears the flag, and sets it again if
    // it has pushed a value itself.
    if (GetCongestionWindow() < predicted_in_flight && !congested_bw_pushed_) {
      ++fb_cnt_;
      bw_max_congest_.Update(congested_bw_, fb_cnt_);
      congested_bw_pushed_ = true;
    }
    if (gray_switches.feedback_lost_fast_drain)
      FeedbackLostFastDrain(predicted_in_flight);
  }
  last_pkt_send_time_ = p.send_time;
  return ControlUpdate();
}

void BbrNetworkController::OnAppLimited() {
  sampler_->OnAppLimited();
}

// The order of the steps matters: each uses what earlier ones stored, while the previous
// feedback's time and pair are replaced at the very end. A report without packets changes nothing.
ControlUpdate BbrNetworkController::OnFeedbackReport(FeedbackReport f) {
  // 1.
  if (f.packets.empty())
    return ControlUpdate();
  if (!sent_packet_seen_) {
    RTC_LOG(LS_ERROR)
        << "<RQSE> Received feedback before information about sent packets.";
  }

  // 2.
  fb_seq_ = f.feedback_sequence;
  // Raised before UpdateBandwidthAndMinRtt copies it to lc_fb_count_. FeedbackLostFastDrain later
  // compares the two to learn whether another feedback has come in.
  ++recv_feedback_count_;
  fast_drain_count_ = 0;
  int32_t interval_ms = 0;
  if (last_feedback_receive_time_.IsFinite()) {
    const int64_t ms = ToMs(f.feedback_time - last_feedback_receive_time_);
    // The first feedback has no predecessor and counts as 0, as does a time that runs backwards;
    // very long gaps are cut to the int32_t range.
    interval_ms =
        ms > 0 ? static_cast<int32_t>(std::min<int64_t>(ms, INT32_MAX)) : 0;
  }
  RecordFeedbackInterval(interval_ms);

  // 3.
  if (gray_switches.enable_red_use_max_continual_loss)
    TrackContinualLoss(f);

  // 4.
  rtt_stats_.UpdateRtt(f.feedback_time - f.packets.back().sent_packet.send_time,
                       Duration(0));

  // 5.
  const ByteCount acked_before = sampler_->total_data_acked();

  // 6.
  const std::vector<PacketOutcome> lost = f.LostWithSendInfo();
  for (const PacketOutcome& p : lost)
    sampler_->RecordLost(p.sent_packet.sequence_number);

  // 7.
  RTC_LOG(LS_VERBOSE) << "<RQSE>  prior_in_flight "
                      << f.prior_in_flight.value * 8;
  prior_in_flight_ = f.prior_in_flight;

  // 8.
  const std::vector<PacketOutcome> received = f.ReceivedWithSendInfo();
  const int64_t l = static_cast<int64_t>(lost.size());
  const int64_t r = static_cast<int64_t>(received.size());
  // Guards the division when no packet carries send information. Two lost and 18 received give 10
  // percent.
  if (l + r > 0) {
    feedback_loss_percent_ =
        static_cast<float>(l) / static_cast<float>(l + r) * 100;
    loss_filter_.Update(ToMs(f.feedback_time), static_cast<int32_t>(l + r),
                        static_cast<int32_t>(l));
    sampler_->SetLossRate(feedback_loss_percent_ / 100);
  }

  // 9.
  bool is_round_start = false;
  // The downstream delay goes first because it hands the sampler a correction before samples are
  // taken. The round must advance before the bandwidth update, which uses the round number as the
  // filter's time. A report with losses alone skips this block and so leaves RTT and bandwidth as
  // they were.
  if (!received.empty()) {
    const PacketOutcome& last = received.back();
    current_pair_ = {f.feedback_time, last.receive_time};
    UpdateDownstreamRtt();
    is_round_start = AdvanceRound(last.sent_packet.sequence_number);
    UpdateBandwidthAndMinRtt(f.feedback_time, received, f.prior_in_flight);
    UpdateRecoveryPhase(last.sent_packet.sequence_number, l > 0,
                        is_round_start);
    const ByteCount newly_acked = sampler_->total_data_acked() - acked_before;
    RTC_LOG(LS_VERBOSE) << "<RQSE>  UpdateAckAggregationBytes newly_acked_bytes"
                        << newly_acked.value;
  }

  // 10.
  sampler_->DropOldMarked();

  // 11.
  if (mode_ == kProbeBandwidth) {
    AdvanceGainCycle(f.feedback_time, f.prior_in_flight, f.data_in_flight,
                     l > 0, is_round_start);
    RTC_LOG(LS_VERBOSE) << "<RQSE>  BBRBW pacing_gain_ " << pacing_gain_;
  }

  // 12.
  if (mode_ == kStartup || mode_ == kDrain || ori_rtt_ > Duration(2000000))
    sampler_->ResetFastRttExt();

  // 13.
  rtt_fast_ext_ = (mode_ == kProbeBandwidth || mode_ == kProbeRtt)
                      ? sampler_->fast_rtt_ext()
                      : Duration(0);

  // 14.
  if (!is_at_full_bandwidth_) {
    // Normally judged once per round, since within a round the estimate has had no time to react.
    // A very high RTT, or one more than 500 ms over the minimum, is judged at once.
    if (is_round_start || instant_rtt_ >= Duration(1000500) ||
        ToMs(instant_rtt_) - ToMs(MinRttOrInitial()) > 500) {
      CheckIfFullBandwidthReached();
    }
  }

  // 15.
  LeaveStartupOrDrain(f);

  // 16.
  ComputePacingRate(f.data_in_flight);
  CalculateCongestionWindow();

  // 17.
  previous_pair_ = current_pair_;
  last_feedback_receive_time_ = f.feedback_time;

  // 18.
  return CreateRateUpdate(f.feedback_time);
}

// A round ends when a packet sent after its start is acknowledged: if 100 was the newest packet
// sent at the start, 101 ends the round. The timeout closes a round after more than 2 s even
// without such a packet, so that round-based windows keep moving.
bool BbrNetworkController::AdvanceRound(int64_t last_acked) {
  const int64_t now_ms = rtc::TimeMillis();
  if (current_round_trip_end_ < last_acked ||
      now_ms - round_start_time_ms_ > kRoundTimeoutMs) {
    ++round_trip_count_;
    current_round_trip_end_ = last_sent_packet_;
    round_start_time_ms_ = now_ms;
    RTC_LOG(LS_VERBOSE) << "<RQSE> BBRBW round_trip_count_ "
                        << round_trip_count_;
    return true;
  }
  return false;
}

// Takes one sample per acknowledged packet, but updates the rate averages and the bandwidth
// maximum just for the last one. It then derives the RTTs, the predicted rate and the congestion
// maximum. Until step 4, instant_rtt_ and ori_rtt_ still hold the values of an earlier feedback.
void BbrNetworkController::UpdateBandwidthAndMinRtt(
    TimePoint feedback_time,
    const std::vector<PacketOutcome>& acked,
    ByteCount prior_in_flight) {
  // 1.
  max_pkt_rtt_ = Duration(0);
  // A start value of 1000 s, far above usual RTTs, so the first packet replaces it.
  min_pkt_rtt_ = Duration(1000000000);
  if (acked.empty())
    return;
  const PacketOutcome& last = acked.back();
  const int64_t last_seq = last.sent_packet.sequence_number;
  last_acked_seq_ = last_seq;

  // 2.
  Duration min_sample_rtt = Duration::PlusInfinity();
  Duration min_raw_rtt = Duration::PlusInfinity();
  ByteCount acked_sum(0);
  BandwidthSample s;
  for (const PacketOutcome& e : acked) {
    const int64_t seq = e.sent_packet.sequence_number;
    const bool is_last = seq == last_seq;
    acked_sum += e.sent_packet.size;
    s = sampler_->OnPacketAcknowledged(feedback_time, seq, e.receive_time,
                                       last.receive_time, is_last);
    DrainCycleAccounting(seq, s, acked.size());
    max_pkt_rtt_ = std::max(max_pkt_rtt_, s.current_pkt_rtt);
    min_pkt_rtt_ = std::min(min_pkt_rtt_, s.current_pkt_rtt);
    // A sample whose feedback time lies before its send time says nothing
    // about the path; letting it in would make the minimum RTT negative.
    if (s.rtt > Duration(0) && s.raw_rtt > Duration(0)) {
      min_sample_rtt = std::min(min_sample_rtt, s.rtt);
      min_raw_rtt = std::min(min_raw_rtt, s.raw_rtt);
    }
    if (is_last) {
      const Duration span = last.receive_time - acked.front().receive_time;
      if (current_feadback_bps_avg_.value == 0)
        current_feadback_bps_avg_ = s.pacing_gain_last_pkt_datarate;
      BitRate cur = current_feadback_bps_avg_;
      // The batch rate is computed only if the packets arrived over more than 25 ms; 5000 bytes in
      // 40 ms are 1 Mbit/s. For shorter spans a small timing error would distort it, so cur keeps
      // the old average. With an average of 500 kbit/s, the example gives about 700 kbit/s unless
      // the last packet's rate is lower.
      if (span > Duration(25000))
        cur = std::min(acked_sum / span, s.pacing_gain_last_pkt_datarate);
      const float kept = 0.6f;
      const float avg =
          static_cast<float>(cur.value) * (1.0f - kept) +
          static_cast<float>(current_feadback_bps_avg_.value) * kept;
      BitRate new_avg(TruncToInt64(avg));
      new_avg = std::max(new_avg, kMinPredictedRate);
      // The later clamp wins: a last-packet rate below 50 kbit/s brings the average under the
      // floor just applied.
      new_avg = std::min(new_avg, s.pacing_gain_last_pkt_datarate);
      current_feadback_bps_avg_ = new_avg;
      RTC_LOG(LS_VERBOSE) << "<RQSE>  current_feadback_bps " << cur.value
                          << " current_feadback_bps_avg_ "
                          << current_feadback_bps_avg_.value
                          << " feedback_recive_diff_time " << ToMs(span);

      BitRate sample_bw = s.pacing_gain_last_pkt_datarate;
      // At an RTT above 2 s the smoothed feedback rate replaces the single sample.
      if (ori_rtt_ > Duration(2000499))
        sample_bw = current_feadback_bps_avg_;
      sample_bw = WithoutRandomLoss(sample_bw, ToMs(last.receive_time));
      // Uses the variant without history because BandwidthEstimate would overwrite last_estimate_
      // and possibly lower bw_avg_ just for this comparison.
      const BitRate before = BandwidthEstimateNoHistory();
      // A sample taken while the sender had too little to send measures the
      // sender: it may raise the estimate but must not pull it down.
      const bool sender_limited =
          s.is_app_limited && sample_bw < bw_max_origin_.GetBest();
      if (!sender_limited) {
        bw_max_origin_.Update(sample_bw, round_trip_count_);
        // In startup and drain a higher sample is taken over at once, so the average does not hold
        // back growth. Otherwise a sample weighs 20 percent: 2 Mbit/s against an average of 1
        // Mbit/s gives 1.2 Mbit/s.
        if ((mode_ == kStartup || mode_ == kDrain) && sample_bw > bw_avg_) {
          bw_avg_ = sample_bw;
        } else {
          const double kept_avg = 0.8;
          bw_avg_ = BitRate(TruncToInt64(
              static_cast<double>(sample_bw.value) * (1 - kept_avg) +
              static_cast<double>(bw_avg_.value) * kept_avg));
        }
      }
      const BitRate after = BandwidthEstimateNoHistory();
      const int64_t now_ms = rtc::TimeMillis();
      // The short filters advance when the estimate changes or more than a second has passed, so
      // their window of three covers recent changes and not just the last packets. With the
      // startup limit enabled, they advance on each such sample until the pipe is full.
      if (after != before || now_ms - estimate_tick_time_ms_ > 1000 ||
          (!is_at_full_bandwidth_ &&
           gray_switches.enable_limit_for_bbr_startup)) {
        const BitRate estimate = BandwidthEstimateNoHistory();
        bw_short_max_.Update(estimate, estimate_tick_);
        bw_short_min_.Update(estimate, estimate_tick_);
        ++estimate_tick_;
        estimate_tick_time_ms_ = now_ms;
      }
    }
    // A zero bandwidth carries no measurement, so the last usable rates are kept.
    if (s.bandwidth.value != 0) {
      instant_bw_ = s.pacing_gain_last_pkt_datarate;
      last_sample_send_rate_ = s.send_rate_reference;
    }
    sampler_->DropObsolete(seq);
  }

  // 3. Spread of the per-packet RTTs.
  last_sample_rtt_ = s.rtt;
  min_pkt_rtt_all_ = std::min(min_pkt_rtt_, last_sample_rtt_);
  const float kJitterKept = 0.92f;
  // A spread of 50 ms against an average of 10 ms gives 9.2 + 4 = 13.2 ms.
  jitter_avg_ = jitter_avg_ * static_cast<double>(kJitterKept) +
                (max_pkt_rtt_ - min_pkt_rtt_all_) *
                    static_cast<double>(1.0f - kJitterKept);

  // 4.
  if (min_sample_rtt.IsFinite() && min_raw_rtt.IsFinite()) {
    instant_rtt_ = min_sample_rtt;
    ori_rtt_ = min_raw_rtt;
  }

  // 5.
  congested_bw_pushed_ = false;

  // 6. The rate assumed to drain the pipe until the next feedback.
  if (predict_feedback_bw_ < current_feadback_bps_avg_)
    predict_feedback_bw_ =
        std::min(BandwidthEstimate(), current_feadback_bps_avg_);
  const BitRate estimate = BandwidthEstimate();
  if (estimate < predict_feedback_bw_)
    predict_feedback_bw_ = estimate;
  if (GetCongestionWindow() < prior_in_flight)
    predict_feedback_bw_ = current_feadback_bps_avg_;

  // 7.
  fast_drain_time_ms_ = 0;
  lc_fb_count_ = 0;

  // 8. A full window with an RTT out of line marks congestion.
  if (GetCongestionWindow() < prior_in_flight &&
      (ToMs(instant_rtt_) > 500 ||
       ToMs(instant_rtt_) - ToMs(min_Rtt_Fast_) >= 201)) {
    ++fb_cnt_;
    bw_max_congest_.Update(instant_bw_, fb_cnt_);
    const int32_t n = gray_switches.feedback_lost_fast_drain_big_rtt_times;
    if (n > 0 && instant_rtt_ > Duration(1500499) &&
        last_feedback_receive_time_.IsFinite() &&
        ToMs(feedback_time) - ToMs(last_feedback_receive_time_) > 1500) {
      // Adds up to seven pushes to the one above, so a setting of 3 moves the window on by four
      // steps. Larger settings add none.
      const int32_t times = (n >= 1 && n <= 7) ? n : 0;
      for (int32_t i = 0; i < times; ++i) {
        ++fb_cnt_;
        bw_max_congest_.Update(instant_bw_, fb_cnt_);
      }
      RTC_LOG(LS_INFO) << "<RQSE>  BBRBW rtt big fb too long  cs_rtt_:"
                       << ToMs(instant_rtt_)
                       << " last_fb_time_:" << ToMs(last_feedback_receive_time_)
                       << " now:" << ToMs(feedback_time)
                       << " c_bw:" << instant_bw_.value << " fb_cnt_:" << n
                       << " max_cong:" << bw_max_congest_.GetBest().value;
    }
    // Remembered for the pushes that OnPacketSent and FeedbackLostFastDrain make until the next
    // feedback.
    congested_bw_ = instant_bw_;
    congested_bw_pushed_ = true;
    fast_drain_time_ms_ = ToMs(feedback_time);
    lc_fb_count_ = recv_feedback_count_;
    RTC_LOG(LS_VERBOSE) << "<RQSE>  BBRBW best bw send_pkt_data_in_flight_ "
                           "UpdateBandwidthAndMinRtt  prior_in_flight "
                        << prior_in_flight.value << " congest_windows "
                        << GetCongestionWindow().value << " sample_rtt "
                        << ToMs(instant_rtt_);
  } else if (bw_max_congest_.GetThirdBest() < instant_bw_) {
    bw_max_congest_.Update(instant_bw_, fb_cnt_);
    congested_bw_ = instant_bw_;
    congested_bw_pushed_ = true;
  }

  // 9.
  if (!min_sample_rtt.IsFinite())
    return;

  // 10. Minimum RTT over 10 s, or 20 s after a long feedback gap.
  const int64_t now_ms = ToMs(feedback_time);
  // Both filters are fed whichever one is used, so that a switch finds a full history.
  min_rtt_10s_.Update(min_sample_rtt, now_ms);
  min_rtt_20s_.Update(min_sample_rtt, now_ms);
  if (!gray_switches.min_rtt_20s_timeout) {
    min_rtt_ = min_rtt_10s_.GetBest();
    mrtt_20s_f_ = false;
  } else {
    const bool long_gap =
        last_feedback_receive_time_.IsFinite() &&
        now_ms - ToMs(last_feedback_receive_time_) > kLongFeedbackGapMs;
    if (long_gap)
      long_gap_time_ms_ = now_ms;
    // After a gap of 6 s that ends at 100 s, the 20-second minimum applies until 120 s. The
    // 10-second window could have lost its earlier low values during the silence.
    if (now_ms < long_gap_time_ms_ + kLongGapHoldMs || long_gap) {
      min_rtt_ = min_rtt_20s_.GetBest();
      mrtt_20s_f_ = true;
    } else {
      min_rtt_ = min_rtt_10s_.GetBest();
      mrtt_20s_f_ = false;
    }
  }
  const int32_t n = gray_switches.max_min_rtt;
  // Caps the minimum RTT between 800 ms for 2 and 1800 ms for 7; other settings apply no cap.
  if (n >= 2 && n <= 7)
    min_rtt_ = std::min(min_rtt_, Duration(n * 200000 + 400000));
}

// Phase 0 means no recovery. A loss starts it, the next round start moves phase 1 or 2 to 3, and a
// loss-free feedback past recovery_end_packet_ ends it. Each lossy feedback moves that end to the
// newest packet sent: with 200 as the newest, 201 must be acknowledged.
void BbrNetworkController::UpdateRecoveryPhase(int64_t last_acked,
                                               bool has_losses,
                                               bool is_round_start) {
  if (has_losses)
    recovery_end_packet_ = last_sent_packet_;
  if (recovery_phase_ == 0) {
    if (!has_losses)
      return;
    recovery_phase_ = mode_ == kStartup ? config_.startup_recovery_phase : 1;
    // Restarts the round here, so that the move to phase 3 waits for a packet sent after the loss
    // was noticed, or for the round timeout.
    current_round_trip_end_ = last_sent_packet_;
    return;
  }
  if ((recovery_phase_ == 1 || recovery_phase_ == 2) && is_round_start)
    recovery_phase_ = 3;
  if (!has_losses &&
      (!recovery_end_packet_ || last_acked > *recovery_end_packet_)) {
    recovery_phase_ = 0;
  }
}

// Looks for growth of at least 25 percent: from 800 kbit/s the estimate must reach 1 Mbit/s.
// Growth returns early, so loss and RTT are considered only once it stalls. Stalled checks are
// counted, and as high RTTs trigger extra checks, the count can outrun the real rounds.
void BbrNetworkController::CheckIfFullBandwidthReached() {
  const BitRate target = bandwidth_at_last_round_ * 1.25;
  const BitRate estimate = BandwidthEstimate();
  if (estimate >= target) {
    bandwidth_at_last_round_ = estimate;
    rounds_without_bandwidth_gain_ = 0;
    RTC_LOG(LS_INFO) << "<RQSE>   bbrbw best bw CheckIfFullBandwidthReached "
                        "is_at_full_bandwidth "
                     << is_at_full_bandwidth_ << "  bandwidth_at_last_round_ "
                     << bandwidth_at_last_round_.value << " target bw "
                     << target.value << " estimateBW " << estimate.value;
    return;
  }
  ++rounds_without_bandwidth_gain_;
  const bool rtt_rise = ToMs(instant_rtt_) - ToMs(MinRttOrInitial()) > 500;
  if (rounds_without_bandwidth_gain_ >= config_.startup_rounds ||
      (config_.exit_startup_on_loss && recovery_phase_ != 0) || rtt_rise) {
    RTC_LOG(LS_INFO) << "<RQSE>  bbrbw best bw exit_startup_on_loss "
                     << config_.exit_startup_on_loss << " InRecovery "
                     << (recovery_phase_ != 0) << " constant_sample_rtt_ "
                     << ToMs(instant_rtt_) << " rtt_min_ "
                     << ToMs(MinRttOrInitial());
    is_at_full_bandwidth_ = true;
  }
  RTC_LOG(LS_INFO) << "<RQSE>  bbrbw best bw "
                      "CheckIfFullBandwidthReachedis_at_full_bandwidth "
                   << is_at_full_bandwidth_ << " bestbw " << estimate.value
                   << " target bw " << target.value
                   << " rounds_without_bandwidth_gain_ "
                   << rounds_without_bandwidth_gain_;
}

// Startup can end on an RTT rise alone. In that case is_at_full_bandwidth_ stays false, so the
// bandwidth check and the optional startup cap go on applying.
void BbrNetworkController::LeaveStartupOrDrain(const FeedbackReport& f) {
  if (mode_ == kStartup) {
    const bool rtt_rise = config_.startup_rtt_rise_limit.IsFinite() &&
                          ori_rtt_ - min_rtt_ > config_.startup_rtt_rise_limit;
    if (rtt_rise) {
      RTC_LOG(LS_VERBOSE) << "<RQSE> Exiting startup due to rtt increase from: "
                          << ToMs(min_rtt_) << " to: " << ToMs(ori_rtt_)
                          << " > "
                          << ToMs(config_.startup_rtt_rise_limit + min_rtt_);
    }
    if (rtt_rise || is_at_full_bandwidth_) {
      mode_ = kDrain;
      // The inverse of the startup gain paces below the estimate to remove the queue, while the
      // window keeps its startup size.
      pacing_gain_ = 1 / kStartupGain;
      window_gain_ = kStartupGain;
    }
  }
  // A separate test instead of an else branch, so a controller with little in flight can pass from
  // startup through drain to probing within one feedback.
  if (mode_ == kDrain && TargetCongestionWindow(1.0) >= f.data_in_flight) {
    StartProbing(f.feedback_time);
  }
}

BitRate BbrNetworkController::BandwidthEstimateNoHistory() {
  BitRate bw = std::min(bw_max_origin_.GetBest(), bw_max_congest_.GetBest());
  if (!is_at_full_bandwidth_ && gray_switches.enable_limit_for_bbr_startup)
    bw = std::min(bw, kStartupCap);
  if (HasMaxRate())
    bw = std::min(bw, MaxRateWithPadding());
  return bw;
}

// Scales the delivered rate back up to the rate before loss: 950 kbit/s at 5 percent loss becomes
// about 1 Mbit/s. The time passed in is a remote receive time, so queue_seen_ms_ must not be
// compared with local clock values.
BitRate BbrNetworkController::WithoutRandomLoss(BitRate sample,
                                                int64_t now_ms) {
  // Packets lost on the way, with no queue standing, are not a sign of a
  // full link: a sample counting only the delivered ones reads the sending
  // rate less that loss, and the estimate sinks a little more every round
  // (to a third of a 1 Mbit/s link at 5 % loss). Drops of a full queue come
  // with a queue, so any queue in the last few seconds leaves the sample be.
  if (ToMs(instant_rtt_) - ToMs(MinRttOrInitial()) >= kRandomLossMaxQueueMs)
    queue_seen_ms_ = now_ms;
  const double loss = loss_filter_.loss_rate();
  if (loss <= 0 || loss >= kRandomLossMaxRate ||
      (queue_seen_ms_ && now_ms - *queue_seen_ms_ <= kRandomLossQueueHoldMs)) {
    return sample;
  }
  return BitRate(TruncToInt64(static_cast<double>(sample.value) / (1 - loss)));
}

// Damps the raw minimum of the two maxima with last_estimate_ and the short filters, so calling it
// twice is not the same as calling it once. It also lowers bw_avg_ to the configured maximum.
BitRate BbrNetworkController::BandwidthEstimate() {
  BitRate bw = std::min(bw_max_origin_.GetBest(), bw_max_congest_.GetBest());
  if (!is_at_full_bandwidth_ && gray_switches.enable_limit_for_bbr_startup)
    bw = std::min(bw, kStartupCap);
  if (HasMaxRate()) {
    const BitRate max_with_padding = MaxRateWithPadding();
    bw = std::min(bw, max_with_padding);
    bw_avg_ = std::min(bw_avg_, max_with_padding);
  }
  if (bw <= kEstimateFloor) {
    last_estimate_ = bw;
    return bw;
  }
  // If the congestion maximum is the smaller one, a fall skips the smoothing below and takes
  // effect at once.
  const bool congest_is_larger =
      bw_max_origin_.GetBest() <= bw_max_congest_.GetBest();
  // The comparison relies on the enum placing startup and drain before the probing modes. With a
  // last estimate of 1.0, a raw value of 1.5 and a short minimum of 1.2 Mbit/s, the result is 1.2;
  // a short minimum of 0.9 would leave it at 1.0.
  if (last_estimate_ < bw && mode_ > kDrain) {
    // A rise is held back to the short minimum.
    bw = std::max(last_estimate_, bw_short_min_.GetBest());
  } else if (congest_is_larger) {
    if (mode_ == kStartup || mode_ == kDrain) {
      last_estimate_ = bw;
      return bw;
    }
    // A fall without congestion is softened: from 1.0 to a raw 0.7 Mbit/s with a short maximum of
    // 0.9, the result is 0.9.
    bw = std::min(bw_short_max_.GetBest(), last_estimate_);
  }
  if (mode_ == kProbeBandwidth && (last_estimate_ < bw || congest_is_larger))
    bw = std::min(bw, bw_avg_);
  // Applied after the bw_avg_ cap, which could otherwise push a raw value above the floor to below
  // it.
  bw = std::max(bw, kEstimateFloor);
  last_estimate_ = bw;
  return bw;
}

// Combines estimate, pacing rate, RTT and loss into one update. BandwidthEstimate runs first and
// refreshes last_estimate_, which the status line at the end reports.
ControlUpdate BbrNetworkController::CreateRateUpdate(TimePoint now) {
  // 1.
  BitRate rate = BandwidthEstimate();
  // Before the first bandwidth sample the estimate is zero, and the configured starting rate
  // stands in for it.
  if (rate.value == 0)
    rate = default_rate_;
  const Duration rtt = MinRttOrInitial();
  const BitRate pacing = CurrentPacingRate();

  // 2.
  BitRate target = config_.target_from_pacing_rate ? pacing : rate;
  if (gray_switches.bwmax_loss_compensate_opt)
    target = std::max(target, drain_pacing_floor_);

  // 3.
  RTC_LOG(LS_VERBOSE) << "<RQSE>  bbr target rate CreateRateUpdate  best bw "
                      << rate.value << " min rtt " << ToMs(rtt)
                      << " pacing_rate " << pacing.value << " target_rate "
                      << target.value << " mode_ " << mode_;

  // 4.
  target = target * (mode_ == kProbeRtt ? config_.encoder_rate_gain_in_probe_rtt
                                        : config_.encoder_rate_gain);

  // 5.
  ControlUpdate update;
  // The estimate before the pacing choice, the loss floor and the encoder gain, unlike the target
  // below.
  update.raw_estimate = rate;

  // 6.
  if (engine_record_) {
    engine_record_->loss_fraction =
        static_cast<float>(GetFeedbackLossPercent()) / 100;
  }

  // 7.
  TargetRateReport report;
  report.issued_at = now;
  report.estimate.issued_at = now;
  report.estimate.bandwidth = target;
  report.estimate.rtt = rtt;
  report.estimate.estimate_period = rtt * 8.0;
  // Maps the loss fraction to a scale of 0 to 255, so 0.1 becomes 25.5.
  report.estimate.loss_ratio_255 =
      static_cast<float>(255 * loss_filter_.loss_rate());
  report.estimate.ori_rtt_ms = static_cast<int32_t>(
      std::clamp<int64_t>(ToMs(ori_rtt_), INT32_MIN, INT32_MAX));
  report.estimate.valid = true;
  report.target_rate = target;
  update.target = report;

  // 8.
  const Duration interval = rtt * 0.25;
  const ByteCount data_budget = interval * pacing;
  update.congestion_window = GetCongestionWindow();

  // 9.
  bool status_for_padding = false;
  const ByteCount padding = [&] {
    ByteCount budget = PaddingBudget(now, pacing, interval);
    const int64_t now_ms = rtc::TimeMillis();
    // Requests a status line while padding is allowed, at intervals of at least 5 s. The flag is
    // read after PaddingBudget has returned.
    if (padding_allowed_ && now_ms - padding_log_time_ms_ >= 5000) {
      padding_log_time_ms_ = now_ms;
      status_for_padding = true;
    }
    return budget;
  }();

  // 10.
  update.pacer_windows = PacerWindows{now, data_budget, interval, padding};
  update.pacing_gain = pacing_gain_;

  // 11.
  MaybeWriteStatusLine(status_for_padding);
  return update;
}

}  // namespace bbr
}  // namespace webrtc_qos
