// Judges the device buffer's 5-second statistics and signals record and
// playout anomalies (no data, silence, low level, rate off); also carries the
// device events of the module and the buffer to the connected slots.
#ifndef DEVICE_AUDIO_AUDIO_DEVICE_ANOMALY_DETECTOR_H_
#define DEVICE_AUDIO_AUDIO_DEVICE_ANOMALY_DETECTOR_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "base/rtc_base/critical_section.h"
#include "base/rtc_base/sigslot.h"

namespace webrtc {

// Counters of one statistics period, per direction.
struct BufferStats {
  uint64_t rec_callbacks = 0;
  uint64_t play_callbacks = 0;
  uint64_t rec_samples = 0;
  uint64_t play_samples = 0;
  int16_t max_rec_level = 0;
  int16_t max_play_level = 0;
  uint64_t rec_callback_time_total_ms = 0;
  uint64_t play_callback_time_total_ms = 0;
  int16_t max_rec_callback_ms = 0;
  int16_t max_play_callback_ms = 0;
};

// Each bad report adds 5 to a counter, so a limit of 10 means two bad
// reports in a row.
struct AudioDeviceAnomalyThreshold {
  uint64_t record_no_data_limit = 10;
  uint64_t record_silence_limit = 10;
  uint64_t record_low_level_limit = 10;
  int16_t low_level_bound = 30;
  uint64_t record_rate_limit = 10;
  uint64_t playout_no_data_limit = 10;
  uint64_t playout_rate_limit = 10;
  float rate_tolerance = 0.1f;
};

enum RecordAnomaly {
  kRecordNoData = 0,
  kRecordSilence = 1,
  kRecordLowLevel = 2,
  kRecordRateOff = 3,
  kRecordSilenceAndRateOff = 4,
  kRecordLowLevelAndRateOff = 5,
};
enum PlayoutAnomaly { kPlayoutNoData = 0, kPlayoutRateOff = 1 };

// Listener of the detector's three signals.
class AudioDeviceAnomalySlot
    : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  ~AudioDeviceAnomalySlot() override = default;
  virtual void onRecordErrorReported(int code) = 0;
  virtual void onPlayoutErrorReported(int code) = 0;
  virtual void onAudioDeviceEventReported(int period,
                                          int result,
                                          int64_t time_cost) = 0;
};

class AudioDeviceAnomalyDetector {
 public:
  AudioDeviceAnomalyDetector() = default;
  AudioDeviceAnomalyDetector(const AudioDeviceAnomalyDetector&) = delete;
  AudioDeviceAnomalyDetector& operator=(const AudioDeviceAnomalyDetector&) =
      delete;

  // Connection lists carry no lock: connect and disconnect only while no
  // direction runs.
  void Connect(AudioDeviceAnomalySlot* slot);
  void Disconnect(AudioDeviceAnomalySlot* slot);
  // Takes effect at the next report.
  void Configure(const AudioDeviceAnomalyThreshold& threshold);

  void SetRecordingState(bool on);
  void SetPlayoutState(bool on);
  void EnableRecordDetection(bool on) { record_detection_enabled_ = on; }
  void EnablePlayoutDetection(bool on) { playout_detection_enabled_ = on; }

  // One statistics report; runs on the device buffer's timer queue.
  void OnStates(const BufferStats& current,
                const BufferStats& last,
                uint32_t rec_sample_rate,
                uint32_t play_sample_rate,
                size_t rec_channels,
                float rec_rate,
                float play_rate,
                size_t play_channels);

  // Device events come from the module's thread and the timer queue; the
  // emission is serialised (and may nest on one thread, when a slot's work
  // reports further events).
  void EmitDeviceEvent(int period, int result, int64_t time_cost) {
    std::lock_guard<std::recursive_mutex> lock(event_lock_);
    SignalDeviceEvent.emit(period, result, time_cost);
  }

  sigslot::signal1<int> SignalRecordAnomaly;
  sigslot::signal1<int> SignalPlayoutAnomaly;
  sigslot::signal<int, int, int64_t> SignalDeviceEvent;

 private:
  void UpdateTimeStatsOfRecord(const BufferStats& current,
                               const BufferStats& last,
                               float rate,
                               float nominal);
  void UpdateTimeStatsOfPlayout(const BufferStats& current,
                                const BufferStats& last,
                                float rate,
                                float nominal);
  void CheckRecordAnomaly();
  void CheckPlayoutAnomaly();
  void TriggerRecordSignal(int code);
  void TriggerPlayoutSignal(int code);
  void ClearRecord();
  void ClearPlayout();

  AudioDeviceAnomalyThreshold threshold_;
  rtc::CriticalSection rec_lock_;
  rtc::CriticalSection play_lock_;
  bool recording_ = false;  // guarded by rec_lock_
  bool playing_ = false;    // guarded by play_lock_
  // A start or stop asks the timer queue to clear that direction's counters
  // before its next report, so the counters stay on one thread.
  bool rec_clear_pending_ = false;   // guarded by rec_lock_
  bool play_clear_pending_ = false;  // guarded by play_lock_
  std::recursive_mutex event_lock_;
  uint32_t rec_sample_rate_ = 0;
  uint32_t play_sample_rate_ = 0;
  size_t rec_channels_ = 0;
  size_t play_channels_ = 0;
  bool rec_valid_ = false;
  bool play_valid_ = false;
  uint64_t rec_no_data_ = 0;
  uint64_t rec_silence_ = 0;
  uint64_t rec_low_level_ = 0;
  uint64_t rec_rate_ = 0;
  uint64_t play_no_data_ = 0;
  uint64_t play_rate_ = 0;
  // Switched from the module's thread, read on the timer queue.
  std::atomic<bool> record_detection_enabled_{true};
  std::atomic<bool> playout_detection_enabled_{true};
};

}  // namespace webrtc

#endif  // DEVICE_AUDIO_AUDIO_DEVICE_ANOMALY_DETECTOR_H_
