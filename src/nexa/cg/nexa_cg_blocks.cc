/*
 * Turns channel counts, strides and flags into convolution records and binds them to consecutive
 * nodes of a graph. Each public builder fills a record with Conv, wraps it with an activation or
 * batch-norm settings where the op needs them, and hands it to nexa_cg_add_node through AddNode.
 * The builders add no edges, so the caller must have joined and ordered the nodes at index and
 * after it first. Inside a block a node is added only while the previous result was NEXA_RET_OK,
 * which is how the first failure becomes the return value.
 */
#include "nexa/cg/nexa_cg_blocks.h"

#include "nexa/cg/nexa_cg_conv.h"
#include "nexa/nexa_base.h"

namespace {

// Goes into every batch-norm record built here; it is added to the variance, so a channel with
// zero variance does not divide by zero.
constexpr float kEpsilon = 1e-5f;

// Passing groups equal to in gives a depthwise convolution. A 3x3 kernel gets padding 1, which
// keeps the size at stride 1: 56 + 2 - 3 + 1 = 56. Other kernels get padding 0, which keeps the
// size only for 1x1.
nexa_conv_param Conv(int in,
                     int out,
                     int kernel,
                     int stride,
                     int groups,
                     int has_bias) {
  nexa_conv_param p = {};
  p.in_channels = in;
  p.out_channels = out;
  p.kernel_w = p.kernel_h = kernel;
  p.stride_x = p.stride_y = stride;
  p.pad_x = p.pad_y = kernel == 3 ? 1 : 0;
  p.dilation_x = p.dilation_y = 1;
  p.groups = groups;
  p.has_bias = has_bias;
  return p;
}

// Operator nodes need only the op code in the descriptor; the tensor stays null because it is read
// for op codes 0 to 2.
int AddNode(nexa_cg* g, int index, int32_t op, const void* params) {
  nexa_cg_node_desc desc = {};
  desc.op = op;
  return nexa_cg_add_node(g, index, &desc, params);
}

int AddBn(nexa_cg* g, int index, const nexa_conv_param& p, int activation) {
  const nexa_conv_bn_params bn = {p, kEpsilon, activation};
  return AddNode(g, index, NEXA_OP_CONV_BN, &bn);
}

int AddAct(nexa_cg* g, int index, const nexa_conv_param& p, int activation) {
  const nexa_conv_act_params act = {p, activation};
  return AddNode(g, index, NEXA_OP_CONV_ACT, &act);
}

// Takes three node indices, or four with a residual. The expansion sets the middle width: in = 16
// and t = 6 give 96 channels, and the depthwise node then has 96 groups.
int InvertedResidual(int in,
                     int out,
                     int stride,
                     int residual,
                     int t,
                     int index,
                     nexa_cg* g,
                     int activation) {
  if (!g)
    return NEXA_RET_ERR_PARA;
  const int mid = in * t;
  int ret = AddBn(g, index, Conv(in, mid, 1, 1, 1, 0), activation);
  if (ret == NEXA_RET_OK)
    ret = AddBn(g, index + 1, Conv(mid, mid, 3, stride, mid, 0), activation);
  if (ret == NEXA_RET_OK)
    ret = AddBn(g, index + 2, Conv(mid, out, 1, 1, 1, 0), NEXA_ACT_NONE);
  // The sum has no parameter record; its two operands come from the edges the caller joined to
  // index + 3.
  if (ret == NEXA_RET_OK && residual != 0)
    ret = AddNode(g, index + 3, NEXA_OP_ADD, nullptr);
  return ret;
}

}  // namespace

int nexa_cg_add_conv3x3_block(int in,
                              int out,
                              int stride,
                              int index,
                              nexa_cg* g) {
  if (!g)
    return NEXA_RET_ERR_PARA;
  return AddBn(g, index, Conv(in, out, 3, stride, 1, 0), NEXA_ACT_RELU);
}

int nexa_cg_add_separable_block(int in,
                                int out,
                                int stride,
                                int index,
                                nexa_cg* g) {
  if (!g)
    return NEXA_RET_ERR_PARA;
  int ret = AddBn(g, index, Conv(in, in, 3, stride, in, 0), NEXA_ACT_RELU);
  if (ret == NEXA_RET_OK)
    ret = AddBn(g, index + 1, Conv(in, out, 1, 1, 1, 0), NEXA_ACT_RELU);
  return ret;
}

// The widths are multiples of a: with a = 8 the nodes go 128 to 32, 32 to 32 in 32 groups, then 32
// to 128. Only the middle node uses the stride.
int nexa_cg_add_bottleneck_block(int a, int stride, int index, nexa_cg* g) {
  if (!g)
    return NEXA_RET_ERR_PARA;
  int ret = AddAct(g, index, Conv(16 * a, 4 * a, 1, 1, 1, 1), NEXA_ACT_RELU);
  if (ret == NEXA_RET_OK)
    ret = AddAct(g, index + 1, Conv(4 * a, 4 * a, 3, stride, 4 * a, 1),
                 NEXA_ACT_RELU);
  if (ret == NEXA_RET_OK)
    ret = AddAct(g, index + 2, Conv(4 * a, 16 * a, 1, 1, 1, 1), NEXA_ACT_RELU);
  return ret;
}

int nexa_cg_add_separable_head(int in,
                               int out,
                               int stride,
                               int index,
                               nexa_cg* g) {
  if (!g)
    return NEXA_RET_ERR_PARA;
  int ret = AddAct(g, index, Conv(in, in, 3, stride, in, 1), NEXA_ACT_RELU);
  if (ret == NEXA_RET_OK) {
    // Op 5 takes the bare convolution record, which has no activation field, so the head's output
    // is not clamped by a ReLU.
    const nexa_conv_param p = Conv(in, out, 1, 1, 1, 1);
    ret = AddNode(g, index + 1, NEXA_OP_CONV1X1, &p);
  }
  return ret;
}

int nexa_cg_add_conv3x3_head(int in,
                             int out,
                             int stride,
                             int index,
                             nexa_cg* g) {
  (void)stride;
  if (!g)
    return NEXA_RET_ERR_PARA;
  const nexa_conv_param p = Conv(in, out, 3, 1, 1, 1);
  return AddNode(g, index, NEXA_OP_CONV, &p);
}

int nexa_cg_add_inverted_residual_block(int in,
                                        int out,
                                        int stride,
                                        int residual,
                                        int expansion,
                                        int index,
                                        nexa_cg* g) {
  // The null graph check is left to InvertedResidual.
  return InvertedResidual(in, out, stride, residual, expansion, index, g,
                          NEXA_ACT_HSWISH);
}

int nexa_cg_add_inverted_residual_block_relu6(int in,
                                              int out,
                                              int stride,
                                              int residual,
                                              int expansion,
                                              int index,
                                              nexa_cg* g) {
  return InvertedResidual(in, out, stride, residual, expansion, index, g,
                          NEXA_ACT_RELU6);
}
