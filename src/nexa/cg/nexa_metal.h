// The plain entry points through which the graph, its operators, tensors and
// networks reach the Metal backend, which runs on the soft compute device
// (platform/metal_soft). A context exists only when its kernel library file
// loads; without one every entry point answers its null case (a null
// object, or 1) and the graphs stay on the CPU.
//
// Device buffers hold half floats: tensors of three or more dimensions
// packed by four channels (NC4HW4), smaller ones plain. Layers encode into
// one shared encoder; pooling, matrix products, batch norm 1-D and some
// convolutions commit, and nexa_metal_outputs_read commits, waits and
// reads back.
#ifndef NEXA_CG_NEXA_METAL_H_
#define NEXA_CG_NEXA_METAL_H_

#include <stdint.h>

#include "nexa/matrix/nexa_tensor.h"

#ifdef __cplusplus
extern "C" {
#endif

// The Metal context of one detector context (opaque).
typedef struct nexa_metal_context nexa_metal_context;
// The per-graph Metal state (opaque); null on the CPU backends.
typedef struct nexa_metal_state nexa_metal_state;
// One node's Metal layer (opaque).
typedef struct nexa_metal_layer nexa_metal_layer;
typedef struct nexa_metal_reshape nexa_metal_reshape;
// Operator parameter records, defined with their operators.
struct nexa_conv_param;
struct nexa_pool_params;

nexa_metal_context* nexa_metal_context_create(const char* library_path);
int nexa_metal_context_release(nexa_metal_context* context);
nexa_metal_state* nexa_metal_state_create(nexa_metal_context* context);
int nexa_metal_state_destroy(nexa_metal_state** state);

int nexa_metal_input_bind(nexa_tensor* tensor, nexa_metal_state* state);
int nexa_metal_input_write(nexa_tensor* tensor, nexa_metal_state* state);
int nexa_metal_outputs_bind(int count,
                            nexa_tensor** tensors,
                            nexa_metal_state* state);
int nexa_metal_outputs_read(int count,
                            nexa_tensor** tensors,
                            nexa_metal_state* state);
int nexa_metal_tensor_alloc(nexa_tensor* tensor, nexa_metal_state* state);
int nexa_metal_tensor_release(nexa_tensor* tensor);
// `tensor` releases its device buffer and shares `from`'s (retained), as a
// network lends one graph's output to another graph's input. 0, or 1 for a
// null tensor.
int nexa_metal_tensor_share(nexa_tensor* tensor, const nexa_tensor* from);

nexa_metal_layer* nexa_metal_conv_create(nexa_tensor* output,
                                         nexa_tensor* input,
                                         nexa_tensor* weights,
                                         const struct nexa_conv_param* params,
                                         int activation,
                                         nexa_metal_state* state);
nexa_metal_layer* nexa_metal_unary_create(nexa_tensor* output,
                                          nexa_tensor* input,
                                          int op,
                                          nexa_metal_state* state);
nexa_metal_layer* nexa_metal_binary_create(nexa_tensor* z,
                                           nexa_tensor* x,
                                           nexa_tensor* y,
                                           int op,
                                           nexa_metal_state* state);
nexa_metal_layer* nexa_metal_matmul_create(nexa_tensor* z,
                                           nexa_tensor* x,
                                           nexa_tensor* y,
                                           int op,
                                           nexa_metal_state* state);
nexa_metal_layer* nexa_metal_pool_create(nexa_tensor* output,
                                         nexa_tensor* input,
                                         int op,
                                         const struct nexa_pool_params* params,
                                         nexa_metal_state* state);
nexa_metal_layer* nexa_metal_concat_create(nexa_tensor* output,
                                           nexa_tensor** inputs,
                                           int op,
                                           int count,
                                           int axis,
                                           nexa_metal_state* state);
nexa_metal_layer* nexa_metal_affine_create(nexa_tensor* z,
                                           nexa_tensor* x,
                                           nexa_tensor* y,
                                           int op,
                                           nexa_metal_state* state);
nexa_metal_layer* nexa_metal_bn1d_create(nexa_tensor* output,
                                         nexa_tensor* input,
                                         nexa_tensor* params,
                                         int op,
                                         nexa_metal_state* state);
nexa_metal_layer* nexa_metal_copy_create(nexa_metal_state* state,
                                         int64_t offset,
                                         int64_t count);

int nexa_metal_conv_forward(nexa_tensor* output,
                            nexa_tensor* input,
                            nexa_tensor* weights,
                            nexa_metal_layer* layer);
int nexa_metal_unary_forward(nexa_tensor* output,
                             nexa_tensor* input,
                             nexa_metal_layer* layer);
int nexa_metal_binary_forward(nexa_tensor* z,
                              nexa_tensor* x,
                              nexa_tensor* y,
                              nexa_metal_layer* layer);
int nexa_metal_matmul_forward(nexa_tensor* z,
                              nexa_tensor* x,
                              nexa_tensor* y,
                              nexa_metal_layer* layer);
int nexa_metal_pool_forward(nexa_tensor* output,
                            nexa_tensor* input,
                            nexa_metal_layer* layer);
int nexa_metal_concat_forward(nexa_tensor* output,
                              nexa_tensor** inputs,
                              nexa_metal_layer* layer);
int nexa_metal_affine_forward(nexa_tensor* z,
                              nexa_tensor* x,
                              nexa_tensor* y,
                              nexa_metal_layer* layer);
int nexa_metal_bn1d_forward(nexa_tensor* output,
                            nexa_tensor* input,
                            nexa_tensor* params,
                            nexa_metal_layer* layer);
int nexa_metal_copy_forward(nexa_tensor* output,
                            nexa_tensor* input,
                            nexa_metal_layer* layer);
int nexa_metal_layer_release(nexa_metal_layer* layer);

nexa_metal_reshape* nexa_metal_reshape_create(nexa_tensor* output,
                                              nexa_tensor* input,
                                              int op,
                                              nexa_metal_state* state);
int nexa_metal_reshape_forward(nexa_tensor* output,
                               nexa_tensor* input,
                               nexa_metal_reshape* record);
int nexa_metal_reshape_free(nexa_metal_reshape* record);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_CG_NEXA_METAL_H_
