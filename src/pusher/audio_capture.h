// The engine's audio capture steps: the microphone device and the audio
// processor set up, started, stopped and taken down in the order both need.
// The processor exists before the device delivers to it, and the device has
// stopped delivering before the processor goes. Either plugin may be absent;
// a video-only configuration skips every step. The part owns the capture
// source's id in the processor's mixer, which the audio settings address.
#ifndef PUSHER_AUDIO_CAPTURE_H_
#define PUSHER_AUDIO_CAPTURE_H_

#include <atomic>
#include <cstdint>

#include "pusher/part_host.h"
#include "pusher/plugin_set.h"

namespace engine {

class AudioCapture {
 public:
  // `host` outlives the part.
  explicit AudioCapture(PartHost& host) : host_(host) {}
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  // Pusher queue. Each returns 0 or the device's result.
  int Init();
  int Uninit();
  int Start(bool start_device, bool start_playout);
  int Stop();

  // The capture source's id in the mixer, from the last start; from any
  // thread.
  int32_t capture_source_id() const { return capture_source_id_; }

 private:
  AudioDeviceConfig Params() const;

  PartHost& host_;
  // No source until the first start.
  std::atomic<int32_t> capture_source_id_{-111};
};

}  // namespace engine

#endif  // PUSHER_AUDIO_CAPTURE_H_
