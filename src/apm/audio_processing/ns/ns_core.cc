/*
 * Suppresses noise block by block in the frequency domain. The analysis call windows and
 * transforms the low band, refreshes the per-bin noise estimate and scores how likely speech is;
 * the processing call transforms its own copy of the band, turns that noise into a gain per bin
 * and overlap-adds the result, while higher bands get one broad gain. Both work on one NsCore:
 * analysis leaves noise, block_index and prior_speech_prob for processing, which leaves its last
 * gains in smooth for the next analysis. A core must be initialised first, and analysis of a block
 * should come before its processing, or the gains rest on older noise.
 */
#include "apm/audio_processing/ns/ns_core.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "apm/audio_processing/common/real_fft.h"

using webrtc::kNsHistogramBins;
using webrtc::kNsMaxAnalysis;
using webrtc::kNsMaxBands;
using webrtc::kNsMaxBins;
using webrtc::kNsQuantileEstimators;
using webrtc::NsCore;

namespace {

constexpr int kStartupBlocks = 25;    // parametric noise model
constexpr int kQuantileUpdates = 50;  // before quantiles are published
constexpr int kGainMapAfter = 50;
constexpr int kStartBand = 5;
// The estimators step up by 0.25 and down by 0.75 of a step, so they settle where a quarter of the
// log magnitudes lie below. Noise fills the gaps in speech, so this low quantile follows it.
constexpr float kQuantile = 0.25f;
constexpr float kFactor = 40.f;
constexpr float kWidth = 0.01f;
// Counts analysed blocks, so all-zero blocks do not advance it: 500 blocks are 5 s of 10 ms frames
// or 10 s of 20 ms frames.
constexpr int kModelUpdate = 500;
constexpr float kFeatureSmooth = 0.3f;
constexpr float kLrtSmooth = 0.5f;
constexpr float kPriorUpdate = 0.1f;
constexpr float kProbRange = 0.2f;
constexpr float kGammaPause = 0.05f;
constexpr float kNoiseUpdate = 0.9f;
constexpr float kSpeechUpdate = 0.99f;
constexpr float kDdPriorSnr = 0.98f;
constexpr float kGainMapLimit = 0.5f;

// Histogram and threshold search parameters of the speech model.
constexpr float kBinLrt = 0.1f;
constexpr float kBinFlat = 0.05f;
constexpr float kBinDiff = 0.1f;
constexpr float kRangeAvgLrt = 1.f;
constexpr float kFactorFlatDiff = 1.2f;
constexpr float kFactorLrt = 0.9f;
constexpr float kThresPosFlat = 0.6f;
constexpr float kLimitPeakSpaceFlat = 0.1f;
constexpr float kLimitPeakSpaceDiff = 0.2f;
constexpr float kLimitPeakWeightFlat = 0.5f;
constexpr float kLimitPeakWeightDiff = 0.5f;
constexpr float kThresFluctLrt = 0.05f;
constexpr float kMinLrt = 0.2f, kMaxLrt = 1.f;
constexpr float kMinFlat = 0.1f, kMaxFlat = 0.95f;
constexpr float kMinDiff = 0.16f, kMaxDiff = 1.f;
constexpr int kThresWeightFlat = 150;
constexpr int kThresWeightDiff = 150;

void BuildWindow(NsCore* c) {
  // Rising and falling halves are sin / cos, so overlapped squares sum to 1
  // and analysis followed by synthesis reconstructs the input.
  const int n = c->ana_len;
  // With 256-point frames and 160-sample blocks the overlap is 96, leaving 64 samples in the
  // middle at gain 1.
  const int overlap = n - c->block_len;
  for (int i = 0; i < n; ++i)
    c->window[i] = 1.f;
  for (int i = 0; i < overlap; ++i) {
    const float w = static_cast<float>(sin(0.5 * M_PI * (i + 0.5) / overlap));
    c->window[i] = w;
    c->window[n - 1 - i] = w;
  }
}

// Sizes and window follow fs and wide, so both must be set first. Clearing the four buffers drops
// the overlap history, since its layout depends on the block length; the noise and speech models
// are left as they are.
void SetSizes(NsCore* c) {
  // At 8 kHz the low band carries 80 samples per 10 ms.
  const bool wide = c->wide && c->fs != 8000;
  c->block_len = c->fs == 8000 ? 80 : wide ? 320 : 160;
  c->ana_len = c->fs == 8000 ? 128 : wide ? 512 : 256;
  c->magn_len = c->ana_len / 2 + 1;
  BuildWindow(c);
  memset(c->analysis_buf, 0, sizeof(c->analysis_buf));
  memset(c->data_buf, 0, sizeof(c->data_buf));
  memset(c->synthesis_buf, 0, sizeof(c->synthesis_buf));
  memset(c->upper_buf, 0, sizeof(c->upper_buf));
}

// Forward transform; fills magnitudes (|X| + 1) and returns the packed
// spectrum in `freq` (ana_len values).
void Spectrum(NsCore* c,
              const float* windowed,
              float* freq,
              float* magn,
              float* energy_out,
              float* sum_magn_out) {
  // The transform works in place, so the windowed input is copied first.
  memcpy(freq, windowed, c->ana_len * sizeof(float));
  ooura_rdft(c->ana_len, 1, freq, c->fft_work, c->fft_table);
  const int n2 = c->ana_len / 2;
  float energy = freq[0] * freq[0] + freq[1] * freq[1];
  // In the packed layout freq[0] is the DC bin and freq[1] the Nyquist bin, both real. Adding 1 to
  // each magnitude keeps its logarithm at or above zero and the later ratios finite.
  magn[0] = fabsf(freq[0]) + 1.f;
  magn[n2] = fabsf(freq[1]) + 1.f;
  float sum = magn[0] + magn[n2];
  for (int k = 1; k < n2; ++k) {
    const float re = freq[2 * k], im = freq[2 * k + 1];
    const float p = re * re + im * im;
    energy += p;
    magn[k] = sqrtf(p) + 1.f;
    sum += magn[k];
  }
  *energy_out = energy / c->magn_len;
  *sum_magn_out = sum;
}

// Tracks a low quantile of the log magnitude per bin with three staggered estimators. Init starts
// their counters at 16, 33 and 50, and each publishes and restarts after 50 updates, so a fresh
// quantile comes out about every 17 updates instead of every 50. With update false nothing moves
// and the last published quantile holds.
void QuantileEstimate(NsCore* c, const float* magn, bool update) {
  const int m = c->magn_len;
  if (update) {
    float lmagn[kNsMaxBins];
    for (int i = 0; i < m; ++i)
      lmagn[i] = logf(magn[i]);
    for (int s = 0; s < kNsQuantileEstimators; ++s) {
      float* lq = c->lquantile + s * kNsMaxBins;
      float* dens = c->density + s * kNsMaxBins;
      const float norm = 1.f / (c->counter[s] + 1.f);
      for (int i = 0; i < m; ++i) {
        // The step shrinks as the density near the quantile grows and as the counter rises. Just
        // after a restart, with counter 1 and density at most 1, a bin moves up by 0.25 * 40 / 2 =
        // 5 or down by 15.
        const float delta = dens[i] > 1.f ? kFactor / dens[i] : kFactor;
        if (lmagn[i] > lq[i])
          lq[i] += kQuantile * delta * norm;
        else
          lq[i] -= (1.f - kQuantile) * delta * norm;
        // Only a hit within kWidth of the estimate feeds the density, as a running mean that each
        // hit draws toward 1 / 0.02 = 50.
        if (fabsf(lmagn[i] - lq[i]) < kWidth)
          dens[i] = (c->counter[s] * dens[i] + 1.f / (2.f * kWidth)) * norm;
      }
      // Restarting the counter makes the steps large again, so the estimator can follow noise that
      // has changed. The learned quantile itself is kept as the starting point.
      if (c->counter[s] >= kQuantileUpdates) {
        c->counter[s] = 0;
        if (c->updates >= kQuantileUpdates)
          for (int i = 0; i < m; ++i)
            c->quantile[i] = expf(lq[i]);
      }
      ++c->counter[s];
    }
    // Until 50 updates have passed no estimator has run a full cycle, so the last one, which
    // restarts on the first update, is published on each call.
    if (c->updates < kQuantileUpdates) {
      const float* lq = c->lquantile + (kNsQuantileEstimators - 1) * kNsMaxBins;
      for (int i = 0; i < m; ++i)
        c->quantile[i] = expf(lq[i]);
      ++c->updates;
    }
  }
}

void UpdateHistograms(NsCore* c) {
  auto put = [](int32_t* hist, float value, float bin) {
    // Values outside the histogram, including negative likelihood ratios, are dropped rather than
    // clamped to an edge bin. NaN fails the comparison too, so it never reaches the integer cast.
    // A ratio of 0.37 lands in bin 3.
    if (value < kNsHistogramBins * bin && value >= 0.f) {
      const int idx = static_cast<int>(value / bin);
      if (idx >= 0 && idx < kNsHistogramBins)
        ++hist[idx];
    }
  };
  put(c->hist_lrt, c->feature_lrt, kBinLrt);
  put(c->hist_flat, c->feature_flatness, kBinFlat);
  put(c->hist_diff, c->feature_diff, kBinDiff);
}

// Re-derives the model thresholds and weights from the feature histograms.
void DeriveModel(NsCore* c) {
  // Likelihood ratio: threshold from the histogram mean below the range.
  float avg = 0.f, avg_compl = 0.f, avg_sq = 0.f;
  // Only bins centred below 1.0 enter avg, so strong speech does not pull the threshold up; the
  // other two sums cover the whole histogram.
  int count = 0;
  for (int i = 0; i < kNsHistogramBins; ++i) {
    const float center = (i + 0.5f) * kBinLrt;
    if (center < kRangeAvgLrt) {
      avg += c->hist_lrt[i] * center;
      count += c->hist_lrt[i];
    }
    avg_sq += c->hist_lrt[i] * center * center;
    avg_compl += c->hist_lrt[i] * center;
  }
  avg = count > 0 ? avg / count : 0.f;
  avg_compl /= kModelUpdate;
  // A variance-like spread. If all 500 blocks sit in bin 4, it is about 0 and the threshold goes
  // to its maximum, as a ratio that hardly moves suggests no speech. With half of them in bin 20
  // (centre 2.05) it is about 1.64, and the threshold becomes 0.9 * 0.45 = 0.405.
  const float fluct = avg_sq / kModelUpdate - avg * avg_compl;
  if (fluct < kThresFluctLrt)
    c->thres_lrt = kMaxLrt;
  else
    c->thres_lrt = std::min(kMaxLrt, std::max(kMinLrt, kFactorLrt * avg));

  // Finds the two fullest bins in one pass. Neighbouring bins count as separate peaks, which is
  // why the callers merge close ones. On a tie the lower bin stays first, and an empty histogram
  // gives zeros.
  auto peaks = [](const int32_t* hist, float bin, float* pos1, int* w1,
                  float* pos2, int* w2) {
    *pos1 = *pos2 = 0.f;
    *w1 = *w2 = 0;
    for (int i = 0; i < kNsHistogramBins; ++i) {
      const float center = (i + 0.5f) * bin;
      if (hist[i] > *w1) {
        *w2 = *w1;
        *pos2 = *pos1;
        *w1 = hist[i];
        *pos1 = center;
      } else if (hist[i] > *w2) {
        *w2 = hist[i];
        *pos2 = center;
      }
    }
  };
  float p1, p2;
  int w1, w2;
  // Spectral difference.
  peaks(c->hist_diff, kBinDiff, &p1, &w1, &p2, &w2);
  // One real peak can straddle two bins. Counts of 100 at 0.45 and 80 at 0.55 merge into 180 at
  // 0.5, which passes the weight limit of 150 that 100 alone would fail, and the threshold becomes
  // 0.6.
  if (fabsf(p2 - p1) < kLimitPeakSpaceDiff && w2 > kLimitPeakWeightDiff * w1) {
    w1 += w2;
    p1 = 0.5f * (p1 + p2);
  }
  // When the peak is too weak the old threshold stays, but the feature's weight below becomes
  // zero, so it has no effect.
  const bool use_diff = w1 >= kThresWeightDiff;
  if (use_diff)
    c->thres_diff =
        std::min(kMaxDiff, std::max(kMinDiff, kFactorFlatDiff * p1));
  // Spectral flatness.
  peaks(c->hist_flat, kBinFlat, &p1, &w1, &p2, &w2);
  if (fabsf(p2 - p1) < kLimitPeakSpaceFlat && w2 > kLimitPeakWeightFlat * w1) {
    w1 += w2;
    p1 = 0.5f * (p1 + p2);
  }
  // Flatness must also peak at 0.6 or higher, meaning that noise-like blocks dominated the window;
  // otherwise the peak says little about the noise.
  const bool use_flat = w1 >= kThresWeightFlat && p1 >= kThresPosFlat;
  if (use_flat)
    c->thres_flat =
        std::min(kMaxFlat, std::max(kMinFlat, kFactorFlatDiff * p1));
  // The features in use share the weight equally (1, 1/2 or 1/3 each), so the weights sum to 1 and
  // the combined indicator stays between 0 and 1.
  const float parts = 1.f + (use_flat ? 1.f : 0.f) + (use_diff ? 1.f : 0.f);
  c->weight_lrt = 1.f / parts;
  c->weight_flat = use_flat ? 1.f / parts : 0.f;
  c->weight_diff = use_diff ? 1.f / parts : 0.f;
  memset(c->hist_lrt, 0, sizeof(c->hist_lrt));
  memset(c->hist_flat, 0, sizeof(c->hist_flat));
  memset(c->hist_diff, 0, sizeof(c->hist_diff));
}

// Maps a feature to 0..1 with 0.5 at the threshold; sign -1 is for features that fall when speech
// is present. The curve is steeper on the noise side: with threshold 0.5 and sign 1, a feature of
// 0.6 gives about 0.69 and 0.4 gives about 0.17.
float Indicator(float feature, float threshold, float sign) {
  const float width = (sign * (feature - threshold) < 0.f) ? 8.f : 4.f;
  return 0.5f * (tanhf(width * sign * (feature - threshold)) + 1.f);
}

}  // namespace

