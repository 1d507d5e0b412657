// The pipeline stage that owns the audio device module: it configures the
// module, starts and stops microphone capture and speaker playout, turns
// every recorded 10 ms block into a raw audio item for the registered
// transport (the audio process plugin), has the transport fill every
// playout block, reports device start results to the engine and, while
// background music plays, asks the engine for the next piece of music for
// every playout block.
//
// Public operations run on the plugin's queue and every call into the
// module on the "AudioDeviceModule" thread. The module's audio threads call
// back with recorded and playout blocks; what they read is atomic or copied
// under a lock.
#ifndef PLUGINS_AUDIO_DEVICE_PLUGIN_H_
#define PLUGINS_AUDIO_DEVICE_PLUGIN_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/rtc_base/scoped_refptr.h"
#include "core/plugin_interface.h"
#include "device/audio/audio_device_defines.h"
#include "plugins/audio_chain_control.h"
#include "plugins/duv_audio_transport.h"

namespace rtc {
class Thread;
}
namespace webrtc {
class AudioDeviceModuleImpl;
}

namespace avcore {

inline constexpr int kCaptureInvalidState = 0x10005001;
inline constexpr int kCaptureMicOpenFailed = 0x10005004;
inline constexpr int kPlayoutMicOpenFailed = 0x10005008;
inline constexpr int kPlayoutInvalidState = 0x10005009;
inline constexpr int kCaptureOpenMicSuccess = 0x10005502;

// Message type 12.
class CaptureEventNotifyReq : public PluginMsg {
 public:
  explicit CaptureEventNotifyReq(int64_t code);
  ~CaptureEventNotifyReq() override;
  int64_t code;
  int64_t value = 0;
};

// Message type 18: the playout block just requested, for the music player.
class AudioPlayBGMReq : public PluginMsg {
 public:
  AudioPlayBGMReq(int32_t channels, int32_t sample_rate, int32_t size);
  ~AudioPlayBGMReq() override;
  int32_t channels;
  int32_t sample_rate;
  int32_t size;
};

class AudioDevicePlugin : public PluginInterface,
                          public AudioDeviceControl,
                          public webrtc::AudioTransport,
                          public webrtc::AudioDeviceListenerInterface {
 public:
  enum State : int32_t {
    kStateNone = 0,
    kStateInitialised = 1,
    kStateStarted = 3,
    kStateStopped = 7,
  };

  // Reads of the cloud "device_config" section.
  struct ConfigSource {
    std::function<int32_t(const char* key, int32_t def)> get_int;
    std::function<bool(const char* key, bool def)> get_bool;
    static ConfigSource Cloud();
  };

  // Named "audio_device" (short name "ac"); starts the device thread.
  AudioDevicePlugin(MicroCoreHandler* core, int id);
  ~AudioDevicePlugin() override;

  // The module's configuration for `config` and the cloud keys.
  static webrtc::AudioDeviceConfig MakeModuleConfig(
      const AudioDeviceConfig& config,
      const ConfigSource& source);
  // Tests replace the cloud keys; an empty source restores them.
  void SetConfigSourceForTesting(ConfigSource source);

  int DataProcess(std::shared_ptr<PluginData> data,
                  std::shared_ptr<PluginLinkInfo> link) override;
  int MsgProcess(std::shared_ptr<PluginMsg> msg) override;
  int LinkAsSource(std::shared_ptr<PluginLinkInfo> link) override;
  int UnlinkAsSource(std::shared_ptr<PluginLinkInfo> link) override;
  int LinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override;
  int UnlinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override;

  int InitDevice(const AudioDeviceConfig& config) override;
  int StartCapture() override;
  int StartPlayout();
  int StopCapture() override;
  int StopPlayout();
  int UnInitDevice() override;
  int RegisterAudioTransport(DUVAudioTransport* transport) override;
  int RegisterAudioDataObserver(
      std::shared_ptr<AudioDataObserver> observer) override;
  int UnRegisterAudioDataObserver() override;
  int ParamReq(const AudioDeviceParamReq& req) override;
  // On the caller's thread.
  int StartPlayoutFor(int user) override;
  int StopPlayoutFor(int user) override;
  // The engine stores the capture source's id here.
  int32_t ExchangeCaptureSourceId(int32_t id) override {
    return capture_source_id_.exchange(id);
  }

  int32_t capture_state() const { return capture_state_.load(); }
  int32_t playout_state() const { return playout_state_.load(); }
  int32_t measured_capture_rate() const override {
    return measured_rate_.load();
  }
  int64_t last_capture_time_ms() const { return last_capture_ms_.load(); }
  webrtc::AudioDeviceModuleImpl* module_for_testing() const {
    return module_.get();
  }

  // webrtc::AudioTransport, on the module's audio threads.
  int32_t RecordedDataIsAvailable(const void* audio_samples,
                                  size_t samples_per_channel,
                                  size_t bytes_per_frame,
                                  size_t channels,
                                  uint32_t sample_rate_hz,
                                  uint32_t total_delay_ms,
                                  int32_t clock_drift,
                                  uint32_t current_mic_level,
                                  bool key_pressed,
                                  uint32_t& new_mic_level) override;
  // The block is stamped with its capture time (on the wall clock, like
  // the camera's frames) when the device gives one, else with its arrival.
  int32_t RecordedDataIsAvailableAt(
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
      std::optional<int64_t> capture_time_ns) override;
  int32_t NeedMorePlayData(size_t samples_per_channel,
                           size_t bytes_per_frame,
                           size_t channels,
                           uint32_t sample_rate_hz,
                           void* audio_samples,
                           size_t& samples_out,
                           int64_t* elapsed_time_ms,
                           int64_t* ntp_time_ms) override;

  // webrtc::AudioDeviceListenerInterface
  void OnCollectAudioDeviceEvent(
      const webrtc::AudioDeviceEventMessage& event) override;
  void OnAudioDeviceInterruptedEvent(bool interrupted) override;
  void OnAudioDeviceChangedEvent(int32_t device_type) override;
  void OnAudioDeviceResetEvent() override;
  void OnAudioSourceChangedEvent() override;

 private:
  int DoInitDevice(const AudioDeviceConfig& config);
  int DoStartCapture();
  int DoStartPlayout();
  int DoStopCapture();
  int DoStopPlayout();
  int DoUnInitDevice();
  void SendCaptureEvent(int64_t code);
  void ResetRateMeasurement();

  std::shared_ptr<PluginLinkInfo> link_;
  std::atomic<uint8_t> links_changed_{0};
  std::atomic<int32_t> capture_state_{kStateNone};
  std::atomic<int32_t> playout_state_{kStateNone};
  rtc::scoped_refptr<webrtc::AudioDeviceModuleImpl> module_;
  std::atomic<int32_t> playout_users_{0};
  std::atomic<int64_t> last_capture_ms_{0};
  AudioDeviceConfig config_;
  std::atomic<DUVAudioTransport*> transport_{nullptr};
  std::unique_ptr<rtc::Thread> device_thread_;
  std::mutex observer_mutex_;
  std::shared_ptr<AudioDataObserver> observer_;  // guarded by observer_mutex_
  std::atomic<bool> capture_interrupted_{false};
  // Touched on the capture thread only, and cleared on the plugin queue
  // while capture is not started.
  std::atomic<int64_t> rate_window_start_us_{0};
  std::atomic<int64_t> rate_window_samples_{0};
  std::atomic<int32_t> measured_rate_{0};
  std::atomic<int32_t> capture_source_id_{-111};
  std::mutex config_source_mutex_;
  ConfigSource config_source_;
};

}  // namespace avcore

#endif  // PLUGINS_AUDIO_DEVICE_PLUGIN_H_
