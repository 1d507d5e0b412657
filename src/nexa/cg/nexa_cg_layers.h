// The compute graph's non-convolution operators: activations and
// element-wise operations (ops 9, 15, 16, 20, 21, 24, 27, 28), pooling and
// resizing (22, 23, 30), tensor moves (32 to 35), batch normalisation,
// the fully connected layer and affine sampling (10, 11, 25, 31).
//
// Every one runs in 32-bit float on the CPU. On the fixed-point backend ops
// 9, 10, 15, 21, 23, 25, 27, 31, 32 and 33 run on 16-bit tensors (constants
// converted once at prepare, fraction bits from the graph's node options,
// ops 9, 10, 15, 31 and 33 writing the bits they compute back into them);
// the others are refused there at prepare with 4 (not supported), so no
// 16-bit tensor is ever read as float. On Metal, sigmoid, hard-swish, the
// additions and the per-channel multiply make their layers at prepare
// (outputs are data-less headers with device buffers); the others are
// refused with 4.
//
// The one-input activations and op 9 write into their producer's output
// only when that producer is an operator node feeding nothing else; an
// input, data or constant tensor (possibly the caller's memory) or a
// tensor another node still reads gets a separate output instead.
#ifndef NEXA_CG_NEXA_CG_LAYERS_H_
#define NEXA_CG_NEXA_CG_LAYERS_H_

#include <stdint.h>

#include "nexa/cg/nexa_cg.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- parameter records ----
typedef struct nexa_pool_params {
  int32_t kernel_w, kernel_h, stride_w, stride_h;
  int32_t extra0, extra1;  // passed on, never read by the CPU path
} nexa_pool_params;

enum { NEXA_RESIZE_NEAREST = 0, NEXA_RESIZE_BILINEAR = 1 };
typedef struct nexa_resize_params {
  int32_t mode;  // 0 nearest, 1 bilinear, 2 accepted but fails at run
  float scale_w, scale_h;
  int32_t unused;
  int32_t align_corners;
} nexa_resize_params;

typedef struct nexa_bn_params {
  int32_t unused;
  float epsilon;
} nexa_bn_params;

typedef struct nexa_linear_param {
  int32_t in_features, out_features, has_bias;
} nexa_linear_param;

typedef struct nexa_affine_params {
  int32_t unused0, unused1;
  float scale0, scale1;
  float unused2;
  int32_t align_corners;
} nexa_affine_params;

#define NEXA_RESHAPE_MAX_DIMS 6
typedef struct nexa_reshape_params {
  int32_t count;
  int32_t extents[NEXA_RESHAPE_MAX_DIMS];
} nexa_reshape_params;

typedef struct nexa_concat_params {
  int32_t axis;
  int32_t count;
  const int32_t* nodes;
} nexa_concat_params;

typedef struct nexa_slice_params {
  int32_t unused0;
  int32_t divisor, first, step;
  int32_t unused1;
} nexa_slice_params;

typedef struct nexa_gather_params {
  int32_t unused;
  int32_t count;
  const int32_t* indices;
} nexa_gather_params;

// ---- records ----
typedef struct nexa_unary_node {
  int32_t op;
  nexa_tensor* input;
  nexa_tensor* output;  // the input itself when working in place
  int32_t owns_output;
  int32_t fixed_point;
  int32_t backend;
  int32_t in_bits;  // fixed point
  int32_t out_bits;
  nexa_metal_layer* metal;  // Metal backend, owned
} nexa_unary_node;

typedef struct nexa_binary_node {
  int32_t op;
  nexa_tensor* a;
  nexa_tensor* b;
  nexa_tensor* output;  // op 9 in place: a itself
  int32_t owns_output;
  int32_t fixed_point;
  int32_t backend;
  nexa_tensor* fixed_b;  // op 9 fixed point: the converted constant, owned
  int32_t a_bits, b_bits, out_bits;
  nexa_metal_layer* metal;  // Metal backend, owned
} nexa_binary_node;

typedef struct nexa_pool_node {
  int32_t op;
  nexa_tensor* input;
  nexa_tensor* output;
  int32_t fixed_point;
  nexa_pool_params params;
  int32_t backend;
  int32_t in_bits, out_bits;  // fixed point
  nexa_metal_layer* metal;    // Metal backend, owned
} nexa_pool_node;