int NsCore_Init(NsCore* c, int fs) {
  if (!c)
    return -1;
  if (fs != 8000 && fs != 16000 && fs != 32000 && fs != 48000)
    return -1;
  // Clears the whole struct, so it must precede the assignments below; the arguments are checked
  // earlier, so a rejected call leaves the core as it was.
  memset(c, 0, sizeof(*c));
  c->fs = fs;
  c->wide = 0;
  SetSizes(c);
  NsCore_SetPolicy(c, 0);
  // The first block that is not silent raises this to 0, so -1 tells processing that nothing has
  // been analysed yet.
  c->block_index = -1;
  c->counter[0] = 16;
  c->counter[1] = 33;
  c->counter[2] = 50;
  c->prior_speech_prob = 0.5f;
  for (int i = 0; i < kNsMaxBins; ++i) {
    c->log_lrt_time_avg[i] = 0.5f;
    c->smooth[i] = 1.f;
    c->speech_prob[i] = 0.f;
  }
  c->feature_flatness = 0.5f;
  c->feature_lrt = 0.5f;
  c->feature_diff = 0.5f;
  c->thres_lrt = 0.5f;
  c->thres_flat = 0.5f;
  c->thres_diff = 0.5f;
  // Until the first model update only the likelihood ratio counts, as the other two weights are
  // still zero.
  c->weight_lrt = 1.f;
  c->flatness_sign = 1;
  c->initialized = 1;
  return 0;
}

