/*
 * Pushes the window, rates and probe requests of a ControlUpdate into the pacer, then turns the
 * target into what the observer is told. Fresh targets, new in-flight counts and the periodic
 * Process all end in OnNetworkInvalidation, which in BBR mode scales the target by a ratio taken
 * from the pacer's queue drain times, and reports when a value changed or 100 ms have passed. The
 * ratio, the queue averages and the last reported values carry over from one evaluation to the
 * next. No lock is taken here, so callers must serialise their calls.
 */
#include "rqse/congestion_controller/rtp/rtp_control_handler.h"

#include <algorithm>

#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "rqse/gray_config.h"
#include "rqse/pacing/paced_sender.h"
#include "rqse/rqse_context.h"

namespace webrtc_qos {

namespace {
int64_t HandlerNowMs() {
  return webrtc::Clock::GetRealTimeClock()->TimeInMilliseconds();
}

// Rises by a tenth of the gap, falls at once.
uint64_t SmoothQueueLength(uint64_t average, uint64_t sample) {
  // The cast drops the fraction: average 0 with sample 400 gives 40, then 40 with 3640 gives 36 +
  // 364 = 400. A gap below 10 is lost in the rounding, so 100 stays 100 on a sample of 105.
  if (sample > average)
    return static_cast<uint64_t>(0.9 * static_cast<double>(average) +
                                 0.1 * static_cast<double>(sample));
  return sample;
}

// A tier applies when either queue average exceeds its own threshold. The scale stretches the
// pacer threshold but not the screen one.
struct QueueTier {
  int32_t screen_ms;
  int32_t pacer_ms;  // before the scale
  double ratio;
};
// Longest queues first, because SampleQueues stops at the first tier exceeded; a shorter tier
// placed earlier would hide those after it.
constexpr QueueTier kQueueTiers[] = {
    {1500, 350, 0.3}, {750, 250, 0.5}, {500, 150, 0.7},
    {400, 100, 0.8},  {200, 50, 0.9},
};
}  // namespace

RtpControlHandler::RtpControlHandler(
    SendSideCongestionController::Observer* observer,
    PacedSender* pacer,
    rqse_context* engine_state)
    : observer_(observer),
      pacer_(pacer),
      bbr_mode_(gray_switches.enable_bbr.load() == 1),
      last_process_time_ms_(HandlerNowMs()),
      engine_state_(engine_state) {}

// Absent fields leave the matching pacer setting alone. The target comes last, so the queue
// sampling it may trigger asks a pacer that already has the new window and rates.
void RtpControlHandler::PostUpdates(const ControlUpdate& update) {
  if (update.congestion_window) {
    pacer_->SetCongestionWindow(update.congestion_window->IsPlusInfinity()
                                    ? -1
                                    : update.congestion_window->value);
  }
  if (update.pacer_windows) {
    const int32_t pacing =
        static_cast<int32_t>(update.pacer_windows->pacing_rate().value);
    const int32_t padding =
        static_cast<int32_t>(update.pacer_windows->padding_rate().value);
    pacer_->SetPacingRates(static_cast<uint32_t>(pacing),
                           static_cast<uint32_t>(padding));
    // Rounds to the nearest kbps, 1499 to 1 and 1500 to 2. Without a raw estimate the pacer gets a
    // maximum of 0.
    const int64_t raw = update.raw_estimate ? update.raw_estimate->value : 0;
    max_band_ = static_cast<int32_t>((raw + 500) / 1000);
    pacer_->SetMaxBandwidthKbps(static_cast<uint32_t>(max_band_));
    pacer_->SetPaceGain(update.pacing_gain);
  }
  for (const ProbeRequest& probe : update.probe_clusters) {
    // BBR never asks for probe clusters; a request carries its rate in its
    // first four bytes.
    int32_t bitrate = 0;
    // The first byte is the least significant: 40 42 0F 00 in hex gives 1000000.
    for (int i = 3; i >= 0; --i)
      bitrate = (bitrate << 8) | probe.bytes[i];
    pacer_->AddProbeCluster(bitrate);
  }
  if (update.target) {
    last_target_rate_ = update.target;
    OnNetworkInvalidation(false);
  }
}

void RtpControlHandler::SetInFlightDrainRate(uint32_t bitrate_bps) {
  pacer_->SetInFlightDrainRate(bitrate_bps);
}

// Evaluates the last target again, so the 100 ms report timer is also served by feedback that
// brought no new target.
void RtpControlHandler::OnOutstandingData(uint64_t in_flight_bytes) {
  pacer_->SetOutstandingBytes(static_cast<int64_t>(in_flight_bytes));
  OnNetworkInvalidation(false);
}

std::optional<TargetRateReport> RtpControlHandler::GetLastTargetRate() const {
  return last_target_rate_;
}

// Returns the values of the last evaluation, after scaling, whether or not they were reported. The
// flag tells if a report was due since the previous read, and reading clears it, so a second
// reader would miss reports.
void RtpControlHandler::GetLastReported(uint32_t* target_bps,
                                        uint8_t* fraction_loss,
                                        uint32_t* rtt_ms,
                                        bool* reported) {
  *target_bps = static_cast<uint32_t>(last_reported_target_bitrate_bps_);
  *fraction_loss = last_reported_fraction_loss_;
  *rtt_ms = static_cast<uint32_t>(last_reported_rtt_ms_);
  *reported = reported_;
  reported_ = false;
}

int64_t RtpControlHandler::TimeUntilNextProcess() {
  return std::max<int64_t>(
      0, last_process_time_ms_ + kProcessIntervalMs - HandlerNowMs());
}

void RtpControlHandler::Process(bool packets_sent) {
  if (packets_sent) {
    OnNetworkInvalidation(true);
    RTC_LOG(LS_VERBOSE) << " OnNetworkInvalidation s "
                        << " last_target_bitrate_bps_ "
                        << last_target_bitrate_bps_;
  }
  // Stamped even when nothing was evaluated; otherwise TimeUntilNextProcess would stay at 0 and
  // the caller would spin.
  last_process_time_ms_ = HandlerNowMs();
}

// With use_cached the inputs of the last fresh evaluation are used again, while the queues and the
// report timer are still checked against the present time.
void RtpControlHandler::OnNetworkInvalidation(bool use_cached) {
  if (!last_target_rate_)
    return;
  int64_t target;
  int64_t rtt_ms;
  int32_t loss;
  int64_t probing_interval_ms;
  if (use_cached) {
    if (!cached_valid_)
      return;
    target = last_target_bitrate_bps_;
    rtt_ms = last_rtt_ms_;
    loss = last_loss_ratio_255_;
    probing_interval_ms = last_probing_interval_ms_;
  } else {
    const TargetRateReport& r = *last_target_rate_;
    target = static_cast<uint32_t>(r.target_rate.value);
    rtt_ms = r.estimate.ori_rtt_ms;
    loss = static_cast<int32_t>(r.estimate.loss_ratio_255);
    probing_interval_ms = ToMs(r.estimate.estimate_period);
    RTC_LOG(LS_VERBOSE) << " OnNetworkInvalidation BBRBW target_bitrate_bps "
                        << target << " rtt_ms " << rtt_ms << " loss_ratio_255 "
                        << loss << " fraction_loss "
                        << std::clamp(loss, 0, 255);
    // The target is cached before scaling. Caching the scaled one would apply the ratio again on
    // each Process: 1000000 at 0.9 would shrink to 900000, then 810000.
    last_target_bitrate_bps_ = static_cast<uint32_t>(target);
    last_rtt_ms_ = rtt_ms;
    last_loss_ratio_255_ = loss;
    last_probing_interval_ms_ = probing_interval_ms;
    cached_valid_ = true;
  }
  const uint8_t fraction_loss = static_cast<uint8_t>(loss & 0xFF);

  if (!bbr_mode_) {
    RTC_LOG(LS_VERBOSE) << " BBRBW target_bitrate_bps " << target << " rtt_ms "
                        << rtt_ms;
  } else {
    const int64_t now_ms = HandlerNowMs();
    // Strictly more than 100 ms must pass between samples; evaluations in between use the ratio of
    // the last one.
    if (now_ms - last_sample_time_ms_ > kReportIntervalMs)
      SampleQueues(now_ms, target);
    target = static_cast<int64_t>(static_cast<double>(target) *
                                  encoding_rate_ratio_);
    const uint32_t low = static_cast<uint32_t>(target);
    // Works on the scaled target: 80000 becomes 50000, and anything up to 50000, even 0, becomes
    // 20000. Subtracting 30000 meets that floor without a jump, as 50001 gives 20001; from 100000
    // up the target is untouched.
    if (gray_switches.enable_low_bw_for_min_pacing.load() && low <= 99999)
      target = low <= 50000 ? 20000 : target - 30000;
  }

  // The check also records the values and may restart the timer, so it must run exactly once per
  // evaluation.
  if (!HasNetworkParametersToReportChanged(target, fraction_loss, rtt_ms))
    return;
  RTC_LOG(LS_VERBOSE) << "BBRBW target_bitrate_bps" << target;
  if (observer_) {
    // Called synchronously, and SendSideCongestionControllerBbr enters here holding its controller
    // lock, so the observer must not call back into a method that takes it.
    observer_->OnNetworkChanged(static_cast<uint32_t>(target), 0, fraction_loss,
                                false, rtt_ms, probing_interval_ms);
  }
  reported_ = true;
}

// Averages the drain times, picks a tier and sets encoding_rate_ratio_ until the next sample.
// Screen queues are averaged apart from audio and video, which share one sum.
void RtpControlHandler::SampleQueues(int64_t now_ms, int64_t target_bps) {
  last_sample_time_ms_ = now_ms;
  const int64_t pacer_len =
      pacer_->AudioRetransQueueDrainMs() + pacer_->VideoRetransQueueDrainMs() +
      pacer_->AudioQueueDrainMs() + pacer_->VideoQueueDrainMs();
  pacer_len_ms_av_ =
      SmoothQueueLength(pacer_len_ms_av_, static_cast<uint64_t>(pacer_len));
  // The engine gets the unsmoothed sum here; the smoothed lengths follow below in video_buffer_ms
  // and screen_buffer_ms.
  if (engine_state_)
    engine_state_->video_t2_buffer_ms = static_cast<int32_t>(pacer_len);
  const int64_t screen_len =
      pacer_->ScreenRetransQueueDrainMs() + pacer_->ScreenQueueDrainMs();
  screen_pacer_len_ms_av_ = SmoothQueueLength(
      screen_pacer_len_ms_av_, static_cast<uint64_t>(screen_len));

  // A switch value of 0 gives scale 1 and 3 gives 4; values outside that range are clamped, so -5
  // also gives 1.
  const int32_t scale =
      std::clamp(gray_switches.pacer_queue_scale_param().load() + 1, 1, 4);
  const int32_t a = static_cast<int32_t>(screen_pacer_len_ms_av_);
  const int32_t p = static_cast<int32_t>(pacer_len_ms_av_);
  const QueueTier* tier = nullptr;
  for (const QueueTier& t : kQueueTiers) {
    if (a > t.screen_ms || p > scale * t.pacer_ms) {
      tier = &t;
      break;
    }
  }
  int32_t video_buffer = p;
  int32_t screen_buffer = a;
  if (tier) {
    // While some tier matches, the ratio can only fall. An average going from 400 to 60 leaves
    // tier 1 for tier 5 but keeps 0.3; it returns to 1.0 once no tier matches.
    encoding_rate_ratio_ = std::min(encoding_rate_ratio_, tier->ratio);
    // Both published lengths are raised to the tier's thresholds, whichever queue caused the
    // match: a screen average of 751 alone, at scale 1, publishes 250 for video.
    video_buffer = std::max(p, scale * tier->pacer_ms);
    screen_buffer = std::max(a, tier->screen_ms);
  } else {
    encoding_rate_ratio_ = 1.0;
  }
  const bool network_ok =
      engine_state_ ? engine_state_->g_is_network_ok.load() : true;
  // A network judged not OK caps the ratio at 0.9; lower ratios stand.
  if (encoding_rate_ratio_ >= 0.9 && !network_ok)
    encoding_rate_ratio_ = 0.9;
  if (engine_state_) {
    engine_state_->video_buffer_ms = video_buffer;
    engine_state_->screen_buffer_ms = screen_buffer;
  }
  if (video_buffer > 50 || screen_buffer > 150) {
    RTC_LOG(LS_INFO) << " BBRBW pacer target_bitrate_bps " << target_bps
                     << " encoding_rate_ratio " << encoding_rate_ratio_
                     << " pacer_len_ms_av_ " << p << " pacer_len_ms "
                     << pacer_len << " screen_pacer_len_ms_av_ " << a
                     << " max_band " << max_band_ << " ARetransBytesToMs "
                     << pacer_->AudioRetransQueueDrainMs()
                     << " VRetransBytesToMs "
                     << pacer_->VideoRetransQueueDrainMs() << " ABytesToMs "
                     << pacer_->AudioQueueDrainMs() << " ABufferToMs "
                     << pacer_->AudioQueueWaitMs() << " VBytesToMs "
                     << pacer_->VideoQueueDrainMs() << " VBufferToMs "
                     << pacer_->VideoQueueWaitMs() << " SByteToMs "
                     << pacer_->ScreenQueueDrainMs() << " SRetransBytesToMs "
                     << pacer_->ScreenRetransQueueDrainMs();
  }
}

bool RtpControlHandler::HasNetworkParametersToReportChanged(
    int64_t target_bps,
    uint8_t fraction_loss,
    int64_t rtt_ms) {
  const int64_t now_ms = HandlerNowMs();
  const int64_t since_force = now_ms - last_report_force_time_ms_;
  if (since_force > kReportIntervalMs - 1)
    last_report_force_time_ms_ = now_ms;
  // A repeated target of 0 ignores loss and RTT, so an idle sender does not report each RTT
  // change.
  const bool changed =
      !(target_bps == last_reported_target_bitrate_bps_ &&
        (target_bps <= 0 || (fraction_loss == last_reported_fraction_loss_ &&
                             rtt_ms == last_reported_rtt_ms_)));
  // Stored even when no report follows, so the next comparison is with the last evaluation. The
  // timer restarts only on expiry, not on a report caused by a change.
  last_reported_target_bitrate_bps_ = target_bps;
  last_reported_fraction_loss_ = fraction_loss;
  last_reported_rtt_ms_ = rtt_ms;
  return changed || since_force > kReportIntervalMs - 1;
}

}  // namespace webrtc_qos
