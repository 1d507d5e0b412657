/*
 * Measures how speech-like a frame is by comparing the energies of four frequency bands with a
 * noise level tracked for each band. SilkVad_Process splits the frame, sums band energies, lets
 * UpdateNoiseLevels move the noise estimates, and then turns the ratios into speech activity,
 * spectral tilt and smoothed per-band ratios. Filter memories, the last sub-frame energy and the
 * noise levels carry over between calls, so SilkVad_Init must run first and frames must arrive in
 * sequence.
 */
#include "apm/audio_processing/agc/silk_vad.h"

#include <string.h>

#include "apm/audio_processing/agc/silk_fixed.h"

using webrtc::kSilkVadBands;
using webrtc::SilkVad;

namespace {

constexpr int32_t kNoiseSmoothQ16 = 1024;
constexpr int32_t kNoiseBias = 50;
constexpr int32_t kNegativeOffsetQ5 = 128;
constexpr int32_t kSnrFactorQ16 = 45000;
constexpr int32_t kSnrSmoothQ18 = 4096;
constexpr int32_t kTiltWeights[kSilkVadBands] = {30000, 6000, -12000, -12000};
constexpr int kMaxFrame = 320;

// Two-band split with first-order all-pass sections: low band in out_l,
// high band in out_h, n / 2 samples each. out_l may alias in.
void AnalysisFilterBank(const int16_t* in,
                        int32_t* s,
                        int16_t* out_l,
                        int16_t* out_h,
                        int n) {
  constexpr int16_t kA0 = 5394 << 1;
  // 41246 does not fit int16_t and wraps to -24290. Smlawb adds y back, so the product is still y
  // * 41246 / 65536.
  constexpr int16_t kA1 = static_cast<int16_t>(20623 << 1);
  for (int k = 0; k < n / 2; ++k) {
    int32_t in32 = static_cast<int32_t>(in[2 * k]) << 10;
    int32_t y = in32 - s[0];
    int32_t x = silk::Smlawb(y, y, kA1);
    const int32_t out1 = s[0] + x;
    s[0] = in32 + x;
    in32 = static_cast<int32_t>(in[2 * k + 1]) << 10;
    y = in32 - s[1];
    x = silk::Smulwb(y, kA0);
    const int32_t out2 = s[1] + x;
    s[1] = in32 + x;
    // Samples went in shifted left by 10 and two branches are summed, so a shift of 11 restores
    // the input scale.
    out_l[k] = silk::Sat16(silk::RshiftRound(out2 + out1, 11));
    out_h[k] = silk::Sat16(silk::RshiftRound(out2 - out1, 11));
  }
}

// Smooths the inverse of the energy, so loud bursts pull the level far less than quiet frames do.
void UpdateNoiseLevels(SilkVad* vad, const int32_t* energy) {
  int32_t min_coef = 0;
  // Faster tracking for the first 20 s.
  if (vad->counter < 1000) {
    // The floor shrinks with the count: 32767 (about one half) at counter 15, 520 at counter 999.
    min_coef = 32767 / ((vad->counter >> 4) + 1);
    ++vad->counter;
  }
  for (int b = 0; b < kSilkVadBands; ++b) {
    int32_t nl = vad->noise_level[b];
    // The bias is at least 1, which keeps the divisor on the next line above zero.
    const int32_t nrg = silk::AddPosSat32(energy[b], vad->noise_level_bias[b]);
    const int32_t inv_nrg = INT32_MAX / nrg;
    int32_t coef;
    if (nrg > (nl << 3)) {
      coef = kNoiseSmoothQ16 >> 3;  // loud band: adapt slowly
    } else if (nrg < nl) {
      coef = kNoiseSmoothQ16;
    } else {
      // Works out to about 1024 * nl / nrg, joining the other two cases: 1024 at equal energy, 128
      // at eight times the noise.
      coef = silk::Smulwb(silk::Smulww(inv_nrg, nl), kNoiseSmoothQ16 << 1);
    }
    if (coef < min_coef)
      coef = min_coef;
    vad->inv_noise_level[b] = silk::Smlawb(
        vad->inv_noise_level[b], inv_nrg - vad->inv_noise_level[b], coef);
    nl = INT32_MAX / vad->inv_noise_level[b];
    // Seven bits of headroom.
    vad->noise_level[b] = nl < 0x00FFFFFF ? nl : 0x00FFFFFF;
  }
}

}  // namespace

void SilkVad_Init(SilkVad* vad) {
  const int32_t frame_length = vad->frame_length;
  const int32_t fs_khz = vad->fs_khz;
  // The two caller-set fields are saved around the clear.
  memset(vad, 0, sizeof(*vad));
  vad->frame_length = frame_length;
  vad->fs_khz = fs_khz;
  for (int b = 0; b < kSilkVadBands; ++b) {
    // Gives biases 50, 25, 16 and 12, hence start levels 5000, 2500, 1600 and 1200.
    const int32_t bias = kNoiseBias / (b + 1);
    vad->noise_level_bias[b] = bias > 1 ? bias : 1;
    vad->noise_level[b] = 100 * vad->noise_level_bias[b];
    vad->inv_noise_level[b] = INT32_MAX / vad->noise_level[b];
    vad->nrg_ratio_smooth_q8[b] = 100 * 256;  // 20 dB
  }
  vad->counter = 15;
}

