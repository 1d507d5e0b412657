// The face landmark networks: from a square face crop, 106 landmarks with a
// score each, three head-pose angles and a face confidence; on request 40
// option-A and 134 option-B points with scores. Three graphs from one
// weight file: the main network, whose 12 x 12 x 32 feature map the two
// option networks read in place.
//
//   nexa_face_landmark_config c = {1, 0, 0, "/m/landmark.model"};
//   nexa_face_landmark_net* n = nexa_face_landmark_create(&c);
//   nexa_face_landmark_run(&slot, crop, n);   // points in crop pixels
//   nexa_face_landmark_destroy(&n);
#ifndef NEXA_FACE_NEXA_FACE_LANDMARK_H_
#define NEXA_FACE_NEXA_FACE_LANDMARK_H_

#include <stdint.h>

#include "nexa/cg/nexa_cg.h"
#include "nexa/face/nexa_face_records.h"
#include "nexa/matrix/nexa_matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NEXA_FACE_LANDMARK_WEIGHTS 342528
#define NEXA_FACE_LANDMARK_MAIN_NODES 105
#define NEXA_FACE_LANDMARK_A_NODES 22
#define NEXA_FACE_LANDMARK_B_NODES 26
// Constant nodes of the three networks, in the file's order.
#define NEXA_FACE_LANDMARK_CONSTANTS (44 + 7 + 8)

typedef struct nexa_face_landmark_config {
  int32_t threads;  // clamped to 1..16
  int32_t option_a;
  int32_t option_b;
  const char* model_path;
  const char* metal_library_path;  // not read here
  nexa_metal_context* metal_context;
  int32_t use_metal;
} nexa_face_landmark_config;

typedef struct nexa_face_landmark_net {
  nexa_cg* main;
  nexa_cg* option_b_graph;
  nexa_cg* option_a_graph;
  float* weights;      // NEXA_FACE_LANDMARK_WEIGHTS values, owned
  nexa_tensor* views;  // NEXA_FACE_LANDMARK_CONSTANTS slices of `weights`
  nexa_tensor* input;  // {96, 96, 3}, planes B, G, R in 0..1
  // Headers over the main network's feature map: they lend its data at
  // each run and never own or free it.
  nexa_tensor* option_a_input;
  nexa_tensor* option_b_input;
  nexa_tensor* option_b_landmarks;  // {40, 1}, owned
  int32_t option_a;
  int32_t option_b;
  nexa_metal_layer* option_b_copy;  // Metal backend only
} nexa_face_landmark_net;

// Slot landmark i is network point P[i].
extern const int32_t nexa_face_landmark_order[NEXA_FACE_LANDMARKS];

nexa_face_landmark_net* nexa_face_landmark_create(
    const nexa_face_landmark_config* config);
// 0, or 1 for a null address or handle; clears the handle.
int nexa_face_landmark_destroy(nexa_face_landmark_net** net);
// Fills `slot` (capacity 280) from a crop of format 0, 1 or 5; points in
// pixels of the crop. 0; 1 for a bad argument, format or network output
// size; 2 when a temporary image cannot be made; else the failing step's
// code.
int nexa_face_landmark_run(nexa_face_landmarks* slot,
                           const nexa_image* crop,
                           nexa_face_landmark_net* net);
// Store 1 for a nonzero flag, else 0; 1 for a null network.
int nexa_face_landmark_set_option_a(int flag, nexa_face_landmark_net* net);
int nexa_face_landmark_set_option_b(int flag, nexa_face_landmark_net* net);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_FACE_NEXA_FACE_LANDMARK_H_
