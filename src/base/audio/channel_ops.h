// Channel-count changes on raw interleaved 16-bit samples and on AudioFrame
// records. Averages round toward minus infinity.
#ifndef BASE_AUDIO_CHANNEL_OPS_H_
#define BASE_AUDIO_CHANNEL_OPS_H_

#include <stddef.h>
#include <stdint.h>

#include "base/audio/audio_frame.h"

namespace webrtc {

class AudioChannelOps {
 public:
  static void DuplicateMonoToStereo(const int16_t* src,
                                    size_t samples_per_channel,
                                    int16_t* dst);
  // 2 -> 1, 4 -> 2 and 4 -> 1; any other pair writes nothing.
  static void DownmixChannels(const int16_t* src,
                              size_t src_channels,
                              size_t samples_per_channel,
                              size_t dst_channels,
                              int16_t* dst);
  static void DownmixQuadToStereo(const int16_t* src,
                                  size_t samples_per_channel,
                                  int16_t* dst);
  // -1 unless the frame is mono and its stereo form fits below the frame's
  // capacity; a muted frame only changes its channel count.
  static int UpmixMonoToStereo(AudioFrame* frame);
  // -1 unless the frame is stereo.
  static int DownmixStereoToMono(AudioFrame* frame);
};

// The audio device layer's compatibility switch; nothing in the system sets
// it, so this is 0.
int CheckH5CompatibleFlag();

}  // namespace webrtc

#endif  // BASE_AUDIO_CHANNEL_OPS_H_
