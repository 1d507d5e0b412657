#include "nexa/matrix/nexa_jacobi_svd.h"

#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <optional>
#include <random>
#include <utility>

#include "nexa/nexa_base.h"

namespace {

// Completing a left vector gives up after this many random starts (none
// of norm above minval found: nu > m, or m = 0); the row is then zero.
constexpr int kSvdCompletionAttempts = 100;

// The seed every completion starts from, so one input always gets the same
// vectors. Each call has its own generator: no state shared across calls.
constexpr uint32_t kSvdCompletionSeed = 0x12345678;

double SvdHypot(double x, double y) {
  x = fabs(x);
  y = fabs(y);
  if (x > y) {
    const double r = y / x;
    return x * sqrt(1.0 + r * r);
  }
  if (y > 0) {
    const double r = x / y;
    return y * sqrt(1.0 + r * r);
  }
  return 0.0;
}

template <typename T>
double SvdDot(const T* a, const T* b, int m) {
  double s = 0;
  for (int k = 0; k < m; ++k)
    s += static_cast<double>(a[k]) * b[k];
  return s;
}

// The factor stays in double: for a float row of denormal length it would
// overflow to infinity.
template <typename T>
void SvdScale(T* row, int m, double scale) {
  for (int k = 0; k < m; ++k)
    row[k] = static_cast<T>(row[k] * scale);
}

template <typename T>
void SvdRotate(T* ri, T* rj, int len, T c, T s, double* sum_i, double* sum_j) {
  double a = 0, b = 0;
  for (int k = 0; k < len; ++k) {
    const T t0 = c * ri[k] + s * rj[k];
    const T t1 = -s * ri[k] + c * rj[k];
    ri[k] = t0;
    rj[k] = t1;
    a += static_cast<double>(t0) * t0;
    b += static_cast<double>(t1) * t1;
  }
  if (sum_i) {
    *sum_i = a;
    *sum_j = b;
  }
}

template <typename T>
void JacobiSvd(T* B,
               int b_step,
               T* Wout,
               T* Vt,
               int vt_step,
               int m,
               int n,
               int nu,
               double minval,
               T eps) {
  const int bs = b_step / static_cast<int>(sizeof(T));
  const int vs = vt_step / static_cast<int>(sizeof(T));
  // Small matrices (the pose solver's 3x3) keep their norms on the stack:
  // the allocation would cost more than the decomposition.
  double small[16];
  double* W =
      n <= 16 ? small
              : static_cast<double*>(nexa_malloc(int64_t{n} * sizeof(double)));
  if (!W)
    return;
  auto release = [&] {
    if (W != small)
      nexa_free(W);
  };
  for (int i = 0; i < n; ++i) {
    W[i] = SvdDot(B + int64_t{i} * bs, B + int64_t{i} * bs, m);
    if (Vt) {
      T* v = Vt + int64_t{i} * vs;
      for (int k = 0; k < n; ++k)
        v[k] = k == i ? T(1) : T(0);
    }
  }
  const int max_sweeps = std::max(m, 30);
  for (int sweep = 0; sweep < max_sweeps && n > 1; ++sweep) {
    bool changed = false;
    for (int i = 0; i < n - 1; ++i) {
      for (int j = i + 1; j < n; ++j) {
        T* ri = B + int64_t{i} * bs;
        T* rj = B + int64_t{j} * bs;
        double p = SvdDot(ri, rj, m);
        const double a = W[i], b = W[j];
        if (fabs(p) <= static_cast<double>(eps) * sqrt(a * b))
          continue;
        p *= 2.0;
        const double beta = a - b;
        const double gamma = SvdHypot(p, beta);
        double c, s;
        if (beta < 0) {
          s = sqrt((gamma - beta) * 0.5 / gamma);
          c = p / (gamma * s * 2.0);
        } else {
          c = sqrt((gamma + beta) / (gamma * 2.0));
          s = p / (gamma * c * 2.0);
        }
        const T ct = static_cast<T>(c), st = static_cast<T>(s);
        SvdRotate(ri, rj, m, ct, st, &W[i], &W[j]);
        if (Vt) {
          SvdRotate<T>(Vt + int64_t{i} * vs, Vt + int64_t{j} * vs, n, ct, st,
                       nullptr, nullptr);
        }
        changed = true;
      }
    }
    if (!changed)
      break;
  }
  for (int i = 0; i < n; ++i)
    W[i] = sqrt(SvdDot(B + int64_t{i} * bs, B + int64_t{i} * bs, m));
  for (int i = 0; i < n - 1; ++i) {
    int k = i;
    for (int q = i + 1; q < n; ++q) {
      if (W[q] > W[k])
        k = q;
    }
    if (k == i)
      continue;
    std::swap(W[i], W[k]);
    if (Vt) {
      std::swap_ranges(B + int64_t{i} * bs, B + int64_t{i} * bs + m,
                       B + int64_t{k} * bs);
      std::swap_ranges(Vt + int64_t{i} * vs, Vt + int64_t{i} * vs + n,
                       Vt + int64_t{k} * vs);
    }
  }
  for (int i = 0; i < n; ++i)
    Wout[i] = static_cast<T>(W[i]);
  if (!Vt) {
    release();
    return;
  }
  // Seeded on first use: most calls complete no row, and seeding the
  // generator costs more than a small decomposition.
  std::optional<std::mt19937> rng;
  const T unit = m > 0 ? static_cast<T>(1.0 / m) : T(0);
  for (int i = 0; i < nu; ++i) {
    T* ri = B + int64_t{i} * bs;
    double sd = i < n ? W[i] : 0.0;
    for (int attempt = 0; sd <= minval && attempt < kSvdCompletionAttempts;
         ++attempt) {
      if (!rng)
        rng.emplace(kSvdCompletionSeed);
      for (int k = 0; k < m; ++k)
        ri[k] = ((*rng)() & 256) ? unit : -unit;
      for (int pass = 0; pass < 2; ++pass) {
        for (int j = 0; j < i; ++j) {
          const T* rj = B + int64_t{j} * bs;
          double d = SvdDot(ri, rj, m);
          if constexpr (sizeof(T) == 4)
            d = static_cast<float>(d);
          const T dt = static_cast<T>(d);
          for (int k = 0; k < m; ++k)
            ri[k] -= dt * rj[k];
        }
        double l = 0;
        for (int k = 0; k < m; ++k)
          l += fabs(static_cast<double>(ri[k]));
        // A residue at rounding level is no direction of its own: scaling
        // it up would hand back a vector that is not orthogonal.
        const double scale = l > static_cast<double>(eps) * 100 ? 1.0 / l : 0;
        SvdScale(ri, m, scale);
      }
      sd = sqrt(SvdDot(ri, ri, m));
    }
    // A row that never got above minval becomes zero rather than
    // infinities.
    SvdScale(ri, m, sd > minval && sd > 0 ? 1.0 / sd : 0.0);
  }
  release();
}

}  // namespace

void jacobi_svd_dec_real64(double* b,
                           int b_step,
                           double* w,
                           double* vt,
                           int vt_step,
                           int m,
                           int n,
                           int nu,
                           double minval,
                           double eps) {
  JacobiSvd<double>(b, b_step, w, vt, vt_step, m, n, nu, minval, eps);
}

void jacobi_svd_dec_real32(float* b,
                           int b_step,
                           float* w,
                           float* vt,
                           int vt_step,
                           int m,
                           int n,
                           int nu,
                           double minval,
                           float eps) {
  JacobiSvd<float>(b, b_step, w, vt, vt_step, m, n, nu, minval, eps);
}
