// One hand's classification: the gesture and hand-type choice (ties, the
// code table), the distance through the three-point pose (field of view
// out of range, no solution) and the geometric gesture 25.
#include "nexa/hand/nexa_hand_classify.h"

#include <math.h>

#include "gtest/gtest.h"
#include "nexa/hand/nexa_three_point_pose.h"

namespace {

// An open hand, fingers straight up: the geometric gesture's pose.
nexa_hand_frame HcOpenHand() {
  // Finger f holds keypoints 1 + 4f to 4 + 4f, each 12 pixels above the one before: the index
  // finger runs from (80, 150) at keypoint 5 to (80, 114) at keypoint 8.
  nexa_hand_frame f = {};
  const float base[5][2] = {
      {70, 170}, {80, 150}, {95, 145}, {110, 147}, {125, 152}};
  f.keypoints[0][0] = 100;
  f.keypoints[0][1] = 200;
  for (int finger = 0; finger < 5; ++finger) {
    for (int j = 0; j < 4; ++j) {
      float* k = f.keypoints[1 + 4 * finger + j];
      k[0] = base[finger][0];
      k[1] = base[finger][1] - 12.0f * j;
    }
  }
  f.type_scores[1] = 0.9f;
  return f;
}

// Motion analysis is off here, so the network's choice reaches the result without the geometric
// test. The third case has neither hand type positive, and its expected score 1.0 is entry 0 of
// the type scores.
TEST(NexaHandClassifyTest, ChoosesGestureAndHandType) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, float>> scores;  // class, score
    float types[3];
    int gesture, hand_type;
    float type_score;
  } cases[] = {
      {"tie at the maximum: the lower class",
       {{7, 0.4f}, {3, 0.4f}},
       {0.1f, 0.4f, 0.45f},
       3,
       2,
       0.45f},
      {"class 14 is code 10", {{14, 0.9f}}, {0.5f, 0.3f, 0.3f}, 10, 1, 0.3f},
      {"class 29 is code 24", {{29, 0.9f}}, {1, 0, 0}, 24, 0, 1.0f},
      {"class 23 is code 0", {{23, 0.9f}}, {0, 0.2f, 0.1f}, 0, 1, 0.2f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nexa_hand_frame f = {};
    for (auto [k, s] : c.scores)
      f.gesture_scores[k] = s;
    std::copy(c.types, c.types + 3, f.type_scores);
    // A stale distance, to show that the call resets it to 0.
    f.distance = 5;
    nexa_hand_classify(&f, 0, 640, 480, 60, 0);
    EXPECT_EQ(c.gesture, f.gesture);
    EXPECT_EQ(c.hand_type, f.hand_type);
    EXPECT_EQ(c.type_score, f.hand_type_score);
    EXPECT_EQ(0.0f, f.distance);
  }
}

// Runs the solver directly on the same model, pixels and camera and expects exactly that mean, so
// the averaging here has to stay in float like the code under test.
TEST(NexaHandClassifyTest, DistanceIsTheMeanPoseDepth) {
  nexa_hand_frame f = HcOpenHand();
  // The solver's own answer on the same pixels and camera.
  const float focal = static_cast<float>(320 / tan(M_PI / 6));
  const float camera[9] = {focal, 0, 320, 0, focal, 240, 0, 0, 1};
  const float world[9] = {-35.538895f, -29.188995f, 0,
                          28.461111f,  -25.033514f, 0,
                          7.0777826f,  54.222511f,  0};
  // Same point order as the world rows: 5, 17, 0.
  const float pixels[6] = {f.keypoints[5][0],  f.keypoints[5][1],
                           f.keypoints[17][0], f.keypoints[17][1],
                           f.keypoints[0][0],  f.keypoints[0][1]};
  double r[36], t[12];
  int n = 0;
  ASSERT_EQ(0, nexa_three_point_pose(r, t, world, pixels, camera, nullptr, &n));
  ASSERT_GT(n, 0);
  float want = 0;
  for (int i = 0; i < n; ++i)
    want += static_cast<float>(t[3 * i + 2]);
  want /= static_cast<float>(n);
  // Fields of view outside (0, 180) count as 60.
  for (float fov : {60.0f, -1.0f, 0.0f, 180.0f, 200.0f, NAN}) {
    SCOPED_TRACE(fov);
    nexa_hand_frame g = f;
    nexa_hand_classify(&g, 1, 640, 480, fov, 1234.5);
    EXPECT_EQ(want, g.distance);
    EXPECT_EQ(1234.5, g.time);
  }
  nexa_hand_frame wide = f;
  // At 90 degrees the focal length falls from about 554 to 320, so the same pixel triangle must
  // belong to a nearer hand.
  nexa_hand_classify(&wide, 1, 640, 480, 90, 0);
  EXPECT_LT(wide.distance, want);
  // Keypoints 5 and 17 on one pixel: no pose, no NaN.
  f.keypoints[17][0] = f.keypoints[5][0];
  f.keypoints[17][1] = f.keypoints[5][1];
  nexa_hand_classify(&f, 1, 640, 480, 60, 0);
  EXPECT_EQ(NEXA_HAND_NO_DISTANCE, f.distance);
}

// Each row after the first changes one condition of the open hand. Where the geometric test does
// not fire, the network's 0.8 must survive.
TEST(NexaHandClassifyTest, GeometricGestureOfTheOpenHand) {
  struct Case {
    const char* name;
    int network_class;
    bool bend, motion;
    int gesture;
    float score;
  } cases[] = {
      {"open hand", 0, false, true, 25, 1.0f},
      {"gesture 4 is kept", 4, false, true, 4, 0.8f},
      {"a bent index finger", 0, true, true, 0, 0.8f},
      {"without motion analysis", 0, false, false, 0, 0.8f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nexa_hand_frame f = HcOpenHand();
    f.gesture_scores[c.network_class] = 0.8f;
    // Moving the fingertip 20 pixels turns the index finger to about -61 degrees while the other
    // fingers stay at -90. That gap of 29 exceeds 15, yet the thumb is still within 30, so the
    // parallel-finger condition alone decides.
    if (c.bend)
      f.keypoints[8][0] += 20;
    nexa_hand_classify(&f, c.motion, 640, 480, 60, 0);
    EXPECT_EQ(c.gesture, f.gesture);
    EXPECT_EQ(c.score, f.gesture_score);
  }
  nexa_hand_frame f = HcOpenHand();
  nexa_hand_classify(&f, 1, 640, 480, 60, 0);
  EXPECT_FLOAT_EQ(-90.0f, f.angles[5]);
  // Keypoints 0, 5, 9, 13 and 17 span x 80..125 and y 145..200.
  EXPECT_EQ(55.0f, f.palm_size);
  EXPECT_EQ(95.0f, f.palm_anchor[0]);
  // About 49 degrees here: -62.5 toward keypoint 17 minus -111.8 toward keypoint 5.
  EXPECT_NEAR(f.angles[3] - f.angles[0], f.spread, 1e-6);
  // A null frame must simply return.
  nexa_hand_classify(nullptr, 1, 640, 480, 60, 0);
}

}  // namespace
