// The records the hand pipeline passes between its stages: a detected box
// and the analysis record of one hand in one frame (the keypoint network
// fills its first part, the classification and motion analysis the rest).
#ifndef NEXA_HAND_NEXA_HAND_RECORDS_H_
#define NEXA_HAND_NEXA_HAND_RECORDS_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NEXA_HAND_KEYPOINTS 21
#define NEXA_HAND_GESTURE_SCORES 30
#define NEXA_HAND_HISTORY 32

// Left x, top y, right x, bottom y (pixels of the input image), score.
typedef struct nexa_hand_box {
  float x1, y1, x2, y2;
  float score;
} nexa_hand_box;

typedef struct nexa_hand_frame {
  float keypoints[NEXA_HAND_KEYPOINTS][3];  // x, y (pixels), z
  float type_scores[3];  // [0] no hand, [1] and [2] the two hand types
  float gesture_scores[NEXA_HAND_GESTURE_SCORES];
  int32_t hand_type;
  float hand_type_score;
  int32_t gesture;
  float gesture_score;
  float distance;
  int32_t dynamic_gesture;
  float extra_score;  // keypoint variant 2's writing pose, else -1
  float angles[14];   // degrees
  float spread;
  float palm_size;
  float palm_anchor[2];
  float palm_motion[2];
  float palm_turn;
  float keypoint_motion[NEXA_HAND_KEYPOINTS][2];
  float keypoint_turn[NEXA_HAND_KEYPOINTS];
  float segments[NEXA_HAND_KEYPOINTS][NEXA_HAND_HISTORY][2];
  int32_t segment_starts[NEXA_HAND_KEYPOINTS][NEXA_HAND_HISTORY];
  int32_t segment_ends[NEXA_HAND_KEYPOINTS][NEXA_HAND_HISTORY];
  int32_t segment_counts[NEXA_HAND_KEYPOINTS];
  double time;       // ms
  double time_step;  // s
} nexa_hand_frame;

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_HAND_NEXA_HAND_RECORDS_H_
