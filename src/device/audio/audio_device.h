// The audio device module: the one object through which the system drives
// microphone capture and speaker playout.
#ifndef DEVICE_AUDIO_AUDIO_DEVICE_H_
#define DEVICE_AUDIO_AUDIO_DEVICE_H_

#include <stdint.h>

#include "device/audio/audio_device_anomaly_detector.h"
#include "device/audio/audio_device_defines.h"

namespace webrtc {

// Root of the chain Module, RefCountedModule, AudioDeviceModule. Code holding a Module pointer can
// run it but not delete it, because the destructor is protected; lifetime is managed one level
// down, by AddRef and Release.
class Module {
 public:
  virtual int64_t TimeToNextProcess() = 0;
  virtual void Process() = 0;
  // Has an empty body instead of being pure, so a module with no use for the thread need not
  // override it. The argument is an untyped pointer, so an override must know the real type before
  // casting.
  virtual void OnProcessThreadAttached(void* process_thread) {}

 protected:
  virtual ~Module() = default;
};

class RefCountedModule : public Module {
 public:
  // Both return the new count; the last Release destroys the object.
  virtual int AddRef() const = 0;
  // Const like AddRef, so that a holder of a const pointer can share ownership too; an
  // implementation therefore needs a count that const methods may change. After its own Release a
  // caller must not touch the object, as that call may have destroyed it.
  virtual int Release() const = 0;

 protected:
  // Stays protected, since a public destructor here would let one holder delete an object that
  // others still count on.
  ~RefCountedModule() override = default;
};

// All operations are pure virtual, so adding one here stops every concrete module from compiling
// until it is implemented. Getters that fill a pointer keep the int32_t return free for a status;
// the bool queries return the answer itself and so have no way to report a failure.
class AudioDeviceModule : public RefCountedModule {
 public:
  enum BufferType { kFixedBufferSize = 0, kAdaptiveBufferSize = 1 };
  enum ChannelType { kChannelLeft = 0, kChannelRight = 1, kChannelBoth = 2 };
  // Both values are negative and so lie outside the uint16_t range of a device index; a default
  // device cannot be mixed up with a listed one while the enum type is kept.
  enum WindowsDeviceType {
    kDefaultCommunicationDevice = -1,
    kDefaultDevice = -2
  };

  virtual int32_t ActiveAudioLayer(int32_t* audio_layer) const = 0;
  virtual int32_t LastError() const = 0;
  virtual int32_t RegisterEventObserver(AudioDeviceEventObserver* observer) = 0;
  virtual int32_t RegisterAudioCallback(AudioTransport* transport) = 0;
  // Takes the transport again, so the caller names which registration it ends. The captured-data
  // observers below are instead removed by their type alone.
  virtual int32_t UnRegisterAudioCallback(AudioTransport* transport) = 0;
  virtual void SetAudioDeviceEventListener(
      AudioDeviceListenerInterface* listener) = 0;
  virtual int32_t SetConfig(const AudioDeviceConfig& config) = 0;

  virtual int32_t Init() = 0;
  virtual int32_t Terminate() = 0;
  virtual bool Initialized() const = 0;

  // The count is signed, but the name and selection calls take a uint16_t index. Check for a
  // negative result before converting it: -1 would become 65535.
  virtual int16_t PlayoutDevices() = 0;
  virtual int16_t RecordingDevices() = 0;
  // The array sizes in the parameters are not enforced: the compiler passes plain char pointers.
  // The caller must supply buffers of kAdmMaxDeviceNameSize and kAdmMaxGuidSize chars.
  virtual int32_t PlayoutDeviceName(uint16_t index,
                                    char name[kAdmMaxDeviceNameSize],
                                    char guid[kAdmMaxGuidSize]) = 0;
  virtual int32_t RecordingDeviceName(uint16_t index,
                                      char name[kAdmMaxDeviceNameSize],
                                      char guid[kAdmMaxGuidSize]) = 0;
  virtual int32_t PlayoutDeviceReserved(int32_t value) = 0;
  virtual int32_t RecordingDeviceReserved(int32_t value) = 0;
  virtual int32_t SetPlayoutDevice(uint16_t index) = 0;
  // Chosen only when the argument has the enum type, since an int does not convert to an enum
  // implicitly. SetPlayoutDevice(-1) picks the index overload and asks for device 65535, while
  // SetPlayoutDevice(kDefaultCommunicationDevice) lands here.
  virtual int32_t SetPlayoutDevice(WindowsDeviceType device) = 0;
  virtual int32_t SetRecordingDevice(uint16_t index) = 0;
  virtual int32_t SetRecordingDevice(WindowsDeviceType device) = 0;

