// The face detection interface the effects engine calls: a detector
// context made once from a configuration, a result record made once, and
// one run per frame that finds faces with 106 landmarks, optional extra
// points, a score per point and three head-pose angles.
//
//   nexa_face_config c = {.mode = 0, .size_index = 1, .score_threshold = 0.8f,
//                         .detection_interval = 30, .max_faces = 64, ...};
//   nexa_face_detector_context* ctx = nexa_face_create_detector_context(&c);
//   nexa_face_info* info = nexa_face_create_info();
//   for (each frame) nexa_face_detect_run(info, frame, ctx);
//   nexa_face_destroy_info(&info);
//   nexa_face_destroy_detector_context(&ctx);
//
// Tracking mode (0) runs the detector every `detection_interval` frames
// while faces are followed and smooths them in between; per-frame mode (1)
// detects on every frame.
#ifndef NEXA_FACE_NEXA_FACE_H_
#define NEXA_FACE_NEXA_FACE_H_

#include <stdint.h>

#include "nexa/face/nexa_face_detector.h"
#include "nexa/face/nexa_face_landmark.h"
#include "nexa/face/nexa_face_records.h"
#include "nexa/face/nexa_face_tracking.h"
#include "nexa/matrix/nexa_matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nexa_face_config {
  uint32_t mode;  // 0 tracking, 1 per frame; others mean 0
  int32_t size_index;
  float score_threshold;
  int32_t detection_interval;  // 0 means every frame
  int32_t max_faces;           // > 0, used clamped to 1..256
  int32_t min_face_size;
  int32_t option_a;
  int32_t option_b;
  int32_t portrait;  // 0 or 1
  float smoothing_moving;
  float smoothing_still;
  float angle_rate;
  float min_hits;  // truncated
  float max_age;   // truncated
  const char* face_model_path;
  const char* landmark_model_path;
  const char* metal_library_path;
  int32_t use_metal;
} nexa_face_config;

typedef struct nexa_face_detector_context {
  nexa_face_detector* detector;
  nexa_face_landmark_net* landmarks;
  nexa_face_tracker* tracker;  // tracking mode only
  uint32_t mode;
  int32_t landmark_count;
  int32_t option_a_count;
  int32_t option_b_count;
  uint32_t frame_counter;
  int32_t min_face_size;
  int32_t max_faces;
  int32_t detection_interval;
  nexa_face_box* boxes;
  nexa_face_landmarks* slots;
  uint8_t* valid;
  int32_t* track_ids;
  nexa_metal_context* metal;
  // The two blocks the slots point into, and per-run work flags.
  float* slot_points;
  float* slot_scores;
  int32_t* flags;
  // How many times the detector ran (tests read it).
  int64_t detector_runs;
} nexa_face_detector_context;

typedef struct nexa_face_entry {
  float box[4];
  float landmarks[2 * NEXA_FACE_LANDMARKS];
  float option_b[2 * NEXA_FACE_OPTION_B_POINTS];
  float option_a[2 * NEXA_FACE_OPTION_A_POINTS];
  float landmark_scores[NEXA_FACE_LANDMARKS];
  float option_b_scores[NEXA_FACE_OPTION_B_POINTS];
  float option_a_scores[NEXA_FACE_OPTION_A_POINTS];
  float angles[3];
} nexa_face_entry;

typedef struct nexa_face_info {
  nexa_face_entry* faces;
  int32_t count;
  int32_t landmark_count;
  int32_t option_b_count;
  int32_t option_a_count;
  int32_t capacity;
} nexa_face_info;

nexa_face_info* nexa_face_create_info(void);
int nexa_face_destroy_info(nexa_face_info** info);
// Null for a null record, a failed check (maximum faces <= 0; negative
// interval, minimum size, smoothing values or minimum hits; maximum age
// <= 0; portrait other than 0 or 1; a null model path) or a failed build.
nexa_face_detector_context* nexa_face_create_detector_context(
    const nexa_face_config* config);
int nexa_face_destroy_detector_context(nexa_face_detector_context** context);
// One frame (formats 0, 1, 4 and 5). 0; 1 bad input; 2 out of memory; or
// the networks' codes. A failed run leaves the info's faces and count.
int nexa_face_detect_run(nexa_face_info* info,
                         const nexa_image* image,
                         nexa_face_detector_context* context);
int nexa_face_set_option_a(int flag, nexa_face_detector_context* context);
int nexa_face_set_option_b(int flag, nexa_face_detector_context* context);
int nexa_face_alloc_buffers(nexa_face_detector_context* context);
int nexa_face_landmarks_for_boxes(nexa_face_landmarks* slots,
                                  nexa_face_box* boxes,
                                  int count,
                                  const nexa_image* image,
                                  nexa_face_landmark_net* net);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_FACE_NEXA_FACE_H_
