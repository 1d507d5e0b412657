/*
 * Decides, for each channel, whether the latest output is background noise, and if so stores a
 * linear-prediction model of it. Update measures the mean energy of the last 256 samples, then
 * either fits a model and hands it to SaveParameters or lets IncrementEnergyThreshold raise the
 * bar slowly. The energy threshold links the calls: it falls to the quietest level met and creeps
 * up while the input stays louder. The `initialized_` flag is shared by the channels, so one
 * stored model sets it for the whole object.
 */
#include "rqse/neteq/background_noise.h"

#include <algorithm>
#include <cstring>

#include "base/audio/signal_processing.h"
#include "base/rtc_base/checks.h"
#include "rqse/neteq/audio_multi_vector.h"
#include "rqse/neteq/dsp_routines.h"
#include "rqse/neteq/post_decode_vad.h"

namespace webrtc_qos {

void BackgroundNoise::ChannelParameters::Reset() {
  *this = ChannelParameters();
  // 4096 is 1.0 in Q12. With the other taps at zero the filter passes its input unchanged. This
  // must follow the assignment above, which zeroes the whole array.
  filter[0] = 4096;
}

BackgroundNoise::BackgroundNoise(size_t num_channels)
    : num_channels_(num_channels),
      channel_parameters_(new ChannelParameters[num_channels]) {
  // Needed because the member defaults alone leave the first filter tap at 0.
  Reset();
}

BackgroundNoise::~BackgroundNoise() = default;

// The mode is a setting rather than learned state, so it survives a reset.
void BackgroundNoise::Reset() {
  initialized_ = false;
  for (size_t c = 0; c < num_channels_; ++c)
    channel_parameters_[c].Reset();
}

void BackgroundNoise::Update(const AudioMultiVector& input,
                             const PostDecodeVad& vad) {
  // Active speech also leaves the thresholds alone, so a long talk spurt does not raise them.
  if (vad.running() && vad.active_speech())
    return;
  int32_t auto_correlation[kMaxLpcOrder + 1];
  int16_t filter_output[kMaxLpcOrder + kResidualLength];
  int16_t reflection[kMaxLpcOrder];
  int16_t lpc[kMaxLpcOrder + 1];
  for (size_t c = 0; c < num_channels_ && c < input.Channels(); ++c) {
    ChannelParameters& p = channel_parameters_[c];
    // Zeros in front, so the lags read nothing before the analysis vector;
    // a short input is zero-padded at the front as well.
    int16_t signal[kMaxLpcOrder + kVecLen] = {};
    size_t have = std::min(kVecLen, input.Size());
    // Aligns the newest sample with the end of the window. An input of 100 samples lands at
    // signal[164] to signal[263].
    input[c].CopySamples(have, input.Size() - have,
                         signal + kMaxLpcOrder + kVecLen - have);
    int16_t* vec = signal + kMaxLpcOrder;
    int shift = DspRoutines::AutoShiftCrossCorrelation(
        vec, vec, kVecLen, kMaxLpcOrder + 1, -1, auto_correlation);
    // The correlation is already scaled down by `shift` bits, so only the rest of the division by
    // 256 remains. With a shift of 2 the sum moves right by 6 more, and a shift above 8 has to be
    // partly undone.
    int energy_shift = kLogVecLen - shift;
    int32_t sample_energy = energy_shift >= 0
                                ? auto_correlation[0] >> energy_shift
                                : auto_correlation[0] << -energy_shift;

    bool below_threshold = sample_energy < p.energy_update_threshold;
    // A running VAD that hears no speech is enough to try learning, whatever the energy. Without a
    // VAD, the energy has to be under the threshold.
    if ((!vad.running() && below_threshold) ||
        (vad.running() && !vad.active_speech())) {
      if (auto_correlation[0] <= 0)
        return;
      if (below_threshold) {
        // The threshold drops here even if the flatness test below rejects the block. The minimum
        // of 1 leaves the proportional increase something to grow from.
        p.energy_update_threshold = std::max(sample_energy, 1);
        p.low_energy_update_threshold = 0;
      }
      if (SplLevinsonDurbin(auto_correlation, lpc, reflection, kMaxLpcOrder) !=
          1)
        return;
      // The residual of the last samples through the model as FIR.
      SplFilterMA(vec + kVecLen - kResidualLength, filter_output, lpc,
                  kMaxLpcOrder + 1, kResidualLength);
      // This is a sum over 64 samples while sample_energy is a mean, so the test below asks for a
      // residual mean of at least 5% of the signal's. For a sample_energy of 1000 the sum must
      // reach 3200, which is 50 a sample.
      int32_t residual_energy = SplDotProductWithScale(
          filter_output, filter_output, kResidualLength, 0);
      // Only a flat enough spectrum is taken as noise.
      if (sample_energy > 0 &&
          int64_t{5} * residual_energy >= int64_t{16} * sample_energy) {
        SaveParameters(c, lpc, vec + kVecLen - kMaxLpcOrder, sample_energy,
                       residual_energy);
      }
    } else {
      // Reached when no VAD runs and the block is not under the threshold. Raising it a little
      // each time lets a louder noise floor be learned in the end.
      IncrementEnergyThreshold(c, sample_energy);
    }
  }
}

int32_t BackgroundNoise::Energy(size_t channel) const {
  RTC_DCHECK_LT(channel, num_channels_);
  return channel_parameters_[channel].energy;
}

void BackgroundNoise::SetMuteFactor(size_t channel, int16_t value) {
  RTC_DCHECK_LT(channel, num_channels_);
  channel_parameters_[channel].mute_factor = value;
}

int16_t BackgroundNoise::MuteFactor(size_t channel) const {
  RTC_DCHECK_LT(channel, num_channels_);
  return channel_parameters_[channel].mute_factor;
}

const int16_t* BackgroundNoise::Filter(size_t channel) const {
  RTC_DCHECK_LT(channel, num_channels_);
  return channel_parameters_[channel].filter;
}

const int16_t* BackgroundNoise::FilterState(size_t channel) const {
  RTC_DCHECK_LT(channel, num_channels_);
  return channel_parameters_[channel].filter_state;
}

void BackgroundNoise::SetFilterState(size_t channel,
                                     const int16_t* input,
                                     size_t length) {
  RTC_DCHECK_LT(channel, num_channels_);
  // An input shorter than the state replaces just the first entries, and the others keep their old
  // values.
  length = std::min(length, kMaxLpcOrder);
  std::memcpy(channel_parameters_[channel].filter_state, input,
              length * sizeof(int16_t));
}

int16_t BackgroundNoise::Scale(size_t channel) const {
  RTC_DCHECK_LT(channel, num_channels_);
  return channel_parameters_[channel].scale;
}

int16_t BackgroundNoise::ScaleShift(size_t channel) const {
  RTC_DCHECK_LT(channel, num_channels_);
  return channel_parameters_[channel].scale_shift;
}

int32_t BackgroundNoise::EnergyUpdateThreshold(size_t channel) const {
  RTC_DCHECK_LT(channel, num_channels_);
  return channel_parameters_[channel].energy_update_threshold;
}

// Multiplies the threshold by about 1.0035, with the integer part in one field and a 16-bit
// fraction in the other. From 500000 and a zero fraction, the high half adds 7 * 229 = 1603 and
// the low half 144, giving 501747 with 8608 carried over.
void BackgroundNoise::IncrementEnergyThreshold(size_t channel,
                                               int32_t sample_energy) {
  ChannelParameters& p = channel_parameters_[channel];
  // 64-bit sums: a threshold near the top of the range must not wrap.
  int64_t low = p.low_energy_update_threshold;
  int64_t threshold = p.energy_update_threshold;
  low += (kThresholdIncrement * low) >> 16;
  low += int64_t{kThresholdIncrement} * (threshold & 0xFFFF);
  threshold += int64_t{kThresholdIncrement} * (threshold >> 16);
  threshold += low >> 16;
  // The kept fraction matters for small values: a threshold of 100 gains about 0.35 a call and
  // would never move if it were dropped.
  low &= 0xFFFF;
  // The peak decays by 1/1024 a call before the new energy is compared, so an old loud passage
  // gradually loses its hold on the floor.
  p.max_energy -= p.max_energy >> 10;
  p.max_energy = std::max(p.max_energy, sample_energy);
  // Never more than 60 dB under the loudest recent energy.
  int64_t floor = (int64_t{p.max_energy} + 524288) >> 20;
  // The floor is the peak divided by 2^20, rounded to nearest: a peak of 2^30 gives 1024.
  threshold = std::max(threshold, floor);
  p.energy_update_threshold =
      static_cast<int32_t>(std::min<int64_t>(threshold, INT32_MAX));
  p.low_energy_update_threshold = static_cast<int32_t>(low);
}

void BackgroundNoise::SaveParameters(size_t channel,
                                     const int16_t* lpc,
                                     const int16_t* filter_state,
                                     int32_t sample_energy,
                                     int32_t residual_energy) {
  ChannelParameters& p = channel_parameters_[channel];
  std::memcpy(p.filter, lpc, sizeof(p.filter));
  std::memcpy(p.filter_state, filter_state, sizeof(p.filter_state));
  p.energy = std::max(sample_energy, 1);
  // Without a VAD, the next block must be quieter than this one to be learned, until the threshold
  // has risen again.
  p.energy_update_threshold = p.energy;
  p.low_energy_update_threshold = 0;
  // An even normalising shift keeps the square root's shift whole.
  int norm_shift = SplNormW32(residual_energy) - 1;
  if (norm_shift & 1)
    norm_shift -= 1;
  // The shifted value lies between 2^28 and 2^30, so its root lies between 2^14 and 2^15 and fits
  // 16 bits with full precision.
  int32_t normalised = norm_shift >= 0 ? residual_energy << norm_shift
                                       : residual_energy >> -norm_shift;
  // Scale and shift only make sense as a pair. A residual energy of 640000 shifts left by 10,
  // giving scale 25600 and scale_shift 13 + (6 + 10) / 2 = 21. Then 25600 * 8192 >> 21 is 100, the
  // RMS of those 64 residual samples.
  p.scale = static_cast<int16_t>(SplSqrtFloor(normalised));
  p.scale_shift =
      static_cast<int16_t>(13 + (kLogResidualLength + norm_shift) / 2);
  initialized_ = true;
}

}  // namespace webrtc_qos
