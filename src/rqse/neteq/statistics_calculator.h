// What the jitter buffer did to the audio (concealment, time stretching,
// discarded and lost packets, redundant decoding, waiting times), turned
// into the network statistics record as Q14 rates per report period; plus
// two periodic histograms, the stutter detector and running averages for a
// periodic diagnostics line.
//
// Runs under the jitter buffer core's lock, except the stutter detector,
// which has its own (its summary may be taken while the core records).
#ifndef RQSE_NETEQ_STATISTICS_CALCULATOR_H_
#define RQSE_NETEQ_STATISTICS_CALCULATOR_H_

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "rqse/neteq/expand.h"

namespace webrtc_qos {

class DelayManager;

struct NetworkStatistics {
  uint16_t current_buffer_size_ms = 0;
  uint16_t preferred_buffer_size_ms = 0;
  uint16_t jitter_peaks_found = 0;
  uint16_t packet_loss_rate = 0;  // all rates Q14
  uint16_t packet_discard_rate = 0;
  uint16_t expand_rate = 0;
  uint16_t speech_expand_rate = 0;
  uint16_t preemptive_rate = 0;
  uint16_t accelerate_rate = 0;
  uint16_t secondary_decoded_rate = 0;
  int32_t clockdrift_ppm = 0;
  size_t added_zero_samples = 0;
  uint16_t cumu_expand = 0;
  uint64_t stutter_total_ms = 0;
  int32_t stutter_count = 0;
  int mean_waiting_time_ms = -1;
  int median_waiting_time_ms = -1;
  int min_waiting_time_ms = -1;
  int max_waiting_time_ms = -1;
  int16_t min_audio_level = -1;
  uint8_t bridge_flag_count = 0;
  int16_t max_vad_level = 0;
  uint8_t active_speech_count = 0;
  uint8_t active_output_count = 0;
  int16_t last_mode = -1;
  int32_t auto_adjust_target_ms = 0;
  int32_t auto_adjust_level = 0;
  uint32_t stream_id = 0;
};

class StatisticsCalculator : public OutageRecorder {
 public:
  // A metric reported to its histogram once per interval.
  class PeriodicUmaLogger {
   public:
    PeriodicUmaLogger(std::string name, int report_interval_ms, int max_value);
    virtual ~PeriodicUmaLogger();
    void AdvanceMs(int step_ms);
    const std::string& name() const { return name_; }
    int reports() const { return reports_; }
    int last_reported() const { return last_reported_; }

   protected:
    void LogToHistogram(int value);
    virtual int Metric() const = 0;
    virtual void ResetMetric() = 0;

    const std::string name_;
    const int report_interval_ms_;
    const int max_value_;
    int timer_ = 0;
    int reports_ = 0;
    int last_reported_ = 0;
  };

  class PeriodicUmaCount final : public PeriodicUmaLogger {
   public:
    using PeriodicUmaLogger::PeriodicUmaLogger;
    ~PeriodicUmaCount() override;
    void RegisterSample() { ++counter_; }

   protected:
    int Metric() const override { return counter_; }
    void ResetMetric() override { counter_ = 0; }

   private:
    int counter_ = 0;
  };

  class PeriodicUmaAverage final : public PeriodicUmaLogger {
   public:
    using PeriodicUmaLogger::PeriodicUmaLogger;
    ~PeriodicUmaAverage() override;
    void RegisterSample(int value) {
      sum_ += value;
      ++num_samples_;
    }

   protected:
    int Metric() const override {
      return num_samples_ == 0 ? 0 : static_cast<int>(sum_ / num_samples_);
    }
    void ResetMetric() override { sum_ = num_samples_ = 0; }

   private:
    int64_t sum_ = 0;
    int num_samples_ = 0;
  };

  // Wall-clock gaps between decoded packets that their timestamps do not
  // explain (above 200 ms).
  class Stutter {
   public:
    Stutter() = default;
    virtual ~Stutter();
    void OnDecodedPacket(int64_t now_ms,
                         uint16_t seq,
                         uint32_t timestamp,
                         int sample_rate_hz,
                         int speech_type);
    // Number of stutters and their sum in ms.
    void Summary(int32_t* count, uint64_t* total_ms) const;
    void Clear();

   private:
    mutable std::mutex mutex_;
    int64_t last_time_ms_ = 0;
    std::vector<int64_t> stutters_;
    bool started_ = false;
    uint32_t last_timestamp_ = 0;
    uint16_t last_seq_ = 0;
    int last_speech_type_ = 1;
  };

