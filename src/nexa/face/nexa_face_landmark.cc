/*
 * Finds 106 face landmarks, three angles and a confidence in a face crop with one convolutional
 * network, and can refine the result with two smaller option networks fed by its feature map.
 * Creation reads one weight file into a single block, cuts it into constant views and builds three
 * graphs: edges first, then data nodes, then operators. A run brings the crop to 96 x 96, infers
 * the main graph, lends its features to the enabled option graphs, and scales the results back to
 * the crop. The graphs work on tensors and weights held by the net, so they are destroyed before
 * that memory. With Metal, tensors are also bound to device buffers, and outputs must be read back
 * before use.
 */
#include "nexa/face/nexa_face_landmark.h"

#include <string.h>

#include <algorithm>

#include "nexa/cg/nexa_cg_blocks.h"
#include "nexa/cg/nexa_cg_conv.h"
#include "nexa/cg/nexa_cg_layers.h"
#include "nexa/image/nexa_image.h"
#include "nexa/nexa_base.h"
#include "nexa/nexa_model.h"

// Entry i names the network landmark that supplies output point i. Output 38 takes network
// landmark 42, so the run reads floats 84 and 85 of the points. Entries 0..37 and 84..105 map to
// themselves; the middle part is shuffled. It has to stay a permutation, or a point would be lost
// and another doubled.
const int32_t nexa_face_landmark_order[NEXA_FACE_LANDMARKS] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,  11,  12,  13,  14,  15, 16, 17,
    18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,  29,  30,  31,  32,  33, 34, 35,
    36, 37, 42, 43, 44, 45, 46, 51, 52, 53, 54,  58,  59,  60,  61,  62, 66, 67,
    69, 70, 71, 73, 75, 76, 78, 79, 80, 82, 41,  40,  39,  38,  50,  49, 48, 47,
    68, 72, 74, 77, 81, 83, 55, 65, 56, 64, 57,  63,  84,  85,  86,  87, 88, 89,
    90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100, 101, 102, 103, 104, 105};

namespace {

// Values of the 59 constant blocks in file order: main (44), option A (7),
// option B (8).
constexpr int32_t kLmBlockSizes[NEXA_FACE_LANDMARK_CONSTANTS] = {
    496,  224,  640,  416,    576,   640,   416,  576,  640,  416,   576,  640,
    416,  576,  640,  416,    576,   640,   416,  1152, 4608, 1664,  4224, 4608,
    1664, 4224, 4608, 1664,   4224,  4608,  1664, 4224, 4608, 1664,  4224, 2304,
    832,  1088, 4736, 148096, 18762, 37524, 531,  177,  2304, 832,   272,  320,
    9376, 3600, 1800, 2304,   832,   2176,  4672, 4648, 820,  20636, 10318};
// Indices into the block sizes and views where each option network's constants begin: 44 main
// blocks come first, then 7 for A, so B starts at 51.
constexpr int kLmFirstA = 44, kLmFirstB = 51;

// The fixed window sizes below depend on this side: three stride-2 steps take 96 to 48, 24 and 12,
// and one more gives 6, which the 12- and 6-wide pools and the 6 x 6 convolution reduce to a
// single position.
constexpr int kLmSide = 96;
// Main network nodes the run reads.
constexpr int kLmFeatures = 87, kLmPoints = 100, kLmAngles = 101,
              kLmScores = 103, kLmConfidence = 104;
// Option networks' outputs.
constexpr int kLmAPoints = 19, kLmAScores = 21, kLmBPoints = 23,
              kLmBScores = 25;
// The option-B network reads network landmarks 84..103.
constexpr int kLmBLandmarkFirst = 168, kLmBLandmarkCount = 40;

// Adds either every edge of a network (first pass) or every operator node
// (second pass), from one description of it, so the two never disagree.
struct LmBuilder {
  // Borrowed: the builder never destroys the graph.
  nexa_cg* g;
  // False for the edge pass, true for the operator pass; LmBuild flips it between the two.
  bool nodes;
  // Keeps the first error. Later calls then do nothing, so the network descriptions need no checks
  // of their own and LmBuild looks at this once per pass.
  int ret = NEXA_RET_OK;

