// The convolution operators of the compute graph (op codes 3, 4, 5, 7, 8,
// 12 and 13). On a float CPU graph ops 3, 4, 5, 12 and 13 run in the node's
// run mode: 0 the plain kernels, 1 the channel-blocked kernels, 2 the
// matrix-product path; each prepares its plan once. Modes 1 and 2 refuse at
// prepare with 4 the shapes they do not compute (mode 1: 1x1 stride 1 with
// no padding, 3x3 padding 1 at stride 1 or 2; mode 2: square kernels, equal
// paddings and strides, no dilation). Between operators tensors stay
// planar: mode 1 turns its output back from channel blocks. Ops 3, 4, 5, 12
// and 13 also run in 16-bit fixed point (run mode 0 only), their weights
// converted once at prepare and their fraction bits taken from the graph's
// node options. Metal, and ops 7 and 8 on the fixed-point backend, are
// refused at prepare with 4. Ops 7 and 8 have one float kernel and ignore
// the run mode.
#ifndef NEXA_CG_NEXA_CG_CONV_H_
#define NEXA_CG_NEXA_CG_CONV_H_

#include "nexa/cg/cpu/nexa_conv_blocked.h"
#include "nexa/cg/cpu/nexa_conv_gemm.h"
#include "nexa/cg/cpu/nexa_conv_kernels.h"
#include "nexa/cg/nexa_cg.h"

#ifdef __cplusplus
extern "C" {
#endif

// The node record of the seven operators; the op code says which fields
// matter (activation for 12 and 13, epsilon and the folded weights for 13,
// the rotation flag for 8).
typedef struct nexa_cg_conv_node {
  int32_t op;
  nexa_tensor* input;
  nexa_tensor* output;   // owned
  nexa_tensor* weights;  // the constant node's
  nexa_tensor* folded;   // op 13, owned
  float* packed;         // op 13: folded dense weights rearranged, owned
  int32_t run_mode;
  int32_t rotated;
  int32_t threads;
  int32_t fixed_point;
  int32_t backend;
  nexa_conv_param params;
  int32_t activation;
  float epsilon;
  // Fixed point: the 16-bit weights (op 13: the folded ones live in
  // `folded`), owned, and the fraction bits of input, output and weights.
  nexa_tensor* fixed_weights;
  int32_t in_bits;
  int32_t out_bits;
  int32_t weight_bits;
  // Modes 1 and 2: the kernel family the shape takes, the plan made at
  // prepare (owned) and, mode 1, the channel-blocked result (owned).
  int32_t route;
  nexa_gemm_conv_plan* gemm;
  nexa_blocked_conv_plan* blocked;
  nexa_tensor* blocked_out;
  // Metal backend: the layer made at prepare (ops 3, 4, 5, 12, 13), owned.
  nexa_metal_layer* metal;
} nexa_cg_conv_node;

// Registers the seven operators in `table`.
void nexa_cg_conv_fill_ops(nexa_cg_op* table);

// Folds gamma, beta, mean and variance (out_channels values each, behind
// the weights and the optional bias of `src`) into `dst`: the scaled
// weights followed by one bias per output channel. 0, or 1 with `dst`
// untouched when the tensors disagree or `src` does not hold exactly the
// values the record names.
int nexa_cg_fold_bn(nexa_tensor* dst,
                    const nexa_tensor* src,
                    const nexa_conv_bn_params* params);

int nexa_cg_conv_create(nexa_cg* graph, int index, const void* params);
int nexa_cg_dwconv_create(nexa_cg* graph, int index, const void* params);
int nexa_cg_conv1x1_create(nexa_cg* graph, int index, const void* params);
int nexa_cg_dwconv_dilated_create(nexa_cg* graph,
                                  int index,
                                  const void* params);
int nexa_cg_deconv_create(nexa_cg* graph, int index, const void* params);
int nexa_cg_conv_act_create(nexa_cg* graph, int index, const void* params);
int nexa_cg_conv_bn_create(nexa_cg* graph, int index, const void* params);

int nexa_cg_conv_prepare(nexa_cg* graph, int index);
int nexa_cg_dwconv_prepare(nexa_cg* graph, int index);
int nexa_cg_conv1x1_prepare(nexa_cg* graph, int index);
int nexa_cg_dwconv_dilated_prepare(nexa_cg* graph, int index);
int nexa_cg_deconv_prepare(nexa_cg* graph, int index);
int nexa_cg_conv_act_prepare(nexa_cg* graph, int index);
int nexa_cg_conv_bn_prepare(nexa_cg* graph, int index);

int nexa_cg_conv_forward(void* node);
int nexa_cg_dwconv_forward(void* node);
int nexa_cg_conv1x1_forward(void* node);
int nexa_cg_dwconv_dilated_forward(void* node);
int nexa_cg_deconv_forward(void* node);
int nexa_cg_conv_act_forward(void* node);
int nexa_cg_conv_bn_forward(void* node);

// One destroy serves every convolution record.
int nexa_cg_conv_destroy(void** node);

nexa_tensor* nexa_cg_conv_output(nexa_cg* graph, int index);
nexa_tensor* nexa_cg_conv_act_output(nexa_cg* graph, int index);
nexa_tensor* nexa_cg_conv_bn_output(nexa_cg* graph, int index);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_CG_NEXA_CG_CONV_H_
