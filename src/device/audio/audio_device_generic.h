// The platform device as the audio device module sees it. Every module
// operation that reaches the platform goes through this interface; it is also
// the seam where tests put a double. Lifecycle and direction control must be
// implemented; every other operation defaults to "Not supported on this
// platform" (-1 or false).
#ifndef DEVICE_AUDIO_AUDIO_DEVICE_GENERIC_H_
#define DEVICE_AUDIO_AUDIO_DEVICE_GENERIC_H_

#include <stdint.h>

#include "device/audio/audio_device_defines.h"

namespace webrtc {

// The interface only passes a pointer to the buffer, so this declaration is enough. A device that
// calls into the buffer must include its full definition.
class AudioDeviceBuffer;

// The pure virtual operations are the minimum that a concrete device or test double must supply:
// attaching the buffer, init and terminate, and the init, start, stop and state queries of both
// directions. The other operations are virtual with a default, so a missing override compiles and
// shows up only at run time, as a failure result. Marking overrides with override catches a
// signature that has drifted from this one.
class AudioDeviceGeneric {
 public:
  // Unlike the int32_t operations, which default to -1, failures here are positive, so a test for
  // a negative value would miss them; compare with OK instead. NUM_STATUSES is the number of real
  // values, 0 to 3, and not a result.
  enum InitStatus {
    OK = 0,
    PLAYOUT_ERROR = 1,
    RECORDING_ERROR = 2,
    OTHER_ERROR = 3,
    NUM_STATUSES = 4
  };
  enum BufferType { kFixedBufferSize = 0, kAdaptiveBufferSize = 1 };
  // The values are negative, which keeps them apart from unsigned device indexes. Pass the
  // enumerator itself: a plain int -1 does not convert to this enum, so it would select the
  // uint16_t overload and arrive as index 65535.
  enum WindowsDeviceType {
    kDefaultCommunicationDevice = -1,
    kDefaultDevice = -2
  };

  // Virtual so that deleting a device through a pointer to this interface runs the derived
  // destructor.
  virtual ~AudioDeviceGeneric() = default;

  virtual int32_t ActiveAudioLayer(int32_t* audio_layer) const;
  virtual int32_t SetConfig(const AudioDeviceConfig& config);
  // Stores the listener the platform raises route changes on.
  virtual void SetAudioDeviceEventListener(IAudioDeviceEventListener* listener);
  // Returns nothing, so an implementation cannot report a failure to attach through this call.
  virtual void AttachAudioBuffer(AudioDeviceBuffer* audio_buffer) = 0;

  virtual InitStatus Init() = 0;
  virtual int32_t Terminate() = 0;
  virtual bool Initialized() const = 0;

  virtual int16_t PlayoutDevices();
  virtual int16_t RecordingDevices();
  // The array bounds are not enforced: both parameters are plain char pointers to the compiler.
  // Callers must provide 128 characters for each, and an override has to use the constants,
  // because sizeof(name) would give the size of a pointer.
  virtual int32_t PlayoutDeviceName(uint16_t index,
                                    char name[kAdmMaxDeviceNameSize],
                                    char guid[kAdmMaxGuidSize]);
  virtual int32_t RecordingDeviceName(uint16_t index,
                                      char name[kAdmMaxDeviceNameSize],
                                      char guid[kAdmMaxGuidSize]);
  virtual int32_t PlayoutDeviceReserved(int32_t value);
  virtual int32_t RecordingDeviceReserved(int32_t value);
  // In a derived class, overriding one overload hides the other for calls made through the derived
  // type. Override both or add a using declaration; calls through this interface still see both.
  virtual int32_t SetPlayoutDevice(uint16_t index);
  virtual int32_t SetPlayoutDevice(WindowsDeviceType device);
  virtual int32_t SetRecordingDevice(uint16_t index);
  virtual int32_t SetRecordingDevice(WindowsDeviceType device);

  // The answer has two parts: the return value tells whether the query worked, and the flag tells
  // whether playout is available. The flag means something only when the query succeeded.
  virtual int32_t PlayoutIsAvailable(bool* available);
  virtual int32_t InitPlayout() = 0;
  virtual bool PlayoutIsInitialized() const = 0;
  virtual int32_t RecordingIsAvailable(bool* available);
  virtual int32_t InitRecording() = 0;
  virtual bool RecordingIsInitialized() const = 0;
  virtual int32_t StartPlayout() = 0;
  virtual int32_t StopPlayout() = 0;
  virtual bool Playing() const = 0;
  virtual int32_t StartRecording() = 0;
  virtual int32_t StopRecording() = 0;
  virtual bool Recording() const = 0;

  virtual int32_t SetAGC(bool enable);
  virtual bool AGC() const;
  virtual int32_t SetWaveOutVolume(uint16_t left, uint16_t right);
  virtual int32_t WaveOutVolume(uint16_t* left, uint16_t* right) const;
  virtual int32_t InitSpeaker();
  virtual bool SpeakerIsInitialized() const;
  virtual int32_t InitMicrophone();
  virtual bool MicrophoneIsInitialized() const;

