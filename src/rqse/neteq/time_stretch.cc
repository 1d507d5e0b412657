/*
 * Changes the length of decoded audio by pitch periods without changing its pitch. Process finds
 * the period from a 4 kHz copy of the master channel, compares the two periods that meet at the 15
 * ms point, and judges whether they are speech. It then hands over to the subclass, whose
 * AdjustForPassiveSpeech may limit the period and whose StretchIfCriteriaMet decides and builds
 * the output. The subclasses' own Process methods check the input length first, which the shared
 * code depends on for its reads around 15 ms. When no stretch is made, the input is still appended
 * to the output unchanged.
 */
#include "rqse/neteq/time_stretch.h"

#include <algorithm>
#include <vector>

#include "base/audio/signal_processing.h"
#include "rqse/neteq/audio_multi_vector.h"
#include "rqse/neteq/dsp_routines.h"

namespace webrtc_qos {

TimeStretch::TimeStretch(int sample_rate_hz,
                         size_t num_channels,
                         const NoiseLevelSource& background_noise)
    : sample_rate_hz_(sample_rate_hz),
      fs_mult_(sample_rate_hz / 8000),
      num_channels_(num_channels),
      background_noise_(background_noise) {}

TimeStretch::~TimeStretch() = default;

TimeStretch::ReturnCodes TimeStretch::Process(const int16_t* input,
                                              size_t input_len,
                                              bool fast_mode,
                                              AudioMultiVector* output,
                                              size_t* length_change_samples) {
  const size_t fs_mult_120 = static_cast<size_t>(fs_mult_ * 120);  // 15 ms
  const size_t signal_len = input_len / num_channels_;
  std::vector<int16_t> master;
  const int16_t* signal = input;
  // Analysis needs one channel without gaps, so the master channel is copied out of the
  // interleaved input. Mono input is used in place.
  if (num_channels_ > 1) {
    master.resize(signal_len);
    for (size_t i = 0; i < signal_len; ++i)
      master[i] = input[i * num_channels_ + master_channel_];
    signal = master.data();
  }
  max_input_value_ = SplMaxAbsValueW16(signal, signal_len);
  DspRoutines::DownsampleTo4kHz(signal, signal_len, kDownsampledLen,
                                sample_rate_hz_, true, downsampled_input_);
  AutoCorrelation();

  size_t peak_index;
  int16_t peak_value;
  DspRoutines::PeakDetection(auto_correlation_, kCorrelationLen, 1, fs_mult_,
                             &peak_index, &peak_value);
  // The correlation starts at lag 10 (at 4 kHz).
  peak_index += kMinLag * 2 * static_cast<size_t>(fs_mult_);

  // Leaves room for the sums below: the bits of the largest square plus the bits of the period
  // length, less 31. A peak of 8000 squares to 26 bits and a period of 80 needs 7, so products are
  // shifted by 2.
  const int scaling =
      std::max(0, 31 - SplNormW32(max_input_value_ * max_input_value_) -
                      SplNormW32(static_cast<int32_t>(peak_index)));
  // The period just before the 15 ms point, with vec2 the one just after. The lags searched, 10 to
  // 59 at 4 kHz, end at 14.75 ms, which keeps this start inside the signal.
  const int16_t* vec1 = &signal[fs_mult_120 - peak_index];
  const int16_t* vec2 = &signal[fs_mult_120];
  const int32_t vec1_energy =
      SplDotProductWithScale(vec1, vec1, peak_index, scaling);
  const int32_t vec2_energy =
      SplDotProductWithScale(vec2, vec2, peak_index, scaling);
  int32_t cross = SplDotProductWithScale(vec1, vec2, peak_index, scaling);

  const bool active_speech =
      SpeechDetection(vec1_energy, vec2_energy, peak_index, scaling);
  int16_t best_correlation;
  if (!active_speech) {
    AdjustForPassiveSpeech(signal_len, &best_correlation, &peak_index);
  } else {
    // Computes cross / sqrt(E1 x E2) in Q14. Each energy is first shifted down to at most 15 bits,
    // so the casts keep the value and the product fits 32 bits.
    int s1 = std::max(0, 16 - SplNormW32(vec1_energy));
    const int s2 = std::max(0, 16 - SplNormW32(vec2_energy));
    // The square root halves the total shift, so the total must be even. Shifts of 5 and 6 become
    // 6 and 6.
    if ((s1 + s2) & 1)
      ++s1;
    const int32_t e1 = static_cast<int16_t>(vec1_energy >> s1);
    const int32_t e2 = static_cast<int16_t>(vec2_energy >> s2);
    const int16_t sqrt_energy = static_cast<int16_t>(SplSqrtFloor(e1 * e2));
    // Adds the 14 fraction bits and takes off half of the energy shifts, matching the root's
    // scale. Shifts of 6 and 6 give 14 - 6 = 8.
    const int shift = 14 - (s1 + s2) / 2;
    cross = shift >= 0
                ? static_cast<int32_t>(static_cast<uint32_t>(cross) << shift)
                : cross >> -shift;
    // Periods in opposite phase are no match, so a negative correlation counts as 0. The quotient
    // is then capped at 16384, which is 1.0.
    cross = std::max(0, cross);
    best_correlation =
        static_cast<int16_t>(std::min(16384, SplDivW32W16(cross, sqrt_energy)));
  }

  // The period may be changed by this call, so the reported length change is read only afterwards.
  const ReturnCodes r =
      StretchIfCriteriaMet(input, input_len, &peak_index, best_correlation,
                           active_speech, fast_mode, output);
  *length_change_samples =
      (r == kSuccess || r == kSuccessLowEnergy) ? peak_index : 0;
  return r;
}

void TimeStretch::AutoCorrelation() {
  int32_t corr[kCorrelationLen];
  // Compares the last 50 samples with windows that start 10 samples earlier and step back one at a
  // time, covering lags 10 to 59. The returned shift can be ignored because a common scale does
  // not move the peak.
  const int shift = DspRoutines::AutoShiftCrossCorrelation(
      &downsampled_input_[kMaxLag], &downsampled_input_[kMaxLag - kMinLag],
      kCorrelationLen, kMaxLag - kMinLag, -1, corr);
  (void)shift;
  const int32_t max_corr = SplMaxAbsValueW32(corr, kCorrelationLen);
  // Brings the largest value to at most 14 bits. For 1000000, which has 20 bits, the shift is 6
  // and the result 15625.
  const int scaling = std::max(0, 17 - SplNormW32(max_corr));
  SplShiftW32ToW16(auto_correlation_, kCorrelationLen, corr, scaling);
  auto_correlation_[kCorrelationLen] = 0;
}

// With no scaling, the test amounts to a mean energy per sample above 8 times the noise energy,
// since the two periods together hold 2 x P samples. Silence has a left side of 0 and is not
// active.
bool TimeStretch::SpeechDetection(int32_t vec1_energy,
                                  int32_t vec2_energy,
                                  size_t peak_index,
                                  int scaling) const {
  // Active when the energy over the period clearly exceeds the noise's:
  // (E1 + E2) / 16 against P x noise energy, both scaled to fit.
  int32_t left = static_cast<int32_t>(
      (static_cast<int64_t>(vec1_energy) + vec2_energy) / 16);
  int32_t right = background_noise_.initialized()
                      ? background_noise_.Energy(master_channel_)
                      : 75000;
  // Cuts the noise energy to 15 bits so that multiplying by the period length cannot overflow.
  const int right_scale = std::max(0, 16 - SplNormW32(right));
  left >>= right_scale;
  right = static_cast<int32_t>(peak_index) * (right >> right_scale);
  // When the left side lacks the headroom for the full shift, it is shifted as far as it goes and
  // the right side is shifted down by the remainder, which keeps the comparison in proportion.
  if (SplNormW32(left) < 2 * scaling) {
    const int t = SplNormW32(left);
    left = static_cast<int32_t>(static_cast<uint32_t>(left) << t);
    right >>= 2 * scaling - t;
  } else {
    left = static_cast<int32_t>(static_cast<uint32_t>(left) << 2 * scaling);
  }
  return left > right;
}

// --- Accelerate -------------------------------------------------------------

TimeStretch::ReturnCodes Accelerate::Process(const int16_t* input,
                                             size_t input_length,
                                             bool fast_accelerate,
                                             AudioMultiVector* output,
                                             size_t* length_change_samples) {
  // The channel count is tested first because the next condition divides by it. The 239 samples at
  // 8 kHz cover the kept 120 and a longest period of 119.
  if (num_channels_ == 0 ||
      input_length / num_channels_ < static_cast<size_t>(239 * fs_mult_)) {
    output->AppendInterleaved(input, input_length);
    *length_change_samples = 0;
    return kError;
  }
  return TimeStretch::Process(input, input_length, fast_accelerate, output,
                              length_change_samples);
}

void Accelerate::AdjustForPassiveSpeech(size_t /*input_length*/,
                                        int16_t* best_correlation,
                                        size_t* /*peak_index*/) const {
  *best_correlation = 0;
}

TimeStretch::ReturnCodes Accelerate::StretchIfCriteriaMet(
    const int16_t* input,
    size_t input_length,
    size_t* peak_index,
    int16_t best_correlation,
    bool active_speech,
    bool fast_mode,
    AudioMultiVector* output) const {
  // Fast mode accepts a correlation above 0.5 (8192 in Q14) instead of 0.9. Passive signals are
  // stretched whatever their correlation.
  const int threshold = fast_mode ? 8192 : kCorrelationThreshold;
  if (best_correlation > threshold || !active_speech) {
    const size_t fs_mult_120 = static_cast<size_t>(fs_mult_ * 120);
    if (fast_mode)
      *peak_index = (fs_mult_120 / *peak_index) * *peak_index;
    // Never remove more than the input holds after the kept 15 ms.
    const size_t per_channel = input_length / num_channels_;
    *peak_index = std::min(*peak_index, per_channel - fs_mult_120);
    const size_t p = *peak_index;
    // The last p samples of the kept part fade into the p samples after it, which adds no length.
    // At 8 kHz with 240 samples and p = 40, samples 80 to 119 blend into 120 to 159, then 160 to
    // 239 follow, giving 200.
    output->AppendInterleaved(input, fs_mult_120 * num_channels_);
    AudioMultiVector fade(num_channels_);
    fade.AppendInterleaved(&input[fs_mult_120 * num_channels_],
                           p * num_channels_);
    output->CrossFadeAppend(fade, p);
    const size_t used = (fs_mult_120 + p) * num_channels_;
    output->AppendInterleaved(&input[used], input_length - used);
    return active_speech ? kSuccess : kSuccessLowEnergy;
  }
  output->AppendInterleaved(input, input_length);
  return kNoStretch;
}

// --- Preemptive expand ------------------------------------------------------

TimeStretch::ReturnCodes PreemptiveExpand::Process(
    const int16_t* input,
    size_t input_length,
    size_t old_data_length,
    AudioMultiVector* output,
    size_t* length_change_samples) {
  // Stored in a member because the shared Process has no parameter for it, while both overrides
  // below need it.
  old_data_length_per_channel_ = old_data_length;
  if (num_channels_ == 0 ||
      input_length / num_channels_ < static_cast<size_t>(239 * fs_mult_) ||
      old_data_length + overlap_samples_ >= input_length / num_channels_) {
    output->AppendInterleaved(input, input_length);
    *length_change_samples = 0;
    return kError;
  }
  return TimeStretch::Process(input, input_length, false, output,
                              length_change_samples);
}

// The length here is per channel, unlike the interleaved length given to StretchIfCriteriaMet.
// With 480 samples and 300 old ones, the period is limited to 180.
void PreemptiveExpand::AdjustForPassiveSpeech(size_t input_length,
                                              int16_t* best_correlation,
                                              size_t* peak_index) const {
  *best_correlation = 0;
  // The inserted period must come from after the old data.
  *peak_index =
      std::min(*peak_index, input_length - old_data_length_per_channel_);
}

TimeStretch::ReturnCodes PreemptiveExpand::StretchIfCriteriaMet(
    const int16_t* input,
    size_t input_length,
    size_t* peak_index,
    int16_t best_correlation,
    bool active_speech,
    bool /*fast_mode*/,
    AudioMultiVector* output) const {
  const size_t fs_mult_120 = static_cast<size_t>(fs_mult_ * 120);
  // The correlation was measured at the 15 ms point, so speech is stretched only if the old data
  // ends by then. A passive signal can be stretched further on.
  if ((best_correlation > kCorrelationThreshold &&
       old_data_length_per_channel_ <= fs_mult_120) ||
      !active_speech) {
    const size_t p = *peak_index;
    const size_t kept = std::max(old_data_length_per_channel_, fs_mult_120);
    // Copies one period past the kept part, fades that period into the one before the kept part's
    // end, then repeats from that end. With 480 samples, 240 kept and p = 80, samples 240 to 319
    // blend into 160 to 239 and 240 onwards follows, giving 560. The fade starts at or after the
    // old data's end, so old samples are not altered.
    output->AppendInterleaved(input, (kept + p) * num_channels_);
    AudioMultiVector fade(num_channels_);
    fade.AppendInterleaved(&input[(kept - p) * num_channels_],
                           p * num_channels_);
    output->CrossFadeAppend(fade, p);
    output->AppendInterleaved(&input[kept * num_channels_],
                              input_length - kept * num_channels_);
    return active_speech ? kSuccess : kSuccessLowEnergy;
  }
  output->AppendInterleaved(input, input_length);
  return kNoStretch;
}

}  // namespace webrtc_qos
