/*
 * Suppresses noise and residual echo in 16-bit audio, one frame at a time and in place. Each
 * spx_preprocess_run fetches the attached canceller's residual, transforms the previous and new
 * frames together, updates the noise estimate, and turns the resulting SNRs into gains per Bark
 * band and then per bin before overlap-adding the result. Most working arrays hold N bins followed
 * by M bands, so index N is band 0. The canceller is borrowed: it must stay alive while attached.
 * Smoothed values carry over between runs, so frames must arrive in order and each stream needs
 * its own state.
 */
#include "apm/audio_processing/mdf/spx_preprocess.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>

#include "apm/audio_processing/common/apm_log.h"
#include "apm/audio_processing/mdf/mdf.h"
#include "apm/audio_processing/mdf/mdf_residual.h"
#include "apm/audio_processing/mdf/spx_fft.h"

using webrtc::kMdfGetFrameSize;
using webrtc::kSpxPreprocessGetGains;
using webrtc::kSpxPreprocessSetEchoState;
using webrtc::kSpxPreprocessSetNlpMode;
using webrtc::kSpxResidualCanceller;
using webrtc::kSpxResidualEstimator;
using webrtc::kSpxResidualNone;
using webrtc::MdfState;
using webrtc::SpxFftSetup;
using webrtc::SpxPreprocessState;
using webrtc::SpxResidualSource;

namespace {

constexpr int kSpxBands = 24;  // critical bands of the Bark-scale filter bank
constexpr float kNoiseSuppressDb = -15.0f;
constexpr float kEchoSuppressDb = -40.0f;
constexpr float kEchoSuppressActiveDb = -15.0f;

using Floats = std::unique_ptr<float[]>;
using Ints = std::unique_ptr<int[]>;

// Returns null when memory runs out, which callers must test. Clearing by bytes suits the int and
// float arrays made here.
template <typename T>
std::unique_ptr<T[]> Zeroed(int count) {
  std::unique_ptr<T[]> p(new (std::nothrow) T[count]);
  if (p)
    memset(p.get(), 0, sizeof(T) * count);
  return p;
}

// Converts hertz to Bark: 1000 Hz gives about 8.49 and 8000 Hz about 21.13.
float Bark(float hz) {
  return 13.1f * atanf(0.00074f * hz) + 2.24f * atanf(hz * hz * 1.85e-8f) +
         1e-4f * hz;
}

// Overlapping triangular bands, evenly spaced on the Bark scale from 0 to
// half the sampling rate: bin i belongs to band left[i] with weight
// wl[i] and to band left[i] + 1 with weight wr[i] = 1 - wl[i].
struct BarkBank {
  int bins = 0;
  Ints left;
  Floats wl, wr;

  bool Init(int bands, int rate, int len) {
    bins = len;
    left = Zeroed<int>(len);
    wl = Zeroed<float>(len);
    wr = Zeroed<float>(len);
    if (!left || !wl || !wr)
      return false;
    const float df = static_cast<float>(rate) / (2 * len);
    const float max_bark = Bark(rate / 2.0f);
    const float step = max_bark / (bands - 1);
    for (int i = 0; i < len; ++i) {
      const float b = Bark(i * df);
      if (b > max_bark) {
        bins = i;
        break;
      }
      // At 16 kHz with 24 bands the step is about 0.919 Bark, so 1000 Hz (8.49 Bark) falls at 9.24
      // steps: left band 9, weights 0.76 and 0.24.
      int id = static_cast<int>(floorf(b / step));
      float frac;
      if (id > bands - 2) {
        // Band left + 1 is accessed too, so left may be at most bands - 2; the top edge puts its
        // full weight on the last band.
        id = bands - 2;
        frac = 1.0f;
      } else {
        frac = (b - id * step) / step;
      }
      left[i] = id;
      wl[i] = 1.0f - frac;
      wr[i] = frac;
    }
    return true;
  }

  // Per-bin values into per-band sums.
  void ToBands(const float* ps, float* bands_out, int bands) const {
    for (int b = 0; b < bands; ++b)
      bands_out[b] = 0.0f;
    // The two weights of a bin add up to 1, so the bands together carry the same total as the
    // bins.
    for (int i = 0; i < bins; ++i) {
      bands_out[left[i]] += wl[i] * ps[i];
      bands_out[left[i] + 1] += wr[i] * ps[i];
    }
  }

