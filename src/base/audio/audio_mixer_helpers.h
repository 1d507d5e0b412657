// Frame-level helpers of the audio mixer: a peak level to rank sources by, a
// linear gain ramp for sources entering or leaving the mix, and remixing to
// the mixer's channel count. All work in place on one AudioFrame.
#ifndef BASE_AUDIO_AUDIO_MIXER_HELPERS_H_
#define BASE_AUDIO_AUDIO_MIXER_HELPERS_H_

#include <stddef.h>
#include <stdint.h>

#include "base/audio/audio_frame.h"

namespace webrtc {

// Peak |x| (capped at 32767) over the first samples_per_channel_ entries of
// the data; 0 for a muted frame. A peak, despite the name.
uint32_t AudioMixerCalculateEnergy(const AudioFrame& frame);

// Scales the frame by a gain moving linearly from start_gain towards
// target_gain. Returns the sum of the squared scaled first-channel samples
// when compute_energy is set, else 0. Gains outside 0..1 are clamped so the
// scaled samples stay within 16 bits.
uint32_t Ramp(AudioFrame* frame,
              bool compute_energy,
              float start_gain,
              float target_gain);

// 1 -> 2 and 2 -> 1 channels; any other combination leaves the frame as it is.
void RemixFrame(size_t target_number_of_channels, AudioFrame* frame);

}  // namespace webrtc

#endif  // BASE_AUDIO_AUDIO_MIXER_HELPERS_H_
