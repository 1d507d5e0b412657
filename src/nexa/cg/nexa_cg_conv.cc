/*
 * Implements the convolution operators of a graph: plain, depthwise, 1x1, dilated, transposed, and
 * two that fuse an activation or a batch normalization. A create call copies the parameters into a
 * ConvNode, and the prepare call then finds input and weights among the predecessors, sizes the
 * output, and builds what the chosen backend and run mode need. The forward call only reads that
 * prepared state, so it must follow a successful prepare. Float CPU runs use direct kernels in
 * mode 0 and planned kernels in modes 1 and 2, while 16-bit runs use converted weights and Metal
 * runs an encoded layer.
 */
#include "nexa/cg/nexa_cg_conv.h"

#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "nexa/cg/cpu/nexa_fixed_kernels.h"
#include "nexa/cg/nexa_cg_op_util.h"
#include "nexa/nexa_base.h"

namespace {

// Handed to nexa_report with the allocation error, which only ops 12 and 13 report.
constexpr const char kFusion[] = "face-beauty/src/cg/cpu/nexa_cg_op_fusion";
constexpr const char kCgConvAllocError[] = "Allocating memory error!\n";
// Element code of float tensors. Weights must carry it even in a 16-bit graph, because they are
// converted during prepare.
constexpr uint32_t kCgConvFloat = 6;

using ConvNode = nexa_cg_conv_node;

// The cast does not look at the op code, so the slot may hold another operator's record. Callers
// that can meet foreign nodes go through OutputNode, which checks the code.
ConvNode* NodeAt(nexa_cg* g, int index) {
  if (!g || !g->nodes || index < 0 || index >= g->table_size)
    return nullptr;
  return static_cast<ConvNode*>(g->nodes[index]);
}

// `params` is untyped, and `op` alone decides how it is read: nexa_conv_act_params for op 12,
// nexa_conv_bn_params for op 13, a bare nexa_conv_param for the rest. The structure is copied into
// the node, and the graph's slots are written only once nothing can fail any more.
int Create(nexa_cg* g,
           int index,
           const void* params,
           int32_t op,
           nexa_cg_forward_fn forward) {
  if (!params)
    return NEXA_RET_ERR_PARA;
  if (!g || !g->nodes || !g->forwards || index < 0 || index >= g->table_size)
    return NEXA_RET_ERR_PARA;
  auto* node = static_cast<ConvNode*>(nexa_calloc_array(1, sizeof(ConvNode)));
  if (!node)
    return NEXA_RET_ERR_MEM;
  node->op = op;
  if (op == NEXA_OP_CONV_ACT) {
    const auto* p = static_cast<const nexa_conv_act_params*>(params);
    node->params = p->conv;
    node->activation = p->activation;
  } else if (op == NEXA_OP_CONV_BN) {
    const auto* p = static_cast<const nexa_conv_bn_params*>(params);
    node->params = p->conv;
    node->epsilon = p->bn_epsilon;
    node->activation = p->activation;
  } else {
    node->params = *static_cast<const nexa_conv_param*>(params);
  }
  // The run settings are copied here, so changing the graph's mode, threads or backend afterwards
  // does not reach a node that already exists.
  node->run_mode = g->run_mode;
  node->threads = g->threads;
  node->backend = g->backend;
  // The dilated and transposed operators keep the float path. Prepare refuses them in a
  // fixed-point graph, so the cleared flag never meets 16-bit input.
  if (op != NEXA_OP_DWCONV_DILATED && op != NEXA_OP_DECONV)
    node->fixed_point = g->fixed_point;
  g->nodes[index] = node;
  g->forwards[index] = forward;
  return NEXA_RET_OK;
}

// Input and weights from the predecessors, the last qualifying one winning;
// the input's producer goes to `producer` (-1 when none).
int FindInputs(nexa_cg* g, int index, ConvNode* node) {
  int count = 0;
  int producer = -1;
  const int32_t* preds = nexa_cg_predecessors(g, index, &count);
  // Cleared first so that a repeated prepare cannot keep tensors of an earlier wiring; Prepare
  // relies on null to see that one is absent.
  node->input = nullptr;
  node->weights = nullptr;
  for (int i = 0; i < count; ++i) {
    const int32_t p = preds[i];
    if (p < 0 || p >= g->table_size || !g->nodes[p])
      continue;
    // A node's record is read as starting with its 32-bit op code, whatever operator it belongs
    // to. ConvNode has to keep `op` as its first field for this to work.
    const int32_t op = *static_cast<const int32_t*>(g->nodes[p]);
    if (op == NEXA_OP_CONST) {
      node->weights = nexa_cg_node_tensor(g, p);
      continue;
    }
    // Input and data nodes hand out their own tensor, while computing nodes are asked for their
    // output through the operator lookup.
    if (op == NEXA_OP_INPUT || op == NEXA_OP_DATA)
      node->input = nexa_cg_node_tensor(g, p);
    else
      node->input = nexa_cg_get_output(g, p);
    // Constants have already continued the loop, so this is the node behind `input`. Prepare uses
    // it to look up the fraction bits of the incoming values.
    producer = p;
  }
  return producer;
}

// 16-bit weights from the float `src`: fraction bits chosen over its first
// `count` values, which are converted into `*dst` (a new tensor of src's
// shape).
int ConvertWeights(const nexa_tensor* src,
                   int64_t count,
                   nexa_tensor** dst,
                   int32_t* bits) {
  const int ret = nexa_cg_util::NewFixedLike(src, dst);
  if (ret != NEXA_RET_OK)
    return ret;
  // The tensor is full size even when `count` is smaller. Values past `count` take no part in
  // choosing the fraction bits, which matters to op 13, where batch-norm values trail the weights.
  return nexa_cg_util::ConvertConstant(src, 0, count, *dst, bits);
}

// Output extent along one axis; -1 when not positive or beyond int32.
int64_t Extent(int64_t v) {
  // Callers compute in 64 bits and test here before narrowing, so an oversized extent is refused
  // instead of wrapping to a small or negative one.
  return v >= 1 && v <= INT32_MAX ? v : -1;
}

// Selects the size formula. kFused also tells Prepare that the node is op 12 or 13, which brings
// in the grouping and activation checks and the error report.
enum class Shape { kPlain, kFused, kTransposed };

// Fills width, height and channels, or leaves `out` untouched and returns false. It divides by the
// strides, so SaneParams must have passed first.
bool OutputExtents(const ConvNode* n, Shape shape, int32_t out[3]) {
  const nexa_conv_param& p = n->params;
  const int64_t in0 = n->input->extents[0], in1 = n->input->extents[1];
  int64_t o0, o1;
  switch (shape) {
    case Shape::kPlain:
      // The dilated kernel spans (kernel - 1) * dilation + 1 values. With input 224, kernel 3,
      // padding 1, stride 2 and no dilation this is (224 + 2 - 2 - 1) / 2 + 1 = 112.
      o0 = (in0 + 2 * int64_t{p.pad_x} -
            (int64_t{p.kernel_w} - 1) * p.dilation_x - 1) /
               p.stride_x +
           1;
      o1 = (in1 + 2 * int64_t{p.pad_y} -
            (int64_t{p.kernel_h} - 1) * p.dilation_y - 1) /
               p.stride_y +
           1;
      break;
    case Shape::kFused:
      // Both axes use pad_x and dilation is left out, matching FusedKernelParams. If one changed
      // without the other, the kernels would walk a different area than the output was sized for.
      o0 = (in0 - p.kernel_w + 2 * int64_t{p.pad_x}) / p.stride_x + 1;
      o1 = (in1 - p.kernel_h + 2 * int64_t{p.pad_x}) / p.stride_y + 1;
      break;
    case Shape::kTransposed:
      // The input is spread by stride - 1 gaps between neighbours and then padded by kernel - pad
      // - 1 on each side. Input 4, kernel 4, stride 2, padding 1 and dilation 1 give 4 + 3 + 4 - 3
      // = 8. Only the second axis takes an extra amount.
      o0 = in0 + (in0 - 1) * (p.stride_x - 1) +
           2 * (int64_t{p.kernel_w} - p.pad_x - 1) -
           (int64_t{p.kernel_w} - 1) * p.dilation_x;
      o1 = in1 + (in1 - 1) * (p.stride_y - 1) + p.extra_y +
           2 * (int64_t{p.kernel_h} - p.pad_y - 1) -
           (int64_t{p.kernel_h} - 1) * p.dilation_y;
      break;
  }
  if (Extent(o0) < 0 || Extent(o1) < 0)
    return false;
  out[0] = static_cast<int32_t>(o0);
  out[1] = static_cast<int32_t>(o1);
  out[2] = p.out_channels;
  return true;
}

// Strides of at least 1 keep the divisions in OutputExtents defined. `groups` is not tested here;
// GroupingCode does that for ops 12 and 13.
bool SaneParams(const nexa_conv_param& p) {
  return p.in_channels >= 1 && p.out_channels >= 1 && p.kernel_w >= 1 &&
         p.kernel_h >= 1 && p.stride_x >= 1 && p.stride_y >= 1 &&
         p.pad_x >= 0 && p.pad_y >= 0 && p.dilation_x >= 1 &&
         p.dilation_y >= 1 && p.extra_y >= 0;
}

// Ops 12 and 13 pick their kernel by grouping: dense (1) or depthwise
// (in = out = groups). A grouping between those has no kernel here.
int GroupingCode(const nexa_conv_param& p) {
  if (p.groups == 1)
    return NEXA_RET_OK;
  if (p.groups == p.in_channels && p.groups == p.out_channels)
    return NEXA_RET_OK;
  // With 32 channels in and out, groups 1 and 32 pass, 4 is unsupported, and 0 or 64 is a
  // parameter error. With 32 in and 64 out, groups 32 is a parameter error as well.
  if (p.groups > 1 && p.groups < p.in_channels)
    return NEXA_RET_ERR_NOT_SUPPORT;
  return NEXA_RET_ERR_PARA;
}

// The layer of a Metal graph, which also gives the output its device
// buffer. Ops 12 and 13 see the taps their CPU kernels see.
int MakeMetalLayer(nexa_cg* g,
                   ConvNode* n,
                   nexa_tensor* weights,
                   const nexa_conv_param& p) {
  // A repeated prepare has just replaced the output tensor, so the layer built around the former
  // one is dropped before a new one is made.
  if (n->metal) {
    nexa_metal_layer_release(n->metal);
    n->metal = nullptr;
  }
  const bool fused = n->op == NEXA_OP_CONV_ACT || n->op == NEXA_OP_CONV_BN;
  nexa_conv_param k = p;
  if (fused) {
    k.pad_y = p.pad_x;
    k.dilation_x = k.dilation_y = 1;
  }
  // The activation is handed over at creation for ops 12 and 13. Their Metal forward therefore
  // returns straight after the layer, without the CPU's bias and activation step.
  n->metal =
      nexa_metal_conv_create(n->output, n->input, weights, &k,
                             fused ? n->activation : NEXA_ACT_NONE, g->metal);
  return n->metal ? NEXA_RET_OK : NEXA_RET_ERR_MEM;
}

int MakeOutput(ConvNode* n, Shape shape, bool header_only) {
  int32_t extents[NEXA_TENSOR_MAX_DIMS];
  // Starts from the input's extents because OutputExtents sets only the first three; higher
  // dimensions pass through unchanged.
  for (int i = 0; i < NEXA_TENSOR_MAX_DIMS; ++i)
    extents[i] = n->input->extents[i];
  if (!OutputExtents(n, shape, extents))
    return NEXA_RET_ERR_PARA;
  // The old output is freed only after the new extents are accepted, so a refused shape leaves the
  // previous tensor in place. Pointers to the old output held elsewhere are invalid after this.
  if (n->output)
    nexa_tensor_free(&n->output);
  // A Metal graph asks for a header only, since creating the layer supplies the buffer.
  n->output =
      header_only
          ? nexa_tensor_create_header(n->input->dims, extents, n->input->code)
          : nexa_tensor_create(n->input->dims, extents, n->input->code);
  if (!n->output)
    return NEXA_RET_ERR_MEM;
  n->output->layout = n->input->layout;
  return NEXA_RET_OK;
}

// Common steps of every prepare; `fused` names ops 12 and 13.
int Prepare(nexa_cg* g, int index, Shape shape, bool any_mode) {
  ConvNode* n = NodeAt(g, index);
  if (!n)
    return NEXA_RET_ERR_PARA;
  // Ops 7 and 8 have no 16-bit kernel; the others run fixed in mode 0. On
  // Metal the run mode means nothing, and ops 7 and 8 have no kernel.
  const bool metal = n->backend == NEXA_BACKEND_METAL;
  // `any_mode` is true just for ops 7 and 8, whose forward does not look at the run mode. In a
  // fixed-point CPU graph it therefore means refusal, while for the other ops mode 0 is required.
  if (metal ? any_mode
            : (n->backend != NEXA_BACKEND_CPU ||
               (g->fixed_point && (any_mode || n->run_mode != 0)) ||
               n->run_mode < 0 || n->run_mode > 2))
    return NEXA_RET_ERR_NOT_SUPPORT;
  if (!SaneParams(n->params))
    return NEXA_RET_ERR_PARA;
  // Inputs are looked up again on each prepare, so the predecessors must already have their output
  // tensors, with final shapes.
  const int producer = FindInputs(g, index, n);
  const bool fused = shape == Shape::kFused;
  if (!n->input || !n->weights) {
    if (fused)
      nexa_report(kCgConvAllocError, kFusion,
                  n->op == NEXA_OP_CONV_BN ? 242 : 594);
    return NEXA_RET_ERR_MEM;
  }
  // The input must already be in the graph's number format, whereas the weights are still float at
  // this point in both cases.
  if (n->weights->code != kCgConvFloat || n->input->dims < 3 ||
      n->input->code != (n->fixed_point ? NEXA_FIXED_CODE : kCgConvFloat))
    return NEXA_RET_ERR_PARA;
  // Input bits belong to the producing node and output bits to this one. If either option is
  // absent the values have no known scale, so the node is refused.
  if (n->fixed_point && (!nexa_cg_util::OptionBits(g, producer, &n->in_bits) ||
                         !nexa_cg_util::OptionBits(g, index, &n->out_bits)))
    return NEXA_RET_ERR_PARA;
  // The dense kernel reads out x in kernels: a grouped op 3 has fewer.
  if (n->fixed_point && n->op == NEXA_OP_CONV && n->params.groups != 1)
    return NEXA_RET_ERR_PARA;
  // Codes the 16-bit epilogues do not compute are refused rather than
  // skipped (op 12 knows 0 to 2, op 13 also ReLU6).
  if (n->fixed_point && fused &&
      n->activation >
          (n->op == NEXA_OP_CONV_BN ? NEXA_ACT_RELU6 : NEXA_ACT_HSWISH))
    return NEXA_RET_ERR_NOT_SUPPORT;
  if (fused) {
    const int grouping = GroupingCode(n->params);
    if (grouping != NEXA_RET_OK)
      return grouping;
    if (n->activation < NEXA_ACT_NONE || n->activation > NEXA_ACT_TANH)
      return NEXA_RET_ERR_PARA;
  }
  // Runs after the checks on types, bits, grouping and activation, so a node refused by those
  // keeps its earlier output.
  int ret = MakeOutput(n, shape, metal);
  if (ret == NEXA_RET_ERR_MEM && fused)
    nexa_report(kCgConvAllocError, kFusion,
                n->op == NEXA_OP_CONV_BN ? 242 : 594);
  // Op 13 is left out because its layer must be built over the folded weights, which
  // nexa_cg_conv_bn_prepare makes after this returns.
  if (ret == NEXA_RET_OK && metal && n->op != NEXA_OP_CONV_BN)
    return MakeMetalLayer(g, n, n->weights, n->params);
  // Op 13 leaves here in fixed point too: converting before the fold would quantize weights that
  // are about to be rescaled.
  if (ret != NEXA_RET_OK || !n->fixed_point || n->op == NEXA_OP_CONV_BN)
    return ret;
  // The whole tensor is converted, biases included, so weights and biases share one fraction-bit
  // count. PlainForward passes the same tensor and bits to the bias step.
  return ConvertWeights(n->weights, n->weights->count, &n->fixed_weights,
                        &n->weight_bits);
}

// The record the fused kernels see: their extents take the first padding
// for both axes and no dilation, so the taps must too.
nexa_conv_param FusedKernelParams(const nexa_conv_param& p) {
  nexa_conv_param k = p;
  k.pad_y = p.pad_x;
  k.dilation_x = k.dilation_y = 1;
  return k;
}

// `packed` may be null and matters only to the dense kernels larger than 1x1. `k` must come from
// FusedKernelParams so that the taps agree with the output size.
int RunFusedKernel(ConvNode* n,
                   const nexa_tensor* weights,
                   const float* packed,
                   const nexa_conv_param& k) {
  if (k.groups == 1) {
    if (k.kernel_w == 1 && k.kernel_h == 1)
      return nexa_conv_pointwise_direct(n->output, n->input, weights, &k,
                                        &n->threads);
    return nexa_conv_general_direct_packed(n->output, n->input, weights, packed,
                                           &k, &n->threads);
  }
  if (k.groups == k.in_channels && k.groups == k.out_channels)
    return nexa_conv_depthwise_direct(n->output, n->input, weights, &k,
                                      &n->threads);
  // No kernel ran: the output holds stale values, so no epilogue either.
  return NEXA_RET_ERR_PARA;
}

// The value 0 is kept free: FastRoute returns it for a shape the mode cannot compute, and
// PrepareFast turns it into a refusal.
enum Route { kRouteDense = 1, kRoutePointwise = 2, kRouteDepthwise = 3 };

// The kernel family of modes 1 and 2 for the record `k` the kernels see;
// 0 when the mode does not compute the shape. Ops 3 and 5 compute what
// their mode-0 kernel does whatever the grouping says (dense, over dense
// weights), so a grouped record never turns into another convolution.
int32_t FastRoute(const ConvNode* n, const nexa_conv_param& k) {
  const bool fused = n->op == NEXA_OP_CONV_ACT || n->op == NEXA_OP_CONV_BN;
  // Op 4 is depthwise by its code, without looking at `groups`. Ops 12 and 13 are depthwise only
  // when groups equals both channel counts and is not 1, so a single-channel convolution goes the
  // dense way.
  const bool depthwise = n->op == NEXA_OP_DWCONV ||
                         (fused && k.groups != 1 && k.groups == k.in_channels &&
                          k.groups == k.out_channels);
  if (depthwise && k.in_channels != k.out_channels)
    return 0;
  if (!depthwise && k.groups != 1 && fused)
    return 0;
  // Dilation is not tested, since a single tap has no neighbour to be spread from.
  const bool one = k.kernel_w == 1 && k.kernel_h == 1 && k.stride_x == 1 &&
                   k.stride_y == 1 && k.pad_x == 0 && k.pad_y == 0;
  // Mode 2 wants square, undilated geometry. A 3x5 kernel gives 0, a dense 7x7 takes the dense
  // route, a depthwise 7x7 gives 0, and a 1x1 with stride 2 counts as dense rather than pointwise.
  if (n->run_mode == 2) {
    if (k.kernel_w != k.kernel_h || k.pad_x != k.pad_y ||
        k.stride_x != k.stride_y || k.dilation_x != 1 || k.dilation_y != 1)
      return 0;
    if (depthwise)
      return k.kernel_w == 3 || k.kernel_w == 5 ? kRouteDepthwise : 0;
    return one ? kRoutePointwise : kRouteDense;
  }
  // Mode 1: the block kernels assume these geometries and write the output
  // sizes they give.
  if (!depthwise && one)
    return kRoutePointwise;
  // Padding 1 with a 3x3 kernel keeps the extent at stride 1 and halves it, rounding up, at stride
  // 2: 224 becomes 224 or 112, and 7 becomes 7 or 4.
  const bool three = k.kernel_w == 3 && k.kernel_h == 3 && k.pad_x == 1 &&
                     k.pad_y == 1 && k.stride_x == k.stride_y &&
                     (k.stride_x == 1 || k.stride_x == 2) &&
                     k.dilation_x == 1 && k.dilation_y == 1;
  if (!three)
    return 0;
  return depthwise ? kRouteDepthwise : kRouteDense;
}

// Op 5 is a 1x1 convolution whatever kernel its record names, as mode 0's
// kernel takes it.
nexa_conv_param OpParams(const ConvNode* n, const nexa_conv_param& k) {
  nexa_conv_param r = k;
  if (n->op == NEXA_OP_CONV1X1) {
    r.kernel_w = r.kernel_h = 1;
    r.dilation_x = r.dilation_y = 1;
  }
  return r;
}

// The record the fast kernels are handed: the grouping their route means.
nexa_conv_param RouteParams(const ConvNode* n, const nexa_conv_param& k) {
  nexa_conv_param r = OpParams(n, k);
  // FastRoute accepts a depthwise route only with equal channel counts, so in_channels is the
  // right group count for it. The other routes are forced to 1 whatever the record says.
  // `n->route` has to be set before this is called.
  r.groups = n->route == kRouteDepthwise ? k.in_channels : 1;
  return r;
}

// Each member is tested on its own, so this also cleans up after a PrepareFast that stopped
// halfway, and it can be called on a node of mode 0.
void FreeFast(ConvNode* n) {
  if (n->gemm)
    nexa_gemm_conv_plan_destroy(&n->gemm);
  if (n->blocked)
    nexa_blocked_conv_plan_destroy(&n->blocked);
  if (n->blocked_out)
    nexa_tensor_free(&n->blocked_out);
}

// Plans of modes 1 and 2 over the weights the forward will read.
int PrepareFast(ConvNode* n,
                const nexa_tensor* weights,
                const nexa_conv_param& k) {
  // Earlier plans were made for the former input and weights, and must not survive into a forward
  // after this prepare.
  FreeFast(n);
  n->route = FastRoute(n, OpParams(n, k));
  if (n->route == 0)
    return NEXA_RET_ERR_NOT_SUPPORT;
  const nexa_conv_param r = RouteParams(n, k);
  // A negative count marks a record that has no valid size. More values than needed are fine,
  // because biases and batch-norm values may follow the weights in the same tensor.
  const int64_t need = nexa_conv_weight_count(&r);
  if (need < 0 || weights->count < need ||
      n->input->extents[2] != r.in_channels)
    return NEXA_RET_ERR_PARA;
  // Mode 2 writes straight into the planar output and needs only its plan. Mode 1 below also needs
  // a second tensor, since its kernels produce channel blocks.
  if (n->run_mode == 2) {
    n->gemm = nexa_gemm_conv_plan_create(n->input, weights, &r, &n->threads);
    if (!n->gemm || !n->gemm->packed)
      return NEXA_RET_ERR_MEM;
    // A record whose kernel disagrees with the output it sized (op 5 with
    // a larger kernel) has no matrix-product form of that output.
    return n->gemm->out_w == n->output->extents[0] &&
                   n->gemm->out_h == n->output->extents[1]
               ? NEXA_RET_OK
               : NEXA_RET_ERR_PARA;
  }
  // Both allocations are tried before either is tested. If one fails, the other stays on the node
  // until FreeFast runs at the next prepare or at destruction.
  n->blocked =
      nexa_blocked_conv_plan_create(n->input, weights, &r, &n->threads);
  n->blocked_out = nexa_tensor_clone_shape(n->output);
  return n->blocked && n->blocked_out ? NEXA_RET_OK : NEXA_RET_ERR_MEM;
}

// Modes 1 and 2: the convolution into the node's planar output.
int FastKernel(ConvNode* n,
               const nexa_tensor* weights,
               const nexa_conv_param& k) {
  // Rebuilt from the same `k` and route as in PrepareFast, so the kernel sees the record its plan
  // was made for. Passing another `k` here would break that match.
  const nexa_conv_param r = RouteParams(n, k);
  if (n->run_mode == 2) {
    switch (n->route) {
      case kRoutePointwise:
        return nexa_conv_pointwise_gemm(n->output, n->input, weights, &r,
                                        n->gemm);
      case kRouteDepthwise:
        return nexa_conv_depthwise_gemm(n->output, n->input, weights, &r,
                                        n->gemm);
      case kRouteDense:
        return nexa_conv_general_gemm(n->output, n->input, weights, &r,
                                      n->gemm);
    }
    return NEXA_RET_ERR_PARA;
  }
  // Mode 1 ends by writing planes into the output's own memory, so that buffer is checked before
  // the convolution is run at all.
  if (!n->blocked_out || !n->output || !n->output->data)
    return NEXA_RET_ERR_PARA;
  int ret = NEXA_RET_ERR_PARA;
  switch (n->route) {
    case kRoutePointwise:
      ret = nexa_conv_pointwise_blocked(n->blocked_out, n->input, weights, &r,
                                        n->blocked);
      break;
    case kRouteDepthwise:
      ret = nexa_conv_depthwise_blocked(n->blocked_out, n->input, weights, &r,
                                        n->blocked);
      break;
    case kRouteDense:
      ret = nexa_conv_general_blocked(n->blocked_out, n->input, weights, &r,
                                      n->blocked);
      break;
  }
  if (ret != NEXA_RET_OK)
    return ret;
  // The other operators read planes: hand them the result in that layout.
  const nexa_tensor* b = n->blocked_out;
  // The sizes go in as channels, second axis, first axis, the reverse of their order in `extents`.
  nexa_unpack_channel_blocks(static_cast<float*>(n->output->data),
                             static_cast<const float*>(b->data), b->extents[2],
                             b->extents[1], b->extents[0]);
  n->output->layout = NEXA_LAYOUT_PLAIN;
  return NEXA_RET_OK;
}

using KernelFn = int (*)(nexa_tensor*,
                         const nexa_tensor*,
                         const nexa_tensor*,
                         const nexa_conv_param*,
                         const int32_t*);

using FixedKernelFn = int (*)(nexa_tensor*,
                              int32_t,
                              const nexa_tensor*,
                              int32_t,
                              const nexa_tensor*,
                              int32_t,
                              const nexa_conv_param*,
                              const int32_t*);

// Metal: encodes the layer; 1 without one.
int MetalForward(ConvNode* n, nexa_tensor* weights) {
  return nexa_metal_conv_forward(n->output, n->input, weights, n->metal);
}

// Shared run of ops 3, 4 and 5. `kernel` serves mode 0 and `fixed` the 16-bit case; in modes 1 and
// 2 both are ignored and the route stored by prepare decides.
int PlainForward(void* record, KernelFn kernel, FixedKernelFn fixed) {
  auto* n = static_cast<ConvNode*>(record);
  if (n && n->backend == NEXA_BACKEND_METAL)
    return MetalForward(n, n->weights);
  if (!n)
    return NEXA_RET_ERR_PARA;
  if (n->fixed_point) {
    int ret = fixed(n->output, n->out_bits, n->input, n->in_bits,
                    n->fixed_weights, n->weight_bits, &n->params, &n->threads);
    // Only the value 1 means that biases are present. The bias is then added in place, with the
    // output as both source and destination, and not at all when the kernel failed.
    if (ret != NEXA_RET_OK || n->params.has_bias != 1)
      return ret;
    return nexa_conv_bias_fixed(n->output, n->out_bits, n->output, n->out_bits,
                                n->fixed_weights, n->weight_bits, &n->params);
  }
  int ret = n->run_mode == 0 ? kernel(n->output, n->input, n->weights,
                                      &n->params, &n->threads)
                             : FastKernel(n, n->weights, n->params);
  if (ret != NEXA_RET_OK || n->params.has_bias != 1)
    return ret;
  return nexa_conv_bias_plain(n->output, n->output, n->weights, &n->params,
                              &n->threads);
}

// Returns the node only when its op lies in `lo` to `hi`, both included, so an output getter
// answers null for another operator's record.
ConvNode* OutputNode(nexa_cg* g, int index, int32_t lo, int32_t hi) {
  ConvNode* n = NodeAt(g, index);
  return n && n->op >= lo && n->op <= hi ? n : nullptr;
}

}  // namespace