  // Per-band values back to bins by interpolation.
  void ToBins(const float* bands_in, float* ps) const {
    // Equal band values give that same value in every bin. Callers pass the band tail and bin head
    // of one array, which do not overlap.
    for (int i = 0; i < bins; ++i)
      ps[i] = wl[i] * bands_in[left[i]] + wr[i] * bands_in[left[i] + 1];
  }
};

// Power-complementary analysis/synthesis window: w[i]^2 + w[i + N/2]^2 = 1.
void SpxMakeWindow(float* w, int len) {
  // The window is applied before the forward and after the inverse transform, so overlapping
  // halves are weighted by w squared; their sum of 1 restores the signal when the gains are 1.
  for (int i = 0; i < len; ++i) {
    float x = 4.0f * i / len;
    bool inv = false;
    if (x < 1.0f) {
    } else if (x < 2.0f) {
      x = 2.0f - x;
      inv = true;
    } else if (x < 3.0f) {
      x = x - 2.0f;
      inv = true;
    } else {
      x = 4.0f - x;
    }
    // The factor makes the curve reach about 0.5 at x = 1: 0.5 - 0.5 cos(1.998) is 0.707, squared
    // 0.5. The direct and inverted quarters therefore join without a jump.
    x *= 1.271903f;
    float c = 0.5f - 0.5f * cosf(0.5f * static_cast<float>(M_PI) * x);
    c *= c;
    if (inv)
      c = 1.0f - c;
    w[i] = sqrtf(c);
  }
}

// Gain of the loudness-domain MMSE amplitude estimator for the prior-ratio-
// weighted SNR x: (G(1.25) 1F1(-1/4; 1; -x))^2 / sqrt(x), tabulated at
// x = 0, 0.5, .., 10 and interpolated; its asymptote above.
float LoudnessGain(float x) {
  static const float kTable[21] = {
      0.82157f, 1.02017f, 1.20461f, 1.37534f, 1.53363f, 1.68092f, 1.81865f,
      1.94811f, 2.07038f, 2.18638f, 2.29688f, 2.40255f, 2.50391f, 2.60144f,
      2.69551f, 2.78647f, 2.87458f, 2.96015f, 3.04333f, 3.12431f, 3.20326f};
  // For x = 1.25, 2x = 2.5 selects entry 2 with fraction 0.5: the mean of 1.20461 and 1.37534 is
  // 1.28998, and dividing by sqrt(1.2501) gives about 1.154.
  const float scaled = floorf(2.0f * x);
  const int ind = static_cast<int>(scaled);
  if (ind < 0)
    return 1.0f;
  // Index 20 is the last entry and interpolation reads ind + 1, so x from 10 upwards uses the
  // asymptote. The small offset in the divisor below keeps x = 0 finite.
  if (ind > 19)
    return 1.0f + 0.1296f / x;
  const float frac = 2.0f * x - scaled;
  return ((1.0f - frac) * kTable[ind] + frac * kTable[ind + 1]) /
         sqrtf(x + 0.0001f);
}

// Speech presence from a smoothed a priori SNR.
inline float PresenceCurve(float x) {
  // Gives 0.5 at x = 0.15 and approaches 1 for large x. At x = 0 the division yields infinity, so
  // the result is 0.
  return 1.0f / (1.0f + 0.15f / x);
}

inline int16_t ToInt16(float v) {
  // NaN is the one value unequal to itself; it becomes silence because converting it to an integer
  // is undefined. The limits below likewise keep the final cast in range.
  if (!(v == v))
    return 0;
  if (v < -32767.5f)
    return -32768;
  if (v > 32766.5f)
    return 32767;
  return static_cast<int16_t>(floorf(v + 0.5f));
}

}  // namespace

namespace webrtc {

struct SpxPreprocessState {
  int frame_size = 0;
  int N = 0;  // bins used (= frame size)
  int M = kSpxBands;
  int rate = 0;

  // Borrowed; null means that no echo term is used.
  MdfState* echo = nullptr;
  int nlpmode = -1;
  SpxResidualSource source = kSpxResidualNone;

