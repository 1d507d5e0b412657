#include "apm/audio_processing/common/real_fft.h"

#include <math.h>
#include <string.h>

#include "apm/audio_processing/common/split_radix_fft.h"

using webrtc::ApmRfft;
using webrtc::ComplexBitReverse;
using webrtc::kOptRfftMaxSize;
using webrtc::OptRfftConfig;
using webrtc::Radix2Stage;
using webrtc::Radix4Scalar;
using webrtc::Radix4Stages;
using webrtc::RealForwardStep;

namespace {

// The tables take the angle in single precision and its cosine and sine in
// double precision, as the reference tables do.
inline double Cos(float angle) {
  return ::cos(static_cast<double>(angle));
}
inline double Sin(float angle) {
  return ::sin(static_cast<double>(angle));
}

// The bit-reversal offsets of the reference layout, kept in the work table.
void BitReversalTable(int n, int32_t* ip) {
  ip[0] = 0;
  int l = n;
  int m = 1;
  while ((m << 3) < l) {
    l >>= 1;
    for (int j = 0; j < m; ++j)
      ip[m + j] = ip[j] + l;
    m <<= 1;
  }
}

void MakeTwiddles(int nw, int32_t* ip, float* w) {
  ip[0] = nw;
  ip[1] = 1;
  if (nw <= 2)
    return;
  const int nwh = nw >> 1;
  const float delta = atanf(1.0f) / nwh;
  w[0] = 1;
  w[1] = 0;
  w[nwh] = static_cast<float>(Cos(delta * nwh));
  w[nwh + 1] = w[nwh];
  for (int j = 2; j < nwh; j += 2) {
    const float x = static_cast<float>(Cos(delta * j));
    const float y = static_cast<float>(Sin(delta * j));
    w[j] = x;
    w[j + 1] = y;
    w[nw - j] = y;
    w[nw - j + 1] = x;
  }
  BitReversalTable(nw, ip + 2);
  ComplexBitReverse(nw, w);
}

void MakeCosines(int nc, int32_t* ip, float* c) {
  ip[1] = nc;
  if (nc <= 1)
    return;
  const int nch = nc >> 1;
  const float delta = atanf(1.0f) / nch;
  c[0] = static_cast<float>(Cos(delta * nch));
  c[nch] = 0.5f * c[0];
  for (int j = 1; j < nch; ++j) {
    c[j] = static_cast<float>(0.5 * Cos(delta * j));
    c[nc - j] = static_cast<float>(0.5 * Sin(delta * j));
  }
}

void ComplexForward(int n, float* a, const float* w) {
  const int l = Radix4Stages(n, a, w);
  if ((l << 2) == n) {
    for (int j = 0; j < l; j += 2)
      Radix4Scalar::Butterfly(a, j, l);
  } else {
    Radix2Stage(l, a);
  }
}

// Undoes RealForwardStep: each pair (j, n - j) keeps its sum of real parts
// and its difference of imaginary parts, and the post-processing multiplied
// the other two combinations by a unit complex factor, which the conjugate
// factor reverses.
void RealPreProcess(int n, float* a, int nc, const float* c) {
  const int m = n >> 1;
  const int ks = 2 * nc / m;
  int kk = 0;
  for (int j = 2; j < m; j += 2) {
    const int k = n - j;
    kk += ks;
    const float cr = 2 * c[nc - kk];  // 1 - 2 wkr
    const float ci = -2 * c[kk];      // -2 wki
    const float pr = a[j] - a[k];
    const float pi = a[j + 1] + a[k + 1];
    const float xr = pr * cr + pi * ci;
    const float xi = pi * cr - pr * ci;
    const float sum = a[j] + a[k];
    const float diff = a[j + 1] - a[k + 1];
    a[j] = 0.5f * (sum + xr);
    a[k] = 0.5f * (sum - xr);
    a[j + 1] = 0.5f * (diff + xi);
    a[k + 1] = 0.5f * (xi - diff);
  }
}

void NegateImaginary(int n, float* a) {
  for (int j = 1; j < n; j += 2)
    a[j] = -a[j];
}

bool ValidSize(int n) {
  return n >= 4 && n <= kOptRfftMaxSize && (n & (n - 1)) == 0;
}

void Forward(int n, float* a, int nw, int nc, const float* w) {
  if (n > 4) {
    ComplexBitReverse(n, a);
    ComplexForward(n, a, w);
    RealForwardStep(n, a, nc, w + nw);
  } else {
    ComplexForward(n, a, w);
  }
  const float x0 = a[0] - a[1];
  a[0] += a[1];
  a[1] = x0;
}

// The inverse of Forward times n / 2: the half-length complex transform is
// inverted as the conjugate of the forward transform of the conjugate.
void Inverse(int n, float* a, int nw, int nc, const float* w) {
  const float re = 0.5f * (a[0] + a[1]);
  a[1] = 0.5f * (a[0] - a[1]);
  a[0] = re;
  if (n > 4)
    RealPreProcess(n, a, nc, w + nw);
  NegateImaginary(n, a);
  if (n > 4)
    ComplexBitReverse(n, a);
  ComplexForward(n, a, w);
  NegateImaginary(n, a);
}

}  // namespace