// Merges batch normalization into the convolution, so that gamma * (x - mean) / sqrt(var + eps) +
// beta becomes a plain convolution with bias. The source holds weights, optional biases, then
// gamma, beta, mean and var with one value per output channel. The result has the weights first
// and one bias per channel right behind them, even if the source had none.
int nexa_cg_fold_bn(nexa_tensor* dst,
                    const nexa_tensor* src,
                    const nexa_conv_bn_params* params) {
  if (!dst || !src || !params || !dst->data || !src->data)
    return NEXA_RET_ERR_PARA;
  const nexa_conv_param& p = params->conv;
  const int64_t n = p.out_channels;
  const int64_t w = nexa_conv_weight_count(&p);
  if (dst->count != src->count || dst->code != kCgConvFloat ||
      src->code != kCgConvFloat || n <= 0 || w < 0)
    return NEXA_RET_ERR_PARA;
  const int64_t bias = p.has_bias == 1 ? n : 0;
  // The count must match exactly, as the positions of the four arrays follow from it. With 216
  // weights, 8 output channels and biases, 216 + 8 + 32 = 256 values are expected.
  if (src->count != w + bias + 4 * n)
    return NEXA_RET_ERR_PARA;
  const auto* s = static_cast<const float*>(src->data);
  auto* d = static_cast<float*>(dst->data);
  // Values past the folded biases keep the source's, never stale memory.
  memcpy(d, s, sizeof(float) * src->count);
  // An epsilon of 0 counts as not given. The small default keeps a channel with zero variance from
  // dividing by zero.
  const float eps = params->bn_epsilon == 0.0f ? 1e-5f : params->bn_epsilon;
  const float* b = p.has_bias == 1 ? s + w : nullptr;
  const float* gamma = s + w + bias;
  const float* beta = gamma + n;
  const float* mean = beta + n;
  const float* var = mean + n;
  // Weights are stored filter by filter, so each output channel owns one unbroken run of this
  // length and is scaled by its own factor.
  const int64_t per_channel = w / n;
  for (int64_t i = 0; i < n; ++i) {
    const float scale = gamma[i] / sqrtf(var[i] + eps);
    // With gamma 2, variance 4, mean 1, beta 0.5, bias 3 and epsilon ignored, the scale is 2 / 2 =
    // 1 and the new bias (3 - 1) * 1 + 0.5 = 2.5. Reading from `s` matters without source biases,
    // because `d[w + i]` then lies where gamma was copied.
    d[w + i] = ((b ? b[i] : 0.0f) - mean[i]) * scale + beta[i];
    for (int64_t k = 0; k < per_channel; ++k)
      d[i * per_channel + k] = s[i * per_channel + k] * scale;
  }
  return NEXA_RET_OK;
}

