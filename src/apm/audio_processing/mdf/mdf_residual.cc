/*
 * Each call to the estimate runs the numbered steps over two-frame histories kept by the
 * canceller, turning them into spectra, smoothed statistics and finally a gain per bin. Steps 13
 * to 15 build the residual by raising that gain in stages, and steps 16 to 24 judge the result and
 * may replace it with the whole output spectrum or the first pass. Smoothed spectra, trackers and
 * counters live in the state's res fields, so results depend on earlier calls and on one call per
 * frame. Init must have succeeded before the estimate, reset or probe touches those arrays.
 */
#include "apm/audio_processing/mdf/mdf_residual.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "apm/audio_processing/common/signal_helpers.h"
#include "apm/audio_processing/mdf/mdf_state.h"
#include "apm/audio_processing/mdf/spx_fft.h"

using webrtc::MdfFloats;
using webrtc::MdfResidualFields;
using webrtc::MdfResidualProbe;
using webrtc::MdfState;

namespace {

// Every ratio of spectra is taken over its denominator plus this, so
// silence and empty bands give finite figures.
constexpr float kEps = 1e-10f;
// Samples are in 16-bit units, and 32768 squared is 2^30, so this factor puts full-scale power at
// 0 dB. Adding kEps then limits silence to -100 dB.
constexpr float kTwoPowMinus30 = 1.0f / 1073741824.0f;

// Allocation failure comes back as an empty pointer instead of an exception, so callers must test
// the result.
MdfFloats Zeroed(int count) {
  MdfFloats p(new (std::nothrow) float[count]);
  if (p)
    memset(p.get(), 0, sizeof(float) * count);
  return p;
}

// With n = 128, bin 5 has its real part at X[9] and its imaginary part at X[10], and the Nyquist
// value sits at X[255].
inline float Re(const float* X, int k, int n) {
  return k == 0 ? X[0] : (k == n ? X[2 * n - 1] : X[2 * k - 1]);
}
// DC and Nyquist are purely real. Without the test, k = n would read X[2n], one past the end of
// the spectrum.
inline float Im(const float* X, int k, int n) {
  return (k == 0 || k == n) ? 0.0f : X[2 * k];
}

void Power(const float* X, float* ps, int n) {
  for (int k = 0; k <= n; ++k) {
    const float re = Re(X, k, n), im = Im(X, k, n);
    ps[k] = re * re + im * im;
  }
}

// |sum ab| / sqrt(sum a^2 * sum b^2); an empty sum counts as 1.
float Correlation(const float* a, const float* b, int len) {
  // Full-scale products approach 2^30 each, so the sums are kept in double to hold small terms
  // that a float would lose.
  double ab = 0, aa = 0, bb = 0;
  for (int i = 0; i < len; ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  // A silent signal also makes ab zero, so the result is 0 instead of 0 / 0.
  if (aa == 0)
    aa = 1;
  if (bb == 0)
    bb = 1;
  return static_cast<float>(fabs(ab) / sqrt(aa * bb));
}

// The first test is negated so that a NaN, which fails every comparison, gives -32767 and never
// reaches the integer cast, where it would be undefined.
inline int16_t ResidualSaturate(float v) {
  // -32768 is kept out: its magnitude does not fit the envelope's table.
  if (!(v > -32767.0f))
    return -32767;
  if (v > 32767.0f)
    return 32767;
  return static_cast<int16_t>(v);
}

// Clamped to -40 .. -30 dB: power sums from about 107374 to 1073742 map inside the range and
// others land on its ends.
float FloorDb(float lin) {
  const float db = 10.0f * log10f(lin * kTwoPowMinus30 + kEps);
  return std::min(-30.0f, std::max(-40.0f, db));
}

// 0.9 old + 0.1 new.
inline void Smooth(float& acc, float v) {
  acc = 0.9f * acc + 0.1f * v;
}

}  // namespace

// Returns false at the first failed allocation; arrays obtained before that stay owned by the
// state's fields.
bool mdf_residual_init(MdfState* st) {
  const int n = st->n, N = st->N, bins = n + 1;
  MdfResidualFields& r = st->res;
  for (MdfFloats* p : {&r.Snn, &r.Soo, &r.Srr, &r.Sb, &r.Sy, &r.A60, &r.A58,
                       &r.A70, &r.A78, &r.H, &r.first_pass, &r.Ypow, &r.Apow,
                       &r.Bpow, &r.Cpow, &r.Ysave, &r.cohOR, &r.T}) {
    *p = Zeroed(bins);
    if (!*p)
      return false;
  }
  // Cross-spectra keep a re/im pair for every bin, DC and Nyquist included, so they need 2n + 2
  // floats and are indexed 2k and 2k + 1, unlike the packed spectra of N floats.
  for (MdfFloats* p : {&r.Snr, &r.Sor, &r.Sby}) {
    *p = Zeroed(2 * bins);
    if (!*p)
      return false;
  }
  for (MdfFloats* p :
       {&r.mag_hist, &r.ref, &r.tmp, &r.Yspec, &r.Aspec, &r.Bspec, &r.Cspec}) {
    *p = Zeroed(N);
    if (!*p)
      return false;
  }
  r.s16.reset(new (std::nothrow) int16_t[n]);
  if (!r.s16)
    return false;

  // Far-end meter with a 100 ms release; level detector with the far-end
  // settings (floor -56 dB, hang of 11 blocks).
  r.far_env.channels = 1;
  r.far_env.rate = st->rate;
  r.far_env.reserved = 0.05f;
  r.far_env.release_ms = 100.0f;
  envelope_reset(&r.far_env);
  envelope_cfg(&r.far_env);
  r.far_vad.channels = 1;
  r.far_vad.rate = st->rate;
  levelvad_reset(&r.far_vad);
  levelvad_cfg_far(&r.far_vad);
  return true;
}

// Powers and cross-spectra are cleared together because coherence divides one by the other: an old
// cross term over fresh, tiny powers would give a huge figure. The trackers, peak hold and
// counters are left as they are.
void mdf_residual_reset(MdfState* st) {
  const int bins = st->n + 1;
  MdfResidualFields& r = st->res;
  for (float* p :
       {r.Snn.get(), r.Soo.get(), r.Srr.get(), r.Sb.get(), r.Sy.get()})
    memset(p, 0, sizeof(float) * bins);
  for (float* p : {r.Snr.get(), r.Sor.get(), r.Sby.get()})
    memset(p, 0, sizeof(float) * 2 * bins);
}

// In the N-sample histories the first n samples are the previous frame and the last n the newest.
// The residual array is also working storage: later steps read back what earlier ones wrote. Only
// the noise bins from lo up to, but not including, hi are read.
void mdf_estimate_residual(MdfState* st,
                           float* residual,
                           const void* /*unused*/,
                           const float* noise) {
  const int n = st->n, N = st->N;
  MdfResidualFields& r = st->res;
  const float* near = st->near_hist.get();
  const float* out = st->out_hist.get();
  const float* echo = st->y_round_hist.get();
  const float* x = st->x.get();
  const float* far = st->far_hist.get();
  const float* w = st->window.get();
  int16_t* s16 = r.s16.get();
  const bool adapted = st->adapted != 0;
  // The canceller's power figures feed bin indices below: a broken one
  // (after a nonsensical rate request, say) must not turn into one.
  const float pey = st->Pey >= 0.0f && st->Pey < 1e30f ? st->Pey : 0.0f;
  const float leak = st->leak_estimate >= 0.0f && st->leak_estimate <= 1.0f
                         ? st->leak_estimate
                         : 1.0f;

  // Band edges in bins.
  // The rate request takes any value; a non-positive one keeps the
  // creation rate's edges instead of dividing by zero.
  const int irate = st->rate > 0 ? st->rate : 16000;
  const float rate = static_cast<float>(irate);
  // The limit is applied before the cast, so a huge float never reaches the integer conversion. At
  // rate 1 and N = 256, lo would be 25600 and becomes n = 128.
  auto edge = [n](float bin) {
    return static_cast<int>(std::min(static_cast<float>(n), bin));
  };
  // Edges at 100, 500 and 1000 Hz. For N = 256 at 16000 Hz they are bins 2, 8 and 16.
  const int lo = edge(N * 100.0f / rate + 0.5f);
  const int hi = edge(N * 500.0f / rate + 0.5f);
  // The division is in integers, so this edge rounds down: at 44100 Hz, 256000 / 44100 gives 5,
  // where rounding would give 6.
  const int kk = edge(static_cast<float>(N * 1000 / irate) + 0.5f);

  // 1. Far-end activity and the level detector on far + echo estimate.
  for (int i = 0; i < n; ++i)
    s16[i] = ResidualSaturate(far[n + i]);
  const float far_level = envelopeagvdb_proc(&r.far_env, s16, n);
  r.far_level = far_level;
  const int active = far_level > -28.0f;
  // Armed by the change from quiet to active, then counted down even while activity lasts. It is
  // therefore nonzero for nine calls from an onset, which step 10 uses to lift its ceiling.
  if (!r.far_active && active)
    r.far_hang = 9;
  else if (r.far_hang > 0)
    r.far_hang--;
  r.far_active = active;
  // Reuses the buffer, so the far-end meter above must have read it first.
  for (int i = 0; i < n; ++i)
    s16[i] = ResidualSaturate(far[n + i] + echo[n + i]);
  const int vad = levelvad_proc(&r.far_vad, s16, n);

  // 2. Level average over the previous frame, and the hold it starts while
  // the countdown runs.
  float a = 0;
  for (int i = 0; i < n; ++i)
    a += std::max(fabsf(echo[i]), fabsf(x[i]));
  a /= n;
  // Rises fast and falls slowly: from 0, a = 1000 gives 900 at once, and a following a = 0 leaves
  // 810.
  r.level_avg = a > r.level_avg ? 0.9f * a + 0.1f * r.level_avg
                                : 0.1f * a + 0.9f * r.level_avg;
  if (r.level_avg > 200.0f && st->countdown > 0) {
    // Re-armed on each loud call while the countdown runs. The decrement below happens in the same
    // call, so step 3 sees 61.
    r.hold = 62;
    st->countdown--;
    if (st->countdown == 0)
      st->countdown_finished = 1;
  }
  if (r.hold > 0)
    r.hold--;

  // 3. Echo reference.
  float* ref = r.ref.get();
  // While the countdown runs, an unadapted canceller's echo estimate may be near zero, so the
  // larger of it and the far-end signal stands in. Once adapted, a tenth of the far end is mixed
  // in during the hold. Otherwise the estimate is used alone.
  if ((!adapted || r.hold > 0) && st->countdown > 0) {
    for (int i = 0; i < N; ++i) {
      if (!adapted)
        ref[i] = fabsf(echo[i]) >= fabsf(x[i]) ? echo[i] : x[i];
      else
        ref[i] = 0.9f * echo[i] + 0.1f * x[i];
    }
  } else {
    memcpy(ref, echo, sizeof(float) * N);
  }
  if (st->residual_mode == 0)
    for (int i = 0; i < N; ++i)
      ref[i] = 0.01f * echo[i];

  // 4. Magnitude history of the reference.
  float* mag = r.mag_hist.get();
  // Only the newest half is taken from the current reference. The older half keeps what the last
  // call stored, even if the choice of reference has changed since.
  memmove(mag, mag + n, sizeof(float) * n);
  for (int i = 0; i < n; ++i)
    mag[n + i] = fabsf(ref[n + i]);

  // 5. Correlations.
  st->c1 = 0.9f * st->c1 + 0.1f * Correlation(ref, near, N);
  // Each correlation moves a tenth of the way per call, so a perfect match starting from 0 passes
  // 0.98, the limit in step 20, on the 38th call.
  st->c2 = 0.9f * st->c2 + 0.1f * Correlation(ref, out, N);
  const float c1 = st->c1, c2 = st->c2;

  // 6. Spectra of the windowed signals.
  float* tmp = r.tmp.get();
  float* Y = r.Yspec.get();
  float* A = r.Aspec.get();
  float* B = r.Bspec.get();
  float* C = r.Cspec.get();
  const struct {
    const float* src;
    float* dst;
  } transforms[] = {{ref, Y}, {mag, A}, {out, B}, {near, C}};
  for (const auto& t : transforms) {
    for (int i = 0; i < N; ++i)
      tmp[i] = w[i] * t.src[i];
    spx_fft(st->kfft, tmp, t.dst);
  }
  float* Ypow = r.Ypow.get();
  float* Apow = r.Apow.get();
  float* Bpow = r.Bpow.get();
  float* Cpow = r.Cpow.get();
  Power(Y, Ypow, n);
  Power(A, Apow, n);
  Power(B, Bpow, n);
  Power(C, Cpow, n);

  // 7. Smoothed spectra and coherences.
  float* cohOR = r.cohOR.get();
  float sum_or = 0, sum_nr = 0;
  for (int k = 0; k <= n; ++k) {
    const float yr = Re(Y, k, n), yi = Im(Y, k, n);
    const float br = Re(B, k, n), bi = Im(B, k, n);
    const float cr = Re(C, k, n), ci = Im(C, k, n);
    Smooth(r.Snn[k], Cpow[k]);
    Smooth(r.Soo[k], Bpow[k]);
    Smooth(r.Srr[k], Ypow[k]);
    // Real and imaginary parts of conj(near) * reference; the pair below does the same with the
    // output.
    Smooth(r.Snr[2 * k], cr * yr + ci * yi);
    Smooth(r.Snr[2 * k + 1], cr * yi - ci * yr);
    Smooth(r.Sor[2 * k], br * yr + bi * yi);
    Smooth(r.Sor[2 * k + 1], br * yi - bi * yr);
    const float nr2 =
        r.Snr[2 * k] * r.Snr[2 * k] + r.Snr[2 * k + 1] * r.Snr[2 * k + 1];
    const float or2 =
        r.Sor[2 * k] * r.Sor[2 * k] + r.Sor[2 * k + 1] * r.Sor[2 * k + 1];
    sum_nr += nr2 / (r.Snn[k] * r.Srr[k] + kEps);
    // Squared magnitude coherence, at most about 1 because all three averages use the same
    // smoothing factor. On the first frame after a reset it is close to 1 in every bin with
    // signal, and only averaging over frames brings it down.
    cohOR[k] = or2 / (r.Srr[k] * r.Soo[k] + kEps);
    sum_or += cohOR[k];
  }
  const float m_or = sum_or / (n + 1);
  const float m_nr = sum_nr / (n + 1);

  // 8. Echo return loss of the newest frame, and the leak's power figure.
  double en = 0, eo = 0;
  for (int i = n; i < N; ++i) {
    en += double(near[i]) * near[i];
    eo += double(out[i]) * out[i];
  }
  // Positive when the canceller lowered the energy: a hundredfold drop gives 20 dB. The small
  // terms make silence on both sides 0 dB, and a silent output alone stops at 30.
  const float g = std::min(30.0f, static_cast<float>(10.0 * log10(en + 1e-10) -
                                                     10.0 * log10(eo + 1e-10)));
  const float Pp = std::min(pey / 16384.0f, 16.0f);

  // 9. Boost where the output carries more than the near end.
  if (c1 > 0.1f && m_or > 0.1f && (g < 0.0f || Pp > 1.0f) && N > 15) {
    // This runs after Srr was smoothed, so the boost does not enter the long-term averages. Since
    // m_or exceeds 0.1 here, the factor is above 1 and a bin can only rise: Ypow 100, Apow 80,
    // ratio 2 and m_or 0.5 give 160 * 5 = 800.
    for (int k = 8; k <= n; ++k) {
      const float ratio = Bpow[k] / (Cpow[k] + kEps);
      if (ratio > 1.0f)
        Ypow[k] = std::max(Ypow[k], Apow[k] * ratio) * m_or * 10.0f;
    }
  }

  // 10. Ceiling.
  float sy = 0, sb = 0;
  for (int k = lo; k <= hi; ++k) {
    sy += Ypow[k];
    sb += Bpow[k];
  }
  const float ratio_lo = sy / (sb + kEps);
  const float G = powf(10.0f, g / 20.0f) + kEps;
  // G is the return loss as an amplitude ratio, so 20 dB gives 10. With ratio_lo = 4, Pp = 2 gives
  // 0.4, and Pp = 0.5 gives 0.2.
  float gmax = (ratio_lo > 1.0f && Pp > 1.0f) ? std::min(ratio_lo / G, 1.0f)
                                              : Pp * ratio_lo / G;
  // Outside the onset hang the ceiling is kept between m_or and 100 times m_or, so low coherence
  // allows only a low gain.
  if (r.far_hang == 0)
    gmax = std::min(std::max(gmax, m_or), 100.0f * m_or);
  else
    gmax = 120.0f;
  if (!adapted)
    gmax = std::max(gmax, 1000.0f * c1);
  float* Ysave = r.Ysave.get();
  memcpy(Ysave, Ypow, sizeof(float) * (n + 1));

  // 11. Low-band tracker.
  float lo_sum = 0, lo_weighted = 0, Sp = 0;
  for (int k = lo; k < hi; ++k) {
    // The gain is also limited by Bpow / Ypow, so the echo subtracted below never exceeds the
    // output. With Bpow 100 and Ypow 50, a ceiling of 1 leaves 50 and a ceiling of 4 leaves 0.
    const float g0 = std::min(Bpow[k] / (Ypow[k] + kEps), gmax);
    Smooth(r.A60[k], Bpow[k] - g0 * Ysave[k]);
    Smooth(r.A58[k], Bpow[k]);
    lo_sum += Bpow[k];
    lo_weighted += r.A60[k] / (r.A58[k] + kEps) * Bpow[k];
    Sp += noise[k];
  }
  Smooth(r.lo_out, lo_sum);
  Smooth(r.lo_weighted, lo_weighted);
  // Share of low-band output that the scaled reference does not explain: near 1 means little echo,
  // near 0 almost all echo.
  const float q = r.lo_weighted / (r.lo_out + kEps);

  // 12. Overall gain.
  float gq = powf(10.0f, (-15.0f * log10f(std::max(q, 1e-10f)) - 9.0f) / 10.0f);
  // The curve equals 10^-0.9 * q^-1.5: q = 1 gives 0.13, q = 0.1 gives 4, and q = 0.01 gives 126,
  // which is cut to 120.
  if (gq > 120.0f)
    gq = 120.0f;
  else
    gq = std::max(gq, c2);
  float sel = (q > 0.1f && r.lo_weighted / (Sp + kEps) > 43.0f)
                  ? std::min(gq, 4.0f)
                  : gq;
  // Before adaptation the tracker's gain is replaced by a strong one, for at most 250 calls;
  // neither this function nor the reset above clears the count.
  if (!adapted && r.boost_count < 250 && far_level > -60.0f && vad) {
    sel = std::max(1000.0f * c1, 150.0f);
    r.boost_count++;
  }

  // 13. First pass.
  float* T = r.T.get();
  // In effect the smaller of Bpow and T * Ysave, so the residual cannot exceed the output. With
  // Bpow 100 and Ysave 50, T = 1 gives 50 and T = 4 gives 100. It must be run again whenever T[k]
  // changes.
  auto limit = [&](int k) {
    residual[k] = std::min(Bpow[k] / (Ysave[k] + kEps), T[k]) * Ysave[k];
  };
  for (int k = 0; k <= n; ++k) {
    // Coherence is floored at 0.1, so it multiplies sel by 1 to 10.
    T[k] = std::max(cohOR[k], 0.1f) * sel * 10.0f;
    limit(k);
  }
  // Saved before the refinements overwrite it, because step 24 may return to it.
  memcpy(r.first_pass.get(), residual, sizeof(float) * (n + 1));

  // 14. Refinement from the coherence of the cleaned output with the
  // reference.
  const float f4 = std::max(1.0f, 0.25f * std::max(Pp, leak));
  for (int k = 0; k <= n; ++k) {
    const float scale =
        std::max((Bpow[k] - residual[k]) / (Bpow[k] + kEps), 0.0f);
    const float br = scale * Re(B, k, n), bi = scale * Im(B, k, n);
    const float yr = Re(Y, k, n), yi = Im(Y, k, n);
    // These averages are updated even when m_or is too low to use them, so their history has no
    // gaps.
    Smooth(r.Sb[k], br * br + bi * bi);
    Smooth(r.Sy[k], yr * yr + yi * yi);
    Smooth(r.Sby[2 * k], br * yr + bi * yi);
    Smooth(r.Sby[2 * k + 1], br * yi - bi * yr);
    if (m_or > 0.1f) {
      const float by2 =
          r.Sby[2 * k] * r.Sby[2 * k] + r.Sby[2 * k + 1] * r.Sby[2 * k + 1];
      // The factor is at least 1, as the coherence floor times 10 is 1 and f4 is never less, so
      // refinement can only raise the residual.
      T[k] =
          std::max(by2 / (r.Sb[k] * r.Sy[k] + kEps), 0.1f) * 10.0f * f4 * T[k];
      limit(k);
    }
  }

  // 15. Upper band against the lower one.
  int z = 0;
  // Counts sign changes over both frames; a pair containing an exact zero does not count.
  for (int i = 1; i < N; ++i)
    if (out[i - 1] * out[i] < 0.0f)
      ++z;
  const float zr = static_cast<float>(z) / N;
  // The split bin follows the canceller's power figure between hi and 4 * hi, and never passes n.
  // With hi = 8, a figure of 20 gives bin 20 and one of 50 gives bin 32.
  const int b =
      std::min(n, static_cast<int>(std::min(std::max(pey / 16384.0f, float(hi)),
                                            4.0f * hi)));
  float S1 = 0, S2 = 0;
  for (int k = lo; k <= b; ++k)
    S1 += std::max(Bpow[k] - residual[k], 0.0f);
  for (int k = b + 1; k <= n; ++k)
    S2 += std::max(Bpow[k] - residual[k], 0.0f);
  // Above 1 when more is left over the split than under it; S2 = 300 and S1 = 99 give 3, and every
  // bin's gain is then tripled.
  const float up = std::min(S2 / (S1 + 1.0f), 1000.0f);
  if (up > 1.0f && (!adapted || m_or > 0.05f)) {
    for (int k = 0; k <= n; ++k) {
      T[k] *= up;
      limit(k);
    }
  }

  // 16. Full-band tracker.
  float all_sum = 0, all_weighted = 0, Tb = 0, Sr = 0;
  for (int k = 1; k <= n; ++k) {
    Smooth(r.A70[k], Bpow[k] - residual[k]);
    Smooth(r.A78[k], Bpow[k]);
    all_sum += Bpow[k];
    all_weighted += r.A70[k] / (r.A78[k] + kEps) * Bpow[k];
    Tb += Bpow[k];
    Sr += std::max(Bpow[k] - residual[k], 0.0f);
  }
  Smooth(r.all_out, all_sum);
  Smooth(r.all_weighted, all_weighted);
  const float qa = r.all_weighted / (r.all_out + kEps);

  // 17. Noise floor.
  bool floor_updated = false;
  // In the dB scale used here the two power limits are about -30 and -50 dB; the quieter one also
  // needs fewer zero crossings and a weak low-band reference.
  if ((qa > 0.99f || c1 < 0.1f) && zr < 0.2f &&
      (Tb > 1073741.0f || (Tb > 10737.0f && zr < 0.1f && ratio_lo < 1.0f))) {
    r.floor_lin = (r.floor_lin + Tb) / 2.0f;
    r.floor_db = FloorDb(r.floor_lin);
    floor_updated = true;
  }

  // 18. Double talk.
  const float Lr = 10.0f * log10f(Sr * kTwoPowMinus30 + kEps);
  const float Lt = 10.0f * log10f(Tb * kTwoPowMinus30 + kEps);
  bool dt = false;
  if (Lr > -80.0f && ratio_lo > 0.0f) {
    // How many dB removing the residual takes off the output; removing half the power gives 3. A
    // small gap beside a low qa means the tracker sees echo that the residual barely removes.
    const float gap = Lt - Lr;
    if (qa < 0.1f ||
        (Lr < -40.0f &&
         ((gap < 3.0f && qa < 0.25f) || (gap < 1.5f && qa < 0.5f))) ||
        (Lr < -50.0f && gap < 1.0f && qa < 0.7f)) {
      r.dt_count++;
      dt = true;
    } else if (r.dt_count > 0) {
      // Looser limits prolong the state, each call using up one count, so five counted calls can
      // add at most five more. A call that misses these limits too clears the count.
      if ((Lr < -50.0f && qa < 0.7f) ||
          (Lr < -30.0f && gap < 6.0f && qa < 0.5f && q > qa)) {
        r.dt_count--;
        dt = true;
      } else {
        r.dt_count = 0;
      }
    }
  }

  // 19. Mode 3 stops double talk that the trends contradict.
  if (st->residual_mode == 3) {
    if (c1 < 0.9f &&
        ((q > 0.1f && q > r.prev_q) || (qa > 0.1f && qa > r.prev_qa)) &&
        (m_or < r.prev_m_or || m_nr < r.prev_m_nr)) {
      // Needs three contradicting calls in a row, as any other call returns the count to 0.
      r.stop_count += 1.0f;
      if (r.stop_count >= 3.0f) {
        r.dt_count = 0;
        dt = false;
      }
    } else {
      r.stop_count = 0;
    }
  }
  // Stored only after step 19 has compared this call with the last one.
  r.prev_q = q;
  r.prev_qa = qa;
  r.prev_m_or = m_or;
  r.prev_m_nr = m_nr;

  // 20. Full suppression.
  if (dt || c1 >= 0.98f)
    memcpy(residual, Bpow, sizeof(float) * (n + 1));

  // 21. Peak hold.
  float Sa = 0, Sb2 = 0, Sall = 0;
  for (int k = 0; k <= n; ++k) {
    // Decays by 0.6 per call, so a peak of 100 followed by zeros reads 60, then 36. H only shapes
    // the sums below and does not alter the residual.
    r.H[k] = std::max(0.6f * r.H[k], residual[k]);
    const float left = std::max(Bpow[k] - r.H[k], 0.0f);
    if (k >= lo && k <= kk)
      Sa += left;
    if (k > kk)
      Sb2 += left;
    if (k >= 1)
      Sall += left;
  }
  const float La = 10.0f * log10f(Sall * kTwoPowMinus30 + kEps);
  r.strong = 0;

  // 22-23. Suppression counter.
  int& E = r.supp_count;
  bool to_24 = false;
  if (c2 <= 0.1f && c1 <= 0.2f) {
    if (E > 0)
      E--;
    to_24 = true;
  } else {
    const int before = E;
    // With a floor of -35 dB, La = -32 adds 2, La = -42 is within 9 dB and adds 1, and La = -70
    // takes 2 away.
    const float d = La - r.floor_db;
    if (d >= 0.0f) {
      E = std::min(E + 2, 20);
    } else if (La > -30.0f || r.floor_db - La <= 9.0f) {
      E = std::min(E + 1, 20);
    } else if (La <= -60.0f) {
      if (E > 0)
        E = std::max(E - 2, 0);
    } else if (La <= -40.0f) {
      if ((c2 >= 0.15f && m_or >= 0.1f) || ratio_lo >= 1.0f) {
        if (E > 0)
          E = std::max(E - 2, 0);
      } else if (E > 0) {
        E++;
      }
    } else if (ratio_lo < 1.0f) {
      E = std::min(E + 1, 20);
    } else if (E > 0) {
      E--;
    }
    if (before == 0 && E == 0)
      to_24 = true;
  }
  if (!to_24) {
    if (E >= 5)
      r.strong = 1;
    // Without fresh evidence the floor drops by 3 dB per call, though its dB figure stops at -40.
    if (!floor_updated && E > 0) {
      r.floor_lin /= 2.0f;
      r.floor_db = FloorDb(r.floor_lin);
    }
  }

  // 24. A strong upper band ends the strong-residual state; otherwise that
  // state falls back to the first pass.
  if (Sb2 / (Sa + 1.0f) > 2.0f) {
    r.strong = 0;
    if (E < 5)
      E = 0;
    else
      E -= 5;
  } else if (r.strong) {
    // Comes after step 20, so it also undoes full suppression. The first pass is the mildest of
    // the estimates, which lets more of the output through.
    memcpy(residual, r.first_pass.get(), sizeof(float) * (n + 1));
  }

  r.double_talk = dt;
  r.floor_updated = floor_updated;
  r.q = q;
  r.qa = qa;
  r.m_or = m_or;
  r.gmax = gmax;
  r.sel = sel;
  r.lo = lo;
  r.hi = hi;
  r.kk = kk;
}

// Reads without changing the state. The correlations and countdown come from the canceller's own
// fields, the rest from the estimator's.
void mdf_residual_probe_for_testing(const MdfState* st, MdfResidualProbe* p) {
  const MdfResidualFields& r = st->res;
  p->c1 = st->c1;
  p->c2 = st->c2;
  p->q = r.q;
  p->qa = r.qa;
  p->m_or = r.m_or;
  p->gmax = r.gmax;
  p->floor_db = r.floor_db;
  p->floor_updated = r.floor_updated;
  p->double_talk = r.double_talk;
  p->dt_count = r.dt_count;
  p->supp_count = r.supp_count;
  p->strong = r.strong;
  p->boost_count = r.boost_count;
  p->countdown = st->countdown;
  p->hold = r.hold;
  p->far_hang = r.far_hang;
  const int bins = st->n + 1;
  bool finite = true;
  auto check = [&](const float* v, int count) {
    for (int i = 0; i < count; ++i)
      finite = finite && std::isfinite(v[i]);
  };
  // Covers the arrays that carry over between calls; a NaN in one of these averages would persist
  // through the smoothing.
  for (const MdfFloats* a : {&r.Snn, &r.Soo, &r.Srr, &r.Sb, &r.Sy, &r.A60,
                             &r.A58, &r.A70, &r.A78, &r.H, &r.first_pass})
    check(a->get(), bins);
  for (const MdfFloats* a : {&r.Snr, &r.Sor, &r.Sby})
    check(a->get(), 2 * bins);
  const float scalars[] = {
      r.level_avg, r.lo_out,   r.lo_weighted, r.all_out, r.all_weighted,
      r.floor_lin, r.floor_db, r.prev_q,      r.prev_qa, r.prev_m_or,
      r.prev_m_nr, r.q,        r.qa,          r.m_or,    r.gmax,
      r.sel,       st->c1,     st->c2};
  check(scalars, sizeof(scalars) / sizeof(scalars[0]));
  p->finite = finite;
  // Borrowed pointers into the state: the next estimate overwrites their contents, and they must
  // not outlive it.
  p->bpow = r.Bpow.get();
  p->first_pass = r.first_pass.get();
  p->snn = r.Snn.get();
  p->srr = r.Srr.get();
  p->sel = r.sel;
  p->lo = r.lo;
  p->hi = r.hi;
  p->kk = r.kk;
}
