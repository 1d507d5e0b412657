/*
 * Estimates encode usage as smoothed processing time over smoothed capture interval. FrameCaptured
 * queues an entry and feeds the interval filter; FrameSent stamps the matching entry, then retires
 * those captured at least a second ago, feeding the processing filter and notifying the observers.
 * A new picture size or a long capture gap clears the state before the next frame is added.
 * Whether usage is measured or simulated is settled once, at construction, by a field trial.
 */
#include "rqse/video_dynamic_control/overuse_frame_detector.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "base/system_wrappers/field_trial.h"

namespace webrtc_qos {

namespace overuse_detector_internal {
// Filter weights per nominal 33.3 ms step: the closer to 1, the slower old samples fade, so the
// interval estimate moves more slowly than the processing one.
constexpr float kWeightFactorFrameDiff = 0.998f;
constexpr float kWeightFactorProcessing = 0.995f;
constexpr float kInitialSampleDiffMs = 40.0f;
constexpr float kMaxSampleDiffMarginFactor = 1.35f;
constexpr float kSampleDiffMs = 33.333332f;
// Longest gap that still adds weight, in steps: anything beyond about 233 ms counts like 7 steps,
// so one pause cannot wipe out the history.
constexpr float kMaxExp = 7.0f;
constexpr int kMinFramerate = 7;
constexpr int kMaxFramerate = 30;
constexpr int64_t kProcessingDelayUs = 1000000;  // frames leave after 1 s
}  // namespace overuse_detector_internal

namespace odi = overuse_detector_internal;

OveruseFrameDetector::SendProcessingUsage::SendProcessingUsage(
    const CpuOveruseOptions& options)
    : options_(options) {
  Reset();
}

// Seeds both filters so that usage starts midway between the thresholds: with 42 and 85 the
// processing seed is 63.5 % of 40 ms, or 25.4 ms. The interval limit also returns to 45 ms, so a
// caller with a target frame rate must set it again afterwards.
void OveruseFrameDetector::SendProcessingUsage::Reset() {
  count_ = 0;
  max_sample_diff_ms_ = 45.0f;
  frame_interval_filter_.Reset(odi::kWeightFactorFrameDiff);
  frame_interval_filter_.Apply(1.0f, odi::kInitialSampleDiffMs);
  processing_filter_.Reset(odi::kWeightFactorProcessing);
  processing_filter_.Apply(1.0f,
                           (options_.low_encode_usage_threshold_percent +
                            options_.high_encode_usage_threshold_percent) *
                               0.5f * odi::kInitialSampleDiffMs / 100.0f);
}

void OveruseFrameDetector::SendProcessingUsage::AddCaptureSample(
    float sample_ms) {
  // The exponent turns elapsed time into filter steps: a 66.7 ms gap counts as two, which keeps
  // the smoothing tied to time rather than to the number of frames.
  const float exp = std::min(odi::kMaxExp, sample_ms / odi::kSampleDiffMs);
  frame_interval_filter_.Apply(exp, sample_ms);
}

void OveruseFrameDetector::SendProcessingUsage::AddSample(
    float processing_ms,
    int64_t diff_last_sample_ms) {
  ++count_;
  const float exp =
      std::min(odi::kMaxExp,
               static_cast<float>(diff_last_sample_ms) / odi::kSampleDiffMs);
  processing_filter_.Apply(exp, processing_ms);
}

float OveruseFrameDetector::SendProcessingUsage::FrameDiffMs() const {
  // The lower bound keeps the division in UsagePercent away from zero. The upper one stops slow
  // capture from hiding load: at a limit of 44.55 ms, 30 ms of processing every 100 ms reads as 67
  // %, not 30 %.
  return std::min(std::max(1.0f, frame_interval_filter_.filtered()),
                  max_sample_diff_ms_);
}

int OveruseFrameDetector::SendProcessingUsage::UsagePercent() const {
  // Too few samples to judge, so the rounded midpoint of the thresholds is reported, 64 by
  // default, which signals neither overuse nor underuse.
  if (count_ < options_.min_frame_samples) {
    return static_cast<int>((options_.low_encode_usage_threshold_percent +
                             options_.high_encode_usage_threshold_percent) *
                                0.5f +
                            0.5f);
  }
  return static_cast<int>(
      processing_filter_.filtered() * 100.0f / FrameDiffMs() + 0.5f);
}

OveruseFrameDetector::OverdoseInjector::OverdoseInjector(
    const CpuOveruseOptions& options,
    int64_t normal_period_ms,
    int64_t overuse_period_ms,
    int64_t underuse_period_ms)
    : SendProcessingUsage(options),
      normal_period_ms_(normal_period_ms),
      overuse_period_ms_(overuse_period_ms),
      underuse_period_ms_(underuse_period_ms) {
  RTC_LOG(LS_INFO) << "Simulating overuse with intervals " << normal_period_ms
                   << "ms normal mode, " << overuse_period_ms
                   << "ms overuse mode.";
}

// The cycle moves only when this is called, by at most one state per call however long the pause,
// and the first call merely starts the clock. The filters are still fed in the simulated states,
// so the normal state returns a current measurement.
int OveruseFrameDetector::OverdoseInjector::UsagePercent() const {
  const int64_t now_ms = rtc::TimeMillis();
  if (last_toggling_ms_ == -1) {
    last_toggling_ms_ = now_ms;
  } else {
    const int64_t period = state_ == 0   ? normal_period_ms_
                           : state_ == 1 ? overuse_period_ms_
                                         : underuse_period_ms_;
    if (now_ms > last_toggling_ms_ + period) {
      if (state_ == 0) {
        state_ = 1;
        RTC_LOG(LS_INFO) << "Simulating CPU overuse.";
      } else if (state_ == 1) {
        state_ = 2;
        RTC_LOG(LS_INFO) << "Simulating CPU underuse.";
      } else {
        state_ = 0;
        RTC_LOG(LS_INFO) << "Actual CPU overuse measurements in effect.";
      }
      last_toggling_ms_ = now_ms;
    }
  }
  if (state_ == 1)
    return 250;
  if (state_ == 2)
    return 5;
  return SendProcessingUsage::UsagePercent();
}

namespace overuse_detector_internal {
std::unique_ptr<OveruseFrameDetector::SendProcessingUsage> CreateUsage(
    const CpuOveruseOptions& options) {
  const std::string trial = webrtc::field_trial::FindFullName(
      "WebRTC-ForceSimulatedOveruseIntervalMs");
  if (!trial.empty()) {
    int normal = 0, overuse = 0, underuse = 0;
    // Expects three positive numbers joined by dashes, such as 10000-5000-5000, in milliseconds
    // for normal, overuse and underuse. Anything else is logged and real measurement is used.
    if (std::sscanf(trial.c_str(), "%d-%d-%d", &normal, &overuse, &underuse) ==
        3) {
      if (normal > 0 && overuse > 0 && underuse > 0) {
        return std::make_unique<OveruseFrameDetector::OverdoseInjector>(
            options, normal, overuse, underuse);
      }
      RTC_LOG(LS_WARNING)
          << "Invalid (non-positive) normal/overuse/underuse periods: "
          << normal << " / " << overuse << " / " << underuse;
    } else {
      RTC_LOG(LS_WARNING) << "Malformed toggling interval: " << trial;
    }
  }
  return std::make_unique<OveruseFrameDetector::SendProcessingUsage>(options);
}
}  // namespace overuse_detector_internal

// The observers are held as raw pointers and not owned, so they must outlive their use here. The
// timing and metrics observers may be null.
OveruseFrameDetector::OveruseFrameDetector(
    const CpuOveruseOptions& options,
    AdaptationObserverInterface* adaptation_observer,
    EncodedFrameObserver* frame_timing_observer,
    CpuOveruseMetricsObserver* metrics_observer)
    : options_(options),
      adaptation_observer_(adaptation_observer),
      frame_timing_observer_(frame_timing_observer),
      metrics_observer_(metrics_observer),
      usage_(odi::CreateUsage(options)) {}

OveruseFrameDetector::~OveruseFrameDetector() = default;

int OveruseFrameDetector::SetTargetFrameRate(int fps) {
  max_framerate_ = std::min(fps, odi::kMaxFramerate);
  // The floor of 7 applies to the interval only, not to the stored rate, and also covers an fps of
  // 0. 30 fps gives 33 ms and a limit of 44.55 ms; 5 fps gives 142 ms.
  const int interval_ms = 1000 / std::max(max_framerate_, odi::kMinFramerate);
  usage_->SetMaxSampleDiffMs(interval_ms * odi::kMaxSampleDiffMarginFactor);
  return interval_ms;
}

bool OveruseFrameDetector::FrameTimeoutDetected(int64_t now_us) const {
  return last_capture_time_us_ != -1 &&
         now_us - last_capture_time_us_ >
             int64_t{options_.frame_timeout_interval_ms} * 1000;
}

// Entries still waiting are discarded without being reported. The target rate is applied last
// because the usage reset has just overwritten the interval limit.
void OveruseFrameDetector::ResetAll(int num_pixels) {
  num_pixels_ = num_pixels;
  usage_->Reset();
  frame_timing_.clear();
  last_capture_time_us_ = -1;
  last_processed_capture_time_us_ = -1;
  metrics_valid_ = false;
  SetTargetFrameRate(max_framerate_);
}

void OveruseFrameDetector::FrameCaptured(const OveruseFrame& frame,
                                         int64_t now_us) {
  const int num_pixels = frame.width * frame.height;
  // Checked before the sample is added: the reset clears the last capture time, so the long gap
  // itself never enters the interval filter. The first frame normally resets too, as the stored
  // pixel count starts at 0.
  if (num_pixels != num_pixels_ || FrameTimeoutDetected(now_us))
    ResetAll(num_pixels);
  if (last_capture_time_us_ != -1)
    usage_->AddCaptureSample((now_us - last_capture_time_us_) * 0.001f);
  last_capture_time_us_ = now_us;
  frame_timing_.push_back({frame.timestamp, frame.key, now_us, -1});
}

void OveruseFrameDetector::FrameSent(int32_t key,
                                     int64_t now_us,
                                     int64_t encode_duration_us) {
  // A repeated call for the same key overwrites the send time, so the last send counts while the
  // entry is queued. A key no longer queued matches nothing, but the retiring below still runs.
  for (FrameTiming& timing : frame_timing_) {
    if (timing.key == key) {
      timing.last_send_us = now_us;
      break;
    }
  }
  while (!frame_timing_.empty()) {
    const FrameTiming timing = frame_timing_.front();
    // Entries are in capture order, so the first one younger than a second ends the loop.
    if (now_us - timing.capture_us < odi::kProcessingDelayUs)
      break;
    // A frame that was never sent leaves the queue without a sample or a report.
    if (timing.last_send_us != -1) {
      const int64_t duration_us = encode_duration_us >= 0
                                      ? encode_duration_us
                                      : timing.last_send_us - timing.capture_us;
      if (frame_timing_observer_) {
        frame_timing_observer_->OnEncodeTiming(
            timing.timestamp / 1000, static_cast<int>(duration_us / 1000));
      }
      // The first measured frame only sets the reference. Unsent frames widen the next distance:
      // captures at 0, 33 and 66 ms with the middle one unsent give 66 ms, about two filter steps.
      if (last_processed_capture_time_us_ != -1) {
        const int64_t diff_ms =
            (timing.capture_us - last_processed_capture_time_us_) / 1000;
        usage_->AddSample(duration_us * 0.001f, diff_ms);
      }
      last_processed_capture_time_us_ = timing.capture_us;
      // Comes after AddSample so that the reported usage includes this frame, except the first,
      // which adds no sample.
      EncodedFrameTimeMeasured(static_cast<int>(duration_us / 1000));
    }
    frame_timing_.pop_front();
  }
}

void OveruseFrameDetector::EncodedFrameTimeMeasured(int encode_duration_ms) {
  if (!metrics_valid_) {
    metrics_.encode_usage_percent = -1;
    metrics_valid_ = true;
  }
  // Evaluated even without an observer; with the simulated usage this call also advances its
  // cycle.
  metrics_.encode_usage_percent = usage_->UsagePercent();
  if (metrics_observer_)
    metrics_observer_->OnEncodeMetrics(encode_duration_ms, metrics_);
}

}  // namespace webrtc_qos
