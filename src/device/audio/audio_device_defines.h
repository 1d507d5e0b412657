// The records and callback interfaces shared by the audio device module, its
// device buffer, its monitor and the module's user (the audio device plugin).
#ifndef DEVICE_AUDIO_AUDIO_DEVICE_DEFINES_H_
#define DEVICE_AUDIO_AUDIO_DEVICE_DEFINES_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>

namespace webrtc {

constexpr int kAdmMaxDeviceNameSize = 128;
constexpr int kAdmMaxGuidSize = 128;

// Start error codes the platform device publishes under "mic.iErrorCode" and
// "speaker.iErrorCode".
constexpr int kAdmErrDeviceOccupied = 5;
constexpr int kAdmErrBackgroundStart = 6;

// Device-event period codes (see AudioDeviceModuleImpl and the monitor).
enum AudioDevicePeriod : int {
  kPeriodModuleInit = 0,
  kPeriodNoRecordingDevice = 1,
  kPeriodInitRecording = 2,
  kPeriodStartRecording = 3,
  kPeriodStopRecording = 4,
  kPeriodResetRecording = 5,
  kPeriodFirstRecordFrame = 6,
  kPeriodNoPlayoutDevice = 8,
  kPeriodInitPlayout = 9,
  kPeriodStartPlayout = 10,
  kPeriodStopPlayout = 11,
  kPeriodResetPlayout = 12,
  kPeriodFirstPlayoutFrame = 13,
  kPeriodRecordDeviceChanged = 15,
  kPeriodPlayoutRouteChanged = 16,
  kPeriodRecordError = 17,
  kPeriodPlayoutError = 18,
  kPeriodInterruptionBegan = 19,
  kPeriodInterruptionEnded = 20,
};

// Producer of playout blocks and consumer of recorded blocks.
class AudioTransport {
 public:
  // -1 means the block was not taken.
  virtual int32_t RecordedDataIsAvailable(const void* audio_samples,
                                          size_t samples_per_channel,
                                          size_t bytes_per_frame,
                                          size_t channels,
                                          uint32_t sample_rate_hz,
                                          uint32_t total_delay_ms,
                                          int32_t clock_drift,
                                          uint32_t current_mic_level,
                                          bool key_pressed,
                                          uint32_t& new_mic_level) = 0;
  // The call the device buffer makes: the block as above, with the capture
  // time of its first sample on the process's monotonic clock
  // (rtc::TimeNanos) when the device knows it. Transports that stamp blocks
  // take it; the default leaves it out.
  virtual int32_t RecordedDataIsAvailableAt(
      const void* audio_samples,
      size_t samples_per_channel,
      size_t bytes_per_frame,
      size_t channels,
      uint32_t sample_rate_hz,
      uint32_t total_delay_ms,
      int32_t clock_drift,
      uint32_t current_mic_level,
      bool key_pressed,
      uint32_t& new_mic_level,
      std::optional<int64_t> capture_time_ns) {
    return RecordedDataIsAvailable(
        audio_samples, samples_per_channel, bytes_per_frame, channels,
        sample_rate_hz, total_delay_ms, clock_drift, current_mic_level,
        key_pressed, new_mic_level);
  }
  // Asked after every delivered block; the answer is not used.
  virtual void* FrameForExtraTransports() { return nullptr; }
  // Not called by this system.
  virtual int32_t OnDataAvailable() { return 0; }
  virtual int32_t OnDataPlayed() { return 0; }
  virtual int32_t OnDataDelayed() { return 0; }
  // Fills `audio_samples` with samples_per_channel x bytes_per_frame bytes.
  // Non-zero means failure.
  virtual int32_t NeedMorePlayData(size_t samples_per_channel,
                                   size_t bytes_per_frame,
                                   size_t channels,
                                   uint32_t sample_rate_hz,
                                   void* audio_samples,
                                   size_t& samples_out,
                                   int64_t* elapsed_time_ms,
                                   int64_t* ntp_time_ms) = 0;
  // Not called by this system.
  virtual void PushCaptureData() {}
  virtual void PullRenderData() {}
  virtual ~AudioTransport() = default;
};

// Extra receiver of every recorded block.
class AudioCapturedObserver {
 public:
  virtual ~AudioCapturedObserver() = default;
  virtual void OnRecordedData(const int16_t* samples,
                              size_t samples_per_channel,
                              size_t bytes_per_frame,
                              size_t channels,
                              uint32_t sample_rate_hz) = 0;
};

// Raised by the platform device; implemented by the module.
class IAudioDeviceEventListener {
 public:
  virtual ~IAudioDeviceEventListener() = default;
  virtual void OnAudioDeviceChanged(int32_t device_type) = 0;
  virtual void OnAudioDeviceInterrupted(bool interrupted) = 0;
  virtual void OnAudioSourceChanged() = 0;
  // Nothing raises these two.
  virtual void OnAudioDeviceNotice(int32_t code, int32_t value) = 0;
  virtual void OnAudioDeviceWarning(int32_t code) = 0;
  virtual void IOSAudioRouteChangeCallback(int32_t device_type) = 0;
};

// What the monitor hands the module's user for every device event.
struct AudioDeviceEventMessage {
  int32_t type = 0;    // 1 init, 2 start, 3 stop, 4 reset, 5 route, 6 failure,
                       // 7 module init, 8 first frame, 9 unused periods
  int32_t device = 0;  // 1 recording side, 2 playout side
  int32_t layer = 0;
  int32_t result = 0;
  int64_t time_cost = 0;
  int32_t error_code = 0;
  int32_t mic_port_type = 0;
  int32_t speaker_port_type = 0;
  std::string mic_port_name;
  std::string speaker_port_name;
  uint32_t recording_sample_rate = 0;
  uint32_t playout_sample_rate = 0;
};

// Implemented by the module's user; every operation defaults to nothing.
class AudioDeviceListenerInterface {
 public:
  virtual ~AudioDeviceListenerInterface() = default;
  virtual void OnCollectAudioDeviceEvent(const AudioDeviceEventMessage&) {}
  virtual void OnAudioDeviceInterruptedEvent(bool interrupted) {}
  virtual void OnAudioDeviceChangedEvent(int32_t device_type) {}
  virtual void OnAudioDeviceResetEvent() {}
  virtual void OnAudioSourceChangedEvent() {}
  virtual void OnAudioDeviceNoticeEvent(int32_t code, int32_t value) {}
  virtual void OnAudioDeviceWarningEvent(int32_t code) {}
  virtual void OnIOSAudioRouteChangeEvent(int32_t device_type) {}
};

// Receives the platform's pending warnings and errors from Process().
class AudioDeviceEventObserver {
 public:
  enum ErrorCode { kRecordingError = 0, kPlayoutError = 1 };
  enum WarningCode { kRecordingWarning = 0, kPlayoutWarning = 1 };
  virtual void OnErrorIsReported(int32_t error) = 0;
  virtual void OnWarningIsReported(int32_t warning) = 0;

