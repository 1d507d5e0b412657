/*
 * Collects what the jitter buffer did to the audio and turns it into one statistics record per
 * report. Events add to sample and packet counters, while AdvanceTime() grows the period length
 * that serves as the denominator of the Q14 rates. TakeNetworkStatistics() fills the record from
 * them, hands it to LogDiagnostics() and then clears the counters for the next period. The
 * histogram loggers and the running log sums stand outside that cycle and carry on across reports.
 * Only the stutter detector takes a lock here.
 */
#include "rqse/neteq/statistics_calculator.h"

#include <algorithm>
#include <limits>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "base/system_wrappers/metrics.h"
#include "rqse/gray_config.h"
#include "rqse/neteq/delay_manager.h"

namespace webrtc_qos {
namespace {

constexpr int64_t kGlobalLogIntervalMs = 30000;
constexpr int64_t kStutterThresholdMs = 200;

// Q14 holds 1.0 as 16384, so 8192 reads as 50 percent.
double Percent(double q14) {
  return q14 * 100.0 / 16384.0;
}

}  // namespace

StatisticsCalculator::PeriodicUmaLogger::PeriodicUmaLogger(
    std::string name,
    int report_interval_ms,
    int max_value)
    : name_(std::move(name)),
      report_interval_ms_(report_interval_ms),
      max_value_(max_value) {}

StatisticsCalculator::PeriodicUmaLogger::~PeriodicUmaLogger() = default;

// Reports at most once per call and carries the remainder over: with a 60000 ms interval, 59990 +
// 20 reports and leaves 10 on the timer, so the reports do not drift. The metric must be read
// before it is reset.
void StatisticsCalculator::PeriodicUmaLogger::AdvanceMs(int step_ms) {
  timer_ += step_ms;
  if (timer_ < report_interval_ms_)
    return;
  LogToHistogram(Metric());
  ResetMetric();
  timer_ -= report_interval_ms_;
}

void StatisticsCalculator::PeriodicUmaLogger::LogToHistogram(int value) {
  ++reports_;
  last_reported_ = value;
  webrtc::metrics::HistogramAdd(
      webrtc::metrics::HistogramFactoryGetCounts(name_, 1, max_value_, 50),
      value);
}

// The last metric is reported once more on the way out (the base cannot:
// Metric is this class's).
StatisticsCalculator::PeriodicUmaCount::~PeriodicUmaCount() {
  LogToHistogram(Metric());
}

StatisticsCalculator::PeriodicUmaAverage::~PeriodicUmaAverage() {
  // With no sample since the last reset this reports 0, as Metric() guards the division.
  LogToHistogram(Metric());
}

StatisticsCalculator::Stutter::~Stutter() = default;

// Compares the wall-clock time since the previous decoded packet with the time its sequence number
// and timestamp account for. The first packet only sets the reference, and a gap that follows a
// packet of speech type 2 is not measured.
void StatisticsCalculator::Stutter::OnDecodedPacket(int64_t now_ms,
                                                    uint16_t seq,
                                                    uint32_t timestamp,
                                                    int sample_rate_hz,
                                                    int speech_type) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_ && last_speech_type_ != 2) {
    // Unsigned subtraction survives wrap-around: sequence number 2 after 65534 gives 4.
    const uint16_t n = static_cast<uint16_t>(seq - last_seq_);
    const uint32_t span = timestamp - last_timestamp_;
    int64_t gap = now_ms - last_time_ms_;
    // An unknown rate counts as 16 samples per ms. A rate below 1000 Hz gives 0, which the check
    // below keeps out of the division.
    const uint32_t per_ms =
        sample_rate_hz <= 0 ? 16 : static_cast<uint32_t>(sample_rate_hz / 1000);
    // Each packet is taken to hold 20 ms. At 48 kHz, one packet on with a span of 48000 samples
    // (1000 ms) leaves 980 ms of silence, so a gap of 1100 ms shrinks to 120 and is not recorded.
    // A timestamp slightly older than the last wraps to a huge span, which brings the gap to 0.
    const uint32_t per_20ms = per_ms * 20;
    if (per_20ms * n < span && per_ms > 0) {
      // Audio the timestamps say was not sent (silence): not a stutter.
      const int64_t span_ms = span / per_ms;
      const int64_t silent = std::max<int64_t>(span_ms - 20 * int64_t{n}, 0);
      gap = silent >= gap ? 0 : gap - silent;
    }
    if (gap > kStutterThresholdMs)
      stutters_.push_back(gap);
  }
  // Updated for skipped and recorded gaps alike, so the next gap is measured from this packet.
  started_ = true;
  last_time_ms_ = now_ms;
  last_seq_ = seq;
  last_timestamp_ = timestamp;
  last_speech_type_ = speech_type;
}