  void Edge(int from, int to) {
    if (ret == NEXA_RET_OK && !nodes)
      ret = nexa_cg_add_edge(g, from, to);
  }
  // Does nothing in the edge pass. Operators go in without a tensor, unlike the input and constant
  // nodes of LmAddData.
  void Node(int index, int op, const void* params) {
    if (ret != NEXA_RET_OK || !nodes)
      return;
    nexa_cg_node_desc d = {};
    d.op = op;
    ret = nexa_cg_add_node(g, index, &d, params);
  }
  // Padding 1 for k = 3 keeps the size at stride 1 and halves an even size at stride 2 (96 to 48).
  // Other kernels get none, so k = 6 turns a 6 x 6 map into 1 x 1. With groups equal to the
  // channel count, as at node 46, each channel is filtered alone.
  static nexa_conv_param Conv(int in,
                              int out,
                              int k,
                              int s,
                              int groups,
                              int bias) {
    nexa_conv_param p = {};
    p.in_channels = in;
    p.out_channels = out;
    p.kernel_w = p.kernel_h = k;
    p.stride_x = p.stride_y = s;
    p.pad_x = p.pad_y = k == 3 ? 1 : 0;
    p.dilation_x = p.dilation_y = 1;
    p.groups = groups;
    p.has_bias = bias;
    return p;
  }
  // One constant block carries weights, optional bias and four batch-norm values per output
  // channel. Node 45 shows the size: 3 * 16 * 9 + 4 * 16 = 496, the first block. Changing a shape
  // here means changing the block size too.
  void ConvBn(int node,
              int input,
              int constant,
              const nexa_conv_param& p,
              int act) {
    Edge(input, node);
    Edge(constant, node);
    const nexa_conv_bn_params bn = {p, 1e-5f, act};
    Node(node, NEXA_OP_CONV_BN, &bn);
  }
  // Inverted residual block at nodes first..first+2 (+3 for the add) on
  // constants c..c+2; returns the block's last node.
  int Ir(int first,
         int input,
         int c,
         int in,
         int out,
         int stride,
         int t,
         int residual) {
    Edge(input, first);
    Edge(c, first);
    Edge(first, first + 1);
    Edge(c + 1, first + 1);
    Edge(first + 1, first + 2);
    Edge(c + 2, first + 2);
    // The add needs both inputs in the same shape, so callers ask for it just where in equals out
    // and the stride is 1.
    if (residual) {
      Edge(input, first + 3);
      Edge(first + 2, first + 3);
    }
    // The library call adds all the block's nodes at once and bypasses Node, so the pass and error
    // check is repeated here. Its numbering from `first` must match the edges above.
    if (ret == NEXA_RET_OK && nodes)
      ret = nexa_cg_add_inverted_residual_block_relu6(in, out, stride, residual,
                                                      t, first, g);
    // The result feeds the next block's input, which is how the descriptions chain blocks without
    // naming each last node.
    return first + (residual ? 3 : 2);
  }
  // Callers pass the full side of the incoming map as k, which leaves one average per channel.
  void Pool(int node, int input, int k) {
    Edge(input, node);
    const nexa_pool_params p = {k, k, k, k, 0, 0};
    Node(node, NEXA_OP_AVG_POOL, &p);
  }
  // Flattens a 1 x 1 map of n channels to n x 1 so that Concat can join it with others; n must
  // equal the channel count.
  void Vector(int node, int input, int n) {
    Edge(input, node);
    const nexa_reshape_params p = {2, {n, 1}};
    Node(node, NEXA_OP_RESHAPE, &p);
  }
  // The parameters hold the `inputs` pointer itself, not a copy; callers pass static arrays, which
  // outlive the call.
  void Concat(int node, const int32_t* inputs, int count) {
    for (int i = 0; i < count; ++i)
      Edge(inputs[i], node);
    const nexa_concat_params p = {0, count, inputs};
    Node(node, NEXA_OP_CONCAT, &p);
  }
  // The constant holds in * out weights and then needs room for out biases: 176 * 3 + 3 = 531 for
  // the angles.
  void Linear(int node, int input, int constant, int in, int out) {
    Edge(input, node);
    Edge(constant, node);
    const nexa_linear_param p = {in, out, 1};
    Node(node, NEXA_OP_LINEAR, &p);
  }
  void Unary(int node, int input, int op) {
    Edge(input, node);
    Node(node, op, nullptr);
  }
};

// Node 0 is the image, 1..44 are constants and 45..104 operators. The indices are fixed by hand,
// and the kLm output constants, the option table and the weight file order all rely on them.
void LmMain(LmBuilder* b) {
  b->ConvBn(45, 0, 1, LmBuilder::Conv(3, 16, 3, 2, 1, 0), NEXA_ACT_HSWISH);
  b->ConvBn(46, 45, 2, LmBuilder::Conv(16, 16, 3, 1, 16, 1), NEXA_ACT_HSWISH);
  int last = b->Ir(47, 46, 3, 16, 16, 2, 2, 0);
  // Four residual blocks of four nodes and three constants each: nodes 50..65, constants 6..17.
  for (int k = 0; k < 4; ++k)
    last = b->Ir(50 + 4 * k, last, 6 + 3 * k, 16, 16, 1, 2, 1);
  last = b->Ir(66, last, 18, 16, 32, 2, 2, 0);
  last = b->Ir(69, last, 21, 32, 32, 1, 4, 0);
  // Nodes 72..87 on constants 24..35. The last add, node 87, is the 12 x 12 x 32 feature map that
  // both option networks read.
  for (int k = 0; k < 4; ++k)
    last = b->Ir(72 + 4 * k, last, 24 + 3 * k, 32, 32, 1, 4, 1);
  last = b->Ir(88, last, 36, 32, 16, 1, 2, 0);
  // Three summaries at falling resolution are joined: 16 averages of the 12 x 12 map, 32 of the 6
  // x 6 map and 128 values from a convolution over the whole 6 x 6 map, 176 in all.
  b->Pool(91, last, 12);
  b->Vector(92, 91, 16);
  b->ConvBn(93, last, 39, LmBuilder::Conv(16, 32, 3, 2, 1, 0), NEXA_ACT_HSWISH);
  b->Pool(94, 93, 6);
  b->Vector(95, 94, 32);
  b->ConvBn(96, 93, 40, LmBuilder::Conv(32, 128, 6, 1, 1, 1), NEXA_ACT_NONE);
  b->Vector(97, 96, 128);
  static constexpr int32_t kConcat[3] = {92, 95, 97};
  b->Concat(98, kConcat, 3);
  // Four heads share the 176 values: 106 scores, 212 coordinates (106 pairs), 3 angles and 1
  // confidence. Scores and confidence pass a sigmoid; coordinates and angles leave as they are.
  b->Linear(99, 98, 41, 176, 106);
  b->Linear(100, 98, 42, 176, 212);
  b->Linear(101, 98, 43, 176, 3);
  b->Linear(102, 98, 44, 176, 1);
  b->Unary(103, 99, NEXA_OP_SIGMOID);
  b->Unary(104, 102, NEXA_OP_SIGMOID);
}

// Node 0 is the lent feature map, 1..7 are constants, 8..21 operators. The same three-summary
// scheme gives 4 + 8 + 32 = 44 values, from which come 40 points (80 floats) and 40 scores.
void LmOptionA(LmBuilder* b) {
  const int last = b->Ir(8, 0, 1, 32, 4, 1, 2, 0);
  b->ConvBn(11, last, 4, LmBuilder::Conv(4, 8, 3, 2, 1, 0), NEXA_ACT_HSWISH);
  b->Pool(12, last, 12);
  b->Vector(13, 12, 4);
  b->Pool(14, 11, 6);
  b->Vector(15, 14, 8);
  b->ConvBn(16, 11, 5, LmBuilder::Conv(8, 32, 6, 1, 1, 1), NEXA_ACT_NONE);
  b->Vector(17, 16, 32);
  static constexpr int32_t kConcat[3] = {13, 15, 17};
  b->Concat(18, kConcat, 3);
  b->Linear(19, 18, 6, 44, 80);
  b->Linear(20, 18, 7, 44, 40);
  b->Unary(21, 20, NEXA_OP_SIGMOID);
}

// Two inputs here, the feature map at node 0 and 40 landmark floats at node 1, so constants start
// at 2 and operators at 10.
void LmOptionB(LmBuilder* b) {
  const int last = b->Ir(10, 0, 2, 32, 32, 1, 2, 0);
  b->ConvBn(13, last, 5, LmBuilder::Conv(32, 16, 3, 2, 1, 0), NEXA_ACT_HSWISH);
  b->Pool(14, last, 12);
  b->Vector(15, 14, 32);
  b->Pool(16, 13, 6);
  b->Vector(17, 16, 16);
  b->ConvBn(18, 13, 6, LmBuilder::Conv(16, 8, 6, 1, 1, 1), NEXA_ACT_NONE);
  b->Vector(19, 18, 8);
  // The landmark floats skip the convolutions: 40 become 20 and join the image summaries, 32 + 16
  // + 8 + 20 = 76. The heads give 134 points (268 floats) and 134 scores.
  b->Linear(20, 1, 7, 40, 20);
  b->Unary(21, 20, NEXA_OP_HARDSWISH);
  static constexpr int32_t kConcat[4] = {15, 17, 19, 21};
  b->Concat(22, kConcat, 4);
  b->Linear(23, 22, 8, 76, 268);
  b->Linear(24, 22, 9, 76, 134);
  b->Unary(25, 24, NEXA_OP_SIGMOID);
}

// Returns an empty graph that the caller owns, or null. The capacity must equal the length of
// `options_src`, since that many entries are copied.
nexa_cg* LmGraph(int capacity,
                 const nexa_face_landmark_config* c,
                 const int32_t* options_src) {
  nexa_cg_config gc = {};
  gc.capacity = capacity;
  // A thread count of 0 becomes 1, and 40 becomes 16.
  gc.threads = std::clamp(c->threads, 1, 16);
  gc.use_metal = c->use_metal;
  gc.metal_context = c->metal_context;
  nexa_cg* g = nexa_cg_create(&gc);
  if (!g)
    return nullptr;
  // The source tables live on LmBuild's stack, so the graph is handed a heap copy, which is no
  // longer freed here once passed on.
  auto* options =
      static_cast<int32_t*>(nexa_malloc(int64_t{capacity} * sizeof(int32_t)));
  if (nexa_cg_set_mode(g, nexa_cg_network_mode(g)) != NEXA_RET_OK || !options) {
    nexa_free(options);
    nexa_cg_destroy(&g);
    return nullptr;
  }
  memcpy(options, options_src, sizeof(int32_t) * capacity);
  if (nexa_cg_set_node_options(g, options) != NEXA_RET_OK) {
    nexa_cg_destroy(&g);
    return nullptr;
  }
  return g;
}

// Node options only the fixed-point backend reads; the face networks run
// in float. The main network's 60-entry table is uniform at 11 fraction
// bits.
void LmOptions(int32_t* main, int32_t* a, int32_t* b) {
  // Constants get 0 in all three tables. The option networks' feature input has 11 like main node
  // 87, which supplies it.
  for (int i = 0; i < NEXA_FACE_LANDMARK_MAIN_NODES; ++i)
    main[i] = i == 0 ? 14 : i >= 45 ? 11 : 0;
  for (int i = 0; i < NEXA_FACE_LANDMARK_A_NODES; ++i)
    a[i] = i == 19 || i == 21                         ? 15
           : i == 0 || (i >= 8 && i <= 18) || i == 20 ? 11
                                                      : 0;
  for (int i = 0; i < NEXA_FACE_LANDMARK_B_NODES; ++i)
    b[i] = i == 1 || i == 23 || i == 25                ? 15
           : i == 0 || (i >= 10 && i <= 22) || i == 24 ? 11
                                                       : 0;
}

// Also cleans up after a failed create, when any member may still be null because the struct
// starts zeroed.
void LmRelease(nexa_face_landmark_net* n) {
  if (n->option_b_copy)
    nexa_metal_layer_release(n->option_b_copy);
  nexa_cg_destroy(&n->main);
  nexa_cg_destroy(&n->option_a_graph);
  nexa_cg_destroy(&n->option_b_graph);
  nexa_tensor_free(&n->input);
  // The headers only lend the feature map: drop it before freeing them
  // (a shared device buffer is released with its own reference).
  for (nexa_tensor** h : {&n->option_a_input, &n->option_b_input}) {
    if (*h) {
      (*h)->data = nullptr;
      (*h)->owns_data = 0;
      nexa_tensor_free(h);
    }
  }
  if (n->option_b_landmarks)
    nexa_metal_tensor_release(n->option_b_landmarks);
  nexa_tensor_free(&n->option_b_landmarks);
  // The views point into the weight block, which is freed once, as a whole, after the graphs that
  // used it.
  nexa_free(n->views);
  nexa_free(n->weights);
  nexa_free(n);
}

// Adds an input or constant node around a tensor that the net keeps. `is_input` is 1 for the main
// image alone; the option inputs are filled from main network results.
int LmAddData(nexa_cg* g, int index, int op, nexa_tensor* t, int is_input) {
  const nexa_cg_node_desc d = {op, t, is_input, 0};
  return nexa_cg_add_node(g, index, &d, nullptr);
}

// Constant nodes first..first+count-1 of `g` lend views view..view+count-1.
int LmAddConstants(nexa_cg* g, int first, int count, nexa_tensor* views) {
  int ret = NEXA_RET_OK;
  for (int i = 0; i < count && ret == NEXA_RET_OK; ++i)
    ret = LmAddData(g, first + i, NEXA_OP_CONST, &views[i], 0);
  return ret;
}

// On an error it returns at once and leaves `n` half built for LmRelease. The order matters: edges
// and their topological order, then data nodes, then operators, then preparation, and last the
// Metal outputs, which exist by then.
int LmBuild(nexa_face_landmark_net* n, const nexa_face_landmark_config* c) {
  int32_t main_opts[NEXA_FACE_LANDMARK_MAIN_NODES];
  int32_t a_opts[NEXA_FACE_LANDMARK_A_NODES];
  int32_t b_opts[NEXA_FACE_LANDMARK_B_NODES];
  LmOptions(main_opts, a_opts, b_opts);
  n->main = LmGraph(NEXA_FACE_LANDMARK_MAIN_NODES, c, main_opts);
  n->option_a_graph = LmGraph(NEXA_FACE_LANDMARK_A_NODES, c, a_opts);
  n->option_b_graph = LmGraph(NEXA_FACE_LANDMARK_B_NODES, c, b_opts);
  if (!n->main || !n->option_a_graph || !n->option_b_graph)
    return NEXA_RET_ERR_MEM;
  LmBuilder main{n->main, false}, a{n->option_a_graph, false},
      b{n->option_b_graph, false};
  LmMain(&main);
  LmOptionA(&a);
  LmOptionB(&b);
  for (LmBuilder* x : {&main, &a, &b}) {
    if (x->ret != NEXA_RET_OK)
      return x->ret;
    const int ret = nexa_cg_top_order(x->g);
    if (ret != NEXA_RET_OK)
      return ret;
  }
  const int32_t image[3] = {kLmSide, kLmSide, 3};
  const int32_t features[3] = {12, 12, 32};
  const int32_t landmarks[2] = {kLmBLandmarkCount, 1};
  n->input = nexa_tensor_create(3, image, 6);
  // Headers without data: each run points them at the main network's features through LmLend.
  n->option_a_input = nexa_tensor_create_header(3, features, 6);
  n->option_b_input = nexa_tensor_create_header(3, features, 6);
  n->option_b_landmarks = nexa_tensor_create(2, landmarks, 6);
  if (!n->input || !n->option_a_input || !n->option_b_input ||
      !n->option_b_landmarks)
    return NEXA_RET_ERR_MEM;
  // Null means the CPU path. It belongs to the main graph; the option graphs' outputs are bound to
  // their own contexts below.
  nexa_metal_state* metal = nexa_cg_get_metal_context(n->main);
  int ret = metal ? nexa_metal_input_bind(n->input, metal) : NEXA_RET_OK;
  if (ret == NEXA_RET_OK)
    ret = LmAddData(n->main, 0, NEXA_OP_INPUT, n->input, 1);
  if (ret == NEXA_RET_OK)
    ret = LmAddData(n->option_a_graph, 0, NEXA_OP_INPUT, n->option_a_input, 0);
  if (ret == NEXA_RET_OK)
    ret = LmAddData(n->option_b_graph, 0, NEXA_OP_INPUT, n->option_b_input, 0);
  if (ret == NEXA_RET_OK)
    ret = LmAddData(n->option_b_graph, 1, NEXA_OP_INPUT, n->option_b_landmarks,
                    0);
  if (ret == NEXA_RET_OK && metal)
    ret = nexa_metal_tensor_alloc(n->option_b_landmarks, metal);
  int64_t offset = 0;
  // Blocks lie back to back in the weight file. `offset` counts floats while the tensor takes
  // bytes, hence the factor 4: view 1 starts at float 496, after the 1984 bytes of view 0.
  for (int i = 0; i < NEXA_FACE_LANDMARK_CONSTANTS && ret == NEXA_RET_OK; ++i) {
    ret = nexa_tensor_init(&n->views[i], 1, &kLmBlockSizes[i], 6);
    if (ret == NEXA_RET_OK)
      ret = nexa_tensor_set_data(&n->views[i], n->weights + offset,
                                 int64_t{kLmBlockSizes[i]} * 4);
    offset += kLmBlockSizes[i];
  }
  if (ret == NEXA_RET_OK)
    ret = LmAddConstants(n->main, 1, kLmFirstA, n->views);
  if (ret == NEXA_RET_OK)
    ret = LmAddConstants(n->option_a_graph, 1, kLmFirstB - kLmFirstA,
                         n->views + kLmFirstA);
  // Views 51..58 become nodes 2..9, because node 1 already holds the landmarks.
  if (ret == NEXA_RET_OK)
    ret = LmAddConstants(n->option_b_graph, 2,
                         NEXA_FACE_LANDMARK_CONSTANTS - kLmFirstB,
                         n->views + kLmFirstB);
  // Second pass with the same builders: the descriptions run again, now adding operators and
  // skipping edges.
  main.nodes = a.nodes = b.nodes = true;
  if (ret == NEXA_RET_OK) {
    LmMain(&main);
    LmOptionA(&a);
    LmOptionB(&b);
  }
  for (LmBuilder* x : {&main, &a, &b}) {
    if (ret == NEXA_RET_OK)
      ret = x->ret;
    if (ret == NEXA_RET_OK)
      ret = nexa_prepare_inference_computation(x->g);
  }
  if (ret != NEXA_RET_OK || !metal)
    return ret;
  n->option_b_copy =
      nexa_metal_copy_create(metal, kLmBLandmarkFirst, kLmBLandmarkCount);
  // The run reads these back in the same order: scores, points, angles, confidence. Keep both
  // lists in step.
  nexa_tensor* outs[4] = {nexa_cg_get_output(n->main, kLmScores),
                          nexa_cg_get_output(n->main, kLmPoints),
                          nexa_cg_get_output(n->main, kLmAngles),
                          nexa_cg_get_output(n->main, kLmConfidence)};
  ret = nexa_metal_outputs_bind(4, outs, metal);
  nexa_tensor* a_outs[2] = {nexa_cg_get_output(n->option_a_graph, kLmAPoints),
                            nexa_cg_get_output(n->option_a_graph, kLmAScores)};
  nexa_tensor* b_outs[2] = {nexa_cg_get_output(n->option_b_graph, kLmBPoints),
                            nexa_cg_get_output(n->option_b_graph, kLmBScores)};
  if (ret == NEXA_RET_OK)
    ret = nexa_metal_outputs_bind(2, a_outs,
                                  nexa_cg_get_metal_context(n->option_a_graph));
  if (ret == NEXA_RET_OK)
    ret = nexa_metal_outputs_bind(2, b_outs,
                                  nexa_cg_get_metal_context(n->option_b_graph));
  return ret;
}

// Gives null for a missing tensor, one without CPU data or one of another length, so the
// fixed-length copies in the run cannot read past an output.
const float* LmValues(nexa_tensor* t, int64_t count) {
  return t && t->data && t->count == count ? static_cast<const float*>(t->data)
                                           : nullptr;
}

// Lends the main network's feature map to an option network's input
// header: same data, never owned.
int LmLend(nexa_tensor* header, const nexa_tensor* features, bool metal) {
  if (features->count != header->count)
    return NEXA_RET_ERR_PARA;
  // On Metal the map lives on the device: the header shares (retains) its
  // buffer; copying the pointer would leave two owners of one reference.
  if (metal)
    return nexa_metal_tensor_share(header, features);
  // Ownership is cleared after the pointer is set, so the header never frees memory that belongs
  // to the main graph.
  const int ret =
      nexa_tensor_set_data(header, features->data, features->count * 4);
  header->owns_data = 0;
  return ret;
}

}  // namespace

