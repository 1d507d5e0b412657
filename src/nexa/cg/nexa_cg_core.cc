/*
 * Holds the life cycle of a computation graph: creation, edges, node binding, preparation,
 * execution and teardown. Edges are added first and fill the vertex list and the two adjacency
 * tables; the graph must then be ordered, because binding and execution need the order, the bound
 * flags and the table size. Binding puts a record in the node table, and the op number at its head
 * selects the entry of the ops table that prepares, reads or destroys it. Preparation and
 * inference both walk the same order and stop at the first error.
 */
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "nexa/cg/nexa_cg.h"
#include "nexa/nexa_base.h"

namespace {

constexpr const char kFile[] = "face-beauty/src/cg/cpu/nexa_cg_core";
constexpr const char kParamsError[] = "Params Error!\n";

// Lists made from this hold int32_t elements, which is what lets Listed and nexa_cg_predecessors
// read their data as a plain int32_t array.
const nexa_list_template kIntList = {sizeof(int32_t), nullptr, nullptr};

// Linear scan, so the cost of adding an edge grows with the number of vertices. An empty list
// gives false without its data being read.
bool Listed(const nexa_list* list, int32_t value) {
  const auto* v = static_cast<const int32_t*>(list->data);
  for (int64_t i = 0; i < list->count; ++i) {
    if (v[i] == value)
      return true;
  }
  return false;
}

// Reads the first four bytes of the record, so whatever is stored in the node table must begin
// with its int32_t op number.
int32_t OpOf(const void* node) {
  return *static_cast<const int32_t*>(node);
}

// An inclusive range test: op numbers placed between these two enumerators would be treated as
// data too.
bool IsDataOp(int32_t op) {
  return op >= NEXA_OP_INPUT && op <= NEXA_OP_CONST;
}

const nexa_cg_op* EntryOf(const nexa_cg* g, int32_t op) {
  return op >= 0 && op < NEXA_OP_COUNT ? &g->ops[op] : nullptr;
}

// Skips empty slots, so the partly filled tables of a failed creation can be released here as
// well.
void FreeLists(nexa_list** lists, int32_t count) {
  if (!lists)
    return;
  for (int32_t i = 0; i < count; ++i) {
    if (lists[i])
      nexa_list_destroy(&lists[i]);
  }
  nexa_free(lists);
}

// Destroys the node records; skips empty slots and carries on after a
// failing destroy entry, so one broken node cannot leak the rest. Returns the
// first failure.
int DestroyNodes(nexa_cg* g) {
  int first_failure = NEXA_RET_OK;
  if (!g->nodes)
    return first_failure;
  for (int32_t i = 0; i < g->table_size; ++i) {
    void* node = g->nodes[i];
    // The slot is cleared first and the destroy entry is handed a local copy of the pointer, so
    // the table never holds a node that is already gone.
    g->nodes[i] = nullptr;
    if (!node)
      continue;
    int32_t op = OpOf(node);
    const nexa_cg_op* entry = EntryOf(g, op);
    // Data nodes, and nodes without a destroy entry, are released as one block; the tensor a data
    // node points to is not released with it.
    if (IsDataOp(op) || !entry || !entry->destroy) {
      nexa_free(node);
      continue;
    }
    int ret = entry->destroy(&node);
    if (ret != NEXA_RET_OK && first_failure == NEXA_RET_OK)
      first_failure = ret;
  }
  nexa_free(g->nodes);
  g->nodes = nullptr;
  return first_failure;
}

// Nodes must go before the ops table, since DestroyNodes looks up their destroy entries there. A
// failing node does not stop the teardown: the graph is freed anyway and the first failure is
// returned.
int DestroyGraph(nexa_cg* g) {
  FreeLists(g->successors, g->capacity);
  FreeLists(g->predecessors, g->capacity);
  nexa_free(g->forwards);
  int ret = DestroyNodes(g);
  if (g->vertices)
    nexa_list_destroy(&g->vertices);
  nexa_free(g->order);
  nexa_free(g->bound);
  nexa_free(g->ops);
  nexa_free(g->node_options);
  if (g->backend == NEXA_BACKEND_METAL && g->metal)
    nexa_metal_state_destroy(&g->metal);
  nexa_free(g);
  return ret;
}

// Works at any stage of creation because fields not yet filled are null, and returns null so that
// callers can return its result directly.
nexa_cg* FailCreate(nexa_cg* g, int line) {
  nexa_report(nexa_message(NEXA_RET_ERR_MEM), kFile, line);
  DestroyGraph(g);
  return nullptr;
}

}  // namespace

