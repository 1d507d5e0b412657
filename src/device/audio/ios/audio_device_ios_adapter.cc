/*
 * Sends each audio device call either to a virtual recorder or player or to the inherited audio
 * unit device, depending on whether recorder_ or player_ exists. Init creates the virtual devices
 * from the stored configuration and hands them buffer_, so SetConfig and AttachAudioBuffer have to
 * come first. Recording calls look at recorder_, playout calls at player_, and session-wide
 * settings are dropped when both exist. The virtual devices are released in the destructor, so
 * Terminate does not change the routing.
 */
#include "device/audio/ios/audio_device_ios_adapter.h"

#include "base/rtc_base/logging.h"
#include "device/audio/virtual_audio_player.h"
#include "device/audio/virtual_audio_recorder.h"

namespace webrtc {

AudioDeviceIOSAdapter::AudioDeviceIOSAdapter() = default;

AudioDeviceIOSAdapter::~AudioDeviceIOSAdapter() {
  // The base destructor can no longer reach these overrides, so the virtual
  // devices' threads are stopped here.
  Terminate();
  // Released after Terminate, which reads both pointers: with them already null it would take the
  // base path even for a fully virtual setup.
  recorder_.reset();
  player_.reset();
}

int32_t AudioDeviceIOSAdapter::SetConfig(const AudioDeviceConfig& config) {
  // Init reads the flags from this copy. Clearing a flag after Init does not remove a device that
  // already exists.
  adapter_config_ = config;
  return AudioDeviceIOS::SetConfig(config);
}

void AudioDeviceIOSAdapter::AttachAudioBuffer(AudioDeviceBuffer* audio_buffer) {
  buffer_ = audio_buffer;
  // Before Init neither pointer is set, so the base gets the buffer even when the configuration
  // asks for two virtual devices.
  if (!BothVirtual())
    AudioDeviceIOS::AttachAudioBuffer(audio_buffer);
}

AudioDeviceGeneric::InitStatus AudioDeviceIOSAdapter::Init() {
  if (adapter_config_.use_external_audio_recorder && !recorder_) {
    recorder_ = std::make_unique<VirtualAudioRecorder>(
        adapter_config_.external_audio_record_samplerate,
        adapter_config_.external_audio_record_channels);
    recorder_->AttachAudioBuffer(buffer_);
    recorder_->Init();
  }
  if (adapter_config_.use_external_audio_player && !player_) {
    player_ = std::make_unique<VirtualAudioPlayer>(
        adapter_config_.external_audio_play_samplerate,
        adapter_config_.external_audio_play_channels);
    player_->AttachAudioBuffer(buffer_);
    player_->Init();
  }
  if (!BothVirtual())
    AudioDeviceIOS::Init();
  return InitStatus::OK;
}

int32_t AudioDeviceIOSAdapter::Terminate() {
  if (recorder_)
    recorder_->Terminate();
  if (player_)
    player_->Terminate();
  if (!BothVirtual())
    AudioDeviceIOS::Terminate();
  return 0;
}

bool AudioDeviceIOSAdapter::Initialized() const {
  // The base counts unless both devices are virtual. With a recorder alone, recorder and base must
  // both be ready; with a player alone, player and base; with neither, the base by itself.
  if (recorder_) {
    return recorder_->RecordingIsInitialized() &&
           (player_ ? player_->PlayoutIsInitialized()
                    : AudioDeviceIOS::Initialized());
  }
  return (player_ ? player_->PlayoutIsInitialized() : true) &&
         AudioDeviceIOS::Initialized();
}

int32_t AudioDeviceIOSAdapter::InitPlayout() {
  return player_ ? player_->InitPlayout() : AudioDeviceIOS::InitPlayout();
}
bool AudioDeviceIOSAdapter::PlayoutIsInitialized() const {
  return player_ ? player_->PlayoutIsInitialized()
                 : AudioDeviceIOS::PlayoutIsInitialized();
}
int32_t AudioDeviceIOSAdapter::InitRecording() {
  return recorder_ ? recorder_->InitRecording()
                   : AudioDeviceIOS::InitRecording();
}
bool AudioDeviceIOSAdapter::RecordingIsInitialized() const {
  return recorder_ ? recorder_->RecordingIsInitialized()
                   : AudioDeviceIOS::RecordingIsInitialized();
}
int32_t AudioDeviceIOSAdapter::StartPlayout() {
  return player_ ? player_->StartPlayout() : AudioDeviceIOS::StartPlayout();
}
int32_t AudioDeviceIOSAdapter::StopPlayout() {
  return player_ ? player_->StopPlayout() : AudioDeviceIOS::StopPlayout();
}
bool AudioDeviceIOSAdapter::Playing() const {
  return player_ ? player_->Playing() : AudioDeviceIOS::Playing();
}
int32_t AudioDeviceIOSAdapter::StartRecording() {
  return recorder_ ? recorder_->StartRecording()
                   : AudioDeviceIOS::StartRecording();
}
int32_t AudioDeviceIOSAdapter::StopRecording() {
  return recorder_ ? recorder_->StopRecording()
                   : AudioDeviceIOS::StopRecording();
}
bool AudioDeviceIOSAdapter::Recording() const {
  return recorder_ ? recorder_->Recording() : AudioDeviceIOS::Recording();
}

int32_t AudioDeviceIOSAdapter::PlayoutDelay(uint16_t* delay_ms) const {
  // Succeeds without writing delay_ms, so a caller that passed in 77 still reads 77. Set the
  // variable before the call.
  if (player_)
    return 0;
  return AudioDeviceIOS::PlayoutDelay(delay_ms);
}
int32_t AudioDeviceIOSAdapter::RecordingDelay(uint16_t* delay_ms) const {
  if (recorder_)
    return 0;
  return AudioDeviceIOS::RecordingDelay(delay_ms);
}

int32_t AudioDeviceIOSAdapter::SetLoudspeakerStatus(bool enable) {
  // The requested value is dropped when playout is virtual, so GetLoudspeakerStatus still reports
  // false after enabling.
  return player_ ? 0 : AudioDeviceIOS::SetLoudspeakerStatus(enable);
}
int32_t AudioDeviceIOSAdapter::GetLoudspeakerStatus(bool* enabled) const {
  if (player_) {
    // A defined answer: a virtual player has no loudspeaker.
    *enabled = false;
    return 0;
  }
  return AudioDeviceIOS::GetLoudspeakerStatus(enabled);
}

int32_t AudioDeviceIOSAdapter::ResetRecording() {
  // A base reset would stop and restart playout as well; returning here leaves an audio unit that
  // is playing undisturbed.
  if (recorder_) {
    RTC_LOG(LS_INFO) << "ResetRecording"
                     << " virtual device, no need to reset.";
    return 0;
  }
  return AudioDeviceIOS::ResetRecording();
}
int32_t AudioDeviceIOSAdapter::ResetPlayout() {
  if (player_) {
    RTC_LOG(LS_INFO) << "ResetPlayout"
                     << " virtual device, no need to reset.";
    return 0;
  }
  return AudioDeviceIOS::ResetPlayout();
}

int32_t AudioDeviceIOSAdapter::GetPlayoutAudioParameters(
    AudioParameters* params) const {
  if (player_) {
    // The virtual player's format rather than whatever the caller held.
    const int rate = player_->sample_rate();
    *params = {rate, player_->channels(), static_cast<size_t>(rate / 100),
               static_cast<size_t>(rate / 100)};
    return 0;
  }
  return AudioDeviceIOS::GetPlayoutAudioParameters(params);
}
int32_t AudioDeviceIOSAdapter::GetRecordAudioParameters(
    AudioParameters* params) const {
  if (recorder_) {
    // The last two fields are 10 ms of samples per channel: 16000 / 100 gives 160. Integer
    // division drops the rest, so 11025 gives 110.
    const int rate = recorder_->sample_rate();
    *params = {rate, recorder_->channels(), static_cast<size_t>(rate / 100),
               static_cast<size_t>(rate / 100)};
    return 0;
  }
  return AudioDeviceIOS::GetRecordAudioParameters(params);
}

int32_t AudioDeviceIOSAdapter::SetDefaultAudioRouteToSpeakerphone(bool enable) {
  // Reaches the base even with a virtual player alone, unlike EnableSpeakerphone; the base just
  // records the wanted route.
  return BothVirtual()
             ? 0
             : AudioDeviceIOS::SetDefaultAudioRouteToSpeakerphone(enable);
}
int32_t AudioDeviceIOSAdapter::EnableSpeakerphone(bool enable) {
  return player_ ? 0 : AudioDeviceIOS::EnableSpeakerphone(enable);
}
int32_t AudioDeviceIOSAdapter::SetAudioSessionOperationRestriction(
    uint32_t restriction) {
  return BothVirtual()
             ? 0
             : AudioDeviceIOS::SetAudioSessionOperationRestriction(restriction);
}
int32_t AudioDeviceIOSAdapter::SetDeviceVolumeType(int32_t type) {
  // The base ends this call in ResetRecording, which is virtual and so comes back to the override
  // above; with a virtual recorder alone the new type is stored but no reset takes place.
  return BothVirtual() ? 0 : AudioDeviceIOS::SetDeviceVolumeType(type);
}

}  // namespace webrtc
