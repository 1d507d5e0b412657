// One block of interleaved 16-bit audio as the mixer and the channel
// operations see it.
#ifndef BASE_AUDIO_AUDIO_FRAME_H_
#define BASE_AUDIO_AUDIO_FRAME_H_

#include <stddef.h>
#include <stdint.h>

namespace webrtc {

class AudioFrame {
 public:
  // Capacity in samples over all channels (60 ms of stereo 32 kHz audio).
  static constexpr size_t kMaxDataSizeSamples = 3840;

  size_t samples_per_channel_ = 0;
  size_t num_channels_ = 0;
  // The rate the samples were made at; 0 when unknown.
  int sample_rate_hz_ = 0;
  // Sample i of channel c lies at index i * num_channels_ + c.
  int16_t data_[kMaxDataSizeSamples] = {};
  // A muted frame's data is treated as silence and is never touched.
  bool muted_ = false;
};

}  // namespace webrtc

#endif  // BASE_AUDIO_AUDIO_FRAME_H_
