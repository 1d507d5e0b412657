// The compute graph: nodes joined by edges, run in topological order on the
// caller's thread. A builder creates a graph, adds every edge, orders it,
// binds one data tensor or operator to each node, prepares it once, then runs
// it once per frame and reads chosen nodes' output tensors:
//
//   nexa_cg* g = nexa_cg_create(nullptr);         // CPU, 256 nodes, 1 thread
//   nexa_cg_set_mode(g, 0);
//   nexa_cg_add_edge(g, 0, 2);                    // input -> conv
//   nexa_cg_add_edge(g, 1, 2);                    // weights -> conv
//   nexa_cg_top_order(g);
//   nexa_cg_add_node(g, 0, &input_desc, nullptr);
//   nexa_cg_add_node(g, 1, &weight_desc, nullptr);
//   nexa_cg_add_node(g, 2, &conv_desc, &conv_params);
//   nexa_prepare_inference_computation(g);
//   nexa_tensor* out = nexa_cg_get_output(g, 2);
//   for (each frame) { write the input tensor; nexa_cg_inference(g); }
//   nexa_cg_destroy(&g);
//
// Node indices are dense: a graph of n nodes names 0..n-1 in its edges. The
// per-vertex tables are sized by the vertex count when the graph is ordered;
// an index outside them is refused rather than written past.
//
// Every node record, data or operator, begins with its op code (int32): the
// graph reads it to find the node's op-table entry.
#ifndef NEXA_CG_NEXA_CG_H_
#define NEXA_CG_NEXA_CG_H_

#include <stdint.h>

#include "nexa/cg/nexa_metal.h"
#include "nexa/matrix/nexa_tensor.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- growable list ----
typedef void (*nexa_list_copy_fn)(void* dst, const void* src, uint32_t size);
typedef void (*nexa_list_destroy_fn)(void* element);

typedef struct nexa_list {
  int64_t count;
  int64_t capacity;
  uint64_t element_size;
  nexa_list_copy_fn copy;        // null: byte copy
  nexa_list_destroy_fn destroy;  // null: none
  void* data;
} nexa_list;

typedef struct nexa_list_template {
  uint32_t element_size;
  nexa_list_copy_fn copy;
  nexa_list_destroy_fn destroy;
} nexa_list_template;

nexa_list* nexa_list_create(const nexa_list_template* list_template);
int nexa_list_push(nexa_list* list, const void* element);
int nexa_list_destroy(nexa_list** list);

// ---- op codes ----
enum {
  NEXA_OP_INPUT = 0,
  NEXA_OP_DATA = 1,
  NEXA_OP_CONST = 2,
  NEXA_OP_CONV = 3,
  NEXA_OP_DWCONV = 4,
  NEXA_OP_CONV1X1 = 5,
  NEXA_OP_DWCONV_DILATED = 7,
  NEXA_OP_DECONV = 8,
  NEXA_OP_ADD_CONST = 9,
  NEXA_OP_BATCHNORM1D = 10,
  NEXA_OP_BATCHNORM = 11,
  NEXA_OP_CONV_ACT = 12,
  NEXA_OP_CONV_BN = 13,
  NEXA_OP_SIGMOID = 15,
  NEXA_OP_RELU = 16,
  NEXA_OP_RELU6 = 20,
  NEXA_OP_HARDSWISH = 21,
  NEXA_OP_MAX_POOL = 22,
  NEXA_OP_AVG_POOL = 23,
  NEXA_OP_SOFTMAX = 24,
  NEXA_OP_LINEAR = 25,
  NEXA_OP_ADD = 27,
  NEXA_OP_MUL = 28,
  NEXA_OP_RESIZE = 30,
  NEXA_OP_AFFINE_SAMPLE = 31,
  NEXA_OP_RESHAPE = 32,
  NEXA_OP_CONCAT = 33,
  NEXA_OP_CHANNEL_SLICE = 34,
  NEXA_OP_CHANNEL_GATHER = 35,
  NEXA_OP_COUNT = 41,
};

// Backends.
enum { NEXA_BACKEND_CPU = 0, NEXA_BACKEND_METAL = 3 };

typedef struct nexa_cg nexa_cg;

typedef struct nexa_cg_config {
  int32_t capacity;  // highest node index + 1 that edges may use
  int32_t threads;
  int32_t use_metal;
  nexa_metal_context* metal_context;  // read only when use_metal != 0
  int32_t fixed_point;                // 1: fixed-point CPU backend
} nexa_cg_config;

