// The microphone source: a default source whose blocks first go through the
// capture front end (gain control and noise suppression, no echo
// cancellation) and, when a voice changer or reverb is chosen, the voice
// effects.
#ifndef PLUGINS_AUDIO_CAPTURE_SOURCE_H_
#define PLUGINS_AUDIO_CAPTURE_SOURCE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apm/audio_processing/limiter/headroom_limiter.h"
#include "plugins/default_audio_source.h"

namespace audio_process {

// The capture front end as the source uses it. The default instance drives
// the project's voice processing; tests put a recording double in its place.
class CaptureProcessing {
 public:
  virtual ~CaptureProcessing() = default;
  virtual std::string Version() = 0;
  // False when no instance could be made.
  virtual bool Create(bool aec, bool ns, bool agc, bool howling) = 0;
  virtual int Init(int mics,
                   int refs,
                   int far_rate,
                   int near_rate,
                   int out_rate) = 0;
  virtual int SetConfig(int id, const void* value) = 0;
  virtual int Process(const int16_t* in,
                      int count,
                      int16_t* out,
                      int* out_count) = 0;
  virtual void Destroy() = 0;
  // How far processed blocks lag what went in (µs).
  virtual int64_t DelayUs() { return 0; }

  static std::unique_ptr<CaptureProcessing> MakeDefault();
};

// Voice changer, reverb and beautify presets over 16-bit blocks. The
// default instance runs the project's effects library; tests may put a
// double in its place.
class VoiceEffects {
 public:
  virtual ~VoiceEffects() = default;
  virtual int SetVoiceChangerPreMode(int mode) = 0;
  virtual int SetReverbPreMode(int mode) = 0;
  virtual int SetBeautifyPreMode(int mode) = 0;
  virtual int Process(const int16_t* in,
                      int count,
                      int16_t* out,
                      int* out_count) = 0;

  // `count` samples in, exactly `count` out (the stage's start-up delay is
  // filled with leading silence). Null when the library refuses the format.
  static std::unique_ptr<VoiceEffects> MakeDefault(int sample_rate,
                                                   int channels);
  // Every preset accepted, blocks passed through unchanged.
  static std::unique_ptr<VoiceEffects> MakePassThrough(int sample_rate,
                                                       int channels);
};

class AudioCaptureSource : public DefaultAudioSource {
 public:
  using EffectsFactory = std::unique_ptr<VoiceEffects> (*)(int sample_rate,
                                                           int channels);

  // `processing` null: the default front end. `effects` null: the default
  // effects.
  AudioCaptureSource(int ssrc,
                     int sample_rate,
                     int channels,
                     int scene,
                     int ring_factor,
                     std::unique_ptr<CaptureProcessing> processing = nullptr,
                     EffectsFactory effects = nullptr);
  ~AudioCaptureSource() override;

  void SetDenoise(bool on) override;
  bool IsDenoiseOn() const override;
  int SetVoiceChangerPreMode(int mode) override;
  int SetVoiceReverbPreMode(int mode) override;
  int SetBeautifyPreMode(int mode) override;

  // The block's capture time, less the front end's delay when it runs:
  // what a processed block holds was captured that much earlier.
  std::optional<int64_t> NextBlockTime() const override;

  bool processing_ready() const { return processing_ready_; }
  bool effects_ready() const { return effects_ready_; }

 protected:
  void ReadBlock(webrtc::PcmFrame* frame) override;
  void ProcessBlock(webrtc::PcmFrame* frame) override;

 private:
  void SetUpProcessing();
  bool SetUpEffects();

  std::unique_ptr<CaptureProcessing> processing_;
  EffectsFactory effects_factory_;
  std::unique_ptr<VoiceEffects> effects_;
  bool processing_ready_ = false;
  bool effects_ready_ = false;
  bool denoise_on_ = false;
  const int32_t scene_;
  // One block of the source's own format (10 ms), whatever its rate.
  std::vector<int16_t> scratch_;
  int32_t voice_changer_mode_ = 0;
  int32_t reverb_mode_ = 0;
  // Behind the front end's gain control, whose start and loud speech reach
  // full scale, and behind the capture volume, which may raise the sound up
  // to 2.5 times: keeps the encoder's overshoot from clipping after
  // decoding.
  std::optional<webrtc::HeadroomLimiter> limiter_;
  // The block between the capture volume and the limiter.
  std::vector<float> limiter_in_;
};

}  // namespace audio_process

#endif  // PLUGINS_AUDIO_CAPTURE_SOURCE_H_
