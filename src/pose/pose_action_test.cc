#include "pose/pose_action.h"

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"

namespace {

constexpr float kPi = 3.14159265f;

// One segment of a limb: its elevation in degrees and whether it points
// away from the body's middle (outward) or across it.
struct Seg {
  float deg;
  bool outward = true;
};

struct Limbs {
  Seg rUpper, rFore, lUpper, lFore;
  Seg rThigh = {-85}, rShin = {-85}, lThigh = {-85}, lShin = {-85};
};

// Shoulders and hips fixed, arms 30 px a segment, legs 40; y grows down.
std::vector<float> Pose(const Limbs& l) {
  std::vector<float> kp(54, 0.0f);
  auto set = [&](int j, float x, float y) {
    kp[j * 3] = x;
    kp[j * 3 + 1] = y;
    kp[j * 3 + 2] = 0.9f;
  };
  auto from = [&](int a, int b, Seg s, float len, float side) {
    const float dir = s.outward ? side : -side;
    set(b, kp[a * 3] + dir * len * std::cos(s.deg * kPi / 180),
        kp[a * 3 + 1] - len * std::sin(s.deg * kPi / 180));
  };
  set(0, 100, 80);
  set(1, 100, 100);
  set(2, 80, 100);
  set(5, 120, 100);
  set(8, 90, 180);
  set(11, 110, 180);
  for (int j = 14; j < 18; ++j)
    set(j, 100 + (j % 2 ? 5 : -5), 75);
  from(2, 3, l.rUpper, 30, -1);
  from(3, 4, l.rFore, 30, -1);
  from(5, 6, l.lUpper, 30, 1);
  from(6, 7, l.lFore, 30, 1);
  from(8, 9, l.rThigh, 40, -1);
  from(9, 10, l.rShin, 40, -1);
  from(11, 12, l.lThigh, 40, 1);
  from(12, 13, l.lShin, 40, 1);
  return kp;
}

Limbs Arms(Seg ru, Seg rf, Seg lu, Seg lf) {
  return {ru, rf, lu, lf};
}

// A person lying with the neck at (100, 100) and the given joints of both
// sides `deg` degrees below the horizontal through it, 80 px away.
std::vector<float> Lying(float deg, std::initializer_list<int> sides) {
  std::vector<float> kp(54, 0.0f);
  kp[3] = 100, kp[4] = 100, kp[5] = 0.9f;
  for (int j : sides) {
    kp[j * 3] = 100 + 80 * std::cos(deg * kPi / 180);
    kp[j * 3 + 1] = 100 + 80 * std::sin(deg * kPi / 180);
    kp[j * 3 + 2] = 0.9f;
  }
  return kp;
}

std::vector<float> Joined(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PoseActionTest, StaticPostures) {
  const Limbs down = Arms({-75}, {-75}, {-75}, {-75});
  const Limbs up = Arms({70}, {70}, {70}, {70});
  struct Case {
    const char* name;
    std::vector<float> keypoints;
    int expected;
  };
  const Case cases[] = {
      {"normal", Pose(down), 1},
      {"hands up", Pose(up), 2},
      // Also inside SuperRight's ranges, with the right arm straight.
      {"hands up and super right", Pose(Arms({70}, {70}, {50}, {75})), 2},
      // The forearms fold back over the head: arms bent.
      {"hands on head", Pose(Arms({60}, {60, false}, {60}, {60, false})), 3},
      // HandsOnHead's ranges, arms nearly straight: nothing else fits.
      {"hands on head, arms straight", Pose(Arms({69}, {55}, {69}, {55})), -1},
      {"left hand up", Pose(Arms({-75}, {-75}, {70}, {70})), 4},
      {"first person only", Joined(Pose(down), Pose(up)), 1},
      {"nobody", {}, -1},
      {"less than a person", std::vector<float>(53, 1.0f), -1},
  };
  Action action;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, action.recognizeStaticAction(c.keypoints));
  }
}

TEST(PoseActionTest, NameByIndex) {
  Action action;
  const std::pair<int, const char*> cases[] = {
      {-1, "Others"}, {0, "Others"},  {2, "HandsUp"},
      {13, "Akimbo"}, {14, "Others"}, {1000, "Others"}};
  for (auto [i, name] : cases)
    EXPECT_EQ(name, action.getNameByIdx(i)) << i;
}

