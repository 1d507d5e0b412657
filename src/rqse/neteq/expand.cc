/*
 * Builds replacement audio one pitch period at a time from the end of the sync buffer. On the
 * first Process after Reset, AnalyzeSignal reads channel 0's recent history, picks the pitch lags
 * and fills the per-channel parameters; later calls reuse these with fresh noise. Process mixes a
 * voiced period with filtered noise, attenuates the mix and adds background noise, then keeps
 * filter states, gains and counters for the next call. PrepareForNormal and PrepareForMerge hold
 * the voiced and unvoiced gains for a last stretch, and Reset must run before new audio is
 * analysed.
 */
#include "rqse/neteq/expand.h"

#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/audio/signal_processing.h"
#include "rqse/neteq/audio_multi_vector.h"
#include "rqse/neteq/background_noise.h"
#include "rqse/neteq/dsp_routines.h"
#include "rqse/neteq/random_vector.h"
#include "rqse/neteq/sync_buffer.h"

namespace webrtc_qos {
namespace {

int BitLength(uint32_t x) {
  return x == 0 ? 0 : 32 - SplCountLeadingZeros32(x);
}

// Shift left for positive, right for negative.
int32_t ShiftW32(int32_t x, int shift) {
  // The left shift goes through uint32_t because shifting a negative signed value left is not
  // defined in older C++ standards.
  return shift >= 0 ? static_cast<int32_t>(static_cast<uint32_t>(x) << shift)
                    : x >> -shift;
}

int16_t Saturate16(int32_t x) {
  return static_cast<int16_t>(std::clamp<int32_t>(x, -32768, 32767));
}

}  // namespace

Expand::Expand(BackgroundNoise* background_noise,
               SyncBuffer* sync_buffer,
               RandomVector* random_vector,
               OutageRecorder* statistics,
               int fs,
               size_t num_channels)
    : background_noise_(background_noise),
      sync_buffer_(sync_buffer),
      random_vector_(random_vector),
      statistics_(statistics),
      fs_hz_(fs),
      num_channels_(num_channels),
      overlap_length_(static_cast<size_t>(fs / 1600)),
      channel_parameters_(new ChannelParameters[num_channels]) {
  Reset();
}

Expand::~Expand() = default;

// Setting first_expand_ is what makes the next Process run AnalyzeSignal; the gains and lag state
// are renewed there, not here.
void Expand::Reset() {
  first_expand_ = true;
  consecutive_expands_ = 0;
  max_lag_ = 0;
  for (size_t ch = 0; ch < num_channels_; ++ch) {
    channel_parameters_[ch].expand_vector0.Clear();
    channel_parameters_[ch].expand_vector1.Clear();
  }
}

int16_t Expand::MuteFactor(size_t channel) const {
  return channel_parameters_[channel].mute_factor;
}

int16_t Expand::VoiceMixFactor(size_t channel) const {
  return channel_parameters_[channel].voice_mix_factor;
}

// Before the analysis the mute factors are not yet meaningful, and once stop_muting_ is set the
// output is meant to stay audible, so both cases report false.
bool Expand::IsMuted() const {
  if (first_expand_ || stop_muting_)
    return false;
  for (size_t ch = 0; ch < num_channels_; ++ch) {
    if (channel_parameters_[ch].mute_factor != 0)
      return false;
  }
  return true;
}

// With index and direction both 0, the next UpdateLagIndex stays on lag 0, which uses the latest
// pitch period unmixed. The duration is converted to milliseconds: 800 samples at 8000 Hz are
// recorded as 100.
void Expand::PrepareForNormal() {
  current_lag_index_ = 0;
  lag_index_direction_ = 0;
  stop_muting_ = true;
  if (statistics_) {
    statistics_->RecordOutage(static_cast<int64_t>(expand_duration_samples_) /
                              (fs_hz_ / 1000));
  }
}

// From index -1 with direction 1 the next UpdateLagIndex lands on lag 0, as after
// PrepareForNormal, but no outage is recorded.
void Expand::PrepareForMerge() {
  current_lag_index_ = -1;
  lag_index_direction_ = 1;
  stop_muting_ = true;
}

void Expand::GenerateRandomVector(int16_t seed_increment,
                                  size_t length,
                                  int16_t* random_vector) {
  // Chunks of at most one table length, each on a new step.
  size_t samples_generated = 0;
  while (samples_generated < length) {
    const size_t chunk =
        std::min(length - samples_generated, RandomVector::kRandomTableSize);
    random_vector_->IncreaseSeedIncrement(seed_increment);
    random_vector_->Generate(chunk, &random_vector[samples_generated]);
    samples_generated += chunk;
  }
}

// Walks the three lags back and forth. Starting from -1 the index runs 0, 1, 2, 1, 0, 1, so
// successive periods differ and sound less like a steady buzz.
void Expand::UpdateLagIndex() {
  current_lag_index_ += lag_index_direction_;
  if (current_lag_index_ <= 0)
    lag_index_direction_ = 1;
  if (current_lag_index_ >= static_cast<int>(kNumLags) - 1)
    lag_index_direction_ = -1;
}

int Expand::Process(AudioMultiVector* output) {
  // Per-call buffers on the stack, sized once for 48 kHz.
  int16_t random_vector[kMaxRandSamples] = {};
  int16_t scaled_random_vector[kMaxRandSamples];
  int16_t unvoiced_array_memory[kUnvoicedLpcOrder + kMaxRandSamples];
  int16_t temp_data[kMaxRandSamples];
  int16_t noise_buffer[BackgroundNoise::kMaxLpcOrder + kMaxRandSamples];
  int16_t voiced_vector_storage[kMaxRandSamples + 32];

  const int fs_mult = fs_hz_ / 8000;
  analysed_last_call_ = first_expand_;
  if (first_expand_) {
    AnalyzeSignal(random_vector);
    first_expand_ = false;
    expand_duration_samples_ = 0;
  } else {
    // max_lag_ samples are enough for whichever lag is picked next, since none of expand_lags_
    // exceeds it. The channels share this one vector.
    GenerateRandomVector(2, max_lag_, random_vector);
  }

  UpdateLagIndex();
  const size_t current_lag = expand_lags_[current_lag_index_];
  current_lag_ = current_lag;
  const bool too_many_expands = TooManyExpands();

  // The extra overlap_length_ samples come before the period proper and serve only for the fade
  // into audio already in the sync buffer.
  const size_t temp_length = current_lag + overlap_length_;
  for (size_t ch = 0; ch < num_channels_; ++ch) {
    ChannelParameters& p = channel_parameters_[ch];
    int16_t* voiced_vector_storage_ch = voiced_vector_storage;
    int16_t* voiced_vector = voiced_vector_storage_ch + overlap_length_;
    // The stored vectors hold max_lag_ + overlap_length_ samples. Skipping the difference takes
    // their tail, so a shorter lag still ends on the newest sample.
    const size_t pos = max_lag_ - current_lag;
    if (current_lag_index_ == 0) {
      p.expand_vector0.CopySamples(temp_length, pos, voiced_vector_storage_ch);
    } else {
      int16_t v0[kMaxRandSamples + 32];
      int16_t v1[kMaxRandSamples + 32];
      p.expand_vector0.CopySamples(temp_length, pos, v0);
      p.expand_vector1.CopySamples(temp_length, pos, v1);
      // Index 1 mixes three quarters of the latest period with one quarter of the earlier one, and
      // index 2 mixes them equally.
      if (current_lag_index_ == 1) {
        SplScaleAndAdd(v0, 3, v1, 1, 2, voiced_vector_storage_ch, temp_length);
      } else {
        SplScaleAndAdd(v0, 1, v1, 1, 1, voiced_vector_storage_ch, temp_length);
      }
    }

    // Fade the overlap into the end of the sync buffer while the voiced
    // part still counts.
    if (p.mute_factor > 819 && p.current_voice_mix_factor > 8192) {
      const size_t start_ix = sync_buffer_->Size() - overlap_length_;
      const auto w = DspRoutines::WindowsForRate(fs_hz_);
      int mute = w.mute_start;
      int unmute = w.unmute_start;
      for (size_t i = 0; i < overlap_length_; ++i) {
        int16_t& s = (*sync_buffer_)[ch][start_ix + i];
        const int32_t voiced =
            (p.mute_factor * voiced_vector_storage_ch[i]) >> 14;
        s = Saturate16((s * mute + voiced * unmute + 16384) >> 15);
        mute += w.mute_step;
        unmute += w.unmute_step;
      }
    }

    // Unvoiced: scaled noise through the all-pole AR model.
    int16_t* unvoiced_vector = unvoiced_array_memory + kUnvoicedLpcOrder;
    // The filter's earlier outputs are placed directly in front of its output area, so the
    // recursion continues from the previous period without a click.
    memcpy(unvoiced_array_memory, p.ar_filter_state,
           sizeof(int16_t) * kUnvoicedLpcOrder);
    // Adds half of the divisor for rounding. A scale of 0 must be excluded, because the shift
    // count would be -1.
    const int32_t add =
        p.ar_gain_scale > 0 ? (int32_t{1} << (p.ar_gain_scale - 1)) : 0;
    SplAffineTransform(scaled_random_vector, random_vector, p.ar_gain, add,
                       p.ar_gain_scale, current_lag);
    SplFilterAR(scaled_random_vector, unvoiced_vector, p.ar_filter,
                kUnvoicedLpcOrder + 1, current_lag);
    memcpy(p.ar_filter_state, &unvoiced_vector[current_lag - kUnvoicedLpcOrder],
           sizeof(int16_t) * kUnvoicedLpcOrder);

    // Cross-fade from voiced to unvoiced as the voice mix falls.
    const int max_lag_bits = BitLength(static_cast<uint32_t>(max_lag_));
    int16_t mix_factor_increment =
        stop_muting_ ? 0 : static_cast<int16_t>(256 >> (max_lag_bits - 5));
    const int fade_shift = 13 - max_lag_bits;
    const int diff = p.current_voice_mix_factor - p.voice_mix_factor;
    size_t fade_length =
        diff > 0 ? static_cast<size_t>(fade_shift >= 0 ? diff >> fade_shift
                                                       : diff << -fade_shift)
                 : 0;
    fade_length = std::min(fade_length, current_lag);
    DspRoutines::CrossFade(voiced_vector, unvoiced_vector, fade_length,
                           &p.current_voice_mix_factor, mix_factor_increment,
                           temp_data);
    if (fade_length < current_lag) {
      // A finished fade may stop slightly short of the target because fade_length is rounded down,
      // so the factor is set to it exactly. While the mix is held, this is skipped.
      if (mix_factor_increment != 0)
        p.current_voice_mix_factor = p.voice_mix_factor;
      const int16_t unvoiced_scale =
          static_cast<int16_t>(16384 - p.current_voice_mix_factor);
      SplScaleAndAdd(voiced_vector + fade_length, p.current_voice_mix_factor,
                     unvoiced_vector + fade_length, unvoiced_scale, 14,
                     temp_data + fade_length, current_lag - fade_length);
    }

    // The counter is raised at the end of Process, so 3 means the fourth call. Slopes are losses
    // per sample in Q20: 1049 is about 0.001 at 8 kHz, and dividing by fs_mult keeps the loss per
    // second alike at higher rates. The later 2097 doubles this minimum.
    if (consecutive_expands_ == 3)
      p.mute_slope = std::max(p.mute_slope, 1049 / fs_mult);
    if (consecutive_expands_ == 7)
      p.mute_slope = std::max(p.mute_slope, 2097 / fs_mult);

    // After an onset the first period goes out at full level, and muting starts with the second
    // call.
    if (consecutive_expands_ != 0 || !p.onset) {
      SplAffineTransform(temp_data, temp_data, p.mute_factor, 8192, 14,
                         current_lag);
      if (!stop_muting_) {
        DspRoutines::MuteSignal(temp_data, p.mute_slope, current_lag);
        // Computes the gain left after the whole period in Q14. A lag of 80 with slope 1049 gives
        // 16384 - 1439 = 14945, about 0.91, which then multiplies the mute factor.
        int16_t gain = static_cast<int16_t>(
            16384 -
            ((static_cast<int64_t>(current_lag) * p.mute_slope + 8192) >> 6));
        gain = static_cast<int16_t>((gain * p.mute_factor + 8192) >> 14);
        // Rounding can stall the decay: a factor of 5 times 14945 / 16384 rounds back to 5.
        // Forcing 0 then lets IsMuted become true.
        if (consecutive_expands_ > 3 && gain >= p.mute_factor)
          p.mute_factor = 0;
        else
          p.mute_factor = gain;
      }
    }

    // The slope that mutes the speech is also passed on as the rate at which the noise comes up,
    // so the one replaces the other.
    GenerateBackgroundNoise(random_vector, ch, p.mute_slope, too_many_expands,
                            current_lag, noise_buffer);
    const int16_t* noise = noise_buffer + BackgroundNoise::kMaxLpcOrder;
    for (size_t i = 0; i < current_lag; ++i)
      temp_data[i] = Saturate16(temp_data[i] + noise[i]);

    if (ch == 0)
      output->EnsureSize(current_lag);
    (*output)[ch].OverwriteWithSamples(temp_data, current_lag, 0);
  }

  // The cap keeps TooManyExpands true during a very long outage without letting the counter grow
  // further.
  consecutive_expands_ =
      std::min(consecutive_expands_ + 1, kMaxConsecutiveExpands);
  // Limited to two seconds of samples, so PrepareForNormal records at most 2000 ms.
  expand_duration_samples_ = std::min(expand_duration_samples_ + output->Size(),
                                      static_cast<size_t>(2 * fs_hz_));
  return 0;
}

void Expand::GenerateBackgroundNoise(const int16_t* random_vector,
                                     size_t channel,
                                     int mute_slope,
                                     bool too_many_expands,
                                     size_t num_noise_samples,
                                     int16_t* buffer) {
  constexpr size_t kOrder = BackgroundNoise::kMaxLpcOrder;
  int16_t* noise = buffer + kOrder;
  // Without a noise estimate the buffer is zeroed, since the caller adds it to the output
  // regardless.
  if (!background_noise_ || !background_noise_->Initialized()) {
    std::fill(noise, noise + num_noise_samples, 0);
    return;
  }
  int16_t scaled[kMaxRandSamples];
  // As with the unvoiced filter, past outputs go in front of the new ones. The last kOrder outputs
  // are stored back below, so the noise runs on across calls.
  memcpy(buffer, background_noise_->FilterState(channel),
         sizeof(int16_t) * kOrder);
  const int shift = background_noise_->ScaleShift(channel);
  const int32_t add = shift > 1 ? (int32_t{1} << (shift - 1)) : 0;
  SplAffineTransform(scaled, random_vector, background_noise_->Scale(channel),
                     add, shift, num_noise_samples);
  SplFilterAR(scaled, noise, background_noise_->Filter(channel), kOrder + 1,
              num_noise_samples);
  background_noise_->SetFilterState(channel, &noise[num_noise_samples - kOrder],
                                    kOrder);

  // The gain lives in background_noise_, where AnalyzeSignal sets it to 0. It is read here and
  // written back at the end, so a ramp can span several periods.
  int16_t gain = background_noise_->MuteFactor(channel);
  const BackgroundNoise::Mode mode = background_noise_->mode();
  if (mode == BackgroundNoise::kFade && too_many_expands && gain > 0) {
    // Fade the noise out after the longest concealment.
    int slope = -5;
    // The slope halves as the rate doubles, so the fade lasts about equally long in time; 48 kHz
    // keeps the -5.
    if (fs_hz_ == 8000)
      slope = -32;
    else if (fs_hz_ == 16000)
      slope = -16;
    else if (fs_hz_ == 32000)
      slope = -8;
    DspRoutines::UnmuteSignal(noise, num_noise_samples, &gain, slope, noise);
  } else if (gain < 16384) {
    // These cases keep the gain where it is and just apply it; otherwise the noise rises further.
    // A gain of 16384 is unity and needs no scaling.
    if ((mode == BackgroundNoise::kFade && too_many_expands) || stop_muting_ ||
        mode == BackgroundNoise::kOff) {
      SplAffineTransform(noise, noise, gain, 8192, 14, num_noise_samples);
    } else {
      DspRoutines::UnmuteSignal(noise, num_noise_samples, &gain, mute_slope,
                                noise);
    }
  }
  background_noise_->SetMuteFactor(channel, gain);
}

void Expand::AnalyzeSignal(int16_t* random_vector) {
  const int fs_mult = fs_hz_ / 8000;
  const size_t signal_length = static_cast<size_t>(256 * fs_mult);

  // Process calls UpdateLagIndex right after the analysis, which turns -1 into 0, so the first
  // period uses distortion_lag.
  lag_index_direction_ = 1;
  current_lag_index_ = -1;
  stop_muting_ = false;
  random_vector_->set_seed_increment(1);
  consecutive_expands_ = 0;
  for (size_t ch = 0; ch < num_channels_; ++ch) {
    channel_parameters_[ch].current_voice_mix_factor = 16384;
    channel_parameters_[ch].mute_factor = 16384;
    if (background_noise_)
      background_noise_->SetMuteFactor(ch, 0);
  }

  // The history: the last 256 x fs_mult samples of channel 0 (zeros in
  // front when the sync buffer is shorter).
  int16_t audio_history[256 * kMaxFsMult] = {};
  const size_t available = std::min(signal_length, sync_buffer_->Size());
  (*sync_buffer_)[0].CopySamples(available, sync_buffer_->Size() - available,
                                 audio_history + signal_length - available);
  const int16_t* h = audio_history;

  // Correlation at 4 kHz.
  constexpr size_t kDownsampledLength = 124;
  int16_t downsampled[kDownsampledLength];
  const size_t factor = static_cast<size_t>(2 * fs_mult);
  // The filter reads its taps - 1 samples before the decimated stretch
  // (7 taps at most; the history has 8 x fs_mult samples to spare).
  constexpr size_t kFilterHistory = 6;
  const int ds = DspRoutines::DownsampleTo4kHz(
      h + signal_length - kDownsampledLength * factor - kFilterHistory,
      kDownsampledLength * factor + kFilterHistory, kDownsampledLength, fs_hz_,
      false, downsampled);
  if (ds != 0)
    std::fill(downsampled, downsampled + kDownsampledLength, 0);
  // Scales the signal to use the 16-bit range before correlating: a peak of 1000 gives a shift of
  // -5, that is left by 5, and becomes 32000.
  const int16_t max_d = SplMaxAbsValueW16(downsampled, kDownsampledLength);
  SplShiftW16(downsampled, kDownsampledLength, downsampled,
              16 - SplNormW32(max_d));
  constexpr size_t kNumCorrelations = 54;
  int32_t correlation32[kNumCorrelations];
  // The segments start 10 samples apart and the second moves backwards, which covers lags 10 to 63
  // at 4 kHz.
  DspRoutines::AutoShiftCrossCorrelation(&downsampled[64], &downsampled[54], 60,
                                         kNumCorrelations, -1, correlation32);
  const int32_t max_c = SplMaxAbsValueW32(correlation32, kNumCorrelations);
  int16_t correlation[kNumCorrelations];
  // The shift leaves at most 13 significant bits, so the later multiplication by 65536 cannot
  // overflow.
  SplShiftW32ToW16(correlation, kNumCorrelations, correlation32,
                   std::max(0, 18 - SplNormW32(max_c)));

  size_t best_correlation_index[kNumCorrelationCandidates] = {};
  int16_t best_correlation[kNumCorrelationCandidates] = {};
  DspRoutines::PeakDetection(correlation, 51, kNumCorrelationCandidates,
                             fs_mult, best_correlation_index, best_correlation);
  // Correlation index 0 stands for lag 10 at 4 kHz, which is 20 x fs_mult samples at the full
  // rate.
  for (size_t i = 0; i < kNumCorrelationCandidates; ++i)
    best_correlation_index[i] += static_cast<size_t>(20 * fs_mult);

  // Distortion around each candidate.
  size_t best_distortion_index[kNumCorrelationCandidates];
  int32_t best_distortion_w32[kNumCorrelationCandidates];
  int distortion_scale = 0;
  const size_t dist_len = kDistortionLength * fs_mult;
  for (size_t i = 0; i < kNumCorrelationCandidates; ++i) {
    // Searches 4 x fs_mult samples to each side at the full rate, refining the coarse 4 kHz lag.
    // At 8 kHz a candidate of 40 gives 36 to 44. The comparison with c avoids wrapping the
    // unsigned subtraction, and the range stays within 20 x fs_mult to 120 x fs_mult - 1.
    const size_t c = best_correlation_index[i];
    const size_t min_index =
        std::max<size_t>(20 * fs_mult, c > 4u * fs_mult ? c - 4 * fs_mult : 0);
    const size_t max_index =
        std::min<size_t>(c + 4 * fs_mult, 120 * fs_mult - 1);
    best_distortion_index[i] = DspRoutines::MinDistortion(
        h + signal_length - dist_len, min_index, max_index, dist_len,
        &best_distortion_w32[i]);
    // One shift, the largest needed, serves all candidates; separate shifts would make their
    // ratios incomparable.
    distortion_scale =
        std::max(16 - SplNormW32(best_distortion_w32[i]), distortion_scale);
  }
  int16_t best_distortion[kNumCorrelationCandidates];
  SplShiftW32ToW16(best_distortion, kNumCorrelationCandidates,
                   best_distortion_w32, distortion_scale);

  int32_t best_ratio = std::numeric_limits<int32_t>::min();
  size_t best_index = 0;
  for (size_t i = 0; i < kNumCorrelationCandidates; ++i) {
    // Ranks by correlation over distortion in Q16: 4000 against 2000 gives 131072. Zero distortion
    // cannot be divided by, so it ranks highest unless the correlation is zero too. On a tie the
    // earlier candidate stays.
    int32_t ratio;
    if (best_distortion[i] > 0) {
      ratio = (static_cast<int32_t>(best_correlation[i]) * 65536) /
              best_distortion[i];
    } else if (best_correlation[i] == 0) {
      ratio = 0;
    } else {
      ratio = std::numeric_limits<int32_t>::max();
    }
    if (ratio > best_ratio) {
      best_index = i;
      best_ratio = ratio;
    }
  }
  const size_t distortion_lag = best_distortion_index[best_index];
  const size_t correlation_lag = best_correlation_index[best_index];
  max_lag_ = std::max(distortion_lag, correlation_lag);

  // Exact correlation around the chosen lags.
  const size_t correlation_length = std::max<size_t>(
      std::min<size_t>(distortion_lag + 10, 120 * fs_mult), 60u * fs_mult);
  const size_t start_index = std::min(distortion_lag, correlation_lag);
  // Covers both lags inclusively: 50 and 53 give four lags, starting from start_index.
  const size_t correlation_lags =
      static_cast<size_t>(std::abs(static_cast<int>(distortion_lag) -
                                   static_cast<int>(correlation_lag)) +
                          1);

  for (size_t ch = 0; ch < num_channels_; ++ch) {
    ChannelParameters& p = channel_parameters_[ch];
    const int16_t signal_max = SplMaxAbsValueW16(
        h + signal_length - correlation_length - start_index - correlation_lags,
        correlation_length + start_index + correlation_lags - 1);
    const int32_t max_sq = static_cast<int32_t>(signal_max) * signal_max;
    // Adds the bit lengths of the largest square and of the sample count, and shifts away what
    // exceeds 31 bits. A peak of 8000 squares to 26 bits and 60 samples take 6, so the scale is 1.
    const int correlation_scale = std::max(
        0, (31 - SplNormW32(max_sq)) +
               (31 - SplNormW32(static_cast<int32_t>(correlation_length))) -
               31);

    int32_t corr[120 * kMaxFsMult + 1];
    SplCrossCorrelation(corr, h + signal_length - correlation_length,
                        h + signal_length - correlation_length - start_index,
                        correlation_length, correlation_lags, correlation_scale,
                        -1);
    const size_t best = SplMaxIndexW32(corr, correlation_lags);
    const int32_t max_correlation = corr[best];
    const size_t best_lag = best + start_index;

    const int32_t energy1 =
        SplDotProductWithScale(h + signal_length - correlation_length,
                               h + signal_length - correlation_length,
                               correlation_length, correlation_scale);
    const int32_t energy2 = SplDotProductWithScale(
        h + signal_length - correlation_length - best_lag,
        h + signal_length - correlation_length - best_lag, correlation_length,
        correlation_scale);

    // Normalised correlation in Q14, left at 0 for silence. Each energy is cut to 15 bits so that
    // their product fits, and the shifts must sum to an even number because the square root halves
    // them. With both energies and the correlation at 4000000, s1 and s2 are 7, q is 31250 and the
    // result is 16384, or 1.0.
    int16_t corr_coefficient = 0;
    if (energy1 > 0 && energy2 > 0) {
      int s1 = std::max(16 - SplNormW32(energy1), 0);
      const int s2 = std::max(16 - SplNormW32(energy2), 0);
      if ((s1 + s2) & 1)
        s1 += 1;
      const int32_t q = SplSqrtFloor((energy1 >> s1) * (energy2 >> s2));
      const int shift = 14 - (s1 + s2) / 2;
      const int32_t m = ShiftW32(max_correlation, shift);
      corr_coefficient = static_cast<int16_t>(
          std::min<int32_t>(16384, SplDivW32W16(m, static_cast<int16_t>(q))));
    }

    // The last pitch period(s), and the one before scaled to its energy.
    const size_t expansion_length = max_lag_ + overlap_length_;
    const int16_t* vector1 = h + signal_length - expansion_length;
    const int16_t* vector2 = vector1 - distortion_lag;
    const int32_t e1 = SplDotProductWithScale(
        vector1, vector1, expansion_length, correlation_scale);
    const int32_t e2 = SplDotProductWithScale(
        vector2, vector2, expansion_length, correlation_scale);
    int16_t amplitude_ratio;
    // Within a factor of four in energy, the ratio is sqrt(e1 / e2) in Q13: equal energies give
    // 8192, and 2.25 times the energy gives 12288. Scaling vector2 by it matches the two periods'
    // levels, so mixing them causes no level step.
    if (e1 / 4 < e2 && e1 > e2 / 4) {
      const int t2 = std::max(16 - SplNormW32(e2), 0);
      const int t1 = t2 - 13;
      const int32_t ratio =
          SplDivW32W16(ShiftW32(e1, -t1), static_cast<int16_t>(e2 >> t2));
      amplitude_ratio = static_cast<int16_t>(SplSqrtFloor(ShiftW32(ratio, 13)));
      p.expand_vector0.Clear();
      p.expand_vector0.AppendSamples(vector1, expansion_length);
      p.expand_vector1.Clear();
      int16_t scaled[120 * kMaxFsMult + 32];
      SplAffineTransform(scaled, vector2, amplitude_ratio, 4096, 13,
                         expansion_length);
      p.expand_vector1.AppendSamples(scaled, expansion_length);
    } else {
      // The periods differ too much to mix, so both vectors get the latest one. The ratio is
      // pinned to 0.5 for a falling or silent signal and to 2.0 for a rising one.
      p.expand_vector0.Clear();
      p.expand_vector0.AppendSamples(vector1, expansion_length);
      p.expand_vector1.Clear();
      p.expand_vector1.AppendSamples(vector1, expansion_length);
      amplitude_ratio = (e1 / 4 < e2 || e2 == 0) ? 4096 : 16384;
    }

    if (distortion_lag == correlation_lag) {
      expand_lags_[0] = expand_lags_[1] = expand_lags_[2] = distortion_lag;
    } else {
      // The second and third lags lie between the two estimates, with the third rounded towards
      // correlation_lag: 50 and 53 give 50, 51 and 52.
      expand_lags_[0] = distortion_lag;
      expand_lags_[1] = (distortion_lag + correlation_lag) / 2;
      expand_lags_[2] = distortion_lag > correlation_lag
                            ? (distortion_lag + correlation_lag - 1) / 2
                            : (distortion_lag + correlation_lag + 1) / 2;
    }

    // AR model of the recent signal.
    const size_t lpc_len = kLpcAnalysisLength * fs_mult;
    // The leading zeros are what the correlation reads when a lag reaches before the analysed
    // stretch.
    int16_t lpc_signal[kUnvoicedLpcOrder + kLpcAnalysisLength * kMaxFsMult] =
        {};
    memcpy(lpc_signal + kUnvoicedLpcOrder, h + signal_length - lpc_len,
           sizeof(int16_t) * lpc_len);
    int32_t auto_correlation[kUnvoicedLpcOrder + 1];
    DspRoutines::AutoShiftCrossCorrelation(
        lpc_signal + kUnvoicedLpcOrder, lpc_signal + kUnvoicedLpcOrder, lpc_len,
        kUnvoicedLpcOrder + 1, -1, auto_correlation);
    if (auto_correlation[0] > 0) {
      int16_t reflection[kUnvoicedLpcOrder];
      // A return other than 1 means an unstable filter, which could blow up when run recursively.
      // 4096 is 1.0 in Q12, so the replacement passes the noise unshaped.
      if (SplLevinsonDurbin(auto_correlation, p.ar_filter, reflection,
                            kUnvoicedLpcOrder) != 1) {
        p.ar_filter[0] = 4096;
        std::fill(p.ar_filter + 1, p.ar_filter + kUnvoicedLpcOrder + 1, 0);
      }
    }

    // The noise is shared by the channels, so it is filled once. A lag of 30 asks for 90 samples
    // and a lag of 50 for 80; what the table cannot supply is generated.
    if (ch == 0) {
      const size_t noise_length =
          distortion_lag < 40 ? 2 * distortion_lag + 30 : distortion_lag + 30;
      const size_t from_table =
          std::min(noise_length, RandomVector::kRandomTableSize);
      memcpy(random_vector, RandomVector::Table(),
             sizeof(int16_t) * from_table);
      if (noise_length > RandomVector::kRandomTableSize) {
        random_vector_->IncreaseSeedIncrement(2);
        random_vector_->Generate(
            noise_length - RandomVector::kRandomTableSize,
            random_vector + RandomVector::kRandomTableSize);
      }
    }

    // Unvoiced gain: the energy of the AR residual of the last 128 samples.
    memcpy(p.ar_filter_state, h + signal_length - kUnvoicedLpcOrder,
           sizeof(int16_t) * kUnvoicedLpcOrder);
    constexpr size_t kResidualLength = 128;
    int16_t unvoiced[kResidualLength];
    SplFilterMA(h + signal_length - kResidualLength, unvoiced, p.ar_filter,
                kUnvoicedLpcOrder + 1, kResidualLength);
    int32_t unvoiced_max = SplMaxAbsValueW16(unvoiced, kResidualLength);
    // The absolute maximum of -32768 is reported as 32767, so that value is counted as 32768,
    // which needs one more bit. The prescale then keeps the sum of 128 squares within 32 bits.
    if (unvoiced_max == 32767)
      unvoiced_max = 32768;
    const int prescale =
        std::max(0, 2 * BitLength(static_cast<uint32_t>(unvoiced_max)) - 24);
    int32_t unvoiced_energy =
        SplDotProductWithScale(unvoiced, unvoiced, kResidualLength, prescale);
    int unvoiced_scale = SplNormW32(unvoiced_energy) - 3;
    // An odd scale makes unvoiced_scale + 7 - prescale even, as prescale is even, so the halving
    // that goes with the square root is exact. An energy of 1000000 with prescale 0 gives scale 9,
    // ar_gain 22627 and ar_gain_scale 21.
    if ((unvoiced_scale & 1) == 0)
      unvoiced_scale += 1;
    unvoiced_energy = ShiftW32(unvoiced_energy, unvoiced_scale);
    p.ar_gain = static_cast<int16_t>(SplSqrtFloor(unvoiced_energy));
    p.ar_gain_scale =
        static_cast<int16_t>(13 + (unvoiced_scale + 7 - prescale) / 2);

    // Voice mix factor from the correlation coefficient (a cubic).
    if (corr_coefficient > 7875) {
      const int32_t x1 = corr_coefficient;
      const int32_t x2 = (x1 * x1) >> 14;
      const int32_t x3 = (x1 * x2) >> 14;
      const int64_t y = (int64_t{-5179} * 16384 + int64_t{19931} * x1 -
                         int64_t{16422} * x2 + int64_t{5776} * x3) /
                        4096;
      p.voice_mix_factor =
          static_cast<int16_t>(std::clamp<int64_t>(y, 0, 16384));
    } else {
      p.voice_mix_factor = 0;
    }

    // Mute slope and onset from the amplitude trend.
    if (amplitude_ratio > 12288) {
      const int32_t denom = static_cast<int32_t>(
          (static_cast<int64_t>(distortion_lag) * amplitude_ratio) >> 8);
      // At 32 and 48 kHz the denominator can pass 32767: divide in 32 bits
      // instead of truncating it to 16 (which could turn the slope
      // negative and make muting raise the level).
      const int32_t r = ((amplitude_ratio - 8192) * 4096) / std::max(denom, 1);
      p.mute_slope = amplitude_ratio > 14746 ? (r + 1) / 2 : (r + 4) / 8;
      p.onset = true;
    } else {
      // Continues the observed decay by spreading the lost amplitude over one lag in Q20: ratio
      // 4096 with lag 80 gives 6553, which takes off half in 80 samples. A ratio above 8192 makes
      // this negative, and both branches below replace such a value. A voice mix up to 0.8 gets a
      // minimum slope, while a strongly voiced, steady signal is not muted at first.
      p.mute_slope = SplDivW32W16((8192 - amplitude_ratio) * 128,
                                  static_cast<int16_t>(distortion_lag));
      if (p.voice_mix_factor <= 13107) {
        p.mute_slope = std::max(p.mute_slope, 5243 / fs_mult);
      } else if (amplitude_ratio > 8028) {
        p.mute_slope = 0;
      }
      p.onset = false;
    }
  }
}

}  // namespace webrtc_qos