  BarkBank bank;
  Floats window;                     // 2N
  Floats frame, ft;                  // 2N
  Floats ps;                         // N + M: bins then bands
  Floats noise;                      // N + M
  Floats echo_noise;                 // N + M
  // The extra entry N written by the estimators falls in the band part, which is not otherwise
  // used for this array.
  Floats residual_echo;              // N + M (the estimators write N + 1)
  Floats old_ps, prior, post, zeta;  // N + M
  Floats gain, gain2, gain_floor;    // N + M
  Floats S, Smin, Stmp;              // N
  // 1 marks a bin whose power stands well above its minimum, which blocks upward noise updates; 0
  // allows them.
  Ints update_prob;                  // N
  Floats inbuf, outbuf;              // N
  // Runs so far, capped at 20000; sets the noise adaptation rate and the length of the minimum
  // search.
  int nb_adapt = 0;
  int min_count = 0;
  int dropped = 0;
  SpxFftSetup* fft = nullptr;

  ~SpxPreprocessState() { spx_fft_destroy(fft); }
};

}  // namespace webrtc

namespace {

void Analyse(SpxPreprocessState* st, const int16_t* x) {
  const int N = st->N;
  float* frame = st->frame.get();
  for (int i = 0; i < N; ++i)
    frame[i] = st->inbuf[i];
  for (int i = 0; i < N; ++i)
    frame[N + i] = x[i];
  // The unwindowed samples are kept, since the next run needs them as the first half of its block.
  for (int i = 0; i < N; ++i)
    st->inbuf[i] = x[i];
  for (int i = 0; i < 2 * N; ++i)
    frame[i] *= st->window[i];
  spx_fft(st->fft, frame, st->ft.get());
  const float* ft = st->ft.get();
  float* ps = st->ps.get();
  ps[0] = ft[0] * ft[0];
  // The value at half the sampling rate, ft[2N - 1], has no power entry; the synthesis step gives
  // it the gain of bin N - 1.
  for (int i = 1; i < N; ++i)
    ps[i] = ft[2 * i - 1] * ft[2 * i - 1] + ft[2 * i] * ft[2 * i];
  st->bank.ToBands(ps, ps + N, st->M);
}

// Minimum statistics: a bin may update its noise estimate while its
// smoothed power stays within a factor of 2.5 of the recent minimum.
void UpdateNoiseProb(SpxPreprocessState* st) {
  const int N = st->N;
  float* S = st->S.get();
  const float* ps = st->ps.get();
  // The weights add up to 1, so a steady flat spectrum keeps its level. The end bins lack a
  // neighbour and take the full 0.2 themselves.
  for (int i = 1; i < N - 1; ++i)
    S[i] = 0.8f * S[i] + 0.05f * ps[i - 1] + 0.1f * ps[i] + 0.05f * ps[i + 1];
  S[0] = 0.8f * S[0] + 0.2f * ps[0];
  S[N - 1] = 0.8f * S[N - 1] + 0.2f * ps[N - 1];
  // Minima start at 0, so a bin with power stays blocked until a measured minimum takes over. The
  // first rotation, at run 16, seeds Stmp from S; the second, at run 32, moves a real minimum into
  // Smin.
  if (st->nb_adapt == 1)
    for (int i = 0; i < N; ++i)
      st->Smin[i] = st->Stmp[i] = 0.0f;
  int min_range;
  if (st->nb_adapt < 100)
    min_range = 15;
  else if (st->nb_adapt < 1000)
    min_range = 50;
  else if (st->nb_adapt < 10000)
    min_range = 150;
  else
    min_range = 300;
  if (st->min_count > min_range) {
    st->min_count = 0;
    for (int i = 0; i < N; ++i) {
      // Stmp holds the minimum since the last rotation. Handing it to Smin and restarting it lets
      // the estimate rise again after the background gets louder, which a single running minimum
      // could not do.
      st->Smin[i] = std::min(st->Stmp[i], S[i]);
      st->Stmp[i] = S[i];
    }
  } else {
    for (int i = 0; i < N; ++i) {
      st->Smin[i] = std::min(st->Smin[i], S[i]);
      st->Stmp[i] = std::min(st->Stmp[i], S[i]);
    }
  }
  // With a minimum of 100, a smoothed power of 240 gives 96 and leaves the bin free, while 260
  // gives 104 and blocks it.
  for (int i = 0; i < N; ++i)
    st->update_prob[i] = 0.4f * S[i] > st->Smin[i] ? 1 : 0;
}

// Residual echo of the attached canceller into residual_echo, by mode.
void FetchResidual(SpxPreprocessState* st) {
  const int N = st->N;
  float* res = st->residual_echo.get();
  const int mode = st->nlpmode;
  if (mode == 0 || mode == 3 || mode == 5) {
    // This runs before Analyse, so the power and noise spectra passed here are those left by the
    // previous run.
    mdf_estimate_residual(st->echo, res, st->ps.get(), st->noise.get());
    st->source = kSpxResidualEstimator;
  } else {
    mdf_get_residual(st->echo, res);
    st->source = kSpxResidualCanceller;
  }
  // A broken estimate must not reach the gains: drop it whole.
  for (int i = 0; i <= N; ++i) {
    // Written as a negated range test so that NaN, which fails both comparisons, is caught along
    // with negative and huge values.
    if (!(res[i] >= 0.0f && res[i] < N * 1e9f)) {
      memset(res, 0, sizeof(float) * (N + 1));
      st->dropped++;
      break;
    }
  }
}

}  // namespace