 protected:
  virtual ~AudioDeviceEventObserver() = default;
};

// The device configuration; the platform device keeps a copy.
struct AudioDeviceConfig {
  bool enable_voip_mode = true;
  bool is_interactive_mode = false;
  bool is_specified_device = false;
  int32_t audio_mode = 3;
  int32_t audio_source = 7;
  int32_t stream_type = 0;
  bool manual_config_sample_rate = false;
  int32_t audio_sample_rate = 16000;
  bool manual_config_audio_api_type = false;
  int32_t audio_api_type = 0;
  bool manual_config_aec = false;
  bool use_hardware_aec = false;
  bool enable_stereo_capture = false;
  bool enable_stereo_render = false;
  bool use_external_audio_recorder = false;
  int32_t external_audio_record_samplerate = 16000;
  int32_t external_audio_record_channels = 1;
  bool use_external_audio_player = false;
  int32_t external_audio_play_samplerate = 16000;
  int32_t external_audio_play_channels = 1;
  bool enable_media_player_mode = false;
  bool enable_hardware_earback = false;
  bool enable_high_quality_with_wired_headset = false;
  bool enable_volume_calibration = false;
  int32_t min_volume_threshold = 0;
  bool enable_abnormal_reset = false;

  // The logged fields in order, e.g. "[AudioDeviceConfig]::[ ,
  // enable_voip_mode: 1, ... ]". The two AEC fields are left out.
  std::string ToString() const;
};

// The device format of one direction.
struct AudioParameters {
  int sample_rate = 0;
  size_t channels = 0;
  size_t frames_per_buffer = 0;
  size_t frames_per_10ms_buffer = 0;
};

}  // namespace webrtc

#endif  // DEVICE_AUDIO_AUDIO_DEVICE_DEFINES_H_
