#include "pose/pose_tracker.h"

#include <algorithm>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace {

// One person: every joint visible, spread over a box from (x, y) to
// (x + 100, y + 200).
std::vector<float> TrackedPerson(float x, float y, float score = 0.9f) {
  std::vector<float> kp;
  for (int j = 0; j < 18; ++j) {
    kp.insert(kp.end(), {x + (j % 3) * 50.0f, y + (j / 3) * 40.0f, score});
  }
  return kp;
}

std::vector<float> Concat(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PoseTrackerTest, IdsAndSkipFlag) {
  PoseTracker tracker(18, 0.6f, 0.3f);
  const std::vector<float> two =
      Concat(TrackedPerson(0, 0), TrackedPerson(300, 0));
  std::vector<int> tracks;
  const bool expected[] = {false, false, true, false};
  for (int update = 0; update < 4; ++update) {
    SCOPED_TRACE(update);
    std::vector<float> kp = two;
    tracker.update(kp, tracks);
    ASSERT_EQ(11u, tracks.size());
    EXPECT_EQ(2, tracks[0]);
    EXPECT_EQ(0, tracks[1]);
    EXPECT_EQ(1, tracks[6]);
    EXPECT_EQ(300, tracks[7]);
    EXPECT_EQ(100, tracks[8 + 1]);  // width
    EXPECT_EQ(expected[update], tracker.canSkipDetection());
    EXPECT_EQ(two, kp);
  }
  std::vector<float> none;
  tracker.update(none, tracks);
  EXPECT_EQ(std::vector<int>{0}, tracks);
  std::vector<float> kp = TrackedPerson(300, 0);
  tracker.update(kp, tracks);
  EXPECT_EQ(0, tracks[1]);  // ids restart
}

TEST(PoseTrackerTest, Matching) {
  // Box joints span (0,0)-(100,200) here. A box (0,0)-(w,200) against it
  // has IoU w / 100 for w <= 100; a shift of 70 px leaves IoU 30/170.
  struct Case {
    const char* name;
    std::vector<float> second;
    int expectedId;
  };
  auto boxOnly = [](float x0, float x1) {
    std::vector<float> kp(54, 0.0f);
    // Nose and right hip at the box corners, the rest hidden.
    kp[0] = x0, kp[1] = 0, kp[2] = 0.9f;
    kp[24] = x1, kp[25] = 200, kp[26] = 0.9f;
    return kp;
  };
  const Case cases[] = {
      {"iou above 0.3", boxOnly(0, 31), 0},
      {"iou exactly 0.3", boxOnly(0, 30), 1},
      {"disjoint", boxOnly(500, 600), 1},
      {"touching", boxOnly(100, 200), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoseTracker tracker(18, 0.6f, 0.3f);
    std::vector<int> tracks;
    std::vector<float> first = boxOnly(0, 100);
    tracker.update(first, tracks);
    std::vector<float> kp = c.second;
    tracker.update(kp, tracks);
    ASSERT_EQ(6u, tracks.size());
    EXPECT_EQ(c.expectedId, tracks[1]);
  }
}

TEST(PoseTrackerTest, Smoothing) {
  PoseTracker tracker(18, 0.6f, 0.3f);
  std::vector<int> tracks;
  std::vector<float> first = TrackedPerson(0, 0, 0.7f);
  first[4 * 3 + 2] = 0.6f;  // right wrist
  tracker.update(first, tracks);
  std::vector<float> kp = first;
  kp[3 * 3] += 5.0f;     // right elbow: under the limit (0.3 x 100)
  kp[6 * 3] += 50.0f;    // left elbow: over it
  kp[2 * 3 + 2] = 0.0f;  // right shoulder lost at 0.7
  kp[4 * 3 + 2] = 0.0f;  // right wrist lost at 0.6
  tracker.update(kp, tracks);
  EXPECT_EQ(first[9], kp[9]);  // elbow kept where it was
  EXPECT_FLOAT_EQ(first[18] + 0.6f * 50, kp[18]);
  EXPECT_FLOAT_EQ(1.0f, kp[20]);  // min((0.7 x 0.6 + 0.7 x 0.4) x 2, 1)
  EXPECT_FLOAT_EQ(0.665f, kp[8]);
  EXPECT_EQ((std::vector<float>{0, 0, 0}),
            std::vector<float>(kp.begin() + 12, kp.begin() + 15));
}

TEST(PoseTrackerTest, TrackWithoutVisibleJoints) {
  PoseTracker tracker(18, 0.6f, 0.3f);
  std::vector<int> tracks;
  std::vector<float> kp(54, 0.0f);
  tracker.update(kp, tracks);
  EXPECT_EQ((std::vector<int>{1, 0, 10000, 10000, -10000, -10000}), tracks);
}

// Three people standing still under +-2 px of detector jitter, handed over
// in a different order each frame: each keeps its id, and its joints stay
// exactly where they were first seen (the jitter is under the limit).
TEST(PoseTrackerTest, ThreeJitteryPeopleKeepTheirIdsAndJoints) {
  PoseTracker tracker(18, 0.6f, 0.3f);
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> jitter(-2, 2);
  std::vector<float> first[3];
  for (int p = 0; p < 3; ++p)
    first[p] = TrackedPerson(p * 300.0f, 50.0f * p);
  std::vector<int> tracks;
  int order[3] = {0, 1, 2};
  for (int frame = 0; frame < 30; ++frame) {
    SCOPED_TRACE(frame);
    std::vector<float> kp;
    for (int p : order) {
      std::vector<float> person = first[p];
      for (int j = 0; frame > 0 && j < 18; ++j) {
        person[j * 3] += jitter(rng);
        person[j * 3 + 1] += jitter(rng);
      }
      kp = Concat(kp, person);
    }
    tracker.update(kp, tracks);
    ASSERT_EQ(16u, tracks.size());
    ASSERT_EQ(3, tracks[0]);
    for (int k = 0; k < 3; ++k) {
      const int id = tracks[1 + k * 5];
      ASSERT_TRUE(id >= 0 && id < 3) << id;
      const std::vector<float>& seen = first[id];
      for (int j = 0; j < 18; ++j) {
        EXPECT_EQ(seen[j * 3], kp[(k * 18 + j) * 3]) << id << " " << j;
        EXPECT_EQ(seen[j * 3 + 1], kp[(k * 18 + j) * 3 + 1]) << id << " " << j;
      }
    }
    std::shuffle(order, order + 3, rng);
  }
}

}  // namespace
