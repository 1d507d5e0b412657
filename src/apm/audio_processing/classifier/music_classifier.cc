/*
 * Turns a stream of 16 kHz samples into a smoothed music decision or, with model 1, a speaker
 * probability. Classify cuts the input into short steps for Analyze, which resamples to 24 kHz,
 * buffers until a window is full, derives 25 spectral features and runs them through a small
 * recurrent network. Each full window takes one slot of the info ring, and Decide then averages
 * the newest slots and applies a hangover. Filter, phase, energy, cepstral and network state all
 * live in MusicClassifier, so samples must arrive in order, after Init and before Release.
 */
#include "apm/audio_processing/classifier/music_classifier.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "apm/audio_processing/classifier/music_classifier_weights.h"
#include "apm/audio_processing/classifier/nn_layers.h"

using webrtc::ClassifierEntry;
using webrtc::FftComplex;
using webrtc::kClassifierBands;
using webrtc::kClassifierBufSize;
using webrtc::kClassifierDense0;
using webrtc::kClassifierGru;
using webrtc::kClassifierHangover;
using webrtc::kClassifierHistory;
using webrtc::kClassifierOutMusic;
using webrtc::kClassifierOutSpeaker;
using webrtc::kClassifierRing;
using webrtc::MusicClassifier;
using webrtc::MusicClassifierResult;

