/*
 * Cancels loudspeaker echo from one microphone, a frame of n samples at a time, with an adaptive
 * filter split into M blocks and held as packed spectra of N = 2n values. All state sits in the
 * MdfState that mdf_create builds and mdf_free deletes. Each mdf_process call first corrects the
 * filter with the error spectrum and step sizes left by the call before, then subtracts the new
 * echo estimate and prepares the next error and steps. mdf_get_residual and the copy and query
 * functions read what the last call left, so they belong after mdf_process.
 */
#include "apm/audio_processing/mdf/mdf.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>

#include "apm/audio_processing/common/apm_log.h"
#include "apm/audio_processing/common/apm_log_macros.h"
#include "apm/audio_processing/common/real_fft.h"
#include "apm/audio_processing/mdf/mdf_kernels.h"
#include "apm/audio_processing/mdf/mdf_state.h"
#include "apm/audio_processing/mdf/spx_fft.h"

using webrtc::kMdfGetAdapted;
using webrtc::kMdfGetCountdownFinished;
using webrtc::kMdfGetFarBuffer;
using webrtc::kMdfGetFrameSize;
using webrtc::kMdfGetImpulseResponse;
using webrtc::kMdfGetImpulseResponseSize;
using webrtc::kMdfGetLeakEstimate;
using webrtc::kMdfGetResetCount;
using webrtc::kMdfGetResetFlag;
using webrtc::kMdfGetSamplingRate;
using webrtc::kMdfGetStrongestBlock;
using webrtc::kMdfSetBlockCount;
using webrtc::kMdfSetResidualCountdown;
using webrtc::kMdfSetResidualMode;
using webrtc::kMdfSetSamplingRate;
using webrtc::MdfActiveKernels;
using webrtc::MdfFloats;
using webrtc::MdfKernels;
using webrtc::MdfState;

namespace {

constexpr float kPreemph = 0.9f;
// Floor of Pey / Pyy, which keeps the leak estimate within 0.005 .. 1.
constexpr float kMinLeak = 0.005f;
constexpr int kResetAfter = 2000;  // screwed-up points before a reset

using Floats = MdfFloats;

// Gives null instead of throwing when memory runs out; mdf_create tests all its buffers together
// after requesting them.
Floats Alloc(int count) {
  Floats p(new (std::nothrow) float[count]);
  if (p)
    memset(p.get(), 0, sizeof(float) * count);
  return p;
}

// Rounds to 16 bits; NaN becomes 0 so the conversion stays defined.
int16_t WordToInt(float x) {
  if (!(x == x))
    return 0;
  // The range tests come before the cast because converting an out-of-range float to int16_t is
  // undefined. Halves round up: 2.5 gives 3, -2.5 gives -2.
  if (x < -32767.5f)
    return -32768;
  if (x > 32766.5f)
    return 32767;
  return static_cast<int16_t>(floorf(x + 0.5f));
}

// Power-complementary window: rises over the first half, falls over the
// second, with w[i]^2 + w[i + N/2]^2 = 1.
void MakeWindow(float* w, int N) {
  for (int i = 0; i < N; ++i) {
    // x runs over 0 .. 4 and t folds it into two triangles. The middle quarters take sqrt(1 -
    // c^2), which makes the squares sum to 1: at i = 0 the weight is 0, at i = N/2 x is 2, t is 0
    // and the weight is 1.
    const float x = 4.0f * i / N;
    float t;
    if (x < 1.0f)
      t = x;
    else if (x < 2.0f)
      t = 2.0f - x;
    else if (x < 3.0f)
      t = x - 2.0f;
    else
      t = 4.0f - x;
    const float c =
        0.5f - 0.5f * cosf(t * 1.271903f * static_cast<float>(M_PI) / 2.0f);
    w[i] = (x < 1.0f || x >= 3.0f) ? c : sqrtf(1.0f - c * c);
  }
}

// Reads the packed layout: the first and last values are the real DC and Nyquist bins, with (re,
// im) pairs between. N values give N/2 + 1 powers; for N = 8 the pairs start at 1, 3 and 5, and j
// ends at 4 for the last bin.
void PowerSpectrum(const float* X, float* ps, int N) {
  ps[0] = X[0] * X[0];
  int j = 1;
  for (int i = 1; i < N - 1; i += 2, ++j)
    ps[j] = X[i] * X[i] + X[i + 1] * X[i + 1];
  ps[j] = X[N - 1] * X[N - 1];
}

}  // namespace

