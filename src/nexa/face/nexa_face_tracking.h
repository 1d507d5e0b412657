// Face tracking: follows faces from frame to frame on the box tracker,
// tells the face run where followed faces should be, which detections are
// new, which candidates are confirmed, and smooths each followed face's
// landmarks and pose angles against its previous frame (a One Euro filter
// whose cutoff rises with the speed of the points).
#ifndef NEXA_FACE_NEXA_FACE_TRACKING_H_
#define NEXA_FACE_NEXA_FACE_TRACKING_H_

#include <stdint.h>

#include "nexa/face/nexa_face_records.h"
#include "nexa/tracking/nexa_tracking.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nexa_face_tracker_config {
  int32_t min_face_size;
  int32_t landmark_count;  // 106
  int32_t option_a_count;
  int32_t option_b_count;
  int32_t input_width, input_height;
  int32_t min_hits;
  int32_t max_age;
  float smoothing_moving;
  float smoothing_still;
  float angle_rate;
  // Faces one frame may hold (the context's maximum faces): sizes the
  // history, so a context of more than 64 faces can be followed.
  int32_t max_faces;
} nexa_face_tracker_config;

typedef struct nexa_face_history_entry {
  float points[2 * NEXA_FACE_MAX_POINTS];
  float angles[3];
  float deltas[2 * NEXA_FACE_MAX_POINTS];
  float angle_deltas[3];
  int32_t has_previous;
  int32_t count;
} nexa_face_history_entry;

typedef struct nexa_face_tracker {
  nexa_face_history_entry* history;  // `capacity` entries
  int32_t* history_ids;
  int32_t landmark_count;
  int32_t option_a_count, option_b_count;
  int32_t history_count;
  float dead_zone;
  float derivative_cutoff_moving, beta_moving, min_cutoff_moving;
  float derivative_cutoff_still, beta_still, min_cutoff_still;
  float rate_moving;
  float angle_rate;
  float rate_still;
  nexa_tracker* boxes;
  int32_t capacity;
} nexa_face_tracker;

nexa_face_tracker* nexa_face_tracker_create(
    const nexa_face_tracker_config* config);
int nexa_face_tracker_destroy(nexa_face_tracker** tracker);
nexa_track_list* nexa_face_tracker_predict(nexa_face_tracker* tracker);
// Detections matching none of the predicted boxes, in order (all of them
// when either list is empty). 0; 1 for a null argument; 2 when the
// association cannot be made.
int nexa_face_tracker_new_faces(nexa_face_box* out,
                                int* out_count,
                                const nexa_face_box* detections,
                                int detection_count,
                                const nexa_face_box* predicted,
                                int predicted_count,
                                nexa_face_tracker* tracker);
// Smooths `count` followed faces (track ids `ids`) from `in` into `out`
// (which may be `in`) against their history entries. 1 for a null pointer
// or more faces than the tracker holds.
int nexa_face_tracker_smooth(nexa_face_landmarks* out,
                             const nexa_face_landmarks* in,
                             const int32_t* ids,
                             int count,
                             nexa_face_tracker* tracker);
// Each box becomes the bounds of its slot's points (score kept).
int nexa_face_boxes_from_landmarks(nexa_face_box* boxes,
                                   const nexa_face_landmarks* slots,
                                   int count);
int nexa_face_tracker_update(const nexa_face_box* boxes,
                             const nexa_face_landmarks* slots,
                             int count,
                             const nexa_association* association,
                             int32_t* ids,
                             int32_t* valid,
                             nexa_face_tracker* tracker);
int nexa_face_tracker_store(const nexa_face_landmarks* slots,
                            const int32_t* ids,
                            int count,
                            nexa_face_tracker* tracker);
// Copies points, all NEXA_FACE_MAX_POINTS scores (their positions do not
// depend on the point count), the count and the angles.
int nexa_face_landmarks_copy(nexa_face_landmarks* dst,
                             const nexa_face_landmarks* src,
                             int count);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_FACE_NEXA_FACE_TRACKING_H_