namespace {

constexpr int kN = 480;  // analysis frame at 24 kHz
constexpr int kN2 = 240;
// Width of the running band sum: nine neighbouring bands are added up for the frame tonality, and
// the same number normalises it.
constexpr int kTonalSkipBands = 9;
constexpr int kCountMax = 10000;
constexpr int kMeanFrames = 25;
constexpr float kMusicThreshold = 0.65f;
// Input samples are 16-bit: one step is 2^-15 of full scale.
constexpr int kLsbDepth = 16;

// Band edges in bins of 50 Hz.
constexpr int kBands[kClassifierBands + 1] = {4,   8,   12,  16,  20, 24, 28,
                                              32,  40,  48,  56,  64, 80, 96,
                                              112, 136, 160, 192, 240};
// Typical spread of the cepstral features, removed before the network.
constexpr float kStdBias[9] = {5.684947f, 3.475288f, 1.770634f,
                               1.599784f, 3.773215f, 2.163313f,
                               1.260756f, 1.116868f, 1.918795f};

// Constant tables shared by all instances. Only the rising half of the window is stored, since
// Analyze applies it mirrored to the second half of each frame.
struct Tables {
  float window[kN2];
  float dct[8 * 16];
  Tables() {
    // Rising half of a Hann window over 480 points, starting one sample in;
    // both tables are held to six decimals.
    for (int i = 0; i < kN2; ++i) {
      // The i + 1 keeps the first weight above zero: i = 0 gives about 0.000043 and i = 239 gives
      // exactly 1.
      const double w = 0.5 - 0.5 * cos(2.0 * M_PI * (i + 1) / kN);
      window[i] = static_cast<float>(round(w * 1e6) / 1e6);
    }
    // Orthonormal DCT-II, 8 coefficients of 16 log band energies.
    for (int i = 0; i < 8; ++i) {
      for (int j = 0; j < 16; ++j) {
        // Row 0 needs the smaller gain, sqrt(1/16) = 0.25 against about 0.353553 for the others,
        // to make the rows orthonormal.
        const double g = i == 0 ? 0.25 : sqrt(2.0 / 16.0);
        const double v = g * cos(M_PI * (j + 0.5) * i / 16.0);
        dct[i * 16 + j] = static_cast<float>(round(v * 1e6) / 1e6);
      }
    }
  }
};

// The function-local static is built once, on the first call, and is read-only afterwards.
const Tables& GetTables() {
  static const Tables tables;
  return tables;
}

// Rational approximation of atan2 in radians. It divides by the larger of the two squares, so each
// branch works on a ratio of at most 1, and then adds the quadrant offset.
float FastAtan2(float y, float x) {
  constexpr float kA = 0.43157974f;
  constexpr float kB = 0.67848403f;
  constexpr float kC = 0.08595542f;
  constexpr float kE = static_cast<float>(M_PI / 2);
  const float x2 = x * x;
  const float y2 = y * y;
  if (x2 + y2 < 1e-18f)
    return 0;  // the phase of nothing does not matter
  if (x2 < y2) {
    const float den = (y2 + kB * x2) * (y2 + kC * x2);
    return -x * y * (y2 + kA * x2) / den + (y < 0 ? -kE : kE);
  }
  const float den = (x2 + kB * y2) * (x2 + kC * y2);
  // The two offsets cancel for x > 0 and add up to plus or minus pi for x < 0. For x = -1, y = 1
  // the fraction is about -0.785, and adding pi gives 2.356, which is 3 pi / 4.
  return x * y * (x2 + kA * y2) / den + (y < 0 ? -kE : kE) -
         (x * y < 0 ? -kE : kE);
}

// Two-to-one decimator that also splits off the high band, whose energy it
// returns; s holds three floats of state.
float Down2Hp(float* s, float* out, const float* in, int in_len) {
  double hp_energy = 0;
  // Even and odd samples pass through separate all-pass sections. Their sum is the low band and
  // their difference the high band: a constant input of 1 settles to out = 1 and out_hp = 0.
  for (int k = 0; k < in_len / 2; ++k) {
    float in32 = in[2 * k];
    float y = in32 - s[0];
    float x = 0.6074371f * y;
    float out32 = s[0] + x;
    s[0] = in32 + x;
    float out_hp = out32;
    in32 = in[2 * k + 1];
    y = in32 - s[1];
    x = 0.15063f * y;
    out32 = out32 + s[1];
    out32 = out32 + x;
    s[1] = in32 + x;
    y = -in32 - s[2];
    x = 0.15063f * y;
    out_hp = out_hp + s[2];
    out_hp = out_hp + x;
    s[2] = -in32 + x;
    hp_energy += out_hp * static_cast<double>(out_hp);
    out[k] = 0.5f * out32;
  }
  return static_cast<float>(hp_energy);
}

// n 16 kHz samples to 3n/2 samples at 24 kHz: each sample repeated three
// times (48 kHz), then halved. Aliasing between 8 and 12 kHz is accepted:
// the analysis does not look there.
float ResampleTo24k(float* state, float* out, const int16_t* in, int n) {
  if (n <= 0)
    return 0;
  // Room for 320 input samples, the largest chunk that Classify passes on.
  float tmp3x[3 * 320];
  for (int j = 0; j < n; ++j) {
    const float v = in[j] * (1.0f / 32768);
    tmp3x[3 * j] = tmp3x[3 * j + 1] = tmp3x[3 * j + 2] = v;
  }
  return Down2Hp(state, out, tmp3x, 3 * n);
}

bool IsDigitalSilence(const float* x, int n) {
  float max_abs = 0;
  for (int i = 0; i < n; ++i)
    max_abs = std::max(max_abs, fabsf(x[i]));
  // The limit is 2^-16, half of one 16-bit step.
  return max_abs <= 1.0f / (1 << kLsbDepth);
}

// The FFT input carries one real frame in its real part and another in its imaginary part, so bins
// i and kN - i together hold twice the summed energy of both frames at that frequency.
inline float BinEnergy(const FftComplex* out, int i) {
  return out[i].r * out[i].r + out[kN - i].r * out[kN - i].r +
         out[i].i * out[i].i + out[kN - i].i * out[kN - i].i;
}

// One analysis step on n (<= 320, even) samples at 16 kHz.
void Analyze(MusicClassifier* c, const int16_t* x, int n) {
  const Tables& t = GetTables();
  if (!c->initialized) {
    // Start with 240 zero samples as the overlap that later windows inherit from their
    // predecessor. Init and Reset clear the flag, so this runs again after either.
    c->mem_fill = 240;
    c->initialized = 1;
  }
  // These rates make plain averages at first and exponential ones later: the first frame has
  // weight 1, the second 1/2, until the divisor reaches its cap. count moves only on fully
  // analysed frames.
  const float alpha = 1.f / std::min(10, 1 + c->count);
  const float alpha_e = 1.f / std::min(25, 1 + c->count);
  // Noise-floor decay for the bandwidth detection: -2.2 dB/s.
  float alpha_e2 = 1.f / std::min(100, 1 + c->count);
  if (c->count <= 1)
    alpha_e2 = 1;

  // An even n makes this a multiple of 3, so converting back with * 2 / 3 is exact: n = 160 gives
  // 240 and returns 160.
  const int len = 3 * n / 2;  // at 24 kHz
  const int first = std::min(len, kClassifierBufSize - c->mem_fill);
  c->hp_ener_accum +=
      ResampleTo24k(c->downmix_state, &c->inmem[c->mem_fill], x, first * 2 / 3);
  if (c->mem_fill + len < kClassifierBufSize) {
    c->mem_fill += len;
    return;
  }
  // The slot is claimed and zeroed before the frame is judged. A frame rejected below therefore
  // still counts in written, and enters Decide's mean with probability 0.
  ClassifierEntry* info = &c->info[c->write_pos++];
  if (c->write_pos >= kClassifierRing)
    c->write_pos -= kClassifierRing;
  if (c->written < kClassifierRing)
    ++c->written;
  memset(info, 0, sizeof(*info));

  // Must run before the buffer is shifted. It covers the carried overlap too, so one silent chunk
  // after sound is not yet silence.
  const bool silence = IsDigitalSilence(c->inmem, kClassifierBufSize);

  FftComplex in[kN];
  FftComplex out[kN];
  // Two overlapping frames, 240 samples apart, go into one complex transform as its real and
  // imaginary parts.
  for (int i = 0; i < kN2; ++i) {
    const float w = t.window[i];
    in[i].r = w * c->inmem[i];
    in[i].i = w * c->inmem[kN2 + i];
    in[kN - i - 1].r = w * c->inmem[kN - i - 1];
    in[kN - i - 1].i = w * c->inmem[kN + kN2 - i - 1];
  }
  // Keep the last 240 samples as overlap, then resample the input left over from this step behind
  // them. remaining depends on the old mem_fill, so mem_fill is updated last.
  memmove(c->inmem, c->inmem + kClassifierBufSize - 240, 240 * sizeof(float));
  const int remaining = len - (kClassifierBufSize - c->mem_fill);
  c->hp_ener_accum = ResampleTo24k(c->downmix_state, &c->inmem[240],
                                   x + first * 2 / 3, remaining * 2 / 3);
  c->mem_fill = 240 + remaining;
  if (silence) {
    // Keep the previous judgement through digital silence.
    int prev = c->write_pos - 2;
    if (prev < 0)
      prev += kClassifierRing;
    *info = c->info[prev];
    // The network state, histories and count stay as they were, so analysis resumes as if the
    // silence had not happened.
    return;
  }
  MixedRadixFft_Forward(c->fft, in, out);
  if (isnan(out[0].r)) {
    info->valid = 0;
    return;
  }

  float* A = c->angle;
  float* dA = c->d_angle;
  float* d2A = c->d2_angle;
  float tonality[kN2] = {};
  float tonality2[kN2] = {};
  float noisiness[kN2] = {};
  const float pi4 = static_cast<float>(M_PI * M_PI * M_PI * M_PI);
  for (int i = 1; i < kN2; ++i) {
    // Unpack the two real frames carried as real and imaginary parts.
    const float x1r = out[i].r + out[kN - i].r;
    // The usual factor 1/2 is left out, because only the angles of these values are used.
    const float x1i = out[i].i - out[kN - i].i;
    const float x2r = out[i].i + out[kN - i].i;
    const float x2i = out[kN - i].r - out[i].r;

    // Angles are in turns, so whole cycles can be removed by rounding. A steady sinusoid advances
    // by the same phase each hop, which makes the second difference close to an integer.
    const float angle = static_cast<float>(.5f / M_PI) * FastAtan2(x1i, x1r);
    const float d_angle = angle - A[i];
    const float d2_angle = d_angle - dA[i];
    const float angle2 = static_cast<float>(.5f / M_PI) * FastAtan2(x2i, x2r);
    const float d_angle2 = angle2 - angle;
    const float d2_angle2 = d_angle2 - d_angle;

    // The distance to the nearest integer, at most 0.5, is the phase prediction error. Its fourth
    // power is what the tonality below uses.
    float mod1 = d2_angle - static_cast<float>(lrintf(d2_angle));
    noisiness[i] = fabsf(mod1);
    mod1 *= mod1;
    mod1 *= mod1;
    float mod2 = d2_angle2 - static_cast<float>(lrintf(d2_angle2));
    noisiness[i] += fabsf(mod2);
    mod2 *= mod2;
    mod2 *= mod2;

    const float avg_mod = .25f * (d2A[i] + mod1 + 2 * mod2);
    // Two frames late but steadier ...
    tonality[i] = 1.f / (1.f + 40.f * 16.f * pi4 * avg_mod) - .015f;
    // ... and without delay but noisier.
    tonality2[i] = 1.f / (1.f + 40.f * 16.f * pi4 * mod2) - .015f;
    // The second frame of this pair is the predecessor of the next pair's first frame, so its
    // angle, difference and error are carried over.
    A[i] = angle2;
    dA[i] = d_angle2;
    d2A[i] = mod2;
  }
  for (int i = 2; i < kN2 - 1; ++i) {
    // A peak in the undelayed estimate counts only as far as one neighbouring bin supports it.
    const float tt =
        std::min(tonality2[i], std::max(tonality2[i - 1], tonality2[i + 1]));
    tonality[i] = .9f * std::max(tonality[i], tt - .1f);
  }

  float frame_tonality = 0;
  float max_frame_tonality = 0;
  float frame_noisiness = 0;
  float frame_stationarity = 0;
  float relative_e = 0;
  float frame_loudness = 0;
  float slope = 0;
  float band_tonality[kClassifierBands];
  float log_e[kClassifierBands];
  if (!c->count) {
    for (int b = 0; b < kClassifierBands; ++b) {
      c->lowE[b] = 1e10;
      c->highE[b] = -1e10;
    }
  }
  for (int b = 0; b < kClassifierBands; ++b) {
    float e = 0, te = 0, ne = 0;
    for (int i = kBands[b]; i < kBands[b + 1]; ++i) {
      const float bin_e = BinEnergy(out, i);
      e += bin_e;
      te += bin_e * std::max(0.f, tonality[i]);
      // The weight is 1 when both phase errors are 0 and -1 when both are 0.5, so frame_noisiness
      // rises as the phase becomes more predictable.
      ne += bin_e * 2.f * (.5f - noisiness[i]);
    }
    // Extreme energies would turn into NaNs further on.
    if (!(e < 1e9f) || isnan(e)) {
      // The test is written to catch NaN as well. Neither count nor e_count has advanced, so the
      // next frame overwrites this history row.
      info->valid = 0;
      return;
    }
    c->E[c->e_count][b] = e;
    frame_noisiness += ne / (1e-15f + e);
    frame_loudness += sqrtf(e + 1e-10f);
    log_e[b] = static_cast<float>(log(e + 1e-10f));
    c->logE[c->e_count][b] = log_e[b];
    if (c->count == 0)
      c->highE[b] = c->lowE[b] = log_e[b];
    // Once the range exceeds 7.5 in natural log units, the bound farther from the current value
    // creeps inwards. A new extreme moves its bound at once and pulls the other along, keeping the
    // range within 15.
    if (c->highE[b] > c->lowE[b] + 7.5) {
      if (c->highE[b] - log_e[b] > log_e[b] - c->lowE[b])
        c->highE[b] -= .01f;
      else
        c->lowE[b] += .01f;
    }
    if (log_e[b] > c->highE[b]) {
      c->highE[b] = log_e[b];
      c->lowE[b] = std::max(c->highE[b] - 15, c->lowE[b]);
    } else if (log_e[b] < c->lowE[b]) {
      c->lowE[b] = log_e[b];
      c->highE[b] = std::min(c->lowE[b] + 15, c->highE[b]);
    }
    relative_e +=
        (log_e[b] - c->lowE[b]) / (1e-5f + (c->highE[b] - c->lowE[b]));

    float l1 = 0, l2 = 0;
    for (int i = 0; i < kClassifierHistory; ++i) {
      l1 += sqrtf(c->E[i][b]);
      l2 += c->E[i][b];
    }
    // The ratio reaches 1 only when the band has equal energy in all history rows. The 0.99 cap,
    // raised to the fourth power, is about 0.96, so tonality carried over from earlier frames must
    // fade.
    float stationarity = std::min(
        0.99f, l1 / static_cast<float>(sqrt(1e-15 + kClassifierHistory * l2)));
    stationarity *= stationarity;
    stationarity *= stationarity;
    frame_stationarity += stationarity;
    band_tonality[b] =
        std::max(te / (1e-15f + e), stationarity * c->prev_band_tonality[b]);
    // Running sum over the last nine bands.
    frame_tonality += band_tonality[b];
    if (b >= kClassifierBands - kTonalSkipBands)
      frame_tonality -= band_tonality[b - kClassifierBands + kTonalSkipBands];
    max_frame_tonality =
        std::max(max_frame_tonality,
                 (1.f + .03f * (b - kClassifierBands)) * frame_tonality);
    slope += band_tonality[b] * (b - 8);
    c->prev_band_tonality[b] = band_tonality[b];
  }

  float spec_variability = 0;
  for (int i = 0; i < kClassifierHistory; ++i) {
    // For each stored frame, find the most similar other one. A repeating spectrum thus scores low
    // even when it changes from frame to frame.
    float mindist = 1e15f;
    for (int j = 0; j < kClassifierHistory; ++j) {
      float dist = 0;
      for (int k = 0; k < kClassifierBands; ++k) {
        const float d = c->logE[i][k] - c->logE[j][k];
        dist += d * d;
      }
      if (j != i)
        mindist = std::min(mindist, dist);
    }
    spec_variability += mindist;
  }
  spec_variability =
      sqrtf(spec_variability / kClassifierHistory / kClassifierBands);

  // Bandwidth: the highest band clearly above the quantisation noise and
  // not masked by the band below.
  float bandwidth_mask = 0;
  int bandwidth = 0;
  float max_e = 0;
  float noise_floor = 5.7e-4f / (1 << std::max(0, kLsbDepth - 8));
  noise_floor *= noise_floor;
  float below_max_pitch = 0, above_max_pitch = 0;
  int is_masked[kClassifierBands + 1] = {};
  for (int b = 0; b < kClassifierBands; ++b) {
    float e = 0;
    const int start = kBands[b], end = kBands[b + 1];
    for (int i = start; i < end; ++i)
      e += BinEnergy(out, i);
    max_e = std::max(max_e, e);
    if (start < 64)
      below_max_pitch += e;
    else
      above_max_pitch += e;
    c->meanE[b] = std::max((1 - alpha_e2) * c->meanE[b], e);
    const float em = std::max(e, c->meanE[b]);
    if (e * 1e9f > max_e && (em > 3 * noise_floor * (end - start) ||
                             e > noise_floor * (end - start)))
      bandwidth = b + 1;
    // Hysteresis: a band inside the previous bandwidth is masked only below 1 % of the mask, one
    // outside it already below 5 %.
    is_masked[b] =
        e < (c->prev_bandwidth >= b + 1 ? .01f : .05f) * bandwidth_mask;
    bandwidth_mask = std::max(.05f * bandwidth_mask, e);
  }
  info->max_pitch_ratio =
      above_max_pitch > below_max_pitch ? below_max_pitch / above_max_pitch : 1;
  if (bandwidth == 20 && is_masked[kClassifierBands])
    bandwidth -= 2;
  else if (bandwidth > 0 && bandwidth <= kClassifierBands &&
           is_masked[bandwidth - 1])
    bandwidth--;
  if (c->count <= 2)
    bandwidth = 20;

  frame_loudness = 20 * log10f(frame_loudness);
  // The loudness peak rises at once and falls by 0.003 dB per frame. low_e_count is the running
  // share of frames more than 30 dB below it.
  c->e_tracker = std::max(c->e_tracker - .003f, frame_loudness);
  c->low_e_count *= (1 - alpha_e);
  if (frame_loudness < c->e_tracker - 30)
    c->low_e_count += alpha_e;

  float bfcc[8], mid_e[8];
  for (int i = 0; i < 8; ++i) {
    float sum = 0, mid = 0;
    for (int b = 0; b < 16; ++b) {
      sum += t.dct[i * 16 + b] * log_e[b];
      // The same transform applied to the middle of each band's tracked range gives the reference
      // that is subtracted from the first four coefficients later.
      mid += t.dct[i * 16 + b] * .5f * (c->highE[b] + c->lowE[b]);
    }
    bfcc[i] = sum;
    mid_e[i] = mid;
  }

  frame_stationarity /= kClassifierBands;
  relative_e /= kClassifierBands;
  if (c->count < 10)
    relative_e = .5f;
  frame_noisiness /= kClassifierBands;
  info->activity = frame_noisiness + (1 - frame_noisiness) * relative_e;
  frame_tonality = max_frame_tonality / (kClassifierBands - kTonalSkipBands);
  frame_tonality = std::max(frame_tonality, c->prev_tonality * .8f);
  c->prev_tonality = frame_tonality;
  slope /= 8 * 8;
  info->tonality_slope = slope;
  c->e_count = (c->e_count + 1) % kClassifierHistory;
  c->count = std::min(c->count + 1, kCountMax);
  info->tonality = frame_tonality;

  // Cepstral features: smoothed values, first and second differences over
  // the last four frames, and their running spread.
  float features[25];
  float* mem = c->mem;
  for (int i = 0; i < 4; ++i) {
    // mem holds the last four frames, newest first, eight values each. The weights sum to about
    // 1.4349, so a coefficient that stays at its mean gives 0.
    features[i] = -0.12299f * (bfcc[i] + mem[i + 24]) +
                  0.49195f * (mem[i] + mem[i + 16]) + 0.69693f * mem[i + 8] -
                  1.4349f * c->cmean[i];
  }
  for (int i = 0; i < 4; ++i)
    c->cmean[i] = (1 - alpha) * c->cmean[i] + alpha * bfcc[i];
  for (int i = 0; i < 4; ++i)
    features[4 + i] =
        0.63246f * (bfcc[i] - mem[i + 24]) + 0.31623f * (mem[i] - mem[i + 16]);
  for (int i = 0; i < 3; ++i) {
    features[8 + i] = 0.53452f * (bfcc[i] + mem[i + 24]) -
                      0.26726f * (mem[i] + mem[i + 16]) - 0.53452f * mem[i + 8];
  }
  // count has already been incremented, so this starts with the sixth analysed frame, when all
  // four remembered frames are real.
  if (c->count > 5) {
    for (int i = 0; i < 9; ++i)
      c->std[i] = (1 - alpha) * c->std[i] + alpha * features[i] * features[i];
  }
  // Overwrites the smoothed values, which were needed only for the running mean squares above;
  // moving this up would change those.
  for (int i = 0; i < 4; ++i)
    features[i] = bfcc[i] - mid_e[i];
  for (int i = 0; i < 8; ++i) {
    mem[i + 24] = mem[i + 16];
    mem[i + 16] = mem[i + 8];
    mem[i + 8] = mem[i];
    mem[i] = bfcc[i];
  }
  for (int i = 0; i < 9; ++i)
    features[11 + i] = sqrtf(c->std[i]) - kStdBias[i];
  // The trained network expects the spectral variability in place of the
  // eighth spread value.
  features[18] = spec_variability - 0.78f;
  features[20] = info->tonality - 0.154723f;
  features[21] = info->activity - 0.724643f;
  features[22] = frame_stationarity - 0.743717f;
  features[23] = info->tonality_slope + 0.069216f;
  features[24] = c->low_e_count - 0.067930f;

  float hidden[32];
  float prob = 0;
  NnDense_Compute(&kClassifierDense0, hidden, features);
  NnGru_Compute(&kClassifierGru, c->rnn_state, hidden);
  // One output layer runs per instance. The other probability keeps the 0 from the memset, so
  // music_now stays 0 with model 1.
  NnDense_Compute(c->model == 0 ? &kClassifierOutMusic : &kClassifierOutSpeaker,
                  &prob, c->rnn_state);
  if (c->model == 0)
    info->music_prob = prob;
  else
    info->speaker_prob = prob;
  info->bandwidth = bandwidth;
  c->prev_bandwidth = bandwidth;
  info->noisiness = frame_noisiness;
  info->valid = 1;
}

// Runs once per Classify call, not per analysed frame, so the hangover is counted in calls,
// including those that complete no frame.
void Decide(MusicClassifier* c) {
  MusicClassifierResult& r = c->last;
  float mean = 0;
  if (c->written > 0) {
    int newest = c->write_pos - 1;
    if (newest < 0)
      newest += kClassifierRing;
    r.music_prob = c->info[newest].music_prob;
    r.speaker_prob = c->info[newest].speaker_prob;
    // written never exceeds the ring size, so a single wrap per index is enough.
    const int count = std::min(c->written, kMeanFrames);
    for (int k = 0; k < count; ++k) {
      int pos = newest - k;
      if (pos < 0)
        pos += kClassifierRing;
      mean += c->info[pos].music_prob;
    }
    mean /= count;
  }
  r.music_now = mean > kMusicThreshold;
  if (r.music_now) {
    c->hangover = kClassifierHangover;
    r.music_hangover = 1;
  } else {
    if (c->hangover > 0)
      --c->hangover;
    // The decrement comes first, so the flag outlasts the last music decision by
    // kClassifierHangover - 1 calls.
    r.music_hangover = c->hangover > 0;
  }
}

}  // namespace

