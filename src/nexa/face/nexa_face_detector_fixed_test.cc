// The whole face detector network in 16-bit fixed point against the float
// one on the same random weights and input: the head outputs' largest
// error, in their own units and as face probabilities, and every layer
// against its float twin. CI runs the
// smallest input; NEXA_FULL_SWEEP (scripts/soak.sh) every input size in
// both orientations and more weight seeds.
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nexa/face/nexa_face_detector.h"
#include "nexa/testing/face_fixed.h"
#include "nexa/testing/face_recipes.h"
#include "nexa/testing/stdout_capture.h"

namespace {

// Pixels as the detector feeds them: (v - 127.5) / 128 for random bytes.
std::vector<float> NoiseInput(int width, int height, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<float> v(static_cast<size_t>(width) * height * 3);
  for (float& x : v)
    x = (static_cast<float>(byte(rng)) - 127.5f) / 128.0f;
  return v;
}

// Face probability of each (background, face) pair.
std::vector<double> FaceProbabilities(const std::vector<float>& pairs) {
  std::vector<double> p(pairs.size() / 2);
  for (size_t a = 0; a < p.size(); ++a)
    p[a] = 1.0 / (1.0 + std::exp(double(pairs[2 * a]) - pairs[2 * a + 1]));
  return p;
}

TEST(NexaFaceDetectorFixedTest, FixedNetworkFollowsTheFloatOne) {
  struct Size {
    int width, height;
  };
  std::vector<Size> sizes = {{240, 180}};
  std::vector<uint32_t> seeds = {1};
  if (getenv("NEXA_FULL_SWEEP")) {
    sizes = {{240, 180}, {320, 240}, {480, 360},
             {180, 240}, {240, 320}, {360, 480}};
    seeds = {1, 2, 3};
  }
  double worst_units = 0, worst_value = 0, worst_probability = 0;
  for (const Size& s : sizes) {
    for (uint32_t seed : seeds) {
      SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) +
                   " seed " + std::to_string(seed));
      nexa_test::DetectorPair pair;
      {
        nexa_test::StdoutCapture quiet;
        ASSERT_EQ(0, pair.Build(nexa_test::FillRandom(
                                    nexa_test::kDetectorRecipe, seed),
                                s.width, s.height, /*headroom=*/3,
                                NoiseInput(s.width, s.height, seed + 100)));
        // Calibrated on one frame, run on another.
        pair.SetInput(NoiseInput(s.width, s.height, seed + 200));
        ASSERT_EQ(0, pair.RunFloat());
        ASSERT_EQ(0, pair.RunFixed());
      }
      // Every layer within 5% of its float range: rounding errors carried
      // through the network reach 2.3% (full sweep); a wrapped sum or a
      // wrong shift is of the order of the range itself.
      for (int node = NEXA_FACE_DETECTOR_CONSTANTS + 1;
           node < NEXA_FACE_DETECTOR_NODES; ++node) {
        SCOPED_TRACE("node " + std::to_string(node));
        const std::vector<float> f = pair.FloatNode(node);
        const std::vector<float> q = pair.FixedNode(node);
        ASSERT_EQ(f.size(), q.size());
        double err = 0, range = 0;
        for (size_t e = 0; e < f.size(); ++e) {
          err = std::max(err, std::abs(double(q[e]) - f[e]));
          range = std::max(range, std::abs(double(f[e])));
        }
        EXPECT_LE(err, 0.05 * range) << "range " << range;
      }
      for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE("output " + std::to_string(i));
        const std::vector<float> f = pair.FloatOutput(i);
        const std::vector<float> q = pair.FixedOutput(i);
        ASSERT_EQ(f.size(), q.size());
        ASSERT_FALSE(f.empty());
        double err = 0;
        for (size_t e = 0; e < f.size(); ++e)
          err = std::max(err, std::abs(double(q[e]) - f[e]));
        worst_value = std::max(worst_value, err);
        worst_units =
            std::max(worst_units, std::ldexp(err, pair.OutputBits(i)));
        if (i < 4) {
          const std::vector<double> pf = FaceProbabilities(f);
          const std::vector<double> pq = FaceProbabilities(q);
          for (size_t a = 0; a < pf.size(); ++a)
            worst_probability =
                std::max(worst_probability, std::abs(pf[a] - pq[a]));
        }
      }
    }
  }
  // 0.03 seen over the full sweep.
  EXPECT_LE(worst_probability, 0.05);
  RecordProperty("worst_error", std::to_string(worst_value));
  RecordProperty("worst_error_units", std::to_string(worst_units));
  RecordProperty("worst_probability", std::to_string(worst_probability));
  printf("fixed vs float: worst %g (%g output units), face probability %g\n",
         worst_value, worst_units, worst_probability);
}

}  // namespace