// Each sport alternates its two key frames; every pair is one repetition,
// and the first frame of a pair never completes one.
TEST(PoseActionTest, CountsRepetitionsOfEachSport) {
  const std::vector<float> ropeFree;  // rope skipping has its own test
  const std::vector<float> standArmsDown =
      Pose({{-75}, {-75}, {-75}, {-75}, {-80}, {-80}, {-80}, {-80}});
  struct Case {
    int sport;
    std::vector<float> a;
    std::vector<float> b;
  };
  const Case cases[] = {
      {2, standArmsDown,
       Pose({{70}, {70}, {70}, {70}, {-60}, {-60}, {-60}, {-60}})},
      {3, standArmsDown,
       Pose({{-75},
             {-75},
             {-75},
             {-75},
             {-20},
             {-89, false},
             {-20},
             {-89, false}})},
      {4, Pose(Arms({12}, {12}, {12}, {12})),
       Pose(Arms({-12}, {-12}, {-12}, {-12}))},
      {5, Pose(Arms({70}, {70}, {70}, {70})),
       Pose(Arms({-45}, {60}, {-45}, {60}))},
      {6, Pose(Arms({0, false}, {0}, {0, false}, {0})),
       Pose(Arms({0}, {0}, {0}, {0}))},
      {7, Lying(0, {8, 11}), Lying(30, {8, 11})},
      {8, Lying(0, {10, 13}), Lying(30, {10, 13})},
      {9, Lying(0, {9, 12}), Lying(30, {9, 12})},
  };
  const int repetitions = std::getenv("TAVO_SOAK") ? 200 : 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sport);
    Action action;
    for (int r = 0; r < repetitions; ++r) {
      action.setSportType(c.sport);
      EXPECT_EQ(r, action.countingDynamicAction(c.a));
      action.setSportType(c.sport);
      EXPECT_EQ(r, action.countingDynamicAction(c.a));
      action.setSportType(c.sport);
      EXPECT_EQ(r + 1, action.countingDynamicAction(c.b));
    }
  }
}

TEST(PoseActionTest, CountingEdges) {
  Action action;
  const std::vector<float> person = Lying(0, {8, 11});
  EXPECT_EQ(-1, action.countingDynamicAction(person));  // no sport yet
  action.setSportType(0);
  EXPECT_EQ(-1, action.countingDynamicAction(person));

  // Sit-up: 7 degrees is between the two limits, 50 is ignored.
  action.setSportType(7);
  const float steps[] = {7, 30, 0, 7, 50, 30};
  const int counts[] = {0, 0, 0, 0, 0, 1};
  for (int i = 0; i < 6; ++i) {
    action.setSportType(7);
    EXPECT_EQ(counts[i], action.countingDynamicAction(Lying(steps[i], {8, 11})))
        << i;
  }
  EXPECT_EQ(1, action.countingDynamicAction({}));
  action.countingDynamicAction(Lying(0, {8, 11}));  // phase 1
  action.setSportType(7);                           // same sport: kept
  EXPECT_EQ(2, action.countingDynamicAction(Lying(30, {8, 11})));
  action.setSportType(8);
  EXPECT_EQ(0, action.getSportCnt());
}

// Neck bouncing y = 100 - 10 sin(2 pi t / 8) over hips at y 180: the top
// of each swing (t = 2, 10, 18, ...) is counted when it reaches the middle
// of the 10-frame window, 4 frames later, and never before the window is
// full. Frames without a neck or a hip do not exist for the window.
TEST(PoseActionTest, RopeSkipping) {
  for (bool withGaps : {false, true}) {
    SCOPED_TRACE(withGaps);
    Action action;
    action.setSportType(1);
    std::vector<int> countedAt;
    int count = 0;
    for (int t = 0; t < 40; ++t) {
      std::vector<float> kp(54, 0.0f);
      kp[3] = 100, kp[4] = 100 - 10 * std::sin(2 * kPi * t / 8), kp[5] = 0.9f;
      kp[24] = 90, kp[25] = 180, kp[26] = 0.9f;
      kp[33] = 110, kp[34] = 180, kp[35] = 0.9f;
      if (withGaps && t % 3 == 0) {
        std::vector<float> gap = kp;
        gap[5] = 0.0f;
        EXPECT_EQ(count, action.countingDynamicAction(gap));
        gap = kp;
        gap[26] = -1.0f;
        gap[4] = 0.0f;
        EXPECT_EQ(count, action.countingDynamicAction(gap));
      }
      const int now = action.countingDynamicAction(kp);
      if (now != count)
        countedAt.push_back(t);
      count = now;
    }
    EXPECT_EQ((std::vector<int>{14, 22, 30, 38}), countedAt);
  }
}

