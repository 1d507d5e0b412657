// Face tracking: the smoothing against the previous frame (dead zone,
// moving and still rates, first and second frames of a track, degenerate
// and grown point sets), new faces and confirmation.
#include "nexa/face/nexa_face_tracking.h"

#include <math.h>

#include <vector>

#include "gtest/gtest.h"
#include "nexa/testing/stdout_capture.h"

namespace {

struct TrkDeleter {
  void operator()(nexa_face_tracker* t) const { nexa_face_tracker_destroy(&t); }
};
using TrkPtr = std::unique_ptr<nexa_face_tracker, TrkDeleter>;

TrkPtr MakeTracker() {
  nexa_face_tracker_config c = {};
  c.landmark_count = 106;
  c.min_hits = 3;
  c.max_age = 1;
  c.smoothing_moving = 0.8f;
  c.smoothing_still = 0.9f;
  c.angle_rate = 1.0f;
  c.max_faces = 4;
  return TrkPtr(nexa_face_tracker_create(&c));
}

struct TrkFace {
  explicit TrkFace(int count = 106) {
    points.assign(560, 0.0f);
    scores.assign(280, 0.0f);
    for (int k = 0; k < 280; ++k) {
      points[2 * k] = 100.0f + (k % 11) * 8.0f;
      points[2 * k + 1] = 50.0f + (k / 11 % 10) * 9.0f;
    }
    slot.points = points.data();
    slot.scores = scores.data();
    slot.count = count;
    slot.capacity = 280;
  }
  std::vector<float> points, scores;
  nexa_face_landmarks slot = {};
};

// The One Euro step of a coordinate, written from the definition.
float TrkReference(float p, float c, float d, float s, float rate) {
  const double pi = 3.14159265358979;
  const double te = 1.0 / rate;
  const double ad = 2 * pi * te / (1 + 2 * pi * te);
  const double x = p / s, y = c / s, dd = d / s;
  const double dx = fabs((1 - ad) * dd + ad * (y - x) / te);
  const double g = (dx * 50.0 + 0.0001) * 2 * pi * te;
  const double a = g / (g + 1);
  return static_cast<float>((x * (1 - a) + y * a) * s);
}

float TrkRate(float s) {
  return std::min(100.0f, 0.01f * powf(10000.0f, 2.0f * s - 1.0f));
}

TEST(NexaFaceTrackingTest, SmoothsAgainstThePreviousFrame) {
  const float deg = 1.0f / 57.29578f;
  struct Case {
    const char* name;
    float turn_deg;  // change of angle 2
    float rate;
  } cases[] = {{"head turns 5 degrees", 5.0f, TrkRate(0.8f)},
               {"head still", 2.0f, TrkRate(0.9f)}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TrkPtr t = MakeTracker();
    ASSERT_TRUE(t);
    const int32_t id = 7;
    TrkFace first;
    // The first frame of a track: no history, passes unchanged.
    TrkFace copy = first;
    copy.slot.points = copy.points.data();
    ASSERT_EQ(
        0, nexa_face_tracker_smooth(&copy.slot, &copy.slot, &id, 1, t.get()));
    EXPECT_EQ(first.points, copy.points);
    ASSERT_EQ(0, nexa_face_tracker_store(&first.slot, &id, 1, t.get()));
    EXPECT_EQ(0, t->history[0].has_previous);

    // The second frame: point 0 moves 1 px (dead zone), point 1 moves 12 px;
    // no previous delta yet.
    TrkFace second;
    second.points[0] += 1.0f;
    second.points[2] += 12.0f;
    second.slot.angles[2] = k.turn_deg * deg;
    ASSERT_EQ(0, nexa_face_tracker_smooth(&second.slot, &second.slot, &id, 1,
                                          t.get()));
    EXPECT_EQ(first.points[0], second.points[0]);
    EXPECT_EQ(first.points[1], second.points[1]);
    const float width = 80.0f;  // 106 points over 11 columns 8 px apart
    EXPECT_NEAR(TrkReference(first.points[2], first.points[2] + 12.0f, 0.0f,
                             width, k.rate),
                second.points[2], 1e-3);
    EXPECT_NE(first.points[2] + 12.0f, second.points[2]);
  }
}

TEST(NexaFaceTrackingTest, DegenerateAndGrownPointSets) {
  TrkPtr t = MakeTracker();
  const int32_t id = 3;
  TrkFace before;
  // Every landmark on one vertical line: width 0.
  for (int k = 0; k < 280; ++k)
    before.points[2 * k] = 120.0f;
  ASSERT_EQ(0, nexa_face_tracker_store(&before.slot, &id, 1, t.get()));
  TrkFace after(146);  // option A switched on since
  for (int k = 0; k < 280; ++k)
    after.points[2 * k] = 120.0f;
  for (int k = 0; k < 146; ++k)
    after.points[2 * k + 1] += 5.0f;
  const std::vector<float> raw = after.points;
  ASSERT_EQ(
      0, nexa_face_tracker_smooth(&after.slot, &after.slot, &id, 1, t.get()));
  for (int k = 0; k < 146; ++k) {
    ASSERT_FALSE(isnan(after.points[2 * k])) << k;
    ASSERT_FALSE(isnan(after.points[2 * k + 1])) << k;
  }
  // Points past the previous frame's 106 have no history: unchanged.
  for (int k = 106; k < 146; ++k)
    ASSERT_EQ(raw[2 * k + 1], after.points[2 * k + 1]) << k;
}

TEST(NexaFaceTrackingTest, NewFacesAndConfirmation) {
  TrkPtr t = MakeTracker();
  const nexa_face_box dets[2] = {{10, 10, 60, 60, 0.9f},
                                 {200, 10, 260, 70, 0.9f}};
  nexa_face_box out[2];
  int n = -1;
  ASSERT_EQ(0,
            nexa_face_tracker_new_faces(out, &n, dets, 2, nullptr, 0, t.get()));
  EXPECT_EQ(2, n);
  // One followed face over the first detection: only the second is new.
  const nexa_face_box followed[1] = {{12, 11, 61, 60, 1.0f}};
  ASSERT_EQ(
      0, nexa_face_tracker_new_faces(out, &n, dets, 2, followed, 1, t.get()));
  ASSERT_EQ(1, n);
  EXPECT_EQ(200.0f, out[0].x1);

  // Two new candidates, the second failing acceptance: it gets no track
  // and valid flag 0.
  nexa_track_list* p = nexa_face_tracker_predict(t.get());
  nexa_track_list_destroy(&p);
  TrkFace faces[2];
  nexa_face_landmarks slots[2] = {faces[0].slot, faces[1].slot};
  nexa_association* a = nexa_association_create(0, 2);
  a->unmatched[0] = 0;
  a->unmatched[1] = 1;
  int32_t ids[2] = {};
  int32_t valid[2] = {1, 0};
  nexa_test::StdoutCapture quiet;
  ASSERT_EQ(0,
            nexa_face_tracker_update(dets, slots, 2, a, ids, valid, t.get()));
  nexa_association_destroy(&a);
  EXPECT_EQ(1, valid[0]);
  EXPECT_EQ(0, valid[1]);
  EXPECT_EQ(2, t->history_count);
  // More candidates than the configured maximum faces are refused.
  EXPECT_EQ(1, nexa_face_tracker_store(slots, ids, 5, t.get()));
}

}  // namespace
