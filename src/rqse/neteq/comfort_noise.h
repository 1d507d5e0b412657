// Feeds SID packets to the active comfort-noise decoder and writes its noise
// to the output, fading it in over the end of the sync buffer when a
// comfort-noise period starts.
#ifndef RQSE_NETEQ_COMFORT_NOISE_H_
#define RQSE_NETEQ_COMFORT_NOISE_H_

#include <stddef.h>
#include <stdint.h>

namespace webrtc_qos {

class AudioMultiVector;
class ComfortNoiseDecoder;
class SyncBuffer;

// What the wrapper needs of the decoder database.
class ComfortNoiseDecoderSource {
 public:
  virtual ~ComfortNoiseDecoderSource() = default;
  // Makes `payload_type` the active comfort-noise type; 0 on success.
  virtual int SetActiveCngDecoder(uint8_t payload_type) = 0;
  // The active comfort-noise decoder, or null.
  virtual ComfortNoiseDecoder* GetActiveCngDecoder() = 0;
};

class ComfortNoise {
 public:
  enum ReturnCodes {
    kOK = 0,
    kUnknownPayloadType = 1,
    kInternalError = 2,
    kMultiChannelNotSupported = 3,
  };

  ComfortNoise(int fs_hz,
               ComfortNoiseDecoderSource* decoders,
               SyncBuffer* sync_buffer);
  ComfortNoise(const ComfortNoise&) = delete;
  ComfortNoise& operator=(const ComfortNoise&) = delete;

  // The next Generate starts a new period.
  void Reset() { first_call_ = true; }
  int UpdateFromSid(uint8_t payload_type,
                    const uint8_t* payload,
                    size_t length);
  // Writes `requested_length` samples of noise to channel 0 of `output`.
  int Generate(size_t requested_length, AudioMultiVector* output);

 private:
  const int fs_hz_;
  bool first_call_ = true;
  const size_t overlap_length_;
  ComfortNoiseDecoderSource* const decoders_;
  SyncBuffer* const sync_buffer_;
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_COMFORT_NOISE_H_
