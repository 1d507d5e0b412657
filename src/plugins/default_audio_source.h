// The inputs of the audio process plugin's mixer. A source buffers pushed
// PCM (converted to the mix format on the way in) in a bounded ring and
// hands the mixer one 10 ms block per mix, with pause, mute and a ramped
// volume. All calls run on the audio process plugin's queue.
#ifndef PLUGINS_DEFAULT_AUDIO_SOURCE_H_
#define PLUGINS_DEFAULT_AUDIO_SOURCE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/audio/audio_mixer.h"

namespace webrtc {
struct RingBuf;
}  // namespace webrtc

namespace audio_process {

class CubicResampler;

enum AudioSourceType : int32_t {
  kSourceCapture = 0,
  kSourceBackgroundMusic = 1,
  kSourceExternal = 2,
};

class AudioSourceCallback {
 public:
  virtual ~AudioSourceCallback() = default;
  // After a source delivered `frame` to the mixer.
  virtual void OnSourceFrame(int ssrc, const webrtc::PcmFrame& frame) = 0;
};

class AudioSource : public webrtc::AudioMixer::Source {
 public:
  AudioSource(int type, int ssrc, int sample_rate, int channels)
      : type_(type),
        ssrc_(ssrc),
        sample_rate_(sample_rate),
        channels_(channels) {}

  int SourceId() const override { return ssrc_; }
  int PreferredRate() const override { return sample_rate_; }
  int type() const { return type_; }

 protected:
  const int32_t type_;
  const int32_t ssrc_;
  const int32_t sample_rate_;
  const int32_t channels_;
  int32_t volume_index_ = -1;
  bool muted_ = false;
  int16_t target_gain_ = 512;  // Q9, 512 = unity
  int16_t current_gain_ = 512;
};

class DefaultAudioSource : public AudioSource {
 public:
  // Volume steps, Q9.
  static constexpr int16_t kVolumeTable[11] = {0,   128, 256,  386,  512, 600,
                                               884, 963, 1224, 1500, 2048};
  static constexpr int16_t kMaxCurrentGain = 1280;
  // PutData's result for a block the full ring refused: audio lost, which
  // the caller counts and reports (a pause or a bad block is -1).
  static constexpr int kNoRoom = -2;

  // The ring holds channels × ring_factor × 1024 samples.
  DefaultAudioSource(int type,
                     int ssrc,
                     int sample_rate,
                     int channels,
                     int ring_factor);
  ~DefaultAudioSource() override;

  // Buffers `bytes` of 16-bit PCM at `rate` / `channels`, converting to the
  // source's format. 0; -1 when the block is dropped (paused, too large to
  // convert); kNoRoom when the ring is full (a block is never written in
  // part).
  // `capture_time_us`: when the block's first sample was captured (wall
  // clock); 0 or less when not known.
  int PutData(const int16_t* samples,
              int bytes,
              int rate,
              int channels,
              int64_t capture_time_us = 0);

  FrameState GetAudioFrame(int sample_rate_hz,
                           webrtc::PcmFrame* frame) override;

  void SetPaused(bool paused);
  void SetMute(bool mute) { muted_ = mute; }
  void SetVolume(int index);
  bool HasMoreThanOneBlock() const;
  // Capture time (µs, wall clock) of the block the next mix takes from this
  // source: counted back from the newest block put in, at the source's
  // rate. None without a whole block, or when that block had no time.
  virtual std::optional<int64_t> NextBlockTime() const;
  void SetCallback(AudioSourceCallback* callback) { callback_ = callback; }

  virtual void SetDenoise(bool on) {}
  virtual bool IsDenoiseOn() const { return false; }
  virtual int SetVoiceChangerPreMode(int mode) { return 0; }
  virtual int SetVoiceReverbPreMode(int mode) { return 0; }
  virtual int SetBeautifyPreMode(int mode) { return 0; }

  int16_t current_gain() const { return current_gain_; }
  int16_t target_gain() const { return target_gain_; }
  size_t buffered_samples() const;

 protected:
  virtual void ReadBlock(webrtc::PcmFrame* frame);
  virtual void ProcessBlock(webrtc::PcmFrame* frame);
  // Reads one block from the ring into `dst` (samples_per_block_ samples).
  void ReadRing(int16_t* dst);
  void ApplyGainRamp(webrtc::PcmFrame* frame);
  // The same ramp on `n` samples kept in float, so that a gain above unity
  // does not clip before a limiter that follows.
  void ApplyGainRamp(float* samples, size_t n);
  void PrepareFrame(webrtc::PcmFrame* frame);

  const int samples_per_channel_;
  const int samples_per_block_;

 private:
  webrtc::RingBuf* ring_ = nullptr;
  std::unique_ptr<CubicResampler> resampler_;
  int resampler_in_rate_ = -1;
  int resampler_in_channels_ = -1;
  std::vector<int16_t> resample_buffer_;
  bool paused_ = false;
  bool has_data_ = false;
  // Capture time just past the newest sample in the ring.
  std::optional<int64_t> ring_end_time_us_;
  AudioSourceCallback* callback_ = nullptr;
};

}  // namespace audio_process

#endif  // PLUGINS_DEFAULT_AUDIO_SOURCE_H_