void StatisticsCalculator::Stutter::Summary(int32_t* count,
                                            uint64_t* total_ms) const {
  std::lock_guard<std::mutex> lock(mutex_);
  *count = static_cast<int32_t>(stutters_.size());
  uint64_t total = 0;
  for (int64_t s : stutters_)
    total += static_cast<uint64_t>(s);
  *total_ms = total;
}

// Drops the recorded gaps but keeps the last packet's data, so a gap that spans two reports is
// still measured.
void StatisticsCalculator::Stutter::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  stutters_.clear();
}

StatisticsCalculator::StatisticsCalculator()
    : delayed_packet_outage_counter_(
          "WebRTC.Audio.DelayedPacketOutageEventsPerMinute",
          60000,
          100),
      excess_buffer_delay_("WebRTC.Audio.AverageExcessBufferDelayMs",
                           60000,
                           1000) {
  // With the capacity reserved here and the size capped at the same number, later additions do not
  // allocate; clear() and erase() leave the capacity alone.
  waiting_times_.reserve(kLenWaitingTimes);
}

StatisticsCalculator::~StatisticsCalculator() = default;

// Clears the values gathered for one report and puts the core's public values back to their
// defaults. Lost and discarded counts and the period length are left to ResetMcu() and
// TakeNetworkStatistics().
void StatisticsCalculator::Reset() {
  preemptive_samples_ = 0;
  accelerate_samples_ = 0;
  added_zero_samples_ = 0;
  expanded_speech_samples_ = 0;
  expanded_noise_samples_ = 0;
  secondary_decoded_samples_ = 0;
  max_consecutive_expands_ = 0;
  waiting_times_.clear();
  stutter_.Clear();
  min_audio_level = -1;
  bridge_flag_count = 0;
  max_vad_level = 0;
  active_speech_count = 0;
  active_output_count = 0;
  last_mode = -1;
}

void StatisticsCalculator::ResetMcu() {
  discarded_packets_ = 0;
  lost_timestamps_ = 0;
  timestamps_since_last_report_ = 0;
}

// Applies a signed correction without letting the unsigned counter wrap below zero: -300 on a
// count of 200 gives 0. Widening before the negation keeps the smallest int valid.
void StatisticsCalculator::Correct(int n, size_t* counter) {
  if (n < 0 && static_cast<size_t>(-static_cast<int64_t>(n)) > *counter)
    *counter = 0;
  else
    *counter = static_cast<size_t>(static_cast<int64_t>(*counter) + n);
}

void StatisticsCalculator::AdvanceTime(size_t num_samples, int fs_hz) {
  const int64_t a = 1000 * static_cast<int64_t>(num_samples);
  // The sign test comes first and so shields the modulo from a zero rate. 480 samples at 48000 Hz
  // give 480000 / 48000 = 10 ms.
  RTC_CHECK(fs_hz > 0 && a % fs_hz == 0)
      << "a % b == 0 (" << a << " is not evenly divisible by " << fs_hz << ")";
  const int step_ms = static_cast<int>(a / fs_hz);
  delayed_packet_outage_counter_.AdvanceMs(step_ms);
  excess_buffer_delay_.AdvanceMs(step_ms);
  timestamps_since_last_report_ += static_cast<uint32_t>(num_samples);
  // When no report has been taken for over a minute of audio, the period starts again, so that old
  // losses do not weigh on the next report and the 32-bit sample count stays bounded.
  if (timestamps_since_last_report_ > static_cast<uint32_t>(fs_hz) * 60)
    ResetMcu();
}

// One outage feeds three places: its length goes to the event histogram, capped to the int range,
// and it counts in both the per-minute metric and the lifetime total.
void StatisticsCalculator::RecordOutage(int64_t outage_ms) {
  RTC_HISTOGRAM_COUNTS(kOutageEventHistogram,
                       static_cast<int>(std::min<int64_t>(
                           outage_ms, std::numeric_limits<int>::max())),
                       1, 2000, 100);
  delayed_packet_outage_counter_.RegisterSample();
  ++outage_events_;
}

void StatisticsCalculator::AddWaitingTime(int waiting_time_ms) {
  excess_buffer_delay_.RegisterSample(waiting_time_ms);
  // The first entry is the oldest, since the list is sorted only while a report is taken and is
  // emptied right after. Once full, it keeps the latest kLenWaitingTimes values.
  if (waiting_times_.size() == kLenWaitingTimes)
    waiting_times_.erase(waiting_times_.begin());
  waiting_times_.push_back(waiting_time_ms);
}

