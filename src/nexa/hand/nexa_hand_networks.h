// The hand networks: a single-shot detector of scored hand boxes (four
// feature levels at strides 8, 16, 32, 64, three classes: no hand and the
// two hand types), and a keypoint network in three variants that turns a
// square crop around one hand into 21 keypoints, hand-type and gesture
// scores and (variant 2) a writing-pose score. Layers are built in code;
// only the weights come from the model file.
//
//   nexa_hand_detector_config dc = {1, 0.6f, 10, 1, 0, "/m/hand.model"};
//   nexa_hand_detector* d = nexa_hand_detector_create(&dc);
//   nexa_hand_box boxes[8];
//   int n = 0;
//   nexa_hand_detector_run(boxes, &n, 8, frame, d);
//   nexa_hand_keypoint_config kc = {1, "/m/hand_keypoint_fast.model"};
//   nexa_hand_keypoint_net* k = nexa_hand_keypoint_create(&kc, 0);
//   nexa_hand_frame f;
//   nexa_hand_keypoint_run(&f, crop, k, 0);
#ifndef NEXA_HAND_NEXA_HAND_NETWORKS_H_
#define NEXA_HAND_NEXA_HAND_NETWORKS_H_

#include <stdint.h>

#include "nexa/cg/nexa_cg.h"
#include "nexa/hand/nexa_hand_records.h"
#include "nexa/matrix/nexa_matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

// Values of the weight files.
#define NEXA_HAND_DETECTOR_WEIGHTS 272614
#define NEXA_HAND_KEYPOINT_V0_WEIGHTS 429162
#define NEXA_HAND_KEYPOINT_V1_WEIGHTS 505983
#define NEXA_HAND_KEYPOINT_V2_WEIGHTS 506241
#define NEXA_HAND_DETECTOR_NODES 85
#define NEXA_HAND_KEYPOINT_V0_NODES 175
#define NEXA_HAND_KEYPOINT_V1_NODES 167
#define NEXA_HAND_KEYPOINT_V2_NODES 169
// At most this many anchors above the threshold enter suppression.
#define NEXA_HAND_DETECTOR_CANDIDATES 32

typedef struct nexa_hand_detector_config {
  int32_t threads;        // clamped to 1..16
  float score_threshold;  // clamped to 0.5..1
  int32_t min_size;       // raised to at least 10
  int32_t size_index;     // as unsigned: 0 128x96, 1 160x120, 2 240x180,
                          // above: 320x240
  int32_t portrait;       // nonzero: width and height exchanged
  const char* model_path;
  const char* metal_library_path;  // not read
  nexa_metal_context* metal_context;
} nexa_hand_detector_config;

typedef struct nexa_hand_detector {
  nexa_cg* graph;
  float* weights;      // NEXA_HAND_DETECTOR_WEIGHTS values, owned
  nexa_tensor* views;  // the constant nodes' slices of `weights`, by node
  nexa_tensor* input;  // {width, height, 3}, planar R, G, B
  nexa_tensor* priors;
  int32_t input_height;
  int32_t input_width;
  float score_threshold;
  int32_t min_size;
  int32_t size_index;
  int32_t portrait;
} nexa_hand_detector;

// The detector, or null when the configuration is null, the weight file does
// not read (short, or a digest that differs) or a step of building fails;
// everything built so far is released.
nexa_hand_detector* nexa_hand_detector_create(
    const nexa_hand_detector_config* config);
// 0; 1 for a null address or handle. Clears the handle.
int nexa_hand_detector_destroy(nexa_hand_detector** detector);
// Up to `max_boxes` (1..32) boxes in pixels of `image` (format 0, 1 or 5);
// their number goes to `count` only on success. 0; 1 for a bad argument or
// format; 2 for a temporary image that cannot be made; else the failing
// step's code.
int nexa_hand_detector_run(nexa_hand_box* boxes,
                           int* count,
                           int max_boxes,
                           const nexa_image* image,
                           nexa_hand_detector* detector);
typedef struct nexa_hand_keypoint_config {
  int32_t threads;  // clamped to 1..16
  const char* model_path;
  const char* metal_library_path;  // not read
  nexa_metal_context* metal_context;
} nexa_hand_keypoint_config;

typedef struct nexa_hand_keypoint_net {
  nexa_cg* graph;
  float* weights;      // owned
  nexa_tensor* views;  // the constant nodes' slices of `weights`, by node
  nexa_tensor* input;  // {side, side, 3}, planar B, G, R in [0, 1]
} nexa_hand_keypoint_net;

// Variant 0 (80x80 input, affine-sampled features), 1 or 2 (224x224,
// heat-map keypoints; 2 adds the writing-pose output); null for another
// variant, a null configuration, a weight file that does not read or a
// failing step. Variants 1 and 2 print their progress and failures.
nexa_hand_keypoint_net* nexa_hand_keypoint_create(
    const nexa_hand_keypoint_config* config,
    int variant);
nexa_hand_keypoint_net* nexa_hand_keypoint_create_v0(
    const nexa_hand_keypoint_config* config);
nexa_hand_keypoint_net* nexa_hand_keypoint_create_v1(
    const nexa_hand_keypoint_config* config);
nexa_hand_keypoint_net* nexa_hand_keypoint_create_v2(
    const nexa_hand_keypoint_config* config);
// 0; 1 for a null address or handle or an unknown variant. Clears the
// handle.
int nexa_hand_keypoint_destroy(nexa_hand_keypoint_net** net, int variant);
int nexa_hand_keypoint_destroy_v1(nexa_hand_keypoint_net** net);
int nexa_hand_keypoint_destroy_v2(nexa_hand_keypoint_net** net);
// Keypoints (pixels of `crop`, hand layout order), type scores, gesture
// scores and extra score of `frame`. 0; 1 for a bad argument, format or an
// output of the wrong size; 2 for a temporary image; else the failing
// step's code.
int nexa_hand_keypoint_run(nexa_hand_frame* frame,
                           const nexa_image* crop,
                           nexa_hand_keypoint_net* net,
                           int variant);
int nexa_hand_keypoint_run_v0(nexa_hand_frame* frame,
                              const nexa_image* crop,
                              nexa_hand_keypoint_net* net);
int nexa_hand_keypoint_run_v1(nexa_hand_frame* frame,
                              const nexa_image* crop,
                              nexa_hand_keypoint_net* net);
int nexa_hand_keypoint_run_v2(nexa_hand_frame* frame,
                              const nexa_image* crop,
                              nexa_hand_keypoint_net* net);

// The network's point order: output keypoint i is the network's point
// nexa_hand_keypoint_order[i].
extern const int32_t nexa_hand_keypoint_order[NEXA_HAND_KEYPOINTS];

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_HAND_NEXA_HAND_NETWORKS_H_
