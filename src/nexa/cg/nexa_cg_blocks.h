// The recurring node shapes of the networks: each call fills the
// convolution records and adds one to four consecutive nodes with
// nexa_cg_add_node. Every call returns 0, 1 for a null graph (nothing
// added), or the first failing nexa_cg_add_node result (the nodes before it
// stay added).
#ifndef NEXA_CG_NEXA_CG_BLOCKS_H_
#define NEXA_CG_NEXA_CG_BLOCKS_H_

#include "nexa/cg/nexa_cg.h"

#ifdef __cplusplus
extern "C" {
#endif

// index: op 13, 3x3, pad 1, ReLU.
int nexa_cg_add_conv3x3_block(int in,
                              int out,
                              int stride,
                              int index,
                              nexa_cg* graph);
// index: depthwise 3x3 op 13 with ReLU; index + 1: 1x1 op 13 with ReLU.
int nexa_cg_add_separable_block(int in,
                                int out,
                                int stride,
                                int index,
                                nexa_cg* graph);
// 16a -> 4a (1x1), 4a depthwise 3x3 at `stride`, 4a -> 16a (1x1); op 12,
// biased, ReLU.
int nexa_cg_add_bottleneck_block(int a, int stride, int index, nexa_cg* graph);
// index: depthwise 3x3 op 12 (bias, ReLU); index + 1: 1x1 op 5 with bias.
int nexa_cg_add_separable_head(int in,
                               int out,
                               int stride,
                               int index,
                               nexa_cg* graph);
// index: op 3, 3x3, stride 1 (the stride argument is not used), bias.
int nexa_cg_add_conv3x3_head(int in,
                             int out,
                             int stride,
                             int index,
                             nexa_cg* graph);
// Expand 1x1 (hard swish), depthwise 3x3 (hard swish), project 1x1 (none),
// all op 13; index + 3 adds the two inputs (op 27) when residual != 0.
int nexa_cg_add_inverted_residual_block(int in,
                                        int out,
                                        int stride,
                                        int residual,
                                        int expansion,
                                        int index,
                                        nexa_cg* graph);
// The same with ReLU6 on the first two nodes.
int nexa_cg_add_inverted_residual_block_relu6(int in,
                                              int out,
                                              int stride,
                                              int residual,
                                              int expansion,
                                              int index,
                                              nexa_cg* graph);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_CG_NEXA_CG_BLOCKS_H_
