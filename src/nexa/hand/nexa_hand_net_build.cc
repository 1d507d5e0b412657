/*
 * Turns a layer description and a weight file into a graph ready for inference. The description
 * runs twice through a LayerBuilder: the first pass adds edges, which are then put in topological
 * order, and the second adds the operators, after the input and constant nodes are in place.
 * Weights stay in one array that the constant nodes view as slices. The first failing step ends
 * the build, and whatever was made by then is released in one place.
 */
#include "nexa/hand/nexa_hand_net_build.h"

#include <stdio.h>

#include <algorithm>

#include "nexa/cg/nexa_cg_blocks.h"
#include "nexa/cg/nexa_cg_conv.h"
#include "nexa/cg/nexa_cg_layers.h"
#include "nexa/nexa_base.h"
#include "nexa/nexa_model.h"

namespace nexa_hand_internal {

void LayerBuilder::Edge(int from, int to) {
  // The first error sticks and turns later calls into no-ops, so a layer description can run to
  // its end without checking each step. In the operator pass edges are skipped altogether.
  if (ret_ != NEXA_RET_OK || nodes_)
    return;
  ret_ = nexa_cg_add_edge(g_, from, to);
  if (ret_ != NEXA_RET_OK)
    edge_refused_ = true;
}

void LayerBuilder::Node(int index, int op, const void* params) {
  if (ret_ != NEXA_RET_OK || !nodes_)
    return;
  nexa_cg_node_desc d = {};
  d.op = op;
  ret_ = nexa_cg_add_node(g_, index, &d, params);
}

// One call serves both passes, since Edge and Node each act in only one of them. Kernel, stride
// and padding are the same in both directions. epsilon reaches only NEXA_OP_CONV_BN, and act only
// that and NEXA_OP_CONV_ACT; for other operators both are ignored.
void LayerBuilder::Layer(int op,
                         int node,
                         int input,
                         int constant,
                         Conv c,
                         int act,
                         float epsilon) {
  Edge(input, node);
  Edge(constant, node);
  nexa_conv_param p = {};
  p.in_channels = c.in;
  p.out_channels = c.out;
  p.kernel_w = p.kernel_h = c.kernel;
  p.stride_x = p.stride_y = c.stride;
  p.pad_x = p.pad_y = c.pad;
  p.dilation_x = p.dilation_y = 1;
  p.groups = c.groups;
  p.has_bias = c.bias;
  if (op == NEXA_OP_CONV_BN) {
    const nexa_conv_bn_params bn = {p, epsilon, act};
    Node(node, op, &bn);
  } else if (op == NEXA_OP_CONV_ACT) {
    const nexa_conv_act_params ca = {p, act};
    Node(node, op, &ca);
  } else {
    Node(node, op, &p);
  }
}

// With first 10 and c 40, nodes 10, 11 and 12 form a chain fed by constants 40, 41 and 42. A
// residual block also joins input and node 12 at node 13 and returns 13; otherwise it returns 12.
// The result is the same in both passes, so the next layer can take it as its input.
int LayerBuilder::Ir(int first,
                     int input,
                     int c,
                     int in,
                     int out,
                     int stride,
                     int expansion,
                     bool residual) {
  Edge(input, first);
  Edge(c, first);
  Edge(first, first + 1);
  Edge(c + 1, first + 1);
  Edge(first + 1, first + 2);
  Edge(c + 2, first + 2);
  if (residual) {
    Edge(input, first + 3);
    Edge(first + 2, first + 3);
  }
  // One graph call adds the operators of the whole block, so this repeats Node's guard instead of
  // going through it.
  if (ret_ == NEXA_RET_OK && nodes_) {
    ret_ = nexa_cg_add_inverted_residual_block(
        in, out, stride, residual ? 1 : 0, expansion, first, g_);
  }
  return first + (residual ? 3 : 2);
}

void LayerBuilder::Pool(int node, int input, int k) {
  Edge(input, node);
  const nexa_pool_params p = {k, k, k, k, 0, 0};
  Node(node, NEXA_OP_AVG_POOL, &p);
}

void LayerBuilder::Reshape(int node,
                           int input,
                           std::initializer_list<int32_t> extents) {
  Edge(input, node);
  nexa_reshape_params p = {};
  p.count = static_cast<int32_t>(extents.size());
  std::copy(extents.begin(), extents.end(), p.extents);
  Node(node, NEXA_OP_RESHAPE, &p);
}

// The parameters carry the caller's pointer, not a copy, so the array must outlive at least this
// call. Edges are added in array order.
void LayerBuilder::Concat(int node, const int32_t* inputs, int count) {
  for (int i = 0; i < count; ++i)
    Edge(inputs[i], node);
  const nexa_concat_params p = {0, count, inputs};
  Node(node, NEXA_OP_CONCAT, &p);
}

void LayerBuilder::Linear(int node,
                          int input,
                          int constant,
                          int in,
                          int out,
                          int bias) {
  Edge(input, node);
  Edge(constant, node);
  const nexa_linear_param p = {in, out, bias};
  Node(node, NEXA_OP_LINEAR, &p);
}

void LayerBuilder::Bn1d(int node, int input, int constant) {
  Edge(input, node);
  Edge(constant, node);
  const nexa_bn_params p = {1, 1e-5f};
  Node(node, NEXA_OP_BATCHNORM1D, &p);
}

void LayerBuilder::Unary(int node, int input, int op) {
  Edge(input, node);
  Node(node, op, nullptr);
}

void LayerBuilder::Binary(int node, int a, int b, int op) {
  Edge(a, node);
  Edge(b, node);
  Node(node, op, nullptr);
}

// As in Binary, the edge order is fixed: the matrix comes first, then the sampled input.
void LayerBuilder::Affine(int node, int matrix, int input) {
  Edge(matrix, node);
  Edge(input, node);
  const nexa_affine_params p = {0, 1, 1.0f, 1.0f, 1.0f, 0};
  Node(node, NEXA_OP_AFFINE_SAMPLE, &p);
}

// The graph goes first because its nodes were given the input and view tensors, and the views
// point into the weights. Resetting the struct at the end makes a second call harmless.
void ReleaseNet(NetParts* p) {
  // Parts never made are skipped: freeing a null tensor is reported.
  if (p->graph)
    nexa_cg_destroy(&p->graph);
  if (p->input)
    nexa_tensor_free(&p->input);
  nexa_free(p->views);
  nexa_free(p->weights);
  *p = NetParts();
}

namespace {

int HandNetBuildSteps(const NetPlan& s, NetParts* p) {
  // Either allocation may succeed alone; an early return leaves it in p for BuildNet to release.
  p->weights = static_cast<float*>(nexa_malloc(s.values * sizeof(float)));
  p->views = static_cast<nexa_tensor*>(
      nexa_calloc_array(s.nodes, sizeof(nexa_tensor)));
  if (!p->weights || !p->views)
    return NEXA_RET_ERR_MEM;
  int ret =
      nexa_model_read(p->weights, static_cast<int32_t>(s.values), s.model_path);
  if (ret != NEXA_RET_OK) {
    if (s.verbose)
      nexa_print("NEXA_ERROR: Falied to load model!\n");
    return ret;
  }
  nexa_cg_config gc = {};
  gc.capacity = s.nodes;
  // A request for 0 threads becomes 1, and one for 40 becomes 16.
  gc.threads = std::clamp(s.threads, 1, 16);
  gc.use_metal = 1;
  gc.metal_context = s.metal_context;
  p->graph = nexa_cg_create(&gc);
  if (!p->graph)
    return NEXA_RET_ERR_MEM;
  nexa_cg* g = p->graph;
  ret = nexa_cg_set_mode(g, nexa_cg_network_mode(g));
  if (ret != NEXA_RET_OK)
    return ret;
  LayerBuilder edges(g, false);
  s.layers(&edges);
  if (edges.result() != NEXA_RET_OK) {
    if (s.verbose && edges.edge_refused())
      nexa_print("NEXA_ERROR: Failed to add edge to graph\n");
    return edges.result();
  }
  if (s.verbose)
    nexa_print("NEXA_INFO: Complete Bind Edge\n");
  ret = nexa_cg_top_order(g);
  if (ret != NEXA_RET_OK)
    return ret;
  const int32_t extents[3] = {s.input_width, s.input_height, 3};
  p->input = nexa_tensor_create(3, extents, 6);
  if (!p->input)
    return NEXA_RET_ERR_MEM;
  ret = nexa_tensor_set_layout(p->input, NEXA_LAYOUT_PLAIN);
  // No Metal state on the CPU backends: nothing to bind there.
  if (ret == NEXA_RET_OK && nexa_cg_get_metal_context(g))
    ret = nexa_metal_input_bind(p->input, nexa_cg_get_metal_context(g));
  if (ret == NEXA_RET_OK) {
    // The input is always node 0, so layer descriptions name 0 as their source.
    const nexa_cg_node_desc in = {NEXA_OP_INPUT, p->input, 1, 0};
    ret = nexa_cg_add_node(g, 0, &in, nullptr);
  }
  // Blocks lie back to back in the weights: sizes 100, 20 and 50 start at values 0, 100 and 120.
  // offset counts values, while the length passed on is in bytes. The sizes must add up to no more
  // than s.values.
  int64_t offset = 0;
  for (int b = 0; b < s.blocks && ret == NEXA_RET_OK; ++b) {
    const int node = s.block_nodes[b];
    // Views are indexed by node, not by block, so entries of nodes without weights stay zeroed.
    nexa_tensor* v = &p->views[node];
    const int32_t n = s.block_sizes[b];
    ret = nexa_tensor_init(v, 1, &n, 6);
    if (ret == NEXA_RET_OK)
      ret = nexa_tensor_set_data(v, p->weights + offset, int64_t{n} * 4);
    if (ret == NEXA_RET_OK) {
      const nexa_cg_node_desc c = {NEXA_OP_CONST, v, 0, 0};
      ret = nexa_cg_add_node(g, node, &c, nullptr);
    }
    offset += n;
  }
  if (ret != NEXA_RET_OK)
    return ret;
  LayerBuilder nodes(g, true);
  s.layers(&nodes);
  if (nodes.result() != NEXA_RET_OK)
    return nodes.result();
  ret = nexa_prepare_inference_computation(g);
  if (ret != NEXA_RET_OK) {
    if (s.verbose)
      nexa_print("NEXA_ERROR: nexa_prepare_inference_computation() failed!\n");
    return ret;
  }
  if (nexa_cg_get_metal_context(g)) {
    nexa_tensor* outs[8];
    for (int i = 0; i < s.output_count; ++i)
      outs[i] = nexa_cg_get_output(g, s.outputs[i]);
    ret = nexa_metal_outputs_bind(s.output_count, outs,
                                  nexa_cg_get_metal_context(g));
  }
  return ret;
}

}  // namespace

// Parts are overwritten without being freed, so a network already held there must go through
// ReleaseNet first. Starting from nulls lets a failed build release exactly what it made.
bool BuildNet(const NetPlan& plan, NetParts* parts) {
  *parts = NetParts();
  if (HandNetBuildSteps(plan, parts) == NEXA_RET_OK)
    return true;
  ReleaseNet(parts);
  return false;
}

}  // namespace nexa_hand_internal
