/*
 * Passes audio payloads to rqse_audio_decode and accepts the result only after checking it against
 * the decoder's format. MakeFrames wraps a payload in a frame that points back at its decoder;
 * decoding that frame leads through DecodeEncoded to CallBridge, which concealment also uses.
 * CallBridge lends the caller's array to the callback, settles buffer ownership and returns a
 * sample count over all channels, or -1. The flag byte travels separately, through decoder state
 * that the frame reads straight after a successful decode. Codec record conversion stands apart
 * from this path.
 */
#include "rqse/neteq/extern_audio_decoder.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <memory>

#include "base/rtc_base/logging.h"
#include "core/buffer.h"
#include "rqse/rqse.h"

namespace webrtc_qos {

namespace extern_audio_decoder_internal {

// Case is ignored, and the comparison ends at the first NUL, so a name with an embedded NUL
// matches on the part before it.
bool ExternNameIs(const std::string& name, const char* expected) {
  return strcasecmp(name.c_str(), expected) == 0;
}

}  // namespace extern_audio_decoder_internal

using extern_audio_decoder_internal::ExternNameIs;

ExternAudioDecoderImplement::ExternAudioDecoderImplement(
    const SdpAudioFormat& format,
    const BridgeContext* context)
    : name_(format.name), format_(format), context_(context) {}

// G.722 samples at 16 kHz although its RTP clock is 8000. CallBridge compares the callback's rate
// with this value, so returning the clock rate would refuse correct G.722 records.
int ExternAudioDecoderImplement::OutputSampleRate() const {
  return ExternNameIs(name_, "g722") ? 16000 : format_.clockrate_hz;
}

std::vector<AudioDecoder::FrameRecord> ExternAudioDecoderImplement::MakeFrames(
    std::vector<uint8_t>&& payload,
    uint32_t timestamp,
    uint32_t ssrc) {
  std::vector<FrameRecord> frames(1);
  frames[0].timestamp = timestamp;
  frames[0].priority = 0;
  // The frame keeps a raw pointer to this decoder, so it must be decoded while the decoder is
  // still alive.
  frames[0].frame = std::make_unique<ExternEncodedAudioFrame>(
      ssrc, this, std::move(payload), /*primary=*/true);
  payload.clear();
  return frames;
}

int ExternAudioDecoderImplement::CallBridge(bool concealment,
                                            const uint8_t* payload,
                                            size_t length,
                                            uint32_t ssrc,
                                            int16_t* decoded,
                                            int16_t max_bytes,
                                            int* speech_type,
                                            int32_t* used) {
  *used = 0;
  rqse_audio_encoded_frame encoded{};
  encoded.flag = concealment ? 1 : 0;
  if (!concealment) {
    encoded.data = payload;
    encoded.length = static_cast<uint32_t>(length);
  }
  if (!context_ || !decoded || !context_->handle)
    return -1;
  const int32_t capacity = std::max<int32_t>(max_bytes, 0);
  // The wrapper is counted but does not own the array, so releasing it leaves the caller's memory
  // alone. The reference taken here is the one given up by the Release further down, whether or
  // not the callback swaps the buffer.
  auto* ours = new avbase::ReferCountedObject<avbase::Buffer>(
      reinterpret_cast<uint8_t*>(decoded), capacity, /*owns_data=*/false,
      /*new_array=*/false);
  ours->AddRef();
  // Starting at zero means a callback that never sets a size reports no output, which is refused
  // below.
  ours->set_size(0);
  rqse_audio_decoded_frame record;
  rqse_audio_frame_init(&record);
  record.ssrc = ssrc;
  record.buffer = ours;
  const int64_t rc =
      rqse_audio_decode(context_->handle, ssrc, &encoded, &record);
  avbase::Buffer* got = record.buffer;
  *used = got ? got->size() : 0;
  if (got != ours) {
    // The callback handed back its own buffer: take what fits of it into
    // the array and let go of both.
    if (got && got->payload() && *used > 0) {
      // The copy is bounded by the reported size, our array and what lies behind the offset. With
      // 640 bytes reported and room for 320, 320 are copied and the record is then refused, so the
      // array may have changed even when the result is -1.
      const int32_t readable = got->capacity() - got->offset();
      const int32_t n = std::min({*used, capacity, readable});
      if (n > 0)
        memcpy(decoded, got->payload(), static_cast<size_t>(n));
    }
    if (got)
      got->Release();
  }
  ours->Release();

  // The product is taken in 64 bits. Two channels of 0xffffffff samples make 8589934590, which
  // fails the length check; in 32 bits it would wrap to -2 and pass.
  const int64_t total =
      static_cast<int64_t>(record.channels) * record.samples_per_channel;
  // The size may exceed what the samples need but not fall short: 2 channels of 160 samples need
  // 640 bytes, so 642 is accepted if the array holds it, and the result is still 320.
  const bool ok = rc == 0 && *used != 0 &&
                  record.channels == OutputChannels() &&
                  static_cast<int>(record.sample_rate) == OutputSampleRate() &&
                  total * 2 <= *used && *used <= capacity;
  if (!ok) {
    // A failed or empty decode gets no line here; the callers log those. This one explains a
    // record that claimed success.
    if (rc == 0 && *used != 0) {
      RTC_LOG(LS_WARNING) << "<RQSE> a_dec record refused ssrc: " << ssrc
                          << ", channels:" << record.channels
                          << ", rate:" << record.sample_rate
                          << ", samples:" << record.samples_per_channel
                          << ", dec_len:" << *used << ", max_len:" << capacity;
    }
    return -1;
  }
  if (speech_type)
    *speech_type = record.extra16 == kComfortNoise ? kComfortNoise : kSpeech;
  // Reached only once the checks have passed, so a refused call leaves the previous flag in place.
  last_bridge_flag_ = record.extra_byte;
  return static_cast<int>(total);
}

int ExternAudioDecoderImplement::DecodeEncoded(const uint8_t* payload,
                                               size_t length,
                                               int /*sample_rate_hz*/,
                                               uint32_t ssrc,
                                               int16_t* decoded,
                                               int16_t max_bytes,
                                               int* speech_type) {
  // CallBridge makes the same test, but returning here also skips the warning below, so a missing
  // handle does not log on each packet.
  if (!context_ || !decoded || !context_->handle)
    return -1;
  int32_t used = 0;
  const int result = CallBridge(false, payload, length, ssrc, decoded,
                                max_bytes, speech_type, &used);
  if (result < 0) {
    RTC_LOG(LS_WARNING) << "<RQSE> a_dec fail ssrc: " << ssrc
                        << ", enc_len:" << length << ", dec_len:" << used
                        << ", max_len:" << max_bytes;
  }
  return result;
}

int ExternAudioDecoderImplement::DecodeConcealment(size_t num_frames,
                                                   int16_t* decoded,
                                                   int16_t max_bytes,
                                                   uint32_t ssrc) {
  if (!context_ || !decoded || !context_->handle)
    return -1;
  int32_t used = 0;
  const int result =
      CallBridge(true, nullptr, 0, ssrc, decoded, max_bytes, nullptr, &used);
  if (result < 0) {
    RTC_LOG(LS_WARNING) << "<RQSE> a_dec plc fail ssrc: " << ssrc
                        << ", num_frames:" << num_frames << ", dec_len:" << used
                        << ", max_len:" << max_bytes;
  }
  return result;
}

ExternEncodedAudioFrame::ExternEncodedAudioFrame(
    uint32_t ssrc,
    ExternAudioDecoderImplement* decoder,
    std::vector<uint8_t>&& payload,
    bool primary)
    : ssrc_(ssrc),
      decoder_(decoder),
      payload_(std::move(payload)),
      primary_(primary) {}

std::optional<AudioDecoder::DecodeResult> ExternEncodedAudioFrame::Decode(
    int16_t* decoded,
    size_t max_samples) const {
  const bool one_byte = payload_.size() == 1;
  int speech_type = AudioDecoder::kSpeech;
  const int rate = decoder_->OutputSampleRate();
  const int result =
      primary_ ? decoder_->Decode(payload_.data(), payload_.size(), rate,
                                  max_samples * 2, ssrc_, decoded, &speech_type)
               : decoder_->DecodeRedundant(payload_.data(), payload_.size(),
                                           rate, max_samples * 2, ssrc_,
                                           decoded, &speech_type);
  if (result < 0) {
    RTC_LOG(LS_WARNING) << "<RQSE> a_dec failed ssrc:" << ssrc_
                        << ", len:" << payload_.size();
    return std::nullopt;
  }
  AudioDecoder::DecodeResult out;
  out.num_decoded_samples = static_cast<size_t>(result);
  out.speech_type = speech_type;
  // Read before anything else decodes, because the decoder holds one flag for all its frames.
  out.bridge_flag = decoder_->last_bridge_flag();
  out.one_byte_payload = one_byte;
  return out;
}

const std::vector<ExternAudioDecoderFactory::SupportedEntry>&
ExternAudioDecoderFactory::SupportedDecoders() {
  static const std::vector<SupportedEntry> entries = [] {
    CodecInfo info;
    info.sample_rate_hz = 8000;
    info.num_channels = 1;
    // G.711 spends 8 bits on a sample, so 8000 samples a second are exactly 64000 bits and the
    // three rates coincide.
    info.default_bitrate_bps = info.min_bitrate_bps = info.max_bitrate_bps =
        64000;
    std::vector<SupportedEntry> v;
    v.push_back({SdpAudioFormat{"PCMU", 8000, 1, {}}, info});
    v.push_back({SdpAudioFormat{"PCMA", 8000, 1, {}}, info});
    return v;
  }();
  return entries;
}

std::unique_ptr<AudioDecoder> ExternAudioDecoderFactory::MakeAudioDecoder(
    const SdpAudioFormat& format) {
  return std::make_unique<ExternAudioDecoderImplement>(format, context_);
}

namespace extern_audio_decoder_internal {

// Owns the bridge context the external decoders read the handle from.
class EngineAudioDecoderFactory final : public AudioDecoderFactory {
 public:
  explicit EngineAudioDecoderFactory(rqse_handle_s* handle)
      : bridge_{handle}, decoders_(&bridge_) {}
  std::unique_ptr<AudioDecoder> MakeAudioDecoder(
      const SdpAudioFormat& format) override {
    return decoders_.MakeAudioDecoder(format);
  }

