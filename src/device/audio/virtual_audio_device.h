// A platform device made of the virtual recorder and player alone: the
// module's platform device on a host without the platform audio unit. Its
// formats come from the configuration's external recorder and player fields.
#ifndef DEVICE_AUDIO_VIRTUAL_AUDIO_DEVICE_H_
#define DEVICE_AUDIO_VIRTUAL_AUDIO_DEVICE_H_

#include <memory>

#include "device/audio/audio_device_generic.h"
#include "device/audio/virtual_audio_player.h"
#include "device/audio/virtual_audio_recorder.h"

namespace webrtc {

// Holds the configuration and a borrowed buffer, and owns the recorder and player that do the
// work. Requests that would need real hardware get fixed answers inline: one device in each
// direction, selection and routing calls that succeed without effect, and no built-in echo
// cancellation. The class has no lock of its own, so callers must not run Init or Terminate
// alongside other calls.
class VirtualAudioDevice : public AudioDeviceGeneric {
 public:
  VirtualAudioDevice();
  ~VirtualAudioDevice() override;

  int32_t ActiveAudioLayer(int32_t* audio_layer) const override;
  int32_t SetConfig(const AudioDeviceConfig& config) override;
  void AttachAudioBuffer(AudioDeviceBuffer* audio_buffer) override;
  // Makes the recorder and the player from the configuration.
  InitStatus Init() override;
  int32_t Terminate() override;
  bool Initialized() const override { return initialized_; }

  // One device per direction is reported even before Init. The name and selection methods ignore
  // the index they are given.
  int16_t PlayoutDevices() override { return 1; }
  int16_t RecordingDevices() override { return 1; }
  int32_t PlayoutDeviceName(uint16_t index,
                            char name[kAdmMaxDeviceNameSize],
                            char guid[kAdmMaxGuidSize]) override;
  int32_t RecordingDeviceName(uint16_t index,
                              char name[kAdmMaxDeviceNameSize],
                              char guid[kAdmMaxGuidSize]) override;
  int32_t PlayoutDeviceReserved(int32_t) override { return 0; }
  int32_t RecordingDeviceReserved(int32_t) override { return 0; }
  // Accepts any index without a range check, as there is nothing to choose between.
  int32_t SetPlayoutDevice(uint16_t) override { return 0; }
  int32_t SetPlayoutDevice(WindowsDeviceType) override { return 0; }
  int32_t SetRecordingDevice(uint16_t) override { return 0; }
  int32_t SetRecordingDevice(WindowsDeviceType) override { return 0; }
  int32_t PlayoutIsAvailable(bool* available) override;
  int32_t RecordingIsAvailable(bool* available) override;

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

  int32_t InitSpeaker() override { return 0; }
  // True from construction on, because the virtual device has no speaker to prepare; the
  // microphone is treated alike.
  bool SpeakerIsInitialized() const override { return true; }
  int32_t InitMicrophone() override { return 0; }
  bool MicrophoneIsInitialized() const override { return true; }
  int32_t StereoPlayoutIsAvailable(bool* available) override;
  // Succeeds without storing the request. The channel count is fixed by the configuration, and
  // StereoPlayout keeps reporting that.
  int32_t SetStereoPlayout(bool enable) override { return 0; }
  int32_t StereoPlayout(bool* enabled) const override;
  int32_t StereoRecordingIsAvailable(bool* available) override;
  int32_t SetStereoRecording(bool enable) override { return 0; }
  int32_t StereoRecording(bool* enabled) const override;
  int32_t PlayoutDelay(uint16_t* delay_ms) const override;
  int32_t RecordingDelay(uint16_t* delay_ms) const override;
  int32_t GetLoudspeakerStatus(bool* enabled) const override;
  bool BuiltInAECIsAvailable() const override { return false; }
  // Fails for false as well as true, in line with the availability answer above.
  int32_t EnableBuiltInAEC(bool) override { return -1; }
  int32_t GetPlayoutAudioParameters(AudioParameters* params) const override;
  int32_t GetRecordAudioParameters(AudioParameters* params) const override;
  // The routing calls report success but keep no state, so SpeakerphoneIsDefaultRoute stays false
  // after them.
  int32_t SetDefaultAudioRouteToSpeakerphone(bool) override { return 0; }
  int32_t EnableSpeakerphone(bool) override { return 0; }
  int32_t ResetSpeakerphone(bool) override { return 0; }
  bool SpeakerphoneIsDefaultRoute() const override { return false; }
  int32_t SetAudioSessionOperationRestriction(uint32_t) override { return 0; }
  int32_t SetDeviceVolumeType(int32_t) override { return 0; }

  // Stop, initialise and start the direction again.
  int32_t ResetRecording() override;
  int32_t ResetPlayout() override;

  // Null before Init and after Terminate. The device keeps ownership, so a pointer taken earlier
  // dangles once Terminate has run.
  VirtualAudioPlayer* player() { return player_.get(); }
  VirtualAudioRecorder* recorder() { return recorder_.get(); }

 private:
  // Read by Init to build the recorder and player, and directly by the stereo and format queries.
  // Those queries therefore show a new configuration at once, while existing objects keep the
  // values they were built with.
  AudioDeviceConfig config_;
  // Not owned. Init fails while this is null.
  AudioDeviceBuffer* audio_buffer_ = nullptr;
  std::unique_ptr<VirtualAudioPlayer> player_;
  std::unique_ptr<VirtualAudioRecorder> recorder_;
  // Set once both objects are ready and cleared after both are released. While it is true, player_
  // and recorder_ are non-null, which Terminate relies on.
  bool initialized_ = false;
};

}  // namespace webrtc

#endif  // DEVICE_AUDIO_VIRTUAL_AUDIO_DEVICE_H_
