// Internal: builds one of the hand networks from a description of its
// layers. The description runs twice, once adding every edge and once
// every operator node, so edges and nodes never disagree.
#ifndef NEXA_HAND_NEXA_HAND_NET_BUILD_H_
#define NEXA_HAND_NEXA_HAND_NET_BUILD_H_

#include <stdint.h>

#include <initializer_list>

#include "nexa/cg/nexa_cg.h"

namespace nexa_hand_internal {

class LayerBuilder {
 public:
  LayerBuilder(nexa_cg* g, bool nodes) : g_(g), nodes_(nodes) {}
  int result() const { return ret_; }
  // The edges pass refused an edge.
  bool edge_refused() const { return edge_refused_; }

  // Convolutions: `op` NEXA_OP_CONV_BN (epsilon used), NEXA_OP_CONV_ACT,
  // NEXA_OP_CONV, NEXA_OP_DWCONV or NEXA_OP_CONV1X1.
  struct Conv {
    int in, out, kernel, stride, pad, groups, bias;
  };
  void Layer(int op,
             int node,
             int input,
             int constant,
             Conv c,
             int act = 0,
             float epsilon = 1e-5f);
  // Inverted residual: expand 1x1, depthwise 3x3, project 1x1 (hard swish
  // on the first two), nodes first..first+2 on constants c..c+2, plus the
  // add at first+3 when residual. Returns the block's last node.
  int Ir(int first,
         int input,
         int c,
         int in,
         int out,
         int stride,
         int expansion,
         bool residual);
  void Pool(int node, int input, int kernel);
  void Reshape(int node, int input, std::initializer_list<int32_t> extents);
  void Concat(int node, const int32_t* inputs, int count);
  void Linear(int node, int input, int constant, int in, int out, int bias);
  void Bn1d(int node, int input, int constant);
  void Unary(int node, int input, int op);
  // Edges a then b, in that order (the operator reads them so).
  void Binary(int node, int a, int b, int op);
  void Affine(int node, int matrix, int input);

 private:
  void Edge(int from, int to);
  void Node(int index, int op, const void* params);

  nexa_cg* g_;
  bool nodes_;
  int ret_ = 0;
  bool edge_refused_ = false;
};

struct NetPlan {
  int nodes;
  int64_t values;
  // Constant blocks in file order and the weight node each one feeds.
  const int32_t* block_sizes;
  const int32_t* block_nodes;
  int blocks;
  int input_width, input_height;
  void (*layers)(LayerBuilder*);
  const int* outputs;
  int output_count;
  // Variants 1 and 2 print their progress and failures.
  bool verbose;
  nexa_metal_context* metal_context;
  int threads;
  const char* model_path;
};

// The parts of a built network; all null after a failure (everything
// released).
struct NetParts {
  nexa_cg* graph = nullptr;
  float* weights = nullptr;
  nexa_tensor* views = nullptr;  // one per node index
  nexa_tensor* input = nullptr;
};

bool BuildNet(const NetPlan& plan, NetParts* parts);
void ReleaseNet(NetParts* parts);

}  // namespace nexa_hand_internal

#endif  // NEXA_HAND_NEXA_HAND_NET_BUILD_H_