// Returns null for frames under 16 samples, a rate that is not positive, or failed allocation. The
// caller owns the result and releases it with spx_preprocess_free.
SpxPreprocessState* spx_preprocess_create(int frame_size, int sampling_rate) {
  if (frame_size < 16 || sampling_rate <= 0)
    return nullptr;
  // Until release() at the end, this pointer frees the partly built state on every early return,
  // the FFT setup included through the destructor.
  std::unique_ptr<SpxPreprocessState> st(new (std::nothrow) SpxPreprocessState);
  if (!st)
    return nullptr;
  const int N = frame_size, M = kSpxBands;
  st->frame_size = frame_size;
  st->N = N;
  st->rate = sampling_rate;
  st->fft = spx_fft_init(2 * N);
  if (!st->fft || !st->bank.Init(M, sampling_rate, N))
    return nullptr;
  for (Floats* p : {&st->window, &st->frame, &st->ft}) {
    *p = Zeroed<float>(2 * N);
    if (!*p)
      return nullptr;
  }
  for (Floats* p : {&st->ps, &st->noise, &st->echo_noise, &st->residual_echo,
                    &st->old_ps, &st->prior, &st->post, &st->zeta, &st->gain,
                    &st->gain2, &st->gain_floor}) {
    *p = Zeroed<float>(N + M);
    if (!*p)
      return nullptr;
  }
  for (Floats* p : {&st->S, &st->Smin, &st->Stmp, &st->inbuf, &st->outbuf}) {
    *p = Zeroed<float>(N);
    if (!*p)
      return nullptr;
  }
  st->update_prob = Zeroed<int>(N);
  if (!st->update_prob)
    return nullptr;
  SpxMakeWindow(st->window.get(), 2 * N);
  for (int i = 0; i < N + M; ++i) {
    st->noise[i] = 1.0f;
    st->old_ps[i] = 1.0f;
    st->gain[i] = 1.0f;
    st->gain2[i] = 1.0f;
    st->post[i] = 1.0f;
    st->prior[i] = 1.0f;
  }
  for (int i = 0; i < N; ++i)
    st->update_prob[i] = 1;
  return st.release();
}

void spx_preprocess_free(SpxPreprocessState* st) {
  delete st;
}