int nexa_cg_conv_create(nexa_cg* g, int index, const void* params) {
  return Create(g, index, params, NEXA_OP_CONV, nexa_cg_conv_forward);
}
int nexa_cg_dwconv_create(nexa_cg* g, int index, const void* params) {
  return Create(g, index, params, NEXA_OP_DWCONV, nexa_cg_dwconv_forward);
}
int nexa_cg_conv1x1_create(nexa_cg* g, int index, const void* params) {
  return Create(g, index, params, NEXA_OP_CONV1X1, nexa_cg_conv1x1_forward);
}
int nexa_cg_dwconv_dilated_create(nexa_cg* g, int index, const void* params) {
  return Create(g, index, params, NEXA_OP_DWCONV_DILATED,
                nexa_cg_dwconv_dilated_forward);
}
int nexa_cg_deconv_create(nexa_cg* g, int index, const void* params) {
  return Create(g, index, params, NEXA_OP_DECONV, nexa_cg_deconv_forward);
}
// `params` must point to a nexa_conv_act_params here, not to a bare convolution record.
int nexa_cg_conv_act_create(nexa_cg* g, int index, const void* params) {
  return Create(g, index, params, NEXA_OP_CONV_ACT, nexa_cg_conv_act_forward);
}
// `params` must point to a nexa_conv_bn_params, which also brings the epsilon used by the fold.
int nexa_cg_conv_bn_create(nexa_cg* g, int index, const void* params) {
  return Create(g, index, params, NEXA_OP_CONV_BN, nexa_cg_conv_bn_forward);
}