  virtual int32_t SpeakerVolumeIsAvailable(bool* available);
  virtual int32_t SetSpeakerVolume(uint32_t volume);
  virtual int32_t SpeakerVolume(uint32_t* volume) const;
  virtual int32_t MaxSpeakerVolume(uint32_t* max_volume) const;
  virtual int32_t MinSpeakerVolume(uint32_t* min_volume) const;
  virtual int32_t SpeakerVolumeStepSize(uint16_t* step_size) const;
  virtual int32_t MicrophoneVolumeIsAvailable(bool* available);
  virtual int32_t SetMicrophoneVolume(uint32_t volume);
  virtual int32_t MicrophoneVolume(uint32_t* volume) const;
  virtual int32_t MaxMicrophoneVolume(uint32_t* max_volume) const;
  virtual int32_t MinMicrophoneVolume(uint32_t* min_volume) const;
  virtual int32_t MicrophoneVolumeStepSize(uint16_t* step_size) const;

  virtual int32_t SpeakerMuteIsAvailable(bool* available);
  virtual int32_t SetSpeakerMute(bool enable);
  virtual int32_t SpeakerMute(bool* enabled) const;
  virtual int32_t MicrophoneMuteIsAvailable(bool* available);
  virtual int32_t SetMicrophoneMute(bool enable);
  virtual int32_t MicrophoneMute(bool* enabled) const;
  virtual int32_t MicrophoneBoostIsAvailable(bool* available);
  virtual int32_t SetMicrophoneBoost(bool enable);
  virtual int32_t MicrophoneBoost(bool* enabled) const;
  virtual int32_t MicrophoneBoostLevel(float* level) const;
  virtual int32_t MicrophoneBoostLevelRange(float* min,
                                            float* max,
                                            float* step) const;
  virtual int32_t SetMicrophoneBoostLevel(float level);

  virtual int32_t StereoPlayoutIsAvailable(bool* available);
  virtual int32_t SetStereoPlayout(bool enable);
  virtual int32_t StereoPlayout(bool* enabled) const;
  virtual int32_t StereoRecordingIsAvailable(bool* available);
  virtual int32_t SetStereoRecording(bool enable);
  virtual int32_t StereoRecording(bool* enabled) const;

  // The 16-bit size limits a request to 65535 ms; a larger value wraps when it is converted, so
  // 65536 would arrive as 0.
  virtual int32_t SetPlayoutBuffer(BufferType type, uint16_t size_ms);
  virtual int32_t PlayoutBuffer(BufferType* type, uint16_t* size_ms) const;
  virtual int32_t PlayoutDelay(uint16_t* delay_ms) const;
  virtual int32_t RecordingDelay(uint16_t* delay_ms) const;
  virtual int32_t CPULoad(uint16_t* load) const;

  virtual int32_t SetRecordingSampleRate(uint32_t samples_per_sec);
  virtual int32_t SetPlayoutSampleRate(uint32_t samples_per_sec);
  virtual int32_t SetLoudspeakerStatus(bool enable);
  virtual int32_t GetLoudspeakerStatus(bool* enabled) const;
  virtual int32_t SoundDeviceControl(unsigned int par1,
                                     unsigned int par2,
                                     unsigned int par3,
                                     unsigned int par4);

  virtual bool BuiltInAECIsAvailable() const;
  virtual bool BuiltInAGCIsAvailable() const;
  virtual bool BuiltInNSIsAvailable() const;
  virtual int32_t EnableBuiltInAEC(bool enable);
  virtual int32_t EnableBuiltInAGC(bool enable);
  virtual int32_t EnableBuiltInNS(bool enable);
  virtual bool IsHardwareEarbackSupported() const;
  virtual int32_t EnableHardwareEarback(bool enable);
  virtual int32_t SetHardwareEarbackVolume(int32_t volume);

  virtual int32_t GetPlayoutAudioParameters(AudioParameters* params) const;
  virtual int32_t GetRecordAudioParameters(AudioParameters* params) const;
  virtual int32_t SetDefaultAudioRouteToSpeakerphone(bool enable);
  virtual int32_t EnableSpeakerphone(bool enable);
  virtual int32_t ResetSpeakerphone(bool enable);
  virtual bool SpeakerphoneIsDefaultRoute() const;
  virtual int32_t SetAudioSessionOperationRestriction(uint32_t restriction);
  virtual int32_t SetDeviceVolumeType(int32_t type);
  virtual void SetBackgroundState(bool is_background);

  // These defaults are silent, unlike the logged ones, so a device without such reporting can be
  // polled without filling the log. Queries and clears go in pairs: a device that overrides a
  // query to return true needs the matching clear as well, since the default clears nothing and
  // the condition would be reported again.
  virtual bool PlayoutWarning() const { return false; }
  virtual bool PlayoutError() const { return false; }
  virtual bool RecordingWarning() const { return false; }
  virtual bool RecordingError() const { return false; }
  virtual void ClearPlayoutWarning() {}
  virtual void ClearPlayoutError() {}
  virtual void ClearRecordingWarning() {}
  virtual void ClearRecordingError() {}

  virtual int32_t ResetRecording();
  virtual int32_t ResetPlayout();

 protected:
  // Null until SetAudioDeviceEventListener is called, so a derived device must check it before
  // raising an event. It is not owned: the destructor does not delete it, and the listener must
  // outlive its use here or be replaced with null first. An override of the setter has to store
  // the pointer itself or call the base version.
  IAudioDeviceEventListener* event_listener_ = nullptr;
};

}  // namespace webrtc

#endif  // DEVICE_AUDIO_AUDIO_DEVICE_GENERIC_H_
