/*
 * Joins newly decoded audio to the end of a concealment. Process first builds a reference signal
 * from the sync buffer's unplayed samples followed by repeated concealment, then sets each
 * channel's starting gain and looks for the lag at which the input fits the reference best. It
 * keeps the reference up to that lag, cross-fades into the input and lets the gain rise from
 * there. The first part of the result overwrites the unplayed samples in the sync buffer, and the
 * rest goes to the caller. Scratch buffers are members, so calls on one object must not overlap.
 */
#include "rqse/neteq/merge.h"

#include <string.h>

#include <algorithm>

#include "base/audio/signal_processing.h"
#include "rqse/neteq/dsp_routines.h"
#include "rqse/neteq/expand.h"
#include "rqse/neteq/sync_buffer.h"

namespace webrtc_qos {
namespace merge_internal {

// A negative shift goes right. The left shift runs on the unsigned value because shifting a
// negative signed number left is not defined in older C++ standards.
int32_t MergeShiftW32(int32_t x, int shift) {
  return shift >= 0 ? static_cast<int32_t>(static_cast<uint32_t>(x) << shift)
                    : x >> -shift;
}

// Decimation filter length per rate.
size_t MergeFilterLength(int fs_hz) {
  return fs_hz == 8000 ? 3 : fs_hz == 16000 ? 5 : 7;
}

}  // namespace merge_internal

using merge_internal::MergeShiftW32;

// Neither pointer is owned, so both objects must outlive this one. The rate must be at least 8000,
// because fs_mult_ is used as a divisor.
Merge::Merge(int fs_hz,
             size_t num_channels,
             Expand* expand,
             SyncBuffer* sync_buffer)
    : fs_hz_(fs_hz),
      num_channels_(num_channels),
      fs_mult_(fs_hz / 8000),
      timestamps_per_call_(static_cast<size_t>(fs_hz / 100)),
      expand_(expand),
      sync_buffer_(sync_buffer),
      expanded_(num_channels) {}

Merge::~Merge() = default;

// Ten milliseconds counted over all channels together: 48 kHz stereo gives 480 * 2 = 960.
size_t Merge::RequiredFutureSamples() {
  return static_cast<size_t>(fs_hz_ / 100) * num_channels_;
}

size_t Merge::Process(int16_t* input,
                      size_t input_length,
                      int16_t* mute_factors,
                      AudioMultiVector* output) {
  AudioMultiVector input_vector(num_channels_);
  input_vector.AppendInterleaved(input, input_length);
  const size_t input_per_channel = input_vector.Size();

  size_t old_length = 0;
  size_t expand_period = 0;
  // Runs before anything else touches the signal: it settles old_length, on which the lag search
  // and the final split of the output depend.
  const size_t expanded_length = GetExpandedSignal(&old_length, &expand_period);

  std::vector<int16_t> input_channel(input_per_channel);
  std::vector<int16_t> expanded_channel(expanded_length);
  size_t best = 0;
  size_t output_length = 0;
  for (size_t ch = 0; ch < num_channels_; ++ch) {
    input_vector[ch].CopySamples(input_per_channel, 0, input_channel.data());
    expanded_[ch].CopySamples(expanded_length, 0, expanded_channel.data());

    const int16_t new_factor = SignalScaling(
        input_channel.data(), input_per_channel, expanded_channel.data());
    // Both gains have 14 fractional bits, so their product is shifted back: 8192 * 8192 >> 14 =
    // 4096, a half times a half. The level-matching gain then serves as a lower limit, and unity
    // as the upper one.
    int16_t* factor = &mute_factors[ch];
    *factor = static_cast<int16_t>((*factor * expand_->MuteFactor(ch)) >> 14);
    if (new_factor > *factor)
      *factor = std::min<int16_t>(new_factor, 16384);

    // The lag is searched on the first channel only and reused for the others, which keeps the
    // channels aligned and equally long.
    if (ch == 0) {
      Downsample(input_channel.data(), input_per_channel,
                 expanded_channel.data(), expanded_length);
      best =
          CorrelateAndPeakSearch(old_length, input_per_channel, expand_period);
      last_best_index_ = best;
    }

    temp_data_.assign(best + input_per_channel, 0);
    int16_t* decoded_out = temp_data_.data() + best;
    // A late peak may lie past the expanded signal; there is then nothing
    // left to cross-fade from, and its missing stretch stays silent.
    const size_t expanded_left =
        best < expanded_length ? expanded_length - best : 0;
    const size_t interpolation = std::min(
        {static_cast<size_t>(60 * fs_mult_), expanded_left, input_per_channel});
    if (*factor < 16384) {
      // The step per sample shrinks as the rate grows, 4194 at 8 kHz and 699 at 48 kHz, so the
      // gain rises equally fast in time. The gain reached at the end of the overlap is where the
      // rest of the input continues.
      const int increment = 4194 / fs_mult_;
      *factor = static_cast<int16_t>(DspRoutines::RampSignal(
          input_channel.data(), interpolation, *factor, increment));
      DspRoutines::UnmuteSignal(&input_channel[interpolation],
                                input_per_channel - interpolation, factor,
                                increment, &decoded_out[interpolation]);
    } else {
      memmove(&decoded_out[interpolation], &input_channel[interpolation],
              sizeof(int16_t) * (input_per_channel - interpolation));
    }
    // Dividing by one more than the length keeps the weights off both extremes. For 60 samples the
    // step is 16384 / 61 = 268 and the mix starts at 16116; 60 steps take off 16080, so it cannot
    // fall below zero.
    const int16_t step = static_cast<int16_t>(16384 / (interpolation + 1));
    int16_t mix = static_cast<int16_t>(16384 - step);
    memcpy(temp_data_.data(), expanded_channel.data(),
           sizeof(int16_t) * std::min(best, expanded_length));
    if (interpolation > 0) {
      DspRoutines::CrossFade(&expanded_channel[best], input_channel.data(),
                             interpolation, &mix, step, decoded_out);
    }
    output_length = best + input_per_channel;
    if (ch == 0)
      output->EnsureSize(output_length);
    (*output)[ch].OverwriteWithSamples(temp_data_.data(), output_length, 0);
  }

  // The replacement needs the full output, so it comes before the front is dropped. Afterwards the
  // caller holds only what follows the borrowed samples. The lag search makes the output at least
  // old_length long.
  sync_buffer_->ReplaceAt(*output, old_length, sync_buffer_->next_index());
  output->DropFront(old_length);
  return output_length > old_length ? output_length - old_length : 0;
}

size_t Merge::GetExpandedSignal(size_t* old_length, size_t* expand_period) {
  *old_length = sync_buffer_->FutureLength();
  expand_->PrepareForMerge();
  // A future of 2000 samples, for instance, asks for 740 zeros and leaves 1260 borrowed.
  if (*old_length > kMaxOldLength - 1) {
    // The zeros go before the next index; the future is cut to the cap.
    sync_buffer_->InsertZerosAt(*old_length - kMaxOldLength,
                                sync_buffer_->next_index());
    *old_length = kMaxOldLength;
  }
  AudioMultiVector expanded_temp(num_channels_);
  expand_->Process(&expanded_temp);
  *expand_period = expanded_temp.Size();

  expanded_.Clear();
  if (*old_length > 0) {
    expanded_.AppendFrom(*sync_buffer_, sync_buffer_->next_index());
    if (expanded_.Size() > *old_length)
      expanded_.DropBack(expanded_.Size() - *old_length);
  }
  // The correlation needs 100 samples at 4 kHz, which is 200 at 8 kHz; the extra 2 leave room for
  // the decimation filter.
  const size_t required = static_cast<size_t>(202 * fs_mult_);
  if (expanded_temp.Empty()) {
    // Nothing to repeat: the rest is silence rather than an endless loop.
    expanded_.EnsureSize(required);
  }
  while (expanded_.Size() < required)
    expanded_.Append(expanded_temp);
  // The cut also applies when the borrowed samples alone exceed the requirement: at 48 kHz, 1260
  // of them are trimmed to 1212.
  expanded_.DropBack(expanded_.Size() - required);
  return required;
}

int16_t Merge::SignalScaling(const int16_t* input,
                             size_t input_length,
                             const int16_t* expanded) const {
  const size_t k = std::min(static_cast<size_t>(64 * fs_mult_), input_length);
  // Returning here also avoids the division by k below.
  if (k == 0)
    return 16384;
  // Picks the right shift that keeps a sum of k squares within 32 bits. For k = 64 and a peak of
  // 32767 the quotient is 31, five bits, so the shift is 5; a peak of 1000 gives 0.
  auto shift_for = [k](const int16_t* x) {
    const int32_t m = SplMaxAbsValueW16(x, k);
    const int32_t f = (m * m) / static_cast<int32_t>(2147483647 / k);
    return f == 0 ? 0 : 31 - SplNormW32(f);
  };
  const int expanded_shift = shift_for(expanded);
  const int input_shift = shift_for(input);
  int32_t energy_expanded =
      SplDotProductWithScale(expanded, expanded, k, expanded_shift);
  int32_t energy_input = SplDotProductWithScale(input, input, k, input_shift);
  // The two sums may carry different shifts, so the one shifted less is brought down to the
  // other's scale before they are compared.
  if (input_shift > expanded_shift)
    energy_expanded >>= (input_shift - expanded_shift);
  else
    energy_input >>= (expanded_shift - input_shift);

  if (energy_input > energy_expanded) {
    // The gain is the square root of the energy ratio. Input energy 2^20 against 2^18 gives t =
    // -7, so the values become 2^13 and 2^25. Their quotient 4096 shifted by 14 is 2^26, whose
    // root 8192 is a gain of one half.
    const int t = SplNormW32(energy_input) - 17;
    energy_input = MergeShiftW32(energy_input, t);
    energy_expanded = MergeShiftW32(energy_expanded, t + 14);
    if (energy_input == 0)
      return 16384;
    return static_cast<int16_t>(SplSqrtFloor(static_cast<int32_t>(
        static_cast<uint32_t>(energy_expanded / energy_input) << 14)));
  }
  return 16384;
}

void Merge::Downsample(const int16_t* input,
                       size_t input_length,
                       const int16_t* expanded,
                       size_t expanded_length) {
  const size_t taps = merge_internal::MergeFilterLength(fs_hz_);
  const size_t factor = static_cast<size_t>(fs_hz_ / 4000);
  DspRoutines::DownsampleTo4kHz(expanded, expanded_length,
                                kExpandDownsampLength, fs_hz_, false,
                                expanded_downsampled_);
  if (input_length <= timestamps_per_call_) {
    std::fill(std::begin(input_downsampled_), std::end(input_downsampled_), 0);
    if (input_length >= taps) {
      // Only outputs with a full set of filter taps are produced: 80 samples at 8 kHz give (80 - 3
      // + 1) / 2 = 39. The rest stay at the zeros filled in above and add nothing to the
      // correlation.
      const size_t n =
          std::min(kInputDownsampLength, (input_length - taps + 1) / factor);
      if (n > 0) {
        DspRoutines::DownsampleTo4kHz(input, input_length, n, fs_hz_, false,
                                      input_downsampled_);
      }
    }
  } else {
    DspRoutines::DownsampleTo4kHz(input, input_length, kInputDownsampLength,
                                  fs_hz_, false, input_downsampled_);
  }
}

size_t Merge::CorrelateAndPeakSearch(size_t start_position,
                                     size_t input_length,
                                     size_t expand_period) const {
  // Converts the largest lag to 4 kHz steps, 2 * fs_mult_ input samples each, and caps it at the
  // array size.
  const size_t stop =
      std::min(kMaxCorrelationLength, expand_->MaxLag() / (2 * fs_mult_) + 1);
  int32_t correlation[kMaxCorrelationLength] = {};
  DspRoutines::AutoShiftCrossCorrelation(
      input_downsampled_, expanded_downsampled_, kInputDownsampLength, stop, 1,
      correlation);
  const size_t overlap = expand_->OverlapLength();
  const size_t pad = overlap > 0 ? overlap - 1 : 0;
  // One more than the window: the peak fit may read one past it.
  std::vector<int16_t> corr16(2 * pad + kMaxCorrelationLength + 1, 0);
  const int32_t max_corr = SplMaxAbsValueW32(correlation, stop);
  // Brings the largest value down to 14 bits so that all fit in 16: a maximum of 2^20 is shifted
  // by 7 to 8192.
  const int shift = std::max(0, 17 - SplNormW32(max_corr));
  for (size_t i = 0; i < stop; ++i)
    corr16[pad + i] = static_cast<int16_t>(correlation[i] >> shift);

  // The earliest lag at which the input still reaches past both the borrowed samples and ten
  // milliseconds plus the overlap. At 8 kHz with 100 borrowed, an overlap of 5 and 40 input
  // samples it is 100 - 40 = 60, index 30 at 4 kHz.
  size_t start = std::max(start_position, timestamps_per_call_ + overlap);
  start = input_length > start ? 0 : start - input_length;
  const size_t start4 = start / (2 * fs_mult_);
  size_t best = start;
  // The search window ends with the array; a start beyond it searches
  // nothing (the loop below still moves the index far enough).
  if (start4 < kMaxCorrelationLength + pad) {
    const size_t length = std::min(stop, kMaxCorrelationLength + pad - start4);
    size_t peak_index = 0;
    int16_t peak_value = 0;
    DspRoutines::PeakDetection(&corr16[pad + start4], length, 1, fs_mult_,
                               &peak_index, &peak_value);
    best = peak_index + start;
  }
  // A zero period would keep the loop below from ever ending.
  if (expand_period == 0)
    expand_period = 1;
  // Moving by whole concealment periods keeps the input's alignment with the repeated signal.
  while (best + input_length < timestamps_per_call_ + overlap ||
         best + input_length < start_position) {
    best += expand_period;
  }
  return best;
}

}  // namespace webrtc_qos
