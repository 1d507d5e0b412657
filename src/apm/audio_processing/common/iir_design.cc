/*
 * Designs a Chebyshev type II low-pass as digital sections. cheby2_lowpass places the poles and
 * zeros of each analog section, scaled by the pre-warped pass band edge, and hands them to
 * bilinear, which substitutes for s and normalises. The work is done in double and narrowed to
 * float only when a section is stored.
 */
#include "apm/audio_processing/common/iir_design.h"

#include <math.h>

using webrtc::kBilinearMaxOrder;

int bilinear(const double* num,
             const double* den,
             double* bz,
             double* az,
             int n) {
  if (n < 1 || n > kBilinearMaxOrder)
    return -1;
  // Row k: coefficients of (1 - z^-1)^k (1 + z^-1)^(n - k).
  double rows[kBilinearMaxOrder + 1][kBilinearMaxOrder + 1] = {};
  // For n = 2 the rows become 1, 2, 1; then 1, 0, -1; then 1, -2, 1.
  for (int k = 0; k <= n; ++k) {
    double* r = rows[k];
    r[0] = 1;
    int len = 1;
    for (int f = 0; f < n; ++f) {
      const double sign = f < k ? -1.0 : 1.0;
      // Running downwards keeps r[i - 1] at its value before this factor.
      for (int i = len; i > 0; --i)
        r[i] += sign * r[i - 1];
      ++len;
    }
  }
  double tb[kBilinearMaxOrder + 1] = {};
  double ta[kBilinearMaxOrder + 1] = {};
  for (int i = 0; i <= n; ++i) {
    for (int k = 0; k <= n; ++k) {
      tb[i] += num[k] * rows[k][i];
      ta[i] += den[k] * rows[k][i];
    }
  }
  if (ta[0] == 0)
    return -1;
  const double a0 = ta[0];
  for (int i = 0; i <= n; ++i) {
    bz[i] = tb[i] / a0;
    az[i] = ta[i] / a0;
  }
  return 0;
}

void cheby2_lowpass(int order,
                    float* b,
                    float* a,
                    double fp,
                    double fs,
                    double as_db) {
  if (order < 2)
    return;
  // The transform ties f cycles per sample to the analog frequency tan(pi f), so edges placed
  // there land on fp and fs.
  const double wp = tan(M_PI * fp);
  const double ws = tan(M_PI * fs);
  const double g = ws / wp;
  const double c = pow(10.0, as_db / 20.0);
  const double d = pow(sqrt(c * c - 1) + c, 1.0 / order);
  // For a positive as_db d exceeds 1 and sh is negative, which puts the poles in the left
  // half-plane.
  const double sh = (1 / d - d) / 2;
  const double ch = (1 / d + d) / 2;
  const int sections = (order + 1) / 2;
  for (int m = 1; m <= sections; ++m) {
    const double theta = (2 * m - 1) * M_PI / (2 * order);
    const double t = ch * cos(theta);
    const double u = sh * sin(theta);
    const double v = t * t + u * u;
    const double up = g * u / v;
    double num[3] = {0, 0, 0};
    double den[3] = {0, 0, 0};
    double bz[3] = {0, 0, 0};
    double az[3] = {0, 0, 0};
    if (2 * m <= order) {
      const double tp = -g * t / v;
      const double p = tp * tp + up * up;
      // The zeros lie at ws / cos(theta) on the imaginary axis, so not below the stop band edge.
      const double w = (g / cos(theta)) * (g / cos(theta));
      num[0] = p;
      num[2] = p / w / (wp * wp);
      den[0] = p;
      den[1] = -2 * up / wp;
      den[2] = 1 / (wp * wp);
      bilinear(num, den, bz, az, 2);
    } else {
      // The first-order section of an odd order. Transformed as a second
      // order it would gain a pole at z = -1 that only rounding cancels;
      // transformed as what it is, it stays stable.
      num[0] = -up;
      den[0] = -up;
      den[1] = 1 / wp;
      bilinear(num, den, bz, az, 1);
    }
    for (int k = 0; k < 3; ++k) {
      b[3 * (m - 1) + k] = static_cast<float>(bz[k]);
      a[3 * (m - 1) + k] = static_cast<float>(az[k]);
    }
  }
}
