/*
 * Builds, runs and frees three variants of a network that turns a hand crop into 21 keypoints,
 * hand type scores and gesture scores. The layer functions describe a graph by fixed node numbers,
 * KpCreate pairs its weight nodes with the blocks of the model file, and the net owns the
 * resulting parts. A run resizes the crop, fills the input tensor, infers, and decodes the outputs
 * listed in kKpVariants into pixels of the original crop. The variant must be the same at creation
 * and run, since it selects both output nodes and decoding. Runs on one net share its tensors, so
 * they must not overlap.
 */
#include <math.h>
#include <stdio.h>

#include <algorithm>

#include "nexa/cg/cpu/nexa_conv_kernels.h"
#include "nexa/hand/nexa_hand_net_build.h"
#include "nexa/hand/nexa_hand_networks.h"
#include "nexa/image/nexa_image.h"
#include "nexa/nexa_base.h"

// Entry i is the network's point number for the reported keypoint i: keypoint 0 is the network's
// point 20, and keypoints 5..8 are its points 7, 6, 5, 4. The numbering is applied when the
// outputs are decoded.
const int32_t nexa_hand_keypoint_order[NEXA_HAND_KEYPOINTS] = {
    20, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 19, 18, 17, 16};

namespace {

using nexa_hand_internal::LayerBuilder;
using C = LayerBuilder::Conv;

constexpr int kBn = NEXA_OP_CONV_BN;

// ---- variant 0: 80 x 80, features resampled by a predicted affine map ----

constexpr int32_t kKp0BlockSizes[75] = {
    1984,  640,   4416,  2176,  2304,  832,   2176,  2304,  832,   2176,  2304,
    832,   2176,  2304,  832,   2176,  2304,  832,   2176,  2304,  832,   4352,
    17408, 3328,  16640, 17408, 3328,  16640, 17408, 3328,  16640, 17408, 3328,
    16640, 17408, 3328,  16640, 17408, 3328,  16640, 8704,  1664,  4224,  9344,
    9376,  22239, 1059,  1408,  45184, 512,   6450,  17408, 3328,  4160,  1280,
    832,   1088,  1280,  832,   1088,  1280,  832,   1088,  1280,  832,   1088,
    1280,  832,   1088,  640,   416,   576,   2368,  6480,  102};

// In the order KpRunSteps reads them: keypoints, hand type, gesture, affine map. The map is an
// output because the keypoints need it again for decoding.
constexpr int kKp0Outputs[4] = {136, 137, 143, 173};

void Kp0Layers(LayerBuilder* b) {
  const int hs = NEXA_ACT_HSWISH;
  b->Layer(kBn, 76, 0, 1, C{3, 64, 3, 2, 1, 1, 0}, hs);
  b->Layer(NEXA_OP_DWCONV, 77, 76, 2, C{64, 64, 3, 1, 1, 64, 1});
  b->Layer(kBn, 78, 77, 3, C{64, 64, 1, 1, 0, 1, 1}, hs);
  b->Layer(kBn, 79, 78, 4, C{64, 32, 1, 1, 0, 1, 0}, hs);
  // An Ir block uses three weight nodes, and three graph nodes or four when its last argument is
  // true. That is why the loops here step by 3 in weights and by 4 in nodes; changing a block
  // shifts the numbers after it.
  int last = b->Ir(80, 79, 5, 32, 32, 2, 2, false);
  for (int k = 0; k < 4; ++k)
    last = b->Ir(83 + 4 * k, last, 8 + 3 * k, 32, 32, 1, 2, true);
  // Three strides of 2 have brought the 80 x 80 input down to 10 x 10 here. Both the affine branch
  // and the resampling read this node.
  const int features = b->Ir(99, last, 20, 32, 64, 2, 2, false);
  // The branch that predicts the affine map.
  last = b->Ir(144, features, 52, 64, 16, 1, 4, false);
  for (int k = 0; k < 5; ++k)
    last = b->Ir(147 + 4 * k, last, 55 + 3 * k, 16, 16, 1, 4, true);
  last = b->Ir(167, last, 70, 16, 16, 1, 2, false);
  // The stride takes 10 x 10 to 5 x 5, and the unpadded 5 x 5 convolution after it leaves one
  // value in each of 16 channels.
  b->Layer(kBn, 170, last, 73, C{16, 16, 3, 2, 1, 1, 0}, hs);
  b->Layer(kBn, 171, 170, 74, C{16, 16, 5, 1, 0, 1, 1}, NEXA_ACT_NONE);
  b->Reshape(172, 171, {-1, 1});
  b->Linear(173, 172, 75, 16, 6, 1);
  // The rest of the network sees the features through the predicted map, so its points are
  // relative to the resampled view. Node 102 below takes this result, hence the higher node
  // numbers being laid out first.
  b->Affine(174, 173, features);
  last = b->Ir(102, 174, 23, 64, 64, 1, 4, false);
  for (int k = 0; k < 5; ++k)
    last = b->Ir(105 + 4 * k, last, 26 + 3 * k, 64, 64, 1, 4, true);
  last = b->Ir(125, last, 41, 64, 32, 1, 2, false);
  // Three summaries at falling resolution are joined: the 10 x 10 average (32 values), the 5 x 5
  // average (32) and the 3 x 3 map kept whole (32 * 9 = 288). Together they are the 352 inputs of
  // the linear layers below.
  b->Pool(128, last, 10);
  b->Reshape(129, 128, {-1, 1});
  b->Layer(kBn, 130, last, 44, C{32, 32, 3, 2, 1, 1, 0}, hs);
  b->Pool(131, 130, 5);
  b->Reshape(132, 131, {-1, 1});
  b->Layer(kBn, 133, 130, 45, C{32, 32, 3, 2, 1, 1, 1}, NEXA_ACT_NONE);
  b->Reshape(134, 133, {-1, 1});
  static constexpr int32_t kConcat[3] = {129, 132, 134};
  b->Concat(135, kConcat, 3);
  b->Linear(136, 135, 46, 352, 63, 1);
  b->Linear(137, 135, 47, 352, 3, 1);
  b->Bn1d(138, 135, 48);
  b->Unary(139, 138, NEXA_OP_HARDSWISH);
  b->Linear(140, 139, 49, 352, 128, 1);
  b->Bn1d(141, 140, 50);
  b->Unary(142, 141, NEXA_OP_HARDSWISH);
  b->Linear(143, 142, 51, 128, 50, 1);
}

// ---- variants 1 and 2: 224 x 224, keypoints from heat maps ----

constexpr int32_t kKp1BlockSizes[66] = {
    496,   208,   136,   144,   320,   1440,  936,   1824,  2464,  1144, 2208,
    2688,  1248,  2328,  2400,  4000,  10560, 6960,  15424, 15600, 9760, 10560,
    6960,  15424, 15600, 9760,  5280,  3480,  3872,  3960,  5952,  7488, 4176,
    5800,  5904,  7104,  14976, 8352,  20808, 21024, 14016, 14976, 8352, 20808,
    21024, 14016, 14976, 8352,  20808, 21024, 14016, 14976, 9344,  2304, 832,
    2176,  2304,  832,   2176,  16512, 6048,  296,   9600,  512,   6450, 387};
// A 49 x 2 matrix without bias.
constexpr int kKp1HeatBlock = 98;
// 128 inputs to 2 outputs, with bias: 256 + 2.
constexpr int kKp2ExtraBlock = 258;

constexpr int kKp1Outputs[3] = {156, 165, 164};
constexpr int kKp2Outputs[4] = {156, 165, 164, 168};

constexpr float kKp1Epsilon = 0.001f;

// One inverted-bottleneck block: channels in, expanded and out, kernel k, activation and stride.
// se is the width of the channel-attention squeeze, 0 for none, and pool must then equal the map's
// side after the stride so that the pooling covers it whole.
struct Kp1Block {
  int in, k, expanded, out, se, act, stride, pool;
};

// One block at nodes first.. on constants w..; returns its last node.
int Kp1AddBlock(LayerBuilder* b,
                int first,
                int input,
                int w,
                const Kp1Block& p) {
  int node = first;
  int cur = input;
  // Without expansion this layer and its weight node are skipped, so the numbers of the following
  // nodes depend on the block's shape.
  if (p.expanded != p.in) {
    b->Layer(kBn, node, cur, w++, C{p.in, p.expanded, 1, 1, 0, 1, 0}, p.act,
             kKp1Epsilon);
    cur = node++;
  }
  b->Layer(
      kBn, node, cur, w++,
      C{p.expanded, p.expanded, p.k, p.stride, (p.k - 1) / 2, p.expanded, 0},
      p.act, kKp1Epsilon);
  cur = node++;
  // Channel attention: the average of each channel goes through two 1 x 1 convolutions to a factor
  // in 0..1 that scales the depthwise output.
  if (p.se > 0) {
    const int dw = cur;
    b->Pool(node, dw, p.pool);
    b->Layer(NEXA_OP_CONV_ACT, node + 1, node, w++,
             C{p.expanded, p.se, 1, 1, 0, 1, 1}, NEXA_ACT_RELU);
    b->Layer(NEXA_OP_CONV_ACT, node + 2, node + 1, w++,
             C{p.se, p.expanded, 1, 1, 0, 1, 1}, NEXA_ACT_HSIGMOID);
    b->Binary(node + 3, dw, node + 2, NEXA_OP_MUL);
    cur = node + 3;
    node += 4;
  }
  b->Layer(kBn, node, cur, w, C{p.expanded, p.out, 1, 1, 0, 1, 0},
           NEXA_ACT_NONE, kKp1Epsilon);
  cur = node++;
  // The shortcut is added only when input and output have the same shape.
  if (p.in == p.out && p.stride == 1) {
    b->Binary(node, input, cur, NEXA_OP_ADD);
    cur = node;
  }
  return cur;
}

void Kp1Layers(LayerBuilder* b) {
  const int hs = NEXA_ACT_HSWISH, relu = NEXA_ACT_RELU;
  b->Layer(kBn, 67, 0, 1, C{3, 16, 3, 2, 1, 1, 0}, hs, kKp1Epsilon);
  struct At {
    int first, w;
    Kp1Block p;
  };
  // The first nodes and weights must continue where the previous block ended. Block one has no
  // expansion or shortcut: it takes nodes 68..73 and weights 2..5, so block two starts at 74 and
  // 6. Pool sizes follow the 224 input: 112 after node 67, then 56, 28, 14 and 7 at the strided
  // blocks.
  static constexpr At kBlocks[11] = {
      {68, 2, {16, 3, 16, 16, 8, NEXA_ACT_RELU, 2, 56}},
      {74, 6, {16, 3, 72, 24, 0, NEXA_ACT_RELU, 2, 0}},
      {77, 9, {24, 3, 88, 24, 0, NEXA_ACT_RELU, 1, 0}},
      {81, 12, {24, 3, 96, 40, 24, NEXA_ACT_HSWISH, 2, 14}},
      {88, 17, {40, 5, 240, 40, 64, NEXA_ACT_HSWISH, 1, 14}},
      {96, 22, {40, 5, 240, 40, 64, NEXA_ACT_HSWISH, 1, 14}},
      {104, 27, {40, 5, 120, 48, 32, NEXA_ACT_HSWISH, 1, 14}},
      {111, 32, {48, 5, 144, 48, 40, NEXA_ACT_HSWISH, 1, 14}},
      {119, 37, {48, 5, 288, 48, 72, NEXA_ACT_HSWISH, 2, 7}},
      {126, 42, {48, 5, 288, 48, 72, NEXA_ACT_HSWISH, 1, 7}},
      {134, 47, {48, 5, 288, 48, 72, NEXA_ACT_HSWISH, 1, 7}},
  };
  (void)relu;
  int last = 67;
  for (const At& a : kBlocks)
    last = Kp1AddBlock(b, a.first, last, a.w, a.p);
  b->Layer(kBn, 142, last, 52, C{48, 288, 1, 1, 0, 1, 0}, hs, kKp1Epsilon);
  b->Layer(kBn, 143, 142, 53, C{288, 32, 1, 1, 0, 1, 0}, hs, kKp1Epsilon);
  last = b->Ir(144, 143, 54, 32, 32, 1, 2, true);
  last = b->Ir(148, last, 57, 32, 32, 2, 2, false);
  // The map is 4 x 4 after the strided block, so this unpadded 4 x 4 convolution leaves 32 single
  // values.
  b->Layer(kBn, 151, last, 60, C{32, 32, 4, 1, 0, 1, 0}, hs, kKp1Epsilon);
  // 21 heat maps of 7 x 7; the expectation of each map's softmax is its
  // keypoint.
  b->Layer(NEXA_OP_CONV_ACT, 152, 142, 61, C{288, 21, 1, 1, 0, 1, 0},
           NEXA_ACT_NONE);
  b->Reshape(153, 152, {49, 21});
  b->Unary(154, 153, NEXA_OP_SOFTMAX);
  // Multiplies the 49 probabilities of a map by the two columns of weight node 166, giving x and y
  // as fractions of the crop. The weights come from the model file, not from code.
  b->Linear(155, 154, 166, 49, 2, 0);
  b->Reshape(156, 155, {42, 1});
  b->Reshape(157, 151, {32, 1});
  static constexpr int32_t kConcat[2] = {157, 156};
  // 32 image features and the 42 coordinates make the 74 inputs of the type and gesture layers, so
  // those depend on the keypoints found.
  b->Concat(158, kConcat, 2);
  b->Bn1d(159, 158, 62);
  b->Unary(160, 159, NEXA_OP_HARDSWISH);
  b->Linear(161, 160, 63, 74, 128, 1);
  b->Bn1d(162, 161, 64);
  b->Unary(163, 162, NEXA_OP_HARDSWISH);
  b->Linear(164, 163, 65, 128, 50, 1);
  b->Linear(165, 163, 66, 128, 3, 1);
}

// Variant 1 plus a two-way score read from the same 128 features.
void Kp2Layers(LayerBuilder* b) {
  Kp1Layers(b);
  b->Linear(168, 163, 167, 128, 2, 1);
}

// What distinguishes the variants at run time. The first three outputs are keypoints, type and
// gesture in that order; a fourth is the affine map for variant 0 and the extra score for variant
// 2.
struct KpVariant {
  int nodes;
  int64_t values;
  int side;
  const int* outputs;
  int output_count;
  int32_t counts[4];  // element counts of the outputs
  bool verbose;
};
constexpr KpVariant kKpVariants[3] = {
    {NEXA_HAND_KEYPOINT_V0_NODES,
     NEXA_HAND_KEYPOINT_V0_WEIGHTS,
     80,
     kKp0Outputs,
     4,
     {63, 3, 50, 6},
     false},
    {NEXA_HAND_KEYPOINT_V1_NODES,
     NEXA_HAND_KEYPOINT_V1_WEIGHTS,
     224,
     kKp1Outputs,
     3,
     {42, 3, 50, 0},
     true},
    {NEXA_HAND_KEYPOINT_V2_NODES,
     NEXA_HAND_KEYPOINT_V2_WEIGHTS,
     224,
     kKp2Outputs,
     4,
     {42, 3, 50, 2},
     true},
};

nexa_hand_keypoint_net* KpCreate(const nexa_hand_keypoint_config* config,
                                 int variant) {
  if (!config)
    return nullptr;
  const KpVariant& v = kKpVariants[variant];
  // File order: the blocks of weight nodes 1..n, then variant 2's writing
  // pose layer (node 167), then the heat-map expectation (node 166), which
  // sits apart from the node order.
  int32_t sizes[76], nodes[76];
  int blocks = 0;
  if (variant == 0) {
    for (int i = 0; i < 75; ++i) {
      sizes[blocks] = kKp0BlockSizes[i];
      nodes[blocks++] = i + 1;
    }
  } else {
    for (int i = 0; i < 66; ++i) {
      sizes[blocks] = kKp1BlockSizes[i];
      nodes[blocks++] = i + 1;
    }
    if (variant == 2) {
      sizes[blocks] = kKp2ExtraBlock;
      nodes[blocks++] = 167;
    }
    sizes[blocks] = kKp1HeatBlock;
    nodes[blocks++] = 166;
  }
  auto* net = static_cast<nexa_hand_keypoint_net*>(
      nexa_calloc_array(1, sizeof(nexa_hand_keypoint_net)));
  if (!net)
    return nullptr;
  nexa_hand_internal::NetPlan plan = {};
  plan.nodes = v.nodes;
  plan.values = v.values;
  // These point at arrays on this stack frame, so the plan is only good for the BuildNet call
  // below.
  plan.block_sizes = sizes;
  plan.block_nodes = nodes;
  plan.blocks = blocks;
  plan.input_width = plan.input_height = v.side;
  plan.layers = variant == 0 ? Kp0Layers : variant == 1 ? Kp1Layers : Kp2Layers;
  plan.outputs = v.outputs;
  plan.output_count = v.output_count;
  plan.verbose = v.verbose;
  plan.metal_context = config->metal_context;
  plan.threads = config->threads;
  plan.model_path = config->model_path;
  nexa_hand_internal::NetParts parts;
  if (!nexa_hand_internal::BuildNet(plan, &parts)) {
    nexa_free(net);
    return nullptr;
  }
  // The net takes over the parts; KpDestroy hands them back for release.
  net->graph = parts.graph;
  net->weights = parts.weights;
  net->views = parts.views;
  net->input = parts.input;
  return net;
}

// Serves the three variants alike, since the net holds nothing that depends on one. The caller's
// pointer is cleared, so a second call returns the parameter error instead of freeing twice.
int KpDestroy(nexa_hand_keypoint_net** net) {
  if (!net || !*net)
    return NEXA_RET_ERR_PARA;
  nexa_hand_internal::NetParts parts;
  parts.graph = (*net)->graph;
  parts.weights = (*net)->weights;
  parts.views = (*net)->views;
  parts.input = (*net)->input;
  nexa_hand_internal::ReleaseNet(&parts);
  nexa_free(*net);
  *net = nullptr;
  return NEXA_RET_OK;
}

// Softmax of n values into out (out may be in).
void KpSoftmax(const float* in, int n, float* out) {
  float max = in[0];
  for (int i = 1; i < n; ++i)
    max = std::max(max, in[i]);
  float sum = 0;
  for (int i = 0; i < n; ++i) {
    out[i] = expf(in[i] - max);
    sum += out[i];
  }
  for (int i = 0; i < n; ++i)
    out[i] /= sum;
}

// Bytes as planes in format 0's order (B, G, R), v / 255.
int KpFillInput(nexa_hand_keypoint_net* net, const nexa_image* image) {
  // Format 5 goes through a temporary image in format 0, which is freed whether or not the
  // conversion succeeds.
  if (image->format == 5) {
    nexa_image* bgr = nexa_image_create(image->width, image->height, 0);
    if (!bgr)
      return NEXA_RET_ERR_MEM;
    int ret = nexa_image_convert_color(bgr, image, NEXA_CVT_I4202BGR);
    if (ret == NEXA_RET_OK)
      ret = nexa_image_to_planar_float(net->input, bgr);
    nexa_matrix_destroy_quiet(&bgr);
    return ret;
  }
  return image->format == 0
             ? nexa_image_to_planar_float(net->input, image)
             : nexa_image_to_planar_float_swapped(net->input, image);
}

int KpRunSteps(nexa_hand_frame* frame,
               const nexa_image* crop,
               nexa_hand_keypoint_net* net,
               int variant) {
  // Only formats 0, 1 and 5 pass, the ones KpFillInput can order into B, G, R planes.
  if (!frame || !crop || !net ||
      (crop->format != 0 && crop->format != 1 && crop->format != 5) ||
      crop->width < 1 || crop->height < 1 || !crop->data)
    return NEXA_RET_ERR_PARA;
  const KpVariant& v = kKpVariants[variant];
  if (!net->input || !net->input->data)
    return NEXA_RET_ERR_PARA;
  nexa_image* resized = nullptr;
  const nexa_image* src = crop;
  int ret = NEXA_RET_OK;
  // Width and height are scaled independently, so a crop that is not square is stretched; the
  // decoding undoes this by using the crop's own width and height.
  if (crop->width != v.side || crop->height != v.side) {
    resized = nexa_image_create(v.side, v.side, crop->format);
    ret = resized ? nexa_image_resize(resized, crop, 1) : NEXA_RET_ERR_MEM;
    src = resized;
  }
  if (ret == NEXA_RET_OK)
    ret = KpFillInput(net, src);
  // Errors so far only set ret, so the temporary is released here on success and failure alike.
  nexa_matrix_destroy_quiet(&resized);
  // With a Metal context the input must be written to the device before inference and the outputs
  // read back after it; without one the tensors are used directly.
  nexa_metal_state* metal = nexa_cg_get_metal_context(net->graph);
  if (ret == NEXA_RET_OK && metal)
    ret = nexa_metal_input_write(net->input, metal);
  if (ret == NEXA_RET_OK)
    ret = nexa_cg_inference(net->graph);
  if (ret != NEXA_RET_OK)
    return ret;
  nexa_tensor* outs[4];
  for (int i = 0; i < v.output_count; ++i) {
    outs[i] = nexa_cg_get_output(net->graph, v.outputs[i]);
    // The decoding below indexes the outputs by fixed positions, so their sizes are checked first.
    if (!outs[i] || !outs[i]->data || outs[i]->count != v.counts[i])
      return NEXA_RET_ERR_PARA;
  }
  if (metal) {
    ret = nexa_metal_outputs_read(v.output_count, outs, metal);
    if (ret != NEXA_RET_OK)
      return ret;
  }
  // Nothing below can fail, so an error return leaves the caller's frame untouched.
  const auto* points = static_cast<const float*>(outs[0]->data);
  const float w = static_cast<float>(crop->width);
  const float h = static_cast<float>(crop->height);
  for (int i = 0; i < NEXA_HAND_KEYPOINTS; ++i) {
    const int m = nexa_hand_keypoint_order[i];
    float* k = frame->keypoints[i];
    if (variant == 0) {
      const auto* a = static_cast<const float*>(outs[3]->data);
      // Fractions become -1..1, pass through the same affine map the features were resampled with,
      // and come back as crop pixels. With a first row of {1, 0, 0.5}, x = 0.25 and w = 160: u =
      // -0.5, and (-0.5 + 0.5 + 1) * 0.5 * 160 = 80.
      const float u = 2.0f * points[3 * m] - 1.0f;
      const float vv = 2.0f * points[3 * m + 1] - 1.0f;
      k[0] = (a[0] * u + a[1] * vv + a[2] + 1.0f) * 0.5f * w;
      k[1] = (a[3] * u + a[4] * vv + a[5] + 1.0f) * 0.5f * h;
      k[2] = points[3 * m + 2];
    } else {
      // Heat-map points are already fractions of the crop and have no depth, so the third value is
      // 0.
      k[0] = points[2 * m] * w;
      k[1] = points[2 * m + 1] * h;
      k[2] = 0.0f;
    }
  }
  KpSoftmax(static_cast<const float*>(outs[1]->data), 3, frame->type_scores);
  float gestures[50];
  KpSoftmax(static_cast<const float*>(outs[2]->data), 50, gestures);
  // The softmax runs over the 50 raw scores before the leading ones are copied, so the copied
  // scores need not add up to 1.
  std::copy(gestures, gestures + NEXA_HAND_GESTURE_SCORES,
            frame->gesture_scores);
  // -1 marks a variant without this score; a real one is a probability in 0..1.
  frame->extra_score = -1.0f;
  if (variant == 2) {
    float extra[2];
    KpSoftmax(static_cast<const float*>(outs[3]->data), 2, extra);
    frame->extra_score = extra[1];
  }
  return NEXA_RET_OK;
}

int KpRun(nexa_hand_frame* frame,
          const nexa_image* crop,
          nexa_hand_keypoint_net* net,
          int variant) {
  const int ret = KpRunSteps(frame, crop, net, variant);
  // Only variants 1 and 2 report a failed run in print; variant 0 just returns the code.
  if (ret != NEXA_RET_OK && kKpVariants[variant].verbose)
    nexa_print("NEXA_ERROR: %s\n", nexa_message(ret));
  return ret;
}

}  // namespace

