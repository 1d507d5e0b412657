/*
 * Reduces one hand's network scores and pixel keypoints to the values kept for that frame. The
 * gesture and hand type are chosen first and need no geometry. With motion analysis on, the
 * keypoints then feed a pose solver for the distance and a set of angles, and a geometric test may
 * replace the network's gesture. That test reads the angles and the spread, so it has to stay
 * last.
 */
#include "nexa/hand/nexa_hand_classify.h"

#include <math.h>

#include <algorithm>

#include "nexa/hand/nexa_three_point_pose.h"

// Classes 0, 18, 23, 25, 26 and 28 share code 0, so a code cannot be turned back into a class. The
// largest code here is 24, which leaves 25 free for the geometric gesture.
const int32_t nexa_hand_gesture_codes[NEXA_HAND_GESTURE_SCORES] = {
    0,  1,  2,  3, 4,  5,  6,  7,  8, 9,  11, 12, 13, 14, 10,
    15, 17, 18, 0, 19, 20, 21, 22, 0, 23, 0,  0,  16, 0,  24};

namespace {

// Keypoints 5, 17 and 0 of the flat hand model, in the pose solver's units.
constexpr float kHcModel[9] = {-35.538895f, -29.188995f, 0,
                               28.461111f,  -25.033514f, 0,
                               7.0777826f,  54.222511f,  0};
// Entry i names the keypoint whose model position is row i of kHcModel; reorder both together.
constexpr int kHcModelKeypoints[3] = {5, 17, 0};

// First and second keypoint of angles 1..14.
constexpr int kHcAnglePairs[14][2] = {
    {0, 5},   {0, 9},   {0, 13}, {0, 17},  {2, 4},   {5, 8},   {9, 12},
    {13, 16}, {17, 20}, {7, 8},  {11, 12}, {15, 16}, {19, 20}, {5, 17}};

float HcDistance(const nexa_hand_frame* f,
                 int width,
                 int height,
                 float field_of_view) {
  // 180 degrees or more would give a focal length of zero or below.
  if (!(field_of_view > 0.0f && field_of_view < 180.0f))
    field_of_view = 60.0f;
  const float half_w = static_cast<float>(width) / 2;
  // Half the width over the tangent of half the angle: 640 pixels at 60 degrees give 320 / 0.577,
  // about 554.
  const float focal = static_cast<float>(
      half_w / tan(field_of_view / 2 * 3.141592653589793 / 180.0));
  const float camera[9] = {
      focal, 0, half_w, 0, focal, static_cast<float>(height) / 2, 0, 0, 1};
  float pixels[6];
  for (int i = 0; i < 3; ++i) {
    pixels[2 * i] = f->keypoints[kHcModelKeypoints[i]][0];
    pixels[2 * i + 1] = f->keypoints[kHcModelKeypoints[i]][1];
  }
  double r[36], t[12];
  int n = 0;
  if (nexa_three_point_pose(r, t, kHcModel, pixels, camera, nullptr, &n) != 0 ||
      n == 0)
    return NEXA_HAND_NO_DISTANCE;
  float sum = 0;
  for (int i = 0; i < n; ++i)
    sum += static_cast<float>(t[3 * i + 2]);
  // The solver can return several poses for one triangle; n is above 0 here, so the division is
  // defined.
  return sum / static_cast<float>(n);
}

}  // namespace

void nexa_hand_classify(nexa_hand_frame* f,
                        int motion_analysis,
                        int width,
                        int height,
                        float field_of_view,
                        double time_ms) {
  if (!f)
    return;
  int best = 0;
  // The strict comparison keeps the lower class on a tie, and all-zero scores leave class 0.
  for (int i = 1; i < NEXA_HAND_GESTURE_SCORES; ++i) {
    if (f->gesture_scores[i] > f->gesture_scores[best])
      best = i;
  }
  f->gesture = nexa_hand_gesture_codes[best];
  f->gesture_score = f->gesture_scores[best];
  const float* ts = f->type_scores;
  // Type 2 must beat type 1 outright, so equal positive scores give 1. With neither positive the
  // type is 0 and the score below comes from entry 0.
  f->hand_type = ts[2] > std::max(ts[1], 0.0f) ? 2 : ts[1] > 0 ? 1 : 0;
  f->hand_type_score = ts[f->hand_type];
  f->distance = 0;
  if (!motion_analysis)
    return;
  f->distance = HcDistance(f, width, height, field_of_view);
  for (int a = 0; a < 14; ++a) {
    const float* p = f->keypoints[kHcAnglePairs[a][0]];
    const float* q = f->keypoints[kHcAnglePairs[a][1]];
    // Image y grows downward, so a finger pointing up measures -90 degrees.
    f->angles[a] = static_cast<float>(atan2f(q[1] - p[1], q[0] - p[0]) *
                                      57.29577951308232);
  }
  f->spread = f->angles[3] - f->angles[0];
  float x0 = f->keypoints[0][0], x1 = x0, y0 = f->keypoints[0][1], y1 = y0;
  for (int k : {5, 9, 13, 17}) {
    x0 = std::min(x0, f->keypoints[k][0]);
    x1 = std::max(x1, f->keypoints[k][0]);
    y0 = std::min(y0, f->keypoints[k][1]);
    y1 = std::max(y1, f->keypoints[k][1]);
  }
  f->palm_size = std::max(x1 - x0, y1 - y0);
  f->palm_anchor[0] = f->keypoints[9][0];
  f->palm_anchor[1] = f->keypoints[9][1];
  f->time = time_ms;
  // The geometric gesture: four fingers parallel, the thumb along them, the
  // hand spread, the middle finger's tip in line with its middle part.
  const float* a = f->angles;
  const float fmax = std::max({a[5], a[6], a[7], a[8]});
  const float fmin = std::min({a[5], a[6], a[7], a[8]});
  if (f->gesture != 4 && fmax - fmin < 15 && a[4] - a[5] > -30 &&
      a[4] - a[5] < 30 && fabsf(f->spread) >= 5 && fabsf(a[10] - a[6]) <= 10) {
    f->gesture = 25;
    f->gesture_score = 1.0f;
  }
}
