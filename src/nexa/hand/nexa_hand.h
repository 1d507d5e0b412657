// The hand detection interface the effects engine calls: a context made
// once from a configuration, a result record for up to 32 hands, and one run
// per camera frame that finds hands, follows them, gives 21 keypoints, the
// hand type and static gesture and, with motion analysis, the distance and
// dynamic gestures (swipes, waves, grabs) from a 32-frame history per hand.
//
//   nexa_hand_config c = {.mode = 0, .input_size_index = 1, ...,
//                         .detector_model_path = "/m/hand.model",
//                         .keypoint_model_path =
//                         "/m/hand_keypoint_fast.model"};
//   nexa_hand_context* ctx = nexa_hand_create_detector_context(&c);
//   nexa_hand_info* info = nexa_hand_create_info(8);
//   for (each frame) nexa_hand_detect_run(info, frame, ctx);
//   nexa_hand_destroy_info(&info);
//   nexa_hand_destroy_detector_context(&ctx);
#ifndef NEXA_HAND_NEXA_HAND_H_
#define NEXA_HAND_NEXA_HAND_H_

#include <stdint.h>

#include "nexa/cg/nexa_metal.h"
#include "nexa/hand/nexa_hand_networks.h"
#include "nexa/hand/nexa_hand_records.h"
#include "nexa/matrix/nexa_matrix.h"
#include "nexa/tracking/nexa_tracking.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NEXA_HAND_MAX_HANDS 32

typedef struct nexa_hand_config {
  int32_t mode;              // 0 tracking, 1 detection; others fail each run
  int32_t input_size_index;  // the detector's (0..3, others 3)
  float score_threshold;     // [0, 1]; the detector raises it to 0.5
  int32_t detect_interval;   // tracking: detector every this many frames
  int32_t reserved;
  int32_t min_hand_size;     // > 0; smallest box side in pixels
  float hand_threshold;      // [0, 1]; one type score must reach it
  int32_t swap_orientation;  // 1: detector input in portrait
  float smoothing;           // [0.0001, 10]; keypoint filter beta = 1 / it
  int32_t smooth_scores;     // blend gesture scores with the last frame's
  float score_blend;         // [0, 1]; weight of the last frame's scores
  float tracker_min_hits;    // truncated
  float tracker_max_age;     // truncated
  int32_t motion_analysis;   // distance, angles, dynamic gestures
  float field_of_view;       // degrees; outside (0, 180) means 60
  int32_t keypoint_variant;  // 0, 1 or 2
  const char* detector_model_path;
  const char* keypoint_model_path;
  const char* metal_library_path;  // may be null
} nexa_hand_config;

// What the tracker keeps for one tracked hand: the last frame, the keypoint
// filter's derivatives, the tracking box's larger side and a ring of the
// last 32 history records (record n in slot n mod 32).
typedef struct nexa_hand_history {
  nexa_hand_frame current;
  float filter_state[NEXA_HAND_KEYPOINTS][2];
  float box_size;
  nexa_hand_frame ring[NEXA_HAND_HISTORY];
  int32_t last_dynamic_gesture;
  int32_t record_count;
} nexa_hand_history;

typedef struct nexa_hand_context {
  nexa_hand_detector* detector;
  nexa_hand_keypoint_net* keypoints;
  int32_t mode;
  nexa_tracker* tracker;  // tracking mode only
  float hand_threshold;
  int32_t detect_interval;
  float match_threshold;
  int32_t min_hand_size;
  nexa_one_euro_params filter;
  int32_t smooth_scores;
  float score_blend;
  int32_t motion_analysis;
  float field_of_view;
  nexa_hand_history* slots;  // tracking mode: NEXA_HAND_MAX_HANDS
  int64_t last_drop_frame;
  int64_t previous_count;
  double time_ms;
  int32_t keypoint_variant;
  nexa_metal_context* metal;
  // Work space of one run: the detector's boxes and each box's frame.
  nexa_hand_box* boxes;
  nexa_hand_frame* frames;
} nexa_hand_context;

// 75 values of 4 bytes.
typedef struct nexa_hand_entry {
  float box[4];  // x1, y1, x2, y2 in pixels
  float keypoints[NEXA_HAND_KEYPOINTS][3];
  int32_t hand_type;  // 1 or 2; 0 when neither type score is positive
  float hand_type_score;
  int32_t gesture;  // 0..25
  float gesture_score;
  int32_t dynamic_gesture;  // -1..9; -1 in detection mode
  float distance;           // -100 without a pose, 0 without motion analysis
  float extra_score;        // keypoint variant 2's, else -1
  int32_t track_id;         // -1 in detection mode
} nexa_hand_entry;

typedef struct nexa_hand_info {
  nexa_hand_entry* entries;
  int32_t count;
  int32_t capacity;  // 1..32
} nexa_hand_info;

// Null when `min_hand_size` is not above 0, a model path is null, the
// keypoint variant is not 0..2, or a network, the tracker or a buffer
// cannot be made (all parts made so far are released). A null config means
// every default, and so fails for want of model paths.
nexa_hand_context* nexa_hand_create_detector_context(
    const nexa_hand_config* config);
// 0; 1 for a null address or handle. Clears the handle.
int nexa_hand_destroy_detector_context(nexa_hand_context** context);
// Room for `count` hands clamped to 1..32, zero-filled; null when out of
// memory.
nexa_hand_info* nexa_hand_create_info(int count);
// 0; 1 for a null address or handle. Clears the handle.
int nexa_hand_destroy_info(nexa_hand_info** info);
// One frame (formats 0, 1 and 5; format 4 is read as its format-1 copy).
// 0; 1 for a null argument or an unusable image; 2 out of memory; else the
// failing step's code. A failed run leaves the info as it was.
int nexa_hand_detect_run(nexa_hand_info* info,
                         const nexa_image* image,
                         nexa_hand_context* context);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_HAND_NEXA_HAND_H_
