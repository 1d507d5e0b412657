/*
 * Recovers up to four camera poses from three known points and their pixels by reducing the
 * problem to one quartic in a cosine. nexa_three_point_pose turns pixels into unit bearings and
 * lays both inputs out as columns; compute_poses then builds the quartic, takes its roots from
 * nexa_solve_quartic, polishes and filters them, and turns each admitted root into a rotation and
 * a translation. Degenerate geometry is not tested up front: lengths of zero are divided by, and
 * the NaNs that follow are stopped at the root filter or at the last finiteness check.
 */
#include "nexa/hand/nexa_three_point_pose.h"

#include <math.h>

#include <complex>

namespace {

using P3pComplex = std::complex<double>;

struct P3pVec {
  double x, y, z;
};
P3pVec operator-(P3pVec a, P3pVec b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
P3pVec operator*(P3pVec a, double s) {
  return {a.x * s, a.y * s, a.z * s};
}
double P3pDot(P3pVec a, P3pVec b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
P3pVec P3pCross(P3pVec a, P3pVec b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double P3pNorm(P3pVec a) {
  return sqrt(P3pDot(a, a));
}
P3pVec P3pColumn(const double* m, int c) {
  return {m[c], m[3 + c], m[6 + c]};
}

}  // namespace

int nexa_three_point_pose_root_admitted(double root) {
  return isfinite(root) && fabs(root) <= 1.0;
}

void nexa_solve_quartic(const double* c, double* roots) {
  const double a4 = c[0], a3 = c[1], a2 = c[2], a1 = c[3], a0 = c[4];
  const double a4_2 = a4 * a4, a3_2 = a3 * a3;
  // Substituting x - a3 / (4 a4) removes the cubic term and leaves x^4 + p4 x^2 + q4 x + r4; a4
  // must not be zero.
  const double p4 = (8 * a2 * a4 - 3 * a3_2) / (8 * a4_2);
  const double q4 =
      (a3_2 * a3 - 4 * a2 * a4 * a3 + 8 * a1 * a4_2) / (8 * a4_2 * a4);
  const double r4 = (256 * a0 * a4_2 * a4 - 3 * a3_2 * a3_2 -
                     64 * a1 * a3 * a4_2 + 16 * a2 * a4 * a3_2) /
                    (256 * a4_2 * a4_2);
  const double p3 = (p4 * p4 / 12 + r4) / 3;
  const double q3 = (72 * r4 * p4 - 2 * p4 * p4 * p4 - 27 * q4 * q4) / 432;
  const P3pComplex d = std::sqrt(P3pComplex(q3 * q3 - p3 * p3 * p3, 0.0));
  // The sign of d is chosen to match -q3, so for a real d the two magnitudes add and nothing
  // cancels.
  P3pComplex w = q3 >= 0 ? -d - q3 : d - q3;
  double t;
  if (w.imag() == 0.0) {
    const double wr = cbrt(w.real());
    t = 2.0 * (wr + p3 / wr);
  } else {
    // With d imaginary, |w|^2 is p3^3, so p3 over the cube root is its conjugate and the sum in
    // the other branch becomes twice the real part.
    w = std::exp(std::log(w) / 3.0);
    t = 4.0 * w.real();
  }
  const P3pComplex s = std::sqrt(P3pComplex(-2.0 * p4 / 3.0 + t, 0.0));
  const double b = -a3 / (4 * a4);
  const double k1 = 4.0 * p4 / 3.0 + t;
  const P3pComplex k2 = 2.0 * q4 / s;
  const double h = s.real() / 2.0;
  const double r1 = std::sqrt(-(k1 + k2)).real() / 2.0;
  const double r2 = std::sqrt(-(k1 - k2)).real() / 2.0;
  // For s^4 - 5 s^2 + 4, p4 is -5, q4 is 0 and t is 17/3, so s is 3, h is 1.5, r1 and r2 are 0.5,
  // and the roots are 2, 1, -1, -2.
  roots[0] = b + h + r1;
  roots[1] = b + h - r1;
  roots[2] = b - h + r2;
  roots[3] = b - h - r2;
}

int compute_poses(const double* bearings,
                  const double* world,
                  double* rotations,
                  double* translations) {
  const P3pVec b1 = P3pColumn(bearings, 0), b2 = P3pColumn(bearings, 1),
               b3 = P3pColumn(bearings, 2);
  const P3pVec w1 = P3pColumn(world, 0), w2 = P3pColumn(world, 1),
               w3 = P3pColumn(world, 2);
  const P3pVec u0 = w1 - w2;
  const double nu0 = P3pNorm(u0);
  const P3pVec k1 = u0 * (1.0 / nu0);
  const P3pVec k3 = P3pCross(b1, b2);
  const double nk3 = P3pNorm(k3);
  const P3pVec k3n = k3 * (1.0 / nk3);
  const P3pVec tz = P3pCross(b1, k3n);
  const P3pVec m1 = P3pCross(b1, b3);
  const P3pVec m2 = P3pCross(b2, b3);
  const P3pVec u1 = w1 - w3;
  const double u1k1 = P3pDot(u1, k1);
  const double k3b3 = P3pDot(k3n, b3);
  double f11 = k3b3;
  double f13 = P3pDot(k3n, m1);
  // f15 must use f11 before the scaling by delta; f24 and f25 below need f22 and f21 unscaled too.
  const double f15 = -u1k1 * f11;
  P3pVec nl = P3pCross(u1, k1);
  // Distance of w3 from the line through w1 and w2; collinear points make it zero and nl NaN.
  const double delta = P3pNorm(nl);
  nl = nl * (1.0 / delta);
  f11 *= delta;
  f13 *= delta;
  // Equals (w2 - w3) . k1 without another subtraction of points: for w1 = (0,0,0), w2 = (4,0,0),
  // w3 = (1,3,0) it is 1 - 4 = -3.
  const double u2k1 = u1k1 - nu0;
  double f21 = P3pDot(tz, m2);
  double f22 = nk3 * k3b3;
  double f23 = P3pDot(k3n, m2);
  const double f24 = u2k1 * f22;
  const double f25 = -u2k1 * f21;
  f21 *= delta;
  f22 *= delta;
  f23 *= delta;
  const double g1 = f13 * f22;
  const double g2 = f13 * f25 - f15 * f23;
  const double g3 = f11 * f23 - f13 * f21;
  const double g4 = -f13 * f24;
  const double g5 = f11 * f22;
  const double g6 = f11 * f25 - f15 * f21;
  const double g7 = -f15 * f24;
  // Highest power first. It is c3^2 + s3^2 = 1 with the formulas of the pose loop put in: (g5 cs^2
  // + g6 cs + g7)^2 = (1 - cs^2) ((g1 cs + g2)^2 + (g3 cs + g4)^2).
  const double c[5] = {
      g5 * g5 + g1 * g1 + g3 * g3,
      2 * (g5 * g6 + g1 * g2 + g3 * g4),
      g6 * g6 + 2 * g5 * g7 + g2 * g2 + g4 * g4 - g1 * g1 - g3 * g3,
      2 * (g6 * g7 - g1 * g2 - g3 * g4),
      g7 * g7 - g2 * g2 - g4 * g4,
  };
  double roots[4];
  nexa_solve_quartic(c, roots);
  for (int round = 0; round < 2; ++round) {
    for (double& s : roots) {
      const double p = (((c[0] * s + c[1]) * s + c[2]) * s + c[3]) * s + c[4];
      const double dp = ((4 * c[0] * s + 3 * c[1]) * s + 2 * c[2]) * s + c[3];
      // A Newton step; a zero slope leaves the root non-finite, and the filter below drops it.
      s -= p / dp;
    }
  }
  const P3pVec k1nl = P3pCross(k1, nl);
  const double a[9] = {k1.x,   nl.x, k1nl.x, k1.y,  nl.y,
                       k1nl.y, k1.z, nl.z,   k1nl.z};
  const double b[9] = {b1.x, b1.y, b1.z, k3n.x, k3n.y, k3n.z, tz.x, tz.y, tz.z};
  const P3pVec b3p = b3 * (delta / k3b3);
  int count = 0;
  for (const double cs : roots) {
    if (!nexa_three_point_pose_root_admitted(cs))
      continue;
    double s1 = sqrt(1.0 - cs * cs);
    // s1 takes the sign of k3b3 so that the third point lands forward along b3: cs = 0.8, k3b3 =
    // -0.25 and delta = 50 give -0.6 * 50 / -0.25 = 120.
    if (!(k3b3 > 0))
      s1 = -s1;
    const double h3 = s1 / ((g5 * cs + g6) * cs + g7);
    const double c3 = (g1 * cs + g2) * h3;
    const double s3 = (g3 * cs + g4) * h3;
    const double cm[9] = {c3,      0,       -s3, s1 * s3, cs,
                          s1 * c3, cs * s3, -s1, cs * c3};
    double ac[9], m[9];
    for (int r = 0; r < 3; ++r) {
      for (int q = 0; q < 3; ++q) {
        ac[3 * r + q] = a[3 * r] * cm[q] + a[3 * r + 1] * cm[3 + q] +
                        a[3 * r + 2] * cm[6 + q];
      }
    }
    for (int r = 0; r < 3; ++r) {
      for (int q = 0; q < 3; ++q) {
        m[3 * r + q] = ac[3 * r] * b[q] + ac[3 * r + 1] * b[3 + q] +
                       ac[3 * r + 2] * b[6 + q];
      }
    }
    // Written in place before the check, so a rejected pose is overwritten by the next one, and
    // entries past the returned count are not solutions.
    double* rot = rotations + 9 * count;
    double* tr = translations + 3 * count;
    bool finite = true;
    for (int r = 0; r < 3; ++r) {
      for (int q = 0; q < 3; ++q) {
        // m takes camera axes to world axes; its transpose is the wanted world-to-camera rotation.
        rot[3 * r + q] = m[3 * q + r];
        finite = finite && isfinite(rot[3 * r + q]);
      }
    }
    const double sb[3] = {s1 * b3p.x, s1 * b3p.y, s1 * b3p.z};
    for (int r = 0; r < 3; ++r) {
      // Chosen so that R * w3 + T is exactly sb, the third point on its bearing.
      tr[r] = sb[r] - (rot[3 * r] * w3.x + rot[3 * r + 1] * w3.y +
                       rot[3 * r + 2] * w3.z);
      finite = finite && isfinite(tr[r]);
    }
    // Degenerate geometry poisons the working values: a pose of NaNs would
    // carry into the caller's distance, so it is no solution.
    if (finite)
      ++count;
  }
  return count;
}

int nexa_three_point_pose(double* rotations,
                          double* translations,
                          const float* world,
                          const float* image,
                          const float* camera,
                          const void* /*reserved*/,
                          int* count) {
  if (!rotations || !translations || !world || !image || !camera || !count)
    return 1;
  const double ifx = 1.0 / camera[0], ify = 1.0 / camera[4];
  const double cx = camera[2], cy = camera[5];
  double bearings[9], points[9];
  for (int i = 0; i < 3; ++i) {
    // With f = 554.26 and cx = 320, x = 640 on the centre row gives u = 0.577 and the bearing
    // (0.5, 0, 0.866).
    const double u = (image[2 * i] - cx) * ifx;
    const double v = (image[2 * i + 1] - cy) * ify;
    const double inv = 1.0 / sqrt(u * u + v * v + 1.0);
    bearings[i] = u * inv;
    bearings[3 + i] = v * inv;
    bearings[6 + i] = inv;
    for (int k = 0; k < 3; ++k)
      points[3 * k + i] = world[3 * i + k];
  }
  *count = compute_poses(bearings, points, rotations, translations);
  return 0;
}