// Any failure gives null with everything released. All three networks are built whatever the
// options say, so an option can be switched later without loading again.
nexa_face_landmark_net* nexa_face_landmark_create(
    const nexa_face_landmark_config* config) {
  if (!config)
    return nullptr;
  auto* n = static_cast<nexa_face_landmark_net*>(
      nexa_calloc_array(1, sizeof(nexa_face_landmark_net)));
  if (!n)
    return nullptr;
  n->option_a = config->option_a;
  n->option_b = config->option_b;
  n->weights = static_cast<float*>(
      nexa_malloc(int64_t{NEXA_FACE_LANDMARK_WEIGHTS} * sizeof(float)));
  n->views = static_cast<nexa_tensor*>(
      nexa_calloc_array(NEXA_FACE_LANDMARK_CONSTANTS, sizeof(nexa_tensor)));
  // The order of the tests matters: both buffers must exist before the file is read, and the
  // weights must be in place before LmBuild cuts views from them.
  if (!n->weights || !n->views ||
      nexa_model_read(n->weights, NEXA_FACE_LANDMARK_WEIGHTS,
                      config->model_path) != NEXA_RET_OK ||
      LmBuild(n, config) != NEXA_RET_OK) {
    LmRelease(n);
    return nullptr;
  }
  return n;
}

