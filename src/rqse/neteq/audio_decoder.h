// What the jitter buffer sees of a decoder and of the factory that makes one
// per payload type. Only the queries the decoder database needs are declared
// here; decoding itself is added by the decoder that implements this.
#ifndef RQSE_NETEQ_AUDIO_DECODER_H_
#define RQSE_NETEQ_AUDIO_DECODER_H_

#include <stddef.h>

#include <memory>

namespace webrtc_qos {

struct SdpAudioFormat;

class AudioDecoder {
 public:
  // A received payload as the decoder parsed it; the packet buffer asks it
  // for its length when it estimates the audio it holds.
  class EncodedAudioFrame {
   public:
    virtual ~EncodedAudioFrame() = default;
    // Samples per channel, or 0 when the frame cannot tell.
    virtual size_t Duration() const = 0;
  };

  virtual ~AudioDecoder() = default;
  virtual int OutputSampleRate() const = 0;
  virtual size_t OutputChannels() const = 0;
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
