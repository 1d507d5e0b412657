/*
 * Turns the linear stage's error block into the canceller's output by weighting each frequency bin
 * according to how error, near end and delayed far end correlate. AecSuppressor_Run drives one
 * block: it forms the spectra, takes raw gains from AecSuppressor_Gains, sharpens them through the
 * overdrive kernel, settles on one vector and passes it to comfort noise and then synthesis.
 * History lives in AecCore, so AecSuppressor_Reset has to come first, and the noise estimate
 * should be current before Run reads it. Output lags by one block, because each FFT frame spans
 * the previous and the current block.
 */
#include "apm/audio_processing/aec/aec_suppressor.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "apm/audio_processing/aec/aec_linear.h"
#include "apm/audio_processing/common/signal_helpers.h"
#include "apm/audio_processing/mdf/mdf.h"

using webrtc::AecCore;
using webrtc::AecCoreKernels;
using webrtc::AecKernels;
using webrtc::kAecBins;
using webrtc::kAecBlockLen;
using webrtc::kAecFftLen;
using webrtc::kAecMaxPartitions;
using webrtc::kAecSqrtHanning;
using webrtc::kAecStartupBudget;
using webrtc::kMdfGetAdapted;

namespace {

// Minimum overdrive by nlpmode 0..2: normal filter, extended filter.
constexpr float kMinOverdrive[2][3] = {{1.0f, 2.0f, 5.0f}, {3.0f, 6.0f, 15.0f}};
// Target suppression by nlpmode 0..2 (natural-log gain).
constexpr float kTargetSuppress[3] = {-6.9f, -11.5f, -18.4f};
// Start of the upper half of the spectrum. It also serves as the divisor for the mean over bins
// 64..127, which holds exactly 64 values.
constexpr int kSuppressorHalfBins = 64;

const AecKernels& SuppressorKernels(const AecCore* core) {
  return core->kernels ? *core->kernels : AecCoreKernels();
}

float SuppressorSaturate(float v) {
  return v > 32767.0f ? 32767.0f : (v < -32768.0f ? -32768.0f : v);
}

// Clamps so that the result can index the three-entry tables: -1 gives 0 and 7 gives 2.
int ModeIndex(int nlpmode) {
  return nlpmode < 0 ? 0 : (nlpmode > 2 ? 2 : nlpmode);
}

// Square root of the mean power over bins 0..bins-1, over 10.
float SpectrumLevel(const float s[2][kAecBins], const float* gains, int bins) {
  // Null gains count as 1, so one routine measures spectra before and after gains are applied. A
  // flat magnitude of 5000 gives a level of 500.
  float sum = 0;
  for (int k = 0; k < bins; ++k) {
    const float g = gains ? gains[k] : 1.0f;
    const float re = s[0][k] * g, im = s[1][k] * g;
    sum += re * re + im * im;
  }
  return sqrtf(sum / bins) / 10.0f;
}

// The 16-bit trackers saturate: a loud block's level (up to ~4e5) would
// otherwise overflow the conversion.
int16_t Track(int16_t t, float level) {
  // The cast drops the fraction, so the tracker climbs only when the level is about 20 or more
  // above it: 400 with level 419 gives 400.95 and stays at 400, while a lower level pulls it down.
  const float v = 0.95f * t + 0.05f * level;
  return static_cast<int16_t>(v > 32767.0f ? 32767.0f : v);
}

// Element floor(0.75 (n - 1)) of the ascending gains g[from .. from+n-1],
// and optionally element floor(0.5 (n - 1)).
float Quantile(const float* g, int from, int n, float q) {
  // Sorts a copy because the caller's gains must stay in bin order. n must be at least 1; with n =
  // 1 every q picks the single element.
  float v[kAecBins];
  memcpy(v, g + from, sizeof(float) * n);
  std::sort(v, v + n);
  return v[static_cast<int>(q * (n - 1))];
}

}  // namespace