namespace {

// Derives the smoothing factors from the frame's duration, so they follow the rate. With n = 160
// at 16000 they are 0.01, 0.02 and 0.005. The rate is a divisor and must be above zero.
void SetRate(MdfState* st, int rate) {
  st->rate = rate;
  st->spec_average = static_cast<float>(st->n) / rate;
  st->beta0 = 2.0f * st->n / rate;
  st->beta_max = 0.5f * st->n / rate;
}

}  // namespace

MdfState* mdf_create(int frame_size,
                     int filter_length,
                     int mics,
                     int speakers) {
  if (frame_size < 2 || filter_length < 1 || mics != 1 || speakers != 1)
    return nullptr;
  // The unique_ptr deletes the half-built state on each early return; release() at the end passes
  // ownership to the caller.
  std::unique_ptr<MdfState> st(new (std::nothrow) MdfState);
  if (!st)
    return nullptr;
  const int n = frame_size, N = 2 * n;
  // Rounds up to whole blocks: 1000 taps with n = 160 give M = 7, which is 1120 taps.
  const int M = (filter_length + n - 1) / n;
  st->n = n;
  st->N = N;
  st->M = st->M_alloc = M;
  if (rfft_init(&st->fft, N) != 0)
    return nullptr;
  st->kfft = spx_fft_init(N);
  if (st->kfft == nullptr)
    return nullptr;
  st->near_hist = Alloc(N);
  st->far_hist = Alloc(N);
  st->y_raw_hist = Alloc(N);
  st->y_round_hist = Alloc(N);
  st->out_hist = Alloc(N);
  st->last_y = Alloc(N);
  st->input = Alloc(n);
  st->x = Alloc(N);
  // One far spectrum more than the filter has blocks: the gradient pairs block j with spectrum j +
  // 1, the one that block saw in the previous frame.
  st->X = Alloc((M + 1) * N);
  st->W = Alloc(M * N);
  st->E = Alloc(N);
  st->e = Alloc(N);
  st->y = Alloc(N);
  st->Y = Alloc(N);
  st->PHI = Alloc(N);
  st->wtmp = Alloc(N);
  st->power = Alloc(n + 1);
  st->power_e = Alloc(n + 1);
  st->power_1 = Alloc(n + 1);
  st->Eh = Alloc(n + 1);
  st->Yh = Alloc(n + 1);
  st->Rf = Alloc(n + 1);
  st->Yf = Alloc(n + 1);
  st->Xf = Alloc(n + 1);
  st->prop = Alloc(M);
  st->window = Alloc(N);
  if (!st->near_hist || !st->far_hist || !st->y_raw_hist || !st->y_round_hist ||
      !st->out_hist || !st->last_y || !st->input || !st->x || !st->X ||
      !st->W || !st->E || !st->e || !st->y || !st->Y || !st->PHI || !st->wtmp ||
      !st->power || !st->power_e || !st->power_1 || !st->Eh || !st->Yh ||
      !st->Rf || !st->Yf || !st->Xf || !st->prop || !st->window)
    return nullptr;
  // E is still zero in the first frame, so these starting steps move no weight before that frame
  // computes its own.
  for (int i = 0; i <= n; ++i)
    st->power_1[i] = 1.0f;
  for (int i = 0; i < M; ++i)
    st->prop[i] = 0.9f;
  MakeWindow(st->window.get(), N);
  SetRate(st.get(), 16000);
  if (!mdf_residual_init(st.get()))
    return nullptr;
  st->k = &MdfActiveKernels();
  return st.release();
}

