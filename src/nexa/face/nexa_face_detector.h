// The face detector: a single-shot network of depthwise-separable blocks
// with four feature levels (strides 8, 16, 32, 64), run on whole frames. Its
// boxes, strongest first, seed the landmark networks.
//
//   nexa_face_detector_config c = {1, 0.8f, 10, 1, 0, "/m/face.model"};
//   nexa_face_detector* d = nexa_face_detector_create(&c);
//   nexa_face_box boxes[64];
//   int n = 0;
//   nexa_face_detector_run(boxes, &n, 64, frame, d);
//   nexa_face_detector_destroy(&d);
#ifndef NEXA_FACE_NEXA_FACE_DETECTOR_H_
#define NEXA_FACE_NEXA_FACE_DETECTOR_H_

#include <stdint.h>

#include "nexa/cg/nexa_cg.h"
#include "nexa/face/nexa_face_records.h"
#include "nexa/matrix/nexa_matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

// Values of the detector's weight file.
#define NEXA_FACE_DETECTOR_WEIGHTS 85644
#define NEXA_FACE_DETECTOR_NODES 85
#define NEXA_FACE_DETECTOR_CONSTANTS 42
// At most this many anchors above the threshold enter suppression.
#define NEXA_FACE_DETECTOR_CANDIDATES 256

typedef struct nexa_face_detector_config {
  int32_t threads;        // clamped to 1..16
  float score_threshold;  // clamped to 0.5..1.0
  int32_t min_size;       // raised to at least 10
  int32_t size_index;     // 0: 240x180, 1: 320x240, others: 480x360
  int32_t portrait;       // nonzero: width and height exchanged
  const char* model_path;
  const char* metal_library_path;  // not read here
  nexa_metal_context* metal_context;
  int32_t use_metal;
} nexa_face_detector_config;

typedef struct nexa_face_detector {
  nexa_cg* graph;
  float* weights;      // NEXA_FACE_DETECTOR_WEIGHTS values, owned
  nexa_tensor* views;  // the constant nodes' slices of `weights`
  nexa_tensor* input;  // {width, height, 3}, planar R, G, B
  nexa_tensor* priors;
  int32_t input_height;
  int32_t input_width;
  float score_threshold;
  int32_t min_size;
  int32_t size_index;
  int32_t portrait;
} nexa_face_detector;

// The detector, or null when the configuration is null, the weight file
// does not read (short, or a digest that differs) or any step of building
// fails; everything built so far is released.
nexa_face_detector* nexa_face_detector_create(
    const nexa_face_detector_config* config);
// 0, or 1 for a null address or handle; clears the handle.
int nexa_face_detector_destroy(nexa_face_detector** detector);
// Up to `limit` (1..256) boxes in pixels of `image` (format 0, 1 or 5),
// strongest first; their number goes to `count` only on success. 0; 1 for a
// bad argument or format; 2 for a temporary image that cannot be made or a
// missing network output; else the failing step's code.
int nexa_face_detector_run(nexa_face_box* boxes,
                           int* count,
                           int limit,
                           const nexa_image* image,
                           nexa_face_detector* detector);

// Wires the detector's network into `g`, an empty graph with room for
// NEXA_FACE_DETECTOR_NODES nodes: node 0 over `input` ({width, height, 3}),
// constant nodes 1..42 over consecutive slices of `weights`
// (NEXA_FACE_DETECTOR_WEIGHTS floats) described in `views` (43 records,
// the first unused), the node options, then the operators. `bits` null
// gives the float backend's options; on a fixed-point graph it holds every
// node's fraction bits (NEXA_FACE_DETECTOR_NODES values, copied), so the
// same network runs in 16 bits. 0, or the first failing step's code.
int nexa_face_detector_add_network(nexa_cg* g,
                                   nexa_tensor* input,
                                   float* weights,
                                   nexa_tensor* views,
                                   const int32_t* bits);
// The node of network output `i`: scores of feature levels 0..3 for i 0..3,
// their boxes for 4..7; -1 otherwise.
int nexa_face_detector_output_node(int i);

// The network input size after the portrait swap; 1 for a null pointer.
int nexa_face_detector_input_size(int* width,
                                  int* height,
                                  const nexa_face_detector* detector);

// How a run fits a frame of `width` x `height` to the network input: the
// size it is resized to (its own when not resized) and the black borders
// then added (pixels of the resized image). 1 for a null pointer or a size
// below 1.
typedef struct nexa_face_detector_fit {
  int32_t resized;
  int32_t padded;
  int32_t width, height;
  int32_t top, bottom, left, right;
} nexa_face_detector_fit;
int nexa_face_detector_plan_fit(nexa_face_detector_fit* fit,
                                int width,
                                int height,
                                const nexa_face_detector* detector);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_FACE_NEXA_FACE_DETECTOR_H_
