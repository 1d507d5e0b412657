/*
 * Decides when video quality should step down or up, from running averages of QP and dropped
 * frames and from the encoded rate set against the target bitrate. The public Report and Set calls
 * only store their input; CheckQP and CheckBandwidth evaluate it and call the observer. Given a
 * queue, CheckTask objects run those checks and re-post themselves. Both checks wait for the same
 * minimum of frame samples, and a decision passed to the observer empties that count, so the next
 * one rests on fresh frames.
 */
#include "rqse/video_dynamic_control/quality_scaler.h"

#include <algorithm>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/queued_task.h"
#include "base/rtc_base/task_queue.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/gray_config.h"
#include "rqse/video_dynamic_control/adaptation_observer_interface.h"

namespace webrtc_qos {

namespace quality_scaler_internal {
constexpr char kQsTag[] = "[CC][VDC]";
constexpr int64_t kBandwidthPeriodMs = 2000;
// A fifth of the frames dropped.
constexpr int kFramedropPercentThreshold = 20;
}  // namespace quality_scaler_internal

using quality_scaler_internal::kQsTag;

// A task's stop flag, shared by the scaler and the task: the queue may
// delete the task (when it stops) before or after the scaler is gone.
struct QualityScaler::TaskHandle {
  bool stopped = false;
  // Kept for the log line at destruction. Nothing dereferences it, so it may outlast the task it
  // points to.
  const void* task = nullptr;
};

class QualityScaler::CheckTask : public rtc::QueuedTask {
 public:
  CheckTask(QualityScaler* scaler,
            rtc::TaskQueue* queue,
            std::shared_ptr<TaskHandle> handle,
            bool qp)
      : scaler_(scaler), queue_(queue), handle_(std::move(handle)), qp_(qp) {
    handle_->task = this;
    RTC_LOG(LS_INFO) << kQsTag
                     << (qp_ ? "CheckQPTask. " : "CheckBandwidthTask. ")
                     << this;
  }

 private:
  // Returning true lets the queue delete the task; false tells it that the task has already handed
  // itself back through a new unique_ptr. The flag is tested first because scaler_ may be gone by
  // then. The destructor runs on this same queue, so the flag needs no lock.
  bool Run() override {
    if (handle_->stopped)
      return true;
    int64_t delay_ms;
    if (qp_) {
      scaler_->CheckQP();
      // Read after the check, so a step down inside CheckQP stretches the very next delay from
      // 2000 to 5000 ms.
      delay_ms = scaler_->GetSamplingPeriodMs();
    } else {
      scaler_->CheckBandwidth();
      delay_ms = quality_scaler_internal::kBandwidthPeriodMs;
    }
    queue_->PostDelayedTask(std::unique_ptr<rtc::QueuedTask>(this),
                            static_cast<uint32_t>(delay_ms));
    return false;
  }

