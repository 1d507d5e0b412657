// The gain cycle, pacing rate, congestion window, padded maximum rate,
// profile changes and padding budget of the BBR controller.
#include <algorithm>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/congestion_controller/bbr/bbr_network_controller.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"

namespace webrtc_qos {
namespace bbr {
namespace {

constexpr BitRate kMinPacingRate(50000);
constexpr BitRate kMaxPacingRate(6000000);
constexpr BitRate kStartupPacingCap(2500000);
constexpr Duration kMinTargetWindowRtt(50000);
constexpr Duration kMaxProbePhase(2000000);
// 0.01 and 1.7 as the single-precision constants the model was tuned with.
constexpr double kLossEpsilon = static_cast<double>(0.01f);
constexpr double kMaxLossBoost = static_cast<double>(1.7f);
constexpr BitRate kMaxPaddedRate(2000000);
constexpr BitRate kNoMaxRatePadding(300000);

BitRate ClampPacing(BitRate r) {
  return std::clamp(r, kMinPacingRate, kMaxPacingRate);
}

// The fast-RTT caps of fast_rtt_param 2..7: n * 200 ms + 400 ms.
std::optional<Duration> FastRttCap() {
  const int32_t n = gray_switches.fast_rtt_param;
  if (n >= 2 && n <= 7)
    return Duration(n * 200000 + 400000);
  return std::nullopt;
}

}  // namespace

void BbrNetworkController::UpdateLossCompensation() {
  const uint32_t l1 = static_cast<uint32_t>(loss_min_.GetSecondBest());
  bw_compensate_coeff_ = 1 / ((1 - l1 / 100.0) + kLossEpsilon);
  if (gray_switches.bwmax_loss_compensate_opt) {
    bw_comp_ = bw_compensate_coeff_;
    return;
  }
  const int32_t l2 = drain_loss_min_.GetSecondBest();
  bw_comp_ =
      std::min(bw_compensate_coeff_, 1 / ((1 - l2 / 100.0) + kLossEpsilon));
}

ByteCount BbrNetworkController::TargetCongestionWindow(double gain) {
  const Duration rtt = std::max(MinRttOrInitial(), kMinTargetWindowRtt);
  const BitRate estimate = BandwidthEstimate();
  const ByteCount bdp = rtt * estimate;
  int64_t w = RoundToInt64(static_cast<double>(bdp.value) *
                           std::min(4.0, bw_comp_) * gain);
  if (w == 0)
    w = RoundToInt64(
        static_cast<double>(config_.initial_congestion_window.value) * gain);
  const ByteCount window = gain < 1
                               ? std::max(ByteCount(w), ByteCount(0))
                               : std::max(ByteCount(w), config_.min_window);
  RTC_LOG(LS_VERBOSE) << "<RQSE>  BBRBW pacing_gain_ BBRBW "
                         "TargetCongestionWindow gain "
                      << gain << " BandwidthEstimate() " << estimate.value
                      << " rtt " << ToMs(rtt)
                      << " downstream_congestion_delay_ "
                      << ToMs(downstream_congestion_delay_) << " bdp "
                      << bdp.value * 8 << " congestion_window "
                      << window.value * 8;
  return window;
}

BitRate BbrNetworkController::CurrentPacingRate() {
  if (pacing_rate_.value != 0) {
    if (pacing_gain_ < 1 && is_at_full_bandwidth_)
      drain_pacing_floor_ = pacing_rate_;
    RTC_LOG(LS_VERBOSE) << "<RQSE>  initial_congestion_window_ pacing not 0 "
                        << pacing_rate_.value;
    return pacing_rate_;
  }
  const ByteCount initial =
      config_.initial_congestion_window * kStartupGain;  // about 12405 bytes
  // Clamped like every other pacing rate: a first RTT sample of a few
  // microseconds (or of seconds) would otherwise ask the pacer for gigabits
  // (or for almost nothing) until the first estimate exists.
  const BitRate rate = ClampPacing(initial / MinRttOrInitial());
  RTC_LOG(LS_VERBOSE) << "<RQSE>  initial_congestion_window_ " << rate.value;
  return rate;
}

double BbrNetworkController::DrainTargetGain() const {
  const int64_t ms = ToMs(min_rtt_);
  const bool on = gray_switches.bwmax_loss_compensate_opt;
  if (ms < 200)
    return 0.9;
  if (ms < 400)
    return on ? 0.85 : 0.8;
  if (ms < 800)
    return on ? 0.8 : 0.7;
  return 0.5;
}

void BbrNetworkController::AdvanceGainCycle(TimePoint now,
                                            ByteCount prior_in_flight,
                                            ByteCount data_in_flight,
                                            bool has_losses,
                                            bool is_round_start) {
  // 1.
  const Duration min_rtt = MinRttOrInitial();
  min_Rtt_Fast_ = std::max(min_Rtt_Fast_, min_rtt);

  // 2.
  Duration length = min_rtt;
  if (pacing_gain_ > 1) {
    const Duration base = std::min(min_Rtt_Fast_ + rtt_fast_ext_, instant_rtt_);
    length = std::min(base + Duration(JitterValueMs() * 2000), kMaxProbePhase);
    if (rtt_fast_ext_ > Duration(0) && loss_filter_.loss_rate() > 0.3)
      length += Duration(100000);
  }

  // 3.
  const Duration elapsed = now - cycle_start_time_;
  bool advance;
  if (pacing_gain_ > 1)
    advance = elapsed > length;
  else if (pacing_gain_ == 1)
    advance = is_round_start || elapsed > length;
  else
    advance = is_round_start;

  // 4. Whether a draining phase has drained is judged on what is still in
  // flight once this feedback's acknowledgements are taken off, as leaving
  // the drain mode is. The figure from before the feedback also holds
  // everything that arrived since the receiver's previous report (a whole
  // report interval of data, about a minimum RTT's worth on a short path),
  // so at 0.75 of the estimate it never fell to the target, the phase
  // never ended and the estimate followed the reduced sending rate down.
  const double drain_gain = DrainTargetGain();
  const bool drained = TargetCongestionWindow(drain_gain) >= data_in_flight;

  // 5.
  if (pacing_gain_ < 1 && drained) {
    min_Rtt_Fast_ = instant_rtt_;
    if (auto cap = FastRttCap())
      min_Rtt_Fast_ = std::min(min_Rtt_Fast_, *cap);
    StartDrainCycle(/*count_loss=*/true, /*sample_rtt=*/true);
    sampler_->ResetFastRttExt();
    advance = true;
  } else {
    min_Rtt_Fast_ = std::min(min_Rtt_Fast_, instant_rtt_);
  }

  // 6.
  if (pacing_gain_ == 1 && drained)
    StartDrainCycle(/*count_loss=*/false, /*sample_rtt=*/true);

  // 7. Probing continues until losses or a full window, judged like the
  // drain on what the feedback leaves in flight: the figure from before it
  // was full at once and probes ended before the extra data reached the
  // path, so below the pacer's good-network boost nothing lifted the
  // estimate.
  if (pacing_gain_ > 1 && !has_losses &&
      data_in_flight < TargetCongestionWindow(pacing_gain_)) {
    advance = advance && CurrentPacingRate() > BitRate(2499999) &&
              gray_switches.enable_limit_for_bbr_startup;
  }

  // 8.
  if (smoothed_loss_percent_ == -1) {
    smoothed_loss_percent_ = feedback_loss_percent_;
  } else {
    smoothed_loss_percent_ =
        static_cast<float>(0.8 * static_cast<double>(smoothed_loss_percent_) +
                           0.2 * static_cast<double>(feedback_loss_percent_));
  }
  double v = smoothed_loss_percent_;
  if (!gray_switches.bwmax_loss_compensate_opt)
    v *= 1.15;
  loss_min_.Update(static_cast<int32_t>(TruncToInt64(v)), ToMs(now));

  // 9.
  if (!advance)
    return;

  // 10.
  const double old_gain = pacing_gain_;
  cycle_current_offset_ = (cycle_current_offset_ + 1) % 8;
  cycle_start_time_ = now;

  // 11. A drain that has not drained keeps its gain through positions 2..7.
  if (config_.hold_drain_until_drained && old_gain < 1 &&
      cycle_current_offset_ >= 2 && !drained) {
    return;
  }

  // 12.
  const double new_gain = GainOfPosition(cycle_current_offset_);
  if (old_gain < 1 && new_gain > 1)
    StartDrainCycle(/*count_loss=*/true, /*sample_rtt=*/false);

  // 13.
  pacing_gain_ = new_gain;
}

void BbrNetworkController::ComputePacingRate(ByteCount data_in_flight) {
  // 1.
  const BitRate bw = BandwidthEstimate();
  if (bw.value == 0)
    return;
  UpdateLossCompensation();

  // 2.
  BitRate rate;
  if (mode_ == kProbeBandwidth && pacing_gain_ > 1) {
    double g = pacing_gain_;
    if (HasMaxRate() && MaxRateWithPadding() <= bw)
      g = 1.0;
    g = std::clamp(g * bw_compensate_coeff_, 1.0, 4.0);
    rate = bw * g;
    if (constraints_ && constraints_->min_rate)
      rate = std::max(rate, *constraints_->min_rate * g);
    RTC_LOG(LS_VERBOSE) << "<RQSE>  BBRBW pacing rate " << rate.value
                        << " pacing_gain_ " << pacing_gain_;
    rate = std::min(rate, bw * (2 * bw_compensate_coeff_));
  } else if (pacing_gain_ == 1) {
    double g = std::min(4.0, bw_compensate_coeff_);
    if (TargetCongestionWindow(g) < data_in_flight)
      g *= 0.9;
    rate = bw * g;
  } else if (pacing_gain_ < 1) {
    double g = std::min(4.0, pacing_gain_ * bw_comp_);
    if (!gray_switches.bwmax_loss_compensate_opt) {
      if (TargetCongestionWindow(g) < data_in_flight)
        g *= 0.9;
      if (instant_rtt_ > Duration(600499))
        g *= 0.7;
    } else if (ToMs(instant_rtt_) - ToMs(MinRttOrInitial()) > 600) {
      g *= 0.9;
    }
    rate = bw * g;
    RTC_LOG(LS_VERBOSE) << "<RQSE>  BBRBW pacing rate " << 0
                        << " drain_sucess_loss_rate "
                        << drain_loss_min_.GetSecondBest();
  } else {
    rate = bw * pacing_gain_;
  }

  // 3.
  rate = ClampPacing(rate);

  // 4. The floor holds under the profile's cap too: an audio-only profile
  // of a few tens of kbit/s must not pace its own packets below 50 kbit/s.
  if (HasMaxRate()) {
    const BitRate max_with_padding = MaxRateWithPadding();
    rate = mode_ == kProbeBandwidth ? std::min(rate, max_with_padding * 2.0)
                                    : std::min(rate, max_with_padding);
    rate = ClampPacing(rate);
  }

  // 5.
  if (config_.recovery_limits_rate && recovery_phase_ != 0)
    pacing_rate_ = ClampPacing(bw_max_origin_.GetThirdBest() * pacing_gain_);

  // 6.
  if (is_at_full_bandwidth_) {
    pacing_rate_ = rate;
    RTC_LOG(LS_VERBOSE) << "<RQSE>  BBRBW pacing rate is at full bw "
                        << rate.value;
    return;
  }

  // 7.
  if (pacing_rate_.value == 0 && rtt_stats_.min_rtt().value != 0) {
    pacing_rate_ =
        ClampPacing(config_.initial_congestion_window / rtt_stats_.min_rtt());
    RTC_LOG(LS_VERBOSE) << "<RQSE>  BBRBW pacing rate pacing rate is zero "
                        << pacing_rate_.value;
  } else if (recovery_end_packet_ && config_.slow_startup_after_loss) {
    pacing_rate_ = ClampPacing(bw * 1.5);
  } else {
    pacing_rate_ = std::max(pacing_rate_, rate);
    RTC_LOG(LS_VERBOSE) << "<RQSE>  BBRBW pacing rate is not at full bw "
                        << pacing_rate_.value;
    if (gray_switches.enable_limit_for_bbr_startup)
      pacing_rate_ = std::min(pacing_rate_, kStartupPacingCap);
  }
}

void BbrNetworkController::CalculateCongestionWindow() {
  // 1.
  if (mode_ == kProbeRtt)
    return;
  const BitRate estimate = BandwidthEstimate();

  // 2.
  Duration floor = Duration(200000);
  if (mode_ != kStartup)
    floor = estimate < BitRate(100001) ? Duration(300000) : Duration(50000);

  // 3.
  Duration fast(0);
  if (gray_switches.fast_rtt_param != 1)
    fast = std::min(instant_rtt_, min_Rtt_Fast_ + rtt_fast_ext_);
  const Duration base = std::max(floor, MinRttOrInitial());
  if (pacing_gain_ > 1)
    fast = fast * pacing_gain_;
  const Duration rtt = std::max(fast, base);

  // 4.
  ByteCount window =
      (rtt * estimate) * (window_gain_ + bw_compensate_coeff_ - 1);
  window += Duration(JitterValueMs() * 1000) * estimate;
  window += downstream_congestion_delay_ * estimate;

  // 5.
  if (window.value == 0)
    window = config_.initial_congestion_window * window_gain_;
  congestion_window_ =
      std::clamp(window, config_.min_window, config_.max_window);

  // 6.
  RTC_LOG(LS_VERBOSE) << "<RQSE> CalculateCongestionWindow_new "
                         "congestion_window_ "
                      << congestion_window_.value << " min_Rtt_Fast_ "
                      << ToMs(min_Rtt_Fast_) << " downlinkDelay "
                      << ToMs(downstream_congestion_delay_) << " meanRtt "
                      << ToMs(rtt_stats_.mean_deviation()) << " jitter_avg_ "
                      << ToMs(jitter_avg_) << " bw_compensate_coeff_ "
                      << bw_compensate_coeff_;
}

double BbrNetworkController::AudioFactor() const {
  return is_audio_mode_ ? 1 + gray_switches.audio_only_factor_param * 0.5 : 1;
}

BitRate BbrNetworkController::BigVideoLimit(BitRate max_rate) {
  const int32_t p = gray_switches.big_video_opt_param;
  const bool screen =
      engine_record_ && engine_record_->g_rqse_is_pub_stream_have_screen;
  const bool network_ok = !engine_record_ || engine_record_->g_is_network_ok;
  if (p > 0 && mode_ == kProbeBandwidth && !screen && !network_ok) {
    const float factor = p == 1 ? 0.3f : 0.6f;
    const BitRate floor(p == 1 ? 480000 : 840000);
    const BitRate scaled(
        TruncToInt64(static_cast<float>(max_rate.value) * factor));
    max_rate = std::min(max_rate, std::max(floor, scaled));
  }
  max_rate_limited_ = max_rate;
  return max_rate;
}

BitRate BbrNetworkController::MaxRateWithPadding() {
  if (!HasMaxRate())
    return kNoMaxRatePadding;
  const BitRate c = BigVideoLimit(*constraints_->max_rate);
  const double b = std::min(1 / (1 - loss_filter_.loss_rate() + kLossEpsilon),
                            kMaxLossBoost);
  BitRate d(TruncToInt64(static_cast<double>(c.value) * std::max(1.0, b)));
  d = std::min(d, kMaxPaddedRate);
  d = std::max(d, c);
  d = BitRate(
      TruncToInt64(static_cast<double>(audio_max_bps_.value) * AudioFactor() +
                   static_cast<double>(d.value)));
  sampler_->SetProfileDataRate(d);
  return d;
}

ControlUpdate BbrNetworkController::OnRateConstraints(RateConstraints c) {
  // 1.
  const BitRate audio_allowance = BitRate(
      TruncToInt64(static_cast<double>(audio_max_bps_.value) * AudioFactor()));

  // 2.
  bool jump = false;
  if (!gray_switches.disable_audio_change_to_video_bw_opt && c.max_rate &&
      constraints_ && is_audio_mode_ && is_at_full_bandwidth_ &&
      audio_allowance < *c.max_rate && last_estimate_ >= audio_allowance) {
    RTC_LOG(LS_INFO) << "<RQSE> BBR audio change to video and "
                        "is_bw_max_need_change_for_profile_change is ture "
                        "handle "
                     << this;
    jump = true;
  } else if (!gray_switches.disable_video_change_to_video_bw_opt &&
             c.max_rate && constraints_ && is_at_full_bandwidth_ &&
             !is_audio_mode_ && constraints_->max_rate &&
             BitRate(audio_max_bps_.value / 2 + constraints_->max_rate->value) <
                 *c.max_rate &&
             sampler_->is_need_frozen_bwe()) {
    // 3.
    RTC_LOG(LS_INFO) << "<RQSE> BBR video change to larger video and "
                        "is_bw_max_need_change_for_profile_change is ture  "
                        "handle "
                     << this;
    jump = true;
  }

  // 4.
  constraints_ = c;
  if (c.max_rate)
    max_rate_limited_ = *c.max_rate;

  // 5. Below 21 bit/s the maximum is the owner's audio-only sentinel.
  if (c.max_rate) {
    is_audio_mode_ = c.max_rate->value < 21;
    sampler_->SetProfileDataRate(*c.max_rate);
    RTC_LOG(LS_INFO) << "<RQSE> BBR max_bwe " << c.max_rate->value << " bps"
                     << " is_at_full_bandwidth_ " << is_at_full_bandwidth_
                     << " is_audio_mode_ " << is_audio_mode_ << " handle "
                     << this;
  }

  // 6.
  if (jump) {
    const BitRate r = MaxRateWithPadding();
    bw_max_origin_.Update(r, round_trip_count_);
    if (bw_max_congest_.GetBest() < r) {
      ++fb_cnt_;
      bw_max_congest_.Update(r, fb_cnt_);
    }
    bw_avg_ = r;
    ++round_trip_count_;
  }

  // 7.
  return CreateRateUpdate(c.issued_at);
}

ByteCount BbrNetworkController::PaddingBudget(TimePoint now,
                                              BitRate pacing,
                                              Duration interval) {
  const int64_t now_ms = rtc::TimeMillis();
  ByteCount padding(0);
  if (HasMaxRate()) {
    const BitRate m = MaxRateWithPadding();
    const BitRate low_mark = m * 0.8;
    const bool draining = mode_ == kDrain || mode_ == kProbeRtt ||
                          (mode_ == kProbeBandwidth && pacing_gain_ < 1);
    const Duration fast_rtt =
        std::min(instant_rtt_, rtt_fast_ext_ + min_Rtt_Fast_);
    if (mode_ == kProbeBandwidth && BandwidthEstimateNoHistory() >= m &&
        now_ms - bw_low_time_ms_ > 5000 && fast_rtt <= Duration(399499) &&
        ToMs(instant_rtt_) - ToMs(MinRttOrInitial()) <= 199 &&
        loss_filter_.loss_rate() < 0.2) {
      // The link carries the whole profile: stop padding and freeze.
      sampler_->SetNeedFrozenBwe(true);
      if (!frozen_padding_) {
        frozen_padding_ = true;
        is_padding_danger_ = false;
      }
      padding_allowed_ = false;
    } else if (draining) {
      sampler_->SetNeedFrozenBwe(false);
      if (frozen_padding_) {
        frozen_padding_ = false;
        PaddingDanger(now);
      }
      padding_allowed_ = false;
      if (bw_avg_ < low_mark) {
        padding_allowed_ = true;
        bw_low_time_ms_ = now_ms;
      }
    } else {
      // Padding stands in for media the encoder does not send so that the
      // estimate can climb to what the profile may use; the estimate never
      // goes above that. Once it is there, padding only fills the upload
      // (two thirds of an open link's), and samples of a sender with less
      // to send cannot pull the estimate down, so it is withheld until the
      // estimate falls below the profile again.
      const bool covered = BandwidthEstimateNoHistory() >= m;
      if (!covered)
        padding = interval * pacing;
      sampler_->SetNeedFrozenBwe(false);
      if (frozen_padding_) {
        frozen_padding_ = false;
        PaddingDanger(now);
      }
      if (bw_avg_ < low_mark && mode_ == kProbeBandwidth)
        bw_low_time_ms_ = now_ms;
      padding_allowed_ = !covered;
    }
  } else if (mode_ == kStartup ||
             (mode_ == kProbeBandwidth && pacing_gain_ > 1)) {
    padding = interval * pacing;
  }
  padding = std::min(padding, interval * ProbingPaddingRate());

  if (gray_switches.enable_padding_danger_opt && is_padding_danger_) {
    if (cycle_current_offset_ != 0)
      padding = ByteCount(0);
    else
      is_padding_danger_ = false;
    RTC_LOG(LS_VERBOSE) << "<RQSE> bbr begin congestion not froze padding "
                           "danger cycle_current_offset_:"
                        << cycle_current_offset_
                        << " is_padding_danger_:" << is_padding_danger_
                        << " window:" << congestion_window_.value
                        << " pacing gain:" << pacing_gain_;
  }
  return padding;
}

BitRate BbrNetworkController::ProbingPaddingRate() {
  // Padding stands in for media while the model probes, so the upload it
  // fills never needs to pass the probing gain (with the loss compensation
  // the pacing rate carries) over the estimate, or over the starting rate
  // before the first estimate. The pacing rate itself can be far above
  // that at start-up: the initial window over a first RTT of a millisecond
  // on a near path is several Mbit/s, and padding at that rate fills the
  // window with padding-only packets at once and stalls the pacer.
  BitRate estimate = BandwidthEstimateNoHistory();
  if (estimate.value == 0)
    estimate = default_rate_;
  const double gain =
      (mode_ == kStartup ? kStartupGain : std::max(1.0, pacing_gain_)) *
      std::clamp(bw_compensate_coeff_, 1.0, 4.0);
  return estimate * gain;
}

void BbrNetworkController::PaddingDanger(TimePoint now) {
  if (!gray_switches.enable_padding_danger_opt)
    return;
  // Leaving a frozen state drops straight into a draining phase.
  cycle_current_offset_ = 1;
  cycle_start_time_ = now;
  pacing_gain_ = 1 - config_.probe_gain_offset;
  is_padding_danger_ = true;
  RTC_LOG(LS_INFO)
      << "<RQSE> bbr begin congestion not froze padding force to 0.75";
}

}  // namespace bbr
}  // namespace webrtc_qos