nexa_hand_keypoint_net* nexa_hand_keypoint_create_v0(
    const nexa_hand_keypoint_config* config) {
  return KpCreate(config, 0);
}
nexa_hand_keypoint_net* nexa_hand_keypoint_create_v1(
    const nexa_hand_keypoint_config* config) {
  return KpCreate(config, 1);
}
nexa_hand_keypoint_net* nexa_hand_keypoint_create_v2(
    const nexa_hand_keypoint_config* config) {
  return KpCreate(config, 2);
}

nexa_hand_keypoint_net* nexa_hand_keypoint_create(
    const nexa_hand_keypoint_config* config,
    int variant) {
  // The variant indexes kKpVariants, so it is checked before use.
  if (variant < 0 || variant > 2)
    return nullptr;
  return KpCreate(config, variant);
}

int nexa_hand_keypoint_destroy(nexa_hand_keypoint_net** net, int variant) {
  if (variant < 0 || variant > 2)
    return NEXA_RET_ERR_PARA;
  return KpDestroy(net);
}
int nexa_hand_keypoint_destroy_v1(nexa_hand_keypoint_net** net) {
  return KpDestroy(net);
}
int nexa_hand_keypoint_destroy_v2(nexa_hand_keypoint_net** net) {
  return KpDestroy(net);
}

int nexa_hand_keypoint_run_v0(nexa_hand_frame* frame,
                              const nexa_image* crop,
                              nexa_hand_keypoint_net* net) {
  return KpRun(frame, crop, net, 0);
}
int nexa_hand_keypoint_run_v1(nexa_hand_frame* frame,
                              const nexa_image* crop,
                              nexa_hand_keypoint_net* net) {
  return KpRun(frame, crop, net, 1);
}
int nexa_hand_keypoint_run_v2(nexa_hand_frame* frame,
                              const nexa_image* crop,
                              nexa_hand_keypoint_net* net) {
  return KpRun(frame, crop, net, 2);
}

// The variant must be the one the net was created with; the net does not record it.
int nexa_hand_keypoint_run(nexa_hand_frame* frame,
                           const nexa_image* crop,
                           nexa_hand_keypoint_net* net,
                           int variant) {
  if (variant < 0 || variant > 2)
    return NEXA_RET_ERR_PARA;
  return KpRun(frame, crop, net, variant);
}
