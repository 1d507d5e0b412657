// How much audio the jitter buffer should hold: a forgetting histogram of
// packet inter-arrival times gives a quantile, which delay peaks, a running
// lateness sum, the NACK recovery lag, the configured minimum and maximum
// delays and the auto-adjust floor then raise or bound.
//
// Units: target levels in Q8 packets (256 = one packet), the histogram in
// Q30 probabilities (the buckets always sum to exactly 2^30), the
// forgetting factor in Q15; times in ms.
#ifndef RQSE_NETEQ_DELAY_MANAGER_H_
#define RQSE_NETEQ_DELAY_MANAGER_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <atomic>
#include <memory>

#include "rqse/neteq/delay_auto_adjust.h"
#include "rqse/neteq/tick_timer.h"

namespace webrtc_qos {

class DelayPeakDetector;

class DelayManager {
 public:
  static constexpr int kMaxIat = 64;
  using IATVector = std::array<int, kMaxIat + 1>;

  // A maximum over a sliding window kept as three aging estimates.
  class WindowedMax {
   public:
    WindowedMax(int64_t window_ms, int64_t now_ms);
    void Update(int value, int64_t t);
    int Best() const { return est_[0].value; }

   private:
    struct Sample {
      int value;
      int64_t time;
    };
    std::array<Sample, 3> est_;
    const int64_t window_ms_;
  };

  // Reads the switches once, here.
  DelayManager(size_t max_packets_in_buffer,
               DelayPeakDetector* peak_detector,
               const TickTimer* tick_timer);
  virtual ~DelayManager();
  DelayManager(const DelayManager&) = delete;
  DelayManager& operator=(const DelayManager&) = delete;

  virtual const IATVector& ArrivalHistogram() const { return histogram_; }
  // 0, or -1 (nothing changed) for a non-positive sample rate.
  virtual int OnPacketArrival(uint16_t sequence_number,
                              uint32_t timestamp,
                              int sample_rate_hz);
  virtual int ComputeTargetLevel(int arrival_packets);
  virtual int SetPacketAudioLength(int length_ms);
  virtual void Reset();
  virtual double ClockDriftPpm() const;
  virtual bool HasPeak() const;
  virtual void RestartArrivalTimer();
  // Both Q8; nothing is written through a null pointer.
  virtual void BufferLimits(int* lower_limit, int* higher_limit) const;
  virtual int TargetLevelQ8() const { return target_level_q8_; }
  virtual void NoteLastDecodedKind(bool was_cng_or_dtmf);
  // An empty packet is not a gap.
  virtual void CountEmptyPacket() { ++last_seq_; }
  virtual bool SetMinDelayMs(int delay_ms);
  virtual bool SetMaxDelayMs(int delay_ms);
  virtual int RequiredDelayMs() const { return required_delay_ms_; }
  virtual int BaseTargetLevel() const { return base_level_; }
  virtual void SetStreamingMode(bool on);
  virtual int LastPacketKind() const { return last_packet_kind_; }
  virtual void SetLastPacketKind(int kind) { last_packet_kind_ = kind; }

  void SetArqLagMs(int ms) { arq_lag_ms_ = ms > 0 ? ms : 0; }
  // Read and cleared in one step: the statistics thread calls this without
  // the jitter buffer's lock.
  int TakeMaxGapMs() { return max_gap_ms_.exchange(0); }
  bool AllowFastAccelerate() const {
    return auto_adjust_.AllowFastAccelerate();
  }
  int AutoAdjustTargetDelayMs() const { return auto_adjust_.TargetDelayMs(); }
  int AutoAdjustLevel() const { return auto_adjust_.LevelId(); }

  int cumu_iat() const { return cumu_iat_; }
  int max_cumu_iat() const { return max_cumu_iat_; }
  int cur_iat() const { return cur_iat_; }
  bool streaming() const { return streaming_; }

 private:
  void UpdateCumulativeIat(int length_ms, int arrival);
  void UpdateHistogram(size_t index);
  void LimitTargetLevel();

  bool started_ = false;
  const size_t buffer_capacity_packets_;
  IATVector histogram_{};
  int forget_factor_ = 0;
  const TickTimer* tick_timer_;
  std::unique_ptr<TickTimer::Stopwatch> arrival_stopwatch_;
  int base_level_ = 4;
  int target_level_q8_ = 1024;
  int packet_ms_ = 0;
  bool streaming_ = false;
  uint16_t last_seq_ = 0;
  uint16_t last_media_seq_ = 0;  // `last_seq_` before any empty packet
  uint16_t highest_seq_ = 0;
  uint32_t last_ts_ = 0;
  int min_delay_ms_ = 0;
  int required_delay_ms_ = 1024;
  int max_delay_ms_ = 1024;
  int cumu_iat_ = 0;
  int max_cumu_iat_ = 0;
  DelayPeakDetector& peak_detector_;
  DelayAutoAdjust auto_adjust_;
  int last_packet_kind_ = 1;
  int arq_lag_ms_ = 0;
  std::atomic<int> max_gap_ms_{0};
  int cur_iat_ = 0;
  WindowedMax cumu_max_30s_;
  WindowedMax cumu_max_300s_;
  const int neteq_optimize_;
  const int arq_lag_opt_;
  const bool large_limit_;
  const int stream_min_target_ms_;
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_DELAY_MANAGER_H_
