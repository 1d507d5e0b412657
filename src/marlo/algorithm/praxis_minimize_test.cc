// The principal-axis minimiser: its constants and generator, its printing,
// repeatability, accuracy on bowls and Rosenbrock's valley (the location
// against scipy's Powell), its decomposition against numpy's SVD, and a
// failing decomposition that ends the call with the best point instead of
// the process.
#include "marlo/algorithm/praxis_minimize.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace marlo {
namespace algorithm {
namespace {

// Σ w_i (x_i − c_i)², w_i = i + 1, c_i = 3 − 0.5 i.
float PxBowl(const float* v, int n, const void*) {
  float s = 0.f;
  for (int i = 0; i < n; ++i) {
    const float d = v[i] - (3.f - 0.5f * i);
    s += (i + 1) * d * d;
  }
  return s;
}

float PxRosenbrock(const float* v, int, const void*) {
  const float a = 1.f - v[0], b = v[1] - v[0] * v[0];
  return a * a + 100.f * b * b;
}

// Rosenbrock's chained valley in n variables, minimum at all ones.
float PxRosenbrockN(const float* v, int n, const void*) {
  float s = 0.f;
  for (int i = 0; i + 1 < n; ++i)
    s += PxRosenbrock(v + i, 2, nullptr);
  return s;
}

// Becomes NaN after `context` evaluations.
float PxGoesBad(const float* v, int n, const void* context) {
  int* left = const_cast<int*>(static_cast<const int*>(context));
  return --*left < 0 ? NAN : PxBowl(v, n, nullptr);
}

std::string PxPython(const std::string& script, std::string* error) {
  int code = -1;
  const std::string out =
      test::RunProgram({"/usr/bin/python3", "-c", script}, &code, error);
  return code == 0 ? out : std::string();
}

TEST(PraxisMinimizeTest, ConstantsAndGenerator) {
  EXPECT_EQ(2.220446049250313e-16, kPraxisMachEps);
  EXPECT_EQ(ldexpf(1.f, -104), kPraxisSmall);
  EXPECT_EQ(ldexpf(1.f, 104), kPraxisLarge);
  EXPECT_EQ(1.4901161193847656e-08f, kPraxisM2);
  EXPECT_EQ(0.0001220703125f, kPraxisM4);
  EXPECT_EQ(1, kPraxisKtm);
  EXPECT_EQ(0.01f, kPraxisLdfac);
  EXPECT_EQ(123456789, kPraxisSeed);

  int32_t seed = kPraxisSeed;
  const struct {
    int32_t seed;
    float value;
  } kFirst[] = {{469049721, 0.2184183f},
                {2053676357, 0.9563176f},
                {1781357515, 0.8295093f}};
  for (const auto& k : kFirst) {
    const float r = PraxisUniform01(&seed);
    EXPECT_EQ(k.seed, seed);
    EXPECT_NEAR(k.value, r, 1e-7);
  }
  int32_t zero = 0;
  EXPECT_EQ(0.f, PraxisUniform01(&zero));  // no exit
  EXPECT_EQ(0, zero);
}

TEST(PraxisMinimizeTest, PrintsOnlyWhenAsked) {
  struct Case {
    int n, prin;
    bool vectors;  // "  X:" after each state
  } const kCases[] = {{2, 0, false}, {3, 1, true}, {5, 1, false}};
  for (const Case& k : kCases) {
    std::string text;
    int calls = 0;
    std::vector<float> x(k.n, 0.f);
    PraxisOutcome outcome;
    PraxisMinimize(k.n, k.prin, x.data(), nullptr, PxBowl, 1e-3f, 10.f,
                   &outcome, [&](const std::string& t) {
                     text += t;
                     ++calls;
                   });
    SCOPED_TRACE(testing::Message() << "n " << k.n << " prin " << k.prin);
    if (k.prin == 0) {
      EXPECT_EQ(0, calls);
      continue;
    }
    // Setup state first, with nl 0 and nf 1.
    EXPECT_EQ(0u, text.find("\n  Linear searches      0\n"
                            "  Function evaluations 1\n"
                            "  Function value FX = "));
    size_t states = 0, xs = 0;
    for (size_t at = 0;
         (at = text.find("  Linear searches", at)) != std::string::npos; ++at) {
      ++states;
    }
    for (size_t at = 0; (at = text.find("\n  X:\n", at)) != std::string::npos;
         ++at) {
      ++xs;
    }
    EXPECT_GT(states, 2u);
    // One vector per state for small n, plus the last one.
    EXPECT_EQ(k.vectors ? states + 1 : 1u, xs);
    EXPECT_NE(std::string::npos, text.find("         0: "));
    EXPECT_EQ(text.size() - text.rfind("\n  X:\n"),
              7 + 27 * static_cast<size_t>(k.n))
        << "the last vector ends the text";
  }
}

TEST(PraxisMinimizeTest, FindsMinimaRepeatably) {
  // Bowls: within t0 (plus the relative term) of the centre.
  for (int n : {2, 3, 4, 8, 16}) {
    std::vector<float> x(n, 0.f);
    PraxisOutcome outcome;
    const float t0 = 1e-3f;
    const float best =
        PraxisMinimize(n, 0, x.data(), nullptr, PxBowl, t0, 10.f, &outcome);
    EXPECT_TRUE(outcome.converged) << n;
    float err = 0.f, norm = 0.f;
    for (int i = 0; i < n; ++i) {
      err += (x[i] - (3.f - 0.5f * i)) * (x[i] - (3.f - 0.5f * i));
      norm += x[i] * x[i];
    }
    EXPECT_LE(sqrtf(err), t0 + kPraxisM2 * sqrtf(norm)) << n;
    EXPECT_EQ(PxBowl(x.data(), n, nullptr), best) << n;
    EXPECT_GT(outcome.evaluations, 0) << n;
  }
  // The same call twice: the same bits.
  for (int n : {2, 4}) {
    std::vector<float> a(n, 0.5f), b(n, 0.5f);
    PraxisOutcome oa, ob;
    const float fa =
        PraxisMinimize(n, 0, a.data(), nullptr, PxRosenbrockN, 1e-4f, 1.f, &oa);
    const float fb =
        PraxisMinimize(n, 0, b.data(), nullptr, PxRosenbrockN, 1e-4f, 1.f, &ob);
    EXPECT_EQ(0, memcmp(&fa, &fb, sizeof(fa))) << n;
    EXPECT_EQ(0, memcmp(a.data(), b.data(), n * sizeof(float))) << n;
    EXPECT_EQ(oa.evaluations, ob.evaluations) << n;
  }
}

TEST(PraxisMinimizeTest, RosenbrockAndSvdAgainstScipyAndNumpy) {
  float x[2] = {-1.2f, 1.f};
  PraxisOutcome outcome;
  PraxisMinimize(2, 0, x, nullptr, PxRosenbrock, 1e-5f, 1.f, &outcome);
  EXPECT_TRUE(outcome.converged);
  EXPECT_NEAR(1.f, x[0], 1e-2);
  EXPECT_NEAR(1.f, x[1], 1e-2);

  // A diagonal matrix has zero columns below and rows beside the diagonal:
  // their reflections are skipped, not divided by zero.
  float diagonal[9] = {3.f, 0.f, 0.f, 0.f, -2.f, 0.f, 0.f, 0.f, 1.f};
  float values[3];
  ASSERT_TRUE(PraxisMinFit(3, 0.f, diagonal, values));
  EXPECT_EQ(3.f, values[0]);
  EXPECT_EQ(2.f, values[1]);
  EXPECT_EQ(1.f, values[2]);
  for (float v : diagonal)
    EXPECT_TRUE(isfinite(v));

  // Random matrices, column-major, through our decomposition and numpy's.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-2.f, 2.f);
  std::ostringstream script;
  script.precision(9);
  script << "import numpy as np\n"
            "from scipy.optimize import minimize\n"
            "r = lambda v: (1 - v[0])**2 + 100 * (v[1] - v[0]**2)**2\n"
            "p = minimize(r, [-1.2, 1.0], method='Powell', "
            "options={'xtol': 1e-8, 'ftol': 1e-12}).x\n"
            "print(p[0], p[1])\n";
  std::vector<std::vector<float>> ours;
  for (int n : {2, 5, 16}) {
    std::vector<float> a(n * n);
    for (float& v : a)
      v = u(rng);
    script << "a = np.array([";
    for (float v : a)
      script << v << ",";
    script << "], dtype=np.float64).reshape(" << n << ", " << n
           << ").T\nprint(*np.linalg.svd(a, compute_uv=False))\n";
    std::vector<float> q(n);
    ASSERT_TRUE(PraxisMinFit(n, 0.f, a.data(), q.data())) << n;
    std::sort(q.begin(), q.end(), std::greater<float>());
    ours.push_back(q);
  }
  std::string error;
  const std::string out = PxPython(script.str(), &error);
  TAVO_REQUIRE_PEERS(out.empty() ? "python3 with numpy and scipy: " + error
                                 : "");
  std::istringstream lines(out);
  double px = 0, py = 0;
  lines >> px >> py;
  EXPECT_NEAR(px, x[0], 1e-2) << "Powell's location";
  EXPECT_NEAR(py, x[1], 1e-2) << "Powell's location";
  for (const std::vector<float>& q : ours) {
    for (float ours_value : q) {
      double theirs = 0;
      lines >> theirs;
      EXPECT_NEAR(theirs, ours_value, 1e-5 * (1 + theirs)) << q.size();
    }
  }
}

TEST(PraxisMinimizeTest, FailingDecompositionReturnsTheBestPoint) {
  // NaN fills the matrix once the objective goes bad: the decomposition
  // cannot converge, and the call ends with a flag, not the process.
  float nan_matrix[4] = {NAN, 1.f, 1.f, NAN};
  float q[2];
  EXPECT_FALSE(PraxisMinFit(2, 0.f, nan_matrix, q));

  int left = 60;
  float x[3] = {0.f, 0.f, 0.f};
  PraxisOutcome outcome;
  const float best =
      PraxisMinimize(3, 0, x, &left, PxGoesBad, 1e-6f, 10.f, &outcome);
  EXPECT_FALSE(outcome.converged);
  EXPECT_TRUE(isfinite(best));
  EXPECT_LT(best, PxBowl(std::vector<float>(3, 0.f).data(), 3, nullptr));
  EXPECT_EQ(best, PxBowl(x, 3, nullptr));

  // Fewer than two variables: refused, not an endless loop.
  float one = 0.f;
  PraxisMinimize(1, 0, &one, nullptr, PxBowl, 1e-3f, 1.f, &outcome);
  EXPECT_FALSE(outcome.converged);
}

}  // namespace
}  // namespace algorithm
}  // namespace marlo
