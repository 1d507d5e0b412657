/*
 * Guards the public decode calls before they reach a codec. Both ask the codec how long the
 * payload is, return -1 when that many samples would overrun the caller's buffer, and otherwise
 * pass control to the matching protected virtual with the capacity narrowed to 16 bits.
 */
#include "rqse/neteq/audio_decoder.h"

#include <algorithm>

namespace webrtc_qos {

namespace audio_decoder_internal {

// The decoding operations count bytes in 16 bits; a larger array is used
// up to that much rather than wrapped into a negative capacity.
int16_t ClampCapacity(size_t max_bytes) {
  return static_cast<int16_t>(std::min<size_t>(max_bytes, INT16_MAX));
}

// A negative duration means the length is unknown; it passes, and the codec then has only the
// capacity argument to go by. The factor 2 is bytes per sample, so 960 samples on 2 channels need
// 3840 bytes. The 64-bit product keeps long durations from wrapping at 32 bits.
bool Fits(int duration, size_t channels, size_t max_bytes) {
  return duration < 0 ||
         static_cast<uint64_t>(duration) * channels * 2 <= max_bytes;
}

}  // namespace audio_decoder_internal

int AudioDecoder::Decode(const uint8_t* payload,
                         size_t length,
                         int sample_rate_hz,
                         size_t max_bytes,
                         uint32_t ssrc,
                         int16_t* decoded,
                         int* speech_type) {
  if (!audio_decoder_internal::Fits(PayloadDuration(payload, length),
                                    OutputChannels(), max_bytes))
    return -1;
  return DecodeEncoded(payload, length, sample_rate_hz, ssrc, decoded,
                       audio_decoder_internal::ClampCapacity(max_bytes),
                       speech_type);
}

int AudioDecoder::DecodeRedundant(const uint8_t* payload,
                                  size_t length,
                                  int sample_rate_hz,
                                  size_t max_bytes,
                                  uint32_t ssrc,
                                  int16_t* decoded,
                                  int* speech_type) {
  if (!audio_decoder_internal::Fits(RedundantPayloadDuration(payload, length),
                                    OutputChannels(), max_bytes))
    return -1;
  return DecodeRedundantEncoded(
      payload, length, sample_rate_hz, ssrc, decoded,
      audio_decoder_internal::ClampCapacity(max_bytes), speech_type);
}

}  // namespace webrtc_qos