  QualityScaler* const scaler_;
  rtc::TaskQueue* const queue_;
  const std::shared_ptr<TaskHandle> handle_;
  const bool qp_;
};

QualityScaler::QualityScaler(AdaptationObserverInterface* observer,
                             int codec,
                             rtc::TaskQueue* queue)
    : observer_(observer) {
  // QP scales differ between codecs, so each has its own pair: an average at or below the low
  // value asks for a step up, one above the high value for a step down, and the band between them
  // leaves things as they are.
  switch (codec) {
    case 0:
      low_qp_ = 29;
      high_qp_ = 95;
      break;
    case 1:
      low_qp_ = 96;
      high_qp_ = 185;
      break;
    case 2:
    case 3:
      low_qp_ = 24;
      high_qp_ = 37;
      break;
    default:
      break;
  }
  if (queue) {
    qp_task_ = std::make_shared<TaskHandle>();
    queue->PostDelayedTask(
        std::make_unique<CheckTask>(this, queue, qp_task_, true),
        static_cast<uint32_t>(GetSamplingPeriodMs()));
    // The switch is read once here for the task: turning it on later starts no bandwidth task for
    // this scaler.
    if (gray_switches.adapt_resolution_framerate) {
      bw_task_ = std::make_shared<TaskHandle>();
      queue->PostDelayedTask(
          std::make_unique<CheckTask>(this, queue, bw_task_, false),
          static_cast<uint32_t>(quality_scaler_internal::kBandwidthPeriodMs));
    }
  }
  RTC_LOG(LS_INFO) << kQsTag << "QP low: " << low_qp_ << ", high: " << high_qp_
                   << " object " << this;
}

// Only sets the flags, since the tasks belong to the queue and cannot be deleted from here.
QualityScaler::~QualityScaler() {
  RTC_LOG(LS_INFO) << kQsTag << "~QualityScaler"
                   << " object " << this;
  if (qp_task_) {
    RTC_LOG(LS_INFO) << kQsTag << "Stopping QPTask. " << qp_task_->task;
    qp_task_->stopped = true;
  }
  if (bw_task_) {
    RTC_LOG(LS_INFO) << kQsTag << "Stopping BandwidthTask. " << bw_task_->task;
    bw_task_->stopped = true;
  }
}

void QualityScaler::ReportQP(int qp) {
  // A sent frame counts as 0 and a dropped one as 100, so the average is the drop rate in percent.
  framedrop_percent_.Add(0);
  average_qp_.Add(qp);
  average_qp_short_.Add(qp);
  average_qp_long_.Add(qp);
  RTC_LOG(LS_VERBOSE) << kQsTag << "  ReportQP:: qp= " << qp;
}

void QualityScaler::ReportDroppedFrame() {
  framedrop_percent_.Add(100);
  average_qp_short_.Add(60);
  average_qp_long_.Add(35);
}

void QualityScaler::SetCurrentBitrate(uint32_t bps) {
  current_bitrate_bps_ = bps;
  RTC_LOG(LS_VERBOSE) << kQsTag << "  current_bitrate_bps_ =" << bps;
}

void QualityScaler::ReportEncodedBitrate(size_t bits, int64_t now_ms) {
  encoded_rate_.Update(bits, now_ms);
  RTC_LOG(LS_VERBOSE) << kQsTag << "  ReportEncodedBitrate:: count= " << bits;
}

void QualityScaler::ReportFPS(int fps) {
  cur_fps_ = fps;
  RTC_LOG(LS_VERBOSE) << kQsTag << "  ReportFPS:: cur_fps_= " << fps;
}

int64_t QualityScaler::GetSamplingPeriodMs() const {
  return fast_rampup_ ? sampling_period_ms_ : sampling_period_ms_ * 5 / 2;
}

int QualityScaler::MinFramesToScale() const {
  // Three seconds of frames, at most 30 and at least 5: 1 fps gives 3, raised to 5, while 5 fps
  // gives 15 and 60 fps gives 30.
  const int m = std::min(3 * cur_fps_, 30);
  return m < 6 ? 5 : m;
}

void QualityScaler::CheckQP() {
  const int m = MinFramesToScale();
  if (static_cast<int>(framedrop_percent_.SampleCount()) < m) {
    RTC_LOG(LS_VERBOSE) << kQsTag << "  CheckQP:: cur_fps_= " << cur_fps_
                        << " min_frames_to_scale " << m;
    return;
  }
  const std::optional<int32_t> drop = framedrop_percent_.Average();
  // Drops are judged before QP because average_qp_ holds no trace of them and could even ask for a
  // step up.
  if (drop && *drop >= quality_scaler_internal::kFramedropPercentThreshold) {
    RTC_LOG(LS_VERBOSE) << "Frame drop rate is too high " << *drop;
    ReportQPHigh();
    return;
  }
  const std::optional<int32_t> avg = average_qp_.Average();
  if (!avg)
    return;
  RTC_LOG(LS_VERBOSE) << "CheckQP::  avg_qp=" << *avg << " ,high=" << high_qp_
                      << " ,low=" << low_qp_;
  if (*avg > high_qp_) {
    RTC_LOG(LS_VERBOSE) << "Checking average QP ReportQPHigh \t" << *avg
                        << "\t threshold high qp \t " << high_qp_;
    ReportQPHigh();
  } else if (*avg <= low_qp_) {
    RTC_LOG(LS_VERBOSE) << "Checking average QP ReportQPLow \t" << *avg
                        << "\t threshold low qp \t " << low_qp_;
    ReportQPLow();
  }
}

void QualityScaler::CheckBandwidth() {
  const int m = MinFramesToScale();
  if (static_cast<int>(framedrop_percent_.SampleCount()) < m) {
    RTC_LOG(LS_VERBOSE) << "  CheckBandwidth:: cur_fps_= " << cur_fps_
                        << " min_frames_to_scale " << m;
    return;
  }
  const std::optional<uint32_t> rate = encoded_rate_.Rate(rtc::TimeMillis());
  const std::optional<int32_t> qp_short = average_qp_short_.Average();
  const std::optional<int32_t> qp_long = average_qp_long_.Average();
  const uint32_t current = current_bitrate_bps_;
  // Once this is not 0, a bitrate that has held or grown counts as room to go up: 500000 against
  // 500000 gives 499999 < 500000. A lower bitrate goes up only if the encoder stays within it and
  // the long QP average is at most 26.
  const uint32_t last = last_bitrate_bps_;
  // The rate is in kilobits per second and the bitrates are in bits. The 64-bit product cannot
  // overflow.
  const uint64_t encoded = rate ? uint64_t{*rate} * 1000 : 0;

  // `last - 1 < current` is unsigned on purpose: a last bitrate of 0 never
  // takes this branch.
  if ((last - 1 < current) ||
      (rate && encoded <= current && qp_long && *qp_long <= 26)) {
    if (rate && qp_long) {
      RTC_LOG(LS_VERBOSE) << " adaptup current encoded bw " << encoded
                          << "  current bw  " << current
                          << "  current_qp_long  " << *qp_long
                          << " current_bitrate_bps_ " << current
                          << " last_bitrate_bps_ " << last;
    }
    ReportBandwidthUp();
    last_bitrate_bps_ = current;
    bw_adapted_ = true;
    return;
  }
  const std::optional<int32_t> avg = average_qp_.Average();
  // Going down takes an overshoot of at least 20 percent, a rising QP, and then either more than
  // four times the target or an average QP of 32 or more. At 1.5 times the target the average QP
  // decides; at 8 times the ratio is enough. Testing current == 0 first keeps the division from
  // seeing a zero.
  if (rate && qp_short && qp_long && avg && encoded >= 1.2 * current &&
      *qp_short > *qp_long &&
      (current == 0 || static_cast<double>(encoded) / current > 4.0 ||
       *avg >= 32)) {
    RTC_LOG(LS_VERBOSE) << " adaptdown current encoded bw " << encoded
                        << "  current bw  " << current << "   current_qp_short "
                        << *qp_short << "current_qp_long  " << *qp_long
                        << " current_bitrate_bps_ " << current
                        << " last_bitrate_bps_ " << last << " avg_qp " << *avg;
    ReportBandwidthDown();
    last_bitrate_bps_ = current;
    bw_adapted_ = true;
  }
  // Until the first decision the reference simply follows the bitrate. Afterwards it moves only
  // when a branch above decides, so it marks the bitrate of the last decision.
  if (!bw_adapted_)
    last_bitrate_bps_ = current;
}

// The short and long QP averages and the encoded rate live on across a decision. Emptying
// framedrop_percent_ is what makes both checks wait again.
void QualityScaler::ClearSamples() {
  average_qp_.Reset();
  framedrop_percent_.Reset();
}

void QualityScaler::ReportQPLow() {
  ClearSamples();
  observer_->AdaptUp(AdaptationObserverInterface::kQuality);
}

void QualityScaler::ReportQPHigh() {
  ClearSamples();
  observer_->AdaptDown(AdaptationObserverInterface::kQuality);
  // Nothing sets this back to true, so the slower sampling period lasts for the rest of the
  // scaler's life.
  fast_rampup_ = false;
}

void QualityScaler::ReportBandwidthUp() {
  // Tested on each report, since the switch may change while the scaler lives. When it is off the
  // samples are kept.
  if (!gray_switches.adapt_resolution_framerate)
    return;
  ClearSamples();
  observer_->AdaptUp(AdaptationObserverInterface::kBandwidth);
}

void QualityScaler::ReportBandwidthDown() {
  if (!gray_switches.adapt_resolution_framerate)
    return;
  ClearSamples();
  observer_->AdaptDown(AdaptationObserverInterface::kBandwidth);
  fast_rampup_ = false;
}

}  // namespace webrtc_qos
