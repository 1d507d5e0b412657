// Measures how much of the frame interval the encoder spends on a frame
// (encode usage, percent) from capture and send times, and reports each
// measured frame to its metrics observer. Called from one task queue only.
#ifndef RQSE_VIDEO_DYNAMIC_CONTROL_OVERUSE_FRAME_DETECTOR_H_
#define RQSE_VIDEO_DYNAMIC_CONTROL_OVERUSE_FRAME_DETECTOR_H_

#include <cstdint>
#include <list>
#include <memory>

#include "base/rtc_base/exp_filter.h"

namespace webrtc_qos {

class AdaptationObserverInterface;

struct CpuOveruseOptions {
  int low_encode_usage_threshold_percent = 42;
  int high_encode_usage_threshold_percent = 85;
  int frame_timeout_interval_ms = 1500;
  int min_frame_samples = 120;
  int min_process_count = 3;
  int high_threshold_consecutive_count = 2;
};

struct CpuOveruseMetrics {
  int encode_usage_percent = -1;
};

class CpuOveruseMetricsObserver {
 public:
  virtual ~CpuOveruseMetricsObserver() = default;
  virtual void OnEncodeMetrics(int encode_duration_ms,
                               const CpuOveruseMetrics& metrics) = 0;
};

class EncodedFrameObserver {
 public:
  virtual ~EncodedFrameObserver() = default;
  virtual void OnEncodeTiming(int64_t capture_ms, int encode_ms) = 0;
};

// What the detector needs of a captured frame.
struct OveruseFrame {
  int width = 0;
  int height = 0;
  uint32_t timestamp = 0;  // capture stamp
  int32_t key = 0;         // the same for the captured and the sent frame
};

class OveruseFrameDetector {
 public:
  class SendProcessingUsage {
   public:
    explicit SendProcessingUsage(const CpuOveruseOptions& options);
    virtual ~SendProcessingUsage() = default;
    void Reset();
    void SetMaxSampleDiffMs(float diff_ms) { max_sample_diff_ms_ = diff_ms; }
    void AddCaptureSample(float sample_ms);
    void AddSample(float processing_ms, int64_t diff_last_sample_ms);
    virtual int UsagePercent() const;
    float max_sample_diff_ms() const { return max_sample_diff_ms_; }

   private:
    float FrameDiffMs() const;
    const CpuOveruseOptions options_;
    int64_t count_ = 0;
    float max_sample_diff_ms_ = 45.0f;
    rtc::ExpFilter frame_interval_filter_{0.998f};
    rtc::ExpFilter processing_filter_{0.995f};
  };

  // Replaces the measured usage by a cycle of normal, overuse (250 %) and
  // underuse (5 %) periods, for testing the adaptation downstream.
  class OverdoseInjector : public SendProcessingUsage {
   public:
    OverdoseInjector(const CpuOveruseOptions& options,
                     int64_t normal_period_ms,
                     int64_t overuse_period_ms,
                     int64_t underuse_period_ms);
    int UsagePercent() const override;

   private:
    const int64_t normal_period_ms_;
    const int64_t overuse_period_ms_;
    const int64_t underuse_period_ms_;
    mutable int state_ = 0;  // 0 normal, 1 overuse, 2 underuse
    mutable int64_t last_toggling_ms_ = -1;
  };

  OveruseFrameDetector(const CpuOveruseOptions& options,
                       AdaptationObserverInterface* adaptation_observer,
                       EncodedFrameObserver* frame_timing_observer,
                       CpuOveruseMetricsObserver* metrics_observer);
  virtual ~OveruseFrameDetector();
  OveruseFrameDetector(const OveruseFrameDetector&) = delete;
  OveruseFrameDetector& operator=(const OveruseFrameDetector&) = delete;

  // min(fps, 30) becomes the maximum frame rate; returns the longest frame
  // interval counted, in whole ms before the 1.35 margin.
  virtual int SetTargetFrameRate(int fps);
  void FrameCaptured(const OveruseFrame& frame, int64_t now_us);
  // `encode_duration_us` < 0: the time from capture to send.
  void FrameSent(int32_t key, int64_t now_us, int64_t encode_duration_us);

  int max_framerate() const { return max_framerate_; }
  float max_sample_diff_ms() const { return usage_->max_sample_diff_ms(); }
  size_t pending_frames() const { return frame_timing_.size(); }
  int UsagePercent() const { return usage_->UsagePercent(); }

 private:
  struct FrameTiming {
    uint32_t timestamp;
    int32_t key;
    int64_t capture_us;
    int64_t last_send_us;
  };

  bool FrameTimeoutDetected(int64_t now_us) const;
  void ResetAll(int num_pixels);
  void EncodedFrameTimeMeasured(int encode_duration_ms);

  const CpuOveruseOptions options_;
  AdaptationObserverInterface* const adaptation_observer_;  // kept, unused
  EncodedFrameObserver* const frame_timing_observer_;
  CpuOveruseMetricsObserver* const metrics_observer_;
  CpuOveruseMetrics metrics_;
  bool metrics_valid_ = false;
  int64_t last_capture_time_us_ = -1;
  int64_t last_processed_capture_time_us_ = -1;
  int num_pixels_ = 0;
  int max_framerate_ = 30;
  std::unique_ptr<SendProcessingUsage> usage_;
  std::list<FrameTiming> frame_timing_;
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_DYNAMIC_CONTROL_OVERUSE_FRAME_DETECTOR_H_