  // Not const, unlike StereoPlayoutIsAvailable, so an implementation may change its own state
  // while finding the answer, and a const holder cannot call it.
  virtual int32_t PlayoutIsAvailable(bool* available) = 0;
  virtual int32_t InitPlayout() = 0;
  virtual bool PlayoutIsInitialized() const = 0;
  virtual int32_t RecordingIsAvailable(bool* available) = 0;
  virtual int32_t InitRecording() = 0;
  virtual bool RecordingIsInitialized() const = 0;
  virtual int32_t StartPlayout() = 0;
  virtual int32_t StopPlayout() = 0;
  virtual bool Playing() const = 0;
  virtual int32_t StartRecording() = 0;
  virtual int32_t StopRecording() = 0;
  virtual bool Recording() const = 0;
  virtual int32_t RegisterCapturedDataObserver(
      int32_t type,
      AudioCapturedObserver* observer) = 0;
  virtual int32_t UnRegisterCapturedDataObserver(int32_t type) = 0;

  virtual int32_t SetAGC(bool enable) = 0;
  virtual bool AGC() const = 0;
  // Takes one 16-bit level for each side, whereas SetSpeakerVolume takes a single 32-bit value;
  // the two scales should not be assumed equal.
  virtual int32_t SetWaveOutVolume(uint16_t left, uint16_t right) = 0;
  virtual int32_t WaveOutVolume(uint16_t* left, uint16_t* right) const = 0;
  virtual int32_t InitSpeaker() = 0;
  virtual bool SpeakerIsInitialized() const = 0;
  virtual int32_t InitMicrophone() = 0;
  virtual bool MicrophoneIsInitialized() const = 0;

  virtual int32_t SpeakerVolumeIsAvailable(bool* available) = 0;
  virtual int32_t SetSpeakerVolume(uint32_t volume) = 0;
  virtual int32_t SpeakerVolume(uint32_t* volume) const = 0;
  // The volume range is queried at run time, not fixed by a constant here, so callers should scale
  // to the reported minimum and maximum.
  virtual int32_t MaxSpeakerVolume(uint32_t* max_volume) const = 0;
  virtual int32_t MinSpeakerVolume(uint32_t* min_volume) const = 0;
  virtual int32_t SpeakerVolumeStepSize(uint16_t* step_size) const = 0;
  virtual int32_t MicrophoneVolumeIsAvailable(bool* available) = 0;
  virtual int32_t SetMicrophoneVolume(uint32_t volume) = 0;
  virtual int32_t MicrophoneVolume(uint32_t* volume) const = 0;
  virtual int32_t MaxMicrophoneVolume(uint32_t* max_volume) const = 0;
  virtual int32_t MinMicrophoneVolume(uint32_t* min_volume) const = 0;
  virtual int32_t MicrophoneVolumeStepSize(uint16_t* step_size) const = 0;

  virtual int32_t SpeakerMuteIsAvailable(bool* available) = 0;
  virtual int32_t SetSpeakerMute(bool enable) = 0;
  virtual int32_t SpeakerMute(bool* enabled) const = 0;
  virtual int32_t MicrophoneMuteIsAvailable(bool* available) = 0;
  virtual int32_t SetMicrophoneMute(bool enable) = 0;
  virtual int32_t MicrophoneMute(bool* enabled) const = 0;
  virtual int32_t MicrophoneBoostIsAvailable(bool* available) = 0;
  virtual int32_t SetMicrophoneBoost(bool enable) = 0;
  virtual int32_t MicrophoneBoost(bool* enabled) const = 0;
  virtual int32_t MicrophoneBoostLevel(float* level) const = 0;
  virtual int32_t MicrophoneBoostLevelRange(float* min,
                                            float* max,
                                            float* step) const = 0;
  virtual int32_t SetMicrophoneBoostLevel(float level) = 0;

