/*
 * Turns the graph's successor lists into an execution order by repeatedly taking a node that has
 * no predecessors left. The order and its length go into the graph, along with the zeroed flag
 * array that binding uses, so this must run after the edges are added and before nodes are bound.
 * It may run again as edges are added, but once nodes are bound the number of vertices can't
 * change. Nodes that are ready together leave in the order they became ready, which keeps the
 * result the same from run to run.
 */
#include <string.h>

#include "nexa/cg/nexa_cg.h"
#include "nexa/nexa_base.h"

namespace {

constexpr const char kNexaCgTopOrderFile[] =
    "face-beauty/src/cg/cpu/nexa_cg_top_order";

// FIFO ring of int32 (head and tail start at -1). Every node enters at most
// once, so the 8n capacity is never reached by a consistent graph.
struct Queue {
  int32_t* data;
  int32_t capacity;
  int32_t head;
  int32_t tail;
  // Tells empty from full on its own; head and tail cannot. After one push and one pop, head is 1
  // and tail is 0, and the next push moves tail to 1, where head already waits.
  int32_t size;
};

// A full queue reports and drops the value, so that node would be missing from the order.
void Push(Queue* q, int32_t value) {
  if (q->size >= q->capacity) {
    nexa_report(nexa_message(NEXA_RET_ERR_WAIT), kNexaCgTopOrderFile, 161);
    return;
  }
  q->tail = (q->tail + 1) % q->capacity;
  q->data[q->tail] = value;
  if (q->head < 0)
    q->head = q->tail;
  ++q->size;
}

// Does not check for an empty queue, so the caller must test size first.
int32_t Pop(Queue* q) {
  int32_t value = q->data[q->head];
  q->head = (q->head + 1) % q->capacity;
  --q->size;
  return value;
}

}  // namespace

int nexa_cg_top_order(nexa_cg* graph) {
  if (!graph) {
    nexa_report(nexa_message(NEXA_RET_ERR_PARA), kNexaCgTopOrderFile, 59);
    return NEXA_RET_ERR_PARA;
  }
  int32_t n = nexa_cg_vertex_count(graph);
  // Node indices must be dense (every listed index below n): the per-vertex
  // tables have n entries and are indexed by node index.
  const auto* listed = static_cast<const int32_t*>(graph->vertices->data);
  // Runs before anything in the graph is changed, so a refusal keeps the earlier order. With
  // vertices 0 and 5, n is 2, and counting into in_degree[5] would write past the array.
  for (int32_t i = 0; i < n; ++i) {
    if (listed[i] >= n) {
      nexa_report(nexa_message(NEXA_RET_ERR_PARA), kNexaCgTopOrderFile,
                  __LINE__);
      return NEXA_RET_ERR_PARA;
    }
  }
  // The tables are sized once; nodes bound to them pin the size.
  if (graph->order && n != graph->table_size) {
    if (graph->nodes) {
      nexa_report(nexa_message(NEXA_RET_ERR_PARA), kNexaCgTopOrderFile,
                  __LINE__);
      return NEXA_RET_ERR_PARA;
    }
    nexa_free(graph->order);
    nexa_free(graph->bound);
    // Null makes the allocation further down run again with the new size.
    graph->order = nullptr;
    graph->bound = nullptr;
  }
  if (n == 0) {
    graph->table_size = 0;
    graph->ordered = 0;
    return NEXA_RET_OK;
  }
  auto* in_degree =
      static_cast<int32_t*>(nexa_calloc_array(n, sizeof(int32_t)));
  Queue q = {};
  q.data = static_cast<int32_t*>(
      nexa_malloc(int64_t{8} * n * static_cast<int64_t>(sizeof(int32_t))));
  if (!in_degree || !q.data) {
    nexa_report(nexa_message(NEXA_RET_ERR_MEM), kNexaCgTopOrderFile, 126);
    nexa_free(in_degree);
    nexa_free(q.data);
    return NEXA_RET_ERR_MEM;
  }
  q.capacity = 8 * n;
  q.head = q.tail = -1;
  // With an unchanged vertex count both arrays are reused: the order is rewritten in place and the
  // bound flags survive.
  if (!graph->order) {
    graph->order = static_cast<int32_t*>(nexa_calloc_array(n, sizeof(int32_t)));
    graph->bound = static_cast<int32_t*>(nexa_calloc_array(n, sizeof(int32_t)));
    if (!graph->order || !graph->bound) {
      nexa_free(graph->order);
      nexa_free(graph->bound);
      graph->order = graph->bound = nullptr;
      nexa_free(in_degree);
      nexa_free(q.data);
      nexa_report(nexa_message(NEXA_RET_ERR_MEM), kNexaCgTopOrderFile,
                  __LINE__);
      return NEXA_RET_ERR_MEM;
    }
  }
  graph->table_size = n;
  for (int32_t i = 0; i < n; ++i) {
    const nexa_list* s = graph->successors[i];
    const auto* targets = static_cast<const int32_t*>(s->data);
    for (int64_t k = 0; k < s->count; ++k)
      ++in_degree[targets[k]];
  }
  for (int32_t i = 0; i < n; ++i) {
    if (in_degree[i] == 0)
      Push(&q, i);
  }
  int32_t written = 0;
  while (q.size > 0) {
    int32_t node = Pop(&q);
    graph->order[written++] = node;
    const nexa_list* s = graph->successors[node];
    const auto* targets = static_cast<const int32_t*>(s->data);
    for (int64_t k = 0; k < s->count; ++k) {
      if (--in_degree[targets[k]] == 0)
        Push(&q, targets[k]);
    }
  }
  nexa_free(in_degree);
  nexa_free(q.data);
  // Stored even when a cycle stops the loop, so ordered below table_size marks a partial order.
  graph->ordered = written;
  if (written < n) {
    nexa_report("There exists a cycle in the graph", kNexaCgTopOrderFile, 108);
    return NEXA_RET_ERR_UNKNOWN;
  }
  return NEXA_RET_OK;
}