void NsCore_SetWide(NsCore* c, int flag) {
  if (!c || c->fs == 8000)
    return;
  const int wide = flag ? 1 : 0;
  // Asking for the current framing must do nothing, because SetSizes would wipe the overlap
  // history and cause a gap in the output.
  if (wide == c->wide)
    return;
  c->wide = wide;
  SetSizes(c);
}

// Each row holds the noise overdrive, the lowest gain a bin may get and whether the noise estimate
// is held during speech and music. A floor of 0.25 limits suppression to about 12 dB, 0.045 to
// about 27 dB. Learned noise is untouched, so the policy can change mid-stream, and a rejected
// mode keeps the current one.
int NsCore_SetPolicy(NsCore* c, int mode) {
  static const struct {
    float overdrive, bound;
    int freeze;
  } kPolicies[4] = {{1.5f, 0.045f, 0},
                    {1.0f, 0.25f, 0},
                    {1.1f, 0.125f, 1},
                    {1.5f, 0.045f, 0}};
  if (!c || mode < 0 || mode > 3)
    return -1;
  c->mode = mode;
  c->overdrive = kPolicies[mode].overdrive;
  c->denoise_bound = kPolicies[mode].bound;
  c->quantile_freeze = kPolicies[mode].freeze;
  c->gain_map = 1;
  return 0;
}

