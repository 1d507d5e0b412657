// The engine's audio capture steps: the microphone device and the audio
// processor set up, started, stopped and taken down in the order both need.
// The processor exists before the device delivers to it, and the device has
// stopped delivering before the processor goes. Either plugin may be absent;
// a video-only configuration skips every step.
#ifndef PUSHER_AUDIO_CAPTURE_H_
#define PUSHER_AUDIO_CAPTURE_H_

#include "pusher/part_host.h"
#include "pusher/plugin_set.h"

namespace engine {

class AudioSettings;

class AudioCapture {
 public:
  // `host` and `settings` outlive the part; the capture source's id in the
  // mixer goes to `settings` when the capture starts.
  AudioCapture(PartHost& host, AudioSettings& settings)
      : host_(host), settings_(settings) {}
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  // Pusher queue. Each returns 0 or the device's result.
  int Init();
  int Uninit();
  int Start(bool start_device, bool start_playout);
  int Stop();

 private:
  AudioDeviceConfig Params() const;

  PartHost& host_;
  AudioSettings& settings_;
};

}  // namespace engine

#endif  // PUSHER_AUDIO_CAPTURE_H_
