// The audio process plugin's handle on the mixer: one mixer (limiter on, at
// most three sources per mix) and one frame prepared for the mix format.
#ifndef PLUGINS_AUDIO_PROCESS_MIXER_H_
#define PLUGINS_AUDIO_PROCESS_MIXER_H_

#include <cstdint>
#include <memory>

#include "base/audio/audio_mixer.h"

namespace webrtc {
struct RingBuf;
}  // namespace webrtc

namespace audio_process {

class AudioMixer {
 public:
  virtual ~AudioMixer() = default;
  virtual bool AddSource(webrtc::AudioMixer::Source* source) = 0;
  virtual void RemoveSource(webrtc::AudioMixer::Source* source) = 0;
  // One 10 ms mix into `buffer` (bytes per block); returns the byte count.
  virtual int MixInto(uint8_t* buffer) = 0;
  // One mix into a ring of int16 samples: the sample count written, or 0
  // when the ring has no room for a block.
  virtual int MixIntoRing(webrtc::RingBuf* ring) = 0;
};

class AudioMixerImpl : public AudioMixer {
 public:
  AudioMixerImpl(int sample_rate, int channels);
  ~AudioMixerImpl() override;

  bool AddSource(webrtc::AudioMixer::Source* source) override;
  void RemoveSource(webrtc::AudioMixer::Source* source) override;
  int MixInto(uint8_t* buffer) override;
  int MixIntoRing(webrtc::RingBuf* ring) override;

  int bytes_per_block() const { return bytes_per_block_; }
  const webrtc::PcmFrame& frame() const { return frame_; }

 private:
  // Copies what the mixer produced into `dst` as exactly one block of the
  // mix format, zero-padding a shorter mix.
  void CopyBlock(int16_t* dst) const;

  std::shared_ptr<webrtc::AudioMixerImpl> mixer_;
  webrtc::PcmFrame frame_;
  const int sample_rate_;
  const int channels_;
  const int samples_per_channel_;
  const int samples_per_block_;
  const int bytes_per_block_;
};

}  // namespace audio_process

#endif  // PLUGINS_AUDIO_PROCESS_MIXER_H_