// Returns 0 or -1. The memset drops any plan already held, so call Release before initialising an
// object again.
int MusicClassifier_Init(MusicClassifier* c, int rate, int model) {
  if (!c || rate != 16000 || (model != 0 && model != 1))
    return -1;
  memset(c, 0, sizeof(*c));
  c->fft = MixedRadixFft_Create(kN);
  if (!c->fft)
    return -1;
  c->model = model;
  c->rate = rate;
  GetTables();
  return 0;
}

// Forgets all signal history but keeps the plan, model and rate, so nothing is allocated.
int MusicClassifier_Reset(MusicClassifier* c) {
  if (!c || !c->fft)
    return -1;
  MixedRadixFft* const fft = c->fft;
  const int32_t model = c->model, rate = c->rate;
  memset(c, 0, sizeof(*c));
  c->fft = fft;
  c->model = model;
  c->rate = rate;
  return 0;
}

void MusicClassifier_Release(MusicClassifier* c) {
  if (!c)
    return;
  MixedRadixFft_Free(c->fft);
  // With the plan cleared, Reset and Classify return -1 until the next Init, and a second Release
  // does nothing.
  c->fft = nullptr;
}

int MusicClassifier_Classify(MusicClassifier* c,
                             const int16_t* samples,
                             int n,
                             int rate,
                             MusicClassifierResult* out) {
  // n = 0 is accepted, even with null samples, and only reruns the decision. On error neither the
  // state nor out is touched.
  if (!c || !c->fft || !out || (n > 0 && !samples) || n < 0 || (n & 1) ||
      rate != c->rate)
    return -1;
  // At most 20 ms per analysis step, so that one step never skips a frame.
  for (int done = 0; done < n;) {
    const int chunk = std::min(n - done, 320);
    Analyze(c, samples + done, chunk);
    done += chunk;
  }
  Decide(c);
  *out = c->last;
  return 0;
}