typedef struct nexa_resize_node {
  int32_t op;
  nexa_tensor* input;
  nexa_tensor* output;
  nexa_resize_params params;
  int32_t backend;
  int32_t fixed_point;
} nexa_resize_node;

typedef struct nexa_reshape_node {
  int32_t op;
  nexa_tensor* input;
  nexa_tensor* output;
  int32_t count;
  int32_t extents[NEXA_RESHAPE_MAX_DIMS];
  int32_t fixed_point;
  int32_t backend;
  nexa_metal_reshape* metal;  // Metal backend, owned
} nexa_reshape_node;

typedef struct nexa_concat_node {
  int32_t op;
  nexa_tensor** inputs;  // in list order
  nexa_tensor* output;
  int32_t count;
  int32_t* nodes;
  int32_t axis;
  int32_t fixed_point;
  int32_t backend;
  int32_t* bits;  // fixed point: per input, owned
  int32_t out_bits;
  nexa_metal_layer* metal;  // Metal backend, owned
} nexa_concat_node;

typedef struct nexa_channel_slice_node {
  int32_t op;
  nexa_tensor* input;
  nexa_tensor* output;
  nexa_slice_params params;
  int32_t backend;
  int32_t fixed_point;
} nexa_channel_slice_node;

typedef struct nexa_channel_gather_node {
  int32_t op;
  nexa_tensor* input;
  nexa_tensor* output;
  int32_t count;
  int32_t* indices;
  int32_t backend;
  int32_t fixed_point;
} nexa_channel_gather_node;

typedef struct nexa_bn_node {
  int32_t op;
  nexa_tensor* input;
  nexa_tensor* output;
  nexa_tensor* params;  // the constant node's
  int32_t fixed_point;
  nexa_bn_params bn;
  int32_t backend;
  nexa_tensor* fixed_params;  // fixed point: owned
  int32_t in_bits, out_bits;
  int32_t section_bits[4];  // gamma, beta, mean, variance
  nexa_metal_layer* metal;  // Metal backend, owned
} nexa_bn_node;

typedef struct nexa_linear_node {
  int32_t op;
  nexa_tensor* input;
  nexa_tensor* weights;
  nexa_tensor* output;
  int32_t fixed_point;
  nexa_linear_param linear;
  int32_t backend;
  nexa_tensor* fixed_weights;  // fixed point: owned
  int32_t in_bits, weight_bits, out_bits;
  nexa_metal_layer* metal;  // Metal backend, owned
} nexa_linear_node;

typedef struct nexa_affine_node {
  int32_t op;
  nexa_tensor* input;
  nexa_tensor* matrix;
  nexa_tensor* output;
  int32_t fixed_point;
  nexa_affine_params affine;
  int32_t backend;
  int32_t in_bits, matrix_bits, out_bits;  // fixed point
  nexa_metal_layer* metal;                 // Metal backend, owned
} nexa_affine_node;

// ---- entries ----
// One create per op code: the op table's create entry is not told the code.
int nexa_cg_sigmoid_create(nexa_cg* graph, int index, const void* params);
int nexa_cg_relu_create(nexa_cg* graph, int index, const void* params);
int nexa_cg_relu6_create(nexa_cg* graph, int index, const void* params);
int nexa_cg_hardswish_create(nexa_cg* graph, int index, const void* params);
int nexa_cg_softmax_create(nexa_cg* graph, int index, const void* params);
int nexa_cg_unary_prepare(nexa_cg* graph, int index);
int nexa_cg_unary_destroy(void** node);
nexa_tensor* nexa_cg_unary_output(nexa_cg* graph, int index);
int nexa_cg_sigmoid_forward(void* node);
int nexa_cg_relu_forward(void* node);
int nexa_cg_relu6_forward(void* node);
int nexa_cg_hardswish_forward(void* node);
int nexa_cg_softmax_forward(void* node);

