// Comfort noise from SID (silence insertion descriptor) payloads: a level
// and reflection coefficients shape random excitation through an all-pole
// filter, moving smoothly from the previous parameters to the new ones.
#ifndef RQSE_NETEQ_COMFORT_NOISE_DECODER_H_
#define RQSE_NETEQ_COMFORT_NOISE_DECODER_H_

#include <stddef.h>
#include <stdint.h>

namespace webrtc_qos {

class ComfortNoiseDecoder {
 public:
  static constexpr size_t kMaxGenerate = 640;
  static constexpr size_t kMaxOrder = 12;
  static constexpr int kMaxLevel = 93;

  ComfortNoiseDecoder();

  void Reset();
  // An empty payload carries no level: it is ignored with an error line and
  // the previous parameters stay.
  void UpdateFromSid(const uint8_t* sid, size_t length);
  // False (nothing written) for more than kMaxGenerate samples.
  bool Generate(int16_t* out, size_t length, bool new_period);

  // Target energy of a level byte in -dBov, 0..93.
  static int32_t EnergyOfLevel(int level);

  int32_t target_energy() const { return target_energy_; }
  const int16_t* target_reflection() const { return target_reflection_; }
  size_t order() const { return order_; }

 private:
  uint32_t seed_ = 7777;
  int32_t target_energy_ = 0;
  int32_t used_energy_ = 0;
  int16_t target_reflection_[kMaxOrder + 1] = {};
  int16_t used_reflection_[kMaxOrder + 1] = {};
  int16_t filter_state_[kMaxOrder + 1] = {};
  int16_t filter_state_low_[kMaxOrder + 1] = {};
  size_t order_ = 5;
  int16_t target_scale_ = 0;
  int16_t used_scale_ = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_COMFORT_NOISE_DECODER_H_
