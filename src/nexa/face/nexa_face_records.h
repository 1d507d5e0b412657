// The records the face pipeline passes between its stages: a detected box
// and one face's landmark result.
#ifndef NEXA_FACE_NEXA_FACE_RECORDS_H_
#define NEXA_FACE_NEXA_FACE_RECORDS_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Room of a landmark slot: 106 landmarks, 40 option-A and 134 option-B
// points.
#define NEXA_FACE_MAX_POINTS 280
#define NEXA_FACE_LANDMARKS 106
#define NEXA_FACE_OPTION_A_POINTS 40
#define NEXA_FACE_OPTION_B_POINTS 134
// First score of each point set in a slot: score positions do not close up
// when option A is off.
#define NEXA_FACE_OPTION_A_SCORES 106
#define NEXA_FACE_OPTION_B_SCORES 146

// Left x, top y, right x, bottom y (pixels of the input image), score.
typedef struct nexa_face_box {
  float x1, y1, x2, y2;
  float score;
} nexa_face_box;

// One face's landmark result. Points: the 106 landmarks, then the option-A
// points when on, then the option-B points when on. Scores 0..105 belong to
// the landmarks, 106..145 to option A and 146..279 to option B.
typedef struct nexa_face_landmarks {
  float* points;    // room for `capacity` (x, y) pairs
  float* scores;    // room for `capacity` scores
  int32_t count;    // points in use
  float angles[3];  // radians, in the network's order
  float confidence;
  int32_t capacity;  // points and scores the arrays hold (280)
} nexa_face_landmarks;

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_FACE_NEXA_FACE_RECORDS_H_