// Without a config the graph gets a capacity of 256, one thread and no fixed point. The caller
// owns the result and releases it with nexa_cg_destroy.
nexa_cg* nexa_cg_create(const nexa_cg_config* config) {
  auto* g = static_cast<nexa_cg*>(nexa_calloc_array(1, sizeof(nexa_cg)));
  if (!g)
    return nullptr;
  g->capacity = config ? config->capacity : 256;
  g->threads = config ? config->threads : 1;
  g->fixed_point = config ? config->fixed_point : 0;
  g->run_mode = 2;
  g->backend = NEXA_BACKEND_CPU;
  int32_t capacity = g->capacity;
  g->successors =
      static_cast<nexa_list**>(nexa_calloc_array(capacity, sizeof(nexa_list*)));
  if (!g->successors) {
    g->capacity = 0;
    return FailCreate(g, 224);
  }
  g->predecessors =
      static_cast<nexa_list**>(nexa_calloc_array(capacity, sizeof(nexa_list*)));
  if (!g->predecessors)
    return FailCreate(g, 225);
  g->vertices = nexa_list_create(&kIntList);
  if (!g->vertices)
    return FailCreate(g, 227);
  // Both lists are made for every index up to the capacity, so nexa_cg_add_edge and
  // nexa_cg_predecessors need only a range check before using them.
  for (int32_t i = 0; i < capacity; ++i) {
    g->successors[i] = nexa_list_create(&kIntList);
    if (!g->successors[i])
      return FailCreate(g, 231);
    g->predecessors[i] = nexa_list_create(&kIntList);
    if (!g->predecessors[i])
      return FailCreate(g, 232);
  }
  g->ops = static_cast<nexa_cg_op*>(
      nexa_calloc_array(NEXA_OP_COUNT, sizeof(nexa_cg_op)));
  if (!g->ops)
    return FailCreate(g, 236);
  // Failing to get a Metal state is not an error: the graph stays on the CPU with its configured
  // fixed_point. Once the state exists, fixed_point is cleared, so the two are not combined.
  if (config && config->use_metal) {
    g->metal = nexa_metal_state_create(config->metal_context);
    if (g->metal) {
      g->backend = NEXA_BACKEND_METAL;
      g->fixed_point = 0;
      nexa_print("NEXA_INFO: nexa go to metal backend!\n");
    }
  }
  if (g->backend == NEXA_BACKEND_CPU) {
    nexa_print(g->fixed_point == 1
                   ? "NEXA_INFO: nexa go to fixed point cpu backend!\n"
                   : "NEXA_INFO: nexa go to cpu backend!\n");
  }
  nexa_cg_fill_ops(g->ops);
  return g;
}

// Clears the caller's pointer before the teardown, so a second call through the same variable
// returns NEXA_RET_ERR_MEM instead of freeing twice.
int nexa_cg_destroy(nexa_cg** graph) {
  if (!graph || !*graph)
    return NEXA_RET_ERR_MEM;
  nexa_cg* g = *graph;
  *graph = nullptr;
  return DestroyGraph(g);
}

int nexa_cg_set_mode(nexa_cg* graph, int mode) {
  if (!graph || mode < 0 || mode > 2)
    return NEXA_RET_ERR_PARA;
  graph->run_mode = mode;
  return NEXA_RET_OK;
}

namespace {

// Modes 1 and 2 equal mode 0 within rounding on every network; mode 2 runs
// every network the library builds in less time per frame at one thread
// (its products on the 1x1 and dense layers, its depthwise walk), and
// mode 1 refuses the landmark network's 6x6 head.
constexpr int kNetworkMode = 2;
// Shared by all graphs in the process; a negative value means no override. Relaxed access is
// enough because no other data is published through it.
std::atomic<int> g_network_mode{-1};

}  // namespace

// The override reaches only floating-point CPU graphs. With 1 forced, such a graph gives 1, while
// a fixed-point or Metal graph still gives 0.
int nexa_cg_network_mode(const nexa_cg* graph) {
  if (!graph || graph->fixed_point || graph->backend != NEXA_BACKEND_CPU)
    return 0;
  const int forced = g_network_mode.load(std::memory_order_relaxed);
  return forced >= 0 ? forced : kNetworkMode;
}

// Values above 2 are capped, so 5 is stored as 2; a negative value such as -1 brings back
// kNetworkMode.
void nexa_cg_set_network_mode(int mode) {
  g_network_mode.store(mode > 2 ? 2 : mode, std::memory_order_relaxed);
}

int nexa_cg_get_backend(const nexa_cg* graph) {
  return graph ? graph->backend : NEXA_BACKEND_CPU;
}

