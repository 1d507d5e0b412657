/*
 * Pulls each mix into one reused frame, then copies it out as a fixed-size 10 ms block, to a byte
 * buffer or a sample ring. Both paths overwrite that frame, so calls must not overlap.
 */
#include "plugins/audio_process_mixer.h"

#include <algorithm>
#include <cstring>

#include "apm/audio_processing/common/ring_buffer.h"

using webrtc::RingBuf;

namespace audio_process {

// Sizes derive from 10 ms of audio: 48000 Hz stereo gives 480 samples per channel, 960 per block
// and 1920 bytes.
AudioMixerImpl::AudioMixerImpl(int sample_rate, int channels)
    : mixer_(std::make_shared<webrtc::AudioMixerImpl>(
          std::make_unique<duv::DefaultOutputRateCalculator>(),
          true,
          3)),
      sample_rate_(sample_rate),
      channels_(channels),
      samples_per_channel_(sample_rate / 100),
      samples_per_block_(channels * (sample_rate / 100)),
      bytes_per_block_(2 * channels * (sample_rate / 100)) {
  frame_.timestamp_ = 0xFFFFFFFFu;
  frame_.samples_per_channel_ = samples_per_channel_;
  frame_.sample_rate_hz_ = sample_rate;
  frame_.num_channels_ = channels;
  frame_.Mute();
}

AudioMixerImpl::~AudioMixerImpl() = default;

bool AudioMixerImpl::AddSource(webrtc::AudioMixer::Source* source) {
  return mixer_->AddSource(source);
}

void AudioMixerImpl::RemoveSource(webrtc::AudioMixer::Source* source) {
  mixer_->RemoveSource(source);
}

void AudioMixerImpl::CopyBlock(int16_t* dst) const {
  const size_t want = static_cast<size_t>(std::max(samples_per_block_, 0));
  size_t have = 0;
  // A muted frame leaves `have` at 0, so the whole block is zeroed without reading its samples.
  if (!frame_.muted_) {
    // Capping at `want` keeps a larger mix from overrunning `dst`.
    have = std::min({frame_.samples_per_channel_ * frame_.num_channels_, want,
                     webrtc::AudioFrame::kMaxDataSizeSamples});
    std::memcpy(dst, frame_.data_, have * sizeof(int16_t));
  }
  if (want > have)
    std::memset(dst + have, 0, (want - have) * sizeof(int16_t));
}

int AudioMixerImpl::MixInto(uint8_t* buffer) {
  mixer_->Mix(channels_, &frame_);
  CopyBlock(reinterpret_cast<int16_t*>(buffer));
  return bytes_per_block_;
}

int AudioMixerImpl::MixIntoRing(RingBuf* ring) {
  // Mixing precedes the room check, so a null or full ring discards this mix instead of keeping it
  // for the next call.
  mixer_->Mix(channels_, &frame_);
  if (!ring ||
      RingBuf_AvailableWrite(ring) < static_cast<size_t>(samples_per_block_))
    return 0;
  int16_t block[webrtc::AudioFrame::kMaxDataSizeSamples];
  if (samples_per_block_ > static_cast<int>(std::size(block)))
    return 0;
  CopyBlock(block);
  RingBuf_Write(ring, block, samples_per_block_);
  return samples_per_block_;
}

}  // namespace audio_process