int nexa_cg_add_const_create(nexa_cg* graph, int index, const void* params);
int nexa_cg_add_create(nexa_cg* graph, int index, const void* params);
int nexa_cg_mul_create(nexa_cg* graph, int index, const void* params);
int nexa_cg_add_const_prepare(nexa_cg* graph, int index);
int nexa_cg_binary_prepare(nexa_cg* graph, int index);
int nexa_cg_binary_destroy(void** node);
nexa_tensor* nexa_cg_binary_output(nexa_cg* graph, int index);
int nexa_cg_add_forward(void* node);
int nexa_cg_mul_forward(void* node);

int nexa_cg_max_pool_create(nexa_cg* graph, int index, const void* params);
int nexa_cg_avg_pool_create(nexa_cg* graph, int index, const void* params);
int nexa_cg_pool_prepare(nexa_cg* graph, int index);
int nexa_cg_avg_pool_forward(void* node);
int nexa_cg_max_pool_forward(void* node);
int nexa_cg_pool_destroy(void** node);
nexa_tensor* nexa_cg_pool_output(nexa_cg* graph, int index);

int nexa_cg_resize_create(nexa_cg* graph, int index, const void* params);
int nexa_cg_resize_prepare(nexa_cg* graph, int index);
int nexa_cg_resize_forward(void* node);
int nexa_cg_resize_destroy(void** node);
nexa_tensor* nexa_cg_resize_output(nexa_cg* graph, int index);

int nexa_cg_reshape_create(nexa_cg* graph, int index, const void* params);
int nexa_cg_reshape_prepare(nexa_cg* graph, int index);
int nexa_cg_reshape_forward(void* node);
int nexa_cg_reshape_destroy(void** node);
nexa_tensor* nexa_cg_reshape_output(nexa_cg* graph, int index);

int nexa_cg_concat_create(nexa_cg* graph, int index, const void* params);
int nexa_cg_concat_prepare(nexa_cg* graph, int index);
int nexa_cg_concat_forward(void* node);
int nexa_cg_concat_destroy(void** node);
nexa_tensor* nexa_cg_concat_output(nexa_cg* graph, int index);

int nexa_cg_channel_slice_create(nexa_cg* graph, int index, const void* params);
int nexa_cg_channel_slice_prepare(nexa_cg* graph, int index);
int nexa_cg_channel_slice_forward(void* node);
int nexa_cg_channel_slice_destroy(void** node);
nexa_tensor* nexa_cg_channel_slice_output(nexa_cg* graph, int index);

int nexa_cg_channel_gather_create(nexa_cg* graph,
                                  int index,
                                  const void* params);
int nexa_cg_channel_gather_prepare(nexa_cg* graph, int index);
int nexa_cg_channel_gather_forward(void* node);
int nexa_cg_channel_gather_destroy(void** node);
nexa_tensor* nexa_cg_channel_gather_output(nexa_cg* graph, int index);

int nexa_cg_bn1d_create(nexa_cg* graph, int index, const void* params);
int nexa_cg_bn_create(nexa_cg* graph, int index, const void* params);
int nexa_cg_bn_prepare(nexa_cg* graph, int index);
int nexa_cg_bn1d_forward(void* node);
int nexa_cg_bn_forward(void* node);
int nexa_cg_bn_destroy(void** node);
nexa_tensor* nexa_cg_bn_output(nexa_cg* graph, int index);

int nexa_cg_linear_create(nexa_cg* graph, int index, const void* params);
int nexa_cg_linear_prepare(nexa_cg* graph, int index);
int nexa_cg_linear_forward(void* node);
int nexa_cg_linear_destroy(void** node);
nexa_tensor* nexa_cg_linear_output(nexa_cg* graph, int index);

int nexa_cg_affine_create(nexa_cg* graph, int index, const void* params);
int nexa_cg_affine_prepare(nexa_cg* graph, int index);
int nexa_cg_affine_forward(void* node);
int nexa_cg_affine_destroy(void** node);
nexa_tensor* nexa_cg_affine_output(nexa_cg* graph, int index);

// Register each family in the op table.
void nexa_cg_func_fill_ops(nexa_cg_op* table);
void nexa_cg_pool_fill_ops(nexa_cg_op* table);
void nexa_cg_tensor_fill_ops(nexa_cg_op* table);
void nexa_cg_bn_fill_ops(nexa_cg_op* table);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_CG_NEXA_CG_LAYERS_H_