namespace {

// Prepare, then the plan of the node's run mode over `weights`.
int PrepareWithMode(nexa_cg* g, int index, Shape shape) {
  int ret = Prepare(g, index, shape, false);
  ConvNode* n = NodeAt(g, index);
  // The node is dereferenced only after Prepare succeeded, which proves it exists. Mode 0 and
  // 16-bit nodes need no plan.
  if (ret != NEXA_RET_OK || n->run_mode == 0 || n->fixed_point)
    return ret;
  const nexa_conv_param k =
      shape == Shape::kFused ? FusedKernelParams(n->params) : n->params;
  return PrepareFast(n, n->weights, k);
}

}  // namespace

int nexa_cg_conv_prepare(nexa_cg* g, int index) {
  return PrepareWithMode(g, index, Shape::kPlain);
}
int nexa_cg_dwconv_prepare(nexa_cg* g, int index) {
  return PrepareWithMode(g, index, Shape::kPlain);
}
int nexa_cg_conv1x1_prepare(nexa_cg* g, int index) {
  return PrepareWithMode(g, index, Shape::kPlain);
}
// Needs no plan step: the dilated kernel is the same in each run mode.
int nexa_cg_dwconv_dilated_prepare(nexa_cg* g, int index) {
  return Prepare(g, index, Shape::kPlain, true);
}
// Dilation is refused before the common steps, so no output is allocated for it. A null node falls
// through to Prepare, which returns the parameter error.
int nexa_cg_deconv_prepare(nexa_cg* g, int index) {
  ConvNode* n = NodeAt(g, index);
  // The kernel does not dilate its taps; extents that did would not match.
  if (n && (n->params.dilation_x != 1 || n->params.dilation_y != 1))
    return NEXA_RET_ERR_NOT_SUPPORT;
  return Prepare(g, index, Shape::kTransposed, true);
}
int nexa_cg_conv_act_prepare(nexa_cg* g, int index) {
  return PrepareWithMode(g, index, Shape::kFused);
}