void SilkVad_Process(SilkVad* vad, const int16_t* in) {
  const int n = vad->frame_length;
  const int n1 = n >> 1;
  const int n2 = n >> 2;
  const int n3 = n >> 3;
  // Band layout in x: [0-1 kHz | 1-2 kHz | 2-4 kHz | 4-8 kHz].
  const int offset[kSilkVadBands] = {0, n3 + n2, n3 + n2 + n3,
                                     n3 + n2 + n3 + n2};
  int16_t x[kMaxFrame];
  AnalysisFilterBank(in, vad->ana_state, x, x + offset[3], n);
  // Works in place: for n = 160 it reads x[0..79], writes the low half to x[0..39] and the high
  // half behind the input at x[80..119].
  AnalysisFilterBank(x, vad->ana_state1, x, x + offset[2], n1);
  AnalysisFilterBank(x, vad->ana_state2, x, x + offset[1], n2);

  // First-order high-pass on the lowest band.
  x[n3 - 1] = static_cast<int16_t>(x[n3 - 1] >> 1);
  const int16_t hp_tmp = x[n3 - 1];
  // Runs backwards so that x[i - 1] is halved but not yet differenced when x[i] needs it.
  for (int i = n3 - 1; i > 0; --i) {
    x[i - 1] = static_cast<int16_t>(x[i - 1] >> 1);
    x[i] = static_cast<int16_t>(x[i] - x[i - 1]);
  }
  x[0] = static_cast<int16_t>(x[0] - vad->hp_state);
  vad->hp_state = hp_tmp;

  // Band energies over four sub-frames; the last sub-frame counts half
  // here and half in the next call.
  int32_t energy[kSilkVadBands];
  for (int b = 0; b < kSilkVadBands; ++b) {
    // Band lengths are n/8, n/8, n/4 and n/2.
    const int shift = (kSilkVadBands - b) < 3 ? (kSilkVadBands - b) : 3;
    const int band_len = n >> shift;
    const int sub_len = band_len >> 2;
    int sub_off = 0;
    energy[b] = vad->subframe_energy[b];
    int32_t sum = 0;
    for (int s = 0; s < 4; ++s) {
      sum = 0;
      for (int i = 0; i < sub_len; ++i) {
        // The shift keeps each square within 2^24, so a sub-frame sum fits 32 bits.
        const int32_t v = x[offset[b] + sub_off + i] >> 3;
        sum += v * v;
      }
      energy[b] = silk::AddPosSat32(energy[b], s < 3 ? sum : sum >> 1);
      sub_off += sub_len;
    }
    // Stores the whole sum, not the halved value added above.
    vad->subframe_energy[b] = sum;
  }

  UpdateNoiseLevels(vad, energy);

  int32_t ratio_q8[kSilkVadBands];
  int32_t sum_sq = 0;
  int32_t tilt = 0;
  for (int b = 0; b < kSilkVadBands; ++b) {
    const int32_t speech = energy[b] - vad->noise_level[b];
    if (speech > 0) {
      // Below 2^23 the energy can be shifted up; otherwise the divisor is shifted down. Both give
      // a Q8 ratio.
      if ((energy[b] & 0xFF800000) == 0)
        ratio_q8[b] = (energy[b] << 8) / (vad->noise_level[b] + 1);
      else
        ratio_q8[b] = energy[b] / ((vad->noise_level[b] >> 8) + 1);
      // Subtracting 8 * 128 removes the Q8 scale from the logarithm: ratio 4 is 1024, giving 1280
      // - 1024 = 256, or 2.0 in Q7.
      int32_t snr_q7 = silk::Lin2Log(ratio_q8[b]) - 8 * 128;
      sum_sq = silk::Smlabb(sum_sq, snr_q7, snr_q7);
      // Weak bands contribute less to the tilt.
      if (speech < (1 << 20))
        snr_q7 = silk::Smulwb(silk::SqrtApprox(speech) << 6, snr_q7);
      tilt = silk::Smlawb(tilt, kTiltWeights[b], snr_q7);
    } else {
      ratio_q8[b] = 256;
    }
  }
  sum_sq /= kSilkVadBands;
  // The factor 3 approximates the 3 dB of a power doubling.
  const int16_t snr_db_q7 = static_cast<int16_t>(3 * silk::SqrtApprox(sum_sq));
  int32_t sa_q15 =
      silk::SigmQ15(silk::Smulwb(kSnrFactorQ16, snr_db_q7) - kNegativeOffsetQ5);
  vad->input_tilt_q15 = (silk::SigmQ15(tilt) - 16384) << 1;

  // Scale the activity down for quiet frames.
  int32_t speech_nrg = 0;
  // Higher bands weigh more, and a band below its noise level subtracts.
  for (int b = 0; b < kSilkVadBands; ++b)
    speech_nrg += (b + 1) * ((energy[b] - vad->noise_level[b]) >> 4);
  if (n == 20 * vad->fs_khz)
    speech_nrg >>= 1;
  if (speech_nrg <= 0) {
    sa_q15 >>= 1;
  } else if (speech_nrg < 16384) {
    // The factor runs from one half near zero to one at 16384, where the root is 32768, so there
    // is no jump.
    speech_nrg = silk::SqrtApprox(speech_nrg << 16);
    sa_q15 = silk::Smulwb(32768 + speech_nrg, sa_q15);
  }
  vad->speech_activity_q8 = (sa_q15 >> 7) < 255 ? (sa_q15 >> 7) : 255;

  // Smoothed per-band ratios, faster when speech is likely.
  int32_t smooth_q16 =
      silk::Smulwb(kSnrSmoothQ18, silk::Smulwb(sa_q15, sa_q15));
  // Shorter frames come twice as often, so each moves the average half as far.
  if (n == 10 * vad->fs_khz)
    smooth_q16 >>= 1;
  for (int b = 0; b < kSilkVadBands; ++b) {
    vad->nrg_ratio_smooth_q8[b] =
        silk::Smlawb(vad->nrg_ratio_smooth_q8[b],
                     ratio_q8[b] - vad->nrg_ratio_smooth_q8[b], smooth_q16);
  }
}