// Clears the signal history, the filter and the statistics, but keeps the rate, the block count M
// and reset_count. prop needs no clearing because mdf_process recomputes it before use.
void mdf_reset(MdfState* st) {
  // Uses the allocated block count rather than the current one, so blocks left out by
  // kMdfSetBlockCount hold no old weights if the count is raised again.
  const int n = st->n, N = st->N, M = st->M_alloc;
  st->cancel_count = 0;
  st->screwed_up = 0;
  st->adapted = 0;
  st->sum_adapt = 0;
  st->leak_estimate = 1.0f;
  st->Pey = st->Pyy = 1.0f;
  st->memX = st->memD = st->memE = st->memY = 0;
  for (float* p :
       {st->near_hist.get(), st->far_hist.get(), st->y_raw_hist.get(),
        st->y_round_hist.get(), st->out_hist.get(), st->last_y.get(),
        st->x.get(), st->E.get(), st->e.get(), st->y.get(), st->Y.get(),
        st->PHI.get(), st->wtmp.get()})
    memset(p, 0, sizeof(float) * N);
  memset(st->input.get(), 0, sizeof(float) * n);
  memset(st->X.get(), 0, sizeof(float) * (M + 1) * N);
  memset(st->W.get(), 0, sizeof(float) * M * N);
  for (float* p : {st->power.get(), st->power_e.get(), st->Eh.get(),
                   st->Yh.get(), st->Rf.get(), st->Yf.get(), st->Xf.get()})
    memset(p, 0, sizeof(float) * (n + 1));
  for (int i = 0; i <= n; ++i)
    st->power_1[i] = 1.0f;
  // A zeroed filter has not converged; stale indicators would say so.
  st->conv = st->q = st->s = 0;
  st->c1 = 0;
  mdf_residual_reset(st);
}

void mdf_free(MdfState* st) {
  delete st;
}

