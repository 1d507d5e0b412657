// The two-tone signal of a DTMF event (keypad frequencies), made by a pair
// of second-order resonators; the low tone 3 dB below the high one.
#ifndef RQSE_NETEQ_DTMF_TONE_GENERATOR_H_
#define RQSE_NETEQ_DTMF_TONE_GENERATOR_H_

#include <stddef.h>
#include <stdint.h>

namespace webrtc_qos {

class AudioMultiVector;

class DtmfToneGenerator {
 public:
  enum ReturnCodes { kNotInitialized = -1, kParameterError = -2 };

  DtmfToneGenerator();
  virtual ~DtmfToneGenerator();

  // Event 0..15, attenuation 0..63 dB. A rate other than 8, 16, 32 or
  // 48 kHz takes 16 kHz's figures. 0 or kParameterError.
  virtual int Init(int fs, int event, int attenuation);
  virtual void Reset();
  // Writes `num_samples` into every channel of `output` (grown as needed).
  // Returns the count, kNotInitialized or kParameterError.
  virtual int Generate(size_t num_samples, AudioMultiVector* output);
  virtual bool initialized() const;

 private:
  bool initialized_ = false;
  int coeff1_ = 0;     // low tone, Q14
  int coeff2_ = 0;     // high tone, Q14
  int amplitude_ = 0;  // Q14
  int16_t sample_history1_[2] = {};
  int16_t sample_history2_[2] = {};
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_DTMF_TONE_GENERATOR_H_
