// Internal to the hand interface: one hand's classification in one frame
// from its keypoint-network record (static gesture, hand type) and, with
// motion analysis, its distance (mean depth of the three-point pose of the
// flat hand model), finger angles, spread, palm size and anchor, and the
// geometric gesture 25.
#ifndef NEXA_HAND_NEXA_HAND_CLASSIFY_H_
#define NEXA_HAND_NEXA_HAND_CLASSIFY_H_

#include "nexa/hand/nexa_hand_records.h"

#ifdef __cplusplus
extern "C" {
#endif

// Gesture code of each of the keypoint network's 30 gesture classes.
extern const int32_t nexa_hand_gesture_codes[NEXA_HAND_GESTURE_SCORES];

// Distance when the pose has no solution.
#define NEXA_HAND_NO_DISTANCE (-100.0f)

// Fills gesture, gesture score, hand type, hand type score and distance
// (0 without motion analysis); with motion analysis also the distance,
// angles, spread, palm size, palm anchor and time. A field of view outside
// (0, 180) degrees counts as 60. Nothing for a null frame.
void nexa_hand_classify(nexa_hand_frame* frame,
                        int motion_analysis,
                        int width,
                        int height,
                        float field_of_view,
                        double time_ms);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_HAND_NEXA_HAND_CLASSIFY_H_
