/*
 * Measures, fades and remixes one AudioFrame in place. A muted frame is recognised by its flag:
 * its level is 0 and a ramp skips it, so its samples are not read. Sample counts are capped by the
 * frame's storage as well as taken from its fields. Channel changes are handed to AudioChannelOps,
 * whose result codes are dropped, so num_channels_ afterwards tells whether a remix took place.
 */
#include "base/audio/audio_mixer_helpers.h"

#include <algorithm>

#include "base/audio/channel_ops.h"
#include "base/audio/signal_processing.h"

namespace webrtc {

uint32_t AudioMixerCalculateEnergy(const AudioFrame& frame) {
  if (frame.muted_)
    return 0;
  const size_t n =
      std::min(frame.samples_per_channel_, AudioFrame::kMaxDataSizeSamples);
  return static_cast<uint32_t>(SplMaxAbsValue16(frame.data_, n));
}

uint32_t Ramp(AudioFrame* frame,
              bool compute_energy,
              float start_gain,
              float target_gain) {
  // Equal gains return before the clamp and before any scaling: 0.5 to 0.5 leaves the samples as
  // they are and reports 0.
  if (start_gain == target_gain || frame->muted_ ||
      frame->samples_per_channel_ == 0 || frame->num_channels_ == 0) {
    return 0;
  }
  // Never walk past the frame's storage, whatever its counts claim.
  const size_t channels = frame->num_channels_;
  const size_t samples = std::min(frame->samples_per_channel_,
                                  AudioFrame::kMaxDataSizeSamples / channels);
  if (samples == 0)
    return 0;
  start_gain = std::clamp(start_gain, 0.0f, 1.0f);
  target_gain = std::clamp(target_gain, 0.0f, 1.0f);
  // The gain steps after each sample frame, so the last frame stays one step short of the target:
  // 1 to 0 over 4 frames gives 1, 0.75, 0.5, 0.25.
  const float increment = (target_gain - start_gain) /
                          static_cast<float>(frame->samples_per_channel_);
  float gain = start_gain;
  uint32_t energy = 0;
  for (size_t i = 0; i < samples; ++i) {
    for (size_t c = 0; c < channels; ++c) {
      int16_t& x = frame->data_[i * channels + c];
      x = static_cast<int16_t>(gain * static_cast<float>(x));
    }
    if (compute_energy) {
      const int32_t s = frame->data_[i * channels];
      energy += static_cast<uint32_t>(s * s);
    }
    gain += increment;
  }
  return compute_energy ? energy : 0;
}

void RemixFrame(size_t target_number_of_channels, AudioFrame* frame) {
  if (target_number_of_channels == 2 && frame->num_channels_ == 1)
    AudioChannelOps::UpmixMonoToStereo(frame);
  else if (target_number_of_channels == 1 && frame->num_channels_ == 2)
    AudioChannelOps::DownmixStereoToMono(frame);
}

}  // namespace webrtc
