/*
 * Minimises a function of several variables without derivatives, by line searches along a set of
 * directions that it keeps improving. PraxisMinimize checks its input, builds one Praxis object
 * and calls Run, which alternates line searches, replacement of a direction by the net movement, a
 * step along a curve through past points and fresh axes from PraxisMinFit. The searches share the
 * point x_, its value fx_, the direction columns v_ and their curvatures d_, so these must change
 * together. The run ends when steps have stayed small long enough or the decomposition fails.
 */
#include "marlo/algorithm/praxis_minimize.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "marlo/engine/logger.h"

namespace marlo {
namespace algorithm {
namespace {

// Out of single-precision range on purpose: they act as 0 and +infinity.
const float kPraxisVsmall =
    static_cast<float>(static_cast<double>(kPraxisSmall) * kPraxisSmall);
const float kPraxisVlarge = 1.0f / kPraxisVsmall;

// Scaling by the larger part keeps the squares in range: for 3 and 4, r is 0.75 and the result 4 *
// 1.25 = 5. Two zeros return early, since 0 / 0 would give NaN.
float PraxisHypot(float a, float b) {
  const float x = fabsf(a), y = fabsf(b);
  const float big = std::max(x, y), tiny = std::min(x, y);
  if (big == 0.0f)
    return 0.0f;
  const float r = tiny / big;
  return big * sqrtf(1.0f + r * r);
}

std::string PraxisFormat(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
std::string PraxisFormat(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  return line;
}

// State of one run. x_ is the caller's array, changed in place, and print_ is a reference, so both
// must outlive the object. Run does not clear v_, d_, kt_ or illc_ and relies on a freshly built
// object.
class Praxis {
 public:
  Praxis(int n,
         int prin,
         float* x,
         const void* context,
         PraxisFunction f,
         const PraxisPrinter& print)
      : n_(n),
        prin_(prin),
        x_(x),
        context_(context),
        f_(f),
        print_(print),
        v_(static_cast<size_t>(n) * n, 0.0f),
        d_(n, 0.0f),
        q0_(n),
        q1_(n),
        y_(n, 0.0f),
        z_(n, 0.0f),
        scratch_(n) {}

  float Run(float t0, float h0, PraxisOutcome* outcome);

 private:
  float& V(int row, int col) { return v_[row + static_cast<size_t>(col) * n_]; }
  float Norm(const float* a) const {
    float s = 0.0f;
    for (int i = 0; i < n_; ++i)
      s += a[i] * a[i];
    return sqrtf(s);
  }
  float LineValue(int j, float l);
  void LineMinimize(int j, int nits, float* d2, float* x1, float f1, bool fk);
  void QuadStep();
  void SortAxes();
  void Print(const std::string& text) {
    if (print_)
      print_(text);
    else
      MARLO_LOG(4, "%s", text.c_str());
  }
  void PrintState();
  void PrintVector(const char* title, const float* a);
  void PrintMatrix(const char* title);

  const int n_;
  const int prin_;
  float* x_;
  const void* context_;
  PraxisFunction f_;
  const PraxisPrinter& print_;
  std::vector<float> v_;  // column-major: column j is direction j
  // During the searches d_[j] is half the second derivative along column j, with 0 for not yet
  // measured. y_ holds the start of a pass and then its displacement, z_ the random steps, and
  // scratch_ the trial point, so that x_ stays intact.
  std::vector<float> d_, q0_, q1_, y_, z_, scratch_;
  // fx_ belongs to x_ and qf1_ to q1_. h_ caps the predicted step, and dmin_ stands in for an
  // unknown curvature.
  float fx_ = 0, qf1_ = 0, t_ = 0, t2_ = 0, h_ = 0, ldt_ = 0, dmin_ = 0;
  float qa_ = 0, qb_ = 0, qc_ = 0, qd0_ = 0, qd1_ = 0;
  int nl_ = 0, nf_ = 0, kt_ = 0;
  bool illc_ = false;
  int32_t seed_ = kPraxisSeed;
};

// Evaluates the objective at l without moving x_. For j < 0 the weights interpolate three points:
// l = -qd0_ gives q0_, l = 0 gives x_ and l = qd1_ gives q1_. Both distances must be non-zero.
float Praxis::LineValue(int j, float l) {
  float* point = scratch_.data();
  if (j >= 0) {
    for (int i = 0; i < n_; ++i)
      point[i] = x_[i] + l * V(i, j);
  } else {
    qa_ = l * (l - qd1_) / ((qd0_ + qd1_) * qd0_);
    qb_ = -(l + qd0_) * (l - qd1_) / (qd1_ * qd0_);
    qc_ = (l + qd0_) * l / (qd1_ * (qd0_ + qd1_));
    for (int i = 0; i < n_; ++i)
      point[i] = qa_ * q0_[i] + qb_ * x_[i] + qc_ * q1_[i];
  }
  ++nf_;
  return f_(point, n_, context_);
}

// One line minimisation along direction j (or, for j < 0, the parabolic
// curve through q0, x and q1).
void Praxis::LineMinimize(int j,
                          int nits,
                          float* d2,
                          float* x1,
                          float f1,
                          bool fk) {
  // On entry *x1 is a trial step, with f1 as its value if fk is set. On return *x1 is the step
  // taken and *d2 the updated half second derivative.
  const float sf1 = f1;
  const float sx1 = *x1;
  int k = 0;
  float xm = 0.0f;
  const float f0 = fx_;
  float fm = fx_;
  bool dz = *d2 < kPraxisMachEps;

  float s = Norm(x_);
  const float temp = dz ? dmin_ : *d2;
  // The shortest trial step grows with the size of fx_ and shrinks with curvature, so that
  // differences stand out from rounding. The cap of 0.01 * h_ comes last and wins over the floor.
  float t2 = kPraxisM4 * sqrtf(fabsf(fx_) / temp + s * ldt_) + kPraxisM2 * ldt_;
  s = kPraxisM4 * s + t_;
  if (dz && s < t2)
    t2 = s;
  t2 = std::max(t2, kPraxisSmall);
  t2 = std::min(t2, 0.01f * h_);

  if (fk && f1 <= fm) {
    xm = *x1;
    fm = f1;
  }
  // A supplied value is of no use if its step is too short, so a new trial is made at distance t2
  // on the same side.
  if (!fk || fabsf(*x1) < t2) {
    *x1 = *x1 >= 0.0f ? t2 : -t2;
    f1 = LineValue(j, *x1);
  }
  if (f1 <= fm) {
    xm = *x1;
    fm = f1;
  }

  float x2 = 0.0f, f2 = 0.0f;
  for (bool again = true; again;) {
    again = false;
    // Two trials and f0 fit the parabola f0 + d1 * x + *d2 * x * x. The second trial goes to the
    // other side if the first went uphill, else twice as far. For (x - 3)^2 and *x1 = 1: f0 = 9,
    // f1 = 4, f2 = 1, so *d2 = 1, d1 = -6 and the predicted minimum is 3.
    if (dz) {
      x2 = f0 < f1 ? -*x1 : 2.0f * *x1;
      f2 = LineValue(j, x2);
      if (f2 <= fm) {
        xm = x2;
        fm = f2;
      }
      *d2 = (x2 * (f1 - f0) - *x1 * (f2 - f0)) / ((*x1 * x2) * (*x1 - x2));
    }
    const float d1 = (f1 - f0) / *x1 - *x1 * *d2;
    dz = true;
    // Without upward curvature the parabola has no minimum, so the step goes the full h_ downhill.
    if (*d2 <= kPraxisSmall)
      x2 = d1 >= 0.0f ? -h_ : h_;
    else
      x2 = -0.5f * d1 / *d2;
    if (fabsf(x2) > h_)
      x2 = x2 <= 0.0f ? -h_ : h_;
    for (;;) {
      f2 = LineValue(j, x2);
      if (k >= nits || f2 <= f0)
        break;
      ++k;
      // The first trial went uphill and the prediction lies on the same side, so the curvature is
      // measured again, with dz now set. Otherwise the step is halved. k rises either way, which
      // limits the retries to nits.
      if (f0<f1&& * x1 * x2> 0.0f) {
        again = true;
        break;
      }
      x2 *= 0.5f;
    }
  }

  ++nl_;
  if (fm < f2)
    x2 = xm;
  else
    fm = f2;
  // The refit divides by x2 and x2 - *x1, so it is skipped when their product is tiny. The floor
  // below keeps *d2 above zero for the 1 / sqrtf in Run.
  if (fabsf(x2 * (x2 - *x1)) > kPraxisSmall)
    *d2 = (x2 * (f1 - f0) - *x1 * (fm - f0)) / ((*x1 * x2) * (*x1 - x2));
  else if (k > 0)
    *d2 = 0.0f;
  *d2 = std::max(*d2, kPraxisSmall);

  *x1 = x2;
  fx_ = fm;
  // Without fk the callers pass fx_ and a step of 0, so this fallback means staying put.
  if (sf1 < fx_) {
    fx_ = sf1;
    *x1 = sx1;
  }
  // On the curve x_ is left alone, since QuadStep works out the new point from l.
  if (j >= 0) {
    for (int i = 0; i < n_; ++i)
      x_[i] += *x1 * V(i, j);
  }
}

// Searches the curve through three recorded points, then shifts the history: q0_ takes the old
// q1_, and q1_ the current point. After the swap x_ holds the old q1_, so l = qd1_ stands for the
// current point.
void Praxis::QuadStep() {
  std::swap(fx_, qf1_);
  qd1_ = 0.0f;
  for (int i = 0; i < n_; ++i) {
    std::swap(x_[i], q1_[i]);
    qd1_ += (x_[i] - q1_[i]) * (x_[i] - q1_[i]);
  }
  qd1_ = sqrtf(qd1_);
  // A zero distance would divide by zero in the weights, and the curve is not tried before 3 * n_
  // * n_ line searches, 12 for two variables. Weights 0, 0, 1 put the current point back from q1_.
  if (qd0_ <= 0.0f || qd1_ <= 0.0f || nl_ < 3 * n_ * n_) {
    fx_ = qf1_;
    qa_ = 0.0f;
    qb_ = 0.0f;
    qc_ = 1.0f;
  } else {
    float d2 = 0.0f;
    float l = qd1_;
    LineMinimize(-1, 2, &d2, &l, qf1_, true);
    // The last trial set the weights for its own l, which need not be the one chosen.
    qa_ = l * (l - qd1_) / (qd0_ + qd1_) / qd0_;
    qb_ = -(l + qd0_) * (l - qd1_) / qd1_ / qd0_;
    qc_ = (l + qd0_) * l / qd1_ / (qd0_ + qd1_);
  }
  qd0_ = qd1_;
  for (int i = 0; i < n_; ++i) {
    const float s = q0_[i];
    q0_[i] = x_[i];
    x_[i] = qa_ * s + qb_ * x_[i] + qc_ * q1_[i];
  }
}

// Decreasing values; the first largest of the rest is taken, and columns
// move only when the position changes.
void Praxis::SortAxes() {
  for (int i = 0; i < n_ - 1; ++i) {
    int k = i;
    float s = d_[i];
    for (int j = i + 1; j < n_; ++j) {
      if (s < d_[j]) {
        k = j;
        s = d_[j];
      }
    }
    if (k > i) {
      d_[k] = d_[i];
      d_[i] = s;
      for (int r = 0; r < n_; ++r)
        std::swap(V(r, i), V(r, k));
    }
  }
}

void Praxis::PrintState() {
  Print("\n");
  Print(PraxisFormat("  Linear searches      %d\n", nl_));
  Print(PraxisFormat("  Function evaluations %d\n", nf_));
  Print(PraxisFormat("  Function value FX = %g\n", fx_));
  if (n_ <= 4 || prin_ > 2)
    PrintVector("  X:", x_);
}

void Praxis::PrintVector(const char* title, const float* a) {
  Print("\n");
  Print(PraxisFormat("%s\n", title));
  Print("\n");
  for (int i = 0; i < n_; ++i)
    Print(PraxisFormat("  %8d: %14g\n", i, a[i]));
}

void Praxis::PrintMatrix(const char* title) {
  Print("\n");
  Print(PraxisFormat("%s\n", title));
  if (n_ <= 0) {
    Print("\n");
    Print("  (None)\n");
    return;
  }
  for (int lo = 0; lo < n_; lo += 5) {
    const int hi = std::min(lo + 5, n_);
    Print("\n");
    Print("  Col:  ");
    for (int j = lo; j < hi; ++j)
      Print(PraxisFormat("  %7d     ", j));
    Print("\n");
    Print("  Row\n");
    Print("\n");
    for (int i = 0; i < n_; ++i) {
      Print(PraxisFormat("%5d:", i));
      for (int j = lo; j < hi; ++j)
        Print(PraxisFormat("  %14g", V(i, j)));
      Print("\n");
    }
  }
}

float Praxis::Run(float t0, float h0, PraxisOutcome* outcome) {
  seed_ = kPraxisSeed;
  nl_ = 0;
  nf_ = 1;
  fx_ = f_(x_, n_, context_);
  qf1_ = fx_;
  t_ = fabsf(t0) + kPraxisSmall;
  t2_ = t_;
  dmin_ = kPraxisSmall;
  h_ = std::max(h0, 100.0f * t_);
  ldt_ = h_;
  for (int i = 0; i < n_; ++i)
    V(i, i) = 1.0f;
  qa_ = qb_ = qc_ = qd0_ = qd1_ = 0.0f;
  std::copy(x_, x_ + n_, q0_.begin());
  std::copy(x_, x_ + n_, q1_.begin());
  if (prin_ > 0)
    PrintState();

  // Keeps the best point reached, for a decomposition that fails.
  std::vector<float> best(x_, x_ + n_);
  float best_fx = fx_;
  auto finish = [&](bool converged) {
    if (outcome) {
      outcome->converged = converged;
      outcome->evaluations = nf_;
      outcome->line_searches = nl_;
    }
  };

  for (;;) {
    float sf = d_[0];
    d_[0] = 0.0f;
    float s = 0.0f;
    LineMinimize(0, 2, &d_[0], &s, fx_, false);
    if (s <= 0.0f) {
      for (int i = 0; i < n_; ++i)
        V(i, 0) = -V(i, 0);
    }
    // When the first curvature changes by more than about a tenth, the others are cleared and
    // measured again. From 1 to 2 clears them, as 1 <= 1.8; from 1 to 1.05 does not.
    if (sf <= 0.9f * d_[0] || d_[0] <= 0.9f * sf) {
      for (int i = 1; i < n_; ++i)
        d_[i] = 0.0f;
    }

    for (int k = 1; k < n_; ++k) {
      std::copy(x_, x_ + n_, y_.begin());
      sf = fx_;
      if (kt_ > 0)
        illc_ = true;
      int kl = k;
      for (;;) {
        kl = k;
        float df = 0.0f;
        if (illc_) {
          for (int j = 0; j < n_; ++j) {
            const float r = PraxisUniform01(&seed_);
            // The step is random in sign, and each further small-step pass makes the t2_ part ten
            // times larger, to shake x_ out of a stall.
            z_[j] = (0.1f * ldt_ + t2_ * powf(10.0f, static_cast<float>(kt_))) *
                    (r - 0.5f);
            for (int i = 0; i < n_; ++i)
              x_[i] += z_[j] * V(i, j);
          }
          fx_ = f_(x_, n_, context_);
          ++nf_;
        }
        for (int k2 = k; k2 < n_; ++k2) {
          const float sl = fx_;
          s = 0.0f;
          LineMinimize(k2, 2, &d_[k2], &s, fx_, false);
          // sl was taken after the random step, so the plain drop would include undoing that step.
          // Curvature times the squared net movement is used instead.
          if (illc_)
            s = d_[k2] * (s + z_[k2]) * (s + z_[k2]);
          else
            s = sl - fx_;
          if (df <= s) {
            df = s;
            kl = k2;
          }
        }
        // A pass whose best gain is lost in rounding is repeated once with random steps; with
        // illc_ set the loop ends here.
        if (illc_ ||
            fabsf(static_cast<float>(100.0 * kPraxisMachEps) * fx_) <= df) {
          break;
        }
        illc_ = true;
      }
      if (k == 1 && prin_ > 1)
        PrintVector("  The second difference array:", d_.data());
      for (int k2 = 0; k2 < k; ++k2) {
        s = 0.0f;
        LineMinimize(k2, 2, &d_[k2], &s, fx_, false);
      }
      const float f1 = fx_;
      // Go back to the start of the pass and turn y_ into the net displacement. The search along
      // it then starts from the old point and reuses f1 at distance lds.
      fx_ = sf;
      float lds = 0.0f;
      for (int i = 0; i < n_; ++i) {
        const float moved = x_[i];
        x_[i] = y_[i];
        y_[i] = moved - y_[i];
        lds += y_[i] * y_[i];
      }
      lds = sqrtf(lds);
      if (lds > kPraxisSmall) {
        // The direction with the greatest drop gives way to the normalised displacement. For k = 1
        // and kl = 3, columns 1 and 2 move to 2 and 3, which frees column 1. Counting down copies
        // each column before it is overwritten.
        for (int j = kl; j > k; --j) {
          for (int i = 0; i < n_; ++i)
            V(i, j) = V(i, j - 1);
          d_[j] = d_[j - 1];
        }
        d_[k] = 0.0f;
        for (int i = 0; i < n_; ++i)
          V(i, k) = y_[i] / lds;
        LineMinimize(k, 4, &d_[k], &lds, f1, true);
        if (lds <= 0.0f) {
          lds = -lds;
          for (int i = 0; i < n_; ++i)
            V(i, k) = -V(i, k);
        }
      }
      ldt_ = std::max(kPraxisLdfac * ldt_, lds);
      if (prin_ > 0)
        PrintState();
      // A NaN value fails this test, so it cannot replace the best point.
      if (fx_ <= best_fx) {
        best_fx = fx_;
        std::copy(x_, x_ + n_, best.begin());
      }
      t2_ = kPraxisM2 * Norm(x_) + t_;
      // The increment below turns -1 into 0, so kt_ counts small-step passes in a row.
      if (ldt_ > 0.5f * t2_)
        kt_ = -1;
      ++kt_;
      if (kt_ > kPraxisKtm) {
        if (prin_ > 0)
          PrintVector("  X:", x_);
        // An objective that turned NaN ends here too: its best point is
        // handed back as a failure.
        if (isnan(fx_)) {
          std::copy(best.begin(), best.end(), x_);
          finish(false);
          return best_fx;
        }
        finish(true);
        return fx_;
      }
    }

    QuadStep();

    float dn = 0.0f;
    // Columns are scaled by 1 / sqrt(curvature), relative to the largest such factor. Curvatures 4
    // and 0.25 give 0.5 and 2, so dn = 2 and the scales are 0.25 and 1. With orthonormal columns
    // these are the singular values, and 1 / (dn * d)^2 below gives 4 and 0.25 again.
    for (int j = 0; j < n_; ++j) {
      d_[j] = 1.0f / sqrtf(d_[j]);
      dn = std::max(dn, d_[j]);
    }
    if (prin_ > 3)
      PrintMatrix("  The new direction vectors:");
    for (int j = 0; j < n_; ++j) {
      const float scale = d_[j] / dn;
      for (int i = 0; i < n_; ++i)
        V(i, j) *= scale;
    }
    // PraxisMinFit returns right singular vectors. Transposing first makes them the left ones of
    // the scaled directions, which are the principal axes.
    for (int i = 0; i < n_; ++i) {
      for (int j = i + 1; j < n_; ++j)
        std::swap(V(i, j), V(j, i));
    }
    if (!PraxisMinFit(n_, kPraxisVsmall, v_.data(), d_.data())) {
      MARLO_LOG(6, "PraxisMinimize: the QR algorithm failed to converge");
      // x_ and fx_ are intact after the failed call, and QuadStep may have improved on the saved
      // point.
      if (fx_ <= best_fx) {
        best_fx = fx_;
        std::copy(x_, x_ + n_, best.begin());
      }
      std::copy(best.begin(), best.end(), x_);
      finish(false);
      return best_fx;
    }
    for (int i = 0; i < n_; ++i) {
      const float q = dn * d_[i];
      if (q > kPraxisLarge)
        d_[i] = kPraxisVsmall;
      else if (q < kPraxisSmall)
        d_[i] = kPraxisVlarge;
      else
        d_[i] = 1.0f / (q * q);
    }
    SortAxes();
    // After sorting, the last value is the smallest and the first the largest. A very small ratio
    // turns random steps on for the next round.
    dmin_ = std::max(d_[n_ - 1], kPraxisSmall);
    if (prin_ > 1)
      PrintVector("  Principal values of the quadratic form:", d_.data());
    if (prin_ > 3)
      PrintMatrix("  The principal axes:");
    illc_ = dmin_ < kPraxisM2 * d_[0];
  }
}

}  // namespace

float PraxisUniform01(int32_t* seed) {
  if (*seed == 0)
    return 0.0f;
  // Multiplies the seed by 16807 modulo 2147483647, split so that the product fits in 32 bits. A
  // seed of 1 becomes 16807 and returns about 7.8e-6. A seed of 0 would stay 0, hence the early
  // return.
  const int32_t k = *seed / 127773;
  *seed = 16807 * (*seed - k * 127773) - k * 2836;
  if (*seed < 0)
    *seed += 2147483647;
  return static_cast<float>(static_cast<double>(*seed) * 4.656612875e-10);
}

// Singular value decomposition by reduction to two diagonals and shifted QR sweeps. On success a
// holds the right singular vectors as columns and q the singular values, unsorted. On false
// neither may be used as a result.
bool PraxisMinFit(int n, float tol, float* a, float* q) {
  auto A = [&](int row, int col) -> float& {  // 1-based, column-major
    return a[(row - 1) + static_cast<size_t>(col - 1) * n];
  };
  if (n < 1)
    return true;
  // NaN would slip through every comparison and pass for converged.
  for (size_t i = 0; i < static_cast<size_t>(n) * n; ++i) {
    if (!isfinite(a[i]))
      return false;
  }
  if (n == 1) {
    q[0] = a[0];
    a[0] = 1.0f;
    return true;
  }
  std::vector<float> e(n, 0.0f);
  float g = 0.0f, x = 0.0f;
  // Householder reduction to bidiagonal form. A reflection of a zero
  // column or row is left out: with the tolerance at 0 it would divide 0
  // by 0 and fill the matrix with NaN.
  for (int i = 1; i <= n; ++i) {
    e[i - 1] = g;
    const int l = i + 1;
    float s = 0.0f;
    for (int j = i; j <= n; ++j)
      s += A(j, i) * A(j, i);
    g = 0.0f;
    if (s > 0.0f && tol <= s) {
      const float f = A(i, i);
      // g takes the sign opposite to f so that f - g cannot cancel. For the column (3, 4): s = 25,
      // g = -5, h = -40 and A(i, i) = 8; the reflection maps the column to (-5, 0), and -5 goes to
      // q.
      g = sqrtf(s);
      if (f >= 0.0f)
        g = -g;
      const float h = f * g - s;
      A(i, i) = f - g;
      for (int j = l; j <= n; ++j) {
        float ff = 0.0f;
        for (int k = i; k <= n; ++k)
          ff += A(k, i) * A(k, j);
        ff /= h;
        for (int k = i; k <= n; ++k)
          A(k, j) += ff * A(k, i);
      }
    }
    q[i - 1] = g;
    s = 0.0f;
    for (int j = l; j <= n; ++j)
      s += A(i, j) * A(i, j);
    g = 0.0f;
    if (s > 0.0f && tol <= s) {
      float f = 0.0f;
      if (i < n)
        f = A(i, i + 1);
      g = sqrtf(s);
      if (f >= 0.0f)
        g = -g;
      const float h = f * g - s;
      if (i < n) {
        A(i, i + 1) = f - g;
        for (int jj = l; jj <= n; ++jj)
          e[jj - 1] = A(i, jj) / h;
        for (int j = l; j <= n; ++j) {
          float ss = 0.0f;
          for (int k = l; k <= n; ++k)
            ss += A(j, k) * A(i, k);
          for (int k = l; k <= n; ++k)
            A(j, k) += ss * e[k - 1];
        }
      }
    }
    // The largest sum sets the scale of epsx, at or below which an element counts as zero.
    x = std::max(x, fabsf(q[i - 1]) + fabsf(e[i - 1]));
  }

  // Accumulation of the right-hand transformations.
  A(n, n) = 1.0f;
  g = e[n - 1];
  int l = n;
  for (int i = n - 1; i >= 1; --i) {
    if (g != 0.0f) {
      // A(i, l) still holds f - g, so this product gives h again. Working upward, each reflection
      // touches only the block already built.
      const float h = A(i, l) * g;
      for (int j = l; j <= n; ++j)
        A(j, i) = A(i, j) / h;
      for (int j = l; j <= n; ++j) {
        float s = 0.0f;
        for (int k = l; k <= n; ++k)
          s += A(i, k) * A(k, j);
        for (int k = l; k <= n; ++k)
          A(k, j) += s * A(k, i);
      }
    }
    for (int j = l; j <= n; ++j) {
      A(i, j) = 0.0f;
      A(j, i) = 0.0f;
    }
    A(i, i) = 1.0f;
    g = e[i - 1];
    l = i;
  }

  // Diagonalisation of the bidiagonal form.
  const float epsx = static_cast<float>(kPraxisMachEps * x);
  for (int kk = 1; kk <= n; ++kk) {
    const int k = n + 1 - kk;
    for (int kt = 1;; ++kt) {
      if (kt > kPraxisQrIterations) {
        e[k - 1] = 0.0f;
        return false;
      }
      int l2 = k;
      bool skip = false;
      // Looks upward for the start of the block that ends at k. e(1) is 0, so the search stops at
      // l2 = 1 at the latest.
      for (int ll2 = 1; ll2 <= k; ++ll2) {
        l2 = k + 1 - ll2;
        if (fabsf(e[l2 - 1]) <= epsx) {
          skip = true;
          break;
        }
        if (l2 > 1 && fabsf(q[l2 - 2]) <= epsx)
          break;
      }
      // Cancellation of e(l2) when q(l2 - 1) is negligible.
      if (!skip) {
        // These rotations act from the left, so they change q and e but not A, which collects
        // right-hand ones only.
        float c = 0.0f, s = 1.0f;
        for (int i = l2; i <= k; ++i) {
          const float f = s * e[i - 1];
          e[i - 1] = c * e[i - 1];
          if (fabsf(f) <= epsx)
            break;
          float gg = q[i - 1];
          float h = PraxisHypot(f, gg);
          q[i - 1] = h;
          if (h == 0.0f) {
            gg = 1.0f;
            h = 1.0f;
          }
          c = gg / h;
          s = -f / h;
        }
      }
      float z = q[k - 1];
      // e(k) is negligible, so q(k) has settled. Flipping its vector lets a negative value become
      // positive.
      if (l2 == k) {
        if (z < 0.0f) {
          q[k - 1] = -z;
          for (int i = 1; i <= n; ++i)
            A(i, k) = -A(i, k);
        }
        break;
      }
      // Shift from the bottom 2 × 2 minor.
      float xx = q[l2 - 1];
      float y = q[k - 2];
      float gg = e[k - 2];
      float h = e[k - 1];
      float f = ((y - z) * (y + z) + (gg - h) * (gg + h)) / (2.0f * h * y);
      gg = PraxisHypot(f, 1.0f);
      const float temp = f < 0.0f ? f - gg : f + gg;
      f = ((xx - z) * (xx + z) + h * (y / temp - h)) / xx;
      // The next QR transformation.
      float c = 1.0f, s = 1.0f;
      // Each step rotates from the right, also in columns i - 1 and i of A, then from the left,
      // which pushes the stray element down the block.
      for (int i = l2 + 1; i <= k; ++i) {
        gg = e[i - 1];
        y = q[i - 1];
        h = s * gg;
        gg = gg * c;
        z = PraxisHypot(f, h);
        e[i - 2] = z;
        // With f and h both 0 this gives c = 1 and s = 0, a rotation that changes nothing.
        if (z == 0.0f) {
          f = 1.0f;
          z = 1.0f;
        }
        c = f / z;
        s = h / z;
        f = xx * c + gg * s;
        gg = -xx * s + gg * c;
        h = y * s;
        y = y * c;
        for (int j = 1; j <= n; ++j) {
          const float p = A(j, i - 1);
          const float r = A(j, i);
          A(j, i - 1) = p * c + r * s;
          A(j, i) = -p * s + r * c;
        }
        z = PraxisHypot(f, h);
        q[i - 2] = z;
        if (z == 0.0f) {
          f = 1.0f;
          z = 1.0f;
        }
        c = f / z;
        s = h / z;
        f = c * gg + s * y;
        xx = -s * gg + c * y;
      }
      // The first step wrote to e(l2), which must be 0 as the border of the block.
      e[l2 - 1] = 0.0f;
      e[k - 1] = f;
      q[k - 1] = xx;
    }
  }
  return true;
}

// x is the start on entry and the result on return. outcome may be null, and a higher prin prints
// more.
float PraxisMinimize(int n,
                     int prin,
                     float* x,
                     const void* context,
                     PraxisFunction f,
                     float t0,
                     float h0,
                     PraxisOutcome* outcome,
                     const PraxisPrinter& print) {
  if (!x || !f || n < 2) {
    // The inner loop that ends the method is empty below two variables.
    MARLO_LOG(6, "PraxisMinimize: needs two or more variables (n = %d)", n);
    if (outcome)
      *outcome = PraxisOutcome{false, 0, 0};
    // One variable gets its start value back without a search; NAN means that nothing could be
    // evaluated.
    return x && f && n > 0 ? f(x, n, context) : NAN;
  }
  Praxis praxis(n, prin, x, context, f, print);
  return praxis.Run(t0, h0, outcome);
}

}  // namespace algorithm
}  // namespace marlo