void mdf_process(MdfState* st,
                 const int16_t* near,
                 const int16_t* far,
                 int16_t* out,
                 int* strongest_out) {
  const int n = st->n, N = st->N, M = st->M;
  const MdfKernels& k = *st->k;
  st->reset_flag = 0;

  // 1. Raw histories.
  memmove(st->near_hist.get(), st->near_hist.get() + n, sizeof(float) * n);
  // In each history the first n values are the previous frame and the last n the current one.
  memmove(st->far_hist.get(), st->far_hist.get() + n, sizeof(float) * n);
  for (int i = 0; i < n; ++i) {
    st->near_hist[n + i] = near[i];
    st->far_hist[n + i] = far[i];
  }
  st->cancel_count++;

  // 2-3. Pre-emphasis, far spectra.
  for (int i = 0; i < n; ++i) {
    const float in = near[i];
    // Subtracting 0.9 of the previous sample flattens low-heavy signals: a constant 1000 becomes
    // 100 after the first sample. memD carries the last sample into the next frame, so there is no
    // step at the frame border.
    st->input[i] = in - kPreemph * st->memD;
    st->memD = in;
  }
  for (int i = 0; i < n; ++i) {
    // x overlaps by half: the previous frame moves to the front and the new one follows, as the
    // block convolution in step 7 needs.
    st->x[i] = st->x[i + n];
    const float f = far[i];
    st->x[n + i] = f - kPreemph * st->memX;
    st->memX = f;
  }
  // Spectrum 0 is the newest, and the oldest falls off the end. The ranges overlap, so this has to
  // be memmove.
  memmove(st->X.get() + N, st->X.get(), sizeof(float) * M * N);
  rfft_forward(&st->fft, st->x.get(), st->X.get());

  // 4. Block step sizes, every frame.
  const int strongest = k.adjust_prop(st->W.get(), N, M, st->prop.get());
  if (strongest_out != nullptr)
    *strongest_out = strongest;

  // 5. Gradient from the previous frame's error, every frame.
  for (int j = 0; j < M; ++j) {
    // After the shift above, spectrum j + 1 is what block j was multiplied with when E was formed.
    // Pairing E with spectrum j would correlate the error with the wrong far frame.
    k.weighted_mul_conj(st->power_1.get(), st->prop[j],
                        st->X.get() + (j + 1) * N, st->E.get(), st->PHI.get(),
                        N);
    float* w = st->W.get() + j * N;
    for (int i = 0; i < N; ++i)
      w[i] += st->PHI[i];
  }

  // 6. Keep each block's impulse response to n taps, two blocks a frame.
  for (int j = 0; j < M; ++j) {
    // Block 0 is constrained in every frame and the others take turns. With M = 4 and cancel_count
    // = 5, 5 % 3 is 2, so block 3 is done along with block 0.
    if (j == 0 || (M > 1 && st->cancel_count % (M - 1) == j - 1)) {
      float* w = st->W.get() + j * N;
      // The update works on spectra of length N and so spreads into the second half of the block's
      // impulse response. Those taps would wrap around in the circular convolution, so they are
      // zeroed in the time domain.
      rfft_inverse(&st->fft, w, st->wtmp.get());
      for (int i = n; i < N; ++i)
        st->wtmp[i] = 0.0f;
      rfft_forward(&st->fft, st->wtmp.get(), w);
    }
  }

  // 7. Echo estimate.
  for (int i = 0; i <= n; ++i)
    st->Rf[i] = st->Yf[i] = st->Xf[i] = 0.0f;
  // The product is a circular convolution over N samples; only the last n outputs are free of
  // wrap-around, so the code below reads y from index n on.
  k.spectral_mul_accum(st->X.get(), st->W.get(), st->Y.get(), N, M);
  rfft_inverse(&st->fft, st->Y.get(), st->y.get());

  // 8. Echo-estimate histories.
  memmove(st->y_raw_hist.get(), st->y_raw_hist.get() + n, sizeof(float) * n);
  memmove(st->y_round_hist.get(), st->y_round_hist.get() + n,
          sizeof(float) * n);
  for (int i = 0; i < n; ++i) {
    float yv = st->y[n + i];
    // After a run of bad frames the estimate is limited to the 16-bit range before it reaches the
    // error and the histories.
    if (st->screwed_up > 100) {
      if (yv > 32767.0f)
        yv = 32767.0f;
      if (yv < -32767.0f)
        yv = -32767.0f;
      st->y[n + i] = yv;
    }
    // Undoes the pre-emphasis. memY keeps the unrounded value, so rounding errors do not build up
    // in the recursion.
    const float d = kPreemph * st->memY + yv;
    st->memY = d;
    st->y_round_hist[n + i] = WordToInt(d);
    st->y_raw_hist[n + i] = yv;
  }

  // 9-10. Error and output.
  float See = 0, Sey = 0, Syy = 0, Sdd = 0;
  for (int i = 0; i < n; ++i) {
    // The error is taken between pre-emphasised signals; only the output below is de-emphasised.
    st->e[i] = st->input[i] - st->y[n + i];
    See += st->e[i] * st->e[i];
  }
  memmove(st->out_hist.get(), st->out_hist.get() + n, sizeof(float) * n);
  for (int i = 0; i < n; ++i) {
    const float o = st->e[i] + kPreemph * st->memE;
    out[i] = WordToInt(o);
    st->memE = o;
    st->out_hist[n + i] = out[i];
  }
  // The error moves to the second half behind n zeros, matching the n valid outputs of the
  // convolution. Its spectrum E is what the next call's gradient uses; the echo estimate gets the
  // same zero-padding before Yf is computed.
  for (int i = 0; i < n; ++i) {
    st->e[n + i] = st->e[i];
    st->e[i] = 0.0f;
  }
  for (int i = 0; i < n; ++i) {
    Sey += st->e[n + i] * st->y[n + i];
    Syy += st->y[n + i] * st->y[n + i];
    Sdd += st->input[i] * st->input[i];
  }
  rfft_forward(&st->fft, st->e.get(), st->E.get());
  for (int i = 0; i < n; ++i)
    st->y[i] = 0.0f;
  rfft_forward(&st->fft, st->y.get(), st->Y.get());
  PowerSpectrum(st->E.get(), st->Rf.get(), N);
  PowerSpectrum(st->Y.get(), st->Yf.get(), N);

  // 11. Sanity. Comparisons are written so that NaN counts as bad.
  const bool finite = isfinite(See) && isfinite(Syy) && isfinite(Sey);
  if (!finite || !(Syy >= 0) || !(See >= 0) || !(See < N * 1e9f) ||
      !(Syy < N * 1e9f)) {
    // Forty such frames in a row reach kResetAfter, since 40 * 50 = 2000. The frame is silenced in
    // the output and in its history alike.
    st->screwed_up += 50;
    for (int i = 0; i < n; ++i)
      out[i] = 0;
    for (int i = 0; i < n; ++i)
      st->out_hist[n + i] = 0;
  } else if (See > N * 10000.0f + Sdd) {
    // The error has much more energy than the microphone signal, so the filter is adding sound.
    // This counts by 1, so it takes 2000 frames in a row; one good frame sets the counter back to
    // 0.
    st->screwed_up += 1;
  } else {
    st->screwed_up = 0;
  }
  if (st->screwed_up >= kResetAfter) {
    APM_LOGF(
        "[audio] The echo canceller started acting funny and got slapped "
        "(reset). It swears it will behave now. index %d\n",
        st->strongest);
    // The index is logged before this call and the flag and count are set after it. The early
    // return keeps the failed frame's energies out of the statistics just cleared.
    mdf_reset(st);
    st->reset_flag = 1;
    st->reset_count++;
    return;
  }
  if (!finite) {
    // Nothing of a non-finite frame may reach the smoothed statistics; the
    // filter itself is cleared by the reset the counter leads to.
    memset(st->E.get(), 0, sizeof(float) * N);
    st->strongest = strongest;
    return;
  }

  // 12-13. Far energy and smoothed spectra.
  float Sxx = 0;
  for (int i = 0; i < n; ++i)
    Sxx += st->x[n + i] * st->x[n + i];
  PowerSpectrum(st->X.get(), st->Xf.get(), N);
  // See divides several terms below; the floor keeps them finite and small in silence.
  if (See < 100.0f * N)
    See = 100.0f * N;
  // A longer filter smooths for longer: M = 7 gives ss = 0.05. The added 1 keeps the power above
  // zero; with no far signal it settles at 1 / 0.05 = 20.
  const float ss = 0.35f / M, ss_1 = 1.0f - ss;
  for (int i = 0; i <= n; ++i) {
    st->power[i] = ss * st->Xf[i] + ss_1 * st->power[i] + 1.0f;
    st->power_e[i] = ss * st->Rf[i] + ss_1 * st->power_e[i] + 1.0f;
  }

  // 14. Leak estimate from the correlation of error and echo spectra.
  float Pey = 0, Pyy = 0;
  for (int j = 0; j <= n; ++j) {
    // Deviations are taken from the running means before those absorb this frame. After the
    // scaling by the square root below, Pey / Pyy is the slope of error power against echo power,
    // that is, the share of the echo still leaking through.
    const float eh = st->Rf[j] - st->Eh[j];
    const float yh = st->Yf[j] - st->Yh[j];
    Pey += eh * yh;
    Pyy += yh * yh;
    st->Eh[j] =
        (1 - st->spec_average) * st->Eh[j] + st->spec_average * st->Rf[j];
    st->Yh[j] =
        (1 - st->spec_average) * st->Yh[j] + st->spec_average * st->Yf[j];
  }
  Pyy = sqrtf(Pyy);
  Pey = Pey / (Pyy > 0 ? Pyy : 1.0f);
  // The smoothing weight grows with echo energy but never exceeds beta_max, so frames with little
  // echo hardly move the leak estimate.
  float a = st->beta0 * Syy;
  if (a > st->beta_max * See)
    a = st->beta_max * See;
  const float alpha = a / See, alpha_1 = 1.0f - alpha;
  st->Pey = alpha_1 * st->Pey + alpha * Pey;
  st->Pyy = alpha_1 * st->Pyy + alpha * Pyy;
  // Pyy is raised first because both bounds on Pey depend on it; the ratio can then neither divide
  // by zero nor leave its range.
  if (st->Pyy < 1.0f)
    st->Pyy = 1.0f;
  if (st->Pey < kMinLeak * st->Pyy)
    st->Pey = kMinLeak * st->Pyy;
  if (st->Pey > st->Pyy)
    st->Pey = st->Pyy;
  st->leak_estimate = st->Pey / st->Pyy;
  const float leak = st->leak_estimate;

  // 15. Residual-to-error ratio and convergence indicators.
  float RER = (0.0001f * Sxx + 3.0f * leak * Syy) / See;
  const float rer2 = Sey * Sey / (See * Syy + 1.0f);
  // The squared correlation of error and echo estimate is a lower bound: an error that resembles
  // the echo must hold at least that much of it.
  if (RER < rer2)
    RER = rer2;
  st->q = 0.9f * st->q + 0.1f * sqrtf(Syy / (Sdd + 0.0001f) + 1e-9f);
  // s takes the ratio before it is capped at 0.3 for the step sizes; after the cap, s could not
  // rise past 0.3 and the indicator would stay low.
  st->s = 0.9f * st->s + 0.1f * (RER < 1.0f ? RER : 1.0f);
  st->conv = mdf_convergence_indicator(st->s, st->q);
  if (RER > 0.3f)
    RER = 0.3f;

  // 16. Step sizes.
  if (!st->adapted && st->sum_adapt > M && leak * Syy > 0.03f * Syy)
    st->adapted = 1;
  if (st->adapted) {
    for (int i = 0; i <= n; ++i) {
      const float ei = st->Rf[i] + 1.0f;
      float r = leak * st->Yf[i];
      if (r > 0.3f * ei)
        r = 0.3f * ei;
      // Blends the frame-wide ratio with this bin's own and divides by the far power. With both at
      // their cap of 0.3 the step is (0.09 + 0.21) / (power + 10).
      st->power_1[i] =
          (0.3f * RER * ei + 0.7f * r) / ((st->power[i] + 10.0f) * ei);
    }
  } else {
    // Before adaptation the count grows by at most 0.25 a frame, and only when the far end is loud
    // enough. It must pass M, so 7 blocks need more than 28 such frames.
    float adapt_rate = 0;
    if (Sxx > N * 1000.0f) {
      float t = 0.25f * Sxx;
      if (t > 0.25f * See)
        t = 0.25f * See;
      adapt_rate = t / See;
    }
    st->sum_adapt += adapt_rate;
    for (int i = 0; i <= n; ++i) {
      const float ei = st->Rf[i] + 1.0f;
      float r = 2.0f * leak * st->Yf[i];
      if (r > 0.5f * ei)
        r = 0.5f * ei;
      st->power_1[i] =
          (0.3f * RER * ei + 0.7f * r) / ((st->power[i] + 10.0f) * ei);
    }
  }

  // 17-18.
  memmove(st->last_y.get(), st->last_y.get() + n, sizeof(float) * n);
  // Stores what was removed from the microphone signal, but only once the filter has adapted.
  if (st->adapted)
    for (int i = 0; i < n; ++i)
      st->last_y[n + i] = static_cast<float>(near[i]) - out[i];
  st->strongest = strongest;
}

