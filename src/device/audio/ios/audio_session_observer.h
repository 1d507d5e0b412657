// What the platform audio device hears about the audio session, through the
// session delegate adapter. Called on the thread that raised the event.
#ifndef DEVICE_AUDIO_IOS_AUDIO_SESSION_OBSERVER_H_
#define DEVICE_AUDIO_IOS_AUDIO_SESSION_OBSERVER_H_

#include <stdint.h>

namespace webrtc {

class AudioSessionObserver {
 public:
  virtual void OnInterruptionBegin() = 0;
  virtual void OnInterruptionEnd() = 0;
  virtual void OnValidRouteChange(int32_t route_type) = 0;
  virtual void OnDeviceChange(int32_t route_type) = 0;
  virtual void OnCanPlayOrRecordChange(bool can_play_or_record) = 0;
  virtual void OnChangedOutputVolume() = 0;
  virtual void OnRouteConfigurationChange(int32_t route_type) = 0;
  virtual void OnMediaServerReset() = 0;

 protected:
  virtual ~AudioSessionObserver() = default;
};

}  // namespace webrtc

#endif  // DEVICE_AUDIO_IOS_AUDIO_SESSION_OBSERVER_H_