// Replaces the N samples at x with the output, which lags the input by one frame because each
// block's second half waits for the next run.
int spx_preprocess_run(SpxPreprocessState* st, int16_t* x) {
  const int N = st->N, M = st->M;
  float* ps = st->ps.get();
  float* noise = st->noise.get();
  float* echo = st->echo_noise.get();
  float* prior = st->prior.get();
  float* post = st->post.get();
  float* zeta = st->zeta.get();
  float* old_ps = st->old_ps.get();
  float* gain = st->gain.get();
  float* gain2 = st->gain2.get();
  float* gain_floor = st->gain_floor.get();

  if (++st->nb_adapt > 20000)
    st->nb_adapt = 20000;
  st->min_count++;
  // The first run has beta = 1 and the tenth 0.1; from run 34 on it stays at 0.03. Early frames
  // thus shape the noise estimate quickly.
  const float beta = std::max(0.03f, 1.0f / st->nb_adapt);
  const float beta_1 = 1.0f - beta;

  // Residual echo, held with a 0.6 decay so short dips do not let echo
  // through.
  if (st->echo != nullptr) {
    FetchResidual(st);
    // A residual of 100 followed by zeros is held as 60, then 36, while a larger new value takes
    // over at once.
    for (int i = 0; i < N; ++i)
      echo[i] = std::max(0.6f * echo[i], st->residual_echo[i]);
    st->bank.ToBands(echo, echo + N, M);
  } else {
    st->source = kSpxResidualNone;
    for (int i = 0; i < N + M; ++i)
      echo[i] = 0.0f;
  }

  Analyse(st, x);
  UpdateNoiseProb(st);

  // Noise follows the power where no speech is likely, and always downward.
  for (int i = 0; i < N; ++i) {
    if (!st->update_prob[i] || ps[i] < noise[i])
      noise[i] = std::max(0.0f, beta_1 * noise[i] + beta * ps[i]);
  }
  st->bank.ToBands(noise, noise + N, M);

  // Without a previous frame, the first run uses its own power as the prior speech estimate.
  if (st->nb_adapt == 1)
    for (int i = 0; i < N + M; ++i)
      old_ps[i] = ps[i];

  // A posteriori and a priori (decision-directed) SNRs.
  for (int i = 0; i < N + M; ++i) {
    // The added 1 keeps the divisor above zero in digital silence. For power 400, noise 99, no
    // echo and old_ps 100, the total is 100 and post is 3; r = 0.5 makes gamma 0.3225, so prior =
    // 0.3225 * 3 + 0.6775 * 1 = 1.645.
    const float tot_noise = 1.0f + noise[i] + echo[i];
    post[i] = std::min(ps[i] / tot_noise - 1.0f, 100.0f);
    const float r = old_ps[i] / (old_ps[i] + tot_noise);
    const float gamma = 0.1f + 0.89f * r * r;
    prior[i] = std::min(gamma * std::max(0.0f, post[i]) +
                            (1.0f - gamma) * old_ps[i] / tot_noise,
                        100.0f);
  }
  zeta[0] = 0.7f * zeta[0] + 0.3f * prior[0];
  for (int i = 1; i < N - 1; ++i)
    zeta[i] = 0.7f * zeta[i] + 0.15f * prior[i] + 0.075f * prior[i - 1] +
              0.075f * prior[i + 1];
  // Bin N - 1 and the bands are smoothed over time without neighbours: the entry after bin N - 1
  // is band 0, not an adjacent frequency.
  for (int i = N - 1; i < N + M; ++i)
    zeta[i] = 0.7f * zeta[i] + 0.3f * prior[i];

  // Speech presence over the whole frame, and the echo suppression it
  // selects (milder while the near end talks).
  float zframe = 0;
  for (int i = N; i < N + M; ++i)
    zframe += zeta[i];
  // Stays between 0.1 and 0.999, which keeps the odds q / (1 - q) below finite. A mean zeta of
  // 0.15 gives 0.5495 and an echo suppression of about -26.3 dB.
  const float pframe = 0.1f + 0.899f * PresenceCurve(zframe / M);
  const float echo_supp =
      (1.0f - pframe) * kEchoSuppressDb + pframe * kEchoSuppressActiveDb;

  // 0.2302585 is ln(10) / 10, so this turns decibels into a power ratio: -15 dB becomes 0.0316.
  // The square root taken for gain_floor makes it an amplitude gain, near 0.178 when noise
  // dominates.
  const float noise_floor = expf(0.2302585f * kNoiseSuppressDb);
  const float echo_floor = expf(0.2302585f * echo_supp);
  for (int i = N; i < N + M; ++i)
    gain_floor[i] = sqrtf(noise_floor * noise[i] + echo_floor * echo[i]) /
                    sqrtf(1.0f + noise[i] + echo[i]);

  // Per band: estimator gain and speech presence probability (in gain2).
  for (int i = N; i < N + M; ++i) {
    const float prior_ratio = prior[i] / (prior[i] + 1.0f);
    const float theta = prior_ratio * (1.0f + post[i]);
    gain[i] = std::min(1.0f, prior_ratio * LoudnessGain(theta));
    old_ps[i] = 0.2f * old_ps[i] + 0.8f * gain[i] * gain[i] * ps[i];
    const float p1 = 0.199f + 0.8f * PresenceCurve(zeta[i]);
    const float q = 1.0f - pframe * p1;
    // With prior = post = 1, theta is 1; at q = 0.5 the presence probability is 1 / (1 + 2 *
    // exp(-1)), about 0.58.
    gain2[i] =
        1.0f / (1.0f + (q / (1.0f - q)) * (1.0f + prior[i]) * expf(-theta));
  }
  // The band results are spread over the bin entries before the next loop, which reads them as its
  // presence probability and band gain and then overwrites them with per-bin values.
  st->bank.ToBins(gain2 + N, gain2);
  st->bank.ToBins(gain + N, gain);
  st->bank.ToBins(gain_floor + N, gain_floor);

  // Per bin: estimator gain kept within 3x of its band's, floored, then
  // mixed with the floor by the presence probability (loudness domain).
  for (int i = 0; i < N; ++i) {
    const float prior_ratio = prior[i] / (prior[i] + 1.0f);
    const float theta = prior_ratio * (1.0f + post[i]);
    float g = std::min(1.0f, prior_ratio * LoudnessGain(theta));
    const float p = gain2[i];
    // Limits only upward excursions: with a band gain of 0.2, a bin gain of 0.9 is cut to 0.6,
    // while a lower one passes unchanged.
    if (0.333f * g > gain[i])
      g = 3.0f * gain[i];
    gain[i] = g;
    // Stored before flooring, so the next run's prior SNR rests on the estimated speech power and
    // not on noise let through by the floor.
    old_ps[i] = 0.2f * old_ps[i] + 0.8f * gain[i] * gain[i] * ps[i];
    if (gain[i] < gain_floor[i])
      gain[i] = gain_floor[i];
    // With p = 0.5, gain 0.64 and floor 0.04, the mix is 0.5 * 0.8 + 0.5 * 0.2 = 0.5, and the
    // applied gain is 0.25.
    const float t = p * sqrtf(gain[i]) + (1.0f - p) * sqrtf(gain_floor[i]);
    gain2[i] = t * t;
  }

  float* ft = st->ft.get();
  for (int i = 1; i < N; ++i) {
    ft[2 * i - 1] *= gain2[i];
    ft[2 * i] *= gain2[i];
  }
  ft[0] *= gain2[0];
  ft[2 * N - 1] *= gain2[N - 1];

  float* frame = st->frame.get();
  spx_ifft(st->fft, ft, frame);
  for (int i = 0; i < 2 * N; ++i)
    frame[i] *= st->window[i];
  // Adds the second half saved by the previous run to the first half of this block; the second
  // half of this block must then be saved for the next run.
  for (int i = 0; i < N; ++i)
    x[i] = ToInt16(st->outbuf[i] + frame[i]);
  for (int i = 0; i < N; ++i)
    st->outbuf[i] = frame[N + i];
  return 1;
}

