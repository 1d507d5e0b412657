/*
 * Maps RTP timestamps onto a running sample-rate timeline and back. Both directions use the last
 * rate pair and a pair of reference timestamps; ToInternal moves the references at each scaled
 * packet, and ToExternal measures from them, so its answers depend on the latest scaled ToInternal
 * call.
 */
#include "rqse/neteq/timestamp_scaler.h"

namespace webrtc_qos {

TimestampScaler::TimestampScaler(const DecoderRateSource& decoders)
    : decoders_(decoders) {}

TimestampScaler::~TimestampScaler() = default;

void TimestampScaler::Reset() {
  // The rate pair stays; the next packet that scales sets both references afresh, and until then
  // ToExternal returns its input.
  first_packet_received_ = false;
}

uint32_t TimestampScaler::ToInternal(uint32_t external_timestamp,
                                     uint8_t rtp_payload_type) {
  const DecoderRates* info = decoders_.GetDecoderRates(rtp_payload_type);
  if (info == nullptr)
    return external_timestamp;
  if (!info->comfort_noise && !info->dtmf) {
    numerator_ = info->sample_rate_hz;
    denominator_ =
        info->clock_rate_hz == 0 ? info->sample_rate_hz : info->clock_rate_hz;
  }
  // A zero rate from a bad registration cannot scale (nor divide).
  if (numerator_ == denominator_ || denominator_ <= 0 || numerator_ <= 0)
    return external_timestamp;
  if (!first_packet_received_) {
    external_ref_ = external_timestamp;
    internal_ref_ = external_timestamp;
    first_packet_received_ = true;
  }
  const int64_t diff = static_cast<int64_t>(external_timestamp) -
                       static_cast<int64_t>(external_ref_);
  // From references 1000 and 1000 with rates 16000 and 8000, an input of 1160 gives a diff of 160,
  // which adds 320 and returns 1320.
  internal_ref_ += static_cast<uint32_t>((diff * numerator_) / denominator_);
  external_ref_ = external_timestamp;
  return internal_ref_;
}

uint32_t TimestampScaler::ToExternal(uint32_t internal_timestamp) const {
  if (!first_packet_received_ || numerator_ == denominator_ ||
      numerator_ <= 0 || denominator_ <= 0)
    return internal_timestamp;
  const int64_t diff = static_cast<int64_t>(internal_timestamp) -
                       static_cast<int64_t>(internal_ref_);
  return external_ref_ +
         static_cast<uint32_t>((diff * denominator_) / numerator_);
}

}  // namespace webrtc_qos