 private:
  // decoders_ and the decoders it makes point at this member, so it is declared first and
  // destroyed last.
  const BridgeContext bridge_;
  ExternAudioDecoderFactory decoders_;
};

}  // namespace extern_audio_decoder_internal

std::shared_ptr<AudioDecoderFactory> MakeEngineAudioDecoderFactory(
    rqse_handle_s* handle) {
  if (!handle)
    return nullptr;
  return std::make_shared<
      extern_audio_decoder_internal::EngineAudioDecoderFactory>(handle);
}

std::optional<CodecRecord> CodecRecordFromFormat(int payload_type,
                                                 const SdpAudioFormat& format) {
  CodecRecord c;
  c.pltype = payload_type;
  auto set_name = [&c](const std::string& name) {
    // Long names are cut to leave room for the terminator: with a 32-byte field, 40 characters
    // become 31.
    const size_t n = std::min(name.size(), sizeof(c.plname) - 1);
    memcpy(c.plname, name.data(), n);
    c.plname[n] = '\0';
  };
  if (ExternNameIs(format.name, "g722")) {
    if (format.clockrate_hz != 8000 ||
        (format.num_channels != 1 && format.num_channels != 2)) {
      RTC_LOG(LS_ERROR) << "<RQSE> g722 payload type " << payload_type
                        << " refused: clock rate " << format.clockrate_hz
                        << ", channels " << format.num_channels;
      return std::nullopt;
    }
    set_name("g722");
    c.plfreq = 16000;
    c.channels = format.num_channels;
    return c;
  }
  if (ExternNameIs(format.name, "opus")) {
    set_name("opus");
    // At these two rates the record is mono, whatever the channel count or the stereo parameter
    // says. Other clock rates fall through and are recorded as 48000.
    if (format.clockrate_hz == 16000 || format.clockrate_hz == 8000) {
      c.plfreq = format.clockrate_hz;
      c.channels = 1;
      return c;
    }
    c.plfreq = 48000;
    // Opus is offered with two channels even for mono, so the channel count comes from the stereo
    // parameter and num_channels is ignored; without the parameter the record is mono.
    const auto it = format.parameters.find("stereo");
    if (it == format.parameters.end() || it->second == "0") {
      c.channels = 1;
    } else if (it->second == "1") {
      c.channels = 2;
    } else {
      RTC_LOG(LS_ERROR) << "<RQSE> opus payload type " << payload_type
                        << " refused: stereo=" << it->second;
      return std::nullopt;
    }
    return c;
  }
  set_name(format.name);
  c.plfreq = format.clockrate_hz;
  c.channels = format.num_channels;
  return c;
}

}  // namespace webrtc_qos
