// Tracking: a linear Kalman filter on matrix records, a rectangular linear
// assignment solver, a multi-target box tracker built on both, and one step
// of a One Euro filter.
//
// Per frame, as the detectors use the tracker:
//
//   nexa_track_list* predicted = nexa_tracker_predict(tracker);
//   // track boxes as detection records from predicted->boxes
//   nexa_association* a = nexa_tracker_associate(dets, n, track_boxes,
//                                                predicted->count, 0.1f);
//   nexa_tracker_update(dets, ids, nullptr, n, a, tracker);
//   nexa_track_list* confirmed = nexa_tracker_get_tracks(tracker);
//   ... free the lists and the association.
#ifndef NEXA_TRACKING_NEXA_TRACKING_H_
#define NEXA_TRACKING_NEXA_TRACKING_H_

#include <stdint.h>

#include "nexa/matrix/nexa_matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Kalman filter ----
typedef struct nexa_kalman_params {
  int32_t state_count;        // DP > 0
  int32_t measurement_count;  // MP > 0
  int32_t control_count;      // CP >= 0
  uint32_t code;              // 6 (float) or 7 (double)
} nexa_kalman_params;

typedef struct nexa_kalman {
  int32_t dp, mp, cp;
  uint32_t code;
  nexa_image* state_pre;           // DP x 1
  nexa_image* state_post;          // DP x 1
  nexa_image* transition;          // F, DP x DP, identity at creation
  nexa_image* control;             // B, DP x CP, only when CP > 0
  nexa_image* measurement_matrix;  // H, MP x DP
  nexa_image* process_noise;       // Q, DP x DP, identity
  nexa_image* measurement_noise;   // R, MP x MP, identity
  nexa_image* error_pre;           // P-, DP x DP
  nexa_image* gain;                // K, DP x MP
  nexa_image* error_post;          // P, DP x DP
  nexa_image* work[5];             // DP x DP, MP x DP, MP x MP, MP x DP, MP x 1
} nexa_kalman;

nexa_kalman* nexa_kalman_create(const nexa_kalman_params* params);
int nexa_kalman_destroy(nexa_kalman** filter);
// The predicted state, or null after a report (the failing step's code).
nexa_image* nexa_kalman_predict(const nexa_image* control, nexa_kalman* filter);
// The corrected state, or null after a report.
nexa_image* nexa_kalman_correct(const nexa_image* measurement,
                                nexa_kalman* filter);

// ---- assignment ----
// One block from nexa_malloc (release with nexa_free): count pairs of
// (row, column) of the input matrix.
typedef struct nexa_assignment {
  int32_t count;
  int32_t* pairs;  // 2 * count values, inside the same block
} nexa_assignment;

// Minimum (or, with `maximize`, maximum) total cost assignment of a float
// cost matrix; every row is assigned when rows <= columns, else every
// column. Null when no complete assignment exists ("infeasible cost
// matrix") or memory runs out.
nexa_assignment* nexa_linear_assignment(const nexa_image* cost, int maximize);

// ---- box tracker ----
typedef struct nexa_tracker_config {
  int32_t max_age;         // >= 0
  int32_t min_hits;        // > 0
  float iou_threshold;     // 0 <= t < 1
  float user_data_length;  // bytes per track, truncated
} nexa_tracker_config;

typedef struct nexa_track {
  nexa_kalman* filter;  // 7 states, 4 measurements, float
  nexa_image* measurement;
  int32_t time_since_update;
  int32_t id;
  int32_t hits;
  int32_t hit_streak;
  int32_t age;
} nexa_track;

typedef struct nexa_tracker {
  nexa_tracker_config config;
  nexa_track** tracks;
  int32_t count;
  int32_t capacity;
  int64_t frame_count;
  int64_t next_id;
  uint8_t* user_data;  // capacity x user_length bytes; slot i is track i's
  int64_t user_length;
} nexa_tracker;

typedef struct nexa_association {
  int32_t match_count;
  int32_t unmatched_count;
  int32_t* matches;    // (detection, track) pairs
  int32_t* unmatched;  // detection indices, ascending
} nexa_association;

typedef struct nexa_track_list {
  int32_t count;
  float* boxes;  // x1, y1, x2, y2 per track
  int32_t* ids;
  int32_t* time_since_update;
  uint8_t* user_data;  // user_length bytes per entry, or null
  int64_t user_length;
} nexa_track_list;

typedef struct nexa_one_euro_params {
  float te;
  float derivative_cutoff;
  float min_cutoff;
  float beta;
} nexa_one_euro_params;

nexa_tracker* nexa_tracker_create(const nexa_tracker_config* config);
int nexa_tracker_destroy(nexa_tracker** tracker);
nexa_track_list* nexa_tracker_predict(nexa_tracker* tracker);
// `detections` and `tracks` are records of five floats (x1, y1, x2, y2,
// score).
nexa_association* nexa_tracker_associate(const float* detections,
                                         int detection_count,
                                         const float* tracks,
                                         int track_count,
                                         float iou_threshold);
int nexa_tracker_update(const float* detections,
                        int32_t* ids,
                        const int32_t* flags,
                        int detection_count,
                        const nexa_association* association,
                        nexa_tracker* tracker);
int nexa_tracker_update_by_id(const float* detections,
                              const int32_t* ids,
                              const int32_t* flags,
                              int detection_count,
                              const uint8_t* const* user_data,
                              nexa_tracker* tracker);
nexa_track_list* nexa_tracker_get_tracks(nexa_tracker* tracker);
int64_t nexa_tracker_frame_count(const nexa_tracker* tracker);

nexa_track* nexa_track_create(const float* detection, int32_t id);
int nexa_track_predict(float* box, nexa_track* track);
void nexa_track_destroy(nexa_track** track);

nexa_association* nexa_association_create(int32_t match_count,
                                          int32_t unmatched_count);
int nexa_association_destroy(nexa_association** association);
nexa_track_list* nexa_track_list_create(int32_t count, int64_t user_length);
int nexa_track_list_destroy(nexa_track_list** list);

float nexa_one_euro_filter(const nexa_one_euro_params* params,
                           float* derivative,
                           float value,
                           float previous,
                           float previous_derivative);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_TRACKING_NEXA_TRACKING_H_