// The graph takes ownership: the array is released when replaced or when the graph is destroyed,
// so it must come from the allocator nexa_free serves. Passing the current array again keeps it.
int nexa_cg_set_node_options(nexa_cg* graph, int32_t* options) {
  if (!graph || !options)
    return NEXA_RET_ERR_PARA;
  if (graph->node_options != options)
    nexa_free(graph->node_options);
  graph->node_options = options;
  return NEXA_RET_OK;
}

nexa_metal_state* nexa_cg_get_metal_context(const nexa_cg* graph) {
  return graph ? graph->metal : nullptr;
}

nexa_metal_state* nexa_cg_get_context(const nexa_cg* graph) {
  return graph ? graph->metal : nullptr;
}

int nexa_cg_vertex_count(const nexa_cg* graph) {
  return graph && graph->vertices ? static_cast<int>(graph->vertices->count)
                                  : 0;
}

// Lists both ends once as vertices, then records the edge in both directions. Edges 0 to 2 and 1
// to 2 list three vertices, and the predecessors of 2 become 0 and 1. Repeating an edge adds no
// vertex but does add further adjacency entries.
int nexa_cg_add_edge(nexa_cg* graph, int from, int to) {
  if (!graph || from < 0 || to < 0) {
    nexa_report(nexa_message(NEXA_RET_ERR_PARA), kFile, 535);
    return NEXA_RET_ERR_PARA;
  }
  // Refused before listing: a listed index at or past the capacity would
  // later index past the per-vertex and adjacency tables.
  if (from >= graph->capacity || to >= graph->capacity)
    return NEXA_RET_ERR_PARA;
  int32_t ends[2] = {from, to};
  for (int32_t v : ends) {
    if (!Listed(graph->vertices, v) &&
        nexa_list_push(graph->vertices, &v) != NEXA_RET_OK)
      return NEXA_RET_ERR_MEM;
  }
  int32_t t = to, f = from;
  if (nexa_list_push(graph->successors[from], &t) != NEXA_RET_OK ||
      nexa_list_push(graph->predecessors[to], &f) != NEXA_RET_OK)
    return NEXA_RET_ERR_MEM;
  return NEXA_RET_OK;
}

int nexa_cg_add_node(nexa_cg* graph,
                     int index,
                     const nexa_cg_node_desc* desc,
                     const void* params) {
  if (!graph || !desc) {
    nexa_report(kParamsError, kFile, 675);
    return NEXA_RET_ERR_PARA;
  }
  // The node must be listed and inside the tables sized when the graph was
  // ordered (binding needs the bound flags the ordering makes).
  if (index < 0 || !graph->bound || index >= graph->table_size ||
      !Listed(graph->vertices, index)) {
    nexa_report(kParamsError, kFile, 680);
    return NEXA_RET_ERR_PARA;
  }
  if (graph->bound[index]) {
    nexa_report("Params Error!", kFile, 684);
    nexa_print("the %d th node operator has been bound!\n", index);
    return NEXA_RET_ERR_PARA;
  }
  if (desc->op < 0 || desc->op >= NEXA_OP_COUNT) {
    nexa_report(kParamsError, kFile, 680);
    return NEXA_RET_ERR_PARA;
  }
  // The first binding makes both tables. If either allocation fails, both are dropped and the
  // index is still unbound, so the call can be repeated.
  if (!graph->nodes) {
    graph->nodes = static_cast<void**>(
        nexa_calloc_array(graph->table_size, sizeof(void*)));
    graph->forwards = static_cast<nexa_cg_forward_fn*>(
        nexa_calloc_array(graph->table_size, sizeof(nexa_cg_forward_fn)));
    if (!graph->nodes || !graph->forwards) {
      nexa_free(graph->nodes);
      nexa_free(graph->forwards);
      graph->nodes = nullptr;
      graph->forwards = nullptr;
      nexa_report(nexa_message(NEXA_RET_ERR_MEM), kFile, __LINE__);
      return NEXA_RET_ERR_MEM;
    }
  }
  // Marked before the node is made, so an index is used up even if the steps below fail, and a
  // later call for it is refused.
  graph->bound[index] = 1;
  if (IsDataOp(desc->op)) {
    auto* node =
        static_cast<nexa_cg_data_node*>(nexa_malloc(sizeof(nexa_cg_data_node)));
    if (!node) {
      nexa_report(nexa_message(NEXA_RET_ERR_MEM), kFile, __LINE__);
      return NEXA_RET_ERR_MEM;
    }
    node->op = desc->op;
    node->tensor = desc->tensor;
    node->is_input = desc->is_input;
    node->reserved = desc->reserved;
    // No forward function is set for a data node, which is why inference passes over it.
    graph->nodes[index] = node;
    return NEXA_RET_OK;
  }
  const nexa_cg_op& entry = graph->ops[desc->op];
  // For an operator, nothing here fills the node or forward slot; that is left to the create
  // entry, which gets the graph and index for it. Without a create entry the slot stays empty and
  // preparation later returns NEXA_RET_ERR_PARA.
  if (entry.create)
    return entry.create(graph, index, params);
  return NEXA_RET_OK;
}

