/*
 * Turns microphone blocks into finished frames. ReadBlock moves one block from the ring to
 * scratch_, and ProcessBlock then takes it through the capture processing, the optional voice
 * effects, the volume ramp and the limiter. The processing and limiter are set up in the
 * constructor, the effects on the first call to one of their setters. A stage that fails is logged
 * and the sound goes on without it, so a block still comes out when no processing could be made.
 */
#include "plugins/audio_capture_source.h"

#include <algorithm>
#include <cstring>

#include "apm/audio_effect/sound_effect_interface.h"
#include "apm/audio_processing/vantel_apm.h"
#include "core/duv_log.h"

using webrtc::SoundEffectHandle;
using webrtc::VantelAPHandle;

namespace audio_process {

namespace {

constexpr char kTag[] = "audio_mixer";
constexpr char kCaptureTag[] = "AudioCaptureSource";

void ProcessingLog(const char* text, int) {
  DUV_LOGD(kTag, "%s", text);
}

class DefaultProcessing : public CaptureProcessing {
 public:
  ~DefaultProcessing() override { Destroy(); }
  std::string Version() override {
    const char* v = VantelAP_GetVersion();
    return v ? v : "";
  }
  bool Create(bool aec, bool ns, bool agc, bool howling) override {
    // Before creating: the processing announces itself while it is made.
    VantelAP_SetLogCallback(&ProcessingLog);
    handle_ = VantelAP_Create(aec, ns, agc, howling);
    return handle_ != nullptr;
  }
  int Init(int mics,
           int refs,
           int far_rate,
           int near_rate,
           int out_rate) override {
    // The rates change places here: this method receives the far rate first but hands on the near
    // rate first.
    return VantelAP_Init(handle_, mics, refs, near_rate, far_rate, out_rate);
  }
  int SetConfig(int id, const void* value) override {
    return VantelAP_SetConfig(handle_, id, value);
  }
  int Process(const int16_t* in,
              int count,
              int16_t* out,
              int* out_count) override {
    int32_t n = 0;
    const int ret = VantelAP_ProcessCaptureAudio(handle_, in, count, out, &n);
    *out_count = n;
    return ret;
  }
  // Clearing the handle makes a repeated call harmless, which matters because the source destroys
  // the processing explicitly and the destructor does so again.
  void Destroy() override {
    if (handle_)
      VantelAP_Destroy(handle_);
    handle_ = nullptr;
  }
  int64_t DelayUs() override {
    return handle_ ? VantelAP_GetDelayUs(handle_) : 0;
  }

 private:
  VantelAPHandle* handle_ = nullptr;
};

class PassThroughEffects : public VoiceEffects {
 public:
  int SetVoiceChangerPreMode(int) override { return 0; }
  int SetReverbPreMode(int) override { return 0; }
  int SetBeautifyPreMode(int) override { return 0; }
  int Process(const int16_t* in,
              int count,
              int16_t* out,
              int* out_count) override {
    // memmove, since the two ranges may overlap without being equal.
    if (in != out)
      std::memmove(out, in, static_cast<size_t>(count) * sizeof(int16_t));
    *out_count = count;
    return 0;
  }
};

// Owns the handle and destroys it once. MakeDefault builds this only around a non-null handle, so
// the methods don't check it.
class LibraryEffects : public VoiceEffects {
 public:
  explicit LibraryEffects(SoundEffectHandle* handle) : handle_(handle) {}
  ~LibraryEffects() override { SoundEffect_Destroy(handle_); }
  int SetVoiceChangerPreMode(int mode) override {
    return SoundEffect_SetVoiceChangerPreMode(handle_, mode);
  }
  int SetReverbPreMode(int mode) override {
    return SoundEffect_SetReverbPreMode(handle_, mode);
  }
  int SetBeautifyPreMode(int mode) override {
    return SoundEffect_SetBeautifyPreMode(handle_, mode);
  }
  // The library may hold samples back at start (pitch stage) or release up
  // to twice the input; the frame has room for one block only, so the
  // output is exactly `count`: short output is preceded by silence, any
  // excess is dropped (no preset changes the tempo, so none arises).
  int Process(const int16_t* in,
              int count,
              int16_t* out,
              int* out_count) override {
    *out_count = 0;
    if (count < 0)
      return -2;
    buffer_.resize(2 * static_cast<size_t>(count));
    int n = 0;
    // Output goes to buffer_ first, so `in` and `out` may be the same array, and a failure leaves
    // `out` untouched with a count of 0.
    const int ret = SoundEffect_Process(handle_, in, count, buffer_.data(), &n);
    if (ret != 0)
      return ret;
    n = std::clamp(n, 0, count);
    // With count 480 and n 300, 180 zeros come before the 300 samples; with n 700, the clamp gives
    // 480 and no padding.
    const int pad = count - n;
    std::fill(out, out + pad, int16_t{0});
    std::copy(buffer_.begin(), buffer_.begin() + n, out + pad);
    *out_count = count;
    return 0;
  }

