/*
 * Takes one block from microphone and far end to suppressed output, with all that lasts between
 * blocks kept in AecCore. AecCore_RunStages transforms both signals, updates the power and noise
 * estimates, lets the linear stage produce the error block and hands that to the suppressor picked
 * by nlpmode. Both suppressors defined here call PeakLevelStep once a block, so far-end level and
 * start-up budget carry over a switch between them. One works on 16-bit samples, the other derives
 * per-bin gains from smoothed magnitudes.
 */
#include "apm/audio_processing/aec/aec_modes.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "apm/audio_processing/aec/aec_linear.h"
#include "apm/audio_processing/aec/aec_suppressor.h"
#include "apm/audio_processing/common/signal_helpers.h"
#include "apm/audio_processing/mdf/mdf.h"

using webrtc::AecCore;
using webrtc::AecCoreKernels;
using webrtc::AecKernels;
using webrtc::AecPreprocessorOps;
using webrtc::kAecBins;
using webrtc::kAecBlockLen;
using webrtc::kAecFftLen;
using webrtc::kAecPreprocessGetGains;
using webrtc::kAecPreprocessSetEchoState;
using webrtc::kAecPreprocessSetNlpMode;
using webrtc::kMdfGetAdapted;
using webrtc::kMdfGetFarBuffer;
using webrtc::kMdfGetLeakEstimate;

namespace {

float Saturate(float v) {
  return v > 32767.0f ? 32767.0f : (v < -32768.0f ? -32768.0f : v);
}

// Smoothed state x following v: rises partly, falls at once.
void Follow(float* x, float v) {
  *x = *x < v ? 0.8f * v + 0.2f * *x : v;
}

// The shared peak-level step: tracks the level of the previous far-end
// block and the MDF's echo estimate; a loud start while budget remains
// starts the hold. Returns 1 while holding.
int PeakLevelStep(AecCore* core,
                  const float far[kAecFftLen],
                  const float* echo) {
  // The mean takes the louder of far end and echo estimate at each sample. The level jumps up and
  // decays slowly: from 0 a mean of 1000 gives 900, and a silent block after it leaves 810.
  float m = 0;
  for (int i = 0; i < kAecBlockLen; ++i)
    m += std::max(fabsf(far[i]), fabsf(echo[i]));
  m /= kAecBlockLen;
  core->peak_level = m > core->peak_level ? 0.1f * core->peak_level + 0.9f * m
                                          : 0.9f * core->peak_level + 0.1f * m;
  // Each block above 500 spends one unit of budget and refills the hold, to 125 blocks at
  // rate_factor 1 or 62 at 2. Refilling before the countdown makes the triggering block itself
  // return 1.
  if (core->peak_level > 500.0f && core->startup_budget > 0) {
    core->hold_counter = 125 / core->rate_factor;
    if (--core->startup_budget == 0)
      core->startup_finished = 1;
  }
  if (core->hold_counter > 0) {
    --core->hold_counter;
    return 1;
  }
  return 0;
}

float Magnitude(const float s[2][kAecBins], int k) {
  return sqrtf(s[0][k] * s[0][k] + s[1][k] * s[1][k]);
}

}  // namespace

void AecCore_AttachPreprocessor(AecCore* core, const AecPreprocessorOps* ops) {
  // Must come before the new table is stored, since the old state has to be destroyed through the
  // ops that created it.
  AecCore_DetachPreprocessor(core);
  core->preprocess_ops = ops;
  if (ops == nullptr)
    return;
  core->preprocess = ops->create(kAecBlockLen, 16000);
  if (core->preprocess == nullptr)
    return;
  if (core->mdf != nullptr)
    ops->ctl(core->preprocess, kAecPreprocessSetEchoState, core->mdf);
  int mode = core->nlpmode;
  ops->ctl(core->preprocess, kAecPreprocessSetNlpMode, &mode);
}

void AecCore_DetachPreprocessor(AecCore* core) {
  if (core->preprocess != nullptr && core->preprocess_ops != nullptr)
    core->preprocess_ops->destroy(core->preprocess);
  core->preprocess = nullptr;
}