  virtual int32_t StereoPlayoutIsAvailable(bool* available) const = 0;
  virtual int32_t SetStereoPlayout(bool enable) = 0;
  virtual int32_t StereoPlayout(bool* enabled) const = 0;
  virtual int32_t StereoRecordingIsAvailable(bool* available) const = 0;
  virtual int32_t SetStereoRecording(bool enable) = 0;
  virtual int32_t StereoRecording(bool* enabled) const = 0;
  virtual int32_t SetRecordingChannel(ChannelType channel) = 0;
  virtual int32_t RecordingChannel(ChannelType* channel) const = 0;

  // Type and size are set in one call and read back in one call, so a caller that wants to change
  // just the size must pass the current type again.
  virtual int32_t SetPlayoutBuffer(BufferType type, uint16_t size_ms) = 0;
  virtual int32_t PlayoutBuffer(BufferType* type, uint16_t* size_ms) const = 0;
  virtual int32_t PlayoutDelay(uint16_t* delay_ms) const = 0;
  virtual int32_t RecordingDelay(uint16_t* delay_ms) const = 0;
  virtual int32_t CPULoad(uint16_t* load) const = 0;

  virtual int32_t StartRawOutputFileRecording(const char* file_name) = 0;
  virtual int32_t StopRawOutputFileRecording() = 0;
  virtual int32_t StartRawInputFileRecording(const char* file_name) = 0;
  virtual int32_t StopRawInputFileRecording() = 0;

  // Capture and playout rates are set separately and may differ; the anomaly detector likewise
  // tracks one rate for each direction.
  virtual int32_t SetRecordingSampleRate(uint32_t samples_per_sec) = 0;
  virtual int32_t RecordingSampleRate(uint32_t* samples_per_sec) const = 0;
  virtual int32_t SetPlayoutSampleRate(uint32_t samples_per_sec) = 0;
  virtual int32_t PlayoutSampleRate(uint32_t* samples_per_sec) const = 0;

  virtual int32_t ResetAudioDevice() = 0;
  virtual int32_t SetLoudspeakerStatus(bool enable) = 0;
  virtual int32_t GetLoudspeakerStatus(bool* enabled) const = 0;

  virtual bool BuiltInAECIsAvailable() const = 0;
  virtual bool BuiltInAGCIsAvailable() const = 0;
  virtual bool BuiltInNSIsAvailable() const = 0;
  virtual int32_t EnableBuiltInAEC(bool enable) = 0;
  virtual int32_t EnableBuiltInAGC(bool enable) = 0;
  virtual int32_t EnableBuiltInNS(bool enable) = 0;
  virtual bool IsHardwareEarbackSupported() const = 0;
  virtual int32_t EnableHardwareEarback(bool enable) = 0;
  virtual int32_t SetHardwareEarbackVolume(int32_t volume) = 0;

  virtual int32_t GetPlayoutAudioParameters(AudioParameters* params) const = 0;
  virtual int32_t GetRecordAudioParameters(AudioParameters* params) const = 0;
  virtual int32_t SetDefaultAudioRouteToSpeakerphone(bool enable) = 0;
  virtual int32_t EnableSpeakerphone(bool enable) = 0;
  virtual int32_t ResetSpeakerphone(bool enable) = 0;
  virtual bool SpeakerphoneIsDefaultRoute() const = 0;
  virtual int32_t SetAudioSessionOperationRestriction(uint32_t restriction) = 0;
  virtual int32_t SetDeviceVolumeType(int32_t type) = 0;
  virtual void SetBackgroundState(bool is_background) = 0;

  // AudioDeviceAnomalyDetector::Connect takes the same slot type and allows connecting only while
  // no direction runs. An implementation that forwards to it passes that rule on to its callers.
  virtual void ConnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot) = 0;
  virtual void DisconnectAudioDeviceAnomalySlot(
      AudioDeviceAnomalySlot* slot) = 0;
  // The detector's counters move in steps of 5, so a limit between two steps acts like the next
  // one up: 12 is first reached at 15, after three bad reports in a row.
  virtual void ConfigAudioDeviceAnomalyThreshold(
      const AudioDeviceAnomalyThreshold& threshold) = 0;
  virtual int32_t ResetRecording() = 0;
  virtual int32_t ResetPlayout() = 0;
  // The three values match the arguments of the detector's EmitDeviceEvent, which passes them to
  // the connected slots.
  virtual void CollectAudioDeviceEvents(int32_t period,
                                        int32_t result,
                                        int64_t time_cost) = 0;

 protected:
  ~AudioDeviceModule() override = default;
};

}  // namespace webrtc

#endif  // DEVICE_AUDIO_AUDIO_DEVICE_H_
