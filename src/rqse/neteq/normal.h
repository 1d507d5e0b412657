// Ordinary decoded audio on its way to the sync buffer. After concealment or
// comfort noise the new data is faded in over one millisecond from a freshly
// made concealment (or noise) signal and the muting gain is ramped back to
// 1.0; otherwise an unfinished ramp is only continued.
#ifndef RQSE_NETEQ_NORMAL_H_
#define RQSE_NETEQ_NORMAL_H_

#include <stddef.h>
#include <stdint.h>

namespace webrtc_qos {

class AudioMultiVector;
class BackgroundNoise;
class ComfortNoiseDecoderSource;
class Expand;

class Normal {
 public:
  // `fs_hz` must be a multiple of 1000 (the jitter buffer only runs at 8, 16,
  // 32 and 48 kHz).
  Normal(int fs_hz,
         ComfortNoiseDecoderSource* decoder_database,
         const BackgroundNoise& background_noise,
         Expand* expand);
  virtual ~Normal();
  Normal(const Normal&) = delete;
  Normal& operator=(const Normal&) = delete;

  // Appends `length` interleaved samples to `output` (cleared first when
  // nothing is appended). `mute_factors` holds one Q14 gain per channel.
  // Returns `length`, or 0 when it is 0 or not a multiple of the channels.
  int Process(const int16_t* input,
              size_t length,
              int last_mode,
              int16_t* mute_factors,
              AudioMultiVector* output);

  size_t samples_per_ms() const { return samples_per_ms_; }
  int16_t default_win_slope_q14() const { return default_win_slope_q14_; }

 private:
  const int fs_hz_;
  ComfortNoiseDecoderSource* const decoder_database_;
  const BackgroundNoise& background_noise_;
  Expand* const expand_;
  const size_t samples_per_ms_;
  const int16_t default_win_slope_q14_;
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_NORMAL_H_
