// The decoder the jitter buffer gets for every payload type: it decodes
// nothing itself but hands each frame to the application's decode callback
// through the QoS engine, and the PCM comes back into the jitter buffer's
// own array. Also: the factory making it, and the conversion from an audio
// format to the legacy codec record of the RTP payload registry.
#ifndef RQSE_NETEQ_EXTERN_AUDIO_DECODER_H_
#define RQSE_NETEQ_EXTERN_AUDIO_DECODER_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rqse/common_types.h"
#include "rqse/neteq/audio_decoder.h"
#include "rqse/neteq/neteq.h"

struct rqse_handle_s;

namespace webrtc_qos {

// What the audio receive stream's configuration carries for the bridge;
// the decoder reads the engine handle from it on every call.
struct BridgeContext {
  rqse_handle_s* handle = nullptr;
};

class ExternAudioDecoderImplement : public AudioDecoder {
 public:
  // `context` is not owned and must outlive the decoder.
  ExternAudioDecoderImplement(const SdpAudioFormat& format,
                              const BridgeContext* context);

  std::vector<FrameRecord> MakeFrames(std::vector<uint8_t>&& payload,
                                      uint32_t timestamp,
                                      uint32_t ssrc) override;
  // Only for "opus" as written: the callback conceals for it.
  bool SupportsConcealment() const override { return name_ == "opus"; }
  // The callback decides how much audio to produce; `num_frames` is only
  // logged.
  int DecodeConcealment(size_t num_frames,
                        int16_t* decoded,
                        int16_t max_bytes,
                        uint32_t ssrc) override;
  int PayloadDuration(const uint8_t*, size_t) const override { return 0; }
  int RedundantPayloadDuration(const uint8_t*, size_t) const override {
    return 0;
  }
  // "g722" runs at 16 kHz whatever its clock rate says.
  int OutputSampleRate() const override;
  size_t OutputChannels() const override { return format_.num_channels; }

  // The flag byte of the last successful decode or concealment.
  int last_bridge_flag() const { return last_bridge_flag_; }
  const SdpAudioFormat& format() const { return format_; }

 protected:
  // A decode is refused (-1, a warning) unless the callback returned 0 and
  // reported this decoder's channels and rate, and a length that covers
  // its samples and fits the array. A buffer the callback put in our
  // place is copied into the array and released.
  int DecodeEncoded(const uint8_t* payload,
                    size_t length,
                    int sample_rate_hz,
                    uint32_t ssrc,
                    int16_t* decoded,
                    int16_t max_bytes,
                    int* speech_type) override;

 private:
  int CallBridge(bool concealment,
                 const uint8_t* payload,
                 size_t length,
                 uint32_t ssrc,
                 int16_t* decoded,
                 int16_t max_bytes,
                 int* speech_type,
                 int32_t* used);

  int last_bridge_flag_ = 0;
  const std::string name_;
  const SdpAudioFormat format_;
  const BridgeContext* const context_;
};

class ExternEncodedAudioFrame : public AudioDecoder::EncodedAudioFrame {
 public:
  ExternEncodedAudioFrame(uint32_t ssrc,
                          ExternAudioDecoderImplement* decoder,
                          std::vector<uint8_t>&& payload,
                          bool primary);
  // Durations are learnt elsewhere.
  size_t Duration() const override { return 0; }
  std::optional<AudioDecoder::DecodeResult> Decode(
      int16_t* decoded,
      size_t max_samples) const override;

 private:
  const uint32_t ssrc_;
  ExternAudioDecoderImplement* const decoder_;
  const std::vector<uint8_t> payload_;
  const bool primary_;
};

// Makes an external decoder for any format.
class ExternAudioDecoderFactory : public AudioDecoderFactory {
 public:
  explicit ExternAudioDecoderFactory(const BridgeContext* context)
      : context_(context) {}

  struct CodecInfo {
    int32_t sample_rate_hz = 0;
    size_t num_channels = 0;
    int32_t default_bitrate_bps = 0;
    int32_t min_bitrate_bps = 0;
    int32_t max_bitrate_bps = 0;
    bool allow_comfort_noise = true;
    bool supports_network_adaption = false;
  };
  struct SupportedEntry {
    SdpAudioFormat format;
    CodecInfo info;
  };
  // PCMU and PCMA at 8000 Hz mono, 64 kbps; built once.
  static const std::vector<SupportedEntry>& SupportedDecoders();
  // The factory never claims a format: the callback decides.
  bool IsSupportedDecoder(const SdpAudioFormat&) const { return false; }
  std::unique_ptr<AudioDecoder> MakeAudioDecoder(
      const SdpAudioFormat& format) override;

 private:
  const BridgeContext* const context_;
};

// The decoders of one engine handle's audio receive streams: external
// decoders reaching that handle's decode callback (rqse_audio_decode). The
// factory holds the bridge context its decoders point at, so it must
// outlive them (a stream keeps its factory). Null without a handle.
std::shared_ptr<AudioDecoderFactory> MakeEngineAudioDecoderFactory(
    rqse_handle_s* handle);

// The legacy record of a payload type's format. Empty, with an error line,
// for a format the remote's offer got wrong: "g722" at a clock rate other
// than 8000 or with other than 1 or 2 channels, "opus" with a "stereo"
// other than "0" or "1".
std::optional<CodecRecord> CodecRecordFromFormat(int payload_type,
                                                 const SdpAudioFormat& format);

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_EXTERN_AUDIO_DECODER_H_
