/*
 * Decides from packet inter-arrival times whether late bursts are recurring. Update() treats an
 * arrival far enough above the target as a peak and stores its height and its distance from the
 * previous peak in peak_history_. It then runs CheckPeakConditions() for ordinary arrivals too, so
 * a pattern can also lapse without another peak. Distances come from the tick timer and peak times
 * from rtc::TimeMillis(), so both clocks must advance together. Heights are in packets and most
 * limits in ms, so the packet length has to be set first.
 */
#include "rqse/neteq/delay_peak_detector.h"

#include <algorithm>
#include <limits>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/gray_config.h"

namespace webrtc_qos {
namespace {

// Peaks above this many ms are "large": capped once their period is over.
constexpr int kLargePeakMs = 600;
// Optional mode: peaks closer than this are one peak.
constexpr int64_t kMergeWindowMs = 1001;
constexpr uint64_t kMaxPeakPeriodMs = 10000;
constexpr uint64_t kResetAfterMs = 20000;
constexpr uint64_t kResetAfterMsOptional = 26000;

}  // namespace

DelayPeakDetector::DelayPeakDetector(const TickTimer* tick_timer)
    : optional_mode_(gray_switches.enable_audio_delay_peak_opt),
      cap_large_height_(gray_switches.enable_audio_delay_peak_max_height_opt),
      tick_timer_(tick_timer) {
  const int effective = gray_switches.audio_jitter_peak_effective_period * 5000;
  const int more = gray_switches.audio_jitter_peak_more_effective_period * 5000;
  const int large =
      gray_switches.audio_delay_peak_large_height_active_period * 5000;
  // The switches count in steps of 5 s, so 2 gives 10000 ms. The three values are taken together
  // or not at all: one out of order leaves all three defaults.
  if (effective > 0 && more > 0 && large <= effective && effective <= more) {
    effective_period_ms_ = effective;
    more_effective_period_ms_ = more;
    large_height_active_period_ms_ = large;
  }
  RTC_LOG(LS_VERBOSE)
      << "DelayPeakDetector: "
      << " Audio Delay Peak enable_audio_delay_peak_opt_=" << optional_mode_
      << " enable_audio_delay_peak_max_height_=" << cap_large_height_
      << " peak_detection_effective_period_=" << effective_period_ms_
      << " peak_detection_more_effective_period_=" << more_effective_period_ms_
      << " peak_detection_large_height_active_period_="
      << large_height_active_period_ms_ << " self=" << this;
}

DelayPeakDetector::~DelayPeakDetector() = default;

// Clears the pattern but keeps max_peak_height_ and max_period_ms_, so getters that fall back on
// them still see earlier peaks.
void DelayPeakDetector::Reset() {
  peak_period_stopwatch_.reset();
  peak_found_ = false;
  peak_history_.clear();
  last_trace_time_ms_ = 0;
  last_peak_height_ = 0;
  RTC_LOG(LS_VERBOSE) << "Reset: Audio Delay trace Reset";
}

void DelayPeakDetector::SetPacketAudioLength(int length_ms) {
  if (length_ms > 0) {
    packet_ms_ = length_ms;
    peak_detection_threshold_ = 78 / length_ms;
  }
}

int DelayPeakDetector::LargestHeight() const {
  int h = -1;
  for (const Peak& p : peak_history_)
    h = std::max(h, p.peak_height_packets);
  return h;
}

int DelayPeakDetector::MaxPeakHeight() const {
  const int h = LargestHeight();
  if (!cap_large_height_ || packet_ms_ <= 0)
    return h;
  const int limit = kLargePeakMs / packet_ms_;
  const int64_t now = rtc::TimeMillis();
  // With 20 ms packets the limit is 30. A height of 45 is returned in full until twice the longest
  // period has passed since the last peak, then as 30.
  if (h > limit) {
    const int64_t period_end =
        last_peak_time_ms_ + 2 * static_cast<int64_t>(max_period_ms_);
    return now >= period_end ? limit : h;
  }
  // The large peak has left the history but is remembered: the limit stands in for it during its
  // active period, then the history alone counts.
  if (max_peak_height_ > limit) {
    const int64_t active_end =
        large_peak_time_ms_ + large_height_active_period_ms_;
    return now <= active_end ? limit : h;
  }
  return std::max(h, max_peak_height_);
}

uint64_t DelayPeakDetector::MaxPeakPeriodMs() const {
  uint64_t max_period = 0;
  for (const Peak& p : peak_history_)
    max_period = std::max(max_period, p.period_ms);
  return max_period;
}

int DelayPeakDetector::RecordedPeakHeight() const {
  const int h = LargestHeight();
  return cap_large_height_ ? std::max(h, max_peak_height_) : h;
}

int64_t DelayPeakDetector::MaxEffectivePeriod() const {
  uint64_t p = MaxPeakPeriodMs();
  if (p == 0)
    p = max_period_ms_;
  const int64_t twice = 2 * static_cast<int64_t>(p);
  const int64_t delay = static_cast<int64_t>(packet_ms_) * RecordedPeakHeight();
  // An empty history (height -1) and an unset packet length (0) both end here.
  if (delay < 1)
    return 0;
  if (delay <= 400)
    return std::max<int64_t>(twice, more_effective_period_ms_);
  if (delay <= kLargePeakMs)
    return std::max<int64_t>(twice, effective_period_ms_);
  if (!cap_large_height_)
    return twice;
  // The result is compared with the time since the last peak, so this is what was left of the
  // large peak's active period at that moment: 10000 ms with a last peak 4000 ms later leaves
  // 6000.
  const int64_t remaining = std::max<int64_t>(
      large_peak_time_ms_ + large_height_active_period_ms_ - last_peak_time_ms_,
      0);
  return std::max(remaining, twice);
}

uint64_t DelayPeakDetector::ElapsedMs() const {
  if (!peak_period_stopwatch_)
    return 0;
  // Saturates instead of wrapping on an absurd tick count.
  const uint64_t ticks = peak_period_stopwatch_->ElapsedTicks();
  const uint64_t per_tick = static_cast<uint64_t>(tick_timer_->ms_per_tick());
  if (per_tick != 0 && ticks > std::numeric_limits<uint64_t>::max() / per_tick)
    return std::numeric_limits<uint64_t>::max();
  return ticks * per_tick;
}

bool DelayPeakDetector::Update(int inter_arrival_time, int target_level) {
  // Either test suffices. With 20 ms packets the margin is 78 / 20 = 3, so 3 packets are a peak at
  // target 1 and 14 at target 10.
  if (inter_arrival_time > 2 * target_level ||
      inter_arrival_time > target_level + peak_detection_threshold_) {
    const int64_t now = rtc::TimeMillis();
    const int64_t delay_ms =
        static_cast<int64_t>(packet_ms_) * inter_arrival_time;
    if (!peak_period_stopwatch_) {
      // A first peak has no predecessor, so its period is 0. Storing it lets optional mode report
      // a pattern from a single peak; a larger one just starts the stopwatch.
      if (optional_mode_ && delay_ms <= kLargePeakMs) {
        peak_history_.push_back({0, inter_arrival_time});
        last_peak_height_ = inter_arrival_time;
        last_trace_time_ms_ = last_peak_time_ms_ = now;
        max_peak_height_ = std::max(max_peak_height_, inter_arrival_time);
      }
      peak_period_stopwatch_ = tick_timer_->GetNewStopwatch();
    } else {
      const uint64_t elapsed = ElapsedMs();
      if (elapsed == 0) {
        // Same tick as the previous peak: nothing to measure yet.
      } else if (elapsed <= kMaxPeakPeriodMs) {
        bool append = true;
        if (optional_mode_) {
          // last_trace_time_ms_ stays at the start of a merged group, so a run of close peaks
          // can't stretch the window.
          if (now - last_trace_time_ms_ < kMergeWindowMs) {
            if (inter_arrival_time <= last_peak_height_ ||
                peak_history_.empty()) {
              // The stopwatch keeps running: with peaks kept at 500 ms, ignored at 800 and new at
              // 1800, the new period is 1300.
              append = false;
            } else {
              // Adding the replaced record's period keeps the distance to the peak before the
              // group.
              const uint64_t merged = elapsed + peak_history_.back().period_ms;
              peak_history_.pop_back();
              peak_history_.push_back({merged, inter_arrival_time});
            }
          } else {
            last_trace_time_ms_ = now;
            peak_history_.push_back({elapsed, inter_arrival_time});
          }
          if (append) {
            if (delay_ms > kLargePeakMs)
              large_peak_time_ms_ = now;
            last_peak_time_ms_ = now;
            last_peak_height_ = inter_arrival_time;
            max_peak_height_ = std::max(max_peak_height_, inter_arrival_time);
          }
        } else {
          peak_history_.push_back({elapsed, inter_arrival_time});
        }
        if (append) {
          while (peak_history_.size() > kMaxNumPeaks)
            peak_history_.pop_front();
          peak_period_stopwatch_ = tick_timer_->GetNewStopwatch();
        }
      } else if (elapsed >
                 (optional_mode_ ? kResetAfterMsOptional : kResetAfterMs)) {
        // This drops the stopwatch too, so the current peak isn't recorded and the next one counts
        // as a first peak.
        Reset();
      } else {
        // Too long a period to count: start measuring from here.
        last_peak_time_ms_ = now;
        peak_period_stopwatch_ = tick_timer_->GetNewStopwatch();
      }
    }
  }
  return CheckPeakConditions();
}

bool DelayPeakDetector::CheckPeakConditions() {
  const uint64_t p = MaxPeakPeriodMs();
  if (p != 0)
    max_period_ms_ = p;
  if (!optional_mode_) {
    // Two records take three peaks. A longest period of 5000 ms holds the pattern until 10000 ms
    // after the last recorded peak.
    peak_found_ = peak_history_.size() >= 2 && ElapsedMs() <= 2 * p;
  } else {
    peak_found_ = !peak_history_.empty() &&
                  static_cast<int64_t>(ElapsedMs()) <= MaxEffectivePeriod();
  }
  return peak_found_;
}

}  // namespace webrtc_qos