void AecModes_RunPreprocessor(AecCore* core,
                              const float far[kAecFftLen],
                              const float e[kAecBlockLen],
                              float* const out[]) {
  float hist[kAecFftLen] = {};
  if (core->mdf != nullptr)
    mdf_copy_echo_estimates(core->mdf, hist, nullptr);
  PeakLevelStep(core, far, hist);

  int16_t block[kAecBlockLen];
  float_to_s16(e, kAecBlockLen, block);
  const float* gains = nullptr;
  const AecPreprocessorOps* ops = core->preprocess_ops;
  if (ops != nullptr && core->preprocess != nullptr) {
    ops->run(core->preprocess, block);
    float* g = nullptr;
    if (ops->ctl(core->preprocess, kAecPreprocessGetGains, &g) == 0)
      gains = g;
  }
  // Band 0 is the preprocessed block itself: no comfort noise, no
  // overlap-add, no block delay.
  for (int i = 0; i < kAecBlockLen; ++i)
    out[0][i] = block[i];

  // The lower 64 gains average into nlpG, the next 64 into one gain for the upper bands; without a
  // gain array each bin counts as 1. An upper mean below 0.3 is cubed, so 0.2 becomes 0.008.
  float low = 0, high = 0;
  for (int k = 0; k < 64; ++k) {
    low += gains ? gains[k] : 1.0f;
    high += gains ? gains[64 + k] : 1.0f;
  }
  core->nlpG = low / 64;
  if (core->num_bands > 1) {
    float g = high / 64;
    if (g < 0.3f)
      g = g * g * g;
    for (int b = 1; b < core->num_bands; ++b)
      for (int i = 0; i < kAecBlockLen; ++i)
        out[b][i] = Saturate(core->prev_near[b][i] * g);
  }
}