void AecSuppressor_Reset(AecCore* core) {
  memset(core->near_power, 0, sizeof(core->near_power));
  std::fill(core->near_min_power, core->near_min_power + kAecBins, 2000.0f);
  memset(core->startup_noise_power, 0, sizeof(core->startup_noise_power));
  // Points into the core itself, at the zeroed start-up array, so comfort noise is silent until
  // AecSuppressor_UpdateNoise has run.
  core->noise_estimate = core->startup_noise_power;
  core->noise_block_counter = 0;

  // Clear the whole struct first; the two power arrays are then raised to 1, which the memset
  // would otherwise wipe.
  memset(&core->coherence, 0, sizeof(core->coherence));
  std::fill(core->coherence.sd, core->coherence.sd + kAecBins, 1.0f);
  std::fill(core->coherence.sx, core->coherence.sx + kAecBins, 1.0f);

  memset(core->supp_far_store, 0, sizeof(core->supp_far_store));
  memset(core->echo_est_mag, 0, sizeof(core->echo_est_mag));
  memset(core->error_mag, 0, sizeof(core->error_mag));
  memset(core->prev_error, 0, sizeof(core->prev_error));
  memset(core->error_block, 0, sizeof(core->error_block));
  memset(core->overlap, 0, sizeof(core->overlap));
  // Exactly 1 means "no echo seen yet" to AecSuppressor_Gains, which compares for equality.
  core->lowest_far_free = 1.0f;
  core->gain_min = 1.0f;
  core->local_gain_min = 1.0f;
  core->new_min_flag = 0;
  core->new_min_counter = 0;
  for (int i = 0; i < 3; ++i) {
    core->overdrive_target[i] = 2.0f;
    core->overdrive[i] = 2.0f;
  }
  core->near_state = 0;
  core->echo_state = 0;
  core->divergence = 0;
  core->level1 = 0;
  core->level2 = 0;
  core->peak_level = 0;
  core->startup_budget = kAecStartupBudget;
  core->hold_counter = 0;
  core->startup_finished = 0;
  core->nlpG = 1.0f;
  core->seed = 777;

  memset(core->near_mag, 0, sizeof(core->near_mag));
  memset(core->gain_a3, 0, sizeof(core->gain_a3));
  memset(core->gain_a4, 0, sizeof(core->gain_a4));
  memset(core->gain_a5, 0, sizeof(core->gain_a5));
  std::fill(core->echo_near_ratio, core->echo_near_ratio + kAecBins, 1.0f);
  core->mean_echo_near_ratio = 1.0f;
  core->echo_level = 0;
}

void AecSuppressor_UpdateNoise(AecCore* core, const float d[2][kAecBins]) {
  for (int k = 0; k < kAecBins; ++k) {
    core->near_power[k] = 0.9f * core->near_power[k] +
                          0.1f * (d[0][k] * d[0][k] + d[1][k] * d[1][k]);
  }
  // The minimum starts moving on the 52nd call, once the smoothed power has had time to build up
  // from zero.
  if (core->noise_block_counter > 50) {
    for (int k = 0; k < kAecBins; ++k) {
      const float p = core->near_power[k];
      float& m = core->near_min_power[k];
      // Falls quickly and rises by 0.02 % a block: with m = 2000 and p = 1000 the next value is
      // about 1100. The slow rise lets the floor recover from a dip without following speech.
      m = p < m ? (p + 0.1f * (m - p)) * 1.0002f : m * 1.0002f;
      m = std::min(m, 20000.0f);
    }
  }
  // The counter stops at 500 * rate_factor, after which the tracked minimum itself becomes the
  // estimate. It stays above 50, so minimum tracking carries on.
  if (core->noise_block_counter < 500 * core->rate_factor) {
    ++core->noise_block_counter;
    for (int k = 0; k < kAecBins; ++k) {
      const float m = core->near_min_power[k];
      float& s = core->startup_noise_power[k];
      // Starts at 0 and creeps up by a thousandth of the gap (0 to 2 for m = 2000), but drops to m
      // at once, so the start-up noise fades in and does not exceed the tracked minimum.
      s = m > s ? 0.999f * s + 0.001f * m : m;
    }
    core->noise_estimate = core->startup_noise_power;
  } else {
    core->noise_estimate = core->near_min_power;
  }
}

void AecCore_WindowedFft(AecCore* core,
                         const float in[kAecFftLen],
                         float spectrum[2][kAecBins]) {
  alignas(16) float buf[kAecFftLen];
  SuppressorKernels(core).window(in, buf);
  AecCore_TimeToFreq(core, buf, spectrum, nullptr);
}

