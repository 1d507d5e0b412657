// The audio device module: forwards to the platform device behind an
// "initialised" gate and adds success histograms, the "mic.bOpen" state,
// time-cost lines and device events for every init, start, stop and reset.
#ifndef DEVICE_AUDIO_AUDIO_DEVICE_IMPL_H_
#define DEVICE_AUDIO_AUDIO_DEVICE_IMPL_H_

#include <functional>
#include <memory>

#include "base/rtc_base/critical_section.h"
#include "base/rtc_base/scoped_refptr.h"
#include "device/audio/audio_device.h"
#include "device/audio/audio_device_buffer.h"
#include "device/audio/audio_device_generic.h"

namespace rtc {
class Thread;
}

namespace webrtc {

class AudioDeviceMonitor;

// Reference counted: callers hold it through scoped_refptr and the last Release destroys it, which
// is why the constructor and destructor are protected. Calls go down through AudioDeviceModule to
// the platform device. Notifications come back up through IAudioDeviceEventListener; after a
// successful Init the device has this object as its listener.
class AudioDeviceModuleImpl : public AudioDeviceModule,
                              public IAudioDeviceEventListener {
 public:
  // Makes the platform device in CreatePlatformSpecificObjects. The default
  // builds the virtual recorder and player; tests put a double here.
  using PlatformDeviceFactory =
      std::function<std::unique_ptr<AudioDeviceGeneric>()>;
  // Returns the factory installed before; an empty one restores the default.
  static PlatformDeviceFactory SetPlatformDeviceFactory(
      PlatformDeviceFactory factory);

  // `monitor_thread` runs the device monitor's resets (the caller's module
  // thread). The result holds one reference. Never fails.
  static rtc::scoped_refptr<AudioDeviceModuleImpl> Create(
      int32_t id,
      int32_t audio_layer,
      rtc::Thread* monitor_thread,
      bool create_flag);

  // Module
  int64_t TimeToNextProcess() override;
  // Passes pending platform warnings and errors to the observer, and clears the flags even when
  // none is registered, so old flags do not reach an observer added later. It also restarts the
  // 1000 ms period that TimeToNextProcess counts down; 1500 ms without a call gives 1000 - 1500 =
  // -500, meaning overdue.
  void Process() override;

  int32_t ActiveAudioLayer(int32_t* audio_layer) const override;
  int32_t LastError() const override { return last_error_; }
  int32_t RegisterEventObserver(AudioDeviceEventObserver* observer) override;
  int32_t RegisterAudioCallback(AudioTransport* transport) override;
  int32_t UnRegisterAudioCallback(AudioTransport* transport) override;
  void SetAudioDeviceEventListener(
      AudioDeviceListenerInterface* listener) override;
  int32_t SetConfig(const AudioDeviceConfig& config) override;

  // A second call after success returns 0 without reaching the platform device. A failed platform
  // init returns -1 and leaves the gate closed, so Init can simply be called again.
  int32_t Init() override;
  // Returns 0 when the module was not initialised. If the platform device fails to terminate, the
  // result is -1 and the module still counts as initialised, so the caller can retry.
  int32_t Terminate() override;
  bool Initialized() const override;

  int16_t PlayoutDevices() override;
  // Once initialised, a count of 0 or -1 also reports kPeriodNoRecordingDevice. PlayoutDevices
  // differs: it reports kPeriodNoPlayoutDevice for 0 but stays silent for -1.
  int16_t RecordingDevices() override;
  int32_t PlayoutDeviceName(uint16_t index,
                            char name[kAdmMaxDeviceNameSize],
                            char guid[kAdmMaxGuidSize]) override;
  int32_t RecordingDeviceName(uint16_t index,
                              char name[kAdmMaxDeviceNameSize],
                              char guid[kAdmMaxGuidSize]) override;
  int32_t PlayoutDeviceReserved(int32_t value) override;
  int32_t RecordingDeviceReserved(int32_t value) override;
  int32_t SetPlayoutDevice(uint16_t index) override;
  int32_t SetPlayoutDevice(WindowsDeviceType device) override;
  int32_t SetRecordingDevice(uint16_t index) override;
  int32_t SetRecordingDevice(WindowsDeviceType device) override;

  int32_t PlayoutIsAvailable(bool* available) override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  int32_t RecordingIsAvailable(bool* available) override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override;
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override;
  // Sets "mic.bOpen" only when the platform start succeeds. While recording is already running,
  // the call returns 0 and does not start the platform device again.
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override;
  int32_t RegisterCapturedDataObserver(
      int32_t type,
      AudioCapturedObserver* observer) override;
  int32_t UnRegisterCapturedDataObserver(int32_t type) override;

  int32_t SetAGC(bool enable) override;
  bool AGC() const override;
  int32_t SetWaveOutVolume(uint16_t left, uint16_t right) override;
  int32_t WaveOutVolume(uint16_t* left, uint16_t* right) const override;
  int32_t InitSpeaker() override;
  bool SpeakerIsInitialized() const override;
  int32_t InitMicrophone() override;
  bool MicrophoneIsInitialized() const override;

  int32_t SpeakerVolumeIsAvailable(bool* available) override;
  int32_t SetSpeakerVolume(uint32_t volume) override;
  int32_t SpeakerVolume(uint32_t* volume) const override;
  int32_t MaxSpeakerVolume(uint32_t* max_volume) const override;
  int32_t MinSpeakerVolume(uint32_t* min_volume) const override;
  int32_t SpeakerVolumeStepSize(uint16_t* step_size) const override;
  int32_t MicrophoneVolumeIsAvailable(bool* available) override;
  int32_t SetMicrophoneVolume(uint32_t volume) override;
  int32_t MicrophoneVolume(uint32_t* volume) const override;
  int32_t MaxMicrophoneVolume(uint32_t* max_volume) const override;
  int32_t MinMicrophoneVolume(uint32_t* min_volume) const override;
  int32_t MicrophoneVolumeStepSize(uint16_t* step_size) const override;

  int32_t SpeakerMuteIsAvailable(bool* available) override;
  int32_t SetSpeakerMute(bool enable) override;
  int32_t SpeakerMute(bool* enabled) const override;
  int32_t MicrophoneMuteIsAvailable(bool* available) override;
  int32_t SetMicrophoneMute(bool enable) override;
  int32_t MicrophoneMute(bool* enabled) const override;
  int32_t MicrophoneBoostIsAvailable(bool* available) override;
  int32_t SetMicrophoneBoost(bool enable) override;
  int32_t MicrophoneBoost(bool* enabled) const override;
  int32_t MicrophoneBoostLevel(float* level) const override;
  int32_t MicrophoneBoostLevelRange(float* min,
                                    float* max,
                                    float* step) const override;
  int32_t SetMicrophoneBoostLevel(float level) override;

  int32_t StereoPlayoutIsAvailable(bool* available) const override;
  int32_t SetStereoPlayout(bool enable) override;
  int32_t StereoPlayout(bool* enabled) const override;
  int32_t StereoRecordingIsAvailable(bool* available) const override;
  int32_t SetStereoRecording(bool enable) override;
  int32_t StereoRecording(bool* enabled) const override;
  int32_t SetRecordingChannel(ChannelType channel) override;
  int32_t RecordingChannel(ChannelType* channel) const override;

  // A fixed buffer must be 10 to 250 ms, both ends included; 9 and 251 give -1 and do not reach
  // the platform device. An adaptive buffer skips this check, so 900 passes.
  int32_t SetPlayoutBuffer(BufferType type, uint16_t size_ms) override;
  int32_t PlayoutBuffer(BufferType* type, uint16_t* size_ms) const override;
  int32_t PlayoutDelay(uint16_t* delay_ms) const override;
  int32_t RecordingDelay(uint16_t* delay_ms) const override;
  int32_t CPULoad(uint16_t* load) const override;

  int32_t StartRawOutputFileRecording(const char* file_name) override;
  int32_t StopRawOutputFileRecording() override;
  int32_t StartRawInputFileRecording(const char* file_name) override;
  int32_t StopRawInputFileRecording() override;

  int32_t SetRecordingSampleRate(uint32_t samples_per_sec) override;
  int32_t RecordingSampleRate(uint32_t* samples_per_sec) const override;
  int32_t SetPlayoutSampleRate(uint32_t samples_per_sec) override;
  int32_t PlayoutSampleRate(uint32_t* samples_per_sec) const override;

  // Unsupported: an error line and -1.
  int32_t ResetAudioDevice() override;
  int32_t SetLoudspeakerStatus(bool enable) override;
  int32_t GetLoudspeakerStatus(bool* enabled) const override;

  bool BuiltInAECIsAvailable() const override;
  bool BuiltInAGCIsAvailable() const override;
  bool BuiltInNSIsAvailable() const override;
  int32_t EnableBuiltInAEC(bool enable) override;
  int32_t EnableBuiltInAGC(bool enable) override;
  int32_t EnableBuiltInNS(bool enable) override;
  bool IsHardwareEarbackSupported() const override;
  int32_t EnableHardwareEarback(bool enable) override;
  int32_t SetHardwareEarbackVolume(int32_t volume) override;

  int32_t GetPlayoutAudioParameters(AudioParameters* params) const override;
  int32_t GetRecordAudioParameters(AudioParameters* params) const override;
  int32_t SetDefaultAudioRouteToSpeakerphone(bool enable) override;
  int32_t EnableSpeakerphone(bool enable) override;
  int32_t ResetSpeakerphone(bool enable) override;
  bool SpeakerphoneIsDefaultRoute() const override;
  int32_t SetAudioSessionOperationRestriction(uint32_t restriction) override;
  int32_t SetDeviceVolumeType(int32_t type) override;
  void SetBackgroundState(bool is_background) override;

  // The slot is not owned and must stay alive until it is disconnected. The monitor connects and
  // disconnects itself while holding its own lock, so neither method may call back into a slot
  // method that takes it.
  void ConnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot) override;
  void DisconnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot) override;
  void ConfigAudioDeviceAnomalyThreshold(
      const AudioDeviceAnomalyThreshold& threshold) override;
  // Before Init, when nothing records, this returns -1 and still reports kPeriodResetRecording.
  // ResetPlayout with nothing playing returns 0 and reports nothing. The monitor invokes both on
  // its thread after a no-data error.
  int32_t ResetRecording() override;
  int32_t ResetPlayout() override;
  void CollectAudioDeviceEvents(int32_t period,
                                int32_t result,
                                int64_t time_cost) override;

  // IAudioDeviceEventListener
  void OnAudioDeviceChanged(int32_t device_type) override;
  void OnAudioDeviceInterrupted(bool interrupted) override;
  void OnAudioSourceChanged() override;
  void OnAudioDeviceNotice(int32_t code, int32_t value) override;
  void OnAudioDeviceWarning(int32_t code) override;
  void IOSAudioRouteChangeCallback(int32_t device_type) override;

  AudioDeviceBuffer* audio_device_buffer() { return &audio_device_buffer_; }
  AudioDeviceGeneric* platform_device() { return audio_device_.get(); }
  AudioDeviceMonitor* monitor() { return monitor_.get(); }

 protected:
  AudioDeviceModuleImpl(int32_t audio_layer, rtc::Thread* monitor_thread);
  // Has to be defined where AudioDeviceMonitor is a complete type, because monitor_ deletes it and
  // this header only declares the class.
  ~AudioDeviceModuleImpl() override;

 private:
  void CheckPlatform();
  void CreatePlatformSpecificObjects(rtc::Thread* monitor_thread);
  void AttachAudioBuffer();
  // Event and time-cost line of a start, stop or reset.
  void ReportStartStop(const char* func,
                       int32_t result,
                       int period,
                       int64_t start_ms,
                       bool report_event);

  rtc::CriticalSection event_cb_lock_;
  AudioDeviceEventObserver* event_observer_ = nullptr;  // under event_cb_lock_
  // Must go before audio_device_buffer_ at teardown, but members are destroyed in reverse order of
  // declaration, which would take the buffer first. The destructor therefore has to release the
  // device explicitly, after the monitor.
  std::unique_ptr<AudioDeviceGeneric> audio_device_;
  AudioDeviceBuffer audio_device_buffer_;
  std::unique_ptr<AudioDeviceMonitor> monitor_;
  // Not owned. While it is null, platform notifications are only logged. Clear it with
  // SetAudioDeviceEventListener(nullptr) before the listener is destroyed.
  AudioDeviceListenerInterface* listener_ = nullptr;
  const int32_t audio_layer_;
  int64_t last_process_time_;
  // Opened by a successful Init and closed by a successful Terminate. While false, gated calls
  // return -1 or false and do not touch the platform device.
  bool initialized_ = false;
  // Mutable so that const methods can record an error too. A null name buffer given to
  // PlayoutDeviceName sets it to 1, while a refused playout buffer size leaves it unchanged.
  mutable int32_t last_error_ = 0;
  // Sent as one kPeriodModuleInit event straight after the first other event. If the platform init
  // takes 7 ms and InitRecording then fails with -3, the slot sees kPeriodInitRecording, -3, 0 and
  // then kPeriodModuleInit, 0, 7. It is 0 if no Init has run.
  int64_t init_cost_ms_ = 0;
  // Stays set across Terminate and a second Init, so one module sends its init cost once.
  bool init_cost_reported_ = false;
};

}  // namespace webrtc

#endif  // DEVICE_AUDIO_AUDIO_DEVICE_IMPL_H_
