/*
 * Receives the audio session's delegate callbacks and passes them to one AudioSessionObserver,
 * dropping the session pointer and the details the observer has no parameter for, such as the
 * resume flag and the volume value. Route changes take a longer path: the route is first reduced
 * to a single number, then the reason picks which observer method gets it. The adapter keeps no
 * state besides the observer pointer.
 */
#include "device/audio/ios/rtc_audio_session_delegate_adapter.h"

#include "base/rtc_base/checks.h"

namespace webrtc {

RTCAudioSessionDelegateAdapter::RTCAudioSessionDelegateAdapter(
    AudioSessionObserver* observer)
    : observer_(observer) {
  // The callbacks below use observer_ without a null check, so a null pointer has to stop here.
  RTC_CHECK(observer) << "Invalid parameter not satisfying: observer";
}

// Each loop lets the last recognised port win; port types it doesn't list leave the value
// unchanged.
int32_t RTCAudioSessionDelegateAdapter::GetRouteTypeFromRouteDescription(
    const platform::AudioSessionRoute& route) {
  using namespace platform;  // NOLINT: port type names
  int32_t in = 0;
  for (const auto& port : route.inputs) {
    if (port.type == kAudioSessionPortBuiltInMic)
      in = 0;
    else if (port.type == kAudioSessionPortHeadsetMic)
      in = 3;
    else if (port.type == kAudioSessionPortBluetoothLE ||
             port.type == kAudioSessionPortBluetoothHFP ||
             port.type == kAudioSessionPortBluetoothA2DP)
      in = 1;
  }
  int32_t out = 0;
  for (const auto& port : route.outputs) {
    if (port.type == kAudioSessionPortBuiltInSpeaker)
      out = 5;
    else if (port.type == kAudioSessionPortBuiltInReceiver)
      out = 4;
    else if (port.type == kAudioSessionPortHeadphones)
      out = 3;
    else if (port.type == kAudioSessionPortBluetoothA2DP ||
             port.type == kAudioSessionPortBluetoothHFP ||
             port.type == kAudioSessionPortBluetoothLE)
      out = 1;
  }
  if (out == in)
    return out;
  // The sides differ here. Headphones with the built-in mic give out 3, in 0 and so 6; Bluetooth
  // out with a headset mic gives 1, 3 and so 7.
  switch (out) {
    case 4:
    case 5:
      return out;
    case 3:
      return 6;
    case 1:
      return 7;
    default:
      return 0;
  }
}

void RTCAudioSessionDelegateAdapter::audioSessionDidBeginInterruption(
    RTCAudioSession*) {
  observer_->OnInterruptionBegin();
}

void RTCAudioSessionDelegateAdapter::audioSessionDidEndInterruption(
    RTCAudioSession*,
    bool) {
  observer_->OnInterruptionEnd();
}

void RTCAudioSessionDelegateAdapter::audioSessionDidChangeRoute(
    RTCAudioSession*,
    uint32_t reason,
    const platform::AudioSessionRoute& current_route) {
  const int32_t type = GetRouteTypeFromRouteDescription(current_route);
  // Reasons outside these groups are dropped without telling the observer.
  switch (reason) {
    case 0:
    case 3:
    case 4:
    case 6:
    case 7:
      observer_->OnValidRouteChange(type);
      break;
    case 1:
    case 2:
      observer_->OnDeviceChange(type);
      break;
    case 8:
      observer_->OnRouteConfigurationChange(type);
      break;
    default:
      break;
  }
}

void RTCAudioSessionDelegateAdapter::audioSessionMediaServerReset(
    RTCAudioSession*) {
  observer_->OnMediaServerReset();
}

void RTCAudioSessionDelegateAdapter::audioSessionDidChangeCanPlayOrRecord(
    RTCAudioSession*,
    bool can_play_or_record) {
  observer_->OnCanPlayOrRecordChange(can_play_or_record);
}

void RTCAudioSessionDelegateAdapter::audioSessionDidChangeOutputVolume(
    RTCAudioSession*,
    float) {
  observer_->OnChangedOutputVolume();
}

}  // namespace webrtc