// Works in a fixed order: common steps, fold, then one of Metal layer, 16-bit conversion, fast
// plan or packing. Each of those reads the folded weights, so none can move ahead of the fold.
int nexa_cg_conv_bn_prepare(nexa_cg* g, int index) {
  if (!g || index < 0) {
    nexa_print("NEXA_ERROR: %s\n", nexa_message(NEXA_RET_ERR_PARA));
    return NEXA_RET_ERR_PARA;
  }
  int ret = Prepare(g, index, Shape::kFused, false);
  if (ret != NEXA_RET_OK)
    return ret;
  ConvNode* n = NodeAt(g, index);
  if (n->folded)
    nexa_tensor_free(&n->folded);
  // Same shape as the source, because nexa_cg_fold_bn insists on equal counts. The tail behind the
  // biases is carried along unused.
  n->folded = nexa_tensor_clone_shape(n->weights);
  if (!n->folded) {
    nexa_report(kCgConvAllocError, kFusion, 242);
    return NEXA_RET_ERR_MEM;
  }
  nexa_conv_bn_params bn = {n->params, n->epsilon, n->activation};
  // A refused fold would leave the forward convolving unwritten weights.
  if (nexa_cg_fold_bn(n->folded, n->weights, &bn) != NEXA_RET_OK)
    return NEXA_RET_ERR_PARA;
  if (n->backend == NEXA_BACKEND_METAL) {
    // The folded biases follow the folded weights.
    nexa_conv_param p = n->params;
    // Folding produces biases even for a record without them, so the layer must be told to apply
    // them.
    p.has_bias = 1;
    return MakeMetalLayer(g, n, n->folded, p);
  }
  if (n->fixed_point) {
    // The folded weights and biases share one fraction-bit count; the
    // batch-norm values behind them are not converted.
    nexa_tensor* folded = n->folded;
    // The float tensor is held locally while `n->folded` receives the 16-bit one, then freed on
    // success and failure alike. From here on `folded` holds 16-bit values, and the forward picks
    // its kernel by `fixed_point` accordingly.
    n->folded = nullptr;
    ret = ConvertWeights(
        folded, nexa_conv_weight_count(&n->params) + n->params.out_channels,
        &n->folded, &n->weight_bits);
    nexa_tensor_free(&folded);
    return ret;
  }
  // The folded weights are fixed from here on, so a dense kernel over many
  // output channels gets them rearranged once rather than every run.
  nexa_free(n->packed);
  n->packed = nullptr;
  const nexa_conv_param k = FusedKernelParams(n->params);
  // The plans of modes 1 and 2 are built over the folded weights, so the mode-0 packing below is
  // not needed.
  if (n->run_mode != 0)
    return PrepareFast(n, n->folded, k);
  const bool dense = k.groups == 1 && (k.kernel_w != 1 || k.kernel_h != 1);
  // Depthwise and 1x1 kernels take no packed weights. A count of 0 leaves `packed` null, which the
  // forward passes on as it is.
  const int64_t count = dense ? nexa_conv_general_packed_count(&k) : 0;
  if (count > 0) {
    n->packed = static_cast<float*>(nexa_malloc(count * sizeof(float)));
    if (!n->packed) {
      nexa_report(kCgConvAllocError, kFusion, 242);
      return NEXA_RET_ERR_MEM;
    }
    if (nexa_conv_general_pack(n->packed, count, n->folded, &k) != NEXA_RET_OK)
      return NEXA_RET_ERR_PARA;
  }
  return NEXA_RET_OK;
}

