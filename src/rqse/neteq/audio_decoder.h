// What the jitter buffer sees of a decoder and of the factory that makes one
// per payload type. Decoders that only describe their output (the decoder
// database's own tests) leave the decoding operations at their defaults,
// which decode nothing.
#ifndef RQSE_NETEQ_AUDIO_DECODER_H_
#define RQSE_NETEQ_AUDIO_DECODER_H_

#include <stddef.h>

#include <stdint.h>

#include <memory>
#include <optional>
#include <vector>

namespace webrtc_qos {

struct SdpAudioFormat;

class AudioDecoder {
 public:
  // A received payload as the decoder parsed it; the packet buffer asks it
  // for its length when it estimates the audio it holds.
  enum SpeechType { kSpeech = 1, kComfortNoise = 2 };

  struct DecodeResult {
    size_t num_decoded_samples = 0;  // over all channels
    int speech_type = kSpeech;
    int bridge_flag = 0;
    bool one_byte_payload = false;  // a DTX frame
  };

  class EncodedAudioFrame {
   public:
    virtual ~EncodedAudioFrame() = default;
    // Samples per channel, or 0 when the frame cannot tell.
    virtual size_t Duration() const = 0;
    // Decodes into `decoded` (capacity `max_samples` over all channels);
    // empty on failure.
    virtual std::optional<DecodeResult> Decode(int16_t* /*decoded*/,
                                               size_t /*max_samples*/) const {
      return std::nullopt;
    }
  };

  struct FrameRecord {
    uint32_t timestamp = 0;
    int priority = 0;  // 0 is the highest
    std::unique_ptr<EncodedAudioFrame> frame;
  };

  virtual ~AudioDecoder() = default;
  // The payload is taken over; an empty list drops the packet.
  virtual std::vector<FrameRecord> MakeFrames(
      std::vector<uint8_t>&& /*payload*/,
      uint32_t /*timestamp*/,
      uint32_t /*ssrc*/) {
    return {};
  }
  virtual bool SupportsConcealment() const { return false; }
  // Total samples written, or -1.
  virtual int DecodeConcealment(size_t /*num_frames*/,
                                int16_t* /*decoded*/,
                                int16_t /*max_bytes*/,
                                uint32_t /*ssrc*/) {
    return -1;
  }
  virtual void Reset() {}
  virtual int OnIncomingPacket(const uint8_t* /*payload*/,
                               size_t /*length*/,
                               uint16_t /*sequence_number*/,
                               uint32_t /*rtp_timestamp*/,
                               uint32_t /*arrival_timestamp*/) {
    return 0;
  }
  virtual int LastError() { return 0; }
  // Decoding without a payload: the codec's own comfort noise. Total
  // samples written, or -1.
  virtual int DecodeNoPayload(int /*sample_rate_hz*/,
                              size_t /*max_bytes*/,
                              uint32_t /*ssrc*/,
                              int16_t* /*decoded*/,
                              int* /*speech_type*/) {
    return -1;
  }
  virtual int OutputSampleRate() const = 0;
  virtual size_t OutputChannels() const = 0;

  // Samples per channel that a payload holds; negative when the decoder
  // cannot tell.
  virtual int PayloadDuration(const uint8_t* /*payload*/,
                              size_t /*length*/) const {
    return -1;
  }
  virtual int RedundantPayloadDuration(const uint8_t* /*payload*/,
                                       size_t /*length*/) const {
    return -1;
  }
  virtual bool PayloadHasFec(const uint8_t* /*payload*/,
                             size_t /*length*/) const {
    return false;
  }

  // Decodes one payload into `decoded` (`max_bytes` bytes): total samples
  // over all channels, or -1. Refused up front when the payload is known
  // not to fit. A capacity beyond 16 bits is clamped, never wrapped.
  int Decode(const uint8_t* payload,
             size_t length,
             int sample_rate_hz,
             size_t max_bytes,
             uint32_t ssrc,
             int16_t* decoded,
             int* speech_type);
  int DecodeRedundant(const uint8_t* payload,
                      size_t length,
                      int sample_rate_hz,
                      size_t max_bytes,
                      uint32_t ssrc,
                      int16_t* decoded,
                      int* speech_type);

 protected:
  virtual int DecodeEncoded(const uint8_t* /*payload*/,
                            size_t /*length*/,
                            int /*sample_rate_hz*/,
                            uint32_t /*ssrc*/,
                            int16_t* /*decoded*/,
                            int16_t /*max_bytes*/,
                            int* /*speech_type*/) {
    return -1;
  }
  virtual int DecodeRedundantEncoded(const uint8_t* /*payload*/,
                                     size_t /*length*/,
                                     int /*sample_rate_hz*/,
                                     uint32_t /*ssrc*/,
                                     int16_t* /*decoded*/,
                                     int16_t /*max_bytes*/,
                                     int* /*speech_type*/) {
    return 0;
  }
};

class AudioDecoderFactory {
 public:
  virtual ~AudioDecoderFactory() = default;
  // Null when the format cannot be decoded.
  virtual std::unique_ptr<AudioDecoder> MakeAudioDecoder(
      const SdpAudioFormat& format) = 0;
};

// Decoder type codes the database accepts for decoding: 0-3, 7-15 and
// 18-27 (27 is the arbitrary type of external decoders).
inline bool IsDecoderTypeSupported(int decoder_type) {
  if (decoder_type < 0 || decoder_type > 27)
    return false;
  return ((0x0FFCFF8Fu >> decoder_type) & 1u) != 0;
}

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_AUDIO_DECODER_H_