int opt_rfftcfg(OptRfftConfig* cfg, int n) {
  memset(cfg, 0, sizeof(*cfg));
  if (n < 4 || n > kOptRfftMaxSize || (n & (n - 1)) != 0)
    return -1;
  cfg->n = n;
  cfg->scale = 1.0f / static_cast<float>(n / 2);
  const int nw = n >> 2;
  MakeTwiddles(nw, cfg->work, cfg->table);
  const int nc = n >> 2;
  MakeCosines(nc, cfg->work, cfg->table + nw);
  // The table for the data's own bit reversal, as the transform uses it.
  BitReversalTable(n, cfg->work + 2);
  return 0;
}

int opt_rfft(const OptRfftConfig* cfg, float* a, int n) {
  if (cfg == nullptr || cfg->n == 0 || n != cfg->n)
    return -1;
  Forward(n, a, cfg->work[0], cfg->work[1], cfg->table);
  return 0;
}

void opt_rfft_unpack(float* re, float* im, const float* packed, int n) {
  const int half = n / 2;
  re[0] = packed[0];
  im[0] = 0;
  re[half] = packed[1];
  im[half] = 0;
  for (int k = 1; k < half; ++k) {
    re[k] = packed[2 * k];
    im[k] = -packed[2 * k + 1];
  }
  for (int k = half + 1; k < n; ++k) {
    re[k] = re[n - k];
    im[k] = -im[n - k];
  }
}

int ooura_rdft(int n, int direction, float* a, uint64_t* work, float* w) {
  if (!ValidSize(n) || (direction != 1 && direction != -1))
    return -1;
  // Tables built for a size serve every smaller size too.
  int32_t ip[2 + 64];
  if (n > static_cast<int>(work[0] << 2)) {
    MakeTwiddles(n >> 2, ip, w);
    work[0] = n >> 2;
  }
  if (n > static_cast<int>(work[1] << 2)) {
    MakeCosines(n >> 2, ip, w + work[0]);
    work[1] = n >> 2;
  }
  const int nw = static_cast<int>(work[0]);
  const int nc = static_cast<int>(work[1]);
  if (direction == 1)
    Forward(n, a, nw, nc, w);
  else
    Inverse(n, a, nw, nc, w);
  return 0;
}

int rfft_init(ApmRfft* state, int n) {
  state->n = 0;
  state->work[0] = state->work[1] = 0;
  if (!ValidSize(n))
    return -1;
  memset(state->data, 0, sizeof(float) * n);
  // Building the tables is the first transform's side effect.
  ooura_rdft(n, 1, state->data, state->work, state->table);
  memset(state->data, 0, sizeof(float) * n);
  state->n = n;
  return 0;
}

int rfft_forward(ApmRfft* state, const float* in, float* out) {
  const int n = state->n;
  if (!ValidSize(n))
    return -1;
  float* d = state->data;
  memcpy(d, in, sizeof(float) * n);
  ooura_rdft(n, 1, d, state->work, state->table);
  const float scale = 1.0f / static_cast<float>(n);
  out[0] = d[0] * scale;
  out[n - 1] = d[1] * scale;
  // The transform's odd words hold minus the imaginary parts.
  for (int k = 1; k < n / 2; ++k) {
    out[2 * k - 1] = d[2 * k] * scale;
    out[2 * k] = -d[2 * k + 1] * scale;
  }
  return 0;
}

int rfft_inverse(ApmRfft* state, const float* in, float* out) {
  const int n = state->n;
  if (!ValidSize(n))
    return -1;
  float* d = state->data;
  const float scale = static_cast<float>(n);
  d[0] = in[0] * scale;
  d[1] = in[n - 1] * scale;
  for (int k = 1; k < n / 2; ++k) {
    d[2 * k] = in[2 * k - 1] * scale;
    d[2 * k + 1] = -in[2 * k] * scale;
  }
  ooura_rdft(n, -1, d, state->work, state->table);
  const float back = 2.0f / static_cast<float>(n);
  for (int i = 0; i < n; ++i)
    out[i] = d[i] * back;
  return 0;
}
