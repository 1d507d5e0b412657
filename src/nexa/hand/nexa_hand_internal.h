// Internal to the hand interface: the steps of the runs, separately callable
// so that each can be driven with scripted boxes and frames (network outputs
// cannot be scripted frame by frame).
#ifndef NEXA_HAND_NEXA_HAND_INTERNAL_H_
#define NEXA_HAND_NEXA_HAND_INTERNAL_H_

#include "nexa/hand/nexa_hand.h"

#ifdef __cplusplus
extern "C" {
#endif

// One box of a tracking run's list: a predicted target (its identifier,
// frames since its last update and history) or a fresh detection (-1).
typedef struct nexa_hand_candidate {
  nexa_hand_box box;
  int32_t id;
  int32_t time_since_update;
  const nexa_hand_history* history;  // null for a fresh detection
} nexa_hand_candidate;

// Keypoints, type, gesture and extra scores of each box into `frames`, from
// a square crop of twice the box's larger side (zero outside the image),
// in pixels of `image`. 0, or the first failing box's code.
int nexa_hand_keypoints_for_boxes(nexa_hand_frame* frames,
                                  const nexa_hand_box* boxes,
                                  int count,
                                  const nexa_image* image,
                                  nexa_hand_keypoint_net* net,
                                  int variant);

// The tracking run's list: the candidates, then the detections no candidate
// matched (identifier -1), at most 32 boxes; a matched candidate that missed
// two frames or more takes its detection's box. 0; 2 when the matching
// cannot be made.
int nexa_hand_merge_boxes(nexa_hand_candidate* list,
                          int* list_count,
                          const nexa_hand_candidate* candidates,
                          int candidate_count,
                          const nexa_hand_box* detections,
                          int detection_count);

// The keypoints' bounding box united with a square around the palm.
void nexa_hand_track_box(nexa_hand_box* box, const nexa_hand_frame* frame);

// Steps after the keypoint run of a tracking run: filter, classify and
// analyse each box of `list` whose keypoints are in `frames`, update the
// tracker and write the reported hands into `info`. 0 or the failing step's
// code.
int nexa_hand_track_frames(nexa_hand_info* info,
                           nexa_hand_candidate* list,
                           nexa_hand_frame* frames,
                           int count,
                           int width,
                           int height,
                           nexa_hand_context* context);

// Appends the slot's current record (already classified with motion
// analysis) to its ring, fills the record's motion fields and segments and
// finds its dynamic gesture, which goes into the record and the slot.
void nexa_hand_motion_analysis(nexa_hand_history* slot);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_HAND_NEXA_HAND_INTERNAL_H_