int nexa_cg_conv_forward(void* node) {
  return PlainForward(node, nexa_conv_general_direct, nexa_conv_general_fixed);
}
int nexa_cg_dwconv_forward(void* node) {
  return PlainForward(node, nexa_conv_depthwise_direct,
                      nexa_conv_depthwise_fixed);
}
int nexa_cg_conv1x1_forward(void* node) {
  return PlainForward(node, nexa_conv_pointwise_direct,
                      nexa_conv_pointwise_fixed);
}

int nexa_cg_dwconv_dilated_forward(void* node) {
  auto* n = static_cast<ConvNode*>(node);
  if (!n)
    return NEXA_RET_ERR_PARA;
  return nexa_conv_dilated(n->output, n->input, n->weights, &n->params,
                           &n->threads);
}

// The weight count is checked before anything is written, as the reversal below touches taps *
// filters values in place.
int nexa_cg_deconv_forward(void* node) {
  auto* n = static_cast<ConvNode*>(node);
  if (!n || !n->weights || !n->weights->data ||
      n->weights->code != kCgConvFloat)
    return NEXA_RET_ERR_PARA;
  const nexa_conv_param& p = n->params;
  const int64_t taps = int64_t{p.kernel_w} * p.kernel_h;
  const int64_t filters = int64_t{p.in_channels} * p.out_channels;
  if (p.kernel_w < 0 || p.kernel_h < 0 || filters < 0 ||
      n->weights->count < taps * filters)
    return NEXA_RET_ERR_PARA;
  // The flag limits the reversal to once per node: a second pass would restore the original order.
  // A 2x2 filter 1 2 3 4 becomes 4 3 2 1, and with an odd number of taps the middle one stays put.
  if (!n->rotated) {
    // Reversing a filter's taps turns it by 180 degrees: the transposed
    // convolution is a correlation with the turned filters.
    auto* w = static_cast<float*>(n->weights->data);
    for (int64_t f = 0; f < filters; ++f) {
      float* k = w + f * taps;
      for (int64_t i = 0, j = taps - 1; i < j; ++i, --j) {
        const float t = k[i];
        k[i] = k[j];
        k[j] = t;
      }
    }
    n->rotated = 1;
  }
  return nexa_conv_transposed(n->output, n->input, n->weights, &p);
}