void AecCore_ComfortNoise(AecCore* core,
                          const float gains[kAecBins],
                          float spectrum[2][kAecBins],
                          float upper_noise[2][kAecBins]) {
  int16_t rnd[kAecBlockLen];
  rand_s16(rnd, kAecBlockLen, &core->seed);
  float ur[kAecBins], ui[kAecBins];
  ur[0] = ui[0] = 0;
  for (int k = 1; k < kAecBins; ++k) {
    // One random value per bin 1..128 sets the phase only; the magnitude comes from the noise
    // estimate below.
    const float phase = 2.0f * static_cast<float>(M_PI) * rnd[k - 1] / 32768.0f;
    ur[k] = cosf(phase);
    ui[k] = -sinf(phase);
  }
  // The last bin is the Nyquist bin, which is purely real in the spectrum of a real signal.
  ui[kAecBlockLen] = 0;
  const float* noise =
      core->noise_estimate ? core->noise_estimate : core->startup_noise_power;
  for (int k = 1; k < kAecBins; ++k) {
    // Power g^2 stays after suppression and 1 - g^2 is added, so a signal at the noise floor keeps
    // its power. Noise power 400 with gain 0.6 gives 20 * 0.8 = 16. The max keeps a gain above 1
    // from producing a NaN.
    const float amp =
        sqrtf(noise[k]) * sqrtf(std::max(1.0f - gains[k] * gains[k], 0.0f));
    spectrum[0][k] += amp * ur[k];
    spectrum[1][k] += amp * ui[k];
  }
  memset(upper_noise, 0, sizeof(float) * 2 * kAecBins);
  if (core->num_bands > 1) {
    float a = 0, b = 0;
    // The upper bands have no bins of their own here, so their noise takes one flat amplitude from
    // the averages over bins 64..128 and reuses the phases of the lower band.
    for (int k = kSuppressorHalfBins; k < kAecBins; ++k) {
      a += sqrtf(std::max(1.0f - gains[k] * gains[k], 0.0f));
      b += sqrtf(noise[k]);
    }
    const int n = kAecBins - kSuppressorHalfBins;
    const float ab = (a / n) * (b / n);
    for (int k = 1; k < kAecBins; ++k) {
      upper_noise[0][k] = ur[k] * ab;
      upper_noise[1][k] = ui[k] * ab;
    }
  }
}

void AecCore_Synthesize(AecCore* core,
                        const float spectrum[2][kAecBins],
                        const float gains[kAecBins],
                        const float upper_noise[2][kAecBins],
                        float* const out[]) {
  alignas(16) float t[kAecFftLen];
  AecCore_FreqToTime(core, spectrum, t);
  for (int i = 0; i < kAecBlockLen; ++i) {
    // The two window factors square and sum to 1 across the overlap, since the analysis window was
    // already applied once. This must read the old overlap before the copy below replaces it.
    out[0][i] = SuppressorSaturate(t[i] * kAecSqrtHanning[i] +
                                   core->overlap[i] *
                                       kAecSqrtHanning[kAecBlockLen - i]);
  }
  // Stored without the synthesis window; the next call applies it.
  memcpy(core->overlap, t + kAecBlockLen, sizeof(core->overlap));

  float sum = 0;
  for (int k = kSuppressorHalfBins; k < kAecBlockLen; ++k)
    sum += gains[k];
  core->nlpG = sum / kSuppressorHalfBins;

  if (core->num_bands > 1) {
    // Upper-band noise: packed, scaled, and back to the time domain.
    alignas(16) float noise[kAecFftLen];
    AecCore_FreqToTime(core, upper_noise, noise);
    for (int b = 1; b < core->num_bands; ++b) {
      for (int i = 0; i < kAecBlockLen; ++i) {
        // The previous near-end block is used so that the upper bands line up with band 0, whose
        // output is also one block late.
        float v = core->prev_near[b][i] * core->nlpG;
        if (b == 1)
          v += 0.4f * noise[i];
        out[b][i] = SuppressorSaturate(v);
      }
    }
  }
}

