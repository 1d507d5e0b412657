/*
 * Fixed-point helpers for gain ramps, cross-fades, peak and lag search, and downsampling. Gains
 * are in Q14, where 16384 is 1.0; the ramps step them in Q20 so that slopes below one gain step
 * per sample still add up. Nothing is kept between calls: a ramp or fade over several blocks
 * continues because the caller passes back the gain it got. PeakDetection() refines maxima through
 * ParabolicFit(), and some routines read outside the nominal range, so neighbouring samples must
 * exist.
 */
#include "rqse/neteq/dsp_routines.h"

#include <stdlib.h>

#include <algorithm>
#include <limits>

#include "base/audio/signal_processing.h"

namespace webrtc_qos {

namespace {

// (threshold, weight of the curvature term, weight of the slope term).
constexpr int16_t kParabola[17][3] = {
    {120, 32, 64},   {140, 44, 75},   {150, 50, 80},   {160, 57, 85},
    {180, 72, 96},   {200, 89, 107},  {210, 98, 112},  {220, 108, 117},
    {240, 128, 128}, {260, 150, 139}, {270, 162, 144}, {280, 174, 149},
    {300, 200, 160}, {320, 228, 171}, {330, 242, 176}, {340, 257, 181},
    {360, 288, 192}};
// Rows of kParabola for each fs_mult m: 2m + 1 entries centred on row 8, so rows[m + k] stands for
// a shift of k / (2m) sample.
constexpr int kRows1[] = {0, 8, 16};
constexpr int kRows2[] = {0, 4, 8, 12, 16};
constexpr int kRows4[] = {0, 2, 4, 6, 8, 10, 12, 14, 16};
constexpr int kRows6[] = {0, 1, 3, 4, 5, 7, 8, 9, 11, 12, 13, 15, 16};

}  // namespace

DspRoutines::RateWindows DspRoutines::WindowsForRate(int fs_hz) {
  switch (fs_hz) {
    case 8000:
      return {27307, -5461, 5461, 5461};
    case 16000:
      return {29789, -2979, 2979, 2979};
    case 32000:
      return {31208, -1560, 1560, 1560};
    default:
      return {31711, -1057, 1057, 1057};
  }
}

// Scales in place and returns the Q14 gain for the sample after the block. The increment is per
// sample in Q20: starting at 8192, an increment of 6400 gives gains of 8192, 8292, 8392.
int DspRoutines::RampSignal(int16_t* signal,
                            size_t length,
                            int factor,
                            int increment) {
  int gain = factor;
  int32_t acc = factor * 64 + 32;
  for (size_t i = 0; i < length; ++i) {
    signal[i] = static_cast<int16_t>((gain * signal[i] + 8192) >> 14);
    // The floor holds a falling ramp at silence; a negative gain would invert the signal. The cap
    // below limits the gain but not acc.
    acc = std::max(acc + increment, 0);
    gain = std::min(acc >> 6, 16384);
  }
  return gain;
}

// Zeroes up to two samples on each side of a found peak before searching for the next, so data is
// changed when num_peaks exceeds 1. Positions come out in units of 1 / (2 * fs_mult) sample.
void DspRoutines::PeakDetection(int16_t* data,
                                size_t data_length,
                                size_t num_peaks,
                                int fs_mult,
                                size_t* peak_index,
                                int16_t* peak_value) {
  // One peak may read one sample past the length (callers provide it).
  if (num_peaks == 1)
    ++data_length;
  for (size_t i = 0; i < num_peaks; ++i) {
    if (data_length < 2) {
      peak_index[i] = 0;
      peak_value[i] = data_length == 1 ? data[0] : 0;
      continue;
    }
    // The last sample is left out of the search so that data[p + 1] exists.
    size_t p = SplMaxIndexW16(data, data_length - 1);
    const size_t zero_from = p > 2 ? p - 2 : 0;
    const size_t zero_to = std::min(data_length - 1, p + 2);
    peak_index[i] = p;
    if (p != 0 && p != data_length - 2) {
      ParabolicFit(&data[p - 1], fs_mult, &peak_index[i], &peak_value[i]);
    } else if (p == data_length - 2 && p != 0 && data[p] > data[p + 1]) {
      ParabolicFit(&data[p - 1], fs_mult, &peak_index[i], &peak_value[i]);
    } else if (p == data_length - 2 && data[p] <= data[p + 1]) {
      // Still rising at the end: halfway to the next sample.
      peak_value[i] = static_cast<int16_t>((data[p] + data[p + 1]) >> 1);
      // Half a sample further: p = 9 with fs_mult = 2 gives 38, which is 9.5 * 4.
      peak_index[i] = (p * 2 + 1) * fs_mult;
    } else {
      // At the first sample (no left neighbour to fit through).
      peak_value[i] = data[p];
      peak_index[i] = p * 2 * fs_mult;
    }
    if (i + 1 != num_peaks)
      SplFillW16(&data[zero_from], 0, zero_to - zero_from + 1);
  }
}

// Fits a parabola through y[0..2] and moves to the grid point nearest its top, at most half a
// sample from y[1]. *peak_index comes in as the whole-sample position of y[1] and goes out scaled
// by 2 * fs_mult.
void DspRoutines::ParabolicFit(int16_t* y,
                               int fs_mult,
                               size_t* peak_index,
                               int16_t* peak_value) {
  const int* rows;
  switch (fs_mult) {
    case 1:
      rows = kRows1;
      break;
    case 2:
      rows = kRows2;
      break;
    case 4:
      rows = kRows4;
      break;
    default:
      rows = kRows6;
      fs_mult = 6;
      break;
  }
  // With x = 0 at y[0], the curve is y[0] + (num * x + den * x * x) / 2 and its top lies at x =
  // -num / (2 * den). The table's thresholds are 240 * x, so comparing num * 120 with -den *
  // threshold avoids a division.
  const int32_t num = 4 * y[1] - 3 * y[0] - y[2];
  const int32_t den = y[0] - 2 * y[1] + y[2];
  const int32_t t = num * 120;
  const int m = fs_mult;
  const int step = kParabola[rows[m]][0] - kParabola[rows[m - 1]][0];
  const int start = (kParabola[rows[m]][0] + kParabola[rows[m - 1]][0]) / 2;
  auto value_of = [&](int row) {
    return static_cast<int16_t>(
        (den * kParabola[row][1] + num * kParabola[row][2] + y[0] * 256) / 256);
  };
  // Example: y = {0, 100, 80} and fs_mult = 2 give num 320, den -120 and t 38400. That lies
  // between 120 * 270 and 120 * 330, so the index moves one step right and row 12 gives the value
  // 106.
  if (t < -den * start) {
    int limit = start - step;
    for (int flag = 1;; ++flag, limit -= step) {
      if (flag == m || t > -den * limit) {
        *peak_value = value_of(rows[m - flag]);
        *peak_index = *peak_index * 2 * m - flag;
        return;
      }
    }
  } else if (t > -den * (start + step)) {
    int limit = start + 2 * step;
    for (int flag = 1;; ++flag, limit += step) {
      if (flag == m || t < -den * limit) {
        *peak_value = value_of(rows[m + flag]);
        *peak_index = *peak_index * 2 * m + flag;
        return;
      }
    }
  } else {
    *peak_value = y[1];
    *peak_index = *peak_index * 2 * m;
  }
}

// Compares the signal with itself lag samples earlier, so max_lag samples before it must be
// readable. Ties keep the smaller lag.
size_t DspRoutines::MinDistortion(const int16_t* signal,
                                  size_t min_lag,
                                  size_t max_lag,
                                  size_t length,
                                  int32_t* distortion_value) {
  size_t best = min_lag;
  int64_t best_sum = std::numeric_limits<int64_t>::max();
  for (size_t lag = min_lag; lag <= max_lag; ++lag) {
    int64_t sum = 0;
    const int16_t* other = signal - lag;
    for (size_t j = 0; j < length; ++j)
      sum += abs(signal[j] - other[j]);
    if (sum < best_sum) {
      best_sum = sum;
      best = lag;
    }
  }
  *distortion_value = static_cast<int32_t>(
      std::min<int64_t>(best_sum, std::numeric_limits<int32_t>::max()));
  return best;
}

// The two weights sum to 16384 at each sample. They aren't clamped, so factor_decrement * length
// must not exceed the starting *mix_factor: from 16384, a decrement of 64 reaches 0 after 256
// samples.
void DspRoutines::CrossFade(const int16_t* input1,
                            const int16_t* input2,
                            size_t length,
                            int16_t* mix_factor,
                            int16_t factor_decrement,
                            int16_t* output) {
  int16_t f = *mix_factor;
  int16_t c = static_cast<int16_t>(16384 - f);
  for (size_t i = 0; i < length; ++i) {
    output[i] =
        static_cast<int16_t>((f * input1[i] + c * input2[i] + 8192) >> 14);
    f = static_cast<int16_t>(f - factor_decrement);
    c = static_cast<int16_t>(c + factor_decrement);
  }
  *mix_factor = f;
}

// Same ramp as RampSignal(), but into a separate buffer and with the final gain written back to
// *factor for the next block.
void DspRoutines::UnmuteSignal(const int16_t* input,
                               size_t length,
                               int16_t* factor,
                               int increment,
                               int16_t* output) {
  int gain = static_cast<uint16_t>(*factor);
  int32_t acc = gain * 64 + 32;
  for (size_t i = 0; i < length; ++i) {
    output[i] = static_cast<int16_t>((gain * input[i] + 8192) >> 14);
    acc = std::max(acc + increment, 0);
    gain = std::min(acc >> 6, 16384);
  }
  *factor = static_cast<int16_t>(gain);
}

// Starts at full gain, so the first sample is unchanged. There is no floor: mute_slope * length
// has to stay within 16384 * 64 to keep the gain from turning negative.
void DspRoutines::MuteSignal(int16_t* signal, int mute_slope, size_t length) {
  int32_t acc = (16384 << 6) + 32;
  for (size_t i = 0; i < length; ++i) {
    signal[i] = static_cast<int16_t>(((acc >> 6) * signal[i] + 8192) >> 14);
    acc -= mute_slope;
  }
}

// Decimates by input_rate_hz / 4000, for example by 12 at 48 kHz. Returns -1 for a rate not listed
// or an input shorter than the filter.
int DspRoutines::DownsampleTo4kHz(const int16_t* input,
                                  size_t input_length,
                                  size_t output_length,
                                  int input_rate_hz,
                                  bool compensate_delay,
                                  int16_t* output) {
  const int16_t* taps;
  size_t length;
  int factor;
  size_t delay;
  switch (input_rate_hz) {
    case 8000:
      taps = kDownsample8kHz, length = 3, factor = 2, delay = 2;
      break;
    case 16000:
      taps = kDownsample16kHz, length = 5, factor = 4, delay = 3;
      break;
    case 32000:
      taps = kDownsample32kHz, length = 7, factor = 8, delay = 4;
      break;
    case 48000:
      taps = kDownsample48kHz, length = 7, factor = 12, delay = 4;
      break;
    default:
      return -1;
  }
  // Shorter than the filter: nothing to decimate (and no length to wrap).
  if (input_length < length)
    return -1;
  if (!compensate_delay)
    delay = 0;
  // The filter looks back length - 1 samples, so it starts that far into the input.
  return SplDownsampleFast(&input[length - 1], input_length - length + 1,
                           output, output_length, taps, length, factor, delay);
}

// Scales the products down so that their sum fits 32 bits, and returns the shift for the caller to
// account for.
int DspRoutines::AutoShiftCrossCorrelation(const int16_t* sequence_1,
                                           const int16_t* sequence_2,
                                           size_t sequence_1_length,
                                           size_t lags,
                                           int step,
                                           int32_t* cross_correlation) {
  // Without this, lags - 1 would wrap or the limit below would divide by zero.
  if (sequence_1_length == 0 || lags == 0) {
    for (size_t k = 0; k < lags; ++k)
      cross_correlation[k] = 0;
    return 0;
  }
  const int32_t max_1 = SplMaxAbsValueW16(sequence_1, sequence_1_length);
  const ptrdiff_t offset =
      static_cast<ptrdiff_t>(step) * static_cast<ptrdiff_t>(lags - 1);
  // The maximum must cover every lag: 50 lags at step -1 reach back 49 samples before sequence_2.
  const int16_t* span = offset < 0 ? sequence_2 + offset : sequence_2;
  const size_t span_length =
      sequence_1_length + static_cast<size_t>(offset < 0 ? -offset : offset);
  const int32_t max_2 = SplMaxAbsValueW16(span, span_length);
  // Example: two maxima of 32767 over 60 samples give 1073676289 / 35791394 = 29, a 5-bit number,
  // so the shift is 5.
  const int32_t factor =
      (max_1 * max_2) /
      (std::numeric_limits<int32_t>::max() /
       static_cast<int32_t>(std::min<size_t>(sequence_1_length, 0x7FFFFFFF)));
  const int shift = factor == 0 ? 0 : 31 - SplNormW32(factor);
  SplCrossCorrelation(cross_correlation, sequence_1, sequence_2,
                      sequence_1_length, lags, shift, step);
  return shift;
}

}  // namespace webrtc_qos