// Saturates at 16384 (1.0). The zero test comes first, so 0 of 0 is 0; the next test also catches
// a zero denominator before the division. 480 of 48000 gives 163.
uint16_t StatisticsCalculator::CalculateQ14Ratio(size_t numerator,
                                                 uint32_t denominator) {
  if (numerator == 0)
    return 0;
  if (numerator >= denominator)
    return 16384;
  const uint64_t ratio = (static_cast<uint64_t>(numerator) << 14) / denominator;
  // A single part in the period rounds to nothing.
  return ratio == 1 ? 0 : static_cast<uint16_t>(ratio);
}

void StatisticsCalculator::TakeNetworkStatistics(
    int fs_hz,
    size_t buffered_samples,
    size_t samples_per_packet,
    int arq_lag_ms,
    const DelayManager& delay_manager,
    size_t decision_packet_samples,
    NetworkStatistics* stats) {
  if (fs_hz <= 0 || !stats)
    return;
  // Shared denominator of the rates below, in samples; it has to be read before the counters are
  // cleared at the end.
  const uint32_t period = timestamps_since_last_report_;
  stats->current_buffer_size_ms =
      static_cast<uint16_t>(buffered_samples * 1000 / fs_hz);
  // Packet length in whole ms times the whole packets of the target level. 960 samples at 48 kHz
  // are 20 ms; a level of 640 in Q8 is 2.5 packets, counted as 2, which gives 40 ms.
  stats->preferred_buffer_size_ms = static_cast<uint16_t>(
      (decision_packet_samples /
       static_cast<size_t>(std::max(fs_hz / 1000, 1))) *
      static_cast<size_t>(delay_manager.TargetLevelQ8() >> 8));
  stats->jitter_peaks_found = delay_manager.HasPeak() ? 1 : 0;
  stats->packet_loss_rate = CalculateQ14Ratio(lost_timestamps_, period);
  // Discards are counted in packets, so they are converted to samples to match the period.
  stats->packet_discard_rate =
      CalculateQ14Ratio(discarded_packets_ * samples_per_packet, period);
  stats->expand_rate = CalculateQ14Ratio(
      expanded_speech_samples_ + expanded_noise_samples_, period);
  stats->speech_expand_rate =
      CalculateQ14Ratio(expanded_speech_samples_, period);
  stats->preemptive_rate = CalculateQ14Ratio(preemptive_samples_, period);
  stats->accelerate_rate = CalculateQ14Ratio(accelerate_samples_, period);
  // The sum is signed and may be negative; cast to size_t as it is, it would turn into a huge
  // number and report a full rate.
  stats->secondary_decoded_rate = CalculateQ14Ratio(
      static_cast<size_t>(std::max(secondary_decoded_samples_, 0)), period);
  const double drift = delay_manager.ClockDriftPpm();
  // Converting a double outside the int32 range is undefined, hence the clamp first.
  stats->clockdrift_ppm = static_cast<int32_t>(
      std::clamp(drift, double{std::numeric_limits<int32_t>::min()},
                 double{std::numeric_limits<int32_t>::max()}));
  stats->added_zero_samples = added_zero_samples_;
  stats->cumu_expand = max_consecutive_expands_;
  stutter_.Summary(&stats->stutter_count, &stats->stutter_total_ms);

  if (!waiting_times_.empty()) {
    std::sort(waiting_times_.begin(), waiting_times_.end());
    const size_t n = waiting_times_.size();
    // For an even count the two middle values are averaged: 10, 20, 40, 90 gives (20 + 40) / 2 =
    // 30. For an odd count both indexes name the same element.
    stats->median_waiting_time_ms =
        (waiting_times_[(n - 1) / 2] + waiting_times_[n / 2]) / 2;
    stats->min_waiting_time_ms = waiting_times_.front();
    stats->max_waiting_time_ms = waiting_times_.back();
    double sum = 0;
    for (int t : waiting_times_)
      sum += t;
    stats->mean_waiting_time_ms = static_cast<int>(sum / n);
  } else {
    // -1 tells "no packet waited in this period" from a true waiting time of 0.
    stats->mean_waiting_time_ms = stats->median_waiting_time_ms =
        stats->min_waiting_time_ms = stats->max_waiting_time_ms = -1;
  }
  stats->min_audio_level = min_audio_level;
  stats->bridge_flag_count = bridge_flag_count;
  stats->max_vad_level = max_vad_level;
  stats->active_speech_count = active_speech_count;
  stats->active_output_count = active_output_count;
  stats->last_mode = last_mode;
  stats->auto_adjust_target_ms = delay_manager.AutoAdjustTargetDelayMs();
  stats->auto_adjust_level = delay_manager.AutoAdjustLevel();

  LogDiagnostics(*stats, arq_lag_ms);

  // Reset() does not touch these three, so they are cleared here to start the new period. It must
  // all come after the record is filled.
  timestamps_since_last_report_ = 0;
  discarded_packets_ = 0;
  lost_timestamps_ = 0;
  Reset();
}

