// The three-point pose on the hand model projected with known poses (the
// pose recovered, every solution reprojecting, depths scaling), on
// degenerate pixels, and against numpy's quartic roots and OpenCV's
// algebraic three-point solver on the same correspondences.
#include "nexa/hand/nexa_three_point_pose.h"

#include <math.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"

namespace {

// Keypoints 5, 17 and 0 of the flat hand model.
constexpr float kP3pHandModel[9] = {-35.538895f, -29.188995f, 0,
                                    28.461111f,  -25.033514f, 0,
                                    7.0777826f,  54.222511f,  0};

// A 640x480 camera with a 60-degree horizontal field of view.
struct P3pCamera {
  float m[9];
  P3pCamera() {
    // Half the width over tan(30 degrees), about 554.26 pixels, used for both axes so that pixels
    // are square.
    const float f = static_cast<float>(320.0 / tan(M_PI / 6));
    const float v[9] = {f, 0, 320, 0, f, 240, 0, 0, 1};
    std::copy(v, v + 9, m);
  }
};

// Ground truth in the solver's own layout: r is row-major and camera point = r * world point + t.
struct P3pPose {
  double r[9];
  double t[3];
};

P3pPose P3pMakePose(double yaw,
                    double pitch,
                    double roll,
                    double tx,
                    double ty,
                    double tz) {
  const double ca = cos(yaw), sa = sin(yaw), cb = cos(pitch), sb = sin(pitch),
               cc = cos(roll), sc = sin(roll);
  // Rz(roll) * Ry(yaw) * Rx(pitch)
  const double rx[9] = {1, 0, 0, 0, cb, -sb, 0, sb, cb};
  const double ry[9] = {ca, 0, sa, 0, 1, 0, -sa, 0, ca};
  const double rz[9] = {cc, -sc, 0, sc, cc, 0, 0, 0, 1};
  // Holds ry * rx, so the second product puts rz on the left and roll is applied last.
  double yx[9];
  P3pPose p;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      yx[3 * i + j] = ry[3 * i] * rx[j] + ry[3 * i + 1] * rx[3 + j] +
                      ry[3 * i + 2] * rx[6 + j];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      p.r[3 * i + j] = rz[3 * i] * yx[j] + rz[3 * i + 1] * yx[3 + j] +
                       rz[3 * i + 2] * yx[6 + j];
  p.t[0] = tx;
  p.t[1] = ty;
  p.t[2] = tz;
  return p;
}

// Pixels of the three model points under rotation r and translation t.
void P3pProject(const double* r,
                const double* t,
                const float* cam,
                double* pixels) {
  for (int i = 0; i < 3; ++i) {
    const float* w = kP3pHandModel + 3 * i;
    double c[3];
    for (int k = 0; k < 3; ++k)
      c[k] = r[3 * k] * w[0] + r[3 * k + 1] * w[1] + r[3 * k + 2] * w[2] + t[k];
    // At pose 0 the first model point sits at depth 400, so x = 554.26 * -35.539 / 400 + 320 =
    // 270.76. The depth c[2] must not be zero.
    pixels[2 * i] = cam[0] * c[0] / c[2] + cam[2];
    pixels[2 * i + 1] = cam[4] * c[1] / c[2] + cam[5];
  }
}

struct P3pResult {
  // The starting values -1 and -7 are outside what a call can report (0 or 1, and 0 to 4), so a
  // field that was not written shows up in the assertions.
  int status = -1;
  int count = -7;
  // Room for the maximum of four solutions, since the solver takes no buffer size.
  double r[36];
  double t[12];
};

P3pResult P3pSolve(const float* pixels, const float* cam) {
  P3pResult res;
  res.status = nexa_three_point_pose(res.r, res.t, kP3pHandModel, pixels, cam,
                                     nullptr, &res.count);
  return res;
}

std::vector<float> P3pPixels(const P3pPose& p, const P3pCamera& cam) {
  double px[6];
  P3pProject(p.r, p.t, cam.m, px);
  // The solver takes float pixels, so the rounding here limits how closely a pose can be recovered
  // and sets the tolerances of the tests.
  return std::vector<float>(px, px + 6);
}

// The first pose faces the camera squarely; the others mix all three angles or place the hand off
// centre, at depths from 250 to 900.
const P3pPose kP3pPoses[] = {
    P3pMakePose(0, 0, 0, 0, 0, 400),
    P3pMakePose(0.3, -0.2, 0.5, 20, -15, 350),
    P3pMakePose(-0.6, 0.4, -1.2, -60, 40, 600),
    P3pMakePose(0.9, 0.1, 2.5, 35, 25, 250),
    P3pMakePose(-0.2, -0.7, 3.0, 0, -80, 900),
};

TEST(NexaThreePointPoseTest, RecoversProjectedHandPoses) {
  const P3pCamera cam;
  for (size_t k = 0; k < std::size(kP3pPoses); ++k) {
    SCOPED_TRACE(testing::Message() << "pose " << k);
    // Doubling t alone moves the hand away along the same direction with its rotation kept. The
    // pixels are projected again, so the solved translation has to double with them.
    for (double scale : {1.0, 2.0}) {
      P3pPose pose = kP3pPoses[k];
      for (double& v : pose.t)
        v *= scale;
      const std::vector<float> px = P3pPixels(pose, cam);
      const P3pResult res = P3pSolve(px.data(), cam.m);
      ASSERT_EQ(0, res.status);
      ASSERT_GE(res.count, 1);
      ASSERT_LE(res.count, 4);
      // Three points can fit several poses, so the true one may sit at any index. It is searched
      // for by translation, and its rotation is compared only afterwards.
      int found = -1;
      for (int i = 0; i < res.count; ++i) {
        // Every solution puts the pixels back (those from the real parts of
        // complex roots too, though their matrices are no rotations).
        double back[6];
        P3pProject(res.r + 9 * i, res.t + 3 * i, cam.m, back);
        for (int j = 0; j < 6; ++j)
          EXPECT_NEAR(px[j], back[j], 1e-2) << "solution " << i;
        // Tolerances grow with the scale, since the same pixel rounding moves a farther hand by
        // more; depth gets 0.2 against 0.05 sideways because it is recovered from the small size
        // of the pixel triangle.
        if (fabs(res.t[3 * i] - pose.t[0]) < 0.05 * scale &&
            fabs(res.t[3 * i + 1] - pose.t[1]) < 0.05 * scale &&
            fabs(res.t[3 * i + 2] - pose.t[2]) < 0.2 * scale)
          found = i;
      }
      ASSERT_GE(found, 0) << "scale " << scale << " count " << res.count;
      for (int j = 0; j < 9; ++j)
        EXPECT_NEAR(pose.r[j], res.r[9 * found + j], 5e-3);  // float pixels
    }
  }
}

TEST(NexaThreePointPoseTest, RefusesNullsAndDropsDegenerateRoots) {
  const P3pCamera cam;
  const std::vector<float> px = P3pPixels(kP3pPoses[1], cam);
  double r[36], t[12];
  // A value no solve reports, so the check after the three refused calls proves that count was
  // left alone.
  int count = 77;
  EXPECT_EQ(1, nexa_three_point_pose(r, t, kP3pHandModel, px.data(), nullptr,
                                     nullptr, &count));
  EXPECT_EQ(1, nexa_three_point_pose(r, nullptr, kP3pHandModel, px.data(),
                                     cam.m, nullptr, &count));
  EXPECT_EQ(1, nexa_three_point_pose(r, t, kP3pHandModel, px.data(), cam.m,
                                     nullptr, nullptr));
  EXPECT_EQ(77, count);

  const double inf = std::numeric_limits<double>::infinity();
  // Both ends of the cosine range are admitted exactly, while a value just beyond either end is
  // refused; otherwise sqrt(1 - root^2) would be NaN.
  const struct {
    double root;
    int admitted;
  } roots[] = {{1.0, 1},        {-1.0, 1},         {0.25, 1}, {1.0000001, 0},
               {-1.0000001, 0}, {std::nan(""), 0}, {inf, 0}};
  for (const auto& c : roots) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(c.admitted, nexa_three_point_pose_root_admitted(c.root));
  }

