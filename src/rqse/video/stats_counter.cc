/*
 * Turns samples into one value per time interval and keeps the count, minimum, maximum and average
 * of those values. Add drives this: TryProcess closes the elapsed intervals, GetMetric of the
 * subclass supplies their value, and ReportMetric folds it into the aggregate and tells the
 * observer. No timer runs, so an interval closes only on a later Add, and GetStats leaves out
 * samples still in the open one. The sample interval and the 64-value history at the end keep
 * their own state.
 */
#include "rqse/video/stats_counter.h"

#include <algorithm>
#include <sstream>

#include "base/system_wrappers/clock.h"

namespace webrtc_qos {

std::string AggregatedStats::ToStringWithMultiplier(int multiplier) const {
  std::ostringstream ss;
  ss << "periodic_samples:" << num_samples << ", {"
     << "min:" << min * multiplier << ", "
     << "avg:" << average * multiplier << ", "
     << "max:" << max * multiplier << "}";
  return ss.str();
}

StatsCounter::StatsCounter(webrtc::Clock* clock,
                           int64_t process_interval_ms,
                           bool include_empty_intervals,
                           StatsCounterObserver* observer)
    : include_empty_intervals_(include_empty_intervals),
      process_interval_ms_(process_interval_ms),
      clock_(clock),
      observer_(observer) {
  // Creates the entry that the const samples() reads with at(), which cannot insert one.
  streams_[0];
}

StatsCounter::~StatsCounter() = default;

AggregatedStats StatsCounter::GetStats() {
  if (aggregated_.num_samples > 0) {
    // Adding half the count rounds to nearest for positive sums: 9, 3 and 4 give (16 + 1) / 3 = 5.
    aggregated_.average =
        static_cast<int32_t>((aggregated_sum_ + aggregated_.num_samples / 2) /
                             aggregated_.num_samples);
  }
  return aggregated_;
}

void StatsCounter::Add(int32_t sample) {
  TryProcess();
  StreamSamples& s = streams_[0];
  s.sum += sample;
  ++s.num_samples;
  s.max = std::max(s.max, sample);
  ++total_count_;
}

void StatsCounter::ReportMetric(int32_t value) {
  last_sample_ = value;
  aggregated_sum_ += value;
  // The first value replaces the -1 placeholders, which would otherwise stay as the minimum.
  if (aggregated_.num_samples == 0) {
    aggregated_.min = value;
    aggregated_.max = value;
  } else {
    aggregated_.min = std::min(aggregated_.min, value);
    aggregated_.max = std::max(aggregated_.max, value);
  }
  ++aggregated_.num_samples;
  if (observer_)
    observer_->OnMetricUpdated(value);
}

void StatsCounter::TryProcess() {
  const int64_t now = clock_->TimeInMilliseconds();
  if (last_process_time_ms_ == -1)
    last_process_time_ms_ = now;
  if (now - last_process_time_ms_ < process_interval_ms_)
    return;
  const int64_t intervals =
      (now - last_process_time_ms_) / process_interval_ms_;
  // Advances by whole intervals, not to now, so boundaries stay on the grid set by the first Add:
  // with 40000 ms intervals, a start at 40000 and now at 180000, three intervals pass and the next
  // starts at 160000.
  last_process_time_ms_ += intervals * process_interval_ms_;

  int32_t metric;
  // Must run before the loop below clears the samples it reads.
  const bool have_metric = GetMetric(&metric);
  if (have_metric)
    ReportMetric(metric);
  if (include_empty_intervals_ && aggregated_.num_samples > 0) {
    // All samples belong to the first elapsed interval, so three intervals with a metric leave two
    // empty ones.
    const int64_t empty = have_metric ? intervals - 1 : intervals;
    for (int64_t i = 0; i < empty; ++i)
      ReportMetric(GetValueForEmptyInterval());
  }
  for (auto& [id, s] : streams_) {
    if (s.num_samples > 0)
      s.last_sum = s.sum;
    s.sum = 0;
    s.num_samples = 0;
    s.max = INT32_MIN;
  }
  total_count_ = 0;
}

MaxCounter::MaxCounter(webrtc::Clock* clock,
                       StatsCounterObserver* observer,
                       int64_t process_interval_ms)
    : StatsCounter(clock, process_interval_ms, false, observer) {}

bool MaxCounter::GetMetric(int32_t* metric) const {
  if (!has_samples())
    return false;
  *metric = samples().max;
  return true;
}

RateCounter::RateCounter(webrtc::Clock* clock,
                         StatsCounterObserver* observer,
                         bool include_empty_intervals)
    : StatsCounter(clock,
                   kProcessIntervalMs,
                   include_empty_intervals,
                   observer) {}

// Three samples of 100 give (300000 + 1000) / 2000 = 150.
bool RateCounter::GetMetric(int32_t* metric) const {
  if (!has_samples())
    return false;
  *metric = static_cast<int32_t>(
      (samples().sum * 1000 + kProcessIntervalMs / 2) / kProcessIntervalMs);
  return true;
}

void SampleInterval::Add(int32_t sample) {
  ++count_;
  sum_ = sum_ == -1 ? sample : sum_ + sample;
  if (max_ == -1 || max_ < sample)
    max_ = sample;
  if (min_ == -1 || min_ > sample)
    min_ = sample;
}

SampleInterval::Result SampleInterval::Get() {
  // The division truncates, and an empty interval reads as average 0 while min and max stay -1.
  average_ = count_ > 0 ? static_cast<int32_t>(sum_ / count_) : 0;
  return {count_, min_, max_, average_};
}

void SampleInterval::Reset() {
  count_ = 0;
  sum_ = 0;
  min_ = max_ = average_ = -1;
}

bool HistoryIntervalLog::Add(int64_t value) {
  const int64_t v = value <= 0 ? 1 : value;
  // Extremes and threshold counts cover every value added, not just the window. Values are at
  // least 1 and min starts at 0, so the owner must raise min first for it to follow them.
  if (v >= max)
    max = v;
  if (v <= min)
    min = v;
  if (v <= low_threshold)
    ++low_count;
  if (v >= static_cast<int64_t>(high_threshold))
    ++high_count;
  const uint32_t extra = std::min(num_extra_thresholds, kMaxExtraThresholds);
  for (uint32_t i = 0; i < extra; ++i) {
    if (v >= extra_thresholds[i])
      ++extra_counts[i];
  }
  if (index < kWindow) {
    window[index] = v;
    ++index;
    sum += v;
    average = sum / index;
    return index == kWindow;
  }
  // From the 65th value on, the slot holds the oldest value, which leaves the sum as the new one
  // enters.
  const uint32_t slot = index % kWindow;
  sum = sum - window[slot] + v;
  window[slot] = v;
  average = sum >> 6;  // toward minus infinity
  ++index;
  return slot == kWindow - 1;
}

}  // namespace webrtc_qos