void StatisticsCalculator::LogDiagnostics(const NetworkStatistics& s,
                                          int arq_lag_ms) {
  if (gray_switches.enable_audio_25k_3red_nack) {
    ++report_count_;
    discard_sum_ += s.packet_discard_rate;
    accelerate_sum_ += s.accelerate_rate;
    preemptive_sum_ += s.preemptive_rate;
    expand_sum_ += s.expand_rate;
    speech_expand_sum_ += s.speech_expand_rate;
    secondary_sum_ += s.secondary_decoded_rate;
    const int64_t now = rtc::TimeMillis();
    // Zero means no start time yet: the first report only starts the clock, and the first pair of
    // lines follows at least 30 s later.
    if (last_global_log_ms_ == 0) {
      last_global_log_ms_ = now;
    } else if (now - last_global_log_ms_ >= kGlobalLogIntervalMs) {
      // report_count_ is at least 1 here, as it was raised above. The sums are not cleared after
      // logging, so these are averages since the first counted report, cut to whole percent.
      auto avg = [this](int64_t sum) {
        return (sum / report_count_) * 100 / 16383;
      };
      RTC_LOG(LS_VERBOSE) << "[" << s.stream_id << "]:"
                          << " Global neteq status discard:"
                          << avg(discard_sum_)
                          << " accelerate:" << avg(accelerate_sum_)
                          << " preemptive:" << avg(preemptive_sum_)
                          << " expand:" << avg(expand_sum_)
                          << " expand_rate:" << avg(speech_expand_sum_)
                          << " secondary_rate:" << avg(secondary_sum_)
                          << " ref:" << report_count_;
      // The same rates for this report alone, to set against the long-run averages above.
      RTC_LOG(LS_VERBOSE) << "[" << s.stream_id << "]:"
                          << " Local neteq status discard:"
                          << s.packet_discard_rate * 100 / 16383
                          << " accelerate:" << s.accelerate_rate * 100 / 16383
                          << " preemptive:" << s.preemptive_rate * 100 / 16383
                          << " expand:" << s.expand_rate * 100 / 16383
                          << " expand_rate:"
                          << s.speech_expand_rate * 100 / 16383
                          << " cumu_expand:" << s.cumu_expand
                          << " secondary_rate:"
                          << s.secondary_decoded_rate * 100 / 16383;
      // Moves on by the interval, not to the current time, so late reports do not shift the 30 s
      // schedule.
      last_global_log_ms_ += kGlobalLogIntervalMs;
    }
  }
  current_buffer_sum_ += s.current_buffer_size_ms;
  preferred_buffer_sum_ += s.preferred_buffer_size_ms;
  loss_sum_ += s.packet_loss_rate;
  arq_lag_sum_ += arq_lag_ms;
  cumu_expand_sum_ += s.cumu_expand;
  // No report counted yet (the switch off): the averages read 0, not the
  // NaN or infinity a division by the zero count would print.
  auto avg = [this](int64_t sum) {
    return report_count_ > 0 ? static_cast<double>(sum) / report_count_ : 0.0;
  };
  // "er", "arqlag" belong to this report, the other values are running averages; "iatms" is the
  // average target less the average ARQ lag.
  RTC_LOG(LS_VERBOSE) << "NETEQSTA: er=" << Percent(s.expand_rate)
                      << ", avger=" << Percent(avg(expand_sum_))
                      << ", tar=" << avg(preferred_buffer_sum_) << ", iatms="
                      << avg(preferred_buffer_sum_) - avg(arq_lag_sum_)
                      << ", buf=" << avg(current_buffer_sum_)
                      << ", arqlag=" << arq_lag_ms
                      << ", excum=" << avg(cumu_expand_sum_)
                      << ", loss=" << Percent(avg(loss_sum_));
}

}  // namespace webrtc_qos
