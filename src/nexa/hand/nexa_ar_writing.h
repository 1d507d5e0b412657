// AR writing: drawing in the air. While the thumb and index tips are pinched
// and the hand is in the writing pose (keypoint variant 2's extra score),
// the midpoint of the two tips is a pen that is down; one stroke state per
// tracked hand gives the pen position, whether it is down and whether a
// stroke starts in this frame.
//
//   nexa_ar_writing_config c = {0, 1, 10, "/m/hand.model",
//                               "/m/ar_writing.model", ""};
//   nexa_ar_writing_context* ctx = nexa_create_ar_writing_context(&c);
//   nexa_ar_writing_info* info = nexa_create_ar_writing_info(8);
//   for (each frame) nexa_ar_writing_run(info, frame, ctx);
//   nexa_destroy_ar_writing_info(&info);
//   nexa_destroy_ar_writing_context(&ctx);
#ifndef NEXA_HAND_NEXA_AR_WRITING_H_
#define NEXA_HAND_NEXA_AR_WRITING_H_

#include <stdint.h>

#include "nexa/hand/nexa_hand.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NEXA_AR_WRITING_STATES 32
#define NEXA_AR_WRITING_HANDS 8

typedef struct nexa_ar_writing_config {
  int32_t reserved;
  int32_t input_size_index;
  int32_t detect_interval;
  const char* detector_model_path;
  const char* keypoint_model_path;  // keypoint variant 2
  const char* metal_library_path;
} nexa_ar_writing_config;

typedef struct nexa_ar_writing_state {
  float keypoints[NEXA_HAND_KEYPOINTS][3];
  float pen_x, pen_y;
  int32_t pen_down;
  int32_t stroke_start;
  int32_t missed_frames;
  int32_t track_id;
  double time_ms;
  int32_t has_pen;  // a pen position from an earlier update
} nexa_ar_writing_state;

typedef struct nexa_ar_writing_context {
  nexa_hand_context* hand;
  nexa_hand_info* hands;  // NEXA_AR_WRITING_HANDS
  nexa_ar_writing_state states[NEXA_AR_WRITING_STATES];
  int32_t state_count;
  int32_t missed_limit;
} nexa_ar_writing_context;

// 68 values of 4 bytes.
typedef struct nexa_ar_writing_entry {
  float keypoints[NEXA_HAND_KEYPOINTS][3];
  float pen_x, pen_y;
  int32_t pen_down;
  int32_t stroke_start;
  int32_t track_id;
} nexa_ar_writing_entry;

typedef struct nexa_ar_writing_info {
  nexa_ar_writing_entry* entries;
  int32_t count;
  int32_t capacity;  // at most 32
} nexa_ar_writing_info;

// Room for `count` entries (above 32: 32); null for a count of 0 or less
// or when out of memory.
nexa_ar_writing_info* nexa_create_ar_writing_info(int count);
// 0; 1 for a null address or handle. Clears the handle.
int nexa_destroy_ar_writing_info(nexa_ar_writing_info** info);
// Null for a null configuration or when the hand context (tracking, keypoint
// variant 2) or its result record cannot be made.
nexa_ar_writing_context* nexa_create_ar_writing_context(
    const nexa_ar_writing_config* config);
// 0; 1 for a null address or handle. Clears the handle.
int nexa_destroy_ar_writing_context(nexa_ar_writing_context** context);
// 0 with the info filled (the hands updated in this run, at most the info's
// capacity); 1 for a null argument; else the hand run's code, the info left
// as it was.
int nexa_ar_writing_run(nexa_ar_writing_info* info,
                        const nexa_image* image,
                        nexa_ar_writing_context* context);

// Internal steps, callable with scripted hands: the stroke bookkeeping of one
// run after the hand run, and one state's update from one hand.
void nexa_ar_writing_step(nexa_ar_writing_info* info,
                          const nexa_hand_info* hands,
                          nexa_ar_writing_context* context,
                          double time_ms);
void nexa_ar_writing_update(nexa_ar_writing_state* state,
                            const nexa_hand_entry* hand,
                            double time_ms);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_HAND_NEXA_AR_WRITING_H_