int spx_preprocess_ctl(SpxPreprocessState* st, int request, void* ptr) {
  if (st == nullptr)
    return -1;
  switch (request) {
    case kSpxPreprocessSetEchoState: {
      MdfState* echo = static_cast<MdfState*>(ptr);
      if (echo != nullptr) {
        // Its spectra must line up with ours bin for bin.
        int n = 0;
        mdf_ctl(echo, kMdfGetFrameSize, &n);
        // A mismatch is refused and leaves any canceller attached earlier in place. A null pointer
        // skips the check and detaches.
        if (n != st->frame_size)
          return -1;
      }
      st->echo = echo;
      return 0;
    }
    // Hands out internal storage owned by the state: N applied bin gains, overwritten by each run
    // and gone after spx_preprocess_free.
    case kSpxPreprocessGetGains:
      *static_cast<float**>(ptr) = st->gain2.get();
      return 0;
    case kSpxPreprocessSetNlpMode:
      // Stored without a range check; FetchResidual sends values other than 0, 3 and 5 to the
      // canceller's own residual.
      st->nlpmode = *static_cast<int*>(ptr);
      return 0;
    default:
      ApmLog_Print(nullptr, "warning: %s %d\n",
                   "Unknown speex_preprocess_ctl request: ", request);
      return -1;
  }
}

SpxResidualSource spx_preprocess_residual_source_for_testing(
    const SpxPreprocessState* st) {
  return st->source;
}

// Counts over the state's whole lifetime, at most one per run, since a bad residual is discarded
// as a whole.
int spx_preprocess_dropped_residuals_for_testing(const SpxPreprocessState* st) {
  return st->dropped;
}
