/*
 * Gives the optional operations of the platform device a body, so that a derived device overrides
 * only what it can do. Apart from the listener setter, the bodies log an error and report failure,
 * with -1 or with false where the result is a bool. They ignore their arguments, write nothing
 * through pointers and change no state, so a caller has to check the return value before it reads
 * an output. The listener setter does real work: it stores the pointer that derived devices can
 * raise events on.
 */
#include "device/audio/audio_device_generic.h"
#include "device/audio/audio_device_log.h"

namespace webrtc {

// Expands to the log expression alone, without a semicolon or a return, so a body that uses it
// must still return its own failure value. The text does not name the operation, and it is logged
// again on every call that reaches a fallback.
#define NOT_SUPPORTED() RTC_LOG(LS_ERROR) << "Not supported on this platform"

int32_t AudioDeviceGeneric::ActiveAudioLayer(int32_t*) const {
  NOT_SUPPORTED();
  return -1;
}

// The configuration is dropped, not stored, so a device that wants to keep a copy has to override
// this.
int32_t AudioDeviceGeneric::SetConfig(const AudioDeviceConfig&) {
  NOT_SUPPORTED();
  return -1;
}

// Replaces the previous listener without taking ownership, and passing null puts the member back
// to its initial state. There is no lock here, so callers must not change the listener while
// another thread is raising events on it. The cast hands the log only the address; the listener
// itself is not touched.
void AudioDeviceGeneric::SetAudioDeviceEventListener(
    IAudioDeviceEventListener* listener) {
  event_listener_ = listener;
  RTC_LOG(LS_INFO) << "AudioDeviceEventListener: "
                   << static_cast<const void*>(listener);
}

// The failure value shares the return type with the count. A signed loop such as index < -1 runs
// zero times, but compared with a uint32_t the -1 converts to 4294967295, so test for a negative
// result first.
int16_t AudioDeviceGeneric::PlayoutDevices() {
  NOT_SUPPORTED();
  return -1;
}

int16_t AudioDeviceGeneric::RecordingDevices() {
  NOT_SUPPORTED();
  return -1;
}

// Neither buffer is written, not even with a terminating zero, so an uninitialized array must not
// be read as a string after -1.
int32_t AudioDeviceGeneric::PlayoutDeviceName(uint16_t, char*, char*) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::RecordingDeviceName(uint16_t, char*, char*) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::PlayoutDeviceReserved(int32_t) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::RecordingDeviceReserved(int32_t) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::SetPlayoutDevice(uint16_t) {
  NOT_SUPPORTED();
  return -1;
}

// A separate fallback from the index overload above: a device that overrides only one of the two
// still fails when it is called with the other argument type.
int32_t AudioDeviceGeneric::SetPlayoutDevice(WindowsDeviceType) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::SetRecordingDevice(uint16_t) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::SetRecordingDevice(WindowsDeviceType) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::PlayoutIsAvailable(bool*) {
  NOT_SUPPORTED();
  return -1;
}

// The flag behind the pointer keeps its old value. Callers should treat -1 as unavailable instead
// of reading the flag.
int32_t AudioDeviceGeneric::RecordingIsAvailable(bool*) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::SetAGC(bool) {
  NOT_SUPPORTED();
  return -1;
}

// False can mean that the control is off or that it is unsupported; only the logged error tells
// the two apart.
bool AudioDeviceGeneric::AGC() const {
  NOT_SUPPORTED();
  return false;
}

int32_t AudioDeviceGeneric::SetWaveOutVolume(uint16_t, uint16_t) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::WaveOutVolume(uint16_t*, uint16_t*) const {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::InitSpeaker() {
  NOT_SUPPORTED();
  return -1;
}

bool AudioDeviceGeneric::SpeakerIsInitialized() const {
  NOT_SUPPORTED();
  return false;
}

int32_t AudioDeviceGeneric::InitMicrophone() {
  NOT_SUPPORTED();
  return -1;
}

bool AudioDeviceGeneric::MicrophoneIsInitialized() const {
  NOT_SUPPORTED();
  return false;
}

int32_t AudioDeviceGeneric::SpeakerVolumeIsAvailable(bool*) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::SetSpeakerVolume(uint32_t) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::SpeakerVolume(uint32_t*) const {
  NOT_SUPPORTED();
  return -1;
}

// With no maximum written, a caller that scales a level to the device range must check this
// result, and that of the minimum below, before doing the arithmetic.
int32_t AudioDeviceGeneric::MaxSpeakerVolume(uint32_t*) const {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::MinSpeakerVolume(uint32_t*) const {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::SpeakerVolumeStepSize(uint16_t*) const {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::MicrophoneVolumeIsAvailable(bool*) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::SetMicrophoneVolume(uint32_t) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::MicrophoneVolume(uint32_t*) const {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::MaxMicrophoneVolume(uint32_t*) const {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::MinMicrophoneVolume(uint32_t*) const {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::MicrophoneVolumeStepSize(uint16_t*) const {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::SpeakerMuteIsAvailable(bool*) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::SetSpeakerMute(bool) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::SpeakerMute(bool*) const {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::MicrophoneMuteIsAvailable(bool*) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::SetMicrophoneMute(bool) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::MicrophoneMute(bool*) const {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::MicrophoneBoostIsAvailable(bool*) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::SetMicrophoneBoost(bool) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::MicrophoneBoost(bool*) const {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::MicrophoneBoostLevel(float*) const {
  NOT_SUPPORTED();
  return -1;
}

// The three outputs stay untouched together, so one check of the result covers them.
int32_t AudioDeviceGeneric::MicrophoneBoostLevelRange(float*,
                                                      float*,
                                                      float*) const {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::SetMicrophoneBoostLevel(float) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::StereoPlayoutIsAvailable(bool*) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::SetStereoPlayout(bool) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::StereoPlayout(bool*) const {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::StereoRecordingIsAvailable(bool*) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::SetStereoRecording(bool) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::StereoRecording(bool*) const {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::SetPlayoutBuffer(BufferType, uint16_t) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::PlayoutBuffer(BufferType*, uint16_t*) const {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::PlayoutDelay(uint16_t*) const {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::RecordingDelay(uint16_t*) const {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::CPULoad(uint16_t*) const {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::SetRecordingSampleRate(uint32_t) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::SetPlayoutSampleRate(uint32_t) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::SetLoudspeakerStatus(bool) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::GetLoudspeakerStatus(bool*) const {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::SoundDeviceControl(unsigned int,
                                               unsigned int,
                                               unsigned int,
                                               unsigned int) {
  NOT_SUPPORTED();
  return -1;
}

// Answering false agrees with EnableBuiltInAEC failing below, so a caller that asks first can skip
// the enable call. Asking still logs an error, which matters if a caller polls. A device that
// supports the feature has to override both.
bool AudioDeviceGeneric::BuiltInAECIsAvailable() const {
  NOT_SUPPORTED();
  return false;
}

bool AudioDeviceGeneric::BuiltInAGCIsAvailable() const {
  NOT_SUPPORTED();
  return false;
}

bool AudioDeviceGeneric::BuiltInNSIsAvailable() const {
  NOT_SUPPORTED();
  return false;
}

int32_t AudioDeviceGeneric::EnableBuiltInAEC(bool) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::EnableBuiltInAGC(bool) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::EnableBuiltInNS(bool) {
  NOT_SUPPORTED();
  return -1;
}

bool AudioDeviceGeneric::IsHardwareEarbackSupported() const {
  NOT_SUPPORTED();
  return false;
}

int32_t AudioDeviceGeneric::EnableHardwareEarback(bool) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::SetHardwareEarbackVolume(int32_t) {
  NOT_SUPPORTED();
  return -1;
}

// A default-constructed AudioParameters still holds zeros after the failure, so a caller must not
// divide by its sample rate or buffer sizes without checking the result.
int32_t AudioDeviceGeneric::GetPlayoutAudioParameters(AudioParameters*) const {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::GetRecordAudioParameters(AudioParameters*) const {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::SetDefaultAudioRouteToSpeakerphone(bool) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::EnableSpeakerphone(bool) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::ResetSpeakerphone(bool) {
  NOT_SUPPORTED();
  return -1;
}

bool AudioDeviceGeneric::SpeakerphoneIsDefaultRoute() const {
  NOT_SUPPORTED();
  return false;
}

int32_t AudioDeviceGeneric::SetAudioSessionOperationRestriction(uint32_t) {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::SetDeviceVolumeType(int32_t) {
  NOT_SUPPORTED();
  return -1;
}

// With no return value, the log entry is the only sign that the state was ignored.
void AudioDeviceGeneric::SetBackgroundState(bool) {
  NOT_SUPPORTED();
}

// Does not fall back to stopping and restarting: recording is left as it was, and the caller
// decides what to do with the -1.
int32_t AudioDeviceGeneric::ResetRecording() {
  NOT_SUPPORTED();
  return -1;
}

int32_t AudioDeviceGeneric::ResetPlayout() {
  NOT_SUPPORTED();
  return -1;
}

}  // namespace webrtc