void NsCore_Analyze(NsCore* c,
                    const float* block,
                    int speech_present,
                    int music_hangover,
                    int music_now) {
  const int L = c->block_len, N = c->ana_len, m = c->magn_len;
  // The last N - L samples move to the front as overlap (96 for a 160-sample block). This happens
  // before the silence check so that the history advances with time even when the block is
  // skipped.
  memmove(c->analysis_buf, c->analysis_buf + L, (N - L) * sizeof(float));
  if (block)
    memcpy(c->analysis_buf + N - L, block, L * sizeof(float));
  else
    memset(c->analysis_buf + N - L, 0, L * sizeof(float));
  float windowed[kNsMaxAnalysis];
  float energy = 0.f;
  for (int i = 0; i < N; ++i) {
    windowed[i] = c->window[i] * c->analysis_buf[i];
    energy += windowed[i] * windowed[i];
  }
  // Digital silence says nothing about the noise, and learning from it would drag the estimate
  // down. The noise, the features and block_index all stay as they were.
  if (energy == 0.f)
    return;

  ++c->block_index;
  float freq[kNsMaxAnalysis], magn[kNsMaxBins];
  Spectrum(c, windowed, freq, magn, &c->signal_energy, &c->sum_magn);

  // Startup sums of the parametric (white + pink) model.
  float sum_log_i = 0, sum_log_i_sq = 0, sum_log_magn = 0, sum_log_i_magn = 0;
  // Sums for a least-squares line through log magnitude against log bin number. They start at bin
  // 5, which leaves the lowest bins out of the fit.
  if (c->block_index < kStartupBlocks) {
    for (int i = kStartBand; i < m; ++i) {
      const float li = logf(static_cast<float>(i));
      const float lm = logf(magn[i]);
      sum_log_i += li;
      sum_log_i_sq += li * li;
      sum_log_magn += lm;
      sum_log_i_magn += li * lm;
    }
  }

  // Quantile noise.
  const bool freeze = c->quantile_freeze != 0;
  // Without freeze the quantiles learn from each block that is not silent; with it they learn only
  // when neither speech nor the music hangover is flagged.
  QuantileEstimate(c, magn, !freeze || (!speech_present && !music_hangover));
  // Copied under each policy, so a switch to the freezing one in mid-speech finds an estimate from
  // the last pause.
  if (!speech_present)
    memcpy(c->quantile_pause, c->quantile, m * sizeof(float));
  float noise[kNsMaxBins];
  if (freeze) {
    memcpy(noise, c->quantile_pause, m * sizeof(float));
    // Taking the minimum with both neighbours trims narrow peaks in the held estimate. It reads
    // quantile_pause rather than noise, so a lowered bin does not spread to the next one.
    for (int i = 3; i < std::min(100, m - 1); ++i)
      noise[i] = std::min(
          c->quantile_pause[i],
          std::min(c->quantile_pause[i - 1], c->quantile_pause[i + 1]));
  } else {
    memcpy(noise, c->quantile, m * sizeof(float));
  }

  if (c->block_index < kStartupBlocks && !freeze) {
    c->white_noise_level += c->sum_magn / m * c->overdrive;
    const float n_bins = static_cast<float>(m - kStartBand);
    // n_bins, sum_log_i and sum_log_i_sq give the determinant of the line fit; the two solutions
    // below are the intercept (log level) and the negated slope (decay exponent), the latter kept
    // within 0 and 1.
    const float den = sum_log_i_sq * n_bins - sum_log_i * sum_log_i;
    if (den != 0.f) {
      float num =
          (sum_log_i_sq * sum_log_magn - sum_log_i * sum_log_i_magn) / den;
      c->pink_noise_numerator += std::max(0.f, num);
      float ex = (sum_log_i * sum_log_magn - n_bins * sum_log_i_magn) / den;
      c->pink_noise_exp += std::min(1.f, std::max(0.f, ex));
    }
    // parametric_noise is held as a sum over the blocks so far, hence the factor blocks in par_num
    // and the division in the blend. Processing compares it with init_magn_est, which is a sum as
    // well.
    const float blocks = c->block_index + 1.f;
    float par_num = 0.f, par_exp = 0.f;
    if (c->pink_noise_exp > 0.f) {
      par_num = expf(c->pink_noise_numerator / blocks) * blocks;
      par_exp = c->pink_noise_exp / blocks;
    }
    for (int i = 0; i < m; ++i) {
      if (c->pink_noise_exp == 0.f) {
        c->parametric_noise[i] = c->white_noise_level;
      } else {
        // Bins below the start of the fit borrow the value at bin 5; this also avoids dividing by
        // zero at bin 0.
        const float bin = static_cast<float>(std::max(i, kStartBand));
        c->parametric_noise[i] = par_num / powf(bin, par_exp);
      }
      // Fades from the parametric model to the quantile one: block 0 uses the model alone, and
      // block 5 weighs quantile to model as 5/25 to 20/25.
      noise[i] = (noise[i] * c->block_index +
                  c->parametric_noise[i] * (kStartupBlocks - c->block_index) /
                      blocks) /
                 kStartupBlocks;
    }
  }

  // Normaliser of the spectral difference: mean energy of the first blocks.
  if (c->block_index < kQuantileUpdates) {
    c->diff_normalizer =
        (c->diff_normalizer * c->block_index + c->signal_energy) /
        (c->block_index + 1.f);
  }

  // Posterior and prior SNR.
  float snr_post[kNsMaxBins], snr_prior[kNsMaxBins];
  // Posterior SNR is the excess of magnitude over noise, so 30 over 10 gives 2. The prior leans on
  // the previous block after suppression: with prev 1.5 it becomes 0.98 * 1.5 + 0.02 * 2 = 1.51,
  // which damps flicker in single bins.
  for (int i = 0; i < m; ++i) {
    snr_post[i] =
        magn[i] > noise[i] ? magn[i] / (noise[i] + 0.0001f) - 1.f : 0.f;
    const float prev =
        c->magn_prev_analyze[i] / (c->noise_prev[i] + 0.0001f) * c->smooth[i];
    snr_prior[i] = kDdPriorSnr * prev + (1.f - kDdPriorSnr) * snr_post[i];
  }

  // Features: spectral flatness.
  {
    float log_sum = 0.f, lin_sum = 0.f;
    bool zero = false;
    // Geometric over arithmetic mean, without DC: near 1 for a flat, noise-like spectrum and low
    // for a peaky one. Summing logs avoids overflow in the product.
    for (int i = 1; i < m; ++i) {
      if (magn[i] == 0.f)
        zero = true;
      log_sum += logf(magn[i]);
      lin_sum += magn[i];
    }
    if (zero) {
      c->feature_flatness -= kFeatureSmooth * c->feature_flatness;
    } else {
      const float geo = expf(log_sum / (m - 1));
      const float ari = lin_sum / (m - 1);
      c->feature_flatness += kFeatureSmooth * (geo / ari - c->feature_flatness);
    }
  }
  // Spectral difference against the pause average.
  {
    float avg_pause = 0.f, avg_magn = c->sum_magn / m;
    for (int i = 0; i < m; ++i)
      avg_pause += c->magn_avg_pause[i];
    avg_pause /= m;
    float cov = 0.f, var_pause = 0.f, var_magn = 0.f;
    for (int i = 0; i < m; ++i) {
      const float dm = magn[i] - avg_magn,
                  dp = c->magn_avg_pause[i] - avg_pause;
      cov += dm * dp;
      var_pause += dp * dp;
      var_magn += dm * dm;
    }
    cov /= m;
    var_pause /= m;
    var_magn /= m;
    // What remains is the variance that a scaled pause spectrum cannot explain, so noise that
    // merely gets louder scores near zero while a new spectral shape scores high.
    float diff = var_magn - cov * cov / (var_pause + 0.0001f);
    diff /= (c->diff_normalizer + 0.0001f);
    c->feature_diff += kFeatureSmooth * (diff - c->feature_diff);
  }
  // Likelihood ratio.
  float lrt_sum = 0.f;
  // Smoothed log likelihood ratio of speech to noise. A prior of 1 and a posterior of 2 give about
  // 3 * 0.667 - ln 3 = 0.9, while zero for both gives 0.
  for (int i = 0; i < m; ++i) {
    const float t1 = 1.f + 2.f * snr_prior[i];
    const float t2 = 2.f * snr_prior[i] / (t1 + 0.0001f);
    const float bessel = (snr_post[i] + 1.f) * t2;
    c->log_lrt_time_avg[i] +=
        kLrtSmooth * (bessel - logf(t1) - c->log_lrt_time_avg[i]);
    lrt_sum += c->log_lrt_time_avg[i];
  }
  c->feature_lrt = lrt_sum / m;

  // Periodic model update from the feature histograms.
  UpdateHistograms(c);
  c->energy_sum_window += c->signal_energy;
  if (++c->model_update_counter >= kModelUpdate) {
    DeriveModel(c);
    c->diff_normalizer =
        0.5f * (c->diff_normalizer + c->energy_sum_window / kModelUpdate);
    c->energy_sum_window = 0.f;
    c->model_update_counter = 0;
  }

  // Speech probability.
  const float ind =
      c->weight_lrt * Indicator(c->feature_lrt, c->thres_lrt, 1.f) +
      c->weight_flat * Indicator(c->feature_flatness, c->thres_flat, -1.f) +
      c->weight_diff * Indicator(c->feature_diff, c->thres_diff, 1.f);
  c->prior_speech_prob += kPriorUpdate * (ind - c->prior_speech_prob);
  // The floor of 0.01 keeps the odds below finite and lets the probability recover after a long
  // pause.
  c->prior_speech_prob = std::min(1.f, std::max(0.01f, c->prior_speech_prob));
  const float gain_prior =
      (1.f - c->prior_speech_prob) / (c->prior_speech_prob + 0.0001f);
  for (int i = 0; i < m; ++i) {
    // Bounds the exponent so that expf stays finite.
    const float x = std::min(50.f, std::max(-50.f, c->log_lrt_time_avg[i]));
    c->speech_prob[i] = 1.f / (1.f + gain_prior * expf(-x));
  }

  // Noise update, conservative while speech is likely.
  for (int i = 0; i < m; ++i) {
    const float p = c->speech_prob[i];
    const float fast =
        kNoiseUpdate * c->noise_prev[i] +
        (1.f - kNoiseUpdate) * ((1.f - p) * magn[i] + p * c->noise_prev[i]);
    if (p < kProbRange)
      c->magn_avg_pause[i] += kGammaPause * (magn[i] - c->magn_avg_pause[i]);
    // When speech is likely the smaller of two updates wins, so noise rises slowly but can fall
    // faster. With p 0.9, noise 10 and magnitude 20, fast gives 10.1 and slow 10.01, so 10.01 is
    // kept.
    if (p > kProbRange) {
      const float slow =
          kSpeechUpdate * c->noise_prev[i] +
          (1.f - kSpeechUpdate) * ((1.f - p) * magn[i] + p * c->noise_prev[i]);
      c->noise[i] = std::min(slow, fast);
    } else {
      c->noise[i] = fast;
    }
    // A zero previous value has nothing to smooth from, so the estimate is taken directly. This
    // also restores the noise at once after the music branch below has cleared it.
    if (c->block_index < kStartupBlocks || c->noise_prev[i] == 0.f)
      c->noise[i] = noise[i];
  }

  // Music under mode 1: sustained music stops the suppression.
  if (c->mode == 1) {
    if (music_now)
      ++c->music_counter;
    else if (c->music_counter > 0)
      --c->music_counter;
    // Needs a net 125 music blocks, 1.25 s of 10 ms frames. Zero noise drives the gains in
    // processing to about 1. The cap lets a single block without music bring suppression back.
    if (c->music_counter > 124) {
      c->music_counter = 125;
      memset(c->noise, 0, m * sizeof(float));
    }
  }

  memcpy(c->noise_prev, c->noise, m * sizeof(float));
  memcpy(c->magn_prev_analyze, magn, m * sizeof(float));
}

