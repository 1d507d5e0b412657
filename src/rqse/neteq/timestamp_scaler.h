// Converts RTP timestamps of codecs whose RTP clock differs from their
// sample rate (G.722: 8 kHz clock, 16 kHz audio) into sample-rate
// timestamps and back. Comfort noise and DTMF keep the last audio codec's
// scaling.
#ifndef RQSE_NETEQ_TIMESTAMP_SCALER_H_
#define RQSE_NETEQ_TIMESTAMP_SCALER_H_

#include <stdint.h>

namespace webrtc_qos {

// What the scaler needs to know of a payload type; the decoder database
// provides it.
struct DecoderRates {
  int sample_rate_hz = 0;
  int clock_rate_hz = 0;  // 0: the same as the sample rate
  bool comfort_noise = false;
  bool dtmf = false;
};

class DecoderRateSource {
 public:
  virtual ~DecoderRateSource() = default;
  // Null for an unknown payload type.
  virtual const DecoderRates* GetDecoderRates(uint8_t payload_type) const = 0;
};

class TimestampScaler {
 public:
  // `decoders` is not owned and must outlive the scaler.
  explicit TimestampScaler(const DecoderRateSource& decoders);
  virtual ~TimestampScaler();

  virtual void Reset();
  virtual uint32_t ToInternal(uint32_t external_timestamp,
                              uint8_t rtp_payload_type);
  virtual uint32_t ToExternal(uint32_t internal_timestamp) const;

 private:
  bool first_packet_received_ = false;
  int numerator_ = 1;
  int denominator_ = 1;
  uint32_t external_ref_ = 0;
  uint32_t internal_ref_ = 0;
  const DecoderRateSource& decoders_;
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_TIMESTAMP_SCALER_H_
