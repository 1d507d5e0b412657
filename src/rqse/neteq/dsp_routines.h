// Stateless fixed-point routines shared by expand, merge, normal, time
// stretching and comfort noise: gain ramps, cross-fades, peak picking with
// sub-sample refinement, a minimum-distortion lag search and decimation to
// 4 kHz. Samples are 16-bit; gains Q14 (16384 = 1.0); slopes Q20.
#ifndef RQSE_NETEQ_DSP_ROUTINES_H_
#define RQSE_NETEQ_DSP_ROUTINES_H_

#include <stddef.h>
#include <stdint.h>

namespace webrtc_qos {

class DspRoutines {
 public:
  // Overlap-add windows of one sample rate (Q15 start, per-sample step).
  struct RateWindows {
    int16_t mute_start;
    int16_t mute_step;
    int16_t unmute_start;
    int16_t unmute_step;
  };
  // The windows of `fs_hz`; any rate but 8, 16 and 32 kHz takes 48 kHz's.
  static RateWindows WindowsForRate(int fs_hz);

  static constexpr int16_t kDownsample8kHz[3] = {1229, 1638, 1229};
  static constexpr int16_t kDownsample16kHz[5] = {614, 819, 1229, 819, 614};
  static constexpr int16_t kDownsample32kHz[7] = {584, 512, 625, 667,
                                                  625, 512, 584};
  static constexpr int16_t kDownsample48kHz[7] = {1019, 390, 427, 440,
                                                  427,  390, 1019};

  // Scales `signal` in place by a gain that starts at `factor` (Q14) and
  // moves by `increment` (Q20) a sample, within [0, 16384]. Returns the last
  // gain.
  static int RampSignal(int16_t* signal,
                        size_t length,
                        int factor,
                        int increment);
  // Finds `num_peaks` peaks of `data` (at 4 kHz; zeroed around each peak
  // found but the last) and writes their indices at the input rate
  // (2 x fs_mult per sample, refined by a parabola) and values.
  static void PeakDetection(int16_t* data,
                            size_t data_length,
                            size_t num_peaks,
                            int fs_mult,
                            size_t* peak_index,
                            int16_t* peak_value);
  // Refines a peak at signal_points[1] to 1 / (2 x fs_mult) of a sample.
  static void ParabolicFit(int16_t* signal_points,
                           int fs_mult,
                           size_t* peak_index,
                           int16_t* peak_value);
  // The lag in [min_lag, max_lag] whose segment `signal - lag` differs least
  // (sum of absolute differences over `length`) from `signal`; the smaller
  // lag on ties.
  static size_t MinDistortion(const int16_t* signal,
                              size_t min_lag,
                              size_t max_lag,
                              size_t length,
                              int32_t* distortion_value);
  // out = mix x in1 + (1 - mix) x in2, mix falling by `factor_decrement`
  // a sample; the final mix is written back.
  static void CrossFade(const int16_t* input1,
                        const int16_t* input2,
                        size_t length,
                        int16_t* mix_factor,
                        int16_t factor_decrement,
                        int16_t* output);
  // A rising gain (read as unsigned Q14) from input to output; the final
  // gain is written back.
  static void UnmuteSignal(const int16_t* input,
                           size_t length,
                           int16_t* factor,
                           int increment,
                           int16_t* output);
  // A falling gain from 1.0 by `mute_slope` (Q20) a sample, in place.
  static void MuteSignal(int16_t* signal, int mute_slope, size_t length);
  // Low-pass and decimate to 4 kHz. 0, or -1 for a rate other than 8, 16,
  // 32 or 48 kHz or an input too short for the output asked.
  static int DownsampleTo4kHz(const int16_t* input,
                              size_t input_length,
                              size_t output_length,
                              int input_rate_hz,
                              bool compensate_delay,
                              int16_t* output);
  // Cross-correlation of `sequence_1` with `sequence_2` moved by lag x
  // `step` for `lags` lags, right-shifted just enough that no sum can
  // overflow; returns that shift.
  static int AutoShiftCrossCorrelation(const int16_t* sequence_1,
                                       const int16_t* sequence_2,
                                       size_t sequence_1_length,
                                       size_t lags,
                                       int step,
                                       int32_t* cross_correlation);
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_DSP_ROUTINES_H_
