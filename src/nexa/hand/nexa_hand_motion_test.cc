// Motion analysis on scripted frame sequences: each dynamic-gesture rule
// fires on the motion it describes, the rules' order decides between them,
// and segments cover the whole window the ring still holds.
#include <math.h>

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "nexa/hand/nexa_hand_internal.h"

namespace {

// One scripted frame: the whole hand shifted by (tx, ty), keypoint 16 at
// (rx, ry) from the wrist, the angles the rules read, the static gesture.
struct HmStep {
  float tx = 0, ty = 0;
  int gesture = 0;
  float rx = 30, ry = -60;
  float angle14 = 0, spread = 10;
  int hand_type = 1;
};

// Palm size 100 pixels: a keypoint moving 3.3 pixels or more in a 33 ms
// frame is moving.
constexpr float kHmPalm = 100;
constexpr double kHmFrameMs = 33;

nexa_hand_frame HmFrame(const HmStep& s, double time) {
  nexa_hand_frame f = {};
  for (int k = 0; k < NEXA_HAND_KEYPOINTS; ++k) {
    f.keypoints[k][0] = 200 + 5.0f * k + s.tx;
    f.keypoints[k][1] = 300 - 8.0f * k + s.ty;
  }
  f.keypoints[16][0] = f.keypoints[0][0] + s.rx;
  f.keypoints[16][1] = f.keypoints[0][1] + s.ry;
  f.gesture = s.gesture;
  f.gesture_score = 0.9f;
  f.hand_type = s.hand_type;
  f.angles[1] = -90;  // wrist to middle finger: upright
  f.angles[13] = s.angle14;
  f.spread = s.spread;
  f.palm_size = kHmPalm;
  f.palm_anchor[0] = f.keypoints[9][0];
  f.palm_anchor[1] = f.keypoints[9][1];
  f.time = time;
  return f;
}

// Feeds the steps through the analysis; the dynamic gesture of each.
std::vector<int> HmRun(nexa_hand_history* h, const std::vector<HmStep>& steps) {
  std::vector<int> codes;
  for (const HmStep& s : steps) {
    h->current = HmFrame(s, 1000 + kHmFrameMs * h->record_count);
    nexa_hand_motion_analysis(h);
    codes.push_back(h->last_dynamic_gesture);
  }
  return codes;
}

std::unique_ptr<nexa_hand_history> HmHistory() {
  auto h = std::make_unique<nexa_hand_history>();
  *h = {};
  return h;
}

std::vector<HmStep> HmMoves(std::vector<HmStep> steps,
                            int count,
                            HmStep from,
                            float dtx,
                            float drx,
                            float dry) {
  for (int i = 0; i < count; ++i) {
    from.tx += dtx;
    from.rx += drx;
    from.ry += dry;
    steps.push_back(from);
  }
  return steps;
}

TEST(NexaHandMotionTest, RulesOnScriptedSequences) {
  const HmStep still13 = {.gesture = 13};
  const HmStep flipped13 = {.gesture = 13, .angle14 = 170};
  const HmStep sweep = {.rx = 80, .spread = 10};
  const HmStep sweep_back = {.rx = -80, .spread = -10};
  // The same starting points with the spread turned: the moved frames.
  const HmStep sweep_turned = {.rx = 80, .spread = -10};
  const HmStep back_turned = {.rx = -80, .spread = 10};
  const HmStep level = {.ry = -50};
  // A wave: three strokes of 120 pixels, left, right, left.
  std::vector<HmStep> wave = HmMoves({{}}, 3, {}, -40, 0, 0);
  wave = HmMoves(wave, 3, wave.back(), 40, 0, 0);
  wave = HmMoves(wave, 3, wave.back(), -40, 0, 0);
  std::vector<HmStep> alternating;
  for (int g : {10, 13, 13, 10, 13, 13, 13})
    alternating.push_back({.gesture = g});
  std::vector<HmStep> up = HmMoves({level}, 4, level, 0, 0, -40);
  up.push_back(up.back());  // a still frame closes the stroke
  std::vector<HmStep> down = HmMoves({level}, 4, level, 0, 0, 40);
  down.push_back(down.back());
  struct Case {
    const char* name;
    std::vector<HmStep> steps;
    int code;
  } cases[] = {
      {"A: gesture 13 sweeping toward -x, knuckles level",
       HmMoves({still13}, 4, still13, -25, 0, 0), 1},
      {"A: gesture 13 sweeping toward +x, knuckles reversed",
       HmMoves({flipped13}, 4, flipped13, 25, 0, 0), 0},
      {"A: knuckles reversed while sweeping toward -x",
       HmMoves({flipped13}, 4, flipped13, -25, 0, 0), -1},
      {"B: tip 16 crossing the wrist toward -x, spread turning",
       HmMoves({sweep}, 4, sweep_turned, 0, -40, 0), 4},
      {"B: toward +x", HmMoves({sweep_back}, 4, back_turned, 0, 40, 0), 3},
      {"B: spread keeping its sign",
       HmMoves({sweep}, 4, {.rx = 80, .spread = 20}, 0, -40, 0), -1},
      {"B: too slow (the sweep over six frames)",
       HmMoves({sweep}, 6, sweep_turned, 0, -160.0f / 6, 0), -1},
      {"C: tip 16 rising past the wrist, knuckles level", up, 5},
      {"C: falling", down, 6},
      {"C: the stroke still going on", HmMoves({level}, 4, level, 0, 0, -40),
       -1},
      {"C: knuckle line steep",
       [&] {
         auto s = up;
         for (auto& x : s)
           x.angle14 = 60;
         return s;
       }(),
       -1},
      {"D: a wave with gesture 0 votes 25", wave, 2},
      {"D: two strokes are not a wave",
       std::vector<HmStep>(wave.begin(), wave.begin() + 7), -1},
      {"D: hand type 1 with the spread reversed",
       [&] {
         auto s = wave;
         for (auto& x : s)
           x.spread = -80;
         return s;
       }(),
       -1},
      {"E: 13 and 10 alternating twice", alternating, 7},
      {"E: once",
       std::vector<HmStep>(alternating.begin() + 3, alternating.end()), -1},
      {"G: 5 right after 10",
       {{.gesture = 10}, {.gesture = 5}, {.gesture = 5}},
       8},
      {"G: 10 more than 50 ms before the last frame's neighbours",
       {{.gesture = 10}, {.gesture = 5}, {.gesture = 5}, {.gesture = 5}},
       -1},
      {"H: 10 right after 5", {{.gesture = 5}, {.gesture = 10}}, 9},
      {"F before G: hand type 1 with a spread of -20",
       {{.gesture = 10, .spread = -20}, {.gesture = 5, .spread = -20}},
       -1},
      {"F: hand type 2 with a spread of 20",
       {{.gesture = 10, .spread = 20, .hand_type = 2},
        {.gesture = 5, .spread = 20, .hand_type = 2}},
       -1},
      {"F: hand type 2 with a spread of 60",
       {{.gesture = 10, .spread = 60, .hand_type = 2},
        {.gesture = 5, .spread = 60, .hand_type = 2}},
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = HmHistory();
    const std::vector<int> codes = HmRun(h.get(), c.steps);
    EXPECT_EQ(-1, codes.front());
    EXPECT_EQ(c.code, codes.back());
    EXPECT_EQ(c.code, h->ring[(h->record_count - 1) % 32].dynamic_gesture);
  }
}

// A swipe reported once is not reported again while its stroke lasts.
TEST(NexaHandMotionTest, ASwipeIsNotRepeated) {
  auto h = HmHistory();
  const HmStep sweep = {.rx = 80, .spread = 10};
  const HmStep turned = {.rx = 80, .spread = -10};
  const std::vector<int> codes =
      HmRun(h.get(), HmMoves({sweep}, 6, turned, 0, -40, 0));
  EXPECT_EQ((std::vector<int>{-1, -1, -1, -1, 4, -1, -1}), codes);
}

TEST(NexaHandMotionTest, FirstRecordsAndTimeSteps) {
  auto h = HmHistory();
  HmRun(h.get(), {{}, {.tx = 10}, {.tx = 20}, {.tx = 20}});
  ASSERT_EQ(4, h->record_count);
  const nexa_hand_frame* r = h->ring;
  EXPECT_EQ(1.1920928955078125e-7, r[0].time_step);
  EXPECT_EQ(0.0f, r[0].palm_motion[0]);
  EXPECT_EQ(0.0f, r[0].palm_turn);
  EXPECT_EQ(0.0f, r[0].keypoint_turn[3]);
  EXPECT_DOUBLE_EQ(0.033 + 1.1920928955078125e-7, r[1].time_step);
  EXPECT_EQ(10.0f, r[1].palm_motion[0]);
  EXPECT_EQ(1.0f, r[1].palm_turn);  // record 1 has no earlier motion
  EXPECT_EQ(1.0f, r[1].keypoint_turn[3]);
  EXPECT_NEAR(1.0f, r[2].palm_turn, 1e-6);
  EXPECT_NEAR(0.0f, r[3].palm_turn, 1e-6);  // stopped
  // Keypoint 9 moved records 0 to 2 by 0.2 palm: too short for a stroke.
  EXPECT_EQ(0, r[3].segment_counts[9]);
}

// Once the ring has wrapped, a stroke still starts at the oldest record it
// holds (record w - 31), not at the slot the newest record was just written
// to.
TEST(NexaHandMotionTest, SegmentsSpanTheWholeRingAfterItWraps) {
  auto h = HmHistory();
  std::vector<HmStep> s = HmMoves({{}}, 40, {}, 10, 0, 0);
  HmRun(h.get(), s);
  const int w = h->record_count - 1;
  ASSERT_EQ(40, w);
  const nexa_hand_frame& last = h->ring[w % 32];
  ASSERT_EQ(1, last.segment_counts[9]);
  EXPECT_EQ(w - 31, last.segment_starts[9][0]);
  EXPECT_EQ(w, last.segment_ends[9][0]);
  EXPECT_NEAR(31 * 10 / kHmPalm, last.segments[9][0][0], 1e-4);
  EXPECT_NEAR(0.0f, last.segments[9][0][1], 1e-6);
}

}  // namespace
