/*
 * Passes decoded audio through to the output and smooths the join with whatever was played before
 * it. Process appends the input, then picks its treatment from the previous mode: after
 * concealment or comfort noise it crossfades over about a millisecond, and otherwise it only
 * finishes a gain ramp still under way. The caller's Q14 mute factors carry that ramp from one
 * call to the next, so the same array has to be passed each time. Expand supplies the audio to
 * fade from, and the background noise energy sets a floor for the starting gain.
 */
#include "rqse/neteq/normal.h"

#include <algorithm>
#include <vector>

#include "base/audio/signal_processing.h"
#include "base/rtc_base/checks.h"
#include "rqse/neteq/audio_multi_vector.h"
#include "rqse/neteq/background_noise.h"
#include "rqse/neteq/comfort_noise.h"
#include "rqse/neteq/comfort_noise_decoder.h"
#include "rqse/neteq/decision_logic.h"
#include "rqse/neteq/expand.h"

namespace webrtc_qos {
namespace normal_internal {

// Shift left for positive, right for negative.
int32_t NormalShiftW32(int32_t x, int shift) {
  // The unsigned cast keeps a left shift of a negative value well defined.
  return shift >= 0 ? static_cast<int32_t>(static_cast<uint32_t>(x) << shift)
                    : x >> -shift;
}

// Fades `length` samples of `signal` in from `from` with weight steps of
// `slope` (Q14).
void NormalFadeIn(AudioVector* signal,
                  const int16_t* from,
                  size_t length,
                  int slope) {
  // The weight grows before it is used, so with 16 samples and slope 1024 the first output is 1024
  // parts new to 15360 old, and the last is entirely new. Length times slope must not exceed
  // 16384, or the old weight turns negative.
  int up = 0;
  for (size_t i = 0; i < length; ++i) {
    up += slope;
    (*signal)[i] = static_cast<int16_t>(
        (up * (*signal)[i] + (16384 - up) * from[i] + 8192) >> 14);
  }
}

// Samples per millisecond; the rate must divide exactly.
size_t NormalSamplesPerMs(int fs_hz) {
  // A rate such as 44100 leaves a remainder of 100 and fails the check.
  RTC_CHECK_EQ(fs_hz % 1000, 0)
      << fs_hz << " is not evenly divisible by " << 1000;
  return static_cast<size_t>(fs_hz / 1000);
}

}  // namespace normal_internal

using normal_internal::NormalFadeIn;
using normal_internal::NormalShiftW32;

// The slope divides by samples_per_ms_, so that member must be declared first in the class. At 16
// kHz this gives 16 samples and a slope of 1024.
Normal::Normal(int fs_hz,
               ComfortNoiseDecoderSource* decoder_database,
               const BackgroundNoise& background_noise,
               Expand* expand)
    : fs_hz_(fs_hz),
      decoder_database_(decoder_database),
      background_noise_(background_noise),
      expand_(expand),
      samples_per_ms_(normal_internal::NormalSamplesPerMs(fs_hz)),
      default_win_slope_q14_(
          static_cast<int16_t>(16384 / static_cast<int>(samples_per_ms_))) {}

Normal::~Normal() = default;

int Normal::Process(const int16_t* input,
                    size_t length,
                    int last_mode,
                    int16_t* mute_factors,
                    AudioMultiVector* output) {
  if (length == 0) {
    output->Clear();
    return 0;
  }
  const size_t channels = output->Channels();
  // A length that does not split evenly over the channels yields no output, and the mute factors
  // stay untouched.
  if (channels == 0 || length % channels != 0) {
    output->Clear();
    return 0;
  }
  output->AppendInterleaved(input, length);
  const size_t per_channel = length / channels;
  const int fs_mult = fs_hz_ / 8000;
  const int fs_shift = 30 - SplNormW32(fs_mult);

  if (last_mode == kModeExpand) {
    AudioMultiVector expanded(channels);
    // One more stretch of concealment is generated here, to be blended under the start of the new
    // samples.
    expand_->PrepareForNormal();
    expand_->Process(&expanded);
    expand_->Reset();
    for (size_t ch = 0; ch < channels; ++ch) {
      AudioVector& out = (*output)[ch];
      mute_factors[ch] = static_cast<int16_t>(
          (mute_factors[ch] * expand_->MuteFactor(ch)) >> 14);
      // The new samples of this channel start at 0 (the output was empty
      // or is the algorithm buffer, cleared by the core).
      std::vector<int16_t> signal(per_channel);
      out.CopySamples(per_channel, 0, signal.data());
      const int32_t peak = SplMaxAbsValueW16(signal.data(), per_channel);
      const size_t energy_length =
          std::min(static_cast<size_t>(fs_mult * 64), per_channel);
      // Scales the sum down according to the peak and the sample count. At 16 kHz with peak 32767
      // the shift is 6 + 1 - 1 = 6.
      const int shift = std::max(0, 6 + fs_shift - SplNormW32(peak * peak));
      int32_t energy = SplDotProductWithScale(signal.data(), signal.data(),
                                              energy_length, shift);
      const int32_t scaled_length =
          static_cast<int32_t>(energy_length >> shift);
      // The length was shifted like the sum, so this is the mean energy. A block too short for the
      // shift gives zero, which leaves the factor at full gain.
      energy = scaled_length > 0 ? energy / scaled_length : 0;

      int factor = 16384;
      const int32_t noise = background_noise_.Energy(ch);
      if (energy != 0 && energy > noise) {
        // Normalizes the energy to fit 16 bits and gives the noise 14 more bits, making the
        // quotient Q14. With energy four times the noise, the ratio is 4096 and its root 8192,
        // half gain.
        const int t = SplNormW32(energy) - 16;
        const int32_t noise_scaled = NormalShiftW32(noise, t + 14);
        const int16_t energy_scaled =
            static_cast<int16_t>(NormalShiftW32(energy, t));
        const int32_t ratio = SplDivW32W16(noise_scaled, energy_scaled);
        factor = SplSqrtFloor(ratio << 14);
      }
      // The gain is only ever raised here, so the block starts no quieter than the background
      // noise level allows.
      if (factor > mute_factors[ch])
        mute_factors[ch] = static_cast<int16_t>(std::min(factor, 16384));

      // Dividing by the rate multiple keeps the ramp's duration similar across rates: from zero to
      // full takes 256 samples at 8 kHz and 512 at 16 kHz, both 32 ms.
      const int increment = 64 / fs_mult;
      for (size_t i = 0; i < per_channel; ++i) {
        out[i] = static_cast<int16_t>((out[i] * mute_factors[ch] + 8192) >> 14);
        mute_factors[ch] =
            static_cast<int16_t>(std::min(mute_factors[ch] + increment, 16384));
      }

      size_t window = samples_per_ms_;
      int slope = default_win_slope_q14_;
      if (window > output->Size()) {
        window = output->Size();
        slope = 16384 / static_cast<int>(window);
      }
      window = std::min(window, expanded.Size());
      std::vector<int16_t> from(window);
      expanded[ch].CopySamples(window, 0, from.data());
      NormalFadeIn(&out, from.data(), window, slope);
    }
  } else if (last_mode == kModeComfortNoise) {
    constexpr size_t kCngLength = 48;
    mute_factors[0] = 16384;
    int16_t noise[kCngLength] = {};
    ComfortNoiseDecoder* cng =
        decoder_database_ ? decoder_database_->GetActiveCngDecoder() : nullptr;
    if (cng) {
      // If generation fails, the fade starts from silence.
      if (!cng->Generate(noise, kCngLength, false))
        std::fill(noise, noise + kCngLength, 0);
    } else {
      // No noise model: fade from the data itself.
      const size_t n = std::min<size_t>(8 * fs_mult, per_channel);
      (*output)[0].CopySamples(std::min(n, kCngLength), 0, noise);
    }
    size_t window = std::min(samples_per_ms_, kCngLength);
    int slope = window < samples_per_ms_ ? 16384 / static_cast<int>(window)
                                         : default_win_slope_q14_;
    // A shorter output needs a steeper slope to reach full weight by its last sample.
    if (window > output->Size()) {
      window = output->Size();
      slope = 16384 / static_cast<int>(window);
    }
    NormalFadeIn(&(*output)[0], noise, window, slope);
  } else if (mute_factors[0] < 16384) {
    const int increment = 64 / fs_mult;
    for (size_t i = 0; i < per_channel; ++i) {
      for (size_t ch = 0; ch < channels; ++ch) {
        AudioVector& out = (*output)[ch];
        out[i] = static_cast<int16_t>((out[i] * mute_factors[ch] + 8192) >> 14);
        mute_factors[ch] =
            static_cast<int16_t>(std::min(mute_factors[ch] + increment, 16384));
      }
    }
  }
  // Counts samples over all channels: 320 stereo values return 320, not 160.
  return static_cast<int>(length);
}

}  // namespace webrtc_qos
