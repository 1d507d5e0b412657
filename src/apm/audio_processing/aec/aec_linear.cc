/*
 * Removes the far-end echo from one 128-sample near-end block, using either a partitioned
 * frequency-domain filter or the MDF canceller. For each block the caller transforms the far end,
 * updates the far-end power and then runs the stage. That order matters: the filter divides its
 * error by this power, and the refined power sum is taken before the stage stores the new
 * spectrum. The far-end store, weights, write position and flags live in the core, so they carry
 * over from block to block.
 */
#include "apm/audio_processing/aec/aec_linear.h"

#include <math.h>
#include <string.h>

#include "apm/audio_processing/common/signal_helpers.h"
#include "apm/audio_processing/mdf/mdf.h"

using webrtc::AecCore;
using webrtc::AecCoreKernels;
using webrtc::AecKernels;
using webrtc::kAecBins;
using webrtc::kAecBlockLen;
using webrtc::kAecExtendedPartitions;
using webrtc::kAecFftLen;
using webrtc::kAecNormalPartitions;
using webrtc::kAecStartupBudget;
using webrtc::kMdfGetResetFlag;

namespace {

// A core without its own kernel table uses the default one; a caller can select a particular set
// through the pointer.
const AecKernels& Kernels(const AecCore* core) {
  return core->kernels ? *core->kernels : AecCoreKernels();
}

}  // namespace

void AecLinear_SetStepSize(AecCore* core) {
  const bool narrow = core->sample_rate == 8000;
  // The refined flag decides the step alone: 0.05 for either filter length and any rate. The
  // threshold ignores it, so a refined normal filter at 8 kHz pairs 0.05 with 2e-6.
  if (core->extended_filter) {
    core->mu = core->refined_filter ? 0.05f : 0.4f;
    core->err_threshold = 1e-6f;
  } else {
    core->mu = core->refined_filter ? 0.05f : (narrow ? 0.6f : 0.5f);
    core->err_threshold = narrow ? 2e-6f : 1.5e-6f;
  }
}

void AecLinear_SetExtendedFilter(AecCore* core, int flag) {
  // The flag must be stored first, since the step size is derived from it. The write position is
  // left as it is and wrapped by the next block.
  core->extended_filter = flag;
  AecLinear_SetStepSize(core);
  core->partitions = flag ? kAecExtendedPartitions : kAecNormalPartitions;
}

void AecLinear_SetRefinedFilter(AecCore* core, int flag) {
  core->refined_filter = flag;
  AecLinear_SetStepSize(core);
}

void AecLinear_Reset(AecCore* core) {
  memset(core->far_store, 0, sizeof(core->far_store));
  memset(core->weights, 0, sizeof(core->weights));
  memset(core->far_power, 0, sizeof(core->far_power));
  core->write_pos = 0;
  core->delay_counter = 0;
  core->extreme_divergence = 0;
  core->delay_idx = -1;
  // The extended flag itself survives a reset, so such a core gets 12 partitions with the extended
  // step until the setter is called again.
  core->partitions = kAecNormalPartitions;
  AecLinear_SetStepSize(core);
}

void AecCore_TimeToFreq(AecCore* core,
                        const float in[kAecFftLen],
                        float spectrum[2][kAecBins],
                        float* mag_plus1) {
  alignas(16) float buf[kAecFftLen];
  // The transform works in place, so it runs on an aligned copy and the caller's input stays
  // intact.
  memcpy(buf, in, sizeof(buf));
  AecFft_Forward(&core->fft, buf);
  Kernels(core).store_as_complex(buf, spectrum);
  if (mag_plus1 != nullptr) {
    for (int k = 0; k < kAecBins; ++k) {
      mag_plus1[k] = sqrtf(spectrum[0][k] * spectrum[0][k] +
                           spectrum[1][k] * spectrum[1][k]) +
                     1.0f;
    }
  }
}

void AecCore_FreqToTime(AecCore* core,
                        const float spectrum[2][kAecBins],
                        float out[kAecFftLen]) {
  // Bins 0 and 128 of a real signal have no imaginary part, so their real parts share the first
  // two floats of the packed layout.
  out[0] = spectrum[0][0];
  out[1] = spectrum[0][kAecBlockLen];
  for (int j = 1; j < kAecBlockLen; ++j) {
    out[2 * j] = spectrum[0][j];
    out[2 * j + 1] = spectrum[1][j];
  }
  AecFft_Inverse(&core->fft, out);
  const float scale = 1.0f / kAecBlockLen;
  for (int i = 0; i < kAecFftLen; ++i)
    out[i] *= scale;
}