// Following the graph's order lets a node rely on what its producers settled in their own prepare
// step, such as fraction bits in the node options.
int nexa_prepare_inference_computation(nexa_cg* graph) {
  if (!graph) {
    nexa_report(kParamsError, kFile, 701);
    return NEXA_RET_ERR_PARA;
  }
  // Unordered, or ordered short of a cycle: there is no order to follow.
  if (!graph->order || !graph->nodes || graph->ordered < graph->table_size)
    return NEXA_RET_ERR_PARA;
  for (int32_t pos = 0; pos < graph->table_size; ++pos) {
    int32_t index = graph->order[pos];
    void* node = graph->nodes[index];
    // Every ordered position needs a node here, so a vertex left unbound stops preparation,
    // whereas inference merely skips it.
    if (!node)
      return NEXA_RET_ERR_PARA;
    const nexa_cg_op* entry = EntryOf(graph, OpOf(node));
    if (!entry || !entry->prepare)
      continue;
    int ret = entry->prepare(graph, index);
    if (ret != NEXA_RET_OK) {
      nexa_print("NEXA_ERROR: failed to prepare inference node:%d!!!\n", index);
      return ret;
    }
  }
  return NEXA_RET_OK;
}

// Runs the forward functions in graph order and returns the first failing code, leaving later
// nodes unrun. It does not check for preparation, so nexa_prepare_inference_computation has to
// come first.
int nexa_cg_inference(nexa_cg* graph) {
  if (!graph) {
    nexa_report(kParamsError, kFile, 741);
    return NEXA_RET_ERR_PARA;
  }
  if (!graph->order || !graph->nodes || !graph->forwards ||
      graph->ordered < graph->table_size)
    return NEXA_RET_ERR_PARA;
  for (int32_t pos = 0; pos < graph->table_size; ++pos) {
    int32_t index = graph->order[pos];
    void* node = graph->nodes[index];
    nexa_cg_forward_fn forward = graph->forwards[index];
    if (!node || !forward)
      continue;
    int ret = forward(node);
    if (ret != NEXA_RET_OK) {
      nexa_print("NEXA_ERROR: failed to inference: %d!!!\n", index);
      return ret;
    }
  }
  return NEXA_RET_OK;
}

nexa_tensor* nexa_cg_get_output(nexa_cg* graph, int index) {
  if (!graph) {
    nexa_report(kParamsError, kFile, 797);
    return nullptr;
  }
  if (index < 0 || index >= nexa_cg_vertex_count(graph) ||
      index >= graph->table_size) {
    nexa_report(kParamsError, kFile, 804);
    return nullptr;
  }
  // An index not yet bound gives null without a report; one that is bound but has no node is
  // reported below.
  if (!graph->bound || !graph->bound[index])
    return nullptr;
  void* node = graph->nodes ? graph->nodes[index] : nullptr;
  if (!node) {
    nexa_report(kParamsError, kFile, 810);
    return nullptr;
  }
  const nexa_cg_op* entry = EntryOf(graph, OpOf(node));
  if (!entry || !entry->output)
    return nullptr;
  return entry->output(graph, index);
}

// The result points into the graph's own list, so it must not be freed and does not outlive the
// graph. The count is zeroed first, so a refused index leaves it at 0; a null count is itself
// refused.
const int32_t* nexa_cg_predecessors(const nexa_cg* graph,
                                    int index,
                                    int* count) {
  if (count)
    *count = 0;
  if (!graph || !count || index < 0 || index >= graph->capacity)
    return nullptr;
  const nexa_list* list = graph->predecessors[index];
  *count = static_cast<int>(list->count);
  return static_cast<const int32_t*>(list->data);
}

// Unlike nexa_cg_get_output, this reports nothing on failure and takes a data node's tensor
// straight from its record instead of asking the ops table.
nexa_tensor* nexa_cg_node_tensor(nexa_cg* graph, int index) {
  if (!graph || !graph->nodes || index < 0 || index >= graph->table_size)
    return nullptr;
  void* node = graph->nodes[index];
  if (!node)
    return nullptr;
  const int32_t op = OpOf(node);
  if (IsDataOp(op))
    return static_cast<nexa_cg_data_node*>(node)->tensor;
  const nexa_cg_op* entry = EntryOf(graph, op);
  return entry && entry->output ? entry->output(graph, index) : nullptr;
}