// An independent model of the window in Python (float32 throughout, as
// ours) counts the same frames as ours on neck bounces with and without
// +-2 px jitter, and with frames that lack a neck or a hip. Without gaps
// every swing counts once (nearly every one with jitter). TAVO_SOAK=1
// runs 2000 swings instead of 12, and 200 repetitions of each sport.
TEST(PoseActionTest, RopeSkippingMatchesAPythonModel) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  const int swings = std::getenv("TAVO_SOAK") ? 2000 : 12;
  // Tops at t = 2, 10, 18, ...; the first comes before the window is full,
  // the last reaches its middle 4 frames later.
  const int frames = swings * 8 + 7;
  struct Case {
    const char* name;
    int jitter;
    bool gaps;
  } cases[] = {{"clean", 0, false}, {"jitter", 2, false}, {"gaps", 2, true}};
  test::PyOracle py;
  std::vector<std::vector<int32_t>> ours;
  for (const Case& c : cases) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(-c.jitter, c.jitter);
    // Per frame: neck y, left and right hip y, and their scores.
    std::vector<float> rows;
    std::vector<int32_t> counts;
    Action action;
    action.setSportType(1);
    for (int t = 0; t < frames; ++t) {
      std::vector<float> kp(54, 0.0f);
      kp[3] = 100;
      kp[4] = 100 - 10 * std::sin(2 * kPi * t / 8) + noise(rng);
      kp[5] = 0.9f;
      kp[24] = 90, kp[25] = 180 + noise(rng), kp[26] = 0.8f;
      kp[33] = 110, kp[34] = 180 + noise(rng), kp[35] = 0.7f;
      if (c.gaps && t % 5 == 3)
        kp[5] = 0.0f;
      if (c.gaps && t % 7 == 4)
        kp[26] = -1.0f;
      rows.insert(rows.end(), {kp[4], kp[25], kp[34], kp[5], kp[26], kp[35]});
      counts.push_back(action.countingDynamicAction(kp));
    }
    // Jitter may now and then move a top off the window's middle (1 in
    // 2000 swings here); the model then misses it too.
    if (!c.gaps)
      EXPECT_NEAR(swings, counts.back(), c.jitter ? swings / 1000 : 0)
          << c.name;
    py.PutFloat32(c.name, rows, {frames, 6});
    ours.push_back(counts);
  }
  std::string error;
  ASSERT_TRUE(py.Run(R"(
import numpy as np
f32 = np.float32
for name in ('clean', 'jitter', 'gaps'):
    rows = np.load(name + '.npy')
    size, midline, window, count, out = 10, f32(10000), [], 0, []
    for neck, lhip, rhip, sn, sl, sr in rows:
        if sn > 0 and sl > 0 and sr > 0:
            if len(window) >= size:
                window.pop(0)
            window.append(neck)
            threshold = f32(abs(neck - f32(lhip + rhip) * f32(0.5))) * f32(0.1)
            if len(window) == size:
                lo = min(window)
                hi = max(window)
                if hi - lo > threshold and window.index(lo) == size // 2:
                    if lo < midline:
                        count += 1
                    midline = f32(hi + lo) * f32(0.5)
        out.append(count)
    np.save(name + '_counts.npy', np.array(out, dtype=np.int32))
)",
                     &error))
      << error;
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ours[i],
              py.Get(std::string(cases[i].name) + "_counts").As<int32_t>())
        << cases[i].name;
  }
}

}  // namespace