void AecLinear_UpdateFarPower(AecCore* core,
                              const float far_spec[2][kAecBins]) {
  const int parts = core->partitions;
  if (core->refined_filter) {
    for (int k = 0; k < kAecBins; ++k) {
      float sum = 0;
      for (int p = 0; p < parts; ++p) {
        const float re = core->far_store[0][p * kAecBins + k];
        const float im = core->far_store[1][p * kAecBins + k];
        sum += re * re + im * im;
      }
      core->far_power[k] = sum;
    }
  } else {
    for (int k = 0; k < kAecBins; ++k) {
      const float p2 =
          far_spec[0][k] * far_spec[0][k] + far_spec[1][k] * far_spec[1][k];
      // The factor `parts` puts the average on the scale of the refined sum: with 12 partitions
      // and a constant p2 of 1 it settles at 12.
      core->far_power[k] = 0.9f * core->far_power[k] + 0.1f * parts * p2;
    }
  }
}

namespace {

void RunPartitioned(AecCore* core,
                    const float far_spec[2][kAecBins],
                    const float near[kAecBlockLen],
                    float e[kAecBlockLen]) {
  const AecKernels& k = Kernels(core);
  const int parts = core->partitions;
  // After the partition count shrank the write position may lie beyond it;
  // wrap it so no slot outside the active partitions is touched.
  int w = core->write_pos % parts;
  // The position steps backwards, so older blocks follow the newest slot. With 12 partitions, 0
  // becomes 11, and a leftover 30 wraps to 6 and becomes 5.
  w = w == 0 ? parts - 1 : w - 1;
  core->write_pos = w;
  memcpy(&core->far_store[0][w * kAecBins], far_spec[0],
         sizeof(float) * kAecBins);
  memcpy(&core->far_store[1][w * kAecBins], far_spec[1],
         sizeof(float) * kAecBins);

  // With the extended filter the flag is neither acted on nor cleared here.
  if (!core->extended_filter && core->extreme_divergence) {
    memset(core->weights, 0, sizeof(core->weights));
    core->extreme_divergence = 0;
  }

  float y[2][kAecBins] = {};
  k.echo_estimate(parts, w, core->far_store, core->weights, y);
  alignas(16) float t[kAecFftLen];
  AecCore_FreqToTime(core, y, t);
  // The spectrum covers the previous and current block, so the first half of the circular result
  // is wrapped around and only the second half is valid echo.
  for (int i = 0; i < kAecBlockLen; ++i)
    e[i] = near[i] - t[kAecBlockLen + i];

  alignas(16) float buf[kAecFftLen] = {};
  // Zeros in the first half place the error where the valid output samples lie, matching the
  // far-end spectra during adaptation.
  memcpy(buf + kAecBlockLen, e, sizeof(float) * kAecBlockLen);
  float ef[2][kAecBins];
  AecCore_TimeToFreq(core, buf, ef, nullptr);
  k.scale_error(core->mu, core->err_threshold, core->far_power, ef);
  k.adapt(&core->fft, parts, w, core->far_store, ef, core->weights);
}

void RunMdf(AecCore* core,
            const float far[kAecFftLen],
            const float near[kAecBlockLen],
            float e[kAecBlockLen]) {
  int16_t near16[kAecBlockLen], far16[kAecBlockLen], out16[kAecBlockLen];
  float_to_s16(near, kAecBlockLen, near16);
  // `far` starts with the previous block; the MDF gets only the current one.
  float_to_s16(far + kAecBlockLen, kAecBlockLen, far16);
  int strongest = -1;
  mdf_process(core->mdf, near16, far16, out16, &strongest);
  core->delay_idx = strongest;
  for (int i = 0; i < kAecBlockLen; ++i)
    e[i] = out16[i];
  int16_t reset = 0;
  mdf_ctl(core->mdf, kMdfGetResetFlag, &reset);
  if (reset != 0)
    core->startup_budget = kAecStartupBudget;
}

}  // namespace

void AecLinear_Run(AecCore* core,
                   const float far_spec[2][kAecBins],
                   const float far[kAecFftLen],
                   const float near[kAecBlockLen],
                   float e[kAecBlockLen]) {
  // With the flag on but no MDF instance, the partitioned filter still runs.
  if (core->enable_speex && core->mdf != nullptr)
    RunMdf(core, far, near, e);
  else
    RunPartitioned(core, far_spec, near, e);
}

void AecLinear_UpdateDelayIndex(AecCore* core) {
  if (core->enable_speex && core->mdf != nullptr)
    return;
  // With a rate factor of 2 the weights are searched on every 20th call; the index holds its value
  // in between.
  if (++core->delay_counter >= 10 * core->rate_factor) {
    core->delay_counter = 0;
    core->delay_idx =
        Kernels(core).peak_partition(core->partitions, core->weights);
  }
}