// Clears the caller's pointer, so a second call returns a parameter error instead of freeing
// twice.
int nexa_face_landmark_destroy(nexa_face_landmark_net** net) {
  if (!net || !*net)
    return NEXA_RET_ERR_PARA;
  LmRelease(*net);
  *net = nullptr;
  return NEXA_RET_OK;
}

// Takes effect at the next run, which picks up the flag at its start.
int nexa_face_landmark_set_option_a(int flag, nexa_face_landmark_net* net) {
  if (!net)
    return NEXA_RET_ERR_PARA;
  net->option_a = flag != 0;
  return NEXA_RET_OK;
}

int nexa_face_landmark_set_option_b(int flag, nexa_face_landmark_net* net) {
  if (!net)
    return NEXA_RET_ERR_PARA;
  net->option_b = flag != 0;
  return NEXA_RET_OK;
}

// Takes crops in format 0, 1 or 5. The points, scores and angles are written at the very end, once
// all networks have run and every output has passed its length check.
int nexa_face_landmark_run(nexa_face_landmarks* slot,
                           const nexa_image* crop,
                           nexa_face_landmark_net* n) {
  if (!slot || !slot->points || !slot->scores ||
      slot->capacity < NEXA_FACE_MAX_POINTS || !crop || !n || !crop->data ||
      crop->width < 1 || crop->height < 1 ||
      (crop->format != 0 && crop->format != 1 && crop->format != 5))
    return NEXA_RET_ERR_PARA;
  const bool a_on = n->option_a != 0, b_on = n->option_b != 0;
  slot->count = NEXA_FACE_LANDMARKS + (a_on ? NEXA_FACE_OPTION_A_POINTS : 0) +
                (b_on ? NEXA_FACE_OPTION_B_POINTS : 0);
  nexa_image* resized = nullptr;
  nexa_image* converted = nullptr;
  const nexa_image* src = crop;
  int ret = NEXA_RET_OK;
  // A crop that is already 96 x 96 is used directly. Otherwise the resize keeps the format, so a
  // format 5 crop is converted afterwards, at the small size.
  if (crop->width != kLmSide || crop->height != kLmSide) {
    resized = nexa_image_create(kLmSide, kLmSide, crop->format);
    if (!resized)
      return NEXA_RET_ERR_MEM;
    ret = nexa_image_resize(resized, crop, 1);
    src = resized;
  }
  if (ret == NEXA_RET_OK && src->format == 5) {
    converted = nexa_image_create(kLmSide, kLmSide, 0);
    ret = converted
              ? nexa_image_convert_color(converted, src, NEXA_CVT_I4202BGR)
              : NEXA_RET_ERR_MEM;
    // May be null if the allocation failed; `ret` then holds the error and `src` is not read
    // again.
    src = converted;
  }
  if (ret == NEXA_RET_OK) {
    ret = src->format == 1 ? nexa_image_to_planar_float_swapped(n->input, src)
                           : nexa_image_to_planar_float(n->input, src);
  }
  // Reached on success and failure alike; by now the pixels are in `n->input`, and the caller's
  // crop is left alone.
  nexa_matrix_destroy_quiet(&converted);
  nexa_matrix_destroy_quiet(&resized);
  nexa_metal_state* metal = nexa_cg_get_metal_context(n->main);
  if (ret == NEXA_RET_OK && metal)
    ret = nexa_metal_input_write(n->input, metal);
  if (ret == NEXA_RET_OK)
    ret = nexa_cg_inference(n->main);
  if (ret != NEXA_RET_OK)
    return ret;
  nexa_tensor* features = nexa_cg_get_output(n->main, kLmFeatures);
  nexa_tensor* points = nexa_cg_get_output(n->main, kLmPoints);
  // On Metal the feature map has no CPU data: it stays on the device.
  if (!features || !points || (!metal && !features->data) || !points->data)
    return NEXA_RET_ERR_PARA;
  if (a_on) {
    ret = LmLend(n->option_a_input, features, metal != nullptr);
    if (ret == NEXA_RET_OK)
      ret = nexa_cg_inference(n->option_a_graph);
    if (ret != NEXA_RET_OK)
      return ret;
  }
  // Needs the main network's points, at least 168 + 40 = 208 floats. They go in raw, in network
  // order and as fractions of the crop, before the reordering and scaling below.
  if (b_on) {
    ret = LmLend(n->option_b_input, features, metal != nullptr);
    if (ret == NEXA_RET_OK &&
        points->count < kLmBLandmarkFirst + kLmBLandmarkCount)
      ret = NEXA_RET_ERR_PARA;
    if (ret == NEXA_RET_OK) {
      if (metal && n->option_b_copy) {
        ret = nexa_metal_copy_forward(n->option_b_landmarks, points,
                                      n->option_b_copy);
      } else {
        memcpy(n->option_b_landmarks->data,
               static_cast<const float*>(points->data) + kLmBLandmarkFirst,
               kLmBLandmarkCount * sizeof(float));
      }
    }
    if (ret == NEXA_RET_OK)
      ret = nexa_cg_inference(n->option_b_graph);
    if (ret != NEXA_RET_OK)
      return ret;
  }
  // Main outputs sit at 0..3, A's at 4 and 5, B's at 6 and 7; the Metal reads below address them
  // by these offsets.
  nexa_tensor* outs[8] = {
      nexa_cg_get_output(n->main, kLmScores),
      points,
      nexa_cg_get_output(n->main, kLmAngles),
      nexa_cg_get_output(n->main, kLmConfidence),
      a_on ? nexa_cg_get_output(n->option_a_graph, kLmAPoints) : nullptr,
      a_on ? nexa_cg_get_output(n->option_a_graph, kLmAScores) : nullptr,
      b_on ? nexa_cg_get_output(n->option_b_graph, kLmBPoints) : nullptr,
      b_on ? nexa_cg_get_output(n->option_b_graph, kLmBScores) : nullptr};
  const float* scores = LmValues(outs[0], NEXA_FACE_LANDMARKS);
  const float* xy = LmValues(outs[1], 2 * NEXA_FACE_LANDMARKS);
  const float* angles = LmValues(outs[2], 3);
  const float* confidence = LmValues(outs[3], 1);
  const float* a_xy = a_on ? LmValues(outs[4], 80) : nullptr;
  const float* a_scores = a_on ? LmValues(outs[5], 40) : nullptr;
  const float* b_xy = b_on ? LmValues(outs[6], 268) : nullptr;
  const float* b_scores = b_on ? LmValues(outs[7], 134) : nullptr;
  if (!scores || !xy || !angles || !confidence ||
      (a_on && (!a_xy || !a_scores)) || (b_on && (!b_xy || !b_scores)))
    return NEXA_RET_ERR_PARA;
  // The pointers above were taken before this read, which has to fill those same buffers before
  // anything is copied out of them.
  if (metal) {
    // Each graph reads the outputs bound to its own state.
    ret = nexa_metal_outputs_read(4, outs, metal);
    if (ret == NEXA_RET_OK && a_on)
      ret = nexa_metal_outputs_read(
          2, outs + 4, nexa_cg_get_metal_context(n->option_a_graph));
    if (ret == NEXA_RET_OK && b_on)
      ret = nexa_metal_outputs_read(
          2, outs + 6, nexa_cg_get_metal_context(n->option_b_graph));
    if (ret != NEXA_RET_OK)
      return ret;
  }
  // Coordinates are fractions, scaled by the original crop and not by 96: 0.5 in a crop 200 wide
  // gives 100. The points are relative to the crop's corner.
  const float w = static_cast<float>(crop->width);
  const float h = static_cast<float>(crop->height);
  float* p = slot->points;
  for (int i = 0; i < NEXA_FACE_LANDMARKS; ++i) {
    const int from = nexa_face_landmark_order[i];
    p[2 * i] = xy[2 * from] * w;
    p[2 * i + 1] = xy[2 * from + 1] * h;
  }
  slot->confidence = confidence[0];
  memcpy(slot->scores, scores, NEXA_FACE_LANDMARKS * sizeof(float));
  memcpy(slot->angles, angles, 3 * sizeof(float));
  // Option points are appended without gaps and in network order, with no reordering table.
  int next = NEXA_FACE_LANDMARKS;
  if (a_on) {
    for (int i = 0; i < NEXA_FACE_OPTION_A_POINTS; ++i, ++next) {
      p[2 * next] = a_xy[2 * i] * w;
      p[2 * next + 1] = a_xy[2 * i + 1] * h;
    }
    memcpy(slot->scores + NEXA_FACE_OPTION_A_SCORES, a_scores,
           NEXA_FACE_OPTION_A_POINTS * sizeof(float));
  }
  // B's points follow A's when A is on, otherwise the main ones directly. Its scores go to a
  // constant offset that does not depend on A, so a reader must not use a point's index to find
  // its score here.
  if (b_on) {
    for (int i = 0; i < NEXA_FACE_OPTION_B_POINTS; ++i, ++next) {
      p[2 * next] = b_xy[2 * i] * w;
      p[2 * next + 1] = b_xy[2 * i + 1] * h;
    }
    memcpy(slot->scores + NEXA_FACE_OPTION_B_SCORES, b_scores,
           NEXA_FACE_OPTION_B_POINTS * sizeof(float));
  }
  return NEXA_RET_OK;
}