// On the CPU the convolution writes the output first, then bias and activation are applied to it
// in place. The 16-bit kernel takes the activation in its parameters and needs no second step.
int nexa_cg_conv_act_forward(void* node) {
  auto* n = static_cast<ConvNode*>(node);
  if (!n || !n->input || !n->output || !n->weights)
    return NEXA_RET_ERR_PARA;
  if (n->backend == NEXA_BACKEND_METAL)
    return MetalForward(n, n->weights);
  const nexa_conv_param k = FusedKernelParams(n->params);
  if (n->fixed_point) {
    const nexa_conv_act_params a = {k, n->activation};
    return nexa_conv_act_fixed(n->output, n->out_bits, n->input, n->in_bits,
                               n->fixed_weights, n->weight_bits, &a,
                               &n->threads);
  }
  int ret = n->run_mode == 0 ? RunFusedKernel(n, n->weights, nullptr, k)
                             : FastKernel(n, n->weights, k);
  if (ret != NEXA_RET_OK)
    return ret;
  // The last argument says whether biases are to be added: 1 here, 0 in the call at the end, where
  // only the activation is wanted.
  if (k.has_bias == 1)
    return nexa_bias_activation(n->output, n->output, n->weights, &k,
                                n->activation, 1);
  if (n->activation == NEXA_ACT_NONE)
    return NEXA_RET_OK;
  // ReLU without a bias has its own kernel, which also gets the thread setting.
  if (n->activation == NEXA_ACT_RELU)
    return nexa_relu_copy(n->output, n->output, &n->threads);
  // Without a bias the activation still applies.
  return nexa_bias_activation(n->output, n->output, n->weights, &k,
                              n->activation, 0);
}