  static constexpr size_t kLenWaitingTimes = 100;
  static constexpr const char* kOutageEventHistogram =
      "WebRTC.Audio.DelayedPacketOutageEventMs";

  StatisticsCalculator();
  ~StatisticsCalculator() override;
  StatisticsCalculator(const StatisticsCalculator&) = delete;
  StatisticsCalculator& operator=(const StatisticsCalculator&) = delete;

  void Reset();
  // Clears the report-period counters (the core's reset).
  void ResetMcu();

  void AddExpandedSpeech(size_t n) { expanded_speech_samples_ += n; }
  void AddExpandedNoise(size_t n) { expanded_noise_samples_ += n; }
  void CorrectExpandedSpeech(int n) { Correct(n, &expanded_speech_samples_); }
  void CorrectExpandedNoise(int n) { Correct(n, &expanded_noise_samples_); }
  void AddPreemptiveSamples(size_t n) { preemptive_samples_ += n; }
  void AddAcceleratedSamples(size_t n) { accelerate_samples_ += n; }
  void AddZeroSamples(size_t n) { added_zero_samples_ += n; }
  void AddLostSamples(size_t n) { lost_timestamps_ += n; }
  void AddSecondaryDecodedSamples(int n) { secondary_decoded_samples_ += n; }
  void AddDiscardedPackets(size_t n) { discarded_packets_ += n; }
  void NoteConsecutiveExpands(uint16_t n) {
    if (n > max_consecutive_expands_)
      max_consecutive_expands_ = n;
  }
  // Once per output block; the block must be whole milliseconds (fatal
  // otherwise).
  void AdvanceTime(size_t num_samples, int fs_hz);
  void RecordOutage(int64_t outage_ms) override;
  void AddWaitingTime(int waiting_time_ms);
  Stutter& stutter() { return stutter_; }

  // Returns at once (nothing written) for fs_hz <= 0 or a null record.
  // `decision_packet_samples` is the packet length the decision logic
  // works with.
  void TakeNetworkStatistics(int fs_hz,
                             size_t buffered_samples,
                             size_t samples_per_packet,
                             int arq_lag_ms,
                             const DelayManager& delay_manager,
                             size_t decision_packet_samples,
                             NetworkStatistics* stats);

  // The core's own values, reported as they are.
  int16_t min_audio_level = -1;
  uint8_t bridge_flag_count = 0;
  int16_t max_vad_level = 0;
  uint8_t active_speech_count = 0;
  uint8_t active_output_count = 0;
  int16_t last_mode = -1;

  const PeriodicUmaCount& delayed_packet_outage_counter() const {
    return delayed_packet_outage_counter_;
  }
  const PeriodicUmaAverage& excess_buffer_delay() const {
    return excess_buffer_delay_;
  }
  int outage_events() const { return outage_events_; }

  // Q14 ratio of `numerator` to `denominator`; see the .cc.
  static uint16_t CalculateQ14Ratio(size_t numerator, uint32_t denominator);

 private:
  static void Correct(int n, size_t* counter);
  void LogDiagnostics(const NetworkStatistics& s, int arq_lag_ms);

  Stutter stutter_;
  int report_count_ = 0;
  int64_t discard_sum_ = 0, accelerate_sum_ = 0, preemptive_sum_ = 0,
          expand_sum_ = 0, speech_expand_sum_ = 0, secondary_sum_ = 0;
  int64_t last_global_log_ms_ = 0;
  int64_t loss_sum_ = 0, current_buffer_sum_ = 0, preferred_buffer_sum_ = 0,
          arq_lag_sum_ = 0, cumu_expand_sum_ = 0;
  size_t preemptive_samples_ = 0;
  size_t accelerate_samples_ = 0;
  size_t added_zero_samples_ = 0;
  size_t expanded_speech_samples_ = 0;
  size_t expanded_noise_samples_ = 0;
  size_t discarded_packets_ = 0;
  size_t lost_timestamps_ = 0;
  uint16_t max_consecutive_expands_ = 0;
  uint32_t timestamps_since_last_report_ = 0;
  // At most kLenWaitingTimes, reserved once: the pull path adds here.
  std::vector<int> waiting_times_;
  int32_t secondary_decoded_samples_ = 0;
  PeriodicUmaCount delayed_packet_outage_counter_;
  PeriodicUmaAverage excess_buffer_delay_;
  int outage_events_ = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_STATISTICS_CALCULATOR_H_