void AecModes_RunPostFilter(AecCore* core,
                            const float far[kAecFftLen],
                            const float* const near[],
                            const float e[kAecBlockLen],
                            float* const out[]) {
  const int rf = core->rate_factor;
  alignas(16) float buf[kAecFftLen];

  // 1. Near-end magnitude.
  float dw[2][kAecBins];
  memcpy(buf, core->prev_near[0], sizeof(float) * kAecBlockLen);
  memcpy(buf + kAecBlockLen, near[0], sizeof(float) * kAecBlockLen);
  AecCore_WindowedFft(core, buf, dw);
  for (int k = 0; k < kAecBins; ++k)
    core->near_mag[k] =
        0.6f * core->near_mag[k] + 0.4f * (Magnitude(dw, k) + 1);

  // 2. The MDF's state.
  alignas(16) float y[kAecFftLen] = {};
  float z[kAecFftLen] = {};
  int16_t adapted = 0;
  float leak = 0;
  if (core->mdf != nullptr) {
    mdf_copy_echo_estimates(core->mdf, y, nullptr);
    mdf_ctl(core->mdf, kMdfGetAdapted, &adapted);
    mdf_ctl(core->mdf, kMdfGetLeakEstimate, &leak);
    float* x = nullptr;
    if (mdf_ctl(core->mdf, kMdfGetFarBuffer, &x) == 0 && x != nullptr)
      memcpy(z, x, sizeof(z));
  }

  // 3-4. Echo level and echo-to-near ratio.
  float ym = 0, p = 0;
  for (int i = 0; i < kAecBlockLen; ++i) {
    ym += fabsf(y[i]);
    p = std::max(p, fabsf(y[i]));
  }
  core->echo_level = 0.9f * core->echo_level + 0.1f * (ym / kAecBlockLen);
  // Steps 9 and 11 come later, so level1 and error_mag are still the previous block's while
  // near_mag is current. The ratio rises slowly and falls faster: from 0.5, a uu of 1 gives 0.505
  // and a uu of 0.1 gives 0.46.
  if (core->level1 <= 499 && core->echo_level > 500.0f) {
    float sum = 0;
    for (int k = 0; k < 64; ++k) {
      const float uu = std::max(
          0.1f,
          std::min(1.0f, core->error_mag[k] / (core->near_mag[k] + 0.001f)));
      float& ratio = core->echo_near_ratio[k];
      ratio =
          uu > ratio ? 0.99f * ratio + 0.01f * uu : 0.9f * ratio + 0.1f * uu;
      sum += ratio;
    }
    core->mean_echo_near_ratio = sum / 64;
  }

  // 5-7. Shaping of the echo estimate.
  const float f = std::min(1.0f, std::max(0.35f, 10.0f * leak));
  // Has to see y before the shaping below, or the scaled estimate would distort peak_level. It can
  // spend the last unit of budget, and the test below then picks the other branch although h is 1.
  const int h = PeakLevelStep(core, far, y);
  float kc;
  // Until the filter has adapted, the larger of echo estimate and far-end sample stands in for the
  // echo; once adapted but holding, a tenth of the far end is mixed in. The larger kc lowers the
  // gains: an r of 10 gives w = 10/110 = 0.09 here, 10/40 = 0.25 otherwise.
  if ((!adapted || h == 1) && core->startup_budget > 0) {
    for (int i = 0; i < kAecFftLen; ++i) {
      if (adapted)
        y[i] = 0.9f * y[i] + 0.1f * z[i];
      else
        y[i] = fabsf(y[i]) > fabsf(z[i]) ? y[i] : z[i];
    }
    kc = 100.0f;
  } else {
    for (int i = 0; i < kAecFftLen; ++i)
      y[i] = p > 32000.0f ? f * y[i] + fabsf(0.5f * y[i]) : f * y[i];
    kc = 30.0f;
  }

  // 8. Echo-estimate magnitude.
  float ys[2][kAecBins];
  AecCore_WindowedFft(core, y, ys);
  for (int k = 0; k < kAecBins; ++k) {
    const float m = Magnitude(ys, k) + 1.0f;
    float& old = core->echo_est_mag[k];
    // While unadapted or holding, the estimate rises fast and falls slowly, which favours
    // suppression: from 100, an m of 200 gives 170 instead of 140, and an m of 50 gives 85 instead
    // of 80.
    if (adapted && h == 0)
      old = 0.6f * old + 0.4f * m;
    else
      old = m > old ? 0.3f * old + 0.7f * m : 0.7f * old + 0.3f * m;
  }

  // 9. Error spectrum.
  memcpy(core->error_block, e, sizeof(core->error_block));
  float ew[2][kAecBins];
  memcpy(buf, core->prev_error, sizeof(float) * kAecBlockLen);
  memcpy(buf + kAecBlockLen, core->error_block, sizeof(float) * kAecBlockLen);
  AecCore_WindowedFft(core, buf, ew);
  for (int k = 0; k < kAecBins; ++k)
    core->error_mag[k] =
        0.6f * core->error_mag[k] + 0.4f * (Magnitude(ew, k) + 1);

  // 10. Trial gains and echo ratio.
  float trial[kAecBins], q[kAecBins];
  for (int k = 0; k < kAecBins; ++k) {
    const float r = core->error_mag[k] / (core->echo_est_mag[k] + 1e-6f) - 1;
    // With non-negative magnitudes r cannot fall below -1, and kc is at least 30, so the divisor
    // stays positive.
    const float w = r / (kc + r);
    float& a5 = core->gain_a5[k];
    a5 = a5 < w ? 0.8f * w + 0.2f * a5 : w;
    trial[k] = a5 * a5;
    q[k] = core->echo_est_mag[k] / (core->error_mag[k] + 1);
  }

  // 11. Level of the trial output.
  const int big_r = kAecBins / (2 * rf);
  const int h2 = big_r / 2;
  {
    float sum = 0;
    for (int k = 0; k < h2; ++k) {
      const float re = ew[0][k] * trial[k], im = ew[1][k] * trial[k];
      sum += re * re + im * im;
    }
    const float lv = sqrtf(sum / h2) / 10.0f;
    const float t = core->level1;
    const float v = lv > t ? 0.95f * t + 0.05f * lv : 0.9f * t + 0.1f * lv;
    // The cap keeps the cast within int16_t. The fraction is dropped, so from 0 an lv of 10 gives
    // 0.5 and level1 remains 0.
    core->level1 = static_cast<int16_t>(std::min(v, 32767.0f));
  }

  // 12. Final gains.
  float gains[kAecBins];
  float s[kAecBins];
  for (int k = 0; k < kAecBins; ++k)
    s[k] = std::max(0.0f,
                    core->error_mag[k] / (core->echo_est_mag[k] + 0.01f) - 1);
  // This pass advances gain_a4 of the low bins in both cases below; the second case then moves
  // them once more.
  for (int k = 0; k < big_r; ++k) {
    Follow(&core->gain_a4[k], s[k] / (kc + s[k]));
    gains[k] = core->gain_a4[k] * core->gain_a4[k];
  }
  // A quiet trial output or leftover budget selects the stricter curve: an s of 100 tends to
  // 100/200, squared 0.25, against 100/110, squared 0.83, in the low bins of the other branch.
  // Forcing a bin to 1 leaves its smoothed state untouched.
  if (core->level1 < 1001 || core->startup_budget != 0) {
    for (int k = 0; k < kAecBins; ++k) {
      Follow(&core->gain_a3[k], s[k] / (s[k] + 100));
      gains[k] = core->gain_a3[k] * core->gain_a3[k];
      if (k < h2 && q[k] < 0.01f && core->level1 >= 401 && adapted)
        gains[k] = 1;
    }
    core->echo_state = 1000;
  } else {
    for (int k = 0; k < kAecBins; ++k) {
      Follow(&core->gain_a4[k], s[k] / (s[k] + (k < big_r ? 10 : 20)));
      gains[k] = core->gain_a4[k] * core->gain_a4[k];
      if (k < big_r && adapted && q[k] < 0.05f)
        gains[k] = 1;
    }
    core->echo_state = core->peak_level > 500.0f ? 500 : 0;
  }
  // 13. Nothing to suppress before the far end has been heard.
  if (core->peak_level < 2.0f)
    std::fill(gains, gains + kAecBins, 1.0f);

  // 14. Output.
  const AecKernels& kern = core->kernels ? *core->kernels : AecCoreKernels();
  // The gains change ew in place before the noise and synthesis calls use it. Synthesis overlaps
  // successive windows, so with gains of 1 band 0 is the previous block's error.
  kern.apply_gain(gains, ew);
  float upper_noise[2][kAecBins];
  AecCore_ComfortNoise(core, gains, ew, upper_noise);
  AecCore_Synthesize(core, ew, gains, upper_noise, out);

  // 15.
  memcpy(core->prev_error, core->error_block, sizeof(core->prev_error));
}

void AecCore_RunStages(AecCore* core,
                       const float far[kAecFftLen],
                       const float* const near[],
                       float* const out[],
                       float* e) {
  float xf[2][kAecBins], df[2][kAecBins];
  alignas(16) float buf[kAecFftLen];
  AecCore_TimeToFreq(core, far, xf, nullptr);
  memcpy(buf, core->prev_near[0], sizeof(float) * kAecBlockLen);
  memcpy(buf + kAecBlockLen, near[0], sizeof(float) * kAecBlockLen);
  AecCore_TimeToFreq(core, buf, df, nullptr);

  AecLinear_UpdateFarPower(core, xf);
  AecSuppressor_UpdateNoise(core, df);

  float err[kAecBlockLen];
  AecLinear_Run(core, xf, far, near[0], err);
  if (e != nullptr)
    memcpy(e, err, sizeof(err));

  switch (core->nlpmode) {
    case 1:
    case 2:
      AecSuppressor_Run(core, far, near, err, out);
      break;
    case 4:
      AecModes_RunPostFilter(core, far, near, err, out);
      break;
    // Any value not listed above lands here, so out[0] is written whatever nlpmode holds.
    default:
      AecModes_RunPreprocessor(core, far, err, out);
      break;
  }
}