// Reads `folded` in place of the original weights in each path, so a node whose fold was never
// made is turned away by the first check.
int nexa_cg_conv_bn_forward(void* node) {
  auto* n = static_cast<ConvNode*>(node);
  if (!n || !n->input || !n->output || !n->folded) {
    nexa_print("NEXA_ERROR: Invalid Input Params");
    return NEXA_RET_ERR_PARA;
  }
  if (n->backend == NEXA_BACKEND_METAL)
    return MetalForward(n, n->folded);
  const nexa_conv_param k = FusedKernelParams(n->params);
  if (n->fixed_point) {
    const nexa_conv_bn_params b = {k, n->epsilon, n->activation};
    const int ret =
        nexa_conv_bn_act_fixed(n->output, n->out_bits, n->input, n->in_bits,
                               n->folded, n->weight_bits, &b, &n->threads);
    if (ret != NEXA_RET_OK)
      nexa_print("NEXA_ERROR: %s\n", nexa_message(ret));
    return ret;
  }
  int ret = n->run_mode == 0 ? RunFusedKernel(n, n->folded, n->packed, k)
                             : FastKernel(n, n->folded, k);
  if (ret != NEXA_RET_OK) {
    nexa_print("NEXA_ERROR: %s\n", nexa_message(ret));
    return ret;
  }
  // The bias flag is 1 whatever the record's has_bias says, since the folded weights carry biases
  // in any case.
  return nexa_bias_activation(n->output, n->output, n->folded, &k,
                              n->activation, 1);
}

// Serves all seven operators, as they share the ConvNode record. `input` and `weights` are not
// freed, because they were obtained from predecessor nodes. The caller's pointer is cleared, so a
// second call returns the parameter error instead of freeing twice.
int nexa_cg_conv_destroy(void** node) {
  if (!node || !*node)
    return NEXA_RET_ERR_PARA;
  auto* n = static_cast<ConvNode*>(*node);
  if (n->metal)
    nexa_metal_layer_release(n->metal);
  if (n->output)
    nexa_tensor_free(&n->output);
  if (n->folded)
    nexa_tensor_free(&n->folded);
  if (n->fixed_weights)
    nexa_tensor_free(&n->fixed_weights);
  nexa_free(n->packed);
  FreeFast(n);
  nexa_free(n);
  *node = nullptr;
  return NEXA_RET_OK;
}

// One getter for the five operators without fused steps, which is why it accepts a range of codes.
nexa_tensor* nexa_cg_conv_output(nexa_cg* g, int index) {
  ConvNode* n = OutputNode(g, index, NEXA_OP_CONV, NEXA_OP_DECONV);
  return n ? n->output : nullptr;
}
nexa_tensor* nexa_cg_conv_act_output(nexa_cg* g, int index) {
  ConvNode* n = OutputNode(g, index, NEXA_OP_CONV_ACT, NEXA_OP_CONV_ACT);
  return n ? n->output : nullptr;
}
nexa_tensor* nexa_cg_conv_bn_output(nexa_cg* g, int index) {
  ConvNode* n = OutputNode(g, index, NEXA_OP_CONV_BN, NEXA_OP_CONV_BN);
  return n ? n->output : nullptr;
}

// Entries are indexed by op code, so `table` must reach past the highest code used here. The
// forward functions are not listed, because Create stores them in the graph's `forwards`.
void nexa_cg_conv_fill_ops(nexa_cg_op* table) {
  table[NEXA_OP_CONV] = {nexa_cg_conv_create, nexa_cg_conv_prepare,
                         nexa_cg_conv_destroy, nexa_cg_conv_output, nullptr};
  table[NEXA_OP_DWCONV] = {nexa_cg_dwconv_create, nexa_cg_dwconv_prepare,
                           nexa_cg_conv_destroy, nexa_cg_conv_output, nullptr};
  table[NEXA_OP_CONV1X1] = {nexa_cg_conv1x1_create, nexa_cg_conv1x1_prepare,
                            nexa_cg_conv_destroy, nexa_cg_conv_output, nullptr};
  table[NEXA_OP_DWCONV_DILATED] = {
      nexa_cg_dwconv_dilated_create, nexa_cg_dwconv_dilated_prepare,
      nexa_cg_conv_destroy, nexa_cg_conv_output, nullptr};
  table[NEXA_OP_DECONV] = {nexa_cg_deconv_create, nexa_cg_deconv_prepare,
                           nexa_cg_conv_destroy, nexa_cg_conv_output, nullptr};
  table[NEXA_OP_CONV_ACT] = {nexa_cg_conv_act_create, nexa_cg_conv_act_prepare,
                             nexa_cg_conv_destroy, nexa_cg_conv_act_output,
                             nullptr};
  table[NEXA_OP_CONV_BN] = {nexa_cg_conv_bn_create, nexa_cg_conv_bn_prepare,
                            nexa_cg_conv_destroy, nexa_cg_conv_bn_output,
                            nullptr};
}