typedef struct nexa_cg_node_desc {
  int32_t op;
  nexa_tensor* tensor;  // op codes 0..2
  int32_t is_input;
  int32_t reserved;
} nexa_cg_node_desc;

// The record of a data node (op codes 0..2).
typedef struct nexa_cg_data_node {
  int32_t op;
  nexa_tensor* tensor;
  int32_t is_input;
  int32_t reserved;
} nexa_cg_data_node;

typedef int (*nexa_cg_forward_fn)(void* node);

// One op family's entry points; an empty one is skipped.
typedef struct nexa_cg_op {
  // Allocates the node record (op code first), stores it in graph->nodes and
  // the forward function in graph->forwards. 1 for a missing parameter
  // record, 2 out of memory.
  int (*create)(nexa_cg* graph, int index, const void* params);
  int (*prepare)(nexa_cg* graph, int index);
  // Frees everything the node owns and clears the pointer; 1 for no record.
  int (*destroy)(void** node);
  nexa_tensor* (*output)(nexa_cg* graph, int index);
  nexa_tensor* (*output2)(nexa_cg* graph, int index);
} nexa_cg_op;

struct nexa_cg {
  int32_t capacity;
  nexa_list* vertices;  // int32 node indices in first-appearance order
  void** nodes;         // per vertex, by node index; null until bound
  int32_t* order;
  int32_t* bound;
  nexa_list** successors;        // capacity entries
  nexa_list** predecessors;      // capacity entries
  nexa_cg_forward_fn* forwards;  // per vertex, by node index
  nexa_cg_op* ops;               // NEXA_OP_COUNT entries
  int32_t threads;
  int32_t run_mode;
  int32_t backend;
  nexa_metal_state* metal;
  int32_t fixed_point;
  int32_t* node_options;
  // Entries of the per-vertex tables (the vertex count when ordered) and
  // how many nodes the last ordering placed (fewer after a cycle).
  int32_t table_size;
  int32_t ordered;
};

nexa_cg* nexa_cg_create(const nexa_cg_config* config);
int nexa_cg_destroy(nexa_cg** graph);
int nexa_cg_set_mode(nexa_cg* graph, int mode);
// The run mode every network the library builds sets on `graph` right after
// creating it: on a float CPU graph the fastest path on the networks'
// shapes (today mode 2), on the fixed-point and Metal backends the only
// mode there is (0).
int nexa_cg_network_mode(const nexa_cg* graph);
// Test seam: float CPU networks built from now on take `mode` (0..2); a
// negative value goes back to the default. Not for use while another thread
// builds a network.
void nexa_cg_set_network_mode(int mode);
int nexa_cg_get_backend(const nexa_cg* graph);
// `options` (one int32 per node index, from nexa_malloc) passes to the graph.
int nexa_cg_set_node_options(nexa_cg* graph, int32_t* options);
nexa_metal_state* nexa_cg_get_metal_context(const nexa_cg* graph);
nexa_metal_state* nexa_cg_get_context(const nexa_cg* graph);
int nexa_cg_add_edge(nexa_cg* graph, int from, int to);
int nexa_cg_top_order(nexa_cg* graph);
int nexa_cg_add_node(nexa_cg* graph,
                     int index,
                     const nexa_cg_node_desc* desc,
                     const void* params);
int nexa_prepare_inference_computation(nexa_cg* graph);
int nexa_cg_inference(nexa_cg* graph);
nexa_tensor* nexa_cg_get_output(nexa_cg* graph, int index);

// For operators' prepare entries: the sources of node `index`'s incoming
// edges in insertion order (null with *count 0 for a missing graph or an
// index outside the capacity).
const int32_t* nexa_cg_predecessors(const nexa_cg* graph,
                                    int index,
                                    int* count);
// The tensor node `index` produces: a data node's tensor, or its operator's
// output; null when the node is unbound, has no record or no output. No
// report (operators report their own failure).
nexa_tensor* nexa_cg_node_tensor(nexa_cg* graph, int index);

// Vertex count (entries of the vertex list); 0 for a missing graph.
int nexa_cg_vertex_count(const nexa_cg* graph);

// Fills the op table's operator entries (the operator families register
// themselves here).
void nexa_cg_fill_ops(nexa_cg_op* table);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_CG_NEXA_CG_H_