  // Two pixels on one ray, or all three: no pose rather than NaNs.
  std::vector<float> same = px;
  // Equal pixels give equal bearings, whose cross product is zero. Normalizing it yields NaNs that
  // reach every root, so the call still succeeds with status 0 and reports no pose.
  same[2] = same[0];
  same[3] = same[1];
  P3pResult res = P3pSolve(same.data(), cam.m);
  EXPECT_EQ(0, res.status);
  EXPECT_EQ(0, res.count);
  for (int k = 0; k < 3; ++k) {
    same[2 * k] = 100;
    same[2 * k + 1] = 100;
  }
  EXPECT_EQ(0, P3pSolve(same.data(), cam.m).count);
}

// The closed form against numpy.roots on quartics with four, two and no
// real roots, and the poses against cv2.solveP3P(SOLVEPNP_AP3P).
TEST(NexaThreePointPoseTest, MatchesNumpyRootsAndOpenCv) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "cv2"}));
  // The fixed seed repeats the same quartics on each run, so a failing index can be looked at
  // again.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> coeffs, ours;
  for (int q = 0; q < 12; ++q) {
    double c[5];
    // The first six quartics are built from known real roots, and the script insists that numpy
    // finds four real ones for them; the last six carry no such promise.
    if (q < 6) {
      // (s - r1)(s - r2)(s - r3)(s - r4) * k with distinct real roots.
      const double k = 0.5 + u(rng) * 0.4;
      double r[4] = {u(rng), u(rng), u(rng), u(rng)};
      double p[5] = {1, 0, 0, 0, 0};
      // Multiplies p by (s - r[i]) in place. Going down from the highest j keeps p[j - 1] at its
      // old value: for roots 2 and 3, {1, -2} becomes {1, -5, 6}.
      for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j >= 1; --j)
          p[j] -= r[i] * p[j - 1];
      // k lies between 0.1 and 0.9, which keeps the leading coefficient away from zero, where the
      // solver would divide by it.
      for (int j = 0; j < 5; ++j)
        c[j] = k * p[j];
    } else {
      for (double& v : c)
        v = u(rng);
    }
    double roots[4];
    nexa_solve_quartic(c, roots);
    coeffs.insert(coeffs.end(), c, c + 5);
    ours.insert(ours.end(), roots, roots + 4);
  }
  const P3pCamera cam;
  std::vector<double> pixels, poses;
  std::vector<double> counts;
  for (const P3pPose& pose : kP3pPoses) {
    const std::vector<float> px = P3pPixels(pose, cam);
    const P3pResult res = P3pSolve(px.data(), cam.m);
    pixels.insert(pixels.end(), px.begin(), px.end());
    counts.push_back(res.count);
    // Fills unused slots with zeros so that each pose takes four rows and the array stays
    // rectangular; the script cuts them off using n.
    for (int i = 0; i < 4; ++i) {
      for (int k = 0; k < 3; ++k)
        poses.push_back(i < res.count ? res.t[3 * i + k] : 0.0);
    }
  }
  test::PyOracle py;
  // The names must match the .npy files the script loads, and the 12 rows must match the loop
  // above.
  ASSERT_TRUE(py.Put("c", coeffs, {12, 5}));
  ASSERT_TRUE(py.Put("r", ours, {12, 4}));
  ASSERT_TRUE(py.Put("px", pixels, {int64_t(std::size(kP3pPoses)), 3, 2}));
  ASSERT_TRUE(py.Put("t", poses, {int64_t(std::size(kP3pPoses)), 4, 3}));
  ASSERT_TRUE(py.Put("n", counts, {int64_t(std::size(kP3pPoses))}));
  std::vector<double> world(kP3pHandModel, kP3pHandModel + 9);
  ASSERT_TRUE(py.Put("w", world, {3, 3}));
  std::vector<double> k(cam.m, cam.m + 9);
  ASSERT_TRUE(py.Put("k", k, {3, 3}));
  // Both comparisons run one way: each real numpy root and each OpenCV translation must have a
  // close match among ours, while extra entries of ours are accepted. The translation limit is
  // 1e-2 times the depth, so 4 units at depth 400, taken on the worst of the three coordinates.
  const std::string script = R"(import numpy as np, cv2
c = np.load('c.npy'); r = np.load('r.npy')
for i in range(len(c)):
  want = np.roots(c[i])
  real = np.sort(want[np.abs(want.imag) < 1e-9].real)
  if i < 6:
    assert len(real) == 4, (i, want)
  # Every real root is one of the closed form's (which may also list the
  # real parts of complex pairs).
  for x in real:
    assert np.min(np.abs(r[i] - x)) < 1e-7 * max(1, abs(x)), (i, x, r[i])
px = np.load('px.npy'); t = np.load('t.npy'); n = np.load('n.npy')
w = np.load('w.npy'); k = np.load('k.npy')
for i in range(len(px)):
  got, _, tv = cv2.solveP3P(w, px[i], k, None, flags=cv2.SOLVEPNP_AP3P)
  assert got >= 1, i
  ours = t[i][:int(n[i])]
  for tr in tv:
    tr = tr.ravel()
    d = np.min(np.abs(ours - tr).max(1))
    assert d < 1e-2 * max(1, abs(tr[2])), (i, tr, ours)
)";
  std::string error;
  EXPECT_TRUE(py.Run(script, &error)) << error;
}

}  // namespace
