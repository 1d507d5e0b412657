// The video dynamic control of one published track: decides the encoder's
// bitrate, frame rate, size, QP range and temporal layers, and when to drop
// a frame or send a key frame, from bandwidth updates, encoded frames and
// RTCP picture requests. Every entry posts to the control's own queue
// "rqse_vdc_queue", where all its state lives; GetStats and GetStatus read
// a locked copy of the last report from any thread.
//
//   VideoDynamicControlImpl control(config, /*call_mode=*/4, context);
//   control.RegistVideoDynamicObserver(&engine_observer);
//   control.UpdateVidoDynamicInfo(bandwidth_record);
#ifndef RQSE_VIDEO_DYNAMIC_CONTROL_VIDEO_DYNAMIC_CONTROL_IMPL_H_
#define RQSE_VIDEO_DYNAMIC_CONTROL_VIDEO_DYNAMIC_CONTROL_IMPL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rqse/rtp_rtcp/rtcp_receiver.h"
#include "rqse/video_dynamic_control/adaptation_observer_interface.h"
#include "rqse/video_dynamic_control/overuse_frame_detector.h"
#include "rqse/video_dynamic_control/video_dynamic_control.h"

namespace rtc {
class TaskQueue;
}  // namespace rtc

namespace webrtc_qos {

struct rqse_context;
class KoltSubscriptionList;
class MediaOptimization;
class VideoSourceProxy;
class QualityScaler;
class AdaptiveResolutionAndFramerate;

struct VideoDynamicStats {
  int32_t bitrate = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t framerate = 0;
  uint16_t actual_width = 0;
  uint16_t actual_height = 0;
  uint16_t input_framerate = 0;
  int32_t sent_framerate = 0;
  int32_t encode_cost_ms = 0;
};

class VideoDynamicControlImpl : public VideoDynamicControl,
                                public RtcpIntraFrameObserver,
                                public CpuOveruseMetricsObserver,
                                public AdaptationObserverInterface {
 public:
  // `context` may be null (no network flags, no subscription list).
  // `periodic_checks` false: the quality scaler's checks run only when a
  // test asks (RunScalerChecksForTesting), so simulated runs repeat.
  VideoDynamicControlImpl(const EncoderConfig& config,
                          int32_t call_mode,
                          rqse_context* context,
                          bool periodic_checks = true);
  // Releases the quality scaler on the queue, then stops the queue: no
  // posted task runs on a destroyed control.
  ~VideoDynamicControlImpl() override;

  // VideoDynamicControl.
  void OnReceivedVBCM(uint32_t ssrc, uint8_t kind) override;
  void RegistVideoDynamicObserver(VideoDynamicObserver* observer) override;
  void UpdateVidoDynamicInfo(const VideoDynamicInfo& info) override;
  void SetGopInfo(int32_t duration, int32_t interval) override;
  Status GetStatus() override;

  void ConfigureEncoder(const EncoderConfig& config);
  // RtcpIntraFrameObserver.
  void OnReceivedIntraFrameRequest(uint32_t ssrc, bool flag) override;
  void OnReceivedRPSI(uint32_t ssrc, uint64_t value, bool flag) override;
  // Caller's thread: the last report, media optimisation's rates and the
  // encode cost (read and cleared).
  VideoDynamicStats GetStats();

  // AdaptationObserverInterface, on the queue.
  void AdaptUp(int reason) override;
  void AdaptDown(int reason) override;
  // CpuOveruseMetricsObserver, on the queue.
  void OnEncodeMetrics(int encode_duration_ms,
                       const CpuOveruseMetrics& metrics) override;

  // Tests: returns once everything posted before has run.
  void FlushForTesting();
  // Runs the quality scaler's QP and bandwidth checks once, on the queue.
  void RunScalerChecksForTesting();
  uint16_t total_drops_for_testing();

 private:
  template <class Closure>
  void Post(Closure&& closure);
  VideoDynamicStats Snapshot(bool reset);

  void ConfigureEncoder_w(const EncoderConfig& config);
  void UpdateVidoDynamicInfo_w(const VideoDynamicInfo& info);
  void Reconfigure();
  void SetupScalers();
  void UpdateAdaptiveResolutionParam(bool forced);
  void OnBandwidth(const VideoDynamicInfo& info);
  void OnFrame(const VideoDynamicInfo& info);
  void InitQpRange();
  int32_t CameraMinQp() const;
  void UpdateQpRange(int32_t pixels);
  bool NetworkGoodBit() const;
  bool CallReportsGood() const;
  void BuildAndReport(bool forced);
  void ConvertPixels(int32_t target, uint16_t* w, uint16_t* h) const;
  uint8_t SvcLayers() const;
  void ReportStatus(UpdateStatusResult status, bool forced);
  void ReportEvent(UpdateEventResult event);
  bool FixedParams() const;

  rqse_context* const context_;
  KoltSubscriptionList* const subscriptions_;
  const int32_t call_mode_;
  const bool periodic_checks_;

  EncoderConfig config_;
  EncoderConfig pending_config_;
  bool config_changed_ = true;

  int32_t current_bitrate_bps_ = 0;
  int32_t bitrate_before_close_ = 0;
  std::optional<int32_t> last_adapt_bitrate_;

  UpdateStatusResult last_status_;
  UpdateEventResult event_;
  int64_t last_status_log_ms_ = 0;
  int64_t last_event_log_ms_ = 0;

  bool have_frame_size_ = false;
  uint16_t frame_width_ = 0;
  uint16_t frame_height_ = 0;
  uint16_t high_width_ = 0;
  uint16_t high_height_ = 0;

  int32_t last_preset_ = -1;
  uint8_t min_qp_ = 0;
  uint8_t max_qp_ = 0;
  bool same_qp_ = true;
  bool good_network_ = false;
  bool cached_camera_maxqp_ = false;

  bool drop_next_ = false;
  std::atomic<uint32_t> drops_since_stats_{0};
  uint16_t total_drops_ = 0;
  uint32_t consecutive_drops_ = 0;

  std::atomic<int32_t> encode_cost_ms_{0};
  int encode_usage_percent_ = -1;

  int64_t key_window_end_ms_ = 0;
  int64_t key_interval_ms_ = 0;
  int64_t last_key_ms_ = 0;

  bool frame_dropper_enabled_ = true;
  int32_t adaptive_param_word_ = -1;

  std::shared_ptr<MediaOptimization> media_opt_;
  std::unique_ptr<VideoSourceProxy> source_proxy_;
  std::unique_ptr<OveruseFrameDetector> overuse_;
  std::unique_ptr<QualityScaler> quality_scaler_;
  std::unique_ptr<AdaptiveResolutionAndFramerate> adaptive_;

  VideoDynamicObserver* observer_ = nullptr;

  // What GetStats and GetStatus read from other threads.
  std::mutex stats_lock_;
  UpdateStatusResult reported_status_;
  uint16_t reported_frame_width_ = 0;
  uint16_t reported_frame_height_ = 0;

  // Destroyed first (explicitly, in the destructor).
  std::unique_ptr<rtc::TaskQueue> queue_;
  // The same queue for the tasks themselves: the destructor's reset of
  // `queue_` writes it while the last tasks may still run.
  rtc::TaskQueue* const task_queue_;
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_DYNAMIC_CONTROL_VIDEO_DYNAMIC_CONTROL_IMPL_H_
