// The platform device the module creates on the mobile platform: the audio
// device over the audio unit, with either direction served by a timer-driven
// virtual device instead when the configuration asks for an external
// recorder or player. With both virtual, the audio unit side is never
// initialised.
#ifndef DEVICE_AUDIO_IOS_AUDIO_DEVICE_IOS_ADAPTER_H_
#define DEVICE_AUDIO_IOS_AUDIO_DEVICE_IOS_ADAPTER_H_

#include <memory>

#include "device/audio/ios/audio_device_ios.h"

namespace webrtc {

class VirtualAudioPlayer;
class VirtualAudioRecorder;

class AudioDeviceIOSAdapter : public AudioDeviceIOS {
 public:
  AudioDeviceIOSAdapter();
  ~AudioDeviceIOSAdapter() override;

  int32_t SetConfig(const AudioDeviceConfig& config) override;
  void AttachAudioBuffer(AudioDeviceBuffer* audio_buffer) override;
  InitStatus Init() override;
  int32_t Terminate() override;
  bool Initialized() const override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override;
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override;
  int32_t PlayoutDelay(uint16_t* delay_ms) const override;
  int32_t RecordingDelay(uint16_t* delay_ms) const override;
  int32_t SetLoudspeakerStatus(bool enable) override;
  int32_t GetLoudspeakerStatus(bool* enabled) const override;
  int32_t ResetRecording() override;
  int32_t ResetPlayout() override;
  int32_t GetPlayoutAudioParameters(AudioParameters* params) const override;
  int32_t GetRecordAudioParameters(AudioParameters* params) const override;
  int32_t SetDefaultAudioRouteToSpeakerphone(bool enable) override;
  int32_t EnableSpeakerphone(bool enable) override;
  int32_t SetAudioSessionOperationRestriction(uint32_t restriction) override;
  int32_t SetDeviceVolumeType(int32_t type) override;

  bool has_virtual_recorder() const { return recorder_ != nullptr; }
  bool has_virtual_player() const { return player_ != nullptr; }

 private:
  bool BothVirtual() const { return recorder_ && player_; }

  AudioDeviceConfig adapter_config_;
  std::unique_ptr<VirtualAudioRecorder> recorder_;
  std::unique_ptr<VirtualAudioPlayer> player_;
  AudioDeviceBuffer* buffer_ = nullptr;
};

}  // namespace webrtc

#endif  // DEVICE_AUDIO_IOS_AUDIO_DEVICE_IOS_ADAPTER_H_