void AecSuppressor_Gains(AecCore* core,
                         const float c_ne[kAecBins],
                         const float c_nf[kAecBins],
                         float g[kAecBins],
                         float* ref,
                         float* low_ref,
                         float* upper_ref) {
  const int rf = core->rate_factor;
  const int ext = core->extended_filter ? 1 : 0;
  const int mode = ModeIndex(core->nlpmode);
  // 8-10. Preferred band and near-end state.
  const int s = 16 / rf, n = 112 / rf;
  // Averages over bins 16..127 at rate factor 1 and 8..63 at 2, the same frequency range at 8 and
  // 16 kHz. a_ff is the share of the near end not explained by the far end.
  float a_ne = 0, a_ff = 0;
  for (int k = s; k < s + n; ++k) {
    a_ne += c_ne[k];
    a_ff += c_nf[k];
  }
  a_ne /= n;
  a_ff = 1.0f - a_ff / n;
  if (a_ff < 0.75f && a_ff < core->lowest_far_free)
    core->lowest_far_free = a_ff;
  // The gap between the thresholds is hysteresis: a_ne = 0.96 with a_ff = 0.85 keeps the state of
  // the block before.
  if (a_ne > 0.98f && a_ff > 0.9f)
    core->near_state = 1;
  else if (a_ne < 0.95f || a_ff < 0.8f)
    core->near_state = 0;

  // 11. Gains and references.
  float r, l, u = 0;
  // Holds until a share below 0.75 has been recorded, and again once AecSuppressor_Run has let the
  // value climb back to its cap of 1.
  if (core->lowest_far_free == 1.0f) {
    core->echo_state = 0;
    core->overdrive_target[0] = kMinOverdrive[ext][mode];
    core->overdrive_target[1] = kMinOverdrive[ext][0];
    core->overdrive_target[2] = ext ? 6.0f : 2.0f;
    if (core->near_state) {
      memcpy(g, c_ne, sizeof(float) * kAecBins);
      r = l = a_ne;
    } else {
      for (int k = 0; k < kAecBins; ++k)
        g[k] = 1.0f - c_nf[k];
      r = l = a_ff;
    }
  } else if (core->near_state) {
    core->echo_state = 0;
    // Near-end talk keeps the milder error coherence, except in bins strongly tied to the far end:
    // c_nf = 0.6 limits the gain to 0.4.
    for (int k = 0; k < kAecBins; ++k)
      g[k] = c_nf[k] > 0.5f ? std::min(c_ne[k], 1.0f - c_nf[k]) : c_ne[k];
    r = l = a_ne;
  } else {
    core->echo_state = 1;
    for (int k = 0; k < kAecBins; ++k)
      g[k] = std::min(c_ne[k], 1.0f - c_nf[k]);
    // References are order statistics rather than means here. The median l feeds the minimum
    // tracking in AecSuppressor_Run.
    r = Quantile(g, s, n, 0.75f);
    l = Quantile(g, s, n, 0.5f);
    // At 8 kHz the band above the preferred one would run past bin 128; it
    // is cut at the end of the spectrum.
    const int un = std::min(n, kAecBins - (s + n));
    u = Quantile(g, s + n, un, 0.75f);
  }

  *ref = r;
  *low_ref = l;
  *upper_ref = u;
}

