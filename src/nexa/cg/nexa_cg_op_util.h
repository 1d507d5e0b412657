// Helpers the operator families share: finding a node's record and
// sources, installing a record, and the backend gate.
#ifndef NEXA_CG_NEXA_CG_OP_UTIL_H_
#define NEXA_CG_NEXA_CG_OP_UTIL_H_

#include "nexa/cg/nexa_cg.h"
#include "nexa/nexa_base.h"

namespace nexa_cg_util {

constexpr uint32_t kFloat = 6;
constexpr const char kAllocError[] = "Allocating memory error!\n";

inline bool ValidIndex(const nexa_cg* g, int index) {
  return g && g->nodes && g->forwards && index >= 0 && index < g->table_size;
}

template <typename Record>
Record* RecordAt(nexa_cg* g, int index) {
  if (!ValidIndex(g, index))
    return nullptr;
  return static_cast<Record*>(g->nodes[index]);
}

// Op code of node `p`; -1 when it has no record.
inline int32_t OpOf(const nexa_cg* g, int p) {
  if (!ValidIndex(g, p) || !g->nodes[p])
    return -1;
  return *static_cast<const int32_t*>(g->nodes[p]);
}

inline bool IsDataNode(int32_t op) {
  return op == NEXA_OP_INPUT || op == NEXA_OP_DATA || op == NEXA_OP_CONST;
}

inline int SuccessorCount(const nexa_cg* g, int p) {
  if (!g || p < 0 || p >= g->capacity || !g->successors || !g->successors[p])
    return 0;
  return static_cast<int>(g->successors[p]->count);
}

// Allocates a zeroed record of type R with `op`, installs it and the
// forward function.
template <typename R>
int Install(nexa_cg* g,
            int index,
            int32_t op,
            nexa_cg_forward_fn forward,
            R** out) {
  if (!ValidIndex(g, index))
    return NEXA_RET_ERR_PARA;
  auto* r = static_cast<R*>(nexa_calloc_array(1, sizeof(R)));
  if (!r)
    return NEXA_RET_ERR_MEM;
  r->op = op;
  r->backend = g->backend;
  r->fixed_point = g->fixed_point;
  g->nodes[index] = r;
  g->forwards[index] = forward;
  *out = r;
  return NEXA_RET_OK;
}

// Only the float CPU path exists for these operators.
inline bool FloatCpu(const nexa_cg* g) {
  return g->backend == NEXA_BACKEND_CPU && !g->fixed_point;
}

inline bool FloatData(const nexa_tensor* t) {
  return t && t->data && t->code == kFloat;
}

// ---- the fixed-point backend ----
constexpr uint32_t kFixed = 3;

inline bool FixedCpu(const nexa_cg* g) {
  return g->backend == NEXA_BACKEND_CPU && g->fixed_point;
}

inline bool FixedData(const nexa_tensor* t) {
  return t && t->data && t->code == kFixed;
}

// Float data on the float backend, 16-bit data on the fixed one.
inline bool BackendData(const nexa_cg* g, const nexa_tensor* t) {
  return FixedCpu(g) ? FixedData(t) : FloatData(t);
}

// The fraction bits node `index` has in the graph's node options; false
// when there are none or the entry is outside 0..15.
inline bool OptionBits(const nexa_cg* g, int index, int32_t* bits) {
  if (!g->node_options || index < 0 || index >= g->table_size)
    return false;
  *bits = g->node_options[index];
  return *bits >= 0 && *bits <= 15;
}

// Records bits an operator computed, for the nodes after it to read.
inline bool SetOptionBits(nexa_cg* g, int index, int32_t bits) {
  if (!g->node_options || index < 0 || index >= g->table_size || bits < 0 ||
      bits > 15)
    return false;
  g->node_options[index] = bits;
  return true;
}

// `count` values of the float constant `src` from `first` into the same
// places of the 16-bit `dst`, with the fraction bits chosen over them. A
// choice that fails (magnitudes of 2^15 or more, an empty range) is a
// failure: converting with stale bits would store garbage.
int ConvertConstant(const nexa_tensor* src,
                    int64_t first,
                    int64_t count,
                    nexa_tensor* dst,
                    int32_t* bits);
// A new 16-bit tensor of `src`'s shape (zeroed), into *dst (freed first).
int NewFixedLike(const nexa_tensor* src, nexa_tensor** dst);

// Extent `i`, 1 past the tensor's dimensions.
inline int64_t Ext(const nexa_tensor* t, int i) {
  return i < t->dims ? t->extents[i] : 1;
}

// Frees an owned tensor if there is one (nexa_tensor_free reports a null).
inline void FreeTensor(nexa_tensor** t) {
  if (*t)
    nexa_tensor_free(t);
}

// Frees a record that owns its output tensor; `release` frees whatever
// else the record owns first.
template <typename R>
int DestroyRecord(void** node, void (*release)(R*) = nullptr) {
  if (!node || !*node)
    return NEXA_RET_ERR_PARA;
  auto* n = static_cast<R*>(*node);
  if (release)
    release(n);
  FreeTensor(&n->output);
  nexa_free(n);
  *node = nullptr;
  return NEXA_RET_OK;
}

// The output of node `index` when its record is one of the `Ops`.
template <typename R, int32_t... Ops>
nexa_tensor* OutputOf(nexa_cg* g, int index) {
  auto* n = RecordAt<R>(g, index);
  return n && ((n->op == Ops) || ...) ? n->output : nullptr;
}

inline nexa_tensor* NewLike(const nexa_tensor* t,
                            int32_t dims,
                            const int32_t* extents) {
  return nexa_tensor_create(dims, extents, t->code);
}

}  // namespace nexa_cg_util

#endif  // NEXA_CG_NEXA_CG_OP_UTIL_H_
