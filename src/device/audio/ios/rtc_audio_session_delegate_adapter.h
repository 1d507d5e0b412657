// Turns the session wrapper's delegate calls into AudioSessionObserver calls
// and condenses a route into one route type:
// 0 unknown, 1 Bluetooth in and out, 3 wired headset, 4 receiver,
// 5 speaker, 6 headphones without headset microphone, 7 Bluetooth out with
// another input.
#ifndef DEVICE_AUDIO_IOS_RTC_AUDIO_SESSION_DELEGATE_ADAPTER_H_
#define DEVICE_AUDIO_IOS_RTC_AUDIO_SESSION_DELEGATE_ADAPTER_H_

#include "device/audio/ios/audio_session_observer.h"
#include "device/audio/ios/rtc_audio_session.h"

namespace webrtc {

class RTCAudioSessionDelegateAdapter : public RTCAudioSessionDelegate {
 public:
  // `observer` is required and must outlive the adapter's registration.
  explicit RTCAudioSessionDelegateAdapter(AudioSessionObserver* observer);

  static int32_t GetRouteTypeFromRouteDescription(
      const platform::AudioSessionRoute& route);

  void audioSessionDidBeginInterruption(RTCAudioSession* session) override;
  void audioSessionDidEndInterruption(RTCAudioSession* session,
                                      bool should_resume_session) override;
  void audioSessionDidChangeRoute(
      RTCAudioSession* session,
      uint32_t reason,
      const platform::AudioSessionRoute& current_route) override;
  void audioSessionMediaServerReset(RTCAudioSession* session) override;
  void audioSessionDidChangeCanPlayOrRecord(RTCAudioSession* session,
                                            bool can_play_or_record) override;
  void audioSessionDidChangeOutputVolume(RTCAudioSession* session,
                                         float output_volume) override;

 private:
  AudioSessionObserver* const observer_;
};

}  // namespace webrtc

#endif  // DEVICE_AUDIO_IOS_RTC_AUDIO_SESSION_DELEGATE_ADAPTER_H_
