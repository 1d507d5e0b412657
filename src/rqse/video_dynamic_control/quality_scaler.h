// Watches the QP, the dropped frames and the encoded rate of one camera
// track and asks its observer to adapt down or up. Two periodic checks run
// on the task queue it is created on; every call comes from that queue.
//
//   QualityScaler scaler(&control, /*codec=*/2);   // on the control's queue
//   scaler.ReportQP(frame_qp);
#ifndef RQSE_VIDEO_DYNAMIC_CONTROL_QUALITY_SCALER_H_
#define RQSE_VIDEO_DYNAMIC_CONTROL_QUALITY_SCALER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/rtc_base/rate_statistics.h"
#include "rqse/video_coding/running_average.h"

namespace rtc {
class TaskQueue;
}  // namespace rtc

namespace webrtc_qos {

class AdaptationObserverInterface;

class QualityScaler {
 public:
  // `queue`: where the checks re-post themselves; null runs no periodic
  // check (a test drives CheckQP and CheckBandwidth itself).
  QualityScaler(AdaptationObserverInterface* observer,
                int codec,
                rtc::TaskQueue* queue);
  virtual ~QualityScaler();
  QualityScaler(const QualityScaler&) = delete;
  QualityScaler& operator=(const QualityScaler&) = delete;

  void ReportQP(int qp);
  void ReportDroppedFrame();
  void SetCurrentBitrate(uint32_t bps);
  void ReportEncodedBitrate(size_t bits, int64_t now_ms);
  void ReportFPS(int fps);
  // 2000 ms while ramping up fast, 5000 ms once adapted down for QP.
  int64_t GetSamplingPeriodMs() const;

  // The periodic checks.
  void CheckQP();
  void CheckBandwidth();

  int low_qp() const { return low_qp_; }
  int high_qp() const { return high_qp_; }

 private:
  class CheckTask;

  int MinFramesToScale() const;
  void ReportQPLow();
  void ReportQPHigh();
  void ReportBandwidthUp();
  void ReportBandwidthDown();
  void ClearSamples();

  AdaptationObserverInterface* const observer_;
  const int64_t sampling_period_ms_ = 2000;
  bool fast_rampup_ = true;
  video_coding::RunningAverage average_qp_{60};
  video_coding::RunningAverage average_qp_short_{5};
  video_coding::RunningAverage average_qp_long_{15};
  video_coding::RunningAverage framedrop_percent_{60};
  int low_qp_ = -1;
  int high_qp_ = -1;
  // Kilobits per second over one second.
  webrtc::RateStatistics encoded_rate_{1000, 1.0f};
  int cur_fps_ = 0;
  uint32_t current_bitrate_bps_ = 0;
  uint32_t last_bitrate_bps_ = 0;
  bool bw_adapted_ = false;
  // The tasks belong to the queue; each shares a stop flag with us.
  struct TaskHandle;
  std::shared_ptr<TaskHandle> qp_task_;
  std::shared_ptr<TaskHandle> bw_task_;
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_DYNAMIC_CONTROL_QUALITY_SCALER_H_
