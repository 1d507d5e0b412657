/*
 * Supplies the fallbacks of the encoder interface and the choice of a concrete encoder. An encoder
 * overrides just the operations it supports; the -1 of the others tells a caller that the call had
 * no effect.
 */
#include "encoders/audio_encoder.h"

#include "encoders/audio_encoder_g711.h"
#include "encoders/fdkaac_audio_encoder.h"
#include "encoders/plugin_audio_encoder_opus.h"

namespace avbase {

AudioEncoder::~AudioEncoder() = default;

int AudioEncoder::Init(const AudioEncoderConfig& config) {
  return -1;
}

int AudioEncoder::Close() {
  return -1;
}

int AudioEncoder::EncodeDirect(const std::shared_ptr<AudioFrame>& frame,
                               std::unique_ptr<EncodedAudioFrame>* out,
                               const uint8_t* silence) {
  return -1;
}

int AudioEncoder::Encode(const std::shared_ptr<AudioFrame>& frame) {
  return -1;
}

int AudioEncoder::RegisterHandler(AudioEncoderHandler* handler) {
  return -1;
}

int AudioEncoder::Flush() {
  return -1;
}

int AudioEncoder::SetBitrate(int bps) {
  return -1;
}

int AudioEncoder::SetDtx(bool on) {
  return -1;
}

int AudioEncoder::SetInbandFec(bool on) {
  return -1;
}

int AudioEncoder::SetCbr(bool on) {
  return -1;
}

int AudioEncoder::SetMaxSampleRate(int rate) {
  return -1;
}

int AudioEncoder::SetComplexity(int complexity) {
  return -1;
}

int AudioEncoder::GetBitrate(int* bps) {
  return -1;
}

AudioEncoderFactory::AudioEncoderFactory(AudioCodecExtension* extension)
    : extension_(extension) {}

// AAC is created without the configuration, so its caller still has to pass it to Init; the other
// encoders get it in their constructors. Callers must check for null before use.
std::unique_ptr<AudioEncoder> AudioEncoderFactory::CreateAudioEncoder(
    const AudioEncoderConfig& config) const {
  switch (config.codec) {
    case kAudioCodecAac:
      return std::make_unique<AudioEncoderFdkAAC>();
    case kAudioCodecPcma:
      return std::make_unique<AudioEncoderG711>(config, /*mu_law=*/false);
    case kAudioCodecPcmu:
      // AudioEncoderG711 picks the law and the codec number of its frames from this flag, not from
      // config.codec, so flag and case label must agree.
      return std::make_unique<AudioEncoderG711>(config, /*mu_law=*/true);
    case kAudioCodecOpus:
      return std::make_unique<PluginAudioEncoderOpus>(extension_, config);
    default:
      return nullptr;
  }
}

}  // namespace avbase
