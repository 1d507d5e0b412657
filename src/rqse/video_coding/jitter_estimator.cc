/*
 * Turns frame delays and sizes into the jitter delay, in milliseconds, that playback should allow
 * for. A sample first updates the size statistics, then its deviation from the predicted delay
 * goes to UpdateNoise, and after that, for samples that pass the checks, to the Kalman step in
 * UpdateChannelModel, whose gain depends on the fresh noise variance. ComputeEstimate joins slope,
 * sizes and noise into one figure. JitterEstimate takes the larger of the stored figure and a new
 * one plus 10, then scales it by the frame rate that the noise update times measure.
 */
#include "rqse/video_coding/jitter_estimator.h"

#include <algorithm>
#include <cmath>

#include "base/system_wrappers/clock.h"
#include "base/system_wrappers/field_trial.h"
#include "rqse/gray_config.h"

namespace webrtc_qos {

namespace {

constexpr double kPhi = 0.97;
constexpr double kPsi = 0.9999;
constexpr double kSlopeFloor = 1e-6;
constexpr double kNumStdDevDelayOutlier = 15;
constexpr double kNumStdDevFrameSizeOutlier = 3;
constexpr double kNoiseStdDevs = 2.33;
constexpr double kNoiseStdDevOffset = 30.0;
constexpr int kStartupFrames = 30;
constexpr int kStartupSizes = 5;
constexpr double kMaxFps = 200.0;
constexpr double kMaxEstimateMs = 10000.0;

}  // namespace

void VCMJitterEstimator::IntervalWindow::Add(int64_t us) {
  // When full, next_ points at the oldest interval, so its value must leave the sum before the
  // slot is overwritten.
  if (count_ == kSize)
    sum_ -= static_cast<double>(values_[next_]);
  else
    ++count_;
  values_[next_] = us;
  sum_ += static_cast<double>(us);
  next_ = (next_ + 1) % kSize;
}

VCMJitterEstimator::WindowedMax::WindowedMax(int64_t now_ms)
    : samples_{{0, now_ms}, {0, now_ms}, {0, now_ms}} {}

// Keeps the three samples in falling order of value and rising order of time, so a later runner-up
// can take over when the best one expires, without storing the whole window.
void VCMJitterEstimator::WindowedMax::Update(double value, int64_t now_ms) {
  const Sample sample{value, now_ms};
  if (samples_[0].value == 0 || value >= samples_[0].value ||
      now_ms - samples_[2].time > kWindowMs) {
    samples_[0] = samples_[1] = samples_[2] = sample;
    return;
  }
  if (value >= samples_[1].value) {
    samples_[1] = samples_[2] = sample;
  } else if (value >= samples_[2].value) {
    samples_[2] = sample;
  }
  if (now_ms - samples_[0].time > kWindowMs) {
    samples_[0] = samples_[1];
    samples_[1] = samples_[2];
    samples_[2] = sample;
    if (now_ms - samples_[0].time > kWindowMs) {
      samples_[0] = samples_[1];
      samples_[1] = samples_[2];
    }
    return;
  }
  // If a quarter of the window (1250 ms) passes with no separate runner-up, the current sample
  // becomes one, so that something newer is ready when the best expires.
  if (samples_[1].value == samples_[0].value &&
      now_ms - samples_[1].time > kWindowMs / 4) {
    samples_[1] = samples_[2] = sample;
    return;
  }
  if (samples_[2].value == samples_[1].value &&
      now_ms - samples_[2].time > kWindowMs / 2) {
    samples_[2] = sample;
  }
}

VCMJitterEstimator::VCMJitterEstimator(webrtc::Clock* clock)
    : clock_(clock), max_frame_size_window_(clock->TimeInMilliseconds()) {
  Reset();
}

VCMJitterEstimator::~VCMJitterEstimator() = default;

void VCMJitterEstimator::Reset() {
  theta_[0] = 1 / (512e3 / 8);
  theta_[1] = 0;
  var_noise_ = 4.0;
  theta_cov_[0][0] = 1e-4;
  theta_cov_[1][1] = 1e2;
  theta_cov_[0][1] = theta_cov_[1][0] = 0;
  q_cov_[0][0] = 2.5e-10;
  q_cov_[1][1] = 1e-10;
  q_cov_[0][1] = q_cov_[1][0] = 0;
  avg_frame_size_ = 500;
  var_frame_size_ = 100;
  max_frame_size_ = 500;
  startup_size_sum_ = 0;
  startup_size_count_ = 0;
  // The cap sets how little a new deviation can weigh before rate scaling: 1/400, or 1/50 for a
  // filter that adapts faster.
  alpha_count_max_ = gray_switches.enable_audio_video_latency_opti ? 50 : 400;
  last_update_us_ = -1;
  prev_estimate_ = -1.0;
  prev_frame_size_ = 0;
  avg_noise_ = 0.0;
  alpha_count_ = 1;
  filter_jitter_estimate_ = 0.0;
  startup_count_ = 0;
  intervals_ = IntervalWindow();
}

void VCMJitterEstimator::AddFrameSample(int64_t frame_delay_ms,
                                        uint32_t frame_size_bytes) {
  if (frame_size_bytes == 0)
    return;
  if (startup_size_count_ < kStartupSizes) {
    startup_size_sum_ += frame_size_bytes;
    ++startup_size_count_;
  } else if (startup_size_count_ == kStartupSizes) {
    // The sixth sized frame replaces the initial average with the mean of the first five. The
    // extra increment makes this happen once per Reset.
    avg_frame_size_ = static_cast<double>(startup_size_sum_) / kStartupSizes;
    ++startup_size_count_;
  }
  const double size = frame_size_bytes;
  const double avg_frame_size = kPhi * avg_frame_size_ + (1 - kPhi) * size;
  // Unusually large frames, such as key frames, widen the variance but leave the average alone.
  // From the initial 500 and 100, that means sizes of 520 and up.
  if (size < avg_frame_size_ + 2 * std::sqrt(var_frame_size_))
    avg_frame_size_ = avg_frame_size;
  var_frame_size_ =
      std::max(kPhi * var_frame_size_ + (1 - kPhi) * (size - avg_frame_size) *
                                            (size - avg_frame_size),
               1.0);

  if (gray_switches.enable_audio_video_latency_opti) {
    max_frame_size_window_.Update(size, clock_->TimeInMilliseconds());
    max_frame_size_ = max_frame_size_window_.Best();
  } else {
    max_frame_size_ = std::max(kPsi * max_frame_size_, size);
  }

  // The model needs a size difference, so the first sized frame stops here, with its delay unused.
  if (prev_frame_size_ == 0) {
    prev_frame_size_ = frame_size_bytes;
    return;
  }
  const double delta_size = size - static_cast<double>(prev_frame_size_);
  prev_frame_size_ = frame_size_bytes;

  const double deviation = static_cast<double>(frame_delay_ms) -
                           (theta_[0] * delta_size + theta_[1]);
  // A deviation of 15 standard deviations or more counts as an outlier, unless the frame is so
  // large that its size may explain the delay. With a variance of 4 the limit is 30 ms.
  if (std::fabs(deviation) < kNumStdDevDelayOutlier * std::sqrt(var_noise_) ||
      size > avg_frame_size_ +
                 kNumStdDevFrameSizeOutlier * std::sqrt(var_frame_size_)) {
    UpdateNoise(deviation);
    // A frame far smaller than the one before may have been held up behind it, so its delay says
    // little about the slope. With a maximum of 8000, a drop of 2000 bytes or more skips the
    // filter.
    if (delta_size > -0.25 * max_frame_size_)
      UpdateChannelModel(static_cast<double>(frame_delay_ms), delta_size);
  } else {
    // An outlier still raises the noise, but only by the limit, and does not touch the slope or
    // offset.
    const double limit = kNumStdDevDelayOutlier * std::sqrt(var_noise_);
    UpdateNoise(deviation >= 0 ? limit : -limit);
  }
  if (startup_count_ < kStartupFrames)
    ++startup_count_;
  else
    filter_jitter_estimate_ = ComputeEstimate();
}

void VCMJitterEstimator::UpdateNoise(double deviation) {
  const int64_t now_us = clock_->TimeInMicroseconds();
  if (last_update_us_ != -1)
    intervals_.Add(now_us - last_update_us_);
  last_update_us_ = now_us;

  // This makes a running mean: the first deviation gets full weight, the second half, and so on
  // until the count reaches its cap.
  double alpha =
      static_cast<double>(alpha_count_ - 1) / static_cast<double>(alpha_count_);
  alpha_count_ = std::min<uint32_t>(alpha_count_ + 1, alpha_count_max_);
  const double mean_us = MeanFrameIntervalUs();
  if (IsReducedJitterDelayEnabled() && mean_us > 0) {
    const double fps = std::min(1e6 / mean_us, kMaxFps);
    // Scaling the exponent makes old noise fade by time rather than by frame count: at 15 fps the
    // scale is 2, so 0.9975 becomes about 0.995. During the first updates the scale is blended
    // with 1, as few intervals are known.
    double rate_scale = 30.0 / fps;
    if (alpha_count_ < kStartupFrames) {
      rate_scale =
          (alpha_count_ * rate_scale + (kStartupFrames - alpha_count_)) /
          kStartupFrames;
    }
    alpha = std::pow(alpha, rate_scale);
  }
  const double avg_noise = alpha * avg_noise_ + (1 - alpha) * deviation;
  const double var_noise = alpha * var_noise_ + (1 - alpha) *
                                                    (deviation - avg_noise_) *
                                                    (deviation - avg_noise_);
  // Stored after both results are computed, because the variance is taken around the old mean. The
  // floor of 1 keeps the outlier limit at 15 ms or more.
  avg_noise_ = avg_noise;
  var_noise_ = std::max(var_noise, 1.0);
}

void VCMJitterEstimator::UpdateChannelModel(double frame_delay_ms,
                                            double delta_size) {
  theta_cov_[0][0] += q_cov_[0][0];
  theta_cov_[0][1] += q_cov_[0][1];
  theta_cov_[1][0] += q_cov_[1][0];
  theta_cov_[1][1] += q_cov_[1][1];
  const double mh[2] = {theta_cov_[0][0] * delta_size + theta_cov_[0][1],
                        theta_cov_[1][0] * delta_size + theta_cov_[1][1]};
  if (max_frame_size_ < 1.0)
    return;
  // Small size changes tell little about the slope, so they get a larger measurement noise and a
  // smaller gain: the factor is 301 at no change and about 111 at a change equal to the maximum
  // size.
  const double sigma = std::max(
      1.0, (300.0 * std::exp(-std::fabs(delta_size) / max_frame_size_) + 1) *
               std::sqrt(var_noise_));
  const double denominator = delta_size * mh[0] + mh[1] + sigma;
  if (std::fabs(denominator) < 1e-9)
    return;
  const double k0 = mh[0] / denominator;
  const double k1 = mh[1] / denominator;
  const double residual = frame_delay_ms - (theta_[0] * delta_size + theta_[1]);
  theta_[0] += k0 * residual;
  theta_[1] += k1 * residual;
  if (theta_[0] < kSlopeFloor)
    theta_[0] = kSlopeFloor;
  // The first row is overwritten before the second is computed, and the second needs these old
  // values.
  const double t00 = theta_cov_[0][0];
  const double t01 = theta_cov_[0][1];
  theta_cov_[0][0] = (1 - k0 * delta_size) * t00 - k0 * theta_cov_[1][0];
  theta_cov_[0][1] = (1 - k0 * delta_size) * t01 - k0 * theta_cov_[1][1];
  theta_cov_[1][0] = theta_cov_[1][0] * (1 - k1) - k1 * delta_size * t00;
  theta_cov_[1][1] = theta_cov_[1][1] * (1 - k1) - k1 * delta_size * t01;
}

double VCMJitterEstimator::ComputeEstimate() {
  // A variance of 400 gives 2.33 x 20 - 30 = 16.6 ms; deviations below about 13.3 ms leave just
  // the floor of 1.
  const double noise_threshold =
      std::max(1.0, kNoiseStdDevs * std::sqrt(var_noise_) - kNoiseStdDevOffset);
  double estimate =
      theta_[0] * (max_frame_size_ - avg_frame_size_) + noise_threshold;
  if (estimate < 1.0)
    estimate = prev_estimate_ <= 0.01 ? 1.0 : prev_estimate_;
  estimate = std::min(estimate, kMaxEstimateMs);
  prev_estimate_ = estimate;
  return estimate;
}

double VCMJitterEstimator::MeanFrameIntervalUs() const {
  return intervals_.Mean();
}

int VCMJitterEstimator::JitterEstimate(double /*rtt_multiplier*/) {
  double jitter = std::max(filter_jitter_estimate_, ComputeEstimate() + 10.0);
  if (IsReducedJitterDelayEnabled()) {
    const double mean_us = MeanFrameIntervalUs();
    // Without a measured interval the frame rate is unknown, so the jitter is returned unscaled.
    if (intervals_.count() == 0 || mean_us <= 0)
      return static_cast<int>(jitter + static_cast<double>(extra_delay_ms_));
    const double fps = std::min(1e6 / mean_us, kMaxFps);
    // Too few frames for jitter to matter: only the stream's own delay.
    if (fps < 5.0)
      return static_cast<int>(extra_delay_ms_);
    // Rises linearly from 0 at 5 fps to full jitter at 10 fps; 7.5 fps gives half.
    if (fps < 10.0)
      jitter *= (fps - 5.0) * 0.2;
  }
  return static_cast<int>(static_cast<double>(extra_delay_ms_) + jitter + 0.5);
}

void VCMJitterEstimator::SetExtraDelay(int64_t delay_ms) {
  if (delay_ms > 0 && delay_ms <= 9999)
    extra_delay_ms_ = delay_ms;
}

bool VCMJitterEstimator::IsReducedJitterDelayEnabled() {
  // The trial is looked up on the first call, which a noise update or an estimate can make, so the
  // trial string must be set before then. Reset keeps the answer.
  if (reduced_jitter_delay_state_ == 0) {
    reduced_jitter_delay_state_ = webrtc::field_trial::FindFullName(
                                      "WebRTC-ReducedJitterDelay") == "Disabled"
                                      ? 2
                                      : 1;
  }
  return reduced_jitter_delay_state_ == 1;
}

}  // namespace webrtc_qos