void AecSuppressor_Run(AecCore* core,
                       const float far[kAecFftLen],
                       const float* const near[],
                       const float e[kAecBlockLen],
                       float* const out[]) {
  const AecKernels& kern = SuppressorKernels(core);
  const int rf = core->rate_factor;
  const int ext = core->extended_filter ? 1 : 0;
  const int mode = ModeIndex(core->nlpmode);

  // 1-2. The MDF's echo estimate, smoothed faster once it has adapted.
  alignas(16) float hist[kAecFftLen] = {};
  int16_t adapted = 0;
  // Without an MDF the history stays zero and adapted stays 0, so the later steps take their
  // unadapted paths.
  if (core->mdf != nullptr) {
    mdf_copy_echo_estimates(core->mdf, hist, nullptr);
    mdf_ctl(core->mdf, kMdfGetAdapted, &adapted);
  }
  float est[2][kAecBins];
  AecCore_WindowedFft(core, hist, est);
  for (int k = 0; k < kAecBins; ++k) {
    const float m = sqrtf(est[0][k] * est[0][k] + est[1][k] * est[1][k]) + 1.0f;
    float& old = core->echo_est_mag[k];
    // Before adaptation the estimate jumps up by 90 % of a rise but falls by only 5 % of the gap,
    // leaning towards more echo; afterwards it moves 40 % either way.
    if (adapted)
      old = 0.6f * old + 0.4f * m;
    else
      old = m > old ? 0.1f * old + 0.9f * m : 0.95f * old + 0.05f * m;
  }

  // 3. Windowed near-end and error spectra.
  memcpy(core->error_block, e, sizeof(core->error_block));
  alignas(16) float buf[kAecFftLen];
  float dw[2][kAecBins], ew[2][kAecBins], xw[2][kAecBins];
  memcpy(buf, core->prev_near[0], sizeof(float) * kAecBlockLen);
  memcpy(buf + kAecBlockLen, near[0], sizeof(float) * kAecBlockLen);
  AecCore_WindowedFft(core, buf, dw);
  memcpy(buf, core->prev_error, sizeof(float) * kAecBlockLen);
  memcpy(buf + kAecBlockLen, core->error_block, sizeof(float) * kAecBlockLen);
  AecCore_WindowedFft(core, buf, ew);
  float q[kAecBins];
  for (int k = 0; k < kAecBins; ++k) {
    const float m = sqrtf(ew[0][k] * ew[0][k] + ew[1][k] * ew[1][k]) + 1.0f;
    core->error_mag[k] = 0.6f * core->error_mag[k] + 0.4f * m;
    // 4. Echo ratio.
    q[k] = core->echo_est_mag[k] / (core->error_mag[k] + 1.0f);
  }

  // 5-6. Far-end spectrum at the delay; slot 0 until the delay is known.
  AecCore_WindowedFft(core, far, xw);
  // Must be stored before the slot is chosen, as slot 0 may be the one read. Slot j holds the
  // far-end spectrum of j blocks ago.
  memcpy(core->supp_far_store[0], xw, sizeof(xw));
  AecLinear_UpdateDelayIndex(core);
  const int slot = (core->delay_idx >= 0 && core->delay_idx < kAecMaxPartitions)
                       ? core->delay_idx
                       : 0;

  // 7. Coherence; a diverged filter's error is replaced by the near end.
  kern.update_spectra(rf, ext, ew, dw, core->supp_far_store[slot],
                      &core->coherence, &core->divergence,
                      &core->extreme_divergence);
  float c_ne[kAecBins], c_nf[kAecBins];
  kern.coherence(&core->coherence, c_ne, c_nf);
  // The swap comes after the coherence, which still needs the real error. error_block is left
  // alone, so the next frame starts from the true error.
  if (core->divergence)
    memcpy(ew, dw, sizeof(ew));

  float g[kAecBins];
  float r, l, u;
  AecSuppressor_Gains(core, c_ne, c_nf, g, &r, &l, &u);

  // 12. Minimum tracking and overdrive targets.
  if (l < 0.6f && l < core->local_gain_min) {
    core->gain_min = l;
    core->local_gain_min = l;
    core->new_min_flag = 1;
    core->new_min_counter = 0;
  }
  // Both minima leak upwards so that old echo is forgotten in time. Capping at exactly 1 is what
  // lets the equality test in AecSuppressor_Gains succeed again.
  core->local_gain_min = std::min(core->local_gain_min + 0.0008f / rf, 1.0f);
  core->lowest_far_free = std::min(core->lowest_far_free + 0.0006f / rf, 1.0f);
  // The counter reaches 1 in the block that sets a minimum and 2 in the next, unless a still lower
  // minimum restarts it. Targets thus change only once the gain has stopped falling.
  if (core->new_min_flag == 1 && ++core->new_min_counter == 2) {
    core->new_min_flag = 0;
    core->new_min_counter = 0;
    // Solves gain^overdrive = target. With gain_min = 0.1, lg is about -2.3, so nlpmode 2 gives
    // -18.4 / -2.3 = 8. The small offset keeps the logarithm finite at 0, and the 0.6 limit above
    // keeps lg away from 0.
    const float lg = logf(core->gain_min + 1e-10f) + 1e-10f;
    core->overdrive_target[0] =
        std::max(kTargetSuppress[mode] / lg, kMinOverdrive[ext][mode]);
    core->overdrive_target[1] =
        std::max(kTargetSuppress[0] / lg, kMinOverdrive[ext][0]);
    core->overdrive_target[2] =
        std::max(kTargetSuppress[1] / lg, ext ? 6.0f : 2.0f);
  }

  // 13. Overdrives follow their targets, falling slowly.
  for (int i = 0; i < 3; ++i) {
    float& od = core->overdrive[i];
    const float t = core->overdrive_target[i];
    od = t < od ? 0.99f * od + 0.01f * t : 0.9f * od + 0.1f * t;
  }

  // 14. Three gain vectors.
  float ga[kAecBins], gb[kAecBins], gc[kAecBins];
  memcpy(ga, g, sizeof(g));
  memcpy(gb, g, sizeof(g));
  memcpy(gc, g, sizeof(g));
  kern.overdrive(core->overdrive[0], r, u, ga);
  kern.overdrive(core->overdrive[1], r, u, gb);
  kern.overdrive(core->overdrive[2], r, u, gc);
  // From bin 64 at rate factor 1, or 32 at 2, gb follows the third vector for 90 %, with a floor
  // of 0.0025.
  for (int k = kAecBins / (2 * rf); k < kAecBins; ++k)
    gb[k] = std::max(0.0025f, 0.9f * gc[k] + 0.1f * gb[k]);

  // 15. Start-up hold while the MDF has not adapted (delay-agnostic mode).
  if (core->mdf != nullptr)
    mdf_ctl(core->mdf, kMdfGetAdapted, &adapted);
  if (core->delay_agnostic && !adapted) {
    float m = 0;
    for (int i = 0; i < kAecFftLen; ++i)
      m += fabsf(far[i]);
    m /= kAecFftLen;
    core->peak_level = m > core->peak_level
                           ? 0.1f * core->peak_level + 0.9f * m
                           : 0.9f * core->peak_level + 0.1f * m;
    // Each loud block re-arms the full hold and spends one unit of budget, so far-end activity can
    // prolong the hold only a limited number of times.
    if (core->peak_level > 500.0f && core->startup_budget > 0) {
      core->hold_counter = 125 / rf;
      if (--core->startup_budget == 0)
        core->startup_finished = 1;
    }
    if (core->hold_counter > 0) {
      for (int k = 0; k < kAecBins; ++k)
        ga[k] = ga[k] * ga[k] * ga[k];
      --core->hold_counter;
      // Both candidates of step 17 must carry the held gains, whichever branch is taken.
      memcpy(gb, ga, sizeof(ga));
    }
  }

  // 16. Output level of the strongest suppression.
  const int level_bins = kAecBins / (4 * rf);
  const float l1 = SpectrumLevel(ew, gc, level_bins);
  core->level1 = Track(core->level1, l1);
  core->level2 = Track(core->level2, l1);

  // 17. Final gains.
  float outspec[2][kAecBins];
  memcpy(outspec, ew, sizeof(ew));
  // Loud output takes gb, with low bins passed whole where an adapted MDF sees little echo;
  // quieter output keeps ga. Either way ga ends up as the applied vector, which comfort noise and
  // nlpG depend on.
  if (core->level1 > 400 && core->level2 >= 400) {
    for (int k = 0; k < kAecBins; ++k)
      ga[k] =
          (k < kSuppressorHalfBins && adapted && q[k] < 0.05f) ? 1.0f : gb[k];
    kern.apply_gain(ga, outspec);
  } else {
    kern.apply_gain(ga, outspec);
    // A second update in the same block, this time with the level really sent out; level1 follows
    // only the gc-weighted level.
    core->level2 =
        Track(core->level2, SpectrumLevel(outspec, nullptr, level_bins));
  }

  // 18-19. Comfort noise, synthesis, upper bands.
  float upper_noise[2][kAecBins];
  AecCore_ComfortNoise(core, ga, outspec, upper_noise);
  AecCore_Synthesize(core, outspec, ga, upper_noise, out);

  // 20.
  memcpy(core->prev_error, core->error_block, sizeof(core->prev_error));
  // Regions overlap, hence memmove. The oldest spectrum drops out. prev_near is not advanced here;
  // the caller must do that after this call, since both the FFT and the upper bands read it.
  memmove(core->supp_far_store[1], core->supp_far_store[0],
          sizeof(core->supp_far_store[0]) * (kAecMaxPartitions - 1));
}
