// Estimates how much delay a received video stream needs to absorb network
// jitter: a two-parameter Kalman filter on frame delay = slope x frame-size
// difference + offset, with a noise variance, scaled down at low frame rates
// and raised by the frame buffer's stream-jitter measurement. Used only
// under the frame buffer's lock.
#ifndef RQSE_VIDEO_CODING_JITTER_ESTIMATOR_H_
#define RQSE_VIDEO_CODING_JITTER_ESTIMATOR_H_

#include <cstddef>
#include <cstdint>

namespace webrtc {
class Clock;
}

namespace webrtc_qos {

class VCMJitterEstimator {
 public:
  explicit VCMJitterEstimator(webrtc::Clock* clock);
  virtual ~VCMJitterEstimator();

  // Back to the initial state; the windowed maximum and the extra delay stay.
  void Reset();
  void AddFrameSample(int64_t frame_delay_ms, uint32_t frame_size_bytes);
  // `rtt_multiplier` is kept for the callers' shape; nothing reports round
  // trips here, so it has no effect.
  virtual int JitterEstimate(double rtt_multiplier);
  // Taken only when in (0, 9999].
  void SetExtraDelay(int64_t delay_ms);
  int64_t ExtraDelay() const { return extra_delay_ms_; }
  // "WebRTC-ReducedJitterDelay": on unless its value is exactly "Disabled";
  // read once.
  virtual bool IsReducedJitterDelayEnabled();

 private:
  // The mean of the last 30 intervals between noise updates.
  class IntervalWindow {
   public:
    void Add(int64_t us);
    size_t count() const { return count_; }
    double Mean() const { return count_ ? sum_ / count_ : 0.0; }

   private:
    static constexpr size_t kSize = 30;
    int64_t values_[kSize] = {};
    size_t next_ = 0;
    size_t count_ = 0;
    double sum_ = 0;
  };

  // Best three (value, time) samples over a 5000 ms window.
  class WindowedMax {
   public:
    explicit WindowedMax(int64_t now_ms);
    void Update(double value, int64_t now_ms);
    double Best() const { return samples_[0].value; }

   private:
    struct Sample {
      double value;
      int64_t time;
    };
    static constexpr int64_t kWindowMs = 5000;
    Sample samples_[3];
  };

  void UpdateNoise(double deviation);
  void UpdateChannelModel(double frame_delay_ms, double delta_size);
  double ComputeEstimate();
  double MeanFrameIntervalUs() const;

  webrtc::Clock* const clock_;
  double theta_[2] = {};
  double var_noise_ = 0;
  double theta_cov_[2][2] = {};
  double q_cov_[2][2] = {};
  double avg_frame_size_ = 0;
  double var_frame_size_ = 0;
  double max_frame_size_ = 0;
  uint32_t startup_size_sum_ = 0;
  int32_t startup_size_count_ = 0;
  int32_t alpha_count_max_ = 400;
  int64_t last_update_us_ = -1;
  double prev_estimate_ = -1;
  uint32_t prev_frame_size_ = 0;
  double avg_noise_ = 0;
  uint32_t alpha_count_ = 1;
  double filter_jitter_estimate_ = 0;
  int32_t startup_count_ = 0;
  IntervalWindow intervals_;
  WindowedMax max_frame_size_window_;
  int64_t extra_delay_ms_ = 0;
  int32_t reduced_jitter_delay_state_ = 0;  // 0 unread, 1 on, 2 off
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_CODING_JITTER_ESTIMATOR_H_
