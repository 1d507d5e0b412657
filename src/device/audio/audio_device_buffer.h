// Stands between the device that moves samples and the transport that
// produces and consumes them: passes recorded blocks through, pulls playout
// blocks at the encoder format and converts them to the device format, keeps
// 5-second statistics on its own timer queue and feeds the anomaly detector.
#ifndef DEVICE_AUDIO_AUDIO_DEVICE_BUFFER_H_
#define DEVICE_AUDIO_AUDIO_DEVICE_BUFFER_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "base/audio/push_resampler.h"
#include "base/rtc_base/critical_section.h"
#include "device/audio/audio_device_anomaly_detector.h"
#include "device/audio/audio_device_defines.h"

namespace rtc {
class TaskQueue;
}

namespace webrtc {

class AudioDeviceBuffer {
 public:
  enum LogState { LOG_START = 0, LOG_STOP = 1, LOG_ACTIVE = 2 };

  // At most this many samples per channel pass in one recorded block.
  static constexpr size_t kMaxSamplesPerChannel = 1024;
  static constexpr int64_t kTimerIntervalMs = 5000;

  AudioDeviceBuffer();
  // Only after both directions have stopped.
  virtual ~AudioDeviceBuffer();
  AudioDeviceBuffer(const AudioDeviceBuffer&) = delete;
  AudioDeviceBuffer& operator=(const AudioDeviceBuffer&) = delete;

  // Register before either direction starts, unregister after both stopped.
  int32_t RegisterAudioCallback(AudioTransport* transport);
  int32_t UnRegisterAudioCallback(AudioTransport* transport);
  int32_t RegistDataOberver(int type, AudioCapturedObserver* observer);
  int32_t UnRegistDataOberver(int type);

  void StartPlayout();
  void StartRecording();
  void StopPlayout();
  void StopRecording();

  int32_t SetRecordingSampleRate(uint32_t fsHz);
  int32_t SetPlayoutSampleRate(uint32_t fsHz);
  int32_t RecordingSampleRate() const { return rec_sample_rate_; }
  int32_t PlayoutSampleRate() const { return play_sample_rate_; }
  int32_t SetRecordingChannels(size_t channels);
  int32_t SetPlayoutChannels(size_t channels);
  size_t RecordingChannels() const { return rec_channels_; }
  size_t PlayoutChannels() const { return play_channels_; }
  uint32_t EncoderSampleRate() const { return encoder_sample_rate_; }
  size_t EncoderChannels() const { return encoder_channels_; }
  // A virtual device owns the direction: its device-side format is fixed and
  // its anomaly detection is off.
  void SetVirtualRecording(bool on);
  void SetVirtualPlayout(bool on);
  int32_t SetRecordingChannel(int channel);
  int32_t RecordingChannel(int* channel) const;
  int32_t StartInputFileRecording(const char* file_name);
  int32_t StopInputFileRecording();
  int32_t StartOutputFileRecording(const char* file_name);
  int32_t StopOutputFileRecording();

  // Block transfer, on the device's audio thread. `capture_time_ns`: when
  // the block's first sample was captured (rtc::TimeNanos), if known; it
  // goes to the transport with the block.
  virtual int32_t SetRecordedBuffer(
      const void* audio_buffer,
      size_t samples_per_channel,
      std::optional<int64_t> capture_time_ns = std::nullopt);
  virtual void SetDelayInfo(int32_t play_delay_ms,
                            int32_t rec_delay_ms,
                            int32_t clock_drift);
  virtual int32_t DeliverRecordedData();
  // Returns the samples per channel now in the playout buffer.
  virtual int32_t RequestPlayoutData(size_t samples_per_channel);
  virtual int32_t ReadPlayoutData(void* audio_buffer);

  void SetVQEData(int32_t play_delay_ms, int32_t rec_delay_ms) {}
  void SetTypingStatus(bool typing) { typing_status_ = typing; }

  void ConnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot);
  void DisconnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot);
  void ConfigAudioDeviceAnomalyThreshold(
      const AudioDeviceAnomalyThreshold& threshold);
  // Emits the detector's device-event signal on the calling thread.
  void EmitDeviceEvent(int period, int result, int64_t time_cost);
  // Hooks around the platform device's audio-unit stops; nothing to do here.
  void OnAudioUnitInterrupted() {}
  void OnAudioUnitWillStop() {}
  void OnAudioUnitDidRestart() {}

  // Tests drive the statistics runs themselves: with the timer off a run does
  // not re-arm, and RunLogStatsForTesting runs one on the timer queue and
  // waits for it.
  void SetStatsTimerEnabledForTesting(bool on) { stats_timer_enabled_ = on; }
  void RunLogStatsForTesting(LogState state);
  std::shared_ptr<AudioDeviceAnomalyDetector> detector() { return detector_; }

 private:
  void LogStats(LogState state);
  void ResetRecStats();
  void ResetPlayStats();
  void UpdateRecStats(int16_t max_abs, size_t samples_per_channel);
  // Converts the pulled transport block (E channels at the encoder rate) into
  // the playout buffer (P channels at the playout rate); returns samples per
  // channel written.
  size_t ConvertPlayout(size_t samples_out);
  void PostStats(LogState state);

  std::unique_ptr<rtc::TaskQueue> task_queue_;
  rtc::TaskQueue* const queue_;
  std::shared_ptr<AudioDeviceAnomalyDetector> detector_;

  std::atomic<AudioTransport*> audio_transport_cb_{nullptr};
  AudioCapturedObserver* captured_observer_ = nullptr;
  std::atomic<bool> observer_enabled_{false};

  uint32_t rec_sample_rate_ = 0;
  uint32_t play_sample_rate_ = 0;
  uint32_t encoder_sample_rate_ = 16000;
  size_t rec_channels_ = 0;
  size_t play_channels_ = 0;
  size_t encoder_channels_ = 1;
  std::atomic<bool> playing_{false};
  std::atomic<bool> recording_{false};
  bool virtual_recording_ = false;
  bool virtual_playout_ = false;

  int32_t play_delay_ms_ = 0;
  int32_t rec_delay_ms_ = 0;
  int32_t clock_drift_ = 0;
  std::optional<int64_t> rec_capture_time_ns_;
  uint32_t current_mic_level_ = 0;
  bool typing_status_ = false;

  // Buffers only grow, by at least half again, so the block path stops
  // allocating once they have reached their sizes.
  std::vector<int16_t> rec_buffer_;
  std::vector<int16_t> play_buffer_;
  std::vector<int16_t> profile_buffer_;
  std::vector<int16_t> convert_buffer_;
  PushResampler<int16_t> resampler_;
  std::atomic<bool> only_silence_recorded_{true};

  std::atomic<int64_t> rec_start_time_{0};
  std::atomic<int64_t> play_start_time_{0};
  std::atomic<int64_t> rec_callback_start_{0};
  std::atomic<int64_t> play_callback_start_{0};
  std::atomic<bool> rec_first_seen_{false};
  std::atomic<bool> play_first_seen_{false};

  rtc::CriticalSection lock_;  // guards stats_
  BufferStats stats_;
  // Timer queue only.
  BufferStats last_stats_;
  uint64_t num_stat_reports_ = 0;
  int64_t last_timer_task_time_ = 0;
  bool log_stats_ = false;
  int32_t channel_mismatch_count_ = 0;
  std::atomic<bool> stats_timer_enabled_{true};
};

}  // namespace webrtc

#endif  // DEVICE_AUDIO_AUDIO_DEVICE_BUFFER_H_
