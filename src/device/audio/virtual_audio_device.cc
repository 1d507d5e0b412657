/*
 * Forwards device operations to a virtual recorder and a virtual player that exist only between
 * Init and Terminate. SetConfig and AttachAudioBuffer come first, since Init builds both objects
 * from what they stored. Without those objects, initialising, starting or resetting a direction
 * returns -1, stopping it returns 0, and the state queries return false.
 */
#include "device/audio/virtual_audio_device.h"

#include <cstdio>

#include "device/audio/audio_device_buffer.h"
#include "device/audio/audio_device_log.h"

namespace webrtc {

namespace {

void FillParameters(int rate, size_t channels, AudioParameters* params) {
  params->sample_rate = rate;
  params->channels = channels;
  // Both sizes are one 10 ms block per channel: 48000 gives 480 and 44100 gives 441. The division
  // drops any remainder, so 11025 gives 110.
  params->frames_per_buffer = static_cast<size_t>(rate / 100);
  params->frames_per_10ms_buffer = static_cast<size_t>(rate / 100);
}

// Either output may be null and is then skipped. A non-null one must have the full size named
// here; snprintf cuts a longer text and still terminates it.
int32_t WriteName(const char* text, char* name, char* guid) {
  if (name)
    snprintf(name, kAdmMaxDeviceNameSize, "%s", text);
  if (guid)
    snprintf(guid, kAdmMaxGuidSize, "%s", text);
  return 0;
}

}  // namespace

VirtualAudioDevice::VirtualAudioDevice() = default;

VirtualAudioDevice::~VirtualAudioDevice() {
  // Does nothing if Init never succeeded or Terminate has already run.
  Terminate();
}

int32_t VirtualAudioDevice::ActiveAudioLayer(int32_t* audio_layer) const {
  *audio_layer = 0;
  return 0;
}

int32_t VirtualAudioDevice::SetConfig(const AudioDeviceConfig& config) {
  config_ = config;
  return 0;
}

void VirtualAudioDevice::AttachAudioBuffer(AudioDeviceBuffer* audio_buffer) {
  // Only the pointer is kept, and Init hands it on to the recorder and player, so the buffer has
  // to outlive their use of it.
  audio_buffer_ = audio_buffer;
}

AudioDeviceGeneric::InitStatus VirtualAudioDevice::Init() {
  // A repeated Init keeps the existing recorder and player. A configuration set in the meantime
  // reaches them only after Terminate and another Init.
  if (initialized_)
    return OK;
  // Refused before anything is created, so a later Init with a buffer attached starts afresh.
  if (audio_buffer_ == nullptr)
    return OTHER_ERROR;
  recorder_ = std::make_unique<VirtualAudioRecorder>(
      config_.external_audio_record_samplerate,
      config_.external_audio_record_channels);
  player_ = std::make_unique<VirtualAudioPlayer>(
      config_.external_audio_play_samplerate,
      config_.external_audio_play_channels);
  recorder_->AttachAudioBuffer(audio_buffer_);
  player_->AttachAudioBuffer(audio_buffer_);
  recorder_->Init();
  player_->Init();
  initialized_ = true;
  return OK;
}

int32_t VirtualAudioDevice::Terminate() {
  // Also keeps the calls below from reaching null pointers, and makes a second Terminate harmless.
  if (!initialized_)
    return 0;
  recorder_->Terminate();
  player_->Terminate();
  recorder_.reset();
  player_.reset();
  initialized_ = false;
  return 0;
}

int32_t VirtualAudioDevice::PlayoutDeviceName(uint16_t,
                                              char name[kAdmMaxDeviceNameSize],
                                              char guid[kAdmMaxGuidSize]) {
  return WriteName("virtual player", name, guid);
}

int32_t VirtualAudioDevice::RecordingDeviceName(
    uint16_t,
    char name[kAdmMaxDeviceNameSize],
    char guid[kAdmMaxGuidSize]) {
  return WriteName("virtual recorder", name, guid);
}

int32_t VirtualAudioDevice::PlayoutIsAvailable(bool* available) {
  *available = true;
  return 0;
}

int32_t VirtualAudioDevice::RecordingIsAvailable(bool* available) {
  *available = true;
  return 0;
}

int32_t VirtualAudioDevice::InitPlayout() {
  return player_ ? player_->InitPlayout() : -1;
}
bool VirtualAudioDevice::PlayoutIsInitialized() const {
  return player_ && player_->PlayoutIsInitialized();
}
int32_t VirtualAudioDevice::InitRecording() {
  return recorder_ ? recorder_->InitRecording() : -1;
}
bool VirtualAudioDevice::RecordingIsInitialized() const {
  return recorder_ && recorder_->RecordingIsInitialized();
}
int32_t VirtualAudioDevice::StartPlayout() {
  return player_ ? player_->StartPlayout() : -1;
}
int32_t VirtualAudioDevice::StopPlayout() {
  // Without a player there is nothing to stop, so this counts as success, unlike a start.
  return player_ ? player_->StopPlayout() : 0;
}
bool VirtualAudioDevice::Playing() const {
  return player_ && player_->Playing();
}
int32_t VirtualAudioDevice::StartRecording() {
  return recorder_ ? recorder_->StartRecording() : -1;
}
int32_t VirtualAudioDevice::StopRecording() {
  return recorder_ ? recorder_->StopRecording() : 0;
}
bool VirtualAudioDevice::Recording() const {
  return recorder_ && recorder_->Recording();
}

int32_t VirtualAudioDevice::StereoPlayoutIsAvailable(bool* available) {
  *available = true;
  return 0;
}
// Follows the configured channel count and nothing else: exactly 2 is stereo, and SetStereoPlayout
// does not change the answer.
int32_t VirtualAudioDevice::StereoPlayout(bool* enabled) const {
  *enabled = config_.external_audio_play_channels == 2;
  return 0;
}
int32_t VirtualAudioDevice::StereoRecordingIsAvailable(bool* available) {
  *available = true;
  return 0;
}
int32_t VirtualAudioDevice::StereoRecording(bool* enabled) const {
  *enabled = config_.external_audio_record_channels == 2;
  return 0;
}
int32_t VirtualAudioDevice::PlayoutDelay(uint16_t* delay_ms) const {
  *delay_ms = 0;
  return 0;
}
int32_t VirtualAudioDevice::RecordingDelay(uint16_t* delay_ms) const {
  *delay_ms = 0;
  return 0;
}

int32_t VirtualAudioDevice::GetLoudspeakerStatus(bool* enabled) const {
  // No loudspeaker to report: a defined answer rather than the caller's
  // untouched variable.
  *enabled = false;
  return 0;
}

int32_t VirtualAudioDevice::GetPlayoutAudioParameters(
    AudioParameters* params) const {
  // Read from the configuration, not from the player, so it answers before Init as well.
  FillParameters(config_.external_audio_play_samplerate,
                 static_cast<size_t>(config_.external_audio_play_channels),
                 params);
  return 0;
}

int32_t VirtualAudioDevice::GetRecordAudioParameters(
    AudioParameters* params) const {
  FillParameters(config_.external_audio_record_samplerate,
                 static_cast<size_t>(config_.external_audio_record_channels),
                 params);
  return 0;
}

int32_t VirtualAudioDevice::ResetRecording() {
  if (!recorder_)
    return -1;
  // Stopping comes first so that initialisation begins from a stopped recorder. The previous state
  // is not consulted: a recorder that was idle is started too, and a failed initialisation returns
  // without starting it.
  recorder_->StopRecording();
  if (recorder_->InitRecording() != 0)
    return -1;
  return recorder_->StartRecording();
}

int32_t VirtualAudioDevice::ResetPlayout() {
  if (!player_)
    return -1;
  // Same sequence as ResetRecording, on the player alone; recording is not disturbed.
  player_->StopPlayout();
  if (player_->InitPlayout() != 0)
    return -1;
  return player_->StartPlayout();
}

}  // namespace webrtc
