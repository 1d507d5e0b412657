// Recognises recurring delay peaks: inter-arrival times well above the
// target that come back at regular intervals (a network that stalls every
// few seconds). While such a pattern holds, the delay manager raises its
// target to the peaks' height.
#ifndef RQSE_NETEQ_DELAY_PEAK_DETECTOR_H_
#define RQSE_NETEQ_DELAY_PEAK_DETECTOR_H_

#include <stdint.h>

#include <list>
#include <memory>

#include "rqse/neteq/tick_timer.h"

namespace webrtc_qos {

class DelayPeakDetector {
 public:
  static constexpr size_t kMaxNumPeaks = 8;

  // Reads the peak switches once, here.
  explicit DelayPeakDetector(const TickTimer* tick_timer);
  virtual ~DelayPeakDetector();

  virtual void Reset();
  virtual void SetPacketAudioLength(int length_ms);
  virtual bool HasPeak() const { return peak_found_; }
  // Packets the target is raised to while a peak pattern holds.
  virtual int MaxPeakHeight() const;
  virtual uint64_t MaxPeakPeriodMs() const;
  // How long after the last peak the pattern stays in force (optional mode).
  virtual int64_t MaxEffectivePeriod() const;
  virtual int RecordedPeakHeight() const;
  virtual bool Update(int inter_arrival_time, int target_level);

  int peak_detection_effective_period() const { return effective_period_ms_; }
  int peak_detection_more_effective_period() const {
    return more_effective_period_ms_;
  }
  int peak_detection_large_height_active_period() const {
    return large_height_active_period_ms_;
  }

 private:
  struct Peak {
    uint64_t period_ms;
    int peak_height_packets;
  };

  int LargestHeight() const;
  uint64_t ElapsedMs() const;
  bool CheckPeakConditions();

  std::list<Peak> peak_history_;
  bool peak_found_ = false;
  int max_peak_height_ = 0;
  int last_peak_height_ = 0;
  uint64_t max_period_ms_ = 0;
  int64_t last_trace_time_ms_ = 0;
  int64_t last_peak_time_ms_ = 0;
  int64_t large_peak_time_ms_ = 0;
  const bool optional_mode_;
  const bool cap_large_height_;
  int peak_detection_threshold_ = 0;
  int packet_ms_ = 0;
  int effective_period_ms_ = 10000;
  int more_effective_period_ms_ = 25000;
  int large_height_active_period_ms_ = 10000;
  const TickTimer* tick_timer_;
  std::unique_ptr<TickTimer::Stopwatch> peak_period_stopwatch_;
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_DELAY_PEAK_DETECTOR_H_