void NsCore_Process(NsCore* c,
                    const float* const* in,
                    int bands,
                    float* const* out) {
  const int L = c->block_len, N = c->ana_len, m = c->magn_len;
  bands = std::max(1, std::min(bands, kNsMaxBands));
  memmove(c->data_buf, c->data_buf + L, (N - L) * sizeof(float));
  memcpy(c->data_buf + N - L, in[0], L * sizeof(float));
  for (int b = 1; b < bands; ++b) {
    // The inputs are copied before output is written, which lets in and out share memory. Emitting
    // from the front of this buffer delays the upper bands by N - L samples, the same as the low
    // band.
    memmove(c->upper_buf[b - 1], c->upper_buf[b - 1] + L,
            (N - L) * sizeof(float));
    memcpy(c->upper_buf[b - 1] + N - L, in[b], L * sizeof(float));
  }
  float windowed[kNsMaxAnalysis];
  float energy_in = 0.f;
  for (int i = 0; i < N; ++i) {
    windowed[i] = c->window[i] * c->data_buf[i];
    energy_in += windowed[i] * windowed[i];
  }
  // Hands out the finished samples, then shifts the rest and zeroes the tail, which the next
  // block's overlap-add relies on.
  auto emit = [&](float upper_gain) {
    for (int i = 0; i < L; ++i)
      out[0][i] = std::min(32767.f, std::max(-32768.f, c->synthesis_buf[i]));
    memmove(c->synthesis_buf, c->synthesis_buf + L, (N - L) * sizeof(float));
    memset(c->synthesis_buf + N - L, 0, L * sizeof(float));
    for (int b = 1; b < bands; ++b)
      for (int i = 0; i < L; ++i)
        out[b][i] = std::min(
            32767.f, std::max(-32768.f, upper_gain * c->upper_buf[b - 1][i]));
  };
  // Silent input still has to flush the tail of the previous block.
  if (energy_in == 0.f) {
    emit(1.f);
    return;
  }

  float freq[kNsMaxAnalysis], magn[kNsMaxBins], energy, sum_magn;
  Spectrum(c, windowed, freq, magn, &energy, &sum_magn);
  const bool startup = c->block_index < kStartupBlocks;
  if (startup)
    for (int i = 0; i < m; ++i)
      c->init_magn_est[i] += magn[i];

  float gain[kNsMaxBins];
  for (int i = 0; i < m; ++i) {
    const float prev = c->magn_prev_process[i] /
                       (c->noise_prev_process[i] + 0.0001f) * c->smooth[i];
    const float cur =
        magn[i] > c->noise[i] ? magn[i] / (c->noise[i] + 0.0001f) - 1.f : 0.f;
    const float prior = kDdPriorSnr * prev + (1.f - kDdPriorSnr) * cur;
    // Wiener gain: with overdrive 1.5 a prior of 3 gives 3 / 4.5 = 0.67, and a prior of 0 falls to
    // the policy's floor.
    float g = prior / (c->overdrive + prior);
    g = std::min(1.f, std::max(c->denoise_bound, g));
    // The lower bound matters, since an index of -1 would give blend weights of 26/25 and -1/25.
    if (startup && c->block_index >= 0) {
      float s = (c->init_magn_est[i] - c->overdrive * c->parametric_noise[i]) /
                (c->init_magn_est[i] + 0.0001f);
      s = std::min(1.f, std::max(c->denoise_bound, s));
      g = (s * (kStartupBlocks - c->block_index) + g * c->block_index) /
          kStartupBlocks;
    }
    gain[i] = g;
    c->smooth[i] = g;
  }
  memcpy(c->magn_prev_process, magn, m * sizeof(float));
  memcpy(c->noise_prev_process, c->noise, m * sizeof(float));

  const int n2 = N / 2;
  freq[0] *= gain[0];
  freq[1] *= gain[n2];
  for (int k = 1; k < n2; ++k) {
    freq[2 * k] *= gain[k];
    freq[2 * k + 1] *= gain[k];
  }
  ooura_rdft(N, -1, freq, c->fft_work, c->fft_table);
  // The inverse transform is unnormalised and needs 2 / N; the second windowing completes the
  // squared window that sums to 1 across the overlap.
  const float scale = 2.f / N;
  float energy_out = 0.f;
  for (int i = 0; i < N; ++i) {
    freq[i] *= scale * c->window[i];
    energy_out += freq[i] * freq[i];
  }
  float factor = 1.f;
  // Partly restores level where speech is likely and lowers it further where it is not. At r 0.8,
  // high would be 1.39 but is cut to 1.25 so the output does not exceed the input; at r 0.2, low
  // is 0.91. prior_speech_prob mixes the two.
  if (c->gain_map && c->block_index > kGainMapAfter) {
    const float r = sqrtf(energy_out / (energy_in + 1.f));
    float high = 1.f, low = 1.f;
    if (r > kGainMapLimit) {
      high = 1.f + 1.3f * (r - kGainMapLimit);
      if (r * high > 1.f)
        high = 1.f / r;
    }
    if (r < kGainMapLimit)
      low = 1.f - 0.3f * (kGainMapLimit - std::max(r, c->denoise_bound));
    factor = c->prior_speech_prob * high + (1.f - c->prior_speech_prob) * low;
  }
  for (int i = 0; i < N; ++i)
    c->synthesis_buf[i] += factor * freq[i];

  float upper_gain = 1.f;
  if (bands > 1) {
    // The upper bands have no spectrum of their own, so they take the mean gain of the top quarter
    // of the low band: bins 96 to 127 when m is 129.
    const int lo = (m - 1) * 3 / 4;
    float sum = 0.f;
    for (int i = lo; i < m - 1; ++i)
      sum += gain[i];
    upper_gain = sum / (m - 1 - lo);
  }
  emit(upper_gain);
}

// Returns null when allocation fails. Sizes are still zero here, so NsCore_Init must run before
// any block is handled.
NsCore* nscore_create() {
  return static_cast<NsCore*>(calloc(1, sizeof(NsCore)));
}

void nscore_setwide(NsCore* core, int flag) {
  NsCore_SetWide(core, flag);
}

void nscore_proc(NsCore* core,
                 const float* const* in,
                 int bands,
                 float* const* out) {
  NsCore_Process(core, in, bands, out);
}