// Scales the echo estimate's power spectrum by one factor m, chosen from the leak and from how
// strongly the estimate correlates with the microphone and the output. It borrows wtmp and PHI as
// scratch, which mdf_process overwrites before reading.
void mdf_get_residual(MdfState* st, float* residual) {
  const int n = st->n, N = st->N;
  float* hist = st->y_raw_hist.get();
  // An unadapted filter has no usable estimate, so five times the previous far frame stands in,
  // since x[0 .. n) is the older half. It is written into the history itself, so a later
  // mdf_copy_echo_estimates returns it too.
  if (!st->adapted)
    for (int i = 0; i < n; ++i)
      hist[n + i] = 5.0f * st->x[i];
  float* y = st->wtmp.get();
  float* Y = st->PHI.get();
  for (int i = 0; i < N; ++i)
    y[i] = 1.5f * hist[i];
  spx_fft(st->kfft, y, Y);
  PowerSpectrum(Y, residual, N);

  double rd = 0, rr = 0, dd = 0, ro = 0, oo = 0;
  for (int i = 0; i < n; ++i) {
    const double r = hist[n + i], d = st->input[i], o = st->out_hist[n + i];
    rd += r * d;
    rr += r * r;
    dd += d * d;
    ro += r * o;
    oo += o * o;
  }
  // A silent signal has zero correlation sums as well, so a divisor of 1 yields a correlation of 0
  // instead of NaN.
  if (rr == 0)
    rr = 1;
  if (dd == 0)
    dd = 1;
  if (oo == 0)
    oo = 1;
  const float c1 = static_cast<float>(fabs(rd) / sqrt(rr * dd));
  const float c2 = static_cast<float>(fabs(ro) / sqrt(rr * oo));
  st->c1 = c1;
  st->c2 = c2;

  const float leak = st->leak_estimate;
  const float P = st->Pey / 16384.0f;
  float m = 0;
  int state = 0;
  float h = 0.25f;
  bool decided = false;
  // c1 compares the estimate with the microphone, c2 with the output. Only the last branch settles
  // m; the others leave or lower the limit h that c2 is tested against.
  if (c1 > 0.98f) {
    state = 2;
  } else if (c1 > 0.9f) {
    h = 0.1f;
  } else if (c1 < 0.5f && c2 < 0.15f) {
    state = 0;
    m = 2.0f * leak;
    decided = true;
  }
  if (!decided) {
    if (c2 < h) {
      state = 1;
      float f;
      if (c2 < 0.1f)
        f = c1 > 0.8f ? 5.0f : 2.5f;
      else if (c2 < 0.15f)
        f = c1 > 0.8f ? 10.0f : 5.0f;
      else
        f = c1 > 0.8f ? 15.0f : 10.0f;
      // For c1 = 0.85, c2 = 0.12 and leak = 0.2, f is 10, so m is at least 2. Here P is weighted
      // by the leak; in the branch below it counts in full.
      m = fmaxf(f * leak, P * leak);
    } else {
      state = 2;
      const float f = c2 < 0.4f ? 20.0f : (c2 < 0.5f ? 25.0f : 30.0f);
      m = fmaxf(P, f * leak);
    }
  }
  if (!st->adapted) {
    // Takes the largest step the leak exceeds: 0.45 raises m to at least 40, while 0.1 or less
    // sets no floor.
    for (int t = 9; t >= 1; --t) {
      if (leak > 0.1f * t) {
        m = fmaxf(m, 10.0f * t);
        break;
      }
    }
  }
  st->residual_state = state;
  for (int i = 0; i <= n; ++i)
    residual[i] *= m;
}