 private:
  SoundEffectHandle* handle_;
  std::vector<int16_t> buffer_;
};

}  // namespace

// Null when the library gives no handle; SetUpEffects reports that as a failure.
std::unique_ptr<VoiceEffects> VoiceEffects::MakeDefault(int sample_rate,
                                                        int channels) {
  SoundEffectHandle* h = SoundEffect_Create(sample_rate, channels);
  if (h == nullptr)
    return nullptr;
  return std::make_unique<LibraryEffects>(h);
}

std::unique_ptr<CaptureProcessing> CaptureProcessing::MakeDefault() {
  return std::make_unique<DefaultProcessing>();
}

std::unique_ptr<VoiceEffects> VoiceEffects::MakePassThrough(int, int) {
  return std::make_unique<PassThroughEffects>();
}

// A null `processing` or `effects` selects the library-backed default. The base is initialised
// first, so samples_per_block_ can size scratch_ to exactly one block; a negative size counts as
// 0.
AudioCaptureSource::AudioCaptureSource(
    int ssrc,
    int sample_rate,
    int channels,
    int scene,
    int ring_factor,
    std::unique_ptr<CaptureProcessing> processing,
    EffectsFactory effects)
    : DefaultAudioSource(kSourceCapture,
                         ssrc,
                         sample_rate,
                         channels,
                         ring_factor),
      processing_(processing ? std::move(processing)
                             : CaptureProcessing::MakeDefault()),
      effects_factory_(effects ? effects : &VoiceEffects::MakeDefault),
      scene_(scene),
      scratch_(std::max(samples_per_block_, 0), 0) {
  SetUpProcessing();
}

AudioCaptureSource::~AudioCaptureSource() {
  if (processing_)
    processing_->Destroy();
}

// On either failure processing_ready_ stays false and no limiter is made: ProcessBlock then copies
// the raw samples and applies the volume directly.
void AudioCaptureSource::SetUpProcessing() {
  DUV_LOGI(kTag, "apm version %s", processing_->Version().c_str());
  // Only noise suppression and gain control are requested; echo cancellation and howling control
  // stay off, and Init accordingly gets 0 reference channels.
  if (!processing_->Create(false, true, true, false)) {
    DUV_LOGW(kTag, "apm create failed!");
    return;
  }
  const int ret =
      processing_->Init(channels_, 0, sample_rate_, sample_rate_, sample_rate_);
  if (ret != 0) {
    DUV_LOGW(kTag, "apm init failed %d", ret);
    processing_->Destroy();
    return;
  }
  // SetConfig takes untyped pointers, so the variable's type fixes the width passed: one byte for
  // switches, 32 bits for numbers.
  const uint8_t on = 1;
  const int32_t mode = 2, target = 1, gain = 9, adaptive = 5;
  processing_->SetConfig(301, &on);
  processing_->SetConfig(302, &mode);
  processing_->SetConfig(303, &target);
  processing_->SetConfig(304, &gain);
  processing_->SetConfig(305, &on);
  processing_->SetConfig(306, &adaptive);
  processing_ready_ = true;
  limiter_.emplace(
      webrtc::HeadroomLimiter::ForCapture(sample_rate_, channels_));
  // Must follow processing_ready_ = true, or SetDenoise would return without effect. Only scene 1
  // starts with noise suppression on.
  SetDenoise(scene_ == 1);
}

// Without working processing the request is dropped, not remembered, and IsDenoiseOn keeps
// answering false.
void AudioCaptureSource::SetDenoise(bool on) {
  if (!processing_ready_)
    return;
  denoise_on_ = on;
  DUV_LOGI(kTag, "apm denoise %d", on ? 1 : 0);
  const uint8_t flag = on ? 1 : 0;
  processing_->SetConfig(201, &flag);
  if (on) {
    const int32_t mode = 2;
    processing_->SetConfig(202, &mode);
  }
}

bool AudioCaptureSource::IsDenoiseOn() const {
  return processing_ready_ && denoise_on_;
}

// Existing effects are reused. After a failed creation nothing is kept, so the next setter call
// tries again.
bool AudioCaptureSource::SetUpEffects() {
  DUV_LOGW(kCaptureTag, "init aem,  sampleRate %d channel %d", sample_rate_,
           channels_);
  if (!effects_)
    effects_ = effects_factory_(sample_rate_, channels_);
  if (!effects_) {
    DUV_LOGW(kCaptureTag, "aem create failed!");
    return false;
  }
  effects_ready_ = true;
  return true;
}

int AudioCaptureSource::SetVoiceChangerPreMode(int mode) {
  if ((!effects_ready_ || !effects_) && !SetUpEffects())
    return -1;
  // ProcessBlock reads this: the effects stage is skipped while this mode and the reverb mode are
  // both 0.
  voice_changer_mode_ = mode;
  return effects_->SetVoiceChangerPreMode(mode);
}

int AudioCaptureSource::SetVoiceReverbPreMode(int mode) {
  if ((!effects_ready_ || !effects_) && !SetUpEffects())
    return -1;
  reverb_mode_ = mode;
  return effects_->SetReverbPreMode(mode);
}

int AudioCaptureSource::SetBeautifyPreMode(int mode) {
  if ((!effects_ready_ || !effects_) && !SetUpEffects())
    return -1;
  return effects_->SetBeautifyPreMode(mode);
}

// The block about to come out holds sound that entered earlier, so the delays of the processing
// and the limiter are taken off the ring's time. An empty time stays empty.
std::optional<int64_t> AudioCaptureSource::NextBlockTime() const {
  std::optional<int64_t> time = DefaultAudioSource::NextBlockTime();
  if (time && processing_ready_)
    *time -= processing_->DelayUs();
  if (time && limiter_ && sample_rate_ > 0)
    *time -= int64_t{limiter_->delay_frames()} * 1000000 / sample_rate_;
  return time;
}

// The frame is left alone here: ProcessBlock needs the raw block apart from its output, as input
// and as fallback.
void AudioCaptureSource::ReadBlock(webrtc::PcmFrame*) {
  ReadRing(scratch_.data());
}

void AudioCaptureSource::ProcessBlock(webrtc::PcmFrame* frame) {
  PrepareFrame(frame);
  const size_t bytes = scratch_.size() * sizeof(int16_t);
  bool copied = false;
  if (processing_ready_) {
    int out_len = 0;
    const int ret = processing_->Process(scratch_.data(), samples_per_block_,
                                         frame->data_, &out_len);
    // Only a full block counts as success. Otherwise the raw samples overwrite whatever was
    // written to the frame.
    if (ret != 0 || out_len != samples_per_block_) {
      DUV_LOGW(kTag, "apm process error, %d, outlen %d", ret, out_len);
    } else {
      copied = true;
    }
  }
  if (!copied)
    std::memcpy(frame->data_, scratch_.data(), bytes);
  if (effects_ready_ && effects_ &&
      (voice_changer_mode_ != 0 || reverb_mode_ != 0)) {
    // The processed block becomes the effects' input, so input and output stay separate. When
    // LibraryEffects fails, the frame still holds this processed sound.
    std::memcpy(scratch_.data(), frame->data_, bytes);
    int out = 0;
    const int ret = effects_->Process(scratch_.data(), samples_per_block_,
                                      frame->data_, &out);
    if (ret != 0)
      DUV_LOGW(kCaptureTag, "aem process error, %d, outlen %d", ret, out);
  }
  // No limiter exists when the processing setup failed; the channel check also protects the
  // division below.
  if (!limiter_ || channels_ <= 0) {
    ApplyGainRamp(frame);
    return;
  }
  // The capture volume goes before the limiter, in float: after it, a
  // volume above unity would lift the sound past the ceiling, and in 16
  // bits it would clip first.
  const size_t n = static_cast<size_t>(samples_per_block_);
  limiter_in_.assign(frame->data_, frame->data_ + n);
  ApplyGainRamp(limiter_in_.data(), n);
  // The limiter counts frames, not samples: 960 samples in 2 channels are 480 frames. It writes
  // the final samples back into the frame.
  limiter_->Process(limiter_in_.data(), frame->data_,
                    samples_per_block_ / channels_);
}

}  // namespace audio_process