// Each non-null pointer must have room for 2n floats, the older frame first.
void mdf_copy_echo_estimates(const MdfState* st, float* raw, float* rounded) {
  if (raw != nullptr)
    memcpy(raw, st->y_raw_hist.get(), sizeof(float) * st->N);
  if (rounded != nullptr)
    memcpy(rounded, st->y_round_hist.get(), sizeof(float) * st->N);
}

float mdf_convergence(const MdfState* st) {
  return st->conv;
}

// Blends s with a smooth switch v centred on s = 0.5 and q = 0.7, giving v the greater weight when
// it lies above s. At exactly those midpoints v is 0.5 and so is the result.
float mdf_convergence_indicator(float s, float q) {
  // Steeper above the midpoints so a converged filter reads close to 1.
  const float k1 = s > 0.5f ? 9.6f : 4.8f;
  const float k2 = q > 0.7f ? 9.6f : 4.8f;
  const float v = 0.25f * (tanhf(k1 * (s - 0.5f)) + 1.0f) +
                  0.25f * (tanhf(k2 * (q - 0.7f)) + 1.0f);
  return s < v ? 0.2f * s + 0.8f * v : 0.9f * s + 0.1f * v;
}

// The request fixes what ptr must point to: mostly int, but float for the leak, int16_t for the
// two flags and float* for the far buffer. A wrong type overwrites or misreads the caller's
// memory.
int mdf_ctl(MdfState* st, int request, void* ptr) {
  switch (request) {
    case kMdfGetFrameSize:
      *static_cast<int*>(ptr) = st->n;
      return 0;
    case kMdfSetSamplingRate:
      SetRate(st, *static_cast<int*>(ptr));
      return 0;
    case kMdfGetSamplingRate:
      *static_cast<int*>(ptr) = st->rate;
      return 0;
    case kMdfGetImpulseResponseSize:
      *static_cast<int*>(ptr) = st->M * st->n;
      return 0;
    // The caller's array needs M * n ints, the size reported by kMdfGetImpulseResponseSize. Tap i
    // of block j lands at j * n + i.
    case kMdfGetImpulseResponse: {
      int* filt = static_cast<int*>(ptr);
      for (int j = 0; j < st->M; ++j) {
        spx_ifft(st->kfft, st->W.get() + j * st->N, st->wtmp.get());
        for (int i = 0; i < st->n; ++i)
          filt[j * st->n + i] = static_cast<int>(32767.0f * st->wtmp[i]);
      }
      return 0;
    }
    case kMdfGetLeakEstimate:
      *static_cast<float*>(ptr) = st->leak_estimate;
      return 0;
    case kMdfGetResetFlag:
      *static_cast<int16_t*>(ptr) = static_cast<int16_t>(st->reset_flag);
      return 0;
    case kMdfGetAdapted:
      *static_cast<int16_t*>(ptr) = static_cast<int16_t>(st->adapted);
      return 0;
    case kMdfGetStrongestBlock:
      *static_cast<int*>(ptr) = st->strongest;
      return 0;
    case kMdfGetResetCount:
      *static_cast<int*>(ptr) = st->reset_count;
      return 0;
    // Hands out the state's own buffer of N pre-emphasised samples, not a copy: the next
    // mdf_process rewrites it and mdf_free ends its life.
    case kMdfGetFarBuffer:
      *static_cast<float**>(ptr) = st->x.get();
      return 0;
    case kMdfSetBlockCount: {
      // One block would divide by zero in the constraint step and more than
      // were allocated would overrun the spectra.
      const int m = *static_cast<int*>(ptr);
      if (m < 2 || m > st->M_alloc)
        return -1;
      st->M = m;
      return 0;
    }
    case kMdfSetResidualCountdown:
      // Setting a new countdown also clears the finished mark of the previous one.
      st->countdown = *static_cast<int*>(ptr);
      st->countdown_finished = 0;
      return 0;
    case kMdfGetCountdownFinished:
      *static_cast<int*>(ptr) = st->countdown_finished;
      return 0;
    case kMdfSetResidualMode:
      st->residual_mode = *static_cast<int*>(ptr);
      return 0;
    default:
      ApmLog_Print(nullptr, "warning: %s %d\n",
                   "Unknown speex_echo_ctl request: ", request);
      return -1;
  }
}

// The caller keeps block below the allocated count and index below 2n.
void mdf_poke_weight_for_testing(MdfState* st,
                                 int block,
                                 int index,
                                 float value) {
  st->W[block * st->N + index] = value;
}

// Only the pointer is kept, so the table must outlive the state.
void mdf_use_kernels_for_testing(MdfState* st, const MdfKernels* kernels) {
  st->k = kernels;
}
